// Inside of the embedded web server: configuration model, runtime, requests.
#pragma once
#include "httpd.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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

struct Config
{
    std::string serverRoot;
    std::vector<Host> hosts; // [0] is the default host
    std::vector<Listen> listens;
    std::vector<HandlerMap> handlers;
    std::vector<Protection> protections;
    std::map<std::string, std::string> mimeTypes; // extension without dot -> type
    std::vector<std::string> directoryIndex;
    bool indexes = false;
    bool indexAscending = true;
    bool foldersFirst = false;
    bool espErrorsBrowser = false;
    int threadLimit = 10;
    int timeout = 60;
    Limits limits;
    std::string authUserFile, authGroupFile;
    std::string digestQop = "auth";
    // Loaded at configuration time.
    std::map<std::string, UserEntry> users;              // name -> entry
    std::map<std::string, std::set<std::string>> groups; // group -> members (enabled groups)
    bool usersLoaded = false;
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
    // Writes all bytes; false on a failed or timed-out write.
    virtual bool write(const void *data, size_t len) = 0;
};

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

    // Reply.
    int status = 200;
    std::string contentType = "text/html";
    std::vector<std::string> replyHeaders;
    bool noCache = false;
    std::string output;
    bool headersSent = false;
    bool finished = false;
    bool writeFailed = false;
    httpd::Transport *transport = nullptr;

    const char *header(const char *name) const;
    bool sendRaw(const void *data, size_t len);
    void sendHeaders(long long contentLength);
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
std::string mapDevicePath(const std::string &path, const std::string &serverRoot);

// Configuration file reading (httpd_config.cpp).
int parseConfig(Config &cfg, const std::string &file, int &errorLine, std::string &errorText);
void loadAuthFiles(Config &cfg);

MaEspStringCFunction lookupEspFunction(const std::string &name);

// Authentication (httpd_auth.cpp): 0 pass, otherwise the reply has been prepared.
int checkAuth(MaRequest &rq, const AuthRule &rule);
const AuthRule *protectionFor(const Config &cfg, const MaRequest &rq);

// Handlers.
bool runEsp(MaRequest &rq, const std::string &file);
void runCopy(MaRequest &rq, const std::string &file);
void runDir(MaRequest &rq, const std::string &folder);
void runEgi(MaRequest &rq);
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
