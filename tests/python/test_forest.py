"""ForestParams and ForestModel."""
import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import IncompatibleModelError, InvalidDataError, ModelFormatError, TervaneError

RNG = np.random.default_rng(5)
N = 200
ONE = RNG.random(N) < 0.7
X = np.stack([np.where(ONE, 2.0, -2.0) + RNG.standard_normal(N) * np.where(ONE, 1.0, 0.5),
              ONE.astype(np.float64), RNG.integers(0, 6, N), np.exp(RNG.standard_normal(N))],
             axis=1).astype(np.float32)
LABELS = ONE.astype(np.float32)
KINDS = ["continuous", "categorical", "integer", "continuous"]


def dense(x, **info):
    return tv.DMatrix.dense(x, np.nan, {"categorical": None, **info})


def request(name="forest_diffusion", **changes):
    r = tv.ForestParams.preset(name)
    r["training"] = tv.Params(r["training"])
    r.update(n_t=6, duplicate_k=4, num_boost_round=8, column_kinds=KINDS)
    r.update(changes)
    return r


DIFFUSION = tv.ForestModel.fit(tv.ForestParams(request()), dense(X, label=LABELS))
FLOW = tv.ForestModel.fit(tv.ForestParams(request("forest_flow")), dense(X))


def test_presets_and_request_refusals():
    p = tv.ForestParams.preset("forest_diffusion")
    assert list(p) == ["method", "n_t", "duplicate_k", "column_kinds", "training", "num_boost_round", "seed"]
    assert p["method"] == '{"diffusion":{"beta_min":0.1,"beta_max":8.0}}'
    assert (p["n_t"], p["duplicate_k"], p["column_kinds"], p["num_boost_round"], p["seed"]) == (50, 100, None, 100, 0)
    assert p["training"]["max_depth"] == 7 and p["training"]["lambda"] == 0 and p["training"]["tree_method"] == "hist"
    assert tv.ForestParams.preset(name="forest_flow")["method"] == '"flow"'
    with pytest.raises(ValueError, match=r'^unknown forest preset "Forest_Flow"; expected "forest_flow" or '
                                         r'"forest_diffusion"$'):
        tv.ForestParams.preset("Forest_Flow")
    with pytest.raises(TypeError, match="failed to extract field ForestRequest.training"):
        tv.ForestParams(tv.ForestParams.preset("forest_flow"))
    cases = [
        (dict(method="flow"), TervaneError, "invalid forest method flow: "),
        (dict(method='{"diffusion": {"beta_min": 0.1}}'), TervaneError, "missing field `beta_max`"),
        (dict(n_t=1, duplicate_k=0), TervaneError, "needs at least 2 noise levels, got 1"),
        (dict(duplicate_k=0), TervaneError, "^duplicate_k must be at least 1, got 0$"),
        (dict(num_boost_round=0), TervaneError, "^num_boost_round must be at least 1, got 0$"),
        (dict(column_kinds=["continuous", "Integer"]), TervaneError, r'^invalid column kind "Integer"; expected'),
        (dict(column_kinds="continuous"), TypeError, "failed to extract field ForestRequest.column_kinds"),
        (dict(method='{"diffusion": {"beta_min": 8.0, "beta_max": 0.1}}'), TervaneError,
         r"invalid parameter `method`: the minimum \(8\) must be below the maximum \(0.1\)"),
    ]
    for change, exc, text in cases:
        with pytest.raises(exc, match=text):
            tv.ForestParams(request(**change))
    r = request()
    del r["seed"]
    with pytest.raises(KeyError) as info:
        tv.ForestParams(r)
    assert info.value.__notes__ == ["while processing 'request'"]


def test_sample_shapes_labels_and_determinism():
    rows, labels = FLOW.sample(50, 1)
    assert rows.shape == (50, 4) and rows.dtype == np.float32 and labels is None
    assert FLOW.classes.shape == (0,) and FLOW.classes.dtype == np.float64
    assert FLOW.n_t == 6 and FLOW.n_columns == 4 and FLOW.method == '"flow"'
    rows, labels = DIFFUSION.sample(40, 2)
    assert labels.shape == (40,) and labels.dtype == np.float32 and set(labels) <= {0.0, 1.0}
    assert np.array_equal(DIFFUSION.classes, [0.0, 1.0])
    assert np.array_equal(DIFFUSION.sample(40, 2)[0], rows)
    assert np.array_equal(DIFFUSION.sample(10, 2)[0], rows[:10])
    assert np.all(np.isin(rows[:, 1], [0.0, 1.0])) and np.all(rows[:, 2] == np.round(rows[:, 2]))
    rows, labels = DIFFUSION.sample_for_labels(np.ones(5, np.float32), seed=3)
    assert rows.shape == (5, 4) and np.array_equal(labels, np.ones(5, np.float32))
    with pytest.raises(TypeError):
        DIFFUSION.sample_for_labels(np.ones(5), 3)
    with pytest.raises(TypeError):
        DIFFUSION.sample_for_labels(np.ones((5, 1), np.float32), 3)
    with pytest.raises(TypeError, match="labels must be a C-contiguous array"):
        DIFFUSION.sample_for_labels(np.ones(10, np.float32)[::2], 3)
    with pytest.raises(InvalidDataError, match="label 3 was not a training class"):
        DIFFUSION.sample_for_labels(np.array([3.0], np.float32), 3)
    with pytest.raises(IncompatibleModelError, match="the model was fitted without class labels"):
        FLOW.sample_for_labels(np.ones(1, np.float32), 3)
    with pytest.raises(TervaneError, match="must be at least 1"):
        FLOW.sample(0, 1)
    with pytest.raises(TervaneError, match="must be at least 1"):
        DIFFUSION.sample_for_labels(np.zeros(0, np.float32), 1)
    with pytest.raises(OverflowError):
        FLOW.sample(-1, 1)
    with pytest.raises(TypeError):
        tv.ForestModel()


def test_impute():
    holes = X[:30].copy()
    holes[::3, 0] = np.nan
    data = dense(holes, label=LABELS[:30])
    out = DIFFUSION.impute(data, 3, None, 7)
    assert out.shape == (3, 30, 4) and out.dtype == np.float32
    observed = ~np.isnan(holes)
    for k in range(3):
        assert np.allclose(out[k][observed], holes[observed], atol=1e-4)
    assert np.array_equal(DIFFUSION.impute(dense(holes[:5], label=LABELS[:5]), 3, (2, 0.5), 7),
                          DIFFUSION.impute(data, 3, (2, 0.5), 7)[:, :5])
    with pytest.raises(TervaneError, match="repaint.resample must be at least 1, got 0"):
        DIFFUSION.impute(data, 1, (0, 0.1), 7)
    refused = [
        ((2,), ValueError, "argument 'repaint': expected tuple of length 2, but got tuple of length 1"),
        ((2, 0.5, 1), ValueError, "argument 'repaint': expected tuple of length 2, but got tuple of length 3"),
        ([2, 0.5], TypeError, "argument 'repaint': 'list' object cannot be converted to 'PyTuple'"),
        (2, TypeError, "argument 'repaint': 'int' object cannot be converted to 'PyTuple'"),
        ((2.0, 0.5), TypeError, "argument 'repaint': "),
        ((2, "0.5"), TypeError, "argument 'repaint': "),
        ((-1, 0.5), OverflowError, "argument 'repaint': "),
        ((2**64, 0.5), OverflowError, "argument 'repaint': "),
    ]
    for repaint, exc, text in refused:
        with pytest.raises(exc) as caught:
            DIFFUSION.impute(data, 1, repaint, 7)
        assert type(caught.value) is exc and str(caught.value).startswith(text), caught.value
        assert caught.value.__notes__ == ["while processing 'repaint'"]
    with pytest.raises(TervaneError, match=r"must be in \(0, 1\], got 1.5"):
        DIFFUSION.impute(data, 1, (2, 1.5), 7)
    with pytest.raises(InvalidDataError, match="attach labels"):
        DIFFUSION.impute(dense(holes), 1, None, 7)
    with pytest.raises(IncompatibleModelError, match="imputation needs ForestMethod::Diffusion"):
        FLOW.impute(dense(holes), 1, None, 7)
    with pytest.raises(TervaneError, match="imputation column count"):
        DIFFUSION.impute(dense(np.ascontiguousarray(holes[:, :2]), label=LABELS[:30]), 1, None, 7)


def test_encode_decode():
    for model in (DIFFUSION, FLOW):
        for fmt in ("binary", "json"):
            data = model.encode(fmt)
            back = tv.ForestModel.decode(data, "auto")
            assert (back.method, back.n_t, back.n_columns) == (model.method, model.n_t, model.n_columns)
            assert np.array_equal(back.classes, model.classes)
            assert back.encode(fmt) == data
    assert DIFFUSION.encode("json").startswith(b'{\n  "method": {\n    "diffusion"')
    diffusion_model = tv.DiffusionModel.fit(
        tv.DiffusionParams({**tv.DiffusionParams.preset("treeffuser"), "training": tv.Params(
            tv.DiffusionParams.preset("treeffuser")["training"]), "n_repeats": 1, "num_boost_round": 2}),
        dense(np.ascontiguousarray(X[:, :1]), label=np.ascontiguousarray(X[:, 3])))
    with pytest.raises(ModelFormatError, match="invalid forest model header"):
        tv.ForestModel.decode(diffusion_model.encode("binary"), "auto")
    with pytest.raises(ValueError, match="unknown model format"):
        DIFFUSION.encode("auto")


def test_fit_refusals():
    with pytest.raises(InvalidDataError, match="forest models do not support instance weights"):
        tv.ForestModel.fit(tv.ForestParams(request()), dense(X, weight=np.ones(N, np.float32)))
    with pytest.raises(TervaneError, match=r"column_kinds"):
        tv.ForestModel.fit(tv.ForestParams(request(column_kinds=KINDS + ["integer"])), dense(X))
    with pytest.raises(InvalidDataError, match="every row is entirely missing"):
        tv.ForestModel.fit(tv.ForestParams(request()), dense(np.full((3, 4), np.nan, np.float32)))
    with pytest.raises(TypeError, match="params"):
        tv.ForestModel.fit(tv.DiffusionParams.preset("treeffuser"), dense(X))
    # One model per class and noise level, counted before any allocation.
    with pytest.raises(TervaneError, match="^invalid parameter `n_t`: 2199023255552 values do not fit in memory$"):
        tv.ForestModel.fit(tv.ForestParams(request(n_t=2**40)), dense(X, label=LABELS))
