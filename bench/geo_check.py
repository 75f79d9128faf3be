"""Cross-checks of ostrel's geo splits, features and cell-id rules against peers.

- haversine against sklearn.metrics.pairwise.haversine_distances * 6,371,000
  (1e-12 relative), initial bearings against the closed form through atan2
  (1e-12);
- spatial block CV against NumPy lexsort and floor cuts, group CV against
  sklearn PredefinedSplit(test_fold = rank(label) % k), buffered CV against a
  scipy cdist filter, the rolling panel split against TimeSeriesSplit
  (test_size = horizon) per entity (equal lengths, step = horizon): exact;
- H3 id texts from h3.latlng_to_cell read as int(text, 16), and their decimal
  and 0x forms read back.

    make bench-build JOBS=2   (or: cmake --build build-bench --target bench_geo_bench)
    /work/benchvenv/bin/python bench/geo_check.py
"""

import argparse
import pathlib
import sys
import tempfile

import numpy as np

from geo_common import DEFAULT_EXE, read_folds, run_ours

FAILED = []


def report(name, ok, detail=""):
    print(f"{'PASS' if ok else 'FAIL'}  {name}  {detail}")
    if not ok:
        FAILED.append(name)


def check_haversine_and_bearing(exe, folder, rng):
    from sklearn.metrics.pairwise import haversine_distances
    n = 2000
    lat1, lat2 = rng.uniform(-89, 89, n), rng.uniform(-89, 89, n)
    lon1, lon2 = rng.uniform(-180, 180, n), rng.uniform(-180, 180, n)
    np.column_stack([lat1, lon1, lat2, lon2]).tofile(folder / "pairs.f64")
    run_ours(exe, "haversine", folder)
    ours = np.fromfile(folder / "haversine_out.f64")
    a = np.radians(np.column_stack([lat1, lon1]))
    b = np.radians(np.column_stack([lat2, lon2]))
    peer = np.array([haversine_distances(a[i:i + 1], b[i:i + 1])[0, 0] for i in range(n)]) * 6371000.0
    rel = np.max(np.abs(ours - peer) / peer)
    report("haversine vs sklearn haversine_distances * 6371000", rel <= 1e-12, f"max rel {rel:.2e}")

    run_ours(exe, "bearing", folder)
    got = np.fromfile(folder / "bearing_out.f64").reshape(-1, 2)
    p1, p2, dl = np.radians(lat1), np.radians(lat2), np.radians(lon2 - lon1)
    bearing = np.arctan2(np.sin(dl) * np.cos(p2), np.cos(p1) * np.sin(p2) - np.sin(p1) * np.cos(p2) * np.cos(dl))
    err = np.max(np.abs(got - np.column_stack([np.sin(bearing), np.cos(bearing)])))
    report("initial bearing vs atan2 closed form", err <= 1e-12, f"max abs {err:.2e}")


def same_folds(got, want):
    return len(got) == len(want) and all(
        np.array_equal(g[0], w[0]) and np.array_equal(g[1], w[1]) for g, w in zip(got, want))


def check_splits(exe, folder, rng):
    from scipy.spatial.distance import cdist
    from sklearn.model_selection import PredefinedSplit, TimeSeriesSplit

    n, k = 997, 5
    xy = np.round(rng.uniform(0, 20, (n, 2)), 1)  # ties on x and on (x, y)
    xy.tofile(folder / "points.f64")
    np.array([k], np.uint64).tofile(folder / "k.u64")
    run_ours(exe, "block", folder)
    order = np.lexsort((np.arange(n), xy[:, 1], xy[:, 0]))
    want = []
    for d in range(k):
        s, e = d * n // k, (d + 1) * n // k
        want.append((np.concatenate([order[:s], order[e:]]), np.sort(order[s:e])))
    report("spatial block CV vs lexsort + floor cuts", same_folds(read_folds(folder / "folds.u64"), want))

    buffer = 1.3
    np.array([k, buffer]).tofile(folder / "buffer.f64")
    run_ours(exe, "buffered", folder)
    want_buffered = []
    for train, test in want:
        d = cdist(xy[train], xy[test])
        want_buffered.append((train[np.all(d > buffer, axis=1)], test))
    report("buffered CV vs scipy cdist filter", same_folds(read_folds(folder / "folds.u64"), want_buffered))

    labels = [f"region_{v}" for v in rng.integers(0, 37, 800)]
    (folder / "labels.txt").write_text("\n".join(labels) + "\n")
    k = 6
    np.array([k], np.uint64).tofile(folder / "k.u64")
    run_ours(exe, "group", folder)
    ranks = {lab: i for i, lab in enumerate(sorted(set(labels), key=lambda s: s.encode()))}
    splitter = PredefinedSplit(test_fold=np.array([ranks[lab] % k for lab in labels]))
    report("group CV vs PredefinedSplit(rank % k)",
           same_folds(read_folds(folder / "folds.u64"), list(splitter.split())))

    entities, min_train, horizon, splits = 7, 10, 4, 5
    length = min_train + splits * horizon
    rows = [f"e{e}" for _ in range(length) for e in rng.permutation(entities)]  # interleaved
    (folder / "labels.txt").write_text("\n".join(rows) + "\n")
    np.array([min_train, horizon, horizon], np.uint64).tofile(folder / "rolling.u64")
    run_ours(exe, "rolling", folder)
    per_entity = {e: np.array([i for i, r in enumerate(rows) if r == e]) for e in sorted(set(rows))}
    want = []
    tss = TimeSeriesSplit(n_splits=splits, test_size=horizon)
    for fold in range(splits):
        train, test = [], []
        for e, positions in per_entity.items():
            tr, te = list(tss.split(positions))[fold]
            train.extend(positions[tr])
            test.extend(positions[te])
        want.append((np.sort(train), np.sort(test)))
    report("rolling panel split vs TimeSeriesSplit(test_size=horizon) per entity",
           same_folds(read_folds(folder / "folds.u64"), want))


def check_h3(exe, folder, rng):
    import h3
    texts = [h3.latlng_to_cell(lat, lon, res) for lat, lon, res in
             zip(rng.uniform(-85, 85, 400), rng.uniform(-180, 180, 400), rng.integers(0, 16, 400))]
    lines, want = [], []
    for t in texts:
        # An all-digit text reads as decimal by rule; every other text as hexadecimal.
        value = int(t, 10) if t.isdigit() else int(t, 16)
        for form, expected in ((t, value), (str(int(t, 16)), int(t, 16)), ("0x" + t, int(t, 16)),
                               (" 0X" + t.upper() + " ", int(t, 16))):
            lines.append(form)
            want.extend([expected, 0])
    (folder / "ids.txt").write_text("\n".join(lines) + "\n")
    run_ours(exe, "h3text", folder)
    got = np.fromfile(folder / "h3text_out.u64", dtype=np.uint64)
    report("H3 id texts (hex, decimal, 0x forms) vs h3.latlng_to_cell / int()",
           np.array_equal(got, np.array(want, np.uint64)), f"{len(lines)} texts")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=DEFAULT_EXE)
    args = parser.parse_args()
    rng = np.random.default_rng(19)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        check_haversine_and_bearing(args.exe, folder, rng)
        check_splits(args.exe, folder, rng)
        check_h3(args.exe, folder, rng)
    sys.exit(1 if FAILED else 0)


if __name__ == "__main__":
    main()
