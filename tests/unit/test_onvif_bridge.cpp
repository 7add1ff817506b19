// ONVIF requests through the bridge (QX_ONVIF_process) with PasswordText
// tokens: bodies beyond the pre-scan's bounds are refused unparsed, control
// characters in credentials, subscriptions owned by their maker with
// unguessable references and per-account shares, user changes all or nothing,
// host names, and the hard factory default reserved to the administrator.
#include "devroot.h"
#include "initval.h"
#include "onvif/onvif_auth.h"
#include "onvif/onvif_bridge.h"
#include "onvif/onvif_device.h"
#include "onvif/onvif_event.h"
#include "onvif/onvif_xml_scan.h"
#include "test_support.h"
#include "users/userman.h"
#include "userman_build.h"

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace
{
const char *const kAdminPw = IPCAM_ADMIN_DEFAULT_PASSWORD;

void collect(void *request, const char *data, int n, ONVIF_REQUEST_CONTEXT *)
{
    static_cast<std::string *>(request)->append(data, static_cast<size_t>(n));
}

// Builds a SOAP 1.2 envelope that declares the tds, tt, tev and wsnt prefixes on the Envelope
// element. The header defaults to empty, so a bare Call carries no credentials.
std::string Envelope(const std::string &body, const std::string &header = "")
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
           "<s:Header>" +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// A PasswordText token; the name is put in as given (it may hold references).
std::string Token(const std::string &user, const std::string &password)
{
    // The password goes in raw, as the name does, with no escaping. Entity references such as &#0;
    // therefore reach the bridge's parser as written.
    return "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><wsse:UsernameToken><wsse:Username>" +
           user +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordText\">" +
           password + "</wsse:Password></wsse:UsernameToken></wsse:Security>";
}

// Builds one tds:User item with the level defaulting to "User". Name and password are not escaped,
// so a test can hand over names like "bad:name" exactly.
std::string User(const std::string &name, const std::string &pw, const char *level = "User")
{
    return "<tds:User><tt:Username>" + name + "</tt:Username><tt:Password>" + pw + "</tt:Password><tt:UserLevel>" +
           level + "</tt:UserLevel></tds:User>";
}

// In SetUp, v1 to v4 are added with priority 2 and mgr with priority 1. Priority 1 is what an
// Operator created through CreateUsers gets, as UserChangesAreAllOrNothing checks for a2.
class OnvifBridgeTest : public UserTableTest
{
  protected:
    void SetUp() override
    {
        UserTableTest::SetUp();
        // USERMAN_AddUser returns 1 on success; every other account shares the password "pass",
        // which As relies on.
        for (const char *u : {"v1", "v2", "v3", "v4"})
            ASSERT_EQ(USERMAN_AddUser(u, "pass", 2), 1);
        ASSERT_EQ(USERMAN_AddUser("mgr", "pass", 1), 1);
        QX_ONVIF_Init();
        // Clears the authentication replay state so tokens sent by an earlier test have no effect
        // here.
        ONVIF_AUTH_ResetReplay();
        // Starts the event service empty, so the quota test finds every subscription slot free.
        tes_InitEventService();
    }
    void TearDown() override
    {
        // Drops the pull points this test made before the device root is torn down.
        tes_InitEventService();
        DeviceRootTest::TearDown();
    }
    static std::string Call(const std::string &body, const std::string &header = "", const char *query = "")
    {
        return Raw(Envelope(body, header), query);
    }
    static std::string Raw(const std::string &request, const char *query = "")
    {
        std::string reply;
        // Every request goes to the device service path, event operations included. The query
        // string is what carries a subscription reference.
        QX_ONVIF_process("/onvif/device_service", query, request.data(), static_cast<int>(request.size()), collect,
                         &reply, "127.0.0.1");
        return reply;
    }
    static std::string As(const char *user, const std::string &body, const char *query = "")
    {
        // strcmp is nonzero for every name but "admin", and those accounts all use the SetUp
        // password.
        return Call(body, Token(user, std::strcmp(user, "admin") ? "pass" : kAdminPw), query);
    }
    // The query of a new pull point's address ("tesid=..."), empty when refused.
    static std::string PullPoint(const char *user)
    {
        // The reply carries the new address with its reference in the query, inside element text.
        std::string r = As(user, "<tev:CreatePullPointSubscription/>");
        std::smatch m;
        // Matches "?tesid=" and hex digits ending right before '<'. For example, "...?tesid=ab12<"
        // yields "tesid=ab12", with the '?' left out so the result can be passed straight back as
        // a query.
        if (!std::regex_search(r, m, std::regex("\\?(tesid=[0-9a-f]+)<")))
            return "";
        return m[1];
    }
    static std::vector<std::string> Names()
    {
        std::vector<std::string> out;
        // Walks every slot and skips those whose name starts with NUL. The result keeps slot
        // order, so comparing two snapshots also catches a user moved to another slot.
        for (int slot = 0; slot < USERMAN_MAX_USER; ++slot)
        {
            char name[16];
            USERMAN_GetUserID(slot, name);
            if (name[0])
                out.push_back(name);
        }
        return out;
    }
    static std::string Password(const char *name)
    {
        // Zero-filled so an unknown or empty entry reads back as an empty string.
        char pw[16] = {};
        USERMAN_GetUserPass(USERMAN_GetIndex(name), pw);
        return pw;
    }
};

bool Fault(const std::string &reply, const char *subcode)
{
    // Both strings may appear anywhere in the reply. A subcode argument can therefore be words of
    // the fault's reason text, such as "more attributes".
    return reply.find("Fault") != std::string::npos && reply.find(subcode) != std::string::npos;
}

std::string Repeat(const std::string &piece, int n)
{
    // n of zero or less gives an empty string.
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}
} // namespace

TEST(OnvifXmlScan, BoundsOfABody)
{
    // One element carrying n attributes, a0 to a(n-1).
    auto attrs = [](int n) {
        std::string s = "<a";
        for (int i = 0; i < n; ++i)
            s += " a" + std::to_string(i) + "=\"x\"";
        return s + "/>";
    };
    // n opening tags followed by n closing tags, so the innermost element sits at depth n.
    auto nested = [](int n) { return Repeat("<e>", n) + Repeat("</e>", n); };
    struct Case
    {
        std::string body;
        ONVIF_SCAN_RESULT want;
    } cases[] = {
        {"", ONVIF_SCAN_OK},
        {attrs(ONVIF_BODY_MAX_ELEMENT_ATTRIBUTES), ONVIF_SCAN_OK},
        {attrs(ONVIF_BODY_MAX_ELEMENT_ATTRIBUTES + 1), ONVIF_SCAN_ELEMENT_ATTRIBUTES},
        {"<a b = 'x'  c=\"y\" d='>' />", ONVIF_SCAN_OK},
        {Repeat("<b x='1' y='2' z='3'/>", 2800), ONVIF_SCAN_TOO_MANY_ATTRIBUTES},
        {Repeat("<b x='1' y='2'/>", 2800), ONVIF_SCAN_OK},
        {Repeat("<b/>", ONVIF_BODY_MAX_ELEMENTS), ONVIF_SCAN_OK},
        {Repeat("<b/>", ONVIF_BODY_MAX_ELEMENTS + 1), ONVIF_SCAN_TOO_MANY_ELEMENTS},
        {nested(ONVIF_BODY_MAX_DEPTH), ONVIF_SCAN_OK},
        {nested(ONVIF_BODY_MAX_DEPTH + 1), ONVIF_SCAN_TOO_DEEP},
        {Repeat("<e><f/></e>", 1000), ONVIF_SCAN_OK}, // siblings do not add depth
        {std::string(ONVIF_BODY_MAX_BYTES, ' '), ONVIF_SCAN_OK},
        {std::string(ONVIF_BODY_MAX_BYTES + 1, ' '), ONVIF_SCAN_TOO_LARGE},
        // Markup inside comments, CDATA and quoted values counts for nothing.
        {"<!--" + Repeat("<b>", 100) + "-->" + "<![CDATA[" + Repeat("<b>", 100) + "]]><a v='" + Repeat("<b>", 100) +
             "'/>",
         ONVIF_SCAN_OK},
        // Characters XML does not allow, raw or as references.
        {"<a>admin&#0;x</a>", ONVIF_SCAN_BAD_CHARACTER},
        {"<a>&#x0;</a>", ONVIF_SCAN_BAD_CHARACTER},
        {"<a>&#000000;</a>", ONVIF_SCAN_BAD_CHARACTER},
        {"<a v='&#1;'/>", ONVIF_SCAN_BAD_CHARACTER},
        {"<a>&#4294967296;</a>", ONVIF_SCAN_BAD_CHARACTER}, // would wrap to 0 in 32 bits
        {"<a>&#x110000;</a>", ONVIF_SCAN_BAD_CHARACTER},
        {std::string("<a>x\0y</a>", 10), ONVIF_SCAN_BAD_CHARACTER},
        {"<a>\x1b</a>", ONVIF_SCAN_BAD_CHARACTER},
        {"<a>&#9;&#10;&#13;&#x41;&#65;&amp;&#;&#x;\t\r\n</a>", ONVIF_SCAN_OK},
    };
    // On failure, only the first 80 bytes of the body are printed, since several bodies run to
    // megabytes.
    for (const auto &c : cases)
        EXPECT_EQ(onvif_scan_body(c.body.data(), c.body.size()), c.want) << c.body.substr(0, 80);
}

TEST_F(OnvifBridgeTest, BodiesBeyondTheBoundsAreRefusedUnparsed)
{
    // 90,000 attributes on an open operation (979 KB): refused as a fault,
    // in the request's SOAP version, without being parsed.
    std::string flood = "<tds:GetSystemDateAndTime";
    for (int i = 0; i < 90000; ++i)
        flood += " a" + std::to_string(i) + "=\"x\"";
    flood += "/>";
    std::string r = Call(flood);
    // The bound is checked before parsing, and the refusal is still a SOAP fault, not a dropped
    // connection.
    EXPECT_TRUE(Fault(r, "ter:InvalidArgs")) << r.substr(0, 600);
    EXPECT_NE(r.find("http://www.w3.org/2003/05/soap-envelope"), std::string::npos) << r;
    // One attribute too many on a small body, and the last one allowed.
    auto attrs = [](int n) {
        std::string s = "<tds:GetSystemDateAndTime";
        for (int i = 0; i < n; ++i)
            s += " a" + std::to_string(i) + "=\"x\"";
        return s + "/>";
    };
    r = Call(attrs(ONVIF_BODY_MAX_ELEMENT_ATTRIBUTES + 1));
    // The match is on the fault's reason text, which names the bound that was crossed.
    EXPECT_TRUE(Fault(r, "more attributes")) << r.substr(0, 600);
    r = Call(attrs(ONVIF_BODY_MAX_ELEMENT_ATTRIBUTES - 8)); // the envelope's own declarations count too
    EXPECT_NE(r.find("GetSystemDateAndTimeResponse"), std::string::npos) << r.substr(0, 600);
    // The scan covers the header too: 70 nested elements inside s:Header pass the depth bound even
    // though the body is trivial.
    r = Call("<tds:GetSystemDateAndTime/>", Repeat("<x:a xmlns:x='urn:x'>", 70) + Repeat("</x:a>", 70));
    EXPECT_TRUE(Fault(r, "nested deeper")) << r.substr(0, 600);
    // A SOAP 1.1 body is answered in SOAP 1.1.
    std::string v11 = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
                      Repeat("<b/>", ONVIF_BODY_MAX_ELEMENTS) + "</s:Body></s:Envelope>";
    r = Raw(v11);
    EXPECT_TRUE(Fault(r, "more elements")) << r.substr(0, 600);
    EXPECT_NE(r.find("http://schemas.xmlsoap.org/soap/envelope/"), std::string::npos);
    // The engine's context serves the next requests in their own versions.
    for (const char *ns : {"http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/"})
    {
        // A refusal is sent first, so the following call checks that the fault did not leave the
        // engine in the refused request's version.
        r = Call(attrs(ONVIF_BODY_MAX_ELEMENT_ATTRIBUTES + 1));
        r = Raw(std::string("<s:Envelope xmlns:s=\"") + ns + "\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
                "<s:Body><tds:GetSystemDateAndTime/></s:Body></s:Envelope>");
        EXPECT_NE(r.find("GetSystemDateAndTimeResponse"), std::string::npos) << r.substr(0, 600);
        EXPECT_NE(r.find(ns), std::string::npos) << r.substr(0, 600);
    }
}

TEST_F(OnvifBridgeTest, ControlCharactersInCredentialsAreRefused)
{
    // Baseline: the same request with a clean name succeeds, so each refusal below comes from the
    // altered characters.
    ASSERT_NE(Call("<tds:GetDeviceInformation/>", Token("admin", kAdminPw)).find("GetDeviceInformationResponse"),
              std::string::npos);
    // &#9; and &#10; pass the pre-scan in OnvifXmlScan. Refusing them here shows credentials are
    // checked for control characters separately from the XML scan.
    for (const char *name : {"admin&#0;x", "admin&#0;", "admin&#9;", "admin&#10;", "adm&#x1b;in"})
    {
        std::string r = Call("<tds:GetDeviceInformation/>", Token(name, kAdminPw));
        EXPECT_EQ(r.find("GetDeviceInformationResponse"), std::string::npos) << name;
        EXPECT_NE(r.find("Fault"), std::string::npos) << name;
    }
    // Only the absence of an answer is required; the kind of refusal is left open.
    std::string r = Call("<tds:GetDeviceInformation/>", Token("admin", std::string(kAdminPw) + "&#0;tail"));
    EXPECT_EQ(r.find("GetDeviceInformationResponse"), std::string::npos);
}

TEST_F(OnvifBridgeTest, SubscriptionsBelongToTheirMaker)
{
    std::string mine = PullPoint("v1");
    // "tesid=" is six characters, followed by exactly TES_REFERENCE_LEN hex digits.
    ASSERT_EQ(mine.size(), 6u + TES_REFERENCE_LEN) << mine;
    const std::string pull = "<tev:PullMessages><tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit>"
                             "</tev:PullMessages>";
    const std::string renew = "<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>";
    for (const std::string &op : {pull, renew, std::string("<tev:SetSynchronizationPoint/>"),
                                  std::string("<wsnt:Unsubscribe/>")})
    {
        // Another viewer and the manager both get NotAuthorized rather than NoSubscriptionManager.
        // The reference is found but not theirs.
        EXPECT_TRUE(Fault(As("v2", op, mine.c_str()), "ter:NotAuthorized")) << op;
        EXPECT_TRUE(Fault(As("mgr", op, mine.c_str()), "ter:NotAuthorized")) << op;
    }
    EXPECT_NE(As("v1", pull, mine.c_str()).find("PullMessagesResponse"), std::string::npos);
    EXPECT_NE(As("admin", renew, mine.c_str()).find("RenewResponse"), std::string::npos) << "the administrator manages all";
    // Indexes and other references name nothing.
    for (const char *q : {"tesid=0", "tesid=00000000000000000000000000000000", "tesid=", ""})
        EXPECT_TRUE(Fault(As("admin", pull, q), "ter:NoSubscriptionManager")) << q;
    std::string wrong = mine;
    // Changes the last hex digit, '0' to '1' and anything else to '0', so the reference always
    // differs from the real one by one character.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_TRUE(Fault(As("v1", pull, wrong.c_str()), "ter:NoSubscriptionManager"));
    EXPECT_NE(As("v1", "<wsnt:Unsubscribe/>", mine.c_str()).find("UnsubscribeResponse"), std::string::npos);
    // Once unsubscribed, the reference no longer resolves even for its maker.
    EXPECT_TRUE(Fault(As("v1", pull, mine.c_str()), "ter:NoSubscriptionManager"));
}

TEST_F(OnvifBridgeTest, EachAccountHasAShareAndTheAdministratorAlwaysFindsRoom)
{
    for (const char *user : {"v1", "v2", "v3"})
    {
        // Each viewer fills its own share, and the next request from the same account is refused.
        for (int i = 0; i < TES_MAX_PER_ACCOUNT; ++i)
            ASSERT_FALSE(PullPoint(user).empty()) << user << " " << i;
        EXPECT_TRUE(Fault(As(user, "<tev:CreatePullPointSubscription/>"), "ter:TooManySubscriptionManager")) << user;
    }
    // Twelve slots are the accounts' together: a fourth account finds none.
    EXPECT_TRUE(Fault(As("v4", "<tev:CreatePullPointSubscription/>"), "ter:TooManySubscriptionManager"));
    // The administrator still gets TES_ADMIN_RESERVE pull points after the accounts' slots are
    // gone, then no more.
    for (int i = 0; i < TES_ADMIN_RESERVE; ++i)
        EXPECT_FALSE(PullPoint("admin").empty()) << i;
    EXPECT_TRUE(Fault(As("admin", "<tev:CreatePullPointSubscription/>"), "ter:TooManySubscriptionManager"));
}

TEST_F(OnvifBridgeTest, UserChangesAreAllOrNothing)
{
    // Every failing case below must leave this exact list.
    const std::vector<std::string> before = Names();
    struct Case
    {
        std::string body;
        const char *fault;
    } cases[] = {
        {"<tds:CreateUsers>" + User("a1", "pw1") + User("bad:name", "pw2") + "</tds:CreateUsers>",
         "ter:InvalidUsername"},
        {"<tds:CreateUsers>" + User("a1", "pw1") + User("a2", std::string(16, 'p')) + "</tds:CreateUsers>",
         "ter:PasswordTooLong"},
        {"<tds:CreateUsers>" + User("a1", "pw1") + User("a1", "pw2") + "</tds:CreateUsers>", "ter:UsernameClash"},
        {"<tds:CreateUsers>" + User("a1", "pw1") + User("a2", "pw2", "Administrator") + "</tds:CreateUsers>",
         "ter:Password"},
        {"<tds:CreateUsers>" + User("a1", "pw1") + User("a2", "pw2") + User("a3", "pw3") +
             User("a4", "pw4") + User("a5", "pw5") + User("a6", "pw6") + User("a7", "pw7") + User("a8", "pw8") +
             User("a9", "pw9") + User("a10", "pw") + User("a11", "pw") + "</tds:CreateUsers>",
         "ter:TooManyUsers"},
        {"<tds:DeleteUsers><tds:Username>v1</tds:Username><tds:Username>admin</tds:Username></tds:DeleteUsers>",
         "ter:FixedUser"},
        {"<tds:DeleteUsers><tds:Username>v1</tds:Username><tds:Username>ghost</tds:Username></tds:DeleteUsers>",
         "ter:UsernameMissing"},
        {"<tds:SetUser>" + User("v1", "newpass") + User("ghost", "pw") + "</tds:SetUser>", "ter:UsernameMissing"},
        {"<tds:SetUser>" + User("v1", "newpass") + User("admin", "newadmin", "Operator") + "</tds:SetUser>",
         "ter:FixedUser"},
        {"<tds:SetUser>" + User("v1", "newpass") + User("v2", "pw", "Administrator") + "</tds:SetUser>",
         "ter:FixedUser"},
    };
    for (const auto &c : cases)
    {
        std::string r = As("admin", c.body);
        EXPECT_TRUE(Fault(r, c.fault)) << c.body.substr(0, 120) << "\n" << r.substr(0, 600);
        EXPECT_EQ(Names(), before) << c.body.substr(0, 120);
        // v1's and the administrator's passwords are unchanged, so the valid SetUser items in the
        // batches were not applied either.
        EXPECT_EQ(Password("v1"), "pass") << c.body.substr(0, 120);
        EXPECT_EQ(Password("admin"), kAdminPw) << c.body.substr(0, 120);
    }
    // Whole requests are applied, and answered once they are.
    EXPECT_FALSE(Fault(As("admin", "<tds:CreateUsers>" + User("a1", "pw1") + User("a2", "pw2", "Operator") +
                                       "</tds:CreateUsers>"),
                       "Fault"));
    EXPECT_GE(USERMAN_GetIndex("a1"), 0);
    // An Operator created here gets priority 1, the level mgr was given in SetUp.
    EXPECT_EQ(USERMAN_GetUserPriority(USERMAN_GetIndex("a2")), 1);
    // The administrator may change its own password while keeping the Administrator level. Only
    // demoting it, or promoting another user, is refused.
    std::string r = As("admin", "<tds:SetUser>" + User("admin", "newadmin", "Administrator") + "</tds:SetUser>");
    EXPECT_NE(r.find("SetUserResponse"), std::string::npos) << r.substr(0, 600);
    EXPECT_EQ(Password("admin"), "newadmin");
    // The old token no longer authenticates after the change, so the new password is used.
    EXPECT_NE(Call("<tds:DeleteUsers><tds:Username>a1</tds:Username><tds:Username>a2</tds:Username>"
                   "</tds:DeleteUsers>",
                   Token("admin", "newadmin"))
                  .find("DeleteUsersResponse"),
              std::string::npos);
    // The table ends as it began.
    EXPECT_EQ(Names(), before);
}

TEST_F(OnvifBridgeTest, HostNamesAndTheHardResetAreChecked)
{
    struct Case
    {
        const char *name;
        bool ok;
    } cases[] = {
        {"cam-1", true}, {"cam1.lab.example", true}, {"1cam", true}, {"A", true},
        {"-F/etc/shadow", false}, {"--help", false}, {"-cam", false}, {"cam-", false}, {"cam_1", false},
        {"cam..lab", false}, {".cam", false}, {"cam.", false}, {"cam lab", false}, {"", false},
        {"cam.-lab", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(onvif_valid_hostname(c.name), c.ok) << c.name;
    // A label may hold 63 characters but not 64.
    std::string label63(63, 'a'), label64(64, 'a');
    EXPECT_TRUE(onvif_valid_hostname(label63.c_str()));
    EXPECT_FALSE(onvif_valid_hostname(label64.c_str()));
    // Four copies of 63 'a' plus a dot make 256 characters. Cut to 253, it is three full labels
    // and dots (192) plus 61 'a', with no trailing dot, and is accepted at that length.
    std::string long_name = Repeat(label63 + ".", 4); // 256 characters
    EXPECT_FALSE(onvif_valid_hostname(long_name.c_str()));
    long_name.resize(253);
    EXPECT_TRUE(onvif_valid_hostname(long_name.c_str()));

    // The manager may set a host name, so this is refused for its content, not for rights.
    std::string r = As("mgr", "<tds:SetHostname><tds:Name>-F/etc/shadow</tds:Name></tds:SetHostname>");
    EXPECT_TRUE(Fault(r, "ter:InvalidHostname")) << r.substr(0, 600);
    // A name starting with '-' never reaches the command log, so it was not passed on as an
    // option.
    EXPECT_EQ(ReadFile(root + "/var/log/commands.log").find("shadow"), std::string::npos);
    r = As("mgr", "<tds:SetHostname><tds:Name>cam-7</tds:Name></tds:SetHostname>");
    EXPECT_NE(r.find("SetHostnameResponse"), std::string::npos) << r.substr(0, 600);
    // A hard reset would reset the administrator's password: not a manager's.
    r = As("mgr", "<tds:SetSystemFactoryDefault><tds:FactoryDefault>Hard</tds:FactoryDefault>"
                  "</tds:SetSystemFactoryDefault>");
    EXPECT_TRUE(Fault(r, "ter:NotAuthorized")) << r.substr(0, 600);
}
