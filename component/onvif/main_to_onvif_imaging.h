// ONVIF device-model adapter of the imaging and DeviceIO services: the image
// values of the camera page, the focus record, lens focus moves and the
// serial ports of the serial page.
#pragma once
#include <cstddef>
#include <cstdint>

// Offered imaging settings, in the order of the ImagingSettings20 elements;
// 1 offered, -1 or 0 not offered.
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

struct ONVIF_IMAGING_SUPPORT
{
    int32_t flags[IMG_COUNT];
};

// Brightness, contrast, colour saturation, sharpness; negative: not given
// (on reading: not available).
struct ONVIF_IMAGING_BCS
{
    float brightness;
    float contrast;
    float saturation;
    float sharpness;
};

struct ONVIF_IMAGING_FOCUS
{
    int32_t mode; // 0 AUTO, 1 MANUAL
    float default_speed;
    float near_limit;
    float far_limit;
};

struct ONVIF_SERIAL_CONFIG
{
    int32_t baud_rate;
    int32_t parity; // 0 None, 1 Even, 2 Odd
    int32_t character_length;
    float stop_bit;
    int32_t type; // 0 RS232, 2 RS422FullDuplex, 4 RS485FullDuplex
};

// The flags of the video source's input; a flag once set stays set.
const ONVIF_IMAGING_SUPPORT *get_main_imaging_support(int input);
// Range of brightness (0), contrast (1) and colour saturation (2): 0..255;
// other kinds leave min and max untouched.
void get_main_imaging_option_range(int kind, float *min, float *max);
void get_main_imaging_bcs(ONVIF_IMAGING_BCS *out, int input);
// Submits the camera page with each value that is not negative; what
// ModifySetup returns.
int set_main_imaging_bcs(const ONVIF_IMAGING_BCS *values);
void get_main_imaging_focus(ONVIF_IMAGING_FOCUS *out, int input);
void set_main_imaging_focus(const ONVIF_IMAGING_FOCUS *record);
// Lens command focus_far (speed > 0), focus_near (< 0) or focus_stop (0).
int set_main_imaging_focus_move(float speed, int input);
// 1 while the video input has a picture, else 0.
int get_main_imaging_videostatus();
// Settings the camera does not offer: the getters give none (null) or 0 and
// the setters change nothing.
const char *get_main_imaging_ir_cut_filter();
const char *get_main_imaging_exposure_mode();
const char *get_main_imaging_wdr_mode();
int get_main_imaging_blc_mode();
void *get_main_imaging_wb(void *record);
int set_main_imaging_ir_cut_filter(const char *mode);
int set_main_imaging_blc_mode(int mode);
int set_main_imaging_exposure_mode(const char *mode);
int set_main_imaging_wdr_mode(const char *mode);
int set_main_imaging_wb(const void *record);

// Serial ports "0_SERIAL" and "1_SERIAL" of the serial page.
constexpr int ONVIF_SERIAL_PORTS = 2;
extern const int buadratevalue[8];
extern const int parityvalue[3];
extern const int databitvalue[4];
extern const float stopbitvalue[2];
extern const int porttypevalue[4];
int get_main_serialport_number();
// 0, or -1 for a port other than 0 and 1.
int get_main_serial_config(int port, ONVIF_SERIAL_CONFIG *out);
// Stores nothing (the serial page is set up from the web pages); 0.
int set_main_serial_config(int port, const ONVIF_SERIAL_CONFIG *config);
// The serial path of SendReceiveSerialCommand: no port carries ONVIF data on
// this camera, so nothing is sent; the number of reply bytes (0).
int main_to_onvif_sendserial(int port, const uint8_t *data, size_t length, uint8_t *reply, size_t reply_size,
                             int timeout_ms, int data_length);
