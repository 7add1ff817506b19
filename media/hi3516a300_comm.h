// SoC support layer over the media platform: system and video buffers, the
// image-sensor input (MIPI receiver, VI device, pipe and channel, ISP with its
// 3A libraries), VPSS groups, bindings and encoder channels, and the optional
// stream-dump and QP-map worker threads.
#pragma once
#include "hi_mpp.h"

#include <cstdio>

// The layer's own log line: "[function]-line: " on standard output.
#define COMM_PRT(fmt, ...)                                                                                   \
    do {                                                                                                     \
        std::printf("[%s]-%d: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                         \
        std::fflush(stdout);                                                                                 \
    } while (0)
// Binding and 3A failures, in red.
#define COMM_CHECK_PRT(call, ret)                                                                            \
    do {                                                                                                     \
        std::printf("\033[0;31m%s failed at %s: LINE: %d with %#x!\033[0;39m\n", call, __func__, __LINE__,   \
                    (unsigned)(ret));                                                                        \
        std::fflush(stdout);                                                                                 \
    } while (0)

// ---------------------------------------------------------------- picture sizes
enum
{
    PIC_CIF = 0,       // 352x288
    PIC_360P = 1,      // 640x360
    PIC_D1_PAL = 2,    // 720x576
    PIC_D1_NTSC = 3,   // 720x480
    PIC_720P = 4,      // 1280x720
    PIC_1080P = 5,     // 1920x1080
    PIC_VGA = 6,       // 640x480
    PIC_XGA = 7,       // 1024x768
    PIC_1280x800 = 8,
    PIC_2560x1440 = 9,
    PIC_2592x1520 = 10,
    PIC_2592x1536 = 11,
    PIC_2592x1944 = 12,
    PIC_2688x1536 = 13,
    PIC_2716x1524 = 14,
    PIC_3840x2160 = 15,
    PIC_4096x2160 = 16,
    PIC_3000x3000 = 17,
    PIC_4000x3000 = 18,
    PIC_7680x4320 = 19,
    PIC_3840x8640 = 20,
    PIC_BUTT = 21,
};

// Sensor types of the layer's catalogue: the camera's imx307, the evaluation
// board's imx335, and a camera module that delivers finished YUV pictures (its
// own ISP works them up: the pipe bypasses the SoC's ISP).
enum
{
    SONY_IMX307_MIPI_2M_30FPS_12BIT = 5,
    SONY_IMX335_MIPI_5M_30FPS_12BIT = 6,
    CAMERA_MODULE_BT1120_2M_30FPS_8BIT = 7,
};

// ---------------------------------------------------------------- VI configuration
struct VI_SNS_INFO
{
    HI_S32 enSnsType; // sensor type (5 imx307, -1 none)
    HI_S32 s32SnsId;  // sensor slot (0 or 1) the ISP registers
    HI_S32 s32BusId;  // I2C bus of the sensor library
    HI_S32 MipiDev;   // MIPI receiver device
};

struct VI_DEV_INFO
{
    VI_DEV ViDev;
    WDR_MODE_E enWDRMode;
};

struct VI_PIPE_INFO
{
    VI_PIPE aPipe[VI_MAX_PIPE_NUM]; // -1 and others out of 0..3: none
    VI_VPSS_MODE_E enMastPipeMode;
    HI_BOOL bMultiPipe;
    HI_BOOL bVcNumCfged;
    HI_BOOL bIspBypass;
    PIXEL_FORMAT_E enPixFmt;
    HI_U32 u32VCNum[VI_MAX_PIPE_NUM];
};

struct VI_CHN_INFO
{
    VI_CHN ViChn;
    PIXEL_FORMAT_E enPixFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
};

struct VI_SNAP_INFO
{
    HI_BOOL bSnap;
    HI_BOOL bDoublePipe;
    VI_PIPE VideoPipe;
    VI_PIPE SnapPipe;
    VI_VPSS_MODE_E enVideoPipeMode;
    VI_VPSS_MODE_E enSnapPipeMode;
};

struct VI_INFO
{
    VI_SNS_INFO stSnsInfo;
    VI_DEV_INFO stDevInfo;
    VI_PIPE_INFO stPipeInfo;
    VI_CHN_INFO stChnInfo;
    VI_SNAP_INFO stSnapInfo;
};

struct VI_CONFIG
{
    VI_INFO astViInfo[VI_MAX_DEV_NUM];
    HI_S32 as32WorkingViId[VI_MAX_DEV_NUM]; // entries in start order
    HI_S32 s32WorkingViNum;
};

// ---------------------------------------------------------------- system, video buffers
HI_S32 HI3516A300_COMM_SYS_GetPicSize(HI_S32 code, SIZE_S *size);
HI_S32 HI3516A300_COMM_SYS_Init(const VB_CONFIG_S *vb_config);
HI_S32 HI3516A300_COMM_SYS_Exit();

// ---------------------------------------------------------------- video input
HI_S32 HI3516A300_COMM_VI_SetParam(VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_StartVi(VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_StartMIPI(const VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_SetMipiHsMode(HI_U32 mode);
HI_S32 HI3516A300_COMM_VI_EnableMipiClock(const VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_ResetMipi(const VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_EnableSensorClock();
HI_S32 HI3516A300_COMM_VI_ResetSensor();
HI_S32 HI3516A300_COMM_VI_SetMipiAttr(const VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_UnresetMipi(const VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_UnresetSensor();
HI_U32 HI3516A300_COMM_VI_GetMipiLaneDivideMode(const VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_CreateVi(VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_CreateSingleVi(VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_StartDev(VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_BindPipeDev(VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_StartViPipe(VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_StartViChn(VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_DestroyVi(VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_DestroySingleVi(VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_StopViChn(VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_StopSingleViPipe(VI_PIPE pipe);
HI_S32 HI3516A300_COMM_VI_StopDev(VI_INFO *entry);
HI_S32 HI3516A300_COMM_VI_CreateIsp(VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_StartIsp(VI_INFO *entry);

// Attribute sets by sensor type (type 5; -1 gives the same values).
HI_S32 HI3516A300_COMM_VI_GetComboAttrBySns(HI_S32 sns_type, HI_U32 mipi_dev, HI_U8 attr[MIPI_COMBO_ATTR_SIZE]);
HI_S32 HI3516A300_COMM_VI_GetDevAttrBySns(HI_S32 sns_type, VI_DEV_ATTR_S *attr);
HI_S32 HI3516A300_COMM_VI_GetPipeAttrBySns(HI_S32 sns_type, VI_PIPE_ATTR_S *attr);
HI_S32 HI3516A300_COMM_VI_GetChnAttrBySns(HI_S32 sns_type, VI_CHN_ATTR_S *attr);
HI_S32 HI3516A300_COMM_ISP_GetIspAttrBySns(HI_S32 sns_type, ISP_PUB_ATTR_S *attr);
HI_S32 HI3516A300_COMM_VI_GetSensorInfo(VI_CONFIG *cfg);
HI_S32 HI3516A300_COMM_VI_GetFrameRateBySensor(HI_S32 sns_type, HI_U32 *rate);

// ---------------------------------------------------------------- ISP
HI_S32 HI3516A300_COMM_ISP_Run(VI_PIPE pipe);
HI_VOID HI3516A300_COMM_ISP_Stop(VI_PIPE pipe);
HI_S32 HI3516A300_COMM_ISP_Sensor_Regiter_callback(VI_PIPE pipe, HI_U32 sensor_id);
HI_S32 HI3516A300_COMM_ISP_Sensor_UnRegiter_callback(VI_PIPE pipe);
HI_S32 HI3516A300_COMM_ISP_BindSns(VI_PIPE pipe, HI_U32 sensor_id, HI_S32 sensor_type, HI_S8 bus);
HI_S32 HI3516A300_COMM_ISP_Aelib_Callback(VI_PIPE pipe);
HI_S32 HI3516A300_COMM_ISP_Aelib_UnCallback(VI_PIPE pipe);
HI_S32 HI3516A300_COMM_ISP_Awblib_Callback(VI_PIPE pipe);
HI_S32 HI3516A300_COMM_ISP_Awblib_UnCallback(VI_PIPE pipe);
const ISP_SNS_OBJ_S *HI3516A300_COMM_ISP_GetSnsObj();
// True while the pipe's ISP thread runs (for tests and diagnostics).
bool HI3516A300_COMM_ISP_Running(VI_PIPE pipe);
HI_S32 isp_set_manual_exposure(VI_PIPE pipe, HI_S32 flag, HI_U32 value);

// ---------------------------------------------------------------- VPSS, bindings
HI_S32 HI3516A300_COMM_VPSS_Start(VPSS_GRP grp, const HI_BOOL enable[VPSS_MAX_PHY_CHN_NUM],
                                  const VPSS_GRP_ATTR_S *grp_attr,
                                  const VPSS_CHN_ATTR_S chn_attr[VPSS_MAX_PHY_CHN_NUM]);
HI_S32 HI3516A300_COMM_VPSS_Stop(VPSS_GRP grp, const HI_BOOL enable[VPSS_MAX_PHY_CHN_NUM]);
HI_S32 HI3516A300_COMM_VI_Bind_VPSS(VI_PIPE pipe, VI_CHN chn, VPSS_GRP grp);
HI_S32 HI3516A300_COMM_VI_UnBind_VPSS(VI_PIPE pipe, VI_CHN chn, VPSS_GRP grp);
HI_S32 HI3516A300_COMM_VPSS_Bind_VENC(VPSS_GRP grp, VPSS_CHN chn, VENC_CHN venc);
HI_S32 HI3516A300_COMM_VPSS_UnBind_VENC(VPSS_GRP grp, VPSS_CHN chn, VENC_CHN venc);
HI_S32 HI3516A300_COMM_VPSS_Bind_VPSS(VPSS_GRP grp, VPSS_CHN chn, VPSS_GRP grp2, VPSS_CHN chn2);
HI_S32 HI3516A300_COMM_VPSS_UnBind_VPSS(VPSS_GRP grp, VPSS_CHN chn, VPSS_GRP grp2, VPSS_CHN chn2);

// ---------------------------------------------------------------- encoder channels
enum
{
    VENC_RC_CBR = 0, // rate-mode argument: constant bit rate
    VENC_RC_VBR = 1, // variable bit rate
};

HI_S32 HI3516A300_COMM_VENC_GetGopAttr(HI_S32 gop_mode, VENC_GOP_ATTR_S *gop_attr);
// The variable-bit-rate quality factor of a quality index (0..4; others 1.0).
HI_FLOAT HI3516A300_COMM_VENC_QualityFactor(HI_U32 quality_index);
HI_S32 HI3516A300_COMM_VENC_Creat(VENC_CHN chn, PAYLOAD_TYPE_E payload, HI_S32 size_code, HI_S32 rc_mode,
                                  HI_U32 frame_rate, HI_U32 gop, HI_U32 bitrate_kbps, HI_U32 quality_index,
                                  HI_U32 profile, HI_BOOL ref_share_buf, const VENC_GOP_ATTR_S *gop_attr);
HI_S32 HI3516A300_COMM_VENC_Start(VENC_CHN chn, PAYLOAD_TYPE_E payload, HI_S32 size_code, HI_S32 rc_mode,
                                  HI_U32 frame_rate, HI_U32 gop, HI_U32 bitrate_kbps, HI_U32 quality_index,
                                  HI_U32 profile, HI_BOOL ref_share_buf, const VENC_GOP_ATTR_S *gop_attr);
HI_S32 HI3516A300_COMM_VENC_CloseReEncode(VENC_CHN chn);
HI_S32 HI3516A300_COMM_VENC_Stop(VENC_CHN chn);

// ---------------------------------------------------------------- stream dump and QP-map feeder
HI_S32 HI3516A300_COMM_VENC_GetFilePostfix(PAYLOAD_TYPE_E payload, char *suffix);
HI_S32 HI3516A300_COMM_VENC_SaveStream(FILE *fd, const VENC_STREAM_S *stream);
HI_S32 HI3516A300_COMM_VENC_StartGetStream(const VENC_CHN chn_list[], HI_S32 count);
HI_S32 HI3516A300_COMM_VENC_StartGetStream_Svc_t(HI_S32 count);
HI_S32 HI3516A300_COMM_VENC_StopGetStream();
HI_S32 HI3516A300_COMM_VENC_QpmapSendFrame(VPSS_GRP grp, VPSS_CHN chn, const VENC_CHN chn_list[], HI_S32 count,
                                           HI_U32 width, HI_U32 height);
HI_S32 HI3516A300_COMM_VENC_StopSendQpmapFrame();
