#!/usr/bin/env python3
"""Training at the sizes most tables have: tervane on 1 and 8 threads against XGBoost and
LightGBM on 8, from 2,000 to 300,000 rows, and a one-hot 0/1 dense table against XGBoost.

Data: 28 standard-normal float32 features with a fixed seed, label x0 + x1*x2 + noise > 0.
Each timing is dataset construction plus 100 rounds of binary:logistic (eta 0.1, 256 bins,
lambda 1, min_child_weight 1), for two growth modes:

  depth6   tervane / XGBoost max_depth 6; LightGBM max_depth 6, num_leaves 64
  leaves63 loss-guided, 63 leaves, no depth limit (XGBoost grow_policy lossguide; LightGBM
           num_leaves 63, max_depth -1)

LightGBM runs with min_data_in_leaf 1 and min_sum_hessian_in_leaf 1, so that all three grow
the same kind of tree. Every (library, threads, size, growth) runs in a child process of its
own, which trains once to warm up and then times --repeats trainings; the median is printed.
The children run one at a time, the libraries interleaved. tervane takes its thread count
from `nthread` and TERVANE_NUM_THREADS (dataset construction included), the peers from their
own thread parameters; the peers keep their own threading defaults unless --omp-passive.

The one-hot table: 16 categorical columns of 3 to 13 levels expanded to 126 dense 0/1 float32
columns, 6,500 rows, depth 6, tervane against XGBoost on the same thread counts.

--before DIR also times the tervane package found in DIR (a folder holding an earlier build's
tervane/), on 1 and 8 threads, in the same run.

    python3 bench/compare_sizes.py [--rows 2000 20000 100000 300000] [--growth depth6 leaves63]
        [--repeats 5] [--threads 8] [--skip-one-hot] [--before DIR] [--omp-passive]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from _timing import (add_table_options, start_table,
                     print_load_after)

GROWTHS = ("depth6", "leaves63")
ONE_HOT_LEVELS = (3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 4, 6, 8, 10, 10)  # 126 columns
ONE_HOT_ROWS = 6500


def make_data(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 28), dtype=np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2] + rng.standard_normal(rows) > 0).astype(np.float32)
    return x, y


def make_one_hot(rows, seed):
    rng = np.random.default_rng(seed)
    cols, score = [], np.zeros(rows)
    for k in ONE_HOT_LEVELS:
        codes = rng.integers(0, k, rows)
        score += rng.normal(0.0, 1.0, k)[codes]
        cols.append(np.eye(k, dtype=np.float32)[codes])
    x = np.ascontiguousarray(np.concatenate(cols, axis=1))
    y = (score + rng.standard_normal(rows) > 0).astype(np.float32)
    return x, y


def shared_params(threads, growth):
    """tervane's and XGBoost's parameters, which have the same names."""
    params = {"objective": "binary:logistic", "tree_method": "hist", "eta": 0.1, "max_bin": 256,
              "lambda": 1.0, "min_child_weight": 1.0, "nthread": threads}
    if growth == "depth6":
        params["max_depth"] = 6
    else:
        params.update(grow_policy="lossguide", max_depth=0, max_leaves=63)
    return params


def train_once(lib, x, y, threads, growth):
    """Seconds for dataset construction plus 100 rounds."""
    if lib == "tervane":
        import tervane._tervane as tv
        params = shared_params(threads, growth)
        t0 = time.perf_counter()
        d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
        tv.train({"params": tv.Params(params), "dtrain": d, "num_boost_round": 100})
        return time.perf_counter() - t0
    if lib == "xgboost":
        import xgboost
        params = shared_params(threads, growth)
        t0 = time.perf_counter()
        d = xgboost.QuantileDMatrix(x, label=y, max_bin=256, nthread=threads)
        xgboost.train(params, d, num_boost_round=100)
        return time.perf_counter() - t0
    import lightgbm
    params = {"objective": "binary", "learning_rate": 0.1, "max_bin": 256, "lambda_l2": 1.0,
              "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1, "num_threads": threads,
              "verbose": -1}
    if growth == "depth6":
        params.update(max_depth=6, num_leaves=64)
    else:
        params.update(max_depth=-1, num_leaves=63)
    t0 = time.perf_counter()
    d = lightgbm.Dataset(x, label=y, params={"max_bin": 256, "verbose": -1, "min_data_in_leaf": 1,
                                             "feature_pre_filter": False, "num_threads": threads})
    lightgbm.train(params, d, num_boost_round=100)
    return time.perf_counter() - t0


def child(args):
    if args.data == "one-hot":
        x, y = make_one_hot(ONE_HOT_ROWS, args.seed)
    else:
        x, y = make_data(int(args.data), args.seed)
    train_once(args.child, x, y, args.child_threads, args.child_growth)  # warm-up
    times = [train_once(args.child, x, y, args.child_threads, args.child_growth)
             for _ in range(args.repeats)]
    print(json.dumps(times), flush=True)


def run_child(lib, data, threads, growth, repeats, seed, env, before=None):
    env = dict(env, TERVANE_NUM_THREADS=str(threads))
    if before:
        env["PYTHONPATH"] = os.pathsep.join([before, env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    cmd = [sys.executable, __file__, "--child", lib, "--data", str(data), "--child-threads",
           str(threads), "--child-growth", growth, "--repeats", str(repeats), "--seed", str(seed)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{lib} on {data} rows, {threads} threads, {growth} failed:\n{done.stderr}")
    return statistics.median(json.loads(done.stdout.strip().splitlines()[-1])) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[2000, 20000, 100000, 300000])
    parser.add_argument("--growth", nargs="+", choices=GROWTHS, default=list(GROWTHS))
    add_table_options(parser, repeats=5)
    parser.add_argument("--skip-one-hot", action="store_true")
    parser.add_argument("--child", choices=["tervane", "xgboost", "lightgbm"], help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    parser.add_argument("--child-growth", choices=GROWTHS, help=argparse.SUPPRESS)
    args, env = start_table(parser, child)
    if args is None:
        return
    n = args.threads
    print(f"dataset construction + 100 rounds, binary:logistic, median of {args.repeats} after a "
          f"warm-up, ms")
    before_head = f" {'before 1':>9} {f'before {n}':>9}" if args.before else ""
    print(f"{'rows':>8} {'growth':<9} {'tervane 1':>10} {f'tervane {n}':>10} {f'xgboost {n}':>10} "
          f"{f'lightgbm {n}':>11} {'ours/peer':>9} {f'{n}/1':>6}{before_head} {'load':>5}")
    for rows in args.rows:
        for growth in args.growth:
            t = {}
            runs = [("tervane", 1), ("tervane", n), ("xgboost", n), ("lightgbm", n)]
            if args.before:
                runs += [("before", 1), ("before", n)]
            for lib, threads in runs:
                before = args.before if lib == "before" else None
                t[(lib, threads)] = run_child("tervane" if before else lib, rows, threads, growth,
                                              args.repeats, args.seed, env, before)
            peer = min(t[("xgboost", n)], t[("lightgbm", n)])
            before_cols = f" {t[('before', 1)]:>9.1f} {t[('before', n)]:>9.1f}" if args.before else ""
            print(f"{rows:>8} {growth:<9} {t[('tervane', 1)]:>10.1f} {t[('tervane', n)]:>10.1f} "
                  f"{t[('xgboost', n)]:>10.1f} {t[('lightgbm', n)]:>11.1f} "
                  f"{t[('tervane', n)] / peer:>9.2f} {t[('tervane', n)] / t[('tervane', 1)]:>6.2f}"
                  f"{before_cols} {os.getloadavg()[0]:>5.2f}", flush=True)
    if not args.skip_one_hot:
        print(f"one-hot 0/1 dense table, {ONE_HOT_ROWS} x {sum(ONE_HOT_LEVELS)}, depth 6, ms")
        before_head = f" {'before':>9}" if args.before else ""
        print(f"{'threads':>8} {'tervane':>10} {'xgboost':>10} {'ours/xgb':>9}{before_head} {'load':>5}")
        for threads in sorted({1, n}):
            ours = run_child("tervane", "one-hot", threads, "depth6", args.repeats, args.seed, env)
            xgb = run_child("xgboost", "one-hot", threads, "depth6", args.repeats, args.seed, env)
            before = ""
            if args.before:
                old = run_child("tervane", "one-hot", threads, "depth6", args.repeats, args.seed, env,
                                args.before)
                before = f" {old:>9.1f}"
            print(f"{threads:>8} {ours:>10.1f} {xgb:>10.1f} {ours / xgb:>9.2f}{before} "
                  f"{os.getloadavg()[0]:>5.2f}", flush=True)
    print_load_after()


if __name__ == "__main__":
    main()
