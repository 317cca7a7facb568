#!/usr/bin/env python3
"""Prediction over a CSR table declared far wider than it is filled, as a hashed feature space
is: what one call adds to the peak resident set and how long it takes, for tervane (and an
earlier build with --before) on 1 and N threads. The cost should follow the rows' entries and
the forest, not the declared width.

  table   CSR 2,000 rows x 12 entries, declared 2^24 columns (--widths), entries on columns
          spread over the width; the last column drives the label
  model   binary, max_depth 4, 10 rounds, trained on the table, so that it splits on the
          column 2^24 - 1
  calls   batch       value of the 2,000 rows
          row         value of 1 row
          row+matrix  the same, the one-row matrix made from its arrays in the call
          leaf        leaf indices of the 2,000 rows
          compact     the compact model's values of the 2,000 rows
          contribs    contributions of 1 row (its output alone is 4 x width bytes)

Every figure comes from a fresh child process that loads the saved model and makes the
table, resets its peak resident set to the current one just before the first call (5 into
/proc/self/clear_refs, so that the table's and the model's temporaries do not hide what the
call adds), makes the call once and reads the peak (VmHWM): `added` is the peak over the
resident set before the call, in MiB. The child then times --repeats more calls
and prints the median in milliseconds. row+matrix counts the one-row matrix's construction,
as a caller predicting row by row pays it. About 1.5 minutes for 2^24 and 5 x 10^7 columns
with --before, on 8 cores under a load average of about 3.

    python3 bench/compare_wide_predict.py [--widths 16777216 50000000] [--threads 8]
        [--repeats 5] [--calls batch row ...] [--before DIR]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

# Only the standard library here: a child's peak counts the parent's resident set at the fork.
from _timing import child_environ, load_average_text, print_load_after

ROWS, ENTRIES, ROUNDS, DEPTH = 2_000, 12, 10, 4
CALLS = ["batch", "row", "row+matrix", "leaf", "compact", "contribs"]


def table(width, seed):
    """(indptr, indices, values, label): ENTRIES entries per row on distinct columns, the
    last column's among them in most rows."""
    import numpy as np
    rng = np.random.default_rng(seed)
    others = np.unique(rng.integers(0, width - 1, 400))
    cols = np.stack([rng.choice(others, ENTRIES, replace=False) for _ in range(ROWS)])
    cols[rng.random(ROWS) < 0.8, 0] = width - 1
    values = rng.standard_normal(cols.shape).astype(np.float32)
    top = np.where(cols == width - 1, values, 0.0).sum(axis=1)
    label = (top + 0.3 * rng.standard_normal(ROWS) > 0).astype(np.float32)
    indptr = np.arange(0, ROWS * ENTRIES + 1, ENTRIES, dtype=np.int64)
    return indptr, cols.reshape(-1).astype(np.int64), values.reshape(-1), label


def matrix(tv, parts, width, rows=None):
    indptr, indices, values, _ = parts
    if rows is not None:
        indptr, indices, values = indptr[: rows + 1], indices[: rows * ENTRIES], values[: rows * ENTRIES]
    return tv.DMatrix.csr((indptr, indices, values), width, {"categorical": None})


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """The peak resident set back to the current one (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def train(spec):
    """Trains the model on the table and writes its bytes to spec["model"]."""
    import tervane._tervane as tv
    parts = table(spec["width"], spec["seed"])
    d = tv.DMatrix.csr(parts[:3], spec["width"], {"categorical": None, "label": parts[3]})
    params = tv.Params({"objective": "binary:logistic", "max_depth": DEPTH, "eta": 0.3, "nthread": 8})
    booster, _ = tv.train({"params": params, "dtrain": d, "num_boost_round": ROUNDS})
    with open(spec["model"], "wb") as f:
        f.write(booster.save("binary"))
    print(json.dumps({"splits": sorted(booster.feature_importance("weight"))[-3:]}), flush=True)


def measure(spec):
    """Prints {"added_kib", "ms"} of one call kind."""
    import statistics
    import time

    import tervane._tervane as tv
    width = spec["width"]
    parts = table(width, spec["seed"])
    with open(spec["model"], "rb") as f:
        booster = tv.Booster.load(f.read(), "auto")
    batch = matrix(tv, parts, width)
    one = matrix(tv, parts, width, rows=1)
    compact = booster.to_compact() if spec["call"] == "compact" else None
    calls = {
        "batch": lambda: booster.predict(batch, "value"),
        "row": lambda: booster.predict(one, "value"),
        "row+matrix": lambda: booster.predict(matrix(tv, parts, width, rows=1), "value"),
        "leaf": lambda: booster.predict_leaf(batch),
        "compact": lambda: compact.predict(batch, False),
        "contribs": lambda: booster.predict(one, "contribs"),
    }
    call = calls[spec["call"]]
    reset_peak()
    base = status_kib("VmRSS")
    call()
    added = status_kib("VmHWM") - base
    times = []
    for _ in range(spec["repeats"]):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    print(json.dumps({"added_kib": added, "ms": 1000 * statistics.median(times)}), flush=True)


def run_child(spec, threads, before):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)]
    done = subprocess.run(cmd, env=child_environ(dict(os.environ), threads, before), capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--widths", nargs="+", type=int, default=[1 << 24])
    parser.add_argument("--calls", nargs="+", choices=CALLS, default=CALLS)
    parser.add_argument("--threads", type=int, default=8, help="the many-thread count")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--before", help="a folder holding an earlier tervane package to measure besides")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        spec = json.loads(args.child)
        (train if spec.get("train") else measure)(spec)
        return
    builds = [("tervane", None)] + ([("before", args.before)] if args.before else [])
    print(f"load average before: {load_average_text()}")
    print(f"CSR {ROWS:,} rows x {ENTRIES} entries, binary depth {DEPTH}, {ROUNDS} rounds; "
          f"added: peak RSS MiB over the process before the call; ms: median of {args.repeats}")
    head = "".join(f" | {b:<7} {'added 1':>8} {'ms 1':>8} {f'added {args.threads}':>9} {f'ms {args.threads}':>8}"
                   for b, _ in builds)
    print(f"{'width':>11} {'call':<10}{head}  load", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for width in args.widths:
            model = os.path.join(tmp, f"model-{width}.bin")
            splits = run_child({"train": True, "width": width, "seed": args.seed, "model": model}, args.threads,
                               None)["splits"]
            print(f"{width:>11,} model's largest split columns: {splits}", flush=True)
            for call in args.calls:
                cells = ""
                for _, before in builds:
                    spec = {"call": call, "width": width, "seed": args.seed, "model": model,
                            "repeats": args.repeats}
                    one, many = (run_child(spec, t, before) for t in (1, args.threads))
                    cells += (f" | {'':<7} {one['added_kib'] / 1024:>8.1f} {one['ms']:>8.2f} "
                              f"{many['added_kib'] / 1024:>9.1f} {many['ms']:>8.2f}")
                print(f"{width:>11,} {call:<10}{cells}  {load_average_text()}", flush=True)
    print_load_after()


if __name__ == "__main__":
    main()
