"""Conformal intervals: tervane's SplitConformal and ConformalizedQuantile against MAPIE's
SplitConformalRegressor and ConformalizedQuantileRegressor (prefit, over thin wrappers calling
the same boosters' predict) at alpha 0.1.

Run by hand: python3 bench/compare_conformal.py [--threads 8] [--repeats 7]
Generated regression data (1,000,000 calibration and 1,000,000 test rows, 32 features);
every model has 100 depth-6 trees (--trees, --depth). Prints Q from both, test coverage, mean width, the whole
time of each method and the time of the plain Booster.predict calls it makes, and the time
beyond that prediction.
"""
import argparse
import math
import os
import sys
import time


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--train", type=int, default=200_000)
    parser.add_argument("--cols", type=int, default=32)
    parser.add_argument("--threads", type=int, default=8)
    # --trees 1 --depth 1 makes prediction nearly free, which isolates the time beyond it on a
    # loaded machine.
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--depth", type=int, default=6)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    # The pool reads its size when it is first built, so set it before the first call.
    os.environ["TERVANE_NUM_THREADS"] = str(args.threads)
    import warnings

    import numpy as np
    from mapie.regression import ConformalizedQuantileRegressor, SplitConformalRegressor
    from sklearn.base import BaseEstimator, RegressorMixin

    import tervane._tervane as tv

    alpha = 0.1
    rng = np.random.default_rng(28)
    n_all = args.train + 2 * args.rows
    x = rng.standard_normal((n_all, args.cols), dtype=np.float32)
    signal = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + np.sin(x[:, 3])
    noise = (0.3 + 0.5 * np.abs(x[:, 4])) * rng.standard_normal(n_all, dtype=np.float32)
    y = (signal + noise).astype(np.float32)
    parts = np.cumsum([0, args.train, args.rows, args.rows])
    (x_tr, x_cal, x_te), (y_tr, y_cal, y_te) = ([a[parts[i]:parts[i + 1]] for i in range(3)] for a in (x, y))
    info = {"categorical": None}
    d_tr = tv.DMatrix.dense(x_tr, np.nan, {**info, "label": y_tr})
    d_cal = tv.DMatrix.dense(x_cal, np.nan, {**info, "label": y_cal})
    d_te = tv.DMatrix.dense(x_te, np.nan, info)

    def fit(**params):
        p = tv.Params({"max_depth": args.depth, "eta": 0.1, **params})
        return tv.train({"params": p, "dtrain": d_tr, "num_boost_round": args.trees})[0]

    start = time.perf_counter()
    point = fit()
    lower = fit(objective="reg:quantileerror", quantile_alpha=alpha / 2)
    upper = fit(objective="reg:quantileerror", quantile_alpha=1 - alpha / 2)
    median = fit(objective="reg:quantileerror", quantile_alpha=0.5)
    normal = fit(objective="dist:normal")
    print(f"trained 5 models of {args.trees} depth-{args.depth} trees on {args.train} rows in {time.perf_counter() - start:.1f} s")

    def timed(run, plain):
        """Whole method and its plain predictions, interleaved; the minimum of each, since the
        machine is shared and load only ever adds time."""
        run()  # warm-up: pool start, first page faults
        totals, preds, out = [], [], None
        for _ in range(args.repeats):
            start = time.perf_counter()
            out = run()
            totals.append(time.perf_counter() - start)
            start = time.perf_counter()
            plain()
            preds.append(time.perf_counter() - start)
        return min(totals), min(preds), out

    # ---- tervane -------------------------------------------------------------------------
    def tv_split():
        s = tv.SplitConformal.calibrate(point, d_cal, alpha)
        return s.half_width, s.predict_interval(d_te)

    def tv_cqr():
        c = tv.ConformalizedQuantile.calibrate((lower, upper), d_cal, alpha)
        return c.correction, c.predict_interval(d_te)

    def tv_dist():
        c = tv.ConformalizedQuantile.calibrate_distribution(normal, d_cal, alpha)
        return c.correction, c.predict_interval(d_te)

    def predicts(*models):
        def run():
            for m in models:
                m.predict(d_cal, "value")
                m.predict(d_te, "value")
        return run

    def distributions(model):
        def run():
            model.predict_distribution(d_cal)
            model.predict_distribution(d_te)
        return run

    # ---- MAPIE over thin wrappers --------------------------------------------------------
    class Wrapped(RegressorMixin, BaseEstimator):
        """A fitted booster as a scikit-learn regressor; counts the time spent predicting."""
        fitted_ = True
        spent = 0.0

        def __init__(self, booster=None):
            self.booster = booster

        def fit(self, x, y):
            return self

        def predict(self, x):
            start = time.perf_counter()
            out = self.booster.predict(tv.DMatrix.dense(np.ascontiguousarray(x, np.float32), np.nan, info),
                                       "value").astype(np.float64)
            Wrapped.spent += time.perf_counter() - start
            return out

    def mapie_split():
        Wrapped.spent = 0.0
        m = SplitConformalRegressor(Wrapped(point), confidence_level=1 - alpha, prefit=True)
        m.conformalize(x_cal, y_cal)
        _, bounds = m.predict_interval(x_te)
        return bounds[:, :, 0], Wrapped.spent

    def mapie_cqr():
        Wrapped.spent = 0.0
        m = ConformalizedQuantileRegressor([Wrapped(lower), Wrapped(upper), Wrapped(median)],
                                           confidence_level=1 - alpha, prefit=True)
        m.conformalize(x_cal, y_cal)
        _, bounds = m.predict_interval(x_te, symmetric_correction=True)
        return bounds[:, :, 0], Wrapped.spent

    def mapie_timed(run):
        run()
        totals, spents, out = [], [], None
        for _ in range(args.repeats):
            start = time.perf_counter()
            out, spent = run()
            totals.append(time.perf_counter() - start)
            spents.append(spent)
        best = min(range(args.repeats), key=lambda i: totals[i] - spents[i])
        return totals[best], spents[best], out

    # ---- the same scores in float64, for the Q check ---------------------------------------
    p_cal = point.predict(d_cal, "value").astype(np.float64)
    p_te = point.predict(d_te, "value").astype(np.float64)
    lo_cal, hi_cal = (m.predict(d_cal, "value").astype(np.float64) for m in (lower, upper))
    lo_te = lower.predict(d_te, "value").astype(np.float64)
    y64 = y_cal.astype(np.float64)
    n = len(y_cal)
    k = (n + 1) - math.floor(alpha * (n + 1))
    sorted_split = np.sort(np.abs(y64 - p_cal))
    sorted_cqr = np.sort(np.maximum(lo_cal - y64, y64 - hi_cal))

    def report(name, total, pred, q, intervals):
        beyond = total - pred
        cover = np.mean((intervals[:, 0] <= y_te) & (y_te <= intervals[:, 1]))
        width = np.mean(intervals[:, 1].astype(np.float64) - intervals[:, 0])
        print(f"{name:<34} Q {q:.9g}  coverage {cover:.4f}  width {width:.4f}  total {total * 1e3:8.1f} ms"
              f"  predict {pred * 1e3:8.1f} ms  beyond {beyond * 1e3:7.1f} ms ({beyond / pred:6.1%} of predict)")
        return beyond

    print(f"{args.rows} calibration and {args.rows} test rows x {args.cols} features, alpha {alpha}, "
          f"{args.threads} threads, best of {args.repeats}; conformal rank k = {k} of {n}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")

        t_split, t_split_pred, (q_split, iv_split) = timed(tv_split, predicts(point))
        m_split, m_split_pred, mb_split = mapie_timed(mapie_split)
        q_mapie_split = float(np.median(mb_split[:, 1] - p_te))
        print("split conformal (one model)")
        b_tv = report("  tervane SplitConformal", t_split, t_split_pred, q_split, iv_split)
        b_mp = report("  MAPIE SplitConformalRegressor", m_split, m_split_pred, q_mapie_split, mb_split)
        print(f"  k-th sorted float64 score {sorted_split[k - 1]:.9g} (next {sorted_split[k]:.9g}); "
              f"tervane beyond / MAPIE beyond {b_tv / b_mp:.3f}")

        t_cqr, t_cqr_pred, (q_cqr, iv_cqr) = timed(tv_cqr, predicts(lower, upper))
        m_cqr, m_cqr_pred, mb_cqr = mapie_timed(mapie_cqr)
        q_mapie_cqr = float(np.median(lo_te - mb_cqr[:, 0]))
        print("conformalized quantile (two models; MAPIE predicts a third, the median)")
        b_tv = report("  tervane ConformalizedQuantile", t_cqr, t_cqr_pred, q_cqr, iv_cqr)
        b_mp = report("  MAPIE ConformalizedQuantileRegr.", m_cqr, m_cqr_pred, q_mapie_cqr, mb_cqr)
        print(f"  k-th sorted float64 score {sorted_cqr[k - 1]:.9g} (next {sorted_cqr[k]:.9g}); "
              f"tervane beyond / MAPIE beyond {b_tv / b_mp:.3f}")

        t_dist, t_dist_pred, (q_dist, iv_dist) = timed(tv_dist, distributions(normal))
        print("conformalized quantile over a dist:normal model (tervane only; predict = predict_distribution)")
        b_dist = report("  tervane calibrate_distribution", t_dist, t_dist_pred, q_dist, iv_dist)
        print(f"  beyond prediction: {b_dist / (2 * args.rows) * 1e9:.1f} ns per row "
              f"(calibration and test rows together)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
