#pragma once
// The generic JSON value tree.
//
// Numbers keep the kind their literal had: a non-negative integer literal is U64, a
// negative one I64, anything else (fraction, exponent, "-0", or an integer beyond both
// 64-bit ranges) F64. Values compare by kind first, so 4 != 4.0. Objects are kept
// sorted by key bytes with unique keys. Destruction is iterative, so a value nested
// arbitrarily deep (built in code; parsed values are at most 127 levels deep) can be
// dropped safely. Copying and comparing recurse.
//
// An array of numbers read from a packed binary form may be held flat (see PackedArray):
// it is an array to kind(), is_array(), array_size(), element(), comparison and the
// writers, but as_array() is only for arrays held as values.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tervane::json {

class Value;
struct Member;
class PackedArray;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // sorted by key, keys unique

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  // Integers take the kind a literal of that value would have: U64 when >= 0.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) noexcept;
  Value(double v) noexcept;
  // Holds the widened value; to_f32() gives f back exactly.
  Value(float f) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  // Sorts the members by key; of repeated keys the last one stays.
  static Value object(std::vector<Member> members);
  static Value empty_object() noexcept;
  // A float parsed from text: f32 is the text rounded straight to float32, which can
  // differ from static_cast<float>(f64) when f64 lies exactly between two floats.
  static Value parsed_float(double f64, float f32) noexcept;

  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept {
    const std::size_t i = data_.index();
    return i == kPackedIndex ? Kind::Array : static_cast<Kind>(i);
  }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept {
    return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64;
  }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // An array of numbers held flat; its elements read back as the values they stand for.
  explicit Value(std::shared_ptr<const PackedArray> packed) noexcept;

  // Exact accessors: the kind must match (else tervane::Panic).
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_f64() const;
  const std::string& as_string() const;
  const Array& as_array() const;  // not for packed arrays
  Array& as_array();
  const Object& as_object() const;
  // The flat storage of a packed array; nullptr for anything else.
  const PackedArray* packed() const noexcept;
  // Either form of array: its length and element i (a copy).
  std::size_t array_size() const;
  Value element(std::size_t i) const;

  // Any number as float64 (integers rounded to nearest) / float32 (correctly rounded
  // from the literal for parsed floats, from the integer for integers).
  double to_f64() const;
  float to_f32() const;

  // Object member lookup by key (binary search); nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  // Inserts or replaces a member of an object, keeping the order.
  void set(std::string key, Value value);
  // Appends to an array.
  void push_back(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Float {
    double f64;
    float f32;
  };
  Value(Object o) noexcept;
  void release_children() noexcept;

  static constexpr std::size_t kPackedIndex = 8;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, Float, std::string, Array,
               Object, std::shared_ptr<const PackedArray>>
      data_;
};

// The numbers of one array in one of three flat forms: integers (each reading as the
// integer literal of its value), float32 and float64 numbers. Immutable once built.
class PackedArray {
 public:
  enum class Form : std::uint8_t { Integer, F32, F64 };

  static std::shared_ptr<const PackedArray> of_integers(std::vector<std::int64_t> v);
  static std::shared_ptr<const PackedArray> of_f32(std::vector<float> v);
  static std::shared_ptr<const PackedArray> of_f64(std::vector<double> v);

  Form form() const noexcept { return form_; }
  std::size_t size() const noexcept;
  Value at(std::size_t i) const;
  // Exactly the storage of the form.
  const std::vector<std::int64_t>& integers() const noexcept { return integers_; }
  const std::vector<float>& f32() const noexcept { return f32_; }
  const std::vector<double>& f64() const noexcept { return f64_; }

 private:
  Form form_ = Form::Integer;
  std::vector<std::int64_t> integers_;
  std::vector<float> f32_;
  std::vector<double> f64_;
};

struct Member {
  std::string key;
  Value value;
};

// Defined once Member is complete: constructing the variant needs every alternative's
// destructor, and some compilers instantiate it at the class's closing brace.
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : data_(b) {}
inline Value::Value(double v) noexcept : data_(Float{v, static_cast<float>(v)}) {}
inline Value::Value(float f) noexcept : data_(Float{f, f}) {}
inline Value::Value(std::string s) noexcept : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) noexcept : data_(std::move(a)) {}
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}
inline Value::Value(std::shared_ptr<const PackedArray> packed) noexcept : data_(std::move(packed)) {}

template <std::integral T>
  requires(!std::same_as<T, bool>)
Value::Value(T v) noexcept {
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      data_ = static_cast<std::int64_t>(v);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(v);
}

// Kind names used in messages.
std::string_view kind_name(Value::Kind kind);

}  // namespace tervane::json
