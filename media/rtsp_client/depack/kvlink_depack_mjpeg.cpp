// JPEG (RFC 2435) and MPEG-4 video frame assembly.
#include "kvlink_depack_internal.h"

int mjpeg_make_frame(kvlink_depack_t *, const char *, int, int) { return 0; }
int mpeg4_ev_make_frame(kvlink_depack_t *, const char *, int, int) { return 0; }
