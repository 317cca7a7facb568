/*
 * Builds gradient histograms for hist tree growing on the GPU and falls back to the CPU builder
 * node by node. create checks the size limits and uploads the bin codes feature-major, either as
 * 16-bit codes packed two per word or as 32-bit codes. It also uploads the per-feature bin windows
 * and allocates the gradient buffer, then makes and pools one per-call buffer set so allocation
 * failures surface early. stage converts gradient pairs to fixed point in the gradient buffer and
 * publishes them under staged_mutex_. A stamp lets a forced restaging discard a conversion whose
 * input values may have changed. build_on_gpu gathers the node's gradients, scatters them into
 * per-slice partial histograms, merges the slices, copies the result back and rescales the integer
 * sums; any refusal or failure sends the node to the CPU.
 */
#include "backend/wgpu_hist.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "backend/predict_buffers.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::backend {
namespace {

// 2^30 bounds the rows, the bins and the row x feature cells alike.
constexpr std::uint64_t kIndexLimit = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxBins = 4194304;
// 2^26 bytes is the budget for every slice's partial histogram together; see slice_count.
constexpr std::uint64_t kPartialBytes = std::uint64_t{1} << 26;
constexpr std::uint32_t kMaxSlices = 64;
constexpr std::uint64_t kMaxWindows = 65535;
constexpr std::size_t kPackChunk = 1 << 16;
constexpr std::size_t kRowChunk = 4096;

// The argument blocks are padded to multiples of 16 bytes, as the static_assert checks.
struct GatherArgs {
  std::uint32_t n, pad0, pad1, pad2;
};
struct ScatterArgs {
  // wide tells the scatter kernel whether bin codes are 32-bit words or packed 16-bit halves.
  std::uint32_t n_node_rows, rows_per_slice, n_rows, total_bins, wide, pad0, pad1, pad2;
};
struct MergeArgs {
  std::uint32_t slices, total_bins, pad0, pad1;
};
static_assert(sizeof(GatherArgs) == 16 && sizeof(ScatterArgs) == 32 && sizeof(MergeArgs) == 16);

template <class T>
std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span<const T>(&value, 1));
}

// Rounds up: ceil_div(7, 2) is 4.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Entries from the row lists: feature of a global bin by binary search over the cut pointers.
template <class Entry, class Code>
std::vector<Entry> entries_from_rows(const data::GHistIndex& index, std::span<const Code> codes) {
  const std::uint64_t rows = index.n_rows;
  // Feature-major: cell (f, r) sits at f x rows + r. A row's cells with no stored bin keep the
  // all-ones value.
  std::vector<Entry> entries(index.n_features * rows, static_cast<Entry>(~Entry{0}));
  const auto& ptrs = index.cuts.cut_ptrs;
  parallel::parallel_for(0, rows, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::uint64_t i = index.row_offsets[r]; i < index.row_offsets[r + 1]; ++i) {
        const std::uint32_t b = codes[i];
        // The feature is the last f with cut_ptrs[f] <= b. With cut_ptrs {0, 4, 9} and b = 5,
        // upper_bound lands on index 2, so f is 1.
        const auto f = static_cast<std::uint64_t>(std::upper_bound(ptrs.begin(), ptrs.end(), b) - ptrs.begin()) - 1;
        TERVANE_CHECK(f < index.n_features, "a bin code must belong to a feature");
        entries[f * rows + r] = static_cast<Entry>(b);
      }
    }
  });
  return entries;
}

template <class Entry>
BinStore store_from_rows(const data::GHistIndex& index) {
  const std::vector<Entry> entries = index.row_bins.width() == data::BinWidth::U16
                                         ? entries_from_rows<Entry>(index, index.row_bins.u16())
                                         : entries_from_rows<Entry>(index, index.row_bins.u32());
  // 16-bit entries are packed two per word and marked narrow; 32-bit entries go up as they are and
  // are marked wide.
  if constexpr (sizeof(Entry) == 2) {
    return {pack_u16(entries), false};
  } else {
    return {entries, true};
  }
}

std::uint64_t store_bytes(const data::GHistIndex& index) {
  const std::uint64_t entries = index.n_rows * index.n_features;  // both within 2^30
  // Sizes the store before it is built: 4 bytes per entry when wide, otherwise two entries per
  // word. For example, 3000 narrow entries take 1500 words, or 6000 bytes.
  const bool wide = index.column_bins.layout == data::ColumnLayout::Absent
                        ? index.total_bins() >= 65535
                        : index.row_bins.width() == data::BinWidth::U32;
  return buffer_bytes(wide ? entries : ceil_div(entries, 2), 4);
}

HistCounters& process_counters() {
  // A function-local static, shared by every backend in the process and made on first use.
  static HistCounters counters;
  return counters;
}

}  // namespace

// One set serves one GPU build at a time. Its bind groups tie its own buffers to the backend's
// gradients_, bins_ and windows_.
struct WgpuHistBackend::CallBuffers {
  Buffer row_listing;
  Buffer gathered;
  Buffer partials;
  Buffer histogram;
  Buffer readback;
  Buffer gather_args;
  Buffer scatter_args;
  Buffer merge_args;
  BindGroup gather;
  BindGroup scatter;
  BindGroup merge;
  Commands commands;
  std::vector<std::int64_t> sums;  // two per bin, read back
};

// Splits each feature into windows of kWindowBins bins. Each window holds the feature, its first
// global bin, its bin count and the window's base within the feature. A feature with no bins
// yields no window, and each window is one workgroup column of the scatter dispatch.
std::vector<Window> windows_of(std::span<const std::uint32_t> cut_ptrs) {
  std::vector<Window> out;
  for (std::size_t f = 0; f + 1 < cut_ptrs.size(); ++f) {
    const std::uint32_t n = cut_ptrs[f + 1] - cut_ptrs[f];
    for (std::uint32_t base = 0; base < n; base += kWindowBins) {
      out.push_back({static_cast<std::uint32_t>(f), cut_ptrs[f], n, base});
    }
  }
  return out;
}

std::uint32_t slice_count(std::uint64_t total_bins) {
  // For example, 100000 bins give min(67108864 / 1600000, 64) = 41 slices. Because create refuses
  // more than 2^22 bins, the result is at least 1.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kPartialBytes / (16 * total_bins), kMaxSlices));
}

std::vector<std::uint32_t> pack_u16(std::span<const std::uint16_t> entries) {
  std::vector<std::uint32_t> words(ceil_div(entries.size(), 2));
  parallel::parallel_for(0, words.size(), kPackChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // Entry 2i fills the low half and entry 2i + 1 the high half; an odd count leaves the last
      // high half 0.
      const std::uint32_t low = entries[2 * i];
      const std::uint32_t high = 2 * i + 1 < entries.size() ? entries[2 * i + 1] : 0;
      words[i] = low | (high << 16);
    }
  });
  return words;
}

BinStore bin_store(const data::GHistIndex& index) {
  const auto& copy = index.column_bins;
  switch (copy.layout) {
    case data::ColumnLayout::Dense:
    case data::ColumnLayout::Sparse: {
      // A column copy must hold every feature x row cell to be uploaded directly.
      TERVANE_CHECK(copy.codes.size() == index.n_features * index.n_rows,
                    "a feature-major copy holds one cell per feature and row");
      if (copy.codes.width() == data::BinWidth::U16) return {pack_u16(copy.codes.u16()), false};
      const auto codes = copy.codes.u32();
      return {std::vector<std::uint32_t>(codes.begin(), codes.end()), true};
    }
    case data::ColumnLayout::Absent:
      // With fewer than 65535 bins, every code fits in 16 bits and differs from the all-ones fill.
      return index.total_bins() < 65535 ? store_from_rows<std::uint16_t>(index)
                                        : store_from_rows<std::uint32_t>(index);
  }
  return {};
}

std::unique_ptr<WgpuHistBackend> WgpuHistBackend::create(const data::GHistIndex& index) {
  const Context& ctx = Context::get();
  const std::uint64_t rows = index.n_rows;
  const std::uint64_t features = index.n_features;
  const std::uint64_t bins = index.total_bins();
  // Empty data is refused, since a zero-sized histogram or row buffer has nothing to bind.
  if (rows == 0 || bins == 0) {
    throw TervaneError::invalid_data("data", "the wgpu backend needs a non-empty binned dataset");
  }
  std::uint64_t cells = 0;
  // __builtin_mul_overflow guards the product before it is compared with the limit.
  if (rows > kIndexLimit || bins > kIndexLimit || __builtin_mul_overflow(rows, features, &cells) ||
      cells > kIndexLimit) {
    throw TervaneError::invalid_data(
        "data", fmt::format("the dataset exceeds the wgpu backend's index limits ({} rows x {} features, {} bins)",
                            rows, features, bins));
  }
  if (bins > kMaxBins) {
    throw TervaneError::invalid_data("data", fmt::format("the dataset's {} bins exceed the wgpu backend's limit", bins));
  }
  const std::vector<Window> windows = windows_of(index.cuts.cut_ptrs);
  // Windows form one axis of the scatter dispatch, so their count is capped at kMaxWindows.
  if (windows.size() > kMaxWindows) {
    throw TervaneError::invalid_data(
        "data", fmt::format("the dataset's {} (feature, bin window) items exceed the wgpu workgroup limit ({})",
                            windows.size(), kMaxWindows));
  }
  // Refused before the store is built: it may be gigabytes.
  ctx.check_storage("feature-major bins", store_bytes(index));

  std::unique_ptr<WgpuHistBackend> b(new WgpuHistBackend());
  b->ctx_ = &ctx;
  b->window_count_ = static_cast<std::uint32_t>(windows.size());
  b->slices_ = slice_count(bins);
  b->rows_ = rows;
  b->features_ = features;
  b->total_bins_ = bins;
  {
    // The host copy of the store lives only in this block and is destroyed once it is uploaded.
    const BinStore store = bin_store(index);
    b->wide_ = store.wide;
    b->bins_ = scoped("uploading the bin store", [&] {
      return ctx.storage_init("feature-major bins", std::as_bytes(std::span<const std::uint32_t>(store.words)));
    });
    b->count(&HistCounters::bytes_up, store.words.size() * 4);
  }
  b->windows_ = scoped("uploading the bin windows", [&] {
    return ctx.storage_init("bin windows", std::as_bytes(std::span<const Window>(windows)));
  });
  b->gradients_ = scoped("allocating the gradient buffer", [&] {
    const std::uint64_t size = buffer_bytes(rows, sizeof(FixedPair));
    ctx.check_storage("gradient pairs", size);
    // One fixed-point pair per dataset row. HostWrite lets stage write through a mapping.
    return ctx.buffer("gradient pairs", size, BufferKind::HostWrite);
  });
  // Limits and allocation failures of the per-build buffers surface here, not in a build.
  b->checkin(b->checkout());
  return b;
}

WgpuHistBackend::~WgpuHistBackend() = default;

std::unique_ptr<WgpuHistBackend::CallBuffers> WgpuHistBackend::checkout() const {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      auto set = std::move(pool_.back());
      pool_.pop_back();
      return set;
    }
  }
  // The gradient buffer bound into the gather group lives as long as the backend, so
  // making a set needs no lock.
  return scoped("allocating histogram buffers", [&] {
    const Context& ctx = *ctx_;
    const std::uint64_t listing = buffer_bytes(rows_, 4);
    const std::uint64_t gathered = buffer_bytes(rows_, 16);
    const std::uint64_t partials = buffer_bytes(slices_, buffer_bytes(total_bins_, 16));
    const std::uint64_t histogram = buffer_bytes(total_bins_, 16);
    ctx.check_storage("row listing", listing);
    ctx.check_storage("gathered gradients", gathered);
    ctx.check_storage("histogram partials", partials);
    ctx.check_storage("histogram", histogram);
    ctx.check_readback("histogram", histogram);
    auto set = std::make_unique<CallBuffers>();
    set->row_listing = ctx.buffer("row listing", listing, BufferKind::HostWrite);
    set->gathered = ctx.buffer("gathered gradients", gathered, BufferKind::Output);
    set->partials = ctx.buffer("histogram partials", partials, BufferKind::Output);
    set->histogram = ctx.buffer("histogram", histogram, BufferKind::Output);
    set->readback = ctx.buffer("histogram", histogram, BufferKind::ReadBack);
    set->gather_args = ctx.buffer("gather args", sizeof(GatherArgs), BufferKind::Args);
    set->scatter_args = ctx.buffer("scatter args", sizeof(ScatterArgs), BufferKind::Args);
    set->merge_args = ctx.buffer("merge args", sizeof(MergeArgs), BufferKind::Args);
    set->gather = ctx.bind(Kernel::HistGather, {&set->gather_args, &set->row_listing, &gradients_, &set->gathered});
    set->scatter = ctx.bind(Kernel::HistScatter, {&set->scatter_args, &bins_, &set->row_listing,
                                                  &set->gathered, &windows_, &set->partials});
    set->merge = ctx.bind(Kernel::HistMerge, {&set->merge_args, &set->partials, &set->histogram});
    set->commands = ctx.commands();
    set->sums.resize(2 * total_bins_);
    return set;
  });
}

void WgpuHistBackend::checkin(std::unique_ptr<CallBuffers> set) const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.push_back(std::move(set));
}

void WgpuHistBackend::prepare(const data::GHistIndex&, std::span<const GradPair> grads) const {
  // Forced, because the gradient array may hold new values at the same address.
  stage(grads, true);
}

void WgpuHistBackend::stage(std::span<const GradPair> pairs, bool force) const {
  if (!force) {
    // Fast path: the array is already staged, checked under a shared lock.
    std::shared_lock<std::shared_mutex> lock(staged_mutex_);
    if (staged_.holds(pairs)) return;
  }
  // Only one conversion runs at a time. A caller that finds the flag set converts nothing, and its
  // build then finds nothing staged and goes to the CPU.
  if (staging_.exchange(true, std::memory_order_acquire)) {
    // Another staging converts right now. A forced call means the array's values may have
    // changed: whatever holds or is about to hold its old values must not be used.
    if (force) {
      std::unique_lock<std::shared_mutex> lock(staged_mutex_);
      if (staged_.holds(pairs)) staged_ = {};
      if (pending_.data == pairs.data() && pending_.len == pairs.size()) pending_.stamp = 0;
    }
    return;
  }
  // Clears the flag on every return path, including exceptions.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{staging_};

  std::uint64_t stamp = 0;
  {
    // Waits for every build in flight; from here on no build reads the gradient buffer
    // until the new contents are published.
    std::unique_lock<std::shared_mutex> lock(staged_mutex_);
    // Checked again under the exclusive lock, since another staging may have finished in between.
    if (!force && staged_.holds(pairs)) return;
    staged_ = {};
    pending_ = {};
    // A wrong length or an unusable context leaves nothing staged, so builds fall back to the CPU.
    if (pairs.size() != rows_ || !ctx_->usable()) return;
    stamp = ++stamps_;
    pending_ = {pairs.data(), pairs.size(), stamp};
  }
  const Domains domains = domains_of(pairs);
  const auto out = ctx_->mapped(gradients_);
  to_fixed(pairs, domains, {reinterpret_cast<FixedPair*>(out.data()), pairs.size()});
  count(&HistCounters::bytes_up, pairs.size() * sizeof(FixedPair));
  std::unique_lock<std::shared_mutex> lock(staged_mutex_);
  if (pending_.stamp == stamp) staged_ = {pairs.data(), pairs.size(), domains};
  pending_ = {};
}

void WgpuHistBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                            std::span<const GradPair> grads, std::span<tree::GradStats> hist) const {
  if (build_on_gpu(index, rows, grads, hist)) {
    count(&HistCounters::gpu_nodes, 1);
    return;
  }
  // No lock is held here: the CPU build runs parallel passes on the pool.
  count(&HistCounters::cpu_nodes, 1);
  cpu_.build(index, rows, grads, hist);
}

bool WgpuHistBackend::build_on_gpu(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                   std::span<const GradPair> grads, std::span<tree::GradStats> hist) const {
  const std::uint64_t n = rows.size();
  // The CPU is used for nodes under kGpuMinRows rows, for an index or sizes that differ from the
  // uploaded dataset, and for an unusable context.
  if (n < kGpuMinRows || index.n_rows != rows_ || index.n_features != features_ ||
      index.total_bins() != total_bins_ || n > rows_ || hist.size() != total_bins_ ||
      grads.size() != rows_ || !ctx_->usable()) {
    return false;
  }
  // The shared lock is held through the whole GPU build, so a stage, which takes the lock
  // exclusively, cannot rewrite the gradient buffer meanwhile.
  std::shared_lock<std::shared_mutex> lock(staged_mutex_);
  if (!staged_.holds(grads)) {
    // stage takes the lock exclusively, so it is released first, then retaken and checked again.
    lock.unlock();
    stage(grads, false);
    lock.lock();
    if (!staged_.holds(grads)) return false;
  }
  const Domains domains = staged_.domains;
  // The GPU is used only when exact_for accepts both domains for n rows and the rows per slice
  // stay within row_bound; for example, 10000 rows over 41 slices give 244 rows per slice.
  if (!exact_for(domains.grad, n) || !exact_for(domains.hess, n)) return false;
  const std::uint64_t rows_per_slice = ceil_div(n, slices_);
  if (rows_per_slice > row_bound(domains)) return false;
  std::unique_ptr<CallBuffers> set;
  try {
    set = checkout();
  } catch (const TervaneError&) {
    return false;
  }
  const bool ok = run(*set, rows, rows_per_slice, domains, hist);
  // The set returns to the pool whatever run returned.
  checkin(std::move(set));
  return ok;
}

bool WgpuHistBackend::run(CallBuffers& set, std::span<const std::uint32_t> rows, std::uint64_t rows_per_slice,
                          const Domains& domains, std::span<tree::GradStats> hist) const {
  const Context& ctx = *ctx_;
  const auto n = static_cast<std::uint32_t>(rows.size());
  // The row list goes straight into the listing buffer; a row id past the dataset sends
  // the node to the CPU.
  auto* listing = reinterpret_cast<std::uint32_t*>(ctx.mapped(set.row_listing).data());
  std::uint32_t max_row = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    listing[i] = rows[i];
    max_row = std::max(max_row, rows[i]);
  }
  // Any row id at or past the dataset sends the node to the CPU.
  if (max_row >= rows_) return false;
  const auto bins = static_cast<std::uint32_t>(total_bins_);
  ctx.write(set.gather_args, 0, bytes_of(GatherArgs{n, 0, 0, 0}));
  ctx.write(set.scatter_args, 0,
            bytes_of(ScatterArgs{n, static_cast<std::uint32_t>(rows_per_slice), static_cast<std::uint32_t>(rows_),
                                 bins, wide_ ? 1u : 0u, 0, 0, 0}));
  ctx.write(set.merge_args, 0, bytes_of(MergeArgs{slices_, bins, 0, 0}));
  count(&HistCounters::bytes_up,
        std::uint64_t{n} * 4 + sizeof(GatherArgs) + sizeof(ScatterArgs) + sizeof(MergeArgs));
  // Four steps: gather over n rows, scatter over windows x slices, merge over every bin, then copy
  // 16 bytes per bin to the read-back buffer.
  const Step steps[4] = {
      linear_grid(set.gather, ceil_div(n, kLinearThreads)),
      Dispatch{&set.scatter, window_count_, slices_, 1},
      linear_grid(set.merge, ceil_div(total_bins_, kLinearThreads)),
      Copy{&set.histogram, &set.readback, 0, 16 * total_bins_},
  };
  try {
    ctx.submit(set.commands, steps);
    // Reads two int64 sums per bin, matching the 16 bytes per bin that are copied.
    ctx.read_back(set.readback, std::as_writable_bytes(std::span<std::int64_t>(set.sums)));
  } catch (const TervaneError&) {
    return false;
  }
  count(&HistCounters::bytes_down, 16 * total_bins_);
  // Exact: the sums are at most 2^53 in magnitude and the scales powers of two.
  const double gs = domains.grad.has_values() ? std::ldexp(1.0, domains.grad.lsb) : 0.0;
  const double hs = domains.hess.has_values() ? std::ldexp(1.0, domains.hess.lsb) : 0.0;
  for (std::uint64_t b = 0; b < total_bins_; ++b) {
    hist[b] = {static_cast<double>(set.sums[2 * b]) * gs, static_cast<double>(set.sums[2 * b + 1]) * hs};
  }
  return true;
}

// Adds to this backend's counters and to the process totals. Relaxed order is enough because the
// counters only accumulate.
void WgpuHistBackend::count(std::atomic<std::uint64_t> HistCounters::*counter, std::uint64_t n) const {
  (counters_.*counter).fetch_add(n, std::memory_order_relaxed);
  (process_counters().*counter).fetch_add(n, std::memory_order_relaxed);
}

HistStats HistCounters::load() const noexcept {
  // Each counter is loaded on its own, so a snapshot taken during builds may mix moments.
  return {gpu_nodes.load(std::memory_order_relaxed), cpu_nodes.load(std::memory_order_relaxed),
          bytes_up.load(std::memory_order_relaxed), bytes_down.load(std::memory_order_relaxed)};
}

HistStats WgpuHistBackend::stats() const { return counters_.load(); }

HistStats process_hist_stats() { return process_counters().load(); }

}  // namespace tervane::backend
