#pragma once
// Universal Binary JSON (big-endian) to and from the JSON value tree. The encoder writes a
// small fixed subset: every length and count as an int64, counted arrays, uncounted
// objects, and typed (packed) arrays where a policy asks for them. The decoder reads the
// whole value grammar (no-op markers, counted, uncounted and typed containers, every
// integer width, chars, high-precision numbers) with limits on nesting and on declared
// counts. Every failure is a ModelFormat error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/function_ref.h"
#include "json/value.h"

namespace tervane::model::ubjson {

// Element type of a typed array.
enum class ElementType : std::uint8_t { F32, F64, I8, U8, I16, I32, I64 };

// "F32", "F64", "I8", "U8", "I16", "I32", "I64".
std::string_view debug_name(ElementType type) noexcept;

// Appends the payload of one number in `type` and returns true, or appends nothing and
// returns false when the number (or a non-number) does not fit the type exactly.
bool push(ElementType type, const json::Value& number, std::string& out);

// Given an array member's key and the object holding it: the element type to pack the
// array as, or nothing for an ordinary array.
using TypedArrayPolicy = json::FunctionRef<std::optional<ElementType>(std::string_view key, const json::Value& holder)>;

class Encoder {
 public:
  explicit Encoder(TypedArrayPolicy policy) noexcept : policy_(policy) {}

  // Appends one value (recursively).
  void value(const json::Value& v);

  // Streaming pieces of a document, byte for byte what value() writes for the same values.
  void begin_object() { out_.push_back('{'); }
  void end_object() { out_.push_back('}'); }
  void key(std::string_view key);
  // A member of `holder`: its key, then its value, packed when the policy asks.
  void member(std::string_view key, const json::Value& holder, const json::Value& v);
  // A counted untyped array of n elements; end_array() after the last one.
  void begin_array(std::size_t n);
  void end_array() noexcept {}
  // A member packed as F32 (a non-finite float stands for null, which does not fit).
  void f32_member(std::string_view key, std::span<const float> values);
  // A member packed as an integer type.
  void integer_member(std::string_view key, std::span<const std::int64_t> values, ElementType type);
  std::string take() && { return std::move(out_); }

 private:
  void integer(const json::Value& v);
  void typed_array(std::string_view key, const json::Value& array, ElementType type);

  std::string out_;
  TypedArrayPolicy policy_;
};

class Decoder {
 public:
  // Containers nest at most this deep (depths 0 to 127).
  static constexpr std::uint32_t kMaxDepth = 128;

  explicit Decoder(std::string_view input) noexcept : input_(input) {}

  std::size_t cursor() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return input_.size() - pos_; }

  // The next n bytes.
  std::string_view take(std::size_t n);
  // The value of an integer marker's payload, or nothing (and nothing consumed) when the
  // marker is no integer marker.
  std::optional<std::int64_t> integer(char marker);
  // A marker and an integer payload, as a non-negative count.
  std::uint64_t length();
  // A length and that many UTF-8 bytes.
  std::string string();
  // The value whose marker has just been consumed.
  json::Value value_of(char marker, std::uint32_t depth);
  // The body of an array or object whose opening marker has just been consumed.
  json::Value container(std::uint32_t depth, bool object);
  // A typed array, whose count has been checked against the input, held packed.
  json::Value typed_elements(char marker, std::uint64_t count);
  // Consumes "N" bytes.
  void skip_noops() noexcept;
  // The next byte as a marker, consumed; "unexpected end of input" at the end.
  char marker();

  // "UBJSON at byte {cursor}: {message}".
  [[noreturn]] void error(std::string_view message) const;

 private:
  // A decoded float as a number (float32 kept at its width); non-finite ones fail.
  json::Value float_value(double v, bool narrow) const;

  std::string_view input_;
  std::size_t pos_ = 0;
};

// One whole document: "N" bytes, one value, "N" bytes, and nothing else.
json::Value decode_document(std::string_view bytes);

}  // namespace tervane::model::ubjson
