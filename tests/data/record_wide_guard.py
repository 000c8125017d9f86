"""Records the wide regression guard: predictions of fits that the first guard
(record_guard.py) does not reach: several classes, categorical columns, row
weights, missing values, early stopping, block mode of several classes, and
one case fitted again on other thread counts.

Run once, at the commit named in ``guard_wide.npz["recorded_at"]``; the tests
compare today's engine against what it wrote. Running it again overwrites the
record, so do so only when a change is meant to move the results and say so in
the commit.
"""

from __future__ import annotations

import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import _vantrel_cpp

HERE = Path(__file__).resolve().parent


@dataclass(frozen=True)
class Case:
    kind: str  # "regressor" or "classifier"
    settings: dict
    classes: int = 2  # classifiers: labels from the target's quantiles
    weighted: bool = False
    categorical: bool = False  # column 0 as eight category codes
    missing: bool = False  # a tenth of columns 1 and 2 missing
    early_stopping: bool = False  # held-out rows: the "val" set
    dataset: str = "small"
    threads: tuple = field(default=())  # other n_jobs that must give the same record


DIRECT = dict(d_geom_threshold=10)

CASES: dict[str, Case] = {
    "clf3_default": Case("classifier", dict(n_rounds=30), classes=3),
    "clf3_direct": Case("classifier", dict(n_rounds=40, **DIRECT), classes=3),
    "clf4_block": Case("classifier", dict(n_rounds=30, sample_block_n=300, refit_interval=10), classes=4,
                       dataset="large"),
    "reg_categorical_default": Case("regressor", dict(n_rounds=40), categorical=True),
    "reg_categorical_direct": Case("regressor", dict(n_rounds=40, **DIRECT), categorical=True),
    "clf_categorical_direct": Case("classifier", dict(n_rounds=40, **DIRECT), categorical=True),
    "clf3_categorical_direct": Case("classifier", dict(n_rounds=30, **DIRECT), classes=3, categorical=True),
    "reg_weighted_default": Case("regressor", dict(n_rounds=40), weighted=True),
    "reg_weighted_direct": Case("regressor", dict(n_rounds=40, **DIRECT), weighted=True),
    "clf_weighted_default": Case("classifier", dict(n_rounds=40), weighted=True),
    "clf3_weighted_direct": Case("classifier", dict(n_rounds=30, **DIRECT), classes=3, weighted=True),
    "reg_weighted_block": Case("regressor", dict(n_rounds=40, sample_block_n=300, **DIRECT), weighted=True,
                               dataset="large"),
    "reg_missing_default": Case("regressor", dict(n_rounds=40), missing=True),
    "reg_missing_direct": Case("regressor", dict(n_rounds=40, **DIRECT), missing=True),
    "clf_missing_direct": Case("classifier", dict(n_rounds=40, **DIRECT), missing=True, weighted=True),
    "reg_early_stopping_direct": Case("regressor", dict(n_rounds=200, learning_rate=0.5, **DIRECT),
                                      early_stopping=True),
    "clf_early_stopping_default": Case("classifier", dict(n_rounds=80, learning_rate=0.5),
                                       early_stopping=True),
    "reg_threads_direct": Case("regressor", dict(n_rounds=40, n_jobs=1, **DIRECT), dataset="large",
                               missing=True, threads=(2, 3, 8)),
    "reg_threads_default": Case("regressor", dict(n_rounds=30, n_jobs=1), dataset="large", threads=(3,)),
}


def make_data() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(20270101)

    def friedman(n: int) -> tuple[np.ndarray, np.ndarray]:
        X = rng.uniform(size=(n, 6))
        y = (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2
             + 10 * X[:, 3] + 5 * X[:, 4] + rng.normal(scale=1.0, size=n))
        X[:, 5] = np.round(X[:, 5])  # a two-valued column
        return X, y

    data: dict[str, np.ndarray] = {}
    for name, n in (("small", 240), ("large", 1200), ("val", 120), ("test", 150)):
        X, y = friedman(n)
        data[f"X_{name}"], data[f"y_{name}"] = X, y
        data[f"w_{name}"] = rng.uniform(0.25, 3.0, size=n)
        data[f"missing_{name}"] = rng.uniform(size=(n, 2)) < 0.1
    return data


def inputs(case: Case, data: dict[str, np.ndarray], name: str) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """X, y and the weights (or None) of set `name` as `case` fits or scores them."""
    X = data[f"X_{name}"].copy()
    y = data[f"y_{name}"]
    if case.categorical:
        X[:, 0] = np.floor(X[:, 0] * 8.0)
    if case.missing:
        X[:, 1:3][data[f"missing_{name}"]] = np.nan
    if case.kind == "classifier":
        edges = np.quantile(data["y_small"], np.linspace(0, 1, case.classes + 1)[1:-1])
        y = np.searchsorted(edges, y).astype(np.float64)
    return np.asfortranarray(X), y, data[f"w_{name}"] if case.weighted else None


def fit(case: Case, data: dict[str, np.ndarray], n_jobs: int | None = None):
    cfg = _vantrel_cpp.VantrelConfig()
    for setting, value in case.settings.items():
        setattr(cfg, setting, value)
    if n_jobs is not None:
        cfg.n_jobs = n_jobs
    X, y, w = inputs(case, data, case.dataset)
    kwargs: dict = dict(sample_weight=w, categorical_features=[0] if case.categorical else [])
    if case.early_stopping:
        X_val, y_val, w_val = inputs(case, data, "val")
        kwargs.update(early_stopping=True, X_val=X_val, y_val=y_val, sample_weight_val=w_val, n_iter_no_change=5)
    model_class = _vantrel_cpp.CppVantrelRegressor if case.kind == "regressor" else _vantrel_cpp.CppVantrelClassifier
    return model_class(cfg).fit(X, y, **kwargs)


def outputs(case: Case, model, data: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """What the record keeps of a fitted model: its predictions of the test
    rows, its diagnostics and, with early stopping, its score traces."""
    X_test = inputs(case, data, "test")[0]
    pred = model.predict(X_test) if case.kind == "regressor" else model.predict_proba(X_test)
    kept = {
        "pred": np.ascontiguousarray(pred),
        "trace": np.array([model.last_noise_modulation(), *model.rho_trace(), *model.yw_eff_trace()]),
    }
    if case.early_stopping:
        kept["scores"] = np.array([model.n_rounds_fitted(), *model.train_score(), *model.validation_score()])
    return kept


def main() -> None:
    data = make_data()
    record: dict[str, np.ndarray] = dict(data)
    commit = subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True,
                            cwd=HERE, check=True).stdout.strip()
    record["recorded_at"] = np.array(commit)
    for name, case in CASES.items():
        for key, value in outputs(case, fit(case, data), data).items():
            record[f"{key}_{name}"] = value
        print(name, "done", file=sys.stderr)
    np.savez_compressed(HERE / "guard_wide.npz", **record)


if __name__ == "__main__":
    main()
