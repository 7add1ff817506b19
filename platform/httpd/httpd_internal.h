// Inside of the embedded web server: configuration model, runtime, requests.
#pragma once
#include "httpd.h"
#include "login_throttle.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace httpd
{

// ---- configuration ----------------------------------------------------------
struct AuthRule
{
    enum Type
    {
        None,
        Basic,
        Digest
    } type = None;
    std::string realm;
    std::vector<std::string> groups;
    std::vector<std::string> users;
    bool validUser = false;
    bool required() const { return type != None && (validUser || !groups.empty() || !users.empty()); }
};

struct Location
{
    std::string prefix;     // URI prefix ("/upload/")
    std::string setHandler; // exclusive handler, "" for none
    std::vector<std::string> handlers;
    bool extraPath = false;
    std::string uploadDir; // device path
    bool indexes = false;  // "Options Indexes" inside the block
    AuthRule auth;
};

// A protected area, by URI prefix (from <Directory> below the document root or <Location>).
struct Protection
{
    std::string uriPrefix;
    AuthRule auth;
};

struct Alias
{
    std::string prefix; // URI prefix
    std::string target; // folder (device path, or relative to the server root)
};

struct HandlerMap
{
    std::string name;
    std::string ext; // "" for every request
};

struct Host
{
    std::string name;
    int port = 0; // virtual host port, 0 for the default host
    std::string docRoot;
    bool ssl = false;
    std::string cipherSuite;
    std::string certFile, keyFile;
    std::vector<Location> locations;
    std::vector<Alias> aliases;
};

struct Limits
{
    size_t responseBody = 2 * 1024 * 1024;
    size_t scriptSize = 512 * 1024;
    size_t requestBody = 64 * 1024 * 1024;
    size_t requestFields = 512;
    size_t requestFieldSize = 1024 * 1024;
    size_t requestLine = 64 * 1024;
    size_t url = 60000;
    size_t sendBuffer = 2 * 1024 * 1024;
};

struct Listen
{
    std::string address; // "" for every address
    int port = 0;
};

struct UserEntry
{
    bool enabled = false;
    std::string realm;
    std::string ha1;
};

// The users and groups of the authentication files.
struct AuthTable
{
    std::map<std::string, UserEntry> users;              // name -> entry
    std::map<std::string, std::set<std::string>> groups; // group -> members (enabled groups)
};

// The table a server checks logins against: replaced whole when the files are read
// again, while requests are being checked; a check works on the table it took.
class AuthStore
{
  public:
    std::shared_ptr<const AuthTable> get() const
    {
        std::lock_guard<std::mutex> lk(mu);
        return table;
    }
    void set(std::shared_ptr<const AuthTable> t)
    {
        std::lock_guard<std::mutex> lk(mu);
        table.swap(t);
    }

  private:
    mutable std::mutex mu;
    std::shared_ptr<const AuthTable> table = std::make_shared<AuthTable>();
};

struct Config
{
    std::string serverRoot;
    std::vector<Host> hosts; // [0] is the default host
    std::vector<Listen> listens;
    std::vector<HandlerMap> handlers;
    std::vector<Protection> protections;
    std::map<std::string, std::string> mimeTypes; // extension without dot -> type
    std::vector<std::string> directoryIndex;
    bool indexes = false; // "Options Indexes" outside any block
    bool indexAscending = true;
    bool foldersFirst = false;
    bool espErrorsBrowser = false;
    int threadLimit = 10;
    int timeout = 60;          // body read and reply write inactivity, seconds
    int headerTimeout = 10;    // from accept (or the first byte of a kept-alive request) to the full header
    bool keepAlive = true;
    int keepAliveTimeout = 60; // idle wait for the next request on a kept-alive connection
    int maxKeepAliveRequests = 100;
    Limits limits;
    std::string authUserFile, authGroupFile;
    std::string digestQop = "auth";
    // Loaded at configuration time, read again by maReloadAuthFiles.
    std::shared_ptr<AuthStore> auth = std::make_shared<AuthStore>();
};

// ---- runtime ------------------------------------------------------------------
struct Hooks
{
    bool authLoaded = false, egiLoaded = false, uploadLoaded = false;
    bool espLoaded = false, copyLoaded = false, dirLoaded = false, sslLoaded = false, openSslLoaded = false;
    MaAuthSkipHook authSkip = nullptr;
    MaEgiMatchHook egiMatch = nullptr;
    MaEgiFormNameHook egiFormName = nullptr;
    MaUploadHeaderHook uploadHeader = nullptr;
    MaUploadDataHook uploadData = nullptr;
    MaBodyLimitHook bodyLimit = nullptr;
    MaUtcClockHook utcClock = nullptr;
};

Hooks &hooks();
bool moduleLoaded(const std::string &module);

// ---- requests -------------------------------------------------------------------
struct UploadFile
{
    std::string field;
    std::string clientFilename;
    std::string filename; // device path of the temporary file
    std::string contentType;
    uint64_t size = 0;
    int fd = -1;
};

class Transport
{
  public:
    virtual ~Transport() = default;
    // Queues bytes for the peer; waits while much is queued. False once the connection failed or a
    // write timed out.
    virtual bool write(const void *data, size_t len) = 0;
    // Queues the last bytes of a reply without waiting.
    virtual bool queue(std::string data) = 0;
    // Sends len bytes of an open file after what is queued; takes the descriptor.
    virtual void sendFile(int fd, long long len) = 0;
    // Hands the rest of the reply to a stream (see maStartStream); null when not possible.
    virtual MaStream *startStream() = 0;
    // Sends what is queued now, without waiting for the reply's end.
    virtual void flush() = 0;
};

// A handler's reply is collected and goes out in one write with its header up to this size;
// past it, what has been written goes out in pieces of this size as the handler writes (a slow
// peer then slows the handler down).
constexpr size_t kReplyCoalesceMax = 256 * 1024;

// An open file of the document folders: its descriptor, its metadata when it was opened and, for
// a small file that had not changed for a while, its bytes.
struct OpenFile
{
    OpenFile() = default;
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    ~OpenFile();
    int fd = -1;
    struct stat st
    {
    };
    std::string type;        // MIME type
    bool haveContent = false;
    std::string content;     // the file's bytes when haveContent
};

// Open static files of one server, by host path, while they are unchanged. A request stats the
// path (it does so anyway to choose its handler); a file whose path names another file now, or
// whose size, modification or change time differ, is opened anew. Bytes are kept only for files
// that had not changed for kFileSettleSeconds: a file rewritten in place within one tick of the
// file system's clock keeps its times, so recent files are read on every request.
class FileCache
{
  public:
    static constexpr size_t kEntriesMax = 128;
    static constexpr size_t kContentMax = 64 * 1024;        // bytes kept of one file
    static constexpr size_t kBytesMax = 4 * 1024 * 1024;    // bytes kept of all files
    static constexpr long kFileSettleSeconds = 2;
    // The regular file at path as st (a stat of that path) describes it; null when it cannot be opened.
    std::shared_ptr<const OpenFile> open(const Config &cfg, const std::string &path, const struct stat &st);
    size_t size() const;

  private:
    struct Entry
    {
        std::shared_ptr<const OpenFile> file;
        mutable std::atomic<uint64_t> lastUse{0};
    };
    // Shared for a look-up (the I/O threads look up at once), exclusive to change the entries.
    mutable std::shared_mutex mu;
    std::map<std::string, Entry> entries;
    size_t bytes = 0;
    std::atomic<uint64_t> uses{0};
};

// Most bytes a request's header (request line and fields) may take: the parser keeps a
// field in at most 65,533 bytes, so no field can reach that.
constexpr size_t kHeaderBytesMax = 60 * 1024;

} // namespace httpd

class MaRequest
{
  public:
    // Request as received.
    std::string method;
    std::string target;  // as sent
    std::string rawPath; // target without the query
    std::string path;    // decoded, normalised
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string peer;
    std::string body;
    int flags = 0;
    const httpd::Config *config = nullptr;
    const httpd::Host *host = nullptr;
    const httpd::Location *location = nullptr;
    std::string handler;
    std::string user; // authenticated user
    bool authenticated = false;
    std::map<std::string, std::string> vars;
    std::vector<httpd::UploadFile> uploads;
    int uploadMode = 0;
    int uploadDropped = 0;
    std::shared_ptr<void> bodyHold; // the share of the servers' body budget that body holds

    // Reply.
    int status = 200;
    std::string contentType = "text/html";
    std::vector<std::string> replyHeaders;
    bool noCache = false;
    std::string output;
    bool headersSent = false;
    bool finished = false;
    bool keepAlive = false; // the connection may carry another request after this reply
    bool streamed = false;  // the reply was handed to a stream
    bool writeFailed = false;
    httpd::Transport *transport = nullptr;

    const char *header(const char *name) const;
    bool sendRaw(const void *data, size_t len); // waits while much is queued
    bool queueRaw(std::string data);            // never waits
    void sendHeaders(long long contentLength);
    // Status line and header fields of the reply (-1: no length, the connection ends the reply);
    // marks them sent.
    std::string headerText(long long contentLength);
    void finish();
    void error(int code, const std::string &text);
};

namespace httpd
{
const char *statusText(int code);
std::string htmlEscape(const std::string &s);
std::string md5Hex(const std::string &s);
// Text of peer input fit for a log line: printable characters only, at most 64.
std::string printable(const std::string &s, size_t max = 64);
// Host path of a configuration path: absolute ones are device paths; relative ones are taken
// from the server root (a device path, "." being the device root) and never leave the device root.
std::string mapDevicePath(const std::string &path, const std::string &serverRoot);

// Request reading (httpd_request.cpp), shared by the connections and the fuzz target.
int methodFlag(const std::string &method);
// Percent-decodes and normalises a path; false for a path that is not acceptable (a NUL or
// backslash, a bad escape, invalid or overlong UTF-8, a step above the root).
bool normalisePath(const std::string &raw, std::string &out);
// True when s is well-formed UTF-8 (shortest forms only, no surrogates, at most U+10FFFF).
bool validUtf8(const std::string &s);
void parseVars(std::map<std::string, std::string> &vars, const std::string &text);
// Boundary of a multipart Content-Type, "" when missing or unusable.
std::string boundaryOf(const char *contentType);
// Takes the request line and header fields into rq; 0, or the status to answer (400, 405, 414).
int takeRequestHead(MaRequest &rq, const std::string &method, const std::string &target,
                    std::vector<std::pair<std::string, std::string>> fields);
// Basic credentials: false when the details are not base64 of "user:password", or when
// either holds a NUL or another control character.
bool parseBasic(const std::string &details, std::string &user, std::string &password);
// Name=value list of a Digest header; false when malformed.
bool parseDigest(const std::string &s, std::map<std::string, std::string> &out);

// Configuration file reading (httpd_config.cpp).
int parseConfig(Config &cfg, const std::string &file, int &errorLine, std::string &errorText);
void loadAuthFiles(Config &cfg);

MaEspStringCFunction lookupEspFunction(const std::string &name);

// Authentication (httpd_auth.cpp): 0 pass, otherwise the reply has been prepared.
int checkAuth(MaRequest &rq, const AuthRule &rule);
// The web server's slow-down of failed Basic and Digest logins, per peer address.
LOGIN_Throttle &loginThrottle();
const AuthRule *protectionFor(const Config &cfg, const MaRequest &rq);

// Handlers.
bool runEsp(MaRequest &rq, const std::string &file);
void runCopy(MaRequest &rq, const std::string &file);
void runDir(MaRequest &rq, const std::string &folder);
void runEgi(MaRequest &rq);
// Runs the request's form on the calling I/O thread when the form offers to answer without
// waiting (MaEgiForm::runShort); false, with nothing done, when it must run on a worker.
bool runEgiHere(MaRequest &rq);
std::string mimeTypeFor(const Config &cfg, const std::string &file);

// Multipart upload parser (httpd_upload.cpp).
class MultipartParser
{
  public:
    MultipartParser(MaRequest &rq, std::string boundary, std::string uploadDir);
    ~MultipartParser();
    // false after an error reply has been prepared.
    bool feed(const char *data, size_t len);
    bool finish();

  private:
    bool onPartHeaders(const std::string &headers);
    bool onData(const char *data, size_t len);
    bool onPartEnd();
    MaRequest &rq;
    std::string delimiter; // "\r\n--boundary"
    std::string uploadDir;
    std::string pending;
    enum State
    {
        Preamble,
        Headers,
        Data,
        AfterBoundary,
        Done,
        Failed
    } state = Preamble;
    int current = -1; // index into rq.uploads, -1 for a plain field
    std::string fieldName;
    std::string fieldValue;
};
void removeUploads(MaRequest &rq);

} // namespace httpd
