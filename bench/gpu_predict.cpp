// GPU batch prediction, split into its parts: margins of a 500-tree depth-6 forest of random
// splits over 32 features on 1,000,000 dense float32 rows, on whatever adapter is present,
// beside the model's CPU margins at the same thread count.
//
//   gpu_predict [--threads 8] [--rows 1000000] [--trees 500] [--repeats 3] [--model FILE]
//
// --model names a native binary model of 32 features to use instead of the random forest.
// Prints the adapter (name and type), then one JSON object per measure, each the median of
// the repeats, in milliseconds per call:
//   cpu_margins      BoostedModel::margins_of on the pool
//   gpu_call         GpuModel::predict_margin, all of it
//   plan             shape checks, rounds and starting margins
//   rows_{dense,marker,csr,csr_sparse}  the row copy of every block: dense NaN-missing (one
//                    memcpy), dense with another marker, full CSR rows and CSR rows without
//                    one cell in ten (the per-row fill), with GB/s of rows written and the
//                    ratio to a plain memcpy of the same bytes
//   upload           writing every block's rows, margins and arguments into the device buffers
//   kernel           submitting the blocks and waiting for them (kernel and copies), upload
//                    excluded
//   readback         the one read-back of all margins
//   host_share       plan + row copy + upload against cpu_margins: the host's share of a call
// and the bytes sent and read back per call.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "../tests/cpp/tree_testing.h"
#include "backend/context.h"
#include "backend/shared.h"
#include "backend/wgpu.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "parallel/thread_pool.h"
#include "rng.h"

namespace {

using tervane::backend::BlockShape;
using tervane::backend::Context;
using tervane::backend::GpuModel;
using tervane::backend::PredictArgs;
using tervane::backend::PredictBuffers;
using tervane::data::DMatrix;
using tervane::model::Iterations;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCols = 32;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class F>
double timed(std::uint64_t repeats, F&& f) {
  std::vector<double> times;
  for (std::uint64_t i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(ms_since(start));
  }
  return median(times);
}

// The same cells with -999 as the missing marker, and as CSR.
struct Inputs {
  DMatrix dense;
  DMatrix marker;
  DMatrix csr;
  DMatrix sparse;  // CSR without one cell in ten
};

Inputs inputs(std::uint64_t rows) {
  tervane::Rng rng(7);
  std::vector<float> x(rows * kCols);
  for (float& v : x) v = static_cast<float>(rng.normal_pair().first);
  std::vector<std::uint64_t> indptr(rows + 1);
  std::vector<std::uint32_t> indices(rows * kCols);
  for (std::uint64_t r = 0; r <= rows; ++r) indptr[r] = r * kCols;
  for (std::uint64_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(i % kCols);
  std::vector<float> values = x;
  std::vector<std::uint64_t> sparse_ptr{0};
  std::vector<std::uint32_t> sparse_indices;
  std::vector<float> sparse_values;
  for (std::uint64_t i = 0; i < x.size(); ++i) {
    if (i % 10 != 3) {
      sparse_indices.push_back(static_cast<std::uint32_t>(i % kCols));
      sparse_values.push_back(x[i]);
    }
    if (i % kCols == kCols - 1) sparse_ptr.push_back(sparse_indices.size());
  }
  DMatrix sparse = DMatrix::from_csr(std::move(sparse_ptr), std::move(sparse_indices), std::move(sparse_values), kCols);
  DMatrix marker = DMatrix::from_dense_with_missing(x, rows, kCols, -999.0f);
  DMatrix csr = DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), kCols);
  return {DMatrix::from_dense_vec(std::move(x), rows, kCols), std::move(marker), std::move(csr), std::move(sparse)};
}

tervane::model::BoostedModel forest(const std::vector<float>& sample, std::uint64_t trees, const std::string& path) {
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return tervane::model::BoostedModel::decode(bytes);
  }
  tervane::Rng rng(2024);
  tervane::testing::RandomTreeOptions o;
  o.depth = 6;
  std::vector<tervane::tree::RegTree> v;
  for (std::uint64_t t = 0; t < trees; ++t) v.push_back(tervane::testing::random_tree(rng, sample, kCols, o));
  return tervane::testing::model_of(std::move(v), kCols);
}

void row(const char* name, double ms, const char* extra = "") {
  std::printf("{\"measure\": \"%s\", \"ms\": %.2f%s}\n", name, ms, extra);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t threads = 8, rows = 1000000, trees = 500, repeats = 3;
  std::string model_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--threads") threads = std::stoull(value);
    if (key == "--rows") rows = std::stoull(value);
    if (key == "--trees") trees = std::stoull(value);
    if (key == "--repeats") repeats = std::stoull(value);
    if (key == "--model") model_path = value;
  }
  const auto got = Context::shared();
  if (const auto* text = std::get_if<std::string>(&got)) {
    std::printf("adapter: none (%s)\n", text->c_str());
    return 1;
  }
  const Context& ctx = *std::get<const Context*>(got);
  std::printf("adapter: %s (%s)\n", ctx.adapter_name().c_str(),
              std::string(tervane::backend::device_type_name(ctx.adapter_type())).c_str());
  const Inputs in = inputs(rows);
  const auto& dense_values = std::get<tervane::data::DenseStorage>(in.dense.storage()).values;
  const std::vector<float> sample(dense_values.data(), dense_values.data() + std::min<std::uint64_t>(rows, 20000) * kCols);
  const tervane::model::BoostedModel model = forest(sample, trees, model_path);
  const GpuModel gpu = model.to_wgpu();
  auto pool = tervane::parallel::ThreadPool::build(threads);

  pool->install([&] {
    const double cpu = timed(repeats, [&] { (void)model.margins_of(tervane::data::Rows::matrix(in.dense), Iterations::all()); });
    row("cpu_margins", cpu);
    const auto want = model.margins_of(tervane::data::Rows::matrix(in.dense), Iterations::all()).values;
    const auto once = gpu.predict_margin(in.dense, Iterations::all()).values;
    const bool same = once.size() == want.size() && std::memcmp(once.data(), want.data(), 4 * want.size()) == 0;
    row("gpu_call", timed(repeats, [&] { (void)gpu.predict_margin(in.dense, Iterations::all()); }),
        same ? ", \"same_as_cpu\": true" : ", \"same_as_cpu\": false");

    const double plan = timed(repeats, [&] { (void)tervane::backend::shared::plan_margins(model, in.dense, Iterations::all()); });
    row("plan", plan);

    const std::uint64_t block = std::min<std::uint64_t>(rows, tervane::backend::kMaxBlockRows);
    std::vector<float> host(block * kCols);
    const double copy = timed(repeats, [&] {
      for (std::uint64_t s = 0; s < rows; s += block) {
        const std::uint64_t n = std::min(block, rows - s);
        std::memcpy(host.data(), dense_values.data() + s * kCols, n * kCols * 4);
      }
    });
    const double gb = static_cast<double>(rows * kCols * 4) / 1e9;
    double dense_ms = 0.0;
    for (const auto& [name, matrix] : {std::pair<const char*, const DMatrix*>{"rows_dense", &in.dense},
                                       {"rows_marker", &in.marker}, {"rows_csr", &in.csr},
                                       {"rows_csr_sparse", &in.sparse}}) {
      const double ms = timed(repeats, [&] {
        for (std::uint64_t s = 0; s < rows; s += block) {
          const std::uint64_t n = std::min(block, rows - s);
          tervane::backend::shared::materialize_rows(*matrix, s, std::span<float>(host).first(n * kCols));
        }
      });
      if (dense_ms == 0.0) dense_ms = ms;
      char extra[128];
      std::snprintf(extra, sizeof extra, ", \"GB_per_s\": %.2f, \"vs_memcpy\": %.2f", gb / (ms / 1e3), copy / ms);
      row(name, ms, extra);
    }

    // One block after another as the call runs them, the queue writes timed apart.
    PredictBuffers set = gpu.checkout(BlockShape{block, kCols, model.n_outputs, rows});
    const auto plan_result = tervane::backend::shared::plan_margins(model, in.dense, Iterations::all());
    const auto& start = std::get<tervane::backend::shared::GpuPlan>(plan_result);
    std::vector<double> uploads, runs, reads;
    std::vector<float> margins(rows * model.n_outputs);
    for (std::uint64_t rep = 0; rep < repeats; ++rep) {
      double upload = 0.0, run = 0.0;
      for (std::uint64_t s = 0; s < rows; s += block) {
        const std::uint64_t n = std::min(block, rows - s);
        const std::span<const float> rows_block(dense_values.data() + s * kCols, n * kCols);
        const std::span<const float> margin_block = std::span<const float>(start.margins).subspan(s * model.n_outputs, n * model.n_outputs);
        auto t0 = Clock::now();
        ctx.write(set.rows, 0, std::as_bytes(rows_block));
        ctx.write(set.margins, 0, std::as_bytes(margin_block));
        upload += ms_since(t0);
        PredictArgs args;
        args.n_rows = static_cast<std::uint32_t>(n);
        args.n_cols = kCols;
        args.k = static_cast<std::uint32_t>(model.n_outputs);
        args.tree_begin = static_cast<std::uint32_t>(start.tree_begin);
        args.tree_end = static_cast<std::uint32_t>(start.tree_end);
        t0 = Clock::now();
        set.run_block(ctx, args, rows_block, margin_block, s);
        run += ms_since(t0);
      }
      uploads.push_back(upload);
      runs.push_back(run - upload);
      const auto t0 = Clock::now();
      set.read_margins(ctx, margins);
      reads.push_back(ms_since(t0));
    }
    gpu.checkin(std::move(set));
    const double upload = median(uploads);
    row("upload", upload);
    row("kernel", median(runs));
    row("readback", median(reads));
    char extra[96];
    const double host_ms = plan + dense_ms + upload;
    std::snprintf(extra, sizeof extra, ", \"vs_cpu_margins\": %.3f", host_ms / cpu);
    row("host_share", host_ms, extra);
    const std::uint64_t blocks = (rows + block - 1) / block;
    std::printf("{\"bytes_up_per_call\": %llu, \"bytes_down_per_call\": %llu, \"blocks\": %llu}\n",
                static_cast<unsigned long long>(rows * kCols * 4 + rows * model.n_outputs * 4 + 32 * blocks),
                static_cast<unsigned long long>(rows * model.n_outputs * 4), static_cast<unsigned long long>(blocks));
  });
  return 0;
}
