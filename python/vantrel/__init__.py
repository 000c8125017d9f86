"""Geometry-aware gradient boosting with a C++ engine, as scikit-learn estimators.

``VantrelRegressor`` (squared error, or the loss its ``loss`` names, or a custom objective) and ``VantrelClassifier`` (log loss over two
or more classes: binary for two, softmax for three or more) follow scikit-learn's
estimator conventions; the engine itself is the ``_vantrel_cpp`` extension module.
"""

from ._callbacks import CallbackEnv, early_stopping, log_evaluation
from ._estimators import VantrelClassifier, VantrelRegressor

__version__ = "0.1.0"

__all__ = [
    "CallbackEnv",
    "VantrelClassifier",
    "VantrelRegressor",
    "__version__",
    "early_stopping",
    "log_evaluation",
]
