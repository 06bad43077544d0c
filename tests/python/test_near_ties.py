"""Exact answers on near ties: points a few units in the last place apart.

The descent passes over a far cell when the worst distance kept is below the
cell's bound, a running sum (mindist + cut) - saved rounded in the element
type. On near ties that rounded bound can come out above the computed
distance of a point inside the cell, which is then lost: a radius search
leaves out a point strictly within r, a k-nearest search keeps a farther
point in its place. Every answer here is compared with an exhaustive scan in
the tree's own arithmetic, so one lost or swapped point fails.
"""

import numpy as np
import pytest

import brute_force as bf
import quorbelin

KDTree = quorbelin.KDTree
DynamicKDTree = quorbelin.DynamicKDTree

# The classes and the metrics each offers. 2-D and 3-D "l2" trees search
# through the fixed-dimension path, every other tree through the run-time one.
CLASS_METRICS = [(KDTree, metric) for metric in bf.METRICS] + [
    (DynamicKDTree, metric) for metric in ("l2", "l1", "l2_simple")
]


def _class_id(value):
    return value.__name__ if isinstance(value, type) else None


def _oracle(points, queries, metric):
    """(m, n) distances exactly as the tree computes them.

    The scan reproduces "l2", "l1" and "l2_simple" bit for bit. "l2_fma"
    fuses its multiply-adds, which NumPy cannot, so its distances come from a
    tree whose single leaf holds every point: that search prunes nothing and
    lists every distance. On the other metrics the two must agree.
    """
    n = len(points)
    queries = np.atleast_2d(queries)
    dists, idxs = KDTree(points, leaf_size=n, metric=metric).query(queries, k=n)
    listed = np.full(dists.shape, np.nan, dtype=dists.dtype)
    np.put_along_axis(listed, idxs.astype(np.int64), dists, axis=1)
    if metric == "l2_fma":
        assert not np.isnan(listed).any()
        return listed
    table = bf.distances(points, queries, metric)
    np.testing.assert_array_equal(listed, table)
    return table


class Searched:
    """A tree of either class over one set of points, and the oracle's
    distances for its query rows. A DynamicKDTree gets the points in four
    batches of random sizes, so they spread over several sub-trees. Removed
    points keep their rows and indices; their distances are +inf in `table`,
    so that reporting one fails like reporting a point beyond the bound."""

    def __init__(self, cls, metric, points, queries, leaf_size, rng, removals=0):
        self.points, self.queries, self.metric = points, queries, metric
        self.table = _oracle(points, queries, metric)
        if cls is KDTree:
            self.tree = KDTree(points, leaf_size=leaf_size, metric=metric)
            return
        self.tree = DynamicKDTree(points.shape[1], points.dtype.name, leaf_size=leaf_size, metric=metric)
        for batch in np.split(points, np.sort(rng.integers(0, len(points), 3))):
            self.tree.add_points(batch)
        for idx in rng.choice(len(points), removals, replace=False):
            assert self.tree.remove_point(int(idx))
            self.table[:, idx] = np.inf

    def kth(self, row, k):
        """A row's k-th smallest distance (its largest, with fewer points)."""
        ordered = np.sort(self.table[row][np.isfinite(self.table[row])])
        return ordered[min(k, len(ordered)) - 1]

    def check_knn(self, rows, k, r=None, **kwargs):
        dists, idxs = self.tree.query(self.queries[rows], k=k, r=r, **kwargs)
        bf.check_knn(dists, idxs, self.points, self.queries[rows], k, self.metric, r=r, table=self.table[rows])
        return dists, idxs

    def check_radius(self, row, r, is_sorted=True):
        hits, dists = self.tree.query_radius(self.queries[row], r, sorted=is_sorted)
        bf.check_radius_row(
            hits[0], dists[0], self.points, self.queries[row], r, self.metric, is_sorted, full=self.table[row]
        )
        return hits[0]


def _step_above(value):
    """The next value of the element type above `value`, as a Python float."""
    return float(np.nextafter(value, value.dtype.type(np.inf)))


# ------------------------------------------------------------ reproducers

_LINE = np.array(
    [-6.279206144655172, 4.828488641927003, -6.27920614465517, -6.279206144655172, 2.934411238117638,
     4.828488641926999, 4.828488641926999, 4.828488641927003, -6.279206144655171, 2.9344112381176375,
     -6.279206144655168, 4.828488641927003, -6.279206144655173, -6.279206144655168, -6.279206144655172,
     2.9344112381176384, 4.828488641927003, 2.9344112381176384, -6.279206144655171, 2.9344112381176397,
     4.8284886419270014, 2.934411238117637, -6.279206144655172, 4.828488641927002, 4.828488641927003,
     4.8284886419270014, 4.828488641927002, 2.9344112381176397, 2.934411238117639, 4.828488641927,
     4.828488641926998, -6.279206144655171, -6.279206144655167, 2.9344112381176397]
)[:, None]

_CLUSTER_5D = np.array(
    [[-4.551903, -14.790054, 54.25012, -54.83869, 23.245876],
     [-4.551904, -14.790055, 54.25012, -54.83869, 23.245878],
     [-4.551905, -14.790056, 54.250114, -54.83869, 23.245876],
     [-4.5519037, -14.790057, 54.25012, -54.83869, 23.245876],
     [-4.551904, -14.790055, 54.25012, -54.83869, 23.245878],
     [-4.5519023, -14.790055, 54.25012, -54.838688, 23.245876],
     [-4.5519037, -14.790057, 54.25012, -54.83869, 23.245874],
     [18.059227, -16.380722, 11.798551, -58.93633, -81.17969]],
    dtype=np.float32,
)


@pytest.mark.parametrize(
    "points, query, metric, leaf_size, k, r, expected",
    [
        # Three clusters of 1-D points, r just above the distances of the
        # nearest: index 22, strictly within r, was left out.
        (_LINE, [-6.279604707611929], "l2_simple", 1, None, 1.588524304991463e-07, [0, 3, 12, 14, 22]),
        # r one step above the distance of the duplicates 1 and 2: index 1
        # was left out, and a k-nearest search within r filled its slot.
        ([[1.0], [3.0], [3.0]], [-9.189850075963872e-05], "l1", 1, None, 3.0000918985007603, [0, 1, 2]),
        ([[0.5], [3.0], [3.0]], [-0.006313504930813068], "l2", 1, None, 9.037920889929392, [0, 1, 2]),
        # Seven points a few float32 steps apart: index 6 (6730.1938) was
        # reported in place of index 1 (6730.1934).
        (_CLUSTER_5D, np.zeros(5, np.float32), "l2", 3, 4, None, [0, 1, 4, 5]),
        # Index 1 (3.9841640364764106) was reported in place of index 0
        # (3.98416403647641).
        ([[-1.0, 2.0], [0.0, 3.0], [0.5, 3.0], [1.0, 2.0]], [1.9848554997550052, 1.0006914632785946], "l1", 1, 3,
         None, [0, 2, 3]),
    ],
    ids=["radius-1d-l2_simple", "radius-1d-l1", "radius-1d-l2", "knn-5d-l2-float32", "knn-2d-l1"],
)
def test_points_lost_to_a_rounded_bound(points, query, metric, leaf_size, k, r, expected):
    """Small sets on which a pruned cell lost the point each comment names."""
    points = np.asarray(points)
    query = np.asarray(query, dtype=points.dtype)
    tree = KDTree(points, leaf_size=leaf_size, metric=metric)
    table = _oracle(points, query, metric)
    if r is not None:
        hits, dists = tree.query_radius(query, r)
        bf.check_radius_row(hits[0], dists[0], points, query, r, metric, True, full=table[0])
        assert sorted(hits[0].tolist()) == expected
        k = len(expected) + 1  # every point within r fills a slot, one slot stays free
    dists, idxs = tree.query(query, k=k, r=r)
    bf.check_knn(dists[None], idxs[None], points, query, k, metric, r=r, table=table)
    assert sorted(idxs[: len(expected)].tolist()) == expected


# ---------------------------------------------------- random near-tie sets


def _near_ties(rng, dtype, dim, centres, scale):
    """60 points a centre, the centres within [-scale, scale]: each
    coordinate its centre's moved by -3 to 3 units in the last place."""
    middle = rng.uniform(-scale, scale, (centres, dim)).astype(dtype)
    base = middle[rng.integers(0, centres, 60 * centres)]
    steps = rng.integers(-3, 4, base.shape)
    return (base + steps * np.spacing(base)).astype(dtype)


def _queries_near(rng, points, scale, m):
    """Rows from which a cluster lies at nearly one distance: three in four
    anywhere within three times the scale, where the sums are large and carry
    the most rounding, the others points moved by up to a thousandth of it."""
    dim = points.shape[1]
    close = points[rng.integers(0, len(points), m // 4)]
    close = close + rng.uniform(-1e-3, 1e-3, close.shape) * scale
    anywhere = rng.uniform(-3 * scale, 3 * scale, (m - m // 4, dim))
    return np.concatenate([anywhere, close]).astype(points.dtype)


def _near_tie_sets(cls, metric, dtype, dim):
    """Four sets of 1 to 4 clusters at scales from 1e-2 to 1e3, leaf sizes 1
    to 3, 16 query rows each; in every other DynamicKDTree set a tenth of the
    points is removed."""
    rng = np.random.default_rng([len(metric), np.dtype(dtype).itemsize, dim, cls is KDTree])
    for s in range(4):
        scale = 10.0 ** rng.uniform(-2, 3)
        points = _near_ties(rng, dtype, dim, 1 + s % 4, scale)
        queries = _queries_near(rng, points, scale, 16)
        leaf_size = int(rng.integers(1, 4))
        yield Searched(cls, metric, points, queries, leaf_size, rng, removals=len(points) // 10 * (s % 2))


NEAR_TIE_DIMS = [1, 2, 3, 4, 6, 9, 13, 20]


@pytest.mark.parametrize("cls, metric", CLASS_METRICS, ids=_class_id)
@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", NEAR_TIE_DIMS)
def test_k_nearest_on_near_ties(cls, metric, dtype, dim):
    """The k smallest distances, a nearer point never losing its slot to a
    farther one; equal distances in the order of an unsorted radius search
    with an infinite radius, which visits every cell."""
    for case in _near_tie_sets(cls, metric, dtype, dim):
        every = np.arange(len(case.queries))
        everything, everything_d = case.tree.query_radius(case.queries, np.inf, sorted=False)
        for k in (3, 20, 40):
            _, idxs = case.check_knn(every, k)
            bf.check_tie_order(idxs, everything, everything_d, k)


@pytest.mark.parametrize("cls, metric", CLASS_METRICS, ids=_class_id)
@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", NEAR_TIE_DIMS)
def test_k_nearest_within_r_on_near_ties(cls, metric, dtype, dim):
    """r one step above a row's k-th distance admits every point up to that
    distance, and each must fill a slot; r at that distance leaves the points
    there out. Two more slots than k show what is admitted beyond."""
    for case in _near_tie_sets(cls, metric, dtype, dim):
        for row in range(len(case.queries)):
            for k in (3, 20):
                dk = case.kth(row, k)
                for r in (_step_above(dk), float(dk)):
                    case.check_knn([row], k + 2, r=r)


@pytest.mark.parametrize("cls, metric", CLASS_METRICS, ids=_class_id)
@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", NEAR_TIE_DIMS)
def test_radius_on_near_ties(cls, metric, dtype, dim):
    """r one step above a row's k-th distance: every point up to that
    distance is strictly within r and must be reported."""
    for case in _near_tie_sets(cls, metric, dtype, dim):
        for row in range(len(case.queries)):
            for k in (1, 8, 20):
                case.check_radius(row, _step_above(case.kth(row, k)), is_sorted=k % 2 == 0)


@pytest.mark.parametrize("cls, metric", CLASS_METRICS, ids=_class_id)
@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("leaf_size", [1, 3])
def test_radius_one_step_above_a_grid_distance(cls, metric, dim, leaf_size):
    """Points on an integer grid and r the next double above one point's
    distance, a user's "within R, boundary included": the points at that
    distance lie on cell faces, where the rounded bound of a cell can come
    out above a distance inside it. Every one of them must be reported, and
    fill a slot of a k-nearest search within r."""
    rng = np.random.default_rng([dim, leaf_size, len(metric), cls is KDTree])
    points = rng.integers(0, 10, (400, dim)).astype(np.float64)
    queries = rng.uniform(-1, 10, (50, dim))
    case = Searched(cls, metric, points, queries, leaf_size, rng)
    for row, target in enumerate(rng.integers(0, len(points), len(queries))):
        r = _step_above(case.table[row, target])
        hits = case.check_radius(row, r)
        case.check_knn([row], len(hits) + 1, r=r)


# ----------------------------------------------- batches and worker modes


@pytest.mark.parametrize("cls, metric", CLASS_METRICS, ids=_class_id)
@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_batch_on_near_ties_in_every_worker_mode(cls, metric, dtype):
    """600 rows of 20 dimensions in one call. From 512 rows a batch is
    searched in Z-order, and where searches read most rows, as they do among
    near ties, a thread computes every row's distance in one pass for a group
    of queries and the descent reads those: the pruning must be as exact
    there. Every worker mode gives the same arrays.

    k-nearest rows are spread out; the radius rows are one far row moved by
    a few units in the last place, so that r, one step above its 20th
    distance, falls among near ties for every row."""
    rng = np.random.default_rng([np.dtype(dtype).itemsize, len(metric), cls is KDTree])
    scale = 10.0 ** rng.uniform(-2, 3)
    points = _near_ties(rng, dtype, 20, 1, scale)
    spread = _queries_near(rng, points, scale, 600)
    one = rng.uniform(-3 * scale, 3 * scale, 20).astype(dtype)
    moved = (one + rng.integers(-3, 4, (600, 20)) * np.spacing(one)).astype(dtype)
    case = Searched(cls, metric, points, np.concatenate([spread, moved]), 2, rng)
    for k in (4, 20):
        serial = case.check_knn(np.arange(600), k, workers=1)
        for workers in (-1, 3):
            for a, b in zip(serial, case.tree.query(spread, k=k, workers=workers)):
                np.testing.assert_array_equal(a, b)
    r = _step_above(case.kth(600, 20))
    serial = case.tree.query_radius(moved, r, workers=1)
    for row in range(600):
        bf.check_radius_row(
            serial[0][row], serial[1][row], points, moved[row], r, metric, True, full=case.table[600 + row]
        )
    for workers in (-1, 3):
        other = case.tree.query_radius(moved, r, workers=workers)
        for a_list, b_list in zip(serial, other):
            for a, b in zip(a_list, b_list):
                np.testing.assert_array_equal(a, b)
