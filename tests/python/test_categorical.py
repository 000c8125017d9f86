"""Categorical columns: what they let the models learn, how they are declared
and coded, what happens to categories never seen at fit, the errors, and
pickles of categorical models."""
import pickle

import numpy as np
import pandas as pd
import pytest

import _vantrel_cpp as vc
from conftest import r_squared
from vantrel import VantrelClassifier, VantrelRegressor

MODES = {"direct": {"d_geom_threshold": 100}, "default": {}}
GROUP = [1, 4, 7, 9, 13, 17, 22, 26, 28]


def group_data(n=3000, seed=0):
    """Column 0 holds one of 30 categories; the target is 3 on a group of 9 of
    them, plus a small numeric effect and noise."""
    rng = np.random.default_rng(seed)
    cat = rng.integers(0, 30, n)
    x = rng.normal(size=(n, 3))
    y = 3.0 * np.isin(cat, GROUP) + 0.3 * x[:, 0] + 0.1 * rng.normal(size=n)
    return cat, x, y


@pytest.mark.parametrize("mode", MODES, ids=list(MODES))
def test_a_group_of_categories_is_learned_and_one_hot_does_no_better(mode):
    cat, x, y = group_data()
    X = np.column_stack([cat, x]).astype(np.float64)
    one_hot = np.column_stack([np.eye(30)[cat], x])
    tr, te = slice(0, 2000), slice(2000, None)
    settings = dict(n_rounds=60, **MODES[mode])
    native = VantrelRegressor(categorical_features=[0], **settings).fit(X[tr], y[tr])
    encoded = VantrelRegressor(**settings).fit(one_hot[tr], y[tr])
    r2_native = r_squared(y[te], native.predict(X[te]))
    r2_encoded = r_squared(y[te], encoded.predict(one_hot[te]))
    assert r2_native > 0.9
    assert r2_native >= r2_encoded


def frame(cat, x):
    return pd.DataFrame(
        {
            "shop": pd.Categorical([f"s{c:02d}" for c in cat]),
            "a": x[:, 0],
            "b": x[:, 1],
            "c": x[:, 2],
        }
    )


# Ways of declaring column 0 ('shop') categorical; all code it alike.
DECLARATIONS = {
    "from_dtype": "from_dtype",
    "indices": [0],
    "negative index": [-4],
    "names": ["shop"],
    "mask": [True, False, False, False],
}


@pytest.mark.parametrize("declared", DECLARATIONS.values(), ids=list(DECLARATIONS))
def test_every_way_of_declaring_a_column_gives_the_same_model(declared):
    cat, x, y = group_data(n=600)
    X = frame(cat, x)
    reference = VantrelRegressor(n_rounds=20, d_geom_threshold=100).fit(X, y)
    model = VantrelRegressor(n_rounds=20, d_geom_threshold=100, categorical_features=declared).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))
    assert model.is_categorical_.tolist() == [True, False, False, False]
    assert model.categories_[0].tolist() == [f"s{c:02d}" for c in range(30)]


def test_a_string_column_is_coded_by_its_sorted_values():
    # The same categories as strings of an object column and as pandas
    # categories in the same (sorted) order give the same model.
    cat, x, y = group_data(n=600)
    as_category = frame(cat, x)
    as_strings = as_category.assign(shop=as_category["shop"].astype(str))
    a = VantrelRegressor(n_rounds=20).fit(as_category, y)
    b = VantrelRegressor(n_rounds=20, categorical_features=["shop"]).fit(as_strings, y)
    np.testing.assert_array_equal(a.predict(as_category), b.predict(as_strings))


@pytest.mark.parametrize("mode", MODES, ids=list(MODES))
@pytest.mark.parametrize("cls", [VantrelRegressor, VantrelClassifier])
def test_unseen_and_missing_categories_follow_the_missing_side(cls, mode):
    cat, x, y = group_data(n=800)
    X = frame(cat, x)
    X.loc[::10, "shop"] = np.nan  # missing at fit, so splits learn a side for them
    if cls is VantrelClassifier:
        y = y > 1.5
    model = cls(n_rounds=30, **MODES[mode]).fit(X, y)
    # One numeric row three times: only the category differs.
    query = frame(cat[:3], np.repeat(x[:1], 3, axis=0)).astype({"shop": object})
    query.loc[0, "shop"] = "never seen"
    query.loc[1, "shop"] = np.nan
    query.loc[2, "shop"] = None
    out = model.predict_proba(query) if cls is VantrelClassifier else model.predict(query)
    assert np.isfinite(out).all()
    np.testing.assert_array_equal(out[0], out[1])
    np.testing.assert_array_equal(out[1], out[2])


def test_engine_models_route_unseen_codes_like_nan():
    cat, x, y = group_data(n=600)
    X = np.column_stack([cat * 10.0, x])
    model = vc.CppVantrelRegressor(vc.VantrelConfig()).fit(X, y, None, [0])
    Q = np.repeat(X[:1], 3, axis=0)
    Q[:, 0] = [np.nan, 5.0, 1e6]  # missing, a code between seen codes, a large unseen code
    pred = model.predict(Q)
    assert np.isfinite(pred).all() and pred[0] == pred[1] == pred[2]


def too_many(n=600):
    rng = np.random.default_rng(1)
    return pd.DataFrame({"id": pd.Categorical(rng.permutation(n) % 300), "a": rng.normal(size=n)})


def codes_with(bad):
    """Column 0: the codes 0 .. 98 and one bad value; column 1 numeric."""
    return np.column_stack([np.r_[bad, np.arange(99.0)], np.arange(100.0)])


ERRORS = {
    "too many categories": (too_many, {}, r"column 'id' has 300 categories; at most 255.*encode"),
    "undeclared strings": (
        lambda: pd.DataFrame({"s": ["a", "b"] * 50, "a": np.arange(100.0)}),
        {},
        r"column 's' holds strings.*not declared categorical",
    ),
    "undeclared category column": (
        lambda: pd.DataFrame({"s": pd.Categorical(["a", "b"] * 50), "a": np.arange(100.0)}),
        {"categorical_features": None},
        r"column 's' holds categories but is not declared categorical",
    ),
    "negative code": (lambda: codes_with(-1.0), {"categorical_features": [0]}, r"holds -1.0.*integers from 0"),
    "fractional code": (lambda: codes_with(0.5), {"categorical_features": [0]}, r"holds 0.5.*integers from 0"),
    "unknown name": (lambda: pd.DataFrame({"a": np.arange(100.0)}), {"categorical_features": ["b"]}, r"column 'b'"),
    "index outside": (lambda: np.zeros((100, 2)), {"categorical_features": [2]}, r"column 2, but X has 2 columns"),
    "short mask": (lambda: np.zeros((100, 2)), {"categorical_features": [True]}, r"needs 2 entries"),
    "unknown text": (lambda: np.zeros((100, 2)), {"categorical_features": "all"}, r"'from_dtype', None"),
}


@pytest.mark.parametrize("case", ERRORS.values(), ids=list(ERRORS))
def test_bad_categorical_inputs_are_refused_clearly(case):
    make_X, params, message = case
    X = make_X()
    with pytest.raises(ValueError, match=message):
        VantrelRegressor(n_rounds=5, **params).fit(X, np.arange(len(X), dtype=np.float64))


@pytest.mark.parametrize(
    "column, message",
    [
        (np.r_[-2.0, np.arange(99.0)], "holds -2"),
        (np.r_[0.25, np.arange(99.0)], "holds 0.25"),
        (np.arange(300.0), "300 categories"),
    ],
    ids=["negative", "fractional", "too many"],
)
def test_the_engine_refuses_bad_codes(column, message):
    X = np.column_stack([column, np.arange(len(column), dtype=np.float64)])
    model = vc.CppVantrelRegressor(vc.VantrelConfig())
    with pytest.raises(ValueError, match=message):
        model.fit(X, np.arange(len(column), dtype=np.float64), None, [0])
    assert not model.is_fitted()


@pytest.mark.parametrize("mode", MODES, ids=list(MODES))
def test_pickles_of_categorical_models_predict_bit_for_bit(mode):
    cat, x, y = group_data(n=700)
    X = frame(cat, x)
    X.loc[::7, "shop"] = np.nan
    model = VantrelRegressor(n_rounds=30, **MODES[mode]).fit(X, y)
    query = frame(cat[::-1], x).astype({"shop": object})
    query.loc[::5, "shop"] = "new"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        loaded = pickle.loads(pickle.dumps(model, protocol=protocol))
        np.testing.assert_array_equal(loaded.predict(query), model.predict(query))
        assert loaded.categories_[0].tolist() == model.categories_[0].tolist()
        assert pickle.dumps(loaded.backend_) == pickle.dumps(model.backend_)


@pytest.mark.parametrize("mode", MODES, ids=list(MODES))
def test_only_the_order_of_the_codes_matters(mode):
    # An increasing, far from linear, relabelling of the codes keeps every bin
    # and so, if no stage reads a code as a number (whitening, targets,
    # distances, noise estimate, synthetic rows), the whole model. 400 rows
    # keep the default mode drawing synthetic rows.
    cat, x, y = group_data(n=400)
    X = np.column_stack([cat, x]).astype(np.float64)
    X[::9, 0] = np.nan
    relabelled = X.copy()
    relabelled[:, 0] = relabelled[:, 0] ** 3 + 1000.0
    settings = dict(n_rounds=40, refit_interval=10, categorical_features=[0], **MODES[mode])
    a = VantrelRegressor(**settings).fit(X, y)
    b = VantrelRegressor(**settings).fit(relabelled, y)
    np.testing.assert_array_equal(a.predict(X), b.predict(relabelled))
    assert a.backend_.rho_trace() == b.backend_.rho_trace()


@pytest.mark.parametrize("cls", [vc.CppVantrelRegressor, vc.CppVantrelClassifier])
def test_without_a_numeric_column_the_default_mode_grows_trees_on_the_rows(cls):
    # Nothing is left for the geometry model to see, so the default mode
    # trains as the direct mode does.
    cat, _, y = group_data(n=500)
    X = np.column_stack([cat, (cat * 7) % 5]).astype(np.float64)
    if cls is vc.CppVantrelClassifier:
        y = (y > 1.5).astype(np.float64)
    default = cls(vc.VantrelConfig()).fit(X, y, None, [0, 1])
    direct_cfg = vc.VantrelConfig()
    direct_cfg.d_geom_threshold = 100
    direct = cls(direct_cfg).fit(X, y, None, [0, 1])
    np.testing.assert_array_equal(default.predict(X), direct.predict(X))
    assert default.rho_trace() == []


def test_several_classes_with_a_categorical_column_train_on_the_rows_in_both_modes():
    # The class is the category's group (three groups of 10 of 30 categories),
    # flipped by a numeric column's sign; the resampling step of several
    # classes does not model categories, so both modes fit the rows alike.
    cat, x, _ = group_data(n=2400, seed=3)
    y = (cat % 3 + (x[:, 0] > 0)) % 3
    X = np.column_stack([cat, x]).astype(np.float64)
    tr, te = slice(0, 1800), slice(1800, None)
    fitted = {mode: VantrelClassifier(categorical_features=[0], n_rounds=80, **MODES[mode]).fit(X[tr], y[tr])
              for mode in MODES}
    for model in fitted.values():
        assert model.predict_proba(X[te]).shape == (600, 3)
        assert np.mean(model.predict(X[te]) == y[te]) > 0.9  # chance is 1/3
    np.testing.assert_array_equal(fitted["default"].predict_proba(X[te]), fitted["direct"].predict_proba(X[te]))
