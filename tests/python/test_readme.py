"""The README's Python examples run as written, and the package docstring
describes the estimators as they are."""

import importlib.util
import re
from pathlib import Path

import pytest

import vantrel

README = Path(__file__).resolve().parents[2] / "README.md"


def examples() -> dict:
    """heading of the section -> list of its ```python blocks, in README order."""
    out, heading = {}, None
    for chunk in re.split(r"^(## .*)$", README.read_text(), flags=re.M):
        if chunk.startswith("## "):
            heading = chunk[3:].strip()
        elif heading:
            out[heading] = re.findall(r"```python\n(.*?)```", chunk, flags=re.S)
    return out


EXAMPLES = examples()
QUICK_START = "Quick start"
# Sections whose examples use the names of the quick start (X_tr, VantrelRegressor, ...).
AFTER_QUICK_START = {"Monitoring a fit: evaluation sets and callbacks", "Continuing a fit: `warm_start`"}
# Set up on a cluster as a script; tests/python/test_dask.py covers the estimators.
SCRIPTS = {"Dask"}


def _has_warm_start() -> bool:
    return "warm_start" in vantrel.VantrelRegressor().get_params()


NEEDS = {
    "Monitoring a fit: evaluation sets and callbacks": (
        not hasattr(vantrel, "log_evaluation"), "needs eval_set and the built-in callbacks"),
    "Continuing a fit: `warm_start`": (not _has_warm_start(), "needs warm_start"),
    "Explaining a model": (importlib.util.find_spec("shap") is None, "needs shap"),
}


def in_memory_examples():
    for heading, blocks in EXAMPLES.items():
        if heading in SCRIPTS:
            continue
        for k, code in enumerate(blocks):
            missing, reason = NEEDS.get(heading, (False, ""))
            yield pytest.param(heading, code, id=f"{heading}-{k}",
                               marks=[pytest.mark.xfail(missing, reason=reason)] if missing else [])


def test_every_section_with_code_is_seen():
    assert QUICK_START in EXAMPLES and EXAMPLES[QUICK_START]
    assert sum(len(b) for b in EXAMPLES.values()) >= 8


@pytest.mark.parametrize("heading, code", list(in_memory_examples()))
def test_example_runs(heading, code, capsys):
    namespace: dict = {"__name__": "readme_example"}
    if heading in AFTER_QUICK_START:
        exec(compile(EXAMPLES[QUICK_START][0], "README quick start", "exec"), namespace)
    exec(compile(code, f"README {heading}", "exec"), namespace)
    assert capsys.readouterr().out   # every example prints what it shows


def test_quick_start_early_stopping_stops():
    namespace: dict = {}
    exec(compile(EXAMPLES[QUICK_START][0], "README quick start", "exec"), namespace)
    stopped = namespace["stopped"]
    assert stopped.n_iter_ < stopped.n_rounds
    assert f"# {stopped.n_iter_} of the {stopped.n_rounds} rounds" in EXAMPLES[QUICK_START][0]


def test_cluster_example_is_a_script():
    (code,) = EXAMPLES["Dask"]
    assert 'if __name__ == "__main__":' in code
    assert code.index('if __name__ == "__main__":') < code.index("LocalCluster(")


def test_package_docstring_names_every_class_count():
    text = " ".join(vantrel.__doc__.split())
    assert "two or more classes" in text
    assert "(binary log loss)" not in text
