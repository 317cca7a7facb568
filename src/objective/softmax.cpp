/*
 * Implements the multiclass softmax objective over K margins per row. Gradients are handed chunk
 * by chunk to a vectorised kernel, predictions become per-row probabilities, starting margins come
 * from class frequencies, and validation bounds both the gradient buffer size and the label
 * domain. The gradient, transform and base-margin paths each refuse a zero class count first.
 */
#include "objective/softmax.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.h"
#include "objective/elementwise.h"
#include "panic.h"
#include "simd/softmax_kernels.h"

namespace tervane::objective {

void Softmax::gradient(std::span<const float> preds, std::span<const float> labels,
                       Weights weights, std::span<GradPair> out) const {
  TERVANE_CHECK(num_class_ > 0, "softmax needs at least one class");
  const std::size_t k = static_cast<std::size_t>(num_class_);
  // Each chunk's labels are cut to the chunk's row count; the kernel gets k along with the chunk's
  // margins, weights and output cells.
  multi_output_cells(k, preds, labels, weights, out, [k](const RowChunk& c) {
    simd::softmax_cells({c.preds, c.labels.first(c.rows), {c.weights}, c.out}, k);
  });
}

void Softmax::pred_transform(std::span<float> values) const {
  TERVANE_CHECK(num_class_ > 0, "softmax needs at least one class");
  const std::size_t k = static_cast<std::size_t>(
      std::min<std::uint64_t>(num_class_, std::numeric_limits<std::size_t>::max()));
  // Steps one piece at a time; e.g. k = 3 over five values gives [0,3) and then a piece [3,5) of
  // two, normalised on its own. Subtracting the piece's maximum keeps every exponential at most 1.
  for (std::size_t b = 0; b < values.size(); b += std::min(k, values.size() - b)) {
    const std::span<float> piece = values.subspan(b, std::min(k, values.size() - b));
    float top = piece[0];
    for (float v : piece.subspan(1)) top = std::fmax(top, v);  // NaN ignored
    float sum = 0.0f;
    for (float& v : piece) {
      v = std::exp(v - top);
      sum += v;
    }
    for (float& v : piece) v /= sum;
  }
}

std::vector<float> Softmax::base_margins_info(const data::MetaInfo& info) const {
  TERVANE_CHECK(num_class_ > 0, "softmax needs at least one class");
  const std::size_t k = static_cast<std::size_t>(num_class_);
  const std::span<const float> labels = info_labels(info);
  if (info.weights && info.weights->size() < labels.size()) {
    // A weight array shorter than the labels is a broken layout: no estimate.
    return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
  }
  std::vector<float> counts(k, 0.0f);
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const std::uint64_t t = simd::class_index(labels[r]);
    // A label whose class index is not below num_class adds nothing to any count.
    if (t < num_class_) counts[t] += info.weights ? (*info.weights)[r] : 1.0f;
  }
  double total = -0.0;
  if (info.weights) {
    for (float w : *info.weights) total += w;
  } else {
    total = static_cast<float>(labels.size());
  }
  std::vector<float> v(k);
  for (std::size_t j = 0; j < k; ++j) {
    // Adding 1e-6 before the log keeps an empty class finite, and centring then makes the margins
    // average zero. E.g. k = 2 with unweighted labels 0,0,0,1: logs about -0.288 and -1.386, mean
    // -0.837, margins about 0.549 and -0.549.
    v[j] = std::log(static_cast<float>(counts[j] * (1.0 / total)) + 1e-6f);
  }
  const float kf = static_cast<float>(num_class_);
  float mean = -0.0f;
  for (float x : v) mean += x / kf;
  for (float& x : v) x -= mean;
  return v;
}

void Softmax::validate_info(const data::MetaInfo& info) const {
  std::uint64_t bytes = 0;
  // Rows times classes times the cell size must fit in 64 bits, checked without wrapping.
  if (__builtin_mul_overflow(info.n_rows, num_class_, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{sizeof(GradPair)}, &bytes)) {
    throw TervaneError::invalid_parameter(
        "num_class", fmt::format("{} classes for {} rows overflow the gradient buffer",
                                 num_class_, info.n_rows));
  }
  const float k = static_cast<float>(num_class_);
  for (float y : info_labels(info)) {
    // Written as a negated test so a NaN label is refused too, along with negative, fractional and
    // too-large ones.
    if (!(y >= 0.0f && y < k && y - std::trunc(y) == 0.0f)) refuse_label_domain();
  }
}

metric::EvalMetric Softmax::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricTag::MLogLoss);
}

}  // namespace tervane::objective
