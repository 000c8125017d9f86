"""Export to treelite: treelite's predictions of the exported model equal the
estimator's."""
import numpy as np
import pandas as pd
import pytest

from conftest import make_data
from vantrel import VantrelClassifier, VantrelRegressor

treelite = pytest.importorskip("treelite")
gtil = pytest.importorskip("treelite.gtil")


def _data(n=300, seed=0):
    X, y = make_data(n, 4, seed=seed)
    X = X.copy()
    X[::4, 0] = np.nan  # both missing-value sides occur among the splits
    X[1::7, 2] = np.nan
    return X, y


CASES = {
    "regressor, direct": (lambda: VantrelRegressor(n_rounds=12, d_geom_threshold=100), lambda y: y),
    "regressor, resampled": (lambda: VantrelRegressor(n_rounds=8), lambda y: y),
    "regressor, single-leaf trees": (lambda: VantrelRegressor(n_rounds=3, min_samples_leaf=200, d_geom_threshold=100),
                                     lambda y: y),
    "binary": (lambda: VantrelClassifier(n_rounds=10), lambda y: y > 0.2),
    "three classes": (lambda: VantrelClassifier(n_rounds=6, d_geom_threshold=100),
                      lambda y: np.digitize(y, [-0.3, 0.6])),
}


@pytest.mark.parametrize("make, target", CASES.values(), ids=CASES.keys())
def test_treelite_predicts_as_the_estimator(make, target):
    X, y = _data()
    w = np.random.default_rng(3).uniform(0.5, 2.0, y.size)
    est = make().fit(X, target(y), sample_weight=w)
    model = est.to_treelite()
    assert isinstance(model, treelite.Model) and model.num_tree == len(est.trees_to_dataframe().tree_index.unique())
    Xt, _ = _data(200, seed=9)
    margin = gtil.predict(model, Xt, pred_margin=True)[:, 0, :]
    output = gtil.predict(model, Xt)[:, 0, :]
    if isinstance(est, VantrelRegressor):
        np.testing.assert_allclose(margin[:, 0], est.predict(Xt), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(output[:, 0], est.predict(Xt), rtol=1e-12, atol=1e-12)
        return
    raw = est.decision_function(Xt)
    np.testing.assert_allclose(margin.reshape(raw.shape), raw, rtol=1e-12, atol=1e-12)
    proba = est.predict_proba(Xt)
    if raw.ndim == 1:
        np.testing.assert_allclose(output[:, 0], proba[:, 1], rtol=1e-12, atol=1e-12)
    else:
        # treelite's softmax runs in single precision; the margins above are exact.
        np.testing.assert_allclose(output, proba, rtol=0, atol=1e-6)


def test_categorical_models_are_refused():
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"a": rng.uniform(size=200), "c": pd.Categorical(rng.choice(["x", "y"], 200))})
    est = VantrelRegressor(n_rounds=3).fit(X, X["a"] + (X["c"] == "x"))
    with pytest.raises(ValueError, match="without categorical columns"):
        est.to_treelite()
