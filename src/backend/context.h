#pragma once
// The process's one GPU context: a Vulkan device (the loader is opened with dlopen on first
// use, so the module loads everywhere), the four compute kernels, the addition-order probe's
// finding, and the services the GPU code shares: buffers, bind groups, queue writes, the
// submission procedure and read-back.
//
// Creation happens once per process; a failure is kept as text and reported to every later
// user. A forked child never touches the device it inherited.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "backend/adapter.h"
#include "error.h"

namespace tervane::backend {

// Kernel constants; the kernels' prelude holds the same values.
inline constexpr std::uint32_t kLinearThreads = 64;
inline constexpr std::uint32_t kMaxGroupsX = 65535;
inline constexpr std::uint32_t kGridX = kMaxGroupsX * kLinearThreads;  // 4194240
inline constexpr std::uint32_t kWindowBins = 256;

enum class Kernel : std::uint8_t { HistGather, HistScatter, HistMerge, ForestPredict };
inline constexpr std::size_t kKernelCount = 4;

// What a buffer is for; it decides the memory it lives in.
enum class BufferKind : std::uint8_t {
  Storage,    // kernel input filled once at creation
  HostWrite,  // kernel input the host rewrites between submissions
  Args,       // uniform argument record the host rewrites
  Output,     // written by kernels, read by kernels or copied out
  ReadBack,   // copy destination the host reads
};

// A failed Vulkan call inside the device layer; `scoped` turns it into the GPU-backend error.
struct DeviceFailure {
  std::string what;  // the result's name, or a short reason
};

TervaneError gpu_error(std::string message);

// Runs work; a device failure inside becomes the GPU-backend error "{label} failed: {what}".
// Other errors pass unchanged.
template <class F>
auto scoped(std::string_view label, F&& work) -> decltype(work());

[[noreturn]] void throw_scoped(std::string_view label, const DeviceFailure& failure);

namespace detail {
struct Device;
struct BufferState;
struct BindGroupState;
struct CommandsState;
struct Access;
}  // namespace detail

class Buffer {
 public:
  Buffer() = default;
  std::uint64_t size() const noexcept { return size_; }
  BufferKind kind() const noexcept { return kind_; }

 private:
  friend class Context;
  friend struct detail::Access;
  std::shared_ptr<detail::BufferState> state_;
  std::uint64_t size_ = 0;
  BufferKind kind_ = BufferKind::Storage;
};

// Buffers bound to one kernel's bindings 0, 1, ...
class BindGroup {
 public:
  BindGroup() = default;
  Kernel kernel() const noexcept { return kernel_; }

 private:
  friend class Context;
  friend struct detail::Access;
  std::shared_ptr<detail::BindGroupState> state_;
  Kernel kernel_ = Kernel::HistGather;
};

// A command buffer with its fence; used by one thread at a time.
class Commands {
 private:
  friend class Context;
  std::shared_ptr<detail::CommandsState> state_;
};

struct Dispatch {
  const BindGroup* group;
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  std::uint32_t z = 1;
};

struct Copy {
  const Buffer* from;
  const Buffer* to;
  std::uint64_t to_offset = 0;
  std::uint64_t bytes = 0;
};

using Step = std::variant<Dispatch, Copy>;

// A linear kernel's grid for `groups` workgroups: up to 65535 in x, further rows in y.
Dispatch linear_grid(const BindGroup& group, std::uint64_t groups);

struct Limits {
  std::uint64_t storage_binding = 0;  // largest storage binding
  std::uint64_t buffer = 0;           // largest buffer
};

struct ContextOptions {
  std::string library = "libvulkan.so.1";
  std::optional<std::string> adapter_filter;
  bool low_power = false;

  // The filter and power preference from the environment.
  static ContextOptions from_environment();
};

class Context {
 public:
  // The process-wide context, created by the first caller; every later caller sees the same
  // context or the same failure text. In a forked child: the fork text.
  static std::variant<const Context*, std::string> shared();
  // The same, throwing the GPU-backend error with the failure text.
  static const Context& get();

  // A context of its own, or the failure text. The process-wide one is made by this.
  static std::variant<std::unique_ptr<Context>, std::string> create(const ContextOptions& options);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  const std::string& adapter_name() const noexcept { return adapter_name_; }
  DeviceType adapter_type() const noexcept { return adapter_type_; }
  // Empty when the addition-order probe passed.
  const std::string& probe_finding() const noexcept { return probe_finding_; }
  const Limits& limits() const noexcept { return limits_; }

  // False in a process forked after the context was made: there the device is not ours.
  bool usable() const noexcept;

  // Invalid data when a storage buffer of `size` bytes passes the adapter's limits.
  void check_storage(std::string_view label, std::uint64_t size) const;
  // Invalid data when a read-back buffer passes the buffer limit.
  void check_readback(std::string_view label, std::uint64_t size) const;

  // A storage buffer holding bytes (at least 16 bytes long, zero-padded), after the limit check.
  Buffer storage_init(std::string_view label, std::span<const std::byte> bytes) const;
  // A buffer of max(size, 16) bytes, contents undefined; the caller checks the limits.
  Buffer buffer(std::string_view label, std::uint64_t size, BufferKind kind) const;
  BindGroup bind(Kernel kernel, std::initializer_list<const Buffer*> buffers) const;
  Commands commands() const;

  // Host-written buffers (HostWrite, Args) are mapped: writes land before the next
  // submission that reads them. The caller keeps submissions that read the buffer away.
  std::span<std::byte> mapped(const Buffer& buffer) const;
  void write(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes) const;

  // Records the steps in order, with the barriers between them, submits and waits. Errors:
  // "a wgpu command failed: {}", "waiting for the GPU failed: {}", "the wgpu device
  // reported: {}" (once an uncaptured device error was reported, every submission fails).
  void submit(Commands& commands, std::span<const Step> steps) const;

  // Copies the first out.size() bytes of a read-back buffer after its submission finished.
  void read_back(const Buffer& buffer, std::span<std::byte> out) const;

  // Records the first uncaptured device error (device loss); later ones are dropped.
  void report_uncaptured(std::string text) const;

  // The addition-order probe over the forest kernel: empty when this adapter adds floats
  // in kernel order, else the finding. Never fails otherwise.
  std::string probe_addition_order() const;

 private:
  Context() = default;

  std::string adapter_name_;
  DeviceType adapter_type_ = DeviceType::Other;
  std::string probe_finding_;
  Limits limits_;
  pid_t pid_ = 0;
  std::shared_ptr<detail::Device> device_;
  mutable std::mutex uncaptured_mutex_;
  mutable std::optional<std::string> uncaptured_;
};

template <class F>
auto scoped(std::string_view label, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const DeviceFailure& failure) {
    throw_scoped(label, failure);
  }
}

}  // namespace tervane::backend
