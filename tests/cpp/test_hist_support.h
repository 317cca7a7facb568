#pragma once
// Small binned indexes built directly from local bins, for the histogram tests: every code
// width and feature-major layout, with plain reference sums to compare against.
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bits_testing.h"
#include "data/ghist_index.h"
#include "grad_pair.h"
#include "panic.h"
#include "parallel/thread_pool.h"
#include "tree/grad_stats.h"

namespace tervane::hist_testing {

using data::BinWidth;
using data::ColumnLayout;
using data::GHistIndex;
using tree::GradStats;

// cells[r][f]: the local bin of row r in feature f, or nullopt when missing.
using LocalBins = std::vector<std::vector<std::optional<std::uint32_t>>>;

template <class Code>
data::UninitVector<Code> codes_of(const std::vector<std::uint32_t>& v) {
  data::UninitVector<Code> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<Code>(v[i]);
  return out;
}

inline data::BinCodes bin_codes(BinWidth w, const std::vector<std::uint32_t>& v) {
  data::BinCodes c;
  if (w == BinWidth::U16) {
    c.codes = codes_of<std::uint16_t>(v);
  } else {
    c.codes = codes_of<std::uint32_t>(v);
  }
  return c;
}

// Builds the index; `layout` Dense needs every cell present.
inline GHistIndex make_index(const LocalBins& cells, const std::vector<std::uint32_t>& bins_per_feature,
                             BinWidth width, ColumnLayout layout) {
  GHistIndex index;
  const std::uint64_t nf = bins_per_feature.size();
  const std::uint64_t n = cells.size();
  index.n_rows = n;
  index.n_features = nf;
  index.cuts.n_features = nf;
  index.cuts.cut_ptrs.push_back(0);
  for (std::uint32_t b : bins_per_feature) index.cuts.cut_ptrs.push_back(index.cuts.cut_ptrs.back() + b);
  for (std::uint32_t i = 0; i < index.cuts.cut_ptrs.back(); ++i) index.cuts.cut_values.push_back(float(i));
  index.cuts.feature_types.assign(nf, 0);
  std::vector<std::uint32_t> row_codes;
  index.row_offsets.push_back(0);
  bool dense = true;
  const std::uint32_t sentinel = width == BinWidth::U16 ? 0xFFFFu : 0xFFFFFFFFu;
  std::vector<std::uint32_t> cols(nf * n, sentinel);
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t f = 0; f < nf; ++f) {
      if (!cells[r][f]) {
        dense = false;
        continue;
      }
      const std::uint32_t code = index.cuts.cut_ptrs[f] + *cells[r][f];
      row_codes.push_back(code);
      cols[f * n + r] = code;
    }
    index.row_offsets.push_back(row_codes.size());
  }
  index.dense = dense;
  index.row_codes_ascending = true;  // features in order, one code each
  index.row_bins = bin_codes(width, row_codes);
  index.column_bins.layout = layout;
  index.column_bins.codes = bin_codes(width, layout == ColumnLayout::Absent ? std::vector<std::uint32_t>{} : cols);
  return index;
}

// Random local bins; missing_rate > 0 leaves cells out.
inline LocalBins random_bins(std::uint64_t n, const std::vector<std::uint32_t>& bins_per_feature,
                             double missing_rate, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  LocalBins cells(n, std::vector<std::optional<std::uint32_t>>(bins_per_feature.size()));
  for (auto& row : cells) {
    for (std::size_t f = 0; f < row.size(); ++f) {
      if (missing_rate > 0 && unit(gen) < missing_rate) continue;
      row[f] = static_cast<std::uint32_t>(gen() % bins_per_feature[f]);
    }
  }
  return cells;
}

inline std::vector<GradPair> random_grads(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> pos(0.01f, 2.0f);
  std::vector<GradPair> g(n);
  for (auto& p : g) p = {normal(gen), pos(gen)};
  return g;
}

// Random pairs scaled over twelve decades: f64 sums of them round, so a cell's bits tell the
// order its rows were added in.
inline std::vector<GradPair> spread_grads(std::uint64_t n, std::uint64_t seed) {
  std::vector<GradPair> grads = random_grads(n, seed);
  std::mt19937_64 gen(seed + 1);
  for (GradPair& g : grads) {
    const float scale = std::pow(10.0f, static_cast<float>(static_cast<int>(gen() % 13) - 6));
    g = {g.grad * scale, g.hess * scale};
  }
  return grads;
}

inline std::vector<std::uint32_t> all_rows(std::uint64_t n, std::uint32_t first = 0) {
  std::vector<std::uint32_t> rows(n);
  for (std::uint64_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(first + i);
  return rows;
}

// An ascending random subset, as node row lists are.
inline std::vector<std::uint32_t> random_rows(std::uint64_t n, double keep, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::uint32_t> rows;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (unit(gen) < keep) rows.push_back(static_cast<std::uint32_t>(r));
  }
  return rows;
}

// Each cell adds its rows' widened pairs in list order: the order the serial walk promises.
inline std::vector<GradStats> reference_hist(const LocalBins& cells, const GHistIndex& index,
                                             const std::vector<std::uint32_t>& rows,
                                             const std::vector<GradPair>& grads,
                                             std::vector<GradStats> h = {}) {
  if (h.empty()) h.resize(index.total_bins());
  for (std::uint32_t r : rows) {
    for (std::size_t f = 0; f < cells[r].size(); ++f) {
      if (cells[r][f]) h[index.cuts.cut_ptrs[f] + *cells[r][f]].add(grads[r]);
    }
  }
  return h;
}

// Unpacked integer sums per bin of 32-bit packed pairs.
struct IntCell {
  std::int64_t g = 0;
  std::int64_t h = 0;
  friend bool operator==(const IntCell&, const IntCell&) = default;
};

inline std::vector<IntCell> reference_quant(const LocalBins& cells, const GHistIndex& index,
                                            const std::vector<std::uint32_t>& rows,
                                            const std::vector<std::int32_t>& packed) {
  std::vector<IntCell> h(index.total_bins());
  for (std::uint32_t r : rows) {
    const std::int32_t v = packed[r];
    const std::int64_t hq = static_cast<std::int16_t>(v & 0xFFFF);
    const std::int64_t gq = (static_cast<std::int64_t>(v) - hq) / 65536;
    for (std::size_t f = 0; f < cells[r].size(); ++f) {
      if (!cells[r][f]) continue;
      auto& c = h[index.cuts.cut_ptrs[f] + *cells[r][f]];
      c.g += gq;
      c.h += hq;
    }
  }
  return h;
}

// The text of the Panic that f throws, or "no panic".
template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

#define EXPECT_CONTAINS(text, part)                                      \
  do {                                                                   \
    const std::string text_ = (text);                                    \
    EXPECT_NE(text_.find(part), std::string::npos) << "text: " << text_; \
  } while (0)

// Pools built once per size for the whole test run.
inline parallel::ThreadPool& pool(std::size_t n) {
  static std::map<std::size_t, std::shared_ptr<parallel::ThreadPool>> pools;
  auto& p = pools[n];
  if (!p) p = parallel::ThreadPool::build(n);
  return *p;
}

using testing::same_bits;

}  // namespace tervane::hist_testing
