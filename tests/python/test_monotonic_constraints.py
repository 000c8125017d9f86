"""monotonic_cst: as a property over random fitted models (both modes and
arithmetics, both strategies, best-first and depth-wise, weights, missing
values, the regression losses and binary classification), predictions never
fall (never rise for -1) as one constrained feature sweeps past its training
range; column names, the refusals, thread counts, persistence and the engine
unchanged without constraints."""
import pickle

import numpy as np
import pandas as pd
import pytest

import _vantrel_cpp as vc
from conftest import direct_config
from vantrel import VantrelClassifier, VantrelRegressor


def data(n=400, d=4, seed=0, missing=0.0, task="regression"):
    """A target that falls with feature 0 and rises with feature 1 (against
    the constraints in the cases below, so that they bind), with noise."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2.0, 2.0, size=(n, d))
    y = -np.sin(2.0 * X[:, 0]) + X[:, 1] ** 2 + X[:, 2] * X[:, 0] + 0.3 * rng.normal(size=n)
    if task == "binary":
        y = (y > np.median(y)).astype(np.float64)
    if missing > 0:
        X[rng.uniform(size=X.shape) < missing] = np.nan
    return X, y


def sweep(model, X, feature, seed=1, n_points=25, n_steps=121):
    """Raw scores (n_points x n_steps) of random rows of X with `feature`
    swept over a grid wider than its training range."""
    rng = np.random.default_rng(seed)
    rows = X[rng.integers(0, X.shape[0], size=n_points)].copy()
    lo, hi = np.nanmin(X[:, feature]), np.nanmax(X[:, feature])
    grid = np.linspace(lo - 1.0, hi + 1.0, n_steps)
    grid = np.sort(np.concatenate([grid, np.unique(X[:, feature][~np.isnan(X[:, feature])])]))
    batch = np.repeat(rows, grid.size, axis=0)
    batch[:, feature] = np.tile(grid, n_points)
    raw = model.decision_function(batch) if hasattr(model, "predict_proba") else model.predict(batch)
    return raw.reshape(n_points, grid.size)


CASES = [
    # task, d_geom_threshold, fixed point, strategy, leaf budget, weights, missing share, loss, reg_lambda
    ("regression", 100, False, "best", None, False, 0.0, "squared_error", 0.0),
    ("regression", 100, True, "random", None, True, 0.1, "squared_error", 0.0),
    ("regression", 100, False, "random", 9, False, 0.1, "squared_error", 0.0),
    ("regression", 100, True, "best", 7, True, 0.0, "squared_error", 0.0),
    ("regression", 0, False, "best", None, True, 0.1, "squared_error", 0.0),
    ("regression", 0, True, "random", 11, False, 0.0, "squared_error", 0.0),
    ("regression", 100, False, "best", 8, True, 0.1, "absolute_error", 0.0),
    ("regression", 100, True, "best", None, False, 0.0, "quantile", 0.0),
    ("regression", 100, False, "random", None, False, 0.0, "huber", 0.0),
    ("binary", 100, False, "best", None, True, 0.1, "squared_error", 0.0),
    ("binary", 0, True, "best", 10, False, 0.0, "squared_error", 0.0),
    ("binary", 100, True, "random", None, False, 0.1, "squared_error", 0.0),
    ("regression", 100, False, "best", 9, True, 0.1, "squared_error", 2.0),
    ("binary", 100, True, "random", None, True, 0.1, "squared_error", 2.0),
    ("regression", 100, True, "best", None, False, 0.0, "poisson", 1.0),
]


@pytest.mark.parametrize("case", range(len(CASES)))
def test_predictions_are_monotone_in_every_constrained_feature(case):
    task, geom, fixed, strategy, leaves, weighted, missing, loss, reg_lambda = CASES[case]
    X, y = data(seed=case, missing=missing, task=task)
    if loss == "poisson":
        y = np.exp(y / 3.0)
    w = np.random.default_rng(case).uniform(0.2, 3.0, size=y.size) if weighted else None
    params = dict(n_rounds=30, max_depth=4, learning_rate=0.3, min_samples_leaf=3, d_geom_threshold=geom,
                  fixed_point_histograms=fixed, split_strategy=strategy, max_leaf_nodes=leaves,
                  reg_lambda=reg_lambda, monotonic_cst=[1, -1, 0, 1], random_state=case)
    if task == "regression":
        model = VantrelRegressor(loss=loss, **params)
    else:
        model = VantrelClassifier(**params)
    model.fit(X, y, sample_weight=w)
    for feature, direction in ((0, 1), (1, -1), (3, 1)):
        steps = np.diff(sweep(model, X, feature), axis=1) * direction
        assert steps.min() >= 0.0, (feature, steps.min())
    # The constraints bind: without them feature 0 falls somewhere.
    free = type(model)(**{**params, "monotonic_cst": None}).fit(X, y, sample_weight=w)
    assert np.diff(sweep(free, X, 0), axis=1).min() < 0.0


def test_column_names_resolve_to_positions():
    X, y = data()
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    by_name = VantrelRegressor(n_rounds=15, d_geom_threshold=100, monotonic_cst={"b": -1, "a": 1}).fit(frame, y)
    by_position = VantrelRegressor(n_rounds=15, d_geom_threshold=100, monotonic_cst=[1, -1, 0, 0]).fit(X, y)
    np.testing.assert_array_equal(by_name.predict(frame), by_position.predict(X))
    as_array = VantrelRegressor(n_rounds=15, d_geom_threshold=100, monotonic_cst=np.array([1, -1, 0, 0])).fit(X, y)
    np.testing.assert_array_equal(as_array.predict(X), by_position.predict(X))


@pytest.mark.parametrize(
    "value, frame, message",
    [
        ([1, 0, 0], False, r"monotonic_cst has shape \(3,\) but the input data X has 4 features\."),
        ([1, 0, 2, -2], False, r"monotonic_cst must be an array-like of -1, 0 or 1\. Observed values: \[-2, 2\]\."),
        ({"a": 1}, False, "VantrelRegressor was not fitted on data with feature names. Pass monotonic_cst as an "
                          "integer array instead."),
        ({"a": 1, "zz": -1, "e": 1}, True, r"monotonic_cst contains 2 unexpected feature names: \['e', 'zz'\]\."),
        ({"a": 2}, True, r"monotonic_cst\['a'\] must be either -1, 0 or 1\. Got 2\."),
    ],
)
def test_constraints_that_do_not_fit_x_are_refused(value, frame, message):
    X, y = data()
    Xf = pd.DataFrame(X, columns=["a", "b", "c", "d"]) if frame else X
    model = VantrelRegressor(n_rounds=2, monotonic_cst=value)
    with pytest.raises(ValueError, match=message):
        model.fit(Xf, y)
    assert not hasattr(model, "n_rounds_")


def test_categorical_columns_and_several_classes_cannot_be_constrained():
    X, y = data()
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    frame["c"] = pd.Categorical(np.where(X[:, 2] > 0, "p", "q"))
    with pytest.raises(ValueError, match=r"categorical features cannot have monotonic constraints \(feature 2\)"):
        VantrelRegressor(n_rounds=2, monotonic_cst={"c": 1}).fit(frame, y)
    # A categorical column left free is split as usual beside constrained ones.
    model = VantrelRegressor(n_rounds=20, d_geom_threshold=100, monotonic_cst={"a": 1}).fit(frame, y)
    grid = pd.concat([frame.iloc[[0]]] * 50, ignore_index=True)
    grid["a"] = np.linspace(-3, 3, 50)
    assert np.diff(model.predict(grid)).min() >= 0.0
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    with pytest.raises(ValueError, match="monotonic constraints are not supported for multiclass classification"):
        VantrelClassifier(n_rounds=2, monotonic_cst=[1, 0, 0, 0]).fit(X, labels)


def test_engine_refuses_directions_that_do_not_fit():
    X, y = data()
    for cst, message in (([1, 0], "^monotonic_cst has 2 entries but X has 4 features$"),
                         ([0, 3, 0, 0], "^monotonic_cst must hold -1, 0 or 1 for each feature, got 3$")):
        model = vc.CppVantrelRegressor(direct_config(2, monotonic_cst=cst))
        with pytest.raises(ValueError, match=message):
            model.fit(X, y)


@pytest.mark.parametrize("geom", [100, 0])
def test_all_zero_directions_leave_the_model_as_without_constraints(geom):
    X, y = data(missing=0.1)
    fit = lambda cst: VantrelRegressor(n_rounds=15, d_geom_threshold=geom, monotonic_cst=cst).fit(X, y).predict(X)
    np.testing.assert_array_equal(fit([0, 0, 0, 0]), fit(None))


@pytest.mark.parametrize("fixed", [False, True])
def test_identical_models_on_any_thread_count(fixed):
    X, y = data(n=3000, missing=0.05)
    fit = lambda jobs: VantrelRegressor(n_rounds=10, max_depth=5, d_geom_threshold=100, split_strategy="best",
                                        fixed_point_histograms=fixed, monotonic_cst=[1, -1, 0, 0],
                                        n_jobs=jobs).fit(X, y).predict(X)
    first = fit(1)
    for jobs in (2, 3, 8):
        np.testing.assert_array_equal(fit(jobs), first)


def test_stored_models_keep_the_constraints():
    X, y = data()
    model = VantrelRegressor(n_rounds=15, d_geom_threshold=100, monotonic_cst=[1, -1, 0, 0]).fit(X, y)
    copy = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(copy.predict(X), model.predict(X))
    # The loaded engine holds the directions: a continuation must keep them.
    engine = vc.CppVantrelRegressor(direct_config(5, monotonic_cst=[0, 1, 0, -1]))
    engine.fit(X, y)
    loaded = vc.CppVantrelRegressor()
    loaded.__setstate__(engine.__getstate__())
    np.testing.assert_array_equal(loaded.predict(X), engine.predict(X))
    with pytest.raises(ValueError, match="monotonic_cst"):
        loaded.fit_more(X, y, direct_config(8, monotonic_cst=[0, 1, 0, 0]))
    loaded.fit_more(X, y, direct_config(8, monotonic_cst=[0, 1, 0, -1]))
    assert loaded.n_rounds_fitted() == 8
