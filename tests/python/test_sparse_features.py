"""Features that hold one value or nothing (sparse one-hot data): every histogram tree method
splits rows with a value from rows without, as XGBoost does; dense data trains as before."""
import hashlib
import json

import numpy as np
import pytest
import xgboost as xgb

import tervane._tervane as tv

# The smallest case: one feature that is 1.0 or missing, the label "present".
PRESENT = np.random.default_rng(0).random(1000) < 0.5
ONE = np.where(PRESENT, 1.0, np.nan).astype(np.float32).reshape(-1, 1)


def dense(x, label, categorical=None):
    return tv.DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), np.nan,
                            {"categorical": categorical, "label": label})


def csr(x, label):
    present = ~np.isnan(x)
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(present)[1].astype(np.int64)
    return tv.DMatrix.csr((indptr, indices, x[present].astype(np.float32)), x.shape[1],
                          {"categorical": None, "label": label})


def fit(params, d, rounds=3):
    return tv.train({"params": tv.Params(params), "dtrain": d, "num_boost_round": rounds})[0]


LABEL = PRESENT.astype(np.float32)
TARGETS = np.stack([LABEL, 1 - LABEL], axis=1)
SMALLEST = {
    "hist": lambda: fit({"objective": "binary:logistic", "tree_method": "hist"}, dense(ONE, LABEL)),
    "approx": lambda: fit({"objective": "binary:logistic", "tree_method": "approx"}, dense(ONE, LABEL)),
    "lossguide": lambda: fit({"objective": "binary:logistic", "grow_policy": "lossguide"}, dense(ONE, LABEL)),
    "symmetric": lambda: fit({"objective": "binary:logistic", "grow_policy": "symmetric"}, dense(ONE, LABEL)),
    "quantized": lambda: fit({"objective": "binary:logistic", "use_quantized_grad": True}, dense(ONE, LABEL)),
    "extra trees": lambda: fit({"objective": "binary:logistic", "extra_trees": True}, dense(ONE, LABEL)),
    "categorical, path-smoothed": lambda: fit({"objective": "binary:logistic", "path_smooth": 1.0},
                                              dense(ONE, LABEL, categorical=[0])),
    "ebm": lambda: fit({"objective": "binary:logistic", "booster": "ebm", "max_depth": 2}, dense(ONE, LABEL)),
    "multi-output": lambda: fit({"multi_strategy": "multi_output_tree"}, dense(ONE, TARGETS)),
    "budget": lambda: tv.train_with_budget(tv.Params({"objective": "binary:logistic"}), dense(ONE, LABEL), 1.0,
                                           iteration_limit=5),
    "wgpu": lambda: fit({"objective": "binary:logistic", "device": "wgpu"}, dense(ONE, LABEL)),
}


@pytest.mark.parametrize("name", list(SMALLEST))
def test_one_value_or_missing_splits(name):
    booster = SMALLEST[name]()
    first = booster.predict(dense(ONE, LABEL), "margin", (0, 1)).reshape(len(ONE), -1)
    # The first tree alone parts the groups, in the direction of the label.
    assert first[PRESENT, 0].min() > first[~PRESENT, 0].max()
    if name == "multi-output":
        assert first[PRESENT, 1].max() < first[~PRESENT, 1].min()
    if name == "wgpu":
        cpu = fit({"objective": "binary:logistic", "device": "cpu"}, dense(ONE, LABEL))
        assert booster.save("binary") == cpu.save("binary")


def one_hot(n, seed):
    """Categorical columns expanded to one column per category: 1.0 for the row's category, the
    others absent. The label leans on a few categories of each column, with noise."""
    rng = np.random.default_rng(seed)
    levels = [3, 5, 8, 4, 12]
    codes = np.stack([rng.integers(0, k, n) for k in levels], axis=1)
    effects = [np.random.default_rng(99 + i).normal(0, 1.2, k) for i, k in enumerate(levels)]
    score = sum(effects[i][codes[:, i]] for i in range(len(levels))) + rng.normal(0, 1.0, n)
    x = np.full((n, sum(levels)), np.nan, np.float32)
    offsets = np.cumsum([0] + levels[:-1])
    for i, first in enumerate(offsets):
        x[np.arange(n), first + codes[:, i]] = 1.0
    return x, (score > 0).astype(np.float32)


def test_sparse_one_hot_learns_as_well_as_xgboost():
    x, y = one_hot(6000, 1)
    xt, yt = one_hot(4000, 2)
    params = {"objective": "binary:logistic", "tree_method": "hist", "max_depth": 4, "eta": 0.3, "nthread": 2}
    ours = fit(params, csr(x, y), rounds=20)
    theirs = xgb.train(params, xgb.DMatrix(x, label=y), num_boost_round=20)
    ours_acc = np.mean((ours.predict(csr(xt, yt), "value") > 0.5) == yt)
    theirs_acc = np.mean((theirs.predict(xgb.DMatrix(xt)) > 0.5) == yt)
    assert ours_acc >= theirs_acc > 0.7


# Model bytes of dense data without missing values, one column constant (a single bin), as
# trained before one-bin features were searched. Any change of the native binary format
# changes these too.
DENSE_CASES = {
    "depthwise": ({"grow_policy": "depthwise"}, "9b688acc2a022fea"),
    "lossguide": ({"grow_policy": "lossguide"}, "96ecc265ea06ab65"),
    "symmetric": ({"grow_policy": "symmetric"}, "8788d5d9358a9644"),
    "approx": ({"tree_method": "approx"}, "b48e0de5a9d0a7fc"),
    "extra trees": ({"extra_trees": True}, "a3f19eba0583d430"),
}


@pytest.mark.parametrize("name", list(DENSE_CASES))
def test_dense_data_trains_as_before(name):
    extra, expected = DENSE_CASES[name]
    rng = np.random.default_rng(4)
    x = rng.standard_normal((2000, 4)).astype(np.float32)
    x[:, 2] = 1.0
    y = (x[:, 0] - x[:, 1] * x[:, 3] > 0).astype(np.float32)
    params = {"objective": "binary:logistic", "max_depth": 4, "min_child_weight": 0.0, "nthread": 4, **extra}
    booster = fit(params, dense(x, y), rounds=5)
    assert hashlib.sha256(booster.save("binary")).hexdigest()[:16] == expected


def present_missing_model():
    """Splits on one-value features in both directions: feature 0 (increasing) sends only the
    missing rows left, feature 1 sends the rows with a value left."""
    rng = np.random.default_rng(6)
    n = 3000
    x = np.where(rng.random((n, 3)) < 0.5, 1.0, np.nan).astype(np.float32)
    x[:, 2] = rng.standard_normal(n)
    y = (~np.isnan(x[:, 0]) * 2.0 - ~np.isnan(x[:, 1]) + x[:, 2] * 0.5).astype(np.float32)
    booster = fit({"max_depth": 3, "monotone_constraints": [1, 0, 0]}, dense(x, y), rounds=4)
    nodes = [n for t in json.loads(booster.save("json"))["trees"] for n in t["nodes"] if n["left"] != -1]
    kinds = {(n["split_feature"], n["split_cond"] < -1e38, n["default_left"]) for n in nodes}
    assert {(0, True, True), (1, False, False)} <= kinds
    return booster, x


def test_one_value_splits_predict_alike_compact_and_gpu():
    booster, x = present_missing_model()
    compact = booster.to_compact()
    gpu = booster.to_gpu("wgpu") if tv.GpuModel.available("wgpu") else None
    for d in (dense(x, None), csr(x, None)):
        margin, value = booster.predict(d, "margin"), booster.predict(d, "value")
        assert compact.predict(d, True).tobytes() == margin.tobytes()
        assert compact.predict(d, False).tobytes() == value.tobytes()
        if gpu is not None:
            assert gpu.predict(d, "margin").tobytes() == margin.tobytes()
            assert gpu.predict(d, "value").tobytes() == value.tobytes()


def test_online_update_keeps_one_value_splits():
    """An approximate update that deletes a few rows finds the trees' splits on a one-value
    feature among its candidates and keeps every node."""
    x = np.concatenate([ONE, np.linspace(-1, 1, len(ONE), dtype=np.float32).reshape(-1, 1)], axis=1)
    y = (2 * LABEL + 0.1 * x[:, 1]).astype(np.float32)
    model = tv.OnlineModel.train(tv.Params({"max_depth": 2, "nthread": 2}), dense(x, y), 3,
                                 tv.OnlineParams.approximate(0.5))
    roots = {t["nodes"][0]["split_feature"] for t in json.loads(model.model.save("json"))["trees"]}
    assert roots == {0}
    kept, regrown, refreshed = model.update(None, np.array([1, 2, 3], np.int64))
    assert (regrown, refreshed) == (0, 0) and kept > 3
