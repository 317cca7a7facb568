#pragma once
// Hand-written compact frames: a bit writer of its own (LSB first, as the format reads)
// and a frame whose every header field, map entry and stream part a test can replace.
// The default is a valid model: 3 features, one output, one dense heap tree of depth 1
// splitting feature 1 at 0.5 into the leaves -1 and 1.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "model/sections.h"

namespace tervane::testing {

class Bits {
 public:
  Bits& put(std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bits_.push_back(((value >> i) & 1) != 0);
    return *this;
  }
  Bits& f32(float v) { return put(std::bit_cast<std::uint32_t>(v), 32); }
  Bits& append(const Bits& other) {
    bits_.insert(bits_.end(), other.bits_.begin(), other.bits_.end());
    return *this;
  }
  std::size_t size() const { return bits_.size(); }
  // Whole bytes, the last completed with zero bits.
  std::string bytes() const {
    std::string out((bits_.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits_.size(); ++i) {
      if (bits_[i]) out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

inline unsigned bit_length(std::uint64_t x) { return static_cast<unsigned>(std::bit_width(x)); }
inline unsigned index_bits(std::uint64_t k) { return k == 0 ? 0 : bit_length(k - 1); }

inline std::string compact_frame(std::string_view metadata, std::string_view stream) {
  std::string out("TVTD\1", 5);
  const auto m = static_cast<std::uint32_t>(metadata.size());
  out.append(reinterpret_cast<const char*>(&m), 4);
  out.append(metadata);
  out.append(stream);
  return out;
}

struct CraftedFrame {
  struct MapField {
    std::uint64_t id = 1, type = 2, code = 5, stored = 0, length_width = 0;
  };

  // Metadata.
  std::optional<std::string> objective = "reg:squarederror";  // none: no section
  std::optional<std::string> num_class_payload;               // replaces the u64
  std::uint64_t num_class = 0, n_targets = 1, num_parallel_tree = 1;
  std::vector<model::sections::Writer::Entry> extra;  // sections after the required four
  // Header, in stream order.
  std::uint64_t f = 3, k = 1;
  std::vector<float> base{0.25f};
  std::uint64_t n = 1;
  std::optional<std::vector<float>> weights;
  std::uint64_t mode = 0, u = 1, m = 1, v = 2, hw = 1, pw = 0;
  std::vector<MapField> map{MapField{}};
  Bits dictionaries = Bits().f32(0.5f);
  Bits leaves = Bits().f32(-1.0f).f32(1.0f);
  Bits trees = Bits().put(0, 1).put(1, 1).put(1, 1).put(0, 1).put(1, 1);
  Bits tail;  // after the trees, before the byte padding

  std::string metadata() const {
    using model::sections::pack_one;
    model::sections::Writer w;
    if (objective) w.push("objective", 1, *objective);
    w.push("num_class", 1, num_class_payload.value_or(pack_one(num_class)));
    w.push("n_targets", 1, pack_one(n_targets));
    w.push("num_parallel_tree", 1, pack_one(num_parallel_tree));
    for (const auto& e : extra) w.push(e.name, e.kind, e.payload);
    std::string out;
    std::move(w).finish(out);
    return out;
  }

  Bits stream() const {
    Bits b;
    b.put(f, 32).put(k, 32);
    for (const float x : base) b.f32(x);
    b.put(n, 32).put(weights ? 1 : 0, 1);
    if (weights) {
      for (const float x : *weights) b.f32(x);
    }
    b.put(mode, 2).put(u, 32).put(m, 32).put(v, 32).put(hw, 6).put(pw, 6);
    for (const MapField& e : map) {
      b.put(e.id, bit_length(f - 1)).put(e.type, 2).put(e.code, 3).put(e.stored, index_bits(m));
      if (e.type == 3) b.put(e.length_width, 6);
    }
    return b.append(dictionaries).append(leaves).append(trees).append(tail);
  }

  std::string bytes() const { return compact_frame(metadata(), stream().bytes()); }
};

}  // namespace tervane::testing
