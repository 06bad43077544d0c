"""What KDTree and DynamicKDTree share in query and query_radius: result
shapes and types, argument errors and their order, no silent cast to
float32, the row length for every tree kind, and a radius narrowed to the
tree's element type. Every case runs on both classes."""

import numpy as np
import pytest

import brute_force as bf
import quorbelin

POINTS = np.random.default_rng(9).random((30, 3))


def _tree(kind, points, metric="l2", **kwargs):
    """A `kind` ("static" or "dynamic") tree over `points`; the forest gets
    them as two batches, so that it holds two sub-trees."""
    if kind == "static":
        return quorbelin.KDTree(points, metric=metric, **kwargs)
    tree = quorbelin.DynamicKDTree(points.shape[1], points.dtype.name, metric=metric, **kwargs)
    half = len(points) // 2
    tree.add_points(points[:half])
    tree.add_points(points[half:])
    return tree


@pytest.fixture(
    scope="module",
    params=["static", "static-empty", "dynamic", "dynamic-empty", "dynamic-removed"],
)
def tree3(request):
    """A float64 tree of dimension 3: over POINTS, over none, or (forest only)
    over POINTS with one of them removed. The checks must not depend on
    what the tree holds."""
    kind, _, state = request.param.partition("-")
    tree = _tree(kind, POINTS[:0] if state == "empty" else POINTS)
    if state == "removed":
        tree.remove_point(3)
    return tree


@pytest.fixture(scope="module", params=["static", "dynamic"])
def tree3_f32(request):
    return _tree(request.param, POINTS.astype(np.float32))


@pytest.mark.parametrize("kind", ["static", "dynamic"])
@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize(
    "make_x, k, shape",
    [
        (lambda p: p[4], 3, (3,)),
        (lambda p: p[4:5], 3, (1, 3)),
        (lambda p: p[:7], 3, (7, 3)),
        (lambda p: p[:0], 3, (0, 3)),
        (lambda p: p[:0], 1, (0, 1)),
        (lambda p: np.asfortranarray(p[:9]), 2, (9, 2)),
        (lambda p: p[10::-2, ::-1][:, ::-1], 5, (6, 5)),
        (lambda p: p[20::-3], 60, (7, 60)),
    ],
)
def test_result_shapes_and_types(kind, dtype, make_x, k, shape):
    points = np.random.default_rng(1).random((50, 3)).astype(dtype)
    tree = _tree(kind, points, leaf_size=4)
    kept = np.arange(50)
    if kind == "dynamic":  # removed points must not change a shape
        for idx in (4, 30):
            tree.remove_point(idx)
        kept = np.delete(kept, [4, 30])
    x = make_x(points)
    dists, idxs = tree.query(x, k=k)
    assert dists.shape == idxs.shape == shape
    assert dists.dtype == dtype and idxs.dtype == np.uint32
    for array in (dists, idxs):
        assert array.flags.c_contiguous and array.flags.writeable
    rows = np.reshape(x, (-1, 3))
    # Dataset indices -> positions among the kept points; the fill index 50
    # -> their count.
    position = np.full(51, len(kept), dtype=np.uint32)
    position[kept] = np.arange(len(kept))
    bf.check_knn(dists.reshape(-1, k), position[idxs.reshape(-1, k)], points[kept], rows, k, "l2")
    hits, hit_dists = tree.query_radius(x, 0.3)
    assert len(hits) == len(hit_dists) == len(rows)
    if len(rows) == 0:
        assert (hits, hit_dists) == ([], [])


GOOD_X = np.zeros((2, 3))
RAGGED = [[1.0], [1.0, 2.0]]
F64_DTYPE = "array dtype does not match the tree's dtype (f64)"


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((GOOD_X,), {"k": 0}, ValueError, "k must be >= 1"),
        ((GOOD_X,), {"k": 0, "workers": 0}, ValueError, "k must be >= 1"),
        ((np.zeros((2, 2, 2)),), {"k": 0}, ValueError, "k must be >= 1"),
        ((np.zeros((2, 2, 2)),), {"k": 0, "workers": -2}, ValueError, "k must be >= 1"),
        ((GOOD_X,), {"workers": 0}, ValueError, "workers must be -1 or >= 1 (got 0)"),
        ((GOOD_X,), {"workers": -2}, ValueError, "workers must be -1 or >= 1 (got -2)"),
        ((GOOD_X,), {"workers": -(2**63)}, ValueError, f"workers must be -1 or >= 1 (got {-(2**63)})"),
        ((np.zeros((2, 2, 2)),), {"workers": 0}, ValueError, "workers must be -1 or >= 1 (got 0)"),
        ((RAGGED,), {"workers": -2}, ValueError, "workers must be -1 or >= 1 (got -2)"),
        ((np.zeros(5),), {}, ValueError, "x has dim 5, tree has dim 3"),
        ((np.zeros((4, 5)),), {}, ValueError, "x has dim 5, tree has dim 3"),
        ((np.zeros((4, 5)),), {"k": 3}, ValueError, "x has dim 5, tree has dim 3"),
        ((np.zeros((1, 2)),), {}, ValueError, "x has dim 2, tree has dim 3"),
        ((np.zeros((0, 2)),), {}, ValueError, "x has dim 2, tree has dim 3"),
        ((np.zeros(0),), {}, ValueError, "x has dim 0, tree has dim 3"),
        ((np.zeros((2, 2, 3)),), {}, ValueError, "expected a 1-D or 2-D array, got 3-D"),
        ((1.0,), {}, ValueError, "expected a 1-D or 2-D array, got 0-D"),
        ((np.zeros(3, dtype=np.float32),), {}, TypeError, F64_DTYPE),
        (([1, 2, 3],), {}, TypeError, F64_DTYPE),
        ((np.zeros(3, dtype=">f8"),), {}, TypeError, F64_DTYPE),
        # The element type is checked before the row length.
        ((np.zeros(5, dtype=np.float32),), {}, TypeError, F64_DTYPE),
    ],
)
def test_query_errors(tree3, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        tree3.query(*args, **kwargs)
    assert type(info.value) is exc
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((GOOD_X, 1.0), {"workers": 0}, ValueError, "workers must be -1 or >= 1 (got 0)"),
        ((np.zeros(3), 1.0), {"workers": 0}, ValueError, "workers must be -1 or >= 1 (got 0)"),
        ((GOOD_X, 1.0), {"workers": -2}, ValueError, "workers must be -1 or >= 1 (got -2)"),
        ((np.zeros((2, 2, 2)), 1.0), {"workers": 0}, ValueError, "workers must be -1 or >= 1 (got 0)"),
        ((RAGGED, 1.0), {"workers": -2}, ValueError, "workers must be -1 or >= 1 (got -2)"),
        ((np.zeros(5), 1.0), {}, ValueError, "x has dim 5, tree has dim 3"),
        ((np.zeros((2, 4)), 1.0), {}, ValueError, "x has dim 4, tree has dim 3"),
        ((np.zeros((0, 4)), 1.0), {}, ValueError, "x has dim 4, tree has dim 3"),
        ((np.zeros(0), 1.0), {}, ValueError, "x has dim 0, tree has dim 3"),
        ((np.zeros((2, 2, 2)), 1.0), {}, ValueError, "expected a 1-D or 2-D array, got 3-D"),
        ((np.zeros((2, 2, 3)), 1.0), {}, ValueError, "expected a 1-D or 2-D array, got 3-D"),
        ((2.0, 1.0), {}, ValueError, "expected a 1-D or 2-D array, got 0-D"),
        ((np.zeros(3, dtype=np.float32), 1.0), {}, TypeError, F64_DTYPE),
        ((np.zeros(4, dtype=np.float32), 1.0), {}, TypeError, F64_DTYPE),
        ((np.zeros(5, dtype=np.float32), 1.0), {}, TypeError, F64_DTYPE),
        (([0, 0, 0], 1.0), {}, TypeError, F64_DTYPE),
    ],
)
def test_query_radius_errors(tree3, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        tree3.query_radius(*args, **kwargs)
    assert type(info.value) is exc
    assert info.value.args == (message,)


NEGATIVE_UNSIGNED = (OverflowError, "can't convert negative int to unsigned")
NOT_REAL_NONE = (TypeError, "must be real number, not NoneType")
NOT_BOOL_INT = (TypeError, "'int' object is not an instance of 'bool'")


# Conversions come before every value check, in parameter order; x here would
# fail every check that follows them.
@pytest.mark.parametrize(
    "method, x, kwargs, error, parameter",
    [
        ("query", np.zeros((2, 2, 2)), {"eps": None}, NOT_REAL_NONE, "eps"),
        ("query", np.zeros((2, 2, 2)), {"k": -1}, NEGATIVE_UNSIGNED, "k"),
        ("query", np.zeros((2, 2, 2)), {"k": -1, "eps": None}, NEGATIVE_UNSIGNED, "k"),
        ("query", RAGGED, {"k": -1, "workers": 0}, NEGATIVE_UNSIGNED, "k"),
        ("query", np.zeros((2, 2, 2)), {"k": 0, "eps": None}, NOT_REAL_NONE, "eps"),
        ("query", RAGGED, {"k": 0, "eps": None}, NOT_REAL_NONE, "eps"),
        ("query", np.zeros((2, 2, 2)), {"workers": 0, "r": "1"}, (TypeError, "must be real number, not str"), "r"),
        ("query_radius", np.zeros((2, 2, 2)), {"r": None}, NOT_REAL_NONE, "r"),
        ("query_radius", RAGGED, {"r": None, "workers": 0}, NOT_REAL_NONE, "r"),
        ("query_radius", np.zeros((2, 2, 2)), {"r": 1.0, "sorted": 1}, NOT_BOOL_INT, "sorted"),
        ("query_radius", RAGGED, {"r": 1.0, "sorted": 1}, NOT_BOOL_INT, "sorted"),
        ("query_radius", np.zeros((2, 2, 2)), {"r": 1.0, "eps": None}, NOT_REAL_NONE, "eps"),
        ("query_radius", np.zeros((2, 2, 2)), {"r": None, "sorted": 0, "workers": 0}, NOT_REAL_NONE, "r"),
        (
            "query_radius",
            np.zeros((2, 2, 2)),
            {"r": 1.0, "sorted": None, "workers": 0},
            (TypeError, "'None' is not an instance of 'bool'"),
            "sorted",
        ),
    ],
)
def test_conversion_errors_come_first_and_name_the_parameter(tree3, method, x, kwargs, error, parameter):
    exc, message = error
    with pytest.raises(exc) as info:
        getattr(tree3, method)(x, **kwargs)
    assert type(info.value) is exc
    assert info.value.args == (message,)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize("method, args", [("query", ()), ("query_radius", (1.0,))])
def test_numpy_conversion_errors_pass_through(tree3, method, args):
    with pytest.raises(ValueError) as expected:
        np.asarray(RAGGED)
    with pytest.raises(ValueError) as info:
        getattr(tree3, method)(RAGGED, *args)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("method, args", [("query", ()), ("query_radius", (1.0,))])
@pytest.mark.parametrize("x", [[0.0, 0.0, 0.0], np.zeros((2, 3)), [[0, 0, 0]], np.zeros((2, 5))])
def test_a_float32_tree_never_casts_the_query(tree3_f32, method, args, x):
    with pytest.raises(TypeError) as info:
        getattr(tree3_f32, method)(x, *args)
    assert info.value.args == ("array dtype does not match the tree's dtype (f32)",)


TREE_KINDS = [
    (np.float32, "l2", 2),
    (np.float64, "l2", 2),
    (np.float32, "l2", 3),
    (np.float64, "l2", 3),
    (np.float64, "l1", 2),
    (np.float64, "l1", 3),
    (np.float32, "l2_simple", 3),
    (np.float64, "l2_fma", 5),
    (np.float32, "l2_fma", 6),
    (np.float32, "l2", 7),
]


# Dimensions 1 to 4 each have their own compiled search; the row length must
# be checked before any of them reads a row, also a row that would suit
# another compiled dimension. DynamicKDTree has no "l2_fma".
@pytest.mark.parametrize("method, args", [("query", ()), ("query_radius", (1.0,))])
@pytest.mark.parametrize(
    "kind, dtype, metric, dim",
    [(kind, *tree) for kind in ("static", "dynamic") for tree in TREE_KINDS if (kind, tree[1]) != ("dynamic", "l2_fma")],
)
def test_row_length_is_checked_for_every_tree_kind(method, args, kind, dtype, metric, dim):
    tree = _tree(kind, np.zeros((4, dim), dtype=dtype), metric=metric)
    for x_dim in sorted({0, 1, 3, dim - 1, dim + 1} - {dim}):
        with pytest.raises(ValueError) as info:
            getattr(tree, method)(np.zeros((2, x_dim), dtype=dtype), *args)
        assert info.value.args == (f"x has dim {x_dim}, tree has dim {dim}",)


@pytest.mark.parametrize("kind", ["static", "dynamic"])
@pytest.mark.parametrize(
    "dtype, r, included",
    [
        # The distance is 9. A float64 radius a quarter float32 ulp above it
        # narrows to 9 on a float32 tree, which then excludes the point.
        (np.float32, 9.0 + 2.0**-22, False),
        (np.float64, 9.0 + 2.0**-22, True),
        (np.float32, 9.0 + 3 * 2.0**-22, True),
        (np.float32, 9.0 - 2.0**-22, False),
        (np.float64, 9.0, False),
        (np.float32, 9.0, False),
    ],
)
def test_radius_is_narrowed_to_the_element_type(kind, dtype, r, included):
    tree = _tree(kind, np.array([[0.0], [10.0]], dtype=dtype))
    x = np.array([3.0], dtype=dtype)
    dists, idxs = tree.query(x, k=2, r=r)
    assert idxs.tolist() == ([0, 2] if included else [2, 2])
    assert dists.tolist() == ([9.0, np.inf] if included else [np.inf, np.inf])
    hits, hit_dists = tree.query_radius(x, r)
    assert hits[0].tolist() == ([0] if included else [])
    assert hit_dists[0].tolist() == ([9.0] if included else [])


def _awkward_rows(rng, n, dim, dtype):
    """Rows on a coarse grid (many duplicates and equal distances), a few
    exact copies of each other, and a few holding NaN or an infinity."""
    rows = rng.integers(-3, 4, (n, dim)).astype(dtype)
    rows[rng.integers(0, n, n // 10)] = rows[rng.integers(0, n, n // 10)]
    special = rng.random((n, dim)) < 0.01
    rows[special] = rng.choice([np.nan, np.inf, -np.inf], int(special.sum()))
    return rows


@pytest.mark.parametrize("kind", ["static", "dynamic"])
@pytest.mark.parametrize("dim, dtype", [(3, np.float64), (8, np.float32), (64, np.float64)])
def test_a_large_batch_answers_as_its_rows_in_small_batches(kind, dim, dtype):
    """A batch large enough to be searched out of order (grouped by region)
    gives every row exactly the answer a small batch in order gives it, on
    one thread and on the pool."""
    rng = np.random.default_rng(dim)
    points = _awkward_rows(rng, 1200, dim, dtype)
    queries = np.concatenate([_awkward_rows(rng, 1400, dim, dtype), points[:200] * 1.5])
    tree = _tree(kind, points, leaf_size=4)
    chunks = [queries[i:i + 50] for i in range(0, len(queries), 50)]
    for k, r in ((1, None), (7, None), (5, 6.0)):
        small = [tree.query(c, k=k, r=r) for c in chunks]
        for workers in (1, -1, 3):
            dists, idxs = tree.query(queries, k=k, r=r, workers=workers)
            np.testing.assert_array_equal(dists, np.concatenate([s[0] for s in small]))
            np.testing.assert_array_equal(idxs, np.concatenate([s[1] for s in small]))
    for sorted_ in (False, True):
        small = [tree.query_radius(c, 4.0, sorted=sorted_) for c in chunks]
        expected_idxs = [row for s in small for row in s[0]]
        expected_dists = [row for s in small for row in s[1]]
        for workers in (1, -1):
            idxs, dists = tree.query_radius(queries, 4.0, sorted=sorted_, workers=workers)
            assert len(idxs) == len(expected_idxs)
            for got, want in zip(idxs, expected_idxs):
                np.testing.assert_array_equal(got, want)
            for got, want in zip(dists, expected_dists):
                np.testing.assert_array_equal(got, want)
