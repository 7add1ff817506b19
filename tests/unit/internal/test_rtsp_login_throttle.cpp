// The RTSP server's slow-down of repeated failed logins: the hold after three
// failures in a row, its doubling up to the longest, the clearing by a
// success, one entry per address (IPv4-mapped IPv6 as IPv4), the table of the
// addresses seen last; and in the check itself, that a held-off address's
// login never reaches the application's callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

extern "C" {
#include "rtsp_auth.h"
#include "rtsp_int.h"
}

namespace {

rtsp_sockaddr_t v4(const char *a)
{
    rtsp_sockaddr_t s;
    std::memset(&s, 0, sizeof s);
    s.sa.sin_family = AF_INET;
    inet_pton(AF_INET, a, &s.sa.sin_addr);
    return s;
}

rtsp_sockaddr_t v6(const char *a)
{
    rtsp_sockaddr_t s;
    std::memset(&s, 0, sizeof s);
    s.sa6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, a, &s.sa6.sin6_addr);
    return s;
}

struct Throttle : ::testing::Test {
    void SetUp() override { rtsp_login_clear(); }
    void TearDown() override { rtsp_login_clear(); }
};

TEST_F(Throttle, HoldStartsAtTheThirdFailureAndDoubles)
{
    const rtsp_sockaddr_t a = v4("10.1.2.3");
    long long t = 5000;
    EXPECT_EQ(rtsp_login_failed(&a, t), 0);
    EXPECT_EQ(rtsp_login_failed(&a, t), 0);
    EXPECT_EQ(rtsp_login_held_ms(&a, t), 0) << "two failures are free";
    const long long want[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000, 64000};
    for (long long hold : want) {
        EXPECT_EQ(rtsp_login_failed(&a, t), hold);
        EXPECT_EQ(rtsp_login_held_ms(&a, t), hold);
        EXPECT_EQ(rtsp_login_held_ms(&a, t + hold - 1), 1);
        EXPECT_EQ(rtsp_login_held_ms(&a, t + hold), 0) << "the hold ends";
        t += hold;
    }
    rtsp_login_passed(&a);
    EXPECT_EQ(rtsp_login_held_ms(&a, t), 0);
    EXPECT_EQ(rtsp_login_failed(&a, t), 0) << "a success starts the count again";
}

TEST_F(Throttle, PerAddress)
{
    const rtsp_sockaddr_t a = v4("10.1.2.3"), mapped = v6("::ffff:10.1.2.3"), b = v4("10.1.2.4"),
                          c = v6("2001:db8::1");
    for (int i = 0; i < 3; ++i)
        rtsp_login_failed(&a, 100);
    EXPECT_GT(rtsp_login_held_ms(&a, 100), 0);
    EXPECT_GT(rtsp_login_held_ms(&mapped, 100), 0) << "IPv4-mapped IPv6 is the IPv4 address";
    EXPECT_EQ(rtsp_login_held_ms(&b, 100), 0);
    EXPECT_EQ(rtsp_login_held_ms(&c, 100), 0);
    rtsp_login_passed(&b);
    EXPECT_GT(rtsp_login_held_ms(&a, 100), 0) << "another address's success clears nothing";
    rtsp_login_passed(&mapped);
    EXPECT_EQ(rtsp_login_held_ms(&a, 100), 0);
}

TEST_F(Throttle, TableKeepsTheAddressesSeenLast)
{
    const rtsp_sockaddr_t a = v4("10.9.0.1");
    for (int i = 0; i < 3; ++i)
        rtsp_login_failed(&a, 100);
    char text[32];
    for (int i = 0; i < RTSP_LOGIN_ADDRESSES - 1; ++i) {
        std::snprintf(text, sizeof text, "10.8.%d.%d", i / 200, i % 200 + 1);
        rtsp_sockaddr_t o = v4(text);
        rtsp_login_failed(&o, 100);
    }
    rtsp_sockaddr_t newest = v4("10.7.0.1");
    rtsp_login_failed(&newest, 100);
    EXPECT_EQ(rtsp_login_held_ms(&a, 100), 0) << "the address seen longest ago gave way";
    rtsp_sockaddr_t kept = v4("10.8.0.1");
    EXPECT_EQ(rtsp_login_failed(&kept, 100), 0);
    EXPECT_EQ(rtsp_login_failed(&kept, 100), 1000) << "the others keep their counts";
}

int g_calls;
int counting_auth(int, const char *user, const char *pass)
{
    ++g_calls;
    if (!user || !pass)
        return 401;
    return std::strcmp(user, "viewer") == 0 && std::strcmp(pass, "s3cret") == 0 ? 200 : 401;
}

std::string basic(const char *cred)
{
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = cred, out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size())
            v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size())
            v |= (unsigned char)in[i + 2];
        out += b64[v >> 18];
        out += b64[(v >> 12) & 63];
        out += i + 1 < in.size() ? b64[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? b64[v & 63] : '=';
    }
    return "DESCRIBE rtsp://cam/Primary RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic " + out + "\r\n\r\n";
}

TEST_F(Throttle, HeldOffLoginsNeverReachTheCallback)
{
    qvp_authentication_cb saved = rtsp_auth_cb;
    qvp_digest_authentication_cb saved_digest = rtsp_auth_digest_cb;
    rtsp_auth_cb = counting_auth;
    rtsp_auth_digest_cb = nullptr;
    static rtsp_url_t channel;
    rtsp_url_t *saved_urls = rtsp_urls;
    int saved_n = n_channels;
    rtsp_urls = &channel;
    n_channels = 1;
    static rtsp_srv_session_t s;
    std::memset(&s, 0, sizeof s);
    s.client = v4("10.3.3.3");
    static char resp[3072];
    size_t len = 0;
    auto status = [&](const std::string &req) {
        return rtsp_check_auth(&s, &channel, req.c_str(), 1, resp, sizeof resp, &len);
    };
    g_calls = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status(basic("viewer:nope")), 401);
    EXPECT_EQ(g_calls, 3);
    EXPECT_EQ(status(basic("viewer:s3cret")), 401) << "the right password while held off";
    EXPECT_EQ(g_calls, 3) << "the application was not asked";
    EXPECT_NE(std::string(resp, len).find("WWW-Authenticate: Basic"), std::string::npos);
    EXPECT_EQ(status("DESCRIBE rtsp://cam/Primary RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 401);
    EXPECT_EQ(g_calls, 4) << "a request without credentials is no login: asked as before";
    rtsp_sockaddr_t other = s.client;
    s.client = v4("10.3.3.4");
    EXPECT_EQ(status(basic("viewer:s3cret")), 0) << "another address is not held off";
    s.client = other;
    rtsp_login_clear(); // the hold has ended
    EXPECT_EQ(status(basic("viewer:s3cret")), 0);
    EXPECT_EQ(g_calls, 6);
    rtsp_auth_cb = saved;
    rtsp_auth_digest_cb = saved_digest;
    rtsp_urls = saved_urls;
    n_channels = saved_n;
}

} // namespace
