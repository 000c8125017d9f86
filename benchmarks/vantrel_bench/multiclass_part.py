"""The multiclass part: held-out quality with early stopping on, our two modes
against LightGBM, scikit-learn's HistGradientBoosting and CatBoost at their defaults.

Data: three or more classes (scikit-learn's iris, wine and digits, and a seeded
five-class make_classification set of 2000 rows), and the regression and
binary sets of the quality part (diabetes, breast cancer, wine and digits as
two classes, Friedman #1 with 1000 training rows). Every model of a repeat sees
the same stratified 80/20 split (Friedman: n training rows and n/4 fresh
held-out rows). Ours: `early_stopping=True` with its defaults (10 % of the
training rows held out, 10 rounds without improvement), everything else at the
defaults; the peers at their library defaults (HGB turns its own early stopping
on only above 10,000 rows, so not here). Mean rank by log-loss (classes) or
RMSE (regression).
"""

from __future__ import annotations

import math
import time

import numpy as np

from .datasets import TEST_FRACTION, split
from .peers import LABEL, MODULE, installed

# (key, base model key of peers.make_model, our overrides)
MODELS = [
    ("vantrel_es", "vantrel", {"early_stopping": True}),
    ("vantrel_direct_es", "vantrel_direct", {"early_stopping": True}),
    ("lgbm_default", "lgbm_default", None),
    ("hgb_default", "hgb_default", None),
    ("cat_default", "cat_default", None),
]
PART_LABEL = {"vantrel_es": "Vantrel (default, early stopping)",
              "vantrel_direct_es": "Vantrel (direct, early stopping)"}
CLASS_SETS = ["iris", "wine", "digits", "classification5_n2000"]
OTHER_SETS = {"full": ["diabetes", "breast_cancer", "wine_binary", "digits_binary", "friedman1_n1000"],
              "quick": ["diabetes", "breast_cancer", "friedman1_n1000"], "smoke": ["diabetes"]}
SMOKE_CLASS_SETS = ["iris", "wine"]


def label_of(key: str) -> str:
    return PART_LABEL.get(key) or LABEL[key]


def class_split(name: str, seed: int):
    """(X_train, y_train, X_test, y_test) of a data set with three or more classes."""
    from sklearn import datasets
    from sklearn.model_selection import train_test_split
    if name == "classification5_n2000":
        X, y = datasets.make_classification(n_samples=2500, n_features=20, n_informative=10, n_classes=5,
                                            n_clusters_per_class=2, random_state=seed)
        X_tr, X_te, y_tr, y_te = X[:2000], X[2000:], y[:2000], y[2000:]
    else:
        d = {"iris": datasets.load_iris, "wine": datasets.load_wine, "digits": datasets.load_digits}[name]()
        X_tr, X_te, y_tr, y_te = train_test_split(d.data, d.target, test_size=TEST_FRACTION, random_state=seed,
                                                  stratify=d.target)
    return np.asfortranarray(X_tr, dtype=np.float64), y_tr, np.asfortranarray(X_te, dtype=np.float64), y_te


def _score(task, model, X_te, y_te) -> dict:
    from sklearn.metrics import log_loss
    if task == "reg":
        pred = np.asarray(model.predict(X_te), dtype=float)
        return {"rmse": float(math.sqrt(np.mean((y_te - pred) ** 2)))}
    proba = np.asarray(model.predict_proba(X_te))
    classes = np.asarray(model.classes_)
    return {"logloss": float(log_loss(y_te, proba, labels=classes)),
            "accuracy": float(np.mean(classes[proba.argmax(axis=1)] == y_te))}


def fit_with_overrides(key, base, overrides, task, seed, threads, X_tr, y_tr, X_te, y_te) -> dict:
    from .peers import make_model
    record = {"seed": seed}
    try:
        model = make_model(base, task, seed, threads, overrides)
        y_fit = y_tr if task == "reg" else np.asarray(y_tr).astype(np.int32)
        start = time.perf_counter()
        model.fit(X_tr, y_fit)
        record["fit_s"] = time.perf_counter() - start
        record.update(_score(task, model, X_te, y_te.astype(y_fit.dtype)))
        if hasattr(model, "n_iter_"):
            record["n_iter"] = int(np.max(model.n_iter_))
    except Exception as exc:   # one failing model must not end the run; the report lists it
        record["error"] = f"{type(exc).__name__}: {exc}"
    return record


def run_multiclass(opts, results, checkpoint) -> None:
    from .runners import say

    results["multiclass"] = out = {}
    class_sets = SMOKE_CLASS_SETS if opts.size == "smoke" else CLASS_SETS
    for name in class_sets + OTHER_SETS[opts.size]:
        rec = out[name] = {"records": {}}
        for seed in range(opts.repeats):
            if name in class_sets:
                X_tr, y_tr, X_te, y_te = class_split(name, seed)
                task = "clf"
            else:
                X_tr, y_tr, X_te, y_te, task = split(name, seed)
            rec.update(task=task, n_train=len(y_tr), n_features=X_tr.shape[1],
                       n_classes=int(len(np.unique(y_tr))) if task == "clf" else 0)
            for key, base, overrides in MODELS:
                if not installed(MODULE[base]):
                    rec["records"][key] = "missing"
                    continue
                r = fit_with_overrides(key, base, overrides, task, seed, opts.threads, X_tr, y_tr, X_te, y_te)
                rec["records"].setdefault(key, []).append(r)
        metric = "rmse" if rec["task"] == "reg" else "logloss"
        summary = []
        for key, _, _ in MODELS:
            recs = rec["records"][key]
            vals = [r[metric] for r in recs if metric in r] if isinstance(recs, list) else []
            summary.append(f"{key} {np.mean(vals):.4f}" if vals else f"{key} failed")
        say(f"multiclass {name} ({rec['n_train']} train rows, {metric}): " + ", ".join(summary))
        checkpoint()


def _mean(recs, field):
    vals = [r[field] for r in recs if isinstance(r, dict) and field in r and math.isfinite(r[field])] \
        if isinstance(recs, list) else []
    return (float(np.mean(vals)), float(np.std(vals))) if vals else (math.nan, math.nan)


def multiclass_tables(m: dict, lines: list, plots: dict | None = None) -> None:
    """Markdown tables into `lines`: the primary metric (mean ± sd) with the rank
    per data set and the mean rank per model, then accuracy and rounds kept."""
    from .report import ranks
    keys = [k for k, _, _ in MODELS if any(isinstance(d["records"].get(k), list) for d in m.values())]
    absent = [k for k, _, _ in MODELS if k not in keys]
    reps = max((len(v) for d in m.values() for v in d["records"].values() if isinstance(v, list)), default=0)
    lines.append(f"Means ± one standard deviation over {reps} seeded splits; rank 1 is best per data set "
                 "(log-loss for classes, RMSE for regression), best in **bold**. Ours with "
                 "`early_stopping=True` (10 % of the training rows held out, stratified); peers at their "
                 "library defaults (`random_state` set; LightGBM `verbose=-1`).")
    if absent:
        lines.append(f"\nNot installed, left out: {', '.join(label_of(k) for k in absent)}.")
    lines += ["", "| data set | classes | train rows | metric | " + " | ".join(label_of(k) for k in keys) + " |",
              "|---|---|---|---|" + "---|" * len(keys)]
    all_ranks = {k: [] for k in keys}
    extra = ["", "Held-out accuracy (classes) and mean rounds kept by early stopping (ours):", "",
             "| data set | " + " | ".join(label_of(k) + " acc." for k in keys) + " | rounds (default) | "
             "rounds (direct) |", "|---|" + "---|" * (len(keys) + 2)]
    for name, d in m.items():
        metric = "rmse" if d["task"] == "reg" else "logloss"
        stats = {k: _mean(d["records"].get(k), metric) for k in keys}
        rk = ranks({k: s[0] for k, s in stats.items()}, higher_better=False)
        for k in keys:
            all_ranks[k].append(rk[k])
        best = min((s[0] for s in stats.values() if math.isfinite(s[0])), default=math.nan)
        cells = []
        for k in keys:
            mu, sd = stats[k]
            text = "failed" if math.isnan(mu) else f"{mu:.4f} ± {sd:.4f} ({rk[k]:g})"
            cells.append(f"**{text}**" if mu == best else text)
        classes = d["n_classes"] if d["task"] == "clf" else "—"
        label = "log-loss" if metric == "logloss" else "RMSE"
        lines.append(f"| {name} | {classes} | {d['n_train']} | {label} | " + " | ".join(cells) + " |")
        acc = [f"{_mean(d['records'].get(k), 'accuracy')[0]:.4f}" if d["task"] == "clf" else "—" for k in keys]
        rounds = [f"{_mean(d['records'].get(k), 'n_iter')[0]:.0f}" if k in d["records"] else "—"
                  for k in ("vantrel_es", "vantrel_direct_es")]
        extra.append(f"| {name} | " + " | ".join(acc + rounds) + " |")
    lines.append("| **mean rank** | | | | " + " | ".join(f"**{np.mean(all_ranks[k]):.2f}**" for k in keys) + " |")
    lines += extra
    if plots is not None:
        plots["multiclass"] = {"labels": [label_of(k) for k in keys],
                               "mean_rank": [float(np.mean(all_ranks[k])) for k in keys]}
