// Logging of the kvlink client library: its lines go through the RTSP
// portability layer's levelled logger under the name "kvlink library".
#include "kvlink.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Name passed to __log_print with every line of this library.
static const char kLogName[] = "kvlink library";

// Levels below RTSP_LOG_PANIC are raised to it, both for the enabled check and for printing.
// Returns 0 when nothing is printed, otherwise __log_print's result.
extern "C" int rtsp_debug(int level, const char *fmt, ...)
{
    if (!fmt || !rtsp_log_enabled(level < RTSP_LOG_PANIC ? RTSP_LOG_PANIC : level))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int rc = __log_print(kLogName, level < RTSP_LOG_PANIC ? RTSP_LOG_PANIC : level, fmt, ap);
    va_end(ap);
    return rc;
}

// Logs text line by line; a size of zero or less means text is NUL-terminated. Runs of CR and LF
// split lines, and empty lines are dropped. Each line is escaped into 512 bytes and printed in
// 255-character pieces, with the later pieces labelled "(c)".
extern "C" void rtsp_log_multiline(int level, const char *label, const char *text, int size)
{
    if (!text || !rtsp_log_enabled(level))
        return;
    if (!label)
        label = "";
    rtsp_debug(level, "%.255s: size:------%d------ \n", label, size);
    // Credentials never reach a log (see log_multiline of the server library).
    size_t total = size > 0 ? static_cast<size_t>(size) : strlen(text);
    // Searching without the first letter catches both "Authorization" and "authorization", as well
    // as headers ending in it such as Proxy-Authorization.
    if (memmem(text, total, "uthorization", 12)) {
        rtsp_debug(level, "%.255s: (not shown: the text carries credentials)\n", label);
        return;
    }
    const char *p = text;
    const char *end = text + total;
    while (p < end) {
        const char *e = p;
        while (e < end && *e != '\r' && *e != '\n')
            e++;
        if (e > p) {
            char esc[512];
            escape_string(p, static_cast<int>(e - p), esc, sizeof esc);
            size_t n = strlen(esc);
            rtsp_debug(level, "%.255s: %.255s\n", label, esc);
            for (size_t off = 255; off < n; off += 255)
                rtsp_debug(level, "%.255s(c): %.255s\n", label, esc + off);
        }
        p = e;
        while (p < end && (*p == '\r' || *p == '\n'))
            p++;
    }
}

extern "C" char *rtsp_print_buffer(const void *data, int count)
{
    // 3 characters a byte, a newline every 16 bytes; the caller frees it
    if (!data || count <= 0)
        return nullptr;
    if (count > 2000)
        count = 2000;
    // Example: 16 bytes give a cap of 48 + 1 + 2 = 51, enough for 48 hex characters, one newline
    // and the NUL.
    size_t cap = static_cast<size_t>(count) * 3 + static_cast<size_t>(count) / 16 + 2;
    char *out = static_cast<char *>(malloc(cap));
    if (!out)
        return nullptr;
    const unsigned char *b = static_cast<const unsigned char *>(data);
    size_t o = 0;
    for (int i = 0; i < count; i++) {
        o += static_cast<size_t>(snprintf(out + o, cap - o, "%02x ", b[i]));
        if (i % 16 == 15)
            out[o++] = '\n';
    }
    out[o] = 0;
    return out;
}

extern "C" void sock_log_error(const char *message)
{
    // errno is saved first because the calls below may change it. The GNU strerror_r may return a
    // static string instead of filling text, so its result is what gets printed.
    int e = errno;
    char text[128];
    const char *t = strerror_r(e, text, sizeof text);
    rtsp_debug(RTSP_LOG_ERROR, "error: %s: (%i) %s\n", message ? message : "", e, t);
}
