"""second_order, reg_lambda, min_child_weight and min_split_gain: Newton leaves
against a computation of their own from the leaf each row reached, the
penalties and floors at their limits, bit-identical models for any thread
count, and no change to the regressor, whose hessians are 1."""
import pickle

import numpy as np
import pytest
from sklearn.datasets import make_classification

import _vantrel_cpp as vc
from conftest import make_data
from vantrel import VantrelClassifier, VantrelRegressor

DIRECT = {"d_geom_threshold": 100}


def classes(y, k):
    return np.digitize(y, np.quantile(y, np.linspace(0, 1, k + 1)[1:-1]))


def tree_leaf_values(backend, t):
    """Leaf values of learner t, by leaf id."""
    nodes = backend.learner_nodes(t)
    values = np.empty(int(nodes["is_leaf"].sum()))
    values[nodes["leaf_id"][nodes["is_leaf"]]] = nodes["value"][nodes["is_leaf"]]
    return values, nodes["learning_rate"]


def newton_sums(est, X, y, w, k):
    """Per learner (round-major, class by class), its leaf ids and the gradient
    and hessian sums of every leaf, worked out from the raw scores the rounds
    before it left: log-loss g = y - p, h = p (1 - p); softmax per class
    g = [y = c] - p_c, h = K / (K - 1) p_c (1 - p_c); hessians floored at 1e-16."""
    backend = est.backend_
    leaves = est.predict(X, pred_leaf=True)
    raw = np.tile(np.asarray(backend.base_scores(), dtype=float), (len(y), 1))
    out = []
    for r in range(backend.n_rounds_fitted()):
        if k == 1:
            p = 1.0 / (np.exp(-raw) + 1.0)
            g, h = y[:, None] - p, p * (1.0 - p)
        else:
            e = np.exp(raw - raw.max(axis=1, keepdims=True))
            p = e / e.sum(axis=1, keepdims=True)
            g, h = (y[:, None] == np.arange(k)) - p, k / (k - 1.0) * p * (1.0 - p)
        h = np.maximum(h, 1e-16)
        step = np.zeros_like(raw)
        for c in range(k):
            t = r * k + c
            ids = leaves[:, t]
            n_leaves = ids.max() + 1
            G = np.bincount(ids, weights=w * g[:, c], minlength=n_leaves)
            H = np.bincount(ids, weights=w * h[:, c], minlength=n_leaves)
            out.append((t, ids, G, H))
            values, rate = tree_leaf_values(backend, t)
            step[:, c] = rate * values[ids]
        raw = raw + step
    return out


@pytest.mark.parametrize("k, fixed_point, weighted", [(1, False, True), (1, True, False), (3, False, False),
                                                      (3, True, True)],
                         ids=["binary weighted", "binary fixed point", "three classes", "three classes fixed, weighted"])
def test_every_leaf_is_the_newton_step_of_its_rows(k, fixed_point, weighted):
    X, t = make_data(n=500, d=4, seed=2)
    y = (t > 0.2).astype(float) if k == 1 else classes(t, k).astype(float)
    # Weights the fit keeps as they are: the largest lies in [1, 2).
    w = np.random.default_rng(3).choice([0.25, 0.5, 1.0, 1.5], size=len(y)) if weighted else np.ones(len(y))
    lam = 2.0
    est = VantrelClassifier(n_rounds=6, learning_rate=0.5, reg_lambda=lam, min_child_weight=0.0, **DIRECT,
                            fixed_point_histograms=fixed_point, n_jobs=1)
    est.fit(X, y.astype(int), sample_weight=w if weighted else None)
    for t, ids, G, H in newton_sums(est, X, y, w, k):
        values, _ = tree_leaf_values(est.backend_, t)
        np.testing.assert_allclose(values, G / (H + lam), rtol=1e-9, atol=1e-12, err_msg=f"learner {t}")
        # Covers stay the training weight of each leaf's rows.
        nodes = est.backend_.learner_nodes(t)
        covers = np.empty(len(values))
        covers[nodes["leaf_id"][nodes["is_leaf"]]] = nodes["cover"][nodes["is_leaf"]]
        np.testing.assert_allclose(covers, np.bincount(ids, weights=w, minlength=len(values)), rtol=1e-12)


@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
@pytest.mark.parametrize("mode", [DIRECT, {}], ids=["direct", "default"])
def test_a_huge_reg_lambda_shrinks_every_leaf_to_zero(cls, mode):
    X, t = make_data(n=400, seed=4)
    y = t if cls is VantrelRegressor else (t > 0.2).astype(int)
    est = cls(n_rounds=5, reg_lambda=1e12, **mode, n_jobs=1).fit(X, y)
    backend = est.backend_
    for i in range(backend.n_rounds_fitted()):
        values, _ = tree_leaf_values(backend, i)
        assert np.abs(values).max() < 1e-9
    raw = est.predict(X) if cls is VantrelRegressor else est.decision_function(X)
    np.testing.assert_allclose(raw, backend.base_scores()[0], rtol=0, atol=1e-8)


def test_no_leaf_weighs_less_than_min_child_weight():
    X, t = make_data(n=600, d=4, seed=5)
    y = (t > 0.2).astype(float)
    least = 3.0
    est = VantrelClassifier(n_rounds=8, min_child_weight=least, min_samples_leaf=1, max_depth=5, **DIRECT,
                            n_jobs=1).fit(X, y.astype(int))
    sums = newton_sums(est, X, y, np.ones(len(y)), 1)
    assert max(len(G) for _, _, G, _ in sums) > 4
    for learner, _, _, H in sums:
        assert H.min() >= least, learner
    # First order with sample weights: each leaf's weight is its cover, the
    # weights as the fit scales them (the largest into [1, 2)).
    w = np.random.default_rng(6).uniform(0.0, 8.0, size=len(y))
    reg = VantrelRegressor(n_rounds=4, min_child_weight=least, min_samples_leaf=1, max_depth=5, **DIRECT,
                           n_jobs=1).fit(X, t, sample_weight=w)
    scaled = w / 2.0 ** np.floor(np.log2(w.max()))
    for i in range(reg.backend_.n_rounds_fitted()):
        ids = reg.predict(X, pred_leaf=True)[:, i]
        assert np.bincount(ids, weights=scaled).min() >= least


@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
def test_the_floors_see_only_the_ratios_of_the_weights(cls):
    # The fit scales the weights (the largest into [1, 2)), so a floor and a
    # penalty that change the model change it alike for w and 4 w.
    X, t = make_data(n=500, seed=10)
    y = t if cls is VantrelRegressor else (t > 0.2).astype(int)
    w = np.random.default_rng(10).uniform(0.1, 1.0, size=len(y))
    params = {"n_rounds": 10, "min_samples_leaf": 1, "max_depth": 5, **DIRECT, "n_jobs": 1}
    floored = {"min_child_weight": 2.0, "reg_lambda": 0.5, "min_split_gain": 1e-3}
    fits = [cls(**params, **floored).fit(X, y, sample_weight=s * w) for s in (1.0, 4.0)]
    assert pickle.dumps(fits[0].backend_) == pickle.dumps(fits[1].backend_)
    free = cls(**params, min_child_weight=0.0).fit(X, y, sample_weight=w)
    assert not np.array_equal(free.predict(X), fits[0].predict(X))


@pytest.mark.parametrize("fixed_point", [False, True])
def test_min_split_gain_stops_weak_splits(fixed_point):
    # A step of 5 on column 0 at one of its thresholds (rows at it on the low
    # side, as the trees send them), and noise of 0.01 whose best split gains
    # far less than 1: with the floor every tree holds the step's split alone.
    rng = np.random.default_rng(7)
    X = np.asfortranarray(rng.uniform(size=(800, 3)))
    step = vc.learn_bin_edges(X, 64)[0][0][32]
    y = np.where(X[:, 0] > step, 5.0, 0.0) + rng.uniform(-0.01, 0.01, size=800)
    for floor, most in ((0.0, 8), (1.0, 2)):
        est = VantrelRegressor(n_rounds=5, min_split_gain=floor, **DIRECT, fixed_point_histograms=fixed_point,
                               split_strategy="best", n_jobs=1).fit(X, y)
        n_leaves = [int(est.backend_.learner_nodes(i)["is_leaf"].sum()) for i in range(5)]
        assert max(n_leaves) == most, (floor, n_leaves)


def test_min_split_gain_follows_huge_targets():
    # Targets beyond 2^256 are scaled down during a fit; gains are squares of
    # targets, so the floor scales with their square.
    X, y = make_data(n=600, seed=11)
    params = {"n_rounds": 5, **DIRECT, "n_jobs": 1}
    plain = VantrelRegressor(**params, min_split_gain=2.0).fit(X, y)
    huge = VantrelRegressor(**params, min_split_gain=2.0 * 2.0 ** 600).fit(X, y * 2.0 ** 300)
    sizes = [int(plain.backend_.learner_nodes(i)["is_leaf"].sum()) for i in range(5)]
    assert 1 < min(sizes) and max(sizes) < 16, sizes
    np.testing.assert_array_equal(huge.predict(X), plain.predict(X) * 2.0 ** 300)


@pytest.mark.parametrize("mode", [DIRECT, {}], ids=["direct", "default"])
def test_the_regressor_grows_the_same_trees_with_second_order(mode):
    X, y = make_data(n=700, seed=8)
    fits = [VantrelRegressor(n_rounds=30, second_order=so, **mode, n_jobs=2).fit(X, y) for so in (False, True)]
    np.testing.assert_array_equal(fits[0].predict(X), fits[1].predict(X))


@pytest.mark.parametrize("k", [1, 3], ids=["binary", "three classes"])
def test_resampled_newton_fits_keep_their_scores_bounded(k):
    # Small sets get synthetic rows whose refit labels (the neighbours'
    # residuals plus their own probability) may leave [0, 1]; a Newton step
    # towards such a label has no end, and without a floor on the hessian
    # sums nothing else holds it back.
    X, y = make_classification(600, 8, n_informative=5, n_classes=max(k, 2), random_state=3)
    est = VantrelClassifier(n_rounds=200, min_child_weight=0.0, n_jobs=2).fit(X, y)
    assert np.abs(est.decision_function(X)).max() < 100.0


@pytest.mark.parametrize(
    "k, mode, fixed_point, holes",
    [(1, DIRECT, False, True), (1, {"refit_interval": 10}, True, False), (4, {"refit_interval": 10}, False, True),
     (4, DIRECT, True, False)],
    ids=["binary direct, missing cells and weights", "binary default, fixed point",
         "four classes default, missing cells and weights", "four classes direct, fixed point"],
)
def test_models_are_bit_identical_for_every_thread_count(k, mode, fixed_point, holes):
    # Enough rows that the levels fill their histograms on several threads.
    X, t = make_data(n=12_000, d=8, seed=9)
    weights = None
    if holes:
        rng = np.random.default_rng(4)
        X[rng.random(X.shape) < 0.1] = np.nan
        weights = rng.uniform(0.0, 3.0, size=len(t))
    y = (t > 0.2).astype(int) if k == 1 else classes(t, k)
    outputs = []
    for n_jobs in (1, 2, 3, 8):
        est = VantrelClassifier(n_rounds=20, reg_lambda=1.0, min_child_weight=2.0, **mode, n_jobs=n_jobs,
                                fixed_point_histograms=fixed_point).fit(X, y, sample_weight=weights)
        outputs.append(est.predict_proba(X))
    for out in outputs[1:]:
        np.testing.assert_array_equal(out, outputs[0])


@pytest.mark.parametrize("name, value", [("reg_lambda", -1.0), ("min_child_weight", float("nan")),
                                         ("min_split_gain", float("inf"))])
def test_penalties_outside_their_range_are_refused_by_name(name, value):
    X, y = make_data(n=100, seed=1)
    with pytest.raises(ValueError, match=name):
        VantrelRegressor(n_rounds=2, **{name: value}).fit(X, y)
