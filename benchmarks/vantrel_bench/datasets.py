"""The data: scikit-learn's bundled sets, the three Friedman problems, and the
seeded train/test splits every model of a repeat shares."""

from __future__ import annotations

import numpy as np

# Friedman noise levels: the classic choices (unit noise for #1; for #2 and #3 a
# signal-to-noise ratio of about 3:1).
FRIEDMAN_NOISE = {1: 1.0, 2: 125.0, 3: 0.1}
FRIEDMAN_SIZES = [200, 1000, 5000]
TEST_FRACTION = 0.2
BUNDLED = ["diabetes", "breast_cancer", "wine_binary", "digits_binary"]


def bundled_dataset(name: str):
    """(X, y, task) of a scikit-learn bundled data set, binary targets as 0/1 floats."""
    from sklearn import datasets
    if name == "diabetes":
        d = datasets.load_diabetes()
        return d.data, d.target.astype(float), "reg"
    if name == "breast_cancer":
        d = datasets.load_breast_cancer()
        return d.data, d.target.astype(float), "clf"
    if name == "wine_binary":       # cultivar 1 against the other two (71 against 107 rows)
        d = datasets.load_wine()
        return d.data, (d.target == 1).astype(float), "clf"
    if name == "digits_binary":     # digits 5-9 against 0-4
        d = datasets.load_digits()
        return d.data, (d.target >= 5).astype(float), "clf"
    raise ValueError(name)


def dataset_names(size: str) -> list[str]:
    """The quality part's data sets; size is "full", "quick" or "smoke"."""
    if size == "smoke":
        return ["diabetes", "breast_cancer"]
    if size == "quick":
        return ["diabetes", "breast_cancer", "friedman1_n200", "friedman1_n1000"]
    return BUNDLED + [f"friedman{k}_n{n}" for k in (1, 2, 3) for n in FRIEDMAN_SIZES]


def small_dataset_names(size: str) -> list[str]:
    """The ablation's data sets: those under 5000 training rows."""
    if size in ("quick", "smoke"):
        return ["diabetes", "breast_cancer"]
    return BUNDLED + [f"friedman{k}_n{n}" for k in (1, 2, 3) for n in FRIEDMAN_SIZES if n < 5000]


def split(name: str, seed: int):
    """(X_train, y_train, X_test, y_test, task) for one repeat.

    Bundled sets: an 80/20 split seeded by the repeat (stratified for classes).
    Friedman sets: n training rows and n/4 held-out rows drawn afresh per repeat.
    """
    if name.startswith("friedman"):
        from sklearn import datasets
        kind = int(name[len("friedman")])
        n = int(name.split("_n")[1])
        gen = {1: datasets.make_friedman1, 2: datasets.make_friedman2, 3: datasets.make_friedman3}[kind]
        X, y = gen(n_samples=n + n // 4, noise=FRIEDMAN_NOISE[kind], random_state=1000 * kind + seed)
        X_tr, X_te, y_tr, y_te = X[:n], X[n:], y[:n], y[n:]
        task = "reg"
    else:
        from sklearn.model_selection import train_test_split
        X, y, task = bundled_dataset(name)
        X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=TEST_FRACTION, random_state=seed,
                                                  stratify=y if task == "clf" else None)
    return (np.asfortranarray(X_tr, dtype=np.float64), np.ascontiguousarray(y_tr, dtype=np.float64),
            np.asfortranarray(X_te, dtype=np.float64), np.asarray(y_te, dtype=np.float64), task)


def friedman1_numpy(n: int, seed: int, noise: float = 1.0):
    """Friedman #1 (10 uniform features, 5 informative) with numpy alone, so that the
    measuring processes load nothing but the model's own library."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 10))
    y = (10.0 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20.0 * (X[:, 2] - 0.5) ** 2
         + 10.0 * X[:, 3] + 5.0 * X[:, 4] + noise * rng.standard_normal(n))
    return np.asfortranarray(X), y


def friedman1_halves(n: int):
    """scikit-learn's Friedman #1 (unit noise, seed 0) with 2n rows: the first n to
    train on, the other n held out."""
    from sklearn.datasets import make_friedman1
    X, y = make_friedman1(n_samples=2 * n, n_features=10, noise=1.0, random_state=0)
    return np.asfortranarray(X[:n]), y[:n], np.asfortranarray(X[n:]), y[n:]
