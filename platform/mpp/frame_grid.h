// Capture times on a frame grid: frame n of a source at t0 + n / fps, in
// microseconds of the monotonic clock (the clock every picture is stamped
// with), rounded up. A source that falls behind loses the frames whose time
// has passed, as a sensor does; the grid itself never moves, so the time
// stamps of a stream differ by whole frame periods however late a picture is
// made or sent.
#pragma once
#include <cstdint>

namespace mpp
{
// The monotonic clock in microseconds.
uint64_t MonoUs();

class FrameGrid
{
  public:
    // The grid starts now (on a whole 100 microseconds).
    explicit FrameGrid(double fps);
    // The capture time of frame n.
    uint64_t At(uint64_t n) const;
    // Waits for frame n's time and returns the number of the frame due then:
    // n, or a later frame when n's time passed while the caller was busy.
    uint64_t Wait(uint64_t n) const;

  private:
    double fps_;
    uint64_t t0_;
    uint64_t milliFps_;
};
} // namespace mpp
