// The KEY=value parameter API behind /httpapi, /httpapx and /httpparam: the
// query splitter, the engine (WEBMAN_ApiCallback) and the key table that both
// the readers (GetParam) and the writers (SetParam) use.
#pragma once
#include "initval.h"
#include "rights.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <semaphore.h>
#include <string_view>

constexpr int WEB_API_MAX_PAIRS = 500;
constexpr size_t WEB_API_REPLY_SIZE = 16384;

struct WEB_API_PAIR
{
    char *name;
    char *value;
};

struct WEB_API_PARAMS
{
    const char *path; // form URI without its leading '/', e.g. "httpapi/GetParam"
    const char *peer = nullptr; // address of the requester, when known
    bool device = false;        // a request of the device itself (RIGHTS_RequestPriority)
    WEB_API_PAIR pairs[WEB_API_MAX_PAIRS];
    int count;
};

// Decodes %XX in place ('+' stays '+'; a '%' with fewer than two characters
// after it ends the text there). False when an escape decodes to a NUL, which
// would silently cut the text: the text is then not to be used.
bool urldecode(char *text);
// Splits text in place into name/value pairs (values decoded); at most max
// pairs. Returns the number of pairs, or -1 when a value decodes to a NUL.
int WEBAPI_SplitQuery(char *text, WEB_API_PAIR *pairs, int max);

// Decimal number at the start of text (0 without a digit; large values are
// capped at 1,000,000).
long WEBAPI_KeyNumber(std::string_view text);
// Byte index into the 7 x 32 manual-strength table of the digits l, t, u that
// follow "ETC_CTECIR_ManualStrength" (32 l + 10 t + u); -1 outside the table.
int WEBAPI_CtecirIndex(std::string_view digits);

// The reply text of one request: KEY=value lines in a fixed buffer of
// WEB_API_REPLY_SIZE bytes. A line that would not fit is not added; the reply
// then ends with the line "Error=reply too long".
class WEBAPI_Reply
{
  public:
    explicit WEBAPI_Reply(char *buffer, size_t size = WEB_API_REPLY_SIZE);
    void Clear();
    // Appends one whole line (the caller's text includes its line end).
    bool Add(std::string_view line);
    // Appends "key=value\n".
    bool AddKey(std::string_view key, std::string_view value);
    bool Empty() const { return len_ == 0; }
    bool Truncated() const { return truncated_; }
    const char *Text() const { return buf_; }
    size_t Length() const { return len_; }

  private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool truncated_ = false;
};

// ---- the key table ---------------------------------------------------------------

enum WEBAPI_KEY_FLAGS : uint32_t
{
    WEBAPI_K_SECRET = 1u << 0,   // a password: reads back empty, never leaves the device
    WEBAPI_K_COMPUTED = 1u << 1, // value computed or read live, not a plain field
    WEBAPI_K_DEFAULTS = 1u << 2, // reads the record passed (live or defaults)
};

struct WEBAPI_KEY;
using WEBAPI_RENDER = void (*)(const WEBAPI_KEY &key, std::string_view name, const INIT_VAL *rec,
                               WEBAPI_Reply &reply);

// What a SetParam writer has to work with: the working copy of the request,
// its reply, the requester, and the record areas it changed in the copy (the
// engine checks after the apply that the applier took every one of them).
constexpr int WEBAPI_MAX_AREAS = 2 * WEB_API_MAX_PAIRS;
struct WEBAPI_WRITE_CTX
{
    INIT_VAL *copy = nullptr;
    WEBAPI_Reply *reply = nullptr;
    const char *user = nullptr; // authenticated user of the request
    const char *peer = nullptr; // requester's address
    int priority = RIGHTS_ANYONE;
    uint32_t area_offset[WEBAPI_MAX_AREAS] = {};
    uint32_t area_size[WEBAPI_MAX_AREAS] = {};
    int areas = 0;
    bool areas_overflow = false;
    void Mark(uint32_t offset, uint32_t size)
    {
        for (int i = 0; i < areas; ++i)
            if (area_offset[i] == offset && area_size[i] == size)
                return;
        if (areas == WEBAPI_MAX_AREAS)
        {
            areas_overflow = true;
            return;
        }
        area_offset[areas] = offset;
        area_size[areas++] = size;
    }
};
// Results of a writer: go on with the next pair, end the request at once with
// success (nothing applied), or fail the request.
constexpr int WEBAPI_W_NEXT = 0;
constexpr int WEBAPI_W_END = 1;
constexpr int WEBAPI_W_FAIL = -1;
using WEBAPI_WRITE = int (*)(const WEBAPI_KEY &key, std::string_view name, const char *value, WEBAPI_WRITE_CTX &ctx);

struct WEBAPI_KEY
{
    const char *name;
    WEBAPI_RENDER render;   // how the value is read
    int32_t offset = -1;    // record offset of a plain field, -1 for computed keys
    uint32_t size = 0;      // field size
    int kind = 0;           // INI_KIND of a plain field
    uint32_t flags = 0;
    const char *format = nullptr; // printf format of a double field
    double offset_value = 0.0;    // subtracted from a double field before formatting
    int read_priority = RIGHTS_ANYONE;
    int write_priority = RIGHTS_USER; // for the writers; the family decides (RIGHTS_KeyWritePriority)
    WEBAPI_WRITE write = nullptr; // how SetParam takes a value; nullptr: accepted and ignored
};

// The key of a name (exact match, or the family the name belongs to); nullptr
// for names that neither read nor write anything. Keys longer than 255 characters match nothing.
const WEBAPI_KEY *WEBAPI_FindKey(std::string_view name);
// Appends the line of the key (nothing for an unknown key) from rec.
void addstring_r(WEBAPI_Reply &reply, const char *key, const INIT_VAL *rec);
// Every key name with a plain field, a computed value or a command, in table
// order (a command key has no render).
size_t WEBAPI_KeyCount();
const WEBAPI_KEY &WEBAPI_KeyAt(size_t i);

// Key lists of the readable pages; false for an unknown page name. fn is called
// for each key name in order.
bool WEBAPI_ForEachPageKey(const char *page, void (*fn)(const char *key, void *ctx), void *ctx, bool *defaults);


// The engine: 0 or positive on success, negative on failure. user is the
// authenticated user of the request (nullptr without one).
// Result of a request refused as a whole: the reply holds "Error=..." lines
// telling why (the caller sends them after "Parse Error").
constexpr int WEBAPI_REFUSED = -2;
int WEBMAN_ApiCallback(WEB_API_PARAMS *params, char *reply, const char *user = nullptr);

// The restore of a configuration image (CONFIG_IMAGE): checks it and, when
// every check passes, takes it over. Returns 0, or -1 with a message in *why.
// The caller must hold semaWebManPost.
int WEBAPI_RestoreConfigImage(const unsigned char *image, size_t size, const char **why);
// Writes the configuration image of the live settings: the record (secrets
// blanked unless withSecrets) and, with withUsers, the user table.
size_t WEBAPI_BuildConfigImage(unsigned char *out, size_t cap, bool withUsers, bool withSecrets);

// Language table (1,000 lines of at most 127 characters).
constexpr int LANGUAGE_LINES = 1000;
constexpr int LANGUAGE_LINE_SIZE = 128;
extern char gaoLT_Language[LANGUAGE_LINES][LANGUAGE_LINE_SIZE];
int LANMAN_GetLanguage(int language);
int ParseLanData(const char *text, int size);
// The substitution text of a page key: a language line for "LANnddd", else the key.
struct WEBMAN_SUBST
{
    const char *key;
    char out[400];
};
int WEBMAN_SubstCallback(WEBMAN_SUBST *s);
// Sends the test e-mail of the event page and keeps its result for ETC_EMAILRESULT.
int WEBAPI_SendTestEmail();
// Lens-control posting (lens-control module).
int ctrl_if_send_msg(const char *dev, const char *type, const char *cmd, const char *value);

// Holds a semaphore of count 1 for a scope.
class WEBAPI_SemLock
{
  public:
    explicit WEBAPI_SemLock(sem_t *s) : s_(s)
    {
        while (sem_wait(s_) != 0 && errno == EINTR)
        {
        }
    }
    ~WEBAPI_SemLock() { sem_post(s_); }
    WEBAPI_SemLock(const WEBAPI_SemLock &) = delete;
    WEBAPI_SemLock &operator=(const WEBAPI_SemLock &) = delete;

  private:
    sem_t *s_;
};
