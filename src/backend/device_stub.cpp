#if !TERVANE_HAVE_VULKAN
// Built without the Vulkan headers: no adapter exists, so no Context is ever made and the
// services below are never reached.
#include "backend/adapter.h"
#include "backend/context.h"
#include "panic.h"

namespace tervane::backend {
namespace {

[[noreturn]] void unreachable() { panic("this build has no GPU layer"); }

}  // namespace

std::variant<std::unique_ptr<Context>, std::string> Context::create(const ContextOptions&) {
  return std::string(kNoAdapterText);
}

Buffer Context::buffer(std::string_view, std::uint64_t, BufferKind) const { unreachable(); }
Buffer Context::storage_init(std::string_view, std::span<const std::byte>) const { unreachable(); }
BindGroup Context::bind(Kernel, std::initializer_list<const Buffer*>) const { unreachable(); }
Commands Context::commands() const { unreachable(); }
std::span<std::byte> Context::mapped(const Buffer&) const { unreachable(); }
void Context::write(const Buffer&, std::uint64_t, std::span<const std::byte>) const { unreachable(); }
void Context::submit(Commands&, std::span<const Step>) const { unreachable(); }
void Context::read_back(const Buffer&, std::span<std::byte>) const { unreachable(); }

}  // namespace tervane::backend
#endif
