// The picture source behind the image-sensor input: a moving test pattern
// (colour bars that scroll, a bouncing box and the frame counter in digits), or
// a V4L2 capture device when IPCAM_V4L2_DEVICE names one.
#pragma once
#include "hi_mpp.h"

#include <memory>
#include <string>

namespace mpp
{
class PictureSource
{
  public:
    virtual ~PictureSource() = default;
    // Fills the NV21 picture (width, height and strides set by the caller) for
    // frame number n. Returns false when no picture could be had.
    virtual bool Fill(VIDEO_FRAME_S &frame, uint64_t n) = 0;
    // True when the source paces itself (a capture device); the test pattern
    // is paced by the caller's clock.
    virtual bool Paced() const { return false; }
};

std::unique_ptr<PictureSource> MakeTestPattern(HI_U32 w, HI_U32 h);
// Null when the device cannot be opened or gives no format we can convert.
std::unique_ptr<PictureSource> MakeV4l2Source(const std::string &device, HI_U32 w, HI_U32 h);
} // namespace mpp
