#!/usr/bin/env python3
"""Training and prediction through the Python APIs: tervane against xgboost and lightgbm.

Generates float32 normal features with a fixed seed (labels from a smooth function plus
noise, so the trees grow full), trains 100 rounds at depth 6 with each library on the same
rows and threads, then times on the same models:

- training (train(request) / xgboost.train / lightgbm.train, the dataset built outside);
- batch prediction of the test rows read in place (Booster.predict_rows / inplace_predict /
  predict on the NumPy array);
- SHAP contributions of the first 10,000 test rows;
- single-row prediction, one call per row in a loop (Booster.predict_row_into into a
  reused buffer / inplace_predict / predict of one row, the peers on one thread): the time
  per call.

Each time is the median of --repeats runs; ratios are peer time / tervane time (above 1:
tervane is faster). The peers run with their own threading settings; --omp-passive makes their
OpenMP threads wait passively, for a loaded machine.

    python3 bench/compare_python.py [--rows 200000] [--cols 32] [--threads 8] [--omp-passive]
"""
import argparse
import os
import sys

from _timing import (add_peer_threading, median_time, omp_passive_in_argv, peer_environ,
                     print_conditions, print_load_after)

# Before the peers load OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import lightgbm  # noqa: E402
import numpy as np  # noqa: E402
import xgboost  # noqa: E402

import tervane._tervane as tv  # noqa: E402


def per_call(fn, rows, repeats):
    """Median seconds per call of fn(row) over the rows."""
    def loop():
        for r in rows:
            fn(r)
    return median_time(loop, repeats) / len(rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--test-rows", type=int, default=200_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--single", type=int, default=20_000, help="rows of the single-row loop")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    add_peer_threading(parser)
    args = parser.parse_args()
    os.environ.setdefault("TERVANE_NUM_THREADS", str(args.threads))
    print_conditions(args.omp_passive)

    rng = np.random.default_rng(args.seed)
    n = args.rows + args.test_rows
    x = rng.standard_normal((n, args.cols), dtype=np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + np.abs(x[:, 3]) + 0.1 * x[:, 4:].sum(axis=1)
         + 0.3 * rng.standard_normal(n)).astype(np.float32)
    xtr, ytr = x[:args.rows], y[:args.rows]
    xte = np.ascontiguousarray(x[args.rows:])
    shap_rows = xte[:10_000]
    single = [np.ascontiguousarray(r) for r in xte[:args.single]]

    depth, eta, bins = 6, 0.1, 256
    tv_params = tv.Params({"max_depth": depth, "eta": eta, "max_bin": bins, "tree_method": "hist",
                           "nthread": args.threads})
    tv_train = tv.DMatrix.dense(xtr, np.nan, {"categorical": None, "label": ytr})
    xgb_params = {"max_depth": depth, "eta": eta, "max_bin": bins, "tree_method": "hist",
                  "nthread": args.threads}
    xgb_train = xgboost.DMatrix(xtr, label=ytr, nthread=args.threads)
    lgb_params = {"max_depth": depth, "num_leaves": 2 ** depth, "learning_rate": eta, "max_bin": bins,
                  "num_threads": args.threads, "min_data_in_leaf": 1, "verbose": -1}
    lgb_train = lightgbm.Dataset(xtr, label=ytr, params={"max_bin": bins, "verbose": -1, "min_data_in_leaf": 1,
                                                        "feature_pre_filter": False})
    lgb_train.construct()

    models = {}

    def fit_tervane():
        models["tervane"] = tv.train({"params": tv_params, "dtrain": tv_train,
                                      "num_boost_round": args.rounds})[0]

    def fit_xgboost():
        models["xgboost"] = xgboost.train(xgb_params, xgb_train, num_boost_round=args.rounds)

    def fit_lightgbm():
        models["lightgbm"] = lightgbm.train(lgb_params, lgb_train, num_boost_round=args.rounds)

    fits = {"tervane": fit_tervane, "xgboost": fit_xgboost, "lightgbm": fit_lightgbm}
    train_times = {}
    for name, fit in fits.items():
        print(f"training {name} ...", file=sys.stderr, flush=True)
        train_times[name] = median_time(fit, max(3, args.repeats // 2))
    tvm, xgbm, lgbm = models["tervane"], models["xgboost"], models["lightgbm"]
    print(f"data: {args.rows:,} training rows, {args.test_rows:,} test rows, {args.cols} features; "
          f"{args.rounds} rounds at depth {depth}, {args.threads} threads")
    print(f"trees: tervane {tvm.num_trees}, xgboost {xgbm.num_boosted_rounds()}, "
          f"lightgbm {lgbm.num_trees()}")
    rmse = {
        "tervane": np.sqrt(np.mean((tvm.predict_rows(xte, False) - y[args.rows:]) ** 2)),
        "xgboost": np.sqrt(np.mean((xgbm.inplace_predict(xte) - y[args.rows:]) ** 2)),
        "lightgbm": np.sqrt(np.mean((lgbm.predict(xte, num_threads=args.threads) - y[args.rows:]) ** 2)),
    }
    print("test RMSE: " + ", ".join(f"{k} {v:.4f}" for k, v in rmse.items()))

    print("predicting ...", file=sys.stderr, flush=True)
    batch = {
        "tervane": median_time(lambda: tvm.predict_rows(xte, False), args.repeats),
        "xgboost": median_time(lambda: xgbm.inplace_predict(xte), args.repeats),
        "lightgbm": median_time(lambda: lgbm.predict(xte, num_threads=args.threads), args.repeats),
    }
    shap_matrix = tv.DMatrix.dense(shap_rows, np.nan, {"categorical": None})
    xgb_shap = xgboost.DMatrix(shap_rows, nthread=args.threads)
    shap = {
        "tervane": median_time(lambda: tvm.predict(shap_matrix, "contribs"), args.repeats),
        "xgboost": median_time(lambda: xgbm.predict(xgb_shap, pred_contribs=True), args.repeats),
        "lightgbm": median_time(lambda: lgbm.predict(shap_rows, pred_contrib=True, num_threads=args.threads),
                                args.repeats),
    }
    out = np.empty(1, dtype=np.float32)
    row_2d = [r.reshape(1, -1) for r in single]
    lgb_rows = row_2d[: max(1, len(row_2d) // 10)]  # lightgbm's per-call cost needs fewer rows
    # One row is best predicted on one thread by every library.
    xgbm.set_param({"nthread": 1})
    one = {
        "tervane": per_call(lambda r: tvm.predict_row_into(r, False, out), single, args.repeats),
        "xgboost": per_call(lambda r: xgbm.inplace_predict(r), row_2d, args.repeats),
        "lightgbm": per_call(lambda r: lgbm.predict(r, num_threads=1), lgb_rows, args.repeats),
    }

    print()
    print(f"{'':28}{'tervane':>12}{'xgboost':>12}{'lightgbm':>12}{'xgb/tv':>9}{'lgb/tv':>9}")

    def line(label, times, unit, scale):
        cells = "".join(f"{times[k] * scale:>10.3f}{unit}" for k in ("tervane", "xgboost", "lightgbm"))
        ratios = "".join(f"{times[k] / times['tervane']:>9.2f}" for k in ("xgboost", "lightgbm"))
        print(f"{label:28}{cells}{ratios}")

    line("training", train_times, " s", 1.0)
    line(f"batch prediction ({args.test_rows:,})", batch, "ms", 1e3)
    line(f"SHAP ({len(shap_rows):,} rows)", shap, "ms", 1e3)
    line("single row (per call)", one, "us", 1e6)
    print(f"\nsingle-row target: 4 us per call; tervane {one['tervane'] * 1e6:.2f} us")
    print_load_after()


if __name__ == "__main__":
    main()
