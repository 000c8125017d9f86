"""Categorical columns: which columns are categorical, and their values as the
category codes the engine reads.

The engine takes a category as a code in a float64 cell (an integer >= 0, NaN
for missing). A column of categories (pandas ``category``, polars
``Categorical`` / ``Enum``, arrow dictionary-encoded) or of strings or other
objects is coded by the position of its value among the categories learned at
``fit`` (a pandas, ``Enum`` or arrow column's categories in their order, else
the sorted distinct values); those categories are kept on the estimator, so a
pickle carries them, and a value not among them codes as NaN at ``predict``,
which sends it the missing-value side of each split. A numeric categorical
column passes its values through as codes. Reading the table itself is
``_tabular``'s.
"""

from __future__ import annotations

import sys
from typing import Any, Callable

import numpy as np

from . import _tabular
from ._tabular import CATEGORY, NUMBER, OTHER, TEMPORAL, TEXT

# Categories one column may hold (the engine's bin codes keep one for missing).
MAX_CATEGORIES = 255


def resolve(declared: Any, X: Any, estimator_name: str) -> np.ndarray:
    """Boolean mask of the categorical columns of X for a ``categorical_features``
    value: "from_dtype" (the columns of categories), None (none), or column
    indices, column names or a boolean mask as scikit-learn's
    HistGradientBoosting takes them. Raises ValueError naming what is wrong."""
    table = _tabular.read(X)
    columns = table.columns or []
    d = len(columns)
    labels = table.labels
    names = [str(c) for c in labels] if labels is not None and all(isinstance(c, str) for c in labels) else None
    mask = np.zeros(d, dtype=bool)
    if declared is None:
        return mask
    if isinstance(declared, str):
        if declared != "from_dtype":
            raise ValueError(
                f"categorical_features of {estimator_name} must be 'from_dtype', None, or column indices, "
                f"names or a boolean mask; got {declared!r}"
            )
        mask[:] = [c.kind == CATEGORY for c in columns]
        return mask
    items = np.asarray(declared)
    if items.ndim != 1:
        raise ValueError("categorical_features must be a 1-D list of indices, names or booleans")
    if items.size == 0:
        return mask
    if items.dtype.kind == "b":
        if items.size != d:
            raise ValueError(f"categorical_features as a boolean mask needs {d} entries, got {items.size}")
        return items.astype(bool)
    if items.dtype.kind in "iu":
        for j in items.tolist():
            if not -d <= j < d:
                raise ValueError(f"categorical_features names column {j}, but X has {d} columns")
            mask[j] = True
        return mask
    if items.dtype.kind in "UO":
        if names is None:
            raise ValueError("categorical_features names columns, which needs a DataFrame with string column names")
        for name in items.tolist():
            if name not in names:
                raise ValueError(f"categorical_features names the column {name!r}, which X does not have")
            mask[names.index(name)] = True
        return mask
    raise ValueError("categorical_features must hold column indices, names or booleans")


def encode(X: Any, mask: np.ndarray, categories: list[np.ndarray | None] | None) -> tuple[Any, list[np.ndarray | None]]:
    """X as the float64 matrix the engine reads (in a frame keeping the column
    labels, if X had them), every categorical column (mask) replaced by its
    codes. With `categories` None they are learned from X (at fit) and the
    codes checked, else those are used (at predict). A numeric array without
    categorical columns, or an X that is not a table of mask.size columns, is
    returned as it is, for scikit-learn's validation. Raises ValueError naming
    a column that cannot be read as numbers or categories."""
    table = _tabular.read(X)
    columns = table.columns
    if columns is None or len(columns) != mask.size:
        return table.passthrough if table.passthrough is not None else X, []
    if table.matrix is not None:  # numbers only, codes included
        if categories is None:
            check_codes(table.matrix, np.flatnonzero(mask).tolist(), table.label)
        return _tabular.named(table.matrix, table), [None] * int(mask.sum())
    if table.passthrough is not None and not mask.any() and all(c.kind == NUMBER for c in columns):
        return table.passthrough, []
    _check_kinds(table, mask)
    out = _tabular.allocate(table.n_rows, len(columns))
    learned: list[np.ndarray | None] = []
    for j, column in enumerate(columns):
        if not mask[j]:
            if column.kind == NUMBER:
                column.read(out[:, j])  # straight into the matrix
                continue
            try:  # objects of an array that are not strings: numbers, if they convert
                out[:, j] = column.read().astype(np.float64)
            except (TypeError, ValueError):
                return table.passthrough, learned  # scikit-learn's validation names the value it cannot take
            continue
        cats = _learn(column, table.label(j)) if categories is None else categories[len(learned)]
        learned.append(cats)
        out[:, j] = _code(column, cats, table.label(j), table.n_rows)
    if categories is None:
        check_codes(out, np.flatnonzero(mask).tolist(), table.label)
    return _tabular.named(out, table), learned


def _check_kinds(table: _tabular.Table, mask: np.ndarray) -> None:
    """Raises ValueError for the first column that is neither numbers nor,
    declared categorical, categories or text."""
    for j, column in enumerate(table.columns or []):
        label = table.label(j)
        if column.kind == TEMPORAL:
            raise ValueError(
                f"column {label} holds dates or times ({column.dtype}), which are not numbers: convert it first, "
                "for example to the days since a fixed date (a duration to its seconds or days), or to its parts "
                "(year, month, day of the week) as numeric columns of their own"
            )
        if column.kind == OTHER:
            raise ValueError(
                f"column {label} holds {column.dtype} values, which are neither numbers nor categories: "
                "convert it to numbers"
            )
        if mask[j]:
            continue
        if column.kind == CATEGORY:
            raise ValueError(
                f"column {label} holds categories but is not declared categorical: list it in "
                "categorical_features, or encode it as numbers"
            )
        # Objects of an array that are not strings are left to the float conversion.
        if column.kind == TEXT and (table.source != "array" or _holds_strings(column.read())):
            raise ValueError(
                f"column {label} holds strings or other non-numeric values but is not declared categorical: "
                "list it in categorical_features, or encode it as numbers"
            )


def _missing(values: np.ndarray) -> np.ndarray:
    pd = sys.modules.get("pandas")
    if pd is not None:
        return np.asarray(pd.isna(values), dtype=bool)
    return np.array([v is None or (isinstance(v, (float, np.floating)) and v != v) for v in values.tolist()],
                    dtype=bool)


def _learn(column: _tabular.Column, label: str) -> np.ndarray | None:
    """The categories of one categorical column, or None for numeric codes."""
    if column.kind == CATEGORY:
        categories, _ = column.read()
        return categories
    if column.kind == NUMBER:
        return None
    values = column.read()
    present = values[~_missing(values)]
    try:
        return np.asarray(sorted(set(present.tolist())), dtype=object)
    except TypeError:
        raise ValueError(
            f"categorical column {label} mixes values that cannot be sorted (for example strings and numbers)"
        ) from None


def _code(column: _tabular.Column, categories: np.ndarray | None, label: str, n_rows: int) -> np.ndarray:
    """Category codes of one column: positions among `categories`, NaN for a
    missing or unknown value; for a column fitted as numeric codes
    (categories None), its numbers."""
    if column.kind == NUMBER:
        values = np.empty(n_rows, dtype=np.float64)
        column.read(values)
        if categories is None:
            return values
        index = _index(categories)
        return np.array([index.get(v, np.nan) for v in values.tolist()], dtype=np.float64)
    if column.kind == CATEGORY:
        levels, codes = column.read()
        if categories is None:
            lookup = _as_codes(levels, label)
        else:
            index = _index(categories)
            lookup = np.array([index.get(v, np.nan) for v in levels.tolist()], dtype=np.float64)
        out = np.full(n_rows, np.nan)
        present = codes >= 0
        out[present] = lookup[codes[present]]
        return out
    values = column.read()
    missing = _missing(values)
    if categories is None:
        return _as_codes(np.where(missing, np.nan, values), label)
    index = _index(categories)
    return np.array([np.nan if m else index.get(v, np.nan) for v, m in zip(values.tolist(), missing)],
                    dtype=np.float64)


def _index(categories: np.ndarray) -> dict[Any, float]:
    return {value: float(i) for i, value in enumerate(categories.tolist())}


def _as_codes(values: np.ndarray, label: str) -> np.ndarray:
    """The values of a column fitted as numeric codes; strings are never
    parsed as numbers."""
    if _holds_strings(values):
        raise ValueError(
            f"categorical column {label} was fitted as numeric codes but now holds strings or categories of "
            "strings: give it as numbers, as at fit"
        )
    return np.asarray(values, dtype=np.float64)


def _holds_strings(values: Any) -> bool:
    return any(isinstance(v, (str, bytes)) for v in np.asarray(values, dtype=object).tolist())


def check_codes(X: np.ndarray, indices: list[int], label: Callable[[int], str] = str) -> None:
    """Raises ValueError unless every non-NaN cell of the listed columns is an
    integer code from 0 to 2^31 - 1 and each column holds at most
    MAX_CATEGORIES distinct codes; ``label`` names a column by its index."""
    for j in indices:
        col = X[:, j]
        col = col[~np.isnan(col)]
        bad = col[(col < 0) | (col != np.floor(col)) | (col > 2**31 - 1)]
        if bad.size:
            raise ValueError(
                f"categorical column {label(j)} holds {float(bad[0])!r}; category codes must be integers from 0 "
                "to 2^31 - 1 (or declare the column's values as categories with a pandas 'category' or string "
                "column)"
            )
        count = np.unique(col).size
        if count > MAX_CATEGORIES:
            raise ValueError(
                f"categorical column {label(j)} has {count} categories; at most {MAX_CATEGORIES} are supported: "
                "encode it as numbers (for example ordinal or target encoding) or merge rare categories"
            )
