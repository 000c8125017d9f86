"""The models compared: ours through the scikit-learn estimators, and each peer
both at settings matched to ours and at its library defaults."""

from __future__ import annotations

# The settings we compare at: our defaults, mirrored in each peer.
MATCHED = {"rounds": 1000, "depth": 3, "learning_rate": 0.2, "bins": 64, "min_leaf": 5}

# Model keys in report order: (key, label, library module).
MODELS = [
    ("vantrel", "Vantrel (default)", "vantrel"),
    ("vantrel_direct", "Vantrel (direct)", "vantrel"),
    ("vantrel_fixed", "Vantrel (direct, fixed-point sums)", "vantrel"),
    ("lgbm_matched", "LightGBM (matched)", "lightgbm"),
    ("xgb_matched", "XGBoost (matched)", "xgboost"),
    ("hgb_matched", "sklearn HGB (matched)", "sklearn"),
    ("cat_matched", "CatBoost (matched)", "catboost"),
    ("lgbm_default", "LightGBM (default)", "lightgbm"),
    ("xgb_default", "XGBoost (default)", "xgboost"),
    ("hgb_default", "sklearn HGB (default)", "sklearn"),
    ("cat_default", "CatBoost (default)", "catboost"),
]
# The direct part's peers: matched settings without any L2 penalty or hessian floor
# beyond the row floor, the closest the libraries come to our direct mode.
NO_L2_MODELS = [
    ("lgbm_nol2", "LightGBM (matched, no L2)", "lightgbm"),
    ("xgb_nol2", "XGBoost (matched, no L2)", "xgboost"),
    ("hgb_nol2", "sklearn HGB (matched, no L2)", "sklearn"),
]
LABEL = {key: label for key, label, _ in MODELS + NO_L2_MODELS}
MODULE = {key: module for key, _, module in MODELS + NO_L2_MODELS}
# One colour per library in every plot; matched settings solid, defaults lighter.
COLOUR = {"vantrel": "#1f4e9c", "vantrel_direct": "#6fa8ff", "vantrel_fixed": "#17becf", "lgbm_matched": "#2ca02c", "lgbm_default": "#98df8a",
          "xgb_matched": "#d62728", "xgb_default": "#ff9896", "hgb_matched": "#9467bd", "hgb_default": "#c5b0d5",
          "cat_matched": "#e6a700", "cat_default": "#ffd966"}
REFERENCE = "lgbm_matched"   # scaling ratios are relative to this model
DEFAULT_REFERENCE = "lgbm_default"   # and, in the scaling part, to this one too

# A feature-count threshold at or above every data set's width: boosting on the
# training rows themselves, without resampling.
DIRECT = {"d_geom_threshold": 1 << 30}
# Our estimators' settings per model key.
OURS = {"vantrel": {}, "vantrel_direct": DIRECT, "vantrel_fixed": {**DIRECT, "fixed_point_histograms": True}}

# The ablation: estimator parameters changed from our defaults, one variant each.
ABLATION = [
    ("default", {}),
    ("direct mode", DIRECT),
    ("no synthetic rows", {"auto_expand": False}),
    ("no refits", {"refit_interval": 0}),
    ("gen: multivariate_kde", {"generation_strategy": "multivariate_kde"}),
    ("gen: bootstrap", {"generation_strategy": "bootstrap"}),
    ("gen: copula", {"generation_strategy": "copula"}),
    ("gen: simplex_mixup", {"generation_strategy": "simplex_mixup"}),
    ("gen: laplace", {"generation_strategy": "laplace"}),
    ("gen: auto", {"generation_strategy": "auto"}),
    ("reduce: centroid_fps", {"reduce_method": "centroid_fps"}),
    ("reduce: medoid_fps", {"reduce_method": "medoid_fps"}),
    ("reduce: stratified", {"reduce_method": "stratified"}),
    ("reduce: orthant_stratified", {"reduce_method": "orthant_stratified"}),
]
QUICK_ABLATION = ["default", "direct mode", "no synthetic rows", "gen: bootstrap", "reduce: stratified"]
SMOKE_ABLATION = ["default", "direct mode"]


def installed(module: str) -> bool:
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def limit_threads(threads: int) -> None:
    """Caps the OpenMP and BLAS pools of every library loaded so far at `threads`
    (0 leaves them alone); scikit-learn's HistGradientBoosting has no thread
    parameter of its own."""
    if threads:
        from threadpoolctl import threadpool_limits
        threadpool_limits(limits=threads)


def make_model(key: str, task: str, seed: int, threads: int = 0, overrides: dict | None = None):
    """A fresh unfitted estimator. task is "reg" or "clf"; threads 0 keeps each
    library's own thread count (ours: every core), any other count goes to ours
    as n_jobs too; overrides are parameters of our estimators."""
    reg = task == "reg"
    m = MATCHED
    if key.startswith("vantrel"):
        from vantrel import VantrelClassifier, VantrelRegressor
        params = {"random_state": seed, **OURS[key],
                  **({"n_jobs": threads} if threads else {}), **(overrides or {})}
        return (VantrelRegressor if reg else VantrelClassifier)(**params)
    library, setting = key.split("_")
    if library == "lgbm":
        import lightgbm
        cls = lightgbm.LGBMRegressor if reg else lightgbm.LGBMClassifier
        extra = {"n_jobs": threads} if threads else {}
        if setting == "default":
            return cls(random_state=seed, verbose=-1, **extra)
        if setting == "nol2":
            extra.update(min_child_weight=0.0, reg_lambda=0.0)
        # LightGBM's max_bin is the largest number of bins per feature, so 64 gives 64.
        return cls(n_estimators=m["rounds"], max_depth=m["depth"], num_leaves=2 ** m["depth"],
                   learning_rate=m["learning_rate"], max_bin=m["bins"], min_child_samples=m["min_leaf"],
                   random_state=seed, verbose=-1, **extra)
    if library == "xgb":
        import xgboost
        cls = xgboost.XGBRegressor if reg else xgboost.XGBClassifier
        extra = {"n_jobs": threads} if threads else {}
        if setting == "default":
            return cls(random_state=seed, **extra)
        if reg:
            # Hessians are 1 under squared error, so a hessian floor of 5 is a floor of 5 rows.
            # Under log-loss no hessian floor equals a row count; the default stays.
            extra["min_child_weight"] = m["min_leaf"]
        if setting == "nol2":
            extra["reg_lambda"] = 0.0
        return cls(n_estimators=m["rounds"], max_depth=m["depth"], learning_rate=m["learning_rate"],
                   tree_method="hist", max_bin=m["bins"], random_state=seed, **extra)
    if library == "hgb":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        cls = HistGradientBoostingRegressor if reg else HistGradientBoostingClassifier
        # Its thread count follows the OpenMP limit that limit_threads sets.
        if setting == "default":
            return cls(random_state=seed)
        extra = {"max_leaf_nodes": 2 ** m["depth"], "l2_regularization": 0.0} if setting == "nol2" else {}
        # Early stopping off so that all 1000 rounds are grown, as in the other models.
        return cls(max_iter=m["rounds"], max_depth=m["depth"], learning_rate=m["learning_rate"],
                   max_bins=m["bins"], min_samples_leaf=m["min_leaf"], early_stopping=False,
                   random_state=seed, **extra)
    if library == "cat":
        cls = _catboost_class(reg)
        # Silent, and no catboost_info folder of training logs in the working directory.
        extra = {"verbose": 0, "allow_writing_files": False, "random_seed": seed}
        if threads:
            extra["thread_count"] = threads
        if setting == "default":
            return cls(**extra)
        # Its default symmetric (oblivious) trees take no leaf-size floor; depth, rounds,
        # learning rate and bins match.
        return cls(iterations=m["rounds"], depth=m["depth"], learning_rate=m["learning_rate"],
                   border_count=m["bins"], **extra)
    raise ValueError(f"unknown model {key}")


def _category_names(X) -> list:
    """The pandas ``category`` columns of a frame (none for an array)."""
    dtypes = getattr(X, "dtypes", None)
    return [] if dtypes is None or not hasattr(dtypes, "items") else \
        [c for c, t in dtypes.items() if str(t) == "category"]


def _as_strings(X, names):
    """X with the columns `names` as strings: CatBoost takes no NaN, and no
    pandas categories, in its categorical columns."""
    if not names:
        return X
    X = X.copy()
    for c in names:
        X[c] = X[c].astype(str)
    return X


def _catboost_class(reg: bool):
    """CatBoost's estimator, taking the pandas ``category`` columns of a frame as
    its categorical features (CatBoost needs them named at fit) and predicting
    labels of one dimension for several classes too, as the other peers do."""
    import catboost
    base = catboost.CatBoostRegressor if reg else catboost.CatBoostClassifier

    class Peer(base):
        def fit(self, X, y=None, **kwargs):
            names = _category_names(X)
            if names:
                kwargs.setdefault("cat_features", names)
            return super().fit(_as_strings(X, names), y, **kwargs)

        def predict(self, X, *args, **kwargs):
            out = super().predict(_as_strings(X, _category_names(X)), *args, **kwargs)
            return out.ravel() if getattr(out, "ndim", 1) == 2 and out.shape[1] == 1 else out

        def predict_proba(self, X, *args, **kwargs):
            return super().predict_proba(_as_strings(X, _category_names(X)), *args, **kwargs)

    Peer.__name__ = base.__name__
    return Peer


def matched_settings_table() -> str:
    m = MATCHED
    return "\n".join([
        "| setting | Vantrel (`VantrelRegressor`, `VantrelClassifier`) | LightGBM | XGBoost (hist) | sklearn HGB "
        "| CatBoost |",
        "|---|---|---|---|---|---|",
        f"| rounds | `n_rounds`={m['rounds']} | `n_estimators`={m['rounds']} | `n_estimators`={m['rounds']} "
        f"| `max_iter`={m['rounds']}, `early_stopping=False` | `iterations`={m['rounds']} |",
        f"| depth | `max_depth`={m['depth']} | `max_depth`={m['depth']}, `num_leaves`={2 ** m['depth']} "
        f"| `max_depth`={m['depth']} | `max_depth`={m['depth']} | `depth`={m['depth']} (symmetric trees) |",
        f"| learning rate | {m['learning_rate']} | {m['learning_rate']} | {m['learning_rate']} | {m['learning_rate']} "
        f"| {m['learning_rate']} |",
        f"| bins per feature | `n_bins`={m['bins']} | `max_bin`={m['bins']} (at most {m['bins']} bins) "
        f"| `max_bin`={m['bins']} | `max_bins`={m['bins']} (plus its missing-value bin) "
        f"| `border_count`={m['bins']} |",
        f"| min leaf | `min_samples_leaf`={m['min_leaf']} (rows) | `min_child_samples`={m['min_leaf']} (rows) "
        f"| `min_child_weight`={m['min_leaf']} for regression (= rows, unit hessians); default 1 for "
        f"classification (a hessian sum, no row count exists) | `min_samples_leaf`={m['min_leaf']} (rows) "
        f"| none (its symmetric trees take no leaf-size floor) |",
        "",
        "Everything else stays at each library's default (for example XGBoost's `reg_lambda`=1, "
        "LightGBM's `min_sum_hessian_in_leaf`=1e-3, CatBoost's `l2_leaf_reg`=3). \"Default\" peers use their "
        "library defaults throughout, apart from `random_state` (CatBoost: `random_seed`, set to the repeat's "
        "seed), LightGBM's `verbose=-1` and CatBoost's `verbose=0` and `allow_writing_files=False`; a thread "
        "count given to the run reaches CatBoost as `thread_count`."
    ])


def no_l2_settings_text() -> str:
    """What the direct part's peers change from the matched settings."""
    return ("matched settings with no L2 penalty: LightGBM `reg_lambda`=0 and `min_child_weight`=0, "
            "XGBoost `reg_lambda`=0, sklearn HGB `l2_regularization`=0 and "
            f"`max_leaf_nodes`={2 ** MATCHED['depth']}")
