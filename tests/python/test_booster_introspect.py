"""Booster.model_info, feature_importance and the ebm and boulevard records."""
import json
import math

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import TervaneError

RNG = np.random.default_rng(5)
X = RNG.standard_normal((200, 4)).astype(np.float32)
X[:, 2] = RNG.integers(0, 6, 200)
X[RNG.random(X.shape) < 0.06] = np.nan
SIGNAL = np.nan_to_num(X[:, 0]) + (np.nan_to_num(X[:, 2]) % 2)
Y = SIGNAL.astype(np.float32)
CLASS3 = np.digitize(SIGNAL, [0.0, 1.0]).astype(np.float32)


def dense(x, categorical=None, **info):
    return tv.DMatrix.dense(x, np.nan, {"categorical": categorical, **info})


def fit(params, label=Y, categorical=None, rounds=4):
    d = dense(X, categorical, label=label)
    booster, _ = tv.train({"params": tv.Params({"max_depth": 3, **params}), "dtrain": d, "num_boost_round": rounds})
    return booster


MODELS = {
    "binary": fit({"objective": "binary:logistic"}, (Y > 0.5).astype(np.float32)),
    "dart": fit({"booster": "dart", "rate_drop": 0.5, "seed": 3}),
    "linear_leaves": fit({"linear_tree": True}),
    "vector": fit({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"}, CLASS3),
    "categorical": fit({}, categorical=[2]),
    "parallel": fit({"objective": "multi:softprob", "num_class": 2, "num_parallel_tree": 2},
                    (Y > 0.5).astype(np.float32), rounds=3),
}


def edited(booster, **fields):
    doc = json.loads(booster.save("json"))
    doc.update(fields)
    return tv.Booster.load(json.dumps(doc).encode(), "json")


def leaf_of(tree, row):
    i = 0
    while tree["left"][i] != -1:
        v = row[tree["feature"][i]]
        if np.isnan(v):
            left = tree["default_left"][i]
        elif tree["categorical"][i]:
            left = int(v) in tree["categories"][i]
        else:
            left = v < tree["threshold"][i]
        i = tree["left"][i] if left else tree["right"][i]
    return i


def leaf_output(tree, i, row):
    lin = tree["linear"]
    if lin is None:
        return tree["value"][i]
    total = lin["intercept"][i]
    for k in range(lin["offsets"][i], lin["offsets"][i + 1]):
        v = row[lin["features"][k]]
        if np.isnan(v):
            return tree["value"][i]
        total += lin["coefficients"][k] * np.float64(v)
    return np.float32(total)


def walk(info, x):
    """Margins from the arrays alone: base margins plus the f32 product weight x leaf, tree by tree."""
    margins = np.tile(info["base_margins"], (len(x), 1))
    for tree, w, out in zip(info["trees"], info["tree_weights"], info["tree_outputs"]):
        for r, row in enumerate(x):
            i = leaf_of(tree, row)
            if info["vector_leaves"]:
                margins[r] = margins[r] + w * tree["value"][i]
            else:
                margins[r, out] = margins[r, out] + w * leaf_output(tree, i, row)
    return margins


@pytest.mark.parametrize("name", list(MODELS))
def test_walk_reproduces_margins(name):
    booster = MODELS[name]
    info = booster.model_info()
    cat = [2] if name == "categorical" else None
    want = booster.predict(dense(X, cat), "margin").reshape(len(X), -1)
    assert np.array_equal(walk(info, X), want)
    n_trees = booster.num_trees
    assert info["tree_weights"].dtype == np.float32 and info["tree_weights"].shape == (n_trees,)
    assert info["tree_outputs"].dtype == np.int32 and info["tree_outputs"].shape == (n_trees,)
    for tree in info["trees"]:
        n = len(tree["left"])
        for key, dtype in [("left", np.int32), ("right", np.int32), ("feature", np.int32), ("threshold", np.float32),
                           ("default_left", np.bool_), ("categorical", np.bool_), ("cover", np.float32),
                           ("gain", np.float32)]:
            assert tree[key].dtype == dtype and tree[key].shape == (n,), key
        leaf = tree["left"] == -1
        assert (tree["feature"][leaf] == -1).all() and np.isnan(tree["threshold"][leaf | tree["categorical"]]).all()
        assert len(tree["categories"]) == n and all(c.dtype == np.int32 and c.ndim == 1 for c in tree["categories"])
        assert np.isnan(tree["value"][~leaf]).all() and not np.isnan(tree["value"][leaf]).any()


def test_model_info_layout():
    info = MODELS["parallel"].model_info()
    assert list(info) == ["objective", "num_features", "num_outputs", "num_targets", "num_class",
                          "num_parallel_tree", "trees_per_iteration", "num_boosted_rounds", "best_iteration",
                          "base_margins", "vector_leaves", "linear_leaves", "tree_weights", "tree_outputs",
                          "gblinear", "shrinkage", "trees"]
    assert list(info["trees"][0]) == ["left", "right", "feature", "threshold", "default_left", "categorical",
                                      "categories", "value", "cover", "gain", "linear"]
    assert (info["objective"], info["num_features"], info["num_outputs"], info["num_class"]) == (
        "multi:softprob", 4, 2, 2)
    assert (info["trees_per_iteration"], info["num_boosted_rounds"], len(info["trees"])) == (4, 3, 12)
    assert info["tree_outputs"].tolist() == [0, 0, 1, 1] * 3
    assert info["best_iteration"] is None and info["gblinear"] is None and info["shrinkage"] is None
    assert info["base_margins"].dtype == np.float32 and info["base_margins"].shape == (2,)
    assert info["vector_leaves"] is False and info["linear_leaves"] is False

    vector = MODELS["vector"].model_info()
    assert vector["vector_leaves"] is True and (vector["tree_outputs"] == 0).all()
    tree = vector["trees"][0]
    assert tree["value"].shape == (len(tree["left"]), 3) and np.isnan(tree["value"][tree["left"] != -1]).all()

    cat = MODELS["categorical"].model_info()
    sets = [(t["categories"][i], t["threshold"][i]) for t in cat["trees"] for i in range(len(t["left"]))
            if t["categorical"][i]]
    assert sets and all(len(c) > 0 and np.isnan(th) for c, th in sets)
    assert all(len(t["categories"][i]) == 0 for t in cat["trees"] for i in range(len(t["left"]))
               if not t["categorical"][i])

    lin = MODELS["linear_leaves"].model_info()
    assert lin["linear_leaves"] is True
    with_linear = [t for t in lin["trees"] if t["linear"] is not None]
    assert with_linear
    for t in with_linear:
        l = t["linear"]
        assert list(l) == ["intercept", "offsets", "features", "coefficients"]
        n = len(t["left"])
        assert l["intercept"].dtype == np.float64 and l["intercept"].shape == (n,)
        assert l["offsets"].dtype == np.int64 and l["offsets"].shape == (n + 1,) and l["offsets"][0] == 0
        assert l["offsets"][-1] == len(l["features"]) == len(l["coefficients"])
        assert l["features"].dtype == np.int32 and l["coefficients"].dtype == np.float64
    assert MODELS["binary"].model_info()["trees"][0]["linear"] is None
    # Fresh objects every call.
    a, b = MODELS["binary"].model_info(), MODELS["binary"].model_info()
    assert a["trees"][0]["left"] is not b["trees"][0]["left"] and a == a


def test_model_info_records_and_single_leaf():
    base = MODELS["binary"]
    doc = json.loads(base.save("json"))
    leaf = {"split_feature": 0, "split_cond": 0.0, "default_left": True, "left": -1, "right": -1,
            "leaf_value": 0.25, "sum_hess": 3.0, "split_gain": 0.0, "is_categorical": False, "cat_begin": 0,
            "cat_end": 0}
    doc["trees"] = [{"nodes": [leaf], "categories": [], "size_leaf_vector": 0, "leaf_vectors": [], "linear": None}]
    doc["tree_weights"] = []
    doc["base_score"] = [0.5]
    doc["shrinkage"] = {"factors": [1.0], "base_score": [0.5]}
    info = tv.Booster.load(json.dumps(doc).encode(), "json").model_info()
    t = info["trees"][0]
    assert t["left"].tolist() == [-1] and t["feature"].tolist() == [-1] and np.isnan(t["threshold"][0])
    assert len(t["categories"]) == 1 and t["categories"][0].shape == (0,)
    assert info["tree_weights"].tolist() == [1.0]
    assert info["shrinkage"]["factors"].dtype == np.float64 and info["shrinkage"]["factors"].tolist() == [1.0]
    assert info["shrinkage"]["base_margins"].dtype == np.float32 and info["shrinkage"]["base_margins"].tolist() == [0.5]

    doc = json.loads(base.save("json"))
    doc["trees"], doc["tree_weights"] = [], []
    doc["linear"] = {"weights": [0.5, -1.0, 2.0, 0.25], "bias": [0.125]}
    g = tv.Booster.load(json.dumps(doc).encode(), "json").model_info()["gblinear"]
    assert g["weights"].shape == (4, 1) and g["weights"].dtype == np.float32
    assert g["weights"].ravel().tolist() == [0.5, -1.0, 2.0, 0.25] and g["bias"].tolist() == [0.125]


def test_model_info_int32_guard():
    doc = json.loads(MODELS["categorical"].save("json"))
    tree = next(t for t in doc["trees"] if t["categories"])
    tree["categories"] = [2**31 + c for c in tree["categories"]]
    booster = tv.Booster.load(json.dumps(doc).encode(), "json")
    with pytest.raises(TervaneError, match=r"^a split category exceeds the int32 range of model_info's arrays$"):
        booster.model_info()


def test_feature_importance():
    booster = MODELS["categorical"]
    info = booster.model_info()
    splits = {}
    for t in info["trees"]:
        for i in np.flatnonzero(t["left"] != -1):
            splits.setdefault(int(t["feature"][i]), []).append((float(t["gain"][i]), float(t["cover"][i])))
    features = sorted(splits)
    sums = {f: (math.fsum(g for g, _ in splits[f]), math.fsum(c for _, c in splits[f])) for f in features}
    cases = {
        "weight": {f: float(len(splits[f])) for f in features},
        "total_gain": {f: sums[f][0] for f in features},
        "gain": {f: sums[f][0] / len(splits[f]) for f in features},
        "total_cover": {f: sums[f][1] for f in features},
        "cover": {f: sums[f][1] / len(splits[f]) for f in features},
    }
    for name, want in cases.items():
        got = booster.feature_importance(name)
        assert list(got) == features and all(type(k) is int and type(v) is float for k, v in got.items())
        assert got == pytest.approx(want, rel=1e-12), name
    with pytest.raises(ValueError, match=r'^unknown importance_type "Gain"; expected "weight", "gain", '
                                         r'"total_gain", "cover" or "total_cover"$'):
        booster.feature_importance("Gain")
    with pytest.raises(ValueError, match=r'^unknown importance_type "a\\"b\\n"'):
        booster.feature_importance(importance_type='a"b\n')
    with pytest.raises(TypeError, match="importance_type"):
        booster.feature_importance(2)


def test_ebm_and_boulevard_records():
    for booster in MODELS.values():
        assert booster.ebm is None and booster.boulevard is None
    plain = fit({"max_depth": 1}, rounds=3)
    doc = json.loads(plain.save("json"))
    roots = [t["nodes"][0]["split_feature"] for t in doc["trees"]]
    features = sorted(set(roots))
    boulevard = {"dropout": 0.1, "learning_rate": 0.5, "subsample": 0.8, "reg_lambda": 1.5, "truncation": None,
                 "seed": 7, "intercept_from_labels": True}
    record = edited(plain, boulevard=boulevard).boulevard
    assert list(record.items()) == list(boulevard.items())
    assert edited(plain, boulevard={**boulevard, "truncation": 2.5}).boulevard["truncation"] == 2.5
    ebm = {"terms": [[f] for f in features], "tree_terms": [features.index(f) for f in roots],
           "term_means": [0.5 * i for i in range(len(features))], "boulevard": None}
    record = edited(plain, ebm=ebm).ebm
    assert list(record.items()) == list(ebm.items())
    assert all(type(i) is int for i in record["tree_terms"]) and all(type(m) is float for m in record["term_means"])
    docs = {name: getattr(tv.Booster, name).__doc__ for name in ("ebm", "boulevard")}
    assert docs == {"ebm": "The EBM record of a `booster = ebm` model, else `None`.",
                    "boulevard": "The Boulevard record of a `booster = boulevard` model, else `None`."}


def test_signatures_and_docstrings():
    assert tv.Booster.model_info.__text_signature__ == "($self)"
    assert tv.Booster.model_info.__doc__.endswith(
        "The model's layout, `gblinear` and shrinkage records, and every\n"
        "tree's node arrays, as the dict `tervane.ModelInfo` wraps.")
    assert tv.Booster.feature_importance.__text_signature__ == "($self, importance_type)"
    assert tv.Booster.feature_importance.__doc__.endswith(
        "`{feature index: score}` for every feature used in a split.")
