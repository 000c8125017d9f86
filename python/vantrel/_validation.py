"""Allowed values of every estimator parameter, checked at ``fit``.

The engine takes any value its types allow and, for some, falls back silently
or fails deep inside a fit; the estimators check each parameter first and name
it, scikit-learn style, together with what is allowed.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass
from typing import Any, Callable, Mapping

import numpy as np

_INT32 = (-(2**31), 2**31 - 1)


@dataclass(frozen=True)
class Interval:
    """A closed or open range of ints or finite reals."""

    kind: type  # numbers.Integral or numbers.Real
    low: float | None
    high: float | None
    closed: str = "both"  # "both", "left", "right" or "neither"

    def accepts(self, value: Any) -> bool:
        if isinstance(value, bool) or not isinstance(value, self.kind):
            return False
        if self.kind is numbers.Integral and not _INT32[0] <= value <= _INT32[1]:
            return False  # the engine stores 32-bit ints
        if self.kind is numbers.Real and not math.isfinite(value):
            return False
        if self.low is not None:
            if value < self.low or (value == self.low and self.closed in ("right", "neither")):
                return False
        if self.high is not None:
            if value > self.high or (value == self.high and self.closed in ("left", "neither")):
                return False
        return True

    def describe(self) -> str:
        name = "a 32-bit int" if self.kind is numbers.Integral else "a finite float"
        low_inclusive = self.closed in ("both", "left")
        high_inclusive = self.closed in ("both", "right")
        if self.low is None and self.high is None:
            return name
        if self.high is None:
            return f"{name} {'>=' if low_inclusive else '>'} {self.low!r}"
        if self.low is None:
            return f"{name} {'<=' if high_inclusive else '<'} {self.high!r}"
        left = "[" if low_inclusive else "("
        right = "]" if high_inclusive else ")"
        return f"{name} in {left}{self.low!r}, {self.high!r}{right}"


@dataclass(frozen=True)
class Options:
    """One of a fixed set of values."""

    values: tuple[Any, ...]

    def accepts(self, value: Any) -> bool:
        return any(isinstance(value, type(v)) and value == v for v in self.values)

    def describe(self) -> str:
        return "one of " + ", ".join(repr(v) for v in self.values)


@dataclass(frozen=True)
class Boolean:
    def accepts(self, value: Any) -> bool:
        return isinstance(value, (bool, np.bool_))

    def describe(self) -> str:
        return "a bool"


@dataclass(frozen=True)
class InstanceOf:
    """An instance of a class, described by ``label``."""

    kind: type | tuple[type, ...]
    label: str

    def accepts(self, value: Any) -> bool:
        return isinstance(value, self.kind)

    def describe(self) -> str:
        return self.label


Constraint = Any  # Interval | Options | Boolean | InstanceOf


def _int(low: int | None = None, high: int | None = None) -> Interval:
    return Interval(numbers.Integral, low, high)


def _real(low: float | None, high: float | None, closed: str = "both") -> Interval:
    return Interval(numbers.Real, low, high, closed)


# Each parameter maps to the constraints of which one must hold.
PARAMETER_CONSTRAINTS: dict[str, tuple[Constraint, ...]] = {
    "n_rounds": (_int(0),),
    "learning_rate": (_real(0.0, 1.0, "right"),),
    "max_depth": (_int(0, 29),),
    "min_samples_leaf": (_int(1),),
    "reduce_ratio": (_real(0.0, 1.0, "right"),),
    "expand_ratio": (_real(0.0, 1000.0),),
    "y_weight": (_real(0.0, None),),
    "adaptive_y_weight": (Boolean(),),
    "refit_interval": (_int(),),
    "auto_noise": (Boolean(),),
    "noise_guard": (Boolean(),),
    "refit_noise_floor": (_real(0.0, 1.0),),
    "auto_expand": (Boolean(),),
    "min_train_samples": (_int(0),),
    # Positive bandwidths reach the geometry model as "%f" text, so six decimals.
    "bandwidth": (_real(None, 0.0), _real(1e-6, 1e6)),
    "selective_target": (Boolean(),),
    "selective_k_pairs": (_int(),),
    "d_geom_threshold": (_int(),),
    "residual_correct_lambda": (_real(0.0, None),),
    "blend_cross_term": (Boolean(),),
    "syn_partition_correct": (Boolean(),),
    "y_geom_coupling": (_real(0.0, 1.0),),
    "zolbin_min_samples_leaf": (_int(),),
    "zolbin_n_partitions": (_int(),),
    "n_bins": (_int(2, 256),),
    "partitioner": (Options(("zolbin", "brinna", "fastzolbin", "fastbrinna", "pyramid_brinna")),),
    "reduce_method": (Options(("variance", "centroid_fps", "medoid_fps", "stratified", "orthant_stratified")),),
    "generation_strategy": (
        Options(("epanechnikov", "multivariate_kde", "bootstrap", "copula", "simplex_mixup", "laplace", "auto")),
    ),
    "adaptive_reduce_ratio": (Boolean(),),
    # Blocks of one row leave the geometry model nothing to measure.
    "sample_block_n": (_int(None, 0), _int(2)),
    "leave_last_block_out": (Boolean(),),
    # scikit-learn's meaning: None or a generator gives a seed drawn at each fit.
    "random_state": (
        Options((None,)),
        _int(),
        InstanceOf(np.random.RandomState, "a numpy RandomState"),
        InstanceOf(np.random.Generator, "a numpy Generator"),
    ),
    "variance_weighted": (Boolean(),),
    # scikit-learn's meaning: None or -1 every core, -2 all but one; 0 is not a count.
    "n_jobs": (Options((None,)), _int(None, -1), _int(1)),
    "distinct_value_bins": (Boolean(),),
    "split_strategy": (Options(("random", "best")),),
    "fixed_point_histograms": (Boolean(),),
    # None: no leaf budget (depth-wise trees); a budget holds at least two leaves, as scikit-learn's.
    "max_leaf_nodes": (Options((None,)), _int(2)),
    "loss": (
        Options(("squared_error", "absolute_error", "huber", "quantile", "poisson", "gamma", "tweedie")),
    ),
    "alpha": (_real(0.0, 1.0, "neither"),),
    "quantile": (_real(0.0, 1.0, "neither"),),
    "power": (_real(1.0, 2.0, "neither"),),
    # The regressor's: a callable (y_true, y_pred) -> (grad, hess), or None for the loss named by ``loss``.
    "objective": (Options((None,)), InstanceOf(Callable, "a callable (y_true, y_pred) -> (grad, hess)")),
    "subsample": (_real(0.0, 1.0, "right"),),
    "max_features": (_real(0.0, 1.0, "right"),),
    # The sets' features are checked against X at fit (_interactions.py).
    "interaction_cst": (
        Options((None, "pairwise", "no_interactions")),
        InstanceOf((list, tuple), "a list or tuple of sets of features"),
    ),
    "second_order": (Boolean(),),
    "reg_lambda": (_real(0.0, None),),
    "min_child_weight": (_real(0.0, None),),
    "min_split_gain": (_real(0.0, None),),
    # 0 silent, 1 a progress bar, 2 and more a line of scores every few rounds; False and True are 0 and 1.
    # The directions are checked against X at fit (_monotonic.py).
    "monotonic_cst": (
        Options((None,)),
        InstanceOf((list, tuple, np.ndarray, dict), "an array-like of -1, 0 or 1 or a dict"),
    ),
    "verbose": (Boolean(), _int(0)),
    "early_stopping": (Options(("auto",)), Boolean()),
    "validation_fraction": (Options((None,)), _real(0.0, 1.0, "neither")),
    "n_iter_no_change": (_int(1),),
    "tol": (_real(0.0, None),),
    "warm_start": (Boolean(),),
    # The classifier's; the classes a dict names are checked against y at fit.
    "class_weight": (Options((None, "balanced")), InstanceOf(dict, "a dict {class: weight}")),
    "importance_type": (Options(("gain", "split")),),
}


class InvalidParameterError(ValueError, TypeError):
    """A parameter value outside what the estimator accepts. Both a ValueError
    and a TypeError, as scikit-learn's own, since a value can fail either way."""


def validate_parameters(estimator_name: str, params: Mapping[str, Any]) -> None:
    """Raises InvalidParameterError naming the first parameter of ``params`` whose value
    meets none of its constraints, and what is allowed."""
    for name, constraints in PARAMETER_CONSTRAINTS.items():
        if name not in params:
            continue
        value = params[name]
        if any(c.accepts(value) for c in constraints):
            continue
        allowed = " or ".join(c.describe() for c in constraints)
        raise InvalidParameterError(
            f"The {name!r} parameter of {estimator_name} must be {allowed}. Got {value!r} instead."
        )


def validate_sample_weight(sample_weight: Any, n_samples: int) -> np.ndarray | None:
    """``sample_weight`` as float64 of shape (n_samples,), or None for none:
    finite, non-negative and not all zero (a ValueError says which)."""
    if sample_weight is None:
        return None
    try:
        w = np.asarray(sample_weight, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError("sample_weight must be an array of numbers") from None
    except OverflowError:
        raise ValueError("sample_weight contains a number too large for float64") from None
    if w.ndim != 1:
        raise ValueError(f"sample_weight must be 1-D, got shape {w.shape}")
    if w.shape[0] != n_samples:
        raise ValueError(f"sample_weight has {w.shape[0]} entries but X has {n_samples} rows")
    if not np.isfinite(w).all():
        raise ValueError("sample_weight contains NaN or infinity")
    if (w < 0).any():
        raise ValueError("sample_weight must be >= 0")
    if not (w > 0).any():
        raise ValueError("sample_weight must not be all zero")
    return w
