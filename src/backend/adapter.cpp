/*
 * Picks one adapter from a list of adapter descriptions and names device types, with no Vulkan
 * calls. With a filter, choose_filtered takes the first case-insensitive substring match and fails
 * if that adapter lacks 64-bit shader integers. Without one, choose_adapter ranks every capable
 * adapter by adapter_rank, keeps the lowest, and otherwise builds a failure text listing all
 * adapters. adapter_filter_from turns the raw environment value into the optional filter that
 * choose_adapter takes.
 */
#include "backend/adapter.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/xgboost/unicode_text.h"
#include "text/quote.h"

namespace tervane::backend {
namespace {

// Adapter names are ASCII in practice; other bytes are left as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// The first name containing the filter decides, ignoring ASCII case, and a later capable match is
// never tried. An empty filter matches the first adapter, since find of an empty string returns 0.
std::variant<std::size_t, std::string> choose_filtered(std::span<const AdapterInfo> adapters,
                                                       const std::string& filter) {
  const std::string wanted = lower(filter);
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (lower(adapters[i].name).find(wanted) == std::string::npos) continue;
    if (!adapters[i].shader_int64) {
      return fmt::format("wgpu adapter {} has no 64-bit shader integers (SHADER_INT64)",
                         adapters[i].name);
    }
    return i;
  }
  return fmt::format("no wgpu adapter matches {}={}", kAdapterFilterVariable, text::quoted(filter));
}

}  // namespace

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::DiscreteGpu: return "DiscreteGpu";
    case DeviceType::IntegratedGpu: return "IntegratedGpu";
    case DeviceType::Other: return "Other";
    case DeviceType::VirtualGpu: return "VirtualGpu";
    case DeviceType::Cpu: return "Cpu";
  }
  return "Other";
}

// With low_power false, discrete (0) beats integrated (1); with true the two swap. The trailing
// return covers values outside the enumerators.
int adapter_rank(DeviceType type, bool low_power) {
  switch (type) {
    case DeviceType::DiscreteGpu: return low_power ? 1 : 0;
    case DeviceType::IntegratedGpu: return low_power ? 0 : 1;
    case DeviceType::Other: return 2;
    case DeviceType::VirtualGpu: return 3;
    case DeviceType::Cpu: return 4;
  }
  return 4;
}

std::variant<std::size_t, std::string> choose_adapter(std::span<const AdapterInfo> adapters,
                                                      const std::optional<std::string>& filter,
                                                      bool low_power) {
  if (adapters.empty()) return std::string(kNoAdapterText);
  if (filter) return choose_filtered(adapters, *filter);
  std::optional<std::size_t> best;
  std::string found;
  // The list names every adapter, capable or not, and is used only in the failure text.
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const AdapterInfo& a = adapters[i];
    if (i > 0) found += ", ";
    found += fmt::format("{} ({}, Vulkan)", a.name, device_type_name(a.type));
    if (!a.shader_int64) continue;
    // The strict comparison keeps the earliest of equal ranks: two discrete GPUs at positions 1
    // and 3 give 1.
    if (!best || adapter_rank(a.type, low_power) < adapter_rank(adapters[*best].type, low_power)) {
      best = i;
    }
  }
  if (!best) return fmt::format("no wgpu adapter offers 64-bit shader integers (found: {})", found);
  return *best;
}

std::optional<std::string> adapter_filter_from(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  // Malformed bytes decode to stand-ins above the last code point.
  for (char32_t c : config::xgboost::decode_utf8(text)) {
    if (c > 0x10FFFF) return std::nullopt;
  }
  return std::string(text);
}

}  // namespace tervane::backend
