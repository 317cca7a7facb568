#!/usr/bin/env python3
"""Target encoding: tervane's ordered target statistics against scikit-learn, category_encoders
and CatBoost on the same columns.

Data (fixed seed): 1,000,000 rows, five categorical columns of 100,000, 10,000, 1,000, 100
and 10 Zipf-distributed categories, five numeric columns, a regression label; 1,000,000 new
rows in which 1% of the categorical cells hold categories never seen in the fit.

Timed (median of --repeats runs each):
- tervane (in a subprocess per thread count, TERVANE_NUM_THREADS=T): fit_transform with 4 and
  1 permutations, prior_weight 1, prior from the labels; the 100,000-category column alone;
  transform of the new rows; encode / decode of the fitted table. The DMatrix is built
  beforehand and not timed.
- scikit-learn TargetEncoder(smooth=1.0) and category_encoders CatBoostEncoder(a=1) (one
  ordered pass): fit_transform on the training columns, transform of the new rows.
- CatBoost: CatBoostRegressor(iterations=1, depth=1, max_ctr_complexity=1) with the five
  columns as cat_features minus the same fit with them numeric: the cost of its ordered
  statistics.

    python3 bench/compare_target_encoding.py [--threads 8 1] [--repeats 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from _timing import median_time

CATEGORIES = [100_000, 10_000, 1_000, 100, 10]


def make_data(rows, seed, unseen):
    """(codes int64 rows x 5, numeric float32 rows x 5, label float32)."""
    rng = np.random.default_rng(seed)
    codes = np.empty((rows, len(CATEGORIES)), dtype=np.int64)
    for c, k in enumerate(CATEGORIES):
        weights = 1.0 / np.arange(1, k + 1) ** 1.1
        codes[:, c] = rng.choice(k, size=rows, p=weights / weights.sum())
        if unseen > 0:
            new = rng.random(rows) < unseen
            codes[new, c] = k + rng.integers(0, 1000, new.sum())
    numeric = rng.random((rows, 5), dtype=np.float32)
    label = (np.sin(codes % 97).sum(axis=1) + numeric.sum(axis=1) + rng.random(rows))
    return codes, numeric, label.astype(np.float32)


# ---- tervane, in a subprocess with its own pool size -----------------------------------------

def tervane_child(path, repeats):
    import tervane._tervane as tv

    data = np.load(path)
    cells = np.hstack([data["codes"].astype(np.float32), data["numeric"]])
    new_cells = np.hstack([data["new_codes"].astype(np.float32), data["new_numeric"]])
    info = {"categorical": [0, 1, 2, 3, 4], "label": data["label"]}
    train = tv.DMatrix.dense(cells, np.nan, info)
    fresh = tv.DMatrix.dense(new_cells, np.nan, {"categorical": [0, 1, 2, 3, 4]})

    def encoder(permutations):
        return tv.OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=permutations,
                                       seed=42, target="regression")

    all_columns = [0, 1, 2, 3, 4]
    out = {}
    out["fit4"] = median_time(lambda: encoder(4).fit_transform(train, all_columns), repeats)
    out["fit1"] = median_time(lambda: encoder(1).fit_transform(train, all_columns), repeats)
    out["fit4_widest"] = median_time(lambda: encoder(4).fit_transform(train, [0]), repeats)
    _, fitted = encoder(4).fit_transform(train, all_columns)
    out["transform"] = median_time(lambda: fitted.transform(fresh), repeats)
    text = fitted.encode()
    out["encode"] = median_time(fitted.encode, repeats)
    out["decode"] = median_time(lambda: tv.FittedTargetEncoder.decode(text), repeats)
    out["json_bytes"] = len(text)
    out["categories"] = sum(len(c["categories"]) for c in json.loads(text)["columns"])
    print(json.dumps(out))


def run_tervane(path, threads, repeats):
    env = dict(os.environ, TERVANE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", path, "--repeats", str(repeats)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# ---- peers ---------------------------------------------------------------------------------

def time_sklearn(codes, label, new_codes, repeats):
    from sklearn.preprocessing import TargetEncoder

    y = label.astype(np.float64)
    fit = median_time(lambda: TargetEncoder(smooth=1.0, target_type="continuous")
                      .fit_transform(codes, y), repeats)
    enc = TargetEncoder(smooth=1.0, target_type="continuous").fit(codes, y)
    transform = median_time(lambda: enc.transform(new_codes), repeats)
    return fit, transform


def time_category_encoders(codes, label, new_codes, repeats):
    import pandas as pd
    from category_encoders import CatBoostEncoder

    names = [f"c{k}" for k in range(codes.shape[1])]
    frame = pd.DataFrame(codes, columns=names)
    new_frame = pd.DataFrame(new_codes, columns=names)
    y = pd.Series(label.astype(np.float64))
    fit = median_time(lambda: CatBoostEncoder(a=1, cols=names).fit_transform(frame, y), repeats)
    enc = CatBoostEncoder(a=1, cols=names).fit(frame, y)
    transform = median_time(lambda: enc.transform(new_frame), repeats)
    return fit, transform


def time_catboost(codes, numeric, label, threads, repeats):
    import pandas as pd
    from catboost import CatBoostRegressor

    cat_names = [f"c{k}" for k in range(codes.shape[1])]
    frame = pd.DataFrame(codes, columns=cat_names)
    for k in range(numeric.shape[1]):
        frame[f"x{k}"] = numeric[:, k]

    def fit(cat_features):
        CatBoostRegressor(iterations=1, depth=1, max_ctr_complexity=1, thread_count=threads,
                          random_seed=0, verbose=False, allow_writing_files=False
                          ).fit(frame, label, cat_features=cat_features)

    with_cats = median_time(lambda: fit(cat_names), repeats)
    numeric_only = median_time(lambda: fit(None), repeats)
    return with_cats, numeric_only


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 1])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        tervane_child(args.child, args.repeats)
        return 0

    codes, numeric, label = make_data(args.rows, args.seed, 0.0)
    new_codes, new_numeric, _ = make_data(args.rows, args.seed + 1, 0.01)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.npz")
        np.savez(path, codes=codes, numeric=numeric, label=label, new_codes=new_codes,
                 new_numeric=new_numeric)
        ours = {t: run_tervane(path, t, args.repeats) for t in args.threads}

    sk_fit, sk_transform = time_sklearn(codes, label, new_codes, args.repeats)
    ce_fit, ce_transform = time_category_encoders(codes, label, new_codes, args.repeats)
    catboost = {t: time_catboost(codes, numeric, label, t, args.repeats) for t in args.threads}

    import catboost as cb
    import category_encoders
    import sklearn

    print(f"{args.rows} rows, categorical columns of {CATEGORIES} Zipf categories, 5 numeric; "
          f"median of {args.repeats}; scikit-learn {sklearn.__version__}, category_encoders "
          f"{category_encoders.__version__}, catboost {cb.__version__}")
    print()
    print(f"{'peer':<48}{'seconds':>10}")
    print(f"{'scikit-learn TargetEncoder fit_transform':<48}{sk_fit:>10.3f}")
    print(f"{'scikit-learn TargetEncoder transform':<48}{sk_transform:>10.3f}")
    print(f"{'category_encoders CatBoostEncoder fit_transform':<48}{ce_fit:>10.3f}")
    print(f"{'category_encoders CatBoostEncoder transform':<48}{ce_transform:>10.3f}")
    for t, (with_cats, numeric_only) in catboost.items():
        print(f"{f'catboost fit, cat_features ({t} threads)':<48}{with_cats:>10.3f}")
        print(f"{f'catboost fit, numeric ({t} threads)':<48}{numeric_only:>10.3f}")
        print(f"{f'catboost ordered statistics ({t} threads)':<48}{with_cats - numeric_only:>10.3f}")
    print()
    best_fit = min(sk_fit, ce_fit)
    print(f"{'tervane':<48}{'threads':>8}{'seconds':>10}{'ratio':>8}  (ratio against)")
    for t, o in ours.items():
        print(f"{'fit_transform, 4 permutations':<48}{t:>8}{o['fit4']:>10.3f}"
              f"{o['fit4'] / best_fit:>8.3f}  faster peer fit_transform")
        print(f"{'fit_transform, 1 permutation':<48}{t:>8}{o['fit1']:>10.3f}"
              f"{o['fit1'] / best_fit:>8.3f}  faster peer fit_transform")
        print(f"{'fit_transform, 100,000-category column':<48}{t:>8}{o['fit4_widest']:>10.3f}")
        print(f"{'transform, 1% unseen':<48}{t:>8}{o['transform']:>10.3f}"
              f"{o['transform'] / sk_transform:>8.3f}  scikit-learn transform")
        ordered = catboost[t][0] - catboost[t][1] if t in catboost else float("nan")
        print(f"{'fit_transform, 4 permutations':<48}{t:>8}{o['fit4']:>10.3f}"
              f"{o['fit4'] / ordered:>8.3f}  catboost ordered statistics")
    o = ours[args.threads[0]]
    print(f"encode {o['encode'] * 1e3:.2f} ms, decode {o['decode'] * 1e3:.2f} ms "
          f"({o['json_bytes']} bytes of JSON, {o['categories']} categories)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
