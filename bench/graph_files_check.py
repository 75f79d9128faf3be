"""Cross-check of the graph model files against Python's json module, on
seeded DCRNN, GraphWaveNet and propagation-delay records of 50 nodes x 500
steps written by bench/cpp/graph_files_driver.cpp:

  * json.loads accepts every file and every to_json text;
  * every float of the record reads back bit for bit;
  * the file equals json.dumps(json.loads(t), indent=2, ensure_ascii=False)
    and the text json.dumps(..., separators=(",", ":"), ensure_ascii=False),
    once number spellings are normalised (Python writes 1e-05 where the
    files write 0.00001, and 1.5e-07 where they write 1.5e-7).

    make bench && python3 bench/graph_files_check.py
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build", "bench", "bench_graph_files_driver")
NUMBER = re.compile(r'"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?')


def normalise(text):
    """Every float token in one spelling (Python's repr); strings kept."""
    def one(m):
        tok = m.group(0)
        if tok.startswith('"'):
            return tok
        if any(c in tok for c in ".eE"):
            return repr(float(tok))
        return tok
    return NUMBER.sub(one, text)


def floats_in_order(value, out):
    if isinstance(value, float):
        out.append(value)
    elif isinstance(value, list):
        for v in value:
            floats_in_order(v, out)
    elif isinstance(value, dict):
        for v in value.values():
            floats_in_order(v, out)
    return out


def check(base):
    failures = []
    with open(base + ".json", encoding="utf-8") as f:
        file_text = f.read()
    with open(base + ".txt", encoding="utf-8") as f:
        compact = f.read()
    with open(base + ".bin", "rb") as f:
        raw = f.read()
    expected = struct.unpack("<%dd" % (len(raw) // 8), raw)
    for name, text in (("file", file_text), ("text", compact)):
        value = json.loads(text)
        got = floats_in_order(value, [])
        if len(got) != len(expected):
            failures.append(f"{name}: {len(got)} floats, expected {len(expected)}")
        elif any(struct.pack("<d", a) != struct.pack("<d", b) for a, b in zip(got, expected)):
            failures.append(f"{name}: a float differs in its bits")
    value = json.loads(file_text)
    if normalise(file_text) != normalise(json.dumps(value, indent=2, ensure_ascii=False)):
        failures.append("file differs from json.dumps(indent=2)")
    if normalise(compact) != normalise(json.dumps(value, separators=(",", ":"), ensure_ascii=False)):
        failures.append("text differs from json.dumps(separators)")
    return failures, len(expected)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "graph")
        subprocess.run([DRIVER, "gen", "50", "500", "20261214", out], check=True)
        bad = 0
        for kind in ("dcrnn", "gwn", "delay"):
            failures, n = check(f"{out}.{kind}")
            status = "ok" if not failures else "; ".join(failures)
            print(f"{kind:6s} {n:6d} floats: {status}")
            bad += bool(failures)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
