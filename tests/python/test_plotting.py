"""vantrel.plotting draws what the model holds."""
import numpy as np
import pytest

from conftest import make_data
from vantrel import VantrelClassifier, VantrelRegressor

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from vantrel import plotting  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def regressor():
    X, y = make_data(200, 6, seed=0)
    X[:, 5] = 0.0  # a constant column never splits: importance 0
    return VantrelRegressor(n_rounds=5, d_geom_threshold=100, max_depth=2).fit(X, y)


@pytest.mark.parametrize("kwargs, expected", [({}, "nonzero"), ({"ignore_zero": False}, "all"),
                                              ({"max_num_features": 2}, 2)])
def test_plot_importance_draws_a_bar_per_feature(regressor, kwargs, expected):
    importances = regressor.feature_importances_
    ax = plotting.plot_importance(regressor, **kwargs)
    count = {"nonzero": np.count_nonzero(importances), "all": importances.size}.get(expected, expected)
    assert isinstance(ax, matplotlib.axes.Axes)
    widths = [p.get_width() for p in ax.patches]
    assert len(widths) == count
    np.testing.assert_allclose(widths[::-1], np.sort(importances)[::-1][:count])  # largest on top


def test_plot_importance_refuses_a_model_without_splits():
    X, y = make_data(50, 3)
    est = VantrelRegressor(n_rounds=2, min_samples_leaf=40, d_geom_threshold=100).fit(X, y)
    with pytest.raises(ValueError, match="nothing to plot"):
        plotting.plot_importance(est)


@pytest.mark.parametrize("tree_index", [0, 4, -1])
def test_plot_tree_draws_every_node_and_edge(regressor, tree_index):
    df = regressor.trees_to_dataframe()
    nodes = df[df.tree_index == tree_index % 5]
    inner = int(nodes.left_child.notna().sum())
    ax = plotting.plot_tree(regressor, tree_index)
    boxes = [t for t in ax.texts if t.get_bbox_patch() is not None]
    assert len(boxes) == len(nodes)
    assert len(ax.texts) - len(boxes) == 2 * inner  # a label per edge
    assert len(ax.get_lines()) == 2 * inner
    assert sum("(NaN)" in t.get_text() for t in ax.texts) == inner
    assert sum(t.get_text() == "yes (NaN)" for t in ax.texts) == (nodes.missing_direction == "left").sum()


def test_plot_tree_refuses_a_tree_it_lacks(regressor):
    with pytest.raises(IndexError, match=r"\[0, 5\)"):
        plotting.plot_tree(regressor, 5)


def test_plot_tree_names_categories():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(1)
    X = pd.DataFrame({"c": pd.Categorical(rng.choice(["red", "blue"], 200))})
    est = VantrelRegressor(n_rounds=1, d_geom_threshold=100).fit(X, (X["c"] == "red") * 1.0)
    ax = plotting.plot_tree(est, 0)
    assert any(t.get_text() in ("c in {red}", "c in {blue}") for t in ax.texts)


def test_plot_metric_draws_each_evaluation_set():
    X, y = make_data(300, 3, seed=2, classifier=True)
    est = VantrelClassifier(n_rounds=6).fit(X[:200], y[:200], eval_set=[(X[:200], y[:200]), (X[200:], y[200:])],
                                            eval_metric=["binary_logloss", "auc"])
    ax = plotting.plot_metric(est, metric="auc")
    lines = [line for line in ax.get_lines() if not line.get_label().startswith("_")]
    assert [line.get_label() for line in lines] == ["valid_0", "valid_1"]
    np.testing.assert_array_equal(lines[1].get_ydata(), est.evals_result_["valid_1"]["auc"])
    np.testing.assert_array_equal(lines[1].get_xdata(), np.arange(1, 7))
    assert ax.get_ylabel() == "auc"
    with pytest.raises(ValueError, match="no 'l2' scores"):
        plotting.plot_metric(est, metric="l2")
    with pytest.raises(ValueError, match="no scores of the set 'valid_7'"):
        plotting.plot_metric(est, dataset_names=["valid_7"])


def test_plot_metric_falls_back_to_the_early_stopping_scores():
    X, y = make_data(300, 3, seed=3)
    est = VantrelRegressor(n_rounds=30, early_stopping=True, n_iter_no_change=2).fit(X, y)
    ax = plotting.plot_metric(est)
    lines = [line for line in ax.get_lines() if not line.get_label().startswith("_")]
    assert [line.get_label() for line in lines] == ["training", "validation"]
    np.testing.assert_array_equal(lines[1].get_ydata(), est.validation_score_)
    assert len(ax.get_lines()) == 3  # and the best round's marker
    with pytest.raises(ValueError, match="no scores were recorded"):
        plotting.plot_metric(VantrelRegressor(n_rounds=2).fit(X, y))


def test_plot_tree_draws_a_single_leaf():
    X, y = make_data(50, 3)
    est = VantrelRegressor(n_rounds=1, min_samples_leaf=40, d_geom_threshold=100).fit(X, y)
    ax = plotting.plot_tree(est, 0)
    assert [t.get_text().split("\n")[0] for t in ax.texts] == ["leaf 0"]
