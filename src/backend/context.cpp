/*
 * Holds the process-wide context and the small helpers around it: error wrapping, grid sizing,
 * environment options and limit checks. Context::shared creates the context once through
 * Context::create with options from the environment, and keeps either the context or the failure
 * text in one cell. On every call it also checks that the process has not forked since. get turns
 * a stored text into a thrown error. report_uncaptured records the first device error, which
 * submit then reports.
 */
#include "backend/context.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "backend/adapter.h"

namespace tervane::backend {
namespace {

// CONTEXT: created once, never reset; held until the process ends.
struct Cell {
  std::once_flag once;
  std::variant<std::unique_ptr<Context>, std::string> value;
};

Cell& cell() {
  // Allocated and never freed, so the context outlives static destructors at exit.
  static Cell* c = new Cell();
  return *c;
}

}  // namespace

TervaneError gpu_error(std::string message) {
  return TervaneError(TervaneError::GpuBackend{std::move(message)});
}

void throw_scoped(std::string_view label, const DeviceFailure& failure) {
  throw gpu_error(fmt::format("{} failed: {}", label, failure.what));
}

Dispatch linear_grid(const BindGroup& group, std::uint64_t groups) {
  groups = std::max<std::uint64_t>(groups, 1);
  const std::uint64_t x = std::min<std::uint64_t>(groups, kMaxGroupsX);
  // Rounds up: 70000 groups give x = 65535 and y = 2, a grid of 131070 groups, so the grid can
  // exceed the count asked for. Zero groups become one.
  const std::uint64_t y = (groups + kMaxGroupsX - 1) / kMaxGroupsX;
  return Dispatch{&group, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1};
}

ContextOptions ContextOptions::from_environment() {
  ContextOptions options;
  options.adapter_filter = adapter_filter_from(std::getenv(kAdapterFilterVariable));
  const char* power = std::getenv(kPowerPreferenceVariable);
  // Any other value, including an unset variable, keeps the default preference.
  options.low_power = power != nullptr && std::string_view(power) == "low-power";
  return options;
}

std::variant<const Context*, std::string> Context::shared() {
  Cell& c = cell();
  std::call_once(c.once, [&c] { c.value = create(ContextOptions::from_environment()); });
  if (const auto* text = std::get_if<std::string>(&c.value)) return *text;
  const Context* ctx = std::get<std::unique_ptr<Context>>(c.value).get();
  // Checked on every call, not only at creation, because a fork can happen after the context was
  // made.
  if (!ctx->usable()) {
    return fmt::format("the GPU context was created in process {} and cannot be used after a fork",
                       ctx->pid_);
  }
  return ctx;
}

const Context& Context::get() {
  auto got = shared();
  if (auto* text = std::get_if<std::string>(&got)) throw gpu_error(std::move(*text));
  return *std::get<const Context*>(got);
}

Context::~Context() = default;

bool Context::usable() const noexcept { return getpid() == pid_; }

void Context::check_storage(std::string_view label, std::uint64_t size) const {
  if (size > limits_.storage_binding || size > limits_.buffer) {
    throw TervaneError::invalid_data(
        "data", fmt::format("the {} buffer ({} bytes) exceeds the wgpu adapter's storage binding limit ({} bytes)",
                            label, size, limits_.storage_binding));
  }
}

void Context::check_readback(std::string_view label, std::uint64_t size) const {
  if (size > limits_.buffer) {
    throw TervaneError::invalid_data(
        "data", fmt::format("the {} readback ({} bytes) exceeds the wgpu adapter's buffer limit ({} bytes)",
                            label, size, limits_.buffer));
  }
}

void Context::report_uncaptured(std::string text) const {
  std::lock_guard<std::mutex> lock(uncaptured_mutex_);
  // The first text wins; the mutex lets submits on other threads read it at the same time.
  if (!uncaptured_) uncaptured_ = std::move(text);
}

}  // namespace tervane::backend
