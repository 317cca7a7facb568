#!/usr/bin/env python3
"""One exact-method tree: tervane's ExactTreeBuilder against xgboost tree_method="exact".

Generates 200,000 x 20 float32 normal features with a fixed seed, a copy with 10% of the
cells missing, and a nonlinear label; writes them to temporary raw float32 files; times
xgboost.train(tree_method="exact", max_depth=6) for 2 rounds and for 1 round (a tree costs
the difference; the once-per-run column sort is outside it on both sides), then runs the C++
benchmark bench_exact on the same files and prints both per-tree times and the ratio.
xgboost keeps its own threading settings; --omp-passive makes its OpenMP threads wait
passively, for a loaded machine.

    python3 bench/compare_exact.py --bench build/cpp/bench_exact [--threads 1 8] [--omp-passive]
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


def xgb_tree_seconds(dtrain, threads, repeats):
    params = {"tree_method": "exact", "max_depth": 6, "nthread": threads,
              "objective": "reg:squarederror", "eta": 0.3}
    xgboost.train(params, dtrain, num_boost_round=1)  # warm-up
    one = median_time(lambda: xgboost.train(params, dtrain, num_boost_round=1), repeats)
    two = median_time(lambda: xgboost.train(params, dtrain, num_boost_round=2), repeats)
    return two - one


def run_bench(binary, env, threads, repeats):
    """Returns {(case, threads): seconds}, the median over repetitions."""
    out = subprocess.run(
        [binary, "--benchmark_filter=ExactTree(Dense|Missing)", f"--benchmark_repetitions={repeats}",
         "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name, t = b["run_name"].split("/")[:2]
        case = "dense" if "Dense" in name else "missing"
        if int(t) in threads:
            times[(case, int(t))] = b["real_time"] / 1000.0  # milliseconds
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/cpp/bench_exact")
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
    y = (x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + 0.5 * x[:, 3]
         + 0.1 * rng.standard_normal(args.rows)).astype(np.float32)
    x_missing = x.copy()
    x_missing[rng.random(x.shape) < 0.1] = np.nan

    print_conditions(args.omp_passive)
    xgb = {}
    for case, data in (("dense", x), ("missing", x_missing)):
        dtrain = xgboost.DMatrix(data, label=y)
        for t in args.threads:
            xgb[(case, t)] = xgb_tree_seconds(dtrain, t, args.repeats)

    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for name, data in (("x", x), ("x_missing", x_missing), ("y", y)):
            paths[name] = os.path.join(tmp, name + ".f32")
            data.tofile(paths[name])
        env = dict(os.environ, TERVANE_EXACT_X=paths["x"], TERVANE_EXACT_X_MISSING=paths["x_missing"],
                   TERVANE_EXACT_Y=paths["y"], TERVANE_EXACT_COLS=str(args.cols))
        ours = run_bench(args.bench, env, args.threads, args.repeats)

    print(f"{args.rows} x {args.cols}, depth 6, one tree (median of {args.repeats}); "
          f"xgboost {xgboost.__version__} tree_method=exact")
    print(f"{'case':<9}{'threads':>8}{'xgboost ms':>12}{'tervane ms':>12}{'ratio':>8}")
    for case in ("dense", "missing"):
        for t in args.threads:
            xv, o = xgb[(case, t)], ours[(case, t)]
            print(f"{case:<9}{t:>8}{xv * 1e3:>12.1f}{o * 1e3:>12.1f}{o / xv:>8.2f}")
    print_load_after()
    return 0


if __name__ == "__main__":
    sys.exit(main())
