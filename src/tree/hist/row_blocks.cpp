// Row-block parallel histograms (declared in backend.h).
#include <algorithm>
#include <vector>

#include "parallel/parallel.h"
#include "tree/hist/backend.h"
#include "tree/hist/walk.h"

namespace tervane::tree::hist {
namespace {

constexpr unsigned kUnitShift = 12;  // blocks hold whole 4096-row units
constexpr std::size_t kReduceCells = 2048;

using Partial = std::vector<GradStats>;

}  // namespace

void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const GradPair> grads, std::span<GradStats> hist,
                       std::size_t threads) {
  const std::size_t n = rows.size();
  if (n == 0) {
    // Only reached by direct calls; the backend sends small nodes to the serial walk.
    std::fill(hist.begin(), hist.end(), GradStats{});
    walk::accumulate(index, rows, grads, hist);
    return;
  }
  // Below 4096 rows there is one block (the backend calls this from 8192 rows on).
  const std::size_t units = std::max<std::size_t>(n >> kUnitShift, 1);
  const std::size_t block_rows = (n + units - 1) / units;
  const std::size_t per_wave = std::max<std::size_t>(std::min(threads, units), 1);
  const std::size_t wave_rows = block_rows * per_wave;
  const std::size_t len = hist.size();

  std::vector<Partial> partials;
  for (std::size_t w0 = 0; w0 < n; w0 += wave_rows) {
    const auto wave = rows.subspan(w0, std::min(wave_rows, n - w0));
    const std::size_t nb = (wave.size() + block_rows - 1) / block_rows;
    auto block = [&](std::size_t b) {
      return wave.subspan(b * block_rows, std::min(block_rows, wave.size() - b * block_rows));
    };
    const bool first = partials.empty();
    if (first) {
      partials = parallel::parallel_map(nb, [&](std::size_t b) {
        Partial p(len);
        walk::accumulate(index, block(b), grads, std::span<GradStats>(p));
        return p;
      });
    } else {
      parallel::parallel_for(0, nb, 1, [&](std::size_t b, std::size_t) {
        std::fill(partials[b].begin(), partials[b].end(), GradStats{});
        walk::accumulate(index, block(b), grads, std::span<GradStats>(partials[b]));
      });
    }
    // Cells add the partials in block order; the first wave starts from partial 0.
    parallel::parallel_for(0, len, kReduceCells, [&](std::size_t lo, std::size_t hi) {
      std::size_t b = 0;
      if (first) {
        std::copy(partials[0].begin() + lo, partials[0].begin() + hi, hist.begin() + lo);
        b = 1;
      }
      for (; b < nb; ++b) {
        const GradStats* p = partials[b].data();
        for (std::size_t k = lo; k < hi; ++k) hist[k] = p[k] + hist[k];
      }
    });
  }
}

}  // namespace tervane::tree::hist
