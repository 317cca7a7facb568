#!/usr/bin/env python3
"""SHAP contributions and interaction values: tervane against xgboost and the shap package.

Generates 100,000 x 32 float32 normal values with a fixed seed, trains an xgboost model of
100 rounds at depth 6 on them (labels from a smooth function plus noise, so the trees grow
full), and times xgboost's predict(pred_contribs=True) at 1 and 8 threads and the shap
package's TreeExplainer on that model (single-threaded); interaction values likewise on the
first --interaction-rows rows. The C++ benchmark bench_shap explains a forest of the same
shape (100 full depth-6 trees, thresholds drawn from the data) over the same array, written
to a temporary raw float32 file. Prints every time and the ratios. The peers keep their own
threading settings; --omp-passive makes their OpenMP threads wait passively, for a loaded
machine.

    python3 bench/compare_shap.py --bench build/cpp/bench_shap [--threads 1 8] [--omp-passive]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import warnings

from _timing import (add_peer_threading, best_time, omp_passive_in_argv, peer_environ,
                     print_conditions, print_load_after)

# Before the peers load OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import numpy as np  # noqa: E402
import xgboost  # noqa: E402

warnings.filterwarnings("ignore")
import shap  # noqa: E402


def run_bench(binary, env, threads, repeats):
    """Returns {(case, threads): seconds}, the minimum over the repetitions."""
    out = subprocess.run(
        [binary, f"--benchmark_repetitions={repeats}", "--benchmark_format=json",
         "--benchmark_filter=Contribs|Interactions"],
        env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, t = b["run_name"].split("/")[:2]
        if int(t) not in threads:
            continue
        case = "contribs" if "Contribs" in name else "interactions"
        key = (case, int(t))
        times[key] = min(times.get(key, float("inf")), b["real_time"] / 1000.0)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/cpp/bench_shap")
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--interaction-rows", type=int, default=500)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    add_peer_threading(parser)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    y = (np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + np.abs(x[:, 3]) + 0.1 * x[:, 4:].sum(axis=1)
         + 0.3 * rng.standard_normal(args.rows)).astype(np.float32)
    booster = xgboost.train({"max_depth": 6, "tree_method": "hist", "eta": 0.1, "nthread": 8},
                            xgboost.DMatrix(x, label=y, nthread=8), num_boost_round=100)
    xi = x[:args.interaction_rows]
    d_all, d_inter = xgboost.DMatrix(x, nthread=8), xgboost.DMatrix(xi, nthread=8)

    print_conditions(args.omp_passive)
    xgb_c, xgb_i = {}, {}
    for t in args.threads:
        booster.set_param({"nthread": t})
        reps = 1 if t == 1 else args.repeats  # minutes per run at one thread
        xgb_c[t] = best_time(lambda: booster.predict(d_all, pred_contribs=True), reps)
        xgb_i[t] = best_time(lambda: booster.predict(d_inter, pred_interactions=True), reps)
    explainer = shap.TreeExplainer(booster)
    shap_c = best_time(lambda: explainer.shap_values(x), 1)
    shap_i = best_time(lambda: explainer.shap_interaction_values(xi), 1)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rows.f32")
        x.tofile(path)
        env = dict(os.environ, TERVANE_SHAP_DATA=path, TERVANE_SHAP_COLS=str(args.cols),
                   TERVANE_SHAP_INTERACTION_ROWS=str(args.interaction_rows))
        ours = run_bench(args.bench, env, args.threads, args.repeats)

    trees = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    full = sum(1 for tr in trees if len(tr["left_children"]) == 127)
    print(f"{args.rows} x {args.cols} float32, 100 trees of depth 6 ({full} of {len(trees)} xgboost trees "
          f"full); interactions on {args.interaction_rows} rows; xgboost {xgboost.__version__}, "
          f"shap {shap.__version__} (one thread)")
    print(f"{'':>14}{'threads':>8}{'xgboost s':>11}{'shap s':>9}{'tervane s':>11}{'tv/xgb':>9}{'tv/shap':>9}")
    for case, xgb, sh in (("contributions", xgb_c, shap_c), ("interactions", xgb_i, shap_i)):
        for t in args.threads:
            o = ours[("contribs" if case == "contributions" else "interactions", t)]
            print(f"{case:>14}{t:>8}{xgb[t]:>11.3f}{sh:>9.3f}{o:>11.3f}{o / xgb[t]:>9.3f}{o / sh:>9.3f}")
    print_load_after()
    return 0


if __name__ == "__main__":
    sys.exit(main())
