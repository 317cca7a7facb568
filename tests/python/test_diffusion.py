"""DiffusionParams, DiffusionModel and the sample summaries."""
import json

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import InvalidDataError, ModelFormatError, TervaneError

RNG = np.random.default_rng(3)
X = RNG.standard_normal((120, 2), dtype=np.float32)
Y = (X[:, 0] + 0.5 * RNG.standard_normal(120)).astype(np.float32)
Y2 = np.stack([Y, -2 * Y], axis=1)


def dense(x, **info):
    return tv.DMatrix.dense(x, np.nan, {"categorical": None, **info})


def request(name="treeffuser", **changes):
    """A preset as the constructor takes it, smaller, with `changes` applied."""
    r = tv.DiffusionParams.preset(name)
    r["training"] = tv.Params(r["training"])
    if r["residualizer"] is not None:
        folds, training, rounds = r["residualizer"]
        r["residualizer"] = (folds, tv.Params(training), 3)
    r.update(n_repeats=2, num_boost_round=4, early_stopping=None)
    r.update(changes)
    return r


MODEL = tv.DiffusionModel.fit(tv.DiffusionParams(request()), dense(X, label=Y))
RESIDUALIZED = tv.DiffusionModel.fit(tv.DiffusionParams(request("default")), dense(X, label=Y2))
QUERY = dense(X[:3])


def test_presets():
    keys = ["method", "n_repeats", "n_steps", "training", "num_boost_round", "early_stopping", "residualizer", "seed"]
    default = tv.DiffusionParams.preset("default")
    assert list(default) == keys
    assert default["residualizer"][0] == 5 and default["residualizer"][2] == 100
    assert default["residualizer"][1]["eta"] == 0.05 and default["residualizer"][1]["max_depth"] == 6
    assert default["early_stopping"] == (50, 0.1) and default["n_repeats"] == 30 and default["seed"] == 0
    assert default["training"]["max_leaves"] == 31 and default["training"]["grow_policy"] == "lossguide"
    flow = tv.DiffusionParams.preset(name="flow_matching")
    assert flow["n_steps"] == 5 and flow["method"].startswith('{"flow_matching":')
    tree = tv.DiffusionParams.preset("treeffuser")
    assert tree["residualizer"] is None and tree["num_boost_round"] == 3000
    assert tree["method"] == ('{"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},'
                              '"parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform"}}')
    with pytest.raises(ValueError, match=r'^unknown diffusion preset "Default"; expected "default", '
                                         r'"treeffuser" or "flow_matching"$'):
        tv.DiffusionParams.preset("Default")
    with pytest.raises(TypeError, match="name"):
        tv.DiffusionParams.preset(1)
    for name in ("default", "treeffuser", "flow_matching"):
        assert isinstance(tv.DiffusionParams(request(name)), tv.DiffusionParams)


def test_request_refusals():
    raw = tv.DiffusionParams.preset("treeffuser")
    with pytest.raises(TypeError) as info:
        tv.DiffusionParams(raw)
    assert str(info.value) == "failed to extract field ParamsRequest.training"
    assert info.value.__cause__ is not None
    assert info.value.__notes__ == ["while processing 'request'"]
    missing = request()
    del missing["seed"]
    with pytest.raises(KeyError) as info:
        tv.DiffusionParams(missing)
    assert info.value.__notes__ == ["while processing 'request'"]
    cases = [
        (dict(residualizer=[2, tv.Params({}), 3]), TypeError, r"^failed to extract field ParamsRequest\.residualizer\b"),
        (dict(early_stopping=(5,)), TypeError, r"^failed to extract field ParamsRequest\.early_stopping\b"),
        (dict(n_repeats=-1), TypeError, r"^failed to extract field ParamsRequest\.n_repeats\b"),
        (dict(method=3), TypeError, r"^failed to extract field ParamsRequest\.method\b"),
        (dict(residualizer=(1, tv.Params({}), 100)), TervaneError,
         r"^invalid parameter `residualizer\.folds`: must be at least 2, got 1$"),
        (dict(n_steps=0), TervaneError, r"^n_steps must be at least 1, got 0$"),
        (dict(n_steps=0, method='{"score": 1}'), TervaneError, r"^invalid diffusion method \{\"score\": 1\}: "
                                                               r"invalid type: integer `1`, expected struct ScoreConfig at line 1 column \d+$"),
        (dict(early_stopping=(0, 0.1)), TervaneError, r"^early_stopping\.rounds must be at least 1, got 0$"),
        (dict(early_stopping=(10, 1.0)), TervaneError,
         r"^invalid parameter `early_stopping\.eval_fraction`: must be in \(0, 1\), got 1$"),
        (dict(residualizer=(2, tv.Params({}), 0)), TervaneError, r"^residualizer\.num_boost_round must be at least 1, got 0$"),
        (dict(training=tv.Params({"objective": "reg:absoluteerror"})), TervaneError,
         r"^invalid parameter `training`: .* got `reg:absoluteerror`$"),
    ]
    for changes, cls, text in cases:
        with pytest.raises(cls, match=text) as info:
            tv.DiffusionParams(request(**changes))
        assert type(info.value) is cls
    # A tuple of the wrong length names its lengths in the cause.
    with pytest.raises(TypeError) as info:
        tv.DiffusionParams(request(early_stopping=(5,)))
    assert str(info.value.__cause__) == "expected tuple of length 2, but got tuple of length 1"


def test_model_class():
    with pytest.raises(TypeError):
        tv.DiffusionModel()
    assert MODEL.n_steps == 50 and MODEL.n_features == 2 and MODEL.n_outputs == 1
    assert not MODEL.is_residualized and RESIDUALIZED.is_residualized and RESIDUALIZED.n_outputs == 2
    assert MODEL.method == tv.DiffusionParams.preset("treeffuser")["method"]
    with pytest.raises(AttributeError):
        MODEL.n_steps = 3
    assert tv.DiffusionModel.sample.__text_signature__ == "($self, data, n_samples, seed, n_steps=None)"
    assert tv.DiffusionModel.fit.__text_signature__ == "(params, data)"
    assert tv.samples_quantiles.__text_signature__ == "(samples, levels)"


def test_fit_refusals():
    with pytest.raises(TypeError, match="params"):
        tv.DiffusionModel.fit(request(), dense(X, label=Y))
    with pytest.raises(InvalidDataError, match="^invalid labels: fitting a diffusion model needs labels$"):
        tv.DiffusionModel.fit(tv.DiffusionParams(request()), dense(X))
    with pytest.raises(InvalidDataError, match="^invalid weights: diffusion models do not support instance weights$"):
        tv.DiffusionModel.fit(tv.DiffusionParams(request()), dense(X, label=Y, weight=np.ones(120, np.float32)))


def test_sample():
    draws = MODEL.sample(QUERY, 7, 1)
    assert draws.dtype == np.float32 and draws.shape == (3, 7, 1)
    assert np.array_equal(draws, MODEL.sample(QUERY, 7, 1, None))
    assert np.array_equal(draws, MODEL.sample(data=QUERY, n_samples=7, seed=1, n_steps=50))
    assert not np.array_equal(draws, MODEL.sample(QUERY, 7, 1, n_steps=3))
    assert RESIDUALIZED.sample(QUERY, 4, 2).shape == (3, 4, 2)
    with pytest.raises(TervaneError, match="^n_steps must be at least 1, got 0$"):
        MODEL.sample(QUERY, 7, 1, 0)
    with pytest.raises(OverflowError, match="seed"):
        MODEL.sample(QUERY, 7, -1)
    with pytest.raises(TervaneError, match=r"^invalid parameter `n_samples`: must be at least 1$"):
        MODEL.sample(dense(np.zeros((2, 3), np.float32)), 0, 1)
    with pytest.raises(TervaneError, match=r"^dimension mismatch: sampling feature count \(expected 2, got 3\)$"):
        MODEL.sample(dense(np.zeros((2, 3), np.float32)), 1, 1)


def test_encode_decode():
    for model in (MODEL, RESIDUALIZED):
        for fmt in ("binary", "json"):
            data = model.encode(fmt)
            for name in (fmt, "auto"):
                back = tv.DiffusionModel.decode(data, name)
                assert back.encode(fmt) == data
                assert (back.method, back.n_steps, back.n_outputs, back.is_residualized) == (
                    model.method, model.n_steps, model.n_outputs, model.is_residualized)
                assert np.array_equal(back.sample(QUERY, 3, 9), model.sample(QUERY, 3, 9))
    unrecognized = ("^unrecognized model format: the bytes match none of the binary and JSON formats of diffusion "
                    "and forest models; pass an explicit format to decode them as one$")
    for data in (b"", b"[1, 2]", b"TVM\x00"):
        with pytest.raises(ModelFormatError, match=unrecognized):
            tv.DiffusionModel.decode(data, "auto")
    with pytest.raises(ValueError, match=r'^unknown model format "AUTO"; expected "binary" or "json"$'):
        tv.DiffusionModel.decode(b"{}", "AUTO")
    with pytest.raises(ValueError, match=r'^unknown model format "auto"; expected "binary" or "json"$'):
        MODEL.encode("auto")
    with pytest.raises(TypeError, match="data"):
        tv.DiffusionModel.decode(bytearray(MODEL.encode("binary")), "binary")
    doc = json.loads(MODEL.encode("json"))
    del doc["residualizer"]
    with pytest.raises(ModelFormatError, match="^missing field `residualizer` at line 1 column"):
        tv.DiffusionModel.decode(json.dumps(doc).encode(), "json")
    doc["residualizer"] = None
    assert tv.DiffusionModel.decode(json.dumps(doc).encode(), "auto").encode("json") == MODEL.encode("json")
    with pytest.raises(ModelFormatError, match="^trailing characters at line"):
        tv.DiffusionModel.decode(MODEL.encode("json") + b" {}", "json")
    with pytest.raises(ModelFormatError, match="^model format error: invalid diffusion model header$"):
        tv.DiffusionModel.decode(b"TVFF0000000000000", "binary")


def test_summaries():
    draws = np.array([[[1.0], [2.0], [3.0]], [[5.0], [5.0], [5.0]]], np.float32)
    assert np.array_equal(tv.samples_mean(draws), [[2.0], [5.0]])
    q = tv.samples_quantiles(draws, [0.0, 0.5, 1.0])
    assert q.dtype == np.float64 and q.shape == (2, 3, 1)
    assert np.array_equal(q[:, :, 0], [[1, 2, 3], [5, 5, 5]])
    assert tv.samples_quantiles(draws, []).shape == (2, 0, 1)
    assert tv.samples_quantiles(draws, (0.5,)).shape == (2, 1, 1)
    crps = tv.samples_crps(draws, np.array([2.0, 4.0], np.float32))
    assert crps.shape == (2, 1) and np.allclose(crps[:, 0], [2 / 9, 1.0])
    assert np.array_equal(tv.samples_crps(draws, np.array([[2.0], [4.0]], np.float32)), crps)

    cases = [
        (lambda: tv.samples_mean(draws.astype(np.float64)), TypeError, "samples"),
        (lambda: tv.samples_mean(draws[:, :, 0]), TervaneError,
         r"^samples must be a \(rows, samples, outputs\) array, got shape \[2, 3\]$"),
        (lambda: tv.samples_mean(np.ones((2, 3, 2), np.float32).transpose(1, 0, 2)), TypeError,
         "^samples must be a C-contiguous array$"),
        (lambda: tv.samples_quantiles(draws, [float("nan")]), TervaneError,
         r"^invalid parameter `levels`: quantile levels must be in \[0, 1\], got NaN$"),
        (lambda: tv.samples_quantiles(draws, "0.5"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: tv.samples_crps(draws, np.ones(3, np.float32)), TervaneError,
         r"^dimension mismatch: crps labels \(expected 2, got 3\)$"),
        (lambda: tv.samples_crps(draws[:, :, 0], np.ones((2, 2), np.float32).T), TypeError,
         "^labels must be a C-contiguous array$"),
        (lambda: tv.samples_crps(draws, np.array([1, np.inf], np.float32)), InvalidDataError,
         "^invalid labels: all labels must be finite$"),
        (lambda: tv.samples_mean(np.full((1, 2, 1), np.nan, np.float32)), InvalidDataError,
         "^invalid samples: all draws must be finite$"),
        (lambda: tv.samples_quantiles(np.zeros((1, 0, 1), np.float32), [0.5]), InvalidDataError,
         "^invalid samples: needs at least one sample and one output, got 0 and 1$"),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls, match=text):
            call()
