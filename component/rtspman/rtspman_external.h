// What stream control calls in the video interface (key-frame requests, bit
// rate, audio sample rate) and in encoder configuration (picture sizes).
#pragma once
#include "AVman.h"
#include "QX_VIO_Export.h"
