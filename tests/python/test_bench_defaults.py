"""The defaults benchmark's ranks per tag: each data set ranks the models by the
mean of its own metric, and a tag averages those ranks over its sets only."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
from vantrel_bench.defaults_part import tag_ranks  # noqa: E402


def _records(*values):
    return [{"seed": s, "rmse": v, "logloss": v} for s, v in enumerate(values)]


def test_ranks_per_tag_average_only_the_tagged_sets():
    sets = {
        # a beats b on the mean (1.5 < 2.0) though not on every seed
        "r1": {"task": "reg", "tags": ["regression", "small"], "records": {"a": _records(1.0, 2.0), "b": _records(2.0, 2.0)}},
        "r2": {"task": "reg", "tags": ["regression", "large"], "records": {"a": _records(3.0), "b": _records(1.0)}},
        # b failed on every seed: it takes the last place
        "c1": {"task": "binary", "tags": ["binary", "small"], "records": {"a": _records(0.5), "b": [{"error": "x"}]}},
    }
    got = tag_ranks(sets, ["a", "b"])
    assert list(got) == ["regression", "binary", "small", "large", "all"]
    expected = {"regression": (1.5, 1.5), "binary": (1.0, 2.0), "small": (1.0, 2.0), "large": (2.0, 1.0),
                "all": (4 / 3, 5 / 3)}
    for tag, (a, b) in expected.items():
        assert got[tag]["a"] == pytest.approx(a) and got[tag]["b"] == pytest.approx(b), tag
    assert got["all"]["_sets"] == 3 and got["small"]["_sets"] == 2
