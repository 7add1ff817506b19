// RTSP client library (kvlink): the SDP parser that turns a description into
// stream records.
#include "kvlink.h"

#include "hexdigit.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// The client library's Base64 decoder, built under this prefixed name by the defines in
// kvlink_port.c; callers here treat a result of zero or below as no data.
extern "C" int kvlink_Decode64_2(char *outbuf, int outlen, const char *string, int inlen);

namespace {

// Size of the stream pointer array; a parsed section beyond the tenth is freed at once.
constexpr int kMaxStreams = 10;
// Caps both the debug print of the description and the session attribute text; the cap is checked
// before each append, so that text can pass it by one line.
constexpr int kWorkSize = 3200;

// Sampling rates indexed as written into the LATM configuration; the trailing zeros never match,
// because a rate of 0 is excluded at the lookup.
constexpr int AdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                               16000, 12000, 11025, 8000,  7350,  0,     0,     0};

struct Codec {
    const char *name;
    int code;
};
// Order matters: a name is compared only over its own length, so "H26" matches H264 before
// H263-1998, and "MP4" matches MP4V-ES before MP4A-LATM.
constexpr Codec kCodecs[] = {{"H264", KVLINK_SUB_H264},      {"mpeg4-generic", KVLINK_SUB_AAC},
                             {"MP4V-ES", KVLINK_SUB_MP4V},   {"MP4A-LATM", KVLINK_SUB_LATM},
                             {"QCELP", KVLINK_SUB_QCELP},    {"EVRC", KVLINK_SUB_EVRC},
                             {"H263-1998", KVLINK_SUB_H263}, {"MJPEG", KVLINK_SUB_MJPEG},
                             {"AMR", KVLINK_SUB_AMR},        {"L16", KVLINK_SUB_L16},
                             {"PCMU-WB", KVLINK_SUB_PCMU},   {"PCMA", KVLINK_SUB_PCMA}};

// A heap copy of a text and its size.
void set_text(char **dst, int *size, std::string_view v)
{
    // The old text is freed first, so a repeated attribute replaces the earlier one; on allocation
    // failure the field is null with size 0.
    std::free(*dst);
    *dst = static_cast<char *>(std::malloc(v.size() + 1));
    if (!*dst) {
        *size = 0;
        return;
    }
    std::memcpy(*dst, v.data(), v.size());
    (*dst)[v.size()] = 0;
    *size = static_cast<int>(v.size());
}

bool starts_with_nocase(std::string_view line, std::string_view prefix)
{
    // The length check comes first, so strncasecmp never reads past the line.
    return line.size() >= prefix.size() && strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

// The value of a line that starts with the prefix (quotes around it
// dropped), empty when the line does not match.
std::string_view sdp_line_value(std::string_view line, std::string_view prefix)
{
    // Empty for a non-matching line and for an empty value alike, so callers skip lines such as
    // "a=control:" that carry nothing.
    if (!starts_with_nocase(line, prefix))
        return {};
    std::string_view v = line.substr(prefix.size());
    // A trailing quote is dropped only when a leading one was: "\"abc\"" gives abc, while abc"
    // stays as it is.
    if (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
        if (!v.empty() && v.back() == '"')
            v.remove_suffix(1);
    }
    return v;
}

// The next line at the cursor without its line end; the cursor moves past it.
std::string_view next_line(std::string_view &text)
{
    // Without a newline the whole rest is the line and the cursor becomes empty, which ends the
    // callers' loops.
    size_t e = text.find('\n');
    std::string_view line = text.substr(0, e);
    text.remove_prefix(e == std::string_view::npos ? text.size() : e + 1);
    // Strips the CR of CRLF line ends.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Codec code of an rtpmap value ("97 MPEG4-GENERIC/44100/2"): the name runs
// from after the first space to "/" and is compared case-insensitively over
// its own length.
int sdp_parse_stream_helper(std::string_view rtpmap)
{
    // Trace: "97 MPEG4-GENERIC/44100/2" gives the name MPEG4-GENERIC, which matches mpeg4-generic
    // and yields KVLINK_SUB_AAC.
    size_t sp = rtpmap.find(' ');
    if (sp == std::string_view::npos)
        return KVLINK_SUB_UNKNOWN;
    std::string_view name = rtpmap.substr(sp + 1);
    size_t sl = name.find('/');
    // A missing "/" or a name that starts with a digit, such as a second payload number, gives
    // KVLINK_SUB_UNKNOWN.
    if (sl == std::string_view::npos || name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return KVLINK_SUB_UNKNOWN;
    name = name.substr(0, sl);
    if (name.empty())
        return KVLINK_SUB_UNKNOWN;
    for (const Codec &c : kCodecs)
        if (std::strlen(c.name) >= name.size() && strncasecmp(c.name, name.data(), name.size()) == 0)
            return c.code;
    return KVLINK_SUB_UNKNOWN;
}

// config= of an fmtp value as bytes, or the H.264 parameter sets of
// sprop-parameter-sets behind start codes.
void parse_config(sdp_stream_t *s, std::string_view fmtp)
{
    // Bytes are gathered here and stored only when non-empty, so an fmtp that yields nothing keeps
    // an earlier config. When config= is present, sprop-parameter-sets is not read.
    std::string out;
    size_t c = fmtp.find("config=");
    if (c != std::string_view::npos) {
        // The hex runs to ";" or the end. "config=1210;" gives bytes 12 10; an odd digit count or
        // any digit HEX_Value rejects leaves no bytes at all.
        std::string_view hex = fmtp.substr(c + 7);
        hex = hex.substr(0, hex.find(';'));
        if (hex.size() % 2 == 0) {
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                int hi = HEX_Value(hex[i]), lo = HEX_Value(hex[i + 1]);
                if (hi < 0 || lo < 0) {
                    out.clear();
                    break;
                }
                out.push_back(static_cast<char>(hi << 4 | lo));
            }
        }
    } else if ((c = fmtp.find("sprop-parameter-sets=")) != std::string_view::npos) {
        // Each comma-separated Base64 set is decoded and put behind 00 00 00 01, so two sets
        // become 00 00 00 01 set1 00 00 00 01 set2; sets that decode to nothing are skipped.
        std::string_view sets = fmtp.substr(c + 21);
        sets = sets.substr(0, sets.find(';'));
        while (!sets.empty()) {
            size_t comma = sets.find(',');
            std::string item(sets.substr(0, comma));
            sets.remove_prefix(comma == std::string_view::npos ? sets.size() : comma + 1);
            char dec[256];
            int n = kvlink_Decode64_2(dec, sizeof dec, item.c_str(), static_cast<int>(item.size()));
            if (n <= 0 || n > static_cast<int>(sizeof dec))
                continue; // nothing, or a set longer than 256 bytes
            out.append("\x00\x00\x00\x01", 4);
            out.append(dec, static_cast<size_t>(n));
        }
    }
    if (out.empty())
        return;
    std::free(s->config);
    s->config = static_cast<unsigned char *>(std::malloc(out.size()));
    if (!s->config) {
        s->config_size = 0;
        return;
    }
    std::memcpy(s->config, out.data(), out.size());
    s->config_size = static_cast<int>(out.size());
}

// Accepts null; frees every owned text, then the record.
void sdp_stream_free(psdp_stream_t s)
{
    if (!s)
        return;
    std::free(s->rtpmap);
    std::free(s->config);
    std::free(s->stream_name);
    std::free(s->mime_type);
    std::free(s->mlti_data);
    std::free(s->sdp);
    std::free(s);
}

// The media section at the cursor; the cursor moves past it. nullptr for a
// section that is neither video nor audio (then only its m= line is passed).
psdp_stream_t sdp_parse_stream(std::string_view &text, int *next_id)
{
    // Kept so the section's full raw text can be copied into s->sdp at the end.
    std::string_view start = text;
    std::string_view mline = next_line(text);
    int mediatype;
    if (starts_with_nocase(mline, "m=video"))
        mediatype = 0;
    else if (starts_with_nocase(mline, "m=audio"))
        mediatype = 1;
    else
        return nullptr;
    // Zeroed, so texts that are never set stay null and stream_id stays 0 when no a=control: line
    // appears.
    auto *s = static_cast<sdp_stream_t *>(std::calloc(1, sizeof(sdp_stream_t)));
    if (!s)
        return nullptr;
    s->mediatype = mediatype;
    s->sub_type = KVLINK_SUB_UNKNOWN;
    size_t avp = mline.find("RTP/AVP");
    // Reads up to 8 characters after "RTP/AVP": "m=video 0 RTP/AVP 96" passes " 96" to atoi,
    // giving 96.
    s->payload_type = avp == std::string_view::npos ? 0 : std::atoi(std::string(mline.substr(avp + 7, 8)).c_str());
    // Static audio payloads 0 and 8 get PCMU or PCMA at 8000 Hz without an rtpmap; a later
    // a=rtpmap: overrides both.
    if (mediatype == 1 && (s->payload_type == 0 || s->payload_type == 8)) {
        s->sub_type = s->payload_type == 0 ? KVLINK_SUB_PCMU : KVLINK_SUB_PCMA;
        s->rate = 8000;
    }
    bool mjpeg = false;
    // The section ends at the next line that begins with "m" or at the end of the text.
    while (!text.empty() && text.front() != 'm') {
        std::string_view line = next_line(text);
        std::string_view v;
        if (!(v = sdp_line_value(line, "a=control:")).empty()) {
            // Ids come from the caller's counter, 1, 2, ... in document order; a section with two
            // control lines uses two ids and keeps the second.
            s->stream_id = (*next_id)++;
            set_text(&s->stream_name, &s->stream_name_size, v);
        } else if (!(v = sdp_line_value(line, "a=StreamName:")).empty()) {
            set_text(&s->stream_name, &s->stream_name_size, v);
        } else if (!(v = sdp_line_value(line, "a=mimetype:")).empty()) {
            set_text(&s->mime_type, &s->mime_type_size, v);
        } else if (!(v = sdp_line_value(line, "a=fmtp:")).empty()) {
            set_text(&s->mlti_data, &s->mlti_data_size, v);
            parse_config(s, v);
        } else if (!(v = sdp_line_value(line, "a=rtpmap:")).empty()) {
            set_text(&s->rtpmap, &s->rtpmap_size, v);
            size_t sl = v.find('/');
            // Up to 12 characters after the first "/": "96 H264/90000" gives 90000, and atoi stops
            // at any second "/".
            s->rate = sl == std::string_view::npos ? 0 : std::atoi(std::string(v.substr(sl + 1, 12)).c_str());
            s->sub_type = sdp_parse_stream_helper(v);
        } else if (starts_with_nocase(line, "i=Video") && line.find("MJPEG") != std::string_view::npos) {
            mjpeg = true;
        }
    }
    // Applies only when the section has no rtpmap; it then gets a synthesised JPEG rtpmap at
    // 90000.
    if (mjpeg && !s->rtpmap) {
        s->sub_type = KVLINK_SUB_MJPEG;
        s->rate = 90000;
        set_text(&s->rtpmap, &s->rtpmap_size, "26 JPEG/90000");
    }
    // Replaces any config taken from fmtp. Trace for "96 MP4A-LATM/44100/2": idx 4 and ch 2 give
    // the bytes 0x12 0x10; an unmatched rate leaves idx at 16, so the first byte is 0x18.
    if (s->sub_type == KVLINK_SUB_LATM) {
        int idx = 16;
        for (int i = 0; i < 16; i++)
            if (AdtsRates[i] == s->rate && s->rate) {
                idx = i;
                break;
            }
        int ch = 2;
        // The channel count follows the second "/" of the rtpmap; it is 2 when that part is
        // absent.
        const char *r = s->rtpmap ? std::strchr(s->rtpmap, '/') : nullptr;
        if (r && (r = std::strchr(r + 1, '/')) != nullptr)
            ch = std::atoi(r + 1);
        unsigned char cfg[2] = {static_cast<unsigned char>(0x10 | idx >> 1),
                                static_cast<unsigned char>((idx & 1) << 7 | (ch & 0x0F) << 3)};
        std::free(s->config);
        s->config = static_cast<unsigned char *>(std::malloc(2));
        if (s->config) {
            std::memcpy(s->config, cfg, 2);
            s->config_size = 2;
        }
    }
    // The raw section, from its m= line up to the next section, with line ends included.
    set_text(&s->sdp, &s->sdp_size, start.substr(0, start.size() - text.size()));
    return s;
}

// Base64 text of a session attribute, decoded.
void set_decoded(char **dst, std::string_view v)
{
    // Decoded Base64 is shorter than its text, so input size plus 4 is enough room. A failed
    // decode stores an empty string, not null; the size is discarded.
    std::string in(v);
    std::string out(in.size() + 4, '\0');
    int n = kvlink_Decode64_2(out.data(), static_cast<int>(out.size()), in.c_str(), static_cast<int>(in.size()));
    int size = 0;
    const bool fits = n > 0 && static_cast<size_t>(n) <= out.size();
    set_text(dst, &size, std::string_view(out.data(), fits ? static_cast<size_t>(n) : 0));
}

} // namespace

// Each m= line hands the cursor to sdp_parse_stream, which consumes its whole section; every other
// line is read as session level. The result is released with sdp_desc_free.
extern "C" psdp_desc_t sdp_desc_parse(char *text)
{
    auto *d = static_cast<sdp_desc_t *>(std::calloc(1, sizeof(sdp_desc_t)));
    if (!d)
        return nullptr;
    d->stream = static_cast<psdp_stream_t *>(std::calloc(kMaxStreams, sizeof(psdp_stream_t)));
    if (!d->stream) {
        std::free(d);
        return nullptr;
    }
    // Null text yields an empty description with its stream array, not null.
    if (!text)
        return d;
    rtsp_debug(8, "SDP: %.*s", kWorkSize, text);
    std::string common;
    std::string_view cur(text);
    int next_id = 1;
    int count = 0;
    while (!cur.empty()) {
        if (starts_with_nocase(cur, "m=")) {
            psdp_stream_t s = sdp_parse_stream(cur, &next_id);
            if (s) {
                if (count < kMaxStreams)
                    d->stream[count++] = s;
                else
                    sdp_stream_free(s);
            }
            continue;
        }
        std::string_view line = next_line(cur);
        std::string_view v;
        // Only a= lines seen before the first stored stream are collected. Each is rebuilt as "a="
        // plus its value and "\n", so CRs are dropped.
        if (count == 0 && starts_with_nocase(line, "a=") && common.size() < kWorkSize) {
            common.append("a=").append(line.substr(2)).append("\n");
        }
        // Trace: "npt=0-120.5" gives 120500 ms. "npt=0-", a non-digit end value, or seconds that
        // are negative or at least 1e9 give 0.
        if (!(v = sdp_line_value(line, "a=range:")).empty()) {
            size_t dash = v.find('-');
            d->duration = 0;
            if (dash != std::string_view::npos) {
                std::string num(v.substr(dash + 1, 24));
                size_t i = num.find_first_not_of(' ');
                if (i != std::string::npos && num[i] >= '0' && num[i] <= '9') {
                    double secs = std::strtod(num.c_str() + i, nullptr);
                    d->duration = secs >= 0 && secs < 1e9 ? static_cast<long>(secs * 1000.0) : 0;
                }
            }
        } else if (!(v = sdp_line_value(line, "a=Title:")).empty()) {
            set_decoded(&d->title, v);
        } else if (!(v = sdp_line_value(line, "a=Author:")).empty()) {
            set_decoded(&d->author, v);
        } else if (!(v = sdp_line_value(line, "a=Copyright:")).empty()) {
            set_decoded(&d->copyright, v);
        }
    }
    // Stays null when the session has no attribute lines.
    if (!common.empty()) {
        int size = 0;
        set_text(&d->common_sdp_options, &size, common);
    }
    d->stream_count = count;
    return d;
}

extern "C" void sdp_desc_free(psdp_desc_t d)
{
    if (!d)
        return;
    // Only counted slots hold streams; the rest of the array is null.
    for (int i = 0; d->stream && i < d->stream_count && i < kMaxStreams; i++)
        sdp_stream_free(d->stream[i]);
    std::free(d->stream);
    std::free(d->email);
    std::free(d->phone);
    std::free(d->title);
    std::free(d->author);
    std::free(d->copyright);
    std::free(d->common_sdp_options);
    std::free(d);
}
