#!/usr/bin/env python3
"""Seed inputs for the import fuzz targets from the peers' own files: small xgboost models
(JSON and UBJSON) and lightgbm text models of several objectives and layouts.

    python3 fuzz/make_peer_corpus.py OUTPUT_DIR   # writes xgboost_json/, xgboost_ubjson/, lightgbm/
"""
import os
import sys

import lightgbm
import numpy as np
import xgboost


def main(out):
    for sub in ("xgboost_json", "xgboost_ubjson", "lightgbm"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    rng = np.random.default_rng(0)
    x = rng.standard_normal((200, 3)).astype(np.float32)
    x[rng.random(x.shape) < 0.1] = np.nan
    x[:, 2] = rng.integers(0, 5, 200)
    y2 = (np.nan_to_num(x[:, 0]) > 0).astype(np.float32)
    y3 = rng.integers(0, 3, 200).astype(np.float32)
    yr = np.nan_to_num(x[:, 1]) + x[:, 2]
    xgb = [
        ({"objective": "binary:logistic"}, y2, False),
        ({"objective": "multi:softprob", "num_class": 3}, y3, False),
        ({"objective": "reg:quantileerror", "quantile_alpha": [0.2, 0.8]}, yr, False),
        ({"objective": "reg:squarederror", "num_parallel_tree": 2}, yr, True),
        ({"objective": "reg:squarederror", "multi_strategy": "multi_output_tree"},
         np.stack([yr, y2], axis=1), False),
    ]
    for i, (params, y, categorical) in enumerate(xgb):
        d = xgboost.DMatrix(x, label=y, enable_categorical=categorical,
                            feature_types=["q", "q", "c"] if categorical else None)
        b = xgboost.train({"max_depth": 3, "tree_method": "hist", **params}, d, num_boost_round=3)
        open(os.path.join(out, "xgboost_json", f"{i}.json"), "wb").write(b.save_raw("json"))
        open(os.path.join(out, "xgboost_ubjson", f"{i}.ubj"), "wb").write(b.save_raw("ubj"))
    lgb = [
        ({"objective": "binary"}, y2, {}),
        ({"objective": "multiclass", "num_class": 3}, y3, {}),
        ({"objective": "regression", "linear_tree": True}, yr, {}),
        ({"objective": "regression"}, yr, {"categorical_feature": [2]}),
    ]
    for i, (params, y, extra) in enumerate(lgb):
        b = lightgbm.train({"num_leaves": 7, "min_data_in_leaf": 5, "verbose": -1, **params},
                           lightgbm.Dataset(x, label=y, **extra), num_boost_round=3)
        open(os.path.join(out, "lightgbm", f"{i}.txt"), "w").write(b.model_to_string())


if __name__ == "__main__":
    main(sys.argv[1])
