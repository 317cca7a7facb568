#pragma once
// The best threshold split of one numeric feature at one node, from the node's histogram
// slice of that feature. Missing rows are only in the node sums, so thresholds are tried
// with them on the right and then (when there are any) on the left. Two scans with one
// answer: an exact scan in 64-bin batches, and a fast path that ranks candidates by a cheap
// f32 gain and scores exactly only those within a certified error bound of the best.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "tree/gain.h"
#include "tree/grad_stats.h"

namespace tervane::tree::builder {

enum class ScanOutcome : std::int32_t {
  Declined = -1,      // fast path only: its bound could not be certified; also "not scanned"
  NoSplit = 0,        // no admissible threshold
  Found = 1,          // the scan holds the winner
  NonFiniteGain = 2,  // an exact gain was NaN; the caller re-scans serially
};

enum class ScanKind : std::uint32_t {
  Threshold = 1,    // rows whose bin is at most split_bin go left
  MissingOnly = 2,  // only the missing rows go left
};

struct NumericScan {
  float gain = 0.0f;  // exact, parent gain already subtracted
  GradStats left;     // missing rows included on the default side
  GradStats right;
  bool default_left = false;
  ScanKind kind = ScanKind::Threshold;
  std::uint64_t split_bin = 0;  // last global bin going left; 0 for MissingOnly
};

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::NoSplit;
  NumericScan scan;
};

// Slots of a scan's scratch: a bin gives at most two candidates, one per pass, so the fast
// path takes features of up to 256 bins, the default max_bin.
inline constexpr std::size_t kScanScratchLen = 512;
inline constexpr std::size_t kFastPathMaxBins = kScanScratchLen / 2;

// Working memory of one scan, one slot per candidate after a non-empty bin: the sums of the
// side the scan grows (prefixes, then suffixes), the candidate's bin and its approximate gain.
struct ScanScratch {
  std::array<double, kScanScratchLen> grad{};
  std::array<double, kScanScratchLen> hess{};
  std::array<float, kScanScratchLen> gains{};
  std::array<std::uint16_t, kScanScratchLen> at{};
};

struct ScanScratchPair {
  ScanScratch first;
  ScanScratch second;
};

// Borrows the calling thread's scratch pair for one chunk of scans; when the pair is already
// borrowed on this thread (a nested task), a fresh pair is allocated and freed instead.
class ScanScratchLease {
 public:
  ScanScratchLease();
  ~ScanScratchLease();
  ScanScratchLease(const ScanScratchLease&) = delete;
  ScanScratchLease& operator=(const ScanScratchLease&) = delete;

  ScanScratch& first() noexcept { return pair_->first; }
  ScanScratch& second() noexcept { return pair_->second; }

 private:
  std::unique_ptr<ScanScratchPair> fresh_;
  ScanScratchPair* pair_ = nullptr;
};

// Sum of all bins and whether every bin's hessian is >= 0 (NaN counts as negative); filled:
// the number of non-empty bins; suffixed: the suffix sums follow the prefixes in the scratch.
struct BinTotals {
  GradStats sum;
  bool hess_non_negative = true;
  std::size_t filled = 0;
  bool suffixed = false;
};

struct NumericInput {
  std::span<const GradStats> bins;  // the feature's histogram slice
  SplitScorer scorer;
  std::uint64_t first_bin = 0;  // global index of the feature's first bin
  GradStats node_sum;           // all the node's rows, missing ones included
  bool dense = false;           // the index has no missing cell anywhere

  // At most 256 bins, no monotone sign, unbounded, alpha 0, no step limit,
  // lambda + min_child_weight >= 0.001 and a finite parent gain.
  bool fast_path_applies() const noexcept;

  // Never Declined.
  ScanResult scan(ScanScratch& scratch) const;
  // The fast path over the prefixes a fill_prefix left in scratch (totals its result), the
  // exact scan where it declines. The fast-path conditions must hold. Never Declined.
  ScanResult scan_filled(ScanScratch& scratch, const BinTotals& totals) const;
};

// Lists the non-empty bins k in scratch.at (ascending), each with the running sum of bins
// 0..k in scratch.grad / hess at the same slot. With `suffixes` (for nodes that may have
// missing rows) the suffix sums of the pass with them left follow, as scan_certified would
// append them. At most 256 bins (checked).
BinTotals fill_prefix(std::span<const GradStats> bins, ScanScratch& scratch, bool suffixes);

// fill_prefix over the live global bins only (ascending, within the feature whose first
// global bin is first_bin): every bin off the list must be empty.
BinTotals fill_prefix_live(std::span<const GradStats> bins, std::span<const std::uint32_t> live,
                           std::uint64_t first_bin, ScanScratch& scratch, bool suffixes);

// fill_prefix for two features, their running sums taken in turns.
std::pair<BinTotals, BinTotals> fill_prefix_pair(std::span<const GradStats> a, ScanScratch& sa,
                                                 std::span<const GradStats> b, ScanScratch& sb,
                                                 bool suffixes);

// The fast path: every candidate ranked by a cheap f32 gain, and only those within the
// certified error bound of the best scored exactly. scratch and totals must come from a
// fill_prefix over these bins; the fast-path conditions are the caller's. Declined when the
// bound cannot be certified.
ScanResult scan_certified(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                          const SplitScorer& scorer, ScanScratch& scratch, const BinTotals& totals,
                          double node_grad, double node_hess);

// The scans of two features of one node, a.scan(sa) and b.scan(sb), with their running sums
// taken in turns: independent chains of additions.
std::pair<ScanResult, ScanResult> scan_pair(const NumericInput& a, ScanScratch& sa,
                                            const NumericInput& b, ScanScratch& sb);

// The exact scan, for any input. Never Declined.
ScanResult scan_batched(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                        const SplitScorer& scorer, double node_grad, double node_hess);

// Inline: the prescan calls it for every feature.
inline ScanResult NumericInput::scan_filled(ScanScratch& scratch, const BinTotals& totals) const {
  const ScanResult fast = scan_certified(bins, first_bin, dense, scorer, scratch, totals,
                                         node_sum.grad, node_sum.hess);
  if (fast.outcome != ScanOutcome::Declined) return fast;
  return scan_batched(bins, first_bin, dense, scorer, node_sum.grad, node_sum.hess);
}

}  // namespace tervane::tree::builder
