#pragma once
// Which GPU the process uses: the adapter filter (first adapter whose name contains the
// filter, whatever its type) or, without one, the first adapter of the best device-type
// rank among those with 64-bit shader integers. Pure, so that it can be checked over made-up
// adapter tables.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tervane::backend {

enum class DeviceType : std::uint8_t { DiscreteGpu, IntegratedGpu, Other, VirtualGpu, Cpu };

struct AdapterInfo {
  std::string name;
  DeviceType type = DeviceType::Other;
  bool shader_int64 = false;
};

// The environment variables read by the GPU layer.
inline constexpr const char* kAdapterFilterVariable = "TERVANE_WGPU_ADAPTER";
inline constexpr const char* kPowerPreferenceVariable = "TERVANE_WGPU_POWER_PREFERENCE";

inline constexpr std::string_view kNoAdapterText =
    "no wgpu adapter found (no Vulkan, Metal, or DirectX 12 driver)";

std::string_view device_type_name(DeviceType type);

// Lower is better; low_power swaps the discrete and integrated ranks.
int adapter_rank(DeviceType type, bool low_power);

// The chosen adapter's position, or the failure text.
std::variant<std::size_t, std::string> choose_adapter(std::span<const AdapterInfo> adapters,
                                                      const std::optional<std::string>& filter,
                                                      bool low_power);

// The filter variable's value: absent when unset or not valid UTF-8.
std::optional<std::string> adapter_filter_from(const char* value);

}  // namespace tervane::backend
