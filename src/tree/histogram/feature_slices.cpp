/*
 * Formats and raises the panics behind feature_slices' checks; the header declares them
 * [[noreturn]] so the template's loop holds only the tests and the calls.
 */
#include "tree/histogram/feature_slices.h"

#include <fmt/format.h>

#include "panic.h"

namespace tervane::tree::histogram::detail {

// expected is where the previous feature's bins ended, 0 for the first feature; a range running
// backwards also lands here.
void slices_not_contiguous(std::uint64_t feature, std::uint64_t lo, std::uint64_t expected) {
  panic(fmt::format(
      "feature bin ranges must be contiguous and ordered: feature {} starts at bin {}, expected {}",
      feature, lo, expected));
}

void slices_overrun(std::uint64_t feature, std::uint64_t wanted, std::uint64_t left) {
  panic(fmt::format("feature {} needs {} histogram cells but only {} are left", feature, wanted, left));
}

// left counts the cells past the last feature's slice.
void slices_short(std::uint64_t left) {
  panic(fmt::format("feature bin ranges must cover the histogram ({} cells left over)", left));
}

}  // namespace tervane::tree::histogram::detail
