"""scikit-learn estimators over the ``_vantrel_cpp`` boosting engine."""

from __future__ import annotations

import textwrap
import warnings
from typing import Any, ClassVar, Iterator, Union

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.model_selection import train_test_split
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

import _vantrel_cpp

from . import _categorical, _tabular
from ._progress import RoundProgress
from ._validation import validate_parameters, validate_sample_weight

# The engine's table of settings, in its declaration order: (name, type name,
# default, doc) per setting. Each one is a constructor keyword of both
# estimators with the engine's default; the tests check that the explicit
# signature below follows this table.
_CONFIG_TABLE: tuple[tuple[str, str, Any, str], ...] = _vantrel_cpp._config_fields()
CONFIG_FIELDS: tuple[str, ...] = tuple(name for name, *_ in _CONFIG_TABLE)

# Attributes that input validation sets; a failed fit puts them back.
_INPUT_ATTRIBUTES = ("n_features_in_", "feature_names_in_", "is_categorical_", "categories_", "_training_rows_setting")

Backend = Union[_vantrel_cpp.CppVantrelRegressor, _vantrel_cpp.CppVantrelClassifier]


# Parameters of the package's own, after the engine's settings.
_PACKAGE_PARAMETERS: tuple[tuple[str, str, Any, str], ...] = (
    ("verbose", "bool", False, "Show a progress bar over the rounds on standard error during ``fit``."),
    (
        "categorical_features",
        "object",
        "from_dtype",
        "Columns holding categories, split by sets of categories: 'from_dtype' (the pandas ``category`` "
        "columns of a DataFrame), None, or column indices, column names or a boolean mask. A categorical "
        "column is of pandas ``category`` dtype, strings or other objects (coded by the categories learned "
        "at ``fit``; others follow the missing-value side at ``predict``) or integer codes >= 0; NaN is "
        "missing; at most 255 categories per column. Columns of strings not listed raise ValueError.",
    ),
    (
        "early_stopping",
        "bool",
        False,
        'Stop adding rounds once the validation loss has not improved by more than ``tol`` over the last '
        '``n_iter_no_change`` rounds; "auto" turns it on for more than 10000 rows.',
    ),
    (
        "validation_fraction",
        "float",
        0.1,
        "Share of the rows held out (seeded by ``random_state``, stratified for classifiers) to score early "
        "stopping; None scores the training rows.",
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
)

# Above this many rows early_stopping="auto" is on, as in scikit-learn's
# histogram gradient boosting.
_AUTO_EARLY_STOPPING_ROWS = 10000


def _parameter_doc(name: str, type_name: str, default: Any, doc: str) -> str:
    """One numpydoc parameter entry, its text wrapped to the docstrings' 78 columns."""
    shown = f'"{default}"' if isinstance(default, str) else repr(default)
    body = textwrap.fill(doc, width=78, initial_indent=" " * 8, subsequent_indent=" " * 8)
    return f"    {name} : {type_name}, default={shown}\n{body}\n"


_PARAMETERS_DOC = "    Parameters\n    ----------\n" + "".join(
    _parameter_doc(*row) for row in _CONFIG_TABLE + _PACKAGE_PARAMETERS
)


def _with_parameters(doc: str) -> str:
    return doc.replace("    {parameters}\n", _PARAMETERS_DOC)


class _VantrelEstimator(BaseEstimator):
    """Shared parameters, fitting and persistence of the two estimators."""

    _backend_class: ClassVar[type[Backend]]
    backend_: Backend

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
        verbose: bool = False,
        categorical_features: object = "from_dtype",
        early_stopping: bool = False,
        validation_fraction: float = 0.1,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        warm_start: bool = False,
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
        self.verbose = verbose
        self.categorical_features = categorical_features
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.warm_start = warm_start

    def make_config(self) -> _vantrel_cpp.VantrelConfig:
        """The engine configuration these parameters describe.

        Raises TypeError naming the parameter whose value the engine cannot
        take (for example a float for an int setting).
        """
        cfg = _vantrel_cpp.VantrelConfig()
        for name in CONFIG_FIELDS:
            value = getattr(self, name)
            if name == "n_jobs" and value is None:
                value = -1  # scikit-learn's None: every core
            try:
                setattr(cfg, name, value)
            except TypeError:
                kind = type(getattr(cfg, name)).__name__
                raise TypeError(
                    f"{type(self).__name__}: parameter {name!r} must be of type {kind}, got {value!r}"
                ) from None
        return cfg

    def _encode_for_fit(self, X: npt.ArrayLike) -> tuple[Any, list[int]]:
        """X with its categorical columns coded, and their indices; sets
        ``is_categorical_`` and ``categories_``."""
        table = _tabular.read(X)
        mask = _categorical.resolve(self.categorical_features, table, type(self).__name__)
        Xe, categories = _categorical.encode(table, mask, None)
        self.is_categorical_ = mask if mask.any() else None
        self.categories_ = categories if mask.any() else None
        return Xe, np.flatnonzero(mask).tolist()

    def _fit_backend(
        self, X: np.ndarray, y: np.ndarray, sample_weight: Any, categorical: list[int] | None = None
    ) -> Backend:
        # Every parameter in its allowed range before the engine sees it: the
        # engine falls back silently or fails late on some values.
        validate_parameters(type(self).__name__, self.get_params())
        w = validate_sample_weight(sample_weight, X.shape[0])
        categorical = categorical or []
        _categorical.check_codes(X, categorical)
        stopping: dict[str, Any] = {}
        self._training_rows_setting = self._training_rows(X.shape[0])
        if self._early_stopping_on(X.shape[0]):
            X, y, w, stopping = self._split_for_early_stopping(X, y, w)
        backend = self._backend_class(self.make_config())
        if not self.verbose:
            backend.fit(X, y, w, categorical, **stopping)
            return backend
        progress = RoundProgress(self.n_rounds, label=f"{type(self).__name__} fit")
        try:
            backend.fit_with_callback(X, y, progress, w, categorical, **stopping)
        finally:
            progress.close()
        return backend

    def _early_stopping_on(self, n_samples: int) -> bool:
        setting: Any = self.early_stopping  # a bool or "auto"
        if isinstance(setting, str):
            return n_samples > _AUTO_EARLY_STOPPING_ROWS
        return bool(setting)

    def _split_for_early_stopping(
        self, X: np.ndarray, y: np.ndarray, w: np.ndarray | None
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray | None, dict[str, Any]]:
        """The training part of (X, y, w) and the engine's early-stopping
        arguments: a seeded split off validation_fraction of the rows
        (stratified for classifiers), or the training rows themselves."""
        stopping: dict[str, Any] = {
            "early_stopping": True,
            "n_iter_no_change": self.n_iter_no_change,
            "tol": float(self.tol),
        }
        if self.validation_fraction is None:
            return X, y, w, stopping
        rows = np.arange(X.shape[0])
        stratify = y if isinstance(self, ClassifierMixin) else None
        train, val = train_test_split(
            rows, test_size=self.validation_fraction, random_state=self.random_state, stratify=stratify
        )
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
            X_val=np.asfortranarray(X[val]),
            y_val=y[val],
            sample_weight_val=None if w is None else w[val],
        )
        return np.asfortranarray(X[train]), y[train], None if w is None else w[train], stopping

    def _training_rows(self, n_samples: int) -> tuple[bool, Any]:
        """What decides the rows the engine trains on: early stopping on or
        off and, when on, the share held out."""
        on = self._early_stopping_on(n_samples)
        return on, (self.validation_fraction if on else None)

    # --- warm start: continuing a fitted model ---------------------------------

    def _warm_starts(self) -> bool:
        return bool(getattr(self, "warm_start", False)) and hasattr(self, "backend_")

    def _continue_fit(self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: Any) -> None:
        """Adds rounds to the fitted model until it holds n_rounds, on X and y
        as the fit continued took them: the same columns (and names), the
        same categorical columns with categories it saw, the same classes,
        and the same rows for early stopping. The engine refuses changed
        settings other than those warm_start names. Nothing changes when a
        check or the engine fails."""
        name = type(self).__name__
        validate_parameters(name, self.get_params())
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
            dtype=np.float64,
            order="F",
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
        w = validate_sample_weight(sample_weight, Xv.shape[0])
        _categorical.check_codes(Xv, categorical)
        rows = self._training_rows(Xv.shape[0])
        if rows != getattr(self, "_training_rows_setting", rows):
            raise ValueError(
                "early_stopping and validation_fraction decide which rows train, so they cannot change "
                "between warm-started fits"
            )
        stopping: dict[str, Any] = {}
        if rows[0]:
            Xv, yv, w, stopping = self._split_for_early_stopping(Xv, yv, w)
        progress = RoundProgress(self.n_rounds, label=f"{name} fit") if self.verbose else None
        try:
            self.backend_.fit_more(Xv, yv, self.make_config(), progress, w, categorical, **stopping)
        finally:
            if progress is not None:
                progress.close()
        self._set_fitted_rounds()

    def _encode_for_continuing(self, X: npt.ArrayLike) -> tuple[Any, list[int]]:
        """X coded by the categories of the fit continued, and the indices of
        its categorical columns; ValueError when those columns or their
        kinds differ, or a column holds a category that fit did not see."""
        mask = _categorical.resolve(self.categorical_features, X, type(self).__name__)
        fitted = getattr(self, "is_categorical_", None)
        if fitted is None:
            fitted = np.zeros(self.n_features_in_, dtype=bool)
        if not np.array_equal(mask, fitted):
            raise ValueError(
                f"categorical_features gives the columns {np.flatnonzero(mask).tolist()} but the fit continued "
                f"had {np.flatnonzero(fitted).tolist()}; a warm start keeps the categorical columns"
            )
        if not mask.any():
            return X, []
        _, seen = _categorical.encode(X, mask, None)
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
        Xe, _ = _categorical.encode(X, mask, self.categories_)
        return Xe, np.flatnonzero(mask).tolist()

    def _set_fitted_rounds(self) -> None:
        """The attributes that tell how the rounds went, as scikit-learn's
        histogram gradient boosting names them."""
        self.n_iter_ = self.backend_.n_rounds_fitted()
        self.train_score_ = np.asarray(self.backend_.train_score(), dtype=np.float64)
        self.validation_score_ = np.asarray(self.backend_.validation_score(), dtype=np.float64)

    def _staged_raw(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Raw scores after each round, (n,) or (n, K): the base scores plus
        the rounds so far, added in the engine's order, so the last stage is
        bit for bit the prediction's."""
        Xv = self._validate_for_predict(X)
        base = np.asarray(self.backend_.base_scores(), dtype=np.float64)
        raw = np.empty((Xv.shape[0], base.size)) if base.size > 1 else np.empty(Xv.shape[0])
        raw[...] = base if base.size > 1 else base[0]
        for r in range(self.backend_.n_rounds_fitted()):
            raw = raw + self.backend_.round_output(Xv, r)
            yield raw

    def _fit_keeping_state(self, fit_step: Any) -> Any:
        """Runs fit_step(); if it raises (bad input, Ctrl-C), the attributes
        that input validation changed are put back, so the estimator stays as
        it was: unfitted, or fitted on the earlier data."""
        saved = {name: self.__dict__[name] for name in _INPUT_ATTRIBUTES if name in self.__dict__}
        try:
            return fit_step()
        except BaseException:
            for name in _INPUT_ATTRIBUTES:
                self.__dict__.pop(name, None)
            self.__dict__.update(saved)
            raise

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
            self, X, dtype=np.float64, order="F", reset=False, ensure_all_finite="allow-nan"
        )
        return Xv

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True  # NaN in X is a missing value
        tags.input_tags.sparse = True  # densified; an implicit cell is a zero
        return tags

    @property
    def feature_importances_(self) -> np.ndarray:
        """Split-gain importance of every feature, shape (n_features_in_,),
        summing to 1: the mean over the trees of each tree's normalised gains
        (zeros when no tree split)."""
        check_is_fitted(self)
        return self.backend_.feature_importances()


class VantrelRegressor(RegressorMixin, _VantrelEstimator):
    _backend_class = _vantrel_cpp.CppVantrelRegressor
    backend_: _vantrel_cpp.CppVantrelRegressor

    def fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> VantrelRegressor:
        """Fits the ensemble to X (n_samples, n_features) and real targets y
        (n_samples,). NaN in X marks a missing value. sample_weight
        (n_samples,), when given, weights the rows (>= 0, not all 0).
        Returns the estimator."""
        if self._warm_starts():
            self._continue_fit(X, y, sample_weight)
            return self

        def step() -> Backend:
            Xe, categorical = self._encode_for_fit(X)
            Xv, yv = validate_data(
                self,
                Xe,
                y,
                dtype=np.float64,
                order="F",
                y_numeric=True,
                ensure_min_samples=2,
                ensure_all_finite="allow-nan",
            )
            return self._fit_backend(Xv, np.asarray(yv, dtype=np.float64), sample_weight, categorical)

        self.backend_ = self._fit_keeping_state(step)
        self._set_fitted_rounds()
        return self

    def predict(self, X: npt.ArrayLike) -> np.ndarray:
        """Predicted values, shape (n_samples,)."""
        Xv = self._validate_for_predict(X)
        return self.backend_.predict(Xv)

    def staged_predict(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Predicted values after each round, shape (n_samples,) each; the
        last equals ``predict``."""
        yield from self._staged_raw(X)


class VantrelClassifier(ClassifierMixin, _VantrelEstimator):
    _backend_class = _vantrel_cpp.CppVantrelClassifier
    backend_: _vantrel_cpp.CppVantrelClassifier
    classes_: np.ndarray

    def fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> VantrelClassifier:
        """Fits the ensemble to X (n_samples, n_features) and labels y
        (n_samples,) of two or more classes of any kind (numbers, strings,
        booleans); ``classes_`` holds them sorted, position k is the engine's
        class code k. NaN in X marks a missing value. sample_weight
        (n_samples,), when given, weights the rows (>= 0, not all 0).
        Returns the estimator."""
        if self._warm_starts():
            self._continue_fit(X, y, sample_weight)
            return self

        def step() -> tuple[Backend, np.ndarray]:
            Xe, categorical = self._encode_for_fit(X)
            Xv, yv = validate_data(
                self,
                Xe,
                y,
                dtype=np.float64,
                order="F",
                ensure_min_samples=2,
                ensure_all_finite="allow-nan",
            )
            check_classification_targets(yv)
            classes, encoded = np.unique(yv, return_inverse=True)
            if classes.size < 2:
                raise ValueError(f"y holds a single class ({classes[0]!r}); two classes are needed")
            return self._fit_backend(Xv, encoded.astype(np.float64), sample_weight, categorical), classes

        self.backend_, self.classes_ = self._fit_keeping_state(step)
        self._set_fitted_rounds()
        return self

    def predict(self, X: npt.ArrayLike) -> np.ndarray:
        """Predicted labels, taken from ``classes_``, shape (n_samples,)."""
        Xv = self._validate_for_predict(X)
        labels: np.ndarray = self.classes_[self.backend_.predict(Xv)]
        return labels

    def predict_proba(self, X: npt.ArrayLike) -> np.ndarray:
        """Class probabilities, shape (n_samples, n_classes), columns in the
        order of ``classes_``, rows summing to 1."""
        Xv = self._validate_for_predict(X)
        return self.backend_.predict_proba(Xv)

    def decision_function(self, X: npt.ArrayLike) -> np.ndarray:
        """Raw scores: shape (n_samples,) for two classes (log-odds of
        ``classes_[1]``), (n_samples, n_classes) of softmax scores otherwise."""
        Xv = self._validate_for_predict(X)
        return self.backend_.decision_function(Xv)

    def predict_log_proba(self, X: npt.ArrayLike) -> np.ndarray:
        """Logarithm of ``predict_proba``, computed from the raw scores so
        that tiny probabilities keep their digits."""
        return _log_proba(self.decision_function(X))

    def staged_predict(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Predicted labels after each round; the last equals ``predict``."""
        for raw in self._staged_raw(X):
            yield self.classes_[_vantrel_cpp.labels_from_raw(raw)]

    def staged_predict_proba(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Class probabilities after each round; the last equals ``predict_proba``."""
        for raw in self._staged_raw(X):
            yield _vantrel_cpp.probabilities_from_raw(raw)

    def staged_decision_function(self, X: npt.ArrayLike) -> Iterator[np.ndarray]:
        """Raw scores after each round; the last equals ``decision_function``."""
        yield from self._staged_raw(X)


def _log_proba(raw: np.ndarray) -> np.ndarray:
    """Log-probabilities of raw scores: [log(1 - p), log p] with p the
    logistic of a 1-D raw score, or the log-softmax of each row."""
    if raw.ndim == 1:
        return np.column_stack([-np.logaddexp(0.0, raw), -np.logaddexp(0.0, -raw)])
    top = raw.max(axis=1, keepdims=True)
    log_proba: np.ndarray = raw - top - np.log(np.exp(raw - top).sum(axis=1, keepdims=True))
    return log_proba


VantrelRegressor.__doc__ = _with_parameters(
    """Gradient-boosted trees for regression (squared error), trained on a
    geometry-aware resampling of the data.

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
        stopping ended the fit).
    train_score_ : ndarray of shape (n_iter_ + 1,)
        Negative half mean squared error of the training rows before the first
        round and after each round; empty without early stopping.
    validation_score_ : ndarray of shape (n_iter_ + 1,)
        The same for the held-out rows; empty without early stopping or with
        validation_fraction=None.
    """
)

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
        stopping ended the fit).
    train_score_ : ndarray of shape (n_iter_ + 1,)
        Negative mean log-loss of the training rows before the first round
        and after each round; empty without early stopping.
    validation_score_ : ndarray of shape (n_iter_ + 1,)
        The same for the held-out rows; empty without early stopping or with
        validation_fraction=None.
    n_features_in_ : int
    feature_names_in_ : ndarray of str, only when X had string column names
    feature_importances_ : ndarray of shape (n_features_in_,)
    is_categorical_ : ndarray of bool of shape (n_features_in_,), or None
        Which columns were fitted as categorical; None when none was.
    categories_ : list, or None
        Per categorical column, the categories its codes index (an array), or
        None for a column of integer codes; None without categorical columns.
    """
)
