"""Estimator classes of _vantrel_cpp in the direct mode: construction, results
handed to NumPy, classifier outputs, determinism and the checks made at fit
and prediction time."""
import math

import numpy as np
import pytest

import _vantrel_cpp as vc
from conftest import direct_config, friedman, make_data, r_squared

ESTIMATORS = [vc.CppVantrelRegressor, vc.CppVantrelClassifier]


def fitted(cls, **fields):
    X, y = make_data(classifier=cls is vc.CppVantrelClassifier)
    return cls(direct_config(**fields)).fit(X, y), X, y


# --- construction and the unfitted state ------------------------------------


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("how", ["none", "keyword", "positional"])
def test_construction_forms(cls, how):
    cfg = vc.VantrelConfig()
    model = {"none": lambda: cls(), "keyword": lambda: cls(cfg=cfg), "positional": lambda: cls(cfg)}[how]()
    assert repr(model) == f"<{cls.__name__} fitted=False>"
    assert model.is_fitted() is False
    assert model.convergence_round() == -1
    assert model.last_noise_modulation() == 1.0
    assert model.rho_trace() == [] and model.yw_eff_trace() == []
    with pytest.raises(RuntimeError, match="^Model not fitted$"):
        model.predict(np.zeros((2, 3)))
    if cls is vc.CppVantrelClassifier:
        with pytest.raises(RuntimeError, match="^Model not fitted$"):
            model.predict_proba(np.zeros((2, 3)))


# The registered members in their order, then the added ones (after them).
REGISTERED_MEMBERS = {
    vc.CppVantrelRegressor: ["fit", "predict", "is_fitted", "convergence_round", "last_noise_modulation",
                             "rho_trace", "yw_eff_trace", "__repr__"],
    vc.CppVantrelClassifier: ["fit", "predict", "predict_proba", "is_fitted", "convergence_round",
                              "last_noise_modulation", "rho_trace", "yw_eff_trace", "__repr__"],
}
ADDED_MEMBERS = {
    vc.CppVantrelRegressor: ["feature_importances"],
    vc.CppVantrelClassifier: ["decision_function", "feature_importances"],
}


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_members_are_registered_in_their_order_and_added_ones_after(cls):
    registered = REGISTERED_MEMBERS[cls]
    members = [n for n in cls.__dict__ if n in registered or not n.startswith("_")]
    assert members[: len(registered)] == registered
    # The added members follow, those named here first (later ones may follow them).
    added = ADDED_MEMBERS[cls]
    assert members[len(registered): len(registered) + len(added)] == added


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_model_keeps_its_own_configuration(cls):
    X, y = make_data(classifier=cls is vc.CppVantrelClassifier)
    cfg = direct_config(n_rounds=5)
    model = cls(cfg)
    cfg.n_rounds = 60
    cfg.learning_rate = 0.9
    reference = cls(direct_config(n_rounds=5)).fit(X, y)
    model.fit(X, y)
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))


# --- fitting and results ----------------------------------------------------


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_fit_returns_the_estimator_and_marks_it_fitted(cls):
    model, X, _ = fitted(cls)
    assert repr(model) == f"<{cls.__name__} fitted=True>"
    assert model.is_fitted() is True
    assert model.convergence_round() == -1
    assert model.last_noise_modulation() == 1.0
    trace = model.rho_trace()
    trace.append(1.0)
    assert model.rho_trace() == [] and model.yw_eff_trace() == []


def test_regressor_results_are_handed_over_without_copy():
    model, X, y = fitted(vc.CppVantrelRegressor, n_rounds=200)
    pred = model.predict(X)
    assert pred.dtype == np.float64 and pred.shape == (X.shape[0],)
    assert type(pred.base).__name__ == "PyCapsule"
    assert r_squared(y, pred) > 0.9
    assert model.predict(X[:0]).shape == (0,)


def test_classifier_labels_and_probabilities():
    model, X, y = fitted(vc.CppVantrelClassifier, n_rounds=100)
    labels = model.predict(X)
    proba = model.predict_proba(X)
    assert labels.dtype == np.int32 and labels.shape == (X.shape[0],)
    assert set(np.unique(labels)) <= {0, 1}
    assert proba.dtype == np.float64 and proba.shape == (X.shape[0], 2)
    assert proba.flags.f_contiguous
    assert type(proba.base).__name__ == "PyCapsule"
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(labels, (proba[:, 1] >= 0.5).astype(np.int32))
    assert np.mean(labels == y) > 0.9


def test_classifier_with_balanced_classes_and_no_rounds_says_one_half():
    X, _ = make_data(n=10)
    y = np.array([0, 1] * 5, dtype=np.float64)
    model = vc.CppVantrelClassifier(direct_config(n_rounds=0)).fit(X, y)
    np.testing.assert_array_equal(model.predict_proba(X), np.full((10, 2), 0.5))
    np.testing.assert_array_equal(model.predict(X), np.ones(10, dtype=np.int32))


def test_zero_rounds_predict_the_mean():
    X, y = make_data(n=50)
    model = vc.CppVantrelRegressor(direct_config(n_rounds=0)).fit(X, y)
    assert model.is_fitted()
    np.testing.assert_allclose(model.predict(X), np.full(50, math.fsum(y) / 50), rtol=1e-15)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_identical_fits_give_bit_identical_predictions(cls):
    a, X, _ = fitted(cls)
    b, _, _ = fitted(cls)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    if cls is vc.CppVantrelClassifier:
        np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_refit_replaces_the_previous_model(cls):
    is_clf = cls is vc.CppVantrelClassifier
    X1, y1 = make_data(seed=1, classifier=is_clf)
    X2, y2 = make_data(seed=2, classifier=is_clf)
    model = cls(direct_config()).fit(X1, y1).fit(X2, y2)
    fresh = cls(direct_config()).fit(X2, y2)
    np.testing.assert_array_equal(model.predict(X1), fresh.predict(X1))


@pytest.mark.parametrize("convert", [
    pytest.param(lambda X: np.ascontiguousarray(X), id="C-ordered"),
    pytest.param(lambda X: X.astype(np.int64), id="int64"),
    pytest.param(lambda X: X.astype(np.int32, order="C"), id="int32 C-ordered"),
    pytest.param(lambda X: X.tolist(), id="nested list"),
])
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_converted_inputs_give_the_same_model(cls, convert):
    rng = np.random.default_rng(5)
    X = np.asfortranarray(rng.integers(-5, 6, size=(200, 3)).astype(np.float64))
    y = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(np.float64)
    reference = cls(direct_config()).fit(X, y)
    model = cls(direct_config()).fit(convert(X), y.astype(np.int64))
    np.testing.assert_array_equal(model.predict(convert(X)), reference.predict(X))


@pytest.mark.parametrize("values", [(0.0, 1.0), (1.0, 2.0), (-1.0, 1.0), (3.0, 7.0)])
def test_targets_of_a_two_valued_column_are_learned(values):
    rng = np.random.default_rng(9)
    n = 500
    X = np.column_stack([rng.uniform(size=n), rng.choice(values, size=n), rng.normal(size=n)])
    y = np.where(X[:, 1] == values[1], 2.0, -1.0) + 0.05 * rng.normal(size=n)
    model = vc.CppVantrelRegressor(direct_config(n_rounds=100)).fit(X, y)
    X_test = np.column_stack([rng.uniform(size=n), rng.choice(values, size=n), rng.normal(size=n)])
    y_test = np.where(X_test[:, 1] == values[1], 2.0, -1.0)
    assert r_squared(y_test, model.predict(X_test)) > 0.95


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_non_finite_targets_leave_only_the_base_score(cls):
    X, y = make_data(classifier=cls is vc.CppVantrelClassifier)
    y[17] = np.nan
    model = cls(direct_config(n_rounds=10)).fit(X, y)
    if cls is vc.CppVantrelRegressor:
        assert np.all(np.isnan(model.predict(X)))
    else:
        # The NaN mean takes the upper clamp 0.9999999 of the class-1 share.
        np.testing.assert_allclose(model.predict_proba(X)[:, 1], 0.9999999, rtol=1e-12)


def test_nan_features_are_accepted_at_prediction():
    model, X, _ = fitted(vc.CppVantrelRegressor)
    X_nan = X.copy()
    X_nan[:, 0] = np.nan
    assert np.all(np.isfinite(model.predict(X_nan)))


# --- checks at the boundary -------------------------------------------------


def _bad_fit(field, value):
    def run(cls, X, y):
        model_cfg = direct_config()
        setattr(model_cfg, field, value)
        return cls(model_cfg).fit(X, y)
    return run


FIT_FAILURES = [
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(X, y[:-1]), "299 entries but X has 300 rows",
                 id="short y"),
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(X, np.append(y, 0.0)), "301 entries", id="long y"),
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(X[:0], y[:0]), "X has no rows", id="no rows"),
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(np.where(X > 0.99, -np.inf, X), y),
                 "^X contains infinity$", id="infinity in X"),
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(np.where(X > 0.99, np.inf, np.where(X < 0.1, np.nan, X)),
                                                            y), "^X contains infinity$", id="infinity beside NaN"),
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(X, y, np.ones(len(y) - 1)),
                 "^sample_weight has 299 entries but X has 300 rows$", id="short weights"),
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(X, y, np.ones((len(y), 1))),
                 "^sample_weight must be a 1-D array of numbers$", id="2-D weights"),
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(X, y, np.where(y > 0.5, -1.0, 1.0)),
                 "^sample_weight must be finite and >= 0$", id="negative weight"),
    pytest.param(lambda cls, X, y: cls(direct_config()).fit(X, y, np.zeros(len(y))),
                 "^sample_weight must not be all zero$", id="weights all zero"),
    pytest.param(_bad_fit("max_depth", -1), "max_depth must be between 0 and 29", id="max_depth -1"),
    pytest.param(_bad_fit("max_depth", 30), "max_depth must be between 0 and 29", id="max_depth 30"),
    pytest.param(_bad_fit("n_bins", 1), "n_bins must be >= 2", id="n_bins 1"),
    pytest.param(_bad_fit("n_bins", 257), "n_bins must be <= 256", id="n_bins 257"),
    pytest.param(_bad_fit("max_leaf_nodes", 1), "^max_leaf_nodes must be 0 \\(unset\\) or at least 2$",
                 id="max_leaf_nodes 1"),
    pytest.param(_bad_fit("max_leaf_nodes", -2), "^max_leaf_nodes must be 0 \\(unset\\) or at least 2$",
                 id="max_leaf_nodes -2"),
    pytest.param(_bad_fit("n_rounds", -1), "^vector::reserve$", id="negative n_rounds"),
    pytest.param(_bad_fit("split_strategy", "exhaustive"), "^Unknown split_strategy: exhaustive$",
                 id="unknown split_strategy"),
]


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("call, message", FIT_FAILURES)
def test_unusable_fits_raise_value_error(cls, call, message):
    X, y = make_data(classifier=cls is vc.CppVantrelClassifier)
    with pytest.raises(ValueError, match=message):
        call(cls, X, y)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_a_rejected_fit_leaves_the_model_unchanged(cls):
    model, X, y = fitted(cls)
    before = model.predict(X)
    for X_bad, y_bad in [(X, y[:-3]), (X[:0], y[:0]), (np.where(X > 0.5, np.inf, X), y)]:
        with pytest.raises(ValueError):
            model.fit(X_bad, y_bad)
        assert model.is_fitted()
        np.testing.assert_array_equal(model.predict(X), before)


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("cols", [3, 5])
def test_prediction_checks_the_column_count(cls, cols):
    model, X, _ = fitted(cls)
    methods = [model.predict] + ([model.predict_proba] if cls is vc.CppVantrelClassifier else [])
    for method in methods:
        with pytest.raises(ValueError, match=f"X has {cols} columns but the model was fitted on 4"):
            method(np.zeros((2, cols)))


def test_timing_switch_takes_a_keyword_and_returns_none():
    assert vc.variance_ordered_enable_timing(enable=True) is None
    assert vc.variance_ordered_enable_timing(False) is None
    assert vc.variance_ordered_enable_timing.__doc__.endswith(
        "Enable/disable per-call timing prints inside variance_ordered().\n")


def _best_stump(X, y, n_bins):
    """The stump of largest squared-error reduction over every candidate
    threshold t of every column, worked out from the bin edges alone: its
    prediction for every row. The edges are values of the column, coded into
    the bin above, so the histograms score a split with the rows below t on
    the left; the tree then sends the rows at or below t left, and its leaves
    are the means of the rows they hold."""
    edges, _ = vc.learn_bin_edges(np.asfortranarray(X), n_bins)
    best = (-np.inf, None)
    for f, e in enumerate(edges):
        for t in e[1:]:
            left = X[:, f] < t
            n_left = int(left.sum())
            if n_left == 0 or n_left == len(y):
                continue
            gain = y[left].sum() ** 2 / n_left + y[~left].sum() ** 2 / (len(y) - n_left) - y.sum() ** 2 / len(y)
            if gain > best[0]:
                routed = X[:, f] <= t
                best = (gain, np.where(routed, y[routed].mean(), y[~routed].mean()))
    return best[1]


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_best_thresholds_take_the_largest_reduction_of_squared_error(n_jobs):
    X, y = friedman(400, d=5, seed=3)
    cfg = direct_config(n_rounds=1, max_depth=1, min_samples_leaf=1, learning_rate=1.0, n_jobs=n_jobs,
                        split_strategy="best")
    pred = vc.CppVantrelRegressor(cfg).fit(X, y).predict(X)
    np.testing.assert_allclose(pred, _best_stump(X, y, cfg.n_bins), rtol=0, atol=1e-12)
    # The default draw of one threshold per column rarely finds that split.
    cfg.split_strategy = "random"
    assert not np.allclose(vc.CppVantrelRegressor(cfg).fit(X, y).predict(X), pred)
