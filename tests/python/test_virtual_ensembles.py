"""Booster.predict_virtual_ensembles and Booster.predict_uncertainty."""
import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import IncompatibleModelError, TervaneError

RNG = np.random.default_rng(7)
X = RNG.standard_normal((150, 4)).astype(np.float32)
X[RNG.random(X.shape) < 0.05] = np.nan
SIGNAL = np.nan_to_num(X[:, 0]) + 0.5 * np.nan_to_num(X[:, 1])
D = tv.DMatrix.dense(X, np.nan, {"categorical": None})


def fit(params, label, rounds=20, **request):
    d = tv.DMatrix.dense(X, np.nan, {"categorical": None, "label": label.astype(np.float32)})
    booster, _ = tv.train({"params": tv.Params({"max_depth": 3, **params}), "dtrain": d, "num_boost_round": rounds,
                           **request})
    return booster


REGRESSION = fit({"objective": "reg:squarederror"}, SIGNAL + RNG.standard_normal(150))
BINARY = fit({"objective": "binary:logistic"}, SIGNAL > 0)
SOFTPROB = fit({"objective": "multi:softprob", "num_class": 3}, np.digitize(SIGNAL, [-0.5, 0.5]))
SOFTMAX = fit({"objective": "multi:softmax", "num_class": 3}, np.digitize(SIGNAL, [-0.5, 0.5]))
NORMAL = fit({"objective": "dist:normal"}, SIGNAL + RNG.standard_normal(150))


@pytest.mark.parametrize("booster", [REGRESSION, BINARY, SOFTPROB, SOFTMAX, NORMAL],
                         ids=["regression", "binary", "softprob", "softmax", "normal"])
def test_members_are_prefix_predictions(booster):
    margins, rounds = booster.predict_virtual_ensembles(D, 4, True)
    values, same_rounds = booster.predict_virtual_ensembles(data=D, count=4, output_margin=False)
    assert rounds == same_rounds == [14, 16, 18, 20] and all(type(r) is int for r in rounds)
    assert margins.dtype == values.dtype == np.float32
    for k, r in enumerate(rounds):
        assert np.array_equal(margins[k], booster.predict(D, "margin", (0, r)))
        assert np.array_equal(values[k], booster.predict(D, "value", (0, r)))
    k = booster.num_outputs
    assert margins.shape == ((4, 150) if k == 1 else (4, 150, k))
    assert values.shape == ((4, 150) if booster.prediction_width == 1 else (4, 150, k))


def test_shapes_and_kinds():
    assert SOFTMAX.predict_virtual_ensembles(D, 3, False)[0].shape == (3, 150)
    assert SOFTMAX.predict_virtual_ensembles(D, 3, True)[0].shape == (3, 150, 3)
    probs = BINARY.predict_virtual_ensembles(D, 2, False)[0]
    assert ((probs > 0) & (probs < 1)).all()
    stopped = fit({"objective": "reg:squarederror", "eta": 1.0}, SIGNAL, rounds=40,
                  evals=[(tv.DMatrix.dense(X, np.nan, {"categorical": None, "label": SIGNAL.astype(np.float32)}),
                          "d")], early_stopping_rounds=3,
                  custom_metric={"function": lambda p, y, w: float(len(p)), "name": "n", "maximize": False})
    # A metric that worsens every round: best iteration 0 of 4, so one usable round.
    assert stopped.best_iteration == 0 and stopped.num_boosted_rounds == 4
    with pytest.raises(IncompatibleModelError,
                       match=r"`virtual_ensembles_count`: 1 virtual ensembles need a model of at least 2 iterations, this one has 1$"):
        stopped.predict_virtual_ensembles(D, 1, True)


def test_refusals():
    for method, extra in ((REGRESSION.predict_virtual_ensembles, (True,)), (REGRESSION.predict_uncertainty, ())):
        with pytest.raises(TervaneError, match="virtual_ensembles_count.*must be at least 1"):
            method(D, 0, *extra)
        with pytest.raises(IncompatibleModelError,
                           match=r"11 virtual ensembles need a model of at least 22 iterations, this one has 20"):
            method(D, 11, *extra)
        with pytest.raises(TypeError, match="argument 'data'"):
            method(X, 2, *extra)
        with pytest.raises(TypeError, match="argument 'count'"):
            method(D, 2.0, *extra)
        with pytest.raises(OverflowError, match="argument 'count'"):
            method(D, -1, *extra)
        with pytest.raises(TervaneError, match="prediction feature count"):
            method(tv.DMatrix.dense(np.ascontiguousarray(X[:, :3]), np.nan, {"categorical": None}), 2, *extra)
    with pytest.raises(TypeError, match="argument 'output_margin'"):
        REGRESSION.predict_virtual_ensembles(D, 2, 1)
    hinge = fit({"objective": "binary:hinge"}, SIGNAL > 0, rounds=4)
    with pytest.raises(IncompatibleModelError, match=r"not `binary:hinge`"):
        hinge.predict_uncertainty(D, 2)


def members(booster, count, margin):
    return booster.predict_virtual_ensembles(D, count, margin)[0].astype(np.float64)


def sequential_mean(p):
    total = -0.0 * np.ones(p.shape[1:])
    for member in p:
        total = total + member
    return total / len(p)


def test_uncertainty():
    mean, knowledge, data, total = REGRESSION.predict_uncertainty(D, 5)
    p = members(REGRESSION, 5, False)
    want_mean = sequential_mean(p)
    assert mean.dtype == np.float64 and mean.shape == knowledge.shape == (150,)
    assert np.array_equal(mean, want_mean)
    assert np.array_equal(knowledge, sequential_mean((p - want_mean) ** 2))
    assert data is None and total is None

    mean, knowledge, data, total = SOFTPROB.predict_uncertainty(D, 3)
    assert mean.shape == (150, 3) and knowledge.shape == data.shape == total.shape == (150,)
    np.testing.assert_allclose(mean.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(knowledge, total - data, rtol=0, atol=0)
    assert (data >= 0).all() and (total >= data - 1e-12).all()

    mean, knowledge, data, total = BINARY.predict_uncertainty(D, 3)
    assert all(a.shape == (150,) and a.dtype == np.float64 for a in (mean, knowledge, data, total))
    probs = 1 / (np.exp(-members(BINARY, 3, True)) + 1)
    np.testing.assert_allclose(mean, probs.mean(axis=0), rtol=1e-12)

    mean, knowledge, data, total = NORMAL.predict_uncertainty(D, 4)
    assert all(a.shape == (150,) for a in (mean, knowledge, data, total))
    m = members(NORMAL, 4, True)
    np.testing.assert_allclose(mean, m[:, :, 0].mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(data, (np.exp(np.clip(m[:, :, 1], -30, 30)) ** 2).mean(axis=0), rtol=1e-12)
    assert np.array_equal(total, knowledge + data)


def test_signatures_and_docstrings():
    assert tv.Booster.predict_virtual_ensembles.__text_signature__ == "($self, data, count, output_margin)"
    assert tv.Booster.predict_uncertainty.__text_signature__ == "($self, data, count)"
    assert tv.Booster.predict_virtual_ensembles.__doc__.endswith(
        "The predictions (`output_margin`: raw margins) of a virtual ensemble\n"
        "of `count` members, `(count, rows)` or `(count, rows, width)`, and\n"
        "each member's iteration count.")
    assert tv.Booster.predict_uncertainty.__doc__.endswith(
        "A virtual ensemble's `(mean, knowledge, data, total)` uncertainty,\n"
        "each `(rows,)` or `(rows, width)` with its own width (a multiclass\n"
        "`mean` per class, its uncertainties per row); `data` and `total`\n"
        "`None` for plain regression.")
