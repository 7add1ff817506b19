// The lens-command queue, the VISCA lens control and the HVR ICD protocol,
// against the simulated modules on pseudo-terminals (platform/sensors).
#include "ctrl_if.h"
#include "ctrl_protocol_hvr_idc.h"
#include "ctrl_protocol_visca.h"
#include "ctrl_reply.h"
#include "ini_file.h"
#include "initval.h"
#include "libvisca_posix.h"
#include "model_property.h"
#include "msgq.h"
#include "platform/sensors/sim_serial_module.h"
#include "settings_test_support.h"
#include "test_support.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sstream>
#include <tuple>
#include <stdlib.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>

namespace
{
// Device paths of the zoom module's and the thermal core's ports, which the simulated modules
// serve and log.
constexpr const char *kVisca = "/dev/ttyPXU2";
constexpr const char *kHvr = "/dev/ttyPXU1";

// Polls every 5 ms until the deadline, then checks once more, so a condition that turns true right
// at the deadline still counts.
bool WaitFor(const std::function<bool()> &cond, int seconds = 30)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until)
    {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Each log line holds one frame the module received, written as space-separated hex bytes in the
// form Bytes parses; a missing log gives an empty vector.
std::vector<std::string> LogLines(const char *device)
{
    std::vector<std::string> out;
    std::ifstream in(SIMSER_LogPath(device));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Opening with "w" truncates the log, so each case compares only the frames it caused.
void ClearLog(const char *device)
{
    FILE *f = std::fopen(SIMSER_LogPath(device).c_str(), "w");
    if (f)
        std::fclose(f);
}

// Upper-case two-digit hex with single spaces and no trailing space, e.g. {0x90, 0x41} gives "90
// 41".
std::string Hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i)
    {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Whitespace-separated hex tokens to bytes, e.g. "90 41 FF" gives {0x90, 0x41, 0xFF}; an empty
// string gives no bytes, and std::stoul throws on a token that is not hex.
std::vector<uint8_t> Bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    std::string t;
    while (in >> t)
        out.push_back(static_cast<uint8_t>(std::stoul(t, nullptr, 16)));
    return out;
}

// Field order is zoom, focus, iris, focus mode, exposure mode: zoom 0 with automatic focus and
// exposure, the state SetUp gives the VISCA module.
const SIMSER_VISCA_STATE kAuto = {0, 0x1000, 0x08, VISCA_FOCUS_AUTO, VISCA_EXP_FULL_AUTO};

// A camera with a zoom module on input 0 (VISCA) and a thermal core on input 1
// (HVR ICD), its settings file holding the defaults, and the simulated modules
// running. The message queues are made in the test's own folder.
class CtrlIfTest : public DeviceRootTest
{
  protected:
    std::string old_cwd;
    // The settings file is written from the record after INI_ValidCheck, so it matches gInitVal
    // before any command saves to it. Only then do the simulated modules start, with the VISCA one
    // set to kAuto.
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(root.c_str()), 0);
        ASSERT_EQ(MsgQ_Init(), 0);
        UseModel(0x01); // PX410_QUENDA
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        INI_ValidCheck();
        WriteSettingsFileOfRecord();
        ASSERT_EQ(SIMSER_StartModules(), 0);
        ASSERT_EQ(SIMSER_SetVisca(kVisca, kAuto), 0);
    }
    // Modules stop first. All five System V queues are removed so no message outlives the test,
    // and settings and model state are reset. The working directory is restored before the device
    // root goes away.
    void TearDown() override
    {
        SIMSER_StopAll();
        for (int id : {MsgQ_id_ItM, MsgQ_id_MtI, MsgQ_id_DtM, MsgQ_id_MtD, MsgQ_id_CtrlIf})
            msgctl(id, IPC_RMID, nullptr);
        INI_ResetState();
        MODEL_ResetTable();
        if (chdir(old_cwd.c_str()) != 0)
            ADD_FAILURE() << "chdir back";
        DeviceRootTest::TearDown();
    }
    // The model is detected from the boot environment's MAC address, with mac3 as the fourth
    // octet; 0x01 gives "00:1c:23:01:10:20". The table is reset first so detection runs afresh.
    static void UseModel(int mac3)
    {
        char mac[32];
        std::snprintf(mac, sizeof mac, "00:1c:23:%02x:10:20", mac3);
        ASSERT_EQ(BENV_Set("ethaddr", mac), 0);
        MODEL_ResetTable();
        detect_model_by_mac();
    }
    static INIT_VAL StoredRecord() { return StoredSettingsRecord(); }
    static SIMSER_VISCA_STATE Camera()
    {
        SIMSER_VISCA_STATE s{};
        EXPECT_EQ(SIMSER_GetVisca(kVisca, &s), 0);
        return s;
    }
    // msg_qnum from IPC_STAT is the number of messages waiting in the lens-command queue.
    static int QueuedMessages()
    {
        struct msqid_ds ds;
        EXPECT_EQ(msgctl(MsgQ_id_CtrlIf, IPC_STAT, &ds), 0);
        return static_cast<int>(ds.msg_qnum);
    }
    // Runs one command through process_ctrl_if_command in the calling thread, not through the
    // queue, so its result comes back directly.
    static int Run(const char *cmd, const char *value = nullptr, const char *dev = "video0")
    {
        return process_ctrl_if_command(dev, "cmd", cmd, value);
    }
};

// ---- reply parsers ----

TEST(CtrlReply, ViscaReplies)
{
    // Rows with rc 0 give the expected kind, socket, error code and data length. Each rc -1 row,
    // the empty input included, is a frame the parser must refuse; aggregate initialisation leaves
    // its other fields zero.
    struct Case
    {
        const char *bytes;
        int rc, kind, socket, error;
        size_t data_len;
    } cases[] = {
        {"90 41 FF", 0, VISCA_REPLY_ACK, 1, 0, 0},
        {"90 52 FF", 0, VISCA_REPLY_COMPLETION, 2, 0, 0},
        {"90 50 01 02 03 04 FF", 0, VISCA_REPLY_COMPLETION, 0, 0, 4},
        {"90 60 02 FF", 0, VISCA_REPLY_ERROR, 0, VISCA_ERR_SYNTAX, 1},
        {"90 61 41 FF", 0, VISCA_REPLY_ERROR, 1, VISCA_ERR_NOT_EXECUTABLE, 1},
        {"88 30 02 FF", 0, VISCA_REPLY_ADDRESS, 0, 0, 1},
        {"90 FF", -1},
        {"90 41", -1},
        {"10 41 FF", -1},
        {"90 41 00 FF", -1},
        {"90 60 FF", -1},
        {"90 70 FF", -1},
        {"90 50 FF 01 FF", -1},
        {"", -1},
    };
    for (const Case &c : cases)
    {
        std::vector<uint8_t> b = Bytes(c.bytes);
        VISCA_REPLY r{};
        ASSERT_EQ(VISCA_parse_reply(b.data(), b.size(), &r), c.rc) << c.bytes;
        if (c.rc != 0)
            continue;
        EXPECT_EQ(r.kind, c.kind) << c.bytes;
        EXPECT_EQ(r.socket, c.socket) << c.bytes;
        EXPECT_EQ(r.error, c.error) << c.bytes;
        EXPECT_EQ(r.data_len, c.data_len) << c.bytes;
    }
    // Four nibbles are joined high first, so {1, 2, 3, 4} gives 0x1234; a byte above 0x0F, such as
    // 0x12, makes the result -1.
    const uint8_t nib[] = {1, 2, 3, 4}, bad[] = {1, 0x12, 3, 4};
    EXPECT_EQ(VISCA_nibbles_to_u16(nib), 0x1234);
    EXPECT_EQ(VISCA_nibbles_to_u16(bad), -1);
}

TEST(CtrlReply, HvrIcdFrames)
{
    // A 14-byte frame with its checksum in byte 12; r.code is taken from byte 3, here 0xD0.
    std::vector<uint8_t> good = Bytes("02 01 06 D0 00 00 00 00 00 00 00 00 D7 03");
    HVR_ICD_REPLY r{};
    ASSERT_EQ(HVR_ICD_parse_reply(good.data(), good.size(), &r), 0);
    EXPECT_EQ(r.code, 0xD0);
    const char *bad[] = {
        "02 01 06 D0 00 00 00 00 00 00 00 00 D6 03", // checksum
        "02 01 06 D0 00 00 00 00 00 00 00 00 D7 04", // end byte
        "03 01 06 D0 00 00 00 00 00 00 00 00 D7 03", // start byte
        "02 01 07 D0 00 00 00 00 00 00 00 00 D6 03", // fixed byte
        "02 01 06 D0 00 00 00 00 00 00 00 D7 03",    // short
        "",
    };
    for (const char *b : bad)
    {
        std::vector<uint8_t> v = Bytes(b);
        EXPECT_EQ(HVR_ICD_parse_reply(v.data(), v.size(), &r), -1) << b;
    }
}

// ---- HVR ICD ----

TEST_F(CtrlIfTest, HvrIcdPacketsReachTheCoreWithTheirChecksums)
{
    // The checks require 8 data bits, no parity, one stop bit, no hardware flow control, 9600
    // baud, and non-canonical input without echo or signals.
    HVR_ICD_IFACE *iface = ctrl_protocol_hvr_icd_iface(1);
    ASSERT_EQ(ctrl_protocol_hvr_icd_open_dev(1, kHvr, 9600), 0);
    EXPECT_EQ(iface->options.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetospeed(&iface->options), static_cast<speed_t>(B9600));
    EXPECT_EQ(iface->options.c_lflag & (ICANON | ECHO | ISIG), 0u);

    // Each case sends one packet and expects exactly that frame in the core's log. AutoNUC_stop
    // and AutoShutterSetting_disable_save are expected to give the same frame.
    struct Case
    {
        std::function<int()> send;
        const char *wire;
    } cases[] = {
        {[] { return ctrl_protocol_hvr_icd_1ref_NUC(1); }, "02 01 06 D0 00 00 00 00 00 00 00 00 D7 03"},
        {[=] { return HVR_ICD_ViewSetting_brightness_value(iface, 0x1FF); },
         "02 01 06 D2 04 FF 00 00 00 00 00 00 2E 03"},
        {[=] { return HVR_ICD_AutoNUC_stop(iface); }, "02 01 06 A6 00 00 00 00 00 00 00 00 A1 03"},
        {[=] { return HVR_ICD_AutoShutterSetting_disable_save(iface); },
         "02 01 06 A6 00 00 00 00 00 00 00 00 A1 03"},
        {[=] { return HVR_ICD_DeadFix_send(iface, 0x12, 0x34); },
         "02 01 06 E1 00 34 00 12 00 00 00 00 C0 03"},
        {[=] { return HVR_ICD_DetectorFactorNormalTemp_tec_high_limit_write(iface, 3); },
         "02 01 06 B3 00 09 00 03 00 00 00 00 BE 03"},
        {[=] { return HVR_ICD_PseudoColor_mode3(iface); }, "02 01 06 D1 01 03 00 00 00 00 00 00 D4 03"},
    };
    for (const Case &c : cases)
    {
        ClearLog(kHvr);
        ASSERT_EQ(c.send(), 0) << c.wire;
        // The send can return before the frame is logged, so the test waits for the first log line
        // before comparing.
        ASSERT_TRUE(WaitFor([] { return !LogLines(kHvr).empty(); })) << c.wire;
        EXPECT_EQ(LogLines(kHvr), std::vector<std::string>{c.wire});
        std::vector<uint8_t> b = Bytes(c.wire);
        // For every packet, HVR_ICD_checksum over the frame must equal byte 12, the second-to-last
        // byte.
        EXPECT_EQ(HVR_ICD_checksum(b.data()), b[12]) << c.wire;
        // The core acknowledges with the same frame; a data byte of 03 does not cut it.
        EXPECT_EQ(HVR_ICD_check_reply(iface, b[3]), 0) << c.wire;
        EXPECT_EQ(iface->bytes, 14) << c.wire;
    }
}

TEST_F(CtrlIfTest, HvrIcdRefusalsMalformedRepliesAndSilenceAreReported)
{
    ASSERT_EQ(ctrl_protocol_hvr_icd_open_dev(1, kHvr, 9600), 0);
    HVR_ICD_IFACE *iface = ctrl_protocol_hvr_icd_iface(1);
    // In each faulty mode the send still returns 0; only HVR_ICD_check_reply reports -1, so the
    // fault shows at the reply, not at the write.
    for (const char *mode : {"error", "malformed", "silent"})
    {
        ASSERT_EQ(SIMSER_SetMode(kHvr, mode), 0);
        ASSERT_EQ(HVR_ICD_AppSetting_DPC_on(iface), 0) << mode;
        EXPECT_EQ(HVR_ICD_check_reply(iface, 0xD0), -1) << mode;
    }
    ASSERT_EQ(SIMSER_SetMode(kHvr, "normal"), 0);
    ASSERT_EQ(HVR_ICD_AppSetting_DPC_off(iface), 0);
    EXPECT_EQ(HVR_ICD_check_reply(iface, 0xD0), 0);
    // The first close succeeds and a second close of the same interface gives -1.
    EXPECT_EQ(HVR_ICD_close_serial(iface), 0);
    EXPECT_EQ(HVR_ICD_close_serial(iface), -1);
}

// ---- the queue and the VISCA lens commands ----

TEST_F(CtrlIfTest, PostedCommandsPutTheirBytesOnTheWire)
{
    // init_ctrl_if opens both inputs; ctrl_if_opened holds one flag per input.
    init_ctrl_if();
    ASSERT_EQ(ctrl_if_opened[0], 1);
    ASSERT_EQ(ctrl_if_opened[1], 1);
    // Prefixed to the zoom moves made from kAuto, where both mode inquiries come before the move
    // frame.
    const std::string inq = "81 09 04 38 FF|81 09 04 39 FF|"; // automatic modes checked before a zoom move
    // Manual focus with iris-priority exposure, so commands run from this state send extra frames,
    // as the zoom_tele_step and iris_reset rows show.
    const SIMSER_VISCA_STATE manual = {0x3FA0, 0x2000, 0x0A, VISCA_FOCUS_MANUAL, VISCA_EXP_IRIS_PRIORITY};
    struct Case
    {
        const char *cmd, *value;
        SIMSER_VISCA_STATE before;
        std::string wire; // '|' between commands
    } cases[] = {
        {"zoom_stop", nullptr, kAuto, "81 01 04 07 00 FF"},
        {"zoom_tele", nullptr, kAuto, inq + "81 01 04 07 02 FF"},
        {"zoom_wide", "", kAuto, inq + "81 01 04 07 03 FF"},
        {"zoom_tele_speed", "100", kAuto, inq + "81 01 04 07 27 FF"},
        {"zoom_tele_speed", "", kAuto, inq + "81 01 04 07 20 FF"},
        {"zoom_wide_speed", "50", kAuto, inq + "81 01 04 07 34 FF"},
        {"zoom_abs_move", "50", kAuto, inq + "81 01 04 47 02 00 00 00 FF"},
        {"zoom_abs_move", "150", kAuto, inq + "81 01 04 47 04 00 00 00 FF"},
        {"zoom_tele_step", nullptr, manual,
         "81 09 04 38 FF|81 01 04 38 02 FF|81 09 04 39 FF|81 01 04 39 0B FF|81 01 04 0B 00 FF|81 01 04 39 00 "
         "FF|"
         "81 09 04 47 FF|81 01 04 47 04 00 00 00 FF"},
        {"zoom_rel_move", "-50", {1000, 0x1000, 8, 2, 0}, inq + "81 09 04 47 FF|81 01 04 47 00 00 00 00 FF"},
        {"zoom_rel_move", "1", kAuto, inq + "81 09 04 47 FF|81 01 04 47 00 00 0A 03 FF"},
        {"focus_far", nullptr, kAuto, "81 01 04 38 03 FF|81 01 04 08 02 FF"},
        {"focus_near", nullptr, kAuto, "81 01 04 38 03 FF|81 01 04 08 03 FF"},
        {"focus_stop", nullptr, kAuto, "81 01 04 08 00 FF"},
        {"focus_reset", nullptr, manual, "81 01 04 38 02 FF"},
        {"iris_up", nullptr, kAuto, "81 01 04 39 0B FF|81 01 04 0B 02 FF"},
        {"iris_down", nullptr, kAuto, "81 01 04 39 0B FF|81 01 04 0B 03 FF"},
        {"iris_reset", nullptr, manual, "81 01 04 39 0B FF|81 01 04 0B 00 FF|81 01 04 39 00 FF"},
        {"zoom_recall", nullptr, kAuto, "81 01 04 47 00 00 00 00 FF"},
    };
    // Each case sets the module state, clears the log, splits the expected text at '|' into lines,
    // and posts through the queue. It then waits until that many frames are logged before
    // comparing.
    for (const Case &c : cases)
    {
        ASSERT_EQ(SIMSER_SetVisca(kVisca, c.before), 0);
        ClearLog(kVisca);
        std::vector<std::string> want;
        std::istringstream in(c.wire);
        std::string part;
        while (std::getline(in, part, '|'))
            want.push_back(part);
        ASSERT_EQ(ctrl_if_send_msg("video0", "cmd", c.cmd, c.value), 0) << c.cmd;
        EXPECT_TRUE(WaitFor([&] { return LogLines(kVisca).size() >= want.size(); })) << c.cmd;
        EXPECT_EQ(LogLines(kVisca), want) << c.cmd << " " << (c.value ? c.value : "");
    }
    // An inquiry posts nothing to the wire; the next command still runs.
    ClearLog(kVisca);
    // The inquiry is posted before zoom_stop; a log holding only zoom_stop shows the inquiry wrote
    // nothing and did not stall the queue.
    ASSERT_EQ(ctrl_if_send_msg("video0", "inquiry", "zoom_tele", nullptr), 0);
    ASSERT_EQ(ctrl_if_send_msg("video0", "cmd", "zoom_stop", nullptr), 0);
    EXPECT_TRUE(WaitFor([] { return !LogLines(kVisca).empty(); }));
    EXPECT_EQ(LogLines(kVisca), std::vector<std::string>{"81 01 04 07 00 FF"});
    // A command for the thermal core's input never reaches its port.
    ASSERT_EQ(ctrl_if_send_msg("video1", "cmd", "zoom_tele", nullptr), 0);
    ASSERT_EQ(ctrl_if_send_msg("video0", "cmd", "zoom_stop", nullptr), 0);
    // The log was not cleared, so two lines mean the second zoom_stop was handled; by then the
    // video1 post made before it has had its turn, and the thermal log must still be empty.
    EXPECT_TRUE(WaitFor([] { return LogLines(kVisca).size() >= 2; }));
    EXPECT_TRUE(LogLines(kHvr).empty());
}

TEST_F(CtrlIfTest, PostingRefusesWithoutBlockingAndForgetsAnEarlierRun)
{
    // Left behind by an earlier run of the application in this folder.
    CTRLIF_MSG old{};
    // Put straight into the queue with msgsnd, bypassing ctrl_if_send_msg, to stand for a message
    // left by an earlier process.
    old.mtype = CTRLIF_MSG_TYPE;
    std::strcpy(old.dev, "video0");
    std::strcpy(old.type, "cmd");
    std::strcpy(old.cmd, "zoom_tele");
    ASSERT_EQ(msgsnd(MsgQ_id_CtrlIf, &old, CTRLIF_MSG_PAYLOAD, IPC_NOWAIT), 0);
    // Posting before init_ctrl_if is refused with -1; after init the queue count of 0 shows the
    // old message was discarded.
    EXPECT_EQ(ctrl_if_send_msg("video0", "cmd", "zoom_stop", nullptr), -1); // not opened yet
    init_ctrl_if();
    EXPECT_EQ(QueuedMessages(), 0);

    // Refused at once with -1: unknown input video2, an empty or null device, a 32-character
    // command name, and a 128-character value.
    const std::string long_value(128, '1');
    struct Case
    {
        const char *dev, *type, *cmd, *value;
    } refused[] = {
        {"video2", "cmd", "zoom_stop", nullptr},
        {"", "cmd", "zoom_stop", nullptr},
        {nullptr, "cmd", "zoom_stop", nullptr},
        {"video0", "cmd", "zoom_stop_and_a_name_of_32_chars", nullptr},
        {"video0", "cmd", "zoom_abs_move", long_value.c_str()},
    };
    for (const Case &c : refused)
        EXPECT_EQ(ctrl_if_send_msg(c.dev, c.type, c.cmd, c.value), -1) << (c.dev ? c.dev : "null") << c.cmd;
    ClearLog(kVisca);
    // An empty value is accepted like a null one.
    ASSERT_EQ(ctrl_if_send_msg("video0", "cmd", "zoom_stop", ""), 0);
    EXPECT_TRUE(WaitFor([] { return !LogLines(kVisca).empty(); }));
    EXPECT_EQ(LogLines(kVisca), std::vector<std::string>{"81 01 04 07 00 FF"}); // the old zoom_tele never ran
}

TEST_F(CtrlIfTest, AFullQueueRefusesThePost)
{
    // No reader drains the queue, so posts succeed until the queue is full, then fail instead of
    // blocking. The queue count equal to posted shows a refused post leaves no message; 100000
    // only caps the loop.
    ctrl_if_opened[0] = 1; // no lens-control thread takes messages
    int posted = 0;
    while (posted < 100000 && ctrl_if_send_msg("video0", "cmd", "zoom_stop", nullptr) == 0)
        ++posted;
    EXPECT_LT(posted, 100000);
    EXPECT_EQ(QueuedMessages(), posted);
}

TEST_F(CtrlIfTest, InquiriesReadBackTheModule)
{
    // The VISCA port is opened directly, without init_ctrl_if, so the inquiries and Run calls
    // below talk to the module from this thread.
    ASSERT_EQ(ctrl_protocol_visca_open_dev(0, kVisca, 9600), 0);
    ASSERT_EQ(SIMSER_SetVisca(kVisca, {0x1234, 0x2345, 0x0C, VISCA_FOCUS_MANUAL, VISCA_EXP_IRIS_PRIORITY}),
              0);
    int zoom = -1, focus = -1, iris = -1, fmode = -1, emode = -1;
    EXPECT_EQ(ctrl_protocol_visca_cmd_zoom_get_value(0, &zoom), 0);
    EXPECT_EQ(ctrl_protocol_visca_cmd_zoom_get_focus_value(0, &focus), 0);
    EXPECT_EQ(ctrl_protocol_visca_cmd_zoom_get_iris_value(0, &iris), 0);
    EXPECT_EQ(ctrl_protocol_visca_cmd_zoom_get_focus_mode(0, &fmode), 0);
    EXPECT_EQ(ctrl_protocol_visca_cmd_zoom_get_auto_exp_mode(0, &emode), 0);
    EXPECT_EQ(zoom, 0x1234);
    EXPECT_EQ(focus, 0x2345);
    EXPECT_EQ(iris, 0x0C);
    EXPECT_EQ(fmode, VISCA_FOCUS_MANUAL);
    EXPECT_EQ(emode, VISCA_EXP_IRIS_PRIORITY);
    // Moves change the state that the next inquiry reads.
    EXPECT_EQ(Run("zoom_abs_move", "25"), 0);
    EXPECT_EQ(ctrl_protocol_visca_cmd_zoom_get_value(0, &zoom), 0);
    EXPECT_EQ(zoom, 4096);
    EXPECT_EQ(Camera().focus_mode, VISCA_FOCUS_AUTO); // restored before the move
    EXPECT_EQ(Camera().exp_mode, VISCA_EXP_FULL_AUTO);
    // Steps at the ends send nothing and succeed.
    for (auto [start, cmd, end] : {std::tuple{0x4000, "zoom_tele_step", 0x4000},
                                   {0x3FA0, "zoom_tele_step", 0x4000},
                                   {0, "zoom_wide_step", 0},
                                   {100, "zoom_wide_step", 0},
                                   {12000, "zoom_rel_move", 0x4000}})
    {
        ASSERT_EQ(SIMSER_SetVisca(kVisca, {start, 0x1000, 8, 2, 0}), 0);
        EXPECT_EQ(Run(cmd, "50"), 0) << cmd << start;
        EXPECT_EQ(Camera().zoom, end) << cmd << start;
    }
    // A negative zoom value and input 2 are both refused with -1.
    EXPECT_EQ(ctrl_protocol_visca_cmd_zoom_set_value(0, -1), -1);
    EXPECT_EQ(ctrl_protocol_visca_cmd_zoom_get_value(2, &zoom), -1);
}

TEST_F(CtrlIfTest, PresetsAreStoredSurviveARestartAndAreRecalled)
{
    init_ctrl_if();
    // Name and used flag are set only in gInitVal; storing preset 3 keeps them, as the stored
    // record shows.
    std::strcpy(gInitVal.ptz_preset[3].name, "gate");
    gInitVal.ptz_preset[3].used = 1;
    ASSERT_EQ(SIMSER_SetVisca(kVisca, {0x1234, 0x2345, 0x0A, VISCA_FOCUS_MANUAL, VISCA_EXP_IRIS_PRIORITY}),
              0);
    ASSERT_EQ(Run("zoom_set_preset", "3"), 0);
    ASSERT_EQ(SIMSER_SetVisca(kVisca, {0x0800, 0x2000, 0x08, VISCA_FOCUS_AUTO, VISCA_EXP_FULL_AUTO}), 0);
    // Preset 255, the highest number accepted here, is stored from automatic focus and exposure,
    // so its focus and iris are stored as -1.
    ASSERT_EQ(Run("zoom_set_preset", "255"), 0);
    INIT_VAL stored = StoredRecord();
    EXPECT_EQ(stored.ptz_preset[3].zoom, 0x1234);
    EXPECT_EQ(stored.ptz_preset[3].focus, 0x2345);
    EXPECT_EQ(stored.ptz_preset[3].iris, 0x0A);
    EXPECT_STREQ(stored.ptz_preset[3].name, "gate");
    EXPECT_EQ(stored.ptz_preset[3].used, 1);
    EXPECT_EQ(stored.ptz_preset[255].zoom, 0x0800);
    EXPECT_EQ(stored.ptz_preset[255].focus, -1); // automatic focus: none stored
    EXPECT_EQ(stored.ptz_preset[255].iris, -1);

    // Numbers outside the page are refused and touch nothing.
    ClearLog(kVisca);
    for (const char *n : {"256", "-1", "99999999999999999999"})
    {
        EXPECT_EQ(Run("zoom_set_preset", n), -1) << n;
        EXPECT_EQ(Run("zoom_goto_preset", n), -1) << n;
    }
    EXPECT_TRUE(LogLines(kVisca).empty());

    // Restart: the settings come back from the file, the module starts anew.
    std::memset(&gInitVal, 0, sizeof gInitVal);
    INI_ResetState();
    ASSERT_EQ(INI_Init(), 1);
    SIMSER_StopAll();
    ASSERT_EQ(SIMSER_StartModules(), 0);
    ASSERT_EQ(ctrl_protocol_visca_open_dev(0, kVisca, 9600), 0);
    EXPECT_EQ(gInitVal.ptz_preset[3].zoom, 0x1234);
    ClearLog(kVisca);
    ASSERT_EQ(Run("zoom_goto_preset", "3"), 0);
    SIMSER_VISCA_STATE s = Camera();
    EXPECT_EQ(s.zoom, 0x1234);
    EXPECT_EQ(s.focus, 0x2345);
    EXPECT_EQ(s.iris, 0x0A);
    EXPECT_EQ(s.focus_mode, VISCA_FOCUS_MANUAL);
    EXPECT_EQ(s.exp_mode, VISCA_EXP_IRIS_PRIORITY);
    // Preset 3, with focus and iris stored, is recalled in five frames; preset 255, whose focus
    // and iris are -1, sends only its zoom frame.
    EXPECT_EQ(LogLines(kVisca), (std::vector<std::string>{"81 01 04 47 01 02 03 04 FF", "81 01 04 38 03 FF",
                                                          "81 01 04 48 02 03 04 05 FF", "81 01 04 39 0B FF",
                                                          "81 01 04 4B 00 00 00 0A FF"}));
    ClearLog(kVisca);
    ASSERT_EQ(Run("zoom_goto_preset", "255"), 0);
    EXPECT_EQ(LogLines(kVisca), std::vector<std::string>{"81 01 04 47 00 08 00 00 FF"});
}

TEST_F(CtrlIfTest, HomePositionIsStoredRecalledAndReset)
{
    init_ctrl_if();
    ASSERT_EQ(SIMSER_SetVisca(kVisca, {0x2000, 0x3000, 0x0B, VISCA_FOCUS_MANUAL, VISCA_EXP_FULL_AUTO}), 0);
    // zoom_set stores the home position: the manual focus is kept, while the iris under full-auto
    // exposure is stored as -1. zoom_reset later sends two frames and sets the stored home back to
    // zoom 0 and focus -1.
    ASSERT_EQ(Run("zoom_set"), 0);
    EXPECT_EQ(StoredRecord().ptz_home_zoom, 0x2000);
    EXPECT_EQ(StoredRecord().ptz_home_focus, 0x3000);
    EXPECT_EQ(StoredRecord().ptz_home_iris, -1);
    ASSERT_EQ(SIMSER_SetVisca(kVisca, kAuto), 0);
    ASSERT_EQ(Run("zoom_recall"), 0);
    EXPECT_EQ(Camera().zoom, 0x2000);
    EXPECT_EQ(Camera().focus, 0x3000);
    ClearLog(kVisca);
    ASSERT_EQ(Run("zoom_reset"), 0);
    EXPECT_EQ(LogLines(kVisca),
              (std::vector<std::string>{"81 01 04 47 00 00 00 00 FF", "81 01 04 38 02 FF"}));
    EXPECT_EQ(StoredRecord().ptz_home_zoom, 0);
    EXPECT_EQ(StoredRecord().ptz_home_focus, -1);
}

TEST_F(CtrlIfTest, FailuresAreReportedAsFailures)
{
    // Every case must give a negative result: unknown command or type, unknown input, the thermal
    // input, or an error or malformed reply from the VISCA module.
    init_ctrl_if();
    struct Case
    {
        const char *dev, *type, *cmd, *mode;
    } cases[] = {
        {"video0", "cmd", "zoom_sideways", "normal"}, // unknown command
        {"video0", "query", "zoom_stop", "normal"},
        {"video2", "cmd", "zoom_stop", "normal"},
        {"video1", "cmd", "zoom_stop", "normal"}, // thermal core: no queued command
        {"video1", "inquiry", "zoom_stop", "normal"},
        {"video0", "cmd", "zoom_stop", "error"}, // error reply after the acknowledge
        {"video0", "cmd", "zoom_set_preset", "error"},
        {"video0", "cmd", "zoom_stop", "malformed"},
    };
    for (const Case &c : cases)
    {
        ASSERT_EQ(SIMSER_SetMode(kVisca, c.mode), 0);
        EXPECT_LT(process_ctrl_if_command(c.dev, c.type, c.cmd, "1"), 0)
            << c.dev << c.type << c.cmd << c.mode;
    }
    // An inquiry on the zoom input with a null value succeeds, and nothing reaches the thermal
    // core's port.
    EXPECT_EQ(process_ctrl_if_command("video0", "inquiry", "zoom_stop", nullptr), 0);
    EXPECT_TRUE(LogLines(kHvr).empty());
}

TEST_F(CtrlIfTest, ASilentModuleFailsTheCommandAndTheNextOneRuns)
{
    init_ctrl_if();
    ASSERT_EQ(SIMSER_SetMode(kVisca, "silent"), 0);
    // While the module is silent, the first posted command is still logged as received. Once
    // normal mode returns, focus_stop follows, so a command whose reply wait ran out does not stop
    // the queue.
    EXPECT_EQ(Run("zoom_stop"), -1); // returns: the reply wait is bounded

    ClearLog(kVisca);
    ASSERT_EQ(ctrl_if_send_msg("video0", "cmd", "zoom_stop", nullptr), 0);
    ASSERT_EQ(ctrl_if_send_msg("video0", "cmd", "focus_stop", nullptr), 0);
    ASSERT_TRUE(WaitFor([] { return !LogLines(kVisca).empty(); }));
    ASSERT_EQ(SIMSER_SetMode(kVisca, "normal"), 0);
    EXPECT_TRUE(WaitFor([] { return LogLines(kVisca).size() >= 2; }));
    EXPECT_EQ(LogLines(kVisca), (std::vector<std::string>{"81 01 04 07 00 FF", "81 01 04 08 00 FF"}));
}

// ---- the VISCA exchange against scripted replies ----

TEST_F(CtrlIfTest, ViscaExchangeMatchesItsCompletion)
{
    // A bare pseudo-terminal whose other end answers from a script.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // The link to the slave side is made through DEV_Path so that opening /dev/ttyScript reaches
    // the pseudo-terminal.
    ASSERT_EQ(symlink(ptsname(master), DEV_Path("/dev/ttyScript").c_str()), 0);
    VISCA_IFACE iface{};
    VISCA_CAMERA cam{};
    cam.address = 1;
    ASSERT_EQ(VISCA_open_serial(&iface, "/dev/ttyScript", 4800), VISCA_SUCCESS);
    // Asking for 4800 still gives an input speed of 9600.
    EXPECT_EQ(cfgetispeed(&iface.options), static_cast<speed_t>(B9600));
    // Bounds each reply wait so the silent, incomplete and cut-short cases end with VISCA_FAILURE.
    iface.reply_wait_limit = 300;
    const std::string overlong(1100 * 3, ' ');
    struct Case
    {
        const char *script;
        int rc;
    } cases[] = {
        {"90 41 FF 90 51 FF", VISCA_SUCCESS},
        {"90 41 FF 90 52 FF 90 51 FF", VISCA_SUCCESS},          // a late completion of another socket
        {"90 52 FF 90 42 FF 90 52 FF", VISCA_SUCCESS},          // before the acknowledge
        {"90 30 FF 90 41 FF 90 51 FF", VISCA_SUCCESS},          // address reply skipped
        {"A0 41 FF A0 51 FF 90 41 FF 90 51 FF", VISCA_SUCCESS}, // another camera
        {"90 60 02 FF", VISCA_FAILURE},                         // syntax error
        {"90 41 FF 90 61 41 FF", VISCA_FAILURE},                // not executable
        {"90 41 FF", VISCA_FAILURE},                            // no completion
        {"", VISCA_FAILURE},                                    // silent
        {"90 41 FF 90 51", VISCA_FAILURE},                      // cut short
    };
    for (const Case &c : cases)
    {
        // The answering thread waits up to 10 seconds for the command, reads it, and writes the
        // script bytes; an empty script writes nothing. Joining after each case keeps the scripts
        // from overlapping.
        std::thread answer(
            [&]
            {
                uint8_t cmd[16];
                struct pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 10000) == 1 && read(master, cmd, sizeof cmd) > 0)
                {
                    std::vector<uint8_t> b = Bytes(c.script);
                    if (!b.empty() && write(master, b.data(), b.size()) < 0)
                        ADD_FAILURE() << "script write";
                }
            });
        EXPECT_EQ(VISCA_set_zoom_stop(&iface, &cam), c.rc) << c.script;
        answer.join();
    }
    // An inquiry answer that is too short for its value is a failure.
    for (auto [script, rc, want] : {std::tuple{"90 50 01 02 03 04 FF", VISCA_SUCCESS, 0x1234},
                                    {"90 50 01 FF", VISCA_FAILURE, 0},
                                    {"90 60 02 FF", VISCA_FAILURE, 0}})
    {
        std::thread answer(
            [&]
            {
                uint8_t cmd[16];
                struct pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 10000) == 1 && read(master, cmd, sizeof cmd) > 0)
                {
                    std::vector<uint8_t> b = Bytes(script);
                    if (write(master, b.data(), b.size()) < 0)
                        ADD_FAILURE() << "script write";
                }
            });
        uint16_t v = 0;
        EXPECT_EQ(VISCA_get_zoom_value(&iface, &cam, &v), rc) << script;
        if (rc == VISCA_SUCCESS)
            EXPECT_EQ(v, want);
        answer.join();
    }
    // A reply that fills the input buffer without a terminator is discarded.
    std::thread flood(
        [&]
        {
            uint8_t cmd[16];
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10000) == 1 && read(master, cmd, sizeof cmd) > 0)
            {
                // 1100 bytes of 0x90 with no FF in them; the exchange must still end with
                // VISCA_FAILURE, and the port then closes normally.
                std::vector<uint8_t> b(1100, 0x90);
                if (write(master, b.data(), b.size()) < 0)
                    ADD_FAILURE() << "flood write";
            }
        });
    EXPECT_EQ(VISCA_set_zoom_stop(&iface, &cam), VISCA_FAILURE);
    flood.join();
    EXPECT_EQ(VISCA_close_serial(&iface), VISCA_SUCCESS);
    close(master);
}
} // namespace
