// The media pipeline end to end, as start-up brings it up: media bring-up,
// both encoders from the default settings, frames drained through
// QX_VIO_EncGetData and checked with ffprobe; reconfiguration with another
// resolution; the encoder mends (stop against a concurrent fetch, failed Set).
#include "AVman.h"
#include "QX_VIO_Export.h"
#include "avman_deps.h"
#include "hi3516a300_comm.h"
#include "hi_api.h"
#include "thermal/hi3516av300_thermal.h"
#include "initval.h"
#include "ini_file.h"
#include "media_test_util.h"
#include "model_property.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

using namespace mediatest;

namespace
{
struct Drained
{
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> notKey;
    std::vector<uint32_t> ts;
};

// Fetches frames of one channel as a data thread does, for the given time and
// on until it has at least `least` frames (a busy machine encodes slowly; the
// limit of 60 s only ends a test that gets nothing).
Drained Drain(int channel, std::chrono::milliseconds duration, size_t least = 0)
{
    Drained d;
    auto start = std::chrono::steady_clock::now();
    auto end = start + duration;
    auto limit = start + std::chrono::seconds(60);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if ((now >= end && d.frames.size() >= least) || now >= limit)
            break;
        char *data = nullptr;
        int notKey = -1;
        uint32_t ts = 0;
        int n = QX_VIO_EncGetData(channel, &data, &notKey, &ts);
        if (n > 0) {
            d.frames.emplace_back((uint8_t *)data, (uint8_t *)data + n);
            d.notKey.push_back(notKey);
            d.ts.push_back(ts);
        }
        std::free(data);
    }
    return d;
}

std::string WriteFile(const std::string &dir, const char *name, const Drained &d)
{
    std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (const auto &f : d.frames)
        out.write((const char *)f.data(), (std::streamsize)f.size());
    return path;
}

std::pair<Drained, Drained> DrainBoth(std::chrono::milliseconds duration, size_t least0 = 0, size_t least1 = 0)
{
    Drained d1;
    std::thread t([&] { d1 = Drain(1, duration, least1); });
    Drained d0 = Drain(0, duration, least0);
    t.join();
    return {d0, d1};
}

class MediaPipeline : public ::testing::Test
{
  protected:
    static std::string dir;

    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/ipcam-media-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
    }

    static void TearDownTestSuite()
    {
        AVMAN_Stop();
        QX_VIO_Termination();
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }

    // Start-up's order; VPSS groups 5 and 6 are fed from the picture source
    // (group 0) as long as no thermal composite draws into them.
    static void BringUp()
    {
        ASSERT_EQ(QX_VIO_Initialization(), 0);
        HI3516A300_COMM_VPSS_Bind_VPSS(0, 0, 5, 0);
        HI3516A300_COMM_VPSS_Bind_VPSS(0, 0, 6, 0);
    }

    static void CheckH264Frames(const Drained &d, int gop, uint32_t step)
    {
        ASSERT_GT(d.frames.size(), 10u);
        EXPECT_EQ(d.notKey[0], 0) << "the first frame is a key frame";
        for (size_t i = 0; i < d.frames.size(); i++) {
            auto nals = ParseNals(d.frames[i].data(), d.frames[i].size());
            ASSERT_FALSE(nals.empty());
            int slices = 0;
            for (const auto &n : nals) {
                EXPECT_EQ(n.startCodeLen, 4) << "frame " << i;
                slices += n.type == 1 || n.type == 5;
            }
            EXPECT_EQ(slices, 1) << "one slice per picture, frame " << i;
            bool idr = nals.back().type == 5;
            EXPECT_EQ(d.notKey[i], idr ? 0 : 1);
            if (idr) {
                ASSERT_GE(nals.size(), 3u);
                EXPECT_EQ(nals[0].type, 7) << "SPS before the IDR picture";
                EXPECT_EQ(nals[1].type, 8) << "PPS before the IDR picture";
            }
            EXPECT_EQ(d.notKey[i] == 0, i % (size_t)gop == 0) << "key frame once per GOP, frame " << i;
            if (i > 0) {
                uint32_t delta = d.ts[i] - d.ts[i - 1];
                uint32_t k = (delta + step / 2) / step;
                EXPECT_GE(k, 1u);
                // A busy machine may lose pictures; the grid stays.
                EXPECT_LE(delta > k * step ? delta - k * step : k * step - delta, 1u) << "frame " << i;
            }
        }
    }
};
std::string MediaPipeline::dir;
} // namespace

TEST_F(MediaPipeline, ControlBeforeInitialisationFails)
{
    QX_VIO_ENC_SETTINGS s{};
    s.enable = 1;
    EXPECT_EQ(QX_VIO_SetVideoEnc(0, 0, 0, &s), 2);
    EXPECT_EQ(QX_VIO_VideoEncStart(0, 0), 2);
    EXPECT_EQ(QX_VIO_VideoEncStop(0, 0), 2);
    char *data = (char *)1;
    int nk;
    uint32_t ts;
    EXPECT_EQ(QX_VIO_EncGetData(0, &data, &nk, &ts), -1);
}

TEST_F(MediaPipeline, DefaultStreamsThenNewResolution)
{
    BringUp();
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_GetSetError(), 0);
    ASSERT_EQ(AVMAN_Start(), 1);
    EXPECT_EQ(gsSystemStatus.running[0], 1);

    auto [p, s] = DrainBoth(std::chrono::milliseconds(3000), 61, 61); // two GOPs and a key frame
    std::string pf = WriteFile(dir, "primary.h264", p);
    std::string sf = WriteFile(dir, "secondary.h264", s);
    // Defaults of the model: 640x480 both, primary Main profile, secondary Baseline.
    int32_t w, h;
    int crop = util_get_width_height_from_resolution(&w, &h, gInitVal.VID_RESOLUTION);
    std::string want = "codec_name=h264\nprofile=Main\nwidth=" + std::to_string(w) +
                       "\nheight=" + std::to_string(h - crop) + "\n";
    EXPECT_EQ(ProbeStream(pf), want);
    CheckH264Frames(p, gInitVal.VID_IINTERVAL, 3000);
    auto keys = ProbeKeyFrames(pf);
    ASSERT_EQ(keys.size(), p.frames.size());
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(keys[i], i % gInitVal.VID_IINTERVAL == 0 ? 1 : 0) << i;

    crop = util_get_width_height_from_resolution(&w, &h, gInitVal.VID_DUALRESOLUTION);
    EXPECT_EQ(ProbeStream(sf), "codec_name=h264\nprofile=Constrained Baseline\nwidth=" + std::to_string(w) +
                                   "\nheight=" + std::to_string(h - crop) + "\n");
    CheckH264Frames(s, gInitVal.VID_DUALIINTERVAL, 3000);

    // As the settings applier does it: stop, set with another resolution, start.
    ASSERT_EQ(AVMAN_Stop(), 1);
    EXPECT_EQ(gsSystemStatus.running[0], 0);
    gInitVal.VID_RESOLUTION = 17; // 1920x1080
    gInitVal.VID_H264PROFILE = 0; // High
    gInitVal.VID_IINTERVAL = 10;
    gInitVal.VID_DUALALGORITHM = 1; // MJPEG
    gInitVal.VID_DUALFRAMERATE = 4; // 10 frames per second
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_Start(), 1);
    auto [p2, s2] = DrainBoth(std::chrono::milliseconds(2500), 21, 6);
    pf = WriteFile(dir, "primary1080.h264", p2);
    sf = WriteFile(dir, "secondary.mjpeg", s2);
    EXPECT_EQ(ProbeStream(pf), "codec_name=h264\nprofile=High\nwidth=1920\nheight=1080\n");
    CheckH264Frames(p2, 10, 3000);
    EXPECT_EQ(ProbeStream(sf, "mjpeg"), "codec_name=mjpeg\nprofile=Baseline\nwidth=640\nheight=480\n");
    ASSERT_GT(s2.frames.size(), 5u);
    for (size_t i = 0; i < s2.frames.size(); i++) {
        EXPECT_EQ(s2.notKey[i], 0) << "every MJPEG frame is a key frame";
        ASSERT_GE(s2.frames[i].size(), 4u);
        EXPECT_EQ(s2.frames[i][0], 0xFF);
        EXPECT_EQ(s2.frames[i][1], 0xD8);
        if (i > 0) {
            // 10 of the source's 30 pictures a second: at least 9000 ticks apart, on the 3000-tick grid.
            uint32_t delta = s2.ts[i] - s2.ts[i - 1];
            EXPECT_GE(delta, 8999u);
            EXPECT_TRUE(delta % 3000 <= 1 || delta % 3000 >= 2999) << delta;
        }
    }
}

TEST_F(MediaPipeline, StopWaitsForAConcurrentFetch)
{
    BringUp();
    gInitVal = gDefaultVal;
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_Start(), 1);
    // Feed channel 0 nothing, so a fetch sits in its poll.
    ASSERT_EQ(HI3516A300_COMM_VPSS_UnBind_VPSS(0, 0, 5, 0), 0);
    Drain(0, std::chrono::milliseconds(200));
    // A data thread keeps fetching; once it sits in the descriptor's poll, the
    // channel is stopped. When the stop returns, that poll must be over (the
    // descriptor it polled is gone by then).
    std::atomic<pid_t> tid{0};
    std::atomic<bool> quit{false};
    std::thread t([&] {
        tid = (pid_t)syscall(SYS_gettid);
        while (!quit) {
            char *data = nullptr;
            int nk;
            uint32_t ts;
            if (QX_VIO_EncGetData(0, &data, &nk, &ts) < 0)
                usleep(2000);
            std::free(data);
        }
    });
    while (!tid)
        std::this_thread::yield();
    auto inPoll = [&] {
        std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        std::string nr;
        f >> nr;
        return nr == "7" || nr == "271"; // poll, ppoll
    };
    for (int round = 0; round < 5; round++) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!inPoll() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(inPoll());
        ASSERT_EQ(QX_VIO_VideoEncStop(0, 0), 0);
        EXPECT_FALSE(inPoll()) << "the stop returned while a fetch still polled";
        ASSERT_EQ(QX_VIO_VideoEncStart(0, 0), 0);
    }
    quit = true;
    t.join();
    ASSERT_EQ(HI3516A300_COMM_VPSS_Bind_VPSS(0, 0, 5, 0), 0);
    auto d = Drain(0, std::chrono::milliseconds(1500), 1);
    ASSERT_FALSE(d.frames.empty());
    EXPECT_EQ(d.notKey[0], 0);
}

TEST_F(MediaPipeline, FailedSetLeavesNoEncoderRunning)
{
    BringUp();
    gInitVal = gDefaultVal;
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_Start(), 1);
    ASSERT_GE(HI_MPI_VENC_GetFd(0), 0);

    gInitVal.VID_H264PROFILE = 3; // refused by the video interface
    ASSERT_EQ(AVMAN_Set(), 1);
    EXPECT_EQ(AVMAN_GetSetError(), 1);
    EXPECT_EQ(AVMAN_Start(), -1);
    // The encoders that still ran with the old parameters are stopped.
    EXPECT_EQ(AVMAN_Stop(), -1);
    EXPECT_LT(HI_MPI_VENC_GetFd(0), 0);
    EXPECT_LT(HI_MPI_VENC_GetFd(1), 0);
    EXPECT_EQ(gsSystemStatus.running[0], 0);
    EXPECT_EQ(AVMAN_GetRunning(), 0);

    gInitVal.VID_H264PROFILE = 1;
    ASSERT_EQ(AVMAN_Set(), 1);
    EXPECT_EQ(AVMAN_GetSetError(), 0);
    ASSERT_EQ(AVMAN_Start(), 1);
    // A second start restarts instead of creating the channels twice.
    ASSERT_EQ(AVMAN_Start(), 1);
    auto [p, s] = DrainBoth(std::chrono::milliseconds(1500), 1, 1);
    ASSERT_FALSE(p.frames.empty());
    ASSERT_FALSE(s.frames.empty());
    EXPECT_EQ(p.notKey[0], 0);
    EXPECT_EQ(s.notKey[0], 0);
    ASSERT_EQ(AVMAN_Stop(), 1);
}

// A model whose thermal core is not there (or failed to start) still streams:
// the encoder start binds the visible picture (group 0) to the encoders'
// groups 5 and 6, and the encoder stop takes the binding away again.
TEST_F(MediaPipeline, WithoutAThermalCoreTheVisiblePictureFeedsTheEncoders)
{
    ASSERT_EQ(QX_VIO_Initialization(), 0);
    // Nothing bound by hand (the other tests here bind groups 5 and 6 themselves).
    AVMAN_Stop();
    HI3516A300_COMM_VPSS_UnBind_VPSS(0, 0, 5, 0);
    HI3516A300_COMM_VPSS_UnBind_VPSS(0, 0, 6, 0);
    gInitVal = gDefaultVal;
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_Start(), 1);
    EXPECT_EQ(HI3516AV300_Thermal_VisibleOnlyBound(), 1);
    auto [d0, d1] = DrainBoth(std::chrono::milliseconds(1500), 5, 5);
    EXPECT_GE(d0.frames.size(), 5u);
    EXPECT_GE(d1.frames.size(), 5u);
    ASSERT_EQ(AVMAN_Stop(), 1);
    EXPECT_EQ(HI3516AV300_Thermal_VisibleOnlyBound(), 0);
    // Bound again by the next start, not left bound twice.
    ASSERT_EQ(AVMAN_Start(), 1);
    EXPECT_EQ(HI3516AV300_Thermal_VisibleOnlyBound(), 1);
    auto again = Drain(0, std::chrono::milliseconds(1500), 5);
    EXPECT_GE(again.frames.size(), 5u);
}

// A new client's first picture: a requested IDR picture comes within a few
// pictures instead of at the end of a long GOP; a stream whose encoder is not
// running refuses the request.
TEST_F(MediaPipeline, ForceIGivesAnIdrPictureWithinAFewPictures)
{
    BringUp();
    gInitVal = gDefaultVal;
    gInitVal.VID_IINTERVAL = 150; // five seconds at 30 pictures a second
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_Start(), 1);
    Drained before = Drain(0, std::chrono::milliseconds(0), 5);
    ASSERT_GE(before.frames.size(), 5u);
    ASSERT_EQ(before.notKey[0], 0);
    for (size_t i = 1; i < before.frames.size(); i++)
        ASSERT_EQ(before.notKey[i], 1) << "no key picture inside the GOP, frame " << i;

    ASSERT_EQ(QX_VIO_ForceI(0, 0), 0);
    Drained after = Drain(0, std::chrono::milliseconds(0), 8);
    size_t first_key = after.frames.size();
    for (size_t i = 0; i < after.frames.size() && first_key == after.frames.size(); i++)
        if (after.notKey[i] == 0)
            first_key = i;
    // Pictures already queued for the encoder (two) and encoded ones not yet
    // fetched come first.
    ASSERT_LE(first_key, 4u) << "requested IDR picture not within the next pictures";
    auto nals = ParseNals(after.frames[first_key].data(), after.frames[first_key].size());
    ASSERT_GE(nals.size(), 3u);
    EXPECT_EQ(nals[0].type, 7);
    EXPECT_EQ(nals[1].type, 8);
    EXPECT_EQ(nals.back().type, 5) << "an IDR picture, not only an I picture";

    EXPECT_NE(QX_VIO_ForceI(0, 2), 0) << "no third encoder";
    EXPECT_NE(QX_VIO_ForceI(0, 99), 0);
    ASSERT_EQ(AVMAN_Stop(), 1);
    EXPECT_NE(QX_VIO_ForceI(0, 0), 0) << "stopped encoder";
}

namespace
{
// Pictures handed to the snapshot callback, by index.
std::mutex gSnapLock;
std::vector<std::pair<int, std::vector<uint8_t>>> gSnaps;

int KeepSnap(int index, const char *jpeg, int size)
{
    std::lock_guard lk(gSnapLock);
    gSnaps.emplace_back(index, std::vector<uint8_t>(jpeg, jpeg + size));
    return 0;
}

// The callback of a range of indexes: kept with the index negated.
int KeepRangeSnap(int index, const char *jpeg, int size)
{
    return KeepSnap(-index, jpeg, size);
}

std::vector<std::pair<int, std::vector<uint8_t>>> TakeSnaps()
{
    std::lock_guard lk(gSnapLock);
    return std::exchange(gSnaps, {});
}
} // namespace

// A snapshot is a JPEG picture of what the stream's encoder encodes, at its
// size, handed to the callback with the caller's index; requests made at once
// share pictures; a stopped encoder, a stream or count that does not exist and
// a missing callback are refused at once.
TEST_F(MediaPipeline, SnapShotDeliversAJpegOfTheStreamsSize)
{
    BringUp();
    gInitVal = gDefaultVal;
    ASSERT_EQ(AVMAN_Set(), 1);
    ASSERT_EQ(AVMAN_Start(), 1);
    ASSERT_EQ(QX_VIO_RegistSnapShotCallback(nullptr), 0);
    EXPECT_NE(QX_VIO_SnapShot(0, 1, 0, 0), 0) << "no callback";
    ASSERT_EQ(QX_VIO_RegistSnapShotCallback(KeepSnap), 0);
    TakeSnaps();
    for (int stream : {0, 1}) {
        HI_VENC_PARAMS p;
        ASSERT_TRUE(hi_video_encoder_params_get(stream, &p));
        // A busy machine may not have the picture within the wait: asked again.
        int rc = -1;
        for (int i = 0; i < 20 && rc != 0; i++)
            rc = QX_VIO_SnapShot2(3, 1, stream);
        ASSERT_EQ(rc, 0);
        auto snaps = TakeSnaps();
        ASSERT_EQ(snaps.size(), 1u);
        EXPECT_EQ(snaps[0].first, 3);
        std::string path = dir + "/snap" + std::to_string(stream) + ".jpg";
        std::ofstream(path, std::ios::binary)
            .write((const char *)snaps[0].second.data(), (std::streamsize)snaps[0].second.size());
        EXPECT_EQ(ProbeStream(path), "codec_name=mjpeg\nprofile=Baseline\nwidth=" + std::to_string(p.width) +
                                         "\nheight=" + std::to_string(p.height) + "\n");
        EXPECT_EQ(mediatest::Run("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "") << "the picture decodes cleanly";
    }

    std::atomic<int> delivered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; i++)
        callers.emplace_back([&, i] { delivered += QX_VIO_SnapShot(i, 1, 0, 0) == 0; });
    for (auto &t : callers)
        t.join();
    auto snaps = TakeSnaps();
    EXPECT_EQ(snaps.size(), (size_t)delivered.load()) << "one picture for each caller that got one";
    EXPECT_GE(delivered.load(), 1);

    // A requester with a range of indexes of its own gets its pictures; the
    // others still go to the general callback.
    ASSERT_EQ(QX_VIO_RegistSnapShotRange(100, 10, KeepRangeSnap), 0);
    for (int index : {105, 110, 99}) {
        int rc = -1;
        for (int i = 0; i < 20 && rc != 0; i++)
            rc = QX_VIO_SnapShot(index, 1, 0, 0);
        ASSERT_EQ(rc, 0);
        snaps = TakeSnaps();
        ASSERT_EQ(snaps.size(), 1u);
        EXPECT_EQ(snaps[0].first, index == 105 ? -105 : index);
    }
    ASSERT_EQ(QX_VIO_RegistSnapShotRange(100, 0, nullptr), 0);
    snaps.clear();
    for (int i = 0; i < 20 && snaps.empty(); i++)
        if (QX_VIO_SnapShot(105, 1, 0, 0) == 0)
            snaps = TakeSnaps();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].first, 105) << "the range is gone";

    for (auto [frames, stream, interval] : {std::tuple{1, 2, 0}, {1, -1, 0}, {0, 0, 0}, {17, 0, 0}, {1, 0, -1}})
        EXPECT_NE(QX_VIO_SnapShot(0, frames, stream, interval), 0) << frames << " " << stream << " " << interval;
    ASSERT_EQ(AVMAN_Stop(), 1);
    EXPECT_NE(QX_VIO_SnapShot(0, 1, 0, 0), 0) << "stopped encoder";
    EXPECT_TRUE(TakeSnaps().empty());
    QX_VIO_RegistSnapShotCallback(nullptr);
}
