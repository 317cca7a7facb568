#pragma once
// Storage of the online cache. Every update replaces hundreds of megabytes of node histograms
// and gradient lists from whichever pool thread runs it. Plain heap blocks freed that way stay
// in the allocating thread's arena, and with fresh pool threads per update the process grew
// by a cache's size at every update. Histograms therefore come from a pool of equal blocks
// that the cache and its clones share and reuse; gradient lists are mapped pages of their own,
// kept for reuse while their size stays (fresh pages cost a fault per page and the kernel's
// zeroing, more than the update writes into them) and handed back to the system otherwise.
#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace tervane::training::online {

// Free blocks of one size, kept for reuse until the pool itself goes.
class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    for (void* p : free_) ::operator delete(p);
  }

  void* take(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bytes == block_ && !free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return p;
      }
      if (block_ == 0) block_ = bytes;
    }
    return ::operator new(bytes);
  }

  void give(void* p, std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes == block_) {
      try {
        free_.push_back(p);
        return;
      } catch (...) {
      }
    }
    ::operator delete(p);
  }

 private:
  std::mutex mutex_;
  std::size_t block_ = 0;
  std::vector<void*> free_;
};

template <class T>
struct PooledAllocator {
  static_assert(std::is_trivially_copyable_v<T>);
  using value_type = T;

  explicit PooledAllocator(std::shared_ptr<BlockPool> pool) noexcept : pool(std::move(pool)) {}
  template <class U>
  PooledAllocator(const PooledAllocator<U>& other) noexcept : pool(other.pool) {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(pool->take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { pool->give(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const PooledAllocator<U>& other) const noexcept {
    return pool == other.pool;
  }

  std::shared_ptr<BlockPool> pool;
};

// Free page mappings of the most recently asked size; a new size returns the others to the
// system.
class PagePool {
 public:
  PagePool() = default;
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;
  ~PagePool() { release(free_, size_); }

  void* take(std::size_t bytes) {
    std::vector<void*> stale;
    std::size_t stale_bytes = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bytes == size_ && !free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return p;
      }
      if (bytes != size_) {
        stale.swap(free_);
        stale_bytes = size_;
        size_ = bytes;
      }
    }
    release(stale, stale_bytes);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }

  void give(void* p, std::size_t bytes) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bytes == size_) {
        try {
          free_.push_back(p);
          return;
        } catch (...) {
        }
      }
    }
    munmap(p, bytes);
  }

 private:
  static void release(const std::vector<void*>& blocks, std::size_t bytes) noexcept {
    for (void* p : blocks) munmap(p, bytes);
  }

  std::mutex mutex_;
  std::size_t size_ = 0;
  std::vector<void*> free_;
};

// Mapped pages from a shared PagePool. Elements are left as the pages hold them (zeros or a
// previous list's values): every holder writes each element before reading it.
template <class T>
struct PageAllocator {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  using value_type = T;

  explicit PageAllocator(std::shared_ptr<PagePool> pool) noexcept : pool(std::move(pool)) {}
  template <class U>
  PageAllocator(const PageAllocator<U>& other) noexcept : pool(other.pool) {}

  T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(pool->take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (p != nullptr) pool->give(p, n * sizeof(T));
  }

  template <class U>
  void construct(U*) noexcept {}

  template <class U>
  bool operator==(const PageAllocator<U>& other) const noexcept {
    return pool == other.pool;
  }

  std::shared_ptr<PagePool> pool;
};

template <class T>
using PooledVector = std::vector<T, PooledAllocator<T>>;
template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace tervane::training::online
