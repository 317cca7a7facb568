#pragma once
// Test helpers for code that throws TervaneError.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error.h"

namespace tervane::testing {

// Runs f and returns the TervaneError it throws, or nullopt (and a test failure) if none.
template <class F>
std::optional<TervaneError> error_of(F&& f) {
  try {
    f();
  } catch (const TervaneError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a TervaneError";
  return std::nullopt;
}

// Expects f to throw a TervaneError of `kind` whose display text is `text`.
#define EXPECT_TERVANE_ERROR(expected_kind, expected_text, ...)                                   \
  do {                                                                          \
    auto tervane_err_ = ::tervane::testing::error_of([&] { __VA_ARGS__; });     \
    if (tervane_err_) {                                                         \
      EXPECT_EQ(tervane_err_->kind(), expected_kind);                                    \
      EXPECT_EQ(std::string(tervane_err_->what()), std::string(expected_text));          \
    }                                                                           \
  } while (0)

}  // namespace tervane::testing
