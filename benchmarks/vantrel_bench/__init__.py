"""Vantrel against LightGBM, XGBoost, scikit-learn's HistGradientBoosting and CatBoost.

Run from the repository root once `vantrel` is installed (`make install`):

    PYTHONPATH=benchmarks python3 -m vantrel_bench            # full run, into build/bench/
    PYTHONPATH=benchmarks python3 -m vantrel_bench --update   # full run, recorded in benchmarks/results/
    PYTHONPATH=benchmarks python3 -m vantrel_bench --quick    # a smoke run of a few minutes
    make bench BENCH_ARGS="--quick"                           # installs, then runs

Modules: `peers` (the models and their settings), `datasets` (data and splits),
`metrics` (held-out scores), `runners` (the parts, child processes, memory probe),
`report` (report.md), `plots` (PNG figures), `cli` (the command line).
"""
