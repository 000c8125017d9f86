"""The missing part: held-out quality on data with missing values, our two modes
against the peers at their defaults (all of them take NaN natively).

Data: scikit-learn's diabetes (regression, R²) and breast cancer (classification,
ROC AUC) and Friedman #1 with 2000 training rows, each complete and with 10 % and
30 % of its cells (training and held-out alike) set to NaN at random, the mask
seeded by the repeat; and a synthetic set whose missingness carries the signal
(`datasets.missing_signal`). Every model of a repeat sees the same split and mask.
"""

from __future__ import annotations

import math

import numpy as np

from .datasets import (MISSING_NOISE_RATE, MISSING_SHIFT, MISSING_SIGNAL_RATE, missing_signal, missing_signal_best,
                       remove_cells, split)
from .metrics import METRICS, r2
from .peers import LABEL, MODULE, installed

MODELS = ["vantrel", "vantrel_direct", "lgbm_default", "xgb_default", "hgb_default", "cat_default"]
SCORE = {"reg": "r2", "clf": "auc"}
SIGNAL = "missing_signal"
RATES = {"full": (0.0, 0.1, 0.3), "quick": (0.1, 0.3), "smoke": (0.3,)}
BASES = {"full": ("diabetes", "breast_cancer", "friedman1_n2000"), "quick": ("diabetes", "breast_cancer"),
         "smoke": ("diabetes", "breast_cancer")}
SIGNAL_ROWS = {"full": 2000, "quick": 2000, "smoke": 300}


def missing_sets(size: str) -> list[dict]:
    """The part's data sets for a run size ("full", "quick" or "smoke"), in report order."""
    sets = [{"name": f"{base}_nan{round(100 * rate)}", "base": base, "rate": rate}
            for base in BASES[size] for rate in RATES[size]]
    n = SIGNAL_ROWS[size]
    sets.append({"name": f"{SIGNAL}_n{n}", "base": SIGNAL, "rate": None, "n": n})
    return sets


def missing_split(entry: dict, seed: int):
    """(X_train, y_train, X_test, y_test, task) of one repeat of one data set."""
    if entry["base"] == SIGNAL:
        return (*missing_signal(entry["n"], seed), "reg")
    X_tr, y_tr, X_te, y_te, task = split(entry["base"], seed)
    if entry["rate"]:
        rng = np.random.default_rng([seed, round(1000 * entry["rate"])])
        X_tr, X_te = remove_cells(X_tr, entry["rate"], rng), remove_cells(X_te, entry["rate"], rng)
    return X_tr, y_tr, X_te, y_te, task


def run_missing(opts, results, checkpoint) -> None:
    from .runners import fit_and_score, say

    results["missing"] = out = {}
    for entry in missing_sets(opts.size):
        rec = out[entry["name"]] = {"base": entry["base"], "rate": entry["rate"], "records": {}}
        for seed in range(opts.repeats):
            X_tr, y_tr, X_te, y_te, task = missing_split(entry, seed)
            rec.update(task=task, n_train=len(y_tr), n_test=len(y_te), n_features=X_tr.shape[1],
                       nan_share=float(np.isnan(X_tr).mean()))
            if entry["base"] == SIGNAL:
                rec.setdefault("best_r2", []).append(r2(y_te, missing_signal_best(X_te)))
            for key in MODELS:
                if not installed(MODULE[key]):
                    rec["records"][key] = "missing"
                    continue
                r = fit_and_score(key, task, seed, opts.threads, X_tr, y_tr, X_te, y_te)
                rec["records"].setdefault(key, []).append(r)
        metric = SCORE[rec["task"]]
        summary = []
        for key in MODELS:
            vals = [r[metric] for r in rec["records"][key] if metric in r] \
                if isinstance(rec["records"][key], list) else []
            summary.append(f"{key} {np.mean(vals):.4f}" if vals else f"{key} failed")
        say(f"missing {entry['name']} ({rec['n_train']} train rows, {METRICS[metric][0]}): " + ", ".join(summary))
        checkpoint()


def _stats(recs, field):
    vals = [r[field] for r in recs if isinstance(r, dict) and field in r and math.isfinite(r[field])] \
        if isinstance(recs, list) else []
    return (float(np.mean(vals)), float(np.std(vals)), len(vals)) if vals else (math.nan, math.nan, 0)


def _missing_text(d: dict) -> str:
    if d["base"] == SIGNAL:
        return f"x0 absent in {round(100 * MISSING_SIGNAL_RATE)} % (informative)"
    return f"{round(100 * d['rate'])} %"


def missing_tables(m: dict, lines: list, plots: dict | None = None) -> None:
    """Markdown tables (score mean ± sd, then mean fit seconds) into `lines`; the bar
    plot's data into `plots["missing"]` when `plots` is given."""
    keys = [k for k in MODELS if any(isinstance(d["records"].get(k), list) for d in m.values())]
    absent = [k for k in MODELS if k not in keys]
    reps = max((len(v) for d in m.values() for v in d["records"].values() if isinstance(v, list)), default=0)
    lines.append(f"Means ± one standard deviation over {reps} seeded splits (80/20 for the bundled sets; "
                 "Friedman #1 and the synthetic set: n training rows and n/4 fresh held-out rows per repeat); "
                 "best per row in **bold**. Removed cells are drawn independently per cell, in the "
                 "training and held-out rows alike, with a new mask per repeat; the share column is the "
                 "measured share of NaN cells in the training rows. The synthetic set: 8 standard normal "
                 f"columns; x0 is absent in {round(100 * MISSING_SIGNAL_RATE)} % of the rows, x1 in "
                 f"{round(100 * MISSING_NOISE_RATE)} % (at random); y = (x0, or {MISSING_SHIFT:g} where x0 is "
                 "absent) + sin(2 x1) + x2²/2 + noise (sd 0.5): the shift is learnt only by telling the rows "
                 "with x0 absent apart. "
                 "Peers at their library defaults (`random_state` set; LightGBM `verbose=-1`); our direct "
                 "mode is the direct configuration of the other parts.")
    if absent:
        lines.append(f"\nNot installed, left out: {', '.join(LABEL[k] for k in absent)}.")
    head = "| data set | cells missing | NaN share | metric | " + " | ".join(LABEL[k] for k in keys) + " |"
    rule = "|---|---|---|---|" + "---|" * len(keys)
    lines += ["", head, rule]
    fit_lines = ["", "Mean fit seconds (same runs):", "", "| data set | cells missing | "
                 + " | ".join(LABEL[k] for k in keys) + " |", "|---|---|" + "---|" * len(keys)]
    errors = []
    bars = {}
    for name, d in m.items():
        metric = SCORE[d["task"]]
        stats = {k: _stats(d["records"].get(k), metric) for k in keys}
        finite = [s[0] for s in stats.values() if math.isfinite(s[0])]
        best = max(finite) if finite else math.nan
        cells = []
        for k in keys:
            mean, sd, count = stats[k]
            text = "—" if math.isnan(mean) else f"{mean:.4f} ± {sd:.4f}" if count > 1 else f"{mean:.4f}"
            cells.append(f"**{text}**" if mean == best else text)
        label = d["base"] if d["base"] != SIGNAL else name
        lines.append(f"| {label} | {_missing_text(d)} | {d['nan_share']:.3f} | {METRICS[metric][0]} | "
                     + " | ".join(cells) + " |")
        fit_lines.append(f"| {label} | {_missing_text(d)} | "
                         + " | ".join("—" if math.isnan(f := _stats(d["records"].get(k), "fit_s")[0]) else f"{f:.3f}"
                                      for k in keys) + " |")
        for k in keys:
            recs = d["records"].get(k)
            errors += [(name, k, r["error"]) for r in (recs if isinstance(recs, list) else []) if "error" in r]
        group = bars.setdefault(label, {"metric": METRICS[metric][0], "groups": [], "mean": [], "sd": [],
                                        "best": float(np.mean(d["best_r2"])) if d.get("best_r2") else None})
        group["groups"].append(_missing_text(d))
        group["mean"].append([stats[k][0] for k in keys])
        group["sd"].append([stats[k][1] for k in keys])
    lines += fit_lines
    for name, d in m.items():
        if d.get("best_r2"):
            lines.append(f"\nOn {name}, the conditional mean of y given the observed cells (noise-free formula, "
                         f"the best any model can do in expectation) scores R² {np.mean(d['best_r2']):.4f} ± "
                         f"{np.std(d['best_r2']):.4f} on the same held-out rows.")
    if errors:
        lines.append("\nFailed fits (first of each model):\n")
        seen = set()
        for name, k, e in errors:
            if k not in seen:
                seen.add(k)
                lines.append(f"- {LABEL[k]} on {name}: `{e}`")
    if plots is not None:
        plots["missing"] = {"keys": keys, "sets": bars}
