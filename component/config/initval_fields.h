// Field descriptors of INIT_VAL: one table shared by the defaults, the load check,
// the applier and the KEY=value API. Each field is described once: its parameter
// key (or a lower-case name for fields without one), page, record offset, width
// and kind, factory default, load-check rules and, later, its apply rule.
#pragma once
#include "initval.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum INI_KIND : uint8_t
{
    INI_K_U8,
    INI_K_U16,
    INI_K_U32,
    INI_K_I16,
    INI_K_I32,
    INI_K_IPV4,   // uint32, first octet in the top byte; shown dotted
    INI_K_DOUBLE,
    INI_K_TEXT,   // NUL-terminated char[size]
    INI_K_BYTES,  // raw bytes, shown as hexadecimal
    INI_K_DIGITS, // one small number per byte, shown as decimal digits ("%d" each, no separator)
    INI_K_MAC,    // six bytes, shown as aa:bb:cc:dd:ee:ff
};

// One load-check step: when the condition holds, the field takes the default
// (to_default) or the given value.
enum INI_CHECK_OP : uint8_t
{
    INI_CK_NONE,
    INI_CK_MAX,     // v > a
    INI_CK_ZERO,    // v == 0
    INI_CK_NONZERO, // v != 0
    INI_CK_SET,     // always
    INI_CK_OUTSIDE, // v < a || v > b
    INI_CK_GAP,     // (a <= v && v <= b) || v > c
    INI_CK_PORT,    // v != a && v <= 1024 (neither the standard port nor above 1024)
    INI_CK_BELOW,   // v < a
};

struct INI_CHECK
{
    INI_CHECK_OP op = INI_CK_NONE;
    int64_t a = 0, b = 0, c = 0;
    bool to_default = true;
    int64_t value = 0;
};

enum INI_FIELD_FLAGS : uint32_t
{
    INI_F_INTERNAL = 1u << 0, // no parameter key: only tools and the settings module use the name
    INI_F_SECRET = 1u << 1,   // password: never logged; tools mask it unless asked
    INI_F_AREA = 1u << 2,     // an area that contains other described fields
    INI_F_HOST = 1u << 3,     // names a server: empty, a host name or an address (checked when changed)
};

struct INI_FIELD
{
    std::string name;
    uint8_t page = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    INI_KIND kind = INI_K_U8;
    uint32_t flags = 0;
    // Factory default before the model patches: integers in def_int, doubles in
    // def_dbl, texts and byte patterns in def_bytes (a byte pattern shorter than
    // the field is repeated; empty means zeros).
    int64_t def_int = 0;
    double def_dbl = 0.0;
    std::string def_bytes;
    INI_CHECK check[2];
    // Range the applier accepts (has_range) and its apply rule: filled in by the
    // applier's table; 0 means none yet.
    bool has_range = false;
    int64_t min = 0, max = 0;
    uint32_t apply = 0;
};

// The table, in record order.
const std::vector<INI_FIELD> &INI_Fields();
// By name (exact match); nullptr when unknown.
const INI_FIELD *INI_FindField(std::string_view name);

// Integer value of an integer field (IPv4 included); 0 for other kinds.
int64_t INI_GetInt(const INIT_VAL *rec, const INI_FIELD &f);
// Stores v into an integer field, truncated to its width.
void INI_SetInt(INIT_VAL *rec, const INI_FIELD &f, int64_t v);
double INI_GetDouble(const INIT_VAL *rec, const INI_FIELD &f);

// Text form of the field as the tools print it (texts escaped: \\, \n, \xHH).
std::string INI_FormatField(const INIT_VAL *rec, const INI_FIELD &f, bool show_secret = true);
// Parses text into the field; 0, or -1 (record unchanged) when the value is
// malformed, does not fit the field's width or is too long for its text.
int INI_ParseField(INIT_VAL *rec, const INI_FIELD &f, std::string_view text);

// What the load-check steps found: every field whose stored value was outside
// its rule (steps that always set a value do not count), and per page the
// number of fields with rules and of those outside them.
struct INI_CHECK_REPORT
{
    struct Hit
    {
        const INI_FIELD *field;
        int64_t stored, loaded;
    };
    std::vector<Hit> hits;
    int checked[16] = {};
    int failed[16] = {};
};

// Applies every descriptor's load-check steps to rec (defaults from def) and
// terminates every text field in its last byte; fills report when given. The
// checks that need more than one field are in INI_ValidCheck.
void INI_ApplyFieldChecks(INIT_VAL *rec, const INIT_VAL *def, INI_CHECK_REPORT *report = nullptr);
// True when the report shows a record whose pages fail their rules wholesale
// (random bytes rather than settings): at least half of the pages that have
// rules for four or more fields have half or more of those fields outside them.
bool INI_RecordIsGarbage(const INI_CHECK_REPORT &report);

// The service ports of the network page. RTSP over HTTP listens on the HTTP
// port + 1; 64988 is reserved.
enum INI_SERVICE : uint8_t
{
    INI_SVC_HTTP,
    INI_SVC_RTSP,
    INI_SVC_HTTPS,
    INI_SVC_SSH,
    INI_SVC_BASE,
    INI_SVC_COUNT
};
constexpr uint32_t INI_RESERVED_PORT = 64988;
// The port field of a service.
const INI_FIELD &INI_ServicePortField(INI_SERVICE svc);
// True when port can serve svc beside the other service ports of rec: 1-65535,
// not the reserved port, and distinct from every other service port (for HTTP
// both the port and the port + 1).
bool INI_ServicePortFree(const INIT_VAL *rec, INI_SERVICE svc, uint32_t port);
// The value the field's load-check steps leave of v (defaults from def); v itself
// for fields without steps. The applier takes only values that this keeps, so a
// value it stores is still there after the next start.
int64_t INI_CheckedValue(const INI_FIELD &f, int64_t v, const INIT_VAL *def);
