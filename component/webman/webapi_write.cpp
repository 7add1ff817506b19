// The writers of the key table: how SetParam takes the value of a key into the
// working copy, and the keys that act at once (clock, restart, factory reset,
// MAC address, serial number, user accounts).
#include "webapi_write.h"

#include "QX_NET_Export.h"
#include "ini_file.h"
#include "login_throttle.h"
#include "initval_fields.h"
#include "model_property.h"
#include "neighbour_services.h"
#include "qx_etc.h"
#include "qx_log.h"
#include "system_state.h"
#include "userman.h"
#include "webapi_values.h"
#include "webman.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace
{
int Refuse(std::string_view name, const char *why)
{
    LOG_WARN("SetParam %.*s refused: %s", static_cast<int>(std::min<size_t>(name.size(), 64)), name.data(), why);
    return WEBAPI_W_FAIL;
}

// The field descriptor of a plain key (keys kept inside larger areas have none
// of their own: one is made from the key).
INI_FIELD FieldOf(const WEBAPI_KEY &k)
{
    if (const INI_FIELD *f = INI_FindField(k.name))
        if (static_cast<int32_t>(f->offset) == k.offset)
            return *f;
    INI_FIELD f;
    f.name = k.name;
    f.offset = static_cast<uint32_t>(k.offset);
    f.size = k.size;
    f.kind = static_cast<INI_KIND>(k.kind);
    return f;
}

int StorePlain(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx, double add)
{
    INI_FIELD f = FieldOf(k);
    const char *why = "";
    if (WEBAPI_ParseFieldValue(ctx.copy, f, value, &gDefaultVal, &why, add) < 0)
        return Refuse(name, why);
    ctx.Mark(f.offset, f.size);
    return WEBAPI_W_NEXT;
}

int WritePlain(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    // Celsius reals are stored in kelvin: the reader subtracts what the writer adds.
    return StorePlain(k, name, value, ctx, k.kind == INI_K_DOUBLE ? k.offset_value : 0.0);
}

bool SensorIs(uint32_t bits)
{
    return (static_cast<uint32_t>(get_model_thermal_sensor()) & bits) == bits;
}
constexpr uint32_t kTiny1C = 0x24000000u, kLepton = 0x21000000u;

// A DNS server of all ones means none.
int WriteDns(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    if (std::strcmp(value, "255.255.255.255") == 0)
        value = "0.0.0.0";
    return WritePlain(k, name, value, ctx);
}

// A real kept only within [lo, hi] (as written, before any kelvin offset).
int WriteRealWithin(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx, double lo,
                    double hi, double add)
{
    double v;
    if (!WEBAPI_ParseReal(value, &v))
        return Refuse(name, "malformed value");
    if (v < lo || v > hi)
        return Refuse(name, "outside the field's range");
    return StorePlain(k, name, value, ctx, add);
}

int WriteEmissivity(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    return WriteRealWithin(k, name, value, ctx, 0.01, 1.0, 0.0);
}

// Window and reflected temperatures: a Tiny1-C core takes -10 to 80 degrees only.
int WriteCoreCelsius(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    if (SensorIs(kTiny1C))
        return WriteRealWithin(k, name, value, ctx, -10.0, 80.0, 273.15);
    return WritePlain(k, name, value, ctx);
}

// The background temperature is Celsius for a Lepton core and as given otherwise.
int WriteBackground(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    return StorePlain(k, name, value, ctx, SensorIs(kLepton) ? 273.15 : 0.0);
}

// Fields the applier holds to a narrower range than their width: refused
// here, before anything of the page is applied, instead of being cut.
int WriteIntWithin(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx, int64_t lo,
                   int64_t hi)
{
    int64_t v;
    if (!WEBAPI_ParseInt(value, lo, hi, &v))
        return Refuse(name, "malformed or outside the field's range");
    return WritePlain(k, name, value, ctx);
}

int WriteThermalSpan(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    return WriteIntWithin(k, name, value, ctx, -20, 120);
}

int WriteDualSpan(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    return WriteRealWithin(k, name, value, ctx, -10.0, 140.0, 0.0);
}

// Reference points lie inside the thermal picture.
int WritePointCoordinate(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    const THERMAL_SENSOR_PROPERTY *s = get_thermal_sensor_property();
    if (!s)
        return WritePlain(k, name, value, ctx);
    bool x = name.substr(0, std::strlen("NET_THERMAL_TEMP_X")) == "NET_THERMAL_TEMP_X";
    return WriteIntWithin(k, name, value, ctx, 0, std::max(0, (x ? s->width : s->height) - 1));
}

// A setting that names a server: the same check on every interface.
int WriteHost(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    if (!WEBAPI_HostValueAllowed(FieldOf(k), value))
        return Refuse(name, "neither a host name nor an address");
    return WritePlain(k, name, value, ctx);
}

// The domain name ends at the 60th byte of its field.
int WriteDomainName(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    if (std::strlen(value) > 59)
        return Refuse(name, "longer than 59 characters");
    return WriteHost(k, name, value, ctx);
}

// A Tiny1-C core streams raw data at 1 to 12 pictures a second: another rate is stored as 1.
int WriteRawRate(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    int64_t v;
    if (SensorIs(kTiny1C) && WEBAPI_ParseInt(value, INT64_MIN, INT64_MAX, &v) && (v < 1 || v > 12))
        value = "1";
    return WritePlain(k, name, value, ctx);
}

// The palette is written as its index in the model's list and stored as its
// code; an index the list does not have stores code 0.
int WriteColorbar(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    int64_t index;
    if (!WEBAPI_ParseInt(value, INT64_MIN, INT64_MAX, &index))
        return Refuse(name, "no palette index");
    int32_t code = index < 0 || index > 15 ? -1 : get_thermal_colorbar_code_by_index(static_cast<int32_t>(index));
    if (code > 255)
        return Refuse(name, "no such palette on this model");
    return StorePlain(k, name, std::to_string(std::max(code, 0)).c_str(), ctx, 0.0);
}

// The PTZ address: low byte in SER_PTZID, the byte above in SER_PTZID_HIGH.
int WritePtzId(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    int64_t v;
    if (!WEBAPI_ParseInt(value, 0, 0xFFFF, &v))
        return Refuse(name, "no PTZ address (0-65535)");
    ctx.copy->SER_PTZID = static_cast<uint8_t>(v & 0xFF);
    ctx.copy->SER_PTZID_HIGH = static_cast<uint8_t>(v >> 8);
    ctx.Mark(offsetof(INIT_VAL, SER_PTZID), 1);
    ctx.Mark(offsetof(INIT_VAL, SER_PTZID_HIGH), 1);
    return WEBAPI_W_NEXT;
}

int WriteFilterRules(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    static_assert(sizeof ctx.copy->NET_IP_FILTER_RULES == WEBAPI_FILTER_SIZE);
    uint8_t table[WEBAPI_FILTER_SIZE];
    if (!WEBAPI_ParseFilterRules(value, table))
        return Refuse(name, "a rule is no address/prefix, or more than 50 rules");
    std::memcpy(&ctx.copy->NET_IP_FILTER_RULES, table, sizeof table);
    ctx.Mark(offsetof(INIT_VAL, NET_IP_FILTER_RULES), WEBAPI_FILTER_SIZE);
    return WEBAPI_W_NEXT;
}

int WriteCtecir(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    int idx = WEBAPI_CtecirWriteIndex(name.substr(std::strlen("ETC_CTECIR_ManualStrength")));
    if (idx < 0)
        return Refuse(name, "no level 0-2 and step 00-31");
    int64_t v;
    if (!WEBAPI_ParseInt(value, 0, 255, &v))
        return Refuse(name, "malformed or outside the field's width");
    uint32_t off = static_cast<uint32_t>(offsetof(INIT_VAL, ETC_CTECIR_ManualStrength)) + static_cast<uint32_t>(idx);
    reinterpret_cast<uint8_t *>(ctx.copy)[off] = static_cast<uint8_t>(v);
    ctx.Mark(off, 1);
    return WEBAPI_W_NEXT;
}

// The ping address lives in the live record only; it is saved with the next save.
int WritePingIp(const WEBAPI_KEY &k, std::string_view name, const char *value, WEBAPI_WRITE_CTX &)
{
    INI_FIELD f = FieldOf(k);
    if (INI_ParseField(&gInitVal, f, value) < 0)
        return Refuse(name, "no IPv4 address");
    goApplyInitvalFlag = 1;
    return WEBAPI_W_NEXT;
}

int WriteEmailTest(const WEBAPI_KEY &, std::string_view name, const char *, WEBAPI_WRITE_CTX &ctx)
{
    WEBAPI_SendTestEmail();
    addstring_r(*ctx.reply, std::string(name).c_str(), &gInitVal);
    return WEBAPI_W_NEXT;
}

// ---- keys that act at once ---------------------------------------------------------
int WriteMac(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &)
{
    if (!WEBAPI_MacAllowed(value))
    {
        std::printf("Mac Address format error\n");
        return Refuse(name, "not six hexadecimal pairs of a unicast, non-zero address");
    }
    if (INI_WriteMacAddress(value) < 0)
    {
        std::printf("Mac Address Write error\n");
        return Refuse(name, "the boot environment was not written");
    }
    std::printf("Mac Address Write done\n");
    return WEBAPI_W_END;
}

int WriteSerial(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &)
{
    if (std::strlen(value) > 16 || !INI_ValidSerialText(value))
        return Refuse(name, "not 1-16 printable characters");
    if (WriteSerialNumber(value) != 0)
        return Refuse(name, "the boot environment was not written");
    goApplyInitvalFlag = 1; // the settings file keeps the live copy too
    return WEBAPI_W_NEXT;
}

// The date follows the live time format; the zone and daylight saving are the
// live ones. NTP, when on, is restarted either way.
int WriteClock(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &)
{
    uint32_t time = 0, date = 0;
    bool parsed = WEBAPI_ParseClock(value, gInitVal.SYS_TIMEFORMAT, &time, &date);
    int rc = parsed ? QX_ETC_RTC_SetTime(time, date, gInitVal.SYS_TIMEZONE, gInitVal.SYS_DLSENABLE) : 0;
    if (gInitVal.SYS_NTPENABLE == 1)
    {
        char server[sizeof gInitVal.SYS_NTPDOMAIN + 1] = {};
        std::memcpy(server, gInitVal.SYS_NTPDOMAIN, sizeof gInitVal.SYS_NTPDOMAIN);
        NTPman_Init(server);
    }
    if (!parsed)
        return Refuse(name, "no date and time in the time format's order");
    if (rc != 0)
        return Refuse(name, "the clock refused the date or time");
    return WEBAPI_W_NEXT;
}

// The device restarts: the request's transaction is ended first, so that the
// reset and the last save are not held up waiting for it.
void EndRequestTransaction()
{
    if (INI_TxnOwned())
        INI_TxnCommit();
}

[[noreturn]] int WriteReboot(const WEBAPI_KEY &, std::string_view, const char *, WEBAPI_WRITE_CTX &)
{
    EndRequestTransaction();
    SysReboot();
}

[[noreturn]] int WriteReset(const WEBAPI_KEY &, std::string_view, const char *, WEBAPI_WRITE_CTX &)
{
    EndRequestTransaction();
    SysFactoryReset(0);
    SysReboot();
}

[[noreturn]] int WriteResetSoft(const WEBAPI_KEY &, std::string_view, const char *, WEBAPI_WRITE_CTX &)
{
    EndRequestTransaction();
    SysFactoryReset(1);
    SysReboot();
}

// ---- user accounts -----------------------------------------------------------------
// The user table's change hook brings every service's logins up to date before
// the change returns (the web server takes the new users without a restart).
int UsersChanged(int rc, std::string_view name)
{
    if (rc < 0)
        return Refuse(name, "the user table refused the change");
    return WEBAPI_W_NEXT;
}

int PriorityDigit(const char *text)
{
    return text[0] >= '0' && text[0] <= '9' && text[1] == '\0' ? text[0] - '0' : -1;
}

int WriteUserDel(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &)
{
    char f[1][WEBAPI_USER_FIELD];
    if (!WEBAPI_SplitUserFields(value, 1, f))
        return Refuse(name, "no user name");
    return UsersChanged(USERMAN_DelUser(f[0]), name);
}

int WriteUserAdd(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &)
{
    char f[3][WEBAPI_USER_FIELD];
    if (!WEBAPI_SplitUserFields(value, 3, f) || !WEBAPI_UserNameAllowed(f[0]) || PriorityDigit(f[2]) < 0)
        return Refuse(name, "not name:password:priority with a valid name and at most 15 characters each");
    return UsersChanged(USERMAN_AddUser(f[0], f[1], PriorityDigit(f[2])), name);
}

int WriteUserModPass(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &)
{
    char f[3][WEBAPI_USER_FIELD];
    if (!WEBAPI_SplitUserFields(value, 3, f))
        return Refuse(name, "not name:old password:new password of at most 15 characters each");
    if (USERMAN_GetPriority(f[0], f[1]) < 0)
        return Refuse(name, "the old password does not match");
    return UsersChanged(USERMAN_ChangePass(f[0], f[1], f[2], nullptr), name);
}

int WriteUserModPri(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &)
{
    char f[2][WEBAPI_USER_FIELD];
    if (!WEBAPI_SplitUserFields(value, 2, f) || PriorityDigit(f[1]) < 0)
        return Refuse(name, "not name:priority");
    return UsersChanged(USERMAN_ChangePriority(f[0], PriorityDigit(f[1])), name);
}

// A logged-in user changes his own password: "current:new".
int WriteUserUpdatePass(const WEBAPI_KEY &, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    if (!ctx.user || !*ctx.user)
        return Refuse(name, "no logged-in user");
    char f[2][WEBAPI_USER_FIELD];
    if (!WEBAPI_SplitUserFields(value, 2, f))
        return Refuse(name, "not current password:new password of at most 15 characters each");
    if (USERMAN_GetPriority(ctx.user, f[0]) < 0)
        return Refuse(name, "the current password does not match");
    return UsersChanged(USERMAN_UpdatePassword(ctx.user, f[1]), name);
}

// Failed password checks per requester address (see login_throttle.h).
LOGIN_Throttle gCheckThrottle;

// One answer for an unknown user and a wrong password, so the check does not
// tell which names exist.
int WriteUserCheck(const WEBAPI_KEY &, std::string_view, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    char f[2][WEBAPI_USER_FIELD];
    int p = -1;
    if (gCheckThrottle.HeldOff(ctx.peer))
        LOG_WARN("USR_CHECKUSER from %s held off after repeated failures", ctx.peer ? ctx.peer : "-");
    else
    {
        p = WEBAPI_SplitUserFields(value, 2, f, true) ? USERMAN_GetPriority(f[0], f[1]) : -2;
        if (p >= 0)
            gCheckThrottle.Passed(ctx.peer);
        else
            gCheckThrottle.Failed(ctx.peer);
    }
    char line[32];
    if (p >= 0)
        std::snprintf(line, sizeof line, "USR_CHECKUSER=%d\n", p);
    else
        std::snprintf(line, sizeof line, "USR_CHECKUSER=%s\n", p == -1 || p == -2 ? "E1" : "E9");
    ctx.reply->Clear();
    ctx.reply->Add(line);
    return WEBAPI_W_END;
}

struct Special
{
    const char *name;
    WEBAPI_WRITE write;
};
const Special kSpecial[] = {
    {"NET_DNSIP", WriteDns},
    {"NET_DNSIP2", WriteDns},
    {"NET_THERMAL_E", WriteEmissivity},
    {"NET_THERMAL_TATM", WriteCoreCelsius},
    {"NET_THERMAL_TREFL", WriteCoreCelsius},
    {"NET_THERMAL_TBKG", WriteBackground},
    {"NET_THERMAL_RAWDATA_FRAMERATE", WriteRawRate},
    {"NET_THERMAL_COLORBAR", WriteColorbar},
    {"SER_PTZID", WritePtzId},
    {"NET_IP_FILTER_RULES", WriteFilterRules},
    {"NET_USER_PING_IP", WritePingIp},
    {"ETC_EMAILRESULT", WriteEmailTest},
    {"NET_MAC", WriteMac},
    {"SYS_SERIALNUMBER", WriteSerial},
    {"SYS_CURRENTTIME", WriteClock},
    {"SYS_REBOOT", WriteReboot},
    {"SYS_RESET", WriteReset},
    {"SYS_RESETSOFT", WriteResetSoft},
    {"USR_DEL", WriteUserDel},
    {"USR_ADD", WriteUserAdd},
    {"USR_MODPASS", WriteUserModPass},
    {"USR_MODPRI", WriteUserModPri},
    {"USR_UPDATEPASS", WriteUserUpdatePass},
    {"USR_CHECKUSER", WriteUserCheck},
};

const Special kNarrowed[] = {
    {"NET_THERMAL_TMAX", WriteThermalSpan},
    {"NET_THERMAL_TMIN", WriteThermalSpan},
    {"NET_THERMAL_DUAL_MAX_KELVIN", WriteDualSpan},
    {"NET_THERMAL_DUAL_MIN_KELVIN", WriteDualSpan},
    {"NET_DOMAINNAME", WriteDomainName},
};

// System-page fields a request may change; the other system fields are the
// device's own (version, model, start time) and read only.
const char *const kSystemWritable[] = {
    "SYS_MODE",          "SYS_STANDARD",       "SYS_PROTOCOL",          "SYS_SYSTEMID",       "SYS_TIMEZONE",
    "SYS_DLSENABLE",     "SYS_NTPENABLE",      "SYS_NTPDOMAIN",         "SYS_LOGINSKIPENABLE", "SYS_LOGINSKIPPRIORITY",
    "SYS_LANGUAGE",      "SYS_TIMEFORMAT",     "SYS_MODELNAME2",        "SYS_LOGINAUTHTYPE",  "SYS_LIVESTREAMMODE",
    "SYS_GPSCLOCKSYNC",  "SYS_ONVIFEVENTINDEX", "SYS_BURNINID",         "SYS_SIDEPANELPOSITION", "SYS_NETWORKLINKLOG",
};
// Other fields that only read: what the device finds out itself.
const char *const kReadOnly[] = {"NET_CURRENTIP", "NET_CURRENTDOMAIN", "NET_EXTRA_ID", "NET_VDYNEMAILADDR",
                                 "AUD_NOT_EMBEDDED"};

bool Listed(const char *name, const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(name, list[i]) == 0)
            return true;
    return false;
}
} // namespace

WEBAPI_WRITE WEBAPI_WriterOf(const WEBAPI_KEY &k)
{
    for (const Special &s : kSpecial)
        if (std::strcmp(k.name, s.name) == 0)
            return s.write;
    for (const Special &s : kNarrowed)
        if (std::strcmp(k.name, s.name) == 0)
            return s.write;
    if (std::strncmp(k.name, "NET_THERMAL_TEMP_", 17) == 0 && (k.name[17] == 'X' || k.name[17] == 'Y'))
        return WritePointCoordinate;
    if (const INI_FIELD *f = INI_FindField(k.name); f && (f->flags & INI_F_HOST) && static_cast<int32_t>(f->offset) == k.offset)
        return WriteHost;
    if (k.offset < 0 || Listed(k.name, kReadOnly, std::size(kReadOnly)))
        return nullptr;
    if (std::strncmp(k.name, "SYS_", 4) == 0 && !Listed(k.name, kSystemWritable, std::size(kSystemWritable)))
        return nullptr;
    switch (k.kind)
    {
    case INI_K_MAC: return nullptr;
    case INI_K_DOUBLE: return k.render ? WritePlain : nullptr; // reals without a reading form are internal
    default: return WritePlain;
    }
}

size_t WEBAPI_CommandCount()
{
    return std::size(kSpecial);
}

const char *WEBAPI_CommandName(size_t i)
{
    return kSpecial[i].name;
}

bool WEBAPI_HostValueAllowed(const INI_FIELD &f, std::string_view value)
{
    if (value.empty())
        return true;
    if (value.find('\0') == std::string_view::npos && QX_NET_ValidHost(std::string(value).c_str()))
        return true;
    const char *live = reinterpret_cast<const char *>(&gInitVal) + f.offset;
    return value == std::string_view(live, strnlen(live, f.size));
}

WEBAPI_WRITE WEBAPI_CtecirWriter()
{
    return WriteCtecir;
}
