"""Runs an identity script's worker once per build, each in its own process
with that build first on the path, and reports the results that differ."""
import json
import os
import subprocess
import sys
import tempfile


def compare_builds(script, base, new, worker_args, label=""):
    """worker_args(tmp_dir) gives the arguments after --worker; the worker
    prints its results as one JSON object on its last line."""
    outs = []
    for path in (base, new):
        path = os.path.abspath(path)
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, OSTREL_IDENTITY_PYTHONPATH=path,
                       PYTHONPATH=os.pathsep.join(p for p in (path, os.environ.get("PYTHONPATH")) if p))
            out = subprocess.run([sys.executable, os.path.abspath(script), "--worker", *worker_args(tmp)], env=env,
                                 check=True, capture_output=True, text=True).stdout
            outs.append(json.loads(out.strip().splitlines()[-1]))
    a, b = outs
    differing = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
    for k in differing:
        print(f"DIFFERS {k}: {a.get(k)} vs {b.get(k)}")
    print(f"{len(a)} results compared{label}; {len(differing)} differ")
    sys.exit(1 if differing else 0)


def sectioned_main(script, all_sections, run_cases):
    """The command line of a sectioned check: as a worker, run_cases(tmp_dir,
    sections) with the build under test first on the path, its results
    printed as JSON; otherwise compare the two builds over the sections
    named (all by default)."""
    if len(sys.argv) >= 3 and sys.argv[1] == "--worker":
        sys.path.insert(0, os.environ["OSTREL_IDENTITY_PYTHONPATH"])
        print(json.dumps(run_cases(sys.argv[2], sys.argv[3:])))
        return
    sections = sys.argv[3:] or all_sections
    compare_builds(script, sys.argv[1], sys.argv[2], lambda tmp: [tmp, *sections], f" ({', '.join(sections)})")
