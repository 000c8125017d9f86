"""The markdown report (report.md) rendered from the raw results: settings,
headlines, quality tables and mean ranks, time and memory against n, the
ablation, the direct-mode and default-mode side-by-side runs, the Dask part,
the quality with missing values and with categorical columns, the multiclass
part, and the threads part."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from .datasets import FRIEDMAN_NOISE
from .metrics import METRICS, PRIMARY
from .peers import (ABLATION, DEFAULT_REFERENCE, LABEL, MODELS, REFERENCE, matched_settings_table,
                    no_l2_settings_text)
from .plots import draw_plots
from .runners import SCALING_TEST_CAP


def mean_of(recs, metric):
    vals = [r[metric] for r in recs if isinstance(r, dict) and metric in r and np.isfinite(r[metric])]
    return (float(np.mean(vals)), float(np.std(vals)), len(vals)) if vals else (float("nan"), float("nan"), 0)


def ranks(values: dict, higher_better: bool) -> dict:
    """Average ranks (1 = best) of a {key: value} map; equal values share their mean
    rank, and all NaN values (failed or missing) share the last places."""
    def sort_key(k):
        v = values[k]
        return (1, 0.0) if math.isnan(v) else (0, -v if higher_better else v)
    ordered = sorted(values, key=sort_key)
    out, i = {}, 0
    while i < len(ordered):
        j = i
        while j + 1 < len(ordered) and sort_key(ordered[j + 1]) == sort_key(ordered[i]):
            j += 1
        for k in ordered[i:j + 1]:
            out[k] = (i + j) / 2.0 + 1.0
        i = j + 1
    return out


def fmt(x, digits=4):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "—"
    if abs(x) >= 1000:
        return f"{x:.0f}"
    if abs(x) >= 100:
        return f"{x:.1f}"
    return f"{x:.{digits}f}"


def quality_tables(q: dict, lines: list, plots: dict):
    keys = [k for k, _, _ in MODELS if any(isinstance(q[d]["records"].get(k), list) for d in q)]
    missing = [k for k, _, _ in MODELS if k not in keys]
    reps = max((len(v) for d in q for v in q[d]["records"].values() if isinstance(v, list)), default=0)
    lines.append(f"Means over {reps} seeded splits (± one standard deviation in the detailed tables). "
                 "Best per row in **bold**. Friedman rows: `friedmanK_nN` has N training rows and N/4 "
                 f"held-out rows, noise sd {FRIEDMAN_NOISE[1]}, {FRIEDMAN_NOISE[2]:.0f}, {FRIEDMAN_NOISE[3]} for "
                 "#1, #2, #3. Wine: cultivar 1 against the rest; digits: 5-9 against 0-4.")
    if missing:
        lines.append(f"\nNot installed, left out: {', '.join(LABEL[k] for k in missing)}.")
    # Mean ranks.
    rank_sets = {"regression, RMSE": ("reg", "rmse"), "classification, log-loss": ("clf", "logloss"),
                 "classification, ROC AUC": ("clf", "auc"), "classification, accuracy": ("clf", "accuracy")}
    # Models that never produced a score are listed as failed instead of being ranked last.
    ranked = [k for k in keys if any("fit_s" in r for d in q for r in q[d]["records"].get(k, [])
                                     if isinstance(r, dict))]
    never = [k for k in keys if k not in ranked]
    if never:
        lines.append(f"\nFailed on every data set, not ranked: {', '.join(LABEL[k] for k in never)} "
                     "(errors at the end of this section).")
    if not ranked:
        return {}
    rank_table = {k: {} for k in ranked}
    all_primary = {k: [] for k in ranked}
    for title, (task, metric) in rank_sets.items():
        per = {k: [] for k in ranked}
        for d in q:
            if q[d]["task"] != task:
                continue
            r = ranks({k: mean_of(q[d]["records"].get(k, []), metric)[0] for k in ranked}, METRICS[metric][1])
            for k in ranked:
                per[k].append(r[k])
                if metric == PRIMARY[task]:
                    all_primary[k].append(r[k])
        for k in ranked:
            rank_table[k][title] = (float(np.mean(per[k])), len(per[k])) if per[k] else (float("nan"), 0)
    lines.append("\n### Mean rank per model (1 = best; ranks of the per-data-set means)\n")
    cols = list(rank_sets) + ["all data sets, RMSE or log-loss"]
    lines.append("| model | " + " | ".join(f"{c} ({rank_table[ranked[0]][c][1] if c in rank_sets else len(all_primary[ranked[0]])} sets)" for c in cols) + " |")
    lines.append("|---" * (len(cols) + 1) + "|")
    overall = {k: float(np.mean(all_primary[k])) if all_primary[k] else float("nan") for k in ranked}
    for k in sorted(ranked, key=lambda k: overall[k]):
        cells = [fmt(rank_table[k][c][0], 2) for c in rank_sets] + [fmt(overall[k], 2)]
        lines.append(f"| {LABEL[k]} | " + " | ".join(cells) + " |")
    plots["ranks"] = overall

    def table(task, metric, with_sd=True):
        label, higher = METRICS[metric]
        sets = [d for d in q if q[d]["task"] == task]
        if not sets:
            return
        lines.append(f"\n### {label}{' (higher is better)' if higher else ' (lower is better)'}\n")
        lines.append("| data set | n train | " + " | ".join(LABEL[k] for k in keys) + " |")
        lines.append("|---|---" + "|---" * len(keys) + "|")
        for d in sets:
            stats = {k: mean_of(q[d]["records"].get(k, []), metric) for k in keys}
            finite = [s[0] for s in stats.values() if not math.isnan(s[0])]
            best = (max(finite) if higher else min(finite)) if finite else None
            cells = []
            for k in keys:
                m, sd, cnt = stats[k]
                text = fmt(m) + (f" ± {fmt(sd)}" if with_sd and cnt > 1 else "")
                cells.append(f"**{text}**" if best is not None and m == best else text)
            lines.append(f"| {d} | {q[d]['n_train']} | " + " | ".join(cells) + " |")

    table("reg", "rmse")
    table("reg", "r2", with_sd=False)
    table("clf", "logloss")
    table("clf", "auc", with_sd=False)
    table("clf", "accuracy", with_sd=False)

    lines.append("\n### Mean fit time, seconds\n")
    lines.append("| data set | n train | " + " | ".join(LABEL[k] for k in keys) + " |")
    lines.append("|---|---" + "|---" * len(keys) + "|")
    for d in q:
        lines.append(f"| {d} | {q[d]['n_train']} | "
                     + " | ".join(fmt(mean_of(q[d]["records"].get(k, []), "fit_s")[0], 3) for k in keys) + " |")

    errors = [(d, k, r["error"]) for d in q for k in keys for r in q[d]["records"].get(k, [])
              if isinstance(r, dict) and "error" in r]
    if errors:
        lines.append("\nFailed fits (each distinct error once, with the data sets it hit):\n")
        grouped = {}
        for d, k, e in errors:
            grouped.setdefault((k, e), []).append(d)
        for (k, e), ds in grouped.items():
            names = sorted(set(ds), key=ds.index)
            lines.append(f"- {LABEL[k]}, {len(ds)} fits ({', '.join(names)}): `{e}`")
    # Relative primary metric for the plot: model / LightGBM (matched).
    rel = {}
    for d in q:
        prim = PRIMARY[q[d]["task"]]
        ref = mean_of(q[d]["records"].get(REFERENCE, []), prim)[0]
        rel[d] = {k: mean_of(q[d]["records"].get(k, []), prim)[0] / ref if ref and not math.isnan(ref) else float("nan")
                  for k in keys}
    plots["relative"] = rel
    return overall


def scaling_tables(s: dict, lines: list, plots: dict):
    runs = s["runs"]
    sizes = sorted({r["n"] for r in runs})
    keys = [k for k, _, _ in MODELS if any(r["model"] == k for r in runs)]
    by = {(r["model"], r["n"]): r for r in runs}
    reps = s.get("repeats", 1)
    cap = s.get("test_cap", SCALING_TEST_CAP)
    lines.append("Friedman #1 (10 features, noise sd 1), one process per model and size, seed 0"
                 + (f", best of {reps} processes" if reps > 1 else "") + "; prediction "
                 f"on min(n, {cap}) fresh rows. Fit CPU is the process time of all threads "
                 "during the fit; R² is scored on the prediction rows. Peak RSS is the process's high-water mark "
                 "(interpreter, libraries and data included); growth is that peak less the resident size just "
                 "before the fit, roughly what fitting and predicting added. Ratios are to "
                 f"{LABEL[REFERENCE]} at the same n (> 1 means slower or larger than LightGBM), the last two "
                 f"to {LABEL[DEFAULT_REFERENCE]}.\n")
    lines.append("| n | model | fit s | fit CPU s | predict s | R² | peak RSS MiB | growth MiB | fit ratio | predict ratio "
                 "| RSS ratio | fit ratio, default LightGBM | predict ratio, default LightGBM |")
    lines.append("|---" * 13 + "|")
    series = {k: {"n": [], "fit": [], "predict": [], "rss": []} for k in keys}
    for n in sizes:
        ref, ref_default = by.get((REFERENCE, n), {}), by.get((DEFAULT_REFERENCE, n), {})
        for k in keys:
            r = by.get((k, n))
            if r is None:
                continue
            if "error" in r:
                lines.append(f"| {n} | {LABEL[k]} | {r['error']} |" + " |" * 10)
                continue

            def ratio(field, to=ref):
                return fmt(r[field] / to[field], 2) if field in to and to[field] > 0 else "—"
            lines.append(f"| {n} | {LABEL[k]} | {fmt(r['fit_s'], 3)} | {fmt(r.get('fit_cpu_s', float('nan')), 3)} | "
                         f"{fmt(r['predict_s'], 4)} | {fmt(r.get('r2'))} | "
                         f"{fmt(r['peak_rss_mib'], 0)} | {fmt(r['peak_rss_mib'] - r['rss_before_fit_mib'], 0)} | "
                         f"{ratio('fit_s')} | {ratio('predict_s')} | "
                         f"{ratio('peak_rss_mib')} | {ratio('fit_s', ref_default)} | "
                         f"{ratio('predict_s', ref_default)} |")
            series[k]["n"].append(n)
            series[k]["fit"].append(r["fit_s"])
            series[k]["predict"].append(r["predict_s"])
            series[k]["rss"].append(r["peak_rss_mib"])
    plots["scaling"] = series
    return by, sizes


def ablation_tables(a: dict, lines: list, plots: dict):
    sets = list(a)
    variants = [v for v, _ in ABLATION if any(v in a[d]["records"] for d in sets)]
    reps = max((len(v) for d in sets for v in a[d]["records"].values()), default=0)
    lines.append(f"Our regressor/classifier with one setting changed from the defaults; means over {reps} "
                 "seeded splits of the small data sets. Cells: RMSE (regression) or log-loss "
                 "(classification) divided by the default configuration's on the same data set "
                 "(< 1 means the change helps). Mean rank among the variants on those metrics.\n")
    lines.append("| variant | " + " | ".join(sets) + " | mean rank | mean fit s |")
    lines.append("|---" + "|---" * len(sets) + "|---|---|")
    rank_acc = {v: [] for v in variants}
    rel = {}
    for d in sets:
        prim = PRIMARY[a[d]["task"]]
        r = ranks({v: mean_of(a[d]["records"].get(v, []), prim)[0] for v in variants}, False)
        for v in variants:
            rank_acc[v].append(r[v])
    for v in variants:
        cells, fits = [], []
        for d in sets:
            prim = PRIMARY[a[d]["task"]]
            base = mean_of(a[d]["records"].get("default", []), prim)[0]
            m = mean_of(a[d]["records"].get(v, []), prim)[0]
            val = m / base if base and not math.isnan(base) else float("nan")
            rel.setdefault(v, []).append(val)
            errs = [x for x in a[d]["records"].get(v, []) if "error" in x]
            cells.append(fmt(val, 3) if not errs else f"{fmt(val, 3)} ({len(errs)} failed)")
            fits.append(mean_of(a[d]["records"].get(v, []), "fit_s")[0])
        lines.append(f"| {v} | " + " | ".join(cells) + f" | {fmt(float(np.mean(rank_acc[v])), 2)} | "
                     f"{fmt(float(np.nanmean(fits)) if not all(math.isnan(f) for f in fits) else float('nan'), 3)} |")
    lines.append("\nAbsolute values of the default configuration: "
                 + ", ".join(f"{d} {METRICS[PRIMARY[a[d]['task']]][0]} "
                             f"{fmt(mean_of(a[d]['records'].get('default', []), PRIMARY[a[d]['task']])[0])}"
                             for d in sets) + ".")
    errors = [(d, v, x["error"]) for d in sets for v in variants for x in a[d]["records"].get(v, []) if "error" in x]
    if errors:
        lines.append("\nFailed fits (first of each):\n")
        seen = set()
        for d, v, e in errors:
            if v not in seen:
                seen.add(v)
                lines.append(f"- {v} on {d}: `{e}`")
    plots["ablation"] = {"sets": sets, "variants": variants, "rel": rel}
    return {v: float(np.mean(rank_acc[v])) for v in variants}


def direct_tables(d: dict, lines: list) -> None:
    runs = d["runs"]
    reps = d.get("repeats", 1)
    ref_key = "lgbm_nol2"
    lines.append("scikit-learn's `make_friedman1` (10 features, noise sd 1, seed 0) with 2n rows: n to train on, "
                 "n held out. Our direct mode next to the peers at " + no_l2_settings_text() + "; all fitted "
                 "one after the other in one process" + (f", fastest of {reps} fits" if reps > 1 else "")
                 + f". Ratios are to {LABEL[ref_key]} at the same n.\n")
    lines.append("| n | model | fit s | fit ratio | predict s | predict ratio | R² |")
    lines.append("|---|---|---|---|---|---|---|")
    by = {(r["model"], r["n"]): r for r in runs}
    for n in sorted({r["n"] for r in runs}):
        ref = by.get((ref_key, n), {})
        for r in (r for r in runs if r["n"] == n):
            if "error" in r:
                lines.append(f"| {n} | {LABEL[r['model']]} | {r['error']} | | | | |")
                continue

            def ratio(field):
                return fmt(r[field] / ref[field], 2) if ref.get(field) else "—"
            lines.append(f"| {n} | {LABEL[r['model']]} | {fmt(r['fit_s'], 3)} | {ratio('fit_s')} | "
                         f"{fmt(r['predict_s'], 4)} | {ratio('predict_s')} | {fmt(r['r2'])} |")


def default_tables(d: dict, lines: list) -> None:
    runs = d["runs"]
    reps = d.get("repeats", 1)
    lines.append("Friedman #1 (10 features, noise sd 1), seed 0, one process per model and size"
                 + (f", best of {reps} processes" if reps > 1 else "") + f"; prediction and R² on {d['n_test']} "
                 "fresh rows. Peak RSS is the process's high-water mark (interpreter, libraries and data "
                 f"included). Fit ratios are to {LABEL[REFERENCE]} at the same n.\n")
    lines.append("| n | model | fit s | fit ratio | predict s | R² | peak RSS MiB |")
    lines.append("|---|---|---|---|---|---|---|")
    by = {(r["model"], r["n"]): r for r in runs}
    for n in sorted({r["n"] for r in runs}):
        ref = by.get((REFERENCE, n), {})
        for r in (r for r in runs if r["n"] == n):
            if "error" in r:
                lines.append(f"| {n} | {LABEL[r['model']]} | {r['error']} | | | | |")
                continue
            ratio = fmt(r["fit_s"] / ref["fit_s"], 2) if ref.get("fit_s") else "—"
            lines.append(f"| {n} | {LABEL[r['model']]} | {fmt(r['fit_s'], 3)} | {ratio} | "
                         f"{fmt(r['predict_s'], 4)} | {fmt(r['r2'])} | {fmt(r['peak_rss_mib'], 0)} |")


def headlines(results, overall_rank, scaling_by, sizes, ablation_rank) -> list:
    out = []
    q = results.get("quality")
    if q and overall_rank:
        order = sorted(overall_rank, key=lambda k: overall_rank[k])
        out.append(f"- Mean rank over all {len(q)} data sets (RMSE or log-loss): "
                   + ", ".join(f"{LABEL[k]} {overall_rank[k]:.2f}" for k in order) + ".")
        for ref_key in (REFERENCE, DEFAULT_REFERENCE):
            for ours_key in ("vantrel", "vantrel_direct"):
                wins = []
                for d in q:
                    prim = PRIMARY[q[d]["task"]]
                    ours = mean_of(q[d]["records"].get(ours_key, []), prim)[0]
                    ref = mean_of(q[d]["records"].get(ref_key, []), prim)[0]
                    if not math.isnan(ours) and not math.isnan(ref):
                        wins.append((d, ours < ref, ours / ref))
                if not wins:
                    continue
                better = [f"{d} (×{x:.2f})" for d, w, x in wins if w]
                worse = [f"{d} (×{x:.2f})" for d, w, x in wins if not w]
                out.append(f"- {LABEL[ours_key]} has a lower error than {LABEL[ref_key]} on {len(better)} of "
                           f"{len(wins)} data sets" + (f": {', '.join(better)}" if better else "")
                           + "; LightGBM wins on " + (", ".join(worse) if worse else "none")
                           + " (ratio of our RMSE or log-loss to LightGBM's).")
    if scaling_by and sizes:
        for field, what in (("fit_s", "fit time"), ("predict_s", "prediction time")):
            for k in ("vantrel", "vantrel_direct"):
                parts = []
                for n in sizes:
                    r = scaling_by.get((k, n), {})
                    refs = [scaling_by.get((ref_key, n), {}) for ref_key in (REFERENCE, DEFAULT_REFERENCE)]
                    if field in r and all(ref.get(field) for ref in refs):
                        parts.append(f"n={n}: " + " / ".join(f"×{r[field] / ref[field]:.2g}" for ref in refs))
                if parts:
                    out.append(f"- {LABEL[k]} {what} relative to {LABEL[REFERENCE]} / {LABEL[DEFAULT_REFERENCE]}: "
                               + ", ".join(parts) + ".")
        top = sizes[-1]
        shown = ("vantrel", "vantrel_direct", REFERENCE, DEFAULT_REFERENCE)
        for field, what, unit in (("r2", "R² on fresh rows", ".4f"), ("peak_rss_mib", "peak resident memory", ".0f")):
            vals = [(k, scaling_by[k, top][field]) for k in shown if field in scaling_by.get((k, top), {})]
            if vals:
                out.append(f"- At n={top}, {what}: " + ", ".join(
                    f"{LABEL[k]} {v:{unit}}{' MiB' if field == 'peak_rss_mib' else ''}" for k, v in vals) + ".")
    if ablation_rank:
        order = sorted(ablation_rank, key=lambda v: ablation_rank[v])
        out.append("- Ablation, best mean rank first: " + ", ".join(f"{v} {ablation_rank[v]:.2f}" for v in order[:5])
                   + (f"; worst: {order[-1]} {ablation_rank[order[-1]]:.2f}" if len(order) > 5 else "") + ".")
    return out




# Parts whose records carry no "ours_threads" field were measured by an older suite;
# of those, these already gave our models the peers' thread count.
_OLD_PARTS_WITH_RULE = ("direct", "default", "dask", "threads")


def legacy_threads_note(parts: dict) -> str:
    old = [name for name, info in parts.items() if "ours_threads" not in info and name not in _OLD_PARTS_WITH_RULE]
    if not old:
        return ""
    listed = ", ".join(old[:-1]) + " and " + old[-1] if len(old) > 1 else old[0]
    return (f" The {listed} part{'s were' if len(old) > 1 else ' was'} measured before that rule, with ours at "
            "their default of every core while the peers had the count shown: their fit times favour us.")


def write_report(results: dict, out_dir: Path) -> Path:
    plots = {}
    env = results["environment"]
    lines = ["# Vantrel benchmark report", ""]
    lines.append(f"Machine: {env['cpu']}, {env['cores']} cores, {env['platform']}; Python {env['python']}, "
                 f"numpy {env['numpy']}, scikit-learn {env['sklearn']}, LightGBM {env['lightgbm']}, "
                 f"XGBoost {env['xgboost']}, CatBoost {env.get('catboost', 'missing')}; working tree at commit "
                 f"{env['commit']}.")
    parts = results.get("parts", {})
    if parts:
        cores = env.get("cores") or 1
        lines.append("")
        lines.append("| part | command | finished (UTC) | peers' threads | load average before → after |")
        lines.append("|---|---|---|---|---|")
        for name, info in parts.items():
            lines.append(f"| {name} | `{info['command']}` | {info.get('finished') or 'unfinished'} | "
                         f"{info['threads'] or 'library default'} | {info['load_before']:.1f} → "
                         f"{fmt(info.get('load_after', float('nan')), 1)} |")
        smoke = sorted({i.get("size", "quick") for i in parts.values() if i.get("quick")})
        if smoke:
            lines.append("\n**Smoke run (" + ", ".join(f"`--{k}`" for k in smoke)
                         + "): too few seeded splits and rows to rank models or to quote; it shows that every "
                         "step runs. Recorded results come from full runs with `--update`.**")
        busiest = max(max(i["load_before"], i.get("load_after", 0.0)) for i in parts.values())
        if busiest > cores:   # this run itself accounts for about one
            all_cores = any(not i["threads"] for i in parts.values())
            lines.append(f"\n**The machine was busy during this run (load average up to {busiest:.1f} on {cores} "
                         "cores, other work included): read the timings with care"
                         + (", those of peers running on all cores most of all" if all_cores else
                            "; single-threaded peers and our single-threaded boosting loop suffer least")
                         + ".**")
    lines.append("")
    head_at = len(lines)
    lines.append("## Settings\n")
    lines.append(matched_settings_table())
    lines.append("\nPeers' threads: as the table above says; a number is `--threads N`, given to LightGBM and "
                 "XGBoost as `n_jobs`, to CatBoost as `thread_count` and to scikit-learn as an OpenMP limit, and \"library default\" means all "
                 "cores. Our models get the same count as `n_jobs` (every core without `--threads`)."
                 + legacy_threads_note(parts))
    overall = scaling_by = sizes = ablation_rank = None
    if results.get("quality"):
        lines.append("\n## Held-out quality\n")
        overall = quality_tables(results["quality"], lines, plots)
    if results.get("scaling", {}).get("runs"):
        lines.append("\n## Time and memory on Friedman #1\n")
        scaling_by, sizes = scaling_tables(results["scaling"], lines, plots)
    if results.get("ablation"):
        lines.append("\n## Ablation of our own features\n")
        ablation_rank = ablation_tables(results["ablation"], lines, plots)
    if results.get("direct", {}).get("runs"):
        lines.append("\n## Direct mode side by side on Friedman #1\n")
        direct_tables(results["direct"], lines)
    if results.get("default", {}).get("runs"):
        lines.append("\n## Default mode against the matched peers on Friedman #1\n")
        default_tables(results["default"], lines)
    if results.get("dask", {}).get("runs"):
        from .dask_part import dask_tables

        lines.append("\n## Block-mode training from a Dask array\n")
        dask_tables(results["dask"], lines)
    if results.get("missing"):
        from .missing_part import missing_tables

        lines.append("\n## Quality with missing values\n")
        missing_tables(results["missing"], lines, plots)
    if results.get("categorical"):
        from .categorical_part import categorical_tables

        lines.append("\n## Quality with categorical columns\n")
        categorical_tables(results["categorical"], lines, plots)
    if results.get("multiclass"):
        from .multiclass_part import multiclass_tables

        lines.append("\n## Several classes and early stopping\n")
        multiclass_tables(results["multiclass"], lines, plots)
    if results.get("defaults"):
        from .defaults_part import defaults_tables

        lines.append("\n## Every model at its defaults: mean ranks per task and tag\n")
        defaults_tables(results["defaults"], lines, plots)
    if results.get("threads"):
        from .threads_part import threads_tables

        lines.append("\n## Fit speed-up from threads and concurrent prediction\n")
        threads_tables(results["threads"], lines, plots)
    images = draw_plots(plots, out_dir)
    if images:
        lines.append("\n## Plots\n")
        for title, name in images:
            lines.append(f"![{title}]({name})")
    heads = headlines(results, overall, scaling_by, sizes, ablation_rank)
    if heads:
        smoke = any(i.get("quick") for i in parts.values())
        lines[head_at:head_at] = [f"## Headlines{' of a smoke run, not for quoting' if smoke else ''}\n"] + heads + [""]
    path = out_dir / "report.md"
    path.write_text("\n".join(lines) + "\n")
    return path
