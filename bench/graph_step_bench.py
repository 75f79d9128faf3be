"""Times the graph transformer step against the PyTorch model of the same
computation (bench/graph_step_model.py), float64, forward + backward of a
squared-error loss.

Each profile at N = 16, H = 16, 4 heads, T = 24, Z = 12, E = 4, K = 2,
P = 24, about 4 out-edges per node. Every measurement runs in its own
process (ours: bench_graph_step_driver time; PyTorch: this script with
--torch), rounds interleaved, minimum over rounds, with PyTorch on 1 thread
and on all cores (the step is single-threaded either way). Also reports the
tape's bytes per window against the bytes of the tensors PyTorch's autograd
saves for the backward pass.

Usage: bench/.venv/bin/python bench/graph_step_bench.py [build dir] [rounds]
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROFILES = ["gated_graph_temporal", "efficient_high_order", "long_short_fusion", "spatial_shift_graphon_mo_e",
            "heterogeneous_mo_e"]
SIZES = ["16", "16", "4", "24", "12", "4", "2", "24"]  # N H heads T Z E K P


def torch_run(case_path, threads, repeats):
    import torch

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import graph_step_model as model

    torch.set_num_threads(threads)
    case = json.loads(Path(case_path).read_text())
    targets = torch.tensor(case["targets"], dtype=torch.float64)
    best = 1e300
    saved = 0
    for r in range(repeats + 1):  # the first run warms the caches of the model
        params = torch.tensor(case["parameters"], dtype=torch.float64, requires_grad=True)
        sizes = []

        def pack(t):
            sizes.append(t.numel() * t.element_size())
            return t

        t0 = time.perf_counter()
        with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
            pred, _, _ = model.forward(case, params)
            loss = ((pred.reshape(-1) - targets) ** 2).sum()
        loss.backward()
        t1 = time.perf_counter()
        if r > 0:
            best = min(best, t1 - t0)
        saved = sum(sizes)
    print(f"torch_s={best:.6f} saved_bytes={saved}")


def parse(line):
    return {k: float(v) for k, v in (item.split("=") for item in line.split())}


def main():
    args = [a for a in sys.argv[1:]]
    build = Path(args[0]) if args else ROOT / "build"
    rounds = int(args[1]) if len(args) > 1 else 3
    driver = str(build / "bench" / "bench_graph_step_driver")
    cores = os.cpu_count() or 1
    results = {p: {"ours": 1e300, "torch1": 1e300, f"torch{cores}": 1e300} for p in PROFILES}
    cases = {}
    for p in PROFILES:
        path = build / "bench" / f"graph_step_case_{p}.json"
        path.write_text(subprocess.run([driver, "case", p, *SIZES], check=True, capture_output=True,
                                       text=True).stdout)
        cases[p] = path
    for _ in range(rounds):
        for p in PROFILES:
            ours = parse(subprocess.run([driver, "time", p, *SIZES, "1"], check=True, capture_output=True,
                                        text=True).stdout)
            results[p]["ours"] = min(results[p]["ours"], ours["record_s"] + ours["reverse_s"])
            results[p]["record"] = min(results[p].get("record", 1e300), ours["record_s"])
            results[p]["reverse"] = min(results[p].get("reverse", 1e300), ours["reverse_s"])
            results[p]["nodes"] = ours["nodes"]
            results[p]["tape_bytes"] = ours["tape_bytes"]
            for threads in (1, cores):
                out = subprocess.run([sys.executable, __file__, "--torch", str(cases[p]), str(threads), "1"],
                                     check=True, capture_output=True, text=True).stdout
                t = parse(out.strip().splitlines()[-1])
                results[p][f"torch{threads}"] = min(results[p][f"torch{threads}"], t["torch_s"])
                results[p]["saved_bytes"] = t["saved_bytes"]
    print(f"sizes N H heads T Z E K P = {' '.join(SIZES)}; {rounds} rounds; minimum per process")
    print(f"{'profile':28s} {'nodes':>10s} {'record s':>9s} {'reverse s':>9s} {'ours s':>8s} "
          f"{'torch1 s':>9s} {'ratio1':>7s} {f'torch{cores} s':>9s} {f'ratio{cores}':>7s} "
          f"{'tape MB':>8s} {'saved MB':>8s}")
    for p in PROFILES:
        r = results[p]
        print(f"{p:28s} {int(r['nodes']):10d} {r['record']:9.4f} {r['reverse']:9.4f} {r['ours']:8.4f} "
              f"{r['torch1']:9.4f} {r['ours'] / r['torch1']:7.2f} {r[f'torch{cores}']:9.4f} "
              f"{r['ours'] / r[f'torch{cores}']:7.2f} {r['tape_bytes'] / 1e6:8.1f} {r['saved_bytes'] / 1e6:8.2f}")
    print("ratio = ours / PyTorch (below 1: ours faster)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--torch":
        torch_run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
