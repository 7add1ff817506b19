// The web server's life cycle and snapshot slots against a running server and
// media pipeline: a second initialisation leaves the one server and a held API
// lock as they are; GetParam, answered on the server's I/O thread while it need
// not wait, waits on a worker while the API or the user table is held and the
// other connections are answered meanwhile; a picture that comes after its
// requester gave up is never handed to the next request on the same slot.
#include "test_support.h"

#include "AVman.h"
#include "QX_VIO_Export.h"
#include "free_port.h"
#include "hi3516a300_comm.h"
#include "ini_file.h"
#include "initval.h"
#include "model_property.h"
#include "rtsp_test_util.h"
#include "webman.h"

#include <openssl/evp.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Threads of this process whose name is `name`.
int ThreadsNamed(const std::string &name)
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name;
    }
    closedir(d);
    return n;
}

// The threads named name, once no thread just started by one of them still
// carries its creator's name (a thread takes its own name as it starts):
// waits up to 10 s for the count to reach want, and returns the last count.
int ThreadsNamedSettled(const std::string &name, int want)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int n = ThreadsNamed(name);
    while (n != want && std::chrono::steady_clock::now() < until)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = ThreadsNamed(name);
    }
    return n;
}

// True once something accepts connections on the port of 127.0.0.1 (waits up to a minute).
bool Listening(int port)
{
    for (int i = 0; i < 600; i++)
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = LoopbackAddress(port);
        bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A connection from 127.0.0.2 (127.0.0.1 needs no login) with the request sent.
int SendFrom2(int port, const std::string &request)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    sockaddr_in a = LoopbackAddress(port);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    {
        close(s);
        return -1;
    }
    return s;
}

// Everything the server sends until it closes (the requests ask it to), within a minute.
std::string ReadToClose(int s)
{
    std::string out;
    auto until = Clock::now() + std::chrono::seconds(60);
    for (;;)
    {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (left <= 0 || !ReadMore(s, out, left))
            return out;
    }
}

class WebmanServerTest : public DeviceRootTest
{
  protected:
    int port = 0;
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        MODEL_ResetTable();
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        WriteBlankSettings();
        USERMAN_Init();
        port = FreePort();
        gInitVal.NET_HTTPPORT = static_cast<uint16_t>(port);
        gInitVal.NET_HTTPSPORT = static_cast<uint16_t>(FreePort());
    }
};

TEST_F(WebmanServerTest, SecondInitialisationKeepsTheOneServerAndAHeldLock)
{
    ASSERT_EQ(WEBMAN_Initialization(), 1);
    ASSERT_TRUE(Listening(port));
    ASSERT_EQ(ThreadsNamedSettled("appwebTest", 1), 1);
    int lifetimes = WEBMAN_Lifetimes();

    // A request holds the API lock while the initialisation runs again.
    ASSERT_EQ(pthread_mutex_lock(&mutexWebManApi), 0);
    EXPECT_EQ(WEBMAN_Initialization(), 1);
    int other = -1;
    std::thread([&] { other = pthread_mutex_trylock(&mutexWebManApi); }).join();
    EXPECT_EQ(other, EBUSY) << "the held lock stays held";
    if (other == 0)
        std::thread([] { pthread_mutex_unlock(&mutexWebManApi); }).join();
    EXPECT_EQ(pthread_mutex_unlock(&mutexWebManApi), 0) << "its holder still owns it";

    EXPECT_EQ(ThreadsNamedSettled("appwebTest", 1), 1) << "no second server thread";
    EXPECT_TRUE(WEBMAN_ServerStarted());
    EXPECT_EQ(WEBMAN_Lifetimes(), lifetimes) << "the running server was not torn down";
    EXPECT_TRUE(Listening(port));
}

TEST_F(WebmanServerTest, GetParamWaitsOnAWorkerWhileTheApiOrTheUsersAreHeld)
{
    gInitVal.SYS_LOGINAUTHTYPE = 0; // Basic
    gInitVal.NET_USEHTTPAPIAUTH = 1;
    ASSERT_EQ(USERMAN_ChangePass("admin", "", "getparam-pw1", ""), 1);
    ASSERT_EQ(WEBMAN_Initialization(), 1);
    ASSERT_TRUE(Listening(port));
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char *>("admin:getparam-pw1"), 18);
    const std::string getParam = "GET /httpapi/GetParam?action=readparam&SYS_MODELNAME=&VID_FRAMERATE= HTTP/1.1\r\n"
                                 "Host: x\r\nConnection: close\r\nAuthorization: Basic " +
                                 std::string(reinterpret_cast<char *>(b64)) + "\r\n\r\n";
    const std::string noLogin = "GET /httpapi/GetParam?action=readparam&SYS_MODELNAME= HTTP/1.1\r\n"
                                "Host: x\r\nConnection: close\r\n\r\n";
    struct Hold
    {
        const char *what;
        std::function<void()> take, give;
    };
    const Hold holds[] = {
        {"the parameter API", [] { pthread_mutex_lock(&mutexWebManApi); }, [] { pthread_mutex_unlock(&mutexWebManApi); }},
        {"the user table", [] { USERMAN_Lock(); }, [] { USERMAN_Unlock(); }},
    };
    for (const Hold &h : holds)
    {
        int s = SendFrom2(port, getParam);
        ASSERT_GE(s, 0);
        std::string free = ReadToClose(s);
        close(s);
        EXPECT_NE(free.find("SYS_MODELNAME="), std::string::npos) << h.what << ": " << free;

        h.take();
        // Several, so that a GetParam that waited on an I/O thread would hold up both.
        std::vector<int> waiting;
        for (int i = 0; i < 4; ++i)
        {
            waiting.push_back(SendFrom2(port, getParam));
            ASSERT_GE(waiting.back(), 0);
        }
        // Other connections are answered meanwhile.
        for (int i = 0; i < 8; ++i)
        {
            int o = SendFrom2(port, noLogin);
            ASSERT_GE(o, 0);
            std::string r = ReadToClose(o);
            close(o);
            EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 401"), 0) << h.what << ": " << r;
        }
        for (int w : waiting)
        {
            pollfd p{w, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << h.what << ": answered while held";
        }
        h.give();
        for (int w : waiting)
        {
            std::string r = ReadToClose(w);
            close(w);
            EXPECT_EQ(r.compare(0, 15, "HTTP/1.1 200 OK"), 0) << h.what << ": " << r;
            EXPECT_NE(r.find("SYS_MODELNAME="), std::string::npos) << h.what << ": " << r;
            EXPECT_NE(r.find("VID_FRAMERATE="), std::string::npos) << h.what << ": " << r;
        }
    }
}

// An asynchronous video interface, as seen by the snapshot slots: pictures are
// recorded with the time they were taken; while `hold` is set a picture is kept
// back (its requester gives up); the next picture asked for first brings the
// kept one, late, with its old index, and then its own.
struct LateInterface
{
    struct Picture
    {
        int index;
        std::vector<char> data;
        Clock::time_point taken;
    };
    std::mutex lock;
    std::vector<Picture> taken;
    bool hold = true;
    bool kept = false;
    Picture late;
};
LateInterface gLate;

int LateDeliver(int index, const char *jpeg, int size)
{
    LateInterface::Picture p{index, std::vector<char>(jpeg, jpeg + size), Clock::now()};
    bool deliverLate = false;
    {
        std::lock_guard lk(gLate.lock);
        gLate.taken.push_back(p);
        if (gLate.hold)
        {
            gLate.late = p;
            gLate.kept = true;
            return 0;
        }
        deliverLate = gLate.kept;
    }
    if (deliverLate)
        WEBMAN_Capture(gLate.late.index, gLate.late.data.data(), static_cast<int>(gLate.late.data.size()));
    return WEBMAN_Capture(index, jpeg, size);
}

TEST_F(WebmanServerTest, APictureAfterItsRequesterGaveUpIsNotHandedToTheNext)
{
    // The pipeline's threads end before the process does, however the test ends.
    struct Pipeline
    {
        ~Pipeline()
        {
            QX_VIO_RegistSnapShotCallback(WEBMAN_Capture);
            AVMAN_Stop();
            QX_VIO_Termination();
        }
    } pipeline;
    ASSERT_EQ(QX_VIO_Initialization(), 0);
    HI3516A300_COMM_VPSS_Bind_VPSS(0, 0, 5, 0);
    HI3516A300_COMM_VPSS_Bind_VPSS(0, 0, 6, 0);
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_Start(), 1);
    ASSERT_EQ(WEBMAN_Initialization(), 1);
    QX_VIO_RegistSnapShotCallback(LateDeliver);

    // The first request's picture is kept back: it gives up without one.
    char *jpeg = nullptr;
    int length = 0;
    for (int i = 0; i < 20 && !gLate.kept; i++)
    {
        EXPECT_EQ(WEBMAN_CapCallback(0, 0, &jpeg, &length, 0), 0);
        EXPECT_EQ(jpeg, nullptr);
        EXPECT_EQ(length, 0);
    }
    ASSERT_TRUE(gLate.kept) << "no picture was taken";
    {
        std::lock_guard lk(gLate.lock);
        gLate.hold = false;
    }

    // The second request on the same slot gets a picture taken after it came.
    Clock::time_point asked;
    for (int i = 0; i < 20 && !jpeg; i++)
    {
        asked = Clock::now();
        WEBMAN_CapCallback(0, 0, &jpeg, &length, 0);
    }
    ASSERT_NE(jpeg, nullptr) << "no picture for the second request";
    std::vector<char> got(jpeg, jpeg + length);
    std::free(jpeg);
    std::lock_guard lk(gLate.lock);
    ASSERT_TRUE(got != gLate.late.data) << "the picture kept back was handed to the next request";
    bool found = false;
    for (const auto &p : gLate.taken)
        if (p.data == got)
        {
            found = true;
            EXPECT_GE(p.taken, asked) << "the picture is older than the request";
        }
    EXPECT_TRUE(found);
}
} // namespace
