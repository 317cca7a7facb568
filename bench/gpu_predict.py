#!/usr/bin/env python3
"""GPU batch prediction against the CPU and xgboost, in one run.

Trains a 500-round depth-6 reg:squarederror model with tervane and one of the same shape with
xgboost on the same 100,000 x 32 float32 rows, then predicts margins of 1,000,000 rows of the
same distribution:

- `GpuModel.predict(d, "margin")` on whatever adapter is present (its name and type printed);
- `Booster.predict(d, "margin")` at 8 threads (TERVANE_NUM_THREADS, fixed per process);
- xgboost's `inplace_predict(x, predict_type="margin")` at 8 threads.

Each figure is the median of --repeats calls; the GPU's margins are checked against the
CPU's bit for bit. With the C++ benchmark built (build/cpp/gpu_predict, or --split PATH),
it is run on the same model for the time split of a call (row copy, upload, kernel,
read-back) and the bytes sent and read back.

    python3 bench/gpu_predict.py [--rows 1000000] [--train-rows 100000] [--rounds 500]
                                 [--threads 8] [--repeats 3] [--split build/cpp/gpu_predict]
                                 [--omp-passive]

On a CPU adapter (llvmpipe) the GPU times only document the path. xgboost runs with its own
threading settings; --omp-passive makes its OpenMP threads wait passively, for a loaded machine.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after, upper_median_time

ARGS = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ARGS.add_argument("--rows", type=int, default=1_000_000)
ARGS.add_argument("--train-rows", type=int, default=100_000)
ARGS.add_argument("--rounds", type=int, default=500)
ARGS.add_argument("--threads", type=int, default=8)
ARGS.add_argument("--repeats", type=int, default=3)
ARGS.add_argument("--split", default=os.path.join(os.path.dirname(__file__), "..", "build", "cpp", "gpu_predict"))
add_peer_threading(ARGS)
OPTS = ARGS.parse_args()
os.environ["TERVANE_NUM_THREADS"] = str(OPTS.threads)
peer_environ(OPTS.omp_passive)

import numpy as np  # noqa: E402
import xgboost  # noqa: E402

import tervane._tervane as tv  # noqa: E402


COLS = 32


def make_rows(n, rng):
    x = rng.standard_normal((n, COLS), dtype=np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + (x[:, 3] > 0) + 0.5 * x[:, 4]
         + 0.3 * rng.standard_normal(n)).astype(np.float32)
    return x, y


def main():
    print_conditions(OPTS.omp_passive)
    rng = np.random.default_rng(0)
    x_train, y_train = make_rows(OPTS.train_rows, rng)
    x, _ = make_rows(OPTS.rows, rng)
    params = {"max_depth": 6, "eta": 0.1, "max_bin": 256}
    start = time.perf_counter()
    dtrain = tv.DMatrix.dense(x_train, np.nan, {"categorical": None, "label": y_train})
    booster = tv.train({"params": tv.Params(params), "dtrain": dtrain, "num_boost_round": OPTS.rounds})[0]
    print(f"tervane trained {booster.num_trees} trees in {time.perf_counter() - start:.1f} s")
    start = time.perf_counter()
    xgb = xgboost.train({**params, "tree_method": "hist", "nthread": OPTS.threads},
                        xgboost.DMatrix(x_train, label=y_train), num_boost_round=OPTS.rounds)
    print(f"xgboost trained {OPTS.rounds} trees in {time.perf_counter() - start:.1f} s")

    print(f"adapter: {tv.GpuModel.device_name('wgpu')} (available: {tv.GpuModel.available('wgpu')})")
    start = time.perf_counter()
    gpu = booster.to_gpu("wgpu")
    print(f"to_gpu: {1e3 * (time.perf_counter() - start):.1f} ms")
    d = tv.DMatrix.dense(x, np.nan, {"categorical": None})
    cpu = booster.predict(d, "margin")
    same = np.array_equal(gpu.predict(d, "margin").view(np.uint32), cpu.view(np.uint32))
    t_gpu = upper_median_time(lambda: gpu.predict(d, "margin"), OPTS.repeats)
    t_cpu = upper_median_time(lambda: booster.predict(d, "margin"), OPTS.repeats)
    xgb.set_param({"nthread": OPTS.threads})
    xgb.inplace_predict(x[:1000], predict_type="margin")
    t_xgb = upper_median_time(lambda: xgb.inplace_predict(x, predict_type="margin"), OPTS.repeats)
    print(f"rows {OPTS.rows} x {COLS}, {booster.num_trees} trees of depth 6, {OPTS.threads} threads, "
          f"median of {OPTS.repeats}")
    print(f"  GpuModel.predict        {1e3 * t_gpu:9.1f} ms   ({t_gpu / t_cpu:.2f}x Booster.predict)  "
          f"bit-equal to the CPU: {same}")
    print(f"  Booster.predict         {1e3 * t_cpu:9.1f} ms")
    print(f"  xgboost inplace_predict {1e3 * t_xgb:9.1f} ms   (Booster.predict / xgboost: {t_cpu / t_xgb:.2f})")

    if os.path.exists(OPTS.split):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.bin")
            with open(path, "wb") as f:
                f.write(booster.save("binary"))
            print("time split of one call (C++ benchmark, same model):")
            out = subprocess.run([OPTS.split, "--model", path, "--rows", str(OPTS.rows), "--threads",
                                  str(OPTS.threads), "--repeats", str(OPTS.repeats)],
                                 capture_output=True, text=True, check=False)
            sys.stdout.write(out.stdout)
            sys.stderr.write(out.stderr)
    print_load_after()


if __name__ == "__main__":
    main()
