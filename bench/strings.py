#!/usr/bin/env python3
"""Render speed of the strings piece: the shipped vl_strings.txt (ten minutes), seeded, rendered
by velmor -p=strings to a WAV file on one core (taskset, where it exists), a few runs in turn.
Prints each run, the median render time and the real-time factor; fails below 20 times real time.
"""
import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WANTED = 20.0                              # times real time, on one core


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build", help="build folder holding velmor")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    velmor = (ROOT / args.build / "velmor").resolve()
    params = (ROOT / "vl_strings.txt").read_text()
    seconds = next(float(line.split("=")[1].split("#")[0]) for line in params.splitlines()
                   if line.strip().startswith("duration"))
    pin = ["taskset", "-c", "0"] if shutil.which("taskset") else []
    times = []
    with tempfile.TemporaryDirectory() as work:
        (Path(work) / "vl_strings.txt").write_text(params)
        for run in range(args.runs):
            start = time.perf_counter()
            subprocess.run(pin + [str(velmor), "-p=strings", "-s=1", "-f=out.wav"], cwd=work,
                           stdout=subprocess.DEVNULL, check=True)
            times.append(time.perf_counter() - start)
            print(f"strings piece, run {run + 1}: {times[-1]:.2f} s", file=sys.stderr)
        size = (Path(work) / "out.wav").stat().st_size
    frames = (size - 44) // 4
    median = statistics.median(times)
    factor = frames / 44100 / median
    print(f"| strings piece (vl_strings.txt, {seconds:g} s) | {args.runs} | {median:.2f} | {factor:.0f} |")
    if factor < WANTED:
        print(f"the strings piece renders {factor:.1f} times faster than real time, below {WANTED:g}",
              file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
