"""Default (geometry-aware) mode against the peers on noisy Friedman #1.

Each (model, n) pair runs in its own interpreter and reports fit time, predict
time on 10,000 fresh rows, held-out R^2 and peak resident memory (VmHWM).
Peers use the settings matched to ours (1000 rounds, depth 3, learning rate 0.2,
64 bins, min leaf 5).

    python3 benchmarks/bench_default.py [--sizes 500 2000 10000 100000 1000000] [--threads 2]
"""
from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import suite  # noqa: E402  (shared model set-up, data and memory probe)

MODELS = ["vantrel", "vantrel_direct", "lgbm_matched", "xgb_matched", "hgb_matched"]
TEST_ROWS = 10_000


def child(job: dict) -> dict:
    suite.THREADS = job["threads"]
    key, n = job["model"], job["n"]
    X, y = suite.friedman1_numpy(n, 0)
    X_te, y_te = suite.friedman1_numpy(TEST_ROWS, 1)
    model = suite.make_model(key, "reg", 0)
    suite.limit_threads()
    start = time.perf_counter()
    model.fit(X, y)
    fit_s = time.perf_counter() - start
    start = time.perf_counter()
    pred = model.predict(X_te)
    predict_s = time.perf_counter() - start
    r2 = 1.0 - float(((pred - y_te) ** 2).sum() / ((y_te - y_te.mean()) ** 2).sum())
    return {"model": key, "n": n, "fit_s": fit_s, "predict_s": predict_s, "r2": r2,
            "peak_rss_mib": suite.proc_status_mib("VmHWM")}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[500, 2000, 10_000, 100_000])
    parser.add_argument("--threads", type=int, default=2, help="threads for the peers (0: library default)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(json.loads(args.child))), flush=True)
        return 0

    print(f"{'n':>8} {'model':<16} {'fit s':>8} {'fit/LGBM':>9} {'predict s':>10} {'R2':>7} {'peak MiB':>9}")
    for n in args.sizes:
        rows = {}
        for key in MODELS:
            job = json.dumps({"model": key, "n": n, "threads": args.threads})
            proc = subprocess.run([sys.executable, __file__, "--child", job], capture_output=True, text=True)
            lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
            rows[key] = json.loads(lines[-1]) if lines else {"error": proc.stderr.strip()[-200:]}
        ref = rows.get("lgbm_matched", {}).get("fit_s")
        for key in MODELS:
            r = rows[key]
            if "error" in r:
                print(f"{n:>8} {key:<16} failed: {r['error']}")
                continue
            ratio = f"{r['fit_s'] / ref:9.2f}" if ref else f"{'-':>9}"
            print(f"{n:>8} {key:<16} {r['fit_s']:8.2f} {ratio} {r['predict_s']:10.3f} {r['r2']:7.4f} "
                  f"{r['peak_rss_mib']:9.0f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
