#!/usr/bin/env python3
"""Dense Cholesky and triangular solves: tervane's linalg against SciPy (OpenBLAS) in one run.

For n in 1024, 4096, 8192 and 1 and 8 threads, times scipy.linalg.cho_factor on the same
kind of system bench_linalg factors (a Laplace kernel exp(-|x_i - x_j|) on sorted points
plus a unit ridge) and cho_solve with 1024 right-hand sides, then runs the C++ benchmark
bench_linalg and prints both times, GFLOP/s (n^3/3 for the factor, 2 n^2 per right-hand
side for the solves) and the ratio tervane / SciPy. "solve4" rows are tervane's solves held
at four columns per vector (the AVX2 width) on a processor with AVX-512. Medians of --repeats runs.

    python3 bench/compare_linalg.py --bench build/cpp/bench_linalg [--sizes 1024 4096 8192]
"""
import argparse
import json
import subprocess

import numpy as np
import scipy.linalg
from threadpoolctl import threadpool_info, threadpool_limits

from _timing import median_time

RIGHT_HAND_SIDES = 1024


def system(n):
    rng = np.random.default_rng(n)
    x = np.sort(rng.uniform(0.0, n / 64.0, n))
    a = np.exp(-np.abs(x[:, None] - x[None, :]))
    np.fill_diagonal(a, 2.0)
    return a


def scipy_times(sizes, threads, repeats):
    out = {}
    rhs_rng = np.random.default_rng(1)
    for n in sizes:
        a = system(n)
        rhs = rhs_rng.uniform(-1.0, 1.0, (n, RIGHT_HAND_SIDES))
        for t in threads:
            with threadpool_limits(limits=t, user_api="blas"):
                factor = median_time(lambda: scipy.linalg.cho_factor(a, lower=True, check_finite=False), repeats)
                c = scipy.linalg.cho_factor(a, lower=True, check_finite=False)
                solve = median_time(lambda: scipy.linalg.cho_solve(c, rhs, check_finite=False), repeats)
            out[("cholesky", n, t)] = factor
            out[("solve", n, t)] = solve
    return out


def tervane_times(bench, sizes, threads, repeats):
    pattern = "BM_(Cholesky|Solve)/n:({})/threads:({})/".format(
        "|".join(map(str, sizes)), "|".join(map(str, threads)))
    proc = subprocess.run(
        [bench, "--benchmark_filter=" + pattern, "--benchmark_format=json",
         "--benchmark_repetitions={}".format(repeats), "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True)
    out = {}
    for b in json.loads(proc.stdout)["benchmarks"]:
        # One repetition gives no aggregates: its single run stands for the median.
        if b.get("aggregate_name") != "median" and (repeats > 1 or b.get("run_type") == "aggregate"):
            continue
        name, n, t, *rest = b["run_name"].split("/")
        kind = "cholesky" if name == "BM_Cholesky" else "solve"
        if rest and rest[0] == "lanes:4":
            kind = "solve4"
        out[(kind, int(n.split(":")[1]), int(t.split(":")[1]))] = b["real_time"] / 1e3  # ms
    return out


def flops(kind, n):
    return n ** 3 / 3.0 if kind == "cholesky" else 2.0 * n * n * RIGHT_HAND_SIDES


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/cpp/bench_linalg")
    parser.add_argument("--sizes", type=int, nargs="+", default=[1024, 4096, 8192])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    blas = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()
            if i["user_api"] == "blas"]
    print("SciPy", scipy.__version__, "BLAS", blas)
    ours = tervane_times(args.bench, args.sizes, args.threads, args.repeats)
    theirs = scipy_times(args.sizes, args.threads, args.repeats)
    print("{:9} {:>5} {:>3} {:>11} {:>11} {:>9} {:>9} {:>7}".format(
        "kernel", "n", "thr", "tervane s", "scipy s", "tv GF/s", "sp GF/s", "ratio"))
    for kind in ("cholesky", "solve", "solve4"):
        for n in args.sizes:
            for t in args.threads:
                if (kind, n, t) not in ours:
                    continue
                a, b = ours[(kind, n, t)], theirs[(kind.rstrip("4"), n, t)]
                f = flops(kind, n) * 1e-9
                print("{:9} {:>5} {:>3} {:>11.3f} {:>11.3f} {:>9.1f} {:>9.1f} {:>7.2f}".format(
                    kind, n, t, a, b, f / a, f / b, a / b))


if __name__ == "__main__":
    main()
