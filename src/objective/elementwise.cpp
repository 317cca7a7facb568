/*
 * Helpers behind rowwise_cells in elementwise.h. go_parallel decides whether a call may be split
 * into chunks, using overflow-checked products to demand that every buffer length exactly matches
 * rows times its width. slice cuts one chunk's spans out of the whole buffers. check_cells is the
 * length guard a cell function runs on its RowChunk before it indexes raw pointers.
 */
#include "objective/elementwise.h"

#include "parallel/thread_pool.h"

namespace tervane::objective {
namespace {

// a * b, or nullopt when it wraps.
std::optional<std::size_t> product(std::size_t a, std::size_t b) {
  std::size_t p;
  // The builtin reports a wrapped product as true, so a wrap becomes nullopt and is never used as
  // a length.
  if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
  return p;
}

}  // namespace

namespace detail {

bool go_parallel(std::size_t width, std::size_t label_width, std::size_t rows,
                 std::size_t n_preds, std::size_t n_labels, const Weights& weights,
                 std::size_t n_out) {
  // Below 16384 rows the call stays serial. This also ensures rows / 8192 >= 2, so rowwise_cells'
  // mid is at least one chunk. For 20000 rows, mid = (2 - 1) * 8192 = 8192 and the tail runs rows
  // 8192..20000.
  if (rows < kParallelRows) return false;
  const std::optional<std::size_t> cells = product(rows, width);
  const std::optional<std::size_t> label_cells = product(rows, label_width);
  if (!cells || !label_cells) return false;
  // Equality, not "at least": a serial call may pass longer buffers, but slice's offsets assume
  // exact shapes.
  if (n_preds != *cells || n_out != *cells || n_labels != *label_cells) return false;
  if (weights && weights->size() != rows) return false;
  // A one-thread pool gains nothing from chunking.
  return parallel::current_num_threads() >= 2;
}

RowChunk slice(std::size_t width, std::size_t label_width, std::span<const float> preds,
               std::span<const float> labels, const Weights& weights, std::span<GradPair> out,
               std::size_t begin, std::size_t end) {
  const std::size_t n = end - begin;
  RowChunk c;
  c.first_row = begin;
  c.rows = n;
  // begin * width cannot wrap, because go_parallel proved rows * width fits.
  c.preds = preds.subspan(begin * width, n * width);
  c.labels = labels.subspan(begin * label_width, n * label_width);
  if (weights) c.weights = weights->subspan(begin, n);
  c.out = out.subspan(begin * width, n * width);
  return c;
}

}  // namespace detail

void check_cells(const RowChunk& c, std::size_t width, std::size_t label_width) {
  const std::optional<std::size_t> cells = product(c.rows, width);
  const std::optional<std::size_t> label_cells = product(c.rows, label_width);
  // The overflow check must come first, because the next check dereferences both products.
  TERVANE_CHECK(cells && label_cells, "gradient buffer size overflows");
  TERVANE_CHECK(c.preds.size() >= *cells && c.out.size() >= *cells &&
                    c.labels.size() >= *label_cells && (!c.weights || c.weights->size() >= c.rows),
                "gradient inputs shorter than the rows they cover");
}

}  // namespace tervane::objective
