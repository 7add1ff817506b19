// Basic and Digest (RFC 2617, MD5, qop "auth") authentication against the
// users file (name: realm: HA1) and the groups file of the configuration.
#include "httpd_internal.h"

#include "qx_log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <mutex>

namespace httpd
{

// Returns the MD5 of s as 32 lowercase hex characters, two per digest byte, which is the form that
// HA1, HA2 and the Digest response take.
std::string md5Hex(const std::string &s)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i)
    {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

namespace
{

// A nonce older than this, though correctly signed, is answered as stale; NonceCounts keeps its
// entries 60 s longer than this before evicting them.
constexpr long kNonceLifetime = 300; // seconds

// Draws 16 random bytes once per process; std::call_once gives concurrent first callers the same
// secret. A nonce made before a restart no longer matches its MAC and is judged forged.
const std::string &serverSecret()
{
    static std::string secret;
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       unsigned char b[16];
                       if (RAND_bytes(b, sizeof b) != 1)
                           for (auto &c : b)
                               c = static_cast<unsigned char>(std::rand());
                       secret.assign(reinterpret_cast<char *>(b), sizeof b);
                   });
    return secret;
}

// A nonce: its time, a random part (every challenge its own nonce, so that its counts are
// one client's), and the server's MAC of both.
std::string makeNonce(const std::string &realm, long now)
{
    char ts[17];
    // 16 zero-padded hex digits of the time, so now 0x65 gives "0000000000000065"; checkNonce
    // reads these first 16 characters back as the time.
    std::snprintf(ts, sizeof ts, "%016lx", static_cast<unsigned long>(now));
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1)
        for (auto &c : r)
            c = static_cast<unsigned char>(std::rand());
    char salt[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(salt + 2 * i, 3, "%02x", r[i]);
    // 16 time digits, 16 salt digits and the 32-digit MAC make the 64 characters that checkNonce
    // requires. The realm is part of the MAC, so a nonce made for one realm fails in another.
    return std::string(ts) + salt + md5Hex(serverSecret() + ":" + ts + ":" + salt + ":" + realm);
}

// 1 valid, 0 stale, -1 forged.
int checkNonce(const std::string &nonce, const std::string &realm, long now)
{
    // Anything that is not exactly 64 characters cannot have come from makeNonce.
    if (nonce.size() != 64)
        return -1;
    std::string ts = nonce.substr(0, 16), salt = nonce.substr(16, 16);
    for (char c : ts + salt)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return -1;
    std::string expect = md5Hex(serverSecret() + ":" + ts + ":" + salt + ":" + realm);
    // The MAC is recomputed from the sent time and salt and compared with the last 32 characters,
    // in time that does not depend on where they differ.
    if (CRYPTO_memcmp(expect.data(), nonce.data() + 32, 32) != 0)
        return -1;
    long made = static_cast<long>(std::strtoul(ts.c_str(), nullptr, 16));
    // Example: a nonce made at 1000 is valid at 1300 and stale at 1301. A time ahead of now is
    // also stale, so the client is challenged again instead of being counted as failed.
    return (now - made >= 0 && now - made <= kNonceLifetime) ? 1 : 0;
}

bool safeEqual(const std::string &a, const std::string &b)
{
    // The lengths are compared first, because CRYPTO_memcmp compares a fixed count of bytes.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Highest nonce count accepted for each nonce still alive: a count that does not increase is a
// replay. Only requests with a correct response enter, so the table grows with real logins only;
// it is bounded all the same.
class NonceCounts
{
  public:
    // True when nc is above every count seen with this nonce (and records it).
    bool advance(const std::string &nonce, unsigned long nc, long now)
    {
        std::lock_guard<std::mutex> lk(mu);
        // When the table is full, entries older than the nonce lifetime plus 60 s are dropped
        // first.
        if (counts.size() >= kMax)
            for (auto it = counts.begin(); it != counts.end();)
                it = now - it->second.made > kNonceLifetime + 60 ? counts.erase(it) : std::next(it);
        // If nothing had expired, the first entry in key order is dropped to make room.
        if (counts.size() >= kMax)
            counts.erase(counts.begin());
        auto &e = counts[nonce];
        // made 0 marks an entry just created by operator[], so its first count is accepted
        // whatever its value; each later count must be strictly greater than the last one.
        if (e.made == 0)
            e.made = now;
        else if (nc <= e.last)
            return false;
        e.last = nc;
        return true;
    }

  private:
    struct Entry
    {
        long made = 0;
        unsigned long last = 0;
    };
    static constexpr size_t kMax = 4096;
    std::mutex mu;
    std::map<std::string, Entry> counts;
};

NonceCounts &nonceCounts()
{
    static NonceCounts n;
    return n;
}
} // namespace

// Parses the name=value list of a Digest header; false when malformed.
bool parseDigest(const std::string &s, std::map<std::string, std::string> &out)
{
    // Example: `username="a\"b", nc=00000001` gives username → a"b and nc → 00000001; commas,
    // spaces and tabs separate the pairs.
    size_t i = 0;
    while (i < s.size())
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ','))
            ++i;
        if (i >= s.size())
            break;
        size_t eq = s.find('=', i);
        if (eq == std::string::npos)
            return false;
        std::string name = s.substr(i, eq - i);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        // Names are bounded and lowercased, so "UserName" and "username" land on one key.
        if (name.empty() || name.size() > 32)
            return false;
        for (auto &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i = eq + 1;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        std::string value;
        if (i < s.size() && s[i] == '"')
        {
            ++i;
            bool closed = false;
            while (i < s.size())
            {
                char c = s[i++];
                // A backslash takes the next character literally, so an escaped quote does not end
                // the value.
                if (c == '\\' && i < s.size())
                    c = s[i++];
                else if (c == '"')
                {
                    closed = true;
                    break;
                }
                value += c;
            }
            if (!closed)
                return false;
        }
        else
        {
            while (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t')
                value += s[i++];
        }
        // A repeated name makes the whole header malformed, instead of one value silently
        // overriding another.
        if (out.count(name))
            return false;
        out[name] = value;
    }
    return true;
}

namespace
{
std::string base64Decode(const std::string &in)
{
    // The buffer allows three bytes per four characters plus three spare: "dXNlcjpwdw==" (12
    // characters) reserves 12 bytes and decodes to "user:pw" (7). A decoding error gives an empty
    // string, which parseBasic then rejects for lacking a colon.
    std::string out((in.size() / 4 + 1) * 3, '\0');
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    int len = 0, fin = 0;
    EVP_DecodeInit(ctx);
    if (EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                         reinterpret_cast<const unsigned char *>(in.data()),
                         static_cast<int>(in.size())) < 0 ||
        EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char *>(out.data()) + len, &fin) < 0)
    {
        EVP_ENCODE_CTX_free(ctx);
        return std::string();
    }
    EVP_ENCODE_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

} // namespace

namespace
{
// A NUL or another control character has no place in a name or a password: the users
// file, C texts and logs would each read such a credential differently.
bool hasControl(const std::string &s)
{
    // Bytes from 0x80 up pass this check, so names in UTF-8 are accepted.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}
} // namespace

bool parseBasic(const std::string &details, std::string &user, std::string &password)
{
    std::string decoded = base64Decode(details);
    size_t colon = decoded.find(':');
    // The control check covers the whole decoded text. The split is at the first colon, so a
    // password may contain colons but a name may not.
    if (colon == std::string::npos || hasControl(decoded))
        return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

LOGIN_Throttle &loginThrottle()
{
    // One table for every request checked here, built on first use.
    static LOGIN_Throttle throttle;
    return throttle;
}

namespace
{
bool memberOf(const AuthTable &cfg, const AuthRule &rule, const std::string &user)
{
    // validUser admits anyone in the users table. Otherwise the user is admitted when named in the
    // rule, or when a group of the rule lists them; a group missing from the table admits nobody.
    if (rule.validUser)
        return true;
    for (const auto &u : rule.users)
        if (u == user)
            return true;
    for (const auto &g : rule.groups)
    {
        auto it = cfg.groups.find(g);
        if (it != cfg.groups.end() && it->second.count(user))
            return true;
    }
    return false;
}

void challenge(MaRequest &rq, const AuthRule &rule, bool stale)
{
    std::string realm = rule.realm;
    if (rule.type == AuthRule::Digest)
    {
        // stale TRUE tells the client to retry with the fresh nonce without asking the user for
        // the password again.
        std::string h = "WWW-Authenticate: Digest realm=\"" + realm + "\", domain=\"/\", qop=\"" +
                        rq.config->digestQop + "\", nonce=\"" + makeNonce(realm, std::time(nullptr)) +
                        "\", algorithm=\"MD5\", stale=\"" + (stale ? "TRUE" : "FALSE") + "\"";
        rq.replyHeaders.push_back(h);
    }
    else
        rq.replyHeaders.push_back("WWW-Authenticate: Basic realm=\"" + realm + "\"");
    // The 401 goes out with the challenge header queued just above.
    rq.error(401, "Access Denied, Unauthorized.");
}

// A wrong credential: counted against the peer, then challenged again.
void refuse(MaRequest &rq, const AuthRule &rule, const std::string &user)
{
    LOG_WARN("authentication of \"%s\" from %s failed", printable(user).c_str(), rq.peer.c_str());
    // Only this path and malformed Basic credentials count against the peer. Wrong schemes, wrong
    // realms and bad Digest headers are challenged or answered 400 without being counted.
    loginThrottle().Failed(rq.peer.c_str());
    challenge(rq, rule, false);
}

} // namespace

const AuthRule *protectionFor(const Config &cfg, const MaRequest &rq)
{
    const AuthRule *best = nullptr;
    size_t bestLen = 0;
    for (const auto &p : cfg.protections)
    {
        // Entries whose rule needs no login are skipped; the result is null when no protection
        // applies.
        if (!p.auth.required())
            continue;
        const std::string &pre = p.uriPrefix;
        // The prefix must end on a path-segment boundary, and "/" matches every path. Example:
        // with "/a" and "/a/b", the path "/a/bc" matches only "/a", since 'c' follows "/a/b".
        // Among prefixes of equal length, the later entry wins because of the >=.
        bool match = pre == "/" || rq.path == pre ||
                     (rq.path.size() > pre.size() && rq.path.compare(0, pre.size(), pre) == 0 &&
                      rq.path[pre.size()] == '/');
        if (match && pre.size() >= bestLen)
        {
            best = &p.auth;
            bestLen = pre.size();
        }
    }
    return best;
}

int checkAuth(MaRequest &rq, const AuthRule &rule)
{
    const Config &cfg = *rq.config;
    const char *auth = rq.header("Authorization");
    if (!auth || !*auth)
    {
        // A request with no credentials is challenged without counting as a failure, which is how
        // every client's first request goes.
        challenge(rq, rule, false);
        return -1;
    }
    // A peer that failed too often waits; its credentials are not looked at meanwhile.
    if (int64_t waitMs = loginThrottle().RemainingMs(rq.peer.c_str()); waitMs > 0)
    {
        LOG_WARN("login from %s held off after failed logins", rq.peer.c_str());
        // The wait is rounded up to whole seconds: 1500 ms left gives "Retry-After: 2", and 1000
        // ms gives 1.
        rq.replyHeaders.push_back("Retry-After: " + std::to_string((waitMs + 999) / 1000));
        rq.error(429, "Too many failed logins; try again later.");
        return -1;
    }
    // The users as they are now (a change of the user table replaces them whole).
    std::shared_ptr<const AuthTable> table = cfg.auth->get();
    // Holding the shared_ptr keeps this snapshot alive until the check returns, so the users, HA1
    // values and groups below all come from one version.
    const AuthTable &users = *table;
    std::string a = auth;
    size_t sp = a.find(' ');
    std::string scheme = a.substr(0, sp);
    // Without a space, the whole header is the scheme and the details are empty. Only the scheme
    // is lowercased; the details stay as sent.
    std::string details = sp == std::string::npos ? "" : a.substr(sp + 1);
    for (auto &c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    std::string user;
    if (rule.type == AuthRule::Basic)
    {
        if (scheme != "basic")
        {
            challenge(rq, rule, false);
            return -1;
        }
        std::string password;
        if (!parseBasic(details, user, password))
        {
            // Like a wrong password: the client is asked again.
            LOG_WARN("malformed Basic credentials from %s", rq.peer.c_str());
            loginThrottle().Failed(rq.peer.c_str());
            challenge(rq, rule, false);
            return -1;
        }
        auto it = users.users.find(user);
        // HA1 is computed from the sent password in the rule's realm. An unknown user, a disabled
        // user or a user of another realm fails exactly like a wrong password.
        std::string ha1 = md5Hex(user + ":" + rule.realm + ":" + password);
        if (it == users.users.end() || !it->second.enabled || it->second.realm != rule.realm ||
            !safeEqual(ha1, it->second.ha1))
        {
            refuse(rq, rule, user);
            return -1;
        }
    }
    else
    {
        if (scheme != "digest")
        {
            challenge(rq, rule, false);
            return -1;
        }
        std::map<std::string, std::string> p;
        if (!parseDigest(details, p) || !p.count("username") || !p.count("realm") || !p.count("nonce") ||
            !p.count("uri") || !p.count("response"))
        {
            rq.error(400, "Bad authorization header");
            return -1;
        }
        std::string qop = p.count("qop") ? p["qop"] : "";
        // The qop must equal the configured one exactly, so an empty configured qop means the
        // client must send none. With a qop, nc and cnonce are required, and an algorithm, when
        // named, must be MD5.
        if (qop != cfg.digestQop || (!qop.empty() && (!p.count("nc") || !p.count("cnonce"))) ||
            (p.count("algorithm") && p["algorithm"] != "MD5"))
        {
            rq.error(400, "Bad authorization header");
            return -1;
        }
        user = p["username"];
        if (hasControl(user))
        {
            rq.error(400, "Bad authorization header");
            return -1;
        }
        // The digest must be for this request: the URI as sent (some clients leave out the query).
        if (p["uri"] != rq.target && p["uri"] != rq.rawPath)
        {
            rq.error(400, "Bad authorization header");
            return -1;
        }
        if (p["realm"] != rule.realm)
        {
            challenge(rq, rule, false);
            return -1;
        }
        int nonceState = checkNonce(p["nonce"], rule.realm, std::time(nullptr));
        auto it = users.users.find(user);
        // A forged nonce counts as a failed login, like an unknown user does.
        if (nonceState < 0 || it == users.users.end() || !it->second.enabled || it->second.realm != rule.realm)
        {
            refuse(rq, rule, user);
            return -1;
        }
        std::string ha2 = md5Hex(rq.method + ":" + p["uri"]);
        // Without a qop the response is MD5(HA1:nonce:HA2); with one it is
        // MD5(HA1:nonce:nc:cnonce:qop:HA2), using nc and cnonce as sent.
        std::string expect = qop.empty() ? md5Hex(it->second.ha1 + ":" + p["nonce"] + ":" + ha2)
                                         : md5Hex(it->second.ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" +
                                                  p["cnonce"] + ":" + qop + ":" + ha2);
        if (!safeEqual(expect, p["response"]))
        {
            refuse(rq, rule, user);
            return -1;
        }
        // Staleness is answered only after the response has matched. An old nonce with the right
        // password therefore gets a stale challenge and is not counted.
        if (nonceState == 0)
        {
            challenge(rq, rule, true);
            return -1;
        }
        if (!qop.empty())
        {
            char *end = nullptr;
            const std::string &ncText = p["nc"];
            unsigned long nc = std::strtoul(ncText.c_str(), &end, 16);
            // nc must be exactly 8 hex digits and non-zero, as in "00000001". strtoul stops at the
            // first non-hex character, so *end catches "0000000g".
            if (ncText.size() != 8 || *end != '\0' || nc == 0)
            {
                rq.error(400, "Bad authorization header");
                return -1;
            }
            // Only correct responses reach the count table, so it fills with real logins only.
            if (!nonceCounts().advance(p["nonce"], nc, std::time(nullptr)))
            {
                LOG_WARN("replayed nonce count from %s refused", rq.peer.c_str());
                challenge(rq, rule, true);
                return -1;
            }
        }
    }
    // The credentials are right (a stale nonce or a replayed count has been answered above).
    loginThrottle().Passed(rq.peer.c_str());
    // Passed has already cleared the peer, so a right password for a user not admitted here gets a
    // 401 but is not counted.
    if (!memberOf(users, rule, user))
    {
        LOG_WARN("user \"%s\" from %s is not allowed into %s", printable(user).c_str(), rq.peer.c_str(),
                 printable(rq.path).c_str());
        challenge(rq, rule, false);
        return -1;
    }
    // Both fields are set only on success; each failing path above returns -1 with the reply
    // prepared.
    rq.user = user;
    rq.authenticated = true;
    return 0;
}

} // namespace httpd

namespace
{
// Builds a rule that admits any user of the table in the given realm; a null realm becomes the
// empty realm.
httpd::AuthRule anyUser(int digest, const char *realm)
{
    httpd::AuthRule rule;
    rule.type = digest ? httpd::AuthRule::Digest : httpd::AuthRule::Basic;
    rule.realm = realm ? realm : "";
    rule.validUser = true;
    return rule;
}
} // namespace

int maAuthenticate(MaRequest *rq, int digest, const char *realm)
{
    // Without a request or a configuration, -1 is returned and no reply is prepared.
    if (!rq || !rq->config)
        return -1;
    return httpd::checkAuth(*rq, anyUser(digest, realm));
}

void maChallenge(MaRequest *rq, int digest, const char *realm)
{
    // The challenge carries stale FALSE, and nothing is counted against the peer.
    if (rq)
        httpd::challenge(*rq, anyUser(digest, realm), false);
}
