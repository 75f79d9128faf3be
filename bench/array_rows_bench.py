"""Cutting a 2-D float64 array into Python rows: the runtime's array_to_rows
(through the test module) against NumPy's own tolist(), C and Fortran order.

Run after `make build`:
  PYTHONPATH=build/python:build/tests/python python3 bench/array_rows_bench.py
"""
import timeit

import numpy as np

import _ostrel_pyconv_test as t


def main():
    rng = np.random.default_rng(0)
    for shape in [(10_000, 50), (200_000, 8)]:
        x = rng.standard_normal(shape)
        for order, a in (("C", x), ("F", np.asfortranarray(x))):
            assert t.rows("x", a) == a.tolist()
            ours = min(timeit.repeat(lambda: t.rows("x", a), number=3, repeat=3)) / 3
            peer = min(timeit.repeat(lambda: a.tolist(), number=3, repeat=3)) / 3
            print(f"{shape} {order}: ostrel {ours * 1e3:.1f} ms, numpy tolist {peer * 1e3:.1f} ms, ratio {ours / peer:.2f}")


if __name__ == "__main__":
    main()
