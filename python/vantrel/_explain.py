"""Explanations read off a fitted model's trees: contributions (TreeSHAP) and
leaf indices from the engine, split counts, the tree form shap's
``TreeExplainer`` takes, and the recursion method of scikit-learn's partial
dependence."""

from __future__ import annotations

from typing import Any

import numpy as np


def contributions(backend: Any, Xv: np.ndarray) -> np.ndarray:
    """(n, d + 1) for one raw score, (n, K, d + 1) for K classes: the
    engine's Shapley values per column and, last, the expected value."""
    flat = backend.predict_contributions(Xv)
    k = backend.n_outputs()
    if k == 1:
        return np.ascontiguousarray(flat)
    return np.ascontiguousarray(flat).reshape(flat.shape[0], k, flat.shape[1] // k)


def split_counts(backend: Any, n_features: int) -> np.ndarray:
    """How many inner nodes of all the trees test each column."""
    counts = np.zeros(n_features, dtype=np.int64)
    for t in range(backend.n_rounds_fitted() * backend.n_outputs()):
        features = backend.learner_nodes(t)["feature"]
        counts += np.bincount(features[features >= 0], minlength=n_features)
    return counts


def _subtree_means(nodes: dict[str, Any]) -> np.ndarray:
    """Cover-weighted mean leaf value below every node (the leaf's own value
    at a leaf), as the engine weighs the two sides of a split."""
    value: np.ndarray = np.array(nodes["value"], dtype=np.float64)
    cover, left, right = nodes["cover"], nodes["left"], nodes["right"]
    # Children follow their parent, so a backward pass sees them first.
    for i in range(value.size - 1, -1, -1):
        if not nodes["is_leaf"][i]:
            lo, hi = left[i], right[i]
            share_lo = cover[lo] / cover[i] if cover[i] > 0 else 0.5
            share_hi = cover[hi] / cover[i] if cover[i] > 0 else 0.5
            value[i] = share_lo * value[lo] + share_hi * value[hi]
    return value


def shap_model(backend: Any, n_features: int) -> dict[str, Any]:
    """The dictionary form of a tree ensemble that ``shap.TreeExplainer``
    takes: one tree per learner, leaf values times the learner's rate (one
    column per class of a multiclass model, the tree's own class filled),
    covers as node_sample_weight and the base scores as base_offset. shap's
    trees send x <= threshold left and NaN to children_default, as the engine
    does, and read X as float64, so the thresholds go over unchanged."""
    k = backend.n_outputs()
    trees = []
    for t in range(backend.n_rounds_fitted() * k):
        nodes = backend.learner_nodes(t)
        if nodes["category_sets"]:
            raise ValueError(
                "to_shap cannot describe a model with categorical splits: shap's tree form holds threshold "
                "tests only; use predict(X, pred_contrib=True), which handles them"
            )
        if (nodes["cover"] < 0).any():
            raise ValueError(
                "to_shap needs the training weight through every tree node, which this model does not hold "
                "(it was stored before vantrel kept it); fit it again"
            )
        leaf = nodes["is_leaf"]
        left = np.where(leaf, -1, nodes["left"]).astype(np.int32)
        right = np.where(leaf, -1, nodes["right"]).astype(np.int32)
        default = np.where(leaf, -1, np.where(nodes["missing_left"], left, right)).astype(np.int32)
        values = np.zeros((leaf.size, k))
        values[:, t % k] = _subtree_means(nodes) * nodes["learning_rate"]
        trees.append(
            {
                "children_left": left,
                "children_right": right,
                "children_default": default,
                "features": np.where(leaf, -1, nodes["feature"]).astype(np.int32),
                "thresholds": np.where(leaf, -1.0, nodes["threshold"]).astype(np.float64),
                "values": values,
                "node_sample_weight": nodes["cover"].astype(np.float64),
            }
        )
    base = np.asarray(backend.base_scores(), dtype=np.float64)
    return {
        "trees": trees,
        "base_offset": base if k > 1 else float(base[0]),
        "input_dtype": np.float64,
        "internal_dtype": np.float64,
        "tree_output": "raw_value",
    }


def partial_dependence_recursion(backend: Any, grid: Any, target_features: Any) -> np.ndarray:
    """(K, m): the raw scores' partial dependence on the listed columns at
    the m grid points, averaged over the other columns by the trees' covers."""
    grid = np.asarray(grid, dtype=np.float64)
    features = [int(f) for f in np.asarray(target_features).ravel()]
    averaged: np.ndarray = np.ascontiguousarray(backend.partial_dependence(grid, features).T)
    return averaged


def register_for_recursion(*classes: type) -> None:
    """Lets scikit-learn's partial dependence take its "recursion" method
    (and choose it for method="auto") for the given estimators: it offers
    that method only to its own tree ensembles, checked by class, so the
    classes are registered as virtual subclasses of its histogram gradient
    boosting base, which only the partial dependence checks for."""
    try:
        from sklearn.ensemble._hist_gradient_boosting.gradient_boosting import BaseHistGradientBoosting
    except ImportError:  # another layout of scikit-learn: "brute" only
        return
    for cls in classes:
        BaseHistGradientBoosting.register(cls)
