#pragma once
// Quoted string literals: the one escaping rule for JSON strings and for texts quoted
// in messages. Quote and backslash are escaped with a backslash; backspace, tab, line
// feed, form feed and carriage return as \b \t \n \f \r; other bytes below 0x20 as
// \u00XX with lower-case hex; every other byte is copied as it is.
#include <string>
#include <string_view>

namespace tervane::text {

// The text in double quotes, escaped: quoted("a\"b") == "\"a\\\"b\"".
std::string quoted(std::string_view text);

// Appends quoted(text) to out.
void append_quoted(std::string& out, std::string_view text);

}  // namespace tervane::text
