"""Speed of the sequence tools against the NumPy references of
bench/sequence_reference.py (what a user would otherwise write): EKF, UKF
and RTS on 100,000 rows; Viterbi and the posterior mean on 500 rows x 1,000
reference points. Each side runs in its own process, rounds interleaved,
minimum over the rounds, on 1 core (taskset) and on all cores; prints the
time ratio and the largest difference of the results.

    make bench-build && bench/.venv/bin/python bench/sequence_bench.py [rounds]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from sequence_reference import Curve, filter_sequence, posterior_mean, run_driver, viterbi


def filter_problem(rows=100_000, seed=3):
    rng = np.random.default_rng(seed)
    grid = np.linspace(0.0, 5000.0, 2001)
    sig = np.sin(grid * 0.01) * 20.0 + grid * 0.05
    positions = np.cumsum(rng.uniform(0.5, 1.5, rows))
    walk = 1.0 + np.cumsum(rng.normal(0.04, 0.01, rows))
    known = rows - rows // 10
    targets = np.interp(walk[:known], grid, sig) + rng.normal(0, 0.2, known)
    rs = [{"row_id": f"r{i}", "position": float(positions[i])} for i in range(rows)]
    for i in range(known):
        rs[i]["target"] = float(targets[i])
    return {"series": {"series_id": "s", "rows": rs}, "reference": {"axis": grid.tolist(), "signal": sig.tolist()},
            "config": None}


def path_problem(rows=500, points=1000, seed=4):
    rng = np.random.default_rng(seed)
    grid = np.linspace(0.0, 100.0, points)
    sig = np.sin(grid * 0.2) * 3.0 + grid * 0.1
    walk = np.cumsum(rng.normal(0.2, 0.05, rows))
    known = rows - rows // 10
    targets = np.interp(walk[:known], grid, sig) + rng.normal(0, 0.3, known)
    rs = [{"row_id": f"r{i}", "position": float(i)} for i in range(rows)]
    for i in range(known):
        rs[i]["target"] = float(targets[i])
    return {"series": {"series_id": "s", "rows": rs}, "reference": {"axis": grid.tolist(), "signal": sig.tolist()},
            "config": {"emission_scale": 1.0, "student_t_df": 4.0, "transition_penalty": 0.5,
                       "smoothness_penalty": 0.2, "start_axis": None, "start_penalty": 0.0}}


def reference_run(problem_path, op):
    """In a child process: the NumPy reference's time and result."""
    with open(problem_path) as f:
        problem = json.load(f)
    rows = problem["series"]["rows"]
    ref = problem["reference"]
    start = time.perf_counter()
    if op in ("ekf", "ukf", "rts"):
        out, _ = filter_sequence(rows, Curve(ref["axis"], ref["signal"]), problem["config"],
                                 unscented=op == "ukf", smooth=op == "rts")
        axes = [r[0] for r in out]
    elif op == "viterbi":
        axes, _, _ = viterbi(rows, ref["axis"], ref["signal"], problem["config"])
    else:
        axes, _ = posterior_mean(rows, ref["axis"], ref["signal"], problem["config"])
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "axes": [float(a) for a in axes]}))


def run_reference(problem_path, op, cpus):
    cmd = [sys.executable, os.path.abspath(__file__), "--reference", problem_path, op]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    reply = json.loads(out)
    return reply["seconds"], reply["axes"]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    problems = {"filters": filter_problem(), "paths": path_problem()}
    ops = [("ekf", "filters"), ("ukf", "filters"), ("rts", "filters"), ("viterbi", "paths"), ("posterior", "paths")]
    paths = {}
    for name, problem in problems.items():
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(problem, f)
            paths[name] = f.name
    print(f"{'operation':10s} {'cores':>5s} {'ostrel s':>10s} {'numpy s':>10s} {'ratio':>8s} {'max |d axis|':>12s}")
    try:
        for cpus, label in (("0", "1"), (None, "all")):
            for op, which in ops:
                ours, theirs, gap = [], [], 0.0
                for _ in range(rounds):
                    s, result = run_driver(problems[which], op, repeats=1, cpus=cpus)
                    ours.append(s)
                    t, axes = run_reference(paths[which], op, cpus)
                    theirs.append(t)
                    mine = [p.get("predicted_axis", p.get("axis")) for p in result["points"]]
                    gap = max(gap, float(np.max(np.abs(np.array(mine) - np.array(axes)))))
                print(f"{op:10s} {label:>5s} {min(ours):10.4f} {min(theirs):10.4f} {min(theirs) / min(ours):7.1f}x"
                      f" {gap:12.2e}", flush=True)
    finally:
        for p in paths.values():
            os.unlink(p)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--reference":
        reference_run(sys.argv[2], sys.argv[3])
    else:
        main()
