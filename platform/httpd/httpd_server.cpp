// Runtime, server objects, listeners, the request pool and the request cycle.
#include "asio_include.h"
#include "httpd_internal.h"

#include "devroot.h"
#include "hexdigit.h"
#include "qx_log.h"
#include "sysclock.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <list>
#include <optional>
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
// The same runtime for hooks(), which every request asks several times: read without the lock.
std::atomic<Runtime *> gRuntimeNow{nullptr};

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
    Runtime *rt = gRuntimeNow.load(std::memory_order_acquire);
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
    gRuntimeNow = rt.get();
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
        gRuntimeNow = nullptr;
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

int maInstallBodyLimit(MaBodyLimitHook limit)
{
    if (!runtime())
        return -1;
    hooks().bodyLimit = limit;
    return 0;
}

int maInstallUtcClock(MaUtcClockHook clock)
{
    if (!runtime())
        return -1;
    hooks().utcClock = clock;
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

constexpr int kIoThreads = 2;
constexpr size_t kMaxConnections = 256;
// One client address holds at most this many of them (a refused one is answered 503).
constexpr size_t kMaxConnectionsPerAddress = kMaxConnections / 4;
// A request that has not been authenticated (header and body) must have arrived within this
// many seconds of its first byte, however steadily it trickles in.
constexpr int kUnprovenRequestSeconds = 30;
constexpr size_t kMaxWaitingRequests = 64;
constexpr size_t kWriteHighWater = 256 * 1024;     // a handler's direct writes wait above this
constexpr size_t kStreamQueueMax = 4 * 1024 * 1024; // a stream's pieces waiting for a slow peer
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kGatherMax = 256 * 1024; // queued bytes that go out in one write
constexpr size_t kGatherPieces = 64;      // queued pieces that go out in one write (writev's vector)
constexpr size_t kBodyBudget = 32 * 1024 * 1024; // request bodies held in memory by one server at once

// A request body's share of its server's body budget, given back when the request ends.
class BodyHold
{
  public:
    explicit BodyHold(std::shared_ptr<std::atomic<size_t>> pool) : pool(std::move(pool)) {}
    ~BodyHold() { pool->fetch_sub(held); }
    BodyHold(const BodyHold &) = delete;
    BodyHold &operator=(const BodyHold &) = delete;
    // False (and nothing taken) when n more bytes would pass the budget.
    bool take(size_t n)
    {
        size_t cur = pool->load();
        do
            if (n > kBodyBudget - std::min(cur, kBodyBudget))
                return false;
        while (!pool->compare_exchange_weak(cur, cur + n));
        held += n;
        return true;
    }

  private:
    std::shared_ptr<std::atomic<size_t>> pool;
    size_t held = 0;
};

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
    const Hooks &h = hooks();
    // The location's handlers (for every extension), then the configured ones.
    auto matches = [&](const std::string &name, const std::string &ext)
    {
        if (!handlerLoaded(name))
            return false;
        if (name == "dirHandler")
            return isDir;
        if (name == "egiHandler")
            return (h.egiMatch && h.egiMatch(rq.path.c_str())) ||
                   (!ext.empty() && rq.path.size() > ext.size() && endsWith(rq.path, ext));
        return ext.empty() || endsWith(rq.path, ext);
    };
    static const std::string any;
    if (rq.location)
        for (const auto &n : rq.location->handlers)
            if (matches(n, any))
                return n;
    for (const auto &e : rq.config->handlers)
        if (matches(e.name, e.ext))
            return e.name;
    return "";
}

// Multipart bodies go to the upload handler only on the locations that name it and have an
// upload folder; the authentication of the location has been passed by then. A multipart body
// sent anywhere else is an ordinary body: no file is written and no hook runs.
bool usesUpload(const MaRequest &rq)
{
    if (!hooks().uploadLoaded || !rq.location || rq.location->uploadDir.empty())
        return false;
    const char *ct = rq.header("Content-Type");
    if (!ct || lower(ct).compare(0, 19, "multipart/form-data") != 0)
        return false;
    for (const auto &n : rq.location->handlers)
        if (n == "uploadHandler")
            return true;
    return false;
}

// Most bytes of the request's body kept in memory: the URI's limit, never above the configured one.
size_t memoryBodyCap(const MaRequest &rq)
{
    size_t cap = rq.config->limits.requestBody;
    if (MaBodyLimitHook limit = hooks().bodyLimit)
        if (size_t own = limit(rq.path.c_str()))
            cap = std::min(cap, own);
    return cap;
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

// A piece of a reply: bytes of its own, or the bytes a cached file keeps.
struct Piece
{
    std::string bytes;
    std::shared_ptr<const OpenFile> file;
    const std::string &data() const { return file ? file->content : bytes; }
};

// What a connection sends: pieces queued by the I/O threads, the handler's worker and a stream,
// then an open file. Guarded by its mutex; the socket itself is only touched on the connection's
// loop, never under this lock. Queuing does not write: wake() asks the loop to send what is
// queued, and the loop sends all of it in one write (a handler's header and body together).
struct Outbox
{
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Piece> pieces;
    size_t queued = 0;
    std::shared_ptr<const OpenFile> file; // sent after the pieces, from fileOff on
    long long fileOff = 0, fileLeft = 0;
    bool complete = false; // nothing more comes after what is queued
    bool closed = false;   // the connection is gone or the server stops: nothing more is sent
    bool posted = false;   // a write has been asked of the loop and has not started yet
    std::function<void()> kick; // asks the connection's loop to write (called under mu)
    std::shared_ptr<void> keep; // the connection, while a stream feeds it

    void push(std::string data)
    {
        queued += data.size();
        pieces.push_back(Piece{std::move(data), nullptr});
    }
    void pushFile(std::shared_ptr<const OpenFile> f)
    {
        queued += f->content.size();
        pieces.push_back(Piece{{}, std::move(f)});
    }
    void wake()
    {
        if (kick && !posted)
        {
            posted = true;
            kick();
        }
    }
    // Returns the connection's hold, to be dropped once mu is released.
    [[nodiscard]] std::shared_ptr<void> close()
    {
        closed = true;
        pieces.clear();
        queued = 0;
        file.reset();
        kick = nullptr;
        cv.notify_all();
        return std::move(keep);
    }
};

} // namespace
} // namespace httpd

class MaStream
{
  public:
    std::shared_ptr<httpd::Outbox> out;
};

namespace httpd
{
namespace
{

// The transport of a request whose handler runs on a worker.
class WorkerTransport : public Transport
{
  public:
    WorkerTransport(std::shared_ptr<Outbox> out, int timeout, std::weak_ptr<void> conn)
        : out(std::move(out)), timeout(timeout), conn(std::move(conn))
    {
    }
    bool write(const void *data, size_t len) override
    {
        std::unique_lock<std::mutex> lk(out->mu);
        if (out->closed)
            return false;
        out->push(std::string(static_cast<const char *>(data), len));
        out->wake();
        if (onLoop)
            return true; // (a handler on the I/O thread is short: what it writes is sent when it returns)
        // Back-pressure: a slow peer slows the handler down, up to the write time-out.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        while (!out->closed && out->queued > kWriteHighWater)
            if (out->cv.wait_until(lk, until) == std::cv_status::timeout)
                return false;
        return !out->closed;
    }
    bool queue(std::string data) override
    {
        std::lock_guard<std::mutex> lk(out->mu);
        if (out->closed)
            return false;
        if (!data.empty())
            out->push(std::move(data));
        return true;
    }
    void sendFile(int fd, long long len) override
    {
        auto f = std::make_shared<OpenFile>();
        f->fd = fd;
        std::lock_guard<std::mutex> lk(out->mu);
        if (out->closed || out->file)
            return;
        out->file = std::move(f);
        out->fileOff = 0;
        out->fileLeft = len;
        out->wake();
    }
    void flush() override
    {
        std::lock_guard<std::mutex> lk(out->mu);
        out->wake();
    }
    MaStream *startStream() override
    {
        std::lock_guard<std::mutex> lk(out->mu);
        if (out->closed)
            return nullptr;
        // Nothing else holds the connection between the stream's pieces.
        out->keep = conn.lock();
        out->wake(); // the header goes out now
        auto *s = new MaStream();
        s->out = out;
        return s;
    }
    std::shared_ptr<Outbox> out;
    int timeout;
    std::weak_ptr<void> conn;
    bool onLoop = false; // the handler runs on the connection's I/O thread (guarded by out->mu)
};

// A connection's socket: it lives on one event loop, run by one thread, so it needs no strand.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using TlsStream = beast::ssl_stream<Socket>;
using Acceptor = net::basic_socket_acceptor<tcp, net::io_context::executor_type>;

// Milliseconds of the coarse monotonic clock (read without a system call): time-outs are
// counted in whole seconds, by a sweep once a second.
long long coarseMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The connections of each client address, counted from accept to close.
class AddressCounts
{
  public:
    // False (nothing counted) when the address holds its share already; first is set for the
    // first refusal since the address last held no connection.
    bool take(const std::string &addr, bool &first)
    {
        std::lock_guard<std::mutex> lk(mu);
        Entry &e = counts[addr];
        first = false;
        if (e.n >= kMaxConnectionsPerAddress)
        {
            first = !e.refusalLogged;
            e.refusalLogged = true;
            return false;
        }
        ++e.n;
        return true;
    }
    void give(const std::string &addr)
    {
        std::lock_guard<std::mutex> lk(mu);
        auto it = counts.find(addr);
        if (it == counts.end())
            return;
        if (--it->second.n == 0)
            counts.erase(it);
    }
    size_t of(const std::string &addr) const
    {
        std::lock_guard<std::mutex> lk(mu);
        auto it = counts.find(addr);
        return it == counts.end() ? 0 : it->second.n;
    }

  private:
    struct Entry
    {
        size_t n = 0;
        bool refusalLogged = false;
    };
    mutable std::mutex mu;
    std::map<std::string, Entry> counts;
};

// One connection as its address's count holds it: given back when the connection ends.
class AddressHold
{
  public:
    AddressHold(std::shared_ptr<AddressCounts> counts, std::string addr)
        : counts(std::move(counts)), addr(std::move(addr))
    {
    }
    AddressHold(AddressHold &&o) noexcept : counts(std::move(o.counts)), addr(std::move(o.addr)) {}
    AddressHold(const AddressHold &) = delete;
    AddressHold &operator=(const AddressHold &) = delete;
    AddressHold &operator=(AddressHold &&) = delete;
    ~AddressHold()
    {
        if (counts)
            counts->give(addr);
    }
    const std::string &address() const { return addr; }

  private:
    std::shared_ptr<AddressCounts> counts;
    std::string addr;
};

class ConnBase
{
  public:
    explicit ConnBase(AddressHold &&hold) : hold(std::move(hold)) {}
    virtual ~ConnBase() = default;
    const std::string &address() const { return hold.address(); }
    virtual void abort() = 0;  // closes the connection (posted to its loop)
    virtual void expire() = 0; // on its loop: the pending read or write took too long
    // Reading a request that has not been authenticated (its header, or its body): such a
    // connection may be closed to make room for a new one.
    std::atomic<bool> idle{false};
    uint64_t seq = 0;              // order of opening
    // When the pending read or write times out (coarseMs), 0 while none is pending; its loop only.
    long long deadline = 0;
    // Guarded by the lock of its loop.
    bool listed = false;
    std::list<std::pair<ConnBase *, std::weak_ptr<ConnBase>>>::iterator pos;

  private:
    AddressHold hold;
};

// An I/O thread's event loop: its connections' reads, writes and time-outs, and the requests
// answered here, never hand over between the threads.
struct IoLoop
{
    // Declared before the I/O context: connections that end when it is destroyed unlist themselves.
    std::mutex mu; // guards conns: its thread, a connection that ends on a worker, stop()
    std::list<std::pair<ConnBase *, std::weak_ptr<ConnBase>>> conns; // in the order they were opened
    net::io_context ioc{1};
    // The I/O thread runs until stop(), also while no connection has an operation pending.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    // Once a second while there are connections: those whose deadline has passed are closed.
    net::steady_timer sweep{ioc};
    bool sweeping = false; // (its thread only)
};

} // namespace

// ---------------------------------------------------------------------------------
class Engine
{
  public:
    Engine(Runtime &rt, const Config &cfg) : rt(rt), cfg(cfg) {}
    ~Engine() { stop(); }
    int start();
    void stop();

    const Config &config() const { return cfg; }
    // Connections of a loop, listed on its thread when they start.
    void listConn(IoLoop &loop, const std::shared_ptr<ConnBase> &c)
    {
        {
            std::lock_guard<std::mutex> lk(loop.mu);
            c->pos = loop.conns.insert(loop.conns.end(), {c.get(), c});
            c->listed = true;
            c->seq = ++opened;
            ++open;
        }
        if (!loop.sweeping)
        {
            loop.sweeping = true;
            sweep(loop);
        }
    }
    void unlistConn(IoLoop &loop, ConnBase *c)
    {
        std::lock_guard<std::mutex> lk(loop.mu);
        if (c->listed)
        {
            loop.conns.erase(c->pos);
            c->listed = false;
            --open;
        }
    }
    // Runs fn on a request worker; false when too many requests wait already.
    bool submit(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lk(mu);
        if (stopping || jobs.size() >= kMaxWaitingRequests)
            return false;
        jobs.push_back(std::move(fn));
        cv.notify_one();
        return true;
    }
    std::atomic<int> repliesPending{0};
    FileCache files; // static files served by the I/O threads
    // Bytes of request bodies held in memory by this server's connections.
    const std::shared_ptr<std::atomic<size_t>> bodyBytes = std::make_shared<std::atomic<size_t>>(0);

  private:
    void accept(size_t i, size_t k);
    void onAccept(size_t i, size_t k, Socket sock);
    void sweep(IoLoop &loop);
    std::shared_ptr<ConnBase> roomMaker();
    void worker();
    template <class Stream>
    void startConn(IoLoop &loop, Stream &&stream, size_t listener, bool overLimit, AddressHold &&hold);
    Runtime &rt;
    const Config &cfg;
    std::atomic<size_t> open{0};
    std::atomic<uint64_t> opened{0};
    const std::shared_ptr<AddressCounts> addressCounts = std::make_shared<AddressCounts>();
    // One event loop per I/O thread; each accepts its own connections.
    std::vector<std::unique_ptr<IoLoop>> loops = makeLoops();
    static std::vector<std::unique_ptr<IoLoop>> makeLoops()
    {
        std::vector<std::unique_ptr<IoLoop>> v;
        for (int i = 0; i < kIoThreads; ++i)
            v.push_back(std::make_unique<IoLoop>());
        return v;
    }
    // A listening socket as one loop accepts from it (every loop has a descriptor of its own for
    // the same socket, and the loop that wakes first takes the connection).
    struct AcceptSlot
    {
        std::unique_ptr<Acceptor> acceptor;
        tcp::endpoint peer; // of the connection being accepted (as accept gives it)
        std::unique_ptr<net::steady_timer> retry; // after a failed accept (out of descriptors)
    };
    struct Listener
    {
        std::vector<AcceptSlot> slots; // by loop
        const Host *host = nullptr;
        net::ssl::context *ssl = nullptr;
    };
    std::vector<std::unique_ptr<net::ssl::context>> sslContexts;
    std::vector<Listener> listeners;
    std::vector<std::thread> ioThreads;
    std::vector<std::thread> workers;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

namespace
{

void shutdownStream(Socket &s, std::function<void()> done)
{
    error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
    done();
}

void shutdownStream(TlsStream &s, std::function<void()> done)
{
    s.async_shutdown(
        [&s, done](error_code)
        {
            error_code ec;
            beast::get_lowest_layer(s).close(ec);
            done();
        });
}

template <class Stream> class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>>
{
  public:
    Conn(Engine &eng, IoLoop &loop, Stream &&s, const Host *host, AddressHold &&hold)
        : ConnBase(std::move(hold)), eng(eng), loop(loop), cfg(eng.config()), stream(std::move(s)), host(host),
          peer(address())
    {
    }
    ~Conn() override
    {
        eng.unlistConn(loop, this);
        if (out)
        {
            std::lock_guard<std::mutex> lk(out->mu);
            (void)out->close();
        }
        if (replying)
            --eng.repliesPending;
    }

    void start(bool overLimit)
    {
        this->overLimit = overLimit;
        eng.listConn(loop, this->shared_from_this());
        if (!overLimit)
            markIdle();
        if constexpr (std::is_same_v<Stream, Socket>)
            afterHandshake();
        else
        {
            expireIn(cfg.headerTimeout);
            stream.async_handshake(net::ssl::stream_base::server,
                                   [self = this->shared_from_this()](error_code ec)
                                   {
                                       guarded(self, [&] {
                                           if (ec)
                                               return self->closeNow();
                                           self->afterHandshake();
                                       });
                                   });
        }
    }

    void abort() override
    {
        net::post(loop.ioc, [self = this->shared_from_this()] { self->closeNow(); });
    }

    void expire() override
    {
        deadline = 0;
        closeNow(); // what is pending ends with operation_aborted
    }

  private:
    // No exception of the libraries or of our code leaves a completion handler: it ends the
    // connection with one log line.
    template <class F> static void guarded(const std::shared_ptr<Conn> &self, F &&f)
    {
        try
        {
            f();
        }
        catch (const std::exception &e)
        {
            LOG_WARN("connection from %s ended: %s", self->peer.c_str(), printable(e.what()).c_str());
            self->closeNow();
        }
        catch (...)
        {
            LOG_WARN("connection from %s ended by an unknown error", self->peer.c_str());
            self->closeNow();
        }
    }

    void markIdle() { idle.store(true, std::memory_order_relaxed); }
    void unmarkIdle() { idle.store(false, std::memory_order_relaxed); }
    // The read or write about to start must end within seconds (checked by the loop's sweep).
    void expireIn(int seconds) { deadline = coarseMs() + 1000LL * std::max(seconds, 1); }

    void afterHandshake()
    {
        if (overLimit)
        {
            unmarkIdle();
            auto rq = newRequest();
            rq->error(503, "Too many connections");
            return replyNow(*rq);
        }
        readRequest();
    }

    std::unique_ptr<MaRequest> newRequest()
    {
        auto rq = std::make_unique<MaRequest>();
        rq->config = &cfg;
        rq->host = host;
        rq->peer = peer;
        if (!out)
        {
            out = std::make_shared<Outbox>();
            std::weak_ptr<Conn> weak = this->shared_from_this();
            auto exec = loop.ioc.get_executor();
            // The posted write holds the connection until it has run.
            out->kick = [weak, exec]
            {
                // (moved: the caller holds the outbox lock, which the last release would take)
                if (auto c = weak.lock())
                    net::post(exec, [c = std::move(c)] { guarded(c, [&] { c->pump(); }); });
            };
            transport = std::make_unique<WorkerTransport>(out, cfg.timeout, this->shared_from_this());
        }
        rq->transport = transport.get();
        return rq;
    }

    void readRequest()
    {
        markIdle();
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(cfg.limits.requestLine + cfg.limits.requestFieldSize, kHeaderBytesMax)));
        parser->body_limit(cfg.limits.requestBody);
        auto self = this->shared_from_this();
        if (served > 0 && buffer.size() == 0)
        {
            // Kept alive: idle until the next request's first byte.
            expireIn(cfg.keepAliveTimeout);
            reading = true;
            stream.async_read_some(buffer.prepare(4096),
                                   [self](error_code ec, size_t n)
                                   {
                                       guarded(self, [&] {
                                           self->reading = false;
                                           if (ec)
                                               return self->closeNow();
                                           self->buffer.commit(n);
                                           self->readHeader();
                                       });
                                   });
            return;
        }
        readHeader();
    }

    void readHeader()
    {
        requestStarted = coarseMs();
        expireIn(cfg.headerTimeout);
        reading = true;
        http::async_read_header(stream, buffer, *parser,
                                [self = this->shared_from_this()](error_code ec, size_t)
                                {
                                    guarded(self, [&] {
                                        self->reading = false;
                                        self->onHeader(ec);
                                    });
                                });
    }

    void onHeader(error_code ec)
    {
        unmarkIdle();
        proven = false;
        auto rq = newRequest();
        if (ec)
        {
            if (ec == http::error::header_limit)
                rq->error(431, "Request header too large");
            else if (ec == http::error::body_limit)
                rq->error(413, "Too much post data");
            else if (ec == http::error::end_of_stream || ec == net::error::eof ||
                     ec == net::error::connection_reset || ec == net::error::operation_aborted ||
                     ec == net::ssl::error::stream_truncated || ec == http::error::partial_message)
                return closeNow();
            else
                rq->error(400, "Bad request");
            LOG_WARN("request from %s refused: %s", peer.c_str(), ec.message().c_str());
            return replyNow(*rq);
        }
        auto &req = parser->get();
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto &f : req)
            fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        int status = takeRequestHead(*rq, std::string(req.method_string()), std::string(req.target()),
                                     std::move(fields));
        if (status)
        {
            static const std::map<int, const char *> texts = {
                {400, "Bad URL format or too many headers"}, {405, "Method not supported"}, {414, "URL too long"}};
            rq->error(status, texts.count(status) ? texts.at(status) : "Bad request");
            LOG_WARN("request from %s refused with %d", peer.c_str(), status);
            return replyNow(*rq);
        }
        rq->keepAlive = cfg.keepAlive && req.keep_alive() && served + 1 < cfg.maxKeepAliveRequests;
        rq->location = findLocation(*rq->host, rq->path);

        // Authentication filter.
        if (const AuthRule *rule = protectionFor(cfg, *rq))
        {
            const Hooks &h = hooks();
            if (!h.authLoaded)
            {
                rq->error(403, "Authentication is not available");
                return replyNow(*rq);
            }
            if (!(h.authSkip && h.authSkip(rq.get())) && checkAuth(*rq, *rule) != 0)
                return replyNow(*rq);
            proven = true;
        }

        file = mapFile(*rq);
        struct stat st
        {
        };
        exists = ::stat(file.c_str(), &st) == 0;
        isDir = exists && S_ISDIR(st.st_mode);
        fileStat = st;
        rq->handler = selectHandler(*rq, isDir);
        if (rq->handler.empty())
        {
            rq->error(404, "No handler for: " + rq->path);
            return replyNow(*rq);
        }
        if (!usesUpload(*rq))
        {
            // Kept in memory: the URI's limit, refused before a byte is read when the length says so.
            size_t cap = memoryBodyCap(*rq);
            if (auto length = parser->content_length(); length && *length > cap)
            {
                rq->error(413, "Too much post data");
                LOG_WARN("request body of %llu bytes from %s refused for %s", static_cast<unsigned long long>(*length),
                         peer.c_str(), printable(rq->path).c_str());
                return replyNow(*rq);
            }
            if (!parser->is_done())
            {
                parser->body_limit(cap); // a chunked body stops as soon as it passes the limit
                rq->bodyHold = std::make_shared<BodyHold>(eng.bodyBytes);
            }
        }
        if (const char *expect = rq->header("Expect"))
        {
            if (lower(expect) != "100-continue")
            {
                rq->error(400, "Unsupported expectation");
                return replyNow(*rq);
            }
            if (!parser->is_done() && req.version() >= 11)
            {
                transport->queue("HTTP/1.1 100 Continue\r\n\r\n");
                transport->flush();
            }
        }
        if (parser->is_done() && rq->handler == "copyHandler" && S_ISREG(st.st_mode) &&
            (rq->method == "GET" || rq->method == "HEAD"))
            return serveFile(*rq);
        if (!parser->is_done() && usesUpload(*rq))
        {
            std::string boundary = boundaryOf(rq->header("Content-Type"));
            if (boundary.empty())
            {
                rq->error(400, "Bad boundary");
                return replyNow(*rq);
            }
            rq->vars["UPLOAD_DIR"] = rq->location->uploadDir;
            multipart = std::make_unique<MultipartParser>(*rq, boundary, rq->location->uploadDir);
        }
        request = std::move(rq);
        readBody();
    }

    void readBody()
    {
        if (parser->is_done())
            return dispatch();
        chunk.resize(64 * 1024);
        auto &req = parser->get();
        req.body().data = chunk.data();
        req.body().size = chunk.size();
        expireIn(cfg.timeout);
        if (!proven)
        {
            // Whoever it is, it has not shown it: the whole request has a deadline, and the
            // connection may make room for a new one meanwhile.
            deadline = std::min(deadline, requestStarted + 1000LL * kUnprovenRequestSeconds);
            markIdle();
        }
        reading = true;
        http::async_read_some(stream, buffer, *parser,
                              [self = this->shared_from_this()](error_code ec, size_t)
                              {
                                  guarded(self, [&] {
                                      self->reading = false;
                                      self->onBody(ec);
                                  });
                              });
    }

    void onBody(error_code ec)
    {
        unmarkIdle();
        if (ec == http::error::need_buffer)
            ec = {};
        MaRequest &rq = *request;
        if (ec)
        {
            if (ec == http::error::body_limit)
                rq.error(413, "Too much post data");
            else if (ec == net::error::operation_aborted || ec == http::error::partial_message ||
                     ec == http::error::end_of_stream || ec == net::error::eof ||
                     ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated)
                return endRequest(), closeNow();
            else
                rq.error(400, "Bad request body");
            LOG_WARN("request body from %s refused: %s", peer.c_str(), ec.message().c_str());
            return endRequest(), replyNow(*request);
        }
        size_t n = chunk.size() - parser->get().body().size;
        if (multipart)
        {
            if (!multipart->feed(chunk.data(), n))
                return endRequest(), replyNow(*request);
        }
        else
        {
            auto *hold = static_cast<BodyHold *>(rq.bodyHold.get());
            if (n && (!hold || !hold->take(n)))
            {
                rq.replyHeaders.push_back("Retry-After: 1");
                rq.error(503, "Too many request bodies at once");
                LOG_WARN("request body from %s refused: the body budget is spent", peer.c_str());
                return endRequest(), replyNow(*request);
            }
            rq.body.append(chunk.data(), n);
        }
        if (!parser->is_done())
            return readBody();
        if (multipart && !multipart->finish())
            return endRequest(), replyNow(*request);
        dispatch();
    }

    // The body parser is done with the request (its temporary file is closed).
    void endRequest() { multipart.reset(); }

    void dispatch()
    {
        endRequest();
        auto rq = std::move(request);
        const char *ct = rq->header("Content-Type");
        if (ct && lower(ct).compare(0, 33, "application/x-www-form-urlencoded") == 0)
            parseVars(rq->vars, rq->body);
        parseVars(rq->vars, rq->query);
        beginReply();
        deadline = 0; // nothing is read or written while the handler runs
        // A form that can answer at once (it would not wait for anything) answers here, without
        // handing over to a worker; its writes are queued and go out when it returns.
        if (rq->handler == "egiHandler")
        {
            {
                std::lock_guard<std::mutex> lk(out->mu);
                out->posted = true; // the writes wake no one: this thread sends them below
                transport->onLoop = true;
            }
            RunResult ran = runHere(*rq);
            if (ran != RunResult::Declined)
                handlerDone(*rq);
            {
                std::lock_guard<std::mutex> lk(out->mu);
                out->posted = false;
                transport->onLoop = false;
            }
            if (ran != RunResult::Declined)
                return pump();
        }
        auto shared = std::shared_ptr<MaRequest>(std::move(rq));
        auto self = this->shared_from_this();
        std::string f = file;
        bool ex = exists, dir = isDir;
        bool ok = eng.submit(
            [self, shared, f, ex, dir]
            {
                MaRequest &r = *shared;
                runGuarded(r, [&] { runHandler(r, f, ex, dir); });
                self->handlerDone(r);
            });
        if (!ok)
        {
            shared->error(503, "Server busy");
            shared->keepAlive = false;
            LOG_WARN("request from %s refused: all request workers busy", peer.c_str());
            replyNow(*shared);
        }
    }

    enum class RunResult
    {
        Declined,
        Done
    };
    // Runs the request's form on this thread if it offers to answer without waiting.
    static RunResult runHere(MaRequest &rq)
    {
        RunResult r = RunResult::Done; // (a form that throws had started)
        runGuarded(rq,
                   [&]
                   {
                       if (!runEgiHere(rq))
                           r = RunResult::Declined;
                   });
        return r;
    }

    // Runs a handler and finishes its reply; a handler that throws gets a 500 (or the
    // connection's end, when its header has gone out).
    template <class F> static void runGuarded(MaRequest &r, F &&run)
    {
        try
        {
            run();
        }
        catch (const std::exception &e)
        {
            LOG_ERR("handler of %s failed: %s", printable(r.path).c_str(), printable(e.what()).c_str());
            r.keepAlive = false;
            if (!r.headersSent)
            {
                r.finished = false;
                r.error(500, "Internal error");
            }
        }
    }

    // The handler has returned: its reply is finished and the connection told.
    void handlerDone(MaRequest &r)
    {
        try
        {
            r.finish();
        }
        catch (const std::exception &e)
        {
            LOG_ERR("reply of %s failed: %s", printable(r.path).c_str(), printable(e.what()).c_str());
            r.keepAlive = false;
        }
        removeUploads(r);
        std::lock_guard<std::mutex> lk(out->mu);
        keepAfter = r.keepAlive && !r.streamed && !(r.flags & MPR_HTTP_OWN_REPLY);
        if (!r.streamed)
        {
            out->complete = true;
            out->wake();
        }
    }

    void beginReply()
    {
        if (!replying)
        {
            replying = true;
            ++eng.repliesPending;
        }
    }
    void endReply()
    {
        if (replying)
        {
            replying = false;
            --eng.repliesPending;
        }
    }

    // Answers on the I/O thread (errors, refusals); the connection closes unless the body has
    // been read and the request allows more.
    void replyNow(MaRequest &rq)
    {
        beginReply();
        if (!parser || !parser->is_done())
            rq.keepAlive = false;
        rq.finish();
        removeUploads(rq);
        std::lock_guard<std::mutex> lk(out->mu);
        keepAfter = rq.keepAlive;
        out->complete = true;
        out->wake();
    }

    // A static file, answered here on the I/O thread: the header and a cached file's bytes go
    // out in one write; a larger or recently changed file follows from its cached descriptor.
    void serveFile(MaRequest &rq)
    {
        auto f = eng.files.open(cfg, file, fileStat);
        if (!f)
        {
            rq.error(404, "Cannot open document for: " + rq.path);
            return replyNow(rq);
        }
        rq.contentType = f->type;
        long long size = static_cast<long long>(f->st.st_size);
        std::string head = rq.headerText(size);
        rq.finished = true;
        beginReply();
        {
            std::lock_guard<std::mutex> lk(out->mu);
            keepAfter = rq.keepAlive;
            out->push(std::move(head));
            if (rq.method != "HEAD" && size > 0)
            {
                if (f->haveContent)
                    out->pushFile(f);
                else
                {
                    out->file = f;
                    out->fileOff = 0;
                    out->fileLeft = size;
                }
            }
            out->complete = true;
        }
        pump();
    }

    // Sends what is queued: every queued piece (up to kGatherMax) and, when there is room, the
    // next chunk of the file, in one write.
    void pump()
    {
        if (!out)
            return;
        bool done = false;
        {
            std::lock_guard<std::mutex> lk(out->mu);
            out->posted = false;
            if (out->closed || writing)
                return;
            wpieces.clear();
            size_t total = 0;
            while (!out->pieces.empty() && wpieces.size() < kGatherPieces && total < kGatherMax)
            {
                wpieces.push_back(std::move(out->pieces.front()));
                out->pieces.pop_front();
                total += wpieces.back().data().size();
            }
            if (total)
            {
                out->queued -= total;
                out->cv.notify_all();
            }
            if (out->pieces.empty() && out->file && total < kFileChunk)
            {
                Piece p;
                p.bytes.resize(static_cast<size_t>(std::min<long long>(out->fileLeft, kFileChunk)));
                ssize_t n = ::pread(out->file->fd, p.bytes.data(), p.bytes.size(), out->fileOff);
                if (n <= 0)
                {
                    // The file shrank under us: the promised length cannot be kept.
                    keepAfter = false;
                    out->complete = true;
                    out->file.reset();
                }
                else
                {
                    p.bytes.resize(static_cast<size_t>(n));
                    out->fileOff += n;
                    out->fileLeft -= n;
                    if (out->fileLeft <= 0)
                        out->file.reset();
                    wpieces.push_back(std::move(p));
                }
            }
            if (wpieces.empty() && out->pieces.empty() && !out->file && out->complete)
                done = true;
        }
        if (done)
            return replyDone();
        if (wpieces.empty())
        {
            if (!reading)
                deadline = 0; // waiting for the handler, not for the peer
            return;
        }
        writing = true;
        wbufs.clear();
        for (const auto &p : wpieces)
            if (!p.data().empty())
                wbufs.push_back(net::buffer(p.data()));
        expireIn(cfg.timeout);
        net::async_write(stream, wbufs,
                         [self = this->shared_from_this()](error_code ec, size_t)
                         {
                             guarded(self, [&] {
                                 self->writing = false;
                                 self->wpieces.clear();
                                 if (ec)
                                     return self->closeNow();
                                 self->pump();
                             });
                         });
    }

    void replyDone()
    {
        bool keep;
        std::shared_ptr<void> drop;
        {
            std::lock_guard<std::mutex> lk(out->mu);
            keep = keepAfter;
            out->complete = false;
            drop = std::move(out->keep);
        }
        endReply();
        ++served;
        if (keep)
            return readRequest();
        closeGracefully();
    }

    void closeGracefully()
    {
        if (closing)
            return;
        closing = true;
        expireIn(2); // a TLS peer that does not answer the close
        shutdownStream(stream, [self = this->shared_from_this()] { self->closeNow(); });
    }

    void closeNow()
    {
        endRequest();
        unmarkIdle();
        std::shared_ptr<void> drop;
        if (out)
        {
            std::lock_guard<std::mutex> lk(out->mu);
            drop = out->close();
        }
        endReply();
        error_code ec;
        beast::get_lowest_layer(stream).close(ec);
    }

    Engine &eng;
    IoLoop &loop;
    const Config &cfg;
    Stream stream;
    const Host *host;
    std::string peer;
    bool overLimit = false;
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    std::unique_ptr<MaRequest> request;
    std::unique_ptr<WorkerTransport> transport;
    std::unique_ptr<MultipartParser> multipart;
    std::vector<char> chunk;
    std::string file;
    bool exists = false, isDir = false;
    struct stat fileStat
    {
    };
    std::shared_ptr<Outbox> out;
    bool keepAfter = false; // guarded by out->mu
    std::vector<Piece> wpieces;        // being written
    std::vector<net::const_buffer> wbufs;
    bool writing = false;
    bool reading = false; // a read of the peer is pending
    bool replying = false;
    bool closing = false;
    int served = 0;
    long long requestStarted = 0; // (coarseMs) the current request's header began to be read
    bool proven = false;          // the current request passed the authentication filter
};

std::unique_ptr<net::ssl::context> makeSslContext(const Config &cfg, const Host &h)
{
    auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    SSL_CTX *raw = ctx->native_handle();
    // Current clients refuse the old protocols: TLS 1.2 is the floor whatever the configuration names.
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_options(raw,
                        SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // Forward-secret suites only (TLS 1.2: ECDHE with AES-GCM or ChaCha20; TLS 1.3: OpenSSL's
    // own, all forward-secret), whatever wider list the configuration names.
    static const char kSuites[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";
    if (!h.cipherSuite.empty())
        LOG_INFO("TLS: forward-secret suites used instead of \"%s\"", h.cipherSuite.c_str());
    SSL_CTX_set_cipher_list(raw, kSuites);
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
        auto acc = std::make_unique<Acceptor>(loops[0]->ioc);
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
        // Accepted connections take the listener's options: no delay for small writes, set
        // here once instead of on every connection.
        error_code nec;
        acc->set_option(tcp::no_delay(true), nec);
        // Every loop accepts from the same socket through a descriptor of its own.
        for (size_t k = 0; k < loops.size(); ++k)
        {
            AcceptSlot slot;
            if (k == 0)
                slot.acceptor = std::move(acc);
            else
            {
                int fd = ::fcntl(li.slots[0].acceptor->native_handle(), F_DUPFD_CLOEXEC, 0);
                slot.acceptor = std::make_unique<Acceptor>(loops[k]->ioc);
                error_code aec;
                if (fd >= 0)
                    slot.acceptor->assign(ep.protocol(), fd, aec);
                if (fd < 0 || aec)
                {
                    if (fd >= 0)
                        ::close(fd);
                    LOG_WARN("port %d is accepted on fewer I/O threads", l.port);
                    break;
                }
            }
            slot.retry = std::make_unique<net::steady_timer>(loops[k]->ioc);
            li.slots.push_back(std::move(slot));
        }
        listeners.push_back(std::move(li));
    }
    if (listeners.empty())
        return -1;
    // Each thread is named by its creator as well as by itself, so that it never
    // shows the starting thread's name (threads inherit it) to anyone counting.
    for (int i = 0; i < cfg.threadLimit; ++i)
    {
        workers.emplace_back([this] { worker(); });
        pthread_setname_np(workers.back().native_handle(), "httpdWorker");
    }
    for (size_t i = 0; i < listeners.size(); ++i)
        for (size_t k = 0; k < listeners[i].slots.size(); ++k)
            accept(i, k);
    for (auto &loop : loops)
        ioThreads.emplace_back(
            [&ioc = loop->ioc]
            {
                pthread_setname_np(pthread_self(), "httpdIo");
                for (;;)
                {
                    try
                    {
                        ioc.run();
                        return;
                    }
                    catch (const std::exception &e)
                    {
                        LOG_ERR("web server I/O: %s", printable(e.what()).c_str());
                    }
                }
            });
    for (auto &t : ioThreads)
        pthread_setname_np(t.native_handle(), "httpdIo");
    return 0;
}

template <class Stream>
void Engine::startConn(IoLoop &loop, Stream &&stream, size_t i, bool overLimit, AddressHold &&hold)
{
    auto c = std::make_shared<Conn<Stream>>(*this, loop, std::move(stream), listeners[i].host, std::move(hold));
    c->start(overLimit);
}

// The connection that makes room for a new one, claimed (no longer idle): of the address that
// holds the most connections, its oldest one still reading a request that has not been
// authenticated; null when there is none.
std::shared_ptr<ConnBase> Engine::roomMaker()
{
    // Both loops may accept at once and pick the same connection: the one that loses the claim
    // looks again (each lost claim leaves one idle connection fewer, so this ends).
    for (;;)
    {
        std::weak_ptr<ConnBase> best;
        size_t bestCount = 0;
        uint64_t bestSeq = 0;
        bool found = false;
        for (auto &l : loops)
        {
            std::lock_guard<std::mutex> lk(l->mu);
            for (auto &c : l->conns)
            {
                if (!c.first->idle)
                    continue;
                size_t n = addressCounts->of(c.first->address());
                if (!found || n > bestCount || (n == bestCount && c.first->seq < bestSeq))
                {
                    best = c.second;
                    bestCount = n;
                    bestSeq = c.first->seq;
                    found = true;
                }
            }
        }
        if (!found)
            return nullptr;
        // (one that is ending meanwhile leaves its loop's list: the next look misses it)
        if (auto p = best.lock(); p && p->idle.exchange(false))
            return p;
    }
}

void Engine::sweep(IoLoop &loop)
{
    loop.sweep.expires_after(std::chrono::seconds(1));
    loop.sweep.async_wait(
        [this, &loop](error_code ec)
        {
            if (ec)
            {
                loop.sweeping = false;
                return;
            }
            long long now = coarseMs();
            std::vector<std::shared_ptr<ConnBase>> due;
            bool any;
            {
                std::lock_guard<std::mutex> lk(loop.mu);
                for (auto &c : loop.conns)
                    if (c.first->deadline && c.first->deadline <= now)
                        if (auto p = c.second.lock())
                            due.push_back(std::move(p));
                any = !loop.conns.empty();
            }
            for (auto &c : due)
                c->expire();
            due.clear(); // (a connection may end here: it unlists itself under the loop's lock)
            if (any)
                sweep(loop);
            else
                loop.sweeping = false;
        });
}

// Each loop accepts on its own descriptor of the listening socket: asio tries the next accept at
// once after one completes, so a burst of connections is taken in one wake-up, and the
// connection starts on the loop that accepted it.
void Engine::accept(size_t i, size_t k)
{
    AcceptSlot &slot = listeners[i].slots[k];
    slot.acceptor->async_accept(
        slot.peer,
        [this, i, k](error_code ec, Socket sock)
        {
            AcceptSlot &slot = listeners[i].slots[k];
            if (ec == net::error::operation_aborted || !slot.acceptor->is_open())
                return;
            if (ec && ec != net::error::connection_aborted && ec != net::error::interrupted)
            {
                // Out of descriptors or memory: the connections wait in the queue meanwhile.
                LOG_WARN("accept: %s", ec.message().c_str());
                slot.retry->expires_after(std::chrono::milliseconds(100));
                slot.retry->async_wait(
                    [this, i, k](error_code wec)
                    {
                        if (!wec)
                            accept(i, k);
                    });
                return;
            }
            if (!ec)
                try
                {
                    onAccept(i, k, std::move(sock));
                }
                catch (const std::exception &e)
                {
                    LOG_WARN("accept: %s", printable(e.what()).c_str());
                }
            accept(i, k);
        });
}

void Engine::onAccept(size_t i, size_t k, Socket sock)
{
    IoLoop &loop = *loops[k];
    std::string peer;
    {
        auto a = listeners[i].slots[k].peer.address();
        // IPv4 peers are named as the dual-stack listener names them.
        peer = a.is_v4() ? "::ffff:" + a.to_string() : a.to_string();
    }
    error_code ec;
    if (open >= kMaxConnections + 32)
    {
        sock.close(ec); // past what even a refusal may cost
        return;
    }
    bool first = false;
    if (!addressCounts->take(peer, first))
    {
        // One address does not take the slots of everyone else.
        if (first)
            LOG_WARN("%s holds %zu connections already: its further connections are closed at once", peer.c_str(),
                     kMaxConnectionsPerAddress);
        sock.close(ec);
        return;
    }
    AddressHold hold(addressCounts, std::move(peer));
    bool overLimit = false;
    if (open >= kMaxConnections)
    {
        // Make room by closing a connection whose request has not shown who sends it.
        if (auto victim = roomMaker())
            victim->abort();
        else
            overLimit = true;
    }
    if (listeners[i].ssl)
        startConn(loop, TlsStream(std::move(sock), *listeners[i].ssl), i, overLimit, std::move(hold));
    else
        startConn(loop, std::move(sock), i, overLimit, std::move(hold));
}

void Engine::worker()
{
    pthread_setname_np(pthread_self(), "httpdWorker");
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [this] { return stopping || !jobs.empty(); });
            if (stopping)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
}

void Engine::stop()
{
    for (auto &l : listeners)
        for (auto &slot : l.slots)
            net::post(slot.acceptor->get_executor(),
                      [a = slot.acceptor.get(), t = slot.retry.get()]
                      {
                          error_code e;
                          a->close(e);
                          t->cancel();
                      });
    {
        std::lock_guard<std::mutex> lk(mu);
        stopping = true;
    }
    cv.notify_all();
    for (auto &w : workers)
        if (w.joinable())
            w.join();
    workers.clear();
    {
        std::lock_guard<std::mutex> lk(mu);
        jobs.clear();
    }
    // Replies that handlers have finished still go out (a restart asked for inside a request).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (repliesPending > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Every connection closes on its loop (a stream's outbox closes with it).
    std::vector<std::shared_ptr<ConnBase>> all;
    for (auto &l : loops)
    {
        std::lock_guard<std::mutex> lk(l->mu);
        for (auto &c : l->conns)
            if (auto p = c.second.lock())
                all.push_back(p);
    }
    for (auto &c : all)
        c->abort();
    all.clear();
    until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (open > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto &loop : loops)
    {
        net::post(loop->ioc, [l = loop.get()] { l->sweep.cancel(); });
        loop->work.reset();
        loop->ioc.stop();
    }
    for (auto &t : ioThreads)
        if (t.joinable())
            t.join();
    ioThreads.clear();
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

namespace
{
// Servers whose configuration has been read: maReloadAuthFiles reads their files again.
std::mutex gServersMu;
std::set<MaServer *> gServers;
} // namespace

MaHttp *maCreateHttp()
{
    return new MaHttp();
}

void maDeleteHttp(MaHttp *http)
{
    if (!http)
        return;
    maStopServers(http);
    {
        std::lock_guard<std::mutex> lk(gServersMu);
        for (auto *s : http->servers)
            gServers.erase(s);
    }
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
    {
        std::lock_guard<std::mutex> lk(gServersMu);
        gServers.erase(server);
    }
    auto &v = http->servers;
    v.erase(std::remove(v.begin(), v.end(), server), v.end());
    delete server;
}

int maConfigureServer(MaServer *server, const char *configFile)
{
    if (!server || !configFile)
        return -1;
    std::string why;
    // (the files are read under the lock: a reload meanwhile waits, then reads them again)
    std::lock_guard<std::mutex> lk(gServersMu);
    gServers.insert(server);
    server->cfg = Config{};
    server->cfg.serverRoot = server->cfg.serverRoot.empty() ? "." : server->cfg.serverRoot;
    int rc = parseConfig(server->cfg, configFile, server->errorLine, why);
    if (rc < 0)
        LOG_ERR("configuration %s: %s (line %d)", configFile, why.c_str(), server->errorLine);
    loadAuthFiles(server->cfg);
    return rc;
}

int maReloadAuthFiles()
{
    std::lock_guard<std::mutex> lk(gServersMu);
    for (MaServer *s : gServers)
        loadAuthFiles(s->cfg);
    return 0;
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

namespace
{
// The Date field of this second (formatted once a second per thread).
const char *dateField()
{
    thread_local time_t last = -1;
    thread_local char text[64];
    MaUtcClockHook utc = hooks().utcClock;
    time_t now = utc ? utc() : CLK_Time();
    if (now != last)
    {
        struct tm tmv;
        gmtime_r(&now, &tmv);
        strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tmv);
        last = now;
    }
    return text;
}
} // namespace

void MaRequest::sendHeaders(long long contentLength)
{
    if (!headersSent)
        queueRaw(headerText(contentLength));
}

std::string MaRequest::headerText(long long contentLength)
{
    headersSent = true;
    char line[128];
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, statusText(status));
    std::string h;
    h.reserve(256);
    h += line;
    h += dateField();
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
    // Without a length the end of the reply is the end of the connection.
    if (contentLength < 0)
        keepAlive = false;
    h += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return h;
}

bool MaRequest::queueRaw(std::string data)
{
    if (writeFailed || !transport || !transport->queue(std::move(data)))
    {
        writeFailed = true;
        return false;
    }
    return true;
}

void MaRequest::finish()
{
    if (finished)
        return;
    finished = true;
    if ((flags & MPR_HTTP_OWN_REPLY) || headersSent)
    {
        if (flags & MPR_HTTP_OWN_REPLY)
            keepAlive = false;
        queueRaw(std::move(output));
    }
    else
    {
        sendHeaders(static_cast<long long>(output.size()));
        if (method != "HEAD")
            queueRaw(std::move(output));
    }
    output.clear();
}


int maWrite(MaRequest *rq, const char *buf, int size)
{
    if (!rq || !buf || size < 0 || rq->finished)
        return -1;
    if ((rq->flags & MPR_HTTP_OWN_REPLY) || rq->headersSent)
    {
        // Collected: a reply that fits goes out in one write when it ends; a longer one in
        // pieces of kReplyCoalesceMax as it is written.
        if (rq->writeFailed)
            return -1;
        rq->output.append(buf, static_cast<size_t>(size));
        if (rq->output.size() >= kReplyCoalesceMax)
        {
            rq->sendRaw(rq->output.data(), rq->output.size());
            rq->output.clear();
            rq->headersSent = true; // (a handler's own header has gone out with it)
        }
        return rq->writeFailed ? -1 : size;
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
    if (rq->transport && !rq->writeFailed)
        rq->transport->flush();
    return 0;
}

MaStream *maStartStream(MaRequest *rq)
{
    if (!rq || rq->finished || !rq->transport || rq->writeFailed)
        return nullptr;
    rq->keepAlive = false;
    if (rq->flags & MPR_HTTP_OWN_REPLY)
        rq->queueRaw(std::move(rq->output));
    else
    {
        rq->sendHeaders(-1);
        if (!rq->output.empty())
            rq->queueRaw(std::move(rq->output));
    }
    rq->output.clear();
    if (rq->writeFailed)
        return nullptr;
    MaStream *s = rq->transport->startStream();
    if (s)
    {
        rq->finished = true;
        rq->streamed = true;
    }
    return s;
}

int maStreamWrite(MaStream *s, const void *data, size_t len)
{
    if (!s || (!data && len))
        return -1;
    std::lock_guard<std::mutex> lk(s->out->mu);
    if (s->out->closed || s->out->complete)
        return -1;
    if (s->out->queued + len > kStreamQueueMax)
        return 0;
    if (len)
    {
        s->out->push(std::string(static_cast<const char *>(data), len));
        s->out->wake();
    }
    return static_cast<int>(std::min<size_t>(len, INT_MAX));
}

void maStreamClose(MaStream *s)
{
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> lk(s->out->mu);
        if (!s->out->closed)
        {
            s->out->complete = true;
            s->out->wake();
        }
    }
    delete s;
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
