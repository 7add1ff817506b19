// Media bring-up: decides the shape of the SoC pipeline and turns an encoder
// channel's settings into the support layer's encoder parameters.
#include "hi_api.h"
#include "hi3516a300_comm.h"
#include "model_property.h"
#include "qx_log.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <vector>

namespace
{
// One slot per encoder channel, written by hi_video_encoder_params_set and read by hi_venc_start
// and hi_venc_get_stream (for the codec).
HI_VENC_PARAMS gParams[HI_VENC_CHANNELS];

constexpr HI_S32 kImx307 = 0x10001002;
constexpr HI_S32 kImx335 = 0x10001001;

// The VPSS layout shared by start and exit: channel 0 enabled in every group.
constexpr HI_BOOL kChnEnable[VPSS_MAX_PHY_CHN_NUM] = {HI_TRUE, HI_FALSE, HI_FALSE};

void FillViConfig(VI_CONFIG *cfg)
{
    std::memset(cfg, 0, sizeof *cfg);
    VI_INFO &e = cfg->astViInfo[0];
    // The sensor type may be -1 when no sensor or camera module is found; it is passed on as is.
    e.stSnsInfo.enSnsType = hi_get_sns_type();
    e.stSnsInfo.s32SnsId = 0;
    e.stSnsInfo.s32BusId = 0;
    e.stSnsInfo.MipiDev = 0;
    e.stDevInfo.ViDev = 0;
    e.stDevInfo.enWDRMode = WDR_MODE_NONE;
    e.stPipeInfo.aPipe[0] = 0;
    // Only pipe 0 is used; -1 marks the other three pipes as unused.
    e.stPipeInfo.aPipe[1] = e.stPipeInfo.aPipe[2] = e.stPipeInfo.aPipe[3] = -1;
    e.stPipeInfo.enMastPipeMode = VI_OFFLINE_VPSS_OFFLINE;
    e.stChnInfo.ViChn = 0;
    e.stChnInfo.enPixFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    e.stChnInfo.enDynamicRange = DYNAMIC_RANGE_SDR8;
    e.stChnInfo.enVideoFormat = VIDEO_FORMAT_LINEAR;
    e.stChnInfo.enCompressMode = COMPRESS_MODE_NONE;
    cfg->as32WorkingViId[0] = 0;
    cfg->s32WorkingViNum = 1;
}

// Group and channel attributes of every VPSS group; false when the picture
// size is unknown (code in *err).
bool FillVpss(VPSS_GRP_ATTR_S *grp, VPSS_CHN_ATTR_S chn[VPSS_MAX_PHY_CHN_NUM], HI_S32 *err)
{
    std::memset(grp, 0, sizeof *grp);
    // The group accepts input up to 3840 x 3840, while every channel below outputs the PIC_1080P
    // size.
    grp->u32MaxW = 3840;
    grp->u32MaxH = 3840;
    grp->enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    grp->enDynamicRange = DYNAMIC_RANGE_SDR8;
    grp->stFrameRate = {-1, -1};
    grp->bNrEn = HI_TRUE;
    for (int c = 0; c < VPSS_MAX_PHY_CHN_NUM; c++) {
        SIZE_S size;
        HI_S32 ret = HI3516A300_COMM_SYS_GetPicSize(PIC_1080P, &size);
        if (ret != HI_SUCCESS) {
            LOG_ERR("HI3516A300_COMM_SYS_GetPicSize failed!");
            *err = ret;
            return false;
        }
        std::memset(&chn[c], 0, sizeof chn[c]);
        chn[c].enChnMode = VPSS_CHN_MODE_USER;
        chn[c].u32Width = size.u32Width;
        chn[c].u32Height = size.u32Height;
        chn[c].enVideoFormat = VIDEO_FORMAT_LINEAR;
        chn[c].enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        chn[c].enDynamicRange = DYNAMIC_RANGE_SDR8;
        chn[c].enCompressMode = COMPRESS_MODE_NONE;
        chn[c].stFrameRate = {-1, -1};
        chn[c].bMirror = HI_FALSE;
        chn[c].bFlip = HI_FALSE;
        // A depth of 2 lets each channel keep pictures for user reads as well as feeding bound
        // encoders.
        chn[c].u32Depth = 2;
    }
    return true;
}
} // namespace

int hi_get_sns_type()
{
    const IMAGE_SENSOR_PROPERTY *s = get_image_sensor_property();
    if (!s) {
        const VIDEO_INPUT *in = get_model_video_input(0);
        // With no image sensor, a camera module present on input 0 gives the BT.1120 type;
        // anything else gives -1.
        return in && in->present && in->type == VIDEO_INPUT_CAM_MODULE ? CAMERA_MODULE_BT1120_2M_30FPS_8BIT : -1;
    }
    if (s->id == kImx307)
        return SONY_IMX307_MIPI_2M_30FPS_12BIT;
    if (s->id == kImx335)
        return SONY_IMX335_MIPI_5M_30FPS_12BIT; // the evaluation board's sensor
    // A sensor with an id other than the two known ones also gives -1.
    return -1;
}

int hi_pic_size_code(int w, int h)
{
    // 1920 x 1088 is taken as PIC_1080P ahead of the table scan; every other size needs an exact
    // match in the table, else -1.
    if (w == 1920 && h == 1088)
        return PIC_1080P;
    for (int code = 0; code < PIC_BUTT; code++) {
        SIZE_S s;
        HI3516A300_COMM_SYS_GetPicSize(code, &s);
        if ((int)s.u32Width == w && (int)s.u32Height == h)
            return code;
    }
    return -1;
}

int hi_sys_init()
{
    VB_CONFIG_S vb;
    std::memset(&vb, 0, sizeof vb);
    for (int i = 0; i < 2; i++) {
        SIZE_S size;
        if (HI3516A300_COMM_SYS_GetPicSize(PIC_1080P, &size) != HI_SUCCESS) {
            LOG_ERR("HI3516A300_COMM_SYS_GetPicSize error");
            return -1;
        }
        // Semi-planar YVU 4:2:0: width rounded to 32, times half the lines, times 3.
        vb.astCommPool[i].u64BlkSize = (HI_U64)((size.u32Width + 31) / 32 * 32) * ((size.u32Height + 1) / 2) * 3;
        // Both pools are alike: 64 blocks each; for 1920 x 1080 a block is 1920 * 540 * 3 =
        // 3,110,400 bytes.
        vb.astCommPool[i].u32BlkCnt = 64;
    }
    vb.u32MaxPoolCnt = 2;
    if (HI3516A300_COMM_SYS_Init(&vb) != HI_SUCCESS) {
        LOG_ERR("HI3516A300_COMM_SYS_Init error");
        return -1;
    }
    return 0;
}

int hi_vi_init()
{
    VI_CONFIG cfg;
    FillViConfig(&cfg);
    HI_S32 ret = HI3516A300_COMM_VI_SetParam(&cfg);
    if (ret != HI_SUCCESS) {
        LOG_ERR("HI3516A300_COMM_VI_SetParam failed with %d!", ret);
        return ret;
    }
    const IMAGE_SENSOR_PROPERTY *sensor = get_image_sensor_property();
    // A camera module takes this path only when no image sensor property exists, so the ISP steps
    // below are skipped for it.
    if (!sensor && cfg.astViInfo[0].stSnsInfo.enSnsType == CAMERA_MODULE_BT1120_2M_30FPS_8BIT) {
        // A camera module: its pictures need no ISP statistics here.
        ret = HI3516A300_COMM_VI_StartVi(&cfg);
        if (ret != HI_SUCCESS)
            LOG_ERR("HI3516A300_COMM_VI_StartVi failed with %d!", ret);
        return ret;
    }
    // With neither a sensor nor a camera module, VI is not started but 0 is returned.
    if (!sensor) {
        LOG_ERR("image sensor not found");
        return 0;
    }
    ISP_CTRL_PARAM_S ctrl;
    ret = HI_MPI_ISP_GetCtrlParam(0, &ctrl);
    if (ret != HI_SUCCESS) {
        LOG_ERR("HI_MPI_ISP_GetCtrlParam failed with %d!", ret);
        return ret;
    }
    // Integer division: a 60 fps sensor gives 2 and a 30 fps one gives 1, while one below 30 fps
    // gives 0.
    ctrl.u32StatIntvl = (HI_U32)(sensor->max_fps / 30);
    ret = HI_MPI_ISP_SetCtrlParam(0, &ctrl);
    if (ret != HI_SUCCESS) {
        LOG_ERR("HI_MPI_ISP_SetCtrlParam failed with %d!", ret);
        return ret;
    }
    ret = HI3516A300_COMM_VI_StartVi(&cfg);
    if (ret != HI_SUCCESS)
        LOG_ERR("HI3516A300_COMM_VI_StartVi failed with %d!", ret);
    return ret;
}

int hi_vpss_init()
{
    // Groups are started in order and the first failure returns its code; groups already started
    // stay started.
    for (VPSS_GRP g = 0; g < HI_VPSS_GROUPS; g++) {
        VPSS_GRP_ATTR_S grp;
        VPSS_CHN_ATTR_S chn[VPSS_MAX_PHY_CHN_NUM];
        HI_S32 err = 0;
        if (!FillVpss(&grp, chn, &err))
            return err;
        HI_S32 ret = HI3516A300_COMM_VPSS_Start(g, kChnEnable, &grp, chn);
        if (ret != HI_SUCCESS) {
            LOG_ERR("start VPSS fail for %#x!", (unsigned)ret);
            return ret;
        }
    }
    return 0;
}

int hi_vpss_exit()
{
    // Stop results are ignored, so this always returns 0.
    for (VPSS_GRP g = 0; g < HI_VPSS_GROUPS; g++)
        HI3516A300_COMM_VPSS_Stop(g, kChnEnable);
    return 0;
}

int hi_vi_bind_vpss()
{
    HI_S32 ret = HI3516A300_COMM_VI_Bind_VPSS(0, 0, 0);
    if (ret != HI_SUCCESS) {
        LOG_ERR("VI Bind VPSS err for %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

int hi_vi_unbind_vpss()
{
    if (HI3516A300_COMM_VI_UnBind_VPSS(0, 0, 0) != HI_SUCCESS) {
        LOG_ERR("HI3516A300_COMM_VI_UnBind_VPSS(0)");
        return -1;
    }
    return 0;
}

int hi_sys_exit() { return HI3516A300_COMM_SYS_Exit(); }

int hi_video_encoder_params_set(int channel, const HI_VENC_PARAMS *params)
{
    // Rejects channels outside 0 to HI_VENC_CHANNELS-1 and a null params.
    if (channel < 0 || channel >= HI_VENC_CHANNELS || !params)
        return -1; // only channels 0 and 1 have a slot
    gParams[channel] = *params;
    return 0;
}

bool hi_video_encoder_params_get(int channel, HI_VENC_PARAMS *params)
{
    if (channel < 0 || channel >= HI_VENC_CHANNELS || !params)
        return false;
    *params = gParams[channel];
    return true;
}

int hi_venc_start(int channel)
{
    LOG_INFO("About to start VencChn=%d", channel);
    // Only encoder channels 0 and 1 are started here, whatever their stored parameters.
    if (channel < 0 || channel > 1)
        return -1;
    VENC_GOP_ATTR_S gop;
    HI_S32 ret = HI3516A300_COMM_VENC_GetGopAttr(VENC_GOPMODE_NORMALP, &gop);
    if (ret != HI_SUCCESS) {
        LOG_ERR("Venc Get GopAttr for %#x!", (unsigned)ret);
        return -1;
    }
    const HI_VENC_PARAMS &p = gParams[channel];
    PAYLOAD_TYPE_E payload;
    HI_U32 profile = 0;
    if (p.codec == 0) {
        payload = PT_H264;
        // Profiles 1 and 2 pass through; any other value falls back to 0.
        profile = (p.profile == 1 || p.profile == 2) ? (HI_U32)p.profile : 0;
    } else if (p.codec == 1) {
        payload = PT_MJPEG;
    } else {
        LOG_ERR("Invalid encode type");
        return -1;
    }
    // A size matching no picture size code gives -1, which is passed on to
    // HI3516A300_COMM_VENC_Start.
    int size = hi_pic_size_code(p.width, p.height);
    if (p.rate_mode != 0 && p.rate_mode != 1) {
        LOG_ERR("Invalid rate mode");
        return -1;
    }
    ret = HI3516A300_COMM_VENC_Start(channel, payload, size, p.rate_mode, (HI_U32)p.frame_rate, (HI_U32)p.gop,
                                     (HI_U32)p.bitrate, (HI_U32)p.quality, profile, HI_FALSE, &gop);
    if (ret != HI_SUCCESS) {
        LOG_ERR("Venc Start failed for %#x!  channel_id = %d", (unsigned)ret, channel);
        return -1;
    }
    return 0;
}

// Channels 1 and 3 use group 6, channels 0 and 2 group 5, so snapshot channel 2 shares encoder 0's
// group and 3 shares encoder 1's.
static int VpssGroupOf(unsigned channel) { return channel == 1 || channel == 3 ? 6 : 5; }

int hi_vpss_bind_venc(unsigned channel)
{
    if (channel >= 4) {
        LOG_ERR("Ooops!!!  NOT Supported Encoder Channel (%d) ", channel);
        return -1;
    }
    int grp = VpssGroupOf(channel);
    LOG_INFO("About to Bind VpssGrp=%d, VpssChn=%d, VencChn=%d", grp, 0, channel);
    HI_S32 ret = HI3516A300_COMM_VPSS_Bind_VENC(grp, 0, (VENC_CHN)channel);
    if (ret != HI_SUCCESS) {
        LOG_ERR("HI3516A300_COMM_VPSS_Bind_VENC failed with %#x", (unsigned)ret);
        return -1;
    }
    return 0;
}

int hi_vpss_unbind_venc(unsigned channel)
{
    if (channel >= 4) {
        LOG_ERR("Ooops!!!  NOT Supported Encoder Channel (%d) ", channel);
        return -1;
    }
    int grp = VpssGroupOf(channel);
    LOG_INFO("About to unbind VpssGrp=%d, VpssChn=%d, VencChn=%d", grp, 0, channel);
    if (HI3516A300_COMM_VPSS_UnBind_VENC(grp, 0, (VENC_CHN)channel) != HI_SUCCESS) {
        LOG_ERR("HI3516A300_COMM_VPSS_UnBind_VENC(%d)", channel);
        return -1;
    }
    return 0;
}

int hi_venc_stop(int channel)
{
    LOG_INFO("About to stop VencChn=%d", channel);
    if (HI3516A300_COMM_VENC_Stop(channel) != HI_SUCCESS) {
        LOG_ERR("HI3516A300_COMM_VENC_Stop(%d)", channel);
        return -1;
    }
    return 0;
}

int hi_venc_request_idr(int channel)
{
    HI_S32 ret = HI_MPI_VENC_RequestIDR(channel, HI_TRUE);
    // A channel that does not exist gives -1 without a log line.
    if (ret == MPP_DEF_ERR(HI_ID_VENC, EN_ERR_UNEXIST))
        return -1; // not started: its first picture is an IDR picture anyway
    if (ret != HI_SUCCESS) {
        LOG_ERR("HI_MPI_VENC_RequestIDR(%d) = 0x%x", channel, (unsigned)ret);
        return -1;
    }
    return 0;
}

int hi_venc_get_fd(int channel)
{
    HI_S32 fd = HI_MPI_VENC_GetFd(channel);
    // Both failure kinds give -1; only the log level tells a missing channel from other errors.
    if (fd == MPP_DEF_ERR(HI_ID_VENC, EN_ERR_UNEXIST)) {
        // Not started (yet, or no more): the data thread asks again.
        LOG_WARN("HI_MPI_VENC_GetFd(%d) = 0x%x", channel, (unsigned)fd);
        return -1;
    }
    if (fd < 0) {
        LOG_ERR("HI_MPI_VENC_GetFd(%d) = 0x%x", channel, (unsigned)fd);
        return -1;
    }
    return fd;
}

int hi_venc_get_stream(int channel, char **data, int *not_key, uint32_t *ts90k)
{
    *data = nullptr;
    // *data is cleared before any check, so a caller sees null on every failure and when there is
    // nothing to copy.
    if (channel < 0 || channel >= HI_VENC_CHANNELS)
        return -1;
    VENC_CHN_STATUS_S st;
    HI_S32 ret = HI_MPI_VENC_QueryStatus(channel, &st);
    if (ret != HI_SUCCESS) {
        LOG_ERR("HI_MPI_VENC_QueryStatus(%d) = 0x%x", channel, (unsigned)ret);
        return -1;
    }
    // No packs pending gives 0 bytes with *data null.
    if (st.u32CurPacks == 0) {
        LOG_INFO("Current  frame is NULL!");
        return 0;
    }
    VENC_STREAM_S stream;
    std::memset(&stream, 0, sizeof stream);
    stream.pstPack = static_cast<VENC_PACK_S *>(std::calloc(st.u32CurPacks, sizeof(VENC_PACK_S)));
    if (!stream.pstPack) {
        LOG_ERR("malloc stream pack failed!");
        return -1;
    }
    stream.u32PackCount = st.u32CurPacks;
    ret = HI_MPI_VENC_GetStream(channel, &stream, 1);
    if (ret != HI_SUCCESS) {
        LOG_ERR("HI_MPI_VENC_GetStream(%d) = 0x%x", channel, (unsigned)ret);
        std::free(stream.pstPack);
        return -1;
    }
    // First pass sums the payload bytes so one buffer can hold the whole picture; the second
    // copies each pack's bytes from its offset in order.
    size_t total = 0;
    for (HI_U32 i = 0; i < stream.u32PackCount; i++)
        if (stream.pstPack[i].u32Len > stream.pstPack[i].u32Offset)
            total += stream.pstPack[i].u32Len - stream.pstPack[i].u32Offset;
    char *buf = nullptr;
    // A total of 0 allocates nothing; the stream is still released and 0 is returned.
    if (total > 0) {
        buf = static_cast<char *>(std::malloc(total));
        if (!buf) {
            LOG_ERR("malloc data buffer failed!");
            HI_MPI_VENC_ReleaseStream(channel, &stream);
            std::free(stream.pstPack);
            return -1;
        }
        size_t off = 0;
        for (HI_U32 i = 0; i < stream.u32PackCount; i++) {
            const VENC_PACK_S &p = stream.pstPack[i];
            if (p.u32Len > p.u32Offset) {
                std::memcpy(buf + off, p.pu8Addr + p.u32Offset, p.u32Len - p.u32Offset);
                off += p.u32Len - p.u32Offset;
            }
        }
    }
    if (not_key)
        *not_key = gParams[channel].codec == 0 && stream.stH264Info.enRefType != BASE_IDRSLICE ? 1 : 0;
    if (ts90k)
        *ts90k = stream.u32PackCount ? (uint32_t)(stream.pstPack[0].u64PTS * 9 / 100) : 0;
    HI_MPI_VENC_ReleaseStream(channel, &stream);
    std::free(stream.pstPack);
    *data = buf;
    return (int)total;
}

namespace
{
// JPEG channels of the snapshots: 2 beside encoder 0, 3 beside encoder 1 (the
// VPSS binding of hi_vpss_bind_venc gives them the same picture).
constexpr VENC_CHN kSnapChnBase = 2;

// Snapshots of one stream are taken one round at a time; every request made
// before a round starts gets that round's picture, so requests arriving
// together cost one picture.
struct SnapRounds
{
    std::mutex lock;
    std::condition_variable done_cond;
    // busy marks a round under way; started counts rounds begun and done the last round finished,
    // so done == started when idle.
    bool busy = false;
    uint64_t started = 0, done = 0;
    std::vector<char> picture; // of the last round done
    int result = 0;            // its byte count, 0 or -1
};
SnapRounds gSnapRounds[HI_VENC_CHANNELS];

// A JPEG channel of w x h that keeps every picture it is given (its rate is
// one picture a second): a picture averages at most about 600 KiB, and the
// quality floor keeps it sharp.
HI_S32 CreateSnapChannel(VENC_CHN chn, HI_U32 w, HI_U32 h)
{
    constexpr HI_U32 kFps = 1;
    VENC_CHN_ATTR_S attr;
    std::memset(&attr, 0, sizeof attr);
    VENC_ATTR_S &v = attr.stVencAttr;
    v.enType = PT_MJPEG;
    v.u32MaxPicWidth = v.u32PicWidth = w;
    v.u32MaxPicHeight = v.u32PicHeight = h;
    // The stream buffer is twice the pixel count, e.g. 1920 x 1080 gives 4,147,200 bytes.
    v.u32BufSize = w * h * 2;
    v.bByFrame = HI_TRUE;
    attr.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGVBR;
    attr.stRcAttr.stMjpegVbr = {4, kFps, kFps, 5000};
    attr.stGopAttr.enGopMode = VENC_GOPMODE_NORMALP;
    HI_S32 ret = HI_MPI_VENC_CreateChn(chn, &attr);
    if (ret != HI_SUCCESS)
        return ret;
    VENC_RC_PARAM_S p;
    // The quality ceiling is set only when the rate parameters can be read; a failed set is
    // ignored and the channel is still used.
    if (HI_MPI_VENC_GetRcParam(chn, &p) == HI_SUCCESS) {
        p.stParamMjpeg.u32MaxQfactor = 90;
        HI_MPI_VENC_SetRcParam(chn, &p);
    }
    return HI_SUCCESS;
}

// Waits for the channel's one picture and copies it out.
int FetchSnapPicture(VENC_CHN chn, int wait_ms, char **data)
{
    HI_S32 fd = HI_MPI_VENC_GetFd(chn);
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLIN, 0};
    // The deadline is fixed once, so polls cut short by EINTR resume with the time left and do not
    // extend the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        int r = poll(&p, 1, left.count() > 0 ? (int)left.count() : 0);
        if (r > 0)
            break;
        // A timeout, or any poll error other than EINTR, gives 0 (no picture) rather than -1.
        if (r == 0 || errno != EINTR)
            return 0;
    }
    VENC_PACK_S pack;
    VENC_STREAM_S stream;
    std::memset(&stream, 0, sizeof stream);
    stream.pstPack = &pack;
    stream.u32PackCount = 1;
    // poll reported data ready, so the get does not wait; the picture must come as exactly one
    // pack with a nonzero payload.
    if (HI_MPI_VENC_GetStream(chn, &stream, 0) != HI_SUCCESS || stream.u32PackCount != 1 ||
        pack.u32Len <= pack.u32Offset)
        return -1;
    size_t n = pack.u32Len - pack.u32Offset;
    char *buf = static_cast<char *>(std::malloc(n));
    if (buf)
        std::memcpy(buf, pack.pu8Addr + pack.u32Offset, n);
    HI_MPI_VENC_ReleaseStream(chn, &stream);
    if (!buf) {
        LOG_ERR("malloc data buffer failed!");
        return -1;
    }
    *data = buf;
    return (int)n;
}

// One picture of the running encoder's size through the stream's JPEG channel.
int TakeSnapshot(int stream, int wait_ms, char **data)
{
    // The size of the running encoder (not of stored parameters that it has not taken yet).
    VENC_CHN_ATTR_S live;
    // The snapshot takes the encoder's current width and height; it fails if that encoder does not
    // exist.
    if (HI_MPI_VENC_GetChnAttr(stream, &live) != HI_SUCCESS)
        return -1;
    VENC_CHN chn = kSnapChnBase + stream;
    HI_S32 ret = CreateSnapChannel(chn, live.stVencAttr.u32PicWidth, live.stVencAttr.u32PicHeight);
    if (ret != HI_SUCCESS) {
        LOG_ERR("snapshot channel %d: HI_MPI_VENC_CreateChn = %#x", chn, (unsigned)ret);
        return -1;
    }
    int n = -1;
    // The channel is set to receive one picture; it is bound to the VPSS group only after that,
    // and unbound as soon as the fetch ends.
    VENC_RECV_PIC_PARAM_S recv{1};
    if ((ret = HI_MPI_VENC_StartRecvFrame(chn, &recv)) != HI_SUCCESS)
        LOG_ERR("snapshot channel %d: HI_MPI_VENC_StartRecvFrame = %#x", chn, (unsigned)ret);
    else if (hi_vpss_bind_venc((unsigned)chn) == 0) {
        n = FetchSnapPicture(chn, wait_ms, data);
        hi_vpss_unbind_venc((unsigned)chn);
    }
    // Stop and destroy run on every path after creation, so the next snapshot can create the
    // channel again.
    HI_MPI_VENC_StopRecvFrame(chn);
    HI_MPI_VENC_DestroyChn(chn);
    return n;
}

// A copy of the last round's picture (its result when it has none).
int CopyRoundPicture(const SnapRounds &r, char **data)
{
    // A round result of 0 or -1 is returned as is with *data left null.
    if (r.result <= 0)
        return r.result;
    char *copy = static_cast<char *>(std::malloc(r.picture.size()));
    if (!copy)
        return -1;
    std::memcpy(copy, r.picture.data(), r.picture.size());
    *data = copy;
    return r.result;
}
} // namespace

int hi_venc_snapshot(int stream, int wait_ms, char **data)
{
    *data = nullptr;
    if (stream < 0 || stream >= HI_VENC_CHANNELS)
        return -1;
    SnapRounds &r = gSnapRounds[stream];
    // A round in progress began before this request: wait for the next one,
    // that is, for at most two rounds.
    auto deadline = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(wait_ms);
    std::unique_lock lk(r.lock);
    // want is the first round that starts after this request. With started = done = 3 the request
    // runs round 4 itself; arriving while round 4 runs, it wants round 5.
    const uint64_t want = r.started + 1;
    for (;;) {
        if (r.done >= want)
            return CopyRoundPicture(r, data);
        // No round is running and none has served this request yet, so this caller starts one,
        // does the work without the lock and keeps the fresh buffer as its own result.
        if (!r.busy) {
            r.busy = true;
            r.started++;
            lk.unlock();
            int n = TakeSnapshot(stream, wait_ms, data);
            lk.lock();
            r.result = n;
            // Waiters get copies of this stored picture; a result of 0 or -1 leaves it empty.
            r.picture.assign(*data, *data + (n > 0 ? n : 0));
            r.done = r.started;
            r.busy = false;
            r.done_cond.notify_all();
            return n;
        }
        // Wakeups before the deadline loop back to check done; a timeout gives 0 unless the wanted
        // round finished meanwhile.
        if (r.done_cond.wait_until(lk, deadline) == std::cv_status::timeout && r.done < want)
            return 0;
    }
}
