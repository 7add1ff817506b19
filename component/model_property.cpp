/*
 * Holds the hardware description of every camera model the firmware knows and answers queries
 * about the one the device runs as. make_row builds each row into g_rows, a fixed array that the
 * named references and model_table point into, and g_model selects the current row.
 * detect_model_by_mac reads the boot-environment MAC address, moves g_model to the row whose MAC
 * id matches its fourth byte, and builds the ONVIF scope from that row's name; until it runs, the
 * default row is current and no scope has been built. The getters and setters then read or change
 * the current row in place. The maker texts, ONVIF scope and default name live in separate buffers
 * guarded by g_text_lock, and readers receive per-thread copies of them.
 */
#include "model_property.h"

#include "cmdrun.h"
#include "qx_log.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#ifndef IPCAM_MODEL_HOMEPAGE
// This can be overridden at build time, and MODEL_ResetTable restores this value as well.
#define IPCAM_MODEL_HOMEPAGE "http://www.zvr.com"
#endif

// ---- Sensors, modules, palettes ----

const IMAGE_SENSOR_PROPERTY image_sensor_imx307 = {0x10001002, "imx307", 1920, 1080, 30};
const IMAGE_SENSOR_PROPERTY image_sensor_imx335 = {0x10001001, "imx335", 2592, 1944, 30};
const IMAGE_SENSOR_PROPERTY image_sensor_imx326 = {0x10001000, "imx326", 2592, 1944, 30};

const THERMAL_SENSOR_PROPERTY thermal_sensor_lepton_20_25 = {0x21000001, "lepton 2.0/2.5", 80, 60, 1.0};
const THERMAL_SENSOR_PROPERTY thermal_sensor_lepton_30_35 = {0x21000002, "lepton 3.0/3.5", 160, 120, 2.0};
const THERMAL_SENSOR_PROPERTY thermal_sensor_kmodule_s0 = {0x22000001, "kmodule-s0", 256, 192, 3.0};
const THERMAL_SENSOR_PROPERTY thermal_sensor_kmodule_t3 = {0x22000002, "kmodule-t3", 384, 288, 3.0};
const THERMAL_SENSOR_PROPERTY thermal_sensor_kmodule_t6 = {0x22000003, "kmodule-t6", 640, 512, 3.0};
const THERMAL_SENSOR_PROPERTY thermal_sensor_tiny1_c = {0x24000001, "tiny1-c", 256, 192, 3.0};

const CAM_MODULE_PROPERTY cam_module_lmz2740r1k = {0x30000001, "LMZ-2740R1K",          0,    1920, 1080,
                                                   30,         CTRL_IF_PROTOCOL_VISCA, 9600, 7};
const CAM_MODULE_PROPERTY cam_module_halvorn_640 = {
    0x30000002, "HALVORN640", 1, 640, 480, 30, CTRL_IF_PROTOCOL_HVR_ICD, 9600, 0};
const CAM_MODULE_PROPERTY cam_module_halvorn_1280 = {
    0x30000003, "HALVORN1280", 1, 1280, 1024, 30, CTRL_IF_PROTOCOL_HVR_ICD, 9600, 0};
const CAM_MODULE_PROPERTY cam_module_tof = {0x30000004, "ToF HD", 0, 1280, 1024, 30, CTRL_IF_PROTOCOL_NONE,
                                            0,          0};

// A palette list ends at the entry with code -1, and the lookups below stop there. This list
// starts at code 2, while its single variant also carries codes 0 and 1.
const COLORBAR_ENTRY colorbar_zvr_10colors[COLORBAR_LIST_SIZE] = {
    {"WhiteRainbow", 2}, {"RainBlack", 3},  {"BlueRainbow", 4},
    {"BluePurple", 5},   {"Rainbow", 6},    {"RedSky", 7},
    {"BlueRainPink", 8}, {"SunsetGlow", 9}, {"YellowAqua", 10},
    {"OrangeNavy", 11},  {"", -1},
};
const COLORBAR_ENTRY colorbar_zvr_10colors_single[COLORBAR_LIST_SIZE] = {
    {"WhiteHot", 0},   {"BlackHot", 1},    {"WhiteRainbow", 2},
    {"RainBlack", 3},  {"BlueRainbow", 4}, {"BluePurple", 5},
    {"Rainbow", 6},    {"RedSky", 7},      {"BlueRainPink", 8},
    {"SunsetGlow", 9}, {"YellowAqua", 10}, {"OrangeNavy", 11},
    {"", -1},
};
const COLORBAR_ENTRY colorbar_kmodule_6colors[COLORBAR_LIST_SIZE] = {
    {"White Hot", 0}, {"Black Hot", 1}, {"Iron Rainbow", 2}, {"Lava", 3}, {"White Rainbow", 4},
    {"Red Hot", 5},   {"", -1},
};

// ---- The rows ----

namespace
{
// Every row gets this same path through make_row.
constexpr const char *kEeprom = "/config/config.cfg";

// Every image-sensor input gets link 4, and its source and device stay zero from the
// value-initialization.
constexpr VIDEO_INPUT sensor_input(const IMAGE_SENSOR_PROPERTY *sensor)
{
    VIDEO_INPUT in{};
    in.present = 1;
    in.type = VIDEO_INPUT_IMAGE_SENSOR;
    in.sensor = sensor;
    in.link = 4;
    return in;
}

// The device path is copied into in.device and cut to fit, so the caller's string need not outlive
// the row.
VIDEO_INPUT module_input(int32_t source, const char *device, int32_t link, const CAM_MODULE_PROPERTY *module)
{
    VIDEO_INPUT in{};
    in.present = 1;
    in.type = VIDEO_INPUT_CAM_MODULE;
    in.source = source;
    std::snprintf(in.device, sizeof in.device, "%s", device);
    in.link = link;
    in.module = module;
    return in;
}

// Stream part of a row (lists, defaults, video type, modes, overlay, palettes).
struct StreamPart
{
    // This is the positional brace order every row uses: primary list index, secondary list index,
    // primary default code, secondary default code, video type, default mode of stream 0 and of
    // stream 1, then the overlay flag and the palette. For the default row, {16, 17, 8, 8, 1, 4,
    // 3, true, ten} gives lists 16 and 17, defaults 8 and 8, video type 1 and modes 4 and 3.
    int32_t primary_list, secondary_list, primary_default, secondary_default, video_type, mode0, mode1;
    bool overlay_vga;
    const COLORBAR_ENTRY *colorbar;
};

// The row is value-initialized, so input 1 and every unset field stay zero. family follows from
// the board type alone, and max_fps is 30 for every row.
MODEL_PROPERTY make_row(const char *name, int32_t model_id, int32_t mac_id, int32_t board_type,
                        int32_t inputs, VIDEO_INPUT in0, VIDEO_INPUT in1,
                        const THERMAL_SENSOR_PROPERTY *thermal, int32_t lens, const StreamPart &s,
                        const char *description)
{
    MODEL_PROPERTY m{};
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.model_id = model_id;
    m.mac_id = mac_id;
    m.family = board_type == MODEL_BOARD_THERMAL ? 0x1000 : 0x2000;
    m.board_type = board_type;
    m.video_input_num = inputs;
    m.video_input[0] = in0;
    m.video_input[1] = in1;
    m.thermal_sensor = thermal;
    m.thermal_lens = lens;
    m.primary_resolution_limit = s.primary_list;
    m.secondary_resolution_limit = s.secondary_list;
    m.primary_default_resolution = s.primary_default;
    m.secondary_default_resolution = s.secondary_default;
    m.video_type = s.video_type;
    m.default_video_mode[0] = s.mode0;
    m.default_video_mode[1] = s.mode1;
    // A VGA-overlay row gets {RES_640x480, -1}. Any other row gets {-1, 0}, and its leading -1
    // makes check_is_overlay_resolution match nothing.
    m.overlay_resolution[0] = s.overlay_vga ? RES_640x480 : -1;
    m.overlay_resolution[1] = s.overlay_vga ? -1 : 0;
    m.colorbar = s.colorbar;
    m.max_fps = 30;
    m.eeprom = kEeprom;
    std::snprintf(m.description, sizeof m.description, "%s", description);
    return m;
}

// kNone marks an absent input because its present field is 0. Both constants are defined above
// g_rows, so they are initialized before built_in_rows reads them during g_rows' own
// initialization.
const VIDEO_INPUT kNone{};
const VIDEO_INPUT kImx307 = sensor_input(&image_sensor_imx307);

// The order of this list is the index order that the named references, model_table and kDefaultRow
// rely on. Inserting or moving a row shifts all of them.
std::array<MODEL_PROPERTY, MODEL_COUNT> built_in_rows()
{
    const auto *ten = colorbar_zvr_10colors;
    const auto *six = colorbar_kmodule_6colors;
    const auto lmz = module_input(1, "/dev/ttyPXU2", 4, &cam_module_lmz2740r1k);
    return {{
        make_row("PX410_EVK", 0x2001, 0x00, MODEL_BOARD_EVK, 1, sensor_input(&image_sensor_imx335), kNone,
                 nullptr, 0, {18, 19, 62, 8, 0, 0, 0, false, nullptr},
                 "PX410 evaluation board with the imx335 sensor"),
        make_row("PX410_QUENDA", 0x2002, 0x01, MODEL_BOARD_PX410, 2, lmz,
                 module_input(3, "/dev/ttyPXU1", 2, &cam_module_halvorn_640), nullptr, 0,
                 {15, 89, 17, 8, 3, 0, 0, false, nullptr},
                 "PX410 board with the LMZ-2740R1K zoom module and the HALVORN640 thermal module"),
        make_row("PX410_MIPI_TEST", 0x2004, 0x02, MODEL_BOARD_PX410, 1, kImx307, kNone, nullptr, 0,
                 {15, 89, 17, 8, 4, 0, 0, false, nullptr}, ""),
        make_row("PX410_QUENDA_HD", 0x2003, 0x03, MODEL_BOARD_PX410, 2, lmz,
                 module_input(3, "/dev/ttyPXU1", 4, &cam_module_halvorn_1280), nullptr, 0,
                 {15, 97, 17, 12, 3, 0, 0, false, nullptr},
                 "PX410 board with the LMZ-2740R1K zoom module and the HALVORN1280 thermal module"),
        make_row("PX410_TOF_TEST", 0x2005, 0x04, MODEL_BOARD_PX410, 2, kImx307,
                 module_input(3, "/dev/ttyPXU1", 4, &cam_module_tof), nullptr, 0,
                 {15, 97, 17, 12, 3, 0, 0, false, nullptr},
                 "PX410 board with the imx307 sensor and the ToF HD module"),
        make_row("KT5503-VL", 0x1001, 0xF5, MODEL_BOARD_THERMAL, 1, kImx307, kNone,
                 &thermal_sensor_lepton_30_35, 56, {16, 17, 8, 8, 1, 4, 3, true, ten}, ""),
        make_row("KT5502-VL", 0x1002, 0xF4, MODEL_BOARD_THERMAL, 1, kImx307, kNone,
                 &thermal_sensor_lepton_20_25, 56, {16, 17, 8, 8, 1, 4, 3, true, ten}, ""),
        make_row("RNV4410-PD-71", 0x1005, 0x4A, MODEL_BOARD_THERMAL, 1, kImx307, kNone,
                 &thermal_sensor_kmodule_t3, 90, {16, 17, 8, 8, 4, 3, 3, false, ten}, ""),
        make_row("RNV4420-PD-72", 0x100D, 0xDC, MODEL_BOARD_THERMAL, 0, kImx307, kNone,
                 &thermal_sensor_kmodule_t6, 33, {96, 95, 17, 8, 4, 4, 3, false, six}, ""),
        make_row("RN4430-PD-73", 0x1005, 0xD1, MODEL_BOARD_THERMAL, 1, kImx307, kNone,
                 &thermal_sensor_kmodule_t3, 28, {16, 17, 17, 8, 2, 1, 3, true, ten}, ""),
        make_row("RN4440-PD-74", 0x1009, 0xEC, MODEL_BOARD_THERMAL, 1, kImx307, kNone,
                 &thermal_sensor_kmodule_t3, 54, {16, 17, 8, 8, 1, 4, 3, true, ten}, ""),
        make_row("RN4450-PD", 0x100B, 0xD4, MODEL_BOARD_THERMAL, 1, kImx307, kNone,
                 &thermal_sensor_kmodule_s0, 90, {16, 17, 8, 8, 1, 4, 3, true, ten}, ""),
        make_row("KT5501-VL", 0x100E, 0x1A, MODEL_BOARD_THERMAL, 0, kImx307, kNone, &thermal_sensor_tiny1_c,
                 56, {16, 17, 8, 8, 1, 4, 3, true, ten}, ""),
        make_row("QS5503-TR", 0x100F, 0xD6, MODEL_BOARD_THERMAL, 1, kImx307, kNone,
                 &thermal_sensor_lepton_30_35, 56, {16, 17, 8, 8, 1, 4, 1, true, ten}, ""),
    }};
}

// This row is selected at start and after MODEL_ResetTable. A detection that finds no match leaves
// g_model where it was.
constexpr int kDefaultRow = 5; // kt5503_vl

// The rows live in this one array for the program's lifetime. MODEL_ResetTable assigns into it in
// place, so g_model and the references below keep pointing at valid storage.
std::array<MODEL_PROPERTY, MODEL_COUNT> g_rows = built_in_rows();
MODEL_PROPERTY *g_model = &g_rows[kDefaultRow];

// Texts that may change while other threads read them.
constexpr size_t kMakerLen = 128;
constexpr size_t kScopeLen = 128;
constexpr size_t kDefaultNameLen = 64;
constexpr const char *kScopePrefix = "onvif://www.onvif.org/name/";

// The lock guards only the text buffers below, not the rows.
std::mutex g_text_lock;
char g_company[kMakerLen] = "Zvr";
char g_homepage[kMakerLen] = IPCAM_MODEL_HOMEPAGE;
char g_company_long[kMakerLen] = "Zvr Co., Ltd.";
char g_company_short[kMakerLen] = "Zvr";
char g_onvif_scope[kScopeLen] = "";
char g_default_model_name[kDefaultNameLen] = "";

// A null source leaves the text unchanged, and longer text is cut to N-1 characters.
template <size_t N> void store_text(char (&dst)[N], const char *src)
{
    if (!src)
        return;
    std::lock_guard lk(g_text_lock);
    std::snprintf(dst, N, "%s", src);
}

// A copy of a shared text in a buffer of the calling thread.
template <size_t N> const char *copy_text(const char (&src)[N], char (&mine)[N])
{
    // The whole buffer is copied under the lock, so a reader never sees a text that a concurrent
    // store has only half written.
    std::lock_guard lk(g_text_lock);
    std::memcpy(mine, src, N);
    return mine;
}

void build_onvif_scope(const char *name)
{
    std::lock_guard lk(g_text_lock);
    // The scope is the prefix followed by the name, cut to fit 128 bytes including the terminator.
    std::snprintf(g_onvif_scope, sizeof g_onvif_scope, "%s%s", kScopePrefix, name);
}

// The six bytes of "aa:bb:cc:dd:ee:ff"; false for anything else.
bool parse_mac(const std::string &text, uint8_t mac[6])
{
    // Trailing whitespace, such as the newline left by the command, is dropped before the length
    // check. Leading whitespace makes the length or hex check fail.
    std::string t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    if (t.size() != 17)
        return false;
    // Pair i starts at 3*i, with hex digits at 3*i and 3*i+1 and a colon at 3*i+2 for the first
    // five pairs. stoi therefore only ever sees two checked hex digits and cannot throw.
    for (int i = 0; i < 6; ++i)
    {
        const char *p = t.c_str() + i * 3;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) ||
            !std::isxdigit(static_cast<unsigned char>(p[1])))
            return false;
        if (i < 5 && p[2] != ':')
            return false;
        mac[i] = static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16));
    }
    return true;
}

// The MAC address of the device, from the boot environment.
bool read_mac(uint8_t mac[6])
{
    std::string out;
    // A non-zero result from CMD_Run counts as unreadable, and only the first output line is
    // parsed.
    if (CMD_Run({"/bin/fw_printenv", "-n", "ethaddr"}, &out) != 0)
        return false;
    auto nl = out.find('\n');
    if (nl != std::string::npos)
        out.resize(nl);
    return parse_mac(out, mac);
}

// The index is bounded before it indexes resolution_list, and callers treat null as the stream
// having no list.
const int32_t *list_by_index(int32_t index)
{
    if (index < 0 || index >= RESOLUTION_LIST_COUNT)
        return nullptr;
    return resolution_list[index];
}

const int32_t *stream_list(int32_t secondary)
{
    return list_by_index(secondary ? g_model->secondary_resolution_limit : g_model->primary_resolution_limit);
}

// The code before the first end mark at positions 1..63, else position 63.
int32_t last_code(const int32_t *list)
{
    // For {3, 8, 17, -1} the loop finds -1 at slot 3 and returns 17. A null list gives -1.
    if (!list)
        return -1;
    for (int i = 1; i < 64; ++i)
        if (list[i] == -1)
            return list[i - 1];
    LOG_WARN("can't found max_resolution");
    return list[63];
}

int32_t code_by_position(const int32_t *list, int32_t position)
{
    // An end mark before the position makes the answer -1, so slots behind the end are never read
    // as codes. In {3, 8, 17, -1}, position 2 gives 17, while positions 3 and 5 give -1.
    if (!list || position < 0 || position >= RESOLUTION_LIST_SLOTS)
        return -1;
    for (int i = 0; i < position; ++i)
        if (list[i] == -1)
            return -1;
    return list[position] == -1 ? -1 : list[position];
}

int32_t position_by_code(const int32_t *list, int32_t code)
{
    if (!list)
        return -1;
    // Only slots before the first end mark are searched and the first match wins. A code absent
    // from the list, including -1 itself, gives -1.
    for (int i = 0; i < RESOLUTION_LIST_SLOTS && list[i] != -1; ++i)
        if (list[i] == code)
            return i;
    return -1;
}

// Each entry writes the width, the height minus the crop, and the code: width 1920, height 1088
// and crop 8 for code 17 give 1920X1080|17|. Any negative slot ends the list, and the final bar is
// dropped, so two entries read w1Xh1|c1|w2Xh2|c2.
const char *resolutions_string(const int32_t *list, char (&buf)[1024])
{
    if (!list)
        return nullptr;
    buf[0] = '\0';
    size_t len = 0;
    for (int i = 0; i < RESOLUTION_LIST_SLOTS && list[i] >= 0; ++i)
    {
        int32_t w = 0, h = 0;
        int crop = util_get_width_height_from_resolution(&w, &h, list[i]);
        int n = std::snprintf(buf + len, sizeof buf - len, "%dX%d|%d|", w, h - crop, list[i]);
        // snprintf returns the full length even when it truncates, and that is how an entry that
        // does not fit is detected.
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf - len)
        {
            buf[len] = '\0'; // keep whole entries only
            break;
        }
        len += static_cast<size_t>(n);
    }
    if (len > 0 && buf[len - 1] == '|')
        buf[len - 1] = '\0';
    return buf;
}
} // namespace

// The rows by their record names (MODEL_ResetTable rebuilds them in place).
MODEL_PROPERTY &px410_evk = g_rows[0];
MODEL_PROPERTY &px410_quenda = g_rows[1];
MODEL_PROPERTY &px410_mipi_test = g_rows[2];
MODEL_PROPERTY &px410_quenda_hd = g_rows[3];
MODEL_PROPERTY &px410_tof_test = g_rows[4];
MODEL_PROPERTY &kt5503_vl = g_rows[5];
MODEL_PROPERTY &kt5502_vl = g_rows[6];
MODEL_PROPERTY &rnv4410_pd_71 = g_rows[7];
MODEL_PROPERTY &rnv4420_pd_72 = g_rows[8];
MODEL_PROPERTY &rn4430_pd_73 = g_rows[9];
MODEL_PROPERTY &rn4440_pd_74 = g_rows[10];
MODEL_PROPERTY &rn4450_vl_75 = g_rows[11];
MODEL_PROPERTY &tiny_1_c = g_rows[12];
MODEL_PROPERTY &qs5503_tr = g_rows[13];
// null_model has model_id 0 and ends model_table, so detection stops at it.
const MODEL_PROPERTY null_model{};

// The table holds MODEL_COUNT + 1 entries because of the terminator. Entry i points at g_rows[i],
// so changes to the rows show through the table.
const MODEL_PROPERTY *const model_table[MODEL_COUNT + 1] = {
    &px410_evk,    &px410_quenda,  &px410_mipi_test, &px410_quenda_hd, &px410_tof_test,
    &kt5503_vl,    &kt5502_vl,     &rnv4410_pd_71,   &rnv4420_pd_72,   &rn4430_pd_73,
    &rn4440_pd_74, &rn4450_vl_75,  &tiny_1_c,        &qs5503_tr,       &null_model,
};

// ---- Detection ----

bool MODEL_ReadBootMac(uint8_t mac[6]) { return read_mac(mac); }

int detect_model_by_mac()
{
    // An address that cannot be read leaves the buffer zero, which selects the
    // row whose MAC id is 0 like any other address would.
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    // The buffer is cleared again on failure because parse_mac may have written some bytes before
    // rejecting the text.
    if (!read_mac(mac))
    {
        std::memset(mac, 0, sizeof mac);
        LOG_WARN("MAC address not readable");
    }
    LOG_INFO("MAC-4 IS 0x%X", mac[3]);
    bool found = false;
    // Rows are tried in table order, and the first whose low MAC-id byte equals the fourth address
    // byte wins. For example, an address with fourth byte 0xF4 selects the row whose MAC id is
    // 0xF4.
    for (const MODEL_PROPERTY *const *row = model_table; (*row)->model_id != 0; ++row)
        if (((*row)->mac_id & 0xFF) == mac[3])
        {
            // The pointer difference gives the row index because model_table[i] is &g_rows[i].
            g_model = &g_rows[row - model_table];
            found = true;
            break;
        }
    // Without a match, g_model stays where it was: the default row, unless something moved it
    // earlier.
    if (!found)
        LOG_WARN("Model not found. Using default model(Kt5503-VL) properties.");
    LOG_INFO("Model [%s]", g_model->name);
    // The scope is rebuilt on every detection, from the name of whichever row is now current.
    build_onvif_scope(g_model->name);
    return 0;
}

void MODEL_ResetTable()
{
    // Every set_* change to the rows is dropped and the default row is selected again. The ONVIF
    // scope and default name are also cleared, so only detection or set_model_onvif_scope brings a
    // scope back.
    g_rows = built_in_rows();
    g_model = &g_rows[kDefaultRow];
    std::lock_guard lk(g_text_lock);
    std::snprintf(g_company, sizeof g_company, "%s", "Zvr");
    std::snprintf(g_homepage, sizeof g_homepage, "%s", IPCAM_MODEL_HOMEPAGE);
    std::snprintf(g_company_long, sizeof g_company_long, "%s", "Zvr Co., Ltd.");
    std::snprintf(g_company_short, sizeof g_company_short, "%s", "Zvr");
    g_onvif_scope[0] = '\0';
    g_default_model_name[0] = '\0';
}

// ---- Current row ----

const MODEL_PROPERTY *get_model_property()
{
    return g_model;
}
int32_t get_model_id()
{
    return g_model->model_id;
}
int32_t get_model_mac_id()
{
    // Only the low byte is reported, which is the same byte that detection compares.
    return g_model->mac_id & 0xFF;
}
int32_t get_model_board_type()
{
    return g_model->board_type;
}
const char *get_model_name()
{
    return g_model->name;
}

// The current row is renamed in place, cut to fit. The ONVIF scope and the default name keep the
// old name until they are rebuilt.
void set_model_name(const char *name)
{
    if (name)
        std::snprintf(g_model->name, sizeof g_model->name, "%s", name);
}

// This snapshots the current row's name, so later set_model_name calls do not change the stored
// default.
void set_default_model_name()
{
    store_text(g_default_model_name, g_model->name);
}

const char *get_default_model_name()
{
    thread_local char mine[kDefaultNameLen];
    return copy_text(g_default_model_name, mine);
}

const char *get_model_eeprom()
{
    return g_model->eeprom;
}
int32_t get_model_video_type()
{
    return g_model->video_type;
}
int32_t get_model_supported_video_type()
{
    // This returns the same field as get_model_video_type.
    return g_model->video_type;
}

int32_t set_model_video_type(int32_t type)
{
    g_model->video_type = type;
    return type;
}

int32_t get_model_default_video_mode(int32_t secondary)
{
    // Any non-zero secondary value selects stream 1.
    return g_model->default_video_mode[secondary ? 1 : 0];
}
void set_model_default_video_mode(int32_t secondary, int32_t mode)
{
    g_model->default_video_mode[secondary ? 1 : 0] = mode;
}
int32_t get_model_max_fps()
{
    return g_model->max_fps;
}
int32_t get_model_bitrate_min()
{
    return 32;
}

const IMAGE_SENSOR_PROPERTY *get_image_sensor_property()
{
    // Only input 0 is consulted, and only when it is a present image sensor. A camera-module input
    // 0 gives null.
    const VIDEO_INPUT &in = g_model->video_input[0];
    if (in.present && in.type == VIDEO_INPUT_IMAGE_SENSOR)
        return in.sensor;
    return nullptr;
}

int32_t get_model_image_sensor()
{
    const IMAGE_SENSOR_PROPERTY *s = get_image_sensor_property();
    return s ? s->id : MODEL_NO_IMAGE_SENSOR;
}

int32_t get_model_thermal_sensor()
{
    return g_model->thermal_sensor ? g_model->thermal_sensor->code : MODEL_NO_THERMAL_SENSOR;
}

const THERMAL_SENSOR_PROPERTY *get_thermal_sensor_property()
{
    return g_model->thermal_sensor;
}

int32_t get_model_thermal_lens()
{
    // The lens value is reported only for rows that have a thermal sensor.
    return g_model->thermal_sensor ? g_model->thermal_lens : MODEL_NO_THERMAL_LENS;
}

int32_t set_model_thermal_lens(int32_t angle)
{
    g_model->thermal_lens = angle;
    return angle;
}

int32_t get_model_video_input_num()
{
    return g_model->video_input_num;
}

const VIDEO_INPUT *get_model_video_input(int32_t input)
{
    // A row has exactly two input slots, 0 and 1.
    if (input < 0 || input > 1)
        return nullptr;
    return &g_model->video_input[input];
}

namespace
{
const CAM_MODULE_PROPERTY *input_module(int32_t input)
{
    // The result is null unless the input exists, is present and is a camera module.
    const VIDEO_INPUT *in = get_model_video_input(input);
    if (!in || !in->present || in->type != VIDEO_INPUT_CAM_MODULE)
        return nullptr;
    return in->module;
}
} // namespace

int32_t get_model_video_input_zoom_support(int32_t input)
{
    const CAM_MODULE_PROPERTY *m = input_module(input);
    // Bit 0 of the module's caps answers zoom support and bit 1 answers focus support, so caps 7
    // answers yes to both and caps 0 to neither. A non-module input answers 0.
    return m && (m->caps & 1) ? 1 : 0;
}

int32_t get_model_video_input_focus_support(int32_t input)
{
    const CAM_MODULE_PROPERTY *m = input_module(input);
    return m && (m->caps & 2) ? 1 : 0;
}

int32_t get_model_video_input_ctrl_if_protocol(int32_t input)
{
    const CAM_MODULE_PROPERTY *m = input_module(input);
    return m ? m->protocol : 0;
}

// ---- Resolutions ----

const int32_t *get_resolution_list(int32_t, int32_t secondary)
{
    return stream_list(secondary);
}

int32_t get_model_resolution_limit(int32_t, int32_t secondary)
{
    // This returns the list index, not the list itself.
    return secondary ? g_model->secondary_resolution_limit : g_model->primary_resolution_limit;
}

int32_t get_model_primary_default_resolution()
{
    return g_model->primary_default_resolution;
}
int32_t get_model_secondary_default_resolution()
{
    return g_model->secondary_default_resolution;
}
int32_t get_model_max_resolution()
{
    return last_code(stream_list(0));
}
int32_t get_model_primary_ch_max_resolution()
{
    // This returns the same result as get_model_max_resolution.
    return last_code(stream_list(0));
}
int32_t get_model_secondary_ch_max_resolution()
{
    return last_code(stream_list(1));
}

int32_t check_model_resolution(int32_t, uint8_t *code, int32_t secondary)
{
    // On a match the function returns 0 and leaves *code untouched. Otherwise it returns -1 and,
    // when the list has entries, rewrites *code with the list's last code: for {3, 8, 17, -1},
    // code 8 gives 0, while code 20 becomes 17 and gives -1.
    const int32_t *list = stream_list(secondary);
    if (!code || !list)
        return -1;
    for (int i = 0; i < 64; ++i)
    {
        if (list[i] == -1)
        {
            if (i > 0) // an empty list has no code to offer instead
                *code = static_cast<uint8_t>(list[i - 1]);
            return -1;
        }
        if (list[i] == static_cast<int32_t>(*code))
            return 0;
    }
    *code = static_cast<uint8_t>(list[63]);
    return -1;
}

int32_t get_model_primary_resolution_code_by_index(int32_t position)
{
    return code_by_position(stream_list(0), position);
}
int32_t get_model_secondary_resolution_code_by_index(int32_t position)
{
    return code_by_position(stream_list(1), position);
}
int32_t get_model_primary_resolution_index_by_code(int32_t code)
{
    return position_by_code(stream_list(0), code);
}
int32_t get_model_secondary_resolution_index_by_code(int32_t code)
{
    return position_by_code(stream_list(1), code);
}

const char *get_primary_stream_resolutions_string()
{
    // The buffer is thread-local, so each thread's text stays valid until that thread asks again.
    // The result is null when the stream has no list.
    thread_local char buf[1024];
    return resolutions_string(stream_list(0), buf);
}

const char *get_secondary_stream_resolutions_string()
{
    thread_local char buf[1024];
    return resolutions_string(stream_list(1), buf);
}

int32_t check_is_overlay_resolution(int32_t width, int32_t height)
{
    // Overlay codes are tried in order until the first negative one. Height is compared against
    // the same cropped height that the resolution strings report.
    for (int32_t code : g_model->overlay_resolution)
    {
        if (code < 0)
            break;
        int32_t w = 0, h = 0;
        int crop = util_get_width_height_from_resolution(&w, &h, code);
        if (w == width && h - crop == height)
            return 1;
    }
    return 0;
}

void set_model_resolution_limit(int32_t secondary, int32_t list_index)
{
    // An index that has no list is refused with a warning, and the limit stays unchanged.
    if (!list_by_index(list_index))
    {
        LOG_WARN("resolution list %d does not exist", list_index);
        return;
    }
    (secondary ? g_model->secondary_resolution_limit : g_model->primary_resolution_limit) = list_index;
}

// The code is stored as given, without checking it against the stream's list.
void set_model_default_resolution(int32_t secondary, int32_t code)
{
    (secondary ? g_model->secondary_default_resolution : g_model->primary_default_resolution) = code;
}

void set_model_colorbar(const COLORBAR_ENTRY *list)
{
    // Only the pointer is kept, so the list must outlive its use. get_model_colorbar_type
    // recognizes only the built-in lists, by their address.
    g_model->colorbar = list;
}

// ---- Palettes ----

const char *get_thermal_colorbar_string()
{
    const COLORBAR_ENTRY *list = g_model->colorbar;
    if (!list)
        return nullptr;
    thread_local char buf[1024];
    buf[0] = '\0';
    size_t len = 0;
    for (int i = 0; i < COLORBAR_LIST_SIZE && list[i].code != -1; ++i)
    {
        // Each name is read for at most sizeof name characters, so a name with no terminator still
        // stops. The names are joined with bars up to the end mark, and the result is null when
        // the row has no palette.
        int n = std::snprintf(buf + len, sizeof buf - len, "%.*s|", static_cast<int>(sizeof list[i].name),
                              list[i].name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf - len)
        {
            buf[len] = '\0';
            break;
        }
        len += static_cast<size_t>(n);
    }
    if (len > 0 && buf[len - 1] == '|')
        buf[len - 1] = '\0';
    return buf;
}

int32_t get_thermal_colorbar_code_by_index(int32_t position)
{
    const COLORBAR_ENTRY *list = g_model->colorbar;
    // The position is checked only against COLORBAR_LIST_SIZE, not against the end mark, so at the
    // end mark the function returns -1.
    if (!list || position < 0 || position >= COLORBAR_LIST_SIZE)
        return -1;
    return list[position].code;
}

// Only the entries before the end mark are palettes: the zeroed entries behind
// it must not answer code 0.
int32_t get_thermal_colorbar_index_by_code(int32_t code)
{
    const COLORBAR_ENTRY *list = g_model->colorbar;
    if (!list || code < 0)
        return -1;
    for (int i = 0; i < COLORBAR_LIST_SIZE && list[i].code != -1; ++i)
        if (list[i].code == code)
            return i;
    return -1;
}

int32_t get_model_colorbar_type()
{
    // Lists are recognized by address: the ten-colour list gives 1 and the six-colour list gives
    // 2. The single variant, no palette, or any other list gives 0.
    if (g_model->colorbar == colorbar_zvr_10colors)
        return 1;
    if (g_model->colorbar == colorbar_kmodule_6colors)
        return 2;
    return 0;
}

// ---- Maker texts and ONVIF ----

const char *get_model_company()
{
    // Each getter has its own thread-local copy, so its pointer stays valid until the same thread
    // calls that getter again.
    thread_local char mine[kMakerLen];
    return copy_text(g_company, mine);
}

const char *get_model_homepage()
{
    thread_local char mine[kMakerLen];
    return copy_text(g_homepage, mine);
}

const char *get_model_company_long()
{
    thread_local char mine[kMakerLen];
    return copy_text(g_company_long, mine);
}

const char *get_model_company_short()
{
    thread_local char mine[kMakerLen];
    return copy_text(g_company_short, mine);
}

void set_model_company(const char *text)
{
    // A null text is ignored, and longer text is cut to 127 characters.
    store_text(g_company, text);
}
void set_model_homepage(const char *text)
{
    store_text(g_homepage, text);
}
void set_model_company_long(const char *text)
{
    store_text(g_company_long, text);
}
void set_model_company_short(const char *text)
{
    store_text(g_company_short, text);
}

const char *get_model_onvif_scope()
{
    thread_local char mine[kScopeLen];
    return copy_text(g_onvif_scope, mine);
}

void set_model_onvif_scope(const char *name)
{
    // A null name is ignored; otherwise the scope is rebuilt from the prefix and the name.
    if (name)
        build_onvif_scope(name);
}

const char *get_model_oem_index()
{
    // These fixed answers are the same for every row and do not read g_model.
    return "100";
}
int32_t get_model_module_detail()
{
    return 0;
}
int32_t get_model_ptz_type()
{
    return 0;
}
int32_t get_model_module_type()
{
    return 0;
}
int32_t get_model_not_support_function()
{
    return 0;
}
