// The binary building blocks of the model formats: the sections block, the container
// frame with its checksum and zstd seal, and the multi-model container.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zstd.h>

#include "data_testing.h"
#include "model/container.h"
#include "model/native.h"
#include "model/sections.h"
#include "text/utf8.h"
#include "tree_testing.h"

namespace tervane::model {
namespace {

using container::ContainerSpec;
using container::kNativeSpec;
using sections::Sections;

// Packs a u32 or u64 the way the sections code writes fixed-width values, for building blocks by
// hand.
std::string le32(std::uint32_t v) { return sections::pack_one(v); }
std::string le64(std::uint64_t v) { return sections::pack_one(v); }

// One table-of-contents entry.
std::string toc(std::string_view name, std::uint8_t kind, std::uint64_t length) {
  // An entry is one byte of name length, the name, one kind byte and an eight-byte payload length.
  std::string out(1, static_cast<char>(name.size()));
  out += name;
  out.push_back(static_cast<char>(kind));
  return out + le64(length);
}

// Only "a" and "b" count as known names; unknown entries are skipped or refused depending on their
// kind.
bool known_ab(std::string_view name) { return name == "a" || name == "b"; }

// Every format error carries the "model format error: " prefix before its own text.
#define EXPECT_FORMAT_ERROR(text, ...) \
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + (text), __VA_ARGS__)

TEST(SectionsBlock, WriterAndParserAgree) {
  sections::Writer w;
  w.push("a", 1, "xyz");
  w.array<float>("b", std::vector<float>{1.5f, -2.0f});
  // Kind 0 under an unknown name is written but dropped on parse.
  w.push("skip", 0, "ignored");
  std::string out = "prefix";
  // The block is a four-byte count plus the entries, and finish appends it after the existing
  // prefix.
  const std::uint64_t size = 4 + w.entries_size();
  std::move(w).finish(out);
  EXPECT_EQ(out.size(), 6 + size);
  const std::string_view block = std::string_view(out).substr(6);
  const Sections::Parsed p = Sections::parse(block, known_ab);
  EXPECT_EQ(p.sections.bytes("a"), "xyz");
  EXPECT_EQ(p.sections.array<float>("b"), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_FALSE(p.sections.has("skip"));
  EXPECT_TRUE(p.rest.empty());
  // Bytes after the last payload go back to the caller.
  const std::string more = std::string(block) + "tail";
  EXPECT_EQ(Sections::parse(more, known_ab).rest, "tail");
  // A zero count parses to a block with no sections.
  EXPECT_FALSE(Sections::parse(le32(0), known_ab).sections.has("a"));
}

TEST(SectionsBlock, ParseErrors) {
  struct Case {
    std::string block;
    const char* error;
  };
  const Case cases[] = {
      {"", "truncated data"},
      {"\1\0\0", "truncated data"},
      {le32(1), "truncated data"},
      {le32(1) + "\3ab", "truncated data"},
      {le32(1) + toc("a", 0, 0).substr(0, 10), "truncated data"},
      // The count sizes nothing: a huge count with no entries is only truncated.
      {le32(0xFFFFFFFF) + toc("a", 1, 0), "truncated data"},
      // Names are checked while the table is read, before any payload length.
      {le32(2) + toc("a", 1, std::uint64_t{1} << 40) + toc("\xff", 0, 0), "section name is not UTF-8"},
      {le32(1) + toc("zz", 0, 4) + "abc", "truncated data"},
      {le32(1) + toc("zz", 1, 0), "the data needs section `zz`, which this version cannot read"},
      {le32(1) + toc("zz", 3, 0), "the data needs section `zz`, which this version cannot read"},
      {le32(2) + toc("a", 1, 1) + toc("a", 0, 1) + "xy", "section `a` appears twice"},
  };
  for (const Case& c : cases) EXPECT_FORMAT_ERROR(c.error, Sections::parse(c.block, known_ab));
  // Payloads follow table order, so the two unknown "zz" entries take "12" and "3" and "a" gets
  // "4"; skipped entries are not checked for repeats.
  const std::string skipped = le32(3) + toc("zz", 2, 2) + toc("zz", 0, 1) + toc("a", 1, 1) + "12" + "3" + "4";
  const Sections::Parsed p = Sections::parse(skipped, known_ab);
  EXPECT_EQ(p.sections.bytes("a"), "4");
  EXPECT_TRUE(p.rest.empty());
}

TEST(SectionsBlock, TypedAccessors) {
  // Section "a" holds 7 bytes of 0x01 and "b" 6 bytes of 0x02, sizes that fit neither one 8-byte
  // value nor whole 4-byte elements.
  const std::string block = le32(2) + toc("a", 1, 7) + toc("b", 1, 6) + std::string(7, '\1') + std::string(6, '\2');
  const Sections s = Sections::parse(block, known_ab).sections;
  EXPECT_FORMAT_ERROR("section `a` is not one value", s.f64("a"));
  EXPECT_FORMAT_ERROR("section `a` is not one value", s.u64("a"));
  EXPECT_FORMAT_ERROR("section `b` is not a whole number of values", s.array<std::uint32_t>("b"));
  // Six bytes do make three 16-byte-free u16 values, which is why the exact read below succeeds
  // with 0x0202 each.
  EXPECT_EQ(s.array<std::uint16_t>("b").size(), 3u);
  // Three floats need 12 bytes, not 6.
  EXPECT_FORMAT_ERROR("section `b` has the wrong length", s.array_exact<float>("b", 3));
  EXPECT_FORMAT_ERROR("section `b` has the wrong length", s.array_exact<double>("b", std::uint64_t{1} << 62));
  EXPECT_FORMAT_ERROR("section `b` has the wrong length", s.bytes_exact("b", std::nullopt));
  EXPECT_EQ(s.array_exact<std::uint16_t>("b", 3), (std::vector<std::uint16_t>(3, 0x0202)));
  const Sections none = Sections::parse(le32(0), known_ab).sections;
  EXPECT_FORMAT_ERROR("missing section `a`", none.f64("a"));
  EXPECT_FORMAT_ERROR("missing section `a`", none.array<float>("a"));
  EXPECT_FORMAT_ERROR("missing section `a`", none.str("a"));
  const std::string bad_text = le32(1) + toc("a", 1, 2) + "\xc3(";
  EXPECT_FORMAT_ERROR("section `a` is not UTF-8", Sections::parse(bad_text, known_ab).sections.str("a"));
  // A long unknown value is cut to its first 64 characters in the message.
  EXPECT_FORMAT_ERROR("unknown `a` value `" + std::string(64, 'x') + "`",
                      throw sections::unknown_value("a", std::string(100, 'x')));
}

TEST(Utf8, Faults) {
  struct Case {
    std::string text;
    const char* fault;  // nullptr: valid
  };
  // A fault reports how many bytes form the rejected sequence and where it starts, or that the
  // data ends inside a sequence.
  const Case cases[] = {
      {"", nullptr},
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", nullptr},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xc3(", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"xy\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2", "incomplete utf-8 byte sequence from index 0"},
      // Past and inside eight-byte ASCII runs.
      {"0123456789\xff", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"0123456\xc3\xa9" "bcdefghij\xe2", "incomplete utf-8 byte sequence from index 18"},
      {"01234567abcdefgh", nullptr},
  };
  for (const Case& c : cases) {
    const auto fault = text::find_utf8_fault(c.text);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault) << c.text;
    } else {
      ASSERT_TRUE(fault) << c.text;
      EXPECT_EQ(text::describe(*fault), c.fault);
    }
  }
}

// A raw native frame around one section "a" of kind 0 with `payload`.
std::string frame_of(std::string payload) {
  sections::Writer w;
  w.push("a", 0, std::move(payload));
  std::string out;
  // frame_into wraps the block in the native header and a trailing checksum.
  kNativeSpec.frame_into(std::move(w), out);
  return out;
}

// The section table is the region between header and checksum, and the format name appears in its
// errors.
std::string_view table(std::string_view frame) { return container::section_table(frame, kNativeSpec, "native model"); }

TEST(ContainerFrame, HeaderLengthAndVersion) {
  const std::string frame = frame_of("payload");
  // The header is the four-byte magic followed by version byte 3.
  EXPECT_EQ(frame.substr(0, 5), std::string("TVM\0\3", 5));
  // 13 bytes of overhead: 5 of header and 8 of checksum.
  EXPECT_EQ(table(frame).size(), frame.size() - 13);
  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"TV", "invalid native model header"},
      {std::string("TVX\0\3", 5) + std::string(20, '\0'), "invalid native model header"},
      {std::string("TVM\0", 4), "truncated native model"},
      {std::string("TVM\0\3", 5) + std::string(7, '\0'), "truncated native model"},
      {std::string("TVM\0\2", 5) + std::string(7, '\0'), "unsupported native model version 2"},
      {std::string("TVM\0\2", 5), "unsupported native model version 2"},
  };
  for (const Case& c : cases) EXPECT_FORMAT_ERROR(c.error, table(c.bytes));
  // A frame of 13 bytes is an empty region with a checksum.
  std::string empty("TVM\0\3", 5);
  // The checksum is XXH64 over the bytes before it.
  empty += le64(container::xxh64(empty));
  EXPECT_EQ(table(empty).size(), 0u);
  const ContainerSpec forest = container::kForestSpec;
  std::string other;
  forest.frame_into(sections::Writer(), other);
  // The forest format uses its own magic and version 1, and a native frame fails its header check.
  EXPECT_EQ(other.substr(0, 5), "TVFF\1");
  EXPECT_FORMAT_ERROR("invalid forest model header", container::section_table(frame, forest, "forest model"));
}

TEST(ContainerFrame, EveryFlippedByteIsCaught) {
  const std::string frame = frame_of("some payload bytes");
  for (std::size_t i = 0; i < frame.size(); ++i) {
    std::string bad = frame;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    // XOR with 0x10 turns version 3 into 19; any flip from byte 5 on, including the checksum's own
    // bytes, breaks the checksum.
    const char* error = i < 4 ? "invalid native model header"
                        : i == 4 ? "unsupported native model version 19"
                                 : "native model checksum mismatch";
    SCOPED_TRACE(i);
    EXPECT_FORMAT_ERROR(error, table(bad));
  }
  EXPECT_EQ(container::xxh64(""), 0xEF46DB3751D8E999u);  // the published XXH64 of no bytes
}

std::string zstd_of(std::string_view raw) {
  // Level-3 one-shot compression into a buffer sized by the library's bound, then shrunk to the
  // real size.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

TEST(ContainerFrame, SealAndUnpack) {
  const std::string frame = frame_of(std::string(10000, 'z'));
  sections::Writer w;
  w.push("a", 0, std::string(10000, 'z'));
  // seal compresses the whole frame, so it starts with the zstd frame magic, and 10000 repeated
  // bytes shrink below 200.
  const std::string sealed = kNativeSpec.seal(std::move(w));
  EXPECT_EQ(sealed.substr(0, 4), "\x28\xB5\x2F\xFD");
  EXPECT_LT(sealed.size(), 200u);
  EXPECT_EQ(container::unpack(sealed).bytes(), frame);
  // Anything else is returned as it is, without a copy.
  EXPECT_EQ(container::unpack(frame).bytes().data(), frame.data());
  // Three bytes are one short of the zstd magic, so they pass through untouched.
  EXPECT_EQ(container::unpack("\x28\xB5\x2F").bytes(), "\x28\xB5\x2F");
  // Two zstd frames end to end decompress as one stream.
  EXPECT_EQ(container::unpack(zstd_of("abc") + zstd_of("def")).bytes(), "abcdef");
  // The library's own text follows the prefix.
  const auto e = testing::error_of([] { container::unpack("\x28\xB5\x2F\xFDgarbage"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::ModelFormat);
  EXPECT_TRUE(e->text().starts_with("model format error: zstd: ")) << e->text();
  // Cutting the sealed frame's last three bytes surfaces the zstd library's own error text after
  // the prefix.
  EXPECT_FORMAT_ERROR("zstd: Src size is incorrect", container::unpack(sealed.substr(0, sealed.size() - 3)));
}

TEST(ContainerFrame, ExpansionLimits) {
  // Inputs up to 65536 bytes share a floor of 268435456; larger ones get 4096 bytes of output per
  // input byte.
  EXPECT_EQ(container::expansion_limit(0), 268435456u);
  EXPECT_EQ(container::expansion_limit(65536), 268435456u);
  EXPECT_EQ(container::expansion_limit(65537), 65537u * 4096);
  EXPECT_EQ(container::expansion_limit((std::uint64_t{1} << 52) - 1), ((std::uint64_t{1} << 52) - 1) * 4096);
  // 2^52 × 4096 is 2^64, which does not fit, so the limit saturates at the u64 maximum.
  EXPECT_EQ(container::expansion_limit(std::uint64_t{1} << 52), ~std::uint64_t{0});
  // The bound itself passes, one byte more does not.
  const std::string packed = zstd_of(std::string(1000, 'q'));
  // The budget is in and out: it is reduced by the bytes produced, reaching 0 for an exact fit.
  std::uint64_t budget = 1000;
  EXPECT_EQ(container::unpack(packed, budget).bytes(), std::string(1000, 'q'));
  EXPECT_EQ(budget, 0u);
  budget = 999;
  EXPECT_FORMAT_ERROR("zstd frame expands too far", container::unpack(packed, budget));
}

// A zstd stream of n zero bytes, compressed from a small buffer.
std::string zeros_zstd(std::uint64_t n) {
  // Streaming compression feeds the same 1 MiB zero chunk repeatedly, so n can far exceed memory.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  const std::string chunk(1 << 20, '\0');
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  while (true) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()));
    n -= take;
    ZSTD_inBuffer in{chunk.data(), take, 0};
    // Only the last chunk ends the frame; with ZSTD_e_end the loop runs until nothing is left to
    // flush, otherwise until the chunk is consumed.
    const ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    bool done = false;
    while (!done) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &ob, &in, mode);
      out.append(buf.data(), ob.pos);
      done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
    }
    if (n == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

TEST(ContainerFrame, DecompressionBomb) {
  const std::string bomb = zeros_zstd(container::kMinExpansionLimit + 1);
  // Under 65536 compressed bytes, the limit is the floor, so one extra zero byte is enough to trip
  // it.
  ASSERT_LT(bomb.size(), 65536u);  // so the bound is the 256 MiB floor
  EXPECT_FORMAT_ERROR("zstd frame expands too far", container::unpack(bomb));
  // Decoding a model goes through the same limit.
  EXPECT_FORMAT_ERROR("zstd frame expands too far", BoostedModel::decode(bomb));
}

TEST(MultiModelContainer, Errors) {
  // The arguments are the frame lengths, their bytes and the two section names used in errors; no
  // lengths and no bytes give no models.
  EXPECT_TRUE(container::read_models({}, "", "l", "b").empty());
  EXPECT_FORMAT_ERROR("section `b` has bytes past its models", container::read_models({}, "x", "l", "b"));
  const BoostedModel m = testing::model_of({}, 2);
  const BoostedModel two[] = {m, m};
  const container::ModelFrames frames = container::write_models(two);
  const std::vector<std::uint64_t> long_last = {frames.lengths[0], frames.lengths[1] + 1};
  // A length reaching past the bytes is out of range for the lengths section.
  EXPECT_FORMAT_ERROR("section `l` is out of range", container::read_models(long_last, frames.bytes, "l", "b"));
  const std::vector<std::uint64_t> short_last = {frames.lengths[0], frames.lengths[1] - 1};
  // A last frame one byte short ends in the wrong place, so the bytes read as its checksum do not
  // match.
  EXPECT_FORMAT_ERROR("native model checksum mismatch", container::read_models(short_last, frames.bytes, "l", "b"));
  const std::vector<std::uint64_t> one = {frames.lengths[0]};
  // Bytes left after the listed frames are refused.
  EXPECT_FORMAT_ERROR("section `b` has bytes past its models", container::read_models(one, frames.bytes, "l", "b"));
  // Each model is validated.
  BoostedModel bad = m;
  bad.base_score = {std::numeric_limits<float>::infinity()};
  const container::ModelFrames bad_frames = container::write_models(std::span<const BoostedModel>(&bad, 1));
  // The base_score error comes from validating the decoded model.
  EXPECT_FORMAT_ERROR("base_score must hold one finite value per output (1 outputs, got [inf])",
                      container::read_models(bad_frames.lengths, bad_frames.bytes, "l", "b"));
}

TEST(MultiModelContainer, OneOutputBudgetForAllFrames) {
  // Two sealed models whose padding expands to 130 MiB each: either alone is within its
  // frame's bound, both together are not.
  const BoostedModel m = testing::model_of({}, 2);
  sections::Writer w = native::sections(m);
  // The padding section is kind 0 and unknown to the reader, so decoding skips it after zstd has
  // expanded it.
  w.push("padding", 0, std::string(130u << 20, '\0'));
  const std::string sealed = kNativeSpec.seal(std::move(w));
  ASSERT_LT(sealed.size(), 65536u);
  EXPECT_NO_THROW(BoostedModel::decode(sealed));
  const std::vector<std::uint64_t> lengths = {sealed.size(), sealed.size()};
  // Both frames draw on one budget: 130 MiB twice is 260 MiB, over the 256 MiB floor that either
  // alone fits.
  EXPECT_FORMAT_ERROR("zstd frame expands too far", container::read_models(lengths, sealed + sealed, "l", "b"));
}

}  // namespace
}  // namespace tervane::model
