// The web server's I/O loops at their edges: a form that answers on the I/O thread does so only
// when it need not wait, and while one waits on a worker the other connections are served; what
// such a form writes past the collecting limit arrives whole; the per-loop sweep of time-outs
// still drops an idle kept-alive client, a client that stops sending its body and one that never
// finishes its header.
#include "free_port.h"
#include "devroot.h"
#include "httpd.h"
#include "rtsp_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Held by a test to make the form busy: its short entry declines and its worker entry waits.
std::mutex gFormBusy;
std::atomic<int> gShortRuns{0}, gWorkerRuns{0};
// Names of the threads that ran the entries last.
std::mutex gNamesMu;
std::string gShortThread, gWorkerThread;

std::string ThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Answers "short" on the I/O thread while gFormBusy is free, otherwise "worker" from a worker
// (after waiting for gFormBusy). With "?big" the reply is 1 MiB of a pattern, from either entry.
class TestForm : public MaEgiForm
{
  public:
    TestForm() : MaEgiForm("/goform/test") {}
    void run(MaRequest *rq, char *, char *, char *query, char *, int) override
    {
        std::lock_guard<std::mutex> lk(gFormBusy);
        ++gWorkerRuns;
        {
            std::lock_guard<std::mutex> nl(gNamesMu);
            gWorkerThread = ThreadName();
        }
        answer(rq, query, "worker");
    }
    bool runShort(MaRequest *rq, char *, char *, char *query, char *, int) override
    {
        std::unique_lock<std::mutex> lk(gFormBusy, std::try_to_lock);
        if (!lk.owns_lock())
            return false;
        ++gShortRuns;
        {
            std::lock_guard<std::mutex> nl(gNamesMu);
            gShortThread = ThreadName();
        }
        answer(rq, query, "short");
        return true;
    }

  private:
    static void answer(MaRequest *rq, const char *query, const char *who)
    {
        if (std::string(query) == "big")
        {
            std::string unit;
            for (char c = 'a'; c <= 'z'; ++c)
                unit += c;
            for (int i = 0; i < (1 << 20) / 26 + 1; ++i)
                maWrite(rq, unit.data(), static_cast<int>(unit.size()));
            return;
        }
        maWriteStr(rq, who);
    }
};

int Connect(int port)
{
    bool connected = false;
    int s = ConnectLoopback(port, &connected);
    if (!connected)
    {
        close(s);
        return -1;
    }
    return s;
}

// A connection from another loopback address (the server counts connections per address).
int ConnectFrom(int port, const char *src)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
    {
        close(s);
        return -1;
    }
    return s;
}

bool SendAll(int s, const std::string &data)
{
    return send(s, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads until the reply with its Content-Length is complete, the peer closes, or the deadline.
// Returns what arrived; closed tells whether the peer closed.
std::string ReadReply(int s, bool &closed, int deadlineSeconds = 60)
{
    std::string buf;
    closed = false;
    auto until = Clock::now() + std::chrono::seconds(deadlineSeconds);
    for (;;)
    {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos)
        {
            size_t p = buf.find("Content-Length: ");
            if (p != std::string::npos && p < end &&
                buf.size() >= end + 4 + std::strtoul(buf.c_str() + p + 16, nullptr, 10))
                return buf;
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        pollfd pfd{s, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) <= 0)
            return buf;
        char chunk[65536];
        ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0)
        {
            closed = true;
            return buf;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
}

std::string Body(const std::string &reply)
{
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Waits (up to the deadline) for the peer to close; true when it did.
bool WaitClosed(int s, int deadlineSeconds = 60)
{
    bool closed = false;
    ReadReply(s, closed, deadlineSeconds);
    return closed;
}

// Nothing to read yet (the reply has not started).
bool NothingYet(int s)
{
    pollfd pfd{s, POLLIN, 0};
    return poll(&pfd, 1, 0) == 0;
}

class HttpdLoopsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/test_httpd_loops_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        DEV_SetRoot(dir.c_str());
        DEV_MakeDirs("/www/goform");
        std::ofstream(DEV_Path("/www/small.txt")) << std::string(512, 'x');
        port = FreePort();
        std::ofstream(DEV_Path("/test.conf"))
            << "DocumentRoot \"/www\"\nListen 127.0.0.1:" << port
            << "\nThreadLimit 2\nLoadModule copy libcopyModule\nLoadModule egi libegiModule\n"
               "AddHandler copyHandler \n<Location /goform/>\n\tSetHandler egiHandler\n</Location>\n"
               "KeepAlive on\nKeepAliveTimeout 1\nMaxKeepAliveRequests 100\nTimeout 1\n";
        mprCreateMpr("test");
        mprStartMpr(0);
        mprCopyInit();
        ASSERT_EQ(maInstallEgiHandler(nullptr, nullptr), 0);
        new TestForm(); // the form table owns it
        http = maCreateHttp();
        MaServer *server = maCreateServer(http, "default", ".");
        ASSERT_GE(maConfigureServer(server, "/test.conf"), 0);
        ASSERT_EQ(maStartServers(http), 0);
        gShortRuns = 0;
        gWorkerRuns = 0;
    }
    void TearDown() override
    {
        maDeleteHttp(http);
        mprStopMpr();
        mprDeleteMpr();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string Get(const std::string &path, bool &closed)
    {
        int s = Connect(port);
        EXPECT_GE(s, 0);
        EXPECT_TRUE(SendAll(s, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        std::string r = ReadReply(s, closed);
        close(s);
        return r;
    }
    std::string dir;
    int port = 0;
    MaHttp *http = nullptr;
};

TEST_F(HttpdLoopsTest, ShortFormAnswersOnTheLoopOnlyWhenItNeedNotWait)
{
    bool closed;
    // Free: answered by the short entry.
    EXPECT_EQ(Body(Get("/goform/test", closed)), "short");
    EXPECT_EQ(gShortRuns.load(), 1);
    EXPECT_EQ(gWorkerRuns.load(), 0);
    {
        std::lock_guard<std::mutex> nl(gNamesMu);
        EXPECT_EQ(gShortThread, "httpdIo");
    }

    // Busy: the short entry declines and a worker waits for the form; meanwhile other
    // connections (on both loops: several of them) are served, static files and refusals alike.
    std::unique_lock<std::mutex> busy(gFormBusy);
    int waiting = Connect(port);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(SendAll(waiting, "GET /goform/test HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    for (int i = 0; i < 8; ++i)
    {
        std::string r = Get("/small.txt", closed);
        EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r;
        EXPECT_EQ(Body(r), std::string(512, 'x'));
        EXPECT_EQ(Get("/missing.txt", closed).compare(0, 12, "HTTP/1.1 404"), 0);
    }
    EXPECT_TRUE(NothingYet(waiting)); // the form is still held
    busy.unlock();
    std::string r = ReadReply(waiting, closed);
    close(waiting);
    EXPECT_EQ(Body(r), "worker") << r;
    EXPECT_EQ(gWorkerRuns.load(), 1);
    std::lock_guard<std::mutex> nl(gNamesMu);
    EXPECT_EQ(gWorkerThread, "httpdWorker");
}

TEST_F(HttpdLoopsTest, DateFieldIsTheInstalledUtcClockInGmt)
{
    // The device clock runs in local time; the Date field takes the UTC clock
    // the application installs (RFC 9110's example time).
    ASSERT_EQ(maInstallUtcClock([]() -> time_t { return 784111777; }), 0);
    bool closed;
    for (const char *path : {"/small.txt", "/missing.txt", "/goform/test"})
    {
        std::string r = Get(path, closed);
        EXPECT_NE(r.find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos) << path << "\n" << r;
    }
}

TEST_F(HttpdLoopsTest, LongReplyOfAShortFormArrivesWhole)
{
    std::string expect;
    while (expect.size() < (1 << 20))
        for (char c = 'a'; c <= 'z'; ++c)
            expect += c;
    expect.resize(((1 << 20) / 26 + 1) * 26);
    // Twice on one kept-alive connection: the reply is whole and the connection goes on.
    int s = Connect(port);
    ASSERT_GE(s, 0);
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(SendAll(s, "GET /goform/test?big HTTP/1.1\r\nHost: x\r\n\r\n"));
        bool closed;
        std::string r = ReadReply(s, closed);
        EXPECT_FALSE(closed);
        EXPECT_TRUE(Body(r) == expect) << Body(r).size() << " bytes";
    }
    close(s);
    EXPECT_EQ(gShortRuns.load(), 2);
}

// Each case starts a request and stops; the server must close the connection by its time-outs
// (1 s here, the header's 10 s), well before the generous deadline.
TEST_F(HttpdLoopsTest, StalledClientsAreDropped)
{
    struct Case
    {
        const char *what;
        std::string first; // a whole request whose reply is read first, or ""
        std::string then;  // sent before the client stalls
    };
    const Case cases[] = {
        {"idle kept-alive client", "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"kept-alive client with half a header", "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", "GET /small"},
        {"body that stops", "", "POST /goform/test HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
        {"header that never ends", "", "GET /small.txt HTTP/1.1\r\nHost: x\r\n"},
    };
    for (const Case &c : cases)
    {
        int s = Connect(port);
        ASSERT_GE(s, 0) << c.what;
        if (!c.first.empty())
        {
            ASSERT_TRUE(SendAll(s, c.first)) << c.what;
            bool closed;
            std::string r = ReadReply(s, closed);
            EXPECT_EQ(Body(r), std::string(512, 'x')) << c.what;
            EXPECT_FALSE(closed) << c.what;
        }
        if (!c.then.empty())
        {
            ASSERT_TRUE(SendAll(s, c.then)) << c.what;
        }
        EXPECT_TRUE(WaitClosed(s, 90)) << c.what;
        close(s);
    }
    // The server goes on serving.
    bool closed;
    EXPECT_EQ(Body(Get("/small.txt", closed)), std::string(512, 'x'));
}

// Past the limit of open connections, a new one closes the oldest connection still waiting for
// its header. Both loops accept at once here, so two may pick the same oldest connection: the one
// that loses it must take the next one rather than answer 503.
TEST_F(HttpdLoopsTest, ConnectionsPastTheLimitCloseTheOldestWaiting)
{
    // (from four addresses: one address holds at most a quarter of the connections)
    constexpr int kLimit = 256, kThreads = 8, kEach = 8;
    const char *sources[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    std::vector<int> waiting;
    for (int i = 0; i < kLimit; ++i)
    {
        int s = ConnectFrom(port, sources[i % 4]);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(SendAll(s, "G"));
        waiting.push_back(s);
    }
    // The server has accepted them all once a request behind them is answered.
    bool closed;
    ASSERT_EQ(Body(Get("/small.txt", closed)), std::string(512, 'x'));
    std::mutex mu;
    std::vector<std::string> replies;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&]
            {
                std::vector<int> mine;
                for (int i = 0; i < kEach; ++i)
                {
                    int s = Connect(port);
                    if (s >= 0 && !SendAll(s, "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
                    {
                        close(s);
                        s = -1;
                    }
                    mine.push_back(s);
                }
                for (int s : mine)
                {
                    bool c;
                    std::string r = s < 0 ? "connect failed" : ReadReply(s, c);
                    if (s >= 0)
                        close(s);
                    std::lock_guard<std::mutex> lk(mu);
                    replies.push_back(r.substr(0, r.find("\r\n")));
                }
            });
    for (auto &t : threads)
        t.join();
    for (const std::string &r : replies)
        EXPECT_EQ(r, "HTTP/1.1 200 OK");
    for (int s : waiting)
        close(s);
}

TEST_F(HttpdLoopsTest, OneAddressHoldsAQuarterOfTheConnections)
{
    constexpr int kShare = 64;
    std::vector<int> held;
    for (int i = 0; i < kShare; ++i)
    {
        int s = ConnectFrom(port, "127.0.0.20");
        ASSERT_GE(s, 0);
        ASSERT_TRUE(SendAll(s, "G"));
        held.push_back(s);
    }
    // The server has accepted them all once a request behind them is answered.
    bool closed;
    ASSERT_EQ(Body(Get("/small.txt", closed)), std::string(512, 'x'));
    // The next one of the address is closed without a reply; another address is served.
    int next = ConnectFrom(port, "127.0.0.20");
    ASSERT_GE(next, 0);
    SendAll(next, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = ReadReply(next, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(r, "");
    close(next);
    EXPECT_EQ(Body(Get("/small.txt", closed)), std::string(512, 'x'));
    for (int s : held)
        close(s);
}

} // namespace
