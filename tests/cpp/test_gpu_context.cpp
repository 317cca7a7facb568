// The GPU context on the machine's adapter: creation and its failure texts, the services
// (buffers, submissions, read-back, scopes, the sticky device error), the no-driver process
// and forked children.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/adapter.h"
#include "backend/context.h"
#include "backend/predict_buffers.h"
#include "backend/wgpu_hist.h"
#include "data_testing.h"
#include "gpu_testing.h"
#include "test_hist_support.h"

namespace tervane::backend {
namespace {

using gpu_testing::kPassed;
using gpu_testing::read_buffer;
using gpu_testing::run_test_process;

// Exercises the GPU context on the machine's adapter: creation and its failure texts, buffers,
// host writes, submitted copies and read-back, size limits, scoped error wrapping, the dispatch
// grid and the sticky uncaptured error. States that would spoil a process, such as no visible
// driver, run as disabled tests in a child started by run_test_process, which compares its exit
// code with kPassed. The fork test builds a backend, forks, and checks that the child refuses the
// parent's device and falls back to the CPU. text_of returns a create result's failure text, or an
// empty string when a context was made.
std::string text_of(const std::variant<std::unique_ptr<Context>, std::string>& made) {
  if (const auto* text = std::get_if<std::string>(&made)) return *text;
  return "";
}

TEST(GpuContext, ProcessContextAndProbe) {
  TERVANE_REQUIRE_GPU(ctx);
  // The macro's context is the one Context::get returns for the whole process.
  EXPECT_EQ(&Context::get(), &ctx);
  EXPECT_FALSE(ctx.adapter_name().empty());
  EXPECT_EQ(ctx.probe_finding(), "") << "the adapter failed the addition-order probe";
  EXPECT_TRUE(ctx.usable());
  // The test expects the whole-buffer limit to be at least the storage binding limit.
  EXPECT_GE(ctx.limits().buffer, ctx.limits().storage_binding);
}

TEST(GpuContext, CreationFailures) {
  TERVANE_REQUIRE_GPU(ctx);
  ContextOptions missing;
  // A library that cannot be loaded yields the same text as finding no adapter.
  missing.library = "libtervane-no-such-vulkan.so.1";
  EXPECT_EQ(text_of(Context::create(missing)), kNoAdapterText);

  ContextOptions unmatched;
  // A filter that matches nothing is quoted back in the text.
  unmatched.adapter_filter = "no such adapter";
  EXPECT_EQ(text_of(Context::create(unmatched)),
            "no wgpu adapter matches TERVANE_WGPU_ADAPTER=\"no such adapter\"");

  // An empty filter takes the first adapter; a filter matches case-insensitively.
  for (const std::string& filter : {std::string(), ctx.adapter_name().substr(0, 4)}) {
    ContextOptions options;
    options.adapter_filter = filter;
    auto made = Context::create(options);
    // Each filter must yield a context; otherwise the failure text is printed.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Context>>(made)) << text_of(made);
  }
}

TEST(GpuContext, BuffersSubmissionsAndReadBack) {
  TERVANE_REQUIRE_GPU(ctx);
  const std::vector<std::uint8_t> four = {1, 2, 3, 4};
  const Buffer small = ctx.storage_init("tiny", std::as_bytes(std::span<const std::uint8_t>(four)));
  // Four bytes of initial data give a 16-byte buffer whose tail reads back as zeros.
  EXPECT_EQ(small.size(), 16u);
  std::vector<std::byte> want(16, std::byte{0});
  for (int i = 0; i < 4; ++i) want[i] = std::byte(four[i]);
  EXPECT_EQ(read_buffer(ctx, small, 16), want);

  // Host writes land before the next submission; copies go to the given offset.
  const Buffer host = ctx.buffer("host", 8, BufferKind::HostWrite);
  // The two words go to host byte offsets 4 and 8; after the copy they read back as words 5 and 6,
  // bytes 20 and 24 of readback, so host byte k lands at readback byte 16 + k.
  const std::vector<std::uint32_t> words = {0xDEADBEEFu, 7u};
  ctx.write(host, 4, std::as_bytes(std::span<const std::uint32_t>(words)));
  Buffer readback = ctx.buffer("readback", 32, BufferKind::ReadBack);
  Commands commands = ctx.commands();
  const Step copy = Copy{&host, &readback, 16, 12};
  ctx.submit(commands, std::span<const Step>(&copy, 1));
  // got holds 8 words, the readback buffer's 32 bytes.
  std::vector<std::uint32_t> got(8);
  ctx.read_back(readback, std::as_writable_bytes(std::span<std::uint32_t>(got)));
  EXPECT_EQ(got[5], 0xDEADBEEFu);
  EXPECT_EQ(got[6], 7u);
}

TEST(GpuContext, LimitTextsAndScopes) {
  TERVANE_REQUIRE_GPU(ctx);
  const std::uint64_t limit = ctx.limits().storage_binding;
  // One byte past the storage binding limit is refused as invalid data, with the label and both
  // sizes in the text.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       fmt::format("invalid data: the chain nodes buffer ({} bytes) exceeds the wgpu "
                                   "adapter's storage binding limit ({} bytes)",
                                   limit + 1, limit),
                       ctx.check_storage("chain nodes", limit + 1));
  // An overflowing size counts as over every limit.
  EXPECT_EQ(buffer_bytes(std::uint64_t{1} << 40, std::uint64_t{1} << 30), std::numeric_limits<std::uint64_t>::max());
  // 3 and 4 give 16 bytes, more than their product of 12.
  EXPECT_EQ(buffer_bytes(3, 4), 16u);
  // The saturated size is checked against the whole-buffer limit and reported as the maximum
  // value.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                       fmt::format("invalid data: the histogram readback ({} bytes) exceeds the wgpu "
                                   "adapter's buffer limit ({} bytes)",
                                   std::numeric_limits<std::uint64_t>::max(), ctx.limits().buffer),
                       ctx.check_readback("histogram", buffer_bytes(std::uint64_t{1} << 40, std::uint64_t{1} << 30)));

  // scoped turns a DeviceFailure into a GPU backend error prefixed with the label, lets a
  // TervaneError through as it is, and returns the lambda's value when nothing is thrown.
  EXPECT_TERVANE_ERROR(ErrorKind::GpuBackend, "GPU backend error: uploading the bin store failed: VK_ERROR_OUT_OF_DEVICE_MEMORY",
                       scoped("uploading the bin store", [] { throw DeviceFailure{"VK_ERROR_OUT_OF_DEVICE_MEMORY"}; }));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, "invalid data: x",
                       scoped("a label", [] { throw TervaneError::invalid_data("data", "x"); }));
  EXPECT_EQ(scoped("a label", [] { return 5; }), 5);
}

TEST(GpuContext, LinearGrid) {
  // A default BindGroup is enough, since only the dispatch sizes are checked.
  const BindGroup group;
  struct Case {
    std::uint64_t groups;
    std::uint32_t x, y;
  };
  // 64 rows: 1 group; 65 rows: 2; 262144 rows: 4096; past one grid row: a second row.
  for (const Case c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{2, 2, 1}, Case{4096, 4096, 1}, Case{65535, 65535, 1},
                       Case{65536, 65535, 2}, Case{131071, 65535, 3}}) {
    // x holds at most 65535 groups and y counts the grid rows needed: 65536 groups need 2, and
    // 131071 = 2 × 65535 + 1 need 3; zero groups still give a 1 × 1 dispatch.
    const Dispatch d = linear_grid(group, c.groups);
    EXPECT_EQ(d.x, c.x) << c.groups;
    EXPECT_EQ(d.y, c.y) << c.groups;
    EXPECT_EQ(d.z, 1u);
  }
}

TEST(GpuContext, UncapturedErrorIsSticky) {
  TERVANE_REQUIRE_GPU(shared);
  // A private context, so the reported errors never reach the process-wide one other tests use.
  auto made = Context::create(ContextOptions::from_environment());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Context>>(made)) << text_of(made);
  const Context& ctx = *std::get<std::unique_ptr<Context>>(made);
  const Buffer buffer = ctx.storage_init("data", std::vector<std::byte>(16));
  // A read before any error succeeds.
  EXPECT_EQ(read_buffer(ctx, buffer, 16).size(), 16u);
  ctx.report_uncaptured("first error");
  ctx.report_uncaptured("second error");
  // Only the first report is kept, and every later use fails with it, not just the next one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TERVANE_ERROR(ErrorKind::GpuBackend, "GPU backend error: the wgpu device reported: first error",
                         read_buffer(ctx, buffer, 16));
  }
}

// Run in its own process by NoDriverProcess, with no Vulkan driver visible.
TEST(GpuProcess, DISABLED_NoDriver) {
  // Both calls to shared must report the same no-adapter text; neither may yield a context.
  const std::string want = std::string(kNoAdapterText);
  for (int i = 0; i < 2; ++i) {
    const auto got = Context::shared();
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), want);
  }
  // Creating a backend without an adapter fails as a GPU backend error carrying the same text.
  const auto index = hist_testing::make_index(hist_testing::LocalBins(2, {0u}), {2}, data::BinWidth::U16,
                                              data::ColumnLayout::Dense);
  EXPECT_TERVANE_ERROR(ErrorKind::GpuBackend, "GPU backend error: " + want, WgpuHistBackend::create(index));
  // _exit ends the child at once with the code the parent checks; any failed expectation gives 1.
  _exit(::testing::Test::HasFailure() ? 1 : kPassed);
}

TEST(GpuContext, NoDriverProcess) {
  // The loader's driver list variables point at a file that does not exist, so the child sees no
  // driver.
  EXPECT_EQ(run_test_process("GpuProcess.DISABLED_NoDriver",
                             {"VK_ICD_FILENAMES=/nonexistent/icd.json", "VK_DRIVER_FILES=/nonexistent/icd.json"}),
            kPassed);
}

// A forked child never touches the parent's device: the context reports the fork, a
// backend built before the fork builds on the CPU, and dropping it there is harmless.
TEST(GpuContext, ForkedChild) {
  TERVANE_REQUIRE_GPU(ctx);
  // 9000 rows over two features of 16 and 5 bins.
  const auto cells = hist_testing::random_bins(9000, {16, 5}, 0.0, 2);
  const auto index = hist_testing::make_index(cells, {16, 5}, data::BinWidth::U16, data::ColumnLayout::Dense);
  const auto grads = hist_testing::random_grads(9000, 3);
  const auto rows = hist_testing::all_rows(9000);
  auto backend = WgpuHistBackend::create(index);
  std::vector<tree::GradStats> hist(index.total_bins());
  backend->prepare(index, grads);
  backend->build(index, rows, grads, hist);
  // The first build ran on the GPU.
  ASSERT_EQ(backend->stats().gpu_nodes, 1u);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // In the child the exit code names the failed check: 1 the shared context text, 2 create did not
  // throw, 3 the error text, 4 the fallback build.
  if (pid == 0) {
    const std::string want = fmt::format(
        "the GPU context was created in process {} and cannot be used after a fork", parent);
    const auto got = Context::shared();
    int code = 0;
    if (!std::holds_alternative<std::string>(got) || std::get<std::string>(got) != want) code = 1;
    try {
      WgpuHistBackend::create(index);
      code = 2;
    } catch (const TervaneError& e) {
      if (std::string(e.what()) != "GPU backend error: " + want) code = 3;
    }
    std::vector<tree::GradStats> child(index.total_bins());
    backend->build(index, rows, grads, child);
    // The backend built before the fork builds on the CPU in the child with the parent's result,
    // and gpu_nodes stays at 1.
    if (backend->stats().gpu_nodes != 1 || backend->stats().cpu_nodes != 1 || child != hist) code = 4;
    // Dropping the backend in the child must not crash before _exit.
    backend.reset();
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The child must have exited normally with code 0.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's device is untouched.
  std::vector<tree::GradStats> again(index.total_bins());
  backend->build(index, rows, grads, again);
  EXPECT_EQ(again, hist);
  // The child's CPU build was counted only in its own memory, so the parent sees a second GPU node
  // and no CPU node.
  EXPECT_EQ(backend->stats().gpu_nodes, 2u);
}

}  // namespace
}  // namespace tervane::backend
