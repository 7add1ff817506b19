// Capture and command layer of the USB thermal module (kmodule family): the
// V4L2 capture device "/dev/video0" with four memory-mapped buffers, one frame
// at a time turned into Celsius values, and the module commands, 16-bit words
// sent on the zoom-absolute control.
#pragma once
#include <atomic>
#include <cstdint>

constexpr const char *KMODULE_DEVICE = "/dev/video0";
constexpr uint32_t KMODULE_CONTROL_ID = 0x009A090D; // zoom absolute

// Module command words.
constexpr int KMOD_CMD_SHUTTER = 0x8000;
constexpr int KMOD_CMD_OUTPUT_MODE4 = 0x8004;
constexpr int KMOD_CMD_RANGE_NORMAL = 0x8020;
constexpr int KMOD_CMD_RANGE_WIDE = 0x8021;
constexpr int KMOD_CMD_SAVE = 0x80FF;
// Parameter byte positions (position x 256 + byte).
constexpr int KMOD_POS_CORRECTION = 0, KMOD_POS_REFLECTED = 4, KMOD_POS_AIR = 8, KMOD_POS_HUMIDITY = 12,
              KMOD_POS_EMISSIVITY = 16, KMOD_POS_DISTANCE = 20;

// Frame geometry: width, and height including the four parameter lines.
extern int IMAGEWIDTH;
extern int IMAGEHEIGHT;
// Frame counter of the capture thread (reset at set-up and after 9000).
extern int delayy;
// 120 normal range, 400 wide range.
extern std::atomic<int> rangeMode;

// What the module reports in its parameter lines, refilled from every frame.
struct KMODULE_PARAM
{
    int valid;
    unsigned seq; // frames reported so far
    float correction, reflected, air, humidity, emissivity;
    uint16_t distance;
    float fpa;          // FPA temperature of the last table build
    float shutter_temp; // Celsius
    float core_temp;    // Celsius
    float header[10];   // reported points (temperatures and positions)
    char version[17];
    char serial[33];
};
// A copy of the module's report, taken under its lock.
KMODULE_PARAM kmodule_get_prev_param();
// Replaces the report (the settings' values, before the first frame).
void kmodule_set_prev_param(const KMODULE_PARAM &p);

// Why kmodule_capture_frame() gave no frame.
enum KMODULE_FRAME_STATUS
{
    KMOD_FRAME_OK = 0,
    KMOD_FRAME_NONE,     // the dequeue failed: no frame from the driver
    KMOD_FRAME_BROKEN,   // wrong size or counts outside the table: thrown
    KMOD_FRAME_HELD,     // a parameter save is in progress: thrown
    KMOD_FRAME_NO_TABLE, // no calibration table yet
};

// Set-up: geometry from the sensor record, device, format (checked against
// the sensor record), buffers, output mode 4. 1 on success, 0 on failure
// (nothing is left open then).
int kmodule_capture_init();
// One frame: the per-pixel Celsius array, or nullptr (status in *why).
float *kmodule_capture_frame(int *why = nullptr);
// Frees the buffers, stops streaming and closes the device.
void kmodule_capture_stop();

int init_v4l2(const char *path);
int v4l2_grab();
void v4l2_release();
// Sends one command word: 1 sent, 0 failed.
int v4l2_control(int word);
// Commands to the 640-wide module wait until it has delivered this many
// more frames after set-up (0 for the others).
void set_control_wait_cnt(int n);
int delayed_v4l2_control(int word);

int sendByteCommand(int position, uint8_t byte);
int sendFloatCommand(int position, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
int sendUshortCommand(int position, uint8_t low, uint8_t high);
int sendCorrection(float v);
int sendReflection(float v);
int sendAmb(float v);
int sendHumidity(float v);
int sendEmissivity(float v);
int sendDistance(uint16_t v);
// Position of module measuring point n (0..2).
int setPoint(int x, int y, int n);

void setNeedRecal();
int getNeedRecal();
// Save in the module: frames are thrown while it runs (about 100 ms).
void savePara();
// Range change (about 13 s); `stop` ends the waits early when it becomes
// non-zero.
void setMeasureMode(int wide, const std::atomic<int> *stop = nullptr);
