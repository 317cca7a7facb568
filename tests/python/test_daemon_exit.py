"""Training in a daemon thread while the interpreter exits: the process ends with the
interpreter's own status, whatever the thread is doing inside the call."""
import os
import subprocess
import sys
import textwrap

import pytest

SETUP = """
    import sys, threading, time
    import numpy as np
    import tervane._tervane as tv
    x = np.random.default_rng(0).standard_normal((20000, 8), dtype=np.float32)
    y = x[:, 0].copy()
    d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
    p = tv.Params({})
    def objective(preds):
        return (preds - y).astype(np.float32), np.ones(preds.shape, np.float32)
    def loop():
        while True:
            CALL
    # A call that raises ends the loop before the exit it is meant to be caught in.
    threading.excepthook = lambda a: print("thread raised:", a.exc_type.__name__, a.exc_value,
                                           file=sys.stderr, flush=True)
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(STARTED)
    print("exiting", flush=True)
"""

# The call each daemon thread repeats; the round callback sleeps, so the interpreter lock is
# let go and taken back inside it as the interpreter shuts down.
CALLS = {
    "train": 'tv.train({"params": p, "dtrain": d, "num_boost_round": 50})',
    "train on_round": ('tv.train({"params": p, "dtrain": d, "num_boost_round": 50, '
                       '"on_round": lambda i, s: time.sleep(0.001)})'),
    "custom objective": 'tv.train({"params": p, "dtrain": d, "num_boost_round": 50, "obj": objective})',
    "online update": ("m = tv.OnlineModel.train(p, d, 5, tv.OnlineParams.exact()); "
                      "m.update(d, np.arange(0, 20000, 7, dtype=np.int64), on_round=lambda i, s: time.sleep(0.001))"),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
def test_daemon_thread_in_training_at_exit(call):
    environ = dict(os.environ, TERVANE_NUM_THREADS="4", OPENBLAS_NUM_THREADS="1")
    # The thread is caught at different points of the call; the first run exits before the
    # first call has ended.
    for started in (0.3, 0.5, 0.7, 0.9):
        code = textwrap.dedent(SETUP).replace("CALL", call).replace("STARTED", str(started))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                             env=environ)
        assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr
        assert "thread raised" not in out.stderr, out.stderr
