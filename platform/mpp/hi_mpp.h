// Stand-in for the SoC media platform on machines without it: the system,
// video-buffer, video-input/ISP, VPSS, encoder and IVE calls the camera's
// media code makes. Frames live in ordinary memory (a buffer block per frame,
// handed on by reference), VPSS channels scale with libswscale and encoder
// channels really encode with libavcodec (H.264 through libx264, MJPEG).
//
// The record layouts are our own; only the values the camera sets matter.
// Physical addresses are the blocks' virtual addresses on these machines.
#pragma once
#include <cstddef>
#include <cstdint>

typedef int8_t HI_S8;
typedef uint8_t HI_U8;
typedef int16_t HI_S16;
typedef uint16_t HI_U16;
typedef int32_t HI_S32;
typedef uint32_t HI_U32;
typedef int64_t HI_S64;
typedef uint64_t HI_U64;
typedef char HI_CHAR;
typedef float HI_FLOAT;
typedef double HI_DOUBLE;
typedef void HI_VOID;
typedef enum { HI_FALSE = 0, HI_TRUE = 1 } HI_BOOL;

#define HI_SUCCESS 0
#define HI_FAILURE (-1)
#define HI_NULL nullptr

// ---------------------------------------------------------------- modules, errors
typedef enum {
    HI_ID_SYS = 2,
    HI_ID_VB = 3,
    HI_ID_VPSS = 7,
    HI_ID_VENC = 8,
    HI_ID_IVE = 13,
    HI_ID_VI = 16,
    HI_ID_VO = 17,
    HI_ID_ISP = 24,
} MOD_ID_E;

typedef enum {
    EN_ERR_INVALID_DEVID = 1,
    EN_ERR_INVALID_CHNID = 2,
    EN_ERR_ILLEGAL_PARAM = 3,
    EN_ERR_EXIST = 4,
    EN_ERR_UNEXIST = 5,
    EN_ERR_NULL_PTR = 6,
    EN_ERR_NOT_CONFIG = 7,
    EN_ERR_NOT_SUPPORT = 8,
    EN_ERR_NOT_PERM = 9,
    EN_ERR_NOMEM = 12,
    EN_ERR_NOBUF = 13,
    EN_ERR_BUF_EMPTY = 14,
    EN_ERR_BUF_FULL = 15,
    EN_ERR_SYS_NOTREADY = 16,
    EN_ERR_BUSY = 18,
} MPP_ERR_CODE_E;

// 0xA0000000 | module << 16 | level (error) << 13 | code
constexpr HI_S32 MPP_DEF_ERR(MOD_ID_E mod, MPP_ERR_CODE_E code)
{
    return (HI_S32)(0xA0000000u | ((HI_U32)mod << 16) | (4u << 13) | (HI_U32)code);
}

typedef struct {
    MOD_ID_E enModId;
    HI_S32 s32DevId;
    HI_S32 s32ChnId;
} MPP_CHN_S;

typedef struct {
    HI_U32 u32Width;
    HI_U32 u32Height;
} SIZE_S;

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
    HI_U32 u32Width;
    HI_U32 u32Height;
} RECT_S;

typedef struct {
    HI_S32 s32SrcFrameRate; // -1: no frame-rate control
    HI_S32 s32DstFrameRate;
} FRAME_RATE_CTRL_S;

typedef enum {
    PIXEL_FORMAT_RGB_BAYER_8BPP = 17,
    PIXEL_FORMAT_RGB_BAYER_10BPP = 18,
    PIXEL_FORMAT_RGB_BAYER_12BPP = 19,
    PIXEL_FORMAT_RGB_BAYER_14BPP = 20,
    PIXEL_FORMAT_RGB_BAYER_16BPP = 21,
    PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 26, // the one picture format of the pipeline (NV21)
} PIXEL_FORMAT_E;

typedef enum { DYNAMIC_RANGE_SDR8 = 0 } DYNAMIC_RANGE_E;
typedef enum { VIDEO_FORMAT_LINEAR = 0 } VIDEO_FORMAT_E;
typedef enum { COMPRESS_MODE_NONE = 0 } COMPRESS_MODE_E;
typedef enum { DATA_BITWIDTH_8 = 0, DATA_BITWIDTH_10 = 1, DATA_BITWIDTH_12 = 2 } DATA_BITWIDTH_E;
typedef enum { WDR_MODE_NONE = 0 } WDR_MODE_E;

// ---------------------------------------------------------------- system
HI_S32 HI_MPI_SYS_Init(void);
HI_S32 HI_MPI_SYS_Exit(void);
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S *src, const MPP_CHN_S *dst);
HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S *src, const MPP_CHN_S *dst);
HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S *dst, MPP_CHN_S *src);
// Contiguous memory ("memory zone"): plain heap memory here; phys == virt.
HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64 *phys, HI_VOID **virt, const HI_CHAR *mmb, const HI_CHAR *zone, HI_U32 len);
HI_S32 HI_MPI_SYS_MmzFree(HI_U64 phys, HI_VOID *virt);
HI_VOID *HI_MPI_SYS_Mmap(HI_U64 phys, HI_U32 size);
HI_S32 HI_MPI_SYS_Munmap(HI_VOID *virt, HI_U32 size);

#define VI_MAX_PIPE_NUM 4
typedef enum {
    VI_OFFLINE_VPSS_OFFLINE = 0,
    VI_OFFLINE_VPSS_ONLINE = 1,
    VI_ONLINE_VPSS_OFFLINE = 2,
    VI_ONLINE_VPSS_ONLINE = 3,
    VI_PARALLEL_VPSS_OFFLINE = 4,
    VI_PARALLEL_VPSS_PARALLEL = 5,
} VI_VPSS_MODE_E;
typedef struct {
    VI_VPSS_MODE_E aenMode[VI_MAX_PIPE_NUM];
} VI_VPSS_MODE_S;
HI_S32 HI_MPI_SYS_GetVIVPSSMode(VI_VPSS_MODE_S *mode);
HI_S32 HI_MPI_SYS_SetVIVPSSMode(const VI_VPSS_MODE_S *mode);

// ---------------------------------------------------------------- video buffers
#define VB_MAX_COMM_POOLS 16
typedef HI_U32 VB_POOL;
typedef HI_U32 VB_BLK;
#define VB_INVALID_POOLID ((VB_POOL)-1)
#define VB_INVALID_HANDLE ((VB_BLK)-1)

typedef struct {
    HI_U64 u64BlkSize; // largest block the pool hands out
    HI_U32 u32BlkCnt;  // most blocks in use at a time
} VB_POOL_CONFIG_S;

typedef struct {
    HI_U32 u32MaxPoolCnt;
    VB_POOL_CONFIG_S astCommPool[VB_MAX_COMM_POOLS];
} VB_CONFIG_S;

HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S *cfg);
HI_S32 HI_MPI_VB_GetConfig(VB_CONFIG_S *cfg);
HI_S32 HI_MPI_VB_Init(void);
HI_S32 HI_MPI_VB_Exit(void);
HI_S32 HI_MPI_VB_ExitModCommPool(HI_U32 mod);
VB_POOL HI_MPI_VB_CreatePool(const VB_POOL_CONFIG_S *cfg);
HI_S32 HI_MPI_VB_DestroyPool(VB_POOL pool);
// Pool VB_INVALID_POOLID takes the smallest common pool whose blocks are big enough.
VB_BLK HI_MPI_VB_GetBlock(VB_POOL pool, HI_U64 size, const HI_CHAR *mmz);
HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK blk);
HI_U64 HI_MPI_VB_Handle2PhysAddr(VB_BLK blk);
VB_POOL HI_MPI_VB_Handle2PoolId(VB_BLK blk);
VB_BLK HI_MPI_VB_PhysAddr2Handle(HI_U64 phys);

// ---------------------------------------------------------------- frames
typedef struct {
    HI_U32 u32Width;
    HI_U32 u32Height;
    PIXEL_FORMAT_E enPixelFormat;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
    DYNAMIC_RANGE_E enDynamicRange;
    HI_U32 u32Stride[3];
    HI_U64 u64PhyAddr[3];
    HI_U64 u64VirAddr[3];
    HI_U32 u32TimeRef; // frame counter of the source, steps by 2
    HI_U64 u64PTS;     // capture time, microseconds
} VIDEO_FRAME_S;

typedef struct {
    VIDEO_FRAME_S stVFrame;
    HI_U32 u32PoolId;
    MOD_ID_E enModId;
} VIDEO_FRAME_INFO_S;

// ---------------------------------------------------------------- video output (absent)
HI_S32 HI_MPI_VO_DisableChn(HI_S32 layer, HI_S32 chn);
HI_S32 HI_MPI_VO_DisableVideoLayer(HI_S32 layer);
HI_S32 HI_MPI_VO_Disable(HI_S32 dev);

// ---------------------------------------------------------------- video input
typedef HI_S32 VI_DEV;
typedef HI_S32 VI_PIPE;
typedef HI_S32 VI_CHN;
#define VI_MAX_DEV_NUM 2
#define VI_MAX_CHN_NUM 1

typedef enum { VI_MODE_MIPI = 6 } VI_INTF_MODE_E;
typedef enum { VI_SCAN_INTERLACED = 0, VI_SCAN_PROGRESSIVE = 1 } VI_SCAN_MODE_E;
typedef enum { VI_DATA_TYPE_YUV = 0, VI_DATA_TYPE_RGB = 1 } VI_DATA_TYPE_E;
typedef enum { DATA_RATE_X1 = 0, DATA_RATE_X2 = 1 } DATA_RATE_E;

typedef struct {
    HI_U32 u32HsyncHfb, u32HsyncAct, u32HsyncHbb;
    HI_U32 u32VsyncVfb, u32VsyncVact, u32VsyncVbb;
    HI_U32 u32VsyncVbfb, u32VsyncVbact, u32VsyncVbbb;
} VI_TIMING_BLANK_S;

typedef struct {
    HI_S32 enVsync, enVsyncNeg, enHsync, enHsyncNeg, enVsyncValid, enVsyncValidNeg;
    VI_TIMING_BLANK_S stTimingBlank;
} VI_SYNC_CFG_S;

typedef struct {
    VI_INTF_MODE_E enIntfMode;
    HI_S32 enWorkMode;
    HI_U32 au32ComponentMask[2];
    VI_SCAN_MODE_E enScanMode;
    HI_S32 as32AdChnId[4];
    HI_S32 enDataSeq;
    VI_SYNC_CFG_S stSynCfg;
    VI_DATA_TYPE_E enInputDataType;
    HI_BOOL bDataReverse;
    SIZE_S stSize;
    SIZE_S stBasSize;
    HI_S32 enHRephaseMode, enVRephaseMode;
    WDR_MODE_E enWDRMode;
    HI_U32 u32CacheLine;
    DATA_RATE_E enDataRate;
} VI_DEV_ATTR_S;

typedef struct {
    HI_U32 u32Num;
    VI_PIPE PipeId[VI_MAX_PIPE_NUM];
} VI_DEV_BIND_PIPE_S;

typedef struct {
    PIXEL_FORMAT_E enPixFmt;
    DATA_BITWIDTH_E enBitWidth;
    HI_S32 enNrRefSource;
    COMPRESS_MODE_E enCompressMode;
} VI_NR_ATTR_S;

typedef enum { VI_PIPE_BYPASS_NONE = 0, VI_PIPE_BYPASS_FE = 1, VI_PIPE_BYPASS_BE = 2 } VI_PIPE_BYPASS_MODE_E;

typedef struct {
    VI_PIPE_BYPASS_MODE_E enPipeBypassMode;
    HI_BOOL bYuvSkip;
    HI_BOOL bIspBypass;
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    PIXEL_FORMAT_E enPixFmt;
    COMPRESS_MODE_E enCompressMode;
    DATA_BITWIDTH_E enBitWidth;
    HI_BOOL bNrEn;
    VI_NR_ATTR_S stNrAttr;
    HI_BOOL bSharpenEn;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bDiscardProPic;
} VI_PIPE_ATTR_S;

typedef struct {
    SIZE_S stSize;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    HI_U32 u32Depth;
    FRAME_RATE_CTRL_S stFrameRate;
} VI_CHN_ATTR_S;

HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S *attr);
HI_S32 HI_MPI_VI_EnableDev(VI_DEV dev);
HI_S32 HI_MPI_VI_DisableDev(VI_DEV dev);
HI_S32 HI_MPI_VI_SetDevBindPipe(VI_DEV dev, const VI_DEV_BIND_PIPE_S *bind);
HI_S32 HI_MPI_VI_CreatePipe(VI_PIPE pipe, const VI_PIPE_ATTR_S *attr);
HI_S32 HI_MPI_VI_DestroyPipe(VI_PIPE pipe);
HI_S32 HI_MPI_VI_StartPipe(VI_PIPE pipe);
HI_S32 HI_MPI_VI_StopPipe(VI_PIPE pipe);
HI_S32 HI_MPI_VI_SetChnAttr(VI_PIPE pipe, VI_CHN chn, const VI_CHN_ATTR_S *attr);
HI_S32 HI_MPI_VI_GetChnAttr(VI_PIPE pipe, VI_CHN chn, VI_CHN_ATTR_S *attr);
// Enabling a channel starts its picture source: a moving test pattern with a
// frame counter, or the V4L2 capture device named by IPCAM_V4L2_DEVICE.
HI_S32 HI_MPI_VI_EnableChn(VI_PIPE pipe, VI_CHN chn);
HI_S32 HI_MPI_VI_DisableChn(VI_PIPE pipe, VI_CHN chn);
HI_S32 HI_MPI_VI_GetChnFrame(VI_PIPE pipe, VI_CHN chn, VIDEO_FRAME_INFO_S *frame, HI_S32 milli);
HI_S32 HI_MPI_VI_ReleaseChnFrame(VI_PIPE pipe, VI_CHN chn, const VIDEO_FRAME_INFO_S *frame);

// ---------------------------------------------------------------- ISP, 3A, sensor library
typedef struct {
    HI_S32 s32Id;
    HI_CHAR acLibName[20];
} ALG_LIB_S;

typedef struct {
    RECT_S stWndRect;
    SIZE_S stSnsSize;
    HI_FLOAT f32FrameRate;
    HI_S32 enBayer;
    WDR_MODE_E enWDRMode;
    HI_U8 u8SnsMode;
} ISP_PUB_ATTR_S;

typedef struct {
    HI_U32 u32StatIntvl; // statistics interval in frames
    HI_U32 u32UpdatePos;
    HI_U32 u32IntTimeOut;
    HI_U32 u32PwmNumber;
    HI_U32 u32PortIntDelay;
} ISP_CTRL_PARAM_S;

typedef enum { OP_TYPE_AUTO = 0, OP_TYPE_MANUAL = 1 } ISP_OP_TYPE_E;

typedef struct {
    HI_U32 u32ExpTimeMax, u32ExpTimeMin;
    HI_U32 u32AGainMax, u32AGainMin;
    HI_U8 u8Speed;
    HI_U8 u8Compensation;
    HI_BOOL bManualExpValue; // the exposure value is fixed to u32ExpValue
    HI_U32 u32ExpValue;
} ISP_AE_ATTR_S;

typedef struct {
    HI_U32 u32ExpTime;
    HI_U32 u32AGain;
} ISP_ME_ATTR_S;

typedef struct {
    HI_BOOL bByPass;
    ISP_OP_TYPE_E enOpType;
    HI_U8 u8AERunInterval;
    ISP_ME_ATTR_S stManual;
    ISP_AE_ATTR_S stAuto;
} ISP_EXPOSURE_ATTR_S;

HI_S32 HI_MPI_ISP_MemInit(VI_PIPE pipe);
HI_S32 HI_MPI_ISP_SetPubAttr(VI_PIPE pipe, const ISP_PUB_ATTR_S *attr);
HI_S32 HI_MPI_ISP_GetPubAttr(VI_PIPE pipe, ISP_PUB_ATTR_S *attr);
HI_S32 HI_MPI_ISP_Init(VI_PIPE pipe);
// Runs the pipe's ISP until HI_MPI_ISP_Exit; returns then.
HI_S32 HI_MPI_ISP_Run(VI_PIPE pipe);
HI_S32 HI_MPI_ISP_Exit(VI_PIPE pipe);
HI_S32 HI_MPI_ISP_GetCtrlParam(VI_PIPE pipe, ISP_CTRL_PARAM_S *param);
HI_S32 HI_MPI_ISP_SetCtrlParam(VI_PIPE pipe, const ISP_CTRL_PARAM_S *param);
HI_S32 HI_MPI_ISP_GetExposureAttr(VI_PIPE pipe, ISP_EXPOSURE_ATTR_S *attr);
HI_S32 HI_MPI_ISP_SetExposureAttr(VI_PIPE pipe, const ISP_EXPOSURE_ATTR_S *attr);
HI_S32 HI_MPI_AE_Register(VI_PIPE pipe, const ALG_LIB_S *lib);
HI_S32 HI_MPI_AE_UnRegister(VI_PIPE pipe, const ALG_LIB_S *lib);
HI_S32 HI_MPI_AWB_Register(VI_PIPE pipe, const ALG_LIB_S *lib);
HI_S32 HI_MPI_AWB_UnRegister(VI_PIPE pipe, const ALG_LIB_S *lib);

typedef union {
    HI_S8 s8I2cDev;
} ISP_SNS_COMMBUS_U;

typedef struct {
    HI_S32 (*pfnRegisterCallback)(VI_PIPE pipe, ALG_LIB_S *ae, ALG_LIB_S *awb);
    HI_S32 (*pfnUnRegisterCallback)(VI_PIPE pipe, ALG_LIB_S *ae, ALG_LIB_S *awb);
    HI_S32 (*pfnSetBusInfo)(VI_PIPE pipe, ISP_SNS_COMMBUS_U bus);
} ISP_SNS_OBJ_S;

// The image sensor library's object for the imx307.
extern ISP_SNS_OBJ_S stSnsImx307Obj;

// ---------------------------------------------------------------- MIPI receiver driver
// The "/dev/hi_mipi" character device, emulated in the process: MIPI_DEV_Open
// gives a descriptor, MIPI_DEV_Ioctl takes the driver's commands.
#define HI_MIPI_SET_DEV_ATTR 0x40C86D01u
#define HI_MIPI_RESET_SENSOR 0x40046D05u
#define HI_MIPI_UNRESET_SENSOR 0x40046D06u
#define HI_MIPI_RESET_MIPI 0x40046D07u
#define HI_MIPI_UNRESET_MIPI 0x40046D08u
#define HI_MIPI_SET_HS_MODE 0x40046D0Bu
#define HI_MIPI_ENABLE_MIPI_CLOCK 0x40046D0Cu
#define HI_MIPI_DISABLE_MIPI_CLOCK 0x40046D0Du
#define HI_MIPI_ENABLE_SENSOR_CLOCK 0x40046D10u
#define HI_MIPI_DISABLE_SENSOR_CLOCK 0x40046D11u
#define MIPI_COMBO_ATTR_SIZE 200

int MIPI_DEV_Open(const char *path, int flags);
int MIPI_DEV_Ioctl(int fd, unsigned long request, const void *arg);
int MIPI_DEV_Close(int fd);

// ---------------------------------------------------------------- VPSS
typedef HI_S32 VPSS_GRP;
typedef HI_S32 VPSS_GRP_PIPE;
typedef HI_S32 VPSS_CHN;
#define VPSS_MAX_GRP_NUM 32
#define VPSS_MAX_PHY_CHN_NUM 3

typedef struct {
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bNrEn;
} VPSS_GRP_ATTR_S;

typedef enum { VPSS_CHN_MODE_USER = 0, VPSS_CHN_MODE_AUTO = 1 } VPSS_CHN_MODE_E;

typedef struct {
    VPSS_CHN_MODE_E enChnMode;
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FORMAT_E enVideoFormat;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    COMPRESS_MODE_E enCompressMode;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    HI_U32 u32Depth; // pictures kept for HI_MPI_VPSS_GetChnFrame
} VPSS_CHN_ATTR_S;

// Extended channels (numbers VPSS_MAX_PHY_CHN_NUM and up): each takes the
// group's picture at its own size, like a physical channel; its bound
// physical channel is recorded.
#define VPSS_MAX_EXT_CHN_NUM 8
#define VPSS_MAX_CHN_NUM (VPSS_MAX_PHY_CHN_NUM + VPSS_MAX_EXT_CHN_NUM)

typedef struct {
    VPSS_CHN s32BindChn;
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FORMAT_E enVideoFormat;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    COMPRESS_MODE_E enCompressMode;
    HI_U32 u32Depth;
    FRAME_RATE_CTRL_S stFrameRate;
} VPSS_EXT_CHN_ATTR_S;

// Group crop: applied to every picture the group takes, before the channels
// scale it. Ratio coordinates are in thousandths of the picture.
typedef enum { VPSS_CROP_RATIO_COOR = 0, VPSS_CROP_ABS_COOR = 1 } VPSS_CROP_COORDINATE_E;
typedef struct {
    HI_BOOL bEnable;
    VPSS_CROP_COORDINATE_E enCropCoordinate;
    RECT_S stCropRect;
} VPSS_CROP_INFO_S;

// Lens-distortion correction of a VI or VPSS channel. The stand-in checks and
// keeps the attributes; it does not warp the picture.
typedef struct {
    HI_BOOL bAspect;
    HI_S32 s32XRatio;          // 0..100
    HI_S32 s32YRatio;          // 0..100
    HI_S32 s32XYRatio;         // 0..100
    HI_S32 s32CenterXOffset;   // -511..511
    HI_S32 s32CenterYOffset;   // -511..511
    HI_S32 s32DistortionRatio; // -300..500
} LDC_ATTR_S;
typedef struct {
    HI_BOOL bEnable;
    LDC_ATTR_S stAttr;
} VI_LDC_ATTR_S;
typedef VI_LDC_ATTR_S VPSS_LDC_ATTR_S;

HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP grp, const VPSS_GRP_ATTR_S *attr);
HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP grp);
HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP grp);
HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP grp);
HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S *attr);
HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_CHN_ATTR_S *attr);
HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn);
HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn);
// Processes the picture at once on the caller's thread: every enabled channel
// gets it at its own size and hands it to what is bound to it. A picture
// fetched with HI_MPI_VPSS_GetChnFrame is the caller's own (a channel writes
// its own output buffer), so the caller may draw on it.
HI_S32 HI_MPI_VPSS_SendFrame(VPSS_GRP grp, VPSS_GRP_PIPE pipe, const VIDEO_FRAME_INFO_S *frame, HI_S32 milli);
HI_S32 HI_MPI_VPSS_GetChnFrame(VPSS_GRP grp, VPSS_CHN chn, VIDEO_FRAME_INFO_S *frame, HI_S32 milli);
HI_S32 HI_MPI_VPSS_ReleaseChnFrame(VPSS_GRP grp, VPSS_CHN chn, const VIDEO_FRAME_INFO_S *frame);
HI_S32 HI_MPI_VPSS_SetExtChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_EXT_CHN_ATTR_S *attr);
HI_S32 HI_MPI_VPSS_GetExtChnAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_EXT_CHN_ATTR_S *attr);
HI_S32 HI_MPI_VPSS_SetGrpCrop(VPSS_GRP grp, const VPSS_CROP_INFO_S *crop);
HI_S32 HI_MPI_VPSS_GetGrpCrop(VPSS_GRP grp, VPSS_CROP_INFO_S *crop);
HI_S32 HI_MPI_VPSS_SetChnLDCAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_LDC_ATTR_S *attr);
HI_S32 HI_MPI_VPSS_GetChnLDCAttr(VPSS_GRP grp, VPSS_CHN chn, VPSS_LDC_ATTR_S *attr);
HI_S32 HI_MPI_VI_SetChnLDCAttr(VI_PIPE pipe, VI_CHN chn, const VI_LDC_ATTR_S *attr);
HI_S32 HI_MPI_VI_GetChnLDCAttr(VI_PIPE pipe, VI_CHN chn, VI_LDC_ATTR_S *attr);

// ---------------------------------------------------------------- video encoder
typedef HI_S32 VENC_CHN;
#define VENC_MAX_CHN_NUM 16

typedef enum {
    PT_JPEG = 26,
    PT_H264 = 96,
    PT_H265 = 265,
    PT_MJPEG = 1002,
} PAYLOAD_TYPE_E;

typedef struct {
    HI_BOOL bRcnRefShareBuf;
} VENC_ATTR_H264_S;

typedef struct {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize; // stream buffer, bytes
    HI_U32 u32Profile; // H.264: 0 baseline, 1 main, 2 high
    HI_BOOL bByFrame;
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
    VENC_ATTR_H264_S stAttrH264e;
} VENC_ATTR_S;

typedef enum {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR = 2,
    VENC_RC_MODE_H264AVBR = 3,
    VENC_RC_MODE_H264QVBR = 4,
    VENC_RC_MODE_H264CVBR = 5,
    VENC_RC_MODE_H264FIXQP = 6,
    VENC_RC_MODE_H264QPMAP = 7,
    VENC_RC_MODE_MJPEGCBR = 8,
    VENC_RC_MODE_MJPEGVBR = 9,
    VENC_RC_MODE_MJPEGFIXQP = 10,
    VENC_RC_MODE_H265CBR = 11,
    VENC_RC_MODE_H265VBR = 12,
} VENC_RC_MODE_E;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_U32 fr32DstFrameRate;
    HI_U32 u32BitRate; // kbit/s
} VENC_H264_CBR_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_U32 fr32DstFrameRate;
    HI_U32 u32MaxBitRate; // kbit/s
} VENC_H264_VBR_S;

typedef struct {
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_U32 fr32DstFrameRate;
    HI_U32 u32BitRate;
} VENC_MJPEG_CBR_S;

typedef struct {
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_U32 fr32DstFrameRate;
    HI_U32 u32MaxBitRate;
} VENC_MJPEG_VBR_S;

typedef struct {
    VENC_RC_MODE_E enRcMode;
    union {
        VENC_H264_CBR_S stH264Cbr;
        VENC_H264_VBR_S stH264Vbr;
        VENC_MJPEG_CBR_S stMjpegCbr;
        VENC_MJPEG_VBR_S stMjpegVbr;
    };
} VENC_RC_ATTR_S;

typedef enum {
    VENC_GOPMODE_NORMALP = 0,
    VENC_GOPMODE_DUALP = 1,
    VENC_GOPMODE_SMARTP = 2,
    VENC_GOPMODE_ADVSMARTP = 3,
    VENC_GOPMODE_BIPREDB = 4,
} VENC_GOP_MODE_E;

typedef struct {
    VENC_GOP_MODE_E enGopMode;
    union {
        struct {
            HI_S32 s32IPQpDelta;
        } stNormalP;
        struct {
            HI_U32 u32SPInterval;
            HI_S32 s32SPQpDelta;
            HI_S32 s32IPQpDelta;
        } stDualP;
        struct {
            HI_U32 u32BgInterval;
            HI_S32 s32BgQpDelta;
            HI_S32 s32ViQpDelta;
        } stSmartP;
        struct {
            HI_U32 u32BFrmNum;
            HI_S32 s32BQpDelta;
            HI_S32 s32IPQpDelta;
        } stBipredB;
    };
} VENC_GOP_ATTR_S;

typedef struct {
    VENC_ATTR_S stVencAttr;
    VENC_RC_ATTR_S stRcAttr;
    VENC_GOP_ATTR_S stGopAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    HI_U32 u32MaxReEncodeTimes;
    HI_U32 u32MaxQp, u32MinQp;
} VENC_PARAM_H264_CBR_S;

typedef struct {
    HI_S32 s32ChangePos;
    HI_U32 u32MaxReEncodeTimes;
    HI_U32 u32MaxQp;
    HI_U32 u32MinQp; // the quality aimed for while the bit-rate ceiling allows (0..51)
} VENC_PARAM_H264_VBR_S;

typedef struct {
    HI_U32 u32MaxQfactor; // best picture quality of the variable mode, 1..99
    HI_U32 u32MinQfactor;
} VENC_PARAM_MJPEG_S;

// Rate-control parameters take effect when the channel next starts receiving.

typedef struct {
    HI_U32 u32RowQpDelta;
    VENC_PARAM_H264_CBR_S stParamH264Cbr;
    VENC_PARAM_H264_VBR_S stParamH264Vbr;
    VENC_PARAM_H264_CBR_S stParamH265Cbr;
    VENC_PARAM_H264_VBR_S stParamH265Vbr;
    VENC_PARAM_MJPEG_S stParamMjpeg;
} VENC_RC_PARAM_S;

typedef struct {
    HI_S32 s32RecvPicNum; // -1: no limit
} VENC_RECV_PIC_PARAM_S;

typedef struct {
    HI_U32 u32LeftPics;
    HI_U32 u32LeftStreamBytes;
    HI_U32 u32LeftStreamFrames;
    HI_U32 u32CurPacks; // packs of the next frame to fetch
    HI_U32 u32LeftRecvPics;
    HI_U32 u32LeftEncPics;
} VENC_CHN_STATUS_S;

typedef enum {
    H264E_NALU_PSLICE = 1,
    H264E_NALU_ISLICE = 2,
    H264E_NALU_IDRSLICE = 5,
    H264E_NALU_SEI = 6,
    H264E_NALU_SPS = 7,
    H264E_NALU_PPS = 8,
} H264E_NALU_TYPE_E;

typedef enum {
    JPEGE_PACK_ECS = 5,
    JPEGE_PACK_PIC = 8,
} JPEGE_PACK_TYPE_E;

typedef union {
    H264E_NALU_TYPE_E enH264EType;
    JPEGE_PACK_TYPE_E enJPEGEType;
} VENC_DATA_TYPE_U;

typedef struct {
    HI_U64 u64PhyAddr;
    HI_U8 *pu8Addr;
    HI_U32 u32Len;   // bytes from pu8Addr, the offset included
    HI_U64 u64PTS;   // microseconds
    HI_BOOL bFrameEnd;
    VENC_DATA_TYPE_U DataType;
    HI_U32 u32Offset; // payload starts here
    HI_U32 u32DataNum;
} VENC_PACK_S;

typedef enum {
    BASE_IDRSLICE = 0,
    BASE_PSLICE_REFTOIDR = 1,
    BASE_PSLICE_REFBYBASE = 2,
    BASE_PSLICE_REFBYENHANCE = 3,
    ENHANCE_PSLICE_REFBYENHANCE = 4,
    ENHANCE_PSLICE_NOTFORREF = 5,
} H264E_REF_TYPE_E;

typedef struct {
    HI_U32 u32PicBytesNum;
    H264E_REF_TYPE_E enRefType;
    HI_U32 u32StartQp;
} VENC_STREAM_INFO_H264_S;

typedef struct {
    HI_U32 u32PicBytesNum;
    HI_U32 u32Qfactor;
} VENC_STREAM_INFO_JPEG_S;

typedef struct {
    VENC_PACK_S *pstPack; // caller's array
    HI_U32 u32PackCount;  // in: room in pstPack; out: packs filled
    HI_U32 u32Seq;
    VENC_STREAM_INFO_H264_S stH264Info;
    VENC_STREAM_INFO_JPEG_S stJpegInfo;
} VENC_STREAM_S;

typedef struct {
    HI_U64 u64PhyAddr;
    HI_VOID *pUserAddr;
    HI_U64 u64BufSize;
} VENC_STREAM_BUF_INFO_S;

typedef struct {
    HI_BOOL bQpMapValid;
    HI_BOOL bSkipWeightValid;
    HI_U32 u32BlkStartQp;
    HI_U64 u64QpMapPhyAddr;
    HI_U64 u64SkipWeightPhyAddr;
    HI_S32 enFrameType;
} USER_RC_INFO_S;

typedef struct {
    VIDEO_FRAME_INFO_S stUserFrame;
    USER_RC_INFO_S stUserRcInfo;
} USER_FRAME_INFO_S;

HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S *attr);
HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN chn);
HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN chn, VENC_CHN_ATTR_S *attr);
HI_S32 HI_MPI_VENC_GetRcParam(VENC_CHN chn, VENC_RC_PARAM_S *param);
HI_S32 HI_MPI_VENC_SetRcParam(VENC_CHN chn, const VENC_RC_PARAM_S *param);
HI_S32 HI_MPI_VENC_StartRecvFrame(VENC_CHN chn, const VENC_RECV_PIC_PARAM_S *param);
HI_S32 HI_MPI_VENC_StopRecvFrame(VENC_CHN chn);
// The channel's stream descriptor: readable while encoded frames wait. It
// stays open (and keeps its number) until the channel is destroyed.
HI_S32 HI_MPI_VENC_GetFd(VENC_CHN chn);
// The next picture of the channel is encoded as an IDR picture (bInstant: at
// once rather than at the next picture the rate control takes).
HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN chn, HI_BOOL bInstant);
HI_S32 HI_MPI_VENC_QueryStatus(VENC_CHN chn, VENC_CHN_STATUS_S *status);
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S *stream, HI_S32 milli);
HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN chn, VENC_STREAM_S *stream);
HI_S32 HI_MPI_VENC_GetStreamBufInfo(VENC_CHN chn, VENC_STREAM_BUF_INFO_S *info);
HI_S32 HI_MPI_VENC_SendFrame(VENC_CHN chn, const VIDEO_FRAME_INFO_S *frame, HI_S32 milli);
// The QP map of the user information is not applied by this stand-in.
HI_S32 HI_MPI_VENC_SendFrameEx(VENC_CHN chn, const USER_FRAME_INFO_S *frame, HI_S32 milli);

// ---------------------------------------------------------------- IVE
typedef HI_S32 IVE_HANDLE;

typedef enum {
    IVE_IMAGE_TYPE_U8C1 = 0,
    IVE_IMAGE_TYPE_YUV420SP = 2,
} IVE_IMAGE_TYPE_E;

typedef struct {
    HI_U64 au64PhyAddr[3];
    HI_U64 au64VirAddr[3];
    HI_U32 au32Stride[3];
    HI_U32 u32Width;
    HI_U32 u32Height;
    IVE_IMAGE_TYPE_E enType;
} IVE_IMAGE_S;
typedef IVE_IMAGE_S IVE_SRC_IMAGE_S;
typedef IVE_IMAGE_S IVE_DST_IMAGE_S;

typedef struct {
    HI_U64 u64PhyAddr;
    HI_U64 u64VirAddr;
    HI_U32 u32Stride;
    HI_U32 u32Width;
    HI_U32 u32Height;
} IVE_DATA_S;
typedef IVE_DATA_S IVE_SRC_DATA_S;
typedef IVE_DATA_S IVE_DST_DATA_S;

typedef enum {
    IVE_DMA_MODE_DIRECT_COPY = 0,
    IVE_DMA_MODE_INTERVAL_COPY = 1,
    IVE_DMA_MODE_SET_3BYTE = 2,
    IVE_DMA_MODE_SET_8BYTE = 3,
} IVE_DMA_MODE_E;

typedef struct {
    IVE_DMA_MODE_E enMode;
    HI_U64 u64Val;
    HI_U8 u8HorSegSize;
    HI_U8 u8ElemSize;
    HI_U8 u8VerSegRows;
} IVE_DMA_CTRL_S;

typedef struct {
    HI_U16 u0q16X; // weight of the first image, 0..65535
    HI_U16 u0q16Y; // weight of the second image; X + Y is 65535 or 65536
} IVE_ADD_CTRL_S;

HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE *handle, const IVE_SRC_DATA_S *src, const IVE_DST_DATA_S *dst,
                      const IVE_DMA_CTRL_S *ctrl, HI_BOOL instant);
HI_S32 HI_MPI_IVE_Add(IVE_HANDLE *handle, const IVE_SRC_IMAGE_S *src1, const IVE_SRC_IMAGE_S *src2,
                      const IVE_DST_IMAGE_S *dst, const IVE_ADD_CTRL_S *ctrl, HI_BOOL instant);
// The stand-in finishes every task at once.
HI_S32 HI_MPI_IVE_Query(IVE_HANDLE handle, HI_BOOL *finish, HI_BOOL block);
