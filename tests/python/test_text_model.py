"""The JSON form of a fitted estimator (to_json / from_json, save_model /
load_model) and the node table trees_to_dataframe."""
import copy
import json

import numpy as np
import pandas as pd
import pytest

from conftest import make_data
from vantrel import VantrelClassifier, VantrelRegressor


def _with_missing(X):
    X = X.copy()
    X[::5, 1] = np.nan
    return X


def _categorical_frame(n=240, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"a": rng.uniform(-1, 1, n), "b": rng.uniform(-1, 1, n),
                      "c": pd.Categorical(rng.choice(["red", "green", "blue"], n))})
    X.loc[::9, "a"] = np.nan
    y = (X["a"].fillna(0) > 0).astype(int) + (X["c"] == "red").astype(int)
    return X, y


def _regression_direct():
    X, y = make_data(200, 4, seed=1)
    w = np.random.default_rng(1).uniform(0.5, 2.0, 200)
    return VantrelRegressor(n_rounds=8, d_geom_threshold=100).fit(_with_missing(X), y, sample_weight=w), X


def _regression_resampled():
    X, y = make_data(300, 4, seed=2)
    return VantrelRegressor(n_rounds=6).fit(X, y), X


def _regression_early_stopped():
    X, y = make_data(300, 3, seed=3)
    return VantrelRegressor(n_rounds=40, early_stopping=True, n_iter_no_change=2).fit(X, y), X


def _binary_categories():
    X, y = _categorical_frame()
    return VantrelClassifier(n_rounds=6).fit(X, (y > 0).map({True: "yes", False: "no"})), X


def _multiclass_categories():
    X, y = _categorical_frame(seed=4)
    return VantrelClassifier(n_rounds=4, d_geom_threshold=100).fit(X, y), X


def _integer_codes():
    X, y = make_data(200, 3, seed=5)
    X[:, 2] = np.floor((X[:, 2] + 1) * 2)  # codes 0..3
    return VantrelRegressor(n_rounds=5, categorical_features=[2]).fit(X, y), X


def _eval_set():
    X, y = make_data(240, 3, seed=6, classifier=True)
    est = VantrelClassifier(n_rounds=6).fit(X[:200], y[:200], eval_set=[(X[200:], y[200:])],
                                            eval_metric=["binary_logloss", "auc"])
    return est, X


def _sampled_constrained():
    X, y = make_data(300, 4, seed=7)
    est = VantrelRegressor(n_rounds=6, subsample=0.7, max_features=0.5, interaction_cst=[[0, 1], [1, 2]]).fit(X, y)
    return est, X


MODELS = {
    "direct, missing values, weights": _regression_direct,
    "row and column sampling, interaction sets": _sampled_constrained,
    "resampled": _regression_resampled,
    "early stopped": _regression_early_stopped,
    "binary, categories, string labels": _binary_categories,
    "multiclass, categories": _multiclass_categories,
    "integer category codes": _integer_codes,
    "eval set": _eval_set,
}


def _outputs(est, X):
    outs = [est.predict(X)]
    if hasattr(est, "classes_"):
        outs += [est.predict_proba(X), est.decision_function(X)]
    return outs


@pytest.mark.parametrize("build", MODELS.values(), ids=MODELS.keys())
def test_json_round_trip_is_bit_identical(build):
    est, X = build()
    text = est.to_json()
    loaded = type(est).from_json(text)
    assert loaded.backend_.__getstate__() == est.backend_.__getstate__()
    for a, b in zip(_outputs(est, X), _outputs(loaded, X)):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)
    assert loaded.get_params() == est.get_params()
    for name in ("n_features_in_", "n_iter_", "train_score_", "validation_score_", "evals_result_", "classes_",
                 "feature_names_in_", "is_categorical_", "best_iteration_", "_training_rows_setting_", "_fit_seed_"):
        assert hasattr(loaded, name) == hasattr(est, name), name
        if hasattr(est, name):
            np.testing.assert_equal(getattr(loaded, name), getattr(est, name))
    if getattr(est, "categories_", None) is not None:
        for a, b in zip(loaded.categories_, est.categories_):
            assert (a is None) == (b is None)
            if a is not None:
                assert a.dtype == b.dtype and a.tolist() == b.tolist()
    assert loaded.to_json() == text


def test_interaction_sets_given_as_sets_are_written_as_ascending_lists():
    X, y = make_data(200, 4, seed=8)
    est = VantrelRegressor(n_rounds=4, interaction_cst=({3, 0}, frozenset({2}))).fit(X, y)
    loaded = VantrelRegressor.from_json(est.to_json())
    assert loaded.interaction_cst == [[0, 3], [2]]
    assert loaded.backend_.__getstate__() == est.backend_.__getstate__()


def test_json_holds_the_schema_and_every_engine_setting():
    import _vantrel_cpp

    est, _ = _multiclass_categories()
    doc = json.loads(est.to_json())
    assert (doc["format"], doc["schema_version"], doc["estimator"]) == ("vantrel-model", 1, "VantrelClassifier")
    assert list(doc["engine"]["settings"]) == [name for name, *_ in _vantrel_cpp._config_fields()]
    model = doc["engine"]["model"]
    assert len(model["learners"]) == 3 * est.n_iter_  # one tree per class and round
    assert len(model["class_base_scores"]) == 3
    assert model["categorical_features"] == [2]
    node = model["learners"][0]["tree"]["nodes"][0]
    assert set(node) == {"feature", "threshold", "missing_left", "is_binary", "left", "right", "is_leaf",
                         "leaf_id", "value", "category_split", "cover"}


def test_a_warm_start_continues_a_loaded_model_as_the_original():
    X, y = make_data(200, 3, seed=7)
    est = VantrelRegressor(n_rounds=4, d_geom_threshold=100, warm_start=True).fit(X, y)
    loaded = VantrelRegressor.from_json(est.to_json())
    est.set_params(n_rounds=7).fit(X, y)
    loaded.set_params(n_rounds=7).fit(X, y)
    np.testing.assert_array_equal(loaded.predict(X), est.predict(X))


def _nodes(doc, learner=1):
    return doc["engine"]["model"]["learners"][learner]["tree"]["nodes"]


def _inner(doc):
    return next(n for n in _nodes(doc) if not n["is_leaf"])


DAMAGES = [
    ("newer schema", lambda d: d.update(schema_version=2), "schema version 2.*newer vantrel"),
    ("schema version absent", lambda d: d.pop("schema_version"), "schema version None"),
    ("not a model", lambda d: d.update(format="other"), "not a vantrel JSON model"),
    ("part absent", lambda d: d.pop("engine"), "lacks 'engine'"),
    ("threshold a string", lambda d: _inner(d).update(threshold="0.5"), r"threshold\[\d+\] must be a number"),
    ("leaf value a boolean", lambda d: _nodes(d)[-1].update(value=True), r"value\[\d+\] must be a number"),
    ("child index a float", lambda d: _inner(d).update(left=1.0), r"left\[\d+\] must be a 32-bit integer"),
    ("count beyond int32", lambda d: d["engine"]["model"]["learners"][0]["tree"].update(n_leaves=2**40),
     "outside the 32-bit integer range"),
    ("node field absent", lambda d: _nodes(d)[2].pop("value"), "node 2 of the tree of learner 1 lacks 'value'"),
    ("node field on one node", lambda d: _nodes(d)[0].update(gain=2.0), "holds other fields than node 0"),
    ("unknown node field", lambda d: [n.update(gain=2.0) for n in _nodes(d)], "unknown record 'gain'"),
    ("cover not its children's", lambda d: _nodes(d)[0].update(cover=_nodes(d)[0]["cover"] + 1.0),
     "cover that is not the sum of its children's"),
    ("nodes not a list", lambda d: d["engine"]["model"]["learners"][0]["tree"].update(nodes={}),
     "must be a non-empty list of node objects"),
    ("column out of range", lambda d: _inner(d).update(feature=99), "tests a column outside the model"),
    ("bad child index", lambda d: _inner(d).update(left=999), "bad child links"),
    ("NaN threshold", lambda d: _inner(d).update(threshold=float("nan")), "threshold that is NaN"),
    ("NaN leaf value", lambda d: _nodes(d)[-1].update(value=float("nan")), "non-finite leaf value"),
    ("setting of the wrong type", lambda d: d["engine"]["settings"].update(n_bins="64"),
     "settings.n_bins must be a 32-bit integer"),
    ("unknown setting", lambda d: d["engine"]["settings"].update(bogus=1), "unknown record 'bogus'"),
    ("engine of the other kind", lambda d: d["engine"].update(kind="classifier"), "holds a classifier"),
    ("unknown parameter", lambda d: d["params"].update(bogus=1), "unknown parameter 'bogus'"),
    ("other estimator", lambda d: d.update(estimator="VantrelClassifier"), "cannot be loaded as a VantrelRegressor"),
    ("too few columns", lambda d: d["attributes"].update(n_features_in_=1), "tests a column beyond"),
    ("categorical mask of another length", lambda d: d["attributes"].update(is_categorical_=[True]),
     "list of 4 booleans"),
    ("names of another length", lambda d: d["attributes"].update(feature_names_in_=["a"]), "list of 4 strings"),
    ("scores not numbers", lambda d: d["attributes"].update(train_score_=["x"]), "train_score_ must be a list"),
]


@pytest.fixture(scope="module")
def regressor_doc():
    X, y = make_data(200, 4, seed=8)
    return json.loads(VantrelRegressor(n_rounds=3, d_geom_threshold=100).fit(_with_missing(X), y).to_json())


@pytest.mark.parametrize("damage, message", [(d, m) for _, d, m in DAMAGES], ids=[i for i, _, _ in DAMAGES])
def test_damaged_json_is_refused(regressor_doc, damage, message):
    doc = copy.deepcopy(regressor_doc)
    damage(doc)
    with pytest.raises(ValueError, match=message):
        VantrelRegressor.from_json(json.dumps(doc))


CLASSIFIER_DAMAGES = [
    ("classes absent", lambda d: d["attributes"].pop("classes_"), "lacks 'classes_'"),
    ("more classes than outputs",
     lambda d: d["attributes"].update(classes_={"dtype": "<U1", "values": ["a", "b", "c"]}),
     "holds 3 classes but the engine model scores 1"),
    ("classes unsorted", lambda d: d["attributes"]["classes_"].update(values=["yes", "no"]), "ascending order"),
    ("categorical mask off the engine's", lambda d: d["attributes"].update(is_categorical_=[True, False, False]),
     "other columns than the engine model's"),
    ("categories absent", lambda d: d["attributes"].update(categories_=[]), "list of 1 entries"),
]


@pytest.mark.parametrize("damage, message", [(d, m) for _, d, m in CLASSIFIER_DAMAGES],
                         ids=[i for i, _, _ in CLASSIFIER_DAMAGES])
def test_damaged_classifier_json_is_refused(damage, message):
    doc = json.loads(_binary_categories()[0].to_json())
    damage(doc)
    with pytest.raises(ValueError, match=message):
        VantrelClassifier.from_json(json.dumps(doc))


@pytest.mark.parametrize("cut", [0, 1, 100, -1])
def test_truncated_json_is_refused(regressor_doc, cut):
    text = json.dumps(regressor_doc)
    with pytest.raises(ValueError, match="not valid JSON"):
        VantrelRegressor.from_json(text[:cut] if cut else "")


def test_save_and_load_model_files(tmp_path):
    est, X = _binary_categories()
    path = tmp_path / "model.json"
    est.save_model(path, indent=1)
    target = VantrelClassifier(n_rounds=2, learning_rate=0.5)
    assert target.load_model(str(path)) is target
    assert target.get_params() == est.get_params()
    for a, b in zip(_outputs(est, X), _outputs(target, X)):
        np.testing.assert_array_equal(a, b)
    # A refused file leaves the estimator as it was.
    doc = json.loads(path.read_text())
    _inner(doc).update(feature=99)
    path.write_text(json.dumps(doc))
    before = target.predict_proba(X)
    with pytest.raises(ValueError, match="outside the model"):
        target.load_model(path)
    np.testing.assert_array_equal(target.predict_proba(X), before)


def test_dask_and_in_memory_estimators_load_each_others_models():
    dask = pytest.importorskip("vantrel.dask")
    est, X = _regression_resampled()
    loaded = dask.DaskVantrelRegressor.from_json(est.to_json())
    np.testing.assert_array_equal(loaded.predict(X), est.predict(X))
    again = VantrelRegressor.from_json(loaded.to_json())
    np.testing.assert_array_equal(again.predict(X), est.predict(X))
    with pytest.raises(ValueError, match="cannot be loaded as a DaskVantrelClassifier"):
        dask.DaskVantrelClassifier.from_json(est.to_json())


def test_to_json_needs_a_fitted_estimator():
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        VantrelRegressor().to_json()


@pytest.mark.parametrize("build", [_regression_direct, _multiclass_categories], ids=["regressor", "multiclass"])
def test_trees_to_dataframe_has_a_row_per_node(build):
    est, X = build()
    doc = json.loads(est.to_json())
    learners = doc["engine"]["model"]["learners"]
    df = est.trees_to_dataframe()
    assert len(df) == sum(len(lr["tree"]["nodes"]) for lr in learners)
    outputs = est.backend_.n_outputs()
    Xv = est._validate_for_predict(X)
    for t, learner in enumerate(learners):
        rows = df[df.tree_index == t]
        leaves = rows[rows.left_child.isna()]
        assert len(leaves) == learner["tree"]["n_leaves"]
        assert (rows.class_index == t % outputs).all()
        root = rows.iloc[0]
        assert root.node_depth == 1 and pd.isna(root.parent_index)
        # Every child names its parent, one level deeper.
        by_name = rows.set_index("node_index")
        for name, node in by_name[by_name.left_child.notna()].iterrows():
            for child in (node.left_child, node.right_child):
                assert by_name.loc[child, "parent_index"] == name
                assert by_name.loc[child, "node_depth"] == node.node_depth + 1
        # The tree's addition to every row's raw score is one of its leaf values.
        step = np.asarray(est.backend_.round_output(Xv, t // outputs))
        step = step[:, t % outputs] if step.ndim == 2 else step
        assert set(np.unique(step)) <= set(leaves.value)
    inner = df[df.left_child.notna()]
    assert set(inner.decision_type) <= {"<=", "=="} and set(inner.missing_direction) <= {"left", "right"}
    names = list(getattr(est, "feature_names_in_", [f"Column_{j}" for j in range(est.n_features_in_)]))
    assert set(inner.split_feature) <= set(names)
