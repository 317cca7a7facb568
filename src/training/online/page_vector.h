#pragma once
// Vectors whose storage is mapped pages of their own, handed back to the system when freed.
// The online cache replaces hundreds of megabytes of node histograms and gradient lists at
// every update, from whichever pool thread runs it; heap memory freed that way stays in the
// allocating thread's arena, and with fresh threads per update the process grew by a cache's
// size at every update. Pages are mapped populated: faulting them in one by one cost more than
// filling them.
#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tervane::training::online {

template <class T>
struct PageAllocator {
  static_assert(std::is_trivially_copyable_v<T>);
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (p != nullptr) munmap(p, n * sizeof(T));
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace tervane::training::online
