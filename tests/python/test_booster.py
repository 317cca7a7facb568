"""Booster: attributes, model bytes, slicing, and every prediction member."""
import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import (IncompatibleModelError, InvalidDataError, ModelFormatError,
                                 TervaneError)

RNG = np.random.default_rng(3)
X = RNG.standard_normal((300, 4), dtype=np.float32)
X[RNG.random(X.shape) < 0.05] = np.nan
CLASS = (np.nan_to_num(X[:, 0]) + np.nan_to_num(X[:, 1]) > 0).astype(np.float32)
THREE = (np.digitize(np.nan_to_num(X[:, 0]), [-0.5, 0.5])).astype(np.float32)


def dense(x, **info):
    return tv.DMatrix.dense(x, np.nan, {"categorical": None, **info})


D = dense(X, label=CLASS)
D3 = dense(X, label=THREE)


def fit(params, dtrain=D, rounds=10, **request):
    booster, _ = tv.train({"params": tv.Params({"max_depth": 3, **params}), "dtrain": dtrain,
                           "num_boost_round": rounds, **request})
    return booster


BINARY = fit({"objective": "binary:logistic"})
SOFTPROB = fit({"objective": "multi:softprob", "num_class": 3}, D3)
SOFTMAX = fit({"objective": "multi:softmax", "num_class": 3}, D3)
# Early stopping on a metric that worsens from the second round: best iteration 0 of 4.
STOPPED = fit({"objective": "binary:logistic", "eta": 1.0}, rounds=50, evals=[(D, "d")],
              early_stopping_rounds=3,
              custom_metric={"function": lambda p, y, w: float(len(p)), "name": "n", "maximize": False})


def test_attributes():
    cases = [
        (BINARY, "binary:logistic", 10, 1, 1, 10),
        (SOFTPROB, "multi:softprob", 30, 3, 3, 10),
        (SOFTMAX, "multi:softmax", 30, 3, 1, 10),
    ]
    for booster, objective, trees, outputs, width, rounds in cases:
        assert booster.objective == objective
        assert booster.num_trees == trees
        assert booster.num_outputs == outputs
        assert booster.prediction_width == width
        assert booster.num_boosted_rounds == rounds
        assert booster.num_targets == 1
        assert booster.num_features == 4
        assert booster.num_parallel_tree == 1
        assert booster.vector_leaves is False
        assert booster.best_iteration is None
        assert len(booster.base_margins) == outputs
        assert all(isinstance(b, float) for b in booster.base_margins)
    assert STOPPED.best_iteration == 0
    assert STOPPED.num_boosted_rounds == 4
    assert BINARY.boulevard is None
    with pytest.raises(TypeError):
        tv.Booster()


def test_docstrings():
    assert tv.Booster.__doc__ == "A trained model, shared read-only."
    assert tv.Booster.save.__doc__.endswith("The model encoded in `format`.")
    assert tv.Booster.slice.__doc__.endswith("Every `step`-th iteration of `begin..end`.")
    assert tv.Booster.load.__text_signature__ == "(data, format)"
    assert tv.Booster.predict_row_into.__text_signature__ == "($self, row, margin, out, iteration_range=None)"


# ---- model bytes ------------------------------------------------------------------------------

@pytest.mark.parametrize("fmt", ["binary", "json"])
def test_save_load_round_trip(fmt):
    data = SOFTMAX.save(fmt)
    assert isinstance(data, bytes)
    for name in ("auto", fmt):
        loaded = tv.Booster.load(data, name)
        assert loaded.objective == "multi:softmax"
        assert np.array_equal(loaded.predict(D3, "margin"), SOFTMAX.predict(D3, "margin"))
    assert tv.Booster.load(STOPPED.save(fmt), "auto").best_iteration == 0


def test_model_bytes_refusals():
    data = BINARY.save("binary")
    unknown = ('unknown model format {}; expected "binary", "json", "xgboost-json", '
               '"xgboost-ubjson" or (to load) "lightgbm"')
    cases = [
        (lambda: tv.Booster.load(b"", "auto"), ModelFormatError,
         "unrecognized model format: the bytes match none of tervane's binary and JSON formats, "
         "XGBoost's JSON and UBJSON, and LightGBM's text format; pass an explicit format to decode "
         "them as one"),
        (lambda: tv.Booster.load(data, "AUTO"), ValueError, unknown.format('"AUTO"')),
        (lambda: tv.Booster.load(data, " json"), ValueError, unknown.format('" json"')),
        (lambda: tv.Booster.load(data, 'a"b\n'), ValueError, unknown.format('"a\\"b\\n"')),
        (lambda: tv.Booster.load(bytearray(data), "binary"), TypeError,
         "argument 'data': expected bytes, got bytearray"),
        (lambda: tv.Booster.load(data, b"binary"), TypeError, "argument 'format': expected str, got bytes"),
        (lambda: BINARY.save("auto"), ValueError, unknown.format('"auto"')),
        (lambda: BINARY.save("lightgbm"), TervaneError,
         "invalid parameter `format`: LightGBM text is an import-only format: LightGBM models load, "
         "but do not save"),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(ModelFormatError):
        tv.Booster.load(data[:-3], "binary")
    with pytest.raises(ModelFormatError):
        tv.Booster.load(data, "json")


# ---- slicing ----------------------------------------------------------------------------------

def test_slice():
    margins = BINARY.predict(D, "margin")
    whole = BINARY.slice(0, 10, 1)
    assert whole.num_boosted_rounds == 10 and np.array_equal(whole.predict(D, "margin"), margins)
    assert STOPPED.slice(0, 4, 1).best_iteration is None
    stepped = BINARY.slice(2, 9, 3)
    assert stepped.num_boosted_rounds == 3
    leaves = BINARY.predict_leaf(D)
    assert np.array_equal(stepped.predict_leaf(D), leaves[:, [2, 5, 8]])
    assert SOFTPROB.slice(4, 6, 1).num_trees == 6
    assert SOFTMAX.slice(1, 3, 1).predict(D3, "value").shape == (300,)
    cases = [
        ((0, 0, 1), TervaneError, "invalid parameter `slice`: empty slice 0..0 is not allowed"),
        ((5, 2, 1), TervaneError, "invalid parameter `slice`: 5..2 is an inverted range"),
        ((0, 11, 1), IncompatibleModelError,
         "incompatible model for `slice`: 0..11 is out of range for a model with 10 iterations"),
        ((0, 10, 0), TervaneError, "invalid parameter `slice`: step must be at least 1"),
    ]
    for arguments, cls, text in cases:
        with pytest.raises(cls) as info:
            BINARY.slice(*arguments)
        assert str(info.value) == text
    with pytest.raises(OverflowError, match="argument 'begin'"):
        BINARY.slice(-1, 2, 1)
    with pytest.raises(TypeError, match="argument 'step'"):
        BINARY.slice(0, 2, 1.0)
    assert BINARY.slice(0, 10, 2**64 - 1).num_boosted_rounds == 1


# ---- prediction -------------------------------------------------------------------------------

def test_prediction_shapes():
    f = 5  # features + bias
    cases = [
        (BINARY, D, {"value": (300,), "margin": (300,), "contribs": (300, f), "interactions": (300, f, f)}),
        (SOFTPROB, D3, {"value": (300, 3), "margin": (300, 3), "contribs": (300, 3, f),
                        "interactions": (300, 3, f, f)}),
        (SOFTMAX, D3, {"value": (300,), "margin": (300, 3)}),
    ]
    for booster, data, shapes in cases:
        for kind, shape in shapes.items():
            out = booster.predict(data, kind)
            assert out.dtype == np.float32 and out.shape == shape, (booster.objective, kind)
    margins = SOFTMAX.predict(D3, "margin")
    assert np.array_equal(SOFTMAX.predict(D3, "value"), margins.argmax(axis=1).astype(np.float32))
    contribs = BINARY.predict(D, "contribs")
    np.testing.assert_allclose(contribs.sum(axis=1), BINARY.predict(D, "margin"), rtol=1e-5, atol=1e-5)
    leaves = BINARY.predict_leaf(D)
    assert leaves.dtype == np.int32 and leaves.shape == (300, 10)


def test_prediction_refusals():
    with pytest.raises(ValueError) as info:
        BINARY.predict(D, "Value")
    assert str(info.value) == 'unknown prediction kind "Value"'
    with pytest.raises(TypeError, match="argument 'data': expected a DMatrix, got numpy.ndarray"):
        BINARY.predict(X, "value")
    wide = dense(np.zeros((2, 5), np.float32))
    for call in (lambda: BINARY.predict(wide, "value"), lambda: BINARY.predict_leaf(wide)):
        with pytest.raises(TervaneError) as info:
            call()
        assert str(info.value) == "dimension mismatch: prediction feature count (expected 4, got 5)"
    bad_margin = dense(X[:3], base_margin=np.zeros((3, 2), np.float32))
    with pytest.raises(TervaneError, match="prediction base_margin length"):
        BINARY.predict(bad_margin, "value")


def test_iteration_range():
    value = lambda rng: STOPPED.predict(D, "margin", iteration_range=rng)
    assert np.array_equal(value(None), STOPPED.slice(0, 1, 1).predict(D, "margin"))
    assert np.array_equal(value((0, 0)), STOPPED.slice(0, 4, 1).predict(D, "margin"))
    assert np.array_equal(value((2, 0)), STOPPED.slice(2, 4, 1).predict(D, "margin"))
    assert STOPPED.predict_leaf(D).shape == (300, 4)  # None: every iteration
    cases = [
        ([0, 5], TypeError, "argument 'iteration_range': expected a tuple (begin, end), got list"),
        ((0, 1, 2), ValueError, "argument 'iteration_range': expected a tuple of length 2, got one of length 3"),
        ((0, -1), OverflowError, None),
        ((0, 1.5), TypeError, None),
        ((5, 3), TervaneError, "invalid parameter `iterations`: 5..3 is an inverted range"),
        ((0, 5), IncompatibleModelError,
         "incompatible model for `iterations`: 0..5 is out of range for a model with 4 iterations"),
    ]
    for rng, cls, text in cases:
        with pytest.raises(cls) as info:
            value(rng)
        if text is not None:
            assert str(info.value) == text
    starts_late = {
        "contribs": "invalid parameter `iterations`: contribution prediction supports only ranges "
                    "starting at iteration 0; slice the model instead",
        "interactions": "invalid parameter `iterations`: interaction prediction supports only ranges "
                        "starting at iteration 0; slice the model instead",
    }
    for kind, text in starts_late.items():
        with pytest.raises(TervaneError) as info:
            BINARY.predict(D, kind, iteration_range=(1, 3))
        assert str(info.value) == text
    with pytest.raises(TervaneError, match="leaf prediction supports only ranges starting at iteration 0"):
        BINARY.predict_leaf(D, iteration_range=(1, 3))
    assert np.array_equal(BINARY.predict_leaf(D, (0, 3)), BINARY.predict_leaf(D)[:, :3])


def test_predict_rows_matches_predict():
    for booster, data in ((BINARY, D), (SOFTPROB, D3), (SOFTMAX, D3)):
        for margin, kind in ((False, "value"), (True, "margin")):
            for rng in (None, (2, 7)):
                expected = booster.predict(data, kind, iteration_range=rng)
                assert np.array_equal(booster.predict_rows(X, margin, rng), expected)
    assert BINARY.predict_rows(np.empty((0, 4), np.float32), False).shape == (0,)
    inf = X.copy()
    inf[7, 2] = -np.inf
    cases = [
        (np.zeros((2, 5), np.float32), TervaneError,
         "dimension mismatch: prediction feature count (expected 4, got 5)"),
        (inf, InvalidDataError, "invalid rows: non-missing feature values must be finite"),
        (np.asfortranarray(X), TypeError, "rows must be a C-contiguous array"),
        (X.astype(np.float64), TypeError, "argument 'rows': expected a 2-D float32 array, got a 2-D float64 array"),
    ]
    for rows, cls, text in cases:
        with pytest.raises(cls) as info:
            BINARY.predict_rows(rows, False)
        assert str(info.value) == text
    with pytest.raises(TypeError, match="argument 'margin': expected bool"):
        BINARY.predict_rows(X, 1)


def test_predict_row_into():
    values = BINARY.predict(D, "value")
    margins3 = SOFTPROB.predict(D3, "margin")
    classes = SOFTMAX.predict(D3, "value")
    for i in (0, 1, 57):
        row = X[i].copy()
        out = np.full(1, -7.0, np.float32)
        BINARY.predict_row_into(row, False, out)
        assert out[0] == values[i]
        out3 = np.empty(3, np.float32)
        SOFTPROB.predict_row_into(row, True, out3)
        assert np.array_equal(out3, margins3[i])
        SOFTMAX.predict_row_into(row, False, out)
        assert out[0] == classes[i]
    ranged = np.empty(1, np.float32)
    BINARY.predict_row_into(X[3].copy(), True, ranged, (1, 4))
    assert ranged[0] == BINARY.predict(D, "margin", iteration_range=(1, 4))[3]


# Rows wider than a row block keys (4096 columns): a few informative columns spread over the
# width, explicit zeros, entries on columns no tree reads, and empty rows; CSR rows list their
# entries backwards.
WIDE_RNG = np.random.default_rng(11)
WIDE_COLS = np.array([0, 1, 2047, 4096, 4150, 4199])
XW = np.full((300, 4200), np.nan, np.float32)
XW[:, WIDE_COLS] = np.where(WIDE_RNG.random((300, 6)) < 0.3, np.nan,
                            WIDE_RNG.standard_normal((300, 6), dtype=np.float32))
XW[:, WIDE_COLS[::2]] = np.where(WIDE_RNG.random((300, 3)) < 0.2, 0.0, XW[:, WIDE_COLS[::2]])
XW[np.arange(300), 100 + np.arange(300) % 1000] = 1.5
XW[::7] = np.nan
WIDE_CLASS = (np.nan_to_num(XW[:, 0]) + np.nan_to_num(XW[:, 4096]) > 0).astype(np.float32)
WIDE_THREE = np.digitize(np.nan_to_num(XW[:, 2047]), [-0.5, 0.5]).astype(np.float32)


def wide_csr(x):
    rows = [np.flatnonzero(~np.isnan(r))[::-1] for r in x]
    indptr = np.concatenate([[0], np.cumsum([len(c) for c in rows])]).astype(np.int64)
    indices = np.concatenate(rows).astype(np.int64)
    values = np.concatenate([x[i, c] for i, c in enumerate(rows)]).astype(np.float32)
    return tv.DMatrix.csr((indptr, indices, values), x.shape[1], {"categorical": None})


@pytest.mark.parametrize("params, label", [
    ({"objective": "binary:logistic", "max_depth": 4}, WIDE_CLASS),
    ({"objective": "multi:softprob", "num_class": 3}, WIDE_THREE),
    ({"multi_strategy": "multi_output_tree"}, np.stack([WIDE_CLASS, WIDE_THREE], axis=1)),
])
def test_wide_sparse_rows_predict_as_dense_rows(params, label):
    booster = fit(params, dense(XW, label=label), rounds=8)
    for rows in (XW, XW[:5]):  # the block path and the few-row path
        sparse, full = wide_csr(rows), dense(rows)
        for kind in ("value", "margin", "contribs"):
            assert booster.predict(sparse, kind).tobytes() == booster.predict(full, kind).tobytes(), kind
        assert np.array_equal(booster.predict_leaf(sparse), booster.predict_leaf(full))
        margins = booster.predict(full, "margin")
        assert booster.predict_rows(rows, True).tobytes() == margins.tobytes()
        out = np.empty(booster.num_outputs, np.float32)
        booster.predict_row_into(rows[1].copy(), True, out)
        assert out.tobytes() == margins.reshape(len(rows), -1)[1].tobytes()
        if "multi_strategy" not in params:  # vector leaves have no compact form
            assert booster.to_compact().predict(sparse, True).tobytes() == margins.tobytes()


# The same rows with their split columns moved near 2^24, as in a hashed feature space: the
# model trained there splits near the declared width and predicts its rows as the narrow
# model predicts the narrow rows, through every member. Rows keep entries on columns no tree
# reads, and every seventh row is empty.
HASHED = 1 << 24
HASHED_COLS = np.array([0, 1, 2047, HASHED - 3, HASHED - 2, HASHED - 1])


def hashed_csr(x, columns, n_cols, **info):
    """Rows of x at `columns`, after an entry on column 3 or n_cols - 4 that no tree reads."""
    present = ~np.isnan(x)
    present[::7] = False
    counts = present.sum(axis=1) + (np.arange(len(x)) % 7 != 0)
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    indices, values = [], []
    for i, row in enumerate(x):
        if i % 7 == 0:
            continue
        indices += [3 if n_cols < 100 else n_cols - 4] + list(columns[present[i]])
        values += [2.5] + list(row[present[i]])
    return tv.DMatrix.csr((indptr, np.array(indices, np.int64), np.array(values, np.float32)), n_cols,
                          {"categorical": None, **info})


@pytest.mark.parametrize("params, label", [
    ({"objective": "binary:logistic", "max_depth": 4}, WIDE_CLASS),
    ({"objective": "multi:softprob", "num_class": 3}, WIDE_THREE),
    ({"objective": "reg:squarederror", "linear_tree": True}, WIDE_CLASS),
    ({"objective": "binary:logistic", "gamma": 1e9}, WIDE_CLASS),  # stumps
])
def test_splits_near_a_huge_declared_width(params, label):
    x = XW[:, WIDE_COLS]
    narrow_cols = np.array([0, 1, 2, 4, 5, 6])
    narrow = fit(params, hashed_csr(x, narrow_cols, 7, label=label), rounds=6)
    wide = fit(params, hashed_csr(x, HASHED_COLS, HASHED, label=label), rounds=6)
    for rows in (x, x[:5], x[1:2]):  # the block path, the few-row path and one row
        n, w = hashed_csr(rows, narrow_cols, 7), hashed_csr(rows, HASHED_COLS, HASHED)
        for kind in ("value", "margin"):
            assert wide.predict(w, kind).tobytes() == narrow.predict(n, kind).tobytes(), kind
        if "linear_tree" in params:
            continue
        assert np.array_equal(wide.predict_leaf(w), narrow.predict_leaf(n))
        if "num_class" not in params:
            assert (wide.to_compact().predict(w, True).tobytes() ==
                    narrow.to_compact().predict(n, True).tobytes())
    if "linear_tree" in params or "num_class" in params:
        return
    # Contributions are as wide as the declared columns: two rows, the empty one first.
    two = x[6:8]
    got = wide.predict(hashed_csr(two, HASHED_COLS, HASHED), "contribs").reshape(2, HASHED + 1)
    want = narrow.predict(hashed_csr(two, narrow_cols, 7), "contribs").reshape(2, 8)
    every_wide = np.concatenate([HASHED_COLS[:3], [HASHED - 4], HASHED_COLS[3:], [HASHED]])
    assert np.array_equal(got[:, every_wide], want)
    assert np.count_nonzero(got) == np.count_nonzero(want)


def test_predict_row_into_refusals():
    row = X[0].copy()
    both = np.zeros(8, np.float32)
    read_only = np.zeros(1, np.float32)
    read_only.flags.writeable = False
    shared = "out must be writeable and must not share memory with row"
    cases = [
        (lambda: BINARY.predict_row_into(both[:4], True, both[3:4]), TervaneError, shared),
        (lambda: BINARY.predict_row_into(both[:4], True, both[4:5]), None, None),  # adjacent, no overlap
        (lambda: BINARY.predict_row_into(row, True, read_only), TervaneError, shared),
        (lambda: BINARY.predict_row_into(row, True, np.zeros(2, np.float32)), TervaneError,
         "dimension mismatch: row margins (expected 1, got 2)"),
        (lambda: SOFTPROB.predict_row_into(row, False, np.zeros(1, np.float32)), TervaneError,
         "dimension mismatch: row predictions (expected 3, got 1)"),
        (lambda: SOFTMAX.predict_row_into(row, False, np.zeros(3, np.float32)), TervaneError,
         "dimension mismatch: row predictions (expected 1, got 3)"),
        (lambda: BINARY.predict_row_into(row[:3], True, np.zeros(1, np.float32)), TervaneError,
         "dimension mismatch: prediction feature count (expected 4, got 3)"),
        (lambda: BINARY.predict_row_into(np.array([1, np.inf, 0, 0], np.float32), True, np.zeros(1, np.float32)),
         InvalidDataError, "invalid row: non-missing feature values must be finite"),
        (lambda: BINARY.predict_row_into(row, True, np.zeros(4, np.float32)[::2]), TypeError,
         "out must be a C-contiguous array"),
        (lambda: BINARY.predict_row_into(row, True, np.zeros((1, 1), np.float32)), TypeError,
         "argument 'out': expected a 1-D float32 array, got a 2-D float32 array"),
    ]
    for call, cls, text in cases:
        if cls is None:
            call()
            continue
        with pytest.raises(cls) as info:
            call()
        assert str(info.value) == text
    out = np.full(2, 9.0, np.float32)
    with pytest.raises(TervaneError):
        BINARY.predict_row_into(row, True, out)
    assert np.array_equal(out, [9.0, 9.0])  # untouched on failure
    # The borrows of a refused call are released: the same arrays serve the next call.
    BINARY.predict_row_into(row, True, out[:1])


def test_transform_margin():
    margins = BINARY.predict(D, "margin")
    values = BINARY.predict(D, "value")
    for i in range(20):
        assert BINARY.transform_margin(float(margins[i])) == values[i]
    assert BINARY.transform_margin(np.float32(0)) == 0.5
    assert BINARY.transform_margin(1e300) == 1.0
    with pytest.raises(IncompatibleModelError) as info:
        SOFTPROB.transform_margin(0.0)
    assert str(info.value) == ("incompatible model for `outputs`: the model gives 3 values per row; "
                               "use `transform_margins_into`")
    with pytest.raises(TypeError, match="argument 'margin'"):
        BINARY.transform_margin("0.5")


def test_transform_margins_into():
    margins = SOFTPROB.predict(D3, "margin")
    out = np.empty_like(margins)
    SOFTPROB.transform_margins_into(margins, out)
    assert np.array_equal(out, SOFTPROB.predict(D3, "value"))
    classes = np.empty(2, np.float32)
    SOFTMAX.transform_margins_into(np.array([0, 2, 1, 5, 4, 3], np.float32), classes)
    assert np.array_equal(classes, [1, 0])
    flat = np.zeros(7, np.float32)
    cases = [
        (lambda: SOFTPROB.transform_margins_into(flat, np.zeros(7, np.float32)), TervaneError,
         "dimension mismatch: margins (whole rows of the model's outputs) (expected 9, got 7)"),
        (lambda: SOFTPROB.transform_margins_into(flat[:6], np.zeros(5, np.float32)), TervaneError,
         "dimension mismatch: transformed predictions (expected 6, got 5)"),
        (lambda: SOFTPROB.transform_margins_into(flat[:6], flat[:6]), TervaneError,
         "out must be writeable and must not share memory with margins"),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as info:
            call()
        assert str(info.value) == text
