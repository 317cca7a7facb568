"""OnlineParams and OnlineModel: modes, training and resuming, updates, admission and reads
under concurrent use, stops, interrupts and refusals that change nothing."""
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import TervaneError

RNG = np.random.default_rng(3)
X = RNG.standard_normal((400, 4), dtype=np.float32)
Y = (2 * X[:, 0] - X[:, 1] * X[:, 2]).astype(np.float32)
XA = RNG.standard_normal((30, 4), dtype=np.float32) * 0.5
YA = (X[:30, 3] * 3).astype(np.float32)
PARAMS = tv.Params({"max_depth": 3, "max_bin": 32, "nthread": 2})
BEING_UPDATED = "the online model is being updated"


def dense(x, y):
    return tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": y})


D = dense(X, Y)
ADDS = dense(XA, YA)


def rows(*indices):
    return np.array(indices, np.int64)


def online(mode=None, rounds=4):
    return tv.OnlineModel.train(PARAMS, D, rounds, mode or tv.OnlineParams.exact())


def saved(model):
    return model.model.save("binary")


def test_params_modes():
    assert isinstance(tv.OnlineParams.approximate(1), tv.OnlineParams)
    assert tv.OnlineParams.approximate.__text_signature__ == "(tolerance)"
    assert tv.OnlineParams.exact.__text_signature__ == "()"
    for bad in (0, -0.5, 1.0000001, float("nan")):
        with pytest.raises(TervaneError, match="`tolerance`.*must be in \\(0, 1\\], got"):
            tv.OnlineParams.approximate(bad)
    with pytest.raises(TervaneError, match="got NaN"):
        tv.OnlineParams.approximate(float("nan"))
    with pytest.raises(TypeError, match="tolerance"):
        tv.OnlineParams.approximate("0.5")
    with pytest.raises(TypeError):
        tv.OnlineParams()
    with pytest.raises(TypeError):
        tv.OnlineModel()


def test_exact_update_equals_training_on_the_new_data():
    m = online()
    assert m.num_row == 400
    report = m.update(ADDS, rows(0, 5, 399))
    assert report == (report[0], 4, 427) and all(isinstance(v, int) for v in report)
    assert m.num_row == 427
    data = m.data
    assert isinstance(data, tv.DMatrix)
    retrained, _ = tv.train({"params": PARAMS, "dtrain": data, "num_boost_round": 4})
    assert saved(m) == retrained.save("binary")


def test_approximate_from_model_and_update():
    booster, _ = tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 4})
    m = tv.OnlineModel.from_model(booster, PARAMS, D, tv.OnlineParams.approximate(0.5))
    iterations = []
    kept, regrown, refreshed = m.update(None, rows(), on_round=lambda i, s: iterations.append((i, s)))
    assert (regrown, refreshed) == (0, 0) and iterations == [(i, []) for i in range(4)]
    # Every tree is kept; the rebuilt model stores no tree weights where training stored 1.0s.
    updated, trained = json.loads(m.model.save("json")), json.loads(booster.save("json"))
    assert (updated.pop("tree_weights"), trained.pop("tree_weights")) == ([], [1.0] * 4)
    assert updated == trained
    assert np.array_equal(m.model.predict(D, "value"), booster.predict(D, "value"))
    assert m.update(ADDS, np.arange(0, 400, 9, dtype=np.int64)) is not None
    # The updated statistics still match the model: resuming passes the first-tree check.
    tv.OnlineModel.from_model(m.model, PARAMS, m.data, tv.OnlineParams.approximate(0.5))
    with pytest.raises(TypeError, match="booster"):
        tv.OnlineModel.from_model(D, PARAMS, D, tv.OnlineParams.exact())


@pytest.mark.parametrize("deletions, message", [
    (rows(3, 3), "row 3 is deleted twice"),
    (np.arange(400, dtype=np.int64), "an update must leave at least one row"),
    (rows(-3), "deletions: negative row index -3"),
    (rows(5, -9223372036854775808), "deletions: negative row index -9223372036854775808"),
])
def test_refused_changes_leave_everything(deletions, message):
    m = online()
    before = saved(m)
    with pytest.raises(TervaneError, match=message):
        m.update(None, deletions)
    assert saved(m) == before and m.num_row == 400
    assert m.update(None, rows(1)) is not None  # admission was released


@pytest.mark.parametrize("deletions, message", [
    ([0, 1], "argument 'deletions': expected a 1-D int64 array, got list"),
    ((0, 1), "argument 'deletions': expected a 1-D int64 array, got tuple"),
    (np.array([0, 1], np.int32), "argument 'deletions': expected a 1-D int64 array, got a 1-D int32 array"),
    (np.array([0.0, 1.0]), "argument 'deletions': expected a 1-D int64 array, got a 1-D float64 array"),
    (np.zeros((2, 1), np.int64), "argument 'deletions': expected a 1-D int64 array, got a 2-D int64 array"),
    (np.arange(6, dtype=np.int64)[::2], "deletions must be a C-contiguous array"),
    (np.arange(6, dtype=">i8"), "argument 'deletions': expected a 1-D int64 array, got a 1-D >i8 array"),
])
def test_deletions_are_a_contiguous_int64_array(deletions, message):
    m = online()
    before = saved(m)
    with pytest.raises(TypeError) as caught:
        m.update(ADDS, deletions)
    assert str(caught.value) == message
    assert saved(m) == before and m.num_row == 400
    assert m.update(None, rows(0, 2, 4)) is not None


def test_negative_deletion_is_refused_before_admission():
    m = online()
    seen = []

    def on_round(i, scores):
        if i == 0:
            with pytest.raises(TervaneError, match="deletions: negative row index -3"):
                m.update(None, rows(-3))
            with pytest.raises(TervaneError, match=BEING_UPDATED):
                m.update(None, rows(1))
            with pytest.raises(TervaneError, match=BEING_UPDATED):
                m.data
            with pytest.raises(TervaneError, match=BEING_UPDATED):
                m.model
            seen.append(m.num_row)
        return False

    assert m.update(ADDS, rows(7), on_round=on_round) is not None
    assert seen == [400] and m.num_row == 429


def test_second_thread_fails_at_once_while_an_update_runs():
    m = online(tv.OnlineParams.approximate(0.3))
    inside = threading.Event()
    release = threading.Event()
    results = {}

    def on_round(i, scores):
        if i == 0:
            inside.set()
            release.wait(30)
        return False

    def updater():
        results["first"] = m.update(ADDS, rows(2), on_round=on_round)

    t = threading.Thread(target=updater)
    t.start()
    assert inside.wait(30)
    try:
        with pytest.raises(TervaneError, match=BEING_UPDATED):
            m.update(None, rows(1))
        with pytest.raises(TervaneError, match=BEING_UPDATED):
            m.data
        assert m.num_row == 400
    finally:
        release.set()
        t.join()
    assert results["first"] is not None and m.num_row == 429


def test_stop_changes_nothing():
    for mode in (tv.OnlineParams.exact(), tv.OnlineParams.approximate(0.2)):
        m = online(mode)
        before = saved(m)
        assert m.update(ADDS, rows(1, 2), on_round=lambda i, s: True) is None
        assert saved(m) == before and m.num_row == 400
        with pytest.raises(ZeroDivisionError):
            m.update(ADDS, rows(1, 2), on_round=lambda i, s: 1 / 0)
        assert saved(m) == before and m.data.num_row == 400
        # Then a good update gives what it gives on a fresh model.
        fresh = online(mode)
        assert m.update(ADDS, rows(1, 2)) == fresh.update(ADDS, rows(1, 2))
        assert saved(m) == saved(fresh)


def test_keyboard_interrupt_at_the_commit_question():
    code = """
        import signal, threading
        import numpy as np
        import tervane._tervane as tv
        signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored when started in the background
        rng = np.random.default_rng(0)
        x = rng.standard_normal((300, 3), dtype=np.float32)
        d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        p = tv.Params({"max_depth": 2})
        for mode in (tv.OnlineParams.exact(), tv.OnlineParams.approximate(0.5)):
            m = tv.OnlineModel.train(p, d, 3, mode)
            before = m.model.save("binary")
            def on_round(i, scores):
                if i == 2:  # to the waiting thread, which must see it before it answers
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                return False
            try:
                m.update(None, np.array([0, 1], np.int64), on_round=on_round)
                print("committed")
            except KeyboardInterrupt:
                print("interrupted", m.model.save("binary") == before, m.num_row)
            print(m.update(None, np.array([0], np.int64))[1:])
    """
    environ = dict(os.environ, TERVANE_NUM_THREADS="2")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120, env=environ)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.split("\n")
    assert lines[0] == "interrupted True 300" and lines[2] == "interrupted True 300", out.stdout
    assert lines[1] == "(3, 299)"


def test_train_refusals():
    with pytest.raises(TervaneError, match="`subsample`"):
        tv.OnlineModel.train(tv.Params({"subsample": 0.5}), D, 2, tv.OnlineParams.exact())
    with pytest.raises(OverflowError, match="num_boost_round"):
        tv.OnlineModel.train(PARAMS, D, -1, tv.OnlineParams.exact())
    with pytest.raises(TypeError, match="mode"):
        tv.OnlineModel.train(PARAMS, D, 2, "exact")
