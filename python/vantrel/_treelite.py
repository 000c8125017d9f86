"""Export of a fitted estimator to treelite, the serving format many
inference runtimes (treelite's GTIL, TL2cgen, Triton's FIL) read.

Every tree becomes a treelite tree of the same nodes: an inner node tests
``x[feature] <= threshold`` (float64 thresholds) with NaN going to the node's
missing-value side, and a leaf holds its value times its round's learning
rate (float64), the very product the engine adds, so treelite's sum differs
from the engine's only by the order of the additions. The base score (one
per class with three or more classes) is treelite's base score; the trees of
K >= 3 classes are one per class and round, as here. Postprocessing:
identity (regressor), exponential (regressor of a log-link loss: poisson,
gamma, tweedie), sigmoid (two classes), softmax (three or more), so
treelite's margin is the raw score (``predict(raw_score=True)`` /
``decision_function``) and its prediction ``predict`` / ``predict_proba``
(for two classes, the probability of ``classes_[1]``). A custom objective's
model exports its raw scores (identity), which are its predictions.

Not exported: categorical splits. treelite truncates a fractional category
code to an integer and sends codes outside a node's list to one fixed side,
where the engine sends a code it did not see at fit (and a fractional one)
to the missing-value side; rather than export a model that predicts
otherwise on such rows, models with categorical columns are refused. Also
not exported: the fitted attributes treelite has no place for (class labels,
column names, category lists); treelite reads the numeric matrix the engine
reads.
"""

from __future__ import annotations

from typing import Any

from . import _text_model


def _require_treelite() -> Any:
    try:
        import treelite
        import treelite.model_builder
    except ImportError:
        raise ImportError("to_treelite needs the treelite package (pip install 'treelite>=4,<5')") from None
    if int(treelite.__version__.split(".")[0]) != 4:
        raise ImportError(f"to_treelite needs treelite 4, found treelite {treelite.__version__}")
    return treelite.model_builder


def _add_tree(builder: Any, nodes: list[dict[str, Any]], rate: float) -> None:
    builder.start_tree()
    for i, n in enumerate(nodes):
        builder.start_node(i)
        if n["is_leaf"]:
            builder.leaf(n["value"] * rate)
        else:
            builder.numerical_test(n["feature"], n["threshold"], default_left=n["missing_left"], opname="<=",
                                   left_child_key=n["left"], right_child_key=n["right"])
        builder.end_node()
    builder.end_tree()


def to_treelite(est: Any) -> Any:
    """The fitted estimator as a ``treelite.Model``; see the module's text for
    what it predicts and what is not exported."""
    mb = _require_treelite()
    fitted, learners, outputs = _text_model.fitted_trees(est)
    if getattr(fitted, "is_categorical_", None) is not None:
        raise ValueError(
            "to_treelite exports models without categorical columns only: treelite routes category codes "
            "the fit did not see otherwise than vantrel does (fit with categorical_features=None, or one-hot "
            "encode those columns, to export)"
        )
    base = [float(b) for b in fitted.backend_.base_scores()]
    classifier = hasattr(fitted, "classes_")
    if not classifier:
        log_link = fitted.backend_.loss() in ("poisson", "gamma", "tweedie")
        task, post, num_class = "kRegressor", "exponential" if log_link else "identity", 1
    elif outputs == 1:
        task, post, num_class = "kBinaryClf", "sigmoid", 1
    else:
        task, post, num_class = "kMultiClf", "softmax", outputs
    n_trees = len(learners)
    builder = mb.ModelBuilder(
        threshold_type="float64",
        leaf_output_type="float64",
        metadata=mb.Metadata(num_feature=int(fitted.n_features_in_), task_type=task, average_tree_output=False,
                             num_target=1, num_class=[num_class], leaf_vector_shape=(1, 1)),
        tree_annotation=mb.TreeAnnotation(num_tree=n_trees, target_id=[0] * n_trees,
                                          class_id=[t % outputs if outputs > 1 else 0 for t in range(n_trees)]),
        postprocessor=mb.PostProcessorFunc(name=post),
        base_scores=base,
    )
    for learner in learners:
        _add_tree(builder, learner["tree"]["nodes"], learner["learning_rate"])
    return builder.commit()
