/*
 * Turns text into a JSON Value through TextReader. parse throws on bad text, and parse_number
 * returns nothing instead.
 */
#include "json/parse.h"

#include "json/error.h"
#include "json/text_reader.h"

namespace tervane::json {

Value parse(std::string_view text) {
  TextReader reader(text);
  Value v = reader.read_value();
  // finish must follow read_value so that text left after the value is rejected.
  reader.finish();
  return v;
}

std::optional<Value> parse_number(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Refuses text that does not start with '-' or a digit, or does not end in a digit, such as "+1"
  // or "1.", before any reading.
  if (text.empty() || !(text[0] == '-' || digit(text[0])) || !digit(text.back())) return std::nullopt;
  try {
    TextReader reader(text);
    Value v = reader.read_value();
    reader.finish();
    return v;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace tervane::json
