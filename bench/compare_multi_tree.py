#!/usr/bin/env python3
"""One multi-output tree: tervane's MultiTreeBuilder against xgboost multi_output_tree.

Generates 200,000 x 20 float32 normal features and 5 nonlinear targets with a fixed seed,
writes them to temporary raw float32 files, times xgboost.train(tree_method="hist",
multi_strategy="multi_output_tree", max_depth=6, max_bin=256) for 2 rounds and for 1 round
on a QuantileDMatrix (a tree costs the difference), then runs the C++ benchmark
bench_multi_tree on the same files and prints both per-tree times and the ratio. xgboost
keeps its own threading settings; --omp-passive makes its OpenMP threads wait passively, for a
loaded machine.

    python3 bench/compare_multi_tree.py --bench build/cpp/bench_multi_tree [--threads 1 8] [--omp-passive]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from _timing import (add_peer_threading, median_time, omp_passive_in_argv, peer_environ,
                     print_conditions, print_load_after)

# Before xgboost loads OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import numpy as np  # noqa: E402
import xgboost  # noqa: E402

TARGETS = 5


def xgb_tree_seconds(dtrain, threads, repeats):
    params = {"tree_method": "hist", "multi_strategy": "multi_output_tree", "max_depth": 6,
              "max_bin": 256, "nthread": threads, "objective": "reg:squarederror", "eta": 0.3}
    xgboost.train(params, dtrain, num_boost_round=1)  # warm-up
    one = median_time(lambda: xgboost.train(params, dtrain, num_boost_round=1), repeats)
    two = median_time(lambda: xgboost.train(params, dtrain, num_boost_round=2), repeats)
    return two - one


def run_bench(binary, env, threads, repeats):
    """Returns {threads: seconds}, the median over repetitions."""
    out = subprocess.run(
        [binary, f"--benchmark_repetitions={repeats}", "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        t = int(b["run_name"].split("/")[1])
        if t in threads:
            times[t] = b["real_time"] / 1000.0  # milliseconds
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/cpp/bench_multi_tree")
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    add_peer_threading(parser)
    args = parser.parse_args()
    if args.repeats < 2:
        # The times are the benchmark's medians, which it reports from two repetitions on.
        parser.error("--repeats must be at least 2")

    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    y = np.stack([x[:, t] * x[:, t + 1] + np.sin(x[:, t + 2]) + 0.1 * rng.standard_normal(args.rows)
                  for t in range(TARGETS)], axis=1).astype(np.float32)

    dtrain = xgboost.QuantileDMatrix(x, label=y, max_bin=256)
    print_conditions(args.omp_passive)
    xgb = {t: xgb_tree_seconds(dtrain, t, args.repeats) for t in args.threads}

    with tempfile.TemporaryDirectory() as tmp:
        x_path = os.path.join(tmp, "x.f32")
        y_path = os.path.join(tmp, "y.f32")
        x.tofile(x_path)
        y.tofile(y_path)
        env = dict(os.environ, TERVANE_MULTI_X=x_path, TERVANE_MULTI_Y=y_path,
                   TERVANE_MULTI_COLS=str(args.cols))
        ours = run_bench(args.bench, env, args.threads, args.repeats)

    print(f"{args.rows} x {args.cols}, {TARGETS} targets, depth 6, max_bin 256, one tree "
          f"(median of {args.repeats}); xgboost {xgboost.__version__} multi_output_tree")
    print(f"{'threads':>8}{'xgboost ms':>12}{'tervane ms':>12}{'ratio':>8}")
    for t in args.threads:
        print(f"{t:>8}{xgb[t] * 1e3:>12.1f}{ours[t] * 1e3:>12.1f}{ours[t] / xgb[t]:>8.2f}")
    print_load_after()
    return 0


if __name__ == "__main__":
    sys.exit(main())
