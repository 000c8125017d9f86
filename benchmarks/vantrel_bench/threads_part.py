"""The threads part: what more threads buy, ours next to the peers in one run.

Fit scaling: on Friedman #1 with n training rows (--sizes, default 1e5), both
our modes (the direct one with double and with fixed-point histogram sums) and
the matched peers fit with one thread and with N (--threads when
above 1, else 2), or at every count of --thread-counts, every fit in a process
of its own through the default part's child: ours get the count as n_jobs,
LightGBM and XGBoost as n_jobs, CatBoost as thread_count, scikit-learn's
HistGradientBoosting as the OpenMP limit.

Concurrent prediction: per model (both our modes and LightGBM, matched settings)
one process fits a model once on n rows, then times K predictions of the same
batch of fresh rows made one after the other by one Python thread, against the
same K made by 4 Python threads running K/4 each at once. Every prediction uses a
single thread of the model's own (ours fitted with n_jobs=1, which its
predictions keep; LightGBM num_threads=1 at predict), so a speed-up comes from the
Python threads alone. The predictions are checked to be identical throughout.
"""

from __future__ import annotations

import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .peers import LABEL, MODULE, REFERENCE, installed

PREDICT_MODELS = ["vantrel", "vantrel_direct", "lgbm_matched"]
# Training sizes per run size, unless --sizes says otherwise.
SIZES = {"full": [100_000], "quick": [10_000], "smoke": [1000]}
# Rows of the predicted batch and predictions per timed run, per run size.
PREDICT_ROWS = {"full": 100_000, "quick": 10_000, "smoke": 2000}
PREDICT_CALLS = {"full": 16, "quick": 8, "smoke": 4}
PREDICT_WORKERS = 4
# The speed-up our throughput goals ask for, drawn into the plot.
SPEEDUP_GOAL = 1.7


def many_threads(opts) -> int:
    """The thread count set against one: the largest of --thread-counts, else
    --threads when above 1, else 2."""
    if getattr(opts, "thread_counts", None):
        return max(opts.thread_counts)
    return opts.threads if opts.threads > 1 else 2


def fit_thread_counts(opts) -> list[int]:
    """The thread counts the fits are timed at: --thread-counts, else 1 and N."""
    counts = getattr(opts, "thread_counts", None) or [1, many_threads(opts)]
    return sorted(set(counts))


def concurrent_predict_child(job: dict) -> dict:
    """Fits one single-threaded model, then times job["calls"] predictions of one batch
    by one Python thread and by job["workers"] threads sharing them; the fastest of
    job["repeats"] alternating runs of each counts. Runs in a measuring process."""
    from .datasets import friedman1_numpy
    from .peers import limit_threads, make_model

    key, n, seed = job["model"], int(job["n"]), int(job["seed"])
    calls, workers = int(job["calls"]), int(job["workers"])
    X, y = friedman1_numpy(n, seed)
    batch, _ = friedman1_numpy(int(job["n_test"]), seed + 1)
    rec = {"model": key, "n": n, "rows": batch.shape[0], "calls": calls, "workers": workers}
    try:
        model = make_model(key, "reg", seed, 1, job.get("overrides"))
        limit_threads(1)
        start = time.perf_counter()
        model.fit(X, y)
        rec["fit_s"] = time.perf_counter() - start
        # LightGBM takes its thread count per call; ours keeps the n_jobs it was fitted with.
        extra = {"num_threads": 1} if key.startswith("lgbm") else {}

        def predictions(count):
            return [model.predict(batch, **extra) for _ in range(count)]

        reference = predictions(1)[0]   # also warms up
        sequential, concurrent, identical = [], [], True
        with ThreadPoolExecutor(max_workers=workers) as pool:
            for _ in range(max(1, int(job.get("repeats", 1)))):
                start = time.perf_counter()
                outputs = predictions(calls)
                sequential.append(time.perf_counter() - start)
                start = time.perf_counter()
                shares = [pool.submit(predictions, calls // workers) for _ in range(workers)]
                outputs += [p for share in shares for p in share.result()]
                concurrent.append(time.perf_counter() - start)
                identical = identical and all(np.array_equal(p, reference) for p in outputs)
        rec.update(sequential_s=min(sequential), concurrent_s=min(concurrent), identical=bool(identical),
                   runs=len(sequential))
    except Exception as exc:
        rec["error"] = f"{type(exc).__name__}: {exc}"
    return rec


def run_threads(opts, results, checkpoint) -> None:
    from .runners import DEFAULT_PART_MODELS, DEFAULT_PART_TEST_ROWS, measure_in_processes, run_child, say

    many = many_threads(opts)
    sizes = opts.sizes or SIZES[opts.size]
    rows, calls = PREDICT_ROWS[opts.size], PREDICT_CALLS[opts.size]
    counts = fit_thread_counts(opts)
    results["threads"] = out = {
        "threads": many, "counts": counts, "n_test": DEFAULT_PART_TEST_ROWS, "repeats": opts.scaling_repeats,
        "fit": [], "predict": {"rows": rows, "calls": calls, "workers": PREDICT_WORKERS, "runs": []}}
    # The direct mode in both arithmetics of its histograms beside the default part's models.
    models = DEFAULT_PART_MODELS[:2] + ["vantrel_fixed"] + DEFAULT_PART_MODELS[2:]
    measure_in_processes(opts, "threads", models, sizes, lambda n: DEFAULT_PART_TEST_ROWS,
                         out["fit"], checkpoint, thread_counts=counts)
    for n in sizes:
        for key in PREDICT_MODELS:
            if not installed(MODULE[key]):
                out["predict"]["runs"].append({"model": key, "n": n, "error": "missing"})
                continue
            rec = run_child(key, n, rows, 1, opts.timeout, measure="concurrent_predict", overrides={"n_jobs": 1},
                            calls=calls, workers=PREDICT_WORKERS, repeats=opts.scaling_repeats)
            out["predict"]["runs"].append(rec)
            if "error" in rec:
                say(f"threads n={n:>7}: {key} prediction failed: {rec['error']}")
            else:
                say(f"threads n={n:>7}: {key} {calls} predictions of {rows} rows: sequential "
                    f"{rec['sequential_s']:.2f}s, {PREDICT_WORKERS} threads {rec['concurrent_s']:.2f}s, "
                    f"identical {rec['identical']}")
        checkpoint()


def threads_tables(t: dict, lines: list, plots: dict | None = None) -> None:
    """Markdown tables into `lines`: fit times at one and N threads, then the
    sequential and concurrent predictions; the plot's data into `plots["threads"]`."""
    from .report import fmt

    many, pred = t["threads"], t["predict"]
    reps = t.get("repeats", 1)
    counts = t.get("counts") or [1, many]
    lines.append("Friedman #1 (10 features, noise sd 1), seed 0, matched settings. Fit: one process per model, "
                 "size and thread count" + (f", best of {reps} processes" if reps > 1 else "") + "; our models "
                 "get the thread count as `n_jobs`, LightGBM and XGBoost as `n_jobs`, CatBoost as `thread_count`, "
                 "sklearn HGB as the OpenMP "
                 f"limit. Speed-up is the fit time at 1 thread over the time at {many}; the ratios are to "
                 f"{LABEL[REFERENCE]} at the same thread count (> 1 means slower than LightGBM).\n")
    lines.append("| n | model | " + " | ".join(f"fit s, {c} thr." for c in counts) + " | speed-up | "
                 + " | ".join(f"ratio, {c} thr." for c in counts) + " |")
    lines.append("|---|---|" + "---|" * (2 * len(counts) + 1))
    by = {(r["model"], r["n"], r.get("threads")): r for r in t["fit"]}
    sizes = sorted({r["n"] for r in t["fit"]})
    keys = list(dict.fromkeys(r["model"] for r in t["fit"]))
    fit_speedup = {}
    for n in sizes:
        for k in keys:
            recs = [by.get((k, n, c), {}) for c in counts]
            errors = [r.get("error", "missing") for r in recs if "fit_s" not in r]
            if errors:
                lines.append(f"| {n} | {LABEL[k]} | {errors[0]} |" + " |" * (2 * len(counts)))
                continue

            def ratio(r, t_count):
                ref = by.get((REFERENCE, n, t_count), {})
                return fmt(r["fit_s"] / ref["fit_s"], 2) if ref.get("fit_s") else "—"
            one, all_ = by.get((k, n, 1), recs[0]), recs[-1]
            speedup = one["fit_s"] / all_["fit_s"]
            fit_speedup.setdefault(n, {})[k] = speedup
            lines.append(f"| {n} | {LABEL[k]} | " + " | ".join(fmt(r["fit_s"], 3) for r in recs)
                         + f" | {fmt(speedup, 2)} | " + " | ".join(ratio(r, c) for r, c in zip(recs, counts)) + " |")

    calls, workers = pred["calls"], pred["workers"]
    lines.append(f"\nConcurrent prediction: each model fitted once on n rows in a process of its own, then "
                 f"{calls} predictions of the same {pred['rows']}-row batch of fresh rows, made by one Python "
                 f"thread in sequence (sequential s) and by {workers} Python threads making {calls // workers} "
                 "each at once (concurrent s)" + (f", fastest of {reps} alternating runs" if reps > 1 else "")
                 + ". Every prediction runs on one thread of the model's own (ours fitted with `n_jobs=1`, "
                 "LightGBM `num_threads=1`), so the speed-up (sequential over concurrent) comes from the Python "
                 "threads alone. Identical: every prediction of both runs equals the first (`np.array_equal`).\n")
    lines.append("| n | model | sequential s | concurrent s | speed-up | identical |")
    lines.append("|---|---|---|---|---|---|")
    predict_speedup = {}
    for r in pred["runs"]:
        if "error" in r:
            lines.append(f"| {r['n']} | {LABEL[r['model']]} | {r['error']} | | | |")
            continue
        speedup = r["sequential_s"] / r["concurrent_s"]
        predict_speedup.setdefault(r["n"], {})[r["model"]] = speedup
        lines.append(f"| {r['n']} | {LABEL[r['model']]} | {fmt(r['sequential_s'], 3)} | "
                     f"{fmt(r['concurrent_s'], 3)} | {fmt(speedup, 2)} | {'yes' if r['identical'] else '**no**'} |")
    if plots is not None and (fit_speedup or predict_speedup):
        n_fit = max(fit_speedup, default=None)
        n_pred = max(predict_speedup, default=None)
        plots["threads"] = {"many": many, "workers": workers, "goal": SPEEDUP_GOAL,
                            "fit_n": n_fit, "fit": fit_speedup.get(n_fit, {}),
                            "predict_n": n_pred, "predict": predict_speedup.get(n_pred, {})}
