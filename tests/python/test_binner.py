"""Bins of columns with few distinct values, as the fits see them: a bin per
value with distinct_value_bins, the quantile bins without."""
import pickle

import numpy as np
import pytest

import _vantrel_cpp as vc
from conftest import r_squared
from vantrel import VantrelClassifier, VantrelRegressor

MODES = {"direct": {"d_geom_threshold": 100}, "default": {}}

# x in 0 .. 4 with 60, 60, 60, 30 and 90 rows. The quantile edges of 5 bins sit
# at the ranks round(i / 5 * 299) = 0, 60, 120, 179, 239, 299, whose values are
# 0, 1, 2, 2, 4, 4: the edges are (0, 1, 2, 4), and 3 shares the last bin with 4.
FEW_VALUES = np.repeat(np.arange(5.0), [60, 60, 60, 30, 90])[:, None]

# Targets that need x == 3 told from x == 4, per estimator kind.
TARGETS = {
    "regression": 10.0 * (FEW_VALUES[:, 0] == 4),
    "two classes": (FEW_VALUES[:, 0] == 4).astype(int),
    "three classes": np.searchsorted([2.5, 3.5], FEW_VALUES[:, 0]),
}


def fit(kind, mode, per_value):
    cls = VantrelRegressor if kind == "regression" else VantrelClassifier
    return cls(n_rounds=30, distinct_value_bins=per_value, **MODES[mode]).fit(FEW_VALUES, TARGETS[kind])


def score(kind, model):
    """R^2 for regression, accuracy for classes."""
    y = TARGETS[kind]
    if kind == "regression":
        return r_squared(y, model.predict(FEW_VALUES))
    return np.mean(model.predict(FEW_VALUES) == y)


def test_the_fixture_loses_a_value_to_the_quantile_edges():
    edges, _ = vc.learn_bin_edges(FEW_VALUES, 64)
    assert edges[0].tolist() == [0.0, 1.0, 2.0, 4.0]
    edges, _ = vc.learn_bin_edges(FEW_VALUES, 64, distinct_value_bins=True)
    assert edges[0].tolist() == [0.0, 0.5, 1.5, 2.5, 3.5, 4.0]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("kind", list(TARGETS))
def test_a_bin_per_value_tells_the_largest_values_apart(kind, mode):
    floor = 0.99 if kind == "regression" else 1.0
    assert score(kind, fit(kind, mode, True)) >= floor
    # The quantile bins cannot split 3 from 4, so those rows share every leaf.
    without = fit(kind, mode, False)
    assert score(kind, without) < floor
    raw = without.predict(FEW_VALUES) if kind == "regression" else without.predict_proba(FEW_VALUES)
    np.testing.assert_array_equal(raw[FEW_VALUES[:, 0] == 3][0], raw[FEW_VALUES[:, 0] == 4][0])


def test_columns_of_many_values_fit_as_without_the_setting():
    # Every column has more distinct values than bins: the same edges, so the
    # same model bit for bit.
    rng = np.random.default_rng(3)
    X = np.asfortranarray(rng.normal(size=(400, 3)))
    y = X[:, 0] - X[:, 1] ** 2
    models = [VantrelRegressor(n_rounds=20, n_bins=16, distinct_value_bins=v).fit(X, y) for v in (False, True)]
    np.testing.assert_array_equal(models[0].predict(X), models[1].predict(X))


def test_the_setting_is_stored_with_the_model():
    # A continued fit must use the stored setting: it refuses another, and
    # the model loaded from its bytes continues as the one never stored.
    X, y = FEW_VALUES, TARGETS["regression"]
    settings = {"d_geom_threshold": 100, "distinct_value_bins": True, "warm_start": True}
    model = VantrelRegressor(n_rounds=10, **settings).fit(X, y)
    loaded = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    loaded.set_params(n_rounds=20).fit(X, y)
    longer = VantrelRegressor(n_rounds=20, **settings).fit(X, y)
    assert pickle.dumps(loaded.backend_) == pickle.dumps(longer.backend_)
    with pytest.raises(ValueError, match="distinct_value_bins cannot change when a fit is continued"):
        pickle.loads(pickle.dumps(model)).set_params(n_rounds=20, distinct_value_bins=False).fit(X, y)
