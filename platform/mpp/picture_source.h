// The picture source behind the image-sensor input: a test pattern (still
// colour bars, as a camera at rest sees a still scene, with a bouncing box and
// the frame counter in digits moving on them), or a V4L2 capture device when
// IPCAM_V4L2_DEVICE names one.
#pragma once
#include "hi_mpp.h"
#include "mpp_internal.h"

#include <memory>
#include <string>

namespace mpp
{
class PictureSource
{
  public:
    virtual ~PictureSource() = default;
    // Fills the NV21 picture (width, height and strides set by the caller) for
    // frame number n, and *changed with where it differs from the still
    // picture the source repeats (left as it is when the source has none).
    // Returns false when no picture could be had.
    virtual bool Fill(VIDEO_FRAME_S &frame, uint64_t n, ChangedRows *changed) = 0;
    // True when the source paces itself (a capture device); the test pattern
    // is paced by the caller's clock.
    virtual bool Paced() const { return false; }
};

std::unique_ptr<PictureSource> MakeTestPattern(HI_U32 w, HI_U32 h);
// Null when the device cannot be opened or gives no format we can convert.
std::unique_ptr<PictureSource> MakeV4l2Source(const std::string &device, HI_U32 w, HI_U32 h);
} // namespace mpp
