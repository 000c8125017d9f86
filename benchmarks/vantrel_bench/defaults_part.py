"""The defaults part: every model at its defaults, mean ranks per task and per tag.

Ours twice in each mode: with the package's defaults, and with the engine's
settings in place of every setting the package defaults differently (so the
gain or loss of the package's choices shows on its own). The peers at their
library defaults. Data sets carry tags (task, size, origin, kind of columns);
the report gives the mean rank of each model over the sets of every tag.

Data: scikit-learn's bundled sets (diabetes, breast cancer, wine and digits as
two classes and as several), Friedman #1/#2/#3, an integer-column regression
(y = x1 (1 + x2) + 3 [x3 = 4] + noise, x2 and x3 in 0 .. 4), and
make_classification sets of two and ten classes. Bundled sets: a stratified
80/20 split per repeat; generated ones: fresh rows per repeat.
"""

from __future__ import annotations

import math

import numpy as np

from .datasets import TEST_FRACTION, split
from .multiclass_part import fit_with_overrides
from .peers import DIRECT, LABEL, MODULE, installed

# name -> tags besides the task (which comes from the data); sizes count training rows.
DATASETS = {
    "diabetes": ("small", "real", "integer-valued columns"),
    "friedman1_n1000": ("small", "synthetic", "continuous columns"),
    "friedman2_n1000": ("small", "synthetic", "continuous columns"),
    "friedman3_n1000": ("small", "synthetic", "continuous columns"),
    "friedman1_n5000": ("medium", "synthetic", "continuous columns"),
    "integer_product_n5000": ("medium", "synthetic", "integer-valued columns"),
    "breast_cancer": ("small", "real", "continuous columns"),
    "wine_binary": ("small", "real", "continuous columns"),
    "digits_binary": ("small", "real", "integer-valued columns"),
    "classification_n50000": ("large", "synthetic", "continuous columns"),
    "iris": ("small", "real", "continuous columns"),
    "wine": ("small", "real", "continuous columns"),
    "digits": ("small", "real", "integer-valued columns"),
    "classification10_n20000": ("large", "synthetic", "continuous columns"),
}
SIZES = {"full": list(DATASETS),
         "quick": ["diabetes", "integer_product_n5000", "breast_cancer", "iris"],
         "smoke": ["diabetes", "iris"]}
TAG_ORDER = ["regression", "binary", "multiclass", "small", "medium", "large", "real", "synthetic",
             "continuous columns", "integer-valued columns"]
PEERS = ["lgbm_default", "xgb_default", "hgb_default", "cat_default"]


def engine_settings() -> dict:
    """Every setting the package defaults differently from the engine, at the engine's value."""
    import _vantrel_cpp
    from vantrel._estimators import _PACKAGE_DEFAULTS
    engine = _vantrel_cpp.VantrelConfig()
    return {name: getattr(engine, name) for name in _PACKAGE_DEFAULTS}


def models() -> list:
    """(key, base model key of peers.make_model, our overrides, label)."""
    engine = engine_settings()
    return [("vantrel", "vantrel", None, "Vantrel (default, package defaults)"),
            ("vantrel_engine", "vantrel", engine, "Vantrel (default, engine settings)"),
            ("vantrel_direct", "vantrel", DIRECT, "Vantrel (direct, package defaults)"),
            ("vantrel_direct_engine", "vantrel", {**DIRECT, **engine}, "Vantrel (direct, engine settings)")] + \
        [(key, key, None, LABEL[key]) for key in PEERS]


def _integer_product(n: int, seed: int):
    rng = np.random.default_rng(seed)
    X = np.column_stack([rng.uniform(0.0, 4.0, n), rng.integers(0, 5, n), rng.integers(0, 5, n),
                         rng.integers(0, 3, n), rng.normal(size=n)]).astype(np.float64)
    y = X[:, 0] * (1.0 + X[:, 1]) + 3.0 * (X[:, 2] == 4) + rng.normal(size=n)
    return X, y


def data_split(name: str, seed: int):
    """(X_train, y_train, X_test, y_test, task) of one repeat; task "reg", "binary" or "multiclass"."""
    from sklearn import datasets
    from sklearn.model_selection import train_test_split
    n = int(name.split("_n")[1]) if "_n" in name else 0
    if name.startswith("integer_product"):
        X, y = _integer_product(n + n // 4, seed)
        return X[:n], y[:n], X[n:], y[n:], "reg"
    if name.startswith("classification"):
        classes = 10 if name.startswith("classification10") else 2
        X, y = datasets.make_classification(n_samples=n + n // 5, n_features=50 if classes == 2 else 30,
                                            n_informative=20, n_classes=classes, random_state=seed)
        return X[:n], y[:n], X[n:], y[n:], "binary" if classes == 2 else "multiclass"
    if name in ("iris", "wine", "digits"):
        d = {"iris": datasets.load_iris, "wine": datasets.load_wine, "digits": datasets.load_digits}[name]()
        X_tr, X_te, y_tr, y_te = train_test_split(d.data, d.target, test_size=TEST_FRACTION, random_state=seed,
                                                  stratify=d.target)
        return X_tr, y_tr, X_te, y_te, "multiclass"
    X_tr, y_tr, X_te, y_te, task = split(name, seed)
    return X_tr, y_tr, X_te, y_te, "reg" if task == "reg" else "binary"


def run_defaults(opts, results, checkpoint) -> None:
    from .runners import say

    results["defaults"] = out = {"labels": {}, "engine_settings": {}}
    chosen = models()
    out["labels"] = {key: label for key, _, _, label in chosen}
    out["engine_settings"] = {k: v for k, v in (chosen[1][2] or {}).items()}
    out["sets"] = sets = {}
    for name in SIZES[opts.size]:
        rec = sets[name] = {"records": {}}
        for seed in range(opts.repeats):
            X_tr, y_tr, X_te, y_te, task = data_split(name, seed)
            X_tr, X_te = np.asfortranarray(X_tr, dtype=np.float64), np.asfortranarray(X_te, dtype=np.float64)
            rec.update(task=task, tags=[task if task != "reg" else "regression", *DATASETS[name]],
                       n_train=len(y_tr), n_features=X_tr.shape[1])
            fit_task = "reg" if task == "reg" else "clf"
            for key, base, overrides, _ in chosen:
                if not installed(MODULE[base]):
                    rec["records"][key] = "missing"
                    continue
                r = fit_with_overrides(key, base, overrides, fit_task, seed, opts.threads, X_tr, y_tr, X_te, y_te)
                rec["records"].setdefault(key, []).append(r)
        metric = primary(rec["task"])
        summary = [f"{key} {_mean(rec['records'][key], metric):.4f}" for key, _, _, _ in chosen]
        say(f"defaults {name} ({rec['n_train']} train rows, {metric}): " + ", ".join(summary))
        checkpoint()


def primary(task: str) -> str:
    return "rmse" if task == "reg" else "logloss"


def _mean(recs, field) -> float:
    vals = [r[field] for r in recs if isinstance(r, dict) and field in r and math.isfinite(r[field])] \
        if isinstance(recs, list) else []
    return float(np.mean(vals)) if vals else math.nan


def tag_ranks(sets: dict, keys: list) -> dict:
    """{tag: {key: mean rank}} over the data sets carrying each tag, plus "all";
    each set ranks the models by the mean of its primary metric (1 = best)."""
    from .report import ranks
    per_set = {}
    for name, d in sets.items():
        metric = primary(d["task"])
        per_set[name] = ranks({k: _mean(d["records"].get(k), metric) for k in keys}, higher_better=False)
    tags = [t for t in TAG_ORDER if any(t in d["tags"] for d in sets.values())] + ["all"]
    out = {}
    for tag in tags:
        names = [n for n, d in sets.items() if tag == "all" or tag in d["tags"]]
        out[tag] = {k: float(np.mean([per_set[n][k] for n in names])) for k in keys}
        out[tag]["_sets"] = len(names)
    return out


def defaults_tables(m: dict, lines: list, plots: dict | None = None) -> None:
    """The mean-rank table per tag, the package defaults against the engine's
    settings per tag, and the primary metric per data set."""
    sets, labels = m["sets"], m["labels"]
    keys = [k for k in labels if any(isinstance(d["records"].get(k), list) for d in sets.values())]
    reps = max((len(v) for d in sets.values() for v in d["records"].values() if isinstance(v, list)), default=0)
    changed = ", ".join(f"`{k}={v!r}`" for k, v in m["engine_settings"].items()) or "none"
    lines.append(f"Means over {reps} seeded splits. Every model at its defaults; \"engine settings\" replaces "
                 f"each package default that differs from the engine's by the engine's ({changed}). "
                 "Rank 1 is best per data set (RMSE for regression, log-loss for classes); "
                 "a tag's rank is the mean over its data sets.")
    by_tag = tag_ranks(sets, keys)
    tags = list(by_tag)
    lines += ["", "| model | " + " | ".join(f"{t} ({by_tag[t]['_sets']})" for t in tags) + " |",
              "|---|" + "---|" * len(tags)]
    for k in sorted(keys, key=lambda k: by_tag["all"][k]):
        lines.append(f"| {labels[k]} | " + " | ".join(f"{by_tag[t][k]:.2f}" for t in tags) + " |")
    for ours, engine in (("vantrel", "vantrel_engine"), ("vantrel_direct", "vantrel_direct_engine")):
        if ours in keys and engine in keys:
            worse = [t for t in tags if by_tag[t][ours] > by_tag[t][engine]]
            lines.append(f"\n{labels[ours]} against {labels[engine]}: worse rank on "
                         + (", ".join(worse) if worse else "no tag") + ".")
    lines += ["", "| data set | task | train rows | metric | " + " | ".join(labels[k] for k in keys) + " |",
              "|---|---|---|---|" + "---|" * len(keys)]
    for name, d in sets.items():
        metric = primary(d["task"])
        vals = {k: _mean(d["records"].get(k), metric) for k in keys}
        best = min((v for v in vals.values() if math.isfinite(v)), default=math.nan)
        cells = [("failed" if math.isnan(v) else (f"**{v:.4f}**" if v == best else f"{v:.4f}")) for v in vals.values()]
        lines.append(f"| {name} | {d['task']} | {d['n_train']} | {'RMSE' if metric == 'rmse' else 'log-loss'} | "
                     + " | ".join(cells) + " |")
    errors = [(name, k, r["error"]) for name, d in sets.items() for k in keys
              for r in d["records"].get(k, []) if isinstance(r, dict) and "error" in r]
    for name, k, text in errors[:10]:
        lines.append(f"\n{labels[k]} failed on {name}: {text}")
    if plots is not None:
        plots["defaults"] = {"tags": tags, "labels": [labels[k] for k in keys],
                             "ranks": [[by_tag[t][k] for t in tags] for k in keys]}
