// The web server's Basic and Digest checks against a users file: malformed
// credentials are challenged like wrong ones, and a Digest nonce count that
// does not increase is refused.
#include "test_support.h"

#include "httpd_internal.h"

#include <openssl/evp.h>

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
        cfg.users["admin"] = httpd::UserEntry{true, kRealm, httpd::md5Hex(std::string("admin:") + kRealm + ":pw")};
        cfg.groups["AdminGroup"] = {"admin"};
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
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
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
} // namespace
