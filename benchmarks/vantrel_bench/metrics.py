"""Held-out scores: RMSE and R² for regression; log-loss, ROC AUC and accuracy
for classification."""

from __future__ import annotations

import math
import time

import numpy as np

# metric -> (label, higher is better)
METRICS = {"rmse": ("RMSE", False), "r2": ("R²", True), "logloss": ("log-loss", False),
           "auc": ("ROC AUC", True), "accuracy": ("accuracy", True)}
# The metric every ranking and ratio uses.
PRIMARY = {"reg": "rmse", "clf": "logloss"}


def r2(y, pred) -> float:
    sst = float(np.sum((y - np.mean(y)) ** 2))
    return float(1.0 - np.sum((y - pred) ** 2) / sst) if sst > 0 else float("nan")


def score(task, model, X_te, y_te) -> tuple[dict, float]:
    """Held-out metrics and the prediction time in seconds."""
    start = time.perf_counter()
    if task == "reg":
        pred = np.asarray(model.predict(X_te), dtype=float)
        predict_s = time.perf_counter() - start
        return {"rmse": float(math.sqrt(np.mean((y_te - pred) ** 2))), "r2": r2(y_te, pred)}, predict_s
    from sklearn.metrics import log_loss, roc_auc_score
    proba = np.asarray(model.predict_proba(X_te))[:, 1]
    labels = np.asarray(model.predict(X_te))
    predict_s = time.perf_counter() - start
    return {"logloss": float(log_loss(y_te, proba, labels=[0, 1])),
            "auc": float(roc_auc_score(y_te, proba)),
            "accuracy": float(np.mean(labels == y_te))}, predict_s
