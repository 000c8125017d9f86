"""Fitting in the default, geometry-aware mode: the resampled training set,
its diagnostics, refits, block mode and determinism."""
import numpy as np
import pytest

import _vantrel_cpp as vc
from conftest import engine_config, friedman, r_squared


def test_default_regressor_fits_2000_rows_and_generalises():
    X, y = friedman(4000)
    model = vc.CppVantrelRegressor().fit(X[:2000], y[:2000])
    assert model.is_fitted()
    assert 0.0 <= model.last_noise_modulation() <= 1.0
    assert r_squared(y[2000:], model.predict(X[2000:])) > 0.85
    rho, yw = model.rho_trace(), model.yw_eff_trace()
    assert len(rho) == len(yw) and len(rho) <= 49
    assert all(0.0 <= r <= 1.0 for r in rho)
    np.testing.assert_allclose(yw, [0.2 * r for r in rho])


def test_default_classifier_fits():
    X, labels = friedman(3000, seed=1, classifier=True)
    model = vc.CppVantrelClassifier().fit(X[:1500], labels[:1500])
    proba = model.predict_proba(X[1500:])
    assert proba.shape == (1500, 2) and proba.flags.f_contiguous
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.mean(model.predict(X[1500:]) == labels[1500:]) > 0.8


@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
@pytest.mark.parametrize(
    "fields",
    [{}, {"refit_interval": 7, "n_rounds": 60}, {"sample_block_n": 300, "refit_interval": 10, "n_rounds": 100},
     {"generation_strategy": "copula", "reduce_method": "stratified", "n_rounds": 50},
     {"selective_target": True, "y_geom_coupling": 0.3, "residual_correct_lambda": 1.0,
      "syn_partition_correct": True, "adaptive_reduce_ratio": True, "n_rounds": 80, "refit_interval": 10}],
)
def test_two_fits_are_bit_identical(cls, fields):
    X, y = friedman(1000, seed=2, classifier=cls is vc.CppVantrelClassifier)
    first = cls(engine_config(**fields)).fit(X, y)
    second = cls(engine_config(**fields)).fit(X, y)
    np.testing.assert_array_equal(first.predict(X), second.predict(X))
    assert first.rho_trace() == second.rho_trace()
    assert first.last_noise_modulation() == second.last_noise_modulation()


def test_refit_interval_zero_resamples_once():
    X, y = friedman(600, seed=3)
    model = vc.CppVantrelRegressor(engine_config(refit_interval=0, n_rounds=100)).fit(X, y)
    assert model.rho_trace() == []  # no refit ever computes a correlation
    assert model.is_fitted()


def test_zero_rounds_still_resamples_and_predicts_the_base_score():
    X, y = friedman(500, seed=4)
    model = vc.CppVantrelRegressor(engine_config(n_rounds=0)).fit(X, y)
    pred = model.predict(X)
    assert np.all(pred == pred[0])
    # The base score is the mean of the resampled targets, close to but not
    # necessarily equal to the mean of y.
    assert abs(pred[0] - y.mean()) < 0.5 * y.std()


def test_nan_targets_do_not_break_the_fit():
    X, y = friedman(400, seed=5)
    y = y.copy()
    y[7] = np.nan
    model = vc.CppVantrelRegressor(engine_config(n_rounds=30, refit_interval=10)).fit(X, y)
    assert model.is_fitted()


def test_unknown_reduction_method_raises_value_error():
    X, y = friedman(300, seed=6)
    model = vc.CppVantrelRegressor(engine_config(reduce_method="fastest"))
    with pytest.raises(ValueError, match="^Unknown reduction method: fastest$"):
        model.fit(X, y)
    assert not model.is_fitted()


def test_unknown_partitioner_and_strategy_fall_back_silently():
    X, y = friedman(500, seed=7)
    odd = vc.CppVantrelRegressor(engine_config(partitioner="Zolbin", generation_strategy="EPANECHNIKOV", n_rounds=50))
    plain = vc.CppVantrelRegressor(engine_config(n_rounds=50))
    np.testing.assert_array_equal(odd.fit(X, y).predict(X), plain.fit(X, y).predict(X))
