#pragma once
// Test helpers for code that throws TervaneError or reads memory another thread writes.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <thread>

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

// Calls `call()` `rounds` times while another thread keeps flipping the middle value of
// `values` between `good` and `bad`: a reader that checks and then reads again is caught.
template <class Call>
void while_flipping(std::span<float> values, float good, float bad, Call&& call, int rounds = 300) {
  std::atomic<bool> stop{false};
  std::atomic_ref<float> cell(values[values.size() / 2]);
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      cell.store(bad, std::memory_order_relaxed);
      cell.store(good, std::memory_order_relaxed);
    }
  });
  for (int round = 0; round < rounds; ++round) call();
  stop.store(true);
  writer.join();
}

}  // namespace tervane::testing
