// Shared machinery of the page appliers (modifysetup.cpp, apply_pages_*.cpp).
#pragma once
#include "initval.h"
#include "initval_fields.h"
#include "modifysetup.h"
#include "apply_deps.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace apply
{
// A field value read from the copy or the live record: s sign-extended for the
// signed kinds, u the raw bits zero-extended (the "unsigned comparison on the
// field's width").
struct Val
{
    int64_t s;
    uint64_t u;
};
using Check = std::function<bool(const Val &)>;

// Common checks.
inline Check any()
{
    return [](const Val &) { return true; };
}
inline Check le(uint64_t max) // unsigned, on the field's width
{
    return [max](const Val &v) { return v.u <= max; };
}
inline Check between(uint64_t lo, uint64_t hi)
{
    return [lo, hi](const Val &v) { return v.u >= lo && v.u <= hi; };
}
inline Check below(uint64_t lim)
{
    return [lim](const Val &v) { return v.u < lim; };
}
inline Check le_signed(int64_t max)
{
    return [max](const Val &v) { return v.s <= max; };
}
inline Check nonzero()
{
    return [](const Val &v) { return v.u != 0; };
}
// Frame-rate codes of the secondary streams: 0-11 or 101-160.
inline Check framerate_code()
{
    return [](const Val &v) { return v.u <= 11 || (v.u >= 101 && v.u <= 160); };
}

// The record the applier works on: gInitVal, or the scratch record of a check
// (ModifySetupCheck), during which no side effect is made.
INIT_VAL &live();
bool dry_run();
// "ModifySetup %d done" (not during a check).
void log_done(int page);

// Reports a side effect to the test hook, then makes it unless the hook stood
// in; during a check neither happens and the result is 0.
int call(const char *name, std::initializer_list<int64_t> args, const std::function<int()> &real,
         std::string_view text = {});
void sleep_ms(int ms);
int save_now(); // INI_WriteBlock through call()
void set_save_flag();
bool camera_mode();   // goSystemMode 0
void erase_burn_in(); // burn-in texts of regions 0 and 1 of streams 0 and 1

// One page being applied: the caller's copy and the change word.
class Page
{
  public:
    Page(int page, uint8_t *copy);

    int number() const { return page_; }
    uint32_t bits = 0;

    // The descriptor of a named field (must exist and lie in this page).
    const INI_FIELD &field(std::string_view name) const;

    uint8_t *copy_at(uint32_t record_offset) const { return copy_ + (record_offset - base_); }
    uint8_t *live_at(uint32_t record_offset) const
    {
        return reinterpret_cast<uint8_t *>(&live()) + record_offset;
    }
    Val copy_val(const INI_FIELD &f) const { return read(copy_at(f.offset), f.kind); }
    Val live_val(const INI_FIELD &f) const { return read(live_at(f.offset), f.kind); }
    bool differs(uint32_t record_offset, uint32_t size) const
    {
        return std::memcmp(copy_at(record_offset), live_at(record_offset), size) != 0;
    }

    // Integer field: taken when it differs, passes check and survives the load
    // check; then bits |= effect. Returns whether it was taken.
    bool take(std::string_view name, const Check &check, uint32_t effect = 0);
    bool take(const INI_FIELD &f, const Check &check, uint32_t effect = 0);
    // Text field: taken when the texts differ (up to the terminator); the whole
    // width is copied and terminated at terminate_at (default: its last byte).
    // With no_crlf a text holding CR or LF is refused.
    bool take_text(std::string_view name, uint32_t effect = 0, bool no_crlf = false,
                   uint32_t terminate_at = 0);
    // Raw bytes copied whole when they differ.
    bool take_bytes(uint32_t record_offset, uint32_t size, uint32_t effect = 0);
    // Double field: taken when its bits differ, it is finite and passes check.
    bool take_double(std::string_view name, const std::function<bool(double)> &check, uint32_t effect = 0);

    static Val read(const uint8_t *p, INI_KIND kind);

  private:
    int page_;
    uint8_t *copy_;
    uint32_t base_;
    uint32_t size_;
};

// Page appliers; each returns the ModifySetup result.
int apply_system(Page &p);
int apply_video(Page &p);
int apply_audio(Page &p);
int apply_network(Page &p);
int apply_serial(Page &p);
int apply_event(Page &p);
int apply_display(Page &p);
int apply_camera(Page &p);
int apply_ptz(Page &p);
int apply_etc(Page &p);
int apply_thermal(Page &p);
} // namespace apply
