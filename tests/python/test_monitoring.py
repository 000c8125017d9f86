"""Monitoring a fit: the scores of evaluation sets per round (those of the
staged predictions, by LightGBM's metric names), early stopping on the first
set, best_iteration_, refused monitoring arguments, and what a verbose fit
writes while it runs and when it stops."""
import io
import re

import numpy as np
import pytest
from sklearn.metrics import log_loss, mean_absolute_error, mean_squared_error, roc_auc_score, zero_one_loss

import vantrel
from conftest import estimator, noisy
from vantrel import VantrelClassifier, VantrelRegressor, _metrics
from vantrel._progress import RoundLog

TASKS = ["regression", "binary", "three classes"]
MODES = {"direct": {"d_geom_threshold": 100}, "default": {}, "block": {"sample_block_n": 150}}
METRICS = {
    "regression": ["l2", "l1", "rmse"],
    "binary": ["binary_logloss", "binary_error", "auc"],
    "three classes": ["multi_logloss", "multi_error"],
}


def predictions(est, X):
    return est.predict(X) if isinstance(est, VantrelRegressor) else est.predict_proba(X)


def reference_scores(task, y, staged_prediction, staged_label, w):
    """Each metric of one round, from scikit-learn on the staged predictions."""
    if task == "regression":
        mse = mean_squared_error(y, staged_prediction, sample_weight=w)
        return {"l2": mse, "l1": mean_absolute_error(y, staged_prediction, sample_weight=w), "rmse": np.sqrt(mse)}
    classes = list(range(staged_prediction.shape[1]))
    scores = {
        "logloss": log_loss(y, staged_prediction, sample_weight=w, labels=classes),
        "error": zero_one_loss(y, staged_label, sample_weight=w),
    }
    if task == "binary":
        return {"binary_logloss": scores["logloss"], "binary_error": scores["error"],
                "auc": roc_auc_score(y, staged_prediction[:, 1], sample_weight=w)}
    return {"multi_logloss": scores["logloss"], "multi_error": scores["error"]}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("task", TASKS)
def test_scores_per_round_are_those_of_the_staged_predictions(task, mode):
    X, y = noisy(task, n=400)
    sets = [noisy(task, n=120, seed=1), noisy(task, n=90, seed=2)]
    weights = [None, np.random.default_rng(3).uniform(0.5, 2.0, 90)]
    handed = []

    def capture(y_true, y_pred):
        handed.append(np.array(y_pred))
        return ("captured", 0.0, False)

    params = {"n_rounds": 15, "refit_interval": 5, **MODES[mode]}
    est = estimator(task, **params).fit(
        X, y, eval_set=sets, eval_sample_weight=weights, eval_metric=[*METRICS[task], capture]
    )
    # Watching the rounds does not change the model.
    np.testing.assert_array_equal(predictions(est, X), predictions(estimator(task, **params).fit(X, y), X))
    assert list(est.evals_result_) == ["valid_0", "valid_1"]
    for i, ((Xs, ys), ws) in enumerate(zip(sets, weights)):
        result = est.evals_result_[f"valid_{i}"]
        assert list(result) == [*METRICS[task], "captured"]
        if task == "regression":
            staged, labels = list(est.staged_predict(Xs)), [None] * est.n_iter_
        else:
            staged, labels = list(est.staged_predict_proba(Xs)), list(est.staged_predict(Xs))
        assert len(staged) == est.n_iter_ == 15
        for r in range(est.n_iter_):
            expected = reference_scores(task, ys, staged[r], labels[r], ws)
            for metric, value in expected.items():
                assert result[metric][r] == pytest.approx(value, rel=1e-12, abs=1e-15), (i, r, metric)
            # A callable metric gets the staged predictions themselves, bit for bit.
            given = staged[r][:, 1] if task == "binary" else staged[r]
            np.testing.assert_array_equal(handed[2 * r + i], given)


def test_auc_counts_ties_half_and_weighs_rows():
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, 300)
    raw = np.round(rng.normal(size=300) + y, 1)  # many equal scores
    w = rng.uniform(0.0, 3.0, 300)
    for weights in (None, w):
        assert _metrics._auc(y, raw, weights) == pytest.approx(roc_auc_score(y, raw, sample_weight=weights), rel=1e-12)


@pytest.mark.parametrize(
    "task, metric, higher_better",
    [("regression", "l2", False), ("binary", "auc", True), ("three classes", "multi_error", False)],
)
def test_early_stopping_watches_the_first_metric_of_the_first_set(task, metric, higher_better):
    X, y = noisy(task, n=500)
    Xv, yv = noisy(task, n=200, seed=4)
    params = {"d_geom_threshold": 100, "early_stopping": True, "n_iter_no_change": 5}
    est = estimator(task, n_rounds=400, **params).fit(X, y, eval_set=[(Xv, yv), (X[:50], y[:50])], eval_metric=metric)
    values = np.asarray(est.evals_result_["valid_0"][metric])
    assert 5 <= est.n_iter_ < 400 and values.size == est.n_iter_
    # validation_score_: the metric signed so that higher is better, from the base scores on.
    assert est.validation_score_.shape == est.train_score_.shape == (est.n_iter_ + 1,)
    np.testing.assert_array_equal(est.validation_score_[1:], values if higher_better else -values)
    score = est.validation_score_
    assert score[-5:].max() <= score[-6] + est.tol and score[:-1][-5:].max() > score[:-1][-6] + est.tol
    assert est.best_iteration_ == np.argmax(score[1:]) + 1
    if task == "regression":  # the base scores predict the mean of the training targets
        assert score[0] == pytest.approx(-np.mean((yv - y.mean()) ** 2), rel=1e-12)
    # No rows were held out of training: it is the model of n_iter_ rounds on all of X.
    same = estimator(task, n_rounds=est.n_iter_, d_geom_threshold=100).fit(X, y)
    np.testing.assert_array_equal(predictions(est, X), predictions(same, X))


def test_best_iteration_follows_what_watched_the_rounds():
    X, y = noisy("regression", n=400)
    Xv, yv = noisy("regression", n=150, seed=5)
    params = {"n_rounds": 40, "d_geom_threshold": 100}
    watched = VantrelRegressor(**params).fit(X, y, eval_set=(Xv, yv), eval_metric=["l1", "l2"])
    assert watched.n_iter_ == 40 and watched.best_iteration_ == np.argmin(watched.evals_result_["valid_0"]["l1"]) + 1
    split = VantrelRegressor(**params, early_stopping=True, n_iter_no_change=40).fit(X, y)
    assert split.best_iteration_ == np.argmax(split.validation_score_[1:]) + 1
    on_train = VantrelRegressor(**params, early_stopping=True, validation_fraction=None).fit(X, y)
    assert on_train.best_iteration_ == np.argmax(on_train.train_score_[1:]) + 1
    plain = VantrelRegressor(**params).fit(X, y)
    assert plain.evals_result_ == {} and not hasattr(plain, "best_iteration_")
    # A refit without monitoring drops the attribute of the earlier fit.
    watched.fit(X, y)
    assert not hasattr(watched, "best_iteration_")


def _bad(X, y):
    return [
        ({"eval_set": X}, ValueError, r"eval_set must be a list of \(X, y\) pairs, got ndarray"),
        ({"eval_set": [(X,)]}, ValueError, r"eval_set\[0\] must be a pair \(X, y\)"),
        ({"eval_set": [(X, y), (X[:, :3], y)]}, ValueError,
         r"eval_set\[1\]: X has 3 features, but \w+ is expecting 5 features"),
        ({"eval_set": [(X, y[:10])]}, ValueError, r"eval_set\[0\]: y has 10 entries but X has 60 rows"),
        ({"eval_set": [(np.where(X > 0.9, np.inf, X), y)]}, ValueError, r"eval_set\[0\]: .*infinity"),
        ({"eval_set": [(X, y)], "eval_sample_weight": [-np.ones(60)]}, ValueError,
         r"eval_set\[0\]: sample_weight must be >= 0"),
        ({"eval_set": [(X, y)], "eval_sample_weight": [None, None]}, ValueError,
         "eval_sample_weight must be a list of one entry"),
        ({"eval_sample_weight": [None]}, ValueError, "eval_sample_weight is given without eval_set"),
        ({"eval_set": [(X, y)], "eval_metric": []}, ValueError, "eval_metric must be a metric name"),
        ({"eval_set": [(X, y)], "eval_metric": lambda t, p: 3.0}, TypeError, "must return"),
        ({"callbacks": print}, TypeError, "callbacks must be a list of callables"),
    ]


@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
def test_bad_monitoring_arguments_are_refused_naming_the_fault(cls):
    X, y = noisy("regression" if cls is VantrelRegressor else "binary", n=60)
    cases = _bad(X, y)
    if cls is VantrelRegressor:
        cases += [
            ({"eval_set": [(X, y)], "eval_metric": "auc"}, ValueError,
             "eval_metric 'auc' is not a metric of VantrelRegressor; choose from l2, l1, rmse or pass a callable"),
            ({"eval_set": [(X, np.where(y > 1, np.nan, y))]}, ValueError, r"eval_set\[0\]: y contains NaN"),
        ]
    else:
        cases += [
            ({"eval_set": [(X, np.where(y == 1, 7, y))]}, ValueError,
             r"eval_set\[0\]: y holds labels that are not classes of the training y: \[7\]"),
            ({"eval_set": [(X, np.zeros(60, dtype=int))], "eval_metric": "auc"}, ValueError,
             r"eval_set\[0\] holds one class only; auc needs both"),
            ({"eval_set": [(X, y)], "eval_metric": "multi_error"}, ValueError,
             "eval_metric 'multi_error' does not apply to a fit of two classes; choose from binary_logloss"),
        ]
    for arguments, error, message in cases:
        est = cls(n_rounds=3)
        with pytest.raises(error, match=message):
            est.fit(X, y, **arguments)
        assert not hasattr(est, "n_features_in_"), arguments


def test_class_metrics_follow_the_class_count():
    X, y = noisy("three classes", n=200)
    with pytest.raises(ValueError, match="'auc' does not apply to a fit of more than two classes"):
        VantrelClassifier(n_rounds=2).fit(X, y, eval_set=[(X, y)], eval_metric="auc")
    # "logloss" and "error" name the metric of the class count, as LightGBM's.
    est = VantrelClassifier(n_rounds=2).fit(X, y, eval_set=[(X, y)], eval_metric=["logloss", "error"])
    assert list(est.evals_result_["valid_0"]) == ["multi_logloss", "multi_error"]
    labels = np.array(["a", "b", "c"])[y]  # labels of any kind, scored by their codes
    named = VantrelClassifier(n_rounds=2).fit(X, labels, eval_set=[(X, labels)])
    assert named.evals_result_ == VantrelClassifier(n_rounds=2).fit(X, y, eval_set=[(X, y)]).evals_result_


# --- what a verbose fit writes -------------------------------------------------


def run_verbose(capsys, est, *fit_args, **fit_kwargs):
    est.fit(*fit_args, **fit_kwargs)
    return capsys.readouterr().err.splitlines()


def test_the_bar_shows_the_latest_score_and_why_the_fit_stopped(capsys):
    X, y = noisy("regression", n=500)
    Xv, yv = noisy("regression", n=200, seed=4)
    params = {"n_rounds": 400, "d_geom_threshold": 100, "n_iter_no_change": 5}
    est = VantrelRegressor(verbose=1, early_stopping=True, **params)
    lines = run_verbose(capsys, est, X, y, eval_set=[(Xv, yv)])
    last = est.evals_result_["valid_0"]["l2"][-1]
    assert lines[-2].startswith("VantrelRegressor fit: |") and lines[-2].endswith(f"s valid_0 l2 {last:.6g}")
    assert f" {est.n_iter_}/400 rounds" in lines[-2]
    assert lines[-1] == (
        f"VantrelRegressor fit: stopped early at round {est.n_iter_} of 400: no improvement of valid_0 l2 in 5 rounds"
    )
    # The engine's early stopping: the held-out split's loss, or the training
    # rows'; a huge tol stops it after n_iter_no_change rounds.
    for fraction, scored in [(0.2, "validation"), (None, "training")]:
        est = VantrelRegressor(verbose=True, early_stopping=True, validation_fraction=fraction, **params, tol=1e9)
        lines = run_verbose(capsys, est, X, y)
        score = (est.validation_score_ if fraction else est.train_score_)[-1]
        assert est.n_iter_ == 5 and lines[-2].endswith(f"s {scored} loss {-score:.6g}")
        assert lines[-1].endswith(f"stopped early at round 5 of 400: no improvement of the {scored} loss in 5 rounds")
    # A callback that stops the fit is named.
    stopper = vantrel.early_stopping(3, verbose=False)
    lines = run_verbose(capsys, VantrelRegressor(verbose=1, **params), X, y, eval_set=[(Xv, yv)], callbacks=[stopper])
    assert lines[-1].endswith("of 400: no improvement of valid_0 l2 in 3 rounds")

    def at_seven(env):
        return env.round == 7

    lines = run_verbose(capsys, VantrelRegressor(verbose=1, **params), X, y, callbacks=[at_seven])
    assert re.fullmatch(r"VantrelRegressor fit: stopped early at round 7 of 400: the callback <function .*at_seven.*> "
                        r"asked to stop", lines[-1])
    # A fit that runs every round ends with the bar.
    lines = run_verbose(capsys, VantrelRegressor(verbose=1, n_rounds=20, d_geom_threshold=100), X, y,
                        eval_set=[(Xv, yv)])
    assert lines[-1].startswith("VantrelRegressor fit: |" + "#" * 30 + "| 20/20 rounds 100.0%")


def test_verbose_two_writes_every_score_every_ten_rounds(capsys):
    X, y = noisy("binary", n=300)
    sets = [noisy("binary", n=100, seed=s) for s in (1, 2)]
    est = VantrelClassifier(n_rounds=25, verbose=2)
    lines = run_verbose(capsys, est, X, y, eval_set=sets, eval_metric=["auc", "binary_error"])
    assert [re.match(r"VantrelClassifier fit: \[(\d+)/25\]", line).group(1) for line in lines] == ["10", "20", "25"]
    for line, r in zip(lines, (10, 20, 25)):
        shown = "  ".join(f"valid_{i} {m} {est.evals_result_[f'valid_{i}'][m][r - 1]:.6g}"
                          for i in range(2) for m in ("auc", "binary_error"))
        assert re.fullmatch(rf"VantrelClassifier fit: \[{r}/25\] {re.escape(shown)} \d+\.\ds", line)
    stopped = VantrelClassifier(n_rounds=25, verbose=2)
    lines = run_verbose(capsys, stopped, X, y, callbacks=[lambda env: env.round == 13])
    assert [line.split(": ", 1)[1][:7] for line in lines] == ["[10/25]", "[13/25]", "stopped"]
    VantrelClassifier(n_rounds=5, verbose=0).fit(X, y, eval_set=sets)
    assert capsys.readouterr().err == ""


def test_round_log_writes_the_last_round_once():
    log = io.StringIO()
    display = RoundLog(20, label="fit", stream=log, period=10)
    for done in range(1, 21):
        display.show(done, [("valid_0", "l2", 1.0 / done, False)], None, None)
    display.close()
    assert [line.split(" valid_0")[0] for line in log.getvalue().splitlines()] == ["fit: [10/20]", "fit: [20/20]"]
