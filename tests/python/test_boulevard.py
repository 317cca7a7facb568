"""BoulevardInference and honest_refit: a NumPy oracle of the leaf-kernel smoother, the four
interval kinds, the binding's refusals and the core's texts, and refits."""
import gc
from statistics import NormalDist

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import tervane._tervane as tv
from tervane._exceptions import IncompatibleModelError, InvalidDataError, TervaneError

RNG = np.random.default_rng(11)
X = RNG.standard_normal((300, 4), dtype=np.float32)
Y = (2 * X[:, 0] - X[:, 1] * X[:, 2] + RNG.standard_normal(300) * 0.3).astype(np.float32)
Q = RNG.standard_normal((45, 4), dtype=np.float32)  # 45 rows: a full and a partial block
HOLD_X = RNG.standard_normal((80, 4), dtype=np.float32)
HOLD_Y = (2 * HOLD_X[:, 0] - HOLD_X[:, 1] * HOLD_X[:, 2]).astype(np.float32)


def dense(x, **info):
    return tv.DMatrix.dense(x, np.nan, {"categorical": None, **info})


D, DQ, HOLD = dense(X, label=Y), dense(Q), dense(HOLD_X, label=HOLD_Y)
SETTINGS = {"booster": "boulevard", "eta": 0.5, "subsample": 0.8, "lambda": 2.0, "max_depth": 3}


def train(params, rounds=15):
    booster, _ = tv.train({"params": tv.Params(params), "dtrain": D, "num_boost_round": rounds})
    return booster


MODEL = train(SETTINGS)


def oracle_norms(booster, lam, subsample, a, b, intercept):
    """|w(x)|^2 of every query row from the leaf kernel built in NumPy."""
    train_leaves = booster.predict_leaf(D)
    query_leaves = booster.predict_leaf(DQ)
    n, trees = train_leaves.shape
    k_train = np.zeros((n, n))
    k_query = np.zeros((len(Q), n))
    for t in range(trees):
        nodes, counts = np.unique(train_leaves[:, t], return_counts=True)
        weight = dict(zip(nodes, 1.0 / ((lam / subsample + counts) * trees)))
        w_train = np.array([weight[v] for v in train_leaves[:, t]])
        k_train += (train_leaves[:, t, None] == train_leaves[None, :, t]) * w_train[:, None]
        w_query = np.array([weight.get(v, 0.0) for v in query_leaves[:, t]])
        k_query += (query_leaves[:, t, None] == train_leaves[None, :, t]) * w_query[:, None]
    scale = b / a
    with threadpool_limits(1):  # BLAS threads spinning on a shared machine take seconds
        solved = np.linalg.solve(k_train + np.eye(n) / a, k_query.T)
    s = solved.sum(axis=0)
    c = (1 - scale * s) / n if intercept else np.zeros_like(s)
    weights = scale * solved + c[None, :]
    return (weights ** 2).sum(axis=0)


@pytest.mark.parametrize("params, a, b", [
    (SETTINGS, 0.5, 1.5),
    ({**SETTINGS, "boulevard_dropout": 0.2, "base_score": 0.1}, 0.4, 1.4),
    ({**SETTINGS, "num_parallel_tree": 3, "eta": 1.0}, 2.0, 3.0),
])
def test_standard_errors_match_the_numpy_oracle(params, a, b):
    booster = MODEL if params is SETTINGS else train(params, 6)
    want = oracle_norms(booster, 2.0, 0.8, a, b, "base_score" not in params)
    exact = tv.BoulevardInference.fit(booster, D, None, 4.0, None, 0)
    se = exact.standard_errors(DQ)
    assert se.dtype == np.float64 and se.shape == (45,)
    np.testing.assert_allclose(se, 2.0 * np.sqrt(want), rtol=1e-9)
    # Every training row as a landmark: the Nyström solver gives the exact smoother.
    nystrom = tv.BoulevardInference.fit(booster, D, None, 4.0, 10_000, 5)
    np.testing.assert_allclose(nystrom.standard_errors(DQ), se, rtol=1e-6)


def test_intervals():
    inf = tv.BoulevardInference.fit(MODEL, D, HOLD, None, None, 0)
    p = MODEL.predict(DQ, "value").astype(np.float64)
    se = inf.standard_errors(DQ)
    sigma2 = inf.noise_variance
    assert sigma2 == pytest.approx(np.mean((HOLD_Y.astype(np.float64) - MODEL.predict(HOLD, "value")) ** 2), rel=1e-12)
    z = NormalDist().inv_cdf(1 - 0.1 / 2)
    conf = inf.confidence_intervals(DQ, 0.1)
    pred = inf.prediction_intervals(DQ, 0.1)
    repro = inf.reproduction_intervals(DQ, alpha=0.1)
    cal = inf.calibrated_prediction_intervals(DQ, 0.1)
    for bounds in (conf, pred, repro, cal):
        assert bounds.shape == (45, 2) and bounds.dtype == np.float64
        assert np.all(bounds[:, 0] < bounds[:, 1])
    np.testing.assert_allclose(conf, np.c_[p - z * se, p + z * se], rtol=1e-12)
    np.testing.assert_allclose(pred[:, 1] - p, z * np.sqrt(sigma2 * (se ** 2 / sigma2 + 1)), rtol=1e-12)
    np.testing.assert_allclose(repro[:, 1] - p, np.sqrt(2) * z * se, rtol=1e-12)
    # Calibration rescales the prediction intervals about their midpoints by one factor.
    ratio = (cal[:, 1] - cal[:, 0]) / (pred[:, 1] - pred[:, 0])
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-12)
    np.testing.assert_allclose(cal.mean(axis=1), pred.mean(axis=1), rtol=1e-12, atol=1e-12)


def test_fit_refusals_and_core_errors():
    plain, _ = tv.train({"params": tv.Params({"max_depth": 2}), "dtrain": D, "num_boost_round": 2})
    fit = tv.BoulevardInference.fit
    cases = [
        # The binding's refusals come before any model check.
        ((plain, D, HOLD, 1.0, None, 0), TervaneError,
         "pass either holdout rows or a known noise_variance, not both"),
        ((plain, D, None, None, 0, 0), TervaneError, "landmarks must be at least 1, got 0"),
        ((plain, D, None, None, None, 0), IncompatibleModelError,
         "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard`"),
        ((train(SETTINGS, 0), D, None, None, None, 0), IncompatibleModelError,
         "incompatible model for `model`: has no trees (trained for 0 rounds), so its leaf kernel has no rows"),
        ((MODEL, D, None, 0.0, None, 0), TervaneError,
         "invalid parameter `noise`: the noise variance must be finite and > 0, got 0"),
        ((MODEL, dense(X), None, None, None, 0), InvalidDataError, "invalid train: needs labels"),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as e:
            fit(*call)
        assert str(e.value) == text
    assert isinstance(fit(MODEL, dense(X), None, 1, None, 0), tv.BoulevardInference)  # an int noise
    for call, cls in [((MODEL, D, None, "1", None, 0), TypeError), ((MODEL, D, None, None, -1, 0), OverflowError),
                      ((D, D, None, None, None, 0), TypeError), ((MODEL, D, None, None, None), TypeError)]:
        with pytest.raises(cls):
            fit(*call)
    with pytest.raises(TypeError):
        tv.BoulevardInference()

    inf = fit(MODEL, D, None, 1.0, None, 0)
    with pytest.raises(TervaneError, match="^invalid parameter `noise`: calibrated intervals need "
                                           "`NoiseVariance::Holdout` rows$"):
        inf.calibrated_prediction_intervals(DQ, 0.1)
    for alpha, shown in [(0, "0"), (1.0, "1"), (float("nan"), "NaN")]:
        with pytest.raises(TervaneError) as e:
            inf.confidence_intervals(DQ, alpha)
        assert str(e.value) == f"invalid parameter `alpha`: must be in (0, 1), got {shown}"
    with pytest.raises(TypeError, match="argument 'alpha'"):
        inf.prediction_intervals(DQ, "0.1")


def test_signatures_and_lifetime():
    assert tv.BoulevardInference.__doc__ == "The leaf-kernel variance machinery of one Boulevard model."
    assert tv.BoulevardInference.fit.__text_signature__ == "(booster, train, holdout, noise_variance, landmarks, seed)"
    assert tv.BoulevardInference.standard_errors.__text_signature__ == "($self, data)"
    assert tv.BoulevardInference.calibrated_prediction_intervals.__text_signature__ == "($self, data, alpha)"
    assert tv.honest_refit.__text_signature__ == "(booster, values)"
    booster = train(SETTINGS, 4)
    want = booster.predict(DQ, "value")
    inf = tv.BoulevardInference.fit(booster=booster, train=D, holdout=None, noise_variance=None,
                                    landmarks=50, seed=3)
    del booster
    gc.collect()
    assert inf.standard_errors(DQ).shape == (45,)
    p = inf.confidence_intervals(DQ, 0.5).mean(axis=1)
    np.testing.assert_allclose(p, want, rtol=1e-6)


def test_honest_refit():
    before = MODEL.predict(DQ, "value")
    refit = tv.honest_refit(MODEL, HOLD)
    assert isinstance(refit, tv.Booster) and refit is not MODEL
    assert refit.num_trees == MODEL.num_trees
    assert np.array_equal(MODEL.predict(DQ, "value"), before)
    assert not np.array_equal(refit.predict(DQ, "value"), before)
    # Every row in every round, no dropout: the refit on the training rows is the model.
    full = train({"booster": "boulevard", "eta": 0.5, "max_depth": 3}, 10)
    np.testing.assert_allclose(tv.honest_refit(full, D).predict(D, "value"), full.predict(D, "value"), rtol=1e-5, atol=1e-5)
    plain, _ = tv.train({"params": tv.Params({"max_depth": 2}), "dtrain": D, "num_boost_round": 2})
    cases = [
        ((plain, HOLD), IncompatibleModelError,
         "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard` (or "
         "`booster = ebm` with `ebm_boulevard`)"),
        ((MODEL, DQ), InvalidDataError, "invalid values: needs labels"),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as e:
            tv.honest_refit(*call)
        assert str(e.value) == text
    with pytest.raises(TypeError, match="argument 'values'"):
        tv.honest_refit(MODEL, X)
