// Embedded web server of the camera: the function API that the web-server
// integration calls. Requests are parsed by Boost.Beast, sockets and TLS are
// Boost.Asio with OpenSSL; configuration, authentication, forms, page scripts,
// uploads and files are ours.
//
// Threads: two I/O threads accept, read and write every connection
// asynchronously (TLS hand-shake, request header and body, replies, kept-alive
// connections waiting for their next request). "ThreadLimit" request workers run
// the handlers (forms, page scripts, file opening) of requests that have been
// read completely; at most 64 such requests wait for a worker, past that they
// are answered 503. At most 256 connections are open: a new one past that closes
// the oldest connection still waiting for its request header, or is answered
// 503 when there is none. Time-outs: 10 s from the connection (or from the first
// byte of a kept-alive connection's next request) to the whole header;
// "Timeout" seconds without progress while reading a body or writing a reply;
// "KeepAliveTimeout" seconds idle between requests ("KeepAlive on" only).
//
// Bodies: a request body kept in memory is bounded by the URI's limit (see
// maInstallBodyLimit), refused with 413 before it is read when its Content-Length
// is larger, or as soon as a chunked body passes it; and all bodies a server holds
// in memory at once share a budget of 32 MiB: a body that would pass it is
// answered 503. Bodies are read only after the credentials of a protected area
// have been checked.
//
// Failed Basic and Digest logins slow their peer address down (LOGIN_Throttle):
// while it is held off, a request with credentials is answered 429 with
// Retry-After, without checking them.
//
// Life cycle of one server lifetime (all calls from one thread except
// mprTerminate and the request functions):
//   mprCreateMpr, mprStartMpr, maCreateHttp, maCreateServer, module inits,
//   maConfigureServer, form/function registrations, maStartServers,
//   mprServiceEvents (until mprTerminate), maStopServers, maDeleteServer,
//   maDeleteHttp, mprStopMpr, mprDeleteMpr.
#pragma once
#include <cstddef>
#include <ctime>
#include <string>

class MaHttp;
class MaServer;
class MaRequest;
class MaStream;

// Request flags (maGetFlags / maSetFlags).
constexpr int MPR_HTTP_POST_REQUEST = 1 << 3;
constexpr int MPR_HTTP_OWN_REPLY = 1 << 13;      // the handler writes status line and headers itself
constexpr int MPR_HTTP_FLUSHED_OUTPUT = 1 << 15; // output flushed, request still running
constexpr int MPR_HTTP_DELETE_REQUEST = 1 << 18;
constexpr int MPR_HTTP_GET_REQUEST = 1 << 19;
constexpr int MPR_HTTP_HEAD_REQUEST = 1 << 20;
constexpr int MPR_HTTP_OPTIONS_REQUEST = 1 << 21;
constexpr int MPR_HTTP_PUT_REQUEST = 1 << 22;

// ---- runtime ---------------------------------------------------------------
int mprCreateMpr(const char *appName);
int mprStartMpr(int flags);
void mprStopMpr();
void mprDeleteMpr();
// Serves events until mprTerminate is called. Returns 0.
int mprServiceEvents(int loopOnce, int maxTimeoutMs);
// Ends mprServiceEvents of the current lifetime; safe from any thread,
// also from a request that is being served.
void mprTerminate(int graceful);

// ---- server objects --------------------------------------------------------
MaHttp *maCreateHttp();
void maDeleteHttp(MaHttp *http);
MaServer *maCreateServer(MaHttp *http, const char *name, const char *serverRoot);
void maDeleteServer(MaServer *server);
// Reads a configuration file (device path). 0, or -1 with maGetConfigErrorLine set.
int maConfigureServer(MaServer *server, const char *configFile);
int maGetConfigErrorLine(MaServer *server);
// Opens the listeners and the request pool. 0, or -1 when no listener could be opened.
int maStartServers(MaHttp *http);
int maStopServers(MaHttp *http);

// Handler and module initialisations. The authentication filter, the form
// handler and the upload handler are initialised by the camera's web layer
// (web/), which brings its changed behaviour with it.
int mprEspInit();
int mprCopyInit();
int mprDirInit();
int mprSslInit();
int mprOpenSslInit();
int mprEgiInit();
int mprAuthInit();
int mprUploadInit();

// ---- forms -----------------------------------------------------------------
// A form enters itself into the form table under its name when constructed;
// the table owns it until the server runtime is deleted.
class MaEgiForm
{
  public:
    explicit MaEgiForm(const char *formName);
    virtual ~MaEgiForm();
    virtual void run(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData,
                     int postLen) = 0;
    // The same on the connection's I/O thread, without handing the request to a worker: only for
    // an answer that never waits (no lock another request may hold for long, no slow work), since
    // the other connections of that thread wait meanwhile. False, with nothing done, when the
    // request has to run on a worker instead (the default).
    virtual bool runShort(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData, int postLen)
    {
        return false;
    }
    const char *getName() const { return name.c_str(); }

  private:
    std::string name;
};

// ---- page scripts ------------------------------------------------------------
// A page-script call gets a handle of the page being generated.
typedef int (*MaEspStringCFunction)(int eid, int argc, char **argv);
int espDefineStringCFunction(void *script, const char *name, MaEspStringCFunction fn, void *thisPtr);
int espWriteString(int eid, const char *text);
MaRequest *espGetRequestHandle(int eid);

// ---- requests ----------------------------------------------------------------
int maWrite(MaRequest *rq, const char *buf, int size);
int maWriteStr(MaRequest *rq, const char *text);
int maWriteFmt(MaRequest *rq, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void maSetHeader(MaRequest *rq, const char *line, int allowMultiple);
void maSetResponseCode(MaRequest *rq, int code);
void maRedirect(MaRequest *rq, int code, const char *location);
const char *maGetUserName(MaRequest *rq);
int maGetFlags(MaRequest *rq);
int maSetFlags(MaRequest *rq, int orFlags, int andFlags);
// Request header by name (case-insensitive), null when absent.
const char *maGetHeader(MaRequest *rq, const char *name);
// Request and upload variables ("UPLOAD_DIR", form fields, "FILE_FILENAME_<field>" ...).
const char *maGetVar(MaRequest *rq, const char *name, const char *defaultValue);
// Peer address as text ("::ffff:127.0.0.1" for IPv4 peers of the dual-stack listener).
const char *maGetPeerAddress(MaRequest *rq);
const char *maGetUri(MaRequest *rq);
// Name of the handler serving the request ("egiHandler", "espHandler", ...).
const char *maGetHandlerName(MaRequest *rq);
// Authorization details (what follows the scheme), null when absent.
const char *maGetAuthDetails(MaRequest *rq);
// Checks the request's credentials like a protected directory of any valid
// user would (Digest when digest is non-zero, else Basic, in the given realm),
// for handlers of URIs that no directory protects. 0: maGetUserName names the
// user; -1: the reply has been prepared (401 with a challenge, or 400).
int maAuthenticate(MaRequest *rq, int digest, const char *realm);
// Prepares the reply a protected directory gives a user it does not admit:
// 401 with a challenge of that scheme and realm.
void maChallenge(MaRequest *rq, int digest, const char *realm);
// Sends what is buffered now (headers included); with finish the request's reply ends there.
int maFlushOutput(MaRequest *rq, bool finish);

// ---- long replies ------------------------------------------------------------
// A handler whose reply runs long (a multipart picture stream, an event stream)
// must not keep its request worker. It hands the reply to a stream and returns:
//
//   MaStream *s = maStartStream(rq);        // inside the handler
//   ... return;                             // the worker is free again
//   // later, from any thread (e.g. the thread that produces pictures):
//   if (maStreamWrite(s, part, len) < 0)    // < 0: the peer is gone
//       maStreamClose(s);                   // always exactly once
//
// maStartStream sends the status line and the headers set so far (no
// Content-Length; the connection closes at the end), or, with
// MPR_HTTP_OWN_REPLY, what the handler has written so far. The I/O threads
// write the queued pieces in order. maStreamWrite never blocks: it returns len
// when the piece is queued, 0 when more than 4 MiB are waiting for a slow peer
// (the piece is not queued; a picture stream skips that picture), and -1 once
// the connection has failed, timed out or the server stops. maStreamClose ends
// the reply after what is queued and releases the handle. maStartStream returns
// null when the reply has already been sent or cannot be streamed.
MaStream *maStartStream(MaRequest *rq);
int maStreamWrite(MaStream *stream, const void *data, size_t len);
void maStreamClose(MaStream *stream);

// Upload state of the request (used by the upload handler's hooks).
int maGetUploadMode(MaRequest *rq);
void maSetUploadMode(MaRequest *rq, int mode); // also restarts the count below
// Bytes of the current file part that the upload hooks have dropped so far.
int maGetUploadDropped(MaRequest *rq);
void maSetUploadDropped(MaRequest *rq, int count);

// ---- hooks for the camera's changes --------------------------------------------
// Authentication filter: return true to serve the request without a credential check.
typedef bool (*MaAuthSkipHook)(MaRequest *rq);
// Form handler: claims URIs beyond the configured suffixes; and maps a URI to its form name.
typedef bool (*MaEgiMatchHook)(const char *uri);
typedef std::string (*MaEgiFormNameHook)(const char *uri);
// Upload handler: a file part's header (before its temporary file exists), and its data
// (the hook may drop bytes at the front by advancing *data and shrinking *len).
typedef void (*MaUploadHeaderHook)(MaRequest *rq, const char *fieldName);
typedef void (*MaUploadDataHook)(MaRequest *rq, const char **data, size_t *len);

// Most bytes of a request body that the server keeps in memory for the URI (decoded path);
// 0 takes the configured LimitRequestBody. Multipart bodies that the upload handler
// streams into files are bounded by LimitRequestBody alone.
typedef size_t (*MaBodyLimitHook)(const char *uri);

// The device's UTC time in seconds, for the Date field of replies (HTTP dates are
// GMT). Without it the server takes the device clock (sysclock.h) as UTC.
typedef time_t (*MaUtcClockHook)();

int maInstallAuthHandler(MaAuthSkipHook skip);
int maInstallUtcClock(MaUtcClockHook clock);
int maInstallBodyLimit(MaBodyLimitHook limit);
int maInstallEgiHandler(MaEgiMatchHook match, MaEgiFormNameHook formName);
int maInstallUploadHandler(MaUploadHeaderHook header, MaUploadDataHook data);

// Reads the users and groups files of every configured server again and puts them in
// place at once: requests checked after the call returns see the new users, the server
// keeps running. 0.
int maReloadAuthFiles();

// Form table lookup (form handler); null when no form has the name.
MaEgiForm *maLookupEgiForm(const char *name);
