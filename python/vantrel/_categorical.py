"""Categorical columns: which columns are categorical, and their values as the
category codes the engine reads.

The engine takes a category as a code in a float64 cell (an integer >= 0, NaN
for missing). A column of pandas ``category`` dtype or of strings or other
objects is coded by the position of its value among the categories learned at
``fit`` (the pandas categories in their order, else the sorted distinct
values); those categories are kept on the estimator, so a pickle carries them,
and a value not among them codes as NaN at ``predict``, which sends it the
missing-value side of each split. A numeric categorical column passes its
values through as codes.
"""

from __future__ import annotations

from typing import Any

import numpy as np


def _is_frame(X: Any) -> bool:
    return hasattr(X, "dtypes") and hasattr(X, "columns") and hasattr(X, "iloc")


def _column_kind(column: Any) -> str:
    """'category', 'object' (strings, objects, booleans) or 'number'."""
    import pandas as pd

    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype):
        return "object"
    return "number"


def _columns(X: Any) -> tuple[list[Any], list[str], list[str] | None]:
    """The columns of X as 1-D sequences, their kinds, and their names (for a
    DataFrame with string names)."""
    if _is_frame(X):
        cols = [X.iloc[:, j] for j in range(X.shape[1])]
        names = [str(c) for c in X.columns] if all(isinstance(c, str) for c in X.columns) else None
        return cols, [_column_kind(c) for c in cols], names
    A = np.asarray(X)
    if A.ndim != 2:
        return [], [], None  # validate_data reports the shape
    kind = "number" if np.issubdtype(A.dtype, np.number) and A.dtype != np.bool_ else "object"
    return [A[:, j] for j in range(A.shape[1])], [kind] * A.shape[1], None


def resolve(declared: Any, X: Any, estimator_name: str) -> np.ndarray:
    """Boolean mask of the categorical columns of X for a ``categorical_features``
    value: "from_dtype" (the pandas ``category`` columns), None (none), or
    column indices, column names or a boolean mask as scikit-learn's
    HistGradientBoosting takes them. Raises ValueError naming what is wrong."""
    cols, kinds, names = _columns(X)
    d = len(cols)
    mask = np.zeros(d, dtype=bool)
    if declared is None:
        return mask
    if isinstance(declared, str):
        if declared != "from_dtype":
            raise ValueError(
                f"categorical_features of {estimator_name} must be 'from_dtype', None, or column indices, "
                f"names or a boolean mask; got {declared!r}"
            )
        mask[:] = [k == "category" for k in kinds]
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


def _missing(values: np.ndarray) -> np.ndarray:
    import pandas as pd

    return np.asarray(pd.isna(values), dtype=bool)


def _learn(column: Any, kind: str) -> np.ndarray | None:
    """The categories of one categorical column, or None for numeric codes."""
    if kind == "category":
        return np.asarray(column.cat.categories)
    if kind == "number":
        return None
    values = np.asarray(column, dtype=object)
    present = values[~_missing(values)]
    try:
        return np.asarray(sorted(set(present.tolist())), dtype=object)
    except TypeError:
        raise ValueError(
            "a categorical column mixes values that cannot be sorted (for example strings and numbers)"
        ) from None


def _code(column: Any, categories: np.ndarray | None) -> np.ndarray:
    """Category codes of one column: positions among `categories`, NaN for a
    missing or unknown value; numeric columns as they are."""
    if categories is None:
        return np.asarray(column, dtype=np.float64)
    values = np.asarray(column, dtype=object)
    index = {value: float(i) for i, value in enumerate(categories.tolist())}
    missing = _missing(values)
    return np.array([np.nan if m else index.get(v, np.nan) for v, m in zip(values.tolist(), missing)], dtype=np.float64)


def encode(X: Any, mask: np.ndarray, categories: list[np.ndarray | None] | None) -> tuple[Any, list[np.ndarray | None]]:
    """X with every categorical column (mask) replaced by its codes, as a
    float64 DataFrame (keeping the column names) or array. With `categories`
    None they are learned from X (at fit), else those are used (at predict).
    A non-categorical column of strings or other objects raises ValueError."""
    cols, kinds, _ = _columns(X)
    if not cols or len(cols) != mask.size or (not mask.any() and all(kind == "number" for kind in kinds)):
        return X, []
    for j, (kind, is_cat) in enumerate(zip(kinds, mask)):
        if is_cat or kind == "number":
            continue
        label = f"{X.columns[j]!r}" if _is_frame(X) else str(j)
        # Other unconvertible objects are left to scikit-learn's own error.
        if _is_frame(X) or _holds_strings(cols[j]):
            raise ValueError(
                f"column {label} holds {'categories' if kind == 'category' else 'strings or other non-numeric values'} "
                "but is not declared categorical: list it in categorical_features, or encode it as numbers"
            )
    learned: list[np.ndarray | None] = []
    out = np.empty((len(cols[0]), len(cols)), dtype=np.float64, order="F")
    k = 0
    for j, (column, kind) in enumerate(zip(cols, kinds)):
        if not mask[j]:
            try:
                out[:, j] = np.asarray(column, dtype=object if kind != "number" else None).astype(np.float64)
            except (TypeError, ValueError):
                return X, learned  # scikit-learn's validation names the value it cannot take
            continue
        cats = _learn(column, kind) if categories is None else categories[k]
        learned.append(cats)
        out[:, j] = _code(column, cats)
        k += 1
    if _is_frame(X):
        import pandas as pd

        return pd.DataFrame(out, columns=X.columns, index=X.index), learned
    return out, learned


def _holds_strings(column: Any) -> bool:
    return any(isinstance(v, (str, bytes)) for v in np.asarray(column, dtype=object).tolist())


def check_codes(X: np.ndarray, indices: list[int]) -> None:
    """Raises ValueError unless every non-NaN cell of the listed columns is an
    integer code from 0 to 2^31 - 1."""
    for j in indices:
        col = X[:, j]
        col = col[~np.isnan(col)]
        bad = col[(col < 0) | (col != np.floor(col)) | (col > 2**31 - 1)]
        if bad.size:
            raise ValueError(
                f"categorical column {j} holds {float(bad[0])!r}; category codes must be integers from 0 to 2^31 - 1 "
                "(or declare the column's values as categories with a pandas 'category' or string column)"
            )
