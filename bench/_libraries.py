"""Training and prediction with tervane, XGBoost and LightGBM from one parameter dict in
tervane's names (which are XGBoost's), on compare_shapes' tables, for the comparison scripts
(imported from the script's own folder). Each library is imported only when it is used, so
that a child process measuring one library carries none of the others."""
from collections import namedtuple

from compare_shapes import peer_input, tervane_matrix

LIGHTGBM_OBJECTIVES = {"binary:logistic": "binary", "multi:softprob": "multiclass",
                       "reg:squarederror": "regression"}


def lightgbm_params(params, threads):
    """The LightGBM parameters that grow the same kind of tree: a depth limit d becomes
    max_depth d with 2^d leaves, loss-guided growth num_leaves with no depth limit; one row
    and a hessian of min_child_weight make a leaf, as in tervane and XGBoost."""
    out = {"objective": LIGHTGBM_OBJECTIVES[params["objective"]],
           "learning_rate": params.get("eta", 0.3), "max_bin": params.get("max_bin", 256),
           "lambda_l2": params.get("lambda", 1.0),
           "min_sum_hessian_in_leaf": params.get("min_child_weight", 1.0), "min_data_in_leaf": 1,
           "num_threads": threads, "verbose": -1}
    if "num_class" in params:
        out["num_class"] = params["num_class"]
    if params.get("grow_policy") == "lossguide":
        depth = params.get("max_depth", 0)
        out.update(num_leaves=params["max_leaves"], max_depth=depth if depth > 0 else -1)
    else:
        depth = params.get("max_depth", 6)
        out.update(max_depth=depth, num_leaves=2 ** depth)
    return out


def tervane_fit(t, x, params, rounds, threads):
    import tervane._tervane as tv
    booster, _ = tv.train({"params": tv.Params(dict(params, nthread=threads)),
                           "dtrain": tervane_matrix(t, True), "num_boost_round": rounds})
    return booster


def tervane_predict(booster, t, x, threads):
    return booster.predict(tervane_matrix(t, False), "value")


def xgboost_matrix(t, x, threads, max_bin=None):
    """A QuantileDMatrix of max_bin bins for training, a DMatrix for prediction."""
    import xgboost
    kw = {"nthread": threads}
    if t.categorical:
        kw.update(feature_types=["c" if j in t.categorical else "q" for j in range(x.shape[1])],
                  enable_categorical=True)
    if max_bin is None:
        return xgboost.DMatrix(x, **kw)
    return xgboost.QuantileDMatrix(x, label=t.y, max_bin=max_bin, **kw)


def xgboost_fit(t, x, params, rounds, threads):
    import xgboost
    d = xgboost_matrix(t, x, threads, params.get("max_bin", 256))
    return xgboost.train(dict(params, nthread=threads), d, num_boost_round=rounds)


def xgboost_predict(booster, t, x, threads):
    return booster.predict(xgboost_matrix(t, x, threads))


def lightgbm_fit(t, x, params, rounds, threads):
    import lightgbm
    lgb = lightgbm_params(params, threads)
    d = lightgbm.Dataset(x, label=t.y, categorical_feature=t.categorical or "auto",
                         params={"max_bin": lgb["max_bin"], "verbose": -1, "min_data_in_leaf": 1,
                                 "feature_pre_filter": False, "num_threads": threads})
    return lightgbm.train(lgb, d, num_boost_round=rounds)


def lightgbm_predict(booster, t, x, threads):
    return booster.predict(x, num_threads=threads)


def tervane_input(t):
    return None  # tervane reads the table itself


# prepare(table) -> the input the library takes, built untimed; fit(table, input, params,
# rounds, threads) -> a model; predict(model, table, input, threads) -> predictions, the
# library's matrix built from the input included.
Library = namedtuple("Library", "prepare fit predict")


LIBRARIES = {
    "tervane": Library(tervane_input, tervane_fit, tervane_predict),
    "xgboost": Library(peer_input, xgboost_fit, xgboost_predict),
    "lightgbm": Library(peer_input, lightgbm_fit, lightgbm_predict),
}
