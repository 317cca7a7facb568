#include "diffusion/forest/json_document.h"

#include <array>

#include "diffusion/forest/format.h"
#include "diffusion/json_rules.h"
#include "json/typed.h"
#include "model/json_document.h"

namespace tervane::diffusion::forest {
namespace {

using json::Field;
using json::Source;
using json::StructShape;
using json::Writer;

constexpr std::array<std::string_view, 2> kMethodTags = {"flow", "diffusion"};
constexpr std::array<std::string_view, 3> kKindTags = {"continuous", "integer", "categorical"};
constexpr std::array<Field, 8> kDocumentFields = {Field{"method"},  Field{"n_t"},         Field{"columns"},
                                                  Field{"scales"},  Field{"classes"},     Field{"class_probs"},
                                                  Field{"per_output"}, Field{"models"}};
constexpr std::array<Field, 4> kColumnFields = {Field{"kind"}, Field{"min"}, Field{"max"}, Field{"categories"}};
constexpr std::array<Field, 2> kScaleFields = {Field{"min"}, Field{"range"}};
constexpr std::array<Field, 2> kBetaFields = {Field{"beta_min"}, Field{"beta_max"}};

void f64s(Writer& w, std::string_view key, std::span<const double> values) {
  w.key(key);
  w.begin_array();
  for (double v : values) w.f64(v);
  w.end_array();
}

Column read_column(Source& src) {
  Column c;
  json::read_struct(src, StructShape{"Column", kColumnFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: c.kind = static_cast<ColumnKind>(json::read_unit_variant(s, kKindTags)); break;
      case 1: c.min = s.read_f64(); break;
      case 2: c.max = s.read_f64(); break;
      default: c.categories = json::read_f64_vec(s); break;
    }
  });
  return c;
}

Scale read_scale(Source& src) {
  Scale out;
  json::read_struct(src, StructShape{"Scale", kScaleFields}, [&](Source& s, std::size_t i) {
    (i == 0 ? out.min : out.range) = s.read_f64();
  });
  return out;
}

}  // namespace

void write_method(Writer& w, const ForestMethod& method) {
  switch (method.kind) {
    case ForestMethod::Kind::Flow:
      w.string("flow");
      return;
    case ForestMethod::Kind::Diffusion:
      w.begin_object();
      w.key("diffusion");
      w.begin_object();
      w.key("beta_min");
      w.f64(method.beta_min);
      w.key("beta_max");
      w.f64(method.beta_max);
      w.end_object();
      w.end_object();
      return;
  }
}

ForestMethod read_method(Source& src) {
  const json::VariantTag tag = json::begin_variant(src, kMethodTags);
  ForestMethod out;
  if (tag.index == 0) {
    json::read_unit_payload(src, tag);
  } else {
    json::require_payload(src, tag, "struct variant");
    out.kind = ForestMethod::Kind::Diffusion;
    json::read_struct(src, StructShape{"ForestMethod::Diffusion", kBetaFields}, [&](Source& s, std::size_t i) {
      (i == 0 ? out.beta_min : out.beta_max) = s.read_f64();
    });
  }
  json::end_variant(src, tag);
  return out;
}

std::string method_to_json(const ForestMethod& method) {
  std::string out;
  Writer w(out, json::Layout::kCompact);
  write_method(w, method);
  return out;
}

UncheckedForestModel UncheckedForestModel::deserialize(Source& src) {
  UncheckedForestModel m;
  json::read_struct(src, StructShape{"UncheckedForestModel", kDocumentFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: m.method = read_method(s); break;
      case 1: {
        const std::uint64_t n_t = s.read_u64();
        try {
          m.n_t = NoiseLevels::try_from(n_t);
        } catch (const TervaneError& e) {
          s.fail(e.text());
        }
        break;
      }
      case 2: m.columns = json::read_vec<Column>(s, read_column); break;
      case 3: m.scales = json::read_vec<Scale>(s, read_scale); break;
      case 4: m.classes = json::read_f64_vec(s); break;
      case 5: m.class_probs = json::read_f64_vec(s); break;
      case 6: m.per_output = s.read_bool(); break;
      default: m.models = model::read_model_list(s); break;
    }
  });
  return m;
}

ForestModel try_from(UncheckedForestModel u) {
  ForestModel model{u.method,          u.n_t,          std::move(u.columns), std::move(u.scales),
                    std::move(u.classes), std::move(u.class_probs), u.per_output, std::move(u.models)};
  model.validate();
  return model;
}

std::string write_json(const ForestModel& model) {
  std::string out;
  Writer w(out, json::Layout::kPretty);
  w.begin_object();
  w.key("method");
  write_method(w, model.method);
  w.key("n_t");
  w.u64(model.n_t.n_t);
  w.key("columns");
  w.begin_array();
  for (const Column& c : model.columns) {
    w.begin_object();
    w.key("kind");
    w.string(kKindTags[static_cast<std::size_t>(c.kind)]);
    w.key("min");
    w.f64(c.min);
    w.key("max");
    w.f64(c.max);
    f64s(w, "categories", c.categories);
    w.end_object();
  }
  w.end_array();
  w.key("scales");
  w.begin_array();
  for (const Scale& s : model.scales) {
    w.begin_object();
    w.key("min");
    w.f64(s.min);
    w.key("range");
    w.f64(s.range);
    w.end_object();
  }
  w.end_array();
  f64s(w, "classes", model.classes);
  f64s(w, "class_probs", model.class_probs);
  w.key("per_output");
  w.boolean(model.per_output);
  model::write_models_member(w, model.models);
  w.end_object();
  return out;
}

ForestModel read_json(std::string_view text) { return read_document(text, UncheckedForestModel::deserialize, try_from); }

std::string ForestModel::encode(DiffusionFormat format) const {
  switch (format) {
    case DiffusionFormat::Binary:
      return format::write(*this);
    case DiffusionFormat::Json:
      return write_json(*this);
  }
  return {};
}

ForestModel ForestModel::decode(std::string_view bytes, DiffusionFormat format) {
  switch (format) {
    case DiffusionFormat::Binary:
      return format::read(bytes);
    case DiffusionFormat::Json:
      return read_json(bytes);
  }
  return read_json(bytes);
}

}  // namespace tervane::diffusion::forest
