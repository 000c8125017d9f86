"""Stopping a running fit: Ctrl-C (a real SIGINT), other signals whose handler
raises, an interrupt from another Python thread, and exceptions raised by a
progress callback; and the state each leaves behind."""
import _thread
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import _vantrel_cpp as vc
from conftest import engine_config, friedman
from vantrel import VantrelClassifier, VantrelRegressor

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")

# Ctrl-C must stop a fit within this many seconds, even inside a resampling step.
LATENCY = 1.0


def large_data(d=20, classifier=False):
    return friedman(100_000, d=d, with_x4=False, classifier=classifier)


def small_data(classifier=False):
    return friedman(300, d=4, seed=1, with_x4=False, classifier=classifier)


def send_sigint_after(delay):
    """A real SIGINT to this process from another process, as Ctrl-C sends it."""
    return subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])


def interrupted_fit(fit, deliver, delay=0.4):
    """Runs fit() while `deliver` arranges an interrupt `delay` seconds after
    the start; returns the time from the interrupt to the KeyboardInterrupt."""
    start = time.monotonic()
    helper = deliver(delay)
    try:
        with pytest.raises(KeyboardInterrupt):
            fit()
    finally:
        if hasattr(helper, "wait"):
            helper.wait()
    return time.monotonic() - (start + delay)


def via_sigint(delay):
    return send_sigint_after(delay)


def via_alarm(delay):
    # SIGALRM handled like Ctrl-C: the handler raises KeyboardInterrupt.
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, delay)
    return None


@pytest.fixture(autouse=True)
def restore_signals():
    alarm = signal.getsignal(signal.SIGALRM)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, alarm)


@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
@pytest.mark.parametrize("deliver", [via_sigint, via_alarm], ids=["sigint", "alarm"])
def test_signal_stops_a_default_fit_during_resampling(cls, deliver):
    classifier = cls is vc.CppVantrelClassifier
    X, y = large_data(classifier=classifier)
    model = cls()
    # 0.4 s in, the first resampling step (geometry model, noise estimate,
    # reduction) of 1e5 rows is still running.
    latency = interrupted_fit(lambda: model.fit(X, y), deliver)
    assert latency < LATENCY
    # A fresh model stays unfitted and usable.
    assert not model.is_fitted()
    with pytest.raises(RuntimeError, match="^Model not fitted$"):
        model.predict(X[:5])
    Xs, ys = small_data(classifier)
    assert cls(engine_config(n_rounds=10)).fit(Xs, ys).is_fitted()


def test_signal_during_a_refit_keeps_the_earlier_fit():
    Xs, ys = small_data()
    # Enough rounds that the refit on the large rows outlasts the interrupt's
    # delay on any machine (five ended within it on a fast one).
    model = vc.CppVantrelRegressor(engine_config(n_rounds=300)).fit(Xs, ys)
    before = model.predict(Xs)
    # An interrupted refit leaves the engine model exactly as it was.
    X, y = large_data()
    interrupted_fit(lambda: model.fit(X, y), via_sigint)
    assert model.is_fitted()
    np.testing.assert_array_equal(model.predict(Xs), before)


def test_interrupt_from_another_thread_reaches_a_verbose_fit(capsys):
    # The fit holds the interpreter lock; other Python threads run while the
    # progress bar (Python code) is drawn, so a timer thread can interrupt.
    X, y = large_data()
    est = VantrelRegressor(verbose=True)

    def via_thread(delay):
        timer = threading.Timer(delay, _thread.interrupt_main)
        timer.start()
        return timer

    timer = None

    def deliver(delay):
        nonlocal timer
        timer = via_thread(delay)
        return None

    latency = interrupted_fit(lambda: est.fit(X, y), deliver, delay=0.3)
    timer.join()
    assert latency < LATENCY
    # The bar was closed at the point where the fit stopped.
    assert capsys.readouterr().err.splitlines()[-1].startswith("VantrelRegressor fit: |")
    with pytest.raises(NotFittedError):
        est.predict(X[:5])
    assert not hasattr(est, "n_features_in_")


@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
def test_interrupted_refit_keeps_the_previous_estimator(cls):
    classifier = cls is VantrelClassifier
    Xs, ys = small_data(classifier)
    est = cls(n_rounds=10).fit(Xs, ys)
    before = est.predict(Xs)
    X, y = large_data(d=7, classifier=classifier)
    est.set_params(n_rounds=1000)
    interrupted_fit(lambda: est.fit(X, y), via_alarm)
    # Still the model of the first fit, with its input width.
    assert est.n_features_in_ == 4
    np.testing.assert_array_equal(est.predict(Xs), before)


def _raise_value_error(model, X, y):
    raise ValueError("enough")


def _fit_again(model, X, y):
    model.fit(X, y)


@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
@pytest.mark.parametrize(
    "action, error, message",
    [
        (_raise_value_error, ValueError, "^enough$"),
        # Fitting the same model from its own callback is refused: it would
        # rebuild the ensemble under the running fit.
        (_fit_again, RuntimeError, "^fit called while this model is being fitted$"),
    ],
    ids=["raises", "refits"],
)
def test_exceptions_from_the_progress_callback_stop_the_fit(cls, action, error, message):
    Xs, ys = small_data(cls is vc.CppVantrelClassifier)
    seen = []
    model = cls(engine_config(n_rounds=30))

    def callback(done, n_rounds):
        seen.append((done, n_rounds))
        if done == 7:
            action(model, Xs, ys)

    with pytest.raises(error, match=message):
        model.fit_with_callback(Xs, ys, callback)
    assert not model.is_fitted()
    assert seen[-1] == (7, 30) and all(n == 30 for _, n in seen)
    # Completed rounds arrive in order; the resampling step reports round 0.
    rounds = [done for done, _ in seen]
    assert rounds == sorted(rounds) and set(rounds) == set(range(8))
    # The hook is gone after the fit: a plain fit afterwards completes.
    assert model.fit(Xs, ys).is_fitted()
