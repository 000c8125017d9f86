"""Explanations of fitted models: contributions (predict(pred_contrib=True))
against the raw scores, an exhaustive Shapley computation and shap's
TreeExplainer; leaf indices against the trees' own values; the recursion
partial dependence against scikit-learn's brute method; split counts."""

import itertools
import math
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.inspection import partial_dependence

from conftest import make_data
from vantrel import VantrelClassifier, VantrelRegressor

DATA = Path(__file__).resolve().parent.parent / "data"
DIRECT = {"d_geom_threshold": 100}
SMALL = {"n_rounds": 15, "max_depth": 3, "n_jobs": 1}


def with_missing(X, every=9):
    X = np.array(X, copy=True)
    X[::every, 1] = np.nan
    X[3::every, 0] = np.nan
    return X


def categorical_table(n=240, seed=0):
    """Three numeric columns and one categorical column that moves the target."""
    X, y = make_data(n=n, d=3, seed=seed)
    codes = np.random.default_rng(seed).integers(0, 4, size=n)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    frame["kind"] = pd.Categorical(np.array(["p", "q", "r", "s"])[codes])
    return frame, y + np.array([0.0, 1.0, -1.0, 0.5])[codes]


def labels(y, classes):
    return np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))


# name -> (estimator, X, y, sample_weight): the kinds of model the engine grows.
def model_table():
    X, y = make_data(n=240, d=4)
    w = 0.5 + np.random.default_rng(1).uniform(size=y.size)
    frame, yc = categorical_table()
    return {
        "direct": (VantrelRegressor(**SMALL, **DIRECT), X, y, None),
        "default_mode": (VantrelRegressor(**SMALL), X, y, None),
        "missing_values": (VantrelRegressor(**SMALL, **DIRECT), with_missing(X), y, None),
        "weights": (VantrelRegressor(**SMALL, **DIRECT), X, y, w),
        "categories": (VantrelRegressor(**SMALL, **DIRECT), frame, yc, None),
        "binary": (VantrelClassifier(**SMALL, **DIRECT), with_missing(X), labels(y, 2), w),
        "binary_first_order": (VantrelClassifier(**SMALL, **DIRECT, second_order=False), X, labels(y, 2), w),
        "three_classes": (VantrelClassifier(**SMALL, **DIRECT), with_missing(X), labels(y, 3), None),
        "three_classes_default_mode": (VantrelClassifier(**SMALL), X, labels(y, 3), None),
        "fixed_point": (VantrelRegressor(**SMALL, **DIRECT, fixed_point_histograms=True), with_missing(X), y, None),
        "fixed_point_weights": (VantrelClassifier(**SMALL, **DIRECT, fixed_point_histograms=True), X, labels(y, 2), w),
    }


MODELS = model_table()


@pytest.fixture(scope="module")
def fitted():
    """name -> (fitted estimator, X) over the model table, fitted once."""
    return {name: (clone(est).fit(X, y, sample_weight=w), X) for name, (est, X, y, w) in MODELS.items()}


def raw_scores(est, X):
    return est.decision_function(X) if isinstance(est, VantrelClassifier) else est.predict(X)


@pytest.mark.parametrize("name", list(MODELS))
def test_contributions_sum_to_the_raw_scores(fitted, name):
    est, X = fitted[name]
    phi = est.predict(X, pred_contrib=True)
    raw = raw_scores(est, X)
    d = est.n_features_in_
    assert phi.shape == (len(raw), d + 1) if raw.ndim == 1 else phi.shape == (len(raw), raw.shape[1], d + 1)
    np.testing.assert_allclose(phi.sum(axis=-1), raw, rtol=0, atol=1e-9)
    # The expected value is one number per output, the same for every row.
    assert np.all(phi[..., -1] == phi[:1, ..., -1])


# --- an exhaustive Shapley computation from the trees' nodes ------------------


def goes_left(nodes, i, x):
    if nodes["category_split"][i] >= 0:
        left, right = nodes["category_sets"][nodes["category_split"][i]]
        return True if x in left else False if x in right else bool(nodes["missing_left"][i])
    return bool(nodes["missing_left"][i]) if np.isnan(x) else x <= nodes["threshold"][i]


def conditional(nodes, i, x, known):
    """The tree's value with the columns in `known` taken from x and the
    others averaged over each split's sides by the training weight."""
    if nodes["is_leaf"][i]:
        return nodes["value"][i]
    left, right, f = nodes["left"][i], nodes["right"][i], nodes["feature"][i]
    if f in known:
        return conditional(nodes, left if goes_left(nodes, i, x[f]) else right, x, known)
    share = nodes["cover"][left] / nodes["cover"][i]
    return share * conditional(nodes, left, x, known) + (1 - share) * conditional(nodes, right, x, known)


def exhaustive_shapley(est, x):
    """(K, d + 1): every column's Shapley value of the coalition game
    v(S) = base + sum of rate x conditional value, and v(empty) last."""
    backend = est.backend_
    k, d = backend.n_outputs(), est.n_features_in_
    trees = [backend.learner_nodes(t) for t in range(backend.n_rounds_fitted() * k)]
    base = backend.base_scores()

    def v(c, known):
        return base[c] + sum(t["learning_rate"] * conditional(t, 0, x, known) for t in trees[c::k])

    out = np.zeros((k, d + 1))
    for c in range(k):
        for j in range(d):
            others = [f for f in range(d) if f != j]
            for size in range(d):
                weight = math.factorial(size) * math.factorial(d - size - 1) / math.factorial(d)
                for s in itertools.combinations(others, size):
                    out[c, j] += weight * (v(c, set(s) | {j}) - v(c, set(s)))
        out[c, d] = v(c, set())
    return out


@pytest.mark.parametrize("name", ["missing_values", "categories", "three_classes"])
def test_contributions_equal_an_exhaustive_shapley_computation(name):
    est, X, y, w = MODELS[name]
    est = clone(est).set_params(n_rounds=4).fit(X, y, sample_weight=w)
    phi = est.predict(X, pred_contrib=True)
    phi = phi[:, None, :] if phi.ndim == 2 else phi
    Xv = est._validate_for_predict(X)  # the coded rows the trees read
    for r in range(0, Xv.shape[0], 40):
        np.testing.assert_allclose(phi[r], exhaustive_shapley(est, Xv[r]), rtol=0, atol=1e-12)


def test_contributions_are_the_same_for_any_thread_count():
    X, y = make_data(n=400, d=5)
    X = with_missing(X)
    runs = [VantrelRegressor(**{**SMALL, "n_jobs": k}, **DIRECT).fit(X, y).predict(X, pred_contrib=True)
            for k in (1, 2, 3)]
    for other in runs[1:]:
        assert np.array_equal(runs[0], other)


def test_contributions_survive_pickling(fitted):
    est, X = fitted["missing_values"]
    again = pickle.loads(pickle.dumps(est))
    assert np.array_equal(again.predict(X, pred_contrib=True), est.predict(X, pred_contrib=True))


def test_models_stored_without_covers_say_so():
    backend = pickle.loads((DATA / "model_v1_regressor_direct.pkl").read_bytes())
    X = np.zeros((3, len(backend.feature_importances())))
    assert backend.predict(X).shape == (3,)  # still predicts
    with pytest.raises(ValueError, match="pred_contrib needs the training weight through every tree node"):
        backend.predict_contributions(X)
    with pytest.raises(ValueError, match="recursion method of partial dependence needs the training weight"):
        backend.partial_dependence(X[:, :1], [0])


def test_pred_leaf_and_pred_contrib_exclude_each_other(fitted):
    est, X = fitted["direct"]
    with pytest.raises(ValueError, match="pred_leaf and pred_contrib cannot both be True"):
        est.predict(X, pred_leaf=True, pred_contrib=True)


# --- shap ---------------------------------------------------------------------


@pytest.mark.parametrize("name", ["missing_values", "weights", "binary", "three_classes", "default_mode"])
def test_shap_tree_explainer_agrees_with_pred_contrib(fitted, name):
    shap = pytest.importorskip("shap")
    est, X = fitted[name]
    explainer = shap.TreeExplainer(est.to_shap())
    ours = est.predict(X, pred_contrib=True)
    theirs = np.asarray(explainer.shap_values(X))
    if ours.ndim == 3:  # shap: (n, d, K); ours: (n, K, d + 1)
        theirs = theirs.transpose(0, 2, 1)
    np.testing.assert_allclose(theirs, ours[..., :-1], rtol=0, atol=1e-10)
    np.testing.assert_allclose(np.ravel(explainer.expected_value), ours[0, ..., -1].ravel(), rtol=0, atol=1e-10)


def test_to_shap_refuses_categorical_models(fitted):
    est, _ = fitted["categories"]
    with pytest.raises(ValueError, match="to_shap cannot describe a model with categorical splits"):
        est.to_shap()


# --- leaf indices -------------------------------------------------------------


@pytest.mark.parametrize("name", ["missing_values", "categories", "binary", "three_classes"])
def test_leaf_indices_pick_the_leaves_predictions_add(fitted, name):
    est, X = fitted[name]
    backend = est.backend_
    k, rounds = backend.n_outputs(), backend.n_rounds_fitted()
    leaves = est.predict(X, pred_leaf=True)
    applied = est.apply(X)
    assert leaves.shape == (len(leaves), rounds * k)
    assert applied.shape == ((len(leaves), rounds) if k == 1 else (len(leaves), rounds, k))
    assert np.array_equal(applied.reshape(len(leaves), -1), leaves)
    raw = np.tile(np.asarray(backend.base_scores()), (len(leaves), 1))
    for t in range(rounds * k):
        nodes = backend.learner_nodes(t)
        value_of_leaf = np.empty(int(nodes["is_leaf"].sum()))
        value_of_leaf[nodes["leaf_id"][nodes["is_leaf"]]] = nodes["value"][nodes["is_leaf"]]
        raw[:, t % k] += value_of_leaf[leaves[:, t]] * nodes["learning_rate"]
    np.testing.assert_allclose(raw.squeeze(axis=1) if k == 1 else raw, raw_scores(est, X), rtol=0, atol=1e-12)


# --- partial dependence -------------------------------------------------------


def full_grid():
    """Every combination of a few values per column: the columns are
    independent, where recursion and brute force agree exactly."""
    axes = [np.linspace(-1, 1, 7), np.linspace(0, 2, 5), np.array([-1.0, 0.0, 0.5, 3.0])]
    X = np.array(list(itertools.product(*axes)))
    y = np.sin(2 * X[:, 0]) * X[:, 1] + X[:, 2] ** 2 + 0.3 * X[:, 0] * X[:, 2]
    return X, y


@pytest.mark.parametrize(
    "make, features",
    [
        (lambda: VantrelRegressor(**SMALL, **DIRECT), [0]),
        (lambda: VantrelRegressor(**SMALL, **DIRECT), [(1, 2)]),
        (lambda: VantrelClassifier(**SMALL, **DIRECT), [2]),
        (lambda: VantrelClassifier(**SMALL, **DIRECT), [(0, 1)]),
    ],
    ids=["regressor", "regressor_pair", "binary", "three_classes_pair"],
)
def test_recursion_partial_dependence_equals_brute_force(make, features):
    X, y = full_grid()
    est = make()
    if isinstance(est, VantrelClassifier):
        y = labels(y, 2 if features == [2] else 3)
    est.fit(X, y)
    kinds = {"response_method": "decision_function"} if isinstance(est, VantrelClassifier) else {}
    fast = partial_dependence(est, X, features[0], method="recursion", grid_resolution=10, **kinds)
    slow = partial_dependence(est, X, features[0], method="brute", grid_resolution=10, **kinds)
    np.testing.assert_allclose(fast["average"], slow["average"], rtol=0, atol=1e-10)
    assert partial_dependence(est, X, features[0], grid_resolution=10)["average"].shape == fast["average"].shape


# --- importances --------------------------------------------------------------


def test_split_importance_counts_the_splits():
    # Only column 1 varies, so every split tests it; in direct mode every
    # leaf holds training rows, so each tree has one split fewer than the
    # leaves the training rows reach.
    X, y = make_data(n=200, d=4)
    X[:, 0] = 0.25
    X[:, 2:] = -1.0
    est = VantrelRegressor(**SMALL, **DIRECT, importance_type="split").fit(X, y)
    leaves = est.apply(X)
    splits = sum(len(np.unique(leaves[:, t])) - 1 for t in range(leaves.shape[1]))
    assert splits > 0
    assert np.array_equal(est.feature_importances_, [0, splits, 0, 0])
    gain = est.set_params(importance_type="gain").feature_importances_
    assert np.array_equal(gain, est.backend_.feature_importances())


def test_unknown_importance_type_is_refused(fitted):
    est, _ = fitted["direct"]
    with pytest.raises(ValueError, match="importance_type"):
        est.set_params(importance_type="cover").feature_importances_
    est.set_params(importance_type="gain")
