"""scikit-learn estimators over the ``_vantrel_cpp`` boosting engine."""

from __future__ import annotations

import contextlib
import copy
import inspect
import math
import sys
import textwrap
import threading
import types
import warnings
from typing import Any, Callable, ClassVar, Iterator, Sequence, TypeVar, Union

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, column_or_1d, validate_data

import _vantrel_cpp

from . import _categorical, _explain, _interactions, _metrics, _monotonic, _tabular, _text_model
from ._monitoring import EvalSet, FitMonitor, best_round
from ._progress import RoundLog, RoundProgress
from ._validation import validate_parameters, validate_sample_weight

# The engine's table of settings, in its declaration order: (name, type name,
# default, doc) per setting. Each one is a constructor keyword of both
# estimators with the engine's default (or the one of _PACKAGE_DEFAULTS, or
# None for those of _NONE_WHEN_UNSET); the tests check that the explicit
# signature below follows this table.
_CONFIG_TABLE: tuple[tuple[str, str, Any, str], ...] = _vantrel_cpp._config_fields()
CONFIG_FIELDS: tuple[str, ...] = tuple(name for name, *_ in _CONFIG_TABLE)

# Attributes that input validation sets; a failed fit in place (the Dask
# estimators') puts them back.
_INPUT_ATTRIBUTES = ("n_features_in_", "feature_names_in_", "is_categorical_", "categories_")

Backend = Union[_vantrel_cpp.CppVantrelRegressor, _vantrel_cpp.CppVantrelClassifier]
_Estimator = TypeVar("_Estimator", bound="_VantrelEstimator")

# Held while a fit installs its fitted attributes and while a reader copies
# them, so that predictions and pickles taken on other threads see the
# estimator before a refit or after it, never partly each.
_FITTED_STATE_LOCK = threading.Lock()

# The dtypes of X the engine takes as they are, copying them once into its
# own float64 matrix in any memory order; X of another dtype (objects,
# strings, long double, a non-native byte order) is converted to float64
# first. The engine's conversion is NumPy's, so both give the same numbers.
_ENGINE_DTYPES = [np.float64, np.float32, np.float16, np.int64, np.int32, np.int16, np.int8,
                  np.uint64, np.uint32, np.uint16, np.uint8, np.bool_]

# The largest seed a draw for random_state=None or a generator gives.
_SEED_BOUND = np.iinfo(np.int32).max


def _is_fitted_attribute(name: str) -> bool:
    """scikit-learn's rule: fitted attributes end with an underscore."""
    return name.endswith("_") and not name.startswith("__")


# Parameters of the package's own, after the engine's settings.
_PACKAGE_PARAMETERS: tuple[tuple[str, str, Any, str], ...] = (
    (
        "verbose",
        "int",
        0,
        "What ``fit`` writes to standard error: 0 (or False) nothing; 1 (or True) a progress bar over the rounds "
        "with the latest score of the first evaluation set (or the loss early stopping scores), ending with when "
        "and why the fit stopped; 2 or more a line with every score every 10 rounds, and the same ending.",
    ),
    (
        "categorical_features",
        "object",
        "from_dtype",
        "Columns holding categories, split by sets of categories: 'from_dtype' (the pandas ``category``, "
        "polars ``Categorical``/``Enum`` and arrow dictionary columns of a table), None, or column indices, "
        "column names or a boolean mask. A categorical column is of such a dtype, strings or other objects "
        "(coded by the categories learned "
        "at ``fit``; others follow the missing-value side at ``predict``) or integer codes >= 0; NaN is "
        "missing; at most 255 categories per column. Columns of strings not listed raise ValueError.",
    ),
    (
        "early_stopping",
        "bool",
        False,
        'Stop adding rounds once the validation score has not improved by more than ``tol`` over the last '
        '``n_iter_no_change`` rounds; "auto" turns it on for more than 10000 rows. With ``eval_set`` the score '
        "is the first metric of the first evaluation set, else the loss of the held-out rows. The rounds after "
        "the best one stay in the model (``best_iteration_`` names it).",
    ),
    (
        "validation_fraction",
        "float",
        0.1,
        "Share of the rows held out (seeded by ``random_state``, stratified for classifiers) to score early "
        "stopping when ``fit`` gets no ``eval_set``; None scores the training rows.",
    ),
    ("n_iter_no_change", "int", 10, "Rounds without improvement after which early stopping ends the fit."),
    ("tol", "float", 1e-7, "Least improvement of the score that counts for early stopping."),
    (
        "warm_start",
        "bool",
        False,
        "When fitted, ``fit`` keeps the model and adds rounds until it holds ``n_rounds`` (fewer than it holds "
        "raise ValueError, as many add nothing), on the same columns, categorical columns, known categories and "
        "classes. In the direct mode the model is then bit for bit that of one fit of ``n_rounds`` rounds on the "
        "same data; in the default mode the continuation resamples afresh at its first round (the last resampled "
        "set is not kept), so its trees differ from those of one longer fit. Only n_rounds, learning_rate, "
        "max_depth, min_samples_leaf, n_jobs, verbose, n_iter_no_change and tol may change between such fits.",
    ),
    (
        "importance_type",
        "str",
        "gain",
        'What ``feature_importances_`` measures: "gain", the mean over the trees of each tree\'s share of the '
        'split gain per column (summing to 1), or "split", how many splits test each column (counts, as '
        "LightGBM's). The trees draw their thresholds at random, so a column of pure noise still wins splits by "
        "chance and takes a share of gain and splits that its use to the model does not justify, and the "
        "strongest columns come out less far ahead than their effect; to rank columns, fit with "
        '``split_strategy="best"`` and read "gain", or measure each column by permutation importance '
        "(sklearn.inspection.permutation_importance) on held-out rows.",
    ),
)

# Parameters of the classifier alone, after the shared ones.
_CLASSIFIER_PARAMETERS: tuple[tuple[str, str, Any, str], ...] = (
    (
        "class_weight",
        "object",
        None,
        'Weights of the classes, multiplied with ``sample_weight`` as scikit-learn does: None (every class 1), '
        '"balanced" (n_samples / (n_classes * rows of the class), counted on the y of the fit) or a dict '
        "{class: weight} (classes not named weigh 1; a key that is not a class of y raises ValueError).",
    ),
)

# Parameters of the regressor alone, after the shared ones.
_REGRESSOR_PARAMETERS: tuple[tuple[str, str, Any, str], ...] = (
    (
        "objective",
        "object",
        None,
        "A custom objective in place of ``loss``, as LightGBM's scikit-learn estimators take it: a callable "
        "objective(y_true, y_pred) returning (grad, hess), two arrays of len(y_true) with the first and second "
        "derivatives of the loss of each row with respect to its raw score y_pred (sample_weight weighs the rows "
        "afterwards). It is called once with y_pred = 0 for the base score (one Newton step) and then before "
        "every round; predictions are then raw scores. It needs the direct mode (d_geom_threshold at least the "
        "number of features) and ``loss`` at its default; early stopping then needs an ``eval_set`` "
        '(early_stopping="auto" stays off). An exception in it, a result of another shape, a '
        "non-finite value or a negative hessian stops the fit and leaves the estimator as it was. A stored model "
        "keeps the trees and predicts raw scores; the callable itself is not stored in the model.",
    ),
)

# Above this many rows early_stopping="auto" is on, as in scikit-learn's
# histogram gradient boosting.
_AUTO_EARLY_STOPPING_ROWS = 10000

# Engine settings the estimators default otherwise: where the benchmark shows
# the other choice at least as accurate.
_PACKAGE_DEFAULTS: dict[str, Any] = {"second_order": True, "min_child_weight": 1.0}

# Engine settings whose parameter takes values of other types than the
# engine's (resolved by make_config), with the type their docs show.
_PACKAGE_TYPES: dict[str, str] = {"interaction_cst": "object", "monotonic_cst": "object"}

# Engine settings the estimators spell None while unset, as scikit-learn does,
# with the engine value None stands for (the engine's default). Their type is
# the engine's "or None" unless _PACKAGE_TYPES names another.
_NONE_WHEN_UNSET: dict[str, Any] = {"max_leaf_nodes": 0, "interaction_cst": [], "monotonic_cst": []}

# Engine settings whose meaning the package widens: their doc is the engine's
# followed by this.
_WIDENED_DOCS = {
    "max_leaf_nodes": " The estimators take None (the default) for unset and refuse 0; any other value is an int "
    ">= 2, as in scikit-learn's histogram gradient boosting.",
    "random_state": " None draws a fresh seed at every fit from numpy's global random state, as scikit-learn "
    "does; a numpy RandomState or Generator gives one seed drawn from it at every fit.",
    "interaction_cst": " As scikit-learn's histogram gradient boosting takes it: None (no constraint), "
    '"pairwise" (every pair of features a set), "no_interactions" (every feature a set of its own), or a '
    "list or tuple of sets (lists, tuples or sets) of column indices; column names too when X has them.",
    "second_order": " The engine's own default is False (leaf values are mean gradients); the estimators default "
    "to True.",
    "min_child_weight": " The engine's own default is 0; the estimators default to 1, as XGBoost's: at LightGBM's "
    "1e-3, Newton leaves of a few confident rows take steps large enough to cost held-out log-loss.",
    "monotonic_cst": " As scikit-learn's histogram gradient boosting takes it: None (no constraint), a "
    "list, tuple or array of -1, 0 or 1 per feature, or a dict from column names of X to -1, 0 or 1 (the others free). "
    "Classifiers constrain the raw score (the log-odds); VantrelClassifier refuses it for more than two classes.",
}


def _parameter_doc(name: str, type_name: str, default: Any, doc: str) -> str:
    """One numpydoc parameter entry, its text wrapped to the docstrings' 78 columns."""
    shown = f'"{default}"' if isinstance(default, str) else repr(default)
    body = textwrap.fill(doc, width=78, initial_indent=" " * 8, subsequent_indent=" " * 8)
    return f"    {name} : {type_name}, default={shown}\n{body}\n"


def _parameters_doc(own: tuple[tuple[str, str, Any, str], ...] = ()) -> str:
    """The numpydoc Parameters section: the shared parameters, then ``own``."""
    return "    Parameters\n    ----------\n" + "".join(
        _parameter_doc(name, *_package_form(name, type_name, default), doc + _WIDENED_DOCS.get(name, ""))
        for name, type_name, default, doc in _CONFIG_TABLE + _PACKAGE_PARAMETERS + own
    )


def _package_form(name: str, type_name: str, default: Any) -> tuple[str, Any]:
    """The type name and default the estimators show for a parameter whose
    engine setting has type ``type_name`` and default ``default``."""
    if name in _NONE_WHEN_UNSET:
        return _PACKAGE_TYPES.get(name, f"{type_name} or None"), None
    return _PACKAGE_TYPES.get(name, type_name), _PACKAGE_DEFAULTS.get(name, default)


def _with_parameters(doc: str, metric: str, own: tuple[tuple[str, str, Any, str], ...] = ()) -> str:
    """An estimator's docstring: its parameters (the shared ones, then
    ``own``), and its monitoring attributes with ``metric`` as the example
    evaluation metric."""
    return doc.replace("    {parameters}\n", _parameters_doc(own)).replace(
        "    {monitoring}\n", _MONITORING_ATTRIBUTES_DOC.replace("{metric}", metric)
    )


_MONITORING_ATTRIBUTES_DOC = """    evals_result_ : dict
        The scores of every evaluation set per round, as LightGBM's:
        ``{"valid_0": {"{metric}": [round 1, round 2, ...]}, ...}``; empty
        without ``eval_set``.
    best_iteration_ : int
        The round (1-based) with the best score of what stopped the fit: an
        ``early_stopping`` callback, else the first metric of the first
        evaluation set, else (early stopping without ``eval_set``)
        ``validation_score_``, or ``train_score_`` with
        validation_fraction=None. Only set when ``eval_set`` or early stopping
        is used. The rounds after it stay in the model and ``predict`` uses
        them all, as scikit-learn's histogram gradient boosting does;
        ``staged_predict`` gives the predictions of the best round, and a
        refit with ``n_rounds=best_iteration_`` the model that ends there.
"""


def _renamed(function: Any, qualname: str) -> Any:
    """A copy of ``function`` under another qualified name, the one Python's
    argument errors quote."""
    code = function.__code__
    if sys.version_info >= (3, 11):
        code = code.replace(co_qualname=qualname)
    copy = types.FunctionType(code, function.__globals__, function.__name__, function.__defaults__,
                              function.__closure__)
    copy.__kwdefaults__ = function.__kwdefaults__
    copy.__annotations__ = dict(function.__annotations__)
    copy.__doc__ = function.__doc__
    copy.__module__ = function.__module__
    copy.__qualname__ = qualname
    copy.__dict__.update(function.__dict__)  # a __signature__ of its own, say
    return copy


class _VantrelEstimator(BaseEstimator):
    """Shared parameters, fitting and persistence of the two estimators."""

    _backend_class: ClassVar[type[Backend]]
    _shared_init: ClassVar[Callable[..., None]]
    # (name, type name, default, doc) of the parameters after the shared ones.
    _own_parameters: ClassVar[tuple[tuple[str, str, Any, str], ...]] = ()
    backend_: Backend

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        # Each public class gets the shared constructor under its own name, so
        # that an unknown keyword reads "VantrelRegressor.__init__() got an
        # unexpected keyword argument 'foo'"; a class with parameters of its
        # own stores them and hands the others to _shared_init.
        cls._shared_init = _renamed(_VantrelEstimator.__init__, f"{cls.__qualname__}.__init__")
        if "__init__" not in cls.__dict__:
            cls.__init__ = _renamed(cls.__init__, f"{cls.__qualname__}.__init__")  # type: ignore[method-assign]

    def __init__(
        self,
        *,
        n_rounds: int = 1000,
        learning_rate: float = 0.2,
        max_depth: int = 3,
        min_samples_leaf: int = 5,
        reduce_ratio: float = 0.7,
        expand_ratio: float = 0.0,
        y_weight: float = 0.2,
        adaptive_y_weight: bool = True,
        refit_interval: int = 20,
        auto_noise: bool = True,
        noise_guard: bool = True,
        refit_noise_floor: float = 0.05,
        auto_expand: bool = True,
        min_train_samples: int = 5000,
        bandwidth: float = -1.0,
        selective_target: bool = False,
        selective_k_pairs: int = -1,
        d_geom_threshold: int = 0,
        residual_correct_lambda: float = 0.0,
        blend_cross_term: bool = False,
        syn_partition_correct: bool = False,
        y_geom_coupling: float = 0.0,
        zolbin_min_samples_leaf: int = -1,
        zolbin_n_partitions: int = -1,
        n_bins: int = 64,
        partitioner: str = "zolbin",
        reduce_method: str = "variance",
        generation_strategy: str = "epanechnikov",
        adaptive_reduce_ratio: bool = False,
        sample_block_n: int = -1,
        leave_last_block_out: bool = False,
        random_state: int = 42,
        variance_weighted: bool = True,
        n_jobs: int = -1,
        distinct_value_bins: bool = False,
        split_strategy: str = "random",
        fixed_point_histograms: bool = False,
        max_leaf_nodes: int | None = None,
        loss: str = "squared_error",
        alpha: float = 0.9,
        quantile: float = 0.5,
        power: float = 1.5,
        subsample: float = 1.0,
        max_features: float = 1.0,
        interaction_cst: object = None,
        second_order: bool = True,
        reg_lambda: float = 0.0,
        min_child_weight: float = 1.0,
        min_split_gain: float = 0.0,
        monotonic_cst: object = None,
        verbose: int = 0,
        categorical_features: object = "from_dtype",
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        warm_start: bool = False,
        importance_type: str = "gain",
    ) -> None:
        self.n_rounds = n_rounds
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.reduce_ratio = reduce_ratio
        self.expand_ratio = expand_ratio
        self.y_weight = y_weight
        self.adaptive_y_weight = adaptive_y_weight
        self.refit_interval = refit_interval
        self.auto_noise = auto_noise
        self.noise_guard = noise_guard
        self.refit_noise_floor = refit_noise_floor
        self.auto_expand = auto_expand
        self.min_train_samples = min_train_samples
        self.bandwidth = bandwidth
        self.selective_target = selective_target
        self.selective_k_pairs = selective_k_pairs
        self.d_geom_threshold = d_geom_threshold
        self.residual_correct_lambda = residual_correct_lambda
        self.blend_cross_term = blend_cross_term
        self.syn_partition_correct = syn_partition_correct
        self.y_geom_coupling = y_geom_coupling
        self.zolbin_min_samples_leaf = zolbin_min_samples_leaf
        self.zolbin_n_partitions = zolbin_n_partitions
        self.n_bins = n_bins
        self.partitioner = partitioner
        self.reduce_method = reduce_method
        self.generation_strategy = generation_strategy
        self.adaptive_reduce_ratio = adaptive_reduce_ratio
        self.sample_block_n = sample_block_n
        self.leave_last_block_out = leave_last_block_out
        self.random_state = random_state
        self.variance_weighted = variance_weighted
        self.n_jobs = n_jobs
        self.distinct_value_bins = distinct_value_bins
        self.split_strategy = split_strategy
        self.fixed_point_histograms = fixed_point_histograms
        self.max_leaf_nodes = max_leaf_nodes
        self.loss = loss
        self.alpha = alpha
        self.quantile = quantile
        self.power = power
        self.subsample = subsample
        self.max_features = max_features
        self.interaction_cst = interaction_cst
        self.second_order = second_order
        self.reg_lambda = reg_lambda
        self.min_child_weight = min_child_weight
        self.min_split_gain = min_split_gain
        self.monotonic_cst = monotonic_cst
        self.verbose = verbose
        self.categorical_features = categorical_features
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.warm_start = warm_start
        self.importance_type = importance_type

    def make_config(self, seed: Any = None) -> _vantrel_cpp.VantrelConfig:
        """The engine configuration these parameters describe, with ``seed``
        as the engine's random_state when given (else this estimator's
        random_state, or a seed drawn from it as at ``fit`` when it is None or
        a generator).

        interaction_cst becomes the engine's column index sets and
        monotonic_cst its directions per column, for the columns of the fit
        (``n_features_in_``, ``feature_names_in_``).

        Raises TypeError naming the parameter whose value the engine cannot
        take (for example a float for an int setting), and ValueError for
        interaction constraints that do not fit the columns (or need them
        before a fit).
        """
        cfg = _vantrel_cpp.VantrelConfig()
        for name in CONFIG_FIELDS:
            value = getattr(self, name)
            if name == "n_jobs" and value is None:
                value = -1  # scikit-learn's None: every core
            if name in _NONE_WHEN_UNSET and value is None:
                value = _NONE_WHEN_UNSET[name]
            if name == "random_state":
                value = self._draw_seed() if seed is None else seed
            if name == "interaction_cst":
                value = _interactions.resolve(
                    value, getattr(self, "n_features_in_", None), getattr(self, "feature_names_in_", None)
                )
            if name == "monotonic_cst":
                value = _monotonic.resolve(
                    getattr(self, name),
                    getattr(self, "n_features_in_", None),
                    getattr(self, "feature_names_in_", None),
                    type(self).__name__,
                )
            try:
                setattr(cfg, name, value)
            except TypeError:
                kind = type(getattr(cfg, name)).__name__
                raise TypeError(
                    f"{type(self).__name__}: parameter {name!r} must be of type {kind}, got {value!r}"
                ) from None
        return cfg

    def _draw_seed(self) -> Any:
        """The engine seed of one fit, as scikit-learn reads random_state: an
        int is the seed itself; None draws one from numpy's global random
        state, a RandomState or Generator from itself (so each fit differs).
        Any other value is returned for the parameter check to refuse."""
        value = self.random_state
        if isinstance(value, np.random.Generator):
            return int(value.integers(_SEED_BOUND))
        if value is None or isinstance(value, np.random.RandomState):
            return int(check_random_state(value).randint(_SEED_BOUND))
        return value

    def _encode_for_fit(self, X: npt.ArrayLike) -> tuple[Any, list[int]]:
        """X with its categorical columns coded, and their indices; sets
        ``is_categorical_`` and ``categories_``."""
        table = _tabular.read(X)
        mask = _categorical.resolve(self.categorical_features, table, type(self).__name__)
        Xe, categories = _categorical.encode(table, mask, None)
        self.is_categorical_ = mask if mask.any() else None
        self.categories_ = categories if mask.any() else None
        return Xe, np.flatnonzero(mask).tolist()

    # --- one fit, installed whole ----------------------------------------------

    def _fit_atomically(self, fit: Callable[[Any], None], continuing: bool = False) -> Any:
        """Runs ``fit(copy)`` on a fitting copy (see _fitting_copy) and makes
        what it fitted this estimator's in one step. If it raises (bad input,
        a callback, Ctrl-C), nothing is installed: the estimator stays as it
        was, unfitted or fitted on the earlier data. ``continuing``: the copy
        starts from this estimator's fit, with its own copy of the engine
        model. Returns the estimator."""
        fitting = self._fitting_copy()
        if continuing:
            with _FITTED_STATE_LOCK:
                fitted = {k: v for k, v in self.__dict__.items() if _is_fitted_attribute(k)}
            fitted["backend_"] = copy.deepcopy(fitted["backend_"])  # through the checked stored format
            fitting.__dict__.update(fitted)
        fit(fitting)
        self._install_fit(fitting)
        return self

    def _fitting_copy(self: _Estimator) -> _Estimator:
        """A new estimator with this one's parameters and none of its fitted
        attributes, for a fit to fill in. Meanwhile this estimator keeps its
        earlier fit, which predictions and pickles on other threads read (and
        which a continued fit would start from)."""
        fitting = object.__new__(type(self))
        with _FITTED_STATE_LOCK:
            fitting.__dict__.update((k, v) for k, v in self.__dict__.items() if not _is_fitted_attribute(k))
        return fitting

    def _install_fit(self, fitting: _VantrelEstimator) -> None:
        """Replaces every fitted attribute with those of ``fitting``, at once
        for readers: the earlier fit's that the new one lacks go too."""
        new = {k: v for k, v in fitting.__dict__.items() if _is_fitted_attribute(k)}
        with _FITTED_STATE_LOCK:
            earlier = [self.__dict__.pop(k) for k in [k for k in self.__dict__ if _is_fitted_attribute(k)]]
            self.__dict__.update(new)
        del earlier  # the earlier engine model is freed outside the lock

    def _snapshot(self: _Estimator) -> _Estimator:
        """A shallow copy holding one consistent state, the whole of one fit:
        what predictions read, so that a refit on another thread cannot mix
        the categories of one fit with the model of another."""
        snapshot = object.__new__(type(self))
        with _FITTED_STATE_LOCK:
            snapshot.__dict__.update(self.__dict__)
        return snapshot

    def __getstate__(self) -> dict[str, Any]:
        # A pickle holds one fit whole, also while another thread refits.
        with _FITTED_STATE_LOCK:
            return dict(self.__dict__)

    def __setstate__(self, state: dict[str, Any]) -> None:
        # An estimator pickled before a parameter existed lacks it, and gets
        # the value that does what it did then: the engine's default for an
        # engine setting (whatever the package now defaults it to), so that
        # its parameters are those of its model, else the parameter's default.
        state = dict(state)
        for name, _, default, _ in _CONFIG_TABLE + _PACKAGE_PARAMETERS + self._own_parameters:
            state.setdefault(name, None if name in _NONE_WHEN_UNSET else default)
        super().__setstate__(state)

    def _fit_keeping_state(self, fit_step: Any) -> Any:
        """Runs fit_step(), which fits this estimator in place; if it raises
        (bad input, Ctrl-C), the attributes that input validation changed are
        put back, so the estimator stays as it was: unfitted, or fitted on the
        earlier data."""
        saved = {name: self.__dict__[name] for name in _INPUT_ATTRIBUTES if name in self.__dict__}
        try:
            return fit_step()
        except BaseException:
            for name in _INPUT_ATTRIBUTES:
                self.__dict__.pop(name, None)
            self.__dict__.update(saved)
            raise

    # --- the engine fit -----------------------------------------------------------

    def _fit_backend(
        self,
        X: np.ndarray,
        y: np.ndarray,
        sample_weight: Any,
        categorical: list[int] | None = None,
        options: _FitOptions | None = None,
    ) -> None:
        """Trains a new engine model on the validated X and y (class codes for
        a classifier) and sets ``backend_`` and the attributes that tell how
        the rounds went. Runs on the fitting copy."""
        options = options if options is not None else _FitOptions(self)
        # Every parameter in its allowed range before the engine sees it: the
        # engine falls back silently or fails late on some values.
        validate_parameters(type(self).__name__, self.get_params())
        w = self._with_class_weights(validate_sample_weight(sample_weight, X.shape[0]), y)
        categorical = categorical or []
        _categorical.check_codes(X, categorical)
        seed = self._draw_seed()
        config = self.make_config(seed)
        sets = self._eval_sets(options.eval_set, options.eval_sample_weight)
        metrics = _metrics.resolve(options.eval_metric, self._task(), type(self).__name__) if sets else []
        _check_metrics_apply(metrics, sets)
        callbacks = _checked_callbacks(options.callbacks)
        early = self._early_stopping_on(X.shape[0])
        stopping: dict[str, Any] = {}
        if early and sets:
            # The engine scores the training rows (train_score_) without ever
            # stopping; the first evaluation set decides (FitMonitor).
            stopping = {"early_stopping": True, "n_iter_no_change": min(self.n_rounds + 1, 2**31 - 1),
                        "tol": float(self.tol)}
        elif early:
            X, y, w, stopping = self._split_for_early_stopping(X, y, w, seed)
        # What a warm-started fit of this model must repeat: the rows that
        # train and the seed.
        self._training_rows_setting_ = self._training_rows(X.shape[0], bool(sets))
        self._fit_seed_ = seed
        backend = self._backend_class(config)
        monitor = None
        if sets or callbacks or self.verbose:
            monitor = FitMonitor(options.estimator, self.n_rounds, sets, metrics, callbacks,
                                 (self.n_iter_no_change, float(self.tol)) if early and sets else None,
                                 self._display())
            with self._objective_on(backend):
                self._fit_monitored(backend, monitor, (X, y, w, categorical), stopping)
        else:
            with self._objective_on(backend):
                backend.fit(X, y, w, categorical, **stopping)
        self.backend_ = backend
        self._set_fitted_rounds()
        self._set_monitoring_results(monitor, early, bool(sets))

    def _with_class_weights(self, w: np.ndarray | None, y: np.ndarray) -> np.ndarray | None:
        """The row weights of a fit on targets y (class codes for a
        classifier) given the validated sample weights w."""
        return w

    @contextlib.contextmanager
    def _objective_on(self, backend: Backend) -> Iterator[None]:
        """The engine model with this estimator's custom objective, if any,
        for the duration of one fit."""
        yield

    def _display(self) -> RoundProgress | RoundLog | None:
        label = f"{type(self).__name__} fit"
        if int(self.verbose) >= 2:
            return RoundLog(self.n_rounds, label=label)
        return RoundProgress(self.n_rounds, label=label) if self.verbose else None

    def _fit_monitored(
        self, backend: Backend, monitor: FitMonitor, data: tuple[Any, ...], stopping: dict[str, Any]
    ) -> None:
        """The engine fit with the monitor watching every round; the display
        ends by saying when and why the fit stopped."""
        display = monitor.display
        summary = None  # a failed fit says why in its exception
        try:
            X, y, w, categorical = data
            arguments: dict[str, Any] = {
                **stopping,
                "eval_sets": [s.X for s in monitor.sets],
                "on_round": monitor.on_round,
                "progress": display if isinstance(display, RoundProgress) else None,
            }
            backend.fit_monitored(X, y, w, categorical, **arguments)
            done = backend.n_rounds_fitted()
            if done < self.n_rounds:
                reason = monitor.stop_reason
                if reason is None:  # the engine's own early stopping
                    scored = "validation" if "X_val" in stopping else "training"
                    reason = f"no improvement of the {scored} loss in {self.n_iter_no_change} rounds"
                summary = f"stopped early at round {done} of {self.n_rounds}: {reason}"
        finally:
            if display is not None:
                display.close(summary)

    def _set_monitoring_results(self, monitor: FitMonitor | None, early: bool, with_sets: bool) -> None:
        self.evals_result_ = monitor.evals_result if monitor is not None else {}
        if early and with_sets and monitor is not None:
            self.validation_score_ = np.asarray(monitor.first_scores, dtype=np.float64)
        best = monitor.best_iteration() if monitor is not None else None
        if best is None and early:
            scores = self.validation_score_ if self.validation_score_.size else self.train_score_
            best = best_round(scores[1:], higher_better=True)
        if best is not None:
            self.best_iteration_ = best

    def _eval_sets(self, eval_set: Any, eval_sample_weight: Any) -> list[EvalSet]:
        """The evaluation sets of eval_set, named valid_0, valid_1, ...: X
        coded and checked as for predict, y as the fit's targets, the weights
        as sample_weight. Raises ValueError naming the set at fault."""
        if eval_set is None:
            if eval_sample_weight is not None:
                raise ValueError("eval_sample_weight is given without eval_set")
            return []
        pairs = [eval_set] if isinstance(eval_set, tuple) else eval_set
        if not isinstance(pairs, (list, tuple)):
            raise ValueError(f"eval_set must be a list of (X, y) pairs, got {type(eval_set).__name__}")
        weights = [None] * len(pairs) if eval_sample_weight is None else eval_sample_weight
        if not isinstance(weights, (list, tuple)) or len(weights) != len(pairs):
            raise ValueError(
                f"eval_sample_weight must be a list of one entry (weights or None) per evaluation set, {len(pairs)}"
            )
        sets = []
        for i, (pair, w) in enumerate(zip(pairs, weights)):
            where = f"eval_set[{i}]"
            if not isinstance(pair, (tuple, list)) or len(pair) != 2:
                raise ValueError(f"{where} must be a pair (X, y)")
            try:
                Xs = self._validate_for_predict(pair[0])
                ys = self._eval_targets(pair[1])
                if ys.shape[0] != Xs.shape[0]:
                    raise ValueError(f"y has {ys.shape[0]} entries but X has {Xs.shape[0]} rows")
                ws = validate_sample_weight(w, Xs.shape[0])
            except ValueError as error:
                raise ValueError(f"{where}: {error}") from error
            sets.append(EvalSet(f"valid_{i}", Xs, ys, ws))
        return sets

    def _eval_targets(self, y: npt.ArrayLike) -> np.ndarray:
        """The targets of an evaluation set as the metrics read them."""
        raise NotImplementedError

    def _task(self) -> str:
        raise NotImplementedError

    def _early_stopping_on(self, n_samples: int) -> bool:
        setting: Any = self.early_stopping  # a bool or "auto"
        if isinstance(setting, str):
            return n_samples > _AUTO_EARLY_STOPPING_ROWS
        return bool(setting)

    def _split_for_early_stopping(
        self, X: np.ndarray, y: np.ndarray, w: np.ndarray | None, seed: int
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray | None, dict[str, Any]]:
        """The training part of (X, y, w) and the engine's early-stopping
        arguments: a split off validation_fraction of the rows seeded by the
        fit's seed (stratified for classifiers), or the training rows
        themselves."""
        stopping: dict[str, Any] = {
            "early_stopping": True,
            "n_iter_no_change": self.n_iter_no_change,
            "tol": float(self.tol),
        }
        if self.validation_fraction is None:
            return X, y, w, stopping
        rows = np.arange(X.shape[0])
        stratify = y if isinstance(self, ClassifierMixin) else None
        train, val = train_test_split(rows, test_size=self.validation_fraction, random_state=seed, stratify=stratify)
        train, val = np.sort(train), np.sort(val)
        if w is not None:
            # Either side of weight 0 has no score to watch or nothing to fit.
            for part, name in ((val, "held out for early stopping"), (train, "left for training")):
                if not (w[part] > 0).any():
                    raise ValueError(
                        f"every row {name} (validation_fraction={self.validation_fraction}) has "
                        "sample_weight 0; give some of them weight, change validation_fraction or "
                        "random_state, or set validation_fraction=None to score the training rows"
                    )
        stopping.update(
            X_val=X[val],
            y_val=y[val],
            sample_weight_val=None if w is None else w[val],
        )
        return X[train], y[train], None if w is None else w[train], stopping

    def _training_rows(self, n_samples: int, with_sets: bool = False) -> tuple[bool, Any]:
        """What decides the rows the engine trains on: a split for early
        stopping or none (also when the first evaluation set scores it) and,
        with a split, the share held out."""
        split = self._early_stopping_on(n_samples) and not with_sets
        return split, (self.validation_fraction if split else None)

    # --- warm start: continuing a fitted model ---------------------------------

    def _warm_starts(self) -> bool:
        return bool(getattr(self, "warm_start", False)) and hasattr(self, "backend_")

    def _continue_fit(self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: Any, options: _FitOptions) -> None:
        """Adds rounds to the fitted model until it holds n_rounds, on X and y
        as the fit continued took them: the same columns (and names), the
        same categorical columns with categories it saw, the same classes,
        the same seed and the same rows for early stopping. The engine
        refuses changed settings other than those warm_start names. Runs on
        a fitting copy that holds a copy of the engine model, so nothing
        changes when a check or the engine fails."""
        name = type(self).__name__
        validate_parameters(name, self.get_params())
        if options.eval_set is not None or options.callbacks:
            raise ValueError(
                "eval_set and callbacks are not available when warm_start=True continues a fitted model; "
                "score the continued model with staged_predict, or fit anew with warm_start=False"
            )
        held = self.backend_.n_rounds_fitted()
        if self.n_rounds < held:
            raise ValueError(
                f"n_rounds={self.n_rounds} must be larger than or equal to n_iter_={held} when warm_start=True"
            )
        validate_data(self, X, reset=False, skip_check_array=True)  # column count and names
        Xe, categorical = self._encode_for_continuing(X)
        classify = isinstance(self, ClassifierMixin)
        Xv, yv = validate_data(
            self,
            Xe,
            y,
            reset=False,
            dtype=_ENGINE_DTYPES,
            y_numeric=not classify,
            ensure_min_samples=2,
            ensure_all_finite="allow-nan",
        )
        if classify:
            check_classification_targets(yv)
            classes, yv = np.unique(yv, return_inverse=True)
            if not np.array_equal(classes, self.classes_):
                raise ValueError(
                    f"y holds the classes {classes.tolist()!r} but the fit continued had "
                    f"{self.classes_.tolist()!r}; a warm start keeps the classes"
                )
        yv = np.asarray(yv, dtype=np.float64)
        w = self._with_class_weights(validate_sample_weight(sample_weight, Xv.shape[0]), yv)
        _categorical.check_codes(Xv, categorical)
        rows = self._training_rows(Xv.shape[0])
        if rows != getattr(self, "_training_rows_setting_", rows):
            raise ValueError(
                "early_stopping and validation_fraction decide which rows train, so they cannot change "
                "between warm-started fits"
            )
        stopping: dict[str, Any] = {}
        # An int random_state is the seed (the engine refuses another than the
        # fit continued's); None or a generator drew one, which goes on.
        drawn = self.random_state is None or isinstance(self.random_state, (np.random.RandomState, np.random.Generator))
        seed = getattr(self, "_fit_seed_", self.random_state) if drawn else self.random_state
        if rows[0]:
            Xv, yv, w, stopping = self._split_for_early_stopping(Xv, yv, w, seed)
        progress = RoundProgress(self.n_rounds, label=f"{name} fit") if self.verbose else None
        try:
            with self._objective_on(self.backend_):
                self.backend_.fit_more(Xv, yv, self.make_config(seed), progress, w, categorical, **stopping)
        finally:
            if progress is not None:
                progress.close()
        self._set_fitted_rounds()

    def _encode_for_continuing(self, X: npt.ArrayLike) -> tuple[Any, list[int]]:
        """X coded by the categories of the fit continued, and the indices of
        its categorical columns; ValueError when those columns or their
        kinds differ, or a column holds a category that fit did not see."""
        table = _tabular.read(X)
        mask = _categorical.resolve(self.categorical_features, table, type(self).__name__)
        fitted = getattr(self, "is_categorical_", None)
        if fitted is None:
            fitted = np.zeros(self.n_features_in_, dtype=bool)
        if not np.array_equal(mask, fitted):
            raise ValueError(
                f"categorical_features gives the columns {np.flatnonzero(mask).tolist()} but the fit continued "
                f"had {np.flatnonzero(fitted).tolist()}; a warm start keeps the categorical columns"
            )
        if not mask.any():
            return _categorical.encode(table, mask, None)[0], []
        _, seen = _categorical.encode(table, mask, None)
        fitted_categories = self.categories_ or []  # set whenever a column was categorical
        for j, new, known in zip(np.flatnonzero(mask).tolist(), seen, fitted_categories):
            if (new is None) != (known is None):
                raise ValueError(f"categorical column {j} holds other kinds of values than at the fit continued")
            known_set = set() if known is None else set(known.tolist())
            unknown = [] if new is None else [v for v in new.tolist() if v not in known_set]
            if unknown:
                raise ValueError(
                    f"categorical column {j} holds {unknown[0]!r}, a category the fit continued did not see"
                )
        Xe, _ = _categorical.encode(table, mask, self.categories_)
        return Xe, np.flatnonzero(mask).tolist()

    def _set_fitted_rounds(self) -> None:
        """The attributes that tell how the rounds went, as scikit-learn's
        histogram gradient boosting names them."""
        self.n_iter_ = self.backend_.n_rounds_fitted()
        self.train_score_ = np.asarray(self.backend_.train_score(), dtype=np.float64)
        self.validation_score_ = np.asarray(self.backend_.validation_score(), dtype=np.float64)

    # --- predictions ---------------------------------------------------------------

    def _staged_raw(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Raw scores after each round, (n,) or (n, K): the base scores plus
        the rounds so far, added in the engine's order, so the last stage is
        bit for bit the prediction's. Called on a snapshot."""
        Xv = self._validate_for_predict(X)
        base = np.asarray(self.backend_.base_scores(), dtype=np.float64)
        raw = np.empty((Xv.shape[0], base.size)) if base.size > 1 else np.empty(Xv.shape[0])
        raw[...] = base if base.size > 1 else base[0]
        for r in range(self.backend_.n_rounds_fitted()):
            raw = raw + self.backend_.round_output(Xv, r)
            yield raw

    def _validate_for_predict(self, X: npt.ArrayLike) -> np.ndarray:
        check_is_fitted(self)
        table = _tabular.read(X)
        mask = getattr(self, "is_categorical_", None)  # absent from models pickled before categories
        if table.columns is not None and (table.passthrough is None or mask is not None):
            # Width and feature names first, as scikit-learn checks them, before
            # the columns are read by position; the warnings come once, below.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                validate_data(self, _tabular.header(table), reset=False, skip_check_array=True)
            if mask is None:
                X, _ = _categorical.encode(table, np.zeros(len(table.columns), dtype=bool), [])
            else:
                X, _ = _categorical.encode(table, mask, self.categories_)
        Xv: np.ndarray = validate_data(
            self, X, dtype=_ENGINE_DTYPES, reset=False, ensure_all_finite="allow-nan"
        )
        return Xv

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True  # NaN in X is a missing value
        tags.input_tags.sparse = True  # densified; an implicit cell is a zero
        return tags

    @property
    def feature_importances_(self) -> np.ndarray:
        """Importance of every feature, shape (n_features_in_,), by
        ``importance_type``: "gain", the mean over the trees of each tree's
        normalised split gains, summing to 1 (zeros when no tree split); or
        "split", how many splits of all the trees test each feature. Both
        credit noise features with the splits random thresholds give them
        (see ``importance_type``)."""
        check_is_fitted(self)
        validate_parameters(type(self).__name__, {"importance_type": self.importance_type})
        fitted = self._snapshot()
        if self.importance_type == "split":
            return _explain.split_counts(fitted.backend_, fitted.n_features_in_)
        return fitted.backend_.feature_importances()

    def _explained(self, X: npt.ArrayLike, pred_leaf: bool, pred_contrib: bool) -> np.ndarray:
        """predict's pred_leaf and pred_contrib outputs, on a snapshot."""
        if pred_leaf and pred_contrib:
            raise ValueError("pred_leaf and pred_contrib cannot both be True")
        fitted = self._snapshot()
        Xv = fitted._validate_for_predict(X)
        if pred_leaf:
            leaves: np.ndarray = fitted.backend_.predict_leaf_indices(Xv)
            return leaves
        return _explain.contributions(fitted.backend_, Xv)

    def apply(self, X: npt.ArrayLike) -> np.ndarray:
        """Leaf index (0 .. leaves - 1 of its tree) each row reaches in each
        round's tree: shape (n_samples, n_iter_), or (n_samples, n_iter_,
        n_classes) with one tree per class and round."""
        fitted = self._snapshot()
        Xv = fitted._validate_for_predict(X)
        leaves: np.ndarray = fitted.backend_.predict_leaf_indices(Xv)
        k = fitted.backend_.n_outputs()
        return leaves if k == 1 else leaves.reshape(leaves.shape[0], -1, k)

    def to_shap(self) -> dict[str, Any]:
        """The model in the dictionary form of a tree ensemble that
        ``shap.TreeExplainer`` accepts (``shap.TreeExplainer(model.to_shap())``),
        explaining raw scores: its ``shap_values`` equal the first d columns
        of ``predict(X, pred_contrib=True)`` and its ``expected_value`` the
        last. Models with categorical splits raise ValueError (shap's form
        holds threshold tests only)."""
        fitted = self._snapshot()
        check_is_fitted(fitted)
        return _explain.shap_model(fitted.backend_, fitted.n_features_in_)

    def _compute_partial_dependence_recursion(self, grid: Any, target_features: Any) -> np.ndarray:
        """Partial dependence of the raw scores on ``target_features`` at the
        rows of ``grid``, shape (n_outputs, n_points): what
        ``sklearn.inspection.partial_dependence(method="recursion")`` calls.
        Each tree holds the listed features at the grid point and averages
        over the others by the training weight through each side of their
        splits, so no pass over X is made. It equals the "brute" method on the
        training rows of a direct-mode fit without weights whenever the
        listed features are independent of the others there; in the default
        mode the weights are those of the resampled rows the trees grew on."""
        fitted = self._snapshot()
        check_is_fitted(fitted)
        return _explain.partial_dependence_recursion(fitted.backend_, grid, target_features)

    # --- saving, inspecting and serving (the text form lives in _text_model) ----

    def to_json(self, indent: int | None = None) -> str:
        """The fitted estimator as a JSON document of the versioned schema in
        ``vantrel._text_model`` (parameters, fitted attributes, every engine
        setting, bin edges, categories and every tree's nodes). Doubles are
        written exactly, so ``from_json`` predicts bit for bit the same."""
        return _text_model.to_json(self, indent)

    @classmethod
    def from_json(cls: type[_Estimator], text: str | bytes) -> _Estimator:
        """A new fitted estimator from ``to_json``'s text. Every value is
        checked as loading a pickle checks it; ValueError names the first
        fault (unknown schema version, wrong types, bad values)."""
        loaded: _Estimator = _text_model.from_json(cls, text)
        return loaded

    def save_model(self, path: Any, indent: int | None = None) -> None:
        """Writes ``to_json()`` to the file ``path``."""
        _text_model.save_model(self, path, indent)

    def load_model(self: _Estimator, path: Any) -> _Estimator:
        """Replaces this estimator's parameters and fit with those saved by
        ``save_model`` in the file ``path``; unchanged when the file is
        refused. Returns the estimator."""
        loaded: _Estimator = _text_model.load_model(self, path)
        return loaded

    def trees_to_dataframe(self) -> Any:
        """One pandas row per node of every tree, as LightGBM's
        ``trees_to_dataframe`` (see ``vantrel._text_model.trees_to_dataframe``)."""
        return _text_model.trees_to_dataframe(self)

    def to_treelite(self) -> Any:
        """The model as a ``treelite.Model`` (treelite 4 needed), predicting
        the raw scores (``predict`` / ``decision_function`` before the link)
        within rounding; models with categorical columns are refused."""
        from . import _treelite

        return _treelite.to_treelite(self)


class _FitOptions:
    """The monitoring arguments of one ``fit`` call, and the estimator it was
    called on (the one callbacks see)."""

    def __init__(
        self,
        estimator: Any,
        eval_set: Any = None,
        eval_sample_weight: Any = None,
        eval_metric: Any = None,
        callbacks: Any = None,
    ) -> None:
        self.estimator = estimator
        self.eval_set = eval_set
        self.eval_sample_weight = eval_sample_weight
        self.eval_metric = eval_metric
        self.callbacks = callbacks


def _check_metrics_apply(metrics: list[Any], sets: list[EvalSet]) -> None:
    """auc needs both classes in every evaluation set."""
    if not any(isinstance(m, _metrics.Metric) and m.name == "auc" for m in metrics):
        return
    for s in sets:
        weight = np.ones(s.y.size) if s.w is None else s.w
        if not ((weight[s.y == 1] > 0).any() and (weight[s.y == 0] > 0).any()):
            raise ValueError(f"eval_set[{s.name[6:]}] holds one class only; auc needs both")


def _checked_callbacks(callbacks: Any) -> list[Callable[..., Any]]:
    if callbacks is None:
        return []
    if not isinstance(callbacks, (list, tuple)) or not all(callable(c) for c in callbacks):
        raise TypeError(f"callbacks must be a list of callables, got {callbacks!r}")
    return list(callbacks)


def _fit_doc(summary: str, default: str, names: str, y_pred: str) -> str:
    """fit's docstring: the summary, then its monitoring arguments."""
    entries = [
        ("eval_set : list of (X, y) pairs, optional",
         "Evaluation sets (any input fit takes), scored after every round as valid_0, valid_1, ... in "
         "evals_result_; with early stopping the first one decides, instead of a split of X."),
        ("eval_sample_weight : list of array-like or None, optional", "Row weights of each evaluation set."),
        ("eval_metric : str, callable or list of them, optional",
         f"What evals_result_ records (by default {default}): {names}, or func(y_true, y_pred) or "
         "func(y_true, y_pred, weight) returning (name, value, is_higher_better) or a list of them, as LightGBM's; "
         f"y_pred is {y_pred}. The first one is what early stopping on the first set watches."),
        ("callbacks : list of callables, optional",
         "Each is called as callback(env) after every round, env a vantrel.CallbackEnv (the round, the scores so "
         "far, the estimator); returning True ends the fit with the rounds so far, raising abandons it and leaves "
         "the estimator as it was. See vantrel.log_evaluation and vantrel.early_stopping."),
    ]
    text = textwrap.fill(summary, width=78, subsequent_indent=" " * 8) + "\n\n"
    for head, body in entries:
        text += f"        {head}\n" + textwrap.fill(body, width=78, initial_indent=" " * 12,
                                                     subsequent_indent=" " * 12) + "\n"
    note = ("A refit is atomic for other threads: until it ends, they predict from and pickle the earlier fit "
            "whole.")
    return text + "\n" + textwrap.fill(note, width=78, initial_indent=" " * 8, subsequent_indent=" " * 8) + "\n"


class VantrelRegressor(RegressorMixin, _VantrelEstimator):
    _backend_class = _vantrel_cpp.CppVantrelRegressor
    backend_: _vantrel_cpp.CppVantrelRegressor
    _own_parameters = _REGRESSOR_PARAMETERS

    # The shared parameters, then objective (the signature scikit-learn
    # reads is set below the class).
    def __init__(self, *, objective: object = None, **params: Any) -> None:
        type(self)._shared_init(self, **params)
        self.objective = objective

    def make_config(self, seed: Any = None) -> _vantrel_cpp.VantrelConfig:
        cfg = super().make_config(seed)
        if getattr(self, "objective", None) is not None:
            if self.loss != "squared_error":
                raise ValueError(
                    f"objective replaces loss: give one of them (loss={self.loss!r} with a custom objective)"
                )
            cfg.loss = "custom"
        return cfg

    make_config.__doc__ = _VantrelEstimator.make_config.__doc__

    def _early_stopping_on(self, n_samples: int) -> bool:
        # A custom objective gives the engine no loss to score held-out rows
        # by: "auto" leaves early stopping off, True needs an eval_set.
        if getattr(self, "objective", None) is not None and isinstance(self.early_stopping, str):
            return False
        return super()._early_stopping_on(n_samples)

    @contextlib.contextmanager
    def _objective_on(self, backend: Backend) -> Iterator[None]:
        objective = getattr(self, "objective", None)
        if objective is None:
            yield
            return
        assert isinstance(backend, _vantrel_cpp.CppVantrelRegressor)
        backend.set_objective(_checked_objective(objective))
        try:
            yield
        finally:
            backend.set_objective(None)

    def fit(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        sample_weight: npt.ArrayLike | None = None,
        *,
        eval_set: Sequence[tuple[Any, Any]] | None = None,
        eval_sample_weight: Sequence[Any] | None = None,
        eval_metric: Any = None,
        callbacks: Sequence[Callable[..., Any]] | None = None,
    ) -> VantrelRegressor:
        options = _FitOptions(self, eval_set, eval_sample_weight, eval_metric, callbacks)
        continuing = self._warm_starts()
        fitted: VantrelRegressor = self._fit_atomically(
            (lambda fitting: fitting._continue_fit(X, y, sample_weight, options))
            if continuing
            else (lambda fitting: fitting._fit_arrays(X, y, sample_weight, options)),
            continuing,
        )
        return fitted

    fit.__doc__ = _fit_doc(
        "Fits the ensemble to X (n_samples, n_features) and real targets y (n_samples,). NaN in X marks a "
        "missing value. sample_weight (n_samples,), when given, weights the rows (>= 0, not all 0). Returns "
        "the estimator.",
        default='"l2"',
        names='"l2" (mean squared error), "l1" (mean absolute error), "rmse"',
        y_pred="the predictions",
    )

    def _fit_arrays(self, X: Any, y: Any, sample_weight: Any, options: _FitOptions) -> None:
        """fit's work, on the fitting copy."""
        if getattr(self, "objective", None) is not None and self.early_stopping is True and not options.eval_set:
            raise ValueError(
                "early_stopping=True with a custom objective needs an eval_set (and an eval_metric) to score: "
                "the objective gives no loss to score held-out rows by"
            )
        Xe, categorical = self._encode_for_fit(X)
        Xv, yv = validate_data(
            self,
            Xe,
            y,
            dtype=_ENGINE_DTYPES,
            y_numeric=True,
            ensure_min_samples=2,
            ensure_all_finite="allow-nan",
        )
        self._fit_backend(Xv, np.asarray(yv, dtype=np.float64), sample_weight, categorical, options)

    def _eval_targets(self, y: npt.ArrayLike) -> np.ndarray:
        values: np.ndarray = column_or_1d(y, dtype=np.float64)
        if not np.isfinite(values).all():
            raise ValueError("y contains NaN or infinity")
        return values

    def _task(self) -> str:
        if self.loss in _LOG_LINK_LOSSES and getattr(self, "objective", None) is None:
            return _metrics.LOG_REGRESSION
        return _metrics.REGRESSION

    def predict(
        self, X: npt.ArrayLike, *, raw_score: bool = False, pred_leaf: bool = False, pred_contrib: bool = False
    ) -> np.ndarray:
        """Predicted values, shape (n_samples,): for the log-link losses
        (poisson, gamma, tweedie) the mean exp(raw score), with ``raw_score``
        the raw score itself (the same for the other losses). With
        ``pred_leaf`` the leaf index each row reaches in each tree,
        (n_samples, n_iter_); with ``pred_contrib`` each feature's
        contribution (exact path-dependent TreeSHAP values) and last the
        expected value, (n_samples, n_features_in_ + 1), each row summing to
        the raw score."""
        if pred_leaf or pred_contrib:
            return self._explained(X, pred_leaf, pred_contrib)
        fitted = self._snapshot()
        Xv = fitted._validate_for_predict(X)
        if raw_score:
            return fitted.backend_.predict_raw(Xv)
        return fitted.backend_.predict(Xv)

    def staged_predict(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Predicted values after each round, shape (n_samples,) each; the
        last equals ``predict`` (for the log-link losses up to the rounding
        of NumPy's exp)."""
        fitted = self._snapshot()
        log_link = fitted.backend_.loss() in _LOG_LINK_LOSSES
        for raw in fitted._staged_raw(X):
            yield np.exp(raw) if log_link else raw


class VantrelClassifier(ClassifierMixin, _VantrelEstimator):
    _backend_class = _vantrel_cpp.CppVantrelClassifier
    backend_: _vantrel_cpp.CppVantrelClassifier
    classes_: np.ndarray
    _own_parameters = _CLASSIFIER_PARAMETERS

    # The shared parameters, then class_weight (the signature scikit-learn
    # reads is set below the class).
    def __init__(self, *, class_weight: object = None, **params: Any) -> None:
        type(self)._shared_init(self, **params)
        self.class_weight = class_weight

    def _with_class_weights(self, w: np.ndarray | None, y: np.ndarray) -> np.ndarray | None:
        """w times the weight class_weight gives each row's class (y holds
        class codes, positions in classes_), as scikit-learn's
        compute_sample_weight gives them."""
        if self.class_weight is None:
            return w
        codes = y.astype(np.intp)
        if isinstance(self.class_weight, dict):
            per_class = _class_weight_table(self.class_weight, self.classes_)
        else:  # "balanced", as validated
            per_class = codes.size / (self.classes_.size * np.bincount(codes, minlength=self.classes_.size))
        factors = per_class[codes]
        return factors if w is None else w * factors

    def fit(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        sample_weight: npt.ArrayLike | None = None,
        *,
        eval_set: Sequence[tuple[Any, Any]] | None = None,
        eval_sample_weight: Sequence[Any] | None = None,
        eval_metric: Any = None,
        callbacks: Sequence[Callable[..., Any]] | None = None,
    ) -> VantrelClassifier:
        options = _FitOptions(self, eval_set, eval_sample_weight, eval_metric, callbacks)
        continuing = self._warm_starts()
        fitted: VantrelClassifier = self._fit_atomically(
            (lambda fitting: fitting._continue_fit(X, y, sample_weight, options))
            if continuing
            else (lambda fitting: fitting._fit_arrays(X, y, sample_weight, options)),
            continuing,
        )
        return fitted

    fit.__doc__ = _fit_doc(
        "Fits the ensemble to X (n_samples, n_features) and labels y (n_samples,) of two or more classes of any "
        "kind (numbers, strings, booleans); classes_ holds them sorted, position k is the engine's class code k. "
        "NaN in X marks a missing value. sample_weight (n_samples,), when given, weights the rows (>= 0, not all "
        "0). Returns the estimator.",
        default='"binary_logloss" or "multi_logloss"',
        names='"binary_logloss", "binary_error" and "auc" for two classes, "multi_logloss" and "multi_error" for '
        "more (an error is the share of rows predict gets wrong)",
        y_pred="P(classes_[1]) for two classes, else the (n, K) probabilities, and y_true the class codes "
        "(positions in classes_)",
    )

    def _fit_arrays(self, X: Any, y: Any, sample_weight: Any, options: _FitOptions) -> None:
        """fit's work, on the fitting copy."""
        Xe, categorical = self._encode_for_fit(X)
        Xv, yv = validate_data(
            self,
            Xe,
            y,
            dtype=_ENGINE_DTYPES,
            ensure_min_samples=2,
            ensure_all_finite="allow-nan",
        )
        check_classification_targets(yv)
        classes, encoded = np.unique(yv, return_inverse=True)
        if classes.size < 2:
            raise ValueError(f"y holds a single class ({classes[0]!r}); two classes are needed")
        self.classes_ = classes
        self._fit_backend(Xv, encoded.astype(np.float64), sample_weight, categorical, options)

    def _eval_targets(self, y: npt.ArrayLike) -> np.ndarray:
        labels = column_or_1d(y)
        try:
            known = np.isin(labels, self.classes_)
        except TypeError:  # labels of another kind than the classes
            known = np.zeros(labels.shape[0], dtype=bool)
        if not known.all():
            unseen = list(dict.fromkeys(labels[~known].tolist()))[:5]
            raise ValueError(f"y holds labels that are not classes of the training y: {unseen}")
        codes: np.ndarray = np.searchsorted(self.classes_, labels)
        return codes

    def _task(self) -> str:
        return _metrics.BINARY if self.classes_.size == 2 else _metrics.MULTICLASS

    def predict(self, X: npt.ArrayLike, *, pred_leaf: bool = False, pred_contrib: bool = False) -> np.ndarray:
        """Predicted labels, taken from ``classes_``, shape (n_samples,). With
        ``pred_leaf`` the leaf index each row reaches in each tree,
        (n_samples, n_iter_ x K) with K trees per round (1 for two classes),
        rounds in order and classes in order within a round; with
        ``pred_contrib`` the features' contributions to the raw scores
        (``decision_function``) and last the expected value: (n_samples,
        n_features_in_ + 1) for two classes, (n_samples, n_classes,
        n_features_in_ + 1) for more, each row (per class) summing to the raw
        score."""
        if pred_leaf or pred_contrib:
            return self._explained(X, pred_leaf, pred_contrib)
        fitted = self._snapshot()
        Xv = fitted._validate_for_predict(X)
        labels: np.ndarray = fitted.classes_[fitted.backend_.predict(Xv)]
        return labels

    def predict_proba(self, X: npt.ArrayLike) -> np.ndarray:
        """Class probabilities, shape (n_samples, n_classes), columns in the
        order of ``classes_``, rows summing to 1."""
        fitted = self._snapshot()
        Xv = fitted._validate_for_predict(X)
        return fitted.backend_.predict_proba(Xv)

    def decision_function(self, X: npt.ArrayLike) -> np.ndarray:
        """Raw scores: shape (n_samples,) for two classes (log-odds of
        ``classes_[1]``), (n_samples, n_classes) of softmax scores otherwise."""
        fitted = self._snapshot()
        Xv = fitted._validate_for_predict(X)
        return fitted.backend_.decision_function(Xv)

    def predict_log_proba(self, X: npt.ArrayLike) -> np.ndarray:
        """Logarithm of ``predict_proba``, computed from the raw scores so
        that tiny probabilities keep their digits."""
        return _log_proba(self.decision_function(X))

    def staged_predict(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Predicted labels after each round; the last equals ``predict``."""
        fitted = self._snapshot()
        for raw in fitted._staged_raw(X):
            yield fitted.classes_[_vantrel_cpp.labels_from_raw(raw)]

    def staged_predict_proba(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Class probabilities after each round; the last equals ``predict_proba``."""
        for raw in self._snapshot()._staged_raw(X):
            yield _vantrel_cpp.probabilities_from_raw(raw)

    def staged_decision_function(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Raw scores after each round; the last equals ``decision_function``."""
        yield from self._snapshot()._staged_raw(X)


_LOG_LINK_LOSSES = ("poisson", "gamma", "tweedie")


def _checked_objective(objective: Callable[..., Any]) -> Callable[[np.ndarray, np.ndarray], tuple[Any, Any]]:
    """objective wrapped so that a result the engine cannot use raises a
    ValueError saying what was wrong."""

    def checked(y_true: np.ndarray, y_pred: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        result = objective(y_true, y_pred)
        if not isinstance(result, tuple) or len(result) != 2:
            raise ValueError(f"the objective must return a tuple (grad, hess); got {type(result).__name__}")
        arrays = []
        for name, values in zip(("grad", "hess"), result):
            try:
                a = np.asarray(values, dtype=np.float64)
            except (TypeError, ValueError):
                raise ValueError(f"the objective's {name} must be an array of numbers") from None
            if a.shape != y_true.shape:
                raise ValueError(f"the objective's {name} has shape {a.shape}; expected {y_true.shape}")
            if not np.isfinite(a).all():
                raise ValueError(f"the objective's {name} contains NaN or infinity")
            arrays.append(a)
        if (arrays[1] < 0).any():
            raise ValueError("the objective's hess must be >= 0")
        return arrays[0], arrays[1]

    return checked


def _class_weight_table(class_weight: dict[Any, Any], classes: np.ndarray) -> np.ndarray:
    """The weight of every class of ``classes`` under the dict class_weight
    (1 for a class it does not name); ValueError for a key that is no class
    or a weight that is not a finite number >= 0."""
    known = dict.fromkeys(classes.tolist())
    unknown = [key for key in class_weight if key not in known]
    if unknown:
        raise ValueError(
            f"class_weight names {unknown[:5]!r}, which are not classes of y (the classes are "
            f"{classes.tolist()[:10]!r})"
        )
    table = np.ones(classes.size)
    for k, label in enumerate(classes.tolist()):
        if label not in class_weight:
            continue
        weight = class_weight[label]
        if isinstance(weight, (bool, np.bool_)) or not isinstance(weight, (int, float, np.integer, np.floating)):
            raise ValueError(f"class_weight[{label!r}] must be a number, got {weight!r}")
        if not (math.isfinite(weight) and weight >= 0):
            raise ValueError(f"class_weight[{label!r}] must be finite and >= 0, got {weight!r}")
        table[k] = weight
    return table


def _log_proba(raw: np.ndarray) -> np.ndarray:
    """Log-probabilities of raw scores: [log(1 - p), log p] with p the
    logistic of a 1-D raw score, or the log-softmax of each row."""
    if raw.ndim == 1:
        return np.column_stack([-np.logaddexp(0.0, raw), -np.logaddexp(0.0, -raw)])
    top = raw.max(axis=1, keepdims=True)
    log_proba: np.ndarray = raw - top - np.log(np.exp(raw - top).sum(axis=1, keepdims=True))
    return log_proba


def _with_own_signature(cls: type, own: tuple[tuple[str, str, Any, str], ...]) -> None:
    """Gives cls.__init__ the shared parameters' signature followed by its own
    keyword-only parameters, which scikit-learn's get_params reads."""
    shared = inspect.signature(_VantrelEstimator.__init__)
    setattr(
        cls.__init__,
        "__signature__",
        shared.replace(
            parameters=[
                *shared.parameters.values(),
                *(inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default, annotation=type_name)
                  for name, type_name, default, _ in own),
            ]
        ),
    )


VantrelRegressor.__doc__ = _with_parameters(
    """Gradient-boosted trees for regression (squared error, or the loss
    ``loss`` names, or a custom ``objective``), trained on a geometry-aware
    resampling of the data.

    {parameters}
    Attributes
    ----------
    backend_ : _vantrel_cpp.CppVantrelRegressor
        The fitted engine model (diagnostics such as ``rho_trace()``).
    n_features_in_ : int
    feature_names_in_ : ndarray of str, only when X had string column names
    feature_importances_ : ndarray of shape (n_features_in_,)
    is_categorical_ : ndarray of bool of shape (n_features_in_,), or None
        Which columns were fitted as categorical; None when none was.
    categories_ : list, or None
        Per categorical column, the categories its codes index (an array), or
        None for a column of integer codes; None without categorical columns.
    n_iter_ : int
        Boosting rounds the model holds (fewer than n_rounds when early
        stopping or a callback ended the fit).
    train_score_ : ndarray of shape (n_iter_ + 1,)
        Negative mean loss of the training rows before the first round and
        after each round, for the loss fitted (half the squared error; for
        poisson, gamma and tweedie the half deviance without its terms in y
        alone, as HistGradientBoosting reports it; half the squared error
        with a custom objective); empty without early stopping.
    validation_score_ : ndarray of shape (n_iter_ + 1,)
        What early stopping watched, before the first round and after each
        round, higher being better: the same negative mean loss of the
        held-out rows, or with ``eval_set`` the first metric of the first
        evaluation set (negated for a loss or error); empty without early
        stopping or with validation_fraction=None and no ``eval_set``.
    {monitoring}
    """,
    metric="l2",
    own=_REGRESSOR_PARAMETERS,
)

_with_own_signature(VantrelRegressor, _REGRESSOR_PARAMETERS)

VantrelClassifier.__doc__ = _with_parameters(
    """Gradient-boosted trees for classification (log loss for two classes,
    softmax cross-entropy with one tree per class and round for more),
    trained on a geometry-aware resampling of the data.

    {parameters}
    Attributes
    ----------
    backend_ : _vantrel_cpp.CppVantrelClassifier
        The fitted engine model.
    classes_ : ndarray of shape (n_classes,)
        The labels, sorted; ``predict_proba`` columns follow this order.
    n_iter_ : int
        Boosting rounds the model holds (fewer than n_rounds when early
        stopping or a callback ended the fit).
    train_score_ : ndarray of shape (n_iter_ + 1,)
        Negative mean log-loss of the training rows before the first round
        and after each round; empty without early stopping.
    validation_score_ : ndarray of shape (n_iter_ + 1,)
        What early stopping watched, before the first round and after each
        round, higher being better: the negative mean log-loss of the
        held-out rows, or with ``eval_set`` the first metric of the first
        evaluation set (negated for a loss or error); empty without early
        stopping or with validation_fraction=None and no ``eval_set``.
    {monitoring}
    n_features_in_ : int
    feature_names_in_ : ndarray of str, only when X had string column names
    feature_importances_ : ndarray of shape (n_features_in_,)
    is_categorical_ : ndarray of bool of shape (n_features_in_,), or None
        Which columns were fitted as categorical; None when none was.
    categories_ : list, or None
        Per categorical column, the categories its codes index (an array), or
        None for a column of integer codes; None without categorical columns.
    """,
    metric="binary_logloss",
    own=_CLASSIFIER_PARAMETERS,
)
_with_own_signature(VantrelClassifier, _CLASSIFIER_PARAMETERS)

_explain.register_for_recursion(VantrelRegressor, VantrelClassifier)
