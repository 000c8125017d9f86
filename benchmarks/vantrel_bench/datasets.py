"""The data: scikit-learn's bundled sets, the three Friedman problems, the
seeded train/test splits every model of a repeat shares, and the missing-value
variants (cells removed at random; a set whose missingness predicts the target)."""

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


def remove_cells(X, fraction: float, rng) -> np.ndarray:
    """A copy of X with each cell set to NaN independently with probability `fraction`."""
    out = np.array(X, dtype=np.float64, order="F", copy=True)
    out[rng.random(out.shape) < fraction] = np.nan
    return out


# The informative-missingness set: column 0 is absent in this share of the rows and
# its absence shifts the target by MISSING_SHIFT; column 1 is absent at random.
MISSING_SIGNAL_RATE = 0.3
MISSING_SHIFT = 3.0
MISSING_NOISE_RATE = 0.15


def missing_signal(n: int, seed: int):
    """(X_train, y_train, X_test, y_test) with n training and n/4 held-out rows of 8
    standard normal columns and y = x0 (when present) + 3 [x0 missing] + sin(2 x1)
    + x2²/2 + noise (sd 0.5). The shift is learnt only by telling rows with x0
    absent apart from the others (a missing-value bin does; so does a split isolating
    the single value a constant imputation would leave)."""
    rng = np.random.default_rng(7000 + seed)
    rows = n + n // 4
    X = rng.standard_normal((rows, 8))
    absent = rng.random(rows) < MISSING_SIGNAL_RATE
    y = (np.where(absent, MISSING_SHIFT, X[:, 0]) + np.sin(2.0 * X[:, 1]) + 0.5 * X[:, 2] ** 2
         + 0.5 * rng.standard_normal(rows))
    X[absent, 0] = np.nan
    X[rng.random(rows) < MISSING_NOISE_RATE, 1] = np.nan
    return np.asfortranarray(X[:n]), y[:n], np.asfortranarray(X[n:]), y[n:]


def missing_signal_best(X) -> np.ndarray:
    """The noise-free conditional mean of missing_signal's y given the observed cells
    of X: the best prediction any model can make (E sin(2 x1) = 0 where x1 is absent)."""
    x0, x1 = X[:, 0], X[:, 1]
    return (np.where(np.isnan(x0), MISSING_SHIFT, np.nan_to_num(x0))
            + np.where(np.isnan(x1), 0.0, np.sin(2.0 * np.nan_to_num(x1))) + 0.5 * X[:, 2] ** 2)


# The category-group set: column 0 holds one of 30 categories, 9 of which (the
# group) raise the target; column 1 one of 8, 3 of which change the slope of x0.
CATEGORY_GROUP = (1, 4, 7, 9, 13, 17, 22, 26, 28)
CATEGORY_SLOPE = (0, 3, 5)


def category_groups(n: int, seed: int):
    """(X_train, y_train, X_test, y_test) as DataFrames with n training and n/4 held-out
    rows: `shop` (30 categories), `tier` (8 categories), four standard normal columns
    x0..x3, and y = 3 [shop in group] + (1.5 if tier in 0, 3, 5 else 0.3) x0
    + sin(2 x1) + noise (sd 0.5). Categories are pandas `category` columns."""
    import pandas as pd
    rng = np.random.default_rng(9000 + seed)
    rows = n + n // 4
    shop = rng.integers(0, 30, rows)
    tier = rng.integers(0, 8, rows)
    x = rng.standard_normal((rows, 4))
    slope = np.where(np.isin(tier, CATEGORY_SLOPE), 1.5, 0.3)
    y = 3.0 * np.isin(shop, CATEGORY_GROUP) + slope * x[:, 0] + np.sin(2.0 * x[:, 1]) + 0.5 * rng.standard_normal(rows)
    X = pd.DataFrame({"shop": pd.Categorical([f"shop{s:02d}" for s in shop]),
                      "tier": pd.Categorical([f"tier{t}" for t in tier]),
                      **{f"x{j}": x[:, j] for j in range(4)}})
    return X.iloc[:n].reset_index(drop=True), y[:n], X.iloc[n:].reset_index(drop=True), y[n:]


def fair_affairs():
    """(X, y, task) of statsmodels' bundled `fair` survey (6366 rows): whether the
    respondent reported any extramarital affair, from rating of the marriage, age,
    years married, children, religiousness, education, and the occupations of the
    respondent and of the husband (6 nominal classes each, as pandas categories).
    None when statsmodels is not installed."""
    try:
        import statsmodels.api as sm
    except ImportError:
        return None
    import pandas as pd
    d = sm.datasets.fair.load_pandas().data
    y = (d["affairs"] > 0).to_numpy(dtype=np.float64)
    X = d.drop(columns="affairs").reset_index(drop=True)
    for col in ("occupation", "occupation_husb"):
        X[col] = pd.Categorical(X[col].astype(int))
    return X, y, "clf"


def diabetes_sex():
    """(X, y, task) of scikit-learn's diabetes data with `sex` (two values in the
    bundled file) as a pandas category column; the other nine columns numeric."""
    import pandas as pd
    from sklearn import datasets
    d = datasets.load_diabetes(as_frame=True)
    X = d.data.copy()
    X["sex"] = pd.Categorical(np.where(X["sex"] > 0, "b", "a"))
    return X, d.target.to_numpy(dtype=np.float64), "reg"
