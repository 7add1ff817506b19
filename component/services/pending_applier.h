// Entry points of the encoder, stream-control, board, network-configuration,
// event and control-thread modules that the settings applier calls, and the
// start-up state it reads. The modules define them; until a module is part of
// the build, pending_applier.cpp supplies weak stand-ins that log the call and
// answer what the callers expect.
#pragma once
#include <atomic>
#include <cstdint>

// ---- start-up state (main)
extern volatile uint8_t oBootProgress;   // 1 while start-up runs
extern volatile uint8_t goSystemMode;    // 0 camera mode, 1 receiver mode
extern std::atomic<uint32_t> dwCurrentRuntimeError; // bit 0x01: DDNS failure
extern std::atomic<uint8_t> goApplyInitvalFlag;     // save request for the supervisor loop

// ---- control threads (main)
int check_fast_mode();
int CheckVideo();
int get_md_jpeg_fps();

// ---- encoder configuration
int AVMAN_Set();
int AVMAN_Start();
int AVMAN_Stop();
int AVMAN_EncBurnInMenuUpdate();

// ---- stream control
int RTSPMAN_Clear();

// ---- video interface
int QX_VIO_Config_Change(int which, int ch, int id, int param);
int QX_VIO_CompositeSetBCS(int ch, int index, int value);
int QX_VIO_SetMotionDetection(int ch, int resolution, int threshold, const uint8_t *area, int enable, int preference,
                              int bandwidth, int adaptive_min_band, const uint8_t *regions, uint8_t jpeg_fps,
                              int jpeg_frame, int force_duration);
int QX_VIO_Set_Audio_Loopback(int on);
int QX_VIO_BurnInOSDErase(int stream, int region);
int QX_VIO_Reset();
int QX_VIO_SetManualExposure(int enable, int value);

// ---- board support and clock
int QX_ETC_DelayedReset(int seconds);
int QX_ETC_INFO_Set_Alarm(int ignored, int on);
int QX_ETC_INFO_Front_LED(int ignored, int mode);
int QX_ETC_RTC_ChangeTimeZone(int zone, int enabled);

// ---- network-interface configuration
int QX_NET_Start_SSH(int port);
int QX_NET_Stop_SSH();

// ---- event manager
int EVTMAN_UpdateEventSetup(void);
int EVTMAN_UpdateVideoSetup(void);
int EVTMAN_UpdateDisplaySetup(void);
