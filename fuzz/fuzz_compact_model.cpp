// libFuzzer target for the compact model reader and its prediction. Bytes that decode must
// save back unchanged, and must predict without error a dense matrix with missing cells
// (75 rows: full 64-row and 8-row gather groups and a scalar tail) and, up to 2^24
// declared features, a CSR matrix of every column.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"
#include "error.h"
#include "model/compact/decode.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void predict_all(const tervane::model::compact::CompactModel& m, const tervane::data::DMatrix& d) {
  const auto margin = m.predict_margin(d);
  const auto out = m.predict(d);
  if (margin.rows != d.n_rows() || margin.values.size() != d.n_rows() * m.num_outputs()) __builtin_trap();
  if (out.values.size() != out.rows * out.width) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tervane::data::DMatrix;
  using tervane::model::compact::CompactModel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<CompactModel> model;
  try {
    model.emplace(CompactModel::decode(bytes));
  } catch (const tervane::TervaneError&) {
    return 0;
  }
  const CompactModel& m = *model;
  if (m.bytes() != bytes) __builtin_trap();
  const std::uint64_t cols = m.num_features();
  // Every reference was checked at decoding: prediction cannot fail on matching input.
  try {
    if (cols <= 64) {
      constexpr std::uint64_t kRows = 75;
      std::vector<float> values(kRows * cols);
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = i % 3 == 0 ? kNaN : static_cast<float>(static_cast<int>(i % 11) - 5) * 0.75f;
      }
      predict_all(m, DMatrix::from_dense_vec(std::move(values), kRows, cols));
    }
    if (cols <= (std::uint64_t{1} << 24)) {
      std::vector<std::uint64_t> indptr{0};
      std::vector<std::uint32_t> indices;
      std::vector<float> values;
      const std::vector<std::uint32_t> used = m.used_features();
      for (int row = 0; row < 3; ++row) {
        for (std::size_t k = row; k < used.size(); k += 2) {
          indices.push_back(used[k]);
          values.push_back(static_cast<float>(row * 7 + static_cast<int>(k)) - 4.5f);
        }
        indptr.push_back(indices.size());
      }
      predict_all(m, DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), cols));
    }
  } catch (const tervane::TervaneError&) {
    __builtin_trap();
  }
  return 0;
}
