// The UDP discovery service's datagram classification, the UPnP description
// and the DNS-SD service records built from the settings.
#include "answer_limit.h"
#include "general_discovery.h"
#include "initval.h"
#include "ipdiscovery.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Copies the text into a byte vector without a terminating zero, so the datagram length equals the
// text length: bytes("ZVR1001&") is 8 bytes with '&' at index 7.
std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Builds a binary record of exactly len zero bytes with the magic at the start and the UUID at
// offset 8. The UUID is written only when len is at least 72, so record("IPD2001", 71, u) holds
// just the magic.
std::vector<uint8_t> record(const char *magic, size_t len, const char *uuid)
{
    std::vector<uint8_t> r(len, 0);
    // The min keeps a magic longer than len inside the buffer; no zero is copied, so for a
    // 7-character magic byte 7 stays 0 from the fill, where text requests carry '&'.
    std::memcpy(r.data(), magic, std::min<size_t>(std::strlen(magic), len));
    if (len >= 72)
        std::memcpy(r.data() + 8, uuid, std::strlen(uuid));
    return r;
}
} // namespace

// Each row pairs a datagram with the kind IPD_ParseDatagram must return. A 3-letter magic "ZVR" or
// "IPD" is followed by a 4-digit code and '&' at byte 7. Text writes need every field ended by
// '&', and binary model records need an exact length: 72 for a query and 164 for a write, with one
// byte more or less refused.
TEST(IpdDatagram, Classification)
{
    const std::string u = "0A1B2C3D-0102-0304-0506-a1b2c3d4e5f6";
    // These probe the field length limit: a 127-character serial is accepted in a production write
    // and a 128-character one makes it malformed.
    const std::string f127(127, 'x'), f128(128, 'x');
    struct Case
    {
        const char *label;
        std::vector<uint8_t> data;
        IPD_KIND kind;
        // Expected count of '&' fields: the UUID plus four network values gives 5, and the UUID,
        // MAC and serial give 3; kinds without text fields expect 0.
        int fields;
    } cases[] = {
        {"query after ZVR", bytes("ZVR1001&"), IPD_QUERY, 0},
        {"query after IPD", bytes("IPD1001&"), IPD_QUERY, 0},
        {"foreign magic", bytes("ABC1001&"), IPD_IGNORED, 0},
        {"query without '&' at byte 7", bytes("ZVR1001"), IPD_IGNORED, 0},
        {"an answer of a camera", bytes("ZVR1002&model&"), IPD_IGNORED, 0},
        {"network write", bytes("ZVR1003&" + u + "&0&10.1.2.3&255.255.255.0&10.1.2.1&"), IPD_SET_NETWORK, 5},
        {"network write with an empty field", bytes("ZVR1003&" + u + "&1&&&&"), IPD_SET_NETWORK, 5},
        {"network write missing a field", bytes("ZVR1003&" + u + "&0&10.1.2.3&255.255.255.0&"), IPD_MALFORMED, 0},
        {"network write, last field unterminated", bytes("ZVR1003&" + u + "&0&10.1.2.3&255.255.255.0&10.1.2.1"),
         IPD_MALFORMED, 0},
        {"production write", bytes("ZVR1005&" + u + "&00:1C:63:D6:00:09&SN1&"), IPD_SET_PRODUCTION, 3},
        {"production write, field of 127", bytes("ZVR1005&" + u + "&00:1C:63:D6:00:09&" + f127 + "&"),
         IPD_SET_PRODUCTION, 3},
        {"production write, field of 128", bytes("ZVR1005&" + u + "&00:1C:63:D6:00:09&" + f128 + "&"),
         IPD_MALFORMED, 0},
        {"text model query", bytes("ZVR2001&"), IPD_TEXT_GET_MODEL, 0},
        {"text model write", bytes("ZVR2003&"), IPD_TEXT_SET_MODEL, 0},
        {"model query of 72", record("IPD2001", 72, u.c_str()), IPD_MODEL_QUERY, 0},
        {"model query of 71", record("IPD2001", 71, u.c_str()), IPD_MALFORMED, 0},
        {"model query of 73", record("IPD2001", 73, u.c_str()), IPD_MALFORMED, 0},
        {"model write of 164", record("IPD2003", 164, u.c_str()), IPD_MODEL_WRITE, 0},
        {"model write of 163", record("IPD2003", 163, u.c_str()), IPD_MALFORMED, 0},
        {"model answer", record("IPD2002", 192, u.c_str()), IPD_IGNORED, 0},
        {"two bytes", bytes("ZV"), IPD_IGNORED, 0},
    };
    // A malformed result is checked only for a reason string. For every other kind, including
    // ignored ones, the recorded field count must match.
    for (const auto &c : cases)
    {
        IPD_REQUEST r;
        EXPECT_EQ(IPD_ParseDatagram(c.data.data(), c.data.size(), &r), c.kind) << c.label;
        if (c.kind == IPD_MALFORMED)
            EXPECT_NE(r.why, nullptr) << c.label;
        else
            EXPECT_EQ(r.fields, c.fields) << c.label;
    }
    // Checks stored values. The magic is kept without its code digits, and an empty field between
    // two '&' comes back as an empty string, so the positions do not shift.
    IPD_REQUEST r;
    auto d = bytes("IPD1003&" + u + "&1&&255.0.0.0&&");
    ASSERT_EQ(IPD_ParseDatagram(d.data(), d.size(), &r), IPD_SET_NETWORK);
    EXPECT_STREQ(r.magic, "IPD");
    EXPECT_EQ(r.field[0], u);
    EXPECT_STREQ(r.field[1], "1");
    EXPECT_STREQ(r.field[2], "");
    EXPECT_STREQ(r.field[3], "255.0.0.0");
    EXPECT_STREQ(r.field[4], "");
    d = bytes("ZVR1005&" + u + "&00:1C:63:D6:00:09&" + f127 + "&");
    ASSERT_EQ(IPD_ParseDatagram(d.data(), d.size(), &r), IPD_SET_PRODUCTION);
    EXPECT_EQ(r.field[2], f127);
    // 64 'u' characters fill the UUID area of a 72-byte query with no zero after them; the parsed
    // UUID must still come out terminated with length 64.
    d = record("IPD2001", 72, std::string(64, 'u').c_str());
    ASSERT_EQ(IPD_ParseDatagram(d.data(), d.size(), &r), IPD_MODEL_QUERY);
    EXPECT_EQ(std::strlen(r.uuid), 64u); // a full field is still terminated
}

// Every write names this start's instance UUID, and nothing else: not the
// model-table name (readable by anyone), not a part or an extension of the UUID.
TEST(IpdDatagram, WritesNameTheInstanceUuidOnly)
{
    const std::string u = "0A1B2C3D-0102-0304-0506-a1b2c3d4e5f6";
    // Builds a model write of sizeof(MODEL_INFO_PACKET) zero bytes naming target at offset 8. The
    // target is cut at 64 bytes, so the 37-character u + "0" still fits whole.
    auto model_write = [](const std::string &target) {
        std::vector<uint8_t> r(sizeof(MODEL_INFO_PACKET), 0);
        std::memcpy(r.data(), "IPD2003", 7);
        std::memcpy(r.data() + 8, target.data(), std::min<size_t>(target.size(), 64));
        return r;
    };
    struct Case
    {
        const char *label;
        std::vector<uint8_t> data;
        // instance is the UUID the request must name; named is the expected IPD_NamesInstance
        // result.
        const char *instance;
        bool named;
    } cases[] = {
        {"model write naming the UUID", model_write(u), u.c_str(), true},
        {"model write naming the model-table name", model_write("QS5503-TR"), u.c_str(), false},
        {"model write naming the UUID in other case", model_write("0a1b2c3d-0102-0304-0506-A1B2C3D4E5F6"),
         u.c_str(), false},
        {"model write naming a prefix of the UUID", model_write(u.substr(0, 35)), u.c_str(), false},
        {"model write naming the UUID and more", model_write(u + "0"), u.c_str(), false},
        {"model write naming nothing", model_write(""), u.c_str(), false},
        {"model write before the UUID exists", model_write(""), "", false},
        {"network write naming the UUID", bytes("ZVR1003&" + u + "&1&&&&"), u.c_str(), true},
        {"network write naming the model-table name", bytes("ZVR1003&QS5503-TR&1&&&&"), u.c_str(), false},
        {"production write naming the UUID", bytes("IPD1005&" + u + "&00:1C:63:D6:00:09&SN1&"), u.c_str(), true},
        {"production write naming another UUID",
         bytes("IPD1005&0A1B2C3D-0102-0304-0506-a1b2c3d4e5f7&00:1C:63:D6:00:09&SN1&"), u.c_str(), false},
        {"model query naming the UUID", record("IPD2001", 72, u.c_str()), u.c_str(), true},
        {"a search names nothing", bytes("ZVR1001&"), u.c_str(), false},
    };
    // The rows show the match is exact and case-sensitive. A prefix, an extension, an empty target
    // or an empty instance never matches, and a search names nothing.
    for (const auto &c : cases)
    {
        IPD_REQUEST r;
        // The parse result is not checked here; only the naming decision is judged.
        IPD_ParseDatagram(c.data.data(), c.data.size(), &r);
        EXPECT_EQ(IPD_NamesInstance(&r, c.instance), c.named) << c.label;
    }
    IPD_REQUEST r;
    auto d = bytes("ZVR1003&" + u + "&1&&&&");
    IPD_ParseDatagram(d.data(), d.size(), &r);
    // A null instance is never named, even by a request that carries a well-formed UUID.
    EXPECT_FALSE(IPD_NamesInstance(&r, nullptr));
    // The three kinds that change settings count as writes. Queries and IPD_TEXT_SET_MODEL do not.
    EXPECT_TRUE(IPD_IsWrite(IPD_MODEL_WRITE) && IPD_IsWrite(IPD_SET_NETWORK) && IPD_IsWrite(IPD_SET_PRODUCTION));
    EXPECT_FALSE(IPD_IsWrite(IPD_QUERY) || IPD_IsWrite(IPD_MODEL_QUERY) || IPD_IsWrite(IPD_TEXT_SET_MODEL));
}

// Answers to discovery requests: a burst, then the per-second rate, per source;
// one flooding source does not use up what the others get; all sources
// together stay under the total.
TEST(AnswerLimit, PerSourceAndTotal)
{
    using L = ANSWER_Limit;
    const uint32_t a = 0x0A580001, b = 0x0A580002;
    // Counts how many of tries calls at the same instant AllowAt lets through; times are in
    // milliseconds, with one second being 1000.
    auto answered = [](L &l, uint32_t src, int tries, int64_t at) {
        int n = 0;
        for (int i = 0; i < tries; ++i)
            n += l.AllowAt(src, at);
        return n;
    };
    {
        L l;
        int64_t t = 1000000;
        EXPECT_EQ(answered(l, a, 100, t), L::kPerSourceBurst) << "a flood gets the burst";
        EXPECT_EQ(answered(l, b, 1, t), 1) << "another source is still answered";
        // 999 ms refills just under a full second's tokens, kPerSourcePerSecond - 1 when the rate
        // is at most 1000, and the 1000th millisecond adds the last one.
        EXPECT_EQ(answered(l, a, 100, t + 999), L::kPerSourcePerSecond - 1) << "within the next second";
        EXPECT_EQ(answered(l, a, 100, t + 1000), 1);
        // Ten seconds after emptying, the bucket holds only kPerSourceBurst, not ten seconds'
        // worth.
        EXPECT_EQ(answered(l, a, 100, t + 11000), L::kPerSourceBurst) << "the bucket holds no more than the burst";
        // Time t + 10000 is earlier than the last call at t + 11000; going back adds nothing, and
        // the bucket was emptied then.
        EXPECT_EQ(answered(l, a, 1, t + 10000), 0) << "a clock that goes back earns nothing";
    }
    {
        // Many sources (forged) at once: the total caps them, then refills at its rate.
        L l;
        int64_t t = 5000;
        int n = 0;
        // 1000 sources trying 3 times each at one instant get kTotalBurst in all. The next second,
        // 1001 new sources get exactly kTotalPerSecond.
        for (uint32_t s = 1; s <= 1000; ++s)
            n += answered(l, 0x0A000000 + s, 3, t);
        EXPECT_EQ(n, L::kTotalBurst);
        n = 0;
        for (uint32_t s = 2000; s <= 3000; ++s)
            n += answered(l, 0x0A000000 + s, 1, t + 1000);
        EXPECT_EQ(n, L::kTotalPerSecond);
    }
    {
        // A source refused by the total keeps its own token for later.
        L l;
        int64_t t = 5000;
        // Uses up the whole total with kTotalBurst distinct sources, so source a is refused by the
        // total alone.
        for (uint32_t s = 1; s <= uint32_t(L::kTotalBurst); ++s)
            ASSERT_TRUE(l.AllowAt(0x0B000000 + s, t));
        EXPECT_FALSE(l.AllowAt(a, t));
        // One second later, a gets the smaller of its own burst and what the total has refilled.
        EXPECT_EQ(answered(l, a, 100, t + 1000), std::min(L::kPerSourceBurst, L::kTotalPerSecond));
    }
    {
        // More sources than the table holds: each new one starts with a full bucket.
        L l;
        int64_t t = 100;
        // kSources + 1 distinct sources, twice over, with the clock advancing 100 ms per request.
        // Each one must be answered, including a source that comes back after others have filled
        // the table.
        for (int round = 0; round < 2; ++round)
            for (uint32_t s = 1; s <= uint32_t(L::kSources) + 1; ++s, t += 100)
                EXPECT_TRUE(l.AllowAt(0x0C000000 + s, t)) << s;
    }
}

class NeedReinitTest : public DeviceRootTest
{
};

// checkNeedReinit reports 1 once when the needInit marker exists and removes it, so the next call
// reports 0 again.
TEST_F(NeedReinitTest, MarkerIsConsumedOnce)
{
    EXPECT_EQ(checkNeedReinit(), 0);
    FILE *f = DEV_fopen("/config/needInit", "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(checkNeedReinit(), 1);
    // access returning -1 shows the marker file no longer exists at the path DEV_Path gives.
    EXPECT_EQ(access(DEV_Path("/config/needInit").c_str(), F_OK), -1);
    EXPECT_EQ(checkNeedReinit(), 0);
}

// Each text holds an XML special character (<, >, &, ", '), and each must appear as its entity.
TEST(UpnpDescription, PortsAndEscapedTexts)
{
    UPNP_DESCRIPTION_INFO c{};
    std::snprintf(c.serial, sizeof c.serial, "S<1>");
    std::snprintf(c.model_name, sizeof c.model_name, "A&B");
    std::snprintf(c.model_description, sizeof c.model_description, "IP Device");
    std::snprintf(c.model_number, sizeof c.model_number, "\"N\"");
    std::snprintf(c.homepage, sizeof c.homepage, "http://h/?a=1&b=2");
    std::snprintf(c.manufacturer, sizeof c.manufacturer, "M'x");
    // Ports 80 and 0 both give a presentation URL without a port, and 8080 adds ":8080".
    for (auto [port, url] : {std::pair{80, "http://10.0.0.2/"}, {0, "http://10.0.0.2/"}, {8080, "http://10.0.0.2:8080/"}})
    {
        c.http_port = port;
        std::string d = UPNP_BuildDescription(c, "1e5fb2fd-3988-4b4e-8809-001C63D60001", "10.0.0.2");
        EXPECT_NE(d.find(std::string("<presentationURL>") + url + "</presentationURL>\r\n"), std::string::npos) << d;
        // The UDN is "uuid:" plus the given UUID, followed on the same line by a fixed UPC.
        EXPECT_NE(d.find("<UDN>uuid:1e5fb2fd-3988-4b4e-8809-001C63D60001</UDN>    <UPC>123456789</UPC>\r\n"),
                  std::string::npos);
        // friendlyName is the escaped model name, '-', then the address.
        EXPECT_NE(d.find("<friendlyName>A&amp;B-10.0.0.2</friendlyName>"), std::string::npos);
        EXPECT_NE(d.find("<serialNumber>S&lt;1&gt;</serialNumber>"), std::string::npos);
        EXPECT_NE(d.find("<modelNumber>&quot;N&quot;</modelNumber>"), std::string::npos);
        EXPECT_NE(d.find("<manufacturer>M&apos;x</manufacturer>"), std::string::npos);
        EXPECT_NE(d.find("<modelURL>http://h/?a=1&amp;b=2</modelURL>"), std::string::npos);
        // rfind with position 0 returning 0 means the description starts with the XML declaration
        // and the UPnP device root, each ended by CR LF.
        EXPECT_EQ(d.rfind("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n", 0), 0u);
    }
}

TEST(ZeroConfServices, FromTheSettingsRecord)
{
    // gInitVal is a global shared with other tests, so it is saved here and restored at the end.
    INIT_VAL saved = gInitVal;
    std::snprintf(gInitVal.SYS_MODELNAME, sizeof gInitVal.SYS_MODELNAME, "CamX");
    const uint8_t mac[6] = {0x00, 0x1C, 0x63, 0xD6, 0x00, 0x0A};
    std::memcpy(gInitVal.NET_MAC, mac, 6);
    gInitVal.NET_CURRENTIP = 0x0A010203; // 10.1.2.3
    gInitVal.NET_BASEPORT = 5000;
    gInitVal.NET_HTTPPORT = 8080;
    gInitVal.NET_RTSPPORT = 8554;
    ZERO_SERVICE_INFO s[4];
    ASSERT_EQ(ZERO_FillServices(s), 4);
    struct
    {
        const char *type, *txt;
        int port;
    } want[4] = {{"_kelto._tcp.", "IP=10.1.2.3,BasePort:5000,HttpPort:8080,RtspPort:8554", 5000},
                 {"_http._tcp.", "", 8080},
                 {"_rtsp._tcp.", "path=video1", 8554},
                 {"_psia._tcp.", "path=/PSIA/", 8080}};
    for (int i = 0; i < 4; ++i)
    {
        // Every service gets the same instance name: the model name, '_', then the six MAC bytes
        // as 12 uppercase hex digits, giving CamX_001C63D6000A.
        EXPECT_STREQ(s[i].name, "CamX_001C63D6000A") << i;
        EXPECT_STREQ(s[i].type, want[i].type) << i;
        EXPECT_STREQ(s[i].domain, "local.") << i;
        EXPECT_STREQ(s[i].txt, want[i].txt) << i;
        // The first service uses the base port and lists the address and all three ports in its
        // TXT record. HTTP and PSIA use the HTTP port, and RTSP uses the RTSP port.
        EXPECT_EQ(s[i].port, want[i].port) << i;
    }
    gInitVal = saved;
}
