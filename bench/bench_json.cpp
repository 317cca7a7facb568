// Typed reading and pretty writing of a ~50 MB model-like JSON document: trees of node
// objects with the eleven node members (u32, f32, bool, i32) of the model document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/source.h"
#include "json/typed.h"
#include "json/writer.h"

namespace {

using tervane::json::Field;
using tervane::json::Layout;
using tervane::json::Presence;
using tervane::json::Source;
using tervane::json::Writer;

// One node object of the document. The leaves built by sample_model keep the default -1 children
// and zero split members.
struct Node {
  std::uint32_t split_feature = 0;
  float split_cond = 0;
  bool default_left = false;
  std::int32_t left = -1;
  std::int32_t right = -1;
  float leaf_value = 0;
  float sum_hess = 0;
  float split_gain = 0;
  bool is_categorical = false;
  std::uint32_t cat_begin = 0;
  std::uint32_t cat_end = 0;
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> categories;
  std::uint64_t size_leaf_vector = 0;
  std::vector<float> leaf_vectors;
};

struct Model {
  std::vector<Tree> trees;
  std::vector<float> base_score;
  std::uint64_t n_features = 0;
};

// The callback in read_node receives an index that selects its switch case. Reordering this array
// without reordering that switch would store values in the wrong members.
constexpr Field kNodeFields[] = {{"split_feature"}, {"split_cond"}, {"default_left"}, {"left"},
                                 {"right"},         {"leaf_value"}, {"sum_hess"},     {"split_gain"},
                                 {"is_categorical"}, {"cat_begin"}, {"cat_end"}};
// The switch in read_tree is keyed to this order. Case 2 accepts a null size_leaf_vector and
// stores it as 0.
constexpr Field kTreeFields[] = {{"nodes"},
                                 {"categories"},
                                 {"size_leaf_vector", Presence::kOptional},
                                 {"leaf_vectors", Presence::kDefaulted},
                                 {"linear"}};
constexpr Field kModelFields[] = {{"trees"}, {"base_score"}, {"n_features"}};

Node read_node(Source& src) {
  Node n;
  tervane::json::read_struct(src, {"Node", kNodeFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: n.split_feature = s.read_u32(); break;
      case 1: n.split_cond = s.read_f32(); break;
      case 2: n.default_left = s.read_bool(); break;
      case 3: n.left = s.read_i32(); break;
      case 4: n.right = s.read_i32(); break;
      case 5: n.leaf_value = s.read_f32(); break;
      case 6: n.sum_hess = s.read_f32(); break;
      case 7: n.split_gain = s.read_f32(); break;
      case 8: n.is_categorical = s.read_bool(); break;
      case 9: n.cat_begin = s.read_u32(); break;
      case 10: n.cat_end = s.read_u32(); break;
    }
  });
  return n;
}

Tree read_tree(Source& src) {
  Tree t;
  tervane::json::read_struct(src, {"UncheckedRegTree", kTreeFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      // Nodes are appended in document order. As a result, the left and right indices stored in a
      // node refer to positions in this vector.
      case 0: tervane::json::read_seq(s, [&](Source& e) { t.nodes.push_back(read_node(e)); }); break;
      case 1: t.categories = tervane::json::read_u32_vec(s); break;
      case 2: t.size_leaf_vector = s.read_null() ? 0 : s.read_u64(); break;
      case 3: t.leaf_vectors = tervane::json::read_f32_vec(s); break;
      // The linear member's value is read and discarded. write_model always writes it as null.
      case 4: s.read_unit(); break;
    }
  });
  return t;
}

Model read_model(Source& src) {
  Model m;
  tervane::json::read_struct(src, {"Model", kModelFields}, [&](Source& s, std::size_t i) {
    switch (i) {
      case 0: tervane::json::read_seq(s, [&](Source& e) { m.trees.push_back(read_tree(e)); }); break;
      case 1: m.base_score = tervane::json::read_f32_vec(s); break;
      case 2: m.n_features = s.read_u64(); break;
    }
  });
  return m;
}

// Keys are written in the same order as the field tables used by the readers. The u32 and i32
// members are widened through u64 and i64. leaf_vectors is always written as an empty array,
// whatever the tree holds.
void write_model(Writer& w, const Model& m) {
  w.begin_object();
  w.key("trees");
  w.begin_array();
  for (const Tree& t : m.trees) {
    w.begin_object();
    w.key("nodes");
    w.begin_array();
    for (const Node& n : t.nodes) {
      w.begin_object();
      w.key("split_feature");
      w.u64(n.split_feature);
      w.key("split_cond");
      w.f32(n.split_cond);
      w.key("default_left");
      w.boolean(n.default_left);
      w.key("left");
      w.i64(n.left);
      w.key("right");
      w.i64(n.right);
      w.key("leaf_value");
      w.f32(n.leaf_value);
      w.key("sum_hess");
      w.f32(n.sum_hess);
      w.key("split_gain");
      w.f32(n.split_gain);
      w.key("is_categorical");
      w.boolean(n.is_categorical);
      w.key("cat_begin");
      w.u64(n.cat_begin);
      w.key("cat_end");
      w.u64(n.cat_end);
      w.end_object();
    }
    w.end_array();
    w.key("categories");
    w.begin_array();
    for (std::uint32_t c : t.categories) w.u64(c);
    w.end_array();
    w.key("size_leaf_vector");
    w.u64(t.size_leaf_vector);
    w.key("leaf_vectors");
    w.begin_array();
    w.end_array();
    w.key("linear");
    w.null();
    w.end_object();
  }
  w.end_array();
  w.key("base_score");
  w.begin_array();
  for (float b : m.base_score) w.f32(b);
  w.end_array();
  w.key("n_features");
  w.u64(m.n_features);
  w.end_object();
}

// Full binary trees of 255 nodes with trained-looking values; ~50 MB of pretty text.
const Model& sample_model() {
  // The model is built once, on the first call, from the fixed seed 42. Every run therefore
  // produces the same 570 x 255 = 145,350 node objects.
  static const Model model = [] {
    Model m;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::uniform_real_distribution<float> hess(1.0f, 5000.0f);
    std::uniform_real_distribution<float> gain(0.0f, 300.0f);
    m.base_score = {0.5f};
    m.n_features = 100;
    for (int t = 0; t < 570; ++t) {
      Tree tree;
      for (int i = 0; i < 255; ++i) {
        Node n;
        // Nodes use a heap layout. Indices 0 to 126 are splits and 127 to 254 are leaves, and node
        // i has children 2i+1 and 2i+2. For example, node 126 points to 253 and 254, the last two
        // leaves.
        const bool leaf = i >= 127;
        // sum_hess is drawn for every node before the branch, so leaves and splits both use the
        // generator in the same order on every run.
        n.sum_hess = hess(rng);
        if (leaf) {
          // Scaling by 0.1 keeps leaf values within [-0.2, 0.2).
          n.leaf_value = value(rng) * 0.1f;
        } else {
          n.split_feature = static_cast<std::uint32_t>(rng() % 100);
          n.split_cond = value(rng);
          n.default_left = rng() % 2 == 0;
          n.left = 2 * i + 1;
          n.right = 2 * i + 2;
          n.split_gain = gain(rng);
        }
        tree.nodes.push_back(n);
      }
      m.trees.push_back(std::move(tree));
    }
    return m;
  }();
  return model;
}

// The text is serialised once and shared, so both parse benchmarks read identical bytes.
const std::string& sample_text() {
  static const std::string text = [] {
    std::string out;
    Writer w(out, Layout::kPretty);
    write_model(w, sample_model());
    return out;
  }();
  return text;
}

void BM_TypedParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    // read_text drives read_model as its callback, which builds the typed Model directly without
    // an intermediate value tree.
    Model m = tervane::json::read_text(text, read_model);
    benchmark::DoNotOptimize(m.trees.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  // The MB counter uses decimal megabytes of pretty text.
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_TypedParse)->Unit(benchmark::kMillisecond);

void BM_PrettyWrite(benchmark::State& state) {
  const Model& model = sample_model();
  std::size_t size = 0;
  for (auto _ : state) {
    // A fresh string on each iteration means the timing includes the string's growth as well as
    // the formatting.
    std::string out;
    Writer w(out, Layout::kPretty);
    write_model(w, model);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_PrettyWrite)->Unit(benchmark::kMillisecond);

void BM_ValueTreeParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    // The generic parse into a Value tree is measured over the same text, so it can be compared
    // with the typed read.
    tervane::json::Value v = tervane::json::parse(text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ValueTreeParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
