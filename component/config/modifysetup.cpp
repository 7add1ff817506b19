// ModifySetup: the contract shared by every page, the day/night mode check and
// the displayed model name.
#include "apply_internal.h"

#include "devroot.h"
#include "ini_file.h"
#include "model_property.h"
#include "qx_log.h"
#include "sysclock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

// Displayed model name, filled by KeltoModel or ReadModelName; after either of them its last byte
// is always NUL, so it holds at most 15 characters.
char gaoModelName[16];

namespace
{
// Serialises ModifySetup: web, ONVIF and discovery callers never interleave
// their take-overs and side effects.
std::recursive_mutex g_apply_lock; // recursive: a request holds it around its ModifySetup calls

// Guards only g_hook; apply::call copies the hook under it and runs the copy after releasing it,
// so a slow hook never blocks APPLY_SetCallHook.
std::mutex g_hook_lock;
APPLY_CallHook g_hook;

// The mode the last Camera_ModeChange found; -1 until its first run after start-up.
int g_camera_mode = -1;

// The scratch record of a check running on this thread (nullptr: none).
thread_local INIT_VAL *t_check_record = nullptr;
} // namespace

void APPLY_SetCallHook(APPLY_CallHook hook)
{
    std::lock_guard lk(g_hook_lock);
    g_hook = std::move(hook);
}

namespace apply
{
// Every take-over writes through this, so during ModifySetupCheck the changes land in the scratch
// record and gInitVal stays as it is.
INIT_VAL &live()
{
    return t_check_record ? *t_check_record : gInitVal;
}

bool dry_run()
{
    return t_check_record != nullptr;
}

void log_done(int page)
{
    if (!dry_run())
        std::printf("ModifySetup %d done\n", page);
}

// In a dry run this returns 0 without asking the hook or calling real. Otherwise a hook answer
// replaces the call: with a hook that answers 0 for "INI_WriteBlock", save_now reports success and
// nothing is written.
int call(const char *name, std::initializer_list<int64_t> args, const std::function<int()> &real,
         std::string_view text)
{
    if (dry_run())
        return 0;
    APPLY_CallHook hook;
    {
        std::lock_guard lk(g_hook_lock);
        hook = g_hook;
    }
    if (hook)
    {
        std::optional<int> r = hook(APPLY_CALL{name, std::vector<int64_t>(args), std::string(text)});
        if (r)
            return *r;
    }
    return real();
}

void sleep_ms(int ms)
{
    call("sleep_ms", {ms},
         [ms]
         {
             std::this_thread::sleep_for(std::chrono::milliseconds(ms));
             return 0;
         });
}

int save_now()
{
    return call("INI_WriteBlock", {}, [] { return INI_WriteBlock(0, 0, nullptr); });
}

void set_save_flag()
{
    if (!dry_run())
        goApplyInitvalFlag = 1;
}

bool camera_mode()
{
    return goSystemMode == 0;
}

void erase_burn_in()
{
    // Four erase calls, one for each pair of the second and third arguments: (0,0,0), (0,0,1),
    // (0,1,0) and (0,1,1).
    for (int s = 0; s < 2; ++s)
        for (int r = 0; r < 2; ++r)
            call("QX_VIO_BurnInOSDErase", {0, s, r}, [s, r] { return QX_VIO_BurnInOSDErase(0, s, r); });
}

Page::Page(int page, uint8_t *copy) : page_(page), copy_(copy)
{
    // The page's offset and size inside the record; field() refuses any field that does not lie
    // wholly within this range.
    INI_PAGE_AREA a = INI_PageArea(page);
    base_ = a.offset;
    size_ = a.size;
}

const INI_FIELD &Page::field(std::string_view name) const
{
    const INI_FIELD *f = INI_FindField(name);
    // The bound is checked on record offsets: a field at offset 120 of size 8 fits a page based at
    // 100 of size 28 (128 <= 128) but not one of size 27.
    if (!f || f->offset < base_ || f->offset + f->size > base_ + size_)
    {
        // A name missing from the descriptor table is a programming error the
        // page tests catch; never touch memory outside the page.
        LOG_ERR("ModifySetup: no field %.*s in page %d", static_cast<int>(name.size()), name.data(), page_);
        std::abort();
    }
    return *f;
}

// Gives the value sign-extended for the signed kinds and, as the second member, its bit pattern at
// the field's width: an I16 holding -1 gives -1 and 65535. Kinds that are not integers read as
// zero.
Val Page::read(const uint8_t *p, INI_KIND kind)
{
    switch (kind)
    {
    case INI_K_U8:
        return {p[0], p[0]};
    case INI_K_U16:
    {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return {v, v};
    }
    case INI_K_U32:
    case INI_K_IPV4:
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return {v, v};
    }
    case INI_K_I16:
    {
        int16_t v;
        std::memcpy(&v, p, 2);
        return {v, static_cast<uint16_t>(v)};
    }
    case INI_K_I32:
    {
        int32_t v;
        std::memcpy(&v, p, 4);
        return {v, static_cast<uint32_t>(v)};
    }
    default:
        return {0, 0};
    }
}

bool Page::take(std::string_view name, const Check &check, uint32_t effect)
{
    return take(field(name), check, effect);
}

bool Page::take(const INI_FIELD &f, const Check &check, uint32_t effect)
{
    if (!differs(f.offset, f.size))
        return false;
    Val v = copy_val(f);
    // Both the caller's check and the field's load-check steps must keep the value: for a field
    // whose rule is INI_CK_MAX with a = 10, the value 12 is refused, because the next load would
    // replace it with the default.
    if (!check(v) || INI_CheckedValue(f, v.s, &gDefaultVal) != v.s)
        return false;
    // Copies the raw bytes of the field's width rather than the Val, so the stored bit pattern is
    // exactly the copy's.
    std::memcpy(live_at(f.offset), copy_at(f.offset), f.size);
    bits |= effect;
    return true;
}

bool Page::take_text(std::string_view name, uint32_t effect, bool no_crlf, uint32_t terminate_at)
{
    const INI_FIELD &f = field(name);
    const char *c = reinterpret_cast<const char *>(copy_at(f.offset));
    char *l = reinterpret_cast<char *>(live_at(f.offset));
    size_t cn = strnlen(c, f.size), ln = strnlen(l, f.size);
    // Only the text up to its terminator is compared, so bytes after the NUL never count as a
    // change.
    if (cn == ln && std::memcmp(c, l, cn) == 0)
        return false;
    if (no_crlf && (std::memchr(c, '\r', cn) || std::memchr(c, '\n', cn)))
        return false;
    std::memcpy(l, c, f.size);
    // terminate_at is a record offset. For a 32-byte field at offset 100, 0 clears only byte 31,
    // while 116 clears bytes 16-31 and cuts the text to 16 characters.
    uint32_t end = terminate_at ? terminate_at - f.offset : f.size - 1;
    std::memset(l + end, 0, f.size - end);
    bits |= effect;
    return true;
}

bool Page::take_bytes(uint32_t record_offset, uint32_t size, uint32_t effect)
{
    if (!differs(record_offset, size))
        return false;
    std::memcpy(live_at(record_offset), copy_at(record_offset), size);
    bits |= effect;
    return true;
}

bool Page::take_double(std::string_view name, const std::function<bool(double)> &check, uint32_t effect)
{
    const INI_FIELD &f = field(name);
    if (!differs(f.offset, 8))
        return false;
    double v;
    std::memcpy(&v, copy_at(f.offset), 8);
    // NaN and infinities are refused before the page's own check ever sees them.
    if (!std::isfinite(v) || !check(v))
        return false;
    std::memcpy(live_at(f.offset), &v, 8);
    bits |= effect;
    return true;
}
} // namespace apply

namespace
{
int apply_page(unsigned int page, void *copy)
{
    using namespace apply;
    Page p(static_cast<int>(page), static_cast<uint8_t *>(copy));
    switch (page)
    {
    case INI_PAGE_SYSTEM:
        return apply_system(p);
    case INI_PAGE_VIDEO:
        return apply_video(p);
    case INI_PAGE_AUDIO:
        return apply_audio(p);
    case INI_PAGE_NETWORK:
        return apply_network(p);
    case INI_PAGE_SERIAL:
        return apply_serial(p);
    case INI_EVENT:
        return apply_event(p);
    case INI_PAGE_DISPLAY:
        return apply_display(p);
    case INI_PAGE_CAMERA:
        return apply_camera(p);
    case INI_PTZ:
        return apply_ptz(p);
    case INI_PAGE_ETC:
        return apply_etc(p);
    case INI_THERMAL:
        return apply_thermal(p);
    default:
        return MODIFYSETUP_OK; // pages 9 and 10 and unknown numbers change nothing
    }
}
} // namespace

int ModifySetup(unsigned int page, void *copy)
{
    if (!copy)
    {
        LOG_ERR("ModifySetup %u: no page copy", page);
        return MODIFYSETUP_REFUSED;
    }
    // Held across the whole page, side effects included. It is recursive, so a thread that already
    // holds it through ModifySetupLock can still call in.
    std::lock_guard lk(g_apply_lock);
    return apply_page(page, copy);
}

void ModifySetupLock()
{
    g_apply_lock.lock();
}

void ModifySetupUnlock()
{
    g_apply_lock.unlock();
}

int ModifySetupCheck(unsigned int page, void *copy, INIT_VAL *record)
{
    // A check already running on this thread is refused, because t_check_record has one slot per
    // thread. The check takes no applier lock.
    if (!copy || !record || t_check_record)
        return MODIFYSETUP_REFUSED;
    t_check_record = record;
    int rc = apply_page(page, copy);
    t_check_record = nullptr;
    return rc;
}

int Camera_ModeChange(int force)
{
    // During start-up nothing is read and g_camera_mode keeps its value.
    if (oBootProgress)
        return 0;
    time_t now = CLK_Time();
    struct tm t;
    gmtime_r(&now, &t); // the device clock runs in local time
    // Indexed by weekday (0 is Sunday) and hour: Tuesday at 14:xx reads table[2][14].
    int mode = gInitVal.cam_image.cam_daynight_table[t.tm_wday][t.tm_hour];
    // Values above 3 fall back to mode 0.
    if (mode > 3)
        mode = 0;
    if (mode != g_camera_mode || force == 1)
    {
        g_camera_mode = mode;
        std::printf("Camera_ModeChange :: mode=%d\n", mode);
    }
    return 0;
}

int Camera_CurrentMode()
{
    return g_camera_mode;
}

int KeltoModel()
{
    if (gInitVal.SYS_MODELNAME2[0])
    {
        // Copies 16 bytes and clears the last one, so at most 15 characters of SYS_MODELNAME2 are
        // kept.
        std::memcpy(gaoModelName, gInitVal.SYS_MODELNAME2, sizeof gaoModelName);
        gaoModelName[sizeof gaoModelName - 1] = 0;
        set_model_onvif_scope(gaoModelName);
    }
    else
    {
        std::memset(gaoModelName, 0, sizeof gaoModelName);
        // snprintf keeps at most 15 characters of the model record's name and terminates them.
        std::snprintf(gaoModelName, sizeof gaoModelName, "%s", get_model_name());
    }
    std::memcpy(gInitVal.SYS_MODELNAME, gaoModelName, sizeof gInitVal.SYS_MODELNAME);
    return 0;
}

int ReadModelName()
{
    FILE *f = DEV_fopen("/tmp/model", "rb");
    if (f)
    {
        char buf[16] = {};
        // An empty or missing file falls through to KeltoModel. A name found here is not copied
        // into SYS_MODELNAME.
        size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        if (n > 0)
        {
            std::memcpy(gaoModelName, buf, sizeof gaoModelName);
            gaoModelName[sizeof gaoModelName - 1] = 0;
            return 0;
        }
    }
    return KeltoModel();
}
