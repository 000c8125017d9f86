"""The regressor's losses and its custom objective: base scores, leaf values,
reported losses and target checks against independent NumPy computations,
and the guarantees every loss keeps (threads, both modes, persistence)."""
import pickle

import numpy as np
import pytest

from vantrel import VantrelRegressor

LOSSES = ["squared_error", "absolute_error", "huber", "quantile", "poisson", "gamma", "tweedie"]
LOG_LINK = {"poisson", "gamma", "tweedie"}
DIRECT = {"d_geom_threshold": 100}


def loss_data(loss, n=400, seed=0):
    """n rows of 4 features and a target the loss is made for: counts for
    Poisson, a skewed positive target for gamma and Tweedie (with zeros for
    Tweedie), heavy-tailed noise around a smooth function otherwise."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, 4))
    mean = np.exp(0.8 * X[:, 0] - 0.5 * X[:, 1] ** 2)
    if loss == "poisson":
        y = rng.poisson(2.0 * mean).astype(np.float64)
    elif loss == "gamma":
        y = rng.gamma(2.0, mean / 2.0)
    elif loss == "tweedie":
        y = rng.poisson(mean) * rng.gamma(2.0, 0.5, size=n)
    else:
        y = np.sin(3.0 * X[:, 0]) + X[:, 1] + rng.standard_t(2.0, size=n)
    return X, y


def weighted_quantile(values, weights, q):
    return np.quantile(values, q, weights=weights, method="inverted_cdf")


def numpy_loss(loss, y, raw, w, alpha=0.9, quantile=0.5, power=1.5):
    """The mean loss the engine reports, written out independently."""
    r = y - raw
    if loss == "squared_error":
        per_row = 0.5 * r**2
    elif loss == "absolute_error":
        per_row = np.abs(r)
    elif loss == "huber":
        delta = weighted_quantile(np.abs(r), w, alpha)
        per_row = np.where(np.abs(r) <= delta, 0.5 * r**2, delta * (np.abs(r) - 0.5 * delta))
    elif loss == "quantile":
        per_row = np.maximum(quantile * r, (quantile - 1.0) * r)
    elif loss == "poisson":
        per_row = np.exp(raw) - y * raw
    elif loss == "gamma":
        per_row = raw + y * np.exp(-raw)
    else:
        per_row = np.exp((2 - power) * raw) / (2 - power) - y * np.exp((1 - power) * raw) / (1 - power)
    return np.average(per_row, weights=w)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize(
    "loss, params, closed_form",
    [
        ("squared_error", {}, lambda y, w: np.average(y, weights=w)),
        ("absolute_error", {}, lambda y, w: weighted_quantile(y, w, 0.5)),
        ("huber", {}, lambda y, w: weighted_quantile(y, w, 0.5)),
        ("quantile", {"quantile": 0.8}, lambda y, w: weighted_quantile(y, w, 0.8)),
        ("poisson", {}, lambda y, w: np.log(np.average(y, weights=w))),
        ("gamma", {}, lambda y, w: np.log(np.average(y, weights=w))),
        ("tweedie", {"power": 1.3}, lambda y, w: np.log(np.average(y, weights=w))),
    ],
)
def test_base_score_is_the_best_constant(loss, params, closed_form, weighted):
    X, y = loss_data(loss, n=101)
    w = np.random.default_rng(1).uniform(0.0, 3.0, size=y.size) if weighted else None
    model = VantrelRegressor(loss=loss, n_rounds=0, **params, **DIRECT).fit(X, y, sample_weight=w)
    expected = closed_form(y, w if weighted else np.ones_like(y))
    assert model.backend_.base_scores()[0] == pytest.approx(expected, rel=1e-13, abs=1e-13)


@pytest.mark.parametrize(
    "loss, params",
    [
        ("absolute_error", {}),
        ("quantile", {"quantile": 0.1}),
        ("quantile", {"quantile": 0.9, "split_strategy": "best", "fixed_point_histograms": True}),
    ],
)
def test_quantile_leaves_are_the_weighted_quantile_of_the_leaf_residuals(loss, params):
    X, y = loss_data(loss, n=300)
    w = np.random.default_rng(2).uniform(0.5, 2.0, size=y.size)
    q = params.get("quantile", 0.5)
    model = VantrelRegressor(loss=loss, n_rounds=4, **params, **DIRECT).fit(X, y, sample_weight=w)
    leaves = model.predict(X, pred_leaf=True)
    raw = np.full(y.size, model.backend_.base_scores()[0])
    for r in range(4):
        nodes = model.backend_.learner_nodes(r)
        is_leaf = np.asarray(nodes["is_leaf"], dtype=bool)
        value = dict(zip(np.asarray(nodes["leaf_id"])[is_leaf], np.asarray(nodes["value"])[is_leaf]))
        for leaf in np.unique(leaves[:, r]):
            rows = leaves[:, r] == leaf
            assert value[leaf] == weighted_quantile(y[rows] - raw[rows], w[rows], q)
        raw = raw + model.backend_.round_output(X, r)


def numpy_gradients(loss, y, raw, w, alpha=0.9, power=1.5):
    """Negative gradient and hessian of each row's loss in its raw score."""
    r = y - raw
    if loss == "squared_error":
        return r, np.ones_like(r)
    if loss == "huber":
        delta = weighted_quantile(np.abs(r), w, alpha)
        return np.clip(r, -delta, delta), np.ones_like(r)
    if loss == "poisson":
        return y - np.exp(raw), np.exp(raw)
    if loss == "gamma":
        return y * np.exp(-raw) - 1.0, y * np.exp(-raw)
    a, b = y * np.exp((1 - power) * raw), np.exp((2 - power) * raw)
    return a - b, (power - 1) * a + (2 - power) * b


@pytest.mark.parametrize("loss", ["squared_error", "huber", "poisson", "gamma", "tweedie"])
@pytest.mark.parametrize("fixed_point", [False, True])
def test_leaves_are_newton_steps(loss, fixed_point):
    X, y = loss_data(loss, n=300)
    w = np.random.default_rng(6).uniform(0.5, 2.0, size=y.size)
    params = {"alpha": 0.7, "power": 1.6}
    model = VantrelRegressor(loss=loss, n_rounds=3, fixed_point_histograms=fixed_point, **params,
                             **DIRECT).fit(X, y, sample_weight=w)
    leaves = model.predict(X, pred_leaf=True)
    raw = np.full(y.size, model.backend_.base_scores()[0])
    for r in range(3):
        g, h = numpy_gradients(loss, y, raw, w, **params)
        nodes = model.backend_.learner_nodes(r)
        is_leaf = np.asarray(nodes["is_leaf"], dtype=bool)
        value = dict(zip(np.asarray(nodes["leaf_id"])[is_leaf], np.asarray(nodes["value"])[is_leaf]))
        for leaf in np.unique(leaves[:, r]):
            rows = leaves[:, r] == leaf
            expected = np.sum(w[rows] * g[rows]) / np.sum(w[rows] * h[rows])
            assert value[leaf] == pytest.approx(expected, rel=1e-9, abs=1e-12)
        raw = raw + model.backend_.round_output(X, r)


@pytest.mark.parametrize("loss", LOSSES)
def test_reported_score_is_the_negative_mean_loss(loss):
    X, y = loss_data(loss, n=300)
    w = np.random.default_rng(3).uniform(0.5, 2.0, size=y.size)
    params = {"alpha": 0.8, "quantile": 0.3, "power": 1.4}
    model = VantrelRegressor(loss=loss, n_rounds=6, early_stopping=True, validation_fraction=None,
                             n_iter_no_change=100, **params, **DIRECT).fit(X, y, sample_weight=w)
    base = model.backend_.base_scores()[0]
    raws = [np.full(y.size, base), *(np.asarray(s) for s in model._staged_raw(X))]
    expected = [-numpy_loss(loss, y, raw, w, **params) for raw in raws]
    np.testing.assert_allclose(model.train_score_, expected, rtol=1e-12)
    assert model.train_score_[-1] > model.train_score_[0]


@pytest.mark.parametrize("loss", sorted(LOG_LINK))
def test_log_link_predicts_the_mean(loss):
    X, y = loss_data(loss)
    model = VantrelRegressor(loss=loss, n_rounds=20, **DIRECT).fit(X, y)
    raw = model.predict(X, raw_score=True)
    np.testing.assert_allclose(model.predict(X), np.exp(raw), rtol=1e-15)
    *_, last = model.staged_predict(X)
    np.testing.assert_allclose(last, model.predict(X), rtol=1e-15)
    # The log link's mean matches the targets' on the training rows, as the
    # Newton steps of a log-link deviance do.
    assert model.predict(X).mean() == pytest.approx(y.mean(), rel=0.05)


@pytest.mark.parametrize(
    "loss, y, message",
    [
        ("poisson", [1.0, -1.0, 2.0], "needs targets >= 0; found -1"),
        ("tweedie", [0.0, -0.5, 2.0], "needs targets >= 0; found -0.5"),
        ("gamma", [1.0, 0.0, 2.0], "needs targets > 0; found 0"),
        ("gamma", [1.0, -3.0, 2.0], "needs targets > 0; found -3"),
    ],
)
def test_targets_outside_the_loss_are_refused(loss, y, message):
    X = np.arange(6.0).reshape(3, 2)
    with pytest.raises(ValueError, match=message):
        VantrelRegressor(loss=loss, n_rounds=2, **DIRECT).fit(X, np.array(y))


@pytest.mark.parametrize(
    "params, message",
    [
        ({"loss": "huberr"}, "'loss' parameter"),
        ({"loss": "tweedie", "power": 2.0}, "'power' parameter"),
        ({"loss": "quantile", "quantile": 1.0}, "'quantile' parameter"),
        ({"loss": "huber", "alpha": 0.0}, "'alpha' parameter"),
    ],
)
def test_loss_parameters_are_checked(params, message):
    X, y = loss_data("huber", n=50)
    with pytest.raises(ValueError, match=message):
        VantrelRegressor(n_rounds=2, **params).fit(X, y)


def test_classifier_refuses_a_regression_loss():
    from vantrel import VantrelClassifier

    X, y = loss_data("huber", n=50)
    with pytest.raises(ValueError, match="regression loss; the classifier fits log-loss"):
        VantrelClassifier(loss="poisson", n_rounds=2).fit(X, y > 0)


@pytest.mark.parametrize("loss", LOSSES)
@pytest.mark.parametrize(
    "setting",
    [
        {**DIRECT, "split_strategy": "random"},
        {**DIRECT, "split_strategy": "best", "fixed_point_histograms": True},
        {},
    ],
    ids=["direct", "direct best fixed-point", "default"],
)
def test_models_are_identical_for_any_thread_count(loss, setting):
    # Large enough that gradients, histograms and scores take their threaded paths.
    X, y = loss_data(loss, n=9000)
    X[::17, 1] = np.nan
    w = np.random.default_rng(4).uniform(0.5, 2.0, size=y.size)
    predictions = [VantrelRegressor(loss=loss, n_rounds=5, n_jobs=n, **setting).fit(X, y, sample_weight=w)
                   .predict(X) for n in (1, 2, 3, 8)]
    for p in predictions[1:]:
        np.testing.assert_array_equal(p, predictions[0])


@pytest.mark.parametrize("loss", LOSSES)
def test_default_mode_fits_are_reproducible_and_beat_a_constant(loss):
    X, y = loss_data(loss, n=600)
    X_test, y_test = loss_data(loss, n=600, seed=1)
    fit = lambda seed: VantrelRegressor(loss=loss, n_rounds=40, random_state=seed).fit(X, y)  # noqa: E731
    model = fit(7)
    np.testing.assert_array_equal(model.predict(X_test), fit(7).predict(X_test))
    assert not np.array_equal(model.predict(X_test), fit(8).predict(X_test))
    constant = VantrelRegressor(loss=loss, n_rounds=0).fit(X, y)
    ones = np.ones_like(y_test)
    ours = numpy_loss(loss, y_test, model.predict(X_test, raw_score=True), ones)
    flat = numpy_loss(loss, y_test, constant.predict(X_test, raw_score=True), ones)
    assert ours < flat


@pytest.mark.parametrize("loss", LOSSES)
def test_stored_models_keep_their_loss(loss):
    X, y = loss_data(loss, n=200)
    model = VantrelRegressor(loss=loss, n_rounds=5, quantile=0.25, power=1.7, alpha=0.6, **DIRECT).fit(X, y)
    loaded = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    engine = pickle.loads(pickle.dumps(model.backend_))
    assert engine.loss() == loss
    np.testing.assert_array_equal(engine.predict(X), model.predict(X))
    # A warm start goes on with the stored loss.
    loaded.set_params(n_rounds=8, warm_start=True).fit(X, y)
    model.set_params(n_rounds=8, warm_start=True).fit(X, y)
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))


# --- custom objective --------------------------------------------------------------


def squared_error_objective(y_true, y_pred):
    return y_pred - y_true, np.ones_like(y_true)


@pytest.mark.parametrize(
    "setting",
    [DIRECT, {**DIRECT, "split_strategy": "best", "fixed_point_histograms": True}],
    ids=["random", "best fixed-point"],
)
@pytest.mark.parametrize("weighted", [False, True])
def test_custom_squared_error_is_the_built_in_one(setting, weighted):
    X, y = loss_data("huber", n=300)
    w = np.random.default_rng(5).uniform(0.5, 2.0, size=y.size) if weighted else None
    built_in = VantrelRegressor(n_rounds=10, **setting).fit(X, y, sample_weight=w)
    custom = VantrelRegressor(n_rounds=10, objective=squared_error_objective, **setting).fit(X, y, sample_weight=w)
    assert custom.backend_.loss() == "custom"
    assert custom.backend_.base_scores() == built_in.backend_.base_scores()
    np.testing.assert_array_equal(custom.predict(X), built_in.predict(X))


def test_custom_poisson_matches_the_built_in_one():
    # Newton leaves from the objective's hessians. Offset by the built-in
    # base score log(mean y), the objective's own base score (one Newton
    # step from 0) is 0 up to rounding, and with the best splits both fits
    # grow the same trees.
    X, y = loss_data("poisson")
    b = np.log(y.mean())
    poisson = lambda t, f: (np.exp(f + b) - t, np.exp(f + b))  # noqa: E731
    setting = {**DIRECT, "split_strategy": "best", "n_rounds": 30}
    custom = VantrelRegressor(objective=poisson, **setting).fit(X, y)
    built_in = VantrelRegressor(loss="poisson", **setting).fit(X, y)
    assert abs(custom.backend_.base_scores()[0]) < 1e-14
    np.testing.assert_allclose(np.exp(custom.predict(X) + b), built_in.predict(X), rtol=1e-9)


def _raising(y_true, y_pred):
    raise RuntimeError("objective failed")


@pytest.mark.parametrize(
    "objective, error, message",
    [
        (_raising, RuntimeError, "objective failed"),
        (lambda t, f: (f - t)[:-1], ValueError, "must return a tuple"),
        (lambda t, f: ((f - t)[:-1], np.ones_like(t)), ValueError, r"grad has shape \(299,\)"),
        (lambda t, f: (f - t, np.full_like(t, np.nan)), ValueError, "hess contains NaN"),
        (lambda t, f: (f - t, -np.ones_like(t)), ValueError, "hess must be >= 0"),
        (lambda t, f: (np.where(f != 0, np.inf, f - t), np.ones_like(t)), ValueError, "grad contains NaN"),
    ],
    ids=["raises", "not a pair", "short", "nan", "negative hessian", "infinite after the base score"],
)
def test_a_failing_objective_leaves_the_model_unchanged(objective, error, message):
    X, y = loss_data("huber", n=300)
    model = VantrelRegressor(n_rounds=5, objective=squared_error_objective, **DIRECT).fit(X, y)
    before = model.predict(X)
    engine_state = pickle.dumps(model.backend_)
    with pytest.raises(error, match=message):
        model.set_params(objective=objective).fit(X, y)
    assert pickle.dumps(model.backend_) == engine_state
    np.testing.assert_array_equal(model.predict(X), before)


@pytest.mark.parametrize(
    "params, message",
    [
        ({}, "needs the direct mode"),
        ({**DIRECT, "loss": "poisson"}, "objective replaces loss"),
        ({**DIRECT, "early_stopping": True}, "needs an eval_set"),
    ],
)
def test_custom_objective_refusals(params, message):
    X, y = loss_data("huber", n=100)
    with pytest.raises(ValueError, match=message):
        VantrelRegressor(n_rounds=2, objective=squared_error_objective, **params).fit(X, y)


def test_a_stored_custom_model_predicts_its_raw_scores():
    X, y = loss_data("huber", n=200)
    model = VantrelRegressor(n_rounds=5, objective=squared_error_objective, **DIRECT).fit(X, y)
    engine = pickle.loads(pickle.dumps(model.backend_))
    assert engine.loss() == "custom"
    np.testing.assert_array_equal(engine.predict(X), model.predict(X))
    with pytest.raises(ValueError, match="needs an objective"):
        engine.fit(X, y)


@pytest.mark.parametrize("loss", ["poisson", "quantile", "custom"])
def test_text_and_treelite_exports_apply_the_link(loss, tmp_path):
    X, y = loss_data("poisson" if loss != "quantile" else loss, n=200)
    params = {"objective": squared_error_objective} if loss == "custom" else {"loss": loss}
    model = VantrelRegressor(n_rounds=5, **params, **DIRECT).fit(X, y)
    model.save_model(tmp_path / "m.json")
    loaded = VantrelRegressor().load_model(tmp_path / "m.json")
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    treelite = pytest.importorskip("treelite")
    exported = treelite.gtil.predict(model.to_treelite(), X).ravel()
    np.testing.assert_allclose(exported, model.predict(X), rtol=1e-12)


@pytest.mark.parametrize("loss", ["poisson", "quantile"])
def test_evaluation_metrics_score_the_predictions(loss):
    X, y = loss_data(loss, n=300)
    X_val, y_val = loss_data(loss, n=200, seed=1)
    seen = []
    metric = lambda t, p: seen.append(p) or ("mean", float(np.mean(p)), True)  # noqa: E731
    model = VantrelRegressor(loss=loss, n_rounds=6, **DIRECT).fit(
        X, y, eval_set=[(X_val, y_val)], eval_metric=["l1", metric])
    prediction = model.predict(X_val)
    assert model.evals_result_["valid_0"]["l1"][-1] == pytest.approx(np.mean(np.abs(y_val - prediction)), rel=1e-12)
    np.testing.assert_allclose(seen[-1], prediction, rtol=1e-15)


def test_auto_early_stopping_stays_off_with_a_custom_objective():
    X, y = loss_data("huber", n=10_001)
    params = {"n_rounds": 3, "early_stopping": "auto", **DIRECT}
    custom = VantrelRegressor(objective=squared_error_objective, **params).fit(X, y)
    assert custom.train_score_.size == 0
    assert VantrelRegressor(**params).fit(X, y).train_score_.size == 4  # on for the built-in loss
