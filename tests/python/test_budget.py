"""train_with_budget: arguments, refusals, the Booster it returns, and models equal on any pool."""
import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import TervaneError

RNG = np.random.default_rng(3)
X = RNG.standard_normal((6000, 4), dtype=np.float32)
Y = (np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * RNG.standard_normal(6000)).astype(np.float32)
D = tv.DMatrix.dense(X, np.nan, {"categorical": None, "label": Y})


def test_signature_and_docstring():
    assert tv.train_with_budget.__text_signature__ == (
        "(params, dtrain, budget, iteration_limit=None, stopping_rounds=None)")
    assert tv.train_with_budget.__doc__ == (
        "Trains in budget mode (`tervane::training::budget`). There is no\n"
        "round hook, so it is not interruptible.")


def test_trains_a_booster():
    booster = tv.train_with_budget(tv.Params({}), D, 1, iteration_limit=20)
    assert isinstance(booster, tv.Booster)
    assert 1 <= booster.num_trees <= 20
    rmse = np.sqrt(np.mean((booster.predict_rows(X, False) - Y) ** 2))
    assert rmse < 0.9 * np.std(Y)
    # Keywords and positions alike; None is an absent limit.
    again = tv.train_with_budget(params=tv.Params({}), dtrain=D, budget=1.0, iteration_limit=20,
                                 stopping_rounds=None)
    assert again.save("json") == booster.save("json")
    short = tv.train_with_budget(tv.Params({}), D, 1.0, 3, 1)
    assert short.num_trees <= 3


def test_same_model_on_one_and_eight_threads():
    models = [tv.train_with_budget(tv.Params({"nthread": n}), D, 1.5, iteration_limit=8).save("binary")
              for n in (1, 8)]
    assert models[0] == models[1]


@pytest.mark.parametrize("call, error, words", [
    (lambda: tv.train_with_budget(tv.Params({}), D, 5), TervaneError, "`budget`: must be in (0, 5), got 5"),
    (lambda: tv.train_with_budget(tv.Params({}), D, float("nan")), TervaneError, "got NaN"),
    (lambda: tv.train_with_budget(tv.Params({}), D, 1, iteration_limit=0), TervaneError,
     "`iteration_limit`: must be at least 1"),
    (lambda: tv.train_with_budget(tv.Params({}), D, 1, stopping_rounds=0), TervaneError,
     "`stopping_rounds`: must be at least 1"),
    (lambda: tv.train_with_budget(tv.Params({"max_depth": 4}), D, 1), TervaneError,
     "budget mode derives the learning rate, tree shape, and round count itself; leave `max_depth` at the default"),
    (lambda: tv.train_with_budget(tv.Params({"objective": "multi:softprob", "num_class": 3}), D, 1),
     TervaneError, "`multi:softprob` is not supported by budget mode"),
    (lambda: tv.train_with_budget(tv.Params({}), tv.DMatrix.dense(X, np.nan, {"categorical": None}), 1),
     TervaneError, "train_with_budget: dtrain has no labels"),
    (lambda: tv.train_with_budget(tv.Params({}), D, "1"), TypeError, "argument 'budget'"),
    (lambda: tv.train_with_budget(tv.Params({}), D, 1, iteration_limit=-1), OverflowError,
     "argument 'iteration_limit'"),
    (lambda: tv.train_with_budget(tv.Params({}), D, 1, stopping_rounds=1.5), TypeError, "argument 'stopping_rounds'"),
    (lambda: tv.train_with_budget({}, D, 1), TypeError, "argument 'params': expected a Params, got dict"),
    (lambda: tv.train_with_budget(tv.Params({}), X, 1), TypeError, "argument 'dtrain': expected a DMatrix"),
    (lambda: tv.train_with_budget(tv.Params({}), D), TypeError, "budget"),
])
def test_refusals(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)
