"""A pure-Python reference of the market structure forecaster, written from
its description with every sum run first to last: log targets and pooled
levels, spreads and radii, weekly profiles, calendar slopes, mix
coefficients, couplings, lane relationships (residual correlations, periodic
weights, ranking), the joint-head SGD loop, expert shift centroids, interval
calibration by refits and the prediction recursion. The graph kernel is left
out (neural_epochs must be 0).

    python3 bench/market_reference.py   # rewrites the C++ test fixture

The fixture (tests/cpp/graph_st/fixtures/market_fit.json) holds a 3-lane,
24-step frame, its configuration, the fitted members and 12 forecast steps.
"""
import json
import math
import os

NAN = float("nan")


def slot(t):
    return t % 7  # Python's remainder is already taken in 0..6


def fsum_in_order(values):
    s = 0.0
    for v in values:
        s += v
    return s


def total_order_key(x):
    import struct
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def clamp(x, lo, hi):
    return lo if x < lo else (hi if x > hi else x)


# ---- levels and spreads ---------------------------------------------------

def estimators(frame):
    P0, S0 = frame["primary"], frame["secondary"]
    T, L = len(P0), len(frame["lane_ids"])
    M = [[not math.isnan(v) for v in row] for row in P0]
    P = [[math.log(v) if not math.isnan(v) else 0.0 for v in row] for row in P0]
    S = [[math.log(v + 1.0) for v in row] for row in S0]
    pool = {}
    for t in range(T):
        for l in range(L):
            if M[t][l]:
                for g in frame["hierarchy_groups"][l]:
                    pool.setdefault(g, []).append(P[t][l])

    def first_group(l):
        for g in frame["hierarchy_groups"][l]:
            if g in pool:
                return pool[g]
        return None

    mp = []
    for l in range(L):
        vals = [P[t][l] for t in range(T) if M[t][l]]
        n, s = len(vals), fsum_in_order(vals)
        G = first_group(l)
        if G is not None:
            g = fsum_in_order(G) / len(G)
            mp.append((8.0 * g + (s / n) * n) / (n + 8) if n > 0 else g)
        elif n > 0:
            mp.append(s / n)
        else:
            raise ValueError("no observations")
    ms = [fsum_in_order(S[t][l] for t in range(T)) / T for l in range(L)]
    R = [[P[t][l] - mp[l] if M[t][l] else 0.0 for l in range(L)] for t in range(T)]
    scales = []
    for l in range(L):
        D = [P[t][l] - mp[l] for t in range(T) if M[t][l]]
        if D:
            scales.append(max(math.sqrt(fsum_in_order(d * d for d in D) / len(D)), 1e-6))
        else:
            G = first_group(l)
            m = fsum_in_order(G) / len(G)
            scales.append(max(math.sqrt(fsum_in_order((v - m) * (v - m) for v in G) / len(G)), 1e-6))
    radii = []
    for l in range(L):
        A = sorted((abs(R[t][l]) for t in range(T) if M[t][l]), key=total_order_key)
        n = len(A)
        if n == 0:
            radii.append(scales[l] * 1.28155)
        else:
            k = min(n - 1, -(-4 * (n + 1) // 5) - 1)
            radii.append(max(A[k], 1e-6))
    C = [[S[t][l] - ms[l] for l in range(L)] for t in range(T)]
    s_scales = [max(math.sqrt(fsum_in_order(C[t][l] * C[t][l] for t in range(T)) / T), 1e-6) for l in range(L)]
    return dict(M=M, P=P, S=S, R=R, C=C, primary_means=mp, secondary_means=ms, primary_scales=scales,
                primary_interval_radii=radii, secondary_scales=s_scales)


def weekly(X, M, ts):
    L = len(X[0])
    out = []
    for d in range(7):
        row = []
        for l in range(L):
            vals = [X[t][l] for t in range(len(X)) if (M is None or M[t][l]) and slot(ts[t]) == d]
            row.append(fsum_in_order(vals) / len(vals) if vals else 0.0)
        out.append(row)
    return out


def slope(x, y):
    n = len(x)
    if n <= 1:
        return 0.0
    mx, my = fsum_in_order(x) / n, fsum_in_order(y) / n
    sxx = fsum_in_order((a - mx) * (a - mx) for a in x)
    sxy = fsum_in_order((a - mx) * (b - my) for a, b in zip(x, y))
    if sxx <= 1e-12:
        return 0.0
    return clamp(sxy / sxx, -0.25, 0.25)


def calendar_slopes(X, M, cal):
    if not cal or not cal[0]:
        return []
    ys, rows = [], []
    for t in range(len(X)):
        vals = [X[t][l] for l in range(len(X[t])) if M is None or M[t][l]]
        if vals:
            ys.append(fsum_in_order(vals) / len(vals))
            rows.append(t)
    return [slope([cal[t][k] for t in rows], ys) for k in range(len(cal[0]))]


def mix_coefficients(R, mix):
    L = len(R[0])
    if mix is None:
        return [0.0] * L
    out = []
    for l in range(L):
        num = fsum_in_order(R[t][l] * mix[t][l][0] for t in range(len(R)))
        den = fsum_in_order(mix[t][l][0] * mix[t][l][0] for t in range(len(R)))
        out.append(0.0 if den <= 1e-12 else num / den)
    return out


def couplings(R, C):
    out = []
    T = len(R)
    for l in range(len(R[0])):
        x = [R[t][l] for t in range(T)]
        y = [C[t][l] for t in range(T)]
        mx, my = fsum_in_order(x) / T, fsum_in_order(y) / T
        sxx = fsum_in_order((a - mx) * (a - mx) for a in x)
        syy = fsum_in_order((b - my) * (b - my) for b in y)
        sxy = fsum_in_order((a - mx) * (b - my) for a, b in zip(x, y))
        if sxx <= 1e-12 or syy <= 1e-12:
            out.append(0.0)
        else:
            out.append(clamp(0.02 * (sxy / math.sqrt(sxx * syy)), -0.02, 0.02))
    return out


# ---- relationships ----------------------------------------------------------

def residual_correlation(R, M, a, b):
    n = 0
    sx = sy = sxx = syy = sxy = 0.0
    for t in range(len(R)):
        if M[t][a] and M[t][b]:
            x, y = R[t][a], R[t][b]
            n += 1
            sx += x
            sy += y
            sxx += x * x
            syy += y * y
            sxy += x * y
    if n <= 2:
        return 0.0
    vx, vy = sxx - sx * sx / n, syy - sy * sy / n
    if vx <= 1e-12 or vy <= 1e-12:
        return 0.0
    return (sxy - sx * sy / n) / math.sqrt(vx * vy)


def periodic_weights(frame, R, M, a, c):
    o = max(0.0, residual_correlation(R, M, a, c))
    out = []
    for p in range(7):
        pairs = [(R[t][a], R[t][c]) for t in range(len(R)) if M[t][a] and M[t][c] and slot(frame["timestamps"][t]) == p]
        if len(pairs) <= 2:
            w = 0.5 * o + 0.5
        else:
            n = len(pairs)
            mx = fsum_in_order(x for x, _ in pairs) / n
            my = fsum_in_order(y for _, y in pairs) / n
            sxx = fsum_in_order((x - mx) * (x - mx) for x, _ in pairs)
            syy = fsum_in_order((y - my) * (y - my) for _, y in pairs)
            sxy = fsum_in_order((x - mx) * (y - my) for x, y in pairs)
            corr = 0.0 if sxx <= 1e-12 or syy <= 1e-12 else sxy / math.sqrt(sxx * syy)
            w = 0.5 * (0.7 * o + 0.3 * max(corr, 0.0)) + 0.5
        out.append(clamp(w, 0.25, 1.0))
    return out


def relationships(frame, R, M, floor, top_k):
    ids, O, D, X = frame["lane_ids"], frame["origin_ids"], frame["destination_ids"], frame["coordinates"]
    L = len(ids)
    index = {i: l for l, i in enumerate(ids)}
    priors = {}
    for p in frame["expert_priors"]:
        priors[(index[p["source_lane_id"]], index[p["target_lane_id"]])] = p
    out = []
    for a in range(L):
        cands = [c for c in range(L) if O[c] == O[a]] + [c for c in range(L) if D[c] == D[a]]
        cands += [c for c in range(L) if O[c] == D[a] and D[c] == O[a]]
        cands += [t for (s, t) in sorted(priors) if s == a]
        kept = []
        for c in sorted(set(cands)):
            if c == a:
                continue
            prior = priors.get((a, c))
            if prior is not None and not prior["allowed"]:
                continue
            score, kinds = 0.0, []
            if O[a] == O[c]:
                score += 0.35; kinds.append("shared_origin")
            if D[a] == D[c]:
                score += 0.35; kinds.append("shared_destination")
            if D[a] == O[c] and O[a] == D[c]:
                score += 0.45; kinds.append("reverse_lane")
            sq = 0.0
            for k in range(4):
                d = X[a][k] - X[c][k]
                sq += d * d
            d = math.sqrt(0.5 * sq)
            if d < 2.0:
                score += 0.2 / (d + 1.0); kinds.append("geographic")
            r = residual_correlation(R, M, a, c)
            if r >= floor:
                score += 0.5 * r; kinds.append("residual_correlation")
            if prior is not None:
                score += max(prior["weight"], 0.01); kinds.append("expert")
            if kinds and score > 0.0:
                kept.append((score, c, kinds))
        kept.sort(key=lambda k: (-k[0], ids[k[1]].encode(), k[1]))
        kept = kept[:top_k]
        total = fsum_in_order(k[0] for k in kept)
        out.append([dict(source_lane_id=ids[a], target_lane_id=ids[c], weight=s / max(total, 1e-12),
                         periodic_weights=periodic_weights(frame, R, M, a, c), kinds=kinds)
                    for s, c, kinds in kept])
    return out


def market_signal(l, x, m, rels, ids, t):
    s = 0.0
    for r in rels[l]:
        if r["target_lane_id"] not in ids:
            continue
        j = ids.index(r["target_lane_id"])
        pw = r["periodic_weights"]
        f = pw[slot(t)] if slot(t) < len(pw) else 1.0
        s += r["weight"] * f * (x[j] - m[j])
    return s


def features(l, xp, xs, mp, ms, rels, ids, t, cal, mix, emb):
    row = [1.0, xp[l] - mp[l], market_signal(l, xp, mp, rels, ids, t), xs[l] - ms[l],
           market_signal(l, xs, ms, rels, ids, t), mix[l] if mix is not None else 0.0]
    row += list(cal)
    if emb:
        row += list(emb[l])
    return row


def dot(w, x):
    s = 0.0
    for a, b in zip(w, x):
        s += a * b
    return s


def train_heads(frame, m, cfg):
    P, S, M = m["primary_history"], m["secondary_history"], m["primary_observed"]
    mp, ms = m["primary_means"], m["secondary_means"]
    T, L = len(P), len(mp)
    ids, cal, ts = frame["lane_ids"], frame["calendar"], frame["timestamps"]
    D = 6 + (len(cal[0]) if cal else 0)
    Q = len(cfg["quantile_levels"])
    heads = [[0.0] * D for _ in range(2 + 2 * Q)]  # ph, sh, then (pq_k, sq_k) per level
    eta = cfg["head_learning_rate"]
    samples = []
    for t in range(1, T):
        for l in range(L):
            if not (M[t][l] and M[t - 1][l]):
                continue
            mix = [frame["mix"][t][j][0] for j in range(L)] if frame["mix"] is not None else None
            x = features(l, P[t - 1], S[t - 1], mp, ms, m["relationships"], ids, ts[t], cal[t], mix, None)
            cp = dot(m["primary_calendar_weights"], cal[t])
            cs = dot(m["secondary_calendar_weights"], cal[t])
            w = slot(ts[t])
            bp = mp[l] + m["weekly_primary"][w][l] + cfg["local_strength"] * (P[t - 1][l] - mp[l]) + \
                cfg["graph_strength"] * x[2] + cp
            bs = ms[l] + m["weekly_secondary"][w][l] + cfg["local_strength"] * (S[t - 1][l] - ms[l]) + \
                cfg["graph_strength"] * x[4] + cs + m["cross_target_couplings"][l] * (P[t - 1][l] - mp[l])
            samples.append((x, P[t][l] - bp, S[t][l] - bs))
    if not samples:
        raise ValueError("market joint heads require at least one observed one-step training target")

    def update(wt, x, g):
        for i in range(len(wt)):
            sgn = math.copysign(1.0, wt[i])
            wt[i] = wt[i] - eta * (g * x[i] + 1e-5 * sgn)

    for _ in range(cfg["head_epochs"]):
        for x, rp, rs in samples:
            for k, target in ((0, rp), (1, rs)):
                p = dot(heads[k], x)
                update(heads[k], x, clamp(p - target, -cfg["huber_delta"], cfg["huber_delta"]))
            for q, tau in enumerate(cfg["quantile_levels"]):
                for k, target in ((2 + 2 * q, rp), (3 + 2 * q, rs)):
                    p = dot(heads[k], x)
                    update(heads[k], x, -tau if p <= target else 1.0 - tau)
    return dict(primary_huber=heads[0], secondary_huber=heads[1],
                primary_quantiles=[heads[2 + 2 * q] for q in range(Q)],
                secondary_quantiles=[heads[3 + 2 * q] for q in range(Q)])


def shift_calibration(frame, m, cfg):
    if not frame["expert_labels"]:
        return None
    ids, ts = frame["lane_ids"], frame["timestamps"]
    groups = {"market": [], "local_or_mix": [], "no_shift": []}
    for lab in frame["expert_labels"]:
        j, f = ids.index(lab["lane_id"]), ts.index(lab["timestamp"])
        if not m["primary_observed"][f][j]:
            continue
        row = m["primary_history"][f]
        sig = market_signal(j, row, m["primary_means"], m["relationships"], ids, lab["timestamp"])
        b = m["primary_means"][j] + m["weekly_primary"][slot(lab["timestamp"])][j]
        k = dot(m["primary_calendar_weights"], frame["calendar"][f])
        E = sig * cfg["graph_strength"] + b + k
        loc = row[j] - E
        x = abs(m["mix_coefficients"][j] * frame["mix"][f][j][0]) if frame["mix"] else 0.0
        s = max(m["primary_scales"][j], 1e-8)
        groups[lab["shift"]].append((abs(sig) / s, abs(loc) / s, x / s))
    cents = {}
    for name, g in groups.items():
        cents[name] = [fsum_in_order(v[c] for v in g) / len(g) for c in range(3)] if len(g) >= 2 else None
    if sum(v is not None for v in cents.values()) < 2:
        return None
    return cents


def fit(frame, cfg, calibrate=None):
    calibrate = cfg["calibrate_intervals"] if calibrate is None else calibrate
    e = estimators(frame)
    m = {k: e[k] for k in ("primary_means", "secondary_means", "primary_scales", "primary_interval_radii",
                           "secondary_scales")}
    m["primary_history"], m["primary_observed"], m["secondary_history"] = e["P"], e["M"], e["S"]
    m["interval_calibration_multiplier"] = calibrate_multiplier(frame, cfg) if calibrate else 1.0
    ts, cal = frame["timestamps"], frame["calendar"]
    m["weekly_primary"] = weekly(e["R"], e["M"], ts)
    m["weekly_secondary"] = weekly(e["C"], None, ts)
    m["primary_calendar_weights"] = calendar_slopes(e["R"], e["M"], cal)
    m["secondary_calendar_weights"] = calendar_slopes(e["C"], None, cal)
    m["mix_coefficients"] = mix_coefficients(e["R"], frame["mix"])
    m["cross_target_couplings"] = couplings(e["R"], e["C"])
    m["relationships"] = relationships(frame, e["R"], e["M"], cfg["correlation_floor"], cfg["top_k"])
    m["joint_heads"] = train_heads(frame, m, cfg)
    m["expert_shift_calibration"] = shift_calibration(frame, m, cfg)
    m["lane_ids"] = frame["lane_ids"]
    m["timestamps"] = ts
    m["calendar_width"] = len(cal[0]) if cal else 0
    m["last_mix"] = [c[0] for c in frame["mix"][-1]] if frame["mix"] else None
    return m


def predict(m, cfg, horizon, future_calendar):
    ids = m["lane_ids"]
    L = len(ids)
    xp = list(m["primary_means"])
    for l in range(L):
        for t in reversed(range(len(m["primary_history"]))):
            if m["primary_observed"][t][l]:
                xp[l] = m["primary_history"][t][l]
                break
    xs = list(m["secondary_history"][-1])
    t0 = m["timestamps"][-1]
    heads = m["joint_heads"]
    levels = cfg["quantile_levels"]
    lower = next((k for k, q in enumerate(levels) if q <= 0.1), None)
    upper = next((k for k in reversed(range(len(levels))) if levels[k] >= 0.9), None)
    rows = []
    for h in range(1, horizon + 1):
        t = t0 + h
        d = slot(t)
        c = future_calendar[h - 1] if future_calendar is not None else []
        kp, ks = dot(m["primary_calendar_weights"], c), dot(m["secondary_calendar_weights"], c)
        newp, news = [], []
        for l in range(L):
            mp, ms = m["primary_means"][l], m["secondary_means"][l]
            x = features(l, xp, xs, m["primary_means"], m["secondary_means"], m["relationships"], ids, t, c,
                         m["last_mix"], None)
            gp = market_signal(l, xp, m["primary_means"], m["relationships"], ids, t)
            gs = market_signal(l, xs, m["secondary_means"], m["relationships"], ids, t)
            P = gp * cfg["graph_strength"] + (xp[l] - mp) * cfg["local_strength"] + m["weekly_primary"][d][l] + mp + kp
            S = gs * cfg["graph_strength"] + (xs[l] - ms) * cfg["local_strength"] + m["weekly_secondary"][d][l] + \
                ms + ks + (xp[l] - mp) * m["cross_target_couplings"][l]
            P += dot(heads["primary_huber"], x)
            S += dot(heads["secondary_huber"], x)
            r = m["primary_interval_radii"][l] * m["interval_calibration_multiplier"]
            a, b = P - r, P + r
            if lower is not None:
                a = min(a, P + dot(heads["primary_quantiles"][lower], x))
            if upper is not None:
                b = max(b, P + dot(heads["primary_quantiles"][upper], x))
            sec = math.exp(S) - 1.0
            rows.append(dict(lane_id=ids[l], timestamp=t, horizon=h, primary=math.exp(P), primary_lower=math.exp(a),
                             primary_upper=math.exp(b), secondary=sec if sec > 0.0 else 0.0))
            newp.append(P)
            news.append(S)
        xp, xs = newp, news
    return rows


def calibrate_multiplier(frame, cfg):
    T, H = len(frame["timestamps"]), frame["horizon"]
    w = min(T // 4, H) or 1
    if T <= 2 * w + 1:
        return 1.0
    cuts = sorted({T - k * w for k in (1, 2, 3) if T >= k * w and T - k * w >= w + 1})
    scores = []
    for c in cuts:
        short = dict(frame)
        for key in ("timestamps", "primary", "secondary", "calendar"):
            short[key] = frame[key][:c]
        short["mix"] = frame["mix"][:c] if frame["mix"] is not None else None
        short["expert_labels"] = [x for x in frame["expert_labels"] if x["timestamp"] in short["timestamps"]]
        short["horizon"] = w
        model = fit(short, cfg, calibrate=False)
        rows = predict(model, cfg, w, frame["calendar"][c:c + w])
        for row in rows:
            l = frame["lane_ids"].index(row["lane_id"])
            actual = frame["primary"][c + row["horizon"] - 1][l]
            if math.isnan(actual):
                continue
            r = model["primary_interval_radii"][l]
            r = 1e-6 if math.isnan(r) else max(r, 1e-6)
            scores.append(abs(math.log(actual) - math.log(row["primary"])) / r)
    n = len(scores)
    if n < 8:
        return 1.0
    scores.sort(key=total_order_key)
    q = -(-(9 * n + 9) // 10)
    k = min(n - 1, max(q, 1) - 1)
    return max(scores[k], 1.0)


# ---- the fixture --------------------------------------------------------------

def fixture_frame():
    lanes = ["A-B", "B-A", "A-C"]
    ts = list(range(-3, 21))  # 24 steps; slot of -3 is 4
    prim, sec, cal, mix = [], [], [], []
    for t in range(24):
        base = [100.0 + 7.0 * math.sin(t), 80.0 + 5.0 * math.cos(1.3 * t) - 3.0 * math.sin(t),
                60.0 + 4.0 * math.sin(t) + 0.3 * t + 2.0 * math.cos(2.1 * t)]
        if t in (2, 7):
            base[1] = NAN
        if t == 4:
            base[2] = NAN
        prim.append(base)
        sec.append([float((3 * t + 1) % 5), float((t * t) % 7), 0.0 if t % 3 == 0 else 2.5])
        cal.append([1.0 if t % 7 in (5, 6) else 0.0])
        mix.append([[0.2 + 0.05 * t], [0.5 - 0.03 * t], [0.1 * (t % 4)]])
    return dict(
        lane_ids=lanes, timestamps=ts, target_names=["price", "volume"], primary=prim, secondary=sec,
        origin_ids=["A", "B", "A"], destination_ids=["B", "A", "C"], hierarchy_groups=[["west"], [], ["west", "x"]],
        coordinates=[[0.0, 0.0, 1.0, 0.5], [1.0, 0.5, 0.0, 0.0], [0.0, 0.0, 3.0, -1.0]],
        calendar=cal, mix=mix,
        expert_priors=[dict(version="v1", source_lane_id="B-A", target_lane_id="A-C", allowed=True, weight=0.3)],
        expert_labels=[dict(lane_id="A-B", timestamp=0, shift="market", version="v1"),
                       dict(lane_id="A-C", timestamp=2, shift="market", version="v1"),
                       dict(lane_id="B-A", timestamp=3, shift="local_or_mix", version="v1"),
                       dict(lane_id="A-B", timestamp=5, shift="local_or_mix", version="v1"),
                       dict(lane_id="B-A", timestamp=4, shift="no_shift", version="v1")],
        horizon=2, frequency="daily")


FIXTURE_CONFIG = dict(backend="cpu", top_k=2, neural_hidden_dim=4, neural_epochs=0, head_epochs=6,
                      head_learning_rate=0.05, huber_delta=0.5, quantile_levels=[0.1, 0.5, 0.9], graph_strength=0.55,
                      local_strength=0.35, correlation_floor=0.1, shift_zscore=2.0, calibrate_intervals=True)


def main():
    frame, cfg = fixture_frame(), FIXTURE_CONFIG
    m = fit(frame, cfg)
    future = [[1.0 if k % 7 in (5, 6) else 0.0] for k in range(24, 36)]
    rows = predict(m, cfg, 12, future)
    keep = ("primary_means", "secondary_means", "primary_scales", "primary_interval_radii",
            "interval_calibration_multiplier", "secondary_scales", "weekly_primary", "weekly_secondary",
            "primary_calendar_weights", "secondary_calendar_weights", "mix_coefficients", "cross_target_couplings",
            "relationships", "joint_heads", "expert_shift_calibration", "last_mix")
    doc = dict(frame=frame, config=cfg, fitted={k: m[k] for k in keep}, future_calendar=future, rows=rows)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cpp", "graph_st", "fixtures",
                        "market_fit.json")
    # NaN marks a missing primary value; written as null.
    text = json.dumps(doc, indent=1).replace("NaN", "null")
    with open(path, "w") as f:
        f.write(text + "\n")
    print(f"multiplier {m['interval_calibration_multiplier']!r}; {len(rows)} rows -> {os.path.normpath(path)}")


if __name__ == "__main__":
    main()
