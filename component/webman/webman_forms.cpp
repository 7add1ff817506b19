// The camera's forms and page-script functions: the parameter API forms, the
// configuration backup (/config.cfg) and restore, the firmware upload, the
// PSIA hand-over and the language substitution of the device pages.
#include "webapi.h"
#include "webapi_write.h"

#include "devroot.h"
#include "ini_file.h"
#include "initval_fields.h"
#include "psia_request.h"
#include "qx_etc.h"
#include "qx_log.h"
#include "system_state.h"
#include "userman.h"
#include "modifysetup.h"
#include "web_server.h"
#include "webman.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

char gaoLT_Language[LANGUAGE_LINES][LANGUAGE_LINE_SIZE];

namespace
{
char *pszWebApiReply = nullptr;
constexpr size_t kUserTableSize = USERMAN_MAX_USER * sizeof(USER_INFO);
constexpr size_t kExtraSize = 20480;
constexpr const char kConfigUpload[] = "/data/Config.img";
constexpr const char kFirmwareUpload[] = "/data/upload/upgrade.img";

class Lock
{
  public:
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }

  private:
    pthread_mutex_t *m_;
};


const char *RequestUser(MaRequest *rq)
{
    const char *u = rq ? maGetUserName(rq) : nullptr;
    return u && *u ? u : nullptr;
}

// A request of the device itself: one the web server lets in without a login
// for its socket's peer address (the loopback address; no header decides it).
bool FromDevice(MaRequest *rq)
{
    return rq && WEB_AuthSkip(maGetPeerAddress(rq), nullptr);
}

// The priority a request acts with (RIGHTS_RequestPriority).
int RequesterPriority(MaRequest *rq)
{
    return RIGHTS_RequestPriority(RequestUser(rq), FromDevice(rq));
}

// Credentials a request sends are checked even where the server did not ask
// for them (login skipping or the loopback exemption left the location open),
// and when right they name the request's user. False when they are wrong: the
// reply (401 with a challenge, or 400) has been prepared.
bool SentCredentialsHold(MaRequest *rq)
{
    if (RequestUser(rq) || !maGetHeader(rq, "Authorization"))
        return true;
    return WEBMAN_Authenticate(rq) == 0;
}

// An administrator who logged in (not a login-skip priority).
bool AuthenticatedAdmin(MaRequest *rq)
{
    const char *u = RequestUser(rq);
    return u && RIGHTS_RequesterPriority(u) == RIGHTS_ADMIN;
}

// HTML text of a value written into a page.
std::string HtmlEscape(const char *s)
{
    std::string out;
    for (; *s; ++s)
    {
        switch (*s)
        {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(*s);
        }
    }
    return out;
}

void CopyText(char *dst, size_t cap, const char *src)
{
    std::snprintf(dst, cap, "%s", src ? src : "");
}
} // namespace

// ---- the parameter API forms ---------------------------------------------------------
namespace
{
// The text of one parameter API request (the caller holds mutexWebManApi).
// pszWebApiUser: the user who authenticated the request (null without one),
// handed to the engine with the request rather than kept in a global.
// contentType is emptied when the reply keeps the server's type.
std::string ApiReply(const char *uri, const char *query, const char *pszWebApiUser, const char *peer, bool device,
                     std::string &contentType, bool &cors)
{
    std::string q = query ? query : "";
    if (q == "action=getauth")
    {
        if (!pszWebApiUser)
            return "Ok\r\n\r\n";
        int slot = USERMAN_GetIndex(pszWebApiUser);
        char name[16] = {};
        if (slot >= 0)
            USERMAN_GetUserID(slot, name);
        name[sizeof name - 1] = '\0';
        // The password never leaves the device: USR_LOGINPASS reads back empty.
        char text[128];
        std::snprintf(text, sizeof text, "USR_LOGINID=%s\nUSR_LOGINPASS=\nUSR_PRIORITY=%d\n\r\n\r\n", name,
                      USERMAN_GetUserPriority(slot));
        return text;
    }
    if (q == "action=checkpasswd")
    {
        contentType.clear();
        int slot = pszWebApiUser ? USERMAN_GetIndex(pszWebApiUser) : -1;
        if (slot < 0)
            return "NOK\r\n\r\n";
        char pass[16] = {};
        USERMAN_GetUserPass(slot, pass);
        pass[sizeof pass - 1] = '\0';
        bool changed = std::strcmp(pass, USERMAN_GetDefaultPassword()) != 0;
        std::memset(pass, 0, sizeof pass);
        return changed ? "OK\r\n\r\n" : "NOK\r\n\r\n";
    }
    cors = true;
    static WEB_API_PARAMS params;
    params.path = uri && *uri ? uri + 1 : "";
    params.peer = peer;
    params.device = device;
    params.count = WEBAPI_SplitQuery(q.data(), params.pairs, WEB_API_MAX_PAIRS);
    if (params.count < 0)
        return "Parse Error\r\n"; // a value with a NUL in it is refused, never cut
    if (params.count < 1)
    {
        contentType.clear();
        return "";
    }
    int rc = WEBMAN_ApiCallback(&params, pszWebApiReply, pszWebApiUser);
    if (rc == WEBAPI_REFUSED)
        return std::string("Parse Error\r\n") + pszWebApiReply + "\r\n";
    if (rc < 0)
        return "Parse Error\r\n";
    return std::string(pszWebApiReply[0] ? pszWebApiReply : "Ok\r\n") + "\r\n";
}
} // namespace

namespace
{
// A parameter API reply, composed under mutexWebManApi and written after it, so a
// slow client never holds up the other requests.
struct ApiAnswer
{
    std::string out, contentType = "Content-Type: text/plain";
    bool cors = false;
};

ApiAnswer ComposeApi(MaRequest *rq, const char *uri, const char *query) // the caller holds mutexWebManApi
{
    ApiAnswer a;
    if (!pszWebApiReply)
        pszWebApiReply = static_cast<char *>(std::malloc(WEB_API_REPLY_SIZE));
    if (!pszWebApiReply)
    {
        LOG_ERR("can't malloc");
        a.out = "can't malloc\r\n\r\n";
    }
    else
        a.out = ApiReply(uri, query, RequestUser(rq), maGetPeerAddress(rq), FromDevice(rq), a.contentType, a.cors);
    return a;
}

void WriteApi(MaRequest *rq, const ApiAnswer &a)
{
    if (a.cors)
        maSetHeader(rq, "Access-Control-Allow-Origin: *", 0);
    if (!a.contentType.empty())
        maSetHeader(rq, a.contentType.c_str(), 0);
    if (!a.out.empty())
        maWrite(rq, a.out.data(), static_cast<int>(a.out.size()));
}
} // namespace

int httpapi(MaRequest *rq, char *uri, char *, char *query, char *, int)
{
    if (!SentCredentialsHold(rq))
        return 0; // the server's 401 or 400 is the reply
    ApiAnswer a;
    {
        Lock lk(&mutexWebManApi);
        a = ComposeApi(rq, uri, query);
    }
    WriteApi(rq, a);
    return 0;
}

// GetParam on the web server's I/O thread: it only reads the settings and the
// user table, so it answers there while no other request holds the API or the
// table; -1 (nothing done) when one does, and the request runs on a worker,
// which waits for them.
int httpapiShort(MaRequest *rq, char *uri, char *, char *query, char *, int)
{
    if (!uri || (std::strcmp(uri, "/httpapi/GetParam") != 0 && std::strcmp(uri, "/httpapx/GetParam") != 0))
        return -1;
    // Credentials the server has not checked are checked on a worker.
    if (!RequestUser(rq) && maGetHeader(rq, "Authorization"))
        return -1;
    if (pthread_mutex_trylock(&mutexWebManApi) != 0)
        return -1;
    if (!USERMAN_TryLock())
    {
        pthread_mutex_unlock(&mutexWebManApi);
        return -1;
    }
    ApiAnswer a;
    try
    {
        a = ComposeApi(rq, uri, query);
    }
    catch (...)
    {
        USERMAN_Unlock();
        pthread_mutex_unlock(&mutexWebManApi);
        throw;
    }
    USERMAN_Unlock();
    pthread_mutex_unlock(&mutexWebManApi);
    WriteApi(rq, a);
    return 0;
}

int myegiapi(MaRequest *rq, char *, char *, char *, char *postData, int postLen)
{
    Lock lk(&mutexWebManApi);
    std::string body(postData ? postData : "", postData && postLen > 0 ? static_cast<size_t>(postLen) : 0);
    body = body.c_str(); // the body ends at its first NUL
    static WEB_API_PAIR pairs[WEB_API_MAX_PAIRS];
    int n = WEBAPI_SplitQuery(body.data(), pairs, WEB_API_MAX_PAIRS);
    // The location the login form goes to next: the device's start page.
    if (n > 0 && std::strncmp(pairs[0].name, "USR_LOGIN", 9) != 0)
        maRedirect(rq, 200, "/");
    return 0;
}

// ---- configuration backup and restore ------------------------------------------------
size_t WEBAPI_BuildConfigImage(unsigned char *out, size_t cap, bool withUsers, bool withSecrets)
{
    size_t need = sizeof(INIT_VAL) + (withUsers ? kUserTableSize : 0);
    if (cap < need)
        return 0;
    std::memcpy(out, &gInitVal, sizeof(INIT_VAL));
    if (!withSecrets)
    {
        auto *rec = reinterpret_cast<INIT_VAL *>(out);
        for (const INI_FIELD &f : INI_Fields())
            if (f.flags & INI_F_SECRET)
                std::memset(reinterpret_cast<uint8_t *>(rec) + f.offset, 0, f.size);
    }
    if (withUsers)
    {
        unsigned char *t = out + sizeof(INIT_VAL);
        std::memset(t, 0, kUserTableSize);
        for (int slot = 0; slot < USERMAN_MAX_USER; ++slot)
        {
            USER_INFO u{};
            USERMAN_GetUserID(slot, u.name);
            u.name[sizeof u.name - 1] = '\0';
            if (!u.name[0])
                continue;
            USERMAN_GetUserPass(slot, u.password);
            u.password[sizeof u.password - 1] = '\0';
            u.used = 1;
            u.priority = static_cast<unsigned char>(USERMAN_GetUserPriority(slot));
            std::memcpy(t + slot * sizeof u, &u, sizeof u);
            std::memset(&u, 0, sizeof u);
        }
    }
    return need;
}

int configapi(MaRequest *rq, char *, char *, char *, char *, int)
{
    if (!SentCredentialsHold(rq))
        return 0; // the server's 401 or 400 is the reply
    // Only an administrator who logged in gets the user table and the stored passwords.
    bool admin = AuthenticatedAdmin(rq);
    std::vector<unsigned char> image(sizeof(INIT_VAL) + kUserTableSize);
    size_t n = WEBAPI_BuildConfigImage(image.data(), image.size(), admin, admin);
    maSetFlags(rq, MPR_HTTP_OWN_REPLY, ~0);
    maWriteStr(rq, "HTTP/1.0 200 OK\r\nContent-type: application/octet-stream\r\n");
    maWriteFmt(rq, "Content-length: %d\r\n\r\n", static_cast<int>(n));
    maWrite(rq, reinterpret_cast<const char *>(image.data()), static_cast<int>(n));
    std::fill(image.begin(), image.end(), 0);
    return 0;
}

int WEBAPI_RestoreConfigImage(const unsigned char *image, size_t size, const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    bool users = size == sizeof(INIT_VAL) + kUserTableSize || size == sizeof(INIT_VAL) + kUserTableSize + kExtraSize;
    if (size != sizeof(INIT_VAL) && size != sizeof(INIT_VAL) + kExtraSize && !users)
        return *why = "processConfigFile :: Invalid file size", -1;
    static INIT_VAL candidate, checked;
    std::memcpy(&candidate, image, sizeof candidate);
    const uint8_t *live = reinterpret_cast<const uint8_t *>(&gInitVal);
    if (image[0] != 0x5A || image[1] != 0xA5)
        return *why = "processConfigFile :: Invalid file1", -1;
    if (image[2] != live[2] || image[3] != live[3])
        return *why = "processConfigFile :: Invalid file2", -1;
    // The device keeps its own MAC address and serial number.
    std::memcpy(candidate.NET_MAC, gInitVal.NET_MAC, sizeof candidate.NET_MAC);
    std::memcpy(candidate.SYS_SERIALNUMBER, gInitVal.SYS_SERIALNUMBER, sizeof candidate.SYS_SERIALNUMBER);
    // Every field must pass the load check unchanged.
    checked = candidate;
    INI_ApplyFieldChecks(&checked, &gDefaultVal);
    if (std::memcmp(&checked, &candidate, sizeof checked) != 0)
    {
        for (const INI_FIELD &f : INI_Fields())
            if (std::memcmp(reinterpret_cast<uint8_t *>(&checked) + f.offset,
                            reinterpret_cast<uint8_t *>(&candidate) + f.offset, f.size) != 0)
            {
                LOG_WARN("configuration image: %s out of range", f.name.c_str());
                break;
            }
        return *why = "processConfigFile :: Invalid value", -1;
    }
    // Servers are named as every other interface must name them (or as the device holds them now).
    for (const INI_FIELD &f : INI_Fields())
    {
        const char *text = reinterpret_cast<const char *>(&candidate) + f.offset;
        if ((f.flags & INI_F_HOST) && !WEBAPI_HostValueAllowed(f, std::string_view(text, strnlen(text, f.size))))
        {
            LOG_WARN("configuration image: %s is neither a host name nor an address", f.name.c_str());
            return *why = "processConfigFile :: Invalid host name", -1;
        }
    }
    if (((candidate.NET_LOCALIP ^ candidate.NET_LOCALGATEWAY) & candidate.NET_LOCALSUBNET) != 0)
        return *why = "processConfigFile :: Invalid network address", -1;
    if (candidate.ptz_start_marker != INI_PTZ_START_MARKER || candidate.ptz_end_marker != INI_PTZ_END_MARKER)
        return *why = "processConfigFile :: Invalid value", -1;
    const unsigned char *table = users ? image + sizeof(INIT_VAL) : nullptr;
    const char *detail = nullptr;
    if (table && USERMAN_CheckTable(table, &detail) < 0)
    {
        static thread_local char message[160];
        std::snprintf(message, sizeof message, "processConfigFile :: Invalid user table (%s)", detail);
        return *why = message, -1;
    }
    // The record and the user table reach the file together or not at all.
    // The applier and the user table are taken first (see SetParam).
    MODIFYSETUP_HOLD applier;
    USERMAN_HOLD accounts;
    INI_TRANSACTION txn;
    if (!txn.ok())
        return *why = "processConfigFile :: the settings are busy", -1;
    static INIT_VAL before;
    before = gInitVal;
    std::memcpy(&gSetupVal, &candidate, sizeof gSetupVal);
    std::memcpy(&gInitVal, &gSetupVal, sizeof gInitVal);
    if (INI_WriteBlock() == 0 || (table && USERMAN_Restore(table) < 0))
    {
        txn.Abort();
        gInitVal = before;
        if (table)
            USERMAN_Init(); // the memory table may have followed the image
        return *why = "processConfigFile :: save failed", -1;
    }
    if (txn.Commit() != 1)
    {
        // Nothing reached the file: the device goes on with what it had.
        gInitVal = before;
        if (table)
            USERMAN_Init();
        return *why = "processConfigFile :: save failed", -1;
    }
    nFlagRebootRequired = 1;
    return 0;
}

namespace
{
// Reads the whole uploaded file when its size is one of the image sizes.
bool ReadUpload(const char *devicePath, std::vector<unsigned char> &data, const char **why)
{
    FILE *f = DEV_fopen(devicePath, "rb");
    if (!f)
        return *why = "processConfigFile :: fopen fail", false;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
    {
        std::fclose(f);
        return *why = "processConfigFile :: fopen fail", false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    size_t rec = sizeof(INIT_VAL);
    if (size != rec && size != rec + kUserTableSize && size != rec + kExtraSize &&
        size != rec + kUserTableSize + kExtraSize)
    {
        std::fclose(f);
        return *why = "processConfigFile :: Invalid file size", false;
    }
    data.resize(size);
    size_t got = 0;
    while (got < size)
    {
        size_t n = std::fread(data.data() + got, 1, size - got, f);
        if (n == 0)
            break;
        got += n;
    }
    std::fclose(f);
    if (got != size)
        return *why = "processConfigFile :: fread fail", false;
    return true;
}
} // namespace

int processConfigFile(int eid, int, char **)
{
    MaRequest *rq = espGetRequestHandle(eid);
    const char *why = nullptr;
    std::vector<unsigned char> data;
    int rc = -1;
    // A restore replaces users and network settings: administrators only.
    if (RequesterPriority(rq) != RIGHTS_ADMIN)
        why = "processConfigFile :: not allowed";
    else if (ReadUpload(kConfigUpload, data, &why))
    {
        WEBAPI_SemLock g(&semaWebManPost); // no SetParam in between
        rc = WEBAPI_RestoreConfigImage(data.data(), data.size(), &why);
    }
    std::fill(data.begin(), data.end(), 0);
    ::unlink(DEV_Path(kConfigUpload).c_str()); // the image may hold passwords
    if (rc != 0)
    {
        std::printf("%s\n", why ? why : "processConfigFile :: failed");
        espWriteString(eid, "var UpgradeProgress = 1;");
        return 0;
    }
    espWriteString(eid, "var UpgradeProgress = 0;");
    return 0;
}

// ---- firmware upload -----------------------------------------------------------------
namespace
{
std::mutex gUpgradeLock;
bool gUpgradeStarted = false;
} // namespace

int processUploadedFile(int eid, int, char **)
{
    MaRequest *rq = espGetRequestHandle(eid);
    if (RequesterPriority(rq) != RIGHTS_ADMIN)
    {
        LOG_WARN("firmware upload refused: not an administrator");
        ::unlink(DEV_Path(kFirmwareUpload).c_str());
        espWriteString(eid, "UpgradeProgress = 1;");
        return 0;
    }
    std::unique_lock lk(gUpgradeLock, std::try_to_lock);
    if (!lk.owns_lock() || gUpgradeStarted)
    {
        // The file in place may be the one being installed: it is left alone.
        LOG_WARN("firmware upload refused: an upgrade is already running");
        espWriteString(eid, "UpgradeProgress = 1;");
        return 0;
    }
    int rc = QX_ETC_FW_UPGRADE_ValidateImage();
    if (rc == 0)
        rc = QX_ETC_FW_UPGRADE_Start();
    if (rc != 0)
    {
        LOG_WARN("firmware upload refused (%d)", rc);
        ::unlink(DEV_Path(kFirmwareUpload).c_str());
        espWriteString(eid, "UpgradeProgress = 1;");
        return 0;
    }
    gUpgradeStarted = true; // the board resets once the image is installed
    espWriteString(eid, "UpgradeProgress = 0;");
    char text[64];
    std::snprintf(text, sizeof text, "ProgressInterval = %d;", 450);
    espWriteString(eid, text);
    return 0;
}

// ---- PSIA ----------------------------------------------------------------------------
int psiaapi(MaRequest *rq, char *uri, char *, char *query, char *postData, int postLen)
{
    int flags = maGetFlags(rq);
    std::printf("psiaapi :: script = %s\n", maGetUri(rq) ? maGetUri(rq) : "");
    std::printf("psiaapi :: uri = %s\n", uri ? uri : "");
    std::printf("psiaapi :: query = %s\n", query ? query : "");
    std::printf("psiaapi :: iLength = %d\n", postLen);
    std::printf("psiaapi :: flags = %X\n", static_cast<unsigned>(flags));
    PSIA_REQUEST r{};
    if (flags & MPR_HTTP_GET_REQUEST)
        r.method = PSIA_M_GET, std::printf("psiaapi :: method = M_GET\n");
    else if (flags & MPR_HTTP_PUT_REQUEST)
        r.method = PSIA_M_PUT, std::printf("psiaapi :: method = M_PUT\n");
    else if (flags & MPR_HTTP_DELETE_REQUEST)
        r.method = PSIA_M_DELETE, std::printf("psiaapi :: method = M_DELETE\n");
    else if (flags & MPR_HTTP_POST_REQUEST)
        r.method = PSIA_M_POST, std::printf("psiaapi :: method = M_POST\n");
    else if (flags & MPR_HTTP_HEAD_REQUEST)
        r.method = PSIA_M_HEAD, std::printf("psiaapi :: method = M_HEAD\n");
    r.path = uri ? uri : "";
    r.body = postData ? postData : "";
    r.body_length = postData && postLen > 0 ? postLen : 0;
    r.query = query ? query : "";
    r.request = rq;
    r.indexr = 0;
    // No protected directory covers /PSIA: a write (and the read of the user
    // list) is checked here against the priority the resource needs.
    // Credentials sent along are verified first.
    if (maGetHeader(rq, "Authorization"))
    {
        if (!SentCredentialsHold(rq))
            return 0; // the server's 401 or 400 is the reply
        r.has_credentials = 1;
    }
    r.requester_priority = RequesterPriority(rq);
    int status;
    std::string reply;
    {
        WEBAPI_SemLock g(&semaPSIA);
        status = process_psia_request(&r);
        std::printf("process_psia_request return %d\n", status);
        if (r.reply && r.reply_length > 0)
            reply.assign(r.reply, static_cast<size_t>(r.reply_length));
        clean_psia_request(&r);
    }
    if (r.answered)
        return 0; // the resource streams its own reply
    if (status == 401)
    {
        WEBMAN_Challenge(rq); // no credentials, or a user without the right
        return 0;
    }
    maSetHeader(rq, "Content-Type: application/xml; charset=\"UTF-8\"", 0);
    if (status != 200)
        maSetResponseCode(rq, status);
    if (!reply.empty())
        maWrite(rq, reply.data(), static_cast<int>(reply.size()));
    std::printf("main :: end\n");
    return 0;
}

// ---- language table and substitution ---------------------------------------------------
namespace
{
struct LanParser
{
    enum State { LineStart, Digit2, Digit3, Equals, Text, Skip } state = LineStart;
    int entry = 0;
    int length = 0;
    bool reported = false;
};
LanParser gLan;
} // namespace

int ParseLanData(const char *text, int size)
{
    LanParser &p = gLan;
    for (int i = 0; i < size; ++i)
    {
        char c = text[i];
        bool eol = c == '\r' || c == '\n';
        bool digit = c >= '0' && c <= '9';
        switch (p.state)
        {
        case LanParser::LineStart:
            if (digit)
                p.entry = (c - '0') * 100, p.state = LanParser::Digit2;
            break;
        case LanParser::Digit2:
            if (digit)
                p.entry += (c - '0') * 10, p.state = LanParser::Digit3;
            else
                p.state = eol ? LanParser::LineStart : LanParser::Skip;
            break;
        case LanParser::Digit3:
            if (digit)
                p.entry += c - '0', p.state = LanParser::Equals;
            else
                p.state = eol ? LanParser::LineStart : LanParser::Skip;
            break;
        case LanParser::Equals:
            if (c == '=')
            {
                p.state = LanParser::Text, p.length = 0, p.reported = false;
                gaoLT_Language[p.entry][0] = '\0';
            }
            else
                p.state = eol ? LanParser::LineStart : LanParser::Skip;
            break;
        case LanParser::Text:
            if (eol)
            {
                p.state = LanParser::LineStart;
                break;
            }
            if (p.length < LANGUAGE_LINE_SIZE - 1)
            {
                gaoLT_Language[p.entry][p.length++] = c;
                gaoLT_Language[p.entry][p.length] = '\0';
            }
            else if (!p.reported)
            {
                std::printf("ParseLanChar :: error length index = %d\n", p.entry);
                p.reported = true;
            }
            break;
        case LanParser::Skip:
            if (eol)
                p.state = LanParser::LineStart;
            break;
        }
    }
    return 1;
}

int LANMAN_GetLanguage(int language)
{
    static const char *const files[] = {
        "/home/Lang/LT_English.tlf",    "/home/Lang/LT_Japanese.tlf", "/home/Lang/LT_Korean.tlf",
        "/home/Lang/LT_Hebrew.tlf",     "/home/Lang/LT_Russian.tlf",  "/home/Lang/LT_Spanish.tlf",
        "/home/Lang/LT_Portuguese.tlf", "/home/Lang/LT_Chinese.tlf",  "/home/Lang/LT_German.tlf",
        "/home/Lang/LT_Arabic.tlf",     "/home/Lang/LT_Finnish.tlf",  "/home/Lang/LT_Italian.tlf",
        "/home/Lang/LT_Polish.tlf",     "/home/Lang/LT_French.tlf",   "/home/Lang/LT_Czech.tlf",
        "/home/Lang/LT_Chinese_tw.tlf", "/home/Lang/LT_Turkish.tlf",  "/home/Lang/LT_Dutch.tlf"};
    const char *path = language >= 1 && language <= 17 ? files[language] : files[0];
    FILE *f = DEV_fopen(path, "rb");
    if (!f)
    {
        std::printf("LANMAN_GetLanguage :: fopen error1\n");
        return -1;
    }
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::rewind(f);
    std::printf("LANMAN_GetLanguage :: lSize = %ld\n", size);
    std::memset(gaoLT_Language, 0, sizeof gaoLT_Language);
    gLan = LanParser{};
    char piece[1024];
    long left = size;
    while (left > 0)
    {
        size_t want = static_cast<size_t>(left < 1024 ? left : 1024);
        size_t n = std::fread(piece, 1, want, f);
        if (n == 0)
        {
            std::printf("LANMAN_GetLanguage :: fread error\n");
            std::fclose(f);
            return -1;
        }
        ParseLanData(piece, static_cast<int>(n));
        left -= static_cast<long>(n);
    }
    std::fclose(f);
    return 1;
}

int WEBMAN_SubstCallback(WEBMAN_SUBST *s)
{
    s->out[0] = '\0';
    const char *k = s->key ? s->key : "";
    if (std::strncmp(k, "LAN", 3) == 0 && std::strlen(k) >= 7 && k[4] >= '0' && k[4] <= '9' && k[5] >= '0' &&
        k[5] <= '9' && k[6] >= '0' && k[6] <= '9')
    {
        int n = (k[4] - '0') * 100 + (k[5] - '0') * 10 + (k[6] - '0');
        CopyText(s->out, sizeof s->out, gaoLT_Language[n]);
    }
    else
        CopyText(s->out, sizeof s->out, k);
    return 1;
}

int AW_substitution(int eid, int argc, char **argv)
{
    WEBMAN_SUBST s{};
    s.key = argc > 0 && argv ? argv[0] : "";
    WEBMAN_SubstCallback(&s);
    espWriteString(eid, HtmlEscape(s.out).c_str());
    return 0;
}
