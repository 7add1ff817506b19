// SDP parser of the kvlink client library: turns a DESCRIBE answer into a
// description with one stream record per video or audio section.
//
// Every value is copied with its length checked: a line whose value does not
// fit the parser's work buffer (KVLINK_SDP_LINE_MAX) is refused with an error
// and its field stays empty; a parameter set that does not fit its 256-byte
// buffer is refused the same way, never cut short or padded with old bytes.
#include "kvlink.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Largest decoded size of one sprop parameter set; larger sets are refused.
constexpr int kMaxSetSize = 256;

struct Codec {
    const char *name;
    int code;
};
// sdp_parse_stream_helper searches these in order and takes the first entry that the parsed name
// is a prefix of. So "MP4" yields KVLINK_SUB_MP4V_ES, because that entry comes before MP4A-LATM.
constexpr Codec kCodecs[] = {
    {"H264", KVLINK_SUB_H264},         {"mpeg4-generic", KVLINK_SUB_MPEG4_GENERIC},
    {"MP4V-ES", KVLINK_SUB_MP4V_ES},   {"MP4A-LATM", KVLINK_SUB_MP4A_LATM},
    {"QCELP", KVLINK_SUB_QCELP},       {"EVRC", KVLINK_SUB_EVRC},
    {"H263-1998", KVLINK_SUB_H263_1998}, {"MJPEG", KVLINK_SUB_MJPEG},
    {"AMR", KVLINK_SUB_AMR},           {"L16", KVLINK_SUB_L16},
    {"PCMU-WB", KVLINK_SUB_PCMU_WB},   {"PCMA", KVLINK_SUB_PCMA},
};

// End of the line that starts at p: the "\n" or the terminating NUL.
const char *line_end(const char *p)
{
    const char *e = strchr(p, '\n');
    return e ? e : p + strlen(p);
}

// Gives the start of the following line, or the terminating NUL on the last line, so loops over
// lines end on *p == 0.
const char *next_line(const char *p)
{
    const char *e = line_end(p);
    return *e ? e + 1 : e;
}

bool starts_with_ci(const char *line, const char *prefix)
{
    return strncasecmp(line, prefix, strlen(prefix)) == 0;
}

// *size_out is written only on success; set_text resets it to 0 on failure.
char *dup_text(const char *s, int *size_out)
{
    size_t n = strlen(s);
    char *d = static_cast<char *>(malloc(n + 1));
    if (d) {
        memcpy(d, s, n + 1);
        if (size_out)
            *size_out = static_cast<int>(n);
    }
    return d;
}

// Frees the old value first, so when an attribute appears twice the later line wins.
void set_text(char **field, int *size, const char *value)
{
    free(*field);
    *field = dup_text(value, size);
    if (!*field && size)
        *size = 0;
}

// Value of an SDP line into the work buffer; an over-long value is refused
// with an error (result -1) and the caller leaves its field empty.
int line_value(const char *line, const char *prefix, char *value)
{
    // Both 0 (no match or empty value) and -1 fail the callers' > 0 tests, so parsing moves on to
    // the next prefix.
    int n = sdp_line_value(line, prefix, value, KVLINK_SDP_LINE_MAX);
    if (n < 0)
        rtsp_debug(RTSP_LOG_ERROR, "SDP: value of '%.40s' longer than %d bytes refused\n", prefix,
                   KVLINK_SDP_LINE_MAX - 1);
    return n;
}

// Decimal number at p (after spaces), bounded to int.
int read_int(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    long v = 0;
    bool any = false;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p - '0');
        // An overflowing number gives 0, as does text with no digits, so 0 also means absent.
        // Reading stops at the first non-digit, so "90000/2" reads as 90000.
        if (v > INT_MAX)
            return 0;
        any = true;
        p++;
    }
    return any ? static_cast<int>(v) : 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "config=" hexadecimal text of an fmtp value up to ";": its bytes, or none
// for an odd digit count.
void parse_hex_config(psdp_stream_t s, const char *cfg)
{
    const char *p = cfg;
    size_t digits = 0;
    // Counting stops at ';' or the first non-hex character. Example: "1190;..." has 4 digits and
    // gives the bytes 0x11 0x90. An odd count, or no digits, leaves any earlier config untouched.
    while (p[digits] && p[digits] != ';' && hex_digit(p[digits]) >= 0)
        digits++;
    if (digits == 0 || digits % 2)
        return;
    auto *bytes = static_cast<unsigned char *>(malloc(digits / 2));
    if (!bytes)
        return;
    for (size_t i = 0; i < digits / 2; i++)
        bytes[i] = static_cast<unsigned char>(hex_digit(p[2 * i]) << 4 | hex_digit(p[2 * i + 1]));
    free(s->config);
    s->config = bytes;
    s->config_size = static_cast<int>(digits / 2);
}

// Shared by the streams of one parse: each a=control line takes the next stream_id, starting at 1.
struct ParseState {
    int control_count = 0;
};

// Parses one media section starting at *cursor, taking only m=video and m=audio. Any other line
// returns nullptr with the cursor unmoved, so the caller must step past it. On success the cursor
// is left at the next line starting with 'm', or at the end.
psdp_stream_t parse_stream(char **cursor, ParseState &st)
{
    const char *line = *cursor;
    int mediatype;
    if (strncmp(line, "m=video", 7) == 0)
        mediatype = 0;
    else if (strncmp(line, "m=audio", 7) == 0)
        mediatype = 1;
    else
        return nullptr;
    auto *s = static_cast<psdp_stream_t>(calloc(1, sizeof(sdp_stream_t)));
    char *value = static_cast<char *>(malloc(KVLINK_SDP_LINE_MAX));
    if (!s || !value) {
        free(s);
        free(value);
        return nullptr;
    }
    s->mediatype = mediatype;
    s->sub_type = -1;
    const char *eol = line_end(line);
    const char *avp = strstr(line, "RTP/AVP");
    // The payload type is the number after the transport token, so "RTP/AVP 96" and "RTP/AVP/TCP
    // 96" both give 96. Without RTP/AVP it stays 0.
    if (avp && avp < eol) {
        const char *p = avp + 7;
        while (p < eol && *p != ' ')
            p++; // "RTP/AVP/TCP"
        s->payload_type = read_int(p);
    }
    // Static audio types get their codec and rate without an rtpmap: "m=audio 0 RTP/AVP 8" gives
    // KVLINK_SUB_PCMA at 8000.
    if (mediatype == 1 && (s->payload_type == 0 || s->payload_type == 8)) {
        s->sub_type = s->payload_type == 0 ? KVLINK_SUB_PCMU_WB : KVLINK_SUB_PCMA;
        s->rate = 8000;
    }
    bool mjpeg = false;
    const char *p = next_line(line);
    // The section ends at any line starting with 'm', normally the next m= line.
    while (*p && *p != 'm') {
        if (line_value(p, "a=control:", value) > 0) {
            // a=control and a=StreamName both write stream_name, so whichever comes last is kept;
            // only a=control advances stream_id.
            s->stream_id = ++st.control_count;
            set_text(&s->stream_name, &s->stream_name_size, value);
        } else if (line_value(p, "a=StreamName:", value) > 0) {
            set_text(&s->stream_name, &s->stream_name_size, value);
        } else if (line_value(p, "a=mimetype:", value) > 0) {
            set_text(&s->mime_type, &s->mime_type_size, value);
        } else if (line_value(p, "a=fmtp:", value) > 0) {
            set_text(&s->mlti_data, &s->mlti_data_size, value);
            sdp_parse_stream_helper2(s, value);
        } else if (line_value(p, "a=rtpmap:", value) > 0) {
            set_text(&s->rtpmap, &s->rtpmap_size, value);
            const char *slash = strchr(value, '/');
            // The rate is the number after the first '/': "96 H264/90000" gives 90000, and no
            // slash gives 0.
            s->rate = slash ? read_int(slash + 1) : 0;
            // an unknown name keeps the code of a static payload type (0 and 8)
            int code = sdp_parse_stream_helper(value);
            if (code != -1 || !(mediatype == 1 && (s->payload_type == 0 || s->payload_type == 8)))
                s->sub_type = code;
        } else if (starts_with_ci(p, "i=Video")) {
            const char *e = line_end(p);
            std::string l(p, static_cast<size_t>(e - p));
            // The i= prefix test ignores case, but this search for MJPEG does not.
            if (l.find("MJPEG") != std::string::npos)
                mjpeg = true;
        }
        p = next_line(p);
    }
    // An MJPEG i= line takes effect only when no rtpmap was given. The stream then gets a made-up
    // rtpmap, the MJPEG code and a 90000 rate.
    if (mjpeg && !s->rtpmap) {
        s->sub_type = KVLINK_SUB_MJPEG;
        s->rate = 90000;
        set_text(&s->rtpmap, &s->rtpmap_size, "26 JPEG/90000");
    }
    // Runs after all lines so that the final rate and the rtpmap channel count are used.
    if (s->sub_type == KVLINK_SUB_MP4A_LATM)
        sdp_parse_stream_helper3(s);
    // Keeps the section's raw text, from its m= line up to the next section.
    size_t len = static_cast<size_t>(p - line);
    s->sdp = static_cast<char *>(malloc(len + 1));
    if (s->sdp) {
        memcpy(s->sdp, line, len);
        s->sdp[len] = 0;
        s->sdp_size = static_cast<int>(len);
    }
    free(value);
    *cursor = const_cast<char *>(p);
    return s;
}

void append_option(std::string &opts, const char *value)
{
    opts += "a=";
    opts += value;
    opts += "\n";
}

// Base64-decodes value into a new string. cap holds the decoded bytes plus the NUL; for example, 8
// characters give cap 10 for at most 6 bytes. A failed decode yields an empty string, not nullptr.
char *decode_text(const char *value)
{
    size_t n = strlen(value);
    size_t cap = n / 4 * 3 + 4;
    char *out = static_cast<char *>(malloc(cap));
    if (!out)
        return nullptr;
    int r = Decode64_2(out, static_cast<int>(cap - 1), value, static_cast<int>(n));
    if (r < 0 || static_cast<size_t>(r) >= cap)
        r = 0;
    out[r] = 0;
    return out;
}

// Returns the end of an a=range value in milliseconds, rounded: "npt=0-123.4" gives 123400. No
// dash, no digit after it (as in "npt=0-"), or a non-finite or overlarge value gives 0.
long parse_duration(const char *value)
{
    const char *dash = strchr(value, '-');
    if (!dash)
        return 0;
    const char *p = dash + 1;
    while (*p == ' ')
        p++;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 0;
    double v = strtod(p, nullptr);
    if (!std::isfinite(v) || v < 0 || v * 1000.0 > static_cast<double>(LONG_MAX / 2))
        return 0;
    return static_cast<long>(v * 1000.0 + 0.5);
}

} // namespace

// Matches the prefix without regard to case. The value drops a trailing CR, and a leading quote
// together with its closing one: a=control:"track1" gives track1, length 6. Returns 0 for no match
// or an empty value, and -1 when the value needs value_size bytes or more; value is an empty
// string in both cases.
extern "C" int sdp_line_value(const char *line, const char *prefix, char *value, int value_size)
{
    if (!line || !prefix || !value || value_size <= 0)
        return 0;
    value[0] = 0;
    size_t plen = strlen(prefix);
    const char *e = line_end(line);
    if (static_cast<size_t>(e - line) < plen || strncasecmp(line, prefix, plen) != 0)
        return 0;
    const char *b = line + plen;
    if (e > b && e[-1] == '\r')
        e--;
    if (e > b && *b == '"') {
        b++;
        if (e > b && e[-1] == '"')
            e--;
    }
    size_t n = static_cast<size_t>(e - b);
    if (n == 0)
        return 0;
    if (n >= static_cast<size_t>(value_size))
        return -1;
    memcpy(value, b, n);
    value[n] = 0;
    return static_cast<int>(n);
}

// The key is matched without case, and the separator with case anywhere after the key. Returns a
// pointer into text just past the separator and any spaces, not a copy. For "Session:
// 1234;timeout=60" with "Session" and ":" it points at "1234".
extern "C" char *rtsp_search_in_answer(char *text, const char *key, const char *separator)
{
    if (!text || !key || !separator)
        return nullptr;
    char *k = strcasestr(text, key);
    if (!k)
        return nullptr;
    char *s = strstr(k + strlen(key), separator);
    if (!s)
        return nullptr;
    s += strlen(separator);
    while (*s == ' ')
        s++;
    return s;
}

// The name runs from after the first space to the '/': "96 H264/90000" gives KVLINK_SUB_H264. A
// name starting with a digit, or a missing space or slash, gives -1.
extern "C" int sdp_parse_stream_helper(const char *rtpmap)
{
    if (!rtpmap)
        return -1;
    const char *sp = strchr(rtpmap, ' ');
    if (!sp)
        return -1;
    const char *name = sp + 1;
    const char *slash = strchr(name, '/');
    if (!slash || isdigit(static_cast<unsigned char>(*name)))
        return -1;
    // compared over the parsed name's own length: "PCMU" names "PCMU-WB"
    size_t n = static_cast<size_t>(slash - name);
    if (n == 0)
        return -1;
    for (const Codec &c : kCodecs)
        if (strlen(c.name) >= n && strncasecmp(name, c.name, n) == 0)
            return c.code;
    return -1;
}

// Decodes each comma-separated set up to ';' or the end and writes it after a four-byte 0 0 0 1
// start code. Example: sets of 10 and 4 bytes give 4+10+4+4 = 22. Returns that total, 0 when the
// parameter is absent, and -1 when out is too small or a set is too long. Empty sets are skipped.
extern "C" int get_sprop_parameter_sets(const char *fmtp, unsigned char *out, int out_size)
{
    if (!fmtp || !out || out_size < 0)
        return -1;
    const char *p = strcasestr(fmtp, "sprop-parameter-sets=");
    if (!p)
        return 0;
    p += strlen("sprop-parameter-sets=");
    int o = 0;
    while (*p && *p != ';') {
        const char *e = p;
        while (*e && *e != ',' && *e != ';')
            e++;
        if (e > p) {
            char set[kMaxSetSize];
            int n = Decode64_2(set, kMaxSetSize, p, static_cast<int>(e - p));
            if (n > kMaxSetSize) {
                rtsp_debug(RTSP_LOG_ERROR, "SDP: parameter set longer than %d bytes refused\n", kMaxSetSize);
                return -1;
            }
            if (n > 0) {
                if (o + 4 + n > out_size)
                    return -1;
                static const unsigned char sc[4] = {0, 0, 0, 1};
                memcpy(out + o, sc, 4);
                memcpy(out + o + 4, set, static_cast<size_t>(n));
                o += 4 + n;
            }
        }
        p = *e == ',' ? e + 1 : e;
    }
    return o;
}

extern "C" int sdp_parse_stream_helper2(psdp_stream_t s, const char *fmtp)
{
    if (!s || !fmtp)
        return -1;
    const char *cfg = strcasestr(fmtp, "config=");
    // "config=" must be a parameter of its own, not the tail of another name
    while (cfg && cfg != fmtp && cfg[-1] != ';' && cfg[-1] != ' ')
        cfg = strcasestr(cfg + 7, "config=");
    if (cfg) {
        parse_hex_config(s, cfg + 7);
        return s->config_size;
    }
    size_t cap = strlen(fmtp); // decoded sets plus start codes never exceed the text
    if (!strcasestr(fmtp, "sprop-parameter-sets="))
        return 0;
    auto *out = static_cast<unsigned char *>(malloc(cap + 4));
    if (!out)
        return -1;
    int n = get_sprop_parameter_sets(fmtp, out, static_cast<int>(cap + 4));
    if (n <= 0) {
        free(out);
        return n;
    }
    // An earlier config is replaced only when decoding produced bytes.
    free(s->config);
    s->config = out;
    s->config_size = n;
    return n;
}

// Builds two config bytes from the rate's index in AdtsRates and the channel count. For index 3
// and 2 channels, cfg[0] = 0x10|1 = 0x11 and cfg[1] = 0x80|0x10 = 0x90. A rate not in the table
// gives index 16. An rtpmap with no second '/' keeps 2 channels, and channels are masked to four
// bits.
extern "C" int sdp_parse_stream_helper3(psdp_stream_t s)
{
    if (!s)
        return -1;
    int index = 16;
    for (int i = 0; i < 16; i++)
        if (AdtsRates[i] && AdtsRates[i] == s->rate) {
            index = i;
            break;
        }
    int channels = 2;
    if (s->rtpmap) {
        const char *a = strchr(s->rtpmap, '/');
        const char *b = a ? strchr(a + 1, '/') : nullptr;
        if (b)
            channels = read_int(b + 1);
    }
    auto *cfg = static_cast<unsigned char *>(malloc(2));
    if (!cfg)
        return -1;
    cfg[0] = static_cast<unsigned char>(0x10 | index >> 1);
    cfg[1] = static_cast<unsigned char>((index & 1) << 7 | (channels & 0x0F) << 3);
    free(s->config);
    s->config = cfg;
    s->config_size = 2;
    return 2;
}

// Uses a fresh ParseState on every call, so any stream_id given here starts from 1.
extern "C" psdp_stream_t sdp_parse_stream(char **cursor)
{
    if (!cursor || !*cursor)
        return nullptr;
    ParseState st;
    return parse_stream(cursor, st);
}

extern "C" void sdp_stream_free(psdp_stream_t s)
{
    if (!s)
        return;
    free(s->rtpmap);
    free(s->config);
    free(s->stream_name);
    free(s->mime_type);
    free(s->mlti_data);
    free(s->sdp);
    free(s);
}

// Frees only stream_count streams; the array must hold that many.
extern "C" void sdp_desc_free(psdp_desc_t d)
{
    if (!d)
        return;
    for (int i = 0; d->stream && i < d->stream_count; i++)
        sdp_stream_free(d->stream[i]);
    free(d->stream);
    free(d->email);
    free(d->phone);
    free(d->title);
    free(d->author);
    free(d->copyright);
    free(d->common_sdp_options);
    free(d);
}

extern "C" psdp_desc_t sdp_desc_parse(char *text)
{
    if (!text)
        return nullptr;
    auto *d = static_cast<psdp_desc_t>(calloc(1, sizeof(sdp_desc_t)));
    char *value = static_cast<char *>(malloc(KVLINK_SDP_LINE_MAX));
    psdp_stream_t streams[KVLINK_MAX_STREAMS];
    if (!d || !value) {
        free(d);
        free(value);
        return nullptr;
    }
    rtsp_log_multiline(RTSP_LOG_DEBUG + 1, "SDP", text, 0);
    ParseState st;
    int kept = 0;
    bool in_media = false;
    bool failed = false;
    std::string options;
    char *p = text;
    while (*p && !failed) {
        if (strncmp(p, "m=", 2) == 0) {
            in_media = true;
            char *before = p;
            psdp_stream_t s = parse_stream(&p, st);
            if (!s) {
                // parse_stream left p unmoved, so stepping one line here keeps the loop from
                // retrying the same line forever.
                p = const_cast<char *>(next_line(before));
                continue;
            }
            if (kept < KVLINK_MAX_STREAMS)
                streams[kept++] = s;
            else
                sdp_stream_free(s);
            continue;
        }
        if (line_value(p, "a=range:", value) > 0) {
            d->duration = parse_duration(value);
        } else if (line_value(p, "a=Title:", value) > 0) {
            free(d->title);
            d->title = decode_text(value);
        } else if (line_value(p, "a=Author:", value) > 0) {
            free(d->author);
            d->author = decode_text(value);
        } else if (line_value(p, "a=Copyright:", value) > 0) {
            free(d->copyright);
            d->copyright = decode_text(value);
        } else if (line_value(p, "a=StreamCount:", value) > 0) {
            d->stream_count = read_int(value);
        }
        if (!in_media && line_value(p, "a=", value) > 0)
            append_option(options, value);
        p = const_cast<char *>(next_line(p));
    }
    free(value);
    // The number read from a=StreamCount is overwritten by the count of streams actually kept.
    d->stream_count = kept;
    if (kept) {
        d->stream = static_cast<psdp_stream_t *>(calloc(static_cast<size_t>(kept), sizeof(psdp_stream_t)));
        // Without the array, the kept streams are freed and a description with no streams is still
        // returned.
        if (!d->stream) {
            for (int i = 0; i < kept; i++)
                sdp_stream_free(streams[i]);
            d->stream_count = 0;
        } else {
            memcpy(d->stream, streams, sizeof(psdp_stream_t) * static_cast<size_t>(kept));
        }
    }
    if (!options.empty())
        d->common_sdp_options = dup_text(options.c_str(), nullptr);
    return d;
}

namespace {
// Copies size elements and adds a zero element. A null source leaves *dst null and counts as
// success; only a failed allocation returns false. *dst is cleared first, so it never keeps a
// pointer taken from the copied struct.
template <typename T> bool dup_bytes(T **dst, const T *src, int size)
{
    *dst = nullptr;
    if (!src)
        return true;
    size_t n = static_cast<size_t>(size < 0 ? 0 : size) + 1;
    *dst = static_cast<T *>(malloc(n * sizeof(T)));
    if (!*dst)
        return false;
    memcpy(*dst, src, (n - 1) * sizeof(T));
    (*dst)[n - 1] = 0;
    return true;
}
char *dup_opt(const char *s)
{
    return s ? dup_text(s, nullptr) : nullptr;
}
} // namespace

extern "C" psdp_stream_t sdp_stream_dup(const psdp_stream_t s)
{
    if (!s)
        return nullptr;
    auto *c = static_cast<psdp_stream_t>(calloc(1, sizeof(sdp_stream_t)));
    if (!c)
        return nullptr;
    *c = *s;
    // c starts as a field-by-field copy of s, so each pointer still belongs to s until dup_bytes
    // replaces it. Using & instead of && runs every dup_bytes even after a failure, so
    // sdp_stream_free(c) never frees a buffer of s.
    bool ok = dup_bytes(&c->rtpmap, s->rtpmap, s->rtpmap_size) & dup_bytes(&c->config, s->config, s->config_size) &
              dup_bytes(&c->stream_name, s->stream_name, s->stream_name_size) &
              dup_bytes(&c->mime_type, s->mime_type, s->mime_type_size) &
              dup_bytes(&c->mlti_data, s->mlti_data, s->mlti_data_size) & dup_bytes(&c->sdp, s->sdp, s->sdp_size);
    if (!ok) {
        sdp_stream_free(c);
        return nullptr;
    }
    return c;
}

extern "C" psdp_desc_t sdp_desc_dup(const psdp_desc_t d)
{
    if (!d)
        return nullptr;
    auto *c = static_cast<psdp_desc_t>(calloc(1, sizeof(sdp_desc_t)));
    if (!c)
        return nullptr;
    c->duration = d->duration;
    c->email = dup_opt(d->email);
    c->phone = dup_opt(d->phone);
    c->title = dup_opt(d->title);
    c->author = dup_opt(d->author);
    c->copyright = dup_opt(d->copyright);
    c->common_sdp_options = dup_opt(d->common_sdp_options);
    if (d->stream_count > 0 && d->stream) {
        c->stream = static_cast<psdp_stream_t *>(calloc(static_cast<size_t>(d->stream_count), sizeof(psdp_stream_t)));
        if (!c->stream) {
            sdp_desc_free(c);
            return nullptr;
        }
        // stream_count is set before the streams are filled, so sdp_desc_free on a failure frees
        // those copied so far. The rest are still null from calloc, and sdp_stream_free ignores
        // null.
        c->stream_count = d->stream_count;
        for (int i = 0; i < d->stream_count; i++)
            if (!(c->stream[i] = sdp_stream_dup(d->stream[i]))) {
                sdp_desc_free(c);
                return nullptr;
            }
    }
    return c;
}
