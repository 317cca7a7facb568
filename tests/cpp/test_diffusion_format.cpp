// Diffusion model bytes: the "TVDM" container, the JSON document, format detection and the
// compact method text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diffusion/format.h"
#include "diffusion/format_kind.h"
#include "diffusion/json_document.h"
#include "diffusion/method_json.h"
#include "diffusion_testing.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/container.h"
#include "model/sections.h"

namespace tervane::diffusion {
namespace {

using namespace testing;
namespace container = model::container;

// Fitted on the first call and kept for the rest of the process, so every test shares this model
// and its encoded bytes.
const DiffusionModel& score_noise_model() {
  static const DiffusionModel m = DiffusionModel::fit(quick(score(kVe, kNoise, false, kUniform)), law_data({{0, 1}, {1, 2}}, 60, 1));
  return m;
}

const DiffusionModel& residualized_model() {
  // The lambda lets the params gain a residualizer before the one-time fit. Of the three models
  // here only this one sets a residualizer, so its encoding is the one that carries residual.*
  // sections.
  static const DiffusionModel m = [] {
    DiffusionParams p = quick(score({Sde::Kind::SubVariancePreserving, 0.1, 20}, kEdm, true, kLogNormal));
    p.residualizer = quick_residualizer();
    return DiffusionModel::fit(p, law_data({{0, 1}, {1, 2}}, 100, 2, 2));
  }();
  return m;
}

// The flow-matching model, whose method writes flow.* sections in place of score.* ones.
const DiffusionModel& flow_model() {
  static const DiffusionModel m =
      DiffusionModel::fit(quick(flow({FlowPath::Kind::VariancePreserving, 0.1, 20}, OdeSolver::Heun, kLogNormal)),
                          law_data({{0, 1}, {1, 2}}, 60, 3));
  return m;
}

// ---- raw sections of a container, for building altered ones ----

struct Section {
  std::string name;
  std::uint8_t kind;
  std::string payload;
};

// Copies sizeof(T) bytes starting at `at` into a T. There is no bounds check, so callers must keep
// at + sizeof(T) within bytes.
template <class T>
T read_le(std::string_view bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

// Splits a sealed model back into its sections so a test can alter them and reframe them with
// frame_of.
std::vector<Section> sections_of(const std::string& sealed) {
  const container::Unpacked unpacked = container::unpack(sealed);
  const std::string_view frame = unpacked.bytes();
  // Drops the first 5 bytes (the four-byte tag and the byte at index 4 that FrameChecks treats as
  // the version) and the last 8, leaving the section table followed by the payloads.
  const std::string_view block = frame.substr(5, frame.size() - 13);
  // The table opens with a 32-bit section count, and its entries start at offset 4.
  const auto count = read_le<std::uint32_t>(block, 0);
  std::vector<Section> out;
  std::vector<std::uint64_t> lengths;
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each entry is a one-byte name length, the name, a kind byte and an 8-byte payload length. An
    // entry with a 12-character name therefore takes 10 + 12 = 22 bytes.
    const auto len = static_cast<std::uint8_t>(block[pos]);
    Section s{std::string(block.substr(pos + 1, len)), static_cast<std::uint8_t>(block[pos + 1 + len]), {}};
    lengths.push_back(read_le<std::uint64_t>(block, pos + 2 + len));
    pos += 10 + len;
    out.push_back(std::move(s));
  }
  // Payloads follow the whole table, back to back in table order. Their offsets come from the
  // lengths gathered in the first pass.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].payload = std::string(block.substr(pos, lengths[i]));
    pos += lengths[i];
  }
  return out;
}

// Builds an unsealed frame from the sections in vector order. format::read accepts this raw form,
// just as RoundTrips shows for the frame taken out of a seal.
std::string frame_of(const std::vector<Section>& sections) {
  model::sections::Writer w;
  for (const Section& s : sections) w.push(s.name, s.kind, s.payload);
  std::string out;
  container::kDiffusionSpec.frame_into(std::move(w), out);
  return out;
}

// Returns nullptr when no section has the name. The `set` helper and the cases dereference the
// result without a check, so they must only name sections the encoder writes.
Section* section(std::vector<Section>& sections, std::string_view name) {
  for (Section& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Removes every section with that name; an absent name leaves the vector unchanged.
void drop(std::vector<Section>& sections, std::string_view name) {
  std::erase_if(sections, [&](const Section& s) { return s.name == name; });
}

// Payload bytes for one value as the section writer packs it. Joining two, as in le(1.0) +
// le(2.0), gives a two-value payload.
template <class T>
std::string le(T v) {
  return model::sections::pack_one(v);
}

std::vector<std::string> names(const std::vector<Section>& sections) {
  std::vector<std::string> out;
  for (const Section& s : sections) out.push_back(s.name);
  return out;
}

// ---- container --------------------------------------------------------------------------

TEST(DiffusionContainer, RoundTripsReencodeToTheSameBytes) {
  // Each model is encoded and decoded in both formats. Re-encoding either decoded copy must give
  // the very same bytes, so neither format drops or reorders anything the other keeps.
  for (const DiffusionModel* m : {&score_noise_model(), &residualized_model(), &flow_model()}) {
    const std::string binary = m->encode(DiffusionFormat::Binary);
    const std::string text = m->encode(DiffusionFormat::Json);
    const DiffusionModel from_binary = DiffusionModel::decode(binary, DiffusionFormat::Binary);
    const DiffusionModel from_json = DiffusionModel::decode(text, DiffusionFormat::Json);
    for (const DiffusionModel* back : {&from_binary, &from_json}) {
      EXPECT_EQ(back->method, m->method);
      EXPECT_EQ(back->n_steps, m->n_steps);
      EXPECT_EQ(back->n_features, m->n_features);
      EXPECT_EQ(back->target_mean, m->target_mean);
      EXPECT_EQ(back->target_scale, m->target_scale);
      EXPECT_EQ(back->residualizer.has_value(), m->residualizer.has_value());
      EXPECT_EQ(back->encode(DiffusionFormat::Binary), binary);
      EXPECT_EQ(back->encode(DiffusionFormat::Json), text);
    }
    // The raw frame inside the seal loads as well.
    const std::string raw(container::unpack(binary).bytes());
    // The unsealed frame begins with the TVDM tag, which detect also maps to Binary.
    ASSERT_EQ(raw.substr(0, 4), "TVDM");
    // decode accepts the unsealed frame too, and encoding what it yields reproduces the original
    // sealed bytes.
    EXPECT_EQ(DiffusionModel::decode(raw, DiffusionFormat::Binary).encode(DiffusionFormat::Binary), binary);
  }
}

// Pins the exact order in which the encoder writes sections. That order is part of what the
// byte-for-byte round trip above holds fixed.
TEST(DiffusionContainer, SectionsInEmissionOrder) {
  EXPECT_EQ(names(sections_of(score_noise_model().encode(DiffusionFormat::Binary))),
            (std::vector<std::string>{"diffusion.writer", "diffusion.method", "score.sde", "score.sde_min",
                                      "score.sde_max", "score.parameterization", "score.noise_level_feature",
                                      "time.sampling", "diffusion.n_steps", "diffusion.n_features",
                                      "diffusion.n_outputs", "target.mean", "target.scale", "regressor.model"}));
  // This model adds score.sigma_data, time.mean, time.std and the four residual.* sections, each
  // at the position shown; the residual block sits just before regressor.model.
  EXPECT_EQ(names(sections_of(residualized_model().encode(DiffusionFormat::Binary))),
            (std::vector<std::string>{"diffusion.writer", "diffusion.method", "score.sde", "score.sde_min",
                                      "score.sde_max", "score.parameterization", "score.sigma_data",
                                      "score.noise_level_feature", "time.sampling", "time.mean", "time.std",
                                      "diffusion.n_steps", "diffusion.n_features", "diffusion.n_outputs",
                                      "target.mean", "target.scale", "residual.center", "residual.scale",
                                      "residual.model_lengths", "residual.models", "regressor.model"}));
  const std::vector<Section> flow_sections = sections_of(flow_model().encode(DiffusionFormat::Binary));
  const std::vector<std::string> flow_names = names(flow_sections);
  // For the flow model only entries 1 to 5 are pinned: the method section, then flow.* sections in
  // place of score.* ones.
  EXPECT_EQ(std::vector<std::string>(flow_names.begin() + 1, flow_names.begin() + 6),
            (std::vector<std::string>{"diffusion.method", "flow.path", "flow.beta_min", "flow.beta_max", "flow.solver"}));
  // The writer section is kind 0 and carries the writer string as its payload; the method section
  // is kind 1.
  EXPECT_EQ(flow_sections[0].kind, 0);
  EXPECT_EQ(flow_sections[0].payload, "tervane 0.2.4");
  EXPECT_EQ(flow_sections[1].kind, 1);
}

// Each case alters the sections of a valid model, reframes them and compares format::read's error
// text with the expected one. An empty text means the frame must load.
TEST(DiffusionContainer, ReaderChecksAndTexts) {
  struct Case {
    const char* name;
    const DiffusionModel* model;
    std::function<void(std::vector<Section>&)> change;
    std::string text;  // "" loads
  };
  // Builds a change that replaces the payload of one named section; that section must exist.
  const auto set = [](std::string_view name, std::string payload) {
    return [name, payload](std::vector<Section>& s) { section(s, name)->payload = payload; };
  };
  const std::vector<Case> cases = {
      {"unused sections are ignored", &score_noise_model(),
       [](auto& s) {
         // Sections that this model's method does not use are not checked, so even the payload
         // "bogus" under flow.path loads.
         s.push_back({"score.sigma_data", 1, le(2.0)});
         s.push_back({"flow.path", 1, "bogus"});
       },
       ""},
      {"unknown skippable section", &score_noise_model(), [](auto& s) { s.push_back({"extra", 0, "x"}); }, ""},
      {"unknown required section", &score_noise_model(), [](auto& s) { s.push_back({"extra", 1, "x"}); },
       "model format error: the data needs section `extra`, which this version cannot read"},
      {"flag 2", &score_noise_model(), set("score.noise_level_feature", le(std::uint64_t{2})),
       "model format error: unknown `score.noise_level_feature` value `2`"},
      {"zero steps", &score_noise_model(), set("diffusion.n_steps", le(std::uint64_t{0})),
       "model format error: section `diffusion.n_steps` must be at least 1"},
      {"long target.mean", &score_noise_model(), set("target.mean", le(1.0) + le(2.0)),
       "model format error: section `target.mean` has the wrong length"},
      {"output count wraps", &score_noise_model(),
       [](auto& s) {
         // With 8-byte values, 2^61 outputs need 2^64 bytes, which wraps to 0 in 64-bit
         // arithmetic. A plain multiplication would let the empty payload pass, so the expected
         // length error shows the reader guards against that.
         section(s, "diffusion.n_outputs")->payload = le(std::uint64_t{1} << 61);
         section(s, "target.mean")->payload.clear();
       },
       "model format error: section `target.mean` has the wrong length"},
      {"unknown method", &score_noise_model(), set("diffusion.method", "other"),
       "model format error: unknown `diffusion.method` value `other`"},
      {"unknown solver", &flow_model(), set("flow.solver", "rk4"), "model format error: unknown `flow.solver` value `rk4`"},
      {"missing scale", &score_noise_model(), [](auto& s) { drop(s, "target.scale"); },
       "model format error: missing section `target.scale`"},
      {"scalar of 4 bytes", &score_noise_model(), set("score.sde_min", "abcd"),
       "model format error: section `score.sde_min` is not one value"},
      {"feature count differs", &score_noise_model(), set("diffusion.n_features", le(std::uint64_t{3})),
       "model format error: the regressor must be a reg:squarederror model (scale_pos_weight 1) with 5 features and "
       "1 outputs, got `reg:squarederror` with 4 and 1"},
      {"residual bytes past the models", &residualized_model(),
       [](auto& s) { section(s, "residual.models")->payload += "xx"; },
       "model format error: section `residual.models` has bytes past its models"},
      {"residual length out of range", &residualized_model(),
       [](auto& s) { section(s, "residual.model_lengths")->payload = le(std::uint64_t{1} << 40); },
       "model format error: section `residual.model_lengths` is out of range"},
      {"lengths not whole", &residualized_model(), [](auto& s) { section(s, "residual.model_lengths")->payload += "x"; },
       "model format error: section `residual.model_lengths` is not a whole number of values"},
      {"one fold model", &residualized_model(),
       [](auto& s) {
         // Keeps only the first fold's length and cuts residual.models to exactly that many bytes.
         // The data stays well formed but holds a single fold model.
         const std::uint64_t first = read_le<std::uint64_t>(section(s, "residual.model_lengths")->payload, 0);
         section(s, "residual.model_lengths")->payload = le(first);
         section(s, "residual.models")->payload.resize(first);
       },
       "model format error: the residualizer needs at least two fold models"},
      {"no residual models: no residualizer", &residualized_model(),
       [](auto& s) {
         // With both residual sections gone the frame still loads, with no residualizer instead of
         // an error.
         drop(s, "residual.models");
         drop(s, "residual.model_lengths");
       },
       ""},
  };
  // Each case starts from a fresh encoding of the cached model, so changes never carry over from
  // one case to the next.
  for (const Case& c : cases) {
    std::vector<Section> sections = sections_of(c.model->encode(DiffusionFormat::Binary));
    c.change(sections);
    const std::string bytes = frame_of(sections);
    // error_of runs the read and gives its error text; the case name is printed when the check
    // fails.
    EXPECT_EQ(error_of([&] { format::read(bytes); }), c.text.empty() ? "no error" : c.text) << c.name;
  }
  // Dropping residual.models alone, while residual.model_lengths stays, also yields no
  // residualizer, so the models section decides.
  std::vector<Section> no_residual = sections_of(residualized_model().encode(DiffusionFormat::Binary));
  drop(no_residual, "residual.models");
  EXPECT_FALSE(format::read(frame_of(no_residual)).residualizer.has_value());
}

TEST(DiffusionContainer, FrameChecks) {
  // Works on the unsealed frame so single bytes can be altered directly.
  std::string raw(container::unpack(score_noise_model().encode(DiffusionFormat::Binary)).bytes());
  std::string v2 = raw;
  // Byte 4 holds the frame version. Version 2 is rejected, and the number appears in the error
  // text.
  v2[4] = 2;
  std::string flipped = raw;
  // Flipping one bit at offset 20 keeps the layout readable, but the checksum check catches the
  // change.
  flipped[20] ^= 1;
  // The short inputs show the order of the checks. Fewer than four bytes, or a wrong tag, fail the
  // header check, while a right tag with too little after it is reported as truncated. TVFF passes
  // detect but is rejected by this reader.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TVD", "model format error: invalid diffusion model header"},
      {"TVFF" + raw.substr(4), "model format error: invalid diffusion model header"},
      {"TVDM", "model format error: truncated diffusion model"},
      {v2, "model format error: unsupported diffusion model version 2"},
      {raw.substr(0, 12), "model format error: truncated diffusion model"},
      {flipped, "model format error: diffusion model checksum mismatch"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(error_of([&] { format::read(bytes); }), text);
}

// detect looks only at the start of the input. The tags and leading bytes below map to Binary.
// Json needs optional leading whitespace, then '{', then, after any whitespace, either '"' or '}',
// so "{", "{1}" and a lone "{ " with whitespace all give nullopt.
TEST(DiffusionFormat, DetectLooksAtTheLeadingBytes) {
  // Built with an explicit length of 4, so the string holds exactly these four bytes.
  const std::string zstd("\x28\xB5\x2F\xFD", 4);
  // An array document is not detected as Json, even though read_json accepts the array form in
  // ReaderRules. Empty and whitespace-only inputs give nullopt.
  const std::vector<std::pair<std::string, std::optional<DiffusionFormat>>> cases = {
      {"TVDM", DiffusionFormat::Binary},
      {"TVFFxyz", DiffusionFormat::Binary},
      {zstd + "anything", DiffusionFormat::Binary},
      {"{}", DiffusionFormat::Json},
      {"{ \"k\": 1}", DiffusionFormat::Json},
      {"\n\n  {\"k\"", DiffusionFormat::Json},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"{ \n\t", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"{1}", std::nullopt},
      {"   ", std::nullopt},
      {"TV", std::nullopt},
      {"TVM", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(detect(bytes), expected) << bytes;
}

// ---- JSON document -------------------------------------------------------------------------

std::string json_error(std::string_view text) {
  // Returns the message of a TervaneError after checking that its kind is Json, or "no error" when
  // read_json succeeds. Exceptions of other types propagate.
  try {
    read_json(text);
  } catch (const TervaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Json);
    return e.what();
  }
  return "no error";
}

// The document with its value tree changed; the tree writes keys in sorted order.
std::string altered(const DiffusionModel& m, const std::function<void(json::Value&)>& change) {
  // The document passes through the generic value tree, so the result has the tree's pretty layout
  // and sorted keys rather than the writer's field order. This lets tests check that the reader
  // does not depend on key order.
  json::Value doc = json::parse(m.encode(DiffusionFormat::Json));
  change(doc);
  return json::to_string(doc, json::Layout::kPretty);
}

TEST(DiffusionJson, WriterLayout) {
  // The writer nests the method as objects keyed by variant name and indents by two spaces per
  // level.
  const std::string text = score_noise_model().encode(DiffusionFormat::Json);
  EXPECT_TRUE(text.starts_with(
      "{\n  \"method\": {\n    \"score\": {\n      \"sde\": {\n        \"variance_exploding\": {\n          \"sigma_min\""));
  std::vector<std::size_t> at;
  // The top-level keys must appear in this order. An absent residualizer is written as null, and
  // regressor begins with its trees.
  for (const char* key : {"\n  \"method\"", "\n  \"n_steps\"", "\n  \"n_features\"", "\n  \"n_outputs\"",
                          "\n  \"target_mean\"", "\n  \"target_scale\"", "\n  \"residualizer\": null",
                          "\n  \"regressor\": {\n    \"trees\""}) {
    at.push_back(text.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  // Sorted positions prove the order. A missing key would give npos, which the EXPECT_NE above
  // already reports.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // method_to_json has no whitespace, and whole numbers keep a decimal point, so a beta_max of 20
  // prints as 20.0.
  EXPECT_EQ(method_to_json(flow_model().method),
            R"({"flow_matching":{"path":{"variance_preserving":{"beta_min":0.1,"beta_max":20.0}},)"
            R"("time_sampling":{"log_noise_normal":{"mean":-1.2,"std":1.2}},"solver":"heun"}})");
  // Unit variants such as noise and uniform are written as plain strings, and struct variants as
  // objects.
  EXPECT_EQ(method_to_json(score({Sde::Kind::VariancePreserving, 0.1, 20}, kNoise, false, kUniform)),
            R"({"score":{"sde":{"variance_preserving":{"beta_min":0.1,"beta_max":20.0}},)"
            R"("parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform"}})");
}

TEST(DiffusionJson, ReaderRules) {
  const DiffusionModel& m = score_noise_model();
  const DiffusionModel& r = residualized_model();
  const std::string text = m.encode(DiffusionFormat::Json);
  const std::string binary = m.encode(DiffusionFormat::Binary);
  // Two documents count as the same model when both re-encode to identical binary bytes.
  const auto reads_as = [](const std::string& doc, const DiffusionModel& model) {
    return read_json(doc).encode(DiffusionFormat::Binary) == model.encode(DiffusionFormat::Binary);
  };
  // Other key order, unknown keys anywhere, trailing whitespace, the array form.
  EXPECT_TRUE(reads_as(altered(m, [](json::Value& d) {
    // Adds an unknown top-level key holding an array and an unknown key inside method.score. The
    // reader must ignore both.
    d.set("zzz", json::Value(json::Array{json::Value(1), json::Value::empty_object()}));
    json::Value method = *d.find("method");
    json::Value score = *method.find("score");
    score.set("extra", json::Value("x"));
    method.set("score", score);
    d.set("method", method);
  }), m));
  // Whitespace after the document is allowed; the cases below show that other trailing text fails.
  EXPECT_TRUE(reads_as(text + "\n  \n", m));
  json::Value doc = json::parse(text);
  // The array form gives the eight top-level values by position, in writer field order and without
  // keys.
  json::Array as_array;
  for (const char* key : {"method", "n_steps", "n_features", "n_outputs", "target_mean", "target_scale",
                          "residualizer", "regressor"}) {
    as_array.push_back(*doc.find(key));
  }
  EXPECT_TRUE(reads_as(json::to_string(json::Value(as_array)), m));
  // A residualizer set to null: no residualizer.
  EXPECT_FALSE(read_json(altered(r, [](json::Value& d) { d.set("residualizer", json::Value()); })).residualizer);
  EXPECT_TRUE(read_json(r.encode(DiffusionFormat::Json)).residualizer);

  // Returns m's document with one field of method.score replaced. Each level is copied out,
  // changed and set back, since the values taken from find are copies.
  const auto method_with = [&](const char* key, json::Value value) {
    return altered(m, [&](json::Value& d) {
      json::Value method = *d.find("method");
      json::Value score = *method.find("score");
      score.set(key, value);
      method.set("score", score);
      d.set("method", method);
    });
  };
  // Uniform time sampling may also be written as an object with a null payload, and it reads the
  // same as the string form.
  EXPECT_TRUE(reads_as(method_with("time_sampling", json::Value::object({{"uniform", json::Value()}})), m));
  // A flow method whose solver name is unknown, used by one error case below.
  const std::string uniform_flow = R"({"flow_matching": {"path": "linear", "time_sampling": "uniform", "solver": "rk4"}})";

  struct Case {
    std::string doc;
    std::string prefix;  // of the error text; the position follows
  };
  // Copies every top-level member except residualizer into a new object, so that field is absent.
  std::string missing = altered(m, [](json::Value& d) {
    json::Object kept;
    for (const json::Member& member : d.as_object()) {
      if (member.key != "residualizer") kept.push_back(member);
    }
    d = json::Value::object(kept);
  });
  // Messages from the JSON layer are checked by prefix only, since each ends with a line and
  // column.
  const std::vector<Case> cases = {
      {missing, "missing field `residualizer` at line"},
      {altered(m, [](json::Value& d) { d.set("n_steps", json::Value(0)); }),
       "invalid value: integer `0`, expected a nonzero u64 at line"},
      {method_with("parameterization", json::Value("edm")), "invalid type: unit variant, expected struct variant at line"},
      {method_with("noise_level_feature", json::Value(1)), "invalid type: integer `1`, expected a boolean at line"},
      {R"({"method": )" + uniform_flow + "}", "unknown variant `rk4`, expected `euler` or `heun` at line"},
      {text + " {}", "trailing characters at line"},
      {"[1]", "invalid type: integer `1`, expected"},
      {"[" + json::to_string(*doc.find("method")) + ", 5]", "invalid length 2, expected struct UncheckedDiffusionModel with 8 elements at line"},
      {"42", "invalid type: integer `42`, expected struct UncheckedDiffusionModel at line"},
      {altered(m, [](json::Value& d) { d.set("n_features", json::Value(3)); }),
       "model format error: the regressor must be a reg:squarederror model (scale_pos_weight 1) with 5 features and 1 "
       "outputs, got `reg:squarederror` with 4 and 1 at line"},
  };
  for (const Case& c : cases) {
    const std::string got = json_error(c.doc);
    EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix) << got;
  }
  // A failed conversion is positioned where the document's value ends, and is reported only
  // after the trailing-characters check.
  const std::string bad = altered(m, [](json::Value& d) { d.set("n_features", json::Value(3)); });
  // The expected line number is one more than the count of newlines in bad, at column 1.
  const std::size_t lines = static_cast<std::size_t>(std::count(bad.begin(), bad.end(), '\n')) + 1;
  EXPECT_TRUE(json_error(bad + "\n").ends_with(" at line " + std::to_string(lines) + " column 1"));
  EXPECT_EQ(json_error(bad + " x").substr(0, 19), "trailing characters");
}

}  // namespace
}  // namespace tervane::diffusion
