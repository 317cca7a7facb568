"""GpuModel and Booster.to_gpu: margins and values equal to the CPU's bit for bit on the
machine's adapter (lavapipe in CI), refusals, the device queries and forked children."""
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import IncompatibleModelError, TervaneError

RNG = np.random.default_rng(12)
X = RNG.standard_normal((400, 4), dtype=np.float32)
X[:, 2] = RNG.integers(0, 6, len(X)).astype(np.float32)  # a categorical column
X[RNG.random(X.shape) < 0.08] = np.nan
Y = (np.nan_to_num(X[:, 0]) - 0.5 * np.nan_to_num(X[:, 1]) + (np.nan_to_num(X[:, 2]) == 3)).astype(np.float32)
CLASS = (Y > 0.3).astype(np.float32)
THREE = np.digitize(Y, [-0.5, 0.6]).astype(np.float32)
MARKER = -999.0


def info(**kw):
    return {"categorical": [2], **kw}


def fit(params, label=Y, rounds=4):
    d = tv.DMatrix.dense(X, np.nan, info(label=label))
    return tv.train({"params": tv.Params({"max_depth": 4, **params}), "dtrain": d,
                     "num_boost_round": rounds})[0]


def matrices(x, outputs, **extra):
    """The same cells as dense NaN-missing, dense with another marker, and CSR without them."""
    present = ~np.isnan(x)
    marked = np.where(present, x, np.float32(MARKER)).astype(np.float32)
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(present)[1].astype(np.int64)
    csr = (indptr, indices, x[present].astype(np.float32))
    out = [("dense", tv.DMatrix.dense(x, np.nan, info(**extra))),
           ("marker", tv.DMatrix.dense(marked, MARKER, info(**extra))),
           ("csr", tv.DMatrix.csr(csr, x.shape[1], info(**extra)))]
    if not extra:
        rows = len(x)
        out.append(("base per row", tv.DMatrix.dense(x, np.nan, info(
            base_margin=np.linspace(-1, 1, rows, dtype=np.float32)))))
        out.append(("base per output", tv.DMatrix.dense(x, np.nan, info(
            base_margin=np.linspace(-1, 1, rows * outputs, dtype=np.float32)))))
    return out


MODELS = {
    "squared error": lambda: fit({}),
    "binary logistic": lambda: fit({"objective": "binary:logistic"}, CLASS),
    "softprob, parallel trees": lambda: fit({"objective": "multi:softprob", "num_class": 3,
                                             "num_parallel_tree": 2, "subsample": 0.8}, THREE),
    "softmax": lambda: fit({"objective": "multi:softmax", "num_class": 3}, THREE),
    "vector leaves": lambda: fit({"objective": "multi:softprob", "num_class": 3,
                                  "multi_strategy": "multi_output_tree"}, THREE),
    "dart": lambda: fit({"booster": "dart", "rate_drop": 0.5, "skip_drop": 0.0}),
    "no trees": lambda: fit({}, rounds=0),
    "shrinkage": lambda: fit({"model_shrink_rate": 0.1, "model_shrink_mode": "decreasing"}),
}


def same_bits(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype == np.float32
    assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("name", list(MODELS))
def test_gpu_predictions_equal_the_cpu(name):
    b = MODELS[name]()
    g = b.to_gpu("wgpu")
    ranges = [None, (0, 0), (0, min(2, b.num_boosted_rounds))]
    for label, d in matrices(X, b.num_outputs):
        for r in ranges:
            for kind in ("margin", "value"):
                cpu = b.predict(d, kind, r)
                got = g.predict(d, kind, r) if r is not None else g.predict(d, kind)
                same_bits(got, cpu)
    if name == "softmax":
        assert g.predict(matrices(X, 3)[0][1], "value").shape == (len(X),)
        assert g.predict(matrices(X, 3)[0][1], "margin").shape == (len(X), 3)


def test_two_blocks():
    b = fit({"max_depth": 3}, rounds=3)
    g = b.to_gpu(None)
    big = np.random.default_rng(1).standard_normal((300000, 4), dtype=np.float32)
    big[:, 2] = np.arange(len(big)) % 6
    big[::7, 1] = np.nan
    d = tv.DMatrix.dense(big, np.nan, info())
    same_bits(g.predict(d, "margin"), b.predict(d, "margin"))


def test_refusals():
    doc = json.loads(fit({}, rounds=1).save("json"))
    doc["trees"], doc["tree_weights"] = [], []
    doc["linear"] = {"weights": [0.5, -1.0, 2.0, 0.25], "bias": [0.125]}
    gblinear = tv.Booster.load(json.dumps(doc).encode(), "json")
    texts = [(gblinear, "gblinear models predict from their linear weights, not the tree forest"),
             (fit({"linear_tree": True}), "`linear_tree` models predict through per-leaf linear models, "
                                          "which the GPU forest does not hold")]
    for booster, text in texts:
        with pytest.raises(IncompatibleModelError) as e:
            booster.to_gpu("wgpu")
        assert str(e.value).endswith(text)
    g = fit({}).to_gpu("wgpu")
    cases = [
        (lambda: g.predict(tv.DMatrix.dense(X[:, :3].copy(), np.nan, {"categorical": None}), "value"),
         TervaneError, "prediction feature count"),
        (lambda: g.predict(tv.DMatrix.dense(X, np.nan, info(base_margin=np.zeros(2 * len(X), np.float32))),
                           "margin"), TervaneError, "prediction base_margin length"),
        (lambda: g.predict(matrices(X, 1)[0][1], "contribs"), ValueError, 'unknown prediction kind "contribs"'),
        (lambda: g.predict(matrices(X, 1)[0][1], "value", (3, 1)), TervaneError, "iterations"),
        (lambda: g.predict(matrices(X, 1)[0][1], "value", (0, 9)), IncompatibleModelError, None),
        (lambda: g.predict(matrices(X, 1)[0][1], "value", (0, 1, 2)), ValueError, "iteration_range"),
        (lambda: g.predict(X, "value"), TypeError, "data"),
        (lambda: tv.GpuModel(), TypeError, None),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls, match=text):
            call()


def test_device_arguments():
    unknown = 'unknown GPU device "{}"; expected "metal" or "wgpu"'
    metal = ('Metal GPU prediction is only available on macOS; device="wgpu" runs on Vulkan, Metal, '
             'or DirectX 12')
    b = fit({}, rounds=1)
    cases = [  # device, available, device_name, to_gpu error (None: a GpuModel)
        ("metal", False, None, (TervaneError, metal)),
        (None, True, str, None),
        ("wgpu", True, str, None),
        ("gpu", TervaneError, TervaneError, (TervaneError, unknown.format("gpu"))),
        ("WGPU", TervaneError, TervaneError, (TervaneError, unknown.format("WGPU"))),
        (1, TypeError, TypeError, (TypeError, "device")),
    ]
    for device, avail, name, to_gpu in cases:
        for member, want in ((tv.GpuModel.available, avail), (tv.GpuModel.device_name, name)):
            if isinstance(want, type) and issubclass(want, Exception):
                with pytest.raises(want):
                    member(device)
            elif want is str:
                assert isinstance(member(device), str) and member(device)
            else:
                assert member(device) is want
        if to_gpu is None:
            assert b.to_gpu(device).device == "wgpu"
        else:
            with pytest.raises(to_gpu[0]) as e:
                b.to_gpu(device)
            if to_gpu[0] is TervaneError:
                assert str(e.value) == to_gpu[1]


def test_docstrings():
    assert tv.Booster.to_gpu.__text_signature__ == "($self, device)"
    assert tv.Booster.to_gpu.__doc__.splitlines()[-2:] == [
        "elsewhere). `gblinear` and `linear_tree` models are refused, as they", "do not predict through the forest."]
    assert tv.GpuModel.predict.__text_signature__ == "($self, data, kind, iteration_range=None)"
    assert tv.GpuModel.predict.__doc__ == ("Predictions of `kind` (`value`, `margin`) shaped as XGBoost's Python\n"
                                           "package shapes them; bit-identical to the model's.")
    assert tv.GpuModel.available.__text_signature__ == "(device)"
    assert tv.GpuModel.device_name.__text_signature__ == "(device)"
    assert tv.GpuModel.device.__doc__ == 'The backend this model predicts on (`"metal"` or `"wgpu"`).'


def test_threads_share_one_model_and_it_outlives_the_booster():
    b = MODELS["softprob, parallel trees"]()
    d = matrices(X, 3)[0][1]
    want = b.predict(d, "value")
    g = b.to_gpu("wgpu")
    del b
    results = [None] * 6

    def run(i):
        results[i] = [g.predict(d, "value") for _ in range(3)]
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for per_thread in results:
        for got in per_thread:
            same_bits(got, want)


def run_script(code, env):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_without_a_vulkan_driver():
    code = """
        import numpy as np
        import tervane._tervane as tv
        from tervane._exceptions import TervaneError
        x = np.random.default_rng(0).standard_normal((50, 3), dtype=np.float32)
        d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        b = tv.train({"params": tv.Params({}), "dtrain": d, "num_boost_round": 2})[0]
        for _ in range(2):
            print(tv.GpuModel.available("wgpu"), tv.GpuModel.device_name(None))
        try:
            b.to_gpu("wgpu")
        except TervaneError as e:
            print(e)
    """
    env = dict(os.environ, VK_ICD_FILENAMES="/nonexistent/icd.json", VK_DRIVER_FILES="/nonexistent/icd.json")
    assert run_script(code, env) == [
        "False None", "False None",
        "GPU backend error: no wgpu adapter found (no Vulkan, Metal, or DirectX 12 driver)"]


def test_forked_child_never_touches_the_device():
    code = """
        import os
        import numpy as np
        import tervane._tervane as tv
        from tervane._exceptions import TervaneError
        x = np.random.default_rng(0).standard_normal((50, 3), dtype=np.float32)
        d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": x[:, 0].copy()})
        g = tv.train({"params": tv.Params({}), "dtrain": d, "num_boost_round": 2})[0].to_gpu("wgpu")
        g.predict(d, "value")
        print(os.getpid())
        pid = os.fork()
        if pid == 0:
            try:
                g.predict(d, "value")
                print("predicted")
            except TervaneError as e:
                print(e)
            print(tv.GpuModel.available("wgpu"), tv.GpuModel.device_name("wgpu"), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        print(g.predict(d, "margin").shape)
    """
    lines = run_script(code, dict(os.environ))
    assert lines == [lines[0],
                     f"GPU backend error: the GPU context was created in process {lines[0]} and cannot be used "
                     "after a fork",
                     "False None", "(50,)"]
