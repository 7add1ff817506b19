// Stream flow control: frame buffers, rate statistics, sender threads and
// the bandwidth controllers.
#include "QX_FLO_Export.h"
#include "flo_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{
// A heap frame as a producer hands it over: the time stamp in bytes 8-11,
// the frame number in bytes 0-3.
char *frame(int number, uint32_t stamp, int size = 64)
{
    char *d = static_cast<char *>(std::malloc(size));
    std::memset(d, 0, size);
    std::memcpy(d, &number, 4);
    std::memcpy(d + 8, &stamp, 4);
    return d;
}

struct Sent
{
    int client, av_type, channel, key, number;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Sent> g_sent;
int g_gate_client = -1; // this client's callback waits while the gate is shut
bool g_gate_shut = false;
std::vector<std::pair<int, int>> g_rates; // bandwidth callback calls

void record(int, const char *data, int, int av_type, int channel, int key, int, int, int client)
{
    int number;
    std::memcpy(&number, data, 4);
    std::unique_lock lk(g_mu);
    g_sent.push_back({client, av_type, channel, key, number});
    g_cv.notify_all();
    g_cv.wait_for(lk, std::chrono::seconds(120), [&] { return client != g_gate_client || !g_gate_shut; });
}

void rate(int channel, int kbps)
{
    std::lock_guard lk(g_mu);
    g_rates.emplace_back(channel, kbps);
}

std::vector<Sent> sent_to(int client)
{
    std::lock_guard lk(g_mu);
    std::vector<Sent> out;
    for (const Sent &s : g_sent)
        if (s.client == client)
            out.push_back(s);
    return out;
}

// Waits until the client has been sent `count` frames.
bool wait_for(int client, size_t count)
{
    std::unique_lock lk(g_mu);
    return g_cv.wait_for(lk, std::chrono::seconds(120),
                         [&]
                         {
                             size_t n = 0;
                             for (const Sent &s : g_sent)
                                 n += s.client == client;
                             return n >= count;
                         });
}

void open_gate()
{
    std::lock_guard lk(g_mu);
    g_gate_shut = false;
    g_cv.notify_all();
}

class FlowControl : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_sent.clear();
        g_rates.clear();
        g_gate_client = -1;
        g_gate_shut = false;
        ASSERT_EQ(QX_FLO_Initialization(rate, nullptr, record, 1, 2, 1, 32, 32), FLO_OK);
    }
    void TearDown() override
    {
        open_gate();
        EXPECT_EQ(QX_FLO_Termination(), FLO_OK);
    }
    int put(int av_type, int number, uint32_t stamp, bool key)
    {
        char *d = frame(number, stamp);
        int r = QX_FLO_PutData(av_type, 0, d, 64, key ? 1 : 0, 0, 0);
        if (r != FLO_OK)
            std::free(d);
        return r;
    }
    // A client whose callback holds its first frame until open_gate().
    int gated_client()
    {
        int c = QX_FLO_AddClient(600);
        std::lock_guard lk(g_mu);
        g_gate_client = c;
        g_gate_shut = true;
        return c;
    }
};
} // namespace

TEST(FlowControlModule, AnswersBeforeInitialisationAndClientLimit)
{
    EXPECT_EQ(QX_FLO_AddClient(512), -1);
    EXPECT_EQ(QX_FLO_SetClient(0, FLO_VIDEO, 0, 1), FLO_NOT_INIT);
    EXPECT_EQ(QX_FLO_DelClient(0), FLO_NOT_INIT);
    EXPECT_EQ(QX_FLO_GetClientState(0), -1);
    EXPECT_EQ(QX_FLO_Termination(), FLO_NOT_INIT);
    char *d = frame(0, 0);
    EXPECT_EQ(QX_FLO_PutData(FLO_VIDEO, 0, d, 64, 1, 0, 0), FLO_NOT_INIT);
    std::free(d);

    ASSERT_EQ(QX_FLO_Initialization(nullptr, nullptr, record, 0, 1, 1, 8, 8), FLO_OK);
    EXPECT_EQ(QX_FLO_Initialization(nullptr, nullptr, record, 0, 1, 1, 8, 8), FLO_ALREADY);
    d = frame(0, 0);
    EXPECT_EQ(QX_FLO_PutData(FLO_VIDEO, 1, d, 64, 1, 0, 0), FLO_BAD_CHANNEL); // one video channel
    EXPECT_EQ(QX_FLO_PutData(FLO_AUDIO, 1, d, 64, 1, 0, 0), FLO_BAD_CHANNEL);
    std::free(d);
    for (int i = 0; i < FLO_MAX_CLIENTS; i++)
        ASSERT_EQ(QX_FLO_AddClient(512 + i), i);
    EXPECT_EQ(QX_FLO_AddClient(9999), -1);
    EXPECT_EQ(QX_FLO_GetClientState(17), 1);
    EXPECT_EQ(QX_FLO_DelClient(17), FLO_OK);
    EXPECT_EQ(QX_FLO_GetClientState(17), -2);
    EXPECT_EQ(QX_FLO_AddClient(700), 17); // the lowest free slot
    EXPECT_EQ(QX_FLO_Termination(), FLO_OK);
    EXPECT_EQ(QX_FLO_AddClient(512), -1);
}

TEST(FlowBuffer, ReadersStartAtAKeyFrameAndEmptyBuffersStoreNothing)
{
    ASSERT_EQ(BUF_Create(FLO_VIDEO, 3, 16, 0), 0);
    // Nobody reads: every frame is counted and dropped.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(BUF_PutData(FLO_VIDEO, 3, frame(i, i), 64, i == 0, 0, 0), -2);
    EXPECT_EQ(BUF_GetCount(FLO_VIDEO, 3), 0);

    int r = BUF_AddClient(FLO_VIDEO, 3);
    ASSERT_GE(r, 0);
    EXPECT_EQ(BUF_PutData(FLO_VIDEO, 3, frame(5, 5), 64, 0, 0, 0), -2); // waits for a key frame
    EXPECT_EQ(BUF_GetPosition(FLO_VIDEO, 3, r), -1);
    EXPECT_EQ(BUF_PutData(FLO_VIDEO, 3, frame(6, 6), 64, 1, 7, 8), 1);
    EXPECT_EQ(BUF_PutData(FLO_VIDEO, 3, frame(7, 7), 64, 0, 0, 0), 1);
    FLO_FRAME_REF f;
    int key = -1, i1 = 0, i2 = 0;
    ASSERT_EQ(BUF_GetData(FLO_VIDEO, 3, r, &f, &key, &i1, &i2), 64);
    int number;
    std::memcpy(&number, f->data, 4);
    EXPECT_EQ(number, 6);
    EXPECT_EQ(key, 1);
    EXPECT_EQ(i1, 7);
    EXPECT_EQ(i2, 8);
    EXPECT_EQ(BUF_FreeData(FLO_VIDEO, 3, r, 1), 0);
    EXPECT_EQ(BUF_GetCount(FLO_VIDEO, 3), 1); // the key frame is released once read
    EXPECT_EQ(BUF_FreeData(FLO_VIDEO, 3, r, 1), 0);
    EXPECT_EQ(BUF_GetPosition(FLO_VIDEO, 3, r), -2); // caught up
    EXPECT_EQ(BUF_GetCount(FLO_VIDEO, 3), 0);
    EXPECT_EQ(BUF_PutData(FLO_VIDEO, 3, frame(8, 8), 64, 0, 0, 0), 1); // the caught-up reader takes it
    EXPECT_EQ(BUF_DelClient(FLO_VIDEO, 3, r), 1);
    EXPECT_EQ(BUF_GetCount(FLO_VIDEO, 3), 0);
    EXPECT_EQ(BUF_DelClient(FLO_VIDEO, 3, r), -1);
    EXPECT_EQ(BUF_AddClient(FLO_VIDEO, 9), -1);
    EXPECT_EQ(BUF_AddClient(FLO_AUDIO, 1), -1);
    BUF_Destory(FLO_VIDEO, 3);
}

TEST(FlowBuffer, ReleaseModesMoveTheReader)
{
    // Frames 0-9 stored, key frames at 0, 4 and 8; a second reader keeps them.
    struct Case
    {
        int mode, from, expect; // positions are frame numbers; -1/-2 as the buffer's
    } cases[] = {
        {1, 2, 3},  {1, 9, -2},                        // the next frame; caught up at the end
        {2, 1, 4},  {2, 5, 8},  {2, 8, 9}, {2, 9, -2}, // the first key frame ahead, else the next
        {3, 1, 4},  {3, 8, -1},                        // the next key frame, else wait for one
        {4, 2, -1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " from " + std::to_string(c.from));
        ASSERT_EQ(BUF_Create(FLO_VIDEO, 0, 16, 0), 0);
        ASSERT_EQ(BUF_AddClient(FLO_VIDEO, 0), 0); // stays on frame 0: every frame stays stored
        int r = BUF_AddClient(FLO_VIDEO, 0);
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(BUF_PutData(FLO_VIDEO, 0, frame(i, i), 64, i % 4 == 0, 0, 0), 1);
        for (int i = 0; i < c.from; i++)
            ASSERT_EQ(BUF_FreeData(FLO_VIDEO, 0, r, 1), 0);
        ASSERT_EQ(BUF_FreeData(FLO_VIDEO, 0, r, c.mode), 0);
        EXPECT_EQ(BUF_GetPosition(FLO_VIDEO, 0, r), c.expect);
        BUF_Destory(FLO_VIDEO, 0);
    }
}

TEST(FlowBuffer, AFullBufferMovesOnlyTheLaggardToTheNextKeyFrame)
{
    ASSERT_EQ(BUF_Create(FLO_VIDEO, 0, 8, 0), 0); // refuse mode: the producer would be held back
    int slow = BUF_AddClient(FLO_VIDEO, 0), fast = BUF_AddClient(FLO_VIDEO, 0);
    // Key frames every 10: the slow reader is moved on whenever it falls 8
    // frames behind (frames 8, 18, 28) and stands on frame 30 at the end.
    for (int i = 0; i < 36; i++)
    {
        ASSERT_EQ(BUF_PutData(FLO_VIDEO, 0, frame(i, i), 64, i % 10 == 0, 0, 0), 1) << "frame " << i;
        FLO_FRAME_REF f;
        ASSERT_EQ(BUF_GetData(FLO_VIDEO, 0, fast, &f, nullptr, nullptr, nullptr), 64);
        int number;
        std::memcpy(&number, f->data, 4);
        ASSERT_EQ(number, i); // the fast reader misses nothing
        ASSERT_EQ(BUF_FreeData(FLO_VIDEO, 0, fast, 1), 0);
    }
    // The slow reader never read.
    FLO_FRAME_REF f;
    int key = 0;
    ASSERT_EQ(BUF_GetData(FLO_VIDEO, 0, slow, &f, &key, nullptr, nullptr), 64);
    int number;
    std::memcpy(&number, f->data, 4);
    EXPECT_EQ(number, 30);
    EXPECT_EQ(key, 1);
    EXPECT_LE(BUF_GetCount(FLO_VIDEO, 0), 8);
    BUF_Destory(FLO_VIDEO, 0);
}

TEST(FlowBand, OneSampleAfterMoreThanASecond)
{
    BAND_RECORD b;
    BAND_Init(&b);
    const int64_t t0 = b.since_us;
    BAND_AddAt(&b, 50000, t0 + 500000);
    BAND_AddAt(&b, 75000, t0 + 1000000); // exactly one second: no sample yet
    EXPECT_EQ(b.count, 0);
    BAND_AddAt(&b, 0, t0 + 1000001);
    EXPECT_EQ(b.count, 1);
    EXPECT_EQ(BAND_GetLast(&b), 125000 * 8 / 1000);
    for (int i = 1; i <= 12; i++)
        BAND_AddAt(&b, 1000 * i, t0 + 1000001 + int64_t(i) * 1500000); // 8*i*1000/1500 kbit/s
    EXPECT_EQ(b.count, 13);
    EXPECT_EQ(BAND_GetLast(&b), 8 * 12000 / 1500);
    int recent = 0;
    for (int i = 3; i <= 12; i++)
        recent += 8 * 1000 * i / 1500;
    EXPECT_EQ(BAND_GetRecent(&b), recent / 10);
    BAND_Reset(&b);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(BAND_GetLast(&b), 8 * 12000 / 1500); // a reset keeps the last sample
}

TEST_F(FlowControl, ClientsStartAtAKeyFrameAndGetEveryFrameInOrder)
{
    int a = QX_FLO_AddClient(512);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(QX_FLO_SetClient(a, FLO_VIDEO, 0, 1), FLO_OK);
    int late = -1;
    for (int i = 0; i < 30; i++)
    {
        ASSERT_EQ(put(FLO_VIDEO, i, i * 3000, i % 10 == 0), FLO_OK);
        ASSERT_TRUE(wait_for(a, i + 1));
        if (i == 4)
        {
            late = QX_FLO_AddClient(513);
            ASSERT_EQ(QX_FLO_SetClient(late, FLO_VIDEO, 0, 1), FLO_OK);
        }
        if (late >= 0 && i >= 10)
        {
            ASSERT_TRUE(wait_for(late, i - 9));
        }
    }
    auto got = sent_to(a);
    ASSERT_EQ(got.size(), 30u);
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(got[i].number, i);
    auto l = sent_to(late);
    ASSERT_EQ(l.size(), 20u);
    EXPECT_EQ(l[0].number, 10); // the first key frame after the subscription
    EXPECT_EQ(l[0].key, 1);
    EXPECT_GT(QX_FLO_GetEncodeBandwidth(FLO_VIDEO, 0), -1);
    EXPECT_EQ(QX_FLO_DelClient(late), FLO_OK);
    EXPECT_EQ(QX_FLO_GetClientState(late), -2);
}

TEST_F(FlowControl, AudioAndVideoInterleaveByTimeStamp)
{
    struct Case
    {
        const char *what;
        uint32_t gate_stamp;
        std::vector<std::tuple<int, int, uint32_t>> frames; // type, number, stamp
        std::vector<int> order;
    } cases[] = {
        {"older first",
         0,
         {{FLO_VIDEO, 1, 3000},
          {FLO_AUDIO, 2, 1800},
          {FLO_AUDIO, 3, 3600},
          {FLO_VIDEO, 4, 6000},
          {FLO_AUDIO, 5, 5400}},
         {0, 2, 1, 3, 5, 4}},
        {"far apart: alternately, audio first",
         949000,
         {{FLO_VIDEO, 1, 1000}, {FLO_AUDIO, 2, 950000}, {FLO_VIDEO, 3, 2000}, {FLO_AUDIO, 4, 951000}},
         {0, 2, 1, 4, 3}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        int cl = gated_client();
        ASSERT_GE(cl, 0);
        ASSERT_EQ(QX_FLO_SetClient(cl, FLO_VIDEO, 0, 1), FLO_OK);
        ASSERT_EQ(QX_FLO_SetClient(cl, FLO_AUDIO, 0, 1), FLO_OK);
        ASSERT_EQ(put(FLO_AUDIO, 0, c.gate_stamp, true), FLO_OK); // held in the callback
        ASSERT_TRUE(wait_for(cl, 1));
        for (auto [type, number, stamp] : c.frames)
            ASSERT_EQ(put(type, number, stamp, true), FLO_OK);
        open_gate();
        ASSERT_TRUE(wait_for(cl, c.order.size()));
        auto got = sent_to(cl);
        std::vector<int> order;
        for (const Sent &s : got)
            order.push_back(s.number);
        EXPECT_EQ(order, c.order);
        ASSERT_EQ(QX_FLO_DelClient(cl), FLO_OK);
        std::lock_guard lk(g_mu);
        g_sent.clear();
    }
}

TEST_F(FlowControl, AStalledClientDropsToTheNextKeyFrameWithoutHoldingTheOthers)
{
    int stalled = gated_client(), fast = QX_FLO_AddClient(513);
    ASSERT_EQ(QX_FLO_SetClient(stalled, FLO_VIDEO, 0, 1), FLO_OK);
    ASSERT_EQ(QX_FLO_SetClient(fast, FLO_VIDEO, 0, 1), FLO_OK);
    // Key frames every 10; the stalled reader is moved on whenever it falls
    // a whole buffer (32) behind, and stands on the key frame 160 at the end.
    const int frames = 190;
    for (int i = 0; i < frames; i++)
    {
        // Refuse mode (transfer mode 1): before, the producer got the frame back.
        ASSERT_EQ(put(FLO_VIDEO, i, i * 3000, i % 10 == 0), FLO_OK) << "frame " << i;
        ASSERT_TRUE(wait_for(fast, i + 1));
        if (i == 0)
        {
            ASSERT_TRUE(wait_for(stalled, 1)); // now held in its callback
        }
    }
    auto got = sent_to(fast);
    for (int i = 0; i < frames; i++)
        ASSERT_EQ(got[i].number, i);
    ASSERT_EQ(sent_to(stalled).size(), 1u);
    open_gate();
    // It resumes at a key frame and then follows the stream to its end.
    ASSERT_TRUE(wait_for(stalled, 2));
    std::unique_lock lk(g_mu);
    ASSERT_TRUE(g_cv.wait_for(lk, std::chrono::seconds(120),
                              [&] {
                                  return !g_sent.empty() && g_sent.back().client == stalled &&
                                         g_sent.back().number == frames - 1;
                              }));
    lk.unlock();
    auto s = sent_to(stalled);
    EXPECT_EQ(s[0].number, 0);
    EXPECT_EQ(s[1].key, 1);
    EXPECT_EQ(s[1].number, 160);
    for (size_t i = 2; i < s.size(); i++)
        EXPECT_EQ(s[i].number, s[i - 1].number + 1);
}

TEST_F(FlowControl, ControllersFollowTheClientsOnEveryChannel)
{
    ASSERT_EQ(QX_FLO_SetVideoCurrent(0, 4000, 30), FLO_OK);
    ASSERT_EQ(QX_FLO_SetVideoCurrent(1, 4000, 30), FLO_OK);
    int c = QX_FLO_AddClient(512);
    ASSERT_EQ(QX_FLO_SetClient(c, FLO_VIDEO, 0, 1), FLO_OK);
    ASSERT_EQ(QX_FLO_SetClient(c, FLO_VIDEO, 1, 1), FLO_OK);
    EXPECT_EQ(CLI_GetCapBand(c, FLO_VIDEO, 1), 4000);
    // Channel 0 has no measured rate; channel 1's encoder makes half of what
    // was asked and the client's cap is 1000 kbit/s.
    BUF_Stats(FLO_VIDEO, 0)->recent = 0;
    BUF_Stats(FLO_VIDEO, 1)->recent = 2000;
    ASSERT_EQ(CLI_SetCapBand(c, FLO_VIDEO, 1, 1000), 0);
    for (int i = 0; i < 29; i++)
        CON_TickForAdj();
    EXPECT_TRUE(g_rates.empty());
    CON_TickForAdj(); // the 30th tick adjusts: estimate 1000*2 + 1000*2/10 = 2200
    ASSERT_EQ(g_rates.size(), 1u);
    EXPECT_EQ(g_rates[0], std::make_pair(1, 3200)); // not below 80% of the current rate
    EXPECT_EQ(FLO_GetCurrBand(0), 4000);
    EXPECT_EQ(CLI_GetClientMode(c, FLO_VIDEO, 1), 2); // cap 2200 below the new current
    g_rates.clear();

    // The minimum controller: a client slower than the encoder pulls the
    // rate down on the 21st tick.
    ASSERT_EQ(QX_FLO_SetVideoCurrent(1, 4000, 30), FLO_OK);
    ASSERT_EQ(CLI_SetCapBand(c, FLO_VIDEO, 0, 0), 0); // channel 0 has no participant
    ASSERT_EQ(CLI_SetCapBand(c, FLO_VIDEO, 1, 1500), 0);
    for (int i = 0; i < 20; i++)
    {
        BUF_Stats(FLO_VIDEO, 1)->recent = 4000;
        CON_TickForMin();
    }
    EXPECT_TRUE(g_rates.empty());
    BUF_Stats(FLO_VIDEO, 1)->recent = 4000;
    CON_TickForMin();
    ASSERT_EQ(g_rates.size(), 1u);
    EXPECT_EQ(g_rates[0], std::make_pair(1, 3200));
}
