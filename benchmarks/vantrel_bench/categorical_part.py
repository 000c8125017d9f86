"""The categorical part: held-out quality on data with categorical columns, our two
modes against LightGBM, scikit-learn's HistGradientBoosting and CatBoost at their defaults,
every model taking the pandas `category` columns natively.

Data: a synthetic set whose target depends on a group of 9 of 30 categories and on
a category-dependent slope (`datasets.category_groups`); statsmodels' bundled
`fair` survey (two nominal occupation columns of 6 classes) when statsmodels is
installed; and scikit-learn's diabetes with its two-valued `sex` column declared
categorical (a real but minimal categorical column). Every model of a repeat sees
the same split.
"""

from __future__ import annotations

import math

import numpy as np

from .datasets import CATEGORY_GROUP, CATEGORY_SLOPE, TEST_FRACTION, category_groups, diabetes_sex, fair_affairs
from .metrics import METRICS
from .peers import LABEL, MODULE, installed

MODELS = ["vantrel", "vantrel_direct", "lgbm_default", "hgb_default", "cat_default"]
SCORE = {"reg": "r2", "clf": "auc"}
GROUPS = "category_groups"
GROUP_ROWS = {"full": (2000, 10_000), "quick": (2000,), "smoke": (300,)}


def categorical_sets(size: str) -> list[dict]:
    """The part's data sets for a run size, in report order."""
    sets = [{"name": f"{GROUPS}_n{n}", "base": GROUPS, "n": n} for n in GROUP_ROWS[size]]
    sets.append({"name": "fair", "base": "fair"})
    if size != "smoke":
        sets.append({"name": "diabetes_sex", "base": "diabetes_sex"})
    return sets


def categorical_split(entry: dict, seed: int):
    """(X_train, y_train, X_test, y_test, task) of one repeat, or None when the data
    set's library is not installed."""
    if entry["base"] == GROUPS:
        return (*category_groups(entry["n"], seed), "reg")
    loaded = fair_affairs() if entry["base"] == "fair" else diabetes_sex()
    if loaded is None:
        return None
    from sklearn.model_selection import train_test_split
    X, y, task = loaded
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=TEST_FRACTION, random_state=seed,
                                              stratify=y if task == "clf" else None)
    return X_tr, y_tr, X_te, y_te, task


def run_categorical(opts, results, checkpoint) -> None:
    from .runners import fit_and_score, say

    results["categorical"] = out = {}
    for entry in categorical_sets(opts.size):
        rec = {"base": entry["base"], "records": {}}
        for seed in range(opts.repeats):
            data = categorical_split(entry, seed)
            if data is None:
                break
            X_tr, y_tr, X_te, y_te, task = data
            categorical = [c for c in X_tr.columns if str(X_tr[c].dtype) == "category"]
            rec.update(task=task, n_train=len(y_tr), n_test=len(y_te), n_features=X_tr.shape[1],
                       categorical={c: int(X_tr[c].cat.categories.size) for c in categorical})
            for key in MODELS:
                if not installed(MODULE[key]):
                    rec["records"][key] = "missing"
                    continue
                r = fit_and_score(key, task, seed, opts.threads, X_tr, y_tr, X_te, y_te)
                rec["records"].setdefault(key, []).append(r)
        if not rec["records"]:
            say(f"categorical {entry['name']}: its data needs a library that is not installed, left out")
            continue
        out[entry["name"]] = rec
        metric = SCORE[rec["task"]]
        summary = []
        for key in MODELS:
            vals = [r[metric] for r in rec["records"][key] if metric in r] \
                if isinstance(rec["records"][key], list) else []
            summary.append(f"{key} {np.mean(vals):.4f}" if vals else f"{key} failed")
        say(f"categorical {entry['name']} ({rec['n_train']} train rows, {METRICS[metric][0]}): " + ", ".join(summary))
        checkpoint()


def _stats(recs, field):
    vals = [r[field] for r in recs if isinstance(r, dict) and field in r and math.isfinite(r[field])] \
        if isinstance(recs, list) else []
    return (float(np.mean(vals)), float(np.std(vals)), len(vals)) if vals else (math.nan, math.nan, 0)


def categorical_tables(m: dict, lines: list, plots: dict | None = None) -> None:
    """Markdown tables (score mean ± sd, then mean fit seconds) into `lines`; the bar
    plot's data into `plots["categorical"]` when `plots` is given."""
    keys = [k for k in MODELS if any(isinstance(d["records"].get(k), list) for d in m.values())]
    absent = [k for k in MODELS if k not in keys]
    reps = max((len(v) for d in m.values() for v in d["records"].values() if isinstance(v, list)), default=0)
    lines.append(f"Means ± one standard deviation over {reps} seeded splits (80/20 for the bundled sets; the "
                 "synthetic set: n training rows and n/4 fresh held-out rows per repeat); best per row in "
                 "**bold**. Every model gets the same pandas DataFrame and takes its `category` columns "
                 "natively (Vantrel `categorical_features='from_dtype'`, LightGBM's pandas categories, "
                 "HistGradientBoosting `categorical_features='from_dtype'`, CatBoost `cat_features` naming those "
                 "columns, their values as strings), all at their defaults "
                 "(`random_state` set; LightGBM `verbose=-1`). The synthetic set: `shop` with 30 categories, "
                 "`tier` with 8, four standard normal columns; y = 3 [shop in a group of "
                 f"{len(CATEGORY_GROUP)}] + (1.5 if tier is one of {len(CATEGORY_SLOPE)} else 0.3) x0 + "
                 "sin(2 x1) + noise (sd 0.5). `fair`: statsmodels' bundled affairs survey, whether any affair "
                 "was reported, with the occupations of wife and husband (6 nominal classes each) as "
                 "categories. `diabetes_sex`: scikit-learn's diabetes with its two-valued `sex` column as a "
                 "category, the only categorical column in scikit-learn's bundled sets.")
    if absent:
        lines.append(f"\nNot installed, left out: {', '.join(LABEL[k] for k in absent)}.")
    head = "| data set | train rows | categorical columns (categories) | metric | " \
        + " | ".join(LABEL[k] for k in keys) + " |"
    lines += ["", head, "|---|---|---|---|" + "---|" * len(keys)]
    fit_lines = ["", "Mean fit seconds (same runs):", "",
                 "| data set | " + " | ".join(LABEL[k] for k in keys) + " |", "|---|" + "---|" * len(keys)]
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
        cats = ", ".join(f"{c} ({k})" for c, k in d["categorical"].items())
        lines.append(f"| {name} | {d['n_train']} | {cats} | {METRICS[metric][0]} | " + " | ".join(cells) + " |")
        fit_lines.append(f"| {name} | " + " | ".join(
            "—" if math.isnan(f := _stats(d["records"].get(k), "fit_s")[0]) else f"{f:.3f}" for k in keys) + " |")
        for k in keys:
            recs = d["records"].get(k)
            errors += [(name, k, r["error"]) for r in (recs if isinstance(recs, list) else []) if "error" in r]
        bars[name] = {"metric": METRICS[metric][0], "mean": [stats[k][0] for k in keys],
                      "sd": [stats[k][1] for k in keys]}
    lines += fit_lines
    if errors:
        lines.append("\nFailed fits (first of each model):\n")
        seen = set()
        for name, k, e in errors:
            if k not in seen:
                seen.add(k)
                lines.append(f"- {LABEL[k]} on {name}: `{e}`")
    if plots is not None:
        plots["categorical"] = {"keys": keys, "sets": bars}
