#!/usr/bin/env python3
"""Boulevard boosting and kernel-ridge inference against SciPy's Cholesky, and Boulevard
training against tervane's own gbtree.

  exact     a Boulevard model trained on 8192 rows of 8 features (50 rounds, depth 4, subsample
            0.8); the same K + lambda I built in NumPy from predict_leaf and the leaf weights;
            SciPy cho_factor against BoulevardInference.fit (exact solver) and cho_solve of the
            8192 query kernel rows against standard_errors of those rows. The standard errors
            of both roads are compared (max relative difference).
  nystrom   200,000 rows of 8 features, 100 rounds of depth-6 trees, 1,000 landmarks:
            BoulevardInference.fit plus standard_errors of 10,000 fresh rows.
  train     1,000,000 x 32 rows, 100 rounds, depth 6, subsample 0.8: booster = boulevard
            against gbtree with the same tree settings, at eta 0.3 and at eta 0.01 (whose
            trees, like Boulevard's, keep fitting residuals of full size).

tervane's inference runs on the process pool, sized by TERVANE_NUM_THREADS, so every
(part, threads) runs in a process of its own; SciPy's BLAS is limited with threadpoolctl. The
machine may be shared: each configuration is repeated and the median printed. SciPy runs with
its own threading settings; --omp-passive makes OpenMP threads wait passively, for a loaded
machine.

    python3 bench/compare_boulevard.py [--threads 8 1] [--repeats 3] [--parts exact nystrom train]
        [--omp-passive]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after


def dense(tv, x, **info):
    return tv.DMatrix.dense(x, np.nan, {"categorical": None, **info})


def data(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols), dtype=np.float32)
    y = (2 * x[:, 0] - x[:, 1] * x[:, 2] + np.sin(x[:, 3]) + 0.3 * rng.standard_normal(rows)).astype(np.float32)
    return x, y


def train(tv, d, params, rounds, threads):
    booster, _ = tv.train({"params": tv.Params({**params, "nthread": threads}), "dtrain": d,
                           "num_boost_round": rounds})
    return booster


def leaf_indicators(leaves, train_leaves, lam, subsample):
    """Z (rows x leaves) of leaf memberships, and the leaf weights 1 / ((lam / s + n_l) T)."""
    rows, trees = leaves.shape
    columns, weights = [], []
    for t in range(trees):
        nodes, counts = np.unique(train_leaves[:, t], return_counts=True)
        z = (leaves[:, t, None] == nodes[None, :]).astype(np.float64)
        columns.append(z)
        weights.append(1.0 / ((lam / subsample + counts) * trees))
    return np.hstack(columns), np.concatenate(weights)


def child_exact(threads, repeats):
    import scipy.linalg
    from threadpoolctl import threadpool_limits
    import tervane._tervane as tv
    n = 8192
    x, y = data(n, 8, 1)
    q, _ = data(n, 8, 2)
    d, dq = dense(tv, x, label=y), dense(tv, q)
    eta, subsample, lam_reg = 0.5, 0.8, 1.0
    booster = train(tv, d, {"booster": "boulevard", "eta": eta, "subsample": subsample, "lambda": lam_reg,
                            "max_depth": 4}, 50, threads)
    train_leaves, query_leaves = booster.predict_leaf(d), booster.predict_leaf(dq)
    z, w = leaf_indicators(train_leaves, train_leaves, lam_reg, subsample)
    zq, _ = leaf_indicators(query_leaves, train_leaves, lam_reg, subsample)
    a, b = eta, eta + 1
    scale, ridge = b / a, 1 / a
    with threadpool_limits(threads):
        k = (z * w) @ z.T + ridge * np.eye(n)
        kq = ((zq * w) @ z.T).T.copy()
    out = {"factor": [], "solve": [], "fit": [], "norms": []}
    for _ in range(repeats):
        with threadpool_limits(threads):
            t0 = time.perf_counter()
            c = scipy.linalg.cho_factor(k, lower=True, check_finite=False)
            t1 = time.perf_counter()
            sol = scipy.linalg.cho_solve(c, kq, check_finite=False)
            t2 = time.perf_counter()
        inf = tv.BoulevardInference.fit(booster, d, None, 1.0, None, 0)
        t3 = time.perf_counter()
        se = inf.standard_errors(dq)
        t4 = time.perf_counter()
        out["factor"].append(t1 - t0)
        out["solve"].append(t2 - t1)
        out["fit"].append(t3 - t2)
        out["norms"].append(t4 - t3)
    s = sol.sum(axis=0)
    cc = (1 - scale * s) / n
    norms = scale * scale * (sol * sol).sum(axis=0) + 2 * scale * cc * s + n * cc * cc
    want = np.sqrt(norms)
    out["max_rel_diff"] = float(np.max(np.abs(se - want) / np.abs(want)))
    print(json.dumps(out), flush=True)


def child_nystrom(threads, repeats):
    import tervane._tervane as tv
    x, y = data(200_000, 8, 3)
    q, _ = data(10_000, 8, 4)
    d, dq = dense(tv, x, label=y), dense(tv, q)
    booster = train(tv, d, {"booster": "boulevard", "eta": 0.5, "subsample": 0.8, "max_depth": 6}, 100, threads)
    out = {"fit": [], "norms": []}
    for _ in range(repeats):
        t0 = time.perf_counter()
        inf = tv.BoulevardInference.fit(booster, d, None, 1.0, 1000, 0)
        t1 = time.perf_counter()
        inf.standard_errors(dq)
        t2 = time.perf_counter()
        out["fit"].append(t1 - t0)
        out["norms"].append(t2 - t1)
    print(json.dumps(out), flush=True)


def child_train(threads, repeats):
    import tervane._tervane as tv
    x, y = data(1_000_000, 32, 5)
    d = dense(tv, x, label=y)
    common = {"max_depth": 6, "subsample": 0.8, "eta": 0.3, "max_bin": 256, "seed": 1}
    # gbtree at eta 0.01 fits residuals as large as Boulevard's every round, so its splits are
    # as balanced and its smaller-child histograms as large: the same tree work.
    runs = {"boulevard": {"booster": "boulevard"}, "gbtree": {"booster": "gbtree"},
            "gbtree_eta_0.01": {"booster": "gbtree", "eta": 0.01}}
    out = {name: [] for name in runs}
    for _ in range(repeats):
        for name, params in runs.items():
            t0 = time.perf_counter()
            train(tv, d, {**common, **params}, 100, threads)
            out[name].append(time.perf_counter() - t0)
    print(json.dumps(out), flush=True)


CHILDREN = {"exact": child_exact, "nystrom": child_nystrom, "train": child_train}


def run_child(part, threads, repeats, omp_passive):
    env = peer_environ(omp_passive, dict(os.environ, TERVANE_NUM_THREADS=str(threads)))
    res = subprocess.run([sys.executable, __file__, "--child", part, str(threads), str(repeats)],
                         capture_output=True, text=True, env=env, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def med(values):
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 1])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--parts", nargs="+", default=list(CHILDREN))
    parser.add_argument("--child", nargs=3)
    add_peer_threading(parser)
    args = parser.parse_args()
    if args.child:
        part, threads, repeats = args.child
        CHILDREN[part](int(threads), int(repeats))
        return
    print_conditions(args.omp_passive)
    n = 8192
    for part in args.parts:
        for threads in args.threads:
            r = run_child(part, threads, args.repeats, args.omp_passive)
            if part == "exact":
                f, s, fit, norms = med(r["factor"]), med(r["solve"]), med(r["fit"]), med(r["norms"])
                chol_flops, solve_flops = n ** 3 / 3, 2 * n * n * n
                print(f"exact   {threads} threads: cho_factor {f:.3f} s ({chol_flops / f / 1e9:.1f} GFLOP/s), "
                      f"fit {fit:.3f} s ({chol_flops / fit / 1e9:.1f} GFLOP/s), fit / cho_factor {fit / f:.2f}; "
                      f"cho_solve {s:.3f} s ({solve_flops / s / 1e9:.1f} GFLOP/s), norms {norms:.3f} s "
                      f"({solve_flops / norms / 1e9:.1f} GFLOP/s), norms / cho_solve {norms / s:.2f}; "
                      f"max rel diff {r['max_rel_diff']:.2e}")
            elif part == "nystrom":
                fit, norms = med(r["fit"]), med(r["norms"])
                print(f"nystrom {threads} threads: fit {fit:.3f} s, 10,000 standard errors {norms:.3f} s, "
                      f"total {fit + norms:.3f} s, norm share {norms / (fit + norms):.1%}")
            else:
                bl, gb, slow = med(r["boulevard"]), med(r["gbtree"]), med(r["gbtree_eta_0.01"])
                print(f"train   {threads} threads: boulevard {bl:.2f} s, gbtree {gb:.2f} s (ratio {bl / gb:.2f}), "
                      f"gbtree at eta 0.01 {slow:.2f} s (ratio {bl / slow:.2f})")
            sys.stdout.flush()
    print_load_after()


if __name__ == "__main__":
    main()
