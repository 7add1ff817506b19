// The key table of the parameter API. Plain keys come from the settings
// record's field table (initval_fields); computed and live keys, the few
// fields that read with their own format, and the key families (names with a
// number in them) are added here. Readers and writers use the same table.
#include "webapi.h"

#include "email_notify.h"
#include "initval_fields.h"
#include "model_property.h"
#include "qx_etc.h"
#include "qx_log.h"
#include "QX_NET_Export.h"
#include "QX_VIO_Export.h"
#include "devroot.h"
#include "resolution.h"
#include "system_state.h"
#include "thermal/thermal_device.h"
#include "thermal/thermal_image.h"
#include "userman.h"
#include "webapi_write.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
// Views the settings record as raw bytes so every field is reached by its byte offset from the
// field table.
const uint8_t *Bytes(const INIT_VAL *rec)
{
    return reinterpret_cast<const uint8_t *>(rec);
}

// Copies sizeof(T) bytes at the offset into a local, so a field that is not aligned for T still
// reads correctly. The caller must keep off + sizeof(T) inside the record.
template <typename T> T Load(const INIT_VAL *rec, uint32_t off)
{
    T v;
    std::memcpy(&v, Bytes(rec) + off, sizeof v);
    return v;
}

// The format attribute lets the compiler check each call's arguments against its format string.
void Line(WEBAPI_Reply &reply, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Line(WEBAPI_Reply &reply, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole text would have had, so n can be larger than the
    // buffer.
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // On a formatting error no line is added at all.
    if (n < 0)
        return;
    // Text longer than 1023 characters is cut to what the buffer holds, and the cut text loses its
    // trailing newline. For example, n = 1500 adds only 1023 bytes.
    reply.Add(std::string_view(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)));
}

// A text value as it goes into a KEY=value line: '%' and control characters
// are written as %XX (what the query decoder reads back), so a stored text can
// never add lines of its own.
std::string EscapeValue(const char *text, size_t max)
{
    // Reading stops at max bytes or at the first NUL, whichever comes first. For example, "a%b"
    // followed by a newline becomes "a%25b%0A".
    std::string s;
    for (size_t i = 0; i < max && text[i]; ++i)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%' || c < 0x20 || c == 0x7f)
        {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            s += hex;
        }
        else
            s.push_back(static_cast<char>(c));
    }
    return s;
}

// ---- renderers of plain fields ---------------------------------------------------
void RenderInt(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // The field kind picks the width and signedness. U8 reads one byte, U16 and I16 read two bytes
    // zero- or sign-extended, and every other kind reads a signed 32-bit value.
    long v = 0;
    switch (k.kind)
    {
    case INI_K_U8: v = Bytes(rec)[k.offset]; break;
    case INI_K_U16: v = Load<uint16_t>(rec, k.offset); break;
    case INI_K_I16: v = Load<int16_t>(rec, k.offset); break;
    default: v = Load<int32_t>(rec, k.offset); break; // 32-bit fields read as int
    }
    Line(r, "%.*s=%ld\n", static_cast<int>(n.size()), n.data(), v);
}

void RenderText(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // A secret field still answers with its key, but the value is always empty, so the stored text
    // never leaves the device.
    if (k.flags & WEBAPI_K_SECRET)
    {
        r.AddKey(n, "");
        return;
    }
    // k.size bounds the read, so a text field that fills its whole area without a NUL still stops
    // at its end.
    r.AddKey(n, EscapeValue(reinterpret_cast<const char *>(Bytes(rec) + k.offset), k.size));
}

void RenderIpv4(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // The stored value is printed most significant byte first. The field is therefore taken to
    // hold the address in host byte order.
    uint32_t v = Load<uint32_t>(rec, k.offset);
    Line(r, "%.*s=%u.%u.%u.%u\n", static_cast<int>(n.size()), n.data(), v >> 24, (v >> 16) & 255, (v >> 8) & 255,
         v & 255);
}

void RenderDigits(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // Each byte is printed in decimal and the results are joined with no separator. For example,
    // bytes {1, 2, 3} give "123".
    std::string s;
    for (uint32_t i = 0; i < k.size; ++i)
        s += std::to_string(Bytes(rec)[k.offset + i]);
    r.AddKey(n, s);
}

void RenderHex(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    std::string s;
    char hex[3];
    // Each byte becomes two uppercase hex digits, so k.size bytes give 2 * k.size characters.
    for (uint32_t i = 0; i < k.size; ++i)
    {
        std::snprintf(hex, sizeof hex, "%02X", Bytes(rec)[k.offset + i]);
        s += hex;
    }
    r.AddKey(n, s);
}

void RenderMac(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // Exactly six bytes are printed whatever k.size says.
    const uint8_t *m = Bytes(rec) + k.offset;
    Line(r, "%.*s=%02X:%02X:%02X:%02X:%02X:%02X\n", static_cast<int>(n.size()), n.data(), m[0], m[1], m[2], m[3],
         m[4], m[5]);
}

void RenderDouble(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    char fmt[32];
    // Builds a format such as "%.*s=%5.2f\n" from the key's own format, or "%f" if it has none.
    // The key format must therefore take exactly one double.
    std::snprintf(fmt, sizeof fmt, "%%.*s=%s\n", k.format ? k.format : "%f");
    // offset_value is subtracted before printing. For example, a stored 300.15 with offset_value
    // 273.15 and "%5.2f" prints 27.00.
    double v = Load<double>(rec, k.offset) - k.offset_value;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is built at run time, so the nonliteral-format warning is switched off only
    // around this call.
    Line(r, fmt, static_cast<int>(n.size()), n.data(), v);
#pragma GCC diagnostic pop
}

// ---- computed and live keys --------------------------------------------------------
#define NAME static_cast<int>(n.size()), n.data()

void TimeLine(std::string_view n, const uint8_t t[8], int format, WEBAPI_Reply &r)
{
    // Expects bytes in the order seconds, minutes, hours, an unused byte, day, zero-based month,
    // year of century and century. The month gets +1, and century and year print as two two-digit
    // fields that form a four-digit year.
    int sec = t[0], min = t[1], hour = t[2], day = t[4], mon = t[5] + 1, year = t[6], cent = t[7];
    // Format 1 is day/month/year, format 2 is month/day/year, and any other value is
    // year/month/day. The hour is space-padded, not zero-padded.
    if (format == 1)
        Line(r, "%.*s=%02d/%02d/%02d%02d %2d:%02d:%02d\n", NAME, day, mon, cent, year, hour, min, sec);
    else if (format == 2)
        Line(r, "%.*s=%02d/%02d/%02d%02d %2d:%02d:%02d\n", NAME, mon, day, cent, year, hour, min, sec);
    else
        Line(r, "%.*s=%02d%02d/%02d/%02d %2d:%02d:%02d\n", NAME, cent, year, mon, day, hour, min, sec);
}

void RenderStartTime(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // The start time stored in the record is printed in the record's own time format.
    TimeLine(n, rec->SYS_STARTTIME, rec->SYS_TIMEFORMAT, r);
}

void RenderCurrentTime(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    RTC_TIME t{};
    // Reads the live clock. Its first 8 bytes are copied and handed to TimeLine, which reads them
    // in the byte order it expects.
    QX_ETC_RTC_GetTime(&t);
    uint8_t b[8];
    std::memcpy(b, &t, sizeof b);
    TimeLine(n, b, rec->SYS_TIMEFORMAT, r);
}

void RenderModelNameId(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // One extra zeroed byte makes the copy a terminated string even when the stored name fills its
    // field.
    char name[sizeof rec->SYS_MODELNAME + 1] = {};
    std::memcpy(name, rec->SYS_MODELNAME, sizeof rec->SYS_MODELNAME);
    const char *shown = name;
    // When either marker is found, the text shown starts just after the first one matched.
    // Otherwise the whole name is used.
    if (const char *p = std::strstr(name, "YDEK-"))
        shown = p + 5;
    else if (const char *q = std::strstr(name, "QHN-"))
        shown = q + 4;
    // The board ID follows in uppercase hex inside parentheses, for example "NAME=ABC (1A)".
    Line(r, "%.*s=%s (%X)\n", NAME, EscapeValue(shown, sizeof name).c_str(), static_cast<unsigned>(goMainBoardID));
}

// A key whose value is one integer from a function.
struct IntSource
{
    // The key name that FindIntSource matches exactly.
    const char *name;
    // Called on every read, so live entries report the current value, not a stored one.
    long (*fn)();
};

long Zero() { return 0; }
// Each entry either returns a constant or asks the model or video layer for the value at read
// time. BuildTable also turns every entry into a computed key.
const IntSource kIntSources[] = {
    {"SYS_BOARDID", [] { return static_cast<long>(goMainBoardID); }},
    {"SYS_NUMOFVIDEO", [] { return 1L; }},
    {"SYS_NUMOFAUDIO", [] { return 1L; }},
    {"SYS_CHIP_VERSION", Zero},
    {"SYS_IS_USE_AUTO_DETECTION", Zero},
    {"SYS_DDNS_IP_SPECIFIC", Zero},
    {"SYS_EACH_MDTHRESHOLD", Zero},
    {"SYS_GDS_DISABLE",
     [] {
         // A null OEM index yields 0. Only the three listed index strings yield 1.
         const char *oem = get_model_oem_index();
         return static_cast<long>(oem && (!std::strcmp(oem, "660") || !std::strcmp(oem, "670") ||
                                          !std::strcmp(oem, "720")));
     }},
    {"SYS_NOT_SUPPORT_FUNCTION", [] { return static_cast<long>(get_model_not_support_function()); }},
    {"SYS_PTZ_TYPE", [] { return static_cast<long>(get_model_ptz_type()); }},
    {"SYS_MODULE_TYPE", [] { return static_cast<long>(get_model_module_type()); }},
    {"SYS_MODULE_DETAIL", [] { return static_cast<long>(get_model_module_detail()); }},
    {"VID_ALGORITHM", Zero},
    {"VID_MAX_STREAM_OF_ONE_CHANNEL", [] { return 2L; }},
    {"VID_DISPLAY_MODE", [] { return 3L; }},
    {"VID_MAX_RESOLUTION", [] { return static_cast<long>(get_model_max_resolution()); }},
    {"VID_MAX_FPS_OF_3M", [] { return static_cast<long>(get_model_max_fps()); }},
    {"VID_MAX_FPS_OF_2M", [] { return static_cast<long>(get_model_max_fps()); }},
    {"VID_TVS_DISPLAY_RES",
     [] {
         int m = get_model_max_resolution();
         // For example, m = 51 gives 6, m = 24 gives 5, and any value outside both ranges gives 2.
         return (m >= 50 && m <= 52) ? 6L : (m >= 23 && m <= 25) ? 5L : 2L;
     }},
    {"VID_CURENCBITRATE", [] { return static_cast<long>(QX_VIO_GetEncVideoBitRate(0)); }},
    {"VID_CURDECBITRATE", [] { return static_cast<long>(QX_VIO_GetDecVideoBitRate(0)); }},
    {"VID_CURENCFPS", [] { return static_cast<long>(QX_VIO_GetEncVideoFrameCount(0)); }},
    {"VID_CURDECFPS", [] { return static_cast<long>(QX_VIO_GetDecVideoFrameCount(0)); }},
    {"VID_DUALCURENCBITRATE", [] { return static_cast<long>(QX_VIO_GetEncVideoBitRate(1)); }},
    {"VID_DUALCURDECBITRATE", [] { return static_cast<long>(QX_VIO_GetDecVideoBitRate(1)); }},
    {"VID_DUALCURENCFPS", [] { return static_cast<long>(QX_VIO_GetEncVideoFrameCount(1)); }},
    {"VID_DUALCURDECFPS", [] { return static_cast<long>(QX_VIO_GetDecVideoFrameCount(1)); }},
    {"AUD_CURENCBITRATE", [] { return static_cast<long>(QX_VIO_GetEncAudioBitRate(0)); }},
    {"AUD_CURDECBITRATE", [] { return static_cast<long>(QX_VIO_GetDecAudioBitRate(0)); }},
    {"VID_IAD_COMPOSITE", [] { return static_cast<long>(QX_VIO_DetectVideo()); }},
    {"VID_IAD_HDMI", [] { return static_cast<long>(QX_VIO_DetectVideo()); }},
    {"VID_IAD_SDI", [] { return static_cast<long>(QX_VIO_DetectVideo()); }},
    {"VID_IS_VIDEO0_ZOOM_SUPPORT", [] { return static_cast<long>(get_model_video_input_zoom_support(0)); }},
    {"VID_IS_VIDEO1_ZOOM_SUPPORT", [] { return static_cast<long>(get_model_video_input_zoom_support(1)); }},
    {"NET_SUPPORTED_VIDEO_TYPE", [] { return static_cast<long>(get_model_supported_video_type()); }},
    {"NET_HTTP_PORT_FORWARD", [] { return static_cast<long>(static_cast<int32_t>(gInitVal.NET_HTTP_PORT_FORWARD)); }},
    {"NET_RTSP_PORT_FORWARD", [] { return static_cast<long>(static_cast<int32_t>(gInitVal.NET_RTSP_PORT_FORWARD)); }},
};

const IntSource *FindIntSource(std::string_view n)
{
    // This is a linear search by exact name, and the first match wins.
    for (const IntSource &s : kIntSources)
        if (n == s.name)
            return &s;
    return nullptr;
}

void RenderIntSource(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    // The lookup uses the table's key name, not the name as asked. If no source matches, no line
    // is written.
    if (const IntSource *s = FindIntSource(k.name))
        Line(r, "%.*s=%ld\n", NAME, s->fn());
}

void RenderFixedText(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    // k.format holds the fixed text that BuildTable copied from the Computed entry.
    Line(r, "%.*s=%s\n", NAME, k.format);
}

void RenderResList(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    // Only the exact primary name selects the primary list, and every other key using this
    // renderer gets the secondary list. A null result answers with an empty value.
    const char *s = std::strcmp(k.name, "VID_PRIMARY_RES_LIST") == 0 ? get_primary_stream_resolutions_string()
                                                                     : get_secondary_stream_resolutions_string();
    r.AddKey(n, s ? s : "");
}

// Width and visible height of a stream's resolution code.
bool StreamSize(const INIT_VAL *rec, bool secondary, int32_t *w, int32_t *h)
{
    *w = *h = 0;
    // The secondary stream's size comes from the dual-resolution code, and the primary stream's
    // from the main code.
    int32_t code = secondary ? rec->VID_DUALRESOLUTION : rec->VID_RESOLUTION;
    // A positive result is taken as a number of lines to subtract from the height. For example, h
    // = 1088 with cut = 8 gives 1080. Width and height start at 0, so anything the helper leaves
    // unset reads 0.
    int cut = util_get_width_height_from_resolution(w, h, code);
    if (cut > 0)
        *h -= cut;
    // The result is always true.
    return true;
}

void RenderResSize(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    int32_t w, h;
    // A name containing "SECONDARY" selects the dual stream. Among the names that use this
    // renderer, "WIDTH" picks the width and the rest get the height.
    StreamSize(rec, std::strstr(k.name, "SECONDARY") != nullptr, &w, &h);
    Line(r, "%.*s=%d\n", NAME, std::strstr(k.name, "WIDTH") ? w : h);
}

void RenderOverlayRes(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    int32_t w, h;
    // Only the primary stream's size is checked.
    StreamSize(rec, false, &w, &h);
    Line(r, "%.*s=%d\n", NAME, check_is_overlay_resolution(w, h));
}

void RenderAutoDetection(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // The applier keeps no detection result on this hardware: the value is empty either way.
    (void)rec;
    r.AddKey(n, "");
}

void RenderExternalIp(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    // Reads the running record, not rec, so this value is always the live one. This line ends with
    // "\r\n".
    uint32_t v = gInitVal.NET_EXTERNAL_IP;
    Line(r, "%.*s=%u.%u.%u.%u\r\n", NAME, v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

void RenderWifiIp(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    // This value is the address reported for the interface the argument selects, not a stored
    // field.
    uint32_t v = GetMyIPAddress(99);
    Line(r, "%.*s=%u.%u.%u.%u\n", NAME, v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

void RenderFilterRules(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    std::string s(n);
    s += '=';
    // Reads 50 consecutive 12-byte rules. Each holds a 32-bit word that must be nonzero for the
    // rule to show, then 4 address bytes, then a 32-bit number printed after '/'.
    for (int i = 0; i < 50; ++i)
    {
        uint32_t off = static_cast<uint32_t>(offsetof(INIT_VAL, NET_IP_FILTER_RULES)) + 12 * i;
        // A rule whose first word is 0 is skipped, so it leaves no "|" in the output.
        if (Load<int32_t>(rec, off) == 0)
            continue;
        struct in_addr a;
        // The address bytes are copied as they are into s_addr, so they are read in network byte
        // order by inet_ntop.
        std::memcpy(&a.s_addr, Bytes(rec) + off + 4, 4);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        s += ip;
        s += '/';
        s += std::to_string(Load<int32_t>(rec, off + 8));
        s += '|';
    }
    // Capped at 1022 characters so that, with the newline, the line is no longer than one written
    // by Line. With no active rules the line is just "NAME=".
    if (s.size() > 1022)
        s.resize(1022);
    s += '\n'; // ended like every other line, so the next key's line stays its own
    r.Add(s);
}

void RenderDhcpInfo(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    FILE *f = DEV_fopen("/tmp/ip_info", "r");
    if (!f)
    {
        LOG_WARN("Unable to open dhcp info file");
        r.AddKey(n, "");
        return;
    }
    std::string out;
    char line[512];
    bool bad = false;
    while (std::fgets(line, sizeof line, f))
    {
        char *eq = std::strchr(line, '=');
        // Lines without '=' and names longer than 32 characters are skipped. A line longer than
        // 511 characters is read by fgets in several pieces.
        if (!eq || eq - line > 32)
            continue;
        std::string name(line, static_cast<size_t>(eq - line));
        std::string value(eq + 1);
        // Only the text up to the first space, tab or line end is kept as the value.
        value = value.substr(0, value.find_first_of(" \t\r\n"));
        out += name + ":" + value + "|";
        // Once the joined text reaches 512 bytes, reading stops and the whole value is dropped.
        // The key is then answered empty with a warning.
        if (out.size() >= 512)
        {
            bad = true;
            break;
        }
    }
    std::fclose(f);
    if (bad)
    {
        LOG_WARN("Invalid dhcp info file");
        out.clear();
    }
    // Names and values come from a file, so they are escaped before they go into the line.
    r.AddKey(n, EscapeValue(out.c_str(), out.size()));
}

void RenderSensorModel(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    uint32_t s = static_cast<uint32_t>(get_model_thermal_sensor());
    // The masks are checked in this order, so a value having the bits of several masks takes the
    // first match. For example, 0x22000003 prints "kmodule_3".
    if ((s & 0x22000000u) == 0x22000000u)
        Line(r, "%.*s=kmodule_%d\n", NAME, static_cast<int>(s - 0x22000000u));
    else if ((s & 0x21000000u) == 0x21000000u)
        Line(r, "%.*s=lepton_%d\n", NAME, static_cast<int>(s - 0x21000000u));
    else if ((s & 0x24000000u) == 0x24000000u)
        Line(r, "%.*s=tiny1C\n", NAME);
    else
        Line(r, "%.*s=unknown\n", NAME);
}

void RenderTbkg(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    uint32_t s = static_cast<uint32_t>(get_model_thermal_sensor());
    double v = Load<double>(rec, k.offset);
    // Only sensors matching this mask have 273.15 subtracted. Every other sensor's value is
    // printed as stored.
    if ((s & 0x21000000u) == 0x21000000u)
        v -= 273.15;
    Line(r, "%.*s=%5.2f\n", NAME, v);
}

double HottestCelsius(bool hottest, int *x, int *y)
{
    // Fills x and y with the position of the hottest or coldest pixel and returns its raw value.
    int v = hottest ? thermal_image_get_max_position(x, y) : thermal_image_get_min_position(x, y);
    int unit = thermal_image_get_thermal_multiply_unit();
    // A unit of zero or less falls back to 100, which also avoids dividing by zero.
    if (unit <= 0)
        unit = 100;
    // For example, a raw value of 30015 with unit 100 gives 300.15 - 273.15 = 27.00.
    return static_cast<double>(v) / unit - 273.15;
}

void RenderTempExtreme(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    int x = 0, y = 0;
    // Only the exact MAX name reads the hottest point. Every other key using this renderer reads
    // the coldest.
    double c = HottestCelsius(std::strcmp(k.name, "NET_THERMAL_TEMP_MAX") == 0, &x, &y);
    Line(r, "%.*s=%d,%d,%.2f\n", NAME, x, y, c);
}

std::string PointText(const INIT_VAL *rec, int i)
{
    const INI_TEMP_POINT &p = rec->NET_THERMAL_TEMP[i];
    uint8_t enable;
    // The byte at offset 5 of the point is its enable flag. memcpy reads it and the two 16-bit
    // coordinates without relying on the struct's alignment.
    std::memcpy(&enable, reinterpret_cast<const uint8_t *>(&p) + 5, 1);
    if (!enable)
        return "Disabled";
    uint16_t x, y;
    std::memcpy(&x, &p, 2);
    std::memcpy(&y, reinterpret_cast<const uint8_t *>(&p) + 2, 2);
    char buf[64];
    // Formats "x,y,temperature" with the temperature read live at that pixel.
    std::snprintf(buf, sizeof buf, "%d,%d,%.2f", x, y, thermal_image_get_temperature(x, y, 1));
    return buf;
}

void RenderPointAll(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    std::string s;
    // All ten points are joined with '&', and a disabled point shows as "Disabled" in its place.
    for (int i = 0; i < 10; ++i)
        s += (i ? "&" : "") + PointText(rec, i);
    r.AddKey(n, s);
}

void RenderPoint(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // The number after the prefix picks the point. For example, "NET_THERMAL_TEMP_P3" picks point
    // 3.
    long idx = WEBAPI_KeyNumber(n.substr(std::strlen("NET_THERMAL_TEMP_P")));
    // An index outside 0 to 9 is logged and answered with no line at all.
    if (idx < 0 || idx > 9)
    {
        LOG_ERR("Something Wrong !!!!  string = %.*s Idx = %ld ", NAME, idx);
        return;
    }
    r.AddKey(n, PointText(rec, static_cast<int>(idx)));
}

void RenderEventStatus(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    // Status 0 answers "noEvent". Any other status reports the current hottest point.
    if (thermal_device_get_event_status() == 0)
    {
        r.AddKey(n, "noEvent");
        return;
    }
    int x = 0, y = 0;
    double c = HottestCelsius(true, &x, &y);
    // The value is written as "Event&temperature&x&y", with the temperature to one decimal place.
    Line(r, "%.*s=Event&%.1f&%d&%d\n", NAME, c, x, y);
}

void RenderColorbar(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    int idx = get_thermal_colorbar_index_by_code(rec->NET_THERMAL_COLORBAR);
    // A negative index, which the code treats as not found, is shown as 0.
    Line(r, "%.*s=%d\n", NAME, idx < 0 ? 0 : idx);
}

void RenderColorbarList(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    const char *s = get_thermal_colorbar_string();
    // A null list answers the literal text "Error".
    r.AddKey(n, s ? s : "Error");
}

void RenderSensorProperty(const WEBAPI_KEY &k, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    // With no sensor property, no line is written.
    if (!p)
        return;
    if (!std::strcmp(k.name, "NET_THERMAL_RES_WIDTH"))
        Line(r, "%.*s=%d\n", NAME, p->width);
    else if (!std::strcmp(k.name, "NET_THERMAL_RES_HEIGHT"))
        Line(r, "%.*s=%d\n", NAME, p->height);
    else
        Line(r, "%.*s=%.1f\n", NAME, p->transfer_factor);
}

void RenderPtzId(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // Joins the low and high bytes. For example, 44 + 256 * 1 = 300. BuildTable leaves out the
    // high field, so only this combined value is readable.
    Line(r, "%.*s=%d\n", NAME, rec->SER_PTZID + 256 * rec->SER_PTZID_HIGH);
}

void RenderCtecir(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // A negative index from the suffix answers no line.
    int idx = WEBAPI_CtecirIndex(n.substr(std::strlen("ETC_CTECIR_ManualStrength")));
    if (idx < 0)
        return;
    // The index is added in bytes, so each entry is one byte after the start of the field.
    uint32_t off = static_cast<uint32_t>(offsetof(INIT_VAL, ETC_CTECIR_ManualStrength)) + static_cast<uint32_t>(idx);
    Line(r, "%.*s=%d\n", NAME, Bytes(rec)[off]);
}

void RenderUserList(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *, WEBAPI_Reply &r)
{
    // The zeroed buffer keeps the list terminated if the user list leaves it short.
    char list[USERMAN_LIST_MAX] = {};
    USERMAN_GetUserList(list);
    r.AddKey(n, EscapeValue(list, sizeof list));
}

// -1 means no test has been sent yet. An atomic is used so a read and a store from different
// threads do not race.
std::atomic<int> gLastEmailResult{-1};

void RenderEmailResult(const WEBAPI_KEY &, std::string_view n, const INIT_VAL *rec, WEBAPI_Reply &r)
{
    // Reading does not send: the line tells the result of the last test that
    // SetParam ETC_EMAILRESULT sent (empty before the first).
    int rc = gLastEmailResult.load();
    if (rc < 0)
    {
        Line(r, "%.*s=\n", NAME);
        return;
    }
    // Language code 2 selects the second set of texts.
    bool ko = rec->SYS_LANGUAGE == 2;
    const char *text;
    switch (rc)
    {
    case 0: text = ko ? "이메일을 성공적으로 보냈습니다." : "E-mail sent successfully."; break;
    case 4: text = ko ? "SMTP 서버 연결을 실패했습니다." : "Failed to connect SMTP server."; break;
    case 5: text = ko ? "인증을 실패했습니다." : "Authentication failed."; break;
    // Codes 6, 7 and 8 share one text. Any other code, including the 99 that WEBAPI_SendTestEmail
    // stores for a negative result, gets the unknown-reason text.
    case 6:
    case 7:
    case 8: text = ko ? "SMTP 서버가 메일을 반송했습니다." : "SMTP server rejected the mail."; break;
    default: text = ko ? "알 수 없는 이유로 전송에 실패했습니다." : "Failed to send for unknown reason."; break;
    }
    Line(r, "%.*s=%s\n", NAME, text);
}

#undef NAME

// ---- the table -------------------------------------------------------------------
struct Table
{
    // Holds every readable and writable key in build order, and WEBAPI_KeyAt indexes into it.
    std::vector<WEBAPI_KEY> keys;
    // Maps a name view to its position in keys. The views point at each key's own name.
    std::unordered_map<std::string_view, size_t> index;
    std::vector<std::string> names; // storage of generated names
};

struct DoubleFormat
{
    const char *name;
    const char *format;
    // Subtracted from the stored value before printing, through the key's offset_value.
    double minus;
};
// A double field is readable only if its name is listed here, with the format and offset it prints
// with.
const DoubleFormat kDoubles[] = {
    {"NET_THERMAL_R", "%7.1f", 0},          {"NET_THERMAL_B", "%5.1f", 0},
    {"NET_THERMAL_F", "%5.1f", 0},          {"NET_THERMAL_O", "%5.1f", 0},
    {"NET_THERMAL_E", "%3.2f", 0},          {"NET_THERMAL_TWIN", "%5.2f", 273.15},
    {"NET_THERMAL_TATM", "%5.2f", 273.15},  {"NET_THERMAL_TREFL", "%5.2f", 273.15},
    {"NET_THERMAL_P1", "%2.5f", 0},         {"NET_THERMAL_P2", "%2.5f", 0},
    {"NET_THERMAL_TAUWIN", "%1.3f", 0},     {"NET_THERMAL_TAUATM", "%1.3f", 0},
    {"NET_THERMAL_GAMMAWIN", "%1.3f", 0},   {"NET_THERMAL_OFFSET", "%.2f", 0},
    {"NET_THERMAL_DUAL_MAX_KELVIN", "%5.2f", 0}, {"NET_THERMAL_DUAL_MIN_KELVIN", "%5.2f", 0},
    {"NET_THERMAL_ALARM_LOWER_RANGE", "%.1f", 0}, {"NET_THERMAL_ALARM_UPPER_RANGE", "%.1f", 0},
};

struct Computed
{
    const char *name;
    WEBAPI_RENDER render;
    // Copied into the key's format, and RenderFixedText prints it as the whole value.
    const char *text = nullptr;
};

const Computed kComputed[] = {
    {"SYS_STARTTIME", RenderStartTime},
    {"SYS_CURRENTTIME", RenderCurrentTime},
    {"SYS_MODELNAME_ID", RenderModelNameId},
    {"SYS_CURRENT_TEMP", RenderFixedText, "not spport"},
    {"VID_PRIMARY_RES_LIST", RenderResList},
    {"VID_SECONDARY_RES_LIST", RenderResList},
    {"VID_PRIMARY_RESOLUTION_WIDTH", RenderResSize},
    {"VID_PRIMARY_RESOLUTION_HEIGHT", RenderResSize},
    {"VID_SECONDARY_RESOLUTION_WIDTH", RenderResSize},
    {"VID_SECONDARY_RESOLUTION_HEIGHT", RenderResSize},
    {"VID_IS_OVERLAY_RESOLUTION", RenderOverlayRes},
    {"VID_AUTODETECTION_RESULT", RenderAutoDetection},
    {"NET_EXTERNAL_IP", RenderExternalIp},
    {"NET_WIFIIP", RenderWifiIp},
    {"NET_IP_FILTER_RULES", RenderFilterRules},
    {"NET_DHCP_INFO", RenderDhcpInfo},
    {"NET_CAMERA_MANUFACTURER", RenderFixedText, "ZVR"},
    {"NET_THERMAL_SENSOR_MODEL", RenderSensorModel},
    {"NET_THERMAL_TEMP_MAX", RenderTempExtreme},
    {"NET_THERMAL_TEMP_MIN", RenderTempExtreme},
    {"NET_THERMAL_TEMP_P_ALL", RenderPointAll},
    {"NET_THERMAL_COLORBAR", RenderColorbar},
    {"NET_THERMAL_COLORBAR_LIST", RenderColorbarList},
    {"NET_THERMAL_RES_WIDTH", RenderSensorProperty},
    {"NET_THERMAL_RES_HEIGHT", RenderSensorProperty},
    {"NET_THERMAL_IF_VERSION", RenderSensorProperty},
    {"SER_PTZID", RenderPtzId},
    {"ETC_EMAILRESULT", RenderEmailResult},
    {"USR_LIST", RenderUserList},
};

// Families: a name that begins with the prefix (and, where given, a digit).
struct Family
{
    const char *prefix;
    WEBAPI_RENDER render; // nullptr: the name is looked up as prefix + one digit
    // When true, the character after the prefix must be a digit, and only that one digit joins the
    // prefix in the lookup.
    bool digit;
};
// When a name reaches this table, the families are tried in this order and the first prefix that
// matches decides the result.
const Family kFamilies[] = {
    {"NET_THERMAL_TEMP_P", RenderPoint, false},
    {"NET_THERMAL_EVENT_STATUS", RenderEventStatus, false},
    {"ETC_CTECIR_ManualStrength", RenderCtecir, false},
    {"ETC_MPEGTS_DestinationIP_Ch", nullptr, true},
    {"ETC_MPEGTS_DestinationPORT_Ch", nullptr, true},
    {"ETC_MPEGTS_ENABLE_Ch", nullptr, true},
};

// Plain bytes the field table keeps inside larger internal areas.
struct Alias
{
    const char *name;
    // A byte offset into the record, read as one unsigned byte.
    uint32_t offset;
};
const Alias kAliases[] = {
    {"VID_ROIPos1X", 288}, {"VID_ROIPos1Y", 289}, {"VID_ROIPos1W", 290}, {"VID_ROIPos1H", 291},
    {"VID_ROIPos2X", 292}, {"VID_ROIPos2Y", 293}, {"VID_ROIPos2W", 294}, {"VID_ROIPos2H", 295},
    {"VID_ROIPos3X", 296}, {"VID_ROIPos3Y", 297}, {"VID_ROIPos3W", 298}, {"VID_ROIPos3H", 299},
    {"SER_FanStartTemp", 1812}, {"SER_FanStopTemp", 1813},
};

bool ReadablePrefix(std::string_view n)
{
    // Only the first three characters are compared, so any name shorter than three characters
    // fails.
    static const char *const prefixes[] = {"SYS", "VID", "AUD", "NET", "SER", "EVT", "ETC", "DIS", "USR", "CAM"};
    for (const char *p : prefixes)
        if (n.substr(0, 3) == p)
            return true;
    return false;
}

WEBAPI_RENDER PlainRenderer(const INI_FIELD &f)
{
    // Any kind not listed, including the integer kinds, renders as an integer.
    switch (f.kind)
    {
    case INI_K_TEXT: return RenderText;
    case INI_K_IPV4: return RenderIpv4;
    case INI_K_DIGITS: return RenderDigits;
    case INI_K_BYTES: return RenderHex;
    case INI_K_MAC: return RenderMac;
    case INI_K_DOUBLE: return RenderDouble;
    default: return RenderInt;
    }
}

Table BuildTable()
{
    Table t;
    // Space is reserved only to avoid regrowth. Nothing points into keys until the index is built
    // at the end.
    t.keys.reserve(1200);
    for (const INI_FIELD &f : INI_Fields())
    {
        // Internal fields, fields outside the readable prefixes and the high PTZ byte are left
        // out.
        if ((f.flags & INI_F_INTERNAL) || !ReadablePrefix(f.name) || f.name == "SER_PTZID_HIGH")
            continue;
        WEBAPI_KEY k;
        k.name = f.name.c_str();
        k.render = PlainRenderer(f);
        k.offset = static_cast<int32_t>(f.offset);
        k.size = f.size;
        k.kind = f.kind;
        if (f.flags & INI_F_SECRET)
            k.flags |= WEBAPI_K_SECRET;
        if (f.kind == INI_K_DOUBLE)
        {
            k.render = nullptr; // only the doubles with a known format read
            for (const DoubleFormat &d : kDoubles)
                if (f.name == d.name)
                    k.render = RenderDouble, k.format = d.format, k.offset_value = d.minus;
            // The background temperature uses its own renderer, which decides the Kelvin offset by
            // sensor type.
            if (f.name == "NET_THERMAL_TBKG")
                k.render = RenderTbkg;
            if (!k.render)
                continue;
        }
        t.keys.push_back(k);
    }
    // Aliases are added after the plain fields, so a computed key of the same name can still
    // replace them.
    for (const Alias &a : kAliases)
    {
        WEBAPI_KEY k;
        k.name = a.name;
        k.render = RenderInt;
        k.offset = static_cast<int32_t>(a.offset);
        k.size = 1;
        k.kind = INI_K_U8;
        t.keys.push_back(k);
    }
    // Computed keys replace a plain field of the same name.
    auto replace = [&](const char *name, WEBAPI_RENDER render, const char *text) {
        for (WEBAPI_KEY &k : t.keys)
            if (!std::strcmp(k.name, name))
            {
                k.render = render;
                k.format = text;
                k.flags |= WEBAPI_K_COMPUTED;
                return;
            }
        WEBAPI_KEY k;
        k.name = name;
        k.render = render;
        k.format = text;
        k.flags = WEBAPI_K_COMPUTED;
        t.keys.push_back(k);
    };
    for (const Computed &c : kComputed)
        replace(c.name, c.render, c.text);
    // Integer sources are applied after the computed keys, so on a shared name the integer source
    // wins.
    for (const IntSource &s : kIntSources)
        replace(s.name, RenderIntSource, nullptr);
    // Commands: keys that only write.
    for (size_t i = 0; i < WEBAPI_CommandCount(); ++i)
    {
        const char *name = WEBAPI_CommandName(i);
        bool known = false;
        for (const WEBAPI_KEY &k : t.keys)
            known = known || !std::strcmp(k.name, name);
        if (!known)
        {
            WEBAPI_KEY k;
            k.name = name;
            k.render = nullptr;
            k.flags = WEBAPI_K_COMPUTED;
            t.keys.push_back(k);
        }
    }
    // Writers are assigned only after every key's renderer and flags are final, so each writer is
    // picked from the finished key.
    for (WEBAPI_KEY &k : t.keys)
        k.write = WEBAPI_WriterOf(k);
    for (size_t i = 0; i < t.keys.size(); ++i)
        t.index.emplace(t.keys[i].name, i);
    return t;
}

const Table &Keys()
{
    // Built once, on the first call. A function-local static is initialized only once even when
    // threads call it together.
    static const Table t = BuildTable();
    return t;
}

// Keys of the families (rendered with the name as asked).
const WEBAPI_KEY *FamilyKey(std::string_view name)
{
    // Built once. Only families with a renderer get a key here, and only the CTECIR family gets a
    // writer.
    static const std::vector<WEBAPI_KEY> keys = [] {
        std::vector<WEBAPI_KEY> v;
        for (const Family &f : kFamilies)
            if (f.render)
            {
                WEBAPI_KEY k;
                k.name = f.prefix;
                k.render = f.render;
                k.flags = WEBAPI_K_COMPUTED;
                if (f.render == RenderCtecir)
                    k.write = WEBAPI_CtecirWriter();
                v.push_back(k);
            }
        return v;
    }();
    for (const Family &f : kFamilies)
    {
        size_t len = std::strlen(f.prefix);
        // A name must be longer than the prefix, unless it is a rendered family and the name
        // equals the prefix exactly.
        if (name.size() <= len && !(f.render && name.size() == len))
            continue;
        if (name.substr(0, len) != f.prefix)
            continue;
        if (f.digit)
        {
            // A non-digit after a digit family's prefix ends the search at once, without trying
            // the families after it.
            if (name[len] < '0' || name[len] > '9')
                return nullptr;
            // Only the first digit is looked up. For example, "ETC_MPEGTS_ENABLE_Ch3" finds the
            // table key "ETC_MPEGTS_ENABLE_Ch3", and the renderer then gets the name as asked.
            auto it = Keys().index.find(name.substr(0, len + 1));
            return it == Keys().index.end() ? nullptr : &Keys().keys[it->second];
        }
        for (const WEBAPI_KEY &k : keys)
            if (!std::strcmp(k.name, f.prefix))
                return &k;
    }
    return nullptr;
}
} // namespace

const WEBAPI_KEY *WEBAPI_FindKey(std::string_view name)
{
    // Names longer than 255 characters or without a readable prefix are rejected before any
    // lookup.
    if (name.size() > 255 || !ReadablePrefix(name))
        return nullptr;
    const Table &t = Keys();
    auto it = t.index.find(name);
    // An exact table entry wins over a family. This is how "NET_THERMAL_TEMP_P_ALL" reaches its
    // own renderer instead of the point family.
    if (it != t.index.end())
        return &t.keys[it->second];
    return FamilyKey(name);
}

void addstring_r(WEBAPI_Reply &reply, const char *key, const INIT_VAL *rec)
{
    // The name is bounded at 256 characters, so an unterminated key can be passed. A name of 256
    // characters then fails the length check in WEBAPI_FindKey.
    std::string_view name(key, strnlen(key, 256));
    const WEBAPI_KEY *k = WEBAPI_FindKey(name);
    // Unknown names and write-only keys add nothing to the reply.
    if (!k || !k->render)
        return;
    // A few live keys read the running record whatever record is passed.
    k->render(*k, name, rec, reply);
}

size_t WEBAPI_KeyCount()
{
    return Keys().keys.size();
}

const WEBAPI_KEY &WEBAPI_KeyAt(size_t i)
{
    // There is no bounds check, so i must be less than WEBAPI_KeyCount().
    return Keys().keys[i];
}

int WEBAPI_SendTestEmail()
{
    int rc = EmailTestSend();
    // A negative result is stored as 99, so -1 still means no test was sent and the reader shows
    // the unknown-reason text. The caller still gets the raw code.
    gLastEmailResult.store(rc < 0 ? 99 : rc);
    return rc;
}
