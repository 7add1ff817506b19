// The model table (module model_property): one record per product model, the
// current model chosen at start-up from the MAC address in the boot
// environment, and the accessors through which the rest of the system reads it.
//
// Threads: the table is written only at start-up (detection and the
// model-information file, before any other thread runs); afterwards it is read
// without a lock. The texts that can change later (maker texts, ONVIF name
// scope, default model name) are kept under a lock, and every accessor that
// answers a text built or copied on demand answers a buffer of the calling
// thread: the next call of the same accessor on the same thread overwrites it,
// other threads never do.
#pragma once
#include "resolution.h"

#include <cstddef>
#include <cstdint>

struct IMAGE_SENSOR_PROPERTY
{
    int32_t id;
    char name[32];
    int32_t width;
    int32_t height;
    int32_t max_fps;
};

// The thermal core. The code's top byte tells the family.
struct THERMAL_SENSOR_PROPERTY
{
    int32_t code;
    char name[32];
    int32_t width;
    int32_t height;
    double transfer_factor; // read by the temperature-frame server
};

enum
{
    THERMAL_FAMILY_LEPTON = 0x21,
    THERMAL_FAMILY_KMODULE = 0x22, // USB module
    THERMAL_FAMILY_TINY1C = 0x24,
};

// Control protocols of camera modules.
enum
{
    CTRL_IF_PROTOCOL_NONE = 0,
    CTRL_IF_PROTOCOL_VISCA = 1,
    CTRL_IF_PROTOCOL_HVR_ICD = 2,
};

struct CAM_MODULE_PROPERTY
{
    int32_t id;
    char name[32];
    int32_t kind; // 1 for the thermal cores; read by nothing
    int32_t width;
    int32_t height;
    int32_t fps;
    int32_t protocol; // CTRL_IF_PROTOCOL_*
    int32_t baud;
    int32_t caps; // bit 0 zoom, bit 1 focus
};

// Video-input types of VIDEO_INPUT.type.
enum
{
    VIDEO_INPUT_NONE = 0,
    VIDEO_INPUT_IMAGE_SENSOR = 1,
    VIDEO_INPUT_CAM_MODULE = 2,
};

struct VIDEO_INPUT
{
    uint8_t present;
    int32_t type;
    union
    {
        const IMAGE_SENSOR_PROPERTY *sensor; // type 1
        int32_t source;                      // type 2: the video source number
    };
    char device[32];                   // serial device of a camera module, "" for an image sensor
    int32_t link;                      // read by nothing
    const CAM_MODULE_PROPERTY *module; // type 2 only
};

// One thermal palette; a list has 16 entries, the one with code -1 ends it and
// the entries behind the end are zero.
struct COLORBAR_ENTRY
{
    char name[32];
    int32_t code;
};
constexpr int COLORBAR_LIST_SIZE = 16;

// Model video types.
enum
{
    MODEL_VIDEO_TYPE_EVK = 0,
    MODEL_VIDEO_TYPE_SENSOR_THERMAL = 1,
    MODEL_VIDEO_TYPE_SENSOR_THERMAL2 = 2,
    MODEL_VIDEO_TYPE_CAM_MODULES = 3,
    MODEL_VIDEO_TYPE_THERMAL_ONLY = 4,
};

// Board types.
enum : int32_t
{
    MODEL_BOARD_THERMAL = 0x10000000,
    MODEL_BOARD_EVK = 0x20000000,
    MODEL_BOARD_PX410 = 0x30000000,
};

// Fall-back answers of the accessors.
constexpr int32_t MODEL_NO_IMAGE_SENSOR = 0x10000000;
constexpr int32_t MODEL_NO_THERMAL_SENSOR = 0x20000000;
constexpr int32_t MODEL_NO_THERMAL_LENS = 54;

struct MODEL_PROPERTY
{
    char name[16];
    int32_t model_id;
    int32_t mac_id; // low byte: the MAC byte 3 that selects this row
    int32_t family; // read by nothing
    int32_t board_type;
    int32_t video_input_num;
    VIDEO_INPUT video_input[2];
    const THERMAL_SENSOR_PROPERTY *thermal_sensor;
    int32_t thermal_lens;               // field of view in degrees
    int32_t primary_resolution_limit;   // index into resolution_list
    int32_t secondary_resolution_limit; // index into resolution_list
    int32_t primary_default_resolution;
    int32_t secondary_default_resolution;
    int32_t video_type;
    int32_t default_video_mode[2];
    int32_t overlay_resolution[16]; // codes; the first negative value ends the list
    const COLORBAR_ENTRY *colorbar; // list of COLORBAR_LIST_SIZE, or null
    int32_t max_fps;
    const char *eeprom; // settings file path
    char description[256];
};

// The record layout of the 32-bit device, checked where pointers are 4 bytes.
static_assert(sizeof(IMAGE_SENSOR_PROPERTY) == 48);
static_assert(offsetof(THERMAL_SENSOR_PROPERTY, width) == 36 &&
              offsetof(THERMAL_SENSOR_PROPERTY, height) == 40);
static_assert(offsetof(THERMAL_SENSOR_PROPERTY, transfer_factor) == (alignof(double) == 8 ? 48 : 44));
static_assert(sizeof(CAM_MODULE_PROPERTY) == 64);
static_assert(sizeof(COLORBAR_ENTRY) == 36);
static_assert(offsetof(MODEL_PROPERTY, model_id) == 16 && offsetof(MODEL_PROPERTY, video_input_num) == 32);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(VIDEO_INPUT) == 52);
static_assert(offsetof(VIDEO_INPUT, device) == 12 && offsetof(VIDEO_INPUT, module) == 48);
static_assert(offsetof(MODEL_PROPERTY, video_input) == 36);
static_assert(offsetof(MODEL_PROPERTY, thermal_sensor) == 140);
static_assert(offsetof(MODEL_PROPERTY, primary_resolution_limit) == 148);
static_assert(offsetof(MODEL_PROPERTY, video_type) == 164);
static_assert(offsetof(MODEL_PROPERTY, overlay_resolution) == 176);
static_assert(offsetof(MODEL_PROPERTY, colorbar) == 240);
static_assert(offsetof(MODEL_PROPERTY, eeprom) == 248);
static_assert(offsetof(MODEL_PROPERTY, description) == 252);
static_assert(sizeof(MODEL_PROPERTY) == 508);
#endif

// Sensors, modules and palette lists of the table.
extern const IMAGE_SENSOR_PROPERTY image_sensor_imx307, image_sensor_imx335, image_sensor_imx326;
extern const THERMAL_SENSOR_PROPERTY thermal_sensor_lepton_20_25, thermal_sensor_lepton_30_35,
    thermal_sensor_kmodule_s0, thermal_sensor_kmodule_t3, thermal_sensor_kmodule_t6, thermal_sensor_tiny1_c;
extern const CAM_MODULE_PROPERTY cam_module_lmz2740r1k, cam_module_halvorn_640, cam_module_halvorn_1280,
    cam_module_tof;
extern const COLORBAR_ENTRY colorbar_zvr_10colors[COLORBAR_LIST_SIZE];
extern const COLORBAR_ENTRY colorbar_zvr_10colors_single[COLORBAR_LIST_SIZE];
extern const COLORBAR_ENTRY colorbar_kmodule_6colors[COLORBAR_LIST_SIZE];

constexpr int MODEL_COUNT = 14;
// The fourteen rows in table order, then null_model, the all-zero record whose
// model id 0 ends every walk.
extern MODEL_PROPERTY &px410_evk, &px410_quenda, &px410_mipi_test, &px410_quenda_hd, &px410_tof_test, &kt5503_vl,
    &kt5502_vl, &rnv4410_pd_71, &rnv4420_pd_72, &rn4430_pd_73, &rn4440_pd_74, &rn4450_vl_75, &tiny_1_c, &qs5503_tr;
extern const MODEL_PROPERTY null_model;
extern const MODEL_PROPERTY *const model_table[MODEL_COUNT + 1];

// ---- Detection ----
// Reads ethaddr from the boot environment ("fw_printenv -n ethaddr") and
// selects the row whose MAC id equals the address's fourth byte; keeps the
// current row (by default KT5503-VL) when none matches or the address cannot
// be read. Always 0.
int detect_model_by_mac();
// The device's MAC address: ethaddr of the boot environment; false when it is
// missing or not six hex pairs separated by ':'.
bool MODEL_ReadBootMac(uint8_t mac[6]);
// Puts every row, the maker texts and the current row back to their built-in
// values (for tests and tools that detect more than once in one process).
void MODEL_ResetTable();

// ---- Current row ----
const MODEL_PROPERTY *get_model_property();
int32_t get_model_id();
int32_t get_model_mac_id();
int32_t get_model_board_type();
const char *get_model_name();
void set_model_name(const char *name); // the first 15 characters are stored
void set_default_model_name();         // saves the current name
const char *get_default_model_name();
const char *get_model_eeprom();
int32_t get_model_video_type();
int32_t get_model_supported_video_type();
int32_t set_model_video_type(int32_t type);
int32_t get_model_default_video_mode(int32_t secondary);
void set_model_default_video_mode(int32_t secondary, int32_t mode);
int32_t get_model_max_fps();
int32_t get_model_bitrate_min();
int32_t get_model_image_sensor();
const IMAGE_SENSOR_PROPERTY *get_image_sensor_property();
int32_t get_model_thermal_sensor();
const THERMAL_SENSOR_PROPERTY *get_thermal_sensor_property();
int32_t get_model_thermal_lens();
int32_t set_model_thermal_lens(int32_t angle);
int32_t get_model_video_input_num();
const VIDEO_INPUT *get_model_video_input(int32_t input);
int32_t get_model_video_input_zoom_support(int32_t input);
int32_t get_model_video_input_focus_support(int32_t input);
int32_t get_model_video_input_ctrl_if_protocol(int32_t input);

// ---- Resolutions ---- (first argument of the list accessors is not read)
const int32_t *get_resolution_list(int32_t ignored, int32_t secondary);
int32_t get_model_resolution_limit(int32_t ignored, int32_t secondary);
int32_t get_model_primary_default_resolution();
int32_t get_model_secondary_default_resolution();
int32_t get_model_max_resolution();
int32_t get_model_primary_ch_max_resolution();
int32_t get_model_secondary_ch_max_resolution();
// 0 when *code is in the stream's list; else -1 and *code becomes the list's last code.
int32_t check_model_resolution(int32_t ignored, uint8_t *code, int32_t secondary);
int32_t get_model_primary_resolution_code_by_index(int32_t position);
int32_t get_model_secondary_resolution_code_by_index(int32_t position);
int32_t get_model_primary_resolution_index_by_code(int32_t code);
int32_t get_model_secondary_resolution_index_by_code(int32_t code);
// "640X480|8|1280X720|16|1920X1080|17" (width X visible height | code ...), or null.
const char *get_primary_stream_resolutions_string();
const char *get_secondary_stream_resolutions_string();
int32_t check_is_overlay_resolution(int32_t width, int32_t height);

// Patches of the current row by the model-information file at start-up.
void set_model_resolution_limit(int32_t secondary, int32_t list_index);
void set_model_default_resolution(int32_t secondary, int32_t code);
void set_model_colorbar(const COLORBAR_ENTRY *list);

// ---- Palettes ----
const char *get_thermal_colorbar_string(); // "WhiteRainbow|RainBlack|...", or null
int32_t get_thermal_colorbar_code_by_index(int32_t position);
int32_t get_thermal_colorbar_index_by_code(int32_t code);
int32_t get_model_colorbar_type(); // 1 ten-colour list, 2 six-colour list, else 0

// ---- Maker texts and ONVIF ----
const char *get_model_company();
const char *get_model_homepage();
const char *get_model_company_long();
const char *get_model_company_short();
void set_model_company(const char *text); // the first 127 characters are stored
void set_model_homepage(const char *text);
void set_model_company_long(const char *text);
void set_model_company_short(const char *text);
const char *get_model_onvif_scope();
void set_model_onvif_scope(const char *name); // rebuilds the scope from a model name
const char *get_model_oem_index();            // "100"
int32_t get_model_module_detail();
int32_t get_model_ptz_type();
int32_t get_model_module_type();
int32_t get_model_not_support_function();
