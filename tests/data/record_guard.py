"""Records the regression guard and the version-1 stored models.

Run once, at the commit named in ``guard.npz["recorded_at"]``, before the engine
was reshaped; the tests compare today's engine against what it wrote. Running it
again overwrites the record, so do so only when a change is meant to move the
results and say so in the commit.
"""

from __future__ import annotations

import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np

import _vantrel_cpp

HERE = Path(__file__).resolve().parent

# name -> (estimator kind, data set, settings). Small round counts keep the
# guard quick while still passing through refits, block changes and expansion.
CASES: dict[str, tuple[str, str, dict]] = {
    "reg_default": ("regressor", "small", dict(n_rounds=60)),
    "reg_direct": ("regressor", "small", dict(n_rounds=60, d_geom_threshold=10)),
    "reg_block": ("regressor", "large", dict(n_rounds=70, sample_block_n=300, refit_interval=15)),
    "reg_block_leave_out": (
        "regressor", "large",
        dict(n_rounds=50, sample_block_n=250, leave_last_block_out=True, d_geom_threshold=10),
    ),
    "reg_expansion": ("regressor", "small", dict(n_rounds=50, expand_ratio=0.5, auto_expand=False)),
    "reg_no_expansion": ("regressor", "large", dict(n_rounds=50, min_train_samples=100)),
    "reg_variants": (
        "regressor", "small",
        dict(
            n_rounds=60, refit_interval=10, adaptive_reduce_ratio=True, residual_correct_lambda=0.5,
            syn_partition_correct=True, y_geom_coupling=0.3, selective_target=True,
            partitioner="brinna", generation_strategy="laplace", reduce_method="orthant_stratified",
        ),
    ),
    "reg_fixed_partitions": (
        "regressor", "small",
        dict(n_rounds=40, zolbin_n_partitions=12, zolbin_min_samples_leaf=8, bandwidth=0.4,
             blend_cross_term=True, partitioner="pyramid_brinna", reduce_method="medoid_fps",
             generation_strategy="simplex_mixup", max_depth=4, n_bins=16),
    ),
    "clf_default": ("classifier", "small", dict(n_rounds=60)),
    "clf_direct": ("classifier", "small", dict(n_rounds=60, d_geom_threshold=10)),
    "clf_block": ("classifier", "large", dict(n_rounds=60, sample_block_n=300, refit_interval=20)),
    "clf_expansion": ("classifier", "small", dict(n_rounds=50, expand_ratio=1.0, auto_expand=False,
                                                  generation_strategy="multivariate_kde")),
}

# Stored models kept as version-1 files: (case, file name).
STORED = {
    "reg_default": "model_v1_regressor_default.pkl",
    "reg_direct": "model_v1_regressor_direct.pkl",
    "clf_default": "model_v1_classifier_default.pkl",
    "clf_direct": "model_v1_classifier_direct.pkl",
}


def make_data() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(20261215)

    def friedman(n: int) -> tuple[np.ndarray, np.ndarray]:
        X = rng.uniform(size=(n, 6))
        y = (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2
             + 10 * X[:, 3] + 5 * X[:, 4] + rng.normal(scale=1.0, size=n))
        X[:, 5] = np.round(X[:, 5])  # a two-valued column
        return X, y

    X_small, y_small = friedman(240)
    X_large, y_large = friedman(1200)
    X_test, _ = friedman(150)
    return dict(X_small=X_small, y_small=y_small, X_large=X_large, y_large=y_large, X_test=X_test)


def labels(y: np.ndarray) -> np.ndarray:
    return (y > np.median(y)).astype(np.float64)


def fit(kind: str, data: dict[str, np.ndarray], dataset: str, settings: dict):
    cfg = _vantrel_cpp.VantrelConfig()
    for name, value in settings.items():
        setattr(cfg, name, value)
    X = np.asfortranarray(data[f"X_{dataset}"])
    y = data[f"y_{dataset}"]
    if kind == "regressor":
        return _vantrel_cpp.CppVantrelRegressor(cfg).fit(X, y)
    return _vantrel_cpp.CppVantrelClassifier(cfg).fit(X, labels(y))


def outputs(kind: str, model, X: np.ndarray) -> np.ndarray:
    if kind == "regressor":
        return model.predict(X)
    return model.predict_proba(X)[:, 1]


def main() -> None:
    data = make_data()
    record: dict[str, np.ndarray] = dict(data)
    commit = subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True,
                            cwd=HERE, check=True).stdout.strip()
    record["recorded_at"] = np.array(commit)
    for name, (kind, dataset, settings) in CASES.items():
        model = fit(kind, data, dataset, settings)
        record[f"pred_{name}"] = outputs(kind, model, data["X_test"])
        record[f"trace_{name}"] = np.array(
            [model.last_noise_modulation(), *model.rho_trace(), *model.yw_eff_trace()])
        if name in STORED:
            (HERE / STORED[name]).write_bytes(pickle.dumps(model, protocol=4))
        print(name, "done", file=sys.stderr)
    np.savez_compressed(HERE / "guard.npz", **record)


if __name__ == "__main__":
    main()
