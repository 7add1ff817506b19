// SoC support layer, upper half: VPSS groups, bindings between modules, and
// encoder channels with their rate control.
#include "hi3516a300_comm.h"

#include <cstring>

namespace
{
HI_S32 Bind(const MPP_CHN_S &src, const MPP_CHN_S &dst, const char *label)
{
    // Passes the MPI's code through unchanged, so callers can tell failures apart; the label is
    // printed only when the bind fails.
    HI_S32 ret = HI_MPI_SYS_Bind(&src, &dst);
    if (ret != HI_SUCCESS)
        COMM_CHECK_PRT(label, ret);
    return ret;
}

HI_S32 UnBind(const MPP_CHN_S &src, const MPP_CHN_S &dst, const char *label)
{
    // Mirrors Bind: an unbind needs the same source and destination pair that was bound.
    HI_S32 ret = HI_MPI_SYS_UnBind(&src, &dst);
    if (ret != HI_SUCCESS)
        COMM_CHECK_PRT(label, ret);
    return ret;
}

// The bit-rate ceilings (kbit/s) of the variable modes by picture-size code;
// f is the encoder's frame rate, F the source rate.
HI_U32 H264VbrCeiling(HI_S32 size, HI_U32 f)
{
    // Returns the H.264 ceiling in kbit/s, and only some sizes grow with f, using integer
    // division. For example, 360P at f=30 gives 30*1024/30+2048 = 3072, while f=25 gives 25600/30
    // = 853, so 2901. Sizes not listed fall back to 2048.
    switch (size) {
    case PIC_360P: return f * 1024 / 30 + 2048;
    case PIC_720P: return 3072;
    case PIC_1080P: return 4096;
    case PIC_VGA: return 2048;
    case PIC_XGA: return 3072;
    case PIC_2592x1944: return f * 3072 / 30 + 3072;
    case PIC_3840x2160: return f * 5120 / 30 + 5120;
    case PIC_4000x3000: return f * 5120 / 30 + 10240;
    case PIC_7680x4320: return f * 5120 / 30 + 20480;
    default: return 2048;
    }
}

// MJPEG's variable mode writes this value as the target frame rate, whatever frame_rate the caller
// passed in.
constexpr HI_U32 kMjpegVbrFrameRate = 5;

HI_U32 MjpegVbrCeiling(HI_S32 size, HI_U32 F)
{
    // Scales with the source rate F, not the encoder rate, because MJPEG's variable mode sends a
    // fixed frame rate. For example, 1080P with F=30 gives 30*2048/30+8192 = 10240. Sizes not
    // listed use the 1080P slope over a 20480 base.
    switch (size) {
    case PIC_360P: return F * 1024 / 30 + 3072;
    case PIC_720P: return F * 1024 / 30 + 5120;
    case PIC_1080P: return F * 2048 / 30 + 8192;
    case PIC_VGA: return F * 1024 / 30 + 3072;
    case PIC_XGA: return F * 1024 / 30 + 5120;
    case PIC_2592x1944: return F * 3072 / 30 + 20480;
    case PIC_3840x2160: return F * 5120 / 30 + 25600;
    case PIC_4000x3000: return F * 5120 / 30 + 30720;
    case PIC_7680x4320: return F * 5120 / 30 + 40960;
    default: return F * 2048 / 30 + 20480;
    }
}
} // namespace

// ---------------------------------------------------------------- VPSS

HI_S32 HI3516A300_COMM_VPSS_Start(VPSS_GRP grp, const HI_BOOL enable[VPSS_MAX_PHY_CHN_NUM],
                                  const VPSS_GRP_ATTR_S *grp_attr,
                                  const VPSS_CHN_ATTR_S chn_attr[VPSS_MAX_PHY_CHN_NUM])
{
    // The group must exist before channel attributes can be set, and every enabled channel must be
    // set up before the group starts. A failure at any step returns HI_FAILURE and drops the MPI's
    // code, which is only printed.
    HI_S32 ret = HI_MPI_VPSS_CreateGrp(grp, grp_attr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VPSS_CreateGrp(grp:%d) failed with %#x!\n", grp, (unsigned)ret);
        return HI_FAILURE;
    }
    // Only channels marked in enable are set up. The same array should be passed to VPSS_Stop so
    // that exactly these channels are disabled.
    for (VPSS_CHN c = 0; c < VPSS_MAX_PHY_CHN_NUM; c++) {
        if (!enable[c])
            continue;
        COMM_PRT("VpssGrp = %d VpssChn = %d (%d  %d)\n", grp, c, chn_attr[c].u32Width, chn_attr[c].u32Height);
        ret = HI_MPI_VPSS_SetChnAttr(grp, c, &chn_attr[c]);
        if (ret != HI_SUCCESS) {
            COMM_PRT("HI_MPI_VPSS_SetChnAttr failed with %#x\n", (unsigned)ret);
            return HI_FAILURE;
        }
        ret = HI_MPI_VPSS_EnableChn(grp, c);
        if (ret != HI_SUCCESS) {
            COMM_PRT("HI_MPI_VPSS_EnableChn failed with %#x\n", (unsigned)ret);
            return HI_FAILURE;
        }
    }
    ret = HI_MPI_VPSS_StartGrp(grp);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VPSS_StartGrp failed with %#x\n", (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VPSS_Stop(VPSS_GRP grp, const HI_BOOL enable[VPSS_MAX_PHY_CHN_NUM])
{
    // Stop runs in reverse order: channels are disabled, then the group is stopped, then
    // destroyed. It returns at the first failure, so the later steps are skipped.
    for (VPSS_CHN c = 0; c < VPSS_MAX_PHY_CHN_NUM; c++) {
        if (!enable[c])
            continue;
        HI_S32 ret = HI_MPI_VPSS_DisableChn(grp, c);
        if (ret != HI_SUCCESS) {
            COMM_PRT("failed with %#x!\n", (unsigned)ret);
            return HI_FAILURE;
        }
    }
    HI_S32 ret = HI_MPI_VPSS_StopGrp(grp);
    if (ret != HI_SUCCESS) {
        COMM_PRT("failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    ret = HI_MPI_VPSS_DestroyGrp(grp);
    if (ret != HI_SUCCESS) {
        COMM_PRT("failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// ---------------------------------------------------------------- bindings

HI_S32 HI3516A300_COMM_VI_Bind_VPSS(VI_PIPE pipe, VI_CHN chn, VPSS_GRP grp)
{
    // The VPSS side is addressed by group as its device, with channel 0 in its channel slot.
    return Bind({HI_ID_VI, pipe, chn}, {HI_ID_VPSS, grp, 0}, "HI_MPI_SYS_Bind(VI-VPSS)");
}

HI_S32 HI3516A300_COMM_VI_UnBind_VPSS(VI_PIPE pipe, VI_CHN chn, VPSS_GRP grp)
{
    return UnBind({HI_ID_VI, pipe, chn}, {HI_ID_VPSS, grp, 0}, "HI_MPI_SYS_UnBind(VI-VPSS)");
}

HI_S32 HI3516A300_COMM_VPSS_Bind_VENC(VPSS_GRP grp, VPSS_CHN chn, VENC_CHN venc)
{
    // The encoder side is addressed with device 0 and the encoder channel number.
    return Bind({HI_ID_VPSS, grp, chn}, {HI_ID_VENC, 0, venc}, "HI_MPI_SYS_Bind(VPSS-VENC)");
}

HI_S32 HI3516A300_COMM_VPSS_UnBind_VENC(VPSS_GRP grp, VPSS_CHN chn, VENC_CHN venc)
{
    return UnBind({HI_ID_VPSS, grp, chn}, {HI_ID_VENC, 0, venc}, "HI_MPI_SYS_UnBind(VPSS-VENC)");
}

HI_S32 HI3516A300_COMM_VPSS_Bind_VPSS(VPSS_GRP grp, VPSS_CHN chn, VPSS_GRP grp2, VPSS_CHN chn2)
{
    // Chains one group's output channel into another group's channel.
    return Bind({HI_ID_VPSS, grp, chn}, {HI_ID_VPSS, grp2, chn2}, "HI_MPI_SYS_Bind(VPSS-VPSS)");
}

HI_S32 HI3516A300_COMM_VPSS_UnBind_VPSS(VPSS_GRP grp, VPSS_CHN chn, VPSS_GRP grp2, VPSS_CHN chn2)
{
    return UnBind({HI_ID_VPSS, grp, chn}, {HI_ID_VPSS, grp2, chn2}, "HI_MPI_SYS_UnBind(VPSS-VPSS)");
}

// ---------------------------------------------------------------- encoder channels

HI_S32 HI3516A300_COMM_VENC_GetGopAttr(HI_S32 gop_mode, VENC_GOP_ATTR_S *gop_attr)
{
    // Fills only the sub-struct for the chosen mode and leaves the other fields of gop_attr as
    // they were. An unknown mode writes nothing and returns HI_FAILURE.
    switch (gop_mode) {
    case VENC_GOPMODE_NORMALP:
        gop_attr->enGopMode = VENC_GOPMODE_NORMALP;
        gop_attr->stNormalP.s32IPQpDelta = 2;
        return HI_SUCCESS;
    case VENC_GOPMODE_DUALP:
        gop_attr->enGopMode = VENC_GOPMODE_DUALP;
        gop_attr->stDualP = {3, 2, 4};
        return HI_SUCCESS;
    case VENC_GOPMODE_SMARTP:
        gop_attr->enGopMode = VENC_GOPMODE_SMARTP;
        gop_attr->stSmartP = {90, 4, 2};
        return HI_SUCCESS;
    case VENC_GOPMODE_BIPREDB:
        gop_attr->enGopMode = VENC_GOPMODE_BIPREDB;
        gop_attr->stBipredB = {2, -2, 3};
        return HI_SUCCESS;
    default:
        COMM_PRT("not support the gop mode !\n");
        return HI_FAILURE;
    }
}

HI_FLOAT HI3516A300_COMM_VENC_QualityFactor(HI_U32 quality_index)
{
    static const HI_FLOAT kFactors[] = {1.5f, 1.2f, 1.0f, 0.8f, 0.6f};
    // Indices 0 to 4 map to 1.5, 1.2, 1.0, 0.8 and 0.6, so a lower index raises the variable-rate
    // ceiling; any index of 5 or more gets 1.0, the same factor as index 2.
    return quality_index < 5 ? kFactors[quality_index] : 1.0f;
}

HI_S32 HI3516A300_COMM_VENC_Creat(VENC_CHN chn, PAYLOAD_TYPE_E payload, HI_S32 size_code, HI_S32 rc_mode,
                                  HI_U32 frame_rate, HI_U32 gop, HI_U32 bitrate_kbps, HI_U32 quality_index,
                                  HI_U32 profile, HI_BOOL ref_share_buf, const VENC_GOP_ATTR_S *gop_attr)
{
    HI_FLOAT q = HI3516A300_COMM_VENC_QualityFactor(quality_index);
    SIZE_S size;
    // An unknown size code fails here, before any channel state is touched.
    if (HI3516A300_COMM_SYS_GetPicSize(size_code, &size) != HI_SUCCESS) {
        COMM_PRT("Get picture size failed! %d\n", size_code);
        return HI_FAILURE;
    }
    VI_CONFIG sensor;
    HI3516A300_COMM_VI_GetSensorInfo(&sensor);
    HI_U32 F = 30;
    // F, the source frame rate, starts at 30 and is then looked up from the first sensor's type.
    // Neither lookup's return value is checked.
    HI3516A300_COMM_VI_GetFrameRateBySensor(sensor.astViInfo[0].stSnsInfo.enSnsType, &F);

    VENC_CHN_ATTR_S attr;
    std::memset(&attr, 0, sizeof attr);
    VENC_ATTR_S &v = attr.stVencAttr;
    v.enType = payload;
    v.u32MaxPicWidth = size.u32Width;
    v.u32MaxPicHeight = size.u32Height;
    // Sizes the stream buffer at two bytes per pixel. For example, 1920x1080 gives 4147200.
    v.u32BufSize = size.u32Width * size.u32Height * 2;
    v.u32Profile = profile;
    v.bByFrame = HI_TRUE;
    v.u32PicWidth = size.u32Width;
    v.u32PicHeight = size.u32Height;
    if (payload == PT_H264)
        v.stAttrH264e.bRcnRefShareBuf = ref_share_buf;

    HI_U32 stat = 1;
    // With smart-P, the background interval is turned into a count of GOPs. For example, an
    // interval of 90 with gop 30 gives 3. A gop of 0 skips the division and keeps 1, and an
    // interval shorter than gop gives 0.
    if (gop_attr && gop_attr->enGopMode == VENC_GOPMODE_SMARTP && gop)
        stat = gop_attr->stSmartP.u32BgInterval / gop;

    // Variable bit rate does not use the configured kbit/s: its ceiling is
    // the size table's, scaled by the quality index, and MJPEG in this mode
    // always delivers 5 frames per second.
    VENC_RC_ATTR_S &rc = attr.stRcAttr;
    if (payload == PT_H264) {
        // Any rc_mode other than VENC_RC_CBR selects the variable mode.
        if (rc_mode == VENC_RC_CBR) {
            rc.enRcMode = VENC_RC_MODE_H264CBR;
            rc.stH264Cbr = {gop, stat, F, frame_rate, bitrate_kbps};
        } else {
            rc.enRcMode = VENC_RC_MODE_H264VBR;
            // The float product is truncated. For example, a 720P ceiling of 3072 at index 1 gives
            // 3072*1.2 = 3686.4, so 3686.
            HI_U32 max = (HI_U32)((HI_FLOAT)H264VbrCeiling(size_code, frame_rate) * q);
            rc.stH264Vbr = {gop, stat, F, frame_rate, max};
        }
    } else if (payload == PT_MJPEG) {
        if (rc_mode == VENC_RC_CBR) {
            rc.enRcMode = VENC_RC_MODE_MJPEGCBR;
            rc.stMjpegCbr = {stat, F, frame_rate, bitrate_kbps};
        } else {
            rc.enRcMode = VENC_RC_MODE_MJPEGVBR;
            // For example, 1080P with F=30 at index 3 gives 10240*0.8 = 8192.
            HI_U32 max = (HI_U32)((HI_FLOAT)MjpegVbrCeiling(size_code, F) * q);
            rc.stMjpegVbr = {stat, F, kMjpegVbrFrameRate, max};
        }
    } else {
        COMM_PRT("payload type %d not supported\n", payload);
        return HI_FAILURE;
    }

    if (payload == PT_H264) {
        // H.264 needs a GOP setup from the caller. This check runs before any channel is created,
        // so nothing has to be undone.
        if (!gop_attr)
            return HI_FAILURE;
        attr.stGopAttr = *gop_attr;
        // When BIPREDB is requested with profile 0, the profile is raised to 1, the main profile,
        // as the log line says.
        if (gop_attr->enGopMode == VENC_GOPMODE_BIPREDB && v.u32Profile == 0) {
            v.u32Profile = 1;
            COMM_PRT("H.264 base profile not support BIPREDB, so change profile to main profile!\n");
        }
    } else {
        // MJPEG ignores gop_attr and always uses normal-P with a QP delta of 0.
        attr.stGopAttr.enGopMode = VENC_GOPMODE_NORMALP;
        attr.stGopAttr.stNormalP.s32IPQpDelta = 0;
    }

    HI_S32 ret = HI_MPI_VENC_CreateChn(chn, &attr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VENC_CreateChn [%d] faild with %#x! ===\n", chn, (unsigned)ret);
        return ret;
    }
    // Runs after creation because it reads the channel's own attributes back from the MPI. If it
    // fails, the new channel is destroyed so that the call leaves no channel behind.
    ret = HI3516A300_COMM_VENC_CloseReEncode(chn);
    if (ret != HI_SUCCESS) {
        HI_MPI_VENC_DestroyChn(chn);
        return ret;
    }
    // The quality the variable mode aims for while bits allow.
    if (rc_mode != VENC_RC_CBR) {
        VENC_RC_PARAM_S p;
        // Failures to read or write these parameters are ignored, so the create still succeeds
        // with the MPI's defaults. For example, index 1 gives a minimum QP of 23 and a maximum
        // Qfactor of 90, and an index of 5 or more gives 26 and 85.
        if (HI_MPI_VENC_GetRcParam(chn, &p) == HI_SUCCESS) {
            static const HI_U32 kCrf[] = {20, 23, 26, 29, 32};
            static const HI_U32 kQfactor[] = {95, 90, 85, 75, 65};
            p.stParamH264Vbr.u32MinQp = quality_index < 5 ? kCrf[quality_index] : 26;
            p.stParamMjpeg.u32MaxQfactor = quality_index < 5 ? kQfactor[quality_index] : 85;
            HI_MPI_VENC_SetRcParam(chn, &p);
        }
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VENC_CloseReEncode(VENC_CHN chn)
{
    VENC_CHN_ATTR_S attr;
    if (HI_MPI_VENC_GetChnAttr(chn, &attr) != HI_SUCCESS) {
        COMM_PRT("GetChnAttr failed!\n");
        return HI_FAILURE;
    }
    VENC_RC_PARAM_S p;
    if (HI_MPI_VENC_GetRcParam(chn, &p) != HI_SUCCESS) {
        COMM_PRT("GetRcParam failed!\n");
        return HI_FAILURE;
    }
    // Only the H.264 and H.265 CBR and VBR modes have their re-encode count set to zero. Any other
    // mode, MJPEG included, returns success without writing anything.
    switch (attr.stRcAttr.enRcMode) {
    case VENC_RC_MODE_H264CBR:
        p.stParamH264Cbr.u32MaxReEncodeTimes = 0;
        break;
    case VENC_RC_MODE_H265CBR:
        p.stParamH265Cbr.u32MaxReEncodeTimes = 0;
        break;
    case VENC_RC_MODE_H264VBR:
        p.stParamH264Vbr.u32MaxReEncodeTimes = 0;
        break;
    case VENC_RC_MODE_H265VBR:
        p.stParamH265Vbr.u32MaxReEncodeTimes = 0;
        break;
    default:
        return HI_SUCCESS;
    }
    if (HI_MPI_VENC_SetRcParam(chn, &p) != HI_SUCCESS) {
        COMM_PRT("SetRcParam failed!\n");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VENC_Start(VENC_CHN chn, PAYLOAD_TYPE_E payload, HI_S32 size_code, HI_S32 rc_mode,
                                  HI_U32 frame_rate, HI_U32 gop, HI_U32 bitrate_kbps, HI_U32 quality_index,
                                  HI_U32 profile, HI_BOOL ref_share_buf, const VENC_GOP_ATTR_S *gop_attr)
{
    // Creation failures come back as HI_FAILURE, so the MPI code that Creat returned is only
    // printed.
    HI_S32 ret = HI3516A300_COMM_VENC_Creat(chn, payload, size_code, rc_mode, frame_rate, gop, bitrate_kbps,
                                            quality_index, profile, ref_share_buf, gop_attr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VENC_Creat faild with%#x! \n", (unsigned)ret);
        return HI_FAILURE;
    }
    // Frames are accepted only once receiving starts, so the channel must be created first. The
    // first member of the receive parameters is set to -1.
    VENC_RECV_PIC_PARAM_S recv{-1};
    ret = HI_MPI_VENC_StartRecvFrame(chn, &recv);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VENC_StartRecvPic faild with%#x! \n", (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VENC_Stop(VENC_CHN chn)
{
    // Receiving must stop before the channel is destroyed. If stopping fails, destroy is not
    // attempted and the channel remains.
    HI_S32 ret = HI_MPI_VENC_StopRecvFrame(chn);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", chn, (unsigned)ret);
        return HI_FAILURE;
    }
    ret = HI_MPI_VENC_DestroyChn(chn);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", chn, (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
