"""One fit's monitoring: its evaluation sets and metrics, the scores of every
round (``evals_result_``), early stopping on the first evaluation set, the
user's callbacks, and what the progress display shows.

The engine keeps the raw scores of every evaluation set up to date round by
round and hands them over after each round (``fit_monitored``); the metrics
are computed here from those raw scores, which equal the staged raw scores
of the fitted model bit for bit.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Protocol, Sequence

import numpy as np

from . import _metrics
from ._callbacks import CallbackEnv, Evaluation, _EarlyStopping


@dataclass(frozen=True)
class EvalSet:
    """An evaluation set ready for the engine: X coded like the training
    rows, y (class codes for classifiers) and the weights, or None."""

    name: str
    X: np.ndarray
    y: np.ndarray
    w: np.ndarray | None


class Display(Protocol):
    """What shows a fit's progress: the latest score after each round and a
    closing summary."""

    def show(
        self, done: int, results: list[Evaluation], train_score: float | None, validation_score: float | None
    ) -> None: ...

    def close(self, summary: str | None = None) -> None: ...


def should_stop(scores: Sequence[float], n_iter_no_change: int, tol: float) -> bool:
    """The engine's early-stopping rule (higher scores are better; the first
    is the base scores'): more than n_iter_no_change scores, and none of the
    last n_iter_no_change beats the one before them by more than tol."""
    if len(scores) <= n_iter_no_change:
        return False
    reference = scores[-n_iter_no_change - 1]
    return all(not s > reference + tol for s in scores[-n_iter_no_change:])


def best_round(scores: Sequence[float] | np.ndarray, higher_better: bool) -> int:
    """The 1-based round of the best of per-round scores (the first of equal
    ones), 0 for none."""
    if len(scores) == 0:
        return 0
    values = np.asarray(scores, dtype=np.float64)
    return int(np.argmax(values) if higher_better else np.argmin(values)) + 1


class FitMonitor:
    """Follows one fit round by round through ``on_round``, the engine's
    watcher: records the scores of the evaluation sets, decides early
    stopping on the first set's first metric when asked (``stopping`` =
    (n_iter_no_change, tol)), runs the callbacks and feeds the display.
    ``stop_reason`` says why it asked the fit to end."""

    def __init__(
        self,
        estimator: Any,
        n_rounds: int,
        sets: list[EvalSet],
        metrics: list[Any],
        callbacks: Sequence[Callable[[CallbackEnv], Any]],
        stopping: tuple[int, float] | None,
        display: Display | None,
    ) -> None:
        self.estimator = estimator
        self.n_rounds = n_rounds
        self.sets = sets
        self.metrics = metrics
        self.callbacks = list(callbacks)
        self.stopping = stopping
        self.display = display
        self.evals_result: dict[str, dict[str, list[float]]] = {s.name: {} for s in sets}
        # The first set's first metric, signed so that higher is better, from
        # the base scores on: what early stopping on that set watches.
        self.first_scores: list[float] = []
        self.first_label: str | None = None
        self.first_metric: str | None = None
        self.first_higher_better = False
        self.rounds = 0
        self.stop_reason: str | None = None

    def on_round(
        self, rounds: int, raw: list[np.ndarray], train_score: float | None, validation_score: float | None
    ) -> bool:
        self.rounds = rounds
        if rounds == 0:
            if self.stopping is not None:  # the base scores' score, validation_score_[0]
                first = self.sets[0]
                self._watch_first(self.metrics[0].evaluate(first.y, raw[0], first.w)[0])
            return False
        results: list[Evaluation] = []
        for s, scores in zip(self.sets, raw):
            for metric, value, higher in self._evaluate(s, scores):
                self.evals_result[s.name].setdefault(metric, []).append(value)
                results.append((s.name, metric, value, higher))
        if results:
            self.first_metric, self.first_higher_better = results[0][1], results[0][3]
        stop = False
        if self.stopping is not None:
            self._watch_first(results[0][1:])
            n_iter_no_change, tol = self.stopping
            if should_stop(self.first_scores, n_iter_no_change, tol):
                self.stop_reason = f"no improvement of {self.first_label} in {n_iter_no_change} rounds"
                stop = True
        env = CallbackEnv(self.estimator, rounds, self.n_rounds, results, self.evals_result)
        for callback in self.callbacks:
            if callback(env):
                if not stop:
                    reason = getattr(callback, "stop_reason", None)
                    self.stop_reason = reason or f"the callback {callback!r} asked to stop"
                stop = True
        if self.display is not None:
            self.display.show(rounds, results, train_score, validation_score)
        return stop

    def _evaluate(self, s: EvalSet, raw: np.ndarray) -> list[_metrics.Result]:
        return [result for metric in self.metrics for result in metric.evaluate(s.y, raw, s.w)]

    def _watch_first(self, first: tuple[str, float, bool]) -> None:
        metric, value, higher = first
        self.first_label = f"{self.sets[0].name} {metric}"
        self.first_scores.append(value if higher else -value)

    def best_iteration(self) -> int | None:
        """The best round by what decided the stopping: a built-in
        early_stopping callback, else the first set's first metric; None
        without evaluation sets."""
        for callback in self.callbacks:
            if isinstance(callback, _EarlyStopping) and callback.best_iteration is not None:
                return callback.best_iteration
        if not self.sets:
            return None
        if self.first_metric is None:
            return 0
        return best_round(self.evals_result[self.sets[0].name][self.first_metric], self.first_higher_better)
