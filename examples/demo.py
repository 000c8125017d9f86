#!/usr/bin/env python3
"""Vantrel in one minute: the default VantrelRegressor on scikit-learn's bundled
diabetes data and the default VantrelClassifier on its breast-cancer data, next to
scikit-learn's HistGradientBoosting, LightGBM and XGBoost at their defaults, with
one figure.

Run with `make demo`, or `python3 examples/demo.py [--out PATH] [--direct]` once
vantrel is installed (`make install`). Nothing is downloaded; peers that are not
installed are listed as missing.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
from pathlib import Path

import numpy as np
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.metrics import accuracy_score, log_loss, r2_score, roc_auc_score, root_mean_squared_error
from sklearn.model_selection import train_test_split

from vantrel import VantrelClassifier, VantrelRegressor

FIGURE = Path(__file__).resolve().parent.parent / "build" / "demo" / "demo.png"
REPLAY_BUDGET_S = 15.0   # per model, for the noise-modulation replay; keeps the demo short
_T0 = time.perf_counter()


def say(text: str) -> None:
    print(f"[{time.perf_counter() - _T0:6.1f}s] {text}", flush=True)


def peers(task: str):
    """(label, module, factory) of every peer at its library defaults; only
    LightGBM's console output is silenced."""
    reg = task == "reg"

    def hgb():
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        return HistGradientBoostingRegressor() if reg else HistGradientBoostingClassifier()

    def lgbm():
        import lightgbm
        return (lightgbm.LGBMRegressor if reg else lightgbm.LGBMClassifier)(verbose=-1)

    def xgb():
        import xgboost
        return (xgboost.XGBRegressor if reg else xgboost.XGBClassifier)()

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


def noise_replay(model, X, y, fit_s):
    """Noise modulation of the latest resample as boosting proceeds.

    A fitted model reports only its last resample's value, but fits are
    deterministic and the refit at round r is the last one of a fit with r + 1
    rounds, so refitting with those round counts replays the sequence: as many
    refits, evenly spread, as REPLAY_BUDGET_S allows at the full fit's speed.
    Returns (rounds, values), empty when the model never resamples.
    """
    interval, n_rounds = model.refit_interval, model.n_rounds
    n_refits = (n_rounds - 1) // interval if interval > 0 and n_rounds > 0 else 0
    seconds_per_round = fit_s / max(n_rounds, 1)
    chosen = [0]
    for m in range(2, n_refits + 2):
        ks = sorted({round(i * n_refits / (m - 1)) for i in range(m)})
        if seconds_per_round * sum(k * interval + 1 for k in ks) > REPLAY_BUDGET_S:
            break
        chosen = ks
    rounds = [k * interval for k in chosen]
    values = [clone(model).set_params(n_rounds=r + 1).fit(X, y).backend_.last_noise_modulation() for r in rounds]
    return rounds, values


def run_task(task, title, X, y, direct):
    """Our model and the peers on one seeded 80/20 split: table rows and what the figure needs."""
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.2, random_state=42,
                                              stratify=y if task == "clf" else None)
    say(f"{title}: {len(y_tr)} train / {len(y_te)} test rows, {X.shape[1]} features")
    ours = (VantrelRegressor if task == "reg" else VantrelClassifier)(
        **({"d_geom_threshold": 1 << 30} if direct else {}))   # at or above the column count: direct mode
    label = "Vantrel (direct)" if direct else "Vantrel (default)"
    metrics, fit_s, pred = fit_and_score(task, ours, X_tr, X_te, y_tr, y_te)
    say(f"{title}: {label} fitted in {fit_s:.2f} s")
    rows = [(label, metrics, fit_s)]
    info = {"y_test": y_te, "pred": pred, "metrics": metrics, "peer": None,
            "rho": list(ours.backend_.rho_trace()), "yw_eff": list(ours.backend_.yw_eff_trace()),
            "last_noise": ours.backend_.last_noise_modulation(), "noise": ([], []),
            "noise_floor": ours.refit_noise_floor if ours.noise_guard else None}
    for peer_label, module, factory in peers(task):
        try:
            importlib.import_module(module)
        except ImportError:
            rows.append((peer_label, "missing (pip install -r examples/requirements.txt)", None))
            continue
        try:
            peer_metrics, peer_fit_s, peer_pred = fit_and_score(task, factory(), X_tr, X_te, y_tr, y_te)
        except Exception as exc:   # a broken peer install should not end the demo
            rows.append((peer_label, f"failed: {type(exc).__name__}: {exc}", None))
            continue
        say(f"{title}: {peer_label} fitted in {peer_fit_s:.2f} s")
        rows.append((peer_label, peer_metrics, peer_fit_s))
        if info["peer"] is None:
            info["peer"] = (peer_label, peer_pred)
    if not direct:
        say(f"{title}: replaying the noise modulation over refits (up to ~{REPLAY_BUDGET_S:.0f} s)")
        info["noise"] = noise_replay(ours, X_tr, y_tr, fit_s)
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


def draw(path: Path, reg: dict, clf: dict, direct: bool) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("matplotlib is not installed: no figure (pip install -r examples/requirements.txt)")
        return False
    fig, (scatter, traces, noise) = plt.subplots(1, 3, figsize=(16, 4.8))

    scatter.scatter(reg["y_test"], reg["pred"], s=18, alpha=0.75, color="tab:blue", label="Vantrel")
    if reg["peer"]:
        scatter.scatter(reg["y_test"], reg["peer"][1], s=12, alpha=0.45, marker="x", color="tab:grey",
                        label=reg["peer"][0])
    lo, hi = float(np.min(reg["y_test"])), float(np.max(reg["y_test"]))
    scatter.plot([lo, hi], [lo, hi], color="black", lw=1, ls="--")
    scatter.set(xlabel="actual (held-out)", ylabel="predicted",
                title=f"diabetes regression: Vantrel R² {reg['metrics']['R²']:.3f}")
    scatter.legend(loc="upper left")

    for info, colour, name in ((reg, "tab:blue", "regressor"), (clf, "tab:orange", "classifier")):
        if info["rho"]:
            steps = np.arange(1, len(info["rho"]) + 1)
            traces.plot(steps, info["rho"], color=colour, marker="o", ms=3, label=f"|ρ| {name}")
            traces.plot(steps, info["yw_eff"], color=colour, marker="o", ms=3, ls=":",
                        label=f"effective y_weight {name}")
        if info["noise"][0]:
            noise.plot(*info["noise"], color=colour, marker="o", ms=3, label=name)
    traces.set(xlabel="refit number", title="geometry target vs residuals, per refit")
    noise.set(xlabel="boosting round of the resample", ylabel="noise modulation",
              title="noise modulation of the latest resample")
    if reg["noise"][0] and reg["noise_floor"] is not None:
        # Below this floor the refit guard skips or rejects refits while synthetic rows are in use.
        noise.axhline(reg["noise_floor"], color="grey", lw=1, ls=":", label=f"refit noise floor {reg['noise_floor']:g}")
        noise.set_ylim(bottom=0)
    for ax in (traces, noise):
        if ax.lines:
            ax.legend(fontsize=8)
        else:
            ax.set(xticks=[], yticks=[])
            ax.text(0.5, 0.5, "no resampling (direct mode)" if direct else "no refits recorded",
                    ha="center", va="center", transform=ax.transAxes)
    fig.suptitle(f"Vantrel demo ({'direct mode' if direct else 'default configuration'})")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=FIGURE, help=f"figure path (default {FIGURE})")
    parser.add_argument("--direct", action="store_true",
                        help="boost on the training rows directly, without resampling")
    args = parser.parse_args(argv)

    diabetes, cancer = load_diabetes(), load_breast_cancer()
    reg_rows, reg = run_task("reg", "diabetes", diabetes.data, diabetes.target, args.direct)
    clf_rows, clf = run_task("clf", "breast cancer", cancer.data, cancer.target, args.direct)
    wrote = draw(args.out, reg, clf, args.direct)

    print()
    print(table("Regression, diabetes (held-out 20%)", reg_rows))
    print()
    print(table("Classification, breast cancer (held-out 20%)", clf_rows))
    print()
    if not args.direct:
        print(f"Noise modulation of the last resample: regressor {reg['last_noise']:.3f}, "
              f"classifier {clf['last_noise']:.3f}; refits with a correlation entry: "
              f"{len(reg['rho'])} and {len(clf['rho'])}")
    print("Peers run at their library defaults; fit times are wall-clock seconds on this machine.")
    load, cores = os.getloadavg()[0], os.cpu_count() or 1
    if load > cores:   # the demo itself accounts for about one
        print(f"Note: the machine was busy (load average {load:.1f} on {cores} cores); the multi-threaded "
              "peers slow down most under contention, so read the times with care.")
    if wrote:
        print(f"Figure written to {args.out.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
