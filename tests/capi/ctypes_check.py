"""ctypes_check.py LIBRARY: libvelmor.so from Python through ctypes, as its guide shows it: the
pieces listed, one opened and rendered into two float arrays to its end, a refusal's message."""
import ctypes
import sys

lib = ctypes.CDLL(sys.argv[1])
lib.velmor_piece_name.restype = ctypes.c_char_p
lib.velmor_piece_name.argtypes = [ctypes.c_size_t]
lib.velmor_open.restype = ctypes.c_void_p
lib.velmor_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_double,
                            ctypes.c_char_p, ctypes.c_size_t]
lib.velmor_render.restype = ctypes.c_long
lib.velmor_render.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float),
                              ctypes.c_uint32]
lib.velmor_length.restype = ctypes.c_double
lib.velmor_length.argtypes = [ctypes.c_void_p]
lib.velmor_close.argtypes = [ctypes.c_void_p]

names = [lib.velmor_piece_name(i).decode() for i in range(lib.velmor_piece_count())]
assert names[:2] == ["clusters", "strings"], names

error = ctypes.create_string_buffer(256)
piece = lib.velmor_open(b"strings", b"duration = 2\n", 3, 48000.0, error, len(error))
assert piece, error.value
assert abs(lib.velmor_length(piece) - 689 / 344.53125) < 1e-12, lib.velmor_length(piece)
Block = ctypes.c_float * 4800
left, right = Block(), Block()
total, peak = 0, 0.0
while True:
    n = lib.velmor_render(piece, left, right, 4800)
    assert n >= 0
    if n == 0:
        break
    total += n
    peak = max(peak, max(abs(v) for v in left[:n]), max(abs(v) for v in right[:n]))
lib.velmor_close(piece)
# 689 blocks of 128 frames at 44100 Hz, at 48000 Hz.
assert total == round(689 * 128 * 48000 / 44100), total
assert 0.01 < peak <= 1.0, peak

assert not lib.velmor_open(b"strings", b"tempo = 500\n", 3, 44100.0, error, len(error))
assert error.value.startswith(b"vl_strings.txt: line 1: tempo"), error.value
print(f"{names}: {total} frames at 48000 Hz, peak {peak:.3f}; refusal: {error.value.decode()}")
