"""Hostile inputs and settings: each gives a result or a clear exception, never
a crash, a hang or silent garbage. A table of known cases, then a bounded fuzz
run (hypothesis) whose fits happen in a worker process, so that a crash or a
hang fails the test instead of taking pytest down. VANTREL_FUZZ_EXAMPLES sets
the number of fuzzed cases (default 200)."""
import json
import math
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vantrel_cpp as vc
from vantrel import VantrelClassifier, VantrelRegressor

WORKER = Path(__file__).with_name("fuzz_worker.py")
CASE_TIMEOUT = 60.0
CLEAR_ERRORS = ("ValueError", "TypeError", "InvalidParameterError")


def friedman(n=300, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, d))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + rng.normal(size=n)
    return X, y


def r2(y, pred):
    return 1.0 - np.sum((y - pred) ** 2) / np.sum((y - y.mean()) ** 2)


# ---------------------------------------------------------------------------
# Known cases.

@pytest.mark.parametrize("direct", [False, True], ids=["default", "direct"])
@pytest.mark.parametrize(
    "scale_X, scale_y",
    [(1.0, 1.0), (1e153, 1.0), (1e300, 1.0), (1e-300, 1.0), (1.0, 1e306), (1.0, 1e-300)],
)
def test_results_do_not_depend_on_the_scale_of_finite_inputs(direct, scale_X, scale_y):
    X, y = friedman(400, seed=1)
    X_test, y_test = friedman(400, seed=2)
    extra = dict(d_geom_threshold=10) if direct else {}
    model = VantrelRegressor(n_rounds=60, **extra).fit(X * scale_X, y * scale_y)
    pred = model.predict(X_test * scale_X) / scale_y
    assert np.all(np.isfinite(pred))
    assert r2(y_test, pred) > 0.75


@pytest.mark.parametrize("direct", [False, True], ids=["default", "direct"])
@pytest.mark.parametrize("scale", [1e-8, 1e-20])
def test_a_tiny_spread_column_keeps_its_signal(direct, scale):
    # Only column 0 carries the target; shrinking it must not hide it.
    rng = np.random.default_rng(3)
    X = rng.uniform(size=(600, 4))
    y = np.sin(6 * X[:, 0]) + 0.05 * rng.normal(size=600)
    extra = dict(d_geom_threshold=10) if direct else {}
    plain = VantrelRegressor(n_rounds=60, **extra).fit(X[:400], y[:400])
    Xs = X.copy()
    Xs[:, 0] *= scale
    shrunk = VantrelRegressor(n_rounds=60, **extra).fit(Xs[:400], y[:400])
    r2_plain = r2(y[400:], plain.predict(X[400:]))
    r2_shrunk = r2(y[400:], shrunk.predict(Xs[400:]))
    assert r2_plain > 0.8
    assert r2_shrunk > r2_plain - 0.05


@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
@pytest.mark.parametrize(
    "name, value",
    [
        ("n_rounds", -1),
        ("learning_rate", float("nan")),
        ("learning_rate", float("inf")),
        ("learning_rate", -float("inf")),
        ("learning_rate", 1e308),
        ("reduce_ratio", float("nan")),
        ("reduce_ratio", float("inf")),
        ("reduce_ratio", -float("inf")),
        ("min_samples_leaf", 0),
        ("min_samples_leaf", -3),
        ("expand_ratio", 1e6),
        ("expand_ratio", float("inf")),
        ("partitioner", "typo"),
        ("generation_strategy", ""),
        ("reduce_method", "typo"),
        ("sample_block_n", 1),
        ("n_bins", 1),
        ("max_depth", 30),
        ("bandwidth", float("nan")),
        ("y_geom_coupling", 2.0),
        ("random_state", 2**40),
    ],
)
def test_unusable_settings_are_refused_at_fit_naming_the_parameter(cls, name, value):
    X, y = friedman(60, 5)
    if cls is VantrelClassifier:
        y = (y > np.median(y)).astype(int)
    model = cls(**{"n_rounds": 5, name: value})
    with pytest.raises(ValueError, match=f"The '{name}' parameter of {cls.__name__} must be"):
        model.fit(X, y)
    assert not hasattr(model, "backend_")


@pytest.mark.parametrize(
    "labels, message",
    [([0.0, 2.0], "labels 0 and 1"), ([-1.0, 1.0], "labels 0 and 1"), ([0.0, 0.5], "labels 0 and 1")],
)
def test_engine_classifier_refuses_labels_it_cannot_learn(labels, message):
    X, _ = friedman(40, 5)
    y = np.resize(np.asarray(labels), 40)
    model = vc.CppVantrelClassifier()
    with pytest.raises(ValueError, match=message):
        model.fit(np.asfortranarray(X), y)
    assert not model.is_fitted()


@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
def test_engine_model_failing_a_refit_keeps_its_earlier_fit(cls):
    X, y = friedman(200, 4)
    if cls is vc.CppVantrelClassifier:
        y = (y > np.median(y)).astype(np.float64)
    cfg = vc.VantrelConfig()
    cfg.n_rounds = 20
    model = cls(cfg).fit(np.asfortranarray(X), y)
    before = model.predict(np.asfortranarray(X))
    with pytest.raises(ValueError):
        model.fit(np.asfortranarray(X[:1]), y[:1])
    assert model.is_fitted()
    np.testing.assert_array_equal(model.predict(np.asfortranarray(X)), before)


@pytest.mark.parametrize("how", ["pickle_0", "pickle_1", "deepcopy", "copy"])
def test_engine_configuration_pickles_and_copies(how):
    import copy

    cfg = vc.VantrelConfig()
    cfg.n_rounds = 7
    cfg.partitioner = "brinna"
    cfg.learning_rate = 0.05
    twin = {
        "pickle_0": lambda c: pickle.loads(pickle.dumps(c, protocol=0)),
        "pickle_1": lambda c: pickle.loads(pickle.dumps(c, protocol=1)),
        "deepcopy": copy.deepcopy,
        "copy": copy.copy,
    }[how](cfg)
    assert twin is not cfg
    assert (twin.n_rounds, twin.partitioner, twin.learning_rate) == (7, "brinna", 0.05)
    twin.n_rounds = 3
    assert cfg.n_rounds == 7


# ---------------------------------------------------------------------------
# Fuzzing.

FLOATS = st.one_of(
    st.sampled_from([0.0, 1.0, -1.0, 0.5, 1e-300, -1e-300, 1e300, -1e300, 1e-8, 123.456, 5e-324]),
    st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, allow_infinity=False),
)
SETTINGS = {
    "n_rounds": st.sampled_from([-1, 0, 1, 3, 15]),
    "learning_rate": st.sampled_from([float("nan"), float("inf"), -1.0, 0.0, 1e-300, 0.1, 1.0, 1e308]),
    "max_depth": st.sampled_from([-1, 0, 1, 3, 29, 30]),
    "min_samples_leaf": st.sampled_from([-1, 0, 1, 5, 1000]),
    "reduce_ratio": st.sampled_from([float("nan"), -1.0, 0.0, 0.01, 0.5, 1.0, 2.0]),
    "expand_ratio": st.sampled_from([0.0, 0.5, 3.0, 1e6, float("inf"), float("nan"), -1.0]),
    "y_weight": st.sampled_from([float("nan"), 0.0, 0.2, 1.0, 1e308, -1.0]),
    "refit_interval": st.sampled_from([-1, 0, 1, 5]),
    "refit_noise_floor": st.sampled_from([0.0, 0.05, 1.0, float("nan")]),
    "min_train_samples": st.sampled_from([-1, 0, 5, 5000, 2**31 - 1]),
    "bandwidth": st.sampled_from([-1.0, 0.0, 1e-300, 1e-6, 0.5, 1e300, float("nan")]),
    "selective_target": st.booleans(),
    "selective_k_pairs": st.sampled_from([-1, 0, 1, 1000]),
    "d_geom_threshold": st.sampled_from([0, 1, 100]),
    "residual_correct_lambda": st.sampled_from([0.0, 0.5, 1e308, float("nan"), -1.0]),
    "syn_partition_correct": st.booleans(),
    "y_geom_coupling": st.sampled_from([0.0, 0.5, 1.0, 2.0, float("nan")]),
    "zolbin_min_samples_leaf": st.sampled_from([-1, 0, 1, 2**31 - 1]),
    "zolbin_n_partitions": st.sampled_from([-1, 0, 1, 2, 2**31 - 1]),
    "n_bins": st.sampled_from([1, 2, 3, 64, 256, 257]),
    "partitioner": st.sampled_from(["zolbin", "brinna", "pyramid_brinna", "typo", ""]),
    "reduce_method": st.sampled_from(["variance", "medoid_fps", "stratified", "orthant_stratified", "typo", ""]),
    "generation_strategy": st.sampled_from(["epanechnikov", "laplace", "copula", "auto", "", "typo"]),
    "adaptive_reduce_ratio": st.booleans(),
    "sample_block_n": st.sampled_from([-1, 0, 1, 2, 7]),
    "leave_last_block_out": st.booleans(),
    "random_state": st.sampled_from([0, -1, 42, 2**31 - 1, -(2**31)]),
}


@st.composite
def cases(draw):
    kind = draw(st.sampled_from(["regressor", "classifier"]))
    n = draw(st.integers(1, 30))
    d = draw(st.integers(1, 4))
    X = draw(st.lists(st.lists(FLOATS, min_size=d, max_size=d), min_size=n, max_size=n))
    if kind == "classifier":
        y = draw(st.lists(st.sampled_from([0.0, 1.0]), min_size=n, max_size=n))
    else:
        y = draw(st.lists(FLOATS, min_size=n, max_size=n))
    names = draw(st.lists(st.sampled_from(sorted(SETTINGS)), max_size=5, unique=True))
    params = {name: draw(SETTINGS[name]) for name in names}
    params.setdefault("n_rounds", 15)
    return {"kind": kind, "X": X, "y": y, "params": params}


class Worker:
    """A fit/predict process that survives across cases until one kills it."""

    def __init__(self):
        self.proc = None

    def ask(self, case):
        if self.proc is None or self.proc.poll() is not None:
            self.proc = subprocess.Popen([sys.executable, str(WORKER)], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(json.dumps(case) + "\n")
        self.proc.stdin.flush()
        reader = _ReadLine(self.proc.stdout)
        line = reader.wait(CASE_TIMEOUT)
        if line is None:
            self.proc.kill()
            self._reap()
            return {"outcome": "hang"}
        if not line:
            code = self._reap()
            return {"outcome": "crash", "code": code}
        return json.loads(line)

    def _reap(self):
        code = self.proc.wait(timeout=30)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass  # the worker is gone; a broken pipe on close is expected
        self.proc = None
        return code

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self._reap()


class _ReadLine:
    def __init__(self, stream):
        import threading

        self.line = None
        self.thread = threading.Thread(target=lambda: setattr(self, "line", stream.readline()), daemon=True)
        self.thread.start()

    def wait(self, timeout):
        self.thread.join(timeout)
        return None if self.thread.is_alive() else self.line


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.close()


EXAMPLES = int(os.environ.get("VANTREL_FUZZ_EXAMPLES", "200"))


@pytest.mark.parametrize("layer", ["package", "engine"])
@settings(max_examples=EXAMPLES, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                 HealthCheck.data_too_large])
@given(case=cases())
def test_fuzzed_settings_and_data_never_crash_hang_or_give_garbage(worker, layer, case):
    case = dict(case, layer=layer)
    answer = worker.ask(case)
    assert answer["outcome"] in ("ok", "error"), answer
    if layer == "engine":
        return  # the engine keeps its documented fallbacks; it only must not crash or hang
    if answer["outcome"] == "error":
        assert answer["type"] in CLEAR_ERRORS, answer
        assert answer["message"], answer
    else:
        assert answer["finite"], "finite inputs and accepted settings gave non-finite predictions"
