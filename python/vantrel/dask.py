"""Vantrel estimators for Dask collections on a ``distributed`` cluster.

``DaskVantrelRegressor`` and ``DaskVantrelClassifier`` take the parameters of
``VantrelRegressor`` and ``VantrelClassifier`` and fit on a ``dask.array``
(n, d) or ``dask.dataframe`` X with a matching Dask y. The rows stay on the
cluster: everything that needs every row (input checks, the classes, the
targets' range, the bin edges) is computed there in passes that return small
summaries, and the engine then reads its training rows through a row source
that fetches the rows it asks for.

* With ``sample_block_n`` set, the training process holds one block of rows at
  a time (O(sample_block_n x d)), fetched from the workers when the boosting
  loop reaches it.
* Without it, the engine trains on every row at once, so the rows are fetched
  whole: allowed when they take at most ``GATHER_LIMIT_BYTES`` (1 GiB of
  float64 by default); larger inputs are refused with a message that
  recommends block mode.

Either way the fitted model is bit-identical to the in-memory estimator's fit
on the same rows and settings, with one exception: a column holding both -0.0
and 0.0 may get an edge of the other sign, since where the binner's sort puts
equal values is unspecified; the edges compare alike, so the codes, the splits
and the predictions are the same. ``predict`` / ``predict_proba`` on a Dask
collection return a lazy Dask array computed chunk by chunk on the workers;
on an in-memory input they answer as the in-memory estimator.

The columns of a Dask DataFrame are read as the in-memory estimators read a
DataFrame's (booleans and nullable numbers are numbers, NA is missing),
converted on the workers. Categorical columns are not taken (the engine would
need every row's category at once): a ``category`` column, or one of strings
(never parsed as numbers), dates or times, is refused by its dtype before
anything is computed, naming the column.

A worker lost during a fit (its process killed, say) is survived when Dask can
recompute what it held; otherwise the fit raises ``WorkerLostError``, which
says so and what to do, and leaves the estimator as it was.
Requires ``pip install vantrel[dask]``.
"""

from __future__ import annotations

from typing import Any, Callable, Optional

import warnings
from concurrent.futures import CancelledError  # what the client's cancelled futures raise

import dask.array as da
import dask.dataframe as dd
import numpy as np
import numpy.typing as npt
from distributed import Client, default_client, futures_of, wait
from distributed.comm.core import CommClosedError
from distributed.scheduler import KilledWorker
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _categorical, _distributed_edges, _tabular
from ._estimators import VantrelClassifier, VantrelRegressor, _VantrelEstimator
from ._progress import RoundProgress
from ._validation import validate_parameters

__all__ = ["DaskVantrelClassifier", "DaskVantrelRegressor", "GATHER_LIMIT_BYTES", "WorkerLostError"]

# Largest X (n * d * 8 bytes) a fit without block mode fetches whole.
GATHER_LIMIT_BYTES = 1 << 30

# Partial results folded together per task while reducing on the cluster.
_FOLD_WIDTH = 8

# What the client raises when a worker, and what it held, is gone: its
# connection closed, a task's worker died too often, or a result (or one it
# needed) was forgotten.
_LOST_WORKER_ERRORS = (CommClosedError, KilledWorker, CancelledError)


class WorkerLostError(RuntimeError):
    """A worker of the cluster was lost during a fit, with the rows or
    summaries it held; the estimator is left as it was."""


# --- worker-side functions (module-level, so they travel by reference) -------


def _take_rows(x: np.ndarray, y: np.ndarray, rows: np.ndarray, positive: Any) -> tuple[np.ndarray, np.ndarray]:
    """Rows ``rows`` of one chunk, the targets as float64 (labels as 0/1 when
    ``positive`` is given: 1 for the positive class)."""
    ys = y[rows]
    targets = (ys == positive).astype(np.float64) if positive is not None else np.asarray(ys, dtype=np.float64)
    return np.asarray(x[rows], dtype=np.float64), targets


def _fold(combine: Callable[[Any, Any], Any], *parts: Any) -> Any:
    result = parts[0]
    for part in parts[1:]:
        result = combine(result, part)
    return result


def _target_summary(y: np.ndarray, classify: bool) -> dict[str, Any]:
    if classify:
        return {"labels": np.unique(y)[:3]}
    values = np.asarray(y, dtype=np.float64)
    finite = np.isfinite(values)
    largest = float(np.abs(values[finite]).max()) if finite.any() else 0.0
    smallest = float(values[finite].min()) if finite.any() else 0.0
    return {"finite": bool(finite.all()), "largest": largest, "smallest": smallest}


def _merge_target_summaries(a: dict[str, Any], b: dict[str, Any]) -> dict[str, Any]:
    if "labels" in a:
        return {"labels": np.unique(np.concatenate([a["labels"], b["labels"]]))[:3]}
    return {"finite": a["finite"] and b["finite"], "largest": max(a["largest"], b["largest"]),
            "smallest": min(a["smallest"], b["smallest"])}


def _numeric_partition(part: Any) -> Any:
    """One pandas partition as float64 columns, read as the in-memory
    estimators read a DataFrame (nullable and boolean columns as numbers, NA
    as NaN)."""
    table = _tabular.read(part)
    out = _tabular.allocate(table.n_rows, table.n_columns or 0)
    for j, column in enumerate(table.columns or []):
        if column.kind != _tabular.NUMBER:
            raise ValueError(f"column {table.label(j)} holds {column.dtype} values, not the numbers its type promised")
        column.read(out[:, j])
    return type(part)(out, columns=part.columns, index=part.index, copy=False)


def _numeric_block(x: np.ndarray) -> np.ndarray:
    """A block of an object array as float64; strings are refused, never parsed."""
    if _categorical._holds_strings(x.ravel()):
        raise ValueError("X holds strings; Dask fits take numbers only and never parse strings: encode them as numbers")
    return np.asarray(x, dtype=np.float64)


def _predict_chunk(x: np.ndarray, model: _VantrelEstimator, method: str, **options: Any) -> np.ndarray:
    result: np.ndarray = getattr(model, method)(x, **options)  # the engine copies a chunk once, in any order
    return result


# --- the rows on the cluster ---------------------------------------------------


class _ClusterTable:
    """X and y persisted on the cluster as row chunks (each holding every column),
    with the futures of the chunks in row order."""

    def __init__(self, client: Client, X: da.Array, y: da.Array) -> None:
        X = X.rechunk({1: -1})
        y = y.rechunk((X.chunks[0],))
        X, y = client.persist([X, y])
        wait([X, y])
        self.client = client
        self.X, self.y = X, y
        self.n, self.d = int(X.shape[0]), int(X.shape[1])
        lengths = np.array(X.chunks[0], dtype=np.int64)
        self.offsets = np.concatenate([[0], np.cumsum(lengths)])
        self.x_chunks = _chunk_futures(X)
        self.y_chunks = _chunk_futures(y)

    def run_pass(self, function: Callable[..., Any], arguments: tuple[Any, ...],
                 combine: Callable[[Any, Any], Any], over: str = "X") -> Any:
        """function(chunk, *arguments) on every chunk of X (or y), folded with
        combine on the cluster; only the folded result comes back."""
        shared = self.client.scatter(list(arguments), broadcast=True, hash=False) if arguments else []
        chunks = self.x_chunks if over == "X" else self.y_chunks
        parts = [self.client.submit(function, chunk, *shared, pure=False) for chunk in chunks]
        while len(parts) > 1:
            parts = [self.client.submit(_fold, combine, *parts[i:i + _FOLD_WIDTH], pure=False)
                     for i in range(0, len(parts), _FOLD_WIDTH)]
        return parts[0].result()

    def row_source(self, positive: Any) -> Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]]:
        """The engine's row source: the asked rows, fetched chunk by chunk from
        the workers and put in the asked order."""

        def fetch(indices: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
            order = np.argsort(indices, kind="stable")
            ordered = indices[order]
            chunk_of = np.searchsorted(self.offsets, ordered, side="right") - 1
            cuts = np.flatnonzero(np.diff(chunk_of)) + 1
            futures = []
            for part in np.split(np.arange(ordered.size), cuts):
                if part.size == 0:
                    continue
                c = int(chunk_of[part[0]])
                local = ordered[part] - self.offsets[c]
                futures.append(self.client.submit(_take_rows, self.x_chunks[c], self.y_chunks[c], local, positive,
                                                  pure=False))
            X = np.empty((indices.size, self.d), order="F")
            y = np.empty(indices.size)
            start = 0
            for future in futures:
                xs, ys = future.result()
                rows = order[start:start + ys.size]
                X[rows] = xs
                y[rows] = ys
                start += ys.size
                del future
            return X, y

        return fetch


def _chunk_futures(array: da.Array) -> list[Any]:
    by_key = {future.key: future for future in futures_of(array)}
    keys = array.__dask_keys__()
    if array.ndim == 2:
        return [by_key[row[0]] for row in keys]
    return [by_key[key] for key in keys]


# --- input conversion ----------------------------------------------------------


def _is_dask(obj: Any) -> bool:
    return isinstance(obj, (da.Array, dd.DataFrame, dd.Series))


def _numeric_frame(X: dd.DataFrame, local_name: str, lengths: bool) -> da.Array:
    """The columns of a Dask DataFrame as a float64 dask array, converted on
    the workers. Columns that are not numbers are refused by their dtypes,
    before anything is computed: categories (which need the in-memory
    estimator), strings (never parsed), dates and times, others."""
    table = _tabular.read(X._meta)
    for j, column in enumerate(table.columns or []):
        if column.kind == _tabular.CATEGORY:
            raise ValueError(
                f"column {table.label(j)} holds categories, which Dask fits do not take: fit {local_name} on the "
                "computed frame (X.compute()), which codes them, or encode the column as numbers"
            )
        if column.kind == _tabular.TEXT:
            raise ValueError(
                f"column {table.label(j)} holds strings or other non-numeric values; Dask fits take numbers only "
                "and never parse strings: encode it as numbers"
            )
    _categorical._check_kinds(table, np.zeros(table.n_columns or 0, dtype=bool))
    meta = X._meta.astype(np.float64) if len(X.columns) else X._meta
    converted = X.map_partitions(_numeric_partition, meta=meta)
    return converted.to_dask_array(lengths=True) if lengths else converted.to_dask_array()


def _numeric_array(X: da.Array) -> da.Array:
    """A dask array as float64, refusing strings, dates and complex numbers
    (an object array's strings are found on the workers)."""
    kind = X.dtype.kind
    if kind in "US":
        raise ValueError(f"X holds strings ({X.dtype}); Dask fits take numbers only and never parse strings: "
                         "encode them as numbers")
    if kind in "Mm":
        raise ValueError(f"X holds dates or times ({X.dtype}), which are not numbers: convert them first, for "
                         "example to the days since a fixed date")
    if kind not in "biufO":
        raise ValueError(f"X holds {X.dtype} values; it must hold real numbers")
    if kind == "O":
        return X.map_blocks(_numeric_block, dtype=np.float64)
    return X.astype(np.float64)


def _as_dask_X(X: Any, local_name: str) -> tuple[da.Array, Optional[np.ndarray]]:
    """X as a float64 dask array whose row chunks hold every column and have
    known lengths, and its string column names (or None)."""
    names = None
    if isinstance(X, dd.DataFrame):
        columns = np.asarray(X.columns, dtype=object)
        if len(columns) and all(isinstance(c, str) for c in columns):
            names = columns
        X = _numeric_frame(X, local_name, lengths=True)
    elif isinstance(X, da.Array):
        X = _numeric_array(X)
    else:
        raise TypeError(f"X must be a dask array or DataFrame, got {type(X).__name__}")
    if X.ndim != 2:
        raise ValueError(f"X must be 2-dimensional, got an array of shape {X.shape}")
    if any(np.isnan(c) for c in X.chunks[0]):
        X = X.compute_chunk_sizes()
    return X.rechunk({1: -1}), names


def _as_dask_y(y: Any, X: da.Array, numeric: bool) -> da.Array:
    if isinstance(y, dd.DataFrame):
        if len(y.columns) != 1:
            raise ValueError("y must be one column")
        y = y[y.columns[0]]
    if isinstance(y, dd.Series):
        with warnings.catch_warnings():
            # Labels of pandas' string dtype become object arrays, which is what
            # the labels need; dask says so with a warning.
            warnings.filterwarnings("ignore", message="Dask currently has limited support for converting pandas "
                                    "extension dtypes", category=UserWarning)
            y = y.to_dask_array(lengths=True)
    elif not isinstance(y, da.Array):
        raise TypeError(f"y must be a dask array or Series, got {type(y).__name__}")
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError(f"y must be 1-dimensional, got an array of shape {y.shape}")
    if any(np.isnan(c) for c in y.chunks[0]):
        y = y.compute_chunk_sizes()
    if y.shape[0] != X.shape[0]:
        raise ValueError(f"X has {X.shape[0]} rows but y has {y.shape[0]} entries")
    if numeric:
        y = y.astype(np.float64)
    return y.rechunk((X.chunks[0],))


# --- the estimators ------------------------------------------------------------


class _DaskVantrelMixin:
    """Fitting from and predicting on Dask collections; the parameters are the
    in-memory estimator's."""

    _local_class: type[_VantrelEstimator]
    _classify: bool

    def _fit_dask(self, X: Any, y: Any, client: Optional[Client]) -> None:
        """Fits on the cluster; a lost worker raises WorkerLostError and
        leaves the estimator as it was."""
        lost = None
        try:
            self._fit_on_cluster(X, y, client)
        except _LOST_WORKER_ERRORS as error:
            # Raised below, outside this block, so that the frames of the
            # failed calls, and the cluster's pieces their locals hold, are let go.
            lost = f"{type(error).__name__}: {error}"
        if lost is not None:
            raise WorkerLostError(
                "a Dask worker was lost during the fit (its process ended or stopped answering) and with it the "
                f"pieces it held ({lost}); the estimator is unchanged. Fit again once the cluster has replaced the "
                "worker; persist X and y first (client.persist) so that lost pieces can be recomputed; or start "
                "more workers, or give them more memory if they were stopped for using too much"
            )

    def _fit_on_cluster(self, X: Any, y: Any, client: Optional[Client]) -> None:
        est: Any = self
        validate_parameters(type(self).__name__, est.get_params())
        declared = est.categorical_features
        if not (declared is None or (isinstance(declared, str) and declared == "from_dtype") or len(declared) == 0):
            raise ValueError(
                f"{type(self).__name__} does not take categorical columns; fit the in-memory estimator instead"
            )
        # The rows are read on request, so no validation part is split off;
        # "auto" means off here.
        if est.early_stopping not in (False, "auto"):
            raise ValueError("early stopping is not available for Dask fits; set early_stopping=False")
        if est.warm_start:
            raise ValueError("warm_start is not available for Dask fits; set warm_start=False")
        if getattr(est, "class_weight", None) is not None:
            raise ValueError("class_weight is not available for Dask fits, which take no row weights; "
                             "set class_weight=None")
        client = client if client is not None else default_client()
        Xd, names = _as_dask_X(X, self._local_class.__name__)
        yd = _as_dask_y(y, Xd, numeric=not self._classify)
        n, d = int(Xd.shape[0]), int(Xd.shape[1])
        if n < 2:
            raise ValueError(f"Found array with {n} sample(s) while a minimum of 2 is required.")
        if d < 1:
            raise ValueError("Found array with 0 feature(s) while a minimum of 1 is required.")
        plan_whole = not (est.sample_block_n > 0 and n > est.sample_block_n)
        if plan_whole and n * d * 8 > GATHER_LIMIT_BYTES:
            raise ValueError(
                f"X takes {n * d * 8 / 2**30:.1f} GiB, more than the {GATHER_LIMIT_BYTES / 2**30:.1f} GiB a fit "
                "without block mode fetches into this process; set sample_block_n (for example 100000) to train "
                "one block of rows at a time"
            )

        table = _ClusterTable(client, Xd, yd)
        targets = table.run_pass(_target_summary, (self._classify,), _merge_target_summaries, over="y")
        positive = None
        if self._classify:
            classes = targets["labels"]
            check_classification_targets(classes)
            if classes.size > 2:
                raise ValueError("only binary classification is supported")
            if classes.size < 2:
                raise ValueError(f"y holds a single class ({classes[0]!r}); two classes are needed")
            positive = classes[1]
            summary = np.array([0.0, 1.0])
        else:
            if not targets["finite"]:
                raise ValueError("Input y contains NaN or infinity.")
            # The smallest target too: the losses' target checks need it.
            summary = np.array([targets["largest"], targets["smallest"]])

        edges, binary, infinite = _distributed_edges.learn_edges(
            table.run_pass, est.n_bins, distinct_value_bins=bool(est.distinct_value_bins)
        )
        if infinite:
            raise ValueError("Input X contains infinity.")

        # The columns first: make_config resolves interaction_cst against them.
        est.n_features_in_ = d
        if names is not None:
            est.feature_names_in_ = names
        else:
            est.__dict__.pop("feature_names_in_", None)
        backend = est._backend_class(est.make_config())
        source = table.row_source(positive)
        if est.verbose:
            progress = RoundProgress(est.n_rounds, label=f"{type(self).__name__} fit")
            try:
                backend.fit_from_source(source, n, d, edges, binary, summary, progress)
            finally:
                progress.close()
        else:
            backend.fit_from_source(source, n, d, edges, binary, summary)
        est.backend_ = backend
        est._set_fitted_rounds()
        if self._classify:
            est.classes_ = classes

    def to_local(self) -> _VantrelEstimator:
        """The fitted model as the in-memory estimator (same parameters and engine model)."""
        est: Any = self
        check_is_fitted(est)
        local = self._local_class(**est.get_params())
        for name in ("backend_", "n_features_in_", "feature_names_in_", "classes_"):
            if name in est.__dict__:
                setattr(local, name, est.__dict__[name])
        return local

    def _predict_dask(self, X: Any, method: str, **options: Any) -> Any:
        local = self.to_local()
        if not _is_dask(X):
            result: np.ndarray = getattr(local, method)(X, **options)
            return result
        if isinstance(X, dd.DataFrame):
            names = getattr(local, "feature_names_in_", None)
            if names is not None and list(X.columns) != list(names):
                raise ValueError("The feature names should match those that were passed during fit.")
            Xd = _numeric_frame(X, self._local_class.__name__, lengths=False)
        else:
            Xd = _numeric_array(X)
        if Xd.ndim != 2:
            raise ValueError(f"X must be 2-dimensional, got an array of shape {Xd.shape}")
        d = local.n_features_in_
        if not np.isnan(Xd.shape[1]) and Xd.shape[1] != d:
            raise ValueError(f"X has {Xd.shape[1]} features, but {type(self).__name__} is expecting {d} features as input")
        Xd = Xd.rechunk({1: -1})
        model = local
        if method == "predict_proba":
            return Xd.map_blocks(_predict_chunk, model, method, dtype=np.float64, chunks=(Xd.chunks[0], (2,)))
        if any(options.values()):
            # One row gives the width and type of every chunk's leaves or contributions.
            probe = getattr(local, method)(np.zeros((1, d)), **options)
            return Xd.map_blocks(_predict_chunk, model, method, dtype=probe.dtype,
                                 chunks=(Xd.chunks[0], (probe.shape[1],)), **options)
        dtype = local.classes_.dtype if self._classify else np.float64
        return Xd.map_blocks(_predict_chunk, model, method, dtype=dtype, drop_axis=1)


class DaskVantrelRegressor(_DaskVantrelMixin, VantrelRegressor):
    """``VantrelRegressor`` for Dask collections; see the module docstring."""

    _local_class = VantrelRegressor
    _classify = False

    def fit(self, X: Any, y: Any, client: Optional[Client] = None) -> DaskVantrelRegressor:  # type: ignore[override]
        """Fits on a dask array or DataFrame X (n, d) and a Dask y (n,) on
        ``client`` (default: the current client). Returns the estimator."""
        self._fit_keeping_state(lambda: self._fit_dask(X, y, client))
        return self

    def predict(self, X: Any, *, pred_leaf: bool = False, pred_contrib: bool = False) -> Any:
        """Predicted values: a lazy dask array (n,) for a Dask X, else an
        ndarray. ``pred_leaf`` and ``pred_contrib`` give what the in-memory
        estimator's ``predict`` gives for them, one row per row of X."""
        return self._predict_dask(X, "predict", pred_leaf=pred_leaf, pred_contrib=pred_contrib)


class DaskVantrelClassifier(_DaskVantrelMixin, VantrelClassifier):
    """``VantrelClassifier`` for Dask collections; see the module docstring."""

    _local_class = VantrelClassifier
    _classify = True

    def fit(self, X: Any, y: Any, client: Optional[Client] = None) -> DaskVantrelClassifier:  # type: ignore[override]
        """Fits on a dask array or DataFrame X (n, d) and Dask labels y (n,) of
        two classes on ``client`` (default: the current client). Returns the
        estimator."""
        self._fit_keeping_state(lambda: self._fit_dask(X, y, client))
        return self

    def predict(self, X: Any, *, pred_leaf: bool = False, pred_contrib: bool = False) -> Any:
        """Predicted labels from ``classes_``: a lazy dask array (n,) for a Dask
        X, else an ndarray. ``pred_leaf`` and ``pred_contrib`` give what the
        in-memory estimator's ``predict`` gives for them, one row per row of X."""
        return self._predict_dask(X, "predict", pred_leaf=pred_leaf, pred_contrib=pred_contrib)

    def predict_proba(self, X: Any) -> Any:
        """Class probabilities (n, 2): a lazy dask array for a Dask X, else an
        ndarray."""
        return self._predict_dask(X, "predict_proba")
