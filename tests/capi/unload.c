/* unload PLUGIN LIBRARY: loads the plugin (which links libvelmor.so), renders through it, unloads
 * it, and checks that neither the plugin nor libvelmor.so is mapped any more; then the same with
 * the library loaded by itself, its calls found with dlsym. Exit status 0 when all is well. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "../../capi/velmor.h"

/* Whether a mapping of this process names a file whose name contains `part`. */
static int mapped(const char *part) {
    /* An unreadable maps file gives -1, which equals neither 0 nor 1, so checks for presence and
       for absence both fail instead of passing by accident. */
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps) return -1;
    char line[4096];
    int found = 0;
    while (fgets(line, sizeof line, maps))
        if (strstr(line, part)) found = 1;
    fclose(maps);
    return found;
}

static int failures = 0;

/* A failed check is printed and counted but does not stop the run, so one run can report several
   failures; main turns the count into the exit status. */
static void check(int ok, const char *what) {
    if (!ok) {
        printf("%s\n", what);
        ++failures;
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: unload PLUGIN LIBRARY\n");
        return 2;
    }
    /* The maps file lists absolute paths, so a relative argument might not match as given. Only
       the part after the last slash is compared: "./out/plug.so" becomes "plug.so", and a name
       without a slash is used whole. */
    const char *plugin_name = strrchr(argv[1], '/') ? strrchr(argv[1], '/') + 1 : argv[1];
    check(mapped("libvelmor.so") == 0, "libvelmor.so is mapped before anything loads it");

    /* RTLD_NOW resolves the plugin's undefined functions here, so a missing one fails the load
       rather than the later render call. */
    void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        printf("dlopen %s: %s\n", argv[1], dlerror());
        return 1;
    }
    long (*render)(void) = (long (*)(void))dlsym(plugin, "plugin_render");
    check(render != NULL, "the plugin has no plugin_render");
    /* This gives the absence check after dlclose its meaning: a library that was never mapped
       would pass that one too. */
    check(mapped("libvelmor.so") == 1, "the plugin is loaded, libvelmor.so is not mapped");
    if (render) {
        const long frames = render();
        printf("the plugin rendered %ld frames\n", frames);
        check(frames == 48000, "the plugin did not render 48000 frames");
    }
    /* dlclose can return 0 while the object stays mapped, for instance when something else still
       holds a reference, so the mappings are read as well. */
    check(dlclose(plugin) == 0, "dlclose of the plugin failed");
    check(mapped(plugin_name) == 0, "the plugin is still mapped after dlclose");
    check(mapped("libvelmor.so") == 0, "libvelmor.so is still mapped after the plugin's dlclose");

    void *library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("dlopen %s: %s\n", argv[2], dlerror());
        return 1;
    }
    /* dlsym returns an untyped pointer, so the compiler cannot compare these three hand-written
       signatures with velmor.h; a change there must be repeated here. */
    velmor_piece *(*open)(const char *, const char *, uint32_t, double, char *, size_t) =
        (velmor_piece * (*)(const char *, const char *, uint32_t, double, char *, size_t)) dlsym(library, "velmor_open");
    long (*render_frames)(velmor_piece *, float *, float *, uint32_t) =
        (long (*)(velmor_piece *, float *, float *, uint32_t))dlsym(library, "velmor_render");
    void (*close_piece)(velmor_piece *) = (void (*)(velmor_piece *))dlsym(library, "velmor_close");
    check(open && render_frames && close_piece, "the library lacks velmor_open, velmor_render or velmor_close");
    /* Here a NULL from dlsym is the passing result: the mangled C++ name must not be found through
       this handle. */
    check(dlsym(library, "_ZN9kestrunix13noise_refreshERNS_6EngineE") == NULL,
          "the library exports the kit's functions, not only velmor.h's");
    if (open && render_frames && close_piece) {
        velmor_piece *p = open("strings", "duration = 2\n", 3, 44100.0, NULL, 0);
        check(p != NULL, "velmor_open of the strings piece failed");
        if (p) {
            float left[1000], right[1000];
            check(render_frames(p, left, right, 1000) == 1000, "velmor_render did not render 1000 frames");
            /* The piece is closed while the library is still loaded, since close_piece points into
               its code and is invalid once dlclose unmaps it. */
            close_piece(p);
        }
    }
    check(dlclose(library) == 0, "dlclose of the library failed");
    check(mapped("libvelmor.so") == 0, "libvelmor.so is still mapped after its dlclose");
    if (failures == 0) printf("loaded, rendered and unloaded twice\n");
    return failures == 0 ? 0 : 1;
}
