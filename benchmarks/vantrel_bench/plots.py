"""The report's PNG figures: mean ranks, error relative to LightGBM, time and
memory against n, the ablation heat map, the scores with missing values and
with categorical columns, the multiclass mean ranks, the mean ranks per tag at
every model's defaults, and the speed-ups of the
threads part."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .peers import COLOUR, LABEL, REFERENCE


def draw_plots(plots: dict, out_dir: Path) -> list:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plots", flush=True)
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
    if plots.get("missing"):
        images.append(_missing_bars(plt, plots["missing"], out_dir))
    if plots.get("categorical"):
        images.append(_categorical_bars(plt, plots["categorical"], out_dir))
    if plots.get("multiclass"):
        images.append(_multiclass_ranks(plt, plots["multiclass"], out_dir))
    if plots.get("defaults"):
        images.append(_defaults_heat_map(plt, plots["defaults"], out_dir))
    if plots.get("threads"):
        images.append(_threads_bars(plt, plots["threads"], out_dir))
    return images


def _threads_bars(plt, data: dict, out_dir: Path):
    """Two panels: the fit speed-up from 1 to N threads and the speed-up of concurrent
    predictions, one bar per model, with the goal drawn as a line."""
    panels = [("fit", f"fit: 1 → {data['many']} threads (n = {data['fit_n']})"),
              ("predict", f"predictions: {data['workers']} Python threads against 1 (n = {data['predict_n']})")]
    fig, axes = plt.subplots(1, 2, figsize=(11, 3.8))
    for ax, (field, title) in zip(axes, panels):
        keys = list(data[field])
        xs = np.arange(len(keys))
        ax.bar(xs, [data[field][k] for k in keys], 0.7, color=[COLOUR[k] for k in keys],
               edgecolor=["black" if k.startswith("vantrel") else "none" for k in keys], linewidth=0.6)
        ax.axhline(1.0, color="black", lw=0.8)
        ax.axhline(data["goal"], color="black", lw=0.8, ls="--", label=f"goal ×{data['goal']:g}")
        ax.set_xticks(xs)
        ax.set_xticklabels([LABEL[k] for k in keys], fontsize=7, rotation=30, ha="right")
        ax.set_ylabel("speed-up (time at 1 / time at many)")
        ax.set_title(title, fontsize=10)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(out_dir / "threads.png", dpi=110)
    plt.close(fig)
    return ("speed-ups from more threads", "threads.png")


def _categorical_bars(plt, data: dict, out_dir: Path):
    """One panel per data set: one bar per model (± one sd) of its held-out score."""
    keys, sets = data["keys"], data["sets"]
    fig, axes = plt.subplots(1, len(sets), figsize=(3.2 * len(sets) + 1.0, 3.6), squeeze=False)
    for ax, (name, s) in zip(axes[0], sets.items()):
        mean, sd = np.array(s["mean"], dtype=float), np.array(s["sd"], dtype=float)
        xs = np.arange(len(keys))
        ax.bar(xs, mean, 0.7, yerr=sd, capsize=2, color=[COLOUR[k] for k in keys],
               edgecolor=["black" if k.startswith("vantrel") else "none" for k in keys], linewidth=0.6)
        ends = np.concatenate([mean - sd, mean + sd])
        ends = ends[np.isfinite(ends)]
        if ends.size:   # the differences sit near the top of the scale
            low, high = float(ends.min()), float(ends.max())
            ax.set_ylim(low - 0.3 * (high - low) - 0.01, min(1.0, high + 0.1 * (high - low) + 0.01))
        ax.set_xticks(xs)
        ax.set_xticklabels([LABEL[k] for k in keys], fontsize=7, rotation=30, ha="right")
        ax.set_ylabel(s["metric"])
        ax.set_title(name, fontsize=10)
    fig.tight_layout()
    fig.savefig(out_dir / "categorical.png", dpi=110)
    plt.close(fig)
    return ("held-out scores with categorical columns", "categorical.png")


def _multiclass_ranks(plt, data: dict, out_dir: Path):
    """Mean rank per model in the multiclass part (lower is better)."""
    fig, ax = plt.subplots(figsize=(7, 0.5 * len(data["labels"]) + 1.5))
    ax.barh(range(len(data["labels"])), data["mean_rank"], color="#1f4e9c")
    ax.set_yticks(range(len(data["labels"])))
    ax.set_yticklabels(data["labels"])
    ax.invert_yaxis()
    ax.set_xlabel("mean rank (1 = best)")
    ax.set_title("several classes and early stopping: mean rank")
    fig.tight_layout()
    fig.savefig(out_dir / "multiclass.png", dpi=110)
    plt.close(fig)
    return ("mean rank with several classes and early stopping", "multiclass.png")


def _missing_bars(plt, data: dict, out_dir: Path):
    """One panel per data set: a group of bars (one per model, ± one sd) per share of
    missing cells."""
    keys, sets = data["keys"], data["sets"]
    fig, axes = plt.subplots(1, len(sets), figsize=(3.6 * len(sets) + 1.0, 3.8), squeeze=False)
    width = 0.8 / len(keys)
    for ax, (name, s) in zip(axes[0], sets.items()):
        mean, sd = np.array(s["mean"], dtype=float), np.array(s["sd"], dtype=float)
        xs = np.arange(len(s["groups"]))
        for i, k in enumerate(keys):
            ax.bar(xs + (i - (len(keys) - 1) / 2) * width, mean[:, i], width, yerr=sd[:, i], capsize=2,
                   color=COLOUR[k], label=LABEL[k], edgecolor="black" if k.startswith("vantrel") else "none",
                   linewidth=0.6)
        if s.get("best") is not None:
            line = ax.axhline(s["best"], color="black", lw=0.8, ls="--", label="best possible (conditional mean)")
            ax.legend(handles=[line], fontsize=7, loc="lower right")
        ends = np.concatenate([(mean - sd).ravel(), (mean + sd).ravel(), [s.get("best") or np.nan]])
        ends = ends[np.isfinite(ends)]
        if ends.size:   # the differences sit near the top of the scale
            low, high = float(ends.min()), float(ends.max())
            ax.set_ylim(low - 0.1 * (high - low) - 0.01, min(1.0, high + 0.05 * (high - low) + 0.01))
        ax.set_xticks(xs)
        ax.set_xticklabels(s["groups"], fontsize=8)
        ax.set_xlabel("cells missing")
        ax.set_ylabel(s["metric"])
        ax.set_title(name, fontsize=10)
    axes[0][0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(out_dir / "missing.png", dpi=110)
    plt.close(fig)
    return ("held-out scores with missing values", "missing.png")




def _defaults_heat_map(plt, data: dict, out_dir: Path):
    """Mean rank per model (rows) and tag (columns) at every model's defaults."""
    ranks_ = np.array(data["ranks"], dtype=float)
    fig, ax = plt.subplots(figsize=(0.8 * len(data["tags"]) + 4, 0.45 * len(data["labels"]) + 1.8))
    im = ax.imshow(ranks_, cmap="viridis_r", aspect="auto")
    ax.set_xticks(range(len(data["tags"])))
    ax.set_xticklabels(data["tags"], rotation=45, ha="right")
    ax.set_yticks(range(len(data["labels"])))
    ax.set_yticklabels(data["labels"])
    for i in range(ranks_.shape[0]):
        for j in range(ranks_.shape[1]):
            ax.text(j, i, f"{ranks_[i, j]:.1f}", ha="center", va="center", fontsize=7, color="white")
    fig.colorbar(im, ax=ax, label="mean rank (1 = best)")
    ax.set_title("every model at its defaults: mean rank per tag")
    fig.tight_layout()
    fig.savefig(out_dir / "defaults.png", dpi=110)
    plt.close(fig)
    return ("mean rank per tag at every model's defaults", "defaults.png")
