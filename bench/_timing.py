"""Timing helpers shared by the comparison scripts (imported from the script's own folder)."""
import statistics
import time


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
