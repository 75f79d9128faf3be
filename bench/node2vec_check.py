"""Cross-checks node2vec and the embedding table against independent
transcriptions and gensim.

- walks and alias draws bit for bit against a Python transcription (f32
  arithmetic through NumPy scalars, SplitMix64 in Python integers);
- link prediction on an SBM (1,000 nodes, 4 blocks, both directions, 10% of
  edges held out against as many non-edges): cosine AUC of our embeddings
  within 0.03 of gensim Word2Vec trained on our walks, both above 0.8;
- an exported table: hashlib.sha256 over the documented struct.pack stream
  gives our checksum, json.loads reads the file and every value's float32
  equals ours.

Usage: bench/.venv/bin/python bench/node2vec_check.py [build dir]
"""

import hashlib
import json
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node2vec_common import (ROOT, F, alias_table, cosine_auc, gensim_embed, next_u64, run_fit,  # noqa: E402
                             sample, sbm_link_split, walk)

BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
DRIVER = BUILD / "bench" / "bench_node2vec_driver"
failures = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        failures.append(name)


def main():
    # Alias draws.
    rng = np.random.default_rng(4)
    weights = rng.random(37).astype(np.float32) * 5
    weights[3] = 0
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        (d / "w.f32").write_bytes(weights.astype("<f4").tobytes())
        subprocess.run([str(DRIVER), "alias", str(d / "w.f32"), "99", "20000", str(d / "o.u32")], check=True)
        ours = np.frombuffer((d / "o.u32").read_bytes(), dtype="<u4")
    table = alias_table([F(x) for x in weights])
    state, ref = 99, []
    for _ in range(20000):
        state, k = sample(table, state)
        ref.append(k)
    check("alias draws bit-exact", list(ours) == ref)

    # SBM link prediction and the walks.
    n = 1000
    _, train, held, neg = sbm_link_split(n)
    _, emb, walks = run_fit(DRIVER, train, n, 1, walks=True)
    _, _, biased_walks = run_fit(DRIVER, train, n, 3, walks=True, pq=(0.25, 4.0))
    out = [[] for _ in range(n)]
    sets = [set() for _ in range(n)]
    for u, v in train.tolist():
        out[u].append((v, F(1.0)))
        sets[u].add(v)
        sets[v].add(u)
    seed = 0xA2B2C2D2E2F21234
    ref_walks = [walk(n, out, sets, 16, F(1.0), F(1.0), seed, i) for i in range(n * 8)]
    check("walks bit-exact (p = q = 1)", ref_walks == walks)
    biased = [walk(n, out, sets, 16, F(0.25), F(4.0), seed, i) for i in range(n * 8)]
    check("walks bit-exact (p = 0.25, q = 4)", biased == biased_walks)
    ours_auc = cosine_auc(emb, held.astype(np.int64), neg)
    gensim_auc = cosine_auc(gensim_embed(walks, n), held.astype(np.int64), neg)
    check("SBM link AUC", ours_auc > 0.8 and gensim_auc > 0.8 and abs(ours_auc - gensim_auc) <= 0.03,
          f"ours {ours_auc:.4f} gensim {gensim_auc:.4f}")

    # Table checksum and values.
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "t.json"
        ours_sum = subprocess.run([str(DRIVER), "export", "500", "8", str(path)], check=True,
                                  capture_output=True, text=True).stdout.strip()
        doc = json.loads(path.read_text())
        md = doc["metadata"]
        stream = md["artifact_type"].encode() + struct.pack("<I", md["artifact_version"]) + b"\0"
        stream += struct.pack("<QQ", md["dim"], md["row_count"]) + b"\x02" + bytes([md["fallback"]["params"]["parent_resolution"]])
        for row in sorted(doc["rows"], key=lambda r: r["id"]):
            stream += struct.pack("<Q", row["id"]) + struct.pack(f"<{len(row['values'])}f", *row["values"])
        check("table checksum = hashlib", hashlib.sha256(stream).hexdigest() == md["checksum"] == ours_sum)
        # The driver's rows: per row an id draw, then dim uniform draws.
        state, expected = 1, {}
        for _ in range(500):
            state, rid = next_u64(state)
            vals = []
            for _ in range(8):
                state, r = next_u64(state)
                vals.append(F((r >> 11) * 2.0**-53 * 2 - 1))
            expected[rid] = vals
        check("table values read back as our f32",
              all([F(v) for v in r["values"]] == expected[r["id"]] for r in doc["rows"]) and len(doc["rows"]) == 500)
    if failures:
        print("FAILED:", ", ".join(failures))
        sys.exit(1)


main()
