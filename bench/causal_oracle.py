"""NumPy oracle of the geo causal tools' formulas, shared by causal_check.py
and causal_bench.py. Panels are lists of 8-tuples as the Python functions
take them; unit ids and time labels must be ASCII so that NumPy's string
order is the byte order the tools use."""

import numpy as np

MASK64 = (1 << 64) - 1


def seeded_key(unit_id, seed):
    k = (seed ^ 0x9E3779B97F4A7C15) & MASK64
    for b in unit_id.encode():
        k = (k * 6364136223846793005 + b + 1442695040888963407) & MASK64
    return k


def seeded_order(ids, k, seed):
    order = sorted(range(len(ids)), key=lambda i: (seeded_key(ids[i], seed), i))
    return [ids[i] for i in order[:k]]


class Panel:
    """Column arrays of a panel, with the per-unit pre-period means that every
    estimate on one intervention label shares."""

    def __init__(self, rows, intervention):
        self.units = sorted({r[0] for r in rows})
        index = {u: i for i, u in enumerate(self.units)}
        self.u = np.array([index[r[0]] for r in rows])
        self.y = np.array([r[2] for r in rows], dtype=np.float64)
        self.pre = np.array([r[1] < intervention for r in rows])
        self.times = sorted({r[1] for r in rows})
        self.treated = sorted({r[0] for r in rows if r[3]})
        n = len(self.units)
        cnt = np.bincount(self.u[self.pre], minlength=n)
        with np.errstate(invalid="ignore", divide="ignore"):
            self.unit_pre_mean = np.bincount(self.u[self.pre], self.y[self.pre], minlength=n) / cnt

    def sdid(self, treated):
        tm = np.zeros(len(self.units), dtype=bool)
        tm[[self.units.index(t) for t in treated]] = True
        in_t = tm[self.u]
        ptm = self.y[in_t & self.pre].mean()
        controls = np.flatnonzero(~tm)
        w = 1.0 / (np.abs(self.unit_pre_mean[controls] - ptm) + 1e-6)
        w = w / w.sum()
        unit_w = np.zeros(len(self.units))
        unit_w[controls] = w
        rw = unit_w[self.u]

        def synth(mask):
            return (self.y[mask] * rw[mask]).sum() / rw[mask].sum()

        out = {
            "pre_treated_mean": ptm,
            "treated_post_mean": self.y[in_t & ~self.pre].mean(),
            "pre_synthetic_mean": synth(~in_t & self.pre),
            "synthetic_post_mean": synth(~in_t & ~self.pre),
            "unit_weights": {self.units[c]: float(x) for c, x in zip(controls, w)},
        }
        out["effect"] = (out["treated_post_mean"] - out["pre_treated_mean"]) - (
            out["synthetic_post_mean"] - out["pre_synthetic_mean"])
        return out

    def placebos(self, candidates, k, seed, runs):
        return [self.sdid(seeded_order(candidates, k, (seed + r) & MASK64))["effect"] for r in range(runs)]

    def summary(self, seed, runs):
        s = self.sdid(self.treated)
        controls = [u for u in self.units if u not in self.treated]
        s["placebo_estimates"] = self.placebos(controls, len(self.treated), seed, runs) if runs else []
        return s


def design(rows, weights, intervention, seed, count, runs):
    p = Panel(rows, intervention)
    overall = p.y[p.pre].mean()
    exposure = {u: 0.0 for u in p.units}
    for a, b, w in weights:
        exposure[a] += w
        if b != a:
            exposure[b] += w
    means = np.nan_to_num(p.unit_pre_mean, nan=0.0)
    ranking = sorted(p.units, key=lambda u: (abs(means[p.units.index(u)] - overall), exposure[u], u))
    cand = ranking[:count]
    fit = p.sdid(cand)
    controls = [u for u in p.units if u not in cand]
    effects = p.placebos(controls, len(cand), seed, runs if len(cand) < len(controls) else 0)
    spread = 1.96 * np.std(effects) if len(effects) >= 2 else 0.0
    return {
        "candidate_test_geos": cand,
        "balance_score": abs(fit["pre_treated_mean"] - fit["pre_synthetic_mean"]),
        "estimated_detectable_lift": spread / max(abs(fit["pre_treated_mean"]), 1e-9),
        "placebo_estimates": effects,
    }


def exposures(rows, weights):
    treated = {r[0] for r in rows if r[3]}
    pairs = [[a, b, w] for a, b, w in weights if (a in treated) != (b in treated)]
    t = sum(w for a, b, w in weights if a in treated or b in treated)
    c = sum(w for a, b, w in weights if a not in treated and b not in treated)
    return pairs, t, c


def haversine_km(lat1, lon1, lat2, lon2, radius=6371.0088):
    r = np.radians
    a = np.sin((r(lat2) - r(lat1)) / 2) ** 2 + np.cos(r(lat1)) * np.cos(r(lat2)) * np.sin((r(lon2) - r(lon1)) / 2) ** 2
    return 2 * radius * np.arcsin(np.sqrt(a))


def ridge(x, y, rows):
    u = np.hstack([np.ones((len(x), 1)), x])[rows]
    a = u.T @ u + np.diag([0.0] + [1e-6] * x.shape[1])
    return np.linalg.solve(a, u.T @ y[rows])


def representation(features, outcomes, regions, heldout):
    x = np.asarray(features, dtype=np.float64)
    y = np.asarray(outcomes, dtype=np.float64)
    reg = np.asarray(regions)
    labels = sorted(set(regions))
    col = x.mean(axis=0)
    region_mean = {g: x[reg == g].mean(axis=0) for g in labels}
    z = np.array([(x[i] - region_mean[reg[i]]) + col for i in range(len(x))])
    train = np.flatnonzero(reg != heldout)
    held = np.flatnonzero(reg == heldout)
    b_raw, b_inv = ridge(x, y, train), ridge(z, y, train)

    def mse(m, b, rows):
        return np.mean((m[rows] @ b[1:] + b[0] - y[rows]) ** 2)

    zcol = z.mean(axis=0)
    shift = np.mean([np.linalg.norm(z[reg == g].mean(axis=0) - zcol) for g in labels])
    raw, inv = np.sqrt(mse(x, b_raw, held)), np.sqrt(mse(z, b_inv, held))
    smooth = np.abs(np.diff(z, axis=0)).sum() / (len(z) - 1) if len(z) > 1 else 0.0
    return {
        "transformed_features": z,
        "raw_rmse": raw,
        "invariant_rmse": inv,
        "improvement": raw - inv,
        "losses": {
            "domain_adversarial_loss": shift,
            "invariant_risk_penalty": abs(raw - inv),
            "representation_smoothness_penalty": smooth,
            "supervised_outcome_loss": mse(z, b_inv, train),
            "treatment_balance_penalty": shift,
        },
    }
