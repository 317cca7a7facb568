"""Timing helpers shared by the comparison scripts (imported from the script's own folder)."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

OMP_PASSIVE = "--omp-passive"


def run_times(fn, repeats):
    """Seconds of each of `repeats` calls of fn()."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def median_time(fn, repeats):
    return statistics.median(run_times(fn, repeats))


def upper_median_time(fn, repeats):
    """The upper of the two middle times when `repeats` is even."""
    return statistics.median_high(run_times(fn, repeats))


def best_time(fn, repeats):
    return min(run_times(fn, repeats), default=float("inf"))


# The peers' threading. By default they run with their own settings, as their users run them.
# On a loaded machine spinning OpenMP workers lose their time slices and slow the peers
# several-fold; --omp-passive makes them wait passively instead, and every printout says
# which of the two was used.

def add_peer_threading(parser):
    """Adds --omp-passive to a script's arguments."""
    parser.add_argument(OMP_PASSIVE, action="store_true",
                        help="run the peers' OpenMP threads with OMP_WAIT_POLICY=passive (for a loaded "
                             "machine); by default the peers keep their own threading settings")


def add_table_options(parser, repeats):
    """Adds the options of a table of tervane on 1 and N threads against the peers on N: the
    thread count, repeats, seed, an earlier build to time besides, the peers' threading, and
    the thread count handed to a child process."""
    parser.add_argument("--threads", type=int, default=8, help="the many-thread count")
    parser.add_argument("--repeats", type=int, default=repeats)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--before", help="a folder holding an earlier tervane package to time besides")
    add_peer_threading(parser)
    parser.add_argument("--child-threads", type=int, help=argparse.SUPPRESS)


def parse_table_options(parser):
    """Parses the arguments, refusing fewer than one repeat."""
    args = parser.parse_args()
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")
    return args


def start_table(parser, child):
    """Parses a table script's options; a child run calls child(args) and gets (None, None),
    the parent gets its options and the peers' environment, with the conditions printed."""
    args = parse_table_options(parser)
    if args.child:
        child(args)
        return None, None
    env = peer_environ(args.omp_passive, dict(os.environ))
    print_conditions(args.omp_passive, env)
    return args, env


def omp_passive_in_argv(argv=None):
    """Whether --omp-passive was given, for a script that loads the peers in its own process
    before it parses its arguments (OpenMP reads its settings when it is loaded)."""
    return OMP_PASSIVE in (sys.argv[1:] if argv is None else argv)


def peer_environ(omp_passive, env=None):
    """`env` (os.environ itself when None) set up for the peers: OMP_WAIT_POLICY=passive with
    --omp-passive, otherwise left as it is."""
    env = os.environ if env is None else env
    if omp_passive:
        env["OMP_WAIT_POLICY"] = "passive"
    return env


def peer_threading_text(omp_passive, env=None):
    if omp_passive:
        return "peers' OpenMP threads wait passively (--omp-passive)"
    policy = (os.environ if env is None else env).get("OMP_WAIT_POLICY")
    if policy:
        return f"peers with OMP_WAIT_POLICY={policy} from the environment"
    return "peers at their own default threading settings"


def load_average_text():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def busy_load():
    """The 1-minute load average at which a machine counts as busy: half its cores. Other work
    then takes cores from the timed runs, and their figures say more about it than about them."""
    return (os.cpu_count() or 1) / 2


def print_conditions(omp_passive, env=None):
    """Before the timings: the peers' threading and the load average (1, 5, 15 min), with a
    warning when the machine is busy."""
    print(f"{peer_threading_text(omp_passive, env)}; load average before: {load_average_text()}",
          flush=True)
    if os.getloadavg()[0] >= busy_load():
        print(f"WARNING: the machine is busy (1-minute load average {os.getloadavg()[0]:.2f} >= "
              f"{busy_load():g}): these figures are unreliable; time again when it is quiet",
              flush=True)


def print_load_after():
    """After the timings: the load average again, so a change during the run shows."""
    print(f"load average after: {load_average_text()}", flush=True)


def child_environ(env, threads, before=None):
    """A child process's environment: tervane's thread count, and the earlier build `before`
    (a folder holding its tervane/) first on the path when one is given."""
    env = dict(env, TERVANE_NUM_THREADS=str(threads))
    if before:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (before, env.get("PYTHONPATH")) if p)
    return env


# ---- the table of cases: tervane on 1 and N threads, the peers on N, each in a child --------
# The script runs itself as the child, with --child LIBRARY --data CASE --child-threads T and
# the table options, and prints {"times": [...], "metric": m} as its last line.

def add_case_table_options(parser, cases, libraries, repeats):
    """The table options, --cases to pick some of `cases`, --scale for a quick check, and the
    child's --child and --data."""
    parser.add_argument("--cases", nargs="+", choices=cases, default=cases)
    add_table_options(parser, repeats)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="rows x this, for a quick check of the script")
    parser.add_argument("--child", choices=libraries, help=argparse.SUPPRESS)
    parser.add_argument("--data", choices=cases, help=argparse.SUPPRESS)


def run_table_child(script, lib, case, threads, args, env):
    """(median seconds, held-out metric) of one child; lib "before" is tervane from --before."""
    before = args.before if lib == "before" else None
    cmd = [sys.executable, script, "--child", "tervane" if before else lib, "--data", case,
           "--child-threads", str(threads), "--repeats", str(args.repeats), "--seed",
           str(args.seed), "--scale", str(args.scale)]
    done = subprocess.run(cmd, env=child_environ(env, threads, before), capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.exit(f"{lib} on {case}, {threads} threads failed:\n{done.stderr}")
    out = json.loads(done.stdout.strip().splitlines()[-1])
    return statistics.median(out["times"]), out["metric"]


def run_table_row(script, case, peers, args, env):
    """{(library, threads): (seconds, metric)} of one case: tervane on 1 and N threads, each
    peer on N, and the --before build as "before" on 1 and N."""
    n = args.threads
    runs = [("tervane", 1), ("tervane", n)] + [(p, n) for p in peers]
    if args.before:
        runs += [("before", 1), ("before", n)]
    return {(lib, threads): run_table_child(script, lib, case, threads, args, env)
            for lib, threads in runs}


def cell(value, width, digits):
    """A number, or a dash for a library that does not run the case."""
    return f"{'—':>{width}}" if value is None else f"{value:>{width}.{digits}f}"


def print_table_head(threads, before):
    n = threads
    before_head = f" {'before 1':>9} {f'before {n}':>9}" if before else ""
    print(f"{'case':<15} {'tervane 1':>9} {f'tervane {n}':>9} {f'xgboost {n}':>10} "
          f"{f'lightgbm {n}':>11} {f'{n}/1':>5} {f'{n}/peer':>6} {'metric':>8} {'tervane':>8} "
          f"{'xgboost':>8} {'lightgbm':>8}{before_head}  load", flush=True)


def print_table_row(case, metric, r, threads, before):
    """One case from run_table_row's results; a peer that does not run it prints dashes."""
    n = threads
    ours, one = r["tervane", n][0], r["tervane", 1][0]
    peer_times = [r[p, n][0] for p in ("xgboost", "lightgbm") if (p, n) in r]
    xgb, lgb = (r.get((p, n), (None, None)) for p in ("xgboost", "lightgbm"))
    before_cols = f" {r['before', 1][0]:>9.3f} {r['before', n][0]:>9.3f}" if before else ""
    print(f"{case:<15} {one:>9.3f} {ours:>9.3f} {cell(xgb[0], 10, 3)} {cell(lgb[0], 11, 3)} "
          f"{ours / one:>5.2f} {cell(ours / min(peer_times) if peer_times else None, 6, 2)} "
          f"{metric:>8} {r['tervane', n][1]:>8.4f} {cell(xgb[1], 8, 4)} {cell(lgb[1], 8, 4)}"
          f"{before_cols}  {load_average_text()}", flush=True)
