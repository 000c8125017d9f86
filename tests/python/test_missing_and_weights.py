"""Missing values (NaN in X) and row weights at fit, in both modes."""
import pickle

import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.utils.class_weight import compute_sample_weight

import _vantrel_cpp as vc
from conftest import engine_config, make_data, r_squared
from vantrel import VantrelClassifier, VantrelRegressor

# The direct mode (trees on the data as given) and the default resampling mode.
MODES = {"direct": {"d_geom_threshold": 100}, "default": {}}
# The same with the default mode's block training (two blocks of 150 rows).
MODES_AND_BLOCKS = {**MODES, "blocks": {"sample_block_n": 150, "refit_interval": 10}}
# Estimator kinds: the regressor, a two-class and a three-class classifier.
KINDS = ["regressor", "two classes", "three classes"]


def kind_data(kind, n=300, seed=0):
    """X and y of make_data for an estimator kind (three classes: the
    target's terciles), and the estimator class."""
    X, y = make_data(n=n, seed=seed, classifier=kind == "two classes")
    if kind == "three classes":
        y = np.searchsorted(np.quantile(y, [1 / 3, 2 / 3]), y).astype(np.float64)
    return X, y, VantrelRegressor if kind == "regressor" else VantrelClassifier


def model_bytes(model):
    return pickle.dumps(model.backend_)


def missingness_data(n, seed=0):
    """Six normal columns; column 2 is missing in about 30 % of the rows, and
    whether it is missing is what the target mostly says."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6))
    missing = rng.random(n) < 0.3
    X[missing, 2] = np.nan
    y = np.where(missing, 3.0, -1.0) + 0.1 * X[:, 0] + 0.05 * rng.normal(size=n)
    return X, y


@pytest.mark.parametrize("mode", list(MODES))
def test_a_target_carried_by_missingness_is_learned(mode):
    X, y = missingness_data(2000)
    train, test = slice(0, 1500), slice(1500, None)
    regressor = VantrelRegressor(n_rounds=200, **MODES[mode]).fit(X[train], y[train])
    assert r_squared(y[test], regressor.predict(X[test])) > 0.9
    classifier = VantrelClassifier(n_rounds=200, **MODES[mode]).fit(X[train], y[train] > 1.0)
    assert np.mean(classifier.predict(X[test]) == (y[test] > 1.0)) > 0.95
    # The learned side of every split survives storage.
    again = pickle.loads(pickle.dumps(regressor))
    np.testing.assert_array_equal(again.predict(X[test]), regressor.predict(X[test]))


def test_missing_cells_never_reach_the_geometry_model():
    # A third of all cells missing, one column entirely: the geometry model
    # works on filled-in rows, so its noise estimate and label-weight trace
    # stay finite and the fit learns.
    X, y = make_data(n=800, d=5, seed=4)
    rng = np.random.default_rng(4)
    X_holed = np.where(rng.random(X.shape) < 0.33, np.nan, X)
    X_holed[:, 4] = np.nan
    model = VantrelRegressor(n_rounds=60, refit_interval=10).fit(X_holed, y)
    backend = model.backend_
    assert 0.0 <= backend.last_noise_modulation() <= 1.0
    assert np.all(np.isfinite(backend.rho_trace()))
    assert np.all(np.isfinite(model.predict(X_holed)))
    assert r_squared(y, model.predict(X_holed)) > 0.5


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
def test_weights_of_two_are_no_weights(mode, cls):
    X, y = make_data(n=400, seed=1, classifier=cls is VantrelClassifier)
    X[::7, 1] = np.nan
    plain = cls(n_rounds=60, **MODES[mode]).fit(X, y)
    doubled = cls(n_rounds=60, **MODES[mode]).fit(X, y, sample_weight=np.full(len(y), 2.0))
    assert pickle.dumps(doubled.backend_) == pickle.dumps(plain.backend_)
    np.testing.assert_array_equal(doubled.predict(X), plain.predict(X))


@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
def test_integer_weights_are_repeated_rows_in_the_direct_mode(cls):
    X, y = make_data(n=300, seed=2, classifier=cls is VantrelClassifier)
    X[::11, 0] = np.nan
    w = np.random.default_rng(2).integers(1, 4, size=len(y))
    # Without a floor on a side's weight: the fit scales the weights (the
    # largest into [1, 2)), so a floor weighs a repeated row and its weight
    # differently.
    params = {"n_rounds": 80, "min_samples_leaf": 1, "min_child_weight": 0.0, **MODES["direct"]}
    weighted = cls(**params).fit(X, y, sample_weight=w)
    repeated = cls(**params).fit(np.repeat(X, w, axis=0), np.repeat(y, w))
    method = "predict_proba" if cls is VantrelClassifier else "predict"
    np.testing.assert_allclose(getattr(weighted, method)(X), getattr(repeated, method)(X), rtol=0, atol=1e-9)


@pytest.mark.parametrize("mode", list(MODES))
def test_rows_of_weight_zero_do_not_move_the_fit(mode):
    # Outliers a million times larger than the targets, at weight 0: no leaf,
    # base score or synthetic label may take anything from them.
    X, y = make_data(n=600, seed=3)
    rng = np.random.default_rng(3)
    X_all = np.vstack([X, rng.uniform(-1.0, 1.0, size=(60, X.shape[1]))])
    y_all = np.concatenate([y, np.full(60, 1e6)])
    w = np.concatenate([np.ones(len(y)), np.zeros(60)])
    model = VantrelRegressor(n_rounds=60, **MODES[mode]).fit(X_all, y_all, sample_weight=w)
    predictions = model.predict(X_all)
    assert predictions.min() >= y.min() - 1.0 and predictions.max() <= y.max() + 1.0


@pytest.mark.parametrize("mode", list(MODES))
def test_weights_pull_the_fit_towards_heavy_rows(mode):
    # Targets 0 and 10 with no relation to X; the rows of 10 weigh 9 times as
    # much, so the weighted mean is 9 where the plain mean is 5. In the default
    # mode kept rows carry their weights and synthetic rows the mean weight.
    X, _ = make_data(n=600, seed=5)
    y = np.where(np.arange(600) % 2 == 1, 10.0, 0.0)
    w = np.where(y == 10.0, 9.0, 1.0)
    plain = VantrelRegressor(n_rounds=40, **MODES[mode]).fit(X, y).predict(X)
    weighted = VantrelRegressor(n_rounds=40, **MODES[mode]).fit(X, y, sample_weight=w).predict(X)
    assert abs(plain.mean() - 5.0) < 1.0
    assert weighted.mean() > 8.0


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda X, y, w: (np.where(X > 0.95, np.inf, X), y, None), "Input X contains infinity"),
        (lambda X, y, w: (X, y, w[:-1]), "sample_weight has 299 entries but X has 300 rows"),
        (lambda X, y, w: (X, y, np.where(w > 0, -1.0, w)), "sample_weight must be >= 0"),
        (lambda X, y, w: (X, y, np.full(len(w), np.nan)), "sample_weight contains NaN or infinity"),
        (lambda X, y, w: (X, y, np.zeros(len(w))), "sample_weight must not be all zero"),
        (lambda X, y, w: (X, y, np.ones((len(w), 2))), r"sample_weight must be 1-D, got shape \(300, 2\)"),
        (lambda X, y, w: (X, y, [10**400] + [1] * (len(w) - 1)), "sample_weight contains a number too large"),
    ],
    ids=["infinity in X", "short weights", "negative weights", "NaN weights", "zero weights", "2-D weights",
         "weight beyond float64"],
)
def test_unusable_inputs_are_named(change, message):
    X, y = make_data(n=300, seed=6)
    X_bad, y_bad, w_bad = change(X, y, np.ones(len(y)))
    model = VantrelRegressor(n_rounds=5).fit(X, y)
    before = model.predict(X)
    with pytest.raises(ValueError, match=message):
        model.fit(X_bad, y_bad, sample_weight=w_bad)
    np.testing.assert_array_equal(model.predict(X), before)


def test_grid_search_routes_the_weights():
    X, y = make_data(n=300, seed=7)
    w = np.where(X[:, 0] > 0, 5.0, 1.0)
    search = GridSearchCV(VantrelRegressor(n_rounds=30, **MODES["direct"]), {"max_depth": [2, 3]}, cv=3)
    search.fit(X, y, sample_weight=w)
    refit = VantrelRegressor(n_rounds=30, **MODES["direct"], **search.best_params_).fit(X, y, sample_weight=w)
    unweighted = VantrelRegressor(n_rounds=30, **MODES["direct"], **search.best_params_).fit(X, y)
    np.testing.assert_array_equal(search.best_estimator_.predict(X), refit.predict(X))
    assert not np.array_equal(refit.predict(X), unweighted.predict(X))


@pytest.mark.parametrize("mode", list(MODES_AND_BLOCKS))
@pytest.mark.parametrize("kind", KINDS)
def test_only_the_ratios_of_the_weights_count_at_any_scale(mode, kind):
    # Equal weights at any finite scale are no weights, and unequal weights
    # times any power of two (subnormal or near overflow alike) give the
    # same model bit for bit: squares of weighted sums must neither
    # underflow nor overflow, nor the bin edges' row counts.
    X, y, cls = kind_data(kind)
    params = {"n_rounds": 30, **MODES_AND_BLOCKS[mode]}
    plain = model_bytes(cls(**params).fit(X, y))
    for scale in [5e-324, 1e-300, 1e155, 1e300, 2.0**1000]:
        equal = cls(**params).fit(X, y, sample_weight=np.full(len(y), scale))
        assert model_bytes(equal) == plain, scale
    w = np.random.default_rng(1).integers(1, 5, size=len(y)) / 4.0
    weighted = model_bytes(cls(**params).fit(X, y, sample_weight=w))
    assert weighted != plain
    for exponent in [-1070, -600, 600, 1000]:
        scaled = cls(**params).fit(X, y, sample_weight=np.ldexp(w, exponent))
        assert model_bytes(scaled) == weighted, exponent


@pytest.mark.parametrize("mode", list(MODES_AND_BLOCKS))
@pytest.mark.parametrize("kind", KINDS)
def test_a_weight_too_small_to_count_counts_as_zero(mode, kind):
    # Half the rows at the smallest subnormal weight, next to weights of 1:
    # the fit of the other half, not a constant model.
    X, y, cls = kind_data(kind)
    params = {"n_rounds": 30, **MODES_AND_BLOCKS[mode]}
    tiny, zero = np.ones(len(y)), np.ones(len(y))
    tiny[::2], zero[::2] = 5e-324, 0.0
    fitted = cls(**params).fit(X, y, sample_weight=tiny)
    assert model_bytes(fitted) == model_bytes(cls(**params).fit(X, y, sample_weight=zero))
    assert np.ptp(fitted.predict(X)) > 0


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("kind", ["regressor", "two classes"])
def test_weights_whose_sum_overflows_give_the_model_of_their_ratios(mode, kind):
    # 3000 weights of 10^305 (or of 2^1020 and 2^1021) add up beyond the
    # largest double; the fit, its early-stopping scores included, is that
    # of the weights' ratios.
    X, y, cls = kind_data(kind, n=3000, seed=2)
    params = {"n_rounds": 60, "early_stopping": True, "n_iter_no_change": 5, **MODES[mode]}
    ratios = 1.0 + np.arange(len(y)) % 2
    for huge, same in [(np.full(len(y), 1e305), None), (np.ldexp(ratios, 1020), ratios)]:
        fitted = cls(**params).fit(X, y, sample_weight=huge)
        assert np.all(np.isfinite(fitted.predict(X)))
        assert model_bytes(fitted) == model_bytes(cls(**params).fit(X, y, sample_weight=same))
        assert np.all(np.isfinite(fitted.validation_score_))


def early_stopping_inputs(n=300, n_val=60):
    """Training and held-out rows of make_data for the engine's early stopping."""
    X, y = make_data(n=n + n_val, seed=8)
    return X[:n], y[:n], np.asfortranarray(X[n:]), y[n:]


@pytest.mark.parametrize(
    "w_val, message",
    [
        (-1.0, "sample_weight_val must be finite and >= 0"),
        (np.nan, "sample_weight_val must be finite and >= 0"),
        (np.inf, "sample_weight_val must be finite and >= 0"),
        (0.0, "sample_weight_val must not be all zero"),
    ],
    ids=["negative", "NaN", "infinity", "all zero"],
)
def test_the_engine_checks_the_validation_weights(w_val, message):
    X, y, X_val, y_val = early_stopping_inputs()
    model = vc.CppVantrelRegressor(engine_config(n_rounds=10, d_geom_threshold=100)).fit(X, y)
    before = model.predict(X)
    weights = np.ones(len(y_val))
    weights[: len(weights) // 2 if w_val != 0.0 else None] = w_val
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, early_stopping=True, X_val=X_val, y_val=y_val, sample_weight_val=weights)
    np.testing.assert_array_equal(model.predict(X), before)


@pytest.mark.parametrize("mode", list(MODES))
def test_validation_weights_count_by_their_ratios(mode):
    # Held-out weights of 10^305 overflowed the validation score (NaN), so
    # the fit stopped after n_iter_no_change rounds: equal weights score as
    # none, and weights times a power of two as the weights themselves.
    X, y, X_val, y_val = early_stopping_inputs()
    cfg = engine_config(n_rounds=200, learning_rate=0.3, **MODES[mode])

    def fit(w_val):
        model = vc.CppVantrelRegressor(cfg)
        model.fit(X, y, early_stopping=True, X_val=X_val, y_val=y_val, sample_weight_val=w_val,
                  n_iter_no_change=5)
        return pickle.dumps(model), model.validation_score()

    assert fit(np.full(len(y_val), 1e305)) == fit(None)
    w_val = 1.0 + np.arange(len(y_val)) % 3
    assert fit(np.ldexp(w_val, 1000)) == fit(w_val)


@pytest.mark.parametrize("held_out_weight", [0.0, 1.0], ids=["held-out rows", "training rows"])
def test_a_side_of_the_early_stopping_split_without_weight_is_named(held_out_weight):
    # The held-out rows have no score to watch, or the rows left to train on
    # have nothing to fit.
    X, y = make_data(n=300, seed=9)
    model = VantrelRegressor(n_rounds=20, early_stopping=True, validation_fraction=0.2, random_state=3)
    _, val = train_test_split(np.arange(len(y)), test_size=0.2, random_state=3)
    w = np.full(len(y), 1.0 - held_out_weight)
    w[val] = held_out_weight
    side = "held out for early stopping" if held_out_weight == 0.0 else "left for training"
    before = model.fit(X, y).predict(X)
    with pytest.raises(ValueError, match=f"every row {side} .* has sample_weight 0"):
        model.fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(model.predict(X), before)


@pytest.mark.parametrize("mode", list(MODES_AND_BLOCKS))
@pytest.mark.parametrize("kind", KINDS)
def test_a_column_without_values_is_never_split_on(mode, kind):
    # In the default mode synthetic rows carried the geometry's fill where
    # every real row misses the column, so trees split real from synthetic
    # rows by it. Now no tree tests it: it has no importance, and what a row
    # holds there changes no prediction.
    X, y, cls = kind_data(kind, seed=10)
    X[:, 1] = np.nan
    model = cls(n_rounds=30, **MODES_AND_BLOCKS[mode]).fit(X, y)
    assert model.feature_importances_[1] == 0.0
    filled = X.copy()
    filled[:, 1] = np.linspace(-5.0, 5.0, len(y))
    np.testing.assert_array_equal(model.predict(filled), model.predict(X))


# --- class weights -------------------------------------------------------------


def labelled(kind, n=300, seed=0):
    """X and string labels of a classifier kind of kind_data."""
    X, y, _ = kind_data(kind, n=n, seed=seed)
    return X, np.array(["ant", "bee", "cat"])[y.astype(int)]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize(
    "kind, class_weight",
    [
        ("two classes", "balanced"),
        ("two classes", {"bee": 4.0}),
        ("three classes", "balanced"),
        ("three classes", {"ant": 0.5, "cat": 3}),
    ],
)
@pytest.mark.parametrize("with_sample_weight", [False, True], ids=["alone", "times sample_weight"])
def test_class_weight_is_the_sample_weight_it_implies(mode, kind, class_weight, with_sample_weight):
    # Imbalanced on purpose, so that "balanced" weighs the classes unequally.
    X, y = labelled(kind)
    keep = (y != "bee") | (np.arange(y.size) % 3 == 0)
    X, y = np.asfortranarray(X[keep]), y[keep]
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=y.size) if with_sample_weight else None
    implied = compute_sample_weight(class_weight, y) * (1.0 if w is None else w)
    settings = {"n_rounds": 15, **MODES[mode]}
    by_class = VantrelClassifier(class_weight=class_weight, **settings).fit(X, y, sample_weight=w)
    by_rows = VantrelClassifier(**settings).fit(X, y, sample_weight=implied)
    assert model_bytes(by_class) == model_bytes(by_rows)
    assert model_bytes(by_class) != model_bytes(VantrelClassifier(**settings).fit(X, y, sample_weight=w))


def test_class_weight_holds_in_a_continued_fit():
    X, y = labelled("two classes")
    settings = {"class_weight": {"ant": 3.0}, **MODES["direct"]}
    continued = VantrelClassifier(n_rounds=10, warm_start=True, **settings).fit(X, y)
    continued.set_params(n_rounds=20).fit(X, y)
    assert model_bytes(continued) == model_bytes(VantrelClassifier(n_rounds=20, **settings).fit(X, y))


@pytest.mark.parametrize(
    "class_weight, error, message",
    [
        ({"ant": 2.0, "dog": 1.0}, ValueError, r"class_weight names \['dog'\], which are not classes of y"),
        ({"ant": -1.0}, ValueError, r"class_weight\['ant'\] must be finite and >= 0, got -1.0"),
        ({"ant": float("inf")}, ValueError, r"class_weight\['ant'\] must be finite and >= 0"),
        ({"ant": "heavy"}, ValueError, r"class_weight\['ant'\] must be a number, got 'heavy'"),
        ("even", TypeError, r"The 'class_weight' parameter of VantrelClassifier must be one of None, 'balanced' or a dict"),
        ([1.0, 2.0], TypeError, "or a dict {class: weight}. Got"),
    ],
)
def test_unusable_class_weights_are_named(class_weight, error, message):
    X, y = labelled("two classes")
    model = VantrelClassifier(n_rounds=5).fit(X, y)
    before = model_bytes(model)
    with pytest.raises(error, match=message):
        model.set_params(class_weight=class_weight).fit(X, y)
    assert model_bytes(model) == before
