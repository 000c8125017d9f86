"""X in any memory order and numeric dtype: the engine copies it once into its
own matrix and gives the model and predictions of a Fortran-ordered float64
copy bit for bit, and the package hands it the caller's array as it is."""
import numpy as np
import pytest

import _vantrel_cpp as vc
from conftest import direct_config, make_data
from vantrel import VantrelClassifier, VantrelRegressor

N, D = 400, 5


def layouts(X):
    """X laid out in memory in different ways, each holding X's values."""
    big = np.full((2 * X.shape[0], 2 * X.shape[1] + 1), np.nan)
    big[::2, 1::2] = X
    wide = np.full((X.shape[0], X.shape[1] + 3), np.nan)
    wide[:, 2:-1] = X
    return {
        "C": np.ascontiguousarray(X),
        "F": np.asfortranarray(X),
        "strided view": big[::2, 1::2],
        "column slice of a C array": wide[:, 2:-1],
        "reversed rows and columns": np.ascontiguousarray(X[::-1, ::-1])[::-1, ::-1],
        "transposed C array": np.ascontiguousarray(X.T).T,
    }


def integer_data(n=N, d=D, seed=1):
    """Small integer features (exact in every dtype below) and a target."""
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 100, size=(n, d))
    y = np.sin(X[:, 0] / 10.0) + (X[:, 1] > 50) - 0.01 * X[:, 2]
    return X, y


DTYPES = [np.float32, np.float16, np.int64, np.int32, np.int8, np.uint8, np.uint64, np.bool_]


def dtype_cases():
    """(name, X in that dtype, y): integer values for the integer dtypes,
    0/1 for bool, values with a float32 or float16 rounding for those."""
    X, y = integer_data()
    rng = np.random.default_rng(2)
    for dtype in DTYPES:
        if dtype is np.bool_:
            yield "bool", X > 50, y
        elif np.issubdtype(dtype, np.floating):
            yield np.dtype(dtype).name, rng.uniform(-1, 1, size=X.shape).astype(dtype), y
        else:
            yield np.dtype(dtype).name, X.astype(dtype), y


def reference(X):
    """What every input is compared to: a Fortran-ordered float64 copy."""
    return np.asfortranarray(np.asarray(X, dtype=np.float64))


# --- the engine ---------------------------------------------------------------


def engine_outputs(cls, X, y, X_eval):
    """The stored model and every prediction method of a small direct fit."""
    model = cls(direct_config(n_rounds=15, max_depth=3))
    model.fit(X, y)
    outputs = [model.__getstate__(), model.predict(X_eval), model.round_output(X_eval, 7)]
    if cls is vc.CppVantrelClassifier:
        outputs += [model.predict_proba(X_eval), model.decision_function(X_eval)]
    return outputs


def assert_same(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        if isinstance(a, bytes):
            assert a == b
        else:
            np.testing.assert_array_equal(a, b, strict=True)


@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
@pytest.mark.parametrize("layout", list(layouts(np.zeros((1, 1)))))
def test_engine_reads_any_layout_bit_for_bit(cls, layout):
    X, y = make_data(N, D, classifier=cls is vc.CppVantrelClassifier)
    A = layouts(X)[layout]
    expected = engine_outputs(cls, reference(X), y, reference(X))
    assert_same(engine_outputs(cls, A, y, A), expected)


@pytest.mark.parametrize("case", list(dtype_cases()), ids=lambda case: case[0])
def test_engine_converts_other_dtypes_as_numpy_does(case):
    _, A, y = case
    expected = engine_outputs(vc.CppVantrelRegressor, reference(A), y, reference(A))
    assert_same(engine_outputs(vc.CppVantrelRegressor, A, y, A), expected)
    C = np.ascontiguousarray(A[::-1])[::-1]  # another dtype in another order
    assert_same(engine_outputs(vc.CppVantrelRegressor, C, y, C), expected)


@pytest.mark.parametrize(
    "X",
    [[[0.5, 1.0], [2.0, np.nan], [1.0, 3.0]], np.arange(6.0)],
    ids=["list", "1-D array as one column"],
)
def test_engine_takes_other_array_likes_as_before(X):
    cfg = direct_config(n_rounds=2)
    model = vc.CppVantrelRegressor(cfg)
    expected = vc.CppVantrelRegressor(cfg)
    A = np.asarray(X, dtype=np.float64)
    A = reference(A.reshape(-1, 1) if A.ndim == 1 else A)
    y = np.arange(A.shape[0], dtype=np.float64)
    np.testing.assert_array_equal(model.fit(X, y).predict(X), expected.fit(A, y).predict(A))


@pytest.mark.parametrize("X", ["text", np.zeros((2, 2, 2)), [[1.0, 2.0], [3.0]], np.array([["a", "b"]])],
                         ids=["a string", "3-D", "ragged rows", "strings"])
def test_engine_refuses_what_is_not_a_matrix_of_numbers(X):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vc.CppVantrelRegressor(direct_config(n_rounds=2)).fit(X, np.zeros(2))


def test_engine_copy_is_its_own():
    X, y = make_data(N, D)
    A = np.ascontiguousarray(X)
    model = vc.CppVantrelRegressor(direct_config(n_rounds=5)).fit(A, y)
    expected = model.predict(X)
    A[:] = 0.0  # the caller's array changes after the call; the model does not
    np.testing.assert_array_equal(model.predict(X), expected)


def test_learn_bin_edges_reads_any_layout():
    X, _ = make_data(N, D)
    edges, is_binary = vc.learn_bin_edges(reference(X), 16)
    for A in layouts(X).values():
        got_edges, got_binary = vc.learn_bin_edges(A, 16)
        assert got_binary == is_binary
        assert_same(got_edges, edges)


# --- the package --------------------------------------------------------------


def package_outputs(est, X, y, X_eval):
    est.fit(X, y, eval_set=[(X_eval, y)])
    outputs = [est.backend_.__getstate__(), est.predict(X_eval), list(est.staged_predict(X_eval))[-1],
               np.asarray(est.evals_result_["valid_0"][next(iter(est.evals_result_["valid_0"]))])]
    if isinstance(est, VantrelClassifier):
        outputs.append(est.predict_proba(X_eval))
    return outputs


@pytest.mark.parametrize("make", [
    lambda: VantrelRegressor(n_rounds=12, random_state=0),
    lambda: VantrelClassifier(n_rounds=12, random_state=0),
    lambda: VantrelRegressor(n_rounds=30, early_stopping=True, validation_fraction=0.2, n_iter_no_change=3,
                             random_state=0),
], ids=["regressor", "classifier", "early stopping"])
def test_package_fits_any_layout_bit_for_bit(make):
    X, y = make_data(N, D, classifier=True)
    expected = package_outputs(make(), reference(X), y, reference(X))
    for A in layouts(X).values():
        assert_same(package_outputs(make(), A, y, A), expected)


@pytest.mark.parametrize("case", list(dtype_cases()), ids=lambda case: case[0])
def test_package_fits_other_dtypes_bit_for_bit(case):
    _, A, y = case
    expected = package_outputs(VantrelRegressor(n_rounds=8, random_state=0), reference(A), y, reference(A))
    assert_same(package_outputs(VantrelRegressor(n_rounds=8, random_state=0), A, y, A), expected)


def record_inputs(monkeypatch, engine_class, seen):
    """Wraps the methods of `engine_class` that take X so that each call
    notes its X (and the X of its evaluation sets) in `seen`."""
    names = ["fit", "fit_monitored", "fit_more", "predict", "round_output"]
    if engine_class is vc.CppVantrelClassifier:
        names.append("predict_proba")
    for name in names:
        original = getattr(engine_class, name)

        def method(self, X, *args, _name=name, _original=original, **kwargs):
            seen.append((_name, X))
            seen.extend((_name + " eval set", s) for s in kwargs.get("eval_sets", []))
            return _original(self, X, *args, **kwargs)

        monkeypatch.setattr(engine_class, name, method)


@pytest.mark.parametrize("est_class", [VantrelRegressor, VantrelClassifier])
@pytest.mark.parametrize("layout", ["C", "F", "strided view", "int32"])
def test_package_hands_the_engine_the_callers_array(monkeypatch, est_class, layout):
    X, y = make_data(N, D, classifier=True)
    A = (100 * X).astype(np.int32) if layout == "int32" else layouts(X)[layout]
    seen = []
    record_inputs(monkeypatch, est_class._backend_class, seen)
    est = est_class(n_rounds=4, random_state=0)
    est.fit(A, y)
    est.fit(A, y, eval_set=[(A, y)])
    est.set_params(warm_start=True, n_rounds=6).fit(A, y)
    est.predict(A)
    list(est.staged_predict(A))
    if est_class is VantrelClassifier:
        est.predict_proba(A)
    called = {name for name, _ in seen}
    assert {"fit", "fit_monitored", "fit_monitored eval set", "fit_more", "predict", "round_output"} <= called
    for name, passed in seen:
        # The same buffer, the same strides and dtype: no copy of any kind.
        assert passed.dtype == A.dtype and passed.strides == A.strides, name
        assert passed.__array_interface__["data"][0] == A.__array_interface__["data"][0], name


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_package_hands_the_engine_the_matrix_it_reads_a_frame_into(monkeypatch, library):
    import vantrel._tabular as tabular

    X, y = make_data(N, D)
    if library == "pandas":
        import pandas as pd

        frame = pd.DataFrame({"a": X[:, 0], "b": pd.Categorical(np.where(X[:, 1] > 0, "x", "y")),
                              "c": (10 * X[:, 2]).astype(np.int64), "d": X[:, 3]})
    else:
        import polars as pl

        frame = pl.DataFrame(np.ascontiguousarray(X), schema=list("abcde"))
    built = []
    allocate = tabular.allocate
    monkeypatch.setattr(tabular, "allocate", lambda *shape: built.append(allocate(*shape)) or built[-1])
    seen = []
    record_inputs(monkeypatch, vc.CppVantrelRegressor, seen)
    VantrelRegressor(n_rounds=3).fit(frame, y).predict(frame)
    assert [name for name, _ in seen] == ["fit", "predict"] and len(built) == 2
    for (name, passed), matrix in zip(seen, built):
        assert passed.__array_interface__["data"][0] == matrix.__array_interface__["data"][0], name
        assert passed.strides == matrix.strides and passed.dtype == np.float64, name
