"""What a verbose fit writes to standard error: a progress bar over the rounds
with the latest score (verbose=1), or a line of scores every few rounds
(verbose=2); both end by saying when and why the fit stopped."""

from __future__ import annotations

import sys
import time
from typing import Sequence, TextIO

# Rounds between two lines of verbose=2.
LOG_PERIOD = 10

# A round's score: (set name, metric name, value, is_higher_better).
Score = tuple[str, str, float, bool]


def score_text(
    results: Sequence[Score], train_score: float | None, validation_score: float | None, every: bool = False
) -> str:
    """The scores of a round as the display shows them: the first evaluation
    set's first metric (with ``every``, all of them), else the loss early
    stopping scores (the held-out rows', else the training rows'), else
    nothing. The engine's scores are negative losses."""
    if results:
        shown = results if every else results[:1]
        return "  ".join(f"{data} {metric} {value:.6g}" for data, metric, value, _ in shown)
    if validation_score is not None:
        return f"validation loss {-validation_score:.6g}"
    if train_score is not None:
        return f"training loss {-train_score:.6g}"
    return ""


class RoundProgress:
    """Callable ``(round, n_rounds)`` that draws a progress bar.

    It is called after every boosting round and several times per resampling
    step with the same round, so drawing is throttled: on a terminal the bar is
    redrawn in place at most every ``min_interval`` seconds, elsewhere (log
    files, notebooks capturing stderr) one line is written per tenth of the fit.
    ``show`` sets the score drawn after the bar; ``close()`` draws the final
    state and ends the line, also after a fit that stopped early, then writes
    the summary it is given (when and why the fit stopped).
    """

    def __init__(
        self,
        n_rounds: int,
        label: str = "vantrel",
        stream: TextIO | None = None,
        width: int = 30,
        min_interval: float = 0.1,
    ) -> None:
        self.n_rounds = max(int(n_rounds), 0)
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.min_interval = min_interval
        self.done = 0
        self.score = ""
        self._start = time.monotonic()
        self._last_draw = -float("inf")
        self._last_tenth = -1
        self._interactive = bool(getattr(self.stream, "isatty", lambda: False)())

    def __call__(self, done: int, n_rounds: int) -> None:
        self.done = done
        if self.n_rounds != n_rounds:
            self.n_rounds = max(int(n_rounds), 0)
        now = time.monotonic()
        if self._interactive:
            if now - self._last_draw >= self.min_interval:
                self._draw(now, end="")
        else:
            tenth = 10 * done // self.n_rounds if self.n_rounds > 0 else 10
            if tenth > self._last_tenth:
                self._last_tenth = tenth
                self._draw(now, end="\n")

    def show(
        self, done: int, results: Sequence[Score], train_score: float | None, validation_score: float | None
    ) -> None:
        """Takes the scores after round ``done``: the next drawing shows the
        first (see score_text)."""
        self.score = score_text(results, train_score, validation_score)
        self.done = max(self.done, done)

    def close(self, summary: str | None = None) -> None:
        """Draws the final state and ends the line; then the summary, if any,
        on a line of its own."""
        now = time.monotonic()
        if self._interactive:
            self._draw(now, end="\n")
        elif self._last_tenth < 10 or self.done < self.n_rounds:
            self._draw(now, end="\n")
        if summary:
            self.stream.write(f"{self.label}: {summary}\n")
        self.stream.flush()

    def line(self, now: float | None = None) -> str:
        """The text of the bar for the current state."""
        elapsed = (time.monotonic() if now is None else now) - self._start
        total = self.n_rounds
        fraction = min(self.done / total, 1.0) if total > 0 else 1.0
        filled = int(round(fraction * self.width))
        bar = "#" * filled + "-" * (self.width - filled)
        digits = len(str(total))
        score = f" {self.score}" if self.score else ""
        return (
            f"{self.label}: |{bar}| {self.done:>{digits}}/{total} rounds "
            f"{100.0 * fraction:5.1f}% {elapsed:7.1f}s{score}"
        )

    def _draw(self, now: float, end: str) -> None:
        prefix = "\r" if self._interactive else ""
        # Clears what a longer earlier line left on a terminal.
        pad = "\x1b[K" if self._interactive else ""
        self.stream.write(prefix + self.line(now) + pad + end)
        self.stream.flush()
        self._last_draw = now


class RoundLog:
    """verbose=2: a line with the round's scores every ``period`` rounds and
    for the last round, then the summary."""

    def __init__(self, n_rounds: int, label: str = "vantrel", stream: TextIO | None = None,
                 period: int = LOG_PERIOD) -> None:
        self.n_rounds = n_rounds
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.period = period
        self._start = time.monotonic()
        self._pending: tuple[int, str] | None = None

    def show(
        self, done: int, results: Sequence[Score], train_score: float | None, validation_score: float | None
    ) -> None:
        """Takes the scores after round ``done``; writes them every period."""
        self._pending = (done, score_text(results, train_score, validation_score, every=True))
        if done % self.period == 0:
            self._write_pending()

    def close(self, summary: str | None = None) -> None:
        """Writes the last round's scores if not written yet, then the summary."""
        self._write_pending()
        if summary:
            self.stream.write(f"{self.label}: {summary}\n")
        self.stream.flush()

    def _write_pending(self) -> None:
        if self._pending is None:
            return
        done, text = self._pending
        elapsed = time.monotonic() - self._start
        scores = f" {text}" if text else ""
        self.stream.write(f"{self.label}: [{done}/{self.n_rounds}]{scores} {elapsed:.1f}s\n")
        self._pending = None
