"""Standalone graph regressors and link predictors from Python.

Speed of the binding (each measurement in its own process, rounds
interleaved, minimum of the rounds, on 1 core and on all cores):
- predict of 1 and of 1,000 rows of a fitted StandaloneGraphSageRegressor
  (1,000 nodes, 8 features, dense none) against the engine's own call
  (bench_standalone_bindings_driver), and the share of the Python call the
  conversions take at 1,000 rows;
- predict_scores of 10^5 pairs on a 10^4-node StandaloneNode2VecLinkPredictor
  (no encoding: the embeddings are stored) against NumPy scoring the same
  embeddings (sigmoid of row-wise dot products) and against the engine call.

Quality beside time (one process per library, fit + score, minimum time of
the rounds; quality of the first round):
- link AUC on a planted-partition graph (held-out edges against as many
  non-edges): our node2vec and GraphSAGE link predictors (and the same
  through Node2VecEncoder and GraphSageEncoder, scored by dot product)
  against node2vec with gensim Word2Vec on networkx-generated walks and
  PyTorch Geometric GraphSAGE trained on the link loss, both scored by dot
  product, all at their default settings;
- node regression RMSE on held-out nodes: our StandaloneNode2VecRegressor and
  StandaloneGraphSageRegressor against scikit-learn's
  HistGradientBoostingRegressor fitted on the same embeddings (taken from our
  fitted encoders) and dense columns.

Usage: bench/.venv/bin/python bench/standalone_bindings_bench.py [build dir] [rounds] [speed,quality]
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
PARTS = sys.argv[3] if len(sys.argv) > 3 else "speed,quality"
DRIVER = BUILD / "bench" / "bench_standalone_bindings_driver"
ENV = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
sys.path.insert(0, str(BUILD / "python"))
ALL = os.cpu_count() or 1


def run(code_or_cmd, args, cores):
    """Output of a child (a Python script text or a command list), pinned to
    `cores` CPUs."""
    pin = ["taskset", "-c", "0" if cores == 1 else f"0-{ALL - 1}"]
    cmd = [sys.executable, "-c", code_or_cmd] if isinstance(code_or_cmd, str) else code_or_cmd
    # Passive OpenMP waits: on a loaded shared machine spinning workers of
    # scikit-learn's booster otherwise stall each other for minutes.
    env = dict(ENV, OMP_NUM_THREADS=str(cores), OPENBLAS_NUM_THREADS=str(cores), MKL_NUM_THREADS=str(cores),
               OMP_WAIT_POLICY="passive")
    out = subprocess.run(pin + cmd + [str(a) for a in args], env=env, capture_output=True, text=True, check=False,
                         timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"{cmd[:3]} failed: {out.stderr[-2000:]}")
    return out.stdout.strip()


# ---- binding speed ----------------------------------------------------------------

PY_PREDICT = r"""
import sys, time
import numpy as np
from ostrel import _native as n
art, feats, nodes, width, rows, reps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
r = n.StandaloneGraphSageRegressor.load_artifact_json(art)
x = np.fromfile(feats, dtype=np.float32).reshape(nodes, width)
row_nodes = [i % nodes for i in range(rows)]
best = 1e300
for _ in range(reps):
    t0 = time.perf_counter(); r.predict(x, row_nodes); best = min(best, time.perf_counter() - t0)
print(f"{best * 1e6:.3f}")
"""

PY_SCORES = r"""
import sys, time
import numpy as np
from ostrel import _native as n
p = n.StandaloneNode2VecLinkPredictor.load_artifact_json(sys.argv[1])
ids = np.fromfile(sys.argv[2], dtype=np.uint64).reshape(-1, 2)
pairs = [(int(a), int(b)) for a, b in ids]
best = 1e300
for _ in range(int(sys.argv[3])):
    t0 = time.perf_counter(); p.predict_scores(pairs); best = min(best, time.perf_counter() - t0)
print(f"{best * 1e6:.3f}")
"""

NUMPY_SCORES = r"""
import sys, time, json
import numpy as np
e = np.asarray(json.load(open(sys.argv[1]))["encoder"]["embeddings"], dtype=np.float32)
ids = np.fromfile(sys.argv[2], dtype=np.uint64).reshape(-1, 2).astype(np.int64)
a, b = ids[:, 0], ids[:, 1]
best = 1e300
for _ in range(int(sys.argv[3])):
    t0 = time.perf_counter()
    s = 1.0 / (1.0 + np.exp(-np.einsum("ij,ij->i", e[a], e[b]).astype(np.float64)))
    best = min(best, time.perf_counter() - t0)
print(f"{best * 1e6:.3f}")
"""


def binding_speed(tmp):
    from ostrel import _native as n

    rng = np.random.default_rng(0)
    nodes, width = 1000, 8
    x = rng.random((nodes, width), dtype=np.float32)
    edges = [(i, int(j)) for i in range(nodes) for j in rng.integers(0, nodes, 4)]
    r = n.StandaloneGraphSageRegressor(width, epochs=2, n_estimators=40, backend="cpu")
    r.fit(x, edges, list(range(nodes)), list(rng.random(nodes)))
    art, feats = tmp / "regressor.json", tmp / "features.f32"
    r.save_artifact_json(str(art))
    x.tofile(feats)

    big = 10_000
    ring = [(i, (i + 1) % big) for i in range(big)] + [(i, int(j)) for i in range(big) for j in rng.integers(0, big, 3)]
    p = n.StandaloneNode2VecLinkPredictor(dim=16, epochs=1, walks_per_node=2, backend="cpu")
    p.fit(big, ring)
    link, pair_file = tmp / "link.json", tmp / "pairs.u64"
    p.save_artifact_json(str(link))
    rng.integers(0, big, (100_000, 2), dtype=np.uint64).tofile(pair_file)

    results = {}
    for cores in (1, ALL):
        for _ in range(ROUNDS):
            for rows, reps in ((1, 200), (1000, 50)):
                args = [art, feats, nodes, width, rows, reps]
                for name, what in (("py", PY_PREDICT), ("cpp", [str(DRIVER), "predict"])):
                    v = float(run(what, args, cores))
                    key = ("predict", rows, name, cores)
                    results[key] = min(results.get(key, 1e300), v)
            for name, what in (("py", PY_SCORES), ("numpy", NUMPY_SCORES), ("cpp", [str(DRIVER), "scores"])):
                v = float(run(what, [link, pair_file, 20], cores))
                key = ("scores", name, cores)
                results[key] = min(results.get(key, 1e300), v)
    for cores in (1, ALL):
        print(f"\n-- {cores} core(s)")
        for rows in (1, 1000):
            py, cpp = results[("predict", rows, "py", cores)], results[("predict", rows, "cpp", cores)]
            print(f"predict {rows:5d} rows: python {py:10.1f} us  engine {cpp:10.1f} us  "
                  f"ratio {py / cpp:5.2f}  conversion share {(py - cpp) / py:6.1%}")
        py, npy, cpp = (results[("scores", k, cores)] for k in ("py", "numpy", "cpp"))
        print(f"predict_scores 1e5 pairs: python {py:10.1f} us  engine {cpp:10.1f} us  numpy {npy:10.1f} us  "
              f"python/numpy {py / npy:5.2f}  engine/numpy {cpp / npy:5.2f}")


# ---- quality beside time ------------------------------------------------------------

GRAPH = r"""
import numpy as np
def planted(nodes=2000, blocks=4, p_in=0.02, p_out=0.0008, seed=3):
    rng = np.random.default_rng(seed)
    block = np.arange(nodes) % blocks
    edges = set()
    for i in range(nodes):
        same = np.nonzero(block == block[i])[0]
        other = np.nonzero(block != block[i])[0]
        for j in same[rng.random(same.size) < p_in / 2]:
            if j != i: edges.add((min(i, j), max(i, j)))
        for j in other[rng.random(other.size) < p_out / 2]:
            edges.add((min(i, j), max(i, j)))
    edges = sorted(edges)
    order = rng.permutation(len(edges))
    test_n = len(edges) // 10
    test = [edges[k] for k in order[:test_n]]
    train = [edges[k] for k in order[test_n:]]
    known = set(edges)
    neg = []
    while len(neg) < test_n:
        a, b = (int(v) for v in rng.integers(0, nodes, 2))
        if a != b and (min(a, b), max(a, b)) not in known: neg.append((a, b))
    feats = (np.eye(blocks)[block] * 0.5 + rng.random((nodes, blocks)) ).astype(np.float32)
    feats = np.hstack([feats, rng.random((nodes, 4)).astype(np.float32)])
    dense = rng.normal(size=(nodes, 2))
    y = block * 1.0 + dense[:, 0] * 0.5 + rng.normal(scale=0.2, size=nodes)
    return nodes, block, train, test, neg, feats, dense, y

def auc(pos, neg):
    s = np.concatenate([pos, neg]); lab = np.r_[np.ones(len(pos)), np.zeros(len(neg))]
    r = np.argsort(np.argsort(s)) + 1.0
    return (r[lab == 1].sum() - len(pos) * (len(pos) + 1) / 2) / (len(pos) * len(neg))

def both(edges):
    return edges + [(b, a) for a, b in edges]
"""

OURS_LINK = GRAPH + r"""
import sys, time
from ostrel import _native as n
nodes, block, train, test, neg, feats, dense, y = planted()
kind = sys.argv[1]
t0 = time.perf_counter()
if kind.startswith("node2vec"):
    # "node2vec10": ten epochs instead of the default three
    p = n.StandaloneNode2VecLinkPredictor(backend="cpu", epochs=10 if kind == "node2vec10" else 3)
    p.fit(nodes, train)
    pos, ng = p.predict_scores(test), p.predict_scores(neg)
else:
    p = n.StandaloneGraphSageLinkPredictor(feats.shape[1], hidden_dims=[32, 16], epochs=20, backend="cpu")
    p.fit(feats, both(train))
    pos, ng = p.predict_scores(feats, test), p.predict_scores(feats, neg)
print(f"{auc(np.array(pos), np.array(ng)):.4f} {time.perf_counter() - t0:.3f}")
"""

# The same comparison through the encoder classes: embeddings from fit,
# pairs scored by dot product.
OURS_ENCODER = GRAPH + r"""
import sys, time
from ostrel import _native as n
nodes, block, train, test, neg, feats, dense, y = planted()
t0 = time.perf_counter()
if sys.argv[1] == "node2vec":
    e = np.array(n.Node2VecEncoder().fit(nodes, train))
else:
    enc = n.GraphSageEncoder(feats.shape[1], hidden_dims=[32, 16], epochs=20, backend="cpu")
    e = np.array(enc.fit(nodes, both(train), feats))
sc = lambda pairs: np.array([e[a] @ e[b] for a, b in pairs])
print(f"{auc(sc(test), sc(neg)):.4f} {time.perf_counter() - t0:.3f}")
"""

GENSIM_LINK = GRAPH + r"""
import sys, time, random
import networkx as nx
from gensim.models import Word2Vec
nodes, block, train, test, neg, feats, dense, y = planted()
threads = int(sys.argv[1])
t0 = time.perf_counter()
g = nx.Graph(); g.add_nodes_from(range(nodes)); g.add_edges_from(train)
rnd = random.Random(0)
walks = []
for _ in range(8):  # p = q = 1: uniform walks, 8 per node of length 16
    for s in range(nodes):
        w = [s]
        while len(w) < 16:
            nb = list(g.neighbors(w[-1]))
            if not nb: break
            w.append(rnd.choice(nb))
        walks.append([str(v) for v in w])
m = Word2Vec(walks, vector_size=16, window=5, sg=1, negative=5, min_count=1, epochs=3, workers=threads, seed=1)
e = np.stack([m.wv[str(i)] if str(i) in m.wv else np.zeros(16, np.float32) for i in range(nodes)])
e /= np.maximum(np.linalg.norm(e, axis=1, keepdims=True), 1e-12)
sc = lambda pairs: np.array([e[a] @ e[b] for a, b in pairs])
print(f"{auc(sc(test), sc(neg)):.4f} {time.perf_counter() - t0:.3f}")
"""

PYG_LINK = GRAPH + r"""
import sys, time
import torch
from torch_geometric.nn import SAGEConv
from torch_geometric.utils import negative_sampling
torch.set_num_threads(int(sys.argv[1])); torch.manual_seed(0)
nodes, block, train, test, neg, feats, dense, y = planted()
t0 = time.perf_counter()
x = torch.tensor(feats)
ei = torch.tensor(both(train), dtype=torch.long).t().contiguous()
class Net(torch.nn.Module):
    def __init__(s):
        super().__init__(); s.c1 = SAGEConv(x.shape[1], 32); s.c2 = SAGEConv(32, 16)
    def forward(s, x, ei):
        return s.c2(torch.relu(s.c1(x, ei)), ei)
net = Net(); opt = torch.optim.Adam(net.parameters(), lr=0.01)
for _ in range(20):
    opt.zero_grad()
    z = net(x, ei)
    ne = negative_sampling(ei, num_nodes=nodes, num_neg_samples=ei.shape[1] * 4)
    pos = (z[ei[0]] * z[ei[1]]).sum(1); ng = (z[ne[0]] * z[ne[1]]).sum(1)
    loss = torch.nn.functional.binary_cross_entropy_with_logits(torch.cat([pos, ng]), torch.cat([torch.ones_like(pos), torch.zeros_like(ng)]))
    loss.backward(); opt.step()
with torch.no_grad():
    z = net(x, ei)
    sc = lambda pairs: torch.sigmoid((z[[a for a, _ in pairs]] * z[[b for _, b in pairs]]).sum(1)).numpy()
    print(f"{auc(sc(test), sc(neg)):.4f} {time.perf_counter() - t0:.3f}")
"""

OURS_REG = GRAPH + r"""
import sys, time, json
from ostrel import _native as n
nodes, block, train, test, neg, feats, dense, y = planted()
kind, emb_out = sys.argv[1], sys.argv[2]
rows = np.arange(nodes); fit_rows = rows[rows % 5 != 0]; held = rows[rows % 5 == 0]
t0 = time.perf_counter()
if kind == "node2vec":
    r = n.StandaloneNode2VecRegressor(backend="cpu")
    r.fit(nodes, train, fit_rows.tolist(), y[fit_rows].tolist(), dense=dense[fit_rows].tolist())
    pred = r.predict(held.tolist(), dense=dense[held].tolist())
else:
    r = n.StandaloneGraphSageRegressor(feats.shape[1], hidden_dims=[32, 16], backend="cpu")
    r.fit(feats, both(train), fit_rows.tolist(), y[fit_rows].tolist(), dense=dense[fit_rows].tolist())
    pred = r.predict(feats, held.tolist(), dense=dense[held].tolist())
elapsed = time.perf_counter() - t0
rmse = float(np.sqrt(np.mean((np.array(pred) - y[held]) ** 2)))
r.save_artifact_json(emb_out + ".json")
doc = json.load(open(emb_out + ".json"))
if kind == "node2vec":
    e = np.asarray(doc["encoder"]["embeddings"], dtype=np.float32)
else:
    open(emb_out + ".enc.json", "w").write(json.dumps(doc["encoder"]))
    enc = n.GraphSageEncoder.load_artifact_json(emb_out + ".enc.json")
    e = np.asarray(enc.encode_graph(nodes, both(train), feats), dtype=np.float32)
np.save(emb_out + ".npy", e)
print(f"{rmse:.4f} {elapsed:.3f}")
"""

HGBR_REG = GRAPH + r"""
import sys, time
from sklearn.ensemble import HistGradientBoostingRegressor
nodes, block, train, test, neg, feats, dense, y = planted()
e = np.load(sys.argv[1] + ".npy").astype(np.float64)
rows = np.arange(nodes); fit_rows = rows[rows % 5 != 0]; held = rows[rows % 5 == 0]
X = np.hstack([dense, e])
t0 = time.perf_counter()
m = HistGradientBoostingRegressor(max_iter=80, learning_rate=0.07, max_depth=4, min_samples_leaf=2, early_stopping=False)
m.fit(X[fit_rows], y[fit_rows])
pred = m.predict(X[held])
elapsed = time.perf_counter() - t0
print(f"{float(np.sqrt(np.mean((pred - y[held]) ** 2))):.4f} {elapsed:.3f}")
"""


def quality(tmp):
    for cores in (1, ALL):
        print(f"\n-- {cores} core(s): link AUC and fit+score seconds")
        best = {}
        for _ in range(ROUNDS):
            for name, code, args in (
                ("ostrel node2vec", OURS_LINK, ["node2vec"]),
                ("ostrel node2vec, 10 epochs", OURS_LINK, ["node2vec10"]),
                ("ostrel Node2VecEncoder", OURS_ENCODER, ["node2vec"]),
                ("gensim+networkx node2vec", GENSIM_LINK, [cores]),
                ("ostrel GraphSageEncoder", OURS_ENCODER, ["sage"]),
                ("ostrel GraphSAGE", OURS_LINK, ["sage"]),
                ("PyG GraphSAGE", PYG_LINK, [cores]),
            ):
                a, t = run(code, args, cores).split()
                prev = best.get(name)
                best[name] = (prev[0] if prev else float(a), min(float(t), prev[1] if prev else 1e300))
        for name, (a, t) in best.items():
            print(f"{name:28s} AUC {a:.4f}  {t:8.3f} s")
        print(f"-- {cores} core(s): node regression RMSE (held-out nodes) and fit seconds")
        best = {}
        for _ in range(ROUNDS):
            for kind in ("node2vec", "sage"):
                stem = str(tmp / f"emb_{kind}")
                r, t = run(OURS_REG, [kind, stem], cores).split()
                h, ht = run(HGBR_REG, [stem], cores).split()
                for name, v, s in ((f"ostrel {kind} regressor (encoder+booster)", r, t),
                                   (f"sklearn HGBR on the {kind} embeddings (booster only)", h, ht)):
                    prev = best.get(name)
                    best[name] = (prev[0] if prev else float(v), min(float(s), prev[1] if prev else 1e300))
        for name, (v, s) in best.items():
            print(f"{name:52s} RMSE {v:.4f}  {s:8.3f} s")


def main():
    print(f"load average {os.getloadavg()}, {ALL} cores, {ROUNDS} rounds")
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        if "speed" in PARTS:
            binding_speed(tmp)
        if "quality" in PARTS:
            quality(tmp)
    print(f"\nload average {os.getloadavg()}")


if __name__ == "__main__":
    main()
