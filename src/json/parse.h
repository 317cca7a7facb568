#pragma once
// Text to value tree.
#include <optional>
#include <string_view>

#include "json/value.h"

namespace tervane::json {

// Parses a whole JSON document (UTF-8) into a tree; only whitespace may follow it
// ("trailing characters"). Syntax errors are json::Error with positions; nesting is
// limited to 127 levels ("recursion limit exceeded").
Value parse(std::string_view text);

// The whole text as one JSON number literal (no whitespace): U64, I64 or F64 as the
// reader gives it; nullopt when the text is not exactly a number or is beyond the
// float64 range.
std::optional<Value> parse_number(std::string_view text);

}  // namespace tervane::json
