#!/usr/bin/env python3
"""Batch prediction: tervane against xgboost and lightgbm on the same data, in one run.

Generates 1,000,000 x 32 float32 normal values with a fixed seed, trains an xgboost and a
lightgbm model of 100 rounds at depth 6 on the first 200,000 of them (labels from a smooth
function plus noise, so the trees grow full), and times xgboost's inplace_predict and lightgbm's predict on the
NumPy array at 1 and 8 threads. The C++ benchmark bench_predict builds a forest of the same
shape (100 full depth-6 trees, thresholds drawn from the data) over the same array, written
to a temporary raw float32 file, and predicts it in place; it also reports the same shape as
symmetric trees. Prints every time and the ratios. The peers keep their own threading
settings; --omp-passive makes their OpenMP threads wait passively, for a loaded machine.

    python3 bench/compare_predict.py --bench build/cpp/bench_predict [--threads 1 8] [--omp-passive]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from _timing import (add_peer_threading, best_time, omp_passive_in_argv, peer_environ,
                     print_conditions, print_load_after)

# Before the peers load OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import lightgbm  # noqa: E402
import numpy as np  # noqa: E402
import xgboost  # noqa: E402


def run_bench(binary, env, threads, repeats):
    """Returns {(case, threads): seconds}, the minimum over the repetitions."""
    out = subprocess.run(
        [binary, f"--benchmark_repetitions={repeats}", "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, t = b["run_name"].split("/")[:2]
        if int(t) not in threads:
            continue
        case = "symmetric" if "Symmetric" in name else "trees"
        key = (case, int(t))
        times[key] = min(times.get(key, float("inf")), b["real_time"] / 1000.0)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/cpp/bench_predict")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    add_peer_threading(parser)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + np.abs(x[:, 3]) + 0.1 * x[:, 4:].sum(axis=1)
         + 0.3 * rng.standard_normal(args.rows)).astype(np.float32)

    train = slice(0, min(args.rows, 200_000))
    booster = xgboost.train({"max_depth": 6, "tree_method": "hist", "eta": 0.1, "nthread": 8},
                            xgboost.DMatrix(x[train], label=y[train], nthread=8), num_boost_round=100)
    lgb = lightgbm.train({"max_depth": 6, "num_leaves": 64, "learning_rate": 0.1, "verbose": -1,
                          "num_threads": 8, "min_data_in_leaf": 1},
                         lightgbm.Dataset(x[train], label=y[train]), num_boost_round=100)

    print_conditions(args.omp_passive)
    xgb, lgbm = {}, {}
    for t in args.threads:
        booster.set_param({"nthread": t})
        booster.inplace_predict(x)  # warm up
        xgb[t] = best_time(lambda: booster.inplace_predict(x), args.repeats)
        lgb.predict(x[:1000], num_threads=t)
        lgbm[t] = best_time(lambda: lgb.predict(x, num_threads=t), args.repeats)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rows.f32")
        x.tofile(path)
        env = dict(os.environ, TERVANE_PREDICT_DATA=path, TERVANE_PREDICT_COLS=str(args.cols))
        ours = run_bench(args.bench, env, args.threads, args.repeats)

    leaves = [len(t) for t in lgb.dump_model()["tree_info"]]
    print(f"{args.rows} x {args.cols} float32, 100 trees of depth 6; best of {args.repeats}; "
          f"xgboost {xgboost.__version__}, lightgbm {lightgbm.__version__} "
          f"({sum(1 for t in lgb.dump_model()['tree_info'] if t['num_leaves'] == 64)} of "
          f"{len(leaves)} lightgbm trees full)")
    print(f"{'threads':>8}{'xgboost s':>11}{'lightgbm s':>12}{'tervane s':>11}{'symmetric s':>13}"
          f"{'tv/xgb':>8}{'tv/lgb':>8}{'sym/tv':>8}")
    for t in args.threads:
        o, s = ours[("trees", t)], ours[("symmetric", t)]
        print(f"{t:>8}{xgb[t]:>11.3f}{lgbm[t]:>12.3f}{o:>11.3f}{s:>13.3f}"
              f"{o / xgb[t]:>8.2f}{o / lgbm[t]:>8.2f}{s / o:>8.2f}")
    print_load_after()
    return 0


if __name__ == "__main__":
    sys.exit(main())
