"""train(request): the request, Python callbacks, the failure order and interruption."""
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import InvalidDataError, TervaneError

RNG = np.random.default_rng(5)
X = RNG.standard_normal((200, 3), dtype=np.float32)
Y = (2 * X[:, 0] + X[:, 1] * X[:, 2]).astype(np.float32)
Y2 = np.stack([Y, -Y], axis=1)


def dense(x, **info):
    return tv.DMatrix.dense(x, np.nan, {"categorical": None, **info})


D = dense(X, label=Y)
D2 = dense(X, label=Y2)
PARAMS = tv.Params({"max_depth": 2, "base_score": 0.5})


def run(**request):
    return tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 5, **request})


def squared_error(preds):
    """The custom-objective twin of reg:squarederror."""
    flat = preds.reshape(-1)
    target = np.broadcast_to(Y[:, None], preds.reshape(len(Y), -1).shape).reshape(-1)
    return (flat - target).astype(np.float32), np.ones(flat.shape, np.float32)


def run_python(code):
    environ = dict(os.environ, TERVANE_NUM_THREADS="2")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120, env=environ)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.strip()


def test_plain_training():
    rounds = []
    booster, best = run(on_round=lambda i, s: rounds.append((i, s)))
    assert isinstance(booster, tv.Booster) and best is None
    assert booster.num_boosted_rounds == 5
    assert rounds == [(i, []) for i in range(5)]
    assert tv.train.__text_signature__ == "(request)"
    # Keyword form, and a request that is no dict.
    class Request:
        def __getitem__(self, key):
            return {"params": PARAMS, "dtrain": D, "num_boost_round": 2}[key]
    assert tv.train(request=Request())[0].num_boosted_rounds == 2


def test_request_refusals():
    base = {"params": PARAMS, "dtrain": D, "num_boost_round": 2}
    cases = [
        ({"params": None}, "key \"params\": expected a Params, got NoneType"),
        ({"dtrain": X}, "key \"dtrain\": expected a DMatrix, got numpy.ndarray"),
        ({"num_boost_round": -1}, "key \"num_boost_round\""),
        ({"num_boost_round": 2.5}, "key \"num_boost_round\""),
        ({"evals": None}, "key \"evals\": expected a sequence of (DMatrix, str) tuples, got NoneType"),
        ({"evals": "d"}, "key \"evals\": expected a sequence of (DMatrix, str) tuples, got str"),
        ({"evals": [[D, "d"]]}, "key \"evals\": item 0: expected a (DMatrix, str) tuple"),
        ({"evals": [(D, "d", 1)]}, "key \"evals\": item 0"),
        ({"evals": [(D, 1)]}, "key \"evals\": item 0"),
        ({"init_model": D}, "key \"init_model\": expected a Booster, got tervane._tervane.DMatrix"),
        ({"outputs": -2}, "key \"outputs\""),
        ({"custom_metric": {"function": len, "maximize": False}}, "key \"custom_metric\": missing key \"name\""),
        ({"custom_metric": {"function": len, "name": 1, "maximize": False}},
         "key \"custom_metric\": \"name\": expected str, got int"),
        ({"custom_metric": {"function": len, "name": "n", "maximize": 0}},
         "key \"custom_metric\": \"maximize\": expected bool, got int"),
    ]
    for change, text in cases:
        with pytest.raises(TypeError) as info:
            tv.train({**base, **change})
        assert str(info.value).startswith("argument 'request': " + text), str(info.value)
    with pytest.raises(TypeError, match="argument 'request': missing key \"num_boost_round\""):
        tv.train({"params": PARAMS, "dtrain": D})
    with pytest.raises(TypeError, match="argument 'request'"):
        tv.train({**base, "evals": [(D, "d")], "early_stopping_rounds": "3"})


TRAIN_KEYS = ("the keys are 'params', 'dtrain', 'num_boost_round', 'evals', 'early_stopping_rounds', "
              "'init_model', 'obj', 'outputs', 'custom_metric' and 'on_round'")


@pytest.mark.parametrize("key, hint", [
    ("early_stopping_round", " (did you mean 'early_stopping_rounds'?)"),
    ("param", " (did you mean 'params'?)"),
    ("verbose_eval", ""),
    ("evals_result", ""),
    ("callbacks", ""),
    ("num_rounds", ""),
    (3, ""),
])
def test_unknown_request_keys_are_refused(key, hint):
    request = {"params": PARAMS, "dtrain": D, "num_boost_round": 200, "evals": [(D, "d")], key: 3}
    with pytest.raises(ValueError) as info:
        tv.train(request)
    assert str(info.value) == f"argument 'request': unknown key {key!r}{hint}; {TRAIN_KEYS}"


def test_dict_requests_are_checked_and_other_mappings_only_looked_up():
    class Request(dict):
        pass

    with pytest.raises(ValueError, match="unknown key 'early_stopping_round'"):
        tv.train(Request(params=PARAMS, dtrain=D, num_boost_round=2, early_stopping_round=1))
    # A mapping that is no dict is read by item lookup alone; every known key is accepted.
    request = {"params": PARAMS, "dtrain": D, "num_boost_round": 2, "evals": [(D, "d")],
               "early_stopping_rounds": 1, "init_model": None, "obj": None, "outputs": None,
               "custom_metric": None, "on_round": None}
    assert tv.train(request)[0].num_boosted_rounds == 2
    proxy = types.MappingProxyType({**request, "early_stopping_round": 3})
    assert tv.train(proxy)[0].num_boosted_rounds == 2


def test_early_stopping_rounds():
    with pytest.raises(TervaneError) as info:
        run(early_stopping_rounds=0)
    assert str(info.value) == "invalid parameter `early_stopping_rounds`: must be greater than zero"
    assert run(early_stopping_rounds=None, obj=None, outputs=None, custom_metric=None,
               on_round=None, init_model=None)[0].num_boosted_rounds == 5


@pytest.mark.parametrize("result,rounds", [(0, 5), (None, 5), ([], 5), (1, 1), (True, 1), ([0], 1)])
def test_on_round_result(result, rounds):
    assert run(on_round=lambda i, s: result)[0].num_boosted_rounds == rounds


def test_on_round_stops_training():
    seen = []

    def on_round(iteration, scores):
        seen.append(scores)
        return iteration == 4

    booster, _ = tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 100,
                           "evals": [(D, "train"), (dense(X[:50], label=Y[:50]), "other")],
                           "on_round": on_round})
    assert booster.num_boosted_rounds == 5
    names = [(s, m) for s, m, _ in seen[0]]
    assert names == [("train", "rmse"), ("other", "rmse")]
    assert all(isinstance(v, float) for _, _, v in seen[0])


def test_custom_objective_matches_builtin():
    builtin, _ = run()
    custom, _ = run(obj=squared_error)
    assert custom.objective == "custom"
    assert np.array_equal(custom.predict(D, "value"), builtin.predict(D, "value"))


def test_custom_objective_outputs():
    shapes = []

    def obj(preds):
        shapes.append(preds.shape)
        return squared_error(preds)

    three, _ = run(obj=obj, outputs=3)
    assert shapes[0] == (200, 3) and three.num_outputs == 3
    shapes.clear()
    two, _ = tv.train({"params": PARAMS, "dtrain": D2, "num_boost_round": 2, "obj": obj})
    assert shapes[0] == (200, 2) and two.num_outputs == 2
    for outputs, text in [(0, "invalid parameter `outputs`: must be at least 1"),
                          (2**62, "invalid parameter `outputs`: 4611686018427387904 outputs of 200 rows "
                                  "overflow the size of a prediction buffer")]:
        with pytest.raises(TervaneError) as info:
            run(obj=obj, outputs=outputs)
        assert str(info.value) == text


def test_custom_objective_failures():
    n = len(Y)
    ones = np.ones(n, np.float32)
    cases = [
        (lambda p: (list(ones), list(ones)), TypeError, "grad: expected a 1-D float32 array, got list"),
        (lambda p: [ones, ones], TypeError, "the custom objective must return a tuple (grad, hess), got list"),
        (lambda p: (ones, ones, ones), TypeError,
         "the custom objective must return a tuple (grad, hess), got a tuple of 3"),
        (lambda p: (ones.astype(np.float64), ones), TypeError, "grad: expected a 1-D float32 array"),
        (lambda p: (ones[:, None], ones), TypeError, "grad: expected a 1-D float32 array, got a 2-D"),
        (lambda p: (ones[:-1], ones[:-1]), TervaneError,
         f"the custom objective returned {n - 1} gradients and {n - 1} hessians for {n} predictions"),
        (lambda p: 1 / 0, ZeroDivisionError, "division by zero"),
        ("not callable", TypeError, "'str' object is not callable"),
    ]
    for obj, cls, text in cases:
        rounds = []
        with pytest.raises(cls) as info:
            tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 50, "obj": obj,
                      "on_round": lambda i, s: rounds.append(i)})
        assert str(info.value).startswith(text), str(info.value)
        assert rounds == []  # the failed round stops training before the hook calls Python


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
@pytest.mark.parametrize("bad, other", [("grad", "hess"), ("hess", "grad")])
def test_custom_objective_refuses_non_finite(bad, other, value):
    for outputs, where in [(1, "row 7"), (3, "row 2, output 1 (index 7)")]:
        def obj(preds):
            arrays = {"grad": np.ones(preds.size, np.float32), "hess": np.ones(preds.size, np.float32)}
            arrays[bad][[7, 30]] = value
            arrays[other][9] = value  # later than the first bad value: not the one named
            return arrays["grad"], arrays["hess"]

        rounds = []
        with pytest.raises(InvalidDataError) as info:
            run(obj=obj, outputs=outputs, on_round=lambda i, s: rounds.append(i))
        kind = "gradient" if bad == "grad" else "hessian"
        assert str(info.value) == f"invalid {bad}: the custom objective returned a non-finite {kind} at {where}: {value}"
        assert rounds == []


def test_first_failure_wins():
    calls = []

    def obj(preds):
        calls.append(1)
        raise KeyError("objective")

    def metric(p, y, w):
        raise ValueError("metric")

    with pytest.raises(KeyError, match="objective"):
        tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 50, "obj": obj, "evals": [(D, "d")],
                  "custom_metric": {"function": metric, "name": "m", "maximize": False},
                  "on_round": lambda i, s: 1 / 0})
    assert calls == [1]


def test_custom_metric():
    seen = []

    def metric(preds, labels, weights):
        seen.append((preds.shape, labels.shape, None if weights is None else weights.shape))
        return float(len(seen))

    weighted = dense(X, label=Y, weight=np.ones(200, np.float32))
    scores = []
    booster, best = tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 20,
                              "evals": [(weighted, "w")], "early_stopping_rounds": 3,
                              "custom_metric": {"function": metric, "name": "count", "maximize": False},
                              "on_round": lambda i, s: scores.append(s)})
    assert seen[0] == ((200,), (200,), (200,))
    assert [m for _, m, _ in scores[0]] == ["rmse", "count"]
    assert booster.num_boosted_rounds == 4 and best == 1.0  # rising values: best is the first
    seen.clear()
    booster, best = tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 8,
                              "evals": [(D, "d")], "early_stopping_rounds": 3,
                              "custom_metric": {"function": metric, "name": "count", "maximize": True}})
    assert booster.num_boosted_rounds == 8 and best == 8.0
    seen.clear()
    tv.train({"params": PARAMS, "dtrain": D2, "num_boost_round": 1, "evals": [(D2, "d")],
              "obj": squared_error, "outputs": 2,
              "custom_metric": {"function": metric, "name": "m", "maximize": False}})
    assert seen[0][:2] == ((200, 2), (200, 2))
    with pytest.raises(RuntimeError, match="metric failed"):
        tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 20, "evals": [(D, "d")],
                  "custom_metric": {"function": lambda *a: (_ for _ in ()).throw(RuntimeError("metric failed")),
                                    "name": "m", "maximize": False}})


def test_training_inside_a_callback():
    # on_round runs on a pool worker: a train() called there runs inline.
    inner = []

    def on_round(iteration, scores):
        if iteration == 0:
            inner.append(run()[0])
        return False

    outer, _ = run(on_round=on_round)
    assert np.array_equal(inner[0].predict(D, "value"), outer.predict(D, "value"))


def test_ctrl_c_stops_training():
    out = run_python("""
        import os, signal, time
        import numpy as np
        import tervane._tervane as tv
        # A child of a background job inherits an ignored SIGINT; Python then installs no handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        x = np.random.default_rng(0).standard_normal((500, 3), dtype=np.float32)
        d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        rounds = []
        def on_round(i, scores):
            rounds.append(i)
            if i == 2:
                os.kill(os.getpid(), signal.SIGINT)
            if i >= 2:
                time.sleep(0.001)  # the interrupt must stop training long before the last round
        try:
            tv.train({"params": tv.Params({}), "dtrain": d, "num_boost_round": 100000, "on_round": on_round})
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", len(rounds) < 100000)
        # The objective's exception is raised, not the later interrupt.
        def obj(p):
            os.kill(os.getpid(), signal.SIGINT)
            raise ValueError("objective first")
        try:
            tv.train({"params": tv.Params({}), "dtrain": d, "num_boost_round": 100000, "obj": obj})
        except ValueError as e:
            print(e)
        except KeyboardInterrupt:
            print("interrupt won")
    """)
    assert out.splitlines() == ["interrupted True", "objective first"]


def test_training_in_a_forked_child():
    out = run_python("""
        import os
        import numpy as np
        import tervane._tervane as tv
        x = np.random.default_rng(0).standard_normal((100, 3), dtype=np.float32)
        d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        request = {"params": tv.Params({}), "dtrain": d, "num_boost_round": 3}
        parent = tv.train(request)[0].predict(d, "value")
        pid = os.fork()
        if pid == 0:
            child = tv.train(request)[0].predict(d, "value")
            os._exit(0 if np.array_equal(child, parent) else 3)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """)
    assert out == "0"


def test_init_model_continues_training():
    first, _ = run()
    rounds = []
    more, _ = tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 3, "init_model": first,
                        "on_round": lambda i, s: rounds.append(i)})
    whole, _ = tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 8})
    assert rounds == [5, 6, 7]
    assert more.num_boosted_rounds == 8 and first.num_boosted_rounds == 5
    assert np.array_equal(more.predict(D, "value"), whole.predict(D, "value"))
    # A refresh keeps the splits and refits the statistics on other rows.
    refreshed, _ = tv.train({"params": tv.Params({"max_depth": 2, "process_type": "update"}),
                             "dtrain": dense(X[:100], label=Y[:100] + 1), "num_boost_round": 5,
                             "init_model": first})
    assert refreshed.num_boosted_rounds == 5
    assert not np.array_equal(refreshed.predict(D, "value"), first.predict(D, "value"))
    from tervane._exceptions import IncompatibleModelError
    logistic, _ = tv.train({"params": tv.Params({"objective": "binary:logistic"}),
                            "dtrain": dense(X, label=(Y > 0).astype(np.float32)), "num_boost_round": 1})
    with pytest.raises(IncompatibleModelError, match="`reg:squarederror` does not match the model's objective"):
        run(init_model=logistic)


def test_gblinear_and_gradient_based_sampling():
    linear, _ = tv.train({"params": tv.Params({"booster": "gblinear", "eta": 1, "lambda": 0}),
                          "dtrain": dense(X, label=3 * X[:, 0] - X[:, 2] + 1), "num_boost_round": 50})
    expected = 3 * X[:, 0] - X[:, 2] + 1
    assert np.allclose(linear.predict(D, "value"), expected, atol=1e-3)
    sampled, _ = tv.train({"params": tv.Params({"sampling_method": "gradient_based", "subsample": 0.3}),
                           "dtrain": D, "num_boost_round": 3})
    assert sampled.num_boosted_rounds == 3


def test_wgpu_device_trains_like_the_cpu():
    rng = np.random.default_rng(8)
    x = rng.standard_normal((20000, 4), dtype=np.float32)
    d = dense(x, label=(x[:, 0] - 0.5 * x[:, 1] * x[:, 2]).astype(np.float32))
    def model(device):
        params = tv.Params({"max_depth": 4, "subsample": 0.9, "nthread": 2, "device": device})
        return tv.train({"params": params, "dtrain": d, "num_boost_round": 3})[0].save("binary")
    assert model("wgpu") == model("cpu")


def test_wgpu_failures_reach_python():
    # No Vulkan driver at all; then a child forked after the parent made its GPU context.
    code = """
        import os
        import numpy as np
        import tervane._tervane as tv
        from tervane._exceptions import InvalidDataError, TervaneError
        x = np.random.default_rng(0).standard_normal((100, 3), dtype=np.float32)
        d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        request = {"params": tv.Params({"device": "wgpu"}), "dtrain": d, "num_boost_round": 2}
        def attempt():
            try:
                tv.train(request)
                return "trained"
            except TervaneError as e:
                return str(e)
        print(attempt())
        if os.environ.get("FORK"):
            print(os.getpid())
            pid = os.fork()
            if pid == 0:
                print(attempt(), flush=True)
                os._exit(0)
            os.waitpid(pid, 0)
    """
    environ = dict(os.environ, VK_ICD_FILENAMES="/nonexistent/icd.json", VK_DRIVER_FILES="/nonexistent/icd.json")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120, env=environ)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "GPU backend error: no wgpu adapter found (no Vulkan, Metal, or DirectX 12 driver)"]
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, FORK="1"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0] == "trained"
    pid = out.stdout.splitlines()[1]
    assert out.stdout.splitlines()[2:] == [
        f"GPU backend error: the GPU context was created in process {pid} and cannot be used after a fork"]


@pytest.mark.parametrize("growth", [{"max_depth": 6},
                                    {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 63}])
def test_peak_memory_does_not_grow_with_rounds(growth):
    # Quantized gradients once leaked every tree's node histograms into the training's pool:
    # a long run's peak memory grew by a tree's histograms each round.
    code = f"""
    import resource
    import numpy as np
    import tervane._tervane as tv
    rng = np.random.default_rng(3)
    x = rng.standard_normal((4000, 60), dtype=np.float32)
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.float32)
    d = tv.DMatrix.dense(x, np.nan, {{"categorical": None, "label": y}})
    params = tv.Params({{"objective": "binary:logistic", "use_quantized_grad": True, "max_bin": 64,
                        **{growth!r}}})
    peaks = []
    for rounds in (20, 150):
        tv.train({{"params": params, "dtrain": d, "num_boost_round": rounds}})
        peaks.append(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    print(peaks[1] - peaks[0])
    """
    grown_kib = int(run_python(code))
    assert grown_kib < 32 * 1024, f"peak memory grew by {grown_kib} KiB over 130 more rounds"
