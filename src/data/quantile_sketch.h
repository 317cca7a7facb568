#pragma once
// WQSketch: a Greenwald-Khanna style weighted quantile summary of one feature's values,
// from which the feature's histogram cut values are chosen. Entries carry lower and upper
// bounds on ranks; summaries are merged and pruned level by level as values stream in.
//
// A sketch is single-threaded: one thread builds one feature. Its radix scratch is lent
// by the caller (one set per thread, reused for every feature).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/float_sort.h"

namespace tervane::data {

struct Entry {
  float rmin;   // lower bound of the weight strictly below value
  float rmax;   // upper bound of the weight up to and including value
  float wmin;   // weight known to sit exactly at value
  float value;
};

// Values strictly increasing under float comparison (-0.0 and +0.0 are one value).
using Summary = std::vector<Entry>;

// The radix buffers a sketch borrows; their contents carry nothing between uses.
struct SketchBuffers {
  std::vector<WeightedValue> pair_buf;
  std::vector<std::uint32_t> pair_counts;
  std::vector<std::uint32_t> key_buf;
  std::vector<std::uint32_t> key_tmp;
  std::vector<std::uint32_t> key_counts;
};

// Size bound of a summary of n weighted values for max_bin bins.
std::uint64_t limit_size(std::uint64_t n, std::uint64_t max_bin);

// One merge of summaries A and B in progress.
struct MergeCursor {
  std::uint64_t a_pos = 0;
  std::uint64_t b_pos = 0;
  std::uint64_t out_pos = 0;
  float a_prev = 0.0f;  // rmin + wmin of the last entry consumed from A
  float b_prev = 0.0f;

  // Merges on until A is consumed to a_end and B to b_end, writing from out[out_pos]. A and
  // B are whole: the tail rule reads the entry at a_end or b_end.
  static void finish(MergeCursor& cursor, std::span<const Entry> a, std::span<const Entry> b,
                     std::uint64_t a_end, std::uint64_t b_end, Entry* out);
};

// target = merge(target, other); scratch ends up holding target's old buffer.
void set_combine(Summary& target, std::span<const Entry> other, Summary& scratch);

// Shrinks the summary to at most maxsize entries, keeping evenly spaced ranks. The kept
// entries are built in scratch, which then trades buffers with the summary.
void set_prune(Summary& summary, std::uint64_t maxsize, Summary& scratch);

// The summary of a batch sorted by value (total order; zero weights may occur): exact when
// it has at most max_bin distinct values, otherwise at most max_bin + 1 entries at evenly
// spaced weighted ranks. Replaces out's contents.
void summarize_sorted(std::span<const WeightedValue> pairs, std::uint64_t max_bin, Summary& out);

class WQSketch {
 public:
  // present_count sizes the summaries; unit_weights promises every pushed weight is 1.
  WQSketch(std::uint64_t max_bin, std::uint64_t present_count, bool unit_weights,
           SketchBuffers& buffers);

  // A weight of 0 is ignored.
  void push(float value, float weight) {
    if (weight == 0.0f) return;
    ++n_weighted_;
    if (!queue_.empty() && queue_.back().value == value) {
      queue_.back().weight += weight;
      return;
    }
    if (queue_.size() >= 2 * limit_) flush_queue();
    queue_.push_back({value, weight});
  }
  // A whole batch sorted by value in total order.
  void push_sorted(std::span<const WeightedValue> pairs);
  // Sorts and summarises the queue into temp, then push_summary.
  void flush_queue();
  // Merges temp into the levels.
  void push_summary();
  // Appends the feature's cut values to out; the sketch is spent afterwards.
  void cut_values(std::vector<float>& out);

 private:
  void summarize_unit_queue();
  void summarize_pair_queue();

  std::vector<WeightedValue> queue_;  // never longer than 2 * limit
  std::vector<Summary> levels_;       // level i holds at most limit entries
  Summary temp_;
  Summary merge_buf_;
  SketchBuffers& buffers_;
  std::uint64_t max_bin_;
  std::uint64_t limit_;
  std::uint64_t n_weighted_ = 0;
  bool unit_weights_;
};

}  // namespace tervane::data
