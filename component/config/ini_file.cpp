// Settings file: loading, block-wise saving, factory reset of the settings, the
// user-table and parameter-set regions, serial number and MAC address.
//
// Loading (INI_Init, once at start):
//  - complete the defaults for the model; complete or discard the journal of an
//    interrupted save (settings_journal.h) before the file is read;
//  - open the file; a missing file is created as 0x20000 zero bytes, a short one
//    (131,070 bytes or less) is padded; a record cut short by the end of the file
//    takes the defaults for what is missing (a record without its layout key
//    still meets key 0 and is reset);
//  - read the record at 0x4000 into a staging copy: gInitVal is replaced only by
//    a whole record, never by a partly read one (a failed read leaves the defaults);
//  - a pending re-initialisation (/config/needInit) bumps the stored key;
//  - equal layout keys: refresh the image settings for the sensor, save, finish
//    a factory reset that an earlier run began but did not end, return 1;
//  - different keys: factory reset (mode 2 keeps network and users when the
//    stored key is non-zero, mode 0 for a new file) and end the process (status 0).
//
// Saving (INI_WriteBlock): only the 64-byte blocks that differ from the shadow copy
// of the file are written, all or nothing: first into the journal (flushed), then
// in place (flushed), then the journal is removed. A block counts as saved only
// after its write succeeded. One mutex serialises saves so that the shadow copy
// always matches the file. The user-table and parameter-set regions are written
// the same way, and a factory reset writes its record and (mode 0) the cleared
// user table as one save.
#include "ini_file.h"

#include "cmdrun.h"
#include "config_model.h"
#include "devroot.h"
#include "initval_fields.h"
#include "ipdiscovery.h"  // checkNeedReinit
#include "system_state.h" // SysFactoryReset
#include "model_property.h"
#include "qx_log.h"
#include "resolution.h"
#include "settings_journal.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr size_t kShadowSize = 0x16000;

std::mutex g_save_lock;  // serialises saves and the region writes
// The open transaction (ini_file.h). Lock order: g_txn_lock before g_save_lock.
std::mutex g_txn_lock;
std::condition_variable g_txn_cv; // a transaction ended
bool g_txn_open = false;
std::thread::id g_txn_owner;
bool g_txn_record = false;              // a save of the record was gathered
std::vector<JNL_ENTRY> g_txn_regions;   // gathered writes of other regions
int g_txn_waiting = 0;                  // saves and begins waiting for the open one
uint8_t *g_shadow = nullptr; // what the file holds at 0x4000 (first 37,208 bytes)
INI_BlockWriter g_writer = nullptr;
int g_pause_ms = 10;

ssize_t default_writer(int fd, const void *buf, size_t len, off_t off) { return ::pwrite(fd, buf, len, off); }

void pause_10ms()
{
    if (g_pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms));
}

const char *settings_path() { return get_model_eeprom(); }

// Reads len bytes at off of the settings file; 0, or -1.
int file_read(long off, void *buf, size_t len)
{
    int fd = DEV_open(settings_path(), O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = ::pread(fd, buf, len, off);
    ::close(fd);
    return n == static_cast<ssize_t>(len) ? 0 : -1;
}

constexpr const char *kJournal = "/config/config.journal";
constexpr const char *kResetMarker = "/config/factory_reset.pending";
int pending_reset_mode();
int save_record(const std::vector<JNL_ENTRY> &extra);

// Writes one save: the journal first (flushed), then every entry in place
// through the block writer (up to five attempts, each after the pause), then a
// flush of the file; the journal is removed once all of it is in the file.
// written[i] tells which entries were written. False when the journal could not
// be written (then nothing was) or an entry or the flush failed (then the
// journal stays, and the next start completes the save). Needs g_save_lock.
bool commit_locked(int fd, const std::vector<JNL_ENTRY> &entries, std::vector<bool> *written)
{
    written->assign(entries.size(), false);
    if (entries.empty())
        return true;
    if (JNL_WriteFile(kJournal, entries) != 0)
    {
        LOG_ERR("settings journal %s cannot be written: nothing of this save was written", kJournal);
        return false;
    }
    INI_BlockWriter writer = g_writer ? g_writer : default_writer;
    bool failed = false;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const JNL_ENTRY &e = entries[i];
        bool ok = false;
        for (int attempt = 0; attempt < 5 && !ok; ++attempt)
        {
            pause_10ms();
            ok = writer(fd, e.data.data(), e.data.size(), static_cast<off_t>(e.offset)) ==
                 static_cast<ssize_t>(e.data.size());
            if (!ok)
            {
                LOG_WARN("===> WRITE (%d, %d)", static_cast<int>(e.offset - INI_RECORD_OFFSET), attempt);
                pause_10ms();
            }
        }
        (*written)[i] = ok;
        failed = failed || !ok;
    }
    if (::fsync(fd) != 0)
        failed = true;
    if (!failed)
        JNL_RemoveFile(kJournal);
    return !failed;
}

// Writes regions of the existing settings file as one save; 0, or -1.
int file_write(const std::vector<JNL_ENTRY> &entries)
{
    std::lock_guard lk(g_save_lock);
    int fd = DEV_open(settings_path(), O_RDWR);
    if (fd < 0)
        return -1;
    std::vector<bool> written;
    bool ok = commit_locked(fd, entries, &written);
    return (::close(fd) == 0 && ok) ? 0 : -1;
}

JNL_ENTRY region(long off, const void *buf, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    return JNL_ENTRY{static_cast<uint32_t>(off), std::vector<uint8_t>(p, p + len)};
}

// Where a save goes: into the calling thread's open transaction, or straight
// to the file (then *lk is held while the caller writes, which keeps a new
// transaction from beginning half-way), or nowhere when another thread's
// transaction did not end in time.
enum class Route
{
    Gather,
    Direct,
    Busy
};

// Waits (holding lk on g_txn_lock) until no transaction is open; false after INI_TXN_WAIT_MS.
bool wait_txn_end(std::unique_lock<std::mutex> &lk)
{
    ++g_txn_waiting;
    bool ended = g_txn_cv.wait_for(lk, std::chrono::milliseconds(INI_TXN_WAIT_MS), [] { return !g_txn_open; });
    --g_txn_waiting;
    return ended;
}

Route route_save(std::unique_lock<std::mutex> *lk)
{
    *lk = std::unique_lock(g_txn_lock);
    if (g_txn_open && g_txn_owner == std::this_thread::get_id())
        return Route::Gather;
    if (!wait_txn_end(*lk))
    {
        LOG_ERR("settings save: another save did not end within %d ms; this one is not written", INI_TXN_WAIT_MS);
        return Route::Busy;
    }
    return Route::Direct;
}

// Adds region writes to the open transaction; a later write of the same
// region replaces the earlier one. Needs g_txn_lock.
void gather_regions(const std::vector<JNL_ENTRY> &entries)
{
    for (const JNL_ENTRY &e : entries)
    {
        bool replaced = false;
        for (JNL_ENTRY &g : g_txn_regions)
            if (g.offset == e.offset && g.data.size() == e.data.size())
            {
                g.data = e.data;
                replaced = true;
            }
        if (!replaced)
            g_txn_regions.push_back(e);
    }
}

// A write of regions that belong to the settings (the user table): part of an
// open transaction of this thread, else written at once; 0 or -1.
int region_write(const std::vector<JNL_ENTRY> &entries)
{
    std::unique_lock<std::mutex> lk;
    switch (route_save(&lk))
    {
    case Route::Gather:
        gather_regions(entries);
        return 0;
    case Route::Direct:
        return file_write(entries);
    case Route::Busy:
        break;
    }
    return -1;
}

// The cleared user table: a zero signature block and zero records.
std::vector<JNL_ENTRY> cleared_user_table()
{
    return {JNL_ENTRY{static_cast<uint32_t>(INI_USER_SIG_OFFSET), std::vector<uint8_t>(64)},
            JNL_ENTRY{static_cast<uint32_t>(INI_USER_TABLE_OFFSET), std::vector<uint8_t>(INI_USER_TABLE_SIZE)}};
}

uint8_t *record_bytes(INIT_VAL *r) { return reinterpret_cast<uint8_t *>(r); }

// Thermal default patches by the model's thermal sensor code.
struct ThermalPatch
{
    int32_t sensor;
    int rp_dx, rp_x0, rp_dy, rp_y0; // reference points: x = dx*(k%5)+x0, y = dy*(k/5)+y0; dx 0 = unchanged
    bool rbfo;
    double r, b, f, o;
    bool overlay;
    int mv, mh, cmos_scale_x, cmos_scale_y, thermal_scale_x, thermal_scale_y, ldc_thermal, ldc_cmos;
    bool kmodule_like; // emissivity 1.0 and offset 0.0
    bool tbkg;         // background 0.4
    double tatm_trefl; // 0 = unchanged
    bool net_defaults; // DHCP and RTSP authentication on
    bool tiny;         // gain mode 0 and layout key 0x21 0x11
};

const ThermalPatch kThermalPatches[] = {
    {0x21000001, 10, 20, 20, 20, true, 979421.0, 2699.0, -177.791, 299.0, true, 157, 543, 1260, 298, 273, 53, 70, 113,
     false, false, 0, false, false},
    {0x21000002, 0, 0, 0, 0, true, 979061.0, 2745.0, -194.755, 102.0, true, 60, 442, 1260, 298, 444, 166, 70, 113,
     false, false, 0, false, false},
    {0x22000001, 40, 48, 60, 60, false, 0, 0, 0, 0, true, 0, 305, 1260, 298, 619, 242, 70, 113, true, true, 298.15,
     true, false},
    {0x22000002, 64, 64, 100, 100, false, 0, 0, 0, 0, true, 67, 256, 480, 360, 19, 234, 30, 120, true, true, 298.15,
     true, false},
    {0x22000003, 0, 0, 0, 0, false, 0, 0, 0, 0, false, 0, 0, 0, 0, 0, 0, 0, 0, true, true, 298.15, true, false},
    {0x24000001, 44, 44, 64, 64, false, 0, 0, 0, 0, true, 124, 381, 1260, 298, 444, 166, 70, 113, true, false, 300.0,
     false, true},
};

void apply_thermal_patch(INIT_VAL &d, int32_t sensor)
{
    for (const ThermalPatch &p : kThermalPatches)
    {
        if (p.sensor != sensor)
            continue;
        if (p.rp_dx)
            for (int k = 0; k < 10; ++k)
            {
                d.NET_THERMAL_TEMP[k].X = static_cast<uint16_t>(p.rp_dx * (k % 5) + p.rp_x0);
                d.NET_THERMAL_TEMP[k].Y = static_cast<uint16_t>(p.rp_dy * (k / 5) + p.rp_y0);
                d.NET_THERMAL_TEMP[k].COL = 0;
            }
        if (p.rbfo)
        {
            d.NET_THERMAL_R = p.r;
            d.NET_THERMAL_B = p.b;
            d.NET_THERMAL_F = p.f;
            d.NET_THERMAL_O = p.o;
        }
        d.NET_THERMAL_ALPHA_BLENDING = 50;
        if (p.overlay)
        {
            d.NET_THERMAL_MV = static_cast<uint16_t>(p.mv);
            d.NET_THERMAL_MH = static_cast<uint16_t>(p.mh);
            d.NET_THERMAL_CMOS_MV = 0;
            d.NET_THERMAL_CMOS_MH = 0;
            d.NET_THERMAL_CMOS_SCALEX = static_cast<int16_t>(p.cmos_scale_x);
            d.NET_THERMAL_CMOS_SCALEY = static_cast<int16_t>(p.cmos_scale_y);
            d.NET_THERMAL_THERMAL_SCALEX = static_cast<int16_t>(p.thermal_scale_x);
            d.NET_THERMAL_THERMAL_SCALEY = static_cast<int16_t>(p.thermal_scale_y);
            d.NET_THERMAL_LDC_RATIO_THERMAL = static_cast<uint32_t>(p.ldc_thermal);
            d.NET_THERMAL_LDC_RATIO_CMOS = static_cast<uint32_t>(p.ldc_cmos);
        }
        if (p.kmodule_like)
        {
            d.NET_THERMAL_E = 1.0;
            d.NET_THERMAL_OFFSET = 0.0;
        }
        if (p.tbkg)
            d.NET_THERMAL_TBKG = 0.4;
        if (p.tatm_trefl != 0)
        {
            d.NET_THERMAL_TATM = p.tatm_trefl;
            d.NET_THERMAL_TREFL = p.tatm_trefl;
        }
        if (p.net_defaults)
        {
            d.NET_LOCALIPMODE = 1;
            d.NET_USERTSPAUTH = 1;
        }
        if (p.tiny)
        {
            d.NET_THERMAL_SYS_GAIN_MODE = 0;
            d.hdr_key[0] = 0x21;
            d.hdr_key[1] = 0x11;
        }
        return;
    }
}

bool ensure_shadow()
{
    if (g_shadow)
        return true;
    g_shadow = static_cast<uint8_t *>(std::calloc(1, kShadowSize));
    return g_shadow != nullptr;
}

// Pads the file at path to INI_FILE_SIZE with zeros; 0 or -1.
int pad_file(const char *path, long size)
{
    FILE *f = DEV_fopen(path, "r+b");
    if (!f)
        return -1;
    int rc = 0;
    if (std::fseek(f, 0, SEEK_END) != 0)
        rc = -1;
    long missing = INI_FILE_SIZE - size;
    std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[0x10000]());
    if (!zeros)
        rc = -1;
    while (rc == 0 && missing > 0)
    {
        size_t chunk = static_cast<size_t>(std::min<long>(missing, 0x10000));
        if (std::fwrite(zeros.get(), 1, chunk, f) != chunk)
            rc = -1;
        missing -= static_cast<long>(chunk);
    }
    if (std::fclose(f) != 0)
        rc = -1;
    return rc;
}

long file_size(const char *path)
{
    struct stat st;
    if (::stat(DEV_Path(path).c_str(), &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}
} // namespace


// ---------------------------------------------------------------------------
void INI_SetBlockWriter(INI_BlockWriter writer)
{
    std::lock_guard lk(g_save_lock);
    g_writer = writer;
}

void INI_SetWritePause(int milliseconds)
{
    std::lock_guard lk(g_save_lock);
    g_pause_ms = milliseconds;
}

void INI_ResetState()
{
    std::lock_guard lk(g_save_lock);
    std::free(g_shadow);
    g_shadow = nullptr;
}

void INI_CurrentLayoutKey(uint8_t key[2])
{
    if (get_model_thermal_sensor() == 0x24000001)
        key[0] = 0x21, key[1] = 0x11;
    else
        key[0] = 0x20, key[1] = 0x01;
}

void check_camera_id(uint8_t *camera_page, int force)
{
    uint32_t zero = 0;
    std::memcpy(camera_page + 4, &zero, 4);
    uint32_t stored;
    std::memcpy(&stored, camera_page, 4);
    uint32_t model = static_cast<uint32_t>(get_model_image_sensor());
    if (stored != model || force)
    {
        std::memcpy(camera_page, &model, 4);
        std::memcpy(camera_page + 8, INI_ImageSettingsDefaults(), INI_IMAGE_SETTINGS_SIZE);
    }
}

void INI_PatchDefaults()
{
    INIT_VAL &d = gDefaultVal;
    INI_BuildStaticDefaults(&d);
    // 1. layout key
    d.hdr_key[0] = 0x20;
    d.hdr_key[1] = 0x01;
    // 2. default resolutions
    int32_t pri = get_model_primary_default_resolution();
    int32_t sec = get_model_secondary_default_resolution();
    d.VID_RESOLUTION = static_cast<uint8_t>(pri);
    d.VID_DUALRESOLUTION = static_cast<uint8_t>(sec);
    const char *pn = get_resolution_name(pri);
    const char *sn = get_resolution_name(sec);
    LOG_INFO("Default resolution : Primary %s (%d) Secondary %s (%d)", pn ? pn : "?", pri, sn ? sn : "?", sec);
    // 3. thermal values by sensor
    apply_thermal_patch(d, get_model_thermal_sensor());
    // 4. video modes
    d.NET_THERMAL_DISPLAY_MODE_PRIMARY = static_cast<uint8_t>(get_model_default_video_mode(0));
    d.NET_THERMAL_DISPLAY_MODE_SECONDARY = static_cast<uint8_t>(get_model_default_video_mode(1));
    // 5. overlay values of the model-information file
    const int16_t *ov = configModel_get_overlay_info();
    if (ov && ov[0] >= 0)
    {
        d.NET_THERMAL_MH = static_cast<uint16_t>(ov[0]);
        d.NET_THERMAL_MV = static_cast<uint16_t>(ov[1]);
        d.NET_THERMAL_CMOS_MH = static_cast<uint16_t>(ov[2]);
        d.NET_THERMAL_CMOS_MV = static_cast<uint16_t>(ov[3]);
        d.NET_THERMAL_LDC_RATIO_THERMAL = static_cast<uint32_t>(static_cast<int32_t>(ov[4]));
        d.NET_THERMAL_LDC_RATIO_CMOS = static_cast<uint32_t>(static_cast<int32_t>(ov[5]));
        d.NET_THERMAL_THERMAL_SCALEX = ov[6];
        d.NET_THERMAL_THERMAL_SCALEY = ov[7];
        d.NET_THERMAL_CMOS_SCALEX = ov[8];
        d.NET_THERMAL_CMOS_SCALEY = ov[9];
    }
    // 6. by the model's MAC id
    int32_t mac_id = get_model_mac_id() & 0xFF;
    if (mac_id == 0xD6)
    {
        d.NET_THERMAL_DISPLAY_MODE_PRIMARY = 4;
        d.NET_THERMAL_DISPLAY_MODE_SECONDARY = 1;
        d.VID_BANDWIDTH = 2048;
        d.NET_THERMAL_RAWDATA_FRAMERATE = 2;
    }
    else
        LOG_ERR("Not Supported MAC (0x%x) ", mac_id);
    // 7. image settings of the model's sensor
    check_camera_id(record_bytes(&d) + offsetof(INIT_VAL, cam_image_sensor_id), 1);
}

int INI_Load(int *reset_mode)
{
    *reset_mode = -1;
    {
        std::lock_guard lk(g_save_lock);
        if (!ensure_shadow())
        {
            LOG_ERR("aoInitValWriteBuf malloc error !!!");
            return -1;
        }
    }
    INI_PatchDefaults();

    const char *path = settings_path();
    LOG_INFO("get_model_eeprom = %s ", path);
    // An interrupted save is completed (or discarded) before anything reads the file.
    JNL_Recover(kJournal, path, static_cast<uint32_t>(INI_FILE_SIZE));
    FILE *f = DEV_fopen(path, "rb");
    if (!f)
    {
        DEV_MakeDirs("/config");
        FILE *w = DEV_fopen(path, "wb");
        if (!w)
        {
            LOG_ERR("%s open error !!!", path);
            std::perror("config");
            return -1;
        }
        std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[0x10000]());
        if (!zeros)
        {
            LOG_ERR("can't get memory !! for init file");
            std::fclose(w);
            return -1;
        }
        LOG_INFO("Config File [%s] init....", path);
        bool ok = std::fwrite(zeros.get(), 1, 0x10000, w) == 0x10000;
        ok = std::fwrite(zeros.get(), 1, 0x10000, w) == 0x10000 && ok;
        ok = std::fclose(w) == 0 && ok;
        if (!ok)
            LOG_ERR("%s write error", path);
        CMD_Run({"sync"});
        f = DEV_fopen(path, "r");
        if (!f)
        {
            gInitVal = gDefaultVal;
            LOG_ERR("INI_Init :: fopen error2");
            return 0;
        }
    }

    long size = file_size(path);
    const long stored = size < 0 ? 0 : size; // what the file held before any padding
    LOG_INFO("init file size %ld", size);
    if (size <= INI_FILE_SIZE - 2)
    {
        LOG_ERR("init file size %ld", size);
        std::fclose(f);
        f = nullptr;
        if (pad_file(path, stored) == 0)
        {
            LOG_INFO("init file size %ld", file_size(path));
            f = DEV_fopen(path, "rb");
        }
        if (!f)
        {
            LOG_ERR("can't open init file");
            gInitVal = gDefaultVal;
            return 0;
        }
    }

    // Read into a staging copy so that a short read never leaves a half-loaded record.
    auto loaded = std::make_unique<INIT_VAL>();
    if (std::fseek(f, INI_RECORD_OFFSET, SEEK_SET) != 0 ||
        std::fread(loaded.get(), 1, sizeof(INIT_VAL), f) != sizeof(INIT_VAL))
    {
        LOG_ERR("INI_Init :: fread error");
        std::fclose(f);
        gInitVal = gDefaultVal;
        return 0;
    }
    {
        std::lock_guard lk(g_save_lock);
        std::memcpy(g_shadow, loaded.get(), sizeof(INIT_VAL));
    }
    // A record cut short by the end of the file (but with its header) takes the
    // defaults, not zeros, for what is missing; the first save writes them.
    const long have = stored - INI_RECORD_OFFSET;
    if (have >= static_cast<long>(offsetof(INIT_VAL, SYS_MODE)) && have < static_cast<long>(sizeof(INIT_VAL)))
    {
        LOG_WARN("settings file ends at %ld, inside the record: record bytes %ld to %d take their defaults", stored,
                 have, INIT_VAL_SIZE - 1);
        std::memcpy(record_bytes(loaded.get()) + have, record_bytes(&gDefaultVal) + have,
                    sizeof(INIT_VAL) - static_cast<size_t>(have));
    }
    if (checkNeedReinit())
        loaded->hdr_key[1] = static_cast<uint8_t>(loaded->hdr_key[1] + 1);

    uint8_t key[2];
    INI_CurrentLayoutKey(key);
    LOG_INFO("Previous Key (%d   %d)   current key (%d    %d)", loaded->hdr_key[0], loaded->hdr_key[1], key[0],
             key[1]);
    std::fclose(f);
    gInitVal = *loaded;
    if (loaded->hdr_key[0] != key[0] || loaded->hdr_key[1] != key[1])
    {
        *reset_mode = (loaded->hdr_key[0] | loaded->hdr_key[1]) ? 2 : 0;
        if (*reset_mode != 0)
        {
            // The reset keeps the network page: only when the record is settings, not random bytes.
            INIT_VAL probe = *loaded;
            INI_CHECK_REPORT report;
            INI_ApplyFieldChecks(&probe, &gDefaultVal, &report);
            if (INI_RecordIsGarbage(report))
            {
                LOG_ERR("the stored settings record is garbage (%zu fields outside their rules): full factory "
                        "reset, the network page included",
                        report.hits.size());
                *reset_mode = 0;
            }
        }
        return 1;
    }
    check_camera_id(record_bytes(&gInitVal) + offsetof(INIT_VAL, cam_image_sensor_id), 0);
    INI_WriteBlock(0, 0, nullptr);
    int pending = pending_reset_mode();
    if (pending >= 0)
    {
        LOG_WARN("a factory reset (mode %d) was cut short: it is finished now", pending);
        SysFactoryReset(pending);
    }
    return 1;
}

int INI_Init()
{
    LOG_INFO("INIT_VAL size = %d (Event=%d)", static_cast<int>(sizeof(INIT_VAL)), 1076);
    int reset_mode = -1;
    int rc = INI_Load(&reset_mode);
    if (reset_mode < 0)
        return rc;
    const bool blank = (gInitVal.hdr_key[0] | gInitVal.hdr_key[1]) == 0;
    SysFactoryReset(reset_mode);
    std::printf(blank ? "first start: settings initialised, restarting\n"
                      : "settings reset to the defaults, restarting\n");
    std::fflush(stdout);
    std::exit(0);
}

namespace
{
// The service ports must differ from each other: a port that collides with
// those before it in this order takes its default; when a default collides too,
// every service port takes its default (the defaults differ from each other).
void check_service_ports(INIT_VAL &r, const INIT_VAL &d)
{
    static const INI_SERVICE order[] = {INI_SVC_BASE, INI_SVC_SSH, INI_SVC_HTTPS, INI_SVC_RTSP, INI_SVC_HTTP};
    for (INI_SERVICE svc : order)
    {
        const INI_FIELD &f = INI_ServicePortField(svc);
        int64_t v = INI_GetInt(&r, f);
        if (INI_ServicePortFree(&r, svc, static_cast<uint32_t>(v)))
            continue;
        INI_SetInt(&r, f, INI_GetInt(&d, f));
        LOG_WARN("load check: %s %lld collides with another service port: reset to %lld", f.name.c_str(),
                 static_cast<long long>(v), static_cast<long long>(INI_GetInt(&r, f)));
    }
    bool clash = false;
    for (int svc = 0; svc < INI_SVC_COUNT; ++svc)
    {
        const INI_FIELD &f = INI_ServicePortField(static_cast<INI_SERVICE>(svc));
        clash = clash || !INI_ServicePortFree(&r, static_cast<INI_SERVICE>(svc), static_cast<uint32_t>(INI_GetInt(&r, f)));
    }
    if (!clash)
        return;
    LOG_WARN("load check: the service ports still collide: all of them take their defaults");
    for (int svc = 0; svc < INI_SVC_COUNT; ++svc)
    {
        const INI_FIELD &f = INI_ServicePortField(static_cast<INI_SERVICE>(svc));
        INI_SetInt(&r, f, INI_GetInt(&d, f));
    }
}
} // namespace

int INI_ValidCheck()
{
    INIT_VAL &r = gInitVal;
    const INIT_VAL &d = gDefaultVal;
    INI_CHECK_REPORT report;
    INI_ApplyFieldChecks(&r, &d, &report);
    const bool garbage = INI_RecordIsGarbage(report);
    if (garbage)
    {
        // Random bytes rather than settings: nothing of it is kept, the network page included.
        LOG_ERR("load check: the settings record is garbage (%zu fields outside their rules): every page, "
                "the network page included, is reset to the factory defaults",
                report.hits.size());
        gDefaultVal.VID_RESOLUTION = static_cast<uint8_t>(get_model_primary_default_resolution());
        gDefaultVal.VID_DUALRESOLUTION = static_cast<uint8_t>(get_model_secondary_default_resolution());
        r = d;
        INI_ApplyFieldChecks(&r, &d);
    }
    else
        for (const INI_CHECK_REPORT::Hit &h : report.hits)
            LOG_WARN("load check: %s %lld is outside its rule: reset to %lld", h.field->name.c_str(),
                     static_cast<long long>(h.stored), static_cast<long long>(h.loaded));
    r.NET_DOMAINNAME[60] = 0; // the domain name ends at record byte 636, as the applier keeps it
    for (auto &rect : r.vid_region_rect) // x0, y0, x1, y1: an empty extent means the whole picture
    {
        if (rect[2] == 0)
            rect[0] = 0, rect[2] = 255;
        if (rect[3] == 0)
            rect[1] = 0, rect[3] = 255;
    }
    check_service_ports(r, d);

    if (((r.NET_LOCALIP ^ r.NET_LOCALGATEWAY) & r.NET_LOCALSUBNET) != 0)
    {
        LOG_WARN("IP address setup is not valid :: return to default");
        r.NET_LOCALIP = d.NET_LOCALIP;
        r.NET_LOCALGATEWAY = d.NET_LOCALGATEWAY;
        r.NET_LOCALSUBNET = d.NET_LOCALSUBNET;
    }
    const char *status = r.NET_DDNSREGISTER == 1 ? " No Domain NameC" : " Not RegisteredA";
    std::memcpy(r.NET_CURRENTDOMAIN, status, 17);
    r.sys_model_id = static_cast<uint8_t>(get_model_id() & 0xFF);

    if (r.ser_fan_temp[0] == 0 || r.ser_fan_temp[1] == 0)
    {
        r.ser_fan_temp[0] = d.ser_fan_temp[0];
        r.ser_fan_temp[1] = d.ser_fan_temp[1];
    }
    for (auto &e : r.cam_image.cam_exposure)
        for (int i : {0, 2, 3})
            if (e[i] == 0)
                e[i] = 128;
    if (r.NET_THERMAL_DISPLAY_MODE_PRIMARY == 0)
        r.NET_THERMAL_DISPLAY_MODE_PRIMARY = static_cast<uint8_t>(get_model_default_video_mode(0));
    if (r.NET_THERMAL_DISPLAY_MODE_SECONDARY == 0)
        r.NET_THERMAL_DISPLAY_MODE_SECONDARY = static_cast<uint8_t>(get_model_default_video_mode(1));
    if (r.ptz_start_marker != INI_PTZ_START_MARKER || r.ptz_end_marker != INI_PTZ_END_MARKER)
    {
        INI_PAGE_AREA a = INI_PageArea(INI_PTZ);
        std::memset(record_bytes(&r) + a.offset, 0, a.size);
        r.ptz_start_marker = INI_PTZ_START_MARKER;
        r.ptz_end_marker = INI_PTZ_END_MARKER;
        LOG_WARN("RESET PRESET DATA");
    }
    if (garbage)
        INI_WriteBlock(0, 0, nullptr); // the file holds sound settings again
    return 0;
}

namespace
{
// One save of the blocks of gInitVal that differ from the shadow copy, together
// with the extra entries (other regions of the file) as one journal. Returns 1,
// or 0 when the file cannot be opened or something was not written (blocks not
// written stay unsaved and are tried again by the next save).
int save_record(const std::vector<JNL_ENTRY> &extra)
{
    std::lock_guard lk(g_save_lock);
    const char *path = settings_path();
    int fd = DEV_open(path, O_RDWR);
    if (fd < 0)
    {
        LOG_ERR("INI_WriteBlock :: fopen error");
        return 0;
    }
    if (!g_shadow)
    {
        // No load happened in this process: compare against what the file holds.
        if (!ensure_shadow())
        {
            ::close(fd);
            LOG_ERR("aoInitValWriteBuf malloc error !!!");
            return 0;
        }
        ssize_t n = ::pread(fd, g_shadow, sizeof(INIT_VAL), INI_RECORD_OFFSET);
        (void)n; // a short file leaves zeros, so every non-zero block is written
    }
    LOG_INFO("\n\n===> SAVE START CHANGED PARAM");
    const uint8_t *live = reinterpret_cast<const uint8_t *>(&gInitVal);
    std::vector<JNL_ENTRY> entries;
    for (int i = 0; i < INI_BLOCK_COUNT; ++i)
    {
        size_t off = static_cast<size_t>(i) * INI_BLOCK_SIZE;
        size_t len = std::min<size_t>(INI_BLOCK_SIZE, INIT_VAL_SIZE - off);
        uint8_t block[INI_BLOCK_SIZE];
        std::memcpy(block, live + off, len); // other threads may change the record meanwhile
        if (std::memcmp(block, g_shadow + off, len) != 0)
            entries.push_back(JNL_ENTRY{static_cast<uint32_t>(INI_RECORD_OFFSET + off),
                                        std::vector<uint8_t>(block, block + len)});
    }
    const size_t blocks = entries.size();
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::vector<bool> written;
    bool failed = !commit_locked(fd, entries, &written);
    size_t unwritten = 0;
    for (size_t i = 0; i < blocks; ++i)
    {
        if (written[i])
            std::memcpy(g_shadow + (entries[i].offset - INI_RECORD_OFFSET), entries[i].data.data(),
                        entries[i].data.size());
        else
            ++unwritten;
    }
    if (unwritten)
        LOG_ERR("INI_WriteBlock :: fwrite error1 (%zu blocks)", unwritten);
    if (::close(fd) != 0)
    {
        LOG_ERR("INI_WriteBlock :: close error");
        failed = true;
    }
    CMD_Run({"sync"});
    if (failed)
    {
        LOG_ERR("===> SAVE FAILED: some blocks were not written");
        return 0;
    }
    LOG_INFO("===> SAVE DONE CHANGED PARAM\n\n");
    return 1;
}

// The reset marker: written before a factory reset changes anything, removed
// after its save, so that a reset cut short is finished at the next start.
int pending_reset_mode()
{
    std::string text = [] {
        FILE *f = DEV_fopen(kResetMarker, "rb");
        if (!f)
            return std::string();
        char buf[16] = {};
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        return std::string(buf, n);
    }();
    if (text.empty())
    {
        // Cut while it was being written, before the reset changed anything:
        // there is no reset to finish.
        if (::access(DEV_Path(kResetMarker).c_str(), F_OK) == 0)
        {
            LOG_WARN("%s is empty: a factory reset was cut short before it began", kResetMarker);
            JNL_RemoveFile(kResetMarker);
        }
        return -1;
    }
    int mode = std::atoi(text.c_str());
    return (mode >= 0 && mode <= 2) ? mode : 0; // a damaged marker asks for the full reset
}
} // namespace

int INI_WriteBlock(int, int, void *)
{
    std::unique_lock<std::mutex> lk;
    switch (route_save(&lk))
    {
    case Route::Gather:
        g_txn_record = true;
        return 1;
    case Route::Direct:
        return save_record({});
    case Route::Busy:
        break;
    }
    return 0;
}

int INI_TxnBegin()
{
    std::unique_lock lk(g_txn_lock);
    if (g_txn_open && g_txn_owner == std::this_thread::get_id())
    {
        LOG_ERR("settings transaction: begun again inside the open one; refused");
        return -1;
    }
    if (!wait_txn_end(lk))
    {
        LOG_ERR("settings transaction: another one did not end within %d ms", INI_TXN_WAIT_MS);
        return -2;
    }
    g_txn_open = true;
    g_txn_owner = std::this_thread::get_id();
    g_txn_record = false;
    g_txn_regions.clear();
    return 0;
}

namespace
{
// Ends the calling thread's transaction: writes what it gathered (as one
// save) or drops it. The INI_TxnCommit and INI_TxnAbort results.
int txn_end(bool write)
{
    std::unique_lock lk(g_txn_lock);
    if (!g_txn_open || g_txn_owner != std::this_thread::get_id())
    {
        LOG_ERR("settings transaction: %s without an open transaction of this thread", write ? "commit" : "abort");
        return -1;
    }
    const bool record = g_txn_record;
    std::vector<JNL_ENTRY> regions = std::move(g_txn_regions);
    g_txn_regions.clear();
    g_txn_record = false;
    g_txn_open = false;
    g_txn_owner = std::thread::id();
    int rc = write ? 1 : 0;
    // Still under g_txn_lock: no other save comes between the gathering and the write.
    if (!write)
        LOG_WARN("settings transaction aborted: its saves are dropped");
    else if (record)
        rc = save_record(regions);
    else if (!regions.empty())
        rc = file_write(regions) == 0 ? 1 : 0;
    lk.unlock();
    g_txn_cv.notify_all();
    return rc;
}
} // namespace

int INI_TxnCommit()
{
    return txn_end(true);
}

int INI_TxnAbort()
{
    return txn_end(false);
}

int INI_TxnWaiting()
{
    std::lock_guard lk(g_txn_lock);
    return g_txn_waiting;
}

bool INI_TxnOwned()
{
    std::lock_guard lk(g_txn_lock);
    return g_txn_open && g_txn_owner == std::this_thread::get_id();
}

int INI_FactoryReset(int mode)
{
    // The reset is a save of its own and the device restarts after it: what a
    // transaction of this thread gathered so far is written first.
    if (INI_TxnOwned())
    {
        LOG_WARN("factory reset inside a settings transaction: the transaction is committed first");
        INI_TxnCommit();
    }
    char marker[8];
    int n = std::snprintf(marker, sizeof marker, "%d\n", mode);
    if (JNL_WriteDurable(kResetMarker, reinterpret_cast<const uint8_t *>(marker), static_cast<size_t>(n)) != 0)
        LOG_ERR("cannot write %s: a reset cut short would not be finished at the next start", kResetMarker);
    INIT_VAL &r = gInitVal;
    char modelname2[16];
    std::memcpy(modelname2, r.SYS_MODELNAME2, sizeof modelname2);
    uint32_t sensor_id = r.cam_image_sensor_id;
    uint8_t output_format = r.VID_OUTPUTFORMAT;
    uint8_t standard = r.SYS_STANDARD;
    INI_PAGE_AREA net = INI_PageArea(INI_PAGE_NETWORK);
    std::unique_ptr<uint8_t[]> netpage(new uint8_t[net.size]);
    std::memcpy(netpage.get(), record_bytes(&r) + net.offset, net.size);

    gDefaultVal.VID_RESOLUTION = static_cast<uint8_t>(get_model_primary_default_resolution());
    gDefaultVal.VID_DUALRESOLUTION = static_cast<uint8_t>(get_model_secondary_default_resolution());
    r = gDefaultVal;
    if (mode != 0)
        std::memcpy(record_bytes(&r) + net.offset, netpage.get(), 1700 - net.offset);
    std::memcpy(r.SYS_MODELNAME2, modelname2, sizeof modelname2);
    r.cam_image_sensor_id = sensor_id;
    r.VID_OUTPUTFORMAT = output_format;
    r.SYS_STANDARD = standard;
    r.cam_image.CAM_MANUAL_EXP_ENABLE = 0;
    r.cam_image.CAM_MANUAL_EXP_VAL = 30000;
    // Mode 0 clears the stored user table (signature block and records) in the same save.
    int saved = 0;
    {
        std::unique_lock<std::mutex> lk;
        if (route_save(&lk) == Route::Direct)
            saved = save_record(mode == 0 ? cleared_user_table() : std::vector<JNL_ENTRY>{});
    }
    if (saved == 1)
        JNL_RemoveFile(kResetMarker);
    else
        LOG_ERR("factory reset: the save failed, the reset is finished at the next start");
    return 0;
}

// ---- user-table and parameter-set regions
int INI_UserSignatureRead(uint32_t *signature)
{
    uint32_t v = 0;
    if (!signature || file_read(INI_USER_SIG_OFFSET, &v, sizeof v) != 0)
        return -1;
    *signature = v;
    return 1;
}

int INI_UserSignatureWrite(uint32_t signature)
{
    uint8_t block[64] = {};
    std::memcpy(block, &signature, sizeof signature);
    return region_write({region(INI_USER_SIG_OFFSET, block, sizeof block)}) == 0 ? 1 : -1;
}

int INI_UserTableRead(void *records, size_t len)
{
    if (!records || len != INI_USER_TABLE_SIZE)
        return -1;
    return file_read(INI_USER_TABLE_OFFSET, records, len) == 0 ? 1 : -1;
}

int INI_UserTableWrite(const void *records, size_t len)
{
    if (!records || len != INI_USER_TABLE_SIZE)
        return -1;
    return region_write({region(INI_USER_TABLE_OFFSET, records, len)}) == 0 ? 1 : -1;
}

int INI_UserTableClear()
{
    return region_write(cleared_user_table()) == 0 ? 1 : -1;
}

int INI_ParamSetsRead(void *buf, size_t len)
{
    if (!buf || len > INI_PARAMSET_SIZE)
        return -1;
    return file_read(INI_PARAMSET_OFFSET, buf, len);
}

int INI_ParamSetsWrite(const void *buf, size_t len)
{
    if (!buf || len > INI_PARAMSET_SIZE)
        return -1;
    // Stream control's own region: written at once, also during a transaction.
    return file_write({region(INI_PARAMSET_OFFSET, buf, len)});
}

// ---- serial number and MAC address
bool INI_ValidSerialText(const char *serial)
{
    if (!serial)
        return false;
    size_t n = strnlen(serial, 33);
    if (n == 0 || n > 32)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (serial[i] < 0x20 || serial[i] > 0x7e)
            return false;
    return true;
}

bool INI_ValidMacText(const char *mac)
{
    if (!mac || strnlen(mac, 18) != 17)
        return false;
    for (int i = 0; i < 17; ++i)
    {
        char c = mac[i];
        if (i % 3 == 2)
        {
            if (c != ':')
                return false;
        }
        else if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

namespace
{
// The boot variable serial: the first line, cut at 16 characters, without its line end.
int read_boot_serial(char *buf, size_t size)
{
    if (!buf || size <= 16)
        return -1;
    std::string out;
    if (CMD_Run({"/bin/fw_printenv", "-n", "serial"}, &out) != 0)
        return -1;
    size_t end = out.find_first_of("\r\n");
    if (end != std::string::npos)
        out.resize(end);
    if (out.size() > 16)
        out.resize(16);
    std::snprintf(buf, size, "%s", out.c_str());
    return 0;
}
} // namespace

int ReadSerialNumber()
{
    char buf[256];
    if (read_boot_serial(buf, sizeof buf) != 0)
    {
        LOG_ERR("Serial read failure");
        return -1;
    }
    LOG_INFO("Current Serial is %s", buf);
    std::memset(gInitVal.SYS_SERIALNUMBER, 0, sizeof gInitVal.SYS_SERIALNUMBER);
    std::snprintf(gInitVal.SYS_SERIALNUMBER, sizeof gInitVal.SYS_SERIALNUMBER, "%.16s", buf);
    return 0;
}

int WriteSerialNumber(const char *serial)
{
    if (!INI_ValidSerialText(serial))
    {
        LOG_ERR("WriteSerialNumber :: invalid serial number");
        return -1;
    }
    LOG_INFO("Serial update %s ", serial);
    CMD_Run({"/bin/fw_setenv", "serial"});
    int rc = CMD_Run({"/bin/fw_setenv", "serial", serial});
    std::strncpy(gInitVal.SYS_SERIALNUMBER, serial, 16);
    gInitVal.SYS_SERIALNUMBER[16] = 0;
    return rc;
}

int INI_WriteMacAddress(const char *mac)
{
    if (!INI_ValidMacText(mac))
    {
        LOG_ERR("INI_WriteMacAddress :: invalid MAC address");
        return -1;
    }
    std::string old;
    CMD_Run({"/bin/fw_printenv", "-n", "ethaddr"}, &old);
    size_t end = old.find_first_of("\r\n");
    if (end != std::string::npos)
        old.resize(end);
    CMD_Run({"/bin/fw_setenv", "ethaddr"});
    LOG_INFO("Mac update %s -> %s", old.c_str(), mac);
    if (CMD_Run({"/bin/fw_setenv", "ethaddr", std::string(mac, 17)}) != 0)
    {
        LOG_ERR("INI_WriteMacAddress :: fw_setenv failed");
        return -1;
    }
    return 0;
}
