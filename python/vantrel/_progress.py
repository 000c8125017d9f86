"""Plain-text progress bar over boosting rounds, written to standard error."""

from __future__ import annotations

import sys
import time
from typing import TextIO


class RoundProgress:
    """Callable ``(round, n_rounds)`` that draws a progress bar.

    It is called after every boosting round and several times per resampling
    step with the same round, so drawing is throttled: on a terminal the bar is
    redrawn in place at most every ``min_interval`` seconds, elsewhere (log
    files, notebooks capturing stderr) one line is written per tenth of the fit.
    ``close()`` draws the final state and ends the line, also after a fit that
    stopped early.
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

    def close(self) -> None:
        """Draws the final state and ends the line."""
        now = time.monotonic()
        if self._interactive:
            self._draw(now, end="\n")
        elif self._last_tenth < 10 or self.done < self.n_rounds:
            self._draw(now, end="\n")
        self.stream.flush()

    def line(self, now: float | None = None) -> str:
        """The text of the bar for the current state."""
        elapsed = (time.monotonic() if now is None else now) - self._start
        total = self.n_rounds
        fraction = min(self.done / total, 1.0) if total > 0 else 1.0
        filled = int(round(fraction * self.width))
        bar = "#" * filled + "-" * (self.width - filled)
        digits = len(str(total))
        return (
            f"{self.label}: |{bar}| {self.done:>{digits}}/{total} rounds "
            f"{100.0 * fraction:5.1f}% {elapsed:7.1f}s"
        )

    def _draw(self, now: float, end: str) -> None:
        prefix = "\r" if self._interactive else ""
        self.stream.write(prefix + self.line(now) + end)
        self.stream.flush()
        self._last_draw = now
