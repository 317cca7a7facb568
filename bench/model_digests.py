#!/usr/bin/env python3
"""Digests of trained models, to show that a change to the tree builders leaves every model
byte for byte as it was, on every thread count.

A fixed table of configurations covers the growth modes (depth-wise, loss-guided,
symmetric, approx, exact, multi-output), dense, missing, sparse and categorical input, and
the options that reach into the split search, at sizes on both sides of the builders'
strategy switches (node sizes around 4,096 to 131,072 rows, datasets beyond 262,144 rows).
Data comes from numpy with fixed seeds. Every model is saved with booster.save("binary") and
its SHA-256 is printed (the first 16 hex digits), one line per (configuration, threads).

Each thread count runs in a child process of its own, with `nthread` and
TERVANE_NUM_THREADS both set to it (the pool is sized at start-up); the children run one at
a time. A configuration is equal when all its digests are: every thread count, and the
earlier build (--before) and the saved reference (--check) when given.

--before DIR runs the same children with DIR (a folder holding an earlier build's tervane/)
first on PYTHONPATH. --write FILE saves this build's digests as JSON; --check FILE compares
against such a file, so an old build need not be kept. Exit status: 1 when any digest
differs, 2 when the run fails (a configuration that does not train stops it), 0 otherwise.

    python3 bench/model_digests.py [--threads 1 2 3 8] [--only NAME-OR-GLOB...] [--list]
        [--before DIR] [--write FILE | --check FILE]
"""
import argparse
import fnmatch
import hashlib
import json
import os
import subprocess
import sys
import time
from dataclasses import dataclass

import numpy as np

SHOWN_HEX = 16


# ---- data ---------------------------------------------------------------------------------

@dataclass(frozen=True)
class Dense:
    rows: int
    cols: int
    label: str = "binary"  # binary, reg, multiclass4, rank, multi3
    nan: float = 0.0       # fraction of cells set to NaN after the label is drawn
    seed: int = 1


@dataclass(frozen=True)
class Csr:
    rows: int
    cols: int
    density: float
    seed: int = 2


@dataclass(frozen=True)
class Categorical:
    rows: int
    levels: tuple  # one categorical column per entry, then four numeric columns
    nan: float = 0.0
    seed: int = 3


RANK_GROUP_ROWS = 20
CAT_LEVELS = {"cat3": (3,) * 6, "cat10": (10,) * 6, "cat200": (50, 80, 120, 150, 200, 200)}


def signal(x):
    """A label score from the first (up to) six columns: main effects and one interaction."""
    cols = x.shape[1]
    f = x[:, 0] + (x[:, 1] * x[:, 2] if cols > 2 else 0.0)
    if cols > 3:
        f = f + 0.5 * np.sin(2.0 * x[:, 3])
    if cols > 5:
        f = f + 0.3 * x[:, 4] - 0.3 * np.abs(x[:, 5])
    return f.astype(np.float64)


def dense_table(data):
    rng = np.random.default_rng([data.seed, data.rows, data.cols])
    x = rng.standard_normal((data.rows, data.cols), dtype=np.float32)
    f = signal(x)
    noise = rng.standard_normal(data.rows)
    info = {"categorical": None}
    if data.label == "binary":
        info["label"] = (f + noise > 0).astype(np.float32)
    elif data.label == "reg":
        info["label"] = (f + 0.5 * noise).astype(np.float32)
    elif data.label == "multiclass4":
        scores = x[:, :4] @ rng.standard_normal((4, 4)) + rng.standard_normal((data.rows, 4))
        info["label"] = np.argmax(scores, axis=1).astype(np.float32)
    elif data.label == "rank":
        if data.rows % RANK_GROUP_ROWS:
            raise ValueError(f"ranking rows must be a multiple of {RANK_GROUP_ROWS}")
        # Relevance 0..4 by the quintile of the noisy score.
        score = f + noise
        info["label"] = np.searchsorted(np.quantile(score, [0.2, 0.4, 0.6, 0.8]),
                                        score).astype(np.float32)
        info["group"] = [RANK_GROUP_ROWS] * (data.rows // RANK_GROUP_ROWS)
    elif data.label == "multi3":
        y = np.stack([f, x[:, 4] - x[:, 5], x[:, 0] * x[:, 3]], axis=1) + 0.3 * noise[:, None]
        info["label"] = np.ascontiguousarray(y, dtype=np.float32)
    else:
        raise ValueError(f"unknown label kind {data.label}")
    if data.nan > 0:
        x[rng.random((data.rows, data.cols)) < data.nan] = np.nan
    return x, info


def csr_table(data):
    """Present cells at `density`, standard-normal values; every tenth column carries signal.
    Built in row blocks, so the 50,000 x 2,000 table never exists densely in full."""
    rng = np.random.default_rng([data.seed, data.rows, data.cols, round(data.density * 1000)])
    weights = np.where(np.arange(data.cols) % 10 == 0, rng.standard_normal(data.cols), 0.0)
    counts, indices, values, labels = [], [], [], []
    for start in range(0, data.rows, 1000):
        n = min(1000, data.rows - start)
        present = rng.random((n, data.cols), dtype=np.float32) < data.density
        rows, cols = np.nonzero(present)
        vals = rng.standard_normal(rows.size, dtype=np.float32)
        block = np.zeros((n, data.cols), dtype=np.float32)
        block[rows, cols] = vals
        score = block @ weights + present @ (0.3 * weights) + 0.5 * rng.standard_normal(n)
        counts.append(present.sum(axis=1))
        indices.append(cols.astype(np.int64))
        values.append(vals)
        labels.append((score > 0).astype(np.float32))
    indptr = np.concatenate([[0], np.cumsum(np.concatenate(counts))]).astype(np.int64)
    return (indptr, np.concatenate(indices), np.concatenate(values)), np.concatenate(labels)


def categorical_table(data):
    rng = np.random.default_rng([data.seed, data.rows, len(data.levels), max(data.levels)])
    n_cat = len(data.levels)
    x = np.empty((data.rows, n_cat + 4), dtype=np.float32)
    score = np.zeros(data.rows)
    for c, k in enumerate(data.levels):
        codes = rng.integers(0, k, data.rows)
        score += rng.standard_normal(k)[codes]
        x[:, c] = codes
    x[:, n_cat:] = rng.standard_normal((data.rows, 4), dtype=np.float32)
    score += 0.5 * x[:, n_cat] + rng.standard_normal(data.rows)
    if data.nan > 0:
        x[rng.random(x.shape) < data.nan] = np.nan
    info = {"categorical": list(range(n_cat)), "label": (score > 0).astype(np.float32)}
    return x, info


def dmatrix(tv, data):
    if isinstance(data, Dense):
        x, info = dense_table(data)
        return tv.DMatrix.dense(x, np.nan, info)
    if isinstance(data, Csr):
        arrays, label = csr_table(data)
        return tv.DMatrix.csr(arrays, data.cols, {"categorical": None, "label": label})
    x, info = categorical_table(data)
    return tv.DMatrix.dense(x, np.nan, info)


# ---- the table ----------------------------------------------------------------------------

@dataclass(frozen=True)
class Config:
    name: str
    data: object
    params: dict
    rounds: int

    def recipe(self):
        """What the digest is a digest of, to tell a changed table from a changed build."""
        return json.dumps([type(self.data).__name__, vars(self.data), self.params, self.rounds],
                          sort_keys=True)


GROWTH = {
    "depth6": {"max_depth": 6},
    "depth8": {"max_depth": 8},
    "leaves63": {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 63},
    "leaves255": {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 255},
}
OBJECTIVE = {
    "binary": {"objective": "binary:logistic"},
    "reg": {"objective": "reg:squarederror"},
    "multiclass4": {"objective": "multi:softprob", "num_class": 4},
    "multi3": {"objective": "reg:squarederror", "multi_strategy": "multi_output_tree"},
}
SIZES = {"2k": (2000, 20), "20k": (20000, 20), "50k": (50000, 10), "100k": (100000, 10),
         "300k": (300000, 5), "400k": (400000, 5)}
MONOTONE = [1, -1, 0, 1, -1] + [0] * 23
INTERACTIONS = [[0, 1, 2], [2, 3, 4, 5], list(range(6, 28))]

# Options on the 100,000-row table (nodes from 100,000 rows down to a few hundred), with the
# growth modes they run under.
OPTIONS = [
    ("colsample_bytree", {"colsample_bytree": 0.5}, ("depth6", "leaves63")),
    ("colsample_bylevel", {"colsample_bylevel": 0.5}, ("depth6", "leaves63")),
    ("colsample_bynode", {"colsample_bynode": 0.5}, ("depth6", "leaves63")),
    ("interaction", {"interaction_constraints": INTERACTIONS}, ("depth6", "leaves63")),
    ("monotone", {"monotone_constraints": MONOTONE}, ("depth6", "leaves63")),
    ("subsample", {"subsample": 0.7}, ("depth6", "leaves63")),
    ("max_bin64", {"max_bin": 64}, ("depth6", "leaves63")),
    ("path_smooth", {"path_smooth": 5.0}, ("depth6", "leaves63")),
    ("extra_trees", {"extra_trees": True}, ("depth6", "leaves63")),
    ("gamma-mcw", {"gamma": 1.0, "min_child_weight": 5.0}, ("depth6", "leaves63")),
    ("max_delta_step", {"max_delta_step": 0.5}, ("depth6", "leaves63")),
    ("alpha", {"alpha": 1.0}, ("depth6", "leaves63")),
    ("reuse_penalty", {"toad_penalty_feature": 0.5, "toad_penalty_threshold": 0.5},
     ("depth6", "leaves63")),
    ("quantized", {"use_quantized_grad": True}, ("depth6", "leaves63")),
]


def build_table():
    table = []

    def add(name, data, params, rounds):
        table.append(Config(name, data, {"tree_method": "hist", **params}, rounds))

    for size in ("2k", "20k", "100k", "400k"):
        rows, rounds = SIZES[size]
        for growth in GROWTH:
            label = "binary" if growth in ("depth6", "leaves63") else "reg"
            add(f"{growth}-{size}", Dense(rows, 28, label), {**OBJECTIVE[label], **GROWTH[growth]},
                rounds)
    for growth in ("depth6", "leaves63"):
        add(f"narrow4-{growth}-100k", Dense(100000, 4), {**OBJECTIVE["binary"], **GROWTH[growth]}, 10)
    for cols in (300, 500):
        for growth in ("depth6", "leaves63"):
            add(f"wide{cols}-{growth}-3k", Dense(3000, cols), {**OBJECTIVE["binary"], **GROWTH[growth]},
                20)
    for size in ("2k", "100k", "300k"):
        rows, rounds = SIZES[size]
        for growth in ("depth6", "leaves63"):
            add(f"nan30-{growth}-{size}", Dense(rows, 28, nan=0.3),
                {**OBJECTIVE["binary"], **GROWTH[growth]}, rounds)
    for rows, cols, size in ((2000, 500, "2k"), (50000, 2000, "50k")):
        for density, tag in ((0.01, "1pct"), (0.2, "20pct")):
            rounds = 20 if rows == 2000 else (5 if density < 0.1 else 3)
            for growth in ("depth6", "leaves63"):
                add(f"csr{tag}-{growth}-{size}", Csr(rows, cols, density),
                    {**OBJECTIVE["binary"], **GROWTH[growth]}, rounds)
    for kind, levels in CAT_LEVELS.items():
        for nan, tag in ((0.0, ""), (0.2, "-nan20")):
            for size in ("2k", "50k"):
                rows, rounds = SIZES[size]
                for growth in ("depth6", "leaves63"):
                    add(f"{kind}{tag}-{growth}-{size}", Categorical(rows, levels, nan),
                        {**OBJECTIVE["binary"], **GROWTH[growth]}, rounds)

    big = Dense(100000, 28)
    for option, params, growths in OPTIONS:
        for growth in growths:
            add(f"{option}-{growth}-100k", big, {**OBJECTIVE["binary"], **GROWTH[growth], **params}, 10)
    # Beyond 262,144 dataset rows scattered row sets (subsampled ones from the root on) are
    # read row-major; the sampled and quantized searches are checked at that size too.
    for option in ("subsample", "colsample_bynode", "quantized"):
        params = dict(next(p for name, p, _ in OPTIONS if name == option))
        for growth in ("depth6", "leaves63"):
            add(f"{option}-{growth}-400k", Dense(400000, 28),
                {**OBJECTIVE["binary"], **GROWTH[growth], **params}, 5)

    for size in ("20k", "100k"):
        rows, rounds = SIZES[size]
        add(f"symmetric-depth6-{size}", Dense(rows, 28),
            {**OBJECTIVE["binary"], "grow_policy": "symmetric", "max_depth": 6}, rounds)
        # The exact method grows depth-wise only.
        for method, growths in (("approx", ("depth6", "leaves63")), ("exact", ("depth6",))):
            for growth in growths:
                add(f"{method}-{growth}-{size}", Dense(rows, 28),
                    {**OBJECTIVE["binary"], **GROWTH[growth], "tree_method": method}, rounds)
        for growth in ("depth6", "leaves63"):
            add(f"multiclass4-{growth}-{size}", Dense(rows, 28, "multiclass4"),
                {**OBJECTIVE["multiclass4"], **GROWTH[growth]}, rounds)
            add(f"multi_output3-{growth}-{size}", Dense(rows, 28, "multi3"),
                {**OBJECTIVE["multi3"], **GROWTH[growth]}, rounds)
    # Quantized gradients on the other layouts, at small and large node sizes.
    quantized = dict(next(p for name, p, _ in OPTIONS if name == "quantized"))
    for growth in ("depth6", "leaves63"):
        for tag, data, rounds in (("csr1pct-2k", Csr(2000, 500, 0.01), 20),
                                  ("csr1pct-50k", Csr(50000, 2000, 0.01), 5),
                                  ("cat200-2k", Categorical(2000, CAT_LEVELS["cat200"]), 20),
                                  ("cat200-nan20-50k", Categorical(50000, CAT_LEVELS["cat200"], 0.2), 10),
                                  ("nan30-2k", Dense(2000, 28, nan=0.3), 20),
                                  ("nan30-100k", Dense(100000, 28, nan=0.3), 10)):
            add(f"quantized-{tag}-{growth}", data,
                {**OBJECTIVE["binary"], **GROWTH[growth], **quantized}, rounds)
    # Wide sparse tables grown loss-guided to many leaves: frontier nodes touch few cells.
    add("csr-wide-leaves255-20k", Csr(20000, 8000, 0.002), {**OBJECTIVE["binary"], **GROWTH["leaves255"]}, 3)
    add("csr-wide-depth6-20k", Csr(20000, 8000, 0.002), {**OBJECTIVE["binary"], **GROWTH["depth6"]}, 3)
    # High-cardinality categorical columns: the sweep reaches only the ends of the key order.
    for growth in ("depth6", "leaves63"):
        add(f"cat5000-{growth}-50k", Categorical(50000, (5000, 3000, 800)),
            {**OBJECTIVE["binary"], **GROWTH[growth], "max_bin": 256}, 10)
    for objective, growth, size in (("ndcg", "depth6", "20k"), ("pairwise", "leaves63", "100k")):
        rows, rounds = SIZES[size]
        add(f"rank_{objective}-{growth}-{size}", Dense(rows, 28, "rank"),
            {"objective": f"rank:{objective}", **GROWTH[growth]}, rounds)

    names = [c.name for c in table]
    if len(set(names)) != len(names):
        raise RuntimeError("configuration names repeat")
    return table


TABLE = build_table()


def fail(message):
    """Ends the run with status 2, kept apart from 1 (digests differ)."""
    print(message, file=sys.stderr, flush=True)
    sys.exit(2)


def select(patterns):
    if not patterns:
        return TABLE
    chosen = set()
    for pattern in patterns:
        hits = {c.name for c in TABLE if fnmatch.fnmatchcase(c.name, pattern)}
        if not hits:
            fail(f"--only {pattern}: no such configuration (--list shows them)")
        chosen |= hits
    return [c for c in TABLE if c.name in chosen]


# ---- the child ----------------------------------------------------------------------------

def child(threads, names):
    """Trains the named configurations on `threads` threads; one JSON line each."""
    import tervane._tervane as tv
    print(json.dumps({"module": os.path.abspath(tv.__file__)}), flush=True)
    by_data = {}
    for config in select(names):
        by_data.setdefault(config.data, []).append(config)
    # One table at a time, each built once for all its configurations.
    for data, configs in by_data.items():
        start = time.perf_counter()
        d = dmatrix(tv, data)
        built = time.perf_counter() - start
        for config in configs:
            start = time.perf_counter()
            booster, _ = tv.train({"params": tv.Params({**config.params, "nthread": threads}),
                                   "dtrain": d, "num_boost_round": config.rounds})
            digest = hashlib.sha256(booster.save("binary")).hexdigest()
            print(json.dumps({"name": config.name, "digest": digest, "data_seconds": built,
                              "seconds": time.perf_counter() - start}), flush=True)
            built = 0.0
        del d


def run_child(threads, configs, before=None):
    """{name: digest} of one child; a failed child ends the run."""
    env = dict(os.environ, TERVANE_NUM_THREADS=str(threads))
    if before:
        env["PYTHONPATH"] = os.pathsep.join([before, env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(threads), "--only",
           *[c.name for c in configs]]
    build = "before" if before else "this build"
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{build} on {threads} threads failed:\n{done.stderr}")
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    module = lines[0]["module"]
    # A missing or unbuilt DIR would silently compare the installed build with itself.
    if before and not module.startswith(os.path.abspath(before) + os.sep):
        fail(f"--before {before}: the child imported {module}, not a build in that folder")
    digests = {line["name"]: line["digest"] for line in lines[1:]}
    print(f"{build}, {threads} threads: {len(digests)} models in "
          f"{time.perf_counter() - start:.1f} s ({module})", flush=True)
    return digests


# ---- comparison ---------------------------------------------------------------------------

def load_reference(path):
    with open(path) as f:
        doc = json.load(f)
    return doc["configurations"]


def reference_cell(reference, name, threads):
    """The saved digest for `threads`, else the one of the first thread count saved."""
    saved = reference.get(name, {}).get("digests", {})
    if not saved:
        return "-"
    if str(threads) in saved:
        return saved[str(threads)][:SHOWN_HEX]
    first = next(iter(saved))
    return f"{saved[first][:SHOWN_HEX]} (saved on {first})"


def verdict(config, runs, reference):
    """(equal, compared with the reference, text) over every digest of one configuration;
    runs maps (build, threads) to {name: digest}."""
    labelled = [(f"{build} on {threads} threads", digests[config.name])
                for (build, threads), digests in runs.items()]
    note = ""
    saved = reference.get(config.name) if reference is not None else None
    if reference is not None and saved is None:
        note = " (not in the reference)"
    elif saved is not None and saved["recipe"] != config.recipe():
        note = " (changed since the reference was written: not compared with it)"
    elif saved is not None:
        labelled += [(f"the reference on {threads} threads", d)
                     for threads, d in saved["digests"].items()]
    first_label, first = labelled[0]
    odd = [label for label, d in labelled if d != first]
    if not odd:
        return True, not note, f"equal{note}"
    return False, not note, f"DIFFERS from {first_label}: {', '.join(odd)}{note}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 3, 8])
    parser.add_argument("--only", nargs="+", metavar="NAME", help="configurations (globs allowed)")
    parser.add_argument("--list", action="store_true", help="list the configurations and exit")
    parser.add_argument("--before", metavar="DIR",
                        help="a folder holding an earlier build's tervane/ package to compare with")
    saved = parser.add_mutually_exclusive_group()
    saved.add_argument("--write", metavar="FILE", help="save this build's digests as JSON")
    saved.add_argument("--check", metavar="FILE", help="compare with digests saved by --write")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.only)
        return
    configs = select(args.only)
    if args.list:
        for c in configs:
            print(f"{c.name:<34} {c.rounds:>3} rounds  {c.data}  {c.params}")
        return
    threads = list(dict.fromkeys(args.threads))
    if any(t < 1 for t in threads):
        parser.error("--threads must be positive")
    reference = load_reference(args.check) if args.check else None

    start = time.perf_counter()
    runs = {}
    for t in threads:
        runs[("this build", t)] = run_child(t, configs)
    if args.before:
        for t in threads:
            runs[("before", t)] = run_child(t, configs, args.before)

    head = f"{'configuration':<34} {'threads':>7}  {'this build':<{SHOWN_HEX}}"
    if args.before:
        head += f"  {'before':<{SHOWN_HEX}}"
    if reference is not None:
        head += f"  {'reference':<{SHOWN_HEX}}"
    print(head)
    differing, uncompared = [], 0
    for c in configs:
        for t in threads:
            line = f"{c.name:<34} {t:>7}  {runs[('this build', t)][c.name][:SHOWN_HEX]}"
            if args.before:
                line += f"  {runs[('before', t)][c.name][:SHOWN_HEX]}"
            if reference is not None:
                line += f"  {reference_cell(reference, c.name, t)}"
            print(line)
        equal, referenced, text = verdict(c, runs, reference)
        print(f"  {c.name}: {text}")
        if not equal:
            differing.append(c.name)
        uncompared += not referenced

    if args.write:
        doc = {"threads": threads, "configurations": {
            c.name: {"recipe": c.recipe(),
                     "digests": {str(t): runs[("this build", t)][c.name] for t in threads}}
            for c in configs}}
        with open(args.write, "w") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")
        print(f"digests written to {args.write}")

    compared = " and ".join(["thread counts " + ", ".join(map(str, threads))]
                            + (["the earlier build"] if args.before else [])
                            + ([args.check] if args.check else []))
    skipped = ""
    if args.check and uncompared:
        skipped = f"; {uncompared} not in or changed since {args.check}"
    elapsed = time.perf_counter() - start
    if differing:
        print(f"summary: {len(differing)} of {len(configs)} configurations DIFFER across {compared}: "
              f"{', '.join(differing)}{skipped}; {elapsed:.0f} s")
        sys.exit(1)
    print(f"summary: all {len(configs)} configurations equal across {compared}{skipped}; "
          f"{elapsed:.0f} s")


if __name__ == "__main__":
    main()
