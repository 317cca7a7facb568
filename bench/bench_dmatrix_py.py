"""DMatrix.dense against xgboost.DMatrix on the same 1,000,000 x 50 float32 array.

Run by hand: python3 bench/bench_dmatrix_py.py [--threads 8] [--repeats 7] [--omp-passive]
Prints the median time of each, tervane's input throughput and the ratio. xgboost keeps its
own threading settings; --omp-passive makes its OpenMP threads wait passively, for a loaded
machine.
"""
import argparse
import os
import statistics
import sys
import time

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=7)
    add_peer_threading(parser)
    args = parser.parse_args()

    # The pool reads its size when it is first built, so set it before the first call.
    os.environ["TERVANE_NUM_THREADS"] = str(args.threads)
    # Likewise OpenMP reads its settings when xgboost loads it.
    peer_environ(args.omp_passive)
    import numpy as np
    import xgboost
    import tervane._tervane as tv

    rng = np.random.default_rng(0)
    data = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    data[rng.random(data.shape) < 0.05] = np.nan
    info = {"categorical": None}
    gb = data.nbytes / 1e9

    def timed(build):
        build()  # warm-up: pool start, first page faults of the allocator
        times = []
        for _ in range(args.repeats):
            start = time.perf_counter()
            out = build()
            times.append(time.perf_counter() - start)
            del out
        return statistics.median(times), min(times)

    print_conditions(args.omp_passive)
    tv_med, tv_min = timed(lambda: tv.DMatrix.dense(data, np.nan, info))
    xgb_med, xgb_min = timed(lambda: xgboost.DMatrix(data, missing=np.nan, nthread=args.threads))

    print(f"input: {args.rows} x {args.cols} float32 = {gb:.2f} GB, {args.threads} threads, "
          f"median of {args.repeats}")
    print(f"tervane DMatrix.dense : {tv_med * 1e3:8.1f} ms (min {tv_min * 1e3:.1f})  "
          f"{gb / tv_med:6.2f} GB/s")
    print(f"xgboost.DMatrix       : {xgb_med * 1e3:8.1f} ms (min {xgb_min * 1e3:.1f})  "
          f"{gb / xgb_med:6.2f} GB/s")
    print(f"xgboost / tervane     : {xgb_med / tv_med:8.2f}x")
    print_load_after()
    sys.stdout.flush()


if __name__ == "__main__":
    main()
