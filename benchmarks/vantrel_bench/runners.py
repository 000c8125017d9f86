"""The measuring parts: held-out quality, time and memory against n (one child
process per model and size), the ablation of our own switches, the two
Friedman #1 side-by-side runs of direct mode and default mode, and (from their
own modules) the Dask part, the missing-value part, the categorical part, the
multiclass part and the threads part."""

from __future__ import annotations

import json
import os
import platform
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

from .categorical_part import run_categorical
from .dask_part import run_dask
from .datasets import dataset_names, friedman1_halves, friedman1_numpy, small_dataset_names, split
from .metrics import PRIMARY, r2, score
from .defaults_part import run_defaults
from .missing_part import run_missing
from .multiclass_part import run_multiclass
from .peers import (ABLATION, MODELS, MODULE, NO_L2_MODELS, QUICK_ABLATION, SMOKE_ABLATION, installed,
                    limit_threads, make_model)
from .threads_part import run_threads

PACKAGE_PARENT = Path(__file__).resolve().parent.parent
ROOT = PACKAGE_PARENT.parent
SCALING_TEST_CAP = 100_000
DEFAULT_PART_TEST_ROWS = 10_000
DEFAULT_PART_MODELS = ["vantrel", "vantrel_direct", "lgbm_matched", "xgb_matched", "hgb_matched", "cat_matched"]
DIRECT_PART_MODELS = ["vantrel_direct"] + [key for key, _, _ in NO_L2_MODELS]
# Training sizes of the direct and default parts per run size, unless --sizes says otherwise.
DIRECT_SIZES = {"full": [10_000, 100_000], "quick": [10_000], "smoke": [1000]}
DEFAULT_SIZES = {"full": [500, 2000, 10_000, 100_000], "quick": [500, 2000, 10_000], "smoke": [1000]}

_T0 = time.perf_counter()


def say(text: str) -> None:
    print(f"[{time.perf_counter() - _T0:7.1f}s] {text}", flush=True)


def fit_and_score(key, task, seed, threads, X_tr, y_tr, X_te, y_te, overrides=None) -> dict:
    record = {"seed": seed}
    try:
        model = make_model(key, task, seed, threads, overrides)
        y_fit = y_tr if task == "reg" else y_tr.astype(np.int32)
        start = time.perf_counter()
        model.fit(X_tr, y_fit)
        record["fit_s"] = time.perf_counter() - start
        metrics, record["predict_s"] = score(task, model, X_te, y_te)
        record.update(metrics)
    except Exception as exc:   # one failing model must not end the run; the report lists it
        record["error"] = f"{type(exc).__name__}: {exc}"
    return record


def run_quality(opts, results, checkpoint):
    results["quality"] = out = {}
    for name in dataset_names(opts.size):
        out[name] = {"records": {}}
        for seed in range(opts.repeats):
            X_tr, y_tr, X_te, y_te, task = split(name, seed)
            out[name].update(task=task, n_train=len(y_tr), n_test=len(y_te), n_features=X_tr.shape[1])
            for key, _, module in MODELS:
                if not installed(module):
                    out[name]["records"][key] = "missing"
                    continue
                rec = fit_and_score(key, task, seed, opts.threads, X_tr, y_tr, X_te, y_te)
                out[name]["records"].setdefault(key, []).append(rec)
        summary = []
        for key, _, _ in MODELS:
            recs = out[name]["records"].get(key)
            if recs == "missing":
                continue
            prim = PRIMARY[out[name]["task"]]
            vals = [r[prim] for r in recs if prim in r]
            fit = [r["fit_s"] for r in recs if "fit_s" in r]
            summary.append(f"{key} {np.mean(vals):.4g}/{np.mean(fit):.2f}s" if vals else f"{key} failed")
        say(f"quality {name} ({out[name]['n_train']} train rows): " + ", ".join(summary))
        checkpoint()


def run_ablation(opts, results, checkpoint):
    chosen = {"full": None, "quick": QUICK_ABLATION, "smoke": SMOKE_ABLATION}[opts.size]
    variants = [(v, o) for v, o in ABLATION if chosen is None or v in chosen]
    results["ablation"] = out = {}
    if not installed("vantrel"):
        say("ablation skipped: vantrel is not importable")
        return
    for name in small_dataset_names(opts.size):
        out[name] = {"records": {}}
        for seed in range(opts.repeats):
            X_tr, y_tr, X_te, y_te, task = split(name, seed)
            out[name].update(task=task, n_train=len(y_tr))
            for variant, overrides in variants:
                rec = fit_and_score("vantrel", task, seed, opts.threads, X_tr, y_tr, X_te, y_te, overrides)
                out[name]["records"].setdefault(variant, []).append(rec)
        prim = PRIMARY[out[name]["task"]]
        summary = []
        for variant, _ in variants:
            vals = [r[prim] for r in out[name]["records"][variant] if prim in r]
            summary.append(f"{variant} {np.mean(vals):.4g}" if vals else f"{variant} failed")
        say(f"ablation {name}: " + ", ".join(summary))
        checkpoint()


def scaling_sizes(opts) -> list[int]:
    if opts.size == "smoke":
        return [1000]
    sizes, n = [], 1000
    top = min(opts.max_rows, 10_000) if opts.size == "quick" else opts.max_rows
    while n <= top:
        sizes.append(n)
        n *= 10
    return sizes


def run_child(key: str, n: int, n_test: int, threads: int, timeout: float, **fields) -> dict:
    """One measurement in a fresh interpreter; a record with an "error" field on failure.
    fields go into the job as they are: "overrides" (parameters of our estimators) and
    "measure" (another measurement than child_main's own) are read by the child."""
    job = json.dumps({"model": key, "n": n, "seed": 0, "threads": threads, "n_test": n_test, **fields})
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PACKAGE_PARENT), env.get("PYTHONPATH")) if p)
    try:
        proc = subprocess.run([sys.executable, "-m", "vantrel_bench", "--child", job],
                              capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"model": key, "n": n, "error": f"timeout after {timeout:.0f} s"}
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return {"model": key, "n": n, "error": f"exit {proc.returncode}: {tail}"}
    return json.loads(lines[-1])


def child_main(job_text: str) -> int:
    """One time-and-memory measurement in this process (or the threads part's concurrent
    predictions); prints one JSON line."""
    job = json.loads(job_text)
    if job.get("measure") == "concurrent_predict":
        from .threads_part import concurrent_predict_child
        print(json.dumps(concurrent_predict_child(job)), flush=True)
        return 0
    key, n, seed = job["model"], int(job["n"]), int(job["seed"])
    X, y = friedman1_numpy(n, seed)
    X_te, y_te = friedman1_numpy(int(job["n_test"]), seed + 1)
    rec = {"model": key, "n": n}
    try:
        model = make_model(key, "reg", seed, int(job["threads"]), job.get("overrides"))
        limit_threads(int(job["threads"]))
        rec["rss_before_fit_mib"] = proc_status_mib("VmRSS")
        start, cpu = time.perf_counter(), time.process_time()
        model.fit(X, y)
        rec["fit_s"] = time.perf_counter() - start
        rec["fit_cpu_s"] = time.process_time() - cpu   # all threads of this process
        start = time.perf_counter()
        pred = model.predict(X_te)
        rec["predict_s"] = time.perf_counter() - start
        rec["n_predict"] = X_te.shape[0]
        rec["r2"] = r2(y_te, np.asarray(pred, dtype=float))
        # VmHWM is the high-water mark of this process image; getrusage's maxrss is not used
        # because Linux carries the launching process's peak across the exec into it.
        rec["peak_rss_mib"] = proc_status_mib("VmHWM")
    except Exception as exc:
        rec["error"] = f"{type(exc).__name__}: {exc}"
    print(json.dumps(rec), flush=True)
    return 0


def proc_status_mib(field: str) -> float:
    """A memory field of /proc/self/status (reported in kB), in MiB; NaN where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def measure_in_processes(opts, part, keys, sizes, n_test_of, runs: list, checkpoint, thread_counts=None) -> None:
    """Every (size, model) pair --scaling-repeats times, each in its own process, the
    models interleaved so that a burst of load elsewhere hits them alike; the fastest
    run's times are kept. Appends one record per pair to runs. With thread_counts, each
    pair is measured at every one of those counts in turn (ours through n_jobs too) and
    its records carry a "threads" field."""
    counts = thread_counts or [None]
    for n in sizes:
        tries = {(key, t): [] for key in keys for t in counts}
        for rep in range(opts.scaling_repeats):
            for key in keys:
                if not installed(MODULE[key]):
                    continue
                for t in counts:
                    if tries[key, t] and "error" in tries[key, t][-1]:
                        continue   # a failure (timeout, crash) is not worth repeating
                    if t is None:
                        rec = run_child(key, n, n_test_of(n), opts.threads, opts.timeout)
                    else:
                        rec = run_child(key, n, n_test_of(n), t, opts.timeout, overrides={"n_jobs": t})
                    tries[key, t].append(rec)
                    name = key if t is None else f"{key} ({t} thread{'s' if t > 1 else ''})"
                    if "error" in rec:
                        say(f"{part} n={n:>7}: {name} failed: {rec['error']}")
                    else:
                        say(f"{part} n={n:>7}: {name} (run {rep + 1}) fit {rec['fit_s']:.2f}s "
                            f"predict {rec['predict_s']:.3f}s peak RSS {rec['peak_rss_mib']:.0f} MiB")
        for key in keys:
            for t in counts:
                thread_field = {} if t is None else {"threads": t}
                if not installed(MODULE[key]):
                    runs.append({"model": key, "n": n, **thread_field, "error": "missing"})
                    continue
                good = [r for r in tries[key, t] if "error" not in r]
                if not good:
                    runs.append({**tries[key, t][-1], **thread_field})
                    continue
                best = dict(min(good, key=lambda r: r["fit_s"]))
                best["predict_s"] = min(r["predict_s"] for r in good)
                best["runs"] = len(good)
                best.update(thread_field)
                runs.append(best)
        checkpoint()


def run_scaling(opts, results, checkpoint):
    results["scaling"] = out = {"test_cap": SCALING_TEST_CAP, "repeats": opts.scaling_repeats, "runs": []}
    measure_in_processes(opts, "scaling", [key for key, _, _ in MODELS], scaling_sizes(opts),
                         lambda n: min(n, SCALING_TEST_CAP), out["runs"], checkpoint)


def run_default(opts, results, checkpoint):
    """Our default mode next to direct mode and the matched peers, one process each."""
    results["default"] = out = {"n_test": DEFAULT_PART_TEST_ROWS, "repeats": opts.scaling_repeats, "runs": []}
    measure_in_processes(opts, "default", DEFAULT_PART_MODELS, opts.sizes or DEFAULT_SIZES[opts.size],
                         lambda n: DEFAULT_PART_TEST_ROWS, out["runs"], checkpoint)


def run_direct(opts, results, checkpoint):
    """Direct mode and the peers without L2 penalty fitted one after the other in this
    process on the same Friedman #1 halves; the fastest of --scaling-repeats fits counts."""
    results["direct"] = out = {"repeats": opts.scaling_repeats, "runs": []}
    for n in opts.sizes or DIRECT_SIZES[opts.size]:
        X, y, X_te, y_te = friedman1_halves(n)
        for key in DIRECT_PART_MODELS:
            rec = {"model": key, "n": n}
            if not installed(MODULE[key]):
                out["runs"].append({**rec, "error": "missing"})
                continue
            fit_s, predict_s = [], []
            try:
                for _ in range(opts.scaling_repeats):
                    model = make_model(key, "reg", 0, opts.threads)
                    start = time.perf_counter()
                    model.fit(X, y)
                    fit_s.append(time.perf_counter() - start)
                    start = time.perf_counter()
                    pred = np.asarray(model.predict(X_te), dtype=float)
                    predict_s.append(time.perf_counter() - start)
                rec.update(fit_s=min(fit_s), predict_s=min(predict_s), r2=r2(y_te, pred), runs=len(fit_s))
                say(f"direct n={n:>7}: {key} fit {rec['fit_s']:.2f}s predict {rec['predict_s']:.3f}s "
                    f"R² {rec['r2']:.4f}")
            except Exception as exc:
                rec["error"] = f"{type(exc).__name__}: {exc}"
                say(f"direct n={n:>7}: {key} failed: {rec['error']}")
            out["runs"].append(rec)
        checkpoint()


# part name -> runner, in the order the parts run
PARTS = {"quality": run_quality, "ablation": run_ablation, "scaling": run_scaling,
         "direct": run_direct, "default": run_default, "dask": run_dask, "missing": run_missing,
         "categorical": run_categorical, "multiclass": run_multiclass, "defaults": run_defaults,
         "threads": run_threads}


def now_text() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="seconds")


def environment() -> dict:
    env = {"python": platform.python_version(), "platform": platform.platform(), "cores": os.cpu_count()}
    try:
        with open("/proc/cpuinfo") as f:
            env["cpu"] = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), "?")
    except OSError:
        env["cpu"] = "?"
    for mod in ("numpy", "sklearn", "lightgbm", "xgboost", "catboost"):
        try:
            env[mod] = __import__(mod).__version__
        except ImportError:
            env[mod] = "missing"
    try:
        env["commit"] = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                                       text=True, timeout=10).stdout.strip() or "?"
    except (OSError, subprocess.SubprocessError):
        env["commit"] = "?"
    return env
