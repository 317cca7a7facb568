/*
 * Turns a DiffusionModel into its JSON document and back, and routes encode and decode to either
 * that document or the binary container. Reading runs through read_document: deserialize fills an
 * UncheckedDiffusionModel member by member, then try_from moves the members into a DiffusionModel
 * and validates it, so a document that parses but is inconsistent still fails as a JSON error.
 * write_json emits the keys in the same order as kDocumentFields.
 */
#include "diffusion/json_document.h"

#include <array>

#include "diffusion/format.h"
#include "diffusion/json_rules.h"
#include "diffusion/method_json.h"
#include "json/messages.h"
#include "json/typed.h"
#include "json/writer.h"
#include "model/json_document.h"

namespace tervane::diffusion {
namespace {

using json::Field;
using json::Source;
using json::StructShape;
using json::Writer;

// The read_struct callbacks receive the index of the matched name in this array, so the switch in
// deserialize follows this order; moving a name means moving its case too.
constexpr std::array<Field, 8> kDocumentFields = {
    Field{"method"},      Field{"n_steps"},      Field{"n_features"},   Field{"n_outputs"},
    Field{"target_mean"}, Field{"target_scale"}, Field{"residualizer"}, Field{"regressor"}};
constexpr std::array<Field, 3> kResidualizerFields = {Field{"models"}, Field{"center"}, Field{"scale"}};

void f64s(Writer& w, std::string_view key, std::span<const double> values) {
  w.key(key);
  w.begin_array();
  for (double v : values) w.f64(v);
  w.end_array();
}

UncheckedResidualizer read_residualizer(Source& src) {
  UncheckedResidualizer r;
  json::read_struct(src, StructShape{"UncheckedResidualizer", kResidualizerFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: r.models = model::read_model_list(s); break;
      case 1: r.center = json::read_f64_vec(s); break;
      default: r.scale = json::read_f64_vec(s); break;
    }
  });
  return r;
}

}  // namespace

UncheckedDiffusionModel UncheckedDiffusionModel::deserialize(Source& src) {
  UncheckedDiffusionModel m;
  json::read_struct(src, StructShape{"UncheckedDiffusionModel", kDocumentFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: m.method = read_method(s); break;
      case 1:
        m.n_steps = s.read_u64();
        // A zero step count is refused here, while the source still stands at the value, rather
        // than later in try_from.
        if (m.n_steps == 0) s.fail(json::invalid_value(json::describe_u64(0), "a nonzero u64"));
        break;
      case 2: m.n_features = s.read_u64(); break;
      case 3: m.n_outputs = s.read_u64(); break;
      case 4: m.target_mean = json::read_f64_vec(s); break;
      case 5: m.target_scale = json::read_f64_vec(s); break;
      // A null leaves the optional empty; an object goes through read_residualizer.
      case 6: m.residualizer = json::read_optional(s, read_residualizer); break;
      default: m.regressor = model::read_model_value(s); break;
    }
  });
  return m;
}

DiffusionModel try_from(UncheckedDiffusionModel u) {
  std::optional<FittedResidualizer> residualizer;
  if (u.residualizer) {
    residualizer = FittedResidualizer{std::move(u.residualizer->models), std::move(u.residualizer->center),
                                      std::move(u.residualizer->scale)};
  }
  DiffusionModel model{std::move(u.method),       u.n_steps,
                       u.n_features,              u.n_outputs,
                       std::move(u.target_mean),  std::move(u.target_scale),
                       std::move(residualizer),   std::move(u.regressor)};
  // validate throws TervaneError on an inconsistent model; under read_document that becomes a JSON
  // error placed where the value ended.
  model.validate();
  return model;
}

std::string write_json(const DiffusionModel& model) {
  std::string out;
  Writer w(out, json::Layout::kPretty);
  w.begin_object();
  w.key("method");
  write_method(w, model.method);
  w.key("n_steps");
  w.u64(model.n_steps);
  w.key("n_features");
  w.u64(model.n_features);
  w.key("n_outputs");
  w.u64(model.n_outputs);
  f64s(w, "target_mean", model.target_mean);
  f64s(w, "target_scale", model.target_scale);
  w.key("residualizer");
  if (model.residualizer) {
    w.begin_object();
    model::write_models_member(w, model.residualizer->models);
    f64s(w, "center", model.residualizer->center);
    f64s(w, "scale", model.residualizer->scale);
    w.end_object();
  } else {
    // A missing residualizer is written as null, which read_optional reads back as an empty
    // optional.
    w.null();
  }
  w.key("regressor");
  model.regressor.serialize(w);
  w.end_object();
  return out;
}

DiffusionModel read_json(std::string_view text) {
  return read_document(text, UncheckedDiffusionModel::deserialize, try_from);
}

std::string DiffusionModel::encode(DiffusionFormat format) const {
  switch (format) {
    case DiffusionFormat::Binary:
      return format::write(*this);
    case DiffusionFormat::Json:
      return write_json(*this);
  }
  // Reached only for a value outside the two enumerators: encode yields an empty string, while
  // decode below falls back to JSON.
  return {};
}

DiffusionModel DiffusionModel::decode(std::string_view bytes, DiffusionFormat format) {
  switch (format) {
    case DiffusionFormat::Binary:
      return format::read(bytes);
    case DiffusionFormat::Json:
      return read_json(bytes);
  }
  return read_json(bytes);
}

}  // namespace tervane::diffusion
