"""The benchmark command line's output folders: a run writes to a scratch folder,
only --update writes (and merges into) the recorded results, and a smoke run
says so and is never recorded. Runs a fake part, so no peer library is needed."""

import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
from vantrel_bench import cli  # noqa: E402


@pytest.fixture
def folders(tmp_path, monkeypatch):
    """Scratch and recorded folders of their own, a single fake part, and no peers."""
    scratch, recorded = tmp_path / "scratch", tmp_path / "recorded"
    recorded.mkdir()
    monkeypatch.setattr(cli, "SCRATCH_OUT", scratch)
    monkeypatch.setattr(cli, "RECORDED_OUT", recorded)

    def fake_part(opts, results, checkpoint):
        results["fake"] = {"size": opts.size}
        checkpoint()

    monkeypatch.setattr(cli, "PARTS", {"fake": fake_part})
    monkeypatch.setattr(cli, "installed", lambda module: False)
    return scratch, recorded


@pytest.mark.parametrize("argv, where", [
    ([], "scratch"),
    (["--quick"], "scratch"),
    (["--smoke"], "scratch"),
    (["--update"], "recorded"),
    (["--out", "{tmp}/elsewhere"], "elsewhere"),
    (["--out", "{tmp}/elsewhere", "--update"], "elsewhere"),
])
def test_output_folder(folders, tmp_path, argv, where):
    args = cli.parse_args(["--parts", "fake"] + [a.format(tmp=tmp_path) for a in argv])
    assert args.out.resolve() == (tmp_path / where).resolve()


@pytest.mark.parametrize("argv, message", [
    (["--quick", "--update"], "--quick is a smoke run"),
    (["--smoke", "--update"], "--smoke is a smoke run"),
    (["--out", "{tmp}/recorded"], "only --update writes there"),
    (["--quick", "--out", "{tmp}/recorded"], "only --update writes there"),
])
def test_refused(folders, tmp_path, capsys, argv, message):
    with pytest.raises(SystemExit) as stop:
        cli.parse_args(["--parts", "fake"] + [a.format(tmp=tmp_path) for a in argv])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err


def test_run_without_update_leaves_the_recorded_results(folders, capsys):
    scratch, recorded = folders
    before = {"environment": {}, "parts": {}, "kept": 1}
    (recorded / "results.json").write_text(json.dumps(before))
    assert cli.main(["--parts", "fake"]) == 0
    assert json.loads((recorded / "results.json").read_text()) == before
    assert sorted(p.name for p in recorded.iterdir()) == ["results.json"]
    written = json.loads((scratch / "results.json").read_text())
    assert written["fake"] == {"size": "full"} and "kept" not in written
    assert (scratch / "report.md").exists()
    assert "SMOKE" not in capsys.readouterr().out


def test_update_replaces_the_parts_run_and_keeps_the_others(folders):
    scratch, recorded = folders
    other = {"command": "python3 -m vantrel_bench --parts other --update", "quick": False, "threads": 2,
             "ours_threads": 2, "repeats": 5, "started": "t0", "finished": "t1", "load_before": 0.5,
             "load_after": 0.5}
    (recorded / "results.json").write_text(json.dumps(
        {"environment": {}, "parts": {"other": other, "fake": {**other, "command": "old"}},
         "other": {"x": 1}, "fake": {"size": "old"}}))
    assert cli.main(["--parts", "fake", "--update"]) == 0
    results = json.loads((recorded / "results.json").read_text())
    assert results["other"] == {"x": 1} and results["parts"]["other"] == other
    assert results["fake"] == {"size": "full"}
    assert results["parts"]["fake"]["command"] == "python3 -m vantrel_bench --parts fake --update"
    assert not scratch.exists()
    assert not list(recorded.glob("*.tmp"))


@pytest.mark.parametrize("flag", ["--quick", "--smoke"])
def test_smoke_run_says_so(folders, capsys, flag):
    scratch, recorded = folders
    assert cli.main(["--parts", "fake", flag]) == 0
    out = capsys.readouterr().out
    assert f"SMOKE RUN ({flag}" in out and "not for quoting" in out
    report = (scratch / "report.md").read_text()
    assert f"**Smoke run (`{flag}`)" in report
    assert not list(recorded.iterdir())
