"""Shared pieces of the node2vec cross-check and benchmark: SBM graphs, the
driver, and gensim's skip-gram at the settings that match ours."""

import subprocess
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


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
