#pragma once
// The GPU tests run on the machine's adapter (lavapipe in CI). A missing adapter fails them;
// only a build without the Vulkan layer skips them.
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backend/context.h"

namespace tervane::gpu_testing {

// Sets `ctx` to the process's GPU context, or ends the test.
#define TERVANE_REQUIRE_GPU(ctx)                                                         \
  if (!TERVANE_HAVE_VULKAN) GTEST_SKIP() << "built without the Vulkan layer";             \
  const auto ctx##_got = ::tervane::backend::Context::shared();                          \
  ASSERT_TRUE(std::holds_alternative<const ::tervane::backend::Context*>(ctx##_got))     \
      << "no GPU context: " << std::get<std::string>(ctx##_got);                           \
  const ::tervane::backend::Context& ctx = *std::get<const ::tervane::backend::Context*>(ctx##_got); \
  static_cast<void>(ctx)

// The first `bytes` bytes of a buffer, copied through a read-back buffer.
inline std::vector<std::byte> read_buffer(const backend::Context& ctx, const backend::Buffer& buffer,
                                          std::size_t bytes) {
  backend::Buffer readback = ctx.buffer("test readback", bytes, backend::BufferKind::ReadBack);
  backend::Commands commands = ctx.commands();
  const backend::Step copy = backend::Copy{&buffer, &readback, 0, bytes};
  ctx.submit(commands, std::span<const backend::Step>(&copy, 1));
  std::vector<std::byte> out(bytes);
  ctx.read_back(readback, out);
  return out;
}

}  // namespace tervane::gpu_testing
