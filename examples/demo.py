#!/usr/bin/env python3
"""Vantrel in one minute: fit the default regressor and classifier on two small
bundled data sets, compare them with scikit-learn's HistGradientBoosting,
LightGBM and XGBoost at their defaults, and draw one figure.

Run with `make demo` (installs, builds, then runs this file), or directly with
    python3 examples/demo.py [--out PATH] [--direct]
once `_vantrel_cpp` is importable. Data come from scikit-learn's bundled copies,
so nothing is downloaded. Peers that are not installed are listed as missing.
"""

from __future__ import annotations

import argparse
import importlib
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_FIGURE = ROOT / "build" / "demo" / "demo.png"
SPLIT_SEED = 42          # one fixed 80/20 split, the same for every model
TEST_FRACTION = 0.2
NOISE_TRACE_BUDGET_S = 15.0   # per estimator; keeps the whole demo well under two minutes

_T0 = time.perf_counter()


def say(text: str) -> None:
    """Progress line with the time since start, flushed so it shows up at once."""
    print(f"[{time.perf_counter() - _T0:6.1f}s] {text}", flush=True)


# ---------------------------------------------------------------------------
# Models


def vantrel_config(vt, direct: bool):
    cfg = vt.VantrelConfig()
    if direct:
        # A threshold at or above the column count boosts on the training rows, without resampling.
        cfg.d_geom_threshold = 1 << 30
    return cfg


def peer_factories(task: str):
    """(label, module, factory) for every peer at its library defaults.

    Only the console chatter is silenced (LightGBM's verbose flag); no setting
    that changes the fitted model is touched.
    """
    def hgb():
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        return (HistGradientBoostingRegressor if task == "reg" else HistGradientBoostingClassifier)()

    def lgbm():
        import lightgbm
        return (lightgbm.LGBMRegressor if task == "reg" else lightgbm.LGBMClassifier)(verbose=-1)

    def xgb():
        import xgboost
        return (xgboost.XGBRegressor if task == "reg" else xgboost.XGBClassifier)()

    return [
        ("scikit-learn HistGB", "sklearn", hgb),
        ("LightGBM", "lightgbm", lgbm),
        ("XGBoost", "xgboost", xgb),
    ]


def installed(module: str) -> bool:
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True


# ---------------------------------------------------------------------------
# Metrics


def regression_metrics(y_true, y_pred) -> dict:
    from sklearn.metrics import r2_score
    return {
        "R²": float(r2_score(y_true, y_pred)),
        "RMSE": float(math.sqrt(np.mean((np.asarray(y_true) - np.asarray(y_pred)) ** 2))),
    }


def classification_metrics(y_true, proba1, labels) -> dict:
    from sklearn.metrics import accuracy_score, log_loss, roc_auc_score
    return {
        "ROC AUC": float(roc_auc_score(y_true, proba1)),
        "log-loss": float(log_loss(y_true, proba1, labels=[0, 1])),
        "accuracy": float(accuracy_score(y_true, labels)),
    }


def timed_fit(model, X, y):
    start = time.perf_counter()
    model.fit(X, y)
    return time.perf_counter() - start


def evaluate(task, model, X_tr, y_tr, X_te, y_te):
    """Fit, time the fit, score the held-out rows. Returns (metrics, fit seconds, test predictions)."""
    fit_s = timed_fit(model, X_tr, y_tr)
    if task == "reg":
        pred = np.asarray(model.predict(X_te), dtype=float)
        return regression_metrics(y_te, pred), fit_s, pred
    proba1 = np.asarray(model.predict_proba(X_te))[:, 1]
    labels = np.asarray(model.predict(X_te))
    return classification_metrics(y_te, proba1, labels), fit_s, proba1


# ---------------------------------------------------------------------------
# Noise modulation over refits


def noise_modulation_trace(estimator_cls, cfg, X, y, full_fit_s):
    """Noise modulation of the latest resample as boosting proceeds.

    The estimator reports only the value of its last resample, but fits are
    deterministic and a refit at round r is the last one of a fit with r + 1
    rounds, so refitting with those round counts replays the sequence. As many
    refit rounds are sampled (evenly) as the time budget allows, estimated from
    the time of the full fit. Returns (rounds, values); empty when the
    configuration never resamples.
    """
    interval = int(cfg.refit_interval)
    n_rounds = int(cfg.n_rounds)
    if n_rounds < 1:
        return [], []
    n_refits = (n_rounds - 1) // interval if interval > 0 else 0
    per_round = full_fit_s / n_rounds

    def pick(m):
        if m <= 1 or n_refits == 0:
            return [0]
        return sorted({round(i * n_refits / (m - 1)) for i in range(m)})

    chosen = [0]
    for m in range(2, n_refits + 2):
        ks = pick(m)
        if per_round * sum(k * interval + 1 for k in ks) > NOISE_TRACE_BUDGET_S:
            break
        chosen = ks
    rounds, values = [], []
    try:
        for k in chosen:
            # Every estimator copies its configuration, so editing cfg between fits is safe.
            cfg.n_rounds = k * interval + 1
            model = estimator_cls(cfg).fit(X, y)
            rounds.append(k * interval)
            values.append(float(model.last_noise_modulation()))
    finally:
        cfg.n_rounds = n_rounds
    return rounds, values


# ---------------------------------------------------------------------------
# Output


def format_table(title, columns, rows) -> str:
    """rows: (label, metrics dict or None, fit seconds or None, note)."""
    head = f"{'model':<24}" + "".join(f"{c:>10}" for c in columns) + f"{'fit s':>9}"
    lines = [title, head, "-" * len(head)]
    for label, metrics, fit_s, note in rows:
        if metrics is None:
            lines.append(f"{label:<24}  {note}")
            continue
        cells = "".join(f"{metrics[c]:>10.4f}" if abs(metrics[c]) < 100 else f"{metrics[c]:>10.2f}"
                        for c in columns)
        lines.append(f"{label:<24}{cells}{fit_s:>9.3f}")
    return "\n".join(lines)


def draw_figure(path: Path, reg_info: dict, clf_info: dict, direct: bool) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("matplotlib is not installed: no figure (pip install -r examples/requirements.txt)")
        return False

    fig, axes = plt.subplots(1, 3, figsize=(16, 4.8))
    ax = axes[0]
    y_te, pred, peer = reg_info["y_test"], reg_info["pred"], reg_info.get("peer_pred")
    shown = [y_te]
    if pred is not None:
        ax.scatter(y_te, pred, s=18, alpha=0.75, color="tab:blue", label="Vantrel")
        shown.append(pred)
        ax.set_title(f"diabetes regression: Vantrel R² {reg_info['metrics']['R²']:.3f}")
    else:
        ax.set_title("diabetes regression: Vantrel fit failed")
    if peer is not None:
        ax.scatter(y_te, peer, s=12, alpha=0.45, marker="x", color="tab:grey", label=reg_info["peer_label"])
        shown.append(peer)
    lo, hi = float(min(v.min() for v in shown)), float(max(v.max() for v in shown))
    ax.plot([lo, hi], [lo, hi], color="black", lw=1, ls="--")
    ax.set_xlabel("actual (held-out)")
    ax.set_ylabel("predicted")
    ax.legend(loc="upper left")

    ax = axes[1]
    drew = False
    for info, colour, name in ((reg_info, "tab:blue", "regressor"), (clf_info, "tab:orange", "classifier")):
        rho, yw = info["rho"], info["yw_eff"]
        if rho:
            steps = np.arange(1, len(rho) + 1)
            ax.plot(steps, rho, color=colour, marker="o", ms=3, label=f"|ρ| {name}")
            ax.plot(steps, yw, color=colour, marker="o", ms=3, ls=":", label=f"effective y_weight {name}")
            drew = True
    ax.set_xlabel("refit number")
    ax.set_title("geometry target vs residuals, per refit")
    if drew:
        ax.legend(fontsize=8)
    else:
        ax.text(0.5, 0.5, "no refits recorded" + (" (direct mode)" if direct else ""),
                ha="center", va="center", transform=ax.transAxes)

    ax = axes[2]
    drew = False
    for info, colour, name in ((reg_info, "tab:blue", "regressor"), (clf_info, "tab:orange", "classifier")):
        rounds, values = info["noise"]
        if rounds:
            ax.plot(rounds, values, marker="o", ms=3, color=colour, label=name)
            drew = True
    ax.set_xlabel("boosting round of the resample")
    ax.set_ylabel("noise modulation")
    ax.set_title("noise modulation of the latest resample")
    if drew:
        floor = reg_info.get("noise_floor")
        if floor is not None:
            # Below this floor the refit guard skips or rejects refits while synthetic rows are in use.
            ax.axhline(floor, color="grey", lw=1, ls=":", label=f"refit noise floor {floor:g}")
        ax.set_ylim(bottom=0)
        ax.legend(fontsize=8)
    else:
        ax.text(0.5, 0.5, "no resampling" + (" (direct mode)" if direct else ""),
                ha="center", va="center", transform=ax.transAxes)

    fig.suptitle("Vantrel demo (default configuration)" if not direct else "Vantrel demo (direct mode)")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# ---------------------------------------------------------------------------


def run_task(vt, task, name, X, y, direct):
    from sklearn.model_selection import train_test_split
    stratify = y if task == "clf" else None
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=TEST_FRACTION, random_state=SPLIT_SEED,
                                              stratify=stratify)
    X_tr, X_te = np.asfortranarray(X_tr, dtype=np.float64), np.asfortranarray(X_te, dtype=np.float64)
    y_tr, y_te = np.ascontiguousarray(y_tr, dtype=np.float64), np.asarray(y_te, dtype=np.float64)
    say(f"{name}: {X.shape[0]} rows, {X.shape[1]} features; {len(y_tr)} train / {len(y_te)} test rows")

    cfg = vantrel_config(vt, direct)
    estimator_cls = vt.CppVantrelRegressor if task == "reg" else vt.CppVantrelClassifier
    ours = "Vantrel (direct)" if direct else "Vantrel (default)"
    say(f"{name}: fitting {ours} {'regressor' if task == 'reg' else 'classifier'} ...")
    model = estimator_cls(cfg)
    info = {
        "metrics": None, "y_test": y_te, "pred": None, "rho": [], "yw_eff": [], "last_noise": float("nan"),
        "noise": ([], []), "peer_pred": None, "peer_label": None, "failed": None,
        "noise_floor": float(cfg.refit_noise_floor) if cfg.noise_guard else None,
    }
    try:
        metrics, fit_s, pred = evaluate(task, model, X_tr, y_tr, X_te, y_te)
    except Exception as exc:  # reported in the table; the peers still run
        info["failed"] = f"{type(exc).__name__}: {exc}"
        say(f"{name}: {ours} failed: {info['failed']}")
        rows = [(ours, None, None, f"failed: {info['failed']}")]
    else:
        say(f"{name}: {ours} done in {fit_s:.2f} s")
        info.update(metrics=metrics, pred=pred, rho=list(model.rho_trace()), yw_eff=list(model.yw_eff_trace()),
                    last_noise=float(model.last_noise_modulation()))
        rows = [(ours, metrics, fit_s, "")]

    for label, module, factory in peer_factories(task):
        if not installed(module):
            rows.append((label, None, None, f"missing (pip install {module if module != 'sklearn' else 'scikit-learn'})"))
            say(f"{name}: {label} is not installed, skipped")
            continue
        say(f"{name}: fitting {label} ...")
        try:
            peer_metrics, peer_fit_s, peer_pred = evaluate(task, factory(), X_tr, y_tr, X_te, y_te)
        except Exception as exc:  # a broken peer install should not end the demo
            rows.append((label, None, None, f"failed: {type(exc).__name__}: {exc}"))
            say(f"{name}: {label} failed: {exc}")
            continue
        rows.append((label, peer_metrics, peer_fit_s, ""))
        if info["peer_pred"] is None:
            info["peer_pred"], info["peer_label"] = peer_pred, label

    if not direct and info["failed"] is None:
        say(f"{name}: replaying the noise modulation over refits (up to ~{NOISE_TRACE_BUDGET_S:.0f} s) ...")
        info["noise"] = noise_modulation_trace(estimator_cls, cfg, X_tr, y_tr, fit_s)
        say(f"{name}: noise modulation sampled at {len(info['noise'][0])} resamples")
    return rows, info


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_FIGURE, help=f"figure path (default {DEFAULT_FIGURE})")
    parser.add_argument("--direct", action="store_true",
                        help="boost our models on the training rows directly, without resampling")
    args = parser.parse_args(argv)

    try:
        import _vantrel_cpp as vt
    except ImportError as exc:
        print(f"cannot import _vantrel_cpp ({exc}); build and install it first with `make install`",
              file=sys.stderr)
        return 2
    try:
        from sklearn import datasets
    except ImportError:
        print("scikit-learn is needed for the bundled data sets: "
              "pip install -r examples/requirements.txt", file=sys.stderr)
        return 2

    say("loading scikit-learn's bundled diabetes and breast-cancer data")
    diabetes = datasets.load_diabetes()
    cancer = datasets.load_breast_cancer()

    reg_rows, reg_info = run_task(vt, "reg", "diabetes", diabetes.data, diabetes.target.astype(float), args.direct)
    clf_rows, clf_info = run_task(vt, "clf", "breast cancer", cancer.data, cancer.target.astype(float), args.direct)

    say("drawing the figure")
    wrote = draw_figure(args.out, reg_info, clf_info, args.direct)

    print()
    print(format_table("Regression, diabetes (held-out 20%)", ["R²", "RMSE"], reg_rows))
    print()
    print(format_table("Classification, breast cancer (held-out 20%)", ["ROC AUC", "log-loss", "accuracy"], clf_rows))
    print()
    if not args.direct and reg_info["failed"] is None and clf_info["failed"] is None:
        print(f"Noise modulation of the last resample: regressor {reg_info['last_noise']:.3f}, "
              f"classifier {clf_info['last_noise']:.3f}; refits with a correlation entry: "
              f"{len(reg_info['rho'])} and {len(clf_info['rho'])}")
    print("Peers run at their library defaults; fit times are wall-clock seconds on this machine.")
    load = os.getloadavg()[0]
    cores = os.cpu_count() or 1
    if load > cores:   # the demo itself accounts for about one
        print(f"Note: the machine was busy (load average {load:.1f} on {cores} cores); the multi-threaded "
              "peers slow down most under contention, so read the times with care.")
    if wrote:
        print(f"Figure written to {args.out.resolve()}")
    say("done")
    return 1 if reg_info["failed"] or clf_info["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
