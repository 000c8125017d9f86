"""Pickle, joblib and copy round trips of engine models and vantrel estimators,
the refusal of damaged, foreign or newer saved state and of state no fit could
leave, saved state loaded into a live engine model, and loaded models
predicting from several threads at once."""
import copy
import pickle
import threading
from concurrent.futures import ThreadPoolExecutor

import joblib
import numpy as np
import pytest

import _vantrel_cpp as vc
from vantrel import VantrelClassifier, VantrelRegressor


def make_data(n=300, d=4, seed=0, classifier=False):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, d))
    y = np.sin(3.0 * X[:, 0]) + X[:, 1] * X[:, 2]
    if classifier:
        y = (y > 0.1).astype(np.float64)
    return np.asfortranarray(X), y


def config(**fields):
    cfg = vc.VantrelConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


# (name, factory of a fitted-or-not model, whether it is a classifier)
MODELS = [
    ("cpp_regressor_resampled", lambda: vc.CppVantrelRegressor(config(n_rounds=30, refit_interval=10)), False),
    ("cpp_classifier_resampled", lambda: vc.CppVantrelClassifier(config(n_rounds=30, refit_interval=10)), True),
    ("cpp_regressor_direct", lambda: vc.CppVantrelRegressor(config(n_rounds=20, d_geom_threshold=10)), False),
    ("vantrel_regressor", lambda: VantrelRegressor(n_rounds=25, refit_interval=10), False),
    ("vantrel_classifier", lambda: VantrelClassifier(n_rounds=25, partitioner="brinna"), True),
    # A refit of the loaded model matches a fresh fit only if the setting came back.
    ("cpp_regressor_fixed_point",
     lambda: vc.CppVantrelRegressor(config(n_rounds=20, d_geom_threshold=10, fixed_point_histograms=True)), False),
    ("vantrel_classifier_fixed_point", lambda: VantrelClassifier(n_rounds=25, fixed_point_histograms=True), True),
    ("cpp_regressor_best_first",
     lambda: vc.CppVantrelRegressor(config(n_rounds=20, max_depth=6, max_leaf_nodes=7, refit_interval=10)), False),
    ("vantrel_classifier_best_first",
     lambda: VantrelClassifier(n_rounds=25, max_depth=5, max_leaf_nodes=5, d_geom_threshold=10), True),
    ("cpp_regressor_sampled_constrained",
     lambda: vc.CppVantrelRegressor(config(n_rounds=20, d_geom_threshold=10, subsample=0.7, max_features=0.5,
                                           interaction_cst=[[0, 1], [2]])), False),
    ("vantrel_classifier_sampled_constrained",
     lambda: VantrelClassifier(n_rounds=25, subsample=0.8, max_features=0.6, interaction_cst="pairwise"), True),
    ("cpp_classifier_newton", lambda: vc.CppVantrelClassifier(
        config(n_rounds=20, d_geom_threshold=10, second_order=True, reg_lambda=0.5, min_child_weight=2.0,
               min_split_gain=1e-4)), True),
]


def outputs(model, X):
    """Everything observable about a model: predictions and diagnostics."""
    backend = model if isinstance(model, (vc.CppVantrelRegressor, vc.CppVantrelClassifier)) else model.backend_
    out = {
        "predict": model.predict(X),
        "fitted": backend.is_fitted(),
        "convergence": backend.convergence_round(),
        "noise": backend.last_noise_modulation(),
        "rho": backend.rho_trace(),
        "yw": backend.yw_eff_trace(),
        "importances": backend.feature_importances(),
    }
    if hasattr(model, "predict_proba"):
        out["proba"] = model.predict_proba(X)
    return out


def assert_same_outputs(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if isinstance(a[key], np.ndarray):
            assert a[key].dtype == b[key].dtype, key
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
        else:
            assert a[key] == b[key], key


def fitted(factory, classifier):
    X, y = make_data(classifier=classifier)
    return factory().fit(X, y)


def joblib_round_trip(model, path):
    joblib.dump(model, path)
    return joblib.load(path)


ROUND_TRIPS = {
    **{f"pickle_{p}": (lambda m, _, p=p: pickle.loads(pickle.dumps(m, protocol=p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "joblib": lambda m, tmp: joblib_round_trip(m, tmp / "model.joblib"),
    "deepcopy": lambda m, _: copy.deepcopy(m),
}


@pytest.mark.parametrize("name, factory, classifier", MODELS, ids=[m[0] for m in MODELS])
@pytest.mark.parametrize("how", list(ROUND_TRIPS))
def test_round_trip_predicts_bit_for_bit(name, factory, classifier, how, tmp_path):
    model = fitted(factory, classifier)
    X, _ = make_data(n=200, seed=5)
    loaded = ROUND_TRIPS[how](model, tmp_path)
    assert type(loaded) is type(model)
    assert_same_outputs(outputs(model, X), outputs(loaded, X))
    assert repr(loaded) == repr(model)


@pytest.mark.parametrize("name, factory, classifier", MODELS, ids=[m[0] for m in MODELS])
def test_loaded_model_is_independent_and_refits_like_a_fresh_one(name, factory, classifier):
    model = fitted(factory, classifier)
    X, y = make_data(classifier=classifier)
    Xq, _ = make_data(n=100, seed=9)
    before = outputs(model, Xq)
    loaded = pickle.loads(pickle.dumps(model))
    # Refitting the original on other data leaves the copy alone...
    X2, y2 = make_data(seed=3, classifier=classifier)
    model.fit(X2, y2)
    assert_same_outputs(before, outputs(loaded, Xq))
    # ...and refitting the copy gives what a fresh model gives.
    loaded.fit(X, y)
    assert_same_outputs(outputs(loaded, Xq), outputs(factory().fit(X, y), Xq))


@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
def test_unfitted_engine_models_survive_pickling_unfitted(cls):
    model = pickle.loads(pickle.dumps(cls(config(n_rounds=3, learning_rate=0.05))))
    assert repr(model) == f"<{cls.__name__} fitted=False>"
    with pytest.raises(RuntimeError, match="^Model not fitted$"):
        model.predict(np.zeros((2, 4)))
    X, y = make_data(classifier=cls is vc.CppVantrelClassifier)
    # The configuration travelled too: the refit equals a fit with it.
    reference = cls(config(n_rounds=3, learning_rate=0.05)).fit(X, y)
    np.testing.assert_array_equal(model.fit(X, y).predict(X), reference.predict(X))


# --- damaged state ------------------------------------------------------------


def _rebuild(cls, state):
    """What unpickling an engine model does: a bare instance, then its state."""
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


class _Altered:
    """Pickles as an engine model of class cls whose state is `state`."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        return _rebuild, (self.cls, self.state)


def pickle_with_state(model, alter):
    return pickle.dumps(_Altered(type(model), alter(model.__getstate__())))


def flip(state, position):
    data = bytearray(state)
    data[position] ^= 0x40
    return bytes(data)


DAMAGED = [
    ("truncated", lambda s: s[: len(s) // 2], "truncated or corrupted"),
    ("one_byte_short", lambda s: s[:-1], "truncated or corrupted"),
    ("empty", lambda s: b"", "not a saved vantrel model"),
    ("flipped_byte", lambda s: flip(s, len(s) // 3), "checksum mismatch"),
    ("newer_version", lambda s: s[:8] + (3).to_bytes(4, "little") + s[12:], "newer than the supported version 2"),
    ("not_bytes", lambda s: s.decode("latin-1"), "not bytes"),
    ("foreign_bytes", lambda s: b"\x80\x04not a vantrel model at all", "not a saved vantrel model"),
]


@pytest.mark.parametrize("what, alter, message", DAMAGED, ids=[d[0] for d in DAMAGED])
@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
def test_damaged_engine_state_raises_value_error(cls, what, alter, message):
    X, y = make_data(classifier=cls is vc.CppVantrelClassifier)
    model = cls(config(n_rounds=10)).fit(X, y)
    data = pickle_with_state(model, alter)
    with pytest.raises(ValueError, match=message):
        pickle.loads(data)


def test_a_flipped_byte_anywhere_in_the_pickled_model_is_caught():
    model = VantrelRegressor(n_rounds=10).fit(*make_data())
    data = pickle.dumps(model)
    state = model.backend_.__getstate__()
    start = data.find(state)
    assert start > 0
    rng = np.random.default_rng(0)
    for position in rng.choice(len(state), size=40, replace=False):
        damaged = bytearray(data)
        damaged[start + position] ^= 1 << int(rng.integers(8))
        with pytest.raises(ValueError, match="invalid vantrel model data|newer than the supported"):
            pickle.loads(bytes(damaged))


def test_state_of_one_kind_does_not_load_as_the_other():
    X, y = make_data(classifier=True)
    state = vc.CppVantrelClassifier(config(n_rounds=5)).fit(X, y).__getstate__()
    target = vc.CppVantrelRegressor.__new__(vc.CppVantrelRegressor)
    with pytest.raises(ValueError, match="holds a classifier, which cannot be loaded into a regressor"):
        target.__setstate__(state)


# --- state that no fit could leave --------------------------------------------


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def record(name, tag):
    """The head of a stored record: name length, name, type tag."""
    return bytes([len(name)]) + name.encode() + bytes([tag])


def replaced(state, old, new):
    """`state` with its one occurrence of `old` replaced, checksum renewed."""
    body = state[:-8]
    assert body.count(old) == 1
    body = body.replace(old, new)
    return body + fnv1a64(body).to_bytes(8, "little")


def u64(v):
    return v.to_bytes(8, "little")


def i32(v):
    return v.to_bytes(4, "little", signed=True)


def three_class_model():
    X, y = make_data()
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(np.float64)
    return vc.CppVantrelClassifier(config(n_rounds=6, d_geom_threshold=10)).fit(X, labels)


def categorical_model():
    X, y = make_data()
    X[:, 0] = np.floor((X[:, 0] + 1.0) * 3.0)  # codes 0 .. 5
    return vc.CppVantrelRegressor(config(n_rounds=15, d_geom_threshold=10)).fit(X, y + X[:, 0] % 2,
                                                                                 categorical_features=[0])


def without_class_scores(state):
    head = record("class_base_scores", 7) + u64(3)
    at = state.index(head)
    return replaced(state, state[at:at + len(head) + 24], record("class_base_scores", 7) + u64(0))


INCONSISTENT = [
    ("more_rounds_than_n_rounds", lambda: vc.CppVantrelRegressor(config(n_rounds=12, d_geom_threshold=10)),
     lambda s: replaced(s, record("n_rounds", 2) + i32(12), record("n_rounds", 2) + i32(5)),
     "holds 12 rounds, more than its n_rounds setting"),
    ("multiclass_without_class_scores", three_class_model, without_class_scores,
     "a multiclass model lacks its class base scores"),
    ("category_map_of_another_column", categorical_model,
     lambda s: replaced(s, record("categorical_features", 6) + u64(1) + i32(0),
                        record("categorical_features", 6) + u64(1) + i32(1)),
     "by category sets|by a threshold"),
]


@pytest.mark.parametrize("what, build, alter, message", INCONSISTENT, ids=[c[0] for c in INCONSISTENT])
def test_state_no_fit_could_leave_is_refused(what, build, alter, message):
    model = build()
    if not model.is_fitted():
        model.fit(*make_data())
    with pytest.raises(ValueError, match=f"^invalid vantrel model data: .*({message})"):
        pickle.loads(pickle_with_state(model, alter))


def test_threads_predicting_at_once_from_a_loaded_model_agree():
    # The first predictions of a loaded model lay out its ensemble together.
    model = VantrelRegressor(n_rounds=150, max_depth=8, min_samples_leaf=2, d_geom_threshold=10)
    model.fit(*make_data(n=2000))
    X, _ = make_data(n=3000, seed=4)
    expected = model.predict(X)
    for _ in range(3):
        loaded = pickle.loads(pickle.dumps(model))
        start = threading.Barrier(8)

        def predict(_):
            start.wait()
            return loaded.predict(X)

        with ThreadPoolExecutor(8) as pool:
            for result in pool.map(predict, range(8)):
                np.testing.assert_array_equal(result, expected)


# --- __setstate__ on a live engine model --------------------------------------
# Before, pybind11 took __setstate__ for a constructor and skipped it on a
# model already constructed: any bytes, valid or not, were silently ignored.

ENGINE_CLASSES = [vc.CppVantrelRegressor, vc.CppVantrelClassifier]


@pytest.mark.parametrize("what, alter, message",
                         [("garbage", lambda s: b"garbage", "not a saved vantrel model"), *DAMAGED],
                         ids=["garbage", *(d[0] for d in DAMAGED)])
@pytest.mark.parametrize("cls", ENGINE_CLASSES)
def test_damaged_state_set_on_a_live_model_raises_and_leaves_it_as_it_was(cls, what, alter, message):
    X, y = make_data(classifier=cls is vc.CppVantrelClassifier)
    live = cls(config(n_rounds=10)).fit(X, y)
    before = outputs(live, X)
    with pytest.raises(ValueError, match=message):
        live.__setstate__(alter(live.__getstate__()))
    assert_same_outputs(outputs(live, X), before)


@pytest.mark.parametrize("fitted_other", [True, False], ids=["fitted", "unfitted"])
@pytest.mark.parametrize("cls", ENGINE_CLASSES)
def test_valid_state_set_on_a_live_model_replaces_it(cls, fitted_other):
    classifier = cls is vc.CppVantrelClassifier
    X, y = make_data(classifier=classifier)
    X2, y2 = make_data(seed=3, classifier=classifier)
    live = cls(config(n_rounds=10)).fit(X, y)
    other = cls(config(n_rounds=4, learning_rate=0.3, max_depth=2))
    if fitted_other:
        other.fit(X2, y2)
    assert live.__setstate__(other.__getstate__()) is None
    if fitted_other:
        assert_same_outputs(outputs(live, X), outputs(other, X))
    else:
        assert repr(live) == f"<{cls.__name__} fitted=False>"
    # The configuration came along too: a refit is the other model's refit.
    assert_same_outputs(outputs(live.fit(X, y), X), outputs(other.fit(X, y), X))


def test_state_of_one_kind_set_on_a_live_model_of_the_other_raises_and_changes_nothing():
    X, y = make_data(classifier=True)
    state = vc.CppVantrelClassifier(config(n_rounds=5)).fit(X, y).__getstate__()
    live = vc.CppVantrelRegressor(config(n_rounds=5)).fit(X, y)
    before = outputs(live, X)
    with pytest.raises(ValueError, match="holds a classifier, which cannot be loaded into a regressor"):
        live.__setstate__(state)
    assert_same_outputs(outputs(live, X), before)
    with pytest.raises(TypeError, match="__setstate__ needs a CppVantrelClassifier"):
        vc.CppVantrelClassifier.__setstate__(live, state)



@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
def test_an_estimator_pickled_before_the_newer_parameters_keeps_its_fit(cls):
    # The state of a fit made before distinct_value_bins, class_weight and
    # The state of a fit made before distinct_value_bins, class_weight,
    # max_leaf_nodes, interaction_cst and the second-order settings existed:
    # the quantile bins (the engine's default), no class weights, depth-wise
    # trees without constraints, mean-gradient leaves without floors.
    X, y = make_data(classifier=cls is VantrelClassifier)
    X[:, 3] = np.round(X[:, 3] * 2.0)  # five values, which the two binnings bin apart
    engine = {"distinct_value_bins": False, "second_order": False, "reg_lambda": 0.0, "min_child_weight": 0.0,
              "min_split_gain": 0.0}
    old = cls(n_rounds=10, d_geom_threshold=10, warm_start=True, **engine).fit(X, y)
    state = old.__getstate__()
    for name in (*engine, "class_weight", "max_leaf_nodes", "interaction_cst"):
        state.pop(name, None)
    loaded = object.__new__(cls)
    loaded.__setstate__(state)
    params = loaded.get_params()
    for name, value in engine.items():
        assert params[name] == value and type(params[name]) is type(value), name
    assert params["max_leaf_nodes"] is None and params["interaction_cst"] is None
    assert params.get("class_weight", None) is None
    np.testing.assert_array_equal(loaded.predict(X), old.predict(X))
    # A warm start goes on with the settings of the model it holds.
    loaded.set_params(n_rounds=20).fit(X, y)
    longer = cls(n_rounds=20, d_geom_threshold=10, **engine).fit(X, y)
    assert pickle.dumps(loaded.backend_) == pickle.dumps(longer.backend_)
