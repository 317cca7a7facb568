"""CompactModel: loading and saving compact bytes, prediction shapes and transforms, the
properties, and the refusals of the binding."""
import struct

import numpy as np
import pytest

import tervane._tervane as tv
from tervane._exceptions import ModelFormatError, TervaneError

CM = tv.CompactModel


def sections(entries):
    head = struct.pack("<I", len(entries))
    for name, payload in entries:
        head += bytes([len(name)]) + name.encode() + b"\x01" + struct.pack("<Q", len(payload))
    return head + b"".join(payload for _, payload in entries)


def packed(fields):
    """(value, width) fields, least significant bit first, completed to whole bytes."""
    acc, n = 0, 0
    for value, width in fields:
        acc |= value << n
        n += width
    return acc.to_bytes((n + 7) // 8, "little")


def f32(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def frame(objective, num_class, outputs, leaves, features=3, stump=None):
    """Trees of single leaves (tree t is leaf t), or with `stump` = (feature, threshold)
    one dense depth-1 tree sending values below the threshold to leaf 0."""
    meta = sections([("objective", objective.encode()), ("num_class", struct.pack("<Q", num_class)),
                     ("n_targets", struct.pack("<Q", 1)), ("num_parallel_tree", struct.pack("<Q", 1))])
    lb = (len(leaves) - 1).bit_length()
    n_trees = 1 if stump else len(leaves)
    fields = [(features, 32), (outputs, 32)] + [(f32(0.25), 32)] * outputs
    fields += [(n_trees, 32), (0, 1), (0, 2), (1 if stump else 0, 32), (1 if stump else 0, 32),
               (len(leaves), 32), (1 if stump else 0, 6), (0, 6)]
    if stump:
        fields += [(stump[0], (features - 1).bit_length()), (2, 2), (5, 3), (f32(stump[1]), 32)]
    fields += [(f32(v), 32) for v in leaves]
    if stump:
        fields += [(0, 1), (1, 1), (1, 1), (0, lb), (1, lb)]
    else:
        fields += [f for t in range(n_trees) for f in ((0, 1), (1, 1), (t, lb))]
    return b"TVTD\x01" + struct.pack("<I", len(meta)) + meta + packed(fields)


STUMP = frame("reg:squarederror", 0, 1, [-1.0, 1.0], stump=(1, 0.5))
SOFTPROB = frame("multi:softprob", 3, 3, [0.5, 2.0, -1.0])
SOFTMAX = frame("multi:softmax", 3, 3, [0.5, 2.0, -1.0])
LOGISTIC = frame("binary:logistic", 0, 1, [0.75])


def rows(values, **kw):
    return tv.DMatrix.dense(np.asarray(values, dtype=np.float32), np.nan, {"categorical": [], **kw.get("info", {})})


def test_load_save_and_properties():
    m = CM.load(STUMP)
    assert m.save() == STUMP
    assert CM.load(m.save()).save() == STUMP
    assert m.size_bytes == len(STUMP)
    assert (m.num_trees, m.objective, m.num_outputs, m.num_features) == (1, "reg:squarederror", 1, 3)
    assert m.used_features == [1]
    assert (m.num_thresholds, m.num_leaf_values) == (1, 2)
    s = CM.load(SOFTMAX)
    assert (s.num_trees, s.objective, s.num_outputs, s.used_features, s.num_thresholds) == (3, "multi:softmax", 3, [], 0)


def test_predict_shapes_and_transforms():
    data = rows([[0, 0.4, 0], [0, 0.5, 0], [0, np.nan, 0]])
    out = CM.load(STUMP).predict(data, True)
    assert out.dtype == np.float32 and out.shape == (3,)
    np.testing.assert_array_equal(out, [-0.75, 1.25, -0.75])
    margins = CM.load(SOFTPROB).predict(data, True)
    assert margins.shape == (3, 3)
    np.testing.assert_array_equal(margins[0], np.float32([0.75, 2.25, -0.75]))
    probs = CM.load(SOFTPROB).predict(data, False)
    e = np.exp(margins[0].astype(np.float64) - margins[0].max())
    np.testing.assert_allclose(probs[0], e / e.sum(), rtol=1e-6)
    classes = CM.load(SOFTMAX).predict(data, False)
    assert classes.shape == (3,)
    np.testing.assert_array_equal(classes, [1, 1, 1])
    p = CM.load(LOGISTIC).predict(data, False)
    np.testing.assert_allclose(p, 1 / (1 + np.exp(-1.0)), rtol=1e-6)


STREAM = 9 + struct.unpack("<I", STUMP[5:9])[0]


@pytest.mark.parametrize("data, text", [
    (b"", "invalid header"),
    (STUMP[:STREAM + 3], "truncated bit stream"),
    (b"TVTD\x02" + STUMP[5:], "unsupported version 2"),
])
def test_load_refuses_bad_bytes(data, text):
    with pytest.raises(ModelFormatError) as e:
        CM.load(data)
    assert str(e.value) == "model format error: compact model: " + text


def test_binding_refusals():
    m = CM.load(STUMP)
    with pytest.raises(TypeError, match="data"):
        CM.load(bytearray(STUMP))
    with pytest.raises(TypeError):
        CM()
    with pytest.raises(TypeError, match="margin"):
        m.predict(rows([[0, 0, 0]]), 1)
    with pytest.raises(TypeError, match="data"):
        m.predict(np.zeros((1, 3), np.float32), True)
    with pytest.raises(TervaneError, match="prediction feature count"):
        m.predict(rows([[0, 0, 0, 0]]), True)
    with pytest.raises(TervaneError, match="prediction base_margin length"):
        m.predict(rows([[0, 0, 0]] * 2, info={"base_margin": np.zeros(4, np.float32)}), True)


def test_docstrings():
    assert CM.__doc__ == "A tree ensemble in the bit-packed compact layout."
    assert CM.load.__doc__ == "Decodes a compact model's bytes."
    assert CM.predict.__text_signature__ == "($self, data, margin)"
    assert CM.save.__doc__ == "The serialized model, copied out without the GIL."


# ---- Booster.to_compact and Booster.size_report on trained models ----

RNG = np.random.default_rng(7)
X = RNG.standard_normal((400, 5), dtype=np.float32)
X[RNG.random(X.shape) < 0.05] = np.nan
LABEL = (np.nan_to_num(X[:, 0]) - np.nan_to_num(X[:, 1]) > 0.2).astype(np.float32)
THREE = np.digitize(np.nan_to_num(X[:, 0]), [-0.5, 0.5]).astype(np.float32)


def train(params, label=LABEL, rounds=6, **request):
    d = tv.DMatrix.dense(X, np.nan, {"categorical": None, "label": label})
    booster, _ = tv.train({"params": tv.Params({"max_depth": 4, **params}), "dtrain": d,
                           "num_boost_round": rounds, **request})
    return booster


def matrices(outputs):
    base_rows = np.linspace(-1, 1, len(X), dtype=np.float32)
    base_cells = np.linspace(-1, 1, len(X) * outputs, dtype=np.float32)
    return [rows(X), rows(X, info={"base_margin": base_rows}), rows(X, info={"base_margin": base_cells})]


@pytest.mark.parametrize("params, label, request_", [
    ({"objective": "binary:logistic"}, LABEL, {}),
    ({"objective": "multi:softmax", "num_class": 3}, THREE, {}),
    ({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "subsample": 0.8}, THREE, {}),
    ({"booster": "dart", "rate_drop": 0.5, "skip_drop": 0.0}, LABEL, {}),
    ({"model_shrink_rate": 0.1, "model_shrink_mode": "decreasing"}, LABEL, {}),
    ({"objective": "binary:logistic", "eta": 1.0, "max_depth": 6}, LABEL,
     {"rounds": 40, "early_stopping_rounds": 2}),
    ({"objective": "binary:logistic", "eta": 1.0, "model_shrink_rate": 0.1}, LABEL,
     {"rounds": 40, "early_stopping_rounds": 2}),
])
def test_to_compact_predicts_as_the_booster(params, label, request_):
    rounds = request_.pop("rounds", 6)
    if "early_stopping_rounds" in request_:
        # Labels flipped: the metric worsens from early on, so training stops early.
        valid = tv.DMatrix.dense(X, np.nan, {"categorical": None, "label": 1 - label})
        request_["evals"] = [(valid, "valid")]
    b = train(params, label, rounds, **request_)
    c = b.to_compact()
    assert isinstance(c, CM)
    assert CM.load(c.save()).save() == c.save()
    assert (c.num_outputs, c.num_features, c.objective) == (b.num_outputs, b.num_features, b.objective)
    for d in matrices(b.num_outputs):
        margin, value = b.predict(d, "margin"), b.predict(d, "value")
        got_margin, got_value = c.predict(d, True), c.predict(d, False)
        assert got_margin.shape == margin.shape and got_value.shape == value.shape
        assert got_margin.tobytes() == margin.tobytes()
        assert got_value.tobytes() == value.tobytes()
    report = b.size_report()
    assert list(report) == ["native_bytes", "compact_bytes", "trees", "splits", "leaves", "used_features",
                            "thresholds", "leaf_values"]
    assert report["native_bytes"] == len(b.save("binary"))
    assert report["compact_bytes"] == c.size_bytes
    assert (report["trees"], report["used_features"]) == (c.num_trees, len(c.used_features))
    assert (report["thresholds"], report["leaf_values"]) == (c.num_thresholds, c.num_leaf_values)
    # Binary trees: one more leaf than splits in each.
    assert report["leaves"] == report["splits"] + report["trees"]


def test_to_compact_keeps_the_best_rounds_and_outlives_the_booster():
    valid = tv.DMatrix.dense(X, np.nan, {"categorical": None, "label": 1 - LABEL})
    b = train({"objective": "binary:logistic", "eta": 1.0}, rounds=30, evals=[(valid, "v")],
              early_stopping_rounds=2)
    assert b.best_iteration is not None and b.best_iteration + 1 < b.num_trees
    c = b.to_compact()
    assert c.num_trees == b.best_iteration + 1 == b.size_report()["trees"]
    expected = b.predict(rows(X), "margin")
    del b
    assert c.predict(rows(X), True).tobytes() == expected.tobytes()


def test_to_compact_refusals_and_docstrings():
    vector = train({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"}, THREE)
    text = ("model format error: compact model: vector-leaf trees (`multi_output_tree`) have no compact "
            "encoding; use the native format")
    for member in (vector.to_compact, vector.size_report):
        with pytest.raises(ModelFormatError) as e:
            member()
        assert str(e.value) == text
    assert tv.Booster.to_compact.__doc__ == ("This model in the bit-packed compact layout (the trees prediction\n"
                                             "uses by default).")
    assert tv.Booster.size_report.__doc__ == "Native versus compact size and the compact dictionary statistics."
    assert tv.Booster.to_compact.__text_signature__ == "($self)"
