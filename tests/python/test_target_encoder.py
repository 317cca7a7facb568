"""OrderedTargetEncoder and FittedTargetEncoder: construction, fitting, encoding, the JSON
form, and agreement with scikit-learn's and category_encoders' fitted statistics."""
import numpy as np
import pandas as pd
import pytest
from category_encoders import CatBoostEncoder
from sklearn.preprocessing import TargetEncoder

import tervane._tervane as tv
from tervane._exceptions import InvalidDataError, ModelFormatError, TervaneError

OTE = tv.OrderedTargetEncoder
FTE = tv.FittedTargetEncoder

SETTINGS = dict(prior_weight=1.0, prior=None, permutations=4, seed=0, target="binary")


def f32(values):
    return np.asarray(values, dtype=np.float32)


def matrix(cells, categorical, label=None, missing=np.nan):
    info = {"categorical": categorical}
    if label is not None:
        info["label"] = f32(label)
    return tv.DMatrix.dense(f32(cells), missing, info)


def encoder(**changes):
    return OTE(**{**SETTINGS, **changes})


# The worked example: labels 1, 0, 1, 1; categories 5, 5, 7, 5 in column 1 of three.
EXAMPLE = matrix([[0.5, 5, 9], [1.5, 5, 9], [2.5, 7, 9], [3.5, 5, 9]], [1], [1, 0, 1, 1])
LABEL4 = f32([1, 0, 1, 1])
EXAMPLE_JSON = (b'{"n_cols":3,"prior":0.5,"columns":[{"column":1,"categories":[5,7],'
                b'"values":[0.625,0.75]}]}')


def example_fit():
    return encoder(prior=0.5, permutations=1).fit_transform(EXAMPLE, [1])


def test_constructor_takes_five_required_keywords():
    enc = OTE(prior_weight=1.0, prior=None, permutations=4, seed=0, target="binary")
    assert type(enc) is OTE
    for name in SETTINGS:
        partial = {k: v for k, v in SETTINGS.items() if k != name}
        with pytest.raises(TypeError, match=f"missing required keyword-only argument: '{name}'"):
            OTE(**partial)
    with pytest.raises(TypeError):
        OTE(1.0, prior=None, permutations=4, seed=0, target="binary")
    assert OTE.__text_signature__ == "(*, prior_weight, prior, permutations, seed, target)"


@pytest.mark.parametrize("changes, cls, text", [
    (dict(prior_weight=0.0), TervaneError, "invalid parameter `prior_weight`: must be > 0, got 0"),
    (dict(prior_weight=float("nan"), prior=1e39), TervaneError,
     "invalid parameter `prior_weight`: must be > 0, got NaN"),
    (dict(prior=1e39, permutations=0), TervaneError,
     "invalid parameter `prior`: must be finite and within the f32 range, got "
     "1000000000000000000000000000000000000000"),
    (dict(permutations=0), TervaneError, "invalid parameter `permutations`: must be >= 1, got 0"),
    (dict(target="Regression"), TervaneError,
     'target must be "regression" or "binary", got "Regression"'),
    (dict(target='a"b\n'), TervaneError, 'target must be "regression" or "binary", got "a\\"b\\n"'),
    (dict(prior_weight="1"), TypeError, "argument 'prior_weight': must be real number, not str"),
    (dict(prior=[1]), TypeError, "argument 'prior': must be real number, not list"),
    (dict(permutations=-1), OverflowError,
     "argument 'permutations': can't convert negative int to unsigned"),
    (dict(seed=2**64), OverflowError, "argument 'seed': int too big to convert"),
    (dict(seed=1.0), TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
    (dict(target=b"binary"), TypeError, "argument 'target': expected str, got bytes"),
    # Extraction runs in argument order before the builder's checks.
    (dict(prior_weight=0.0, target=1), TypeError, "argument 'target': expected str, got int"),
])
def test_constructor_refusals(changes, cls, text):
    with pytest.raises(cls) as info:
        encoder(**changes)
    assert str(info.value) == text
    if cls is TervaneError:
        assert type(info.value) is TervaneError


def test_worked_example_and_its_json():
    encoded, fitted = example_fit()
    assert type(encoded) is tv.DMatrix and type(fitted) is FTE
    assert encoded.categorical == []
    np.testing.assert_array_equal(encoded.label, f32([1, 0, 1, 1]))
    assert fitted.encode() == EXAMPLE_JSON
    assert fitted.prior == 0.5
    assert fitted.columns == [1]
    assert fitted.encoding(1, 5) == 0.625
    assert fitted.encoding(1, 7) == 0.75
    assert fitted.encoding(1, 6) == 0.5
    assert fitted.encoding(1, 2**32 - 1) == 0.5
    assert fitted.encoding(0, 5) is None
    assert fitted.encoding(2**64 - 1, 0) is None


def test_fit_uses_the_label_argument_when_given():
    # Labels 0, 0, 1, 1 instead of the matrix's: the prior becomes their mean.
    _, fitted = encoder(prior=None).fit_transform(EXAMPLE, [1], f32([0, 0, 1, 1]))
    assert fitted.prior == 0.5
    assert fitted.encoding(1, 7) == (1 + 0.5) / 2
    _, own = encoder(prior=None).fit_transform(EXAMPLE, [1])
    assert own.prior == 0.75


@pytest.mark.parametrize("call, cls, text", [
    (lambda e: e.fit_transform(EXAMPLE, [1], LABEL4[:3]), TervaneError,
     "dimension mismatch: target statistics labels (expected 4, got 3)"),
    (lambda e: e.fit_transform(EXAMPLE, [1], f32([1, np.nan, 0, 1])), InvalidDataError,
     "invalid labels: ordered target statistics need finite labels"),
    (lambda e: e.fit_transform(EXAMPLE, [1], f32([1, np.inf, 0.5, 1])), InvalidDataError,
     "invalid labels: ordered target statistics need finite labels"),
    (lambda e: e.fit_transform(EXAMPLE, [1], f32([1, 0, 0.5, 1])), InvalidDataError,
     "invalid labels: TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)"),
    (lambda e: e.fit_transform(EXAMPLE, [1], LABEL4.astype(np.float64)), TypeError,
     "argument 'label': expected a 1-D float32 array, got a 1-D float64 array"),
    (lambda e: e.fit_transform(EXAMPLE, [1], f32([1, 9, 0, 9, 1, 9, 1, 9])[::2]), TypeError,
     "label must be a C-contiguous array"),
    (lambda e: e.fit_transform(EXAMPLE, "1"), TypeError,
     "argument 'columns': expected a sequence of non-negative ints, got str"),
    (lambda e: e.fit_transform(EXAMPLE, 1), TypeError,
     "argument 'columns': expected a sequence of non-negative ints, got int"),
    (lambda e: e.fit_transform(EXAMPLE, [-1]), OverflowError,
     "argument 'columns': can't convert negative int to unsigned"),
    (lambda e: e.fit_transform(EXAMPLE.label, [1]), TypeError,
     "argument 'data': expected DMatrix, got numpy.ndarray"),
    (lambda e: e.fit_transform(EXAMPLE, []), TervaneError,
     "invalid parameter `columns`: name at least one categorical column to encode"),
    (lambda e: e.fit_transform(EXAMPLE, [0]), TervaneError,
     "invalid parameter `columns`: column 0 is not categorical; mark it with with_feature_types"),
    (lambda e: e.fit_transform(EXAMPLE, [1, 1]), TervaneError,
     "invalid parameter `columns`: column 1 is listed twice"),
    (lambda e: e.fit_transform(EXAMPLE, [3]), TervaneError,
     "feature index 3 out of bounds (num_features = 3)"),
    (lambda e: e.fit_transform(matrix([[1.0]], [0]), [0]), InvalidDataError,
     "invalid labels: ordered target statistics need labels"),
])
def test_fit_refusals(call, cls, text):
    with pytest.raises(cls) as info:
        call(encoder(target="binary"))
    assert str(info.value) == text


def test_decode_of_encode_gives_the_same_encoder():
    rng = np.random.default_rng(3)
    cells = np.column_stack([rng.integers(0, 40, 500), rng.normal(size=500), rng.integers(0, 6, 500)])
    m = matrix(cells, [0, 2], rng.normal(size=500))
    _, fitted = encoder(target="regression").fit_transform(m, [2, 0])
    back = FTE.decode(fitted.encode())
    assert back.encode() == fitted.encode()
    assert back.prior == fitted.prior and back.columns == fitted.columns == [2, 0]
    for column in (0, 1, 2):
        for code in range(45):
            assert back.encoding(column, code) == fitted.encoding(column, code)
    assert back.transform(m).categorical == fitted.transform(m).categorical == []

    # A bytes subclass is bytes; whitespace may follow the document.
    class Raw(bytes):
        pass
    assert FTE.decode(Raw(EXAMPLE_JSON + b" \r\n\t")).encode() == EXAMPLE_JSON


@pytest.mark.parametrize("data, cls, text", [
    (b"", ModelFormatError, "EOF while parsing a value at line 1 column 0"),
    (b"{}", ModelFormatError, "missing field `n_cols` at line 1 column 2"),
    (EXAMPLE_JSON + b" x", ModelFormatError, "trailing characters at line 1 column 92"),
    (b'{"n_cols":3,"prior":0.5,"columns":[]}', ModelFormatError,
     "model format error: target encoder: no encoded columns"),
    (b'{"n_cols":3,"prior":0.5,"columns":[{"column":1,"categories":[7,5],"values":[1,2]}]}',
     ModelFormatError, "model format error: target encoder: categories must be strictly ascending"),
    (b'{"n_cols":3,"prior":1e39,"columns":[{"column":1,"categories":[],"values":[]}]}',
     ModelFormatError, "model format error: target encoder: prior must be finite"),
    (EXAMPLE_JSON.decode(), TypeError, "argument 'data': expected bytes, got str"),
    (bytearray(EXAMPLE_JSON), TypeError, "argument 'data': expected bytes, got bytearray"),
])
def test_decode_refusals(data, cls, text):
    with pytest.raises(cls) as info:
        FTE.decode(data)
    assert str(info.value) == text


def test_transform_checks_and_output_types():
    _, fitted = example_fit()
    new = matrix([[-1, 7, 2], [4, 8, -1], [5, -1, 9]], [1, 2], [3, 4, 5], missing=-1.0)
    out = fitted.transform(new)
    assert type(out) is tv.DMatrix
    assert (out.num_row, out.num_col, out.categorical) == (3, 3, [2])
    np.testing.assert_array_equal(out.label, f32([3, 4, 5]))
    with pytest.raises(TervaneError) as info:
        fitted.transform(matrix([[5, 1]], [0]))
    assert str(info.value) == "dimension mismatch: target encoder feature count (expected 3, got 2)"
    with pytest.raises(TervaneError) as info:
        fitted.transform(matrix([[1, 5, 9]], []))
    assert str(info.value) == ("invalid parameter `columns`: column 1 is not categorical; "
                               "mark it with with_feature_types")
    with pytest.raises(OverflowError, match="^argument 'code': "):
        fitted.encoding(1, 2**32)
    with pytest.raises(OverflowError, match="^argument 'column': "):
        fitted.encoding(-1, 0)
    with pytest.raises(TypeError):
        FTE()


# ---- agreement with the peers' fitted statistics --------------------------------------------

def peer_data(seed, rows):
    """Two categorical columns (30 and 7 categories) around a numeric one, a float label."""
    rng = np.random.default_rng(seed)
    cats = np.column_stack([rng.integers(0, 30, rows), rng.integers(0, 7, rows)])
    label = (cats[:, 0] % 5 + rng.normal(size=rows)).astype(np.float32)
    cells = np.column_stack([cats[:, 0], rng.normal(size=rows), cats[:, 1]])
    return cats, cells, label


@pytest.mark.parametrize("a", [1.0, 4.5])
def test_fitted_tables_match_scikit_learn_and_category_encoders(a):
    cats, cells, label = peer_data(11, 3000)
    _, fitted = encoder(prior_weight=a, target="regression").fit_transform(
        matrix(cells, [0, 2], label), [0, 2])
    y = label.astype(np.float64)
    np.testing.assert_allclose(fitted.prior, np.float32(y.mean()), rtol=2e-7)

    sk = TargetEncoder(smooth=a, target_type="continuous").fit(cats, y)
    for i, column in enumerate([0, 2]):
        ours = [fitted.encoding(column, int(code)) for code in sk.categories_[i]]
        np.testing.assert_allclose(ours, sk.encodings_[i].astype(np.float32), rtol=3e-7)

    # New rows, some of categories never seen in the fit (30+ and 7+).
    rng = np.random.default_rng(12)
    new = np.column_stack([rng.integers(0, 34, 500), rng.integers(0, 9, 500)])
    ours = np.array([[fitted.encoding(c, int(code)) for c, code in zip([0, 2], row)] for row in new])
    np.testing.assert_allclose(ours, sk.transform(new).astype(np.float32), rtol=3e-7)

    names = ["c0", "c2"]
    ce = CatBoostEncoder(a=a, cols=names).fit(pd.DataFrame(cats, columns=names), pd.Series(y))
    theirs = ce.transform(pd.DataFrame(new, columns=names)).to_numpy()
    np.testing.assert_allclose(ours, theirs.astype(np.float32), rtol=3e-7)
