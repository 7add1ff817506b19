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
// Replay memory. Every accepted digest is remembered until its token has left
// the window, on the UTC clock and on the monotonic clock alike (a clock set
// forward and back again does not forget it early). Tokens created before the
// application started are refused (an earlier run's digests are not known), and
// so is a token created at or before the newest one an account has forgotten.
// Bound, per account: room for digests of 4,096 logins a second over the window
// (a token created at the device's time stays about 300 s); past it the
// account's oldest second of digests is forgotten, which refuses only tokens
// created in or before that second. Each account has its own memory, so no
// account's traffic can push another's digests out; all accounts together hold
// at most twice one account's bound (past it the fullest account forgets first).
constexpr size_t ONVIF_REPLAY_SLOTS = 4096 * 300;
constexpr size_t ONVIF_REPLAY_TOTAL = 2 * ONVIF_REPLAY_SLOTS;
// Accounts with a replay memory at once (more than the user table holds, for
// accounts deleted while their digests are still in the window).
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
// no token is too old for the run). The bounds replace ONVIF_REPLAY_SLOTS and
// ONVIF_REPLAY_TOTAL.
void ONVIF_AUTH_ResetReplay(long long started_utc = LLONG_MIN, size_t account_bound = ONVIF_REPLAY_SLOTS,
                            size_t total_bound = ONVIF_REPLAY_TOTAL);

struct soap;
// Access class of the request's body element (after soap_peek_element).
ONVIF_ACCESS_CLASS onvif_access_class(struct soap *soap);

// The password of a user of the user table into out (at least 17 bytes);
// 0, or -1 for an unknown user.
int get_main_user_password(const char *name, char *out, size_t size);
// 1 while ONVIF requests need credentials (login skipping is off), else 0.
int get_main_user_authrequired();
