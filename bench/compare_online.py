#!/usr/bin/env python3
"""Online updates over a sliding window: tervane's OnlineModel against XGBoost.

Generates a stream of dense float32 regression rows (20 features, a fixed seed). The window
starts as the first `--rows` rows; each update adds the next b rows and deletes the b oldest.
The model: 100 rounds, depth 6, eta 0.1, 256 bins, reg:squarederror. Workflows, each run in a
process of its own (so that its peak resident memory is its own):

  tv-approx      OnlineModel.update in the approximate mode (tolerance `--tolerance`)
  tv-exact       OnlineModel.update in the exact mode (a retrain on the window)
  xgb-retrain    xgboost.train from scratch on the window (what the exact mode gives)
  xgb-refresh    xgboost.train(process_type=update, updater=refresh, refresh_leaf=1) over the
                 window, starting from the model of the previous update
  xgb-continue   xgboost.train(xgb_model=..., num_boost_round=1) on each added batch (it cannot
                 delete rows)

Each workflow first builds its model on the initial window (timed: for tv-approx that is
OnlineModel.train, training plus the cache, and separately from_model, the cache alone), then
runs its updates, and reports ms per update, rows/s (b / update time), the growth of the update
time (median of the last ten over the first ten), its peak memory and the holdout RMSE after the
last update against a fresh tervane training on the final window. Retraining workflows cost the
same at every update, so they run `--retrain-updates` updates of the same windows.

XGBoost runs with its own threading settings; --omp-passive makes its OpenMP threads wait
passively, for a loaded machine.

    python3 bench/compare_online.py [--rows 500000] [--batches 10 100 1000 10000]
        [--threads 8 1] [--updates 50] [--retrain-updates 3] [--tolerance 0.1] [--omp-passive]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after

N_FEATURES = 20
ROUNDS = 100
HOLDOUT = 50_000


def stream(rows, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, N_FEATURES), dtype=np.float32)
    y = (2.0 * np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] - 0.3 * x[:, 4] ** 2
         + 0.1 * rng.standard_normal(rows)).astype(np.float32)
    return x, y


def rmse(pred, y):
    return float(np.sqrt(np.mean((pred.astype(np.float64) - y) ** 2)))


def tv_params(threads):
    import tervane._tervane as tv
    return tv.Params({"max_depth": 6, "eta": 0.1, "max_bin": 256, "nthread": threads})


def xgb_params(threads):
    return {"max_depth": 6, "eta": 0.1, "max_bin": 256, "nthread": threads, "tree_method": "hist",
            "objective": "reg:squarederror", "base_score": 0.0}


def worker(args):
    n, b, threads, workflow = args.rows, args.batch, args.threads, args.workflow
    retrain = workflow in ("tv-exact", "xgb-retrain", "xgb-refresh")
    updates = min(args.updates, args.retrain_updates) if retrain else args.updates
    x, y = stream(n + args.updates * b + HOLDOUT)
    hx, hy = x[-HOLDOUT:], y[-HOLDOUT:]
    out = {"workflow": workflow, "batch": b, "threads": threads, "updates": updates}
    times = []
    if workflow.startswith("tv-"):
        import tervane._tervane as tv
        p = tv_params(threads)

        def dm(lo, hi):
            return tv.DMatrix.dense(x[lo:hi], np.nan, {"categorical": None, "label": y[lo:hi]})

        mode = tv.OnlineParams.approximate(args.tolerance) if workflow == "tv-approx" else tv.OnlineParams.exact()
        window = dm(0, n)
        t = time.perf_counter()
        model = tv.OnlineModel.train(p, window, ROUNDS, mode)
        out["build_s"] = time.perf_counter() - t
        if workflow == "tv-approx":
            booster = model.model
            t = time.perf_counter()
            tv.OnlineModel.from_model(booster, p, window, mode)
            out["cache_s"] = time.perf_counter() - t
        deletions = np.arange(b, dtype=np.int64)
        reports = []
        for k in range(updates):
            adds = dm(n + k * b, n + (k + 1) * b)
            t = time.perf_counter()
            reports.append(model.update(adds, deletions))
            times.append(time.perf_counter() - t)
        out["reports"] = reports[:3] + reports[-3:]
        pred = model.model.predict(tv.DMatrix.dense(hx, np.nan, {"categorical": None}), "value")
        out["rmse"] = rmse(pred, hy)
    else:
        import xgboost as xgb
        p = xgb_params(threads)

        def dm(lo, hi):
            return xgb.DMatrix(x[lo:hi], label=y[lo:hi], nthread=threads)

        t = time.perf_counter()
        booster = xgb.train(p, dm(0, n), ROUNDS)
        out["build_s"] = time.perf_counter() - t
        for k in range(updates):
            lo, hi = (k + 1) * b, (k + 1) * b + n
            t = time.perf_counter()
            if workflow == "xgb-retrain":
                booster = xgb.train(p, dm(lo, hi), ROUNDS)
            elif workflow == "xgb-refresh":
                refresh = dict(p, process_type="update", updater="refresh", refresh_leaf=1)
                booster = xgb.train(refresh, dm(lo, hi), ROUNDS, xgb_model=booster)
            else:
                booster = xgb.train(p, dm(n + k * b, n + (k + 1) * b), 1, xgb_model=booster)
            times.append(time.perf_counter() - t)
        out["rmse"] = rmse(booster.predict(xgb.DMatrix(hx, nthread=threads)), hy)
    out["times"] = times
    out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(out))


def fresh_rmse(args, b, updates):
    import tervane._tervane as tv
    n = args.rows
    x, y = stream(n + args.updates * b + HOLDOUT)
    hx, hy = x[-HOLDOUT:], y[-HOLDOUT:]
    lo, hi = updates * b, updates * b + n
    d = tv.DMatrix.dense(x[lo:hi], np.nan, {"categorical": None, "label": y[lo:hi]})
    booster, _ = tv.train({"params": tv_params(8), "dtrain": d, "num_boost_round": ROUNDS})
    return rmse(booster.predict(tv.DMatrix.dense(hx, np.nan, {"categorical": None}), "value"), hy)


def cache_bytes(args):
    """Bytes of the approximate cache by its formula: 16 per global bin of every internal node,
    8 per row and tree."""
    import tervane._tervane as tv
    n = args.rows
    x, y = stream(n + HOLDOUT)
    d = tv.DMatrix.dense(x[:n], np.nan, {"categorical": None, "label": y[:n]})
    booster, _ = tv.train({"params": tv_params(8), "dtrain": d, "num_boost_round": ROUNDS})
    info = booster.model_info()
    internal = 0
    for tree in info["trees"]:
        internal += sum(1 for left in tree["left"] if left != -1)
    bins = N_FEATURES * 256  # every feature of continuous data fills its 256 bins
    return 16 * bins * internal + 8 * n * ROUNDS, internal


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=500_000)
    ap.add_argument("--batches", type=int, nargs="+", default=[10, 100, 1000, 10000])
    ap.add_argument("--threads", type=int, nargs="+", default=[8, 1])
    ap.add_argument("--updates", type=int, default=50)
    ap.add_argument("--retrain-updates", type=int, default=3)
    ap.add_argument("--tolerance", type=float, default=0.1)
    ap.add_argument("--workflows", nargs="+",
                    default=["tv-approx", "tv-exact", "xgb-retrain", "xgb-refresh", "xgb-continue"])
    ap.add_argument("--workflow")
    ap.add_argument("--batch", type=int)
    ap.add_argument("--threads-one", type=int, dest="one")
    add_peer_threading(ap)
    args = ap.parse_args()
    if args.workflow:
        args.threads = args.one
        worker(args)
        return
    env = peer_environ(args.omp_passive, dict(os.environ))
    print_conditions(args.omp_passive, env)
    try:
        total, internal = cache_bytes(args)
        print(f"cache by formula: {total / 2**20:.1f} MiB ({internal} internal nodes, {N_FEATURES * 256} bins)")
    except (KeyError, TypeError) as e:
        print(f"cache by formula: unavailable ({e})")
    for threads in args.threads:
        for b in args.batches:
            rows = {}
            for wf in args.workflows:
                cmd = [sys.executable, __file__, "--workflow", wf, "--batch", str(b), "--threads-one", str(threads),
                       "--rows", str(args.rows), "--updates", str(args.updates),
                       "--retrain-updates", str(args.retrain_updates), "--tolerance", str(args.tolerance)]
                res = subprocess.run(cmd, capture_output=True, text=True, env=env)
                if res.returncode != 0:
                    print(f"{wf} b={b} failed: {res.stderr[-2000:]}")
                    continue
                rows[wf] = json.loads(res.stdout.strip().splitlines()[-1])
            reference = fresh_rmse(args, b, args.updates)
            print(f"\n== threads {threads}, b = {b}: fresh training on the final window, holdout RMSE {reference:.4f}")
            print(f"{'workflow':<14}{'build s':>9}{'ms/update':>11}{'rows/s':>12}{'growth':>8}{'peak MB':>9}"
                  f"{'RMSE':>9}  updates")
            for wf, r in rows.items():
                t = r["times"]
                med = statistics.median(t)
                growth = statistics.median(t[-10:]) / statistics.median(t[:10]) if len(t) >= 20 else float("nan")
                extra = f", cache alone {r['cache_s']:.2f} s" if "cache_s" in r else ""
                print(f"{wf:<14}{r['build_s']:>9.2f}{med * 1e3:>11.1f}{b / med:>12.0f}{growth:>8.2f}"
                      f"{r['peak_mb']:>9.0f}{r['rmse']:>9.4f}  {r['updates']}{extra}")
                if "reports" in r:
                    print(f"{'':<14}reports (first, last): {r['reports']}")
            if "tv-approx" in rows:
                a = statistics.median(rows["tv-approx"]["times"])
                for peer in ("xgb-retrain", "xgb-refresh"):
                    if peer in rows:
                        print(f"tv-approx / {peer}: {a / statistics.median(rows[peer]['times']):.3f}")
                if "xgb-retrain" in rows:
                    build = rows["tv-approx"]["build_s"] / statistics.median(rows["xgb-retrain"]["times"])
                    print(f"OnlineModel.train (train + cache) / xgb retrain: {build:.2f}")
            if "tv-exact" in rows and "xgb-retrain" in rows:
                e = statistics.median(rows["tv-exact"]["times"]) / statistics.median(rows["xgb-retrain"]["times"])
                print(f"tv-exact / xgb-retrain: {e:.3f}")
            sys.stdout.flush()
    print_load_after()


if __name__ == "__main__":
    main()
