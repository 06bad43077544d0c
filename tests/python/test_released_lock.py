"""The long calls run without the interpreter lock: held inside that section
on another thread, they let this thread run Python, and then return what the
same call on quorbelin's own classes returns."""

from functools import partial

import numpy as np
import pytest

import parking
import quorbelin

RNG = np.random.default_rng(8)
POINTS = RNG.random((3_000, 3))
X = RNG.random((400, 3))


def _static(classes):
    return classes.KDTree(POINTS, leaf_size=8)


def _forest(classes):
    tree = classes.DynamicKDTree(3, "float64", leaf_size=8)
    tree.add_points(POINTS[:2_000])
    tree.add_points(POINTS[2_000:])
    tree.remove_point(5)
    return tree


# Each entry makes the call, ready to run, on the classes of `classes` (a module).
CALLS = {
    "KDTree build": lambda classes: partial(classes.KDTree, POINTS, leaf_size=8, threads=1),
    "KDTree.query": lambda classes: partial(_static(classes).query, X, k=4),
    "KDTree.query_radius": lambda classes: partial(_static(classes).query_radius, X, 0.05),
    "KDTree.query_box": lambda classes: partial(_static(classes).query_box, [0.2] * 3, [0.6] * 3),
    "DynamicKDTree.query": lambda classes: partial(_forest(classes).query, X, k=4, workers=2),
    "DynamicKDTree.query_radius": lambda classes: partial(_forest(classes).query_radius, X, 0.05, sorted=False),
}


def _arrays(result):
    """A call's result as a flat list of arrays; a built tree is its size and
    its answers to a query."""
    if isinstance(result, (quorbelin.KDTree, parking.KDTree)):
        return [np.array(result.n), *result.query(X, k=4)]
    if isinstance(result, np.ndarray):
        return [result]
    return [array for part in result for array in (part if isinstance(part, list) else [part])]


@pytest.mark.parametrize("name", CALLS)
def test_long_calls_let_other_python_threads_run(name):
    with parking.Parked(CALLS[name](parking)) as parked:
        # This thread runs Python, a whole call included, while the other is
        # held without the lock.
        want = _arrays(CALLS[name](quorbelin)())
    assert parked.held_throughout
    got = _arrays(parked.result())
    assert len(got) == len(want)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)
