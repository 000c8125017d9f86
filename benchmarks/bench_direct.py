"""Direct-mode boosting of _vantrel_cpp next to LightGBM, XGBoost (hist) and
scikit-learn's HistGradientBoosting on Friedman #1 data (d = 10), all set up
alike: 1000 rounds, depth 3, learning rate 0.2, 64 bins, at least 5 rows per
leaf, no L2 penalty, 2 threads where a library takes a thread count.

Run from the repository root, with the module built into build/py:
    pip install -r benchmarks/requirements.txt
    cmake -S . -B build/py -DCMAKE_BUILD_TYPE=Release -G Ninja -Dpybind11_DIR=$(python3 -m pybind11 --cmakedir)
    cmake --build build/py --target _vantrel_cpp -j2
    PYTHONPATH=build/py/src/bindings python3 benchmarks/bench_direct.py [--sizes 10000 100000] [--repeats 3]

Prints fit and predict seconds (best of --repeats), both as ratios to LightGBM,
and R^2 on a held-out set as large as the training set.
"""
import argparse
import time

import numpy as np

N_ROUNDS = 1000
DEPTH = 3
LEARNING_RATE = 0.2
N_BINS = 64
MIN_LEAF = 5
THREADS = 2


def make_models():
    import lightgbm as lgb
    import xgboost as xgb
    from sklearn.ensemble import HistGradientBoostingRegressor

    import _vantrel_cpp as vc

    def vantrel():
        cfg = vc.VantrelConfig()
        cfg.n_rounds = N_ROUNDS
        cfg.max_depth = DEPTH
        cfg.learning_rate = LEARNING_RATE
        cfg.n_bins = N_BINS
        cfg.min_samples_leaf = MIN_LEAF
        cfg.d_geom_threshold = 1_000_000  # direct mode
        return vc.CppVantrelRegressor(cfg)

    return {
        "lightgbm": lambda: lgb.LGBMRegressor(
            n_estimators=N_ROUNDS, learning_rate=LEARNING_RATE, max_depth=DEPTH, num_leaves=2**DEPTH,
            max_bin=N_BINS, min_child_samples=MIN_LEAF, min_child_weight=0.0, reg_lambda=0.0,
            n_jobs=THREADS, verbose=-1),
        "vantrel": vantrel,
        "xgboost": lambda: xgb.XGBRegressor(
            tree_method="hist", n_estimators=N_ROUNDS, learning_rate=LEARNING_RATE, max_depth=DEPTH,
            max_bin=N_BINS, min_child_weight=MIN_LEAF, reg_lambda=0.0, n_jobs=THREADS),
        "sklearn_hgb": lambda: HistGradientBoostingRegressor(
            max_iter=N_ROUNDS, learning_rate=LEARNING_RATE, max_depth=DEPTH, max_leaf_nodes=2**DEPTH,
            max_bins=N_BINS, min_samples_leaf=MIN_LEAF, l2_regularization=0.0, early_stopping=False),
    }


def r2(y, p):
    return 1.0 - np.sum((y - p) ** 2) / np.sum((y - np.mean(y)) ** 2)


def run(n, repeats):
    from sklearn.datasets import make_friedman1
    from threadpoolctl import threadpool_limits

    X, y = make_friedman1(n_samples=2 * n, n_features=10, noise=1.0, random_state=0)
    X_train, y_train = np.asfortranarray(X[:n]), y[:n]
    X_test, y_test = np.asfortranarray(X[n:]), y[n:]
    results = {}
    with threadpool_limits(limits=THREADS):
        for name, factory in make_models().items():
            fit_s, pred_s = [], []
            for _ in range(repeats):
                model = factory()
                t0 = time.perf_counter()
                model.fit(X_train, y_train)
                t1 = time.perf_counter()
                pred = model.predict(X_test)
                t2 = time.perf_counter()
                fit_s.append(t1 - t0)
                pred_s.append(t2 - t1)
            results[name] = (min(fit_s), min(pred_s), r2(y_test, pred))
    base_fit, base_pred, _ = results["lightgbm"]
    print(f"\nn = {n} (d = 10, held-out rows = {n}, best of {repeats})")
    print(f"{'library':<12} {'fit s':>8} {'fit/lgb':>8} {'pred s':>8} {'pred/lgb':>9} {'R2':>8}")
    for name, (f, p, score) in results.items():
        print(f"{name:<12} {f:8.3f} {f / base_fit:8.2f} {p:8.4f} {p / base_pred:9.2f} {score:8.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()
    for n in args.sizes:
        run(n, args.repeats)


if __name__ == "__main__":
    main()
