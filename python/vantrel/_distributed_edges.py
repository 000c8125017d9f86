"""Exact bin edges of a table split into row chunks that live elsewhere.

The engine's binner takes, per column, the non-NaN values in sorted order and
keeps the values at evenly spaced ranks. The same edges come here from passes
over the chunks that each return only small summaries: first the count, the
extremes and the distinct values (capped) of every column, then, for the ranks
still open, counts of values under a set of boundaries in the ordered bit
patterns of doubles, narrowing each rank's interval until it holds one bit
pattern or few enough values to collect. Every column and rank of a round
shares one pass. The caller holds O(n_bins x d) numbers per round (plus the
collected values, at most ``collect_limit`` per open interval).

``run_pass(chunk_function, arguments, combine)`` is the caller's map-reduce:
it applies ``chunk_function(chunk, *arguments)`` to every chunk (an (rows, d)
float64 array) and folds the results with ``combine`` (associative),
returning the folded result. The functions are module-level, so they travel
to workers by reference.
"""

from __future__ import annotations

import math
from typing import Any, Callable

import numpy as np

RunPass = Callable[[Callable[..., Any], tuple[Any, ...], Callable[[Any, Any], Any]], Any]

_SIGN = np.uint64(1 << 63)
_TOP = 1 << 63


def float_keys(values: np.ndarray) -> np.ndarray:
    """uint64 keys ordered as the (non-NaN) doubles they come from; -0.0 is
    keyed as 0.0, since the binner does not tell them apart."""
    bits = (values + 0.0).view(np.uint64)
    negative = (bits & _SIGN) != 0
    return np.where(negative, ~bits, bits | _SIGN)


def key_value(key: int) -> float:
    """The double whose key is ``key``."""
    bits = key ^ _TOP if key & _TOP else ~key & ((1 << 64) - 1)
    return float(np.array([bits], dtype=np.uint64).view(np.float64)[0])


def quantile_rank(i: int, nb: int, count: int) -> int:
    """The binner's rank of quantile i of nb among count values: i / nb * (count
    - 1) in double arithmetic, rounded half away from zero, kept in range."""
    pos = i / nb * (count - 1)
    whole = math.floor(pos)
    if pos - whole >= 0.5:
        whole += 1
    return min(max(int(whole), 0), count - 1)


# --- first pass: counts, extremes, distinct values ----------------------------


def column_summary(chunk: np.ndarray, cap: int) -> dict[str, Any]:
    """Per column of ``chunk``: non-NaN count, whether a cell is NaN, min, max
    and up to ``cap`` smallest distinct values; plus whether a cell is
    infinite."""
    d = chunk.shape[1]
    count = np.zeros(d, dtype=np.int64)
    lo = np.full(d, np.inf)
    hi = np.full(d, -np.inf)
    distinct = []
    for c in range(d):
        col = chunk[:, c]
        col = col[~np.isnan(col)]
        count[c] = col.size
        values = np.unique(col)[:cap]
        if col.size:
            lo[c] = col.min()
            hi[c] = col.max()
        distinct.append(values)
    return {"infinite": bool(np.isinf(chunk).any()), "missing": np.isnan(chunk).any(axis=0), "count": count,
            "lo": lo, "hi": hi, "distinct": distinct, "cap": cap}


def merge_summaries(a: dict[str, Any], b: dict[str, Any]) -> dict[str, Any]:
    # A capped set is a subset of the true one, so the union capped again
    # still tells whether there are more than cap - 1 distinct values.
    cap = a["cap"]
    return {
        "infinite": a["infinite"] or b["infinite"],
        "missing": a["missing"] | b["missing"],
        "count": a["count"] + b["count"],
        "lo": np.minimum(a["lo"], b["lo"]),
        "hi": np.maximum(a["hi"], b["hi"]),
        "distinct": [np.unique(np.concatenate([x, y]))[:cap] for x, y in zip(a["distinct"], b["distinct"])],
        "cap": cap,
    }


# --- later passes: counts under boundaries, values in small intervals ---------


def boundary_counts(chunk: np.ndarray, boundaries: list[np.ndarray], collect: list[np.ndarray]) -> dict[str, Any]:
    """Per column c: how many keys fall in (boundaries[c][j-1], boundaries[c][j]]
    (index 0: at or below the first, last: above the last), and the values whose
    keys lie in one of the intervals (collect[c][2i], collect[c][2i+1]]."""
    counts = []
    values = []
    for c, (edges, ranges) in enumerate(zip(boundaries, collect)):
        if edges.size == 0 and ranges.size == 0:
            counts.append(np.zeros(1, dtype=np.int64))
            values.append(np.empty(0))
            continue
        col = chunk[:, c]
        col = col[~np.isnan(col)]
        keys = float_keys(col)
        counts.append(np.bincount(np.searchsorted(edges, keys, side="left"), minlength=edges.size + 1))
        if ranges.size:
            inside = (np.searchsorted(ranges, keys, side="left") % 2) == 1
            values.append(col[inside])
        else:
            values.append(np.empty(0))
    return {"counts": counts, "values": values}


def merge_counts(a: dict[str, Any], b: dict[str, Any]) -> dict[str, Any]:
    return {
        "counts": [x + y for x, y in zip(a["counts"], b["counts"])],
        "values": [np.concatenate([x, y]) for x, y in zip(a["values"], b["values"])],
    }


class _OpenRank:
    """A rank whose value lies in the key interval (lo, hi], with `below` values
    at or under lo and `inside` values in the interval."""

    __slots__ = ("rank", "lo", "hi", "below", "inside")

    def __init__(self, rank: int, lo: int, hi: int, below: int, inside: int) -> None:
        self.rank, self.lo, self.hi, self.below, self.inside = rank, lo, hi, below, inside


def _split_points(lo: int, hi: int, ways: int) -> list[int]:
    width = hi - lo
    return sorted({lo, hi, *(lo + width * t // ways for t in range(1, ways))})


def select_ranks(
    run_pass: RunPass,
    wanted: list[tuple[list[int], int, int, int, np.ndarray | None]],
    *,
    ways: int = 256,
    collect_limit: int = 1024,
) -> list[dict[int, float]]:
    """The values at the given ranks (0-based, in sorted non-NaN order) of every
    column. wanted[c] = (ranks, count, min key, max key, distinct values or None):
    when the column's distinct values are all known, one pass settles its ranks.
    Returns per column {rank: value}."""
    d = len(wanted)
    found: list[dict[int, float]] = [{} for _ in range(d)]
    open_ranks: list[list[_OpenRank]] = [[] for _ in range(d)]
    exact: list[np.ndarray | None] = [None] * d
    for c, (ranks, count, kmin, kmax, distinct) in enumerate(wanted):
        if not ranks:
            continue
        if distinct is not None:
            exact[c] = np.concatenate([[np.uint64(kmin - 1)], float_keys(distinct)]).astype(np.uint64)
        else:
            open_ranks[c] = [_OpenRank(r, kmin - 1, kmax, 0, count) for r in sorted(set(ranks))]

    while any(exact[c] is not None or open_ranks[c] for c in range(d)):
        boundaries: list[np.ndarray] = []
        collect: list[np.ndarray] = []
        for c in range(d):
            if exact[c] is not None:
                boundaries.append(exact[c])
                collect.append(np.empty(0, dtype=np.uint64))
                continue
            points: set[int] = set()
            ranges: set[tuple[int, int]] = set()
            for o in open_ranks[c]:
                if o.inside <= collect_limit:
                    ranges.add((o.lo, o.hi))
                else:
                    points.update(_split_points(o.lo, o.hi, ways))
            boundaries.append(np.array(sorted(points), dtype=np.uint64))
            collect.append(np.array([k for pair in sorted(ranges) for k in pair], dtype=np.uint64))

        result = run_pass(boundary_counts, (boundaries, collect), merge_counts)

        for c in range(d):
            edges = boundaries[c]
            cumulative = np.cumsum(result["counts"][c])[: edges.size]
            if exact[c] is not None:
                # Between two consecutive distinct values lies only the upper one.
                for r in wanted[c][0]:
                    j = int(np.searchsorted(cumulative, r + 1, side="left"))
                    found[c][r] = key_value(int(edges[j]))
                exact[c] = None
                continue
            still_open = []
            collected = np.sort(result["values"][c])
            collected_keys = float_keys(collected)
            for o in open_ranks[c]:
                if o.inside <= collect_limit:
                    start = int(np.searchsorted(collected_keys, np.uint64(o.lo), side="right"))
                    found[c][o.rank] = float(collected[start + o.rank - o.below])
                    continue
                j = int(np.searchsorted(cumulative, o.rank + 1, side="left"))
                lo, hi = int(edges[j - 1]), int(edges[j])
                below = int(cumulative[j - 1])
                if hi - lo == 1:
                    found[c][o.rank] = key_value(hi)
                else:
                    still_open.append(_OpenRank(o.rank, lo, hi, below, int(cumulative[j]) - below))
            open_ranks[c] = still_open
    return found


def edges_between_values(values: np.ndarray) -> np.ndarray:
    """The binner's edges of a bin per value for the ascending distinct
    ``values``: the smallest, the midpoints strictly between neighbours, the
    largest."""
    lo, hi = values[:-1], values[1:]
    with np.errstate(over="ignore"):
        mid = (lo + hi) * 0.5
    overflowed = np.isinf(mid)
    mid[overflowed] = lo[overflowed] * 0.5 + hi[overflowed] * 0.5
    mid = mid[(mid > lo) & (mid < hi)]
    return np.concatenate([values[:1], mid, values[-1:]]).astype(np.float64)


def learn_edges(
    run_pass: RunPass, n_bins: int, *, ways: int = 256, collect_limit: int = 1024, distinct_value_bins: bool = False
) -> tuple[list[np.ndarray], list[bool], bool]:
    """Bin edges and binary flags of every column, as the engine's binner learns
    them from all rows for n_bins bins (with or without distinct_value_bins),
    and whether a cell is infinite. NaN cells are ignored; a column holding
    some keeps a bin code free for them (at most 255 value bins), and a column
    of NaN only gets edges (0, 0)."""
    summary = run_pass(column_summary, (n_bins + 1,), merge_summaries)
    d = len(summary["distinct"])
    plans: list[tuple[str, Any]] = []
    wanted: list[tuple[list[int], int, int, int, np.ndarray | None]] = []
    for c in range(d):
        count = int(summary["count"][c])
        lo, hi = float(summary["lo"][c]), float(summary["hi"][c])
        distinct = summary["distinct"][c]
        if count == 0:
            plans.append(("binary", (0.0, 0.0)))
            wanted.append(([], 0, 0, 0, None))
            continue
        if distinct.size <= 2:
            plans.append(("binary", (lo, hi)))
            wanted.append(([], 0, 0, 0, None))
            continue
        max_bins = min(n_bins, 255) if summary["missing"][c] else n_bins
        if distinct_value_bins and distinct.size <= max_bins:
            plans.append(("values", edges_between_values(distinct)))
            wanted.append(([], 0, 0, 0, None))
            continue
        nb = min(distinct.size, max_bins)
        ranks = [quantile_rank(i, nb, count) for i in range(nb + 1)]
        plans.append(("ranks", (ranks, lo, hi)))
        kmin = int(float_keys(np.array([lo]))[0])
        kmax = int(float_keys(np.array([hi]))[0])
        wanted.append((ranks, count, kmin, kmax, distinct if distinct.size <= max_bins else None))

    values = select_ranks(run_pass, wanted, ways=ways, collect_limit=collect_limit)

    edges: list[np.ndarray] = []
    binary: list[bool] = []
    for c, (kind, plan) in enumerate(plans):
        if kind == "binary":
            edges.append(np.array(plan, dtype=np.float64))
            binary.append(True)
            continue
        if kind == "values":
            edges.append(plan)
            binary.append(False)
            continue
        ranks, lo, hi = plan
        # Edges closer than the binner's minimum gap merge into the lower one.
        min_gap = 1e-15 * min(1.0, max(abs(lo), abs(hi)))
        kept = [values[c][ranks[0]]]
        for r in ranks[1:]:
            v = values[c][r]
            if v > kept[-1] + min_gap:
                kept.append(v)
        edges.append(np.array(kept if len(kept) >= 2 else [lo, hi], dtype=np.float64))
        binary.append(False)
    return edges, binary, bool(summary["infinite"])
