// ONVIF authentication: UsernameToken check against the user table, the
// device's UTC time window and the replay memory (onvif_auth.h); access
// classes per level.
#include "onvif_auth.h"

#include "hexdigit.h"
#include "initval.h"
#include "login_throttle.h"
#include "qx_log.h"
#include "users/userman.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
using SteadyClock = std::chrono::steady_clock;
// The run's start on the monotonic clock.
const SteadyClock::time_point g_process_start = SteadyClock::now();

long long mono_ms_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - g_process_start).count();
}

std::mutex g_replay_lock;
// The digests (their first 8 bytes, sorted) of one account's tokens created in one second.
using CreatedSecond = std::vector<uint64_t>;
struct ReplayMemory
{
    std::map<long long, CreatedSecond> seconds; // by Created second
    size_t bytes = 0;                           // counted as ONVIF_REPLAY_SECOND_BYTES and _DIGEST_BYTES
    // The newest Created second forgotten: tokens created in or before it are refused.
    long long forgotten = LLONG_MIN;
};
std::unordered_map<std::string, ReplayMemory> g_replay; // by account name
size_t g_total = 0;                                     // bytes of all accounts
size_t g_account_bound = ONVIF_REPLAY_BYTES;
size_t g_total_bound = ONVIF_REPLAY_TOTAL_BYTES;
// UTC second at which this run started (known at the first digest check, on
// the clock of that moment); earlier tokens may have been used in an earlier run.
bool g_started_known = false;
long long g_started_utc = LLONG_MIN;
// The newest second of the memories dropped (accounts seen afterwards start from it).
long long g_dropped_forgotten = LLONG_MIN;

// Failed ONVIF logins per requester address.
LOGIN_Throttle g_throttle;

// xsd:dateTime "YYYY-MM-DDThh:mm:ss[.fff][Z|+hh:mm|-hh:mm]" to UTC seconds; false when malformed.
bool parse_created(const char *s, long long &out)
{
    if (!s || std::strlen(s) > ONVIF_CREATED_MAX)
        return false;
    int Y, M, D, h, m, sec, n = 0;
    if (std::sscanf(s, "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19)
        return false;
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60 || Y < 1970)
        return false;
    const char *p = s + n;
    if (*p == '.')
    {
        ++p;
        if (!(*p >= '0' && *p <= '9'))
            return false;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    long long offset = 0;
    if (*p == 'Z')
        ++p;
    else if (*p == '+' || *p == '-')
    {
        int oh, om, k = 0;
        if (std::sscanf(p + 1, "%2d:%2d%n", &oh, &om, &k) != 2 || k != 5 || oh > 14 || om > 59)
            return false;
        offset = (oh * 3600LL + om * 60LL) * (*p == '+' ? 1 : -1);
        p += 6;
    }
    // No zone at all is read as UTC, as clients that leave out the 'Z' mean it.
    if (*p)
        return false;
    struct tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    out = static_cast<long long>(timegm(&tm)) - offset;
    return true;
}

bool decode_nonce(const char *text, bool hex, unsigned char *out, size_t &len)
{
    size_t n = std::strlen(text);
    if (hex)
    {
        if (n == 0 || n % 2 || n / 2 > ONVIF_NONCE_MAX_BYTES)
            return false;
        for (size_t i = 0; i < n; i += 2)
        {
            int a = HEX_Value(text[i]), b = HEX_Value(text[i + 1]);
            if (a < 0 || b < 0)
                return false;
            out[i / 2] = static_cast<unsigned char>(a << 4 | b);
        }
        len = n / 2;
        return true;
    }
    if (n == 0 || n % 4 || n > (ONVIF_NONCE_MAX_BYTES + 2) / 3 * 4)
        return false;
    unsigned char buf[(ONVIF_NONCE_MAX_BYTES + 2) / 3 * 3 + 3];
    int k = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char *>(text), static_cast<int>(n));
    if (k < 0)
        return false;
    if (text[n - 1] == '=')
        --k;
    if (text[n - 2] == '=')
        --k;
    if (k <= 0 || static_cast<size_t>(k) > ONVIF_NONCE_MAX_BYTES)
        return false;
    std::memcpy(out, buf, static_cast<size_t>(k));
    len = static_cast<size_t>(k);
    return true;
}

// True when the given digest is the token's; *fingerprint is then its first 8 bytes.
bool digest_matches(const unsigned char *nonce, size_t nonce_len, const char *created, const char *password,
                    const char *given, uint64_t *fingerprint)
{
    if (std::strlen(given) != 28)
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (!c)
        return false;
    bool ok = EVP_DigestInit_ex(c, EVP_sha1(), nullptr) && EVP_DigestUpdate(c, nonce, nonce_len) &&
              EVP_DigestUpdate(c, created, std::strlen(created)) &&
              EVP_DigestUpdate(c, password, std::strlen(password)) && EVP_DigestFinal_ex(c, md, &md_len);
    EVP_MD_CTX_free(c);
    if (!ok || md_len != 20)
        return false;
    unsigned char b64[32];
    EVP_EncodeBlock(b64, md, 20);
    if (CRYPTO_memcmp(b64, given, 28) != 0)
        return false;
    std::memcpy(fingerprint, md, sizeof *fingerprint);
    return true;
}

size_t second_bytes(const CreatedSecond &digests)
{
    return ONVIF_REPLAY_SECOND_BYTES + digests.capacity() * ONVIF_REPLAY_DIGEST_BYTES;
}

void forget_oldest(ReplayMemory &m)
{
    auto it = m.seconds.begin();
    size_t cost = second_bytes(it->second);
    m.bytes -= cost;
    g_total -= cost;
    m.forgotten = std::max(m.forgotten, it->first);
    m.seconds.erase(it);
}

// Makes room for `cost` more bytes in m: past the bounds the oldest seconds
// are forgotten, the account's own first, then those of the fullest account.
void make_room(ReplayMemory &m, size_t cost)
{
    while (m.bytes + cost > g_account_bound && !m.seconds.empty())
        forget_oldest(m);
    while (g_total + cost > g_total_bound)
    {
        ReplayMemory *fullest = &m;
        for (auto &[name, other] : g_replay)
            if (other.bytes > fullest->bytes)
                fullest = &other;
        if (fullest->seconds.empty())
            break;
        forget_oldest(*fullest);
    }
}

enum class Memory
{
    FRESH,
    REPLAY,
    TOO_OLD,   // created before this run started, or in a forgotten second
    NO_ACCOUNT // too many accounts at once
};

// Remembers an account's digest; FRESH when it was not seen before.
Memory remember(const std::string &account, uint64_t digest, long long created, long long now_utc, long long now_mono)
{
    std::lock_guard lk(g_replay_lock);
    if (!g_started_known)
    {
        // No margin is added for the clock chip's whole seconds (a new run's
        // clock may lag the last run's by up to two, and this estimate rounds
        // down by up to two more): a margin would refuse the fresh tokens of
        // clients that reconnect as soon as the service answers.
        g_started_utc = now_utc - (now_mono + 999) / 1000;
        g_started_known = true;
    }
    if (created < g_started_utc)
    {
        LOG_WARN("UsernameToken created before the application started; refused");
        return Memory::TOO_OLD;
    }
    auto it = g_replay.find(account);
    if (it == g_replay.end())
    {
        // Room for another account: the memories of accounts no longer in the
        // user table go (their tokens cannot log in while the name is unused).
        if (g_replay.size() >= ONVIF_REPLAY_ACCOUNTS)
            for (auto i = g_replay.begin(); i != g_replay.end();)
            {
                if (USERMAN_GetIndex(i->first.c_str()) >= 0)
                {
                    ++i;
                    continue;
                }
                ReplayMemory &gone = i->second;
                long long newest = gone.seconds.empty() ? gone.forgotten : gone.seconds.rbegin()->first;
                g_dropped_forgotten = std::max(g_dropped_forgotten, newest);
                g_total -= gone.bytes;
                i = g_replay.erase(i);
            }
        if (g_replay.size() >= ONVIF_REPLAY_ACCOUNTS)
        {
            LOG_WARN("replay memory: too many accounts at once; digest refused");
            return Memory::NO_ACCOUNT;
        }
        it = g_replay.emplace(account, ReplayMemory{}).first;
        it->second.forgotten = g_dropped_forgotten;
    }
    ReplayMemory &m = it->second;
    auto seen = m.seconds.find(created);
    if (seen != m.seconds.end() && std::binary_search(seen->second.begin(), seen->second.end(), digest))
        return Memory::REPLAY;
    // The digest's cost: a new second, or room to grow its second's list by an eighth.
    size_t cost = ONVIF_REPLAY_SECOND_BYTES + ONVIF_REPLAY_DIGEST_BYTES;
    size_t grow_to = 1;
    if (seen != m.seconds.end())
    {
        const CreatedSecond &digests = seen->second;
        grow_to = digests.size() < digests.capacity() ? digests.capacity() : digests.size() + digests.size() / 8 + 1;
        cost = (grow_to - digests.capacity()) * ONVIF_REPLAY_DIGEST_BYTES;
    }
    make_room(m, cost);
    if (created <= m.forgotten)
    {
        LOG_WARN("UsernameToken created at or before the account's forgotten digests; refused");
        return Memory::TOO_OLD;
    }
    // Making room may have forgotten the digest's own second (a bound smaller
    // than one second's logins): it is then refused above, so seen is still valid.
    CreatedSecond &digests = m.seconds[created];
    size_t before = second_bytes(digests) - (seen == m.seconds.end() ? ONVIF_REPLAY_SECOND_BYTES : 0);
    digests.reserve(grow_to);
    digests.insert(std::upper_bound(digests.begin(), digests.end(), digest), digest);
    size_t added = second_bytes(digests) - before;
    m.bytes += added;
    g_total += added;
    return Memory::FRESH;
}

// No control characters (a NUL would cut the name short where it is compared).
bool printable(const char *s)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// Verifies the token; the user's priority on success, -1 otherwise. *refused
// is set when the credentials were right but the replay memory refused the
// token (not a failed login).
int verify_token(const ONVIF_AUTH_INPUT &in, bool *refused)
{
    if (!in.username || !in.password)
        return -1;
    if (!printable(in.username) || !printable(in.password))
    {
        LOG_WARN("UsernameToken with a control character refused");
        return -1;
    }
    char pass[32] = {};
    if (get_main_user_password(in.username, pass, sizeof pass) < 0)
        return -1;
    int slot = USERMAN_GetIndex(in.username);
    if (!in.digest)
    {
        size_t a = std::strlen(in.password), b = std::strlen(pass);
        if (a != b || CRYPTO_memcmp(in.password, pass, a) != 0)
            return -1;
        return USERMAN_GetUserPriority(slot);
    }
    if (!in.nonce || !in.created || in.nonce_unknown_encoding)
        return -1;
    long long created;
    if (!parse_created(in.created, created))
        return -1;
    if (created > in.now_utc + ONVIF_AUTH_WINDOW_S || created < in.now_utc - ONVIF_AUTH_WINDOW_S)
    {
        LOG_WARN("UsernameToken created %lld s from the device's UTC time", created - in.now_utc);
        return -1;
    }
    unsigned char nonce[ONVIF_NONCE_MAX_BYTES];
    size_t nonce_len = 0;
    if (!decode_nonce(in.nonce, in.nonce_hex, nonce, nonce_len))
        return -1;
    uint64_t fingerprint = 0;
    if (!digest_matches(nonce, nonce_len, in.created, pass, in.password, &fingerprint))
        return -1;
    long long now_mono = in.now_mono_ms >= 0 ? in.now_mono_ms : mono_ms_now();
    Memory seen = remember(in.username, fingerprint, created, in.now_utc, now_mono);
    if (seen != Memory::FRESH)
    {
        if (seen == Memory::REPLAY)
            LOG_WARN("UsernameToken digest replayed; refused");
        *refused = true;
        return -1;
    }
    return USERMAN_GetUserPriority(slot);
}
} // namespace

int ONVIF_LevelAllows(int priority, ONVIF_ACCESS_CLASS access)
{
    if (priority < 0 || priority > 3)
        return 0;
    switch (access)
    {
    case ONVIF_PRE_AUTH:
    case ONVIF_READ_SYSTEM:
    case ONVIF_READ_MEDIA:
    case ONVIF_ACTUATE:
        return 1;
    case ONVIF_READ_SYSTEM_SENSITIVE:
    case ONVIF_WRITE_SYSTEM:
        return priority <= 1;
    case ONVIF_READ_SYSTEM_SECRET:
    case ONVIF_UNRECOVERABLE:
        return priority == 0;
    }
    return 0;
}

ONVIF_ACCESS_CLASS ONVIF_AccessClassOf(const char *service, const char *op)
{
    if (!service || !op)
        return ONVIF_UNRECOVERABLE;
    if (!std::strcmp(service, "tds"))
    {
        struct Row
        {
            const char *op;
            ONVIF_ACCESS_CLASS access;
        };
        // Device operations not listed: reading (Get...) any user, changing a manager.
        static const Row rows[] = {
            // Who may do what, which services and ports are open: the administrator.
            {"CreateUsers", ONVIF_UNRECOVERABLE},
            {"DeleteUsers", ONVIF_UNRECOVERABLE},
            {"SetUser", ONVIF_UNRECOVERABLE},
            {"SetRemoteUser", ONVIF_UNRECOVERABLE},
            {"SetAccessPolicy", ONVIF_UNRECOVERABLE},
            {"SetNetworkProtocols", ONVIF_UNRECOVERABLE},
            {"SetDiscoveryMode", ONVIF_UNRECOVERABLE}, // WS-Discovery on or off, as NET_WSDISCOVERYENABLE
            {"SetRemoteDiscoveryMode", ONVIF_UNRECOVERABLE},
            {"SetIPAddressFilter", ONVIF_UNRECOVERABLE},
            {"AddIPAddressFilter", ONVIF_UNRECOVERABLE},
            {"RemoveIPAddressFilter", ONVIF_UNRECOVERABLE},
            {"CreateCertificate", ONVIF_UNRECOVERABLE},
            {"LoadCertificates", ONVIF_UNRECOVERABLE},
            {"LoadCertificateWithPrivateKey", ONVIF_UNRECOVERABLE},
            {"LoadCACertificates", ONVIF_UNRECOVERABLE},
            {"DeleteCertificates", ONVIF_UNRECOVERABLE},
            {"SetCertificatesStatus", ONVIF_UNRECOVERABLE},
            {"SetClientCertificateMode", ONVIF_UNRECOVERABLE},
            {"UpgradeSystemFirmware", ONVIF_UNRECOVERABLE},
            {"StartFirmwareUpgrade", ONVIF_UNRECOVERABLE},
            {"RestoreSystem", ONVIF_UNRECOVERABLE},
            {"StartSystemRestore", ONVIF_UNRECOVERABLE},
            {"GetUsers", ONVIF_READ_SYSTEM_SECRET},
            {"GetSystemBackup", ONVIF_READ_SYSTEM_SECRET},
            {"GetAccessPolicy", ONVIF_READ_SYSTEM_SECRET},
            {"GetRemoteUser", ONVIF_READ_SYSTEM_SECRET},
            {"GetSystemLog", ONVIF_READ_SYSTEM_SENSITIVE},
            {"GetSystemSupportInformation", ONVIF_READ_SYSTEM_SENSITIVE},
            // Network, system, reboot and factory default (a hard reset, which
            // also resets the user table, is the administrator's: the handler checks).
            {"SystemReboot", ONVIF_WRITE_SYSTEM},
            {"SetSystemFactoryDefault", ONVIF_WRITE_SYSTEM},
            // Event outputs and the auxiliary (wiper, lamp, patrol) commands: any user.
            {"SetRelayOutputState", ONVIF_ACTUATE},
            {"SetRelayOutputSettings", ONVIF_ACTUATE},
            {"SendAuxiliaryCommand", ONVIF_ACTUATE},
        };
        for (const Row &r : rows)
            if (!std::strcmp(op, r.op))
                return r.access;
        return std::strncmp(op, "Get", 3) == 0 ? ONVIF_READ_SYSTEM : ONVIF_WRITE_SYSTEM;
    }
    // Media, imaging, PTZ, device I/O and events: reading is READ_MEDIA,
    // everything else changes the picture, moves the camera or sets events (ACTUATE).
    if (!std::strncmp(op, "Get", 3) || !std::strcmp(op, "PullMessages") || !std::strcmp(op, "Subscribe") ||
        !std::strcmp(op, "CreatePullPointSubscription") || !std::strcmp(op, "Renew") ||
        !std::strcmp(op, "Unsubscribe") || !std::strcmp(op, "SetSynchronizationPoint"))
        return ONVIF_READ_MEDIA;
    return ONVIF_ACTUATE;
}

int ONVIF_AUTH_Check(const ONVIF_AUTH_INPUT &in, int *priority_out)
{
    int priority = -1;
    if (in.username)
    {
        // While the address is held off its logins fail unchecked.
        if (in.peer && g_throttle.HeldOff(in.peer))
        {
            LOG_WARN("ONVIF login from %s held off after repeated failures", in.peer);
            return -1;
        }
        bool refused = false;
        priority = verify_token(in, &refused);
        // A token that the replay memory refused had the right password: it
        // neither counts as a failure nor clears the address's failures.
        if (in.peer && !refused)
        {
            if (priority < 0)
                g_throttle.Failed(in.peer);
            else
                g_throttle.Passed(in.peer);
        }
    }
    else if (in.login_skip && (in.access == ONVIF_PRE_AUTH || in.access == ONVIF_READ_SYSTEM ||
                               in.access == ONVIF_READ_MEDIA))
        priority = 3; // without credentials the login-skip switch opens reading only
    if (priority < 0)
        return -1;
    if (!ONVIF_LevelAllows(priority, in.access))
    {
        LOG_WARN("user level %d may not use access class %d", priority, static_cast<int>(in.access));
        return -1;
    }
    if (priority_out)
        *priority_out = priority;
    return 0;
}

void ONVIF_AUTH_ResetReplay(long long started_utc, size_t account_bytes, size_t total_bytes)
{
    {
        std::lock_guard lk(g_replay_lock);
        g_replay.clear();
        g_total = 0;
        g_account_bound = std::max<size_t>(account_bytes, 1);
        g_total_bound = std::max<size_t>(total_bytes, 1);
        g_started_known = true;
        g_started_utc = started_utc;
        g_dropped_forgotten = LLONG_MIN;
    }
    g_throttle.Clear();
}

int get_main_user_password(const char *name, char *out, size_t size)
{
    if (!name || !out || size < 17)
        return -1;
    int slot = USERMAN_GetIndex(name);
    if (slot < 0)
        return -1;
    char pass[32] = {};
    if (USERMAN_GetUserPass(slot, pass) < 0)
        return -1;
    std::snprintf(out, size, "%s", pass);
    return 0;
}

int get_main_user_authrequired()
{
    return gInitVal.SYS_LOGINSKIPENABLE == 0 ? 1 : 0;
}
