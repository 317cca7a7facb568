#pragma once
// A broken internal invariant. Thrown, never asserted: the operation stops and the
// caller (ultimately the Python module) sees a panic, in release builds too.
#include <stdexcept>
#include <string>

namespace tervane {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void panic(const std::string& what);

}  // namespace tervane

// Invariant check kept in release builds; keep it out of hot loops.
#define TERVANE_CHECK(cond, msg)                                                   \
  do {                                                                             \
    if (!(cond)) [[unlikely]]                                                      \
      ::tervane::panic(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " + (msg)); \
  } while (0)
