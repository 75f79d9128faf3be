"""A PyTorch float64 tensor model of the graph transformer step.

`forward(case, params)` computes, from one case of
`bench_graph_step_driver` (sizes, layout offsets, window, graph, flags), the
predictions (N x Z), the routing distributions and the node states of the
case's profile with tensor operations over the flat parameter vector
`params`; the graphon noise, the dropout decisions and the hop table are
reproduced from their formulas. An optional "time_of_day" list of rows
replaces the fusion's positional phases. Shared by graph_step_check.py (values and
gradients) and graph_step_bench.py (timing).
"""

import math
from collections import deque

import torch

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
UNREACHABLE = (1 << 62) - 1


def xorshift(x):
    x ^= (x << 13) & MASK
    x ^= x >> 7
    x ^= (x << 17) & MASK
    return x


def dropout_drops(seed, element, rate):
    h = xorshift(seed ^ ((element * GOLDEN) & MASK))
    return h % 10000 < int(math.floor(rate * 10000 + 0.5))


def mix_drops(block, seed, width, node, output):
    h = xorshift(((block << 40) & MASK) ^ seed ^ (((width * node + output) * GOLDEN) & MASK))
    return h % 10000 < 3000


def graphon_noise(n, e, j, d, steps):
    z = ((j * 0x94D049BB133111EB) & MASK) ^ ((e * GOLDEN) & MASK) ^ steps
    z ^= (d * 0xD6E8FD506A6A5A93) & MASK
    z ^= (n * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    q = float((z >> 11) ^ (z >> 42))
    r = (q + 0.5) * 2.0**-53
    return math.log(r / (1.0 - r))


# Constant tensors of the hash formulas, built once per size and seed so that
# timed PyTorch runs measure the model's tensor work, not Python loops.
_MEMO = {}


def memo(key, build):
    if key not in _MEMO:
        _MEMO[key] = build()
    return _MEMO[key]


def hop_table(indptr, indices, n):
    table = [[UNREACHABLE] * n for _ in range(n)]
    for s in range(n):
        table[s][s] = 0
        queue = deque([s])
        while queue:
            u = queue.popleft()
            for e in range(indptr[u], indptr[u + 1]):
                v = indices[e]
                if table[s][u] + 1 < table[s][v]:
                    table[s][v] = table[s][u] + 1
                    queue.append(v)
    return table


def head_ranges(H, heads):
    return [(a * H // heads, (a + 1) * H // heads) for a in range(heads)]


def dense_matrix(n, rows, cols, weights):
    """Sum of weights per (row, col), differentiable in `weights`."""
    m = torch.zeros(n * n, dtype=torch.float64)
    idx = torch.tensor([r * n + c for r, c in zip(rows, cols)], dtype=torch.long)
    if len(rows):
        m = m.index_add(0, idx, weights)
    return m.view(n, n)


def row_normalize(a):
    s = a.abs().sum(dim=1, keepdim=True)
    return torch.where(s > 0, a / torch.where(s > 0, s, torch.ones_like(s)), a)


class Step:
    def __init__(self, case, params):
        self.c = case
        self.P = params
        self.o = case["offsets"]
        self.N = case["nodes"]
        self.H = case["hidden"]
        self.heads = case["heads"]
        self.T = len(case["window"])
        self.Z = case["horizons"]
        self.E = case["experts"]
        self.K = case["order"]
        self.steps = case["steps_counter"]
        self.m = self.H * (self.H + 1)

    def dense(self, base, I, O, x):
        W = self.P[base : base + I * O].view(I, O)
        b = self.P[base + I * O : base + I * O + O]
        return b + x @ W

    def rows_bias_last(self, base, n_out, x):
        R = self.P[base : base + n_out * (self.H + 1)].view(n_out, self.H + 1)
        return x @ R[:, : self.H].T + R[:, self.H]

    # ---- preparation and encoding --------------------------------------
    def prepare(self):
        c, N, H, T, o = self.c, self.N, self.H, self.T, self.o
        indptr, indices = c["indptr"], c["indices"]
        self.src = [n for n in range(N) for _ in range(indptr[n], indptr[n + 1])]
        self.dst = list(indices)
        data = torch.tensor(c["data"], dtype=torch.float64)
        self.A1 = dense_matrix(N, self.src, self.dst, data)
        self.A2 = row_normalize(row_normalize(self.A1.T.clone()))
        # Self-loop graph: rows keep their edges; a missing loop is appended.
        self.self_src, self.self_dst = [], []
        for n in range(N):
            row = indices[indptr[n] : indptr[n + 1]]
            for j in row:
                self.self_src.append(n)
                self.self_dst.append(j)
            if n not in row:
                self.self_src.append(n)
                self.self_dst.append(n)
        X = torch.tensor(c["window"], dtype=torch.float64)
        self.X = X
        patch_width = max(c["periodicity"] // 24, 1)
        self.patch_width = patch_width
        lag = c["short_lag"] if c["short_lag"] != 0 else c["periodicity"]
        self.short_period = max(lag, 1)
        self.long_period = max(c["periodicity"], 1)
        cached = c["profile"] == "long_short_fusion" and c["cache"] is not None
        self.hops = hop_table(indptr, indices, N)
        if cached:
            self.IS = None
            return
        ns = X @ self.A1.T
        indeg = [0] * N
        for j in indices:
            indeg[j] += 1
        outdeg = [indptr[n + 1] - indptr[n] for n in range(N)]
        rel = torch.tensor([(t + 1) / T for t in range(T)], dtype=torch.float64)
        ws = c["window_start"]
        ph1 = torch.tensor(
            [math.sin(float(t + ws) * 6.283185307179586 / float(max(self.short_period, 1))) for t in range(1, T + 1)],
            dtype=torch.float64,
        )
        ph2 = torch.tensor(
            [math.sin(float(t + ws) * 6.283185307179586 / float(max(self.long_period, 1))) for t in range(1, T + 1)],
            dtype=torch.float64,
        )
        scale = float(max(N, 1))
        din = torch.tensor([indeg[n] / scale for n in range(N)], dtype=torch.float64)
        dout = torch.tensor([outdeg[n] / scale for n in range(N)], dtype=torch.float64)
        P = self.P
        Wk = [P[o[0] + k * H : o[0] + (k + 1) * H] for k in range(8)]
        s = torch.sin(P[o[1] : o[1] + H] * rel[:, None] + P[o[2] : o[2] + H])  # T x H
        emb_in = P[o[3] : o[4]].view(N + 1, H)[[min(N, d) for d in indeg]]
        emb_out = P[o[4] : o[5]].view(N + 1, H)[[min(N, d) for d in outdeg]]
        acc = (
            Wk[7]
            + X[:, :, None] * Wk[0]
            + ns[:, :, None] * Wk[1]
            + (s * Wk[2])[:, None, :]
            + ph1[:, None, None] * Wk[3]
            + ph2[:, None, None] * Wk[4]
            + din[None, :, None] * Wk[5]
            + dout[None, :, None] * Wk[6]
            + emb_in[None]
            + emb_out[None]
        )
        self.IS = torch.tanh(acc)  # T x N x H

    # ---- attention ---------------------------------------------------------
    def softmax_attention(self, q, k, v, bias=None, mask=None):
        """q: (..., H), k, v: (..., L, H); bias/mask broadcast to (..., L)."""
        out = torch.zeros_like(q)
        parts = []
        for lo, hi in head_ranges(self.H, self.heads):
            scores = (k[..., lo:hi] @ q[..., lo:hi, None])[..., 0]
            if bias is not None:
                scores = scores + bias
            if mask is not None:
                scores = scores.masked_fill(~mask, float("-inf"))
            p = torch.softmax(scores, dim=-1)
            parts.append((p[..., None, :] @ v[..., lo:hi])[..., 0, :])
        return torch.cat(parts, dim=-1) if parts else out

    def temporal_softmax(self):
        o, H = self.o, self.H
        q = self.dense(o[5], H, H, self.IS[-1])  # N x H
        k = self.dense(o[6], H, H, self.IS).transpose(0, 1)  # N x T x H
        v = self.dense(o[7], H, H, self.IS).transpose(0, 1)
        return self.softmax_attention(q, k, v)

    def hop_bias(self):
        N = self.N
        idx = torch.tensor([[min(N, h) for h in row] for row in self.hops], dtype=torch.long)
        return self.P[self.o[11] : self.o[12]][idx]  # N x N

    def spatial(self, ts):
        o, H, N = self.o, self.H, self.N
        q = self.dense(o[8], H, H, ts)
        k = self.dense(o[9], H, H, ts)
        v = self.dense(o[10], H, H, ts)
        return self.softmax_attention(q, k.expand(N, N, H), v.expand(N, N, H), bias=self.hop_bias())

    def heterogeneous(self):
        o, H, N, T, m = self.o, self.H, self.N, self.T, self.m
        x = self.IS
        bias = self.hop_bias()
        mask = torch.tensor([[s <= t for s in range(T)] for t in range(T)])  # T x T
        for l in range(3):
            q = self.dense(o[5] + l * m, H, H, x)  # T x N x H
            k = self.dense(o[6] + l * m, H, H, x).transpose(0, 1)  # N x T x H
            v = self.dense(o[7] + l * m, H, H, x).transpose(0, 1)
            qn = q.transpose(0, 1)  # N x T x H
            temporal = self.softmax_attention(
                qn, k[:, None].expand(N, T, T, H), v[:, None].expand(N, T, T, H), mask=mask[None]
            ).transpose(0, 1)  # T x N x H
            q2 = self.dense(o[8] + l * m, H, H, temporal)
            k2 = self.dense(o[9] + l * m, H, H, temporal)
            v2 = self.dense(o[10] + l * m, H, H, temporal)
            spatial = self.softmax_attention(
                q2, k2[:, None].expand(T, N, N, H), v2[:, None].expand(T, N, N, H), bias=bias[None]
            )
            x = temporal + spatial
        return temporal[-1], spatial[-1]

    # ---- linear attention ----------------------------------------------------
    @staticmethod
    def l2n(x):
        return x / torch.sqrt(torch.clamp(1e-12 + (x * x).sum(-1, keepdim=True), min=1e-12))

    def linear_head_attention(self, q, k, v, own):
        """q: (..., h); k, v: (..., L, h); own: (..., h)."""
        kh = self.l2n(k)
        ksum = kh.sum(-2)
        kv = kh.transpose(-1, -2) @ v
        qh = self.l2n(q)
        n = float(k.shape[-2])
        d = (qh * ksum).sum(-1, keepdim=True) + n
        num = n * own + (qh[..., None, :] @ kv)[..., 0, :]
        return num / torch.clamp(d, min=1e-12)

    def efficient(self):
        o, H, N, m = self.o, self.H, self.N, self.m
        q = self.dense(o[5], H, H, self.IS[-1])
        k = self.dense(o[6], H, H, self.IS).transpose(0, 1)
        v = self.dense(o[7], H, H, self.IS).transpose(0, 1)
        ts = torch.cat(
            [
                self.linear_head_attention(q[:, lo:hi], k[..., lo:hi], v[..., lo:hi], v[:, -1, lo:hi])
                for lo, hi in head_ranges(H, self.heads)
            ],
            dim=-1,
        )
        x = self.IS[-1]
        acc = x
        prev = x
        for kk in range(self.K):
            y = x + ts
            Q = self.dense(o[5], H, H, y)
            Kk = self.dense(o[6], H, H, y)
            V = self.dense(o[7], H, H, y)
            A = torch.cat(
                [
                    self.linear_head_attention(
                        Q[:, lo:hi], Kk[None, :, lo:hi].expand(N, N, hi - lo), V[None, :, lo:hi].expand(N, N, hi - lo),
                        V[:, lo:hi],
                    )
                    for lo, hi in head_ranges(H, self.heads)
                ],
                dim=-1,
            )
            c = 1.0 if kk == 0 else (0.01 if kk == 1 else 0.001)
            D = self.dense(o[19] + kk * m, H, H, prev)
            acc = acc + c * (A * D)
            prev = A
            x = self.A1 @ x
        return ts, acc

    # ---- gated graph ---------------------------------------------------------
    def gated(self, ts):
        o, H = self.o, self.H
        conv = self.dense(o[10], H, H, self.A1 @ ts)
        w = self.P[o[16] + 1 : o[16] + 1 + H]
        b = self.P[o[16] + 1 + H : o[16] + 1 + 2 * H]
        g1 = torch.sigmoid(ts + w * conv)
        g2 = torch.sigmoid(conv + b)
        cand = torch.tanh(ts + g1 * conv)
        return g2 * ts + (1 - g2) * cand

    # ---- graphons --------------------------------------------------------------
    def graphon(self, ts, ss):
        o, N, H, E = self.o, self.N, self.H, self.E
        a = self.P[o[28] : o[28] + E * N].view(E, N)
        w = self.P[o[29] : o[29] + E * H].view(E, H)
        eps = memo(("eps", N, E, H, self.steps), lambda: torch.tensor(
            [
                [[[graphon_noise(n, e, j, d, self.steps) for d in range(H)] for j in range(N)] for e in range(E)]
                for n in range(N)
            ],
            dtype=torch.float64,
        ))  # n, e, j, d
        u = (a.T[:, :, None, None] * a[None, :, :, None]) + w[None, :, None, :] + ts[:, None, None, :]
        gate = torch.sigmoid(2.0 * (u + eps))
        return (gate * ss[None, None, :, :]).sum(2)  # n, e, d

    # ---- long/short-term fusion -----------------------------------------------
    def adaptive(self, row_table, col_table):
        N = self.N
        R = self.P[row_table : row_table + 10 * N].view(N, 10)
        C = self.P[col_table : col_table + 10 * N].view(N, 10)
        src = torch.tensor(self.self_src, dtype=torch.long)
        dst = torch.tensor(self.self_dst, dtype=torch.long)
        scores = torch.relu((R[src] * C[dst]).sum(-1))
        weights = []
        at = 0
        for n in range(N):
            cnt = self.self_src.count(n)
            weights.append(torch.softmax(scores[at : at + cnt], dim=0))
            at += cnt
        return dense_matrix(N, self.self_src, self.self_dst, torch.cat(weights))

    def seven(self, x, Aa):
        f = lambda A, v: torch.einsum("nj,...jh->...nh", A, v)  # noqa: E731
        a1 = f(self.A1, x)
        a2 = f(self.A2, x)
        aa = f(Aa, x)
        return torch.cat([x, a1, f(self.A1, a1), a2, f(self.A2, a2), aa, f(Aa, aa)], dim=-1)

    def fusion(self):
        c, o, N, H, T, m = self.c, self.o, self.N, self.H, self.T, self.m
        training = c["training"]
        pw = self.patch_width
        cache = None
        if c["cache"] is not None:
            cache = torch.tensor(c["cache"], dtype=torch.float64)  # patches x N x H
            count = cache.shape[0]
        else:
            count = (T + pw - 1) // pw
        patches = []
        for q in (self.short_period, self.long_period):
            d = max(q // pw, 1)
            if d >= count:
                continue
            ci = count - 1 - d
            if cache is not None:
                patches.append(cache[ci])
            else:
                patches.append(self.IS[ci * pw : min(T, (ci + 1) * pw)].mean(0))
        seasonal = []
        for l, x in enumerate(patches):
            Aa = self.adaptive(o[20 + 2 * l], o[21 + 2 * l])
            y = self.dense(o[26] + l * H * (7 * H + 1), 7 * H, H, self.seven(x, Aa))
            if training:
                keep = memo(("mix", l, self.steps, N, H), lambda: torch.tensor(
                    [[0.0 if mix_drops(l, self.steps, H, a, i) else 1.4285714285714286 for i in range(H)] for a in range(N)],
                    dtype=torch.float64,
                ))
                y = y * keep
            seasonal.append(y)
        # Patch tokens.
        if cache is not None:
            tokens = [cache[p] for p in range(count)]
        else:
            rows = (o[33] - o[32]) // H
            tokens = [
                torch.tanh(
                    self.IS[p * pw : min(T, (p + 1) * pw)].mean(0)
                    + self.P[o[32] + (p % rows) * H : o[32] + (p % rows + 1) * H]
                )
                for p in range(count)
            ]
        # Trend.
        for l in range(4):
            dil = 1 << l
            B = o[17] + l * (3 * H * H + H)
            W = [self.P[B + t * H * H : B + (t + 1) * H * H].view(H, H) for t in range(3)]
            bias = self.P[B + 3 * H * H : B + 3 * H * H + H]
            nl = len(tokens)
            conv = []
            for j in range((nl + 1) // 2):
                v = bias + tokens[2 * j] @ W[1]
                if 2 * j >= dil:
                    v = v + tokens[2 * j - dil] @ W[0]
                if 2 * j + dil < nl:
                    v = v + tokens[2 * j + dil] @ W[2]
                conv.append(0.5 * v * (1 + torch.tanh(0.7978845608028654 * (v + 0.044715 * v * v * v))))
            outs = len(conv)
            pooled = []
            for w in range((outs + 1) // 2):
                first = 0 if w == 0 else 2 * w - 1
                last = min(2 * w + 2, outs)
                pooled.append(torch.stack(conv[first:last]).max(0).values)
            tokens = pooled
        long_term = tokens[-1]
        # Short branch.
        r = min(T, c["recent"])
        s0 = T - r
        L = max(r + 1, 13)
        p = max(self.long_period, 1)
        xs = [torch.zeros(N, H, dtype=torch.float64) for _ in range(L - r)]
        tod = c.get("time_of_day")
        for t in range(s0, T):
            if tod is not None:
                tau = torch.tensor(tod[t][:N], dtype=torch.float64)
            else:
                tau = torch.full((N,), ((c["window_start"] + t) % p) / p, dtype=torch.float64)
            inp = torch.stack([self.X[t], tau], dim=-1)
            xs.append(self.dense(o[18], 2, H, inp))
        X = torch.stack(xs)  # L x N x H
        S = torch.zeros(L, N, H, dtype=torch.float64)
        Aa = self.adaptive(o[24], o[25])
        for j, d in enumerate([1, 2, 1, 2, 1, 2, 1, 2]):
            Lj = o[18] + 3 * H + j * H * (12 * H + 6)
            lout = X.shape[0] - d
            Wm = lambda off: self.P[off : off + H * H].view(H, H)  # noqa: E731
            filt = self.P[Lj + 4 * H * H : Lj + 4 * H * H + H] + X[:lout] @ Wm(Lj) + X[d : d + lout] @ Wm(Lj + H * H)
            gate = (
                self.P[Lj + 4 * H * H + H : Lj + 4 * H * H + 2 * H]
                + X[:lout] @ Wm(Lj + 2 * H * H)
                + X[d : d + lout] @ Wm(Lj + 3 * H * H)
            )
            G = torch.tanh(filt) * torch.sigmoid(gate)
            S = S[d : d + lout] + self.dense(Lj + 11 * H * H + 3 * H, H, H, G)
            y = self.dense(Lj + 4 * H * H + 2 * H, 7 * H, H, self.seven(G, Aa))
            if training:
                seed = ((j << 48) & MASK) ^ self.steps
                keep = memo(("drop", seed, lout, N, H), lambda: torch.tensor(
                    [
                        [[0.0 if dropout_drops(seed, k + (N * pp + e) * H, 0.3) else 1.0 / (1.0 - 0.3) for k in range(H)]
                         for e in range(N)]
                        for pp in range(lout)
                    ],
                    dtype=torch.float64,
                ))
                y = y * keep
            Xp = y + X[d : d + lout]
            mean = Xp.mean(dim=(0, 1))
            var = ((Xp - mean) ** 2).mean(dim=(0, 1))
            std = torch.sqrt(var + 1e-5)
            gain = self.P[Lj + 12 * H * H + 4 * H : Lj + 12 * H * H + 5 * H]
            bias = self.P[Lj + 12 * H * H + 5 * H : Lj + 12 * H * H + 6 * H]
            X = (Xp - mean) / std * gain + bias
        ff = o[18] + 3 * H + 8 * H * (12 * H + 6)
        short = self.dense(ff + m, H, H, torch.relu(self.dense(ff, H, H, torch.relu(S[-1]))))
        zero = torch.zeros(N, H, dtype=torch.float64)
        s_0 = seasonal[0] if len(seasonal) > 0 else zero
        s_1 = seasonal[1] if len(seasonal) > 1 else zero
        long_all = long_term
        y1 = torch.relu(self.dense(o[27], 3 * H, H, torch.cat([long_all, s_0, s_1], dim=-1)))
        y2 = self.dense(o[27] + (3 * H + 1) * H, H, H, y1)
        return torch.relu(self.dense(o[27] + (4 * H + 2) * H, 2 * H, H, torch.cat([short, y2], dim=-1)))

    # ---- heads -------------------------------------------------------------------
    def linear_head(self, states):
        return self.rows_bias_last(self.o[30], self.Z, states)

    def forward(self):
        prof = self.c["profile"]
        self.prepare()
        o, H, E, Z = self.o, self.H, self.E, self.Z
        routing = []
        if prof == "gated_graph_temporal":
            states = self.gated(self.temporal_softmax())
            pred = self.linear_head(states)
        elif prof == "efficient_high_order":
            _, states = self.efficient()
            pred = self.linear_head(states)
        elif prof == "long_short_fusion":
            states = self.fusion()
            pred = self.linear_head(states)
        elif prof == "heterogeneous_mo_e":
            ts, ss = self.heterogeneous()
            states = ts + ss
            g1 = torch.softmax(self.rows_bias_last(o[12], E, ts), dim=-1)
            g2 = torch.softmax(self.rows_bias_last(o[13], E, ss), dim=-1)
            T15 = self.P[o[15] : o[15] + Z * E * (H + 1)].view(E, Z, H + 1)
            T14 = self.P[o[14] : o[14] + Z * E * (H + 1)].view(E, Z, H + 1)
            ha = torch.einsum("nd,ezd->nez", ts, T15[..., :H]) + T15[..., H]
            hb = torch.einsum("nd,ezd->nez", ss, T14[..., :H]) + T14[..., H]
            pred = 0.5 * ((g1[:, :, None] * ha).sum(1) + (g2[:, :, None] * hb).sum(1))
            for n in range(self.N):
                routing += [g1[n], g2[n]]
        else:  # spatial_shift_graphon_mo_e
            ts = self.temporal_softmax()
            ss = self.spatial(ts)
            G = self.graphon(ts, ss)
            if self.c["excluded"] is not None:
                G = G.detach()
            x = ts[:, None, :] + G  # n, e, d
            R12 = self.P[o[12] : o[12] + E * (H + 1)].view(E, H + 1)
            logits = (x * R12[:, :H]).sum(-1) + R12[:, H]
            ex = self.c["excluded"]
            if ex is not None and ex < E:
                logits = logits + torch.tensor([-30.0 if e == ex else 0.0 for e in range(E)], dtype=torch.float64)
            g = torch.softmax(logits, dim=-1)
            T15 = self.P[o[15] : o[15] + Z * E * (H + 1)].view(E, Z, H + 1)
            h = torch.einsum("ned,ezd->nez", x, T15[..., :H]) + T15[..., H]
            pred = (g[:, :, None] * h).sum(1)
            states = ts
        return pred, routing, states


def forward(case, params):
    return Step(case, params).forward()
