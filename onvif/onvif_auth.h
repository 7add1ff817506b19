// ONVIF authentication and access classes: checks a WS-Security
// UsernameToken (PasswordText or PasswordDigest) against the user table and
// the operation's access class against the user's level.
#pragma once
#include <climits>
#include <cstddef>

// Access classes of an operation, and the user level each needs (the team's
// rights rule: what changes who may do what needs the administrator, network
// and service settings a manager (priority 1), picture, PTZ, imaging and event
// settings any user; the web login skip opens reading only).
enum ONVIF_ACCESS_CLASS
{
    ONVIF_PRE_AUTH = 0,          // anyone
    ONVIF_READ_SYSTEM,           // any user; login skip
    ONVIF_READ_SYSTEM_SENSITIVE, // manager
    ONVIF_READ_SYSTEM_SECRET,    // administrator (user table, backups)
    ONVIF_WRITE_SYSTEM,          // manager: network, system, reboot, factory default
    ONVIF_UNRECOVERABLE,         // administrator: users, ports and services, firmware, restore
    ONVIF_READ_MEDIA,            // any user; login skip
    ONVIF_ACTUATE,               // any user: picture, PTZ, imaging, events, relays
};

// Bounds of a UsernameToken's fields.
constexpr size_t ONVIF_NONCE_MAX_BYTES = 64;  // decoded nonce
constexpr size_t ONVIF_CREATED_MAX = 64;      // characters of wsu:Created
constexpr long long ONVIF_AUTH_WINDOW_S = 300; // Created may differ from the device's UTC by this much
// Replay memory. Every accepted digest is remembered (its first 8 bytes,
// grouped by the token's Created second) for as long as the memory has room:
// time passing forgets nothing, so a clock set back, however far, reopens no
// used token and refuses no unseen one. Tokens created before the application
// started (or in its first seconds, the clock chip's error) are refused (an
// earlier run's digests are not known). Bound, per
// account, in bytes: each Created second held costs ONVIF_REPLAY_SECOND_BYTES
// and each digest ONVIF_REPLAY_DIGEST_BYTES (plus at most an eighth of a
// second's digests as room to grow, counted too); room for 4,096 logins a
// second over the 300 s window. Past it the account forgets its oldest Created
// second and from then on refuses tokens created in or before it (never a newer
// unseen one). Each account has its own memory, so no account's traffic can
// push another's digests out; all accounts together hold at most twice one
// account's bound (past it the fullest account forgets first).
constexpr size_t ONVIF_REPLAY_SECOND_BYTES = 128; // map node, digest list, allocator
constexpr size_t ONVIF_REPLAY_DIGEST_BYTES = 8;
constexpr size_t ONVIF_REPLAY_BYTES = 11u << 20; // 11 MiB
constexpr size_t ONVIF_REPLAY_TOTAL_BYTES = 2 * ONVIF_REPLAY_BYTES;
static_assert(ONVIF_AUTH_WINDOW_S * (ONVIF_REPLAY_SECOND_BYTES + 4096 * ONVIF_REPLAY_DIGEST_BYTES * 9 / 8) <=
              ONVIF_REPLAY_BYTES);
// Accounts with a replay memory at once (more than the user table holds, for
// deleted accounts; past it the memories of accounts no longer in the user
// table are dropped, and an account seen afterwards refuses tokens created in
// or before their newest second).
constexpr size_t ONVIF_REPLAY_ACCOUNTS = 64;

struct ONVIF_AUTH_INPUT
{
    const char *username = nullptr; // null: no UsernameToken
    const char *password = nullptr; // text or base64 digest
    bool digest = false;
    const char *nonce = nullptr;
    bool nonce_hex = false;
    bool nonce_unknown_encoding = false;
    const char *created = nullptr;
    bool login_skip = false; // the web login-skip switch
    ONVIF_ACCESS_CLASS access = ONVIF_ACTUATE;
    long long now_utc = 0;
    // Monotonic milliseconds; negative: read the steady clock (tests give their own).
    long long now_mono_ms = -1;
    // The requester's address: failed logins slow it down (login_throttle.h);
    // null for callers without one (no slow-down).
    const char *peer = nullptr;
};

// 0 when the request may proceed, -1 when it is refused. On success *priority
// (when given) is the user's priority, or 3 for a request without credentials
// that the login skip lets through. Names and passwords with a control
// character are refused; a held-off address is refused without a check. A
// token with the right password that the replay memory refuses (a replay, a
// token older than the memory) is not a failed login: it neither slows the
// address down nor clears its failures.
int ONVIF_AUTH_Check(const ONVIF_AUTH_INPUT &in, int *priority = nullptr);
// Access class of an operation: service prefix ("tds", "trt", ...) and element local name.
ONVIF_ACCESS_CLASS ONVIF_AccessClassOf(const char *service, const char *operation);
// 1 when a user of the table's priority (0 administrator, 1 manager, 2 and 3
// users) may use the class.
int ONVIF_LevelAllows(int priority, ONVIF_ACCESS_CLASS access);
// Forgets the remembered digests and the slowed-down addresses, as a new run
// of the application started at started_utc would (tests; the lowest value:
// no token is too old for the run). The bounds (bytes) replace
// ONVIF_REPLAY_BYTES and ONVIF_REPLAY_TOTAL_BYTES.
void ONVIF_AUTH_ResetReplay(long long started_utc = LLONG_MIN, size_t account_bytes = ONVIF_REPLAY_BYTES,
                            size_t total_bytes = ONVIF_REPLAY_TOTAL_BYTES);

struct soap;
// Access class of the request's body element (after soap_peek_element).
ONVIF_ACCESS_CLASS onvif_access_class(struct soap *soap);

// The password of a user of the user table into out (at least 17 bytes);
// 0, or -1 for an unknown user.
int get_main_user_password(const char *name, char *out, size_t size);
// 1 while ONVIF requests need credentials (login skipping is off), else 0.
int get_main_user_authrequired();
