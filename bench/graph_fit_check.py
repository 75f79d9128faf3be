"""Cross-checks the graph transformer's fit orchestration through
bench_graph_fit_driver.

- SipHash-1-3 (zero keys) over random messages of lengths 0-64 against
  CPython's hash() of bytes with PYTHONHASHSEED=0 (masked to 64 bits; the
  empty message, which CPython hashes to 0, against a pure-Python SipHash
  that is first checked against hash() on lengths 1-64).
- Every fingerprint: the texts rebuilt here from the frame, configuration
  and identity (keys sorted, floats spelled "2.5e16"/"1e-6"/"0.00001") and
  their digests; the frame content hash from its fields packed with struct.
- The spatial-shift division against brute force over every division into
  K groups for P <= 8, with Kendall's tau from scipy.stats.kendalltau (the
  ranks are permutations, so tau-a = tau-b).
- The LSTTN learning-rate halving, the zeroed encoder and shared ranges and
  the clipping at 3.0 against NumPy.
- A tiny LSTTN fit killed with SIGKILL after supervised batch 3 and run
  again: its first new progress line reports running total 4 and its
  parameters equal an uninterrupted run's bit for bit; a changed learning
  rate or a version-2 file is refused; a reader polling the checkpoint
  during a fit always parses it.

Usage: python3 bench/graph_fit_check.py [build dir]
"""

import itertools
import json
import os
import random
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
from decimal import Decimal
from pathlib import Path

import numpy as np
from scipy.stats import kendalltau

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
DRIVER = str(BUILD / "bench" / "bench_graph_fit_driver")
MASK = (1 << 64) - 1
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what)


def driver(*args, stdin=None):
    return subprocess.run([DRIVER, *map(str, args)], input=stdin, capture_output=True, text=True, check=False)


# ---------------------------------------------------------------- SipHash


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data: bytes) -> int:
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd(v0, v1, v2, v3):
        v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
        return v0, v1, v2, v3

    n = len(data)
    for i in range(0, n - n % 8, 8):
        m = int.from_bytes(data[i : i + 8], "little")
        v3 ^= m
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
        v0 ^= m
    last = int.from_bytes(data[n - n % 8 :], "little") | ((n & 0xFF) << 56)
    v3 ^= last
    v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def oracle(data: bytes) -> int:
    """CPython's hash() of bytes with PYTHONHASHSEED=0 (0 for b"")."""
    h = hash(data) & MASK
    return h


def content_hash(text: bytes) -> int:
    return siphash13(struct.pack("<Q", len(text)) + text)


def check_siphash():
    assert os.environ.get("PYTHONHASHSEED") == "0", "run with PYTHONHASHSEED=0"
    rng = random.Random(7)
    messages = [bytes(rng.randrange(256) for _ in range(n)) for n in range(65)]
    for m in messages[1:]:
        py = oracle(m)
        mine = siphash13(m)
        # hash() never returns -1: a digest of 2^64 - 1 shows as -2.
        check(py == mine or (mine == MASK and py == MASK - 1), f"pure-Python SipHash vs hash() at {len(m)}")
    out = driver("hash", stdin="".join(m.hex() + "\n" for m in messages)).stdout.split("\n")
    for m, line in zip(messages, out):
        plain, framed = map(int, line.split())
        check(plain == siphash13(m), f"siphash13 of {len(m)} bytes")
        check(framed == oracle(struct.pack("<Q", len(m)) + m) == content_hash(m), f"content hash of {len(m)} bytes")


# ------------------------------------------------------------ fingerprints


def float_text(v: float) -> str:
    if v == 0.0:
        return "-0.0" if str(v).startswith("-") else "0.0"
    sign, digits, exp = Decimal(repr(v)).normalize().as_tuple()
    ds = "".join(map(str, digits))
    e = exp + len(ds) - 1  # value = d.ddd x 10^e
    s = "-" if sign else ""
    if -5 <= e <= 15:
        if e >= 0:
            whole = ds[: e + 1].ljust(e + 1, "0")
            frac = ds[e + 1 :] or "0"
        else:
            whole, frac = "0", "0" * (-e - 1) + ds
        return f"{s}{whole}.{frac}"
    mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return f"{s}{mant}e{e}"


def to_text(v) -> str:
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return float_text(v)
    if isinstance(v, str):
        out = ['"']
        for ch in v:
            o = ord(ch)
            if ch == '"' or ch == "\\":
                out.append("\\" + ch)
            elif o < 0x20:
                out.append({8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r"}.get(o, "\\u%04x" % o))
            else:
                out.append(ch)
        return "".join(out) + '"'
    if isinstance(v, list):
        return "[" + ",".join(to_text(x) for x in v) + "]"
    keys = sorted(v, key=lambda k: k.encode())
    return "{" + ",".join(to_text(k) + ":" + to_text(v[k]) for k in keys) + "}"


def fp(value) -> int:
    return content_hash(to_text(value).encode())


def check_fingerprints():
    d = json.loads(driver("fingerprints").stdout)
    fr, cfg, ident = d["frame"], d["config"], d["identity"]
    for key in ("learning_rate", "weight_decay"):
        cfg[key] = float(cfg[key])  # printed with %.17g, which drops the point of whole numbers
    msg = struct.pack("<Q", len(fr["node_ids"]))
    for nid in fr["node_ids"]:
        msg += nid.encode() + b"\xff"
    msg += struct.pack("<Q", len(fr["timestamps"])) + b"".join(struct.pack("<q", t) for t in fr["timestamps"])
    msg += struct.pack("<Q", fr["horizon"]) + fr["frequency"].encode() + b"\xff"
    msg += struct.pack("<Q", len(fr["indptr"])) + b"".join(struct.pack("<Q", x) for x in fr["indptr"])
    msg += struct.pack("<Q", len(fr["indices"])) + b"".join(struct.pack("<Q", x) for x in fr["indices"])
    msg += b"".join(struct.pack("<Q", int(b, 16)) for b in fr["target_bits"])
    msg += b"".join(struct.pack("<d", x) for x in fr["data"])
    msg += b"".join(struct.pack("<Q", int(b, 16)) for b in fr["covariate_bits"])
    frame_hash = oracle(msg)
    check(d["frame_hash"] == frame_hash == siphash13(msg), "frame content hash")

    arch = {k: cfg[k] for k in ("attention_heads", "experts", "graph_order", "hidden_size", "lookback",
                                "periodicity", "recent_window")}
    arch.update(frequency=fr["frequency"], horizon=fr["horizon"], profile="long_short_fusion")
    check(d["architecture"][0] == to_text(arch), "architecture text")
    check(d["architecture"][1] == fp(arch), "architecture fingerprint")
    backbone_id, category, unit, registry, cutoff, policy, epoch = ident
    epoch_obj = {"batch_size": cfg["batch_size"], "epoch": epoch, "epochs_per_pass": cfg["epochs"],
                 "learning_rate": cfg["learning_rate"], "normalization": [-0.5, 1e-6], "phase": "LocalAdaptation",
                 "shared_fingerprint": 99, "weight_decay": cfg["weight_decay"]}
    check(d["epoch"][0] == to_text(epoch_obj), f"epoch text {d['epoch'][0]} vs {to_text(epoch_obj)}")
    check(d["epoch"][1] == fp(epoch_obj), "epoch fingerprint")
    check("2.5e16" in d["epoch"][0] and "1e-6" in d["epoch"][0], "float spelling")
    plain = dict(epoch_obj, epoch=None, normalization=[3.0, 2.0], phase="Both", shared_fingerprint=None)
    check(d["epoch_plain"] == [to_text(plain), fp(plain)], "plain-fit epoch fingerprint")
    check(d["backbone"] == fp({"backbone_id": backbone_id, "equipment_category": category, "target_unit": unit}),
          "backbone fingerprint")
    check(d["shard_data"] == fp({"frame": frame_hash, "graph_cutoff": cutoff, "node_registry": registry,
                                 "shard_policy": policy}), "shard-data fingerprint")
    check(d["warm_start"] == fp({"equipment_category": category, "node_registry": registry,
                                 "shard_policy": policy, "target_unit": unit}), "warm-start fingerprint")


# ---------------------------------------------------------------- division


def ranks_of(values):
    def key(i):
        b = struct.unpack("<q", struct.pack("<d", values[i]))[0]
        return b ^ ((b >> 63) & 0x7FFFFFFFFFFFFFFF)

    order = sorted(range(len(values)), key=lambda i: (key(i), i))
    r = [0] * len(values)
    for pos, i in enumerate(order):
        r[i] = pos
    return r


def check_division():
    rng = random.Random(3)
    cases = 0
    for p in range(1, 9):
        for e in (1, 2, 3, p, p + 2):
            n = rng.choice([1, 2, 3, 5, 9])
            t = p * rng.choice([1, 2, 3]) + rng.randrange(p)
            d = json.loads(driver("division", p, e, t, n, rng.randrange(1 << 30)).stdout)
            rows = np.array(d["rows"])
            ranks = []
            for ph in range(p):
                sel = rows[ph::p]
                mean = [sum(float(x) for x in sel[:, i]) / len(sel) for i in range(n)]
                ranks.append(ranks_of(mean))
            tau = {}
            for a in range(p):
                for b in range(a + 1, p):
                    tau[a, b] = 0.0 if n < 2 else float(kendalltau(ranks[a], ranks[b]).statistic)

            def score(s, t_end):
                pairs = [(i, k) for i in range(s, t_end) for k in range(i + 1, t_end)]
                return sum(tau[q] for q in pairs) / len(pairs) if pairs else 0.0

            k = min(p, e)
            best = max(
                sum(score(a, b) for a, b in zip((0, *cut), (*cut, p)))
                for cut in itertools.combinations(range(1, p), k - 1)
            )
            g = d["groups"]
            bounds = [0] + [i for i in range(1, p) if g[i] != g[i - 1]] + [p]
            got = sum(score(a, b) for a, b in zip(bounds, bounds[1:]))
            check(len(bounds) == k + 1 and g[0] == 0 and g[-1] == k - 1, f"division shape P={p} E={e}")
            check(abs(got - best) <= 1e-9, f"division optimal P={p} E={e}: {got} vs {best}")
            cases += 1
    return cases


# ---------------------------------------------------------------- schedule


def check_schedule():
    for seed in (1, 2):
        d = json.loads(driver("schedule", seed).stdout)
        e = np.arange(90)
        k = sum((e >= th).astype(int) for th in (1, 18, 36, 54, 72))
        check(np.array_equal(np.array(d["rates"]), 0.013 * 0.5**k), "learning-rate halving")
        o = d["offsets"]
        g = np.array(d["gradient"])
        frozen = g.copy()
        frozen[o[0] : o[8]] = 0.0
        frozen[o[31] : o[45]] = 0.0
        check(np.array_equal(np.array(d["frozen"]), frozen), "zeroed encoder ranges")
        local = frozen.copy()
        for s, t in d["shared"]:
            local[s:t] = 0.0
        check(np.array_equal(np.array(d["local"]), local), "zeroed shared segments")
        norm = np.sqrt(np.sum(local * local))
        clipped = local * (3.0 / norm) if norm > 3.0 else local
        check(np.allclose(np.array(d["clipped"]), clipped, rtol=1e-15, atol=0), f"clipping (norm {norm:.3f})")


# ------------------------------------------------------- kill and resume


def check_resume():
    with tempfile.TemporaryDirectory() as tmp:
        whole = driver("fit", f"{tmp}/whole.ckpt")
        check(whole.returncode == 0, "uninterrupted fit")
        path = f"{tmp}/runs/killed.ckpt"
        proc = subprocess.Popen([DRIVER, "fit", path, "0.01", "3"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        seen = []
        for line in proc.stderr:
            seen.append(line)
            if line.startswith("READY"):
                break
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        check(any("(3/12)" in line for line in seen), "killed after batch 3")
        ck = json.loads(Path(path).read_text())
        check(ck["supervised_batches_completed"] == 3 and not ck["complete"], "checkpoint at batch 3")
        again = driver("fit", path)
        lines = [l for l in again.stderr.splitlines() if l.startswith("LSTTN supervised")]
        check(bool(lines) and "batch 4/4 (4/12)" in lines[0], f"first resumed line {lines[:1]}")
        check(not any("pretrain" in l for l in again.stderr.splitlines()), "pretraining not repeated")
        check(again.stdout == whole.stdout, "resumed parameters equal the uninterrupted run bit for bit")
        uninterrupted_lines = [l for l in whole.stderr.splitlines() if l.startswith("LSTTN supervised")]
        check(lines == uninterrupted_lines[3:], "resumed progress lines equal the uninterrupted run's")

        changed = driver("fit", path, "0.02")
        check(changed.stdout.startswith("ERROR invalid graph temporal frame: LSTTN checkpoint")
              and "incompatible" in changed.stdout, "changed learning rate refused")
        text = Path(path).read_text()
        Path(path).write_text(text.replace('{"version":3,', '{"version":2,', 1))
        v2 = driver("fit", path)
        check(v2.stdout.startswith("ERROR ") and "incompatible" in v2.stdout, "version 2 refused")

        polled = f"{tmp}/polled.ckpt"
        proc = subprocess.Popen([DRIVER, "fit", polled], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reads = 0
        deadline = time.monotonic() + 600
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                raw = Path(polled).read_bytes()
            except FileNotFoundError:
                continue
            try:
                json.loads(raw)
                reads += 1
            except ValueError:
                check(False, "a polled checkpoint did not parse")
                break
        proc.wait()
        check(reads > 0, "the poller saw checkpoints")
        return reads


def main():
    check_siphash()
    check_fingerprints()
    cases = check_division()
    check_schedule()
    reads = check_resume()
    print(f"divisions checked: {cases}; checkpoint reads parsed while training: {reads}")
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.execve(sys.executable, [sys.executable, *sys.argv], dict(os.environ, PYTHONHASHSEED="0"))
    sys.exit(main())
