#!/usr/bin/env python3
"""Peer model files: tervane's XGBoost and LightGBM readers and its XGBoost writers next to the
peers' own, in one run.

Trains an xgboost model of 1,000 rounds at depth 6 and a lightgbm model of 1,000 rounds with 63
leaves on 20,000 x 32 rows (a smooth function plus noise, so the trees grow full), writes them as
XGBoost JSON, UBJSON and LightGBM text, and times:
  - xgboost: load_model of each document and save_raw("json") / save_raw("ubj");
  - lightgbm: lightgbm.Booster(model_str=...);
each peer in a fresh process on 1 and on 8 threads (both parallelise loading), and tervane's
decode / encode of the same bytes through the C++ benchmark bench_interchange (one thread).
Prints times, MB/s (file bytes per second) and tervane's time as a fraction of each peer's.
The peers run with their own threading settings; --omp-passive makes their OpenMP threads wait
passively (busy-waiting threads on a loaded machine slow training and loading tenfold).
--models DIR keeps the model files there and reuses them.

    python3 bench/compare_interchange.py --bench build/cpp/bench_interchange [--models DIR] [--omp-passive]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from _timing import (add_peer_threading, omp_passive_in_argv, peer_environ, print_conditions,
                     print_load_after)

# Before the peers load OpenMP (here, to train the models, and in the peer processes).
peer_environ(omp_passive_in_argv())

PEER = r"""
import json, sys, time
import numpy as np
kind, path, threads, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def median(fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]

out = {}
if kind == "xgboost":
    import xgboost
    for fmt, name in (("json", "xgboost.json"), ("ubj", "xgboost.ubj")):
        raw = bytearray(open(f"{path}/{name}", "rb").read())
        def load():
            b = xgboost.Booster(params={"nthread": threads})
            b.load_model(raw)
            return b
        out[f"load {fmt}"] = median(load)
        booster = load()
        out[f"save {fmt}"] = median(lambda: booster.save_raw(fmt))
else:
    import lightgbm
    text = open(f"{path}/lightgbm.txt").read()
    out["load text"] = median(lambda: lightgbm.Booster(model_str=text))
print(json.dumps(out))
"""


def train(path):
    if all(os.path.exists(os.path.join(path, f)) for f in ("xgboost.json", "xgboost.ubj", "lightgbm.txt")):
        return
    import lightgbm
    import numpy as np
    import xgboost
    rng = np.random.default_rng(0)
    x = rng.standard_normal((20_000, 32), dtype=np.float32)
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * np.cos(3 * x[:, 3]) + 0.1 * rng.standard_normal(20_000)
    booster = xgboost.train({"max_depth": 6, "eta": 0.1, "tree_method": "hist", "nthread": 8},
                            xgboost.DMatrix(x, label=y), num_boost_round=1000)
    open(f"{path}/xgboost.json", "wb").write(booster.save_raw("json"))
    open(f"{path}/xgboost.ubj", "wb").write(booster.save_raw("ubj"))
    lgb = lightgbm.train({"num_leaves": 63, "min_data_in_leaf": 5, "verbose": -1, "num_threads": 8},
                         lightgbm.Dataset(x, label=y), num_boost_round=1000)
    open(f"{path}/lightgbm.txt", "w").write(lgb.model_to_string())
    nodes = sum(len(t["left_children"]) for t in
                json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"])
    leaves = sum(t["num_leaves"] for t in lgb.dump_model()["tree_info"])
    print(f"xgboost model: 1000 trees, {nodes} nodes; lightgbm model: 1000 trees, {leaves} leaves")


def peer(kind, path, threads, repeats):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", PEER, kind, path, str(threads), str(repeats)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def tervane(bench, path, repeats):
    env = dict(os.environ, TERVANE_BENCH_MODELS=path)
    out = subprocess.run([bench, "--benchmark_format=json", f"--benchmark_repetitions={repeats}",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    medians = {b["run_name"]: b for b in json.loads(out)["benchmarks"] if b["aggregate_name"] == "median"}
    scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}
    return {name: (m["real_time"] * scale[m["time_unit"]], int(m["bytes"])) for name, m in medians.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--models", help="directory for the model files, reused when they exist")
    add_peer_threading(parser)
    args = parser.parse_args()
    print_conditions(args.omp_passive)
    with tempfile.TemporaryDirectory() as scratch:
        path = args.models or scratch
        os.makedirs(path, exist_ok=True)
        train(path)
        ours = tervane(args.bench, path, args.repeats)
        peers = {(kind, t): peer(kind, path, t, args.repeats) for kind in ("xgboost", "lightgbm") for t in (1, 8)}
    rows = [
        ("load xgboost json", "load/xgboost_json", "xgboost", "load json"),
        ("load xgboost ubjson", "load/xgboost_ubjson", "xgboost", "load ubj"),
        ("save xgboost json", "save/xgboost_json", "xgboost", "save json"),
        ("save xgboost ubjson", "save/xgboost_ubjson", "xgboost", "save ubj"),
        ("load lightgbm text", "load/lightgbm", "lightgbm", "load text"),
    ]
    print(f"{'operation':20} {'bytes':>11} {'tervane ms':>10} {'MB/s':>6} {'peer@1 ms':>9} {'MB/s':>6} "
          f"{'peer@8 ms':>9} {'MB/s':>6} {'/peer@1':>8} {'/peer@8':>8}")
    for label, bench_name, kind, key in rows:
        t, size = ours[bench_name]
        p1, p8 = peers[(kind, 1)][key], peers[(kind, 8)][key]
        print(f"{label:20} {size:11,d} {t * 1e3:10.1f} {size / t / 1e6:6.0f} {p1 * 1e3:9.1f} {size / p1 / 1e6:6.0f} "
              f"{p8 * 1e3:9.1f} {size / p8 / 1e6:6.0f} {t / p1:8.2f} {t / p8:8.2f}")
    print_load_after()


if __name__ == "__main__":
    main()
