"""The process pool: built on first heavy call, one per process, and a fresh one in every
forked child, up to the generation limit. Each case runs in a fresh interpreter so that the
pool state (generation, built pool, thread count) is its own."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import os, sys, threading
{setup}
import numpy as np
import tervane._tervane as tv
from tervane._exceptions import TervaneError

def heavy(rows=4, cols=3):
    return tv.DMatrix.dense(np.ones((rows, cols), np.float32), np.nan, {"categorical": None})

def big():
    # Large enough for the core to copy on several pool threads.
    return tv.DMatrix.dense(np.ones((2048, 2048), np.float32), np.nan, {"categorical": None})

def pool_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return sum(name.startswith("tervane-w") for name in names)

def in_child(body):
    # Runs body() in a forked child; returns the child's exit code.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = body()
        except BaseException as e:
            print("child:", type(e).__name__, e, flush=True)
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
"""


def run(code: str, threads: str = "3", setup: str = "") -> str:
    environ = dict(os.environ, TERVANE_NUM_THREADS=threads, OPENBLAS_NUM_THREADS="1")
    script = PRELUDE.replace("{setup}", setup) + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", script],
                         capture_output=True, text=True, timeout=120, env=environ)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.strip()


def test_first_heavy_call_builds_the_pool_once():
    out = run("""
        before = pool_threads()
        heavy()
        after_first = pool_threads()
        big(); heavy()
        print(before, after_first, pool_threads())
    """)
    assert out == "0 3 3"


def test_forked_child_builds_its_own_pool():
    out = run("""
        big()
        assert pool_threads() == 3

        def child():
            # Only the forking thread exists here; the parent's pool is left alone.
            assert pool_threads() == 0
            m = big()
            assert m.num_row == 2048
            return 0 if pool_threads() == 3 else 3

        code = in_child(child)
        m = big()  # the parent keeps working on its own pool
        print(code, pool_threads(), m.num_col)
    """)
    assert out == "0 3 2048"


def test_child_of_a_parent_without_the_fork_hook():
    # Forks are counted by the core, not through os.register_at_fork: without it, each child
    # still moves to a slot of its own.
    out = run("""
        heavy()

        def child():
            m = big()
            return 0 if pool_threads() == 3 and m.num_row == 2048 else 3

        print(in_child(child), in_child(child))
        heavy()
    """, setup="del os.register_at_fork")
    assert out == "0 0"


@pytest.mark.parametrize("root", ["inherited = heavy(rows=7)", "inherited = None"])
def test_chain_of_forks_reaches_the_generation_limit(root):
    # Generation g is the g-th nested fork, whether or not the root ever used the pool. The
    # process at generation 63 still gets a pool; its child fails every heavy call, while
    # reading an inherited matrix still works.
    out = run("""
        ROOT

        def descend(depth):
            if depth == 63:
                heavy()
                def last():
                    try:
                        heavy()
                    except TervaneError as e:
                        if type(e) is TervaneError and (inherited is None or inherited.num_row == 7):
                            print(e, flush=True)
                            return 0
                    return 4
                return in_child(last)
            return in_child(lambda: descend(depth + 1))

        print("exit", descend(0))
    """.replace("ROOT", root), threads="1")
    assert out.splitlines() == ["cannot start a thread pool after 64 nested forks", "exit 0"]


def test_two_first_calls_share_one_pool():
    # Both threads start their first heavy call together; whichever pool is stored, the
    # other is shut down, so the process ends up with exactly one pool's workers.
    out = run("""
        import time
        barrier = threading.Barrier(2)
        results = []

        def first():
            barrier.wait()
            results.append(big().num_row)

        threads = [threading.Thread(target=first) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        # A lost pool's workers exit on their own after shutdown; give them time.
        deadline = time.monotonic() + 30
        while pool_threads() != 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        big()
        print(results, pool_threads())
    """)
    assert out == "[2048, 2048] 3"


def test_a_pool_that_cannot_start_raises_oserror():
    out = run("""
        for _ in range(2):  # the slot stays claimed and the build is retried
            try:
                heavy()
            except OSError as e:
                print(type(e).__name__, e)
    """, threads="5000")
    text = "OSError cannot start a thread pool: 5000 threads requested; a pool has at most 4096 threads"
    assert out.splitlines() == [text, text]
