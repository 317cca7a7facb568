#!/usr/bin/env python3
"""Speed on the shapes that strain a trainer or a predictor: categorical columns of many
thousand levels, prediction over a wide sparse table, a wide dense table grown loss-guided,
many classes on sparse rows, and a few rows declared very wide. tervane on 1 and N threads
against XGBoost and LightGBM on N.

  case            what is timed   table                                            task, growth, rounds
  categorical     training        150,000 x (3 categorical of 4,000, 8,000 and     binary, depth6, 100
                                  15,000 levels + 6 normal)
  predict-csr     prediction      CSR 150,000 x 30,000, 0.1% present, 150,000      binary, depth6, 100
                                  held-out rows predicted
  wide-63         training        2,500 x 700 normal                               binary, leaves63, 100
  multiclass-csr  training        CSR 30,000 x 5,000, 0.5% present, 20 classes     softprob, depth6, 50
  declared-20     training        300 rows, 20 normal columns, CSR of 20 columns   binary, depth6, 3
  declared-400k   training        the same 20 columns spread over 400,000          binary, depth6, 3
                                  declared CSR columns; tervane only, and the
                                  ratio to declared-20
  declared-63     training        declared-400k grown loss-guided                  binary, leaves63, 3
  declared-10m    training        the same 20 columns over 10,000,000 declared     binary, depth6, 3
                                  columns (building the matrix may follow the
                                  declared count, the rounds should not)

  depth6    tervane / XGBoost max_depth 6; LightGBM max_depth 6, num_leaves 64
  leaves63  loss-guided, 63 leaves, no depth limit (grow_policy lossguide, max_depth 0,
            max_leaves 63; LightGBM num_leaves 63, max_depth -1)

eta 0.1, 256 bins, lambda 1, min_child_weight 1 (LightGBM: lambda_l2 1, min_sum_hessian_in_leaf
1, min_data_in_leaf 1). A training time is the library's matrix construction from the arrays
plus the rounds; a prediction time is the matrix construction from the held-out arrays plus
predict, on a model trained once beforehand. XGBoost trains on a QuantileDMatrix and
predicts from a DMatrix; LightGBM takes the arrays (a scipy CSR matrix for the sparse tables,
whose absent entries it reads as zero where the others read them as missing). Categorical
columns are integer codes in float32, declared as categorical to all three (LightGBM
categorical_feature, XGBoost feature_types "c" with enable_categorical), whose categorical
settings stay at their defaults.

Every (library, build, threads, case) runs in a child process of its own, which does the
timed work once to warm up, times --repeats runs and then scores the last model on held-out
rows made alike with another seed: AUC for binary, multiclass log loss for multiclass. The
median time is printed, with the ratios N/1 threads and tervane N over the faster peer.
tervane takes its thread count from `nthread` and TERVANE_NUM_THREADS, the peers from their
own thread parameters; the peers keep their own threading defaults unless --omp-passive.
--before DIR also times the tervane package found in DIR (a folder holding an earlier build's
tervane/), on 1 and N threads, in the same run. About 30 minutes at --repeats 3 on 8 cores
under a load average of about 35, two thirds of it multiclass-csr (XGBoost the longest).

    python3 bench/compare_hard_shapes.py [--cases categorical predict-csr ...] [--threads 8]
        [--repeats 3] [--seed 0] [--before DIR] [--omp-passive]
"""
import argparse
import json
import os
from collections import namedtuple

import numpy as np

from _timing import (add_case_table_options, start_table,
                     print_load_after, print_table_head, print_table_row, run_table_row, run_times)
from compare_shapes import (Csr, Table, binary, categorical_columns, dense_binary, held_out_metric,
                            normal, sparse)

CLASSES = 20
DECLARED_USED = 20


# ---- data: coefficients from `coef`, rows and noise from `rng` ----------------------------

def sparse_multiclass(n, coef, rng, cols=5_000, density=0.005, informative=200):
    """A multinomial logit label over the present entries of `informative` columns."""
    t = sparse(n, coef, rng, cols=cols, density=density)
    c = t.x
    row = np.repeat(np.arange(n), np.diff(c.indptr))
    weights = np.zeros((cols, CLASSES))
    weights[:informative] = coef.normal(0.0, 2.0, (informative, CLASSES))
    score = np.stack([np.bincount(row, weights=c.values * weights[c.indices, k], minlength=n)
                      for k in range(CLASSES)], axis=1)
    y = np.argmax(score + rng.gumbel(size=score.shape), axis=1)
    return Table(c, y.astype(np.float32))


def declared(width):
    """DECLARED_USED normal columns, every entry present, stored as CSR columns spread evenly
    over `width` declared ones."""
    def make(n, coef, rng):
        x = normal(n, DECLARED_USED, rng)
        y = binary(x[:, 0] + x[:, 1] * x[:, 2] - 0.5 * x[:, 3], rng)
        columns = np.arange(DECLARED_USED, dtype=np.int64) * (width // DECLARED_USED)
        indptr = np.arange(0, n * DECLARED_USED + 1, DECLARED_USED, dtype=np.int64)
        return Table(Csr(indptr, np.tile(columns, n), x.ravel(), width), y)
    return make


BASE = {"tree_method": "hist", "eta": 0.1, "max_bin": 256, "lambda": 1.0, "min_child_weight": 1.0}
BINARY = {"objective": "binary:logistic"}
DEPTH6 = {"max_depth": 6}
LEAVES63 = {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 63}
PEERS = ("xgboost", "lightgbm")

# timed: "train" or "predict"; held_out: held-out rows per training row
Case = namedtuple("Case", "make rows held_out params rounds metric timed peers")
CASES = {
    "categorical": Case(categorical_columns((4_000, 8_000, 15_000), 6), 150_000, 0.25,
                        {**BINARY, **DEPTH6}, 100, "auc", "train", PEERS),
    "predict-csr": Case(lambda n, coef, rng: sparse(n, coef, rng, cols=30_000, density=0.001,
                                                    informative=1_000),
                        150_000, 1.0, {**BINARY, **DEPTH6}, 100, "auc", "predict", PEERS),
    "wide-63": Case(dense_binary(700), 2_500, 0.25, {**BINARY, **LEAVES63}, 100, "auc", "train",
                    PEERS),
    "multiclass-csr": Case(sparse_multiclass, 30_000, 0.25,
                           {"objective": "multi:softprob", "num_class": CLASSES, **DEPTH6}, 50,
                           "mlogloss", "train", PEERS),
    "declared-20": Case(declared(DECLARED_USED), 300, 4.0, {**BINARY, **DEPTH6}, 3, "auc",
                        "train", ()),
    "declared-400k": Case(declared(400_000), 300, 4.0, {**BINARY, **DEPTH6}, 3, "auc", "train",
                          ("tervane",)),
    "declared-63": Case(declared(400_000), 300, 4.0, {**BINARY, **LEAVES63}, 3, "auc", "train",
                        ("tervane",)),
    "declared-10m": Case(declared(10_000_000), 300, 4.0, {**BINARY, **DEPTH6}, 3, "auc", "train",
                         ("tervane",)),
}
# Printed under the table.
RATIOS = [("declared-400k", "declared-20"), ("declared-10m", "declared-20")]


def tables(case, scale, seed):
    """The training and held-out tables: the same coefficients, rows from other seeds."""
    n = max(int(case.rows * scale), 100)
    return [case.make(rows, np.random.default_rng((seed, 0)), np.random.default_rng((seed, part)))
            for rows, part in ((n, 1), (max(int(n * case.held_out), 100), 2))]


def auc(score, y):
    """Area under the ROC curve, ties counted half."""
    from scipy.stats import rankdata
    positive = y > 0.5
    n_pos, n_neg = positive.sum(), (~positive).sum()
    ranks = rankdata(score)
    return float((ranks[positive].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def metric(case, pred, t):
    if case.metric == "auc":
        return auc(np.asarray(pred, np.float64), t.y)
    return held_out_metric("multiclass", pred, t)


# ---- processes and the table --------------------------------------------------------------

def child(args):
    from _libraries import LIBRARIES
    case, lib, threads = CASES[args.data], LIBRARIES[args.child], args.child_threads
    train, held_out = tables(case, args.scale, args.seed)
    x, x_held_out = lib.prepare(train), lib.prepare(held_out)
    params = {**BASE, **case.params}
    model = [lib.fit(train, x, params, case.rounds, threads)]  # training's warm-up

    def timed():
        if case.timed == "train":
            model[:] = [lib.fit(train, x, params, case.rounds, threads)]
        else:
            lib.predict(model[0], held_out, x_held_out, threads)

    if case.timed == "predict":
        timed()  # prediction's warm-up, on the model just trained
    times = run_times(timed, args.repeats)
    pred = lib.predict(model[0], held_out, x_held_out, threads)
    print(json.dumps({"times": times, "metric": metric(case, pred, held_out)}), flush=True)


def main():
    parser = argparse.ArgumentParser()
    add_case_table_options(parser, list(CASES), ("tervane",) + PEERS, repeats=3)
    args, env = start_table(parser, child)
    if args is None:
        return
    n = args.threads
    scaled = f", rows x {args.scale:g}" if args.scale != 1 else ""
    print(f"median of {args.repeats} after a warm-up, s{scaled}; training: matrix construction + "
          f"rounds; predict-csr: matrix construction + predict; metric on held-out rows; "
          f"ratios against the faster peer")
    print_table_head(n, args.before)
    results = {}
    for name in args.cases:
        results[name] = run_table_row(os.path.abspath(__file__), name, CASES[name].peers, args,
                                      env)
        print_table_row(name, CASES[name].metric, results[name], n, args.before)
    for wide, narrow in RATIOS:
        if wide in results and narrow in results:
            builds = ["tervane"] + (["before"] if args.before else [])
            print(f"{wide} / {narrow}: " + "; ".join(
                f"{b} {results[wide][b, t][0] / results[narrow][b, t][0]:.2f} on {t} thread"
                f"{'s' if t > 1 else ''}" for b in builds for t in (1, n)))
    print_load_after()


if __name__ == "__main__":
    main()
