"""vantrel.dask on a real distributed.LocalCluster of two worker processes:
bin edges computed on the cluster against the engine's binner, fits from Dask
collections against the in-memory fits, lazy predictions, and a grid search
through joblib's Dask backend."""
import logging
import os
import pickle
import signal
import time

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import _vantrel_cpp as vc  # noqa: E402
from conftest import make_data  # noqa: E402

from vantrel import VantrelClassifier, VantrelRegressor  # noqa: E402
from vantrel import _distributed_edges  # noqa: E402
import vantrel.dask as vdask  # noqa: E402

pytestmark = pytest.mark.dask


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=logging.ERROR
    ) as cluster, distributed.Client(cluster) as c:
        yield c


def _dask_table(X, y, rows_per_chunk=97):
    """X split into uneven row chunks and two column chunks, y into its own row chunks."""
    return da.from_array(X, chunks=(rows_per_chunk, 2)), da.from_array(y, chunks=rows_per_chunk + 13)


# --- bin edges on the cluster --------------------------------------------------


def _edge_tables():
    rng = np.random.default_rng(5)
    n = 700
    many = rng.normal(size=n) * 1e3
    # ~60 distinct values, heavy ties. Rounding makes -0.0 cells, whose place
    # next to 0.0 in the binner's sort is unspecified: + 0.0 keeps one zero.
    ties = np.round(rng.normal(size=n), 1) + 0.0
    few = rng.integers(0, 9, size=n).astype(float)  # fewer distinct values than bins
    constant = np.full(n, 2.5)
    two = np.where(rng.random(n) < 0.3, -1.0, 4.0)
    signed = np.concatenate([np.zeros(200), -np.abs(rng.normal(size=250)), np.abs(rng.normal(size=250))])
    tiny = rng.random(n) * 1e-300  # the binner's gap shrinks with the values
    dups = np.repeat(rng.normal(size=n // 7), 7)
    close = 1.0 + np.arange(n) * 1e-16  # neighbours closer than the merge gap
    wide = rng.choice([-1e300, -1.0, 0.0, 1e-300, 3.0, 1e300], size=n) * rng.random(n)
    columns = np.column_stack([many, ties, few, constant, two, signed, tiny, dups, close, wide])
    # Missing cells: a column with some (which keeps a bin code free for
    # them) and one with nothing else.
    holed = np.column_stack([np.where(rng.random(n) < 0.15, np.nan, many), np.full(n, np.nan), few])
    return {
        "mixed": columns,
        "few rows": columns[:23],
        "single row": columns[:1],
        "missing cells": holed,
    }


# (n_bins, ways, collect_limit): the defaults, and a narrow split with a small
# collect limit that forces many bisection rounds down to single bit patterns.
EDGE_SEARCHES = [(2, 256, 1024), (7, 256, 1024), (64, 256, 1024), (256, 256, 1024), (7, 4, 16)]


@pytest.mark.parametrize("table", list(_edge_tables()))
@pytest.mark.parametrize("n_bins, ways, collect_limit, per_value",
                         [*((*search, False) for search in EDGE_SEARCHES), (7, 256, 1024, True), (64, 256, 1024, True),
                          (256, 256, 1024, True)])
def test_cluster_edges_are_the_binners(client, table, n_bins, ways, collect_limit, per_value):
    X = np.asfortranarray(_edge_tables()[table])
    cluster_table = vdask._ClusterTable(client, *_dask_table(X, np.zeros(X.shape[0]), rows_per_chunk=190))
    edges, binary, infinite = _distributed_edges.learn_edges(
        cluster_table.run_pass, n_bins, ways=ways, collect_limit=collect_limit, distinct_value_bins=per_value
    )
    expected_edges, expected_binary = vc.learn_bin_edges(X, n_bins, distinct_value_bins=per_value)
    assert not infinite
    assert binary == list(expected_binary)
    for got, want in zip(edges, expected_edges):
        assert got.view(np.uint64).tolist() == np.asarray(want).view(np.uint64).tolist()


def test_quantile_ranks_round_half_away_from_zero():
    # Positions that land exactly on .5 round up; those just below stay down.
    assert [_distributed_edges.quantile_rank(i, 4, 3) for i in range(5)] == [0, 1, 1, 2, 2]
    assert [_distributed_edges.quantile_rank(i, 2, 4) for i in range(3)] == [0, 2, 3]
    assert _distributed_edges.quantile_rank(1, 3, 2) == 0  # 1/3 stays down
    assert _distributed_edges.quantile_rank(3, 3, 10) == 9


def test_float_keys_order_like_the_doubles():
    values = np.array([-np.inf, -1e300, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, 1e300, np.inf])
    keys = _distributed_edges.float_keys(values)
    assert np.all(np.diff(keys[:4].astype(object)) > 0)
    assert keys[4] == keys[5]  # -0.0 and 0.0 are one value to the binner
    assert np.all(np.diff(keys[5:].astype(object)) > 0)
    assert [_distributed_edges.key_value(int(k)) for k in keys] == [v + 0.0 for v in values]


# --- fits against the in-memory estimators -------------------------------------


FIT_SETTINGS = {
    "direct, blocks": {"d_geom_threshold": 10, "sample_block_n": 150},
    "direct, blocks, last left out": {"d_geom_threshold": 10, "sample_block_n": 150, "leave_last_block_out": True},
    "resampling, blocks": {"sample_block_n": 200, "refit_interval": 5},
    "resampling, blocks, last left out": {"sample_block_n": 200, "refit_interval": 5, "leave_last_block_out": True},
    "direct, whole": {"d_geom_threshold": 10},
    "resampling, whole": {"refit_interval": 5},
    # The shorthand needs the columns, which the cluster fit knows before the engine's settings.
    "direct, blocks, sampled, pairwise": {"d_geom_threshold": 10, "sample_block_n": 150, "subsample": 0.7,
                                          "max_features": 0.5, "interaction_cst": "pairwise"},
    "resampling, whole, sampled, sets": {"refit_interval": 5, "subsample": 0.8, "interaction_cst": [[0, 1], [2]]},
    "direct, blocks, monotone, best-first, penalised": {"d_geom_threshold": 10, "sample_block_n": 150,
                                                        "monotonic_cst": [1, 0, -1, 0], "max_leaf_nodes": 6,
                                                        "max_depth": 4, "reg_lambda": 1.0},
}


@pytest.mark.parametrize("settings", list(FIT_SETTINGS))
@pytest.mark.parametrize("classifier", [False, True], ids=["regressor", "classifier"])
def test_dask_fit_is_the_in_memory_fit(client, settings, classifier):
    X, y = make_data(n=650, d=4, seed=3, classifier=classifier)
    X[:, 3] = np.round(X[:, 3], 1) + 0.0  # ties in one column (and no -0.0, see _edge_tables)
    X[::9, 1] = np.nan  # missing cells travel through the row source like any value
    params = {"n_rounds": 20, "n_jobs": 1, **FIT_SETTINGS[settings]}
    local_class, dask_class = (
        (VantrelClassifier, vdask.DaskVantrelClassifier) if classifier else (VantrelRegressor, vdask.DaskVantrelRegressor)
    )
    expected = local_class(**params).fit(X, y)
    model = dask_class(**params).fit(*_dask_table(X, y), client=client)
    assert pickle.dumps(model.backend_) == pickle.dumps(expected.backend_)
    predicted = model.predict(da.from_array(X, chunks=128))
    assert isinstance(predicted, da.Array)
    assert np.array_equal(predicted.compute(), expected.predict(X))
    if classifier:
        assert np.array_equal(model.predict_proba(da.from_array(X, chunks=100)).compute(), expected.predict_proba(X))


@pytest.mark.parametrize("option", ["pred_leaf", "pred_contrib"])
@pytest.mark.parametrize("classifier", [False, True], ids=["regressor", "classifier"])
def test_leaves_and_contributions_chunk_by_chunk(client, option, classifier):
    X, y = make_data(n=300, d=4, seed=4, classifier=classifier)
    X[::7, 2] = np.nan
    local_class, dask_class = (
        (VantrelClassifier, vdask.DaskVantrelClassifier) if classifier else (VantrelRegressor, vdask.DaskVantrelRegressor)
    )
    params = {"n_rounds": 12, "n_jobs": 1, "d_geom_threshold": 10}
    model = dask_class(**params).fit(*_dask_table(X, y), client=client)
    expected = local_class(**params).fit(X, y).predict(X, **{option: True})
    got = model.predict(da.from_array(X, chunks=(70, 3)), **{option: True})
    assert isinstance(got, da.Array) and got.shape == expected.shape and got.dtype == expected.dtype
    assert np.array_equal(got.compute(), expected)


@pytest.mark.parametrize("loss", ["quantile", "poisson", "gamma"])
@pytest.mark.parametrize("settings", ["direct, blocks", "resampling, whole"])
def test_dask_fit_of_a_loss_is_the_in_memory_fit(client, loss, settings):
    X, y = make_data(n=400, d=4, seed=5)
    y = np.exp(y) if loss == "gamma" else np.floor(np.exp(y)) if loss == "poisson" else y
    params = {"n_rounds": 10, "n_jobs": 1, "loss": loss, **FIT_SETTINGS[settings]}
    expected = VantrelRegressor(**params).fit(X, y)
    model = vdask.DaskVantrelRegressor(**params).fit(*_dask_table(X, y), client=client)
    assert pickle.dumps(model.backend_) == pickle.dumps(expected.backend_)
    if loss != "quantile":
        y[11] = -1.0  # seen by the cluster's summary of the targets
        with pytest.raises(ValueError, match="needs targets"):
            model.fit(*_dask_table(X, y), client=client)


def test_dataframes_and_string_labels(client):
    pd = pytest.importorskip("pandas")
    X, y01 = make_data(n=500, d=3, seed=8, classifier=True)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    labels = np.where(y01 == 1.0, "yes", "no")
    params = {"n_rounds": 15, "d_geom_threshold": 10, "sample_block_n": 120, "n_jobs": 1}
    expected = VantrelClassifier(**params).fit(frame, labels)
    model = vdask.DaskVantrelClassifier(**params).fit(
        dd.from_pandas(frame, npartitions=4), dd.from_pandas(pd.Series(labels), npartitions=3), client=client
    )
    assert list(model.classes_) == ["no", "yes"]
    assert list(model.feature_names_in_) == ["a", "b", "c"]
    assert pickle.dumps(model.backend_) == pickle.dumps(expected.backend_)
    predicted = model.predict(dd.from_pandas(frame, npartitions=5))
    assert np.array_equal(predicted.compute(), expected.predict(frame))
    # An in-memory input is answered in memory, as the local estimator does.
    assert np.array_equal(model.predict(frame), expected.predict(frame))
    assert isinstance(model.to_local(), VantrelClassifier)


@pytest.mark.parametrize(
    "case, message",
    [
        ("infinity in X", "X contains infinity"),
        ("three classes", "only binary classification"),
        ("one class", "single class"),
        ("short y", "rows but y has"),
        ("bad parameter", "'n_bins' parameter"),
        ("class weights", "class_weight is not available for Dask fits"),
    ],
)
def test_unusable_inputs_are_refused_and_the_fit_kept(client, case, message):
    X, y = make_data(n=200, d=3, seed=1, classifier=True)
    params = {"n_rounds": 5, "d_geom_threshold": 10, "sample_block_n": 50, "n_jobs": 1}
    model = vdask.DaskVantrelClassifier(**params).fit(*_dask_table(X, y), client=client)
    before = pickle.dumps(model.backend_)
    if case == "infinity in X":
        X = X.copy()
        X[150, 1] = np.inf
    elif case == "three classes":
        y = y.copy()
        y[7] = 2.0
    elif case == "one class":
        y = np.zeros_like(y)
    elif case == "short y":
        y = y[:-1]
    elif case == "class weights":
        model.set_params(class_weight="balanced")
    else:
        model.set_params(n_bins=1)
    with pytest.raises(ValueError, match=message):
        model.fit(*_dask_table(X, y), client=client)
    model.set_params(n_bins=64, class_weight=None)
    assert pickle.dumps(model.backend_) == before
    assert model.n_features_in_ == 3


def test_fits_without_block_mode_fetch_only_small_tables(client, monkeypatch):
    X, y = make_data(n=300, d=4, seed=2)
    monkeypatch.setattr(vdask, "GATHER_LIMIT_BYTES", 300 * 4 * 8 - 1)
    with pytest.raises(ValueError, match="set sample_block_n"):
        vdask.DaskVantrelRegressor(n_rounds=5).fit(*_dask_table(X, y), client=client)
    # Block mode holds one block at a time, whatever the table's size.
    vdask.DaskVantrelRegressor(n_rounds=5, sample_block_n=100, d_geom_threshold=10).fit(*_dask_table(X, y), client=client)


# --- searches through joblib's Dask backend ------------------------------------


def test_grid_search_runs_on_the_cluster(client):
    joblib = pytest.importorskip("joblib")
    from sklearn.model_selection import GridSearchCV

    X, y = make_data(n=300, d=4, seed=4)
    grid = {"max_depth": [2, 3], "learning_rate": [0.1, 0.3]}
    base = VantrelRegressor(n_rounds=15, d_geom_threshold=10, n_jobs=1)
    expected = GridSearchCV(base, grid, cv=3).fit(X, y)
    with joblib.parallel_backend("dask"):
        search = GridSearchCV(base, grid, cv=3, n_jobs=-1).fit(X, y)
    assert search.best_params_ == expected.best_params_
    assert np.array_equal(search.cv_results_["mean_test_score"], expected.cv_results_["mean_test_score"])
    assert np.array_equal(search.predict(X), expected.predict(X))


# --- columns of Dask DataFrames ------------------------------------------------


def _typed_frame(n=400, seed=6):
    """Booleans, nullable integers, booleans and floats with missing cells."""
    pd = pytest.importorskip("pandas")
    X, y = make_data(n=n, d=3, seed=seed)
    rng = np.random.default_rng(seed)
    gaps = rng.random(n) < 0.1
    frame = pd.DataFrame({
        "x": pd.array(np.where(gaps, None, X[:, 0]).tolist(), dtype="Float64"),
        "k": pd.array(np.where(gaps[::-1], None, np.round(X[:, 1] * 5)).tolist(), dtype="Int64"),
        "b": pd.array(np.where(np.roll(gaps, 7), None, X[:, 2] > 0).tolist(), dtype="boolean"),
        "flag": X[:, 2] > 0.5,
    })
    return frame, y


def test_boolean_and_nullable_columns_fit_as_in_memory(client):
    pd = pytest.importorskip("pandas")
    frame, y = _typed_frame()
    params = {"n_rounds": 15, "d_geom_threshold": 10, "sample_block_n": 150, "n_jobs": 1}
    expected = VantrelRegressor(**params).fit(frame, y)
    model = vdask.DaskVantrelRegressor(**params).fit(
        dd.from_pandas(frame, npartitions=3), dd.from_pandas(pd.Series(y), npartitions=3), client=client
    )
    assert pickle.dumps(model.backend_) == pickle.dumps(expected.backend_)
    predicted = model.predict(dd.from_pandas(frame, npartitions=4)).compute()
    assert np.array_equal(predicted, expected.predict(frame))


def _column(kind):
    pd = pytest.importorskip("pandas")
    values = {
        "numeric categories": lambda: pd.Categorical(np.arange(200) % 4),
        "numbers as strings": lambda: np.array(["1.5", "2"] * 100, dtype=object),
        "dates": lambda: pd.date_range("2024-01-01", periods=200),
    }
    return pd.DataFrame({"a": np.arange(200.0), "s": values[kind]()})


@pytest.mark.parametrize(
    "kind, params, message",
    [
        ("numeric categories", {}, r"column 's' holds categories, which Dask fits do not take: fit VantrelRegressor"),
        ("numeric categories", {"categorical_features": None}, r"column 's' holds categories"),
        ("numbers as strings", {}, r"column 's' holds strings .*never parse strings"),
        ("dates", {}, r"column 's' holds dates or times"),
    ],
)
def test_columns_that_are_not_numbers_are_refused_before_any_work(client, kind, params, message):
    X = dd.from_pandas(_column(kind), npartitions=2)
    y = da.from_array(np.arange(200.0), chunks=100)
    model = vdask.DaskVantrelRegressor(n_rounds=5, sample_block_n=50, **params)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, client=client)
    assert not hasattr(model, "n_features_in_")


@pytest.mark.parametrize("dtype", ["U", "O"])
def test_dask_arrays_of_strings_are_refused_not_parsed(client, dtype):
    X = da.from_array(np.array([["1.5", "2"]] * 100, dtype=dtype), chunks=(50, 2))
    with pytest.raises(ValueError, match="X holds strings"):
        vdask.DaskVantrelRegressor(n_rounds=5).fit(X, da.from_array(np.arange(100.0), chunks=50), client=client)
    numbers, targets = make_data(n=100, d=3)
    model = vdask.DaskVantrelRegressor(n_rounds=5, d_geom_threshold=10).fit(
        *_dask_table(numbers[:, :2], targets), client=client)
    with pytest.raises(ValueError, match="X holds strings"):
        model.predict(X).compute()


# --- lost workers ---------------------------------------------------------------


@pytest.fixture
def own_cluster():
    """A cluster of two worker processes of this test's own, which it may kill."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=logging.CRITICAL
    ) as cluster, distributed.Client(cluster) as c:
        yield c


def _kill_workers(client, count):
    """Kills `count` worker processes and waits until the scheduler has let them go."""
    pids = client.run(os.getpid)
    doomed = list(pids)[:count]
    for address in doomed:
        os.kill(pids[address], signal.SIGKILL)
    deadline = time.monotonic() + 20
    while set(doomed) & set(client.scheduler_info()["workers"]):
        assert time.monotonic() < deadline, "the scheduler did not notice the killed workers"
        time.sleep(0.05)


def _scattered_table(client, X, y, rows_per_chunk=100):
    """X and y as dask arrays over pieces scattered to the workers: nothing
    can recompute a piece its worker lost."""
    starts = range(0, X.shape[0], rows_per_chunk)
    x_parts = client.scatter([X[i:i + rows_per_chunk] for i in starts])
    y_parts = client.scatter([y[i:i + rows_per_chunk] for i in starts])
    return (
        da.concatenate([da.from_delayed(f, shape=(min(rows_per_chunk, X.shape[0] - i), X.shape[1]), dtype=X.dtype)
                        for f, i in zip(x_parts, starts)]),
        da.concatenate([da.from_delayed(f, shape=(min(rows_per_chunk, X.shape[0] - i),), dtype=y.dtype)
                        for f, i in zip(y_parts, starts)]),
    )


# (when the workers die, how the table was made, whether the fit can go on)
LOST_WORKERS = {
    "during a summary pass": ("pass", _dask_table, False),
    "before a block fetch, scattered pieces": ("fetch", _scattered_table, False),
    "before a block fetch, pieces Dask recomputes": ("fetch", _dask_table, True),
}


@pytest.mark.parametrize("case", LOST_WORKERS)
def test_a_fit_that_loses_its_workers_fails_clearly_or_stays_exact(own_cluster, monkeypatch, case):
    client = own_cluster
    when, make_table, recovers = LOST_WORKERS[case]
    X, y = make_data(n=600, d=3, seed=9)
    params = {"n_rounds": 10, "d_geom_threshold": 10, "sample_block_n": 200, "n_jobs": 1}
    expected = pickle.dumps(VantrelRegressor(**params).fit(X, y).backend_)
    model = vdask.DaskVantrelRegressor(**params).fit(*_dask_table(X[::-1], y[::-1]), client=client)
    before = pickle.dumps(model.backend_)
    table = (lambda: make_table(client, X, y)) if make_table is _scattered_table else (lambda: make_table(X, y))
    if when == "pass":
        # Once a pass's arguments are on the workers, both die with them.
        scatter = client.scatter

        def scatter_then_kill(*args, **kwargs):
            shared = scatter(*args, **kwargs)
            _kill_workers(client, 2)
            return shared

        monkeypatch.setattr(client, "scatter", scatter_then_kill)
        Xd, yd = table()
    else:
        Xd, yd = table()
        row_source = vdask._ClusterTable.row_source

        def killing_row_source(cluster_table, positive):
            fetch = row_source(cluster_table, positive)

            def fetch_after_a_kill(indices):
                if not killed:
                    killed.append(True)
                    _kill_workers(client, 2)
                return fetch(indices)

            return fetch_after_a_kill

        killed = []
        monkeypatch.setattr(vdask._ClusterTable, "row_source", killing_row_source)
    if recovers:
        model.fit(Xd, yd, client=client)
        assert pickle.dumps(model.backend_) == expected
        return
    with pytest.raises(vdask.WorkerLostError, match=r"a Dask worker was lost during the fit .*Fit again"):
        model.fit(Xd, yd, client=client)
    assert pickle.dumps(model.backend_) == before
    monkeypatch.undo()
    # The cluster replaces its workers and fits again.
    client.wait_for_workers(2, timeout=30)
    model.fit(*_dask_table(X, y), client=client)
    assert pickle.dumps(model.backend_) == expected
