"""Fits and predictions from several Python threads: the interpreter lock is
released during the work, predictions of one model may run side by side, a
model being fitted refuses to be read, a fit asked for while predictions run
waits its turn, and a refit of a package estimator is seen whole by threads
that predict and pickle. The engine's own threads: never more than the cores
the process may run on, and threads the system refuses leave the work to
those that started."""
import json
import os
import pathlib
import pickle
import resource
import subprocess
import sys
import threading
import time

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
        with pytest.raises(RuntimeError, match="^__setstate__ called while this model is being fitted$"):
            model.__setstate__(vc.CppVantrelRegressor(direct_config(2)).fit(X, y).__getstate__())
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


def test_a_fit_asked_for_while_sixteen_threads_predict_without_pause_waits_its_turn():
    # Before, the fit was refused as long as any prediction ran, that is for ever.
    X, y = data(n=2000)
    model = vc.CppVantrelRegressor(direct_config(20)).fit(X, y)
    X_query = X[:300]
    old = model.predict(X_query)
    new = vc.CppVantrelRegressor(direct_config(20)).fit(X, -y).predict(X_query)
    stop = threading.Event()
    give_up = time.monotonic() + 30  # a starved fit fails the test instead of hanging it
    seen = [{"old": 0, "new": 0, "neither": 0, "refused": 0} for _ in range(16)]

    def predict_without_pause(counts):
        while not stop.is_set() and time.monotonic() < give_up:
            try:
                pred = model.predict(X_query)
            except RuntimeError as e:
                assert str(e) == "predict called while this model is being fitted"
                counts["refused"] += 1
                continue
            counts["old" if np.array_equal(pred, old) else "new" if np.array_equal(pred, new) else "neither"] += 1

    threads = [threading.Thread(target=predict_without_pause, args=(counts,)) for counts in seen]
    for t in threads:
        t.start()
    try:
        while not all(c["old"] for c in seen) and time.monotonic() < give_up:
            time.sleep(0.001)
        model.fit(X, -y)
        while not all(c["new"] for c in seen) and time.monotonic() < give_up:
            time.sleep(0.001)
    finally:
        stop.set()
        for t in threads:
            t.join()
    # Every thread read the old model, then the new one; none saw anything else.
    assert all(c["old"] > 0 and c["new"] > 0 and c["neither"] == 0 for c in seen), seen


# --- the engine's threads ----------------------------------------------------
# Run in a process of their own: its thread count and resource limits are the
# test's, and a hang or a crash there fails the test instead of the suite.

_TESTS = pathlib.Path(__file__).resolve().parent

_ENGINE_THREADS = r"""
import json, os, pickle, resource, sys
case = json.loads(sys.argv[1])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: case["cores"]])
from conftest import engine_config, friedman  # BLAS on one thread, set before NumPy loads
import numpy as np
import _vantrel_cpp as vc

def live_threads():
    return len(os.listdir("/proc/self/task"))

X, y = friedman(case["rows"], d=6)
X_query = friedman(case["query_rows"], d=6, seed=1)[0]

def fitted(n_jobs):
    cfg = engine_config(n_rounds=15, d_geom_threshold=case["d_geom_threshold"], refit_interval=5, n_jobs=n_jobs)
    return vc.CppVantrelRegressor(cfg).fit(X, y)

before = live_threads()
reference = fitted(1).predict(X_query)
if "address_space" in case:
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (used + case["address_space"], resource.RLIM_INFINITY))
outputs = [fitted(n_jobs).predict(X_query) for n_jobs in case["n_jobs"]]
if "stored_n_jobs" in case:
    outputs.append(pickle.loads(pickle.dumps(fitted(case["stored_n_jobs"]))).predict(X_query))
print(json.dumps({"extra_threads": live_threads() - before,
                  "same": [bool(np.array_equal(out, reference)) for out in outputs]}))
"""


def run_engine_threads(case, stack_bytes=None):
    """Runs _ENGINE_THREADS with `case` in a fresh interpreter; its JSON answer."""
    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack_bytes, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    done = subprocess.run([sys.executable, "-c", _ENGINE_THREADS, json.dumps(case)], cwd=_TESTS,
                          capture_output=True, text=True, timeout=120,
                          preexec_fn=limit_stack if stack_bytes else None)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("d_geom_threshold", [100, 0], ids=["direct", "default"])
def test_n_jobs_above_the_cores_runs_on_the_cores_and_gives_their_model(d_geom_threshold):
    # Two cores: a fit asking for 1000 threads, and a stored model asking for
    # 5000 that predicts 300,000 rows, start one worker beside the caller.
    # Before, they started 999 and 4999.
    cores = 2
    if len(os.sched_getaffinity(0)) < cores:
        pytest.skip("needs two cores")
    answer = run_engine_threads({"cores": cores, "rows": 10_000, "query_rows": 300_000,
                                 "d_geom_threshold": d_geom_threshold, "n_jobs": [cores, 1000],
                                 "stored_n_jobs": 5000})
    assert answer["same"] == [True, True, True]
    assert answer["extra_threads"] <= cores - 1


@pytest.mark.parametrize("threads_allowed", [0, 1])
@pytest.mark.parametrize("d_geom_threshold", [100, 0], ids=["direct", "default"])
def test_threads_the_system_refuses_leave_the_fit_to_those_that_started(d_geom_threshold, threads_allowed):
    # With 1 GiB thread stacks, an address-space limit of the process's size
    # plus 0.5 or 1.5 GiB lets no thread, or one, start. Before, a fit that got
    # some of its threads crashed or waited for ever, and one that got none
    # raised "Resource temporarily unavailable".
    stack = 1 << 30
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and hard < stack:
        pytest.skip("the stack limit cannot be raised to 1 GiB")
    cores = min(4, len(os.sched_getaffinity(0)))
    answer = run_engine_threads({"cores": cores, "rows": 5000, "query_rows": 2000, "d_geom_threshold": d_geom_threshold,
                                 "n_jobs": [-1], "address_space": (threads_allowed * 2 + 1) << 29},
                                stack_bytes=stack)
    assert answer["same"] == [True]
    assert answer["extra_threads"] <= threads_allowed
