"""Text form of a fitted estimator: a versioned JSON document, its files, and
a table of every tree node.

Schema version 1, an object of these keys:

``format``
    ``"vantrel-model"``.
``schema_version``
    ``1``. A reader refuses a version it does not know; a later version adds
    keys (new node fields among them) and says what their absence means.
``estimator``
    ``"VantrelRegressor"`` or ``"VantrelClassifier"``.
``params``
    ``get_params()``: every engine setting and package parameter (a numpy
    RandomState or Generator as ``random_state`` is written as null, which
    also draws a fresh seed at every refit; a custom ``objective`` too: the
    model loads with objective=None, its engine's loss "custom", and predicts
    the raw scores it predicted).
``attributes``
    The fitted attributes: ``n_features_in_``; ``feature_names_in_`` (when
    fitted on string column names); ``classes_`` (classifier) and each
    column's ``categories`` as ``{"dtype", "values"}``; ``is_categorical_``
    (booleans or null); ``train_score_``, ``validation_score_``,
    ``evals_result_``, ``best_iteration_`` (with early stopping), and what a
    warm start repeats: ``training_rows`` and ``fit_seed``.
``engine``
    The engine model: ``kind`` ("regressor" / "classifier"),
    ``format_version`` (of the engine's stored records, 2), ``settings`` (one
    entry per engine setting; one left out takes its default, as the engine
    reads settings newer than the data) and ``model``: ``fitted``, ``base_score``,
    ``class_base_scores`` (three or more classes; the learners then hold one
    tree per class and round, round-major), ``convergence_round``,
    ``last_noise_modulation``, ``rho_trace``, ``yw_eff_trace``, ``binner``
    (``fitted``, ``n_bins``, ``is_binary``, ``edges``), ``feature_indices``,
    ``bin_edges``, ``categorical_features`` and ``category_codes`` (with
    categorical columns) and ``learners``: per round (and class)
    ``learning_rate``, ``feature_indices`` (when not the model's) and
    ``tree``: ``fitted``, ``n_features``, ``n_leaves``,
    ``feature_importances``, ``category_left`` / ``category_right`` (the code
    sets of its categorical nodes) and ``nodes``, a list of objects with
    ``feature``, ``threshold``, ``missing_left``, ``is_binary``, ``left``,
    ``right``, ``is_leaf``, ``leaf_id``, ``value``, ``category_split`` and,
    in models fitted since trees keep them, ``cover`` (the training weight
    through the node: at a leaf its rows' weights or count, at an inner node
    exactly the sum of its children's; the explanations read it). Node 0 is
    the root; a row with ``x[feature] <= threshold`` goes to
    ``left`` (NaN to the ``missing_left`` side, a categorical node tests
    the code sets numbered ``category_split``); the raw score is the base
    score plus, over the learners, ``learning_rate * value`` of the leaf
    reached.

Numbers are written in their shortest exact form, so every double reads back
bit for bit; a non-finite number (only the diagnostic traces may hold one) is
written as ``NaN`` / ``Infinity``, as JavaScript and Python write them.
Loading checks every value as loading a pickled model does (the engine's own
checks), plus the attributes against the engine model.
"""

from __future__ import annotations

import json
import os
from typing import Any

import numpy as np

from . import _engine_state as es
from ._engine_state import StateError

FORMAT = "vantrel-model"
SCHEMA_VERSION = 1

# The node fields a tree's nodes carry in the text form, in their order; a
# field the engine stores only when it is used gets its value when unused.
_NODE_ORDER = ("feature", "threshold", "missing_left", "is_binary", "left", "right", "is_leaf", "leaf_id", "value",
               "category_split", "cover")
_NODE_REQUIRED = ("feature", "threshold", "is_binary", "left", "right", "is_leaf", "leaf_id", "value")
_NODE_UNUSED = {"missing_left": False, "category_split": -1}


class ModelTextError(ValueError):
    """A text model that cannot be loaded."""


def _fail(what: str) -> ModelTextError:
    return ModelTextError(f"invalid vantrel JSON model: {what}")


# --- engine state <-> text form ----------------------------------------------------


def _node_rows(columns: dict[str, list[Any]]) -> list[dict[str, Any]]:
    names = [n for n in _NODE_ORDER if n in columns or n in _NODE_UNUSED]
    names += [n for n in columns if n not in _NODE_ORDER]
    n = len(columns["feature"])
    full = {name: columns.get(name, [_NODE_UNUSED.get(name)] * n) for name in names}
    return [{name: full[name][i] for name in names} for i in range(n)]


def _node_columns(rows: Any, where: str, has_sets: bool) -> dict[str, list[Any]]:
    if not isinstance(rows, list) or not rows:
        raise _fail(f"{where} must be a non-empty list of node objects")
    for i, row in enumerate(rows):
        if not isinstance(row, dict):
            raise _fail(f"node {i} of {where} is not an object")
        lacking = [n for n in _NODE_REQUIRED if n not in row]
        if lacking:
            raise _fail(f"node {i} of {where} lacks {lacking[0]!r}")
        if set(row) != set(rows[0]):
            raise _fail(f"node {i} of {where} holds other fields than node 0")
    columns = {name: [row[name] for row in rows] for name in _NODE_REQUIRED}
    missing_left = [row.get("missing_left", False) for row in rows]
    if any(v is not False for v in missing_left):  # stored only when some node sends NaN left
        columns["missing_left"] = missing_left
    split = [row.get("category_split", -1) for row in rows]
    if has_sets or any(v != -1 for v in split):
        columns["category_split"] = split
    if "cover" in rows[0]:  # stored only when every node's cover is known
        columns["cover"] = [row["cover"] for row in rows]
    for name in rows[0]:
        if name not in _NODE_ORDER:
            columns[name] = [row[name] for row in rows]
    return columns


def _map_trees(state: dict[str, Any], convert: Any) -> dict[str, Any]:
    """A copy of the engine state whose every tree's nodes are convert(nodes,
    where, tree)."""
    model = dict(state["model"])
    learners = model.get("learners")
    if isinstance(learners, list):
        out = []
        for i, learner in enumerate(learners):
            if isinstance(learner, dict) and isinstance(learner.get("tree"), dict) and "nodes" in learner["tree"]:
                tree = dict(learner["tree"])
                tree["nodes"] = convert(tree["nodes"], f"the tree of learner {i}", tree)
                learner = {**learner, "tree": tree}
            out.append(learner)
        model["learners"] = out
    return {**state, "model": model}


def engine_text(backend: Any) -> dict[str, Any]:
    """The engine model as the text form's ``engine`` object."""
    state = es.decode(backend.__getstate__())
    return _map_trees(state, lambda nodes, where, tree: _node_rows(nodes))


def engine_from_text(engine: Any, backend_class: Any) -> Any:
    """A new engine model loaded, with every check, from an ``engine`` object."""
    if not isinstance(engine, dict):
        raise _fail("'engine' must be an object")
    for key in ("kind", "format_version", "settings", "model"):
        if key not in engine:
            raise _fail(f"'engine' lacks {key!r}")
    if engine["format_version"] != es.FORMAT_VERSION:
        raise _fail(f"engine format_version {engine['format_version']!r} is not {es.FORMAT_VERSION}")
    if engine["kind"] not in es.KINDS.values():
        raise _fail(f"engine kind {engine['kind']!r} is neither 'regressor' nor 'classifier'")
    if not isinstance(engine["settings"], dict) or not isinstance(engine["model"], dict):
        raise _fail("engine 'settings' and 'model' must be objects")
    unknown = sorted(set(engine) - {"kind", "format_version", "settings", "model"})
    if unknown:
        raise _fail(f"'engine' holds the unknown key {unknown[0]!r}")
    state = _map_trees(
        engine, lambda nodes, where, tree: _node_columns(nodes, where, "category_left" in tree)
    )
    try:
        data = es.encode(state)
    except StateError as e:
        raise _fail(f"engine.{e}") from None
    backend = backend_class()
    backend.__setstate__(data)  # the engine's checks; ValueError naming the fault
    return backend


# --- the estimator's own attributes -----------------------------------------------------


def _scalar(v: Any) -> Any:
    return v.item() if isinstance(v, np.generic) else v


def _array_text(a: np.ndarray, what: str) -> dict[str, Any]:
    values = [_scalar(v) for v in a.tolist()] if a.dtype.kind == "O" else a.tolist()
    if not all(isinstance(v, (bool, int, float, str)) for v in values):
        raise TypeError(f"{what} holds values JSON cannot hold (only numbers, strings and booleans)")
    return {"dtype": a.dtype.str, "values": values}


def _array_from_text(doc: Any, what: str) -> np.ndarray:
    if not isinstance(doc, dict) or set(doc) != {"dtype", "values"} or not isinstance(doc["values"], list):
        raise _fail(f"{what} must be an object of 'dtype' and a list of 'values'")
    try:
        dtype = np.dtype(doc["dtype"])
        if dtype.kind not in "biufUO":
            raise TypeError
        return np.asarray(doc["values"], dtype=dtype) if dtype.kind != "O" else _object_array(doc["values"])
    except (TypeError, ValueError):
        raise _fail(f"{what} holds the dtype {doc['dtype']!r} or values it cannot hold") from None


def _object_array(values: list[Any]) -> np.ndarray:
    out = np.empty(len(values), dtype=object)
    out[:] = values
    return out


def _param_text(name: str, value: Any) -> Any:
    if isinstance(value, (np.random.RandomState, np.random.Generator)):
        return None
    # A custom objective is code: the text form holds its model's trees,
    # which predict raw scores, and loads with objective=None.
    if name == "objective" and callable(value):
        return None
    value = _scalar(value)
    if isinstance(value, (list, tuple)) and any(isinstance(v, (list, tuple, set, frozenset)) for v in value):
        # Sets of features (interaction_cst): each set as a list, a set's in ascending order.
        groups = [sorted(v) if isinstance(v, (set, frozenset)) else list(v) for v in value]
        nested = [[_scalar(x) for x in g] for g in groups]
        if all(isinstance(x, (bool, int, float, str)) for g in nested for x in g):
            return nested
    elif isinstance(value, (np.ndarray, list, tuple)):
        items = [_scalar(v) for v in np.asarray(value, dtype=object).tolist()]
        if all(isinstance(v, (bool, int, float, str)) for v in items):
            return items
    elif value is None or isinstance(value, (bool, int, float, str)):
        return value
    raise TypeError(f"parameter {name!r} holds {value!r}, which the JSON form cannot hold")


def _numbers(v: Any, what: str) -> np.ndarray:
    if not isinstance(v, list) or not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v):
        raise _fail(f"{what} must be a list of numbers")
    return np.asarray(v, dtype=np.float64)


def _int(v: Any, what: str, low: int = 0) -> int:
    if not isinstance(v, int) or isinstance(v, bool) or v < low:
        raise _fail(f"{what} must be an integer >= {low}, got {v!r}")
    return v


def estimator_text(est: Any) -> dict[str, Any]:
    """The text form of a fitted estimator, as a dict."""
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(est)
    fitted = est._snapshot()
    attrs: dict[str, Any] = {"n_features_in_": int(fitted.n_features_in_)}
    names = getattr(fitted, "feature_names_in_", None)
    if names is not None:
        attrs["feature_names_in_"] = [str(n) for n in names]
    if hasattr(fitted, "classes_"):
        attrs["classes_"] = _array_text(np.asarray(fitted.classes_), "classes_")
    mask = getattr(fitted, "is_categorical_", None)
    attrs["is_categorical_"] = None if mask is None else [bool(b) for b in mask]
    categories = getattr(fitted, "categories_", None)
    attrs["categories_"] = None if categories is None else [
        None if c is None else _array_text(np.asarray(c), f"categories_[{i}]") for i, c in enumerate(categories)
    ]
    attrs["train_score_"] = np.asarray(fitted.train_score_, dtype=np.float64).tolist()
    attrs["validation_score_"] = np.asarray(fitted.validation_score_, dtype=np.float64).tolist()
    attrs["evals_result_"] = {
        s: {m: [float(x) for x in scores] for m, scores in metrics.items()}
        for s, metrics in getattr(fitted, "evals_result_", {}).items()
    }
    if hasattr(fitted, "best_iteration_"):
        attrs["best_iteration_"] = int(fitted.best_iteration_)
    if hasattr(fitted, "_training_rows_setting_"):
        split, share = fitted._training_rows_setting_
        attrs["training_rows"] = [bool(split), None if share is None else float(share)]
    if hasattr(fitted, "_fit_seed_"):
        attrs["fit_seed"] = int(fitted._fit_seed_)
    return {
        "format": FORMAT,
        "schema_version": SCHEMA_VERSION,
        "estimator": type(est).__name__,
        "params": {k: _param_text(k, v) for k, v in est.get_params(deep=False).items()},
        "attributes": attrs,
        "engine": engine_text(fitted.backend_),
    }


_ATTRIBUTE_KEYS = {"n_features_in_", "feature_names_in_", "classes_", "is_categorical_", "categories_",
                   "train_score_", "validation_score_", "evals_result_", "best_iteration_", "training_rows",
                   "fit_seed"}


def _fitted_attributes(attrs: Any, backend: Any, classifier: bool) -> dict[str, Any]:
    if not isinstance(attrs, dict):
        raise _fail("'attributes' must be an object")
    unknown = sorted(set(attrs) - _ATTRIBUTE_KEYS)
    if unknown:
        raise _fail(f"'attributes' holds the unknown key {unknown[0]!r}")
    if "n_features_in_" not in attrs:
        raise _fail("'attributes' lacks 'n_features_in_'")
    d = _int(attrs["n_features_in_"], "n_features_in_", 1)
    out: dict[str, Any] = {"n_features_in_": d}
    engine = es.decode(backend.__getstate__())["model"]
    tested = [n["feature"] for learner in engine["learners"] for n in _node_rows(learner["tree"]["nodes"])
              if not n["is_leaf"]]
    if max(engine["feature_indices"] + tested, default=-1) >= d:
        raise _fail(f"the engine model tests a column beyond the n_features_in_={d} columns")
    if "feature_names_in_" in attrs:
        names = attrs["feature_names_in_"]
        if not isinstance(names, list) or len(names) != d or not all(isinstance(n, str) for n in names):
            raise _fail(f"feature_names_in_ must be a list of {d} strings")
        out["feature_names_in_"] = np.asarray(names, dtype=object)
    if classifier:
        if "classes_" not in attrs:
            raise _fail("a classifier's 'attributes' lacks 'classes_'")
        classes = _array_from_text(attrs["classes_"], "classes_")
        k = classes.size
        if classes.ndim != 1 or k < 2 or not np.array_equal(np.unique(classes), classes):
            raise _fail("classes_ must hold two or more distinct classes in ascending order")
        if backend.n_outputs() != (k if k >= 3 else 1):
            raise _fail(f"classes_ holds {k} classes but the engine model scores {backend.n_outputs()} outputs")
        out["classes_"] = classes
    mask_doc = attrs.get("is_categorical_")
    engine_columns = engine.get("categorical_features", [])
    if mask_doc is None:
        if engine_columns:
            raise _fail("is_categorical_ is null but the engine model has categorical columns")
        out["is_categorical_"], out["categories_"] = None, None
    else:
        if not isinstance(mask_doc, list) or len(mask_doc) != d or not all(isinstance(b, bool) for b in mask_doc):
            raise _fail(f"is_categorical_ must be null or a list of {d} booleans")
        mask = np.asarray(mask_doc, dtype=bool)
        if np.flatnonzero(mask).tolist() != engine_columns:
            raise _fail("is_categorical_ names other columns than the engine model's categorical columns")
        cats = attrs.get("categories_")
        if not isinstance(cats, list) or len(cats) != int(mask.sum()):
            raise _fail(f"categories_ must be a list of {int(mask.sum())} entries, one per categorical column")
        out["is_categorical_"] = mask
        out["categories_"] = [None if c is None else _array_from_text(c, f"categories_[{i}]")
                              for i, c in enumerate(cats)]
    for key in ("train_score_", "validation_score_"):
        out[key] = _numbers(attrs.get(key, []), key)
    evals = attrs.get("evals_result_", {})
    if not isinstance(evals, dict) or not all(isinstance(m, dict) for m in evals.values()):
        raise _fail("evals_result_ must be an object of objects of score lists")
    out["evals_result_"] = {s: {m: _numbers(v, f"evals_result_[{s!r}][{m!r}]").tolist() for m, v in ms.items()}
                            for s, ms in evals.items()}
    if "best_iteration_" in attrs:
        out["best_iteration_"] = _int(attrs["best_iteration_"], "best_iteration_")
    if "training_rows" in attrs:
        rows = attrs["training_rows"]
        if not (isinstance(rows, list) and len(rows) == 2 and isinstance(rows[0], bool)
                and (rows[1] is None or isinstance(rows[1], (int, float)) and not isinstance(rows[1], bool))):
            raise _fail("training_rows must be [boolean, number or null]")
        out["_training_rows_setting_"] = (rows[0], None if rows[1] is None else float(rows[1]))
    if "fit_seed" in attrs:
        out["_fit_seed_"] = _int(attrs["fit_seed"], "fit_seed")
    out["n_iter_"] = backend.n_rounds_fitted()
    return out


def estimator_from_text(cls: Any, doc: Any) -> Any:
    """A new estimator of class ``cls`` from the text form ``doc`` (a dict),
    every value checked."""
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise _fail(f"not a vantrel JSON model (its 'format' must be {FORMAT!r})")
    version = doc.get("schema_version")
    if version != SCHEMA_VERSION:
        raise ModelTextError(
            f"vantrel JSON model of schema version {version!r}; this vantrel reads version {SCHEMA_VERSION}"
            + ("; load it with a newer vantrel" if isinstance(version, int) and version > SCHEMA_VERSION else "")
        )
    for key in ("estimator", "params", "attributes", "engine"):
        if key not in doc:
            raise _fail(f"the model lacks {key!r}")
    # The Dask estimators hold the same models as the in-memory ones.
    if str(doc["estimator"]).removeprefix("Dask") != cls.__name__.removeprefix("Dask"):
        raise _fail(f"the model is a {doc['estimator']!r}, which cannot be loaded as a {cls.__name__}")
    params = doc["params"]
    if not isinstance(params, dict):
        raise _fail("'params' must be an object")
    est = cls()
    unknown = sorted(set(params) - set(est.get_params(deep=False)))
    if unknown:
        raise _fail(f"'params' holds the unknown parameter {unknown[0]!r}")
    est.set_params(**params)
    backend = engine_from_text(doc["engine"], cls._backend_class)
    engine_kind = "classifier" if doc["engine"]["kind"] == "classifier" else "regressor"
    classifier = hasattr(cls, "predict_proba")
    if (engine_kind == "classifier") != classifier:
        raise _fail(f"the engine model is a {engine_kind}, which a {cls.__name__} cannot hold")
    if not backend.is_fitted():
        raise _fail("the engine model is not fitted")
    est.__dict__.update(_fitted_attributes(doc["attributes"], backend, classifier))
    est.backend_ = backend
    return est


def to_json(est: Any, indent: int | None = None) -> str:
    return json.dumps(estimator_text(est), indent=indent)


def from_json(cls: Any, text: str | bytes) -> Any:
    try:
        doc = json.loads(text)
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise _fail(f"not valid JSON ({e})") from None
    return estimator_from_text(cls, doc)


def save_model(est: Any, path: str | os.PathLike[str], indent: int | None = None) -> None:
    text = to_json(est, indent)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def load_model(est: Any, path: str | os.PathLike[str]) -> Any:
    """Replaces est's parameters and fit with those of the file, at once; est
    is unchanged when the file is refused."""
    with open(path, "rb") as f:
        loaded = from_json(type(est), f.read())
    fitting = est._fitting_copy()
    fitting.__dict__.update(loaded.__dict__)
    est._install_fit(fitting)
    est.__dict__.update({k: v for k, v in loaded.__dict__.items() if not k.endswith("_")})
    return est


# --- the tree table ------------------------------------------------------------------


def fitted_trees(est: Any) -> tuple[Any, list[dict[str, Any]], int]:
    """(snapshot, learners, outputs) of a fitted estimator: its one state, the
    learners of the text form (their tree nodes as objects) and the raw
    scores per row (the learners then cycle through the classes)."""
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(est)
    fitted = est._snapshot()
    learners = engine_text(fitted.backend_)["model"]["learners"]
    return fitted, learners, int(fitted.backend_.n_outputs())


def feature_names(fitted: Any) -> list[str]:
    """Column names: those fitted on, else LightGBM's Column_j."""
    names = getattr(fitted, "feature_names_in_", None)
    return [str(n) for n in names] if names is not None else [f"Column_{j}" for j in range(fitted.n_features_in_)]


def preorder(nodes: list[dict[str, Any]]) -> list[tuple[int, int, int]]:
    """(node, depth from 1 at the root, parent or -1) of a tree's nodes, root
    first, each left subtree before its right one."""
    out: list[tuple[int, int, int]] = []
    stack = [(0, 1, -1)]
    while stack:
        i, depth, parent = stack.pop()
        out.append((i, depth, parent))
        if not nodes[i]["is_leaf"]:
            stack.append((nodes[i]["right"], depth + 1, i))
            stack.append((nodes[i]["left"], depth + 1, i))
    return out


def node_names(t: int, nodes: list[dict[str, Any]]) -> list[str]:
    """LightGBM's node names: "t-S<k>" for the k-th inner node in node order,
    "t-L<leaf id>" for a leaf."""
    names, k = [], 0
    for n in nodes:
        if n["is_leaf"]:
            names.append(f"{t}-L{n['leaf_id']}")
        else:
            names.append(f"{t}-S{k}")
            k += 1
    return names


def trees_to_dataframe(est: Any) -> Any:
    """One row per node of every tree, trees in order and each tree's nodes
    root first (left subtrees before right ones), in LightGBM's columns:
    tree_index, node_depth (1 at the root), node_index ("t-S<k>" inner,
    "t-L<leaf>" leaf), left_child, right_child, parent_index (None at the
    root), split_feature (column name, else Column_j), threshold (a row goes
    left when x <= threshold; for a categorical node the codes sent left,
    joined by "||"), decision_type ("<=" or "=="), missing_direction ("left"
    / "right" for NaN), missing_type ("NaN"), value (a leaf's addition to the
    raw score: its value times the round's learning rate; NaN at inner
    nodes), and class_index (the class a tree scores, 0 for one raw score).
    The engine keeps no split gains or row counts per node, so LightGBM's
    split_gain, weight and count columns are absent."""
    import pandas as pd

    fitted, learners, outputs = fitted_trees(est)
    names = feature_names(fitted)
    rows = []
    for t, learner in enumerate(learners):
        tree, rate = learner["tree"], learner["learning_rate"]
        nodes, labels = tree["nodes"], node_names(t, tree["nodes"])
        for i, depth, parent in preorder(nodes):
            n = nodes[i]
            leaf = n["is_leaf"]
            categorical = not leaf and n["category_split"] >= 0
            threshold: Any = None
            if categorical:
                threshold = "||".join(str(int(c)) for c in tree["category_left"][n["category_split"]])
            elif not leaf:
                threshold = n["threshold"]
            rows.append({
                "tree_index": t,
                "node_depth": depth,
                "node_index": labels[i],
                "left_child": None if leaf else labels[n["left"]],
                "right_child": None if leaf else labels[n["right"]],
                "parent_index": None if parent < 0 else labels[parent],
                "split_feature": None if leaf else names[n["feature"]],
                "threshold": threshold,
                "decision_type": None if leaf else ("==" if categorical else "<="),
                "missing_direction": None if leaf else ("left" if n["missing_left"] else "right"),
                "missing_type": None if leaf else "NaN",
                "value": n["value"] * rate if leaf else float("nan"),
                "class_index": t % outputs,
            })
    return pd.DataFrame(rows, columns=["tree_index", "node_depth", "node_index", "left_child", "right_child",
                                       "parent_index", "split_feature", "threshold", "decision_type",
                                       "missing_direction", "missing_type", "value", "class_index"])
