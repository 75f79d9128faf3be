"""Call overhead of the module runtime (entry, matching, borrow, conversion)
against plain Python callables doing the same trivial work.

Run after `make build`:
    PYTHONPATH=build/python:build/tests/python python bench/runtime_calls.py
"""
import timeit

import _ostrel_runtime_test as t


class PyCounter:
    def __init__(self, start, step=1, label="c", scale=None):
        self.value, self.step, self.label, self.scale = start, step, label, scale

    def add(self, amount, times=1):
        self.value += amount * times * self.step
        return self.value


def pair(a, b):
    return (a, b)


def bench(stmt, env, n=500_000):
    return min(timeit.repeat(stmt, globals=env, number=n, repeat=5)) / n * 1e9


def main():
    native, python = t.Counter(0), PyCounter(0)
    cases = [
        ("method, positional", "c.add(1)"),
        ("method, keywords", "c.add(amount=1, times=2)"),
        ("getter", "c.value"),
        ("constructor", "C(1, label='x')"),
    ]
    print(f"{'call':24} {'native ns':>10} {'python ns':>10} {'ratio':>6}")
    for label, stmt in cases:
        a = bench(stmt, {"c": native, "C": t.Counter})
        b = bench(stmt, {"c": python, "C": PyCounter})
        print(f"{label:24} {a:10.1f} {b:10.1f} {a / b:6.2f}")
    # A built-in C getter for scale: Python-level attribute reads are specialised by the interpreter.
    import datetime

    a = bench("c.value", {"c": native})
    b = bench("d.days", {"d": datetime.timedelta(3)})
    print(f"{'getter vs C getter':24} {a:10.1f} {b:10.1f} {a / b:6.2f}")
    a = bench("f(1, 2)", {"f": t.pair})
    b = bench("f(1, 2)", {"f": pair})
    print(f"{'module function':24} {a:10.1f} {b:10.1f} {a / b:6.2f}")


if __name__ == "__main__":
    main()
