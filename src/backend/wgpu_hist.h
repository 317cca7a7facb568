#pragma once
// WgpuHistBackend: node histograms on the GPU, equal bit for bit to the CPU's. Gradients are
// staged once per tree as exact fixed-point integers (exact_sum.h); per node only the row
// list travels to the GPU, where the kernels gather the rows' pairs, sum them per
// (bin window, row slice) in workgroup memory and merge the slices. A node the GPU cannot
// sum exactly, a small node, or any GPU error is built by the CPU backend instead, so
// `build` never fails.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "backend/context.h"
#include "backend/exact_sum.h"
#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/histogram/backend.h"

namespace tervane::backend {

// Nodes below this many rows stay on the CPU: the transfer would cost more than it saves.
inline constexpr std::size_t kGpuMinRows = 8192;

// One scatter workgroup's bins: feature `feature` owns global bins [fs, fs + nbins); the
// window covers [fs + base, fs + base + 256).
struct Window {
  std::uint32_t feature = 0;
  std::uint32_t fs = 0;
  std::uint32_t nbins = 0;
  std::uint32_t base = 0;
  friend bool operator==(const Window&, const Window&) = default;
};
static_assert(sizeof(Window) == 16);

// ceil(n / 256) windows for each feature with n > 0 bins, in feature order.
std::vector<Window> windows_of(std::span<const std::uint32_t> cut_ptrs);

// Row slices of the scatter: the partial histograms stay within 64 MiB, at most 64 slices.
std::uint32_t slice_count(std::uint64_t total_bins);

// Word i holds entry 2i in its low half and entry 2i + 1 in its high half.
std::vector<std::uint32_t> pack_u16(std::span<const std::uint16_t> entries);

// The feature-major bin store: entry f x rows + r holds the global bin of feature f in row
// r, or the sentinel (all ones in the entry's width) when the row has none.
struct BinStore {
  std::vector<std::uint32_t> words;  // 32-bit entries, or 16-bit entries packed by pack_u16
  bool wide = false;
};

// From the index's feature-major copy, else from its row lists (16-bit entries when the
// total bins are below 65535).
BinStore bin_store(const data::GHistIndex& index);

// What the backend has done, for tests and benchmarks.
struct HistStats {
  std::uint64_t gpu_nodes = 0;
  std::uint64_t cpu_nodes = 0;
  std::uint64_t bytes_up = 0;    // bin store, gradients, row lists and arguments
  std::uint64_t bytes_down = 0;  // histograms read back
};

struct HistCounters {
  std::atomic<std::uint64_t> gpu_nodes{0};
  std::atomic<std::uint64_t> cpu_nodes{0};
  std::atomic<std::uint64_t> bytes_up{0};
  std::atomic<std::uint64_t> bytes_down{0};
  HistStats load() const noexcept;
};

// Every backend of the process together: a training run owns its backend and does not
// show it.
HistStats process_hist_stats();

class WgpuHistBackend final : public tree::histogram::HistogramBackend {
 public:
  // Throws the GPU-backend error of a failed context, or invalid data for an index beyond
  // the backend's or the adapter's limits.
  static std::unique_ptr<WgpuHistBackend> create(const data::GHistIndex& index);
  ~WgpuHistBackend() override;

  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const GradPair> grads, std::span<tree::GradStats> hist) const override;

  // Stages the tree's gradients, also when the same array comes back with new values.
  void prepare(const data::GHistIndex& index, std::span<const GradPair> grads) const override;

  // Stages one gradient array unless it is staged already (force: always). An array of the
  // wrong length, or a staging already under way elsewhere, leaves nothing staged for it;
  // its nodes are then built on the CPU.
  void stage(std::span<const GradPair> pairs, bool force) const;

  HistStats stats() const;

 private:
  struct CallBuffers;
  // What staging leaves for the builds, behind staged_mutex_.
  struct Staged {
    const GradPair* data = nullptr;
    std::size_t len = 0;  // 0: nothing staged
    Domains domains;
    bool holds(std::span<const GradPair> pairs) const noexcept {
      return len != 0 && data == pairs.data() && len == pairs.size();
    }
  };
  // The array a staging call converts outside the lock; stamp 0 once a forced call for the
  // same array has made its values suspect.
  struct Pending {
    const GradPair* data = nullptr;
    std::size_t len = 0;
    std::uint64_t stamp = 0;
  };

  WgpuHistBackend() = default;
  std::unique_ptr<CallBuffers> checkout() const;
  void checkin(std::unique_ptr<CallBuffers> set) const;
  bool build_on_gpu(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                    std::span<const GradPair> grads, std::span<tree::GradStats> hist) const;
  bool run(CallBuffers& set, std::span<const std::uint32_t> rows, std::uint64_t rows_per_slice,
           const Domains& domains, std::span<tree::GradStats> hist) const;

  const Context* ctx_ = nullptr;
  Buffer bins_;
  Buffer windows_;
  std::uint32_t window_count_ = 0;
  std::uint32_t slices_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t features_ = 0;
  std::uint64_t total_bins_ = 0;
  bool wide_ = false;

  // The gradient buffer's contents and identity. Builds hold the read lock from their check
  // to their read-back; staging takes the write lock only to compare, clear and publish, and
  // converts while nothing is published, so no build reads the buffer meanwhile.
  Buffer gradients_;
  mutable std::shared_mutex staged_mutex_;
  mutable Staged staged_;
  mutable Pending pending_;
  mutable std::uint64_t stamps_ = 0;
  // One staging at a time converts into the gradient buffer; others never wait for it (the
  // converting thread may be this one, helping its pool further up the stack).
  mutable std::atomic<bool> staging_{false};

  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<CallBuffers>> pool_;

  // Adds to this backend's counter and to the process's.
  void count(std::atomic<std::uint64_t> HistCounters::*counter, std::uint64_t n) const;

  tree::histogram::CpuBackend cpu_;
  mutable HistCounters counters_;
};

}  // namespace tervane::backend
