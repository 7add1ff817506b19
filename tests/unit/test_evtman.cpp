// Event manager scenarios, checked from what they produce: the alarm output's
// value file, the metadata sends recorded in the call log and the e-mails that
// reach aiosmtpd.
#include "cmdrun.h"
#include "evt_external.h"
#include "evtman.h"
#include "initval.h"
#include "rtspman.h"
#include "smtp_sink.h"
#include "test_support.h"

#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace
{
// Records each metadata send of the event manager in <root>/var/log/calls.log,
// one JSON array a line (["RTSPMAN_SendEvent","10","0","1"]).
void RecordSend(int kind, unsigned index, unsigned state)
{
    // The log path goes through the DEV_ helpers, so it lands under the test's device root, which
    // is where Sends() reads it back. The directory is made on every call because nothing else
    // creates it before the first send.
    DEV_MakeDirs("/var/log");
    // Append mode adds one line per send, so the log keeps their order. If the open fails, the
    // send is simply not recorded and a later Sends() comparison will fail.
    if (FILE *f = DEV_fopen("/var/log/calls.log", "a"))
    {
        // Sends() parses this line back with CMD_Parse and keeps only four-field lines whose first
        // field is RTSPMAN_SendEvent. Changing the field count or the name here hides every send
        // from the tests.
        std::string line = CMD_Format({"RTSPMAN_SendEvent", std::to_string(kind), std::to_string(index),
                                       std::to_string(state)});
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Each test starts from a fresh device root, freshly built static defaults, a cleared set of
// globals, an exported gpio72 and an initialised event manager.
class EvtmanTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        // The tap goes in before EVTMAN_InitEvent and before any event, so every metadata send
        // from the event manager reaches RecordSend.
        RTSPMAN_SetEventTap(RecordSend);
        // gInitVal is a global that tests overwrite, so the defaults are rebuilt on every SetUp to
        // keep one test's settings out of the next.
        INI_BuildStaticDefaults(&gInitVal);
        gInitVal.NET_CURRENTIP = 0x0A000005; // 10.0.0.5
        goSystemMode = 0;
        goEventChangeStateForEVTman = 0;
        // RemoteOutputRequests reads bit 0x20 of this value, so it has to start clear.
        dwCurrentRuntimeError = 0;
        // The alarm output's GPIO files, as the kernel shows them after export.
        ASSERT_EQ(DEV_MakeDirs("/sys/class/gpio/gpio72"), 0);
        // The files are created empty, so Output() returns "" until the event manager writes a
        // value. DefaultsOnlyReportMotion depends on that empty string.
        for (const char *f : {"/sys/class/gpio/gpio72/direction", "/sys/class/gpio/gpio72/value"})
            if (FILE *fp = DEV_fopen(f, "w"))
                std::fclose(fp);
        ASSERT_EQ(EVTMAN_InitEvent(), 1);
    }
    void TearDown() override
    {
        // The tap is removed before the base teardown, so no later send writes a log into a root
        // that is being torn down.
        RTSPMAN_SetEventTap(nullptr);
        DeviceRootTest::TearDown();
    }
    std::string Output()
    {
        // The file holds whatever the event manager last wrote: "1" or "0" depending on
        // SER_RELAYTYPE, or "" if nothing was written.
        return ReadFile(root + "/sys/class/gpio/gpio72/value");
    }
    // Metadata sends since the last call, as "kind index state".
    std::vector<std::string> Sends()
    {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(root + "/var/log/calls.log"));
        std::string line;
        size_t n = 0;
        while (std::getline(in, line))
        {
            CmdArgs a;
            if (n++ < seen_ || !CMD_Parse(line, a) || a.size() != 4 || a[0] != "RTSPMAN_SendEvent")
                continue;
            out.push_back(a[1] + " " + a[2] + " " + a[3]);
        }
        seen_ = n;
        return out;
    }
    // The main control thread's handling of a motion message.
    static void Motion(int value)
    {
        // The low nibble is the state and the high nibble the index. For example, 0x31 gives index
        // 3 and state 1, while Motion(1) gives index 0 and state 1.
        int state = value & 0x0f;
        if (state == 1)
            goEventChangeStateForEVTman |= 0x20;
        // Kind 2 is motion, which is why the motion sends appear as "2 <index> <state>".
        EVTMAN_LocalEvent(2, value >> 4, state);
    }
    static void Ticks(int n)
    {
        // One EVTMAN_Tick is one countdown step. The tests count a duration code's seconds as
        // ticks: code 2 means 5 s, which is 5 ticks.
        for (int i = 0; i < n; i++)
            EVTMAN_Tick();
    }
    void MailTo(const SmtpSink &sink)
    {
        std::snprintf(gInitVal.EVT_EMAILSERVER, sizeof gInitVal.EVT_EMAILSERVER, "127.0.0.1");
        std::snprintf(gInitVal.EVT_EMAILDEST, sizeof gInitVal.EVT_EMAILDEST, "ops@example.org");
        // The sink's port is cast to uint16_t to fit the setting.
        gInitVal.EVT_EMAILPORT = (uint16_t)sink.port;
    }
    size_t seen_ = 0;
    using V = std::vector<std::string>;
};
} // namespace

TEST_F(EvtmanTest, ThermalCallbackPostsAMotionMessage)
{
    // IPC_PRIVATE gives a new queue that only this test uses. MsgQ_id_ItM is pointed at it and
    // restored afterwards.
    int q = msgget(IPC_PRIVATE, 0600);
    ASSERT_GE(q, 0);
    int saved = MsgQ_id_ItM;
    MsgQ_id_ItM = q;
    for (int state : {1, 0, 7})
    {
        EXPECT_EQ(VIOSendThermalEvent(state), 0);
        unsigned char buf[sizeof(long) + 80];
        // With IPC_NOWAIT, this receive fails unless the callback has already posted the message.
        // 12 is the payload length, not counting the long message type.
        ASSERT_EQ(msgrcv(q, buf, 80, 1, IPC_NOWAIT), 12);
        uint16_t type, value;
        std::memcpy(&type, buf + sizeof(long), 2);
        std::memcpy(&value, buf + sizeof(long) + 2, 2);
        EXPECT_EQ(type, MSGTYPE_MOT);
        // Any nonzero thermal state, such as 7, is posted as 1.
        EXPECT_EQ(value, state ? 1 : 0);
    }
    MsgQ_id_ItM = saved;
    msgctl(q, IPC_RMID, nullptr);
}

// With default settings, motion produces only metadata sends: no output change and no mail.
TEST_F(EvtmanTest, DefaultsOnlyReportMotion)
{
    SmtpSink sink;
    MailTo(sink);
    Motion(1);
    Motion(0);
    EXPECT_EQ(Sends(), (V{"2 0 1", "2 0 0"}));
    EXPECT_EQ(Output(), "") << "no output moves";
    // The half-second wait gives any mail sender time to reach the sink before the count of zero
    // is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sink.Count(), 0);
    EXPECT_EQ(EVTMAN_GetEventFromLocal(nullptr, 2, 0), 0);
}

TEST_F(EvtmanTest, AlarmHoldsRelayOneThenCountsDown)
{
    // Bit 0x02 links local motion to relay 1. Relay 1 shows up in sends as output index 0: "10 0
    // x".
    gInitVal.EVT_LOCALMOTION = 0x02;
    gInitVal.EVT_RELAYDURATION_1 = 2; // 5 s
    // With relay type 1, an active relay writes "1". RelayDurationCodes shows that type 0 writes
    // the inverse.
    gInitVal.SER_RELAYTYPE = 1;
    Motion(1);
    EXPECT_EQ(Output(), "1");
    EXPECT_EQ(Sends(), (V{"2 0 1", "10 0 1"}));
    // The countdown does not run while motion lasts, so 10 ticks leave the relay on.
    Ticks(10);
    EXPECT_EQ(Output(), "1") << "held while the alarm lasts";
    Motion(0);
    EXPECT_EQ(Sends(), (V{"2 0 0"}));
    Ticks(4);
    EXPECT_EQ(Output(), "1");
    // EVT_GetAlarm(1) is relay 1's alarm. It stays 1 during the after-time.
    EXPECT_EQ(EVT_GetAlarm(1), 1);
    // A second alarm during the countdown holds the relay again without a second start.
    Motion(1);
    Motion(0);
    EXPECT_EQ(Sends(), (V{"2 0 1", "2 0 0"}));
    Ticks(4);
    EXPECT_EQ(Output(), "1");
    Ticks(1);
    EXPECT_EQ(Output(), "0");
    EXPECT_EQ(Sends(), (V{"10 0 0"}));
    EXPECT_EQ(EVT_GetAlarm(1), 0);
    // Kind 5, index 1 reads relay 1's state back from local events, which is 0 once the countdown
    // has ended.
    EXPECT_EQ(EVTMAN_GetEventFromLocal(nullptr, 5, 1), 0);
}

TEST_F(EvtmanTest, RelayDurationCodes)
{
    struct Case
    {
        int code, seconds; // -1: stays on
        int relay_type;
    } cases[] = {{0, 0, 1}, {1, 1, 1}, {3, 10, 1}, {5, 60, 1}, {6, -1, 1}, {9, -1, 1}, {4, 30, 0}};
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.code);
        // The manager is re-initialised for each case so the previous case's relay state does not
        // carry over.
        ASSERT_EQ(EVTMAN_InitEvent(), 1);
        gInitVal.EVT_LOCALMOTION = 0x02;
        gInitVal.EVT_RELAYDURATION_1 = (uint8_t)c.code;
        gInitVal.SER_RELAYTYPE = (uint8_t)c.relay_type;
        std::string active = c.relay_type ? "1" : "0", idle = c.relay_type ? "0" : "1";
        Motion(1);
        EXPECT_EQ(Output(), active);
        Motion(0);
        // This discards the start and end sends, so the check below sees only the send from the
        // countdown's end.
        Sends();
        if (c.seconds == 0)
        {
            EXPECT_EQ(Output(), idle) << "ends in the evaluation that sees the alarm end";
            continue;
        }
        // For codes that stay on, 100 ticks show that no amount of time ends the relay.
        int n = c.seconds > 0 ? c.seconds : 100;
        Ticks(n - 1);
        EXPECT_EQ(Output(), active);
        Ticks(1);
        EXPECT_EQ(Output(), c.seconds > 0 ? idle : active);
        EXPECT_EQ(Sends(), c.seconds > 0 ? V{"10 0 0"} : V{});
        // Kind 4, index 1, state 0 on the built-in connection (-1) switches relay 1 off. For timed
        // codes the relay is already idle here.
        EVTMAN_RemoteEvent(-1, 4, 1, 0); // a switch-off request ends a held relay
        EXPECT_EQ(Output(), idle);
    }
}

TEST_F(EvtmanTest, RemoteOutputRequests)
{
    gInitVal.SER_RELAYTYPE = 1;
    // Remote calls return 1 when accepted and -1 when rejected.
    EXPECT_EQ(EVTMAN_RemoteEvent(-1, 4, 1, 1), 1);
    EXPECT_EQ(Output(), "1");
    EXPECT_EQ(EVT_GetAlarm(1), 1);
    EXPECT_EQ(EVTMAN_RemoteEvent(-1, 4, 1, 0), 1);
    EXPECT_EQ(Output(), "0");
    EXPECT_EQ(Sends(), (V{"10 0 1", "10 0 0"}));
    EXPECT_EQ(EVT_GetAlarm(1), 0);

    // Unknown connection and out-of-range indexes change nothing.
    EXPECT_EQ(EVTMAN_RemoteEvent(5, 4, 1, 1), -1);
    // Out-of-range and negative indexes are rejected for every kind tried, including a very large
    // index like 1<<20.
    for (auto [kind, index] : {std::pair{4, 7}, {4, -1}, {0, 8}, {5, 100}, {4, 1 << 20}})
        EXPECT_EQ(EVTMAN_RemoteEvent(-1, kind, index, 1), -1) << kind << " " << index;
    EXPECT_EQ(EVTMAN_LocalEvent(0, 8, 1), -1);
    EXPECT_EQ(EVTMAN_LocalEvent(4, -3, 1), -1);
    EXPECT_EQ(EVTMAN_GetEventFromLocal(nullptr, 0, 9), -1);
    EXPECT_EQ(EVTMAN_GetEventFromLocal(nullptr, 5, 7), -1);
    EXPECT_EQ(EVTMAN_GetRemoteEvent(-1, 0, -2), -1);
    // Out-of-range alarm indexes read as 0, not -1.
    EXPECT_EQ(EVT_GetAlarm(7), 0);
    EXPECT_EQ(EVT_GetAlarm(-1), 0);
    EXPECT_EQ(Sends(), V{});
    EXPECT_EQ(Output(), "0");

    // Remote video loss sets and clears the run-time error bit 0x20.
    EXPECT_EQ(EVTMAN_RemoteEvent(-1, 1, 0, 1), 1);
    EXPECT_EQ(dwCurrentRuntimeError & 0x20, 0x20u);
    EXPECT_EQ(EVTMAN_RemoteEvent(-1, 1, 0, 0), 1);
    EXPECT_EQ(dwCurrentRuntimeError & 0x20, 0u);
}

TEST_F(EvtmanTest, RelayTwoSharesTheSingleOutput)
{
    // The loop runs once with relay type 1 and once with inverted type 0.
    for (int type : {1, 0})
    {
        SCOPED_TRACE(type);
        ASSERT_EQ(EVTMAN_InitEvent(), 1);
        gInitVal.SER_RELAYTYPE = (uint8_t)type;
        std::string active = type ? "1" : "0", idle = type ? "0" : "1";
        EVTMAN_RemoteEvent(-1, 4, 2, 1);
        EXPECT_EQ(Output(), active);
        EVTMAN_RemoteEvent(-1, 4, 1, 1);
        EVTMAN_RemoteEvent(-1, 4, 2, 0);
        EXPECT_EQ(Output(), active) << "relay 1 still holds the output";
        EVTMAN_RemoteEvent(-1, 4, 1, 0);
        EXPECT_EQ(Output(), idle);
        // Each relay sends its own state change even when the shared output does not change level.
        // Relay 2 appears as output index 1.
        EXPECT_EQ(Sends(), (V{"10 1 1", "10 0 1", "10 1 0", "10 0 0"}));
    }
    // Relay 2's own after-time releases the output.
    ASSERT_EQ(EVTMAN_InitEvent(), 1);
    gInitVal.SER_RELAYTYPE = 1;
    // Bit 0x04 links motion to relay 2. Its duration code 1 ends the relay after a single tick.
    gInitVal.EVT_LOCALMOTION = 0x04;
    gInitVal.EVT_RELAYDURATION_2 = 1;
    Motion(1);
    Motion(0);
    EXPECT_EQ(Output(), "1");
    Ticks(1);
    EXPECT_EQ(Output(), "0");
    EXPECT_EQ(Sends(), (V{"2 0 1", "10 1 1", "2 0 0", "10 1 0"}));
}

TEST_F(EvtmanTest, OneShotEventsStartTheirAfterTimeAtOnce)
{
    gInitVal.EVT_LINECROSSING = 0x02;
    gInitVal.EVT_RELAYDURATION_1 = 1;
    gInitVal.SER_RELAYTYPE = 1;
    // Kind 7 is line crossing. Its event reads back as 0 right away, and the after-time starts on
    // the start call itself.
    EXPECT_EQ(EVTMAN_LocalEvent(7, 0, 1), 1);
    EXPECT_EQ(Output(), "1");
    EXPECT_EQ(EVTMAN_GetEventFromLocal(nullptr, 7, 0), 0) << "one-shot";
    Ticks(1);
    EXPECT_EQ(Output(), "0");
}

TEST_F(EvtmanTest, BeepAndPostTimeCountdowns)
{
    // Bit 0x01 drives the beep (alarm 0) and bit 0x08 the mail. Here the post-time countdown,
    // alarm 3, also runs.
    gInitVal.EVT_LOCALMOTION = 0x01 | 0x08;
    gInitVal.EVT_EMAILVATTACH = 1; // clip mails come from the recorder: nothing queued here
    gInitVal.EVT_BEEPDURATION = 6;
    gInitVal.EVT_POSTTIME = 4; // 20 s
    Motion(1);
    Motion(0);
    // Post-time code 4 is 20 ticks, so alarm 3 is still set after 19 ticks and cleared on the
    // 20th.
    Ticks(19);
    EXPECT_EQ(EVT_GetAlarm(3), 1);
    Ticks(1);
    EXPECT_EQ(EVT_GetAlarm(3), 0);
    EXPECT_EQ(EVTMAN_GetEventFromLocal(nullptr, 5, 3), 0);
    Ticks(100);
    EXPECT_EQ(EVT_GetAlarm(0), 1) << "beep code 6 stays on";
    // Kind 4, index 0 switches off the beep, which code 6 would otherwise keep on.
    EXPECT_EQ(EVTMAN_RemoteEvent(-1, 4, 0, 0), 1);
    EXPECT_EQ(EVT_GetAlarm(0), 0);
    EXPECT_EQ(EVTMAN_GetEventFromLocal(nullptr, 5, 0), 0);

    // A changed relay duration re-times a running countdown.
    gInitVal.EVT_LOCALMOTION = 0x02;
    gInitVal.EVT_RELAYDURATION_1 = 5; // 60 s
    gInitVal.SER_RELAYTYPE = 1;
    Motion(1);
    Motion(0);
    Ticks(2);
    EXPECT_EQ(Output(), "1");
    // Two ticks into a 60-tick countdown, the code changes to 1. After EVTMAN_UpdateEventSetup,
    // one more tick ends the relay.
    gInitVal.EVT_RELAYDURATION_1 = 1;
    EXPECT_EQ(EVTMAN_UpdateEventSetup(), 1);
    Ticks(1);
    EXPECT_EQ(Output(), "0");
}

TEST_F(EvtmanTest, EventMails)
{
    SmtpSink sink;
    ASSERT_GT(sink.port, 0);
    MailTo(sink);
    gInitVal.EVT_LOCALMOTION = 0x08;
    gInitVal.EVT_EMAILVATTACH = 0;
    Motion(1);
    // WaitMessage and Read take the message's position among those the sink has received, starting
    // at 0.
    ASSERT_TRUE(sink.WaitMessage(0));
    EXPECT_EQ(sink.Read(0, "subject"), "Event Notification - Motion");
    EXPECT_NE(sink.Read(0, "body").find(" Address : 10.0.0.5\n"), std::string::npos);
    EXPECT_EQ(sink.Read(0, "from"), "mailer@10.0.0.5");
    EXPECT_EQ(sink.Read(0, "rcpt"), "ops@example.org");
    // Motion staying on e-mails once; a settings re-evaluation e-mails again.
    EVTMAN_RemoteEvent(-1, 4, 5, 1);
    // This call re-evaluates the settings while motion is still on, which produces message 1.
    EVTMAN_UpdateEventSetup();
    ASSERT_TRUE(sink.WaitMessage(1));
    Motion(0);

    // A clip wanted while its stream is off: code 111 with the warning.
    gInitVal.EVT_EMAILVATTACH = 2;
    // With VID_USEDUAL at 0, the mail is sent anyway and carries the warning instead of a clip.
    gInitVal.VID_USEDUAL = 0;
    Motion(1);
    ASSERT_TRUE(sink.WaitMessage(2));
    EXPECT_NE(sink.Read(2, "body").find("Warning : Video clip is not attached"), std::string::npos);
    Motion(0);
    // With the stream on, the clip comes from the recorder: nothing here.
    gInitVal.VID_USEDUAL = 1;
    Motion(1);
    Motion(0);
    // Remote sensor 1 (index 0) of the built-in connection: code 21.
    gInitVal.EVT_EMAILVATTACH = 0;
    // Bit 0x08 of remote sensor 0's setting makes that sensor send mail, with the subject naming
    // RemoteSensor1.
    gInitVal.EVT_REMOTESENSOR[0] = 0x08;
    EXPECT_EQ(EVTMAN_RemoteEvent(-1, 0, 0, 1), 1);
    ASSERT_TRUE(sink.WaitMessage(3));
    EXPECT_EQ(sink.Read(3, "subject"), "Event Notification - RemoteSensor1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sink.Count(), 4);
}

TEST_F(EvtmanTest, ResendsStatesAndConnections)
{
    Motion(1);
    Sends();
    EXPECT_EQ(EVTMAN_SendAllRTSP(), 0);
    // The resend covers video loss ("1 0 0") and the current motion state ("2 0 1").
    EXPECT_EQ(Sends(), (V{"1 0 0", "2 0 1"}));
    goSystemMode = 1;
    EVTMAN_InitEvent();
    EVTMAN_SendAllRTSP();
    EXPECT_EQ(Sends(), V{}) << "unknown states are not sent";
    goSystemMode = 0;

    // The new connection has kind 3 and id 42. Later calls address it by that id.
    EXPECT_EQ(EVTMAN_NewConnect(3, 42), 1);
    EXPECT_EQ(EVTMAN_RemoteEvent(42, 2, 0, 1), 1);
    EXPECT_EQ(EVTMAN_GetRemoteEvent(42, 2, 0), 1);
    EXPECT_EQ(EVTMAN_RemoteEvent(42, 0, 1, 1), 1);
    EXPECT_EQ(EVTMAN_RemoteEvent(42, 4, 0, 1), 1);
    EXPECT_EQ(EVTMAN_RemoteEvent(42, 5, 0, 1), 1);
    EXPECT_EQ(EVTMAN_GetRemoteEvent(42, 0, 1), 1);
    // Sensor indexes must stay below EVT_SENSORS.
    EXPECT_EQ(EVTMAN_GetRemoteEvent(42, 0, EVT_SENSORS), -1) << "sensor index out of range";
    EXPECT_EQ(EVTMAN_GetRemoteEvent(42, 4, 0), -1) << "output requests are no remote events";
    EXPECT_EQ(EVTMAN_GetRemoteEvent(42, 5, 0), -1);
    EXPECT_EQ(EVTMAN_GetRemoteEvent(42, 6, 0), 0);
    EXPECT_EQ(EVTMAN_GetRemoteEvent(42, 10, 0), -1) << "unknown kind";
    EXPECT_EQ(EVTMAN_GetEventFromRemote(-1, 2, 0), 1) << "kind-3 peers contribute to queries";
    EXPECT_EQ(EVTMAN_Disconnect(42), 1);
    EXPECT_EQ(EVTMAN_GetRemoteEvent(42, 2, 0), -1);
    // A second disconnect of the same id returns -1.
    EXPECT_EQ(EVTMAN_Disconnect(42), -1);
    // After id 42 is removed, EVT_MAX_CONNECTION-1 more connections fit, and the next one is
    // refused.
    for (int i = 1; i < EVT_MAX_CONNECTION; i++)
        ASSERT_EQ(EVTMAN_NewConnect(2, 100 + i), 1);
    EXPECT_EQ(EVTMAN_NewConnect(2, 999), -1);
}

// Pictures that come back from the video interface with an event index: e-mail
// pictures become e-mails with the JPEG attached, upload pictures the last
// frame of channel 0; other indexes are not the event manager's.
TEST_F(EvtmanTest, EventPicturesGoToMailAndUpload)
{
    SmtpSink sink;
    ASSERT_GT(sink.port, 0);
    MailTo(sink);
    gInitVal.EVT_EMAILVATTACH = 5;
    const std::string mailJpeg = "\xFF\xD8\xFF\xE0 mail picture \xFF\xD9";
    const std::string uploadJpeg = "\xFF\xD8\xFF\xE0 upload picture \xFF\xD9";
    // These three indexes are ignored: one below EVT_PICTURE_INDEX, one past the range of the two
    // picture kinds, and 0. Channel 0 therefore still has no stored frame.
    for (int index : {EVT_PICTURE_INDEX - 1, EVT_PICTURE_INDEX + 2 * EVT_PICTURE_CODES, 0})
        EVTMAN_PictureDelivered(index, uploadJpeg.data(), (int)uploadJpeg.size());
    int seq = -1;
    unsigned char *out = nullptr;
    EXPECT_EQ(EVTMAN_LastFrameGet(0, &out, &seq), -1) << "not an event picture's index";

    // Code 11 sent as a mail picture produces a motion mail with the JPEG attached as a .jpg file.
    EVTMAN_PictureDelivered(EVT_PictureIndex(EVT_PICTURE_MAIL, 11), mailJpeg.data(), (int)mailJpeg.size());
    ASSERT_TRUE(sink.WaitMessage(0));
    EXPECT_EQ(sink.Read(0, "subject"), "Event Notification - Motion");
    EXPECT_EQ(sink.Read(0, "attach.bin"), mailJpeg);
    std::string name = sink.Read(0, "attach.name");
    EXPECT_EQ(name.substr(name.size() - 4), ".jpg") << name;

    // An upload picture with the same code becomes channel 0's last frame.
    EVTMAN_PictureDelivered(EVT_PictureIndex(EVT_PICTURE_UPLOAD, 11), uploadJpeg.data(), (int)uploadJpeg.size());
    int n = EVTMAN_LastFrameGet(0, &out, &seq);
    ASSERT_EQ(n, (int)uploadJpeg.size());
    EXPECT_EQ(std::string((const char *)out, n), uploadJpeg);
    // LastFrameGet hands back a heap copy that the caller releases with free.
    std::free(out);
}

TEST_F(EvtmanTest, LastFrameStore)
{
    int seq = -1;
    unsigned char *out = nullptr;
    // seq is in/out. A read returns the frame only when its sequence differs from the one passed
    // in, otherwise -1.
    EXPECT_EQ(EVTMAN_LastFrameGet(0, &out, &seq), -1);
    const unsigned char a[3] = {1, 2, 3};
    EVTMAN_LastFrameUpdate(0, a, 3);
    int n = EVTMAN_LastFrameGet(0, &out, &seq);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::memcmp(out, a, 3), 0);
    std::free(out);
    EXPECT_EQ(EVTMAN_LastFrameGet(0, &out, &seq), -1) << "same sequence";
    // Channels 9 and 7 fall outside the store: reads return -1 and updates are dropped.
    EXPECT_EQ(EVTMAN_LastFrameGet(9, &out, &seq), -1);
    EVTMAN_LastFrameUpdate(7, a, 3); // ignored
    std::vector<unsigned char> big(5000, 0x42);
    int s2 = seq;
    for (int i = 0; i < 10000; i++)
        EVTMAN_LastFrameUpdate(1, big.data(), (int)big.size());
    // Setting s2 to -1 makes sure the read is not refused for having the same sequence. After
    // 10000 updates the sequence has wrapped to 0.
    s2 = -1;
    ASSERT_EQ(EVTMAN_LastFrameGet(1, &out, &s2), 5000);
    EXPECT_EQ(s2, 0) << "after 9999 comes 0";
    std::free(out);
}
