"""max_leaf_nodes: best-first trees that never hold more leaves than the
budget nor grow deeper than max_depth, in both fitting modes, both sums and
for every task; with every threshold scored and a budget that does not bind,
the depth-wise model itself; the same model for every thread count (the
order of the splits is checked in the C++ tests)."""
import json

import numpy as np
import pytest

from vantrel import VantrelClassifier, VantrelRegressor


def data(task, n, seed=0, holes=False, categorical=False):
    """n rows of 6 features, by `task` ("regression", "binary" or "four
    classes"); `holes` puts NaN in a tenth of the cells, `categorical` makes
    column 5 category codes 0 .. 5 that the target depends on."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, 6))
    if categorical:
        X[:, 5] = rng.integers(0, 6, size=n)
    y = np.sin(3.0 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] + (X[:, 5] == 2) + 0.1 * rng.normal(size=n)
    if holes:
        X[rng.random(X.shape) < 0.1] = np.nan
    if task == "binary":
        y = (y > np.median(y)).astype(np.float64)
    elif task == "four classes":
        y = np.digitize(y, np.quantile(y, [0.25, 0.5, 0.75]))
    return X, y


def model(task, **params):
    return VantrelRegressor(**params) if task == "regression" else VantrelClassifier(**params)


def outputs(est, X):
    return est.predict_proba(X) if isinstance(est, VantrelClassifier) else est.predict(X)


def tree_shapes(est):
    """(leaves, depth) of every tree of the fitted estimator."""
    shapes = []
    for learner in json.loads(est.to_json())["engine"]["model"]["learners"]:
        nodes = learner["tree"]["nodes"]
        depth = {0: 0}
        for i, node in enumerate(nodes):  # children follow their parent
            if not node["is_leaf"]:
                depth[node["left"]] = depth[node["right"]] = depth[i] + 1
        shapes.append((sum(node["is_leaf"] for node in nodes), max(depth.values())))
    return shapes


@pytest.mark.parametrize(
    "task, direct, budget, depth, params",
    [
        ("regression", True, 5, 4, {}),
        ("regression", False, 3, 8, {"fixed_point_histograms": True, "split_strategy": "best"}),
        ("binary", False, 7, 3, {"split_strategy": "best"}),
        ("binary", True, 30, 4, {"fixed_point_histograms": True}),  # the depth binds: 16 leaves at most
        ("four classes", True, 12, 6, {"split_strategy": "best", "fixed_point_histograms": True}),
    ],
)
@pytest.mark.parametrize("holes", [False, True], ids=["", "missing cells, weights, a categorical column"])
def test_trees_hold_at_most_the_budget_and_are_no_deeper_than_max_depth(task, direct, budget, depth, params, holes):
    X, y = data(task, 1500, holes=holes, categorical=holes)
    weights = np.random.default_rng(2).uniform(0.0, 3.0, size=len(y)) if holes else None
    est = model(task, n_rounds=8, max_depth=depth, max_leaf_nodes=budget, min_samples_leaf=3,
                d_geom_threshold=100 if direct else 0, refit_interval=4,
                categorical_features=[5] if holes else None, **params)
    est.fit(X, y, sample_weight=weights)
    shapes = tree_shapes(est)
    assert len(shapes) == 8 * (4 if task == "four classes" else 1)
    assert max(leaves for leaves, _ in shapes) == min(budget, 2**depth)
    assert all(leaves <= budget and tree_depth <= depth for leaves, tree_depth in shapes)


@pytest.mark.parametrize(
    "task, direct, fixed_point",
    [("regression", True, False), ("regression", False, True), ("binary", False, False), ("four classes", True, True)],
)
def test_an_unbinding_budget_with_every_threshold_scored_gives_the_depth_wise_model(task, direct, fixed_point):
    # Best-first growth only changes the order of the splits: with no draws
    # keyed to the nodes, every tree has the leaves and values of the
    # depth-wise tree, and every round sees the scores it saw.
    X, y = data(task, 1200, seed=1, holes=True)
    params = dict(n_rounds=12, max_depth=4, split_strategy="best", d_geom_threshold=100 if direct else 0,
                  refit_interval=5, fixed_point_histograms=fixed_point)
    depth_wise = model(task, **params).fit(X, y)
    best_first = model(task, max_leaf_nodes=16, **params).fit(X, y)
    assert [leaves for leaves, _ in tree_shapes(best_first)] == [leaves for leaves, _ in tree_shapes(depth_wise)]
    np.testing.assert_array_equal(outputs(best_first, X), outputs(depth_wise, X))
    # A binding budget grows other trees.
    smaller = model(task, max_leaf_nodes=9, **params).fit(X, y)
    assert not np.array_equal(outputs(smaller, X), outputs(depth_wise, X))


@pytest.mark.parametrize(
    "task, direct, fixed_point",
    [("regression", True, False), ("binary", False, True), ("four classes", True, False)],
    ids=["regression direct", "binary default, fixed point", "four classes direct"],
)
def test_models_are_bit_identical_for_every_thread_count(task, direct, fixed_point):
    # Enough rows that the searches fill their histograms on several threads.
    X, y = data(task, 12_000, holes=True)
    weights = np.random.default_rng(4).uniform(0.0, 3.0, size=len(y))
    fits = [model(task, n_rounds=10, max_depth=10, max_leaf_nodes=24, d_geom_threshold=100 if direct else 0,
                  refit_interval=5, n_jobs=n_jobs, fixed_point_histograms=fixed_point).fit(X, y, sample_weight=weights)
            for n_jobs in (1, 2, 3, 8)]
    for est in fits[1:]:
        np.testing.assert_array_equal(outputs(est, X), outputs(fits[0], X))
