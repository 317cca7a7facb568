#!/usr/bin/env python3
"""Cross-validation: tervane `cv` against `xgboost.cv` and `lightgbm.cv` on the same folds, and
the fold builder `k_fold` against scikit-learn's shuffled `KFold`.

Part 1 generates 1,000,000 x 32 float32 normal features and a label with a fixed seed (binary
task: label > 0.5), takes five folds from tervane's `k_fold`, and times dataset construction
plus cross-validation over those folds: 100 rounds, depth 6, eta 0.1, 256 bins, the task's
default metric (RMSE, log loss) on every fold's test rows every round.

  tervane   DMatrix.dense + cv (tree_method hist, max_depth 6, max_bin 256)
  xgboost   DMatrix + cv(tree_method=hist, max_depth=6, max_bin=256)
  lightgbm  Dataset(max_bin=256) + cv(num_leaves=64, max_depth=6, lambda_l2=1,
            min_sum_hessian_in_leaf=1, min_data_in_leaf=1, metric rmse / binary_logloss)

Each (peer, task, threads) runs in a process of its own, the peers interleaved, repeated; the
median is printed with the final mean test metric and the ratio of tervane's median to the
peer's. The peers run with their own threading settings; --omp-passive makes their OpenMP threads
wait passively, for a loaded machine (see compare_train.py).

Part 2 times `k_fold(10_000_000, 5, seed)` against `KFold(5, shuffle=True).split` collected as
index arrays, and the time `cv` takes to read those ten fold arrays: a request whose
`early_stopping_rounds` is 0 is read whole and then refused before any work, so the call
measures the reading alone (C-contiguous int64 arrays read in place; the same folds as uint64
arrays go element by element).

    python3 bench/compare_cv.py [--threads 8 1] [--repeats 3] [--rows 1000000] [--rounds 100] [--omp-passive]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after

TASKS = ("reg", "bin")
NFOLD = 5


def run_peer_once(peer, task, xp, yp, fp, rows, threads, rounds):
    x = np.fromfile(xp, dtype=np.float32).reshape(rows, 32)
    y = np.fromfile(yp, dtype=np.float32)
    if task == "bin":
        y = (y > 0.5).astype(np.float32)
    flat = np.load(fp)
    folds = [(flat[f"train{j}"], flat[f"test{j}"]) for j in range(NFOLD)]
    if peer == "tervane":
        import tervane._tervane as tv
    elif peer == "xgboost":
        import xgboost
    else:
        import lightgbm
    t0 = time.perf_counter()
    if peer == "tervane":
        d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
        params = tv.Params({"tree_method": "hist", "max_depth": 6, "eta": 0.1, "max_bin": 256, "nthread": threads,
                            "objective": "reg:squarederror" if task == "reg" else "binary:logistic"})
        history = tv.cv({"params": params, "dtrain": d, "num_boost_round": rounds, "folds": folds})
        metric = history[-1][1][-1]
    elif peer == "xgboost":
        d = xgboost.DMatrix(x, label=y, nthread=threads)
        params = {"tree_method": "hist", "max_depth": 6, "eta": 0.1, "max_bin": 256, "nthread": threads,
                  "objective": "reg:squarederror" if task == "reg" else "binary:logistic"}
        result = xgboost.cv(params, d, num_boost_round=rounds, folds=folds, as_pandas=False)
        metric = result[[k for k in result if k.startswith("test-") and k.endswith("-mean")][0]][-1]
    else:
        d = lightgbm.Dataset(x, label=y, free_raw_data=False,
                             params={"max_bin": 256, "verbose": -1, "min_data_in_leaf": 1,
                                     "feature_pre_filter": False, "num_threads": threads})
        params = {"objective": "regression" if task == "reg" else "binary",
                  "metric": "rmse" if task == "reg" else "binary_logloss",
                  "num_leaves": 64, "max_depth": 6, "learning_rate": 0.1, "lambda_l2": 1.0,
                  "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1, "max_bin": 256,
                  "num_threads": threads, "verbose": -1}
        result = lightgbm.cv(params, d, num_boost_round=rounds, folds=folds, stratified=False)
        metric = result[[k for k in result if k.endswith("-mean")][0]][-1]
    print(json.dumps({"time": time.perf_counter() - t0, "metric": float(metric)}), flush=True)


def fold_builders(repeats):
    import tervane._tervane as tv
    from sklearn.model_selection import KFold
    from tervane._exceptions import TervaneError

    n = 10_000_000

    def timed(f):
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            f()
            times.append(time.perf_counter() - t0)
        return statistics.median(times)

    ours = timed(lambda: tv.k_fold(n, NFOLD, 7))
    theirs = timed(lambda: list(KFold(NFOLD, shuffle=True, random_state=7).split(np.empty((n, 1)))))
    print(f"k_fold({n:,}, {NFOLD}): tervane {ours:.3f} s, scikit-learn KFold {theirs:.3f} s, "
          f"ratio {ours / theirs:.2f}")

    folds = tv.k_fold(n, NFOLD, 7)
    d = tv.DMatrix.dense(np.zeros((n, 1), np.float32), np.nan, {"categorical": None})
    params = tv.Params({})

    def read(f):
        try:
            tv.cv({"params": params, "dtrain": d, "num_boost_round": 1, "folds": f, "early_stopping_rounds": 0})
        except TervaneError:
            return
        raise AssertionError("the request should be refused")

    in_place = timed(lambda: read(folds))
    unsigned = [(a.astype(np.uint64), b.astype(np.uint64)) for a, b in folds]
    by_element = timed(lambda: read(unsigned))
    print(f"cv reading {NFOLD} folds of {n:,} rows: int64 arrays in place {in_place * 1e3:.1f} ms, "
          f"uint64 arrays element by element {by_element * 1e3:.0f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 1])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--skip-cv", action="store_true", help="time the fold builders only")
    parser.add_argument("--peer", choices=["tervane", "xgboost", "lightgbm"], help=argparse.SUPPRESS)
    parser.add_argument("--task", choices=TASKS, help=argparse.SUPPRESS)
    parser.add_argument("--data", nargs=3, help=argparse.SUPPRESS)
    add_peer_threading(parser)
    args = parser.parse_args()
    if args.peer:
        run_peer_once(args.peer, args.task, *args.data, args.rows, args.threads[0], args.rounds)
        return

    env = peer_environ(args.omp_passive, dict(os.environ))
    print_conditions(args.omp_passive, env)
    fold_builders(args.repeats)
    if args.skip_cv:
        print_load_after()
        return

    import tervane._tervane as tv
    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((args.rows, 32), dtype=np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + (x[:, 3] > 0) + 0.5 * x[:, 4]
         + 0.3 * rng.standard_normal(args.rows)).astype(np.float32)
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        xp, yp, fp = (os.path.join(tmp, name) for name in ("x.f32", "y.f32", "folds.npz"))
        x.tofile(xp)
        y.tofile(yp)
        folds = tv.k_fold(args.rows, NFOLD, args.seed)
        np.savez(fp, **{f"train{j}": a for j, (a, _) in enumerate(folds)},
                 **{f"test{j}": b for j, (_, b) in enumerate(folds)})
        del x, y, folds
        for _ in range(args.repeats):
            for task in TASKS:
                for threads in args.threads:
                    for peer in ("tervane", "xgboost", "lightgbm"):
                        cmd = [sys.executable, __file__, "--peer", peer, "--task", task, "--data", xp, yp, fp,
                               "--rows", str(args.rows), "--threads", str(threads), "--rounds", str(args.rounds)]
                        out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
                        line = [v for v in out.splitlines() if v.startswith("{")][-1]
                        runs.setdefault((peer, task, threads), []).append(json.loads(line))

    print(f"{'task':<4} {'thr':>3} {'peer':<9} {'median s':>9} {'best s':>7} {'test metric':>12} {'ratio':>6}")
    for task in TASKS:
        for threads in args.threads:
            ours = statistics.median(r["time"] for r in runs[("tervane", task, threads)])
            for peer in ("tervane", "xgboost", "lightgbm"):
                rs = runs[(peer, task, threads)]
                median = statistics.median(r["time"] for r in rs)
                print(f"{task:<4} {threads:>3} {peer:<9} {median:>9.2f} {min(r['time'] for r in rs):>7.2f} "
                      f"{rs[-1]['metric']:>12.6f} {ours / median:>6.2f}")
    print_load_after()


if __name__ == "__main__":
    main()
