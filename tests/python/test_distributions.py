"""Booster.predict_distribution and the Distributions class, with scipy.stats as the oracle."""
import math

import numpy as np
import pytest
from scipy import integrate, stats

import tervane._tervane as tv
from tervane._exceptions import IncompatibleModelError, TervaneError

RNG = np.random.default_rng(11)
X = RNG.standard_normal((120, 3)).astype(np.float32)
SCALE = np.exp(0.5 * X[:, 1])
LABELS = {
    "dist:normal": 2.0 * X[:, 0] + SCALE * RNG.standard_normal(120),
    "dist:lognormal": np.exp(0.5 * X[:, 0] + 0.4 * SCALE * RNG.standard_normal(120)),
    "dist:gamma": RNG.gamma(2.0 + X[:, 1] ** 2, np.exp(0.3 * X[:, 0])),
    "dist:poisson": RNG.poisson(np.exp(1.0 + 0.5 * X[:, 0])).astype(float),
    "dist:negbinomial": RNG.negative_binomial(3.0, 3.0 / (3.0 + np.exp(1.5 + 0.5 * X[:, 0]))).astype(float),
}
PARAM_NAMES = {
    "dist:normal": ["mu", "sigma"],
    "dist:lognormal": ["mu", "sigma"],
    "dist:gamma": ["mean", "shape"],
    "dist:poisson": ["rate"],
    "dist:negbinomial": ["mean", "size"],
}
COUNTS = {"dist:poisson", "dist:negbinomial"}


def dense(x, **info):
    return tv.DMatrix.dense(x, np.nan, {"categorical": None, **info})


def fit(objective, rounds=8):
    d = dense(X, label=LABELS[objective].astype(np.float32))
    booster, _ = tv.train({"params": tv.Params({"objective": objective, "max_depth": 2}), "dtrain": d,
                           "num_boost_round": rounds})
    return booster


MODELS = {name: fit(name) for name in LABELS}


def scipy_of(family, params):
    a = params[:, 0]
    b = params[:, 1] if params.shape[1] > 1 else None
    if family == "dist:normal":
        return stats.norm(a, b)
    if family == "dist:lognormal":
        return stats.lognorm(s=b, scale=np.exp(a))
    if family == "dist:gamma":
        return stats.gamma(a=b, scale=a / b)
    if family == "dist:poisson":
        return stats.poisson(a)
    return stats.nbinom(n=b, p=b / (b + a))


def natural_params(family, margins):
    """The parameters the model's margins stand for (exp of the clamped log-parameters)."""
    m = margins.astype(np.float64).reshape(len(margins), -1)
    ex = np.vectorize(math.exp)(np.clip(m, -30.0, 30.0))  # libm's exp, as the core's
    if family in ("dist:normal", "dist:lognormal"):
        return np.column_stack([m[:, 0], ex[:, 1]])
    return ex


def distributions(family):
    """Trained rows, then rows whose margins are shifted by hand-set base margins."""
    booster = MODELS[family]
    width = booster.num_outputs
    shift = np.linspace(-2.0, 2.5, len(X) * width).reshape(len(X), width).astype(np.float32)
    if family == "dist:normal":
        shift[:, 0] *= 4.0
    if family == "dist:lognormal":
        shift[:, 1] = np.minimum(shift[:, 1], 0.7)  # keeps the tail integrable by quad
    plain = dense(X)
    base = booster.predict(plain, "margin").reshape(len(X), width)
    shifted = dense(X, base_margin=(base + shift).reshape(-1))
    for d in (plain, shifted):
        yield booster, d


@pytest.mark.parametrize("family", list(LABELS))
def test_against_scipy(family):
    for booster, d in distributions(family):
        dist = booster.predict_distribution(d)
        assert dist.family == family and dist.param_names == PARAM_NAMES[family] and len(dist) == len(X)
        params = dist.params
        assert params.dtype == np.float64 and params.shape == (len(X), len(PARAM_NAMES[family]))
        np.testing.assert_array_equal(params, natural_params(family, booster.predict(d, "margin")))
        ref = scipy_of(family, params)
        np.testing.assert_allclose(dist.mean(), ref.mean(), rtol=1e-12)
        np.testing.assert_allclose(dist.variance(), ref.var(), rtol=1e-10)
        np.testing.assert_array_equal(dist.std(), np.sqrt(dist.variance()))
        y = LABELS[family][::-1].copy()
        np.testing.assert_allclose(dist.cdf(y), ref.cdf(y), rtol=1e-10, atol=1e-15)
        logp = ref.logpmf(y) if family in COUNTS else ref.logpdf(y)
        np.testing.assert_allclose(dist.log_prob(y), logp, rtol=1e-10, atol=1e-12)
        for q in (0.05, 0.25, 0.5, 0.9):
            got, want = dist.quantile(q), ref.ppf(q)
            if family in COUNTS:
                # Equal unless q is within rounding of a cdf value at either candidate.
                near = np.isclose(ref.cdf(want), q, rtol=0, atol=1e-12) | np.isclose(
                    ref.cdf(want - 1), q, rtol=0, atol=1e-12)
                assert np.array_equal(got[~near], want[~near])
            else:
                np.testing.assert_allclose(got, want, rtol=1e-9)
        np.testing.assert_array_equal(dist.interval(0.5), np.column_stack([dist.quantile(0.25), dist.quantile(0.75)]))


def crps_oracle(family, ref, y):
    """The integral of (F(t) - 1{t >= y})^2; a sum over the support for the count families."""
    if family in COUNTS:
        k = np.arange(0, int(ref.ppf(1 - 1e-16).item()) + 2)
        return float(np.sum((ref.cdf(k) - (k >= y)) ** 2))
    low = 0.0 if family in ("dist:lognormal", "dist:gamma") else -np.inf
    below = integrate.quad(lambda t: ref.cdf(t).item() ** 2, low, y, epsabs=1e-13, epsrel=1e-11, limit=200)[0]
    above = integrate.quad(lambda t: ref.sf(t).item() ** 2, y, np.inf, epsabs=1e-13, epsrel=1e-11, limit=200)[0]
    return below + above


@pytest.mark.parametrize("family", list(LABELS))
def test_crps_against_integral(family):
    for booster, d in distributions(family):
        dist = booster.predict_distribution(d)
        rows = np.arange(0, len(X), 17)
        full_y = LABELS[family].copy()
        got = dist.crps(full_y)[rows]
        params = dist.params[rows]
        want = [crps_oracle(family, scipy_of(family, params[i:i + 1]), full_y[r]) for i, r in enumerate(rows)]
        np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-12)


def test_object_and_members():
    dist = MODELS["dist:gamma"].predict_distribution(dense(X[:3]))
    assert repr(dist) == "Distributions(family='dist:gamma', rows=3)"
    assert len(dist) == 3
    assert dist.param_names is not dist.param_names
    with pytest.raises(TypeError):
        tv.Distributions()
    with pytest.raises(AttributeError):
        dist.family = "dist:normal"
    with pytest.raises(AttributeError):
        dist.extra = 1
    assert np.isnan(dist.quantile(1.5)).all()
    np.testing.assert_array_equal(dist.interval(0.0), np.column_stack([dist.quantile(0.5)] * 2))
    # Huge coverages give NaN ends without overflowing to inf on the upper level.
    assert np.isnan(dist.interval(1.7e308)).all() and np.isnan(dist.interval(math.nan)).all()
    assert MODELS["dist:poisson"].predict_distribution(dense(X[:2])).params.shape == (2, 1)
    assert dist.quantile(q=np.float32(0.5)).dtype == np.float64


def test_lognormal_moments_by_formula():
    # One tree and a base margin that cancels its leaf exactly: mu = 0 and sigma = exp(0) = 1.
    booster = MODELS["dist:lognormal"].slice(0, 1, 1)
    leaf = booster.predict(dense(X[:1], base_margin=np.zeros(2, np.float32)), "margin").reshape(-1)
    dist = booster.predict_distribution(dense(X[:1], base_margin=-leaf))
    np.testing.assert_array_equal(dist.params, [[0.0, 1.0]])
    assert dist.mean()[0] == math.exp(0.5)
    np.testing.assert_allclose(dist.variance()[0], (math.e - 1) * math.e, rtol=1e-15)


def test_observations_conversion():
    dist = MODELS["dist:normal"].predict_distribution(dense(X[:5]))
    y = np.array([0.5, -1.0, 2.0, 0.0, 3.0])
    want = dist.cdf(y)
    wide = np.zeros(10)
    wide[::2] = y
    swapped = y.astype(">f8")
    unaligned = np.frombuffer(b"\0" + y.tobytes(), dtype=np.float64, count=5, offset=1)
    for same in (list(y), y.astype(np.float32).astype(np.float64), wide[::2], swapped, unaligned,
                 np.ascontiguousarray(y[::-1])[::-1]):
        np.testing.assert_array_equal(dist.cdf(same), want)
    np.testing.assert_array_equal(dist.cdf(y.astype(np.float32)), dist.cdf(y.astype(np.float32).astype(float)))
    np.testing.assert_array_equal(dist.log_prob(np.broadcast_to(np.float64(1.0), (5,))),
                                  dist.log_prob(np.ones(5)))
    for method in (dist.cdf, dist.log_prob, dist.crps):
        with pytest.raises(TervaneError, match=r"^y has 6 values for 5 distributions$"):
            method(np.zeros(6))
    for bad in (np.zeros((5, 1)), "abc", 3.0, ["a"] * 5):
        with pytest.raises(TypeError, match="argument 'y'"):
            dist.cdf(bad)
    with pytest.raises(TypeError, match="argument 'q'"):
        dist.quantile("0.5")
    with pytest.raises(TypeError, match="argument 'coverage'"):
        dist.interval(None)


def test_predict_distribution_refusals_and_ranges():
    regression, _ = tv.train({"params": tv.Params({"objective": "reg:squarederror"}),
                              "dtrain": dense(X, label=LABELS["dist:normal"].astype(np.float32)),
                              "num_boost_round": 2})
    # The objective refusal comes before the dataset is looked at.
    with pytest.raises(IncompatibleModelError, match=r"`reg:squarederror` does not predict distributions"):
        regression.predict_distribution(dense(np.ascontiguousarray(X[:, :2])))
    gamma = MODELS["dist:gamma"]
    with pytest.raises(TervaneError, match="prediction feature count"):
        gamma.predict_distribution(dense(np.ascontiguousarray(X[:, :2])))
    with pytest.raises(TypeError, match="argument 'data'"):
        gamma.predict_distribution(X)
    whole = gamma.predict_distribution(dense(X), iteration_range=(0, 0)).params
    np.testing.assert_array_equal(whole, gamma.predict_distribution(dense(X)).params)
    first = gamma.predict_distribution(dense(X), (0, 1)).params
    np.testing.assert_array_equal(first, natural_params("dist:gamma", gamma.predict(dense(X), "margin", (0, 1))))
    assert tv.Booster.predict_distribution.__text_signature__ == "($self, data, iteration_range=None)"
    assert tv.Booster.predict_distribution.__doc__.endswith(
        "The distribution a `dist:*` model predicts for every row.")
    for name in ("mean", "variance", "std", "quantile", "interval", "cdf", "log_prob", "crps"):
        doc = getattr(tv.Distributions, name).__doc__
        assert "float64" in doc and "``(rows" in doc
    assert tv.Distributions.crps.__text_signature__ == "($self, y)"
    assert "Booster.predict_distribution" in tv.Distributions.__doc__
