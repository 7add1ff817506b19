// ONVIF imaging service (brightness, contrast, colour saturation of an
// image-sensor input, focus moves through the lens-command queue) and the
// DeviceIO service (serial ports of the serial page).
#include "onvif/onvif_media.h"
#include "onvif_bridge.h"
#include "onvif_ptz.h"

#include "soapH.h"

#include "ctrl_if/ctrl_if.h"
#include "initval.h"
#include "model_table.h"
#include "modifysetup.h"
#include "qx_log.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace
{
// Offered imaging settings, in the order of the ImagingSettings20 elements.
enum
{
    IMG_BLC,
    IMG_BRIGHTNESS,
    IMG_SATURATION,
    IMG_CONTRAST,
    IMG_EXPOSURE,
    IMG_FOCUS,
    IMG_IRCUT,
    IMG_SHARPNESS,
    IMG_WDR,
    IMG_WB,
    IMG_COUNT
};

struct FOCUS_RECORD
{
    int32_t mode; // 0 AUTO, 1 MANUAL
    float default_speed;
    float near_limit;
    float far_limit;
};
std::mutex g_focus_lock;
FOCUS_RECORD g_focus{};

struct Support
{
    bool flags[IMG_COUNT] = {};
};

Support imaging_support()
{
    Support s;
    const VIDEO_INPUT *in = get_model_video_input(0);
    if (in && in->present && in->type == 1)
        s.flags[IMG_BRIGHTNESS] = s.flags[IMG_SATURATION] = s.flags[IMG_CONTRAST] = s.flags[IMG_FOCUS] = true;
    else
        s.flags[IMG_FOCUS] = get_model_video_input_focus_support(0) == 1;
    return s;
}

bool bcs_offered(const Support &s)
{
    return s.flags[IMG_BRIGHTNESS] || s.flags[IMG_CONTRAST] || s.flags[IMG_SATURATION] || s.flags[IMG_SHARPNESS];
}

int no_source(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoSource", "The requested VideoSource does not exist.");
}

int no_imaging(struct soap *soap)
{
    return onvif_fault_receiver_error(soap, "ter:ActionNotSupported", "ter:NoImagingForSource",
                                      "The requested VideoSource does not support imaging settings.");
}

int out_of_range(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:SettingsInvalid", "The value is out of range.");
}

float *fdup(struct soap *soap, float v)
{
    float *p = static_cast<float *>(soap_malloc(soap, sizeof(float)));
    if (p)
        *p = v;
    return p;
}

tt__FloatRange *frange(struct soap *soap, float lo, float hi)
{
    auto *r = soap_new_tt__FloatRange(soap);
    r->Min = lo;
    r->Max = hi;
    return r;
}

bool in_byte_range(const float *v)
{
    return !v || (*v >= 0.0f && *v <= 255.0f);
}

bool is_zero_or_absent(const float *v)
{
    return !v || *v == 0.0f;
}
} // namespace

// ---- adapter ------------------------------------------------------------------------------------

// Brightness, contrast, colour saturation and sharpness; negative values are
// not changed. One page submission, so either all given values are taken or none.
int set_main_imaging_bcs(float brightness, float contrast, float saturation, float sharpness)
{
    INI_PAGE_AREA a = INI_PageArea(INI_PAGE_CAMERA);
    auto copy = std::make_unique<INIT_VAL>(gInitVal);
    if (brightness >= 0)
        copy->cam_image.cam_brightness = static_cast<uint8_t>(brightness);
    if (contrast >= 0)
        copy->cam_image.cam_contrast = static_cast<uint8_t>(contrast);
    if (saturation >= 0)
        copy->cam_image.cam_saturation = static_cast<uint8_t>(saturation);
    if (sharpness >= 0)
        copy->cam_image.cam_sharpness = static_cast<uint8_t>(sharpness);
    return ModifySetup(INI_PAGE_CAMERA, reinterpret_cast<uint8_t *>(copy.get()) + a.offset);
}

int set_main_imaging_focus_move(float speed, int)
{
    const char *cmd = speed > 0 ? "focus_far" : speed < 0 ? "focus_near" : "focus_stop";
    return ctrl_if_send_msg("video0", "cmd", cmd, nullptr);
}

// ---- imaging ------------------------------------------------------------------------------------

int __timg__GetImagingSettings(struct soap *soap, _timg__GetImagingSettings *req,
                               _timg__GetImagingSettingsResponse &r)
{
    if (!get_main_vsource_by_token(nullptr, req->VideoSourceToken.c_str()))
        return no_source(soap);
    Support s = imaging_support();
    auto *i = soap_new_tt__ImagingSettings20(soap);
    if (bcs_offered(s))
    {
        i->Brightness = fdup(soap, gInitVal.cam_image.cam_brightness);
        i->Contrast = fdup(soap, gInitVal.cam_image.cam_contrast);
        i->ColorSaturation = fdup(soap, gInitVal.cam_image.cam_saturation);
    }
    if (s.flags[IMG_FOCUS])
    {
        std::lock_guard lk(g_focus_lock);
        i->Focus = soap_new_tt__FocusConfiguration20(soap);
        i->Focus->AutoFocusMode = g_focus.mode == 1 ? tt__AutoFocusMode__MANUAL : tt__AutoFocusMode__AUTO;
        i->Focus->DefaultSpeed = fdup(soap, g_focus.default_speed);
        i->Focus->NearLimit = fdup(soap, g_focus.near_limit);
        i->Focus->FarLimit = fdup(soap, g_focus.far_limit);
    }
    r.ImagingSettings = i;
    return SOAP_OK;
}

int __timg__SetImagingSettings(struct soap *soap, _timg__SetImagingSettings *req,
                               _timg__SetImagingSettingsResponse &)
{
    if (!get_main_vsource_by_token(nullptr, req->VideoSourceToken.c_str()))
        return no_source(soap);
    Support s = imaging_support();
    const tt__ImagingSettings20 *i = req->ImagingSettings;
    if (!i)
        return SOAP_OK;
    bool bcs = bcs_offered(s) && (i->Brightness || i->Contrast || i->ColorSaturation || i->Sharpness);
    if (bcs && (!in_byte_range(i->Brightness) || !in_byte_range(i->Contrast) ||
                !in_byte_range(i->ColorSaturation) || !in_byte_range(i->Sharpness)))
        return out_of_range(soap);
    // Every check runs before anything is applied, so a refused request
    // changes nothing.
    FOCUS_RECORD focus;
    bool set_focus = s.flags[IMG_FOCUS] && i->Focus;
    if (set_focus)
    {
        {
            std::lock_guard lk(g_focus_lock);
            focus = g_focus;
        }
        focus.mode = i->Focus->AutoFocusMode == tt__AutoFocusMode__MANUAL ? 1 : 0;
        if (i->Focus->DefaultSpeed)
            focus.default_speed = *i->Focus->DefaultSpeed;
        if (focus.default_speed != 0.0f || !is_zero_or_absent(i->Focus->NearLimit) ||
            !is_zero_or_absent(i->Focus->FarLimit))
            return out_of_range(soap);
    }
    if (bcs)
    {
        auto v = [](const float *p) { return p ? *p : -1.0f; };
        set_main_imaging_bcs(v(i->Brightness), v(i->Contrast), v(i->ColorSaturation), v(i->Sharpness));
    }
    if (set_focus)
    {
        std::lock_guard lk(g_focus_lock);
        g_focus = focus;
    }
    return SOAP_OK;
}

int __timg__GetOptions(struct soap *soap, _timg__GetOptions *req, _timg__GetOptionsResponse &r)
{
    if (!get_main_vsource_by_token(nullptr, req->VideoSourceToken.c_str()))
        return no_source(soap);
    Support s = imaging_support();
    auto *o = soap_new_tt__ImagingOptions20(soap);
    if (s.flags[IMG_BRIGHTNESS])
        o->Brightness = frange(soap, 0, 255);
    if (s.flags[IMG_CONTRAST])
        o->Contrast = frange(soap, 0, 255);
    if (s.flags[IMG_SATURATION])
        o->ColorSaturation = frange(soap, 0, 255);
    if (s.flags[IMG_FOCUS])
    {
        o->Focus = soap_new_tt__FocusOptions20(soap);
        o->Focus->AutoFocusModes = {tt__AutoFocusMode__AUTO, tt__AutoFocusMode__MANUAL};
        o->Focus->DefaultSpeed = frange(soap, 0, 0);
        o->Focus->NearLimit = frange(soap, 0, 0);
        o->Focus->FarLimit = frange(soap, 0, 0);
    }
    r.ImagingOptions = o;
    return SOAP_OK;
}

int __timg__Move(struct soap *soap, _timg__Move *req, _timg__MoveResponse &)
{
    if (!get_main_vsource_by_token(nullptr, req->VideoSourceToken.c_str()))
        return no_source(soap);
    if (!imaging_support().flags[IMG_FOCUS])
        return no_imaging(soap);
    const tt__FocusMove *f = req->Focus;
    if (!f)
        return SOAP_OK;
    if (f->Continuous)
    {
        float v = f->Continuous->Speed;
        if (!(v >= -1.0f && v <= 1.0f))
            return out_of_range(soap);
        set_main_imaging_focus_move(v, 0);
        return SOAP_OK;
    }
    if (f->Absolute || f->Relative)
        return no_imaging(soap);
    return SOAP_OK;
}

int __timg__Stop(struct soap *soap, _timg__Stop *req, _timg__StopResponse &)
{
    if (!get_main_vsource_by_token(nullptr, req->VideoSourceToken.c_str()))
        return no_source(soap);
    if (!imaging_support().flags[IMG_FOCUS])
        return no_imaging(soap);
    set_main_imaging_focus_move(0, 0);
    return SOAP_OK;
}

int __timg__GetStatus(struct soap *soap, _timg__GetStatus *req, _timg__GetStatusResponse &r)
{
    if (!get_main_vsource_by_token(nullptr, req->VideoSourceToken.c_str()))
        return no_source(soap);
    if (!imaging_support().flags[IMG_FOCUS])
        return no_imaging(soap);
    r.Status = soap_new_tt__ImagingStatus20(soap);
    r.Status->FocusStatus20 = soap_new_tt__FocusStatus20(soap);
    r.Status->FocusStatus20->Position = 0;
    r.Status->FocusStatus20->MoveStatus = tt__MoveStatus__IDLE;
    return SOAP_OK;
}

int __timg__GetMoveOptions(struct soap *soap, _timg__GetMoveOptions *req, _timg__GetMoveOptionsResponse &r)
{
    if (!get_main_vsource_by_token(nullptr, req->VideoSourceToken.c_str()))
        return no_source(soap);
    if (!imaging_support().flags[IMG_FOCUS])
        return no_imaging(soap);
    r.MoveOptions = soap_new_tt__MoveOptions20(soap);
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
    if (token.size() < 2 || token.compare(1, std::string::npos, "_SERIAL") != 0)
        return -1;
    int port = token[0] >= '0' && token[0] <= '9' ? token[0] - '0' : 0;
    LOG_INFO("serial token %.16s port %d", token.c_str(), port);
    return port <= 1 ? port : -1;
}

int no_serial_port(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidSerialPort",
                                    "The supplied serial port token does not exist.");
}

const int kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
const int kDataBits[] = {5, 6, 7, 8};
const float kStopBits[] = {1.0f, 2.0f};
const tmd__SerialPortType kPortTypes[] = {tmd__SerialPortType__RS232, tmd__SerialPortType__RS422FullDuplex,
                                          tmd__SerialPortType__RS485FullDuplex, tmd__SerialPortType__RS485FullDuplex};

template <class T, size_t N> T pick(const T (&table)[N], unsigned index)
{
    return table[index < N ? index : 0];
}

int action_not_supported(struct soap *soap)
{
    return onvif_fault_receiver_error(soap, "ter:ActionNotSupported", nullptr,
                                      "The requested operation is not supported by the device.");
}
} // namespace

int __tmd__GetSerialPorts(struct soap *soap, _tmd__GetSerialPorts *, _tmd__GetSerialPortsResponse &r)
{
    for (const char *t : {"0_SERIAL", "1_SERIAL"})
    {
        auto *p = soap_new_tmd__SerialPort(soap);
        p->token = t;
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
    auto *c = soap_new_tmd__SerialPortConfiguration(soap);
    c->token = req->SerialPortToken;
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(&gInitVal);
    c->BaudRate = pick(kBaudRates, rec[1782 + port]);
    unsigned parity = rec[1786 + port];
    c->ParityBit = parity <= 2 ? static_cast<tmd__ParityBit>(parity) : tmd__ParityBit__None;
    c->CharacterLength = pick(kDataBits, rec[1784 + port]);
    c->StopBit = pick(kStopBits, rec[1788 + port]);
    c->type = pick(kPortTypes, rec[1780 + port]);
    r.SerialPortConfiguration = c;
    return SOAP_OK;
}

int __tmd__SetSerialPortConfiguration(struct soap *soap, _tmd__SetSerialPortConfiguration *req,
                                      _tmd__SetSerialPortConfigurationResponse &)
{
    if (!req->SerialPortConfiguration || serial_port(req->SerialPortConfiguration->token) < 0)
        return no_serial_port(soap);
    // The serial page is set up from the web pages; nothing is stored here.
    return action_not_supported(soap);
}

int __tmd__GetSerialPortConfigurationOptions(struct soap *soap, _tmd__GetSerialPortConfigurationOptions *req,
                                             _tmd__GetSerialPortConfigurationOptionsResponse &r)
{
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
    if (req->SerialData && req->SerialData->__union_SerialData == SOAP_UNION__tmd__union_SerialData_String &&
        req->SerialData->union_SerialData.String && req->SerialData->union_SerialData.String->size() >= 1024)
        return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:DataLengthOver",
                                        "Number of available bytes exceeded.");
    if (req->SerialData && req->SerialData->__union_SerialData == SOAP_UNION__tmd__union_SerialData_Binary &&
        req->SerialData->union_SerialData.Binary && req->SerialData->union_SerialData.Binary->__size > 1024)
        return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:DataLengthOver",
                                        "Number of available bytes exceeded.");
    if (req->Delimiter)
        return onvif_fault_sender_error(soap, "ter:OperationProhibited", "ter:DelimiterNotSupported",
                                        "Sequence of character (delimiter) is not supported.");
    // No serial path carries ONVIF data on this camera.
    return action_not_supported(soap);
}

int __tds__GetRelayOutputs(struct soap *, _tds__GetRelayOutputs *, _tds__GetRelayOutputsResponse &);
int __tds__SetRelayOutputState(struct soap *, _tds__SetRelayOutputState *, _tds__SetRelayOutputStateResponse &);

int __tmd__GetRelayOutputs(struct soap *soap, _tds__GetRelayOutputs *req, _tds__GetRelayOutputsResponse &r)
{
    return __tds__GetRelayOutputs(soap, req, r);
}
int __tmd__SetRelayOutputState(struct soap *soap, _tds__SetRelayOutputState *req,
                               _tds__SetRelayOutputStateResponse &r)
{
    return __tds__SetRelayOutputState(soap, req, r);
}
