#pragma once
// A cache cell filled at most once: the first caller builds the value under the cell's
// lock while concurrent callers wait, later callers read it without locking. Copies share
// a filled value; reset needs exclusive access to the owner.
#include <atomic>
#include <memory>
#include <mutex>

namespace tervane::model {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& other) : owner_(other.owner()), ptr_(owner_.get()) {}
  OnceCell(OnceCell&& other) noexcept : owner_(other.owner()), ptr_(owner_.get()) {}
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) set(other.owner());
    return *this;
  }
  OnceCell& operator=(OnceCell&& other) noexcept {
    if (this != &other) set(other.owner());
    return *this;
  }

  // The value, built by build() (returning T) on first use. When build throws, the cell
  // stays empty and the exception reaches the caller.
  template <class F>
  const T& get_or_init(F&& build) const {
    if (const T* p = ptr_.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const T* p = ptr_.load(std::memory_order_relaxed)) return *p;
    owner_ = std::make_shared<const T>(build());
    ptr_.store(owner_.get(), std::memory_order_release);
    return *owner_;
  }

  bool filled() const noexcept { return ptr_.load(std::memory_order_acquire) != nullptr; }
  void reset() noexcept { set(nullptr); }

 private:
  std::shared_ptr<const T> owner() const {
    if (ptr_.load(std::memory_order_acquire) == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_;
  }
  void set(std::shared_ptr<const T> value) noexcept {
    owner_ = std::move(value);
    ptr_.store(owner_.get(), std::memory_order_release);
  }

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> owner_;
  mutable std::atomic<const T*> ptr_{nullptr};
};

}  // namespace tervane::model
