#pragma once
// Ordered target statistics: chosen categorical columns become numeric columns holding the
// smoothed mean label of the earlier rows of the same category in random row orders,
// averaged over the orders, so no row sees its own label. The fit also yields a
// FittedTargetEncoder, the smoothed mean label of every category over all rows, which
// encodes new data and travels as a small JSON document.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"

namespace tervane::data {

// Binary only adds the check that every label is 0 or 1; the statistics are the same.
enum class TargetKind : std::uint8_t { Regression, Binary };

class OrderedTargetEncoder;

// Unchecked options; build() checks them.
struct OrderedTargetEncoderBuilder {
  std::optional<double> prior;  // absent: the mean label of the training rows
  double prior_weight = 1.0;    // weight of the prior, in rows
  std::uint64_t permutations = 1;
  std::uint64_t seed = 0;
  TargetKind target = TargetKind::Regression;

  // Throws InvalidParameter for prior_weight, then prior, then permutations.
  OrderedTargetEncoder build() const;
};

// The fitted table of one encoded column.
struct ColumnEncoding {
  std::uint64_t column = 0;
  std::vector<std::uint32_t> categories;  // strictly ascending
  std::vector<float> values;              // one per category

  bool operator==(const ColumnEncoding&) const = default;
};

// The serialised form: an encoder's fields without any check.
struct FittedRepr {
  std::uint64_t n_cols = 0;
  float prior = 0.0f;
  std::vector<ColumnEncoding> columns;
};

// Per-category values of the encoded columns over a whole training matrix. Immutable.
class FittedTargetEncoder {
 public:
  // Throws ModelFormat "target encoder: ..." for the first broken rule.
  static FittedTargetEncoder try_from(FittedRepr repr);

  // The JSON document, compact, keys in field order.
  std::string to_json() const;
  // Reads the document, validates it (try_from) and then refuses trailing content; every
  // failure is a Json error, a refused table's without position.
  static FittedTargetEncoder from_json(std::string_view text);

  // A copy of `matrix` whose encoded columns hold their categories' values (the prior for
  // unseen ones), numeric, with missing dense cells as NaN and NaN as the marker.
  DMatrix transform(const DMatrix& matrix) const;

  // The value of `code` in `column` (the prior when unseen); absent when `column` is not
  // encoded.
  std::optional<float> encoding(std::uint64_t column, std::uint32_t code) const;

  const std::vector<ColumnEncoding>& columns() const noexcept { return columns_; }
  std::uint64_t n_cols() const noexcept { return n_cols_; }
  float prior() const noexcept { return prior_; }

  bool operator==(const FittedTargetEncoder&) const = default;

 private:
  FittedTargetEncoder(std::vector<ColumnEncoding> columns, std::uint64_t n_cols, float prior)
      : columns_(std::move(columns)), n_cols_(n_cols), prior_(prior) {}
  friend class OrderedTargetEncoder;

  std::vector<ColumnEncoding> columns_;
  std::uint64_t n_cols_;
  float prior_;
};

struct TargetStatsFit {
  DMatrix matrix;  // the encoded training matrix
  FittedTargetEncoder encoder;
};

// Checked options; a small value, never changed by a fit.
class OrderedTargetEncoder {
 public:
  const std::optional<double>& prior() const noexcept { return prior_; }
  double prior_weight() const noexcept { return prior_weight_; }
  std::uint64_t permutations() const noexcept { return permutations_; }
  std::uint64_t seed() const noexcept { return seed_; }
  TargetKind target() const noexcept { return target_; }

  // Fits on the matrix's own labels, which must be one per row.
  TargetStatsFit fit_transform(const DMatrix& matrix, std::span<const std::uint64_t> columns) const;

  // Fits on `labels`: one finite label per row, which the caller has checked.
  TargetStatsFit fit_labels(const DMatrix& matrix, std::span<const std::uint64_t> columns,
                            std::span<const float> labels) const;

 private:
  explicit OrderedTargetEncoder(const OrderedTargetEncoderBuilder& options)
      : prior_(options.prior),
        prior_weight_(options.prior_weight),
        permutations_(options.permutations),
        seed_(options.seed),
        target_(options.target) {}
  friend struct OrderedTargetEncoderBuilder;

  std::optional<double> prior_;
  double prior_weight_;
  std::uint64_t permutations_;
  std::uint64_t seed_;
  TargetKind target_;
};

}  // namespace tervane::data
