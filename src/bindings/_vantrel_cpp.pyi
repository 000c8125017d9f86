"""Vantrel C++ backend — geometry-aware gradient boosting"""

from collections.abc import Callable, Sequence
from typing import SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
import numpy.typing as npt
from typing_extensions import Self

_Int = SupportsInt | SupportsIndex
_Float = SupportsFloat | SupportsIndex

def variance_ordered_enable_timing(enable: bool) -> None:
    """Enable/disable per-call timing prints inside variance_ordered()."""

class VantrelConfig:
    def __init__(self) -> None: ...
    @property
    def n_rounds(self) -> int: ...
    @n_rounds.setter
    def n_rounds(self, value: _Int) -> None: ...
    @property
    def learning_rate(self) -> float: ...
    @learning_rate.setter
    def learning_rate(self, value: _Float) -> None: ...
    @property
    def max_depth(self) -> int: ...
    @max_depth.setter
    def max_depth(self, value: _Int) -> None: ...
    @property
    def min_samples_leaf(self) -> int: ...
    @min_samples_leaf.setter
    def min_samples_leaf(self, value: _Int) -> None: ...
    @property
    def reduce_ratio(self) -> float: ...
    @reduce_ratio.setter
    def reduce_ratio(self, value: _Float) -> None: ...
    @property
    def expand_ratio(self) -> float: ...
    @expand_ratio.setter
    def expand_ratio(self, value: _Float) -> None: ...
    @property
    def y_weight(self) -> float: ...
    @y_weight.setter
    def y_weight(self, value: _Float) -> None: ...
    @property
    def refit_interval(self) -> int: ...
    @refit_interval.setter
    def refit_interval(self, value: _Int) -> None: ...
    @property
    def auto_noise(self) -> bool: ...
    @auto_noise.setter
    def auto_noise(self, value: bool) -> None: ...
    @property
    def noise_guard(self) -> bool: ...
    @noise_guard.setter
    def noise_guard(self, value: bool) -> None: ...
    @property
    def refit_noise_floor(self) -> float: ...
    @refit_noise_floor.setter
    def refit_noise_floor(self, value: _Float) -> None: ...
    @property
    def auto_expand(self) -> bool: ...
    @auto_expand.setter
    def auto_expand(self, value: bool) -> None: ...
    @property
    def min_train_samples(self) -> int: ...
    @min_train_samples.setter
    def min_train_samples(self, value: _Int) -> None: ...
    @property
    def bandwidth(self) -> float: ...
    @bandwidth.setter
    def bandwidth(self, value: _Float) -> None: ...
    @property
    def zolbin_min_samples_leaf(self) -> int: ...
    @zolbin_min_samples_leaf.setter
    def zolbin_min_samples_leaf(self, value: _Int) -> None: ...
    @property
    def zolbin_n_partitions(self) -> int: ...
    @zolbin_n_partitions.setter
    def zolbin_n_partitions(self, value: _Int) -> None: ...
    @property
    def n_bins(self) -> int: ...
    @n_bins.setter
    def n_bins(self, value: _Int) -> None: ...
    @property
    def random_state(self) -> int: ...
    @random_state.setter
    def random_state(self, value: _Int) -> None: ...
    @property
    def variance_weighted(self) -> bool: ...
    @variance_weighted.setter
    def variance_weighted(self, value: bool) -> None: ...
    @property
    def adaptive_y_weight(self) -> bool: ...
    @adaptive_y_weight.setter
    def adaptive_y_weight(self, value: bool) -> None: ...
    @property
    def blend_cross_term(self) -> bool: ...
    @blend_cross_term.setter
    def blend_cross_term(self, value: bool) -> None: ...
    @property
    def syn_partition_correct(self) -> bool: ...
    @syn_partition_correct.setter
    def syn_partition_correct(self, value: bool) -> None: ...
    @property
    def y_geom_coupling(self) -> float: ...
    @y_geom_coupling.setter
    def y_geom_coupling(self, value: _Float) -> None: ...
    @property
    def selective_target(self) -> bool: ...
    @selective_target.setter
    def selective_target(self, value: bool) -> None: ...
    @property
    def selective_k_pairs(self) -> int: ...
    @selective_k_pairs.setter
    def selective_k_pairs(self, value: _Int) -> None: ...
    @property
    def d_geom_threshold(self) -> int: ...
    @d_geom_threshold.setter
    def d_geom_threshold(self, value: _Int) -> None: ...
    @property
    def residual_correct_lambda(self) -> float: ...
    @residual_correct_lambda.setter
    def residual_correct_lambda(self, value: _Float) -> None: ...
    @property
    def partitioner(self) -> str: ...
    @partitioner.setter
    def partitioner(self, value: str) -> None: ...
    @property
    def reduce_method(self) -> str: ...
    @reduce_method.setter
    def reduce_method(self, value: str) -> None: ...
    @property
    def generation_strategy(self) -> str: ...
    @generation_strategy.setter
    def generation_strategy(self, value: str) -> None: ...
    @property
    def adaptive_reduce_ratio(self) -> bool: ...
    @adaptive_reduce_ratio.setter
    def adaptive_reduce_ratio(self, value: bool) -> None: ...
    @property
    def sample_block_n(self) -> int: ...
    @sample_block_n.setter
    def sample_block_n(self, value: _Int) -> None: ...
    @property
    def leave_last_block_out(self) -> bool: ...
    @leave_last_block_out.setter
    def leave_last_block_out(self, value: bool) -> None: ...
    @property
    def n_jobs(self) -> int: ...
    @n_jobs.setter
    def n_jobs(self, value: _Int) -> None: ...
    @property
    def distinct_value_bins(self) -> bool: ...
    @distinct_value_bins.setter
    def distinct_value_bins(self, value: bool) -> None: ...
    @property
    def split_strategy(self) -> str: ...
    @split_strategy.setter
    def split_strategy(self, value: str) -> None: ...
    @property
    def fixed_point_histograms(self) -> bool: ...
    @fixed_point_histograms.setter
    def fixed_point_histograms(self, value: bool) -> None: ...
    @property
    def max_leaf_nodes(self) -> int: ...
    @max_leaf_nodes.setter
    def max_leaf_nodes(self, value: _Int) -> None: ...
    @property
    def loss(self) -> str: ...
    @loss.setter
    def loss(self, value: str) -> None: ...
    @property
    def alpha(self) -> float: ...
    @alpha.setter
    def alpha(self, value: _Float) -> None: ...
    @property
    def quantile(self) -> float: ...
    @quantile.setter
    def quantile(self, value: _Float) -> None: ...
    @property
    def power(self) -> float: ...
    @power.setter
    def power(self, value: _Float) -> None: ...
    @property
    def subsample(self) -> float: ...
    @subsample.setter
    def subsample(self, value: _Float) -> None: ...
    @property
    def max_features(self) -> float: ...
    @max_features.setter
    def max_features(self, value: _Float) -> None: ...
    # A copy: change the setting by assigning a new list.
    @property
    def interaction_cst(self) -> list[list[int]]: ...
    @interaction_cst.setter
    def interaction_cst(self, value: Sequence[Sequence[_Int]]) -> None: ...
    @property
    def second_order(self) -> bool: ...
    @second_order.setter
    def second_order(self, value: bool) -> None: ...
    @property
    def reg_lambda(self) -> float: ...
    @reg_lambda.setter
    def reg_lambda(self, value: _Float) -> None: ...
    @property
    def min_child_weight(self) -> float: ...
    @min_child_weight.setter
    def min_child_weight(self, value: _Float) -> None: ...
    @property
    def min_split_gain(self) -> float: ...
    @min_split_gain.setter
    def min_split_gain(self, value: _Float) -> None: ...
    # A copy: change the setting by assigning a new list.
    @property
    def monotonic_cst(self) -> list[int]: ...
    @monotonic_cst.setter
    def monotonic_cst(self, value: Sequence[_Int]) -> None: ...

class CppVantrelRegressor:
    def __init__(self, cfg: VantrelConfig = ...) -> None: ...
    def fit(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        sample_weight: npt.ArrayLike | None = None,
        categorical_features: Sequence[int] = [],
        early_stopping: bool = False,
        X_val: npt.ArrayLike | None = None,
        y_val: npt.ArrayLike | None = None,
        sample_weight_val: npt.ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
    ) -> Self:
        """Fit the regressor. X: (n, d) float64, y: (n,) float64

        categorical_features: the columns of X holding category codes (integers >= 0, NaN missing, at most 255
        distinct per column). With early_stopping=True the rounds end once the validation score (negative mean
        loss of X_val, y_val; of the training rows when X_val is None) has not improved by more than tol over the
        last n_iter_no_change rounds.
        """
    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Predict continuous values. Returns ndarray (n,)."""
    def is_fitted(self) -> bool: ...
    def convergence_round(self) -> int: ...
    def last_noise_modulation(self) -> float: ...
    def rho_trace(self) -> list[float]:
        """Per-refit |ρ(geom, residuals)| trace. Empty if adaptive_y_weight=False."""
    def yw_eff_trace(self) -> list[float]:
        """Per-refit effective y_weight trace (= y_weight * |ρ|)."""
    def feature_importances(self) -> npt.NDArray[np.float64]: ...
    def fit_with_callback(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        callback: Callable[[int, int], object],
        sample_weight: npt.ArrayLike | None = None,
        categorical_features: Sequence[int] = [],
        early_stopping: bool = False,
        X_val: npt.ArrayLike | None = None,
        y_val: npt.ArrayLike | None = None,
        sample_weight_val: npt.ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
    ) -> Self: ...
    def n_rounds_fitted(self) -> int:
        """Boosting rounds the model holds (fewer than n_rounds when early stopping ended the fit)."""
    def n_outputs(self) -> int:
        """Raw scores per row: 1, or the class count K >= 3 of a multiclass classifier."""
    def base_scores(self) -> list[float]:
        """Raw score per output every prediction starts from."""
    def train_score(self) -> list[float]:
        """Negative mean training loss before the first round and after each round (early stopping only)."""
    def validation_score(self) -> list[float]:
        """The same for the validation rows (empty without them)."""
    def round_output(self, X: npt.ArrayLike, round: int) -> npt.NDArray[np.float64]:
        """What round `round` adds to the raw scores: (n,) or (n, K)."""
    def fit_from_source(
        self,
        source: Callable[[npt.NDArray[np.int64]], tuple[npt.ArrayLike, npt.ArrayLike]],
        n_rows: int,
        n_cols: int,
        bin_edges: Sequence[npt.ArrayLike],
        is_binary: Sequence[bool],
        target_summary: npt.ArrayLike,
        callback: Callable[[int, int], object] | None = None,
    ) -> Self:
        """Fit from rows read on request instead of one in-memory X (see the module's learn_bin_edges)."""
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None:
        """Replace this model with the one pickled in `state` (bytes of __getstate__), with the checks of every load; bytes that are not such a model raise ValueError and leave the model as it was."""
    def fit_more(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        cfg: VantrelConfig,
        callback: Callable[[int, int], object] | None = None,
        sample_weight: npt.ArrayLike | None = None,
        categorical_features: Sequence[int] = [],
        early_stopping: bool = False,
        X_val: npt.ArrayLike | None = None,
        y_val: npt.ArrayLike | None = None,
        sample_weight_val: npt.ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
    ) -> Self:
        """Continue a fitted model (warm start): add rounds on X, y until it holds cfg.n_rounds rounds.

        Only n_rounds (not below n_rounds_fitted(); equal adds nothing), learning_rate, max_depth,
        min_samples_leaf and n_jobs may differ from the model's settings; X must have the fitted columns and
        categorical_features (category codes the fit saw), y as many classes. In the direct mode the model is bit
        for bit the one fit() trains with cfg.n_rounds on the same inputs. In the resampling mode the continuation
        starts with a resampling step of its own at round n_rounds_fitted() and refits every refit_interval rounds
        from there, so its trees differ from those of one longer fit; the earlier trees stay. Early stopping goes on
        with the score traces the model holds. A failed or interrupted call leaves the model as it was.
        """
    def fit_monitored(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        sample_weight: npt.ArrayLike | None = None,
        categorical_features: Sequence[int] = [],
        early_stopping: bool = False,
        X_val: npt.ArrayLike | None = None,
        y_val: npt.ArrayLike | None = None,
        sample_weight_val: npt.ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        eval_sets: Sequence[npt.ArrayLike] = [],
        on_round: Callable[[int, list[npt.NDArray[np.float64]], float | None, float | None], object] | None = None,
        progress: Callable[[int, int], object] | None = None,
    ) -> Self:
        """Fit like fit(X, y), watched round by round: on_round(rounds, raw, train_score, validation_score) sees
        the raw scores of every evaluation set after the base scores and after every round; a true result ends
        the fit with the rounds so far."""
    def __copy__(self) -> Self:
        """A copy of the whole model, score traces included."""
    def __deepcopy__(self, memo: dict[int, object]) -> Self:
        """A copy of the whole model, score traces included."""
    def predict_contributions(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Exact path-dependent Shapley values (TreeSHAP over the nodes' training covers) of every column:
        (n, K * (d + 1)), output c's block holding the columns' values and last the expected value, summing to
        the raw score of output c. ValueError for a model stored without node covers."""
    def predict_leaf_indices(self, X: npt.ArrayLike) -> npt.NDArray[np.int32]:
        """Leaf id reached by every row in every learner: (n, n_rounds * K), round major."""
    def partial_dependence(self, grid: npt.ArrayLike, features: Sequence[_Int]) -> npt.NDArray[np.float64]:
        """Partial dependence of the raw scores on the columns `features` at the rows of `grid`, by the
        recursion over the trees' covers: (m, K)."""
    def learner_nodes(self, index: _Int) -> dict[str, object]:
        """The nodes of learner `index` as one array per node field, with category_sets and learning_rate."""
    def predict_raw(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Raw scores (n,): the predictions before the loss's inverse link."""
    def loss(self) -> str:
        """The loss the model fits ("custom" for a custom objective)."""
    def set_objective(self, objective: Callable[..., tuple[npt.ArrayLike, npt.ArrayLike]] | None) -> None:
        """The custom objective of the next fits with loss "custom" (None: none)."""


class CppVantrelClassifier:
    def __init__(self, cfg: VantrelConfig = ...) -> None: ...
    def fit(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        sample_weight: npt.ArrayLike | None = None,
        categorical_features: Sequence[int] = [],
        early_stopping: bool = False,
        X_val: npt.ArrayLike | None = None,
        y_val: npt.ArrayLike | None = None,
        sample_weight_val: npt.ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
    ) -> Self:
        """Fit the classifier. y must be float-encoded 0/1.

        y may also hold the class codes 0 .. K-1 (K >= 3, each present) of a softmax fit with K trees per round.
        categorical_features and the early-stopping arguments as in the regressor's fit.
        """
    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.int32]:
        """Hard class labels (0 or 1). Returns ndarray (n,) int.

        With K >= 3 classes the labels are 0 .. K-1.
        """
    def predict_proba(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].

        With K >= 3 classes the array is (n, K).
        """
    def is_fitted(self) -> bool: ...
    def convergence_round(self) -> int: ...
    def last_noise_modulation(self) -> float: ...
    def rho_trace(self) -> list[float]:
        """Per-refit |ρ(geom, residuals)| trace. Empty if adaptive_y_weight=False."""
    def yw_eff_trace(self) -> list[float]:
        """Per-refit effective y_weight trace (= y_weight * |ρ|)."""
    def decision_function(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Raw scores: (n,) log-odds of class 1, or (n, K) softmax scores for K classes."""
    def feature_importances(self) -> npt.NDArray[np.float64]: ...
    def fit_with_callback(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        callback: Callable[[int, int], object],
        sample_weight: npt.ArrayLike | None = None,
        categorical_features: Sequence[int] = [],
        early_stopping: bool = False,
        X_val: npt.ArrayLike | None = None,
        y_val: npt.ArrayLike | None = None,
        sample_weight_val: npt.ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
    ) -> Self: ...
    def n_rounds_fitted(self) -> int:
        """Boosting rounds the model holds (fewer than n_rounds when early stopping ended the fit)."""
    def n_outputs(self) -> int:
        """Raw scores per row: 1, or the class count K >= 3 of a multiclass classifier."""
    def base_scores(self) -> list[float]:
        """Raw score per output every prediction starts from."""
    def train_score(self) -> list[float]:
        """Negative mean training loss before the first round and after each round (early stopping only)."""
    def validation_score(self) -> list[float]:
        """The same for the validation rows (empty without them)."""
    def round_output(self, X: npt.ArrayLike, round: int) -> npt.NDArray[np.float64]:
        """What round `round` adds to the raw scores: (n,) or (n, K)."""
    def fit_from_source(
        self,
        source: Callable[[npt.NDArray[np.int64]], tuple[npt.ArrayLike, npt.ArrayLike]],
        n_rows: int,
        n_cols: int,
        bin_edges: Sequence[npt.ArrayLike],
        is_binary: Sequence[bool],
        target_summary: npt.ArrayLike,
        callback: Callable[[int, int], object] | None = None,
    ) -> Self:
        """Fit from rows read on request instead of one in-memory X (see the module's learn_bin_edges)."""
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None:
        """Replace this model with the one pickled in `state` (bytes of __getstate__), with the checks of every load; bytes that are not such a model raise ValueError and leave the model as it was."""
    def fit_more(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        cfg: VantrelConfig,
        callback: Callable[[int, int], object] | None = None,
        sample_weight: npt.ArrayLike | None = None,
        categorical_features: Sequence[int] = [],
        early_stopping: bool = False,
        X_val: npt.ArrayLike | None = None,
        y_val: npt.ArrayLike | None = None,
        sample_weight_val: npt.ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
    ) -> Self:
        """Continue a fitted model (warm start): add rounds on X, y until it holds cfg.n_rounds rounds.

        Only n_rounds (not below n_rounds_fitted(); equal adds nothing), learning_rate, max_depth,
        min_samples_leaf and n_jobs may differ from the model's settings; X must have the fitted columns and
        categorical_features (category codes the fit saw), y as many classes. In the direct mode the model is bit
        for bit the one fit() trains with cfg.n_rounds on the same inputs. In the resampling mode the continuation
        starts with a resampling step of its own at round n_rounds_fitted() and refits every refit_interval rounds
        from there, so its trees differ from those of one longer fit; the earlier trees stay. Early stopping goes on
        with the score traces the model holds. A failed or interrupted call leaves the model as it was.
        """
    def fit_monitored(
        self,
        X: npt.ArrayLike,
        y: npt.ArrayLike,
        sample_weight: npt.ArrayLike | None = None,
        categorical_features: Sequence[int] = [],
        early_stopping: bool = False,
        X_val: npt.ArrayLike | None = None,
        y_val: npt.ArrayLike | None = None,
        sample_weight_val: npt.ArrayLike | None = None,
        n_iter_no_change: int = 10,
        tol: float = 1e-7,
        eval_sets: Sequence[npt.ArrayLike] = [],
        on_round: Callable[[int, list[npt.NDArray[np.float64]], float | None, float | None], object] | None = None,
        progress: Callable[[int, int], object] | None = None,
    ) -> Self:
        """Fit like fit(X, y), watched round by round: on_round(rounds, raw, train_score, validation_score) sees
        the raw scores of every evaluation set after the base scores and after every round; a true result ends
        the fit with the rounds so far."""
    def __copy__(self) -> Self:
        """A copy of the whole model, score traces included."""
    def __deepcopy__(self, memo: dict[int, object]) -> Self:
        """A copy of the whole model, score traces included."""
    def predict_contributions(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Exact path-dependent Shapley values (TreeSHAP over the nodes' training covers) of every column:
        (n, K * (d + 1)), output c's block holding the columns' values and last the expected value, summing to
        the raw score of output c. ValueError for a model stored without node covers."""
    def predict_leaf_indices(self, X: npt.ArrayLike) -> npt.NDArray[np.int32]:
        """Leaf id reached by every row in every learner: (n, n_rounds * K), round major."""
    def partial_dependence(self, grid: npt.ArrayLike, features: Sequence[_Int]) -> npt.NDArray[np.float64]:
        """Partial dependence of the raw scores on the columns `features` at the rows of `grid`, by the
        recursion over the trees' covers: (m, K)."""
    def learner_nodes(self, index: _Int) -> dict[str, object]:
        """The nodes of learner `index` as one array per node field, with category_sets and learning_rate."""

def learn_bin_edges(
    X: npt.ArrayLike, n_bins: int, distinct_value_bins: bool = False
) -> tuple[list[npt.NDArray[np.float64]], list[bool]]:
    """The bin edges a fit learns from X (n, d) for n_bins bins and the binary flag of every column."""
def probabilities_from_raw(raw: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Class probabilities of raw scores as the classifiers compute them: (n, 2) or (n, K)."""
def labels_from_raw(raw: npt.ArrayLike) -> npt.NDArray[np.int32]:
    """Class codes of raw scores as the classifiers predict them."""
def _config_from_values(values: tuple[int | float | bool | str, ...]) -> VantrelConfig: ...
def _config_fields() -> tuple[tuple[str, str, int | float | bool | str, str], ...]:
    """The configuration table in declaration order, one (name, type name, default, doc) tuple per field. Private: the vantrel package builds its parameters from it."""
