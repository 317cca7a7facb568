#!/usr/bin/env python3
"""Histogram cuts + binned index: tervane against xgboost.QuantileDMatrix on the same data.

Generates 1,000,000 x 32 float32 normal values with a fixed seed (dense), and the same
shape with 80% of the cells absent (CSR), writes them to temporary raw float32 files (NaN
marks an absent cell), times xgboost.QuantileDMatrix(X, max_bin=256, nthread=T) on them,
then runs the C++ benchmark bench_binning on the same files and prints both times and the
ratio. Both sides include ingesting their input: xgboost its array, tervane building its
DMatrix (check + copy) before the cuts and the binned index. xgboost keeps its own threading
settings; --omp-passive makes its OpenMP threads wait passively, for a loaded machine.

    python3 bench/compare_binning.py --bench build/cpp/bench_binning [--threads 8 1] [--omp-passive]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from _timing import (add_peer_threading, best_time, omp_passive_in_argv, peer_environ,
                     print_conditions, print_load_after)

# Before xgboost loads OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import xgboost  # noqa: E402


def csr_of(values):
    present = ~np.isnan(values)
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(present)[1].astype(np.int32)
    return sp.csr_matrix((values[present], indices, indptr), shape=values.shape)


def run_bench(binary, env, threads, repeats):
    """Returns {(case, threads): seconds} from the end-to-end benchmarks (minimum over runs)."""
    out = subprocess.run(
        [binary, "--benchmark_filter=EndToEnd/(" + "|".join(str(t) for t in threads) + ")/",
         f"--benchmark_repetitions={repeats}", "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, t = b["run_name"].split("/")[:2]
        case = "dense" if "Dense" in name else "csr"
        seconds = b["real_time"] / 1000.0  # reported in milliseconds
        key = (case, int(t))
        times[key] = min(times.get(key, float("inf")), seconds)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/cpp/bench_binning")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 1])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    add_peer_threading(parser)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    dense = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    sparse = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    sparse[rng.random((args.rows, args.cols)) < 0.8] = np.nan
    sparse_csr = csr_of(sparse)

    with tempfile.TemporaryDirectory() as tmp:
        dense_path = os.path.join(tmp, "dense.f32")
        sparse_path = os.path.join(tmp, "sparse.f32")
        dense.tofile(dense_path)
        sparse.tofile(sparse_path)
        env = dict(os.environ, TERVANE_BINNING_DENSE=dense_path,
                   TERVANE_BINNING_SPARSE=sparse_path, TERVANE_BINNING_COLS=str(args.cols))

        print_conditions(args.omp_passive)
        xgb = {}
        for t in args.threads:
            xgb[("dense", t)] = best_time(
                lambda: xgboost.QuantileDMatrix(dense, max_bin=256, nthread=t), args.repeats)
            xgb[("csr", t)] = best_time(
                lambda: xgboost.QuantileDMatrix(sparse_csr, max_bin=256, nthread=t), args.repeats)
        ours = run_bench(args.bench, env, args.threads, args.repeats)

    print(f"{args.rows} x {args.cols}, max_bin 256, CSR with {sparse_csr.nnz} stored values; "
          f"best of {args.repeats}; xgboost {xgboost.__version__}")
    print(f"{'case':<8}{'threads':>8}{'xgboost s':>12}{'tervane s':>12}{'ratio':>8}")
    for case in ("dense", "csr"):
        for t in args.threads:
            x, o = xgb[(case, t)], ours[(case, t)]
            print(f"{case:<8}{t:>8}{x:>12.3f}{o:>12.3f}{o / x:>8.2f}")
    print_load_after()
    return 0


if __name__ == "__main__":
    sys.exit(main())
