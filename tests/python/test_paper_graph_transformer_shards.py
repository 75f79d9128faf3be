"""PaperGraphTransformerForecaster: checkpointed training, shard rounds and shard files,
with the interrupted and multi-process cases run in subprocesses at N, H <= 8."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from child_runs import read_until
from ostrel import _native as nat

P = nat.PaperGraphTransformerForecaster
FRAME_ERR = "invalid graph temporal frame: "
NOT_FIT = "model must be fit before prediction"
LSTTN = dict(lookback=4, hidden_size=4, attention_heads=2, graph_order=1, experts=2, periodicity=2, recent_window=2,
             epochs=2, batch_size=2, learning_rate=0.01)
# The helpers below are also the subprocesses' source.
HELPERS = '''
import json, numpy as np
from ostrel import _native as nat
P = nat.PaperGraphTransformerForecaster
LSTTN = dict(lookback=4, hidden_size=4, attention_heads=2, graph_order=1, experts=2, periodicity=2, recent_window=2,
             epochs=2, batch_size=2, learning_rate=0.01)

def frame(t=14, n=3, seed=0, **kw):
    x = np.arange(t, dtype=float)[:, None]
    target = 10.0 + 3.0 * np.sin(0.7 * x + np.arange(n)[None, :] + seed) + 0.5 * np.arange(n)[None, :] + seed
    args = dict(node_ids=[f"n{seed}_{i}" for i in range(n)], timestamps=list(range(t)), target=target,
                indptr=list(range(n + 1)), indices=[(i + 1) % n for i in range(n)], data=[1.0] * n,
                horizon=1, frequency="weekly")
    args.update(kw)
    return nat.GraphTemporalFrame.from_numpy(**args)

def identity(shard):
    return json.dumps(dict(backbone_id="backbone", equipment_category="pump", target_unit="kW",
                           node_registry_fingerprint=f"registry-{shard}", graph_cutoff="2024-01-01",
                           shard_policy_fingerprint="policy-a", epoch=1))
'''
exec(HELPERS)


def raises(exc, text, fn, *args, **kw):
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        fn(*args, **kw)


def python(tmp_path, body, *args, **popen):
    script = tmp_path / f"child_{abs(hash(body))}.py"
    script.write_text(HELPERS + textwrap.dedent(body))
    return subprocess.Popen([sys.executable, str(script), *map(str, args)], env=dict(os.environ), **popen)


def fitted(profile="long_short_fusion", **kw):
    m = P(profile, **{**LSTTN, **kw})
    m.fit(frame())
    return m


# ---- checkpoints ----

def test_checkpointed_fits_equal_the_plain_fit(tmp_path):
    f = frame()
    plain = P("long_short_fusion", **LSTTN)
    plain.fit(f)
    a, b = P("long_short_fusion", **LSTTN), P("long_short_fusion", **LSTTN)
    assert a.fit(f, tmp_path / "a.ckpt") is None
    b.fit_checkpointed(f, str(tmp_path / "b.ckpt"))
    assert a.to_json() == b.to_json() == plain.to_json()
    ck = json.loads((tmp_path / "a.ckpt").read_text())
    assert ck["version"] == 3 and ck["complete"] is True
    # a finished checkpoint of the same run is the model: nothing is trained again
    c = P("long_short_fusion", **LSTTN)
    c.fit_checkpointed(f, tmp_path / "a.ckpt")
    assert c.to_json() == plain.to_json()
    # another learning rate is another run: its checkpoint is never resumed
    d = P("long_short_fusion", **{**LSTTN, "learning_rate": 0.02})
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: LSTTN checkpoint .* has an incompatible "
                                         r"architecture, backbone, shard data, or epoch identity$"):
        d.fit_checkpointed(f, tmp_path / "a.ckpt")
    raises(ValueError, NOT_FIT, d.predict, 1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.ckpt", "b.ckpt"]  # no temporaries left


KILL_CHILD = '''
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
m = P("long_short_fusion", **{**LSTTN, "epochs": 8})
try:
    m.fit_checkpointed(frame(t=20), sys.argv[1])
except KeyboardInterrupt:
    try:
        m.predict(1)
    except ValueError as e:
        print("interrupted;", e, flush=True)
'''


def run_until_batch(tmp_path, path, batch):
    child = python(tmp_path, KILL_CHILD, path, stderr=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    progress = re.compile(rb"LSTTN supervised epoch \d+/\d+ batch \d+/\d+ \(%d/\d+\)" % batch)
    reached, seen = read_until(child.stderr, progress, time.monotonic() + 120)
    if not reached:
        stop(child)
        pytest.fail("the fit did not reach batch %d: %s" % (batch, seen[-2000:].decode(errors="replace")))
    return child


def stop(*children):
    for child in children:
        if child.poll() is None:
            child.kill()
        child.wait()


def test_a_killed_checkpointed_fit_resumes_to_the_same_parameters(tmp_path):
    path = tmp_path / "runs" / "a.ckpt"
    child = run_until_batch(tmp_path, path, 3)
    child.kill()
    child.communicate()
    ck = json.loads(path.read_text())  # whole and parsable
    assert 2 <= ck["supervised_batches_completed"] < 64 and ck["complete"] is False
    resumed = P("long_short_fusion", **{**LSTTN, "epochs": 8})
    resumed.fit_checkpointed(frame(t=20), path)
    plain = P("long_short_fusion", **{**LSTTN, "epochs": 8})
    plain.fit(frame(t=20))
    assert resumed.to_json() == plain.to_json()
    assert json.loads(path.read_text())["complete"] is True


def test_ctrl_c_raises_keyboard_interrupt_and_keeps_the_checkpoint(tmp_path):
    path = tmp_path / "b.ckpt"
    child = run_until_batch(tmp_path, path, 3)
    child.send_signal(signal.SIGINT)
    try:
        out, _ = child.communicate(timeout=60)
    finally:
        stop(child)
    assert out == "interrupted; " + NOT_FIT + "\n"  # the object was left unfitted
    ck = json.loads(path.read_text())
    assert ck["complete"] is False and ck["supervised_batches_completed"] >= 3
    assert [p.name for p in tmp_path.iterdir() if p.name != os.path.basename(child.args[1])] == ["b.ckpt"]


# ---- shard rounds ----

def test_shard_round_refusals_in_order(tmp_path):
    m = P("long_short_fusion", **LSTTN)
    f = frame()
    shared, ck = tmp_path / "shared.json", tmp_path / "ck.json"
    raises(ValueError, "normalization_mean and normalization_scale must be supplied together", m.fit_shard_round,
           f, shared, ck, "not json", 0.0, "nope", normalization_mean=1.0)
    assert not ck.exists()
    for w in (0.0, -1.0, float("nan"), float("inf")):
        raises(ValueError, FRAME_ERR + "LSTTN shard round objective weight must be finite and positive",
               m.fit_shard_round, f, shared, ck, "not json", w, "nope")
    raises(ValueError, FRAME_ERR + 'unknown LSTTN shard training phase "Supervised"', m.fit_shard_round,
           f, shared, ck, "{}", 1.0, "Supervised")
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: invalid LSTTN shard identity: "):
        m.fit_shard_round(f, shared, ck, "{}", 1.0)
    raises(ValueError, FRAME_ERR + "global LSTTN normalization must be finite with positive scale",
           m.fit_shard_round, f, shared, ck, identity(0), 1.0, normalization_mean=0.0, normalization_scale=0.0)
    shared.write_text("{")
    with pytest.raises(ValueError, match=r"^serialization error: "):
        m.fit_shard_round(f, shared, ck, identity(0), 1.0)
    raises(ValueError, NOT_FIT, m.predict, 1)  # nothing was trained
    assert not ck.exists()
    for name in ("shared_state_path", "checkpoint_path"):
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            m.fit_shard_round(**{**dict(frame=f, shared_state_path=shared, checkpoint_path=ck, identity_json="",
                                        objective_weight=1.0), name: None})
    shared.unlink()
    first = json.loads(m.fit_shard_round(f, shared, ck, identity(0), 2, phase="both"))
    assert first["version"] == 1 and first["shard_id"] == "registry-0" and first["objective_weight"] == 2.0
    assert first["base_shared_hash"] == 0 and not shared.exists()  # the class writes no shared file
    text = json.dumps(first)
    assert json.loads(P.reduce_shard_rounds([text], 0))["version"] == 2
    raises(ValueError, FRAME_ERR + "LSTTN shared rounds do not share a valid frozen base", P.reduce_shard_rounds,
           [text], 1)
    raises(ValueError, FRAME_ERR + "LSTTN shared round contains duplicate shard identities", P.reduce_shard_rounds,
           [text, text], 0)
    # a shard model warm-starts for a new episode of its own policy only
    m.prepare_shard_warm_start(identity(0))
    other = json.loads(identity(0))
    other["equipment_category"] = "fan"
    raises(ValueError, FRAME_ERR + "LSTTN warm start rejects an objective or node-policy mismatch",
           m.prepare_shard_warm_start, json.dumps(other))


WORKER = '''
import os, sys
shard, shared, ckpt, model, phase = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
m = P.load(model) if os.path.exists(model) else P("long_short_fusion", **LSTTN)
text = m.fit_shard_round(frame(seed=int(shard)), shared, ckpt, identity(shard), 1.0 + int(shard), phase)
m.save(model)
print(text)
'''


def shard_round(tmp_path, shared, r, workers=(0, 1), phase="supervised"):
    procs = [python(tmp_path, WORKER, w, shared, tmp_path / f"ck{w}_{r}.json", tmp_path / f"model{w}.json", phase,
                    stdout=subprocess.PIPE, text=True) for w in workers]
    # One deadline for the round: the workers run at once.
    deadline = time.monotonic() + 120
    try:
        outs = [p.communicate(timeout=max(deadline - time.monotonic(), 0.01))[0] for p in procs]
    finally:
        stop(*procs)
    assert all(p.returncode == 0 for p in procs)
    return [o.strip() for o in outs]


def test_workers_and_a_coordinator_over_three_rounds(tmp_path):
    shared = tmp_path / "shared.json"
    for r in range(3):
        a, b = shard_round(tmp_path, shared, r, phase="both" if r == 0 else "supervised")
        docs = [json.loads(a), json.loads(b)]
        # every round carries the hash of the shared text it started from (0 before the first file)
        base = docs[0]["base_shared_hash"]
        assert docs[1]["base_shared_hash"] == base and (base == 0) == (r == 0)
        if r:
            raises(ValueError, FRAME_ERR + "LSTTN shared rounds do not share a valid frozen base",
                   P.reduce_shard_rounds, [a, b], 0)
        merged = P.reduce_shard_rounds([a, b], base)
        assert P.reduce_shard_rounds([b, a], base) == merged
        state = json.loads(merged)
        w = np.array([d["objective_weight"] for d in docs])
        for k, seg in enumerate(state["segments"]):
            for key in ("parameters", "first_moment", "second_moment"):
                expect = np.average([d["shared"]["segments"][k][key] for d in docs], axis=0, weights=w)
                assert np.allclose(seg[key], expect, rtol=1e-12, atol=1e-15)
        shared.write_text(merged)
    m = P.load(tmp_path / "model0.json")
    # a new round with an old round's checkpoint path is never resumed from it
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: LSTTN checkpoint .* incompatible"):
        m.fit_shard_round(frame(seed=0), shared, tmp_path / "ck0_2.json", identity(0), 1.0)
    # local adaptation trains the shard's own parameters only
    local = json.loads(m.fit_shard_round(frame(seed=0), shared, tmp_path / "local.json", identity(0), 1.0,
                                         "local_adaptation"))
    before = json.loads(shared.read_text())
    assert [s["name"] for s in local["shared"]["segments"]] == [s["name"] for s in before["segments"]]
    for seg, old in zip(local["shared"]["segments"], before["segments"]):
        assert seg["parameters"] == old["parameters"]


# ---- shard files ----

def test_main_road_through_a_shard_pair(tmp_path):
    m = P("long_short_fusion", **LSTTN)
    m.fit_checkpointed(frame(), tmp_path / "runs" / "a.ckpt")
    out = m.predict(3)
    local, shared, manifest = (tmp_path / "pair" / n for n in ("local.json", "shared.json", "manifest.json"))
    assert m.save_shard_pair(local, shared, manifest) is None
    back = P.load_shard_pair(str(local), shared, manifest)
    assert type(back) is P and back.predict(3) == out
    assert sorted(p.name for p in (tmp_path / "pair").iterdir()) == ["local.json", "manifest.json", "shared.json"]
    # a shard file with another shared state no longer matches its manifest
    other = fitted(epochs=3)
    other.save_shard_pair(tmp_path / "o_local.json", tmp_path / "o_shared.json", tmp_path / "o_manifest.json")
    shared.write_text((tmp_path / "o_shared.json").read_text())
    raises(ValueError, FRAME_ERR + "LSTTN shard pair is incomplete or does not match its commit manifest",
           P.load_shard_pair, local, shared, manifest)
    with pytest.raises(ValueError, match=r"^io error: "):
        P.load_shard_pair(local, shared, tmp_path / "missing.json")
    # a local file with any shared-state file
    m.save_local(tmp_path / "local_only.json")
    back = P.load_shard(tmp_path / "local_only.json", tmp_path / "o_shared.json")
    assert type(back) is P and len(back.predict(3)) == 3
    m.save_shard_pair(local, shared, manifest)
    assert P.load_shard(tmp_path / "local_only.json", shared).predict(3) == out
    with pytest.raises(ValueError, match=r"^io error: "):
        P.load_shard(tmp_path / "local_only.json", tmp_path / "missing.json")


SAVE_ON_A_FULL_DISK = '''
import resource, signal, sys
m = P.load(sys.argv[1])
# A file size limit between the local text's size and the shared text's:
# the local file is written whole, the shared one fails as on a full disk.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[5]), int(sys.argv[5])))
try:
    m.save_shard_pair(sys.argv[2], sys.argv[3], sys.argv[4])
except ValueError as e:
    print(e)
'''


def test_a_save_that_fails_midway_keeps_the_earlier_pair(tmp_path):
    old, new = fitted(), fitted(epochs=3)
    pair = tmp_path / "pair"
    local, shared, manifest = (pair / n for n in ("local.json", "shared.json", "manifest.json"))
    old.save_shard_pair(local, shared, manifest)
    before = {p.name: p.read_bytes() for p in pair.iterdir()}
    sizes = (local.stat().st_size, shared.stat().st_size)
    assert sizes[0] * 4 < sizes[1]  # room for a limit between the two
    new.save(tmp_path / "new.json")
    child = python(tmp_path, SAVE_ON_A_FULL_DISK, tmp_path / "new.json", local, shared, manifest,
                   (sizes[0] + sizes[1]) // 2, stdout=subprocess.PIPE, text=True)
    out = child.communicate(timeout=120)[0]
    assert child.returncode == 0 and out.startswith("io error: "), out
    # the earlier pair is untouched and loads; nothing of the failed save is left behind
    assert {p.name: p.read_bytes() for p in pair.iterdir()} == before
    assert P.load_shard_pair(local, shared, manifest).predict(3) == old.predict(3)
    # the same save with room to spare switches pairs
    new.save_shard_pair(local, shared, manifest)
    assert P.load_shard_pair(local, shared, manifest).predict(3) == new.predict(3)
    assert sorted(p.name for p in pair.iterdir()) == ["local.json", "manifest.json", "shared.json"]


def test_shard_files_of_an_unfitted_model_and_argument_forms(tmp_path):
    m = P("long_short_fusion", **LSTTN)
    raises(ValueError, NOT_FIT, m.save_local, tmp_path / "x.json")
    raises(ValueError, NOT_FIT, m.save_shard_pair, tmp_path / "l", tmp_path / "s", tmp_path / "m")
    assert list(tmp_path.iterdir()) == []
    for call in (lambda: m.save_local(None), lambda: P.load_shard(None, "x"), lambda: P.load(3)):
        with pytest.raises(TypeError, match=r"^argument '\w+': "):
            call()

    class Mine(P):
        pass

    f = fitted()
    f.save(tmp_path / "f.json")
    f.save_shard_pair(tmp_path / "l.json", tmp_path / "s.json", tmp_path / "m.json")
    for loaded in (Mine.load(tmp_path / "f.json"), Mine.load_shard_pair(tmp_path / "l.json", tmp_path / "s.json",
                                                                         tmp_path / "m.json"),
                   Mine.load_shard(tmp_path / "l.json", tmp_path / "s.json")):
        assert type(loaded) is P


def test_model_files_round_trip_and_are_written_whole(tmp_path):
    for m in (P("efficient_high_order", **LSTTN), fitted(), fitted("heterogeneous_moe")):
        path = tmp_path / "model.json"
        assert m.save(path) is None
        back = P.load(str(path))
        assert back.to_json() == m.to_json()
        assert P.from_json(path.read_text()).to_json() == m.to_json()  # the file's form reads as JSON text too
    assert path.read_text().startswith("{\n  ")  # the model file is pretty, the JSON text compact
    assert "\n" not in m.to_json()
    # two models saved side by side, a checkpoint beside its model, a target named x.part
    a, b = fitted(), fitted(epochs=3)
    runs = tmp_path / "runs"
    runs.mkdir()
    a.fit_checkpointed(frame(), runs / "a.ckpt")
    a.save(runs / "a.json")
    b.save(runs / "a.json.part")
    b.save_local(runs / "x.part")
    assert P.load(runs / "a.json").to_json() == a.to_json()
    assert P.load(runs / "a.json.part").to_json() == b.to_json()
    assert sorted(p.name for p in runs.iterdir()) == ["a.ckpt", "a.json", "a.json.part", "x.part"]
    with pytest.raises(ValueError, match=r"^io error: "):
        a.save(tmp_path / "missing" / "m.json")
    with pytest.raises(ValueError, match=r"^io error: "):
        P.load(tmp_path / "missing.json")
    doc = json.loads(a.to_json())
    doc["horizon"] = 0  # a stored horizon of 0 is refused when read, never a hang in predict
    (tmp_path / "h0.json").write_text(json.dumps(doc))
    with pytest.raises(ValueError):
        P.load(tmp_path / "h0.json")
