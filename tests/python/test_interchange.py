"""XGBoost and LightGBM models: the peers' files loaded by tervane, and tervane models saved as
XGBoost documents and loaded by XGBoost, checked against the peers' own leaf routing, margins
and predictions."""
import json

import lightgbm as lgb
import numpy as np
import pytest
import xgboost as xgb

import tervane._tervane as tv
from tervane._exceptions import ModelFormatError

RNG = np.random.default_rng(22)
ROWS = 300
CATEGORIES = 6


def features(n):
    """Four float32 columns with NaN and zeros; column 3 holds category codes 0 .. 5 (or NaN)."""
    x = RNG.standard_normal((n, 4)).astype(np.float32)
    x[:, 3] = RNG.integers(0, CATEGORIES, n)
    x[RNG.random(x.shape) < 0.08] = np.nan
    x[:, :3][RNG.random((n, 3)) < 0.05] = 0.0
    return x


X = features(ROWS)
C = np.nan_to_num(X)
REG = (2 * C[:, 0] + C[:, 1] * C[:, 2] + (C[:, 3] == 2)).astype(np.float32)
POSITIVE = np.exp(REG / 3).astype(np.float32)
BINARY = (REG > np.median(REG)).astype(np.float32)
THREE = np.digitize(REG, np.quantile(REG, [1 / 3, 2 / 3])).astype(np.float32)
COUNTS = RNG.poisson(POSITIVE).astype(np.float32)
GROUPS = [30] * (ROWS // 30)
RANKS = np.minimum(np.digitize(REG, np.quantile(REG, [0.25, 0.5, 0.75])), 3).astype(np.float32)
TARGETS = np.stack([REG, -REG + C[:, 0], C[:, 1] * 2], axis=1).astype(np.float32)


def edge_rows(splits, limit=120):
    """Rows of X, then for each (feature, threshold) split copies of rows with the feature at the
    float32 threshold and at its two float32 neighbours."""
    splits = sorted({(int(f), float(np.float32(t))) for f, t in splits})
    step = max(1, len(splits) // limit)
    rows = [X]
    for i, (f, t) in enumerate(splits[::step]):
        t = np.float32(t)
        block = X[[i % ROWS, (i + 1) % ROWS, (i + 2) % ROWS]].copy()
        block[:, f] = [t, np.nextafter(t, np.float32(-np.inf)), np.nextafter(t, np.float32(np.inf))]
        rows.append(block)
    return np.concatenate(rows)


def dense(x, **info):
    return tv.DMatrix.dense(np.ascontiguousarray(x), np.nan, {"categorical": None, **info})


# ---- XGBoost ----------------------------------------------------------------------------------

def xgb_splits(booster):
    trees = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    for t in trees:
        for left, f, c, kind in zip(t["left_children"], t["split_indices"], t["split_conditions"],
                                    t["split_type"]):
            if left != -1 and kind == 0:
                yield f, c


def xgb_matrix(x, categorical, **info):
    return xgb.DMatrix(x, enable_categorical=categorical, nthread=1,
                       feature_types=["q", "q", "q", "c"] if categorical else None, **info)


def tv_matrix(x, categorical, **info):
    return dense(x, categorical=[3] if categorical else None, **info)


def agree_with_xgboost(ours, theirs, x, categorical, exact=True, iteration_range=None):
    """`ours` (tervane) against `theirs` (an xgboost Booster): margins given one explicit base
    margin, bit for bit unless `exact` is off, and predicted values from the models' base scores."""
    outputs = ours.num_outputs
    margin0 = RNG.standard_normal((len(x), outputs)).astype(np.float32)
    bm = margin0[:, 0] if outputs == 1 else margin0
    theirs_margin = theirs.predict(xgb_matrix(x, categorical, base_margin=bm), output_margin=True)
    ours_margin = ours.predict(tv_matrix(x, categorical, base_margin=bm.reshape(-1)), "margin",
                               iteration_range=iteration_range)
    if exact:
        np.testing.assert_array_equal(ours_margin.reshape(theirs_margin.shape), theirs_margin)
    else:
        np.testing.assert_allclose(ours_margin.reshape(theirs_margin.shape), theirs_margin, rtol=1e-6, atol=1e-6)
    theirs_value = theirs.predict(xgb_matrix(x, categorical))
    if ours.objective == "reg:quantileerror":
        theirs_value = np.sort(theirs_value, axis=1)  # tervane keeps its quantiles from crossing
    ours_value = ours.predict(tv_matrix(x, categorical), "value", iteration_range=iteration_range)
    np.testing.assert_allclose(ours_value.reshape(theirs_value.shape), theirs_value, rtol=1e-6, atol=1e-7)


def same_routing(ours, theirs, x, categorical):
    theirs_leaf = theirs.predict(xgb_matrix(x, categorical), pred_leaf=True).astype(np.int64)
    ours_leaf = ours.predict_leaf(tv_matrix(x, categorical))
    np.testing.assert_array_equal(ours_leaf.reshape(theirs_leaf.shape), theirs_leaf)


AFT_LOWER = POSITIVE
AFT_UPPER = np.where(RNG.random(ROWS) < 0.3, np.inf, POSITIVE).astype(np.float32)

# (name, params, data fields, categorical)
XGB_CASES = [
    ("squarederror", {"objective": "reg:squarederror"}, {"label": REG}, False),
    ("squaredlogerror", {"objective": "reg:squaredlogerror"}, {"label": POSITIVE}, False),
    ("reg-logistic", {"objective": "reg:logistic"}, {"label": BINARY}, False),
    ("pseudohuber", {"objective": "reg:pseudohubererror", "huber_slope": 0.7}, {"label": REG}, False),
    ("absolute", {"objective": "reg:absoluteerror"}, {"label": REG}, False),
    ("quantile", {"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9]}, {"label": REG}, False),
    ("logistic", {"objective": "binary:logistic", "scale_pos_weight": 2.0}, {"label": BINARY}, False),
    ("logitraw", {"objective": "binary:logitraw"}, {"label": BINARY}, False),
    ("hinge", {"objective": "binary:hinge"}, {"label": BINARY}, False),
    ("poisson", {"objective": "count:poisson"}, {"label": COUNTS}, False),
    ("gamma", {"objective": "reg:gamma"}, {"label": POSITIVE}, False),
    ("tweedie", {"objective": "reg:tweedie", "tweedie_variance_power": 1.3}, {"label": POSITIVE}, False),
    ("softmax", {"objective": "multi:softmax", "num_class": 3}, {"label": THREE}, False),
    ("softprob", {"objective": "multi:softprob", "num_class": 3}, {"label": THREE}, False),
    ("cox", {"objective": "survival:cox"}, {"label": np.where(BINARY > 0, POSITIVE, -POSITIVE)}, False),
    ("aft", {"objective": "survival:aft", "aft_loss_distribution": "logistic"},
     {"label_lower_bound": AFT_LOWER, "label_upper_bound": AFT_UPPER}, False),
    ("pairwise", {"objective": "rank:pairwise"}, {"label": RANKS, "group": GROUPS}, False),
    ("ndcg", {"objective": "rank:ndcg"}, {"label": RANKS, "group": GROUPS}, False),
    ("map", {"objective": "rank:map"}, {"label": BINARY, "group": GROUPS}, False),
    ("targets-per-output", {"objective": "reg:squarederror", "multi_strategy": "one_output_per_tree"},
     {"label": TARGETS}, False),
    ("targets-vector-leaf", {"objective": "reg:squarederror", "multi_strategy": "multi_output_tree"},
     {"label": TARGETS}, False),
    ("parallel-trees", {"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 3,
                        "subsample": 0.8, "colsample_bynode": 0.8}, {"label": THREE}, False),
    ("categorical", {"objective": "reg:squarederror", "max_cat_to_onehot": 1}, {"label": REG}, True),
    ("categorical-onehot", {"objective": "binary:logistic", "max_cat_to_onehot": 8}, {"label": BINARY}, True),
]


@pytest.fixture(scope="module", params=XGB_CASES, ids=[c[0] for c in XGB_CASES])
def xgb_model(request):
    _, params, info, categorical = request.param
    booster = xgb.train({"tree_method": "hist", "max_depth": 4, "eta": 0.3, "nthread": 1, "seed": 1, **params},
                        xgb_matrix(X, categorical, **info), num_boost_round=8)
    return booster, categorical


def test_xgboost_files_load_and_predict_alike(xgb_model):
    theirs, categorical = xgb_model
    x = edge_rows(xgb_splits(theirs))
    for raw, fmt in ((theirs.save_raw("json"), "xgboost-json"), (theirs.save_raw("ubj"), "xgboost-ubjson")):
        raw = bytes(raw)
        ours = tv.Booster.load(raw, fmt)
        assert tv.Booster.load(raw, "auto").num_trees == ours.num_trees
        same_routing(ours, theirs, x, categorical)
        agree_with_xgboost(ours, theirs, x, categorical)
        # And back: tervane's own document of the imported model predicts the same in XGBoost.
        for out_fmt in ("xgboost-json", "xgboost-ubjson"):
            again = xgb.Booster(model_file=bytearray(ours.save(out_fmt)))
            same_routing(ours, again, x, categorical)
            agree_with_xgboost(ours, again, x, categorical)


def test_vector_leaf_document_layout():
    """The pinned XGBoost's vector-leaf trees: "leaf_weights" indexed by "right_children" of the
    leaves, "size_leaf_vector" the target count, one tree per iteration with "tree_info" zeros."""
    booster = xgb.train({"tree_method": "hist", "max_depth": 2, "multi_strategy": "multi_output_tree"},
                        xgb.DMatrix(X, label=TARGETS), num_boost_round=2)
    model = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]
    assert model["tree_info"] == [0, 0] and model["iteration_indptr"] == [0, 1, 2]
    for tree in model["trees"]:
        assert tree["tree_param"]["size_leaf_vector"] == "3"
        leaves = [i for i, left in enumerate(tree["left_children"]) if left == -1]
        assert sorted(tree["right_children"][i] for i in leaves) == list(range(len(leaves)))
        assert len(tree["leaf_weights"]) == 3 * len(leaves)


# ---- tervane models in XGBoost ----------------------------------------------------------------

def tv_train(params, info, rounds=8, **request):
    data = tv_matrix(X, False, **info)
    booster, _ = tv.train({"params": tv.Params({"max_depth": 4, "eta": 0.3, **params}), "dtrain": data,
                           "num_boost_round": rounds, **request})
    return booster


TV_CASES = [
    ("squarederror", {"objective": "reg:squarederror"}, {"label": REG}),
    ("absolute", {"objective": "reg:absoluteerror"}, {"label": REG}),
    ("pseudohuber", {"objective": "reg:pseudohubererror", "huber_slope": 0.7}, {"label": REG}),
    ("quantile", {"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9]}, {"label": REG}),
    ("logistic", {"objective": "binary:logistic"}, {"label": BINARY}),
    ("reg-logistic", {"objective": "reg:logistic"}, {"label": BINARY}),
    ("poisson", {"objective": "count:poisson"}, {"label": COUNTS}),
    ("gamma", {"objective": "reg:gamma"}, {"label": POSITIVE}),
    ("tweedie", {"objective": "reg:tweedie", "tweedie_variance_power": 1.3}, {"label": POSITIVE}),
    ("softmax", {"objective": "multi:softmax", "num_class": 3}, {"label": THREE}),
    ("softprob", {"objective": "multi:softprob", "num_class": 3}, {"label": THREE}),
    ("ndcg", {"objective": "rank:ndcg"}, {"label": RANKS, "group": GROUPS}),
    ("dart", {"objective": "binary:logistic", "booster": "dart", "rate_drop": 0.5, "seed": 3},
     {"label": BINARY}),
    ("vector-leaf", {"objective": "reg:squarederror", "multi_strategy": "multi_output_tree"},
     {"label": TARGETS}),
    ("parallel-trees", {"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2,
                        "subsample": 0.7}, {"label": THREE}),
]


@pytest.mark.parametrize("case", TV_CASES, ids=[c[0] for c in TV_CASES])
def test_tervane_models_load_in_xgboost(case):
    _, params, info = case
    ours = tv_train(params, info)
    x = edge_rows([])
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        data = ours.save(fmt)
        theirs = xgb.Booster(model_file=bytearray(data))
        agree_with_xgboost(ours, theirs, x, False)
        again = tv.Booster.load(data, "auto")
        same_routing(again, theirs, x, False)
        np.testing.assert_array_equal(again.predict(dense(x), "margin"), ours.predict(dense(x), "margin"))


def test_one_value_splits_load_in_xgboost():
    """Columns that are 1.0 or missing: splits that send the rows with a value left and, under an
    increasing constraint, splits that send only the missing rows left (threshold lowest float)."""
    flags = np.where(np.random.default_rng(23).random((ROWS, 3)) < 0.5, 1.0, np.nan).astype(np.float32)
    x = np.concatenate([X, flags], axis=1)
    present = ~np.isnan(flags)
    label = (REG + 3 * present[:, 0] - 2 * present[:, 1] + present[:, 2]).astype(np.float32)
    ours, _ = tv.train({"params": tv.Params({"max_depth": 4, "eta": 0.3, "monotone_constraints": [0, 0, 0, 0, 1]}),
                        "dtrain": dense(x, label=label), "num_boost_round": 8})
    splits = {(n["split_feature"], n["split_cond"] < -1e38, n["default_left"])
              for t in json.loads(ours.save("json"))["trees"] for n in t["nodes"] if n["left"] != -1}
    assert {(4, True, True), (5, False, False)} <= splits
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        theirs = xgb.Booster(model_file=bytearray(ours.save(fmt)))
        agree_with_xgboost(ours, theirs, x, False)
        same_routing(ours, theirs, x, False)


def test_dart_weights_fold_into_leaves():
    ours = tv_train({"objective": "reg:squarederror", "booster": "dart", "rate_drop": 0.6, "seed": 5},
                    {"label": REG}, rounds=10)
    assert len(set(json.loads(ours.save("json"))["tree_weights"])) > 1
    model = json.loads(ours.save("xgboost-json"))["learner"]["gradient_booster"]["model"]
    assert "weight_drop" not in model
    theirs = xgb.Booster(model_file=bytearray(ours.save("xgboost-json")))
    agree_with_xgboost(ours, theirs, edge_rows([]), False)


def test_shrinkage_and_early_stopping():
    ours = tv_train({"objective": "binary:logistic", "model_shrink_rate": 0.9,
                     "model_shrink_mode": "decreasing"}, {"label": BINARY})
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        theirs = xgb.Booster(model_file=bytearray(ours.save(fmt)))
        agree_with_xgboost(ours, theirs, edge_rows([]), False, exact=False)
    valid = tv_matrix(X, False, label=BINARY)
    stopped = tv_train({"objective": "binary:logistic", "eta": 1.0}, {"label": BINARY}, rounds=40,
                       evals=[(valid, "v")], early_stopping_rounds=2,
                       custom_metric={"function": lambda p, y, w: float(len(p)), "name": "n", "maximize": False})
    best = stopped.best_iteration
    assert best == 0
    theirs = xgb.Booster(model_file=bytearray(stopped.save("xgboost-ubjson")))
    assert theirs.num_boosted_rounds() == best + 1
    agree_with_xgboost(stopped, theirs, edge_rows([]), False, iteration_range=(0, best + 1))


def test_export_refusals():
    cases = [
        ({"objective": "reg:squarederror", "linear_tree": True}, {"label": REG},
         "model format error: XGBoost model export cannot represent linear-leaf trees (`linear_tree`); save the "
         "model in the native binary or JSON format"),
        ({"objective": "rank:xendcg"}, {"label": RANKS, "group": GROUPS},
         "model format error: objective `rank:xendcg` is a tervane extension that XGBoost models cannot carry; "
         "save the model in the native binary or JSON format"),
    ]
    for params, info, text in cases:
        ours = tv_train(params, info, rounds=2)
        for fmt in ("xgboost-json", "xgboost-ubjson"):
            with pytest.raises(ModelFormatError) as caught:
                ours.save(fmt)
            assert str(caught.value) == text


# ---- LightGBM ---------------------------------------------------------------------------------

def lgb_train(params, label, rounds=6, data=X, **dataset):
    full = {"num_leaves": 7, "min_data_in_leaf": 5, "learning_rate": 0.3, "verbose": -1, "num_threads": 1,
            "seed": 1, **params}
    return lgb.train(full, lgb.Dataset(data, label=label, **dataset), num_boost_round=rounds)


def lgb_splits(booster):
    def walk(node):
        if "split_feature" in node:
            if node["decision_type"] == "<=":
                yield node["split_feature"], node["threshold"]
            yield from walk(node["left_child"])
            yield from walk(node["right_child"])
    for tree in booster.dump_model()["tree_info"]:
        yield from walk(tree["tree_structure"])


def agree_with_lightgbm(ours, theirs, x, linear=False):
    per_round = theirs.num_model_per_iteration()
    leaves = theirs.predict(x, pred_leaf=True)
    info = theirs.dump_model()["tree_info"]
    internal = np.array([t["num_leaves"] - 1 for t in info])
    np.testing.assert_array_equal(ours.predict_leaf(dense(x)), leaves + internal)
    margin = ours.predict(dense(x), "margin").reshape(len(x), -1)
    raw = theirs.predict(x, raw_score=True).reshape(len(x), -1)
    if linear:
        np.testing.assert_allclose(margin, raw, rtol=1e-5, atol=1e-5)
    else:
        expected = np.zeros((len(x), per_round), np.float32)
        for t in range(leaves.shape[1]):
            outputs = np.array([theirs.get_leaf_output(t, int(v)) for v in range(info[t]["num_leaves"])])
            expected[:, t % per_round] += outputs[leaves[:, t]].astype(np.float32)
        np.testing.assert_array_equal(margin, expected)
    value = ours.predict(dense(x), "value").reshape(len(x), -1)
    np.testing.assert_allclose(value, theirs.predict(x).reshape(len(x), -1), rtol=1e-6, atol=1e-7)


# (name, params, label, dataset arguments)
LGB_CASES = [
    ("regression", {"objective": "regression"}, REG, {}),
    ("regression_l1", {"objective": "regression_l1"}, REG, {}),
    ("huber", {"objective": "huber", "alpha": 1.5}, REG, {}),
    ("fair", {"objective": "fair"}, REG, {}),
    ("poisson", {"objective": "poisson", "poisson_max_delta_step": 0.5}, COUNTS, {}),
    ("quantile", {"objective": "quantile", "alpha": 0.3}, REG, {}),
    ("mape", {"objective": "mape"}, POSITIVE, {}),
    ("gamma", {"objective": "gamma"}, POSITIVE, {}),
    ("tweedie", {"objective": "tweedie", "tweedie_variance_power": 1.2}, POSITIVE, {}),
    ("binary", {"objective": "binary"}, BINARY, {}),
    ("multiclass", {"objective": "multiclass", "num_class": 3}, THREE, {}),
    ("multiclassova", {"objective": "multiclassova", "num_class": 3}, THREE, {}),
    ("cross_entropy", {"objective": "cross_entropy"}, BINARY, {}),
    ("lambdarank", {"objective": "lambdarank"}, RANKS, {"group": GROUPS}),
    ("rank_xendcg", {"objective": "rank_xendcg"}, RANKS, {"group": GROUPS}),
    ("categorical", {"objective": "regression", "cat_smooth": 1, "min_data_per_group": 5}, REG,
     {"categorical_feature": [3]}),
    # Every split sends zeros with the values on their side of the threshold.
    ("zero_as_missing", {"objective": "regression", "zero_as_missing": True, "num_leaves": 3},
     np.nansum(-np.abs(X[:, :3]), axis=1), {"data": -np.abs(X)}),
    ("absent-class", {"objective": "multiclass", "num_class": 3}, np.minimum(THREE, 1), {}),
]


@pytest.mark.parametrize("case", LGB_CASES, ids=[c[0] for c in LGB_CASES])
def test_lightgbm_files_load_and_predict_alike(case):
    _, params, label, dataset = case
    theirs = lgb_train(params, label, **dataset)
    text = theirs.model_to_string()
    ours = tv.Booster.load(text.encode(), "lightgbm")
    assert tv.Booster.load(text.encode(), "auto").num_trees == ours.num_trees
    agree_with_lightgbm(ours, theirs, edge_rows(lgb_splits(theirs)))


def test_lightgbm_linear_trees():
    theirs = lgb_train({"objective": "regression", "linear_tree": True}, REG)
    ours = tv.Booster.load(theirs.model_to_string().encode(), "lightgbm")
    agree_with_lightgbm(ours, theirs, edge_rows(lgb_splits(theirs)), linear=True)


def test_lightgbm_one_leaf_tree_fields():
    """The pinned LightGBM writes a class absent from the labels as one-leaf trees with an empty
    `leaf_weight=` line and every row in `leaf_count`."""
    text = lgb_train({"objective": "multiclass", "num_class": 3}, np.minimum(THREE, 1)).model_to_string()
    block = text.split("Tree=2\n")[1].split("\n\n")[0].splitlines()
    fields = dict(line.split("=", 1) for line in block)
    assert fields["num_leaves"] == "1"
    assert fields["leaf_weight"] == "" and fields["leaf_count"] == str(ROWS)


def test_lightgbm_refused_kinds():
    cases = [
        ({"objective": "regression", "boosting": "rf", "bagging_fraction": 0.8, "bagging_freq": 1}, REG,
         "LightGBM model: `average_output` (random forest, `boosting=rf`) models are not supported: LightGBM "
         "averages their trees in predictions but sums them in raw scores and SHAP values, which no single margin "
         "can express"),
        ({"objective": "regression", "reg_sqrt": True}, REG,
         "LightGBM model: objective `regression sqrt` uses `reg_sqrt`, whose transform `sign(x) * x^2` no "
         "tervane objective applies"),
        ({"objective": "regression", "zero_as_missing": True}, REG,
         "LightGBM model: tree 0: node 3: zero_as_missing split at -0.9712111949920653 sends zeros left while "
         "values on both sides of zero go the other way, which a threshold cannot express"),
        ({"objective": "binary", "sigmoid": 2.0}, BINARY,
         "LightGBM model: objective `binary sigmoid:2`: `sigmoid` 2 scales the logistic transform, which "
         "tervane's logistic objectives fix at 1"),
    ]
    for params, label, text in cases:
        model = lgb_train(params, label, rounds=2).model_to_string().encode()
        with pytest.raises(ModelFormatError) as caught:
            tv.Booster.load(model, "lightgbm")
        assert str(caught.value) == "model format error: " + text
