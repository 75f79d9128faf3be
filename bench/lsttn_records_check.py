"""Cross-check of the graph transformer records against CPython, through
bench/cpp/lsttn_records_driver.cpp:

  * SipHash-1-3: 10,000 random byte strings of 1 to 4,096 bytes, plain and
    length-prefixed, against hash() of the same bytes under PYTHONHASHSEED=0
    (masked to 64 bits; CPython hashes b"" to 0 and reports -1 as -2, so
    those are skipped), and "abc" length-prefixed;
  * value texts: a configuration given with its members in random orders
    gives json.dumps(v, sort_keys=True, separators=(",", ":"),
    ensure_ascii=False) once number spellings are normalised, and the same
    fingerprint in two processes;
  * every record and report text (a state of 10^6 parameters with and
    without ranges, checkpoint, round, shared state, model, the five
    reports) is accepted by json.loads and equals its json.dumps after the
    same normalisation.

    make bench && python3 bench/lsttn_records_check.py
"""
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build", "bench", "bench_lsttn_records_driver")
NUMBER = re.compile(r'"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?')
MASK = (1 << 64) - 1


def normalise(text):
    """Every float token in Python's repr spelling; strings kept."""
    def one(m):
        tok = m.group(0)
        if tok.startswith('"'):
            return tok
        if any(c in tok for c in ".eE"):
            return repr(float(tok))
        return tok
    return NUMBER.sub(one, text)


def cpython_hashes(blobs):
    """hash() of each blob in a child with PYTHONHASHSEED=0."""
    code = ("import sys, struct\n"
            "data = sys.stdin.buffer.read(); at = 0; out = []\n"
            "while at < len(data):\n"
            "    n, = struct.unpack_from('<I', data, at); b = data[at + 4:at + 4 + n]; at += 4 + n\n"
            "    out.append(str(hash(b) & ((1 << 64) - 1)))\n"
            "print('\\n'.join(out))\n")
    env = dict(os.environ, PYTHONHASHSEED="0")
    payload = b"".join(struct.pack("<I", len(b)) + b for b in blobs)
    res = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True, env=env, check=True)
    return [int(x) for x in res.stdout.split()]


def check_siphash(tmp, failures):
    rng = random.Random(20261214)
    blobs = [rng.randbytes(rng.randint(1, 4096)) for _ in range(10_000)]
    prefixed = [struct.pack("<Q", len(b)) + b for b in blobs]
    path = os.path.join(tmp, "blobs.bin")
    with open(path, "wb") as f:
        f.write(b"".join(struct.pack("<I", len(b)) + b for b in blobs + [b"abc"]))
    out = subprocess.run([DRIVER, "siphash", path], capture_output=True, text=True, check=True).stdout.split("\n")
    ours = [tuple(int(x) for x in line.split()) for line in out if line]
    plain = cpython_hashes(blobs)
    pref = cpython_hashes(prefixed)
    skipped = 0
    for i, (p, q) in enumerate(zip(plain, pref)):
        for name, want, got in (("plain", p, ours[i][0]), ("prefixed", q, ours[i][1])):
            if want == MASK - 1:  # CPython's -2 may stand for -1
                skipped += 1
                continue
            if want != got:
                failures.append(f"siphash {name} of blob {i} ({len(blobs[i])} bytes): {got} != {want}")
    if ours[-1][1] != 5378393838603134665:
        failures.append(f"shard_content_hash('abc') = {ours[-1][1]}")
    print(f"siphash: {len(blobs)} strings x 2 forms against CPython hash(), {skipped} skipped")


CONFIG = {"profile": "long_short_fusion", "lookback": 12, "hidden_size": 16, "attention_heads": 4,
          "graph_order": 2, "experts": 3, "periodicity": 288, "recent_window": 6, "epochs": 80,
          "learning_rate": 1e-5, "weight_decay": 0.0, "batch_size": 32,
          "backend": {"requested": "auto", "selected": "cpu", "available": ["cpu", "webgpu"]}}


def check_value_texts(failures):
    rng = random.Random(7)
    seen = set()
    for trial in range(4):
        keys = list(CONFIG)
        rng.shuffle(keys)
        backend_keys = list(CONFIG["backend"])
        rng.shuffle(backend_keys)
        cfg = {k: ({b: CONFIG["backend"][b] for b in backend_keys} if k == "backend" else CONFIG[k]) for k in keys}
        out = subprocess.run([DRIVER, "config-text"], input=json.dumps(cfg), capture_output=True, text=True,
                             check=True).stdout.split("\n")
        text, fingerprint = out[0], int(out[1])
        want = json.dumps(CONFIG, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        if normalise(text) != normalise(want):
            failures.append(f"config value text {text!r} != {want!r}")
        seen.add(fingerprint)
    if len(seen) != 1:
        failures.append(f"configurations in different orders gave fingerprints {seen}")
    print(f"value texts: 4 member orders in 4 processes, one fingerprint {seen}")


def check_records(tmp, failures):
    subprocess.run([DRIVER, "records", tmp, "1000000"], check=True)
    names = ["state", "state_ranges", "checkpoint", "round", "shared", "model", "architecture", "inventory",
             "telemetry", "edges", "conformal"]
    for name in names:
        with open(os.path.join(tmp, name + ".json"), encoding="utf-8") as f:
            text = f.read()
        try:
            value = json.loads(text)
        except ValueError as e:
            failures.append(f"{name}: json.loads refused: {e}")
            continue
        again = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        if normalise(text) != normalise(again):
            failures.append(f"{name}: text differs from json.dumps of its json.loads")
        if name == "state" and "local_parameter_ranges" in value:
            failures.append("state without ranges names local_parameter_ranges")
        if name == "state_ranges" and value.get("local_parameter_ranges") != [[0, 500000], [1000000, 1500000]]:
            failures.append("state ranges did not survive")
        if name == "checkpoint" and value["epoch_fingerprint"] != MASK:
            failures.append("checkpoint fingerprint is not the full 64-bit value")
    print(f"records: {len(names)} texts accepted and round-tripped by Python's json")


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        check_siphash(tmp, failures)
        check_value_texts(failures)
        check_records(tmp, failures)
    for f in failures[:20]:
        print("FAIL", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
