"""velmor.lv2 in jalv on a JACK server of its own (the dummy driver, 44100 Hz, periods of 256
frames), its outputs recorded by jack_rec: the recording must be found in the velmor program's WAV
file of the same values and seed, every sample within one step of the 16-bit rounding (jack_rec's
own) once aligned, and the server must report no xrun.

    jalv_run.py VELMOR_PROGRAM LV2_PATH
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

PROGRAM, LV2_PATH = sys.argv[1], sys.argv[2]
SERVER = "velmor-test-%d" % os.getpid()
CLIENT = "velmor_jalv_%d" % os.getpid()
SEED, DURATION, RECORD_SECONDS = 3, 8, 3
ENV = dict(os.environ, JACK_DEFAULT_SERVER=SERVER, JACK_NO_START_SERVER="1", LV2_PATH=LV2_PATH)


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def wait_for(what, check, tries=200):
    """Polls `check` every 0.1 s, for 20 s at most: how long the tools take to come up is no
    part of the test, only that they do."""
    for _ in range(tries):
        if check():
            return
        time.sleep(0.1)
    fail("no " + what)


def ports():
    r = subprocess.run(["jack_lsp"], env=ENV, capture_output=True, text=True)
    return r.stdout.split("\n") if r.returncode == 0 else None


def read_wav(path):
    with wave.open(path) as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 2:
            fail("%s is not 16-bit stereo" % path)
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(np.int32)


def main():
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "params.txt"), "w") as f:
            f.write("duration = %d\n" % DURATION)
        subprocess.run([PROGRAM, "-p=strings", "-c=params.txt", "-f=program.wav", "-s=%d" % SEED, "-q"], cwd=d,
                       check=True, stdout=subprocess.DEVNULL)
        program = read_wav(os.path.join(d, "program.wav"))

        server_log = open(os.path.join(d, "jackd.log"), "w+")
        started = time.monotonic()
        server = subprocess.Popen(["jackd", "-n", SERVER, "-d", "dummy", "-r", "44100", "-p", "256"], env=ENV,
                                  stdout=server_log, stderr=subprocess.STDOUT)
        host = None
        try:
            wait_for("JACK server", lambda: ports() is not None)
            host = subprocess.Popen(["jalv", "-x", "-n", CLIENT, "-c", "seed=%d" % SEED, "-c", "duration=%d" % DURATION,
                                     "urn:velmor:lv2:strings"], env=ENV, stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for("plugin ports", lambda: CLIENT + ":out_right" in (ports() or []))
            recording = os.path.join(d, "recording.wav")
            subprocess.run(["jack_rec", "-f", recording, "-d", str(RECORD_SECONDS), "-b", "16", CLIENT + ":out_left",
                            CLIENT + ":out_right"], env=ENV, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        finally:
            if host:
                host.stdin.close()
                host.send_signal(signal.SIGINT)
                host.wait(timeout=30)
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=30)
        ran = time.monotonic() - started
        server_log.seek(0)
        log = server_log.read()
        xruns = sum(1 for line in log.split("\n") if "xrun" in line.lower())
        got = read_wav(recording)

    # jack_rec's own frames before it was connected are silence: the piece starts at the first
    # frame that is not. Its first 256 frames must be found at one place of the program's file.
    sounding = np.nonzero(np.any(got != 0, axis=1))[0]
    if len(sounding) == 0 or len(got) < RECORD_SECONDS * 44100 * 0.9:
        fail("the recording is %d frames, %d of them silent" % (len(got), len(got) - len(sounding)))
    first = sounding[0]
    window = got[first:first + 256]
    windows = np.lib.stride_tricks.sliding_window_view(program, (256, 2))[:, 0]
    places = np.nonzero(np.all(np.abs(windows - window) <= 1, axis=(1, 2)))[0]
    if len(places) != 1:
        fail("the recording's start is found at %d places of the program's frames" % len(places))
    at = places[0]
    expected = np.zeros_like(got[first:])
    n = min(len(expected), len(program) - at)
    expected[:n] = program[at:at + n]
    worst = int(np.max(np.abs(got[first:] - expected)))
    print("jalv run: server ran %.1f s, recorded %d frames (%.2f s), the piece found from its frame %d, "
          "largest difference %d step(s), %d xrun(s)" % (ran, len(got), len(got) / 44100, at, worst, xruns))
    if worst > 1:
        fail("the recording differs from the program's frames by %d steps" % worst)
    if xruns != 0:
        fail("the server reported xruns:\n" + "\n".join(l for l in log.split("\n") if "xrun" in l.lower()))
    print("1 passed, 0 failed")


main()
