// The web server's reading of a request path: percent-decoding and
// normalisation, refusing what would name another path than it seems to
// (overlong or otherwise invalid UTF-8, NUL, steps above the root); and the
// camera's body limits by URI.
#include "test_support.h"

#include "httpd_internal.h"
#include "web_server.h"

#include <string>

TEST(HttpdPath, DecodesOnlyWellFormedPaths)
{
    struct Case
    {
        const char *raw;
        const char *path; // null: refused
    };
    const Case cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/%61dmin/", "/admin/"},
        {"/caf%c3%a9/%e2%82%ac/%f0%9f%98%80", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80"},
        {"/%f4%8f%bf%bf", "/\xf4\x8f\xbf\xbf"},              // U+10FFFF, the last character
        {"/%c0%af", nullptr},                                 // overlong '/'
        {"/a%c0%ae%c0%ae/", nullptr},                         // overlong ".."
        {"/%e0%80%af", nullptr},                              // overlong '/' in three bytes
        {"/%f0%80%80%af", nullptr},                           // overlong '/' in four bytes
        {"/%c1%bf", nullptr},                                 // overlong 0x7f
        {"/%ed%a0%80", nullptr},                              // a UTF-16 surrogate
        {"/%f4%90%80%80", nullptr},                           // past U+10FFFF
        {"/%80", nullptr},                                    // continuation without a lead byte
        {"/%c3", nullptr},                                    // sequence cut short
        {"/%e2%82", nullptr},                                 // sequence cut short
        {"/%c3%28", nullptr},                                 // lead byte without its continuation
        {"/%fe", nullptr},                                    // no byte of UTF-8
        {"/\xc0\xaf", nullptr},                               // the same sent unescaped
        {"/a%00b", nullptr},
        {"/..", nullptr},
    };
    for (const auto &c : cases)
    {
        std::string out;
        bool ok = httpd::normalisePath(c.raw, out);
        EXPECT_EQ(ok, c.path != nullptr) << c.raw;
        if (ok && c.path)
            EXPECT_EQ(out, c.path) << c.raw;
    }
}

TEST(WebChanges, BodyLimitsByUri)
{
    struct Case
    {
        const char *uri;
        size_t limit;
    };
    const Case cases[] = {
        {"/onvif/device_service", WEB_ONVIF_BODY_MAX},
        {"/ONVIF/media_service", WEB_ONVIF_BODY_MAX},
        {"/PSIA/System/deviceInfo", WEB_PSIA_BODY_MAX},
        {"/psia/System", WEB_FORM_BODY_MAX},
        {"/httpapx/SetParam", WEB_FORM_BODY_MAX},
        {"/myEgi.egi", WEB_FORM_BODY_MAX},
        {"/upload/upload.html", WEB_FORM_BODY_MAX}, // (only bodies kept in memory: uploads go to files)
    };
    for (const auto &c : cases)
        EXPECT_EQ(WEB_BodyLimit(c.uri), c.limit) << c.uri;
    EXPECT_EQ(WEB_ONVIF_BODY_MAX, 1024u * 1024u);
    EXPECT_EQ(WEB_PSIA_BODY_MAX, 256u * 1024u);
}
