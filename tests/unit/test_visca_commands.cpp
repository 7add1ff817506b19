// Every VISCA builder and inquiry, byte for byte, against a camera scripted on
// a pseudo-terminal: the camera records each packet it receives and answers a
// command with an acknowledge and a completion, an inquiry with a completion
// carrying the data the test chose.
#include "libvisca_posix.h"
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

namespace
{
// Parses whitespace-separated hex tokens into bytes: "9C 07" gives {0x9C, 0x07}, and an empty
// string gives nothing. std::stoul throws on a token that is not hex, and the cast keeps only the
// low byte, so "1FF" would give 0xFF.
std::vector<uint8_t> Bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    std::string t;
    while (in >> t)
        out.push_back(static_cast<uint8_t>(std::stoul(t, nullptr, 16)));
    return out;
}

// Formats bytes as upper-case two-digit hex joined by single spaces, with no space at either end,
// so {0x81, 0x01, 0xFF} becomes "81 01 FF". The tests compare recorded packets against strings in
// exactly this form.
std::string Hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char x[4];
    for (size_t i = 0; i < b.size(); ++i)
    {
        // Four chars hold " %02X" plus the terminator; the first byte gets no leading space.
        std::snprintf(x, sizeof x, i ? " %02X" : "%02X", b[i]);
        s += x;
    }
    return s;
}

// Plays the camera on the master side of a pseudo-terminal. A worker thread reads what the library
// writes to the slave, records each packet and writes back a canned reply. The test thread
// collects recorded packets with Take and sets the inquiry payload with SetInquiryData; both share
// packets and data with the worker under lock.
class ScriptedCamera
{
  public:
    int master = -1;
    explicit ScriptedCamera(const std::string &link)
    {
        // The slave is reached through a symlink at link, so the library opens an ordinary path.
        // Any failure here only records a test failure; construction carries on and the worker is
        // still started.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            symlink(ptsname(master), link.c_str()) != 0)
            ADD_FAILURE() << "pseudo-terminal";
        // Started last, once master is set, since Run polls and reads it.
        worker = std::thread([this] { Run(); });
    }
    ~ScriptedCamera()
    {
        // Run checks stop after each poll of at most 20 ms, so join returns shortly. master is
        // closed only after the worker has exited, so the worker is never left polling a
        // descriptor closed under it.
        stop = true;
        worker.join();
        close(master);
    }
    // The data bytes (hex) of the next inquiry completions.
    void SetInquiryData(const std::string &hex)
    {
        // The worker copies data into each inquiry reply under this same lock. The payload stays
        // in force for every later inquiry until it is replaced.
        std::lock_guard lk(lock);
        data = Bytes(hex);
    }
    // Hands back and clears every packet recorded since the previous call. Calling it just before
    // an exchange discards anything left over.
    std::vector<std::string> Take()
    {
        std::lock_guard lk(lock);
        std::vector<std::string> r;
        r.swap(packets);
        return r;
    }

  private:
    std::thread worker;
    // Atomic because the destructor writes it from the test thread while Run reads it.
    std::atomic<bool> stop{false};
    std::mutex lock;
    // pending holds the bytes of a packet not yet terminated; only the worker touches it, so it is
    // used outside the lock. data is the inquiry payload.
    std::vector<uint8_t> data, pending;
    // Recorded packets as Hex strings, oldest first.
    std::vector<std::string> packets;

    // Loops until stop is set, turning each FF-terminated packet into one recorded string and one
    // reply.
    void Run()
    {
        while (!stop)
        {
            struct pollfd p = {master, POLLIN, 0};
            // The 20 ms timeout keeps the loop coming back to the stop check; a timeout or an
            // error just polls again.
            if (poll(&p, 1, 20) != 1)
                continue;
            uint8_t buf[256];
            // One read may hold part of a packet or several packets, so bytes are handled one at a
            // time. If read fails, n is negative and the loop below is skipped.
            ssize_t n = read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i)
            {
                pending.push_back(buf[i]);
                // 0xFF ends a packet; every other byte waits in pending for it.
                if (buf[i] != 0xFF)
                    continue;
                std::vector<uint8_t> reply;
                {
                    std::lock_guard lk(lock);
                    packets.push_back(Hex(pending));
                    // A second byte of 0x09 marks an inquiry, which gets a single completion of 90
                    // 50, the payload and FF. With payload "9C 07" the reply is 90 50 9C 07 FF.
                    // The size check keeps a lone FF from being indexed past its end.
                    if (pending.size() > 1 && pending[1] == 0x09)
                    {
                        reply = {0x90, 0x50};
                        reply.insert(reply.end(), data.begin(), data.end());
                        reply.push_back(0xFF);
                    }
                    else
                        reply = {0x90, 0x41, 0xFF, 0x90, 0x51, 0xFF};
                }
                pending.clear();
                // The reply is written after the lock is released, so Take and SetInquiryData on
                // the test thread do not wait on the write.
                if (write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                    ADD_FAILURE() << "reply write";
            }
        }
    }
};

// Each test gets a fresh scripted camera and an interface opened on it, and closes both in reverse
// order afterwards.
class ViscaCommandsTest : public DeviceRootTest
{
  protected:
    std::unique_ptr<ScriptedCamera> cam;
    VISCA_IFACE iface{};
    VISCA_CAMERA camera{};
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        // The link is made at the path DEV_Path gives for /dev/ttyVisca, while VISCA_open_serial
        // is handed the plain name. The fixture relies on the two naming the same file.
        cam = std::make_unique<ScriptedCamera>(DEV_Path("/dev/ttyVisca"));
        // Every expected packet in the tests below starts with 81 for this camera.
        camera.address = 1;
        ASSERT_EQ(VISCA_open_serial(&iface, "/dev/ttyVisca", 9600), VISCA_SUCCESS);
        // A generous wait for each reply. The last test cuts it to 50 so its unanswered exchanges
        // end quickly.
        iface.reply_wait_limit = 5000;
    }
    void TearDown() override
    {
        // Reverses SetUp. cam may already be empty if a test reset it, and reset on an empty
        // pointer does nothing.
        VISCA_close_serial(&iface);
        cam.reset();
        DeviceRootTest::TearDown();
    }
};

using Call = std::function<int(VISCA_IFACE *, VISCA_CAMERA *)>;

// Drives each builder once and checks the exact packets it wrote. It also checks that the scripted
// acknowledge and completion were read back as success.
TEST_F(ViscaCommandsTest, EveryCommandBuilderSendsItsBytes)
{
    // The title fields are expected in order in title_params' bytes (03 05 02 01). VISCA_set_title
    // is expected to split the 20 characters into two packets of ten: 'A' to 'J' as 41 to 4A, then
    // 'K' to 'T' as 4B to 54.
    VISCA_TITLE title{};
    title.vposition = 3;
    title.hposition = 5;
    title.color = 2;
    title.blink = 1;
    std::memcpy(title.title, "ABCDEFGHIJKLMNOPQRST", 20);
    // Worked data from the table: a 16-bit value goes out as four nibbles, so 0xABCD is 0A 0B 0C
    // 0D and -2 is its 16-bit form 0F 0F 0F 0E. Variable speeds go out as 0x20 or 0x30 with the
    // low three bits, so 0x0D becomes 25 and 9 becomes 31. Date and time values go out as two
    // decimal digits each, so 47 is 04 07, and the year as its last two digits. menu 0 is expected
    // to send the same 02 as menu 2.
    struct Case
    {
        const char *name;
        // Builders with extra arguments are wrapped in lambdas so every case has the same (iface,
        // camera) shape; the title cases capture title by reference.
        Call call;
        const char *wire; // bytes between header and terminator; '|' between packets
    } cases[] = {
        {"power", [](auto i, auto c) { return VISCA_set_power(i, c, 2); }, "01 04 00 02"},
        {"keylock", [](auto i, auto c) { return VISCA_set_keylock(i, c, 3); }, "01 04 17 03"},
        {"camera_id", [](auto i, auto c) { return VISCA_set_camera_id(i, c, 0xABCD); }, "01 04 22 0A 0B 0C 0D"},
        {"menu on", [](auto i, auto c) { return VISCA_set_menu(i, c, 1); }, "01 04 DF 01"},
        {"menu 2", [](auto i, auto c) { return VISCA_set_menu(i, c, 2); }, "01 04 DF 02"},
        {"menu 0", [](auto i, auto c) { return VISCA_set_menu(i, c, 0); }, "01 04 DF 02"},
        {"zoom_stop", VISCA_set_zoom_stop, "01 04 07 00"},
        {"zoom_tele", VISCA_set_zoom_tele, "01 04 07 02"},
        {"zoom_wide", VISCA_set_zoom_wide, "01 04 07 03"},
        {"zoom_tele_speed", [](auto i, auto c) { return VISCA_set_zoom_tele_speed(i, c, 0x0D); }, "01 04 07 25"},
        {"zoom_wide_speed", [](auto i, auto c) { return VISCA_set_zoom_wide_speed(i, c, 7); }, "01 04 07 37"},
        {"zoom_value", [](auto i, auto c) { return VISCA_set_zoom_value(i, c, 0x4000); }, "01 04 47 04 00 00 00"},
        {"zoom_and_focus", [](auto i, auto c) { return VISCA_set_zoom_and_focus_value(i, c, 0x1234, 0x5678); },
         "01 04 47 01 02 03 04 05 06 07 08"},
        {"dzoom", [](auto i, auto c) { return VISCA_set_dzoom(i, c, 2); }, "01 04 06 02"},
        {"dzoom_limit", [](auto i, auto c) { return VISCA_set_dzoom_limit(i, c, 4); }, "01 04 26 04"},
        {"dzoom_mode", [](auto i, auto c) { return VISCA_set_dzoom_mode(i, c, 1); }, "01 04 36 01"},
        {"focus_stop", VISCA_set_focus_stop, "01 04 08 00"},
        {"focus_far", VISCA_set_focus_far, "01 04 08 02"},
        {"focus_near", VISCA_set_focus_near, "01 04 08 03"},
        {"focus_far_speed", [](auto i, auto c) { return VISCA_set_focus_far_speed(i, c, 3); }, "01 04 08 23"},
        {"focus_near_speed", [](auto i, auto c) { return VISCA_set_focus_near_speed(i, c, 9); }, "01 04 08 31"},
        {"focus_value", [](auto i, auto c) { return VISCA_set_focus_value(i, c, 0x1A2B); }, "01 04 48 01 0A 02 0B"},
        {"focus_auto", [](auto i, auto c) { return VISCA_set_focus_auto(i, c, 3); }, "01 04 38 03"},
        {"focus_one_push", VISCA_set_focus_one_push, "01 04 18 01"},
        {"focus_infinity", VISCA_set_focus_infinity, "01 04 18 02"},
        {"autosense_high", VISCA_set_focus_autosense_high, "01 04 58 02"},
        {"autosense_low", VISCA_set_focus_autosense_low, "01 04 58 03"},
        {"focus_near_limit", [](auto i, auto c) { return VISCA_set_focus_near_limit(i, c, 0xF000); },
         "01 04 28 0F 00 00 00"},
        {"whitebal_mode", [](auto i, auto c) { return VISCA_set_whitebal_mode(i, c, 5); }, "01 04 35 05"},
        {"whitebal_one_push", VISCA_set_whitebal_one_push, "01 04 10 05"},
        {"rgain_up", VISCA_set_rgain_up, "01 04 03 02"},
        {"rgain_down", VISCA_set_rgain_down, "01 04 03 03"},
        {"rgain_reset", VISCA_set_rgain_reset, "01 04 03 00"},
        {"rgain_value", [](auto i, auto c) { return VISCA_set_rgain_value(i, c, 0x00FF); }, "01 04 43 00 00 0F 0F"},
        {"bgain_up", VISCA_set_bgain_up, "01 04 04 02"},
        {"bgain_down", VISCA_set_bgain_down, "01 04 04 03"},
        {"bgain_reset", VISCA_set_bgain_reset, "01 04 04 00"},
        {"bgain_value", [](auto i, auto c) { return VISCA_set_bgain_value(i, c, 0x0102); }, "01 04 44 00 01 00 02"},
        {"shutter_up", VISCA_set_shutter_up, "01 04 0A 02"},
        {"shutter_down", VISCA_set_shutter_down, "01 04 0A 03"},
        {"shutter_reset", VISCA_set_shutter_reset, "01 04 0A 00"},
        {"shutter_value", [](auto i, auto c) { return VISCA_set_shutter_value(i, c, 0x15); }, "01 04 4A 00 00 01 05"},
        {"iris_up", VISCA_set_iris_up, "01 04 0B 02"},
        {"iris_down", VISCA_set_iris_down, "01 04 0B 03"},
        {"iris_reset", VISCA_set_iris_reset, "01 04 0B 00"},
        {"iris_value", [](auto i, auto c) { return VISCA_set_iris_value(i, c, 0x11); }, "01 04 4B 00 00 01 01"},
        {"gain_up", VISCA_set_gain_up, "01 04 0C 02"},
        {"gain_down", VISCA_set_gain_down, "01 04 0C 03"},
        {"gain_reset", VISCA_set_gain_reset, "01 04 0C 00"},
        {"gain_value", [](auto i, auto c) { return VISCA_set_gain_value(i, c, 0x07); }, "01 04 4C 00 00 00 07"},
        {"bright_up", VISCA_set_bright_up, "01 04 0D 02"},
        {"bright_down", VISCA_set_bright_down, "01 04 0D 03"},
        {"bright_reset", VISCA_set_bright_reset, "01 04 0D 00"},
        {"bright_value", [](auto i, auto c) { return VISCA_set_bright_value(i, c, 0x1F); }, "01 04 4D 00 00 01 0F"},
        {"aperture_up", VISCA_set_aperture_up, "01 04 02 02"},
        {"aperture_down", VISCA_set_aperture_down, "01 04 02 03"},
        {"aperture_reset", VISCA_set_aperture_reset, "01 04 02 00"},
        {"aperture_value", [](auto i, auto c) { return VISCA_set_aperture_value(i, c, 0x0F); },
         "01 04 42 00 00 00 0F"},
        {"exp_comp_up", VISCA_set_exp_comp_up, "01 04 0E 02"},
        {"exp_comp_down", VISCA_set_exp_comp_down, "01 04 0E 03"},
        {"exp_comp_reset", VISCA_set_exp_comp_reset, "01 04 0E 00"},
        {"exp_comp_value", [](auto i, auto c) { return VISCA_set_exp_comp_value(i, c, 0x0E); },
         "01 04 4E 00 00 00 0E"},
        {"exp_comp_power", [](auto i, auto c) { return VISCA_set_exp_comp_power(i, c, 2); }, "01 04 3E 02"},
        {"auto_exp_mode", [](auto i, auto c) { return VISCA_set_auto_exp_mode(i, c, 0x0B); }, "01 04 39 0B"},
        {"slow_shutter_auto", [](auto i, auto c) { return VISCA_set_slow_shutter_auto(i, c, 2); }, "01 04 5A 02"},
        {"backlight_comp", [](auto i, auto c) { return VISCA_set_backlight_comp(i, c, 3); }, "01 04 33 03"},
        {"zero_lux_shot", [](auto i, auto c) { return VISCA_set_zero_lux_shot(i, c, 2); }, "01 04 01 02"},
        {"ir_led", [](auto i, auto c) { return VISCA_set_ir_led(i, c, 3); }, "01 04 31 03"},
        {"cam_stabilizer", [](auto i, auto c) { return VISCA_set_cam_stabilizer(i, c, 2); }, "01 04 34 02"},
        {"wide_mode", [](auto i, auto c) { return VISCA_set_wide_mode(i, c, 1); }, "01 04 60 01"},
        {"mirror", [](auto i, auto c) { return VISCA_set_mirror(i, c, 2); }, "01 04 61 02"},
        {"freeze", [](auto i, auto c) { return VISCA_set_freeze(i, c, 3); }, "01 04 62 03"},
        {"picture_effect", [](auto i, auto c) { return VISCA_set_picture_effect(i, c, 4); }, "01 04 63 04"},
        {"digital_effect", [](auto i, auto c) { return VISCA_set_digital_effect(i, c, 1); }, "01 04 64 01"},
        {"digital_effect_level", [](auto i, auto c) { return VISCA_set_digital_effect_level(i, c, 0x18); },
         "01 04 65 18"},
        {"memory_reset", [](auto i, auto c) { return VISCA_memory_reset(i, c, 5); }, "01 04 3F 00 05"},
        {"memory_set", [](auto i, auto c) { return VISCA_memory_set(i, c, 1); }, "01 04 3F 01 01"},
        {"memory_recall", [](auto i, auto c) { return VISCA_memory_recall(i, c, 2); }, "01 04 3F 02 02"},
        {"display", [](auto i, auto c) { return VISCA_set_display(i, c, 2); }, "01 04 15 02"},
        {"date_display", [](auto i, auto c) { return VISCA_set_date_display(i, c, 3); }, "01 04 71 03"},
        {"time_display", [](auto i, auto c) { return VISCA_set_time_display(i, c, 2); }, "01 04 72 02"},
        {"title_display", [](auto i, auto c) { return VISCA_set_title_display(i, c, 3); }, "01 04 74 03"},
        {"title_clear", VISCA_set_title_clear, "01 04 74 00"},
        {"title_params", [&](auto i, auto c) { return VISCA_set_title_params(i, c, &title); },
         "01 04 73 00 03 05 02 01 00 00 00 00 00 00"},
        {"title", [&](auto i, auto c) { return VISCA_set_title(i, c, &title); },
         "01 04 73 01 41 42 43 44 45 46 47 48 49 4A|01 04 73 02 4B 4C 4D 4E 4F 50 51 52 53 54"},
        {"date_time", [](auto i, auto c) { return VISCA_set_date_time(i, c, 2026, 12, 5, 9, 47); },
         "01 04 70 02 06 01 02 00 05 00 09 04 07"},
        {"spot_ae_on", VISCA_set_spot_ae_on, "01 04 59 02"},
        {"spot_ae_off", VISCA_set_spot_ae_off, "01 04 59 03"},
        {"spot_ae_position", [](auto i, auto c) { return VISCA_set_spot_ae_position(i, c, 0xA5, 0x3C); },
         "01 04 29 0A 05 03 0C"},
        {"register", [](auto i, auto c) { return VISCA_set_register(i, c, 0x51, 0x9E); }, "01 04 24 51 09 0E"},
        {"irreceive_on", VISCA_set_irreceive_on, "01 06 08 02"},
        {"irreceive_off", VISCA_set_irreceive_off, "01 06 08 03"},
        {"irreceive_onoff", VISCA_set_irreceive_onoff, "01 06 08 10"},
        {"pantilt_up", [](auto i, auto c) { return VISCA_set_pantilt_up(i, c, 0x11, 0x12); }, "01 06 01 11 12 03 01"},
        {"pantilt_down", [](auto i, auto c) { return VISCA_set_pantilt_down(i, c, 1, 2); }, "01 06 01 01 02 03 02"},
        {"pantilt_left", [](auto i, auto c) { return VISCA_set_pantilt_left(i, c, 3, 4); }, "01 06 01 03 04 01 03"},
        {"pantilt_right", [](auto i, auto c) { return VISCA_set_pantilt_right(i, c, 5, 6); }, "01 06 01 05 06 02 03"},
        {"pantilt_upleft", [](auto i, auto c) { return VISCA_set_pantilt_upleft(i, c, 7, 8); },
         "01 06 01 07 08 01 01"},
        {"pantilt_upright", [](auto i, auto c) { return VISCA_set_pantilt_upright(i, c, 9, 10); },
         "01 06 01 09 0A 02 01"},
        {"pantilt_downleft", [](auto i, auto c) { return VISCA_set_pantilt_downleft(i, c, 0x18, 0x14); },
         "01 06 01 18 14 01 02"},
        {"pantilt_downright", [](auto i, auto c) { return VISCA_set_pantilt_downright(i, c, 1, 1); },
         "01 06 01 01 01 02 02"},
        {"pantilt_stop", [](auto i, auto c) { return VISCA_set_pantilt_stop(i, c, 2, 3); }, "01 06 01 02 03 03 03"},
        {"pantilt_absolute",
         [](auto i, auto c) { return VISCA_set_pantilt_absolute_position(i, c, 0x18, 0x14, 0x1234, -2); },
         "01 06 02 18 14 01 02 03 04 0F 0F 0F 0E"},
        {"pantilt_relative",
         [](auto i, auto c) { return VISCA_set_pantilt_relative_position(i, c, 1, 2, -0x100, 0x0ABC); },
         "01 06 03 01 02 0F 0F 00 00 00 0A 0B 0C"},
        {"pantilt_home", VISCA_set_pantilt_home, "01 06 04"},
        {"pantilt_reset", VISCA_set_pantilt_reset, "01 06 05"},
        {"limit_upright", [](auto i, auto c) { return VISCA_set_pantilt_limit_upright(i, c, 0x0876, 0x0123); },
         "01 06 07 00 01 00 08 07 06 00 01 02 03"},
        {"limit_downleft", [](auto i, auto c) { return VISCA_set_pantilt_limit_downleft(i, c, -1, 0xF000); },
         "01 06 07 00 00 0F 0F 0F 0F 0F 00 00 00"},
        {"limit_upright_clear", VISCA_set_pantilt_limit_upright_clear, "01 06 07 01 01 07 0F 0F 0F 07 0F 0F 0F"},
        {"limit_downleft_clear", VISCA_set_pantilt_limit_downleft_clear,
         "01 06 07 01 00 07 0F 0F 0F 07 0F 0F 0F"},
        {"datascreen_on", VISCA_set_datascreen_on, "01 06 06 02"},
        {"datascreen_off", VISCA_set_datascreen_off, "01 06 06 03"},
        {"datascreen_onoff", VISCA_set_datascreen_onoff, "01 06 06 10"},
        {"at_lostinfo", VISCA_set_at_lostinfo, "01 06 20 07 20"},
        {"md_lostinfo", VISCA_set_md_lostinfo, "01 06 20 07 21"},
        {"wide_con_lens", [](auto i, auto c) { return VISCA_set_wide_con_lens(i, c, 3); }, "01 07 26 00 03"},
        {"at_mode_onoff", VISCA_set_at_mode_onoff, "01 07 01 10"},
        {"at_ae_onoff", VISCA_set_at_ae_onoff, "01 07 02 10"},
        {"at_autozoom_onoff", VISCA_set_at_autozoom_onoff, "01 07 03 10"},
        {"atmd_framedisplay_onoff", VISCA_set_atmd_framedisplay_onoff, "01 07 04 10"},
        {"at_frameoffset_onoff", VISCA_set_at_frameoffset_onoff, "01 07 05 10"},
        {"atmd_startstop", VISCA_set_atmd_startstop, "01 07 06 10"},
        {"at_chase_next", VISCA_set_at_chase_next, "01 07 07 10"},
        {"md_mode_onoff", VISCA_set_md_mode_onoff, "01 07 08 10"},
        {"md_detect", VISCA_set_md_detect, "01 07 0A 10"},
        {"md_measure_mode1_onoff", VISCA_set_md_measure_mode1_onoff, "01 07 27 10"},
        {"md_measure_mode2_onoff", VISCA_set_md_measure_mode2_onoff, "01 07 28 10"},
        {"at_mode", [](auto i, auto c) { return VISCA_set_at_mode(i, c, 2); }, "01 07 01 02"},
        {"at_ae", [](auto i, auto c) { return VISCA_set_at_ae(i, c, 3); }, "01 07 02 03"},
        {"at_autozoom", [](auto i, auto c) { return VISCA_set_at_autozoom(i, c, 2); }, "01 07 03 02"},
        {"atmd_framedisplay", [](auto i, auto c) { return VISCA_set_atmd_framedisplay(i, c, 3); }, "01 07 04 03"},
        {"at_frameoffset", [](auto i, auto c) { return VISCA_set_at_frameoffset(i, c, 2); }, "01 07 05 02"},
        {"at_chase", [](auto i, auto c) { return VISCA_set_at_chase(i, c, 1); }, "01 07 07 01"},
        {"md_mode", [](auto i, auto c) { return VISCA_set_md_mode(i, c, 2); }, "01 07 08 02"},
        {"at_entry", [](auto i, auto c) { return VISCA_set_at_entry(i, c, 3); }, "01 07 15 03"},
        {"md_adjust_refmode", [](auto i, auto c) { return VISCA_set_md_adjust_refmode(i, c, 1); }, "01 07 10 01"},
        {"md_measure_mode1", [](auto i, auto c) { return VISCA_set_md_measure_mode1(i, c, 2); }, "01 07 27 02"},
        {"md_measure_mode2", [](auto i, auto c) { return VISCA_set_md_measure_mode2(i, c, 3); }, "01 07 28 03"},
        {"md_frame", VISCA_set_md_frame, "01 07 09"},
        {"md_adjust_huelevel", [](auto i, auto c) { return VISCA_set_md_adjust_huelevel(i, c, 5); },
         "01 07 0C 00 05"},
        {"md_adjust_size", [](auto i, auto c) { return VISCA_set_md_adjust_size(i, c, 6); }, "01 07 0D 00 06"},
        {"md_adjust_disptime", [](auto i, auto c) { return VISCA_set_md_adjust_disptime(i, c, 7); },
         "01 07 0F 00 07"},
        {"md_adjust_reftime", [](auto i, auto c) { return VISCA_set_md_adjust_reftime(i, c, 8); },
         "01 07 0B 00 08"},
        {"md_adjust_ylevel", [](auto i, auto c) { return VISCA_set_md_adjust_ylevel(i, c, 9); }, "01 07 0B 00 09"},
        {"clear", VISCA_clear, "01 00 01"},
        {"cancel", VISCA_set_cancel, "21"},
    };
    for (const Case &c : cases)
    {
        // Drops anything left from the previous case so only this call's packets are compared.
        cam->Take();
        // Success depends on the worker's acknowledge and completion being read back, not just on
        // the write.
        EXPECT_EQ(c.call(&iface, &camera), VISCA_SUCCESS) << c.name;
        std::vector<std::string> want;
        std::istringstream in(c.wire);
        std::string part;
        // Each '|' piece becomes one packet framed by the 81 header and the FF terminator, kept in
        // order; "21" for cancel gives 81 21 FF.
        while (std::getline(in, part, '|'))
            want.push_back("81 " + part + " FF");
        // Comparing the whole list also catches extra or missing packets.
        EXPECT_EQ(cam->Take(), want) << c.name;
    }
}

// Checks each inquiry for the packet it sends and for how it pulls its value out of the completion
// the camera sends back.
TEST_F(ViscaCommandsTest, EveryInquirySendsItsBytesAndDecodesTheCompletion)
{
    // One-byte answers (b2).
    struct Inq8
    {
        int (*fn)(VISCA_IFACE *, VISCA_CAMERA *, uint8_t *);
        const char *wire;
    } one[] = {
        {VISCA_get_power, "09 04 00"},          {VISCA_get_dzoom, "09 04 06"},
        {VISCA_get_focus_auto, "09 04 38"},     {VISCA_get_focus_auto_sense, "09 04 58"},
        {VISCA_get_whitebal_mode, "09 04 35"},  {VISCA_get_auto_exp_mode, "09 04 39"},
        {VISCA_get_slow_shutter_auto, "09 04 5A"}, {VISCA_get_exp_comp_power, "09 04 3E"},
        {VISCA_get_backlight_comp, "09 04 33"}, {VISCA_get_zero_lux_shot, "09 04 01"},
        {VISCA_get_ir_led, "09 04 31"},         {VISCA_get_wide_mode, "09 04 60"},
        {VISCA_get_mirror, "09 04 61"},         {VISCA_get_freeze, "09 04 62"},
        {VISCA_get_picture_effect, "09 04 63"}, {VISCA_get_digital_effect, "09 04 64"},
        {VISCA_get_memory, "09 04 3F"},         {VISCA_get_display, "09 04 15"},
        {VISCA_get_keylock, "09 04 17"},        {VISCA_get_wide_con_lens, "09 04 26"},
        {VISCA_get_dzoom_limit, "09 04 26"},    {VISCA_get_videosystem, "09 06 23"},
        {VISCA_get_datascreen, "09 06 06"},     {VISCA_get_atmd_mode, "09 07 22"},
        {VISCA_get_at_entry, "09 07 15"},       {VISCA_get_md_refmode, "09 07 10"},
    };
    // The completion is 90 50 9C 07 FF, so byte 2 is 0x9C. Every getter in this table must return
    // 0x9C and ignore the 07 after it.
    cam->SetInquiryData("9C 07");
    for (const Inq8 &c : one)
    {
        cam->Take();
        uint8_t v = 0;
        EXPECT_EQ(c.fn(&iface, &camera, &v), VISCA_SUCCESS) << c.wire;
        EXPECT_EQ(v, 0x9C) << c.wire;
        // Each inquiry must produce exactly one packet, since Take was emptied just before it.
        EXPECT_EQ(cam->Take(), std::vector<std::string>{"81 " + std::string(c.wire) + " FF"});
    }
    // Low nibble of b3.
    struct InqLow
    {
        int (*fn)(VISCA_IFACE *, VISCA_CAMERA *, uint8_t *);
        const char *wire;
    } low[] = {{VISCA_get_md_ylevel, "09 07 0B"},
               {VISCA_get_md_huelevel, "09 07 0C"},
               {VISCA_get_md_size, "09 07 0D"},
               {VISCA_get_md_disptime, "09 07 0F"},
               {VISCA_get_md_reftime, "09 07 11"}};
    // The completion is 90 50 00 3B FF: byte 3 is 0x3B, and its low nibble 0x0B is what each of
    // these getters must return. Byte 2 is ignored.
    cam->SetInquiryData("00 3B");
    for (const InqLow &c : low)
    {
        cam->Take();
        uint8_t v = 0;
        EXPECT_EQ(c.fn(&iface, &camera, &v), VISCA_SUCCESS) << c.wire;
        EXPECT_EQ(v, 0x0B) << c.wire;
        EXPECT_EQ(cam->Take(), std::vector<std::string>{"81 " + std::string(c.wire) + " FF"});
    }
    // 16-bit answers: four nibbles (unmasked sum kept to 16 bits), or b2 x 256 + b3.
    struct Inq16
    {
        int (*fn)(VISCA_IFACE *, VISCA_CAMERA *, uint16_t *);
        const char *wire, *data;
        uint16_t want;
    } wide[] = {
        {VISCA_get_zoom_value, "09 04 47", "01 02 03 04", 0x1234},
        {VISCA_get_focus_value, "09 04 48", "0F 0E 0D 0C", 0xFEDC},
        {VISCA_get_focus_near_limit, "09 04 28", "01 00 00 00", 0x1000},
        {VISCA_get_rgain_value, "09 04 43", "00 00 0A 0B", 0x00AB},
        {VISCA_get_bgain_value, "09 04 44", "00 00 01 02", 0x0012},
        {VISCA_get_shutter_value, "09 04 4A", "00 00 01 05", 0x0015},
        {VISCA_get_iris_value, "09 04 4B", "00 00 00 11", 0x0011}, // unmasked: 0x11 added as is
        {VISCA_get_gain_value, "09 04 4C", "00 00 00 07", 0x0007},
        {VISCA_get_bright_value, "09 04 4D", "00 00 01 0F", 0x001F},
        {VISCA_get_exp_comp_value, "09 04 4E", "00 00 00 0E", 0x000E},
        {VISCA_get_aperture_value, "09 04 42", "00 00 00 0F", 0x000F},
        {VISCA_get_digital_effect_level, "09 04 65", "00 00 01 08", 0x0018},
        {VISCA_get_id, "09 04 22", "10 00 00 01", 0x0001}, // 0x10 << 12 falls out of 16 bits
        {VISCA_get_pantilt_mode, "09 06 10", "12 34", 0x1234},
        {VISCA_get_at_mode, "09 07 23", "05 06", 0x0506},
        {VISCA_get_md_mode, "09 07 24", "7F 01", 0x7F01},
    };
    // The nibble getters build their value like this: "01 02 03 04" gives 0x1000 + 0x200 + 0x30 +
    // 0x4 = 0x1234. The two-byte ones compute b2 x 256 + b3, so pantilt_mode's "12 34" gives 0x12
    // x 256 + 0x34 = 0x1234.
    for (const Inq16 &c : wide)
    {
        // The payload differs per case, so it is set before the exchange it must answer.
        cam->SetInquiryData(c.data);
        cam->Take();
        uint16_t v = 0;
        EXPECT_EQ(c.fn(&iface, &camera, &v), VISCA_SUCCESS) << c.wire;
        EXPECT_EQ(v, c.want) << c.wire;
        EXPECT_EQ(cam->Take(), std::vector<std::string>{"81 " + std::string(c.wire) + " FF"});
    }

    // Both payload bytes are taken whole: pan from byte 2 and tilt from byte 3.
    cam->SetInquiryData("18 14");
    uint8_t pan = 0, tilt = 0;
    EXPECT_EQ(VISCA_get_pantilt_maxspeed(&iface, &camera, &pan, &tilt), VISCA_SUCCESS);
    EXPECT_EQ(pan, 0x18);
    EXPECT_EQ(tilt, 0x14);

    // Pan is built from the first four nibbles 1, 2, 3, 4 and tilt from F, E, D, C. The high
    // nibbles of F1 and 1E must be dropped.
    cam->SetInquiryData("F1 02 03 04 0F 1E 0D 0C"); // each byte masked to its low nibble
    uint16_t pp = 0, tp = 0;
    EXPECT_EQ(VISCA_get_pantilt_position(&iface, &camera, &pp, &tp), VISCA_SUCCESS);
    EXPECT_EQ(pp, 0x1234);
    EXPECT_EQ(tp, 0xFEDC);

    // The register number 0x51 goes into the packet. The answer bytes 09 and 0E are joined as
    // nibbles into 0x9E.
    cam->SetInquiryData("09 0E");
    uint8_t reg = 0;
    EXPECT_EQ(VISCA_get_register(&iface, &camera, 0x51, &reg), VISCA_SUCCESS);
    EXPECT_EQ(reg, 0x9E);

    // x and y are the whole bytes 0x40 and 0x20. The status keeps only the low nibble of F3,
    // giving 0x03.
    cam->SetInquiryData("40 20 F3");
    uint8_t x = 0, y = 0, st = 0;
    EXPECT_EQ(VISCA_get_at_obj_pos(&iface, &camera, &x, &y, &st), VISCA_SUCCESS);
    EXPECT_EQ(std::tuple(x, y, st), std::tuple(uint8_t(0x40), uint8_t(0x20), uint8_t(0x03)));
    // Same payload; only the return is checked here, since the decoding was already checked for
    // at_obj_pos.
    EXPECT_EQ(VISCA_get_md_obj_pos(&iface, &camera, &x, &y, &st), VISCA_SUCCESS);
    // No Take has run since the 16-bit loop, so these are the five inquiries just above, in order.
    EXPECT_EQ(cam->Take(), (std::vector<std::string>{"81 09 06 11 FF", "81 09 06 12 FF", "81 09 04 24 51 FF",
                                                     "81 09 07 20 FF", "81 09 07 21 FF"}));

    // An answer too short for the value leaves the out-values alone.
    cam->SetInquiryData("01 02 03");
    // Three payload bytes, where the position needs eight, must give VISCA_FAILURE and leave both
    // outputs at their 7.
    pp = tp = 7;
    EXPECT_EQ(VISCA_get_pantilt_position(&iface, &camera, &pp, &tp), VISCA_FAILURE);
    EXPECT_EQ(std::tuple(pp, tp), std::tuple(uint16_t(7), uint16_t(7)));
    // One payload byte, where the object position needs three, must also fail and leave x at 9.
    cam->SetInquiryData("01");
    x = 9;
    EXPECT_EQ(VISCA_get_md_obj_pos(&iface, &camera, &x, &y, &st), VISCA_FAILURE);
    EXPECT_EQ(x, 9);
}

// set_title sends two packets, each with its own exchange, and reports success only if both are
// answered.
TEST_F(ViscaCommandsTest, TitleIsZeroOnlyWhenBothExchangesSucceed)
{
    VISCA_TITLE title{};
    std::memcpy(title.title, "0123456789abcdefghij", 20);
    EXPECT_EQ(VISCA_set_title(&iface, &camera, &title), VISCA_SUCCESS);
    // The camera gone: both exchanges fail.
    cam.reset();
    // Short, so each unanswered exchange gives up quickly.
    iface.reply_wait_limit = 50;
    // Only non-success is required; the exact failure code is left open.
    EXPECT_NE(VISCA_set_title(&iface, &camera, &title), VISCA_SUCCESS);
}
} // namespace
