#!/usr/bin/env python3
"""Model save and load: tervane's native binary and JSON formats next to xgboost's, in one run.

Trains an xgboost model of 1,000 rounds at depth 6 on 20,000 x 32 rows (labels from a smooth
function plus noise, so the trees grow full) and times save_raw("ubj"), save_raw("json") and
load_model of those bytes. The C++ benchmark bench_model_io builds a model of the same shape
(1,000 full depth-6 trees) and times encode and decode of its native binary and JSON forms.
Prints times, sizes and MB/s (encoded bytes per second). xgboost keeps its own threading
settings; --omp-passive makes its OpenMP threads wait passively, for a loaded machine.

    python3 bench/compare_model_io.py --bench build/cpp/bench_model_io [--omp-passive]
"""
import argparse
import json
import subprocess

from _timing import (add_peer_threading, omp_passive_in_argv, peer_environ, print_conditions,
                     print_load_after, upper_median_time)

# Before xgboost loads OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import numpy as np  # noqa: E402
import xgboost  # noqa: E402


def xgboost_rows(repeats):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((20_000, 32), dtype=np.float32)
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * np.cos(3 * x[:, 3]) + 0.1 * rng.standard_normal(20_000)
    booster = xgboost.train({"max_depth": 6, "eta": 0.1, "tree_method": "hist", "nthread": 8},
                            xgboost.DMatrix(x, label=y), num_boost_round=1000)
    nodes = sum(t.count("\n") for t in booster.get_dump())
    rows = []
    for fmt in ("ubj", "json"):
        raw = booster.save_raw(fmt)
        save = upper_median_time(lambda: booster.save_raw(fmt), repeats)
        load = upper_median_time(lambda: xgboost.Booster().load_model(bytearray(raw)), repeats)
        rows.append((f"xgboost {fmt}", len(raw), save, load))
    return rows, nodes


def tervane_rows(bench, repeats):
    out = subprocess.run([bench, "--benchmark_format=json", f"--benchmark_repetitions={repeats}",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    medians = {b["run_name"]: b for b in json.loads(out)["benchmarks"] if b["aggregate_name"] == "median"}
    rows = []
    for fmt in ("binary", "json"):
        save, load = medians[f"save/{fmt}"], medians[f"load/{fmt}"]
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[save["time_unit"]]
        rows.append((f"tervane {fmt}", int(save["bytes"]), save["real_time"] * scale, load["real_time"] * scale))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--repeats", type=int, default=7)
    add_peer_threading(parser)
    args = parser.parse_args()
    if args.repeats < 2:
        # The times are the benchmark's medians, which it reports from two repetitions on.
        parser.error("--repeats must be at least 2")
    print_conditions(args.omp_passive)
    xgb, nodes = xgboost_rows(args.repeats)
    print(f"xgboost model: 1000 trees, {nodes} nodes (tervane's: 127,000 nodes)")
    print(f"{'format':16} {'bytes':>12} {'save ms':>9} {'save MB/s':>10} {'load ms':>9} {'load MB/s':>10}")
    for name, size, save, load in tervane_rows(args.bench, args.repeats) + xgb:
        print(f"{name:16} {size:12,d} {save * 1e3:9.1f} {size / save / 1e6:10.0f} {load * 1e3:9.1f} "
              f"{size / load / 1e6:10.0f}")
    print_load_after()


if __name__ == "__main__":
    main()
