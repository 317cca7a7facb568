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
