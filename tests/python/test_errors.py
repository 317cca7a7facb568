"""Error mapping: the classes of tervane._exceptions (by identity), the panic exception when
that module is missing, OSError from the pool or a training thread that cannot start,
MemoryError from a failed allocation."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tervane._tervane as tv
from tervane import _exceptions

X = np.ones((5, 2), np.float32)


def run(code: str, **env) -> str:
    environ = dict(os.environ, OPENBLAS_NUM_THREADS="1", **env)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                         capture_output=True, text=True, timeout=120, env=environ)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("call, cls", [
    (lambda: tv.DMatrix.dense(X, np.nan, {"categorical": None}).select_rows(np.array([9])),
     _exceptions.TervaneError),
    (lambda: tv.DMatrix.dense(np.ones((0, 2), np.float32), np.nan, {"categorical": None}),
     _exceptions.TervaneError),
    (lambda: tv.DMatrix.dense(X * np.inf, np.nan, {"categorical": None}),
     _exceptions.InvalidDataError),
])
def test_raised_classes_are_those_of_the_exceptions_module(call, cls):
    with pytest.raises(_exceptions.TervaneError) as caught:
        call()
    assert type(caught.value) is cls


def test_missing_exceptions_module_panics_while_oserror_still_maps():
    out = run("""
        import sys
        import numpy as np
        import tervane._tervane as tv

        saved = sys.modules["tervane._exceptions"]
        sys.modules["tervane._exceptions"] = None  # makes the import fail
        bad_label = {"categorical": None, "label": np.zeros((2, 2, 2), np.float32)}
        try:
            tv.DMatrix.dense(np.ones((2, 2), np.float32), np.nan, bad_label)
        except Exception as e:
            print("caught as Exception:", type(e))
        except BaseException as e:
            cls = type(e)
            print(cls.__module__, cls.__name__, cls.__name__ in vars(tv), type(e.__cause__).__name__)
            print(e)
        try:  # the pool cannot start (TERVANE_NUM_THREADS): OSError needs no import
            tv.DMatrix.dense(np.ones((2, 2), np.float32), np.nan, {"categorical": None})
        except OSError as e:
            print(type(e).__name__, e)
        sys.modules["tervane._exceptions"] = saved  # nothing was cached: the next raise imports
        try:
            tv.DMatrix.dense(np.ones((2, 2), np.float32), np.nan, bad_label)
        except saved.TervaneError as e:
            print(type(e) is saved.TervaneError, e)
    """, TERVANE_NUM_THREADS="5000")
    assert out.splitlines() == [
        "tervane._tervane PanicException False ModuleNotFoundError",
        "cannot import TervaneError from tervane._exceptions: ModuleNotFoundError: "
        "import of tervane._exceptions halted; None in sys.modules",
        "OSError cannot start a thread pool: 5000 threads requested; a pool has at most 4096 threads",
        "True label must be 1-D or 2-D, got shape [2, 2, 2]",
    ]


def test_failed_allocation_is_memory_error():
    # The core's copy of a 64 MiB array cannot be allocated under the address-space limit.
    out = run("""
        import resource
        import numpy as np
        import tervane._tervane as tv

        info = {"categorical": None}
        tv.DMatrix.dense(np.ones((2, 2), np.float32), np.nan, info)  # pool up first
        data = np.ones((4096, 4096), np.float32)
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (16 << 20), resource.RLIM_INFINITY))
        try:
            tv.DMatrix.dense(data, np.nan, info)
        except MemoryError as e:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(tv.DMatrix.dense(data, np.nan, info).num_row)
    """, TERVANE_NUM_THREADS="2")
    assert out.splitlines() == ["MemoryError", "4096"]


def test_memory_running_out_on_pool_threads_is_memory_error():
    # 12,000,000 filled columns cannot be binned under the limit, and the workers run out
    # while they bin. The first exception of a worker or of the training thread must not need
    # memory that is gone by then (such a size ended the process before). Empty columns would
    # not do: training leaves them out of its index.
    out = run("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3_000_000 << 10, 3_000_000 << 10))
        import numpy as np
        import tervane._tervane as tv

        n = 12_000_000
        csr = (np.array([0, n, n + 1, n + 2], np.int64),
               np.concatenate([np.arange(n), [5, n - 1]]).astype(np.int64), np.ones(n + 2, np.float32))
        d = tv.DMatrix.csr(csr, n, {"categorical": None, "label": np.array([0, 1, 0], np.float32)})
        try:
            tv.train({"params": tv.Params({}), "dtrain": d, "num_boost_round": 1})
        except MemoryError:
            print("MemoryError")
    """, TERVANE_NUM_THREADS="4")  # with 1 worker, or 16, the process got through even so
    assert out == "MemoryError"


def test_training_thread_that_cannot_start_is_oserror():
    # The pool's workers start before the limit; the training thread's stack (the default
    # thread stack size, RLIMIT_STACK) cannot be mapped under it. OSError, as for the pool,
    # then training works again once the limit is lifted.
    out = run("""
        import resource
        import numpy as np
        import tervane._tervane as tv

        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        if stack != resource.RLIM_INFINITY and stack < (4 << 20):
            print(f"skip: thread stacks of {stack} bytes fit under the limit")
            raise SystemExit
        X = np.arange(64, dtype=np.float32).reshape(32, 2)
        d = tv.DMatrix.dense(X, np.nan, {"categorical": None, "label": X[:, 0].copy()})
        args = {"params": tv.Params({}), "dtrain": d, "num_boost_round": 1}
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        try:
            resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 20), hard))
        except (ValueError, OSError) as e:
            print(f"skip: cannot lower the address-space limit: {e}")
            raise SystemExit
        try:
            tv.train(args)
            print("trained")
        except OSError as e:
            print(type(e).__name__, e)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(tv.train(args)[0].num_boosted_rounds)
    """, TERVANE_NUM_THREADS="2")
    if out.startswith("skip: "):
        pytest.skip(out.removeprefix("skip: "))
    assert out.splitlines() == [
        "OSError cannot start the training thread: Resource temporarily unavailable",
        "1",
    ]


def test_daemon_threads_inside_calls_at_exit():
    # At exit the interpreter ends daemon threads by unwinding them: from inside pool work
    # and from inside Python code the module called. The unwinding must pass through the
    # module untouched; a crash shows as a signal exit.
    code = """
        import threading, time
        import numpy as np
        import tervane._tervane as tv

        X = np.ones((512, 512), np.float32)
        started = threading.Barrier(3)

        class SlowMissing:
            def __float__(self):
                time.sleep(0.001)
                return float("nan")

        def loop(missing):
            started.wait()
            while True:
                tv.DMatrix.dense(X, missing, {"categorical": None, "label": np.ones(512, np.float32)})

        for missing in (np.nan, SlowMissing()):
            threading.Thread(target=loop, args=(missing,), daemon=True).start()
        started.wait()
        time.sleep(0.05)
        print("exit")
    """
    for _ in range(3):
        assert run(code, TERVANE_NUM_THREADS="2") == "exit"
