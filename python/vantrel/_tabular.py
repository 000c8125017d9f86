"""Any table a user feeds in, read as typed columns: NumPy arrays, pandas,
polars and pyarrow tables, and scipy sparse matrices.

A column is of one of five kinds: numbers (any integer, float, boolean or
decimal type, nullable ones included: a null is a missing value, NaN),
categories (pandas ``category``, polars ``Categorical`` / ``Enum``, arrow
dictionary-encoded), text (strings or other Python objects), dates and times
(refused with a suggestion), and other (refused). Numbers are written column
by column straight into the float64 matrix in column-major order that the
engine reads, so no other copy of the whole table is made; the categorical
coding itself lives in ``_categorical``. polars and pyarrow tables are read
without pandas.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

NUMBER = "number"
CATEGORY = "category"
TEXT = "text"
TEMPORAL = "temporal"
OTHER = "other"


@dataclass(frozen=True)
class Column:
    """One column: its kind, its type's name (for messages) and a reader of
    its content, called only when the content is needed. ``read`` takes a
    float64 destination for numbers and fills it; it returns an object array
    for text, and (categories, codes) for categories, codes being int64
    positions among the categories with -1 for a missing value."""

    kind: str
    dtype: str
    read: Callable[..., Any]


@dataclass(frozen=True)
class Table:
    """X read as columns. ``labels`` are the frame's column labels (None for
    an array); ``passthrough`` is the input itself when scikit-learn's own
    validation takes it as it is (a numeric array, a list); ``matrix`` is the
    float64 matrix already made (a sparse input); ``columns`` is None when X
    is not two-dimensional, which the validation then reports."""

    n_rows: int
    columns: Optional[list[Column]]
    labels: Optional[list[Any]] = None
    passthrough: Any = None
    matrix: Optional[np.ndarray] = None
    source: str = "array"

    @property
    def n_columns(self) -> Optional[int]:
        return None if self.columns is None else len(self.columns)

    def label(self, j: int) -> str:
        """How a message names column j: its label in a frame, else its index."""
        return repr(self.labels[j]) if self.labels is not None else str(j)


def read(X: Any) -> Table:
    """X as a Table. Raises TypeError for a lazy polars frame and ValueError
    for a sparse matrix of values that are not real numbers."""
    if isinstance(X, Table):
        return X
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(X, pd.DataFrame):
        return _read_pandas(X)
    pl = sys.modules.get("polars")
    if pl is not None and isinstance(X, pl.LazyFrame):
        raise TypeError("X is a polars LazyFrame; collect() it into a DataFrame first")
    if pl is not None and isinstance(X, pl.DataFrame):
        return _read_polars(X)
    pa = sys.modules.get("pyarrow")
    if pa is not None and isinstance(X, (pa.Table, pa.RecordBatch)):
        return _read_arrow(X)
    sparse = sys.modules.get("scipy.sparse")
    if sparse is not None and sparse.issparse(X):
        return _read_sparse(X)
    return _read_array(X)


def allocate(n_rows: int, n_columns: int) -> np.ndarray:
    """An uninitialised (n_rows, n_columns) float64 matrix in column-major
    order. Raises MemoryError naming its size when it cannot be had."""
    try:
        return np.empty((n_rows, n_columns), dtype=np.float64, order="F")
    except (MemoryError, ValueError):
        gib = n_rows * n_columns * 8 / 2**30
        raise MemoryError(
            f"X of {n_rows} rows x {n_columns} columns needs {gib:.3g} GiB as a dense float64 matrix, which cannot "
            "be allocated: fit on fewer rows or columns, or on a Dask collection with vantrel.dask and "
            "sample_block_n set"
        ) from None


def named(matrix: np.ndarray, table: Table) -> Any:
    """``matrix`` carrying the table's column labels where the table had
    them, in a frame that scikit-learn reads feature names from without a
    copy (pandas when installed, else the input's own library)."""
    if table.labels is None:
        return matrix
    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        labels = pd.Index(table.labels, dtype=object, tupleize_cols=False)
        return pd.DataFrame(matrix, columns=labels, copy=False)
    if table.source == "polars":
        import polars as pl

        return pl.DataFrame({name: matrix[:, j] for j, name in enumerate(table.labels)})
    import pyarrow as pa

    return pa.table([pa.array(matrix[:, j]) for j in range(matrix.shape[1])], names=list(table.labels))


def header(table: Table) -> Any:
    """A stand-in with no rows and X's columns and labels, for checking the
    width and feature names of X before its columns are read."""
    return named(np.empty((0, table.n_columns or 0)), table)


# --- pandas ---------------------------------------------------------------------


def _read_pandas(X: Any) -> Table:
    columns = [_pandas_column(X.iloc[:, j]) for j in range(X.shape[1])]
    return Table(X.shape[0], columns, labels=list(X.columns), source="pandas")


def _pandas_column(series: Any) -> Column:
    import pandas as pd

    dtype = series.dtype
    name = str(dtype)
    if isinstance(dtype, pd.CategoricalDtype):
        return Column(CATEGORY, name, _once(lambda: (np.asarray(dtype.categories),
                                                     np.asarray(series.cat.codes, dtype=np.int64))))
    if isinstance(dtype, pd.ArrowDtype):
        return _arrow_column(series.array.__arrow_array__(), name)
    if isinstance(dtype, pd.PeriodDtype) or getattr(dtype, "kind", "") in "Mm":
        return Column(TEMPORAL, name, _unreadable)
    kind = getattr(dtype, "kind", "O")
    if kind in "biuf":
        return Column(NUMBER, name, lambda out: _fill(out, series.to_numpy(dtype=np.float64, na_value=np.nan)))
    if isinstance(dtype, pd.StringDtype) or (kind == "O" and isinstance(dtype, np.dtype)):
        return Column(TEXT, name, _once(lambda: series.to_numpy(dtype=object)))
    return Column(OTHER, name, _unreadable)


# --- polars ---------------------------------------------------------------------


def _read_polars(X: Any) -> Table:
    columns = [_polars_column(X.to_series(j)) for j in range(X.width)]
    return Table(X.height, columns, labels=list(X.columns), source="polars")


def _polars_column(series: Any) -> Column:
    import polars as pl

    dtype = series.dtype
    name = str(dtype)
    if dtype == pl.Enum:
        return Column(CATEGORY, name, _once(lambda: _enum_codes(series)))
    if dtype == pl.Categorical:
        return Column(CATEGORY, name, _once(lambda: _sorted_codes(series.cast(pl.String).to_numpy())))
    if dtype.is_temporal():
        return Column(TEMPORAL, name, _unreadable)
    if dtype.is_numeric() or dtype == pl.Boolean or dtype == pl.Null:
        return Column(NUMBER, name, lambda out: _polars_numbers(out, series))
    if dtype == pl.String or dtype == pl.Binary:
        return Column(TEXT, name, _once(lambda: np.asarray(series.to_numpy(), dtype=object)))
    return Column(OTHER, name, _unreadable)


def _enum_codes(series: Any) -> tuple[np.ndarray, np.ndarray]:
    categories = np.asarray(series.dtype.categories.to_list(), dtype=object)
    physical = series.to_physical()
    codes = physical.fill_null(0).to_numpy().astype(np.int64)
    if physical.null_count():
        codes[physical.is_null().to_numpy()] = -1
    return categories, codes


def _polars_numbers(out: np.ndarray, series: Any) -> None:
    import polars as pl

    # The cast rounds integers to the nearest double as NumPy does; nulls
    # become NaN.
    _fill(out, series.cast(pl.Float64).to_numpy())


# --- pyarrow --------------------------------------------------------------------


def _read_arrow(X: Any) -> Table:
    columns = [_arrow_column(X.column(j), str(X.schema.field(j).type)) for j in range(X.num_columns)]
    return Table(X.num_rows, columns, labels=list(X.schema.names), source="pyarrow")


def _arrow_column(values: Any, name: str) -> Column:
    import pyarrow as pa

    t = values.type
    if pa.types.is_dictionary(t):
        return Column(CATEGORY, name, _once(lambda: _dictionary_codes(values)))
    if pa.types.is_temporal(t):
        return Column(TEMPORAL, name, _unreadable)
    if pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_boolean(t) or pa.types.is_decimal(t) \
            or pa.types.is_null(t):
        return Column(NUMBER, name, lambda out: _arrow_numbers(out, values))
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_binary(t) \
            or pa.types.is_large_binary(t) or getattr(pa.types, "is_string_view", lambda _: False)(t):
        return Column(TEXT, name, _once(lambda: np.asarray(values.to_numpy(zero_copy_only=False), dtype=object)))
    return Column(OTHER, name, _unreadable)


def _arrow_numbers(out: np.ndarray, values: Any) -> None:
    import pyarrow as pa

    # Unchecked, so that integers beyond 2^53 round as NumPy rounds them;
    # nulls become NaN.
    _fill(out, values.cast(pa.float64(), safe=False).to_numpy(zero_copy_only=False))


def _dictionary_codes(values: Any) -> tuple[np.ndarray, np.ndarray]:
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(values, pa.ChunkedArray):
        # One dictionary for every chunk, so that a code means one category.
        values = pa.Table.from_arrays([values], names=["c"]).unify_dictionaries().column(0)
        chunks = values.chunks
    else:
        chunks = [values]
    if not chunks:
        return np.empty(0, dtype=object), np.empty(0, dtype=np.int64)
    categories = np.asarray(chunks[0].dictionary.to_numpy(zero_copy_only=False), dtype=object)
    codes = [np.asarray(pc.fill_null(chunk.indices, -1).to_numpy(zero_copy_only=False), dtype=np.int64)
             for chunk in chunks]
    return categories, np.concatenate(codes)


# --- scipy sparse and arrays ----------------------------------------------------


def _read_sparse(X: Any) -> Table:
    """The dense float64 matrix of a sparse X (implicit cells are zeros),
    filled one column at a time from its compressed-column form."""
    if X.ndim != 2:
        raise ValueError(f"X must be 2-dimensional, got a sparse array of shape {X.shape}")
    if X.dtype.kind not in "biuf":
        raise ValueError(f"sparse X holds {X.dtype} values; it must hold real numbers")
    n, d = X.shape
    out = allocate(n, d)  # before the compressed copy, which needs O(d) on top of the cells
    csc = X.tocsc(copy=True)
    csc.sum_duplicates()
    for j in range(d):
        start, stop = csc.indptr[j], csc.indptr[j + 1]
        column = out[:, j]
        column[:] = 0.0
        column[csc.indices[start:stop]] = csc.data[start:stop]
    return Table(n, [Column(NUMBER, "float64", _unreadable)] * d, matrix=out, source="sparse")


def _read_array(X: Any) -> Table:
    """A NumPy array or anything NumPy takes as one (a list). Numbers pass
    through to scikit-learn's validation; other columns are read as text,
    except dates and times."""
    try:
        A = np.asarray(X)
    except (TypeError, ValueError):
        return Table(0, None, passthrough=X)  # the validation names what is wrong
    if A.ndim != 2:
        return Table(0, None, passthrough=X)
    kind = A.dtype.kind
    if kind == "c":
        return Table(A.shape[0], None, passthrough=X)
    if kind in "biuf":
        columns = [Column(NUMBER, str(A.dtype), _array_reader(A, j)) for j in range(A.shape[1])]
        return Table(A.shape[0], columns, passthrough=X)
    column_kind = TEMPORAL if kind in "Mm" else TEXT
    columns = [Column(column_kind, str(A.dtype), _array_reader(A, j, text=True)) for j in range(A.shape[1])]
    return Table(A.shape[0], columns, passthrough=X)


def _array_reader(A: np.ndarray, j: int, text: bool = False) -> Callable[..., Any]:
    if text:
        return _once(lambda: np.asarray(A[:, j], dtype=object))
    return lambda out: _fill(out, A[:, j])


# --- shared ---------------------------------------------------------------------


def _fill(out: np.ndarray, values: np.ndarray) -> None:
    out[:] = values


def _sorted_codes(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The sorted distinct non-null values of an object array of strings and
    None, and each cell's position among them (-1 for None)."""
    present = np.array([v is not None for v in values.tolist()], dtype=bool)
    categories, inverse = np.unique(values[present].astype(str), return_inverse=True)
    codes = np.full(values.shape[0], -1, dtype=np.int64)
    codes[present] = inverse
    return np.asarray(categories.tolist(), dtype=object), codes


def _once(read: Callable[[], Any]) -> Callable[[], Any]:
    """`read`, computed on the first call only: a column's text or codes
    are asked for by several checks."""
    kept: list[Any] = []

    def cached() -> Any:
        if not kept:
            kept.append(read())
        return kept[0]

    return cached


def _unreadable(*_: Any) -> Any:
    raise AssertionError("the content of this column is never read")
