"""Callbacks of a fit: what they see after every round, stopping by returning
True (the rounds so far are the model) or by raising (the estimator stays as
it was), and the built-ins log_evaluation and early_stopping against
LightGBM's own."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import vantrel
from conftest import estimator, friedman, noisy
from vantrel import VantrelRegressor

MODES = {"direct": {"d_geom_threshold": 100}, "default": {"refit_interval": 5}}


def predictions(est, X):
    return est.predict(X) if isinstance(est, VantrelRegressor) else est.predict_proba(X)


def test_callbacks_see_each_round_its_scores_and_the_estimator_as_it_was():
    X, y = noisy("regression", n=300)
    Xv, yv = noisy("regression", n=100, seed=1)
    est = VantrelRegressor(n_rounds=4, d_geom_threshold=100).fit(X, y)
    before = est.predict(Xv)
    seen = []

    def record(env):
        # During the refit the estimator still predicts from its earlier fit.
        np.testing.assert_array_equal(env.estimator.predict(Xv), before)
        seen.append((env.estimator, env.round, env.iteration, env.n_rounds, env.evaluation_result_list,
                     {name: {m: len(v) for m, v in metrics.items()} for name, metrics in env.evals_result.items()}))

    est.set_params(n_rounds=12)
    est.fit(X, y, eval_set=[(Xv, yv), (X, y)], eval_metric=["l2", "l1"], callbacks=[record])
    assert [s[1:4] for s in seen] == [(r, r - 1, 12) for r in range(1, 13)]
    assert all(s[0] is est for s in seen)
    for _, r, _, _, results, lengths in seen:
        assert results == [(name, metric, est.evals_result_[name][metric][r - 1], False)
                           for name in ("valid_0", "valid_1") for metric in ("l2", "l1")]
        assert lengths == {"valid_0": {"l2": r, "l1": r}, "valid_1": {"l2": r, "l1": r}}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("task", ["regression", "three classes"])
@pytest.mark.parametrize("with_sets", [True, False], ids=["eval_set", "no eval_set"])
def test_a_callback_returning_true_ends_the_fit_with_its_rounds(task, mode, with_sets):
    X, y = noisy(task, n=300)
    sets = {"eval_set": [noisy(task, n=80, seed=2)]} if with_sets else {}
    rounds = []

    def stop_at_seven(env):
        rounds.append(env.round)
        return env.round == 7

    est = estimator(task, n_rounds=30, **MODES[mode]).fit(X, y, callbacks=[lambda env: None, stop_at_seven], **sets)
    assert rounds == list(range(1, 8)) and est.n_iter_ == 7
    assert all(len(v) == 7 for v in est.evals_result_.get("valid_0", {}).values())
    seven = estimator(task, n_rounds=7, **MODES[mode]).fit(X, y)
    np.testing.assert_array_equal(predictions(est, X), predictions(seven, X))


@pytest.mark.parametrize("mode", MODES)
def test_a_raising_callback_leaves_the_estimator_as_it_was(mode):
    X, y = noisy("binary", n=300)
    sets = [noisy("binary", n=80, seed=3)]

    def fail_at_three(env):
        if env.round == 3:
            raise KeyError("from the callback")

    est = estimator("binary", n_rounds=20, **MODES[mode])
    with pytest.raises(KeyError, match="from the callback"):
        est.fit(X, y, eval_set=sets, callbacks=[fail_at_three])
    with pytest.raises(NotFittedError):
        est.predict(X)
    assert not hasattr(est, "n_features_in_")
    est.fit(X[:, :4], y, eval_set=[(s[:, :4], t) for s, t in sets], eval_metric="auc")
    state = dict(vars(est))
    before = est.predict_proba(X[:, :4])
    with pytest.raises(KeyError, match="from the callback"):
        est.fit(X, 1 - y, eval_set=sets, callbacks=[fail_at_three])
    assert vars(est).keys() == state.keys() and all(vars(est)[k] is v for k, v in state.items())
    np.testing.assert_array_equal(est.predict_proba(X[:, :4]), before)


# --- the built-in callbacks ---------------------------------------------------


def test_log_evaluation_prints_every_period_rounds(capsys):
    X, y = noisy("regression", n=200)
    sets = [noisy("regression", n=50, seed=s) for s in (1, 2)]
    est = VantrelRegressor(n_rounds=7, d_geom_threshold=100)
    est.fit(X, y, eval_set=sets, callbacks=[vantrel.log_evaluation(period=3)])
    result = est.evals_result_
    assert capsys.readouterr().out.splitlines() == [
        f"[{r}]\tvalid_0's l2: {result['valid_0']['l2'][r - 1]:g}\tvalid_1's l2: {result['valid_1']['l2'][r - 1]:g}"
        for r in (3, 6)
    ]
    est.fit(X, y, eval_set=sets, callbacks=[vantrel.log_evaluation(period=0)])
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError, match="period must be an int >= 0"):
        vantrel.log_evaluation(-1)


def lightgbm_stop(scores, n_rounds, **settings):
    """(rounds run, best round) of LightGBM's early_stopping fed the given
    per-round scores: {set: {metric: [value per round]}}."""
    lgb_callback = pytest.importorskip("lightgbm.callback")
    callback = lgb_callback.early_stopping(verbose=False, **settings)
    for i in range(n_rounds):
        results = [lgb_callback.EvalResult(name, metric, values[i], False)
                   for name, metrics in scores.items() for metric, values in metrics.items()]
        env = lgb_callback.CallbackEnv(model=None, params={}, iteration=i, begin_iteration=0, end_iteration=n_rounds,
                                       evaluation_result_list=results)
        try:
            callback(env)
        except lgb_callback.EarlyStopException as stop:
            return i + 1, stop.best_iteration + 1
    raise AssertionError("LightGBM's callback stops at the last round at the latest")


@pytest.mark.parametrize(
    "settings, metrics",
    [
        ({"stopping_rounds": 3}, ["l2"]),
        ({"stopping_rounds": 6}, ["l1", "l2"]),
        ({"stopping_rounds": 4, "first_metric_only": True}, ["l1", "l2"]),
        ({"stopping_rounds": 3, "min_delta": 0.3}, ["l2"]),
        ({"stopping_rounds": 200}, ["l2"]),  # never met: stops at the last round
    ],
)
def test_early_stopping_stops_where_lightgbms_does(settings, metrics):
    # A fast rate on a smooth target: the held-out losses fall, then rise.
    X, y = friedman(300, d=5)
    sets = [friedman(150, d=5, seed=s) for s in (4, 5)]
    n_rounds = 60
    params = {"n_rounds": n_rounds, "d_geom_threshold": 100, "learning_rate": 0.5}
    full = VantrelRegressor(**params).fit(X, y, eval_set=sets, eval_metric=metrics)
    rounds, best = lightgbm_stop(full.evals_result_, n_rounds, **settings)
    callback = vantrel.early_stopping(verbose=False, **settings)
    for _ in range(2):  # the same callback serves a second fit afresh
        est = VantrelRegressor(**params).fit(X, y, eval_set=sets, eval_metric=metrics, callbacks=[callback])
        assert (est.n_iter_, est.best_iteration_) == (rounds, best)
        first_rounds = {name: {m: v[:rounds] for m, v in r.items()} for name, r in full.evals_result_.items()}
        assert est.evals_result_ == first_rounds


def test_early_stopping_says_what_it_does_and_refuses_bad_settings(capsys):
    X, y = noisy("regression", n=400)
    Xv, yv = noisy("regression", n=150, seed=4)
    est = VantrelRegressor(n_rounds=300, d_geom_threshold=100)
    est.fit(X, y, eval_set=[(Xv, yv)], callbacks=[vantrel.early_stopping(3)])
    best = est.best_iteration_
    assert capsys.readouterr().out.splitlines() == [
        "Training until validation scores don't improve for 3 rounds",
        "Early stopping, best iteration is:",
        f"[{best}]\tvalid_0's l2: {est.evals_result_['valid_0']['l2'][best - 1]:g}",
    ]
    for settings, message in [({"stopping_rounds": 0}, "stopping_rounds must be an int >= 1"),
                              ({"stopping_rounds": 2, "min_delta": -1.0}, "min_delta must be a number >= 0")]:
        with pytest.raises(ValueError, match=message):
            vantrel.early_stopping(**settings)
    unfitted = VantrelRegressor(n_rounds=5)
    with pytest.raises(ValueError, match=r"early_stopping needs at least one evaluation set \(fit's eval_set\)"):
        unfitted.fit(X, y, callbacks=[vantrel.early_stopping(2)])
    assert not hasattr(unfitted, "n_features_in_")
