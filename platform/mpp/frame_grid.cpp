#include "frame_grid.h"

#include <cerrno>
#include <time.h>

namespace mpp
{
uint64_t MonoUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

FrameGrid::FrameGrid(double fps) : fps_(fps), t0_(MonoUs() / 100 * 100), milliFps_((uint64_t)(fps * 1000)) {}

uint64_t FrameGrid::At(uint64_t n) const { return t0_ + (n * 1000000 * 1000 + milliFps_ - 1) / milliFps_; }

uint64_t FrameGrid::Wait(uint64_t n) const
{
    // Each wait is worked out from n, so a frame is never made before its time.
    const uint64_t at = At(n);
    const timespec ts{(time_t)(at / 1000000), (long)(at % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        // a signal came: wait on for the same time
    }
    const uint64_t due = (uint64_t)((double)(MonoUs() - t0_) * fps_ / 1e6);
    return due > n ? due : n;
}
} // namespace mpp
