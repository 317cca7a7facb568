#pragma once
// The self-checking container around a sections block: magic (4 bytes), version (1 byte),
// the block, and an XXH64 (seed 0) of everything before it; sealed with zstd level 3, or
// kept raw when the raw frame would expand beyond what unpack accepts. Also the
// multi-model container: raw native frames end to end, addressed by their lengths.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/sections.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::model::container {

struct ContainerSpec {
  std::array<char, 4> magic;
  std::uint8_t version;

  // Appends one frame to out; the checksum covers only the bytes this call appends.
  void frame_into(sections::Writer writer, std::string& out) const;
  // The frame, zstd-compressed unless that would expand too far. A compressor failure is
  // an Io error.
  std::string seal(sections::Writer writer) const;
};

inline constexpr ContainerSpec kNativeSpec{{'T', 'V', 'M', '\0'}, 3};
inline constexpr ContainerSpec kDiffusionSpec{{'T', 'V', 'D', 'M'}, 1};
inline constexpr ContainerSpec kForestSpec{{'T', 'V', 'F', 'F'}, 1};

inline constexpr std::uint64_t kMinExpansionLimit = std::uint64_t{1} << 28;  // 256 MiB

// max(n x 4096, 256 MiB), saturating: the largest output a zstd input of n bytes may
// expand to, and the largest raw frame seal stores compressed to n bytes.
std::uint64_t expansion_limit(std::uint64_t n) noexcept;

// Bytes to parse: the input itself, or what its zstd frames decompress to.
class Unpacked {
 public:
  explicit Unpacked(std::string_view input) : input_(input) {}
  explicit Unpacked(std::string owned) : owned_(std::move(owned)) {}
  std::string_view bytes() const noexcept { return owned_ ? std::string_view(*owned_) : input_; }

 private:
  std::string_view input_;
  std::optional<std::string> owned_;
};

// Decompresses input that begins with the zstd frame magic, at most expansion_limit(size)
// bytes ("zstd frame expands too far"); anything else is returned as it is.
Unpacked unpack(std::string_view input);
// The same, the output also counted against `budget` (shared by several frames): output
// beyond what is left of it expands too far as well.
Unpacked unpack(std::string_view input, std::uint64_t& budget);

// The sections region of a raw frame after the header, version, length and checksum
// checks; `kind` names the container in messages.
std::string_view section_table(std::string_view frame, const ContainerSpec& spec, std::string_view kind);

std::uint64_t xxh64(std::string_view bytes) noexcept;

struct ModelFrames {
  std::vector<std::uint64_t> lengths;
  std::string bytes;
};

// Each model's native sections as one raw frame, end to end.
ModelFrames write_models(std::span<const BoostedModel> models);
// The models of write_models, each read and validated; the section names are for messages.
std::vector<BoostedModel> read_models(std::span<const std::uint64_t> lengths, std::string_view bytes,
                                      std::string_view lengths_section, std::string_view bytes_section);

}  // namespace tervane::model::container
