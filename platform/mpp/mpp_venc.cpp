// Encoder channels of the media-platform stand-in. Each channel encodes on its
// own thread: H.264 with libx264 (profile, GOP, constant or variable bit rate
// by a rate control of the channel's own, which gives x264 each picture's QP;
// no B-frames, one slice per picture, SPS and PPS before every IDR picture,
// 4-byte start codes), or baseline 4:2:0 MJPEG with libavcodec and the
// standard Huffman tables. An H.264 channel takes the NV21 picture of its own
// size as it is (no conversion, no copy before the encoder's own), and tells
// x264 which macroblocks cannot have changed since the last picture (both made
// from the same still picture, no changed pixel reaching them), which it then
// skips without looking. Encoded frames wait in the channel's stream buffer
// until fetched; the channel's eventfd is readable while any wait.
#include "mpp_internal.h"

#include "devroot.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <stdint.h>
#include <x264.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace mpp
{
namespace
{
constexpr size_t kInputDepth = 2; // pictures waiting for the encoder

struct Pack
{
    size_t off, len;
    VENC_DATA_TYPE_U type;
};

struct EncFrame
{
    std::vector<HI_U8> data;
    std::vector<Pack> packs;
    HI_U64 pts = 0;
    HI_U32 seq = 0;
    bool key = false;
};

// The rate control of an H.264 channel. x264 encodes each picture at the
// QP chosen here (its constant-QP mode): x264's own bit-rate modes analyse a
// half-size copy of every picture to predict its size, which costs a third of
// the encoder's time on a still scene. Here the sizes of the last pictures of
// each kind predict the next (a picture's size halves for every 6 QP more),
// and a decoder's buffer of the configured rate and size (the statistics
// time) sets what the next picture may spend: its share of the rate, more
// while the buffer is over half full, less while it is under. A picture
// never gets a QP that is predicted to empty the buffer unless the ceiling
// forbids a higher one. An intra picture is 3 QP finer than a predicted one
// would be now, as x264 sets it.
struct BitBudget
{
    static constexpr int kSpan = 40; // the QPs one x264 encoder takes: its constant QP +-20

    double share = 0;  // bits the buffer gains a picture
    double size = 0;   // the buffer's size, in bits
    double fill = 0;   // what it holds when the next picture is taken out
    double floor[2] = {0, 0}; // the lowest QP of a predicted / an intra picture
    double ceiling = 51;
    int low = 0, high = kSpan; // the QPs the encoder takes now
    int last = 0;              // the QP of the last picture
    double cost[2] = {0, 0}; // bits of a predicted / an intra picture at QP 0
    bool seen[2] = {false, false}; // cost[] comes from a picture, not the guess

    // bps: the rate; seconds: the buffer's length; floorQp: the lowest QP of a
    // predicted picture, intraFloor that of an intra picture (not above it).
    void Open(double bps, int fps, double seconds, int floorQp, int intraFloor, int ceilingQp, double pixels)
    {
        share = bps / std::max(fps, 1);
        size = std::max(bps * seconds, 2 * share);
        fill = size * 3 / 4; // three quarters full at the start
        floor[0] = floorQp;
        floor[1] = intraFloor;
        ceiling = std::max(ceilingQp, floorQp);
        // Until a picture is seen: a predicted picture of 0.1 bit a pixel at
        // QP 26, an intra picture four times that.
        cost[0] = 0.1 * pixels * std::exp2(26.0 / 6);
        cost[1] = 4 * cost[0];
        seen[0] = seen[1] = false;
        Span(intraFloor);
    }

    static double Qp(double cost, double bits) { return 6 * std::log2(cost / std::max(bits, 1.0)); }

    // The QP the next picture should have, within the channel's limits.
    double Want(bool intra) const
    {
        const double budget = share * (0.5 + fill / size);
        double q = Qp(cost[0], budget);
        if (intra)
            q -= 3;
        q = std::max(q, Qp(cost[intra], fill * 0.9)); // keep the buffer from running dry
        return std::clamp(q, floor[intra], ceiling);
    }

    // ... and within what the encoder takes now. x264 skips a macroblock marked
    // constant only where its reference was coded at a QP no higher than the
    // picture's: a predicted picture that is mostly constant (steady) keeps at
    // least the QP of the last picture, which an intra picture sets anew, so
    // that a QP stepping down does not have x264 analyse the whole still
    // picture again. Rising is never held back.
    int Choose(bool intra, bool steady)
    {
        int q = (int)std::lround(std::clamp(Want(intra), (double)low, (double)high));
        if (!intra && steady)
            q = std::clamp(std::max(q, last), low, high);
        last = q;
        return q;
    }

    // Moves the span of QPs to start at from (lowered to leave the channel's
    // top end inside it).
    void Span(int from)
    {
        low = std::max(std::min(from, (int)ceiling - kSpan), (int)floor[1]);
        high = std::min(low + kSpan, (int)ceiling);
    }

    // The encoder's constant QP for the present span.
    int Centre() const { return low + kSpan / 2; }

    // Where the span should start before the next intra picture: centred on
    // what pictures want now when that lies outside the present span, else
    // where it is.
    int WantedLow() const
    {
        const double i = Want(true), p = Want(false);
        if (std::min(i, p) >= low - 0.5 && std::max(i, p) <= high + 0.5)
            return low;
        BitBudget moved = *this;
        moved.Span((int)std::lround((i + p) / 2) - kSpan / 2);
        return moved.low;
    }

    void Account(bool intra, int qp, size_t bytes)
    {
        const double bits = 8.0 * (double)bytes;
        const double now = std::max(bits, 8.0) * std::exp2(qp / 6.0);
        cost[intra] = seen[intra] ? (cost[intra] + now) / 2 : now;
        seen[intra] = true;
        fill = std::min(std::max(fill - bits, 0.0) + share, size);
    }
};

struct Chn
{
    VENC_CHN id = 0;
    VENC_CHN_ATTR_S attr{};
    VENC_RC_PARAM_S rcParam{};
    int fd = -1;
    bool receiving = false;
    bool quit = false;
    bool idrRequested = false; // the next picture is encoded as an IDR picture
    HI_S32 recvLeft = -1;
    RateCtrl rate;

    AVCodecContext *ctx = nullptr; // a JPEG channel's encoder
    x264_t *x264 = nullptr;        // an H.264 channel's encoder
    AVPixelFormat fmt = AV_PIX_FMT_NONE; // the pictures the encoder takes, and their size
    int width = 0, height = 0;
    AVFrame *pic = nullptr;    // the channel's own picture: scaled or converted input
    ChangedRows picRows;       // where the picture pic was made from differs from its still picture
    HI_U32 picSrcW = 0, picSrcH = 0;
    AVFrame *direct = nullptr; // a picture handed to the encoder as it is
    SwsContext *sws = nullptr;
    int64_t frameNo = 0;
    std::map<int64_t, HI_U64> ptsOf; // encoder frame number -> capture time
    // The last picture x264 was given: how its source differs from the still
    // picture (still 0: unknown) and the source's size; and the macroblock
    // flags of the next picture.
    ChangedRows encRows;
    HI_U32 encSrcW = 0, encSrcH = 0;
    std::vector<uint8_t> mbInfo;
    BitBudget budget;     // an H.264 channel's rate control
    x264_param_t x264Param{}; // what x264 was opened with
    HI_U32 keyint = 1;    // pictures from one IDR picture to the next
    HI_U32 sinceKey = 0;  // pictures since the last IDR picture
    // What x264 runs with and what it skipped, written to <root>/tmp/venc<N>.stats
    // for the idle benchmark: macroblocks of every picture, those marked
    // constant and those x264 then skipped without analysis.
    std::string x264Setup;
    uint64_t statPictures = 0, statMbs = 0, statConstant = 0, statSkipped = 0;

    // The encoder, pic, sws, frameNo, ptsOf, enc*, budget, x264Param, keyint
    // and sinceKey: the worker and (re)opening.
    std::mutex codecLock;
    std::mutex lock;      // everything below and the flags above
    std::condition_variable cond;
    std::deque<FramePtr> input;
    std::deque<EncFrame> output;
    std::vector<EncFrame> held; // fetched, not yet released
    size_t outBytes = 0;
    HI_U32 seq = 0;
    HI_U32 encoded = 0;
    std::thread worker;
};

std::mutex gTableLock; // creation and destruction
Chn *gChn[VENC_MAX_CHN_NUM];

HI_S32 Err(MPP_ERR_CODE_E e) { return MPP_DEF_ERR(HI_ID_VENC, e); }
bool ChnOk(VENC_CHN c) { return c >= 0 && c < VENC_MAX_CHN_NUM; }

// Looks a channel up; the table lock keeps it alive during the call.
template <typename F> HI_S32 WithChn(VENC_CHN chn, F &&f)
{
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    std::lock_guard lk(gTableLock);
    if (!gChn[chn])
        return Err(EN_ERR_UNEXIST);
    return f(*gChn[chn]);
}

bool IsH264(const Chn &c) { return c.attr.stVencAttr.enType == PT_H264; }

HI_U32 DstFps(const VENC_RC_ATTR_S &rc)
{
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264CBR:
        return rc.stH264Cbr.fr32DstFrameRate;
    case VENC_RC_MODE_H264VBR:
        return rc.stH264Vbr.fr32DstFrameRate;
    case VENC_RC_MODE_MJPEGCBR:
        return rc.stMjpegCbr.fr32DstFrameRate;
    case VENC_RC_MODE_MJPEGVBR:
        return rc.stMjpegVbr.fr32DstFrameRate;
    default:
        return 0;
    }
}

HI_U32 SrcFps(const VENC_RC_ATTR_S &rc)
{
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264CBR:
        return rc.stH264Cbr.u32SrcFrameRate;
    case VENC_RC_MODE_H264VBR:
        return rc.stH264Vbr.u32SrcFrameRate;
    case VENC_RC_MODE_MJPEGCBR:
        return rc.stMjpegCbr.u32SrcFrameRate;
    case VENC_RC_MODE_MJPEGVBR:
        return rc.stMjpegVbr.u32SrcFrameRate;
    default:
        return 0;
    }
}

HI_S32 CheckAttr(const VENC_CHN_ATTR_S &a)
{
    const VENC_ATTR_S &v = a.stVencAttr;
    if (v.u32PicWidth < 16 || v.u32PicHeight < 16 || v.u32PicWidth > 8192 || v.u32PicHeight > 8192 ||
        v.u32PicWidth > v.u32MaxPicWidth || v.u32PicHeight > v.u32MaxPicHeight || (v.u32PicWidth & 1) ||
        (v.u32PicHeight & 1))
        return Err(EN_ERR_ILLEGAL_PARAM);
    const VENC_RC_ATTR_S &rc = a.stRcAttr;
    if (v.enType == PT_H264) {
        if (v.u32Profile > 2)
            return Err(EN_ERR_ILLEGAL_PARAM);
        if (rc.enRcMode == VENC_RC_MODE_H264CBR) {
            if (rc.stH264Cbr.u32Gop == 0 || rc.stH264Cbr.u32BitRate < 2 || rc.stH264Cbr.u32BitRate > 200000)
                return Err(EN_ERR_ILLEGAL_PARAM);
        } else if (rc.enRcMode == VENC_RC_MODE_H264VBR) {
            if (rc.stH264Vbr.u32Gop == 0 || rc.stH264Vbr.u32MaxBitRate < 2 || rc.stH264Vbr.u32MaxBitRate > 200000)
                return Err(EN_ERR_ILLEGAL_PARAM);
        } else
            return Err(EN_ERR_NOT_SUPPORT);
        if (a.stGopAttr.enGopMode == VENC_GOPMODE_BIPREDB)
            return Err(EN_ERR_NOT_SUPPORT); // the camera never sends B-frames
    } else if (v.enType == PT_MJPEG) {
        if (rc.enRcMode == VENC_RC_MODE_MJPEGCBR) {
            if (rc.stMjpegCbr.u32BitRate < 2 || rc.stMjpegCbr.u32BitRate > 400000)
                return Err(EN_ERR_ILLEGAL_PARAM);
        } else if (rc.enRcMode == VENC_RC_MODE_MJPEGVBR) {
            if (rc.stMjpegVbr.u32MaxBitRate < 2 || rc.stMjpegVbr.u32MaxBitRate > 400000)
                return Err(EN_ERR_ILLEGAL_PARAM);
        } else
            return Err(EN_ERR_NOT_SUPPORT);
    } else
        return Err(EN_ERR_NOT_SUPPORT);
    HI_U32 dst = DstFps(rc), src = SrcFps(rc);
    if (dst == 0 || dst > 240 || src == 0 || src > 240)
        return Err(EN_ERR_ILLEGAL_PARAM);
    return HI_SUCCESS;
}

bool Opened(const Chn &c) { return c.ctx || c.x264; }

// x264's parameters as "name=value:name=value"; false at the first one it
// does not take.
bool ParseX264(x264_param_t &p, const char *list)
{
    std::string all(list);
    size_t i = 0;
    while (i < all.size()) {
        size_t end = all.find(':', i);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(i, end - i);
        size_t eq = item.find('=');
        if (eq == std::string::npos ||
            x264_param_parse(&p, item.substr(0, eq).c_str(), item.substr(eq + 1).c_str()) != 0)
            return false;
        i = end + 1;
    }
    return true;
}

// The threads and the CPU code paths an open x264 encoder runs with.
std::string X264Setup(x264_t *enc)
{
    x264_param_t p;
    x264_encoder_parameters(enc, &p);
    static constexpr std::pair<unsigned, const char *> kFlags[] = {
        {X264_CPU_SSE2, "SSE2"},   {X264_CPU_SSSE3, "SSSE3"}, {X264_CPU_SSE4, "SSE4.1"}, {X264_CPU_SSE42, "SSE4.2"},
        {X264_CPU_AVX, "AVX"},     {X264_CPU_FMA3, "FMA3"},   {X264_CPU_BMI2, "BMI2"},   {X264_CPU_AVX2, "AVX2"},
        {X264_CPU_AVX512, "AVX512"}, {X264_CPU_SSE2_IS_SLOW, "SSE2-slow"}, {X264_CPU_SLOW_SHUFFLE, "slow-shuffle"}};
    std::string cpu;
    for (auto [flag, name] : kFlags)
        if (p.cpu & flag)
            cpu += (cpu.empty() ? "" : ",") + std::string(name);
    char text[64];
    std::snprintf(text, sizeof text, "threads=%d lookahead_threads=%d", p.i_threads, p.i_lookahead_threads);
    return text + (" cpu=" + (cpu.empty() ? std::string("none") : cpu));
}

void WriteStats(const Chn &c)
{
    char name[32];
    std::snprintf(name, sizeof name, "/tmp/venc%d.stats", c.id);
    const std::string path = DEV_Path(name), tmp = path + ".new";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f, "%s size=%dx%d pictures=%llu mbs=%llu constant=%llu skipped=%llu\n", c.x264Setup.c_str(), c.width,
                 c.height, (unsigned long long)c.statPictures, (unsigned long long)c.statMbs,
                 (unsigned long long)c.statConstant, (unsigned long long)c.statSkipped);
    if (std::fclose(f) == 0)
        std::rename(tmp.c_str(), path.c_str());
}

// The encoder's own picture quality for variable bit rate: the statistics
// carry no quality index, so the QP limits of the rate-control parameters
// (defaults set at creation) steer it.
bool OpenH264(Chn &c)
{
    const VENC_ATTR_S &v = c.attr.stVencAttr;
    const VENC_RC_ATTR_S &rc = c.attr.stRcAttr;
    const int fps = (int)DstFps(rc);
    x264_param_t p;
    // The cheapest analysis (x264's fastest preset: no loop filter, no
    // trellis, diamond search, whole-pixel motion); the tools that make up
    // the profile stay on (CABAC from main on, the 8x8 transform in high),
    // so the stream keeps its profile. The rate control is the same at any
    // preset: size, rate and bit rate stay as configured.
    if (x264_param_default_preset(&p, "ultrafast", nullptr) != 0)
        return false;
    p.i_log_level = X264_LOG_ERROR;
    p.i_csp = X264_CSP_NV21; // the pictures' own format
    p.i_width = (int)v.u32PicWidth;
    p.i_height = (int)v.u32PicHeight;
    p.i_fps_num = (uint32_t)fps;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = (uint32_t)fps;
    p.i_bframe = 0;
    const bool cbr = rc.enRcMode == VENC_RC_MODE_H264CBR;
    const HI_U32 gop = cbr ? rc.stH264Cbr.u32Gop : rc.stH264Vbr.u32Gop;
    const HI_U32 stat = cbr ? rc.stH264Cbr.u32StatTime : rc.stH264Vbr.u32StatTime;
    const int64_t kbps = cbr ? rc.stH264Cbr.u32BitRate : rc.stH264Vbr.u32MaxBitRate;
    int floorQp, intraFloor, ceilingQp;
    if (cbr) {
        // The channel's QP limits bound the rate control: below the floor a
        // still picture only spends effort on differences nobody sees.
        const VENC_PARAM_H264_CBR_S &q = c.rcParam.stParamH264Cbr;
        floorQp = intraFloor = (int)q.u32MinQp;
        ceilingQp = (int)q.u32MaxQp;
    } else {
        // Quality-driven up to the configured ceiling: the quality aimed for
        // is the floor, intra pictures 3 QP finer.
        const VENC_PARAM_H264_VBR_S &q = c.rcParam.stParamH264Vbr;
        floorQp = (int)std::min<HI_U32>(q.u32MinQp ? q.u32MinQp : 23, 51);
        intraFloor = std::max(floorQp - 3, 0);
        ceilingQp = (int)q.u32MaxQp;
    }
    // x264 takes the QP of every picture from the channel's own rate control
    // (above), in its constant-QP mode. A ceiling of 51 leaves x264 its own
    // (69), past the standard's 51 by thinning the coefficients, to hold the
    // rate of a picture too busy for it. The constant-QP mode keeps a given
    // QP within 20 of its constant QP (the intra and bidirectional factors,
    // at most 10, set how far); the rate control moves that span at an
    // intra picture when the pictures need QPs outside it.
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.f_ip_factor = p.rc.f_pb_factor = 10;
    p.b_stitchable = 1; // the parameter sets do not depend on the constant QP
    c.budget.Open((double)kbps * 1000, fps, stat ? stat : 1, floorQp, intraFloor, ceilingQp >= 51 ? 69 : ceilingQp,
                  (double)v.u32PicWidth * v.u32PicHeight);
    p.rc.i_qp_constant = c.budget.Centre();
    c.keyint = gop;
    c.sinceKey = 0;
    // Macroblocks marked constant are skipped without analysis; x264 clears
    // the mark of those it analysed after all.
    p.analyse.b_mb_info = 1;
    p.analyse.b_mb_info_update = 1;
    char params[320];
    std::snprintf(params, sizeof params,
                  "keyint=%u:min-keyint=%u:scenecut=0:bframes=0:rc-lookahead=0:sync-lookahead=0:"
                  "sliced-threads=0:slices=1:threads=1:repeat-headers=1:annexb=1:aud=0:force-cfr=1:"
                  "deblock=0:trellis=0:cabac=%d:8x8dct=%d",
                  gop, gop, v.u32Profile >= 1 ? 1 : 0, v.u32Profile >= 2 ? 1 : 0);
    static const char *const kProfiles[] = {"baseline", "main", "high"};
    if (!ParseX264(p, params) || x264_param_apply_profile(&p, kProfiles[v.u32Profile]) != 0)
        return false;
    c.x264Param = p;
    c.x264 = x264_encoder_open(&p);
    if (!c.x264) {
        MPP_TRACE("channel %d: encoder open failed", c.id);
        return false;
    }
    c.fmt = AV_PIX_FMT_NV21;
    c.width = p.i_width;
    c.height = p.i_height;
    c.x264Setup = X264Setup(c.x264);
    c.mbInfo.assign((size_t)((p.i_width + 15) / 16) * (size_t)((p.i_height + 15) / 16), 0);
    return true;
}

bool OpenJpeg(Chn &c)
{
    const VENC_ATTR_S &v = c.attr.stVencAttr;
    const VENC_RC_ATTR_S &rc = c.attr.stRcAttr;
    int fps = (int)DstFps(rc);
    AVDictionary *opts = nullptr;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        return false;
    c.ctx = avcodec_alloc_context3(codec);
    if (!c.ctx)
        return false;
    c.ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    bool cbr = rc.enRcMode == VENC_RC_MODE_MJPEGCBR;
    HI_U32 stat = cbr ? rc.stMjpegCbr.u32StatTime : rc.stMjpegVbr.u32StatTime;
    int64_t bps = (int64_t)(cbr ? rc.stMjpegCbr.u32BitRate : rc.stMjpegVbr.u32MaxBitRate) * 1000;
    c.ctx->rc_max_rate = bps;
    // The JPEG rate control follows its buffer loosely: half a second keeps it near the rate.
    c.ctx->rc_buffer_size = (int)std::min<int64_t>(bps * (stat ? stat : 1) / 2, INT32_MAX);
    if (cbr) {
        c.ctx->bit_rate = bps;
    } else {
        // Variable: a lower average, never above the ceiling; the quality
        // floor keeps simple pictures from spending bits they do not need.
        c.ctx->bit_rate = bps * 3 / 4;
        HI_U32 qf = std::min<HI_U32>(std::max<HI_U32>(c.rcParam.stParamMjpeg.u32MaxQfactor, 1), 99);
        c.ctx->qmin = (int)(2 + (99 - qf) * 29 / 98);
    }
    c.ctx->qmax = 31;
    av_dict_set(&opts, "huffman", "default", 0); // the standard tables, as RTP receivers need
    c.ctx->gop_size = 1;
    c.ctx->width = (int)v.u32PicWidth;
    c.ctx->height = (int)v.u32PicHeight;
    c.ctx->time_base = AVRational{1, fps};
    c.ctx->framerate = AVRational{fps, 1};
    c.ctx->thread_count = 1;
    c.ctx->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(c.ctx, codec, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        MPP_TRACE("channel %d: encoder open failed (%d)", c.id, r);
        return false;
    }
    c.fmt = c.ctx->pix_fmt;
    c.width = c.ctx->width;
    c.height = c.ctx->height;
    return true;
}

bool OpenCodec(Chn &c)
{
    if (!(IsH264(c) ? OpenH264(c) : OpenJpeg(c)))
        return false;
    c.pic = av_frame_alloc();
    c.direct = av_frame_alloc();
    if (!c.pic || !c.direct)
        return false;
    c.pic->format = c.fmt;
    c.pic->width = c.width;
    c.pic->height = c.height;
    return av_frame_get_buffer(c.pic, (int)kSliceStride) >= 0; // strides that allow scaling only some rows
}

void CloseCodec(Chn &c)
{
    c.picRows = ChangedRows{};
    c.encRows = ChangedRows{};
    av_frame_free(&c.pic);
    av_frame_free(&c.direct);
    avcodec_free_context(&c.ctx);
    if (c.x264)
        x264_encoder_close(c.x264);
    c.x264 = nullptr;
    c.fmt = AV_PIX_FMT_NONE;
    c.width = c.height = 0;
    if (c.sws)
        sws_freeContext(c.sws);
    c.sws = nullptr;
}

// Annex-B access unit -> one pack per NAL unit, each with a 4-byte start code.
// x264's version SEI is left out: the camera sends no SEI.
void SplitH264(const uint8_t *p, size_t n, EncFrame &out)
{
    std::vector<std::pair<size_t, size_t>> nals; // payload start, end
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && p[end - 1] == 0)
                    end--; // trailing zero of a 4-byte start code
                nals.push_back({start, end});
            }
            start = i + 3;
            i += 3;
        } else
            i++;
    }
    if (start != SIZE_MAX && start < n)
        nals.push_back({start, n});
    for (auto [s, e] : nals) {
        if (e <= s)
            continue;
        int type = p[s] & 0x1f;
        if (type == H264E_NALU_SEI)
            continue;
        Pack pk;
        pk.off = out.data.size();
        pk.len = 4 + (e - s);
        pk.type.enH264EType = (H264E_NALU_TYPE_E)type;
        static const uint8_t sc[4] = {0, 0, 0, 1};
        out.data.insert(out.data.end(), sc, sc + 4);
        out.data.insert(out.data.end(), p + s, p + e);
        out.packs.push_back(pk);
        if (type == H264E_NALU_IDRSLICE)
            out.key = true;
    }
}

void Publish(Chn &c, EncFrame &&f)
{
    std::lock_guard lk(c.lock);
    if (c.quit)
        return;
    size_t cap = c.attr.stVencAttr.u32BufSize ? c.attr.stVencAttr.u32BufSize : (size_t)8 << 20;
    if (c.outBytes + f.data.size() > cap || c.output.size() >= 64) {
        MPP_TRACE("channel %d: stream buffer full, frame dropped", c.id);
        return;
    }
    f.seq = c.seq++;
    c.outBytes += f.data.size();
    c.output.push_back(std::move(f));
    c.encoded++;
    if (c.output.size() == 1) {
        uint64_t one = 1;
        if (write(c.fd, &one, sizeof one) < 0) {
        }
    }
}

// The capture time of the picture the encoder numbered frameNo; earlier
// numbers are forgotten.
HI_U64 TakePts(Chn &c, int64_t frameNo)
{
    auto it = c.ptsOf.find(frameNo);
    if (it == c.ptsOf.end())
        return 0;
    HI_U64 pts = it->second;
    c.ptsOf.erase(c.ptsOf.begin(), std::next(it));
    return pts;
}

void DrainJpeg(Chn &c)
{
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return;
    while (avcodec_receive_packet(c.ctx, pkt) == 0) {
        EncFrame f;
        f.pts = TakePts(c, pkt->pts);
        Pack pk{0, (size_t)pkt->size, {}};
        pk.type.enJPEGEType = JPEGE_PACK_PIC;
        f.data.assign(pkt->data, pkt->data + pkt->size);
        f.packs.push_back(pk);
        f.key = true;
        av_packet_unref(pkt);
        Publish(c, std::move(f));
    }
    av_packet_free(&pkt);
}

// Clears the constant flag of the macroblocks that band i of r reaches in the
// channel's picture made from a source of srcW x srcH: the band's rows and
// columns as scaling redoes them (the columns of the chroma pairs reach
// twice as far).
void MarkChanged(Chn &c, const ChangedRows &r, int i, HI_U32 srcW, HI_U32 srcH)
{
    const uint64_t dstW = (uint64_t)c.width, dstH = (uint64_t)c.height;
    const auto [top, bottom] = ScaledSpan(r.from[i], r.to[i], srcH, dstH, ScalerReach(srcH, dstH));
    const auto [lo, hi] = ScaledSpan(r.left[i] & ~1u, r.right[i], srcW, dstW, 2 * ScalerReach(srcW, dstW));
    const size_t mbw = (dstW + 15) / 16;
    for (size_t y = top / 16; y < (bottom + 15) / 16; y++)
        std::fill(c.mbInfo.begin() + (std::ptrdiff_t)(y * mbw + lo / 16),
                  c.mbInfo.begin() + (std::ptrdiff_t)(y * mbw + (hi + 15) / 16), (uint8_t)0);
}

// The macroblock flags for the next picture, made from a source picture of
// srcW x srcH that differs from its still picture as rows says: constant
// where the picture cannot differ from the last one x264 was given (both made
// from the same still picture and of the same source size, no changed pixel
// of either reaching the macroblock). Null when nothing is known.
uint8_t *ConstantMbs(Chn &c, const ChangedRows &rows, HI_U32 srcW, HI_U32 srcH)
{
    const bool known = rows.still && rows.still == c.encRows.still && srcW == c.encSrcW && srcH == c.encSrcH;
    const ChangedRows last = c.encRows;
    c.encRows = rows;
    c.encSrcW = srcW;
    c.encSrcH = srcH;
    if (!known || srcW == 0 || srcH == 0)
        return nullptr;
    std::fill(c.mbInfo.begin(), c.mbInfo.end(), (uint8_t)X264_MBINFO_CONSTANT);
    for (const ChangedRows *r : {&last, &rows})
        for (int i = 0; i < r->bands; i++)
            MarkChanged(c, *r, i, srcW, srcH);
    return c.mbInfo.data();
}

// Before an IDR picture: when the pictures need QPs outside what the
// encoder takes, a new encoder whose span holds them takes over (it starts
// with the IDR picture, as the old one would have). Should it not open, the
// old one goes on.
void MoveSpan(Chn &c)
{
    const int low = c.budget.WantedLow();
    if (low == c.budget.low)
        return;
    BitBudget moved = c.budget;
    moved.Span(low);
    x264_param_t p = c.x264Param;
    p.rc.i_qp_constant = moved.Centre();
    x264_t *enc = x264_encoder_open(&p);
    if (!enc)
        return;
    x264_encoder_close(c.x264);
    c.x264 = enc;
    c.x264Param = p;
    c.budget = moved;
    c.encRows = ChangedRows{}; // the new encoder holds no picture to compare with
}

// Encodes pic (NV21 at the channel's size) as frame frameNo; the whole
// access unit comes out of the same call (no look-ahead, no B-frames).
bool EncodeH264(Chn &c, const AVFrame &pic, bool idr, int64_t frameNo, const ChangedRows &rows, HI_U32 srcW,
                HI_U32 srcH)
{
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV21;
    in.img.i_plane = 2;
    in.img.plane[0] = pic.data[0];
    in.img.plane[1] = pic.data[1];
    in.img.i_stride[0] = pic.linesize[0];
    in.img.i_stride[1] = pic.linesize[1];
    in.i_pts = frameNo;
    // An IDR picture when asked for and every keyint pictures (where x264
    // would place it too): the rate control must know the kind beforehand.
    const bool intra = idr || c.sinceKey == 0 || c.sinceKey >= c.keyint;
    in.i_type = intra ? X264_TYPE_IDR : X264_TYPE_P;
    if (intra)
        MoveSpan(c);
    uint8_t *flags = ConstantMbs(c, rows, srcW, srcH); // kept up to date for every picture
    in.prop.mb_info = intra ? nullptr : flags;
    const auto constant = [&c] {
        return (uint64_t)std::count(c.mbInfo.begin(), c.mbInfo.end(), (uint8_t)X264_MBINFO_CONSTANT);
    };
    const uint64_t marked = in.prop.mb_info ? constant() : 0;
    const int qp = c.budget.Choose(intra, 2 * marked > c.mbInfo.size());
    in.i_qpplus1 = qp + 1;
    x264_nal_t *nal = nullptr;
    int nnal = 0;
    int size = x264_encoder_encode(c.x264, &nal, &nnal, &in, &out);
    if (size < 0) {
        c.encRows = ChangedRows{}; // what x264 holds is not known now
        return false;
    }
    // x264 cleared the mark of every macroblock it analysed after all.
    c.statPictures++;
    c.statMbs += c.mbInfo.size();
    c.statConstant += marked;
    c.statSkipped += in.prop.mb_info ? constant() : 0;
    if (c.statPictures % 50 == 0)
        WriteStats(c);
    if (size > 0 && nnal > 0) {
        c.budget.Account(out.b_keyframe, qp, (size_t)size);
        c.sinceKey = out.b_keyframe ? 1 : c.sinceKey + 1;
        // The NAL units of one call lie one after another.
        EncFrame f;
        f.pts = TakePts(c, out.i_pts);
        SplitH264(nal[0].p_payload, (size_t)size, f);
        if (!f.packs.empty())
            Publish(c, std::move(f));
    }
    return true;
}

bool Convert(Chn &c, const Frame &in)
{
    const VIDEO_FRAME_S &s = in.info.stVFrame;
    // A stream picture is scaled with the fast bilinear filter (a picture a
    // frame); a JPEG snapshot with the full one.
    const int filter = c.fmt == AV_PIX_FMT_YUVJ420P ? SWS_BILINEAR : SWS_FAST_BILINEAR;
    c.sws = sws_getCachedContext(c.sws, (int)s.u32Width, (int)s.u32Height, AV_PIX_FMT_NV21, c.width, c.height, c.fmt,
                                 filter, nullptr, nullptr, nullptr);
    if (!c.sws)
        return false;
    if (c.fmt == AV_PIX_FMT_YUVJ420P) {
        // Studio-range camera pictures to the full range of JPEG.
        const int *coef = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(c.sws, coef, 0, coef, 1, 0, 1 << 16, 1 << 16);
    }
    if (av_frame_make_writable(c.pic) < 0)
        return false;
    // A picture of the same still picture as the one c.pic holds: only the
    // rows that either of them changed are scaled again.
    const bool same = in.changed.still && c.picSrcW == s.u32Width && c.picSrcH == s.u32Height;
    bool ok = same ? ScaleInto(c.sws, s, c.pic, &c.picRows, &in.changed) : ScaleInto(c.sws, s, c.pic);
    c.picRows = ok ? in.changed : ChangedRows{};
    c.picSrcW = s.u32Width;
    c.picSrcH = s.u32Height;
    return ok;
}

void ReleaseHeldFrame(void *opaque, uint8_t *)
{
    delete static_cast<FramePtr *>(opaque);
}

// Hands the NV21 picture to an encoder that takes NV21 at its size as it is:
// c.direct refers to the picture's planes and holds the picture until the
// encoder lets go of it. False when the picture must be converted.
bool WrapFrame(Chn &c, const FramePtr &f)
{
    const FramePtr &in = Pixels(f);
    const VIDEO_FRAME_S &s = in->info.stVFrame;
    if (c.fmt != AV_PIX_FMT_NV21 || (int)s.u32Width != c.width || (int)s.u32Height != c.height)
        return false;
    auto *hold = new FramePtr(in);
    auto *y = (uint8_t *)(uintptr_t)s.u64VirAddr[0];
    AVBufferRef *buf = av_buffer_create(y, (size_t)s.u32Stride[0] * s.u32Height, ReleaseHeldFrame, hold,
                                        AV_BUFFER_FLAG_READONLY);
    if (!buf) {
        delete hold;
        return false;
    }
    av_frame_unref(c.direct);
    c.direct->buf[0] = buf;
    c.direct->data[0] = y;
    c.direct->data[1] = (uint8_t *)(uintptr_t)s.u64VirAddr[1];
    c.direct->linesize[0] = (int)s.u32Stride[0];
    c.direct->linesize[1] = (int)s.u32Stride[1];
    c.direct->format = AV_PIX_FMT_NV21;
    c.direct->width = (int)s.u32Width;
    c.direct->height = (int)s.u32Height;
    return true;
}

void Worker(Chn *cp)
{
    Chn &c = *cp;
    char name[16];
    std::snprintf(name, sizeof name, "venc%d", c.id);
    pthread_setname_np(pthread_self(), name);
    for (;;) {
        FramePtr in;
        bool idr = false;
        {
            std::unique_lock lk(c.lock);
            c.cond.wait(lk, [&] { return c.quit || !c.input.empty(); });
            if (c.quit)
                return;
            in = std::move(c.input.front());
            c.input.pop_front();
            idr = c.idrRequested;
            c.idrRequested = false;
        }
        std::lock_guard clk(c.codecLock);
        AVFrame *pic = !Opened(c) ? nullptr : WrapFrame(c, in) ? c.direct : Convert(c, *Pixels(in)) ? c.pic : nullptr;
        if (!pic) {
            if (idr) {
                std::lock_guard lk(c.lock);
                c.idrRequested = true; // kept for the next picture that is encoded
            }
            continue;
        }
        const int64_t frameNo = c.frameNo++;
        c.ptsOf[frameNo] = in->info.stVFrame.u64PTS;
        const ChangedRows rows = Pixels(in)->changed;
        const HI_U32 srcW = Pixels(in)->info.stVFrame.u32Width, srcH = Pixels(in)->info.stVFrame.u32Height;
        in.reset(); // a converted picture's block goes back before encoding
        bool ok;
        if (c.x264) {
            ok = EncodeH264(c, *pic, idr, frameNo, rows, srcW, srcH);
        } else {
            pic->pts = frameNo;
            pic->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            ok = avcodec_send_frame(c.ctx, pic) >= 0;
            if (ok)
                DrainJpeg(c);
        }
        av_frame_unref(c.direct); // the encoder has its own copy of the picture now
        if (!ok)
            MPP_TRACE("channel %d: encoding failed", c.id);
    }
}

void Destroy(Chn *c)
{
    {
        std::lock_guard lk(c->lock);
        c->quit = true;
        c->receiving = false;
    }
    c->cond.notify_all();
    if (c->worker.joinable())
        c->worker.join();
    CloseCodec(*c);
    if (c->fd >= 0)
        close(c->fd);
    delete c;
}

void Enqueue(Chn &c, const FramePtr &f)
{
    {
        std::lock_guard lk(c.lock);
        if (!c.receiving || c.quit || c.recvLeft == 0)
            return;
        if (!c.rate.Keep((HI_S32)SrcFps(c.attr.stRcAttr), (HI_S32)DstFps(c.attr.stRcAttr)))
            return;
        if (c.recvLeft > 0)
            c.recvLeft--;
        if (c.input.size() >= kInputDepth)
            c.input.pop_front(); // the encoder is behind: the oldest picture is skipped
        c.input.push_back(f);
    }
    c.cond.notify_all();
}
} // namespace

void VencReceive(VENC_CHN chn, const FramePtr &f)
{
    WithChn(chn, [&](Chn &c) {
        Enqueue(c, f);
        return HI_SUCCESS;
    });
}

void VencReset()
{
    std::lock_guard lk(gTableLock);
    for (auto &c : gChn)
        if (c) {
            Destroy(c);
            c = nullptr;
        }
}
} // namespace mpp

using namespace mpp;

HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S *attr)
{
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    if (!attr)
        return Err(EN_ERR_NULL_PTR);
    if (HI_S32 r = CheckAttr(*attr))
        return r;
    if (!SysReady())
        return Err(EN_ERR_SYS_NOTREADY);
    std::lock_guard lk(gTableLock);
    if (gChn[chn])
        return Err(EN_ERR_EXIST);
    auto *c = new Chn;
    c->id = chn;
    c->attr = *attr;
    c->rcParam.stParamH264Cbr = {0, 51, 10};
    c->rcParam.stParamH264Vbr = {0, 0, 51, 23};
    c->rcParam.stParamH265Cbr = c->rcParam.stParamH264Cbr;
    c->rcParam.stParamH265Vbr = c->rcParam.stParamH264Vbr;
    c->rcParam.stParamMjpeg = {99, 1};
    c->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->fd < 0) {
        Destroy(c);
        return Err(EN_ERR_NOMEM);
    }
    c->worker = std::thread(Worker, c);
    gChn[chn] = c;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN chn)
{
    if (!ChnOk(chn))
        return Err(EN_ERR_INVALID_CHNID);
    std::lock_guard lk(gTableLock);
    Chn *c = gChn[chn];
    if (!c)
        return Err(EN_ERR_UNEXIST);
    {
        std::lock_guard clk(c->lock);
        if (c->receiving)
            return Err(EN_ERR_NOT_PERM); // stop receiving first
    }
    gChn[chn] = nullptr;
    Destroy(c);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN chn, VENC_CHN_ATTR_S *attr)
{
    if (!attr)
        return Err(EN_ERR_NULL_PTR);
    return WithChn(chn, [&](Chn &c) {
        *attr = c.attr;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_GetRcParam(VENC_CHN chn, VENC_RC_PARAM_S *param)
{
    if (!param)
        return Err(EN_ERR_NULL_PTR);
    return WithChn(chn, [&](Chn &c) {
        std::lock_guard lk(c.lock);
        *param = c.rcParam;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_SetRcParam(VENC_CHN chn, const VENC_RC_PARAM_S *param)
{
    if (!param)
        return Err(EN_ERR_NULL_PTR);
    // QP limits: 0 <= minimum <= maximum <= 51 (for the variable modes the
    // minimum is the quality aimed for).
    auto bad = [](const auto &q) { return q.u32MaxQp > 51 || q.u32MinQp > q.u32MaxQp; };
    if (bad(param->stParamH264Cbr) || bad(param->stParamH265Cbr) || bad(param->stParamH264Vbr) ||
        bad(param->stParamH265Vbr))
        return Err(EN_ERR_ILLEGAL_PARAM);
    return WithChn(chn, [&](Chn &c) {
        std::lock_guard clk(c.codecLock);
        std::lock_guard lk(c.lock);
        c.rcParam = *param;
        if (!c.receiving)
            CloseCodec(c); // opened again with these parameters by the next start
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_StartRecvFrame(VENC_CHN chn, const VENC_RECV_PIC_PARAM_S *param)
{
    if (!param)
        return Err(EN_ERR_NULL_PTR);
    return WithChn(chn, [&](Chn &c) {
        std::lock_guard clk(c.codecLock);
        if (!Opened(c) && !OpenCodec(c)) {
            CloseCodec(c);
            return Err(EN_ERR_NOT_SUPPORT);
        }
        std::lock_guard lk(c.lock);
        c.receiving = true;
        c.recvLeft = param->s32RecvPicNum < 0 ? -1 : param->s32RecvPicNum;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_StopRecvFrame(VENC_CHN chn)
{
    return WithChn(chn, [&](Chn &c) {
        std::lock_guard lk(c.lock);
        c.receiving = false;
        c.input.clear();
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN chn, HI_BOOL)
{
    // Both forms (at once, or at the next picture) give the next picture that is
    // encoded: the channel encodes each picture as it arrives.
    return WithChn(chn, [](Chn &c) {
        if (!IsH264(c))
            return HI_SUCCESS; // every JPEG picture stands alone
        std::lock_guard lk(c.lock);
        c.idrRequested = true;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_GetFd(VENC_CHN chn)
{
    return WithChn(chn, [&](Chn &c) { return c.fd; });
}

HI_S32 HI_MPI_VENC_QueryStatus(VENC_CHN chn, VENC_CHN_STATUS_S *st)
{
    if (!st)
        return Err(EN_ERR_NULL_PTR);
    return WithChn(chn, [&](Chn &c) {
        std::lock_guard lk(c.lock);
        std::memset(st, 0, sizeof *st);
        st->u32LeftPics = (HI_U32)c.input.size();
        st->u32LeftStreamBytes = (HI_U32)c.outBytes;
        st->u32LeftStreamFrames = (HI_U32)c.output.size();
        st->u32CurPacks = c.output.empty() ? 0 : (HI_U32)c.output.front().packs.size();
        st->u32LeftRecvPics = c.recvLeft < 0 ? 0 : (HI_U32)c.recvLeft;
        st->u32LeftEncPics = (HI_U32)c.input.size();
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S *stream, HI_S32 milli)
{
    if (!stream || !stream->pstPack)
        return Err(EN_ERR_NULL_PTR);
    return WithChn(chn, [&](Chn &c) {
        std::unique_lock lk(c.lock);
        if (c.output.empty()) {
            // The stand-in does not block here: callers wait on the descriptor.
            (void)milli;
            return Err(EN_ERR_BUF_EMPTY);
        }
        EncFrame &f = c.output.front();
        if (stream->u32PackCount < f.packs.size())
            return Err(EN_ERR_ILLEGAL_PARAM);
        if (c.held.size() >= 16)
            return Err(EN_ERR_NOBUF);
        c.held.push_back(std::move(f));
        c.output.pop_front();
        if (c.output.empty()) {
            uint64_t v;
            if (read(c.fd, &v, sizeof v) < 0) {
            }
        }
        EncFrame &h = c.held.back();
        for (size_t i = 0; i < h.packs.size(); i++) {
            VENC_PACK_S &p = stream->pstPack[i];
            std::memset(&p, 0, sizeof p);
            p.pu8Addr = h.data.data() + h.packs[i].off;
            p.u64PhyAddr = (HI_U64)(uintptr_t)p.pu8Addr;
            p.u32Len = (HI_U32)h.packs[i].len;
            p.u64PTS = h.pts;
            p.bFrameEnd = i + 1 == h.packs.size() ? HI_TRUE : HI_FALSE;
            p.DataType = h.packs[i].type;
            p.u32Offset = 0;
        }
        stream->u32PackCount = (HI_U32)h.packs.size();
        stream->u32Seq = h.seq;
        std::memset(&stream->stH264Info, 0, sizeof stream->stH264Info);
        std::memset(&stream->stJpegInfo, 0, sizeof stream->stJpegInfo);
        if (IsH264(c)) {
            stream->stH264Info.u32PicBytesNum = (HI_U32)h.data.size();
            stream->stH264Info.enRefType = h.key ? BASE_IDRSLICE : BASE_PSLICE_REFBYBASE;
        } else {
            stream->stJpegInfo.u32PicBytesNum = (HI_U32)h.data.size();
        }
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN chn, VENC_STREAM_S *stream)
{
    if (!stream)
        return Err(EN_ERR_NULL_PTR);
    return WithChn(chn, [&](Chn &c) {
        std::lock_guard lk(c.lock);
        for (auto it = c.held.begin(); it != c.held.end(); ++it)
            if (it->seq == stream->u32Seq) {
                c.outBytes -= it->data.size();
                c.held.erase(it);
                return HI_SUCCESS;
            }
        return Err(EN_ERR_ILLEGAL_PARAM);
    });
}

HI_S32 HI_MPI_VENC_GetStreamBufInfo(VENC_CHN chn, VENC_STREAM_BUF_INFO_S *info)
{
    if (!info)
        return Err(EN_ERR_NULL_PTR);
    return WithChn(chn, [&](Chn &c) {
        // Packs live in per-frame buffers here; the reported size is the limit.
        info->u64PhyAddr = 0;
        info->pUserAddr = nullptr;
        info->u64BufSize = c.attr.stVencAttr.u32BufSize;
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_SendFrame(VENC_CHN chn, const VIDEO_FRAME_INFO_S *frame, HI_S32)
{
    if (!frame)
        return Err(EN_ERR_NULL_PTR);
    return WithChn(chn, [&](Chn &c) {
        {
            std::lock_guard lk(c.lock);
            if (!c.receiving)
                return Err(EN_ERR_NOT_PERM);
        }
        FramePtr f = HoldFrame(*frame);
        if (!f)
            return Err(EN_ERR_ILLEGAL_PARAM);
        Enqueue(c, f);
        return HI_SUCCESS;
    });
}

HI_S32 HI_MPI_VENC_SendFrameEx(VENC_CHN chn, const USER_FRAME_INFO_S *frame, HI_S32 milli)
{
    if (!frame)
        return Err(EN_ERR_NULL_PTR);
    return HI_MPI_VENC_SendFrame(chn, &frame->stUserFrame, milli);
}
