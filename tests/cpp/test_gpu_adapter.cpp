// Adapter choice over made-up adapter tables: ranks, power preference, the filter, and the
// failure texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/adapter.h"

namespace tervane::backend {
namespace {

using Choice = std::variant<std::size_t, std::string>;

// Checks adapter selection over hand-built adapter lists by comparing choose_adapter's result with
// the index it should pick or the exact failure text. The table covers the ranking by device type,
// the low-power preference, passing over adapters without 64-bit shader integers, and the name
// filter, including how the filter is escaped in error texts. A second test checks how the filter
// variable's raw value is read.
TEST(AdapterChoice, RanksFiltersAndTexts) {
  const AdapterInfo discrete_a{"GPU A", DeviceType::DiscreteGpu, true};
  const AdapterInfo discrete_b{"GPU B", DeviceType::DiscreteGpu, true};
  const AdapterInfo integrated{"Intel Iris", DeviceType::IntegratedGpu, true};
  const AdapterInfo cpu{"llvmpipe", DeviceType::Cpu, true};
  const AdapterInfo other{"Other thing", DeviceType::Other, true};
  const AdapterInfo virt{"Virtual thing", DeviceType::VirtualGpu, true};
  const AdapterInfo no_int64{"NVIDIA GTX 1", DeviceType::DiscreteGpu, false};
  const AdapterInfo no_int64_cpu{"old cpu", DeviceType::Cpu, false};
  // Each case pairs an adapter list, an optional filter and the power preference with the expected
  // index or text.
  struct Case {
    std::vector<AdapterInfo> adapters;
    std::optional<std::string> filter;
    bool low_power;
    Choice want;
  };
  // From the expected indexes: of two equal discrete adapters the first wins (0); discrete beats
  // integrated (1) unless low power is asked (0); of cpu, virt and other, Other wins (2); adapters
  // without int64 are passed over, and when none remain the text lists every adapter found.
  const std::vector<Case> cases = {
      {{}, std::nullopt, false, std::string(kNoAdapterText)},
      {{discrete_a, discrete_b}, std::nullopt, false, std::size_t{0}},
      {{integrated, discrete_a}, std::nullopt, false, std::size_t{1}},
      {{integrated, discrete_a}, std::nullopt, true, std::size_t{0}},
      {{cpu}, std::nullopt, false, std::size_t{0}},
      {{cpu, virt, other}, std::nullopt, false, std::size_t{2}},
      {{no_int64, cpu}, std::nullopt, false, std::size_t{1}},
      {{no_int64, no_int64_cpu}, std::nullopt, false,
       std::string("no wgpu adapter offers 64-bit shader integers (found: NVIDIA GTX 1 (DiscreteGpu, "
                   "Vulkan), old cpu (Cpu, Vulkan))")},
      // The filter takes the first match whatever its type, and fails when it lacks int64.
      {{discrete_a, cpu}, std::string("LLVM"), false, std::size_t{1}},
      {{cpu, no_int64}, std::string("gtx"), false,
       std::string("wgpu adapter NVIDIA GTX 1 has no 64-bit shader integers (SHADER_INT64)")},
      {{no_int64, discrete_a}, std::string(""), false,
       std::string("wgpu adapter NVIDIA GTX 1 has no 64-bit shader integers (SHADER_INT64)")},
      {{cpu, discrete_a}, std::string(""), false, std::size_t{0}},
      {{cpu}, std::string("radeon"), false, std::string("no wgpu adapter matches TERVANE_WGPU_ADAPTER=\"radeon\"")},
      {{cpu}, std::string("a\"b\\c\n\x01"), false,
       std::string("no wgpu adapter matches TERVANE_WGPU_ADAPTER=\"a\\\"b\\\\c\\n\\u0001\"")},
  };
  // The case number is printed so a failure names its row.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(choose_adapter(c.adapters, c.filter, c.low_power), c.want) << "case " << i;
  }
}

TEST(AdapterChoice, FilterVariable) {
  // An unset variable gives no filter, and so does the value on the next line, while an empty
  // value stays an empty filter.
  EXPECT_EQ(adapter_filter_from(nullptr), std::nullopt);
  EXPECT_EQ(adapter_filter_from("\xff\xfe"), std::nullopt);
  EXPECT_EQ(adapter_filter_from(""), std::optional<std::string>(""));
  // Other bytes come back unchanged.
  EXPECT_EQ(adapter_filter_from("llvmpipe \xc3\xa9"), std::optional<std::string>("llvmpipe \xc3\xa9"));
}

}  // namespace
}  // namespace tervane::backend
