// Encoder configuration and burn-in texts.
#include "AVman.h"
#include "avman_deps.h"
#include "initval.h"
#include "model_property.h"
#include "qx_log.h"
#include "resolution.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
// AVMAN_Set sets this from its two SetVideoEnc results. While it is 1, AVMAN_Start refuses with
// -1, and AVMAN_Stop still stops the encoders but reports -1.
int gSetError = 0;  // the last AVMAN_Set failed to configure a stream
int gRunning = 0;   // from AVMAN_Start to AVMAN_Stop
int gNameItem = 0;  // first burn-in item: 0 nothing, 1 camera name, 2 PTZ status
int gTimeItem = 0;  // date and time shown
// Keeps the last PTZ status text so that a call with nullptr, or a menu update, can redraw it;
// snprintf cuts it to 63 characters.
char gPtzStatus[64];

// Set, Start and Stop of the encoders come from start-up and from whichever
// thread applies a settings page; one at a time.
std::recursive_mutex gLock;

// Asks the video interface for the item's X and Y on one stream, for the current resolution,
// position and burn-in size. It draws the text only when both coordinates come back positive.
void PlaceItem(int stream, int item, int position, const char *text)
{
    int first = 0, second = 0;
    int x = QX_VIO_GetBurnInOSDPosX(stream, item, gInitVal.VID_RESOLUTION, position, gInitVal.VID_BURNINSIZE,
                                    &first, &second);
    // When the X query leaves second above first, only the Y query is made and nothing is drawn.
    if (second > first) {
        QX_VIO_GetBurnInOSDPosY(stream, item, gInitVal.VID_RESOLUTION, position, gInitVal.VID_BURNINSIZE, &first,
                                &second);
        return;
    }
    int y = QX_VIO_GetBurnInOSDPosY(stream, item, gInitVal.VID_RESOLUTION, position, gInitVal.VID_BURNINSIZE, &first,
                                    &second);
    if (x > 0 && y > 0)
        QX_VIO_BurnInOSDPut(0, stream, item, x, y, text, gInitVal.VID_BURNINSIZE);
}

// Region 0 holds the text gNameItem names and region 1 the time, and each is drawn on streams 0
// and 1 together.
void PlaceOnBoth(int item, int position, const char *text)
{
    for (int s = 0; s < 2; s++)
        PlaceItem(s, item, position, text);
}

void EraseOnBoth(int item)
{
    for (int s = 0; s < 2; s++)
        QX_VIO_BurnInOSDErase(0, s, item);
}

void CameraName(char *out, size_t len)
{
    // The precision limits the read to the field's width, so SYS_SYSTEMID needs no terminator;
    // snprintf then cuts it to len-1 characters, for example 31 for a 32-byte buffer.
    std::snprintf(out, len, "%.*s", (int)sizeof gInitVal.SYS_SYSTEMID, gInitVal.SYS_SYSTEMID);
}

void CurrentTimeText(char *out, size_t len)
{
    RTC_TIME t{};
    QX_ETC_RTC_GetTime(&t);
    // The clock keeps its month counted from 0; AVMAN_FormatDateTime adds 1.
    AVMAN_FormatDateTime(gInitVal.SYS_TIMEFORMAT, t.century, t.year, t.month, t.day, t.hour, t.minute, t.second, out,
                         len);
}

// Callers hold gLock. A failed stop is only logged; system status is then marked not running,
// listeners are notified and the thermal path is stopped.
void StopChannels()
{
    for (int ch = 0; ch < 2; ch++)
        if (QX_VIO_VideoEncStop(0, ch) != 0)
            LOG_ERR("QX_VIO_VideoEncStop(0, %d) failed", ch);
    gsSystemStatus.running[0] = 0;
    SYS_NotifyEncoderState();
    QX_THERMAL_StopVideo();
}
} // namespace

void AVMAN_BuildStreamSettings(int stream, QX_VIO_ENC_SETTINGS *s)
{
    const INIT_VAL &v = gInitVal;
    // Fields not set below reach the encoder as 0.
    std::memset(s, 0, sizeof *s);
    // Stream 1 gets the primary fields with enable 0 unless VID_USEDUAL is exactly 1, so it is
    // configured but left off. Stream 0 always uses codec 0 and the primary fields.
    if (stream == 0 || v.VID_USEDUAL != 1) {
        s->codec = 0;
        s->resolution = v.VID_RESOLUTION;
        s->quality = v.VID_QUALITY;
        s->framerate = v.VID_FRAMERATE;
        s->iinterval = v.VID_IINTERVAL;
        s->preference = v.VID_PREFERENCE;
        s->bandwidth = v.VID_BANDWIDTH;
        s->preview = v.VID_PREVIEWENABLE;
        s->scale = v.VID_SCALEENABLE;
        s->profile = v.VID_H264PROFILE;
        s->deinterlace = v.VID_INPUTDEINTERLACE;
        s->enable = stream == 0 ? 1 : 0;
        return;
    }
    // With dual streaming on, stream 1 uses the VID_DUAL fields but shares preview and deinterlace
    // with the primary stream.
    s->codec = v.VID_DUALALGORITHM;
    s->resolution = v.VID_DUALRESOLUTION;
    s->quality = v.VID_DUALQUALITY;
    s->framerate = v.VID_DUALFRAMERATE;
    s->iinterval = v.VID_DUALIINTERVAL;
    s->preference = v.VID_DUALPREFERENCE;
    s->bandwidth = v.VID_DUALBANDWIDTH;
    s->preview = v.VID_PREVIEWENABLE;
    s->scale = v.VID_DUALSCALEENABLE;
    s->profile = v.VID_DUALH264PROFILE;
    s->deinterlace = v.VID_INPUTDEINTERLACE;
    s->enable = 1;
}

int AVMAN_Set()
{
    std::lock_guard lk(gLock);
    QX_THERMAL_InitVideo();
    QX_VIO_SetManualExposure(gInitVal.cam_image.CAM_MANUAL_EXP_ENABLE, (int)gInitVal.cam_image.CAM_MANUAL_EXP_VAL);

    // If input 0 is an image sensor, stream 0 reads source 0 and stream 1 reads input 1's source
    // only when that is a camera module. If input 0 is a camera module on a one-input model, both
    // streams read its source. With no input 0 or another type, both stay 0.
    int src0 = 0, src1 = 0;
    const VIDEO_INPUT *in0 = get_model_video_input(0);
    const VIDEO_INPUT *in1 = get_model_video_input(1);
    if (in0 && in0->type == VIDEO_INPUT_IMAGE_SENSOR) {
        src0 = 0;
        src1 = in1 && in1->type == VIDEO_INPUT_CAM_MODULE ? in1->source : 0;
    } else if (in0 && in0->type == VIDEO_INPUT_CAM_MODULE) {
        src0 = in0->source;
        src1 = get_model_video_input_num() == 1 ? in0->source : (in1 ? in1->source : 0);
    }

    int errors = 0;
    QX_VIO_ENC_SETTINGS s;
    AVMAN_BuildStreamSettings(0, &s);
    if (QX_VIO_SetVideoEnc(0, 0, src0, &s) != 0) {
        LOG_ERR("QX_VIO_SetVideoEnc :: return error");
        errors++;
    }
    AVMAN_BuildStreamSettings(1, &s);
    if (QX_VIO_SetVideoEnc(0, 1, src1, &s) != 0) {
        LOG_ERR("QX_VIO_SetVideoEnc :: return error");
        errors++;
    }
    // Either stream's failure is remembered, but the return stays 1. Callers learn of the failure
    // only through Start, Stop or AVMAN_GetSetError.
    gSetError = errors ? 1 : 0;
    return 1;
}

int AVMAN_Start()
{
    std::lock_guard lk(gLock);
    if (gSetError)
        return -1;
    // A start while the encoders run restarts them: a channel is never created twice.
    if (gRunning)
        StopChannels();
    // The running state is published before the channels start and stays set even when a channel
    // fails to start.
    gRunning = 1;
    gsSystemStatus.running[0] = 1;
    SYS_NotifyEncoderState();
    check_fast_mode();
    for (int ch = 0; ch < 2; ch++)
        if (QX_VIO_VideoEncStart(0, ch) != 0)
            LOG_ERR("QX_VIO_VideoEncStart(0, %d) failed", ch);
    QX_THERMAL_StartVideo();
    LOG_INFO("encoders started");
    return 1;
}

int AVMAN_Stop()
{
    std::lock_guard lk(gLock);
    // Running encoders are stopped even after a failed AVMAN_Set, so that
    // they are never left running with old parameters and started again.
    if (gRunning)
        StopChannels();
    // Cleared even when nothing ran, so the next Start does not stop channels first.
    gRunning = 0;
    return gSetError ? -1 : 1;
}

int AVMAN_GetSetError() { return gSetError; }
int AVMAN_GetRunning() { return gRunning; }

void AVMAN_FormatDateTime(int time_format, int century, int year, int month0, int day, int hour, int minute,
                          int second, char *out, size_t len)
{
    // Format 1 prints day-month, format 2 month-day, and any other value puts century and year
    // first. Century and year are each padded to two digits, so year 5 prints as 05.
    int month = month0 + 1;
    if (time_format == 1)
        std::snprintf(out, len, "%02d-%02d-%02d%02d %02d:%02d:%02d", day, month, century, year, hour, minute, second);
    else if (time_format == 2)
        std::snprintf(out, len, "%02d-%02d-%02d%02d %02d:%02d:%02d", month, day, century, year, hour, minute, second);
    else
        std::snprintf(out, len, "%02d%02d-%02d-%02d %02d:%02d:%02d", century, year, month, day, hour, minute, second);
}

int AVMAN_EncBurnInPTZStatusUpdate(const char *text)
{
    // Region 0 is erased whatever it held, so the PTZ text replaces the camera name. gNameItem 2
    // tells a menu update to keep the status showing.
    if (gNameItem)
        EraseOnBoth(0);
    gNameItem = 2;
    // A null text redraws the stored status; AVMAN_EncBurnInMenuUpdate relies on this.
    if (text)
        std::snprintf(gPtzStatus, sizeof gPtzStatus, "%s", text);
    // PTZ status always goes at position 1, not at VID_BURNINPOSITION.
    PlaceOnBoth(0, 1, gPtzStatus);
    return 1;
}

int AVMAN_EncBurnInPTZStatusErase()
{
    if (gNameItem) {
        EraseOnBoth(0);
        gNameItem = 0;
    }
    // Once the PTZ text is gone, the camera name returns only if VID_BURNINID is set.
    if (gInitVal.VID_BURNINID) {
        gNameItem = 1;
        char name[32];
        CameraName(name, sizeof name);
        PlaceOnBoth(0, gInitVal.VID_BURNINPOSITION, name);
    }
    return 1;
}

int AVMAN_EncBurnInMenuUpdate()
{
    // Both regions are cleared and rebuilt from the settings. If PTZ status was showing, the time
    // is redrawn and the status is put back in place of the camera name.
    bool wasPtz = false;
    if (gNameItem) {
        wasPtz = gNameItem == 2;
        EraseOnBoth(0);
        gNameItem = 0;
    }
    if (gTimeItem) {
        EraseOnBoth(1);
        gTimeItem = 0;
    }
    char text[64];
    if (wasPtz) {
        if (gInitVal.VID_BURNINTIME) {
            gTimeItem = 1;
            CurrentTimeText(text, sizeof text);
            PlaceOnBoth(1, gInitVal.VID_BURNINPOSITION, text);
        }
        AVMAN_EncBurnInPTZStatusUpdate(nullptr);
        return 1;
    }
    if (gInitVal.VID_BURNINID) {
        gNameItem = 1;
        CameraName(text, sizeof text);
        PlaceOnBoth(0, gInitVal.VID_BURNINPOSITION, text);
    }
    if (gInitVal.VID_BURNINTIME) {
        gTimeItem = 1;
        // At resolution codes 2 and 3 with the name showing, gTimeItem is still set but nothing is
        // drawn now. The next AVMAN_EncBurnInTimeStampUpdate draws the time, because it checks
        // only gTimeItem.
        bool small = gInitVal.VID_RESOLUTION == 2 || gInitVal.VID_RESOLUTION == 3;
        if (!(small && gNameItem)) {
            CurrentTimeText(text, sizeof text);
            PlaceOnBoth(1, gInitVal.VID_BURNINPOSITION, text);
        }
    }
    return 1;
}

int AVMAN_EncBurnInTimeStampUpdate()
{
    // Only after a menu update has turned the time item on.
    if (gTimeItem) {
        char text[64];
        CurrentTimeText(text, sizeof text);
        PlaceOnBoth(1, gInitVal.VID_BURNINPOSITION, text);
    }
    return 1;
}

// The table call's return value, a crop count, plays no part in the width.
int GetResWidth(int resolution)
{
    int32_t w = 0, h = 0;
    util_get_width_height_from_resolution(&w, &h, resolution);
    return w;
}

// The height of the pictures the stream carries: the encoder height less the
// lines the table crops (1080 for 1920x1080, whose encoder height is 1088).
int GetResHeight(int resolution)
{
    int32_t w = 0, h = 0;
    int crop = util_get_width_height_from_resolution(&w, &h, resolution);
    // A crop of 0 or less leaves the encoder height unchanged.
    return crop > 0 ? h - crop : h;
}
