// ONVIF authentication and access classes: checks a WS-Security
// UsernameToken (PasswordText or PasswordDigest) against the user table and
// the operation's access class against the user's level.
#pragma once
#include <cstddef>

// ONVIF access classes of an operation.
enum ONVIF_ACCESS_CLASS
{
    ONVIF_PRE_AUTH = 0,
    ONVIF_READ_SYSTEM,
    ONVIF_READ_SYSTEM_SENSITIVE,
    ONVIF_READ_SYSTEM_SECRET,
    ONVIF_WRITE_SYSTEM,
    ONVIF_UNRECOVERABLE,
    ONVIF_READ_MEDIA,
    ONVIF_ACTUATE,
};

// Bounds of a UsernameToken's fields.
constexpr size_t ONVIF_NONCE_MAX_BYTES = 64;  // decoded nonce
constexpr size_t ONVIF_CREATED_MAX = 64;      // characters of wsu:Created
constexpr long long ONVIF_AUTH_WINDOW_S = 300; // Created may differ from the device's UTC by this much
constexpr size_t ONVIF_REPLAY_SLOTS = 8192;    // digests remembered within the window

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
};

// 0 when the request may proceed, -1 when it is refused.
int ONVIF_AUTH_Check(const ONVIF_AUTH_INPUT &in);
// Access class of an operation: service prefix ("tds", "trt", ...) and element local name.
ONVIF_ACCESS_CLASS ONVIF_AccessClassOf(const char *service, const char *operation);
// 1 when a user of the table's priority (0 administrator, 1 operator, 2 user,
// 3 and above as user) may use the class.
int ONVIF_LevelAllows(int priority, ONVIF_ACCESS_CLASS access);
// Forgets the remembered digests (tests).
void ONVIF_AUTH_ResetReplay();

struct soap;
// Access class of the request's body element (after soap_peek_element).
ONVIF_ACCESS_CLASS onvif_access_class(struct soap *soap);
