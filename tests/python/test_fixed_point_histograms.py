"""fixed_point_histograms: the same model for every thread count, in both
fitting modes and for every task, and a fit close to the one with double sums
(the trees' own splits are compared in the C++ tests)."""
import numpy as np
import pytest

from vantrel import VantrelClassifier, VantrelRegressor


def data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, d))
    y = np.sin(3.0 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] + 0.1 * rng.normal(size=n)
    return X, y


@pytest.mark.parametrize(
    "task, d_geom_threshold, holes",
    [("regression", 100, False), ("binary", 0, True), ("four classes", 100, True)],
    ids=["regression direct", "binary default, missing cells and weights", "four classes direct, missing cells"],
)
def test_models_are_bit_identical_for_every_thread_count(task, d_geom_threshold, holes):
    # Enough rows that the levels fill their histograms on several threads.
    X, y = data(12_000, 8)
    weights = None
    if holes:
        rng = np.random.default_rng(4)
        X[rng.random(X.shape) < 0.1] = np.nan
        weights = rng.uniform(0.0, 3.0, size=len(y))
    if task == "binary":
        y = (y > np.median(y)).astype(np.float64)
    elif task == "four classes":
        y = np.digitize(y, np.quantile(y, [0.25, 0.5, 0.75]))
    cls = VantrelRegressor if task == "regression" else VantrelClassifier
    outputs = []
    for n_jobs in (1, 2, 3, 8):
        model = cls(n_rounds=25, d_geom_threshold=d_geom_threshold, refit_interval=10, n_jobs=n_jobs,
                    fixed_point_histograms=True).fit(X, y, sample_weight=weights)
        outputs.append(model.predict_proba(X) if cls is VantrelClassifier else model.predict(X))
    for out in outputs[1:]:
        np.testing.assert_array_equal(out, outputs[0])


def test_a_fit_is_close_to_the_fit_with_double_sums():
    X, y = data(4_000, 6, seed=3)
    Xq, yq = data(2_000, 6, seed=5)
    fits = {fp: VantrelRegressor(n_rounds=60, d_geom_threshold=10, fixed_point_histograms=fp).fit(X, y)
            for fp in (False, True)}
    scores = {fp: m.score(Xq, yq) for fp, m in fits.items()}
    assert scores[True] > 0.8
    assert abs(scores[True] - scores[False]) < 1e-9
    np.testing.assert_allclose(fits[True].predict(Xq), fits[False].predict(Xq), rtol=0, atol=1e-9)
    # Not the double fit itself: the sums are rounded to the fixed-point scale.
    assert not np.array_equal(fits[True].predict(Xq), fits[False].predict(Xq))
