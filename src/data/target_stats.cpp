// Fitting ordered target statistics. Each round draws a new row order (the shuffle of the
// previous one) and gives every present cell of a listed column the smoothed mean label of
// the earlier rows of its category in that order; the cell's training value is the mean
// over the rounds. The running sums of a category must be added in drawn order, so each
// category is walked serially; the passes over disjoint category ranges, and the gathers
// into and scatters out of order space around them, run on the pool.
#include "data/target_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "data/category_code.h"
#include "data/encoded_columns.h"
#include "data/uninit_vector.h"
#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "rng.h"
#include "text/number_text.h"

namespace tervane::data {
namespace {

constexpr std::uint32_t kMissingCode = 0xFFFFFFFFu;

// Order positions per chunk of a round's gathers and scatters.
constexpr std::size_t kOrderChunk = std::size_t{1} << 15;

// How far ahead in the order the random row accesses of a round are prefetched.
constexpr std::size_t kPrefetch = 32;

constexpr char kOutsideF32[] = "target statistics round outside the f32 range";

// One encoded column during a fit.
struct ColumnCodes {
  std::vector<std::uint32_t> categories;  // distinct codes, ascending
  UninitVector<std::uint32_t> index;      // per row: position in categories, or kMissingCode
  std::vector<std::uint64_t> counts;      // rows per category
};

// Codes are replaced in place by their positions. Codes dense enough for a table of about
// the column's length are numbered through the table; others by sorting and searching.
ColumnCodes column_codes(UninitVector<std::uint32_t>&& codes) {
  std::uint32_t largest = 0;
  bool any = false;
  for (std::uint32_t c : codes) {
    if (c == kMissingCode) continue;
    largest = std::max(largest, c);
    any = true;
  }
  ColumnCodes out;
  if (!any) {
    out.index = std::move(codes);
    return out;
  }
  if (std::uint64_t{largest} < 2 * std::uint64_t{codes.size()} + 65536) {
    std::vector<std::uint32_t> position(std::size_t{largest} + 1, 0);
    for (std::uint32_t c : codes)
      if (c != kMissingCode) position[c] = 1;
    for (std::uint32_t code = 0; code <= largest; ++code) {
      if (position[code] == 0) continue;
      position[code] = static_cast<std::uint32_t>(out.categories.size());
      out.categories.push_back(code);
    }
    for (std::uint32_t& c : codes)
      if (c != kMissingCode) c = position[c];
  } else {
    for (std::uint32_t c : codes)
      if (c != kMissingCode) out.categories.push_back(c);
    std::sort(out.categories.begin(), out.categories.end());
    out.categories.erase(std::unique(out.categories.begin(), out.categories.end()),
                         out.categories.end());
    for (std::uint32_t& c : codes) {
      if (c == kMissingCode) continue;
      c = static_cast<std::uint32_t>(
          std::lower_bound(out.categories.begin(), out.categories.end(), c) -
          out.categories.begin());
    }
  }
  out.index = std::move(codes);
  out.counts.assign(out.categories.size(), 0);
  for (std::uint32_t j : out.index)
    if (j != kMissingCode) ++out.counts[j];
  return out;
}

// A range of one column's categories, [first, end), whose running sums one pass over a
// round's order owns. A category's rows never span two parts, so the parts of a column may
// run at once and give the same bits as one pass. The last part of a column (end 2^32)
// also takes its missing rows.
struct ReceivePart {
  std::size_t column;
  std::uint64_t first;
  std::uint64_t end;
};

constexpr std::uint64_t kLastPartEnd = std::uint64_t{1} << 32;

// Below this many rows a part is not worth its own pass over the whole order.
constexpr std::uint64_t kMinPartRows = std::uint64_t{1} << 16;

// Columns are cut into parts of about an equal share of the present rows per thread, so
// that a few wide columns still keep every thread busy.
std::vector<ReceivePart> receive_parts(const std::vector<ColumnCodes>& codes, std::size_t threads) {
  std::uint64_t total = 0;
  for (const ColumnCodes& column : codes)
    for (std::uint64_t count : column.counts) total += count;
  const std::uint64_t share = threads > 1 ? std::max(kMinPartRows, total / threads) : total + 1;
  std::vector<ReceivePart> parts;
  for (std::size_t c = 0; c < codes.size(); ++c) {
    const std::vector<std::uint64_t>& counts = codes[c].counts;
    std::uint64_t first = 0;
    std::uint64_t rows = 0;
    for (std::uint64_t j = 0; j + 1 < counts.size(); ++j) {
      rows += counts[j];
      if (rows < share) continue;
      parts.push_back(ReceivePart{c, first, j + 1});
      first = j + 1;
      rows = 0;
    }
    parts.push_back(ReceivePart{c, first, kLastPartEnd});
  }
  return parts;
}

// One part's pass over a round's order: each present row of its categories receives the
// smoothed mean of the labels of its category met so far, then adds its own. Missing rows
// receive 0.
void receive_in_order(std::span<const std::uint32_t> index, std::span<const float> labels,
                      const ReceivePart& part, std::size_t n_categories, double prior,
                      double weight, std::span<double> received) {
  struct Running {
    double sum = 0.0;
    double count = 0.0;
  };
  const std::uint64_t first = part.first;
  const std::uint64_t width = part.end - first;
  std::vector<Running> running(std::min<std::uint64_t>(part.end, n_categories) - first);
  for (std::size_t t = 0; t < index.size(); ++t) {
    const std::uint32_t j = index[t];
    if (std::uint64_t{j} - first >= width) continue;  // wraps below `first`
    if (j == kMissingCode) {
      received[t] = 0.0;
      continue;
    }
    Running& c = running[j - first];
    const double denom = weight + c.count;
    received[t] = c.sum / denom + prior * (weight / denom);
    c.sum += static_cast<double>(labels[t]);
    c.count += 1.0;
  }
}

// Folds one round's received values (in order space) into the per-row sums (row-major,
// k per row): stored in the first round, added after it; the last round writes each cell's
// training value, float32(scale * sum), instead. A received value is never -0.0 (label
// sums start at +0.0), so storing in the first round equals adding to a zero.
template <class Row, bool kFirst, bool kLast>
void fold_round(std::span<const Row> order, std::size_t lo, std::size_t hi,
                std::span<const double* const> received, double* sums, float* values,
                double scale) {
  const std::size_t k = received.size();
  bool outside = false;
  for (std::size_t t = lo; t < hi; ++t) {
    if (t + kPrefetch < hi) {
      const std::size_t ahead = static_cast<std::size_t>(order[t + kPrefetch]) * k;
      if constexpr (!kFirst) __builtin_prefetch(sums + ahead, 1);
      if constexpr (kLast) __builtin_prefetch(values + ahead, 1);
    }
    const std::size_t cell = static_cast<std::size_t>(order[t]) * k;
    for (std::size_t c = 0; c < k; ++c) {
      const double in = received[c][t];
      const double total = kFirst ? in : sums[cell + c] + in;
      if constexpr (kLast) {
        const float v = static_cast<float>(scale * total);
        values[cell + c] = v;
        outside |= !std::isfinite(v);  // missing rows hold 0
      } else {
        sums[cell + c] = total;
      }
    }
  }
  if (outside) throw TervaneError::invalid_parameter("prior", kOutsideF32);
}

// n * width, or bad_alloc when that cannot be an allocation.
std::size_t cells_of(std::size_t n, std::size_t width) {
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n, width, &cells)) throw std::bad_alloc();
  return cells;
}

// Every cell's training value, row-major (k per row): the mean over the rounds of what it
// received. The rounds read each drawn row through one record holding its k category
// positions and its label, so a drawn row costs one random access, not one per column.
// Buffers are left uninitialised: every round writes each of them in full before reading.
template <class Row>
UninitVector<float> training_values(const std::vector<ColumnCodes>& codes,
                                    std::span<const float> labels, double prior, double weight,
                                    std::uint64_t permutations, std::uint64_t seed) {
  const std::size_t n = labels.size();
  const std::size_t k = codes.size();
  const std::size_t stride = k + 1;
  UninitVector<std::uint32_t> records(cells_of(n, stride));
  parallel::parallel_for(0, n, kOrderChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      std::uint32_t* record = records.data() + r * stride;
      for (std::size_t c = 0; c < k; ++c) record[c] = codes[c].index[r];
      record[k] = std::bit_cast<std::uint32_t>(labels[r]);
    }
  });
  UninitVector<double> sums(permutations > 1 ? cells_of(n, k) : 0);
  UninitVector<float> values(cells_of(n, k));
  std::vector<UninitVector<std::uint32_t>> ordered_index(k);
  std::vector<UninitVector<double>> received(k);
  std::vector<const double*> received_data(k);
  for (std::size_t c = 0; c < k; ++c) {
    ordered_index[c].resize(n);
    received[c].resize(n);
    received_data[c] = received[c].data();
  }
  UninitVector<float> ordered_labels(n);
  UninitVector<Row> order(n);
  parallel::parallel_for(0, n, kOrderChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) order[t] = static_cast<Row>(t);
  });
  const double scale = 1.0 / static_cast<double>(permutations);
  const std::vector<ReceivePart> parts = receive_parts(codes, parallel::current_num_threads());
  const std::span<const Row> drawn(order);
  Rng rng(seed);
  for (std::uint64_t round = 0; round < permutations; ++round) {
    rng.shuffle(std::span<Row>(order));
    parallel::parallel_for(0, n, kOrderChunk, [&](std::size_t lo, std::size_t hi) {
      const std::uint32_t* base = records.data();
      for (std::size_t t = lo; t < hi; ++t) {
        if (t + kPrefetch < hi)
          __builtin_prefetch(base + static_cast<std::size_t>(order[t + kPrefetch]) * stride);
        const std::uint32_t* record = base + static_cast<std::size_t>(order[t]) * stride;
        for (std::size_t c = 0; c < k; ++c) ordered_index[c][t] = record[c];
        ordered_labels[t] = std::bit_cast<float>(record[k]);
      }
    });
    parallel::parallel_for(0, parts.size(), 1, [&](std::size_t p, std::size_t) {
      const std::size_t c = parts[p].column;
      receive_in_order(ordered_index[c], ordered_labels, parts[p], codes[c].categories.size(),
                       prior, weight, received[c]);
    });
    const bool first = round == 0;
    const bool last = round + 1 == permutations;
    parallel::parallel_for(0, n, kOrderChunk, [&](std::size_t lo, std::size_t hi) {
      const std::span<const double* const> in(received_data);
      if (first && last) {
        fold_round<Row, true, true>(drawn, lo, hi, in, sums.data(), values.data(), scale);
      } else if (first) {
        fold_round<Row, true, false>(drawn, lo, hi, in, sums.data(), values.data(), scale);
      } else if (last) {
        fold_round<Row, false, true>(drawn, lo, hi, in, sums.data(), values.data(), scale);
      } else {
        fold_round<Row, false, false>(drawn, lo, hi, in, sums.data(), values.data(), scale);
      }
    });
  }
  return values;
}

// Every category's smoothed mean label over all rows, in row order.
std::vector<float> fitted_values(const ColumnCodes& codes, std::span<const float> labels,
                                 double prior, double weight) {
  const std::size_t n_categories = codes.categories.size();
  std::vector<double> sum(n_categories, 0.0);
  std::vector<double> count(n_categories, 0.0);
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const std::uint32_t j = codes.index[r];
    if (j == kMissingCode) continue;
    sum[j] += static_cast<double>(labels[r]);
    count[j] += 1.0;
  }
  std::vector<float> values(n_categories);
  for (std::size_t j = 0; j < n_categories; ++j) {
    const double denom = weight + count[j];
    values[j] = static_cast<float>(sum[j] / denom + prior * (weight / denom));
    if (!std::isfinite(values[j])) throw TervaneError::invalid_parameter("prior", kOutsideF32);
  }
  return values;
}

void check_columns(const DMatrix& matrix, std::span<const std::uint64_t> columns) {
  if (columns.empty())
    throw TervaneError::invalid_parameter("columns", "name at least one categorical column to encode");
  const std::vector<std::uint8_t> repeated = repeated_earlier(columns);
  const std::uint64_t m = matrix.n_cols();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::uint64_t c = columns[i];
    if (c >= m) throw TervaneError(TervaneError::FeatureIndexOutOfBounds{c, m});
    if (repeated[i] != 0)
      throw TervaneError::invalid_parameter("columns", fmt::format("column {} is listed twice", c));
    if ((matrix.feature_types()[c] & 1) == 0)
      throw TervaneError::invalid_parameter(
          "columns",
          fmt::format("column {} is not categorical; mark it with with_feature_types", c));
  }
}

}  // namespace

OrderedTargetEncoder OrderedTargetEncoderBuilder::build() const {
  if (!(std::isfinite(prior_weight) && prior_weight > 0.0))
    throw TervaneError::invalid_parameter(
        "prior_weight", fmt::format("must be > 0, got {}", text::format_f64(prior_weight)));
  constexpr double kLargestF32 = std::numeric_limits<float>::max();
  if (prior && !(std::isfinite(*prior) && std::fabs(*prior) <= kLargestF32))
    throw TervaneError::invalid_parameter(
        "prior",
        fmt::format("must be finite and within the f32 range, got {}", text::format_f64(*prior)));
  if (permutations == 0) throw TervaneError::invalid_parameter("permutations", "must be >= 1, got 0");
  return OrderedTargetEncoder(*this);
}

TargetStatsFit OrderedTargetEncoder::fit_transform(const DMatrix& matrix,
                                                   std::span<const std::uint64_t> columns) const {
  const auto& labels = matrix.labels();
  if (!labels) throw TervaneError::invalid_data("labels", "ordered target statistics need labels");
  if (labels->size() != matrix.n_rows())
    throw TervaneError::invalid_data(
        "labels",
        "ordered target statistics need exactly one label per row; pass the per-row target "
        "separately");
  return fit_labels(matrix, columns, *labels);
}

TargetStatsFit OrderedTargetEncoder::fit_labels(const DMatrix& matrix,
                                                std::span<const std::uint64_t> columns,
                                                std::span<const float> labels) const {
  const std::uint64_t n = matrix.n_rows();
  TERVANE_CHECK(labels.size() == n, "target statistics need one label per matrix row");
  if (target_ == TargetKind::Binary &&
      !std::all_of(labels.begin(), labels.end(), [](float y) { return y == 0.0f || y == 1.0f; }))
    throw TervaneError::invalid_data(
        "labels", "TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)");
  check_columns(matrix, columns);

  double prior = 0.0;
  if (prior_) {
    prior = *prior_;
  } else {
    double sum = -0.0;
    for (float y : labels) sum += static_cast<double>(y);
    prior = sum / static_cast<double>(n);
  }
  const double weight = prior_weight_;
  const std::size_t k = columns.size();
  const ColumnLookup lookup(columns);

  std::vector<UninitVector<std::uint32_t>> raw(k);
  for (auto& column : raw) column.resize(n);
  parallel::parallel_for(0, n, kOrderChunk, [&](std::size_t lo, std::size_t hi) {
    for (auto& column : raw) std::fill(column.begin() + lo, column.begin() + hi, kMissingCode);
  });
  visit_listed_cells(matrix, columns, lookup, [&](std::size_t c, std::size_t r, float v) {
    raw[c][r] = category_code(v);
  });
  std::vector<ColumnCodes> codes =
      parallel::parallel_map(k, [&](std::size_t c) { return column_codes(std::move(raw[c])); });
  raw.clear();

  const UninitVector<float> train =
      n <= std::numeric_limits<std::uint32_t>::max()
          ? training_values<std::uint32_t>(codes, labels, prior, weight, permutations_, seed_)
          : training_values<std::uint64_t>(codes, labels, prior, weight, permutations_, seed_);
  std::vector<std::vector<float>> values = parallel::parallel_map(
      k, [&](std::size_t c) { return fitted_values(codes[c], labels, prior, weight); });

  Storage storage = rewrite_listed_cells(
      matrix, columns, lookup, [&](std::size_t c, std::size_t r, float) { return train[r * k + c]; });
  DMatrix encoded = matrix.with_storage(std::move(storage), std::numeric_limits<float>::quiet_NaN())
                        .with_feature_types(types_without(matrix, columns));

  std::vector<ColumnEncoding> tables;
  tables.reserve(k);
  for (std::size_t c = 0; c < k; ++c)
    tables.push_back(
        ColumnEncoding{columns[c], std::move(codes[c].categories), std::move(values[c])});
  return TargetStatsFit{std::move(encoded),
                        FittedTargetEncoder(std::move(tables), matrix.n_cols(),
                                            static_cast<float>(prior))};
}

}  // namespace tervane::data
