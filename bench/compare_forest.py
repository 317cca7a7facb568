"""Forest flow / forest diffusion: tervane's presets against the peer forestdiffusion 1.0.6
(on XGBoost) at identical settings (n_t 50, duplicate_K, 100 trees of depth 7, eta 0.3,
lambda 0, hist).

Data: iris (species as class label), and a synthetic table of 10,000 rows (4 continuous,
2 integer, 2 categorical columns; optionally 10% missing cells). Each run happens in a fresh
child process so its peak memory is its own (taken before the quality metrics). Reported per
library and method (medians over --repeats fits, each sampled --draws times): fit and
sampling times; and, averaged over every draw, the mean per-column Wasserstein-1 distance
(every column min-max scaled by the observed range of the real data, both sides), the total
variation of the category shares, and the AUC of a classifier telling the real rows from as
many synthetic rows (3-fold shuffled cross-validation, the same folds for both libraries;
0.5 is ideal, so |AUC - 0.5| is what to compare); for diffusion on the synthetic tables,
imputation time and error (RMSE of the range-scaled non-categorical cells, error rate of the
categorical ones) on 1,000 complete rows with 20% of the cells removed; peak RSS.

The peer runs at n_jobs=-1 (all cores) and n_jobs=8 with one XGBoost thread per job, and the
faster of the two is kept (--peer-jobs); beyond that the peer keeps its own threading settings,
and --omp-passive makes its OpenMP threads wait passively, for a loaded machine. tervane runs on
--threads threads.

The peer installs without its dependencies (it declares the full xgboost wheel); scripts/setup
does it:
    pip install --no-deps ForestDiffusion==1.0.6
Usage:
    python3 bench/compare_forest.py [--data iris synthetic synthetic_missing] [--threads 8] [--omp-passive]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after


def load(name, rows):
    if name == "iris":
        from sklearn.datasets import load_iris
        d = load_iris()
        return d.data.astype(np.float32), d.target.astype(np.float32), [], [], 100
    rng = np.random.default_rng(0)
    n = rows
    c1 = rng.integers(0, 3, n)
    c2 = rng.integers(0, 4, n)
    cont = np.stack([c1 * 2.0 + rng.standard_normal(n), rng.standard_normal(n) * (1 + c2),
                     np.exp(rng.standard_normal(n)), rng.uniform(-1, 1, n)], axis=1)
    ints = np.stack([rng.poisson(3 + c1, n), rng.integers(0, 10, n)], axis=1)
    x = np.concatenate([cont, ints, c1[:, None], c2[:, None]], axis=1).astype(np.float32)
    if name == "synthetic_missing":
        x[rng.random(x.shape) < 0.1] = np.nan
        x = x[~np.all(np.isnan(x), axis=1)]
    return x, None, [4, 5], [6, 7], 20


def metrics(real, fake, cat_cols):
    from scipy.stats import wasserstein_distance
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.model_selection import StratifiedKFold, cross_val_score
    w1 = []
    for j in range(real.shape[1]):
        r = real[:, j][~np.isnan(real[:, j])]
        lo, hi = r.min(), r.max()
        span = hi - lo if hi > lo else 1.0
        w1.append(wasserstein_distance((r - lo) / span, (fake[:, j] - lo) / span))
    tv = []
    for j in cat_cols:
        r = real[:, j][~np.isnan(real[:, j])]
        values = np.union1d(np.unique(r), np.unique(fake[:, j]))
        tv.append(0.5 * sum(abs(np.mean(r == v) - np.mean(fake[:, j] == v)) for v in values))
    n = min(len(real), len(fake))
    xy = np.concatenate([real[:n], fake[:n]])
    yy = np.r_[np.zeros(n), np.ones(n)]
    folds = StratifiedKFold(3, shuffle=True, random_state=0)
    auc = cross_val_score(HistGradientBoostingClassifier(max_iter=100, random_state=0), xy, yy, cv=folds,
                          scoring="roc_auc").mean()
    return float(np.mean(w1)), float(np.mean(tv)) if tv else None, float(auc)


def median(values):
    return float(np.median(values))


def peer_encode(model, rows, cat_cols):
    """The peer imputes rows given in its own dummy-coded, scaled space (as it keeps its training
    table): encode them as its fit did, a missing category missing in each of its dummies."""
    import pandas as pd
    enc = rows
    if cat_cols:
        df = pd.DataFrame(rows, columns=[str(i) for i in range(rows.shape[1])])
        for j in cat_cols:
            df = pd.get_dummies(df, columns=[str(j)], prefix=str(j), dtype="float", drop_first=True)
        df = df.reindex(columns=model.X_names_after, fill_value=0.0)
        for j in cat_cols:
            dummies = [c for c in df.columns if c.startswith(f"{j}_")]
            df.loc[np.isnan(rows[:, j]), dummies] = np.nan
        enc = df.to_numpy(dtype=np.float64)
    return model.scaler.transform(enc)


def child(args):
    x, y, int_cols, cat_cols, k = load(args.data, args.rows)
    k = args.k or k
    n_sample = len(x)
    holes = None
    if args.method == "diffusion" and y is None:
        rng = np.random.default_rng(1)
        complete = x[~np.isnan(x).any(axis=1)][:1000]
        holes = complete.copy()
        mask = rng.random(holes.shape) < 0.2
        mask[np.all(mask, axis=1), 0] = False
        holes[mask] = np.nan
    times = {"fit": [], "sample": [], "impute": []}
    draws, imputed = [], []
    for rep in range(args.repeats):
        if args.library == "tervane":
            import tervane._tervane as tv
            kinds = ["continuous"] * x.shape[1]
            for j in int_cols:
                kinds[j] = "integer"
            for j in cat_cols:
                kinds[j] = "categorical"
            r = tv.ForestParams.preset("forest_flow" if args.method == "flow" else "forest_diffusion")
            r.update(duplicate_k=k, column_kinds=kinds, seed=rep,
                     training=tv.Params({**r["training"], "nthread": args.threads}))
            info = {"categorical": None} if y is None else {"categorical": None, "label": y}
            data = tv.DMatrix.dense(x, np.nan, info)
            t = time.perf_counter()
            model = tv.ForestModel.fit(tv.ForestParams(r), data)
            times["fit"].append(time.perf_counter() - t)
            for d in range(args.draws):
                t = time.perf_counter()
                fake, _ = model.sample(n_sample, 100 * rep + d)
                times["sample"].append(time.perf_counter() - t)
                draws.append(np.asarray(fake, dtype=np.float32))
            if holes is not None:
                t = time.perf_counter()
                imp = model.impute(tv.DMatrix.dense(holes, np.nan, {"categorical": None}), 1, None, rep)[0]
                times["impute"].append(time.perf_counter() - t)
                imputed.append(np.asarray(imp))
        else:
            from ForestDiffusion import ForestDiffusionModel
            if not getattr(ForestDiffusionModel, "_writable", False):
                # Under pandas 3 (copy-on-write) the peer's de-dummified table comes back
                # read-only and its own rounding then fails: hand it a writable copy.
                decode = ForestDiffusionModel.clean_onehot_data
                ForestDiffusionModel.clean_onehot_data = lambda self, v: np.array(decode(self, v))
                ForestDiffusionModel._writable = True
            t = time.perf_counter()
            model = ForestDiffusionModel(x, label_y=y, n_t=50, duplicate_K=k,
                                         diffusion_type="flow" if args.method == "flow" else "vp",
                                         int_indexes=int_cols, cat_indexes=cat_cols, n_jobs=args.n_jobs, seed=rep,
                                         nthread=1)
            times["fit"].append(time.perf_counter() - t)
            for d in range(args.draws):
                t = time.perf_counter()
                fake = model.generate(batch_size=n_sample)
                times["sample"].append(time.perf_counter() - t)
                if y is not None:
                    fake = fake[:, :-1]  # the generated label comes last
                draws.append(np.asarray(fake, dtype=np.float32))
            if holes is not None:
                t = time.perf_counter()
                imp = model.impute(k=1, X=peer_encode(model, holes, cat_cols))
                times["impute"].append(time.perf_counter() - t)
                imputed.append(np.asarray(imp))
    out = {key: median(v) for key, v in times.items() if v}
    out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    if imputed:
        cont = [j for j in range(x.shape[1]) if j not in cat_cols]
        lo, hi = np.nanmin(x, axis=0), np.nanmax(x, axis=0)
        rmse, cat_err = [], []
        for imp in imputed:
            err = ((imp - complete) / np.where(hi > lo, hi - lo, 1.0))[:, cont][mask[:, cont]]
            rmse.append(np.sqrt(np.mean(err ** 2)))
            if cat_cols:
                cat_err.append(np.mean((imp != complete)[:, cat_cols][mask[:, cat_cols]]))
        out["impute_rmse"] = float(np.mean(rmse))
        if cat_err:
            out["impute_cat_err"] = float(np.mean(cat_err))
    quality = [metrics(x, fake, cat_cols) for fake in draws]
    out["w1"] = float(np.mean([q[0] for q in quality]))
    if cat_cols:
        out["tv"] = float(np.mean([q[1] for q in quality]))
    out["auc"] = float(np.mean([q[2] for q in quality]))
    out["auc_dev"] = float(np.mean([abs(q[2] - 0.5) for q in quality]))
    print(json.dumps(out))


def run_child(args, data, method, library, n_jobs):
    cmd = [sys.executable, __file__, "--child", "--library", library, "--data-one", data, "--method", method,
           "--threads", str(args.threads), "--rows", str(args.rows), "--k", str(args.k), "--n-jobs", str(n_jobs),
           "--repeats", str(args.repeats), "--draws", str(args.draws)]
    threads = str(args.threads) if library == "tervane" else "1"
    env = peer_environ(args.omp_passive,
                       {**os.environ, "OMP_NUM_THREADS": threads, "TERVANE_NUM_THREADS": str(args.threads)})
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        print(f"{data} {method} {library}: failed\n{res.stderr[-2000:]}", flush=True)
        return None
    row = json.loads(res.stdout.strip().splitlines()[-1])
    label = library if library == "tervane" else f"{library}[{n_jobs}]"
    print(f"{data:18s} {method:9s} {label:20s} " +
          " ".join(f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}" for k, v in row.items()), flush=True)
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", nargs="+", default=["iris", "synthetic", "synthetic_missing"])
    ap.add_argument("--methods", nargs="+", default=["flow", "diffusion"])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rows", type=int, default=10000)
    ap.add_argument("--k", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--draws", type=int, default=3)
    ap.add_argument("--peer-jobs", nargs="+", type=int, default=[-1, 8])
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--no-tervane", action="store_true")
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--library", default="tervane")
    ap.add_argument("--n-jobs", type=int, default=-1)
    ap.add_argument("--data-one", dest="data_one")
    ap.add_argument("--method")
    add_peer_threading(ap)
    args = ap.parse_args()
    if args.child:
        args.data = args.data_one
        return child(args)
    print_conditions(args.omp_passive)
    for data in args.data:
        for method in args.methods:
            a = None if args.no_tervane else run_child(args, data, method, "tervane", 0)
            if args.no_peer:
                continue
            peers = [r for r in (run_child(args, data, method, "forestdiffusion", j) for j in args.peer_jobs) if r]
            if a is None or not peers:
                continue
            b = min(peers, key=lambda r: r["fit"])
            line = f"{data:18s} {method:9s} tervane/peer: fit {a['fit'] / b['fit']:.3f} sample {a['sample'] / b['sample']:.3f}"
            if "impute" in a and "impute" in b:
                line += f" impute {a['impute'] / b['impute']:.3f}"
            line += f" w1 {a['w1'] / b['w1']:.3f} |auc-0.5| {a['auc_dev']:.3f} vs {b['auc_dev']:.3f}"
            print(line, flush=True)
    print_load_after()


if __name__ == "__main__":
    main()
