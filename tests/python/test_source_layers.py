"""The C++ sources' layers depend one way: runtime, then the tree learner, then
the geometry model, then the boosting engine, its stored format, and the
Python module. A header or source may include its own layer and those below."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# (folder or file under src, rank); the longest matching prefix decides.
LAYERS = [
    ("zolbin/runtime/", 0),
    ("zolbin/config.h", 0),  # the library's settings record: read by the learner and the geometry
    ("zolbin/learner/", 1),
    ("zolbin/geometry/", 2),
    ("zolbin/zolbin.", 2),
    ("vantrel/", 3),
    ("vantrel/stored_format/", 4),
    ("bindings/", 5),
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank(path):
    matches = [(len(prefix), r) for prefix, r in LAYERS if path.startswith(prefix)]
    if not matches:
        raise LookupError(f"{path} is in no layer")
    return max(matches)[1]


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))


def test_every_source_belongs_to_a_layer():
    assert sources(), "no sources found"
    for p in sources():
        rank(p.relative_to(SRC).as_posix())


def test_includes_point_down_the_layers():
    upward = []
    for path in sources():
        own = path.relative_to(SRC).as_posix()
        upward += [f"{own} -> {inc}" for inc in INCLUDE.findall(path.read_text())
                   if (SRC / inc).exists() and rank(inc) > rank(own)]
    assert not upward, "includes of a higher layer:\n" + "\n".join(upward)
