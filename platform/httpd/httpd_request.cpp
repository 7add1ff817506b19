// Reading of a request's head: request line, path normalisation, variables,
// multipart boundary; texts of replies.
#include "httpd_internal.h"
#include "utf8_text.h"

#include "hexdigit.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace httpd
{

// Turns a request's line and fields into MaRequest state: takeRequestHead checks the limits and
// the method, splits the target into raw path and query, and has normalisePath percent-decode and
// collapse the path. Helpers split form variables and multipart boundaries, escape text, and name
// status codes, and MaRequest::error replaces any prepared reply with an HTML error page.
// printable keeps bytes 0x20 to 0x7E, puts '?' for any other byte, and adds "..." when the input
// was longer than max.
std::string printable(const std::string &s, size_t max)
{
    std::string out;
    for (char c : s.substr(0, max))
        out += (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) ? c : '?';
    if (s.size() > max)
        out += "...";
    return out;
}

// Only &, < and > are escaped, and quotes pass through, so the result fits element text.
std::string htmlEscape(const std::string &s)
{
    std::string out;
    for (char c : s)
    {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

const char *statusText(int code)
{
    // Codes not listed give "Unknown".
    switch (code)
    {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Moved Temporarily";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request-URI Too Large";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

int methodFlag(const std::string &m)
{
    if (m == "GET")
        return MPR_HTTP_GET_REQUEST;
    if (m == "HEAD")
        return MPR_HTTP_HEAD_REQUEST;
    if (m == "POST")
        return MPR_HTTP_POST_REQUEST;
    if (m == "PUT")
        return MPR_HTTP_PUT_REQUEST;
    if (m == "DELETE")
        return MPR_HTTP_DELETE_REQUEST;
    if (m == "OPTIONS")
        return MPR_HTTP_OPTIONS_REQUEST;
    // Any other method gives 0, which takeRequestHead answers with 405.
    return 0;
}

bool validUtf8(const std::string &s)
{
    return UTF8_Valid(s);
}

bool normalisePath(const std::string &raw, std::string &out)
{
    std::string dec;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        char c = raw[i];
        if (c == '%')
        {
            // Two characters must follow '%': for "/%41" (size 4, i = 1), i + 2 = 3 passes, but
            // "/%4" fails.
            if (i + 2 >= raw.size())
                return false;
            int h = HEX_Value(raw[i + 1]), l = HEX_Value(raw[i + 2]);
            if (h < 0 || l < 0)
                return false;
            c = static_cast<char>(h * 16 + l);
            i += 2;
        }
        // Checked after decoding, so "%00" and "%5C" are refused as well.
        if (c == '\0' || c == '\\')
            return false;
        dec += c;
    }
    // The decoded path must start with '/' and be valid UTF-8.
    if (dec.empty() || dec[0] != '/' || !validUtf8(dec))
        return false;
    std::vector<std::string> parts;
    size_t i = 1;
    // Empty and "." segments are dropped, and ".." removes the previous segment: "/a/./b/../c"
    // becomes "/a/c", while a ".." with nothing left to remove refuses the path.
    while (i <= dec.size())
    {
        size_t j = dec.find('/', i);
        if (j == std::string::npos)
            j = dec.size();
        std::string seg = dec.substr(i, j - i);
        if (seg == "..")
        {
            if (parts.empty())
                return false;
            parts.pop_back();
        }
        else if (!seg.empty() && seg != ".")
            parts.push_back(seg);
        i = j + 1;
    }
    out.clear();
    for (const auto &p : parts)
        out += "/" + p;
    // A decoded path ending in "/", "/." or "/.." keeps a trailing slash: "/a/b/.." gives "/a/". A
    // path that collapses to nothing gives "/".
    bool trailing = dec.size() > 1 && (dec.back() == '/' || dec.compare(dec.size() - 2, 2, "/.") == 0 ||
                                       (dec.size() >= 3 && dec.compare(dec.size() - 3, 3, "/..") == 0));
    if (out.empty() || trailing)
        out += "/";
    return true;
}

void parseVars(std::map<std::string, std::string> &vars, const std::string &text)
{
    // Turns '+' into a space and a valid %XX into its byte; a '%' without two hex digits stays as
    // it is.
    auto decode = [](const std::string &s)
    {
        std::string o;
        for (size_t i = 0; i < s.size(); ++i)
        {
            if (s[i] == '+')
                o += ' ';
            else if (s[i] == '%' && i + 2 < s.size() && HEX_Value(s[i + 1]) >= 0 && HEX_Value(s[i + 2]) >= 0)
            {
                o += static_cast<char>(HEX_Value(s[i + 1]) * 16 + HEX_Value(s[i + 2]));
                i += 2;
            }
            else
                o += s[i];
        }
        return o;
    };
    size_t i = 0;
    while (i < text.size())
    {
        size_t amp = text.find('&', i);
        if (amp == std::string::npos)
            amp = text.size();
        std::string pair = text.substr(i, amp - i);
        size_t eq = pair.find('=');
        // Empty pairs are skipped, a pair with no '=' gets an empty value, and a later duplicate
        // name overwrites the earlier one.
        if (!pair.empty())
            vars[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        i = amp + 1;
    }
}

std::string boundaryOf(const char *contentType)
{
    std::string ct = contentType;
    std::string lct = ct;
    std::transform(lct.begin(), lct.end(), lct.begin(), ::tolower);
    // The search runs on a lowercased copy, but the boundary is cut from the original, so its case
    // is kept.
    size_t pos = lct.find("boundary=");
    if (pos == std::string::npos)
        return "";
    std::string b = ct.substr(pos + 9);
    if (!b.empty() && b[0] == '"')
    {
        size_t end = b.find('"', 1);
        // A quoted boundary ends at the closing quote; a missing closing quote gives "".
        b = end == std::string::npos ? "" : b.substr(1, end - 1);
    }
    else
    {
        size_t end = b.find_first_of("; \t");
        if (end != std::string::npos)
            b = b.substr(0, end);
    }
    // A boundary longer than 200 bytes is treated as unusable.
    return b.size() > 200 ? "" : b;
}

int takeRequestHead(MaRequest &rq, const std::string &method, const std::string &target,
                    std::vector<std::pair<std::string, std::string>> fields)
{
    rq.method = method;
    rq.target = target;
    rq.headers = std::move(fields);
    rq.flags = methodFlag(rq.method);
    // rq.config must be set before this call.
    const Limits &lim = rq.config->limits;
    // The checks run in this order: too many fields give 400, a long target gives 414, an unknown
    // method gives 405, and a path that fails normalisation gives 400.
    if (rq.headers.size() > lim.requestFields)
        return 400;
    if (rq.target.size() > lim.url)
        return 414;
    if (rq.flags == 0)
        return 405;
    size_t q = rq.target.find('?');
    // With no '?', the whole target is the raw path and the query is empty.
    rq.rawPath = rq.target.substr(0, q);
    rq.query = q == std::string::npos ? "" : rq.target.substr(q + 1);
    if (!normalisePath(rq.rawPath, rq.path))
        return 400;
    return 0;
}

} // namespace httpd

using namespace httpd;

const char *MaRequest::header(const char *name) const
{
    // Compares names without regard to case; the first match wins, and null means the field is
    // absent.
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0)
            return h.second.c_str();
    return nullptr;
}

void MaRequest::error(int code, const std::string &text)
{
    // Once the headers are out, the reply cannot change, so nothing is done.
    if (headersSent)
        return;
    flags &= ~MPR_HTTP_OWN_REPLY;
    status = code;
    contentType = "text/html";
    std::vector<std::string> keep;
    // WWW-Authenticate, Allow and Retry-After fields survive, so a 401, 405 or 429 keeps the field
    // it needs; runCopy adds Allow before it calls error.
    for (const auto &r : replyHeaders)
        if (strncasecmp(r.c_str(), "WWW-Authenticate:", 17) == 0 || strncasecmp(r.c_str(), "Allow:", 6) == 0 ||
            strncasecmp(r.c_str(), "Retry-After:", 12) == 0)
            keep.push_back(r);
    replyHeaders.swap(keep);
    // The text is HTML-escaped because it may carry the request's path.
    output = "<html><head><title>" + std::to_string(code) + " " + statusText(code) +
             "</title></head><body>\r\n<h2>" + std::to_string(code) + " " + statusText(code) +
             "</h2>\r\n<p>" + htmlEscape(text) + "</p>\r\n</body></html>\r\n";
}
