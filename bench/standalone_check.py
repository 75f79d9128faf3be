"""Cross-checks of the standalone graph models against the libraries a user
would otherwise pick.

1. Booster stage (node and pair tasks, 8 dense + embedding columns): the
   driver builds the feature rows as the regressors do (checked value for
   value against a NumPy transcription of the row layout), fits at the
   defaults and predicts held-out rows; scikit-learn's
   HistGradientBoostingRegressor(max_iter=80, learning_rate=0.07,
   max_depth=4, min_samples_leaf=2, max_bins=255, early_stopping=False) on
   the same rows: held-out RMSE within 5%.
2. Link prediction on an SBM (1,000 nodes, 4 blocks, both directions, 10% of
   edges held out against as many non-edges): the GraphSAGE link predictor
   within +-0.03 AUC of a PyG model of the same architecture (SAGEConv mean
   layers with self loops and ReLU, the same initial weights, loss and SGD
   with decay, uniform negatives); the node2vec link predictor within +-0.03
   of gensim Word2Vec on the same walks, scored by sigmoid(dot).
3. Directional features (3,000 nodes, 30,000 weighted, time-stamped edges,
   32 wide) against scipy.sparse row-normalised products and NumPy cosines:
   every value within 1e-5 of its column's scale.
4. Pair scores (10^5 pairs, 16 wide) against NumPy sigmoid(dot) at 1e-12.
5. The nine standalone files: json.loads reads each, its tag names its
   class, and the booster's rate is written as the shortest decimal ("0.07").

Usage: bench/.venv/bin/python bench/standalone_check.py [build dir]
"""

import os
import subprocess
import sys
from pathlib import Path

# A correctness check: one thread per library keeps it quick on a busy machine.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node2vec_common import gensim_embed, run_fit, sbm_link_split  # noqa: E402
from standalone_common import (HGBR_ARGS, ROOT, auc, directional_reference, directional_task,  # noqa: E402
                               numpy_rows, read, row_task, run_driver, sigmoid_dot, tempdir, write,
                               write_directional, write_row_task)

BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
failures = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}", flush=True)
    if not ok:
        failures.append(name)


def booster_stage():
    from sklearn.ensemble import HistGradientBoostingRegressor

    for pair in (False, True):
        task = row_task(n=2000, width=16, dense_width=8, rows=6000, pair=pair, seed=11 + pair)
        with tempdir() as d:
            write_row_task(d, task)
            run_driver(BUILD, "booster", d, 1)
            train = read(d, "train_rows.f64", "<f8").reshape(task["cut"], -1)
            test = read(d, "test_rows.f64", "<f8").reshape(len(task["y"]) - task["cut"], -1)
            pred = read(d, "pred.f64", "<f8")
        name = "pair" if pair else "node"
        check(f"{name} feature rows = NumPy layout",
              np.array_equal(train, numpy_rows(task, "train")) and np.array_equal(test, numpy_rows(task, "test")),
              f"({train.shape[1]} columns)")
        y_test = task["y"][task["cut"]:]
        peer = HistGradientBoostingRegressor(**HGBR_ARGS).fit(train, task["y"][:task["cut"]]).predict(test)
        ours_rmse = float(np.sqrt(np.mean((pred - y_test) ** 2)))
        peer_rmse = float(np.sqrt(np.mean((peer - y_test) ** 2)))
        check(f"{name} task held-out RMSE within 5% of HGBR", abs(ours_rmse - peer_rmse) <= 0.05 * peer_rmse,
              f"ours {ours_rmse:.4f} HGBR {peer_rmse:.4f} (ratio {ours_rmse / peer_rmse:.3f})")


def pyg_graphsage_scores(x, train, n, pairs):
    """Default GraphSAGE link predictor in PyG: hidden [16], 20 epochs, rate
    0.05, 4 negatives per edge, decay 1e-5 on the weights, self loops."""
    import torch
    from torch_geometric.nn import SAGEConv

    torch.set_num_threads(1)

    from graphsage_check import initial_weights

    torch.manual_seed(3)
    hidden, epochs, lr, k, decay = [16], 20, 0.05, 4, 1e-5
    layers = initial_weights(6491827049810084062, [x.shape[1]] + hidden)
    lists = [set() for _ in range(n)]
    for s, t in train.tolist():
        lists[s].add(t)
    for v in range(n):
        lists[v].add(v)
    # A node averages its out-neighbours: messages run target -> source.
    msgs = sorted((t, s) for s in range(n) for t in lists[s])
    edge_index = torch.tensor(msgs, dtype=torch.long).t()
    convs = []
    for selfw, neigh in layers:
        conv = SAGEConv(selfw.shape[0], selfw.shape[1], aggr="mean")
        with torch.no_grad():
            conv.lin_l.weight.copy_(torch.tensor(neigh.T))
            conv.lin_l.bias.zero_()
            conv.lin_r.weight.copy_(torch.tensor(selfw.T))
        convs.append(conv)
    weights = [c.lin_l.weight for c in convs] + [c.lin_r.weight for c in convs]
    biases = [c.lin_l.bias for c in convs]
    opt = torch.optim.SGD([{"params": weights, "weight_decay": decay}, {"params": biases, "weight_decay": 0.0}],
                          lr=lr)
    xt = torch.tensor(x)
    src = torch.tensor(train[:, 0].astype(np.int64))
    dst = torch.tensor(train[:, 1].astype(np.int64))

    def forward():
        h = xt
        for conv in convs:
            h = torch.relu(conv(h, edge_index))
        return h

    c = 1.0 / (len(train) * (k + 1))
    for _ in range(epochs):
        z = forward()
        ns = src.repeat_interleave(k)
        nt = torch.randint(0, n, (len(ns),))
        pos = (z[src] * z[dst]).sum(1)
        neg = (z[ns] * z[nt]).sum(1)
        loss = c * (torch.nn.functional.softplus(-pos).sum() + torch.nn.functional.softplus(neg).sum())
        opt.zero_grad()
        loss.backward()
        opt.step()
    with torch.no_grad():
        z = forward().double()
        dot = (z[torch.tensor(pairs[:, 0])] * z[torch.tensor(pairs[:, 1])]).sum(1)
        return torch.sigmoid(dot).numpy()


def link_predictors():
    n = 1000
    block, train, held, neg = sbm_link_split(n)
    pairs = np.concatenate([held, neg])
    rng = np.random.default_rng(21)
    # Features that carry the blocks, so that an encoder's embeddings can
    # rank held-out edges above non-edges.
    x = rng.normal(scale=0.5, size=(n, 16)).astype(np.float32)
    x[np.arange(n), block] += 2.0
    with tempdir() as d:
        (Path(d) / "meta.txt").write_text(f"{n} 16")
        write(d, "features.f32", x, "<f4")
        write(d, "edges.u64", train, "<u8")
        write(d, "pairs.u64", pairs, "<u8")
        run_driver(BUILD, "link_sage", d, 1)
        sage = read(d, "scores.f64", "<f8")
        run_driver(BUILD, "link_node2vec", d, 1)
        n2v = read(d, "scores.f64", "<f8")
    h = len(held)
    ours = auc(sage[:h], sage[h:])
    peer_scores = pyg_graphsage_scores(x, train, n, pairs)
    peer = auc(peer_scores[:h], peer_scores[h:])
    check("GraphSAGE link AUC within 0.03 of PyG, both above chance", abs(ours - peer) <= 0.03 and min(ours, peer) > 0.55,
          f"ours {ours:.4f} PyG {peer:.4f}")

    node2vec_driver = BUILD / "bench" / "bench_node2vec_driver"
    _, _, walks = run_fit(node2vec_driver, train, n, 1, walks=True)
    emb = gensim_embed(walks, n)
    g = sigmoid_dot(emb, pairs)
    ours = auc(n2v[:h], n2v[h:])
    peer = auc(g[:h], g[h:])
    check("node2vec link AUC within 0.03 of gensim on the same walks", abs(ours - peer) <= 0.03,
          f"ours {ours:.4f} gensim {peer:.4f}")


def directional():
    n, m, width = 3000, 30000, 32
    edges, emb, weights, times = directional_task(n, m, width, seed=5)
    # Isolated, sink-only and source-only nodes.
    keep = (edges[:, 0] != 7) & (edges[:, 1] != 7) & (edges[:, 0] != 8) & (edges[:, 1] != 9)
    edges, weights, times = edges[keep], weights[keep], times[keep]
    with tempdir() as d:
        write_directional(d, n, edges, emb, weights, times)
        run_driver(BUILD, "directional", d, 3)
        ours = read(d, "features.f32", "<f4").reshape(n, 23).astype(np.float64)
    ref = directional_reference(n, edges, emb, weights, times)
    scale = np.maximum(np.abs(ref).max(0), 1e-30)
    worst = float((np.abs(ours - ref) / scale).max())
    check("directional features vs scipy.sparse + NumPy", worst <= 1e-5, f"max {worst:.2e} of the column scale")


def pair_scores():
    rng = np.random.default_rng(13)
    n, width = 5000, 16
    emb = rng.normal(scale=0.6, size=(n, width)).astype(np.float32)
    pairs = rng.integers(0, n, size=(100_000, 2)).astype(np.uint64)
    with tempdir() as d:
        (Path(d) / "meta.txt").write_text(f"{n} {width}")
        write(d, "emb.f32", emb, "<f4")
        write(d, "pairs.u64", pairs, "<u8")
        run_driver(BUILD, "pairs", d, 1)
        ours = read(d, "scores.f64", "<f8")
    ref = sigmoid_dot(emb, pairs.astype(np.int64))
    worst = float(np.max(np.abs(ours - ref) / ref))
    check("pair scores vs NumPy", worst <= 1e-12, f"max relative {worst:.2e}")


def files():
    import json

    with tempdir() as d:
        out = subprocess.run([str(BUILD / "bench" / "bench_standalone_driver"), "files", str(d), "1"], check=True,
                             capture_output=True, text=True).stdout.split()
        ok, shortest = len(out) == 9, True
        for name in out:
            text = (Path(d) / f"{name}.json").read_text()
            doc = json.loads(text)
            ok &= doc["artifact_type"] == f"ostrel.neural.standalone_{name}" and doc["artifact_version"] == 1
            if "booster_config" in doc:
                shortest &= doc["booster_config"]["learning_rate"] == 0.07 and '"learning_rate": 0.07,' in text
    check("nine standalone files read by json.loads with their tags", ok, f"({len(out)} files)")
    check("booster rate written as 0.07", shortest)


def main():
    files()
    booster_stage()
    link_predictors()
    directional()
    pair_scores()
    if failures:
        print("FAILED:", ", ".join(failures))
        sys.exit(1)
    print("standalone_check: all passed")


main()
