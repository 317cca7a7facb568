"""shape_functions and TermShape: shapes that add up to the margin, grid-shaped fresh copies,
cell lookup, save/load, and the refusals."""
import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import IncompatibleModelError, TervaneError

RNG = np.random.default_rng(5)
X = RNG.uniform(size=(600, 5)).astype(np.float32)
X[RNG.uniform(size=X.shape) < 0.05] = np.nan
Y = (10 * np.sin(np.pi * np.nan_to_num(X[:, 0]) * np.nan_to_num(X[:, 1])) + 5 * np.nan_to_num(X[:, 2])).astype(np.float32)
D = tv.DMatrix.dense(X, np.nan, {"categorical": None, "label": Y})
SETTINGS = {"booster": "ebm", "ebm_interactions": 2, "ebm_outer_bags": 3, "ebm_bag_fraction": 0.8,
            "eta": 0.3, "max_depth": 2, "seed": 2}
MODEL, _ = tv.train({"params": tv.Params(SETTINGS), "dtrain": D, "num_boost_round": 6})


def shape_sums(booster):
    intercept, shapes = tv.shape_functions(booster)
    return intercept + np.array([sum(s.value([row[f] for f in s.features]) for s in shapes) for row in X])


def test_shapes_add_up_to_the_margin_and_survive_save_load():
    margins = MODEL.predict(D, "margin")
    np.testing.assert_allclose(shape_sums(MODEL), margins, rtol=1e-5, atol=1e-5)
    for fmt in ("binary", "json"):
        loaded = tv.Booster.load(MODEL.save(fmt), "auto")
        _, a = tv.shape_functions(MODEL)
        _, b = tv.shape_functions(loaded)
        assert all(np.array_equal(x.values, y.values) for x, y in zip(a, b))


def test_term_shape_members():
    _, shapes = tv.shape_functions(MODEL)
    assert [s.features for s in shapes[:5]] == [[0], [1], [2], [3], [4]]
    pair = shapes[5]
    assert len(pair.features) == 2
    kinds = [a[0] for a in pair.axes]
    assert kinds == ["numeric", "numeric"]
    edges = [a[1] for a in pair.axes]
    assert pair.values.shape == tuple(len(e) + 2 for e in edges)
    assert pair.values.dtype == np.float64
    # The missing cell is last along every axis; an edge value falls in the cell above it.
    assert pair.cell([np.nan, np.nan]) == pair.values.size - 1
    if len(edges[0]):
        assert pair.cell([edges[0][0], np.nan]) == 1 * (len(edges[1]) + 2) + len(edges[1]) + 1
    assert pair.value([0.5, 0.5]) == pair.values.flat[pair.cell([0.5, 0.5])]
    # Fresh copies.
    v = pair.values
    v[...] = 123.0
    pair.axes[0][1][...] = 7.0
    assert not np.any(pair.values == 123.0)
    assert np.array_equal(pair.axes[0][1], edges[0])


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.cell([1.0]), TervaneError, "dimension mismatch: term feature values (expected 2, got 1)"),
    (lambda s: s.cell("ab"), TypeError, "argument 'x'"),
])
def test_term_shape_refusals(call, error, text):
    _, shapes = tv.shape_functions(MODEL)
    with pytest.raises(error, match=None) as info:
        call(shapes[5])
    assert text in str(info.value)


def test_shape_functions_refuses_other_models():
    gbtree, _ = tv.train({"params": tv.Params({"max_depth": 2}), "dtrain": D, "num_boost_round": 2})
    with pytest.raises(IncompatibleModelError,
                       match="incompatible model for `model`: not an EBM: train it with `booster = ebm`"):
        tv.shape_functions(gbtree)
    with pytest.raises(TypeError, match="argument 'booster'"):
        tv.shape_functions(D)
    with pytest.raises(TypeError):
        tv.TermShape()


BOULEVARD = {"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 1, "eta": 0.5, "subsample": 0.8,
             "max_depth": 2, "seed": 4}
BMODEL, _ = tv.train({"params": tv.Params(BOULEVARD), "dtrain": D, "num_boost_round": 5})
DQ = tv.DMatrix.dense(X[:40].copy(), np.nan, {"categorical": None})


def test_ebm_inference():
    inf = tv.EbmInference.fit(BMODEL, D, None, None, None, 0)
    se = inf.standard_errors(DQ)
    assert se.dtype == np.float64 and se.shape == (40,)
    sigma2 = inf.noise_variance
    assert inf.intercept_standard_error == pytest.approx(np.sqrt(sigma2 / 600))
    assert np.all(se >= inf.intercept_standard_error * (1 - 1e-9))
    conf = inf.confidence_intervals(DQ, 0.05)
    pred = inf.prediction_intervals(DQ, 0.05)
    assert conf.shape == pred.shape == (40, 2)
    np.testing.assert_allclose(conf[:, 1] - conf[:, 0], 2 * 1.959963984540054 * se, rtol=1e-9)
    assert np.all(pred[:, 0] < conf[:, 0])
    shape, band_se, lower, upper = inf.term_bands(5, 0.05)
    assert isinstance(shape, tv.TermShape) and shape.features == [0, 1]
    assert band_se.shape == lower.shape == upper.shape == shape.values.shape
    np.testing.assert_allclose(upper - shape.values, 1.959963984540054 * band_se, rtol=1e-9)
    assert inf.term_standard_errors(0, DQ).shape == (40,)
    # Every training row as a landmark gives the exact smoother.
    ny = tv.EbmInference.fit(BMODEL, D, None, None, 10_000, 3)
    np.testing.assert_allclose(ny.standard_errors(DQ), se, rtol=1e-6)


@pytest.mark.parametrize("args, error, text", [
    ((BMODEL, D, D, 1.0, None, 0), TervaneError, "pass either holdout rows or a known noise_variance, not both"),
    ((BMODEL, D, None, None, 0, 0), TervaneError, "landmarks must be at least 1, got 0"),
    ((MODEL, D, None, None, None, 0), IncompatibleModelError,
     "incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`"),
])
def test_ebm_inference_fit_refusals(args, error, text):
    with pytest.raises(error) as e:
        tv.EbmInference.fit(*args)
    assert str(e.value) == text


def test_ebm_inference_term_refusal():
    inf = tv.EbmInference.fit(BMODEL, D, None, 1.0, None, 0)
    with pytest.raises(IncompatibleModelError, match="the model has 6 terms, got 6"):
        inf.term_bands(6, 0.1)


def test_honest_refit_of_a_boulevard_ebm():
    refit = tv.honest_refit(BMODEL, D)
    assert refit.predict(D, "margin").shape == (600,)
    np.testing.assert_allclose(shape_sums(refit), refit.predict(D, "margin"), rtol=1e-5, atol=1e-5)
    # Its leaf covers are the new rows' counts, so inference accepts those rows.
    assert tv.EbmInference.fit(refit, D, None, None, None, 0).noise_variance > 0
