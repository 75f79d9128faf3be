"""Cross-check of hierarchy reconciliation against NumPy: the closed form
S (S'W^-1 S)^-1 S'W^-1 y for ols, wls and mint (shrinkage 0, 0.5, 1), and
one-liners for bottom_up, top_down and middle_out, on a 1/4/12 tree.

    make bench-build && bench/.venv/bin/python bench/reconcile_check.py
"""
import sys

import numpy as np

from reconcile_common import closed_form, make_problem, mint_covariance, run_driver

nodes, S, base, residuals = make_problem(groups=4, leaves_per_group=3)
k, m = S.shape
leaves = [i for i in range(k) if S[i].sum() == 1 and i >= 5]
worst = {}


def compare(name, ours, reference):
    rel = np.max(np.abs(ours - reference) / np.maximum(np.abs(reference), 1e-300))
    worst[name] = rel
    print(f"{name:12s} max relative difference {rel:.2e}")


variances = residuals.var(axis=1, ddof=1)
compare("ols", run_driver(nodes, base, residuals, "ols")[0], closed_form(S, np.eye(k), base))
compare("wls", run_driver(nodes, base, residuals, "wls", variances=variances)[0],
        closed_form(S, np.diag(variances), base))
for lam in (0.0, 0.5, 1.0):
    compare(f"mint {lam}", run_driver(nodes, base, residuals, "mint", shrinkage=lam)[0],
            closed_form(S, mint_covariance(residuals, lam), base))
bottom = base[leaves]
compare("bottom_up", run_driver(nodes, base, residuals, "bottom_up")[0], S @ bottom)
compare("top_down", run_driver(nodes, base, residuals, "top_down")[0], S @ (bottom / bottom.sum(0) * base[0]))
middle = np.zeros_like(bottom)
for g in range(4):
    cols = slice(3 * g, 3 * g + 3)
    middle[cols] = bottom[cols] / bottom[cols].sum(0) * base[1 + g]
compare("middle_out", run_driver(nodes, base, residuals, "middle_out:1")[0], S @ middle)
bad = {name: v for name, v in worst.items() if v > 1e-9}
print("FAIL" if bad else "OK: every method within 1e-9")
sys.exit(1 if bad else 0)
