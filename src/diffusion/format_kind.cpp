/*
 * Names the two encodings, parses those names back exactly, and guesses an encoding from a
 * buffer's opening bytes without parsing the rest.
 */
#include "diffusion/format_kind.h"

#include <cstddef>

namespace tervane::diffusion {
namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view name(DiffusionFormat format) noexcept {
  switch (format) {
    case DiffusionFormat::Binary:
      return "binary";
    case DiffusionFormat::Json:
      return "json";
  }
  return {};
}

std::optional<DiffusionFormat> format_named(std::string_view text) noexcept {
  if (text == "binary") return DiffusionFormat::Binary;
  if (text == "json") return DiffusionFormat::Json;
  return std::nullopt;
}

std::optional<DiffusionFormat> detect(std::string_view bytes) noexcept {
  if (bytes.size() >= 4) {
    const std::string_view head = bytes.substr(0, 4);
    if (head == std::string_view("\x28\xB5\x2F\xFD", 4) || head == "TVDM" || head == "TVFF") {
      return DiffusionFormat::Binary;
    }
  }
  std::size_t i = 0;
  while (i < bytes.size() && is_ws(bytes[i])) ++i;
  // After optional whitespace the text must open with '{' and have at least one more byte; "{"
  // alone and "[1]" give nothing, while " { }" and "{\"a\":1}" give Json, and "{1" falls through
  // to nothing below.
  if (i >= bytes.size() || bytes[i] != '{' || i + 1 == bytes.size()) return std::nullopt;
  ++i;
  while (i < bytes.size() && is_ws(bytes[i])) ++i;
  if (i == bytes.size()) return std::nullopt;
  if (bytes[i] == '}' || bytes[i] == '"') return DiffusionFormat::Json;
  return std::nullopt;
}

}  // namespace tervane::diffusion
