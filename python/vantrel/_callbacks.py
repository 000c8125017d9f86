"""Callbacks of a fit, called after every round as LightGBM's are: the record
they receive, and the built-in ones that log the scores and stop early."""

from __future__ import annotations

import numbers
import sys
from dataclasses import dataclass
from typing import Any, TextIO

# One score of one round: (set name, metric name, value, is_higher_better).
Evaluation = tuple[str, str, float, bool]


@dataclass(frozen=True)
class CallbackEnv:
    """What every callback of ``fit(..., callbacks=[...])`` receives after
    every round, as ``callback(env)``.

    A callback returning True ends the fit after this round: the rounds so far
    are the finished model. A callback raising an exception abandons the fit;
    the exception propagates and the estimator stays as it was.

    Attributes
    ----------
    estimator : the estimator being fitted. Until the fit ends, its fitted
        attributes and predictions are those of its earlier fit, if any.
    round : int
        Rounds completed, 1 to ``n_rounds``.
    n_rounds : int
        Rounds the fit was asked for.
    evaluation_result_list : list of (set name, metric name, value, is_higher_better)
        This round's scores, one per evaluation set and metric, in that order
        (LightGBM's record of the same name).
    evals_result : dict
        Every score so far, ``{set name: {metric name: [value per round]}}``:
        the fit's ``evals_result_`` in the making (read it, do not change it).
    """

    estimator: Any
    round: int
    n_rounds: int
    evaluation_result_list: list[Evaluation]
    evals_result: dict[str, dict[str, list[float]]]

    @property
    def iteration(self) -> int:
        """LightGBM's name of the round: its 0-based index, ``round - 1``."""
        return self.round - 1


def format_scores(results: list[Evaluation]) -> str:
    """LightGBM's rendering of a round's scores: "valid_0's l2: 0.12" per
    score, separated by tabs."""
    return "\t".join(f"{data}'s {metric}: {value:g}" for data, metric, value, _ in results)


def _check_int(name: str, value: Any, low: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < low:
        raise ValueError(f"{name} must be an int >= {low}, got {value!r}")
    return int(value)


class _LogEvaluation:
    """See log_evaluation."""

    def __init__(self, period: int, stream: TextIO | None = None) -> None:
        self.period = _check_int("period", period, 0)
        self.stream = stream

    def __call__(self, env: CallbackEnv) -> bool:
        if self.period > 0 and env.evaluation_result_list and env.round % self.period == 0:
            stream = self.stream if self.stream is not None else sys.stdout
            stream.write(f"[{env.round}]\t{format_scores(env.evaluation_result_list)}\n")
        return False

    def __repr__(self) -> str:
        return f"log_evaluation(period={self.period})"


def log_evaluation(period: int = 1) -> _LogEvaluation:
    """A callback that prints the scores of every evaluation set every
    ``period`` rounds to standard output, one line per printed round in
    LightGBM's form ``[10]\\tvalid_0's l2: 0.123``; ``period=0`` prints
    nothing."""
    return _LogEvaluation(period)


class _EarlyStopping:
    """See early_stopping. After a fit, ``best_iteration`` holds the best
    round (1-based) of the score that stopped it (else of the first score it
    watched), ``best_score`` that score, and ``stop_reason`` what stopped the
    fit (None when it did not)."""

    def __init__(self, stopping_rounds: int, first_metric_only: bool, verbose: bool, min_delta: float) -> None:
        self.stopping_rounds: int = _check_int("stopping_rounds", stopping_rounds, 1)
        if isinstance(min_delta, bool) or not isinstance(min_delta, numbers.Real) or not min_delta >= 0.0:
            raise ValueError(f"min_delta must be a number >= 0, got {min_delta!r}")
        self.min_delta: float = float(min_delta)
        self.first_metric_only: bool = bool(first_metric_only)
        self.verbose: bool = bool(verbose)
        self._reset()

    def _reset(self) -> None:
        self._best: list[float] = []
        self._best_round: list[int] = []
        self._best_results: list[list[Evaluation]] = []
        self._last_round = 0
        self.best_iteration: int | None = None
        self.best_score: float | None = None
        self.stop_reason: str | None = None

    def __call__(self, env: CallbackEnv) -> bool:
        if env.round <= self._last_round:  # a new fit
            self._reset()
        self._last_round = env.round
        results = env.evaluation_result_list
        if not results:
            raise ValueError("early_stopping needs at least one evaluation set (fit's eval_set) to score")
        if not self._best:
            self._best = [-float("inf") if higher else float("inf") for *_, higher in results]
            self._best_round = [0] * len(results)
            self._best_results = [[] for _ in results]
            if self.verbose:
                print(f"Training until validation scores don't improve for {self.stopping_rounds} rounds")
        watched = [i for i, r in enumerate(results) if not self.first_metric_only or r[1] == results[0][1]]
        for i in watched:
            data, metric, value, higher = results[i]
            improved = value > self._best[i] + self.min_delta if higher else value < self._best[i] - self.min_delta
            if improved or self._best_round[i] == 0:
                self._best[i], self._best_round[i], self._best_results[i] = value, env.round, list(results)
            elif env.round - self._best_round[i] >= self.stopping_rounds:
                self._settle(i)
                self.stop_reason = f"no improvement of {data} {metric} in {self.stopping_rounds} rounds"
                if self.verbose:
                    print(f"Early stopping, best iteration is:\n[{self.best_iteration}]\t"
                          f"{format_scores(self._best_results[i])}")
                return True
        self._settle(watched[0])
        if env.round == env.n_rounds and self.verbose:
            print(f"Did not meet early stopping. Best iteration is:\n[{self.best_iteration}]\t"
                  f"{format_scores(self._best_results[watched[0]])}")
        return False

    def _settle(self, i: int) -> None:
        self.best_iteration = self._best_round[i]
        self.best_score = self._best[i]

    def __repr__(self) -> str:
        return (f"early_stopping(stopping_rounds={self.stopping_rounds}, first_metric_only={self.first_metric_only}, "
                f"verbose={self.verbose}, min_delta={self.min_delta})")


def early_stopping(
    stopping_rounds: int, first_metric_only: bool = False, verbose: bool = True, min_delta: float = 0.0
) -> _EarlyStopping:
    """A callback that ends the fit once a score of an evaluation set has not
    improved by more than ``min_delta`` for ``stopping_rounds`` rounds, as
    LightGBM's: every set and metric counts (with ``first_metric_only`` only
    the first metric of each set). The estimator's ``best_iteration_`` is then
    that score's best round. ``verbose`` prints when it starts and stops. The
    fit keeps its rounds after the best one; ``predict`` uses them all (see
    the estimators' ``best_iteration_``)."""
    return _EarlyStopping(stopping_rounds, first_metric_only, verbose, min_delta)
