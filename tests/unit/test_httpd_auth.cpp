// The web server's Basic and Digest checks against a users file: malformed
// credentials are challenged like wrong ones, and a Digest nonce count that
// does not increase is refused.
#include "test_support.h"

#include "httpd_internal.h"

#include <openssl/evp.h>

#include <functional>
#include <regex>
#include <string>

namespace
{
const char kRealm[] = "oM825_001A2B3C4D5E";

std::string B64(const std::string &s)
{
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

class HttpdAuthTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto table = std::make_shared<httpd::AuthTable>();
        table->users["admin"] = httpd::UserEntry{true, kRealm, httpd::md5Hex(std::string("admin:") + kRealm + ":pw")};
        table->groups["AdminGroup"] = {"admin"};
        cfg.auth->set(table);
        httpd::loginThrottle().Clear();
        rule.realm = kRealm;
        rule.groups = {"AdminGroup"};
    }
    // Status of a check of the Authorization header (200 when it passes).
    int Check(const std::string &authorization, MaRequest &rq)
    {
        rq.config = &cfg;
        rq.method = "GET";
        rq.target = rq.rawPath = rq.path = "/admin/";
        if (!authorization.empty())
            rq.headers.emplace_back("Authorization", authorization);
        return httpd::checkAuth(rq, rule) == 0 ? 200 : rq.status;
    }
    static std::string Challenge(const MaRequest &rq)
    {
        for (const auto &h : rq.replyHeaders)
            if (h.rfind("WWW-Authenticate: ", 0) == 0)
                return h;
        return "";
    }
    httpd::Config cfg;
    httpd::AuthRule rule;
};

TEST_F(HttpdAuthTest, BasicCredentials)
{
    rule.type = httpd::AuthRule::Basic;
    struct Case
    {
        const char *name;
        std::string header;
        int status;
    };
    const Case cases[] = {
        {"right password", "Basic " + B64("admin:pw"), 200},
        {"wrong password", "Basic " + B64("admin:px"), 401},
        {"no colon", "Basic " + B64("adminpw"), 401},
        {"not base64", "Basic !!!*", 401},
        {"empty details", "Basic", 401},
        {"other scheme", "Bearer abc", 401},
        {"no header", "", 401},
        // A NUL or control character would make the name or password read as something else.
        {"NUL after the name", "Basic " + B64(std::string("admin\0x:pw", 9)), 401},
        {"NUL after the password", "Basic " + B64(std::string("admin:pw\0", 9)), 401},
        {"tab in the password", "Basic " + B64("admin:p\tw"), 401},
        {"DEL in the name", "Basic " + B64("adm\x7fin:pw"), 401},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        httpd::loginThrottle().Clear(); // each case on its own, not slowed down by the others
        MaRequest rq;
        EXPECT_EQ(Check(c.header, rq), c.status);
        if (c.status == 401)
            EXPECT_EQ(Challenge(rq), std::string("WWW-Authenticate: Basic realm=\"") + kRealm + "\"");
    }
}

TEST_F(HttpdAuthTest, DigestNonceCountMustIncrease)
{
    rule.type = httpd::AuthRule::Digest;
    MaRequest first;
    ASSERT_EQ(Check("", first), 401);
    std::smatch m;
    std::string ch = Challenge(first);
    ASSERT_TRUE(std::regex_search(ch, m, std::regex("nonce=\"([0-9a-f]+)\"")));
    const std::string nonce = m[1];
    const std::string ha1 = httpd::md5Hex(std::string("admin:") + kRealm + ":pw");
    const std::string ha2 = httpd::md5Hex("GET:/admin/");
    auto header = [&](const std::string &nc)
    {
        std::string response = httpd::md5Hex(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2);
        return std::string("Digest username=\"admin\", realm=\"") + kRealm + "\", nonce=\"" + nonce +
               "\", uri=\"/admin/\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" + response + "\"";
    };
    struct Case
    {
        const char *nc;
        int status;
        bool stale;
    };
    // In order: a count is accepted once, and only above every earlier one.
    const Case cases[] = {{"00000001", 200, false}, {"00000001", 401, true}, {"00000003", 200, false},
                          {"00000002", 401, true},  {"00000004", 200, false}, {"0000004", 400, false}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.nc);
        MaRequest rq;
        EXPECT_EQ(Check(header(c.nc), rq), c.status);
        if (c.status == 401)
            EXPECT_NE(Challenge(rq).find("stale=\"TRUE\""), std::string::npos) << Challenge(rq);
    }
}

TEST_F(HttpdAuthTest, FailedLoginsHoldTheAddressOff)
{
    struct Scheme
    {
        httpd::AuthRule::Type type;
        std::function<std::string(const std::string &password)> header;
    };
    const Scheme schemes[] = {
        {httpd::AuthRule::Basic, [](const std::string &pw) { return "Basic " + B64("admin:" + pw); }},
        {httpd::AuthRule::Digest,
         [this](const std::string &pw)
         {
             // A fresh nonce of this server for every attempt, as a client asks for it.
             MaRequest first;
             rule.type = httpd::AuthRule::Digest;
             Check("", first);
             std::smatch m;
             std::string ch = Challenge(first);
             std::regex_search(ch, m, std::regex("nonce=\"([0-9a-f]+)\""));
             std::string nonce = m[1];
             std::string ha1 = httpd::md5Hex(std::string("admin:") + kRealm + ":" + pw);
             std::string response = httpd::md5Hex(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" +
                                                  httpd::md5Hex("GET:/admin/"));
             return std::string("Digest username=\"admin\", realm=\"") + kRealm + "\", nonce=\"" + nonce +
                    "\", uri=\"/admin/\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" + response + "\"";
         }},
    };
    for (const auto &scheme : schemes)
    {
        SCOPED_TRACE(scheme.type == httpd::AuthRule::Basic ? "Basic" : "Digest");
        httpd::loginThrottle().Clear();
        rule.type = scheme.type;
        auto attempt = [&](const std::string &peer, const std::string &pw, MaRequest &rq)
        {
            std::string h = scheme.header(pw);
            rule.type = scheme.type;
            rq.peer = peer;
            return Check(h, rq);
        };
        for (int i = 0; i < LOGIN_Throttle::kFreeFailures; ++i)
        {
            MaRequest rq;
            EXPECT_EQ(attempt("::ffff:10.0.0.9", "wrong", rq), 401);
        }
        // Held off: even the right password is not looked at, and the client is told how long to wait.
        MaRequest held;
        EXPECT_EQ(attempt("::ffff:10.0.0.9", "pw", held), 429);
        bool retryAfter = false;
        for (const auto &h : held.replyHeaders)
            retryAfter |= h.rfind("Retry-After: ", 0) == 0 && std::atoi(h.c_str() + 13) >= 1;
        EXPECT_TRUE(retryAfter);
        EXPECT_TRUE(Challenge(held).empty());
        // The same address written as IPv4 is the same requester; another address is not slowed down.
        MaRequest same, other;
        EXPECT_EQ(attempt("10.0.0.9", "pw", same), 429);
        EXPECT_EQ(attempt("::ffff:10.0.0.10", "pw", other), 200);
        // A request without credentials is challenged as usual.
        MaRequest bare;
        bare.peer = "::ffff:10.0.0.9";
        EXPECT_EQ(Check("", bare), 401);
        EXPECT_FALSE(Challenge(bare).empty());
    }
}
} // namespace
