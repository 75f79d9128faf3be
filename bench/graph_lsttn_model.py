"""PyTorch float64 models of the LSTTN (long_short_fusion) training units.

- `encoder_layers` / `encode_series`: the frozen patch encoder as four
  torch.nn.TransformerEncoderLayer(norm_first=False, activation="relu",
  dropout=0.0) with the state's weights mapped in (ours are input-major, so
  torch's weight is the transpose).
- `pretrain_loss(case, params)`: one masked-subseries pretraining step's
  total loss over all nodes: Fisher-Yates masks from the step count, patch
  embedding with positions, four encoder layers and one decoder layer with
  the hashed dropout decisions, reconstruction of the masked patches with a
  smoothed absolute error in target units.
- `window_loss(case, params)`: the LSTTN supervision loss of one window: the
  step's forward (graph_step_model.py) against the masked, weighted targets.
- `frozen_cache(case, rows)`: the 32-bit frozen patch cache of a window.

Shared by graph_train_check.py (values and gradients against ours) and the
training benchmarks.
"""

import math

import numpy as np
import torch

import graph_step_model

GOLDEN = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1
U64 = np.uint64


def xorshift_np(h):
    h = h ^ (h << U64(13))
    h = h ^ (h >> U64(7))
    return h ^ (h << U64(17))


def keep_factors(seed, elements, rate):
    """Dropout multipliers of the tape's seeded dropout: 0 for a dropped
    element, 1 / (1 - rate) for a kept one."""
    with np.errstate(over="ignore"):
        h = xorshift_np(U64(seed & MASK) ^ (np.asarray(elements, dtype=U64) * U64(GOLDEN)))
    threshold = int(math.floor(rate * 10000 + 0.5))
    return np.where(h % U64(10000) < U64(threshold), 0.0, 1.0 / (1.0 - rate))


def attention_keep(seed, tokens, heads):
    """[head][query][key] multipliers of the layer's attention dropout."""
    q = np.arange(tokens, dtype=U64)[None, :, None]
    k = np.arange(tokens, dtype=U64)[None, None, :]
    j = np.arange(heads, dtype=U64)[:, None, None]
    with np.errstate(over="ignore"):
        h = (((q * U64(tokens) + k) * U64(heads) + j) * U64(GOLDEN)) ^ U64(seed & MASK) ^ U64(0x6A09E667F3BCC909)
        h = xorshift_np(h)
    return np.where(h % U64(10000) < U64(1000), 0.0, 1.1111111111111112)


def dense(p, base, inputs, outputs, x):
    w = p[base : base + inputs * outputs].view(inputs, outputs)
    return p[base + inputs * outputs : base + inputs * outputs + outputs] + x @ w


def layer_norm(p, base, x):
    h = x.shape[-1]
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + 1e-5) * p[base : base + h] + p[base + h : base + 2 * h]


def transformer_layer(p, x, bases, h, heads, seed):
    """The tape's post-norm training layer over tokens x (T x H); dropout is
    always on. bases: query, key, value, output, feed-forward, norm."""
    qb, kb, vb, ob, fb, nb = bases
    t = x.shape[0]
    q, k, v = dense(p, qb, h, h, x), dense(p, kb, h, h, x), dense(p, vb, h, h, x)
    keep = torch.tensor(attention_keep(seed, t, heads))
    parts = []
    for j in range(heads):
        lo, hi = j * h // heads, (j + 1) * h // heads
        scores = (q[:, lo:hi] @ k[:, lo:hi].T) * (1.0 / math.sqrt(hi - lo))
        weights = torch.softmax(scores, dim=-1) * keep[j]
        parts.append(weights @ v[:, lo:hi])
    a = dense(p, ob, h, h, torch.cat(parts, dim=-1))
    elements = np.arange(t * h).reshape(t, h)
    r1 = x + a * torch.tensor(keep_factors(seed, elements, 0.1))
    y1 = layer_norm(p, nb, r1)
    f = dense(p, fb + 4 * h * h + 4 * h, 4 * h, h, torch.relu(dense(p, fb, h, 4 * h, y1)))
    r2 = y1 + f * torch.tensor(keep_factors(seed ^ 0xA5A5A5A5A5A5A5A5, elements, 0.1))
    return layer_norm(p, nb + 2 * h, r2)


def masked_patches(steps, g):
    x = steps ^ GOLDEN
    order = list(range(g))
    for k in range(g - 1, 0, -1):
        x ^= (x << 13) & MASK
        x ^= x >> 7
        x ^= (x << 17) & MASK
        j = x % (k + 1)
        order[k], order[j] = order[j], order[k]
    return sorted(order[: min(g - 1, (3 * g + 3) // 4)])


def pretrain_loss(case, p):
    o, h, heads = case["offsets"], case["hidden"], case["heads"]
    w = max(case["periodicity"] // 24, 1)
    n_pos = (o[33] - o[32]) // h
    m = h * (h + 1)
    rows = torch.tensor(case["window"])
    g = rows.shape[0] // w
    s = case["steps"]
    zero, scale = case["normalized_zero"], case["target_scale"]
    masked = masked_patches(s, g)
    visible = [q for q in range(g) if q not in masked]
    counted = sum(1 for q in masked for t in range(w) for v in case["window"][q * w + t] if abs(v - zero) > 1e-12)
    weight = 1.0 / max(counted, 1)
    root = math.sqrt(h)
    w34 = p[o[34] : o[34] + w * h].view(w, h)
    b34 = p[o[34] + w * h : o[34] + w * h + h]
    pos = p[o[32] : o[32] + n_pos * h].view(n_pos, h)
    total = torch.zeros((), dtype=torch.float64)
    for i in range(case["nodes"]):
        patches = rows[:, i].reshape(g, w)
        vis = torch.tensor(visible)
        x = (b34 + patches[vis] @ w34 + pos[vis % n_pos]) * root
        el = np.array([[u + q * h for u in range(h)] for q in visible])
        x = x * torch.tensor(keep_factors(i ^ s, el, 0.1))
        for l in range(4):
            bases = (o[5] + l * m, o[6] + l * m, o[7] + l * m, o[37] + l * m, o[35] + l * h * (8 * h + 5),
                     o[36] + l * 4 * h)
            x = transformer_layer(p, x, bases, h, heads, ((i << 16) ^ s) ^ l)
        x = dense(p, o[38], h, h, x) * root
        mk = torch.tensor(masked)
        tokens = p[o[31] : o[31] + h] + pos[mk % n_pos]
        el = np.array([[u + q * h for u in range(h)] for q in masked])
        tokens = tokens * torch.tensor(keep_factors(((i << 32) & MASK) ^ s, el, 0.1)) * root
        dec = transformer_layer(p, torch.cat([x, tokens]), tuple(o[39:45]), h, heads, ((i << 48) & MASK) ^ s)
        head_w = p[o[33] : o[33] + w * h].view(w, h)
        head_b = p[o[33] + w * h : o[33] + w * h + w]
        for r, q in enumerate(masked):
            pred = head_b + head_w @ dec[len(visible) + r]
            for t in range(w):
                y = case["window"][q * w + t][i]
                if abs(y - zero) <= 1e-12:
                    continue
                total = total + weight * torch.sqrt(((pred[t] - y) * scale) ** 2 + 1e-12)
    return total


def target_weight(case, h, n):
    if not case["active"][h][n] or case["imputed"][h][n] or not case["owner"][n]:
        return 0.0
    return case["weights"][h][n]


def window_loss(case, p):
    pred, _, _ = graph_step_model.forward(case, p)  # N x Z
    n_nodes, z = case["nodes"], case["horizons"]
    total_w = -0.0
    for h in range(z):
        for n in range(n_nodes):
            total_w += target_weight(case, h, n)
    inv = 1.0 / max(total_w, 1.0)
    loss = torch.zeros((), dtype=torch.float64)
    for n in range(n_nodes):
        for h in range(z):
            w = target_weight(case, h, n)
            if w == 0.0:
                continue
            y = case["loss_targets"][h][n]
            loss = loss + torch.sqrt(((pred[n, h] - y) * case["target_scale"]) ** 2 + 1e-12) * (inv * w)
    return loss


def encoder_layers(p, o, h, heads):
    m = h * (h + 1)
    ff = h * (8 * h + 5)
    layers = []
    for l in range(4):
        layer = torch.nn.TransformerEncoderLayer(
            h, heads, dim_feedforward=4 * h, dropout=0.0, activation="relu", norm_first=False, batch_first=True,
            dtype=torch.float64,
        )

        def mapped(base, inputs, outputs):
            w = torch.tensor(p[base : base + inputs * outputs]).reshape(inputs, outputs)
            b = torch.tensor(p[base + inputs * outputs : base + inputs * outputs + outputs])
            return w.T.contiguous(), b

        with torch.no_grad():
            q, bq = mapped(o[5] + l * m, h, h)
            k, bk = mapped(o[6] + l * m, h, h)
            v, bv = mapped(o[7] + l * m, h, h)
            layer.self_attn.in_proj_weight.copy_(torch.cat([q, k, v]))
            layer.self_attn.in_proj_bias.copy_(torch.cat([bq, bk, bv]))
            wo, bo = mapped(o[37] + l * m, h, h)
            layer.self_attn.out_proj.weight.copy_(wo)
            layer.self_attn.out_proj.bias.copy_(bo)
            w1, b1 = mapped(o[35] + l * ff, h, 4 * h)
            w2, b2 = mapped(o[35] + l * ff + 4 * h * h + 4 * h, 4 * h, h)
            layer.linear1.weight.copy_(w1)
            layer.linear1.bias.copy_(b1)
            layer.linear2.weight.copy_(w2)
            layer.linear2.bias.copy_(b2)
            norms = torch.tensor(p[o[36] + 4 * h * l : o[36] + 4 * h * (l + 1)]).reshape(4, h)
            layer.norm1.weight.copy_(norms[0])
            layer.norm1.bias.copy_(norms[1])
            layer.norm2.weight.copy_(norms[2])
            layer.norm2.bias.copy_(norms[3])
        layer.eval()
        layers.append(layer)
    return layers


def encode_series(p, o, h, heads, pw, n_pos, series, layers=None):
    """The encoder's representations (patches x H) of a batch of series
    (B x d, or one series of length d)."""
    layers = layers or encoder_layers(p, o, h, heads)
    s = torch.as_tensor(np.atleast_2d(np.asarray(series, dtype=np.float64)))
    count = s.shape[1] // pw
    if count == 0:
        return torch.zeros(s.shape[0], 0, h, dtype=torch.float64)
    w_patch = torch.tensor(p[o[34] : o[34] + pw * h]).reshape(pw, h)
    b_patch = torch.tensor(p[o[34] + pw * h : o[34] + pw * h + h])
    positions = torch.tensor(p[o[32] : o[32] + n_pos * h]).reshape(n_pos, h)
    patches = s[:, : count * pw].reshape(s.shape[0], count, pw)
    x = (patches @ w_patch + b_patch + positions[torch.arange(count) % n_pos]) * (h**0.5)
    with torch.no_grad():
        for layer in layers:
            x = layer(x)
    return x


def frozen_cache(case, rows):
    """cache[patch][node] of H values rounded to 32 bits, as the step reads it."""
    o, h = case["offsets"], case["hidden"]
    pw = max(case["periodicity"] // 24, 1)
    n_pos = (o[33] - o[32]) // h
    series = np.asarray(rows, dtype=np.float64).T  # nodes x d
    x = encode_series(case["parameters"], o, h, case["heads"], pw, n_pos, series)
    return x.to(torch.float32).to(torch.float64).permute(1, 0, 2).tolist()
