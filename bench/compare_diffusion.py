#!/usr/bin/env python3
"""Conditional diffusion: tervane's presets against the peer treeffuser 0.2.0 (on LightGBM).

Data: 20,000 training rows x 8 uniform features in [-1, 1] plus 1,000 held-out rows, with a
known label law: y = mu(x) + sigma(x) * N(0, 1), mu = 2 x0 + sin(pi x1) + 0.5 x2 x3,
sigma = 0.2 + 0.8 |x4|, and bimodal where x5 > 0.5 (mu shifted by +-1.5 with equal odds).
With two outputs the second label is -mu + 0.5 x6 + (0.3 + 0.5 x7^2) * N(0, 1), independent.

Every (library, preset, outputs, seed) runs in a process of its own and reports its fit and
sampling times (only the fit and sample calls), rounds kept and trained, and its peak memory;
the draws (100 per held-out row, 50 steps) are scored by `samples_crps` in the parent, beside
the CRPS of 100 draws from the true law. tervane runs the "treeffuser" preset (the peer's
defaults) and, alone, "default" and "flow_matching"; TERVANE_NUM_THREADS pins its pool. The
peer runs with n_jobs = threads in its own virtual environment:

    python3 -m venv build/treeffuser-venv
    build/treeffuser-venv/bin/pip install -r bench/treeffuser-requirements.txt
    python3 bench/compare_diffusion.py [--runs 3] [--threads 8] [--outputs 1 2] [--omp-passive]

The peer runs with LightGBM's own threading settings; --omp-passive makes its OpenMP threads
wait passively (spinning workers collapse on a loaded machine: a 6 s LightGBM fit never ended).
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from _timing import add_peer_threading, peer_environ, print_conditions, print_load_after

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_PYTHON = os.path.join(HERE, "..", "build", "treeffuser-venv", "bin", "python")


def law(x, rng, outputs):
    mu = 2 * x[:, 0] + np.sin(np.pi * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]
    mu = mu + np.where(x[:, 5] > 0.5, np.where(rng.random(len(x)) < 0.5, -1.5, 1.5), 0.0)
    y1 = mu + (0.2 + 0.8 * np.abs(x[:, 4])) * rng.standard_normal(len(x))
    if outputs == 1:
        return y1[:, None].astype(np.float32)
    mu2 = -(2 * x[:, 0] + np.sin(np.pi * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3]) + 0.5 * x[:, 6]
    y2 = mu2 + (0.3 + 0.5 * x[:, 7] ** 2) * rng.standard_normal(len(x))
    return np.stack([y1, y2], axis=1).astype(np.float32)


def make_data(directory, rows, holdout, outputs, seed, n_samples):
    rng = np.random.default_rng(1000 + seed)
    x = rng.uniform(-1, 1, size=(rows + holdout, 8)).astype(np.float32)
    y = law(x, rng, outputs)
    np.save(os.path.join(directory, "x_train.npy"), x[:rows])
    np.save(os.path.join(directory, "y_train.npy"), y[:rows])
    np.save(os.path.join(directory, "x_test.npy"), x[rows:])
    np.save(os.path.join(directory, "y_test.npy"), y[rows:])
    test = x[rows:]
    truth = np.stack([law(test, rng, outputs) for _ in range(n_samples)], axis=1)
    return np.ascontiguousarray(truth, dtype=np.float32), y[rows:]


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- children ----

def child_tervane(args):
    import tervane._tervane as tv
    x = np.load(os.path.join(args.dir, "x_train.npy"))
    y = np.load(os.path.join(args.dir, "y_train.npy"))
    xt = np.load(os.path.join(args.dir, "x_test.npy"))
    request = tv.DiffusionParams.preset(args.preset)
    request["training"] = tv.Params(request["training"])
    if request["residualizer"] is not None:
        folds, training, rounds = request["residualizer"]
        request["residualizer"] = (folds, tv.Params(training), rounds)
    request["seed"] = args.seed
    params = tv.DiffusionParams(request)
    label = y[:, 0] if y.shape[1] == 1 else y
    data = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": label})
    test = tv.DMatrix.dense(xt, np.nan, {"categorical": None})
    t0 = time.perf_counter()
    model = tv.DiffusionModel.fit(params, data)
    t1 = time.perf_counter()
    draws = model.sample(test, args.samples, args.seed, args.steps if args.preset == "treeffuser" else None)
    t2 = time.perf_counter()
    doc = json.loads(model.encode("json"))
    trained = len(doc["regressor"]["trees"]) // y.shape[1]
    best = doc["regressor"]["best_iteration"]
    np.save(os.path.join(args.dir, "draws.npy"), draws)
    print(json.dumps({"fit": t1 - t0, "sample": t2 - t1, "trained": trained,
                      "kept": trained if best is None else best + 1, "peak_mib": peak_mib()}))


def boosters(obj, seen=None, depth=0):
    """The LightGBM boosters reachable from the peer's model object."""
    import lightgbm
    seen = seen if seen is not None else set()
    if id(obj) in seen or depth > 6:
        return []
    seen.add(id(obj))
    if isinstance(obj, lightgbm.Booster):
        return [obj]
    if isinstance(obj, lightgbm.LGBMModel):
        return [obj.booster_] if hasattr(obj, "booster_") else []
    items = []
    if isinstance(obj, (list, tuple)):
        items = list(obj)
    elif isinstance(obj, dict):
        items = list(obj.values())
    elif hasattr(obj, "__dict__"):
        items = list(vars(obj).values())
    out = []
    for item in items:
        out += boosters(item, seen, depth + 1)
    return out


def child_treeffuser(args):
    from treeffuser import Treeffuser
    x = np.load(os.path.join(args.dir, "x_train.npy"))
    y = np.load(os.path.join(args.dir, "y_train.npy"))
    xt = np.load(os.path.join(args.dir, "x_test.npy"))
    model = Treeffuser(n_jobs=args.threads, seed=args.seed)
    t0 = time.perf_counter()
    model.fit(x, y)
    t1 = time.perf_counter()
    draws = model.sample(xt, n_samples=args.samples, n_parallel=args.peer_parallel, n_steps=args.steps,
                         seed=args.seed)
    t2 = time.perf_counter()
    draws = np.ascontiguousarray(np.asarray(draws, dtype=np.float32).reshape(args.samples, len(xt), -1)
                                 .transpose(1, 0, 2))
    found = boosters(model)
    trained = sum(b.current_iteration() for b in found) // max(len(found), 1)
    kept = [b.best_iteration if b.best_iteration > 0 else b.current_iteration() for b in found]
    np.save(os.path.join(args.dir, "draws.npy"), draws)
    print(json.dumps({"fit": t1 - t0, "sample": t2 - t1, "trained": trained,
                      "kept": sum(kept) // max(len(kept), 1), "peak_mib": peak_mib()}))


# ---- parent ----

def run_child(args, library, preset, directory, seed):
    python = args.peer_python if library == "treeffuser" else sys.executable
    env = peer_environ(args.omp_passive,
                       dict(os.environ, TERVANE_NUM_THREADS=str(args.threads), OMP_NUM_THREADS=str(args.threads)))
    cmd = [python, os.path.abspath(__file__), "--child", library, "--preset", preset, "--dir", directory,
           "--seed", str(seed), "--threads", str(args.threads), "--samples", str(args.samples),
           "--steps", str(args.steps), "--peer-parallel", str(args.peer_parallel)]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{library} {preset} failed:\n{out.stderr[-3000:]}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["draws"] = np.load(os.path.join(directory, "draws.npy"))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--preset", default="treeffuser")
    ap.add_argument("--dir")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--holdout", type=int, default=1000)
    ap.add_argument("--samples", type=int, default=100)
    ap.add_argument("--steps", type=int, default=50)
    ap.add_argument("--outputs", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--presets", nargs="+", default=["treeffuser", "default", "flow_matching"])
    ap.add_argument("--peer-python", default=PEER_PYTHON)
    ap.add_argument("--peer-parallel", type=int, default=1, help="the peer's n_parallel when sampling")
    ap.add_argument("--no-peer", action="store_true", help="tervane's presets alone")
    add_peer_threading(ap)
    args = ap.parse_args()
    if args.child == "tervane":
        return child_tervane(args)
    if args.child == "treeffuser":
        return child_treeffuser(args)

    import tervane._tervane as tv
    runners = ([] if args.no_peer else [("treeffuser", "defaults")]) + [("tervane", p) for p in args.presets]
    print(f"{args.rows} training rows x 8 features, {args.holdout} held out, {args.samples} samples x "
          f"{args.steps} steps (flow_matching: its own 5), {args.threads} threads, {args.runs} runs")
    print_conditions(args.omp_passive)
    for outputs in args.outputs:
        results = {r: [] for r in runners}
        truth_crps = []
        for seed in range(args.runs):
            with tempfile.TemporaryDirectory() as directory:
                truth, y_test = make_data(directory, args.rows, args.holdout, outputs, seed, args.samples)
                truth_crps.append(float(tv.samples_crps(truth, y_test).mean()))
                for library, preset in runners:
                    r = run_child(args, library, preset, directory, seed)
                    r["crps"] = float(tv.samples_crps(r.pop("draws"), y_test).mean())
                    results[(library, preset)].append(r)
                    print(f"  outputs {outputs} seed {seed} {library:10s} {preset:13s} fit {r['fit']:7.2f}s "
                          f"sample {r['sample']:6.2f}s rounds {r['kept']}/{r['trained']} crps {r['crps']:.4f}",
                          flush=True)
        print(f"\n== {outputs} output(s); true law's CRPS {statistics.mean(truth_crps):.4f}")
        print(f"{'':24s} {'fit s':>8s} {'rounds kept':>12s} {'ms/round':>9s} {'sample s':>9s} {'CRPS':>8s} "
              f"{'peak MiB':>9s}")
        summary = {}
        for key, rs in results.items():
            med = {k: statistics.median(r[k] for r in rs) for k in ("fit", "sample", "kept", "trained", "peak_mib")}
            per_round = statistics.median(r["fit"] / max(r["trained"], 1) * 1000 for r in rs)
            crps = statistics.mean(r["crps"] for r in rs)
            summary[key] = (med, per_round, crps)
            print(f"{key[0] + ' ' + key[1]:24s} {med['fit']:8.2f} {med['kept']:12.0f} {per_round:9.2f} "
                  f"{med['sample']:9.2f} {crps:8.4f} {med['peak_mib']:9.0f}")
        peer = summary.get(("treeffuser", "defaults"))
        ours = summary.get(("tervane", "treeffuser"))
        if ours and peer:
            print(f"ratios tervane/peer (treeffuser preset): fit {ours[0]['fit'] / peer[0]['fit']:.2f} "
                  f"(target <= 0.7), per round {ours[1] / peer[1]:.2f}, sampling "
                  f"{ours[0]['sample'] / peer[0]['sample']:.2f} (target <= 0.3), CRPS "
                  f"{ours[2] / peer[2] - 1:+.1%} (target <= +2%)")
    print_load_after()


if __name__ == "__main__":
    main()
