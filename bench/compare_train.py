#!/usr/bin/env python3
"""End-to-end training: tervane against XGBoost and LightGBM on the same rows.

Generates 1,000,000 x 32 float32 normal features and a label with a fixed seed (binary task:
label > 0.5), writes them to temporary raw float32 files, and times dataset construction plus
100 boosting rounds (depth 6, eta 0.1, 256 bins, no evaluation set) for each task and thread
count; --growth leaves255 grows loss-guided trees of 255 leaves without a depth limit instead
(XGBoost grow_policy lossguide, max_leaves 255; LightGBM num_leaves 255, max_depth -1). Each (peer, task, threads) runs in a process of its own, which reports its peak
resident memory (the raw arrays included) and the final training loss (RMSE, or log loss).

  tervane   bench_train (tree_method hist, max_depth 6, lambda 1, min_child_weight 1)
  xgboost   QuantileDMatrix(max_bin=256) + train(tree_method=hist, max_depth=6)
  lightgbm  Dataset(max_bin=256) + train(num_leaves=64, max_depth=6, lambda_l2=1,
            min_sum_hessian_in_leaf=1, min_data_in_leaf=1), no bagging or feature fraction

The machine may be shared: every configuration is repeated, one process per run with the three
libraries interleaved, and the median and the best time are printed; ratios use the medians. The
peers run with their own threading settings; on a loaded machine spinning OpenMP workers
collapse (a 6 s XGBoost run took 60 s), and --omp-passive makes them wait passively instead.

    python3 bench/compare_train.py --bench build/cpp/bench_train [--threads 8 1] [--repeats 3]
        [--growth depth6|leaves255] [--omp-passive]
    python3 bench/compare_train.py --one-hot [--rows 1000000] [--threads 8] [--omp-passive]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after

TASKS = ("reg", "bin")


def training_loss(task, pred, y):
    if task == "reg":
        return float(np.sqrt(np.mean((pred.astype(np.float64) - y) ** 2)))
    p = np.clip(pred.astype(np.float64), 1e-15, 1 - 1e-15)
    return float(-np.mean(np.where(y != 0, np.log(p), np.log(1 - p))))


def run_peer_once(peer, task, xp, yp, rows, threads, rounds, repeats, growth):
    """In a child process: one JSON line per repeat, then the peak memory."""
    x = np.fromfile(xp, dtype=np.float32).reshape(rows, 32)
    y = np.fromfile(yp, dtype=np.float32)
    if task == "bin":
        y = (y > 0.5).astype(np.float32)
    for _ in range(repeats):
        if peer == "xgboost":
            import xgboost
            t0 = time.perf_counter()
            d = xgboost.QuantileDMatrix(x, label=y, max_bin=256, nthread=threads)
            t1 = time.perf_counter()
            params = {"tree_method": "hist", "max_depth": 6, "eta": 0.1, "max_bin": 256,
                      "nthread": threads,
                      "objective": "reg:squarederror" if task == "reg" else "binary:logistic"}
            if growth == "leaves255":
                params.update(grow_policy="lossguide", max_depth=0, max_leaves=255)
            booster = xgboost.train(params, d, num_boost_round=rounds)
            t2 = time.perf_counter()
            pred = booster.predict(d)
        else:
            import lightgbm
            t0 = time.perf_counter()
            d = lightgbm.Dataset(x, label=y, free_raw_data=False,
                                 params={"max_bin": 256, "verbose": -1, "min_data_in_leaf": 1,
                                         "feature_pre_filter": False, "num_threads": threads})
            d.construct()
            t1 = time.perf_counter()
            params = {"objective": "regression" if task == "reg" else "binary",
                      "num_leaves": 64, "max_depth": 6, "learning_rate": 0.1, "lambda_l2": 1.0,
                      "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1, "max_bin": 256,
                      "num_threads": threads, "verbose": -1}
            if growth == "leaves255":
                params.update(num_leaves=255, max_depth=-1)
            booster = lightgbm.train(params, d, num_boost_round=rounds)
            t2 = time.perf_counter()
            pred = booster.predict(x, num_threads=threads)
        print(json.dumps({"construct": t1 - t0, "train": t2 - t1,
                          "loss": training_loss(task, pred, y)}), flush=True)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"peak_rss_mib": peak}), flush=True)


def parse(out):
    runs, peak = [], None
    for line in out.splitlines():
        if not line.startswith("{"):
            continue
        v = json.loads(line)
        if "peak_rss_mib" in v:
            peak = v["peak_rss_mib"]
        else:
            runs.append(v)
    return [dict(r, peak=peak) for r in runs]


def summarize(runs):
    total = [r["construct"] + r["train"] for r in runs]
    return {"median": statistics.median(total), "best": min(total),
            "train": statistics.median(r["train"] for r in runs),
            "loss": runs[-1]["loss"], "peak": max(r["peak"] for r in runs)}


def run(cmd, env=None):
    return parse(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)[0]


def one_hot_sparse(rows, threads, rounds, repeats, seed, omp_passive):
    """Sparse one-hot data: categorical columns expanded to one column per category holding 1.0
    for the row's category, every other entry absent (CSR). tervane hist against XGBoost hist in
    this process, interleaved: median seconds of matrix construction plus training, and the AUC
    on held-out rows generated alike."""
    peer_environ(omp_passive)  # before XGBoost loads its OpenMP runtime
    print_conditions(omp_passive)
    import scipy.sparse
    import xgboost
    from sklearn.metrics import roc_auc_score

    import tervane._tervane as tv

    rng = np.random.default_rng(seed)
    levels = rng.integers(4, 40, 16)  # a few hundred one-valued columns
    effects = [rng.normal(0.0, 1.0, k) for k in levels]
    pair = rng.normal(0.0, 1.0, (levels[0], levels[1]))
    offsets = np.concatenate([[0], np.cumsum(levels)[:-1]])
    n_cols = int(levels.sum())

    def generate(n, gen):
        codes = np.stack([gen.integers(0, k, n) for k in levels], axis=1)
        score = sum(effects[i][codes[:, i]] for i in range(len(levels)))
        score = score + pair[codes[:, 0], codes[:, 1]] + gen.normal(0.0, 1.0, n)
        indices = (codes + offsets).astype(np.int64).reshape(-1)
        indptr = np.arange(0, n * len(levels) + 1, len(levels), dtype=np.int64)
        values = np.ones(len(indices), np.float32)
        return (indptr, indices, values), (score > np.median(score)).astype(np.float32)

    train_csr, y = generate(rows, rng)
    test_csr, yt = generate(max(rows // 5, 1), np.random.default_rng(seed + 1))
    params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": 6, "eta": 0.1,
              "max_bin": 256, "nthread": threads}

    def tervane_run():
        t0 = time.perf_counter()
        d = tv.DMatrix.csr(train_csr, n_cols, {"categorical": None, "label": y})
        booster, _ = tv.train({"params": tv.Params(params), "dtrain": d, "num_boost_round": rounds})
        t1 = time.perf_counter()
        pred = booster.predict(tv.DMatrix.csr(test_csr, n_cols, {"categorical": None}), "value")
        return t1 - t0, pred

    def xgboost_run():
        t0 = time.perf_counter()
        m = scipy.sparse.csr_matrix((train_csr[2], train_csr[1], train_csr[0]), shape=(rows, n_cols))
        d = xgboost.DMatrix(m, label=y, nthread=threads)
        booster = xgboost.train(params, d, num_boost_round=rounds)
        t1 = time.perf_counter()
        mt = scipy.sparse.csr_matrix((test_csr[2], test_csr[1], test_csr[0]), shape=(len(yt), n_cols))
        return t1 - t0, booster.predict(xgboost.DMatrix(mt, nthread=threads))

    times = {"tervane": [], "xgboost": []}
    auc = {}
    for _ in range(repeats):
        for peer, run_once in (("tervane", tervane_run), ("xgboost", xgboost_run)):
            seconds, pred = run_once()
            times[peer].append(seconds)
            auc[peer] = roc_auc_score(yt, pred)
    print(f"one-hot sparse: {rows} rows, {n_cols} columns ({len(levels)} categoricals), "
          f"{rounds} rounds, depth 6, {threads} threads, load average {os.getloadavg()[0]:.2f}")
    print(f"{'peer':<9} {'median s':>9} {'best s':>7} {'auc':>8}")
    for peer in times:
        print(f"{peer:<9} {statistics.median(times[peer]):>9.2f} {min(times[peer]):>7.2f} {auc[peer]:>8.5f}")
    ratio = statistics.median(times["tervane"]) / statistics.median(times["xgboost"])
    print(f"time ratio tervane/xgboost {ratio:.2f}, auc difference {auc['tervane'] - auc['xgboost']:+.5f}")
    print_load_after()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/cpp/bench_train")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 1])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--growth", choices=["depth6", "leaves255"], default="depth6")
    add_peer_threading(parser)
    parser.add_argument("--peer", choices=["xgboost", "lightgbm"], help=argparse.SUPPRESS)
    parser.add_argument("--task", choices=TASKS, help=argparse.SUPPRESS)
    parser.add_argument("--data", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--one-hot", action="store_true",
                        help="only the sparse one-hot comparison with XGBoost (first --threads value)")
    args = parser.parse_args()
    if args.one_hot:
        one_hot_sparse(args.rows, args.threads[0], args.rounds, args.repeats, args.seed,
                       args.omp_passive)
        return
    if args.peer:
        run_peer_once(args.peer, args.task, *args.data, args.rows, args.threads[0], args.rounds,
                      args.repeats, args.growth)
        return

    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((args.rows, 32), dtype=np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + (x[:, 3] > 0) + 0.5 * x[:, 4]
         + 0.3 * rng.standard_normal(args.rows)).astype(np.float32)

    env = peer_environ(args.omp_passive, dict(os.environ))
    print_conditions(args.omp_passive, env)
    print(f"growth: {args.growth}, {args.rounds} rounds, {args.rows} rows")
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        xp, yp = os.path.join(tmp, "x.f32"), os.path.join(tmp, "y.f32")
        x.tofile(xp)
        y.tofile(yp)
        del x, y
        # One process per run, the peers interleaved, so that a change of load on the
        # machine falls on all three alike.
        for _ in range(args.repeats):
            for task in TASKS:
                for threads in args.threads:
                    common = ["--rounds", str(args.rounds), "--repeats", "1",
                              "--growth", args.growth]
                    cmds = {"tervane": ([args.bench, "--task", task, "--threads", str(threads),
                                         "--x", xp, "--y", yp, *common], None)}
                    for peer in ("xgboost", "lightgbm"):
                        cmds[peer] = ([sys.executable, __file__, "--peer", peer, "--task", task,
                                       "--data", xp, yp, "--rows", str(args.rows), "--threads",
                                       str(threads), *common], env)
                    for peer, (cmd, e) in cmds.items():
                        runs.setdefault((peer, task, threads), []).append(run(cmd, e))
    results = {key: summarize(rs) for key, rs in runs.items()}

    print(f"{'task':<4} {'thr':>3} {'peer':<9} {'median s':>9} {'best s':>7} {'ms/round':>9} "
          f"{'peak MiB':>9} {'loss':>10} {'ratio':>6}")
    for task in TASKS:
        for threads in args.threads:
            ours = results[("tervane", task, threads)]
            for peer in ("tervane", "xgboost", "lightgbm"):
                r = results[(peer, task, threads)]
                ratio = ours["median"] / r["median"]
                print(f"{task:<4} {threads:>3} {peer:<9} {r['median']:>9.2f} {r['best']:>7.2f} "
                      f"{r['train'] / args.rounds * 1e3:>9.1f} {r['peak']:>9.0f} "
                      f"{r['loss']:>10.6f} {ratio:>6.2f}")
    print_load_after()


if __name__ == "__main__":
    main()
