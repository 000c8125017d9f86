"""interaction_cst: as a property over random data and sets, no path of any
tree tests features of two sets unless one set holds them all, in both modes
and arithmetics, both strategies, with categorical columns and several
classes; the shorthands, the features in no set, column names, and the
refusal of sets that do not fit X."""
import numpy as np
import pandas as pd
import pytest

import _vantrel_cpp as vc
from conftest import direct_config, leaf_paths, tree_nodes
from vantrel import VantrelClassifier, VantrelRegressor
from vantrel._validation import InvalidParameterError


def data(n=500, d=6, seed=0, task="regression"):
    """Every feature interacts with every other in the target."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, d))
    y = np.prod(X[:, : min(d, 4)] + 0.5, axis=1) + X[:, 1:].sum(axis=1) * X[:, 0] + 0.05 * rng.normal(size=n)
    if task == "binary":
        y = (y > np.median(y)).astype(np.float64)
    elif task == "three classes":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(np.float64)
    return X, y


def with_rest(sets, d):
    """The sets a model obeys, by scikit-learn's rule: the features no set
    names form one more set."""
    named = set().union(*map(set, sets))
    rest = set(range(d)) - named
    return [set(s) for s in sets] + ([rest] if rest else [])


def crossing_paths(model, sets):
    """The leaf paths of the model's trees that no one set holds whole."""
    return [path for nodes in tree_nodes(model) for path in leaf_paths(nodes)
            if not any(path <= s for s in sets)]


def random_sets(rng, d):
    """One to three sets of one to four features; some features in no set,
    some in two."""
    return [sorted(rng.choice(d, size=rng.integers(1, 5), replace=False).tolist())
            for _ in range(rng.integers(1, 4))]


CASES = [
    # task, d_geom_threshold, fixed point, strategy, categorical column, leaf budget (best-first)
    ("regression", 100, False, "random", None, None),
    ("regression", 0, True, "best", 2, None),
    ("regression", 100, True, "best", None, 11),
    ("binary", 0, False, "best", None, None),
    ("binary", 100, True, "random", 4, None),
    ("binary", 100, False, "random", None, 9),
    ("three classes", 100, False, "best", 1, None),
    ("three classes", 0, True, "random", None, None),
]


@pytest.mark.parametrize("case", range(len(CASES)),
                         ids=[f"{t} {'direct' if g else 'default'} {'fixed' if f else 'double'} {s}"
                              f"{' categorical' if c is not None else ''}{f' {b} leaves' if b else ''}"
                              for t, g, f, s, c, b in CASES])
def test_no_path_mixes_features_of_different_sets(case):
    task, d_geom_threshold, fixed_point, strategy, categorical, leaves = CASES[case]
    rng = np.random.default_rng(case)
    X, y = data(seed=case, task=task)
    if categorical is not None:
        X[:, categorical] = rng.integers(0, 5, size=len(y))
    X[rng.random(X.shape) < 0.05] = np.nan
    cls = VantrelRegressor if task == "regression" else VantrelClassifier
    params = dict(n_rounds=12, max_depth=4, refit_interval=5, d_geom_threshold=d_geom_threshold,
                  fixed_point_histograms=fixed_point, split_strategy=strategy, max_leaf_nodes=leaves,
                  categorical_features=[categorical] if categorical is not None else None)
    if leaves:
        params["max_depth"] = 8
    for _ in range(3):
        cst = random_sets(rng, X.shape[1])
        sets = with_rest(cst, X.shape[1])
        model = cls(interaction_cst=cst, **params).fit(X, y)
        assert crossing_paths(model, sets) == [], cst
    # The property binds: without constraints the same fit crosses the last sets.
    if len(sets) > 1:
        assert crossing_paths(cls(**params).fit(X, y), sets) != []


@pytest.mark.parametrize("shorthand, most", [("no_interactions", 1), ("pairwise", 2)])
def test_shorthands_bound_the_features_of_a_path(shorthand, most):
    X, y = data()
    model = VantrelRegressor(n_rounds=15, max_depth=4, d_geom_threshold=100, interaction_cst=shorthand).fit(X, y)
    sizes = {len(path) for nodes in tree_nodes(model) for path in leaf_paths(nodes)}
    assert max(sizes) == most


@pytest.mark.parametrize(
    "given, same_as",
    [
        ([{0, 1}], [[0, 1], [2, 3, 4, 5]]),   # the features in no set form one more set
        (([1, 0], (3,)), [[0, 1], [3], [2, 4, 5]]),
        ([[0, 1], [1, 0, 0]], [[0, 1], [2, 3, 4, 5]]),
        ([], None),                           # no set at all: no constraint
    ],
)
def test_sets_mean_what_scikit_learn_reads_in_them(given, same_as):
    X, y = data()
    fit = lambda cst: VantrelRegressor(n_rounds=10, d_geom_threshold=100, interaction_cst=cst).fit(X, y).predict(X)
    np.testing.assert_array_equal(fit(given), fit(same_as))


def test_a_data_frame_names_its_features():
    X, y = data()
    frame = pd.DataFrame(X, columns=list("abcdef"))
    by_name = VantrelRegressor(n_rounds=10, interaction_cst=[["b", "a"], ("d",)]).fit(frame, y)
    by_index = VantrelRegressor(n_rounds=10, interaction_cst=[[0, 1], [3]]).fit(X, y)
    np.testing.assert_array_equal(by_name.predict(frame), by_index.predict(X))
    assert by_name.backend_.__getstate__() == by_index.backend_.__getstate__()


@pytest.mark.parametrize(
    "value, message",
    [
        ([[0, 6]], r"interaction_cst holds the feature index 6, outside the columns of X \(0 to 5\)"),
        ([[-1]], r"interaction_cst holds the feature index -1, outside the columns of X"),
        ([[0, 1.5]], "interaction_cst holds 1.5; features are column indices or column names"),
        ([[True]], "interaction_cst holds True; features are column indices or column names"),
        ([3], "interaction_cst must be a list or tuple of sets of features .* got the entry 3"),
        (["ab"], "interaction_cst must be a list or tuple of sets of features .* got the entry 'ab'"),
        ([["a"]], "interaction_cst names the feature 'a', but X has no column names"),
    ],
)
def test_sets_that_do_not_fit_x_are_refused(value, message):
    X, y = data(n=50)
    model = VantrelRegressor(n_rounds=2, interaction_cst=value)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y)
    assert not hasattr(model, "backend_")


def test_an_unknown_column_name_and_a_wrong_kind_are_refused():
    X, y = data(n=50)
    frame = pd.DataFrame(X, columns=list("abcdef"))
    with pytest.raises(ValueError, match="interaction_cst names the feature 'z', which is not a column of X"):
        VantrelRegressor(n_rounds=2, interaction_cst=[["a", "z"]]).fit(frame, y)
    for wrong in ({0: 1}, "all", np.array([[0, 1]])):
        with pytest.raises(InvalidParameterError, match="The 'interaction_cst' parameter of VantrelRegressor must "
                                                        "be one of None, 'pairwise', 'no_interactions' or a list"):
            VantrelRegressor(n_rounds=2, interaction_cst=wrong).fit(X, y)


def test_the_engine_refuses_a_feature_index_outside_x():
    X, y = data(n=50)
    model = vc.CppVantrelRegressor(direct_config(2, interaction_cst=[[0, 1], [9]]))
    with pytest.raises(ValueError, match="^interaction_cst holds the feature index 9, outside the 6 columns of X$"):
        model.fit(X, y)
    assert not model.is_fitted()
