// The RTSP server's slow-down of repeated failed logins: the hold after three
// failures in a row, its doubling up to the longest, the clearing by a
// success, one entry per address (IPv4-mapped IPv6 as IPv4, IPv6 by its /64),
// a table that holds a link's addresses and never gives a held-off one away,
// the budget of failures across all addresses; and in the check itself, that a
// held-off address's login never reaches the application's callback while a
// correct login from another address always does.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

extern "C" {
#include "rtsp_auth.h"
#include "rtsp_int.h"
}

namespace {

// Zeroes the whole address first so that the port and any unused bytes are zero, then parses the
// text into an IPv4 address. The tests pass only literal addresses, so the result of inet_pton is
// not checked.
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
    // The failure table and the budget are global state that every test shares, so each test
    // starts and ends with them cleared.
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
    // Failures three to nine give holds of 1000, 2000, 4000 … 32000 ms, then 64000 ms, which
    // repeats because it is the longest hold.
    const long long want[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000, 64000};
    for (long long hold : want) {
        EXPECT_EQ(rtsp_login_failed(&a, t), hold);
        EXPECT_EQ(rtsp_login_held_ms(&a, t), hold);
        // rtsp_login_held_ms reports the milliseconds that are left: 1 ms before the end it
        // returns 1, and at the end it returns 0.
        EXPECT_EQ(rtsp_login_held_ms(&a, t + hold - 1), 1);
        EXPECT_EQ(rtsp_login_held_ms(&a, t + hold), 0) << "the hold ends";
        // The next failure lands just as the previous hold ends, so the doubling shows that a hold
        // running out does not reset the count.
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
    // Three failures at the same moment are enough to reach the first hold.
    for (int i = 0; i < 3; ++i)
        rtsp_login_failed(&a, 100);
    EXPECT_GT(rtsp_login_held_ms(&a, 100), 0);
    EXPECT_GT(rtsp_login_held_ms(&mapped, 100), 0) << "IPv4-mapped IPv6 is the IPv4 address";
    EXPECT_EQ(rtsp_login_held_ms(&b, 100), 0);
    EXPECT_EQ(rtsp_login_held_ms(&c, 100), 0);
    rtsp_login_passed(&b);
    EXPECT_GT(rtsp_login_held_ms(&a, 100), 0) << "another address's success clears nothing";
    // The mapped form shares the IPv4 entry, so its success clears the hold on a.
    rtsp_login_passed(&mapped);
    EXPECT_EQ(rtsp_login_held_ms(&a, 100), 0);
}

TEST_F(Throttle, AnIpv6HostCountsByItsNetwork)
{
    // same_net shares the first four groups, 2001:db8:5:6, with a. other_net differs only in the
    // fourth group, so it falls into another /64.
    const rtsp_sockaddr_t a = v6("2001:db8:5:6::20"), same_net = v6("2001:db8:5:6:ffff::21"),
                          other_net = v6("2001:db8:5:7::20");
    for (int i = 0; i < RTSP_LOGIN_FREE_FAILURES; ++i)
        rtsp_login_failed(&a, 100);
    EXPECT_GT(rtsp_login_held_ms(&same_net, 100), 0) << "another address of the same /64";
    EXPECT_EQ(rtsp_login_held_ms(&other_net, 100), 0);
}

rtsp_sockaddr_t nth_v4(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "10.%d.%d.%d", 8 + i / 62500, i / 250 % 250, i % 250 + 1);
    return v4(text);
}

TEST_F(Throttle, TableHoldsEveryAddressOfALink)
{
    // Failures spread out so that the budget across addresses is never spent:
    // only the per-address rule acts.
    const int addresses[] = {80, RTSP_LOGIN_ADDRESSES};
    // Two sizes are checked: a small link of 80 addresses and a table filled to its capacity.
    for (int n : addresses) {
        SCOPED_TRACE(n);
        rtsp_login_clear();
        long long t = 1000;
        for (int round = 0; round < RTSP_LOGIN_FREE_FAILURES - 1; ++round)
            for (int i = 0; i < n; ++i, t += 100) {
                rtsp_sockaddr_t a = nth_v4(i);
                EXPECT_EQ(rtsp_login_failed(&a, t), 0);
            }
        int held = 0;
        for (int i = 0; i < n; ++i) {
            rtsp_sockaddr_t a = nth_v4(i);
            // The third failure counts only if it returns a hold and the address then reads as
            // held. The boolean adds 1 to held for each such address.
            held += rtsp_login_failed(&a, t) > 0 && rtsp_login_held_ms(&a, t) > 0;
        }
        EXPECT_EQ(held, n) << "every address kept its count until its own third failure";
    }
}

TEST_F(Throttle, AHeldOffAddressIsNeverGivenAway)
{
    // Time never moves forward, so none of the holds can end while the table is filling.
    const long long t = 100;
    const rtsp_sockaddr_t first = v4("10.9.0.1");
    for (int i = 0; i < RTSP_LOGIN_FREE_FAILURES; ++i)
        rtsp_login_failed(&first, t);
    ASSERT_GT(rtsp_login_held_ms(&first, t), 0);
    // The rest of the table fills with held-off addresses.
    for (int i = 0; i < RTSP_LOGIN_ADDRESSES - 1; ++i) {
        rtsp_sockaddr_t a = nth_v4(i);
        for (int k = 0; k < RTSP_LOGIN_FREE_FAILURES; ++k)
            rtsp_login_failed(&a, t);
    }
    const rtsp_sockaddr_t newcomer = v4("10.7.0.1");
    // With no free entry, an unknown address is reported as held. Its failure returns 0 because
    // there is no entry in which to count it.
    EXPECT_GT(rtsp_login_held_ms(&newcomer, t), 0) << "no entry for it: it waits";
    EXPECT_EQ(rtsp_login_failed(&newcomer, t), 0);
    EXPECT_GT(rtsp_login_held_ms(&first, t), 0) << "the first hold was not washed out";
    // Every 97th address is sampled to confirm that the newcomer displaced none of the held
    // entries.
    for (int i = 0; i < RTSP_LOGIN_ADDRESSES - 1; i += 97) {
        rtsp_sockaddr_t a = nth_v4(i);
        EXPECT_GT(rtsp_login_held_ms(&a, t), 0);
    }
    // Once holds end, a new address finds room again.
    const long long later = t + RTSP_LOGIN_LONGEST_HOLD_MS;
    // Each hold began at t and lasts no longer than the longest hold, so all of them have ended by
    // then and their entries can be reused.
    EXPECT_EQ(rtsp_login_held_ms(&newcomer, later), 0);
    EXPECT_EQ(rtsp_login_failed(&newcomer, later), 0);
}

TEST_F(Throttle, PastTheBudgetEveryFailureHoldsItsAddressOff)
{
    const long long t = 5000;
    // Exactly one budget's worth of first failures at a single instant, each from a different
    // address.
    for (int i = 0; i < RTSP_LOGIN_FAILURES_PER_SECOND; ++i) {
        rtsp_sockaddr_t a = nth_v4(i);
        EXPECT_EQ(rtsp_login_failed(&a, t), 0) << "within the budget the first failures are free";
    }
    rtsp_sockaddr_t over = nth_v4(100);
    // Once the budget is spent, even an address's first failure is given the first hold.
    EXPECT_EQ(rtsp_login_failed(&over, t), RTSP_LOGIN_FIRST_HOLD_MS);
    EXPECT_EQ(rtsp_login_held_ms(&over, t), RTSP_LOGIN_FIRST_HOLD_MS);
    EXPECT_EQ(rtsp_login_failed(&over, t), 2 * RTSP_LOGIN_FIRST_HOLD_MS)
        << "still past the budget: the hold doubles from the first failure";
    rtsp_sockaddr_t clean = nth_v4(200);
    EXPECT_EQ(rtsp_login_held_ms(&clean, t), 0) << "an address without failures is still judged";
    // The budget refills with time.
    rtsp_sockaddr_t fresh = nth_v4(300);
    // One second later the budget allows a first failure to go free again.
    EXPECT_EQ(rtsp_login_failed(&fresh, t + 1000), 0);
}

int g_calls;
// Counts every call to the application. Only the user viewer with the password s3cret gets 200,
// and the first argument is ignored.
int counting_auth(int, const char *user, const char *pass)
{
    ++g_calls;
    // Covers a call that carries no credentials.
    if (!user || !pass)
        return 401;
    return std::strcmp(user, "viewer") == 0 && std::strcmp(pass, "s3cret") == 0 ? 200 : 401;
}

// Base64-encodes the credentials three bytes at a time into four six-bit indices, padding a short
// last group with '='. For example, "viewer:nope" has 11 bytes, so its last group holds two bytes
// and ends with one '='. The result is wrapped in a whole DESCRIBE request.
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
    // The global callbacks and the channel table are swapped for test values here and put back at
    // the end of the test.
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
    // Only the client address is set, so the check depends on nothing else in the session.
    std::memset(&s, 0, sizeof s);
    s.client = v4("10.3.3.3");
    static char resp[3072];
    size_t len = 0;
    auto status = [&](const std::string &req) {
        // rtsp_check_auth returns 0 once the login succeeds or 401 with a challenge in resp, and
        // len receives the length of the challenge.
        return rtsp_check_auth(&s, &channel, req.c_str(), 1, resp, sizeof resp, &len);
    };
    g_calls = 0;
    // Each of these three failures reaches the callback, and together they start the hold for
    // 10.3.3.3.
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
    // This correct login reaches the callback and brings g_calls to 5.
    EXPECT_EQ(status(basic("viewer:s3cret")), 0) << "another address is not held off";
    s.client = other;
    rtsp_login_clear(); // the hold has ended
    EXPECT_EQ(status(basic("viewer:s3cret")), 0);
    EXPECT_EQ(g_calls, 6);
    // Failures from many addresses spend the budget: the right password from
    // an address that is not held off still gets in.
    for (int i = 0; i < 4 * RTSP_LOGIN_FAILURES_PER_SECOND; ++i) {
        s.client = nth_v4(i);
        EXPECT_EQ(status(basic("viewer:nope")), 401);
    }
    s.client = v4("10.3.3.5");
    EXPECT_EQ(status(basic("viewer:s3cret")), 0);
    // Putting the globals back keeps the later tests unaffected by this one.
    rtsp_auth_cb = saved;
    rtsp_auth_digest_cb = saved_digest;
    rtsp_urls = saved_urls;
    n_channels = saved_n;
}

} // namespace
