// Shared helpers of the depacketisers (not part of the library's interface).
#pragma once
#include "kvlink_depack.h"

namespace kvlink_depack_detail
{
// Writes a line through the installed logger.
int log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
} // namespace kvlink_depack_detail
