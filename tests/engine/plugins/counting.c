/* A frame-hook plug-in that appends one line to the file named by its
 * argument at each Configure and Release: a test reads how often a module
 * was set up and let go. */
#include "engine/FrameHookApi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void Note(const char* path, const char* what) {
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s\n", what);
    fclose(f);
}

int Configure(void** ctx, int argc, char* argv[]) {
    if (argc < 2) return -1;
    char* path = strdup(argv[1]);
    if (!path) return -1;
    Note(path, "Configure");
    *ctx = path;
    return 0;
}

void Process(void* ctx, ZcHookPicture* picture, int pix_fmt, int width, int height, int64_t pts) {
    (void)ctx;
    (void)picture;
    (void)pix_fmt;
    (void)width;
    (void)height;
    (void)pts;
}

void Release(void* ctx) {
    Note((const char*)ctx, "Release");
    free(ctx);
}
