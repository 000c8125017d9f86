"""The module entry and the VantrelConfig record as seen from Python."""
import copy
import pickle

import pytest

import _vantrel_cpp as v

DEFAULTS = [
    ("n_rounds", 1000), ("learning_rate", 0.2), ("max_depth", 3), ("min_samples_leaf", 5),
    ("reduce_ratio", 0.7), ("expand_ratio", 0.0), ("y_weight", 0.2), ("refit_interval", 20),
    ("auto_noise", True), ("noise_guard", True), ("refit_noise_floor", 0.05), ("auto_expand", True),
    ("min_train_samples", 5000), ("bandwidth", -1.0), ("zolbin_min_samples_leaf", -1),
    ("zolbin_n_partitions", -1), ("n_bins", 64), ("random_state", 42), ("variance_weighted", True),
    ("adaptive_y_weight", True), ("blend_cross_term", False), ("syn_partition_correct", False),
    ("y_geom_coupling", 0.0), ("selective_target", False), ("selective_k_pairs", -1),
    ("d_geom_threshold", 0), ("residual_correct_lambda", 0.0), ("partitioner", "zolbin"),
    ("reduce_method", "variance"), ("generation_strategy", "epanechnikov"),
    ("adaptive_reduce_ratio", False), ("sample_block_n", -1), ("leave_last_block_out", False),
    # Appended after the established properties.
    ("n_jobs", -1), ("distinct_value_bins", False), ("split_strategy", "random"), ("fixed_point_histograms", False),
    ("max_leaf_nodes", 0),
    ("loss", "squared_error"), ("alpha", 0.9), ("quantile", 0.5), ("power", 1.5),
    ("subsample", 1.0), ("max_features", 1.0), ("interaction_cst", []),
    ("second_order", False), ("reg_lambda", 0.0), ("min_child_weight", 0.0), ("min_split_gain", 0.0),
    ("monotonic_cst", []),
]
# The list settings' type names say what their items are.
LIST_TYPES = {"interaction_cst": "list[list[int]]", "monotonic_cst": "list[int]"}


def test_module_docstring():
    assert v.__doc__ == "Vantrel C++ backend \u2014 geometry-aware gradient boosting"


def test_defaults_and_property_order():
    cfg = v.VantrelConfig()
    for name, value in DEFAULTS:
        got = getattr(cfg, name)
        assert got == value and type(got) is type(value), name
    props = [k for k, x in vars(v.VantrelConfig).items() if isinstance(x, property)]
    assert props == [name for name, _ in DEFAULTS]


@pytest.mark.parametrize(
    "n_rounds, lr, depth, text",
    [
        (1000, 0.2, 3, "<VantrelConfig n_rounds=1000 lr=0.200000 max_depth=3>"),
        (-1, 0.05, -7, "<VantrelConfig n_rounds=-1 lr=0.050000 max_depth=-7>"),
        (5, 1e-9, 0, "<VantrelConfig n_rounds=5 lr=0.000000 max_depth=0>"),
    ],
)
def test_repr(n_rounds, lr, depth, text):
    cfg = v.VantrelConfig()
    cfg.n_rounds, cfg.learning_rate, cfg.max_depth = n_rounds, lr, depth
    cfg.partitioner = "other"  # other fields never change the text
    assert repr(cfg) == text


@pytest.mark.parametrize(
    "name, bad",
    [("n_rounds", 1.5), ("n_rounds", "10"), ("max_depth", None), ("auto_noise", "yes"),
     ("learning_rate", "0.1"), ("partitioner", 3), ("reduce_method", None),
     ("interaction_cst", [0, 1]), ("interaction_cst", [[0, "1"]]), ("interaction_cst", "01"),
     ("monotonic_cst", [[1]]), ("monotonic_cst", [1, "0"])],
)
def test_wrong_kind_raises_type_error_and_keeps_value(name, bad):
    cfg = v.VantrelConfig()
    before = getattr(cfg, name)
    with pytest.raises(TypeError):
        setattr(cfg, name, bad)
    assert getattr(cfg, name) == before


def test_list_settings_take_sequences_and_survive_copies_and_pickles():
    cfg = v.VantrelConfig()
    cfg.interaction_cst = ((2, 0), [1])  # any sequences of ints, stored as given
    cfg.monotonic_cst = (1, 0, -1)
    assert cfg.interaction_cst == [[2, 0], [1]]
    for twin in (copy.copy(cfg), copy.deepcopy(cfg), pickle.loads(pickle.dumps(cfg))):
        assert twin.interaction_cst == [[2, 0], [1]]
        assert twin.monotonic_cst == [1, 0, -1]


def test_values_are_stored_unchanged_and_ints_widen_to_float():
    cfg = v.VantrelConfig()
    cfg.n_rounds = -1
    cfg.learning_rate = 1  # an int is usable as a float
    cfg.reduce_ratio = -0.5
    cfg.reduce_method = "not-a-method"
    assert (cfg.n_rounds, cfg.learning_rate, cfg.reduce_ratio, cfg.reduce_method) == (
        -1, 1.0, -0.5, "not-a-method")
    assert isinstance(cfg.learning_rate, float)


def test_private_field_table_holds_every_field_with_its_default_and_a_doc():
    # The table the package builds its parameters from: the same fields as the
    # class, each with the class's default, the Python type of that default and
    # a one-line doc.
    expected = dict(DEFAULTS)
    table = v._config_fields()
    assert sorted(name for name, *_ in table) == sorted(expected)
    for name, type_name, default, doc in table:
        assert default == expected[name] and type(default) is type(expected[name]), name
        assert type_name == LIST_TYPES.get(name, type(expected[name]).__name__), name
        assert doc.strip() == doc and doc.endswith(".") and "\n" not in doc, name
