#include "diffusion/forest/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "model/container.h"
#include "model/native.h"
#include "model/sections.h"

namespace tervane::diffusion::forest::format {
namespace {

using model::sections::kRequired;
using model::sections::kSkippable;
using model::sections::pack_one;
using model::sections::Sections;
using model::sections::unknown_value;
namespace container = model::container;

constexpr std::array<std::string_view, 17> kSections = {
    "forest.writer",  "forest.method",    "forest.beta_min",         "forest.beta_max",    "forest.n_t",
    "forest.per_output", "columns.kind",  "columns.min",             "columns.max",        "columns.category_counts",
    "columns.categories", "scales.min",   "scales.range",            "classes.values",     "classes.probs",
    "models.lengths", "models.data",
};

[[noreturn]] void categories_length() {
  throw model::sections::format_error("section `columns.categories` has the wrong length");
}

}  // namespace

bool is_known(std::string_view name) noexcept {
  return std::find(kSections.begin(), kSections.end(), name) != kSections.end();
}

std::string write(const ForestModel& model) {
  model::sections::Writer w;
  w.push("forest.writer", kSkippable, std::string(model::native::kWriter));
  if (model.method.diffusion()) {
    w.push("forest.method", kRequired, "diffusion");
    w.push("forest.beta_min", kRequired, pack_one(model.method.beta_min));
    w.push("forest.beta_max", kRequired, pack_one(model.method.beta_max));
  } else {
    w.push("forest.method", kRequired, "flow");
  }
  w.push("forest.n_t", kRequired, pack_one(model.n_t.n_t));
  w.push("forest.per_output", kRequired, pack_one(std::uint64_t{model.per_output ? 1u : 0u}));
  std::string kinds;
  std::vector<double> mins;
  std::vector<double> maxs;
  std::vector<std::uint64_t> counts;
  std::vector<double> categories;
  for (const Column& c : model.columns) {
    kinds.push_back(static_cast<char>(c.kind));
    mins.push_back(c.min);
    maxs.push_back(c.max);
    counts.push_back(c.categories.size());
    categories.insert(categories.end(), c.categories.begin(), c.categories.end());
  }
  w.push("columns.kind", kRequired, std::move(kinds));
  w.array<double>("columns.min", mins);
  w.array<double>("columns.max", maxs);
  w.array<std::uint64_t>("columns.category_counts", counts);
  w.array<double>("columns.categories", categories);
  std::vector<double> scale_min;
  std::vector<double> scale_range;
  for (const Scale& s : model.scales) {
    scale_min.push_back(s.min);
    scale_range.push_back(s.range);
  }
  w.array<double>("scales.min", scale_min);
  w.array<double>("scales.range", scale_range);
  w.array<double>("classes.values", model.classes);
  w.array<double>("classes.probs", model.class_probs);
  container::ModelFrames frames = container::write_models(model.models);
  w.array<std::uint64_t>("models.lengths", frames.lengths);
  w.push("models.data", kRequired, std::move(frames.bytes));
  return container::kForestSpec.seal(std::move(w));
}

ForestModel read(std::string_view bytes) {
  const container::Unpacked frame = container::unpack(bytes);
  const std::string_view block = container::section_table(frame.bytes(), container::kForestSpec, kKind);
  const Sections::Parsed parsed = Sections::parse(block, is_known);
  if (!parsed.rest.empty()) {
    throw model::sections::format_error(fmt::format("{} unexpected bytes after the last section", parsed.rest.size()));
  }
  const Sections& s = parsed.sections;
  ForestModel model;
  const std::string_view method = s.str("forest.method");
  if (method == "diffusion") {
    model.method.kind = ForestMethod::Kind::Diffusion;
    model.method.beta_min = s.f64("forest.beta_min");
    model.method.beta_max = s.f64("forest.beta_max");
  } else if (method == "flow") {
    model.method = ForestMethod{};
  } else {
    throw unknown_value("forest.method", method);
  }
  const std::uint64_t per_output = s.u64("forest.per_output");
  if (per_output > 1) throw unknown_value("forest.per_output", std::to_string(per_output));
  model.per_output = per_output == 1;

  const std::string_view kinds = s.bytes("columns.kind");
  const std::uint64_t n = kinds.size();
  const std::vector<double> mins = s.array_exact<double>("columns.min", n);
  const std::vector<double> maxs = s.array_exact<double>("columns.max", n);
  const std::vector<std::uint64_t> counts = s.array_exact<std::uint64_t>("columns.category_counts", n);
  const std::vector<double> categories = s.array<double>("columns.categories");
  std::size_t at = 0;
  model.columns.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto kind = static_cast<std::uint8_t>(kinds[i]);
    if (kind > 2) throw unknown_value("columns.kind", std::to_string(kind));
    // The count comes from the file: compare it with what is left, never add it to a position.
    if (counts[i] > categories.size() - at) categories_length();
    Column c{static_cast<ColumnKind>(kind), mins[i], maxs[i],
             std::vector<double>(categories.begin() + static_cast<std::ptrdiff_t>(at),
                                 categories.begin() + static_cast<std::ptrdiff_t>(at + counts[i]))};
    at += counts[i];
    model.columns.push_back(std::move(c));
  }
  if (at != categories.size()) categories_length();

  const std::vector<double> scale_min = s.array<double>("scales.min");
  const std::vector<double> scale_range = s.array_exact<double>("scales.range", scale_min.size());
  model.classes = s.array<double>("classes.values");
  model.class_probs = s.array_exact<double>("classes.probs", model.classes.size());
  const std::vector<std::uint64_t> lengths = s.array<std::uint64_t>("models.lengths");
  model.models = container::read_models(lengths, s.bytes("models.data"), "models.lengths", "models.data");
  const std::uint64_t n_t = s.u64("forest.n_t");
  if (n_t < 2) throw model::sections::format_error("section `forest.n_t` must be at least 2");
  model.n_t = NoiseLevels{n_t};
  model.scales.reserve(scale_min.size());
  for (std::size_t e = 0; e < scale_min.size(); ++e) model.scales.push_back(Scale{scale_min[e], scale_range[e]});
  model.validate();
  return model;
}

}  // namespace tervane::diffusion::forest::format
