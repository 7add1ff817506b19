// Runtime, server objects, listeners, the request pool and the request cycle.
#include "asio_include.h"
#include "httpd_internal.h"

#include "devroot.h"
#include "hexdigit.h"
#include "qx_log.h"
#include "sysclock.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// ---------------------------------------------------------------------------------
// Runtime: one per server lifetime.
namespace httpd
{
namespace
{
struct Runtime
{
    std::string name;
    net::io_context service;
    std::atomic<bool> terminated{false};
    bool started = false;
    Hooks hooks;
};

std::mutex gRuntimeMu;
std::shared_ptr<Runtime> gRuntime;

std::mutex gTablesMu;
std::map<std::string, std::unique_ptr<MaEgiForm>> gForms;
std::map<std::string, MaEspStringCFunction> gEspFunctions;

std::shared_ptr<Runtime> runtime()
{
    std::lock_guard<std::mutex> lk(gRuntimeMu);
    return gRuntime;
}

void clearTables()
{
    std::map<std::string, std::unique_ptr<MaEgiForm>> forms;
    {
        std::lock_guard<std::mutex> lk(gTablesMu);
        forms.swap(gForms);
        gEspFunctions.clear();
    }
}
} // namespace

Hooks &hooks()
{
    static Hooks none;
    auto rt = runtime();
    return rt ? rt->hooks : none;
}

bool moduleLoaded(const std::string &m)
{
    const Hooks &h = hooks();
    if (m == "auth")
        return h.authLoaded;
    if (m == "egi")
        return h.egiLoaded;
    if (m == "upload")
        return h.uploadLoaded;
    if (m == "esp")
        return h.espLoaded;
    if (m == "copy")
        return h.copyLoaded;
    if (m == "dir")
        return h.dirLoaded;
    if (m == "ssl")
        return h.sslLoaded;
    if (m == "openSsl")
        return h.openSslLoaded;
    return false;
}

MaEspStringCFunction lookupEspFunction(const std::string &name)
{
    std::lock_guard<std::mutex> lk(gTablesMu);
    auto it = gEspFunctions.find(name);
    return it == gEspFunctions.end() ? nullptr : it->second;
}

std::string printable(const std::string &s, size_t max)
{
    std::string out;
    for (char c : s.substr(0, max))
        out += (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) ? c : '?';
    if (s.size() > max)
        out += "...";
    return out;
}

std::string htmlEscape(const std::string &s)
{
    std::string out;
    for (char c : s)
    {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

const char *statusText(int code)
{
    switch (code)
    {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Moved Temporarily";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request-URI Too Large";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}
} // namespace httpd

using namespace httpd;

// ---------------------------------------------------------------------------------
// Forms and page-script functions.
MaEgiForm::MaEgiForm(const char *formName) : name(formName ? formName : "")
{
    std::lock_guard<std::mutex> lk(gTablesMu);
    gForms[name].reset(this);
}

MaEgiForm::~MaEgiForm() = default;

MaEgiForm *maLookupEgiForm(const char *name)
{
    std::lock_guard<std::mutex> lk(gTablesMu);
    auto it = gForms.find(name ? name : "");
    return it == gForms.end() ? nullptr : it->second.get();
}

int espDefineStringCFunction(void *script, const char *name, MaEspStringCFunction fn, void *thisPtr)
{
    if (!name || !fn)
        return -1;
    std::lock_guard<std::mutex> lk(gTablesMu);
    gEspFunctions[name] = fn;
    return 0;
}

// ---------------------------------------------------------------------------------
// Runtime calls.
int mprCreateMpr(const char *appName)
{
    auto rt = std::make_shared<Runtime>();
    rt->name = appName ? appName : "";
    clearTables();
    std::lock_guard<std::mutex> lk(gRuntimeMu);
    gRuntime = rt;
    return 0;
}

int mprStartMpr(int)
{
    auto rt = runtime();
    if (!rt)
        return -1;
    rt->started = true;
    return 0;
}

void mprStopMpr()
{
    if (auto rt = runtime())
        rt->started = false;
}

void mprDeleteMpr()
{
    std::shared_ptr<Runtime> rt;
    {
        std::lock_guard<std::mutex> lk(gRuntimeMu);
        rt.swap(gRuntime);
    }
    clearTables();
}

int mprServiceEvents(int loopOnce, int maxTimeoutMs)
{
    auto rt = runtime();
    if (!rt)
        return -1;
    auto guard = net::make_work_guard(rt->service);
    while (!rt->terminated)
    {
        rt->service.run_for(std::chrono::milliseconds(maxTimeoutMs < 0 ? 1000 : std::max(maxTimeoutMs, 1)));
        if (rt->service.stopped() && !rt->terminated)
            rt->service.restart();
        if (loopOnce)
            break;
    }
    return 0;
}

void mprTerminate(int)
{
    auto rt = runtime();
    if (!rt)
        return;
    rt->terminated = true;
    rt->service.stop();
}

int mprEspInit()
{
    hooks().espLoaded = runtime() != nullptr;
    return runtime() ? 0 : -1;
}
int mprCopyInit()
{
    hooks().copyLoaded = runtime() != nullptr;
    return runtime() ? 0 : -1;
}
int mprDirInit()
{
    hooks().dirLoaded = runtime() != nullptr;
    return runtime() ? 0 : -1;
}
int mprSslInit()
{
    hooks().sslLoaded = runtime() != nullptr;
    return runtime() ? 0 : -1;
}
int mprOpenSslInit()
{
    hooks().openSslLoaded = runtime() != nullptr;
    return runtime() ? 0 : -1;
}

int maInstallAuthHandler(MaAuthSkipHook skip)
{
    if (!runtime())
        return -1;
    hooks().authLoaded = true;
    hooks().authSkip = skip;
    return 0;
}

int maInstallEgiHandler(MaEgiMatchHook match, MaEgiFormNameHook formName)
{
    if (!runtime())
        return -1;
    hooks().egiLoaded = true;
    hooks().egiMatch = match;
    hooks().egiFormName = formName;
    return 0;
}

int maInstallUploadHandler(MaUploadHeaderHook header, MaUploadDataHook data)
{
    if (!runtime())
        return -1;
    hooks().uploadLoaded = true;
    hooks().uploadHeader = header;
    hooks().uploadData = data;
    return 0;
}

// ---------------------------------------------------------------------------------
// Connections.
namespace httpd
{
namespace
{
using Parser = http::request_parser<http::buffer_body>;

class ConnTransport : public Transport
{
  public:
    virtual error_code readHeader(Parser &p) = 0;
    virtual error_code readSome(Parser &p) = 0;
    virtual void shutdown() = 0;
};

template <class Stream> class StreamTransport : public ConnTransport
{
  public:
    StreamTransport(net::io_context &ioc, Stream &stream, int timeout)
        : ioc(ioc), stream(stream), timeout(timeout)
    {
    }

    template <class Init> error_code wait(Init &&init)
    {
        error_code result;
        bool done = false;
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(timeout));
        init(
            [&](error_code ec, auto...)
            {
                result = ec;
                done = true;
            });
        ioc.restart();
        while (!done && ioc.run_one() != 0)
        {
        }
        if (!done)
            result = net::error::operation_aborted;
        return result;
    }

    bool write(const void *data, size_t len) override
    {
        if (broken)
            return false;
        auto ec = wait([&](auto h) { net::async_write(stream, net::buffer(data, len), h); });
        if (ec)
            broken = true;
        return !ec;
    }
    error_code readHeader(Parser &p) override
    {
        return wait([&](auto h) { http::async_read_header(stream, buffer, p, h); });
    }
    error_code readSome(Parser &p) override
    {
        return wait([&](auto h) { http::async_read_some(stream, buffer, p, h); });
    }
    void shutdown() override;

    net::io_context &ioc;
    Stream &stream;
    int timeout;
    beast::flat_buffer buffer;
    bool broken = false;
};

template <> void StreamTransport<beast::tcp_stream>::shutdown()
{
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
}

template <> void StreamTransport<beast::ssl_stream<beast::tcp_stream>>::shutdown()
{
    if (!broken)
    {
        timeout = 2;
        wait([&](auto h) { stream.async_shutdown(h); });
    }
    beast::get_lowest_layer(stream).close();
}

struct Job
{
    int fd = -1;
    bool v6 = true;
    std::string peer;
    const Host *host = nullptr;
    net::ssl::context *ssl = nullptr;
};

int methodFlag(const std::string &m)
{
    if (m == "GET")
        return MPR_HTTP_GET_REQUEST;
    if (m == "HEAD")
        return MPR_HTTP_HEAD_REQUEST;
    if (m == "POST")
        return MPR_HTTP_POST_REQUEST;
    if (m == "PUT")
        return MPR_HTTP_PUT_REQUEST;
    if (m == "DELETE")
        return MPR_HTTP_DELETE_REQUEST;
    if (m == "OPTIONS")
        return MPR_HTTP_OPTIONS_REQUEST;
    return 0;
}

// Percent-decodes and normalises a path; false for a path that is not acceptable.
bool normalisePath(const std::string &raw, std::string &out)
{
    std::string dec;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        char c = raw[i];
        if (c == '%')
        {
            if (i + 2 >= raw.size())
                return false;
            int h = HEX_Value(raw[i + 1]), l = HEX_Value(raw[i + 2]);
            if (h < 0 || l < 0)
                return false;
            c = static_cast<char>(h * 16 + l);
            i += 2;
        }
        if (c == '\0' || c == '\\')
            return false;
        dec += c;
    }
    if (dec.empty() || dec[0] != '/')
        return false;
    std::vector<std::string> parts;
    size_t i = 1;
    while (i <= dec.size())
    {
        size_t j = dec.find('/', i);
        if (j == std::string::npos)
            j = dec.size();
        std::string seg = dec.substr(i, j - i);
        if (seg == "..")
        {
            if (parts.empty())
                return false;
            parts.pop_back();
        }
        else if (!seg.empty() && seg != ".")
            parts.push_back(seg);
        i = j + 1;
    }
    out.clear();
    for (const auto &p : parts)
        out += "/" + p;
    bool trailing = dec.size() > 1 && (dec.back() == '/' || dec.compare(dec.size() - 2, 2, "/.") == 0 ||
                                       (dec.size() >= 3 && dec.compare(dec.size() - 3, 3, "/..") == 0));
    if (out.empty() || trailing)
        out += "/";
    return true;
}

void parseVars(std::map<std::string, std::string> &vars, const std::string &text)
{
    auto decode = [](const std::string &s)
    {
        std::string o;
        for (size_t i = 0; i < s.size(); ++i)
        {
            if (s[i] == '+')
                o += ' ';
            else if (s[i] == '%' && i + 2 < s.size() && HEX_Value(s[i + 1]) >= 0 && HEX_Value(s[i + 2]) >= 0)
            {
                o += static_cast<char>(HEX_Value(s[i + 1]) * 16 + HEX_Value(s[i + 2]));
                i += 2;
            }
            else
                o += s[i];
        }
        return o;
    };
    size_t i = 0;
    while (i < text.size())
    {
        size_t amp = text.find('&', i);
        if (amp == std::string::npos)
            amp = text.size();
        std::string pair = text.substr(i, amp - i);
        size_t eq = pair.find('=');
        if (!pair.empty())
            vars[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        i = amp + 1;
    }
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

bool endsWith(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const Location *findLocation(const Host &host, const std::string &path)
{
    const Location *best = nullptr;
    for (const auto &l : host.locations)
        if (path.compare(0, l.prefix.size(), l.prefix) == 0 &&
            (!best || l.prefix.size() > best->prefix.size()))
            best = &l;
    return best;
}

std::string mapFile(const MaRequest &rq)
{
    const Host &h = *rq.host;
    for (const auto &a : h.aliases)
        if (rq.path.compare(0, a.prefix.size(), a.prefix) == 0)
        {
            std::string target = a.target;
            if (!target.empty() && target.back() != '/')
                target += '/';
            return mapDevicePath(target + rq.path.substr(a.prefix.size()), rq.config->serverRoot);
        }
    return mapDevicePath(h.docRoot + rq.path, rq.config->serverRoot);
}

bool handlerLoaded(const std::string &name)
{
    const Hooks &h = hooks();
    if (name == "egiHandler")
        return h.egiLoaded;
    if (name == "espHandler")
        return h.espLoaded;
    if (name == "copyHandler")
        return h.copyLoaded;
    if (name == "dirHandler")
        return h.dirLoaded;
    return false;
}

std::string selectHandler(const MaRequest &rq, bool isDir)
{
    if (rq.location && !rq.location->setHandler.empty())
        return rq.location->setHandler;
    std::vector<HandlerMap> list;
    if (rq.location)
        for (const auto &n : rq.location->handlers)
            list.push_back(HandlerMap{n, ""});
    list.insert(list.end(), rq.config->handlers.begin(), rq.config->handlers.end());
    const Hooks &h = hooks();
    for (const auto &e : list)
    {
        if (!handlerLoaded(e.name))
            continue;
        if (e.name == "dirHandler")
        {
            if (isDir)
                return e.name;
        }
        else if (e.name == "egiHandler")
        {
            if ((h.egiMatch && h.egiMatch(rq.path.c_str())) ||
                (!e.ext.empty() && rq.path.size() > e.ext.size() && endsWith(rq.path, e.ext)))
                return e.name;
        }
        else if (e.ext.empty() || endsWith(rq.path, e.ext))
            return e.name;
    }
    return "";
}

bool usesUpload(const MaRequest &rq)
{
    if (!hooks().uploadLoaded)
        return false;
    const char *ct = rq.header("Content-Type");
    if (!ct || lower(ct).compare(0, 19, "multipart/form-data") != 0)
        return false;
    if (rq.location)
        for (const auto &n : rq.location->handlers)
            if (n == "uploadHandler")
                return true;
    for (const auto &e : rq.config->handlers)
        if (e.name == "uploadHandler")
            return true;
    return false;
}

std::string boundaryOf(const char *contentType)
{
    std::string ct = contentType;
    size_t pos = lower(ct).find("boundary=");
    if (pos == std::string::npos)
        return "";
    std::string b = ct.substr(pos + 9);
    if (!b.empty() && b[0] == '"')
    {
        size_t end = b.find('"', 1);
        b = end == std::string::npos ? "" : b.substr(1, end - 1);
    }
    else
    {
        size_t end = b.find_first_of("; \t");
        if (end != std::string::npos)
            b = b.substr(0, end);
    }
    return b.size() > 200 ? "" : b;
}

void runHandler(MaRequest &rq, const std::string &file, bool exists, bool isDir)
{
    const std::string &h = rq.handler;
    if (h == "egiHandler")
    {
        rq.status = 200;
        rq.contentType = "text/html";
        rq.noCache = true;
        runEgi(rq);
    }
    else if (h == "dirHandler" || (h == "copyHandler" && isDir))
        runDir(rq, file);
    else if (!exists || isDir)
        rq.error(404, "Cannot open document for: " + rq.path);
    else if (h == "espHandler")
        runEsp(rq, file);
    else if (h == "copyHandler")
        runCopy(rq, file);
    else
        rq.error(500, "No handler for the request");
}

void process(ConnTransport &t, const Job &job, const Config &cfg)
{
    Parser p;
    p.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(cfg.limits.requestLine + cfg.limits.requestFieldSize, 16u * 1024 * 1024)));
    p.body_limit(cfg.limits.requestBody);
    MaRequest rq;
    rq.config = &cfg;
    rq.host = job.host;
    rq.transport = &t;
    rq.peer = job.peer;
    struct Cleanup
    {
        MaRequest &rq;
        ~Cleanup() { removeUploads(rq); }
    } cleanup{rq};

    error_code ec = t.readHeader(p);
    if (ec)
    {
        if (ec == http::error::body_limit)
            rq.error(413, "Too much post data");
        else if (ec == http::error::header_limit)
            rq.error(413, "Request header too large");
        else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
                 ec == net::error::connection_reset || ec == net::error::operation_aborted)
            return;
        else
            rq.error(400, "Bad request");
        rq.finish();
        return;
    }
    auto &req = p.get();
    rq.method = std::string(req.method_string());
    rq.target = std::string(req.target());
    for (const auto &f : req)
        rq.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rq.flags = methodFlag(rq.method);

    if (rq.headers.size() > cfg.limits.requestFields)
        return rq.error(400, "Too many headers"), rq.finish();
    if (rq.target.size() > cfg.limits.url)
        return rq.error(414, "URL too long"), rq.finish();
    if (rq.flags == 0)
        return rq.error(405, "Method not supported"), rq.finish();
    size_t q = rq.target.find('?');
    rq.rawPath = rq.target.substr(0, q);
    rq.query = q == std::string::npos ? "" : rq.target.substr(q + 1);
    if (!normalisePath(rq.rawPath, rq.path))
        return rq.error(400, "Bad URL format"), rq.finish();
    rq.location = findLocation(*rq.host, rq.path);

    // Authentication filter.
    if (const AuthRule *rule = protectionFor(cfg, rq))
    {
        const Hooks &h = hooks();
        if (!h.authLoaded)
            return rq.error(403, "Authentication is not available"), rq.finish();
        if (!(h.authSkip && h.authSkip(&rq)) && checkAuth(rq, *rule) != 0)
            return rq.finish();
    }

    std::string file = mapFile(rq);
    struct stat st
    {
    };
    bool exists = ::stat(file.c_str(), &st) == 0;
    bool isDir = exists && S_ISDIR(st.st_mode);
    rq.handler = selectHandler(rq, isDir);
    if (rq.handler.empty())
        return rq.error(404, "No handler for: " + rq.path), rq.finish();

    if (const char *expect = rq.header("Expect"))
    {
        if (lower(expect) != "100-continue")
            return rq.error(400, "Unsupported expectation"), rq.finish();
        if (!p.is_done() && req.version() >= 11)
        {
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            t.write(cont, sizeof cont - 1);
        }
    }

    // Request body.
    if (!p.is_done())
    {
        std::unique_ptr<MultipartParser> mp;
        if (usesUpload(rq))
        {
            std::string boundary = boundaryOf(rq.header("Content-Type"));
            if (boundary.empty())
                return rq.error(400, "Bad boundary"), rq.finish();
            std::string dir =
                rq.location && !rq.location->uploadDir.empty() ? rq.location->uploadDir : "/tmp";
            rq.vars["UPLOAD_DIR"] = dir;
            mp = std::make_unique<MultipartParser>(rq, boundary, dir);
        }
        std::vector<char> chunk(64 * 1024);
        while (!p.is_done())
        {
            req.body().data = chunk.data();
            req.body().size = chunk.size();
            ec = t.readSome(p);
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec)
            {
                if (ec == http::error::body_limit)
                    rq.error(413, "Too much post data");
                else if (ec == beast::error::timeout || ec == http::error::partial_message)
                    return;
                else
                    rq.error(400, "Bad request body");
                return rq.finish();
            }
            size_t n = chunk.size() - req.body().size;
            if (mp)
            {
                if (!mp->feed(chunk.data(), n))
                    return rq.finish();
            }
            else
                rq.body.append(chunk.data(), n);
        }
        if (mp && !mp->finish())
            return rq.finish();
    }
    const char *ct = rq.header("Content-Type");
    if (ct && lower(ct).compare(0, 33, "application/x-www-form-urlencoded") == 0)
        parseVars(rq.vars, rq.body);
    parseVars(rq.vars, rq.query);

    runHandler(rq, file, exists, isDir);
    rq.finish();
}

template <class Stream>
void serveStream(net::io_context &ioc, Stream &stream, const Job &job, const Config &cfg)
{
    StreamTransport<Stream> t(ioc, stream, cfg.timeout);
    process(t, job, cfg);
    t.shutdown();
}

} // namespace

// ---------------------------------------------------------------------------------
class Engine
{
  public:
    Engine(Runtime &rt, const Config &cfg) : rt(rt), cfg(cfg) {}
    ~Engine() { stop(); }
    int start();
    void stop();

  private:
    void accept(size_t i);
    void worker();
    void serve(Job &job);
    Runtime &rt;
    const Config &cfg;
    struct Listener
    {
        std::unique_ptr<tcp::acceptor> acceptor;
        const Host *host = nullptr;
        net::ssl::context *ssl = nullptr;
        bool v6 = true;
    };
    std::vector<Listener> listeners;
    std::vector<std::unique_ptr<net::ssl::context>> sslContexts;
    std::vector<std::thread> workers;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> queue;
    bool stopping = false;
    static constexpr size_t kQueueMax = 64;
};

namespace
{
std::unique_ptr<net::ssl::context> makeSslContext(const Config &cfg, const Host &h)
{
    auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    SSL_CTX *raw = ctx->native_handle();
    // Current clients refuse the old protocols: TLS 1.2 is the floor whatever the configuration names.
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_options(raw,
                        SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    std::string ciphers = (h.cipherSuite.empty() ? std::string("HIGH") : h.cipherSuite) + ":!aNULL:!eNULL";
    if (SSL_CTX_set_cipher_list(raw, ciphers.c_str()) != 1)
    {
        LOG_WARN("cipher suite \"%s\" not usable; HIGH used", h.cipherSuite.c_str());
        SSL_CTX_set_cipher_list(raw, "HIGH:!aNULL:!eNULL");
    }
    error_code ec;
    ctx->use_certificate_chain_file(mapDevicePath(h.certFile, cfg.serverRoot), ec);
    if (!ec)
        ctx->use_private_key_file(mapDevicePath(h.keyFile, cfg.serverRoot), net::ssl::context::pem, ec);
    if (ec)
    {
        LOG_ERR("TLS certificate %s or key %s not usable: %s", h.certFile.c_str(), h.keyFile.c_str(),
                ec.message().c_str());
        return nullptr;
    }
    return ctx;
}
} // namespace

int Engine::start()
{
    for (const auto &l : cfg.listens)
    {
        Listener li;
        li.host = &cfg.hosts[0];
        for (const auto &h : cfg.hosts)
            if (h.port == l.port)
                li.host = &h;
        if (li.host->ssl)
        {
            if (!hooks().sslLoaded || !hooks().openSslLoaded)
            {
                LOG_ERR("port %d needs TLS, which is not loaded", l.port);
                continue;
            }
            auto ctx = makeSslContext(cfg, *li.host);
            if (!ctx)
                continue;
            li.ssl = ctx.get();
            sslContexts.push_back(std::move(ctx));
        }
        error_code ec;
        auto acc = std::make_unique<tcp::acceptor>(rt.service);
        tcp::endpoint ep;
        if (l.address.empty() || l.address == "*")
            ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(l.port));
        else
            ep = tcp::endpoint(net::ip::make_address(l.address, ec), static_cast<unsigned short>(l.port));
        if (!ec)
            acc->open(ep.protocol(), ec);
        if (ec && l.address.empty())
        {
            // No IPv6 on this machine: IPv4 only.
            ec.clear();
            ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(l.port));
            acc->open(ep.protocol(), ec);
        }
        if (!ec && ep.protocol() == tcp::v6())
            acc->set_option(net::ip::v6_only(false), ec);
        if (!ec)
            acc->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acc->bind(ep, ec);
        if (!ec)
            acc->listen(net::socket_base::max_listen_connections, ec);
        if (ec)
        {
            LOG_ERR("cannot listen on port %d: %s", l.port, ec.message().c_str());
            continue;
        }
        li.v6 = ep.protocol() == tcp::v6();
        li.acceptor = std::move(acc);
        listeners.push_back(std::move(li));
    }
    if (listeners.empty())
        return -1;
    for (int i = 0; i < cfg.threadLimit; ++i)
        workers.emplace_back([this] { worker(); });
    for (size_t i = 0; i < listeners.size(); ++i)
        accept(i);
    return 0;
}

void Engine::accept(size_t i)
{
    listeners[i].acceptor->async_accept(
        [this, i](error_code ec, tcp::socket sock)
        {
            if (ec == net::error::operation_aborted || !listeners[i].acceptor->is_open())
                return;
            if (!ec)
            {
                Job job;
                error_code pec;
                auto ep = sock.remote_endpoint(pec);
                if (!pec)
                {
                    auto a = ep.address();
                    // IPv4 peers are named as the dual-stack listener names them.
                    job.peer = a.is_v4() ? "::ffff:" + a.to_string() : a.to_string();
                }
                job.v6 = listeners[i].v6;
                job.host = listeners[i].host;
                job.ssl = listeners[i].ssl;
                job.fd = sock.release(pec);
                if (job.fd >= 0)
                {
                    std::lock_guard<std::mutex> lk(mu);
                    if (queue.size() >= kQueueMax || stopping)
                        ::close(job.fd);
                    else
                    {
                        queue.push_back(std::move(job));
                        cv.notify_one();
                    }
                }
            }
            accept(i);
        });
}

void Engine::worker()
{
    pthread_setname_np(pthread_self(), "httpdWorker");
    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [this] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            job = std::move(queue.front());
            queue.pop_front();
        }
        serve(job);
    }
}

void Engine::serve(Job &job)
{
    net::io_context ioc;
    error_code ec;
    tcp::socket sock(ioc);
    sock.assign(job.v6 ? tcp::v6() : tcp::v4(), job.fd, ec);
    if (ec)
    {
        ::close(job.fd);
        return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    if (job.ssl)
    {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *job.ssl);
        StreamTransport<beast::ssl_stream<beast::tcp_stream>> hs(ioc, stream, cfg.timeout);
        ec = hs.wait([&](auto h) { stream.async_handshake(net::ssl::stream_base::server, h); });
        if (ec)
        {
            beast::get_lowest_layer(stream).close();
            return;
        }
        serveStream(ioc, stream, job, cfg);
    }
    else
    {
        beast::tcp_stream stream(std::move(sock));
        serveStream(ioc, stream, job, cfg);
    }
}

void Engine::stop()
{
    for (auto &l : listeners)
        if (l.acceptor)
        {
            error_code ec;
            l.acceptor->close(ec);
        }
    {
        std::lock_guard<std::mutex> lk(mu);
        stopping = true;
        for (auto &j : queue)
            ::close(j.fd);
        queue.clear();
    }
    cv.notify_all();
    for (auto &w : workers)
        if (w.joinable())
            w.join();
    workers.clear();
    listeners.clear();
}

} // namespace httpd

// ---------------------------------------------------------------------------------
class MaServer
{
  public:
    MaHttp *http = nullptr;
    std::string name;
    Config cfg;
    int errorLine = 0;
};

class MaHttp
{
  public:
    std::vector<MaServer *> servers;
    std::vector<std::unique_ptr<httpd::Engine>> engines;
};

MaHttp *maCreateHttp()
{
    return new MaHttp();
}

void maDeleteHttp(MaHttp *http)
{
    if (!http)
        return;
    maStopServers(http);
    for (auto *s : http->servers)
        delete s;
    delete http;
}

MaServer *maCreateServer(MaHttp *http, const char *name, const char *serverRoot)
{
    if (!http)
        return nullptr;
    auto *s = new MaServer();
    s->http = http;
    s->name = name ? name : "default";
    s->cfg.serverRoot = serverRoot ? serverRoot : ".";
    http->servers.push_back(s);
    return s;
}

void maDeleteServer(MaServer *server)
{
    if (!server)
        return;
    MaHttp *http = server->http;
    maStopServers(http);
    auto &v = http->servers;
    v.erase(std::remove(v.begin(), v.end(), server), v.end());
    delete server;
}

int maConfigureServer(MaServer *server, const char *configFile)
{
    if (!server || !configFile)
        return -1;
    std::string why;
    server->cfg = Config{};
    server->cfg.serverRoot = server->cfg.serverRoot.empty() ? "." : server->cfg.serverRoot;
    int rc = parseConfig(server->cfg, configFile, server->errorLine, why);
    if (rc < 0)
        LOG_ERR("configuration %s: %s (line %d)", configFile, why.c_str(), server->errorLine);
    loadAuthFiles(server->cfg);
    return rc;
}

int maGetConfigErrorLine(MaServer *server)
{
    return server ? server->errorLine : 0;
}

int maStartServers(MaHttp *http)
{
    auto rt = runtime();
    if (!http || !rt)
        return -1;
    int started = 0;
    for (auto *s : http->servers)
    {
        auto e = std::make_unique<Engine>(*rt, s->cfg);
        if (e->start() == 0)
        {
            ++started;
            http->engines.push_back(std::move(e));
        }
    }
    return started ? 0 : -1;
}

int maStopServers(MaHttp *http)
{
    if (!http)
        return -1;
    http->engines.clear();
    return 0;
}

// ---------------------------------------------------------------------------------
// Requests.
const char *MaRequest::header(const char *name) const
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0)
            return h.second.c_str();
    return nullptr;
}

bool MaRequest::sendRaw(const void *data, size_t len)
{
    if (!len)
        return true;
    if (writeFailed || !transport || !transport->write(data, len))
    {
        writeFailed = true;
        return false;
    }
    return true;
}

void MaRequest::sendHeaders(long long contentLength)
{
    if (headersSent)
        return;
    headersSent = true;
    char line[128];
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, statusText(status));
    std::string h = line;
    char date[64];
    time_t now = CLK_Time();
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    h += std::string("Date: ") + date + "\r\n";
    bool haveType = false;
    for (const auto &r : replyHeaders)
        if (strncasecmp(r.c_str(), "Content-Type:", 13) == 0)
            haveType = true;
    if (!haveType && !contentType.empty())
        h += "Content-Type: " + contentType + "\r\n";
    if (contentLength >= 0)
        h += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    if (noCache)
        h += "Cache-Control: no-cache\r\n";
    for (const auto &r : replyHeaders)
        h += r + "\r\n";
    h += "Connection: close\r\n\r\n";
    sendRaw(h.data(), h.size());
}

void MaRequest::finish()
{
    if (finished)
        return;
    finished = true;
    if ((flags & MPR_HTTP_OWN_REPLY) || headersSent)
        sendRaw(output.data(), output.size());
    else
    {
        sendHeaders(static_cast<long long>(output.size()));
        if (method != "HEAD")
            sendRaw(output.data(), output.size());
    }
    output.clear();
}

void MaRequest::error(int code, const std::string &text)
{
    if (headersSent)
        return;
    flags &= ~MPR_HTTP_OWN_REPLY;
    status = code;
    contentType = "text/html";
    std::vector<std::string> keep;
    for (const auto &r : replyHeaders)
        if (strncasecmp(r.c_str(), "WWW-Authenticate:", 17) == 0 || strncasecmp(r.c_str(), "Allow:", 6) == 0)
            keep.push_back(r);
    replyHeaders.swap(keep);
    output = "<html><head><title>" + std::to_string(code) + " " + statusText(code) +
             "</title></head><body>\r\n<h2>" + std::to_string(code) + " " + statusText(code) +
             "</h2>\r\n<p>" + htmlEscape(text) + "</p>\r\n</body></html>\r\n";
}

int maWrite(MaRequest *rq, const char *buf, int size)
{
    if (!rq || !buf || size < 0 || rq->finished)
        return -1;
    if ((rq->flags & MPR_HTTP_OWN_REPLY) || rq->headersSent)
    {
        if (!rq->output.empty())
        {
            rq->sendRaw(rq->output.data(), rq->output.size());
            rq->output.clear();
        }
        return rq->sendRaw(buf, static_cast<size_t>(size)) ? size : -1;
    }
    if (rq->output.size() + static_cast<size_t>(size) > rq->config->limits.responseBody)
    {
        LOG_ERR("reply of %s exceeds the response limit", printable(rq->path).c_str());
        return -1;
    }
    rq->output.append(buf, static_cast<size_t>(size));
    return size;
}

int maWriteStr(MaRequest *rq, const char *text)
{
    return text ? maWrite(rq, text, static_cast<int>(strlen(text))) : -1;
}

int maWriteFmt(MaRequest *rq, const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    return maWrite(rq, buf, std::min<int>(n, static_cast<int>(sizeof buf) - 1));
}

void maSetHeader(MaRequest *rq, const char *line, int allowMultiple)
{
    if (!rq || !line)
        return;
    std::string l = line;
    if (l.find_first_of("\r\n") != std::string::npos || l.find(':') == std::string::npos)
    {
        LOG_WARN("header line refused");
        return;
    }
    if (!allowMultiple)
    {
        std::string name = l.substr(0, l.find(':') + 1);
        auto &v = rq->replyHeaders;
        v.erase(std::remove_if(v.begin(), v.end(),
                               [&](const std::string &r)
                               { return strncasecmp(r.c_str(), name.c_str(), name.size()) == 0; }),
                v.end());
    }
    rq->replyHeaders.push_back(l);
}

void maSetResponseCode(MaRequest *rq, int code)
{
    if (rq && code >= 100 && code <= 999)
        rq->status = code;
}

void maRedirect(MaRequest *rq, int code, const char *location)
{
    if (!rq || !location)
        return;
    std::string loc = location;
    if (loc.find_first_of("\r\n") != std::string::npos)
        return;
    rq->status = code;
    maSetHeader(rq, ("Location: " + loc).c_str(), 0);
    rq->output = "<html><head></head><body>\r\nThis document has moved to a new <a href=\"" +
                 htmlEscape(loc) + "\">location</a>.\r\n</body></html>\r\n";
}

const char *maGetUserName(MaRequest *rq)
{
    return rq && rq->authenticated ? rq->user.c_str() : nullptr;
}

int maGetFlags(MaRequest *rq)
{
    return rq ? rq->flags : 0;
}

int maSetFlags(MaRequest *rq, int orFlags, int andFlags)
{
    if (!rq)
        return 0;
    rq->flags = (rq->flags | orFlags) & andFlags;
    return rq->flags;
}

const char *maGetHeader(MaRequest *rq, const char *name)
{
    return rq && name ? rq->header(name) : nullptr;
}

const char *maGetVar(MaRequest *rq, const char *name, const char *defaultValue)
{
    if (!rq || !name)
        return defaultValue;
    auto it = rq->vars.find(name);
    return it == rq->vars.end() ? defaultValue : it->second.c_str();
}

const char *maGetPeerAddress(MaRequest *rq)
{
    return rq ? rq->peer.c_str() : "";
}

const char *maGetUri(MaRequest *rq)
{
    return rq ? rq->path.c_str() : "";
}

const char *maGetHandlerName(MaRequest *rq)
{
    return rq ? rq->handler.c_str() : "";
}

const char *maGetAuthDetails(MaRequest *rq)
{
    const char *a = rq ? rq->header("Authorization") : nullptr;
    if (!a)
        return nullptr;
    const char *sp = strchr(a, ' ');
    return sp ? sp + 1 : a + strlen(a);
}

int maFlushOutput(MaRequest *rq, bool finish)
{
    if (!rq || rq->finished)
        return -1;
    if (finish)
    {
        rq->finish();
        return 0;
    }
    if (!(rq->flags & MPR_HTTP_OWN_REPLY))
        rq->sendHeaders(-1);
    rq->sendRaw(rq->output.data(), rq->output.size());
    rq->output.clear();
    return 0;
}

int maGetUploadMode(MaRequest *rq)
{
    return rq ? rq->uploadMode : 0;
}

void maSetUploadMode(MaRequest *rq, int mode)
{
    if (rq)
    {
        rq->uploadMode = mode;
        rq->uploadDropped = 0;
    }
}

int maGetUploadDropped(MaRequest *rq)
{
    return rq ? rq->uploadDropped : 0;
}

void maSetUploadDropped(MaRequest *rq, int count)
{
    if (rq)
        rq->uploadDropped = count;
}
