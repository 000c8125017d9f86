"""Every table a user feeds in: pandas (NumPy, nullable and Arrow-backed
columns), polars and pyarrow tables, and scipy sparse matrices give the model
of the equivalent NumPy matrix, bit for bit; columns that are not numbers or
categories are refused, naming the column."""
import pickle
import sys
import tracemalloc

import numpy as np
import pytest

from vantrel import VantrelClassifier, VantrelRegressor
from vantrel import _tabular

SETTINGS = {"n_rounds": 12, "refit_interval": 4, "n_jobs": 1}
CATEGORIES = ["ash", "birch", "elm", "oak", "pine"]


def table_columns(n=300, seed=0):
    """Columns with missing cells: floats, integers, booleans, a boolean
    without gaps and categories (as positions among CATEGORIES, -1 missing),
    each with its missing mask, and a target that needs every column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    k = rng.integers(-5, 6, size=n)
    b = rng.random(n) < 0.4
    flag = rng.random(n) < 0.5
    c = rng.integers(0, len(CATEGORIES), size=n)
    gaps = {name: rng.random(n) < 0.1 for name in ("x", "k", "b", "c")}
    y = x + 0.3 * k + 2.0 * b - flag + np.where(c % 2 == 0, 1.5, -1.0) + 0.1 * rng.normal(size=n)
    return {"x": x, "k": k, "b": b, "flag": flag, "c": c}, gaps, y


def numpy_codes(cols, gaps):
    """The matrix the engine reads: NaN for missing, categories as codes."""
    def with_gaps(name):
        return np.where(gaps[name], np.nan, cols[name].astype(np.float64))

    return np.column_stack([with_gaps("x"), with_gaps("k"), with_gaps("b"), cols["flag"].astype(float), with_gaps("c")])


def _strings(cols, gaps):
    return [None if g else CATEGORIES[i] for i, g in zip(cols["c"], gaps["c"])]


def _lists(cols, gaps):
    return {name: [None if gaps.get(name, np.zeros(len(v), bool))[i] else v[i].item() for i in range(len(v))]
            for name, v in cols.items() if name != "c"}


def pandas_nullable(cols, gaps):
    pd = pytest.importorskip("pandas")
    lists = _lists(cols, gaps)
    return pd.DataFrame({
        "x": pd.array(lists["x"], dtype="Float64"),
        "k": pd.array(lists["k"], dtype="Int64"),
        "b": pd.array(lists["b"], dtype="boolean"),
        "flag": cols["flag"],
        "c": pd.Categorical(_strings(cols, gaps), categories=CATEGORIES),
    })


def pandas_small_ints(cols, gaps):
    pd = pytest.importorskip("pandas")
    frame = pandas_nullable(cols, gaps)
    return frame.assign(k=frame["k"].astype("Int8"), flag=frame["flag"].astype("boolean"))


def pandas_arrow_backed(cols, gaps):
    pd = pytest.importorskip("pandas")
    return arrow_table(cols, gaps).to_pandas(types_mapper=pd.ArrowDtype)


def polars_frame(cols, gaps, categories="Categorical"):
    pl = pytest.importorskip("polars")
    lists = _lists(cols, gaps)
    kind = pl.Categorical if categories == "Categorical" else pl.Enum(CATEGORIES)
    return pl.DataFrame({
        "x": pl.Series(lists["x"], dtype=pl.Float64),
        "k": pl.Series(lists["k"], dtype=pl.Int64),
        "b": pl.Series(lists["b"], dtype=pl.Boolean),
        "flag": pl.Series(cols["flag"]),
        "c": pl.Series(_strings(cols, gaps), dtype=kind),
    })


def arrow_table(cols, gaps):
    """Two chunks per column; the dictionary of the categories differs
    between them (its first chunk's is CATEGORIES in order)."""
    pa = pytest.importorskip("pyarrow")
    lists = _lists(cols, gaps)
    half = len(cols["x"]) // 2
    strings = _strings(cols, gaps)

    def chunked(values, type_):
        return pa.chunked_array([pa.array(values[:half], type=type_), pa.array(values[half:], type=type_)])

    def dictionary(values, words):
        indices = pa.array([None if v is None else words.index(v) for v in values], type=pa.int32())
        return pa.DictionaryArray.from_arrays(indices, pa.array(words))

    return pa.table({
        "x": chunked(lists["x"], pa.float64()),
        "k": chunked(lists["k"], pa.int64()),
        "b": chunked(lists["b"], pa.bool_()),
        "flag": chunked(cols["flag"].tolist(), pa.bool_()),
        "c": pa.chunked_array([dictionary(strings[:half], CATEGORIES), dictionary(strings[half:], CATEGORIES[::-1])]),
    })


def arrow_batch(cols, gaps):
    return arrow_table(cols, gaps).combine_chunks().to_batches()[0]


FORMS = {
    "pandas nullable": pandas_nullable,
    "pandas small and nullable ints": pandas_small_ints,
    "pandas arrow-backed": pandas_arrow_backed,
    "polars Categorical": polars_frame,
    "polars Enum": lambda cols, gaps: polars_frame(cols, gaps, categories="Enum"),
    "pyarrow Table": arrow_table,
    "pyarrow RecordBatch": arrow_batch,
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
def test_every_table_gives_the_model_of_its_numpy_codes(cls, form):
    cols, gaps, y = table_columns()
    if cls is VantrelClassifier:
        y = y > np.median(y)
    X_codes = numpy_codes(cols, gaps)
    X = FORMS[form](cols, gaps)
    expected = cls(categorical_features=[4], **SETTINGS).fit(X_codes, y)
    model = cls(**SETTINGS).fit(X, y)
    assert pickle.dumps(model.backend_) == pickle.dumps(expected.backend_)
    assert list(model.feature_names_in_) == ["x", "k", "b", "flag", "c"]
    assert model.is_categorical_.tolist() == [False, False, False, False, True]
    assert list(model.categories_[0]) == CATEGORIES
    method = "predict_proba" if cls is VantrelClassifier else "predict"
    expected_out = getattr(expected, method)(X_codes)
    np.testing.assert_array_equal(getattr(model, method)(X), expected_out)
    # A model answers a table of another library with the same columns alike.
    np.testing.assert_array_equal(getattr(model, method)(polars_frame(cols, gaps)), expected_out)


def test_polars_and_arrow_tables_need_no_pandas(monkeypatch):
    cols, gaps, y = table_columns(n=200)
    expected = VantrelRegressor(**SETTINGS).fit(polars_frame(cols, gaps), y)
    monkeypatch.setitem(sys.modules, "pandas", None)  # `import pandas` fails
    for make in (polars_frame, arrow_table):
        X = make(cols, gaps)
        model = VantrelRegressor(**SETTINGS).fit(X, y)
        assert pickle.dumps(model.backend_) == pickle.dumps(expected.backend_)
        assert list(model.feature_names_in_) == ["x", "k", "b", "flag", "c"]
        np.testing.assert_array_equal(model.predict(X), expected.predict(polars_frame(cols, gaps)))


def test_a_string_column_declared_by_name_in_polars_is_coded_as_in_pandas():
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    cols, gaps, y = table_columns(n=200)
    strings = pd.DataFrame({"x": cols["x"], "c": _strings(cols, gaps)})
    a = VantrelRegressor(categorical_features=["c"], **SETTINGS).fit(strings, y)
    b = VantrelRegressor(categorical_features=["c"], **SETTINGS).fit(pl.from_pandas(strings), y)
    assert pickle.dumps(a.backend_) == pickle.dumps(b.backend_)
    assert list(b.categories_[0]) == CATEGORIES


# --- columns that are refused ---------------------------------------------------


def frame_of(library, column, name):
    """A 50-row table of `library` with a numeric column 'a' and `column`."""
    lib = pytest.importorskip(library)
    columns = {"a": np.arange(50.0), name: column(lib)}
    return lib.table(columns) if library == "pyarrow" else lib.DataFrame(columns)


def _dates(unit="D"):
    return np.datetime64("2024-01-01") + np.arange(50).astype(f"timedelta64[{unit}]")


# (library, the column, parameters)
TEMPORAL_COLUMNS = {
    "pandas datetime64": ("pandas", lambda pd: _dates(), {}),
    "pandas datetime with a zone": ("pandas", lambda pd: pd.Series(_dates()).dt.tz_localize("UTC"), {}),
    "pandas timedelta": ("pandas", lambda pd: np.arange(50).astype("timedelta64[s]"), {}),
    "pandas period": ("pandas", lambda pd: pd.period_range("2024-01", periods=50, freq="M"), {}),
    "pandas datetime declared categorical": ("pandas", lambda pd: _dates(), {"categorical_features": ["when"]}),
    "pandas arrow date": ("pandas", lambda pd: pd.Series(_dates()).astype("date32[pyarrow]"), {}),
    "polars Datetime": ("polars", lambda pl: _dates("ms"), {}),
    "polars Date": ("polars", lambda pl: pl.Series(_dates()).cast(pl.Date), {}),
    "polars Duration": ("polars", lambda pl: np.arange(50).astype("timedelta64[ms]"), {}),
    "polars Time": ("polars", lambda pl: pl.Series(_dates("ms")).dt.time(), {}),
    "arrow timestamp": ("pyarrow", lambda pa: pa.array(_dates("s")), {}),
    "arrow date32": ("pyarrow", lambda pa: pa.array(_dates(), type=pa.date32()), {}),
}


@pytest.mark.parametrize("case", TEMPORAL_COLUMNS)
def test_date_and_time_columns_are_refused_naming_the_column(case):
    library, column, params = TEMPORAL_COLUMNS[case]
    X = frame_of(library, column, "when")
    model = VantrelRegressor(n_rounds=3, **params)
    with pytest.raises(ValueError, match=r"column 'when' holds dates or times .*days since a fixed date"):
        model.fit(X, np.arange(50.0))
    assert not hasattr(model, "n_features_in_")


def test_a_numpy_datetime_array_is_refused_naming_the_column():
    X = np.column_stack([_dates(), _dates()])
    with pytest.raises(ValueError, match=r"column 0 holds dates or times"):
        VantrelRegressor(n_rounds=3).fit(X, np.arange(50.0))


# (library, the column 's', parameters, message)
REFUSED_COLUMNS = {
    "polars strings": ("polars", lambda pl: ["1.5", "2"] * 25, {}, r"column 's' holds strings .*not declared categorical"),
    "polars categories, none declared": ("polars", lambda pl: pl.Series(["u", "v"] * 25, dtype=pl.Categorical),
                                         {"categorical_features": None},
                                         r"column 's' holds categories but is not declared categorical"),
    "polars lists": ("polars", lambda pl: [[1.0]] * 50, {}, r"column 's' holds .* values, which are neither numbers nor categories"),
    "arrow strings": ("pyarrow", lambda pa: ["1"] * 50, {}, r"column 's' holds strings"),
    "pandas complex": ("pandas", lambda pd: np.ones(50) * 1j, {},
                       r"column 's' holds complex128 values, which are neither numbers nor categories"),
    "pandas negative codes": ("pandas", lambda pd: np.r_[-1.0, np.arange(49.0)], {"categorical_features": ["s"]},
                              r"categorical column 's' holds -1.0"),
}


@pytest.mark.parametrize("case", REFUSED_COLUMNS)
def test_unreadable_columns_are_refused_naming_the_column(case):
    library, column, params, message = REFUSED_COLUMNS[case]
    with pytest.raises(ValueError, match=message):
        VantrelRegressor(n_rounds=3, **params).fit(frame_of(library, column, "s"), np.arange(50.0))


def test_a_lazy_polars_frame_is_refused():
    pl = pytest.importorskip("polars")
    with pytest.raises(TypeError, match="LazyFrame; collect"):
        VantrelRegressor(n_rounds=3).fit(pl.LazyFrame({"a": np.arange(50.0)}), np.arange(50.0))


def test_a_category_column_at_predict_is_checked_against_the_fit():
    pd = pytest.importorskip("pandas")
    cols, gaps, y = table_columns(n=200)
    frame = pandas_nullable(cols, gaps)
    model = VantrelRegressor(**SETTINGS).fit(frame, y)
    with pytest.raises(ValueError, match="Feature names seen at fit time, yet now missing"):
        model.predict(frame.drop(columns="k"))
    # Other categories of the same values, in another order, code the same.
    reordered = frame.assign(c=frame["c"].cat.set_categories(CATEGORIES[::-1] + ["yew"]))
    np.testing.assert_array_equal(model.predict(reordered), model.predict(frame))


# --- scipy sparse ---------------------------------------------------------------


def sparse_data(n=400, d=6, seed=1):
    """Mostly zeros, some explicit NaN (missing), a column with no stored cell."""
    rng = np.random.default_rng(seed)
    X = np.where(rng.random((n, d)) < 0.2, rng.normal(size=(n, d)), 0.0)
    X[rng.random((n, d)) < 0.03] = np.nan
    X[:, 4] = 0.0
    filled = np.nan_to_num(X)
    y = filled[:, 0] - 2.0 * filled[:, 1] + (filled[:, 2] != 0) + 0.1 * rng.normal(size=n)
    return np.asfortranarray(X), y


SPARSE_FORMS = ["csr_matrix", "csc_matrix", "coo_matrix", "csr_array", "csc_array", "coo_array"]


@pytest.mark.parametrize("form", SPARSE_FORMS)
def test_sparse_inputs_give_the_model_of_the_dense_array(form):
    sparse = pytest.importorskip("scipy.sparse")
    X, y = sparse_data()
    Xs = getattr(sparse, form)(X)
    expected = VantrelRegressor(**SETTINGS).fit(X, y)
    model = VantrelRegressor(**SETTINGS).fit(Xs, y)
    assert pickle.dumps(model.backend_) == pickle.dumps(expected.backend_)
    np.testing.assert_array_equal(model.predict(Xs), expected.predict(X))
    np.testing.assert_array_equal(expected.predict(Xs), expected.predict(X))
    classifier = VantrelClassifier(**SETTINGS).fit(Xs, y > 0)
    np.testing.assert_array_equal(classifier.predict_proba(Xs),
                                  VantrelClassifier(**SETTINGS).fit(X, y > 0).predict_proba(X))


def test_sparse_duplicates_add_up_and_integer_cells_convert():
    sparse = pytest.importorskip("scipy.sparse")
    rows = np.array([0, 0, 1, 3, 3, 3, 5])
    cols = np.array([0, 0, 1, 2, 2, 0, 1])
    data = np.array([1, 2, 5, 7, 1, -4, 3], dtype=np.int32)
    Xs = sparse.coo_array((data, (rows, cols)), shape=(6, 3))
    table = _tabular.read(Xs.tocsr())
    np.testing.assert_array_equal(table.matrix, Xs.toarray().astype(np.float64))
    assert table.matrix.flags.f_contiguous


def test_sparse_inputs_are_densified_without_a_second_dense_copy():
    sparse = pytest.importorskip("scipy.sparse")
    X, _ = sparse_data(n=4000, d=50)
    Xs = sparse.csr_matrix(X)
    tracemalloc.start()
    try:
        table = _tabular.read(Xs)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(table.matrix, X)
    dense_bytes = X.size * 8
    # The matrix itself, plus the compressed-column copy of the ~20 % stored cells.
    assert peak < 1.5 * dense_bytes


# 2^53 cells: more than any address space holds as doubles.
@pytest.mark.parametrize("form, shape, size", [
    ("coo_array", (2**26, 2**27), r"67108864 rows x 134217728 columns needs 6.71e\+07 GiB"),
    ("csr_matrix", (2**20, 2**33), r"1048576 rows x 8589934592 columns needs 6.71e\+07 GiB"),
])
def test_a_sparse_matrix_too_large_to_densify_names_its_size(form, shape, size):
    sparse = pytest.importorskip("scipy.sparse")
    Xs = getattr(sparse, form)((np.ones(2), (np.array([0, 5]), np.array([1, 2]))), shape=shape)
    model = VantrelRegressor(n_rounds=3)
    with pytest.raises(MemoryError, match=size):
        model.fit(Xs, np.zeros(shape[0]))
    assert not hasattr(model, "n_features_in_")


def test_complex_sparse_cells_are_refused():
    sparse = pytest.importorskip("scipy.sparse")
    with pytest.raises(ValueError, match="sparse X holds complex128 values"):
        VantrelRegressor(n_rounds=3).fit(sparse.csr_matrix(np.eye(4) * 1j), np.arange(4.0))
