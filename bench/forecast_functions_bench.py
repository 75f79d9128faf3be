"""Call cost of utility_series_forecast.

10,000 calls of utility_series_forecast ("naive" and "theta", 60 values,
horizon 7, no parameters) against 10,000 calls of a trivial module function
(forecast_candidate_complexity_rank_value): microseconds per call and their
ratio. The native work of one call (synthetic frame, model by name, fit,
predict, means) is timed in C++ by bench_series_forecast_driver in its own
process; the rest of a Python call is the binding's share (argument and
result conversion, lock release), reported as a percentage of the call.

Each measurement runs in its own process, rounds interleaved, minimum over
the rounds, on 1 core (taskset -c 0) and on all cores.

    make bench && PYTHONPATH=build/python python3 bench/forecast_functions_bench.py [--rounds 7] [--calls 10000]
"""
import argparse
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVERS = [os.path.join(HERE, "..", b, "bench", "bench_series_forecast_driver") for b in ("build", "build-bench")]
MODELS = ["naive", "theta"]
VALUES = [10.0 + 0.3 * i + math.sin(0.9 * i) for i in range(60)]
HORIZON = 7


def python_child(what, calls, repeats):
    import timeit

    import ostrel._native as native

    if what == "trivial":
        call = lambda: native.forecast_candidate_complexity_rank_value("naive")  # noqa: E731
    else:
        call = lambda: native.utility_series_forecast(what, VALUES, HORIZON)  # noqa: E731
    call()
    best = min(timeit.repeat(call, number=calls, repeat=repeats)) / calls * 1e6
    print(f"{best:.6f}")


def run(cmd, cores):
    if cores is not None:
        cmd = ["taskset", "-c", cores] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=os.environ).stdout.split()
    return float(out[0]), [float(x) for x in out[1:]]


def driver():
    for path in DRIVERS:
        if os.path.exists(path):
            return path
    sys.exit("bench_series_forecast_driver not built (make bench)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=10000)
    args = parser.parse_args()
    exe = driver()
    values = [repr(v) for v in VALUES]
    import ostrel._native as native

    for cores, label in (("0", "1 core"), (None, "all cores")):
        best = {}
        for _ in range(args.rounds):
            for what in MODELS + ["trivial"]:
                t, _ = run([sys.executable, __file__, "--child", what, str(args.calls)], cores)
                best[what] = min(best.get(what, math.inf), t)
            for model in MODELS:
                t, means = run([exe, model, str(args.calls), "1"] + values, cores)
                best["native " + model] = min(best.get("native " + model, math.inf), t)
                if means != native.utility_series_forecast(model, VALUES, HORIZON):
                    sys.exit(f"driver and module disagree for {model}")
        print(f"{label}: {args.calls} calls, minimum of {args.rounds} rounds")
        print(f"  {'call':34s} {'us/call':>9s} {'vs trivial':>11s} {'native us':>10s} {'binding share':>14s}")
        trivial = best["trivial"]
        print(f"  {'forecast_candidate_complexity_rank':34s} {trivial:9.3f} {1.0:11.1f}")
        for model in MODELS:
            t, n = best[model], best["native " + model]
            share = max(t - n, 0.0) / t * 100
            print(f"  {'utility_series_forecast ' + model:34s} {t:9.3f} {t / trivial:11.1f} {n:10.3f} {share:13.1f}%")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        python_child(sys.argv[2], int(sys.argv[3]), 1)
    else:
        main()
