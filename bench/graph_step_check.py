"""Cross-checks the graph transformer step against a PyTorch float64 model.

Runs build/bench/bench_graph_step_driver check and compares, per case (every
profile on small graphs with and without self loops and empty rows, T = 1,
unequal heads, missing seasonal patches, a frozen cache, training dropout and
an excluded expert), the step's predictions, routing and node states with
bench/graph_step_model.py, and the reverse pass of a squared-error loss
(tape_gradient) with torch.autograd, both to 1e-9 relative; the hop tables
against scipy.sparse.csgraph exactly.

Usage: bench/.venv/bin/python bench/graph_step_check.py [build dir] [--fixture=out.inc]
"""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import torch
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import shortest_path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import graph_step_model as model  # noqa: E402

torch.set_default_dtype(torch.float64)
ROOT = Path(__file__).resolve().parent.parent
args = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = Path(args[0]) if args else ROOT / "build"

worst = {}
failures = []


def record(name, ours, ref, tol=1e-9):
    ours = np.asarray(ours, dtype=np.float64).ravel()
    ref = np.asarray(ref, dtype=np.float64).ravel()
    if ours.shape != ref.shape:
        failures.append(f"{name}: shape {ours.shape} vs {ref.shape}")
        return
    scale = max(np.max(np.abs(ref)) if ref.size else 0.0, 1e-300)
    err = np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-3 * scale)
    e = float(np.max(err)) if err.size else 0.0
    key = name.split(" ")[0].split(":")[1] + " " + name.split(" ")[-1]
    worst[key] = max(worst.get(key, 0.0), e)
    if not e <= tol:
        failures.append(f"{name}: relative error {e:.3e} above {tol:g}")


def scipy_hops(case):
    n = case["nodes"]
    m = csr_matrix((np.ones(len(case["indices"])), case["indices"], case["indptr"]), shape=(n, n))
    d = shortest_path(m, directed=True, unweighted=True)
    return [[model.UNREACHABLE if np.isinf(x) else int(x) for x in row] for row in d]


# The first case of every profile and the frozen-cache case: the C++ tests
# rebuild them from the driver's seeds and compare with these values.
FIXTURE_CASES = [0, 3, 6, 9, 12, 15]


def fixture_entry(k, case, pred, states, grad):
    g = grad.numpy()
    nonzero = np.flatnonzero(g)
    probes = nonzero[np.linspace(0, len(nonzero) - 1, 24).astype(int)] if len(nonzero) else []
    fmt = lambda v: ", ".join(f"{x:.17g}" for x in v)  # noqa: E731
    return (
        f"    {{{k}, \"{case['profile']}\",\n"
        f"     {{{fmt(pred.detach().numpy().ravel())}}},\n"
        f"     {{{fmt(states.detach().numpy().ravel())}}},\n"
        f"     {{{', '.join(str(int(i)) for i in probes)}}},\n"
        f"     {{{fmt(g[probes])}}}}},\n"
    )


def main():
    out = subprocess.run([str(BUILD / "bench" / "bench_graph_step_driver"), "check"], check=True,
                         capture_output=True, text=True).stdout
    cases = json.loads(out)["cases"]
    fixture = []
    for k, case in enumerate(cases):
        label = f"case{k}:{case['profile']}"
        if case["hops"] != scipy_hops(case):
            failures.append(f"{label}: hop table differs from scipy")
        params = torch.tensor(case["parameters"], requires_grad=True)
        pred, routing, states = model.forward(case, params)
        record(f"{label} predictions", case["predictions"], pred.detach().numpy())
        record(f"{label} node_states", case["node_states"], states.detach().numpy())
        if routing or case["routing"]:
            record(f"{label} routing", case["routing"], torch.stack(routing).detach().numpy())
        targets = torch.tensor(case["targets"]).view(pred.shape)
        loss = ((pred - targets) ** 2).sum()
        record(f"{label} loss", [case["loss"]], [loss.item()])
        (grad,) = torch.autograd.grad(loss, params)
        record(f"{label} gradient", case["gradient"], grad.numpy())
        if k in FIXTURE_CASES:
            fixture.append(fixture_entry(k, case, pred, states, grad))
    fixture_path = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--fixture=")), None)
    if fixture_path:
        Path(fixture_path).write_text(
            "// Written by bench/graph_step_check.py --fixture=...: the PyTorch model's\n"
            "// predictions, node states and loss gradient at 24 parameters for cases of\n"
            "// bench_graph_step_driver check (rebuilt from their seeds by step_test.cpp).\n"
            + "".join(fixture)
        )
    for name, e in sorted(worst.items()):
        print(f"{name:40s} worst relative error {e:.2e}")
    print(f"{len(cases)} cases")
    if failures:
        print("FAILED:")
        for f in failures:
            print("  " + f)
        sys.exit(1)
    print("all within 1e-9")


if __name__ == "__main__":
    main()
