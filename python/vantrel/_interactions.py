"""The ``interaction_cst`` parameter as the engine takes it: sets of column indices.

The estimators accept what scikit-learn's histogram gradient boosting accepts:
None, ``"pairwise"``, ``"no_interactions"`` or a list or tuple of sets
(lists, tuples, sets) of column indices; and, as XGBoost does, column names
when X has them. The engine adds the columns no set names as one more set.
"""

from __future__ import annotations

import itertools
import numbers
from typing import Any, Sequence

SHORTHANDS = ("pairwise", "no_interactions")


def resolve(value: Any, n_features: int | None, feature_names: Sequence[str] | None) -> list[list[int]]:
    """The engine's interaction sets for ``value`` over X's columns: each set
    as ascending indices. ``n_features`` (None before a fit) is needed by the
    shorthands, ``feature_names`` by names; ValueError names what does not fit."""
    if value is None:
        return []
    if isinstance(value, str):
        if n_features is None:
            raise ValueError(f"interaction_cst={value!r} needs the columns of X; it is resolved at fit")
        if value == "pairwise":
            return [list(pair) for pair in itertools.combinations(range(n_features), 2)]
        return [[i] for i in range(n_features)]
    sets = []
    for group in value:
        if isinstance(group, (str, bytes)) or not _is_iterable(group):
            raise ValueError(
                "interaction_cst must be a list or tuple of sets of features (lists, tuples or sets), "
                f"got the entry {group!r}"
            )
        sets.append(sorted({_column(feature, n_features, feature_names) for feature in group}))
    return sets


def _is_iterable(group: Any) -> bool:
    try:
        iter(group)
    except TypeError:
        return False
    return True


def _column(feature: Any, n_features: int | None, feature_names: Sequence[str] | None) -> int:
    """The column index of one feature of a set: an index or a column name."""
    if isinstance(feature, str):
        if feature_names is None:
            if n_features is None:
                raise ValueError(f"interaction_cst names the feature {feature!r}; names are resolved at fit")
            raise ValueError(f"interaction_cst names the feature {feature!r}, but X has no column names")
        names = list(feature_names)
        if feature not in names:
            raise ValueError(f"interaction_cst names the feature {feature!r}, which is not a column of X")
        return names.index(feature)
    if isinstance(feature, bool) or not isinstance(feature, numbers.Integral):
        raise ValueError(f"interaction_cst holds {feature!r}; features are column indices or column names")
    index = int(feature)
    if n_features is not None and not 0 <= index < n_features:
        raise ValueError(
            f"interaction_cst holds the feature index {index}, outside the columns of X "
            f"(0 to {n_features - 1})"
        )
    if n_features is None and not 0 <= index < 2**31:
        raise ValueError(f"interaction_cst holds the feature index {index}, which is not a column index")
    return index
