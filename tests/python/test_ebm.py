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
