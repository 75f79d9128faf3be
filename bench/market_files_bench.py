"""Speed of the market structure forecaster's file and text against json and
orjson, on a seeded fitted record of 1,200 lanes x 730 days (the shapes a fit
stores: three T x L matrices, eight relationships a lane, 16-wide
embeddings; about 40 MB of compact text):

  save       the compact model file (ours: save_market_structure, atomic;
             json: json.dump(separators=(",", ":")) to a file; orjson:
             dumps written to a file)
  load       reading that file back into the record / Python objects
             (ours includes the shape checks of a fitted record)
  to_json    the compact text
  from_json  reading the compact text

Each library runs in its own process with its default settings, rounds
interleaved, minimum of the rounds, on 1 core (taskset -c 0) and on all
cores. Prints MB/s (of the text) and the ratio ours / peer.

    make bench && bench/setup && bench/.venv/bin/python bench/market_files_bench.py [rounds]
"""
import os
import subprocess
import sys
import tempfile

import graph_files_bench
from graph_files_bench import OPS, run

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build", "bench", "bench_market_files_driver")
LANES, DAYS = 1200, 730

# The graph files' peer script, saving compact text as this file is; the
# compact text is also the file that "load" reads.
PEER = (graph_files_bench.PEER.replace("orjson.dumps(value, option=orjson.OPT_INDENT_2)", "orjson.dumps(value)")
        .replace("indent=2", 'separators=(",", ":")'))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "m")
        subprocess.run([DRIVER, "gen", str(LANES), str(DAYS), "7", base], check=True)
        text_path = base + ".txt"
        mb = os.path.getsize(text_path) / 1e6
        print(f"market record {LANES} lanes x {DAYS} days: text {mb:.1f} MB; load average {os.getloadavg()[0]:.1f}")
        for one_core in (True, False):
            best = {lib: {op: float("inf") for op in OPS} for lib in ("ostrel", "orjson", "json")}
            for _ in range(rounds):
                ours = run([DRIVER, "bench", str(LANES), str(DAYS), "1", tmp], one_core)
                for op in OPS:
                    best["ostrel"][op] = min(best["ostrel"][op], ours[op])
                for lib in ("orjson", "json"):
                    peer = run([sys.executable, "-c", PEER, lib, text_path, text_path, tmp], one_core)
                    for op in OPS:
                        best[lib][op] = min(best[lib][op], peer[op])
            print(f"\n{'1 core' if one_core else 'all cores'} (MB/s, minimum of {rounds} rounds)")
            print(f"{'op':10s} {'ostrel':>9s} {'orjson':>9s} {'json':>9s} {'x orjson':>9s} {'x json':>9s}")
            for op in OPS:
                mbs = {lib: mb / best[lib][op] for lib in best}
                print(f"{op:10s} {mbs['ostrel']:9.1f} {mbs['orjson']:9.1f} {mbs['json']:9.1f} "
                      f"{mbs['ostrel'] / mbs['orjson']:9.2f} {mbs['ostrel'] / mbs['json']:9.2f}")
        print(f"\nload average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
