#!/usr/bin/env python3
"""Budget training against fixed-round training: tervane, XGBoost and LightGBM.

Generates --rows x 32 float32 normal features with a fixed seed and two tasks: a noisy
regression, and a binary label (the same signal above 0.5). The rows are split 80/20. For each
task, budget and thread count, `train_with_budget` trains (dataset construction included in
the time); with N the trees it kept, tervane's `train`, XGBoost (`hist`) and LightGBM train N
rounds at their default parameters, once at their default learning rate and once at the
budget's derived one. Every line prints the wall time (dataset construction included) and the
held-out RMSE or log loss.

The peers run with their own threading settings; --omp-passive makes their OpenMP threads wait
passively, for a loaded machine. Runs are sequential in one process; take the figures of one
run together.

    python3 bench/compare_budget.py [--rows 1000000] [--budgets 1 2] [--threads 1 8] [--omp-passive]
"""
import argparse
import sys
import time

from _timing import (add_peer_threading, omp_passive_in_argv, peer_environ, print_conditions,
                     print_load_after)

# Before the peers load OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import lightgbm  # noqa: E402
import numpy as np  # noqa: E402
import xgboost  # noqa: E402

import tervane._tervane as tv  # noqa: E402

TASKS = {"reg": ("reg:squarederror", "regression"), "bin": ("binary:logistic", "binary")}


def budget_eta(b):
    """The learning rate budget mode derives from its budget."""
    b = max(b, 0.0)
    return 10.0 ** -(b if b <= 1.0 else 1.0 + 0.65 * (b - 1.0))


def held_out(task, pred, y):
    pred = pred.astype(np.float64).reshape(-1)
    if task == "reg":
        return "rmse", float(np.sqrt(np.mean((pred - y) ** 2)))
    p = np.clip(pred, 1e-15, 1 - 1e-15)
    return "logloss", float(-np.mean(np.where(y != 0, np.log(p), np.log(1 - p))))


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def run_budget(task, xtr, ytr, xte, budget, threads):
    def fit():
        d = tv.DMatrix.dense(xtr, np.nan, {"categorical": None, "label": ytr})
        return tv.train_with_budget(tv.Params({"objective": TASKS[task][0], "nthread": threads}), d, budget)
    booster, seconds = timed(fit)
    return booster.num_trees, seconds, booster.predict_rows(xte, False)


def run_tervane(task, xtr, ytr, xte, rounds, threads, eta):
    def fit():
        d = tv.DMatrix.dense(xtr, np.nan, {"categorical": None, "label": ytr})
        params = {"objective": TASKS[task][0], "nthread": threads}
        if eta is not None:
            params["eta"] = eta
        return tv.train({"params": tv.Params(params), "dtrain": d, "num_boost_round": rounds})[0]
    booster, seconds = timed(fit)
    return seconds, booster.predict_rows(xte, False)


def run_xgboost(task, xtr, ytr, xte, rounds, threads, eta):
    def fit():
        d = xgboost.DMatrix(xtr, label=ytr, nthread=threads)
        params = {"objective": TASKS[task][0], "tree_method": "hist", "nthread": threads}
        if eta is not None:
            params["eta"] = eta
        return xgboost.train(params, d, num_boost_round=rounds)
    booster, seconds = timed(fit)
    return seconds, booster.inplace_predict(xte)


def run_lightgbm(task, xtr, ytr, xte, rounds, threads, eta):
    def fit():
        d = lightgbm.Dataset(xtr, label=ytr, params={"verbose": -1, "num_threads": threads})
        params = {"objective": TASKS[task][1], "num_threads": threads, "verbose": -1}
        if eta is not None:
            params["learning_rate"] = eta
        return lightgbm.train(params, d, num_boost_round=rounds)
    booster, seconds = timed(fit)
    return seconds, booster.predict(xte, num_threads=threads)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--budgets", type=float, nargs="+", default=[1.0, 2.0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--tasks", nargs="+", choices=list(TASKS), default=list(TASKS))
    parser.add_argument("--seed", type=int, default=0)
    add_peer_threading(parser)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((args.rows, 32), dtype=np.float32)
    signal = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + (x[:, 3] > 0) + 0.5 * x[:, 4]
    noisy = (signal + 1.0 * rng.standard_normal(args.rows)).astype(np.float32)
    labels = {"reg": noisy, "bin": (noisy > 0.5).astype(np.float32)}
    cut = args.rows * 4 // 5
    xtr, xte = np.ascontiguousarray(x[:cut]), np.ascontiguousarray(x[cut:])

    print(f"{args.rows:,} x 32 rows, {cut:,} for training; wall time includes dataset construction")
    print_conditions(args.omp_passive)
    print(f"{'task':<4} {'budget':>6} {'thr':>3} {'library':<16} {'eta':>8} {'rounds':>6} "
          f"{'wall s':>8} {'held-out':>18}")
    for task in args.tasks:
        ytr, yte = labels[task][:cut], labels[task][cut:]
        for budget in args.budgets:
            for threads in args.threads:
                def line(name, eta, rounds, seconds, pred):
                    metric, value = held_out(task, pred, yte)
                    eta_text = "default" if eta is None else f"{eta:.4g}"
                    print(f"{task:<4} {budget:>6g} {threads:>3} {name:<16} {eta_text:>8} {rounds:>6} "
                          f"{seconds:>8.2f} {metric:>8} {value:.5f}", flush=True)

                print(f"  budget {budget:g} on {threads} threads ...", file=sys.stderr, flush=True)
                trees, seconds, pred = run_budget(task, xtr, ytr, xte, budget, threads)
                eta = budget_eta(budget)
                line("train_with_budget", eta, trees, seconds, pred)
                for rate in (None, eta):
                    for name, fn in (("tervane train", run_tervane), ("xgboost hist", run_xgboost),
                                     ("lightgbm", run_lightgbm)):
                        seconds, pred = fn(task, xtr, ytr, xte, trees, threads, rate)
                        line(name, rate, trees, seconds, pred)
    print_load_after()


if __name__ == "__main__":
    main()
