#!/usr/bin/env python3
"""Vantrel in one minute: the default VantrelRegressor on scikit-learn's bundled
diabetes data and the default VantrelClassifier on its breast-cancer data, next to
scikit-learn's HistGradientBoosting, LightGBM and XGBoost at their defaults, with
one figure: predicted against actual, the classifier's ROC curves, and the
training and held-out score after every boosting round.

Run with `make demo`, or `python3 examples/demo.py [--out PATH] [--direct]
[--threads N]` once vantrel is installed (`make install`). Nothing is downloaded;
peers that are not installed are listed as missing. Every model gets the same
few threads: the data sets are a few hundred rows, and the peers' OpenMP threads
slow down sharply when they outnumber the free cores of a busy machine.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.metrics import accuracy_score, log_loss, r2_score, roc_auc_score, roc_curve, root_mean_squared_error
from sklearn.model_selection import train_test_split
from threadpoolctl import threadpool_limits

from vantrel import VantrelClassifier, VantrelRegressor

FIGURE = Path(__file__).resolve().parent.parent / "build" / "demo" / "demo.png"
OURS_COLOUR = "tab:blue"
PEER_COLOURS = {"scikit-learn HistGB": "tab:purple", "LightGBM": "tab:green", "XGBoost": "tab:red"}
_T0 = time.perf_counter()


def say(text: str) -> None:
    print(f"[{time.perf_counter() - _T0:6.1f}s] {text}", flush=True)


def peers(task: str, threads: int):
    """(label, module, factory) of every peer at its library defaults, apart from
    the thread count (scikit-learn's follows the OpenMP limit set around its fit);
    LightGBM's console output is silenced."""
    reg = task == "reg"

    def hgb():
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        return HistGradientBoostingRegressor() if reg else HistGradientBoostingClassifier()

    def lgbm():
        import lightgbm
        return (lightgbm.LGBMRegressor if reg else lightgbm.LGBMClassifier)(verbose=-1, n_jobs=threads)

    def xgb():
        import xgboost
        return (xgboost.XGBRegressor if reg else xgboost.XGBClassifier)(n_jobs=threads)

    return [("scikit-learn HistGB", "sklearn", hgb), ("LightGBM", "lightgbm", lgbm), ("XGBoost", "xgboost", xgb)]


def fit_and_score(task, model, X_tr, X_te, y_tr, y_te):
    """Fits, then scores the held-out rows: (metrics, fit seconds, predictions or
    probabilities of class 1)."""
    start = time.perf_counter()
    model.fit(X_tr, y_tr)
    fit_s = time.perf_counter() - start
    if task == "reg":
        pred = model.predict(X_te)
        return {"R²": r2_score(y_te, pred), "RMSE": root_mean_squared_error(y_te, pred)}, fit_s, pred
    proba = model.predict_proba(X_te)[:, 1]
    return ({"ROC AUC": roc_auc_score(y_te, proba), "log-loss": log_loss(y_te, proba),
             "accuracy": accuracy_score(y_te, model.predict(X_te))}, fit_s, proba)


def scores_per_round(task, model, X_tr, X_te, y_tr, y_te):
    """The training and held-out score after every round, from the staged
    predictions: R² for the regressor, log-loss for the classifier."""
    if task == "reg":
        def staged(X):
            return model.staged_predict(X)
        score = r2_score
    else:
        def staged(X):
            return (p[:, 1] for p in model.staged_predict_proba(X))

        def score(y, p):
            return log_loss(y, p, labels=[0, 1])
    return ([score(y_tr, p) for p in staged(X_tr)], [score(y_te, p) for p in staged(X_te)])


def run_task(task, title, X, y, direct, threads):
    """Our model and the peers on one seeded 80/20 split: table rows and what the figure needs."""
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.2, random_state=42,
                                              stratify=y if task == "clf" else None)
    say(f"{title}: {len(y_tr)} train / {len(y_te)} test rows, {X.shape[1]} features")
    ours = (VantrelRegressor if task == "reg" else VantrelClassifier)(
        n_jobs=threads, **({"d_geom_threshold": 1 << 30} if direct else {}))   # at or above the column count: direct mode
    label = "Vantrel (direct)" if direct else "Vantrel (default)"
    metrics, fit_s, pred = fit_and_score(task, ours, X_tr, X_te, y_tr, y_te)
    say(f"{title}: {label} fitted in {fit_s:.2f} s")
    rows = [(label, metrics, fit_s)]
    info = {"label": label, "y_test": y_te, "ours": pred, "metrics": metrics, "peers": [],
            "rounds": scores_per_round(task, ours, X_tr, X_te, y_tr, y_te)}
    for peer_label, module, factory in peers(task, threads):
        try:
            importlib.import_module(module)
        except ImportError:
            rows.append((peer_label, "missing (pip install -r examples/requirements.txt)", None))
            continue
        try:
            with threadpool_limits(limits=threads):
                peer_metrics, peer_fit_s, peer_pred = fit_and_score(task, factory(), X_tr, X_te, y_tr, y_te)
        except Exception as exc:   # a broken peer install should not end the demo
            rows.append((peer_label, f"failed: {type(exc).__name__}: {exc}", None))
            continue
        say(f"{title}: {peer_label} fitted in {peer_fit_s:.2f} s")
        rows.append((peer_label, peer_metrics, peer_fit_s))
        info["peers"].append((peer_label, peer_pred, peer_metrics))
    return rows, info


def table(title, rows) -> str:
    """rows: (label, metrics dict or a note, fit seconds or None)."""
    columns = list(rows[0][1])
    head = f"{'model':<24}" + "".join(f"{c:>10}" for c in columns) + f"{'fit s':>9}"
    lines = [title, head, "-" * len(head)]
    for label, metrics, fit_s in rows:
        if isinstance(metrics, str):
            lines.append(f"{label:<24}  {metrics}")
        else:
            lines.append(f"{label:<24}" + "".join(f"{metrics[c]:>10.4f}" for c in columns) + f"{fit_s:>9.3f}")
    return "\n".join(lines)


def draw_predicted_vs_actual(ax, reg):
    y = reg["y_test"]
    lo, hi = float(np.min(y)), float(np.max(y))
    ax.plot([lo, hi], [lo, hi], color="black", lw=1, ls="--", label="perfect prediction")
    lgbm = next((p for p in reg["peers"] if p[0] == "LightGBM"), None)
    if lgbm:
        ax.scatter(y, lgbm[1], s=16, marker="x", color=PEER_COLOURS["LightGBM"], alpha=0.6,
                   label=f"LightGBM, R² {lgbm[2]['R²']:.3f}")
    ax.scatter(y, reg["ours"], s=20, color=OURS_COLOUR, alpha=0.75,
               label=f"{reg['label']}, R² {reg['metrics']['R²']:.3f}")
    ax.set(xlabel="actual disease progression", ylabel="predicted",
           title=f"Regression: diabetes, {len(y)} held-out rows")
    ax.legend(loc="upper left", fontsize=9)


def draw_roc(ax, clf):
    y = clf["y_test"]
    ax.plot([0, 1], [0, 1], color="grey", lw=1, ls=":", label="chance")
    for label, proba, metrics in clf["peers"]:
        fpr, tpr, _ = roc_curve(y, proba)
        ax.plot(fpr, tpr, color=PEER_COLOURS[label], lw=1.2, alpha=0.8, label=f"{label}, AUC {metrics['ROC AUC']:.3f}")
    fpr, tpr, _ = roc_curve(y, clf["ours"])
    ax.plot(fpr, tpr, color=OURS_COLOUR, lw=2.2, label=f"{clf['label']}, AUC {clf['metrics']['ROC AUC']:.3f}")
    ax.set(xlabel="false positive rate", ylabel="true positive rate",
           title=f"Classification: breast cancer, {len(y)} held-out rows (ROC)")
    # The curves of good models crowd the top-left corner; zoom there.
    ax.set_xlim(-0.01, 0.5)
    ax.set_ylim(0.5, 1.01)
    ax.legend(loc="lower right", fontsize=9)


def draw_rounds(ax, info, metric, higher_better, title):
    train, held_out = info["rounds"]
    rounds = np.arange(1, len(train) + 1)
    best = int(np.argmax(held_out) if higher_better else np.argmin(held_out))
    ax.plot(rounds, train, color=OURS_COLOUR, lw=1.5, ls="--", label="training rows")
    ax.plot(rounds, held_out, color=OURS_COLOUR, lw=2, label="held-out rows")
    ax.axvline(best + 1, color="grey", lw=1, ls=":")
    ax.annotate(f"best held-out {held_out[best]:.3f}\nat round {best + 1}", xy=(best + 1, held_out[best]),
                xytext=(0.5, 0.85 if higher_better else 0.8), textcoords="axes fraction", fontsize=9,
                arrowprops={"arrowstyle": "->", "color": "grey"})
    ax.set_xscale("log")
    ax.set(xlabel="boosting round", ylabel=metric, title=title)
    if higher_better:
        # The first rounds score far below zero; start the axis where the curves settle.
        settled = min(min(train[9:]), min(held_out[9:])) if len(train) > 9 else min(held_out)
        ax.set_ylim(settled - 0.05, min(1.0, max(train)) + 0.05)
    else:
        ax.set_yscale("log")
    ax.legend(loc="upper left" if higher_better else "lower left", fontsize=9)


def draw(path: Path, reg: dict, clf: dict, direct: bool) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("matplotlib is not installed: no figure (pip install -r examples/requirements.txt)")
        return False
    fig, axes = plt.subplots(2, 2, figsize=(13, 10))
    draw_predicted_vs_actual(axes[0, 0], reg)
    draw_roc(axes[0, 1], clf)
    draw_rounds(axes[1, 0], reg, "R² (higher is better)", True,
                f"{reg['label']} regressor: score after each round")
    draw_rounds(axes[1, 1], clf, "log-loss (lower is better)", False,
                f"{clf['label']} classifier: score after each round")
    fig.suptitle(f"Vantrel demo ({'direct mode' if direct else 'default mode'}, 1000 rounds); peers at their "
                 "library defaults", fontsize=13)
    fig.text(0.5, 0.005, "Bottom: the staged predictions after every round on the training rows and on the "
             "held-out rows. Where the held-out curve turns away from the training curve, later rounds "
             "fit noise; early_stopping=True ends a fit near there, judged on a share of the training rows it holds out.", ha="center", fontsize=9, wrap=True)
    fig.tight_layout(rect=(0, 0.025, 1, 0.97))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=FIGURE, help=f"figure path (default {FIGURE})")
    parser.add_argument("--direct", action="store_true",
                        help="boost on the training rows directly, without resampling")
    parser.add_argument("--threads", type=int, default=2, help="threads of every model (default 2)")
    args = parser.parse_args(argv)
    if args.threads < 1:
        parser.error("--threads must be at least 1")

    diabetes, cancer = load_diabetes(), load_breast_cancer()
    reg_rows, reg = run_task("reg", "diabetes", diabetes.data, diabetes.target, args.direct, args.threads)
    clf_rows, clf = run_task("clf", "breast cancer", cancer.data, cancer.target, args.direct, args.threads)
    wrote = draw(args.out, reg, clf, args.direct)

    print()
    print(table("Regression, diabetes (held-out 20%)", reg_rows))
    print()
    print(table("Classification, breast cancer (held-out 20%)", clf_rows))
    print()
    print(f"Peers run at their library defaults; every model on {args.threads} thread"
          f"{'s' if args.threads > 1 else ''}; fit times are wall-clock seconds on this machine.")
    load, cores = os.getloadavg()[0], os.cpu_count() or 1
    if load > cores:   # the demo itself accounts for about one
        print(f"Note: the machine was busy (load average {load:.1f} on {cores} cores); the multi-threaded "
              "peers slow down most under contention, so read the times with care.")
    if wrote:
        print(f"Figure written to {args.out.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
