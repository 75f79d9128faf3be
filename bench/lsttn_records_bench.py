"""Speed of the graph transformer training records, through
bench/cpp/lsttn_records_driver.cpp:

  checkpoint  a training checkpoint whose state holds 2,000,000 parameters
              (three vectors: about 130 MB of compact text): writing the
              compact text and reading it back, in MB/s of that text,
              against json.dumps/json.loads and orjson.dumps/orjson.loads of
              the same document as Python objects;
  siphash     SipHash-1-3 of a 64 MiB buffer in GB/s against CPython's hash()
              of the same bytes (PYTHONHASHSEED=0: the same function), 1 core.

Each library runs in its own process with its default settings, rounds
interleaved, minimum over the rounds, on 1 core (taskset -c 0) and on all
cores (the records are written and read on one thread; the all-core figure
shows that nothing else interferes). Prints the ratio ours / peer in speed.

    make bench && python3 bench/lsttn_records_bench.py [rounds]
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build", "bench", "bench_lsttn_records_driver")
PARAMS = 2_000_000
SIP_BYTES = 64 << 20

PEER = r"""
import json, sys, time
lib, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, encoding="utf-8") as f:
    text = f.read()
if lib == "orjson":
    import orjson
    loads, dumps = orjson.loads, orjson.dumps
else:
    loads, dumps = json.loads, lambda v: json.dumps(v, separators=(",", ":"))
value = loads(text)
w = r = float("inf")
for _ in range(rounds):
    t0 = time.perf_counter(); dumps(value); w = min(w, time.perf_counter() - t0)
    t0 = time.perf_counter(); loads(text); r = min(r, time.perf_counter() - t0)
print(w, r)
"""

SIP_PEER = r"""
import sys, time
data = b"\x5a" * int(sys.argv[1]); best = float("inf")
for _ in range(int(sys.argv[2])):
    b = bytes(bytearray(data))  # hash() of bytes is cached per object: hash a fresh one
    t0 = time.perf_counter(); hash(b); best = min(best, time.perf_counter() - t0)
print(best)
"""


def run(cmd, pin):
    prefix = ["taskset", "-c", "0"] if pin else []
    return subprocess.run(prefix + cmd, capture_output=True, text=True, check=True).stdout.split()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    env_py = sys.executable
    try:
        import orjson  # noqa: F401
        peers = ["json", "orjson"]
    except ImportError:
        peers = ["json"]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "checkpoint.json")
        for pin in (True, False):
            best = {}
            size = 0
            for _ in range(rounds):
                w, r, size = run([DRIVER, "bench-checkpoint", str(PARAMS), "1", path], pin)
                size = int(size)
                best["ours_w"] = min(best.get("ours_w", 9e9), float(w))
                best["ours_r"] = min(best.get("ours_r", 9e9), float(r))
                for lib in peers:
                    pw, pr = run([env_py, "-c", PEER, lib, path, "1"], pin)
                    best[lib + "_w"] = min(best.get(lib + "_w", 9e9), float(pw))
                    best[lib + "_r"] = min(best.get(lib + "_r", 9e9), float(pr))
            mb = size / 1e6
            label = "1 core" if pin else f"{os.cpu_count()} cores"
            print(f"checkpoint {PARAMS} parameters, {mb:.0f} MB text, {label}:")
            for op in ("w", "r"):
                ours = mb / best["ours_" + op]
                line = f"  {'write' if op == 'w' else 'read '} ours {ours:8.1f} MB/s"
                for lib in peers:
                    peer = mb / best[lib + "_" + op]
                    line += f" | {lib} {peer:8.1f} MB/s (ratio {ours / peer:.2f})"
                print(line)
        env = dict(os.environ, PYTHONHASHSEED="0")
        ours = peer = float("inf")
        for _ in range(rounds):
            ours = min(ours, float(run([DRIVER, "bench-siphash", str(SIP_BYTES), "3"], True)[0]))
            peer = min(peer, float(subprocess.run(["taskset", "-c", "0", env_py, "-c", SIP_PEER, str(SIP_BYTES), "3"],
                                                  capture_output=True, text=True, check=True, env=env).stdout))
        gb = SIP_BYTES / 1e9
        print(f"siphash 64 MiB, 1 core: ours {gb / ours:.2f} GB/s | CPython hash() {gb / peer:.2f} GB/s "
              f"(ratio {peer / ours:.2f})")


if __name__ == "__main__":
    main()
