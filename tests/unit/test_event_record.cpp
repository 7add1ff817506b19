// Event recorder and AVI writer: clips made from ffmpeg-encoded MJPEG, H.264
// and G.711 must be read by ffprobe and decoded by ffmpeg without an error.
#include "avi_writer.h"
#include "event_record.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::string gDir;
std::vector<std::string> gClips; // clips handed to the callback, as files
int gCallbackCount = 0;

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Shell(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    int st = p ? pclose(p) : -1;
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

int SaveClip(int rec_id, unsigned char *clip, int size, int code, int t0, int t1)
{
    std::string path = gDir + "/clip" + std::to_string(gCallbackCount++) + ".avi";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char *>(clip), size);
    gClips.push_back(path);
    std::free(clip);
    return 0;
}

uint32_t Le32(const std::string &s, size_t off)
{
    return (uint8_t)s[off] | (uint8_t)s[off + 1] << 8 | (uint8_t)s[off + 2] << 16 | (uint32_t)(uint8_t)s[off + 3] << 24;
}

// Splits an MJPEG stream into its JPEG pictures.
std::vector<std::string> SplitJpeg(const std::string &s)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = s.find("\xff\xd8", pos)) != std::string::npos)
    {
        size_t end = s.find("\xff\xd9", pos);
        if (end == std::string::npos)
            break;
        out.push_back(s.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    return out;
}

// Splits an Annex B stream with access-unit delimiters into access units; key
// is set for units holding an IDR slice.
struct AU
{
    std::string data;
    bool key;
};
std::vector<AU> SplitH264(const std::string &s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9)
            starts.push_back(i);
    std::vector<AU> out;
    for (size_t k = 0; k < starts.size(); k++)
    {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        AU au{s.substr(starts[k], end - starts[k]), false};
        for (size_t i = 0; i + 3 < au.data.size(); i++)
            if (au.data[i] == 0 && au.data[i + 1] == 0 && au.data[i + 2] == 1 && (au.data[i + 3] & 0x1f) == 5)
                au.key = true;
        out.push_back(au);
    }
    return out;
}

class EventRecordTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/ipcam-avi-XXXXXX";
        gDir = mkdtemp(tmpl);
        int st = 0;
        std::string d = "'" + gDir + "'";
        Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 60 -c:v mjpeg -q:v 3 -f mjpeg " +
                d + "/v.mjpeg",
            &st);
        ASSERT_EQ(st, 0);
        Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 60 -c:v libx264 -g 10 -bf 0 "
            "-x264-params aud=1:repeat-headers=1 -f h264 " +
                d + "/v.h264",
            &st);
        ASSERT_EQ(st, 0);
        Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 7 -ac 1 -c:a pcm_mulaw -f mulaw " +
                d + "/a.ul",
            &st);
        ASSERT_EQ(st, 0);
    }
    static void TearDownTestSuite()
    {
        Shell("rm -rf '" + gDir + "'");
    }
    void SetUp() override
    {
        gClips.clear();
        ASSERT_EQ(QX_ERM_Initialization(0), 0);
    }
    void TearDown() override
    {
        QX_ERM_Termination();
    }
    // ffprobe reads the clip and ffmpeg decodes every stream of it without a word.
    static void CheckClip(const std::string &path, int want_frames, bool audio)
    {
        SCOPED_TRACE(path);
        int st = 0;
        std::string probe = Shell("ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames "
                                "-of csv=p=0 '" + path + "'",
                                &st);
        EXPECT_EQ(st, 0);
        EXPECT_NE(probe.find("video," + std::to_string(want_frames)), std::string::npos) << probe;
        EXPECT_EQ(probe.find("audio") != std::string::npos, audio) << probe;
        // Output stamps in the clip's own time base: its header rate shares the
        // span out over all frames, which differs slightly from the rate the
        // H.264 stream itself names.
        std::string decode = Shell("ffmpeg -v error -xerror -i '" + path + "' -enc_time_base -1 -f null -", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(decode, "");
    }
};
} // namespace

TEST_F(EventRecordTest, MjpegClipWithG711)
{
    auto jpegs = SplitJpeg(ReadAll(gDir + "/v.mjpeg"));
    ASSERT_EQ(jpegs.size(), 60u);
    std::string ulaw = ReadAll(gDir + "/a.ul");
    int id = QX_ERM_Create(SaveClip);
    ASSERT_EQ(id, 1);
    ASSERT_EQ(QX_ERM_StartRec(id, 0, 320, 240, 10, 1, 1, 11, 0, 0, 1, 0, 0), 0);
    EXPECT_EQ(QX_ERM_StartRec(id, 0, 320, 240, 10, 1, 1, 11, 0, 0, 1, 0, 0), 3) << "already recording";
    for (size_t i = 0; i < jpegs.size(); i++)
    {
        auto &j = jpegs[i];
        ASSERT_EQ(QX_ERM_PutData(id, 2, reinterpret_cast<const unsigned char *>(j.data()), (int)j.size(), 1, 0, 0,
                                 (uint32_t)(i * 9000)),
                  0);
        // 100 ms of audio (801 bytes: odd chunks keep the next chunk even).
        size_t off = i * 800;
        ASSERT_EQ(QX_ERM_PutData(id, 0, reinterpret_cast<const unsigned char *>(ulaw.data() + off), 801, 0, 0, 0,
                                 (uint32_t)(i * 9000)),
                  0);
    }
    ASSERT_EQ(QX_ERM_StopRec(id), 0);
    ASSERT_EQ(gClips.size(), 1u);
    CheckClip(gClips[0], 60, true);
    std::string clip = ReadAll(gClips[0]);
    EXPECT_EQ(clip.substr(0, 4), "RIFF");
    EXPECT_EQ(Le32(clip, 4), clip.size() - 8);
    // 60 frames over 48,060 bytes of 64 kbit/s audio (6.0075 s): 100,125 µs per frame.
    EXPECT_EQ(Le32(clip, 32), 100125u) << "avih: microseconds per frame";
    // Every chunk starts at an even offset (the index holds absolute offsets).
    size_t idx = clip.find("idx1", Le32(clip, 2040) + 2044 - 4);
    ASSERT_NE(idx, std::string::npos);
    uint32_t entries = Le32(clip, idx + 4) / 16;
    EXPECT_EQ(entries, 120u);
    for (uint32_t e = 0; e < entries; e++)
        EXPECT_EQ(Le32(clip, idx + 8 + 16 * e + 8) % 2, 0u);
    EXPECT_EQ(QX_ERM_Destroy(id), 0);
}

TEST_F(EventRecordTest, H264ClipStartsAtAKeyFrameAndHoldsTheFrameTiming)
{
    auto aus = SplitH264(ReadAll(gDir + "/v.h264"));
    ASSERT_EQ(aus.size(), 60u);
    ASSERT_TRUE(aus[0].key);
    int id = QX_ERM_Create(SaveClip);
    ASSERT_EQ(QX_ERM_StartRec(id, 0, 320, 240, 10, 1, 0, 11, 0, 0, 0, 0, 0), 0);
    // Start in the middle of the first group: frames up to the next key frame are dropped.
    int written = 0;
    for (size_t i = 5; i < aus.size(); i++)
    {
        if (i >= 10)
            written++;
        ASSERT_EQ(QX_ERM_PutData(id, 1, reinterpret_cast<const unsigned char *>(aus[i].data.data()),
                                 (int)aus[i].data.size(), aus[i].key, 0, 0, (uint32_t)(i * 9000)),
                  0);
    }
    ASSERT_EQ(QX_ERM_StopRec(id), 0);
    ASSERT_EQ(gClips.size(), 1u);
    CheckClip(gClips[0], written, false);
    std::string clip = ReadAll(gClips[0]);
    // 50 frames over 441,000 units (4.9 s): 98,000 µs per frame.
    EXPECT_EQ(Le32(clip, 100 + 8 + 20), 98000u) << "strh scale";
    EXPECT_EQ(Le32(clip, 100 + 8 + 24), 1000000u) << "strh rate";
    EXPECT_EQ(Le32(clip, 32), 98000u) << "avih";
    EXPECT_EQ(clip.substr(100 + 12, 4), "H264");
}

TEST_F(EventRecordTest, FullClipsRollOverWithoutLosingFrames)
{
    auto jpegs = SplitJpeg(ReadAll(gDir + "/v.mjpeg"));
    int id = QX_ERM_Create(SaveClip);
    ASSERT_EQ(QX_ERM_StartRec(id, 0, 320, 240, 10, 1, 0, 11, 0, 0, 1, 0, 0), 0);
    // Pad every picture to about 150 kB so that a clip holds 13 of them.
    const int frames = 40;
    for (int i = 0; i < frames; i++)
    {
        std::string j = jpegs[(size_t)i % jpegs.size()];
        for (int c = 0; c < 3; c++) // comment segments after SOI; odd and even sizes
        {
            size_t n = 50000 + (size_t)i;
            std::string com = "\xff\xfe";
            com += (char)((n + 2) >> 8);
            com += (char)((n + 2) & 0xff);
            com += std::string(n, 'c');
            j.insert(2, com);
        }
        ASSERT_EQ(QX_ERM_PutData(id, 2, reinterpret_cast<const unsigned char *>(j.data()), (int)j.size(), 1, 0, 0,
                                 (uint32_t)(i * 9000)),
                  0);
    }
    ASSERT_EQ(QX_ERM_StopRec(id), 0);
    ASSERT_GE(gClips.size(), 3u);
    int total = 0;
    for (auto &c : gClips)
    {
        std::string clip = ReadAll(c);
        EXPECT_LE(clip.size(), (size_t)AVI_MAX_LEN);
        int n = (int)Le32(clip, 48);
        total += n;
        CheckClip(c, n, false);
    }
    EXPECT_EQ(total, frames);
}

TEST_F(EventRecordTest, SlotStatesAndLimits)
{
    EXPECT_EQ(QX_ERM_Initialization(0), 1);
    int ids[4];
    for (int &i : ids)
        i = QX_ERM_Create(nullptr);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[3], 4);
    EXPECT_EQ(QX_ERM_Create(nullptr), -1);
    EXPECT_EQ(QX_ERM_StopRec(1), 3) << "created, not recording";
    EXPECT_EQ(QX_ERM_StopRec(5), 3);
    EXPECT_EQ(QX_ERM_PutData(6, 1, reinterpret_cast<const unsigned char *>("x"), 1, 1, 0, 0, 0), 3);
    EXPECT_EQ(QX_ERM_PutData(2, 1, reinterpret_cast<const unsigned char *>("x"), 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(QX_ERM_Destroy(2), 0);
    EXPECT_EQ(QX_ERM_Destroy(2), 2);
    EXPECT_EQ(QX_ERM_Destroy(-1), 3);
    EXPECT_EQ(QX_ERM_StartRec(2, 0, 320, 240, 10, 1, 0, 11, 0, 0, 0, 0, 0), 3) << "free slot";

    // A recording that never saw a key frame produces no clip.
    gClips.clear();
    int id = 3;
    QX_ERM_Destroy(id);
    id = QX_ERM_Create(SaveClip);
    ASSERT_EQ(QX_ERM_StartRec(id, 0, 320, 240, 10, 1, 0, 11, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(QX_ERM_PutData(id, 1, reinterpret_cast<const unsigned char *>("abc"), 3, 0, 0, 0, 0), 0);
    EXPECT_EQ(QX_ERM_StopRec(id), 0);
    EXPECT_TRUE(gClips.empty());

    EXPECT_EQ(QX_ERM_Termination(), 0);
    EXPECT_EQ(QX_ERM_Termination(), 2);
    EXPECT_EQ(QX_ERM_Create(nullptr), -1);
    EXPECT_EQ(QX_ERM_StopRec(1), 2);
}

TEST(AviWriter, HeaderTimingWithoutAudioAndSpaceAccounting)
{
    AVI_OUTPUT *avi = AVI_open_output_file();
    ASSERT_NE(avi, nullptr);
    AVI_set_video(avi, 640, 480, 0, 10, 1, "MJPG");
    unsigned char frame[101] = {0xff, 0xd8};
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(AVI_write_frame(avi, frame, sizeof frame, 1, (uint32_t)(i * 9000 + (i == 99 ? 9000 : 0))), 0);
    EXPECT_EQ(AVI_bytes_remain(avi), 1999992 - avi->pos - 16 * 100);
    EXPECT_EQ(AVI_close_output_file(avi), 0);
    // 100 frames over 900,000 units (10 s): scale 100,000, rate 1,000,000.
    uint32_t scale, rate, flags;
    std::memcpy(&scale, avi->buffer + 128, 4);
    std::memcpy(&rate, avi->buffer + 132, 4);
    EXPECT_EQ(scale, 100000u);
    EXPECT_EQ(rate, 1000000u);
    std::memcpy(&flags, avi->buffer + 44, 4);
    EXPECT_EQ(flags, 0x10010u) << "index present";
    AVI_close(avi);

    // A repeated frame counts as a frame and makes the index mandatory.
    avi = AVI_open_output_file();
    AVI_set_video(avi, 640, 480, 0, 10, 1, "MJPG");
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(AVI_write_frame(avi, frame, sizeof frame, 1, (uint32_t)(i * 9000 + (i == 3 ? 9000 : 0))), 0);
    ASSERT_EQ(AVI_dup_frame(avi), 0);
    EXPECT_EQ(AVI_close_output_file(avi), 0);
    std::memcpy(&scale, avi->buffer + 128, 4);
    EXPECT_EQ(scale, 80000u) << "5 frames over 36,000 units (0.4 s)";
    std::memcpy(&flags, avi->buffer + 44, 4);
    EXPECT_EQ(flags, 0x10030u) << "index present, must use index";
    AVI_close(avi);

    // Space: a chunk needs its header, its pad byte, its index entry and room
    // for the idx1 header, and never more than the clip holds.
    avi = AVI_open_output_file();
    AVI_set_video(avi, 8, 8, 0, 1, 1, "MJPG");
    long room = AVI_MAX_LEN - avi->pos - 8 - 16 - 8; // one chunk of this size just fits
    std::vector<unsigned char> big((size_t)room + 1, 0);
    EXPECT_EQ(AVI_write_frame(avi, big.data(), room + 1, 1, 0), -2);
    EXPECT_EQ(AVI_write_frame(avi, big.data(), room, 1, 0), 0);
    EXPECT_EQ(AVI_close_output_file(avi), 0);
    EXPECT_EQ(avi->pos, AVI_MAX_LEN);
    uint32_t usf;
    std::memcpy(&usf, avi->buffer + 32, 4);
    EXPECT_GT(usf, 0u) << "a single frame still has a frame duration";
    AVI_close(avi);

    // A clip that never started.
    avi = AVI_open_output_file();
    AVI_set_video(avi, 8, 8, 0, 1, 1, "H264");
    EXPECT_EQ(AVI_write_frame(avi, frame, 10, 0, 0), 0);
    EXPECT_EQ(AVI_close_output_file(avi), 1);
    AVI_close(avi);
}
