"""Speed and accuracy of the graph transformer fit against a PyTorch training
loop of the same model, the cost of its checkpoints and of the spatial-shift
division.

Fits (bench_graph_fit_driver time / init): graph_st_panel.py's diffusion
panel (hourly with a daily season; 30 nodes x 160 steps for
gated_graph_temporal, 16 x 64 for long_short_fusion), its last row held out; lookback
8, hidden 8, 2 heads, horizon 1, batch 8, weekly frequency. The PyTorch loop
trains the same model from the same initial parameters on the same windows
and epochs in float64: gated_graph_temporal window by window (the step of
graph_step_model.py, squared error on the change from the last input row,
torch.optim.Adam with weight_decay); long_short_fusion with its masked-
subseries pretraining windows, the frozen cache from the torch encoder and
mini-batches of the LSTTN window loss (graph_lsttn_model.py) with the
encoder ranges zeroed, the gradient clipped at 3.0 and the halving rate.
Both report the held-out one-step MAE beside seasonal-naive's (lag 24).

Checkpoints: the long_short_fusion fit with a checkpoint path (one compact
JSON file rewritten after every pretraining window and batch, and at the
end); the share is the number of writes times the time of rewriting that
checkpoint (ckpt-write), over the checkpointed fit's time (goal under 10%).

Division: spatial_shift_graph_division at P = 168, 4 groups, 1,000 nodes,
two cycles, against a NumPy/SciPy reference (scipy.stats.kendalltau per
phase pair, segment sums from cumulative sums, the same dynamic program);
goal at least 10x faster.

Each measurement runs in its own process, rounds interleaved, minimum over
rounds, on 1 core (taskset -c $BENCH_CORE, default 0; torch on one thread)
and on all cores.

    make bench && bench/.venv/bin/python bench/graph_fit_bench.py [rounds] [parts]

parts: a comma-separated choice of gated_graph_temporal, long_short_fusion
and division (default all three).
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DRIVER = str(HERE.parent / "build" / "bench" / "bench_graph_fit_driver")
EPOCHS = 2
# (nodes, time steps) per profile: an LSTTN window records several times the
# tape of a gated one, so its panel is smaller.
SIZES = {"gated_graph_temporal": (30, 160), "long_short_fusion": (16, 64)}
CORE = os.environ.get("BENCH_CORE", "0")  # the core of the 1-core runs

TORCH_FIT = r"""
import json, math, sys, time
import numpy as np, torch
sys.path.insert(0, sys.argv[1])
import graph_step_model as gsm
import graph_lsttn_model as glm

torch.set_num_threads(int(sys.argv[4]))
torch.set_default_dtype(torch.float64)
init = json.loads(open(sys.argv[2]).read())
profile, epochs = sys.argv[3], int(sys.argv[5])
values = np.fromfile(sys.argv[6], dtype=np.float64).reshape(-1, init["nodes"])
_hops = {}
_orig_hops = gsm.hop_table
def hops(indptr, indices, n):  # the graph is fixed: one table per run
    key = (tuple(indptr), tuple(indices))
    if key not in _hops:
        _hops[key] = _orig_hops(indptr, indices, n)
    return _hops[key]
gsm.hop_table = hops

n, train, L, H = init["nodes"], init["train"], init["lookback"], 1
X = ((values[:train] - init["mean"]) / init["scale"]).tolist()
o = init["offsets"]
base = {"profile": profile, "nodes": n, "hidden": init["hidden"], "heads": init["heads"],
        "periodicity": init["periodicity"], "recent": init["recent"], "horizons": H, "experts": init["experts"],
        "order": init["order"], "short_lag": 1, "excluded": None, "cache": None, "offsets": o,
        "indptr": init["indptr"], "indices": init["indices"], "data": init["data"], "target_scale": init["scale"],
        "active": [[True] * n] * H, "imputed": [[False] * n] * H, "owner": [True] * n, "weights": [[1.0] * n] * H}
params = torch.tensor(init["parameters"], requires_grad=True)
lr, wd = init["learning_rate"], init["weight_decay"]
opt = torch.optim.Adam([params], lr=lr, weight_decay=wd, foreach=False)
steps = 0
start = time.perf_counter()
origins = list(range(train - L - H + 1))
if profile == "long_short_fusion":
    starts = list(range(0, train - L + 1, L))
    if starts[-1] != train - L:
        starts.append(train - L)
    for e in range(max(epochs // 4, 1)):
        for s in starts:
            case = dict(base, window=X[s:s + L], steps=steps, normalized_zero=-init["mean"] / init["scale"],
                        periodicity=init["periodicity"])
            opt.zero_grad()
            glm.pretrain_loss(case, params).backward()
            opt.step()
            steps += 1
    p_now = params.detach().tolist()
    layers = glm.encoder_layers(p_now, o, init["hidden"], init["heads"])
    pw = max(init["periodicity"] // 24, 1)
    n_pos = (o[33] - o[32]) // init["hidden"]
    series = np.asarray(X).T
    cache = []
    for t in origins:
        x = glm.encode_series(p_now, o, init["hidden"], init["heads"], pw, n_pos, series[:, t:t + L], layers)
        cache.append(x.to(torch.float32).to(torch.float64).permute(1, 0, 2))
    frozen = torch.zeros(len(params), dtype=torch.bool)
    frozen[o[0]:o[8]] = True
    frozen[o[31]:o[45]] = True
    B = init["batch_size"]
    for e in range(epochs):
        rate = lr * 0.5 ** sum(e >= th for th in (1, 18, 36, 54, 72))
        for g in opt.param_groups:
            g["lr"] = rate
        for b in range(0, len(origins), B):
            batch = origins[b:b + B]
            opt.zero_grad()
            loss = 0.0
            for t in batch:
                case = dict(base, window=X[t:t + L], window_start=t, training=True, steps_counter=steps,
                            cache=cache[t], loss_targets=[X[t + L]])
                loss = loss + glm.window_loss(case, params)
            (loss / len(batch)).backward()
            with torch.no_grad():
                params.grad[frozen] = 0.0
                norm = params.grad.norm()
                if norm > 3.0:
                    params.grad *= 3.0 / norm
            opt.step()
            steps += 1
else:
    for e in range(epochs):
        for t in origins:
            case = dict(base, window=X[t:t + L], window_start=t, training=True, steps_counter=steps)
            pred, _, _ = gsm.forward(case, params)
            target = torch.tensor(X[t + L]) - torch.tensor(X[t + L - 1])
            loss = ((pred[:, 0] - target) ** 2).sum() / n
            opt.zero_grad()
            loss.backward()
            opt.step()
            steps += 1
seconds = time.perf_counter() - start
t = train
case = dict(base, window=X[t - L:t], window_start=t - L, training=False, steps_counter=steps)
with torch.no_grad():
    p_now = params.detach()
    if profile == "long_short_fusion":
        case["cache"] = glm.frozen_cache(dict(case, parameters=p_now.tolist()), X[t - L:t])
    pred, _, _ = gsm.forward(case, p_now)
row = pred[:, 0].numpy() if profile == "long_short_fusion" else np.asarray(X[-1]) + pred[:, 0].numpy()
mae = float(np.mean(np.abs(row * init["scale"] + init["mean"] - values[train])))
print(f"fit_s={seconds:.6f} mae={mae:.9g}")
"""

DIVISION_REF = r"""
import json, struct, sys, time
import numpy as np
from scipy.stats import kendalltau
d = json.loads(open(sys.argv[1]).read())
P, K = int(sys.argv[2]), int(sys.argv[3])
rows = np.asarray(d["rows"])
start = time.perf_counter()
T = rows.shape[0]
means = np.stack([rows[p::P].sum(0) / len(range(p, T, P)) for p in range(P)])
keys = means.view(np.int64)
keys = keys ^ ((keys >> 63) & 0x7FFFFFFFFFFFFFFF)
ranks = np.argsort(np.argsort(keys, axis=1, kind="stable"), axis=1, kind="stable")
tau = np.zeros((P, P))
for a in range(P):
    for b in range(a + 1, P):
        tau[a, b] = kendalltau(ranks[a], ranks[b]).statistic
score = np.zeros((P, P + 1))
for s in range(P):
    col = np.cumsum(tau[s:, s:], axis=0)  # col[i - s, k - s] = sum over s <= i' <= i of tau[i', k]
    sums = np.cumsum(np.diagonal(col, offset=1)) if P - s > 1 else np.zeros(0)
    for e in range(s + 2, P + 1):
        pairs = (e - s) * (e - s - 1) // 2
        score[s, e] = sums[e - s - 2] / pairs
best = np.full((K + 1, P + 1), -np.inf)
back = np.zeros((K + 1, P + 1), dtype=np.int64)
best[0, 0] = 0.0
for g in range(1, K + 1):
    for i in range(g, P + 1):
        cand = best[g - 1, g - 1:i] + score[g - 1:i, i]
        j = int(np.argmax(cand))
        best[g, i], back[g, i] = cand[j], j + g - 1
cuts, cur = [P], P
for g in range(K, 0, -1):
    cur = back[g, cur]
    cuts.append(cur)
cuts = cuts[::-1]
groups = [g for g in range(K) for _ in range(cuts[g], cuts[g + 1])]
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "groups": groups}))
"""


def run(cmd, pin, env=None):
    prefix = ["taskset", "-c", CORE] if pin else []
    out = subprocess.run(prefix + cmd, capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(f"{cmd[:3]} failed: {out.stdout[-500:]} {out.stderr[-2000:]}")
    return out.stdout


def parse(out, key):
    for tok in out.split():
        if tok.startswith(key + "="):
            return float(tok.split("=", 1)[1])
    raise ValueError(out)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    parts = sys.argv[2].split(",") if len(sys.argv) > 2 else ["gated_graph_temporal", "long_short_fusion", "division"]
    cores = os.cpu_count()
    sys.path.insert(0, str(HERE))
    from graph_st_panel import diffusion_panel

    with tempfile.TemporaryDirectory() as tmp:
        print(f"epochs {EPOCHS}; load average {os.getloadavg()[0]:.1f}")
        for profile in [p for p in ("gated_graph_temporal", "long_short_fusion") if p in parts]:
            N, T = SIZES[profile]
            panel = f"{tmp}/{profile}"
            os.makedirs(panel)
            indptr, indices, data, x = diffusion_panel(n=N, t=T, seed=11)
            x.astype(np.float64).tofile(f"{panel}/target.f64")
            rows = np.repeat(np.arange(N), np.diff(indptr))
            np.stack([rows, indices, data], axis=1).astype(np.float64).tofile(f"{panel}/edges.f64")
            naive = float(np.mean(np.abs(x[T - 1 - 24] - x[T - 1])))
            print(f"{profile}: panel {N} nodes x {T} steps, last row held out; seasonal-naive (lag 24) MAE "
                  f"{naive:.4f}")
            init = f"{tmp}/init_{profile}.json"
            Path(init).write_text(run([DRIVER, "init", profile, str(N), str(T), panel], False))
            meta = json.loads(Path(init).read_text())
            meta["nodes"] = N
            Path(init).write_text(json.dumps(meta))
            for pin in (True, False):
                threads = 1 if pin else cores
                best = {}
                for r in range(rounds):
                    ours = run([DRIVER, "time", profile, str(N), str(T), str(EPOCHS), str(threads), panel, "-"], pin)
                    peer = run([sys.executable, "-c", TORCH_FIT, str(HERE), init, profile, str(threads), str(EPOCHS),
                                f"{panel}/target.f64"], pin)
                    timings = {"ours": ours, "torch": peer}
                    if profile == "long_short_fusion":
                        ck = f"{tmp}/ck{threads}_{r}/fit.ckpt"
                        timings["ours_ckpt"] = run([DRIVER, "time", profile, str(N), str(T), str(EPOCHS),
                                                    str(threads), panel, ck], pin)
                        w = run([DRIVER, "ckpt-write", ck, "5"], pin)
                        best["write"] = min(best.get("write", float("inf")), parse(w, "write_s"))
                        best["writes"] = parse(w, "writes")
                    for k, out in timings.items():
                        best[k] = min(best.get(k, (float("inf"), 0.0)), (parse(out, "fit_s"), parse(out, "mae")))
                label = "1 core" if pin else f"{cores} cores"
                line = (f"{profile} {label}: ours {best['ours'][0]:.3f} s (MAE {best['ours'][1]:.4f}) | "
                        f"PyTorch loop {best['torch'][0]:.3f} s (MAE {best['torch'][1]:.4f}); "
                        f"time ratio {best['ours'][0] / best['torch'][0]:.3f}, MAE ratio "
                        f"{best['ours'][1] / best['torch'][1]:.3f}")
                if "ours_ckpt" in best:
                    # The difference of two noisy fits says little on a busy
                    # machine: the share is the writes' own time instead.
                    share = best["writes"] * best["write"] / best["ours_ckpt"][0]
                    line += (f"; with checkpoints {best['ours_ckpt'][0]:.3f} s, {best['writes']:.0f} writes of "
                             f"{best['write'] * 1e3:.2f} ms: write share {100 * share:.2f}%")
                print(line + f"; load average {os.getloadavg()[0]:.1f}", flush=True)

        P, E, NODES = 168, 4, 1000
        for pin in (True, False) if "division" in parts else ():
            ours = ref = float("inf")
            agree = True
            for r in range(rounds):
                out = run([DRIVER, "division", str(P), str(E), str(2 * P), str(NODES), str(100 + r)], pin)
                d = json.loads(out)
                Path(f"{tmp}/division.json").write_text(out)
                py = json.loads(run([sys.executable, "-c", DIVISION_REF, f"{tmp}/division.json", str(P), str(E)], pin))
                ours, ref = min(ours, d["seconds"]), min(ref, py["seconds"])
                agree = agree and py["groups"] == d["groups"]
            label = "1 core" if pin else f"{cores} cores"
            print(f"division P={P} N={NODES} {label}: ours {ours * 1e3:.1f} ms | NumPy/SciPy reference "
                  f"{ref * 1e3:.1f} ms: {ref / ours:.1f}x faster (goal 10x); groups equal: {agree}; "
                  f"load average {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
