// ONVIF: WS-Discovery Probe matching and the rfc3986 scope rule, the
// UsernameToken check (text, digest, time window, replay, bounds), access
// classes per user level, and the small validators of the device service.
#include "initval.h"
#include "onvif/onvif_auth.h"
#include "onvif/onvif_device.h"
#include "onvif/onvif_probe.h"
#include "login_throttle.h"
#include "test_support.h"
#include "userman.h"
#include "userman_build.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{
const char *const kScopes[] = {
    "onvif://www.onvif.org/type/Network_Video_Transmitter",
    "onvif://www.onvif.org/type/video_encoder",
    "onvif://www.onvif.org/hardware/KT5503",
    "onvif://www.onvif.org/location/",
    "onvif://www.onvif.org/Profile/Streaming",
    nullptr,
    "",
};
// Counts all seven entries, the null and empty ones included. The loop in match_scopes walks every
// entry and relies on its own check to pass over the two holes.
constexpr int kScopeCount = sizeof kScopes / sizeof kScopes[0];

// Builds a whole SOAP Probe envelope. dn and tds are bound to the ONVIF network and device
// namespaces; wsdp and x are bound to other namespaces, so the Types cases judge a type by its
// namespace rather than its prefix. types and scopes are pasted raw into d:Probe, so an empty
// string leaves the element out. id lands unescaped in w:MessageID.
std::string probe(const std::string &types, const std::string &scopes, const std::string &id = "uuid:abc-1")
{
    return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\" xmlns:x=\"urn:x\"><e:Header><w:MessageID>" +
           id + "</w:MessageID></e:Header><e:Body><d:Probe>" + types + scopes + "</d:Probe></e:Body></e:Envelope>";
}

int match_scopes(const char *item, size_t n, int rule)
{
    for (int i = 0; i < kScopeCount; ++i)
        if (kScopes[i] && kScopes[i][0] &&
            (rule == PROBE_RULE_STRCMP0 ? std::string(item, n) == kScopes[i]
                                        : discovery_scope_matches(item, n, kScopes[i])))
            return 1;
    return 0;
}

// Runs the matcher with the test callback. When the caller wants no ids back, a local PROBE_INFO
// receives them, so is_probe_match always has somewhere to write.
PROBE_RESULT match(const std::string &m, PROBE_INFO *info = nullptr)
{
    PROBE_INFO local;
    return is_probe_match(m.data(), m.size(), match_scopes, info ? info : &local);
}
} // namespace

TEST(OnvifProbe, AnswersByTypesAndScopes)
{
    const std::string nvt = "<d:Types>dn:NetworkVideoTransmitter</d:Types>";
    // Expected for Types: every listed type must name, by its namespace, a type the device
    // implements (NetworkVideoTransmitter under dn, Device under tds), and a single foreign type
    // ignores the whole probe. A prefix with no declaration is judged by local name alone, and
    // only NetworkVideoTransmitter passes that way.
    struct Case
    {
        // Expected for Scopes: every probe scope must match some device scope. Scheme and host are
        // compared without case, paths with case and by whole segments. An unknown MatchBy gives
        // PROBE_BAD_RULE, and a 1100-character scope text is ignored.
        std::string types, scopes;
        PROBE_RESULT want;
    } cases[] = {
        {nvt, "", PROBE_MATCH},
        {"<d:Types/>", "", PROBE_MATCH},
        // Types: none, empty, or naming only types the device implements (by their namespace).
        {"<d:Types>tds:Device</d:Types>", "", PROBE_MATCH},
        {"", "", PROBE_MATCH},
        {"<d:Types> </d:Types>", "", PROBE_MATCH},
        {"<d:Types>tds:Device dn:NetworkVideoTransmitter</d:Types>", "", PROBE_MATCH},
        {"<d:Types>\n dn:NetworkVideoTransmitter\ttds:Device </d:Types>", "", PROBE_MATCH},
        {"<d:Types>wsdp:Device x:Printer tds:Device</d:Types>", "", PROBE_IGNORE},
        {"<d:Types>dn:NetworkVideoTransmitter x:Printer</d:Types>", "", PROBE_IGNORE},
        {"<d:Types>dn:NetworkVideoTransmitter dn:NetworkVideoStorage</d:Types>", "", PROBE_IGNORE},
        {"<d:Types>x:Printer dn:NetworkVideoTransmitter</d:Types>", "<d:Scopes>onvif://www.onvif.org/type</d:Scopes>",
         PROBE_IGNORE},
        {"<d:Types>wsdp:Device</d:Types>", "", PROBE_IGNORE},
        {"<d:Types>x:NetworkVideoTransmitter</d:Types>", "", PROBE_IGNORE},
        {"<d:Types>x:Printer</d:Types>", "", PROBE_IGNORE},
        {"<d:Types>dn:NetworkVideoStorage</d:Types>", "", PROBE_IGNORE},
        {"<d:Types xmlns:q=\"http://www.onvif.org/ver10/device/wsdl\">q:Device</d:Types>", "", PROBE_MATCH},
        {"<d:Types>undeclared:NetworkVideoTransmitter</d:Types>", "", PROBE_MATCH},
        {"<d:Types>undeclared:Device</d:Types>", "", PROBE_IGNORE},
        {"", "<d:Scopes>onvif://www.onvif.org/type</d:Scopes>", PROBE_MATCH},
        {"", "<d:Scopes>onvif://www.onvif.org/name/other</d:Scopes>", PROBE_IGNORE},
        {"<d:Types>x:Printer</d:Types>", "<d:Scopes>onvif://www.onvif.org/type</d:Scopes>", PROBE_IGNORE},
        {nvt, "<d:Scopes>onvif://www.onvif.org/Profile/Streaming</d:Scopes>", PROBE_MATCH},
        {nvt, "<d:Scopes>onvif://www.onvif.org/type</d:Scopes>", PROBE_MATCH},
        {nvt, "<d:Scopes>ONVIF://WWW.ONVIF.ORG/type/video_encoder</d:Scopes>", PROBE_MATCH},
        {nvt, "<d:Scopes>onvif://www.onvif.org/TYPE</d:Scopes>", PROBE_IGNORE},   // paths are case-sensitive
        {nvt, "<d:Scopes>onvif://www.onvif.org/typ</d:Scopes>", PROBE_IGNORE},    // whole segments only
        {nvt, "<d:Scopes>onvif://www.onvif.org/type onvif://www.onvif.org/name/x</d:Scopes>", PROBE_IGNORE},
        {nvt, "<d:Scopes>  onvif://www.onvif.org/type   onvif://www.onvif.org/hardware </d:Scopes>", PROBE_MATCH},
        {nvt, "<d:Scopes/>", PROBE_MATCH},
        {nvt, "<d:Scopes></d:Scopes>", PROBE_MATCH},
        {nvt, "<d:Scopes MatchBy=\"InvalidMatchRule\">onvif://www.onvif.org/type</d:Scopes>", PROBE_BAD_RULE},
        {nvt,
         "<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
         "onvif://www.onvif.org/type</d:Scopes>",
         PROBE_IGNORE},
        {nvt,
         "<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
         "onvif://www.onvif.org/type/ptz onvif://www.onvif.org/location/</d:Scopes>",
         PROBE_IGNORE},
        {nvt,
         "<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986\">"
         "onvif://www.onvif.org/location</d:Scopes>",
         PROBE_MATCH},
        {nvt, "<d:Scopes>" + std::string(1100, 'x') + "</d:Scopes>", PROBE_IGNORE},
    };
    // Each case is a fresh probe carrying the default MessageID. The streamed texts name the
    // failing case.
    for (const auto &c : cases)
        EXPECT_EQ(match(probe(c.types, c.scopes)), c.want) << c.types << " " << c.scopes;
}

TEST(OnvifProbe, IgnoresOtherMessagesAndRelatesBoundedIds)
{
    // A ProbeMatches is another device's answer, not a Probe, so it is ignored even though its
    // type would match.
    EXPECT_EQ(match("<e:Envelope><e:Body><d:ProbeMatches><d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter"
                    "</d:Types></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>"),
              PROBE_IGNORE);
    // The same Probe outside an e:Body does not count as a Probe message.
    EXPECT_EQ(match("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>"), PROBE_IGNORE); // no Body
    // Empty input, and markup that never forms an envelope, both come back as PROBE_IGNORE rather
    // than as a failure code.
    EXPECT_EQ(match(""), PROBE_IGNORE);
    EXPECT_EQ(match("<<<<>>>><e:Body"), PROBE_IGNORE);

    // One PROBE_INFO is reused across the calls below. Each call is expected to rewrite both
    // relates_to and message_id, which is why an id that does not fit reads back as "" and not as
    // the previous id.
    PROBE_INFO info;
    ASSERT_EQ(match(probe("<d:Types>dn:NetworkVideoTransmitter</d:Types>", "", "urn:uuid:1234-5"), &info), PROBE_MATCH);
    // relates_to carries the probe's own MessageID into the reply.
    EXPECT_STREQ(info.relates_to, "urn:uuid:1234-5");
    // Over-long or markup-carrying ids are left out rather than cut.
    ASSERT_EQ(match(probe("<d:Types/>", "", "uuid:" + std::string(200, 'a')), &info), PROBE_MATCH);
    // The 205-character id ("uuid:" plus 200) is too long for relates_to, yet the probe is still
    // answered.
    EXPECT_STREQ(info.relates_to, "");
    // An id holding an entity reference carries markup, so relates_to stays empty while message_id
    // keeps the raw text.
    ASSERT_EQ(match(probe("<d:Types/>", "", "uuid:a&amp;b"), &info), PROBE_MATCH);
    EXPECT_STREQ(info.relates_to, "");
    // The repeat memory keeps ids as sent, up to 255 characters.
    EXPECT_STREQ(info.message_id, "uuid:a&amp;b");
    // The spaces around the id are dropped, leaving 205 characters, within the 255 the repeat
    // memory keeps.
    ASSERT_EQ(match(probe("<d:Types/>", "", " uuid:" + std::string(200, 'a') + " "), &info), PROBE_MATCH);
    EXPECT_EQ(std::string(info.message_id), "uuid:" + std::string(200, 'a'));
    // "uuid:" plus 251 characters makes 256, one past the 255 limit, so message_id is left empty
    // rather than cut.
    ASSERT_EQ(match(probe("<d:Types/>", "", "uuid:" + std::string(251, 'a')), &info), PROBE_MATCH);
    EXPECT_STREQ(info.message_id, "");
    // A Probe with no MessageID header is still answered; only the id comes back empty.
    ASSERT_EQ(match("<e:Envelope><e:Body><d:Probe/></e:Body></e:Envelope>", &info), PROBE_MATCH);
    EXPECT_STREQ(info.message_id, "") << "no MessageID";
}

TEST(OnvifProbe, RepeatedMessageIdsAreAnsweredOnceWithinTheWindow)
{
    // Remembers answered MessageIDs together with the time they were seen, so that a repeated
    // probe is answered only once.
    PROBE_Seen seen;
    EXPECT_FALSE(seen.Seen("uuid:1", 1000));
    seen.Remember("uuid:1", 1000);
    EXPECT_TRUE(seen.Seen("uuid:1", 1000));
    // The window is half-open. An id remembered at 1000 is still seen at 1000 + PROBE_SEEN_MS - 1
    // and is forgotten at exactly 1000 + PROBE_SEEN_MS.
    EXPECT_TRUE(seen.Seen("uuid:1", 1000 + PROBE_SEEN_MS - 1));
    EXPECT_FALSE(seen.Seen("uuid:2", 1001));
    // Ids are compared byte for byte, so a change of case makes a new id.
    EXPECT_FALSE(seen.Seen("UUID:1", 1001)) << "ids are compared as sent";
    EXPECT_FALSE(seen.Seen("uuid:1", 1000 + PROBE_SEEN_MS)) << "forgotten after the window";
    // Without an id there is nothing to remember.
    seen.Remember("", 2000);
    // Null and empty ids are never stored, so a probe without a MessageID is never suppressed as a
    // repeat.
    seen.Remember(nullptr, 2000);
    EXPECT_FALSE(seen.Seen("", 2000));
    EXPECT_FALSE(seen.Seen(nullptr, 2000));

    // Bounded: the oldest id goes first when the memory is full.
    PROBE_Seen full;
    // Stores PROBE_SEEN_MAX + 1 ids, all at the same time. With equal times only insertion order
    // can pick which id goes, and uuid:0, the first one in, is dropped.
    for (size_t i = 0; i <= PROBE_SEEN_MAX; ++i)
        full.Remember(("uuid:" + std::to_string(i)).c_str(), 5000);
    EXPECT_FALSE(full.Seen("uuid:0", 5000));
    // Every id after the first is still held, up to the last one added.
    EXPECT_TRUE(full.Seen("uuid:1", 5000));
    EXPECT_TRUE(full.Seen(("uuid:" + std::to_string(PROBE_SEEN_MAX)).c_str(), 5000));
}

TEST(OnvifProbe, Rfc3986ScopeRule)
{
    // Expected: scheme and authority must be equal, and the probe's path segments must form a
    // leading run of the device's whole segments once "." segments are removed. A trailing slash
    // or a query on the probe is tolerated, and a text with no scheme never matches. Example:
    // ".../type/./video_encoder" normalises to ".../type/video_encoder" and matches.
    struct Case
    {
        const char *probe, *device;
        bool want;
    } cases[] = {
        {"onvif://www.onvif.org/type", "onvif://www.onvif.org/type/video_encoder", true},
        {"onvif://www.onvif.org/type/", "onvif://www.onvif.org/type/video_encoder", true},
        {"onvif://www.onvif.org/type/./video_encoder", "onvif://www.onvif.org/type/video_encoder", true},
        {"onvif://www.onvif.org/type/video_encoder/x", "onvif://www.onvif.org/type/video_encoder", false},
        {"onvif://other.org/type", "onvif://www.onvif.org/type/video_encoder", false},
        {"http://www.onvif.org/type", "onvif://www.onvif.org/type/video_encoder", false},
        {"onvif://www.onvif.org", "onvif://www.onvif.org/type/video_encoder", true},
        {"onvif://www.onvif.org/type?q=1", "onvif://www.onvif.org/type/video_encoder", true},
        {"no-scheme", "onvif://www.onvif.org/type", false},
    };
    // The length is passed explicitly because real items sit inside a larger buffer, not
    // NUL-terminated.
    for (const auto &c : cases)
        EXPECT_EQ(discovery_scope_matches(c.probe, std::strlen(c.probe), c.device), c.want) << c.probe;
}

namespace
{
// Adds an operator at priority 1 and a viewer at priority 2 beside the table's admin. It also
// clears the replay memory, which ONVIF_AUTH_ResetReplay reaches without any object, so no test
// sees another's digests.
class OnvifAuthTest : public UserTableTest
{
  protected:
    void SetUp() override
    {
        UserTableTest::SetUp();
        ASSERT_GE(USERMAN_AddUser("oper", "operpass", 1), 0);
        ASSERT_GE(USERMAN_AddUser("viewer", "viewpass", 2), 0);
        ONVIF_AUTH_ResetReplay();
    }
    // Base64 through EVP_EncodeBlock, which writes no line breaks and returns the length without
    // the terminating NUL. out holds the largest input used here: a 65-byte nonce, which encodes
    // to 88 characters.
    static std::string b64(const std::string &raw)
    {
        unsigned char out[256];
        int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
        return std::string(reinterpret_cast<char *>(out), n);
    }
    // The UsernameToken PasswordDigest, Base64(SHA-1(nonce + created + password)). It is taken
    // over the raw nonce bytes, not their Base64 form. The SHA-1 result is always 20 bytes, which
    // encode to 28 characters.
    static std::string Digest(const std::string &nonce, const std::string &created, const std::string &password)
    {
        std::string all = nonce + created + password;
        unsigned char md[20];
        unsigned int len = 0;
        EVP_Digest(all.data(), all.size(), md, &len, EVP_sha1(), nullptr);
        return b64(std::string(reinterpret_cast<char *>(md), 20));
    }
    // A digest token of user with the given password, created at t (UTC seconds).
    struct Token
    {
        // password holds the computed digest, never the plain password. nonce_b64 holds the nonce
        // in the encoded form a token carries.
        std::string user, password, nonce_b64, created;
        // The input borrows c_str() pointers from this Token, so the Token must outlive the
        // ONVIF_AUTH_Check call. access defaults to READ_SYSTEM, which every user level in these
        // tests may use.
        ONVIF_AUTH_INPUT in(long long now, ONVIF_ACCESS_CLASS access = ONVIF_READ_SYSTEM) const
        {
            ONVIF_AUTH_INPUT i;
            i.username = user.c_str();
            i.password = password.c_str();
            i.digest = true;
            i.nonce = nonce_b64.c_str();
            i.created = created.c_str();
            i.access = access;
            i.now_utc = now;
            return i;
        }
    };
    // pw only feeds the digest. For example, Make("admin", pw, "n1", "2026-01-01T00:00:00Z") gives
    // Base64(SHA-1("n1" + that text + pw)) as password and Base64("n1") as nonce.
    Token Make(const char *user, const char *pw, const std::string &nonce, const char *created)
    {
        return {user, Digest(nonce, created, pw), b64(nonce), created};
    }
    static constexpr long long kNow = 1767225600; // 2026-01-01T00:00:00Z
    // A replay memory bound in bytes: room for the given Created seconds
    // holding the given digests in all (up to 8 a second: no room to grow).
    static size_t Room(size_t seconds, size_t digests)
    {
        // Worked out: Room(2, 8) = 2 * ONVIF_REPLAY_SECOND_BYTES + 8 * ONVIF_REPLAY_DIGEST_BYTES,
        // room for two Created seconds and eight digests in all.
        return seconds * ONVIF_REPLAY_SECOND_BYTES + digests * ONVIF_REPLAY_DIGEST_BYTES;
    }
    // The check of a token with the camera's UTC clock at utc and its
    // monotonic clock at mono_s seconds.
    static int at(const Token &t, long long utc, long long mono_s)
    {
        ONVIF_AUTH_INPUT i = t.in(utc);
        // Seconds become milliseconds, so mono_s 100 is stored as 100000.
        i.now_mono_ms = mono_s * 1000;
        return ONVIF_AUTH_Check(i);
    }
    // A wsu:Created text of the UTC second.
    static std::string At(long long utc)
    {
        char text[32];
        time_t t = static_cast<time_t>(utc);
        struct tm tm;
        // gmtime_r converts in UTC whatever the process time zone is. At(kNow) gives
        // "2026-01-01T00:00:00Z", and At(kNow - 200) gives "2025-12-31T23:56:40Z".
        gmtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return text;
    }
};
} // namespace

TEST_F(OnvifAuthTest, DigestWindowReplayAndBounds)
{
    const char *admin_pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    Token t = Make("admin", admin_pw, "0123456789abcdef", "2026-01-01T00:00:00Z");
    EXPECT_EQ(ONVIF_AUTH_Check(t.in(kNow)), 0);
    // The same nonce, Created and digest a second time are refused.
    EXPECT_EQ(ONVIF_AUTH_Check(t.in(kNow)), -1) << "a replayed digest is refused";
    // Created times: the device's UTC decides, zones are honoured, no zone is refused.
    struct Case
    {
        // Checked against kNow: four minutes ahead passes, while six minutes ahead or behind
        // fails. "08:00:00+08:00" is midnight UTC and passes, and a fraction of a second is
        // accepted. An hour-only offset "+08", month 13 and free text all fail.
        const char *created;
        long long now;
        int want;
    } cases[] = {
        {"2026-01-01T00:04:00Z", kNow, 0},
        {"2026-01-01T00:06:00Z", kNow, -1},
        {"2025-12-31T23:54:00Z", kNow, -1},
        {"2026-01-01T08:00:00+08:00", kNow, 0},
        {"2026-01-01T08:00:00.123+08:00", kNow, 0},
        {"2026-01-01T00:00:00", kNow, 0}, // no zone: UTC
        {"2026-01-01T00:00:00+08", kNow, -1},
        {"2026-13-01T00:00:00Z", kNow, -1},
        {"garbage", kNow, -1},
    };
    // n gives each case its own nonce, so no case is refused as a replay of an earlier one with
    // the same Created text.
    int n = 0;
    for (const auto &c : cases)
    {
        Token k = Make("admin", admin_pw, "nonce-" + std::to_string(n++), c.created);
        EXPECT_EQ(ONVIF_AUTH_Check(k.in(c.now)), c.want) << c.created;
    }
    // A valid time with a very long fraction is still refused, so the length of the Created text
    // itself is bounded.
    std::string long_created = "2026-01-01T00:00:00.000000000000000000000000000000000000000000000000000000000000000Z";
    EXPECT_EQ(ONVIF_AUTH_Check(Make("admin", admin_pw, "n-long", long_created.c_str()).in(kNow)), -1);
    // 64 and 65 raw bytes both encode to 88 Base64 characters, so the 64-byte limit must be
    // checked on the decoded nonce.
    EXPECT_EQ(ONVIF_AUTH_Check(Make("admin", admin_pw, std::string(65, 'x'), "2026-01-01T00:00:00Z").in(kNow)), -1)
        << "nonce over 64 bytes";
    EXPECT_EQ(ONVIF_AUTH_Check(Make("admin", admin_pw, std::string(64, 'y'), "2026-01-01T00:00:00Z").in(kNow)), 0);
    // A wrong password and an unknown user both give -1, the same answer as every other refusal.
    EXPECT_EQ(ONVIF_AUTH_Check(Make("admin", "wrong", "n-wrong", "2026-01-01T00:00:00Z").in(kNow)), -1);
    EXPECT_EQ(ONVIF_AUTH_Check(Make("ghost", admin_pw, "n-ghost", "2026-01-01T00:00:00Z").in(kNow)), -1);
    Token no_nonce = Make("admin", admin_pw, "n-x", "2026-01-01T00:00:00Z");
    ONVIF_AUTH_INPUT in = no_nonce.in(kNow);
    // A digest token without a nonce is refused even though the rest of it is correct.
    in.nonce = nullptr;
    EXPECT_EQ(ONVIF_AUTH_Check(in), -1);
}

TEST_F(OnvifAuthTest, PastItsBoundAnAccountForgetsItsOldestSecondOnly)
{
    // A small bound stands in for ONVIF_REPLAY_BYTES: two seconds, 8 digests.
    ONVIF_AUTH_ResetReplay(LLONG_MIN, Room(2, 8), Room(100, 100));
    const char *pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    // first is 100 s before kNow, well inside the window.
    Token first = Make("admin", pw, "first", "2025-12-31T23:58:20Z");
    ASSERT_EQ(ONVIF_AUTH_Check(first.in(kNow)), 0);
    // Eight more digests, all of 23:59:10. Together with first that makes two seconds and nine
    // digests, past Room(2, 8), so the account drops its oldest second.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(ONVIF_AUTH_Check(Make("admin", pw, "n" + std::to_string(i), "2025-12-31T23:59:10Z").in(kNow)), 0);
    // The first digest's second was forgotten to make room: it and anything as old stay refused.
    EXPECT_EQ(ONVIF_AUTH_Check(first.in(kNow)), -1);
    // A never-seen token from the forgotten second fails too. The forgotten second acts as a
    // floor, and nothing as old or older is served again.
    EXPECT_EQ(ONVIF_AUTH_Check(Make("admin", pw, "other", "2025-12-31T23:58:20Z").in(kNow)), -1);
    // Tokens of later seconds are still served.
    EXPECT_EQ(ONVIF_AUTH_Check(Make("admin", pw, "fresh", "2026-01-01T00:00:00Z").in(kNow)), 0);
    // 23:59:11 is a second the account never held and is newer than the dropped one, so it is
    // served.
    EXPECT_EQ(ONVIF_AUTH_Check(Make("admin", pw, "n-later", "2025-12-31T23:59:11Z").in(kNow)), 0);
}

TEST_F(OnvifAuthTest, OneAccountCannotPushAnothersDigestsOut)
{
    // The operator fills the memory of all accounts (a small bound stands in
    // for ONVIF_REPLAY_TOTAL_BYTES: 12 logins in seconds of their own); the
    // administrator's digests are still accepted and remembered, and the
    // operator's replays and forgotten tokens stay refused.
    ONVIF_AUTH_ResetReplay(LLONG_MIN, Room(1000, 1000), Room(12, 12));
    // The operator's first token, 200 s old. The total bound of Room(12, 12) is passed long before
    // the 40-second flood below ends.
    Token op_first = Make("oper", "operpass", "op-first", At(kNow - 200).c_str());
    ASSERT_EQ(ONVIF_AUTH_Check(op_first.in(kNow)), 0);
    const char *pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    // The administrator's token is 250 s old, the oldest digest in the whole memory.
    Token admin = Make("admin", pw, "admin-1", At(kNow - 250).c_str());
    EXPECT_EQ(ONVIF_AUTH_Check(admin.in(kNow)), 0);
    std::vector<Token> flood;
    for (int i = 0; i < 40; ++i)
    {
        // Token i is created at kNow - 100 + i, so the 40 tokens fill 40 separate seconds, from
        // kNow - 100 to kNow - 61.
        flood.push_back(Make("oper", "operpass", "o" + std::to_string(i), At(kNow - 100 + i).c_str()));
        ASSERT_EQ(ONVIF_AUTH_Check(flood.back().in(kNow)), 0) << i;
    }
    Token admin2 = Make("admin", pw, "admin-2", At(kNow).c_str());
    // Even after the flood a fresh admin token must pass, and both admin replays must still fail.
    EXPECT_EQ(ONVIF_AUTH_Check(admin2.in(kNow)), 0) << "another account's flood locks the administrator out";
    EXPECT_EQ(ONVIF_AUTH_Check(admin.in(kNow)), -1) << "the administrator's replay";
    EXPECT_EQ(ONVIF_AUTH_Check(admin2.in(kNow)), -1) << "the administrator's replay";
    // op_first and flood.front() are the operator's oldest digests, expected to be forgotten yet
    // still refused.
    EXPECT_EQ(ONVIF_AUTH_Check(op_first.in(kNow)), -1) << "the operator's forgotten digest";
    EXPECT_EQ(ONVIF_AUTH_Check(flood.front().in(kNow)), -1) << "the operator's forgotten digest";
    EXPECT_EQ(ONVIF_AUTH_Check(flood.back().in(kNow)), -1) << "the operator's replay";
    // A third account, untouched by the flood, still logs in.
    EXPECT_EQ(ONVIF_AUTH_Check(Make("viewer", "viewpass", "v-1", At(kNow).c_str()).in(kNow)), 0);
}

TEST_F(OnvifAuthTest, AFullMemoryNeverRefusesAnUnseenToken)
{
    // Three times the former per-account memory of 4,096 digests, in one
    // second and the second before (a fast client whose clock lags a little):
    // every unseen token passes, every replay is refused.
    const char *pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    // early is one second before kNow.
    Token early = Make("admin", pw, "early", "2025-12-31T23:59:59Z");
    ASSERT_EQ(ONVIF_AUTH_Check(early.in(kNow)), 0);
    std::vector<Token> burst;
    for (int i = 0; i < 3 * 4096; ++i)
        burst.push_back(Make("admin", pw, "b" + std::to_string(i), i % 2 ? "2026-01-01T00:00:00Z" : "2025-12-31T23:59:59Z"));
    int refused = 0;
    for (const Token &t : burst)
        refused += ONVIF_AUTH_Check(t.in(kNow)) != 0;
    // However full the memory grows, no unseen token may be refused.
    EXPECT_EQ(refused, 0);
    // An unseen token of the older second still passes after the burst.
    EXPECT_EQ(ONVIF_AUTH_Check(Make("admin", pw, "late", "2025-12-31T23:59:59Z").in(kNow)), 0);
    int replayed = 0;
    // Replays from the start, the index 4096 and the end of the burst. Counting any 0 catches a
    // digest that was forgotten.
    for (const Token *t : {&early, &burst.front(), &burst[4096], &burst.back()})
        replayed += ONVIF_AUTH_Check(t->in(kNow)) == 0;
    EXPECT_EQ(replayed, 0);
}

TEST_F(OnvifAuthTest, AReplayIsNotAFailedLogin)
{
    const char *pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    const char *peer = "192.0.2.9";
    // Setting peer makes the login throttle take part in the check.
    auto from_peer = [&](const Token &t) {
        ONVIF_AUTH_INPUT i = t.in(kNow);
        i.peer = peer;
        return ONVIF_AUTH_Check(i);
    };
    Token sent = Make("admin", pw, "resent", "2026-01-01T00:00:00Z");
    ASSERT_EQ(from_peer(sent), 0);
    // A client resending its request after a time-out: refused, not held off.
    for (int k = 0; k < 2 * LOGIN_Throttle::kFreeFailures; ++k)
        EXPECT_EQ(from_peer(sent), -1);
    // Twice kFreeFailures replays would hold the address off if they counted as failed logins. The
    // fresh token passing shows they did not.
    EXPECT_EQ(from_peer(Make("admin", pw, "next", "2026-01-01T00:00:00Z")), 0) << "replays held the address off";
    // Nor does a replay clear the failures before it.
    for (int k = 0; k + 1 < LOGIN_Throttle::kFreeFailures; ++k)
        ASSERT_EQ(from_peer(Make("admin", "wrong", "w" + std::to_string(k), "2026-01-01T00:00:00Z")), -1);
    // After kFreeFailures - 1 wrong passwords, this replay must leave the failure count alone.
    EXPECT_EQ(from_peer(sent), -1);
    // This failure brings the count to kFreeFailures. Had the replay cleared the count, the right
    // password below would pass.
    ASSERT_EQ(from_peer(Make("admin", "wrong", "w-last", "2026-01-01T00:00:00Z")), -1);
    EXPECT_EQ(from_peer(Make("admin", pw, "after", "2026-01-01T00:00:00Z")), -1) << "a replay cleared the failures";
}

TEST_F(OnvifAuthTest, TokensFromBeforeTheStartAreRefused)
{
    // A new run started 10 s ago: an earlier run's token, still in the
    // window, is refused (without counting as a failed login); a token
    // created since the start is served.
    ONVIF_AUTH_ResetReplay(kNow - 10);
    // The run's start is kNow - 10, which is 23:59:50.
    const char *pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    auto from_peer = [](const Token &t) {
        ONVIF_AUTH_INPUT i = t.in(kNow);
        i.peer = "192.0.2.10";
        return ONVIF_AUTH_Check(i);
    };
    // Tokens of 23:59:42 are 18 s old, inside the window but from before the start. Sending 2 *
    // kFreeFailures of them must not hold the address off, which the token served at 416 proves.
    for (int k = 0; k < 2 * LOGIN_Throttle::kFreeFailures; ++k)
        EXPECT_EQ(from_peer(Make("admin", pw, "old" + std::to_string(k), "2025-12-31T23:59:42Z")), -1);
    // Created exactly at the start second is served, so that second counts as after the start.
    EXPECT_EQ(from_peer(Make("admin", pw, "new", "2025-12-31T23:59:50Z")), 0);
}

TEST_F(OnvifAuthTest, AClockSetForwardAndBackReopensNoWindow)
{
    const char *pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    Token captured = Make("admin", pw, "captured", At(kNow).c_str());
    // captured is used at UTC kNow and at monotonic time 100 s.
    ASSERT_EQ(at(captured, kNow, 100), 0);
    // Forward by an hour, back at once: the captured token is still known.
    ASSERT_EQ(at(Make("admin", pw, "ahead", At(kNow + 3600).c_str()), kNow + 3600, 110), 0);
    // The clock goes back to kNow + 20 only 10 monotonic seconds after the jump, and the captured
    // digest must still be refused.
    EXPECT_EQ(at(captured, kNow + 20, 120), -1);
    // Forward again, and back only once its window has ended on both clocks:
    // the token is still refused, and unseen tokens of its second and later
    // ones are served.
    ASSERT_EQ(at(Make("admin", pw, "ahead-2", At(kNow + 3600).c_str()), kNow + 3600, 500), 0);
    // Now 410 monotonic seconds have passed since the token's use, and the replay must still fail.
    // The unseen tokens of its own second and of a later second below pass.
    EXPECT_EQ(at(captured, kNow + 20, 510), -1);
    EXPECT_EQ(at(Make("admin", pw, "same-second", At(kNow).c_str()), kNow + 20, 510), 0);
    EXPECT_EQ(at(Make("admin", pw, "after-it", At(kNow + 20).c_str()), kNow + 20, 510), 0);
}

TEST_F(OnvifAuthTest, AClockSetBackByHoursLocksNoClientOut)
{
    // A camera clock that ran hours fast is corrected by an NVR that has been
    // logging in all along: after the correction unseen tokens at the right
    // time are served, and every token used before stays refused, for users
    // and clocks alike, however long after.
    const char *pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    // fast is kNow + 18000.
    const long long fast = kNow + 5 * 3600; // the clock five hours fast
    std::vector<Token> used;
    // Odd k logs in as admin and even k as viewer. Each token is created and checked at fast + k
    // on the UTC clock and at 100 + k on the monotonic one.
    for (int k = 0; k < 600; ++k) // ten minutes of logins, one every second
    {
        used.push_back(Make(k % 2 ? "admin" : "viewer", k % 2 ? pw : "viewpass", "u" + std::to_string(k),
                            At(fast + k).c_str()));
        ASSERT_EQ(at(used.back(), fast + k, 100 + k), 0) << k;
    }
    struct Case
    {
        const char *what;
        long long utc, mono_s; // the camera's clock after the correction
    } cases[] = {
        {"right after the correction", kNow + 600, 700},
        {"an hour later", kNow + 4200, 4300},
        {"when the clock reaches the first logins", fast + 10, fast - kNow + 110},
        {"a day later", kNow + 86400 + 600, 86400 + 700},
    };
    int n = 0;
    for (const auto &c : cases)
    {
        // In the third case mono_s is 18000 + 110. That is the monotonic time at which the
        // corrected clock, which read kNow + 600 at 700, reaches fast + 10 again.
        EXPECT_EQ(at(Make("admin", pw, "fresh-" + std::to_string(n), At(c.utc).c_str()), c.utc, c.mono_s), 0)
            << c.what;
        EXPECT_EQ(at(Make("viewer", "viewpass", "fresh-v" + std::to_string(n), At(c.utc - 250).c_str()), c.utc,
                     c.mono_s),
                  0)
            << c.what << ": a client whose clock lags";
        ++n;
        // Replays of tokens used before, sent with the clock back inside their window.
        for (const Token *t : {&used.front(), &used[301], &used.back()})
        {
            // The pointer difference gives the token's index k, whose Created was fast + k. For
            // example, used[301] was created at fast + 301.
            long long created = fast + (t - used.data());
            // Each replay is sent with the UTC clock at created + 5, inside its window, and must
            // fail in every case.
            EXPECT_EQ(at(*t, created + 5, c.mono_s), -1) << c.what << ": replay of " << t->created;
        }
    }
}

TEST_F(OnvifAuthTest, AccountsComingAndGoingKeepLoginsOpen)
{
    // More account names than the memory keeps at once log in, one a second,
    // and are deleted again: later accounts still log in, and a deleted
    // account created again cannot be logged into with its former tokens.
    std::vector<Token> former;
    // ONVIF_REPLAY_ACCOUNTS + 6 accounts, more than the memory tracks at once. Each logs in at its
    // own second and is deleted straight after.
    for (size_t k = 0; k < ONVIF_REPLAY_ACCOUNTS + 6; ++k)
    {
        std::string name = "tmp" + std::to_string(k);
        ASSERT_GE(USERMAN_AddUser(name.c_str(), "tmppass1", 2), 0) << name;
        former.push_back(Make(name.c_str(), "tmppass1", "t" + std::to_string(k), At(kNow - 100 + k).c_str()));
        ASSERT_EQ(ONVIF_AUTH_Check(former.back().in(kNow)), 0) << name;
        ASSERT_GE(USERMAN_DelUser(name.c_str()), 0) << name;
    }
    // A standing account logs in after the churn.
    EXPECT_EQ(ONVIF_AUTH_Check(Make("viewer", "viewpass", "v-after", At(kNow).c_str()).in(kNow)), 0);
    for (const Token *t : {&former.front(), &former.back()})
    {
        // The first and the last temporary name are created again with the same password.
        ASSERT_GE(USERMAN_AddUser(t->user.c_str(), "tmppass1", 2), 0) << t->user;
        // The former token's digest still matches the same password, so only the replay memory can
        // refuse it.
        EXPECT_EQ(ONVIF_AUTH_Check(t->in(kNow)), -1) << t->user << ": a former token";
        EXPECT_EQ(ONVIF_AUTH_Check(Make(t->user.c_str(), "tmppass1", "again", At(kNow).c_str()).in(kNow)), 0)
            << t->user;
        ASSERT_GE(USERMAN_DelUser(t->user.c_str()), 0);
    }
}

TEST_F(OnvifAuthTest, ControlCharactersInCredentialsAreRefused)
{
    // Plain name and password, with no nonce, Created or peer.
    auto text = [](const std::string &user, const std::string &pw) {
        ONVIF_AUTH_INPUT i;
        i.username = user.c_str();
        i.password = pw.c_str();
        i.access = ONVIF_READ_SYSTEM;
        return ONVIF_AUTH_Check(i);
    };
    ASSERT_EQ(text("viewer", "viewpass"), 0);
    // A tab, a newline, byte 0x01 and DEL in the user name. Each must give -1 even though the name
    // otherwise reads viewer.
    for (const char *bad : {"viewer\t", "viewer\n", "\x01viewer", "view\x7fer"})
        EXPECT_EQ(text(bad, "viewpass"), -1) << bad;
    // A carriage return at the end of the password is refused the same way.
    EXPECT_EQ(text("viewer", "viewpass\r"), -1);
}

TEST_F(OnvifAuthTest, FailedLoginsSlowTheAddressDown)
{
    auto login = [](const char *pw, const char *peer) {
        ONVIF_AUTH_INPUT i;
        i.username = "viewer";
        i.password = pw;
        i.access = ONVIF_READ_SYSTEM;
        i.peer = peer;
        return ONVIF_AUTH_Check(i);
    };
    // kFreeFailures wrong passwords from one address bring it to the hold-off.
    for (int k = 0; k < LOGIN_Throttle::kFreeFailures; ++k)
        ASSERT_EQ(login("wrong", "192.0.2.7"), -1);
    // Held off now: even the right password is refused unchecked, from that
    // address (also written IPv4-mapped) only.
    EXPECT_EQ(login("viewpass", "192.0.2.7"), -1);
    // The same IPv4 address written IPv4-mapped counts as the same address to the throttle.
    EXPECT_EQ(login("viewpass", "::ffff:192.0.2.7"), -1);
    // A neighbouring address is not affected.
    EXPECT_EQ(login("viewpass", "192.0.2.8"), 0);
    // No credentials with the login skip: nothing is checked, nothing held off.
    ONVIF_AUTH_INPUT open;
    // login_skip with no credentials passes READ_MEDIA, even from the held-off address.
    open.login_skip = true;
    open.access = ONVIF_READ_MEDIA;
    open.peer = "192.0.2.7";
    EXPECT_EQ(ONVIF_AUTH_Check(open), 0);
}

TEST_F(OnvifAuthTest, TextPasswordsAndLevels)
{
    auto text = [](const char *user, const char *pw, ONVIF_ACCESS_CLASS access, bool skip = false) {
        ONVIF_AUTH_INPUT i;
        i.username = user;
        i.password = pw;
        i.access = access;
        i.login_skip = skip;
        // priority starts at -7, so a success that never wrote it would show.
        int priority = -7;
        int rc = ONVIF_AUTH_Check(i, &priority);
        // Success returns the user's priority and failure returns rc. The two cannot clash,
        // because the priorities here are 0 to 3 and rc is -1.
        return rc == 0 ? priority : rc;
    };
    // The administrator, priority 0, may even perform ONVIF_UNRECOVERABLE operations.
    EXPECT_EQ(text("admin", IPCAM_ADMIN_DEFAULT_PASSWORD, ONVIF_UNRECOVERABLE), 0);
    EXPECT_EQ(text("admin", "nope", ONVIF_READ_SYSTEM), -1);
    // An empty password is refused even for an existing account.
    EXPECT_EQ(text("admin", "", ONVIF_READ_SYSTEM), -1);
    EXPECT_EQ(text("oper", "operpass", ONVIF_WRITE_SYSTEM), 1);
    // The operator, priority 1, writes system settings but is refused UNRECOVERABLE. The viewer,
    // priority 2, may ACTUATE but not WRITE_SYSTEM or READ_SYSTEM_SECRET.
    EXPECT_EQ(text("oper", "operpass", ONVIF_UNRECOVERABLE), -1);
    EXPECT_EQ(text("viewer", "viewpass", ONVIF_ACTUATE), 2);
    EXPECT_EQ(text("viewer", "viewpass", ONVIF_WRITE_SYSTEM), -1);
    EXPECT_EQ(text("viewer", "viewpass", ONVIF_READ_SYSTEM_SECRET), -1);
    // Without credentials: closed, or reading only when the web login is skipped.
    EXPECT_EQ(text(nullptr, nullptr, ONVIF_READ_SYSTEM), -1);
    // With the skip, an anonymous caller is reported as priority 3 and may only read system and
    // media data.
    EXPECT_EQ(text(nullptr, nullptr, ONVIF_READ_SYSTEM, true), 3);
    EXPECT_EQ(text(nullptr, nullptr, ONVIF_READ_MEDIA, true), 3);
    EXPECT_EQ(text(nullptr, nullptr, ONVIF_ACTUATE, true), -1);
    EXPECT_EQ(text(nullptr, nullptr, ONVIF_WRITE_SYSTEM, true), -1);
    EXPECT_EQ(text(nullptr, nullptr, ONVIF_UNRECOVERABLE, true), -1);
    EXPECT_EQ(text(nullptr, nullptr, ONVIF_READ_SYSTEM_SECRET, true), -1);
}

TEST(OnvifAccess, OperationsFollowTheRightsRule)
{
    // The lowest level (highest priority number) that may use each operation:
    // 0 administrator only, 1 manager, 3 any user.
    struct Case
    {
        // svc and op are the service prefix and operation name given to ONVIF_AccessClassOf.
        const char *svc, *op;
        int lowest;
    } cases[] = {
        // Who may do what, and which services and ports are open: the administrator.
        {"tds", "CreateUsers", 0},
        {"tds", "DeleteUsers", 0},
        {"tds", "SetUser", 0},
        {"tds", "GetUsers", 0},
        {"tds", "SetNetworkProtocols", 0},
        {"tds", "SetAccessPolicy", 0},
        {"tds", "UpgradeSystemFirmware", 0},
        // Network and system settings, reboot and factory default: a manager.
        {"tds", "SetNetworkInterfaces", 1},
        {"tds", "SetHostname", 1},
        {"tds", "SetDNS", 1},
        {"tds", "SetNTP", 1},
        {"tds", "SetSystemDateAndTime", 1},
        {"tds", "SetScopes", 1},
        {"tds", "SystemReboot", 1},
        {"tds", "SetSystemFactoryDefault", 1},
        // Picture, PTZ, imaging, events and reading: any user.
        {"tds", "GetDeviceInformation", 3},
        {"tds", "SetRelayOutputState", 3},
        {"tds", "SendAuxiliaryCommand", 3},
        {"trt", "SetVideoEncoderConfiguration", 3},
        {"trt", "GetProfiles", 3},
        {"timg", "SetImagingSettings", 3},
        {"tptz", "ContinuousMove", 3},
        {"tptz", "SetPreset", 3},
        {"tev", "CreatePullPointSubscription", 3},
        {"tev", "PullMessages", 3},
        {"tmd", "SendReceiveSerialCommand", 3},
    };
    for (const auto &c : cases)
    {
        ONVIF_ACCESS_CLASS a = ONVIF_AccessClassOf(c.svc, c.op);
        // A priority is allowed exactly when it is at most lowest. SetHostname, with lowest 1, is
        // allowed at 0 and 1 and refused at 2 and 3.
        for (int priority = 0; priority <= 3; ++priority)
            EXPECT_EQ(ONVIF_LevelAllows(priority, a), priority <= c.lowest ? 1 : 0)
                << c.svc << ":" << c.op << " priority " << priority;
    }
    // Priority 4 is not a user level, so even READ_SYSTEM is refused.
    EXPECT_EQ(ONVIF_LevelAllows(4, ONVIF_READ_SYSTEM), 0) << "not a user";
}

TEST(OnvifDevice, AddressAndUserNameChecks)
{
    // Expects 0 for four dotted numbers, -2 for three parts, and -1 otherwise, including text that
    // carries a second line after a newline.
    EXPECT_EQ(is_valid_ipv4("10.0.0.1"), 0);
    EXPECT_EQ(is_valid_ipv4("10.0.0"), -2);
    EXPECT_EQ(is_valid_ipv4("10.0.0.1\nnameserver 1.2.3.4"), -1);
    EXPECT_EQ(is_valid_ipv4("10.0.0.x"), -1);
    // Names with a colon or a tab, empty names and 16-character names are refused.
    EXPECT_TRUE(onvif_valid_user_name("operator1"));
    EXPECT_FALSE(onvif_valid_user_name("a:b"));
    EXPECT_FALSE(onvif_valid_user_name("tab\tname"));
    EXPECT_FALSE(onvif_valid_user_name(""));
    EXPECT_FALSE(onvif_valid_user_name("sixteen-chars-xx"));
}

TEST(OnvifDevice, AddressIsTheCurrentOneInDhcpMode)
{
    // gInitVal is global, so it is copied here and restored at the end for the tests that follow.
    INIT_VAL saved = gInitVal;
    gInitVal.NET_LOCALIP = 0xC0A80064;        // 192.168.0.100, stored
    gInitVal.NET_LOCALGATEWAY = 0xC0A80001;
    gInitVal.NET_LOCALSUBNET = 0xFFFF0000;
    struct Case
    {
        int mode;
        uint32_t current;
        const char *want;
    } cases[] = {
        {1, 0xC000020A, "192.0.2.10"},    // DHCP: the leased address
        {1, 0, "192.168.0.100"},          // DHCP, nothing known yet
        {0, 0xC000020A, "192.168.0.100"}, // static: the stored one
    };
    for (const auto &c : cases)
    {
        // In mode 1 the reported address is NET_CURRENTIP when it is nonzero, and the stored
        // address otherwise. Mode 0 always reports the stored one.
        gInitVal.NET_LOCALIPMODE = static_cast<uint8_t>(c.mode);
        gInitVal.NET_CURRENTIP = c.current;
        char ip[32];
        EXPECT_STREQ(get_main_ip(ip), c.want) << c.mode << " " << c.current;
        if (c.mode == 0)
        {
            // The stored mask 0xFFFF0000 has 16 leading ones, so the prefix is 16.
            EXPECT_EQ(get_main_prefix_lenth(), 16);
        }
    }
    gInitVal = saved;
}

TEST(OnvifDevice, PrefixUsersAndCounts)
{
    struct Case
    {
        int prefix;
        uint32_t mask;
    } masks[] = {{0, 0}, {-3, 0}, {1, 0x80000000u}, {24, 0xFFFFFF00u}, {32, 0xFFFFFFFFu}, {40, 0xFFFFFFFFu}};
    // Prefix to mask, clamped: 0 and negatives give 0, values over 32 give all ones, and 24 gives
    // 0xFFFFFF00.
    for (const auto &c : masks)
        EXPECT_EQ(set_main_prefix_length(c.prefix), c.mask) << c.prefix;
    EXPECT_EQ(get_main_relay_number(), 1);
    EXPECT_EQ(get_main_sensor_number(), 1);

    // A local table; the user helpers below work on whatever array they are passed.
    USER_INFO table[USERMAN_MAX_USER] = {};
    std::strcpy(table[0].name, "admin");
    std::strcpy(table[0].password, "x");
    table[0].used = 1;
    // Returns the slot index of the name, or -1 when it is absent.
    EXPECT_EQ(get_main_user_exist(table, "admin"), 0);
    EXPECT_EQ(get_main_user_exist(table, "nobody"), -1);
    EXPECT_EQ(set_main_user_add(table, "op", "pw", 1), 1);
    // A 16-character name and an empty password are both rejected with -1.
    EXPECT_EQ(set_main_user_add(table, "sixteen-chars-xx", "pw", 1), -1);
    EXPECT_EQ(set_main_user_add(table, "op2", "", 1), -1);
    EXPECT_EQ(get_main_user_exist(table, "op"), 1);
    // Updates the password and the priority of the existing slot in place.
    EXPECT_EQ(set_main_user_set(table, "op", "new", 2), 0);
    EXPECT_STREQ(table[1].password, "new");
    EXPECT_EQ(table[1].priority, 2);
    EXPECT_EQ(set_main_user_set(table, "nobody", "new", 2), -1);
    // The admin entry cannot be deleted; the call returns -2.
    EXPECT_EQ(set_main_user_delete(table, "admin"), -2);
    EXPECT_EQ(set_main_user_delete(table, "op"), 0);
    EXPECT_EQ(get_main_user_exist(table, "op"), -1);
    // After the delete, slot 1 is free again, so u1 lands in slot 1 and each u_i in slot i until
    // the table is full. The next add then gets -2.
    for (int i = 1; i < USERMAN_MAX_USER; ++i)
        ASSERT_EQ(set_main_user_add(table, ("u" + std::to_string(i)).c_str(), "pw", 2), i);
    EXPECT_EQ(set_main_user_add(table, "one-more", "pw", 2), -2) << "full table";
}

#include "model_property.h"
#include "onvif/onvif_discovery.h"

namespace
{
class OnvifScopeTest : public DeviceRootTest
{
  protected:
    // Builds the static defaults into gInitVal and writes blank settings, so the scope setters
    // start with empty configurable slots.
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        INI_BuildStaticDefaults(&gInitVal);
        ASSERT_NO_FATAL_FAILURE(WriteBlankSettings());
    }
};

// Only slots at or above ONVIF_SCOPE_FIXED are configurable; the slots below hold the fixed
// scopes.
std::vector<std::string> Configurable()
{
    std::vector<std::string> out;
    for (const auto &[slot, text] : get_main_scopes())
        if (slot >= ONVIF_SCOPE_FIXED)
            out.push_back(text);
    return out;
}
} // namespace

TEST_F(OnvifScopeTest, SetAddRemoveKeepTheStoredProfile)
{
    // Fills the profile bytes with 0x5A so that a scope write running past its texts would show in
    // the check below.
    std::memset(gInitVal.onvif_profile, 0x5A, sizeof gInitVal.onvif_profile);
    // The first listed scope is the fixed type scope.
    const auto fixed = get_main_scopes().front().second;
    EXPECT_EQ(fixed, "onvif://www.onvif.org/type/Network_Video_Transmitter");
    EXPECT_EQ(set_main_scope({fixed}), -1) << "a fixed scope cannot be set";
    EXPECT_TRUE(Configurable().empty());

    // Nine texts: eight are placed, the first two stored, and the answer says not all.
    std::vector<std::string> nine;
    // nine[1] is 109 characters long: 29 of text plus 80 x.
    for (int i = 0; i < 9; ++i)
        nine.push_back("onvif://www.onvif.org/name/n" + std::to_string(i) + std::string(i == 1 ? 80 : 0, 'x'));
    // -2 means only part was taken: eight texts filled the configurable slots.
    EXPECT_EQ(set_main_scope(nine), -2);
    EXPECT_EQ(Configurable().size(), 8u);
    EXPECT_EQ(std::string(gInitVal.onvif_scopes[0]), nine[0]);
    // A scope longer than a stored text stays in memory only, never cut or run over.
    EXPECT_EQ(gInitVal.onvif_scopes[1][0], 0);
    // The long text is still listed in memory, at the second configurable place.
    EXPECT_EQ(Configurable()[1], nine[1]);
    for (uint8_t b : gInitVal.onvif_profile)
        ASSERT_EQ(b, 0x5A) << "the stored profile after the scopes is untouched";

    // Every configurable slot is in use, so the add is refused with -2.
    EXPECT_EQ(add_main_scope({"onvif://www.onvif.org/extra"}), -2) << "no free slot";
    // One absent text makes the whole delete fail, so present texts are not removed either.
    EXPECT_EQ(del_main_scope({nine[0], "onvif://www.onvif.org/absent"}), -2);
    EXPECT_EQ(Configurable().size(), 8u) << "nothing is removed when one text is missing";
    // Both texts are present, so both are removed, leaving six.
    EXPECT_EQ(del_main_scope({nine[0], nine[2]}), 0);
    EXPECT_EQ(Configurable().size(), 6u);
    // Removing nine[0] also clears its stored text.
    EXPECT_EQ(gInitVal.onvif_scopes[0][0], 0);
    // New texts take the lowest free slots; the first goes into stored slot 0.
    EXPECT_EQ(add_main_scope({"onvif://www.onvif.org/a", "onvif://www.onvif.org/b"}), 0);
    EXPECT_EQ(std::string(gInitVal.onvif_scopes[0]), "onvif://www.onvif.org/a");
    // A text with a space is refused with -1, since the Probe answer separates scopes with spaces.
    EXPECT_EQ(add_main_scope({"has space"}), -1);
    EXPECT_EQ(set_main_scope({}), 0);
    EXPECT_TRUE(Configurable().empty());
    // The Probe answer lists every scope, separated by spaces, within the limit.
    std::string all = get_main_scope(1024);
    // The fixed scope comes first, followed by a separating space.
    EXPECT_NE(all.find(fixed + " "), std::string::npos);
    // The limit holds even when not every scope fits.
    EXPECT_LE(get_main_scope(60).size(), 60u);
}

TEST_F(OnvifScopeTest, ScopeByIndexMatchAndNameScope)
{
    ASSERT_EQ(set_main_scope({"onvif://www.onvif.org/name/cam1"}), 0);
    // text starts as "x " to show that the call appends rather than overwrites.
    char text[128] = "x ";
    // The return value tells a fixed slot (1) from a configurable one (0).
    EXPECT_EQ(get_main_scope_by_index(text, sizeof text, 0), 1) << "fixed slot";
    EXPECT_STREQ(text, "x onvif://www.onvif.org/type/Network_Video_Transmitter");
    text[0] = 0;
    EXPECT_EQ(get_main_scope_by_index(text, sizeof text, ONVIF_SCOPE_FIXED), 0) << "configurable slot";
    EXPECT_STREQ(text, "onvif://www.onvif.org/name/cam1");
    // An empty slot gives -2, and indexes outside 0 to ONVIF_SCOPE_SLOTS - 1 give -1.
    EXPECT_EQ(get_main_scope_by_index(text, sizeof text, ONVIF_SCOPE_FIXED + 1), -2) << "empty slot";
    EXPECT_EQ(get_main_scope_by_index(text, sizeof text, ONVIF_SCOPE_SLOTS), -1);
    EXPECT_EQ(get_main_scope_by_index(text, sizeof text, -1), -1);
    char small[8] = "";
    // A scope that does not fit gives -3, and the buffer is left as it was.
    EXPECT_EQ(get_main_scope_by_index(small, sizeof small, 0), -3) << "never written past the buffer";
    EXPECT_STREQ(small, "");

    struct Case
    {
        // Expected: rfc3986 works by whole segments, so name/cam is no prefix of name/cam1, and
        // location/x is deeper than the device's location/ scope. strcmp0 needs the full text.
        const char *text;
        int rule, want;
    } cases[] = {
        {"onvif://www.onvif.org/type", PROBE_RULE_RFC3986, 1},
        {"onvif://www.onvif.org/name/cam1", PROBE_RULE_RFC3986, 1},
        {"onvif://www.onvif.org/name/cam", PROBE_RULE_RFC3986, 0},
        {"onvif://www.onvif.org/Profile/Streaming", PROBE_RULE_STRCMP0, 1},
        {"onvif://www.onvif.org/Profile", PROBE_RULE_STRCMP0, 0},
        {"onvif://www.onvif.org/location/x", PROBE_RULE_RFC3986, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match_main_scope(c.text, c.rule), c.want) << c.text;
    // Without a rule argument, matching uses rfc3986.
    EXPECT_EQ(match_main_scope("onvif://www.onvif.org/type"), 1) << "the rfc3986 rule by default";
    // A null text matches nothing.
    EXPECT_EQ(match_main_scope(nullptr), 0);

    // Slot 5 follows the model's name scope when asked to.
    set_model_onvif_scope("QXRENAMED");
    // The model rename is not seen until change_main_scope rebuilds the list. Slot 5 then holds
    // the model's name scope.
    EXPECT_EQ(match_main_scope("onvif://www.onvif.org/name/QXRENAMED"), 0) << "built before the change";
    EXPECT_EQ(change_main_scope(), 0);
    text[0] = 0;
    EXPECT_EQ(get_main_scope_by_index(text, sizeof text, 5), 1);
    EXPECT_EQ(std::string(text), get_model_onvif_scope());
    EXPECT_EQ(match_main_scope("onvif://www.onvif.org/name/QXRENAMED"), 1);
    // Clears the configurable scopes again.
    EXPECT_EQ(set_main_scope({}), 0);
}

#include "onvif/onvif_media.h"

TEST(OnvifMedia, ResolutionAndFrameRateCodes)
{
    struct Case
    {
        int w, h, code;
    } cases[] = {{1920, 1080, 17}, {1920, 1056, 26}, {1280, 720, 16}, {1282, 720, 55},
                 {4098, 2160, 0},   {1921, 1080, -1}, {720, 480, 0},   {176, 144, 19}};
    // Width and height must match exactly: 1921x1080 gives -1. The returned codes are checked as
    // given values.
    for (const auto &c : cases)
        EXPECT_EQ(get_resolution_index_by_width_height(c.w, c.h), c.code) << c.w << "x" << c.h;
    // Frame rates map to codes the same way, fractions included.
    EXPECT_EQ(get_fps_index_by_fps(60), 160);
    EXPECT_EQ(get_fps_index_by_fps(45), 150);
    EXPECT_EQ(get_fps_index_by_fps(30), 0);
    EXPECT_EQ(get_fps_index_by_fps(29), 1);
    EXPECT_EQ(get_fps_index_by_fps(0.5), 11);
}

TEST(OnvifMedia, EncodingIntervalOfTheFrameRateCode)
{
    // The cases overwrite frame rate settings in the global gInitVal, so it is saved here and
    // restored at the end.
    INIT_VAL saved = gInitVal;
    struct Case
    {
        int stream, code, want;
    } cases[] = {{0, 0, 1}, {0, 3, 2}, {1, 9, 10}, {1, 11, 30}, {0, 150, 50}, {1, 50, 1}};
    for (const auto &c : cases)
    {
        (c.stream == 0 ? gInitVal.VID_FRAMERATE : gInitVal.VID_DUALFRAMERATE) = static_cast<uint8_t>(c.code);
        int out = -7;
        // The second argument must be 0, and stream 0 or 1 reads VID_FRAMERATE or
        // VID_DUALFRAMERATE.
        EXPECT_EQ(get_main_cur_encoding_interval(&out, 0, c.stream), 0);
        EXPECT_EQ(out, c.want) << c.stream << " " << c.code;
    }
    int out = -7;
    EXPECT_EQ(get_main_cur_encoding_interval(&out, 1, 0), -1);
    EXPECT_EQ(get_main_cur_encoding_interval(&out, 0, 2), -1);
    // On an error, out keeps its -7.
    EXPECT_EQ(out, -7);
    gInitVal = saved;
}

TEST_F(OnvifScopeTest, StoredProfileIsCheckedAtStart)
{
    // Writes one ONVIF_PROFILE record at the start of the gInitVal.onvif_profile bytes, with PTZ
    // index -1 and the given token as both token and name, for init_onvif_media to read.
    auto stored = [](int8_t aencoder, const char *token) {
        ONVIF_PROFILE p{};
        std::memset(&p, 0, sizeof p);
        p.aencoder_config_index = aencoder;
        p.ptz_config_index = -1;
        std::snprintf(p.token, sizeof p.token, "%s", token);
        std::snprintf(p.name, sizeof p.name, "%s", token);
        std::memcpy(gInitVal.onvif_profile, &p, sizeof p);
    };
    std::memset(gInitVal.onvif_profile, 0, sizeof gInitVal.onvif_profile);
    init_onvif_media();
    // With all stored bytes zero, only the two profiles present without a stored one remain.
    EXPECT_EQ(get_main_profile_number(), 2) << "a blank stored profile is dropped";
    EXPECT_EQ(get_main_usecount(ONVIF_KIND_VENCODER, 0), 1);
    EXPECT_EQ(get_main_usecount(ONVIF_KIND_AENCODER, 2), 0);
    stored(4, "mine");
    init_onvif_media();
    // Index 4 with four audio encoder configurations (0 to 3, as checked at the end) is out of
    // range, so the stored profile is dropped.
    EXPECT_EQ(get_main_profile_number(), 2) << "an audio encoder index past the table is dropped";
    stored(-1, "mine");
    init_onvif_media();
    // Index -1 is accepted, and the stored profile becomes the third, at slot 2.
    EXPECT_EQ(get_main_profile_number(), 3);
    int slot = -1;
    ASSERT_NE(get_main_profile_by_token(&slot, "mine"), nullptr);
    EXPECT_EQ(slot, 2);
    // fixed is 0 for the profile that came from storage.
    EXPECT_EQ(get_main_profile_by_index(2)->fixed, 0);
    int idx = -1;
    // A configuration found by its token reports its index through idx.
    ASSERT_NE(get_main_config_by_token(ONVIF_KIND_METADATA, &idx, "3_METADATA_CONFIG_SECONDARY1"), nullptr);
    EXPECT_EQ(idx, 3);
    // An unknown token gives nullptr, even with a null index pointer.
    EXPECT_EQ(get_main_config_by_token(ONVIF_KIND_VENCODER, nullptr, "0_primary_video_encoder_config_with_audio"),
              nullptr);
    EXPECT_EQ(get_main_config_number(ONVIF_KIND_AENCODER), 4);
}

#include "modifysetup.h"
#include "settings_test_support.h"
#include "system_state.h"

#include <optional>

namespace
{
// The device service's address setters over the real applier, whose side
// effects (the reset among them) are only recorded.
class OnvifAddressSetterTest : public DeviceRootTest
{
  protected:
    // Names of the applier's calls, in order, as recorded by the hook.
    std::vector<std::string> calls;
    // The settings each case starts from, set once in SetUp.
    INIT_VAL baseline{};

    void SetUp() override
    {
        DeviceRootTest::SetUp();
        MODEL_ResetTable();
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        gInitVal.NET_LOCALIPMODE = 0;
        gInitVal.NET_LOCALIP = 0xC0A80064; // 192.168.0.100/24 via 192.168.0.1
        gInitVal.NET_LOCALSUBNET = 0xFFFFFF00;
        gInitVal.NET_LOCALGATEWAY = 0xC0A80001;
        baseline = gInitVal;
        oBootProgress = 0;
        // The hook records every call. INI_WriteBlock alone gets std::nullopt, while every other
        // call gets 0; the cases later compare the stored record with memory.
        APPLY_SetCallHook(
            [this](const APPLY_CALL &c) -> std::optional<int>
            {
                calls.push_back(c.name);
                return c.name == "INI_WriteBlock" ? std::nullopt : std::optional<int>(0);
            });
    }
    void TearDown() override
    {
        // Removes the hook and resets INI state, so tests that follow run with neither.
        APPLY_SetCallHook({});
        INI_ResetState();
        DeviceRootTest::TearDown();
    }
    // Restores memory and the file of record to the baseline and forgets earlier calls, so each
    // case starts alike.
    void Fresh()
    {
        gInitVal = baseline;
        WriteSettingsFileOfRecord();
        calls.clear();
    }
    // One QX_ETC_DelayedReset is expected per taken change.
    int Resets() const { return static_cast<int>(std::count(calls.begin(), calls.end(), "QX_ETC_DelayedReset")); }
};
} // namespace

// A change the applier takes is saved and resets the device: the setter must
// report success. Only a request of which nothing was taken is refused.
TEST_F(OnvifAddressSetterTest, TakenChangesSucceedAndOnlyNothingTakenIsRefused)
{
    struct Case
    {
        const char *what;
        int dhcp;
        const char *address;
        int prefix;
        int result;
        uint8_t mode;
        uint32_t ip, mask;
        int resets;
    } cases[] = {
        {"DHCP on", 1, nullptr, 0, 0, 1, 0xC0A80064, 0xFFFFFF00, 1},
        {"a static address beside the gateway", 0, "192.168.0.77", 24, 0, 0, 0xC0A8004D, 0xFFFFFF00, 1},
        {"a static address and a wider netmask", -1, "192.168.0.100", 16, 0, 0, 0xC0A80064, 0xFFFF0000, 1},
        {"DHCP off while static", 0, nullptr, 0, 0, 0, 0xC0A80064, 0xFFFFFF00, 0},
        {"an address whose subnet leaves the gateway out", 0, "10.9.9.9", 24, -2, 0, 0xC0A80064, 0xFFFFFF00, 0},
        {"an invalid address", 0, "10.9.9", 24, -1, 0, 0xC0A80064, 0xFFFFFF00, 0},
        {"a prefix of 0", 0, "192.168.0.77", 0, -1, 0, 0xC0A80064, 0xFFFFFF00, 0},
    };
    for (const Case &c : cases)
    {
        // Names the case in any failure inside the loop.
        SCOPED_TRACE(c.what);
        Fresh();
        EXPECT_EQ(set_main_ipaddr(c.dhcp, c.address, c.prefix), c.result);
        EXPECT_EQ(gInitVal.NET_LOCALIPMODE, c.mode);
        EXPECT_EQ(gInitVal.NET_LOCALIP, c.ip);
        EXPECT_EQ(gInitVal.NET_LOCALSUBNET, c.mask);
        // Turning DHCP off while already static returns 0 but takes nothing, so no reset happens.
        EXPECT_EQ(Resets(), c.resets);
        // The record on disk must hold the same mode and address as memory, whether or not the
        // change was taken.
        const INIT_VAL stored = StoredSettingsRecord();
        EXPECT_EQ(stored.NET_LOCALIPMODE, gInitVal.NET_LOCALIPMODE) << "what the record holds is saved";
        EXPECT_EQ(stored.NET_LOCALIP, gInitVal.NET_LOCALIP);
    }

    // The gateway: taken (and the device resets), or refused with nothing changed.
    Fresh();
    EXPECT_EQ(set_main_gateway("192.168.0.254"), 0);
    EXPECT_EQ(gInitVal.NET_LOCALGATEWAY, 0xC0A800FEu);
    EXPECT_EQ(Resets(), 1);
    Fresh();
    EXPECT_EQ(set_main_gateway("10.0.0.1"), -1);
    EXPECT_EQ(gInitVal.NET_LOCALGATEWAY, 0xC0A80001u);
    EXPECT_EQ(Resets(), 0);
}
