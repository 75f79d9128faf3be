"""A NumPy rebuild of the piecewise-linear seasonal series fit, written from
the model's description independently of the C++ code: the design matrix
(1, t, hinges, sine and cosine at 365.25, 7, 1 and the custom periods,
event indicators, standardised regressors, multiplicative scaling), the
ridge system with the intercept unpenalised, the coordinate-descent sweeps
for the changepoint lasso and sign constraints, and the Huber loop.

Configurations are the dictionaries of the JSON form (keys as written by
the library); rows are dictionaries with "timestamp", "target" and
"covariates".
"""
import datetime as dt
import math

import numpy as np

EPOCH = dt.datetime(1970, 1, 1)


def parse_ts(text):
    return dt.datetime.fromisoformat(text)


def elapsed_days(start, t):
    d = t - start
    seconds = d.days * 86400 + d.seconds
    if seconds < 0 and d.microseconds > 0:
        seconds += 1
    return seconds / 86400.0


def calendar_day(t):
    return (t.date() - EPOCH.date()).days


def auto_changepoints(t, n, count, rng):
    if count == 0 or n < 3:
        return []
    m0 = max(math.floor((n - 1) * rng), 1)
    span = min(n - 2, m0)
    k = min(max(span - 1, 1), count)
    return [t[min(max(i * span // (k + 1), 1), span)] for i in range(1, k + 1)]


def event_columns(cfg):
    offsets = {}
    for e in cfg["events"]:
        if e["lower_window"] <= e["upper_window"]:
            offsets.setdefault(e["name"], set()).update(range(e["lower_window"], e["upper_window"] + 1))
    return [(name, k) for name in sorted(offsets) for k in sorted(offsets[name])]


def mul(mode, cfg):
    return (mode or cfg["component_mode"]) == "Multiplicative"


def bounds(cov, cfg):
    floor = cov[cfg["floor_regressor"]] if cfg["floor_regressor"] else cfg["floor"]
    cap = cov[cfg["cap_regressor"]] if cfg["cap_regressor"] else cfg["cap"]
    return cap, floor


def sigmoid(x):
    return 1.0 / (1.0 + math.exp(-x)) if x >= 0 else math.exp(x) / (1.0 + math.exp(x))


def trend_value(a, t, cps, cap, floor, cfg):
    a = list(a) + [0.0] * (2 + len(cps))
    if cfg["growth"] == "Flat":
        return a[0]
    level = a[0] + a[1] * t + sum(a[2 + j] * max(t - c, 0.0) for j, c in enumerate(cps))
    if cfg["growth"] == "Logistic":
        return floor + (cap - floor) * sigmoid(level)
    return level


class Series:
    def __init__(self, rows, cfg):
        self.cfg = cfg
        self.rows = rows
        ts = [parse_ts(r["timestamp"]) for r in rows]
        self.t = np.array([elapsed_days(ts[0], x) for x in ts])
        self.days = [calendar_day(x) for x in ts]
        n = len(rows)
        self.cps = auto_changepoints(self.t, n, cfg["changepoints"], cfg["changepoint_range"])
        self.k = len(self.cps)
        self.stats = {}
        for name in cfg["extra_regressors"]:
            v = np.array([r["covariates"][name] for r in rows])
            if cfg["regressor_standardization"] == "Auto" and not np.all((np.abs(v) < 1e-12) | (np.abs(v - 1) < 1e-12)):
                sd = np.sqrt(np.mean((v - v.mean()) ** 2))
                if sd > 1e-12:
                    self.stats[name] = (v.mean(), sd)
        self.events = event_columns(cfg)
        y = np.array([r["target"] for r in rows])
        self.bounds = [bounds(r["covariates"], cfg) for r in rows]
        if cfg["growth"] == "Logistic":
            u = np.array([(yy - f) / (c - f) for yy, (c, f) in zip(y, self.bounds)])
            self.z = np.log(u / (1 - u))
        else:
            self.z = y
        self.y = y

    def penalties(self):
        cfg = self.cfg
        lam = [0.0] + [cfg["changepoint_l2_regularization"]] * (1 + self.k)
        s = cfg["seasonality_l2_regularization"]
        for order, key in ((cfg["yearly_fourier_order"], "yearly"), (cfg["weekly_fourier_order"], "weekly"),
                           (cfg["daily_fourier_order"], "daily")):
            own = cfg[key + "_l2_regularization"]
            lam += [s if own is None else own] * (2 * order)
        for c in cfg["custom_seasonalities"]:
            lam += [s if c["l2_regularization"] is None else c["l2_regularization"]] * (2 * c["fourier_order"])
        for name, _ in self.events:
            lam.append(cfg["event_l2_regularization_by_name"].get(name, cfg["event_l2_regularization"]))
        for name in cfg["extra_regressors"]:
            lam.append(cfg["regressor_l2_regularization_by_name"].get(name, cfg["regressor_l2_regularization"]))
        return np.array(lam)

    def multipliers(self, trend):
        if self.cfg["component_mode"] != "Multiplicative":
            return np.ones(len(self.t))
        return np.array([max(abs(trend_value(trend, t, self.cps, c, f, self.cfg)), 1e-9)
                         for t, (c, f) in zip(self.t, self.bounds)])

    def design(self, trend):
        cfg = self.cfg
        t = self.t
        m = self.multipliers(trend)
        flat = cfg["growth"] == "Flat"
        cols = [np.ones_like(t), np.zeros_like(t) if flat else t]
        cols += [np.zeros_like(t) if flat else np.maximum(t - c, 0.0) for c in self.cps]
        fourier_mul = cfg["component_mode"] == "Multiplicative"
        for order, period in ((cfg["yearly_fourier_order"], 365.25), (cfg["weekly_fourier_order"], 7.0),
                              (cfg["daily_fourier_order"], 1.0)):
            for j in range(1, order + 1):
                th = (j * 2 * math.pi) * t / period
                cols += [np.sin(th) * (m if fourier_mul else 1), np.cos(th) * (m if fourier_mul else 1)]
        for c in cfg["custom_seasonalities"]:
            gate = np.ones_like(t)
            if c["condition_name"]:
                gate = np.array([1.0 if r["covariates"][c["condition_name"]] > 0 else 0.0 for r in self.rows])
            scale = m if mul(c["mode"], cfg) else 1
            for j in range(1, c["fourier_order"] + 1):
                th = (j * 2 * math.pi) * t / c["period_days"]
                cols += [np.sin(th) * scale * gate, np.cos(th) * scale * gate]
        ev_scale = m if mul(cfg["event_mode"], cfg) else np.ones_like(t)
        for name, k in self.events:
            on = np.zeros_like(t)
            for e in cfg["events"]:
                if e["name"] == name and e["lower_window"] <= k <= e["upper_window"]:
                    ed = calendar_day(parse_ts(e["timestamp"]))
                    on = np.maximum(on, np.array([1.0 if d - ed == k else 0.0 for d in self.days]))
            cols.append(on * ev_scale)
        for name in cfg["extra_regressors"]:
            v = np.array([r["covariates"][name] for r in self.rows])
            if name in self.stats:
                v = (v - self.stats[name][0]) / self.stats[name][1]
            cols.append(v * m if mul(cfg["regressor_modes"].get(name), cfg) else v)
        return np.column_stack(cols)

    def prefit(self):
        cfg = self.cfg
        t = self.t
        flat = cfg["growth"] == "Flat"
        cols = [np.ones_like(t), np.zeros_like(t) if flat else t]
        cols += [np.zeros_like(t) if flat else np.maximum(t - c, 0.0) for c in self.cps]
        x = np.column_stack(cols)
        a = x.T @ x + np.diag([0.0] + [cfg["changepoint_l2_regularization"]] * (1 + self.k))
        b = np.linalg.solve(a, x.T @ self.z)
        return refine(a, x.T @ self.z, b, self.k, cfg, len(self.penalties()))

    def any_multiplicative(self):
        cfg = self.cfg
        return ("Multiplicative" in (cfg["component_mode"], cfg["event_mode"])
                or any(c["mode"] == "Multiplicative" for c in cfg["custom_seasonalities"])
                or "Multiplicative" in cfg["regressor_modes"].values())


def constraints(cfg, p):
    s = np.zeros(p, dtype=int)
    r = len(cfg["extra_regressors"])
    for j, name in enumerate(cfg["extra_regressors"]):
        s[p - r + j] = cfg["extra_regressor_monotonic_constraints"].get(name, 0)
    return s


def refine(a, r, b, k, cfg, p_full):
    s = constraints(cfg, p_full)
    lam1 = cfg["changepoint_l1_regularization"]
    if not (np.any(s != 0) or (k > 0 and lam1 > 0)):
        return b
    b = b.copy()
    for _ in range(100):
        largest = 0.0
        for j in range(len(r)):
            rho = r[j] - (a[j] @ b - a[j, j] * b[j])
            if 2 <= j < 2 + k:
                rho = rho - lam1 if rho > lam1 else (rho + lam1 if rho < -lam1 else 0.0)
            new = rho / a[j, j]
            if j < len(s) and ((s[j] == -1 and new >= 0) or (s[j] == 1 and new <= 0)):
                new = 0.0
            largest = max(largest, abs(new - b[j]))
            b[j] = new
        if largest < 1e-10:
            break
    return b


def huber_weights(res, delta):
    fin = np.abs(res[np.isfinite(res)])
    med = np.median(fin) if fin.size else 0.0
    if med > 0:
        scale = max(1.4826 * med, 1e-12)
    elif fin.size and np.sum(fin ** 2) > 0:
        scale = max(math.sqrt(np.mean(fin ** 2)), 1e-12)
    else:
        scale = 1.0
    c = delta * scale
    return np.where(~np.isfinite(res) | (np.abs(res) <= c), 1.0, c / np.maximum(np.abs(res), 1e-300))


def fit(rows, cfg):
    """Returns (coefficients, covariance or None) as the fit defines them."""
    s = Series(rows, cfg)
    trend = s.prefit() if s.any_multiplicative() else []
    x = s.design(trend)
    lam = s.penalties()
    need_cov = cfg["coefficient_uncertainty_scale"] > 0 and (
        cfg["interval_levels"] or cfg["quantile_levels"] or cfg["uncertainty_samples"] > 0)

    def solve(w, cov):
        xw = x * w[:, None]
        a = xw.T @ x + np.diag(np.concatenate([[0.0], lam[1:]]))
        r = xw.T @ s.z
        b = refine(a, r, np.linalg.solve(a, r), s.k, cfg, x.shape[1])
        return b, (np.linalg.inv(a) if cov else None)

    huber = cfg["fit_loss"] == "Huber"
    b, cov = solve(np.ones(len(rows)), need_cov and not huber)
    if huber:
        iters = cfg["irls_iterations"]
        for i in range(1, iters + 1):
            w = huber_weights(s.z - s.design(trend) @ b, cfg["huber_delta"])
            with_cov = need_cov and i == iters
            nb, ncov = solve(w, with_cov)
            change = np.nanmax(np.abs(b - nb)) if b.size else 0.0
            b = nb
            if with_cov:
                cov = ncov
            if change < 1e-8:
                if need_cov and not with_cov:
                    b, cov = solve(w, True)
                break
    return b, cov


def stacked_ridge(xs, zs, lam):
    """The bench peer: normal equations of many designs at once and one
    batched numpy.linalg.solve."""
    a = np.einsum("sni,snj->sij", xs, xs)
    idx = np.arange(1, xs.shape[2])
    a[:, idx, idx] += lam[1:]
    r = np.einsum("sni,sn->si", xs, zs)
    return np.linalg.solve(a, r[..., None])[..., 0]
