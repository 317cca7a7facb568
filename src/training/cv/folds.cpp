// The fold builders. Each validates its inputs first, then sizes every index list from the
// checked total before writing any of them.
#include "training/cv/folds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "error.h"
#include "parallel/parallel.h"
#include "rng.h"
#include "text/number_text.h"

namespace tervane::training::cv {
namespace {

struct ListSizes {
  std::uint64_t train = 0;
  std::uint64_t test = 0;
};

// The output can be far larger than the input (k_fold(n, n) holds n^2 indices), so each
// builder computes its total with overflow checks and takes it once as a single allocation
// before it sizes anything: a request the system cannot hold fails here with bad_alloc
// instead of the process being killed once the lists are half written.
void reserve_total(unsigned __int128 total) {
  IndexList probe;
  if (total > probe.max_size()) throw std::bad_alloc();
  probe.reserve(static_cast<std::size_t>(total));
  // The allocation must happen: the compiler may not drop it as unused.
  asm volatile("" : : "r"(probe.data()) : "memory");
}

// The folds with their lists sized, not yet written.
std::vector<Fold> sized_folds(std::span<const ListSizes> sizes) {
  std::vector<Fold> folds(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    folds[i].train.resize(sizes[i].train);
    folds[i].test.resize(sizes[i].test);
  }
  return folds;
}

void fill_range(std::uint64_t* out, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out[i] = first + i;
}

[[noreturn]] void purged_error(std::string_view message) {
  throw TervaneError::invalid_parameter("purged folds", message);
}

// Rows as (label end, decision) pairs in ascending order: the purged training rows of a test
// start t are exactly the pairs below (t, t), since label_end <= t and decision_at < t with
// decision_at <= label_end leaves label_end < t, or label_end = t with an earlier decision.
struct PurgeIndex {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;

  PurgeIndex(std::span<const std::int64_t> decision_at, std::span<const std::int64_t> label_end) {
    pairs.resize(decision_at.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {label_end[i], decision_at[i]};
    std::sort(pairs.begin(), pairs.end());
  }
};

// Counts of purged training rows for ascending test starts, one pass over the sorted pairs.
class PurgeCounter {
 public:
  explicit PurgeCounter(const PurgeIndex& index) : pairs_(index.pairs) {}

  // Starts must not decrease from one call to the next.
  std::uint64_t count(std::int64_t t) {
    const std::pair<std::int64_t, std::int64_t> bound{t, t};
    while (at_ < pairs_.size() && pairs_[at_] < bound) ++at_;
    return at_;
  }

 private:
  std::span<const std::pair<std::int64_t, std::int64_t>> pairs_;
  std::size_t at_ = 0;
};

// Rows (ascending) kept by `keep`, written to `out`, which holds exactly their number.
template <class Keep>
void fill_rows(std::uint64_t* out, std::uint64_t n, Keep keep) {
  std::uint64_t w = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (keep(r)) out[w++] = r;
  }
}

// Blocks whose rows are listed on the pool once the rows make it worth a task per fold.
constexpr std::uint64_t kParallelRows = 1 << 16;

}  // namespace

std::vector<Fold> Fold::k_fold(std::uint64_t n, std::uint64_t k, std::uint64_t seed) {
  if (k < 2) throw TervaneError::invalid_parameter("nfold", "must be >= 2");
  if (n < k) throw TervaneError::invalid_parameter("nfold", "more folds than rows");
  reserve_total(static_cast<unsigned __int128>(k) * n);  // every fold lists every row once

  // Bucket j holds the dealt positions j, j + k, j + 2k, ...; the first n mod k buckets get
  // one more row.
  std::vector<std::uint64_t> offset(k + 1, 0);
  for (std::uint64_t j = 0; j < k; ++j) offset[j + 1] = offset[j] + n / k + (j < n % k ? 1 : 0);
  std::vector<ListSizes> sizes(k);
  for (std::uint64_t j = 0; j < k; ++j) {
    const std::uint64_t bucket = offset[j + 1] - offset[j];
    sizes[j] = ListSizes{n - bucket, bucket};
  }
  std::vector<Fold> folds = sized_folds(sizes);

  // The buckets laid end to end. The same swaps give the same order at either width, and
  // the narrower one halves the memory the shuffle jumps around in.
  IndexList dealt;
  dealt.resize(n);
  Rng rng(seed);
  const auto deal = [&]<class T>(data::UninitVector<T>& order) {
    order.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) order[i] = static_cast<T>(i);
    rng.shuffle(std::span<T>(order));
    for (std::uint64_t j = 0; j < k; ++j) {
      std::uint64_t* out = dealt.data() + offset[j];
      const std::uint64_t size = offset[j + 1] - offset[j];
      for (std::uint64_t q = 0; q < size; ++q) out[q] = order[q * k + j];
    }
  };
  if (n <= std::uint64_t{UINT32_MAX} + 1) {
    data::UninitVector<std::uint32_t> order;
    deal(order);
  } else {
    data::UninitVector<std::uint64_t> order;
    deal(order);
  }

  for (std::uint64_t j = 0; j < k; ++j) {
    Fold& fold = folds[j];
    const std::uint64_t* buckets = dealt.data();
    std::memcpy(fold.test.data(), buckets + offset[j], fold.test.size() * sizeof(std::uint64_t));
    std::memcpy(fold.train.data(), buckets, offset[j] * sizeof(std::uint64_t));
    std::memcpy(fold.train.data() + offset[j], buckets + offset[j + 1], (n - offset[j + 1]) * sizeof(std::uint64_t));
  }
  return folds;
}

std::vector<Fold> Fold::forward_chaining(std::uint64_t n, std::uint64_t k, std::uint64_t gap) {
  if (k == 0) throw TervaneError::invalid_parameter("n_splits", "must be >= 1");
  if (k >= n) throw TervaneError::invalid_parameter("n_splits", fmt::format("{} rows do not fill {} + 1 blocks", n, k));
  const std::uint64_t f = n / (k + 1);
  if (gap >= n - f * k) {
    throw TervaneError::invalid_parameter(
        "gap", fmt::format("a gap of {} rows leaves the first fold no training rows", gap));
  }
  // Fold i lists n - gap - (k - i) f + f rows: k (n - gap) - f k (k + 1) / 2 + k f in all,
  // with f (k + 1) <= n keeping every term inside 128 bits.
  const unsigned __int128 wide_k = k;
  reserve_total(wide_k * (n - gap) - wide_k * (k + 1) / 2 * f + wide_k * f);
  std::vector<ListSizes> sizes(k);
  for (std::uint64_t i = 0; i < k; ++i) sizes[i] = ListSizes{n - (k - i) * f - gap, f};
  std::vector<Fold> folds = sized_folds(sizes);
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::uint64_t start = n - (k - i) * f;
    fill_range(folds[i].train.data(), 0, folds[i].train.size());
    fill_range(folds[i].test.data(), start, f);
  }
  return folds;
}

std::vector<Fold> Fold::purged_forward(std::span<const std::int64_t> decision_at,
                                       std::span<const std::int64_t> label_end, double fraction,
                                       std::uint64_t blocks, std::uint64_t min_train) {
  if (decision_at.size() != label_end.size() || decision_at.empty()) {
    purged_error(fmt::format("need one decision time and one label end per row, got {} and {}", decision_at.size(),
                             label_end.size()));
  }
  if (blocks == 0 || !(fraction > 0.0 && fraction < 1.0)) {
    purged_error(fmt::format("need a validation fraction in (0, 1) and at least one block, got {} and {}",
                             text::format_f64(fraction), blocks));
  }
  const std::uint64_t n = decision_at.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (label_end[i] < decision_at[i]) purged_error(fmt::format("row {}'s label ends before its decision", i));
  }

  std::vector<std::int64_t> times(decision_at.begin(), decision_at.end());
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  const std::uint64_t t_count = times.size();
  const auto scaled = static_cast<std::uint64_t>((1.0 - fraction) * static_cast<double>(t_count));
  const std::uint64_t s0 = std::min(scaled, t_count - 1);

  // s0 is tried whatever its tail (step 7 then reports a short one); later starts only while
  // the blocks fit after them. Written as blocks <= T - s: blocks comes from the caller and
  // s + blocks could wrap.
  const PurgeIndex index(decision_at, label_end);
  PurgeCounter counter(index);
  std::optional<std::uint64_t> chosen;
  for (std::uint64_t s = s0; s < t_count && (s == s0 || blocks <= t_count - s); ++s) {
    if (counter.count(times[s]) >= min_train) {
      chosen = s;
      break;
    }
  }
  if (!chosen) {
    purged_error(fmt::format("no test start leaves {} purged training rows and {} test decision times", min_train,
                             blocks));
  }
  const std::uint64_t s = *chosen;
  const std::uint64_t tail = t_count - s;
  if (tail < blocks) {
    purged_error(fmt::format("{} test blocks need {} distinct decision times; the tail has {}", blocks, blocks, tail));
  }

  // Block starts are distinct (tail >= blocks), so every test block holds a decision time.
  std::vector<std::int64_t> start(blocks);
  std::vector<std::uint64_t> first_time(blocks + 1, t_count);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const auto step = static_cast<std::uint64_t>(static_cast<unsigned __int128>(b) * tail / blocks);
    first_time[b] = s + step;
    start[b] = times[s + step];
  }
  // Test sizes from the rows per decision time; training sizes from the purge counts.
  std::vector<std::uint64_t> rows_at(t_count, 0);
  for (const std::int64_t d : decision_at) {
    ++rows_at[static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), d) - times.begin())];
  }
  std::vector<ListSizes> sizes(blocks);
  PurgeCounter train_counter(index);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::uint64_t test = 0;
    for (std::uint64_t t = first_time[b]; t < first_time[b + 1]; ++t) test += rows_at[t];
    sizes[b] = ListSizes{train_counter.count(start[b]), test};
    if (sizes[b].train == 0 || sizes[b].test == 0) {
      purged_error(fmt::format("test block {} leaves no training or test rows", b));
    }
  }
  unsigned __int128 total = 0;
  for (const ListSizes& size : sizes) total += static_cast<unsigned __int128>(size.train) + size.test;
  reserve_total(total);
  std::vector<Fold> folds = sized_folds(sizes);

  const auto fill = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      const std::int64_t begin = start[b];
      const bool last = b + 1 == blocks;
      const std::int64_t end = last ? 0 : start[b + 1];
      fill_rows(folds[b].test.data(), n, [&](std::uint64_t r) {
        return decision_at[r] >= begin && (last || decision_at[r] < end);
      });
      fill_rows(folds[b].train.data(), n,
                [&](std::uint64_t r) { return decision_at[r] < begin && label_end[r] <= begin; });
    }
  };
  if (n >= kParallelRows && blocks > 1) {
    parallel::parallel_for(0, blocks, 1, fill);
  } else {
    fill(0, blocks);
  }
  return folds;
}

std::vector<FoldRows> rows_of(std::span<const Fold> folds) {
  std::vector<FoldRows> out;
  out.reserve(folds.size());
  for (const Fold& f : folds) out.push_back(FoldRows{f.train, f.test});
  return out;
}

}  // namespace tervane::training::cv
