#pragma once
// The two encodings of the generative models (diffusion and forest alike) and their
// recognition from the leading bytes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tervane::diffusion {

enum class DiffusionFormat : std::uint8_t { Binary, Json };

// "binary" or "json".
std::string_view name(DiffusionFormat format) noexcept;
// The format of this exact name, or nothing.
std::optional<DiffusionFormat> format_named(std::string_view name) noexcept;

// Binary for a zstd frame, "TVDM" or "TVFF"; JSON for an object that opens with a key or
// closes at once; nothing otherwise. Looks only at the leading bytes.
std::optional<DiffusionFormat> detect(std::string_view bytes) noexcept;

}  // namespace tervane::diffusion
