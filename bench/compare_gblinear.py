#!/usr/bin/env python3
"""gblinear training: tervane against XGBoost `booster="gblinear"` on the same rows.

Generates 1,000,000 x 32 float32 normal features and a linear label plus noise with a fixed
seed, builds each library's dataset once outside the timing, and times 100 rounds of
squared-error gblinear training (eta 0.5, lambda 0, alpha 0: XGBoost multiplies its penalties
by the sum of the row weights, so only unpenalised runs fit the same model) at the given thread
counts, alternating the libraries. XGBoost runs its default updater (shotgun) and, for a like-for-like
sequential update, coord_descent. Each time is the median of --repeats runs; the ratio is
XGBoost time / tervane time (above 1: tervane is faster). The training RMSE of each model is
printed beside its time. XGBoost runs with its own threading settings; --omp-passive makes its
OpenMP threads wait passively, for a loaded machine.

    python3 bench/compare_gblinear.py [--rows 1000000] [--threads 8 1] [--repeats 3] [--omp-passive]
"""
import argparse
import statistics
import time

from _timing import (add_peer_threading, omp_passive_in_argv, peer_environ, print_conditions,
                     print_load_after)

# Before XGBoost loads OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import numpy as np  # noqa: E402
import xgboost  # noqa: E402

import tervane._tervane as tv  # noqa: E402


def rmse(pred, y):
    return float(np.sqrt(np.mean((pred.astype(np.float64) - y) ** 2)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 1])
    parser.add_argument("--repeats", type=int, default=3)
    add_peer_threading(parser)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    w = rng.standard_normal(args.cols).astype(np.float32)
    y = (x @ w + 0.5 + 0.1 * rng.standard_normal(args.rows)).astype(np.float32)
    common = {"eta": 0.5, "lambda": 0.0, "alpha": 0.0}

    print(f"gblinear, {args.rows} x {args.cols}, {args.rounds} rounds, median of {args.repeats}")
    print_conditions(args.omp_passive)
    for threads in args.threads:
        dtv = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
        dxgb = xgboost.DMatrix(x, label=y, nthread=threads)
        runs = {"tervane": [], "xgboost shotgun": [], "xgboost coord_descent": []}
        losses = {}
        for _ in range(args.repeats):
            start = time.perf_counter()
            booster, _ = tv.train({"params": tv.Params({"booster": "gblinear", "nthread": threads, **common}),
                                   "dtrain": dtv, "num_boost_round": args.rounds})
            runs["tervane"].append(time.perf_counter() - start)
            losses["tervane"] = rmse(booster.predict(dtv, "value"), y)
            for updater in ("shotgun", "coord_descent"):
                start = time.perf_counter()
                model = xgboost.train({"booster": "gblinear", "updater": updater, "nthread": threads,
                                       "objective": "reg:squarederror", **common}, dxgb, args.rounds)
                runs[f"xgboost {updater}"].append(time.perf_counter() - start)
                losses[f"xgboost {updater}"] = rmse(model.predict(dxgb), y)
        ours = statistics.median(runs["tervane"])
        for name, times in runs.items():
            t = statistics.median(times)
            ratio = "" if name == "tervane" else f"  ratio {t / ours:.2f}"
            print(f"  threads {threads:2d}  {name:22s} {t:8.3f} s (best {min(times):.3f})  "
                  f"rmse {losses[name]:.5f}{ratio}")
    print_load_after()


if __name__ == "__main__":
    main()
