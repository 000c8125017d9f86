"""Plots of a fitted estimator with matplotlib (an optional dependency):
its feature importances, one of its trees, and the scores recorded during
its fit. Each function draws on ``ax`` (a new figure's axes when None) and
returns the axes.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np

from . import _text_model


def _axes(ax: Any, figsize: tuple[float, float] | None) -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("vantrel.plotting needs matplotlib (pip install matplotlib)") from None
    if ax is None:
        _, ax = plt.subplots(1, 1, figsize=figsize)
    return ax


def plot_importance(
    model: Any,
    ax: Any = None,
    *,
    max_num_features: int | None = None,
    ignore_zero: bool = True,
    height: float = 0.2,
    precision: int | None = 3,
    title: str | None = "Feature importance",
    xlabel: str | None = "Feature importance",
    ylabel: str | None = "Features",
    grid: bool = True,
    figsize: tuple[float, float] | None = None,
) -> Any:
    """Horizontal bars of ``model.feature_importances_``, largest on top, one
    per column (columns of importance 0 left out when ``ignore_zero``; the
    ``max_num_features`` largest when given), each labelled with its value
    rounded to ``precision`` digits (None: no labels)."""
    importances = np.asarray(model.feature_importances_, dtype=np.float64)
    if max_num_features is not None and (not isinstance(max_num_features, int) or max_num_features < 1):
        raise ValueError(f"max_num_features must be None or an integer >= 1, got {max_num_features!r}")
    names = _text_model.feature_names(model)
    order = [j for j in np.argsort(-importances, kind="stable") if not (ignore_zero and importances[j] == 0)]
    if not order:
        raise ValueError("every feature importance is 0; nothing to plot")
    order = order[:max_num_features] if max_num_features is not None else order
    order = order[::-1]  # barh draws the first bar at the bottom
    ax = _axes(ax, figsize)
    ylocs = np.arange(len(order))
    values = importances[order]
    ax.barh(ylocs, values, align="center", height=height)
    if precision is not None:
        for y, v in zip(ylocs, values):
            ax.text(v + 0.01 * values.max(), y, f"{v:.{precision}f}", va="center")
    ax.set_yticks(ylocs)
    ax.set_yticklabels([names[j] for j in order])
    ax.set_xlim(0, values.max() * 1.15)
    ax.set_ylim(-1, len(order))
    if title is not None:
        ax.set_title(title)
    if xlabel is not None:
        ax.set_xlabel(xlabel)
    if ylabel is not None:
        ax.set_ylabel(ylabel)
    ax.grid(grid)
    return ax


def _node_label(n: dict[str, Any], tree: dict[str, Any], rate: float, names: list[str], model: Any,
                precision: int) -> str:
    if n["is_leaf"]:
        return f"leaf {n['leaf_id']}\n{n['value'] * rate:.{precision}g}"
    name = names[n["feature"]]
    if n["category_split"] < 0:
        return f"{name} <= {n['threshold']:.{precision}g}"
    codes = [int(c) for c in tree["category_left"][n["category_split"]]]
    shown: list[Any] = codes
    mask = getattr(model, "is_categorical_", None)
    if mask is not None:
        position = int(np.count_nonzero(mask[: n["feature"]]))
        categories = model.categories_[position]
        if categories is not None:
            shown = [categories[c] for c in codes if c < len(categories)]
    return f"{name} in {{{', '.join(map(str, shown))}}}"


def _layout(nodes: list[dict[str, Any]]) -> dict[int, tuple[float, int]]:
    """(x, depth) of every node: leaves one apart from left to right, an
    inner node above the middle of its children."""
    place: dict[int, tuple[float, int]] = {}
    next_leaf = 0.0

    def visit(i: int, depth: int) -> float:
        nonlocal next_leaf
        n = nodes[i]
        if n["is_leaf"]:
            x = next_leaf
            next_leaf += 1.0
        else:
            x = (visit(n["left"], depth + 1) + visit(n["right"], depth + 1)) / 2.0
        place[i] = (x, depth)
        return x

    visit(0, 0)
    return place


def plot_tree(
    model: Any,
    tree_index: int = 0,
    ax: Any = None,
    *,
    precision: int = 4,
    figsize: tuple[float, float] | None = None,
) -> Any:
    """Draws tree ``tree_index`` of the model (trees in fitting order; with
    K >= 3 classes tree r*K + k is round r's tree of class k) from the model's
    own nodes: an inner node shows its test (``column <= threshold``, or
    ``column in {categories}`` sent left), its left edge is "yes", its right
    edge "no", and the edge NaN takes is marked "(NaN)"; a leaf shows its
    leaf id and its addition to the raw score (value times learning rate)."""
    fitted, learners, _ = _text_model.fitted_trees(model)
    if isinstance(tree_index, bool) or not isinstance(tree_index, (int, np.integer)) or not (
        -len(learners) <= tree_index < len(learners)
    ):
        raise IndexError(f"tree_index must be an integer in [0, {len(learners)}), got {tree_index!r}")
    learner = learners[int(tree_index)]
    tree, rate = learner["tree"], learner["learning_rate"]
    nodes = tree["nodes"]
    names = _text_model.feature_names(fitted)
    place = _layout(nodes)
    ax = _axes(ax, figsize)
    for i, n in enumerate(nodes):
        x, depth = place[i]
        if not n["is_leaf"]:
            for child, word, nan_here in ((n["left"], "yes", n["missing_left"]),
                                          (n["right"], "no", not n["missing_left"])):
                cx, cdepth = place[child]
                ax.plot([x, cx], [-depth, -cdepth], color="0.4", linewidth=1, zorder=1)
                ax.text((x + cx) / 2, -(depth + cdepth) / 2, word + (" (NaN)" if nan_here else ""),
                        ha="center", va="center", fontsize=8, color="0.3")
        label = _node_label(n, tree, rate, names, fitted, precision)
        box = {"boxstyle": "round", "facecolor": "#e8f4e8" if n["is_leaf"] else "#e8eef8", "edgecolor": "0.4"}
        ax.text(x, -depth, label, ha="center", va="center", bbox=box, fontsize=9, zorder=2)
    xs = [x for x, _ in place.values()]
    depth = max(d for _, d in place.values())
    ax.set_xlim(min(xs) - 0.75, max(xs) + 0.75)
    ax.set_ylim(-depth - 0.5, 0.5)
    ax.set_axis_off()
    ax.set_title(f"Tree {int(tree_index) % len(learners)}")
    return ax


def plot_metric(
    model: Any,
    metric: str | None = None,
    dataset_names: Sequence[str] | None = None,
    ax: Any = None,
    *,
    title: str | None = "Metric during training",
    xlabel: str | None = "Iterations",
    ylabel: str | None = None,
    grid: bool = True,
    figsize: tuple[float, float] | None = None,
) -> Any:
    """One line per evaluation set of a score recorded during the fit, with a
    dotted vertical line at ``best_iteration_`` when it is set.

    ``model`` is a fitted estimator or an ``evals_result_``-style dict
    ({set: {metric: scores}}). With evaluation sets (``evals_result_``) the
    lines are ``metric``'s (the first recorded when None) of
    ``dataset_names`` (every set when None), against rounds 1, 2, ...;
    without them, the scores early stopping recorded (``train_score_``
    and, with held-out rows, ``validation_score_``; higher is better),
    against rounds 0, 1, ... (0: the base score)."""
    results: Any = model if isinstance(model, dict) else getattr(model, "evals_result_", None)
    best = None if isinstance(model, dict) else getattr(model, "best_iteration_", None)
    if results is None:
        raise ValueError("plot_metric needs a fitted estimator or an evals_result_ dict")
    start = 1
    if not results and not isinstance(model, dict):
        scores = {"training": np.asarray(getattr(model, "train_score_", [])),
                  "validation": np.asarray(getattr(model, "validation_score_", []))}
        results = {name: {"score": s.tolist()} for name, s in scores.items() if s.size}
        start = 0
    if not results:
        raise ValueError("no scores were recorded: fit with eval_set or early_stopping to plot them")
    names = list(results) if dataset_names is None else list(dataset_names)
    unknown = [n for n in names if n not in results]
    if unknown:
        raise ValueError(f"no scores of the set {unknown[0]!r}; recorded: {list(results)}")
    if metric is None:
        metric = next(iter(results[names[0]]))
    ax = _axes(ax, figsize)
    for name in names:
        if metric not in results[name]:
            raise ValueError(f"the set {name!r} has no {metric!r} scores; recorded: {list(results[name])}")
        values = results[name][metric]
        ax.plot(np.arange(start, start + len(values)), values, label=name)
    if best is not None:
        ax.axvline(best, color="0.5", linestyle=":", linewidth=1)
    ax.legend(loc="best")
    if title is not None:
        ax.set_title(title)
    if xlabel is not None:
        ax.set_xlabel(xlabel)
    ax.set_ylabel(metric if ylabel is None else ylabel)
    ax.grid(grid)
    return ax
