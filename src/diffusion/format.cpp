/*
 * Writes a DiffusionModel as a sealed container of named sections and reads one back. write emits
 * only the sections its method kind uses, plus shared time-sampling, size and target sections and
 * the framed regressor. read parses the section table using is_known as the name test, rejects
 * trailing bytes, rebuilds the method from the same names, then fills the remaining fields and
 * calls validate(). The residual sections are written together, and on reading their presence is
 * decided by `residual.models`.
 */
#include "diffusion/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "model/container.h"
#include "model/native.h"
#include "model/sections.h"

namespace tervane::diffusion::format {
namespace {

using model::sections::kRequired;
using model::sections::kSkippable;
using model::sections::pack_one;
using model::sections::Sections;
using model::sections::unknown_value;
namespace container = model::container;

// The section names is_known accepts; parse receives that function as its test for section names.
constexpr std::array<std::string_view, 25> kSections = {
    "diffusion.writer",       "diffusion.method",     "score.sde",          "score.sde_min",
    "score.sde_max",          "score.parameterization", "score.sigma_data", "score.noise_level_feature",
    "flow.path",              "flow.beta_min",        "flow.beta_max",      "flow.solver",
    "time.sampling",          "time.mean",            "time.std",           "diffusion.n_steps",
    "diffusion.n_features",   "diffusion.n_outputs",  "target.mean",        "target.scale",
    "residual.center",        "residual.scale",       "residual.model_lengths", "residual.models",
    "regressor.model",
};

// Copies the view into an owned string, which push stores as the section body.
std::string text(std::string_view s) { return std::string(s); }

void push_text(model::sections::Writer& w, std::string_view name, std::string_view value) {
  w.push(name, kRequired, text(value));
}

void push_f64(model::sections::Writer& w, std::string_view name, double value) {
  w.push(name, kRequired, pack_one(value));
}

void push_u64(model::sections::Writer& w, std::string_view name, std::uint64_t value) {
  w.push(name, kRequired, pack_one(value));
}

// Returns an empty name only for a kind outside the three enumerators.
std::string_view sde_name(Sde::Kind kind) {
  switch (kind) {
    case Sde::Kind::VarianceExploding: return "variance_exploding";
    case Sde::Kind::VariancePreserving: return "variance_preserving";
    case Sde::Kind::SubVariancePreserving: return "sub_variance_preserving";
  }
  return {};
}

std::string_view path_name(FlowPath::Kind kind) {
  switch (kind) {
    case FlowPath::Kind::Linear: return "linear";
    case FlowPath::Kind::Trigonometric: return "trigonometric";
    case FlowPath::Kind::VariancePreserving: return "variance_preserving";
  }
  return {};
}

TimeSampling read_time_sampling(const Sections& s) {
  const std::string_view name = s.str("time.sampling");
  // Only log_noise_normal has mean and std sections; uniform keeps TimeSampling's defaults.
  if (name == "log_noise_normal") {
    const double mean = s.f64("time.mean");
    return TimeSampling{TimeSampling::Kind::LogNoiseNormal, mean, s.f64("time.std")};
  }
  if (name == "uniform") return TimeSampling{};
  throw unknown_value("time.sampling", name);
}

Method read_method(const Sections& s, const TimeSampling& time) {
  const std::string_view method = s.str("diffusion.method");
  if (method == "flow_matching") {
    FlowMatchingConfig f;
    f.time_sampling = time;
    const std::string_view path = s.str("flow.path");
    // The beta sections are read only for the variance-preserving path, matching what write emits.
    if (path == "variance_preserving") {
      f.path.kind = FlowPath::Kind::VariancePreserving;
      f.path.beta_min = s.f64("flow.beta_min");
      f.path.beta_max = s.f64("flow.beta_max");
    } else if (path == "trigonometric") {
      f.path.kind = FlowPath::Kind::Trigonometric;
    } else if (path == "linear") {
      f.path.kind = FlowPath::Kind::Linear;
    } else {
      throw unknown_value("flow.path", path);
    }
    const std::string_view solver = s.str("flow.solver");
    if (solver == "heun") {
      f.solver = OdeSolver::Heun;
    } else if (solver == "euler") {
      f.solver = OdeSolver::Euler;
    } else {
      throw unknown_value("flow.solver", solver);
    }
    return Method{f};
  }
  if (method == "score") {
    ScoreConfig c;
    c.time_sampling = time;
    c.sde.min = s.f64("score.sde_min");
    c.sde.max = s.f64("score.sde_max");
    const std::string_view sde = s.str("score.sde");
    if (sde == "sub_variance_preserving") {
      c.sde.kind = Sde::Kind::SubVariancePreserving;
    } else if (sde == "variance_preserving") {
      c.sde.kind = Sde::Kind::VariancePreserving;
    } else if (sde == "variance_exploding") {
      c.sde.kind = Sde::Kind::VarianceExploding;
    } else {
      throw unknown_value("score.sde", sde);
    }
    const std::string_view param = s.str("score.parameterization");
    if (param == "edm") {
      c.parameterization = Parameterization{Parameterization::Kind::Edm, s.f64("score.sigma_data")};
    } else if (param != "noise") {
      throw unknown_value("score.parameterization", param);
    }
    const std::uint64_t flag = s.u64("score.noise_level_feature");
    // The flag is stored as 0 or 1; any larger value is rejected as unknown.
    if (flag > 1) throw unknown_value("score.noise_level_feature", std::to_string(flag));
    c.noise_level_feature = flag == 1;
    return Method{c};
  }
  throw unknown_value("diffusion.method", method);
}

}  // namespace

bool is_known(std::string_view name) noexcept {
  // Linear search over the fixed list of names.
  return std::find(kSections.begin(), kSections.end(), name) != kSections.end();
}

std::string write(const DiffusionModel& model) {
  model::sections::Writer w;
  // The writer tag is the only skippable section; every other section is required.
  w.push("diffusion.writer", kSkippable, text(model::native::kWriter));
  if (const ScoreConfig* s = model.method.score()) {
    push_text(w, "diffusion.method", "score");
    push_text(w, "score.sde", sde_name(s->sde.kind));
    push_f64(w, "score.sde_min", s->sde.min);
    push_f64(w, "score.sde_max", s->sde.max);
    const bool edm = s->parameterization.kind == Parameterization::Kind::Edm;
    push_text(w, "score.parameterization", edm ? "edm" : "noise");
    if (edm) push_f64(w, "score.sigma_data", s->parameterization.sigma_data);
    push_u64(w, "score.noise_level_feature", s->noise_level_feature ? 1 : 0);
  } else {
    const FlowMatchingConfig& f = *model.method.flow();
    push_text(w, "diffusion.method", "flow_matching");
    push_text(w, "flow.path", path_name(f.path.kind));
    if (f.path.kind == FlowPath::Kind::VariancePreserving) {
      push_f64(w, "flow.beta_min", f.path.beta_min);
      push_f64(w, "flow.beta_max", f.path.beta_max);
    }
    push_text(w, "flow.solver", f.solver == OdeSolver::Heun ? "heun" : "euler");
  }
  const TimeSampling& time = model.method.time_sampling();
  if (time.kind == TimeSampling::Kind::LogNoiseNormal) {
    push_text(w, "time.sampling", "log_noise_normal");
    push_f64(w, "time.mean", time.mean);
    push_f64(w, "time.std", time.std);
  } else {
    push_text(w, "time.sampling", "uniform");
  }
  push_u64(w, "diffusion.n_steps", model.n_steps);
  push_u64(w, "diffusion.n_features", model.n_features);
  push_u64(w, "diffusion.n_outputs", model.n_outputs);
  w.array<double>("target.mean", model.target_mean);
  w.array<double>("target.scale", model.target_scale);
  // The residual arrays are written only when a residualizer exists; the lengths section gives the
  // size of each concatenated model frame.
  if (model.residualizer) {
    w.array<double>("residual.center", model.residualizer->center);
    w.array<double>("residual.scale", model.residualizer->scale);
    container::ModelFrames frames = container::write_models(model.residualizer->models);
    w.array<std::uint64_t>("residual.model_lengths", frames.lengths);
    w.push("residual.models", kRequired, std::move(frames.bytes));
  }
  std::string regressor;
  // The regressor is framed in the native model format inside its own section, and read decodes it
  // with BoostedModel::decode.
  container::kNativeSpec.frame_into(model::native::sections(model.regressor), regressor);
  w.push("regressor.model", kRequired, std::move(regressor));
  return container::kDiffusionSpec.seal(std::move(w));
}

DiffusionModel read(std::string_view bytes) {
  const container::Unpacked frame = container::unpack(bytes);
  const std::string_view block = container::section_table(frame.bytes(), container::kDiffusionSpec, kKind);
  const Sections::Parsed parsed = Sections::parse(block, is_known);
  // Bytes left after the last parsed section make the whole model invalid.
  if (!parsed.rest.empty()) {
    throw model::sections::format_error(
        fmt::format("{} unexpected bytes after the last section", parsed.rest.size()));
  }
  const Sections& s = parsed.sections;
  const TimeSampling time = read_time_sampling(s);
  DiffusionModel model;
  model.method = read_method(s, time);
  // n_outputs is read first because the residual and target arrays must have exactly that many
  // entries.
  model.n_outputs = s.usize("diffusion.n_outputs");
  if (s.has("residual.models")) {
    const std::vector<std::uint64_t> lengths = s.array<std::uint64_t>("residual.model_lengths");
    FittedResidualizer r;
    r.models = container::read_models(lengths, s.bytes("residual.models"), "residual.model_lengths",
                                      "residual.models");
    r.center = s.array_exact<double>("residual.center", model.n_outputs);
    r.scale = s.array_exact<double>("residual.scale", model.n_outputs);
    model.residualizer = std::move(r);
  }
  model.n_steps = s.usize("diffusion.n_steps");
  // A model with zero steps is refused here, before validate() runs.
  if (model.n_steps == 0) throw model::sections::format_error("section `diffusion.n_steps` must be at least 1");
  model.n_features = s.usize("diffusion.n_features");
  model.target_mean = s.array_exact<double>("target.mean", model.n_outputs);
  model.target_scale = s.array_exact<double>("target.scale", model.n_outputs);
  model.regressor = model::BoostedModel::decode(s.bytes("regressor.model"));
  // Runs the model's own invariant checks on the fully assembled result.
  model.validate();
  return model;
}

}  // namespace tervane::diffusion::format
