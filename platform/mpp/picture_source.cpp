// Test pattern and V4L2 capture for the image-sensor input.
#include "picture_source.h"
#include "mpp_internal.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace mpp
{
namespace
{
// 5x7 digits, one byte a row, bit 4 leftmost.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// Colour bars in studio-range Y, U, V.
constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                 {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// Draws NV21 test frames: each Fill copies precomputed colour-bar rows into the picture, draws a
// moving box and a frame counter over them, and reports those rectangles plus an id for the bars
// beneath through ChangedRows.
class TestPattern : public PictureSource
{
  public:
    // Each instance takes a new id from the shared atomic counter (the first is 1), so two
    // patterns never report the same still picture.
    TestPattern(HI_U32 w, HI_U32 h) : w_(w), h_(h), still_(++gStills), yRow_(w), vuRow_(w)
    {
        for (size_t x = 0; x < (size_t)w; x++) {
            // The bar index x * 8 / w stays below 8 for every x < w. For w = 640, x = 0..79 takes
            // bar 0 and x = 639 takes bar 7.
            const uint8_t *c = kBars[x * 8 / w];
            yRow_[x] = c[0];
            // NV21: V first, then U, for each pair of pixels.
            vuRow_[x] = (x & 1) ? c[1] : c[2];
        }
    }

    // Rewrites the whole still picture on every call, so the box and counter of the previous frame
    // vanish. The frame number n sets the box position and the counter, and the call returns true
    // each time.
    bool Fill(VIDEO_FRAME_S &f, uint64_t n, ChangedRows *changed) override
    {
        // The still picture: the same bars in every row.
        auto *Y = (uint8_t *)(uintptr_t)f.u64VirAddr[0];
        auto *VU = (uint8_t *)(uintptr_t)f.u64VirAddr[1];
        for (HI_U32 y = 0; y < h_; y++)
            std::memcpy(Y + (size_t)y * f.u32Stride[0], yRow_.data(), w_);
        // The interleaved chroma plane of 4:2:0 has half as many rows. Each row holds w_ & ~1
        // bytes, which is whole V/U pairs only.
        for (HI_U32 y = 0; y < h_ / 2; y++)
            std::memcpy(VU + (size_t)y * f.u32Stride[1], vuRow_.data(), w_ & ~1u);
        // Collects the still id and each rectangle drawn over it, and hands them out only at the
        // end through *changed.
        ChangedRows rows;
        rows.still = still_;
        // A bouncing box.
        HI_U32 box = std::max<HI_U32>(8, h_ / 8) & ~1u;
        // These are the ranges of free top-left positions. They fall back to 1 when the box does
        // not fit, so Bounce never takes a modulus of zero.
        HI_U32 spanX = w_ > box ? w_ - box : 1, spanY = h_ > box ? h_ - box : 1;
        // The box moves 6 px per frame sideways and 4 px down. Positions are forced even so the
        // box starts on a chroma pair.
        HI_U32 bx = Bounce(n * 6, spanX) & ~1u, by = Bounce(n * 4, spanY) & ~1u;
        Rect(f, bx, by, box, box, 235, 128, 128);
        rows.Add(by, by + box, h_, bx, bx + box);
        // The frame counter, large enough to read in the smallest stream.
        HI_U32 s = std::max<HI_U32>(2, h_ / 90);
        char text[16];
        // The counter wraps at one million and is always six zero-padded digits.
        int len = std::snprintf(text, sizeof text, "%06llu", (unsigned long long)(n % 1000000));
        // Each glyph cell is 6*s wide (5 columns plus a gap), with an s margin at each side, and
        // the height is 7 rows plus two margins. With s = 12: tw = 6*6*12 + 24 = 456 and th = 108.
        HI_U32 tw = (HI_U32)len * 6 * s + 2 * s, th = 9 * s;
        // The counter is drawn and reported only when it fits with 2 px to spare. Digit does no
        // clipping, so it depends on this check.
        if (tw + 2 < w_ && th + 2 < h_) {
            Rect(f, 0, 0, Align(tw, 2), Align(th, 2), 16, 128, 128);
            for (int i = 0; i < len; i++)
                Digit(f, s + (HI_U32)i * 6 * s, s, s, text[i] - '0');
            rows.Add(0, Align(th, 2), h_, 0, Align(tw, 2));
        }
        // A null changed is allowed, and then the rectangles are dropped.
        if (changed)
            *changed = rows;
        return true;
    }

  private:
    // Triangle wave with period 2*span, running 0 up to span and back. With span = 100: v = 120
    // gives 80 and v = 250 gives 50.
    static HI_U32 Bounce(uint64_t v, HI_U32 span)
    {
        uint64_t p = v % (2 * (uint64_t)span);
        return (HI_U32)(p < span ? p : 2 * span - p);
    }

    void Rect(VIDEO_FRAME_S &f, HI_U32 x, HI_U32 y, HI_U32 rw, HI_U32 rh, uint8_t Yv, uint8_t U, uint8_t V)
    {
        auto *Y = (uint8_t *)(uintptr_t)f.u64VirAddr[0];
        auto *VU = (uint8_t *)(uintptr_t)f.u64VirAddr[1];
        // Clipping uses min(x, w_) first, so a rectangle starting past the edge gets width 0
        // instead of wrapping the unsigned subtraction.
        rw = std::min(rw, w_ - std::min(x, w_));
        rh = std::min(rh, h_ - std::min(y, h_));
        for (HI_U32 r = 0; r < rh; r++)
            std::memset(Y + (size_t)(y + r) * f.u32Stride[0] + x, Yv, rw);
        // Chroma rows run from y/2 to (y+rh)/2. Columns start at the even pair holding x and write
        // only pairs that end inside x+rw, with V before U as NV21 requires.
        for (HI_U32 r = y / 2; r < (y + rh) / 2; r++)
            for (HI_U32 c = x & ~1u; c + 1 < x + rw; c += 2) {
                VU[(size_t)r * f.u32Stride[1] + c] = V;
                VU[(size_t)r * f.u32Stride[1] + c + 1] = U;
            }
    }

    // Writes luma only, so digits take the colour of the background underneath. Each set bit
    // becomes an s by s block of 235, and bit 0x10 is the leftmost column.
    void Digit(VIDEO_FRAME_S &f, HI_U32 x, HI_U32 y, HI_U32 s, int d)
    {
        auto *Y = (uint8_t *)(uintptr_t)f.u64VirAddr[0];
        for (int r = 0; r < 7; r++)
            for (int c = 0; c < 5; c++)
                if (kDigits[d][r] & (0x10 >> c))
                    for (HI_U32 dy = 0; dy < s; dy++)
                        std::memset(Y + (size_t)(y + r * s + dy) * f.u32Stride[0] + x + c * s, 235, s);
    }

    // Shared by all instances, and atomic so patterns can be built on several threads.
    static inline std::atomic<uint64_t> gStills{0}; // ids of the still pictures
    HI_U32 w_, h_;
    uint64_t still_;
    std::vector<uint8_t> yRow_, vuRow_;
};

// Pairs a V4L2 pixel code with the libswscale format that Fill converts from.
struct FourccMap
{
    uint32_t fourcc;
    AVPixelFormat fmt;
};
// This is the order of preference: Open keeps the first entry the driver accepts without
// substitution.
constexpr FourccMap kFormats[] = {{V4L2_PIX_FMT_NV21, AV_PIX_FMT_NV21},
                                  {V4L2_PIX_FMT_NV12, AV_PIX_FMT_NV12},
                                  {V4L2_PIX_FMT_YUYV, AV_PIX_FMT_YUYV422},
                                  {V4L2_PIX_FMT_UYVY, AV_PIX_FMT_UYVY422},
                                  {V4L2_PIX_FMT_YUV420, AV_PIX_FMT_YUV420P},
                                  {V4L2_PIX_FMT_GREY, AV_PIX_FMT_GRAY8}};

// Retries when a signal interrupts the call, so EINTR never counts as failure. Any other result
// and its errno pass through.
int Xioctl(int fd, unsigned long req, void *arg)
{
    int r;
    do
        r = ioctl(fd, req, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// Captures from a V4L2 device through memory-mapped driver buffers. Each Fill dequeues one buffer,
// converts it to NV21 at the requested size and queues it back.
class V4l2Source : public PictureSource
{
  public:
    // Stops streaming before unmapping. Skips entries whose mmap failed, and does nothing to the
    // device when open failed, so a half-finished Open is undone here.
    ~V4l2Source() override
    {
        if (fd_ >= 0) {
            v4l2_buf_type t = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            Xioctl(fd_, VIDIOC_STREAMOFF, &t);
            for (auto &b : bufs_)
                if (b.p != MAP_FAILED)
                    munmap(b.p, b.len);
            close(fd_);
        }
        if (sws_)
            sws_freeContext(sws_);
    }

    // The order is required: format, buffer request, then map and queue each buffer, then stream
    // on. Any failure returns false and leaves cleanup to the destructor.
    bool Open(const std::string &dev, HI_U32 w, HI_U32 h)
    {
        w_ = w;
        h_ = h;
        // Opening non-blocking keeps VIDIOC_DQBUF from waiting. Fill waits in poll instead.
        fd_ = open(dev.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            MPP_TRACE("cannot open %s: %s", dev.c_str(), std::strerror(errno));
            return false;
        }
        v4l2_capability cap{};
        if (Xioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0 || !(cap.capabilities & V4L2_CAP_STREAMING)) {
            MPP_TRACE("%s is no streaming capture device", dev.c_str());
            return false;
        }
        bool ok = false;
        for (const auto &m : kFormats) {
            v4l2_format fmt{};
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            fmt.fmt.pix.width = w;
            fmt.fmt.pix.height = h;
            fmt.fmt.pix.pixelformat = m.fourcc;
            fmt.fmt.pix.field = V4L2_FIELD_NONE;
            // The driver may change the request, so a different pixel code is rejected. A changed
            // size is kept in srcW_ and srcH_, and the scaler then resizes to w_ x h_.
            if (Xioctl(fd_, VIDIOC_S_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == m.fourcc) {
                srcFmt_ = m.fmt;
                srcW_ = fmt.fmt.pix.width;
                srcH_ = fmt.fmt.pix.height;
                srcStride_ = fmt.fmt.pix.bytesperline;
                ok = true;
                break;
            }
        }
        if (!ok) {
            MPP_TRACE("%s offers no raw picture format we convert", dev.c_str());
            return false;
        }
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // Asks for 4 buffers. The driver may grant another count, and fewer than 2 fails.
        if (Xioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count < 2)
            return false;
        for (uint32_t i = 0; i < req.count; i++) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (Xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0)
                return false;
            // The buffer is stored before the failure check so the destructor also sees a failed
            // mapping.
            Buf m{mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset), b.length};
            bufs_.push_back(m);
            if (m.p == MAP_FAILED || Xioctl(fd_, VIDIOC_QBUF, &b) < 0)
                return false;
        }
        v4l2_buf_type t = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(fd_, VIDIOC_STREAMON, &t) < 0)
            return false;
        MPP_TRACE("capturing from %s at %ux%u", dev.c_str(), srcW_, srcH_);
        return true;
    }

    bool Paced() const override { return true; }

    // Returns false when no picture arrives within 1000 ms or dequeuing fails. A dequeued buffer
    // is always queued back, even when conversion fails.
    bool Fill(VIDEO_FRAME_S &f, uint64_t, ChangedRows *) override
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return false;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (Xioctl(fd_, VIDIOC_DQBUF, &b) < 0)
            return false;
        bool ok = false;
        if (b.index < bufs_.size() && b.bytesused > 0) {
            // Reuses the scaler while source and target parameters stay the same, and rebuilds it
            // otherwise.
            sws_ = sws_getCachedContext(sws_, (int)srcW_, (int)srcH_, srcFmt_, (int)w_, (int)h_, AV_PIX_FMT_NV21,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
            uint8_t *dp[4] = {(uint8_t *)(uintptr_t)f.u64VirAddr[0], (uint8_t *)(uintptr_t)f.u64VirAddr[1], nullptr,
                              nullptr};
            int ds[4] = {(int)f.u32Stride[0], (int)f.u32Stride[1], 0, 0};
            const uint8_t *sp[4] = {};
            int ss[4] = {};
            auto *base = (const uint8_t *)bufs_[b.index].p;
            // PlanesOf checks the captured byte count first, so a short buffer is skipped instead
            // of read past its end.
            if (sws_ && PlanesOf(sp, ss, base, b.bytesused)) {
                sws_scale(sws_, sp, ss, 0, (int)srcH_, dp, ds);
                ok = true;
            }
        }
        Xioctl(fd_, VIDIOC_QBUF, &b);
        return ok;
    }

  private:
    // Plane pointers of one captured buffer (packed or semi-planar formats).
    bool PlanesOf(const uint8_t **sp, int *ss, const uint8_t *base, size_t used)
    {
        size_t stride = srcStride_;
        switch (srcFmt_) {
        case AV_PIX_FMT_YUYV422:
        case AV_PIX_FMT_UYVY422:
        case AV_PIX_FMT_GRAY8:
            // Packed formats have one plane. At 640x480 YUYV with stride 1280 the buffer needs
            // 614400 bytes.
            if (used < stride * srcH_)
                return false;
            sp[0] = base;
            ss[0] = (int)stride;
            return true;
        case AV_PIX_FMT_NV12:
        case AV_PIX_FMT_NV21:
            // Semi-planar chroma follows the luma plane at the same stride. At stride 640 and 480
            // rows that is 460800 bytes in all.
            if (used < stride * srcH_ * 3 / 2)
                return false;
            sp[0] = base;
            sp[1] = base + stride * srcH_;
            ss[0] = ss[1] = (int)stride;
            return true;
        case AV_PIX_FMT_YUV420P:
            if (used < stride * srcH_ * 3 / 2)
                return false;
            sp[0] = base;
            sp[1] = base + stride * srcH_;
            // With stride 640 and 480 rows, U starts at 307200 and V at 307200 + 320*480/2 =
            // 384000. Both chroma planes use half the stride.
            sp[2] = sp[1] + stride / 2 * srcH_ / 2;
            ss[0] = (int)stride;
            ss[1] = ss[2] = (int)stride / 2;
            return true;
        default:
            return false;
        }
    }

    struct Buf
    {
        void *p;
        size_t len;
    };
    int fd_ = -1;
    HI_U32 w_ = 0, h_ = 0, srcW_ = 0, srcH_ = 0, srcStride_ = 0;
    AVPixelFormat srcFmt_ = AV_PIX_FMT_NONE;
    std::vector<Buf> bufs_;
    SwsContext *sws_ = nullptr;
};
} // namespace

std::unique_ptr<PictureSource> MakeTestPattern(HI_U32 w, HI_U32 h) { return std::make_unique<TestPattern>(w, h); }

// Returns null when the device cannot be opened or set up. Resources Open took are released when s
// is destroyed.
std::unique_ptr<PictureSource> MakeV4l2Source(const std::string &device, HI_U32 w, HI_U32 h)
{
    auto s = std::make_unique<V4l2Source>();
    if (!s->Open(device, w, h))
        return nullptr;
    return s;
}
} // namespace mpp
