"""The command line: `python3 -m vantrel_bench [options]` (with benchmarks/ on
PYTHONPATH, as `make bench` sets it).

Parts (choose with --parts; default quality,scaling,ablation):
  quality   held-out quality over seeded repeated 80/20 splits on scikit-learn's
            bundled data sets and on Friedman #1/#2/#3 at n = 200, 1000, 5000 training
            rows; RMSE/R² or log-loss/ROC AUC/accuracy; mean rank per model.
  scaling   fit time, predict time and peak resident memory on Friedman #1 at
            n = 1e3 .. --max-rows (default 1e5; pass --max-rows 1000000 for the 1e6
            point), every model in a process of its own, as ratios to LightGBM
            (matched settings) measured in the same run.
  ablation  our own switches on the small data sets: default versus direct mode,
            the synthetic-row generation strategies, the reduction methods, and
            runs without synthetic rows or without refits.
  direct    direct mode next to the peers at matched settings without L2 penalty,
            fitted in this process on Friedman #1 (n training and n held-out rows,
            n from --sizes, default 1e4 and 1e5): fit and predict time, R².
  default   our default and direct modes next to the matched peers, one process per
            model and size on Friedman #1 (--sizes, default 500 to 1e5): fit and
            predict time, R² on 10,000 fresh rows, peak resident memory.
  dask      block-mode training from an --dask-rows x 20 Dask array (default 1e7) on
            a LocalCluster of two worker processes: time and the training process's
            peak memory next to an in-memory fit of --dask-subset rows (default 1e6)
            and LightGBM's DaskLGBMRegressor on the same cluster.
  missing   held-out quality with missing values: diabetes, breast cancer and
            Friedman #1 (n = 2000) complete and with 10 % and 30 % of the cells
            removed at random, and a synthetic set whose missingness carries the
            signal; both our modes against the peers at their defaults; R² or ROC
            AUC (mean ± sd over --repeats seeded splits) and fit time.
  categorical
            held-out quality with categorical columns, taken natively by every
            model: a synthetic set whose target depends on a group of 9 of 30
            categories, statsmodels' bundled `fair` survey (when statsmodels is
            installed) and scikit-learn's diabetes with `sex` as a category; both
            our modes against LightGBM, HistGradientBoosting and CatBoost at
            their defaults; R² or ROC AUC and fit time.
  multiclass held-out quality with early stopping on: iris, wine, digits and a
            five-class make_classification set, and the regression and binary
            sets; both our modes against LightGBM, HGB and CatBoost at their
            defaults;
            log-loss or RMSE with the mean rank, accuracy, rounds kept.
  defaults  every model at its defaults, ours both with the package's defaults and
            with the engine's settings in their place, in both modes, on tagged
            data sets (regression, two and ten classes; small to 50,000 rows; real
            and synthetic; continuous and integer-valued columns): the mean rank
            per task and per tag, and the primary metric per data set.
  threads   on Friedman #1 (--sizes, default 1e5), matched settings: fit time of
            both our modes and the matched peers at 1 and N threads (N = --threads
            if above 1, else 2) or at each of --thread-counts, one process per
            fit, with the speed-up and the ratio to LightGBM; and per model (ours, LightGBM) K predictions of one
            batch by 1 Python thread against 4 at once, single-threaded models,
            with the speed-up and whether the predictions stay identical.

A run writes report.md, results.json (raw records; re-render the report from it
with --report-only) and PNG plots to build/bench/, a scratch folder. Only
--update writes the committed benchmarks/results/, replacing the parts run now
and keeping the others. --quick and --smoke are smoke runs: too few splits and
rows to quote, never recorded, so --update refuses them.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

from .peers import MODELS, installed, limit_threads
from .runners import PARTS, ROOT, environment, now_text, say

SCRATCH_OUT = ROOT / "build" / "bench"
RECORDED_OUT = ROOT / "benchmarks" / "results"
DEFAULT_PARTS = "quality,scaling,ablation"
SMOKE_NOTE = {"quick": "2 seeded splits of 4 small data sets, n up to 1e4",
              "smoke": "1 split of 2 data sets, n = 1000"}


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python3 -m vantrel_bench",
                                     description=__doc__.split("\n\n")[1].strip(),
                                     epilog=__doc__.split("\n\n")[-1].strip(),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true",
                      help="small subset: 2 repeats, 4 data sets, n up to 1e4 (minutes)")
    size.add_argument("--smoke", action="store_true",
                      help="the smallest run that touches every step: 1 repeat, 2 data sets, n = 1000 (about a minute)")
    parser.add_argument("--parts", default=DEFAULT_PARTS,
                        help=f"comma-separated subset of {','.join(PARTS)} (default {DEFAULT_PARTS})")
    parser.add_argument("--repeats", type=int, default=None,
                        help="seeded splits per data set (default 5; 2 with --quick, 1 with --smoke)")
    parser.add_argument("--max-rows", type=int, default=100_000,
                        help="largest n of the scaling part (default 1e5; 1000000 adds the 1e6 point)")
    parser.add_argument("--sizes", type=int, nargs="+", default=None,
                        help="training sizes of the direct, default and threads parts")
    parser.add_argument("--dask-rows", type=int, default=10_000_000, help="rows of the dask part's array (default 1e7)")
    parser.add_argument("--dask-block", type=int, default=100_000, help="sample_block_n of the dask part (default 1e5)")
    parser.add_argument("--dask-subset", type=int, default=1_000_000,
                        help="rows of the dask part's in-memory fit (default 1e6)")
    parser.add_argument("--timeout", type=float, default=3600.0, help="seconds per measuring process (default 3600)")
    parser.add_argument("--scaling-repeats", type=int, default=1,
                        help="timed runs per model and size in the scaling, direct and default parts; "
                             "the fastest counts (default 1)")
    parser.add_argument("--out", type=Path, default=None,
                        help="output folder (default build/bench/, with --update benchmarks/results/)")
    parser.add_argument("--thread-counts", type=int, nargs="+", default=None,
                        help="threads part: the thread counts every fit is timed at (default 1 and N)")
    parser.add_argument("--threads", type=int, default=0,
                        help="threads for the peers (n_jobs, OpenMP limit); default: each library's own. "
                             "The threads part compares 1 thread with this many (2 unless above 1)")
    parser.add_argument("--update", action="store_true",
                        help="record the run: write to benchmarks/results/ (or --out), replacing the parts run "
                             "now in its results.json and keeping the others; full runs only")
    parser.add_argument("--report-only", action="store_true", help="re-render report.md and plots from results.json")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.size = "smoke" if args.smoke else "quick" if args.quick else "full"
    if args.repeats is None:
        args.repeats = {"full": 5, "quick": 2, "smoke": 1}[args.size]
    if args.update and args.size != "full":
        parser.error(f"--{args.size} is a smoke run, which is never recorded: drop --update")
    if args.out is None:
        args.out = RECORDED_OUT if args.update else SCRATCH_OUT
    elif args.out.resolve() == RECORDED_OUT.resolve() and not args.update:
        parser.error(f"{RECORDED_OUT} holds the recorded results: only --update writes there")
    args.threads = max(0, args.threads)
    args.part_list = [p.strip() for p in args.parts.split(",") if p.strip()]
    unknown = set(args.part_list) - set(PARTS)
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    return args


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parse_args(argv)
    if args.child:
        from .runners import child_main
        return child_main(args.child)
    from .categorical_part import categorical_tables
    from .dask_part import dask_tables
    from .missing_part import missing_tables
    from .defaults_part import defaults_tables
    from .multiclass_part import multiclass_tables
    from .report import default_tables, direct_tables, write_report
    from .threads_part import fit_thread_counts, threads_tables

    args.out.mkdir(parents=True, exist_ok=True)
    raw = args.out / "results.json"
    if args.report_only:
        if not raw.exists():
            say(f"no {raw} to render" + ("" if args.update else " (--update renders the recorded results)"))
            return 1
        results = json.loads(raw.read_text())
        say(f"report written to {write_report(results, args.out)}")
        return 0

    for _, _, module in MODELS:   # load every library now so that the thread cap reaches them all
        installed(module)
    limit_threads(args.threads)
    if not installed("vantrel"):
        say("warning: vantrel is not importable (build and install it with `make install`); "
            "only the peers will be measured")
    command = " ".join(["python3 -m vantrel_bench"] + argv)
    results = json.loads(raw.read_text()) if args.update and raw.exists() else {}
    results["environment"] = environment()
    results.setdefault("parts", {})
    tmp = raw.with_suffix(".json.tmp")

    def checkpoint():
        tmp.write_text(json.dumps(results, indent=1))

    if args.size == "full":
        say(f"writing to {args.out} (full run, {args.repeats} repeats"
            + (", recorded)" if args.update else "; --update records a run in benchmarks/results)"))
    else:
        say(f"SMOKE RUN (--{args.size}: {SMOKE_NOTE[args.size]}): it checks that every step runs; "
            f"its figures are not for quoting. Writing to {args.out}")
    for part, runner in PARTS.items():
        if part not in args.part_list:
            continue
        # The load average around every part goes into the report: the peers' OpenMP threads
        # slow down sharply when other processes hold the cores.
        timed = part in ("scaling", "direct", "default", "dask", "threads")
        info = {"command": command, "quick": args.size != "full", "size": args.size, "threads": args.threads,
                "ours_threads": args.threads or "every core",
                "repeats": args.scaling_repeats if timed else args.repeats,
                "started": now_text(), "load_before": os.getloadavg()[0]}
        if part == "threads":   # it sets the thread counts itself
            counts = fit_thread_counts(args)
            info["threads"] = info["ours_threads"] = ", ".join(map(str, counts[:-1])) + f" and {counts[-1]}"
        results["parts"][part] = info
        runner(args, results, checkpoint)
        info.update(finished=now_text(), load_after=os.getloadavg()[0])
        checkpoint()
        if part in ("direct", "default", "dask", "missing", "categorical", "multiclass", "defaults", "threads"):
            table = []   # these also print their table
            {"direct": direct_tables, "default": default_tables, "dask": dask_tables,
             "missing": missing_tables, "categorical": categorical_tables,
             "multiclass": multiclass_tables, "defaults": defaults_tables,
             "threads": threads_tables}[part](results[part], table)
            print("\n".join(table) + "\n", flush=True)
    raw.write_text(json.dumps(results, indent=1))
    if tmp.exists():
        tmp.unlink()
    say(f"raw results written to {raw}")
    say(f"report written to {write_report(results, args.out)}")
    if args.size != "full":
        say(f"that was a smoke run (--{args.size}): not for quoting")
    return 0
