// ONVIF device-model adapter of the imaging and DeviceIO services.
#include "onvif/main_to_onvif_imaging.h"

#include "ctrl_if/ctrl_if.h"
#include "event/evtman.h"
#include "initval.h"
#include "model_property.h"
#include "modifysetup.h"

#include <memory>
#include <mutex>

namespace
{
// Guards g_imaging and g_focus; the brightness, contrast and saturation values are read from
// gInitVal without it.
std::mutex g_imaging_lock; // g_imaging and g_focus
// All ten flags start at -1 (not offered) until get_main_imaging_support fills them in.
ONVIF_IMAGING_SUPPORT g_imaging = {{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
ONVIF_IMAGING_FOCUS g_focus{};
} // namespace

const ONVIF_IMAGING_SUPPORT *get_main_imaging_support(int input)
{
    std::lock_guard lk(g_imaging_lock);
    const VIDEO_INPUT *in = get_model_video_input(input);
    // A present input of type 1 offers brightness, saturation, contrast and focus; other inputs
    // only learn focus from the model.
    if (in && in->present && in->type == 1)
        g_imaging.flags[IMG_BRIGHTNESS] = g_imaging.flags[IMG_SATURATION] = g_imaging.flags[IMG_CONTRAST] =
            g_imaging.flags[IMG_FOCUS] = 1;
    else if (g_imaging.flags[IMG_FOCUS] != 1)
        g_imaging.flags[IMG_FOCUS] = get_model_video_input_focus_support(input) == 1 ? 1 : 0;
    // Returns a pointer to the shared record; reads through it happen after g_imaging_lock is
    // released.
    return &g_imaging;
}

void get_main_imaging_option_range(int kind, float *min, float *max)
{
    if (kind < 0 || kind > 2)
        return;
    if (min)
        *min = 0.0f;
    if (max)
        *max = 255.0f;
}

void get_main_imaging_bcs(ONVIF_IMAGING_BCS *out, int)
{
    if (!out)
        return;
    // Stored bytes 0..255, the same range get_main_imaging_option_range reports.
    out->brightness = gInitVal.cam_image.cam_brightness;
    out->contrast = gInitVal.cam_image.cam_contrast;
    out->saturation = gInitVal.cam_image.cam_saturation;
    // Reported as not available, though set_main_imaging_bcs stores a sharpness value.
    out->sharpness = -1.0f;
}

int set_main_imaging_bcs(const ONVIF_IMAGING_BCS *v)
{
    if (!v)
        return -1;
    INI_PAGE_AREA a = INI_PageArea(INI_PAGE_CAMERA);
    // A heap copy of the whole record is changed, and only the camera page's area of it (at
    // a.offset) goes to ModifySetup; gInitVal is not written here.
    auto copy = std::make_unique<INIT_VAL>(gInitVal);
    if (v->brightness >= 0)
        copy->cam_image.cam_brightness = static_cast<uint8_t>(v->brightness);
    if (v->contrast >= 0)
        copy->cam_image.cam_contrast = static_cast<uint8_t>(v->contrast);
    if (v->saturation >= 0)
        copy->cam_image.cam_saturation = static_cast<uint8_t>(v->saturation);
    if (v->sharpness >= 0)
        copy->cam_image.cam_sharpness = static_cast<uint8_t>(v->sharpness);
    return ModifySetup(INI_PAGE_CAMERA, reinterpret_cast<uint8_t *>(copy.get()) + a.offset);
}

void get_main_imaging_focus(ONVIF_IMAGING_FOCUS *out, int)
{
    std::lock_guard lk(g_imaging_lock);
    if (out)
        *out = g_focus;
}

void set_main_imaging_focus(const ONVIF_IMAGING_FOCUS *record)
{
    std::lock_guard lk(g_imaging_lock);
    if (record)
        g_focus = *record;
}

int set_main_imaging_focus_move(float speed, int)
{
    const char *cmd = speed > 0 ? "focus_far" : speed < 0 ? "focus_near" : "focus_stop";
    // Sent to the "video0" control channel; only the sign of the speed is used, not its size.
    return ctrl_if_send_msg("video0", "cmd", cmd, nullptr);
}

int get_main_imaging_videostatus()
{
    // The event manager keeps the video-loss state of the input.
    return EVTMAN_GetEventFromLocal(nullptr, 1, 0) == 1 ? 0 : 1;
}

const char *get_main_imaging_ir_cut_filter()
{
    return nullptr;
}
const char *get_main_imaging_exposure_mode()
{
    return nullptr;
}
const char *get_main_imaging_wdr_mode()
{
    return nullptr;
}
int get_main_imaging_blc_mode()
{
    return 0;
}
void *get_main_imaging_wb(void *record)
{
    return record;
}
int set_main_imaging_ir_cut_filter(const char *)
{
    return 0;
}
int set_main_imaging_blc_mode(int)
{
    return 0;
}
int set_main_imaging_exposure_mode(const char *)
{
    return 0;
}
int set_main_imaging_wdr_mode(const char *)
{
    return 0;
}
int set_main_imaging_wb(const void *)
{
    return 0;
}

// Index 7 of the stored baud rate is the 230400 the settings accept beside
// the six ONVIF rates.
const int buadratevalue[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
const int parityvalue[3] = {0, 1, 2};
const int databitvalue[4] = {5, 6, 7, 8};
const float stopbitvalue[2] = {1.0f, 2.0f};
const int porttypevalue[4] = {0, 2, 4, 4};

int get_main_serialport_number()
{
    return ONVIF_SERIAL_PORTS;
}

namespace
{
template <class T, size_t N> T pick(const T (&table)[N], unsigned index)
{
    // An index past the table falls back to the first entry; for example, baud byte 9 gives 2400.
    return table[index < N ? index : 0];
}
} // namespace

int get_main_serial_config(int port, ONVIF_SERIAL_CONFIG *out)
{
    if (port < 0 || port >= ONVIF_SERIAL_PORTS || !out)
        return -1;
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(&gInitVal);
    // Each field has two bytes in the raw record, one per port: type at 1780, baud at 1782, data
    // bits at 1784, parity at 1786 and stop bits at 1788, each plus the port number.
    out->baud_rate = pick(buadratevalue, rec[1782 + port]);
    out->parity = pick(parityvalue, rec[1786 + port]);
    out->character_length = pick(databitvalue, rec[1784 + port]);
    out->stop_bit = pick(stopbitvalue, rec[1788 + port]);
    // Stored types 2 and 3 both map to 4.
    out->type = pick(porttypevalue, rec[1780 + port]);
    return 0;
}

int set_main_serial_config(int, const ONVIF_SERIAL_CONFIG *)
{
    return 0;
}

int main_to_onvif_sendserial(int, const uint8_t *, size_t, uint8_t *, size_t, int, int)
{
    return 0;
}
