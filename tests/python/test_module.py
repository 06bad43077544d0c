"""The module's import surface: what `import quorbelin` yields and what the two
class objects look like as Python types."""

import gc
import importlib.util
import inspect
import re
import subprocess
import sys
import weakref

import pytest

import _quorbelin_testing as testing
import quorbelin

KDTREE_DOC = (
    '`quorbelin.KDTree(points, leaf_size=10, metric="l2", threads=None)`.\n\n'
    "Distances (and the `query(..., r=...)` radius argument) are SQUARED for\n"
    "`l2`/`l2_simple` -- NOT euclidean like `scipy.spatial.cKDTree`. `l1` is\n"
    "the summed absolute value (already unsquared)."
)
DYNAMIC_DOC = (
    '`quorbelin.DynamicKDTree(dim, dtype="float32", leaf_size=10, metric="l2", capacity=None)`.\n\n'
    "A growable/shrinkable kd-tree: points are appended via `add_points` and\n"
    "lazily tombstoned via `remove_point`. Distances (and `query(..., r=...)`)\n"
    "are SQUARED for `l2`/`l2_simple`, same convention as the static `KDTree`."
)
QUERY_RADIUS_DOC = (
    "`r` is the SQUARED radius for `l2`/`l2_simple` (unsquared for `l1`),\n"
    "strict `<` -- same convention as `query`'s `r=`. Returns two lists\n"
    "(length `m`, or `1` for a `(d,)` query) of ragged 1-D arrays:\n"
    "`(idxs, dists)`. `sorted=False` returns traversal order."
)
QUERY_BOX_DOC = (
    "Inclusive box `[lo, hi]`, traversal order, `uint32` indices. Single\n"
    "box only (no batching, no params -- tindramol's box search has\n"
    "none)."
)
ADD_POINTS_DOC = (
    "Appends `points` (a `(d,)` single point or `(m, d)` batch) to the\n"
    "dataset and the forest, returning the newly-added HALF-OPEN index\n"
    "range `(start, end)` (`points[i]` landed at dataset index\n"
    "`start + i`). An empty `(0, d)` batch is a no-op returning\n"
    "`(n_total, n_total)`."
)
REMOVE_POINT_DOC = (
    "Lazily removes the point at dataset index `idx`. Returns `False`\n"
    "(no-op) if `idx` was never added or is already removed."
)

KD = quorbelin.KDTree
DYN = quorbelin.DynamicKDTree

# Everything a module object carries without our help.
STANDARD_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_module_holds_exactly_the_two_classes_and_all():
    assert quorbelin.__doc__ == ""
    assert quorbelin.__all__ == ["KDTree", "DynamicKDTree"]
    assert set(vars(quorbelin)) - STANDARD_ATTRIBUTES == {"KDTree", "DynamicKDTree", "__all__"}


def test_import_does_not_import_numpy():
    code = "import sys, quorbelin; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


@pytest.mark.parametrize("cls, name", [(KD, "KDTree"), (DYN, "DynamicKDTree")])
def test_class_identity(cls, name):
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("quorbelin", name, name)
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (KD, '(points, leaf_size=10, metric="l2", threads=None)', KDTREE_DOC),
        (DYN, '(dim, dtype="float32", leaf_size=10, metric="l2", capacity=None)', DYNAMIC_DOC),
        (KD.query, "($self, x, k=1, r=None, eps=0.0, workers=1)", None),
        (KD.query_radius, "($self, x, r, sorted=True, eps=0.0, workers=1)", QUERY_RADIUS_DOC),
        (KD.query_box, "($self, lo, hi)", QUERY_BOX_DOC),
        (DYN.query, "($self, x, k=1, r=None, eps=0.0, workers=1)", None),
        (DYN.query_radius, "($self, x, r, sorted=True, eps=0.0, workers=1)", QUERY_RADIUS_DOC),
        (DYN.add_points, "($self, points)", ADD_POINTS_DOC),
        (DYN.remove_point, "($self, idx)", REMOVE_POINT_DOC),
    ],
)
def test_text_signatures_and_docstrings(obj, signature, doc):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


@pytest.mark.parametrize(
    "obj, text",
    [
        (KD, "(points, leaf_size=10, metric='l2', threads=None)"),
        (DYN, "(dim, dtype='float32', leaf_size=10, metric='l2', capacity=None)"),
        (KD.query, "(self, /, x, k=1, r=None, eps=0.0, workers=1)"),
        (KD.query_box, "(self, /, lo, hi)"),
        (DYN.remove_point, "(self, /, idx)"),
    ],
)
def test_inspect_signature(obj, text):
    assert str(inspect.signature(obj)) == text


@pytest.mark.parametrize(
    "cls, methods, properties",
    [
        (KD, ["query", "query_radius", "query_box"], ["n", "dim", "dtype", "leaf_size", "metric", "data"]),
        (
            DYN,
            ["add_points", "remove_point", "query", "query_radius"],
            ["dim", "dtype", "leaf_size", "metric", "capacity", "n_active", "n_total", "removed_len"],
        ),
    ],
)
def test_methods_and_properties_in_registration_order(cls, methods, properties):
    names = list(vars(cls))
    assert [n for n in names if inspect.ismethoddescriptor(vars(cls)[n]) and not n.startswith("__")] == methods
    assert [n for n in names if inspect.isdatadescriptor(vars(cls)[n]) and not n.startswith("__")] == properties


@pytest.mark.parametrize(
    "prop, doc",
    [
        (KD.data, "A read-only numpy `(n, dim)` copy of the owned dataset."),
        (DYN.n_total, "Number of dataset rows ever added (including removed/tombstoned\nones) -- the dataset's own length."),
        (DYN.n_active, "Number of currently-live (non-removed) points."),
        (DYN.removed_len, "Number of currently-removed (tombstoned) points."),
        (KD.n, None),
        (KD.metric, None),
        (DYN.capacity, None),
        (DYN.dtype, None),
    ],
)
def test_property_docstrings(prop, doc):
    assert prop.__doc__ == doc


@pytest.mark.parametrize("cls, name", [(KD, "KDTree"), (DYN, "DynamicKDTree")])
def test_classes_are_final_and_instances_closed(cls, name):
    with pytest.raises(TypeError, match=re.escape(f"type 'quorbelin.{name}' is not an acceptable base type")):
        type("Sub", (cls,), {})
    obj = testing.placeholder(name)
    with pytest.raises(AttributeError, match=re.escape(f"attribute 'dim' of 'quorbelin.{name}' objects is not writable")):
        obj.dim = 3
    with pytest.raises(AttributeError, match=re.escape(f"'quorbelin.{name}' object has no attribute 'extra'")):
        obj.extra = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError, match=re.escape(f"cannot create weak reference to 'quorbelin.{name}' object")):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)


def _fresh_module(prepare=None):
    """Runs the module's start-up on a new module object."""
    spec = importlib.util.find_spec("quorbelin")
    module = importlib.util.module_from_spec(spec)
    if prepare:
        prepare(module)
    spec.loader.exec_module(module)
    return module


def test_class_objects_are_created_once_per_process():
    again = _fresh_module()
    assert again is not quorbelin
    assert again.KDTree is quorbelin.KDTree
    assert again.DynamicKDTree is quorbelin.DynamicKDTree


def test_existing_all_list_is_appended_to():
    module = _fresh_module(lambda m: setattr(m, "__all__", ["before"]))
    assert module.__all__ == ["before", "KDTree", "DynamicKDTree"]


def test_all_that_is_not_a_list_fails_the_start_up():
    with pytest.raises(TypeError, match=re.escape("'tuple' object is not an instance of 'list'")):
        _fresh_module(lambda m: setattr(m, "__all__", ("before",)))
