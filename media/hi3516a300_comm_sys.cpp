// SoC support layer, lower half: picture sizes, system and video buffers, the
// MIPI receiver, VI device, pipes and channels, the ISP with its thread and 3A
// libraries, and manual exposure.
#include "hi3516a300_comm.h"
#include "hi_api.h"

#include <cerrno>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>

namespace
{
// ---------------------------------------------------------------- constant attribute sets

struct PicSize
{
    HI_U32 w, h;
};
// Indexed by the PIC_ codes of the header, so the order of entries must follow those values; for
// example code PIC_720P (4) reads entry 4, {1280, 720}, and HI3516A300_COMM_SYS_GetPicSize copies
// it into the caller's SIZE_S.
constexpr PicSize kPicSizes[PIC_BUTT] = {
    {352, 288},   {640, 360},   {720, 576},   {720, 480},   {1280, 720},  {1920, 1080}, {640, 480},
    {1024, 768},  {1280, 800},  {2560, 1440}, {2592, 1520}, {2592, 1536}, {2592, 1944}, {2688, 1536},
    {2716, 1524}, {3840, 2160}, {4096, 2160}, {3000, 3000}, {4000, 3000}, {7680, 4320}, {3840, 8640},
};

// The MIPI combo attributes of the imx307 on four lanes, as the driver takes them.
const std::array<HI_U8, MIPI_COMBO_ATTR_SIZE> MIPI_4lane_CHN0_SENSOR_IMX307_12BIT_2M_NOWDR_ATTR = []
{
    // Value-initialised, so every byte the lambda does not write stays zero.
    std::array<HI_U8, MIPI_COMBO_ATTR_SIZE> a{};
    HI_U8 *out = a.data();
    // Writes each 32-bit field through memcpy in host byte order, so no aligned pointer into the
    // byte array is needed.
    auto put32 = [&](int off, HI_U32 v) { std::memcpy(out + off, &v, 4); };
    // HI3516A300_COMM_VI_GetComboAttrBySns overwrites these first four bytes with the entry's MIPI
    // device for every call.
    put32(0, 0);     // MIPI device, filled in before sending
    put32(4, 0);     // input mode: MIPI
    put32(8, 0);     // data rate: one pixel per clock
    put32(12, 0);    // image rectangle
    put32(16, 0);
    put32(20, 1920);
    put32(24, 1080);
    put32(28, 2);    // 12-bit raw
    put32(32, 0);    // no MIPI WDR
    // Four 16-bit lane ids placed from offset 36, taking bytes 36 to 43.
    const HI_S16 lanes[4] = {0, 1, 2, 3};
    std::memcpy(out + 36, lanes, sizeof lanes);
    return a;
}();

// Base device attributes for every sensor type; HI3516A300_COMM_VI_StartDev replaces the WDR mode
// and, in the parallel VI-VPSS modes, the data rate before sending them.
const VI_DEV_ATTR_S DEV_ATTR_IMX307_2M_BASE = {
    VI_MODE_MIPI,
    0,
    {0xFFF00000, 0x0},
    VI_SCAN_PROGRESSIVE,
    {-1, -1, -1, -1},
    4,
    {1, 1, 0, 0, 1, 0, {0, 1280, 0, 0, 720, 0, 0, 0, 0}},
    VI_DATA_TYPE_RGB,
    HI_FALSE,
    {1920, 1080},
    {1920, 1080},
    0,
    0,
    WDR_MODE_NONE,
    1080,
    DATA_RATE_X1,
};

// Its noise reduction is off.
const VI_PIPE_ATTR_S PIPE_ATTR_1920x1080_RAW12_420_3DNR_RFR = {
    VI_PIPE_BYPASS_NONE,
    HI_FALSE,
    HI_FALSE,
    1920,
    1080,
    PIXEL_FORMAT_RGB_BAYER_12BPP,
    COMPRESS_MODE_NONE,
    DATA_BITWIDTH_12,
    HI_FALSE,
    {PIXEL_FORMAT_YVU_SEMIPLANAR_420, DATA_BITWIDTH_8, 0, COMPRESS_MODE_NONE},
    HI_FALSE,
    {-1, -1},
    HI_FALSE,
};

// Base channel attributes; HI3516A300_COMM_VI_StartViChn replaces pixel format, dynamic range,
// video format and compression with the entry's own values.
const VI_CHN_ATTR_S CHN_ATTR_1920x1080_420_SDR8_LINEAR = {
    {1920, 1080}, PIXEL_FORMAT_YVU_SEMIPLANAR_420, DYNAMIC_RANGE_SDR8, VIDEO_FORMAT_LINEAR, COMPRESS_MODE_NONE,
    HI_FALSE,     HI_FALSE,                        0,                  {-1, -1},
};

// Public ISP attributes for every sensor type; HI3516A300_COMM_VI_StartIsp replaces the WDR mode
// with the entry's device mode.
const ISP_PUB_ATTR_S ISP_PUB_ATTR_IMX307_MIPI_2M_30FPS = {{0, 0, 1920, 1080}, {1920, 1080}, 30.0f, 0, WDR_MODE_NONE, 0};

// Accepts 0 to VI_MAX_PIPE_NUM - 1; any other value, such as -1, marks an unused slot in aPipe and
// is skipped or refused by the callers.
bool ValidPipe(VI_PIPE p) { return p >= 0 && p < VI_MAX_PIPE_NUM; }

// ---------------------------------------------------------------- MIPI driver commands

HI_S32 MipiCommand(unsigned long request, const void *arg, const char *what)
{
    // The device is opened and closed around each single command, so no descriptor is kept between
    // calls.
    int fd = MIPI_DEV_Open("/dev/hi_mipi", O_RDWR);
    if (fd < 0) {
        COMM_PRT("open hi_mipi dev failed\n");
        return -1;
    }
    HI_S32 ret = MIPI_DEV_Ioctl(fd, request, arg) == 0 ? HI_SUCCESS : HI_FAILURE;
    // A null what keeps this quiet, letting callers print their own message that names the device.
    if (ret != HI_SUCCESS && what)
        COMM_PRT("%s\n", what);
    MIPI_DEV_Close(fd);
    return ret;
}

// Runs one driver command for each working entry's MIPI device.
template <typename F> HI_S32 ForEachEntry(const VI_CONFIG *cfg, F &&f)
{
    // Bounded both by the working count and by the array size; an id outside 0..VI_MAX_DEV_NUM-1
    // fails at once, and the first non-zero result of f stops the walk and is returned as it is.
    for (HI_S32 i = 0; i < cfg->s32WorkingViNum && i < VI_MAX_DEV_NUM; i++) {
        HI_S32 id = cfg->as32WorkingViId[i];
        if (id < 0 || id >= VI_MAX_DEV_NUM)
            return HI_FAILURE;
        if (HI_S32 r = f(cfg->astViInfo[id]))
            return r;
    }
    return HI_SUCCESS;
}

// ---------------------------------------------------------------- ISP state

struct IspSlot
{
    // Handle of the thread started by HI3516A300_COMM_ISP_Run, joined by HI3516A300_COMM_ISP_Stop.
    pthread_t thread;
    // Set only after the thread was created and cleared after it was joined; ISP_Stop does nothing
    // while it is false.
    bool running = false;
    // Sensor slot remembered at registration so the unregister call can check it without the
    // caller passing it again.
    HI_U32 sensorId = 0;
};
IspSlot gIsp[VI_MAX_PIPE_NUM];

// Library descriptors are rebuilt from the pipe each time, so register and unregister calls always
// name the same id and library.
ALG_LIB_S AeLib(VI_PIPE pipe)
{
    ALG_LIB_S lib{};
    lib.s32Id = pipe;
    std::snprintf(lib.acLibName, sizeof lib.acLibName, "%s", "hisi_ae_lib");
    return lib;
}

ALG_LIB_S AwbLib(VI_PIPE pipe)
{
    ALG_LIB_S lib{};
    lib.s32Id = pipe;
    std::snprintf(lib.acLibName, sizeof lib.acLibName, "%s", "hisi_awb_lib");
    return lib;
}

// Types 5 and 6 both count as present, and HI3516A300_COMM_ISP_GetSnsObj then hands out the imx307
// object for either.
bool SensorPresent()
{
    int t = hi_get_sns_type();
    return t == 5 || t == 6;
}

void *IspThread(void *arg)
{
    // The pipe travels through the thread argument as an integer, not as a pointer to caller
    // memory.
    auto pipe = (VI_PIPE)(intptr_t)arg;
    // Sixteen bytes matches the Linux thread-name limit including the terminating null.
    char name[16];
    std::snprintf(name, sizeof name, "ISP%d_RUN", pipe);
    pthread_setname_np(pthread_self(), name);
    COMM_PRT("ISP Dev %d running !\n", pipe);
    // HI3516A300_COMM_ISP_Stop calls HI_MPI_ISP_Exit before joining, so the join can complete once
    // this call returns.
    HI_S32 ret = HI_MPI_ISP_Run(pipe);
    if (ret != HI_SUCCESS)
        COMM_PRT("HI_MPI_ISP_Run failed with %#x!\n", (unsigned)ret);
    return nullptr;
}

// Pipes of an entry in order, the first only under WDR.
template <typename F> HI_S32 ForEachPipe(const VI_INFO &e, bool firstOnlyUnderWdr, F &&f)
{
    // The index passed to f is the aPipe slot, not a count of valid pipes; for aPipe {0, 1, -1,
    // -1} f sees (0, 0) and (1, 1), while under any WDR mode it sees only (0, 0).
    for (int i = 0; i < VI_MAX_PIPE_NUM; i++) {
        VI_PIPE p = e.stPipeInfo.aPipe[i];
        if (!ValidPipe(p))
            continue;
        if (HI_S32 r = f(i, p))
            return r;
        if (firstOnlyUnderWdr && e.stDevInfo.enWDRMode != WDR_MODE_NONE)
            break;
    }
    return HI_SUCCESS;
}

bool VpssOffline(VI_VPSS_MODE_E m)
{
    // In these modes the VI channel is enabled and disabled explicitly; in the other modes
    // StartViChn and StopViChn leave the enable state alone.
    return m == VI_OFFLINE_VPSS_OFFLINE || m == VI_ONLINE_VPSS_OFFLINE || m == VI_PARALLEL_VPSS_OFFLINE;
}
} // namespace

// ---------------------------------------------------------------- system and video buffers

HI_S32 HI3516A300_COMM_SYS_GetPicSize(HI_S32 code, SIZE_S *size)
{
    // Rejects codes below 0 or at or above PIC_BUTT, and a null output, before indexing the table.
    if (code < 0 || code >= PIC_BUTT || !size)
        return HI_FAILURE;
    size->u32Width = kPicSizes[code].w;
    size->u32Height = kPicSizes[code].h;
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_SYS_Init(const VB_CONFIG_S *vb_config)
{
    if (!vb_config) {
        COMM_PRT("input parameter is null, it is invaild!\n");
        return HI_FAILURE;
    }
    // Leaving SYS and VB first lets initialisation repeat after an earlier run; their results are
    // not checked.
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
    // VB configuration must be set before HI_MPI_VB_Init; SYS init comes last because it follows
    // the buffer pool.
    HI_S32 ret = HI_MPI_VB_SetConfig(vb_config);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VB_SetConf failed! %x\n", (unsigned)ret);
        return HI_FAILURE;
    }
    if (HI_MPI_VB_Init() != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VB_Init failed!\n");
        return HI_FAILURE;
    }
    if (HI_MPI_SYS_Init() != HI_SUCCESS) {
        COMM_PRT("HI_MPI_SYS_Init failed!\n");
        // Undoes the VB init so a failed call does not leave the pool initialised.
        HI_MPI_VB_Exit();
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_SYS_Exit()
{
    // Video output channels 0 to 3, then layer 0 and device 0, are disabled before the system
    // exits; all these results are ignored.
    for (int c = 0; c < 4; c++)
        HI_MPI_VO_DisableChn(0, c);
    HI_MPI_VO_DisableVideoLayer(0);
    HI_MPI_VO_Disable(0);
    HI_MPI_SYS_Exit();
    HI_MPI_VB_ExitModCommPool(4);
    // Only the result of the final VB exit reaches the caller.
    return HI_MPI_VB_Exit();
}

// ---------------------------------------------------------------- attribute lookups

HI_S32 HI3516A300_COMM_VI_GetComboAttrBySns(HI_S32 sns_type, HI_U32 mipi_dev, HI_U8 attr[MIPI_COMBO_ATTR_SIZE])
{
    // An unknown type is only logged; the imx307 four-lane set is copied for every type and the
    // call still succeeds.
    if (sns_type != SONY_IMX307_MIPI_2M_30FPS_12BIT && sns_type != SONY_IMX335_MIPI_5M_30FPS_12BIT &&
        sns_type != CAMERA_MODULE_BT1120_2M_30FPS_8BIT)
        COMM_PRT("not support enSnsType: %d\n", sns_type);
    // attr must hold MIPI_COMBO_ATTR_SIZE bytes.
    std::memcpy(attr, MIPI_4lane_CHN0_SENSOR_IMX307_12BIT_2M_NOWDR_ATTR.data(), MIPI_COMBO_ATTR_SIZE);
    // Writes the device into the first four bytes, the field the template leaves as zero.
    std::memcpy(attr, &mipi_dev, sizeof mipi_dev);
    return HI_SUCCESS;
}

// The sensor type is ignored; every type gets the same device attributes.
HI_S32 HI3516A300_COMM_VI_GetDevAttrBySns(HI_S32, VI_DEV_ATTR_S *attr)
{
    *attr = DEV_ATTR_IMX307_2M_BASE;
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_GetPipeAttrBySns(HI_S32 sns_type, VI_PIPE_ATTR_S *attr)
{
    *attr = PIPE_ATTR_1920x1080_RAW12_420_3DNR_RFR;
    // With BE bypass HI3516A300_COMM_VI_StartIsp skips the whole ISP setup for this entry.
    if (sns_type == CAMERA_MODULE_BT1120_2M_30FPS_8BIT)
        attr->enPipeBypassMode = VI_PIPE_BYPASS_BE; // the module's pictures are finished
    return HI_SUCCESS;
}

// The sensor type is ignored here and in the ISP lookup below.
HI_S32 HI3516A300_COMM_VI_GetChnAttrBySns(HI_S32, VI_CHN_ATTR_S *attr)
{
    *attr = CHN_ATTR_1920x1080_420_SDR8_LINEAR;
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_ISP_GetIspAttrBySns(HI_S32, ISP_PUB_ATTR_S *attr)
{
    *attr = ISP_PUB_ATTR_IMX307_MIPI_2M_30FPS;
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_GetSensorInfo(VI_CONFIG *cfg)
{
    // Zeroing the whole config leaves s32WorkingViNum at 0, so the caller must still fill the
    // working list before any start call acts on an entry.
    std::memset(cfg, 0, sizeof *cfg);
    for (int i = 0; i < VI_MAX_DEV_NUM; i++) {
        VI_SNS_INFO &s = cfg->astViInfo[i].stSnsInfo;
        s.enSnsType = 1; // the layer's built-in default type
        // Entry i gets sensor slot, I2C bus and MIPI device i, so entry 1 uses slot 1, bus 1 and
        // device 1.
        s.s32SnsId = i;
        s.s32BusId = i;
        s.MipiDev = i;
    }
    return HI_SUCCESS;
}

// The sensor type is ignored.
HI_S32 HI3516A300_COMM_VI_GetFrameRateBySensor(HI_S32, HI_U32 *rate)
{
    // Every sensor of the catalogue the camera can carry runs at 30 frames per second.
    *rate = 30;
    return HI_SUCCESS;
}

// ---------------------------------------------------------------- MIPI bring-up

HI_U32 HI3516A300_COMM_VI_GetMipiLaneDivideMode(const VI_INFO *entry)
{
    // Type 7, the camera module, gives 1, while types 5 and 6 fall to the default and give 0; the
    // result feeds HI3516A300_COMM_VI_SetMipiHsMode.
    switch (entry->stSnsInfo.enSnsType) {
    case 2: case 3: case 7: case 8: case 9: case 10: case 27: case 28: case 29: case 44: case 45:
        return 1; // two-lane sensors
    default:
        return 0;
    }
}

HI_S32 HI3516A300_COMM_VI_SetMipiHsMode(HI_U32 mode)
{
    // The driver receives the mode by address.
    return MipiCommand(HI_MIPI_SET_HS_MODE, &mode, "HI_MIPI_SET_HS_MODE failed");
}

// Fails on the first working entry whose MIPI device cannot be clocked; earlier devices stay
// clocked.
HI_S32 HI3516A300_COMM_VI_EnableMipiClock(const VI_CONFIG *cfg)
{
    return ForEachEntry(cfg, [](const VI_INFO &e) {
        HI_U32 dev = (HI_U32)e.stSnsInfo.MipiDev;
        if (MipiCommand(HI_MIPI_ENABLE_MIPI_CLOCK, &dev, nullptr) != HI_SUCCESS) {
            COMM_PRT("MIPI_ENABLE_CLOCK %d failed\n", dev);
            return HI_FAILURE;
        }
        return HI_SUCCESS;
    });
}

// Puts each working entry's MIPI receiver into reset so its attributes can be set.
HI_S32 HI3516A300_COMM_VI_ResetMipi(const VI_CONFIG *cfg)
{
    return ForEachEntry(cfg, [](const VI_INFO &e) {
        HI_U32 dev = (HI_U32)e.stSnsInfo.MipiDev;
        if (MipiCommand(HI_MIPI_RESET_MIPI, &dev, nullptr) != HI_SUCCESS) {
            COMM_PRT("RESET_MIPI %d failed\n", dev);
            return HI_FAILURE;
        }
        return HI_SUCCESS;
    });
}

// Releases the receivers after their attributes were set.
HI_S32 HI3516A300_COMM_VI_UnresetMipi(const VI_CONFIG *cfg)
{
    return ForEachEntry(cfg, [](const VI_INFO &e) {
        HI_U32 dev = (HI_U32)e.stSnsInfo.MipiDev;
        if (MipiCommand(HI_MIPI_UNRESET_MIPI, &dev, nullptr) != HI_SUCCESS) {
            COMM_PRT("UNRESET_MIPI %d failed\n", dev);
            return HI_FAILURE;
        }
        return HI_SUCCESS;
    });
}

// Always acts on sensor slots 0 and 1, whatever the config lists, and stops at the first driver
// failure.
static HI_S32 BothSensors(unsigned long request, const char *what)
{
    for (HI_U32 s = 0; s < 2; s++)
        if (MipiCommand(request, &s, what) != HI_SUCCESS)
            return HI_FAILURE;
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_EnableSensorClock()
{
    return BothSensors(HI_MIPI_ENABLE_SENSOR_CLOCK, "HI_MIPI_ENABLE_SENSOR_CLOCK failed");
}

HI_S32 HI3516A300_COMM_VI_ResetSensor() { return BothSensors(HI_MIPI_RESET_SENSOR, "HI_MIPI_RESET_SENSOR failed"); }

HI_S32 HI3516A300_COMM_VI_UnresetSensor()
{
    return BothSensors(HI_MIPI_UNRESET_SENSOR, "HI_MIPI_UNRESET_SENSOR failed");
}

HI_S32 HI3516A300_COMM_VI_SetMipiAttr(const VI_CONFIG *cfg)
{
    // Builds one attribute set per working entry with its own MIPI device in the first field, then
    // sends it.
    return ForEachEntry(cfg, [](const VI_INFO &e) {
        HI_U8 attr[MIPI_COMBO_ATTR_SIZE];
        HI3516A300_COMM_VI_GetComboAttrBySns(e.stSnsInfo.enSnsType, (HI_U32)e.stSnsInfo.MipiDev, attr);
        COMM_PRT("============= MipiDev %d, SetMipiAttr enWDRMode: %d\n", e.stSnsInfo.MipiDev, e.stDevInfo.enWDRMode);
        return MipiCommand(HI_MIPI_SET_DEV_ATTR, attr, "MIPI_SET_DEV_ATTR failed");
    });
}

// Steps run in a fixed order: lane mode, receiver clocks, receiver reset, sensor clocks, sensor
// reset, attributes while both are held in reset, then release of receivers and of sensors; a
// failure returns without undoing earlier steps.
HI_S32 HI3516A300_COMM_VI_StartMIPI(const VI_CONFIG *cfg)
{
    if (!cfg) {
        COMM_PRT("%s: null ptr\n", __func__);
        return HI_FAILURE;
    }
    // The lane mode comes from astViInfo[0] whether or not entry 0 is in the working list.
    if (HI3516A300_COMM_VI_SetMipiHsMode(HI3516A300_COMM_VI_GetMipiLaneDivideMode(&cfg->astViInfo[0])) != 0) {
        COMM_PRT("HI3516A300_COMM_VI_SetMipiHsMode failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_EnableMipiClock(cfg) != 0) {
        COMM_PRT("HI3516A300_COMM_VI_EnableMipiClock failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_ResetMipi(cfg) != 0) {
        COMM_PRT("HI3516A300_COMM_VI_ResetMipi failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_EnableSensorClock() != 0) {
        COMM_PRT("HI3516A300_COMM_VI_EnableSensorClock failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_ResetSensor() != 0) {
        COMM_PRT("HI3516A300_COMM_VI_ResetSensor failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_SetMipiAttr(cfg) != 0) {
        COMM_PRT("HI3516A300_COMM_VI_SetMipiAttr failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_UnresetMipi(cfg) != 0) {
        COMM_PRT("HI3516A300_COMM_VI_UnresetMipi failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_UnresetSensor() != 0) {
        COMM_PRT("HI3516A300_COMM_VI_UnresetSensor failed!\n");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// ---------------------------------------------------------------- VI-VPSS coupling, VI devices

HI_S32 HI3516A300_COMM_VI_SetParam(VI_CONFIG *cfg)
{
    // Reads the current VI-VPSS modes so pipes that no working entry names keep what the system
    // already has.
    if (!cfg) {
        COMM_PRT("%s: null ptr\n", __func__);
        return HI_FAILURE;
    }
    VI_VPSS_MODE_S mode;
    HI_S32 ret = HI_MPI_SYS_GetVIVPSSMode(&mode);
    if (ret != HI_SUCCESS) {
        COMM_PRT("Get VI-VPSS mode Param failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    for (HI_S32 i = 0; i < cfg->s32WorkingViNum && i < VI_MAX_DEV_NUM; i++) {
        HI_S32 id = cfg->as32WorkingViId[i];
        if (id < 0 || id >= VI_MAX_DEV_NUM)
            return HI_FAILURE;
        VI_INFO &e = cfg->astViInfo[id];
        // The entry's first pipe always takes the master mode.
        VI_PIPE first = e.stPipeInfo.aPipe[0];
        if (ValidPipe(first))
            mode.aenMode[first] = e.stPipeInfo.enMastPipeMode;
        // For offline-VI/online-VPSS masters or multi-pipe entries, pipe 0 being online, or pipe 0
        // offline/offline while any pipe 1 or higher is online, switches every pipe to
        // offline-VI/online-VPSS.
        if (e.stPipeInfo.enMastPipeMode == VI_OFFLINE_VPSS_ONLINE || e.stPipeInfo.bMultiPipe) {
            bool anyOnline = false;
            for (int p = 1; p < VI_MAX_PIPE_NUM; p++)
                anyOnline |= mode.aenMode[p] == VI_OFFLINE_VPSS_ONLINE;
            if (mode.aenMode[0] == VI_OFFLINE_VPSS_ONLINE ||
                (mode.aenMode[0] == VI_OFFLINE_VPSS_OFFLINE && anyOnline))
                for (auto &m : mode.aenMode)
                    m = VI_OFFLINE_VPSS_ONLINE;
            // Then the entry's remaining pipes take the master mode, overwriting what the switch
            // above wrote for them.
            for (int p = 1; p < VI_MAX_PIPE_NUM; p++)
                if (ValidPipe(e.stPipeInfo.aPipe[p]))
                    mode.aenMode[e.stPipeInfo.aPipe[p]] = e.stPipeInfo.enMastPipeMode;
        }
        // The snapshot mode is written last, so in double-pipe snapshot use the entry's second
        // pipe ends with enSnapPipeMode even if the lines above set it.
        if (e.stSnapInfo.bSnap && e.stSnapInfo.bDoublePipe && ValidPipe(e.stPipeInfo.aPipe[1]))
            mode.aenMode[e.stPipeInfo.aPipe[1]] = e.stSnapInfo.enSnapPipeMode;
    }
    // One call writes the modes of all pipes at once.
    ret = HI_MPI_SYS_SetVIVPSSMode(&mode);
    if (ret != HI_SUCCESS) {
        COMM_PRT("Set VI-VPSS mode Param failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Attributes are set before the device is enabled; an enable failure leaves the attributes set.
HI_S32 HI3516A300_COMM_VI_StartDev(VI_INFO *e)
{
    VI_DEV_ATTR_S attr;
    HI3516A300_COMM_VI_GetDevAttrBySns(e->stSnsInfo.enSnsType, &attr);
    attr.enWDRMode = e->stDevInfo.enWDRMode;
    if (e->stPipeInfo.enMastPipeMode == VI_PARALLEL_VPSS_OFFLINE ||
        e->stPipeInfo.enMastPipeMode == VI_PARALLEL_VPSS_PARALLEL)
        attr.enDataRate = DATA_RATE_X2;
    HI_S32 ret = HI_MPI_VI_SetDevAttr(e->stDevInfo.ViDev, &attr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VI_SetDevAttr failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    ret = HI_MPI_VI_EnableDev(e->stDevInfo.ViDev);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VI_EnableDev failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_StopDev(VI_INFO *e)
{
    // A failure is logged and reported but nothing else is undone.
    HI_S32 ret = HI_MPI_VI_DisableDev(e->stDevInfo.ViDev);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VI_DisableDev failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_BindPipeDev(VI_INFO *e)
{
    VI_DEV_BIND_PIPE_S bind{};
    // Valid pipes are packed in slot order; aPipe {0, -1, 2, -1} gives PipeId {0, 2} with u32Num
    // 2.
    for (int i = 0; i < VI_MAX_PIPE_NUM; i++)
        if (ValidPipe(e->stPipeInfo.aPipe[i]))
            bind.PipeId[bind.u32Num++] = e->stPipeInfo.aPipe[i];
    HI_S32 ret = HI_MPI_VI_SetDevBindPipe(e->stDevInfo.ViDev, &bind);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VI_SetDevBindPipe failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_StopSingleViPipe(VI_PIPE pipe)
{
    // Stop comes before destroy; a failed stop returns without destroying the pipe.
    HI_S32 ret = HI_MPI_VI_StopPipe(pipe);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VI_StopPipe failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    ret = HI_MPI_VI_DestroyPipe(pipe);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VI_DestroyPipe failed with %#x!\n", (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_StartViPipe(VI_INFO *e)
{
    // Every valid pipe is created and started, WDR or not.
    return ForEachPipe(*e, false, [&](int i, VI_PIPE p) {
        VI_PIPE_ATTR_S attr;
        HI3516A300_COMM_VI_GetPipeAttrBySns(e->stSnsInfo.enSnsType, &attr);
        // Pipes in slot 2 or higher are forced to no compression.
        if (i >= 2)
            attr.enCompressMode = COMPRESS_MODE_NONE;
        HI_S32 ret = HI_MPI_VI_CreatePipe(p, &attr);
        if (ret != HI_SUCCESS) {
            COMM_PRT("HI_MPI_VI_CreatePipe failed with %#x!\n", (unsigned)ret);
            return HI_FAILURE;
        }
        ret = HI_MPI_VI_StartPipe(p);
        if (ret != HI_SUCCESS) {
            // Destroys only the pipe whose start failed; pipes created on earlier slots remain.
            HI_MPI_VI_DestroyPipe(p);
            COMM_PRT("HI_MPI_VI_StartPipe failed with %#x!\n", (unsigned)ret);
            return HI_FAILURE;
        }
        return HI_SUCCESS;
    });
}

HI_S32 HI3516A300_COMM_VI_StartViChn(VI_INFO *e)
{
    // Under WDR only the first valid pipe gets the channel.
    return ForEachPipe(*e, true, [&](int, VI_PIPE p) {
        VI_CHN_ATTR_S attr;
        HI3516A300_COMM_VI_GetChnAttrBySns(e->stSnsInfo.enSnsType, &attr);
        attr.enPixelFormat = e->stChnInfo.enPixFormat;
        attr.enDynamicRange = e->stChnInfo.enDynamicRange;
        attr.enVideoFormat = e->stChnInfo.enVideoFormat;
        attr.enCompressMode = e->stChnInfo.enCompressMode;
        HI_S32 ret = HI_MPI_VI_SetChnAttr(p, e->stChnInfo.ViChn, &attr);
        if (ret != HI_SUCCESS) {
            COMM_PRT("HI_MPI_VI_SetChnAttr failed with %#x!\n", (unsigned)ret);
            return HI_FAILURE;
        }
        if (VpssOffline(e->stPipeInfo.enMastPipeMode)) {
            ret = HI_MPI_VI_EnableChn(p, e->stChnInfo.ViChn);
            if (ret != HI_SUCCESS) {
                COMM_PRT("HI_MPI_VI_EnableChn failed with %#x!\n", (unsigned)ret);
                return HI_FAILURE;
            }
        }
        return HI_SUCCESS;
    });
}

HI_S32 HI3516A300_COMM_VI_StopViChn(VI_INFO *e)
{
    return ForEachPipe(*e, true, [&](int, VI_PIPE p) {
        // In online modes nothing is disabled, matching StartViChn, which only enables in offline
        // modes.
        if (!VpssOffline(e->stPipeInfo.enMastPipeMode))
            return HI_SUCCESS;
        HI_S32 ret = HI_MPI_VI_DisableChn(p, e->stChnInfo.ViChn);
        if (ret != HI_SUCCESS) {
            COMM_PRT("HI_MPI_VI_DisableChn failed with %#x!\n", (unsigned)ret);
            return HI_FAILURE;
        }
        return HI_SUCCESS;
    });
}

HI_S32 HI3516A300_COMM_VI_CreateSingleVi(VI_INFO *e)
{
    // Order is device, pipe binding, pipes, channels; each failure undoes the device and, after a
    // channel failure, stops and destroys every valid pipe.
    if (HI3516A300_COMM_VI_StartDev(e) != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VI_StartDev failed !\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_BindPipeDev(e) != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VI_BindPipeDev failed !\n");
        HI3516A300_COMM_VI_StopDev(e);
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_StartViPipe(e) != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VI_StartViPipe failed !\n");
        HI3516A300_COMM_VI_StopDev(e);
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_StartViChn(e) != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VI_StartViChn failed !\n");
        ForEachPipe(*e, false, [](int, VI_PIPE p) {
            HI3516A300_COMM_VI_StopSingleViPipe(p);
            return HI_SUCCESS;
        });
        HI3516A300_COMM_VI_StopDev(e);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_DestroySingleVi(VI_INFO *e)
{
    // Teardown runs in reverse order of creation and ignores every result, so it always reports
    // success.
    HI3516A300_COMM_VI_StopViChn(e);
    ForEachPipe(*e, false, [](int, VI_PIPE p) {
        HI3516A300_COMM_VI_StopSingleViPipe(p);
        return HI_SUCCESS;
    });
    HI3516A300_COMM_VI_StopDev(e);
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_CreateVi(VI_CONFIG *cfg)
{
    for (HI_S32 i = 0; i < cfg->s32WorkingViNum && i < VI_MAX_DEV_NUM; i++) {
        HI_S32 id = cfg->as32WorkingViId[i];
        if (id < 0 || id >= VI_MAX_DEV_NUM)
            return HI_FAILURE;
        HI_S32 ret = HI3516A300_COMM_VI_CreateSingleVi(&cfg->astViInfo[id]);
        if (ret != HI_SUCCESS) {
            COMM_PRT("HI3516A300_COMM_VI_CreateSingleVi failed !\n");
            // Only when the second working entry fails is the first one torn down; a failure on
            // the first entry has nothing to undo.
            if (i == 1) {
                HI_S32 first = cfg->as32WorkingViId[0];
                if (first >= 0 && first < VI_MAX_DEV_NUM)
                    HI3516A300_COMM_VI_DestroySingleVi(&cfg->astViInfo[first]);
            }
            return ret;
        }
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_DestroyVi(VI_CONFIG *cfg)
{
    if (!cfg) {
        COMM_PRT("%s: null ptr\n", __func__);
        return HI_FAILURE;
    }
    for (HI_S32 i = 0; i < cfg->s32WorkingViNum && i < VI_MAX_DEV_NUM; i++) {
        HI_S32 id = cfg->as32WorkingViId[i];
        // Invalid ids are skipped here instead of ending the walk.
        if (id >= 0 && id < VI_MAX_DEV_NUM)
            HI3516A300_COMM_VI_DestroySingleVi(&cfg->astViInfo[id]);
    }
    return HI_SUCCESS;
}

// ---------------------------------------------------------------- ISP

const ISP_SNS_OBJ_S *HI3516A300_COMM_ISP_GetSnsObj() { return SensorPresent() ? &stSnsImx307Obj : nullptr; }

HI_S32 HI3516A300_COMM_ISP_Sensor_Regiter_callback(VI_PIPE pipe, HI_U32 sensor_id)
{
    // Only sensor slots 0 and 1 are accepted.
    if (sensor_id > 1) {
        COMM_PRT("invalid sensor id: %d\n", sensor_id);
        return HI_FAILURE;
    }
    const ISP_SNS_OBJ_S *obj = HI3516A300_COMM_ISP_GetSnsObj();
    if (!obj) {
        COMM_PRT("sensor %d not exist!\n", sensor_id);
        return HI_FAILURE;
    }
    ALG_LIB_S ae = AeLib(pipe), awb = AwbLib(pipe);
    // A sensor object without a register function is logged, yet the call still succeeds and
    // records the slot.
    if (obj->pfnRegisterCallback) {
        HI_S32 ret = obj->pfnRegisterCallback(pipe, &ae, &awb);
        if (ret != HI_SUCCESS) {
            COMM_PRT("sensor_register_callback failed with %#x!\n", (unsigned)ret);
            return ret;
        }
    } else
        COMM_PRT("sensor_register_callback failed with HI_NULL!\n");
    // The slot is remembered only for a valid pipe; HI3516A300_COMM_ISP_Sensor_UnRegiter_callback
    // reads it back.
    if (ValidPipe(pipe))
        gIsp[pipe].sensorId = sensor_id;
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_ISP_Sensor_UnRegiter_callback(VI_PIPE pipe)
{
    // An out-of-range pipe uses slot 0.
    HI_U32 sensor_id = ValidPipe(pipe) ? gIsp[pipe].sensorId : 0;
    if (sensor_id > 1) {
        COMM_PRT("%s: invalid sensor id: %d\n", __func__, sensor_id);
        return HI_FAILURE;
    }
    const ISP_SNS_OBJ_S *obj = HI3516A300_COMM_ISP_GetSnsObj();
    if (!obj)
        return HI_FAILURE;
    ALG_LIB_S ae = AeLib(pipe), awb = AwbLib(pipe);
    // A missing unregister function counts as success.
    if (!obj->pfnUnRegisterCallback) {
        COMM_PRT("sensor_unregister_callback failed with HI_NULL!\n");
        return HI_SUCCESS;
    }
    HI_S32 ret = obj->pfnUnRegisterCallback(pipe, &ae, &awb);
    if (ret != HI_SUCCESS)
        COMM_PRT("sensor_unregister_callback failed with %#x!\n", (unsigned)ret);
    return ret;
}

// The sensor type argument is ignored; a bus of -1 is what HI3516A300_COMM_VI_StartIsp passes for
// secondary pipes.
HI_S32 HI3516A300_COMM_ISP_BindSns(VI_PIPE pipe, HI_U32 sensor_id, HI_S32, HI_S8 bus)
{
    if (sensor_id > 1) {
        COMM_PRT("invalid sensor id: %d\n", sensor_id);
        return HI_FAILURE;
    }
    const ISP_SNS_OBJ_S *obj = HI3516A300_COMM_ISP_GetSnsObj();
    if (!obj) {
        COMM_PRT("sensor %d not exist!\n", sensor_id);
        return HI_FAILURE;
    }
    if (!obj->pfnSetBusInfo) {
        COMM_PRT("not support set sensor bus info!\n");
        return HI_FAILURE;
    }
    // Only the I2C member of the bus union is set.
    ISP_SNS_COMMBUS_U b;
    b.s8I2cDev = bus;
    HI_S32 ret = obj->pfnSetBusInfo(pipe, b);
    if (ret != HI_SUCCESS)
        COMM_PRT("set sensor bus info failed with %#x!\n", (unsigned)ret);
    return ret;
}

HI_S32 HI3516A300_COMM_ISP_Aelib_Callback(VI_PIPE pipe)
{
    ALG_LIB_S lib = AeLib(pipe);
    // The AE library is registered per pipe under the name and id built by AeLib.
    HI_S32 ret = HI_MPI_AE_Register(pipe, &lib);
    if (ret != HI_SUCCESS)
        COMM_CHECK_PRT("aelib register call back", ret);
    return ret;
}

HI_S32 HI3516A300_COMM_ISP_Aelib_UnCallback(VI_PIPE pipe)
{
    ALG_LIB_S lib = AeLib(pipe);
    HI_S32 ret = HI_MPI_AE_UnRegister(pipe, &lib);
    if (ret != HI_SUCCESS)
        COMM_CHECK_PRT("aelib unregister call back", ret);
    return ret;
}

HI_S32 HI3516A300_COMM_ISP_Awblib_Callback(VI_PIPE pipe)
{
    ALG_LIB_S lib = AwbLib(pipe);
    // The AWB library is registered per pipe under the name and id built by AwbLib.
    HI_S32 ret = HI_MPI_AWB_Register(pipe, &lib);
    if (ret != HI_SUCCESS)
        COMM_CHECK_PRT("awblib register call back", ret);
    return ret;
}

HI_S32 HI3516A300_COMM_ISP_Awblib_UnCallback(VI_PIPE pipe)
{
    ALG_LIB_S lib = AwbLib(pipe);
    HI_S32 ret = HI_MPI_AWB_UnRegister(pipe, &lib);
    if (ret != HI_SUCCESS)
        COMM_CHECK_PRT("awblib unregister call back", ret);
    return ret;
}

HI_S32 HI3516A300_COMM_ISP_Run(VI_PIPE pipe)
{
    if (!ValidPipe(pipe))
        return HI_FAILURE;
    // On failure the pthread error number is returned, not HI_FAILURE, and running stays false.
    int err = pthread_create(&gIsp[pipe].thread, nullptr, IspThread, (void *)(intptr_t)pipe);
    if (err != 0) {
        COMM_PRT("create isp running thread failed!, error: %d, %s\n", err, std::strerror(err));
        return err;
    }
    gIsp[pipe].running = true;
    char name[16];
    // The caller names the handle ispThread%d while the thread itself sets ISP%d_RUN.
    std::snprintf(name, sizeof name, "ispThread%d", pipe);
    pthread_setname_np(gIsp[pipe].thread, name);
    return HI_SUCCESS;
}

HI_VOID HI3516A300_COMM_ISP_Stop(VI_PIPE pipe)
{
    // Pipes whose thread never started are left untouched, so a failure inside StartIsp before
    // ISP_Run leaves no step here to run.
    if (!ValidPipe(pipe) || !gIsp[pipe].running)
        return;
    // Exit must come before the join, since the thread sits in HI_MPI_ISP_Run until then.
    HI_MPI_ISP_Exit(pipe);
    pthread_join(gIsp[pipe].thread, nullptr);
    // Libraries and the sensor are unregistered in reverse order of registration.
    HI3516A300_COMM_ISP_Awblib_UnCallback(pipe);
    HI3516A300_COMM_ISP_Aelib_UnCallback(pipe);
    HI3516A300_COMM_ISP_Sensor_UnRegiter_callback(pipe);
    gIsp[pipe].running = false;
}

bool HI3516A300_COMM_ISP_Running(VI_PIPE pipe) { return ValidPipe(pipe) && gIsp[pipe].running; }

HI_S32 HI3516A300_COMM_VI_StartIsp(VI_INFO *e)
{
    VI_PIPE_ATTR_S pattr;
    HI3516A300_COMM_VI_GetPipeAttrBySns(e->stSnsInfo.enSnsType, &pattr);
    // Entries whose pipes bypass BE get no ISP at all and succeed at once.
    if (pattr.enPipeBypassMode == VI_PIPE_BYPASS_BE)
        return HI_SUCCESS;
    // Under WDR only the first valid pipe is set up; each pipe runs register sensor, bind bus, AE,
    // AWB, memory init, public attributes, ISP init and thread start in that order.
    return ForEachPipe(*e, true, [&](int i, VI_PIPE p) {
        ISP_PUB_ATTR_S pub;
        HI3516A300_COMM_ISP_GetIspAttrBySns(e->stSnsInfo.enSnsType, &pub);
        pub.enWDRMode = e->stDevInfo.enWDRMode;
        // Every failure below goes through ISP_Stop for this pipe, which acts only once the pipe's
        // thread is running.
        auto fail = [&] {
            HI3516A300_COMM_ISP_Stop(p);
            return HI_FAILURE;
        };
        HI_U32 sid = (HI_U32)e->stSnsInfo.s32SnsId;
        if (HI3516A300_COMM_ISP_Sensor_Regiter_callback(p, sid) != HI_SUCCESS) {
            COMM_PRT("register sensor %d to ISP %d failed\n", sid, p);
            return fail();
        }
        HI_S8 bus = (HI_S8)e->stSnsInfo.s32BusId;
        // Secondary pipes of a multi-pipe entry, and the snapshot pipe past slot 0 in double-pipe
        // use, get bus -1, so only the first pipe binds the sensor's I2C bus.
        if ((i > 0 && e->stPipeInfo.bMultiPipe) ||
            (e->stSnapInfo.bDoublePipe && p == e->stSnapInfo.SnapPipe && i > 0))
            bus = -1;
        if (HI3516A300_COMM_ISP_BindSns(p, sid, e->stSnsInfo.enSnsType, bus) != HI_SUCCESS) {
            COMM_PRT("register sensor %d bus id %d failed\n", sid, bus);
            return fail();
        }
        if (HI3516A300_COMM_ISP_Aelib_Callback(p) != HI_SUCCESS) {
            COMM_PRT("HI3516A300_COMM_ISP_Aelib_Callback failed\n");
            return fail();
        }
        if (HI3516A300_COMM_ISP_Awblib_Callback(p) != HI_SUCCESS) {
            COMM_PRT("HI3516A300_COMM_ISP_Awblib_Callback failed\n");
            return fail();
        }
        HI_S32 ret = HI_MPI_ISP_MemInit(p);
        if (ret != HI_SUCCESS) {
            COMM_PRT("Init Ext memory failed with %#x!\n", (unsigned)ret);
            return fail();
        }
        ret = HI_MPI_ISP_SetPubAttr(p, &pub);
        if (ret != HI_SUCCESS) {
            COMM_PRT("SetPubAttr failed with %#x!\n", (unsigned)ret);
            return fail();
        }
        ret = HI_MPI_ISP_Init(p);
        if (ret != HI_SUCCESS) {
            COMM_PRT("ISP Init failed with %#x!\n", (unsigned)ret);
            return fail();
        }
        ret = HI3516A300_COMM_ISP_Run(p);
        if (ret != HI_SUCCESS) {
            COMM_PRT("ISP Run failed with %#x!\n", (unsigned)ret);
            return fail();
        }
        return HI_SUCCESS;
    });
}

HI_S32 HI3516A300_COMM_VI_CreateIsp(VI_CONFIG *cfg)
{
    if (!cfg) {
        COMM_PRT("%s: null ptr\n", __func__);
        return HI_FAILURE;
    }
    for (HI_S32 i = 0; i < cfg->s32WorkingViNum && i < VI_MAX_DEV_NUM; i++) {
        HI_S32 id = cfg->as32WorkingViId[i];
        // An out-of-range id fails the same way as an ISP failure, and entries already started
        // keep their ISP threads.
        if (id < 0 || id >= VI_MAX_DEV_NUM || HI3516A300_COMM_VI_StartIsp(&cfg->astViInfo[id]) != HI_SUCCESS) {
            COMM_PRT("HI3516A300_COMM_VI_StartIsp failed !\n");
            return HI_FAILURE;
        }
    }
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VI_StartVi(VI_CONFIG *cfg)
{
    if (!cfg) {
        COMM_PRT("%s: null ptr\n", __func__);
        return HI_FAILURE;
    }
    // Order is MIPI, VI-VPSS modes, VI devices and pipes, then ISP; only an ISP failure is undone,
    // by destroying every working VI entry, while the MIPI setup stays.
    if (HI3516A300_COMM_VI_StartMIPI(cfg) != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VI_StartMIPI failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_SetParam(cfg) != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VI_SetParam failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_CreateVi(cfg) != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VI_CreateVi failed!\n");
        return HI_FAILURE;
    }
    if (HI3516A300_COMM_VI_CreateIsp(cfg) != HI_SUCCESS) {
        HI3516A300_COMM_VI_DestroyVi(cfg);
        COMM_PRT("HI3516A300_COMM_VI_CreateIsp failed!\n");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// ---------------------------------------------------------------- manual exposure

HI_S32 isp_set_manual_exposure(VI_PIPE pipe, HI_S32 flag, HI_U32 value)
{
    ISP_EXPOSURE_ATTR_S attr;
    // Read-modify-write keeps every other exposure field as the ISP currently has it.
    HI_S32 ret = HI_MPI_ISP_GetExposureAttr(pipe, &attr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_ISP_GetExposureAttr failed. isp[%d] ret[0x%x]\n", pipe, (unsigned)ret);
        return HI_FAILURE;
    }
    // Any non-zero flag turns the manual exposure value on; zero turns it off while still storing
    // value.
    attr.stAuto.bManualExpValue = flag ? HI_TRUE : HI_FALSE;
    attr.stAuto.u32ExpValue = value;
    ret = HI_MPI_ISP_SetExposureAttr(pipe, &attr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_ISP_SetExposureAttr failed. isp[%d] ret[0x%x]\n", pipe, (unsigned)ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
