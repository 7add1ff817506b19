// Web-server set-up and life cycle.
#include "webman.h"

#include "QX_VIO_Export.h"
#include "devroot.h"
#include "initval.h"
#include "qx_etc.h"
#include "qx_log.h"
#include "userman.h"
#include "web_server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

// Realm named in the auth blocks and mixed into every password digest. WriteUserFiles rebuilds it
// from the MAC address; for example, MAC 00:11:22:33:44:55 gives "oM825_001122334455", which is 18
// characters and fits with its terminator. Authenticate and Challenge pass it to the server on
// each request.
char aoRealm[32];
// Three semaphores, each made with a count of 1. WEBMAN_Initialization creates them once, under
// gInitMu, and WEBMAN_SemaphoresReady reports whether that has happened.
sem_t semaWebManPost;
sem_t semaCap;
sem_t semaPSIA;
// Initialised once, statically: a request may hold it at any time, so it is
// never initialised again.
pthread_mutex_t mutexWebManApi = PTHREAD_MUTEX_INITIALIZER;
// appwebRestart sets this to 1 just before it ends the event loop. The server thread clears it
// again at the start of every lifetime.
std::atomic<int> WebServerRestart{0};

// The camera's forms and page-script functions (webman_forms.cpp; the ONVIF
// form lives with the ONVIF services). A form that is not linked in is not
// registered, and its name answers 404.
int httpapi(MaRequest *, char *, char *, char *, char *, int) __attribute__((weak));
// The short-run form is given only to the two GetParam names in RegisterForms. A weak symbol that
// is not linked in has a null address, so the tables there skip it.
int httpapiShort(MaRequest *, char *, char *, char *, char *, int) __attribute__((weak));
int myegiapi(MaRequest *, char *, char *, char *, char *, int) __attribute__((weak));
int configapi(MaRequest *, char *, char *, char *, char *, int) __attribute__((weak));
int psiaapi(MaRequest *, char *, char *, char *, char *, int) __attribute__((weak));
int onvifapi(MaRequest *, char *, char *, char *, char *, int) __attribute__((weak));
// Page-script string functions. Each is registered with espDefineStringCFunction only when it is
// linked in.
int processUploadedFile(int, int, char **) __attribute__((weak));
int processConfigFile(int, int, char **) __attribute__((weak));
int AW_substitution(int, int, char **) __attribute__((weak));
int captureapi(MaRequest *, char *, char *, char *, char *, int) __attribute__((weak));

namespace
{
// Set once by the first WEBMAN_Initialization, after the hook and semaphores exist.
std::atomic<bool> gSemaphoresMade{false};
// appwebTest claims this before it creates the thread. It is reset only when making the thread
// fails; once the thread runs it loops forever and keeps the flag set.
std::atomic<bool> gServerStarted{false}; // the one server thread runs
std::mutex gInitMu;                      // WEBMAN_Initialization, one caller at a time
// Each pass of the server loop adds one, so after one restart this reads 2.
std::atomic<int> gLifetimes{0};
// Called at the end of every RegisterForms, so whatever it registers is registered again in each
// server lifetime.
void (*gExtraRegistrations)(void) = nullptr;

// Fixed locations written into the generated configuration on every lifetime.
constexpr const char kDocRoot[] = "/home/zvr/www";
constexpr const char kMimeTypes[] = "/home/zvr/misc/mime.types";
constexpr const char kCertFile[] = "/home/zvr/misc/ydek.crt";
constexpr const char kKeyFile[] = "/home/zvr/misc/ydek.key";

// ---- what the generated files are made from ---------------------------------------
struct WebSettings
{
    uint8_t mac[6];
    int httpPort;
    int httpsPort;
    int loginSkip;
    int loginSkipPriority;
    int authType;
    int apiAuth;
};

// Reads gInitVal again on every call, so Authenticate and Challenge use the auth type as it is
// now. A port of 0 means the default: NET_HTTPPORT 0 gives 80, and 8080 stays 8080.
WebSettings ReadWebSettings()
{
    WebSettings s{};
    std::memcpy(s.mac, gInitVal.NET_MAC, sizeof s.mac);
    s.httpPort = gInitVal.NET_HTTPPORT ? gInitVal.NET_HTTPPORT : 80;
    s.httpsPort = gInitVal.NET_HTTPSPORT ? gInitVal.NET_HTTPSPORT : 443;
    s.loginSkip = gInitVal.SYS_LOGINSKIPENABLE;
    s.loginSkipPriority = gInitVal.SYS_LOGINSKIPPRIORITY;
    s.authType = gInitVal.SYS_LOGINAUTHTYPE;
    s.apiAuth = gInitVal.NET_USEHTTPAPIAUTH;
    return s;
}

struct WebUser
{
    char name[16];
    char password[16];
    int priority;
};

// False for a slot that holds no user.
bool ReadWebUser(int slot, WebUser &u)
{
    // Zeroing first leaves no old password bytes behind. The forced terminator below cuts a
    // 16-byte name to 15 characters instead of letting it run on.
    std::memset(&u, 0, sizeof u);
    USERMAN_GetUserID(slot, u.name);
    u.name[sizeof u.name - 1] = '\0';
    // An empty name marks a slot with no user, so the password and priority are not read.
    if (!u.name[0])
        return false;
    USERMAN_GetUserPass(slot, u.password);
    u.password[sizeof u.password - 1] = '\0';
    u.priority = USERMAN_GetUserPriority(slot);
    return true;
}

// The users and groups files are colon- and blank-separated: a name with a colon,
// a blank or a control character would change other entries, so it is left out.
bool NameFitsAuthFiles(const char *name)
{
    // Bytes are read as unsigned, so values of 0x80 and above pass. Blank, every control byte, DEL
    // and colon fail; for example, "op 1" is left out and "admin" is kept.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        if (*p == ':' || *p <= 0x20 || *p == 0x7f)
            return false;
    return true;
}

FILE *OpenPrivate(const char *devicePath)
{
    // The create mode is masked by umask and does not change an existing file's mode. The fchmod
    // below therefore makes the file 0600 in every case, and O_TRUNC drops its old content.
    int fd = DEV_open(devicePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    fchmod(fd, 0600);
    FILE *f = fdopen(fd, "wb");
    // When fdopen fails, no FILE owns the descriptor, so it is closed here.
    if (!f)
        close(fd);
    return f;
}

// Runs once per server lifetime, after maConfigureServer. The server objects from the previous
// lifetime have been deleted, so every registration must be made again.
void RegisterForms()
{
    struct Form
    {
        const char *name;
        EGI_FORM_CALLBACK cb;
        // Left null for most forms, which then have no answer on the I/O thread.
        EGI_FORM_CALLBACK shortRun = nullptr; // what it answers on the web server's I/O thread
    };
    const Form forms[] = {
        {"/myEgi.egi", myegiapi},
        {"/httpapi/GetParam", httpapi, httpapiShort},
        {"/httpapi/SetParam", httpapi},
        {"/httpapi/SetState", httpapi},
        {"/httpapi/GetState", httpapi},
        {"/httpapx/GetParam", httpapi, httpapiShort},
        {"/httpapx/SetParam", httpapi},
        {"/httpapx/SetState", httpapi},
        {"/httpapx/GetState", httpapi},
        {"/httpapx/ctrl_if", httpapi},
        {"/httpapx/SerialPort", httpapi},
        {"/httpapx/SendAudio", httpapi},
        {"/httpapx/TestSystem", httpapi},
        {"/httpapx/SearchData", httpapi},
        {"/config.cfg", configapi},
        {"/httpparam", httpapi},
        {"/PSIA", psiaapi},
        {"/onvif", onvifapi},
        // The picture of the camera's one video channel (the snapshot URI of ONVIF).
        {"/capture/ch1.jpg", captureapi},
    };
    for (const auto &f : forms)
        if (f.cb)
            maDefineEgiForm(f.name, f.cb, f.shortRun);
    struct Function
    {
        const char *name;
        ESP_STRING_CFUNCTION fn;
    };
    const Function functions[] = {
        {"processUploadedFile", processUploadedFile},
        {"processConfigFile", processConfigFile},
        {"substitution", AW_substitution},
    };
    for (const auto &f : functions)
        if (f.fn)
            espDefineStringCFunction(nullptr, f.name, f.fn, nullptr);
    if (gExtraRegistrations)
        gExtraRegistrations();
}

// Writes one protected directory: auth type 0 gives basic, any other value gives digest, and only
// the named group is admitted.
void WriteDirectoryBlock(FILE *f, const WebSettings &s, const char *dir, const char *group)
{
    std::fprintf(
        f,
        "<Directory $DOCUMENT_ROOT/%s>\n\tAuthType %s\n\tAuthName \"%s\"\n\tRequire group %s\n</Directory>\n",
        dir, s.authType == 0 ? "basic" : "digest", aoRealm, group);
}
} // namespace

void WEBMAN_SetExtraRegistrations(void (*registrations)(void))
{
    gExtraRegistrations = registrations;
}

bool WEBMAN_SemaphoresReady(void)
{
    return gSemaphoresMade.load();
}

int WEBMAN_Lifetimes(void)
{
    return gLifetimes.load();
}

bool WEBMAN_ServerStarted(void)
{
    return gServerStarted.load();
}

// A nonzero auth type selects digest, matching the blocks in the generated configuration.
int WEBMAN_Authenticate(MaRequest *rq)
{
    return maAuthenticate(rq, ReadWebSettings().authType != 0, aoRealm);
}

void WEBMAN_Challenge(MaRequest *rq)
{
    maChallenge(rq, ReadWebSettings().authType != 0, aoRealm);
}

namespace
{
// The users and groups files are written by one caller at a time, each from the table as
// it is then, so the last write holds the newest table.
std::mutex gUserFilesMu;

// Replaces a file whole: readers see the old or the new content, never a part.
bool ReplacePrivateFile(const char *devicePath, const std::string &text)
{
    // The temporary file sits beside the target, so the rename replaces it in one step. On any
    // failure the temporary file is removed and the old file stays as it was.
    std::string temp = std::string(devicePath) + ".new";
    FILE *f = OpenPrivate(temp.c_str());
    if (!f)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The fclose result counts because buffered data is written out there, and a failure at that
    // point would leave a short file.
    ok = std::fclose(f) == 0 && ok;
    if (ok)
        ok = std::rename(DEV_Path(temp.c_str()).c_str(), DEV_Path(devicePath).c_str()) == 0;
    if (!ok)
        ::unlink(DEV_Path(temp.c_str()).c_str());
    return ok;
}

int WriteUserFiles()
{
    // The realm is rebuilt on every write, so a MAC change reaches both the digests and the auth
    // blocks.
    WebSettings s = ReadWebSettings();
    std::snprintf(aoRealm, sizeof aoRealm, "oM825_%02X%02X%02X%02X%02X%02X", s.mac[0], s.mac[1], s.mac[2],
                  s.mac[3], s.mac[4], s.mac[5]);

    std::string users;
    WebUser u;
    for (int slot = 0; slot < USERMAN_MAX_USER; ++slot)
    {
        if (!ReadWebUser(slot, u))
            continue;
        if (!NameFitsAuthFiles(u.name))
        {
            LOG_WARN("user slot %d: name not usable for web login, left out", slot);
            continue;
        }
        // The digest is MD5 of name:realm:password. The plain text copy is zeroed as soon as it is
        // hashed, and the maMD5 result is released with free.
        std::string text = std::string(u.name) + ":" + aoRealm + ":" + u.password;
        char *digest = maMD5(text.c_str());
        std::memset(text.data(), 0, text.size());
        if (!digest)
            continue;
        // Each line is "1: name: realm: digest", ended with CR LF.
        users += std::string("1: ") + u.name + ": " + aoRealm + ": " + digest + "\r\n";
        std::free(digest);
    }
    // Clears the last password read out of the local struct before the file is written.
    std::memset(&u, 0, sizeof u);
    if (!ReplacePrivateFile("/tmp/users.db", users))
    {
        std::printf("MakeUserFile :: fopen fail\n");
        return -1;
    }

    // AdminGroup always lists only admin. ManagerGroup takes priorities up to 1 and UserGroup up
    // to 3: a priority-0 user is in both groups, priority 2 only in UserGroup, priority 4 in
    // neither. A group with no members gets no line.
    std::string groups = "1: 0x01: AdminGroup: admin\r\n";
    for (int maxPriority : {1, 3})
    {
        std::string members;
        for (int slot = 0; slot < USERMAN_MAX_USER; ++slot)
            if (ReadWebUser(slot, u) && NameFitsAuthFiles(u.name) && u.priority <= maxPriority)
                members += std::string(u.name) + " ";
        if (!members.empty())
            groups += std::string("1: 0x01: ") + (maxPriority == 1 ? "ManagerGroup" : "UserGroup") + ": " + members +
                      "\r\n";
    }
    std::memset(&u, 0, sizeof u);
    if (!ReplacePrivateFile("/tmp/groups.db", groups))
    {
        std::printf("MakeUserFile :: fopen fail\n");
        return -1;
    }
    return 0;
}

// Every change of the user table: the files are made again and the running server takes
// them at once (no restart), before the change returns to whoever made it.
void UsersChanged()
{
    // Both the write and maReloadAuthFiles happen under gUserFilesMu, so two changes cannot
    // interleave their writes and reloads. Exceptions from building the strings are caught, so the
    // hook never throws into the user table's caller; failure is only logged.
    try
    {
        std::lock_guard<std::mutex> lk(gUserFilesMu);
        if (WriteUserFiles() == 0)
        {
            maReloadAuthFiles();
            return;
        }
    }
    catch (const std::exception &)
    {
    }
    LOG_ERR("web logins not updated: the users files could not be written");
}
} // namespace

// The entry point for callers outside the change hook, taking the same lock.
int MakeUserFile(void)
{
    std::lock_guard<std::mutex> lk(gUserFilesMu);
    return WriteUserFiles();
}

int MakeConfFile(void)
{
    // The configuration is still written when the user files fail. The user-file error is returned
    // afterwards, or -1 if the configuration itself cannot be opened.
    int rc = MakeUserFile();
    WebSettings s = ReadWebSettings();
    FILE *f = DEV_fopen("/tmp/appweb.conf", "wb");
    if (!f)
    {
        std::printf("MakeConfFile :: fopen fail\n");
        return -1;
    }
    std::fprintf(f,
                 "DocumentRoot \"%s\"\n"
                 "Listen %d\n"
                 "ThreadLimit 5\n"
                 "TypesConfig \"%s\"\n"
                 "LoadModulePath \"/usr/lib/appweb/modules\"\n"
                 "LoadModule auth \t\tlibauthModule\n"
                 "LoadModule dir \t\t\tlibdirModule\n"
                 "LoadModule egi \t\t\tlibegiModule\n"
                 "LoadModule esp \t\t\tlibespModule\n"
                 "LoadModule dir\t \t\tlibdirModule\n"
                 "LoadModule copy \t\tlibcopyModule\n"
                 "LoadModule upload \t\tlibuploadModule\n"
                 "\n"
                 "AddHandler authHandler\n"
                 "AddHandler dirHandler\n"
                 "AddHandler uploadHandler\n"
                 "AddHandler espHandler .html\n",
                 kDocRoot, s.httpPort, kMimeTypes);
    static const char *const egiSuffixes[] = {
        ".html",      ".egi",       "GetParam",   "httpparam",  "SetParam",   "GetState",   "SetState",
        "ctrl_if",    "SerialPort", "SendAudio",  "TestSystem", "SearchData", "ch0.jpg",    "ch0.mjpg",
        "ch0_1.mjpg", "ch0_2.mjpg", "ch0_3.mjpg", "ch1.jpg",    "ch1.mjpg",   "ch1_1.mjpg", "ch1_2.mjpg",
        "ch1_3.mjpg", "ch2.jpg",    "ch2.mjpg",   "ch3.jpg",    "ch3.mjpg",   "ch4.jpg",    "ch4.mjpg",
        "soap",       ".php",       ".sdp",       ".cfg",       ".m3u8",      ".ts"};
    for (const char *suffix : egiSuffixes)
        std::fprintf(f, "AddHandler egiHandler %s\n", suffix);
    std::fprintf(f, "\n"
                    "AddHandler copyHandler \n"
                    "\n"
                    "<Location /esp/>\n\tSetHandler espHandler\n</Location>\n\n"
                    "<Location /egi/>\n\tSetHandler egiHandler\n\tExtraPath on\n</Location>\n\n"
                    "<Location /goform/>\n\tSetHandler egiHandler\n\tExtraPath on\n</Location>\n\n"
                    "<Location /upload/>\n\tAddHandler uploadHandler\n\tFileUploadDir /data\n</Location>\n\n"
                    "Alias /doc/ \"../doc/\"\n"
                    "<Location /doc/>\n\tAddHandler copyHandler \n</Location>\n\n"
                    "Options Indexes\n"
                    "IndexOrder ascending name\n"
                    "IndexOptions FancyIndexing FoldersFirst\n"
                    "\n"
                    "EspErrors browser\n"
                    "KeepAlive off\n"
                    "KeepAliveTimeout 60\n"
                    "Timeout 60\n"
                    "MaxKeepAliveRequests 2000\n"
                    "SessionTimeout 1800\n"
                    "Group root\n"
                    "User root\n"
                    "DirectoryIndex index.html\n"
                    "LimitResponseBody 2097152\n"
                    "LimitScriptSize  524288\t\n"
                    "LimitRequestBody 73400320\n"
                    "LimitRequestFields 512\t\n"
                    "LimitRequestFieldSize 1048576\n"
                    "LimitRequestLine 65536\n"
                    "LimitUrl 60000\n"
                    "SendBufferSize 2097152\n"
                    "\n");
    std::fprintf(f,
                 "Listen %d\n"
                 "LoadModule ssl        libsslModule\n"
                 "LoadModule openSsl    libopenSslModule\n"
                 "LogLevel 2\n"
                 "\n"
                 "<VirtualHost *:%d>\n"
                 "\tDocumentRoot \"/var/web\"\n"
                 "\tSSLEngine on\n"
                 "\tSSLCipherSuite ALL:!ADH:!EXPORT56:!3DES:!DES:!RC4:!EXP:+HIGH:+eNULL\n"
                 "\tSSLProtocol TLSv1\n"
                 "\tSSLCertificateFile \"%s\"\n"
                 "\tSSLCertificateKeyFile \"%s\"\n"
                 "</VirtualHost>\n",
                 s.httpsPort, s.httpsPort, kCertFile, kKeyFile);
    std::fputs("AuthGroupFile /tmp/groups.db\nAuthUserFile /tmp/users.db\nAuthDigestQop auth\n", f);
    // With login skip off, every block is written. With skip on, priority 0 protects nothing;
    // priority 1 protects admin and upload; priority 3 adds manager. User pages stay open whenever
    // skip is on. The httpapi and capture blocks depend only on apiAuth.
    if (s.loginSkip == 0 || s.loginSkipPriority != 0)
    {
        WriteDirectoryBlock(f, s, "admin", "AdminGroup");
        // The upload location (configuration restore, firmware upgrade) is protected like the
        // administrator's pages that post to it.
        WriteDirectoryBlock(f, s, "upload", "AdminGroup");
    }
    if (s.loginSkip == 0 || s.loginSkipPriority > 1)
        WriteDirectoryBlock(f, s, "manager", "ManagerGroup");
    if (s.loginSkip == 0)
        for (const char *dir : {"user", "httpapx", "capturx", "config.cfg"})
            WriteDirectoryBlock(f, s, dir, "UserGroup");
    if (s.apiAuth != 0)
        for (const char *dir : {"httpapi", "capture"})
            WriteDirectoryBlock(f, s, dir, "UserGroup");
    std::fclose(f);
    return rc < 0 ? rc : 0;
}

void *appwebTestThreadFunction(void *)
{
    // Each pass of the loop is one server lifetime. It builds the runtime, regenerates the files,
    // configures, registers and serves, then tears everything down once the event loop ends, for
    // example after appwebRestart, and starts again.
    std::printf("appwebTestThreadFunction :: Thread process: %d\n", static_cast<int>(getpid()));
    for (;;)
    {
        // A restart asked for from here on is one this lifetime has not yet seen
        // (the files below are made after this point).
        WebServerRestart = 0;
        gLifetimes.fetch_add(1);
        mprCreateMpr("ZVRWebServer");
        mprStartMpr(0);
        MaHttp *http = maCreateHttp();
        MaServer *server = maCreateServer(http, "default", ".");
        mprEspInit();
        mprEgiInit();
        mprCopyInit();
        mprDirInit();
        mprUploadInit();
        mprAuthInit();
        mprSslInit();
        mprOpenSslInit();
        // The clock is installed before the configuration is read or any request is served.
        maInstallUtcClock(QX_ETC_RTC_UtcNow);
        // The files are made anew each lifetime, so changed ports, auth settings and users take
        // effect after a restart. The certificate is ensured before maConfigureServer reads its
        // path.
        MakeConfFile();
        WEBMAN_EnsureCertificate();
        // A configure or start failure is only printed. The loop still serves events and then
        // starts another lifetime.
        if (maConfigureServer(server, "/tmp/appweb.conf") < 0)
            std::fprintf(stderr, "Can't configure the server. Error on line %d\n",
                         maGetConfigErrorLine(server));
        RegisterForms();
        if (maStartServers(http) < 0)
            std::fprintf(stderr, "Can't start the server\n");
        mprServiceEvents(0, -1);
        maStopServers(http);
        maDeleteServer(server);
        sleep(1);
        maDeleteHttp(http);
        sleep(1);
        mprStopMpr();
        sleep(1);
        mprDeleteMpr();
    }
    return nullptr;
}

// Always returns 0, whether the thread was created, already ran or failed to start.
int appwebTest(void)
{
    // One server thread serves the ports: a second one would find them taken and
    // leave the first one's state to be torn down under it.
    if (gServerStarted.exchange(true))
    {
        LOG_WARN("appwebTest: the web server runs already");
        return 0;
    }
    pthread_attr_t attr;
    // Each failure path clears gServerStarted, so a later call can try again.
    if (pthread_attr_init(&attr) != 0)
    {
        std::perror("Attribute creation failed");
        gServerStarted = false;
        return 0;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
    {
        std::perror("Setting detached attribute failed");
        pthread_attr_destroy(&attr);
        gServerStarted = false;
        return 0;
    }
    pthread_t thread;
    if (pthread_create(&thread, &attr, appwebTestThreadFunction, nullptr) != 0)
    {
        std::perror("ICTmainThread creation failed");
        gServerStarted = false;
    }
    else
        pthread_setname_np(thread, "appwebTest");
    pthread_attr_destroy(&attr);
    return 0;
}

int WEBMAN_Initialization(void)
{
    std::lock_guard<std::mutex> lk(gInitMu);
    // Only the first call sets the user hook, semaphores and snapshot callback. Later calls only
    // reach appwebTest, which returns at once while the thread runs. The result is always 1.
    if (!gSemaphoresMade)
    {
        USERMAN_SetChangeHook(UsersChanged);
        sem_init(&semaWebManPost, 0, 1);
        sem_init(&semaCap, 0, 1);
        sem_init(&semaPSIA, 0, 1);
        gSemaphoresMade = true;
        QX_VIO_RegistSnapShotCallback(WEBMAN_Capture);
    }
    appwebTest();
    return 1;
}

int WEBMAN_Termination(void)
{
    return 1;
}

int appwebRestart(void)
{
    std::printf("appwebRestart\n");
    std::fflush(stdout);
    // The flag is set before the loop is ended, so code reading it while this lifetime winds down
    // sees that a restart was asked for. The next pass of the server loop clears it.
    WebServerRestart = 1;
    mprTerminate(1);
    return 0;
}
