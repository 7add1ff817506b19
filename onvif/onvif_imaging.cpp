// ONVIF imaging service (brightness, contrast, colour saturation of an
// image-sensor input, focus moves through the lens-command queue) and the
// DeviceIO service (serial ports of the serial page).
#include "onvif/main_to_onvif_imaging.h"
#include "onvif/onvif_media.h"
#include "onvif_bridge.h"
#include "onvif_ptz.h"

#include "soapH.h"

#include "ctrl_if/ctrl_if.h"
#include "initval.h"
#include "model_property.h"
#include "modifysetup.h"
#include "qx_log.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace
{
bool offered(const ONVIF_IMAGING_SUPPORT *s, int flag)
{
    // A flag counts as offered only when its entry is exactly 1; any other value, including 2 or a
    // negative one, is treated as not offered.
    return s->flags[flag] == 1;
}

bool bcs_offered(const ONVIF_IMAGING_SUPPORT *s)
{
    // True when any one of the four picture values is offered. Callers use it to decide whether
    // the whole brightness, contrast, saturation and sharpness block is read or written at all, so
    // a single offered flag brings in all four fields.
    return offered(s, IMG_BRIGHTNESS) || offered(s, IMG_CONTRAST) || offered(s, IMG_SATURATION) ||
           offered(s, IMG_SHARPNESS);
}

// The imaging support of the video source named by the token, null (and the
// NoSource fault) when there is none.
const ONVIF_IMAGING_SUPPORT *source_support(struct soap *soap, const std::string &token)
{
    // The token only has to match some video source. Whichever source it matches, the support
    // returned is that of index 0.
    const ONVIF_VIDEO_SOURCE *v = get_main_vsource_by_token(nullptr, token.c_str());
    if (!v)
    {
        // The fault is placed on the soap context before null is returned, so callers only need to
        // return SOAP_FAULT.
        onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoSource", "The requested VideoSource does not exist.");
        return nullptr;
    }
    return get_main_imaging_support(0);
}

int no_imaging(struct soap *soap)
{
    // A receiver fault, used when the source exists but the focus feature is not offered for it.
    return onvif_fault_receiver_error(soap, "ter:ActionNotSupported", "ter:NoImagingForSource",
                                      "The requested VideoSource does not support imaging settings.");
}

int out_of_range(struct soap *soap)
{
    // A sender fault. Every value this file refuses, whether out of bounds or not a number, is
    // answered through it.
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:SettingsInvalid", "The value is out of range.");
}

float *fdup(struct soap *soap, float v)
{
    // Copies the value into memory owned by the soap context, so an optional response field can
    // point at it and it is released with that context. If the allocation fails, null is returned
    // and the field stays absent.
    float *p = static_cast<float *>(soap_malloc(soap, sizeof(float)));
    if (p)
        *p = v;
    return p;
}

tt__FloatRange *frange(struct soap *soap, float lo, float hi)
{
    // Ranges of 0..0 are how this file reports a feature that is listed but cannot be adjusted.
    auto *r = soap_new_tt__FloatRange(soap);
    r->Min = lo;
    r->Max = hi;
    return r;
}

bool in_option_range(int kind, const float *v)
{
    float lo = 0, hi = 0;
    // Asks for the inclusive bounds of the given kind. The index used for sharpness is the same as
    // for brightness.
    get_main_imaging_option_range(kind, &lo, &hi);
    // An absent value passes, so only the fields a client sent are checked. With bounds 0..100,
    // both 0 and 100 pass and 100.5 fails. NaN fails both comparisons and is therefore refused.
    return !v || (*v >= lo && *v <= hi);
}

bool is_zero_or_absent(const float *v)
{
    // Used for the focus limits, which are accepted here only as 0 or left out.
    return !v || *v == 0.0f;
}

float given(const float *p)
{
    // A field the request left out is passed as -1, so the setter receives all four values in one
    // struct.
    return p ? *p : -1.0f;
}

// The image values that are offered and available, into the answer's fields.
void read_bcs(struct soap *soap, const ONVIF_IMAGING_SUPPORT *s, float **brightness, float **contrast,
              float **saturation, float **sharpness)
{
    // When none of the four values is offered, the four output fields are left as they were, so
    // the response carries no picture values.
    if (!bcs_offered(s))
        return;
    ONVIF_IMAGING_BCS v;
    get_main_imaging_bcs(&v, 0);
    // A negative stored value means the value is unavailable, and its field stays absent.
    // Sharpness is read here even though neither GetOptions variant reports a usable sharpness
    // range.
    if (v.brightness >= 0)
        *brightness = fdup(soap, v.brightness);
    if (v.contrast >= 0)
        *contrast = fdup(soap, v.contrast);
    if (v.saturation >= 0)
        *saturation = fdup(soap, v.saturation);
    if (v.sharpness >= 0)
        *sharpness = fdup(soap, v.sharpness);
}

tt__FocusOptions20 *focus_options20(struct soap *soap)
{
    // Both auto and manual are listed. Default speed and both limits are 0..0, matching
    // SetImagingSettings, which refuses any non-zero default speed or limit.
    auto *f = soap_new_tt__FocusOptions20(soap);
    f->AutoFocusModes = {tt__AutoFocusMode__AUTO, tt__AutoFocusMode__MANUAL};
    f->DefaultSpeed = frange(soap, 0, 0);
    f->NearLimit = frange(soap, 0, 0);
    f->FarLimit = frange(soap, 0, 0);
    return f;
}

tt__MoveOptions20 *continuous_move_options(struct soap *soap)
{
    auto *m = soap_new_tt__MoveOptions20(soap);
    m->Continuous = soap_new_tt__ContinuousFocusOptions(soap);
    // Speed is -1..1, the same inclusive bounds that __timg__Move checks before moving the lens.
    m->Continuous->Speed = frange(soap, -1, 1);
    return m;
}
} // namespace

// ---- imaging ------------------------------------------------------------------------------------

int __timg__GetImagingSettings(struct soap *soap, _timg__GetImagingSettings *req,
                               _timg__GetImagingSettingsResponse &r)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    // The settings object is created empty. Each optional part is filled only when its feature is
    // offered.
    auto *i = soap_new_tt__ImagingSettings20(soap);
    read_bcs(soap, s, &i->Brightness, &i->Contrast, &i->ColorSaturation, &i->Sharpness);
    if (offered(s, IMG_FOCUS))
    {
        ONVIF_IMAGING_FOCUS f;
        get_main_imaging_focus(&f, 0);
        i->Focus = soap_new_tt__FocusConfiguration20(soap);
        // Stored mode 1 is manual. Any other stored value is reported as auto.
        i->Focus->AutoFocusMode = f.mode == 1 ? tt__AutoFocusMode__MANUAL : tt__AutoFocusMode__AUTO;
        i->Focus->DefaultSpeed = fdup(soap, f.default_speed);
        i->Focus->NearLimit = fdup(soap, f.near_limit);
        i->Focus->FarLimit = fdup(soap, f.far_limit);
    }
    // Whether the input has a picture, in our extension namespace.
    i->Extension = soap_new_tt__ImagingSettingsExtension20(soap);
    // The extension is raw XML. A non-zero video status gives true, and zero gives false.
    i->Extension->__any = soap_strdup(soap, get_main_imaging_videostatus()
                                                ? "<te:ConnectionStatus>true</te:ConnectionStatus>"
                                                : "<te:ConnectionStatus>false</te:ConnectionStatus>");
    r.ImagingSettings = i;
    return SOAP_OK;
}

int __timg__SetImagingSettings(struct soap *soap, _timg__SetImagingSettings *req,
                               _timg__SetImagingSettingsResponse &)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    const tt__ImagingSettings20 *i = req->ImagingSettings;
    // A request without settings succeeds and changes nothing.
    if (!i)
        return SOAP_OK;
    // Picture values are considered only when at least one of the four is offered and the request
    // sends at least one of them. Otherwise any picture values that were sent are ignored without
    // a fault.
    bool bcs = bcs_offered(s) && (i->Brightness || i->Contrast || i->ColorSaturation || i->Sharpness);
    // Sharpness is stored in a byte like the other three: the same range.
    if (bcs && (!in_option_range(0, i->Brightness) || !in_option_range(1, i->Contrast) ||
                !in_option_range(2, i->ColorSaturation) || !in_option_range(0, i->Sharpness)))
        return out_of_range(soap);
    // Every check runs before anything is applied, so a refused request
    // changes nothing.
    ONVIF_IMAGING_FOCUS focus;
    // Focus is handled only when it is offered and sent. The stored focus is read first, so a
    // request without DefaultSpeed is checked against the stored speed. For example, a stored
    // speed of 0.3 makes such a request fail, while a sent 0 passes.
    bool set_focus = offered(s, IMG_FOCUS) && i->Focus;
    if (set_focus)
    {
        get_main_imaging_focus(&focus, 0);
        // The mode is always taken from the request. Anything other than MANUAL stores 0.
        focus.mode = i->Focus->AutoFocusMode == tt__AutoFocusMode__MANUAL ? 1 : 0;
        if (i->Focus->DefaultSpeed)
            focus.default_speed = *i->Focus->DefaultSpeed;
        // Any non-zero speed, or a limit that is sent and non-zero, is refused before anything has
        // been written.
        if (focus.default_speed != 0.0f || !is_zero_or_absent(i->Focus->NearLimit) ||
            !is_zero_or_absent(i->Focus->FarLimit))
            return out_of_range(soap);
    }
    if (bcs)
    {
        // The fields are in brace order: brightness, contrast, saturation, sharpness. Missing ones
        // arrive as -1.
        ONVIF_IMAGING_BCS v{given(i->Brightness), given(i->Contrast), given(i->ColorSaturation), given(i->Sharpness)};
        set_main_imaging_bcs(&v);
    }
    // The focus is written last, and only once every check above has passed.
    if (set_focus)
        set_main_imaging_focus(&focus);
    return SOAP_OK;
}

int __timg__GetOptions(struct soap *soap, _timg__GetOptions *req, _timg__GetOptionsResponse &r)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    auto *o = soap_new_tt__ImagingOptions20(soap);
    float lo = 0, hi = 0;
    get_main_imaging_option_range(0, &lo, &hi);
    if (offered(s, IMG_BRIGHTNESS))
        o->Brightness = frange(soap, lo, hi);
    if (offered(s, IMG_CONTRAST))
        o->Contrast = frange(soap, lo, hi);
    if (offered(s, IMG_SATURATION))
        o->ColorSaturation = frange(soap, lo, hi);
    if (offered(s, IMG_FOCUS))
        o->Focus = focus_options20(soap);
    r.ImagingOptions = o;
    return SOAP_OK;
}

int __timg__Move(struct soap *soap, _timg__Move *req, _timg__MoveResponse &)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    // A missing focus feature is reported as the device's limit, not as a bad argument.
    if (!offered(s, IMG_FOCUS))
        return no_imaging(soap);
    const tt__FocusMove *f = req->Focus;
    // A request without a Focus element succeeds without moving anything.
    if (!f)
        return SOAP_OK;
    if (f->Continuous)
    {
        float v = f->Continuous->Speed;
        // The test is negated so that NaN, which fails every comparison, is refused too. For
        // example, -1 and 1 pass, while 1.0001 is refused.
        if (!(v >= -1.0f && v <= 1.0f))
            return out_of_range(soap);
        // The speed goes through unchanged. A speed of 0 is the same call that focus_stop makes.
        set_main_imaging_focus_move(v, 0);
        return SOAP_OK;
    }
    // Absolute and relative moves are answered with NoImagingForSource. A Focus element carrying
    // none of the three move kinds succeeds.
    if (f->Absolute || f->Relative)
        return no_imaging(soap);
    return SOAP_OK;
}

namespace
{
// Stop of both versions.
int focus_stop(struct soap *soap, const std::string &token)
{
    // Shared by both protocol versions. It checks the token and the focus feature the same way the
    // Move handlers do.
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, token);
    if (!s)
        return SOAP_FAULT;
    if (!offered(s, IMG_FOCUS))
        return no_imaging(soap);
    // A speed of 0 is how a stop is expressed to the lens.
    set_main_imaging_focus_move(0, 0);
    return SOAP_OK;
}
} // namespace

int __timg__Stop(struct soap *soap, _timg__Stop *req, _timg__StopResponse &)
{
    return focus_stop(soap, req->VideoSourceToken);
}

int __timg__GetStatus(struct soap *soap, _timg__GetStatus *req, _timg__GetStatusResponse &r)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    if (!offered(s, IMG_FOCUS))
        return no_imaging(soap);
    r.Status = soap_new_tt__ImagingStatus20(soap);
    r.Status->FocusStatus20 = soap_new_tt__FocusStatus20(soap);
    // The status is fixed at position 0 and IDLE, whatever move was last requested.
    r.Status->FocusStatus20->Position = 0;
    r.Status->FocusStatus20->MoveStatus = tt__MoveStatus__IDLE;
    return SOAP_OK;
}

int __timg__GetMoveOptions(struct soap *soap, _timg__GetMoveOptions *req, _timg__GetMoveOptionsResponse &r)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    if (!offered(s, IMG_FOCUS))
        return no_imaging(soap);
    // The answer offers only continuous moves, the one kind __timg__Move carries out.
    r.MoveOptions = continuous_move_options(soap);
    return SOAP_OK;
}

// ---- imaging, first version ---------------------------------------------------------------------

int __timg10__GetImagingSettings(struct soap *soap, _timg10__GetImagingSettings *req,
                                 _timg10__GetImagingSettingsResponse &r)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    // The 1.0 settings type is filled by the same reader as 2.0, so the same availability rules
    // apply to the four values.
    auto *i = soap_new_tt__ImagingSettings(soap);
    read_bcs(soap, s, &i->Brightness, &i->Contrast, &i->ColorSaturation, &i->Sharpness);
    if (offered(s, IMG_FOCUS))
    {
        ONVIF_IMAGING_FOCUS f;
        get_main_imaging_focus(&f, 0);
        i->Focus = soap_new_tt__FocusConfiguration(soap);
        i->Focus->AutoFocusMode = f.mode == 1 ? tt__AutoFocusMode__MANUAL : tt__AutoFocusMode__AUTO;
        // In the 1.0 type these focus fields are plain floats rather than pointers, so the stored
        // values are copied directly and are always present.
        i->Focus->DefaultSpeed = f.default_speed;
        i->Focus->NearLimit = f.near_limit;
        i->Focus->FarLimit = f.far_limit;
    }
    r.ImagingSettings = i;
    return SOAP_OK;
}

int __timg10__SetImagingSettings(struct soap *soap, _timg10__SetImagingSettings *req,
                                 _timg10__SetImagingSettingsResponse &)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    const tt__ImagingSettings *i = req->ImagingSettings;
    if (!i)
        return SOAP_OK;
    // The first version takes the values as sent; a value that does not fit
    // the byte it is stored in is refused rather than wrapped.
    for (const float *v : {i->Brightness, i->Contrast, i->ColorSaturation, i->Sharpness})
        if (v && !(*v >= 0.0f && *v <= 255.0f))
            return out_of_range(soap);
    // Unlike 2.0, there is no offered-flag check here. Any sent picture value within 0..255
    // reaches the setter.
    if (i->Brightness || i->Contrast || i->ColorSaturation || i->Sharpness)
    {
        ONVIF_IMAGING_BCS v{given(i->Brightness), given(i->Contrast), given(i->ColorSaturation), given(i->Sharpness)};
        set_main_imaging_bcs(&v);
    }
    if (i->Focus)
    {
        // The 1.0 focus is stored as sent, with no offered-flag check and no zero check on speed
        // or limits.
        ONVIF_IMAGING_FOCUS f{i->Focus->AutoFocusMode == tt__AutoFocusMode__MANUAL ? 1 : 0, i->Focus->DefaultSpeed,
                              i->Focus->NearLimit, i->Focus->FarLimit};
        set_main_imaging_focus(&f);
    }
    return SOAP_OK;
}

int __timg10__GetOptions(struct soap *soap, _timg10__GetOptions *req, _timg10__GetOptionsResponse &r)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    // Every element of the first version's options is required: what the
    // camera does not offer is answered with a range of 0..0 and its off mode.
    auto *o = soap_new_tt__ImagingOptions(soap);
    float lo = 0, hi = 0;
    // The same kind-0 range is reported for brightness, contrast and saturation.
    get_main_imaging_option_range(0, &lo, &hi);
    o->Brightness = offered(s, IMG_BRIGHTNESS) ? frange(soap, lo, hi) : frange(soap, 0, 0);
    o->Contrast = offered(s, IMG_CONTRAST) ? frange(soap, lo, hi) : frange(soap, 0, 0);
    o->ColorSaturation = offered(s, IMG_SATURATION) ? frange(soap, lo, hi) : frange(soap, 0, 0);
    // Sharpness, backlight, wide dynamic range, IR-cut, exposure and white balance are all listed
    // with 0..0 ranges and a single fixed mode.
    o->Sharpness = frange(soap, 0, 0);
    o->BacklightCompensation = soap_new_tt__BacklightCompensationOptions(soap);
    o->BacklightCompensation->Mode = {tt__WideDynamicMode__OFF};
    o->BacklightCompensation->Level = frange(soap, 0, 0);
    o->WideDynamicRange = soap_new_tt__WideDynamicRangeOptions(soap);
    o->WideDynamicRange->Mode = {tt__WideDynamicMode__OFF};
    o->WideDynamicRange->Level = frange(soap, 0, 0);
    o->IrCutFilterModes = {tt__IrCutFilterMode__OFF};
    auto *e = soap_new_tt__ExposureOptions(soap);
    e->Mode = {tt__ExposureMode__AUTO};
    e->Priority = {tt__ExposurePriority__FrameRate};
    for (tt__FloatRange **f : {&e->MinExposureTime, &e->MaxExposureTime, &e->MinGain, &e->MaxGain, &e->MinIris,
                               &e->MaxIris, &e->ExposureTime, &e->Gain, &e->Iris})
        *f = frange(soap, 0, 0);
    o->Exposure = e;
    o->WhiteBalance = soap_new_tt__WhiteBalanceOptions(soap);
    o->WhiteBalance->Mode = {tt__WhiteBalanceMode__AUTO};
    o->WhiteBalance->YrGain = frange(soap, 0, 0);
    o->WhiteBalance->YbGain = frange(soap, 0, 0);
    o->Focus = soap_new_tt__FocusOptions(soap);
    o->Focus->AutoFocusModes = {tt__AutoFocusMode__AUTO, tt__AutoFocusMode__MANUAL};
    // Fixed 1.0 focus ranges are reported regardless of whether focus is offered.
    o->Focus->DefaultSpeed = frange(soap, -1, 1);
    o->Focus->NearLimit = frange(soap, -10, 0);
    o->Focus->FarLimit = frange(soap, 0, 10);
    r.ImagingOptions = o;
    return SOAP_OK;
}

int __timg10__Move(struct soap *soap, _timg10__Move *req, _timg10__MoveResponse &)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    if (!offered(s, IMG_FOCUS))
        return no_imaging(soap);
    // Only the direction of the speed reaches the lens: no range check, but
    // a speed that is no number has no direction and is refused as in 2.0.
    if (req->Focus && req->Focus->Continuous)
    {
        float v = req->Focus->Continuous->Speed;
        // Infinities are refused as well as NaN. Any finite speed, even 5, is passed on.
        if (!std::isfinite(v))
            return out_of_range(soap);
        set_main_imaging_focus_move(v, 0);
    }
    return SOAP_OK;
}

int __timg10__Stop(struct soap *soap, _timg10__Stop *req, _timg10__StopResponse &)
{
    return focus_stop(soap, req->VideoSourceToken);
}

int __timg10__GetStatus(struct soap *, _timg10__GetStatus *, _timg10__GetStatusResponse &)
{
    LOG_INFO("not support!!");
    // Returns -1 without building a SOAP fault, after writing a log line.
    return -1;
}

int __timg10__GetMoveOptions(struct soap *soap, _timg10__GetMoveOptions *req, _timg10__GetMoveOptionsResponse &r)
{
    const ONVIF_IMAGING_SUPPORT *s = source_support(soap, req->VideoSourceToken);
    if (!s)
        return SOAP_FAULT;
    if (!offered(s, IMG_FOCUS))
        return no_imaging(soap);
    r.MoveOptions = soap_new_tt__MoveOptions(soap);
    r.MoveOptions->Continuous = soap_new_tt__ContinuousFocusOptions(soap);
    r.MoveOptions->Continuous->Speed = frange(soap, -1, 1);
    return SOAP_OK;
}

// ---- DeviceIO -----------------------------------------------------------------------------------

int __trt__GetVideoSources(struct soap *, _trt__GetVideoSources *, _trt__GetVideoSourcesResponse &);
int __trt__GetAudioSources(struct soap *, _trt__GetAudioSources *, _trt__GetAudioSourcesResponse &);
int __trt__GetAudioOutputs(struct soap *, _trt__GetAudioOutputs *, _trt__GetAudioOutputsResponse &);

int __tmd__GetVideoSources(struct soap *soap, _trt__GetVideoSources *req, _trt__GetVideoSourcesResponse &r)
{
    // These DeviceIO calls take the media service's request and response types and are answered by
    // the media handlers unchanged.
    return __trt__GetVideoSources(soap, req, r);
}
int __tmd__GetAudioSources(struct soap *soap, _trt__GetAudioSources *req, _trt__GetAudioSourcesResponse &r)
{
    return __trt__GetAudioSources(soap, req, r);
}
int __tmd__GetAudioOutputs(struct soap *soap, _trt__GetAudioOutputs *req, _trt__GetAudioOutputsResponse &r)
{
    return __trt__GetAudioOutputs(soap, req, r);
}

namespace
{
// Port of a serial-port token "0_SERIAL" or "1_SERIAL"; -1 for anything else.
int serial_port(const std::string &token)
{
    // The token must be one character followed by exactly "_SERIAL". For example, "1_SERIAL"
    // passes, while "12_SERIAL" and "_SERIAL" fail here.
    if (token.size() < 2 || token.compare(1, std::string::npos, "_SERIAL") != 0)
        return -1;
    // A non-digit first character yields port 0, so "x_SERIAL" maps to port 0.
    int port = token[0] >= '0' && token[0] <= '9' ? token[0] - '0' : 0;
    // The log prints at most 16 characters of the token.
    LOG_INFO("serial token %.16s port %d", token.c_str(), port);
    // Only ports 0 and 1 are accepted. "7_SERIAL" gives -1.
    return port <= 1 ? port : -1;
}

int no_serial_port(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidSerialPort",
                                    "The supplied serial port token does not exist.");
}

int action_not_supported(struct soap *soap)
{
    return onvif_fault_receiver_error(soap, "ter:ActionNotSupported", nullptr,
                                      "The requested operation is not supported by the device.");
}
} // namespace

int __tmd__GetSerialPorts(struct soap *soap, _tmd__GetSerialPorts *, _tmd__GetSerialPortsResponse &r)
{
    // The port count is fetched again on each pass. Tokens follow the "<n>_SERIAL" form that
    // serial_port parses.
    for (int port = 0; port < get_main_serialport_number(); ++port)
    {
        auto *p = soap_new_tmd__SerialPort(soap);
        p->token = std::to_string(port) + "_SERIAL";
        r.SerialPort.push_back(p);
    }
    return SOAP_OK;
}

int __tmd__GetSerialPortConfiguration(struct soap *soap, _tmd__GetSerialPortConfiguration *req,
                                      _tmd__GetSerialPortConfigurationResponse &r)
{
    int port = serial_port(req->SerialPortToken);
    if (port < 0)
        return no_serial_port(soap);
    ONVIF_SERIAL_CONFIG cfg;
    get_main_serial_config(port, &cfg);
    auto *c = soap_new_tmd__SerialPortConfiguration(soap);
    c->token = req->SerialPortToken;
    c->BaudRate = cfg.baud_rate;
    // The stored parity number is cast straight to the ONVIF enum, so both must use the same
    // numbering.
    c->ParityBit = static_cast<tmd__ParityBit>(cfg.parity);
    c->CharacterLength = cfg.character_length;
    c->StopBit = cfg.stop_bit;
    // Stored type 4 maps to RS485 and 2 to RS422. Every other value is reported as RS232.
    c->type = cfg.type == 4   ? tmd__SerialPortType__RS485FullDuplex
              : cfg.type == 2 ? tmd__SerialPortType__RS422FullDuplex
                              : tmd__SerialPortType__RS232;
    r.SerialPortConfiguration = c;
    return SOAP_OK;
}

int __tmd__SetSerialPortConfiguration(struct soap *soap, _tmd__SetSerialPortConfiguration *req,
                                      _tmd__SetSerialPortConfigurationResponse &)
{
    // A request without a configuration is refused with the same fault as an unknown token.
    int port = req->SerialPortConfiguration ? serial_port(req->SerialPortConfiguration->token) : -1;
    if (port < 0)
        return no_serial_port(soap);
    set_main_serial_config(port, nullptr);
    // The serial page is set up from the web pages; nothing is stored here,
    // which the client is told rather than shown a success.
    return action_not_supported(soap);
}

int __tmd__GetSerialPortConfigurationOptions(struct soap *soap, _tmd__GetSerialPortConfigurationOptions *req,
                                             _tmd__GetSerialPortConfigurationOptionsResponse &r)
{
    // Only the token is checked. The lists below are the same for both ports.
    if (serial_port(req->SerialPortToken) < 0)
        return no_serial_port(soap);
    auto *o = soap_new_tmd__SerialPortConfigurationOptions(soap);
    o->BaudRateList = soap_new_tt__IntList(soap);
    o->BaudRateList->Items = {2400, 4800, 9600, 19200, 38400, 57600, 115200};
    o->ParityBitList = soap_new_tmd__ParityBitList(soap);
    o->ParityBitList->Items = {tmd__ParityBit__None, tmd__ParityBit__Even, tmd__ParityBit__Odd};
    o->CharacterLengthList = soap_new_tt__IntList(soap);
    o->CharacterLengthList->Items = {5, 6, 7, 8};
    o->StopBitList = soap_new_tt__FloatList(soap);
    o->StopBitList->Items = {1.0f, 2.0f};
    o->token = req->SerialPortToken;
    r.SerialPortOptions = o;
    return SOAP_OK;
}

int __tmd__SendReceiveSerialCommand(struct soap *soap, _tmd__SendReceiveSerialCommand *req,
                                    _tmd__SendReceiveSerialCommandResponse &)
{
    // A string of 1024 characters or more is refused, while binary data is refused only above 1024
    // bytes. For example, 1024 bytes of binary pass but a 1024-character string does not.
    if (req->SerialData && req->SerialData->__union_SerialData == SOAP_UNION__tmd__union_SerialData_String &&
        req->SerialData->union_SerialData.String && req->SerialData->union_SerialData.String->size() >= 1024)
        return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:DataLengthOver",
                                        "Number of available bytes exceeded.");
    if (req->SerialData && req->SerialData->__union_SerialData == SOAP_UNION__tmd__union_SerialData_Binary &&
        req->SerialData->union_SerialData.Binary && req->SerialData->union_SerialData.Binary->__size > 1024)
        return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:DataLengthOver",
                                        "Number of available bytes exceeded.");
    // Any delimiter at all is refused.
    if (req->Delimiter)
        return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:DelimiterNotSupported",
                                        "Sequence of character (delimiter) is not supported.");
    const auto *sd = req->SerialData;
    const uint8_t *data = nullptr;
    size_t length = 0;
    // The data points into the request, with no copy made. With no data or an empty union member,
    // null and 0 are sent.
    if (sd && sd->__union_SerialData == SOAP_UNION__tmd__union_SerialData_String && sd->union_SerialData.String)
    {
        data = reinterpret_cast<const uint8_t *>(sd->union_SerialData.String->data());
        length = sd->union_SerialData.String->size();
    }
    else if (sd && sd->__union_SerialData == SOAP_UNION__tmd__union_SerialData_Binary && sd->union_SerialData.Binary)
    {
        data = sd->union_SerialData.Binary->__ptr;
        length = static_cast<size_t>(sd->union_SerialData.Binary->__size);
    }
    // Reply bytes land in this local buffer and are not put into the response.
    uint8_t reply[1024];
    // An absent timeout or data length is passed as 0. atoi also gives 0 for a length that is not
    // a number.
    int timeout = req->TimeOut ? convert_PT(req->TimeOut->c_str()) : 0;
    int expected = req->DataLength ? std::atoi(req->DataLength->c_str()) : 0;
    // No serial path carries ONVIF data on this camera: no reply bytes, which
    // the client is told rather than shown an empty success.
    if (main_to_onvif_sendserial(1, data, length, reply, sizeof reply, timeout, expected) <= 0)
        return action_not_supported(soap);
    return SOAP_OK;
}

int __tds__GetRelayOutputs(struct soap *, _tds__GetRelayOutputs *, _tds__GetRelayOutputsResponse &);
int __tds__SetRelayOutputState(struct soap *, _tds__SetRelayOutputState *, _tds__SetRelayOutputStateResponse &);

int __tmd__GetRelayOutputs(struct soap *soap, _tds__GetRelayOutputs *req, _tds__GetRelayOutputsResponse &r)
{
    // Relay calls of DeviceIO are answered by the device service handlers unchanged.
    return __tds__GetRelayOutputs(soap, req, r);
}
int __tmd__SetRelayOutputState(struct soap *soap, _tds__SetRelayOutputState *req,
                               _tds__SetRelayOutputStateResponse &r)
{
    return __tds__SetRelayOutputState(soap, req, r);
}
