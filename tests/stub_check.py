"""Checks the type stubs against the built module.

Part 1 is mypy's stubtest: names, parameters, defaults, properties and final
classes. stubtest cannot see what a call returns, so part 2 calls every
method and reads every property of the stub on real objects of both element
types, and checks each value against the stub's return annotation. Part 3
type-checks a script under mypy --strict against the stub and then runs it:
NumPy scalars where the stub takes numbers must pass both, and values the
module refuses must fail both (each such line carries a `type: ignore`, which
--strict reports as unused if the stub accepted it).

Run with the module on PYTHONPATH: python3 tests/stub_check.py path/to/quorbelin.pyi
"""

import ast
import os
import sys
import tempfile

import numpy as np

import quorbelin


def run_stubtest(stub_dir):
    from mypy import stubtest

    os.environ["MYPYPATH"] = stub_dir
    return stubtest.test_stubs(stubtest.parse_options(["--concise", "quorbelin"]))


def sample_values(dtype):
    """(class name, member name, value) for every method and property."""
    rng = np.random.default_rng(0)
    points = rng.random((50, 3)).astype(dtype)
    tree = quorbelin.KDTree(points, leaf_size=4)
    dynamic = quorbelin.DynamicKDTree(3, dtype=np.dtype(dtype).name, capacity=100)
    yield "DynamicKDTree", "add_points", dynamic.add_points(points)
    yield "DynamicKDTree", "remove_point", dynamic.remove_point(0)
    no_capacity = quorbelin.DynamicKDTree(3, dtype=np.dtype(dtype).name)
    for name, obj in (("KDTree", tree), ("DynamicKDTree", dynamic)):
        yield name, "query", obj.query(points[:4], k=3, workers=-1)
        yield name, "query", obj.query(points[0], k=3, r=0.5)
        yield name, "query_radius", obj.query_radius(points[:4], r=0.5, workers=2)
        yield name, "query_radius", obj.query_radius(points[0], r=0.5, sorted=np.bool_(False))
    yield "KDTree", "query_box", tree.query_box(points[0], points[0] + 0.5)
    yield "KDTree", "__new__", tree
    yield "DynamicKDTree", "__new__", dynamic
    for name, obj in (("KDTree", tree), ("DynamicKDTree", dynamic), ("DynamicKDTree", no_capacity)):
        for attr, member in vars(type(obj)).items():
            if isinstance(member, type(quorbelin.KDTree.n)):
                yield name, attr, getattr(obj, attr)


def describe(value):
    if isinstance(value, np.ndarray):
        return f"ndarray[{value.dtype}]{value.shape}"
    if isinstance(value, (tuple, list)):
        inner = ", ".join(describe(v) for v in value[:2]) + (", ..." if len(value) > 2 else "")
        return f"{type(value).__name__}({inner})"
    return repr(value)


class Checker:
    def __init__(self, stub_text):
        tree = ast.parse(stub_text)
        self.aliases = {}
        self.returns = {}
        for node in tree.body:
            if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
                self.aliases[node.targets[0].id] = node.value
            elif isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        self.returns[(node.name, item.name)] = item.returns

    def matches(self, value, ann):
        text = ast.unparse(ann)
        if isinstance(ann, ast.BinOp) and isinstance(ann.op, ast.BitOr):
            return self.matches(value, ann.left) or self.matches(value, ann.right)
        if isinstance(ann, ast.Constant) and ann.value is None:
            return value is None
        if isinstance(ann, ast.Name):
            if ann.id in self.aliases:
                return self.matches(value, self.aliases[ann.id])
            simple = {"int": int, "bool": bool, "str": str,
                      "KDTree": quorbelin.KDTree, "DynamicKDTree": quorbelin.DynamicKDTree}
            if ann.id == "int" and isinstance(value, bool):
                return False
            return isinstance(value, simple[ann.id])
        if isinstance(ann, ast.Subscript):
            head = ast.unparse(ann.value)
            args = ann.slice.elts if isinstance(ann.slice, ast.Tuple) else [ann.slice]
            if head == "tuple":
                return (type(value) is tuple and len(value) == len(args)
                        and all(self.matches(v, a) for v, a in zip(value, args)))
            if head == "list":
                return type(value) is list and all(self.matches(v, args[0]) for v in value)
            if head == "Literal":
                return value in [a.value for a in args]
            if head == "npt.NDArray":
                if not isinstance(value, np.ndarray):
                    return False
                scalar = ast.unparse(args[0])
                if scalar == "np.floating[Any]":
                    return value.dtype.kind == "f"
                return value.dtype == np.dtype(getattr(np, scalar.removeprefix("np.")))
        raise ValueError(f"the check does not know the annotation {text}")


def check_returns(stub_path):
    checker = Checker(open(stub_path, encoding="utf-8").read())
    failures = []
    seen = set()
    for dtype in (np.float32, np.float64):
        for cls, member, value in sample_values(dtype):
            seen.add((cls, member))
            ann = checker.returns.get((cls, member))
            if ann is None:
                failures.append(f"{cls}.{member} has no return annotation in the stub")
            elif not checker.matches(value, ann):
                failures.append(f"{cls}.{member} ({np.dtype(dtype).name}) returned {describe(value)}, "
                                f"the stub says {ast.unparse(ann)}")
    for key in sorted(set(checker.returns) - seen):
        failures.append(f"{key[0]}.{key[1]} is in the stub but not called by this check")
    return failures


NUMPY_SCALARS = """\
from collections.abc import Callable

import numpy as np

import quorbelin

points = np.random.default_rng(1).random((40, 3))
tree = quorbelin.KDTree(points, leaf_size=np.int64(4), threads=np.uint8(2))
dists, idxs = tree.query(points[:3], k=np.int32(2), r=np.float32(0.5), eps=np.float64(0), workers=np.int64(-1))
hits, hit_dists = tree.query_radius(points[0], np.float32(0.25), np.bool_(True), np.float16(0), np.uint16(2))
forest = quorbelin.DynamicKDTree(np.int64(3), "float64", np.uint32(2), "l2", np.int64(100))
start, end = forest.add_points(points)
assert forest.remove_point(np.uint64(start))
near, near_idxs = forest.query(points[:2], k=np.int16(3), r=np.int64(1), eps=np.float32(0.5), workers=np.int8(1))
assert idxs.shape == (3, 2) and len(hits) == 1 and near_idxs.shape == (2, 3)

refused: tuple[Callable[[], object], ...] = (
    lambda: tree.query(points[:3], k=2.0),  # type: ignore[arg-type]
    lambda: tree.query(points[:3], k=np.float64(2)),  # type: ignore[arg-type]
    lambda: tree.query_radius(points[0], r="0.5"),  # type: ignore[arg-type]
    lambda: forest.remove_point(1.0),  # type: ignore[arg-type]
    lambda: quorbelin.DynamicKDTree(3, capacity=np.float32(10)),  # type: ignore[arg-type]
)
for call in refused:
    try:
        call()
    except TypeError:
        continue
    raise AssertionError("the module accepted a value the stub refuses")
"""


def check_numpy_scalars(stub_dir):
    from mypy import api

    failures = []
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "numpy_scalars.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(NUMPY_SCALARS)
        os.environ["MYPYPATH"] = stub_dir
        report, errors, status = api.run(["--strict", "--cache-dir=/dev/null", script])
        if status != 0:
            failures.append(f"mypy --strict against the stub:\n{report}{errors}")
        try:
            exec(compile(NUMPY_SCALARS, script, "exec"), {})
        except Exception as e:
            failures.append(f"the NumPy scalar script failed at run time: {type(e).__name__}: {e}")
    return failures


def main():
    stub_path = sys.argv[1]
    status = run_stubtest(os.path.dirname(os.path.abspath(stub_path)))
    failures = check_returns(stub_path)
    failures += check_numpy_scalars(os.path.dirname(os.path.abspath(stub_path)))
    for failure in failures:
        print(failure)
    if not failures:
        print("the return values of every method and property match the stub")
        print("NumPy scalars pass mypy --strict and run; refused values fail both")
    return status or (1 if failures else 0)


if __name__ == "__main__":
    sys.exit(main())
