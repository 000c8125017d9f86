"""Row sampling (subsample) and column sampling (max_features): seeded draws
that reproduce a model and change with the seed, the same models on any
thread count, the rows a round keeps, one draw per round for all classes,
what drawing one column per node does to the trees, and the refusal of
shares outside (0, 1]. The leaves of a sampled round are checked against a
plain per-leaf mean in the C++ tests."""
import math

import numpy as np
import pytest

import _vantrel_cpp as vc
from conftest import direct_config, tree_nodes
from vantrel import VantrelClassifier, VantrelRegressor
from vantrel._validation import InvalidParameterError


def data(n=400, d=5, seed=0, task="regression"):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, d))
    y = np.sin(3.0 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n)
    if task == "binary":
        y = (y > np.median(y)).astype(np.float64)
    elif task == "three classes":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(np.float64)
    return X, y


def fit(task, X, y, w=None, **params):
    cls = VantrelRegressor if task == "regression" else VantrelClassifier
    model = cls(n_rounds=15, refit_interval=5, **params).fit(X, y, sample_weight=w)
    return model.predict_proba(X) if cls is VantrelClassifier else model.predict(X)


SAMPLING = [{"subsample": 0.6}, {"max_features": 0.4}, {"subsample": 0.7, "max_features": 0.6}]
SAMPLING_IDS = ["rows", "columns", "both"]


@pytest.mark.parametrize("sampling", SAMPLING, ids=SAMPLING_IDS)
@pytest.mark.parametrize("task", ["regression", "three classes"])
@pytest.mark.parametrize("fixed_point", [False, True], ids=["double", "fixed point"])
def test_a_seed_reproduces_the_model_and_only_the_draws_follow_the_seed(sampling, task, fixed_point):
    # Direct mode with the best thresholds: nothing else in a fit is drawn,
    # so a model that changes with the seed changes through the sampling.
    X, y = data(task=task)
    common = dict(d_geom_threshold=100, split_strategy="best", fixed_point_histograms=fixed_point)
    first = fit(task, X, y, random_state=1, **common, **sampling)
    np.testing.assert_array_equal(fit(task, X, y, random_state=1, **common, **sampling), first)
    assert not np.array_equal(fit(task, X, y, random_state=2, **common, **sampling), first)
    np.testing.assert_array_equal(fit(task, X, y, random_state=1, **common),
                                  fit(task, X, y, random_state=2, **common))


@pytest.mark.parametrize("sampling", SAMPLING, ids=SAMPLING_IDS)
@pytest.mark.parametrize("task", ["regression", "binary", "three classes"])
def test_the_default_mode_reproduces_a_sampled_model(sampling, task):
    X, y = data(task=task)
    first = fit(task, X, y, **sampling)
    np.testing.assert_array_equal(fit(task, X, y, **sampling), first)
    assert not np.array_equal(fit(task, X, y), first)


@pytest.mark.parametrize(
    "task, d_geom_threshold, fixed_point, categorical",
    [("regression", 100, False, True), ("binary", 0, True, True), ("three classes", 100, True, True),
     ("three classes", 0, False, False)],
    ids=["regression direct", "binary default fixed point", "three classes direct fixed point",
         "three classes default (resampled, so without the categorical column)"],
)
def test_sampled_models_are_the_same_on_any_thread_count(task, d_geom_threshold, fixed_point, categorical):
    # Enough rows that the levels are searched on several threads; missing
    # cells, weights and a categorical column on top.
    X, y = data(n=30_000, d=6, task=task)
    rng = np.random.default_rng(4)
    X[rng.random(X.shape) < 0.05] = np.nan
    X[:, 5] = rng.integers(0, 6, size=len(y))
    w = rng.uniform(0.2, 3.0, size=len(y))
    outputs = [fit(task, X, y, w, d_geom_threshold=d_geom_threshold, fixed_point_histograms=fixed_point,
                   categorical_features=[5] if categorical else None, subsample=0.7, max_features=0.5,
                   interaction_cst=[[0, 1, 5], [2, 3]], n_jobs=n_jobs)
               for n_jobs in (1, 2, 3, 8)]
    for out in outputs[1:]:
        np.testing.assert_array_equal(out, outputs[0])


@pytest.mark.parametrize("n, share", [(301, 0.5), (300, 0.75), (40, 0.001), (1000, 0.333)])
def test_a_round_grows_on_the_floor_of_the_share_of_the_rows_and_at_least_one(n, share):
    X, y = data(n=n)
    model = VantrelRegressor(n_rounds=3, d_geom_threshold=100, min_samples_leaf=1, subsample=share).fit(X, y)
    # Unweighted, a root's cover is the number of rows its tree grew on.
    assert [nodes[0]["cover"] for nodes in tree_nodes(model)] == [max(1, math.floor(share * n))] * 3


def test_the_trees_of_one_round_grow_on_the_same_rows():
    # Distinct weights make a root's cover (its rows' weight, summed up from
    # its leaves) tell the rows apart: the three trees of a round agree, and
    # rounds differ.
    X, y = data(task="three classes")
    w = 1.0 + np.arange(len(y)) / len(y) * np.pi
    model = VantrelClassifier(n_rounds=6, d_geom_threshold=100, subsample=0.5).fit(X, y, sample_weight=w)
    covers = np.array([nodes[0]["cover"] for nodes in tree_nodes(model)]).reshape(6, 3)
    np.testing.assert_allclose(covers, np.repeat(covers[:, :1], 3, axis=1), rtol=1e-13)
    assert np.diff(np.sort(covers[:, 0])).min() > 0.01


def test_a_continued_fit_draws_what_one_longer_fit_draws():
    X, y = data()
    params = dict(d_geom_threshold=100, subsample=0.6, max_features=0.5, random_state=3)
    longer = VantrelRegressor(n_rounds=20, **params).fit(X, y)
    continued = VantrelRegressor(n_rounds=8, warm_start=True, **params).fit(X, y)
    continued.set_params(n_rounds=20).fit(X, y)
    np.testing.assert_array_equal(continued.predict(X), longer.predict(X))


def test_one_column_per_node_finds_the_one_that_matters_by_chance_only():
    # Only column 0 matters (linearly, so every round has more of it to
    # learn). A full search of the best thresholds puts every stump's split
    # there; drawing one of the four columns per node leaves each stump the
    # informative column about a quarter of the time (Binomial(200, 1/4):
    # 50 +- 6.1), and the model fits worse.
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(600, 4))
    y = 3.0 * X[:, 0]
    roots = {}
    errors = {}
    for share in (1.0, 0.25):
        model = VantrelRegressor(n_rounds=200, max_depth=1, learning_rate=0.05, d_geom_threshold=100,
                                 split_strategy="best", max_features=share).fit(X, y)
        roots[share] = np.array([nodes[0]["feature"] for nodes in tree_nodes(model)])
        errors[share] = np.mean((model.predict(X) - y) ** 2)
    assert (roots[1.0] == 0).all()
    assert 25 <= (roots[0.25] == 0).sum() <= 75
    assert set(roots[0.25]) == {0, 1, 2, 3}
    assert errors[0.25] > 2 * errors[1.0]


@pytest.mark.parametrize("name", ["subsample", "max_features"])
@pytest.mark.parametrize("value", [0.0, -0.5, 1.5, float("nan"), "0.5"])
def test_shares_outside_zero_to_one_are_refused_by_name(name, value):
    X, y = data(n=50)
    with pytest.raises(InvalidParameterError, match=f"The '{name}' parameter of VantrelRegressor must be a finite "
                                                     r"float in \(0.0, 1.0\]"):
        VantrelRegressor(n_rounds=2, **{name: value}).fit(X, y)


@pytest.mark.parametrize("name", ["subsample", "max_features"])
@pytest.mark.parametrize("value", [0.0, 1.5, float("nan")])
def test_the_engine_refuses_shares_outside_zero_to_one(name, value):
    X, y = data(n=50)
    model = vc.CppVantrelRegressor(direct_config(2, **{name: value}))
    with pytest.raises(ValueError, match=rf"^{name} must be in \(0, 1\], got "):
        model.fit(X, y)
    assert not model.is_fitted()
