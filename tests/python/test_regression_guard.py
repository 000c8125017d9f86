"""Results recorded before the engine was reshaped, compared bit for bit: the
engine must keep producing exactly these predictions and diagnostics, and the
models stored then (format version 1) must keep loading and predicting."""
import importlib.util
import pickle
import sys
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"

_spec = importlib.util.spec_from_file_location("record_guard", DATA / "record_guard.py")
record_guard = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(record_guard)


@pytest.fixture(scope="module")
def guard():
    with np.load(DATA / "guard.npz") as stored:
        return {key: stored[key] for key in stored.files}


def test_recorded_inputs_are_the_ones_the_recorder_builds(guard):
    # If the data generator drifted, a failing guard would say nothing about the engine.
    for key, value in record_guard.make_data().items():
        np.testing.assert_array_equal(guard[key], value)


@pytest.mark.parametrize("name", sorted(record_guard.CASES))
def test_predictions_and_traces_match_the_record_bit_for_bit(guard, name):
    kind, dataset, settings = record_guard.CASES[name]
    model = record_guard.fit(kind, guard, dataset, settings)
    pred = record_guard.outputs(kind, model, guard["X_test"])
    trace = np.array([model.last_noise_modulation(), *model.rho_trace(), *model.yw_eff_trace()])
    assert pred.tobytes() == guard[f"pred_{name}"].tobytes()
    assert trace.tobytes() == guard[f"trace_{name}"].tobytes()


@pytest.mark.parametrize("name, file", sorted(record_guard.STORED.items()))
def test_version_1_models_load_and_predict_as_recorded(guard, name, file):
    kind = record_guard.CASES[name][0]
    model = pickle.loads((DATA / file).read_bytes())
    assert model.is_fitted()
    pred = record_guard.outputs(kind, model, guard["X_test"])
    assert pred.tobytes() == guard[f"pred_{name}"].tobytes()


_wide_spec = importlib.util.spec_from_file_location("record_wide_guard", DATA / "record_wide_guard.py")
record_wide_guard = importlib.util.module_from_spec(_wide_spec)
sys.modules["record_wide_guard"] = record_wide_guard  # its dataclasses look their module up
_wide_spec.loader.exec_module(record_wide_guard)


@pytest.fixture(scope="module")
def wide_guard():
    with np.load(DATA / "guard_wide.npz") as stored:
        return {key: stored[key] for key in stored.files}


def test_wide_record_inputs_are_the_ones_the_recorder_builds(wide_guard):
    for key, value in record_wide_guard.make_data().items():
        np.testing.assert_array_equal(wide_guard[key], value)


_WIDE_RUNS = [
    (name, n_jobs)
    for name, case in sorted(record_wide_guard.CASES.items())
    for n_jobs in (None, *case.threads)
]


@pytest.mark.parametrize("name, n_jobs", _WIDE_RUNS)
def test_wide_cases_match_the_record_bit_for_bit(wide_guard, name, n_jobs):
    # Several classes, categories, weights, missing values, early stopping and
    # thread counts: each reaches engine paths the first guard does not.
    case = record_wide_guard.CASES[name]
    model = record_wide_guard.fit(case, wide_guard, n_jobs)
    for key, value in record_wide_guard.outputs(case, model, wide_guard).items():
        assert value.tobytes() == wide_guard[f"{key}_{name}"].tobytes(), key
