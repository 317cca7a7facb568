"""DMatrix: factories, copies, the info mapping, attributes, and argument refusals."""
import collections.abc
import contextlib
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import InvalidDataError, TervaneError

D = tv.DMatrix
NO_INFO = {"categorical": None}


def f32(values):
    return np.asarray(values, dtype=np.float32)


def i64(values):
    return np.asarray(values, dtype=np.int64)


X = np.arange(10, dtype=np.float32).reshape(5, 2)
GROUPED = D.dense(X, np.nan, {"categorical": None, "group": [2, 3]})
CSR1 = (i64([0, 1]), i64([0]), f32([1.0]))


def info(**fields):
    return {"categorical": None, **fields}


class Fields(collections.abc.Mapping):
    """A mapping that is no dict."""

    def __init__(self, **fields):
        self._fields = fields

    def __getitem__(self, key):
        return self._fields[key]

    def __iter__(self):
        return iter(self._fields)

    def __len__(self):
        return len(self._fields)


def run(code: str) -> str:
    """Runs `code` in a fresh interpreter; a crash fails the test."""
    environ = dict(os.environ, TERVANE_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                         capture_output=True, text=True, timeout=120, env=environ)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.strip()


KEYS = ("the keys are 'label', 'weight', 'base_margin', 'group', 'label_bounds', "
        "'feature_weights' and 'categorical'")


# (call, exception class, exact text)
REFUSALS = [
    # dense: argument extraction, before anything else
    (lambda: D.dense(X.astype(np.float64), np.nan, NO_INFO), TypeError,
     "argument 'data': expected a 2-D float32 array, got a 2-D float64 array"),
    (lambda: D.dense(X.tolist(), np.nan, NO_INFO), TypeError,
     "argument 'data': expected a 2-D float32 array, got list"),
    (lambda: D.dense(X.ravel(), np.nan, NO_INFO), TypeError,
     "argument 'data': expected a 2-D float32 array, got a 1-D float32 array"),
    (lambda: D.dense(X.astype(">f4"), np.nan, NO_INFO), TypeError,
     "argument 'data': expected a 2-D float32 array, got a 2-D >f4 array"),
    (lambda: D.dense(X, "nan", NO_INFO), TypeError,
     "argument 'missing': must be real number, not str"),
    (lambda: D.dense(X, 1e300, NO_INFO), ValueError,
     "argument 'missing': 1e+300 is outside the float32 range"),
    (lambda: D.dense(X, -3.5e38, NO_INFO), ValueError,
     "argument 'missing': -3.5e+38 is outside the float32 range"),
    (lambda: D.dense(X, np.nan), TypeError, "dense() missing required argument 'info' (pos 3)"),
    (lambda: D.dense(X.T, np.nan, NO_INFO), TypeError, "data must be a C-contiguous array"),
    (lambda: D.dense(np.ones((4, 6), np.float32)[:, ::2], np.nan, NO_INFO), TypeError,
     "data must be a C-contiguous array"),
    (lambda: D.dense(np.frombuffer(bytearray(41), np.float32, 10, offset=1).reshape(5, 2),
                     np.nan, NO_INFO), TypeError, "data is not aligned to its element size"),
    # dense: the core's checks
    (lambda: D.dense(np.ones((0, 5), np.float32), np.nan, NO_INFO), TervaneError,
     "empty dataset: from_dense: zero rows or columns"),
    (lambda: D.dense(f32([[1, np.inf]]), np.nan, NO_INFO), InvalidDataError,
     "invalid data: non-missing feature values must be finite"),
    (lambda: D.dense(f32([[1, np.nan]]), 0.0, NO_INFO), InvalidDataError,
     "invalid data: non-missing feature values must be finite"),
    # csr
    (lambda: D.csr(list(CSR1), 2, NO_INFO), TypeError,
     "argument 'csr': expected a tuple (indptr, indices, values), got list"),
    (lambda: D.csr(CSR1[:2], 2, NO_INFO), ValueError,
     "argument 'csr': expected a tuple of length 3, got a tuple of length 2"),
    (lambda: D.csr((i64([0, 1]).astype(np.int32), i64([0]), f32([1])), 2, NO_INFO), TypeError,
     "argument 'csr': item 0 (indptr): expected a 1-D int64 array, got a 1-D int32 array"),
    (lambda: D.csr((i64([0, 1]), i64([0]), np.ones(1)), 2, NO_INFO), TypeError,
     "argument 'csr': item 2 (values): expected a 1-D float32 array, got a 1-D float64 array"),
    (lambda: D.csr(CSR1, -1, NO_INFO), OverflowError,
     "argument 'n_cols': can't convert negative int to unsigned"),
    (lambda: D.csr(CSR1, 2**64, NO_INFO), OverflowError, "argument 'n_cols': int too big to convert"),
    (lambda: D.csr(CSR1, 1.5, NO_INFO), TypeError,
     "argument 'n_cols': 'float' object cannot be interpreted as an integer"),
    (lambda: D.csr((i64([0, 0, 1, 1])[::2], i64([0]), f32([1])), 2, NO_INFO), TypeError,
     "indptr must be a C-contiguous array"),
    (lambda: D.csr((i64([0, -1]), i64([0]), f32([1])), 2, NO_INFO), InvalidDataError,
     "invalid csr indptr: negative entry -1"),
    (lambda: D.csr((i64([0, 1]), i64([-3]), f32([1])), 2, NO_INFO), InvalidDataError,
     "invalid csr indices: negative entry -3"),
    (lambda: D.csr((i64([0, 1]), i64([2**32]), f32([1])), 2, NO_INFO), InvalidDataError,
     "invalid csr indices: column 4294967296 does not fit in 32 bits"),
    # 2^32 - 1 passes the conversion and is judged against n_cols by the core.
    (lambda: D.csr((i64([0, 1]), i64([2**32 - 1]), f32([1])), 3, NO_INFO), TervaneError,
     "feature index 4294967295 out of bounds (num_features = 3)"),
    # Column indices are 32-bit: larger column counts are refused, not truncated.
    (lambda: D.csr(CSR1, 2**32, NO_INFO), InvalidDataError,
     "invalid data: 4294967296 columns do not fit 32-bit column indices"),
    (lambda: D.csr(CSR1, 2**64 - 1, NO_INFO), InvalidDataError,
     "invalid data: 18446744073709551615 columns do not fit 32-bit column indices"),
    (lambda: D.csr((i64([]), i64([]), f32([])), 3, NO_INFO), TervaneError,
     "empty dataset: from_csr: empty indptr"),
    (lambda: D.csr((i64([0, 2]), i64([0, 0]), f32([1, 1])), 3, NO_INFO), InvalidDataError,
     "invalid csr indices: duplicate column 0 in row 0"),
    # select_rows
    (lambda: GROUPED.select_rows(i64([0, 5])), TervaneError, "row index 5 is out of range for 5 rows"),
    (lambda: GROUPED.select_rows(i64([-1])), TervaneError, "row index -1 is out of range for 5 rows"),
    (lambda: GROUPED.select_rows(i64([0, 1]).astype(np.int32)), TypeError,
     "argument 'rows': expected a 1-D int64 array, got a 1-D int32 array"),
    (lambda: GROUPED.select_rows(i64([])), TervaneError,
     "empty dataset: from_dense: zero rows or columns"),
    (lambda: GROUPED.select_rows(i64([0, 2, 1, 3, 4])), TervaneError,
     "invalid parameter `rows`: rows split query group 0 (rows 0..2), reorder it, or interleave it "
     "with other rows; select whole groups, each group's rows together and in row order"),
    # info: extraction. A dict or other mapping holds none but the seven keys.
    (lambda: D.dense(X, np.nan, info(labels=f32([1] * 5))), ValueError,
     f"argument 'info': unknown key 'labels'; {KEYS}"),
    (lambda: D.dense(X, np.nan, info(lable=None)), ValueError,
     f"argument 'info': unknown key 'lable'; {KEYS}"),
    (lambda: D.dense(X, np.nan, info(weights=f32([1] * 5))), ValueError,
     f"argument 'info': unknown key 'weights'; {KEYS}"),
    (lambda: D.dense(X, np.nan, info(qid=[0, 0, 1, 1, 1])), ValueError,
     f"argument 'info': unknown key 'qid'; {KEYS}"),
    (lambda: D.dense(X, np.nan, info(feature_types=["q", "c"])), ValueError,
     f"argument 'info': unknown key 'feature_types'; {KEYS}"),
    (lambda: D.dense(X, np.nan, {"categorical": None, 1: None}), ValueError,
     f"argument 'info': unknown key 1; {KEYS}"),
    (lambda: GROUPED.with_info(Fields(categorical=None, group_sizes=[5])), ValueError,
     f"argument 'info': unknown key 'group_sizes'; {KEYS}"),
    (lambda: D.dense(X, np.nan, None), TypeError,
     "argument 'info': 'NoneType' object is not subscriptable"),
    (lambda: D.dense(X, np.nan, []), TypeError,
     "argument 'info': list indices must be integers or slices, not str"),
    (lambda: D.dense(X, np.nan, info(weight=np.ones(5))), TypeError,
     "argument 'info': field Info.weight: expected a 1-D float32 array, got a 1-D float64 array"),
    (lambda: D.dense(X, np.nan, info(weight=np.ones((5, 1), np.float32))), TypeError,
     "argument 'info': field Info.weight: expected a 1-D float32 array, got a 2-D float32 array"),
    (lambda: D.dense(X, np.nan, info(label=[1.0] * 5)), TypeError,
     "argument 'info': field Info.label: expected a float32 array, got list"),
    (lambda: D.dense(X, np.nan, info(group="ab")), TypeError,
     "argument 'info': field Info.group: expected a sequence of non-negative ints, got str"),
    (lambda: D.dense(X, np.nan, info(group=[2, -3])), TypeError,
     "argument 'info': field Info.group: can't convert negative int to unsigned"),
    (lambda: D.dense(X, np.nan, {"categorical": [0.5]}), TypeError,
     "argument 'info': field Info.categorical: 'float' object cannot be interpreted as an integer"),
    (lambda: D.dense(X, np.nan, info(label_bounds=[f32([0] * 5)] * 2)), TypeError,
     "argument 'info': field Info.label_bounds: expected a tuple (lower, upper) of 1-D float32 "
     "arrays, got list"),
    (lambda: D.dense(X, np.nan, info(label_bounds=(f32([0] * 5),) * 3)), TypeError,
     "argument 'info': field Info.label_bounds: expected a tuple of length 2, got a tuple of length 3"),
    # info: views (the rank test comes before the layout test)
    (lambda: D.dense(X, np.nan, info(label=np.zeros((2, 3, 4), np.float32)[:, ::2])), TervaneError,
     "label must be 1-D or 2-D, got shape [2, 2, 4]"),
    (lambda: D.dense(X, np.nan, info(base_margin=np.zeros((), np.float32))), TervaneError,
     "base_margin must be 1-D or 2-D, got shape []"),
    (lambda: D.dense(X, np.nan, info(label=np.zeros((2, 5), np.float32).T)), TypeError,
     "label must be a C-contiguous array"),
    (lambda: D.dense(X, np.nan, info(label_bounds=(np.zeros(10, np.float32)[::2], f32([0] * 5)))),
     TypeError, "label_lower_bound must be a C-contiguous array"),
    (lambda: D.dense(X, np.nan, info(weight=np.ones(10, np.float32)[::2])), TypeError,
     "weight must be a C-contiguous array"),
    # info: the core's setters, in application order
    (lambda: D.dense(X, np.nan, {"categorical": [0, 7]}), InvalidDataError,
     "invalid feature_types: categorical column 7 is out of range for 2 columns"),
    (lambda: D.dense(f32([[-1, 1]]), np.nan, {"categorical": [0]}), InvalidDataError,
     "invalid categorical feature: feature 0 contains invalid category value -1"),
    (lambda: D.dense(X, np.nan, info(label=np.zeros((5, 0), np.float32))), InvalidDataError,
     "invalid labels: n_targets must be at least 1"),
    (lambda: D.dense(X, np.nan, info(label=f32([0] * 4))), TervaneError,
     "dimension mismatch: labels (expected 5, got 4)"),
    (lambda: D.dense(X, np.nan, info(group=[])), InvalidDataError,
     "invalid group_sizes: groups must be non-empty and every group must contain a row"),
    (lambda: D.dense(X, np.nan, info(group=[2, 2])), TervaneError,
     "dimension mismatch: group sizes sum (expected 5, got 4)"),
    (lambda: D.dense(X, np.nan, info(weight=f32([1, -1, 1, 1, 1]))), InvalidDataError,
     "invalid weights: weights must be finite and non-negative"),
    (lambda: D.dense(X, np.nan, info(group=[2, 3], weight=f32([1, -1]))), InvalidDataError,
     "invalid group_weights: weights must be finite and non-negative with at least one positive value"),
    (lambda: D.dense(X, np.nan, info(base_margin=f32([0] * 7))), InvalidDataError,
     "invalid base_margin: length must be a non-zero multiple of n_rows"),
    (lambda: D.dense(X, np.nan, info(label_bounds=(f32([np.nan] * 5), f32([0] * 5)))),
     InvalidDataError, "invalid label_lower_bound: label bounds must not be NaN"),
    (lambda: D.dense(X, np.nan, info(feature_weights=f32([0, 0]))), InvalidDataError,
     "invalid feature_weights: at least one feature weight must be positive"),
]


@pytest.mark.parametrize("call, cls, text", REFUSALS)
def test_refusals(call, cls, text):
    with pytest.raises(cls) as caught:
        call()
    assert type(caught.value) is cls
    assert str(caught.value) == text


def test_categorical_key_is_required():
    with pytest.raises(KeyError) as caught:
        D.dense(X, np.nan, {})
    assert caught.value.args == ("categorical",)


def test_field_conversion_error_is_the_cause():
    with pytest.raises(TypeError) as caught:
        D.dense(X, np.nan, info(weight=np.ones(5)))
    assert isinstance(caught.value.__cause__, TypeError)
    assert str(caught.value.__cause__) == "expected a 1-D float32 array, got a 1-D float64 array"


def test_class_is_not_callable_and_documented():
    with pytest.raises(TypeError):
        D()
    assert D.__module__ == "tervane._tervane"
    assert D.__doc__ == ("An immutable tervane dataset: features plus labels, weights, margins,\n"
                         "groups and feature types. Build a changed copy with `with_info`.")
    assert D.dense.__text_signature__ == "(data, missing, info)"
    assert D.csr.__text_signature__ == "(csr, n_cols, info)"
    assert D.with_info.__text_signature__ == "($self, info)"
    assert D.select_rows.__text_signature__ == "($self, rows)"
    assert D.csr.__doc__ == "A sparse matrix from CSR arrays; absent entries are missing."
    assert D.group.__doc__ == "Query-group sizes, if any."
    assert D.categorical.__doc__ == "Indices of the categorical columns."


def test_keywords_are_accepted():
    m = D.dense(info=NO_INFO, missing=np.nan, data=X)
    assert (m.num_row, m.num_col) == (5, 2)
    s = D.csr(csr=CSR1, n_cols=np.int64(4), info=NO_INFO)
    assert (s.num_row, s.num_col) == (1, 4)
    assert m.select_rows(rows=i64([4])).num_row == 1


def test_attributes_of_a_plain_matrix():
    m = D.dense(X, np.nan, NO_INFO)
    assert (m.num_row, m.num_col) == (5, 2)
    for name in ["label", "weight", "base_margin", "label_lower_bound", "label_upper_bound",
                 "feature_weights", "group"]:
        assert getattr(m, name) is None, name
    assert m.categorical == []


def test_attribute_shapes_and_values():
    m = D.dense(X, np.nan, {
        "label": np.arange(10, dtype=np.float32).reshape(5, 2),
        "weight": f32([1, 2, 3, 4, 5]),
        "base_margin": np.zeros((5, 3), np.float32),
        "label_bounds": (f32([0] * 5), f32([np.inf] * 5)),
        "feature_weights": f32([1, 2]),
        "categorical": [1, 1],
    })
    assert m.label.shape == (5, 2) and m.label.dtype == np.float32
    np.testing.assert_array_equal(m.label, np.arange(10).reshape(5, 2))
    np.testing.assert_array_equal(m.weight, [1, 2, 3, 4, 5])
    assert m.base_margin.shape == (5, 3)
    np.testing.assert_array_equal(m.label_upper_bound, [np.inf] * 5)
    assert m.label_lower_bound.shape == (5,)
    np.testing.assert_array_equal(m.feature_weights, [1, 2])
    assert m.categorical == [1]


def test_attribute_arrays_are_fresh_and_writeable():
    m = D.dense(X, np.nan, info(label=f32([1, 2, 3, 4, 5])))
    a, b = m.label, m.label
    assert a.flags.writeable and a.flags.c_contiguous and a.flags.owndata is False
    a[0] = 99
    assert b[0] == 1 and m.label[0] == 1


def test_missing_value_marks_absent_cells():
    # A categorical column may hold only whole non-negative values, or absent cells.
    data = f32([[-999, 1], [2, 3]])
    with pytest.raises(InvalidDataError):
        D.dense(data, np.nan, {"categorical": [0]})
    assert D.dense(data, -999, {"categorical": [0]}).categorical == [0]
    assert D.dense(data, np.float32(-999), {"categorical": [0]}).categorical == [0]
    assert D.dense(f32([[0, np.inf]]), np.inf, NO_INFO).num_col == 2


def test_weights_per_group_or_per_row():
    per_group = D.dense(X, np.nan, info(group=[2, 3], weight=f32([1, 2])))
    np.testing.assert_array_equal(per_group.weight, [1, 1, 2, 2, 2])
    per_row = D.dense(X, np.nan, info(group=[2, 3], weight=f32([1, 2, 3, 4, 5])))
    np.testing.assert_array_equal(per_row.weight, [1, 2, 3, 4, 5])
    singles = D.dense(X[:2], np.nan, info(group=[1, 1], weight=f32([3, 4])))
    np.testing.assert_array_equal(singles.weight, [3, 4])
    # Weights given to with_info are read against the receiver's groups.
    np.testing.assert_array_equal(GROUPED.with_info(info(weight=f32([5, 6]))).weight,
                                  [5, 5, 6, 6, 6])


def test_group_accepts_any_int_sequence():
    for group in ([2, 3], (2, 3), i64([2, 3]), np.array([2, 3], np.uint8)):
        assert D.dense(X, np.nan, info(group=group)).group == [2, 3]


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, MemoryError])
def test_failures_beyond_ordinary_errors_propagate(raised):
    # A lookup failing with an ordinary exception means absent (below), and a failed
    # conversion is re-raised naming the argument; an interrupt, an exit or a MemoryError
    # is neither discarded nor renamed.
    class Failing:
        def __getitem__(self, key):
            if key == "categorical":
                return None
            raise raised(key)

        def __index__(self):
            raise raised("index")

        def __float__(self):
            raise raised("float")

    for call in (lambda: D.dense(X, np.nan, Failing()),
                 lambda: D.dense(X, np.nan, info(group=[Failing()])),
                 lambda: D.dense(X, Failing(), NO_INFO),
                 lambda: D.csr(CSR1, Failing(), NO_INFO)):
        with pytest.raises(raised) as caught:
            call()
        assert type(caught.value) is raised


def test_group_and_categorical_lengths_are_not_trusted():
    class Lying:
        """Reports an absurd length."""

        def __init__(self, *items):
            self.items = items

        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            return self.items[i]

    m = D.dense(X, np.nan, {"categorical": Lying(0, 1), "group": Lying(2, 3)})
    assert m.categorical == [0, 1] and m.group == [2, 3]


# Endless lists are read only up to the first item that decides the refusal; every call runs
# under a small address-space cap, so reading on would end in MemoryError.
ENDLESS = {
    "categorical": ('D.dense(X, np.nan, {"categorical": range(2**62)})',
                    "InvalidDataError: invalid feature_types: categorical column 2 is out of range for 2 columns"),
    "group sum": ("D.dense(X, np.nan, info(group=range(1, 2**62)))",
                  "TervaneError: dimension mismatch: group sizes sum (expected 5, got 6)"),
    "empty group": ("D.dense(X, np.nan, info(group=Zeros()))",
                    "InvalidDataError: invalid group_sizes: groups must be non-empty and every group must "
                    "contain a row"),
    "label before group": ("D.dense(X, np.nan, info(label=np.zeros(4, np.float32), group=range(1, 2**62)))",
                           "TervaneError: dimension mismatch: labels (expected 5, got 4)"),
    "with_info": ('D.dense(X, np.nan, info()).with_info({"categorical": range(1, 2**62), "group": Zeros()})',
                  "InvalidDataError: invalid feature_types: categorical column 2 is out of range for 2 columns"),
    "csr categorical": ('D.csr(CSR, 3, {"categorical": range(1, 2**62)})',
                        "InvalidDataError: invalid feature_types: categorical column 3 is out of range for 3 columns"),
    "csr group": ('D.csr(CSR, 3, {"categorical": None, "group": range(2, 2**62)})',
                  "TervaneError: dimension mismatch: group sizes sum (expected 2, got 5)"),
}


def test_endless_lists_end_at_the_refused_item():
    out = run("""
        import resource
        import numpy as np
        import tervane._tervane as tv

        D = tv.DMatrix
        X = np.arange(10, dtype=np.float32).reshape(5, 2)
        CSR = (np.array([0, 1, 2], np.int64), np.array([0, 2], np.int64), np.ones(2, np.float32))

        def info(**fields):
            return {"categorical": None, **fields}

        class Zeros:
            def __getitem__(self, i):
                return 0

        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
        for call in CALLS:
            try:
                eval(call)
                print("built")
            except Exception as e:
                print(f"{type(e).__name__}: {e}")
    """.replace("CALLS", repr([call for call, _ in ENDLESS.values()])))
    assert out.splitlines() == [text for _, text in ENDLESS.values()]


# Python code the call runs after the data was extracted reshapes the 1x1 array to a
# 0-d one in place; the call keeps the shape it extracted.
RESHAPED_DURING_THE_CALL = {
    "missing": "tv.DMatrix.dense(X, Reshaping(np.nan), NO_INFO)",
    "info lookup": "tv.DMatrix.dense(X, np.nan, ReshapingInfo())",
    "group item": 'tv.DMatrix.dense(X, np.nan, {"categorical": None, "group": [Reshaping(1)]})',
    "categorical item": 'tv.DMatrix.dense(X, np.nan, {"categorical": [Reshaping(0)]})',
    "label after group": ('tv.DMatrix.dense(np.ones((1, 1), np.float32), np.nan, '
                          '{"categorical": None, "label": X, "group": [Reshaping(1)]})'),
}


@pytest.mark.parametrize("call", RESHAPED_DURING_THE_CALL.values(), ids=RESHAPED_DURING_THE_CALL)
def test_array_reshaped_during_the_call(call):
    out = run("""
        import numpy as np
        import tervane._tervane as tv

        NO_INFO = {"categorical": None}
        X = np.ones((1, 1), np.float32)

        class Reshaping:
            def __init__(self, value):
                self.value = value
            def __float__(self):
                X.shape = ()
                return float(self.value)
            def __index__(self):
                X.shape = ()
                return self.value

        class ReshapingInfo:
            def __getitem__(self, key):
                X.shape = ()
                if key == "categorical":
                    return None
                raise KeyError(key)

        m = CALL
        print(m.num_row, m.num_col, X.shape, None if m.label is None else m.label.shape)
    """.replace("CALL", call))
    rows, cols, shape, label = out.split(" ", 3)
    assert (rows, cols, shape) == ("1", "1", "()")
    assert label in ("None", "(1,)")


def test_missing_or_failing_optional_keys_are_absent():
    class Picky:
        def __getitem__(self, key):
            if key == "categorical":
                return [1]
            if key == "weight":
                return f32([1, 1, 1, 1, 2])
            raise ValueError(key)

    m = D.dense(X, np.nan, Picky())
    assert m.label is None and m.categorical == [1]
    np.testing.assert_array_equal(m.weight, [1, 1, 1, 1, 2])


def test_with_info_replaces_only_present_fields():
    base = D.dense(X, np.nan, {"categorical": [1], "label": f32([1, 2, 3, 4, 5]), "group": [2, 3]})
    same = base.with_info({"categorical": None, "label": None, "weight": None})
    assert same.categorical == [1] and same.group == [2, 3]
    np.testing.assert_array_equal(same.label, base.label)
    changed = base.with_info({"categorical": [], "label": f32([5, 4, 3, 2, 1])})
    assert changed.categorical == []
    np.testing.assert_array_equal(changed.label, [5, 4, 3, 2, 1])
    np.testing.assert_array_equal(base.label, [1, 2, 3, 4, 5])
    with pytest.raises(TervaneError):
        base.with_info(info(group=[4]))
    assert base.group == [2, 3]


def test_select_rows_keeps_whole_groups_and_meta():
    m = GROUPED.with_info(info(label=f32([0, 1, 2, 3, 4]), weight=f32([1, 2])))
    picked = m.select_rows(i64([2, 3, 4, 0, 1]))
    assert picked.group == [3, 2]
    np.testing.assert_array_equal(picked.label, [2, 3, 4, 0, 1])
    np.testing.assert_array_equal(picked.weight, [2, 2, 2, 1, 1])
    plain = D.dense(X, np.nan, info(label=f32([0, 1, 2, 3, 4])))
    repeated = plain.select_rows(i64([4, 4, 0]))
    assert repeated.num_row == 3
    np.testing.assert_array_equal(repeated.label, [4, 4, 0])


def test_csr_matrix():
    m = D.csr((i64([0, 2, 2, 3]), i64([0, 3, 1]), f32([1, 2, 3])), 4,
              info(label=f32([0, 1, 0])))
    assert (m.num_row, m.num_col) == (3, 4)
    assert m.select_rows(i64([2, 0])).num_row == 2


@pytest.mark.parametrize("plant, text", [
    ({100: -3, 700_000: 2**32}, "invalid csr indices: negative entry -3"),
    ({100: 2**32, 700_000: -3}, "invalid csr indices: column 4294967296 does not fit in 32 bits"),
])
def test_large_csr_names_its_first_bad_index(plant, text):
    # Large inputs convert on the pool; the message is still the first bad entry's.
    rows, per_row = 20_000, 40
    indices = (np.arange(rows * per_row, dtype=np.int64) % per_row) * 3
    for k, v in plant.items():
        indices[k] = v
    indptr = np.arange(rows + 1, dtype=np.int64) * per_row
    with pytest.raises(InvalidDataError, match=f"^{text}$"):
        D.csr((indptr, indices, np.ones(rows * per_row, np.float32)), 200, NO_INFO)
    indices[list(plant)] = [1, 2]
    assert D.csr((indptr, indices, np.ones(rows * per_row, np.float32)), 200,
                 NO_INFO).num_row == rows


def test_inputs_are_read_not_converted():
    # Accepted layouts: contiguous ones, including single-row or single-column views and
    # arrays without elements, whatever their strides.
    column = np.ones((5, 1), np.float32)
    assert D.dense(column.T, np.nan, NO_INFO).num_col == 5
    assert D.dense(column, np.nan, NO_INFO).num_row == 5
    empty_label = np.zeros((5, 0), np.float32)
    with pytest.raises(InvalidDataError, match="n_targets must be at least 1"):
        D.dense(X, np.nan, info(label=empty_label[:, ::-1]))
    # Refused arrays are left untouched and no converted copy is made behind the caller's back.
    wide = np.ones((4, 6), np.float32)
    with pytest.raises(TypeError):
        D.dense(wide[:, ::2], np.nan, NO_INFO)
    assert wide.flags.c_contiguous and wide.dtype == np.float32


def test_the_same_array_may_be_read_twice_in_one_call():
    shared = f32([1, 2, 3, 4, 5])
    m = D.dense(X, np.nan, info(label=shared, weight=shared, base_margin=shared))
    np.testing.assert_array_equal(m.weight, shared)


@contextlib.contextmanager
def writing(write):
    """Runs write() over and over on another thread for the duration of the block."""
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            write()

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


def test_arrays_written_during_the_call_store_only_checked_values():
    # Another thread keeps writing a NaN label and a negative weight into the arrays and
    # taking them back: every call refuses them or stores values that pass the checks.
    data = np.ones((1 << 14, 4), np.float32)
    label = np.ones(1 << 14, np.float32)
    weight = np.ones(1 << 14, np.float32)
    k = len(label) // 2

    def write():
        label[k], weight[k] = np.nan, -1.0
        label[k], weight[k] = 1.0, 1.0

    stored_bad = 0
    with writing(write):
        for _ in range(200):
            try:
                m = D.dense(data, np.nan, info(label=label, weight=weight))
            except InvalidDataError:
                continue
            stored_bad += not (np.isfinite(m.label).all() and (m.weight >= 0).all())
    assert stored_bad == 0


def test_csr_indices_written_during_the_call_store_only_checked_columns():
    # Another thread keeps writing a column past 32 bits into row 0's first index and taking
    # it back. A call refuses that value or stores the one put back, never its truncation
    # (column 3), which a stump on column 3 would show.
    rows, n_cols = 60_000, 12
    per_row = [9, 0, 1, 2, 4, 5, 6, 7, 8, 10]
    indices = np.tile(np.array(per_row, np.int64), rows)
    indptr = np.arange(rows + 1, dtype=np.int64) * len(per_row)
    values = np.ones(len(indices), np.float32)
    x = np.zeros((200, n_cols), np.float32)
    x[:100, 3] = 1.0
    x[100:150, 3] = np.nan
    y = (x[:, 3] == 1.0).astype(np.float32)
    stump, _ = tv.train({"params": tv.Params({"objective": "reg:squarederror", "max_depth": 1}),
                         "dtrain": D.dense(x, np.nan, info(label=y)), "num_boost_round": 1})
    first = i64([0])
    without_3 = stump.predict(D.csr((i64([0, 1]), i64([9]), f32([1])), n_cols, NO_INFO), "value")

    def write():
        indices[0] = 2**32 + 3
        indices[0] = 9

    stored_bad = 0
    with writing(write):
        for _ in range(200):
            try:
                m = D.csr((indptr, indices, values), n_cols, NO_INFO)
            except InvalidDataError as e:
                assert str(e) == "invalid csr indices: column 4294967299 does not fit in 32 bits"
                continue
            stored_bad += stump.predict(m.select_rows(first), "value")[0] != without_3[0]
    assert stored_bad == 0


def test_concurrent_calls_read_the_same_arrays():
    data = np.random.default_rng(1).standard_normal((2048, 64), dtype=np.float32)
    label = np.ones(2048, np.float32)
    results, errors = [], []

    def work():
        try:
            for _ in range(10):
                results.append(D.dense(data, np.nan, info(label=label)).num_row)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [2048] * 40
