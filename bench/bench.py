#!/usr/bin/env python3
"""Render benchmark: velmor against its structure-of-arrays kernel and two peer programs.

Renders the same 60-second seeded piece of N sine voices (N = 32 and N = 1024) with each program,
each run a whole process writing a 16-bit stereo WAV file, and prints the median render time, the
real-time factor, nanoseconds per voice-sample and the ratio to the kernel (velmor on one thread,
-j=1, as the kernel runs). Every output file is checked for the same format and length; the
kernel's must equal velmor's byte for byte. Then velmor alone at 1024 voices on 1, 2, 4, 8 and all
cores (-j=N): median time and speed-up against one thread, every file byte for byte the one-thread
file; once on the machine as it is and once beside a load of one-thread renders as many as the
largest count below all cores, with the throughput of that many independent one-thread renders.
Every figure is printed with the processor's widest vectors and the block render's code in use.
"""
import os
import argparse
import array
import math
import shutil
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
RATE = 44100
BLOCK = 128
BLOCKS_PER_SECOND = RATE / BLOCK
SEED = 1

# The benchmark piece (110 Hz, clusters 55 Hz apart, 2-second notes, 2 Hz of drift per note),
# at the voice counts of each case.
PIECE = dict(basefreq=110.0, offsetratio=0.5, duration=60.0, variability=2.0,
             sinelen=2.0, phasespread=0.05, voltilt=0.8)
CASES = [(8, 4), (32, 32)]       # sinesperblock, sineblocks


def param_text(n, clusters, duration):
    p = dict(PIECE, duration=duration, sinesperblock=n, sineblocks=clusters)
    keys = ["basefreq", "offsetratio", "duration", "variability", "sinesperblock", "sineblocks",
            "sinelen", "phasespread", "voltilt"]
    return "".join(f"{k}={p[k]:g}\n" for k in keys)


def voices(n, clusters):
    """Per voice: Hz, share sent left, note period in blocks, level rise and fall per 16-sample
    evaluation, amplitude as a share of full scale. As the piece sets them up."""
    L = int(PIECE["sinelen"] * BLOCKS_PER_SECOND) & 0xFFFF
    P = int(PIECE["phasespread"] * BLOCKS_PER_SECOND) & 0xFFFF
    total = n * clusters
    vol = [PIECE["voltilt"] ** c for c in range(clusters)]
    mean = sum(vol) / clusters
    out = []
    for c in range(clusters):
        freq = PIECE["basefreq"] * (1 + c * PIECE["offsetratio"])
        for i in range(n):
            pan = 0.5 if n == 1 else 0.1 + i * 0.8 / (n - 1)
            out.append(dict(freq=freq, pan=pan, period=L + P * c + 1,
                            rise=1 / (L * 0.25 * 8), fall=1 / (L * 0.75 * 8),
                            amp=4.0 / total * vol[c] / mean))
    return out


def frames_for(duration):
    return int(duration * BLOCKS_PER_SECOND) * BLOCK


def csound_score(vs, frames):
    seconds = frames / RATE
    var = PIECE["variability"]
    lines = []
    for v in vs:
        lines.append(f"i1 0 {seconds!r} {v['freq']!r} {v['pan']!r} {v['period'] * 8} "
                     f"{v['rise']!r} {v['fall']!r} {v['amp'] * 32768!r} {var!r}")
    return "\n".join(lines) + "\ne\n"


def pd_patch(vs, frames, wav):
    """The main patch: the shared sine table, one voice abstraction per voice, the two buses
    clipped and recorded into two arrays of exactly `frames` samples, written to the WAV file
    once they are full (soundfiler writes before the next message, so the file is complete
    when Pd quits)."""
    ms_per_block = BLOCK * 1000.0 / RATE
    wait_ms = 16 * 1000.0 / RATE
    tick_ms = 64 * 1000.0 / RATE
    objs = [
        "obj 10 10 loadbang",                                        # 0
        "obj 10 40 t b b b",                                         # 1
        "msg 250 70 \\; bench-sine sinesum 128 1 \\; pd dsp 1",      # 2
        "obj 10 200 catch~ bench-left",                              # 3
        "obj 150 200 catch~ bench-right",                            # 4
        "obj 10 230 clip~ -0.99997 0.99997",                         # 5
        "obj 150 230 clip~ -0.99997 0.99997",                        # 6
        "obj 10 260 tabwrite~ bench-left",                           # 7
        "obj 150 260 tabwrite~ bench-right",                         # 8
        # fires in the tick after the arrays are full, never before
        f"obj 10 70 delay {frames * 1000.0 / RATE + tick_ms / 2!r}",  # 9
        f"msg 100 130 write -bytes 2 {wav} bench-left bench-right",  # 10
        "obj 100 160 soundfiler",                                    # 11
        "obj 10 100 t b b",                                          # 12
        "msg 10 130 \\; pd quit",                                    # 13
        "obj 400 10 table bench-sine 131",                           # 14
        f"obj 400 40 table bench-left {frames}",                     # 15
        f"obj 400 70 table bench-right {frames}",                    # 16
    ]
    conns = [(0, 0, 1, 0), (1, 2, 2, 0), (1, 1, 7, 0), (1, 1, 8, 0), (1, 0, 9, 0),
             (3, 0, 5, 0), (4, 0, 6, 0), (5, 0, 7, 0), (6, 0, 8, 0), (9, 0, 12, 0),
             (12, 1, 10, 0), (10, 0, 11, 0), (12, 0, 13, 0)]
    for k, v in enumerate(vs):
        attack_ms = (1 / v["rise"]) * 16 * 1000.0 / RATE
        decay_ms = (1 / v["fall"]) * 16 * 1000.0 / RATE
        objs.append(f"obj {10 + (k % 32) * 20} {300 + (k // 32) * 20} voice {v['freq']!r} "
                    f"{v['pan']!r} {v['period'] * ms_per_block!r} {attack_ms!r} {decay_ms!r} "
                    f"{wait_ms + attack_ms!r} {v['amp']!r} {PIECE['variability']!r} "
                    f"{1 - v['pan']!r}")
    lines = ["#N canvas 0 0 800 600 12;"]
    lines += [f"#X {o};" for o in objs]
    lines += [f"#X connect {a} {b} {c} {d};" for a, b, c, d in conns]
    return "\n".join(lines) + "\n"


def wav_info(path):
    """(channels, rate, bits, frames) of a PCM WAV file, or None."""
    data = path.read_bytes() if path.exists() else b""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    pos, fmt, frames = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[pos + 8:pos + 24])
        elif tag == b"data" and fmt:
            frames = min(size, len(data) - pos - 8) // fmt[4]
            break
        pos += 8 + size + (size & 1)
    if not fmt or frames is None:
        return None
    return fmt[1], fmt[2], fmt[5], frames, pos + 8


def samples(path):
    info = wav_info(path)
    a = array.array("h")
    if info:
        a.frombytes(path.read_bytes()[info[4]:info[4] + info[3] * 4])
        if sys.byteorder != "little":
            a.byteswap()
    return a


def network_check(work, programs, peers):
    """Renders a small piece without pitch drift with every program and compares each peer's
    output with velmor's before the fade-outs begin: the same network gives a correlation near 1."""
    saved = PIECE["variability"]
    PIECE["variability"] = 0.0
    n, clusters, seconds, compared = 4, 2, 30.0, 15.0   # the first fade starts at 18 s
    try:
        frames = frames_for(seconds)
        vs = voices(n, clusters)
        results = {}
        for name in ["velmor"] + peers:
            d = work / "check" / name
            if d.exists():
                shutil.rmtree(d)
            d.mkdir(parents=True)
            (d / "vl_param.txt").write_text(param_text(n, clusters, seconds))
            (d / "score.sco").write_text(csound_score(vs, frames))
            (d / "main.pd").write_text(pd_patch(vs, frames, d / "out.wav"))
            run_once(programs[name](d), d)
            results[name] = samples(d / "out.wav")[: int(compared * RATE) * 2]
    finally:
        PIECE["variability"] = saved
    ref = results["velmor"]
    out = {}
    for name in peers:
        x = results[name]
        if len(x) != len(ref):
            out[name] = (0.0, float("inf"))
            continue
        dot = math.fsum(a * b for a, b in zip(ref, x))
        norm = math.sqrt(math.fsum(a * a for a in ref) * math.fsum(b * b for b in x))
        worst = max(abs(a - b) for a, b in zip(ref, x))
        out[name] = (dot / norm if norm else 0.0, worst)
    return n * clusters, compared, out


def run_once(cmd, cwd):
    start = time.perf_counter()
    with open(cwd / "console.txt", "wb") as console:
        proc = subprocess.run(cmd, cwd=cwd, stdout=console, stderr=subprocess.STDOUT)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed with status {proc.returncode}; see {cwd / 'console.txt'}")
    return seconds


def machine():
    """The processor's model name and the cores this process may use."""
    model = "unknown processor"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return model, len(os.sched_getaffinity(0))


def vectors():
    """The processor's widest vectors and the block render's code that runs on it, as the piece
    chooses it (piece/clusters_block.cpp: AVX-512 F, VL, DQ and BW, else AVX2, else the baseline)."""
    flags = set()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith(("flags", "Features")):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    if {"avx512f", "avx512vl", "avx512dq", "avx512bw", "avx2"} <= flags:
        return "512-bit vectors, AVX-512 code"
    if "avx512f" in flags:
        return "512-bit vectors (without all of VL, DQ, BW), AVX2 code"
    if "avx2" in flags:
        return "256-bit vectors, AVX2 code"
    return "128-bit vectors, baseline code"


def load_processes(work, build, count, seconds):
    """`count` one-thread renders of the 1024-voice piece, long enough to outlast the runs beside
    them; the caller ends them."""
    procs = []
    for k in range(count):
        d = work / "load" / f"p{k}"
        d.mkdir(parents=True, exist_ok=True)
        (d / "vl_param.txt").write_text(param_text(32, 32, seconds))
        procs.append(subprocess.Popen([str(build / "velmor"), "-f=out.wav", f"-s={k + 2}", "-j=1"], cwd=d,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return procs


def independent_renders(work, build, count, args):
    """Seconds for `count` one-thread renders of the piece started together, and the throughput
    against one alone (count x the time of one / the time of all)."""
    dirs = []
    for k in range(count):
        d = work / "independent" / f"p{k}"
        d.mkdir(parents=True, exist_ok=True)
        (d / "vl_param.txt").write_text(param_text(32, 32, args.seconds))
        dirs.append(d)
    cmd = [str(build / "velmor"), "-f=out.wav", f"-s={SEED}", "-j=1"]
    alone = statistics.median(run_once(cmd, dirs[0]) for _ in range(args.runs))
    together = []
    for _ in range(args.runs):
        start = time.perf_counter()
        procs = [subprocess.Popen(cmd, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for d in dirs]
        for p in procs:
            p.wait()
        together.append(time.perf_counter() - start)
    return alone, statistics.median(together), count * alone / statistics.median(together)


def thread_table(work, build, args, load=0):
    """velmor at 1024 voices on 1, 2, 4, 8 and all cores: interleaved runs, medians, speed-up
    against -j=1; every file must be the -j=1 file byte for byte. With `load`, as many one-thread
    renders run beside every run. Whether a file differs, and the speed-up at each count."""
    model, cores = machine()
    counts = sorted({j for j in (1, 2, 4, 8, cores) if j <= cores})
    dirs = {}
    for j in counts:
        d = work / "threads" / f"j{j}"
        if d.exists():
            shutil.rmtree(d)
        d.mkdir(parents=True)
        (d / "vl_param.txt").write_text(param_text(32, 32, args.seconds))
        dirs[j] = d
    times = {j: [] for j in counts}
    loads = load_processes(work, build, load, 50 * args.seconds) if load else []
    try:
        for run in range(args.runs):
            for j in counts:
                cmd = [str(build / "velmor"), "-f=out.wav", f"-s={SEED}", f"-j={j}"]
                times[j].append(run_once(cmd, dirs[j]))
                print(f"1024 voices, -j={j}, run {run + 1}{' beside the load' if load else ''}: "
                      f"{times[j][-1]:.2f} s", file=sys.stderr, flush=True)
    finally:
        for p in loads:
            p.kill()
            p.wait()
    one = dirs[1] / "out.wav"
    base = statistics.median(times[1])
    beside = f", beside {load} one-thread renders of the same piece" if load else " on the machine as it is"
    print(f"\nvelmor, 1024 voices, {args.seconds:g} s of audio{beside}, on {model} ({cores} cores usable, "
          f"{vectors()}); medians of {args.runs} interleaved runs:")
    print(f"{'threads':>7}  {'render s (min-max)':<22} {'speed-up':>8}  check")
    failed = False
    for j in counts:
        med = statistics.median(times[j])
        same = (dirs[j] / "out.wav").read_bytes() == one.read_bytes()
        failed = failed or not same
        spread = f"{med:.2f} ({min(times[j]):.2f}-{max(times[j]):.2f})"
        print(f"{j:>7}  {spread:<22} {base / med:>8.2f}  {'the -j=1 bytes' if same else 'DIFFERS FROM -j=1'}")
    if len(counts) > 1:
        best = min(counts[:-1], key=lambda j: statistics.median(times[j]))
        ratio = statistics.median(times[counts[-1]]) / statistics.median(times[best])
        print(f"-j={counts[-1]} (the default) takes {ratio:.2f} times the time of the best smaller count, -j={best}")
    return failed, {j: base / statistics.median(times[j]) for j in counts}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build-bench", help="CMake build folder with velmor and velmor_kernel")
    ap.add_argument("--runs", type=int, default=5, help="counted runs of each program")
    ap.add_argument("--slow-runs", type=int, default=3, help="counted runs of a program whose first run took over --slow seconds")
    ap.add_argument("--slow", type=float, default=15.0, help="seconds of a first run that make a program slow")
    ap.add_argument("--seconds", type=float, default=PIECE["duration"], help="seconds of audio")
    ap.add_argument("--peers", default="csound,pd", help="peers to measure, comma separated (empty for none)")
    ap.add_argument("--no-load", action="store_true", help="leave out the thread table beside a load")
    ap.add_argument("--threads-only", action="store_true",
                    help="only the thread tables and the independent renders' throughput")
    args = ap.parse_args()
    if args.threads_only:
        return thread_tables(Path(args.build).resolve(), args)

    build = Path(args.build).resolve()
    work = build / "bench-runs"
    programs = {
        "velmor": lambda d: [str(build / "velmor"), "-f=out.wav", f"-s={SEED}", "-j=1"],
        "kernel": lambda d: [str(build / "bench" / "velmor_kernel"), "-f=out.wav", f"-s={SEED}"],
        "kernel -q": lambda d: [str(build / "bench" / "velmor_kernel"), "-f=out.wav", f"-s={SEED}", "-q"],
        "csound": lambda d: ["csound", "-d", "-m0", "-W", "-o", "out.wav", str(HERE / "csound" / "voices.orc"), "score.sco"],
        "pd": lambda d: ["pd", "-batch", "-nosound", "-nomidi", "-noprefs", "-stderr", "-path", str(HERE / "pd"), "-open", "main.pd"],
    }
    peers = [p for p in args.peers.split(",") if p]
    for p in peers:
        if p not in ("csound", "pd"):
            sys.exit(f"unknown peer {p}")
        if not shutil.which(p):
            sys.exit(f"{p} is not installed; scripts/install-bench-deps installs it")
    names = ["kernel", "kernel -q", "velmor"] + peers

    bench_start = time.perf_counter()
    checked = network_check(work, programs, peers) if peers else None

    frames = frames_for(args.seconds)
    audio_seconds = frames / RATE
    rows = []
    for n, clusters in CASES:
        total = n * clusters
        vs = voices(n, clusters)
        dirs = {}
        for name in names:
            d = work / f"{total}" / name.replace(" ", "")
            if d.exists():
                shutil.rmtree(d)
            d.mkdir(parents=True)
            (d / "vl_param.txt").write_text(param_text(n, clusters, args.seconds))
            (d / "score.sco").write_text(csound_score(vs, frames))
            (d / "main.pd").write_text(pd_patch(vs, frames, d / "out.wav"))
            dirs[name] = d

        # Interleaved rounds, so that a change in the machine's speed touches every program alike.
        times = {name: [] for name in names}
        wanted = {name: args.runs for name in names}
        round_no = 0
        while any(len(times[name]) < wanted[name] for name in names):
            for name in names:
                if len(times[name]) >= wanted[name]:
                    continue
                times[name].append(run_once(programs[name](dirs[name]), dirs[name]))
                print(f"{total} voices, {name}, run {len(times[name])}: {times[name][-1]:.2f} s",
                      file=sys.stderr, flush=True)
                if round_no == 0 and times[name][0] > args.slow:
                    wanted[name] = min(args.runs, args.slow_runs)
            round_no += 1

        reference = dirs["velmor"] / "out.wav"
        kernel_median = statistics.median(times["kernel"])
        for name in names:
            out = dirs[name] / "out.wav"
            info = wav_info(out)
            ok = info is not None and info[:4] == (2, RATE, 16, frames)
            same = out.read_bytes() == reference.read_bytes() if name.startswith("kernel") else None
            med = statistics.median(times[name])
            rows.append(dict(
                voices=total, name=name, runs=len(times[name]), median=med,
                low=min(times[name]), high=max(times[name]), rt=audio_seconds / med,
                ns=med / (total * frames) * 1e9, ratio=med / kernel_median,
                size=out.stat().st_size if out.exists() else 0,
                frames=info[3] if info else 0, ok=ok, same=same))

    model, cores = machine()
    print(f"\n{audio_seconds:.2f} s of audio at {RATE} Hz, seed {SEED}; whole-process runs, each writing its WAV "
          f"file; medians of interleaved runs, min-max in brackets; on {model} ({vectors()}).")
    print(f"{'voices':>6}  {'program':<9} {'runs':>4}  {'render s (min-max)':<22} {'x real time':>11} "
          f"{'ns/voice-sample':>15} {'x kernel':>8}  {'bytes':>9}  check")
    failed = False
    for r in rows:
        check = f"{r['frames']} frames" if r["ok"] else "WRONG FORMAT OR LENGTH"
        if r["same"] is not None:
            check += ", velmor's bytes" if r["same"] else ", DIFFERS FROM VELMOR"
            failed = failed or not r["same"]
        failed = failed or not r["ok"]
        spread = f"{r['median']:.2f} ({r['low']:.2f}-{r['high']:.2f})"
        print(f"{r['voices']:>6}  {r['name']:<9} {r['runs']:>4}  {spread:<22} {r['rt']:>11.1f} "
              f"{r['ns']:>15.2f} {r['ratio']:>8.2f}  {r['size']:>9}  {check}")
    print("kernel: every voice computed, as the peers do; kernel -q: voices silent for a whole block "
          "left out, as velmor does.")
    ratios = ", ".join(f"{r['voices']} voices {r['ratio']:.2f}" for r in rows if r["name"] == "velmor")
    print(f"velmor -j=1 against the kernel: {ratios} ({vectors()})")
    if checked:
        voices_checked, compared, result = checked
        print(f"\nsame network: {voices_checked} voices without pitch drift, the first {compared:g} s "
              "(before any fade-out) compared with velmor's output:")
        for name, (corr, worst) in result.items():
            good = corr > 0.999
            failed = failed or not good
            print(f"  {name:<7} correlation {corr:.6f}, largest difference {worst:g} of 32767"
                  f"{'' if good else '  NOT THE SAME NETWORK'}")
    failed = thread_tables(build, args) or failed
    print(f"\nbenchmark took {time.perf_counter() - bench_start:.0f} s; outputs in {work}")
    return 1 if failed else 0


def thread_tables(build, args):
    """The thread table on the machine as it is, then beside a load of as many one-thread renders as
    the largest count below all cores, and the throughput of that many independent one-thread
    renders, against which the speed-up at that count is set. 1 when a file differs."""
    work = build / "bench-runs"
    failed, quiet = thread_table(work, build, args)
    _, cores = machine()
    beside = max([j for j in (1, 2, 4, 8) if j < cores], default=0)
    if beside and not args.no_load:
        loaded_failed, _ = thread_table(work, build, args, load=beside)
        failed = loaded_failed or failed
        alone, together, throughput = independent_renders(work, build, beside, args)
        print(f"{beside} independent one-thread renders at once: {together:.2f} s against {alone:.2f} s for one "
              f"alone, {throughput:.2f} times the throughput of one ({vectors()})")
        target = 1 + 0.7 * (beside - 1)
        print(f"-j={beside} on the machine as it is: a speed-up of {quiet.get(beside, 0):.2f}, beside {throughput:.2f} "
              f"for {beside} independent renders; the goal {target:.1f} (1 + 0.7 x {beside - 1})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
