"""warm_start: fitting again adds rounds to the fitted model, as in
scikit-learn's HistGradientBoosting; in the direct mode the result is one
longer fit bit for bit, in the default mode the earlier rounds stay and the
continuation is reproducible; other inputs and settings are refused, and a
refused or interrupted continuation leaves the estimator as it was."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

import _vantrel_cpp as vc
import vantrel._estimators
from conftest import engine_config, make_data
from vantrel import VantrelClassifier, VantrelRegressor
from vantrel._progress import RoundProgress

DIRECT = {"d_geom_threshold": 100, "n_jobs": 2}


def labelled(kind, n=240, seed=3):
    """(X, y) with NaN cells: real targets, two or three string classes."""
    X, y = make_data(n=n, d=4, seed=seed)
    X = X.copy()
    X[::11, 0] = np.nan
    if kind == "regression":
        return X, y
    cuts = [0.2] if kind == "binary" else [-0.2, 0.6]
    return X, np.array(["low", "mid", "high"])[np.digitize(y, cuts)]


def with_category(X, seed=4):
    """X as a DataFrame with a string column of categories that moves nothing
    on its own, so the trees may or may not split on it."""
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    frame["shade"] = pd.Categorical(np.random.default_rng(seed).choice(["red", "green", "blue"], size=len(frame)))
    return frame


def estimator(kind, **params):
    cls = VantrelRegressor if kind == "regression" else VantrelClassifier
    return cls(**params)


def outputs(est, X):
    return est.predict(X) if isinstance(est, VantrelRegressor) else est.predict_proba(X)


def training_loss(est, X, y):
    """Mean squared error, or mean log-loss of the true classes."""
    if isinstance(est, VantrelRegressor):
        return float(np.mean((est.predict(X) - y) ** 2))
    proba = est.predict_proba(X)[np.arange(len(y)), np.searchsorted(est.classes_, y)]
    return float(-np.mean(np.log(proba)))


@pytest.mark.parametrize("kind", ["regression", "binary", "three classes"])
@pytest.mark.parametrize("extras", ["plain", "weights and a category column", "early stopping"])
def test_warm_start_in_the_direct_mode_is_one_longer_fit(kind, extras):
    X, y = labelled(kind)
    w = None
    params = dict(DIRECT)
    if extras == "weights and a category column":
        X = with_category(X)
        w = np.linspace(0.5, 2.0, len(y))
    if extras == "early stopping":
        params.update(early_stopping=True, validation_fraction=0.25, n_iter_no_change=1000)
    longer = estimator(kind, n_rounds=30, **params).fit(X, y, sample_weight=w)
    est = estimator(kind, n_rounds=8, warm_start=True, **params).fit(X, y, sample_weight=w)
    for n_rounds in (20, 30):
        est.set_params(n_rounds=n_rounds).fit(X, y, sample_weight=w)
    assert est.n_iter_ == 30
    assert pickle.dumps(est.backend_) == pickle.dumps(longer.backend_)
    assert np.array_equal(outputs(est, X), outputs(longer, X))
    assert np.array_equal(est.train_score_, longer.train_score_)
    assert np.array_equal(est.validation_score_, longer.validation_score_)
    assert len(est.train_score_) == (31 if extras == "early stopping" else 0)


@pytest.mark.parametrize("kind", ["regression", "binary", "three classes"])
def test_warm_start_in_the_default_mode_keeps_the_earlier_rounds_and_repeats_itself(kind):
    X, y = labelled(kind, n=200)
    params = {"refit_interval": 10, "n_jobs": 2}
    first = estimator(kind, n_rounds=15, **params).fit(X, y)
    runs = []
    for n_jobs in (2, 2, 1):
        est = estimator(kind, n_rounds=15, warm_start=True, **params).fit(X, y)
        runs.append(est.set_params(n_rounds=40, n_jobs=n_jobs).fit(X, y))
    assert runs[0].n_iter_ == 40
    assert pickle.dumps(runs[0].backend_) == pickle.dumps(runs[1].backend_)
    # The thread count changes no round.
    for r in range(40):
        assert np.array_equal(runs[2].backend_.round_output(X, r), runs[0].backend_.round_output(X, r))
    # The first 15 rounds are those of the 15-round fit, bit for bit.
    for r in range(15):
        assert np.array_equal(runs[0].backend_.round_output(X, r), first.backend_.round_output(X, r))
    # The continuation resampled afresh, so it is not one 40-round fit, but it learned.
    longer = estimator(kind, n_rounds=40, **params).fit(X, y)
    assert not np.array_equal(outputs(runs[0], X), outputs(longer, X))
    assert training_loss(runs[0], X, y) < training_loss(first, X, y)


@pytest.mark.parametrize(
    "make, rounds",
    [
        (lambda n: VantrelRegressor(n_rounds=n, warm_start=True, **DIRECT), "n_rounds"),
        (lambda n: HistGradientBoostingRegressor(max_iter=n, warm_start=True, early_stopping=False), "max_iter"),
    ],
    ids=["vantrel", "HistGradientBoosting"],
)
def test_round_counts_behave_as_in_hist_gradient_boosting(make, rounds):
    X, y = labelled("regression")
    est = make(10).fit(X, y)
    before, held = est.predict(X), pickle.dumps(est)

    def again(**params):
        return pickle.loads(held).set_params(**params)

    # Fewer rounds than held: refused. As many: nothing added. More: added.
    with pytest.raises(ValueError, match=f"{rounds}=5 must be larger than or equal to n_iter_=10 when warm_start"):
        again(**{rounds: 5}).fit(X, y)
    same = again(**{rounds: 10}).fit(X, y)
    assert same.n_iter_ == 10 and np.array_equal(same.predict(X), before)
    assert again(**{rounds: 14}).fit(X, y).n_iter_ == 14
    # warm_start=False starts over.
    assert again(**{rounds: 6, "warm_start": False}).fit(X, y).n_iter_ == 6


def test_the_rounds_added_take_the_settings_that_may_change():
    X, y = labelled("binary")
    est = VantrelClassifier(n_rounds=10, warm_start=True, verbose=False, **DIRECT).fit(X, y)
    est.set_params(n_rounds=16, learning_rate=0.05, max_depth=1, min_samples_leaf=30, n_jobs=1, tol=0.5,
                   n_iter_no_change=3).fit(X, y)
    assert est.n_iter_ == 16
    # The trees added have depth 1: two leaf values, where the earlier ones have more.
    assert np.unique(est.backend_.round_output(X, 12)).size <= 2
    assert np.unique(est.backend_.round_output(X, 5)).size > 2


def _rename_last_column(X):
    return X.rename(columns={"d": "z"})


def _first_columns(X):
    return X[:, :3]


# name: (parameters set, change to X, change to y, message)
CHANGES = {
    "fewer rounds": ({"n_rounds": 3}, None, None, "n_rounds=3 must be larger than or equal to n_iter_=6"),
    "fewer columns": ({}, _first_columns, None, "X has 3 features, but VantrelClassifier is expecting 4"),
    "other feature names": ({}, _rename_last_column, None, "feature names should match"),
    "another categorical column": (
        {"categorical_features": [0]},
        None,
        None,
        r"categorical_features gives the columns \[0\] but the fit continued had \[\]",
    ),
    "other classes": ({}, None, lambda y: np.where(y == "low", "none", y), "a warm start keeps the classes"),
    "other bins": ({"n_bins": 16}, None, None, r"n_bins cannot change when a fit is continued \(64 before, 16 now\)"),
    "other seed": ({"random_state": 1}, None, None, "random_state cannot change"),
    "other row share": ({"subsample": 0.5}, None, None, r"subsample cannot change when a fit is continued \(1 "
                                                          r"before, 0.5 now\)"),
    "other interaction sets": ({"interaction_cst": [[2, 0]]}, None, None,
                               r"interaction_cst cannot change when a fit is continued \(\[\] before, "
                               r"\[\[0, 2\]\] now\)"),
    "early stopping turned on": (
        {"early_stopping": True},
        None,
        None,
        "early_stopping and validation_fraction decide which rows train",
    ),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_other_inputs_and_settings_are_refused_and_nothing_changes(change):
    params, change_X, change_y, message = CHANGES[change]
    X, y = labelled("three classes", n=150)
    if change == "other feature names":
        X = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    est = VantrelClassifier(n_rounds=6, warm_start=True, **DIRECT).fit(X, y)
    before, proba = pickle.dumps(est.backend_), est.predict_proba(X)
    est.set_params(**{"n_rounds": 12, **params})
    with pytest.raises(ValueError, match=message):
        est.fit(change_X(X) if change_X else X, change_y(y) if change_y else y)
    assert pickle.dumps(est.backend_) == before
    assert est.n_iter_ == 6 and est.n_features_in_ == 4
    assert np.array_equal(est.predict_proba(X), proba)


def test_categories_must_be_those_the_fit_saw():
    X, y = labelled("regression")
    frame = with_category(X)
    est = VantrelRegressor(n_rounds=6, warm_start=True, **DIRECT).fit(frame, y)
    est.set_params(n_rounds=10)
    # A column of fewer known categories continues, coded as at the fit: as
    # the same column with those cells missing. An unseen one is refused.
    same = pickle.loads(pickle.dumps(est))
    fewer = frame.assign(shade=frame["shade"].cat.remove_categories(["blue"]))
    assert est.fit(fewer, y).n_iter_ == 10
    holed = frame.assign(shade=frame["shade"].where(frame["shade"] != "blue"))
    assert pickle.dumps(same.fit(holed, y).backend_) == pickle.dumps(est.backend_)
    est.set_params(n_rounds=14)
    unseen = frame.assign(shade=frame["shade"].cat.add_categories(["violet"]))
    unseen.loc[3, "shade"] = "violet"
    with pytest.raises(ValueError, match="categorical column 4 holds 'violet', a category the fit continued did not see"):
        est.fit(unseen, y)
    assert est.n_iter_ == 10


def test_an_interrupted_warm_start_leaves_the_estimator_as_it_was(monkeypatch):
    X, y = labelled("regression")
    for params in (DIRECT, {"refit_interval": 5}):
        est = VantrelRegressor(n_rounds=10, warm_start=True, verbose=True, **params).fit(X, y)
        before, pred = pickle.dumps(est.backend_), est.predict(X)

        class Interrupting(RoundProgress):
            def __call__(self, done, n_rounds):
                if done == 14:
                    raise KeyboardInterrupt
                super().__call__(done, n_rounds)

        monkeypatch.setattr(vantrel._estimators, "RoundProgress", Interrupting)
        with pytest.raises(KeyboardInterrupt):
            est.set_params(n_rounds=30).fit(X, y)
        monkeypatch.undo()
        assert pickle.dumps(est.backend_) == before
        assert est.n_iter_ == 10 and np.array_equal(est.predict(X), pred)


def test_a_pickled_model_continues_and_a_continued_one_round_trips():
    X, y = labelled("binary")
    longer = VantrelClassifier(n_rounds=25, **DIRECT).fit(X, y)
    est = pickle.loads(pickle.dumps(VantrelClassifier(n_rounds=10, warm_start=True, **DIRECT).fit(X, y)))
    est.set_params(n_rounds=25).fit(X, y)
    assert pickle.dumps(est.backend_) == pickle.dumps(longer.backend_)
    default = VantrelClassifier(n_rounds=10, warm_start=True, refit_interval=5).fit(X, y)
    default.set_params(n_rounds=20).fit(X, y)
    loaded = pickle.loads(pickle.dumps(default))
    assert np.array_equal(loaded.predict_proba(X), default.predict_proba(X))


def test_engine_fit_more_needs_a_fitted_model_and_takes_the_callback():
    X, y = make_data(n=120, seed=2)
    model = vc.CppVantrelRegressor(engine_config(n_rounds=5, d_geom_threshold=10))
    with pytest.raises(RuntimeError, match="^Model not fitted$"):
        model.fit_more(X, y, engine_config(n_rounds=5, d_geom_threshold=10))
    model.fit(X, y)
    seen = []
    assert model.fit_more(X, y, engine_config(n_rounds=9, d_geom_threshold=10), lambda d, n: seen.append((d, n))) is model
    assert seen == [(6, 9), (7, 9), (8, 9), (9, 9)]
    assert model.n_rounds_fitted() == 9


def test_dask_fits_refuse_warm_start():
    vdask = pytest.importorskip("vantrel.dask")
    X, y = make_data(n=60)
    with pytest.raises(ValueError, match="warm_start is not available for Dask fits"):
        vdask.DaskVantrelRegressor(warm_start=True).fit(X, y)


def test_a_drawn_seed_goes_on_and_monitoring_is_refused():
    # random_state=None draws a seed at the first fit; the continuation keeps
    # it, so the result is the longer fit of that seed.
    X, y = labelled("regression")
    warm = VantrelRegressor(n_rounds=10, random_state=None, warm_start=True, **DIRECT).fit(X, y)
    warm.set_params(n_rounds=25).fit(X, y)
    once = VantrelRegressor(n_rounds=25, random_state=warm._fit_seed_, **DIRECT).fit(X, y)
    assert warm.predict(X).tobytes() == once.predict(X).tobytes()
    before = pickle.dumps(warm.backend_)
    with pytest.raises(ValueError, match="eval_set and callbacks are not available"):
        warm.set_params(n_rounds=30).fit(X, y, eval_set=[(X, y)])
    assert pickle.dumps(warm.backend_) == before and warm.n_iter_ == 25
