#!/usr/bin/env python3
"""One histogram tree: tervane against XGBoost and LightGBM on the same rows.

Generates 1,000,000 x 32 float32 normal features and a label with a fixed seed, writes them
to temporary raw float32 files for the C++ benchmark bench_tree, and times per tree, at each
thread count:

  depth6     depth-wise, max_depth 6 (LightGBM: num_leaves 64, max_depth 6)
  leaves255  loss-guided, max_leaves 255, no depth limit

Times are minima over the repeats, the least disturbed by other load on a shared machine.
Peers: time of 2 boosting rounds minus time of 1 round, max_bin 256,
eta 0.3, lambda 1, min_child_weight 1, the binned dataset built beforehand; each peer runs
in its own process, as two OpenMP runtimes in one process starve each other's threads.
On a loaded machine spinning OpenMP workers can collapse (a 40 ms tree took seconds);
--omp-passive makes them wait passively, which costs XGBoost's loss-guided growth dearly
on a quiet one. tervane: one grow_tree call from the first round's squared-error
gradients.

    python3 bench/compare_tree.py --bench build/cpp/bench_tree [--threads 8 1] [--omp-passive]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import lightgbm
import numpy as np
import xgboost

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after


def per_tree(train, repeats):
    """min time(2 rounds) - min time(1 round) over the repeats."""
    train(1)  # warm-up
    best = {1: float("inf"), 2: float("inf")}
    for _ in range(repeats):
        for rounds in (1, 2):
            start = time.perf_counter()
            train(rounds)
            best[rounds] = min(best[rounds], time.perf_counter() - start)
    return best[2] - best[1]


def xgb_trainer(dtrain, case, threads):
    params = {"tree_method": "hist", "max_bin": 256, "eta": 0.3, "lambda": 1.0,
              "min_child_weight": 1.0, "nthread": threads, "objective": "reg:squarederror"}
    if case == "depth6":
        params.update(max_depth=6)
    else:
        params.update(grow_policy="lossguide", max_depth=0, max_leaves=255)
    return lambda rounds: xgboost.train(params, dtrain, num_boost_round=rounds)


def lgb_trainer(dtrain, case, threads):
    params = {"objective": "regression", "max_bin": 255, "learning_rate": 0.3,
              "lambda_l2": 1.0, "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1,
              "num_threads": threads, "verbose": -1, "force_col_wise": True,
              "deterministic": True}
    if case == "depth6":
        params.update(num_leaves=64, max_depth=6)
    else:
        params.update(num_leaves=255, max_depth=-1)
    return lambda rounds: lightgbm.train(params, dtrain, num_boost_round=rounds)


def time_peer(peer, xp, yp, rows, threads, repeats):
    """Runs in a child process: {case: {threads: seconds}} for one peer."""
    x = np.fromfile(xp, dtype=np.float32).reshape(rows, 32)
    y = np.fromfile(yp, dtype=np.float32)
    if peer == "xgboost":
        data = xgboost.QuantileDMatrix(x, label=y, max_bin=256)
        trainer = xgb_trainer
    else:
        data = lightgbm.Dataset(x, label=y, free_raw_data=False,
                                params={"max_bin": 255, "verbose": -1, "min_data_in_leaf": 1,
                                        "feature_pre_filter": False}).construct()
        trainer = lgb_trainer
    return {case: {t: per_tree(trainer(data, case, t), repeats) for t in threads}
            for case in ("depth6", "leaves255")}


def run_peer(peer, xp, yp, args):
    env = peer_environ(args.omp_passive, dict(os.environ))
    out = subprocess.run(
        [sys.executable, __file__, "--peer", peer, "--data", xp, yp, "--rows", str(args.rows),
         "--repeats", str(args.repeats), "--threads", *map(str, args.threads)],
        env=env, check=True, capture_output=True, text=True).stdout
    return {case: {int(t): v for t, v in by_t.items()}
            for case, by_t in json.loads(out.splitlines()[-1]).items()}


def run_bench(binary, env, repeats):
    out = subprocess.run(
        [binary, f"--benchmark_repetitions={repeats}", "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, threads = b["run_name"].split("/")[:2]
        key = ("depth6" if "Depthwise6" in name else "leaves255", int(threads))
        times[key] = min(times.get(key, float("inf")), b["real_time"] / 1000.0)  # ms
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/cpp/bench_tree")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 1])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    add_peer_threading(parser)
    parser.add_argument("--peer", choices=["xgboost", "lightgbm"], help=argparse.SUPPRESS)
    parser.add_argument("--data", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        print(json.dumps(time_peer(args.peer, *args.data, args.rows, args.threads,
                                   args.repeats)))
        return

    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((args.rows, 32), dtype=np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + (x[:, 3] > 0) + 0.5 * x[:, 4]
         + 0.3 * rng.standard_normal(args.rows)).astype(np.float32)

    print_conditions(args.omp_passive)
    with tempfile.TemporaryDirectory() as tmp:
        xp, yp = os.path.join(tmp, "x.f32"), os.path.join(tmp, "y.f32")
        x.tofile(xp)
        y.tofile(yp)
        ours = run_bench(args.bench, dict(os.environ, TERVANE_TREE_X=xp, TERVANE_TREE_Y=yp),
                         args.repeats)
        xgb = run_peer("xgboost", xp, yp, args)
        lgb = run_peer("lightgbm", xp, yp, args)

    print(f"{'case':<10} {'threads':>7} {'tervane ms':>11} {'xgboost ms':>11} "
          f"{'lightgbm ms':>12} {'vs xgb':>7} {'vs lgb':>7}")
    for case in ("depth6", "leaves255"):
        for threads in args.threads:
            t, tx, tl = ours[(case, threads)], xgb[case][threads], lgb[case][threads]
            print(f"{case:<10} {threads:>7} {t * 1e3:>11.1f} {tx * 1e3:>11.1f} "
                  f"{tl * 1e3:>12.1f} {t / tx:>7.2f} {t / tl:>7.2f}")
    print_load_after()


if __name__ == "__main__":
    main()
