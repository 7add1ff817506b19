// Web-server set-up: generated configuration, users and groups files, and the
// decisions of the changed authentication filter and form handler.
#include "test_support.h"

#include "httpd.h"
#include "initval.h"
#include "model_property.h"
#include "userman.h"
#include "web_server.h"
#include "webman.h"

#include <openssl/evp.h>

#include <cstring>
#include <regex>
#include <vector>

namespace
{
// Returns the lowercase hex MD5 of s; the tests hash "user:realm:password" with it to predict the
// digest column of the users file.
std::string Md5(const std::string &s)
{
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
    char hex[33];
    // Each byte becomes two hex digits; a buffer size of 3 leaves room for the terminating NUL,
    // and the last one lands in hex[32].
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

class WebmanTest : public DeviceRootTest
{
  protected:
    // Starts each test from zeroed init values with a fixed MAC, whose hex later appears as the
    // tail of the realm "oM825_001A2B3C4D5E". A zero-filled image of 0x4000 + INIT_VAL_SIZE bytes
    // is in place before USERMAN_Init runs, and the administrator password is set to "adminpw" for
    // the later hash checks.
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        std::memset(&gInitVal, 0, sizeof gInitVal);
        const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        std::memcpy(gInitVal.NET_MAC, mac, 6);
        FILE *f = DEV_fopen(get_model_eeprom(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> zero(0x4000 + INIT_VAL_SIZE);
        std::fwrite(zero.data(), 1, zero.size(), f);
        std::fclose(f);
        USERMAN_Init();
        ASSERT_EQ(USERMAN_ChangePass("admin", "", "adminpw", ""), 1);
    }
    // Regenerates the configuration and returns its text; EXPECT rather than ASSERT lets a failed
    // generation still show whatever file was read.
    std::string Conf()
    {
        EXPECT_EQ(MakeConfFile(), 0);
        return ReadFile(DEV_Path("/tmp/appweb.conf"));
    }
    // Turns each <Directory> block into "dir/authtype/realm/group", in file order. A block whose
    // tabs, quotes or line breaks differ from this exact layout is not matched, so format drift
    // shows up as a missing entry.
    static std::vector<std::string> Blocks(const std::string &conf)
    {
        std::vector<std::string> out;
        std::regex re("<Directory \\$DOCUMENT_ROOT/([^>]+)>\n\tAuthType (\\w+)\n\tAuthName "
                      "\"([^\"]+)\"\n\tRequire group (\\w+)\n</Directory>\n");
        for (std::sregex_iterator it(conf.begin(), conf.end(), re), end; it != end; ++it)
            out.push_back((*it)[1].str() + "/" + (*it)[2].str() + "/" + (*it)[3].str() + "/" +
                          (*it)[4].str());
        return out;
    }
};

TEST_F(WebmanTest, ConfigurationByPortsAndLoginSettings)
{
    // Ports, login-skip enable and priority, authentication type and HTTP-API authentication are
    // the inputs; the expected ports and the protected directories, in order, are the outputs.
    struct Case
    {
        int http, https, skip, prio, authType, apiAuth;
        int wantHttp, wantHttps;
        std::vector<std::string> dirs; // directory/group
    };
    // The upload location is protected with the administrator's pages that post to it.
    const std::vector<std::string> all = {"admin/AdminGroup",     "upload/AdminGroup", "manager/ManagerGroup",
                                          "user/UserGroup",       "httpapx/UserGroup", "capturx/UserGroup",
                                          "config.cfg/UserGroup"};
    // With API authentication on, httpapi and capture are expected after the base list.
    std::vector<std::string> withApi = all;
    withApi.push_back("httpapi/UserGroup");
    withApi.push_back("capture/UserGroup");
    // Ports of 0 expect 80 and 443. With login skip on, priority 0 protects only the API
    // directories and only when API authentication is on. Priority 1 protects admin and upload,
    // while priorities 2 and 3 also protect manager. An authType of 1 expects digest.
    const Case cases[] = {
        {80, 443, 0, 0, 0, 0, 80, 443, all},
        {80, 443, 0, 0, 0, 1, 80, 443, withApi},
        {0, 0, 0, 0, 1, 0, 80, 443, all},
        {8080, 8443, 1, 0, 1, 0, 8080, 8443, {}},
        {8080, 8443, 1, 0, 1, 1, 8080, 8443, {"httpapi/UserGroup", "capture/UserGroup"}},
        {8080, 8443, 1, 1, 1, 0, 8080, 8443, {"admin/AdminGroup", "upload/AdminGroup"}},
        {8080, 8443, 1, 2, 1, 0, 8080, 8443, {"admin/AdminGroup", "upload/AdminGroup", "manager/ManagerGroup"}},
        {8080, 8443, 1, 3, 1, 0, 8080, 8443, {"admin/AdminGroup", "upload/AdminGroup", "manager/ManagerGroup"}},
    };
    for (const auto &c : cases)
    {
        gInitVal.NET_HTTPPORT = static_cast<uint16_t>(c.http);
        gInitVal.NET_HTTPSPORT = static_cast<uint16_t>(c.https);
        gInitVal.SYS_LOGINSKIPENABLE = static_cast<uint8_t>(c.skip);
        gInitVal.SYS_LOGINSKIPPRIORITY = static_cast<uint8_t>(c.prio);
        gInitVal.SYS_LOGINAUTHTYPE = static_cast<uint8_t>(c.authType);
        gInitVal.NET_USEHTTPAPIAUTH = static_cast<uint8_t>(c.apiAuth);
        std::string conf = Conf();
        SCOPED_TRACE(conf);
        // rfind at position 0 is a prefix test, so the file must begin with the document root and
        // then the HTTP Listen line.
        EXPECT_EQ(conf.rfind("DocumentRoot \"/home/zvr/www\"\nListen " + std::to_string(c.wantHttp) +
                                 "\nThreadLimit 5\n",
                             0),
                  0u);
        EXPECT_NE(
            conf.find("Listen " + std::to_string(c.wantHttps) + "\nLoadModule ssl        libsslModule\n"),
            std::string::npos);
        EXPECT_NE(
            conf.find("<VirtualHost *:" + std::to_string(c.wantHttps) + ">\n\tDocumentRoot \"/var/web\"\n"),
            std::string::npos);
        std::vector<std::string> want;
        for (const auto &d : c.dirs)
        {
            auto slash = d.find('/');
            // For example, "admin/AdminGroup" with authType 1 becomes
            // "admin/digest/oM825_001A2B3C4D5E/AdminGroup", the same shape that Blocks produces.
            want.push_back(d.substr(0, slash) + (c.authType ? "/digest/" : "/basic/") + "oM825_001A2B3C4D5E" +
                           d.substr(slash));
        }
        // Comparing whole vectors also checks the block order and that there are no extra blocks.
        EXPECT_EQ(Blocks(conf), want);
    }
}

TEST_F(WebmanTest, ConfigurationTextAndOrder)
{
    std::string conf = Conf();
    // Moving p one past each hit counts every occurrence.
    size_t egi = 0;
    for (size_t p = 0; (p = conf.find("AddHandler egiHandler ", p)) != std::string::npos; ++p)
        ++egi;
    EXPECT_EQ(egi, 34u);
    EXPECT_NE(conf.find("AddHandler espHandler .html\nAddHandler egiHandler .html\n"), std::string::npos);
    EXPECT_NE(conf.find("AddHandler egiHandler .ts\n\nAddHandler copyHandler \n\n<Location /esp/>"),
              std::string::npos);
    EXPECT_NE(
        conf.find("<Location /upload/>\n\tAddHandler uploadHandler\n\tFileUploadDir /data\n</Location>\n\n"),
        std::string::npos);
    EXPECT_NE(conf.find("LimitScriptSize  524288\t\nLimitRequestBody 73400320\nLimitRequestFields 512\t\n"),
              std::string::npos);
    const std::string authBlock =
        "AuthGroupFile /tmp/groups.db\nAuthUserFile /tmp/users.db\nAuthDigestQop auth\n";
    // The three lines together are 29 + 27 + 19 = 75 characters; the check pins the span that the
    // compare below covers.
    EXPECT_EQ(authBlock.size(), 75u);
    size_t vhostEnd = conf.find("</VirtualHost>\n");
    ASSERT_NE(vhostEnd, std::string::npos);
    // 15 is the length of "</VirtualHost>\n", so the authentication block must directly follow the
    // first closing VirtualHost.
    EXPECT_EQ(conf.compare(vhostEnd + 15, authBlock.size(), authBlock), 0);
    EXPECT_NE(
        conf.find(
            "\tSSLCipherSuite ALL:!ADH:!EXPORT56:!3DES:!DES:!RC4:!EXP:+HIGH:+eNULL\n\tSSLProtocol TLSv1\n"),
        std::string::npos);
}

// Feeds the generated file to the server's own parser; on failure, the reported line number
// locates the rejected directive.
TEST_F(WebmanTest, GeneratedConfigurationIsUnderstoodByTheServer)
{
    Conf();
    ASSERT_EQ(mprCreateMpr("test"), 0);
    MaHttp *http = maCreateHttp();
    MaServer *server = maCreateServer(http, "default", ".");
    // The modules are registered before configuring, because the file names their handlers and SSL
    // directives.
    for (auto init : {mprEspInit, mprEgiInit, mprCopyInit, mprDirInit, mprUploadInit, mprAuthInit, mprSslInit,
                      mprOpenSslInit})
        EXPECT_EQ(init(), 0);
    EXPECT_EQ(maConfigureServer(server, "/tmp/appweb.conf"), 0) << "line " << maGetConfigErrorLine(server);
    // Objects are deleted in reverse order of creation.
    maDeleteServer(server);
    maDeleteHttp(http);
    mprDeleteMpr();
}

TEST_F(WebmanTest, UsersAndGroupsFiles)
{
    // Only the administrator.
    ASSERT_EQ(MakeUserFile(), 0);
    // MakeUserFile sets the realm that both files use.
    EXPECT_STREQ(aoRealm, "oM825_001A2B3C4D5E");
    // Each user line is "1: name: realm: MD5(name:realm:password)" ending in CRLF.
    EXPECT_EQ(ReadFile(DEV_Path("/tmp/users.db")),
              "1: admin: oM825_001A2B3C4D5E: " + Md5("admin:oM825_001A2B3C4D5E:adminpw") + "\r\n");
    EXPECT_EQ(ReadFile(DEV_Path("/tmp/groups.db")), "1: 0x01: AdminGroup: admin\r\n"
                                                    "1: 0x01: ManagerGroup: admin \r\n"
                                                    "1: 0x01: UserGroup: admin \r\n");
    // Priorities 1, 2 and 3.
    ASSERT_EQ(USERMAN_AddUser("mgr", "m", 1), 1);
    ASSERT_EQ(USERMAN_AddUser("op", "o", 2), 1);
    ASSERT_EQ(USERMAN_AddUser("view", "v", 3), 1);
    ASSERT_EQ(MakeUserFile(), 0);
    EXPECT_EQ(ReadFile(DEV_Path("/tmp/groups.db")), "1: 0x01: AdminGroup: admin\r\n"
                                                    "1: 0x01: ManagerGroup: admin mgr \r\n"
                                                    "1: 0x01: UserGroup: admin mgr op view \r\n");
    std::string users = ReadFile(DEV_Path("/tmp/users.db"));
    EXPECT_NE(users.find("1: view: oM825_001A2B3C4D5E: " + Md5("view:oM825_001A2B3C4D5E:v") + "\r\n"),
              std::string::npos);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(DEV_Path("/tmp/users.db").c_str(), &st), 0);
    // The users file must grant no group or other permissions.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(WebmanTest, NamesThatWouldBreakTheFilesAreLeftOut)
{
    ASSERT_EQ(USERMAN_AddUser("good", "g", 1), 1);
    // A restored table may hold any bytes: put names with a colon, a blank and a control character into it.
    unsigned char table[1024] = {};
    const char *names[] = {"admin", "good", "ev:il", "mgr admin", "bad\nline"};
    for (int i = 0; i < 5; ++i)
    {
        unsigned char *u = table + 64 * i;
        std::strncpy(reinterpret_cast<char *>(u), names[i], 15);
        std::strncpy(reinterpret_cast<char *>(u) + 16, "pw", 15);
        u[32] = 1;
        u[33] = i == 0 ? 0 : 1;
    }
    ASSERT_EQ(USERMAN_Restore(table), 1);
    // Reloaded so the getters and MakeUserFile read the restored table.
    USERMAN_Init();
    char stored[16];
    USERMAN_GetUserID(2, stored);
    // This proves the bad name reached the table, so its absence below comes from the file writer.
    ASSERT_STREQ(stored, "ev:il"); // the table really holds it
    ASSERT_EQ(MakeUserFile(), 0);
    std::string users = ReadFile(DEV_Path("/tmp/users.db"));
    std::string groups = ReadFile(DEV_Path("/tmp/groups.db"));
    EXPECT_NE(users.find("1: good: "), std::string::npos);
    // "mgr" catches "mgr admin" and "bad" catches "bad\nline"; every name is searched for in both
    // files.
    for (const char *bad : {"ev:il", "mgr", "bad"})
    {
        EXPECT_EQ(users.find(bad), std::string::npos) << bad;
        EXPECT_EQ(groups.find(bad), std::string::npos) << bad;
    }
    // Only admin and good remain in ManagerGroup after the three bad records are dropped.
    EXPECT_NE(groups.find("ManagerGroup: admin good \r\n"), std::string::npos);
}

TEST(WebChanges, FormRoutingAndExemptions)
{
    struct Case
    {
        const char *uri;
        bool claimed;
        const char *form;
    };
    // Matching is by prefix with no separator needed, as "/PSIAx" is claimed. PSIA is
    // case-sensitive, while onvif and HLS match in any case, and the form name is given in one
    // spelling. An unclaimed URI is returned unchanged.
    const Case cases[] = {
        {"/PSIA/System/deviceInfo", true, "/PSIA"},
        {"/PSIAx", true, "/PSIA"},
        {"/psia/System", false, "/psia/System"},
        {"/onvif/device_service", true, "/onvif"},
        {"/ONVIF/device_service", true, "/onvif"},
        {"/HLS/index.m3u8", true, "/HLS"},
        {"/hls/x", true, "/HLS"},
        {"/httpapi/GetParam", false, "/httpapi/GetParam"},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(WEB_EgiClaims(c.uri), c.claimed) << c.uri;
        EXPECT_EQ(WEB_EgiFormName(c.uri), c.form) << c.uri;
    }
    struct Skip
    {
        const char *peer, *uri;
        bool skip;
    };
    const Skip skips[] = {
        {"::ffff:127.0.0.1", "/admin/", true},
        {"::ffff:127.0.0.2", "/admin/", false},
        {"::ffff:127.0.0.10", "/admin/", false},
        {"::1", "/admin/", false},
        {"::ffff:10.0.0.1", "/onvif/device_service", true},
        {"::ffff:10.0.0.1", "/ONVIF/device_service", false},
    };
    for (const auto &s : skips)
        EXPECT_EQ(WEB_AuthSkip(s.peer, s.uri), s.skip) << s.peer << " " << s.uri;
}
} // namespace
