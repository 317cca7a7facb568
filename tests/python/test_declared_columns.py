"""A table declared far wider than the columns it fills trains the model of the filled
columns alone: the same predictions, split on the same columns under their own indices."""
import numpy as np
import pytest

import tervane._tervane as tv

ROWS, USED, DECLARED = 300, 20, 2_000_000
RNG = np.random.default_rng(5)
COMPLETE = RNG.standard_normal((ROWS, USED)).astype(np.float32)
COMPLETE[:, 7] = RNG.integers(0, 5, ROWS)  # a categorical column
SPARSE = np.where(RNG.random(COMPLETE.shape) < 0.2, np.nan, COMPLETE)
# Rows the models never saw, with more cells missing: default directions matter.
PROBE = np.where(RNG.random(COMPLETE.shape) < 0.5, np.nan, COMPLETE[::-1])
Z = np.nan_to_num(SPARSE)
SCORE = Z[:, 0] + Z[:, 1] * Z[:, 2] + (Z[:, 7] == 2)
LABEL = (SCORE > 0).astype(np.float32)
TARGETS = np.stack([SCORE, Z[:, 3] - Z[:, 4]], axis=1).astype(np.float32)
# The filled columns spread over the declared ones, first and last included. The narrow table
# declares one empty column more, so that neither table's rows are complete.
WIDE = np.unique(np.concatenate([[0, DECLARED - 1], RNG.choice(DECLARED, USED - 2, replace=False)]))
NARROW = np.arange(USED)


def table(x, columns, n_cols, label):
    present = ~np.isnan(x)
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    indices = np.broadcast_to(columns, x.shape)[present].astype(np.int64)
    info = {"categorical": [int(columns[7])], "label": label}
    return tv.DMatrix.csr((indptr, indices, x[present]), n_cols, info)


LOSSGUIDE = {"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 63}
# Per case: parameters, with columns given as places among the filled ones.
CASES = {
    "depth-wise": {},
    "loss-guided": LOSSGUIDE,
    "complete rows": {},
    "approx": {"tree_method": "approx", "objective": "reg:squarederror"},
    "exact": {"tree_method": "exact"},
    "constrained": {"interaction_constraints": [[0, 1, 2], [2, 3, 4, 7]], "monotone_constraints": {0: 1, 3: -1}},
    "feature reuse penalties": {**LOSSGUIDE, "toad_penalty_feature": 0.5, "toad_penalty_threshold": 0.1},
    "quantized gradients": {"use_quantized_grad": True},
    "multi-output": {"objective": "reg:squarederror", "multi_strategy": "multi_output_tree"},
    "budget mode": {},
}


def params_for(case, columns):
    p = {"objective": "binary:logistic", "max_depth": 6, "nthread": 8, **CASES[case]}
    if "interaction_constraints" in p:
        p["interaction_constraints"] = [[int(columns[i]) for i in g] for g in p["interaction_constraints"]]
    if "monotone_constraints" in p:
        signs = {int(columns[i]): s for i, s in p["monotone_constraints"].items()}
        p["monotone_constraints"] = [signs.get(c, 0) for c in range(max(signs) + 1)]
    return p


def fit(case, columns, n_cols):
    x = COMPLETE if case == "complete rows" else SPARSE
    label = TARGETS if case == "multi-output" else LABEL
    d = table(x, columns, n_cols, label)
    params = tv.Params(params_for(case, columns))
    if case == "budget mode":
        booster = tv.train_with_budget(params, d, 1.0, iteration_limit=4)
    else:
        booster, _ = tv.train({"params": params, "dtrain": d, "num_boost_round": 4})
    margins = [booster.predict(table(t, columns, n_cols, label), "margin", (0, 0)) for t in (x, PROBE)]
    return booster, margins


@pytest.mark.parametrize("case", list(CASES))
def test_declared_but_empty_columns_change_nothing(case):
    narrow, narrow_margins = fit(case, NARROW, USED + 1)
    wide, wide_margins = fit(case, WIDE, DECLARED)
    for w, n in zip(wide_margins, narrow_margins):
        np.testing.assert_array_equal(w, n)
    gains = narrow.feature_importance("gain")
    assert gains and wide.feature_importance("gain") == {int(WIDE[f]): g for f, g in gains.items()}
    assert wide.num_features == DECLARED
