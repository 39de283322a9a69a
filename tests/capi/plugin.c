/* A plugin as a host loads one: it links libvelmor.so and renders a piece when asked. */
#include <velmor.h>

/* Opens the sine-cluster piece with its shipped values, renders a second at 48000 Hz in blocks
 * of 480 frames and closes it. The frames rendered, or -1 on an error. */
__attribute__((visibility("default"))) long plugin_render(void) {
    char error[256];
    velmor_piece *p = velmor_open("clusters", NULL, 7, 48000.0, error, sizeof error);
    if (!p) return -1;
    float left[480], right[480];
    long total = 0;
    for (int k = 0; k < 100; ++k) {
        const long n = velmor_render(p, left, right, 480);
        if (n != 480) {
            total = -1;
            break;
        }
        total += n;
    }
    velmor_close(p);
    return total;
}
