"""Build time of the peer kd-trees on the input of build_bench.cpp: 1,000,000
uniform 3-D float64 points, leaf size 10, including the copy a build makes.

    /usr/bin/python3 bench/build_peers.py [repeats]

Prints the best of `repeats` runs (default 5) per library, in milliseconds,
so the ratio to build/bench/build_bench can be taken on one machine.
"""
import sys
import time

import numpy as np


def best_ms(build, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        build()
        times.append(time.perf_counter() - start)
    return 1000.0 * min(times)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    points = np.random.default_rng(12345).random((1_000_000, 3))
    peers = {}
    try:
        from pykdtree.kdtree import KDTree as PyKDTree

        peers["pykdtree"] = lambda: PyKDTree(points, leafsize=10)
    except ImportError:
        print("pykdtree: not installed")
    try:
        from scipy.spatial import cKDTree

        peers["scipy cKDTree"] = lambda: cKDTree(points, leafsize=10)
    except ImportError:
        print("scipy: not installed")
    for name, build in peers.items():
        print(f"{name:16s} {best_ms(build, repeats):8.1f} ms")


if __name__ == "__main__":
    main()
