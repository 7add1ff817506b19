// The media-platform stand-in and the support layer above it: video buffers,
// VPSS scaling and bindings, IVE, encoder attributes and rate control.
#include "hi3516a300_comm.h"
#include "hi_api.h"
#include "hi_mpp.h"
#include "media_test_util.h"
#include "devroot.h"
#include "mpp_internal.h"
#include "picture_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <memory>
#include <poll.h>
#include <random>
#include <vector>

using namespace mediatest;
using mpp::ChangedRows;
using mpp::FramePtr;

namespace
{
// An NV21 picture in memory of the caller (not a video-buffer block).
struct UserPicture
{
    // One buffer holds the whole picture: w*h luma bytes, then w*h/2 bytes of interleaved V and U.
    // For 64x48 that is 4608 bytes, with the VU part starting at byte 3072.
    std::vector<uint8_t> mem;
    // The addresses in info point into mem. Moving a UserPicture keeps them valid, because a moved
    // vector keeps its buffer. Copying one does not: the copy's info still points at the
    // original's bytes.
    VIDEO_FRAME_INFO_S info{};
    // The size_t cast comes before the multiplication, so large pictures cannot overflow 32 bits.
    // With an odd width or height, the chroma part is rounded down by the integer division.
    UserPicture(HI_U32 w, HI_U32 h) : mem((size_t)w * h * 3 / 2)
    {
        VIDEO_FRAME_S &v = info.stVFrame;
        v.u32Width = w;
        v.u32Height = h;
        v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        // Both planes have unpadded rows of w bytes. The chroma plane is w bytes wide because V
        // and U alternate, one pair for every two columns.
        v.u32Stride[0] = v.u32Stride[1] = w;
        // The virtual and physical addresses are both set to the process pointer. Calls that take
        // a physical address therefore see the caller's own bytes.
        v.u64VirAddr[0] = v.u64PhyAddr[0] = (HI_U64)(uintptr_t)mem.data();
        v.u64VirAddr[1] = v.u64PhyAddr[1] = (HI_U64)(uintptr_t)(mem.data() + (size_t)w * h);
    }
    uint8_t *Y() { return mem.data(); }
    // The chroma plane starts right after w*h luma bytes. This matches the offset given to
    // u64VirAddr[1] in the constructor.
    uint8_t *VU() { return mem.data() + (size_t)info.stVFrame.u32Width * info.stVFrame.u32Height; }
};

// Turns the luma plane's virtual address back into a pointer. Rows lie u32Stride[0] apart, which
// need not equal the width.
const uint8_t *Luma(const VIDEO_FRAME_INFO_S &f) { return (const uint8_t *)(uintptr_t)f.stVFrame.u64VirAddr[0]; }

// The bytes of an NV21 frame's picture, row by row without the stride's padding.
std::vector<uint8_t> Nv21Bytes(const VIDEO_FRAME_S &v)
{
    // The output is width*height luma bytes followed by width*(height/2) chroma bytes. Two frames
    // with different strides but the same pixels therefore compare equal. At 200x150 this gives
    // 30000 + 15000 bytes.
    std::vector<uint8_t> out;
    for (HI_U32 y = 0; y < v.u32Height; y++) {
        auto *r = (const uint8_t *)(uintptr_t)v.u64VirAddr[0] + (size_t)y * v.u32Stride[0];
        out.insert(out.end(), r, r + v.u32Width);
    }
    // Chroma has half the rows of luma. Each row is width bytes long because V and U are
    // interleaved.
    for (HI_U32 y = 0; y < v.u32Height / 2; y++) {
        auto *r = (const uint8_t *)(uintptr_t)v.u64VirAddr[1] + (size_t)y * v.u32Stride[1];
        out.insert(out.end(), r, r + v.u32Width);
    }
    return out;
}

// A picture in a video-buffer block: a still noise picture (the same for one
// seed) with a white box of 16 rows at row boxY when boxY >= 0; changed says
// so when still is set.
FramePtr StillPicture(HI_U32 w, HI_U32 h, unsigned seed, int boxY, uint64_t still)
{
    // The Frame is shared, and its block comes from the video-buffer pool. AllocFrame writes the
    // plane addresses and strides into f->info.
    auto f = std::make_shared<mpp::Frame>();
    f->blk = mpp::AllocFrame(w, h, &f->info);
    // When no block can be had, the caller gets nullptr. Every caller checks for that with
    // ASSERT_TRUE.
    if (f->blk == VB_INVALID_HANDLE)
        return nullptr;
    VIDEO_FRAME_S &v = f->info.stVFrame;
    // A fixed seed gives a fixed noise sequence. Luma is drawn first and chroma second, so two
    // calls with the same seed and size give identical noise and differ only in their box.
    std::mt19937 rng(seed);
    for (HI_U32 y = 0; y < h; y++)
        for (HI_U32 x = 0; x < w; x++)
            ((uint8_t *)(uintptr_t)v.u64VirAddr[0])[(size_t)y * v.u32Stride[0] + x] = (uint8_t)(rng() & 0xff);
    for (HI_U32 y = 0; y < h / 2; y++)
        for (HI_U32 x = 0; x < w; x++)
            ((uint8_t *)(uintptr_t)v.u64VirAddr[1])[(size_t)y * v.u32Stride[1] + x] = (uint8_t)(rng() & 0xff);
    // The box covers rows boxY to boxY+15, clipped at h. It spans the middle half of each row,
    // columns w/4 to w/4+w/2-1 (80 to 239 at width 320), with luma 235. Chroma is left as noise.
    if (boxY >= 0) {
        for (HI_U32 y = (HI_U32)boxY; y < (HI_U32)boxY + 16 && y < h; y++)
            std::memset((uint8_t *)(uintptr_t)v.u64VirAddr[0] + (size_t)y * v.u32Stride[0] + w / 4, 235, w / 2);
        // With still nonzero, the frame says which still picture it is built on and marks the
        // box's 16 rows as changed. With still zero, it carries no row description, and consumers
        // must find the changes some other way.
        if (still) {
            f->changed.still = still;
            f->changed.Add((HI_U32)boxY, (HI_U32)boxY + 16, h);
        }
    }
    return f;
}

// One platform instance serves the whole suite. Each test therefore uses group numbers of its own
// (10 to 13, with 30 never created) and destroys or stops the encoder channels it makes before it
// ends.
class Platform : public ::testing::Test
{
  protected:
    // A fatal assertion here only ends SetUpTestSuite; gtest then reports the failure for the
    // suite.
    static void SetUpTestSuite() { ASSERT_EQ(hi_sys_init(), 0); }
    static void TearDownTestSuite() { hi_sys_exit(); }

    // The maximum width of 1920 is what makes the 2000-wide picture in the VPSS test return
    // ILLEGAL_PARAM.
    static VPSS_GRP_ATTR_S GroupAttr()
    {
        VPSS_GRP_ATTR_S g{};
        g.u32MaxW = 1920;
        g.u32MaxH = 1088;
        g.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        g.stFrameRate = {-1, -1};
        return g;
    }
    // The depth goes to u32Depth. The tests fetch pictures with GetChnFrame only from channels
    // given a nonzero depth. Group 11's channel 0 has depth 0 and still feeds its binding.
    static VPSS_CHN_ATTR_S ChnAttr(HI_U32 w, HI_U32 h, HI_U32 depth, FRAME_RATE_CTRL_S fr = {-1, -1})
    {
        VPSS_CHN_ATTR_S c{};
        c.u32Width = w;
        c.u32Height = h;
        c.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        c.stFrameRate = fr;
        c.u32Depth = depth;
        return c;
    }
    // The ASSERT_EQ inside this void helper only returns from the helper. The calling test keeps
    // running after a failed start, and later checks then fail in its place.
    static void StartGroup(VPSS_GRP grp, const VPSS_CHN_ATTR_S (&chn)[3], const HI_BOOL (&en)[3])
    {
        VPSS_GRP_ATTR_S g = GroupAttr();
        ASSERT_EQ(HI3516A300_COMM_VPSS_Start(grp, en, &g, chn), 0);
    }

    // The encoder's next frame, its packs joined, and its capture time in
    // *pts; empty (a failure added) when none comes.
    static std::vector<uint8_t> NextFrame(VENC_CHN chn, HI_U64 *pts = nullptr)
    {
        // Waits up to ten seconds for the channel's descriptor to become readable. That is how the
        // encoder signals a stream ready for GetStream.
        pollfd pf{HI_MPI_VENC_GetFd(chn), POLLIN, 0};
        // poll returns 1 only when the single descriptor is ready. It returns 0 on timeout and -1
        // on error, and both of those count as no stream.
        if (poll(&pf, 1, 10000) != 1) {
            ADD_FAILURE() << "no stream";
            return {};
        }
        // The pack count from QueryStatus sizes the pack array that GetStream fills.
        VENC_CHN_STATUS_S st;
        EXPECT_EQ(HI_MPI_VENC_QueryStatus(chn, &st), 0);
        std::vector<VENC_PACK_S> packs(st.u32CurPacks);
        VENC_STREAM_S stream{};
        stream.pstPack = packs.data();
        stream.u32PackCount = st.u32CurPacks;
        // A zero pack count is treated as a failure too. Otherwise packs[0] below would be read
        // from an empty stream.
        if (HI_MPI_VENC_GetStream(chn, &stream, 1) != 0 || stream.u32PackCount == 0) {
            ADD_FAILURE() << "no stream after the descriptor was readable";
            return {};
        }
        std::vector<uint8_t> frame;
        // Each pack contributes the bytes from u32Offset up to u32Len, so u32Len is treated as an
        // end position. Offset 4 and length 100 give 96 bytes.
        for (HI_U32 i = 0; i < stream.u32PackCount; i++)
            frame.insert(frame.end(), packs[i].pu8Addr + packs[i].u32Offset, packs[i].pu8Addr + packs[i].u32Len);
        // The capture time is taken from the first pack alone.
        if (pts)
            *pts = packs[0].u64PTS;
        // The stream is released only after its bytes are copied. The returned vector does not
        // depend on the encoder's memory.
        EXPECT_EQ(HI_MPI_VENC_ReleaseStream(chn, &stream), 0);
        return frame;
    }

    // Sends pictures to an encoder one by one and collects what it produces.
    static std::vector<std::vector<uint8_t>> Encode(VENC_CHN chn, std::vector<UserPicture> &pics)
    {
        // SendFrame waits (-1) for room. The loop stops at the first picture that yields no frame,
        // so out can be shorter than pics; callers compare the two sizes.
        std::vector<std::vector<uint8_t>> out;
        for (auto &p : pics) {
            EXPECT_EQ(HI_MPI_VENC_SendFrame(chn, &p.info, -1), 0);
            std::vector<uint8_t> frame = NextFrame(chn);
            if (frame.empty())
                break;
            out.push_back(std::move(frame));
        }
        return out;
    }

    // The bit rate of frames [from, to) at fps frames a second, in kbit/s.
    static double Kbps(const std::vector<std::vector<uint8_t>> &frames, size_t from, size_t to, HI_U32 fps)
    {
        // The caller must give from < to. Equal bounds divide by zero and give a non-number
        // instead of an error.
        size_t bytes = 0;
        for (size_t k = from; k < to; k++)
            bytes += frames[k].size();
        // Bits divided by 1000, then by the span in seconds. For example, 30 frames of 1000 bytes
        // at 30 fps give 240 kbit over 1 s, which is 240 kbit/s.
        return (double)bytes * 8 / 1000 / ((double)(to - from) / fps);
    }

    static std::vector<UserPicture> Noise(HI_U32 w, HI_U32 h, int count)
    {
        // Seed 7 every time, so calls with the same size and count return the same pictures. Every
        // byte, chroma included, is random, which leaves an encoder little to compress.
        std::mt19937 rng(7);
        std::vector<UserPicture> pics;
        for (int i = 0; i < count; i++) {
            // emplace_back can reallocate and move the earlier pictures. Their plane addresses
            // stay right, because moved vectors keep their buffers.
            pics.emplace_back(w, h);
            for (auto &b : pics.back().mem)
                b = (uint8_t)(rng() & 0xff);
            // Time stamps rise by 33334 per picture, the same step the other tests use.
            pics.back().info.stVFrame.u64PTS = (HI_U64)i * 33334;
        }
        return pics;
    }
};
} // namespace

TEST_F(Platform, VideoBufferPoolsLimitBlocksInUse)
{
    // The pool has blocks of 4096 bytes, and there are two of them. This follows from the checks
    // below that a third block, or one of 4097 bytes, is refused.
    VB_POOL_CONFIG_S cfg{4096, 2};
    VB_POOL pool = HI_MPI_VB_CreatePool(&cfg);
    ASSERT_NE(pool, VB_INVALID_POOLID);
    VB_BLK a = HI_MPI_VB_GetBlock(pool, 4096, nullptr);
    // A 100-byte request still takes a whole block of the pool.
    VB_BLK b = HI_MPI_VB_GetBlock(pool, 100, nullptr);
    ASSERT_NE(a, VB_INVALID_HANDLE);
    ASSERT_NE(b, VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_GetBlock(pool, 100, nullptr), VB_INVALID_HANDLE) << "pool of two blocks";
    EXPECT_EQ(HI_MPI_VB_GetBlock(pool, 4097, nullptr), VB_INVALID_HANDLE) << "larger than the pool's blocks";
    // A block's physical address maps back to the same handle, and the handle to its pool.
    HI_U64 addr = HI_MPI_VB_Handle2PhysAddr(a);
    EXPECT_EQ(HI_MPI_VB_PhysAddr2Handle(addr), a);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(a), pool);
    // A pool with a block still handed out cannot be destroyed: the call reports BUSY and leaves
    // the pool in place.
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), MPP_DEF_ERR(HI_ID_VB, EN_ERR_BUSY));
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(a), 0);
    // The block released just before can be handed out again, so the pool's limit counts blocks in
    // use, not blocks ever handed out.
    VB_BLK c = HI_MPI_VB_GetBlock(pool, 100, nullptr);
    EXPECT_NE(c, VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(b), 0);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(c), 0);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), 0);
}

TEST_F(Platform, VpssChannelsScaleAndShare)
{
    // A horizontal luma ramp of 64x48: channel 0 scales it to 320x240,
    // channel 1 has the input's size and shares its picture.
    UserPicture in(64, 48);
    // Luma rises by 4 per column, from 0 at the left to 252 at column 63. Every row is the same.
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++)
            in.Y()[y * 64 + x] = (uint8_t)(x * 4);
    // Neutral chroma (128) over the whole VU plane of 64*24 bytes.
    std::memset(in.VU(), 128, 64 * 24);
    // Channel 2 is given attributes but disabled through en. Fetching from it below must report
    // NOT_PERM.
    VPSS_CHN_ATTR_S chn[3] = {ChnAttr(320, 240, 2), ChnAttr(64, 48, 2), ChnAttr(32, 32, 0)};
    HI_BOOL en[3] = {HI_TRUE, HI_TRUE, HI_FALSE};
    StartGroup(10, chn, en);
    // Group 10, pipe 0, timeout 0: the checks below need both channels' pictures to be ready as
    // soon as the call returns.
    ASSERT_EQ(HI_MPI_VPSS_SendFrame(10, 0, &in.info, 0), 0);

    VIDEO_FRAME_INFO_S big, same;
    ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(10, 0, &big, 0), 0);
    ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(10, 1, &same, 0), 0);
    EXPECT_EQ(big.stVFrame.u32Width, 320u);
    EXPECT_EQ(big.stVFrame.u32Height, 240u);
    EXPECT_EQ(big.stVFrame.enPixelFormat, PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    // Row 120 is the middle of the 240-row output; the ramp is the same on every row.
    const uint8_t *row = Luma(big) + 120 * big.stVFrame.u32Stride[0];
    // At five times the width, output column 2 comes from near source column 0.4 (luma near 2),
    // and column 317 from near 63.4 (near 252). The bounds of 12 and 240 leave room for the
    // filter.
    EXPECT_LT(row[2], 12);
    EXPECT_GT(row[317], 240);
    // Every 8 columns the ramp may drop by at most 2 levels, which allows for rounding in the
    // filter.
    for (int x = 8; x < 320; x += 8)
        EXPECT_GE(row[x] + 2, row[x - 8]) << "ramp kept at " << x;
    // Only the first 64 bytes are compared, which is row 0. The channel's stride may differ from
    // the input's 64.
    EXPECT_EQ(std::memcmp(Luma(same), in.Y(), 64), 0);
    // Even the channel whose size equals the input's gets its own video-buffer block. The caller's
    // memory is copied, not handed on.
    EXPECT_NE(same.stVFrame.u64PhyAddr[0], in.info.stVFrame.u64PhyAddr[0]) << "caller memory is copied once";
    EXPECT_NE(HI_MPI_VB_PhysAddr2Handle(same.stVFrame.u64PhyAddr[0]), VB_INVALID_HANDLE);
    // Each channel's one picture has been fetched. With timeout 0 the next fetch returns BUF_EMPTY
    // rather than waiting.
    EXPECT_EQ(HI_MPI_VPSS_GetChnFrame(10, 0, &big, 0), MPP_DEF_ERR(HI_ID_VPSS, EN_ERR_BUF_EMPTY));
    EXPECT_EQ(HI_MPI_VPSS_GetChnFrame(10, 2, &big, 0), MPP_DEF_ERR(HI_ID_VPSS, EN_ERR_NOT_PERM)) << "disabled";
    EXPECT_EQ(HI_MPI_VPSS_ReleaseChnFrame(10, 1, &same), 0);
    // A picture can be released once; a second release of the same frame is refused.
    EXPECT_NE(HI_MPI_VPSS_ReleaseChnFrame(10, 1, &same), 0) << "released twice";

    // Wrong inputs are refused, not processed.
    UserPicture huge(2000, 16);
    // The width is over the group's 1920 maximum, so the picture is refused whole.
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(10, 0, &huge.info, 0), MPP_DEF_ERR(HI_ID_VPSS, EN_ERR_ILLEGAL_PARAM));
    UserPicture bad(64, 48);
    // Bayer data does not match the group's NV21 format and is refused.
    bad.info.stVFrame.enPixelFormat = PIXEL_FORMAT_RGB_BAYER_12BPP;
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(10, 0, &bad.info, 0), MPP_DEF_ERR(HI_ID_VPSS, EN_ERR_ILLEGAL_PARAM));
    // Group 31 is never created in this suite, so the call reports UNEXIST.
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(31, 0, &in.info, 0), MPP_DEF_ERR(HI_ID_VPSS, EN_ERR_UNEXIST));
    HI_BOOL stopEn[3] = {HI_TRUE, HI_TRUE, HI_FALSE};
    EXPECT_EQ(HI3516A300_COMM_VPSS_Stop(10, stopEn), 0);
}

TEST_F(Platform, BindingsCarryPicturesAndRateControlThinsThem)
{
    // Group 11 channel 0 feeds group 12; group 12 keeps 10 of every 30 pictures.
    VPSS_CHN_ATTR_S a[3] = {ChnAttr(128, 96, 0), ChnAttr(32, 32, 0), ChnAttr(32, 32, 0)};
    VPSS_CHN_ATTR_S b[3] = {ChnAttr(64, 48, 8, {30, 10}), ChnAttr(32, 32, 0), ChnAttr(32, 32, 0)};
    HI_BOOL en[3] = {HI_TRUE, HI_FALSE, HI_FALSE};
    StartGroup(11, a, en);
    StartGroup(12, b, en);
    ASSERT_EQ(HI3516A300_COMM_VPSS_Bind_VPSS(11, 0, 12, 0), 0);
    // Binding the same pair again fails: each receiver has only one source.
    EXPECT_NE(HI3516A300_COMM_VPSS_Bind_VPSS(11, 0, 12, 0), 0) << "a receiver has one source";
    UserPicture in(256, 192);
    // Every byte is 90, so any scaled copy has luma 90 everywhere, whatever filter the scaling
    // uses.
    std::memset(in.mem.data(), 90, in.mem.size());
    int got = 0;
    for (int i = 0; i < 30; i++) {
        in.info.stVFrame.u64PTS = (HI_U64)i * 33333;
        ASSERT_EQ(HI_MPI_VPSS_SendFrame(11, 0, &in.info, 0), 0);
        VIDEO_FRAME_INFO_S f;
        // Timeout 0: a picture counts only if it crossed the binding before SendFrame returned.
        // The total of 10 depends on that.
        if (HI_MPI_VPSS_GetChnFrame(12, 0, &f, 0) == 0) {
            got++;
            EXPECT_EQ(f.stVFrame.u32Width, 64u);
            EXPECT_EQ(f.stVFrame.u64PTS, (HI_U64)i * 33333) << "time stamps travel with the picture";
            EXPECT_EQ(Luma(f)[0], 90);
            // Releasing each picture keeps group 12's depth-8 queue from filling over the 30
            // sends.
            HI_MPI_VPSS_ReleaseChnFrame(12, 0, &f);
        }
    }
    // 30 pictures sent, with 10 of every 30 kept: 10 arrive.
    EXPECT_EQ(got, 10);
    ASSERT_EQ(HI3516A300_COMM_VPSS_UnBind_VPSS(11, 0, 12, 0), 0);
    // After unbinding, group 11 still accepts pictures.
    ASSERT_EQ(HI_MPI_VPSS_SendFrame(11, 0, &in.info, 0), 0);
    // Four sends in all, since thinning drops two of every three pictures. A single send could be
    // dropped and prove nothing about the binding.
    for (int i = 0; i < 3; i++)
        HI_MPI_VPSS_SendFrame(11, 0, &in.info, 0);
    VIDEO_FRAME_INFO_S f;
    EXPECT_NE(HI_MPI_VPSS_GetChnFrame(12, 0, &f, 0), 0) << "nothing arrives after unbinding";
}

TEST_F(Platform, IveCopiesAndAddsImages)
{
    // The source is 16 bytes wide and 8 rows high. The destination has rows 20 bytes apart, and it
    // is zeroed so that its 4 padding bytes per row can be checked.
    std::vector<uint8_t> a(16 * 8), b(16 * 8), d(20 * 8, 0);
    for (size_t i = 0; i < a.size(); i++) {
        // a holds 0 to 127, so each byte tells where it came from. b is a flat 200.
        a[i] = (uint8_t)i;
        b[i] = 200;
    }
    IVE_HANDLE h;
    // The fields are physical address, virtual address, stride, width, height. The source has
    // stride 16 and the destination stride 20, with the same 16x8 size.
    IVE_DATA_S src{(HI_U64)(uintptr_t)a.data(), (HI_U64)(uintptr_t)a.data(), 16, 16, 8};
    IVE_DATA_S dst{(HI_U64)(uintptr_t)d.data(), (HI_U64)(uintptr_t)d.data(), 20, 16, 8};
    // Direct-copy mode. The remaining control fields are zero.
    IVE_DMA_CTRL_S copy{IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
    ASSERT_EQ(HI_MPI_IVE_DMA(&h, &src, &dst, &copy, HI_TRUE), 0);
    // Row 3, column 5 lands at 20*3+5 in the destination and at 16*3+5 in the source. The copy
    // follows each side's stride.
    EXPECT_EQ(d[20 * 3 + 5], a[16 * 3 + 5]);
    // Column 17 lies past the width of 16, inside the destination's padding, so it must stay 0.
    EXPECT_EQ(d[20 * 3 + 17], 0) << "stride padding untouched";
    HI_BOOL done = HI_FALSE;
    // With the blocking flag set, Query reports the instant job as done.
    EXPECT_EQ(HI_MPI_IVE_Query(h, &done, HI_TRUE), 0);
    EXPECT_EQ(done, HI_TRUE);
    // The same destination memory, described as 8 wide: source and destination sizes differ, so
    // the copy is refused.
    IVE_DATA_S small{dst.u64PhyAddr, dst.u64VirAddr, 20, 8, 8};
    EXPECT_NE(HI_MPI_IVE_DMA(&h, &src, &small, &copy, HI_TRUE), 0) << "sizes differ";

    // Builds a one-channel 8-bit image of 16x8 over the given memory and stride. ia, ib and id
    // reuse the vectors from the copy above.
    auto img = [](std::vector<uint8_t> &m, HI_U32 stride) {
        IVE_IMAGE_S i{};
        i.enType = IVE_IMAGE_TYPE_U8C1;
        i.au64PhyAddr[0] = i.au64VirAddr[0] = (HI_U64)(uintptr_t)m.data();
        i.au32Stride[0] = stride;
        i.u32Width = 16;
        i.u32Height = 8;
        return i;
    };
    IVE_IMAGE_S ia = img(a, 16), ib = img(b, 16), id = img(d, 20);
    // Both weights are 32768, half of 65536. The result is the mean of the two inputs.
    IVE_ADD_CTRL_S half{32768, 32768};
    ASSERT_EQ(HI_MPI_IVE_Add(&h, &ia, &ib, &id, &half, HI_TRUE), 0);
    // (0 + 200) / 2 = 100.
    EXPECT_EQ(d[0], 100);
    // Row 7, column 15 of a holds 127; (127 + 200 + 1) / 2 = 164. The expected value rounds halves
    // up.
    EXPECT_EQ(d[20 * 7 + 15], (a[16 * 7 + 15] + 200 + 1) / 2);
    // The two weights together exceed 65536, which is one in this fraction, and the call is
    // refused.
    IVE_ADD_CTRL_S bad{40000, 40000};
    EXPECT_NE(HI_MPI_IVE_Add(&h, &ia, &ib, &id, &bad, HI_TRUE), 0);
}

TEST_F(Platform, EncoderAttributesFromTheSupportLayer)
{
    VENC_GOP_ATTR_S gop;
    // GOP mode 0 gives the normal-P structure with an I/P QP delta of 2. Mode 3 is refused with
    // -1.
    ASSERT_EQ(HI3516A300_COMM_VENC_GetGopAttr(0, &gop), 0);
    EXPECT_EQ(gop.stNormalP.s32IPQpDelta, 2);
    EXPECT_EQ(HI3516A300_COMM_VENC_GetGopAttr(3, &gop), -1);

    // rc is the support layer's rate-control choice. mode is the platform mode it must map to.
    // wantRate and wantFps are read from the mode's own member of the attribute union.
    struct Case
    {
        PAYLOAD_TYPE_E payload;
        int rc;
        HI_U32 fps, kbps, quality;
        VENC_RC_MODE_E mode;
        HI_U32 wantRate, wantFps;
    } cases[] = {
        {PT_H264, VENC_RC_CBR, 25, 3000, 2, VENC_RC_MODE_H264CBR, 3000, 25},
        // Variable modes: the size table's ceiling times the quality factor,
        // whatever rate is configured; MJPEG at 5 frames per second.
        {PT_H264, VENC_RC_VBR, 30, 1500, 0, VENC_RC_MODE_H264VBR, 6144, 30},
        {PT_H264, VENC_RC_VBR, 25, 1500, 4, VENC_RC_MODE_H264VBR, 2457, 25},
        {PT_MJPEG, VENC_RC_CBR, 15, 5000, 2, VENC_RC_MODE_MJPEGCBR, 5000, 15},
        {PT_MJPEG, VENC_RC_VBR, 15, 5000, 2, VENC_RC_MODE_MJPEGVBR, 10240, 5},
    };
    // Each case creates channel 3 and destroys it at the end, so the next case can create it
    // again. The same channel number is used again after the loop.
    for (const auto &c : cases) {
        // The ninth argument is the profile: 3 is refused below. The sixth stays 30 in every case,
        // and the H.264 CBR case reads 30 back both as the source frame rate and as the GOP.
        ASSERT_EQ(HI3516A300_COMM_VENC_Creat(3, c.payload, PIC_1080P, c.rc, c.fps, 30, c.kbps, c.quality, 1, HI_FALSE,
                                             &gop),
                  0);
        VENC_CHN_ATTR_S a;
        ASSERT_EQ(HI_MPI_VENC_GetChnAttr(3, &a), 0);
        EXPECT_EQ(a.stVencAttr.u32PicWidth, 1920u);
        EXPECT_EQ(a.stVencAttr.u32PicHeight, 1080u);
        // The stream buffer holds two bytes per pixel of the picture, 1920*1080*2.
        EXPECT_EQ(a.stVencAttr.u32BufSize, 1920u * 1080 * 2);
        EXPECT_EQ(a.stRcAttr.enRcMode, c.mode);
        // Only the union member matching enRcMode is read. The other members' fields are not
        // checked.
        switch (c.mode) {
        case VENC_RC_MODE_H264CBR:
            EXPECT_EQ(a.stRcAttr.stH264Cbr.u32BitRate, c.wantRate);
            EXPECT_EQ(a.stRcAttr.stH264Cbr.fr32DstFrameRate, c.wantFps);
            EXPECT_EQ(a.stRcAttr.stH264Cbr.u32SrcFrameRate, 30u);
            EXPECT_EQ(a.stRcAttr.stH264Cbr.u32Gop, 30u);
            break;
        case VENC_RC_MODE_H264VBR:
            EXPECT_EQ(a.stRcAttr.stH264Vbr.u32MaxBitRate, c.wantRate);
            EXPECT_EQ(a.stRcAttr.stH264Vbr.fr32DstFrameRate, c.wantFps);
            break;
        case VENC_RC_MODE_MJPEGCBR:
            EXPECT_EQ(a.stRcAttr.stMjpegCbr.u32BitRate, c.wantRate);
            EXPECT_EQ(a.stRcAttr.stMjpegCbr.fr32DstFrameRate, c.wantFps);
            break;
        default:
            EXPECT_EQ(a.stRcAttr.stMjpegVbr.u32MaxBitRate, c.wantRate);
            EXPECT_EQ(a.stRcAttr.stMjpegVbr.fr32DstFrameRate, c.wantFps);
        }
        // Re-encoding is off in both the CBR and the VBR parameter structs, whichever mode the
        // channel uses.
        VENC_RC_PARAM_S p;
        ASSERT_EQ(HI_MPI_VENC_GetRcParam(3, &p), 0);
        EXPECT_EQ(p.stParamH264Cbr.u32MaxReEncodeTimes, 0u);
        EXPECT_EQ(p.stParamH264Vbr.u32MaxReEncodeTimes, 0u);
        ASSERT_EQ(HI_MPI_VENC_DestroyChn(3), 0);
    }
    // Quality factors of the size-table ceiling.
    EXPECT_FLOAT_EQ(HI3516A300_COMM_VENC_QualityFactor(0), 1.5f);
    EXPECT_FLOAT_EQ(HI3516A300_COMM_VENC_QualityFactor(4), 0.6f);
    EXPECT_FLOAT_EQ(HI3516A300_COMM_VENC_QualityFactor(9), 1.0f);
    ASSERT_EQ(HI3516A300_COMM_VENC_Creat(3, PT_H264, PIC_1080P, VENC_RC_VBR, 30, 30, 0, 1, 1, HI_FALSE, &gop), 0);
    VENC_CHN_ATTR_S a;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(3, &a), 0);
    // Configured rate 0: as in the cases above, the VBR ceiling does not depend on it.
    EXPECT_EQ(a.stRcAttr.stH264Vbr.u32MaxBitRate, 4915u);
    ASSERT_EQ(HI_MPI_VENC_DestroyChn(3), 0);

    // Refusals: unknown size, B-frames, a bad profile, channel numbers.
    EXPECT_EQ(HI3516A300_COMM_VENC_Creat(3, PT_H264, -1, 0, 30, 30, 1000, 2, 0, HI_FALSE, &gop), -1);
    VENC_GOP_ATTR_S b;
    // GOP mode 4 is fetched without checking the result. The creation that uses it must fail,
    // since its structure has B-frames.
    HI3516A300_COMM_VENC_GetGopAttr(4, &b);
    EXPECT_NE(HI3516A300_COMM_VENC_Creat(3, PT_H264, PIC_VGA, 0, 30, 30, 1000, 2, 0, HI_FALSE, &b), 0);
    EXPECT_NE(HI3516A300_COMM_VENC_Creat(3, PT_H264, PIC_VGA, 0, 30, 30, 1000, 2, 3, HI_FALSE, &gop), 0);
    // Channel 3 was destroyed above and all the later creations failed, so the channel does not
    // exist.
    EXPECT_EQ(HI_MPI_VENC_GetFd(3), MPP_DEF_ERR(HI_ID_VENC, EN_ERR_UNEXIST));
    // These support-layer calls refuse channel numbers outside their range with -1.
    EXPECT_EQ(hi_venc_start(2), -1);
    EXPECT_EQ(hi_vpss_bind_venc(4), -1);
    EXPECT_EQ(hi_vpss_unbind_venc(4), -1);
    // 1920x1088 maps to the 1080p code. Other sizes must match a table entry exactly, so 1281x800
    // gives -1.
    EXPECT_EQ(hi_pic_size_code(1920, 1088), PIC_1080P);
    EXPECT_EQ(hi_pic_size_code(1280, 800), PIC_1280x800);
    EXPECT_EQ(hi_pic_size_code(1281, 800), -1);
    SIZE_S s{};
    // Size codes outside the table, above or below it, give -1.
    EXPECT_EQ(HI3516A300_COMM_SYS_GetPicSize(21, &s), -1);
    EXPECT_EQ(HI3516A300_COMM_SYS_GetPicSize(-1, &s), -1);
}

TEST_F(Platform, MjpegUsesTheStandardHuffmanTables)
{
    VENC_GOP_ATTR_S gop;
    HI3516A300_COMM_VENC_GetGopAttr(0, &gop);
    // Start, unlike Creat, is not followed by StartRecvFrame here: pictures are sent right away.
    // Stop at the end undoes it.
    ASSERT_EQ(HI3516A300_COMM_VENC_Start(4, PT_MJPEG, PIC_CIF, VENC_RC_CBR, 30, 30, 4000, 2, 0, HI_FALSE, &gop), 0);
    // Two CIF noise pictures. Each must come back as one JPEG frame, checked by ASSERT_EQ.
    auto pics = Noise(352, 288, 2);
    auto frames = Encode(4, pics);
    ASSERT_EQ(frames.size(), 2u);
    const auto &j = frames[0];
    ASSERT_GT(j.size(), 4u);
    // FF D8 opens every JPEG stream.
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    // Baseline (SOF0) 4:2:0 and, in the DHT segment, the standard luminance DC table.
    static const uint8_t kSof0[] = {0xFF, 0xC0};
    static const uint8_t kLumaDc[] = {0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
    // The first SOF0 marker found. Its header has a 2-byte length, then precision, a 2-byte height
    // and a 2-byte width, so the component count sits at offset 9.
    auto sof = std::search(j.begin(), j.end(), std::begin(kSof0), std::end(kSof0));
    ASSERT_NE(sof, j.end());
    ASSERT_LT(sof + 13, j.end());
    // The first component's id is at offset 10 and its sampling byte at 11. 0x22 means two by two,
    // which is 4:2:0 for luma.
    EXPECT_EQ(sof[9], 3) << "three components";
    EXPECT_EQ(sof[11], 0x22) << "luma sampled 2x2: 4:2:0";
    // The table may sit anywhere in the stream; only its presence is checked.
    EXPECT_NE(std::search(j.begin(), j.end(), std::begin(kLumaDc), std::end(kLumaDc)), j.end());
    ASSERT_EQ(HI3516A300_COMM_VENC_Stop(4), 0);
}

TEST_F(Platform, VariableBitRateFollowsTheQualityNotTheConfiguredRate)
{
    // Noise cannot be compressed much, so the encoder spends up to its
    // ceiling: 2048 kbit/s at this size times the quality factor (0.6 for
    // index 4, 1.5 for index 0); the configured kbit/s plays no part.
    VENC_GOP_ATTR_S gop;
    HI3516A300_COMM_VENC_GetGopAttr(0, &gop);
    struct Case
    {
        HI_U32 kbps, quality, ceiling;
    } cases[] = {{300, 4, 1228}, {5000, 4, 1228}, {300, 0, 3072}};
    double measured[3];
    int i = 0;
    const HI_U32 fps = 30;
    for (const auto &c : cases) {
        // Channel 5 is started and stopped for every case, so no rate-control state carries over
        // from one case to the next.
        ASSERT_EQ(HI3516A300_COMM_VENC_Start(5, PT_H264, PIC_CIF, VENC_RC_VBR, fps, 30, c.kbps, c.quality, 0,
                                             HI_FALSE, &gop),
                  0);
        // Three seconds of noise at 30 fps: 90 pictures.
        auto pics = Noise(352, 288, (int)fps * 3);
        // The source rate equals the encoder's rate here: every picture is encoded.
        auto frames = Encode(5, pics);
        // After the first second, once the encoder's one-second buffer has
        // settled: the steady rate.
        ASSERT_GT(frames.size(), (size_t)fps);
        // The first fps frames (one second) are left out. The rest give the steady rate.
        measured[i] = Kbps(frames, fps, frames.size(), fps);
        // A 15 % margin above the ceiling allows for the rate control's overshoot.
        EXPECT_LE(measured[i], c.ceiling * 1.15) << "quality " << c.quality << ", " << c.kbps << " kbit/s set";
        std::printf("variable bit rate, quality %u, %u kbit/s set: %.0f kbit/s\n", c.quality, c.kbps, measured[i]);
        ASSERT_EQ(HI3516A300_COMM_VENC_Stop(5), 0);
        i++;
    }
    // The same quality with 300 or 5000 kbit/s set must give rates within 15 % of each other.
    EXPECT_GT(measured[1], measured[0] * 0.85) << "the configured rate does not lower the output";
    EXPECT_LT(measured[1], measured[0] * 1.15) << "the configured rate does not raise the output";
    // Index 0 has a ceiling 2.5 times that of index 4, so its output must be at least 1.5 times
    // higher.
    EXPECT_GT(measured[2], measured[0] * 1.5) << "a better quality index allows more";
}

TEST_F(Platform, ConstantBitRateKeepsToTheChannelsQpLimits)
{
    // Noise at CIF: 20000 kbit/s would allow QPs near the floor, 100 kbit/s
    // would need them near 51. The channel's limits hold either way; a
    // minimum above the maximum is refused.
    VENC_GOP_ATTR_S gop;
    HI3516A300_COMM_VENC_GetGopAttr(0, &gop);
    struct Case
    {
        HI_U32 kbps, minQp, maxQp;
    } cases[] = {{20000, 10, 51}, {20000, 40, 51}, {100, 10, 51}, {100, 10, 24}};
    double kbits[4];
    int i = 0;
    for (const auto &c : cases) {
        ASSERT_EQ(HI3516A300_COMM_VENC_Creat(5, PT_H264, PIC_CIF, VENC_RC_CBR, 30, 30, c.kbps, 2, 0, HI_FALSE, &gop),
                  0);
        VENC_RC_PARAM_S p;
        ASSERT_EQ(HI_MPI_VENC_GetRcParam(5, &p), 0);
        // wrong starts as a copy of the channel's parameters, so only the QP limits are wrong in
        // it.
        VENC_RC_PARAM_S wrong = p;
        wrong.stParamH264Cbr.u32MinQp = 30;
        wrong.stParamH264Cbr.u32MaxQp = 20;
        // A minimum above the maximum is refused with ILLEGAL_PARAM.
        EXPECT_EQ(HI_MPI_VENC_SetRcParam(5, &wrong), MPP_DEF_ERR(HI_ID_VENC, EN_ERR_ILLEGAL_PARAM));
        wrong.stParamH264Cbr.u32MinQp = 0;
        wrong.stParamH264Cbr.u32MaxQp = 52;
        // A maximum of 52 is past H.264's QP range of 0 to 51 and is refused too.
        EXPECT_EQ(HI_MPI_VENC_SetRcParam(5, &wrong), MPP_DEF_ERR(HI_ID_VENC, EN_ERR_ILLEGAL_PARAM));
        p.stParamH264Cbr.u32MinQp = c.minQp;
        p.stParamH264Cbr.u32MaxQp = c.maxQp;
        // The accepted limits are set before receiving starts, so they apply from the first
        // picture.
        ASSERT_EQ(HI_MPI_VENC_SetRcParam(5, &p), 0);
        VENC_RECV_PIC_PARAM_S recv{};
        recv.s32RecvPicNum = -1;
        ASSERT_EQ(HI_MPI_VENC_StartRecvFrame(5, &recv), 0);
        auto pics = Noise(352, 288, 30);
        auto frames = Encode(5, pics);
        // Every picture must give a frame. Otherwise the kbit total would cover less than one
        // second.
        ASSERT_EQ(frames.size(), pics.size());
        // One second of pictures, so the kbit/s value is also the kbit spent.
        kbits[i++] = Kbps(frames, 0, frames.size(), 30); // one second's worth
        std::printf("constant bit rate %u kbit/s, QP %u..%u: %.0f kbit in one second\n", c.kbps, c.minQp, c.maxQp,
                    kbits[i - 1]);
        ASSERT_EQ(HI_MPI_VENC_StopRecvFrame(5), 0);
        ASSERT_EQ(HI_MPI_VENC_DestroyChn(5), 0);
    }
    // At 20000 kbit/s, a floor of 40 must save over a quarter against a floor of 10.
    EXPECT_LT(kbits[1], kbits[0] * 0.75) << "a higher floor spends less where the rate would allow more";
    // At 100 kbit/s, a ceiling of 24 must spend more than three times what a ceiling of 51 spends.
    EXPECT_GT(kbits[3], kbits[2] * 3) << "a lower ceiling spends more than the rate asks";
}

TEST_F(Platform, ConstantBitRateHoldsTheRateAndSpendsNothingOnAStillPicture)
{
    // One second of a still grey picture, then four of noise at CIF: the
    // still picture stays at the QP floor far below the rate; once the
    // buffer has settled the noise is held to the configured rate. Noise at
    // 2000 kbit/s needs QPs above 51, beyond the span the encoder starts
    // with (10..50).
    VENC_GOP_ATTR_S gop;
    HI3516A300_COMM_VENC_GetGopAttr(0, &gop);
    const HI_U32 fps = 30;
    // 20000 kbit/s keeps noise within reach of the QP span. 2000 kbit/s needs QPs beyond it, as
    // the comment above says.
    for (HI_U32 kbps : {20000u, 2000u}) {
        ASSERT_EQ(HI3516A300_COMM_VENC_Start(5, PT_H264, PIC_CIF, VENC_RC_CBR, fps, fps, kbps, 2, 0, HI_FALSE, &gop),
                  0);
        std::vector<UserPicture> pics;
        // fps pictures, one second's worth, all 128: flat grey luma with neutral chroma.
        for (HI_U32 i = 0; i < fps; i++) {
            pics.emplace_back(352, 288);
            std::fill(pics.back().mem.begin(), pics.back().mem.end(), (uint8_t)128);
        }
        // Four seconds of noise follow the still second. The stream is five seconds long.
        for (auto &p : Noise(352, 288, (int)fps * 4))
            pics.push_back(std::move(p));
        auto frames = Encode(5, pics);
        ASSERT_EQ(frames.size(), pics.size());
        // still covers the first second. steady covers seconds 3 to 5, which are frames 90 to 149.
        const double still = Kbps(frames, 0, fps, fps), steady = Kbps(frames, 3 * fps, 5 * fps, fps);
        std::printf("constant bit rate %u kbit/s: still picture %.0f kbit/s, noise after 2 s %.0f kbit/s\n", kbps,
                    still, steady);
        // The bound is 10 % of 20000 for both rates, that is 2000 kbit/s, not a share of the
        // configured rate.
        EXPECT_LT(still, 20000 * 0.1) << kbps << " kbit/s";
        EXPECT_GT(steady, kbps * 0.85) << kbps << " kbit/s";
        EXPECT_LT(steady, kbps * 1.15) << kbps << " kbit/s";
        ASSERT_EQ(HI3516A300_COMM_VENC_Stop(5), 0);
    }
}

TEST_F(Platform, VpssAndViReportArgumentFaultsInOrder)
{
    // Group 30 and pipe 3 are never created here. Each call reports the first
    // fault in the order device, channel, pointer, then the object's state.
    auto vpss = [](MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_VPSS, e); };
    auto vi = [](MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_VI, e); };
    auto isp = [](MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_ISP, e); };
    // kBadGrp is one past the last valid group number. kGrp is a valid number that no test
    // creates. kExt is the first extended channel.
    const VPSS_GRP kBadGrp = VPSS_MAX_GRP_NUM, kGrp = 30;
    // Extended channels start at VPSS_MAX_PHY_CHN_NUM. SetChnAttr refuses them, while
    // SetExtChnAttr refuses the physical ones.
    const VPSS_CHN kExt = VPSS_MAX_PHY_CHN_NUM;
    VPSS_GRP_ATTR_S ga = GroupAttr();
    VPSS_CHN_ATTR_S ca = ChnAttr(64, 48, 1);
    VPSS_EXT_CHN_ATTR_S ea{};
    VPSS_CROP_INFO_S crop{};
    VPSS_LDC_ATTR_S ldc{};
    VIDEO_FRAME_INFO_S frame{};
    VI_CHN_ATTR_S via{};
    ISP_PUB_ATTR_S pub{};
    ISP_CTRL_PARAM_S ctrl{};
    ISP_EXPOSURE_ATTR_S expo{};
    // got is computed while the array is initialised. A braced list evaluates its elements in
    // order, so the calls run in the order listed.
    struct Case
    {
        const char *what;
        HI_S32 got, want;
    } cases[] = {
        {"CreateGrp bad group", HI_MPI_VPSS_CreateGrp(kBadGrp, &ga), vpss(EN_ERR_INVALID_DEVID)},
        {"CreateGrp bad group, no attr", HI_MPI_VPSS_CreateGrp(-1, nullptr), vpss(EN_ERR_INVALID_DEVID)},
        {"CreateGrp no attr", HI_MPI_VPSS_CreateGrp(kGrp, nullptr), vpss(EN_ERR_NULL_PTR)},
        {"DestroyGrp bad group", HI_MPI_VPSS_DestroyGrp(kBadGrp), vpss(EN_ERR_INVALID_DEVID)},
        {"DestroyGrp absent", HI_MPI_VPSS_DestroyGrp(kGrp), vpss(EN_ERR_UNEXIST)},
        {"StartGrp bad group", HI_MPI_VPSS_StartGrp(-1), vpss(EN_ERR_INVALID_DEVID)},
        {"StartGrp absent", HI_MPI_VPSS_StartGrp(kGrp), vpss(EN_ERR_UNEXIST)},
        {"StopGrp absent", HI_MPI_VPSS_StopGrp(kGrp), vpss(EN_ERR_UNEXIST)},
        {"SetChnAttr bad group", HI_MPI_VPSS_SetChnAttr(kBadGrp, kExt, nullptr), vpss(EN_ERR_INVALID_DEVID)},
        {"SetChnAttr extended chn", HI_MPI_VPSS_SetChnAttr(kGrp, kExt, nullptr), vpss(EN_ERR_INVALID_CHNID)},
        {"SetChnAttr no attr", HI_MPI_VPSS_SetChnAttr(kGrp, 0, nullptr), vpss(EN_ERR_NULL_PTR)},
        {"SetChnAttr absent", HI_MPI_VPSS_SetChnAttr(kGrp, 0, &ca), vpss(EN_ERR_UNEXIST)},
        {"GetChnAttr bad chn", HI_MPI_VPSS_GetChnAttr(kGrp, -1, &ca), vpss(EN_ERR_INVALID_CHNID)},
        {"GetChnAttr no attr", HI_MPI_VPSS_GetChnAttr(kGrp, 0, nullptr), vpss(EN_ERR_NULL_PTR)},
        {"GetChnAttr absent", HI_MPI_VPSS_GetChnAttr(kGrp, 0, &ca), vpss(EN_ERR_UNEXIST)},
        {"SetExtChnAttr physical chn", HI_MPI_VPSS_SetExtChnAttr(kGrp, 0, &ea), vpss(EN_ERR_INVALID_CHNID)},
        {"SetExtChnAttr no attr", HI_MPI_VPSS_SetExtChnAttr(kGrp, kExt, nullptr), vpss(EN_ERR_NULL_PTR)},
        {"SetExtChnAttr bad bind", [&] {
             // All other fields are valid. The channel to bind to is itself extended, and that is
             // refused as ILLEGAL_PARAM before the missing group would give UNEXIST.
             VPSS_EXT_CHN_ATTR_S a{};
             a.s32BindChn = kExt;
             return HI_MPI_VPSS_SetExtChnAttr(kGrp, kExt, &a);
         }(),
         vpss(EN_ERR_ILLEGAL_PARAM)},
        {"SetExtChnAttr absent", HI_MPI_VPSS_SetExtChnAttr(kGrp, kExt, &ea), vpss(EN_ERR_UNEXIST)},
        {"GetExtChnAttr bad group", HI_MPI_VPSS_GetExtChnAttr(-1, 0, nullptr), vpss(EN_ERR_INVALID_DEVID)},
        {"GetExtChnAttr physical chn", HI_MPI_VPSS_GetExtChnAttr(kGrp, 0, &ea), vpss(EN_ERR_INVALID_CHNID)},
        {"GetExtChnAttr absent", HI_MPI_VPSS_GetExtChnAttr(kGrp, kExt, &ea), vpss(EN_ERR_UNEXIST)},
        {"SetGrpCrop bad group", HI_MPI_VPSS_SetGrpCrop(kBadGrp, nullptr), vpss(EN_ERR_INVALID_DEVID)},
        {"SetGrpCrop no crop", HI_MPI_VPSS_SetGrpCrop(kGrp, nullptr), vpss(EN_ERR_NULL_PTR)},
        {"SetGrpCrop absent", HI_MPI_VPSS_SetGrpCrop(kGrp, &crop), vpss(EN_ERR_UNEXIST)},
        {"GetGrpCrop no crop", HI_MPI_VPSS_GetGrpCrop(kGrp, nullptr), vpss(EN_ERR_NULL_PTR)},
        {"GetGrpCrop absent", HI_MPI_VPSS_GetGrpCrop(kGrp, &crop), vpss(EN_ERR_UNEXIST)},
        {"SetChnLDCAttr extended chn", HI_MPI_VPSS_SetChnLDCAttr(kGrp, kExt, &ldc), vpss(EN_ERR_INVALID_CHNID)},
        {"SetChnLDCAttr absent", HI_MPI_VPSS_SetChnLDCAttr(kGrp, 0, &ldc), vpss(EN_ERR_UNEXIST)},
        {"GetChnLDCAttr no attr", HI_MPI_VPSS_GetChnLDCAttr(kGrp, 0, nullptr), vpss(EN_ERR_NULL_PTR)},
        {"GetChnLDCAttr absent", HI_MPI_VPSS_GetChnLDCAttr(kGrp, 0, &ldc), vpss(EN_ERR_UNEXIST)},
        {"EnableChn bad chn", HI_MPI_VPSS_EnableChn(kGrp, VPSS_MAX_CHN_NUM), vpss(EN_ERR_INVALID_CHNID)},
        {"EnableChn absent", HI_MPI_VPSS_EnableChn(kGrp, kExt), vpss(EN_ERR_UNEXIST)},
        {"DisableChn bad group", HI_MPI_VPSS_DisableChn(-1, 0), vpss(EN_ERR_INVALID_DEVID)},
        {"DisableChn absent", HI_MPI_VPSS_DisableChn(kGrp, 0), vpss(EN_ERR_UNEXIST)},
        {"SendFrame bad group", HI_MPI_VPSS_SendFrame(kBadGrp, 0, nullptr, 0), vpss(EN_ERR_INVALID_DEVID)},
        {"SendFrame no frame", HI_MPI_VPSS_SendFrame(kGrp, 0, nullptr, 0), vpss(EN_ERR_NULL_PTR)},
        {"GetChnFrame bad chn", HI_MPI_VPSS_GetChnFrame(kGrp, -1, nullptr, 0), vpss(EN_ERR_INVALID_CHNID)},
        {"GetChnFrame no frame", HI_MPI_VPSS_GetChnFrame(kGrp, 0, nullptr, 0), vpss(EN_ERR_NULL_PTR)},
        {"GetChnFrame absent", HI_MPI_VPSS_GetChnFrame(kGrp, 0, &frame, 0), vpss(EN_ERR_UNEXIST)},
        {"ReleaseChnFrame bad group", HI_MPI_VPSS_ReleaseChnFrame(-1, 0, &frame), vpss(EN_ERR_INVALID_DEVID)},
        {"ReleaseChnFrame no frame", HI_MPI_VPSS_ReleaseChnFrame(kGrp, 0, nullptr), vpss(EN_ERR_NULL_PTR)},
        {"ReleaseChnFrame not held", HI_MPI_VPSS_ReleaseChnFrame(kGrp, 0, &frame), vpss(EN_ERR_ILLEGAL_PARAM)},

        {"VI SetChnAttr bad pipe", HI_MPI_VI_SetChnAttr(VI_MAX_PIPE_NUM, -1, nullptr), vi(EN_ERR_INVALID_DEVID)},
        {"VI SetChnAttr bad chn", HI_MPI_VI_SetChnAttr(3, VI_MAX_CHN_NUM, nullptr), vi(EN_ERR_INVALID_CHNID)},
        {"VI SetChnAttr no attr", HI_MPI_VI_SetChnAttr(3, 0, nullptr), vi(EN_ERR_NULL_PTR)},
        {"VI GetChnAttr never set", HI_MPI_VI_GetChnAttr(3, 0, &via), vi(EN_ERR_NOT_CONFIG)},
        {"VI EnableChn absent pipe", HI_MPI_VI_EnableChn(3, 0), vi(EN_ERR_NOT_CONFIG)},
        {"VI GetChnFrame bad pipe", HI_MPI_VI_GetChnFrame(-1, 0, &frame, 0), vi(EN_ERR_INVALID_DEVID)},
        {"VI GetChnFrame bad chn", HI_MPI_VI_GetChnFrame(3, -1, &frame, 0), vi(EN_ERR_INVALID_CHNID)},
        {"VI GetChnFrame no frame", HI_MPI_VI_GetChnFrame(3, 0, nullptr, 0), vi(EN_ERR_NULL_PTR)},
        {"VI GetChnFrame disabled", HI_MPI_VI_GetChnFrame(3, 0, &frame, 0), vi(EN_ERR_NOT_PERM)},
        {"VI ReleaseChnFrame no frame", HI_MPI_VI_ReleaseChnFrame(3, 0, nullptr), vi(EN_ERR_NULL_PTR)},
        {"VI ReleaseChnFrame not held", HI_MPI_VI_ReleaseChnFrame(3, 0, &frame), vi(EN_ERR_ILLEGAL_PARAM)},
        {"ISP SetPubAttr bad pipe", HI_MPI_ISP_SetPubAttr(-1, nullptr), isp(EN_ERR_INVALID_DEVID)},
        {"ISP SetPubAttr no attr", HI_MPI_ISP_SetPubAttr(3, nullptr), isp(EN_ERR_NULL_PTR)},
        {"ISP GetPubAttr never set", HI_MPI_ISP_GetPubAttr(3, &pub), isp(EN_ERR_NOT_CONFIG)},
        {"ISP SetCtrlParam no param", HI_MPI_ISP_SetCtrlParam(3, nullptr), isp(EN_ERR_NULL_PTR)},
        {"ISP SetCtrlParam zero interval", HI_MPI_ISP_SetCtrlParam(3, &ctrl), isp(EN_ERR_ILLEGAL_PARAM)},
        {"ISP GetExposureAttr not running", HI_MPI_ISP_GetExposureAttr(3, &expo), isp(EN_ERR_NOT_PERM)},
        {"ISP SetExposureAttr bad pipe", HI_MPI_ISP_SetExposureAttr(VI_MAX_PIPE_NUM, &expo), isp(EN_ERR_INVALID_DEVID)},
    };
    // what names the case in the failure message. The failing calls ran earlier, during
    // initialisation.
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(Platform, ScalingOnlyChangedRowsGivesTheWholeScaling)
{
    // A still picture with a box that moves: after the picture with the box
    // at `from`, the one with it at `to` is scaled only where either box
    // reaches; the result equals the whole picture scaled (both filters the
    // camera uses, up and down, to an encoder's planar format too).
    struct Case
    {
        // Source size, destination size, swscale filter flags and destination format. from and to
        // are the box rows of the earlier and the later picture.
        HI_U32 sw, sh, dw, dh;
        int flags;
        AVPixelFormat fmt;
        int from, to;
        int far; // a row of dst that neither box reaches (it is not scaled again), -1: all are
    } cases[] = {
        {320, 180, 432, 324, SWS_FAST_BILINEAR, AV_PIX_FMT_NV21, 40, 44, 300},      // up, as 1080p to 5 MP
        {320, 180, 432, 324, SWS_FAST_BILINEAR, AV_PIX_FMT_YUV420P, 0, 150, -1},   // planar: scaled whole
        {320, 180, 96, 72, SWS_BILINEAR, AV_PIX_FMT_NV21, 100, 96, 5},             // down
        {160, 120, 1084, 646, SWS_FAST_BILINEAR, AV_PIX_FMT_NV21, 50, 104, 20},    // many times up
        {320, 180, 432, 324, SWS_FAST_BILINEAR, AV_PIX_FMT_NV21, 0, 164, -1},      // the picture's edges
        {320, 180, 200, 162, SWS_BILINEAR, AV_PIX_FMT_YUVJ420P, 164, 2, -1},       // a snapshot's range change
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " fmt " << c.fmt);
        // Same seed and same still id (9), so a and b differ only in their boxes. Their bands
        // together cover every changed row.
        FramePtr a = StillPicture(c.sw, c.sh, 3, c.from, 9), b = StillPicture(c.sw, c.sh, 3, c.to, 9);
        ASSERT_TRUE(a && b);
        // The source is always NV21, as in the video buffers. The destination format varies by
        // case.
        SwsContext *sws = sws_getContext((int)c.sw, (int)c.sh, AV_PIX_FMT_NV21, (int)c.dw, (int)c.dh, c.fmt, c.flags,
                                         nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        AVFrame *kept = av_frame_alloc(), *whole = av_frame_alloc();
        // Both outputs use the same alignment (kSliceStride), so their row layouts match and rows
        // can be compared by offset.
        for (AVFrame *f : {kept, whole}) {
            f->format = c.fmt;
            f->width = (int)c.dw;
            f->height = (int)c.dh;
            ASSERT_EQ(av_frame_get_buffer(f, (int)mpp::kSliceStride), 0);
        }
        // The first call has no descriptions and scales all of a into kept.
        ASSERT_TRUE(mpp::ScaleInto(sws, a->info.stVFrame, kept));
        // Poisons one row that neither box reaches. If the partial scale below writes that row,
        // the check sees it.
        if (c.far >= 0)
            std::memset(kept->data[0] + c.far * kept->linesize[0], 0x5a, c.dw);
        // Given the earlier and the later description, only the rows either box reaches are meant
        // to be scaled again into kept. Everything else must already match b from a's scaling.
        ASSERT_TRUE(mpp::ScaleInto(sws, b->info.stVFrame, kept, &a->changed, &b->changed));
        // whole is b scaled completely, the reference for every row.
        ASSERT_TRUE(mpp::ScaleInto(sws, b->info.stVFrame, whole));
        // NV21 has two planes and no third, so data[2] is null and the loop ends early. Planar
        // formats have all three.
        for (int p = 0; p < 3 && kept->data[p]; p++) {
            int rows = p == 0 ? (int)c.dh : (int)c.dh / 2;
            // NV21's chroma rows hold interleaved pairs, dw bytes. Planar chroma rows are dw/2
            // bytes.
            int bytes = p == 0 || c.fmt == AV_PIX_FMT_NV21 ? (int)c.dw : (int)c.dw / 2;
            for (int y = 0; y < rows; y++) {
                const uint8_t *k = kept->data[p] + y * kept->linesize[p];
                // far is -1 for the planar, edge and range-change cases. There every row is
                // checked against whole.
                if (p == 0 && y == c.far)
                    EXPECT_TRUE(std::all_of(k, k + bytes, [](uint8_t v) { return v == 0x5a; })) << "row scaled again";
                else
                    ASSERT_EQ(std::memcmp(k, whole->data[p] + y * whole->linesize[p], bytes), 0)
                        << "plane " << p << " row " << y;
            }
        }
        av_frame_free(&kept);
        av_frame_free(&whole);
        sws_freeContext(sws);
    }
}

TEST_F(Platform, CachedFetchScalingFollowsEveryChange)
{
    // A sequence of pictures through one cache gives what a fresh scaler
    // gives for each: moves of a still picture's box, another still picture,
    // a small picture repeated and then changed (a late thermal picture).
    struct Step
    {
        // The fields give a size, a noise seed, a box row (-1: none) and a still id (0:
        // undescribed). stripes and chromaRow add changes that no description mentions.
        const char *what;
        HI_U32 w, h;
        unsigned seed;
        int boxY;
        uint64_t still;
        int stripes = 0;    // rows changed, 19 rows apart (more places than a description holds)
        int chromaRow = -1; // a chroma row changed
    } steps[] = {
        {"first still picture", 320, 180, 5, 20, 11},  {"box moved", 320, 180, 5, 24, 11},
        {"box moved far", 320, 180, 5, 150, 11},       {"another still picture", 320, 180, 6, 150, 12},
        {"undescribed picture", 320, 180, 5, 60, 0},   {"undescribed, box moved", 320, 180, 5, 66, 0},
        {"undescribed, same again", 320, 180, 5, 66, 0}, {"undescribed, box at the bottom", 320, 180, 5, 164, 0},
        {"undescribed, box at the top", 320, 180, 5, 0, 0}, {"undescribed, changed in many places", 320, 180, 5, 0, 0, 9},
        {"undescribed, back", 320, 180, 5, 0, 0},     {"undescribed, a chroma row changed", 320, 180, 5, 0, 0, 0, 70},
        {"undescribed, back again", 320, 180, 5, 0, 0},       {"described again", 320, 180, 5, 30, 11},
        {"undescribed after a described one", 320, 180, 5, 30, 0},
        {"small picture", 80, 60, 8, -1, 0},
        {"small picture again", 80, 60, 8, -1, 0},     {"small picture changed", 80, 60, 8, 30, 0},
        {"the earlier small picture", 80, 60, 8, -1, 0},
    };
    // One cache serves all steps, so each step is scaled against what the previous one left,
    // including a size change and back.
    mpp::ScaleCache cache;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        // still 0 gives a picture with no row description. The cache then has to find its changes
        // itself.
        FramePtr in = StillPicture(s.w, s.h, s.seed, s.boxY, s.still);
        ASSERT_TRUE(in);
        const VIDEO_FRAME_S &v = in->info.stVFrame;
        // Flips column 7 of rows 3, 22, 41 and so on, 19 rows apart. Nine stripes reach row 155.
        for (int i = 0; i < s.stripes; i++)
            ((uint8_t *)(uintptr_t)v.u64VirAddr[0])[(size_t)(i * 19 + 3) * v.u32Stride[0] + 7] ^= 0xff;
        // Sets a whole chroma row to 20. Luma is unchanged, so only a chroma comparison can find
        // it.
        if (s.chromaRow >= 0)
            std::memset((uint8_t *)(uintptr_t)v.u64VirAddr[1] + (size_t)s.chromaRow * v.u32Stride[1], 20, s.w);
        // A fresh cache per step scales from nothing and gives the expected picture.
        mpp::ScaleCache fresh;
        FramePtr got = mpp::ScaleOrCopyCached(in, 200, 150, cache), want = mpp::ScaleOrCopyCached(in, 200, 150, fresh);
        ASSERT_TRUE(got && want);
        // Each call hands out its own block, even when both give the same bytes.
        EXPECT_NE(got->blk, want->blk);
        EXPECT_EQ(Nv21Bytes(got->info.stVFrame), Nv21Bytes(want->info.stVFrame));
        // The cache owns its swscale context, which the caller frees. The fresh one is freed every
        // step, the shared one after the loop.
        mpp::FreeScaler(&fresh.sws);
    }
    mpp::FreeScaler(&cache.sws);
}

TEST_F(Platform, FetchOfAnUndescribedPictureScalesOnlyTheRowsThatDiffer)
{
    // A picture that says nothing about its rows is compared with the last
    // one: after a moved box only the rows it reaches are scaled again (a
    // poisoned far row of the kept picture stays), and the same picture
    // again is not scaled at all.
    mpp::ScaleCache cache;
    // Same seed, no description, boxes at rows 20 and 26. Only rows near the boxes differ.
    FramePtr a = StillPicture(320, 180, 5, 20, 0), b = StillPicture(320, 180, 5, 26, 0);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(mpp::ScaleOrCopyCached(a, 200, 150, cache));
    // cache.out holds 150 luma rows and 75 chroma rows of one stride. Size/150 is 1.5 strides, and
    // times 2/3 gives the stride: 45000/150 = 300, then 200. This is exact only for an even
    // stride.
    const HI_U32 stride = (HI_U32)cache.out.size() / 150 * 2 / 3;
    // Row 140 of the kept output is far below both boxes. In a 180-to-150 scale, the box rows land
    // near rows 16 to 35.
    std::memset(&cache.out[(size_t)140 * stride], 0x5a, 200);
    FramePtr got = mpp::ScaleOrCopyCached(b, 200, 150, cache);
    ASSERT_TRUE(got);
    const VIDEO_FRAME_S &g = got->info.stVFrame;
    const uint8_t *far = (const uint8_t *)(uintptr_t)g.u64VirAddr[0] + (size_t)140 * g.u32Stride[0];
    // The poison survives because b's row 140 never differed from a's and was not scaled again.
    EXPECT_TRUE(std::all_of(far, far + 200, [](uint8_t v) { return v == 0x5a; })) << "a row far from the box";
    mpp::ScaleCache fresh;
    FramePtr want = mpp::ScaleOrCopyCached(b, 200, 150, fresh);
    ASSERT_TRUE(want);
    const VIDEO_FRAME_S &w = want->info.stVFrame;
    // Rows 10 to 39 cover both boxes' output rows. These rows must match b scaled from nothing.
    for (HI_U32 y = 10; y < 40; y++)
        EXPECT_EQ(std::memcmp((const uint8_t *)(uintptr_t)g.u64VirAddr[0] + (size_t)y * g.u32Stride[0],
                              (const uint8_t *)(uintptr_t)w.u64VirAddr[0] + (size_t)y * w.u32Stride[0], 200), 0)
            << "row " << y << " where the box moved";
    // Poisons row 30, inside the box region this time. Sending the same picture again must not
    // touch it.
    std::memset(&cache.out[(size_t)30 * stride], 0x5a, 200);
    FramePtr again = mpp::ScaleOrCopyCached(b, 200, 150, cache);
    ASSERT_TRUE(again);
    const VIDEO_FRAME_S &r = again->info.stVFrame;
    // The value can only be 0x5a if the output came from the cache without any rescaling.
    EXPECT_EQ(((const uint8_t *)(uintptr_t)r.u64VirAddr[0])[(size_t)30 * r.u32Stride[0] + 100], 0x5a)
        << "the same picture is not scaled again";
    mpp::FreeScaler(&cache.sws);
    mpp::FreeScaler(&fresh.sws);
}

TEST_F(Platform, VpssGroupCropHandsOnTheRectangle)
{
    // A crop at odd coordinates starts at the even ones below them; the
    // channel of the crop's size gets exactly its pixels, also after the
    // sender's memory is gone, and a scaled channel gets a picture too.
    auto in = std::make_unique<UserPicture>(320, 180);
    std::mt19937 rng(3);
    for (auto &b : in->mem)
        b = (uint8_t)(rng() & 0xff);
    // A copy of the sent bytes to compare against once in is gone.
    const std::vector<uint8_t> sent = in->mem;
    // Channel 0 has the crop's size and must get its pixels exactly. Channel 1 is only checked for
    // its scaled size.
    VPSS_CHN_ATTR_S chn[3] = {ChnAttr(100, 60, 2), ChnAttr(50, 30, 2), ChnAttr(32, 32, 0)};
    HI_BOOL en[3] = {HI_TRUE, HI_TRUE, HI_FALSE};
    StartGroup(13, chn, en);
    VPSS_CROP_INFO_S crop{};
    crop.bEnable = HI_TRUE;
    crop.enCropCoordinate = VPSS_CROP_ABS_COOR;
    // x 11, y 7, 100 by 60. The crop starts at (10, 6), the even coordinates below.
    crop.stCropRect = {11, 7, 100, 60};
    ASSERT_EQ(HI_MPI_VPSS_SetGrpCrop(13, &crop), 0);
    ASSERT_EQ(HI_MPI_VPSS_SendFrame(13, 0, &in->info, 0), 0);
    // Frees the sender's memory. Every check below reads only channel pictures and the copy.
    in.reset();

    VIDEO_FRAME_INFO_S same, small;
    ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(13, 0, &same, 0), 0);
    ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(13, 1, &small, 0), 0);
    const VIDEO_FRAME_S &v = same.stVFrame;
    ASSERT_EQ(v.u32Width, 100u);
    ASSERT_EQ(v.u32Height, 60u);
    // Output luma row y comes from source row y+6, starting at column 10.
    for (HI_U32 y = 0; y < 60; y++)
        ASSERT_EQ(std::memcmp((const uint8_t *)(uintptr_t)v.u64VirAddr[0] + (size_t)y * v.u32Stride[0],
                              &sent[(size_t)(y + 6) * 320 + 10], 100), 0) << "luma row " << y;
    // Chroma row y comes from chroma row y+3, half of 6. It starts at byte 10, which is even, so
    // each V,U pair stays whole.
    for (HI_U32 y = 0; y < 30; y++)
        ASSERT_EQ(std::memcmp((const uint8_t *)(uintptr_t)v.u64VirAddr[1] + (size_t)y * v.u32Stride[1],
                              &sent[(size_t)320 * 180 + (size_t)(y + 3) * 320 + 10], 100), 0) << "chroma row " << y;
    EXPECT_EQ(small.stVFrame.u32Width, 50u);
    EXPECT_EQ(small.stVFrame.u32Height, 30u);
    EXPECT_EQ(HI_MPI_VPSS_ReleaseChnFrame(13, 0, &same), 0);
    EXPECT_EQ(HI_MPI_VPSS_ReleaseChnFrame(13, 1, &small), 0);
    HI_BOOL stopEn[3] = {HI_TRUE, HI_TRUE, HI_FALSE};
    EXPECT_EQ(HI3516A300_COMM_VPSS_Stop(13, stopEn), 0);
}

TEST_F(Platform, TestPatternChangesOnlyWhereItSays)
{
    // Two pictures of the pattern differ (the box and the counter move) and
    // only in the rows that either says it changed against its still picture.
    auto src = mpp::MakeTestPattern(320, 240);
    // Different seeds: any row that Fill left unwritten would differ and fail as a change outside
    // the bands.
    FramePtr a = StillPicture(320, 240, 1, -1, 0), b = StillPicture(320, 240, 2, -1, 0);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(src->Fill(a->info.stVFrame, 5, &a->changed));
    ASSERT_TRUE(src->Fill(b->info.stVFrame, 9, &b->changed));
    EXPECT_NE(a->changed.still, 0u);
    // Both pictures come from the same source, so they share one still id.
    EXPECT_EQ(a->changed.still, b->changed.still);
    FramePtr c = StillPicture(320, 240, 3, -1, 0);
    // A second source of the same size must have a still id of its own. Otherwise descriptions
    // from two sources could be mixed.
    ASSERT_TRUE(c && mpp::MakeTestPattern(320, 240)->Fill(c->info.stVFrame, 9, &c->changed));
    EXPECT_NE(c->changed.still, b->changed.still) << "another source has a still picture of its own";
    // A row passes if it lies in any band [from, to) of either picture.
    auto inBands = [&](HI_U32 y) {
        for (const ChangedRows *r : {&a->changed, &b->changed})
            for (int i = 0; i < r->bands; i++)
                if (y >= r->from[i] && y < r->to[i])
                    return true;
        return false;
    };
    const VIDEO_FRAME_S &va = a->info.stVFrame, &vb = b->info.stVFrame;
    int differing = 0;
    // Luma row y and chroma row y/2 are compared together. A chroma change therefore counts for
    // both luma rows sharing that chroma row.
    for (HI_U32 y = 0; y < 240; y++) {
        bool same = std::memcmp((uint8_t *)(uintptr_t)va.u64VirAddr[0] + (size_t)y * va.u32Stride[0],
                                (uint8_t *)(uintptr_t)vb.u64VirAddr[0] + (size_t)y * vb.u32Stride[0], 320) == 0 &&
                    std::memcmp((uint8_t *)(uintptr_t)va.u64VirAddr[1] + (size_t)(y / 2) * va.u32Stride[1],
                                (uint8_t *)(uintptr_t)vb.u64VirAddr[1] + (size_t)(y / 2) * vb.u32Stride[1], 320) == 0;
        if (!same) {
            differing++;
            EXPECT_TRUE(inBands(y)) << "row " << y << " changed outside the bands";
        }
    }
    // At least one row must differ, or the band check above would prove nothing.
    EXPECT_GT(differing, 0) << "the pictures move";
}

TEST_F(Platform, EncoderGivesAFrameForEveryStillPicture)
{
    // The same picture over and over still makes one frame each: the stream
    // keeps its frame rate when nothing moves.
    VENC_GOP_ATTR_S gop;
    ASSERT_EQ(HI3516A300_COMM_VENC_GetGopAttr(0, &gop), 0);
    ASSERT_EQ(HI3516A300_COMM_VENC_Creat(4, PT_H264, PIC_VGA, VENC_RC_CBR, 30, 30, 1024, 2, 1, HI_FALSE, &gop), 0);
    // The first field is s32RecvPicNum, set to -1 here as in the other tests that start receiving.
    VENC_RECV_PIC_PARAM_S recv{-1};
    ASSERT_EQ(HI_MPI_VENC_StartRecvFrame(4, &recv), 0);
    // One noise picture, then 39 with the same bytes and rising time stamps.
    std::vector<UserPicture> pics = Noise(640, 480, 1);
    for (int i = 1; i < 40; i++) {
        pics.emplace_back(640, 480);
        pics.back().mem = pics.front().mem;
        pics.back().info.stVFrame.u64PTS = (HI_U64)i * 33334;
    }
    auto frames = Encode(4, pics);
    // Identical pictures must not be dropped: 40 in, 40 frames out.
    EXPECT_EQ(frames.size(), pics.size());
    EXPECT_EQ(HI_MPI_VENC_StopRecvFrame(4), 0);
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(4), 0);
}

TEST_F(Platform, EncoderSkipsOnlyMacroblocksThatCannotHaveChanged)
{
    // Pictures of the test pattern (a box and the counter moving on a still
    // picture) go to an H.264 encoder, at its own size and scaled up to it.
    // The encoder skips the macroblocks that no changed pixel reaches; every
    // decoded picture must still show the picture it was made from, block by
    // block: a block skipped wrongly keeps the box where it was.
    constexpr VENC_CHN kChn = 5;
    constexpr HI_U32 W = 640, H = 480;
    VENC_GOP_ATTR_S gop;
    ASSERT_EQ(HI3516A300_COMM_VENC_GetGopAttr(0, &gop), 0);
    // 640 wide feeds the encoder at its own size. 320 wide is scaled up to 640x480 first.
    for (HI_U32 srcW : {640u, 320u}) {
        const HI_U32 srcH = srcW * 3 / 4;
        SCOPED_TRACE(testing::Message() << "source " << srcW << "x" << srcH);
        ASSERT_EQ(
            HI3516A300_COMM_VENC_Creat(kChn, PT_H264, PIC_VGA, VENC_RC_CBR, 30, 120, 4096, 2, 1, HI_FALSE, &gop), 0);
        VENC_RECV_PIC_PARAM_S recv{-1};
        ASSERT_EQ(HI_MPI_VENC_StartRecvFrame(kChn, &recv), 0);
        auto pattern = mpp::MakeTestPattern(srcW, srcH);
        // Makes the reference picture with the same filter and target size. The decoded output is
        // compared with it block by block.
        SwsContext *sws = sws_getContext((int)srcW, (int)srcH, AV_PIX_FMT_NV21, (int)W, (int)H, AV_PIX_FMT_NV21,
                                         SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        const AVCodec *dec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext *ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
        ASSERT_TRUE(sws && ctx);
        // Low delay, so the decoder returns each picture for its own packet. The receive below
        // requires one picture per packet at once.
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
        AVFrame *want = av_frame_alloc(), *got = av_frame_alloc();
        AVPacket *pkt = av_packet_alloc();
        want->format = AV_PIX_FMT_NV21;
        want->width = (int)W;
        want->height = (int)H;
        ASSERT_EQ(av_frame_get_buffer(want, (int)mpp::kSliceStride), 0);
        int decoded = 0;
        for (int n = 0; n < 40; n++) {
            // Seed 1 and no box. Fill draws the pattern into the block and records the changed
            // rows.
            FramePtr f = StillPicture(srcW, srcH, 1, -1, 0);
            ASSERT_TRUE(f);
            // Index n*3 moves the pattern further between pictures than steps of one would.
            ASSERT_TRUE(pattern->Fill(f->info.stVFrame, (uint64_t)n * 3, &f->changed));
            ASSERT_NE(f->changed.still, 0u);
            f->info.stVFrame.u64PTS = (HI_U64)n * 33334;
            ASSERT_TRUE(mpp::ScaleInto(sws, f->info.stVFrame, want));
            // The encoder gets the frame with its row description. Dropping the test's reference
            // leaves the frame to the encoder alone.
            mpp::VencReceive(kChn, f);
            f.reset();
            HI_U64 pts = 0;
            std::vector<uint8_t> au = NextFrame(kChn, &pts);
            ASSERT_FALSE(au.empty()) << "picture " << n;
            // The capture time must come back on the frame made from this picture.
            EXPECT_EQ(pts, (HI_U64)n * 33334);
            // The packet gets its own copy of the access unit; the vector is not used after this.
            ASSERT_EQ(av_new_packet(pkt, (int)au.size()), 0);
            std::memcpy(pkt->data, au.data(), au.size());
            ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
            av_packet_unref(pkt);
            ASSERT_EQ(avcodec_receive_frame(ctx, got), 0) << "picture " << n << " not decoded at once";
            ASSERT_EQ(got->width, (int)W);
            ASSERT_EQ(got->height, (int)H);
            decoded++;
            // The worst 16x16 luma block, as the mean difference per pixel.
            int worst = 0, wx = 0, wy = 0;
            // 640x480 gives 40 by 30 blocks of 16x16. The mean is the integer sum/256 of absolute
            // differences.
            for (HI_U32 by = 0; by < H; by += 16)
                for (HI_U32 bx = 0; bx < W; bx += 16) {
                    int sum = 0;
                    for (HI_U32 y = by; y < by + 16; y++)
                        for (HI_U32 x = bx; x < bx + 16; x++)
                            sum += std::abs(got->data[0][y * got->linesize[0] + x] -
                                            want->data[0][y * want->linesize[0] + x]);
                    if (sum / 256 > worst) {
                        worst = sum / 256;
                        wx = (int)bx;
                        wy = (int)by;
                    }
                }
            // A mean of 12 or more means a block wrongly left as it was, for example the box shown
            // in its old place. Coding loss alone stays below that.
            EXPECT_LT(worst, 12) << "picture " << n << ": the block at " << wx << "," << wy << " is off by " << worst;
            av_frame_unref(got);
        }
        EXPECT_EQ(decoded, 40);
        av_packet_free(&pkt);
        av_frame_free(&want);
        av_frame_free(&got);
        avcodec_free_context(&ctx);
        sws_freeContext(sws);
        EXPECT_EQ(HI_MPI_VENC_StopRecvFrame(kChn), 0);
        EXPECT_EQ(HI_MPI_VENC_DestroyChn(kChn), 0);
    }
}

TEST_F(Platform, EncoderSkipsEveryMarkedMacroblockOfAMostlyStillPicture)
{
    // The test pattern at a rate that keeps the QP moving: x264 skips a
    // macroblock marked constant only where the reference was coded at a QP
    // no higher than the picture's, so a mostly still picture must never get
    // a lower QP than the last one; the channel's statistics then show the
    // marked macroblocks skipped (all but the few next to the box that x264
    // codes as a still block of their own instead of a skip).
    constexpr VENC_CHN kChn = 6;
    constexpr HI_U32 W = 640, H = 480;
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the directory's path.
    char tmpl[] = "/tmp/ipcam-venc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The device root is switched to the new directory, so the encoder's statistics file lands
    // there. The old root is restored below.
    const std::string before = DEV_Root();
    DEV_SetRoot(tmpl);
    ASSERT_EQ(DEV_PrepareRoot(), 0);
    VENC_GOP_ATTR_S gop;
    ASSERT_EQ(HI3516A300_COMM_VENC_GetGopAttr(0, &gop), 0);
    // 192 kbit/s for VGA keeps the QP moving from picture to picture, which is the case this test
    // checks.
    ASSERT_EQ(HI3516A300_COMM_VENC_Creat(kChn, PT_H264, PIC_VGA, VENC_RC_CBR, 30, 300, 192, 2, 1, HI_FALSE, &gop), 0);
    VENC_RECV_PIC_PARAM_S recv{-1};
    ASSERT_EQ(HI_MPI_VENC_StartRecvFrame(kChn, &recv), 0);
    auto pattern = mpp::MakeTestPattern(W, H);
    std::vector<size_t> sizes;
    for (int n = 0; n < 200; n++) {
        FramePtr f = StillPicture(W, H, 1, -1, 0);
        ASSERT_TRUE(f);
        // Steps of one picture index at a time.
        ASSERT_TRUE(pattern->Fill(f->info.stVFrame, (uint64_t)n, &f->changed));
        f->info.stVFrame.u64PTS = (HI_U64)n * 33334;
        mpp::VencReceive(kChn, f);
        f.reset();
        std::vector<uint8_t> au = NextFrame(kChn);
        ASSERT_FALSE(au.empty()) << "picture " << n;
        sizes.push_back(au.size());
    }
    EXPECT_EQ(HI_MPI_VENC_StopRecvFrame(kChn), 0);
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(kChn), 0);
    std::map<std::string, std::string> stats;
    // The statistics file is named after channel 6 and found under the current device root.
    std::ifstream in(DEV_Path("/tmp/venc6.stats"));
    std::string item;
    // Entries are key=value separated by white space. An entry without '=' is stored with the
    // whole entry as both key and value.
    while (in >> item)
        stats[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
    // The root is restored and the directory removed before the checks. A failed check then leaves
    // nothing behind.
    DEV_SetRoot(before);
    ASSERT_EQ(std::system((std::string("rm -rf '") + tmpl + "'").c_str()), 0);
    ASSERT_EQ(stats["pictures"], "200");
    EXPECT_EQ(stats["threads"], "1");
    // A missing key reads as an empty string, and atof turns that into 0.
    const double mbs = std::atof(stats["mbs"].c_str()), constant = std::atof(stats["constant"].c_str()),
                 skipped = std::atof(stats["skipped"].c_str());
    std::printf("venc stats: %s pictures, marked constant %.1f %%, skipped %.1f %% (cpu %s)\n",
                stats["pictures"].c_str(), 100 * constant / mbs, 100 * skipped / mbs, stats["cpu"].c_str());
    // Over half of all macroblocks must have been marked constant, or the skip check below would
    // say little.
    EXPECT_GT(constant, mbs * 0.5);
    // 99 % of the marked count allows for the few macroblocks next to the box that are coded as
    // still blocks instead of skips.
    EXPECT_GE(skipped, constant * 0.99);
}
