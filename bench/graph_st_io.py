"""Flat little-endian problem and result files of bench_graph_st_driver: every
array is a u64 count followed by that many u64 or f64 values."""

import json
import os
import subprocess
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def driver_path():
    for build in ("build-bench", "build"):
        path = os.path.join(HERE, "..", build, "bench", "bench_graph_st_driver")
        if os.path.exists(path):
            return path
    raise SystemExit("bench_graph_st_driver not built: run make bench-build (or make bench)")


def _u64(values):
    a = np.ascontiguousarray(values, dtype="<u8").ravel()
    return np.array([a.size], dtype="<u8").tobytes() + a.tobytes()


def _f64(values):
    a = np.ascontiguousarray(values, dtype="<f8").ravel()
    return np.array([a.size], dtype="<u8").tobytes() + a.tobytes()


def read_arrays(path):
    raw = open(path, "rb").read()
    out, pos = [], 0
    while pos < len(raw):
        n = int(np.frombuffer(raw, dtype="<u8", count=1, offset=pos)[0])
        pos += 8
        out.append(np.frombuffer(raw, dtype="<f8", count=n, offset=pos).copy())
        pos += 8 * n
    return out


def read_mixed(path, kinds):
    raw = open(path, "rb").read()
    out, pos = [], 0
    for kind in kinds:
        n = int(np.frombuffer(raw, dtype="<u8", count=1, offset=pos)[0])
        pos += 8
        out.append(np.frombuffer(raw, dtype="<u8" if kind == "u" else "<f8", count=n, offset=pos).copy())
        pos += 8 * n
    return out


def run(op, payload, kinds=None, extra=()):
    """Runs the driver on one problem; returns (arrays, the printed line)."""
    with tempfile.TemporaryDirectory() as tmp:
        problem, result = os.path.join(tmp, "p.bin"), os.path.join(tmp, "r.bin")
        with open(problem, "wb") as f:
            f.write(payload)
        line = subprocess.run([driver_path(), op, problem, result, *map(str, extra)], check=True,
                              capture_output=True, text=True).stdout.strip()
        arrays = read_mixed(result, kinds) if kinds else read_arrays(result)
        return arrays, (json.loads(line) if line else None)


def dcrnn_payload(indptr, indices, data, target, horizon, steps, config):
    t, n = target.shape
    c = config
    return b"".join([
        _u64([n]), _u64([t]), _u64([horizon]), _u64([steps]),
        _u64([c["diffusion_steps"]]), _u64([c["hidden_size"]]), _u64([c["epochs"]]),
        _f64([c["learning_rate"]]), _f64([c["teacher_forcing_start"]]), _f64([c["teacher_forcing_end"]]),
        _f64([c["ridge"]]),
        _u64(indptr), _u64(indices), _f64(data), _f64(target),
    ])


def csr_payload(n, indptr, indices, data, x):
    return _u64([n]) + _u64(indptr) + _u64(indices) + _f64(data) + _f64(x)


def solve_payload(a, b):
    return _u64([len(b)]) + _f64(a) + _f64(b)


DEFAULT_CONFIG = dict(diffusion_steps=2, hidden_size=8, epochs=160, learning_rate=0.03,
                      teacher_forcing_start=1.0, teacher_forcing_end=0.2, ridge=1e-4)


def delay_payload(indptr, indices, data, target, horizon, steps, config_horizon=1, ridge=1e-6, prior=()):
    t, n = target.shape
    return b"".join([
        _u64([n]), _u64([t]), _u64([horizon]), _u64([steps]), _u64([config_horizon]), _f64([ridge]), _u64(prior),
        _u64(indptr), _u64(indices), _f64(data), _f64(target),
    ])


def window_payload(indptr, indices, data, target, horizon, steps, lookback=8, width=None, ridge=1e-4):
    """GraphWaveNet (width: dilation_depth, default 3) or STAEformer (width:
    attention_heads, default 4)."""
    t, n = target.shape
    return b"".join([
        _u64([n]), _u64([t]), _u64([horizon]), _u64([steps]), _u64([lookback]), _u64([width]), _f64([ridge]),
        _u64(indptr), _u64(indices), _f64(data), _f64(target),
    ])
