"""cv, cv_refit and the fold builders: curves against per-fold training, the request, the
refit against training on every row, target statistics per fold, and the fold schemes against
scikit-learn and a NumPy transcription of the purging rule."""
import math

import numpy as np
import pytest
from sklearn.model_selection import KFold, TimeSeriesSplit

import tervane._tervane as tv
from tervane._exceptions import TervaneError

RNG = np.random.default_rng(11)
X = RNG.standard_normal((240, 4), dtype=np.float32)
Y = (np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * RNG.standard_normal(240)).astype(np.float32)
PARAMS = tv.Params({"max_depth": 3, "eta": 0.5, "eval_metric": ["rmse", "mae"]})


def dense(x, y, categorical=None):
    return tv.DMatrix.dense(np.ascontiguousarray(x), np.nan, {"categorical": categorical, "label": y})


D = dense(X, Y)


def cv(**request):
    return tv.cv({"params": PARAMS, "dtrain": D, "num_boost_round": 6, **request})


def fold_histories(x, y, folds, rounds, params=PARAMS, categorical=None, encode=None):
    """Each fold trained with `train` on its rows, its test rows as the evaluation set: per
    metric name, per round, the folds' values in fold order."""
    per_metric = {}
    for train_rows, test_rows in folds:
        dtrain = dense(x[train_rows], y[train_rows], categorical)
        dtest = dense(x[test_rows], y[test_rows], categorical)
        if encode is not None:
            dtrain, dtest = encode(dtrain, dtest, train_rows, test_rows)
        seen = []
        tv.train({"params": params, "dtrain": dtrain, "num_boost_round": rounds, "evals": [(dtest, "test")],
                  "on_round": lambda i, scores: seen.append(scores)})
        for r, scores in enumerate(seen):
            for _, metric, value in scores:
                per_metric.setdefault(metric, [[] for _ in range(rounds)])[r].append(value)
    return per_metric


def summarise(per_round):
    means, stds = [], []
    for values in per_round:
        k = len(values)
        mean = sum(values) / k
        means.append(mean)
        stds.append(math.sqrt(sum((v - mean) ** 2 for v in values) / k))
    return means, stds


def assert_curves(history, per_metric):
    assert [name for name, _, _ in history] == list(per_metric)
    for name, means, stds in history:
        expected_means, expected_stds = summarise(per_metric[name])
        # Bit for bit: the same sums in the same order.
        assert means == expected_means, name
        assert stds == expected_stds, name


def test_curves_are_the_fold_means_of_per_fold_training():
    folds = tv.k_fold(240, 4, 3)
    history = cv(folds=folds)
    assert_curves(history, fold_histories(X, Y, folds, 6))
    assert all(len(means) == len(stds) == 6 for _, means, stds in history)


def test_one_fold_gives_zero_deviation_and_fold_forms_agree():
    folds = tv.k_fold(240, 3, 0)
    as_arrays = cv(folds=folds)
    as_lists = cv(folds=[(list(a), tuple(b)) for a, b in folds])
    as_unsigned = cv(folds=[(a.astype(np.uint64), b.astype(np.int32)) for a, b in folds])
    strided = [(np.repeat(a, 2)[::2], b) for a, b in folds]
    assert not strided[0][0].flags.c_contiguous
    assert as_arrays == as_lists == as_unsigned == cv(folds=strided)
    single = cv(folds=[folds[0]])
    assert all(stds == [0.0] * 6 for _, _, stds in single)


def request_error(**changes):
    base = {"params": PARAMS, "dtrain": D, "num_boost_round": 2, "folds": tv.k_fold(240, 3, 0)}
    base.update(changes)
    for key in [k for k, v in changes.items() if v is KeyError]:
        del base[key]
    with pytest.raises(Exception) as info:
        tv.cv(base)
    return info


@pytest.mark.parametrize("changes, cls, text", [
    ({"folds": KeyError}, TypeError, "argument 'request': missing key \"folds\""),
    ({"folds": None}, TypeError, "key \"folds\": expected a sequence of (training rows, test rows) tuples"),
    ({"folds": "01"}, TypeError, "key \"folds\": expected a sequence of (training rows, test rows) tuples"),
    ({"folds": [[[0, 1], [2]]]}, TypeError, "key \"folds\": item 0: expected a (training rows, test rows) tuple"),
    ({"folds": [([0], [1], [2])]}, TypeError, "key \"folds\": item 0: expected a (training rows, test rows) tuple"),
    ({"folds": [([0], "1")]}, TypeError, "key \"folds\": item 0: test rows: expected a sequence"),
    ({"folds": [([0, 1.5], [2])]}, TypeError, "key \"folds\": item 0: training rows: "),
    ({"folds": [([0, -1], [2])]}, OverflowError, "key \"folds\": item 0: training rows: can't convert negative"),
    ({"folds": [(np.array([0, -1]), [2])]}, OverflowError,
     "key \"folds\": item 0: training rows: can't convert negative"),
    ({"num_boost_round": -1}, TypeError, "key \"num_boost_round\""),
    ({"params": {}}, TypeError, "key \"params\": expected a Params, got dict"),
    ({"target_stats": [tv.OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=1, seed=0,
                                               target="regression"), [0]]},
     TypeError, "key \"target_stats\": expected an (OrderedTargetEncoder, columns) tuple"),
    ({"target_stats_label": Y.astype(np.float64)}, TypeError,
     "key \"target_stats_label\": expected a 1-D float32 array, got a 1-D float64 array"),
    ({"target_stats_label": Y.reshape(-1, 1)}, TypeError, "key \"target_stats_label\": expected a 1-D float32"),
    ({"init_model": "model"}, TypeError, "key \"init_model\": expected a Booster, got str"),
    # Refused by the binding after reading, before any work.
    ({"early_stopping_rounds": 0, "folds": [([0], [999])]}, TervaneError,
     "invalid parameter `early_stopping_rounds`: must be greater than zero"),
    ({"target_stats_label": np.repeat(Y, 2)[::2]}, TypeError, "target_stats_label must be a C-contiguous array"),
    # Refused by the core before any training.
    ({"folds": []}, TervaneError, "invalid parameter `folds`: no folds"),
    ({"folds": [([0, 1], [2]), ([0, 240], [1])]}, TervaneError,
     "invalid parameter `folds`: fold 1: training row 240 is out of bounds for 240 rows"),
    ({"target_stats_label": Y}, TervaneError,
     "invalid parameter `target_stats_label`: needs target_stats: it is the target the encoder is fitted on"),
])
def test_request_refusals(changes, cls, text):
    info = request_error(**changes)
    assert info.type is cls
    assert text in str(info.value)
    if changes.get("folds") is KeyError:
        assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize("key, hint", [
    ("early_stopping_round", " (did you mean 'early_stopping_rounds'?)"),
    ("fold", " (did you mean 'folds'?)"),
    ("nfold", ""),
    ("evals", ""),
])
def test_unknown_request_keys_are_refused(key, hint):
    for function in (tv.cv, tv.cv_refit):
        with pytest.raises(ValueError) as info:
            function({"params": PARAMS, "dtrain": D, "num_boost_round": 2, "folds": tv.k_fold(240, 3, 0), key: 3})
        assert str(info.value) == (
            f"argument 'request': unknown key {key!r}{hint}; the keys are 'params', 'dtrain', 'num_boost_round', "
            "'folds', 'early_stopping_rounds', 'target_stats', 'target_stats_label' and 'init_model'")


def test_early_stopping_cuts_every_curve_and_refit_trains_that_many_rounds():
    noise = RNG.random(240).astype(np.float32)
    d = dense(X, noise)
    params = tv.Params({"max_depth": 5, "eta": 0.9, "eval_metric": ["mae", "rmse"]})
    folds = tv.k_fold(240, 3, 5)
    request = {"params": params, "dtrain": d, "num_boost_round": 40, "folds": folds}
    full = tv.cv(request)
    history, booster, rounds, encoder = tv.cv_refit({**request, "early_stopping_rounds": 3})
    assert encoder is None
    assert 1 <= rounds < 40
    assert all(len(means) == len(stds) == rounds for _, means, stds in history)
    for (name, means, _), (_, all_means, _) in zip(history, full):
        assert means == all_means[:rounds]
    rmse = full[1][1]
    best = min(range(rounds), key=lambda r: rmse[r])
    assert best == rounds - 1 and min(rmse[rounds:rounds + 3]) >= rmse[best]
    expected, _ = tv.train({"params": params, "dtrain": d, "num_boost_round": rounds})
    assert booster.save("binary") == expected.save("binary")

    # Without early stopping the refit trains every round.
    history, booster, rounds, _ = tv.cv_refit({**request, "num_boost_round": 4})
    assert rounds == 4 and all(len(means) == 4 for _, means, _ in history)
    assert booster.save("binary") == tv.train({"params": params, "dtrain": d, "num_boost_round": 4})[0].save("binary")


def test_init_model_continues_in_every_fold_and_the_refit():
    init, _ = tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 2})
    folds = tv.k_fold(240, 2, 1)
    _, booster, rounds, _ = tv.cv_refit({"params": PARAMS, "dtrain": D, "num_boost_round": 3, "folds": folds,
                                         "init_model": init})
    expected, _ = tv.train({"params": PARAMS, "dtrain": D, "num_boost_round": 3, "init_model": init})
    assert rounds == 3 and booster.num_boosted_rounds == 5
    assert booster.save("binary") == expected.save("binary")


def test_target_statistics_are_fitted_on_each_folds_training_rows():
    x = X.copy()
    x[:, 3] = RNG.integers(0, 6, 240)
    # Category 9 appears in fold 0's test rows only.
    folds = tv.k_fold(240, 3, 2)
    only_test = folds[0][1][:5]
    x[only_test, 3] = 9
    target = (Y + 0.5 * x[:, 3]).astype(np.float32)
    d = dense(x, Y, [3])
    enc = tv.OrderedTargetEncoder(prior_weight=2.0, prior=None, permutations=2, seed=4, target="regression")
    params = tv.Params({"max_depth": 3, "eval_metric": ["rmse"]})

    def encode(dtrain, dtest, train_rows, test_rows):
        encoded, fitted = enc.fit_transform(dtrain, [3], target[train_rows])
        unseen = np.isin(test_rows, only_test)
        if unseen.any():
            assert fitted.encoding(3, 9) == fitted.prior
        return encoded, fitted.transform(dtest)

    request = {"params": params, "dtrain": d, "num_boost_round": 4, "folds": folds, "target_stats": (enc, [3]),
               "target_stats_label": target}
    assert_curves(tv.cv(request), fold_histories(x, Y, folds, 4, params, [3], encode))

    history, booster, rounds, fitted = tv.cv_refit(request)
    encoded, expected = enc.fit_transform(d, [3], target)
    assert isinstance(fitted, tv.FittedTargetEncoder) and fitted.encode() == expected.encode()
    model, _ = tv.train({"params": params, "dtrain": encoded, "num_boost_round": rounds})
    assert booster.save("binary") == model.save("binary")

    with pytest.raises(TervaneError, match="ordered target statistics need finite labels"):
        bad = target.copy()
        bad[folds[0][0][0]] = np.inf
        tv.cv({**request, "target_stats_label": bad})
    with pytest.raises(TervaneError, match="invalid parameter `target_stats`: cannot be refitted per fold"):
        tv.cv({**request, "init_model": booster})


def test_docstrings():
    assert tv.cv.__doc__ == "Cross-validates as `request` describes; returns the history."
    assert tv.cv_refit.__text_signature__ == "(request)"
    assert tv.cv_refit.__doc__.startswith("Cross-validates as `request` describes, then retrains")
    assert tv.k_fold.__text_signature__ == "(n_rows, nfold, seed)"
    assert tv.forward_chaining.__text_signature__ == "(n_rows, n_splits, gap)"
    assert tv.purged_forward.__text_signature__ == (
        "(decision_at, label_end, validation_fraction, blocks, min_train)")


# ---- fold builders ---------------------------------------------------------------------------


def test_k_fold_arrays():
    folds = tv.k_fold(10, 3, 0)
    assert [len(test) for _, test in folds] == [4, 3, 3]
    assert sorted(np.concatenate([test for _, test in folds]).tolist()) == list(range(10))
    for train, test in folds:
        assert train.dtype == np.int64 and test.dtype == np.int64 and train.ndim == 1
        # The core's index lists are the arrays' memory.
        assert not train.flags.owndata and train.base is not None
        assert sorted(np.concatenate([train, test]).tolist()) == list(range(10))
    again = tv.k_fold(n_rows=10, nfold=3, seed=0)
    assert all(np.array_equal(a[1], b[1]) for a, b in zip(folds, again))
    # KFold deals differently; the fold sizes agree.
    for n, k in [(10, 3), (101, 7), (12, 12)]:
        ours = [len(test) for _, test in tv.k_fold(n, k, 1)]
        theirs = [len(test) for _, test in KFold(k, shuffle=True, random_state=0).split(np.zeros(n))]
        assert ours == theirs


@pytest.mark.parametrize("call, cls, text", [
    (lambda: tv.k_fold(2, 3, 0), TervaneError, "invalid parameter `nfold`: more folds than rows"),
    (lambda: tv.k_fold(10, 1, 0), TervaneError, "invalid parameter `nfold`: must be >= 2"),
    (lambda: tv.k_fold(10, -1, 0), OverflowError, "argument 'nfold'"),
    (lambda: tv.k_fold(10, 2.0, 0), TypeError, "argument 'nfold'"),
    (lambda: tv.k_fold(2 ** 28, 2 ** 28, 0), MemoryError, ""),
    (lambda: tv.forward_chaining(10, 0, 0), TervaneError, "invalid parameter `n_splits`: must be >= 1"),
    (lambda: tv.forward_chaining(4, 4, 0), TervaneError, "invalid parameter `n_splits`: 4 rows do not fill 4 + 1"),
    (lambda: tv.forward_chaining(2 ** 40, 2 ** 39, 0), MemoryError, ""),
    (lambda: tv.purged_forward(np.arange(4.0), np.arange(4), 0.5, 1, 0), TypeError,
     "argument 'decision_at': expected a 1-D int64 array, got a 1-D float64 array"),
    (lambda: tv.purged_forward(np.arange(4), np.arange(3), 0.5, 1, 0), TervaneError,
     "invalid parameter `purged folds`: need one decision time and one label end per row, got 4 and 3"),
    (lambda: tv.purged_forward(np.arange(4), np.arange(4), "0.5", 1, 0), TypeError, "argument 'validation_fraction'"),
    (lambda: tv.purged_forward(np.arange(8)[::2], np.arange(4), 0.5, 1, 0), TypeError,
     "decision_at must be a C-contiguous array"),
    (lambda: tv.purged_forward(np.arange(4), np.arange(4), 1, 1, 0), TervaneError,
     "need a validation fraction in (0, 1) and at least one block, got 1 and 1"),
])
def test_fold_builder_refusals(call, cls, text):
    with pytest.raises(cls) as info:
        call()
    assert info.type is cls and text in str(info.value)


def test_forward_chaining_matches_time_series_split():
    folds = tv.forward_chaining(10, 4, 0)
    assert len(folds) == 4
    for train, test in folds:
        assert train.tolist() == list(range(len(train))) and test[0] == len(train)
    for n in (5, 9, 10, 23, 50):
        for k in (2, 3, 4, 6, 9, 12):
            for gap in (0, 1, 2, 5, 8):
                try:
                    theirs = list(TimeSeriesSplit(n_splits=k, gap=gap).split(np.zeros(n)))
                except ValueError:
                    theirs = None
                try:
                    ours = tv.forward_chaining(n, k, gap)
                except TervaneError:
                    ours = None
                assert (ours is None) == (theirs is None), (n, k, gap)
                if ours is not None:
                    assert len(ours) == len(theirs)
                    for (a, b), (c, e) in zip(ours, theirs):
                        assert np.array_equal(a, c) and np.array_equal(b, e), (n, k, gap)


def purged_by_hand(decision, label_end, fraction, blocks, min_train):
    """The purging rule written out over the rows, without sorting tricks."""
    times = np.unique(decision)
    t_count = len(times)
    s0 = min(int((1.0 - fraction) * t_count), t_count - 1)
    chosen = None
    s = s0
    while s < t_count and (s == s0 or s + blocks <= t_count):
        t = times[s]
        if np.count_nonzero((decision < t) & (label_end <= t)) >= min_train:
            chosen = s
            break
        s += 1
    if chosen is None or t_count - chosen < blocks:
        return None
    tail = t_count - chosen
    starts = [times[chosen + b * tail // blocks] for b in range(blocks)]
    folds = []
    for b, start in enumerate(starts):
        in_block = decision >= start
        if b + 1 < blocks:
            in_block &= decision < starts[b + 1]
        train = np.flatnonzero((decision < start) & (label_end <= start))
        test = np.flatnonzero(in_block)
        if len(train) == 0 or len(test) == 0:
            return None
        folds.append((train, test))
    return folds


def test_purged_forward_matches_the_rule_over_random_times():
    rng = np.random.default_rng(3)
    checked = 0
    for trial in range(300):
        n = int(rng.integers(1, 60))
        decision = rng.integers(0, int(rng.integers(1, 40)), n).astype(np.int64)
        label_end = decision + rng.integers(0, 12, n) * (rng.random(n) < 0.7)
        fraction = float(rng.choice([0.1, 0.25, 0.3, 0.5, 0.8]))
        blocks = int(rng.integers(1, 5))
        min_train = int(rng.integers(0, 20))
        expected = purged_by_hand(decision, label_end, fraction, blocks, min_train)
        try:
            ours = tv.purged_forward(decision, label_end, fraction, blocks, min_train)
        except TervaneError as e:
            assert expected is None, (trial, str(e))
            continue
        assert expected is not None, trial
        checked += 1
        assert len(ours) == len(expected)
        for (a, b), (c, e) in zip(ours, expected):
            assert a.tolist() == c.tolist() and b.tolist() == e.tolist(), trial
    assert checked > 100
