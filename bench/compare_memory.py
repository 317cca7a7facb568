#!/usr/bin/env python3
"""Peak memory of training: how it grows with the rounds, with the threads, and on a wide
sparse table, for tervane (and an earlier build with --before) and, where they take the
same case, XGBoost and LightGBM.

Sections (--only picks some; each runs alone):

  rounds   tervane only: 15,000 rows, 4 threads, eta 0.1, 256 bins, at 20 and 200 rounds
           (--rounds), and the ratio, for:
             quantized-depth6      150 normal columns, binary, use_quantized_grad, max_depth 6
             quantized-leaves63    the same, loss-guided, 63 leaves, no depth limit
             depth6, leaves63      the same without quantized gradients
             approx-depth6         tree_method approx, max_depth 6
             multi-output-depth6   150 normal columns, 3 regression targets,
                                   multi_strategy multi_output_tree, max_depth 6
             csr-depth6, -leaves63 CSR 15,000 x 2,000, 1% present, binary
             categorical-leaves63  6 categorical columns of 200 levels + 4 normal, binary
           about 1.5 minutes (3 with --before)
  threads  500,000 rows, loss-guided 1,023 leaves, no depth limit, 10 rounds, binary, on 1 and
           N threads (--threads, 8), and the ratio, for:
             categorical-1023      10 categorical columns of 1,000 levels
             numeric-1023-bin1024  10 normal columns, max_bin 1024
           XGBoost and LightGBM alike unless --skip-peers; about 2 minutes with the peers
  wide     CSR 50,000 x 20,000, 0.1% present, binary, loss-guided 255 leaves, 3 rounds, on N
           threads: tervane, XGBoost, LightGBM; about 1 minute

The times are those of 8 cores under a load average of about 30.

Every figure is the peak resident set of a fresh child process that makes the table, hands it
to one library, trains and exits: the kernel's own accounting of the child, read when it is
reaped (os.wait4, the figure getrusage(RUSAGE_CHILDREN) and /usr/bin/time -v report for a
single child). A child's peak counts its parent's resident set at the fork, so this parent
imports nothing large. `base` is the child's peak just before the library's first call
(interpreter, NumPy, the library loaded, the table made), so peak - base is what the library
adds. With --repeats N the median of N children is printed. MiB throughout.

tervane and XGBoost take the parameters by the same names; LightGBM grows the same kinds of
tree (a depth limit d: max_depth d, 2^d leaves; loss-guided: num_leaves, no depth limit;
min_data_in_leaf 1, min_sum_hessian_in_leaf 1, lambda_l2 1). XGBoost takes a QuantileDMatrix
of the same bins, LightGBM a Dataset, both from a scipy CSR matrix for the sparse tables;
categorical columns are declared to all three. Threads: tervane's `nthread` and
TERVANE_NUM_THREADS, the peers' own thread parameters; the peers keep their threading
defaults unless --omp-passive.

    python3 bench/compare_memory.py [--only rounds threads wide] [--rounds 20 200]
        [--threads 8] [--repeats 1] [--seed 0] [--before DIR] [--skip-peers] [--omp-passive]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from collections import namedtuple

# Only the standard library here: a child's peak counts the parent's resident set at the fork.
from _timing import (add_table_options, child_environ, load_average_text, print_load_after,
                     start_table)

ROUNDS_THREADS = 4
BASE = {"objective": "binary:logistic", "tree_method": "hist", "eta": 0.1, "max_bin": 256,
        "lambda": 1.0, "min_child_weight": 1.0}
DEPTH6 = {"max_depth": 6}


def leaves(n):
    return {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": n}


QUANTIZED = {"use_quantized_grad": True}
Case = namedtuple("Case", "name data rows params")

ROUNDS_CASES = [
    Case("quantized-depth6", "dense", 15_000, {**QUANTIZED, **DEPTH6}),
    Case("quantized-leaves63", "dense", 15_000, {**QUANTIZED, **leaves(63)}),
    Case("depth6", "dense", 15_000, DEPTH6),
    Case("leaves63", "dense", 15_000, leaves(63)),
    Case("approx-depth6", "dense", 15_000, {"tree_method": "approx", **DEPTH6}),
    Case("multi-output-depth6", "targets", 15_000,
         {"objective": "reg:squarederror", "multi_strategy": "multi_output_tree", **DEPTH6}),
    Case("csr-depth6", "csr", 15_000, DEPTH6),
    Case("csr-leaves63", "csr", 15_000, leaves(63)),
    Case("categorical-leaves63", "categorical", 15_000, leaves(63)),
]
THREAD_CASES = [
    Case("categorical-1023", "categorical-1000", 500_000, leaves(1023)),
    Case("numeric-1023-bin1024", "numeric", 500_000, {**leaves(1023), "max_bin": 1024}),
]
THREAD_ROUNDS = 10
WIDE_CASE = Case("csr-wide-255", "csr-wide", 50_000, leaves(255))
WIDE_ROUNDS = 3
PEERS = ("xgboost", "lightgbm")


# ---- the child: make the table, train, report the peak before the library ----------------

def make_table(data, rows, seed):
    import numpy as np

    from compare_shapes import Table, categorical_columns, dense_binary, normal, sparse

    def targets(n, coef, rng):
        x = normal(n, 150, rng)
        y = np.stack([x[:, k] + 0.5 * x[:, k + 3] * x[:, k + 4] for k in range(3)], axis=1)
        return Table(x, (y + 0.3 * rng.standard_normal(y.shape)).astype(np.float32))

    makers = {
        "dense": dense_binary(150),
        "targets": targets,
        "csr": sparse,  # 2,000 columns, 1% present
        "categorical": categorical_columns((200,) * 6, 4),
        "categorical-1000": categorical_columns((1000,) * 10, 0),
        "numeric": dense_binary(10),
        "csr-wide": lambda n, coef, rng: sparse(n, coef, rng, cols=20_000, density=0.001),
    }
    return makers[data](rows, np.random.default_rng((seed, 0)), np.random.default_rng((seed, 1)))


def child(spec):
    import importlib
    import resource

    from _libraries import LIBRARIES
    lib = LIBRARIES[spec["lib"]]
    table = make_table(spec["data"], spec["rows"], spec["seed"])
    x = lib.prepare(table)
    importlib.import_module("tervane._tervane" if spec["lib"] == "tervane" else spec["lib"])
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    lib.fit(table, x, spec["params"], spec["rounds"], spec["threads"])
    print(json.dumps({"base_kib": base}), flush=True)


# ---- the parent: one fresh child per figure ------------------------------------------------

def child_peak(cmd, env):
    """(base, peak) KiB of one child, its peak from the kernel when it is reaped."""
    with tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        with proc.stdout:
            out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        if proc.returncode != 0:
            err.seek(0)
            sys.exit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{err.read()}")
    return json.loads(out.strip().splitlines()[-1])["base_kib"], usage.ru_maxrss


def measure(lib, case, rounds, threads, args, env):
    """(base, peak) MiB, medians over --repeats children; lib "before" is tervane from
    --before."""
    before = args.before if lib == "before" else None
    spec = {"lib": "tervane" if before else lib, "data": case.data,
            "rows": max(int(case.rows * args.scale), 100), "params": {**BASE, **case.params},
            "rounds": rounds, "threads": threads, "seed": args.seed}
    cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)]
    runs = [child_peak(cmd, child_environ(env, threads, before)) for _ in range(args.repeats)]
    return tuple(statistics.median(r[i] for r in runs) / 1024 for i in (0, 1))


def rounds_section(args, env):
    few, many = args.rounds
    builds = ["tervane"] + (["before"] if args.before else [])
    print(f"\nrounds: tervane, {ROUNDS_THREADS} threads, {few} and {many} rounds, "
          f"{ROUNDS_CASES[0].rows * args.scale:,.0f} rows; peak RSS MiB")
    head = "".join(f" | {b:<7} {'base':>6} {f'peak {few}':>8} {f'peak {many}':>9} "
                   f"{f'{many}/{few}':>7}" for b in builds)
    print(f"{'case':<21}{head}  load", flush=True)
    for case in ROUNDS_CASES:
        cells = ""
        for build in builds:
            base, low = measure(build, case, few, ROUNDS_THREADS, args, env)
            high = measure(build, case, many, ROUNDS_THREADS, args, env)[1]
            cells += f" | {'':<7} {base:>6.0f} {low:>8.0f} {high:>9.0f} {high / low:>7.2f}"
        print(f"{case.name:<21}{cells}  {load_average_text()}", flush=True)


def threads_section(args, env):
    n = args.threads
    libs = ["tervane"] + (["before"] if args.before else []) + ([] if args.skip_peers else list(PEERS))
    print(f"\nthreads: {THREAD_CASES[0].rows * args.scale:,.0f} rows, {THREAD_ROUNDS} rounds, "
          f"1 and {n} threads; peak RSS MiB")
    print(f"{'case':<21} {'library':<9} {'base':>6} {'peak 1':>8} {f'peak {n}':>8} "
          f"{f'{n}/1':>6}  load", flush=True)
    for case in THREAD_CASES:
        for lib in libs:
            base, one = measure(lib, case, THREAD_ROUNDS, 1, args, env)
            many = measure(lib, case, THREAD_ROUNDS, n, args, env)[1]
            print(f"{case.name:<21} {lib:<9} {base:>6.0f} {one:>8.0f} {many:>8.0f} "
                  f"{many / one:>6.2f}  {load_average_text()}", flush=True)


def wide_section(args, env):
    n = args.threads
    libs = ["tervane"] + (["before"] if args.before else []) + list(PEERS)
    rows = WIDE_CASE.rows * args.scale
    print(f"\nwide: CSR {rows:,.0f} x 20,000, 0.1% present, loss-guided 255 leaves, "
          f"{WIDE_ROUNDS} rounds, {n} threads; peak RSS MiB")
    print(f"{'case':<21} {'library':<9} {'base':>6} {'peak':>8} {'added':>8} "
          f"{'/tervane':>8}  load", flush=True)
    ours = None
    for lib in libs:
        base, peak = measure(lib, WIDE_CASE, WIDE_ROUNDS, n, args, env)
        ours = ours or peak
        print(f"{WIDE_CASE.name:<21} {lib:<9} {base:>6.0f} {peak:>8.0f} {peak - base:>8.0f} "
              f"{peak / ours:>8.2f}  {load_average_text()}", flush=True)


SECTIONS = {"rounds": rounds_section, "threads": threads_section, "wide": wide_section}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="+", choices=list(SECTIONS), default=list(SECTIONS))
    parser.add_argument("--rounds", nargs=2, type=int, default=(20, 200), metavar=("FEW", "MANY"),
                        help="the two round counts of the rounds section")
    parser.add_argument("--skip-peers", action="store_true", help="no peers in the threads section")
    add_table_options(parser, repeats=1)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="rows x this, for a quick check of the script")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args, env = start_table(parser, lambda a: child(json.loads(a.child)))
    if args is None:
        return
    print("peak resident set of a fresh process per figure; base: before the library's first "
          f"call; median of {args.repeats}" + (f"; rows x {args.scale:g}" if args.scale != 1 else ""))
    for name in args.only:
        SECTIONS[name](args, env)
    print_load_after()


if __name__ == "__main__":
    main()
