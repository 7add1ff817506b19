// Control threads, board callback, message queues and the small utilities.
#include "evtman.h"
#include "board_reset.h"
#include "cmdrun.h"
#include "core_calls.h"
#include "ini_file.h"
#include "msgq.h"
#include "startup.h"
#include "test_support.h"
#include "threads.h"
#include "util.h"
#include "video_queue.h"

#include <chrono>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <sys/msg.h>

namespace
{
// Queues keyed on the test's own folder, removed afterwards.
class QueueTest : public DeviceRootTest
{
  protected:
    char oldcwd[4096] = {};
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        ASSERT_NE(getcwd(oldcwd, sizeof oldcwd), nullptr);
        ASSERT_EQ(chdir(root.c_str()), 0);
        ASSERT_EQ(MsgQ_Init(), 0);
        drain();
        bICTRunning = 1;
        std::memset(&gInitVal, 0, sizeof gInitVal);
    }
    void TearDown() override
    {
        for (int id : {MsgQ_id_ItM, MsgQ_id_MtI, MsgQ_id_DtM, MsgQ_id_MtD, MsgQ_id_CtrlIf})
            msgctl(id, IPC_RMID, nullptr);
        if (chdir(oldcwd) != 0)
            ADD_FAILURE() << "chdir back";
        DeviceRootTest::TearDown();
    }
    void drain()
    {
        MSGQ_BUF b;
        while (msgrcv(MsgQ_id_ItM, &b, MSGQ_RECV_MAX, 0, IPC_NOWAIT | MSG_NOERROR) >= 0)
        {
        }
    }
    // Next message of the ItM queue, or type 0 when none is waiting.
    std::pair<uint16_t, uint16_t> next()
    {
        MSGQ_BUF b;
        std::memset(&b, 0, sizeof b);
        ssize_t n = msgrcv(MsgQ_id_ItM, &b, MSGQ_RECV_MAX, ITM_MSG_MTYPE, IPC_NOWAIT | MSG_NOERROR);
        if (n < 0)
            return {0, 0};
        EXPECT_EQ(n, MSGQ_PAYLOAD);
        uint16_t t, v;
        std::memcpy(&t, b.data, 2);
        std::memcpy(&v, b.data + 2, 2);
        return {t, v};
    }
};
} // namespace

TEST_F(QueueTest, ItmMessagesCarryTypeAndValueInTwelveBytes)
{
    ASSERT_EQ(MsgQ_post_itm(MSGTYPE_MOT, 0x11), 1);
    MSGQ_BUF b;
    int n = MsgQ_recv(MsgQ_id_ItM, &b, ITM_MSG_MTYPE);
    ASSERT_EQ(n, MSGQ_PAYLOAD);
    EXPECT_EQ(b.mtype, 1);
    uint16_t t, v;
    std::memcpy(&t, b.data, 2);
    std::memcpy(&v, b.data + 2, 2);
    EXPECT_EQ(t, MSGTYPE_MOT);
    EXPECT_EQ(v, 0x11);
    EXPECT_EQ(MsgQ_send(-1, &b), -1);
}

TEST_F(QueueTest, BoardCallbackPostsByEvent)
{
    struct Case
    {
        int event, index, level;
        std::pair<uint16_t, uint16_t> want; // {0,0}: nothing posted
    };
    uint8_t *rec = reinterpret_cast<uint8_t *>(&gInitVal);
    // Input 1 of type 1 (inverted), input 2 of type 0 (off), input 5 of type 2 (no schedule).
    rec[1804 + 1] = 1;
    rec[1804 + 2] = 0;
    rec[1804 + 5] = 2;
    // Schedule: every hour of every day open for input 1 and 2.
    std::memset(rec + 1828 + 256 * 1, 1, 7 * 32);
    std::memset(rec + 1828 + 256 * 2, 1, 7 * 32);
    oCurrentButton = 0;
    oCurrentLoss = 0;
    std::memset(const_cast<uint8_t *>(aoCurrentSensor), 0, 8);
    const Case cases[] = {
        {2, 1, 0, {MSGTYPE_SENSOR, 1 | 1 << 8}}, // level 0 -> 1 - level = 1
        {2, 1, 0, {0, 0}},                        // unchanged: nothing
        {2, 2, 0, {0, 0}},                        // type 0 never posts
        {2, 5, 0, {MSGTYPE_SENSOR, 0 | 5 << 8}},  // other types post the level itself
        {3, 0, 1, {MSGTYPE_KEY, 1}},              // key: 1 - index
        {3, 0, 1, {0, 0}},                        // same key state
        {3, 7, 0, {MSGTYPE_KEY, 7}},              // level 0 posts the index
        {10, 0, 1, {MSGTYPE_LOS, 1}},
        {10, 0, 0x101, {0, 0}}, // low byte unchanged
        {11, 3, 3, {MSGTYPE_TIMECHANGED, 0}},
        {12, 4, 0, {MSGTYPE_LNK, 4}},
        {13, 1, 0, {0, 0}},
        {99, 0, 0, {0, 0}},
    };
    for (const Case &c : cases)
    {
        ETCMainCallback(c.event, c.index, c.level);
        EXPECT_EQ(next(), c.want) << "event " << c.event << " index " << c.index;
        EXPECT_EQ(next().first, 0);
    }
    // A closed schedule hour drops the event for inputs 0-3.
    std::memset(rec + 1828 + 256 * 1, 0, 7 * 32);
    ETCMainCallback(2, 1, 1);
    EXPECT_EQ(next().first, 0);
    // Nothing is posted before the input thread runs.
    bICTRunning = 0;
    ETCMainCallback(11, 0, 0);
    EXPECT_EQ(next().first, 0);
}

TEST_F(QueueTest, MotionAndLossReachTheStateWords)
{
    goEventChangeState = 0;
    goEventChangeStateForEVTman = 0;
    MCT_Dispatch(MSGTYPE_MOT, 0x01);
    EXPECT_EQ(goMotionState, 1);
    EXPECT_EQ(goEventChangeState & 0x04, 0x04);
    // The flag 0x20 is set for the event manager, whose evaluation consumes it
    // at once: the motion start is seen there.
    EXPECT_EQ(EVTMAN_GetEventFromLocal(nullptr, 2, 0), 1);
    MCT_Dispatch(MSGTYPE_MOT, 0x10);
    EXPECT_EQ(goMotionState, 0);
    dwCurrentRuntimeError = 0;
    MCT_Dispatch(MSGTYPE_LOS, 1);
    EXPECT_EQ(dwCurrentRuntimeError & 0x10, 0x10u);
    EXPECT_EQ(goLossState, 1);
    MCT_Dispatch(MSGTYPE_LOS, 0);
    EXPECT_EQ(dwCurrentRuntimeError & 0x10, 0u);
}

TEST_F(QueueTest, LinkMessageIsIgnoredDuringStartUpInStaticModeAndForOtherValues)
{
    const struct
    {
        uint8_t boot, mode;
        uint16_t value;
    } ignored[] = {{1, 1, 0}, {0, 0, 0}, {0, 1, 3}};
    for (auto c : ignored)
    {
        oBootProgress = c.boot;
        gInitVal.NET_LOCALIPMODE = c.mode;
        dwErrorState = 0;
        dwCurrentRuntimeError = 0x80;
        MCT_Dispatch(MSGTYPE_LNK, c.value);
        EXPECT_EQ(dwCurrentRuntimeError.load(), 0x80u); // untouched
    }
    oBootProgress = 1;
}

TEST_F(QueueTest, KeyHeldForFiveTicksRestoresNetworkDefaultsAndReboots)
{
    INI_Init();
    gInitVal.NET_HTTPPORT = 8080;
    gInitVal.NET_LOCALIP = 0x0A000002;
    INI_WriteBlock();
    CMD_SetEmulation("reboot", [](const CmdArgs &, std::string *) -> int { PLAT_BoardReset("test"); });
    // Another key value disarms the countdown.
    MCT_Dispatch(MSGTYPE_KEY, 1);
    MCT_Dispatch(MSGTYPE_KEY, 2);
    for (int i = 0; i < 6; ++i)
        MCT_Dispatch(MSGTYPE_RTC, static_cast<uint16_t>(i));
    EXPECT_EQ(gInitVal.NET_HTTPPORT, 8080);
    EXPECT_EXIT(
        {
            MCT_Dispatch(MSGTYPE_KEY, 1);
            for (int i = 0; i < 5; ++i)
                MCT_Dispatch(MSGTYPE_RTC, static_cast<uint16_t>(i));
        },
        testing::ExitedWithCode(IPCAM_EXIT_BOARD_RESET), "Reset the board");
    // The child saved the defaults before it rebooted.
    std::string file = ReadFile(root + "/config/config.cfg");
    ASSERT_EQ(file.size(), 0x20000u);
    INIT_VAL stored;
    std::memcpy(&stored, file.data() + 0x4000, sizeof stored);
    EXPECT_EQ(stored.NET_HTTPPORT, gDefaultVal.NET_HTTPPORT);
    EXPECT_EQ(stored.NET_LOCALIP, gDefaultVal.NET_LOCALIP);
    CMD_ClearEmulation("reboot");
}

TEST_F(QueueTest, SaveRequestedDuringASaveIsKept)
{
    INI_Init();
    goApplyInitvalFlag = 1;
    SysSavePending();
    EXPECT_EQ(goApplyInitvalFlag.load(), 0);
    // The request is cleared before the write: one raised now stays pending.
    goApplyInitvalFlag = 1;
    gInitVal.NET_HTTPPORT = 81;
    SysSavePending();
    std::string file = ReadFile(root + "/config/config.cfg");
    INIT_VAL stored;
    std::memcpy(&stored, file.data() + 0x4000, sizeof stored);
    EXPECT_EQ(stored.NET_HTTPPORT, 81);
}

// A pending save that could not be written stays pending until it is.
TEST_F(QueueTest, SaveNotWrittenStaysPending)
{
    INI_Init();
    gInitVal.NET_HTTPPORT = 82;
    goApplyInitvalFlag = 1;
    INI_SetBlockWriter([](int, const void *, size_t, off_t) -> ssize_t { return -1; });
    SysSavePending();
    INI_SetBlockWriter(nullptr);
    EXPECT_EQ(goApplyInitvalFlag.load(), 1);
    SysSavePending();
    EXPECT_EQ(goApplyInitvalFlag.load(), 0);
    std::string file = ReadFile(root + "/config/config.cfg");
    INIT_VAL stored;
    ASSERT_GE(file.size(), 0x4000 + sizeof stored);
    std::memcpy(&stored, file.data() + 0x4000, sizeof stored);
    EXPECT_EQ(stored.NET_HTTPPORT, 82);
}

TEST(VideoDecodeQueueTest, HoldsFiveHundredElevenFrames)
{
    EXPECT_EQ(VideoDecodeQueueInit(4), -1);
    ASSERT_EQ(VideoDecodeQueueInit(2), 1);
    for (int i = 0; i < 511; ++i)
        ASSERT_EQ(VideoDecodeQueuePut(2, 4, static_cast<unsigned char *>(std::malloc(4)), i % 2), i + 1);
    unsigned char *extra = static_cast<unsigned char *>(std::malloc(4));
    EXPECT_EQ(VideoDecodeQueuePut(2, 4, extra, 1), -1);
    std::free(extra);
    EXPECT_EQ(VideoDecodeQueueGetVideoNum(2), 255);
    int len = 0;
    unsigned char *buf = nullptr;
    EXPECT_EQ(VideoDecodeQueueGet(2, &len, &buf), 510);
    EXPECT_EQ(len, 4);
    std::free(buf);
    EXPECT_EQ(VideoDecodeQueueClear(2), 1);
    EXPECT_EQ(VideoDecodeQueueGetNum(2), 0);
    EXPECT_EQ(VideoDecodeQueueGet(2, &len, &buf), -1);
}

TEST(UtilTest, HexTextAndAudioRates)
{
    EXPECT_EQ(xstrtoi("1A"), 26);
    EXPECT_EQ(xstrtoi("ff"), 255);
    EXPECT_EQ(xstrtoi("1G"), 16);
    EXPECT_EQ(get_audio_sample_rate(3, 1), 48000);
    EXPECT_EQ(get_audio_sample_rate(3, 0), 8000);
    EXPECT_EQ(get_audio_sample_rate(7, 1), 32000);
    EXPECT_EQ(get_audio_sample_rate(2, 1), 44100);
    const char *t = "a/b/c";
    EXPECT_STREQ(UTIL_findLastChar(t, '/'), "c");
    EXPECT_EQ(UTIL_findLastChar(t, 'x'), nullptr);
}

TEST(FlowControlTest, ClientsAreRefusedWhileTheModuleIsNotInitialised)
{
    // Nothing in start-up initialises stream flow control: an HTTP streaming
    // client gets no client number and its subscription calls change nothing.
    EXPECT_EQ(QX_FLO_AddClient(512), -1);
    EXPECT_EQ(QX_FLO_SetClient(0, 1, 0, 1), 2);
    EXPECT_EQ(QX_FLO_DelClient(0), 2);
}

TEST(DataThreadTest, SleepsWhileTheEncodersAreStopped)
{
    std::memset(gsSystemStatus.running, 0, sizeof gsSystemStatus.running);
    static int channel = 1;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, DCTmainThreadFunction, &channel), 0);
    pthread_detach(t);
    clockid_t cid;
    ASSERT_EQ(pthread_getcpuclockid(t, &cid), 0);
    usleep(200000);
    struct timespec a, b;
    clock_gettime(cid, &a);
    sleep(2);
    clock_gettime(cid, &b);
    double used_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    // A polling loop would burn far more than this in two seconds.
    EXPECT_LT(used_ms, 20.0);
}

// Ticks of the reset button that start while an earlier tick still waits for
// the switch (here a FIFO with a writer that has not written yet) return at
// once, uncounted, instead of piling up behind it and counting a press in a
// burst when the read ends.
TEST_F(QueueTest, ResetButtonTicksDoNotOverlapAStalledSwitchRead)
{
    const std::string dir = root + "/sys/class/gpio/gpio48";
    std::filesystem::create_directories(dir);
    const std::string value = dir + "/value";
    unlink(value.c_str());
    ASSERT_EQ(mkfifo(value.c_str(), 0600), 0);
    const int writer = open(value.c_str(), O_RDWR); // a writer, so that the tick's open returns and its read waits
    ASSERT_GE(writer, 0);
    auto readers = [&value]
    {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == value)
                ++n;
        }
        return n;
    };
    std::thread stalled([] { factory_reset_timer_handler(); });
    // The tick opens the switch only while it holds the button's count.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readers() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(readers(), 2) << "the first tick never opened the switch";
    auto overlapping = std::async(std::launch::async, []
                                  {
                                      for (int i = 0; i < 40; ++i)
                                          factory_reset_timer_handler();
                                  });
    const bool returned = overlapping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // "1" is the switch at rest; closing the only writer ends every read still waiting.
    ASSERT_EQ(write(writer, "1\n", 2), 2);
    close(writer);
    stalled.join();
    overlapping.wait();
    EXPECT_TRUE(returned) << "ticks waited behind the stalled switch read";
}
