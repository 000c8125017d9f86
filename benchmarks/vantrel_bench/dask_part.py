"""The dask part: block-mode training from a Dask array on a local cluster.

A LocalCluster of two single-threaded worker processes holds an n x 20 Dask
array (Friedman #1 on the first five columns, the rest noise), generated on
the workers. Three fits, each in a training process of its own so that its
peak resident memory (VmHWM) is its own:

  dask-vantrel     DaskVantrelRegressor in block mode (the whole array, one
                   block of --dask-block rows fetched at a time)
  vantrel-subset   VantrelRegressor in memory on the first --dask-subset rows,
                   same settings
  dask-lightgbm    lightgbm.DaskLGBMRegressor on the whole array, same cluster

Reported per fit: wall time of fit, the training process's resident memory
before the fit and its peak, and R^2 on 100,000 fresh rows.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import numpy as np

N_COLS = 20
N_TEST = 100_000
ROUNDS = 100
# Matched tree settings; our engine's other settings stay at their defaults.
SETTINGS = {"n_rounds": ROUNDS, "max_depth": 3, "learning_rate": 0.2, "n_bins": 64, "min_samples_leaf": 5}


def friedman_dask(n: int, chunk_rows: int, seed: int):
    import dask.array as da

    rs = da.random.RandomState(seed)
    X = rs.random_sample((n, N_COLS), chunks=(chunk_rows, N_COLS))
    noise = rs.standard_normal(n, chunks=chunk_rows)
    y = (10 * da.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4] + noise)
    return X, y


def friedman_numpy(n: int, seed: int):
    rng = np.random.default_rng(seed)
    X = rng.random((n, N_COLS))
    y = (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
         + rng.standard_normal(n))
    return X, y


def _status_mib(field: str) -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def _r2(y, pred) -> float:
    return float(1.0 - np.sum((y - pred) ** 2) / np.sum((y - y.mean()) ** 2))


def child(job: dict) -> dict:
    """One fit in this process, connected to the cluster at job["address"]."""
    from distributed import Client

    key, n = job["model"], int(job["n"])
    rec = {"model": key, "n": n}
    with Client(job["address"]) as client:
        X_te, y_te = friedman_numpy(N_TEST, 99)
        if key == "vantrel-subset":
            from vantrel import VantrelRegressor

            X, y = friedman_dask(n, job["chunk_rows"], 0)
            X, y = client.compute([X[: job["subset"]], y[: job["subset"]]], sync=True)
            rec["n"] = X.shape[0]
            model = VantrelRegressor(sample_block_n=job["block"], **SETTINGS)
        else:
            X, y = friedman_dask(n, job["chunk_rows"], 0)
            X, y = client.persist([X, y])
            from distributed import wait

            wait([X, y])
            if key == "dask-vantrel":
                from vantrel.dask import DaskVantrelRegressor

                model = DaskVantrelRegressor(sample_block_n=job["block"], **SETTINGS)
            else:
                import lightgbm

                model = lightgbm.DaskLGBMRegressor(
                    client=client, n_estimators=ROUNDS, max_depth=3, num_leaves=8, learning_rate=0.2, max_bin=64,
                    min_child_samples=5, n_jobs=1, verbose=-1)
        rec["rss_before_fit_mib"] = _status_mib("VmRSS")
        start = time.perf_counter()
        model.fit(X, y)
        rec["fit_s"] = time.perf_counter() - start
        rec["peak_rss_mib"] = _status_mib("VmHWM")
        local = model.to_local() if hasattr(model, "to_local") else model
        rec["r2"] = _r2(y_te, np.asarray(local.predict(X_te), dtype=float))
    return rec


def run_dask(opts, results, checkpoint) -> None:
    """The three fits against one LocalCluster that this part starts and stops."""
    from distributed import LocalCluster

    from .runners import PACKAGE_PARENT, say

    n = opts.dask_rows
    out = results["dask"] = {"n": n, "cols": N_COLS, "block": opts.dask_block, "subset": opts.dask_subset,
                             "rounds": ROUNDS, "workers": 2, "runs": []}
    chunk_rows = max(opts.dask_block, min(n // 8, 1_000_000))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(PACKAGE_PARENT), env.get("PYTHONPATH")) if p)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      memory_limit=0) as cluster:
        for key in ("dask-vantrel", "vantrel-subset", "dask-lightgbm"):
            job = {"model": key, "n": n, "address": cluster.scheduler_address, "chunk_rows": chunk_rows,
                   "block": opts.dask_block, "subset": opts.dask_subset}
            try:
                proc = subprocess.run([sys.executable, "-m", "vantrel_bench.dask_part", json.dumps(job)],
                                      capture_output=True, text=True, timeout=opts.timeout, env=env)
                lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
                rec = json.loads(lines[-1]) if lines else {
                    "model": key, "n": n,
                    "error": f"exit {proc.returncode}: {(proc.stderr.strip().splitlines() or ['no output'])[-1]}"}
            except subprocess.TimeoutExpired:
                rec = {"model": key, "n": n, "error": f"timeout after {opts.timeout:.0f} s"}
            out["runs"].append(rec)
            if "error" in rec:
                say(f"dask: {key} failed: {rec['error']}")
            else:
                say(f"dask: {key} n={rec['n']} fit {rec['fit_s']:.1f}s peak RSS {rec['peak_rss_mib']:.0f} MiB "
                    f"R² {rec['r2']:.4f}")
            checkpoint()
            cluster.scale(0)  # fresh workers for the next fit: no data or memory carried over
            cluster.scale(2)
            cluster.wait_for_workers(2)


def dask_tables(d: dict, lines: list) -> None:
    lines.append(f"{d['n']:,} x {d['cols']} Dask array on a LocalCluster of {d['workers']} single-threaded worker "
                 f"processes; {d['rounds']} rounds, depth 3, learning rate 0.2, 64 bins; our block size "
                 f"{d['block']:,} rows. Memory is the training (client) process's own, workers excluded.\n")
    lines.append("| fit | rows | fit time (s) | RSS before fit (MiB) | peak RSS (MiB) | R² (100k fresh rows) |")
    lines.append("|---|---|---|---|---|---|")
    for r in d["runs"]:
        if "error" in r:
            lines.append(f"| {r['model']} | {r['n']:,} | {r['error']} | | | |")
            continue
        lines.append(f"| {r['model']} | {r['n']:,} | {r['fit_s']:.1f} | {r['rss_before_fit_mib']:.0f} | "
                     f"{r['peak_rss_mib']:.0f} | {r['r2']:.4f} |")


if __name__ == "__main__":
    print(json.dumps(child(json.loads(sys.argv[1]))), flush=True)
