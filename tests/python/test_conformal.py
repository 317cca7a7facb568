"""SplitConformal and ConformalizedQuantile over trained boosters: the calibrated quantile
against a sort, interval ends rounded outward, every refusal, lifetimes and threads."""
import gc
import math
import threading
from statistics import NormalDist

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import IncompatibleModelError, InvalidDataError, TervaneError

RNG = np.random.default_rng(28)
X = RNG.standard_normal((400, 4), dtype=np.float32)
Y = (X[:, 0] + 0.5 * X[:, 1] * X[:, 2] + RNG.standard_normal(400)).astype(np.float32)
Y2 = np.stack([Y, -Y], axis=1)


def dense(x, **info):
    return tv.DMatrix.dense(np.ascontiguousarray(x), np.nan, {"categorical": None, **info})


CAL = dense(X, label=Y)
TEST = dense(X[:50])


def fit(params, x=X, y=Y, rounds=15):
    booster, _ = tv.train({"params": tv.Params({"max_depth": 3, **params}), "dtrain": dense(x, label=y),
                           "num_boost_round": rounds})
    return booster


POINT = fit({})
LOWER = fit({"objective": "reg:quantileerror", "quantile_alpha": 0.05})
UPPER = fit({"objective": "reg:quantileerror", "quantile_alpha": 0.95})
BOTH = fit({"objective": "reg:quantileerror", "quantile_alpha": [0.05, 0.95]})
NORMAL = fit({"objective": "dist:normal"})
TWO_TARGETS = fit({}, y=Y2)


def rank(n, alpha):
    return (n + 1) - math.floor(alpha * (n + 1))


def kth(scores, alpha):
    k = rank(len(scores), alpha)
    return math.inf if k > len(scores) else float(np.sort(scores)[k - 1])


def value(booster, data=CAL):
    return booster.predict(data, "value").astype(np.float64)


def split_scores(pred, y=Y):
    return np.abs(y.astype(np.float64) - pred)


def band_scores(lo, hi, y=Y):
    y = y.astype(np.float64)
    return np.maximum(lo - y, y - hi)


def round_down(x):
    """The largest float32 at or below each float64."""
    f = x.astype(np.float32)
    return np.where(f.astype(np.float64) > x, np.nextafter(f, np.float32(-np.inf)), f)


def round_up(x):
    f = x.astype(np.float32)
    return np.where(f.astype(np.float64) < x, np.nextafter(f, np.float32(np.inf)), f)


def normal_band(booster, alpha, data=CAL):
    mu_sigma = value(booster, data)
    lo_z, hi_z = NormalDist().inv_cdf(alpha / 2), NormalDist().inv_cdf(1 - alpha / 2)
    return mu_sigma[:, 0] + mu_sigma[:, 1] * lo_z, mu_sigma[:, 0] + mu_sigma[:, 1] * hi_z


def test_calibrated_quantile_is_the_kth_sorted_score():
    for alpha in (0.05, 0.1, 0.37, 0.5, 0.9):
        split = tv.SplitConformal.calibrate(POINT, CAL, alpha)
        assert split.half_width == kth(split_scores(value(POINT)), alpha)
        two = tv.ConformalizedQuantile.calibrate((LOWER, UPPER), CAL, alpha)
        assert two.correction == kth(band_scores(value(LOWER), value(UPPER)), alpha)
        both = value(BOTH)
        outputs = tv.ConformalizedQuantile.calibrate_outputs(BOTH, (0, 1), CAL, alpha)
        assert outputs.correction == kth(band_scores(both[:, 0], both[:, 1]), alpha)
        # Reversed outputs make a band that is all inside-out: scores are still max(lo - y, y - hi).
        reversed_ = tv.ConformalizedQuantile.calibrate_outputs(BOTH, (1, 0), CAL, alpha)
        assert reversed_.correction == kth(band_scores(both[:, 1], both[:, 0]), alpha)
        for predictor in (split, two, outputs, reversed_):
            assert predictor.alpha == alpha
            assert predictor.n_calibration == 400


@pytest.mark.parametrize("alpha, rows, k", [(0.1, 9, 9), (0.1, 8, None), (0.5, 3, 2), (0.2, 4, 4), (0.2, 3, None)])
def test_rank_examples(alpha, rows, k):
    cal = CAL.select_rows(np.arange(rows, dtype=np.int64))
    scores = split_scores(value(POINT, cal), Y[:rows])
    split = tv.SplitConformal.calibrate(POINT, cal, alpha)
    band = tv.ConformalizedQuantile.calibrate((LOWER, UPPER), cal, alpha)
    assert split.n_calibration == band.n_calibration == rows
    if k is None:
        assert split.half_width == band.correction == math.inf
        for predictor in (split, band):
            intervals = predictor.predict_interval(TEST)
            assert intervals.shape == (50, 2) and intervals.dtype == np.float32
            assert np.all(intervals[:, 0] == -np.inf) and np.all(intervals[:, 1] == np.inf)
    else:
        assert split.half_width == np.sort(scores)[k - 1]


def test_intervals_are_rounded_outward():
    split = tv.SplitConformal.calibrate(POINT, CAL, 0.1)
    q = split.half_width
    p = value(POINT, TEST)
    intervals = split.predict_interval(TEST)
    assert intervals.dtype == np.float32 and intervals.shape == (50, 2) and intervals.flags.c_contiguous
    # p - q is no float32 on many rows: the ends are the nearest float32 outside it.
    assert np.sum((p - q).astype(np.float32).astype(np.float64) != p - q) >= 10
    np.testing.assert_array_equal(intervals[:, 0], round_down(p - q))
    np.testing.assert_array_equal(intervals[:, 1], round_up(q + p))

    cqr = tv.ConformalizedQuantile.calibrate((LOWER, UPPER), CAL, 0.1)
    q = cqr.correction
    lo, hi = value(LOWER, TEST), value(UPPER, TEST)
    intervals = cqr.predict_interval(TEST)
    np.testing.assert_array_equal(intervals[:, 0], round_down(lo - q))
    np.testing.assert_array_equal(intervals[:, 1], round_up(q + hi))


def test_every_calibration_label_within_q_is_covered():
    for predictor in (tv.SplitConformal.calibrate(POINT, CAL, 0.1),
                      tv.ConformalizedQuantile.calibrate((LOWER, UPPER), CAL, 0.1),
                      tv.ConformalizedQuantile.calibrate_distribution(NORMAL, CAL, 0.1)):
        intervals = predictor.predict_interval(CAL)
        covered = (intervals[:, 0] <= Y) & (Y <= intervals[:, 1])
        assert covered.sum() >= rank(400, 0.1)


def test_distribution_band_uses_the_half_alpha_quantiles():
    alpha = 0.2
    cqr = tv.ConformalizedQuantile.calibrate_distribution(NORMAL, CAL, alpha)
    lo, hi = normal_band(NORMAL, alpha)
    expected = kth(band_scores(lo, hi), alpha)
    assert cqr.correction == pytest.approx(expected, abs=1e-5)
    intervals = cqr.predict_interval(TEST)
    lo, hi = normal_band(NORMAL, alpha, TEST)
    np.testing.assert_allclose(intervals[:, 0], lo - cqr.correction, atol=1e-5)
    np.testing.assert_allclose(intervals[:, 1], hi + cqr.correction, atol=1e-5)


def test_constant_model_ties_every_score():
    y = np.full(400, 2.5, np.float32)
    cal = dense(X, label=y)
    constant = fit({"base_score": 1.0}, y=y, rounds=2)
    pred = value(constant)
    assert np.all(pred == pred[0])
    for alpha in (0.1, 0.5, 0.9):
        assert tv.SplitConformal.calibrate(constant, cal, alpha).half_width == abs(2.5 - pred[0])


def test_mapie_agrees_after_a_hand_checked_case():
    from mapie.regression import SplitConformalRegressor
    from sklearn.base import BaseEstimator, RegressorMixin

    class Wrapped(RegressorMixin, BaseEstimator):
        fitted_ = True

        def __init__(self, booster=None):
            self.booster = booster

        def fit(self, x, y):
            return self

        def predict(self, x):
            return self.booster.predict(dense(x.astype(np.float32)), "value").astype(np.float64)

    # By hand: 9 rows at alpha 0.1 take the largest of the 9 scores.
    pred = value(POINT)
    assert tv.SplitConformal.calibrate(POINT, CAL.select_rows(np.arange(9, dtype=np.int64)), 0.1).half_width == \
        split_scores(pred[:9], Y[:9]).max()
    ours = tv.SplitConformal.calibrate(POINT, CAL, 0.1).half_width
    mapie = SplitConformalRegressor(Wrapped(POINT), confidence_level=0.9, prefit=True).conformalize(X, Y)
    lower_upper = mapie.predict_interval(X[:1])[1][0, :, 0]
    theirs = (lower_upper[1] - lower_upper[0]) / 2
    # MAPIE may land one rank higher.
    ranked = np.sort(split_scores(pred))
    k = rank(400, 0.1)
    assert ours == ranked[k - 1]
    assert theirs == pytest.approx(ranked[k - 1], abs=1e-6) or theirs == pytest.approx(ranked[k], abs=1e-6)


def test_argument_refusals():
    def calls(alpha):
        return [
            lambda: tv.SplitConformal.calibrate(POINT, CAL, alpha),
            lambda: tv.ConformalizedQuantile.calibrate((LOWER, UPPER), CAL, alpha),
            lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (0, 1), CAL, alpha),
            lambda: tv.ConformalizedQuantile.calibrate_distribution(NORMAL, CAL, alpha),
        ]

    for alpha, shown in [(0.0, "0"), (1.0, "1"), (float("nan"), "NaN"), (-0.5, "-0.5")]:
        for call in calls(alpha):
            with pytest.raises(TervaneError) as caught:
                call()
            assert type(caught.value) is TervaneError
            assert str(caught.value) == f"invalid parameter `alpha`: miscoverage level must be in (0, 1), got {shown}"
    cases = [
        (lambda: tv.ConformalizedQuantile.calibrate([LOWER, UPPER], CAL, 0.1), TypeError,
         "argument 'models': expected tuple, got list"),
        (lambda: tv.ConformalizedQuantile.calibrate((LOWER, UPPER, UPPER), CAL, 0.1), ValueError,
         "argument 'models': expected tuple of length 2, but got tuple of length 3"),
        (lambda: tv.ConformalizedQuantile.calibrate((LOWER,), CAL, 0.1), ValueError,
         "argument 'models': expected tuple of length 2, but got tuple of length 1"),
        (lambda: tv.ConformalizedQuantile.calibrate((LOWER, 3), CAL, 0.1), TypeError,
         "argument 'models': expected Booster, got int"),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, [0, 1], CAL, 0.1), TypeError,
         "argument 'outputs': expected tuple, got list"),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (0, 1, 2), CAL, 0.1), ValueError,
         "argument 'outputs': expected tuple of length 2, but got tuple of length 3"),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (), CAL, 0.1), ValueError,
         "argument 'outputs': expected tuple of length 2, but got tuple of length 0"),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (0, 1.0), CAL, 0.1), TypeError, "argument 'outputs': "),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (-1, 1), CAL, 0.1), OverflowError,
         "argument 'outputs': "),
        (lambda: tv.SplitConformal.calibrate(CAL, CAL, 0.1), TypeError,
         "argument 'booster': expected Booster, got tervane._tervane.DMatrix"),
        (lambda: tv.SplitConformal.calibrate(POINT, X, 0.1), TypeError,
         "argument 'calibration': expected DMatrix, got numpy.ndarray"),
        (lambda: tv.SplitConformal.calibrate(POINT, CAL, "0.1"), TypeError, "argument 'alpha': "),
        (lambda: tv.ConformalizedQuantile.calibrate_distribution(NORMAL, CAL, None), TypeError, "argument 'alpha': "),
        (lambda: tv.SplitConformal.calibrate(POINT, CAL, 0.1).predict_interval(X), TypeError,
         "argument 'data': expected DMatrix"),
        (lambda: tv.SplitConformal(), TypeError, "cannot create"),
        (lambda: tv.ConformalizedQuantile(), TypeError, "cannot create"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as caught:
            call()
        assert type(caught.value) is exc and str(caught.value).startswith(text)


def test_core_refusals():
    three = fit({}, x=X[:, :3])
    weighted = dense(X, label=Y, weight=np.r_[np.ones(399), 2.0].astype(np.float32))
    cases = [
        # Feature counts are compared before anything is predicted (or alpha checked).
        (lambda: tv.ConformalizedQuantile.calibrate((LOWER, three), CAL, 0.0), TervaneError,
         "dimension mismatch: upper quantile model feature count (expected 4, got 3)"),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (1, 1), CAL, 0.1), TervaneError,
         "invalid parameter `upper_output`: must differ from lower_output"),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (2, 0), CAL, 0.1), IncompatibleModelError,
         "incompatible model for `lower_output`: output index 2 is out of range for a model with 2 outputs"),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (0, 2), CAL, 0.1), IncompatibleModelError,
         "incompatible model for `upper_output`: output index 2 is out of range for a model with 2 outputs"),
        (lambda: tv.SplitConformal.calibrate(NORMAL, CAL, 0.1), IncompatibleModelError,
         "incompatible model for `model`: expected a single-output model, got 2 outputs"),
        (lambda: tv.ConformalizedQuantile.calibrate((BOTH, UPPER), CAL, 0.1), IncompatibleModelError,
         "incompatible model for `model`: expected a single-output model, got 2 outputs"),
        (lambda: tv.SplitConformal.calibrate(POINT, TEST, 0.1), TervaneError,
         "empty dataset: conformal calibration set has no labels"),
        (lambda: tv.ConformalizedQuantile.calibrate_outputs(BOTH, (0, 1), dense(X, label=Y2), 0.1), InvalidDataError,
         "invalid labels: conformal calibration needs one label per row, got a 2-column label matrix"),
        (lambda: tv.SplitConformal.calibrate(POINT, weighted, 0.1), InvalidDataError,
         "invalid weights: conformal calibration does not support non-uniform instance weights"),
        (lambda: tv.SplitConformal.calibrate(TWO_TARGETS, CAL, 0.1), IncompatibleModelError,
         "incompatible model for `model`: expected a single-output model, got 2 outputs"),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as caught:
            call()
        assert str(caught.value) == text
    # Uniform weights of any value are accepted, and change nothing.
    uniform = dense(X, label=Y, weight=np.full(400, 3.0, np.float32))
    assert tv.SplitConformal.calibrate(POINT, uniform, 0.1).half_width == \
        tv.SplitConformal.calibrate(POINT, CAL, 0.1).half_width
    # With Q = +inf the band is still checked at prediction; prediction errors pass through.
    small = CAL.select_rows(np.arange(5, dtype=np.int64))
    unbounded = tv.ConformalizedQuantile.calibrate((LOWER, UPPER), small, 0.1)
    assert unbounded.correction == math.inf
    with pytest.raises(TervaneError):
        unbounded.predict_interval(dense(X[:, :3]))
    with pytest.raises(TervaneError):
        tv.SplitConformal.calibrate(POINT, CAL, 0.1).predict_interval(dense(X[:, :3]))


def test_objects_outlive_their_boosters_and_serve_threads():
    lower = fit({"objective": "reg:quantileerror", "quantile_alpha": 0.1})
    upper = fit({"objective": "reg:quantileerror", "quantile_alpha": 0.9})
    point = fit({})
    band = tv.ConformalizedQuantile.calibrate((lower, upper), CAL, 0.2)
    split = tv.SplitConformal.calibrate(point, CAL, 0.2)
    expected = [band.predict_interval(CAL), split.predict_interval(CAL)]
    del lower, upper, point
    gc.collect()
    results = []

    def work():
        for _ in range(20):
            results.append([band.predict_interval(CAL), split.predict_interval(CAL)])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 80
    for got in results:
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)


def test_docstrings():
    sc, cq = tv.SplitConformal, tv.ConformalizedQuantile
    cases = [
        (sc, "Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\nmodel."),
        (cq, "Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` adjusted\nto `[q_lo(x) - Q, q_hi(x) + Q]`."),
        (sc.calibrate, "Calibrates `booster` on the labelled rows of `calibration` at\nmiscoverage `alpha`."),
        (cq.calibrate, "A band from two single-output quantile models."),
        (cq.calibrate_outputs, "A band from outputs `outputs = (lower, upper)` of one model."),
        (cq.calibrate_distribution, "A band from a `dist:*` model's `alpha / 2` and `1 - alpha / 2`\nquantiles."),
    ]
    for obj, doc in cases:
        assert obj.__doc__ == doc
    signatures = [
        (sc.calibrate, "(booster, calibration, alpha)"),
        (sc.predict_interval, "($self, data)"),
        (cq.calibrate, "(models, calibration, alpha)"),
        (cq.calibrate_outputs, "(booster, outputs, calibration, alpha)"),
        (cq.calibrate_distribution, "(booster, calibration, alpha)"),
        (cq.predict_interval, "($self, data)"),
    ]
    for method, signature in signatures:
        assert method.__text_signature__ == signature
    for prop in ("half_width", "alpha", "n_calibration"):
        assert getattr(sc, prop).__doc__ is None
    for prop in ("correction", "alpha", "n_calibration"):
        assert getattr(cq, prop).__doc__ is None
