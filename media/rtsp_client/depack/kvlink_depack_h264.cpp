// H.264 (RTP packetization mode 1: single NAL unit, STAP-A, FU-A) to Annex-B.
#include "kvlink_depack_internal.h"

int h264_make_frame(kvlink_depack_t *, const char *, unsigned)
{
    return 0;
}
