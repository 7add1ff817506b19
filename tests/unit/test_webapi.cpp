// The KEY=value parameter API: query splitting, the engine's requests, the
// readable keys and pages, the reply limit, the configuration restore checks,
// the requester priorities and the language table.
#include "test_support.h"

#include "ini_file.h"
#include "evtman.h"
#include "initval.h"
#include "initval_fields.h"
#include "model_property.h"
#include "modifysetup.h"
#include "system_state.h"
#include "userman.h"
#include "webapi.h"
#include "sysclock.h"
#include "webapi_values.h"
#include "webman.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <string>
#include <vector>

namespace
{
// One table row: a raw query string and the name/value pairs the splitter must return from it, in
// order.
struct Split
{
    std::string query;
    std::vector<std::pair<std::string, std::string>> pairs;
};

TEST(WebApiQuery, SplitsAndDecodes)
{
    // The rows pin the splitting rules. A name runs to the next '=' and a value runs to the next
    // '&', so "a=1&b&c=2" yields the name "b&c". A part with no '=' yields no pair. Only values
    // are percent-decoded. A trailing "%" or "%4" is dropped, '+' stays a plus, and "%4G" keeps
    // the one hex digit it has.
    const Split cases[] = {
        {"action=readparam&SYS_VERSION=", {{"action", "readparam"}, {"SYS_VERSION", ""}}},
        {"a=1&b&c=2", {{"a", "1"}, {"b&c", "2"}}},
        {"noequals", {}},
        {"v=%41%42", {{"v", "AB"}}},
        {"v=50%", {{"v", "50"}}},
        {"v=50%4", {{"v", "50"}}},
        {"v=a+b", {{"v", "a+b"}}},
        {"v=%4G", {{"v", "\x04"}}},
        {"video&action=get", {{"video&action", "get"}}},
        {"=x&=y", {{"", "x"}, {"", "y"}}},
    };
    for (const Split &c : cases)
    {
        std::string q = c.query;
        WEB_API_PAIR pairs[WEB_API_MAX_PAIRS];
        // The return value is the pair count. It is compared before any pair is read, and
        // ASSERT_EQ leaves the row at once on a mismatch, so the inner loop never reads past what
        // the splitter filled.
        int n = WEBAPI_SplitQuery(q.data(), pairs, WEB_API_MAX_PAIRS);
        ASSERT_EQ(n, static_cast<int>(c.pairs.size())) << c.query;
        for (int i = 0; i < n; ++i)
        {
            EXPECT_EQ(pairs[i].name, c.pairs[i].first) << c.query;
            EXPECT_EQ(pairs[i].value, c.pairs[i].second) << c.query;
        }
    }
    // At most 500 pairs.
    std::string many;
    // Each of the 600 parts is a full "kN=v&" pair. The return of 500 rather than -1 shows that
    // pairs past the limit are dropped, not treated as a failed query.
    for (int i = 0; i < 600; ++i)
        many += "k" + std::to_string(i) + "=v&";
    WEB_API_PAIR pairs[WEB_API_MAX_PAIRS];
    EXPECT_EQ(WEBAPI_SplitQuery(many.data(), pairs, WEB_API_MAX_PAIRS), 500);
}

// A decoded NUL, and a '%' whose next character is not a hex digit ("%G4", "%zz"), make the
// splitter return -1 for the whole query. Contrast "%4G" in the previous test, which splits.
TEST(WebApiQuery, ADecodedNulRefusesTheQuery)
{
    // A NUL would cut the value short without a word: the request is refused instead.
    const char *refused[] = {"action=writeparam&SYS_SYSTEMID=cam%00evil", "v=%00", "a=1&b=x%00", "v=%G4", "v=%zz"};
    for (const char *q : refused)
    {
        // The splitter takes a writable char buffer, so each literal is first copied into a
        // std::string and its data() is passed.
        std::string text = q;
        WEB_API_PAIR pairs[WEB_API_MAX_PAIRS];
        EXPECT_EQ(WEBAPI_SplitQuery(text.data(), pairs, WEB_API_MAX_PAIRS), -1) << q;
    }
    // Other escapes, and a name that holds "%00" as text (names are not decoded), still split.
    std::string kept = "n%00=%01&v=%7f";
    WEB_API_PAIR pairs[WEB_API_MAX_PAIRS];
    ASSERT_EQ(WEBAPI_SplitQuery(kept.data(), pairs, WEB_API_MAX_PAIRS), 2);
    EXPECT_STREQ(pairs[0].name, "n%00");
    EXPECT_STREQ(pairs[0].value, "\x01");
    EXPECT_STREQ(pairs[1].value, "\x7f");
}

// Every accepted line adds exactly 100 bytes, so after n lines the text must be 100n + 21 bytes:
// whole lines followed by the 21-byte error line. The refused line leaves no partial text behind,
// and room for the error line is always kept inside the buffer.
TEST(WebApiReply, CutAtAWholeLineWithAnErrorLine)
{
    std::vector<char> buf(WEB_API_REPLY_SIZE);
    WEBAPI_Reply r(buf.data());
    std::string line(99, 'x');
    line += '\n';
    int added = 0;
    while (r.Add(line))
        ++added;
    EXPECT_TRUE(r.Truncated());
    EXPECT_LT(r.Length(), WEB_API_REPLY_SIZE);
    // strlen matching Length() shows that the reply buffer stays NUL-terminated after the cut.
    EXPECT_EQ(std::strlen(buf.data()), r.Length());
    std::string text(buf.data());
    EXPECT_EQ(text.substr(text.size() - 21), "Error=reply too long\n");
    EXPECT_EQ(text.size(), added * line.size() + 21);
    EXPECT_FALSE(r.Add("more\n")); // nothing after the cut
}

// Fixture for the tests that go through the web server's API callback. It starts each test from
// patched defaults, a settings file holding that same record, and three accounts. These are
// "admin" at priority 0, "mgr" at 1 and "bob" at 3, where a lower number carries more rights.
class WebApiTest : public DeviceRootTest
{
  protected:
    // Reply text buffer of the full reply size, reused by every request of one test. Tests that
    // need the error lines of a refused request read it directly.
    std::vector<char> reply = std::vector<char>(WEB_API_REPLY_SIZE);
    // Guards calls, which the apply hook appends to under this lock.
    std::mutex lock;
    // Every APPLY_CALL the hook saw. A test clears it before a request and then checks that a
    // refused request made no side-effect call and no save.
    std::vector<APPLY_CALL> calls;

    // The order matters. The model table and patched defaults come first, the live record is
    // copied from the defaults and validated, and only then is the record written into the blank
    // settings file. That way memory and file agree before INI_ResetState and the user manager
    // start.
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        MODEL_ResetTable();
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        INI_ValidCheck();
        WriteBlankSettings();
        // "r+b" needs an existing file, which is why WriteBlankSettings runs first. The record is
        // written at INI_RECORD_OFFSET, the same offset the restore and rollback tests read back
        // from.
        FILE *f = DEV_fopen(get_model_eeprom(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, INI_RECORD_OFFSET, SEEK_SET);
        std::fwrite(&gInitVal, sizeof gInitVal, 1, f);
        std::fclose(f);
        INI_ResetState();
        USERMAN_Init();
        // The administrator starts with an empty password here. Giving it "adminpw" also lets the
        // backup test find that password in the user table.
        ASSERT_EQ(USERMAN_ChangePass("admin", "", "adminpw", ""), 1);
        ASSERT_EQ(USERMAN_AddUser("mgr", "mgrpw", 1), 1);
        ASSERT_EQ(USERMAN_AddUser("bob", "bobpw", 3), 1);
        // The post semaphore starts with a count of 1, so the first wait on it does not block.
        sem_init(&semaWebManPost, 0, 1);
        // Every call is recorded. For INI_WriteBlock the hook returns no value, and the file
        // comparisons in the later tests show the block then reaches the settings file. Every
        // other call is answered with 0.
        APPLY_SetCallHook([this](const APPLY_CALL &c) -> std::optional<int> {
            std::lock_guard lk(lock);
            calls.push_back(c);
            if (c.name == "INI_WriteBlock")
                return std::nullopt;
            return 0;
        });
    }
    // The hook is cleared before the settings state is reset, so no later test sees this fixture's
    // recorder.
    void TearDown() override
    {
        APPLY_SetCallHook({});
        INI_ResetState();
        DeviceRootTest::TearDown();
    }
    // Runs one request; "PARSE ERROR" for a failure, else the reply text.
    // device: the request comes from the device itself (the web server's loopback exemption).
    std::string Call(const std::string &path, std::string query, const char *user = nullptr, bool device = false)
    {
        // The parameter block is static, so its pair array is not rebuilt on the stack for every
        // request. Every call overwrites path, device and count; other fields keep their last
        // values.
        static WEB_API_PARAMS p;
        p.path = path.c_str();
        p.device = device;
        // The split works on the by-value query copy, which lives until the callback returns. A
        // refused query leaves count at -1 for the callback.
        p.count = WEBAPI_SplitQuery(query.data(), p.pairs, WEB_API_MAX_PAIRS);
        int rc = WEBMAN_ApiCallback(&p, reply.data(), user);
        // Any negative result becomes the fixed text "PARSE ERROR", and the error lines then stay
        // only in reply.
        return rc < 0 ? "PARSE ERROR" : std::string(reply.data());
    }
};

TEST_F(WebApiTest, GetParamRequests)
{
    // NET_LOCALIP is read from its most significant byte down: 0xC0A8010A gives 192.168.1.10. The
    // filter rule below is read in stored byte order instead.
    gInitVal.AUD_DELAY = 1000;
    gInitVal.NET_LOCALIP = 0xC0A8010A;
    gInitVal.VID_HUE = 44;
    gInitVal.SYS_MODE = 1;
    gInitVal.NET_EXTERNAL_IP = 0x0A010203;
    const int32_t rule[3] = {1, 0x0000000A, 8}; // enabled, 10.0.0.0 as stored (first byte first), /8
    std::memcpy(gInitVal.NET_IP_FILTER_RULES, rule, sizeof rule);
    std::strcpy(gInitVal.EVT_EMAILPASS, "secret");
    // The stored newline and '%' come back as %0A and %25. This way a stored value cannot add a
    // second KEY=value line to the reply.
    std::strcpy(gInitVal.SYS_SYSTEMID, "cam\nSYS_MODE=9%");
    struct Case
    {
        // query is sent to GetParam; expect is the whole reply, or "PARSE ERROR" when the callback
        // fails.
        std::string query, expect;
    } cases[] = {
        {"action=readparam&AUD_DELAY=", "AUD_DELAY=1000\n"},
        {"action=readparam&NET_LOCALIP=", "NET_LOCALIP=192.168.1.10\n"},
        {"action=readparam&SYS_MODE=&VID_HUE=", "SYS_MODE=1\nVID_HUE=44\n"},
        {"action=readparam&REC_ENABLE=&SYS_FOO=", ""},
        {"action=readparam&EVT_EMAILPASS=", "EVT_EMAILPASS=\n"},
        {"action=readparam&SYS_SYSTEMID=", "SYS_SYSTEMID=cam%0ASYS_MODE=9%25\n"},
        {"action=readparam&NET_CAMERA_MANUFACTURER=", "NET_CAMERA_MANUFACTURER=ZVR\n"},
        {"action=readparam&NET_IP_FILTER_RULES=&SYS_MODE=", "NET_IP_FILTER_RULES=10.0.0.0/8|\nSYS_MODE=1\n"},
        {"action=readparam&NET_EXTERNAL_IP=&SYS_MODE=", "NET_EXTERNAL_IP=10.1.2.3\r\nSYS_MODE=1\n"},
        {"action=readparam&NET_THERMAL_TEMP_P12=", ""},
        {"page=system&action=readpage", "PARSE ERROR"},
        {"action=readpage&page=nosuch", ""},
        {"action=readpage&page=serial", "SER_RELAYTYPE=" + std::to_string(gInitVal.SER_RELAYTYPE) + "\n"},
        {"action=readpage&page=System", ""},
        {"action=readpage&page=preset", ""},
        {"action=readparam&action=readparam", "PARSE ERROR"},
        {"action=readparam", "PARSE ERROR"},
        {"action=other&X=", "PARSE ERROR"},
    };
    // The rows show these rules. Unknown keys are dropped silently, a secret reads as empty, and
    // the external IP line alone ends in "\r\n". "action" must come first, and exactly once. Page
    // names are case-sensitive, so "System" answers nothing.
    for (const Case &c : cases)
        EXPECT_EQ(Call("httpapi/GetParam", c.query), c.expect) << c.query;
    // Disabled reference point.
    gInitVal.NET_THERMAL_TEMP[3].COL = 0;
    EXPECT_EQ(Call("httpapi/GetParam", "action=readparam&NET_THERMAL_TEMP_P3="), "NET_THERMAL_TEMP_P3=Disabled\n");
    // Start time layouts.
    const uint8_t start[8] = {2, 7, 9, 4, 5, 2, 26, 20};
    std::memcpy(gInitVal.SYS_STARTTIME, start, 8);
    // Format 0 prints year/month/day and format 1 prints day/month/year. Both space-pad the hour
    // to two places after two blanks.
    gInitVal.SYS_TIMEFORMAT = 0;
    EXPECT_EQ(Call("httpapi/GetParam", "action=readparam&SYS_STARTTIME="), "SYS_STARTTIME=2026/03/05  9:07:02\n");
    gInitVal.SYS_TIMEFORMAT = 1;
    EXPECT_EQ(Call("httpapi/GetParam", "action=readparam&SYS_STARTTIME="), "SYS_STARTTIME=05/03/2026  9:07:02\n");
}

TEST_F(WebApiTest, ReadablePagesAndDefaults)
{
    // The live exposure value changes while the default stays. The "cameradefault" page must still
    // print gDefaultVal, and the "camera" page the live 1234.
    gInitVal.cam_image.CAM_MANUAL_EXP_VAL = 1234;
    std::string cam = Call("httpapi/GetParam", "action=readpage&page=cameradefault");
    EXPECT_EQ(cam, "CAM_MANUAL_EXP_VAL=" + std::to_string(gDefaultVal.cam_image.CAM_MANUAL_EXP_VAL) +
                       "\nCAM_MANUAL_EXP_ENABLE=" + std::to_string(gDefaultVal.cam_image.CAM_MANUAL_EXP_ENABLE) + "\n");
    EXPECT_NE(Call("httpapi/GetParam", "action=readpage&page=camera").find("CAM_MANUAL_EXP_VAL=1234\n"),
              std::string::npos);
    // Every page fits the reply buffer; the network page answers its thermal keys.
    for (const char *page : {"system", "video", "audio", "network", "event", "display", "user", "sysinfo",
                             "general", "etcpositionosd", "ctecir", "cam_ir4", "motionschedule"})
    {
        // An "Error=" line would mean the page was cut at the reply limit, so each page must
        // answer and fit whole.
        std::string r = Call("httpapi/GetParam", std::string("action=readpage&page=") + page);
        EXPECT_FALSE(r.empty()) << page;
        EXPECT_EQ(r.find("Error="), std::string::npos) << page;
    }
    std::string net = Call("httpapi/GetParam", "action=readpage&page=network");
    EXPECT_NE(net.find("NET_THERMAL_TWIN="), std::string::npos);
    // The dynamic DNS password is a secret, so its line is present but empty.
    EXPECT_EQ(net.find("NET_DYNDNSPASSWD=\n") != std::string::npos, true);
}

TEST_F(WebApiTest, SetParamPagesAndPriorities)
{
    // user is the logged-in name, or null for a request without credentials; ok says whether
    // SetParam may succeed.
    struct Case
    {
        const char *user;
        std::string query;
        bool ok;
    } cases[] = {
        {"bob", "action=writeparam&VID_BRIGHTNESS=40&SYS_VERSION=9", true}, // read-only: skipped
        {"bob", "action=writeparam&VID_BRIGHTNESS=41&SYS_TIMEZONE=9", false}, // another page: refused whole
        {nullptr, "action=writeparam&VID_BRIGHTNESS=41", false}, // no credentials, no login skip
        {"bob", "VID_BRIGHTNESS=40", false},
        {"bob", "action=writeparam&page=video&page=audio", false},
        {"bob", "action=writeparam&page=foo&page=video&VID_CONTRAST=45", true}, // foo selected nothing
        {"bob", "action=writeparam&VID_CONTRAST=45&page=video", false},
        {"bob", "action=writeparam&NET_MTUSIZE=1400", false},   // network: manager
        {"mgr", "action=writeparam&NET_MTUSIZE=1400", true},
        {"bob", "action=writeparam&USR_ADD=x", false},          // users: administrator
        {"mgr", "action=writeparam&USR_ADD=x", false},
        {"admin", "action=writeparam&USR_ADD=carol:Carol-pw:2", true},
        {"bob", "action=writeparam&SYS_REBOOT=1", false},       // reset family: manager
        {"bob", "action=writeparam&SYS_RESET=1", false},
        {"bob", "action=writeparam&NET_THERMAL_E=0.5", true},  // thermal keys: user
        {"bob", "action=writeparam&EVT_EMAILSERVER=" + std::string(80, 'm'), false}, // longer than its field
        // What changes who may do what: the administrator's.
        {"bob", "action=writeparam&SYS_LOGINSKIPENABLE=1&SYS_LOGINSKIPPRIORITY=0", false},
        {"mgr", "action=writeparam&SYS_LOGINSKIPENABLE=1&SYS_LOGINSKIPPRIORITY=0", false},
        {"mgr", "action=writeparam&SYS_LOGINAUTHTYPE=1", false},
        {"mgr", "action=writeparam&NET_USEHTTPAPIAUTH=0", false},
        {"mgr", "action=writeparam&NET_USERTSPAUTH=0", false},
        {"mgr", "action=writeparam&NET_HTTPPORT=8080", false},
        {"mgr", "action=writeparam&NET_SSH_ENABLE=1", false},
        {"mgr", "action=writeparam&SYS_RESET=1", false},
        // The clock, NTP and the names the device shows: a manager, as ONVIF has it.
        {"bob", "action=writeparam&SYS_TIMEZONE=9", false},
        {"bob", "action=writeparam&SYS_DLSENABLE=1", false},
        {"bob", "action=writeparam&SYS_NTPENABLE=0", false},
        {"bob", "action=writeparam&SYS_NTPDOMAIN=ntp.example.org", false},
        {"bob", "action=writeparam&SYS_CURRENTTIME=2030/01/02%2003:04:05", false},
        {"bob", "action=writeparam&SYS_MODELNAME2=Fake", false},
        {"bob", "action=writeparam&SYS_SYSTEMID=Fake", false},
        {"bob", "action=writeparam&SYS_TIMEFORMAT=0", true},
        {"mgr", "action=writeparam&SYS_NTPDOMAIN=ntp.example.org&SYS_MODELNAME2=Shown", true},
    };
    // Each row checks only success or failure. What was stored is checked after the loop, because
    // later rows build on earlier ones.
    for (const Case &c : cases)
    {
        std::string r = Call("httpapi/SetParam", c.query, c.user);
        EXPECT_EQ(r != "PARSE ERROR", c.ok) << (c.user ? c.user : "-") << " " << c.query;
    }
    // 40 comes from the first row. Both later tries at 41 were refused whole, so the value stays.
    EXPECT_EQ(gInitVal.VID_BRIGHTNESS, 40);
    EXPECT_EQ(gInitVal.SYS_TIMEZONE, gDefaultVal.SYS_TIMEZONE);
    EXPECT_EQ(gInitVal.NET_MTUSIZE, 1400);
    EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_E, 0.5);
    EXPECT_EQ(gInitVal.SYS_LOGINSKIPENABLE, gDefaultVal.SYS_LOGINSKIPENABLE);
    EXPECT_EQ(gInitVal.SYS_LOGINAUTHTYPE, gDefaultVal.SYS_LOGINAUTHTYPE);
    EXPECT_EQ(gInitVal.NET_USERTSPAUTH, gDefaultVal.NET_USERTSPAUTH);
    EXPECT_EQ(gInitVal.NET_HTTPPORT, gDefaultVal.NET_HTTPPORT);
    EXPECT_STREQ(gInitVal.SYS_NTPDOMAIN, "ntp.example.org");
    EXPECT_STREQ(gInitVal.SYS_MODELNAME2, "Shown");
    EXPECT_EQ(gInitVal.SYS_DLSENABLE, gDefaultVal.SYS_DLSENABLE);
    // Login skipping with priority 1 lets a request without credentials change the network.
    gInitVal.SYS_LOGINSKIPENABLE = 1;
    gInitVal.SYS_LOGINSKIPPRIORITY = 1;
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&NET_MTUSIZE=1300"), "");
    EXPECT_EQ(gInitVal.NET_MTUSIZE, 1300);
    // The second half of that rule: the user page stays closed, and so does lowering the skip
    // priority, which the next read confirms is still 1.
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&USR_DEL=bob"), "PARSE ERROR");
    // and it opens neither the user list nor the login switches to anyone.
    EXPECT_EQ(Call("httpapi/GetParam", "action=readpage&page=user"), "PARSE ERROR");
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&SYS_LOGINSKIPPRIORITY=0"), "PARSE ERROR");
    EXPECT_EQ(gInitVal.SYS_LOGINSKIPPRIORITY, 1);
}

// A server name stored before the check may be written back unchanged (forms
// send their whole page); a new one is checked.
TEST_F(WebApiTest, ServerNamesStoredBeforeTheCheckMayBeWrittenBack)
{
    // The stored name holds an underscore, which the host-name rule refuses (see
    // "ntp_1.example.org" below). Sending it back unchanged is still accepted, together with a new
    // valid name on the same page.
    std::strcpy(gInitVal.EVT_FTPSERVER, "old_name");
    EXPECT_NE(Call("httpapi/SetParam", "action=writeparam&EVT_FTPSERVER=old_name&EVT_EMAILSERVER=mail.example.org",
                   "admin"),
              "PARSE ERROR");
    EXPECT_STREQ(gInitVal.EVT_FTPSERVER, "old_name");
    EXPECT_STREQ(gInitVal.EVT_EMAILSERVER, "mail.example.org");
    // A different name with an underscore is checked like any new value, refused, and the old one
    // is kept.
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&EVT_FTPSERVER=new_name", "admin"), "PARSE ERROR");
    EXPECT_STREQ(gInitVal.EVT_FTPSERVER, "old_name");
}

// One rule for user names and passwords: the account commands follow it.
TEST_F(WebApiTest, AccountCommandsFollowTheNameAndPasswordRules)
{
    // Every row is sent as the administrator, so only the name and password rules decide the
    // result. Names may not start with '-' or hold bytes above 0x7F, and neither field may hold a
    // newline.
    struct Case
    {
        const char *query;
        bool ok;
    } cases[] = {
        {"USR_ADD=-x:Pw-1:2", false},
        {"USR_ADD=--help:Pw-1:2", false},
        {"USR_ADD=%E2%80%AEnimda:Pw-1:2", false},
        {"USR_ADD=a%FFb:Pw-1:2", false},
        {"USR_ADD=carl:Pw%0A1:2", false},
        {"USR_ADD=carl:Pw-1:2", true},
        {"USR_MODPASS=carl:Pw-1:New%0Apw", false},
        {"USR_MODPASS=carl:Pw-1:New-pw", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Call("httpapi/SetParam", std::string("action=writeparam&") + c.query, "admin") != "PARSE ERROR", c.ok)
            << c.query;
    // The password change applied, and carl keeps the priority 2 given at creation.
    EXPECT_EQ(USERMAN_GetPriority("carl", "New-pw"), 2);
    // The refused names never reached the user table.
    EXPECT_EQ(USERMAN_GetIndex("-x"), -1);
    EXPECT_EQ(USERMAN_GetIndex("--help"), -1);
}

// Values at and past the limits of their fields: a refused value fails the
// request and nothing of its page is applied.
TEST_F(WebApiTest, SetParamValuesAndRefusals)
{
    // Each row is sent alone as the administrator. A refused row must leave the whole record as it
    // was, which the loop checks byte for byte.
    struct Case
    {
        std::string query;
        bool ok;
    } cases[] = {
        {"VID_BRIGHTNESS=100", true},
        {"VID_BRIGHTNESS=101", false}, // beyond the load check
        {"VID_BRIGHTNESS=300", false}, // beyond 8 bits: never stored as 44
        {"VID_BRIGHTNESS=-1", false},
        {"VID_BRIGHTNESS=abc", false},
        {"VID_HUE=", true}, // an empty field is 0
        {"VID_BRIGHTNESS=7x", false},
        {"VID_CONTRAST=44&VID_BRIGHTNESS=300", false}, // and the contrast stays
        {"VID_BANDWIDTH=4096", true},
        {"AUD_DELAY=70000", false},
        {"NET_LOCALIP=300.1.2.3", false},
        {"NET_SNMPTRAPIP=none", false},
        {"NET_SNMPTRAPIP=10.1.2.3", true},
        {"NET_DNSIP=255.255.255.255", true}, // no server
        {"NET_IP_FILTER_RULES=192.168.1.0/24|10.0.0.1/32", true},
        {"NET_IP_FILTER_RULES=192.168.1.0/24|10.0.0/8", false},
        {"SER_PTZID=258", true},
        {"SER_PTZID=65536", false},
        {"ETC_CTECIR_ManualStrength215=7", false}, // a table the ETC applier keeps as stored: reported
        {"ETC_CTECIR_ManualStrength315=7", false},
        {"ETC_CTECIR_ManualStrength232=7", false},
        {"ETC_PVOSD3INSTRING=Gate", true},
        {"ETC_MPEGTS_DestinationPORT_Ch2=5004", true},
        {"ETC_MOTIONSCHEWED=" + std::string(24, '1'), true},
        {"ETC_MOTIONSCHETHU=" + std::string(23, '1'), false},
        {"VID_MOTIONAREA=" + std::string(27, 'f') + std::string(27, 'F') + std::string(54, '0'), true},
        {"VID_MOTIONREGION=" + std::string(63, 'f'), false},
        {"VID_MOTIONREGION=" + std::string(63, 'f') + "g", false},
        {"NET_THERMAL_E=0.01", true},
        {"NET_THERMAL_E=1.5", false},
        {"NET_THERMAL_E=0", false},
        {"NET_THERMAL_TWIN=25", true},
        {"NET_THERMAL_TWIN=warm", false},
        {"NET_THERMAL_COLORBAR=99", false}, // code 0, which this model's list does not have
        {"NET_THERMAL_TEMP_X03=100", true},
        {"NET_THERMAL_TEMP_MAX=95", true},
        {"NET_THERMAL_TEMP_MIN=-7", true},
        {"NET_THERMAL_TEMP_MAX=hot", false},
        {"NET_THERMAL_TEMP_MIN=2147483648", false}, // beyond 32 bits: never cut
        {"SYS_SYSTEMID=" + std::string(15, 's'), true},
        {"SYS_SYSTEMID=" + std::string(16, 's'), false}, // longer than its field: not cut
        {"SYS_VERSION=9.9", true},                         // read only: skipped
        {"SYS_MODE=1", false},                             // the applier keeps its own value: reported
        {"NET_MAC=01:11:22:33:44:55", false},              // multicast
        {"NET_MAC=00:00:00:00:00:00", false},
        {"NET_MAC=00-11-22-33-44-55", false},
        {"NET_MAC=00:11:22:33:44:5", false},
        // Settings that name a server: empty, an RFC 1123 host name or an address.
        {"SYS_NTPDOMAIN=-x", false},
        {"SYS_NTPDOMAIN=--help", false},
        {"SYS_NTPDOMAIN=%24(id)", false},
        {"SYS_NTPDOMAIN=ntp%FF.org", false},
        {"SYS_NTPDOMAIN=a%20b", false},
        {"SYS_NTPDOMAIN=ntp_1.example.org", false},
        {"SYS_NTPDOMAIN=256.1.1.1", false},
        {"SYS_NTPDOMAIN=ntp1.example.org", true},
        {"SYS_NTPDOMAIN=192.0.2.1", true},
        {"NET_DOMAINNAME=-x", false},
        {"NET_DOMAINNAME=cam.example", true},
        {"NET_DYNDNSDOMAIN=--help", false},
        {"NET_DYNDNSDOMAIN=cam.dyn.example", true},
        {"NET_DYNDNSDOMAIN=", true},
        {"EVT_EMAILSERVER=%24(id)", false},
        {"EVT_EMAILSERVER=mail.example.org", true},
        {"EVT_FTPSERVER=-oProxyCommand", false},
        {"EVT_FTPSERVER=2001:db8::1", true},
        {"EVT_RQVMSSERVER=vms%0Ahost", false},
        {"EVT_RQVMSSERVER=0.0.0.0", true},
    };
    // A snapshot is taken per row, so a refusal is compared against the state right before it and
    // not against the test's start.
    for (const Case &c : cases)
    {
        INIT_VAL before = gInitVal;
        std::string r = Call("httpapi/SetParam", "action=writeparam&" + c.query, "admin");
        EXPECT_EQ(r != "PARSE ERROR", c.ok) << c.query << " -> " << r;
        // rfind(..., 0) == 0 means "starts with". SYS_MODE is the one refused key exempt from the
        // unchanged-record check.
        if (!c.ok && c.query.rfind("SYS_MODE", 0) != 0)
        {
            EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0) << c.query;
        }
    }
    // The ETC, motion schedule and thermal point fields below are read by raw byte offset into the
    // record.
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(&gInitVal);
    EXPECT_EQ(gInitVal.VID_BRIGHTNESS, 100);
    EXPECT_EQ(gInitVal.VID_CONTRAST, gDefaultVal.VID_CONTRAST);
    EXPECT_EQ(gInitVal.VID_HUE, 0);
    EXPECT_EQ(gInitVal.VID_BANDWIDTH, 4096);
    EXPECT_EQ(gInitVal.NET_SNMPTRAPIP, 0x0A010203u);
    EXPECT_EQ(gInitVal.NET_DNSIP, 0u);
    uint32_t rule[6];
    std::memcpy(rule, &gInitVal.NET_IP_FILTER_RULES, sizeof rule);
    EXPECT_EQ(rule[0], 1u);
    EXPECT_EQ(rule[1], 0x0001A8C0u);
    EXPECT_EQ(rule[2], 24u);
    EXPECT_EQ(rule[4], 0x0100000Au);
    // 258 is split over two bytes: 258 = 1 * 256 + 2, so SER_PTZID holds 2 and SER_PTZID_HIGH
    // holds 1. 65536 does not fit and was refused.
    EXPECT_EQ(gInitVal.SER_PTZID, 2);
    EXPECT_EQ(gInitVal.SER_PTZID_HIGH, 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(rec + 27404 + 352 + 12), "Gate");
    uint16_t port;
    std::memcpy(&port, rec + 29396 + 136 + 64, 2);
    EXPECT_EQ(port, 5004);
    // The schedule takes exactly one character per hour; 23 characters were refused. Each '1' is
    // stored as the byte 1, so the 24 bytes after the offset are all 1.
    for (int h = 0; h < 24; ++h)
        EXPECT_EQ(rec[28204 + h], 1);
    // The area is two hex digits per byte, in either case. The 54 'f' and 'F' digits fill the
    // first 27 bytes with 255 and the zeros clear the rest. An odd digit count or a non-hex digit
    // is refused.
    for (size_t i = 0; i < sizeof gInitVal.VID_MOTIONAREA; ++i)
        EXPECT_EQ(gInitVal.VID_MOTIONAREA[i], i < 27 ? 255 : 0) << i;
    EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_E, 0.01);
    // The twin temperature is sent in Celsius and stored in Kelvin: 25 + 273.15 = 298.15.
    EXPECT_DOUBLE_EQ(gInitVal.NET_THERMAL_TWIN, 298.15);
    uint16_t x3;
    std::memcpy(&x3, rec + 37050, 2);
    EXPECT_EQ(x3, 100);
    int32_t tmax, tmin;
    std::memcpy(&tmax, rec + 37024, 4);
    std::memcpy(&tmin, rec + 37028, 4);
    // MAX and MIN are signed 32-bit values, so -7 is kept. 2147483648, one past the largest 32-bit
    // value, was refused rather than wrapped.
    EXPECT_EQ(tmax, 95);
    EXPECT_EQ(tmin, -7);
    EXPECT_EQ(std::string(gInitVal.SYS_SYSTEMID, 15), std::string(15, 's'));
    EXPECT_EQ(gInitVal.SYS_MODE, 0);

    // A valid MAC address goes to the boot environment and ends the request:
    // nothing else of it is applied.
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&NET_MAC=00:1c:63:d6:00:09&NET_MTUSIZE=1234", "admin"), "");
    EXPECT_NE(gInitVal.NET_MTUSIZE, 1234);
    // The boot environment file holds the new ethaddr line, while the MTU from the same request
    // was not applied.
    EXPECT_NE(ReadFile(root + "/boot/env").find("ethaddr=00:1c:63:d6:00:09"), std::string::npos);
}

// A refused request changes nothing: the rights of every key are checked
// before the first one acts, and account commands before a refused one are
// taken back (memory and file).
TEST_F(WebApiTest, RefusedRequestsChangeNothing)
{
    // bob has priority 3, while setting the clock needs a manager and login skipping needs the
    // administrator. All rights are checked first, so the clock stays within a minute of its old
    // reading.
    time_t before = CLK_Time();
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&SYS_CURRENTTIME=2031/05/06 07:08:09&SYS_LOGINSKIPENABLE=1",
                   "bob"),
              "PARSE ERROR");
    EXPECT_LT(std::llabs(static_cast<long long>(CLK_Time() - before)), 60) << "the clock was set";
    EXPECT_EQ(gInitVal.SYS_LOGINSKIPENABLE, gDefaultVal.SYS_LOGINSKIPENABLE);

    // Priority 0 belongs to the administrator alone, so the second add is refused and the first
    // one, already done, is taken back.
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&page=user&USR_ADD=dave:Dave-pw:2&USR_ADD=erin:Erin-pw:0",
                   "admin"),
              "PARSE ERROR");
    EXPECT_LT(USERMAN_GetIndex("dave"), 0);
    // Reloading from the file shows the undo reached the settings file too, not only memory.
    ASSERT_EQ(USERMAN_Init(), 1); // what the file holds
    EXPECT_LT(USERMAN_GetIndex("dave"), 0);
    // The same add on its own succeeds, so the refusal came from the second command only.
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&page=user&USR_ADD=dave:Dave-pw:2", "admin"), "");
    EXPECT_GE(USERMAN_GetIndex("dave"), 0);
}

TEST_F(WebApiTest, UserAccountCommands)
{
    // Each row is sent on the user page as the given login. reply is the exact answer: empty for
    // success, or the answer text of a check.
    struct Case
    {
        std::string query;
        const char *user;
        std::string reply; // "PARSE ERROR" for a failure
    } cases[] = {
        {"USR_ADD=carol:Carol-pw:2", "admin", ""},
        {"USR_ADD=carol:Other-pw:2", "admin", "PARSE ERROR"}, // exists
        {"USR_ADD=dave smith:pw:2", "admin", "PARSE ERROR"},  // blank in the name
        {"USR_ADD=dave%01:pw:2", "admin", "PARSE ERROR"},     // control character
        {"USR_ADD=dave:" + std::string(16, 'p') + ":2", "admin", "PARSE ERROR"},
        {"USR_ADD=" + std::string(16, 'd') + ":pw:2", "admin", "PARSE ERROR"},
        {"USR_ADD=admin:pw:2", "admin", "PARSE ERROR"},
        {"USR_ADD=erin:pw:0", "admin", "PARSE ERROR"},
        {"USR_ADD=erin:pw", "admin", "PARSE ERROR"},
        {"USR_MODPASS=carol:wrong:New-pw", "admin", "PARSE ERROR"},
        {"USR_MODPASS=carol:Carol-pw:New-pw", "admin", ""},
        {"USR_MODPRI=carol:3", "admin", ""},
        {"USR_MODPRI=carol:0", "admin", "PARSE ERROR"},
        {"USR_CHECKUSER=carol:New-pw", "admin", "USR_CHECKUSER=3\n"},
        {"USR_CHECKUSER=nobody:New-pw", "admin", "USR_CHECKUSER=E1\n"}, // unknown user and
        {"USR_CHECKUSER=carol:wrong", "admin", "USR_CHECKUSER=E1\n"},   // wrong password alike
        {"USR_UPDATEPASS=Mine-pw", nullptr, "PARSE ERROR"},
        {"USR_UPDATEPASS=" + std::string(16, 'p'), "admin", "PARSE ERROR"},
        // A user changes his own password, giving his current one; nobody else's.
        {"USR_UPDATEPASS=wrong:Carol2-pw", "carol", "PARSE ERROR"},
        {"USR_UPDATEPASS=Carol2-pw", "carol", "PARSE ERROR"},
        {"USR_UPDATEPASS=New-pw:Carol2-pw", "carol", ""},
        {"USR_CHECKUSER=carol:Carol2-pw", "admin", "USR_CHECKUSER=3\n"},
        {"USR_MODPASS=admin:x:y", "carol", "PARSE ERROR"},
        {"USR_ADD=frank:Frank-pw:3", "carol", "PARSE ERROR"},
        {"USR_DEL=carol", "admin", ""},
        {"USR_DEL=carol", "admin", "PARSE ERROR"},
        {"USR_DEL=admin", "admin", "PARSE ERROR"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&page=user&" + c.query, c.user), c.reply) << c.query;
    // carol is gone, while bob's account and priority 3 were never touched by the rows.
    EXPECT_LT(USERMAN_GetIndex("carol"), 0);
    EXPECT_EQ(USERMAN_GetPriority("bob", "bobpw"), 3);
}

TEST_F(WebApiTest, RepeatedPasswordCheckFailuresAreHeldOff)
{
    // The lambda keeps its own static block, separate from Call's. Its zero-initialised fields
    // leave device false, and peer is set on each call so failures are counted per address.
    auto check = [&](const char *peer, const std::string &value) {
        static WEB_API_PARAMS p;
        std::string q = "action=writeparam&page=user&USR_CHECKUSER=" + value;
        p.path = "httpapi/SetParam";
        p.peer = peer;
        p.count = WEBAPI_SplitQuery(q.data(), p.pairs, WEB_API_MAX_PAIRS);
        EXPECT_GE(WEBMAN_ApiCallback(&p, reply.data(), "admin"), 0);
        return std::string(reply.data());
    };
    EXPECT_EQ(check("10.9.9.1", "bob:bobpw"), "USR_CHECKUSER=3\n");
    // One success and then three failures from the same address are enough to hold that address
    // off.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(check("10.9.9.1", "bob:guess" + std::to_string(i)), "USR_CHECKUSER=E1\n");
    // Held off now: even the right password is answered as a failure...
    EXPECT_EQ(check("10.9.9.1", "bob:bobpw"), "USR_CHECKUSER=E1\n");
    // ...from that address only.
    EXPECT_EQ(check("10.9.9.2", "bob:bobpw"), "USR_CHECKUSER=3\n");
}

TEST(WebApiValues, ClockTexts)
{
    // Expected packing: time is seconds | minutes << 8 | hours << 16. Date is day | (month - 1) <<
    // 8 | year % 100 << 16 | century << 24. For example, 2024/02/29 gives 29 | 1 << 8 | 24 << 16 |
    // 20 << 24.
    struct Case
    {
        const char *text;
        int format;
        bool ok;
        uint32_t time, date;
    } cases[] = {
        {"2024/02/29 13:05:09", 0, true, 9 | 5 << 8 | 13 << 16, 29 | 1 << 8 | 24 << 16 | 20u << 24},
        {"29-02-2024  13:05:09", 1, true, 9 | 5 << 8 | 13 << 16, 29 | 1 << 8 | 24 << 16 | 20u << 24},
        {"02.29.2024 13:05:09", 2, true, 9 | 5 << 8 | 13 << 16, 29 | 1 << 8 | 24 << 16 | 20u << 24},
        {"1999/12/31 23:59:59", 0, true, 59 | 59 << 8 | 23 << 16, 31 | 11 << 8 | 99 << 16 | 19u << 24},
        {"2024/02/29 13:05", 0, false, 0, 0},
        {"2024/02/29 13:05:09x", 0, false, 0, 0},
        {"2024/13/29 13:05:09", 0, false, 0, 0},
        {"2024/02", 0, false, 0, 0},
        {"", 0, false, 0, 0},
    };
    for (const Case &c : cases)
    {
        // The outputs start at 0, and on failure they are not checked, so a failed parse may leave
        // them in any state.
        uint32_t t = 0, d = 0;
        EXPECT_EQ(WEBAPI_ParseClock(c.text, c.format, &t, &d), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(t, c.time) << c.text;
            EXPECT_EQ(d, c.date) << c.text;
        }
    }
}

TEST_F(WebApiTest, OtherRequests)
{
    struct Case
    {
        std::string path, query, expect;
    } cases[] = {
        {"httpapi/GetState", "action=getrate&GRS_VENCFRAME1=&GRS_FOO=", "GRS_VENCFRAME1=0\n"},
        {"httpapi/GetState", "action=getinfo&GIN_CONN=", "No Connection\n"},
        {"httpapi/GetState", "action=getinput&X=1", "PARSE ERROR"},
        {"httpapi/GetState", "action=getinput&action=getrate", "PARSE ERROR"},
        {"httpapx/TestSystem", "a=1", "PARSE ERROR"},
        {"httpapx/ctrl_if", "dev=video0&type=cmd", "PARSE ERROR"},
        {"httpapx/ctrl_if", "dev=video0&type=cmd&cmd=" + std::string(40, 'c'), "PARSE ERROR"},
        {"httpparam", "video&action=get&video&action=get", "PARSE ERROR"},
        {"httpparam", "panorama&action=get", "mode=1\n"},
        {"httpapi/SetState", "action=setoutput&XYZ=1", "PARSE ERROR"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Call(c.path, c.query, "bob"), c.expect) << c.path << "?" << c.query;
}

// A request of the device itself acts with the administrator's rights, also
// where the login-skip priority gives nobody any; credentials it carries are
// its user's, with that user's rights.
TEST_F(WebApiTest, DeviceRequestsActAsTheAdministrator)
{
    // what labels the row. device marks a request from the device itself, and ok says whether it
    // may succeed.
    struct Case
    {
        const char *what;
        std::string path, query;
        const char *user;
        bool device, ok;
    } cases[] = {
        {"a picture setting", "httpapx/SetParam", "action=writeparam&VID_BRIGHTNESS=47", nullptr, true, true},
        {"an output", "httpapx/SetState", "action=setoutput&OUT_ALARM1=1", nullptr, true, true},
        {"the user list", "httpapx/GetParam", "action=readparam&USR_LIST=", nullptr, true, true},
        {"login skipping off", "httpapx/SetParam", "action=writeparam&SYS_LOGINSKIPENABLE=0", nullptr, true, true},
        {"from elsewhere without a login", "httpapx/SetParam", "action=writeparam&VID_BRIGHTNESS=48", nullptr,
         false, false},
        {"the user list from elsewhere", "httpapx/GetParam", "action=readparam&USR_LIST=", nullptr, false, false},
        {"a user's credentials from the device", "httpapx/SetParam", "action=writeparam&NET_MTUSIZE=1400", "bob",
         true, false},
        {"the administrator's credentials", "httpapx/SetParam", "action=writeparam&NET_MTUSIZE=1400", "admin",
         true, true},
    };
    for (const Case &c : cases)
    {
        INIT_VAL before = gInitVal;
        std::string r = Call(c.path, c.query, c.user, c.device);
        EXPECT_EQ(r != "PARSE ERROR", c.ok) << c.what << ": " << r;
        // Every refused row must leave the record byte for byte as it was.
        if (!c.ok)
        {
            EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0) << c.what;
        }
    }
    // 47 is from the device row; the row with 48 from elsewhere was refused.
    EXPECT_EQ(gInitVal.VID_BRIGHTNESS, 47);
    EXPECT_EQ(gInitVal.NET_MTUSIZE, 1400);
    // With login skipping at priority 3 a request from elsewhere has a user's rights only.
    gInitVal.SYS_LOGINSKIPENABLE = 1;
    gInitVal.SYS_LOGINSKIPPRIORITY = 3;
    EXPECT_EQ(Call("httpapx/SetParam", "action=writeparam&SYS_LOGINSKIPENABLE=0"), "PARSE ERROR");
    EXPECT_EQ(Call("httpapx/SetParam", "action=writeparam&SYS_LOGINSKIPENABLE=0", "admin"), "");
    EXPECT_EQ(gInitVal.SYS_LOGINSKIPENABLE, 0);
}

// Decimal values are read as the number they stand for: blanks around it, a
// '+' and an empty field (0) are taken; anything that would store another
// number than was sent is refused and changes nothing.
TEST_F(WebApiTest, DecimalValuesReadAsSent)
{
    struct Case
    {
        std::string key, value;
        // stored is the number read back after the write, or NAN when the write must be refused.
        double stored; // NAN: refused
    } cases[] = {
        {"VID_BRIGHTNESS", " 40", 40},       {"VID_BRIGHTNESS", "+40", 40},    {"VID_BRIGHTNESS", "\t41 ", 41},
        {"VID_BRIGHTNESS", "042", 42},       {"VID_BRIGHTNESS", "", 0},        {"VID_BRIGHTNESS", " ", 0},
        {"VID_BRIGHTNESS", "40abc", NAN},    {"VID_BRIGHTNESS", "0x20", NAN},  {"VID_BRIGHTNESS", "0X20", NAN},
        {"VID_BRIGHTNESS", "+", NAN},        {"VID_BRIGHTNESS", "-", NAN},     {"VID_BRIGHTNESS", "4 0", NAN},
        {"VID_BRIGHTNESS", "+-4", NAN},      {"VID_BRIGHTNESS", "300", NAN},   {"VID_BRIGHTNESS", "-1", NAN},
        {"NET_THERMAL_TMAX", "-5", -5},      {"NET_THERMAL_TMAX", " +60", 60}, {"NET_THERMAL_TMAX", "6e1", NAN},
        {"NET_THERMAL_E", " 0.5", 0.5},      {"NET_THERMAL_E", "+0.25", 0.25}, {"NET_THERMAL_E", "0x1", NAN},
        {"NET_THERMAL_E", "0.5x", NAN},      {"NET_THERMAL_E", "", NAN}, // 0 is no emissivity
        {"NET_SNMPTRAPIP", "10.1.2", NAN},   {"SYS_SYSTEMID", std::string(16, 's'), NAN},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.key + "=\"" + c.value + "\"");
        // Brightness is reset to 33 before each row, so a stored 0 from an empty value cannot be
        // mistaken for an earlier row's result.
        gInitVal.VID_BRIGHTNESS = 33;
        INIT_VAL before = gInitVal;
        std::string value;
        // Blanks are sent as %20. '+' goes through as a plain plus because the splitter does not
        // turn it into a blank, and a tab goes through raw.
        for (char ch : c.value)
            value += ch == ' ' ? std::string("%20") : ch == '+' ? std::string("+") : std::string(1, ch);
        std::string r = Call("httpapi/SetParam", "action=writeparam&" + c.key + "=" + value, "admin");
        if (std::isnan(c.stored))
        {
            EXPECT_EQ(r, "PARSE ERROR");
            EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0);
            continue;
        }
        EXPECT_EQ(r, "");
        // The stored value is read back through GetParam, so the check covers both the write and
        // how the value is shown.
        std::string line = Call("httpapi/GetParam", "action=readparam&" + c.key + "=");
        ASSERT_EQ(line.rfind(c.key + "=", 0), 0u) << line;
        EXPECT_DOUBLE_EQ(std::stod(line.substr(c.key.size() + 1)), c.stored) << line;
    }
}

// Thermal values whose stored outcome differs from the value sent: a palette
// index the model's list does not have stores palette code 0 (on a model whose
// list has no code 0 the applier refuses that, named in the reply); a Tiny1-C
// core streams raw data at 1 to 12 pictures a second, so another rate is stored as 1.
TEST_F(WebApiTest, ThermalPaletteAndRawRateOutcomes)
{
    struct Case
    {
        // The default-model row (0) has to stay first, because a set MAC stays in the boot
        // environment for every later row.
        uint8_t mac3; // model row by the MAC's fourth byte; 0 keeps the default model
        const char *query;
        size_t offset, size;
        int stored; // -1: refused
    } cases[] = {
        {0, "NET_THERMAL_COLORBAR=99", offsetof(INIT_VAL, NET_THERMAL_COLORBAR), 1, -1}, // ten palettes, 2-11
        {0xDC, "NET_THERMAL_COLORBAR=99", offsetof(INIT_VAL, NET_THERMAL_COLORBAR), 1, 0}, // six palettes, 0-5
        {0xDC, "NET_THERMAL_COLORBAR=-3", offsetof(INIT_VAL, NET_THERMAL_COLORBAR), 1, 0},
        {0xDC, "NET_THERMAL_COLORBAR=3", offsetof(INIT_VAL, NET_THERMAL_COLORBAR), 1, 3},
        {0x1A, "NET_THERMAL_RAWDATA_FRAMERATE=25", 37198, 2, 1},
        {0x1A, "NET_THERMAL_RAWDATA_FRAMERATE=0", 37198, 2, 1},
        {0x1A, "NET_THERMAL_RAWDATA_FRAMERATE=12", 37198, 2, 12},
        {0xF4, "NET_THERMAL_RAWDATA_FRAMERATE=25", 37198, 2, 25},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.query);
        if (c.mac3)
        {
            char mac[32];
            // Only the fourth byte varies; detect_model_by_mac then picks the model row from it.
            std::snprintf(mac, sizeof mac, "02:00:00:%02X:00:01", c.mac3);
            ASSERT_EQ(BENV_Set("ethaddr", mac), 0);
            ASSERT_EQ(detect_model_by_mac(), 0);
        }
        // The palette is reset to 5 before each row, so a refused row shows as 5 left in place.
        gInitVal.NET_THERMAL_COLORBAR = 5;
        std::string r = Call("httpapi/SetParam", std::string("action=writeparam&") + c.query, "admin");
        // v starts at 0 and only size bytes are copied in, so a one-byte palette and a two-byte
        // rate are both compared as whole numbers.
        uint32_t v = 0;
        std::memcpy(&v, reinterpret_cast<const uint8_t *>(&gInitVal) + c.offset, c.size);
        if (c.stored < 0)
        {
            EXPECT_EQ(r, "PARSE ERROR");
            EXPECT_NE(std::string(reply.data()).find("Error=NET_THERMAL_COLORBAR not accepted"), std::string::npos);
            EXPECT_EQ(v, 5u);
            continue;
        }
        EXPECT_EQ(r, "");
        EXPECT_EQ(static_cast<int>(v), c.stored);
    }
    // The model table goes back to its start state, since the last row left another model
    // selected.
    MODEL_ResetTable();
}

// One request is stored whole or refused with nothing changed: every writable
// setting of the key table, alone and beside a key of another page, either
// reads back as sent or leaves the settings as they were.
TEST_F(WebApiTest, EveryWritableKeyIsStoredOrRefusedWhole)
{
    // Returns the text after '=' up to the first CR or LF, or an empty string when the key answers
    // nothing.
    auto current = [this](const std::string &key) {
        std::string line = Call("httpapi/GetParam", "action=readparam&" + key + "=", "admin");
        size_t eq = line.find('=');
        return eq == std::string::npos ? std::string() : line.substr(eq + 1, line.find_first_of("\r\n") - eq - 1);
    };
    // A valid value of the key's kind that differs from what it holds.
    auto next_value = [](const WEBAPI_KEY &k, const std::string &now) -> std::string {
        // Examples: an integer 5 becomes 4 and 0 becomes 1, so the value moves toward zero and
        // stays in range. A double 1 becomes 0.5 and anything else gains 0.5. Byte fields get two
        // '1' digits per byte, and digit fields get one '1' per byte.
        switch (k.kind)
        {
        case INI_K_TEXT: return now == "qx1" ? "qx2" : "qx1";
        case INI_K_IPV4: return now == "10.20.30.40" ? "10.20.30.41" : "10.20.30.40";
        case INI_K_DOUBLE: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%g", std::strtod(now.c_str(), nullptr) + (now == "1" ? -0.5 : 0.5));
            return buf;
        }
        case INI_K_BYTES: return std::string(2 * k.size, '1');
        case INI_K_DIGITS: return std::string(k.size, '1');
        default: {
            long long v = std::strtoll(now.c_str(), nullptr, 10);
            return std::to_string(v > 0 ? v - 1 : v + 1);
        }
        }
    };
    // Doubles match within 0.01, because they may read back with other digits. Everything else
    // matches ignoring case, so hex may read back in the other case.
    auto same = [](const WEBAPI_KEY &k, const std::string &sent, const std::string &read) {
        if (k.kind == INI_K_DOUBLE)
            return std::fabs(std::strtod(sent.c_str(), nullptr) - std::strtod(read.c_str(), nullptr)) < 0.01;
        return strcasecmp(sent.c_str(), read.c_str()) == 0;
    };
    int keys = 0;
    for (size_t i = 0; i < WEBAPI_KeyCount(); ++i)
    {
        const WEBAPI_KEY &k = WEBAPI_KeyAt(i);
        // Settings only: commands act at once, secrets never read back.
        if (!k.write || !k.render || k.offset < 0 || (k.flags & (WEBAPI_K_SECRET | WEBAPI_K_COMPUTED)) ||
            k.kind == INI_K_MAC)
            continue;
        const std::string key = k.name;
        // The partner: a setting of another page.
        const std::string partner = key.rfind("VID_", 0) == 0 ? "SYS_SYSTEMID=qxpartner" : "VID_BRIGHTNESS=17";
        for (bool alone : {true, false})
        {
            SCOPED_TRACE(key + (alone ? " alone" : " beside " + partner));
            // Brightness 33 and an empty system id are the start values. If neither changes after
            // a successful request, the partner was dropped.
            gInitVal.VID_BRIGHTNESS = 33;
            std::memset(gInitVal.SYS_SYSTEMID, 0, sizeof gInitVal.SYS_SYSTEMID);
            // The new value is worked out before the snapshot. current() issues a GetParam, which
            // changes nothing.
            const std::string value = next_value(k, current(key));
            INIT_VAL before = gInitVal;
            std::string r = Call("httpapi/SetParam", "action=writeparam&" + key + "=" + value +
                                                         (alone ? "" : "&" + partner), "admin");
            if (r == "PARSE ERROR")
            {
                // Any refusal, alone or beside the partner, must leave the record byte for byte as
                // it was.
                EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0) << reply.data();
                continue;
            }
            EXPECT_TRUE(same(k, value, current(key))) << "sent " << value << ", reads " << current(key);
            if (!alone)
            {
                EXPECT_FALSE(gInitVal.VID_BRIGHTNESS == 33 && gInitVal.SYS_SYSTEMID[0] == 0)
                    << "the partner " << partner << " was dropped";
            }
        }
        ++keys;
    }
    // Counting the keys that were tried shows the filter left most of the table in the test.
    EXPECT_GT(keys, 100); // the table's settings were walked
}

// The web server's picture and stream callbacks: live pictures and the stream
// description need a user (any account, or login skipping at a user's
// priority); posts need nothing.
TEST_F(WebApiTest, PictureAndStreamCallbacksNeedAUser)
{
    const unsigned char frame[] = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
    // Channel 1's last frame holds these nine bytes before any case runs, and channel 2 holds
    // nothing.
    ASSERT_EQ(EVTMAN_LastFrameInit(), 0);
    ASSERT_EQ(EVTMAN_LastFrameUpdate(1, frame, sizeof frame), 0);
    struct Case
    {
        const char *user;
        int skip, skipPriority;
        bool allowed;
    } cases[] = {
        {"admin", 0, 0, true}, {"mgr", 0, 0, true},  {"bob", 0, 0, true},     {nullptr, 0, 0, false},
        {"eve", 0, 0, false},  {nullptr, 1, 3, true}, {nullptr, 1, 4, false}, {"eve", 1, 3, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.user ? c.user : "(none)") + " skip " + std::to_string(c.skip) + "/" +
                     std::to_string(c.skipPriority));
        gInitVal.SYS_LOGINSKIPENABLE = static_cast<uint8_t>(c.skip);
        gInitVal.SYS_LOGINSKIPPRIORITY = static_cast<uint8_t>(c.skipPriority);
        // out must come back unset on every path. sequence starts at -1, so the first allowed read
        // counts as new.
        unsigned char *out = nullptr;
        int sequence = -1;
        int n = WEBMAN_MjpegCallback(1, &out, &sequence, c.user);
        if (c.allowed)
        {
            ASSERT_EQ(n, static_cast<int>(sizeof frame));
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::memcmp(out, frame, sizeof frame), 0);
            // On success the callback hands over a malloc'd copy, which the caller frees.
            std::free(out);
            out = nullptr;
            // sequence now holds the frame just read, so the same channel answers -1 until a newer
            // frame arrives.
            EXPECT_EQ(WEBMAN_MjpegCallback(1, &out, &sequence, c.user), -1) << "nothing newer";
            EXPECT_EQ(WEBMAN_MjpegCallback(2, &out, &sequence, c.user), -1) << "an empty channel";
        }
        else
        {
            EXPECT_EQ(n, WEBMAN_NOT_ALLOWED);
            // A refused read leaves sequence as it was.
            EXPECT_EQ(sequence, -1);
        }
        EXPECT_EQ(out, nullptr);
        // The pointer starts non-null, so the check below proves the callback cleared it.
        char *sdp = reinterpret_cast<char *>(1);
        // No multicast session runs here: a user gets "none" (0), others are refused.
        EXPECT_EQ(WEBMAN_SDPReadCallback(nullptr, &sdp, c.user), c.allowed ? 0 : WEBMAN_NOT_ALLOWED);
        EXPECT_EQ(sdp, nullptr);
        // Posts are answered 1 whatever the user and skip settings.
        EXPECT_EQ(WEBMAN_PostCallback(), 1);
    }
}

TEST_F(WebApiTest, RestoreChecks)
{
    // The image is the record followed by the 1024-byte user table, and the build with both flags
    // true must fill all of it.
    std::vector<unsigned char> image(sizeof(INIT_VAL) + 1024);
    ASSERT_EQ(WEBAPI_BuildConfigImage(image.data(), image.size(), true, true), image.size());
    INIT_VAL before = gInitVal;
    struct Case
    {
        const char *what;
        void (*spoil)(std::vector<unsigned char> &);
        const char *why;
    } cases[] = {
        {"size", [](std::vector<unsigned char> &v) { v.push_back(0); }, "processConfigFile :: Invalid file size"},
        {"magic", [](std::vector<unsigned char> &v) { v[0] = 0; }, "processConfigFile :: Invalid file1"},
        {"layout key", [](std::vector<unsigned char> &v) { v[2] ^= 1; }, "processConfigFile :: Invalid file2"},
        {"field range",
         [](std::vector<unsigned char> &v) { v[offsetof(INIT_VAL, VID_BRIGHTNESS)] = 200; },
         "processConfigFile :: Invalid value"},
        {"text without end",
         [](std::vector<unsigned char> &v) {
             std::memset(&v[offsetof(INIT_VAL, SYS_NTPDOMAIN)], 'a', sizeof(INIT_VAL::SYS_NTPDOMAIN));
         },
         "processConfigFile :: Invalid value"},
        {"gateway outside subnet",
         [](std::vector<unsigned char> &v) {
             uint32_t gw = 0x0A000001;
             std::memcpy(&v[offsetof(INIT_VAL, NET_LOCALGATEWAY)], &gw, 4);
         },
         "processConfigFile :: Invalid network address"},
        // The user table (slot k at sizeof(INIT_VAL) + 64 k: admin, mgr, bob).
        {"user priority", [](std::vector<unsigned char> &v) { v[sizeof(INIT_VAL) + 64 + 33] = 9; },
         "processConfigFile :: Invalid user table (a user other than the administrator has a priority outside 1-3)"},
        {"second administrator", [](std::vector<unsigned char> &v) { v[sizeof(INIT_VAL) + 64 + 33] = 0; },
         "processConfigFile :: Invalid user table (a user other than the administrator has a priority outside 1-3)"},
        {"no administrator", [](std::vector<unsigned char> &v) { v[sizeof(INIT_VAL) + 32] = 0; },
         "processConfigFile :: Invalid user table (slot 0 does not hold the administrator)"},
        {"administrator renamed", [](std::vector<unsigned char> &v) { std::memcpy(&v[sizeof(INIT_VAL)], "root", 5); },
         "processConfigFile :: Invalid user table (slot 0 does not hold the administrator)"},
        {"administrator's name twice",
         [](std::vector<unsigned char> &v) { std::memcpy(&v[sizeof(INIT_VAL) + 64], "admin", 6); },
         "processConfigFile :: Invalid user table (the administrator's name is used by another slot)"},
        {"same name twice",
         [](std::vector<unsigned char> &v) { std::memcpy(&v[sizeof(INIT_VAL) + 128], "mgr", 4); },
         "processConfigFile :: Invalid user table (two slots hold the same name)"},
        {"name with a colon",
         [](std::vector<unsigned char> &v) { std::memcpy(&v[sizeof(INIT_VAL) + 64], "m:r", 4); },
         "processConfigFile :: Invalid user table (a user name is empty or holds characters names may not have)"},
        {"password without end",
         [](std::vector<unsigned char> &v) { std::memset(&v[sizeof(INIT_VAL) + 128 + 16], 'p', 16); },
         "processConfigFile :: Invalid user table (a name or password does not end within its field)"},
        {"slot neither used nor free", [](std::vector<unsigned char> &v) { v[sizeof(INIT_VAL) + 192 + 32] = 2; },
         "processConfigFile :: Invalid user table (a slot is neither used nor free)"},
    };
    // The file is read once before any row, so every refused restore can be compared against it.
    const std::string file_before = ReadFile(DEV_Path(get_model_eeprom()));
    for (const Case &c : cases)
    {
        std::vector<unsigned char> bad = image;
        c.spoil(bad);
        const char *why = nullptr;
        // Each refusal returns -1 with the exact reason. It must leave both the live record and
        // the settings file untouched.
        EXPECT_EQ(WEBAPI_RestoreConfigImage(bad.data(), bad.size(), &why), -1) << c.what;
        EXPECT_STREQ(why, c.why) << c.what;
        EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0) << c.what;
        EXPECT_TRUE(ReadFile(DEV_Path(get_model_eeprom())) == file_before) << c.what;
    }
    // No refused image may ask for a reboot.
    EXPECT_EQ(nFlagRebootRequired, 0);
    // A good image with another MAC address and serial number: both stay the device's.
    std::vector<unsigned char> good = image;
    reinterpret_cast<INIT_VAL *>(good.data())->VID_BRIGHTNESS = 77;
    // The MAC and serial number are changed in the image. They must not be taken from it, while
    // the brightness must be.
    reinterpret_cast<INIT_VAL *>(good.data())->NET_MAC[5] ^= 0xFF;
    std::strcpy(reinterpret_cast<INIT_VAL *>(good.data())->SYS_SERIALNUMBER, "OTHER");
    const char *why = nullptr;
    ASSERT_EQ(WEBAPI_RestoreConfigImage(good.data(), good.size(), &why), 0) << (why ? why : "");
    EXPECT_EQ(gInitVal.VID_BRIGHTNESS, 77);
    EXPECT_EQ(std::memcmp(gInitVal.NET_MAC, before.NET_MAC, 6), 0);
    EXPECT_STREQ(gInitVal.SYS_SERIALNUMBER, before.SYS_SERIALNUMBER);
    EXPECT_EQ(nFlagRebootRequired, 1);
    // The flag is cleared again, so the reboot request does not carry into later tests.
    nFlagRebootRequired = 0;
    // The record reached the settings file.
    std::string file = ReadFile(DEV_Path(get_model_eeprom()));
    ASSERT_GE(file.size(), static_cast<size_t>(INI_RECORD_OFFSET) + sizeof(INIT_VAL));
    // The byte is read through uint8_t, because char may be signed.
    EXPECT_EQ(static_cast<uint8_t>(file[INI_RECORD_OFFSET + offsetof(INIT_VAL, VID_BRIGHTNESS)]), 77);
    // And the user table with it, signature included, for the next start.
    EXPECT_EQ(file.substr(INI_USER_TABLE_OFFSET, 1024),
              std::string(reinterpret_cast<const char *>(good.data()) + sizeof(INIT_VAL), 1024));
    uint32_t sign;
    std::memcpy(&sign, file.data() + INI_USER_SIG_OFFSET, 4);
    // The user table is written whole together with the signature word; the start of the next run
    // is meant to find both.
    EXPECT_EQ(sign, INI_USER_SIGNATURE);
}

// A request with a value the applier refuses changes nothing, neither the live
// record nor the file, and its answer names the value; values the applier
// checks against each other (the gateway against the address) are checked
// before the first field is taken.
TEST_F(WebApiTest, SetParamRefusedBeforeAnyChange)
{
    struct Case
    {
        // query is the request after "action=writeparam&". error is the line the reply must hold,
        // or empty when the request must succeed.
        std::string query, error;
    } cases[] = {
        {"page=network&NET_THERMAL_TMAX=50&NET_TTL=9&NET_DSCP=99", "Error=NET_DSCP not accepted\n"},
        {"page=network&NET_THERMAL_TMAX=50&NET_LOCALIPMODE=0&NET_LOCALIP=192.168.1.20&NET_LOCALGATEWAY=10.0.0.1"
         "&NET_LOCALSUBNET=255.255.255.0",
         "Error=NET_LOCALGATEWAY not accepted\n"},
        {"page=network&NET_THERMAL_TMAX=50&NET_MULTICASTIP_0=10.1.1.1", "Error=NET_MULTICASTIP_0 not accepted\n"},
        {"NET_KEEPALIVETIME=40&NET_THERMAL_E=0.5", "Error=NET_KEEPALIVETIME not accepted\n"},
        {"VID_BRIGHTNESS=40&SYS_MODE=1", "Error=SYS_MODE is not a key of the video page\n"},
        {"page=audio&AUD_SAMPLERATE=1&VID_BRIGHTNESS=40", "Error=VID_BRIGHTNESS is not a key of the audio page\n"},
        {"VID_BRIGHTNESS=40&SYS_VERSION=1", ""}, // read-only keys store nothing: skipped
    };
    const std::string file_before = ReadFile(DEV_Path(get_model_eeprom()));
    for (const Case &c : cases)
    {
        INIT_VAL before = gInitVal;
        // Cleared per row, so any apply or save call recorded during a refused request fails the
        // last check.
        calls.clear();
        std::string r = Call("httpapi/SetParam", "action=writeparam&" + c.query, "admin");
        if (c.error.empty())
        {
            EXPECT_EQ(r, "") << c.query;
            continue;
        }
        EXPECT_EQ(r, "PARSE ERROR") << c.query;
        std::string text(reply.data());
        EXPECT_NE(text.find(c.error), std::string::npos) << c.query << " -> " << text;
        EXPECT_NE(text.find("Error=request refused, nothing was changed\n"), std::string::npos) << text;
        EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0) << c.query;
        EXPECT_TRUE(ReadFile(DEV_Path(get_model_eeprom())) == file_before) << c.query;
        EXPECT_TRUE(calls.empty()) << c.query << ": no side effect, no save";
    }
}

// Should a value still be missing from the live record after the apply
// (another writer came between), the pages are put back and nothing is saved.
TEST_F(WebApiTest, SetParamRolledBackWhenAValueIsLostInTheApply)
{
    const std::string file_before = ReadFile(DEV_Path(get_model_eeprom()));
    INIT_VAL before = gInitVal;
    // At the first block write that finds NET_TTL at 9, the hook sets it to 1, so the value is
    // gone by the time the network page is saved.
    APPLY_SetCallHook([](const APPLY_CALL &c) -> std::optional<int> {
        if (c.name == "INI_WriteBlock" && gInitVal.NET_TTL == 9)
            gInitVal.NET_TTL = 1; // the network page's save finds the value taken away
        return c.name == "INI_WriteBlock" ? std::nullopt : std::optional<int>(0);
    });
    std::string r = Call("httpapi/SetParam", "action=writeparam&page=network&NET_THERMAL_TMAX=50&NET_TTL=9", "admin");
    EXPECT_EQ(r, "PARSE ERROR");
    std::string text(reply.data());
    EXPECT_NE(text.find("Error=NET_TTL not accepted\n"), std::string::npos) << text;
    EXPECT_NE(text.find("the settings were rolled back"), std::string::npos) << text;
    // The thermal limit, accepted before NET_TTL was lost, is put back as well: the rollback
    // covers all of the request's pages.
    EXPECT_EQ(gInitVal.NET_THERMAL_TMAX, before.NET_THERMAL_TMAX);
    EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0);
    EXPECT_TRUE(ReadFile(DEV_Path(get_model_eeprom())) == file_before);
    // The next request is applied and saved as one.
    APPLY_SetCallHook([](const APPLY_CALL &c) -> std::optional<int> {
        return c.name == "INI_WriteBlock" ? std::nullopt : std::optional<int>(0);
    });
    EXPECT_EQ(Call("httpapi/SetParam", "action=writeparam&page=network&NET_THERMAL_TMAX=50&NET_TTL=9", "admin"), "");
    std::string file = ReadFile(DEV_Path(get_model_eeprom()));
    // After a successful request the file's record equals the live record byte for byte.
    EXPECT_EQ(file.substr(INI_RECORD_OFFSET, sizeof(INIT_VAL)),
              std::string(reinterpret_cast<const char *>(&gInitVal), sizeof(INIT_VAL)));
    EXPECT_EQ(gInitVal.NET_TTL, 9);
}

TEST_F(WebApiTest, BackupWithoutAdministratorHoldsNoSecrets)
{
    std::strcpy(gInitVal.EVT_EMAILPASS, "mailpw");
    std::vector<unsigned char> image(sizeof(INIT_VAL) + 1024);
    // With both flags false the build returns only the record: no user table, and the mail
    // password cleared.
    ASSERT_EQ(WEBAPI_BuildConfigImage(image.data(), image.size(), false, false), sizeof(INIT_VAL));
    const auto *rec = reinterpret_cast<const INIT_VAL *>(image.data());
    EXPECT_EQ(rec->EVT_EMAILPASS[0], 0);
    // rec points into the same buffer, so after this rebuild it shows the full image, including
    // secrets and the administrator's slot.
    ASSERT_EQ(WEBAPI_BuildConfigImage(image.data(), image.size(), true, true), image.size());
    EXPECT_STREQ(rec->EVT_EMAILPASS, "mailpw");
    USER_INFO admin;
    std::memcpy(&admin, image.data() + sizeof(INIT_VAL), sizeof admin);
    EXPECT_STREQ(admin.name, "admin");
    EXPECT_STREQ(admin.password, "adminpw");
}

TEST(WebApiLanguage, FileLinesAndSubstitution)
{
    // The table is cleared first, because this test has no fixture and entries may be left from
    // earlier tests.
    std::memset(gaoLT_Language, 0, sizeof gaoLT_Language);
    // Each line is "NNN=text" with exactly three digits; "12=" has two and is skipped. Characters
    // before the digits are skipped, so "xx007" fills entry 7. Text is cut to 127 characters, and
    // a CR before the LF is dropped.
    const std::string text = "012=Hello\r\n12=Skipped\r\nxx007=Seven\n999=" + std::string(200, 'z') + "\n";
    // Fed in two pieces split inside a line, as the file reader does.
    ParseLanData(text.data(), 6);
    ParseLanData(text.data() + 6, static_cast<int>(text.size() - 6));
    EXPECT_STREQ(gaoLT_Language[12], "Hello");
    EXPECT_STREQ(gaoLT_Language[7], "Seven");
    EXPECT_EQ(std::strlen(gaoLT_Language[999]), 127u);
    struct Case
    {
        const char *key, *out;
    } cases[] = {{"LAN_012", "Hello"}, {"LAN_007", "Seven"}, {"TITLE", "TITLE"}, {"USR_LOGINID", "USR_LOGINID"},
                 {"LAN_01", "LAN_01"}, {"LAN_0a1", "LAN_0a1"}};
    for (const Case &c : cases)
    {
        WEBMAN_SUBST s{};
        s.key = c.key;
        EXPECT_EQ(WEBMAN_SubstCallback(&s), 1);
        EXPECT_STREQ(s.out, c.out) << c.key;
    }
}
TEST_F(WebApiTest, LanguageFileByNumber)
{
    ASSERT_EQ(DEV_MakeDirs("/home/Lang"), 0);
    // Longer than one 1,024-byte piece, with a line across the piece border.
    std::string text(1020, '#');
    text += "\n042=Zweiundvierzig\r\n";
    FILE *f = DEV_fopen("/home/Lang/LT_German.tlf", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // A stale entry is planted first, so the test sees whether the table is cleared before the
    // file is read.
    std::strcpy(gaoLT_Language[5], "stale");
    // Number 8 loads LT_German.tlf from /home/Lang and returns 1.
    EXPECT_EQ(LANMAN_GetLanguage(8), 1);
    EXPECT_STREQ(gaoLT_Language[42], "Zweiundvierzig");
    EXPECT_STREQ(gaoLT_Language[5], ""); // cleared before loading
    EXPECT_EQ(LANMAN_GetLanguage(2), -1); // no Korean file
}
} // namespace
