"""Evaluation metrics of the estimators' monitoring, under LightGBM's names,
computed from the raw scores the engine keeps for each evaluation set."""

from __future__ import annotations

import inspect
import numbers
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np

import _vantrel_cpp

# Tasks: what the raw scores of a fit mean. A log-link regression (poisson,
# gamma, tweedie) predicts exp(raw): its metrics are the regression's, of
# those predictions.
REGRESSION, BINARY, MULTICLASS = "regression", "binary", "multiclass"
LOG_REGRESSION = "log-link regression"

# One result of a metric: (metric name, value, is_higher_better), as
# LightGBM's evaluation functions return them.
Result = tuple[str, float, bool]


def _mean(values: np.ndarray, w: np.ndarray | None) -> float:
    return float(np.average(values, weights=w)) if w is not None else float(values.mean())


def _l2(y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> float:
    return _mean((y - raw) ** 2, w)


def _l1(y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> float:
    return _mean(np.abs(y - raw), w)


def _rmse(y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> float:
    return float(np.sqrt(_l2(y, raw, w)))


def _binary_logloss(y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> float:
    # -log p of the true class is log(1 + e^-raw) for class 1, log(1 + e^raw) for 0.
    return _mean(np.logaddexp(0.0, np.where(y == 1, -raw, raw)), w)


def _multi_logloss(y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> float:
    top = raw.max(axis=1)
    log_sum = top + np.log(np.exp(raw - top[:, None]).sum(axis=1))
    return _mean(log_sum - raw[np.arange(raw.shape[0]), y.astype(np.intp)], w)


def _error(y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> float:
    # The labels predict() gives: P(1) >= 0.5, or the class of the largest score.
    return _mean((_vantrel_cpp.labels_from_raw(raw) != y).astype(np.float64), w)


def _auc(y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> float:
    """Area under the ROC curve: the (weighted) chance that a row of class 1
    scores above one of class 0, ties counting half."""
    order = np.argsort(raw)  # the order within a run of equal scores does not matter
    scores = raw[order]
    if w is None:
        positive = (y[order] == 1).astype(np.float64)
        negative = 1.0 - positive
    else:
        weight = w[order]
        positive = np.where(y[order] == 1, weight, 0.0)
        negative = weight - positive
    # Last position of each run of equal scores, and each run's totals.
    ends = np.append(np.flatnonzero(np.diff(scores)), scores.size - 1)
    run_pos = np.diff(np.cumsum(positive)[ends], prepend=0.0)
    run_neg = np.diff(np.cumsum(negative)[ends], prepend=0.0)
    below = np.cumsum(run_neg) - run_neg
    return float(np.sum(run_pos * (below + 0.5 * run_neg)) / (run_pos.sum() * run_neg.sum()))


@dataclass(frozen=True)
class Metric:
    """A named metric of raw scores: compute(y, raw, w) with y the targets
    (class codes for classifiers), raw (n,) or (n, K), w the weights or None."""

    name: str
    higher_better: bool
    compute: Callable[[np.ndarray, np.ndarray, np.ndarray | None], float]

    def evaluate(self, y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> list[Result]:
        return [(self.name, self.compute(y, raw, w), self.higher_better)]


_BUILT_IN: dict[str, tuple[dict[str, Metric], dict[str, str]]] = {
    REGRESSION: (
        {m.name: m for m in (Metric("l2", False, _l2), Metric("l1", False, _l1), Metric("rmse", False, _rmse))},
        {"mse": "l2", "mean_squared_error": "l2", "regression": "l2", "regression_l2": "l2",
         "mae": "l1", "mean_absolute_error": "l1", "regression_l1": "l1",
         "root_mean_squared_error": "rmse", "l2_root": "rmse"},
    ),
    BINARY: (
        {m.name: m for m in (Metric("binary_logloss", False, _binary_logloss),
                             Metric("binary_error", False, _error), Metric("auc", True, _auc))},
        {"logloss": "binary_logloss", "binary": "binary_logloss", "error": "binary_error"},
    ),
    MULTICLASS: (
        {m.name: m for m in (Metric("multi_logloss", False, _multi_logloss), Metric("multi_error", False, _error))},
        {"logloss": "multi_logloss", "multiclass": "multi_logloss", "softmax": "multi_logloss",
         "error": "multi_error"},
    ),
}

DEFAULT_METRIC = {REGRESSION: "l2", LOG_REGRESSION: "l2", BINARY: "binary_logloss", MULTICLASS: "multi_logloss"}


def _of_exp(metric: Metric) -> Metric:
    """metric of the predictions exp(raw) of a log-link regression."""
    return Metric(metric.name, metric.higher_better, lambda y, raw, w: metric.compute(y, np.exp(raw), w))


_BUILT_IN[LOG_REGRESSION] = ({name: _of_exp(m) for name, m in _BUILT_IN[REGRESSION][0].items()},
                             _BUILT_IN[REGRESSION][1])


class CallableMetric:
    """A user's metric func(y_true, y_pred) or func(y_true, y_pred, weight),
    as LightGBM takes them: y_pred holds predictions (regression), P(class 1)
    (two classes) or (n, K) probabilities; y_true the targets or class codes.
    It returns (name, value, is_higher_better) or a list of such tuples."""

    def __init__(self, func: Callable[..., Any], task: str) -> None:
        self.func = func
        self.task = task
        try:
            parameters = inspect.signature(func).parameters.values()
            positional = [p for p in parameters if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
            self.takes_weight = len(positional) >= 3 or any(p.kind is p.VAR_POSITIONAL for p in parameters)
        except (TypeError, ValueError):  # no signature to read: pass the weights
            self.takes_weight = True

    def evaluate(self, y: np.ndarray, raw: np.ndarray, w: np.ndarray | None) -> list[Result]:
        if self.task == REGRESSION:
            y_pred = raw
        elif self.task == LOG_REGRESSION:
            y_pred = np.exp(raw)
        else:
            proba = _vantrel_cpp.probabilities_from_raw(raw)
            y_pred = proba[:, 1] if self.task == BINARY else proba
        answer = self.func(y, y_pred, w) if self.takes_weight else self.func(y, y_pred)
        results = [answer] if isinstance(answer, tuple) else answer
        checked: list[Result] = []
        for result in results if isinstance(results, list) else [results]:
            if not (
                isinstance(result, tuple)
                and len(result) == 3
                and isinstance(result[0], str)
                and isinstance(result[1], numbers.Real)
            ):
                raise TypeError(
                    f"the eval_metric {getattr(self.func, '__name__', self.func)!r} must return "
                    f"(name, value, is_higher_better) or a list of them; got {answer!r}"
                )
            checked.append((result[0], float(result[1]), bool(result[2])))
        return checked


def resolve(eval_metric: Any, task: str, estimator_name: str) -> list[Metric | CallableMetric]:
    """The metrics eval_metric names, in its order: None (the task's
    default), a name, a callable, or a list of names and callables. Raises
    ValueError for a name that is not a metric of the task."""
    if eval_metric is None:
        eval_metric = DEFAULT_METRIC[task]
    given: Sequence[Any] = [eval_metric] if isinstance(eval_metric, str) or callable(eval_metric) else eval_metric
    if isinstance(given, (str, bytes)) or not isinstance(given, Sequence) or len(given) == 0:
        raise ValueError(
            f"eval_metric must be a metric name, a callable or a non-empty list of them; got {eval_metric!r}"
        )
    metrics, aliases = _BUILT_IN[task]
    chosen: list[Metric | CallableMetric] = []
    for entry in given:
        if callable(entry):
            chosen.append(CallableMetric(entry, task))
            continue
        if not isinstance(entry, str):
            raise ValueError(f"eval_metric entries must be metric names or callables; got {entry!r}")
        name = aliases.get(entry, entry)
        if name not in metrics:
            raise ValueError(_unknown_metric(entry, task, estimator_name))
        if all(not isinstance(m, Metric) or m.name != name for m in chosen):
            chosen.append(metrics[name])
    return chosen


def _unknown_metric(name: str, task: str, estimator_name: str) -> str:
    choices = ", ".join(_BUILT_IN[task][0])
    for other in (BINARY, MULTICLASS):
        metrics, aliases = _BUILT_IN[other]
        if task in (BINARY, MULTICLASS) and other != task and aliases.get(name, name) in metrics:
            this = "two classes" if task == BINARY else "more than two classes"
            return f"eval_metric {name!r} does not apply to a fit of {this}; choose from {choices} or pass a callable"
    return f"eval_metric {name!r} is not a metric of {estimator_name}; choose from {choices} or pass a callable"
