#!/usr/bin/env python3
"""Predictive distributions and virtual ensembles: tervane against NGBoost, scipy and XGBoost.

Three parts, each selectable with --parts:

- "train": distributional models against NGBoost on 50,000 x 20 synthetic rows (a
  heteroscedastic normal target; Poisson counts), 500 rounds of depth-3 trees at learning
  rate 0.05 for both (tervane with dist_gradient="natural", NGBoost with its natural
  gradient), 80/20 split: training time (tervane on 8 and 1 threads; NGBoost runs on one),
  the time to predict the test rows' distributions with their means and 90% intervals, and
  the held-out mean NLL and CRPS, both scored from each model's parameters by the same
  NumPy/scipy code.
- "dist": Distributions.cdf, log_prob, quantile and crps on 1,000,000 rows against the
  matching scipy.stats call on the same parameter arrays. The binding's own cost is the
  Python call's time minus the core loop's, which bench_distributions (Google Benchmark,
  --bench) measures over rows of the same parameters written to a temporary file.
- "ve": predict_virtual_ensembles with K = 10 on a 1,000-round depth-6 model over 100,000
  rows against XGBoost's inplace_predict of the same ten prefixes (a 1,000-round depth-6
  XGBoost model on the same data), 8 threads; predict_uncertainty beside it; model_info's
  time per tree beside XGBoost's trees_to_dataframe.

Times are medians of --repeats runs. The peers run with their own threading settings;
--omp-passive makes OpenMP threads wait passively, for a loaded machine.

    python3 bench/compare_distributions.py [--parts train dist ve] [--bench build/cpp/bench_distributions]
        [--omp-passive]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from _timing import (add_peer_threading, median_time, omp_passive_in_argv, peer_environ,
                     print_conditions, print_load_after)

# Before the peers load OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import numpy as np  # noqa: E402
from scipy import stats  # noqa: E402

import tervane._tervane as tv  # noqa: E402


def dense(x, **info):
    return tv.DMatrix.dense(np.ascontiguousarray(x), np.nan, {"categorical": None, **info})


# ---- scores from parameters ------------------------------------------------------------------

def normal_crps(mu, sigma, y):
    """The closed form (scipy has no CRPS of its own)."""
    z = (y - mu) / sigma
    return sigma * (z * (2 * stats.norm.cdf(z) - 1) + 2 * stats.norm.pdf(z) - 1 / np.sqrt(np.pi))


def normal_scores(mu, sigma, y):
    z = (y - mu) / sigma
    nll = 0.5 * np.log(2 * np.pi) + np.log(sigma) + 0.5 * z * z
    return nll.mean(), normal_crps(mu, sigma, y).mean()


def poisson_scores(rate, y):
    nll = -stats.poisson.logpmf(y, rate)
    top = int(stats.poisson.ppf(1 - 1e-12, rate.max())) + 2
    k = np.arange(top)
    crps = np.empty(len(y))
    for lo in range(0, len(y), 2000):
        f = stats.poisson.cdf(k[None, :], rate[lo:lo + 2000, None])
        crps[lo:lo + 2000] = ((f - (k[None, :] >= y[lo:lo + 2000, None])) ** 2).sum(axis=1)
    return nll.mean(), crps.mean()


# ---- part 1: training against NGBoost ------------------------------------------------------

def part_train(args):
    from ngboost import NGBRegressor
    from ngboost.distns import Normal, Poisson
    from sklearn.tree import DecisionTreeRegressor

    rng = np.random.default_rng(args.seed)
    n, d = 50_000, 20
    x = rng.standard_normal((n, d)).astype(np.float32)
    mu = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.25 * x[:, 3:8].sum(axis=1)
    targets = {
        "normal": mu + np.exp(0.5 * x[:, 4] - 0.25 * x[:, 5]) * rng.standard_normal(n),
        "poisson": rng.poisson(np.exp(0.6 + 0.4 * x[:, 0] - 0.3 * x[:, 1] * x[:, 2])).astype(np.float64),
    }
    split = int(0.8 * n)
    xtr, xte = x[:split], x[split:]
    print("== distributional training: 50,000 x 20, 500 rounds, depth 3, learning rate 0.05")
    for family, y in targets.items():
        ytr, yte = y[:split], y[split:]
        dtrain = dense(xtr, label=ytr.astype(np.float32))
        dtest = dense(xte)
        times = {}
        model = {}
        for threads in (8, 1):
            params = tv.Params({"objective": f"dist:{family}", "max_depth": 3, "eta": 0.05,
                                "dist_gradient": "natural", "nthread": threads})

            def fit():
                model["tv"] = tv.train({"params": params, "dtrain": dtrain, "num_boost_round": 500})[0]

            times[f"tervane train {threads}t"] = median_time(fit, args.repeats)

        def tv_predict():
            dist = model["tv"].predict_distribution(dtest)
            return dist, dist.mean(), dist.interval(0.9)

        times["tervane predict"] = median_time(tv_predict, args.repeats)
        dist = tv_predict()[0]
        p = dist.params
        tv_scores = normal_scores(p[:, 0], p[:, 1], yte) if family == "normal" else poisson_scores(p[:, 0], yte)

        ngb = NGBRegressor(Dist=Normal if family == "normal" else Poisson, natural_gradient=True, n_estimators=500,
                           learning_rate=0.05, verbose=False, random_state=args.seed,
                           Base=DecisionTreeRegressor(criterion="squared_error", max_depth=3))
        xtr64, xte64 = xtr.astype(np.float64), xte.astype(np.float64)
        start = time.perf_counter()
        ngb.fit(xtr64, ytr)
        times["ngboost train"] = time.perf_counter() - start

        def ngb_predict():
            dist = ngb.pred_dist(xte64)
            return dist, dist.mean(), dist.dist.interval(0.9)

        times["ngboost predict"] = median_time(ngb_predict, args.repeats)
        nd = ngb_predict()[0]
        if family == "normal":
            ngb_scores = normal_scores(nd.params["loc"], nd.params["scale"], yte)
        else:
            ngb_scores = poisson_scores(nd.params["mu"], yte)
        print(f"-- {family}")
        for k, v in times.items():
            print(f"   {k:24s} {v:9.3f} s")
        print(f"   train ratio ngboost / tervane: 8 threads {times['ngboost train'] / times['tervane train 8t']:.1f}x, "
              f"1 thread {times['ngboost train'] / times['tervane train 1t']:.1f}x; predict "
              f"{times['ngboost predict'] / times['tervane predict']:.1f}x")
        print(f"   held-out mean NLL: tervane {tv_scores[0]:.4f}, ngboost {ngb_scores[0]:.4f}")
        print(f"   held-out mean CRPS: tervane {tv_scores[1]:.4f}, ngboost {ngb_scores[1]:.4f}")


# ---- part 2: Distributions members on 1,000,000 rows ---------------------------------------

def hand_set(booster, rows, margins):
    """Distributions of `rows` rows whose margins are exactly `margins` (rows x width)."""
    x = np.zeros((rows, booster.num_features), np.float32)
    leaf = booster.predict(dense(x, base_margin=np.zeros(margins.size, np.float32)), "margin")
    base = (margins - leaf.reshape(margins.shape)).astype(np.float32)
    return booster.predict_distribution(dense(x, base_margin=base.reshape(-1)))


def run_core_bench(binary, params_file, repeats):
    out = subprocess.run([binary, f"--benchmark_repetitions={repeats}", "--benchmark_format=json",
                          "--benchmark_report_aggregates_only=true"],
                         env={**os.environ, "TERVANE_DIST_PARAMS": params_file}, check=True,
                         capture_output=True, text=True)
    result = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].split("/")[0].removeprefix("BM_Dist_")
            result[name] = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return result


def part_dist(args):
    rows = 1_000_000
    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((2000, 2)).astype(np.float32)
    print("== Distributions members on 1,000,000 rows (calling thread)")
    for family in ("normal", "poisson"):
        y_train = (x[:, 0] + rng.standard_normal(2000) if family == "normal"
                   else rng.poisson(np.exp(1 + 0.3 * x[:, 0])).astype(float))
        booster = tv.train({"params": tv.Params({"objective": f"dist:{family}", "max_depth": 2}),
                            "dtrain": dense(x, label=y_train.astype(np.float32)), "num_boost_round": 1})[0]
        if family == "normal":
            margins = np.column_stack([rng.normal(0, 2, rows), rng.normal(0, 0.5, rows)]).astype(np.float32)
        else:
            margins = rng.normal(1.5, 0.7, (rows, 1)).astype(np.float32)
        dist = hand_set(booster, rows, margins)
        p = dist.params
        y = (rng.normal(p[:, 0], p[:, 1]) if family == "normal" else rng.poisson(p[:, 0]).astype(float))
        ref = stats.norm(p[:, 0], p[:, 1]) if family == "normal" else stats.poisson(p[:, 0])
        calls = {
            "cdf": (lambda: dist.cdf(y), lambda: ref.cdf(y)),
            "log_prob": (lambda: dist.log_prob(y),
                         lambda: ref.logpdf(y) if family == "normal" else ref.logpmf(y)),
            "quantile": (lambda: dist.quantile(0.9), lambda: ref.ppf(0.9)),
            "crps": (lambda: dist.crps(y), (lambda: normal_crps(p[:, 0], p[:, 1], y)) if family == "normal"
                     else None),
        }
        core = {}
        if args.bench:
            with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
                header = np.array([0 if family == "normal" else 3, rows], np.float64)
                f.write(header.tobytes())
                f.write(np.column_stack([p[:, 0], p[:, 1] if p.shape[1] > 1 else np.zeros(rows), y]).tobytes())
                path = f.name
            try:
                core = run_core_bench(args.bench, path, args.repeats)
            finally:
                os.unlink(path)
        print(f"-- {family}")
        for name, (ours, theirs) in calls.items():
            t = median_time(ours, args.repeats)
            line = f"   {name:9s} tervane {t * 1e3:8.2f} ms"
            if name in core:
                line += f"   core loop {core[name] * 1e3:8.2f} ms, binding {100 * (t - core[name]) / core[name]:5.1f}%"
            if theirs is not None:
                s = median_time(theirs, args.repeats)
                line += f"   scipy {s * 1e3:8.2f} ms ({s / t:.1f}x)"
            print(line)
        t_params = median_time(lambda: dist.params, args.repeats)
        t_mean = median_time(dist.mean, args.repeats)
        print(f"   params {t_params * 1e3:.2f} ms, mean {t_mean * 1e3:.2f} ms")


# ---- part 3: virtual ensembles against XGBoost ---------------------------------------------

def part_ve(args):
    import xgboost

    threads = 8
    rng = np.random.default_rng(args.seed)
    n_train, n_test, cols = 50_000, 100_000, 20
    x = rng.standard_normal((n_train + n_test, cols), dtype=np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + np.abs(x[:, 3]) + 0.1 * x[:, 4:].sum(axis=1)
         + 0.3 * rng.standard_normal(len(x))).astype(np.float32)
    xtr, xte = x[:n_train], np.ascontiguousarray(x[n_train:])
    rounds, k = 1000, 10
    print(f"== virtual ensembles: {rounds} rounds at depth 6, K = {k}, {n_test:,} rows, {threads} threads")
    tvm = tv.train({"params": tv.Params({"max_depth": 6, "eta": 0.05, "nthread": threads}),
                    "dtrain": dense(xtr, label=y[:n_train]), "num_boost_round": rounds})[0]
    xgbm = xgboost.train({"max_depth": 6, "eta": 0.05, "tree_method": "hist", "nthread": threads},
                         xgboost.DMatrix(xtr, label=y[:n_train], nthread=threads), num_boost_round=rounds)
    dtest = dense(xte)
    _, members = tvm.predict_virtual_ensembles(dtest, k, False)

    def xgb_prefixes():
        return [xgbm.inplace_predict(xte, iteration_range=(0, r)) for r in members]

    t_ve = median_time(lambda: tvm.predict_virtual_ensembles(dtest, k, False), args.repeats)
    t_unc = median_time(lambda: tvm.predict_uncertainty(dtest, k), args.repeats)
    t_xgb = median_time(xgb_prefixes, args.repeats)
    t_full = median_time(lambda: tvm.predict(dtest, "value"), args.repeats)
    print(f"   members {members}")
    print(f"   tervane predict_virtual_ensembles {t_ve:8.3f} s ({t_ve / t_xgb:.3f}x xgboost; target <= 0.15x)")
    print(f"   tervane predict_uncertainty       {t_unc:8.3f} s (+{100 * (t_unc - t_ve) / t_ve:.1f}% over the members)")
    print(f"   xgboost ten inplace_predict       {t_xgb:8.3f} s")
    print(f"   tervane one full predict          {t_full:8.3f} s")
    t_info = median_time(tvm.model_info, args.repeats)
    t_df = median_time(xgbm.trees_to_dataframe, max(1, args.repeats // 2))
    print(f"   model_info {1e6 * t_info / tvm.num_trees:.2f} us per tree; xgboost trees_to_dataframe "
          f"{1e6 * t_df / rounds:.2f} us per tree ({t_df / t_info:.1f}x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parts", nargs="+", default=["train", "dist", "ve"], choices=["train", "dist", "ve"])
    parser.add_argument("--bench", default=None, help="the bench_distributions binary (core loop times)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    add_peer_threading(parser)
    args = parser.parse_args()
    print_conditions(args.omp_passive)
    for part in args.parts:
        {"train": part_train, "dist": part_dist, "ve": part_ve}[part](args)
        sys.stdout.flush()
    print_load_after()


if __name__ == "__main__":
    main()
