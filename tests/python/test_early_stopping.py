"""Early stopping: fits end once the held-out loss stops improving, in both
modes, reproducibly; the scores and staged predictions follow scikit-learn's
histogram gradient boosting; a stopped model stores only its rounds."""
import pickle

import numpy as np
import pytest

from conftest import estimator, friedman, make_data, noisy
from vantrel import VantrelClassifier, VantrelRegressor

MODES = {"default": 0, "direct": 100}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("task", ["regression", "binary", "three classes"])
def test_noisy_fits_stop_early_and_store_only_their_rounds(task, mode):
    X, y = noisy(task)
    params = {"n_rounds": 1000, "d_geom_threshold": MODES[mode], "early_stopping": True, "random_state": 5}
    est = estimator(task, **params).fit(X, y)
    assert 10 <= est.n_iter_ < 300
    assert est.train_score_.shape == est.validation_score_.shape == (est.n_iter_ + 1,)
    # Stopped because none of the last n_iter_no_change scores beat the one before them by tol.
    assert est.validation_score_[-10:].max() <= est.validation_score_[-11] + est.tol
    assert est.validation_score_[:-1][-10:].max() > est.validation_score_[:-1][-11] + est.tol
    assert (est.train_score_ <= 0).all() and (est.validation_score_ <= 0).all()
    # Reproducible, and the seed picks the held-out rows.
    again = estimator(task, **params).fit(X, y)
    np.testing.assert_array_equal(again.validation_score_, est.validation_score_)
    other = estimator(task, **{**params, "random_state": 6}).fit(X, y)
    assert not np.array_equal(other.validation_score_, est.validation_score_)
    # The stored model holds n_iter_ rounds and predicts the same after a round trip.
    loaded = pickle.loads(pickle.dumps(est))
    assert loaded.backend_.n_rounds_fitted() == est.n_iter_
    method = "predict" if task == "regression" else "predict_proba"
    np.testing.assert_array_equal(getattr(loaded, method)(X), getattr(est, method)(X))


@pytest.mark.parametrize("task", ["regression", "three classes"])
def test_an_improving_score_never_stops_the_fit(task):
    # Without held-out rows the training loss decides; noise-free targets in
    # the direct mode improve it every round.
    X, y = make_data(n=400)
    if task == "three classes":
        y = np.digitize(y, [-0.3, 0.4])
    params = {"n_rounds": 80, "d_geom_threshold": 100}
    est = estimator(task, early_stopping=True, validation_fraction=None, **params).fit(X, y)
    assert est.n_iter_ == 80 and est.validation_score_.size == 0 and est.train_score_.size == 81
    assert (np.diff(est.train_score_) > 0).all()
    plain = estimator(task, **params).fit(X, y)
    assert plain.train_score_.size == 0
    method = "predict" if task == "regression" else "predict_proba"
    np.testing.assert_array_equal(getattr(est, method)(X), getattr(plain, method)(X))


def test_auto_turns_early_stopping_on_above_ten_thousand_rows():
    for n, on in [(10_000, False), (10_001, True)]:
        X, y = friedman(n)
        est = VantrelRegressor(n_rounds=3, d_geom_threshold=100, early_stopping="auto").fit(X, y)
        assert (est.validation_score_.size == 4) == on


def test_the_classifier_split_is_stratified():
    # 10 % of 200 rows with 10 rows of the rare class: a stratified split
    # holds out exactly one of them, so the training part keeps 9.
    X, y = make_data(n=200)
    labels = np.where(np.arange(200) < 10, 2, (y > 0.2).astype(int))
    est = VantrelClassifier(n_rounds=5, d_geom_threshold=100, early_stopping=True).fit(X, labels)
    # The base score of a class is the log of its share of the training rows.
    assert est.backend_.base_scores()[2] == pytest.approx(np.log(9 / 180))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("task", ["regression", "binary", "three classes"])
def test_staged_predictions_end_at_the_predictions(task, mode):
    X, y = noisy(task, n=300)
    est = estimator(task, n_rounds=25, refit_interval=10, d_geom_threshold=MODES[mode]).fit(X, y)
    stages = {"predict": list(est.staged_predict(X))}
    if task != "regression":
        stages["predict_proba"] = list(est.staged_predict_proba(X))
        stages["decision_function"] = list(est.staged_decision_function(X))
    for method, staged in stages.items():
        assert len(staged) == 25
        np.testing.assert_array_equal(staged[-1], getattr(est, method)(X))
    first = stages["predict_proba" if task != "regression" else "predict"][0]
    shorter = estimator(task, n_rounds=1, refit_interval=10, d_geom_threshold=MODES[mode]).fit(X, y)
    np.testing.assert_array_equal(first, shorter.predict_proba(X) if task != "regression" else shorter.predict(X))


@pytest.mark.parametrize("exponent", [300, -300])
def test_held_out_rows_are_scored_at_the_scale_the_rounds_fit(exponent):
    # Targets beyond 2^±256 are fitted divided by a power of two; the held-out
    # targets must be divided alike, or their score stays flat and early
    # stopping ends the fit after n_iter_no_change rounds.
    import _vantrel_cpp as vc
    from conftest import direct_config

    X, y = friedman(600, d=5)
    X_val, y_val = friedman(200, d=5, seed=1)
    scale = 2.0 ** exponent
    models = [
        vc.CppVantrelRegressor(direct_config(n_rounds=300, learning_rate=0.5)).fit(
            X, y * s, early_stopping=True, X_val=X_val, y_val=y_val * s, n_iter_no_change=5)
        for s in (1.0, scale)
    ]
    assert models[0].n_rounds_fitted() < 300
    assert models[1].n_rounds_fitted() == models[0].n_rounds_fitted()
    assert (models[1].predict(X_val) / scale).tobytes() == models[0].predict(X_val).tobytes()
