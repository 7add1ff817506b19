// ModifySetup pages 5-13: serial, event, display, camera, PTZ, ETC and thermal.
#include "apply_internal.h"

#include "model_property.h"
#include "neighbour_services.h"
#include "qx_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace apply
{
namespace
{
// One byte at a record offset, taken when it differs and passes check.
bool take_byte(Page &p, uint32_t offset, const Check &check, uint32_t effect = 0)
{
    // Only a byte that differs from the live record is checked. The check sees it zero-extended in
    // both s and u.
    if (!p.differs(offset, 1))
        return false;
    uint8_t v = *p.copy_at(offset);
    if (!check(Val{v, v}))
        return false;
    return p.take_bytes(offset, 1, effect);
}

// The alarm output's idle level: 1 for relay type 0, else 0.
int alarm_idle_level()
{
    return live().SER_RELAYTYPE == 0 ? 1 : 0;
}

// Goes through call(), so during a check the alarm output is not touched.
void set_alarm(int level)
{
    call("QX_ETC_INFO_Set_Alarm", {0, level}, [level] { return QX_ETC_INFO_Set_Alarm(0, level); });
}
} // namespace

// ---------------------------------------------------------------- page 5
int apply_serial(Page &p)
{
    // SYS_ISIPCAM is always 1, so the first port's settings are left alone.
    p.take("SER_BITRATE_2", le(7));
    p.take("SER_DATABIT_2", le(3));
    p.take("SER_PARITY_2", le(2));
    p.take("SER_STOPBIT_2", le(1));
    p.take("SER_PTZID", any());
    p.take("SER_PTZID_HIGH", any());
    p.take("SER_PTZPORT", le(1));
    p.take("SER_DIRECTKEYBOARD", le(1));
    // A changed relay type moves alarm output 0 to the new type's idle level at once.
    if (p.take("SER_RELAYTYPE", le(1)))
        set_alarm(alarm_idle_level());
    p.take("SER_ALARMONOFF", le(1));
    // A fan temperature of 0 is refused and the live value kept.
    p.take("ser_fan_temp_1", nonzero());
    p.take("ser_fan_temp_2", nonzero());

    // The serial page is written at once as well as flagged for saving.
    save_now();
    set_save_flag();
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 6
int apply_event(Page &p)
{
    constexpr uint32_t kUpdate = 1;
    constexpr bool kNoCrLf = true;
    // Actions are limited to 0-127 and presets to 0-511. Any taken field that sets kUpdate causes
    // a single EVTMAN_UpdateEventSetup at the end.
    const Check action = below(128), preset = below(512);

    // Action bytes of the local sensors, the peer sensors (four named and the
    // four after them), and the presets that go with them.
    for (int i = 0; i < 8; ++i)
        p.take("EVT_LOCALSENSOR_" + std::to_string(i + 1), action, kUpdate);
    // EVT_REMOTESENSOR is handled as eight single bytes, each compared and checked on its own.
    for (uint32_t i = 0; i < 8; ++i)
        take_byte(p, offsetof(INIT_VAL, EVT_REMOTESENSOR) + i, action, kUpdate);
    for (const char *n : {"EVT_LOCALLOSS", "EVT_REMOTELOSS", "EVT_LOCALMOTION", "EVT_REMOTEMOTION",
                          "EVT_DISCONNECT", "EVT_LOCALAUDIODETECTION", "EVT_REMOTEAUDIODETECTION",
                          "EVT_LINECROSSING", "EVT_INTRUSION", "EVT_TAMPERING"})
        p.take(n, action, kUpdate);
    for (const char *n : {"EVT_BEEPDURATION", "EVT_RELAYDURATION_1", "EVT_RELAYDURATION_2"})
        p.take(n, le(6), kUpdate);
    // Record settings carry no kUpdate, so changing only these triggers no event-setup update.
    for (const char *n : {"EVT_RECORDMODE", "EVT_PRETIME", "EVT_POSTTIME"})
        p.take(n, le(5));
    for (int i = 0; i < 4; ++i)
        p.take("EVT_PRESETLOCALSENSOR_" + std::to_string(i + 1), preset, kUpdate);
    for (uint32_t i = 0; i < 8; ++i)
    {
        // Remote presets lie 2 bytes apart. Each is read from the copy as U16 and copied whole
        // only when below 512.
        uint32_t off = offsetof(INIT_VAL, EVT_PRESETREMOTESENSOR) + 2 * i;
        if (p.differs(off, 2) && Page::read(p.copy_at(off), INI_K_U16).u < 512)
            p.take_bytes(off, 2, kUpdate);
    }
    for (const char *n :
         {"EVT_PRESETLOCALLOSS", "EVT_PRESETREMOTELOSS", "EVT_PRESETLOCALMOTION", "EVT_PRESETREMOTEMOTION",
          "EVT_PRESETDISCONNECT", "EVT_PRESETLOCALAUDIODETECTION", "EVT_PRESETREMOTEAUDIODETECTION",
          "EVT_PRESETLINECROSSING", "EVT_PRESETINTRUSION", "EVT_PRESETTAMPERING"})
        p.take(n, preset, kUpdate);
    // These texts end up in SMTP commands and headers.
    for (const char *n : {"EVT_EMAILSERVER", "EVT_EMAILID", "EVT_EMAILPASS", "EVT_EMAILDEST"})
        p.take_text(n, kUpdate, kNoCrLf);
    p.take("EVT_EMAILVATTACH", le(5), kUpdate);
    p.take("EVT_EMAILAUTHENT", le(1), kUpdate);
    // Unlike the e-mail texts, the FTP and VMS texts are not refused for holding CR or LF.
    p.take_text("EVT_FTPSERVER", kUpdate);
    p.take("EVT_FTPPORT", any(), kUpdate);
    p.take_text("EVT_FTPID", kUpdate);
    p.take_text("EVT_FTPPASS", kUpdate);
    p.take("EVT_EMAILPORT", any(), kUpdate);
    p.take_text("EVT_EMAILSENDER", kUpdate, kNoCrLf);
    p.take("EVT_FTPCONTUPLOAD", le(1), kUpdate);
    p.take("EVT_FTPCONTDURATION", le(300), kUpdate);
    p.take("EVT_FTPCONTINTERVAL", le(3600), kUpdate);
    p.take("EVT_FTPUPLOADVIDEO", le(4), kUpdate);
    p.take("EVT_FTPTOURON", le(1));
    p.take("EVT_FTPTOURIMAGEUPLOAD", le(1));
    p.take("EVT_FTPTOURINTERVAL", between(5, 3600));
    p.take("EVT_FTPTOURNUMOFPRESET", between(1, 128));
    p.take_text("EVT_FTPTOURBASEDIRECTORY");
    p.take("EVT_EMAILJPEGFRAME", between(1, 10));
    p.take("EVT_FTPJPEGFRAME", le(10));
    p.take("EVT_EMAILSSL", le(1));
    p.take_text("EVT_FTPFILENAME");
    p.take("EVT_FTPJPEGINTERVAL", any());
    p.take("EVT_EMAILJPEGINTERVAL", any());
    p.take("EVT_GDJPEGFRAME", any());
    p.take("EVT_GDJPEGINTERVAL", any());
    p.take("EVT_GDUPLOADVIDEO", le(4), kUpdate);
    p.take_text("EVT_RQVMSSERVER", kUpdate);
    p.take("EVT_RQVMSPORT", any(), kUpdate);
    p.take_text("EVT_RQVMSID", kUpdate);
    p.take_text("EVT_RQVMSPASS", kUpdate);
    p.take_text("EVT_RQVMSSOURCE", kUpdate);
    p.take_text("EVT_RQVMSCAPTION", kUpdate);

    // The event page is only flagged for saving, not written at once.
    set_save_flag();
    if (p.bits & kUpdate)
        call("EVTMAN_UpdateEventSetup", {}, [] { return EVTMAN_UpdateEventSetup(); });
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 7
int apply_display(Page &p)
{
    constexpr uint32_t kUpdate = 1;
    p.take("DIS_LOCALSENSOR", le(2), kUpdate);
    p.take("DIS_REMOTESENSOR", le(2), kUpdate);
    p.take("DIS_MOTION", le(1), kUpdate);
    p.take("DIS_SITEVIEW", le(2), kUpdate);
    p.take("DIS_SITEPOSITION", le(1), kUpdate);
    // These two fields set no kUpdate, so changing only them makes no display update.
    p.take("DIS_DISCONNECTSCREEN", le(1));
    p.take("DIS_LEDVIEW", le(2));

    set_save_flag();
    if (p.bits & kUpdate)
        call("EVTMAN_UpdateDisplaySetup", {}, [] { return EVTMAN_UpdateDisplaySetup(); });
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 8
int apply_camera(Page &p)
{
    constexpr uint32_t kExposure = 1, kDayNight = 0x8000;
    // The exposure fields set both bits: they reconfigure exposure and also count as a day/night
    // change.
    p.take("CAM_MANUAL_EXP_ENABLE", any(), kDayNight | kExposure);
    p.take("CAM_MANUAL_EXP_VAL", any(), kDayNight | kExposure);
    // The day/night table has seven rows of 24 hourly bytes, 32 bytes apart, each value 0-3.
    const uint32_t table = offsetof(INIT_VAL, cam_image.cam_daynight_table);
    for (uint32_t d = 0; d < 7; ++d)
        for (uint32_t h = 0; h < 24; ++h)
            take_byte(p, table + 32 * d + h, le(3), kDayNight);
    take_byte(p, offsetof(INIT_VAL, cam_image.cam_daynight_switch), le(1), kDayNight);

    // The camera mode is recalculated only after start-up has finished, and never during a check.
    if ((p.bits & kDayNight) && oBootProgress == 0 && !dry_run())
        Camera_ModeChange(0);
    if (p.bits & (kDayNight | kExposure))
    {
        // Read from the live record after taking, so the accepted values are what gets sent.
        int enable = live().cam_image.CAM_MANUAL_EXP_ENABLE;
        int value = static_cast<int>(live().cam_image.CAM_MANUAL_EXP_VAL);
        call("QX_VIO_SetManualExposure", {enable, value},
             [=] { return QX_VIO_SetManualExposure(enable, value); });
    }
    set_save_flag();
    if (p.bits & kExposure)
    {
        // An exposure change rebuilds the video path in this order: erase burn-in, check video,
        // stop the encoders, reset the interface, clear RTSP, set, start, then redraw the texts in
        // camera mode.
        save_now();
        erase_burn_in();
        call("CheckVideo", {}, [] { return CheckVideo(); });
        call("AVMAN_Stop", {}, [] { return AVMAN_Stop(); });
        call("QX_VIO_Reset", {}, [] { return QX_VIO_Reset(); });
        call("RTSPMAN_Clear", {}, [] { return RTSPMAN_Clear(); });
        call("AVMAN_Set", {}, [] { return AVMAN_Set(); });
        call("AVMAN_Start", {}, [] { return AVMAN_Start(); });
        if (camera_mode())
            call("AVMAN_EncBurnInMenuUpdate", {}, [] { return AVMAN_EncBurnInMenuUpdate(); });
    }
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 11
int apply_ptz(Page &p)
{
    // The PTZ page is written at once only when the home zoom changed.
    if (p.take("ptz_home_zoom", any()))
        save_now();
    set_save_flag();
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 12
int apply_etc(Page &p)
{
    constexpr uint32_t kRtsp = 1;
    // Same 7x24 layout and 32-byte row stride as the day/night table, 0-3 per hour, with no
    // follow-up action.
    const uint32_t parking = offsetof(INIT_VAL, ETC_AUTOPARKINGSCHE);
    for (uint32_t d = 0; d < 7; ++d)
        for (uint32_t h = 0; h < 24; ++h)
            take_byte(p, parking + 32 * d + h, le(3));
    p.take("ETC_PANASG_GAMMA", le(1));
    p.take("ETC_PANASG_IRISMODE", le(1));
    p.take("ETC_PANASG_IRISLEVEL", below(1024));
    p.take("ETC_PANASG_LOWGAIN", le(12));
    p.take("ETC_PANASG_MIDGAIN", le(12));
    p.take("ETC_PANASG_HIGHGAIN", le(12));
    p.take("ETC_PANASG_GAINSELECT", le(5));
    p.take("ETC_PANASG_NoiseDensityFilter", le(3));
    // Any change to the eight channels' address, port or enable clears RTSP sessions once, at the
    // end.
    for (int c = 0; c < 8; ++c)
    {
        const std::string ch = std::to_string(c);
        p.take_text("ETC_MPEGTS_DestinationIP_Ch" + ch, kRtsp);
        p.take("ETC_MPEGTS_DestinationPORT_Ch" + ch, any(), kRtsp);
        p.take("ETC_MPEGTS_ENABLE_Ch" + ch, any(), kRtsp);
    }
    for (int n = 1; n <= 4; ++n)
    {
        const std::string e = "ETC_PVOSD" + std::to_string(n);
        // The names are built per entry, for example ETC_PVOSD1LEFT and ETC_PVOSD1INENABLE,
        // through ETC_PVOSD4.
        p.take(e + "LEFT", le(36000));
        p.take(e + "RIGHT", le(36000));
        for (const char *io : {"IN", "OUT"})
        {
            const std::string t = e + io;
            p.take(t + "ENABLE", le_signed(1));
            p.take_text(t + "STRING");
            p.take(t + "X", le(1000));
            p.take(t + "Y", le(1000));
            p.take(t + "FONTSIZE", between(12, 84));
            p.take(t + "COLOR", le(9));
        }
    }
    p.take("ETC_AutoPursuit_Sensitivity", le(2));
    p.take("ETC_AutoPursuit_Height", le(30));
    p.take("ETC_AutoPursuit_Zoom", le(1));
    p.take("ETC_AutoPursuit_Size", le(2));
    p.take("ETC_AutoPursuit_ResetTime", le(14));
    p.take("ETC_AutoPursuit_Mode", le(2));
    p.take("ETC_AutoPursuit_ResetPosition", any());
    p.take("ETC_AutoPursuit_Display", le(1));
    p.take("ETC_AutoPursuit_Enable", le(1));
    p.take("ETC_AutoPursuit_Zoomlimit", le(22));

    set_save_flag();
    if (p.bits & kRtsp)
        call("RTSPMAN_Clear", {}, [] { return RTSPMAN_Clear(); });
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 13
namespace
{
// Limits an integer field of the copy to [lo, hi] before it is compared.
template <typename T> void clamp_copy(Page &p, uint32_t offset, int64_t lo, int64_t hi)
{
    // The copy is changed in place, so an out-of-range value is taken at the nearest limit instead
    // of refused. For example, a TMAX of 150 becomes 120, then is compared with the live value.
    T v;
    std::memcpy(&v, p.copy_at(offset), sizeof v);
    T c = static_cast<T>(std::clamp<int64_t>(v, lo, hi));
    std::memcpy(p.copy_at(offset), &c, sizeof c);
}

void clamp_copy_double(Page &p, uint32_t offset, double lo, double hi)
{
    double v;
    std::memcpy(&v, p.copy_at(offset), sizeof v);
    // NaN is left as it is so that take_double refuses it as not finite.
    if (std::isnan(v))
        return; // refused when compared
    v = std::clamp(v, lo, hi);
    std::memcpy(p.copy_at(offset), &v, sizeof v);
}

bool positive(double v)
{
    return v > 0.0;
}
bool any_real(double)
{
    return true;
}

// Palette codes must be in the model's palette list.
Check palette_code()
{
    // A negative index means the code is not in the model's palette list.
    return [](const Val &v) { return get_thermal_colorbar_index_by_code(static_cast<int32_t>(v.u)) >= 0; };
}
} // namespace

int apply_thermal(Page &p)
{
    constexpr uint32_t kThermal = 1;
    INIT_VAL &g = live();

    // 1. Radiometric parameters: emissivity and the two temperatures in kelvin
    //    are positive reals.
    for (const char *n : {"NET_THERMAL_E", "NET_THERMAL_TATM", "NET_THERMAL_TREFL"})
        if (p.take_double(n, positive, kThermal))
            call("QX_THERMAL_Apply_Changes", {0}, [] { return QX_THERMAL_Apply_Changes(0); });
    // 2.
    p.take("NET_THERMAL_TEMP_MAX", any());
    p.take("NET_THERMAL_TEMP_MIN", any());
    for (const char *n : {"NET_THERMAL_CMOS_MV", "NET_THERMAL_MV", "NET_THERMAL_CMOS_MH", "NET_THERMAL_MH"})
        p.take(n, any());
    // 3. Temperature span, clamped (in the copy too).
    for (const char *n : {"NET_THERMAL_TMAX", "NET_THERMAL_TMIN"})
    {
        const INI_FIELD &f = p.field(n);
        clamp_copy<int32_t>(p, f.offset, -20, 120);
        p.take(f, any());
    }
    // 4.-5.
    for (const char *n :
         {"NET_THERMAL_RAD_ENABLE", "NET_THERMAL_TLINEAR_ENABLE", "NET_THERMAL_MODET",
          "NET_THERMAL_FLICKERLESS", "NET_THERMAL_REFERENCE_POINT", "NET_THERMAL_ALPHA_BLENDING",
          "NET_THERMAL_LDC_RATIO_THERMAL", "NET_THERMAL_LDC_RATIO_CMOS"})
        p.take(n, any());
    // 6.
    if (p.take("NET_THERMAL_WHITE_LED_BRIGHTNESS", any()))
    {
        // The LED gets the accepted live value.
        int mode = g.NET_THERMAL_WHITE_LED_BRIGHTNESS;
        call("QX_ETC_INFO_Front_LED", {0, mode}, [mode] { return QX_ETC_INFO_Front_LED(0, mode); });
    }
    // 7.
    p.take("NET_THERMAL_ALARM_LED_ONOFF", any());
    p.take("NET_THERMAL_COLORBAR", palette_code());
    for (const char *n : {"NET_THERMAL_OSD_ON", "NET_THERMAL_CAM_FLIP", "NET_THERMAL_CAM_MIRROR"})
        p.take(n, any());
    p.take_double("NET_THERMAL_ALARM_LOWER_RANGE", any_real);
    p.take_double("NET_THERMAL_ALARM_UPPER_RANGE", any_real);
    p.take("NET_THERMAL_ALARM_TIMEA", any());
    p.take("NET_THERMAL_ALARM_TIMEB", any());
    // A display mode 0 is replaced by the model's default at the next start.
    p.take("NET_THERMAL_DISPLAY_MODE_PRIMARY", nonzero());
    p.take("NET_THERMAL_DISPLAY_MODE_SECONDARY", nonzero());
    p.take("NET_THERMAL_SINGLE_MODE", any());
    p.take("NET_THERMAL_SYS_GAIN_MODE", any());
    p.take("NET_THERMAL_RAWDATA_FRAMERATE", nonzero());
    p.take("NET_THERMAL_OVERLAY_TEST_MODE", any());
    // 8. Reference points inside the thermal picture (corrected in the copy too).
    if (const THERMAL_SENSOR_PROPERTY *s = get_thermal_sensor_property())
        for (int k = 0; k < 10; ++k)
        {
            uint32_t base = offsetof(INIT_VAL, NET_THERMAL_TEMP) + 6 * k;
            // std::max keeps the upper bound at 0 when the width is 0.
            clamp_copy<uint16_t>(p, base, 0, std::max(0, s->width - 1));
            clamp_copy<uint16_t>(p, base + 2, 0, std::max(0, s->height - 1));
        }
    for (int k = 0; k < 10; ++k)
    {
        char kk[3];
        // Gives the suffixes 00 to 09; kk[3] leaves room for the terminator.
        std::snprintf(kk, sizeof kk, "%02d", k);
        p.take(std::string("NET_THERMAL_TEMP_X") + kk, any());
        p.take(std::string("NET_THERMAL_TEMP_Y") + kk, any());
        p.take(std::string("NET_THERMAL_TEMP_COL") + kk, any());
    }
    // 9. Span of the dual view, clamped (in the copy too).
    for (const char *n : {"NET_THERMAL_DUAL_MAX_KELVIN", "NET_THERMAL_DUAL_MIN_KELVIN"})
    {
        clamp_copy_double(p, p.field(n).offset, -10.0, 140.0);
        p.take_double(n, any_real);
    }
    // 10.
    p.take_double("NET_THERMAL_OFFSET", any_real);
    p.take("NET_THERMAL_DRU", any());
    p.take("NET_THERMAL_DRL", any());
    p.take("NET_THERMAL_EVENT_ON", any());
    // 11. With the thermal event off, the alarm output rests at its idle level.
    if (p.take("NET_THERMAL_EVENT_RELAY", any()) && g.NET_THERMAL_EVENT_ON == 0)
        set_alarm(alarm_idle_level());
    // 12.
    for (const char *n : {"NET_THERMAL_SPOT_HOT", "NET_THERMAL_SPOT_COLD", "NET_THERMAL_SPOT_CENTER",
                          "NET_THERMAL_CMOS_SCALEX", "NET_THERMAL_CMOS_SCALEY", "NET_THERMAL_THERMAL_SCALEX",
                          "NET_THERMAL_THERMAL_SCALEY"})
        p.take(n, any());
    // 13.
    save_now();
    log_done(p.number());
    return MODIFYSETUP_OK;
}
} // namespace apply
