// Stream control without a running RTSP server: the send queue and the
// key-frame gate of RTSPMAN_Send, URL remapping and the PSIA query check, RTSP
// authentication through the user table, the ONVIF metadata document, the
// parameter-set store and the small helpers. (The program never starts the
// sender thread, so queue 0 is drained by the tests themselves.)
#include "ini_file.h"
#include "initval.h"
#include "rtspman.h"
#include "rtspman_internal.h"
#include "test_support.h"
#include "userman.h"
#include "userman_build.h"

#include <arpa/inet.h>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
// Empties queue 0 and returns what it held, in order, as (stream, first byte, size, key).
struct Taken
{
    // The defaulted operator== (C++20) lets whole vectors of Taken be compared with EXPECT_EQ.
    int stream, first, size, key;
    bool operator==(const Taken &) const = default;
};
// Get returns the frame size (above 0) per frame and 0 once the queue is empty; the caller owns
// each returned buffer and releases it with free().
std::vector<Taken> Drain()
{
    std::vector<Taken> out;
    for (;;)
    {
        int stream, media, size, ts, br, key;
        void *data = nullptr;
        int n = VideoReadQueueGet(0, &stream, &media, &data, &size, &ts, &br, &key);
        if (n <= 0)
            break;
        // The first byte is the tag each test writes, so the order of frames can be checked
        // without comparing whole buffers.
        out.push_back({stream, static_cast<unsigned char *>(data)[0], size, key});
        std::free(data);
    }
    return out;
}

class RtspmanQueueTest : public ::testing::Test
{
  protected:
    // Init returns 1 and leaves queue 0 empty; TearDown calls it again so frames one test leaves
    // behind do not reach the next test.
    void SetUp() override { ASSERT_EQ(VideoReadQueueInit(0), 1); }
    void TearDown() override { VideoReadQueueInit(0); }
};
} // namespace

TEST_F(RtspmanQueueTest, FramesComeOutInOrderAcrossTheWrapOfTheSlots)
{
    // 300 frames through 128 slots, never more than three queued at once.
    int next_in = 0, next_out = 0;
    while (next_out < 300)
    {
        // The producer stays at most three frames ahead of the consumer.
        while (next_in < 300 && next_in - next_out < 3)
        {
            // The tag is next_in cut to 8 bits, and the check below cuts next_out the same way, so
            // frames 256 and up still match.
            unsigned char frame[5] = {static_cast<unsigned char>(next_in), 1, 2, 3, 4};
            // Stream cycles 0 to 3, size 1 to 5 bytes, and every tenth frame is a key frame; Put
            // returns 1 when the frame is queued.
            ASSERT_EQ(VideoReadQueuePut(0, next_in % 4, 1, frame, 1 + next_in % 5, next_in * 3000, 64000,
                                        next_in % 10 == 0),
                      1);
            next_in++;
        }
        int stream, media, size, ts, br, key;
        void *data = nullptr;
        // Get returns the stored size: frame 7, for example, must come back with 1 + 7 % 5 = 3.
        ASSERT_EQ(VideoReadQueueGet(0, &stream, &media, &data, &size, &ts, &br, &key), 1 + next_out % 5);
        EXPECT_EQ(static_cast<unsigned char *>(data)[0], static_cast<unsigned char>(next_out));
        EXPECT_EQ(stream, next_out % 4);
        EXPECT_EQ(media, 1);
        EXPECT_EQ(ts, next_out * 3000);
        EXPECT_EQ(br, 64000);
        EXPECT_EQ(key, next_out % 10 == 0 ? 1 : 0);
        std::free(data);
        next_out++;
    }
    // An empty queue returns 0 even when every output pointer is null.
    EXPECT_EQ(VideoReadQueueGet(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(RtspmanQueueTest, HoldsAtMost127Frames)
{
    char byte = 7;
    for (int i = 0; i < 127; i++)
        ASSERT_EQ(VideoReadQueuePut(0, 0, 1, &byte, 1, 0, 0, 0), 1) << i;
    EXPECT_EQ(VideoReadQueuePut(0, 0, 1, &byte, 1, 0, 0, 0), -1);
    // Count returns the number of frames; the byte total is optional and may be null.
    EXPECT_EQ(VideoReadQueueCount(0, nullptr), 127);
    void *data = nullptr;
    ASSERT_EQ(VideoReadQueueGet(0, nullptr, nullptr, &data, nullptr, nullptr, nullptr, nullptr), 1);
    std::free(data);
    EXPECT_EQ(VideoReadQueuePut(0, 0, 1, &byte, 1, 0, 0, 0), 1) << "room again after one frame left";
}

TEST_F(RtspmanQueueTest, HoldsAtMost2097151Bytes)
{
    // With the limit at 2,097,151 bytes, big is 2,097,141 bytes: 11 more make 2,097,152, one over
    // the limit, while 10 more reach it exactly.
    std::vector<char> big(RTSPMAN_QUEUE_MAX_BYTES - 10, 'x');
    char small[11] = {};
    ASSERT_EQ(VideoReadQueuePut(0, 0, 1, big.data(), static_cast<int>(big.size()), 0, 0, 1), 1);
    EXPECT_EQ(VideoReadQueuePut(0, 0, 1, small, 11, 0, 0, 0), -1) << "one byte over the limit";
    EXPECT_EQ(VideoReadQueuePut(0, 0, 1, small, 10, 0, 0, 0), 1) << "exactly at the limit";
    int bytes = 0;
    EXPECT_EQ(VideoReadQueueCount(0, &bytes), 2);
    EXPECT_EQ(bytes, RTSPMAN_QUEUE_MAX_BYTES);
    Drain();
    EXPECT_EQ(VideoReadQueueCount(0, &bytes), 0);
    EXPECT_EQ(bytes, 0);
    std::vector<char> too_big(RTSPMAN_QUEUE_MAX_BYTES + 1, 'y');
    // A single frame over the limit is refused even on an empty queue.
    EXPECT_EQ(VideoReadQueuePut(0, 0, 1, too_big.data(), static_cast<int>(too_big.size()), 0, 0, 1), -1);
}

TEST_F(RtspmanQueueTest, RefusesBadQueuesAndEmptyFrames)
{
    char byte = 1;
    // Queue 16 is out of range for Init, Put and Get alike.
    EXPECT_EQ(VideoReadQueueInit(16), -1);
    EXPECT_EQ(VideoReadQueuePut(16, 0, 1, &byte, 1, 0, 0, 0), -1);
    EXPECT_EQ(VideoReadQueueGet(16, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    // Null data and a zero size are both refused.
    EXPECT_EQ(VideoReadQueuePut(0, 0, 1, nullptr, 1, 0, 0, 0), -1);
    EXPECT_EQ(VideoReadQueuePut(0, 0, 1, &byte, 0, 0, 0, 0), -1);
    EXPECT_EQ(VideoReadQueuePut(15, 0, 1, &byte, 1, 0, 0, 0), 1) << "queues 0 to 15 exist";
    VideoReadQueueInit(15);
    EXPECT_EQ(VideoReadQueueCount(15, nullptr), 0) << "init empties the queue";
}

TEST_F(RtspmanQueueTest, WaitWakesOnAFrameAndTimesOutWithoutOne)
{
    // With nothing queued, the wait ends after 20 ms and returns 0.
    EXPECT_EQ(VideoReadQueueWait(0, 20), 0);
    std::thread producer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char byte = 9;
        VideoReadQueuePut(0, 0, 1, &byte, 1, 0, 0, 1);
    });
    // The frame put after 50 ms wakes the wait long before its 5-second limit, and the wait
    // returns 1.
    EXPECT_EQ(VideoReadQueueWait(0, 5000), 1);
    producer.join();
    EXPECT_EQ(Drain().size(), 1u);
}

// The key-frame gate of RTSPMAN_Send, as a script of frames per stream.
TEST_F(RtspmanQueueTest, SendGatesEachStreamOnItsKeyFrames)
{
    // Before the sender exists nothing is taken (a start in receiver mode creates none).
    nRTSPInit = 1;
    char frame[64] = {};
    EXPECT_EQ(RTSPMAN_Send(0, 1, frame, 8, 0, 1000, 1), 0);
    EXPECT_TRUE(Drain().empty());
    bQueueStarted = true; // as RTSPMAN_Init leaves it; this program drains the queue itself
    auto send = [&](int stream, int key, int size = 8) {
        // The tag is stream × 16 + key: a stream 1 key frame carries 17 and a stream 1 other frame
        // 16, which Drain reports in order.
        frame[0] = static_cast<char>(stream * 16 + key);
        // RTSPMAN_Send returns the size when a frame is queued, 0 when it drops the frame, and -1
        // when it refuses the frame.
        return RTSPMAN_Send(stream, 1, frame, size, 0, 1000, key);
    };
    // Power-up: both streams wait for their first key frame.
    EXPECT_EQ(send(0, 0), 0);
    EXPECT_EQ(send(1, 0), 0);
    EXPECT_EQ(send(0, 1), 8);
    EXPECT_EQ(send(0, 0), 8);
    EXPECT_EQ(send(1, 0), 0);
    EXPECT_EQ(send(1, 1), 8);
    EXPECT_EQ(Drain(), (std::vector<Taken>{{0, 1, 8, 1}, {0, 0, 8, 0}, {1, 17, 8, 1}}));

    // Fill the queue: the refused frame of stream 0 is reported as a failure,
    // and stream 0 then drops everything up to its next key frame even when
    // there is room again; stream 1 is not affected.
    for (int i = 0; i < 127; i++)
        ASSERT_EQ(send(1, 0), 8);
    EXPECT_EQ(send(0, 0), -1);
    Drain();
    // After the refusal stream 0 drops frames with 0 even though the queue now has room, while
    // stream 1 is still queued.
    EXPECT_EQ(send(0, 0), 0);
    EXPECT_EQ(send(1, 0), 8);
    EXPECT_EQ(send(0, 1), 8);
    EXPECT_EQ(send(0, 0), 8);
    EXPECT_EQ(Drain(), (std::vector<Taken>{{1, 16, 8, 0}, {0, 1, 8, 1}, {0, 0, 8, 0}}));

    // A refused key frame also leaves the stream waiting.
    std::vector<char> big(RTSPMAN_QUEUE_MAX_BYTES, 0);
    // One frame of exactly the byte limit fills the queue, so stream 0's next key frame does not
    // fit.
    ASSERT_EQ(VideoReadQueuePut(0, 1, 1, big.data(), static_cast<int>(big.size()), 0, 0, 1), 1);
    EXPECT_EQ(send(0, 1), -1);
    Drain();
    EXPECT_EQ(send(0, 0), 0);
    EXPECT_EQ(send(0, 1), 8);
    Drain();

    // Bad streams are refused; audio is queued without the gate.
    EXPECT_EQ(send(4, 1), -1);
    EXPECT_EQ(send(-1, 1), -1);
    // Media 0 with key 0 is queued right away and returns its size of 5.
    EXPECT_EQ(RTSPMAN_Send(0, 0, frame, 5, 0, 0, 0), 5);
    EXPECT_EQ(Drain().size(), 1u);

    // The library not running: nothing is taken.
    nRTSPInit = 0;
    EXPECT_EQ(send(0, 1), 0);
    EXPECT_TRUE(Drain().empty());
}

// ------------------------------------------------------------- URL callback
TEST(RtspmanUrl, ChannelsAreRemappedByTheAudioMode)
{
    struct Case
    {
        int requested, without_audio, with_audio;
    };
    const Case cases[] = {
        {0, 0, 0},   {1, 1, 1},   {2, 0, 2},   {3, 3, 3},   {4, 1, 4},   {5, 0, 0},
        {6, 1, 1},   {7, 0, 2},   {8, 1, 4},   {9, 1, 1},   {10, 10, 10}, {11, 11, 11},
        {12, 1, 4},  {13, 10, 13}, {14, 11, 14}, {15, 1, 4},  {16, 10, 13}, {17, 11, 14},
    };
    for (int audio : {0, 1})
    {
        // Modes 2 and 3 differ only in bit 0.
        gInitVal.AUD_AUDIOMODE = static_cast<uint8_t>(audio ? 3 : 2); // only bit 0 counts
        for (const Case &c : cases)
        {
            int ch = c.requested;
            // A null query is accepted with 0, and only the channel number is remapped.
            EXPECT_EQ(RTSPMAN_Callback_url_params(&ch, nullptr), 0);
            // Example: requested 7 becomes 0 without audio and 2 with it, while 10 and 11 stay as
            // they are in both modes.
            EXPECT_EQ(ch, audio ? c.with_audio : c.without_audio) << "channel " << c.requested << " audio " << audio;
        }
    }
    gInitVal.AUD_AUDIOMODE = 0;
}

TEST(RtspmanUrl, PsiaQueries)
{
    struct Case
    {
        const char *query;
        int result;
    };
    // Results are RTSP status codes: 0 accepts, 451 is Parameter Not Understood and 501 Not
    // Implemented.
    const Case cases[] = {
        {"", 0},
        {"videoCodecType=H.264", 0},
        {"videoCodecType=H%2E264", 0},
        {"videoCodecType=H%2e264&videoResolutionWidth=1920&videoResolutionHeight=1080", 0},
        {"videoCodecType=MJPEG", 501},
        {"videoCodecType=MPEG4", 451},
        {"videoCodecType=H.264+", 451},
        {"videoCodecType=H.26%", 451},
        {"bogusKey=1", 451},
        {"maxFrameRate=25&bogusKey=1", 451},
        {"maxFrameRate=25&keyFrameInterval=50&rotationDegree=0&mirrorEnabled=false", 0},
        {"videoScanType=progressive&videoPositionX=0&videoPositionY=0&videoQualityControlType=CBR", 0},
        {"constantBitrate=4000&fixedQuality=60&vbrUpperCap=8000&vbrLowerCap=100&snapShotImageType=JPEG", 0},
        {"maxFrameRate=25 videoCodecType=MJPEG", 0},     // cut at the first space
        {"videoCodecType=H.264&", 0},                    // no key after the last "&"
        {"videoCodecType", 0},                           // no "=": nothing to check
        {"videoCodecType=MJPEG&maxFrameRate=25", 501},   // the first refusal counts
        {"maxFrameRate=25&videoCodecType=%4DJPEG", 501}, // decoded before the check
    };
    for (const Case &c : cases)
    {
        for (int requested : {5, 6})
        {
            // Queries are checked on channels 5 and 6; when accepted, the channel drops by 5, so 5
            // becomes 0 and 6 becomes 1.
            int ch = requested;
            std::string query = c.query;
            EXPECT_EQ(RTSPMAN_Callback_url_params(&ch, query.c_str()), c.result) << c.query;
            // The query is compared afterwards to show the callback leaves its input text
            // unchanged, even while percent-decoding it.
            EXPECT_EQ(query, c.query) << "the library's text is not written";
            if (c.result == 0)
            {
                EXPECT_EQ(ch, requested - 5) << c.query;
            }
        }
    }
    // Queries on other channels are not looked at.
    int ch = 0;
    EXPECT_EQ(RTSPMAN_Callback_url_params(&ch, "videoCodecType=MJPEG"), 0);
    EXPECT_EQ(ch, 0);
    // A query as long as the library passes (1,023 bytes) is handled whole.
    std::string longq = "maxFrameRate=" + std::string(1010, '9');
    ch = 5;
    EXPECT_EQ(RTSPMAN_Callback_url_params(&ch, longq.c_str()), 0);
}

// ------------------------------------------------------------ authentication
class RtspmanAuthTest : public UserTableTest
{
};

TEST_F(RtspmanAuthTest, UsersOfAnyPriorityAreAdmittedWhenAuthenticationIsOn)
{
    // AddUser returns 1 on success; a user of priority 2 is added to check that priority does not
    // affect admission.
    ASSERT_EQ(USERMAN_AddUser("viewer", "look2see", 2), 1);
    const std::string admin_pw = IPCAM_ADMIN_DEFAULT_PASSWORD;
    struct Case
    {
        int auth;
        const char *user, *pass;
        int result;
    };
    // With authentication off, any or no credentials give 0. With it on, 401 follows unless both
    // the name and the password match an entry in the user table.
    const Case cases[] = {
        {0, nullptr, nullptr, 0},
        {0, "nobody", "x", 0},
        {1, nullptr, nullptr, 401},
        {1, "admin", nullptr, 401},
        {1, nullptr, admin_pw.c_str(), 401},
        {1, "admin", admin_pw.c_str(), 0},
        {1, "admin", "wrong", 401},
        {1, "viewer", "look2see", 0},
        {1, "viewer", "", 401},
        {1, "nobody", "look2see", 401},
    };
    for (const Case &c : cases)
    {
        // The global switch is set per case, so the cases do not depend on their order.
        gInitVal.NET_USERTSPAUTH = static_cast<uint8_t>(c.auth);
        EXPECT_EQ(RTSPMAN_Callback_authenticate(0, c.user, c.pass), c.result)
            << c.auth << " " << (c.user ? c.user : "(none)");
    }
}

// ---------------------------------------------------------- metadata events
TEST(RtspmanMetadata, UtcTimeText)
{
    char t[40];
    RTSPMAN_FormatUtc(1709629507, t, sizeof t); // 2024-03-05 09:05:07 UTC
    EXPECT_STREQ(t, "2024-03-05T09:05:07.0");
    RTSPMAN_FormatUtc(0, t, sizeof t);
    EXPECT_STREQ(t, "1970-01-01T00:00:00.0");
}

TEST(RtspmanMetadata, DocumentOfEachForm)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string tt = "http://www.onvif.org/ver10/schema";
    const std::string wsnt = "http://docs.oasis-open.org/wsn/b-2";
    const std::string tns1 = "http://www.onvif.org/ver10/topics";
    const std::string dialect = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
    const char *utc = "2024-03-05T09:05:07.0";
    // form_a builds the expected first layout, which declares the wsnt and tns1 namespaces on
    // inner elements and marks the message PropertyOperation="Changed".
    auto form_a = [&](const std::string &topic, const std::string &name, const std::string &value,
                      const std::string &state) {
        return head + "<tt:MetadataStream xmlns:tt=\"" + tt + "\"><tt:Event><wsnt:NotificationMessage xmlns:wsnt=\"" +
               wsnt + "\"><wsnt:Topic xmlns:tns1=\"" + tns1 + "\" Dialect=\"" + dialect + "\">" + topic +
               "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" + utc +
               "\" PropertyOperation=\"Changed\"><tt:Source><tt:SimpleItem Name=\"" + name + "\" Value=\"" + value +
               "\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"State\" Value=\"" + state +
               "\"/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage></tt:Event></tt:MetadataStream>";
    };
    struct Case
    {
        int kind;
        unsigned index, state;
        int onvif_index;
        std::string expected;
    };
    // kind selects the topic (input, signal loss, motion, radiometry) and onvif_index the layout.
    // Layout 1 declares every namespace on the root, and layout 2 reports motion per window with
    // no PropertyOperation.
    const std::vector<Case> cases = {
        {0, 2, 1, 0, form_a("tns1:Device/Trigger/DigitalInput", "InputToken", "2", "true")},
        {1, 0, 0, 0, form_a("tns1:VideoSource/SignalLoss", "Source", "0_VIDEO_SOURCE", "false")},
        {2, 0, 1, 0, form_a("tns1:VideoSource/MotionAlarm", "Source", "0_VIDEO_SOURCE", "true")},
        {3, 1, 1, 0, form_a("tns1:VideoSource/RadiometryAlarm", "Source", "0_VIDEO_SOURCE", "true")},
        {2, 0, 1, 1,
         head + "<tt:MetadataStream xmlns:tt=\"" + tt + "\" xmlns:wsnt=\"" + wsnt + "\" xmlns:tns1=\"" + tns1 +
             "\" ><tt:Event><tt:NotificationMessage><wsnt:Topic Dialect=\"" + dialect +
             "\">tns1:VideoSource/MotionAlarm</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" + utc +
             "\" PropertyOperation=\"Changed\"><tt:Source><tt:SimpleItem Name=\"VideoSourceToken\" "
             "Value=\"0_VIDEO_SOURCE\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"State\" Value=\"true\"/></tt:Data>"
             "</tt:Message></wsnt:Message></tt:NotificationMessage></tt:Event></tt:MetadataStream>"},
        {2, 0, 0, 2,
         head + "<tt:MetadataStream xmlns:tt=\"" + tt + "\"><tt:Event><wsnt:NotificationMessage xmlns:wsnt=\"" + wsnt +
             "\"><wsnt:Topic xmlns:tns1=\"" + tns1 + "\" Dialect=\"" + dialect +
             "\">tns1:VideoAnalytics/tnsaxis:MotionDetection</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" + utc +
             "\"><tt:Source><tt:SimpleItem Name=\"window\" Value=\"0\"/><tt:SimpleItem Name=\"app\" "
             "Value=\"motiondetection\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"motion\" Value=\"false\" />"
             "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage></tt:Event></tt:MetadataStream>"},
        {4, 0, 1, 0, ""},
        {2, 4, 1, 0, ""},
        {2, 0, 2, 0, ""},
    };
    for (const Case &c : cases)
    {
        char doc[4096];
        int n = RTSPMAN_BuildEventDocument(c.kind, c.index, c.state, c.onvif_index, utc, doc, sizeof doc);
        // n counts the characters written without any terminating NUL, so doc is compared over
        // exactly n bytes.
        EXPECT_EQ(std::string(doc, static_cast<size_t>(n)), c.expected) << c.kind << "/" << c.onvif_index;
        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    }
    char small[100];
    // When the document does not fit in 100 bytes the call returns 0 rather than a cut-off
    // document.
    EXPECT_EQ(RTSPMAN_BuildEventDocument(2, 0, 1, 0, utc, small, sizeof small), 0) << "does not fit";
}

TEST(RtspmanMetadata, EventsOnlyInformTheEventServiceWhileTheServerIsStopped)
{
    std::vector<std::string> seen;
    // The tap is a lambda with no captures so that it converts to a function pointer, and it
    // reaches seen through this static pointer.
    static std::vector<std::string> *sink;
    sink = &seen;
    RTSPMAN_SetEventTap([](int k, unsigned i, unsigned s) {
        sink->push_back(std::to_string(k) + " " + std::to_string(i) + " " + std::to_string(s));
    });
    nRTSPInit = 0;
    // With the server stopped, each event still reaches the tap with its kind, index and state,
    // and the call returns 0.
    EXPECT_EQ(RTSPMAN_SendEvent(10, 0, 1), 0);
    EXPECT_EQ(RTSPMAN_SendEvent(0, 4, 1), 0);
    // The tap is removed before seen goes out of scope, since sink points at this local vector.
    RTSPMAN_SetEventTap(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"10 0 1", "0 4 1"}));
    // Sending an object fails with -1 while the server is stopped.
    EXPECT_EQ(RTSPMAN_SendObject("<x/>", 4096), -1);
}

// ------------------------------------------------------------------ helpers
TEST(RtspmanHelpers, Encode64)
{
    struct Case
    {
        std::string in;
        unsigned out_size;
        int result, needed;
        std::string out; // what is written, NUL included when one is written
    };
    // Result -2 means the output is too small: "abc" needs 4 characters and gets 3. needed never
    // counts the NUL, and with exactly 4 bytes no NUL is written.
    const Case cases[] = {
        {"abc", 3, -2, 4, ""},
        {"abc", 4, 0, 4, "YWJj"},
        {"abc", 5, 0, 4, std::string("YWJj\0", 5)},
        {"a", 8, 0, 4, std::string("YQ==\0", 5)},
        {"ab", 8, 0, 4, std::string("YWI=\0", 5)},
        {"", 1, 0, 0, std::string("\0", 1)},
        {std::string("\xff\xfe\xfd\x00\x01", 5), 9, 0, 8, std::string("//79AAE=\0", 9)},
    };
    for (const Case &c : cases)
    {
        char out[16];
        // Filling with '#' shows where writing stopped, so any byte past the expected output can
        // be detected.
        std::memset(out, '#', sizeof out);
        int needed = -1;
        EXPECT_EQ(encode64(c.in.data(), static_cast<unsigned>(c.in.size()), out, c.out_size, &needed), c.result);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(std::string(out, c.out.size()), c.out);
        EXPECT_EQ(out[c.out.size()], '#') << "nothing written past " << c.out.size();
    }
}

TEST(RtspmanHelpers, FindNal)
{
    // Layout: 4-byte code at 0, SPS at 4 to 8; 4-byte code at 9, PPS at 13; a 3-byte code at 17
    // with a type-6 unit; 4-byte code at 22, IDR at 26 to 28.
    const std::string frame = std::string("\0\0\0\1\x67\x64\x00\x1f\xaa", 9) + std::string("\0\0\0\1\x68\xee\x3c\x80", 8) +
                              std::string("\0\0\1\x06\x05", 5) + std::string("\0\0\0\1\x65\x88\x84", 7);
    struct Case
    {
        int type, found, start, len;
    };
    // Only 4-byte start codes begin and end units: the PPS runs over the 3-byte code and the
    // type-6 unit, 4 + 5 = 9 bytes, and type 6 is not found at all.
    const Case cases[] = {
        {7, 1, 4, 5},          // SPS up to the next 4-byte start code
        {8, 1, 13, 9},         // PPS: a 3-byte start code does not end it
        {6, 0, 0, 0},          // behind a 3-byte start code only
        {5, 1, 26, 3},         // the last unit runs to the end
        {1, 0, 0, 0},
    };
    for (const Case &c : cases)
    {
        int start = 0, len = 0;
        EXPECT_EQ(SPSPPS_FindNal(frame.data(), static_cast<int>(frame.size()), c.type, &start, &len), c.found)
            << c.type;
        if (c.found)
        {
            EXPECT_EQ(start, c.start) << c.type;
            EXPECT_EQ(len, c.len) << c.type;
        }
    }
    // A buffer of 5 bytes or fewer never matches; with 6 bytes the SPS is found, and the output
    // pointers may be null.
    EXPECT_EQ(SPSPPS_FindNal("\0\0\0\1\x67", 5, 7, nullptr, nullptr), 0) << "5 bytes or fewer";
    EXPECT_EQ(SPSPPS_FindNal(std::string("\0\0\0\1\x67\x64", 6).data(), 6, 7, nullptr, nullptr), 1);
}

TEST(RtspmanHelpers, AddressesAndMulticast)
{
    struct Case
    {
        const char *text;
        int result;
        const char *as_ipv6;
    };
    const Case cases[] = {
        {"239.1.2.3", 1, "::ffff:239.1.2.3"},
        {"ff15::1", 1, "ff15::1"},
        {"localhost", 1, "::ffff:127.0.0.1"},
        {"300.1.1.1", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const Case &c : cases)
    {
        in6_addr a{};
        EXPECT_EQ(inet_pton_kelto(0, c.text, &a), c.result) << c.text;
        if (c.as_ipv6)
        {
            char text[64];
            inet_ntop(AF_INET6, &a, text, sizeof text);
            EXPECT_STREQ(text, c.as_ipv6);
        }
    }
    struct McCase
    {
        int family;
        const char *text;
        int result;
    };
    const McCase mc[] = {
        {AF_INET, "224.0.0.1", 1},  {AF_INET, "239.255.255.255", 1}, {AF_INET, "192.168.1.1", 0},
        {AF_INET, "240.0.0.1", 0},  {AF_INET6, "::ffff:239.1.1.1", 1}, {AF_INET6, "::ffff:10.0.0.1", 0},
        {AF_INET6, "ff02::1", 1},   {AF_INET6, "fe80::1", 0},
    };
    for (const McCase &c : mc)
    {
        sockaddr_storage ss{};
        ss.ss_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET)
            inet_pton(AF_INET, c.text, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr);
        else
            inet_pton(AF_INET6, c.text, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr);
        EXPECT_EQ(_isMulticast(reinterpret_cast<sockaddr *>(&ss)), c.result) << c.text;
    }
    sockaddr unix_family{};
    unix_family.sa_family = AF_UNIX;
    // A family other than IPv4 or IPv6 gives -1.
    EXPECT_EQ(_isMulticast(&unix_family), -1);
}

// ----------------------------------------------------------- parameter sets
class SpsPpsTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        // The global parameter-set table is zeroed so that values from one test do not carry into
        // the next.
        std::memset(sSPSPPS, 0, sizeof sSPSPPS);
    }
};

TEST_F(SpsPpsTest, DefaultsWhenTheStoreCannotBeReadOrWasNeverFilled)
{
    // No settings file at all: the built-in sets, so that RTSP can still start.
    EXPECT_EQ(SPSPPS_ReadSetup(), -1);
    for (const auto &e : sSPSPPS)
    {
        EXPECT_STREQ(e.plid, "64001F");
        EXPECT_STREQ(e.sprop,
                     "Z2QAH60AzlAWgc/nwEQAAC7gAAr8g4AAADVn4AABqz8IvfjAAAAas/AAANWfhF78CA==,aP48sA==");
    }
    // A zeroed store, and an entry marked valid whose texts are not whole.
    WriteBlankSettings();
    SPSPPS_ENTRY bad[4] = {};
    // Entry 2 is marked valid, but its sprop is 'A' up to the end of the field with no NUL, so it
    // is not whole and falls back to the defaults.
    bad[2].valid = 1;
    std::memset(bad[2].sprop, 'A', sizeof bad[2].sprop);
    // Seven bytes copy the six characters and their NUL; the 18 bytes below likewise hold 17
    // characters and a NUL.
    std::memcpy(bad[2].plid, "42E01E", 7);
    bad[3].valid = 1;
    std::memcpy(bad[3].plid, "4D0029", 7);
    std::memcpy(bad[3].sprop, "Z00AKQ==,aO48gA==", 18);
    ASSERT_EQ(INI_ParamSetsWrite(bad, sizeof bad), 0);
    // The zeroed entry 0 also takes the default texts, while the valid word it read, 0, is kept;
    // entry 3 is whole and kept as stored.
    EXPECT_EQ(SPSPPS_ReadSetup(), 0);
    EXPECT_STREQ(sSPSPPS[0].plid, "64001F");
    EXPECT_EQ(sSPSPPS[0].valid, 0) << "the valid word stays as read";
    EXPECT_STREQ(sSPSPPS[2].plid, "64001F");
    EXPECT_STREQ(sSPSPPS[3].plid, "4D0029");
    EXPECT_STREQ(sSPSPPS[3].sprop, "Z00AKQ==,aO48gA==");
}

TEST_F(SpsPpsTest, UpdateStoresTheKeyFramesSetsAt0x2800)
{
    WriteBlankSettings();
    SPSPPS_ReadSetup();
    const std::string sps("\x67\x4d\x40\x1e\x95\xa0\x50\x1e\xd0", 9), pps("\x68\xee\x3c\x80", 4);
    const std::string sc("\0\0\0\1", 4);
    const std::string frame = sc + sps + sc + pps + sc + std::string("\x65\x88\x80\x10", 4);
    // The last argument selects the entry, so the sets of this frame are stored in entry 1.
    ASSERT_EQ(SPSPPS_Update(frame.data(), static_cast<int>(frame.size()), 1), 0);
    char sps64[32], pps64[32];
    encode64(sps.data(), static_cast<unsigned>(sps.size()), sps64, sizeof sps64, nullptr);
    encode64(pps.data(), static_cast<unsigned>(pps.size()), pps64, sizeof pps64, nullptr);
    SPSPPS_ENTRY stored[4];
    ASSERT_EQ(INI_ParamSetsRead(stored, sizeof stored), 0);
    EXPECT_EQ(stored[1].valid, 1);
    // The profile-level id is the three SPS bytes after the header, 4d 40 1e, as uppercase hex.
    EXPECT_STREQ(stored[1].plid, "4D401E");
    // sprop is the Base64 SPS, a comma, then the Base64 PPS.
    EXPECT_EQ(std::string(stored[1].sprop), std::string(sps64) + "," + pps64);
    EXPECT_EQ(stored[0].valid, 0);
    // The file layout: entry n at 0x2800 + 268 n, valid word little-endian.
    std::string file = ReadFile(root + "/config/config.cfg");
    // The valid word 1 appears as 01 00 00 00, and the id follows it 4 bytes in with its NUL.
    EXPECT_EQ(file.substr(0x2800 + 268, 4), std::string("\1\0\0\0", 4));
    EXPECT_EQ(file.substr(0x2800 + 268 + 4, 7), std::string("4D401E\0", 7));

    // No PPS: the SPS alone. No SPS: refused.
    const std::string only_sps = sc + sps + sc + std::string("\x65\x88", 2);
    // With no PPS in the frame, sprop is the SPS text alone, without a comma.
    ASSERT_EQ(SPSPPS_Update(only_sps.data(), static_cast<int>(only_sps.size()), 0), 0);
    EXPECT_STREQ(sSPSPPS[0].sprop, sps64);
    const std::string no_sps = sc + pps + sc + std::string("\x65\x88", 2);
    // With no SPS the update returns -1 and entry 0 keeps the sprop it had.
    EXPECT_EQ(SPSPPS_Update(no_sps.data(), static_cast<int>(no_sps.size()), 0), -1);
    EXPECT_STREQ(sSPSPPS[0].sprop, sps64);

    // Sets too long for the 256-byte text: the SPS alone when it fits, nothing past the field.
    std::string long_pps = "\x68" + std::string(184, '\x11'); // 248 characters of Base64
    const std::string long_frame = sc + sps + sc + long_pps + sc + std::string("\x65\x88", 2);
    ASSERT_EQ(SPSPPS_Update(long_frame.data(), static_cast<int>(long_frame.size()), 2), 0);
    EXPECT_STREQ(sSPSPPS[2].sprop, sps64);
    // 204 SPS bytes encode to 272 characters, which do not fit even alone, so the update returns
    // -2.
    std::string long_sps = "\x67\x64\x00\x28" + std::string(200, '\x22');
    const std::string too_long = sc + long_sps + sc + pps;
    EXPECT_EQ(SPSPPS_Update(too_long.data(), static_cast<int>(too_long.size()), 2), -2);
    EXPECT_STREQ(sSPSPPS[2].sprop, sps64) << "the stored sets stay";
}
