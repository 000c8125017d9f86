"""scikit-learn estimators over the ``_vantrel_cpp`` boosting engine."""

from __future__ import annotations

import textwrap
from typing import Any, ClassVar, Union

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

import _vantrel_cpp

from . import _categorical
from ._progress import RoundProgress
from ._validation import validate_parameters, validate_sample_weight

# The engine's table of settings, in its declaration order: (name, type name,
# default, doc) per setting. Each one is a constructor keyword of both
# estimators with the engine's default; the tests check that the explicit
# signature below follows this table.
_CONFIG_TABLE: tuple[tuple[str, str, Any, str], ...] = _vantrel_cpp._config_fields()
CONFIG_FIELDS: tuple[str, ...] = tuple(name for name, *_ in _CONFIG_TABLE)

# Attributes that input validation sets; a failed fit puts them back.
_INPUT_ATTRIBUTES = ("n_features_in_", "feature_names_in_", "is_categorical_", "categories_")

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
)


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
        mask = _categorical.resolve(self.categorical_features, X, type(self).__name__)
        Xe, categories = _categorical.encode(X, mask, None)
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
        backend = self._backend_class(self.make_config())
        if not self.verbose:
            backend.fit(X, y, w, categorical)
            return backend
        progress = RoundProgress(self.n_rounds, label=f"{type(self).__name__} fit")
        try:
            backend.fit_with_callback(X, y, progress, w, categorical)
        finally:
            progress.close()
        return backend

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
        mask = getattr(self, "is_categorical_", None)  # absent from models pickled before categories
        if mask is not None:
            X, _ = _categorical.encode(X, mask, self.categories_)
        Xv: np.ndarray = validate_data(
            self, X, dtype=np.float64, order="F", reset=False, ensure_all_finite="allow-nan"
        )
        return Xv

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True  # NaN in X is a missing value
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
        return self

    def predict(self, X: npt.ArrayLike) -> np.ndarray:
        """Predicted values, shape (n_samples,)."""
        Xv = self._validate_for_predict(X)
        return self.backend_.predict(Xv)


class VantrelClassifier(ClassifierMixin, _VantrelEstimator):
    _backend_class = _vantrel_cpp.CppVantrelClassifier
    backend_: _vantrel_cpp.CppVantrelClassifier
    classes_: np.ndarray

    def fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> VantrelClassifier:
        """Fits the ensemble to X (n_samples, n_features) and labels y
        (n_samples,) of exactly two classes of any kind (numbers, strings,
        booleans); ``classes_`` holds them sorted, the first one is the
        engine's class 0. NaN in X marks a missing value. sample_weight
        (n_samples,), when given, weights the rows (>= 0, not all 0).
        Returns the estimator."""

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
            if classes.size > 2:
                raise ValueError("only binary classification is supported")
            if classes.size < 2:
                raise ValueError(f"y holds a single class ({classes[0]!r}); two classes are needed")
            return self._fit_backend(Xv, encoded.astype(np.float64), sample_weight, categorical), classes

        self.backend_, self.classes_ = self._fit_keeping_state(step)
        return self

    def predict(self, X: npt.ArrayLike) -> np.ndarray:
        """Predicted labels, taken from ``classes_``, shape (n_samples,)."""
        Xv = self._validate_for_predict(X)
        labels: np.ndarray = self.classes_[self.backend_.predict(Xv)]
        return labels

    def predict_proba(self, X: npt.ArrayLike) -> np.ndarray:
        """Class probabilities, shape (n_samples, 2), columns in the order of
        ``classes_``."""
        Xv = self._validate_for_predict(X)
        return self.backend_.predict_proba(Xv)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        if tags.classifier_tags is not None:
            tags.classifier_tags.multi_class = False
        return tags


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
    """
)

VantrelClassifier.__doc__ = _with_parameters(
    """Gradient-boosted trees for binary classification (log loss), trained on
    a geometry-aware resampling of the data.

    {parameters}
    Attributes
    ----------
    backend_ : _vantrel_cpp.CppVantrelClassifier
        The fitted engine model.
    classes_ : ndarray of shape (2,)
        The two labels; ``predict_proba`` columns follow this order.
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
