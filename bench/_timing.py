"""Timing helpers shared by the comparison scripts (imported from the script's own folder)."""
import argparse
import os
import statistics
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
