/*
 * Builds the what() text once at construction, adding the position only when the line is nonzero.
 */
#include "json/error.h"

#include <fmt/format.h>

namespace tervane::json {

Error::Error(std::string message, std::uint64_t line, std::uint64_t column)
    : message_(std::move(message)), line_(line), column_(column) {
  text_ = line_ == 0 ? message_ : fmt::format("{} at line {} column {}", message_, line_, column_);
}

}  // namespace tervane::json
