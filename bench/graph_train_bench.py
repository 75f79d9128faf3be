"""Times the graph transformer's training units against PyTorch.

Supervised step per profile (N = 16, H = 16, 4 heads, T = 24, Z = 12,
E = 4, K = 2, P = 24): ours is bench_graph_train_driver step (record, loss,
reverse pass, Adam on the CPU); PyTorch is bench/graph_step_model.py's
float64 model of the same step (case files of bench_graph_step_driver),
its squared error, backward and one torch.optim.Adam step.

Frozen cache:
The cache of 200 nodes x 56 patches (H = 16, 4 heads, patch width 1): ours
is bench_graph_train_driver cache (one pool task per node, f64, no tape);
PyTorch runs the same patch embedding and four
torch.nn.TransformerEncoderLayer(dropout=0.0, norm_first=False) over the
200 nodes as one batch, eval mode without autograd, in float64 and float32.
LSTTN batch: one supervised batch of 32 windows of the long_short_fusion
profile at the step's sizes (N = 16, H = 16, 4 heads, L = 24, Z = 12, E = 4,
K = 2, P = 24) against its frozen cache: ours is bench_graph_train_driver
batch (the window losses and gradients mapped over the pool, summed in
window order); PyTorch runs graph_lsttn_model.py's window loss for the 32
windows in one autograd graph and one backward pass, float64 (the replica is
written in float64 only, so no float32 figure). Reported on 1 core and on
all cores, with our scaling between the two.

Every measurement runs in its own process, rounds interleaved, minimum over
rounds, on 1 core (taskset, torch on 1 thread) and on all cores.

Usage: bench/.venv/bin/python bench/graph_train_bench.py [build dir] [rounds]
"""

import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NODES, PATCHES, HIDDEN, HEADS = 200, 56, 16, 4
PROFILES = ["gated_graph_temporal", "efficient_high_order", "spatial_shift_graphon_mo_e", "heterogeneous_mo_e"]
SIZES = ["16", "16", "4", "24", "12", "4", "2", "24"]  # N H heads T Z E K P
BATCH = 32
TORCH_LIMIT = 120  # seconds for one torch batch process


def torch_step(case_path, threads, repeats):
    import json

    import torch

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import graph_step_model as model

    torch.set_num_threads(threads)
    case = json.loads(Path(case_path).read_text())
    params = torch.tensor(case["parameters"], dtype=torch.float64, requires_grad=True)
    opt = torch.optim.Adam([params], lr=0.01, weight_decay=1e-5)
    best = 1e300
    for _ in range(repeats + 1):
        t0 = time.perf_counter()
        pred, _, _ = model.forward(case, params)
        loss = ((pred - 0.5) ** 2).mean()
        opt.zero_grad()
        loss.backward()
        opt.step()
        best = min(best, time.perf_counter() - t0)
    print(f"torch_s={best:.6f}")


def torch_run(dtype_name, threads, repeats):
    import torch

    torch.set_num_threads(threads)
    dtype = getattr(torch, dtype_name)
    torch.manual_seed(0)
    layers = [
        torch.nn.TransformerEncoderLayer(HIDDEN, HEADS, dim_feedforward=4 * HIDDEN, dropout=0.0,
                                         activation="relu", norm_first=False, batch_first=True).to(dtype).eval()
        for _ in range(4)
    ]
    embed = torch.nn.Linear(1, HIDDEN).to(dtype)
    positions = torch.randn(PATCHES, HIDDEN, dtype=dtype)
    series = torch.randn(NODES, PATCHES, 1, dtype=dtype)
    best = 1e300
    with torch.no_grad():
        for _ in range(repeats + 1):
            t0 = time.perf_counter()
            x = (embed(series) + positions) * HIDDEN**0.5
            for layer in layers:
                x = layer(x)
            best = min(best, time.perf_counter() - t0)
    print(f"torch_s={best:.6f}")


def torch_batch(case_path, threads, repeats):
    import json

    import numpy as np
    import torch

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import graph_lsttn_model as model

    torch.set_num_threads(threads)
    case = json.loads(Path(case_path).read_text())
    n, z, h = case["nodes"], case["horizons"], case["hidden"]
    rng = np.random.default_rng(3)
    series = rng.uniform(-2, 2, (len(case["window"]) + z + BATCH, n))
    cache = torch.tensor(rng.uniform(-1, 1, (len(case["window"]), n, h)), dtype=torch.float32).to(torch.float64)
    ones = [[1.0] * n] * z
    windows = [
        dict(case, profile="long_short_fusion", window=series[o : o + len(case["window"])].tolist(), window_start=o,
             training=True, cache=cache, loss_targets=series[o + len(case["window"]) :][:z].tolist(), weights=ones,
             active=[[True] * n] * z, imputed=[[False] * n] * z, owner=[True] * n, target_scale=1.0)
        for o in range(BATCH)
    ]
    params = torch.tensor(case["parameters"], dtype=torch.float64, requires_grad=True)
    best = 1e300
    for _ in range(repeats + 1):
        t0 = time.perf_counter()
        loss = sum(model.window_loss(w, params) for w in windows) / BATCH
        params.grad = None
        loss.backward()
        best = min(best, time.perf_counter() - t0)
    print(f"torch_s={best:.6f}")


def parse(out, key):
    for part in out.split():
        if part.startswith(key + "="):
            return float(part.split("=")[1])
    raise RuntimeError(out)


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    driver = str(build / "bench" / "bench_graph_train_driver")
    cores = os.cpu_count()
    best = {}
    step_driver = str(build / "bench" / "bench_graph_step_driver")
    cases = {}
    for p in PROFILES:
        path = build / "bench" / f"graph_train_case_{p}.json"
        path.write_text(subprocess.run([step_driver, "case", p, *SIZES], check=True, capture_output=True,
                                       text=True).stdout)
        cases[p] = path
    fusion_case = build / "bench" / "graph_train_case_long_short_fusion.json"
    fusion_case.write_text(subprocess.run([step_driver, "case", "long_short_fusion", *SIZES], check=True,
                                          capture_output=True, text=True).stdout)
    for _ in range(rounds):
        for p in PROFILES:
            out = subprocess.run(["taskset", "-c", "0", driver, "step", p, *SIZES, "2"], check=True,
                                 capture_output=True, text=True).stdout
            best[(p, "ours")] = min(best.get((p, "ours"), 1e300), parse(out, "step_s"))
            for threads in (1, cores):
                pin = ["taskset", "-c", "0"] if threads == 1 else []
                out = subprocess.run(pin + [sys.executable, __file__, "--torch-step", str(cases[p]), str(threads), "1"],
                                     check=True, capture_output=True, text=True).stdout
                best[(p, threads)] = min(best.get((p, threads), 1e300), parse(out, "torch_s"))
        for threads in (1, cores):
            pin = ["taskset", "-c", "0"] if threads == 1 else []
            out = subprocess.run(pin + [driver, "cache", str(NODES), str(PATCHES), str(HIDDEN), "3"], check=True,
                                 capture_output=True, text=True).stdout
            key = ("ours", threads)
            best[key] = min(best.get(key, 1e300), parse(out, "cache_s"))
            for dtype in ("float64", "float32"):
                out = subprocess.run(pin + [sys.executable, __file__, "--torch", dtype, str(threads), "3"],
                                     check=True, capture_output=True, text=True).stdout
                key = (dtype, threads)
                best[key] = min(best.get(key, 1e300), parse(out, "torch_s"))
            out = subprocess.run(pin + [driver, "batch", SIZES[0], SIZES[1], SIZES[3], str(BATCH), str(threads), "2"],
                                 check=True, capture_output=True, text=True).stdout
            best[("batch", threads)] = min(best.get(("batch", threads), 1e300), parse(out, "batch_s"))
            # torch's pool of small operations can crawl on a busy machine;
            # past the limit the figure is reported as a bound.
            try:
                out = subprocess.run(pin + [sys.executable, __file__, "--torch-batch", str(fusion_case), str(threads),
                                            "1"], check=True, capture_output=True, text=True, timeout=TORCH_LIMIT).stdout
                seconds = parse(out, "torch_s")
            except subprocess.TimeoutExpired:
                seconds = float(TORCH_LIMIT)
            best[("torch_batch", threads)] = min(best.get(("torch_batch", threads), 1e300), seconds)
    print(f"supervised step, sizes N H heads T Z E K P = {' '.join(SIZES)} (ours single-threaded)")
    for p in PROFILES:
        ours = best[(p, "ours")]
        print(f"  {p:28s} ours {ours * 1e3:9.2f} ms; torch f64 1 core {best[(p, 1)] * 1e3:9.2f} ms "
              f"(ratio {ours / best[(p, 1)]:.2f}); {cores} cores {best[(p, cores)] * 1e3:9.2f} ms "
              f"(ratio {ours / best[(p, cores)]:.2f})")
    print(f"frozen cache {NODES} nodes x {PATCHES} patches, H={HIDDEN}, {HEADS} heads")
    for threads in (1, cores):
        ours = best[("ours", threads)]
        print(f"  {threads:>2} core(s): ours {ours * 1e3:.2f} ms; "
              f"torch f64 {best[('float64', threads)] * 1e3:.2f} ms (ratio {ours / best[('float64', threads)]:.2f}); "
              f"torch f32 {best[('float32', threads)] * 1e3:.2f} ms (ratio {ours / best[('float32', threads)]:.2f})")
    print(f"LSTTN batch of {BATCH} windows (N={SIZES[0]}, H={SIZES[1]}, L={SIZES[3]}, Z={SIZES[4]}), frozen cache")
    for threads in (1, cores):
        ours, peer = best[("batch", threads)], best[("torch_batch", threads)]
        bound = ">= " if peer >= TORCH_LIMIT else ""
        print(f"  {threads:>2} core(s): ours {ours * 1e3:.2f} ms; torch f64 {bound}{peer * 1e3:.2f} ms "
              f"(ratio {'<= ' if bound else ''}{ours / peer:.2f})")
    print(f"  ours {best[('batch', 1)] / best[('batch', cores)]:.2f}x faster on {cores} cores than on 1; "
          f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--torch-step":
        torch_step(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--torch-batch":
        torch_batch(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--torch":
        torch_run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
