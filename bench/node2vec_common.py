"""Shared pieces of the node2vec and routine cross-checks and benchmarks: SBM
graphs, the driver, gensim's skip-gram at the settings that match ours, and
a Python transcription of the walk (f32 arithmetic through NumPy scalars,
SplitMix64 in Python integers)."""

import subprocess
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
M = (1 << 64) - 1
F = np.float32


def next_u64(state):
    state = (state + 0x9E3779B97F4A7C15) & M
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return state, z ^ (z >> 31)


def u64_to_f32(x):
    bl = x.bit_length()
    if bl > 24:
        shift = bl - 24
        q, r, half = x >> shift, x & ((1 << shift) - 1), 1 << (shift - 1)
        if r > half or (r == half and q & 1):
            q += 1
        x = q << shift
    return F(x)


def uniform(state):
    state, r = next_u64(state)
    return state, F(u64_to_f32(r) * F(2.0**-64))


def alias_table(w):
    n = len(w)
    total = F(0.0)
    for x in w:
        total = F(total + x)
    scaled = [F(F(x * F(n)) / total) for x in w]
    prob, alias = [F(0.0)] * n, list(range(n))
    small = [i for i in range(n) if scaled[i] < 1]
    large = [i for i in range(n) if not scaled[i] < 1]
    while small and large:
        s = small.pop()
        l_ = large[-1]
        prob[s], alias[s] = scaled[s], l_
        scaled[l_] = F(F(scaled[s] + scaled[l_]) - F(1.0))
        if scaled[l_] < 1:
            large.pop()
            small.append(l_)
    for i in small + large:
        prob[i] = F(1.0)
    return prob, alias


def sample(table, state):
    prob, alias = table
    state, r = next_u64(state)
    col = r % len(prob)
    state, coin = uniform(state)
    return state, (col if prob[col] > coin else alias[col])


def walk(n, out, sets, length, p, q, seed, i):
    w = [i % n]
    if length < 2:
        return w
    state = ((i * 0x9E3779B97F4A7C15) & M) ^ seed ^ 0xC0FFEE77D15A5EED
    while len(w) < length:
        cur = w[-1]
        nb = out[cur]
        if not nb:
            break
        prev = w[-2] if len(w) >= 2 else None
        ws = []
        for x, wt in nb:
            if prev is None:
                c = F(1.0)
            elif x == prev:
                c = F(F(1.0) / p)
            elif x in sets[prev]:
                c = F(1.0)
            else:
                c = F(F(1.0) / q)
            ws.append(F(wt * c))
        total = F(-0.0)
        for x in ws:
            total = F(total + x)
        if not total > 0:
            state, r = next_u64(state)
            pick = r % len(nb)
        else:
            state, pick = sample(alias_table(ws), state)
        w.append(nb[pick][0])
    return w


def sbm(n, blocks, p_in, p_out, seed, edges_per_node=None):
    """Undirected SBM written both ways: (edges as an (m, 2) u64 array)."""
    rng = np.random.default_rng(seed)
    block = np.arange(n) * blocks // n
    if edges_per_node is None:
        iu, ju = np.triu_indices(n, 1)
        prob = np.where(block[iu] == block[ju], p_in, p_out)
        keep = rng.random(iu.size) < prob
        u, v = iu[keep], ju[keep]
    else:
        # Sparse sampling for large graphs: within-block share p_in.
        m = n * edges_per_node // 2
        u = rng.integers(0, n, m)
        same = rng.random(m) < p_in
        size = n // blocks
        v_same = (block[u] * size + rng.integers(0, size, m)) % n
        v_any = rng.integers(0, n, m)
        v = np.where(same, v_same, v_any)
        keep = u != v
        u, v = u[keep], v[keep]
    return np.stack([u, v], 1).astype(np.uint64), block


def both_ways(e):
    return np.concatenate([e, e[:, ::-1]]).astype(np.uint64)


def sbm_link_split(n=1000):
    """The link-prediction task of the cross-checks: an SBM (4 blocks), 10%
    of its edges held out, as many non-edges; the rest written both ways.
    Returns (block, train, held, non-edges)."""
    und, block = sbm(n, 4, 0.05, 0.002, seed=7)
    rng = np.random.default_rng(8)
    perm = rng.permutation(len(und))
    held = und[perm[: len(und) // 10]].astype(np.int64)
    train = both_ways(und[perm[len(und) // 10:]])
    existing = set(map(tuple, und.tolist())) | set(map(tuple, und[:, ::-1].tolist()))
    neg = []
    while len(neg) < len(held):
        a, b = rng.integers(0, n, 2)
        if a != b and (a, b) not in existing:
            neg.append((a, b))
    return block, train, held, np.array(neg, dtype=np.int64)


def run_fit(driver, edges, n, threads, walks=False, pq=(1.0, 1.0)):
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        (d / "e.bin").write_bytes(np.ascontiguousarray(edges, dtype="<u8").tobytes())
        args = [str(driver), "fit", str(d / "e.bin"), str(n), str(threads), str(d / "emb.f32")]
        if walks:
            args += [str(d / "walks.u32"), str(pq[0]), str(pq[1])]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        emb = np.frombuffer((d / "emb.f32").read_bytes(), dtype="<f4").reshape(n, 16)
        wl = None
        if walks:
            flat = np.frombuffer((d / "walks.u32").read_bytes(), dtype="<u4")
            wl, i = [], 0
            while i < flat.size:
                L = int(flat[i])
                wl.append([int(x) for x in flat[i + 1:i + 1 + L]])
                i += 1 + L
        return float(out.split()[0]), emb, wl


def gensim_embed(walks, n, workers=1):
    from gensim.models import Word2Vec

    sentences = [[str(x) for x in w] for w in walks]
    model = Word2Vec(sentences, sg=1, negative=5, window=5, shrink_windows=False, sample=0, min_count=1,
                     alpha=0.025, min_alpha=1e-4, epochs=3, vector_size=16, workers=workers, seed=1)
    out = np.zeros((n, 16), dtype=np.float32)
    for i in range(n):
        if str(i) in model.wv:
            out[i] = model.wv[str(i)]
    return out


def cosine_auc(emb, pos, neg):
    def score(pairs):
        a, b = emb[pairs[:, 0]], emb[pairs[:, 1]]
        na = np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1)
        return (a * b).sum(1) / np.where(na > 0, na, 1)

    s = np.concatenate([score(pos), score(neg)])
    y = np.concatenate([np.ones(len(pos)), np.zeros(len(neg))])
    order = np.argsort(s, kind="mergesort")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    return (ranks[y == 1].sum() - len(pos) * (len(pos) + 1) / 2) / (len(pos) * len(neg))
