/* Velmor's pieces as a library, for C, C++, Python's ctypes and plugins: a piece opened from its
 * parameter file's text with a seed and a sample rate, rendered into two planar float buffers a
 * call at a time, changed, restarted and closed. No call throws, exits or prints; failures come
 * back as a status and a message (velmor_error). One instance is used by one thread at a time;
 * instances are independent of each other. The guide is capi/README.md (installed as
 * share/doc/velmor/capi.md). */
#ifndef VELMOR_H
#define VELMOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VELMOR_API __attribute__((visibility("default")))
#else
#define VELMOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velmor_piece velmor_piece;

/* The rate every piece is rendered at; other rates are resampled from it. */
#define VELMOR_NATIVE_RATE 44100
#define VELMOR_MIN_RATE 8000
#define VELMOR_MAX_RATE 384000
/* Frames one velmor_render call may ask for: 1 to this. */
#define VELMOR_MAX_FRAMES 8192

/* The pieces, by index 0 .. count - 1: their names ("clusters", "strings", ...), a line saying
 * what each one is, and the file the program reads its values from. NULL for an index beyond. */
VELMOR_API size_t velmor_piece_count(void);
VELMOR_API const char *velmor_piece_name(size_t i);
VELMOR_API const char *velmor_piece_description(size_t i);
VELMOR_API const char *velmor_piece_file_name(size_t i);

/* The piece's parameter file with every key, its meaning, range and shipped value; itself a valid
 * file of the shipped values. NULL for an unknown piece. */
VELMOR_API const char *velmor_template(const char *piece);

/* Opens `piece` with the parameter file's text `params` (NULL: the shipped values, the template),
 * `seed` for its random choices and `rate` in Hz (VELMOR_MIN_RATE .. VELMOR_MAX_RATE). The piece
 * is set up and ready to render. On a refusal returns NULL and, when `error` is not NULL, puts the
 * reason in it (cut to error_size - 1 bytes, always terminated). */
VELMOR_API velmor_piece *velmor_open(const char *piece, const char *params, uint32_t seed, double rate,
                                     char *error, size_t error_size);

/* Renders the next `frames` (1 .. VELMOR_MAX_FRAMES) frames into left[0 .. frames - 1] and
 * right[0 .. frames - 1], floats in -1 .. 1 (at 44100 Hz the piece's 16-bit frames divided by
 * 32768). Returns the frames written: `frames` until the piece's end, fewer in the call that
 * reaches it, 0 after it; negative on an error (see velmor_error). The frames do not depend on how
 * the render is divided into calls. */
VELMOR_API long velmor_render(velmor_piece *p, float *left, float *right, uint32_t frames);

/* Sets `key` of the parameter file to `value` (the text is edited: the key's entry replaced, or
 * added where the piece's file may leave it out) and reads it again with the piece's reader.
 * Returns 0, or non-zero with the reader's refusal in velmor_error (the piece then plays on as it
 * was). A key that needs a rebuild (velmor_needs_rebuild) starts the piece again from its
 * beginning with the new values and the current seed; any other key is heard from the next frame
 * on, the piece playing on where it stands. */
VELMOR_API int velmor_set(velmor_piece *p, const char *key, const char *value);

/* 1: setting `key` starts the piece again; 0: it applies while the piece plays on; -1: the piece
 * has no such key (or p or key is NULL). */
VELMOR_API int velmor_needs_rebuild(const velmor_piece *p, const char *key);

/* The keys of the piece's parameter file, by index 0 .. count - 1 (NULL beyond). */
VELMOR_API size_t velmor_key_count(const velmor_piece *p);
VELMOR_API const char *velmor_key_name(const velmor_piece *p, size_t i);

/* The parameter file's text the piece plays now, with every velmor_set applied. */
VELMOR_API const char *velmor_params(const velmor_piece *p);

/* Starts the piece again from its beginning with this seed, as a new velmor_open with the current
 * text and rate would. 0, or non-zero with velmor_error. */
VELMOR_API int velmor_reset(velmor_piece *p, uint32_t seed);

/* The piece's length in seconds (its 44100 Hz control blocks / 344.53125), or a negative value for
 * a piece that plays until it ends by itself. */
VELMOR_API double velmor_length(const velmor_piece *p);

/* What the piece's setup reports about the network it built, as text; "" when there is none. */
VELMOR_API const char *velmor_report(const velmor_piece *p);

/* The message of the last failed call on `p`, "" when none has failed. With p NULL, a message
 * saying so. */
VELMOR_API const char *velmor_error(const velmor_piece *p);

/* A change of one value prepared away from the instance that plays, for a caller whose render
 * thread may not allocate (an audio plugin): velmor_prepare edits and reads the text on any
 * thread, velmor_apply hands a key heard in play to the running piece without allocating. */
typedef struct velmor_change velmor_change;

/* `params` (the text a piece plays, as velmor_params gives it; NULL: the template) with `key` set
 * to `value`, read by `piece`'s reader: NULL with the refusal in `error`, as velmor_set would
 * refuse it. Touches no instance, so it may run on any thread beside one that renders. */
VELMOR_API velmor_change *velmor_prepare(const char *piece, const char *params, const char *key,
                                         const char *value, char *error, size_t error_size);

/* The edited text (to open a piece with, when the key needs a rebuild), and whether the key is
 * heard in play (1) or needs the piece set up again (0). */
VELMOR_API const char *velmor_change_params(const velmor_change *c);
VELMOR_API int velmor_change_live(const velmor_change *c);

/* Hands a prepared change of a key heard in play to `p`, a piece of the same name, which plays on
 * with the new values from its next block, as velmor_set would; its velmor_params becomes the
 * change's text, and the change keeps the text `p` had. Allocates nothing when it succeeds (on a
 * refusal, for its message): 0, or non-zero when the key needs a rebuild, the pieces differ or
 * `p` has failed. */
VELMOR_API int velmor_apply(velmor_piece *p, velmor_change *c);

/* Frees a change. NULL does nothing. */
VELMOR_API void velmor_change_free(velmor_change *c);

/* Frees the piece and everything it holds. NULL does nothing. */
VELMOR_API void velmor_close(velmor_piece *p);

#ifdef __cplusplus
}
#endif

#endif
