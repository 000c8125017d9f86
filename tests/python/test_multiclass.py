"""Classification with three or more classes: learned in both modes about as
well as a peer, labels of any kind, probabilities and raw scores as
scikit-learn defines them, weights and missing cells, and what is refused."""
import numpy as np
import pytest
from sklearn.datasets import make_classification
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.model_selection import train_test_split

import _vantrel_cpp as vc
from conftest import make_data
from vantrel import VantrelClassifier

MODES = {"default": 0, "direct": 100}


def classes_data(n_classes, n=900, seed=0):
    X, y = make_classification(n_samples=n, n_features=8, n_informative=6, n_redundant=0,
                               n_classes=n_classes, n_clusters_per_class=1, class_sep=1.5, random_state=seed)
    return train_test_split(np.asfortranarray(X), y, test_size=0.3, random_state=seed, stratify=y)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("n_classes", [3, 10])
def test_classes_are_learned_about_as_well_as_a_peer(n_classes, mode):
    X_tr, X_te, y_tr, y_te = classes_data(n_classes)
    est = VantrelClassifier(n_rounds=200, d_geom_threshold=MODES[mode]).fit(X_tr, y_tr)
    peer = HistGradientBoostingClassifier(random_state=0).fit(X_tr, y_tr).score(X_te, y_te)
    assert est.score(X_te, y_te) > peer - 0.06
    proba = est.predict_proba(X_te)
    assert proba.shape == (len(y_te), n_classes)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(est.predict(X_te), est.classes_[proba.argmax(axis=1)])
    assert est.n_iter_ == 200 and est.backend_.n_outputs() == n_classes


@pytest.mark.parametrize(
    "labels",
    [np.array(["cat", "ant", "bee"]), np.array([-7, 0, -1]), np.array([2.0, -3.0, 1e9]), np.array([True, False])],
    ids=["strings", "negative ints", "floats", "booleans"],
)
def test_labels_of_any_kind_map_to_sorted_codes(labels):
    X_tr, X_te, codes, _ = classes_data(len(labels))
    y = labels[codes]
    est = VantrelClassifier(n_rounds=30, d_geom_threshold=100).fit(X_tr, y)
    np.testing.assert_array_equal(est.classes_, np.sort(labels))
    # The engine sees position k of classes_ as code k.
    reference = vc.CppVantrelClassifier(est.make_config()).fit(X_tr, np.searchsorted(est.classes_, y).astype(float))
    np.testing.assert_array_equal(est.predict_proba(X_te), reference.predict_proba(X_te))
    np.testing.assert_array_equal(est.predict(X_te), est.classes_[reference.predict(X_te)])
    assert est.predict(X_te).dtype == labels.dtype


@pytest.mark.parametrize("n_classes", [2, 4])
def test_decision_function_and_log_proba_follow_scikit_learn(n_classes):
    X_tr, X_te, y_tr, _ = classes_data(n_classes)
    est = VantrelClassifier(n_rounds=40).fit(X_tr, y_tr)
    raw = est.decision_function(X_te)
    proba = est.predict_proba(X_te)
    if n_classes == 2:
        assert raw.shape == (len(X_te),)
        np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-raw)), rtol=1e-12)
    else:
        assert raw.shape == (len(X_te), n_classes)
        expected = np.exp(raw - raw.max(axis=1, keepdims=True))
        np.testing.assert_allclose(proba, expected / expected.sum(axis=1, keepdims=True), rtol=1e-12)
    np.testing.assert_allclose(est.predict_log_proba(X_te), np.log(proba), rtol=1e-10, atol=1e-300)


@pytest.mark.parametrize("mode", MODES)
def test_weights_and_missing_cells_with_several_classes(mode):
    X_tr, X_te, y_tr, y_te = classes_data(4)
    rng = np.random.default_rng(3)
    X_tr[rng.random(X_tr.shape) < 0.1] = np.nan
    X_te[rng.random(X_te.shape) < 0.1] = np.nan
    params = {"n_rounds": 60, "d_geom_threshold": MODES[mode]}
    plain = VantrelClassifier(**params).fit(X_tr, y_tr)
    # Equal weights change nothing; weight 0 silences a class's rows.
    doubled = VantrelClassifier(**params).fit(X_tr, y_tr, sample_weight=np.full(len(y_tr), 2.0))
    np.testing.assert_array_equal(doubled.predict_proba(X_te), plain.predict_proba(X_te))
    assert plain.score(X_te, y_te) > 0.6
    silenced = np.where(y_tr == 3, 0.0, 1.0)
    est = VantrelClassifier(**params).fit(X_tr, y_tr, sample_weight=silenced)
    assert np.isfinite(est.predict_proba(X_te)).all()
    assert est.predict_proba(X_te)[:, 3].max() < 0.05 < plain.predict_proba(X_te)[:, 3].max()


def test_one_class_and_missing_labels_are_refused():
    X, y = make_data()
    labels = np.digitize(y, [-0.5, 0.5]).astype(float)
    labels[4] = np.nan
    est = VantrelClassifier(n_rounds=5)
    with pytest.raises(ValueError, match="Input y contains NaN"):
        est.fit(X, labels)
    with pytest.raises(ValueError, match="single class"):
        est.fit(X, np.full(len(y), "a"))
    assert not hasattr(est, "classes_")
    # The engine takes codes 0..K-1, each present.
    with pytest.raises(ValueError, match="found 3 but not 2"):
        vc.CppVantrelClassifier().fit(X, np.where(labels == 2, 3.0, np.nan_to_num(labels)))
