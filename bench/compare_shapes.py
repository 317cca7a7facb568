#!/usr/bin/env python3
"""Training on tables of other shapes than the usual tall, dense, numeric one: wide, sparse,
categorical, with missing values, narrow, multiclass and ranking, and the approx and exact
tree methods. tervane on 1 and N threads against XGBoost and LightGBM on N.

Each timing is dataset construction plus 100 rounds (eta 0.1, 256 bins, lambda 1,
min_child_weight 1), in one of two growth modes:

  depth6    tervane / XGBoost max_depth 6; LightGBM max_depth 6, num_leaves 64
  leaves63  loss-guided, 63 leaves, no depth limit (tervane / XGBoost grow_policy lossguide,
            max_depth 0, max_leaves 63; LightGBM num_leaves 63, max_depth -1)

  case              rows x columns                        task        growth
  wide(-63)         3,000 x 500 normal                    binary      depth6, leaves63
  sparse(-63)       CSR 50,000 x 2,000, 1% present        binary      depth6, leaves63
  categorical(-63)  50,000 x (5 categorical + 10 normal)  binary      depth6, leaves63
  missing-63        100,000 x 20 normal, 30% NaN          regression  leaves63
  narrow(-63)       400,000 x 4 normal                    binary      depth6, leaves63
  multiclass        20,000 x 28 normal, 10 classes        multiclass  depth6
  ranking           20,000 x 28 normal, queries of 20     rank:ndcg   depth6
  approx, exact     20,000 x 28 normal                    binary      depth6, XGBoost only

Categorical columns hold 50, 80, 120, 160 and 200 levels as integer codes in float32.

XGBoost takes a QuantileDMatrix (max_bin 256) for hist and a DMatrix for approx and exact,
which cannot use the former. Absent CSR entries are missing for tervane and XGBoost and zero
for LightGBM, which takes a scipy CSR matrix. Categorical columns are declared as such to all
three, whose categorical settings stay at their defaults. LightGBM runs with min_data_in_leaf
1, min_sum_hessian_in_leaf 1 and lambda_l2 1, so that all three grow the same kind of tree.

Every (library, threads, case) runs in a child process of its own, which trains once to warm
up, times --repeats trainings and then scores the last model on held-out rows drawn alike with
another seed (log loss, RMSE, multiclass log loss or NDCG@10); the median time is printed.
tervane takes its thread count from `nthread` and TERVANE_NUM_THREADS, the peers from their
own thread parameters; the peers keep their own threading defaults unless --omp-passive.
--before DIR also times the tervane package found in DIR (a folder holding an earlier build's
tervane/), on 1 and N threads, in the same run.

    python3 bench/compare_shapes.py [--cases wide sparse ...] [--threads 8] [--repeats 3]
        [--seed 0] [--before DIR] [--omp-passive]
"""
import argparse
import json
import os
from collections import namedtuple

import numpy as np

from _timing import (add_case_table_options, start_table,
                     print_load_after, print_table_head, print_table_row, run_table_row, run_times)

ROUNDS = 100
QUERY_ROWS = 20
LEVELS = (50, 80, 120, 160, 200)

Table = namedtuple("Table", "x y group categorical", defaults=(None, None))
Csr = namedtuple("Csr", "indptr indices values n_cols")  # int64 indices, as tervane takes them


# ---- data: coefficients from `coef`, rows and noise from `rng` ----------------------------

def normal(n, cols, rng):
    return rng.standard_normal((n, cols), dtype=np.float32)


def binary(score, rng):
    return (score + rng.standard_normal(len(score)) > 0).astype(np.float32)


def dense_binary(cols):
    def make(n, coef, rng):
        x = normal(n, cols, rng)
        return Table(x, binary(x[:, 0] + x[:, 1] * x[:, 2] - 0.5 * x[:, 3], rng))
    return make


def sparse(n, coef, rng, cols=2000, density=0.01, informative=20):
    pos = np.sort(rng.choice(n * cols, size=int(n * cols * density), replace=False))
    row, col = np.divmod(pos, cols)
    indptr = np.concatenate([[0], np.cumsum(np.bincount(row, minlength=n))]).astype(np.int64)
    values = rng.standard_normal(len(pos), dtype=np.float32)
    weights = np.zeros(cols)
    weights[:informative] = coef.normal(0.0, 2.0, informative)
    score = np.bincount(row, weights=values * weights[col], minlength=n)
    return Table(Csr(indptr, col.astype(np.int64), values, cols), binary(score, rng))


def categorical_columns(levels, numeric):
    """Categorical columns of `levels` levels (integer codes in float32), then `numeric` normal
    ones; the label adds a random effect per level and, given two numeric columns, those."""
    def make(n, coef, rng):
        effects = [coef.standard_normal(k) for k in levels]
        codes = np.stack([rng.integers(0, k, n) for k in levels], axis=1)
        num = normal(n, numeric, rng)
        score = sum(e[codes[:, i]] for i, e in enumerate(effects)) / 2
        if numeric >= 2:
            score = score + num[:, 0] - 0.5 * num[:, 1]
        x = np.ascontiguousarray(np.hstack([codes.astype(np.float32), num]))
        return Table(x, binary(score, rng), categorical=list(range(len(levels))))
    return make


def missing(n, coef, rng):
    x = normal(n, 20, rng)
    y = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + np.sin(x[:, 3]) + 0.3 * rng.standard_normal(n)
    x[rng.random(x.shape) < 0.3] = np.nan  # after the label, so that NaN hides signal
    return Table(x, y.astype(np.float32))


def multiclass(n, coef, rng):
    w = coef.standard_normal((28, 10))
    x = normal(n, 28, rng)
    # Gumbel noise on linear scores: a multinomial logit label
    y = np.argmax(x @ w + rng.gumbel(size=(n, 10)), axis=1)
    return Table(x, y.astype(np.float32))


def ranking(n, coef, rng):
    n -= n % QUERY_ROWS
    x = normal(n, 28, rng)
    score = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + 0.5 * rng.standard_normal(n)
    y = np.digitize(score, (-0.5, 0.5, 1.25, 2.0)).astype(np.float32)  # relevance 0-4
    return Table(x, y, group=[QUERY_ROWS] * (n // QUERY_ROWS))


Case = namedtuple("Case", "make rows task growth method")
CASES = {
    "wide": Case(dense_binary(500), 3_000, "binary", "depth6", "hist"),
    "wide-63": Case(dense_binary(500), 3_000, "binary", "leaves63", "hist"),
    "sparse": Case(sparse, 50_000, "binary", "depth6", "hist"),
    "sparse-63": Case(sparse, 50_000, "binary", "leaves63", "hist"),
    "categorical": Case(categorical_columns(LEVELS, 10), 50_000, "binary", "depth6", "hist"),
    "categorical-63": Case(categorical_columns(LEVELS, 10), 50_000, "binary", "leaves63", "hist"),
    "missing-63": Case(missing, 100_000, "regression", "leaves63", "hist"),
    "narrow": Case(dense_binary(4), 400_000, "binary", "depth6", "hist"),
    "narrow-63": Case(dense_binary(4), 400_000, "binary", "leaves63", "hist"),
    "multiclass": Case(multiclass, 20_000, "multiclass", "depth6", "hist"),
    "ranking": Case(ranking, 20_000, "ranking", "depth6", "hist"),
    "approx": Case(dense_binary(28), 20_000, "binary", "depth6", "approx"),
    "exact": Case(dense_binary(28), 20_000, "binary", "depth6", "exact"),
}

# task: (tervane / XGBoost parameters, LightGBM parameters, held-out metric)
TASKS = {
    "binary": ({"objective": "binary:logistic"}, {"objective": "binary"}, "logloss"),
    "regression": ({"objective": "reg:squarederror"}, {"objective": "regression"}, "rmse"),
    "multiclass": ({"objective": "multi:softprob", "num_class": 10},
                   {"objective": "multiclass", "num_class": 10}, "mlogloss"),
    "ranking": ({"objective": "rank:ndcg"}, {"objective": "lambdarank"}, "ndcg@10"),
}


def tables(case, scale, seed):
    """The training and held-out tables: the same coefficients, rows from other seeds."""
    n = max(int(case.rows * scale), 5 * QUERY_ROWS)
    return [case.make(rows, np.random.default_rng((seed, 0)), np.random.default_rng((seed, part)))
            for rows, part in ((n, 1), (max(n // 4, QUERY_ROWS), 2))]


def ndcg(pred, rel, k=10):
    s, r = pred.reshape(-1, QUERY_ROWS), rel.reshape(-1, QUERY_ROWS)
    discount = 1.0 / np.log2(np.arange(2, k + 2))
    top = np.take_along_axis(r, np.argsort(-s, axis=1, kind="stable")[:, :k], axis=1)
    dcg = ((2.0 ** top - 1) * discount).sum(axis=1)
    ideal = ((2.0 ** -np.sort(-r, axis=1)[:, :k] - 1) * discount).sum(axis=1)
    return float(np.mean(np.where(ideal > 0, dcg / np.where(ideal > 0, ideal, 1), 1.0)))


def held_out_metric(task, pred, t):
    p, y = np.asarray(pred, np.float64), t.y.astype(np.float64)
    if task == "binary":
        p = np.clip(p, 1e-15, 1 - 1e-15)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    if task == "regression":
        return float(np.sqrt(np.mean((p - y) ** 2)))
    if task == "multiclass":
        p = p.reshape(len(y), -1)[np.arange(len(y)), y.astype(np.int64)]
        return float(-np.mean(np.log(np.clip(p, 1e-15, 1.0))))
    return ndcg(p, y)


# ---- the libraries ------------------------------------------------------------------------

def shared_params(case, threads):
    """tervane's and XGBoost's parameters, which have the same names."""
    params = {"tree_method": case.method, "eta": 0.1, "max_bin": 256, "lambda": 1.0,
              "min_child_weight": 1.0, "nthread": threads, **TASKS[case.task][0]}
    if case.growth == "depth6":
        params["max_depth"] = 6
    else:
        params.update(grow_policy="lossguide", max_depth=0, max_leaves=63)
    return params


def lightgbm_params(case, threads):
    params = {"learning_rate": 0.1, "max_bin": 256, "lambda_l2": 1.0,
              "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1, "num_threads": threads,
              "verbose": -1, **TASKS[case.task][1]}
    if case.growth == "depth6":
        params.update(max_depth=6, num_leaves=64)
    else:
        params.update(max_depth=-1, num_leaves=63)
    return params


def peer_input(t):
    """The peers take a scipy CSR matrix where tervane takes the arrays; built untimed."""
    if not isinstance(t.x, Csr):
        return t.x
    import scipy.sparse
    c = t.x
    return scipy.sparse.csr_matrix((c.values, c.indices, c.indptr), shape=(len(c.indptr) - 1, c.n_cols))


def tervane_matrix(t, label):
    import tervane._tervane as tv
    info = {"categorical": t.categorical}
    if label:
        info.update(label=t.y, group=t.group)
    if isinstance(t.x, Csr):
        return tv.DMatrix.csr((t.x.indptr, t.x.indices, t.x.values), t.x.n_cols, info)
    return tv.DMatrix.dense(t.x, np.nan, info)


def tervane_fit(case, t, x, threads):
    import tervane._tervane as tv
    booster, _ = tv.train({"params": tv.Params(shared_params(case, threads)),
                           "dtrain": tervane_matrix(t, True), "num_boost_round": ROUNDS})
    return booster


def tervane_predict(booster, case, t, x, threads):
    return booster.predict(tervane_matrix(t, False), "value")


def xgboost_matrix(case, t, x, threads, train):
    import xgboost
    kw = {"nthread": threads}
    if t.categorical:
        kw.update(feature_types=["c" if j in t.categorical else "q" for j in range(x.shape[1])],
                  enable_categorical=True)
    if not train:
        return xgboost.DMatrix(x, **kw)
    kw.update(label=t.y, group=t.group)
    if case.method == "hist":
        return xgboost.QuantileDMatrix(x, max_bin=256, **kw)
    return xgboost.DMatrix(x, **kw)  # approx and exact refuse a QuantileDMatrix


def xgboost_fit(case, t, x, threads):
    import xgboost
    return xgboost.train(shared_params(case, threads), xgboost_matrix(case, t, x, threads, True),
                         num_boost_round=ROUNDS)


def xgboost_predict(booster, case, t, x, threads):
    return booster.predict(xgboost_matrix(case, t, x, threads, False))


def lightgbm_fit(case, t, x, threads):
    import lightgbm
    d = lightgbm.Dataset(x, label=t.y, group=t.group, categorical_feature=t.categorical or "auto",
                         params={"max_bin": 256, "verbose": -1, "min_data_in_leaf": 1,
                                 "feature_pre_filter": False, "num_threads": threads})
    return lightgbm.train(lightgbm_params(case, threads), d, num_boost_round=ROUNDS)


def lightgbm_predict(booster, case, t, x, threads):
    return booster.predict(x, num_threads=threads)


Lib = namedtuple("Lib", "prepare fit predict")
LIBS = {
    "tervane": Lib(lambda t: None, tervane_fit, tervane_predict),  # reads the table itself
    "xgboost": Lib(peer_input, xgboost_fit, xgboost_predict),
    "lightgbm": Lib(peer_input, lightgbm_fit, lightgbm_predict),
}


# ---- processes and the table --------------------------------------------------------------

def child(args):
    case, lib, threads = CASES[args.data], LIBS[args.child], args.child_threads
    train, held_out = tables(case, args.scale, args.seed)
    x, x_held_out = lib.prepare(train), lib.prepare(held_out)
    lib.fit(case, train, x, threads)  # warm-up
    last = []

    def timed():
        last[:] = [lib.fit(case, train, x, threads)]

    times = run_times(timed, args.repeats)
    pred = lib.predict(last[0], case, held_out, x_held_out, threads)
    print(json.dumps({"times": times, "metric": held_out_metric(case.task, pred, held_out)}),
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    add_case_table_options(parser, list(CASES), list(LIBS), repeats=3)
    args, env = start_table(parser, child)
    if args is None:
        return
    n = args.threads
    scaled = f", rows x {args.scale:g}" if args.scale != 1 else ""
    print(f"dataset construction + {ROUNDS} rounds, eta 0.1, 256 bins, lambda 1, "
          f"min_child_weight 1; median of {args.repeats} after a warm-up, s{scaled}; "
          f"metric on held-out rows; ratios against the faster peer")
    print_table_head(n, args.before)
    for name in args.cases:
        peers = ("xgboost", "lightgbm") if CASES[name].method == "hist" else ("xgboost",)
        r = run_table_row(os.path.abspath(__file__), name, peers, args, env)
        print_table_row(name, TASKS[CASES[name].task][2], r, n, args.before)
    print_load_after()


if __name__ == "__main__":
    main()
