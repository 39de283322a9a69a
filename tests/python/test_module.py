"""The Python module velmor against the velmor program's WAV files: whole renders, renders a call
at a time, changes, Pieces on two threads, and the refusals.

    test_module.py VELMOR_PROGRAM SOURCE_DIR   (with the module on PYTHONPATH)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

import numpy as np

import velmor

PROGRAM, SOURCE = sys.argv[1], sys.argv[2]


def program_frames(piece, text=None, seed=1, shipped=None):
    """The program's WAV samples, (frames, 2) int16, for this piece and file (or its shipped file)."""
    with tempfile.TemporaryDirectory() as d:
        name = "params.txt"
        if shipped:
            shutil.copy(os.path.join(SOURCE, shipped), os.path.join(d, shipped))
            name = shipped
        else:
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        # The shipped file as the program finds it by itself: velmor -s=1.
        args = [] if shipped else ["-c=" + name]
        subprocess.run([PROGRAM, "-p=" + piece, *args, "-f=out.wav", "-s=%d" % seed, "-q"], cwd=d, check=True,
                       stdout=subprocess.DEVNULL)
        with wave.open(os.path.join(d, "out.wav")) as w:
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)


def sixteen_bits(frames):
    """The program's step: each float is its 16-bit sample / 32768."""
    scaled = frames.astype(np.float64) * 32768.0
    assert np.array_equal(scaled, np.round(scaled)), "a frame between two 16-bit steps"
    return scaled.astype(np.int16)


class Render(unittest.TestCase):
    def test_shipped_file_seed_1_is_the_programs_wav(self):
        got = velmor.render("clusters", seed=1)
        self.assertEqual(got.dtype, np.float32)
        self.assertEqual(got.ndim, 2)
        self.assertEqual(got.shape[1], 2)
        self.assertTrue(np.array_equal(sixteen_bits(got), program_frames("clusters", shipped="vl_param.txt")))

    def test_params_as_text_or_dict_over_the_shipped_values(self):
        cases = [("strings", "duration = 4\ntempo = 96\nscale = hirajoshi\n",
                  {"duration": 4, "tempo": 96, "scale": "hirajoshi"}, 5),
                 ("clusters", velmor.template("clusters").replace("duration=64", "duration=3")
                  .replace("voltilt=0.85", "voltilt=0.5"), {"duration": 3.0, "voltilt": 0.5}, 9)]
        for piece, text, values, seed in cases:
            expected = program_frames(piece, text, seed)
            by_text = velmor.render(piece, seed=seed, params=text)
            by_dict = velmor.render(piece, seed=seed, params=values)
            self.assertTrue(np.array_equal(sixteen_bits(by_text), expected), piece)
            self.assertTrue(np.array_equal(by_dict, by_text), piece)
            self.assertTrue(np.all(np.abs(by_text) <= 1.0))

    def test_seconds_cut_the_render_short(self):
        whole = velmor.render("strings", seed=2, params={"duration": 3})
        for seconds, frames in [(1.0, 44100), (0.5, 22050), (0.0, 0), (100.0, len(whole))]:
            part = velmor.render("strings", seed=2, params={"duration": 3}, seconds=seconds)
            self.assertEqual(part.shape, (frames, 2))
            self.assertTrue(np.array_equal(part, whole[:frames]))
        at_48000 = velmor.render("strings", seed=2, params={"duration": 3}, rate=48000, seconds=1.0)
        self.assertEqual(at_48000.shape, (48000, 2))

    def test_pieces_and_templates(self):
        self.assertEqual(velmor.pieces(), ["clusters", "strings"])
        for piece in velmor.pieces():
            text = velmor.template(piece)
            self.assertTrue(np.array_equal(velmor.render(piece, params=text, seconds=0.5),
                                           velmor.render(piece, seconds=0.5)), piece)


class APiece(unittest.TestCase):
    def test_calls_of_any_size_give_the_whole_render(self):
        whole = velmor.render("strings", seed=4, params={"duration": 3})
        p = velmor.Piece("strings", seed=4, params={"duration": 3})
        parts, sizes = [], [1, 441, 9000, 64, 20000]
        while True:
            part = p.render(sizes[len(parts) % len(sizes)])
            if len(part) == 0:
                break
            parts.append(part)
        self.assertTrue(np.array_equal(np.concatenate(parts), whole))
        self.assertEqual(p.render(100).shape, (0, 2))
        self.assertAlmostEqual(p.length * 44100, len(whole), delta=1)

    def test_set_in_play_rebuild_and_reset(self):
        text = "duration = 3\n"
        p = velmor.Piece("strings", seed=4, params=text)
        first = p.render(30000)
        p.set("echo", 0.9)                  # heard from where the piece stands
        heard = p.render(10 ** 6)
        unchanged = velmor.render("strings", seed=4, params=text)
        self.assertTrue(np.array_equal(first, unchanged[:30000]))
        self.assertFalse(np.array_equal(heard, unchanged[30000:]))
        self.assertIn("echo = 0.9", p.params)
        p.set("tempo", 100)                 # starts the piece again with every value so far
        self.assertTrue(np.array_equal(p.render(10 ** 6), velmor.render(
            "strings", seed=4, params={"duration": 3, "echo": 0.9, "tempo": 100})))
        p.reset(seed=8)
        self.assertTrue(np.array_equal(p.render(10 ** 6), velmor.render(
            "strings", seed=8, params={"duration": 3, "echo": 0.9, "tempo": 100})))
        self.assertEqual(p.report, velmor.Piece("strings", seed=8, params=p.params).report)
        self.assertIn("scale", p.report)

    def test_two_pieces_on_two_threads_give_their_solo_frames(self):
        cases = [("strings", 3, {"duration": 4}), ("clusters", 5, {"duration": 4, "sineblocks": 8})]
        solo = [velmor.render(piece, seed=seed, params=params) for piece, seed, params in cases]
        got = [None, None]
        start = threading.Barrier(2)

        def play(i):
            piece, seed, params = cases[i]
            p = velmor.Piece(piece, seed=seed, params=params)
            start.wait()
            got[i] = np.concatenate([p.render(1000) for _ in range(len(solo[i]) // 1000 + 2)])

        threads = [threading.Thread(target=play, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(2):
            self.assertTrue(np.array_equal(got[i], solo[i]), cases[i][0])


    def test_the_interpreter_runs_on_while_a_piece_renders(self):
        # With a switch interval this long, the interpreter never takes its lock from a running
        # thread: the main thread runs before the other's loop ends only if render lets it go.
        p = velmor.Piece("clusters", seed=1)
        calls, stop = [0], threading.Event()

        def play():
            while not stop.is_set() and len(p.render(4096)) > 0:
                calls[0] += 1

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        try:
            t = threading.Thread(target=play)
            t.start()
            stop.set()
            t.join()
        finally:
            sys.setswitchinterval(interval)
        self.assertLess(calls[0] * 4096, 64 * 44100, "the main thread ran only once the piece was over")


class Refusals(unittest.TestCase):
    def test_value_errors_carry_the_readers_message(self):
        cases = [
            (lambda: velmor.render("nopiece"), "unknown piece"),
            (lambda: velmor.template("nopiece"), "unknown piece"),
            (lambda: velmor.render("strings", params={"echo": 2}), "echo must be a number from 0 to 1"),
            (lambda: velmor.render("strings", params={"nokey": 1}), "unknown key"),
            (lambda: velmor.render("strings", params="tempo = 500\n"), "tempo"),
            (lambda: velmor.render("clusters", params={"sineblocks": 0}), "sineblocks"),
            (lambda: velmor.render("strings", rate=1000), "rate"),
            (lambda: velmor.render("strings", seconds=-1), "seconds"),
            (lambda: velmor.Piece("strings").set("tempo", "fast"), "tempo"),
            (lambda: velmor.Piece("strings").set("nokey", 1), "unknown key"),
            (lambda: velmor.Piece("strings").render(-1), "frames"),
        ]
        for call, message in cases:
            with self.assertRaises(ValueError) as raised:
                call()
            self.assertIn(message, str(raised.exception))
        with self.assertRaises(TypeError):
            velmor.render("strings", params=3)

    def test_a_refused_set_leaves_the_piece_playing(self):
        p = velmor.Piece("strings", seed=4, params={"duration": 3})
        first = p.render(20000)
        with self.assertRaises(ValueError):
            p.set("density", 7)
        rest = p.render(10 ** 6)
        self.assertTrue(np.array_equal(np.concatenate([first, rest]),
                                       velmor.render("strings", seed=4, params={"duration": 3})))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
