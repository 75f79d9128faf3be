"""Speed of the geo utility and kriging functions of ostrel._native from
Python against what a user would otherwise write.

- overlay: weighted_overlay of 10^5 points over 10^3 polygon zones with a
  given bandwidth (exponential kernel), vs shapely STRtree assignment (first
  covering zone) + NumPy scoring with np.round, from ready arrays and from the
  same GeoJSON-like dicts (read in Python, ranked records built as dicts);
  ostrel's time includes the json.dumps/json.loads its interface runs; the automatic bandwidth
  (O(n^2)) is timed apart on 10^4 points;
- rows: geo_route_feature_rows_value on 10^6 pairs given as lists of tuples
  and returning tuples, vs NumPy on the same lists (np.asarray in, tolist
  out) and vs NumPy on ready arrays;
- kriging: utility_ordinary_kriging_predict_detailed, 1,000 observations and
  5,000 targets, vs pykrige OrdinaryKriging(...).execute("points",
  backend="vectorized") (ours also hands every target's weights to Python);
- splits: geo_spatial_block_cv on 10^6 points (CoordinateMatrix built from
  lists, folds read back) vs np.lexsort + sklearn KFold over that order;
  geo_buffered_spatial_cv on 2*10^4 points vs the same blocks with a scipy
  cKDTree radius query per fold.

Each library runs in its own process, rounds interleaved, best of --rounds, on
1 core (taskset -c 0, BLAS/OMP threads 1) and on all cores. Prints the ratio
ostrel / peer (below 1: ostrel faster).

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/geo_utils_bench.py
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent

WORKER = r"""
import json, sys, time
import numpy as np
task, lib, folder = sys.argv[1], sys.argv[2], sys.argv[3]
def clock(f):
    t = time.perf_counter(); f(); return time.perf_counter() - t
PROV = ("sha256:bench", "EPSG:3857", "1.0", {})
if task.startswith("overlay"):
    pts = np.load(folder + f"/{task}_points.npy"); zones = json.load(open(folder + "/zones.json"))
    props = np.load(folder + f"/{task}_props.npy")
    auto = task.endswith("auto")
    origin, alpha, bw, weights = (10.0, 50.0), 0.5, 25000.0, {"a": 1.0, "b": -0.5, "c": 2.0}
    if lib == "ostrel":
        from ostrel import _native as n
        doc = {"type": "FeatureCollection", "features": [
            {"type": "Feature", "id": f"p{i}", "geometry": {"type": "Point", "coordinates": [float(x), float(y)]},
             "properties": {"a": float(a), "b": float(b), "c": float(c)}} for i, ((x, y), (a, b, c)) in enumerate(zip(pts, props))]}
        zdoc = {"type": "FeatureCollection", "features": [
            {"type": "Feature", "id": f"z{k}", "geometry": {"type": "Polygon", "coordinates": [ring]},
             "properties": {"priority": 1.0 + k % 3}} for k, ring in enumerate(zones)]}
        kw = dict(origin=origin, kernel="exponential", distance_alpha=alpha, bandwidth_meters=None if auto else bw)
        dt = clock(lambda: n.weighted_overlay(doc, zdoc, weights, **kw))
    else:
        import shapely
        w = np.array([weights["a"], weights["b"], weights["c"]])
        from_dicts = lib.endswith("dicts")
        if from_dicts:  # the same GeoJSON-like dicts as ostrel gets, read and answered in Python
            doc = [{"type": "Feature", "id": f"p{i}", "geometry": {"type": "Point", "coordinates": [float(x), float(y)]},
                    "properties": {"a": float(a), "b": float(b), "c": float(c)}} for i, ((x, y), (a, b, c)) in enumerate(zip(pts, props))]
            zdoc = [{"type": "Feature", "id": f"z{k}", "geometry": {"type": "Polygon", "coordinates": [ring]},
                     "properties": {"priority": 1.0 + k % 3}} for k, ring in enumerate(zones)]
        else:
            polys = shapely.polygons([np.asarray(r) for r in zones]); prio = 1.0 + np.arange(len(zones)) % 3
        def run():
            global pts, props, polys, prio
            if from_dicts:
                pts = np.array([f["geometry"]["coordinates"][:2] for f in doc])
                props = np.array([[f["properties"].get(k, 0.0) for k in ("a", "b", "c")] for f in doc])
                polys = shapely.polygons([np.asarray(z["geometry"]["coordinates"][0]) for z in zdoc])
                prio = np.array([z["properties"].get("priority", 1.0) for z in zdoc])
            tree = shapely.STRtree(polys)
            p_idx, z_idx = tree.query(shapely.points(pts), predicate="covered_by")
            first = np.full(len(pts), len(polys)); np.minimum.at(first, p_idx, z_idx)
            lin = props @ w
            lat1, lon1, lat2, lon2 = map(np.radians, (origin[1], origin[0], pts[:, 1], pts[:, 0]))
            h = np.sin((lon2 - lon1) / 2) ** 2 * (np.cos(lat2) * np.cos(lat1)) + np.sin((lat2 - lat1) / 2) ** 2
            d = np.arcsin(np.sqrt(h)) * 12742000.0
            score = (1.0 + np.exp(-d / bw) * alpha) * (lin * prio[first])
            rounded = np.round(score, 6)
            order = np.lexsort((np.arange(len(pts)), -rounded))
            if from_dicts:
                ids = [f["id"] for f in doc]; zid = [z["id"] for z in zdoc]
                return [{"boost_score": float(rounded[i]), "id": ids[i], "rank": r + 1, "zone_id": zid[first[i]]}
                        for r, i in enumerate(order.tolist())]
            return first, rounded[order]
        dt = clock(run)
elif task == "rows":
    o = np.load(folder + "/o.npy"); d = np.load(folder + "/d.npy")
    ol, dl = list(map(tuple, o.tolist())), list(map(tuple, d.tolist()))
    if lib == "ostrel":
        from ostrel import _native as n
        dt = clock(lambda: n.geo_route_feature_rows_value(ol, dl))
    else:
        def feats(o, d):
            e = d - o; length = np.sqrt(e[:, 0] ** 2 + e[:, 1] ** 2)
            return np.column_stack([(o + d) * 0.5, length, e / length[:, None]])
        if lib == "numpy_lists":
            dt = clock(lambda: list(map(tuple, feats(np.asarray(ol), np.asarray(dl)).tolist())))
        else:
            dt = clock(lambda: feats(o, d))
elif task == "kriging":
    obs = np.load(folder + "/obs.npy"); tg = np.load(folder + "/targets.npy")
    sill, rng_, nugget = 1.5, 2.0, 0.01
    if lib == "ostrel":
        from ostrel import _native as n
        ol, tl = list(map(tuple, obs.tolist())), list(map(tuple, tg.tolist()))
        dt = clock(lambda: n.utility_ordinary_kriging_predict_detailed(ol, tl, range=rng_, nugget=nugget, sill=sill))
    else:
        from pykrige.ok import OrdinaryKriging
        def run():
            ok = OrdinaryKriging(obs[:, 0], obs[:, 1], obs[:, 2], variogram_model="exponential",
                                 variogram_parameters=[sill + nugget, 3 * rng_, nugget])
            ok.execute("points", tg[:, 0], tg[:, 1], backend="vectorized")
        dt = clock(run)
elif task == "block":
    xy = np.load(folder + "/block_xy.npy"); x, y = xy[:, 0].tolist(), xy[:, 1].tolist()
    if lib == "ostrel":
        from ostrel import _native as n
        dt = clock(lambda: n.geo_spatial_block_cv(n.CoordinateMatrix(x, y), 5, *PROV).folds())
    else:
        from sklearn.model_selection import KFold
        def run():
            ax, ay = np.asarray(x), np.asarray(y)
            order = np.lexsort((np.arange(len(ax)), ay, ax))
            return [(order[tr], order[te]) for tr, te in KFold(5).split(order)]
        dt = clock(run)
elif task == "buffered":
    xy = np.load(folder + "/buf_xy.npy"); x, y = xy[:, 0].tolist(), xy[:, 1].tolist()
    if lib == "ostrel":
        from ostrel import _native as n
        dt = clock(lambda: n.geo_buffered_spatial_cv(n.CoordinateMatrix(x, y), 5, 0.02, *PROV).folds())
    else:
        from scipy.spatial import cKDTree
        def run():
            pts = np.column_stack([x, y]); m = len(pts)
            order = np.lexsort((np.arange(m), pts[:, 1], pts[:, 0]))
            tree = cKDTree(pts); folds = []
            for k in range(5):
                test = order[k * m // 5:(k + 1) * m // 5]
                near = tree.query_ball_point(pts[test], 0.02, return_sorted=False)
                drop = np.zeros(m, bool); drop[np.concatenate([np.asarray(a, dtype=np.int64) for a in near])] = True
                drop[test] = True
                folds.append((np.flatnonzero(~drop), np.sort(test)))
            return folds
        dt = clock(run)
print(dt)
"""

TASKS = {
    "overlay": ["ostrel", "shapely_numpy", "shapely_numpy_dicts"],
    "overlay_auto": ["ostrel"],
    "rows": ["ostrel", "numpy_lists", "numpy_arrays"],
    "kriging": ["ostrel", "pykrige"],
    "block": ["ostrel", "sklearn"],
    "buffered": ["ostrel", "scipy"],
}


def make_data(folder, rng):
    side = 32  # 1,000 zones: jittered quads of a 32 x 32 grid over [0, 8] x [46, 54], the last 24 merged away
    xs = np.linspace(0.0, 8.0, side + 1)
    ys = np.linspace(46.0, 54.0, side + 1)
    zones = []
    for j in range(side):
        for i in range(side):
            if len(zones) == 1000:
                break
            zones.append([[xs[i], ys[j]], [xs[i + 1], ys[j]], [xs[i + 1], ys[j + 1]], [xs[i], ys[j + 1]], [xs[i], ys[j]]])
    json.dump(zones, open(folder / "zones.json", "w"))
    top = ys[1000 // side] if 1000 % side == 0 else ys[1000 // side]
    for task, count in (("overlay", 100_000), ("overlay_auto", 10_000)):
        # Points inside the zones' rows (the last partial row included).
        p = np.column_stack([rng.uniform(0.0, 8.0, count), rng.uniform(46.0, top, count)])
        np.save(folder / f"{task}_points.npy", p)
        np.save(folder / f"{task}_props.npy", rng.normal(size=(count, 3)))
    np.save(folder / "o.npy", rng.normal(size=(1_000_000, 2)) * 100)
    np.save(folder / "d.npy", rng.normal(size=(1_000_000, 2)) * 100)
    obs = rng.uniform(0, 20, (1000, 3))
    obs[:, 2] = np.sin(obs[:, 0]) + np.cos(obs[:, 1] * 0.5)
    np.save(folder / "obs.npy", obs)
    np.save(folder / "targets.npy", rng.uniform(0, 20, (5000, 2)))
    np.save(folder / "block_xy.npy", rng.uniform(0, 1, (1_000_000, 2)))
    np.save(folder / "buf_xy.npy", rng.uniform(0, 1, (20_000, 2)))


def run(task, lib, folder, one_core):
    env = dict(os.environ)
    cmd = [sys.executable, "-c", WORKER, task, lib, str(folder)]
    if one_core:
        cmd = ["taskset", "-c", "0"] + cmd
        env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if out.returncode:
        sys.exit(f"{task}/{lib}: {out.stderr}")
    return float(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tasks", default=",".join(TASKS))
    args = ap.parse_args()
    tasks = args.tasks.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        make_data(folder, np.random.default_rng(42))
        for one_core in (True, False):
            best = {}
            for _ in range(args.rounds):
                for task in tasks:
                    for lib in TASKS[task]:
                        t = run(task, lib, folder, one_core)
                        best[(task, lib)] = min(best.get((task, lib), float("inf")), t)
            print(f"== {'1 core' if one_core else f'all {os.cpu_count()} cores'} (best of {args.rounds})")
            for task in tasks:
                ours = best[(task, "ostrel")]
                line = f"{task:13s} ostrel {ours * 1000:9.1f} ms"
                for lib in TASKS[task][1:]:
                    line += f" | {lib} {best[(task, lib)] * 1000:9.1f} ms ratio {ours / best[(task, lib)]:.2f}"
                print(line)


if __name__ == "__main__":
    main()
