#!/usr/bin/env python3
"""Vantrel against LightGBM, XGBoost and scikit-learn's HistGradientBoosting.

Run from the repository root, once `_vantrel_cpp` is importable (`make install`):

    python3 benchmarks/suite.py            # full run, writes benchmarks/results/
    python3 benchmarks/suite.py --quick    # a few minutes: fewer data sets, repeats and sizes
    make bench                             # installs, then the full run
    python3 benchmarks/suite.py --threads 1 --max-rows 1000000 --scaling-repeats 2
                                           # how the committed report was made (~20 min on 2 cores)

Parts (choose with --parts, default all):
  quality   held-out quality over seeded repeated 80/20 splits on scikit-learn's
            bundled data sets and on Friedman #1/#2/#3 at n = 200, 1000, 5000 training
            rows; RMSE/R² or log-loss/ROC AUC/accuracy; mean rank per model.
  scaling   fit time, predict time and peak resident memory on Friedman #1 at
            n = 1e3 .. --max-rows (default 1e5; pass --max-rows 1000000 for the 1e6
            point), every model in a process of its own, as ratios to LightGBM
            (matched settings) measured in the same run.
  ablation  our own switches on the small data sets: default versus direct mode,
            the synthetic-row generation strategies, the reduction methods, and
            runs without synthetic rows or without refits.

Results land in benchmarks/results/: report.md, results.json (raw records; re-render
the report from it with --report-only) and PNG plots.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_OUT = HERE / "results"

# The settings we compare at: our defaults, mirrored in each peer.
MATCHED = {"rounds": 1000, "depth": 3, "learning_rate": 0.2, "bins": 64, "min_leaf": 5}

# Model keys in report order: (key, label, library module or None for ours).
MODELS = [
    ("vantrel", "Vantrel (default)", None),
    ("vantrel_direct", "Vantrel (direct)", None),
    ("lgbm_matched", "LightGBM (matched)", "lightgbm"),
    ("xgb_matched", "XGBoost (matched)", "xgboost"),
    ("hgb_matched", "sklearn HGB (matched)", "sklearn"),
    ("lgbm_default", "LightGBM (default)", "lightgbm"),
    ("xgb_default", "XGBoost (default)", "xgboost"),
    ("hgb_default", "sklearn HGB (default)", "sklearn"),
]
LABEL = {key: label for key, label, _ in MODELS}
# One colour per library in every plot; matched settings solid, defaults lighter.
COLOUR = {"vantrel": "#1f4e9c", "vantrel_direct": "#6fa8ff", "lgbm_matched": "#2ca02c", "lgbm_default": "#98df8a",
          "xgb_matched": "#d62728", "xgb_default": "#ff9896", "hgb_matched": "#9467bd", "hgb_default": "#c5b0d5"}
REFERENCE = "lgbm_matched"   # scaling ratios are relative to this model

# Configuration overrides of the ablation, applied to a default VantrelConfig.
ABLATION = [
    ("default", {}),
    ("direct mode", {"d_geom_threshold": 1 << 30}),
    ("no synthetic rows", {"auto_expand": False}),
    ("no refits", {"refit_interval": 0}),
    ("gen: multivariate_kde", {"generation_strategy": "multivariate_kde"}),
    ("gen: bootstrap", {"generation_strategy": "bootstrap"}),
    ("gen: copula", {"generation_strategy": "copula"}),
    ("gen: simplex_mixup", {"generation_strategy": "simplex_mixup"}),
    ("gen: laplace", {"generation_strategy": "laplace"}),
    ("gen: auto", {"generation_strategy": "auto"}),
    ("reduce: centroid_fps", {"reduce_method": "centroid_fps"}),
    ("reduce: medoid_fps", {"reduce_method": "medoid_fps"}),
    ("reduce: stratified", {"reduce_method": "stratified"}),
    ("reduce: orthant_stratified", {"reduce_method": "orthant_stratified"}),
]
QUICK_ABLATION = ["default", "direct mode", "no synthetic rows", "gen: bootstrap", "reduce: stratified"]

# Friedman noise levels: the classic choices (unit noise for #1; for #2 and #3 a
# signal-to-noise ratio of about 3:1).
FRIEDMAN_NOISE = {1: 1.0, 2: 125.0, 3: 0.1}
FRIEDMAN_SIZES = [200, 1000, 5000]
TEST_FRACTION = 0.2
SCALING_TEST_CAP = 100_000

_T0 = time.perf_counter()
# Threads for the peers; 0 keeps each library's own default (all cores). Set from --threads.
THREADS = 0


def say(text: str) -> None:
    print(f"[{time.perf_counter() - _T0:7.1f}s] {text}", flush=True)


# ---------------------------------------------------------------------------
# Models


def installed(module: str | None) -> bool:
    if module is None:
        module = "_vantrel_cpp"
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def limit_threads() -> None:
    """Caps the OpenMP and BLAS pools of every library loaded so far at THREADS (when set);
    scikit-learn's HistGradientBoosting has no thread parameter of its own."""
    if THREADS:
        from threadpoolctl import threadpool_limits
        threadpool_limits(limits=THREADS)


def make_model(key: str, task: str, seed: int, overrides: dict | None = None):
    """A fresh unfitted estimator. task is "reg" or "clf"."""
    reg = task == "reg"
    m = MATCHED
    if key.startswith("vantrel"):
        import _vantrel_cpp as vt
        cfg = vt.VantrelConfig()
        cfg.random_state = seed
        if key == "vantrel_direct":
            cfg.d_geom_threshold = 1 << 30
        for name, value in (overrides or {}).items():
            setattr(cfg, name, value)
        return vt.CppVantrelRegressor(cfg) if reg else vt.CppVantrelClassifier(cfg)
    if key.startswith("lgbm"):
        import lightgbm
        cls = lightgbm.LGBMRegressor if reg else lightgbm.LGBMClassifier
        if THREADS:
            extra_threads = {"n_jobs": THREADS}
        else:
            extra_threads = {}
        if key == "lgbm_default":
            return cls(random_state=seed, verbose=-1, **extra_threads)
        # LightGBM's max_bin is the largest number of bins per feature, so 64 gives 64.
        return cls(n_estimators=m["rounds"], max_depth=m["depth"], num_leaves=2 ** m["depth"],
                   learning_rate=m["learning_rate"], max_bin=m["bins"], min_child_samples=m["min_leaf"],
                   random_state=seed, verbose=-1, **extra_threads)
    if key.startswith("xgb"):
        import xgboost
        cls = xgboost.XGBRegressor if reg else xgboost.XGBClassifier
        extra = {"n_jobs": THREADS} if THREADS else {}
        if key == "xgb_default":
            return cls(random_state=seed, **extra)
        if reg:
            # Hessians are 1 under squared error, so a hessian floor of 5 is a floor of 5 rows.
            # Under log-loss no hessian floor equals a row count; the default stays.
            extra["min_child_weight"] = m["min_leaf"]
        return cls(n_estimators=m["rounds"], max_depth=m["depth"], learning_rate=m["learning_rate"],
                   tree_method="hist", max_bin=m["bins"], random_state=seed, **extra)
    if key.startswith("hgb"):
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        cls = HistGradientBoostingRegressor if reg else HistGradientBoostingClassifier
        # Its thread count follows the OpenMP limit that limit_threads sets.
        if key == "hgb_default":
            return cls(random_state=seed)
        # Early stopping off so that all 1000 rounds are grown, as in the other models.
        return cls(max_iter=m["rounds"], max_depth=m["depth"], learning_rate=m["learning_rate"],
                   max_bins=m["bins"], min_samples_leaf=m["min_leaf"], early_stopping=False,
                   random_state=seed)
    raise ValueError(f"unknown model {key}")


def matched_settings_table() -> str:
    m = MATCHED
    return "\n".join([
        "| setting | Vantrel (`VantrelConfig`) | LightGBM | XGBoost (hist) | sklearn HGB |",
        "|---|---|---|---|---|",
        f"| rounds | `n_rounds`={m['rounds']} | `n_estimators`={m['rounds']} | `n_estimators`={m['rounds']} "
        f"| `max_iter`={m['rounds']}, `early_stopping=False` |",
        f"| depth | `max_depth`={m['depth']} | `max_depth`={m['depth']}, `num_leaves`={2 ** m['depth']} "
        f"| `max_depth`={m['depth']} | `max_depth`={m['depth']} |",
        f"| learning rate | {m['learning_rate']} | {m['learning_rate']} | {m['learning_rate']} | {m['learning_rate']} |",
        f"| bins per feature | `n_bins`={m['bins']} | `max_bin`={m['bins']} (at most {m['bins']} bins) "
        f"| `max_bin`={m['bins']} | `max_bins`={m['bins']} (plus its missing-value bin) |",
        f"| min leaf | `min_samples_leaf`={m['min_leaf']} (rows) | `min_child_samples`={m['min_leaf']} (rows) "
        f"| `min_child_weight`={m['min_leaf']} for regression (= rows, unit hessians); default 1 for "
        f"classification (a hessian sum, no row count exists) | `min_samples_leaf`={m['min_leaf']} (rows) |",
        "",
        "Everything else stays at each library's default (for example XGBoost's `reg_lambda`=1, "
        "LightGBM's `min_sum_hessian_in_leaf`=1e-3). \"Default\" peers use their library defaults "
        "throughout, apart from `random_state` (set to the repeat's seed) and LightGBM's `verbose=-1`."
    ])


# ---------------------------------------------------------------------------
# Data


def bundled_dataset(name: str):
    """(X, y, task) of a scikit-learn bundled data set, binary targets as 0/1 floats."""
    from sklearn import datasets
    if name == "diabetes":
        d = datasets.load_diabetes()
        return d.data, d.target.astype(float), "reg"
    if name == "breast_cancer":
        d = datasets.load_breast_cancer()
        return d.data, d.target.astype(float), "clf"
    if name == "wine_binary":       # cultivar 1 against the other two (71 against 107 rows)
        d = datasets.load_wine()
        return d.data, (d.target == 1).astype(float), "clf"
    if name == "digits_binary":     # digits 5-9 against 0-4
        d = datasets.load_digits()
        return d.data, (d.target >= 5).astype(float), "clf"
    raise ValueError(name)


BUNDLED = ["diabetes", "breast_cancer", "wine_binary", "digits_binary"]


def dataset_names(quick: bool) -> list[str]:
    if quick:
        return ["diabetes", "breast_cancer", "friedman1_n200", "friedman1_n1000"]
    return BUNDLED + [f"friedman{k}_n{n}" for k in (1, 2, 3) for n in FRIEDMAN_SIZES]


def small_dataset_names(quick: bool) -> list[str]:
    if quick:
        return ["diabetes", "breast_cancer"]
    return BUNDLED + [f"friedman{k}_n{n}" for k in (1, 2, 3) for n in FRIEDMAN_SIZES if n < 5000]


def split(name: str, seed: int):
    """(X_train, y_train, X_test, y_test, task) for one repeat.

    Bundled sets: an 80/20 split seeded by the repeat (stratified for classes).
    Friedman sets: n training rows and n/4 held-out rows drawn afresh per repeat.
    """
    if name.startswith("friedman"):
        from sklearn import datasets
        kind = int(name[len("friedman")])
        n = int(name.split("_n")[1])
        gen = {1: datasets.make_friedman1, 2: datasets.make_friedman2, 3: datasets.make_friedman3}[kind]
        X, y = gen(n_samples=n + n // 4, noise=FRIEDMAN_NOISE[kind], random_state=1000 * kind + seed)
        X_tr, X_te, y_tr, y_te = X[:n], X[n:], y[:n], y[n:]
        task = "reg"
    else:
        from sklearn.model_selection import train_test_split
        X, y, task = bundled_dataset(name)
        X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=TEST_FRACTION, random_state=seed,
                                                  stratify=y if task == "clf" else None)
    return (np.asfortranarray(X_tr, dtype=np.float64), np.ascontiguousarray(y_tr, dtype=np.float64),
            np.asfortranarray(X_te, dtype=np.float64), np.asarray(y_te, dtype=np.float64), task)


def friedman1_numpy(n: int, seed: int, noise: float = 1.0):
    """Friedman #1 (10 uniform features, 5 informative) with numpy alone, so that the
    measuring processes load nothing but the model's own library."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 10))
    y = (10.0 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20.0 * (X[:, 2] - 0.5) ** 2
         + 10.0 * X[:, 3] + 5.0 * X[:, 4] + noise * rng.standard_normal(n))
    return np.asfortranarray(X), y


# ---------------------------------------------------------------------------
# Metrics


def score(task, model, X_te, y_te) -> tuple[dict, float]:
    """Held-out metrics and the prediction time in seconds."""
    start = time.perf_counter()
    if task == "reg":
        pred = np.asarray(model.predict(X_te), dtype=float)
        predict_s = time.perf_counter() - start
        resid = y_te - pred
        sst = float(np.sum((y_te - y_te.mean()) ** 2))
        return {"rmse": float(math.sqrt(np.mean(resid ** 2))),
                "r2": float(1.0 - np.sum(resid ** 2) / sst) if sst > 0 else float("nan")}, predict_s
    from sklearn.metrics import log_loss, roc_auc_score
    proba = np.asarray(model.predict_proba(X_te))[:, 1]
    labels = np.asarray(model.predict(X_te))
    predict_s = time.perf_counter() - start
    return {"logloss": float(log_loss(y_te, proba, labels=[0, 1])),
            "auc": float(roc_auc_score(y_te, proba)),
            "accuracy": float(np.mean(labels == y_te))}, predict_s


# metric -> (label, higher is better)
METRICS = {"rmse": ("RMSE", False), "r2": ("R²", True), "logloss": ("log-loss", False),
           "auc": ("ROC AUC", True), "accuracy": ("accuracy", True)}
PRIMARY = {"reg": "rmse", "clf": "logloss"}


def fit_and_score(key, task, seed, X_tr, y_tr, X_te, y_te, overrides=None) -> dict:
    record = {"seed": seed}
    try:
        model = make_model(key, task, seed, overrides)
        y_fit = y_tr if (task == "reg" or key.startswith("vantrel")) else y_tr.astype(np.int32)
        start = time.perf_counter()
        model.fit(X_tr, y_fit)
        record["fit_s"] = time.perf_counter() - start
        metrics, record["predict_s"] = score(task, model, X_te, y_te)
        record.update(metrics)
    except Exception as exc:   # one failing model must not end the run; the report lists it
        record["error"] = f"{type(exc).__name__}: {exc}"
    return record


# ---------------------------------------------------------------------------
# Parts


def run_quality(args, results, checkpoint):
    names = dataset_names(args.quick)
    models = [(k, mod) for k, _, mod in MODELS]
    results["quality"] = out = {}
    for name in names:
        out[name] = {"records": {}}
        for seed in range(args.repeats):
            X_tr, y_tr, X_te, y_te, task = split(name, seed)
            out[name].update(task=task, n_train=len(y_tr), n_test=len(y_te), n_features=X_tr.shape[1])
            for key, module in models:
                if not installed(module):
                    out[name]["records"][key] = "missing"
                    continue
                rec = fit_and_score(key, task, seed, X_tr, y_tr, X_te, y_te)
                out[name]["records"].setdefault(key, []).append(rec)
        summary = []
        for key, _ in models:
            recs = out[name]["records"].get(key)
            if recs == "missing":
                continue
            prim = PRIMARY[out[name]["task"]]
            vals = [r[prim] for r in recs if prim in r]
            fit = [r["fit_s"] for r in recs if "fit_s" in r]
            summary.append(f"{key} {np.mean(vals):.4g}/{np.mean(fit):.2f}s" if vals else f"{key} failed")
        say(f"quality {name} ({out[name]['n_train']} train rows): " + ", ".join(summary))
        checkpoint()


def run_ablation(args, results, checkpoint):
    names = small_dataset_names(args.quick)
    variants = [(v, o) for v, o in ABLATION if not args.quick or v in QUICK_ABLATION]
    results["ablation"] = out = {}
    if not installed(None):
        say("ablation skipped: _vantrel_cpp is not importable")
        return
    for name in names:
        out[name] = {"records": {}}
        for seed in range(args.repeats):
            X_tr, y_tr, X_te, y_te, task = split(name, seed)
            out[name].update(task=task, n_train=len(y_tr))
            for variant, overrides in variants:
                rec = fit_and_score("vantrel", task, seed, X_tr, y_tr, X_te, y_te, overrides)
                out[name]["records"].setdefault(variant, []).append(rec)
        prim = PRIMARY[out[name]["task"]]
        summary = []
        for variant, _ in variants:
            vals = [r[prim] for r in out[name]["records"][variant] if prim in r]
            summary.append(f"{variant} {np.mean(vals):.4g}" if vals else f"{variant} failed")
        say(f"ablation {name}: " + ", ".join(summary))
        checkpoint()


def scaling_sizes(args) -> list[int]:
    sizes, n = [], 1000
    top = min(args.max_rows, 10_000) if args.quick else args.max_rows
    while n <= top:
        sizes.append(n)
        n *= 10
    return sizes


def run_child(key: str, n: int, timeout: float) -> dict:
    """One scaling measurement in a fresh interpreter; a record with an "error" field on failure."""
    job = json.dumps({"model": key, "n": n, "seed": 0, "threads": THREADS})
    try:
        proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", job],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"model": key, "n": n, "error": f"timeout after {timeout:.0f} s"}
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return {"model": key, "n": n, "error": f"exit {proc.returncode}: {tail}"}
    return json.loads(lines[-1])


def run_scaling(args, results, checkpoint):
    """Every (size, model) pair --scaling-repeats times, the models interleaved so that a
    burst of load elsewhere hits them alike; the fastest run's times are kept."""
    results["scaling"] = out = {"test_cap": SCALING_TEST_CAP, "repeats": args.scaling_repeats, "runs": []}
    for n in scaling_sizes(args):
        tries = {key: [] for key, _, _ in MODELS}
        for rep in range(args.scaling_repeats):
            for key, _, module in MODELS:
                if not installed(module):
                    continue
                if tries[key] and "error" in tries[key][-1]:
                    continue   # a failure (timeout, crash) is not worth repeating
                rec = run_child(key, n, args.timeout)
                tries[key].append(rec)
                if "error" in rec:
                    say(f"scaling n={n:>7}: {key} failed: {rec['error']}")
                else:
                    say(f"scaling n={n:>7}: {key} (run {rep + 1}) fit {rec['fit_s']:.2f}s "
                        f"predict {rec['predict_s']:.3f}s peak RSS {rec['peak_rss_mib']:.0f} MiB")
        for key, _, module in MODELS:
            if not installed(module):
                out["runs"].append({"model": key, "n": n, "error": "missing"})
                continue
            good = [r for r in tries[key] if "error" not in r]
            if not good:
                out["runs"].append(tries[key][-1])
                continue
            best = dict(min(good, key=lambda r: r["fit_s"]))
            best["predict_s"] = min(r["predict_s"] for r in good)
            best["runs"] = len(good)
            out["runs"].append(best)
        checkpoint()


def child_main(job_text: str) -> int:
    """One scaling measurement in this process; prints one JSON line."""
    global THREADS
    job = json.loads(job_text)
    key, n, seed = job["model"], int(job["n"]), int(job["seed"])
    THREADS = int(job.get("threads", 0))
    X, y = friedman1_numpy(n, seed)
    X_te, _ = friedman1_numpy(min(n, SCALING_TEST_CAP), seed + 1)
    rec = {"model": key, "n": n}
    try:
        model = make_model(key, "reg", seed)
        limit_threads()
        rec["rss_before_fit_mib"] = proc_status_mib("VmRSS")
        start, cpu = time.perf_counter(), time.process_time()
        model.fit(X, y)
        rec["fit_s"] = time.perf_counter() - start
        rec["fit_cpu_s"] = time.process_time() - cpu   # all threads of this process
        start = time.perf_counter()
        model.predict(X_te)
        rec["predict_s"] = time.perf_counter() - start
        rec["n_predict"] = X_te.shape[0]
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


# ---------------------------------------------------------------------------
# Report


def mean_of(recs, metric):
    vals = [r[metric] for r in recs if isinstance(r, dict) and metric in r and np.isfinite(r[metric])]
    return (float(np.mean(vals)), float(np.std(vals)), len(vals)) if vals else (float("nan"), float("nan"), 0)


def ranks(values: dict, higher_better: bool) -> dict:
    """Average ranks (1 = best) of a {key: value} map; equal values share their mean
    rank, and all NaN values (failed or missing) share the last places."""
    def sort_key(k):
        v = values[k]
        return (1, 0.0) if math.isnan(v) else (0, -v if higher_better else v)
    ordered = sorted(values, key=sort_key)
    out, i = {}, 0
    while i < len(ordered):
        j = i
        while j + 1 < len(ordered) and sort_key(ordered[j + 1]) == sort_key(ordered[i]):
            j += 1
        for k in ordered[i:j + 1]:
            out[k] = (i + j) / 2.0 + 1.0
        i = j + 1
    return out


def fmt(x, digits=4):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "—"
    if abs(x) >= 1000:
        return f"{x:.0f}"
    if abs(x) >= 100:
        return f"{x:.1f}"
    return f"{x:.{digits}f}"


def quality_tables(q: dict, lines: list, plots: dict):
    keys = [k for k, _, _ in MODELS if any(isinstance(q[d]["records"].get(k), list) for d in q)]
    missing = [k for k, _, _ in MODELS if k not in keys]
    reps = max((len(v) for d in q for v in q[d]["records"].values() if isinstance(v, list)), default=0)
    lines.append(f"Means over {reps} seeded splits (± one standard deviation in the detailed tables). "
                 "Best per row in **bold**. Friedman rows: `friedmanK_nN` has N training rows and N/4 "
                 f"held-out rows, noise sd {FRIEDMAN_NOISE[1]}, {FRIEDMAN_NOISE[2]:.0f}, {FRIEDMAN_NOISE[3]} for "
                 "#1, #2, #3. Wine: cultivar 1 against the rest; digits: 5-9 against 0-4.")
    if missing:
        lines.append(f"\nNot installed, left out: {', '.join(LABEL[k] for k in missing)}.")
    # Mean ranks.
    rank_sets = {"regression, RMSE": ("reg", "rmse"), "classification, log-loss": ("clf", "logloss"),
                 "classification, ROC AUC": ("clf", "auc"), "classification, accuracy": ("clf", "accuracy")}
    # Models that never produced a score are listed as failed instead of being ranked last.
    ranked = [k for k in keys if any("fit_s" in r for d in q for r in q[d]["records"].get(k, [])
                                     if isinstance(r, dict))]
    never = [k for k in keys if k not in ranked]
    if never:
        lines.append(f"\nFailed on every data set, not ranked: {', '.join(LABEL[k] for k in never)} "
                     "(errors at the end of this section).")
    if not ranked:
        return {}
    rank_table = {k: {} for k in ranked}
    all_primary = {k: [] for k in ranked}
    for title, (task, metric) in rank_sets.items():
        per = {k: [] for k in ranked}
        for d in q:
            if q[d]["task"] != task:
                continue
            r = ranks({k: mean_of(q[d]["records"].get(k, []), metric)[0] for k in ranked}, METRICS[metric][1])
            for k in ranked:
                per[k].append(r[k])
                if metric == PRIMARY[task]:
                    all_primary[k].append(r[k])
        for k in ranked:
            rank_table[k][title] = (float(np.mean(per[k])), len(per[k])) if per[k] else (float("nan"), 0)
    lines.append("\n### Mean rank per model (1 = best; ranks of the per-data-set means)\n")
    cols = list(rank_sets) + ["all data sets, RMSE or log-loss"]
    lines.append("| model | " + " | ".join(f"{c} ({rank_table[ranked[0]][c][1] if c in rank_sets else len(all_primary[ranked[0]])} sets)" for c in cols) + " |")
    lines.append("|---" * (len(cols) + 1) + "|")
    overall = {k: float(np.mean(all_primary[k])) if all_primary[k] else float("nan") for k in ranked}
    for k in sorted(ranked, key=lambda k: overall[k]):
        cells = [fmt(rank_table[k][c][0], 2) for c in rank_sets] + [fmt(overall[k], 2)]
        lines.append(f"| {LABEL[k]} | " + " | ".join(cells) + " |")
    plots["ranks"] = overall

    def table(task, metric, with_sd=True):
        label, higher = METRICS[metric]
        sets = [d for d in q if q[d]["task"] == task]
        if not sets:
            return
        lines.append(f"\n### {label}{' (higher is better)' if higher else ' (lower is better)'}\n")
        lines.append("| data set | n train | " + " | ".join(LABEL[k] for k in keys) + " |")
        lines.append("|---|---" + "|---" * len(keys) + "|")
        for d in sets:
            stats = {k: mean_of(q[d]["records"].get(k, []), metric) for k in keys}
            finite = [s[0] for s in stats.values() if not math.isnan(s[0])]
            best = (max(finite) if higher else min(finite)) if finite else None
            cells = []
            for k in keys:
                m, sd, cnt = stats[k]
                text = fmt(m) + (f" ± {fmt(sd)}" if with_sd and cnt > 1 else "")
                cells.append(f"**{text}**" if best is not None and m == best else text)
            lines.append(f"| {d} | {q[d]['n_train']} | " + " | ".join(cells) + " |")

    table("reg", "rmse")
    table("reg", "r2", with_sd=False)
    table("clf", "logloss")
    table("clf", "auc", with_sd=False)
    table("clf", "accuracy", with_sd=False)

    lines.append("\n### Mean fit time, seconds\n")
    lines.append("| data set | n train | " + " | ".join(LABEL[k] for k in keys) + " |")
    lines.append("|---|---" + "|---" * len(keys) + "|")
    for d in q:
        lines.append(f"| {d} | {q[d]['n_train']} | "
                     + " | ".join(fmt(mean_of(q[d]["records"].get(k, []), "fit_s")[0], 3) for k in keys) + " |")

    errors = [(d, k, r["error"]) for d in q for k in keys for r in q[d]["records"].get(k, [])
              if isinstance(r, dict) and "error" in r]
    if errors:
        lines.append("\nFailed fits (each distinct error once, with the data sets it hit):\n")
        grouped = {}
        for d, k, e in errors:
            grouped.setdefault((k, e), []).append(d)
        for (k, e), ds in grouped.items():
            names = sorted(set(ds), key=ds.index)
            lines.append(f"- {LABEL[k]}, {len(ds)} fits ({', '.join(names)}): `{e}`")
    # Relative primary metric for the plot: model / LightGBM (matched).
    rel = {}
    for d in q:
        prim = PRIMARY[q[d]["task"]]
        ref = mean_of(q[d]["records"].get(REFERENCE, []), prim)[0]
        rel[d] = {k: mean_of(q[d]["records"].get(k, []), prim)[0] / ref if ref and not math.isnan(ref) else float("nan")
                  for k in keys}
    plots["relative"] = rel
    return overall


def scaling_tables(s: dict, lines: list, plots: dict):
    runs = s["runs"]
    sizes = sorted({r["n"] for r in runs})
    keys = [k for k, _, _ in MODELS if any(r["model"] == k for r in runs)]
    by = {(r["model"], r["n"]): r for r in runs}
    reps = s.get("repeats", 1)
    lines.append(f"Friedman #1 (10 features, noise sd 1), one process per model and size, seed 0"
                 + (f", best of {reps} processes" if reps > 1 else "") + "; prediction "
                 f"on min(n, {SCALING_TEST_CAP}) fresh rows. Fit CPU is the process time of all threads "
                 "during the fit. Peak RSS is the process's high-water mark "
                 "(interpreter, libraries and data included); growth is that peak less the resident size just "
                 "before the fit, roughly what fitting and predicting added. Ratios are to "
                 f"{LABEL[REFERENCE]} at the same n (> 1 means slower or larger than LightGBM).\n")
    lines.append("| n | model | fit s | fit CPU s | predict s | peak RSS MiB | growth MiB | fit ratio | predict ratio "
                 "| RSS ratio |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    series = {k: {"n": [], "fit": [], "predict": [], "rss": []} for k in keys}
    for n in sizes:
        ref = by.get((REFERENCE, n), {})
        for k in keys:
            r = by.get((k, n))
            if r is None:
                continue
            if "error" in r:
                lines.append(f"| {n} | {LABEL[k]} | {r['error']} | | | | | | | |")
                continue

            def ratio(field):
                return fmt(r[field] / ref[field], 2) if field in ref and ref[field] > 0 else "—"
            lines.append(f"| {n} | {LABEL[k]} | {fmt(r['fit_s'], 3)} | {fmt(r.get('fit_cpu_s', float('nan')), 3)} | "
                         f"{fmt(r['predict_s'], 4)} | "
                         f"{fmt(r['peak_rss_mib'], 0)} | {fmt(r['peak_rss_mib'] - r['rss_before_fit_mib'], 0)} | "
                         f"{ratio('fit_s')} | {ratio('predict_s')} | "
                         f"{ratio('peak_rss_mib')} |")
            series[k]["n"].append(n)
            series[k]["fit"].append(r["fit_s"])
            series[k]["predict"].append(r["predict_s"])
            series[k]["rss"].append(r["peak_rss_mib"])
    plots["scaling"] = series
    return by, sizes


def ablation_tables(a: dict, lines: list, plots: dict):
    sets = list(a)
    variants = [v for v, _ in ABLATION if any(v in a[d]["records"] for d in sets)]
    reps = max((len(v) for d in sets for v in a[d]["records"].values()), default=0)
    lines.append(f"Our regressor/classifier with one setting changed from the defaults; means over {reps} "
                 "seeded splits of the small data sets. Cells: RMSE (regression) or log-loss "
                 "(classification) divided by the default configuration's on the same data set "
                 "(< 1 means the change helps). Mean rank among the variants on those metrics.\n")
    lines.append("| variant | " + " | ".join(sets) + " | mean rank | mean fit s |")
    lines.append("|---" + "|---" * len(sets) + "|---|---|")
    rank_acc = {v: [] for v in variants}
    rel = {}
    for d in sets:
        prim = PRIMARY[a[d]["task"]]
        r = ranks({v: mean_of(a[d]["records"].get(v, []), prim)[0] for v in variants}, False)
        for v in variants:
            rank_acc[v].append(r[v])
    for v in variants:
        cells, fits = [], []
        for d in sets:
            prim = PRIMARY[a[d]["task"]]
            base = mean_of(a[d]["records"].get("default", []), prim)[0]
            m = mean_of(a[d]["records"].get(v, []), prim)[0]
            val = m / base if base and not math.isnan(base) else float("nan")
            rel.setdefault(v, []).append(val)
            errs = [x for x in a[d]["records"].get(v, []) if "error" in x]
            cells.append(fmt(val, 3) if not errs else f"{fmt(val, 3)} ({len(errs)} failed)")
            fits.append(mean_of(a[d]["records"].get(v, []), "fit_s")[0])
        lines.append(f"| {v} | " + " | ".join(cells) + f" | {fmt(float(np.mean(rank_acc[v])), 2)} | "
                     f"{fmt(float(np.nanmean(fits)) if not all(math.isnan(f) for f in fits) else float('nan'), 3)} |")
    lines.append("\nAbsolute values of the default configuration: "
                 + ", ".join(f"{d} {METRICS[PRIMARY[a[d]['task']]][0]} "
                             f"{fmt(mean_of(a[d]['records'].get('default', []), PRIMARY[a[d]['task']])[0])}"
                             for d in sets) + ".")
    errors = [(d, v, x["error"]) for d in sets for v in variants for x in a[d]["records"].get(v, []) if "error" in x]
    if errors:
        lines.append("\nFailed fits (first of each):\n")
        seen = set()
        for d, v, e in errors:
            if v not in seen:
                seen.add(v)
                lines.append(f"- {v} on {d}: `{e}`")
    plots["ablation"] = {"sets": sets, "variants": variants, "rel": rel}
    return {v: float(np.mean(rank_acc[v])) for v in variants}


def headlines(results, overall_rank, scaling_by, sizes, ablation_rank) -> list:
    out = []
    q = results.get("quality")
    if q and overall_rank:
        order = sorted(overall_rank, key=lambda k: overall_rank[k])
        out.append(f"- Mean rank over all {len(q)} data sets (RMSE or log-loss): "
                   + ", ".join(f"{LABEL[k]} {overall_rank[k]:.2f}" for k in order) + ".")
        for ours_key in ("vantrel", "vantrel_direct"):
            wins = []
            for d in q:
                prim = PRIMARY[q[d]["task"]]
                ours = mean_of(q[d]["records"].get(ours_key, []), prim)[0]
                ref = mean_of(q[d]["records"].get(REFERENCE, []), prim)[0]
                if not math.isnan(ours) and not math.isnan(ref):
                    wins.append((d, ours < ref, ours / ref))
            if not wins:
                continue
            better = [f"{d} (×{x:.2f})" for d, w, x in wins if w]
            worse = [f"{d} (×{x:.2f})" for d, w, x in wins if not w]
            out.append(f"- {LABEL[ours_key]} has a lower error than {LABEL[REFERENCE]} on {len(better)} of "
                       f"{len(wins)} data sets" + (f": {', '.join(better)}" if better else "")
                       + "; LightGBM wins on " + (", ".join(worse) if worse else "none")
                       + " (ratio of our RMSE or log-loss to LightGBM's).")
    if scaling_by and sizes:
        for k in ("vantrel", "vantrel_direct"):
            parts = []
            for n in sizes:
                r, ref = scaling_by.get((k, n), {}), scaling_by.get((REFERENCE, n), {})
                if "fit_s" in r and "fit_s" in ref:
                    parts.append(f"n={n}: ×{r['fit_s'] / ref['fit_s']:.1f}")
            if parts:
                out.append(f"- {LABEL[k]} fit time relative to {LABEL[REFERENCE]}: " + ", ".join(parts) + ".")
    if ablation_rank:
        order = sorted(ablation_rank, key=lambda v: ablation_rank[v])
        out.append("- Ablation, best mean rank first: " + ", ".join(f"{v} {ablation_rank[v]:.2f}" for v in order[:5])
                   + (f"; worst: {order[-1]} {ablation_rank[order[-1]]:.2f}" if len(order) > 5 else "") + ".")
    return out


def now_text() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="seconds")


def environment() -> dict:
    env = {"python": platform.python_version(), "platform": platform.platform(), "cores": os.cpu_count()}
    try:
        with open("/proc/cpuinfo") as f:
            env["cpu"] = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), "?")
    except OSError:
        env["cpu"] = "?"
    for mod in ("numpy", "sklearn", "lightgbm", "xgboost"):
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


def write_report(results: dict, out_dir: Path) -> Path:
    plots = {}
    env = results["environment"]
    lines = ["# Vantrel benchmark report", ""]
    lines.append(f"Machine: {env['cpu']}, {env['cores']} cores, {env['platform']}; Python {env['python']}, "
                 f"numpy {env['numpy']}, scikit-learn {env['sklearn']}, LightGBM {env['lightgbm']}, "
                 f"XGBoost {env['xgboost']}; working tree at commit {env['commit']}.")
    parts = results.get("parts", {})
    if parts:
        cores = env.get("cores") or 1
        lines.append("")
        lines.append("| part | command | finished (UTC) | peers' threads | load average before → after |")
        lines.append("|---|---|---|---|---|")
        for name, info in parts.items():
            lines.append(f"| {name} | `{info['command']}` | {info.get('finished') or 'unfinished'} | "
                         f"{info['threads'] or 'library default'} | {info['load_before']:.1f} → "
                         f"{fmt(info.get('load_after', float('nan')), 1)} |")
        busiest = max(max(i["load_before"], i.get("load_after", 0.0)) for i in parts.values())
        if busiest > cores:   # this run itself accounts for about one
            all_cores = any(not i["threads"] for i in parts.values())
            lines.append(f"\n**The machine was busy during this run (load average up to {busiest:.1f} on {cores} "
                         "cores, other work included): read the timings with care"
                         + (", those of peers running on all cores most of all" if all_cores else
                            "; single-threaded peers and our single-threaded boosting loop suffer least")
                         + ".**")
    lines.append("")
    head_at = len(lines)
    lines.append("## Settings\n")
    lines.append(matched_settings_table())
    lines.append("\nPeers' threads: as the table above says; a number is `--threads N`, given to LightGBM and "
                 "XGBoost as `n_jobs` and to scikit-learn as an OpenMP limit, and \"library default\" means all "
                 "cores. Our engine runs its boosting loop on one thread and its per-partition work on small "
                 "worker pools.")
    overall = scaling_by = sizes = ablation_rank = None
    if results.get("quality"):
        lines.append("\n## Held-out quality\n")
        overall = quality_tables(results["quality"], lines, plots)
    if results.get("scaling", {}).get("runs"):
        lines.append("\n## Time and memory on Friedman #1\n")
        scaling_by, sizes = scaling_tables(results["scaling"], lines, plots)
    if results.get("ablation"):
        lines.append("\n## Ablation of our own features\n")
        ablation_rank = ablation_tables(results["ablation"], lines, plots)
    images = draw_plots(plots, out_dir)
    if images:
        lines.append("\n## Plots\n")
        for title, name in images:
            lines.append(f"![{title}]({name})")
    heads = headlines(results, overall, scaling_by, sizes, ablation_rank)
    if heads:
        lines[head_at:head_at] = ["## Headlines\n"] + heads + [""]
    path = out_dir / "report.md"
    path.write_text("\n".join(lines) + "\n")
    return path


def draw_plots(plots: dict, out_dir: Path) -> list:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("matplotlib is not installed: no plots")
        return []
    images = []
    if plots.get("ranks"):
        ranks_ = plots["ranks"]
        order = sorted(ranks_, key=lambda k: ranks_[k])
        fig, ax = plt.subplots(figsize=(7, 3.6))
        ax.barh([LABEL[k] for k in order][::-1], [ranks_[k] for k in order][::-1],
                color=[COLOUR[k] for k in order][::-1])
        ax.set_xlabel("mean rank over data sets (RMSE or log-loss; 1 = best)")
        fig.tight_layout()
        fig.savefig(out_dir / "quality_rank.png", dpi=110)
        plt.close(fig)
        images.append(("mean rank per model", "quality_rank.png"))
    if plots.get("relative"):
        rel = plots["relative"]
        sets = list(rel)
        keys = list(next(iter(rel.values())))
        fig, ax = plt.subplots(figsize=(max(7, 0.7 * len(sets)), 4.2))
        xs = np.arange(len(sets))
        for i, k in enumerate(keys):
            ax.plot(xs + (i - len(keys) / 2) * 0.06, [rel[d][k] for d in sets], "o" if k.startswith("vantrel") else ".",
                    label=LABEL[k], ms=9 if k.startswith("vantrel") else 7, color=COLOUR[k])
        ax.axhline(1.0, color="black", lw=0.8)
        ax.set_xticks(xs)
        ax.set_xticklabels(sets, rotation=45, ha="right")
        ax.set_ylabel(f"RMSE or log-loss / {LABEL[REFERENCE]}")
        ax.legend(fontsize=7, ncol=2)
        fig.tight_layout()
        fig.savefig(out_dir / "quality_relative.png", dpi=110)
        plt.close(fig)
        images.append(("error relative to LightGBM (matched)", "quality_relative.png"))
    if plots.get("scaling"):
        series = plots["scaling"]
        fig, axes = plt.subplots(1, 3, figsize=(15, 4.2))
        for ax, field, title in zip(axes, ("fit", "predict", "rss"),
                                    ("fit time, s", "predict time, s", "peak RSS, MiB")):
            for k, s in series.items():
                if s["n"]:
                    ax.plot(s["n"], s[field], marker="o", label=LABEL[k], color=COLOUR[k],
                            lw=2.2 if k.startswith("vantrel") else 1.2, ls="-" if "default" not in k else "--")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlabel("training rows")
            ax.set_title(title)
        axes[0].legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(out_dir / "scaling.png", dpi=110)
        plt.close(fig)
        images.append(("time and memory against n", "scaling.png"))
    if plots.get("ablation"):
        ab = plots["ablation"]
        data = np.array([ab["rel"][v] for v in ab["variants"]], dtype=float)
        fig, ax = plt.subplots(figsize=(max(6, 0.9 * len(ab["sets"]) + 3), 0.4 * len(ab["variants"]) + 1.8))
        finite = data[np.isfinite(data)]
        spread = max(0.05, float(np.max(np.abs(np.log(finite)))) if finite.size else 0.05)
        im = ax.imshow(np.log(data), cmap="RdBu_r", vmin=-spread, vmax=spread, aspect="auto")
        ax.set_xticks(range(len(ab["sets"])))
        ax.set_xticklabels(ab["sets"], rotation=45, ha="right")
        ax.set_yticks(range(len(ab["variants"])))
        ax.set_yticklabels(ab["variants"])
        for i in range(data.shape[0]):
            for j in range(data.shape[1]):
                if np.isfinite(data[i, j]):
                    ax.text(j, i, f"{data[i, j]:.2f}", ha="center", va="center", fontsize=7)
        fig.colorbar(im, ax=ax, label="log(error / default's)")
        ax.set_title("ablation: error relative to the default configuration (blue = better)")
        fig.tight_layout()
        fig.savefig(out_dir / "ablation.png", dpi=110)
        plt.close(fig)
        images.append(("ablation", "ablation.png"))
    return images


# ---------------------------------------------------------------------------


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Vantrel benchmark suite (see the module docstring).")
    parser.add_argument("--quick", action="store_true", help="small subset: 2 repeats, 4 data sets, n up to 1e4")
    parser.add_argument("--parts", default="quality,scaling,ablation",
                        help="comma-separated subset of quality,scaling,ablation")
    parser.add_argument("--repeats", type=int, default=None, help="seeded splits per data set (default 5; 2 with --quick)")
    parser.add_argument("--max-rows", type=int, default=100_000,
                        help="largest n of the scaling part (default 1e5; 1000000 adds the 1e6 point)")
    parser.add_argument("--timeout", type=float, default=3600.0, help="seconds per scaling process (default 3600)")
    parser.add_argument("--scaling-repeats", type=int, default=1,
                        help="processes per model and size in the scaling part; the fastest counts (default 1)")
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT, help=f"output folder (default {DEFAULT_OUT})")
    parser.add_argument("--threads", type=int, default=0,
                        help="threads for the peers (n_jobs, OpenMP limit); default: each library's own")
    parser.add_argument("--update", action="store_true",
                        help="keep the other parts of an existing results.json and replace only those run now")
    parser.add_argument("--report-only", action="store_true", help="re-render report.md and plots from results.json")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return child_main(args.child)
    global THREADS
    THREADS = max(0, args.threads)
    if args.repeats is None:
        args.repeats = 2 if args.quick else 5
    args.out.mkdir(parents=True, exist_ok=True)
    raw = args.out / "results.json"

    if args.report_only:
        results = json.loads(raw.read_text())
        say(f"report written to {write_report(results, args.out)}")
        return 0

    for _, _, module in MODELS:   # load every library now so that the thread cap reaches them all
        installed(module)
    limit_threads()
    if not installed(None):
        say("warning: _vantrel_cpp is not importable (build and install it with `make install`); "
            "only the peers will be measured")
    parts = {p.strip() for p in args.parts.split(",") if p.strip()}
    unknown = parts - {"quality", "scaling", "ablation"}
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    command = " ".join(["python3", "benchmarks/suite.py"] + (argv if argv is not None else sys.argv[1:]))
    results = json.loads(raw.read_text()) if args.update and raw.exists() else {}
    results["environment"] = environment()
    results.setdefault("parts", {})
    tmp = raw.with_suffix(".json.tmp")

    def checkpoint():
        tmp.write_text(json.dumps(results, indent=1))

    say(f"writing to {args.out} ({'quick subset' if args.quick else 'full run'}, {args.repeats} repeats)")
    for part, runner in (("quality", run_quality), ("ablation", run_ablation), ("scaling", run_scaling)):
        if part not in parts:
            continue
        # The load average around every part goes into the report: the peers' OpenMP threads
        # slow down sharply when other processes hold the cores.
        info = {"command": command, "quick": args.quick, "threads": THREADS,
                "repeats": args.scaling_repeats if part == "scaling" else args.repeats,
                "started": now_text(), "load_before": os.getloadavg()[0]}
        results["parts"][part] = info
        runner(args, results, checkpoint)
        info.update(finished=now_text(), load_after=os.getloadavg()[0])
        checkpoint()
    raw.write_text(json.dumps(results, indent=1))
    if tmp.exists():
        tmp.unlink()
    say(f"raw results written to {raw}")
    say(f"report written to {write_report(results, args.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
