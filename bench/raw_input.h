#pragma once
// Benchmark rows: a raw float32 file (row-major, NaN for a missing cell) named by an
// environment variable, or normal values generated from a fixed seed, each cell missing with
// probability `absent`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "rng.h"

namespace tervane::bench {

struct RawInput {
  std::vector<float> values;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

// `cols_env` gives the column count (default 32); without `data_env`, `generated_rows` rows.
inline RawInput read_or_generate(const char* data_env, const char* cols_env, std::uint64_t generated_rows,
                                 double absent = 0.0) {
  RawInput in;
  const char* cols = std::getenv(cols_env);
  in.cols = cols ? std::strtoull(cols, nullptr, 10) : 32;
  if (const char* path = std::getenv(data_env)) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) throw std::runtime_error(std::string("cannot open ") + path);
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    in.values.resize(static_cast<std::size_t>(bytes) / sizeof(float));
    if (std::fread(in.values.data(), sizeof(float), in.values.size(), f) != in.values.size())
      throw std::runtime_error(std::string("short read of ") + path);
    std::fclose(f);
  } else {
    Rng rng(2024);
    in.values.resize(generated_rows * in.cols);
    for (float& v : in.values) {
      v = static_cast<float>(rng.normal_pair().first);
      if (absent > 0 && rng.next_f64() < absent) v = std::numeric_limits<float>::quiet_NaN();
    }
  }
  in.rows = in.values.size() / in.cols;
  return in;
}

}  // namespace tervane::bench
