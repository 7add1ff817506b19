// Shared helpers of the thermal tests: the model (and with it the thermal
// core) is chosen by MAC address as on the device, settings are written into
// the live record at their record offsets.
#pragma once
#include "cmdrun.h"
#include "initval.h"
#include "model_property.h"
#include "platform/mpp/hi_mpp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

// Fourth MAC byte of a model row with each thermal core.
constexpr uint8_t MAC_LEPTON_20_25 = 0xF4; // KT5502-VL, 80 x 60
constexpr uint8_t MAC_LEPTON_30_35 = 0xF5; // KT5503-VL, 160 x 120
constexpr uint8_t MAC_KMODULE_S0 = 0xD4;   // RN4450-PD, 256 x 192, Celsius output
constexpr uint8_t MAC_KMODULE_T3 = 0x4A;   // RNV4410-PD-71, 384 x 288
constexpr uint8_t MAC_TINY1_C = 0x1A;      // KT5501-VL, 256 x 192
constexpr uint8_t MAC_NO_THERMAL = 0x00;   // PX410_EVK

// Needs a device root (the boot environment lives under it).
inline void select_model_by_mac(uint8_t mac3)
{
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:%02X:00:01", mac3);
    ASSERT_EQ(BENV_Set("ethaddr", mac), 0);
    ASSERT_EQ(detect_model_by_mac(), 0);
    ASSERT_EQ(get_model_mac_id(), mac3);
}

// Waits for a condition of a running capture (polled every 10 ms); whether
// it came within the time.
inline bool wait_for_state(const std::function<bool()> &pred, int timeout_ms = 30000)
{
    for (int waited = 0; waited < timeout_ms; waited += 10)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

template <typename T> void set_record_field(size_t offset, T v)
{
    ASSERT_LE(offset + sizeof v, sizeof(INIT_VAL));
    std::memcpy(reinterpret_cast<uint8_t *>(&gInitVal) + offset, &v, sizeof v);
}

// Brings the media platform up as start-up does: one pool of 16 blocks that
// hold a 1080p NV21 picture, the system, and a started VPSS group (pictures
// up to 3840x3840) of each number in groups.
inline void StartMediaPlatform(const std::vector<int> &groups)
{
    VB_CONFIG_S vb{};
    vb.u32MaxPoolCnt = 1;
    vb.astCommPool[0].u64BlkSize = 1920 * 1088 * 3 / 2;
    vb.astCommPool[0].u32BlkCnt = 16;
    ASSERT_EQ(HI_MPI_VB_SetConfig(&vb), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
    for (int grp : groups)
    {
        VPSS_GRP_ATTR_S ga{};
        ga.u32MaxW = 3840;
        ga.u32MaxH = 3840;
        ga.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        ga.stFrameRate = {-1, -1};
        ASSERT_EQ(HI_MPI_VPSS_CreateGrp(grp, &ga), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VPSS_StartGrp(grp), HI_SUCCESS);
    }
}
