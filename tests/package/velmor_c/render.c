/* A C program on the installed libvelmor: the pieces listed, the sine-cluster piece rendered to
 * its end at 44100 Hz and the strings piece for a second at 48000 Hz, a refusal read back. Exit
 * status 0 when every call answers as velmor.h says. */
#include <velmor.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("failed: %s\n", what);
        ++failures;
    }
}

/* Renders p in calls of 1000 frames to its end, or `limit` frames; the count and the peak. */
static long render(velmor_piece *p, long limit, float *peak) {
    float left[1000], right[1000];
    long total = 0;
    *peak = 0.0f;
    while (total < limit) {
        const long n = velmor_render(p, left, right, 1000);
        if (n < 0) {
            printf("velmor_render: %s\n", velmor_error(p));
            ++failures;
            return total;
        }
        if (n == 0) break;
        for (long i = 0; i < n; ++i) {
            if (fabsf(left[i]) > *peak) *peak = fabsf(left[i]);
            if (fabsf(right[i]) > *peak) *peak = fabsf(right[i]);
        }
        total += n;
    }
    return total;
}

int main(void) {
    check(velmor_piece_count() >= 2, "two pieces at least");
    check(strcmp(velmor_piece_name(0), "clusters") == 0 && strcmp(velmor_piece_name(1), "strings") == 0,
          "the pieces are clusters and strings");

    /* The shipped values with a duration of 2 s: 689 control blocks of 128 frames. */
    char text[4096];
    const char *shipped = velmor_template("clusters");
    const char *duration = strstr(shipped, "duration=64\n");
    check(duration != NULL, "the template has duration=64");
    if (!duration) return 1;
    snprintf(text, sizeof text, "%.*sduration=2\n%s", (int)(duration - shipped), shipped,
             duration + strlen("duration=64\n"));

    char error[256];
    velmor_piece *p = velmor_open("clusters", text, 1, 44100.0, error, sizeof error);
    check(p != NULL, error);
    if (!p) return 1;
    check(velmor_length(p) == 689 / 344.53125, "the length is 689 blocks");
    float peak = 0.0f;
    const long frames = render(p, 1000000, &peak);
    printf("clusters: %ld frames at 44100 Hz, peak %.3f\n", frames, peak);
    check(frames == 689 * 128, "689 blocks of frames");
    check(peak > 0.05f && peak <= 32767.0f / 32768.0f, "a peak in range");
    velmor_close(p);

    p = velmor_open("strings", "duration = 10\n", 2, 48000.0, error, sizeof error);
    check(p != NULL, error);
    if (!p) return 1;
    check(velmor_needs_rebuild(p, "echo") == 0 && velmor_needs_rebuild(p, "tempo") == 1, "what the keys need");
    check(velmor_set(p, "echo", "0.5") == 0, "a change in play");
    const long second = render(p, 48000, &peak);
    printf("strings: %ld frames at 48000 Hz, peak %.3f\n", second, peak);
    check(second == 48000, "a second at 48000 Hz");
    check(velmor_set(p, "tempo", "500") != 0 && strstr(velmor_error(p), "tempo") != NULL, "a refused value");
    velmor_close(p);

    check(velmor_open("bells", NULL, 1, 44100.0, error, sizeof error) == NULL && strstr(error, "bells") != NULL,
          "an unknown piece");
    if (failures == 0) printf("every call answered as velmor.h says\n");
    return failures == 0 ? 0 : 1;
}
