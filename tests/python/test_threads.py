"""Fits and predictions from several Python threads: the interpreter lock is
released during the work, predictions of one model may run side by side, and
a model being fitted refuses to be read."""
import pickle
import threading

import numpy as np
import pytest

import _vantrel_cpp as vc
from conftest import direct_config, engine_config


def data(n=20_000, d=8, seed=0):
    rng = np.random.default_rng(seed)
    X = np.asfortranarray(rng.uniform(size=(n, d)))
    y = np.sin(6 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n)
    return X, y


@pytest.mark.parametrize("d_geom_threshold", [100, 0], ids=["direct", "default"])
def test_other_threads_run_while_a_model_fits(d_geom_threshold):
    X, y = data(n=4000)
    model = vc.CppVantrelRegressor(engine_config(n_rounds=300, d_geom_threshold=d_geom_threshold))
    fitting = threading.Thread(target=model.fit, args=(X, y))
    spins = 0
    fitting.start()
    # While the fit holds the lock, this loop cannot advance.
    while fitting.is_alive():
        spins += 1
    fitting.join()
    assert model.is_fitted()
    # Spinning alone (lock held by the fit) gets ~1e4 turns here, with the lock
    # free during the work ~2e5 or more.
    assert spins > 50_000


def test_a_model_being_fitted_refuses_to_be_read_and_keeps_fitting():
    X, y = data(n=2000)
    model = vc.CppVantrelRegressor(direct_config(5)).fit(X, y)
    started, release = threading.Event(), threading.Event()

    def callback(done, n_rounds):
        if done == 1:
            started.set()
            release.wait(30)  # the fit is held mid-way until the reads were tried

    fitting = threading.Thread(target=model.fit_with_callback, args=(X, -y, callback))
    fitting.start()
    assert started.wait(30)
    try:
        for read in (model.predict, lambda X: model.feature_importances(), lambda X: model.rho_trace()):
            with pytest.raises(RuntimeError, match="called while this model is being fitted"):
                read(X[:5])
        with pytest.raises(RuntimeError, match="^fit called while this model is being fitted$"):
            model.fit(X, y)
    finally:
        release.set()
        fitting.join()
    # The fit that was running completed undisturbed.
    np.testing.assert_array_equal(model.predict(X), vc.CppVantrelRegressor(direct_config(5)).fit(X, -y).predict(X))


@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
def test_concurrent_predictions_equal_sequential_ones(cls):
    X, y = data(n=3000)
    if cls is vc.CppVantrelClassifier:
        y = (y > np.median(y)).astype(np.float64)
    model = cls(direct_config(50)).fit(X, y)
    predict = model.predict_proba if cls is vc.CppVantrelClassifier else model.predict
    X_query, _ = data(n=50_000, seed=1)
    expected = predict(X_query)
    results = [None] * 4

    def work(i):
        results[i] = predict(X_query)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)


@pytest.mark.parametrize("task", ["regression", "binary", "four classes"])
@pytest.mark.parametrize("d_geom_threshold", [100, 0], ids=["direct", "default"])
@pytest.mark.parametrize(
    "holes, categorical",
    [(False, False), (True, False), (True, True)],
    ids=["complete", "missing cells and weights", "categorical column with missing cells"],
)
def test_models_are_bit_identical_for_every_thread_count(task, d_geom_threshold, holes, categorical):
    # Large enough that histograms, binning, training scores and prediction
    # all take their threaded paths.
    X, y = data(n=10_000, d=9)
    X_query, _ = data(n=20_000, d=9, seed=2)
    columns = []
    if categorical:
        # 40 codes at fit; the queries also hold codes never seen (40 .. 44).
        X[:, 0] = np.floor(X[:, 0] * 1e4) % 40
        X_query[:, 0] = np.floor(X_query[:, 0] * 1e4) % 45
        y = y + np.where(X[:, 0] % 3 == 0, 1.0, 0.0)
        columns = [0]
    cls = vc.CppVantrelRegressor if task == "regression" else vc.CppVantrelClassifier
    if task == "binary":
        y = (y > np.median(y)).astype(np.float64)
    elif task == "four classes":
        y = np.digitize(y, np.quantile(y, [0.25, 0.5, 0.75])).astype(np.float64)
    weights = None
    if holes:
        rng = np.random.default_rng(9)
        X[rng.random(X.shape) < 0.15] = np.nan
        X_query[rng.random(X_query.shape) < 0.15] = np.nan
        weights = rng.uniform(0.0, 3.0, size=len(y))
    outputs = []
    for n_jobs in (1, 2, 3):
        cfg = engine_config(n_rounds=40, d_geom_threshold=d_geom_threshold, refit_interval=15, n_jobs=n_jobs)
        model = cls(cfg).fit(X, y, weights, columns)
        predict = model.predict_proba if cls is vc.CppVantrelClassifier else model.predict
        outputs.append((predict(X_query), model.rho_trace(), model.last_noise_modulation()))
    for pred, rho, noise in outputs[1:]:
        np.testing.assert_array_equal(pred, outputs[0][0])
        assert (rho, noise) == outputs[0][1:]


# --- refits of a package estimator seen from other threads ---------------------


def category_frame(categories, seed, n=600):
    """A DataFrame of a categorical column and two numbers, and targets that
    depend on both."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, len(categories), n)
    X = pd.DataFrame({
        "kind": pd.Categorical(np.asarray(categories)[codes], categories=categories),
        "x0": rng.uniform(size=n),
        "x1": rng.uniform(size=n),
    })
    return X, codes * 1.5 + np.sin(6 * X["x0"].to_numpy()) + 0.1 * rng.normal(size=n)


def test_a_refit_is_seen_whole_by_threads_that_predict_and_pickle():
    # Refits alternate between data of other categories while 16 threads
    # predict and one of them also pickles: every prediction and every pickle
    # is that of the old or the new fit, never of parts of each.
    from vantrel import VantrelRegressor

    data = [category_frame(["a", "b", "c"], seed=0), category_frame(["c", "d", "e", "f"], seed=1)]
    queries, _ = category_frame(["a", "b", "c", "d", "e", "f"], seed=2, n=200)
    params = {"n_rounds": 40, "refit_interval": 20}
    expected = [VantrelRegressor(**params).fit(X, y).predict(queries) for X, y in data]
    assert not np.array_equal(*expected)
    est = VantrelRegressor(**params).fit(*data[0])
    done = threading.Event()
    predictions, pickles, errors = [], [], []

    def predict(i):
        while not done.is_set():
            try:
                predictions.append(est.predict(queries))
                if i == 0 and len(pickles) < 200:
                    pickles.append(pickle.dumps(est))
            except Exception as error:  # noqa: BLE001 (reported below)
                errors.append(error)

    readers = [threading.Thread(target=predict, args=(i,)) for i in range(16)]
    for t in readers:
        t.start()
    try:
        for refit in range(8):
            est.fit(*data[(refit + 1) % 2])
    finally:
        done.set()
        for t in readers:
            t.join()
    assert errors == []
    assert len(predictions) > 100 and len(pickles) > 10

    def which(pred):
        return [i for i, e in enumerate(expected) if np.array_equal(pred, e)]

    assert all(which(p) for p in predictions), sum(not which(p) for p in predictions)
    assert all(which(pickle.loads(p).predict(queries)) for p in pickles)
    assert {which(p)[0] for p in predictions} == {0, 1}
