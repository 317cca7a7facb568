"""Explainable boosting: tervane (`booster = ebm`) against interpret's
ExplainableBoostingRegressor / Classifier on the same generated data.

Run by hand: python3 bench/compare_ebm.py [--threads 8] [--rows 200000] [--rounds 200] [--repeats 3]
Data: make_friedman1 (5 signal + 15 noise features, 20 in all) with label noise, and a binary
set from a logistic of a mix of main effects and one interaction; 80/20 split. Both sides use
8 outer bags with a bag fraction of 0.85 (interpret's validation_size 0.15), the same rounds and
learning rate, 3 leaves, 256 bins (interaction bins too), no leaf minimum (interpret's
min_samples_leaf 1 and min_hessian 0, tervane's min_child_weight 0), no L2 term, 10 interactions,
no early stopping and no greedy or smoothing rounds (--interactions changes the pair count on
both sides). Prints median training times, their ratio, and test RMSE / AUC side by side.
The pair stages differ by design: a tervane pair term grows its 3-leaf trees greedily (the root
split first), while interpret chooses a pair update's root cut together with the cut below it.
--stages also prints, per task, the test score of the main terms alone (interactions 0) on both
sides and interpret's score on the pairs tervane chose, to split a score gap between the stages
and between pair choice and pair boosting.
--inference-rows N (at most 8192, the exact solver's limit) also times EbmInference on a
Boulevard EBM of N Friedman rows: the exact and Nystrom fits, standard errors and term bands.
"""
import argparse
import os
import statistics
import time


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--eta", type=float, default=0.05)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--interactions", type=int, default=10)
    parser.add_argument("--inference-rows", type=int, default=0)
    parser.add_argument("--skip-training", action="store_true")
    parser.add_argument("--stages", action="store_true")
    args = parser.parse_args()
    os.environ["TERVANE_NUM_THREADS"] = str(args.threads)

    import numpy as np
    from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor
    from sklearn.datasets import make_friedman1
    from sklearn.metrics import roc_auc_score

    import tervane._tervane as tv

    rng = np.random.default_rng(30)
    x, y = make_friedman1(n_samples=args.rows, n_features=20, noise=1.0, random_state=30)
    x = x.astype(np.float32)
    y = y.astype(np.float32)
    logit = 2 * x[:, 0] - 3 * x[:, 1] + 4 * x[:, 2] * x[:, 3] + np.sin(6 * x[:, 4]) - 1.5
    yb = (rng.uniform(size=args.rows) < 1 / (1 + np.exp(-logit))).astype(np.float32)
    cut = args.rows * 4 // 5

    common = {"outer_bags": 8, "inner_bags": 0, "validation_size": 0.15, "learning_rate": args.eta,
              "max_rounds": args.rounds, "early_stopping_rounds": 0, "max_leaves": 3, "max_bins": 256,
              "max_interaction_bins": 256, "interactions": args.interactions, "n_jobs": args.threads, "greedy_ratio": 0.0,
              "cyclic_progress": 1.0, "smoothing_rounds": 0, "interaction_smoothing_rounds": 0,
              "min_samples_leaf": 1, "min_hessian": 0.0, "random_state": 1}
    tv_params = {"booster": "ebm", "ebm_outer_bags": 8, "ebm_bag_fraction": 0.85, "eta": args.eta,
                 "grow_policy": "lossguide", "max_leaves": 3, "max_depth": 0, "max_bin": 256,
                 "ebm_interactions": args.interactions, "min_child_weight": 0.0, "lambda": 0.0, "nthread": args.threads,
                 "seed": 1}

    def timed(f):
        times, out = [], None
        for _ in range(args.repeats):
            start = time.perf_counter()
            out = f()
            times.append(time.perf_counter() - start)
        return statistics.median(times), out

    if args.inference_rows:
        time_inference(tv, np, x[: args.inference_rows], y[: args.inference_rows], x[cut:][:2000], args, timed)
    if args.skip_training:
        return
    for task, labels in (("regression", y), ("binary", yb)):
        objective = "reg:squarederror" if task == "regression" else "binary:logistic"
        d_tr = tv.DMatrix.dense(x[:cut], np.nan, {"categorical": None, "label": labels[:cut]})
        d_te = tv.DMatrix.dense(x[cut:], np.nan, {"categorical": None})

        def fit_tv(extra=None):
            p = tv.Params({**tv_params, "objective": objective, **(extra or {})})
            return tv.train({"params": p, "dtrain": d_tr, "num_boost_round": args.rounds})[0]

        def fit_interpret(extra=None):
            cls = ExplainableBoostingRegressor if task == "regression" else ExplainableBoostingClassifier
            return cls(**{**common, **(extra or {})}).fit(x[:cut], labels[:cut])

        t_tv, m_tv = timed(fit_tv)
        t_in, m_in = timed(fit_interpret)
        p_tv = m_tv.predict(d_te, "value")
        if task == "regression":
            predict_in = lambda m: m.predict(x[cut:])
            score = lambda p: float(np.sqrt(np.mean((p - labels[cut:]) ** 2)))
            name = "RMSE"
        else:
            predict_in = lambda m: m.predict_proba(x[cut:])[:, 1]
            score = lambda p: float(roc_auc_score(labels[cut:], p))
            name = "AUC"
        p_in = predict_in(m_in)
        print(f"{task}: {args.rows} x 20, {args.rounds} rounds, eta {args.eta}, {args.threads} threads")
        print(f"  tervane   {t_tv:8.2f} s  {name} {score(p_tv):.5f}")
        print(f"  interpret {t_in:8.2f} s  {name} {score(p_in):.5f}")
        print(f"  time ratio tervane / interpret: {t_tv / t_in:.2f}")
        if args.stages:
            pairs = [tuple(t) for t in m_tv.ebm["terms"] if len(t) == 2]
            main_tv = score(fit_tv({"ebm_interactions": 0}).predict(d_te, "value"))
            main_in = score(predict_in(fit_interpret({"interactions": 0})))
            on_tv_pairs = score(predict_in(fit_interpret({"interactions": pairs})))
            print(f"  main terms only: tervane {name} {main_tv:.5f}, interpret {name} {main_in:.5f}")
            print(f"  pairs: tervane {pairs}")
            print(f"         interpret {[tuple(t) for t in m_in.term_features_ if len(t) == 2]}")
            print(f"  interpret on tervane's pairs: {name} {on_tv_pairs:.5f}")


def time_inference(tv, np, x, y, xq, args, timed):
    d = tv.DMatrix.dense(x, np.nan, {"categorical": None, "label": y})
    dq = tv.DMatrix.dense(xq, np.nan, {"categorical": None})
    p = tv.Params({"booster": "ebm", "ebm_boulevard": True, "eta": 0.5, "subsample": 0.8, "max_leaves": 3,
                   "grow_policy": "lossguide", "max_depth": 0, "ebm_interactions": 2, "nthread": args.threads})
    t_train, model = timed(lambda: tv.train({"params": p, "dtrain": d, "num_boost_round": 50})[0])
    t_exact, exact = timed(lambda: tv.EbmInference.fit(model, d, None, None, None, 0))
    t_ny, ny = timed(lambda: tv.EbmInference.fit(model, d, None, None, 512, 0))
    t_se, _ = timed(lambda: exact.standard_errors(dq))
    t_se_ny, _ = timed(lambda: ny.standard_errors(dq))
    t_band, _ = timed(lambda: exact.term_bands(0, 0.05))
    t_pair, _ = timed(lambda: exact.term_bands(20, 0.05))
    print(f"EbmInference: Boulevard EBM of {len(y)} rows x 20 features + 2 pairs, 50 rounds, {args.threads} threads")
    print(f"  train {t_train:.2f} s; fit exact {t_exact:.2f} s, Nystrom(512) {t_ny:.2f} s")
    print(f"  standard_errors of {len(xq)} rows: exact {t_se:.2f} s, Nystrom {t_se_ny:.2f} s")
    print(f"  term_bands: main term {t_band:.2f} s, pair {t_pair:.2f} s")


if __name__ == "__main__":
    main()
