"""Params: value conversion, the one-value XGBoost keys, aliases, refusals and to_dict."""
import collections.abc
import enum
import sys
import types

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import TervaneError

P = tv.Params
NAN = float("nan")
DEFAULTS = P({}).to_dict()
ONE_VALUE_KEYS = {"updater", "feature_selector", "lambdarank_pair_method", "max_cat_to_onehot",
                  "max_cat_threshold"}


def nested(depth, innermost=None):
    """`depth` lists, one inside the other."""
    value = [] if innermost is None else innermost
    for _ in range(depth - 1):
        value = [value]
    return value


def self_containing():
    loop = []
    loop.append(loop)
    return loop


class SelfToList:
    def tolist(self):
        return self


class EndlessToList:
    def tolist(self):
        return EndlessToList()


class FailingToList:
    def tolist(self):
        raise RuntimeError("tolist failed")


class FailingAttribute:
    @property
    def tolist(self):
        raise KeyError("no tolist here")


class Pairs(collections.abc.Mapping):
    """A mapping that is no dict, giving its items in the order they were passed."""

    def __init__(self, *pairs):
        self._pairs = pairs

    def __getitem__(self, key):
        return dict(self._pairs)[key]

    def __iter__(self):
        return iter(k for k, _ in self._pairs)

    def __len__(self):
        return len(self._pairs)


# (params, exception class, exact text)
REFUSALS = [
    # the argument itself
    ([("eta", 0.1)], TypeError, "params must be a mapping, got list"),
    (None, TypeError, "params must be a mapping, got NoneType"),
    ({1: 0.1}, TypeError, "parameter names must be str, got 1"),
    ({b"eta": 0.1}, TypeError, "parameter names must be str, got b'eta'"),
    # first pass: keys and values, item by item
    ({"missing": NAN}, TervaneError,
     "`missing` is not a training parameter: pass it to DMatrix(data, missing=...)"),
    ({"seed": NAN, "missing": 1}, TervaneError, "parameter `seed` must be finite, got NaN"),
    ({"eta": float("inf")}, TervaneError, "parameter `eta` must be finite, got inf"),
    ({"eta": np.float64("-inf")}, TervaneError, "parameter `eta` must be finite, got -inf"),
    ({"quantile_alpha": [0.5, np.float32("nan")]}, TervaneError,
     "parameter `quantile_alpha` must be finite, got NaN"),
    ({"seed": 2**64}, TervaneError,
     "parameter `seed`: 18446744073709551616 does not fit in 64 bits"),
    ({"seed": -(2**63) - 1}, TervaneError,
     "parameter `seed`: -9223372036854775809 does not fit in 64 bits"),
    ({"eta": {"value": 0.1}}, TypeError, "parameter `eta` has unsupported type dict"),
    ({"eta": {0.1}}, TypeError, "parameter `eta` has unsupported type set"),
    ({"objective": b"reg:squarederror"}, TypeError,
     "parameter `objective` has unsupported type bytes"),
    ({"eta": 1j}, TypeError, "parameter `eta` has unsupported type complex"),
    ({"eta": SelfToList()}, TypeError, "parameter `eta` has unsupported type SelfToList"),
    ({"eval_metric": ["rmse", object()]}, TypeError,
     "parameter `eval_metric` has unsupported type object"),
    ({"eta": FailingToList()}, RuntimeError, "tolist failed"),
    ({"eta": FailingAttribute()}, KeyError, "'no tolist here'"),
    # every value is converted before any key is looked at
    ({"max_cat_threshold": 128, "eta": NAN}, TervaneError,
     "parameter `eta` must be finite, got NaN"),
    ({"etaa": 0.1, "seed": 2**64}, TervaneError,
     "parameter `seed`: 18446744073709551616 does not fit in 64 bits"),
    # nesting
    ({"eval_metric": self_containing()}, TervaneError,
     "parameter `eval_metric` is nested deeper than 128 levels"),
    ({"interaction_constraints": (self_containing(),)}, TervaneError,
     "parameter `interaction_constraints` is nested deeper than 128 levels"),
    ({"eval_metric": nested(129)}, TervaneError,
     "parameter `eval_metric` is nested deeper than 128 levels"),
    ({"eta": EndlessToList()}, TervaneError, "parameter `eta` is nested deeper than 128 levels"),
    # the settings implemented at one value
    ({"max_cat_to_onehot": 4.0}, TervaneError,
     "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 4.0"),
    ({"max_cat_to_onehot": np.float64(4.0)}, TervaneError,
     "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 4.0"),
    ({"max_cat_to_onehot": True}, TervaneError,
     "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got true"),
    ({"max_cat_threshold": 128}, TervaneError,
     "invalid parameter `max_cat_threshold`: is only implemented as 64, got 128"),
    ({"max_cat_threshold": [64]}, TervaneError,
     "invalid parameter `max_cat_threshold`: is only implemented as 64, got [64]"),
    ({"updater": "shotgun", "booster": "gblinear"}, TervaneError,
     'invalid parameter `updater`: is only implemented as "coord_descent", got "shotgun"'),
    ({"feature_selector": None}, TervaneError,
     'invalid parameter `feature_selector`: is only implemented as "cyclic", got null'),
    ({"lambdarank_pair_method": "mean", "objective": "rank:ndcg"}, TervaneError,
     'invalid parameter `lambdarank_pair_method`: is only implemented as "topk", got "mean"'),
    # ... accepted, but not applying to the finished parameters
    ({"updater": "coord_descent"}, TervaneError,
     "invalid parameter `updater`: `coord_descent` is gblinear's updater; "
     "tree boosters take no `updater`"),
    ({"feature_selector": "cyclic", "booster": "dart"}, TervaneError,
     "invalid parameter `feature_selector`: is gblinear's coordinate selection; "
     "tree boosters take no `feature_selector`"),
    ({"lambdarank_pair_method": "topk", "objective": "rank:xendcg"}, TervaneError,
     "invalid parameter `lambdarank_pair_method`: applies only to the LambdaMART "
     "`rank:*` objectives"),
    ({"lambdarank_pair_method": "topk", "updater": "coord_descent"}, TervaneError,
     "invalid parameter `lambdarank_pair_method`: applies only to the LambdaMART "
     "`rank:*` objectives"),
    # the schema, key by key
    ({"eta": 0.1, "learning_rate": 0.2}, TervaneError,
     "invalid parameter `eta`: is set twice (through an alias)"),
    ({"reg_alpha": 0.1, "alpha": 0.2}, TervaneError,
     "invalid parameter `alpha`: is set twice (through an alias)"),
    ({"updatr": "coord_descent"}, TervaneError,
     "unknown parameter `updatr` (did you mean `updater`?)"),
    ({"eta": True}, TervaneError,
     "invalid parameter `eta`: invalid type: boolean `true`, expected f64"),
    ({"max_depth": np.float64(3.0)}, TervaneError,
     "invalid parameter `max_depth`: invalid type: floating point `3.0`, expected usize"),
    ({"seed": -1}, TervaneError, "invalid parameter `seed`: invalid value: integer `-1`, expected u64"),
    # 128 nested lists pass the conversion; the schema judges them
    ({"eval_metric": nested(128)}, TervaneError,
     "invalid parameter `eval_metric`: invalid type: sequence, expected a string"),
    # validation of the finished parameters
    ({"learning_rate": -1.0}, TervaneError, "invalid parameter `eta`: must be > 0, got -1"),
]


@pytest.mark.parametrize("params, cls, text", REFUSALS)
def test_refusals(params, cls, text):
    with pytest.raises(cls) as caught:
        P(params)
    assert type(caught.value) is cls
    assert str(caught.value) == text


def test_items_are_taken_in_the_mappings_own_order():
    with pytest.raises(TervaneError, match="^`missing` is not"):
        P(Pairs(("missing", NAN), ("seed", NAN)))
    with pytest.raises(TervaneError, match="^parameter `seed` must be finite"):
        P(Pairs(("seed", NAN), ("missing", NAN)))


def test_mappings_that_are_not_dicts():
    assert P(Pairs(("learning_rate", 0.5))).to_dict()["eta"] == 0.5
    assert P(types.MappingProxyType({"max_depth": 3})).to_dict()["max_depth"] == 3


def test_failing_mapping_check_is_reported_and_refused(monkeypatch):
    class Opaque:
        @property
        def __class__(self):
            raise RuntimeError("class lookup failed")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with pytest.raises(TypeError, match="^params must be a mapping, got Opaque$"):
        P(Opaque())
    assert [type(r.exc_value) for r in reported] == [RuntimeError]


def test_argument_by_keyword_and_signature():
    assert P(params={"max_depth": 2}).to_dict()["max_depth"] == 2
    assert P.__text_signature__ == "(params)"
    assert P.__doc__ == "Validated training parameters."
    assert P.to_dict.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        P()


class Small(enum.IntEnum):
    THREE = 3


class Ratio(float):
    pass


class Names(list):
    pass


# (params, the settings to_dict shows for them)
CONVERSIONS = [
    ({"learning_rate": 0.5}, {"eta": 0.5}),
    ({"eta": 1}, {"eta": 1.0}),
    ({"eta": np.float32(0.5)}, {"eta": 0.5}),
    ({"eta": np.array(0.25)}, {"eta": 0.25}),
    ({"eta": Ratio(0.5)}, {"eta": 0.5}),
    ({"max_depth": Small.THREE}, {"max_depth": 3}),
    ({"max_depth": np.uint8(3)}, {"max_depth": 3}),
    ({"seed": 2**64 - 1}, {"seed": 2**64 - 1}),
    ({"random_state": np.uint64(2**64 - 1)}, {"seed": 2**64 - 1}),
    ({"extra_trees": np.bool_(True)}, {"extra_trees": True}),
    ({"tree_method": np.str_("hist")}, {"tree_method": "hist"}),
    ({"eval_metric": Names(["rmse", "mae"])}, {"eval_metric": ["rmse", "mae"]}),
    ({"eval_metric": ("rmse",)}, {"eval_metric": ["rmse"]}),
    ({"objective": "reg:quantileerror", "quantile_alpha": np.array([0.1, 0.9])},
     {"quantile_alpha": [0.1, 0.9]}),
    ({"interaction_constraints": np.array([[0, 1], [2, 3]])},
     {"interaction_constraints": [[0, 1], [2, 3]]}),
    ({"interaction_constraints": [(0, np.int64(1)), np.array([2])]},
     {"interaction_constraints": [[0, 1], [2]]}),
    ({"monotone_constraints": np.array([1, 0, -1])}, {"monotone_constraints": [1, 0, -1]}),
    ({"base_score": None}, {}),
]


@pytest.mark.parametrize("params, shown", CONVERSIONS)
def test_conversions(params, shown):
    d = P(params).to_dict()
    assert {k: d[k] for k in shown} == shown
    for key, value in shown.items():
        assert type(d[key]) is type(value)


@pytest.mark.parametrize("params", [
    {"max_cat_to_onehot": 4},
    {"max_cat_to_onehot": np.int64(4)},
    {"max_cat_threshold": np.array(64)},
    {"updater": "coord_descent", "booster": "gblinear", "feature_selector": "cyclic"},
    {"lambdarank_pair_method": "topk", "objective": "rank:pairwise"},
    {"lambdarank_pair_method": "topk", "objective": "rank:ndcg"},
    {"lambdarank_pair_method": "topk", "objective": "rank:map"},
])
def test_one_value_settings_are_accepted_and_dropped(params):
    rest = {k: v for k, v in params.items() if k not in ONE_VALUE_KEYS}
    assert P(params).to_dict() == P(rest).to_dict()


def test_to_dict_keys_are_sorted_canonical_names():
    d = P({"learning_rate": 0.5, "reg_lambda": 2, "n_jobs": 3}).to_dict()
    assert list(d) == sorted(d)
    assert (d["eta"], d["lambda"], d["nthread"]) == (0.5, 2.0, 3)
    assert not {"learning_rate", "reg_lambda", "n_jobs"} & d.keys()
    assert list(DEFAULTS) == sorted(DEFAULTS)
    assert P({}).to_dict() is not P({}).to_dict()


@pytest.mark.parametrize("params", [
    {},
    {"booster": "dart", "rate_drop": 0.1, "skip_drop": 0.2, "one_drop": True},
    {"objective": "multi:softprob", "num_class": 3, "eval_metric": "mlogloss"},
    {"monotone_constraints": "(1,0,-1)", "interaction_constraints": "[[0, 1], [2]]",
     "base_score": 0.5, "max_delta_step": 0.7},
    {"seed": 2**64 - 1, "extra_trees": True, "extra_seed": 9, "linear_tree": True,
     "linear_lambda": 0.1},
    {"objective": "reg:quantileerror", "quantile_alpha": 0.5},
    {"objective": "rank:ndcg", "lambdarank_num_pair_per_sample": 8, "subsample": 0.5,
     "bagging_by_query": True},
    {"booster": "gblinear", "updater": "coord_descent"},
    {"use_quantized_grad": True, "num_grad_quant_bins": 8},
    {"langevin": True, "diffusion_temperature": 0.5},
    {"booster": "boulevard", "boulevard_truncation": 0.5},
    {"model_shrink_rate": 0.01, "model_shrink_mode": "decreasing"},
    {"process_type": "update", "refresh_leaf": False},
])
def test_to_dict_round_trip(params):
    d = P(params).to_dict()
    assert P(d).to_dict() == d
