#pragma once
// The error of the JSON reader and writer: a message and, when the failure was found in
// text, its position (line and column from 1; column 0 only when the offending byte is
// a line feed). what() is the message, followed by " at line L column C" when the line
// is not 0.
#include <cstdint>
#include <exception>
#include <string>

namespace tervane::json {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::uint64_t line = 0, std::uint64_t column = 0);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  std::uint64_t line() const noexcept { return line_; }
  std::uint64_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }

 private:
  std::string message_;
  std::uint64_t line_;
  std::uint64_t column_;
  std::string text_;
};

}  // namespace tervane::json
