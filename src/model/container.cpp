/*
 * Builds and reads checksummed frames. Each frame holds the spec's magic, a one-byte version, the
 * section bytes from a writer, and an xxh64 of all of that stored as 8 raw bytes. seal may
 * zstd-compress a frame. unpack passes non-zstd input through and otherwise decompresses it, with
 * output capped through expansion_limit. section_table checks the magic, version and checksum,
 * then returns the bytes between header and checksum. write_models concatenates one native frame
 * per model and records their lengths; read_models walks those lengths and shares one
 * decompression budget across all frames.
 */
#include "model/container.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "model/model.h"
#include "model/native.h"

namespace tervane::model::container {
namespace {

// Input that starts with these four bytes is treated as zstd by is_zstd; anything else is read as
// an uncompressed frame.
constexpr std::array<char, 4> kZstdMagic = {'\x28', '\xB5', '\x2F', '\xFD'};
constexpr int kLevel = 3;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool is_zstd(std::string_view input) {
  return input.size() >= 4 && std::memcmp(input.data(), kZstdMagic.data(), 4) == 0;
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

[[noreturn]] void zstd_error(std::string_view what) {
  throw TervaneError::model_format(fmt::format("zstd: {}", what));
}

// Decompresses the whole input, stopping once more than `limit` bytes came out. The
// buffer grows with the output: nothing is sized from the frame header.
std::string decompress(std::string_view input, std::uint64_t limit) {
  const std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) zstd_error("cannot create a decompression context");
  // One byte beyond the limit is enough to prove it was exceeded. With limit 100, cap is 101, and
  // producing 101 bytes reaches the throw below. A limit of kMax is left as is because adding 1
  // would wrap to zero.
  const std::uint64_t cap = limit == kMax ? kMax : limit + 1;
  std::string out;
  std::uint64_t produced = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t last = 1;  // non-zero while a frame is open
  for (;;) {
    // The buffer grows only when full. It first takes the larger of the stream output size and the
    // input size, then doubles each time, but never past cap. A full buffer at cap ends the loop.
    if (produced == out.size()) {
      if (produced >= cap) break;
      const std::uint64_t grown =
          std::max<std::uint64_t>(out.size() * 2, std::max(ZSTD_DStreamOutSize(), input.size()));
      out.resize(static_cast<std::size_t>(std::min(grown, cap)));
    }
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    const std::size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(ret)) zstd_error(ZSTD_getErrorName(ret));
    produced += ob.pos;
    last = ret;
    // All input taken and room left over: the decoder has flushed everything.
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (produced > limit) throw TervaneError::model_format("zstd frame expands too far");
  // A non-zero last return means the decoder still expects input, so the frame was cut short.
  if (last != 0) zstd_error(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

// The value is written in host byte order, and section_table reads the checksum back with the same
// memcpy layout.
void append_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

}  // namespace

// Multiplying by 4096 (2^12) would overflow a 64-bit value from 2^52 upward, so such sizes get no
// cap. For example, n = 1000 gives 4,096,000 unless kMinExpansionLimit is larger.
std::uint64_t expansion_limit(std::uint64_t n) noexcept {
  if (n >= (std::uint64_t{1} << 52)) return kMax;
  return std::max(n * 4096, kMinExpansionLimit);
}

void ContainerSpec::frame_into(sections::Writer writer, std::string& out) const {
  const std::size_t start = out.size();
  out.reserve(start + 17 + writer.entries_size());
  out.append(magic.data(), magic.size());
  out.push_back(static_cast<char>(version));
  std::move(writer).finish(out);
  // Hashing starts at start, so bytes already in out are excluded; write_models relies on this
  // when it appends several frames to one buffer.
  append_u64(out, xxh64(std::string_view(out).substr(start)));
}

std::string ContainerSpec::seal(sections::Writer writer) const {
  std::string raw;
  frame_into(std::move(writer), raw);
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), kLevel);
  if (ZSTD_isError(n)) {
    throw TervaneError::io(std::make_error_code(std::errc::io_error), fmt::format("zstd: {}", ZSTD_getErrorName(n)));
  }
  // If unpack's limit for n compressed bytes would reject the raw size, the frame is stored
  // uncompressed so that it can still be read back.
  if (raw.size() > expansion_limit(n)) return raw;
  packed.resize(n);
  return packed;
}

Unpacked unpack(std::string_view input) {
  if (!is_zstd(input)) return Unpacked(input);
  return Unpacked(decompress(input, expansion_limit(input.size())));
}

Unpacked unpack(std::string_view input, std::uint64_t& budget) {
  if (!is_zstd(input)) return Unpacked(input);
  // The limit never exceeds budget, and out never exceeds the limit, so the subtraction cannot
  // wrap.
  std::string out = decompress(input, std::min(expansion_limit(input.size()), budget));
  budget -= out.size();
  return Unpacked(std::move(out));
}

std::string_view section_table(std::string_view frame, const ContainerSpec& spec, std::string_view kind) {
  if (frame.size() < 4 || std::memcmp(frame.data(), spec.magic.data(), 4) != 0) {
    throw TervaneError::model_format(fmt::format("invalid {} header", kind));
  }
  if (frame.size() == 4) throw TervaneError::model_format(fmt::format("truncated {}", kind));
  const auto version = static_cast<std::uint8_t>(frame[4]);
  if (version != spec.version) {
    throw TervaneError::model_format(fmt::format("unsupported {} version {}", kind, version));
  }
  // 13 bytes are 4 of magic, 1 of version and 8 of checksum, so a frame with empty sections is the
  // smallest valid one.
  if (frame.size() < 13) throw TervaneError::model_format(fmt::format("truncated {}", kind));
  std::uint64_t stored;
  std::memcpy(&stored, frame.data() + frame.size() - 8, 8);
  if (xxh64(frame.substr(0, frame.size() - 8)) != stored) {
    throw TervaneError::model_format(fmt::format("{} checksum mismatch", kind));
  }
  return frame.substr(5, frame.size() - 13);
}

std::uint64_t xxh64(std::string_view bytes) noexcept { return XXH64(bytes.data(), bytes.size(), 0); }

ModelFrames write_models(std::span<const BoostedModel> models) {
  ModelFrames out;
  out.lengths.reserve(models.size());
  for (const BoostedModel& m : models) {
    const std::size_t before = out.bytes.size();
    kNativeSpec.frame_into(native::sections(m), out.bytes);
    out.lengths.push_back(out.bytes.size() - before);
  }
  return out;
}

std::vector<BoostedModel> read_models(std::span<const std::uint64_t> lengths, std::string_view bytes,
                                      std::string_view lengths_section, std::string_view bytes_section) {
  std::vector<BoostedModel> out;
  // Every frame takes at least 13 bytes; the lengths alone size nothing.
  out.reserve(std::min<std::uint64_t>(lengths.size(), bytes.size() / 13));
  // One output budget for all frames, so many small zstd frames cannot each expand fully.
  std::uint64_t budget = expansion_limit(bytes.size());
  for (const std::uint64_t length : lengths) {
    // A length is checked against the remaining bytes only, because earlier frames were already
    // removed from the front.
    if (length > bytes.size()) {
      throw TervaneError::model_format(fmt::format("section `{}` is out of range", lengths_section));
    }
    const Unpacked frame = unpack(bytes.substr(0, length), budget);
    BoostedModel model = native::read_unpacked(frame.bytes());
    model.validate_structure();
    out.push_back(std::move(model));
    bytes.remove_prefix(length);
  }
  // Leftover bytes mean the lengths do not add up to the section size.
  if (!bytes.empty()) {
    throw TervaneError::model_format(fmt::format("section `{}` has bytes past its models", bytes_section));
  }
  return out;
}

}  // namespace tervane::model::container
