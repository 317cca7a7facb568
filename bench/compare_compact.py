#!/usr/bin/env python3
"""Compact model: size and prediction speed against the native binary model, tervane's batch
prediction and xgboost, in one run.

Trains a 1,000-round depth-6 binary:logistic model with tervane and with xgboost on the same
100,000 x 32 float32 rows (labels from a smooth function plus noise, so the trees grow
full), then predicts 1,000,000 rows of the same distribution as margins.

Size: the compact frame against tervane's native binary model and xgboost's UBJSON. The
UBJSON is tervane's own model exported as "xgboost-ubjson" and re-saved by xgboost when that
format is available, else xgboost's UBJSON of the model xgboost trained with the same
parameters (the script says which). The compact frame is split into header, feature map,
dictionaries, leaf values and trees.

Speed: `CompactModel.predict(d, True)` and `Booster.predict(d, "margin")` against xgboost's
`inplace_predict(x, predict_type="margin")` of its own model (or of the exported one), each
at 1 and 8 threads: tervane's pool size is fixed per process, so each thread count runs in
a child process with TERVANE_NUM_THREADS set. Also reports ns per row and tree and the
`to_compact` time.

    python3 bench/compare_compact.py [--rows 1000000] [--rounds 1000] [--threads 1 8] [--omp-passive]

xgboost runs with its own threading settings; --omp-passive makes its OpenMP threads wait
passively: on a shared, loaded machine spinning workers make its 8-thread runs many times
slower than 1 thread.
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

from _timing import (add_peer_threading, best_time, omp_passive_in_argv, peer_environ,
                     print_conditions, print_load_after)

# Before xgboost loads OpenMP, which reads its settings then.
peer_environ(omp_passive_in_argv())

import numpy as np  # noqa: E402
import xgboost  # noqa: E402


def make_rows(n, cols, rng):
    x = rng.standard_normal((n, cols), dtype=np.float32)
    f = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + np.abs(x[:, 3]) + 0.1 * x[:, 4:].sum(axis=1)
    y = (f + 0.5 * rng.standard_normal(n) > 0.8).astype(np.float32)
    return x, y


class Bits:
    """Fields of the compact bit stream, least significant bit first."""

    def __init__(self, data, pos):
        self.value = int.from_bytes(data, "little")
        self.pos = pos

    def read(self, width):
        v = (self.value >> self.pos) & ((1 << width) - 1)
        self.pos += width
        return v


def compact_split(frame):
    """Bytes of the frame by part: header (with metadata), map, dictionaries, leaves, trees."""
    meta_len = struct.unpack_from("<I", frame, 5)[0]
    start = 8 * (9 + meta_len)
    r = Bits(frame, start)
    f, k = r.read(32), r.read(32)
    r.pos += 32 * k
    n = r.read(32)
    if r.read(1):
        r.pos += 32 * n
    r.read(2)
    u, m, v = r.read(32), r.read(32), r.read(32)
    r.read(6)
    r.read(6)
    header_end = r.pos
    tb = (m - 1).bit_length() if m else 0
    entries = []
    for _ in range(u):
        r.read((f - 1).bit_length())
        kind, code, size = r.read(2), r.read(3), r.read(tb) + 1
        length_width = r.read(6) if kind == 3 else 0
        entries.append((kind, 1 << code, size, length_width))
    map_end = r.pos
    for kind, width, size, length_width in entries:
        if kind != 3:
            r.pos += size * width
            continue
        for _ in range(size):
            r.pos += r.read(length_width) * width
    dict_end = r.pos
    leaves_end = dict_end + 32 * v
    return {"header": header_end / 8, "map": (map_end - header_end) / 8,
            "dictionaries": (dict_end - map_end) / 8, "leaf values": 32 * v / 8,
            "trees": len(frame) - leaves_end / 8}


def child(args):
    """Times tervane's predictions of the saved model in this process's pool."""
    import tervane._tervane as tv
    x = np.fromfile(args.data, dtype=np.float32).reshape(-1, args.cols)
    with open(args.model, "rb") as fh:
        booster = tv.Booster.load(fh.read(), "binary")
    d = tv.DMatrix.dense(x, np.nan, {"categorical": None})
    compact = booster.to_compact()
    to_compact = best_time(booster.to_compact, args.repeats)
    compact.predict(d, True)
    booster.predict(d, "margin")
    out = {"compact": best_time(lambda: compact.predict(d, True), args.repeats),
           "batch": best_time(lambda: booster.predict(d, "margin"), args.repeats),
           "to_compact": to_compact,
           "same": compact.predict(d, True).tobytes() == booster.predict(d, "margin").tobytes()}
    print(json.dumps(out))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--train-rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=1000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--model", help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    add_peer_threading(parser)
    args = parser.parse_args()
    if args.child:
        return child(args)
    print_conditions(args.omp_passive)

    import tervane._tervane as tv
    rng = np.random.default_rng(args.seed)
    xt, yt = make_rows(args.train_rows, args.cols, rng)
    x, _ = make_rows(args.rows, args.cols, rng)
    params = {"objective": "binary:logistic", "max_depth": 6, "eta": 0.1, "tree_method": "hist",
              "max_bin": 256}

    start = time.perf_counter()
    dtrain = tv.DMatrix.dense(xt, np.nan, {"categorical": None, "label": yt})
    ours, _ = tv.train({"params": tv.Params({**params, "nthread": 8}), "dtrain": dtrain,
                        "num_boost_round": args.rounds})
    train_ours = time.perf_counter() - start
    start = time.perf_counter()
    theirs = xgboost.train({**params, "nthread": 8}, xgboost.DMatrix(xt, label=yt, nthread=8),
                           num_boost_round=args.rounds)
    train_theirs = time.perf_counter() - start

    peer, peer_source = theirs, "xgboost's own model trained with the same parameters"
    try:
        exported = ours.save("xgboost-ubjson")
        peer = xgboost.Booster(model_file=bytearray(exported))
        peer_source = "tervane's model exported as xgboost-ubjson"
    except Exception as e:  # the export is not in this build
        peer_source += f" (export unavailable: {e})"
    ubjson = bytes(peer.save_raw("ubj"))
    report = ours.size_report()
    frame = ours.to_compact().save()
    split = compact_split(frame)

    xgb = {}
    for t in args.threads:
        peer.set_param({"nthread": t})
        peer.inplace_predict(x, predict_type="margin")
        xgb[t] = best_time(lambda: peer.inplace_predict(x, predict_type="margin"), args.repeats)

    tv_times = {}
    with tempfile.TemporaryDirectory() as tmp:
        model_path, data_path = os.path.join(tmp, "model.tvm"), os.path.join(tmp, "rows.f32")
        with open(model_path, "wb") as fh:
            fh.write(ours.save("binary"))
        x.tofile(data_path)
        for t in args.threads:
            env = dict(os.environ, TERVANE_NUM_THREADS=str(t))
            out = subprocess.run([sys.executable, __file__, "--child", "--model", model_path, "--data",
                                  data_path, "--cols", str(args.cols), "--repeats", str(args.repeats)],
                                 env=env, check=True, capture_output=True, text=True).stdout
            tv_times[t] = json.loads(out.strip().splitlines()[-1])

    trees = report["trees"]
    print(f"model: {trees} trees of depth 6, {report['splits']} splits, {report['leaves']} leaves, "
          f"{report['used_features']} used features, {report['thresholds']} thresholds, "
          f"{report['leaf_values']} leaf values; trained in {train_ours:.1f} s (xgboost {train_theirs:.1f} s)")
    print(f"peer: {peer_source}; xgboost {xgboost.__version__}")
    native, compact = report["native_bytes"], report["compact_bytes"]
    print(f"size: compact {compact} B, native {native} B, xgboost UBJSON {len(ubjson)} B; "
          f"compact/native {compact / native:.3f} (target <= 0.4), compact/UBJSON {compact / len(ubjson):.3f} "
          f"(target <= 0.12)")
    print("compact split: " + ", ".join(f"{k} {v:.0f} B ({100 * v / compact:.1f}%)" for k, v in split.items()))
    print(f"predict {args.rows} x {args.cols} margins, best of {args.repeats}")
    print(f"{'threads':>8}{'compact s':>11}{'batch s':>10}{'xgboost s':>11}{'cmp/xgb':>9}{'cmp/batch':>11}"
          f"{'ns/row.tree':>13}{'to_compact s':>14}{'same':>6}")
    for t in args.threads:
        c, b = tv_times[t]["compact"], tv_times[t]["batch"]
        print(f"{t:>8}{c:>11.3f}{b:>10.3f}{xgb[t]:>11.3f}{c / xgb[t]:>9.2f}{c / b:>11.2f}"
              f"{1e9 * c / (args.rows * trees):>13.3f}{tv_times[t]['to_compact']:>14.3f}"
              f"{str(tv_times[t]['same']):>6}")
    print_load_after()
    return 0


if __name__ == "__main__":
    sys.exit(main())
