"""Builders shared by the Python tests: engine settings, seeded data sets, the
R^2 score and the trees of a fitted estimator. Test modules import them with
`from conftest import ...`."""
import json
import os

# The peers (OpenMP) and NumPy's BLAS run on one thread in the tests: their
# idle threads spin for a while after each call, and on a small machine that
# starves the engine's own workers and the signal-timing tests (a 10-class
# comparison with HistGradientBoosting went from 3 s to 400 s under load).
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402  (after the thread limits, which apply at load)

import _vantrel_cpp as vc
from vantrel import VantrelClassifier, VantrelRegressor


def engine_config(**fields):
    """A VantrelConfig with the given fields set and every other at its default."""
    cfg = vc.VantrelConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def direct_config(n_rounds=40, **fields):
    """The direct mode (no resampling for inputs of up to 100 columns)."""
    fields = {"d_geom_threshold": 100, **fields}
    return engine_config(n_rounds=n_rounds, **fields)


def make_data(n=300, d=4, seed=0, classifier=False):
    """n rows of d uniform features in [-1, 1) (Fortran order) and the smooth
    target sin(3 x0) + x1^2 - 0.5 x2, or its labels (target > 0.2) as 0.0 / 1.0."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, d))
    y = np.sin(3.0 * X[:, 0]) + X[:, 1] ** 2 - 0.5 * X[:, 2]
    if classifier:
        y = (y > 0.2).astype(np.float64)
    return np.asfortranarray(X), y


def friedman(n, d=10, seed=0, with_x4=True, classifier=False):
    """Friedman's first problem: n rows of d uniform features in [0, 1) (Fortran
    order) and 10 sin(pi x0 x1) + 20 (x2 - 0.5)^2 + 10 x3 + 5 x4 plus standard
    normal noise. `with_x4=False` leaves out the 5 x4 term (and allows d = 4);
    `classifier` turns the target into labels (above its median) as 0.0 / 1.0."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, d))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3]
    if with_x4:
        y = y + 5 * X[:, 4]
    y = y + rng.standard_normal(n)
    if classifier:
        y = (y > np.median(y)).astype(np.float64)
    return np.asfortranarray(X), y


def r_squared(y, pred):
    return 1.0 - np.sum((y - pred) ** 2) / np.sum((y - y.mean()) ** 2)


def noisy(task, n=800, seed=0):
    """Targets that are mostly noise, so that many rounds overfit: n rows of 5
    uniform features and, by `task` ("regression", "binary" or "three
    classes"), real targets or labels 0/1 or 0..2 of about equal shares."""
    rng = np.random.default_rng(seed)
    X = np.asfortranarray(rng.uniform(size=(n, 5)))
    y = X[:, 0] + 2.0 * rng.normal(size=n)
    if task == "three classes":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    elif task == "binary":
        y = (y > np.median(y)).astype(int)
    return X, y


def estimator(task, **params):
    """The package estimator of a task of `noisy`, with the given parameters."""
    return VantrelRegressor(**params) if task == "regression" else VantrelClassifier(**params)


def tree_nodes(est):
    """The node lists of every tree of a fitted package estimator, in learner
    order (round-major, class by class), read from its JSON text form."""
    doc = json.loads(est.to_json())
    return [learner["tree"]["nodes"] for learner in doc["engine"]["model"]["learners"]]


def leaf_paths(nodes):
    """The features tested on the way from the root to each leaf of one tree's
    node list, one set per leaf."""
    paths, stack = [], [(0, frozenset())]
    while stack:
        at, seen = stack.pop()
        node = nodes[at]
        if node["is_leaf"]:
            paths.append(seen)
        else:
            stack += [(node["left"], seen | {node["feature"]}), (node["right"], seen | {node["feature"]})]
    return paths
