"""The ``monotonic_cst`` parameter as the engine takes it: one direction per column.

The estimators accept what scikit-learn's histogram gradient boosting accepts,
with its rules and messages: None, an array-like of -1, 0 or 1 (one per
feature, by position), or a dict from column names of X to -1, 0 or 1 (the
columns it leaves out are free).
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np


def resolve(
    value: Any, n_features: int | None, feature_names: Sequence[str] | None, estimator: str
) -> list[int]:
    """The engine's directions for ``value`` over X's columns (empty for
    None). ``n_features`` (None before a fit) is needed by every other value,
    ``feature_names`` by a dict; ValueError names what does not fit."""
    if value is None:
        return []
    if n_features is None:
        raise ValueError("monotonic_cst needs the columns of X; it is resolved at fit")
    if isinstance(value, dict):
        return _by_name(value, n_features, feature_names, estimator)
    if isinstance(value, (str, bytes)):
        raise ValueError(f"monotonic_cst must be an array-like of -1, 0 or 1 or a dict, got {value!r}")
    cst = np.asarray(value)
    if cst.ndim != 1 or cst.dtype == object:
        raise ValueError(f"monotonic_cst must be a 1-D array-like of -1, 0 or 1, got {value!r}")
    unexpected = np.setdiff1d(cst, [-1, 0, 1])
    if unexpected.shape[0]:
        raise ValueError(
            f"monotonic_cst must be an array-like of -1, 0 or 1. Observed values: {unexpected.tolist()}."
        )
    if cst.shape[0] != n_features:
        raise ValueError(f"monotonic_cst has shape {cst.shape} but the input data X has {n_features} features.")
    return [int(v) for v in cst]


def _by_name(
    value: dict, n_features: int, feature_names: Sequence[str] | None, estimator: str
) -> list[int]:
    if feature_names is None:
        raise ValueError(
            f"{estimator} was not fitted on data with feature names. Pass monotonic_cst as an integer array "
            "instead."
        )
    names = list(feature_names)
    unexpected = sorted(set(value) - set(names), key=str)
    if unexpected:
        shown = unexpected[:5] + (["..."] if len(unexpected) > 5 else [])
        raise ValueError(f"monotonic_cst contains {len(unexpected)} unexpected feature names: {shown}.")
    cst = [0] * n_features
    for i, name in enumerate(names):
        if name in value:
            direction = value[name]
            if isinstance(direction, bool) or direction not in (-1, 0, 1):
                raise ValueError(f"monotonic_cst['{name}'] must be either -1, 0 or 1. Got {direction!r}.")
            cst[i] = int(direction)
    return cst
