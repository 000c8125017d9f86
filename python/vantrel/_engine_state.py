"""The engine model's stored state as plain Python values, and back.

The engine pickles a model to bytes (``__getstate__``) and loads bytes with
every check of its stored format (``__setstate__``). This module reads those
bytes into nested dicts, lists and numbers (``decode``) and writes such values
back into bytes (``encode``), so that the text form, the tree table, the
plots and the exports all read one description of the model, and every load
of a text model goes through the engine's own checks.

The bytes: the 8-byte magic ``VANTRELM``, the format version (uint32), the
model kind (uint8: 1 regressor, 2 classifier), two sections (the settings,
then the model) and the FNV-1a 64-bit checksum of everything before it; all
numbers little-endian. A section is a record count (uint64) and that many
records, each a name (uint8 length, characters), a type tag (uint8) and a
value. Only format version 2 is read here.
"""

from __future__ import annotations

import struct
from typing import Any

import _vantrel_cpp

MAGIC = b"VANTRELM"
FORMAT_VERSION = 2
KINDS = {1: "regressor", 2: "classifier"}

# Type tags of a record's value.
BOOL, INT32, FLOAT64, STRING, BOOL_LIST, INT32_LIST, FLOAT64_LIST, FLOAT64_LISTS, SECTION, SECTION_LIST = range(1, 11)
INT32_LISTS = 11

TAG_NAMES = {
    BOOL: "a boolean",
    INT32: "a 32-bit integer",
    FLOAT64: "a number",
    STRING: "a string",
    BOOL_LIST: "a list of booleans",
    INT32_LIST: "a list of 32-bit integers",
    FLOAT64_LIST: "a list of numbers",
    FLOAT64_LISTS: "a list of lists of numbers",
    SECTION: "an object",
    SECTION_LIST: "a list of objects",
    INT32_LISTS: "a list of lists of 32-bit integers",
}

_SETTING_TAGS = {"bool": BOOL, "int": INT32, "float": FLOAT64, "str": STRING, "list[int]": INT32_LIST,
                 "list[list[int]]": INT32_LISTS}


def setting_tags() -> dict[str, int]:
    """Type tag of every engine setting, read from the engine's own table, so
    settings added to the engine need nothing here."""
    return {name: _SETTING_TAGS[kind] for name, kind, _, _ in _vantrel_cpp._config_fields()}


# Record types of the model section and its parts. A record of a name not
# listed here gets the type its value suggests (see _inferred_tag), and the
# engine decides whether it knows it.
BINNER_TAGS = {"fitted": BOOL, "n_bins": INT32, "is_binary": BOOL_LIST, "edges": FLOAT64_LISTS}
NODE_TAGS = {
    "feature": INT32,
    "threshold": FLOAT64,
    "is_binary": BOOL,
    "left": INT32,
    "right": INT32,
    "is_leaf": BOOL,
    "leaf_id": INT32,
    "value": FLOAT64,
    "missing_left": BOOL,
    "category_split": INT32,
    "cover": FLOAT64,
}
TREE_TAGS = {
    "fitted": BOOL,
    "n_features": INT32,
    "n_leaves": INT32,
    "feature_importances": FLOAT64_LIST,
    "nodes": SECTION,
    "category_left": FLOAT64_LISTS,
    "category_right": FLOAT64_LISTS,
}
LEARNER_TAGS = {"learning_rate": FLOAT64, "feature_indices": INT32_LIST, "tree": SECTION}
MODEL_TAGS = {
    "fitted": BOOL,
    "convergence_round": INT32,
    "last_noise_modulation": FLOAT64,
    "rho_trace": FLOAT64_LIST,
    "yw_eff_trace": FLOAT64_LIST,
    "base_score": FLOAT64,
    "class_base_scores": FLOAT64_LIST,
    "binner": SECTION,
    "feature_indices": INT32_LIST,
    "bin_edges": FLOAT64_LISTS,
    "categorical_features": INT32_LIST,
    "category_codes": FLOAT64_LISTS,
    "learners": SECTION_LIST,
}
# A tree's nodes are stored as one list per node field.
_LIST_OF = {BOOL: BOOL_LIST, INT32: INT32_LIST, FLOAT64: FLOAT64_LIST}
NODE_COLUMN_TAGS = {name: _LIST_OF[tag] for name, tag in NODE_TAGS.items()}
# The record types inside each nested section, by the record's name.
NESTED_TAGS = {"binner": BINNER_TAGS, "tree": TREE_TAGS, "learners": LEARNER_TAGS, "nodes": NODE_COLUMN_TAGS}


class StateError(ValueError):
    """A value that cannot be written as the engine's stored state."""


# --- bytes to values ------------------------------------------------------------


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise StateError("the engine state is truncated")
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt: str) -> Any:
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def items(self, fmt: str) -> list[Any]:
        n = self.unpack("Q")
        size = struct.calcsize("<" + fmt)
        return list(struct.unpack(f"<{n}{fmt}", self.take(n * size)))

    def value(self, tag: int) -> Any:
        if tag == BOOL:
            return self.unpack("B") == 1
        if tag == INT32:
            return self.unpack("i")
        if tag == FLOAT64:
            return self.unpack("d")
        if tag == STRING:
            return self.take(self.unpack("Q")).decode("utf-8")
        if tag == BOOL_LIST:
            return [b == 1 for b in self.items("B")]
        if tag == INT32_LIST:
            return self.items("i")
        if tag == FLOAT64_LIST:
            return self.items("d")
        if tag == FLOAT64_LISTS:
            return [self.items("d") for _ in range(self.unpack("Q"))]
        if tag == INT32_LISTS:
            return [self.items("i") for _ in range(self.unpack("Q"))]
        if tag == SECTION:
            return self.section()
        if tag == SECTION_LIST:
            return [self.section() for _ in range(self.unpack("Q"))]
        raise StateError(f"the engine state holds an unknown type tag {tag}")

    def section(self) -> dict[str, Any]:
        out: dict[str, Any] = {}
        for _ in range(self.unpack("Q")):
            name = self.take(self.unpack("B")).decode("utf-8")
            out[name] = self.value(self.unpack("B"))
        return out


def decode(data: bytes) -> dict[str, Any]:
    """The engine bytes as {"kind", "format_version", "settings", "model"};
    the settings and the model are dicts of their records in stored order."""
    if data[:8] != MAGIC:
        raise StateError("this is not a saved vantrel model")
    r = _Reader(data[: len(data) - 8])
    r.take(8)
    version = r.unpack("I")
    if version != FORMAT_VERSION:
        raise StateError(f"engine state of format version {version}; this reader knows version {FORMAT_VERSION}")
    kind = KINDS.get(r.unpack("B"))
    if kind is None:
        raise StateError("the engine state holds an unknown model kind")
    settings = r.section()
    model = r.section()
    return {"kind": kind, "format_version": version, "settings": settings, "model": model}


# --- values to bytes -------------------------------------------------------------


def _fnv1a64(data: bytes) -> int:
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def _is_int(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _inferred_tag(value: Any) -> int:
    """The type of a record no table lists, from its value."""
    if isinstance(value, bool):
        return BOOL
    if _is_int(value):
        return INT32
    if isinstance(value, float):
        return FLOAT64
    if isinstance(value, str):
        return STRING
    if isinstance(value, dict):
        return SECTION
    if isinstance(value, list) and value:
        first = value[0]
        if isinstance(first, dict):
            return SECTION_LIST
        if isinstance(first, list):
            return FLOAT64_LISTS
        if isinstance(first, bool):
            return BOOL_LIST
        if all(_is_int(v) for v in value):
            return INT32_LIST
    return FLOAT64_LIST


def _wrong(where: str, tag: int, value: Any) -> StateError:
    shown = repr(value)
    shown = shown if len(shown) <= 60 else shown[:57] + "..."
    return StateError(f"{where} must be {TAG_NAMES[tag]}, got {shown}")


def _check_int(where: str, v: Any) -> int:
    if not _is_int(v):
        raise _wrong(where, INT32, v)
    if not -(2**31) <= v < 2**31:
        raise StateError(f"{where} is {v}, outside the 32-bit integer range")
    return int(v)


def _check_float(where: str, v: Any) -> float:
    if not _is_number(v):
        raise _wrong(where, FLOAT64, v)
    try:
        return float(v)
    except OverflowError:
        raise StateError(f"{where} is {v}, too large for a double") from None


class _Writer:
    def __init__(self) -> None:
        self.parts: list[bytes] = []

    def pack(self, fmt: str, *v: Any) -> None:
        self.parts.append(struct.pack("<" + fmt, *v))

    def list_of(self, where: str, tag: int, value: Any) -> list[Any]:
        if not isinstance(value, list):
            raise _wrong(where, tag, value)
        return value

    def value(self, where: str, tag: int, value: Any, nested: dict[str, int] | None) -> None:
        if tag == BOOL:
            if not isinstance(value, bool):
                raise _wrong(where, tag, value)
            self.pack("B", int(value))
        elif tag == INT32:
            self.pack("i", _check_int(where, value))
        elif tag == FLOAT64:
            self.pack("d", _check_float(where, value))
        elif tag == STRING:
            if not isinstance(value, str):
                raise _wrong(where, tag, value)
            raw = value.encode("utf-8")
            self.pack("Q", len(raw))
            self.parts.append(raw)
        elif tag == BOOL_LIST:
            items = self.list_of(where, tag, value)
            if not all(isinstance(v, bool) for v in items):
                raise _wrong(where, tag, value)
            self.pack(f"Q{len(items)}B", len(items), *map(int, items))
        elif tag == INT32_LIST:
            items = [_check_int(f"{where}[{i}]", v) for i, v in enumerate(self.list_of(where, tag, value))]
            self.pack(f"Q{len(items)}i", len(items), *items)
        elif tag == FLOAT64_LIST:
            items = [_check_float(f"{where}[{i}]", v) for i, v in enumerate(self.list_of(where, tag, value))]
            self.pack(f"Q{len(items)}d", len(items), *items)
        elif tag in (FLOAT64_LISTS, INT32_LISTS):
            lists = self.list_of(where, tag, value)
            self.pack("Q", len(lists))
            for i, inner in enumerate(lists):
                self.value(f"{where}[{i}]", FLOAT64_LIST if tag == FLOAT64_LISTS else INT32_LIST, inner, None)
        elif tag == SECTION:
            if not isinstance(value, dict):
                raise _wrong(where, tag, value)
            self.section(where, value, nested or {})
        else:  # SECTION_LIST
            sections = self.list_of(where, tag, value)
            self.pack("Q", len(sections))
            for i, s in enumerate(sections):
                if not isinstance(s, dict):
                    raise _wrong(f"{where}[{i}]", SECTION, s)
                self.section(f"{where}[{i}]", s, nested or {})

    def section(self, where: str, records: dict[str, Any], tags: dict[str, int]) -> None:
        self.pack("Q", len(records))
        for name, value in records.items():
            raw = name.encode("utf-8")
            if not 1 <= len(raw) <= 255:
                raise StateError(f"{where} holds a record name of {len(raw)} bytes (1 to 255 allowed)")
            tag = tags.get(name)
            if tag is None:
                tag = _inferred_tag(value)
            self.pack("B", len(raw))
            self.parts.append(raw)
            self.pack("B", tag)
            self.value(f"{where}.{name}", tag, value, NESTED_TAGS.get(name))


def encode(state: dict[str, Any]) -> bytes:
    """The engine bytes of a state as ``decode`` returns it. Raises StateError
    naming the first value of the wrong type; the values themselves are for
    the engine's load to check."""
    kind = [k for k, name in KINDS.items() if name == state["kind"]]
    w = _Writer()
    w.parts.append(MAGIC)
    w.pack("I", FORMAT_VERSION)
    w.pack("B", kind[0])
    w.value("settings", SECTION, state["settings"], setting_tags())
    w.value("model", SECTION, state["model"], MODEL_TAGS)
    body = b"".join(w.parts)
    return body + struct.pack("<Q", _fnv1a64(body))
