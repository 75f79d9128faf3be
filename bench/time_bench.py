#!/usr/bin/env python3
"""Date-time texts: cross-checks and speed against Python and NumPy.

Cross-checks (exact):
  - the five input forms of the forecast timestamp parser against datetime.strptime;
  - RFC 3339 texts with offsets against datetime.fromisoformat, in UTC;
  - advance_timestamp against numpy datetime64[s] + timedelta64 over the whole year range;
  - key texts written by ostrel read back by numpy datetime64.
Speed: parse and format 1M timestamps, ostrel's driver against numpy's
datetime64 text conversion, each in its own process, rounds interleaved,
minimum of the rounds, on one core and on all cores (both are single-threaded).

Run with a Python that has numpy (bench/.venv after bench/setup):
  bench/.venv/bin/python bench/time_bench.py [--driver build-bench/bench/bench_time_driver]
The driver is built by `make bench-build`.
"""

import argparse
import datetime as dt
import os
import random
import subprocess
import sys

import numpy as np

MIN_S = -8334601228800  # -262143-01-01T00:00:00
MAX_S = 8210266876799   # +262142-12-31T23:59:59
EPOCH = dt.datetime(1970, 1, 1)
STEP = {"H": 3600, "D": 86400, "W": 604800}


def drive(driver, mode, lines):
    out = subprocess.run([driver, mode], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def check(name, got, want, inputs):
    bad = [(i, g, w) for i, (g, w) in enumerate(zip(got, want)) if g != w]
    if len(got) != len(want):
        bad.append((-1, len(got), len(want)))
    print(f"{name}: {len(want)} cases, {len(bad)} mismatches")
    for i, g, w in bad[:5]:
        print(f"  {inputs[i] if i >= 0 else 'count'!r}: ostrel {g!r}, reference {w!r}")
    return not bad


def unix(d):
    delta = d - EPOCH
    return f"{delta.days * 86400 + delta.seconds} {delta.microseconds * 1000}"


def random_datetime(rng, fraction=False):
    d = EPOCH + dt.timedelta(seconds=rng.randrange(-62135596800, 253402300799))
    if fraction:
        d = d.replace(microsecond=rng.choice([0, rng.randrange(1000) * 1000, rng.randrange(1_000_000)]))
    return d


def ymd(d):
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d}"


def cross_checks(driver):
    rng = random.Random(15)
    ok = True

    # The five forms, years 1..9999 (the range of datetime).
    forms = [
        ("%Y-%m-%d %H:%M:%S", lambda d: f"{ymd(d)} {d:%H:%M:%S}"),
        ("%Y-%m-%dT%H:%M:%S", lambda d: f"{ymd(d)}T{d:%H:%M:%S}"),
        ("%Y-%m-%d %H:%M", lambda d: f"{ymd(d)} {d:%H:%M}"),
        ("%Y-%m-%dT%H:%M", lambda d: f"{ymd(d)}T{d:%H:%M}"),
        ("%Y-%m-%d", lambda d: ymd(d)),
    ]
    texts, want = [], []
    for i in range(50000):
        fmt, render = forms[i % 5]
        text = render(random_datetime(rng))
        texts.append(text)
        want.append(unix(dt.datetime.strptime(text, fmt)))
    ok &= check("input forms vs datetime.strptime", drive(driver, "forecast", texts), want, texts)

    # Offsets, converted to UTC.
    texts, want = [], []
    while len(texts) < 50000:
        d = random_datetime(rng, fraction=True)
        minutes = rng.randrange(-23 * 60 - 59, 23 * 60 + 60)
        if rng.random() < 0.2:
            zone = "Z"
        else:
            zone = f"{'+' if minutes >= 0 else '-'}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
        frac = f".{d.microsecond:06d}" if d.microsecond else ""
        text = f"{ymd(d)}{rng.choice('T ')}{d:%H:%M:%S}{frac}{zone}"
        try:
            ref = dt.datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(dt.timezone.utc)
        except (OverflowError, ValueError):
            continue  # beyond datetime's years 1..9999 in UTC
        texts.append(text)
        want.append(unix(ref.replace(tzinfo=None)))
    ok &= check("RFC 3339 offsets vs datetime.fromisoformat", drive(driver, "forecast", texts), want, texts)

    # advance_timestamp over the whole range.
    lines, want = [], []
    for i in range(100000):
        start = rng.randrange(MIN_S, MAX_S + 1)
        freq = rng.choice("HDW")
        r = rng.random()
        steps = (rng.randrange(0, 100) if r < 0.3 else rng.randrange(0, 2**31) if r < 0.9
                 else rng.choice([2**31 - 1, 2**31, 2**64 - 1, rng.randrange(2**31, 2**64)]))
        lines.append(f"{start} {freq} {steps}")
        if steps > 2**31 - 1:
            want.append("ERR forecast horizon is too large")
            continue
        moved = (np.datetime64(start, "s") + np.timedelta64(steps * STEP[freq], "s")).astype(np.int64)
        want.append(str(int(moved)) if MIN_S <= moved <= MAX_S else "ERR forecast timestamp overflow")
    ok &= check("advance_timestamp vs numpy datetime64 + timedelta64", drive(driver, "advance", lines), want, lines)

    # Written key texts read by numpy: microseconds over the whole range,
    # nanoseconds where datetime64[ns] reaches.
    lines, refs = [], []
    for i in range(50000):
        if i % 2:
            s, n = rng.randrange(MIN_S, MAX_S + 1), rng.choice([0, rng.randrange(1000) * 1_000_000, rng.randrange(1_000_000) * 1000])
        else:
            s, n = rng.randrange(-9_000_000_000, 9_000_000_000), rng.randrange(1_000_000_000)
        lines.append(f"{s} {n}")
        refs.append((s, n))
    texts = drive(driver, "write", lines)
    got, want = [], []
    for text, (s, n) in zip(texts, refs):
        if n % 1000 == 0:
            got.append(int(np.datetime64(text, "us").astype(np.int64)))
            want.append(s * 1_000_000 + n // 1000)
        else:
            got.append(int(np.datetime64(text, "ns").astype(np.int64)))
            want.append(s * 1_000_000_000 + n)
    ok &= check("key texts read by numpy datetime64", got, want, texts)
    return ok


NUMPY_SIDE = r"""
import sys, time
import numpy as np
n = int(sys.argv[1])
rng = np.random.default_rng(42)
s = rng.integers(0, 4102444800, n)
ms = rng.integers(0, 1000, n)
arr = (s * 1000 + ms).astype("datetime64[ms]")
t = time.perf_counter(); texts = np.datetime_as_string(arr); fmt = time.perf_counter() - t
t = time.perf_counter(); back = texts.astype("datetime64[ms]"); parse = time.perf_counter() - t
assert (back == arr).all()
whole = texts.astype("U19")
t = time.perf_counter(); whole.astype("datetime64[s]"); parse_s = time.perf_counter() - t
print(f"format {fmt / n * 1e9:.2f}\nparse_key {parse / n * 1e9:.2f}\nparse_forecast {parse_s / n * 1e9:.2f}")
"""


def parse_times(text):
    return {k: float(v) for k, v in (line.split() for line in text.splitlines())}


def benchmark(driver, n, rounds):
    cores = os.cpu_count() or 1
    for label, prefix in (("1 core", ["taskset", "-c", "0"]), (f"all {cores} cores", [])):
        best = {"ostrel": {}, "numpy": {}}
        for _ in range(rounds):
            for name, cmd in (("ostrel", [driver, "time", str(n)]), ("numpy", [sys.executable, "-c", NUMPY_SIDE, str(n)])):
                out = subprocess.run(prefix + cmd, capture_output=True, text=True, check=True).stdout
                for k, v in parse_times(out).items():
                    best[name][k] = min(best[name].get(k, v), v)
        print(f"\n{n} timestamps, {label}, min of {rounds} interleaved rounds (ns per timestamp)")
        print(f"  {'operation':<40} {'ostrel':>8} {'numpy':>8} {'ratio':>7}")
        what = {
            "format": "format (key text / datetime_as_string)",
            "parse_key": "parse with fraction (strict / astype)",
            "parse_forecast": "parse whole seconds (forecast / astype)",
        }
        for k, title in what.items():
            o, p = best["ostrel"][k], best["numpy"][k]
            print(f"  {title:<40} {o:8.1f} {p:8.1f} {o / p:7.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", default=os.path.join(os.path.dirname(__file__), "..", "build-bench", "bench", "bench_time_driver"))
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--skip-checks", action="store_true")
    args = ap.parse_args()
    ok = True
    if not args.skip_checks:
        ok = cross_checks(args.driver)
    benchmark(args.driver, args.n, args.rounds)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
