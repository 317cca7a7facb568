#pragma once
// The GPU tests run on the machine's adapter (lavapipe in CI). A missing adapter fails them;
// only a build without the Vulkan layer skips them.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backend/context.h"

extern char** environ;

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

// Runs one test of this binary in a fresh process with extra environment settings and
// returns its exit status. Such a test ends with _exit(kPassed), so that a filter that
// matches nothing cannot pass.
inline constexpr int kPassed = 7;

inline int run_test_process(const std::string& test, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"tervane_tests", "--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
  std::vector<std::string> vars = env;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& v : vars) envp.push_back(v.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tervane::gpu_testing
