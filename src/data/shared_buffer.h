#pragma once
// A reference-counted, read-mostly array. Copies share the elements; the owner may be an
// adopted std::vector (no copy) or a fresh uninitialised array (no zero fill before a copy).
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tervane::data {

template <class T>
class SharedBuffer {
 public:
  SharedBuffer() = default;

  // Takes over the vector's storage without copying.
  static SharedBuffer adopt(std::vector<T>&& values) {
    auto owner = std::make_shared<std::vector<T>>(std::move(values));
    T* data = owner->data();
    const std::size_t size = owner->size();
    return SharedBuffer(std::shared_ptr<T>(std::move(owner), data), size);
  }

  // Elements are left uninitialised; the caller writes every one before sharing the buffer.
  static SharedBuffer uninitialized(std::size_t size) {
    std::shared_ptr<T[]> owner(new T[size]);
    T* data = owner.get();
    return SharedBuffer(std::shared_ptr<T>(std::move(owner), data), size);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T* data() const noexcept { return ptr_.get(); }
  std::span<const T> span() const noexcept { return {ptr_.get(), size_}; }
  const T& operator[](std::size_t i) const noexcept { return ptr_.get()[i]; }

  // True when another buffer shares the elements.
  bool shared() const noexcept { return ptr_.use_count() > 1; }
  // Writable elements; only for a buffer that shares them with nobody (see shared()).
  std::span<T> unique_span() noexcept { return {ptr_.get(), size_}; }

 private:
  SharedBuffer(std::shared_ptr<T> ptr, std::size_t size) : ptr_(std::move(ptr)), size_(size) {}

  std::shared_ptr<T> ptr_;
  std::size_t size_ = 0;
};

}  // namespace tervane::data
