// Shared helpers of the depacketisers (not part of the library's interface).
#pragma once
#include "kvlink_depack.h"

namespace kvlink_depack_detail
{
// Writes a line through the installed logger.
int log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Collects "mpeg4-generic" packets up to the RTP marker, then aac_make_frame.
int aac_collect(kvlink_depack_t *d, const char *payload, int len, int marker);
} // namespace kvlink_depack_detail
