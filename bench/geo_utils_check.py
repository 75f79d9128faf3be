"""Cross-checks of the geo utility and kriging functions of ostrel._native
against NumPy, shapely, Python's decimal, h3-py, pykrige and scipy.

- one-pair route, bearing and local-frame features, and the haversine
  distance (read back from the overlay's spatial term), vs NumPy at 1e-12;
- overlay zone assignment vs shapely Polygon.covers on random points at least
  1e-6 from every edge (identical);
- overlay rounding vs decimal ROUND_HALF_EVEN, away from the 1e-12 tie band;
- h3_normalize_id_text vs h3-py (latlng_to_cell, str_to_int) on real cells;
- kriging means and variances vs pykrige OrdinaryKriging with [sill, 3 range,
  nugget] (exponential), [sill, 7/4 range, nugget] (gaussian) and [sill,
  range, nugget] (spherical), targets off the observations, at 1e-8 (pykrige's
  list form takes the full sill, so its first entry is our sill + nugget);
- empirical variogram bins vs scipy pdist + NumPy (exact counts, 1e-12).

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/geo_utils_check.py
"""

import decimal
import json
import math
import sys

import numpy as np

from ostrel import _native as n

FAILURES = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        FAILURES.append(name)


def one_pair_features(rng):
    worst = 0.0
    for _ in range(2000):
        ox, oy, dx, dy = rng.normal(size=4) * 1000
        mid, length = ((ox + dx) / 2, (oy + dy) / 2), np.hypot(dx - ox, dy - oy)
        want = np.array([mid[0], mid[1], length, (dx - ox) / length, (dy - oy) / length])
        worst = max(worst, np.max(np.abs(np.array(n.geo_route_feature_vector_value(ox, oy, dx, dy)) - want) /
                                  np.maximum(1.0, np.abs(want))))
        worst = max(worst, np.max(np.abs(np.array(n.geo_clockwise_bearing_unit_vector_value(ox, oy, dx, dy)) -
                                         want[3:])))
        lat1, lat2 = rng.uniform(-80, 80, 2)
        lon1, lon2 = rng.uniform(-179, 179, 2)
        p1, p2, dl = np.radians(lat1), np.radians(lat2), np.radians(lon2 - lon1)
        e = np.sin(dl) * np.cos(p2)
        nn = np.cos(p1) * np.sin(p2) - np.sin(p1) * np.cos(p2) * np.cos(dl)
        got = n.geo_initial_bearing_unit_vector_latlng_value(lat1, lon1, lat2, lon2)
        worst = max(worst, np.max(np.abs(np.array(got) - np.array([e, nn]) / np.hypot(e, nn))))
        ae, an = rng.normal(size=2)
        u = np.array([ae, an]) / np.hypot(ae, an)
        off = np.array([dx - ox, dy - oy])
        got = n.geo_local_frame_features_value(dx, dy, ox, oy, ae, an)
        want_f = np.array([u @ off, u[0] * off[1] - u[1] * off[0]])
        worst = max(worst, np.max(np.abs(np.array(got) - want_f) / np.maximum(1.0, np.abs(want_f))))
    check("one-pair route/bearing/frame vs NumPy", worst <= 1e-12, f"max rel diff {worst:.2e}")


def haversine(rng):
    # The spatial term of the exponential kernel is exp(-d / bandwidth): at
    # 300 places its rounding keeps every digit, so d reads back.
    lon, lat = rng.uniform(-170, 170, 300), rng.uniform(-80, 80, 300)
    pts = {"features": [{"id": f"p{i}", "geometry": {"type": "Point", "coordinates": [lon[i], lat[i]]}}
                        for i in range(300)]}
    zone = {"features": [{"id": "world", "geometry": {"type": "Polygon", "coordinates": [
        [[-180, -90], [180, -90], [180, 90], [-180, 90], [-180, -90]]]}}]}
    o = (12.5, 41.9)
    bw = 5.0e6
    doc = n.weighted_overlay(pts, zone, {}, origin=o, kernel="exponential", distance_alpha=1.0,
                             bandwidth_meters=bw, include_debug=True, precision=300)
    worst = 0.0
    for f in doc["features"]:
        i = int(f["id"][1:])
        k = f["debug"]["spatial_term"]
        la1, lo1, la2, lo2 = map(np.radians, (o[1], o[0], lat[i], lon[i]))
        a = np.sin((la2 - la1) / 2) ** 2 + np.cos(la1) * np.cos(la2) * np.sin((lo2 - lo1) / 2) ** 2
        d = 2 * 6371000.0 * np.arcsin(np.sqrt(a))
        worst = max(worst, abs(k - math.exp(-d / bw)))
    check("haversine (through the spatial term) vs NumPy", worst <= 1e-12, f"max abs diff {worst:.2e}")


def overlay_zones(rng):
    from shapely.geometry import Point, Polygon
    zones, polys = [], []
    for k in range(40):
        cx, cy = rng.uniform(0, 100, 2)
        m = int(rng.integers(3, 9))
        ang = np.sort(rng.uniform(0, 2 * np.pi, m))
        rad = rng.uniform(3, 20, m)
        ring = [[cx + r * np.cos(a), cy + r * np.sin(a)] for a, r in zip(ang, rad)]
        ring.append(ring[0])
        zones.append({"id": f"z{k}", "geometry": {"type": "Polygon", "coordinates": [ring]}})
        polys.append(Polygon(ring))
    background = [[-50, -50], [150, -50], [150, 150], [-50, 150], [-50, -50]]
    zones.append({"id": "background", "geometry": {"type": "Polygon", "coordinates": [background]}})
    polys.append(Polygon(background))
    pts, want = [], {}
    for i in range(5000):
        x, y = rng.uniform(-10, 110, 2)
        p = Point(x, y)
        if min(poly.exterior.distance(p) for poly in polys) < 1e-6:
            continue
        pts.append({"id": f"p{i}", "geometry": {"type": "Point", "coordinates": [x, y]}})
        want[f"p{i}"] = next(z["id"] for z, poly in zip(zones, polys) if poly.covers(p))
    doc = n.weighted_overlay({"features": pts}, {"features": zones}, {})
    got = {f["id"]: f["zone_id"] for f in doc["features"]}
    check("overlay zones vs shapely covers", got == want, f"{len(want)} points, 41 zones")


def rounding(rng):
    bad = checked = 0
    for _ in range(20000):
        places = int(rng.integers(0, 10))
        v = float(rng.normal() * 10.0 ** int(rng.integers(-3, 4)))
        if rng.random() < 0.3:  # exact halves in decimal
            v = (int(rng.integers(-10 ** 6, 10 ** 6)) + 0.5) / 10 ** places
        w = abs(v * 10.0 ** places)
        if abs(w - math.floor(w) - 0.5) <= 1e-12 + 1e-15 * w:
            continue
        pts = {"features": [{"id": "p", "geometry": {"type": "Point", "coordinates": [0, 0]},
                             "properties": {"v": v}}]}
        zone = {"features": [{"id": "z", "geometry": {"type": "Polygon", "coordinates": [
            [[-1, -1], [1, -1], [1, 1], [-1, 1], [-1, -1]]]}}]}
        got = n.weighted_overlay(pts, zone, {"v": 1.0}, precision=places)["features"][0]["boost_score"]
        want = float(decimal.Decimal(v).quantize(decimal.Decimal(1).scaleb(-places), decimal.ROUND_HALF_EVEN))
        checked += 1
        bad += got != want and not (got == 0.0 and want == 0.0)
    check("overlay rounding vs decimal ROUND_HALF_EVEN", bad == 0, f"{checked} values, {bad} differ")


def h3_ids(rng):
    import h3
    bad = 0
    for _ in range(3000):
        cell = h3.latlng_to_cell(float(rng.uniform(-85, 85)), float(rng.uniform(-180, 180)), int(rng.integers(0, 16)))
        value = h3.str_to_int(cell)
        for text in (cell, " " + cell.upper() + "\t", "0x" + cell, str(value)):
            bad += n.h3_normalize_id_text(text) != value
    check("h3_normalize_id_text vs h3-py", bad == 0, f"{bad} of 12000 differ")


def kriging(rng):
    from pykrige.ok import OrdinaryKriging
    xy = rng.uniform(0, 10, (60, 2))
    z = np.sin(xy[:, 0]) + 0.3 * xy[:, 1] + rng.normal(scale=0.1, size=60)
    t = rng.uniform(0, 10, (200, 2))
    obs = [(a, b, c) for (a, b), c in zip(xy, z)]
    sill, rng_, nugget = 1.7, 2.5, 0.05
    for model, pk_range in (("exponential", 3 * rng_), ("gaussian", 7 / 4 * rng_), ("spherical", rng_)):
        # pykrige's list form takes the full sill and subtracts the nugget.
        ok = OrdinaryKriging(xy[:, 0], xy[:, 1], z, variogram_model=model,
                             variogram_parameters=[sill + nugget, pk_range, nugget])
        mean, var = ok.execute("points", t[:, 0], t[:, 1], backend="vectorized")
        got = np.array([(g[2], g[3]) for g in n.utility_ordinary_kriging_predict_detailed(
            obs, [tuple(p) for p in t], range=rng_, nugget=nugget, sill=sill, variogram_model=model)])
        diff = max(np.max(np.abs(got[:, 0] - mean)), np.max(np.abs(got[:, 1] - var)))
        check(f"kriging {model} vs pykrige", diff <= 1e-8, f"max abs diff {diff:.2e}")


def variogram(rng):
    from scipy.spatial.distance import pdist
    xy = rng.uniform(0, 10, (300, 2))
    z = rng.normal(size=300)
    d = pdist(xy)
    g = 0.5 * pdist(z[:, None], "sqeuclidean")
    for bins, max_d in ((10, None), (17, 6.0)):
        keep = d <= max_d if max_d else np.ones_like(d, bool)
        dd, gg = d[keep], g[keep]
        w = (max_d or dd.max()) / bins
        k = np.minimum(np.floor(dd / w).astype(int), bins - 1)
        got = json.loads(n.utility_empirical_variogram([(a, b, c) for (a, b), c in zip(xy, z)], bins, max_d))["bins"]
        want = [(int((k == b).sum()), dd[k == b].mean(), gg[k == b].mean()) for b in range(bins) if (k == b).any()]
        counts = [b["pair_count"] for b in got] == [c for c, _, _ in want]
        diff = max(max(abs(b["mean_distance"] - m), abs(b["semivariance"] - s)) / max(1.0, abs(s))
                   for b, (_, m, s) in zip(got, want))
        check(f"empirical variogram ({bins} bins, max {max_d}) vs scipy pdist", counts and diff <= 1e-12,
              f"counts equal: {counts}, max rel diff {diff:.2e}")


def main():
    rng = np.random.default_rng(2026)
    for step in (one_pair_features, haversine, overlay_zones, rounding, h3_ids, kriging, variogram):
        step(rng)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} cross-checks failed: {FAILURES}")
    print("all cross-checks passed")


if __name__ == "__main__":
    main()
