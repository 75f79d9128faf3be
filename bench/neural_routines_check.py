"""Cross-checks of the neural routines through bench_neural_routines_driver:

- the embedding-table trainer against a vectorised NumPy transcription with
  the same SplitMix64 draws (vectors within 1e-6), on a skewed panel and on a
  single id, where bias + <v, w> = mean ties our vector to the
  transcription's bias and direction; 1 and 4 threads give the same bytes;
- walks on small graphs identical to the Python transcription (p = q = 1 and
  p = 0.5, q = 2); the transition frequencies of one walk of 10^5 steps
  against the analytic p/q probabilities (chi-square, p > 0.001).

- the 23 directional features and the link pair features against NumPy
  float32 (sums in index order from -0.0), within 1 ulp; zero and empty
  vectors, a = 0 or b = 0, and the out-of-range node message.
- the panel routines (row counts, last rows, lagged covariate windows) on a
  frame whose series interleave, against a pandas groupby transcription,
  exactly; an absent id counts 1 and has no last row; the key offsets against
  math.sin of the documented product, exactly; the seasonal future
  columns (daily, weekly, yearly and custom bases, harmonics 1 to 3) against
  a NumPy transcription of the phase rules within 1e-15.

The walk transcription lives in bench/node2vec_common.py; bench/node2vec_check.py
checks gensim's link AUC on our walks.

Usage: bench/.venv/bin/python bench/neural_routines_check.py [build dir]
"""

import subprocess
import sys
import tempfile
from collections import Counter, defaultdict
from pathlib import Path

import numpy as np
from scipy import stats

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node2vec_common import ROOT, F, walk  # noqa: E402
from neural_routines_reference import fit_embedding_table  # noqa: E402

BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
DRIVER = BUILD / "bench" / "bench_neural_routines_driver"
failures = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        failures.append(name)


def run_trainer(ids, targets, dim, prior, seed, threads=1):
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        (d / "i").write_bytes(np.asarray(ids, dtype="<u8").tobytes())
        (d / "t").write_bytes(np.asarray(targets, dtype="<f4").tobytes())
        subprocess.run([str(DRIVER), "trainer", str(d / "i"), str(d / "t"), str(dim), repr(prior), str(seed),
                        str(threads), "1", str(d / "o")], check=True, capture_output=True)
        raw = (d / "o").read_bytes()
    rows = np.frombuffer(raw, dtype="<f4").reshape(-1, dim + 2)
    return rows[:, :2].copy().view("<u8").ravel(), rows[:, 2:], raw


def run_walks(edges, n, p, q, seed, length, count, threads=1):
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        (d / "e").write_bytes(np.asarray(edges, dtype="<u8").tobytes())
        subprocess.run([str(DRIVER), "walks", str(d / "e"), str(n), repr(p), repr(q), str(seed), str(length),
                        str(count), str(threads), "1", str(d / "o")], check=True, capture_output=True)
        flat = np.frombuffer((d / "o").read_bytes(), dtype="<u4")
    walks, i = [], 0
    while i < flat.size:
        k = int(flat[i])
        walks.append([int(x) for x in flat[i + 1:i + 1 + k]])
        i += 1 + k
    return walks


def check_trainer():
    rng = np.random.default_rng(3)
    ids = (rng.zipf(1.6, 6000) % 400).astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    targets = (np.sin(ids.astype(np.float64) * 1e-18) * 3 + rng.normal(0, 0.5, ids.size)).astype(np.float32)
    for dim, prior, seed in [(8, 1.0, 11), (3, 0.25, 0x6A09E667F3BCC909)]:
        our_ids, ours, raw1 = run_trainer(ids, targets, dim, prior, seed)
        ref_ids, ref = fit_embedding_table(ids, targets, dim, prior, seed)
        worst = float(np.max(np.abs(ours - ref))) if ours.size else 0.0
        check(f"trainer vs NumPy (dim {dim}, prior {prior})",
              np.array_equal(our_ids, ref_ids) and worst <= 1e-6, f"ids {len(our_ids)}, max |diff| {worst:.2e}")
        _, _, raw4 = run_trainer(ids, targets, dim, prior, seed, threads=4)
        check(f"trainer 1 and 4 threads identical (dim {dim})", raw1 == raw4)
    # A single id: its vector explains its mean through the last bias and the
    # direction that bias was computed against.
    one = np.full(7, 42, dtype=np.uint64)
    t = np.array([1, 2, 3, 4, 5, 6, 9.5], dtype=np.float32)
    _, ours, _ = run_trainer(one, t, 4, 0.5, 5)
    _, ref, direction, bias, mean = fit_embedding_table(one, t, 4, 0.5, 5, return_state=True)
    ident = bias + ours[0].astype(np.float64) @ direction
    check("single id: bias + <v, w> = mean", abs(ident - mean[0]) <= 1e-9 and np.max(np.abs(ours - ref)) <= 1e-6,
          f"{ident:.9f} vs {mean[0]:.9f}")
    empty_ids, empty, _ = run_trainer([], [], 4, 1.0, 1)
    check("no samples: no rows", len(empty_ids) == 0 and empty.size == 0)


def transcription_graph(edges, n):
    out = [[] for _ in range(n)]
    sets = [set() for _ in range(n)]
    for u, v in edges:
        out[u].append((v, F(1.0)))
        sets[u].add(v)
        sets[v].add(u)
    return out, sets


def check_walks():
    rng = np.random.default_rng(5)
    n = 12
    edges = [(int(u), int(v)) for u, v in rng.integers(0, n, (40, 2)) if u != v]
    edges += [(3, 3)]  # a self loop
    out, sets = transcription_graph(edges, n)
    seed = 0xA2B2C2D2E2F21234
    for p, q in [(1.0, 1.0), (0.5, 2.0)]:
        ours = run_walks(edges, n, p, q, seed, 9, 3 * n)
        ref = [walk(n, out, sets, 9, F(p), F(q), seed, i) for i in range(3 * n)]
        check(f"walks identical to the transcription (p {p}, q {q})", ours == ref)
    # Transition frequencies: one walk of 10^5 steps on an undirected graph
    # with triangles and a pendant path, p = 2 (returning halved), q = 0.5.
    und = [(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 5), (5, 3), (1, 4), (5, 6)]
    both = und + [(v, u) for u, v in und]
    m = 7
    p, q = 2.0, 0.5
    (w,) = run_walks(both, m, p, q, 17, 100001, 1)
    out, sets = transcription_graph(both, m)
    counts = defaultdict(Counter)
    for a, b, c in zip(w, w[1:], w[2:]):
        counts[(a, b)][c] += 1
    chi, dof = 0.0, 0
    for (a, b), seen in counts.items():
        nb = [x for x, _ in out[b]]
        alpha = np.array([1 / p if x == a else (1.0 if x in sets[a] else 1 / q) for x in nb])
        expected = alpha / alpha.sum() * sum(seen.values())
        observed = np.array([seen.get(x, 0) for x in nb])
        chi += float(np.sum((observed - expected) ** 2 / expected))
        dof += len(nb) - 1
    pval = stats.chi2.sf(chi, dof)
    check("transition frequencies vs analytic p/q (10^5 steps)", len(w) == 100001 and pval > 0.001,
          f"chi2 {chi:.1f} on {dof} dof, p = {pval:.3f}")


def ulps(a, b):
    a, b = np.asarray(a, dtype=np.float32), np.asarray(b, dtype=np.float32)
    same = (a == b) | (np.isnan(a) & np.isnan(b))
    ia, ib = a.view(np.int32).astype(np.int64), b.view(np.int32).astype(np.int64)
    ia = np.where(ia < 0, -(ia & 0x7FFFFFFF), ia)
    ib = np.where(ib < 0, -(ib & 0x7FFFFFFF), ib)
    return int(np.max(np.where(same, 0, np.abs(ia - ib)))) if a.size else 0


def seq_sum(v):
    """f32 sum in index order from -0.0 (NumPy's own sum is pairwise)."""
    total = np.float32(-0.0)
    for x in v:
        total = np.float32(total + x)
    return total


def cos32(x, y):
    if len(x) == 0 or len(y) == 0:
        return np.float32(0)
    sx, sy = seq_sum(x * x), seq_sum(y * y)
    if sx == 0 or sy == 0:
        return np.float32(0)
    m = min(len(x), len(y))
    return np.float32(seq_sum(x[:m] * y[:m]) / np.float32(np.sqrt(sx) * np.sqrt(sy)))


def directional_reference(a, b, c, d, x, y, z):
    s1, s2 = cos32(x, y), cos32(x, z)
    drift = np.float32(c / a - d / b) if a != 0 and b != 0 else np.float32(0)
    t = np.float32(a + b)
    if t != 0:
        ratio, asym, sa, sb = (a - b) / t, abs(a - b) / t, a / t, b / t
    else:
        ratio = asym = sa = sb = np.float32(0)
    return [s1, s2, s1 - s2, a, b, ratio, drift, sa, sb, a, b, asym, a, b, s1, s2, a, b, a, b, drift, sa, ratio]


def check_features():
    rng = np.random.default_rng(9)
    wx, wy, wz = 8, 6, 8
    rows = rng.normal(size=(200, 4 + wx + wy + wz)).astype(np.float32)
    rows[:, :2] = np.abs(rows[:, :2])
    rows[1, 0] = 0          # a = 0: no drift
    rows[2, :2] = 0         # t = 0: shares and ratios 0
    rows[3, 4:4 + wx] = 0   # zero x: both cosines 0
    rows[4, 4 + wx:4 + wx + wy] = 0
    rows[5, 0], rows[5, 1] = 1e-30, 3e38  # extreme strengths
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        (d / "in").write_bytes(rows.astype("<f4").tobytes())
        subprocess.run([str(DRIVER), "features", str(d / "in"), str(len(rows)), str(wx), str(wy), str(wz),
                        str(d / "out")], check=True)
        ours = np.frombuffer((d / "out").read_bytes(), dtype="<f4").reshape(len(rows), 23)
    ref = np.array([directional_reference(*r[:4], r[4:4 + wx], r[4 + wx:4 + wx + wy], r[4 + wx + wy:])
                    for r in rows], dtype=np.float32)
    check("directional features vs NumPy float32", ulps(ours, ref) <= 1, f"max {ulps(ours, ref)} ulp")

    nodes, dim = 50, 7
    emb = rng.normal(size=(nodes, dim)).astype(np.float32)
    pairs = np.array([[0, 1], [49, 3], [7, 7], [12, 40]], dtype=np.uint64)
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        (d / "e").write_bytes(emb.astype("<f4").tobytes())
        (d / "p").write_bytes(np.concatenate([pairs.ravel(), [3, 50, 50, 2]]).astype("<u8").tobytes())
        text = subprocess.run([str(DRIVER), "links", str(d / "e"), str(nodes), str(dim), str(d / "p"),
                               str(d / "out")], check=True, capture_output=True, text=True).stdout
        ours = np.frombuffer((d / "out").read_bytes(), dtype="<f4").reshape(len(pairs), 4 * dim)
    ref = np.array([np.concatenate([emb[u], emb[v], np.abs(emb[u] - emb[v]), emb[u] * emb[v]])
                    for u, v in pairs.astype(np.int64)], dtype=np.float32)
    check("link pair features vs NumPy float32", ulps(ours, ref) <= 1, f"max {ulps(ours, ref)} ulp")
    check("out-of-range node ids refused with their message",
          text.split("\n")[:2] == ["invalid argument: node id 50 exceeds graph size 50"] * 2, repr(text))


def panel_frame(series, rows_per, seed):
    """Rows of `series` series (lengths 0 .. 2 x rows_per, some empty),
    shuffled so that series interleave; x missing on some rows."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 2 * rows_per + 1, series)
    lengths[:3] = [0, 1, 2 * rows_per]
    sid = np.repeat(np.arange(series, dtype=np.uint32), lengths)
    t = np.concatenate([np.sort(rng.choice(10**6, n, replace=False)) for n in lengths]).astype(np.int64) * 3600
    order = rng.permutation(len(sid))
    sid, t = sid[order], t[order]
    y = rng.normal(size=len(sid))
    x = np.where(rng.random(len(sid)) < 0.2, np.nan, rng.normal(size=len(sid)))
    return sid, t, y, x


def write_panel(d, sid, t, y, x):
    paths = [d / "sid", d / "t", d / "y", d / "x"]
    for path, a, dt in zip(paths, (sid, t, y, x), ("<u4", "<i8", "<f8", "<f8")):
        path.write_bytes(a.astype(dt).tobytes())
    return [str(p) for p in paths]


def check_panel():
    import math

    import pandas as pd

    series, window, seed = 400, 5, (1 << 63) + 5
    sid, t, y, x = panel_frame(series, 6, 12)
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        paths = write_panel(d, sid, t, y, x)
        subprocess.run([str(DRIVER), "panel", *paths, str(series), str(window), str(seed), "3", "1", str(d / "out")],
                       check=True, capture_output=True)
        out = np.frombuffer((d / "out").read_bytes(), dtype="<f8")
    ids = [f"s{k:05d}" for k in range(series)] + ["zz"]
    df = pd.DataFrame({"sid": [f"s{k:05d}" for k in sid], "t": t, "y": y, "x": x})
    groups = df.groupby("sid", sort=False)
    counts = groups.size().reindex(ids, fill_value=0).clip(lower=1).to_numpy(np.float64)
    last = groups.tail(1).set_index("sid").reindex([i for i in ids if i in groups.groups])
    ref_last = np.stack([last["t"].to_numpy(np.float64), last["y"].to_numpy()], 1).ravel()
    tails = groups.tail(window)
    ref_lagged = []
    for i in ids:
        v = tails.loc[tails["sid"] == i, "x"].to_numpy() if i in groups.groups else np.array([])
        ref_lagged += [float(len(v))] + list(v)
    ref_offsets = [math.sin((float(seed) + 1.0) * (float(k) + 1.0) * 0.019) * 0.01 for k in range(len(ids))]
    n_last = len(ref_last)
    a, b = len(ids), len(ids) + n_last
    c = b + len(ref_lagged)
    check("panel row counts vs pandas (absent id counts 1)", np.array_equal(out[:a], counts))
    check("panel last rows vs pandas (absent ids dropped)", np.array_equal(out[a:b], ref_last),
          f"({n_last // 2} of {len(ids)} ids)")
    check("panel lagged covariate windows vs pandas", np.array_equal(out[b:c], np.array(ref_lagged), equal_nan=True))
    check("key offsets vs math.sin of (s + 1)(k + 1) 0.019", np.array_equal(out[c:], np.array(ref_offsets)),
          f"max |diff| {np.max(np.abs(out[c:] - ref_offsets)):.1e}")


def check_seasonality():
    rng = np.random.default_rng(14)
    # 1900 .. 2100, whole seconds, with a leap year's last second and 1970.
    t = rng.integers(-2208988800, 4102444800, 5000).astype(np.int64)
    t[:3] = [978307199, 0, -1]  # 2000-12-31 23:59:59 (a leap year), the epoch, just before it
    period = 37.5
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        (d / "t").write_bytes(t.astype("<i8").tobytes())
        subprocess.run([str(DRIVER), "seasonality", str(d / "t"), str(period), str(d / "out")], check=True)
        ours = np.frombuffer((d / "out").read_bytes(), dtype="<f8").reshape(len(t), 24)
    days = t // 86400
    sod = t - days * 86400
    h, m, s = (sod // 3600).astype(np.float64), ((sod % 3600) // 60).astype(np.float64), (sod % 60).astype(np.float64)
    in_day = h + m / 60.0 + s / 3600.0
    weekday = ((days + 3) % 7).astype(np.float64)  # 1970-01-01 was a Thursday
    stamp = t.astype("datetime64[s]")
    doy = (stamp.astype("datetime64[D]") - stamp.astype("datetime64[Y]")).astype(np.int64) + 1
    bases = [(in_day, 24.0), (24.0 * weekday + h + m / 60.0 + s / 3600.0, 168.0),
             (24.0 * (doy - 1).astype(np.float64) + h + m / 60.0 + s / 3600.0, 8766.0),
             ((days * 86400 + 3600 * (sod // 3600) + 60 * ((sod % 3600) // 60) + sod % 60) / 3600.0, period)]
    cols = []
    for phase, per in bases:
        for k in (1, 2, 3):
            angle = float(k) * 6.283185307179586 * phase / per
            cols += [np.sin(angle), np.cos(angle)]
    ref = np.stack(cols, 1)
    worst = float(np.max(np.abs(ours - ref)))
    check("seasonal future columns vs NumPy", worst <= 1e-15, f"max |diff| {worst:.1e}")


def main():
    check_trainer()
    check_walks()
    check_features()
    check_panel()
    check_seasonality()
    if failures:
        print("FAILED:", ", ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
