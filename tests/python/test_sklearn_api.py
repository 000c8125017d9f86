"""The scikit-learn estimators of the vantrel package: parameters, input
validation, label handling, composition with scikit-learn tools, progress
output, type stubs and scikit-learn's own estimator checks."""
import ast
import functools
import inspect
import io
import pathlib
import re

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_class_weight_classifiers, parametrize_with_checks

import _vantrel_cpp as vc
import conftest
import vantrel
from vantrel import VantrelClassifier, VantrelRegressor
from vantrel._estimators import _PACKAGE_PARAMETERS, _WIDENED_DOCS, CONFIG_FIELDS
from vantrel._progress import RoundProgress

REPO = pathlib.Path(__file__).resolve().parents[2]
ESTIMATORS = [VantrelRegressor, VantrelClassifier]
STUBS = REPO / "src" / "bindings" / "_vantrel_cpp.pyi"
# The engine's settings (name, type name, default, doc), then the package's own parameters.
PACKAGE_PARAMETERS = {"verbose": 0, "categorical_features": "from_dtype", "early_stopping": False,
                      "validation_fraction": 0.1, "n_iter_no_change": 10, "tol": 1e-7, "warm_start": False,
                      "importance_type": "gain"}
# Engine settings the estimators default otherwise (or whose parameter takes
# other types than the engine's), and each estimator's own parameters.
CHANGED_DEFAULTS: dict = {"second_order": True, "min_child_weight": 1.0}
CHANGED_TYPES = {"interaction_cst": "object", "monotonic_cst": "object"}
CLASSIFIER_PARAMETERS = {"class_weight": None}
REGRESSOR_PARAMETERS = {"objective": None}
# Engine settings the estimators spell None while unset, and the engine value of None.
NONE_WHEN_UNSET = {"max_leaf_nodes": 0, "interaction_cst": [], "monotonic_cst": []}


def package_form(name, type_name, default):
    """The type name and default of an engine setting as the estimators show it."""
    if name in NONE_WHEN_UNSET:
        assert default == NONE_WHEN_UNSET[name], name  # None stands for the engine's default
        return CHANGED_TYPES.get(name, f"{type_name} or None"), None
    return CHANGED_TYPES.get(name, type_name), CHANGED_DEFAULTS.get(name, default)


def engine_value(name, value):
    """The engine setting a parameter value of the estimators gives."""
    return NONE_WHEN_UNSET[name] if name in NONE_WHEN_UNSET and value is None else value


PARAMETER_TABLE = [*((name, *package_form(name, type_name, default), doc)
                     for name, type_name, default, doc in vc._config_fields()),
                   *((name, type_name, default, None) for name, type_name, default, _ in _PACKAGE_PARAMETERS)]


def parameter_table(cls):
    """(name, type name, default, engine doc or None) of every parameter of cls, in signature order."""
    own = CLASSIFIER_PARAMETERS if issubclass(cls, VantrelClassifier) else REGRESSOR_PARAMETERS
    return PARAMETER_TABLE + [(name, "object", default, None) for name, default in own.items()]


# The shared data builder at 240 rows, the size these checks were written for.
make_data = functools.partial(conftest.make_data, n=240)


def backend_fit(est, X, y01):
    """The engine model the estimator should build, fitted directly."""
    cls = vc.CppVantrelClassifier if isinstance(est, VantrelClassifier) else vc.CppVantrelRegressor
    return cls(est.make_config()).fit(X, y01)


# --- parameters ---------------------------------------------------------------


def test_every_engine_setting_is_a_keyword_with_the_engine_default():
    defaults = vc.VantrelConfig()
    properties = [name for name, v in vars(vc.VantrelConfig).items() if isinstance(v, property)]
    assert sorted(properties) == sorted(CONFIG_FIELDS)
    for cls in ESTIMATORS:
        params = cls().get_params()
        own = CLASSIFIER_PARAMETERS if cls is VantrelClassifier else REGRESSOR_PARAMETERS
        assert set(params) == set(CONFIG_FIELDS) | set(PACKAGE_PARAMETERS) | set(own)
        for name, default in {**PACKAGE_PARAMETERS, **own}.items():
            assert params[name] == default and type(params[name]) is type(default), name
        for name in CONFIG_FIELDS:
            _, expected = package_form(name, None, getattr(defaults, name))
            assert type(params[name]) is type(expected) and params[name] == expected, name


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_constructor_signature_and_body_follow_the_settings_table(cls):
    # The signature is written out for scikit-learn's introspection; it must
    # list the table's settings in its order, keyword-only, with its defaults
    # and types, and store every argument unchanged under its own name.
    params = list(inspect.signature(cls.__init__).parameters.values())[1:]
    table = parameter_table(cls)
    assert [(p.name, p.annotation) for p in params] == [
        (name, type_name.replace(" or None", " | None")) for name, type_name, *_ in table]
    for p, (name, _, default, _) in zip(params, table):
        assert p.kind is inspect.Parameter.KEYWORD_ONLY, name
        assert p.default == default and type(p.default) is type(default), name
    given = {name: object() for name, *_ in table}
    assert vars(cls(**given)) == given


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_parameter_docs_follow_the_settings_table(cls):
    section = cls.__doc__.split("    Parameters\n    ----------\n")[1].split("    Attributes\n")[0]
    entry = re.compile(r"    (\w+) : (\w+(?: or None)?), default=(.+)\n((?:        .+\n)+)")
    entries = entry.findall(section)
    assert entry.sub("", section) == ""  # nothing but parameter entries
    table = parameter_table(cls)
    assert [name for name, *_ in entries] == [name for name, *_ in table]
    for (name, type_name, shown, body), (_, table_type, default, doc) in zip(entries, table):
        assert type_name == table_type, name
        assert ast.literal_eval(shown) == default and type(ast.literal_eval(shown)) is type(default), name
        assert max(len(line) for line in body.splitlines()) <= 78, name
        if doc is not None:
            # The engine's doc, followed by what the package adds to its meaning.
            assert " ".join(body.split()) == doc + _WIDENED_DOCS.get(name, ""), name


def test_config_stubs_follow_the_class_and_the_settings_table():
    tree = ast.parse(STUBS.read_text())
    stub = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "VantrelConfig")
    methods = [f for f in stub.body if isinstance(f, ast.FunctionDef)]
    getters = [(f.name, ast.unparse(f.returns)) for f in methods
               if [ast.unparse(d) for d in f.decorator_list] == ["property"]]
    setters = {f.name: ast.unparse(f.args.args[1].annotation) for f in methods
               if [ast.unparse(d) for d in f.decorator_list] == [f"{f.name}.setter"]}
    runtime = [name for name, x in vars(vc.VantrelConfig).items() if isinstance(x, property)]
    assert [name for name, _ in getters] == runtime
    types = {name: type_name for name, type_name, *_ in vc._config_fields()}
    accepted = {"int": "_Int", "float": "_Float", "bool": "bool", "str": "str", "list[int]": "Sequence[_Int]",
                "list[list[int]]": "Sequence[Sequence[_Int]]"}
    assert {name: returns for name, returns in getters} == types
    assert setters == {name: accepted[type_name] for name, type_name in types.items()}


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "params",
    [
        {"d_geom_threshold": 10, "n_rounds": 15, "learning_rate": 0.3, "max_depth": 2, "n_bins": 32},
        {"n_rounds": 12, "refit_interval": 5, "random_state": 7, "reduce_method": "stratified"},
        {"n_rounds": 8, "sample_block_n": 100, "d_geom_threshold": 10, "random_state": np.int64(3)},
    ],
)
def test_parameters_reach_the_engine_and_give_the_engines_model(cls, params):
    X, y = make_data(classifier=cls is VantrelClassifier)
    est = cls(**params)
    cfg = est.make_config()
    for name in CONFIG_FIELDS:
        assert getattr(cfg, name) == engine_value(name, est.get_params()[name])
    est.fit(X, y)
    reference = backend_fit(est, X, y)
    expected = reference.predict(X)
    if cls is VantrelClassifier:
        expected = est.classes_[expected]
    np.testing.assert_array_equal(est.predict(X), expected)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("n_rounds", 2.5, TypeError, "The 'n_rounds' parameter of {} must be a 32-bit int >= 0. Got 2.5 instead."),
        ("auto_noise", "yes", TypeError, "The 'auto_noise' parameter of {} must be a bool. Got 'yes' instead."),
        ("partitioner", 3, TypeError, "The 'partitioner' parameter of {} must be one of 'zolbin', "),
        ("n_rounds", -1, ValueError, "The 'n_rounds' parameter of {} must be a 32-bit int >= 0. Got -1 instead."),
        ("n_bins", 1, ValueError, "The 'n_bins' parameter of {} must be a 32-bit int in [2, 256]. Got 1 instead."),
        ("n_jobs", 0, ValueError, "The 'n_jobs' parameter of {} must be one of None or a 32-bit int <= -1 or "),
        ("early_stopping", "on", ValueError, "The 'early_stopping' parameter of {} must be one of 'auto' or a bool."),
        ("validation_fraction", 1.0, ValueError,
         "The 'validation_fraction' parameter of {} must be one of None or a finite float in (0.0, 1.0). "),
        ("n_iter_no_change", 0, ValueError, "The 'n_iter_no_change' parameter of {} must be a 32-bit int >= 1."),
        ("tol", -1e-3, ValueError, "The 'tol' parameter of {} must be a finite float >= 0.0."),
        ("warm_start", "yes", TypeError, "The 'warm_start' parameter of {} must be a bool. Got 'yes' instead."),
        ("verbose", -1, ValueError, "The 'verbose' parameter of {} must be a bool or a 32-bit int >= 0. Got -1 "),
        ("verbose", "yes", ValueError, "The 'verbose' parameter of {} must be a bool or a 32-bit int >= 0."),
        ("random_state", "seed", ValueError,
         "The 'random_state' parameter of {} must be one of None or a 32-bit int or a numpy RandomState or a "
         "numpy Generator. Got 'seed' instead."),
        ("random_state", 2**31, ValueError, "The 'random_state' parameter of {} must be one of None or a 32-bit"),
        ("max_leaf_nodes", 1, ValueError,
         "The 'max_leaf_nodes' parameter of {} must be one of None or a 32-bit int >= 2. Got 1 instead."),
        ("max_leaf_nodes", 0, ValueError, "The 'max_leaf_nodes' parameter of {} must be one of None or a 32-bit"),
        ("max_leaf_nodes", 31.0, ValueError, "The 'max_leaf_nodes' parameter of {} must be one of None or a 32-bit"),
    ],
)
def test_bad_parameters_fail_at_fit_with_their_name(name, value, error, message):
    X, y = make_data()
    est = VantrelRegressor(**{"n_rounds": 5, name: value})
    with pytest.raises(error, match="^" + re.escape(message.format("VantrelRegressor"))):
        est.fit(X, y)
    assert not hasattr(est, "n_features_in_")


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_an_unknown_keyword_names_the_public_class(cls):
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\.__init__\(\) got an unexpected keyword argument 'foo'$"):
        cls(foo=1)
    assert cls.__init__.__qualname__ == f"{cls.__name__}.__init__"


def backend_fit_predictions(cls, X, y, **params):
    """What the estimator of these parameters (an int random_state) predicts,
    rebuilt from the engine and scikit-learn's split directly."""
    est = cls(n_rounds=6, **params)
    engine = vc.CppVantrelClassifier if cls is VantrelClassifier else vc.CppVantrelRegressor
    model = engine(est.make_config())
    if est.early_stopping:
        train, val = train_test_split(np.arange(len(y)), test_size=est.validation_fraction,
                                      random_state=est.random_state, stratify=y if cls is VantrelClassifier else None)
        train, val = np.sort(train), np.sort(val)
        model.fit(np.asfortranarray(X[train]), y[train], early_stopping=True, X_val=np.asfortranarray(X[val]),
                  y_val=y[val])
    else:
        model.fit(X, y)
    return model.predict_proba(X) if cls is VantrelClassifier else model.predict(X)


def seeded_model(cls, random_state, X, y, **params):
    est = cls(n_rounds=6, random_state=random_state, **params).fit(X, y)
    return est.predict_proba(X) if cls is VantrelClassifier else est.predict(X)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_random_state_takes_none_an_int_or_a_generator_as_scikit_learn(cls):
    X, y = make_data(classifier=cls is VantrelClassifier)
    bound = np.iinfo(np.int32).max
    # The default resampling mode draws with the seed; so does the early-stopping split.
    for params in ({}, {"d_geom_threshold": 10, "early_stopping": True, "validation_fraction": 0.3}):
        with_seed = functools.partial(seeded_model, cls, X=X, y=y, **params)
        # An int is the seed itself (42 by default).
        np.testing.assert_array_equal(with_seed(42), backend_fit_predictions(cls, X, y, random_state=42, **params))
        # None draws from numpy's global random state at every fit.
        global_state = np.random.get_state()
        try:
            np.random.seed(3)
            first, second = with_seed(None), with_seed(None)
            np.random.seed(3)
            again = with_seed(None)
        finally:
            np.random.set_state(global_state)
        assert not np.array_equal(first, second)
        np.testing.assert_array_equal(again, first)
        np.testing.assert_array_equal(first, with_seed(int(np.random.RandomState(3).randint(bound))))
        # A RandomState or Generator gives one seed per fit, drawn from it.
        rng = np.random.RandomState(7)
        fits = [with_seed(rng), with_seed(rng)]
        draws = np.random.RandomState(7)
        for fit in fits:
            np.testing.assert_array_equal(fit, with_seed(int(draws.randint(bound))))
        generator, draws = np.random.default_rng(5), np.random.default_rng(5)
        np.testing.assert_array_equal(with_seed(generator), with_seed(int(draws.integers(bound))))
    est = cls(random_state=None)
    assert est.get_params()["random_state"] is None and clone(est).random_state is None


@pytest.mark.parametrize(
    "verbose, writes", [(0, ""), (False, ""), (1, "bar"), (True, "bar"), (2, "lines"), (5, "lines")]
)
def test_verbose_levels(capsys, verbose, writes):
    X, y = make_data()
    est = VantrelRegressor(n_rounds=12, d_geom_threshold=10, verbose=verbose).fit(X, y)
    err = capsys.readouterr().err
    kinds = {"": "", "bar": "VantrelRegressor fit: |", "lines": "VantrelRegressor fit: [10/12]"}
    assert (err == "") if writes == "" else err.startswith(kinds[writes])
    if writes == "lines":
        assert [line.split("]")[0] for line in err.splitlines()] == ["VantrelRegressor fit: [10/12",
                                                                     "VantrelRegressor fit: [12/12"]
    quiet = VantrelRegressor(n_rounds=12, d_geom_threshold=10).fit(X, y)
    np.testing.assert_array_equal(est.predict(X), quiet.predict(X))


def test_clone_and_set_params():
    est = VantrelClassifier(n_rounds=7, partitioner="brinna", verbose=True)
    X, y = make_data(classifier=True)
    est.fit(X, y)
    twin = clone(est)
    assert twin.get_params() == est.get_params()
    assert not hasattr(twin, "backend_")
    twin.set_params(n_rounds=3, learning_rate=0.5)
    assert (twin.n_rounds, twin.learning_rate, est.n_rounds) == (3, 0.5, 7)
    assert " ".join(repr(twin).split()) == (
        "VantrelClassifier(learning_rate=0.5, n_rounds=3, partitioner='brinna', verbose=True)"
    )


# --- inputs -------------------------------------------------------------------


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_lists_dataframes_and_other_layouts_give_the_same_model(cls):
    pd = pytest.importorskip("pandas")
    X, y = make_data(classifier=cls is VantrelClassifier)
    reference = cls(n_rounds=10, d_geom_threshold=10).fit(X, y)
    expected = reference.predict(X)
    columns = ["a", "b", "c", "d"]
    forms = {
        "list": (X.tolist(), y.tolist()),
        "c_order": (np.ascontiguousarray(X), y),
        "dataframe": (pd.DataFrame(X, columns=columns), pd.Series(y)),
    }
    for form, (Xf, yf) in forms.items():
        est = cls(n_rounds=10, d_geom_threshold=10).fit(Xf, yf)
        assert est.n_features_in_ == 4, form
        np.testing.assert_array_equal(est.predict(Xf), expected, err_msg=form)
        if form == "dataframe":
            assert list(est.feature_names_in_) == columns
        else:
            assert not hasattr(est, "feature_names_in_")


def test_integer_inputs_are_converted():
    X, y = make_data()
    Xi = np.round(X * 10).astype(np.int64)
    a = VantrelRegressor(n_rounds=10).fit(Xi, y)
    b = VantrelRegressor(n_rounds=10).fit(Xi.astype(np.float64), y)
    np.testing.assert_array_equal(a.predict(Xi), b.predict(Xi.astype(np.float64)))


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_prediction_checks_width_and_fitting(cls):
    X, y = make_data(classifier=cls is VantrelClassifier)
    est = cls(n_rounds=5)
    with pytest.raises(NotFittedError):
        est.predict(X)
    assert not hasattr(est, "feature_importances_")
    est.fit(X, y)
    with pytest.raises(ValueError, match="X has 3 features, but .* is expecting 4 features"):
        est.predict(X[:, :3])
    with pytest.raises(ValueError, match="Input X contains infinity"):
        est.fit(np.where(X > 0.9, np.inf, X), y)


# --- labels -------------------------------------------------------------------


@pytest.mark.parametrize(
    "negative, positive",
    [(3, 7), (7, 3), ("cat", "dog"), ("dog", "cat"), (False, True), (-1.0, 1.0), (1.0, -1.0)],
)
def test_any_two_labels_map_to_the_engine_classes(negative, positive):
    X, y01 = make_data(classifier=True)
    labels = np.where(y01 == 1.0, np.array(positive, dtype=object), np.array(negative, dtype=object))
    if isinstance(positive, str):
        labels = labels.astype(str)
    elif isinstance(positive, bool):
        labels = labels.astype(bool)
    else:
        labels = labels.astype(type(positive))
    est = VantrelClassifier(n_rounds=12).fit(X, labels)
    assert list(est.classes_) == sorted([negative, positive])
    # The first class in sorted order is the engine's class 0.
    engine_y = y01 if negative < positive else 1.0 - y01
    reference = backend_fit(est, X, engine_y)
    np.testing.assert_array_equal(est.predict_proba(X), reference.predict_proba(X))
    np.testing.assert_array_equal(est.predict(X), est.classes_[reference.predict(X)])
    assert set(est.predict(X)) <= {negative, positive}
    assert est.score(X, labels) == np.mean(est.predict(X) == labels)


def test_one_class_or_continuous_labels_are_refused():
    X, y = make_data()
    est = VantrelClassifier(n_rounds=5)
    with pytest.raises(ValueError, match="single class"):
        est.fit(X, np.zeros(len(y)))
    with pytest.raises(ValueError, match="Unknown label type"):
        est.fit(X, y)
    assert not hasattr(est, "classes_") and not hasattr(est, "n_features_in_")


# --- scikit-learn tools -------------------------------------------------------


def test_pipeline_gridsearch_and_cross_validation():
    X, y = make_data(n=300)
    pipe = make_pipeline(StandardScaler(), VantrelRegressor(n_rounds=20, d_geom_threshold=10))
    search = GridSearchCV(pipe, {"vantrelregressor__learning_rate": [0.05, 0.3]}, cv=3).fit(X, y)
    assert search.best_params_ == {"vantrelregressor__learning_rate": 0.3}
    assert search.best_estimator_.score(X, y) > 0.8

    Xc, yc = make_data(n=300, classifier=True)
    # Two jobs: the estimator travels to worker processes by pickling.
    scores = cross_val_score(VantrelClassifier(n_rounds=20), Xc, yc, cv=3, n_jobs=2)
    serial = cross_val_score(VantrelClassifier(n_rounds=20), Xc, yc, cv=3)
    np.testing.assert_array_equal(scores, serial)
    assert scores.mean() > 0.8


def test_feature_importances_follow_the_informative_column():
    rng = np.random.default_rng(1)
    X = rng.uniform(size=(400, 5))
    y = np.where(X[:, 2] > 0.5, 3.0, 0.0) + 0.01 * rng.standard_normal(400)
    est = VantrelRegressor(n_rounds=30, d_geom_threshold=10).fit(X, y)
    imp = est.feature_importances_
    assert imp.shape == (5,)
    assert np.all(imp >= 0.0) and imp.sum() == pytest.approx(1.0)
    assert np.argmax(imp) == 2 and imp[2] > 0.5
    np.testing.assert_array_equal(imp, est.backend_.feature_importances())
    none = VantrelRegressor(n_rounds=0, d_geom_threshold=10).fit(X, y)
    np.testing.assert_array_equal(none.feature_importances_, np.zeros(5))


# --- progress -----------------------------------------------------------------


class _Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_text():
    log = io.StringIO()
    bar = RoundProgress(10, label="fit", stream=log, width=10)
    for done in [0, 0, 0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10]:
        bar(done, 10)
    bar.close()
    lines = log.getvalue().splitlines()
    # One line per tenth of the fit in a log.
    assert [re.search(r"\| *(\d+)/10 rounds", line).group(1) for line in lines] == [str(i) for i in range(11)]
    assert re.fullmatch(r"fit: \|#####-----\|  5/10 rounds  50\.0% +\d+\.\ds", lines[5])
    assert lines[-1].startswith("fit: |##########| 10/10 rounds 100.0%")

    stopped = io.StringIO()
    bar = RoundProgress(40, stream=stopped)
    bar(0, 40)
    bar(3, 40)
    bar.close()  # a fit stopped early still reports where it stopped
    assert stopped.getvalue().splitlines()[-1].startswith("vantrel: |##" + "-" * 28 + "|  3/40 rounds   7.5%")

    term = _Terminal()
    bar = RoundProgress(4, stream=term, min_interval=0.0)
    for done in range(5):
        bar(done, 4)
    bar.close()
    assert term.getvalue().count("\r") == 6 and term.getvalue().endswith("\n")


def test_verbose_fit_draws_the_bar_on_stderr(capsys):
    X, y = make_data()
    VantrelRegressor(n_rounds=25, refit_interval=10).fit(X, y)
    assert capsys.readouterr().err == ""
    est = VantrelRegressor(n_rounds=25, refit_interval=10, verbose=True).fit(X, y)
    err = capsys.readouterr().err
    assert "VantrelRegressor fit: |" in err
    assert err.splitlines()[-1].startswith("VantrelRegressor fit: |" + "#" * 30 + "| 25/25 rounds 100.0%")
    np.testing.assert_array_equal(est.predict(X), VantrelRegressor(n_rounds=25, refit_interval=10).fit(X, y).predict(X))


# --- package metadata and stubs ----------------------------------------------


def test_version_matches_the_project():
    tomllib = pytest.importorskip("tomllib")
    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]
    assert vantrel.__version__ == project["version"]
    assert set(vantrel.__all__) == {"VantrelRegressor", "VantrelClassifier", "CallbackEnv", "log_evaluation",
                                    "early_stopping", "__version__"}


def test_type_stubs_describe_the_module():
    tree = ast.parse(STUBS.read_text())
    functions = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    runtime_classes = {name for name, v in vars(vc).items() if isinstance(v, type)}
    runtime_functions = {name for name, v in vars(vc).items() if callable(v) and not isinstance(v, type)
                         and not name.startswith("__")}
    assert set(classes) == runtime_classes
    assert functions == runtime_functions
    for name, node in classes.items():
        stubbed = {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
        cls = getattr(vc, name)
        dunders = {"__init__", "__getstate__", "__setstate__"} | ({"__copy__", "__deepcopy__"} if name.startswith("Cpp")
                                                                  else set())
        runtime = {m for m in vars(cls) if not m.startswith("_") or m in dunders}
        assert stubbed == runtime, name


# --- scikit-learn's estimator checks -----------------------------------------

# In the default mode the number of rows itself steers the resampling: the
# share of rows kept, the count of synthetic rows (from 5 n), the kernel
# bandwidth of the geometry model and its seeded choices all change when a row
# is repeated, while a weight only scales that row's terms. So integer weights
# and repeated rows give different models there. Repeating rows inside the
# engine would not match them either: the check also shuffles the weighted
# rows, and the resampling's seeded choices follow the row order.
_RESAMPLING_WEIGHTS = "the default mode's resampling depends on the row count, which a weight does not change"
EXPECTED_FAILED_CHECKS = {
    "VantrelRegressor": {
        "check_sample_weight_equivalence_on_dense_data": _RESAMPLING_WEIGHTS,
        "check_sample_weight_equivalence_on_sparse_data": _RESAMPLING_WEIGHTS,
    },
    "VantrelClassifier": {
        "check_sample_weight_equivalence_on_dense_data": _RESAMPLING_WEIGHTS,
        "check_sample_weight_equivalence_on_sparse_data": _RESAMPLING_WEIGHTS,
        # 50 rows of three classes weighted 1000 : 0.0001 : 0.0001: the rows the
        # resampling keeps and the synthetic rows' labels follow the rows'
        # geometry, not their weights, so 82 % of the predictions are class 0
        # where the check asks for 87 %. The direct mode passes (below).
        "check_class_weight_classifiers": "the default mode's synthetic rows take their labels from unweighted "
        "neighbourhoods",
    },
}


@parametrize_with_checks(
    [VantrelRegressor(n_rounds=50), VantrelClassifier(n_rounds=50)],
    expected_failed_checks=lambda est: EXPECTED_FAILED_CHECKS.get(type(est).__name__, {}),
)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


def test_class_weight_check_passes_in_the_direct_mode():
    check_class_weight_classifiers("VantrelClassifier", VantrelClassifier(n_rounds=50, d_geom_threshold=1000))
