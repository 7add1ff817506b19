// Event manager (EVTMAN_*).
#include "evtman.h"

#include "email_notify.h"
#include "event_record.h"
#include "evt_external.h"
#include "evt_settings.h"
#include "initval.h"
#include "qx_log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace
{
// One lock serialises every entry point: the main control thread, the web and
// ONVIF request threads and the settings applier all call in.
std::recursive_mutex gEvtLock;
using Guard = std::lock_guard<std::recursive_mutex>;
// All event and action state, guarded by gEvtLock. action_timer[b] is 0 when action b is idle, -1
// while a present event holds it, and above 0 for a countdown that EVTMAN_Tick lowers by one per
// call; action_state[b] is whether the action runs.
EVENT_STATE gEvt;

// Guards the per-channel arrays below separately from gEvtLock, since picture frames arrive
// through EVTMAN_LastFrameUpdate without the event lock.
std::mutex semaLastFrame;
// Buffer per channel, owned here, grown and never shrunk; anLastFrameAlloc is its capacity,
// anLastFrameSize the bytes of the newest frame, and anLastFrameSequence a counter 0-9999 that
// readers compare to tell a new frame from one already fetched.
unsigned char *paoLastFrame[EVT_LASTFRAME_CHANNELS];
int anLastFrameAlloc[EVT_LASTFRAME_CHANNELS];
int anLastFrameSize[EVT_LASTFRAME_CHANNELS];
int anLastFrameSequence[EVT_LASTFRAME_CHANNELS];

bool InRange(int index, int count)
{
    return index >= 0 && index < count;
}

// ---- the single alarm output ----------------------------------------------
// Both relay actions drive the one alarm output of the board: it is at its
// active level while either relay action is on and idle when both are off.
int ActiveLevel()
{
    // Any nonzero SER_RELAYTYPE makes 1 the active level; otherwise 0 is active and 1 idle.
    return gInitVal.SER_RELAYTYPE != 0 ? 1 : 0;
}

void DriveAlarmOutput()
{
    // Only state 1 counts as on. Example: relay 1 on, relay 2 off, SER_RELAYTYPE 0 drives the
    // output to 0; with both off it is driven to 1.
    bool on = gEvt.action_state[1] == 1 || gEvt.action_state[2] == 1;
    int active = ActiveLevel();
    QX_ETC_INFO_Set_Alarm(0, on ? active : !active);
}

// b is 1 or 2 and is reported to stream control as kind 10 with index b - 1, so relay 1 is index
// 0; the timer is left to the caller.
void RelayOn(int b)
{
    gEvt.action_state[b] = 1;
    DriveAlarmOutput();
    RTSPMAN_SendEvent(10, (unsigned)(b - 1), 1);
}

// Clears the timer too, so a relay switched off here is idle rather than counting down.
void RelayOff(int b)
{
    gEvt.action_timer[b] = 0;
    gEvt.action_state[b] = 0;
    DriveAlarmOutput();
    RTSPMAN_SendEvent(10, (unsigned)(b - 1), 0);
}

// Ends action b at once (timer and state 0; relays also drive and report).
void EndAction(int b)
{
    if (b == 1 || b == 2)
        RelayOff(b);
    else
    {
        gEvt.action_timer[b] = 0;
        gEvt.action_state[b] = 0;
    }
}

// ---- durations --------------------------------------------------------------
enum class After
{
    End,
    Seconds,
    Hold,
    NoChange
};

// Maps action b's duration setting to what happens when its event goes away: code 0 ends it now,
// codes 1-5 pick seconds from its table, 6 holds the beep and relays on, anything else leaves the
// timer. Example: EVT_RELAYDURATION_1 = 3 gives relay[3] = 10, so relay 1 counts down 10 ticks;
// EVT_POSTTIME = 4 gives 20.
After Duration(int b, int *seconds)
{
    static const int beep[] = {0, 1, 5, 10, 30, 60};
    static const int relay[] = {0, 1, 5, 10, 30, 60};
    static const int post[] = {0, 1, 5, 10, 20, 30};
    const int *table;
    int code;
    switch (b)
    {
    case 0:
        table = beep;
        code = gInitVal.EVT_BEEPDURATION;
        // The beep's hold is decided before the shared tests; for actions above 2, code 6 falls
        // through to NoChange.
        if (code == 6)
            return After::Hold;
        break;
    case 1:
        table = relay;
        code = gInitVal.EVT_RELAYDURATION_1;
        break;
    case 2:
        table = relay;
        code = gInitVal.EVT_RELAYDURATION_2;
        break;
    default:
        table = post;
        code = gInitVal.EVT_POSTTIME;
        break;
    }
    if (code == 0)
        return After::End;
    if (code >= 1 && code <= 5)
    {
        *seconds = table[code];
        return After::Seconds;
    }
    if (code == 6 && (b == 1 || b == 2))
        return After::Hold;
    return After::NoChange;
}

// ---- event pictures -------------------------------------------------------------
// Pictures for e-mail and for upload are asked of the video interface by one
// worker thread: taking them lasts up to frames x (interval + 2 s), which the
// evaluation (the control thread, under the event lock) does not wait for. The
// pictures come back with an index that names their purpose and event code.
constexpr int kPictureJobs = 4; // waiting requests; more are refused
constexpr int kPictureStream = 0; // the primary stream's picture
constexpr int kPictureMaxFrames = 16;
constexpr int kPictureMaxIntervalMs = 10000;

struct PictureJob
{
    int purpose; // EVT_PICTURE_MAIL or EVT_PICTURE_UPLOAD
    int code;    // event code (0-999)
    int frames;
    int interval_ms;
};
std::mutex gPictureLock;
std::condition_variable gPictureCond;
std::deque<PictureJob> gPictureJobs;
bool gPictureWorker = false;

// Runs forever on its detached thread and takes one job at a time, so snapshots never overlap; it
// leaves the lock before the snapshot call so new requests can queue meanwhile. The pictures
// arrive later through EVTMAN_PictureDelivered under the index built here.
[[noreturn]] void PictureWorker()
{
    for (;;)
    {
        PictureJob job;
        {
            std::unique_lock lk(gPictureLock);
            gPictureCond.wait(lk, [] { return !gPictureJobs.empty(); });
            job = gPictureJobs.front();
            gPictureJobs.pop_front();
        }
        int index = EVT_PictureIndex(job.purpose, job.code);
        if (QX_VIO_SnapShot(index, job.frames, kPictureStream, job.interval_ms) != QX_VIO_OK)
            LOG_WARN("event %d: %s pictures not (all) taken", job.code,
                     job.purpose == EVT_PICTURE_MAIL ? "e-mail" : "upload");
    }
}

// Queues a picture request: frames (1-16) and interval in seconds as the
// settings hold them. False when the queue is full.
bool RequestPictures(int purpose, int code, int frames, int interval_s)
{
    // Example: frames 20 and interval 15 s become 16 frames at 10000 ms; frames 0 becomes 1 frame;
    // a negative interval becomes 0 ms.
    PictureJob job{purpose, code, std::clamp(frames, 1, kPictureMaxFrames),
                   std::clamp(interval_s * 1000, 0, kPictureMaxIntervalMs)};
    std::lock_guard lk(gPictureLock);
    if (gPictureJobs.size() >= kPictureJobs)
    {
        LOG_WARN("event %d: picture requests full, none taken", code);
        return false;
    }
    // The worker is started by the first accepted request, under gPictureLock, so only one is
    // created.
    if (!gPictureWorker)
    {
        std::thread t(PictureWorker);
        pthread_setname_np(t.native_handle(), "EventPictures");
        t.detach();
        gPictureWorker = true;
    }
    gPictureJobs.push_back(job);
    gPictureCond.notify_one();
    return true;
}

// ---- evaluation ---------------------------------------------------------------
bool StreamOn(int vattach)
{
    // vattach 2 selects VID_USEDUAL, 3 VID_USETRIPLE1 and any other value VID_USETRIPLE2; callers
    // pass only 2-4.
    uint8_t on = vattach == 2 ? gInitVal.VID_USEDUAL : vattach == 3 ? gInitVal.VID_USETRIPLE1 : gInitVal.VID_USETRIPLE2;
    return on != 0;
}

// Acts only when bit 0x08 of the event's action byte is set; EVT_EMAILVATTACH chooses how the mail
// goes out.
void Email(int byte, int code)
{
    if (!(byte & 0x08))
        return;
    int vattach = gInitVal.EVT_EMAILVATTACH;
    switch (vattach)
    {
    case 0:
        EventRecEmailSendWithoutVideo(code);
        break;
    case 2:
    case 3:
    case 4:
        // With the selected stream off the mail goes without video under code + 100, so motion 11
        // becomes 111; with it on nothing is sent here.
        if (!StreamOn(vattach))
            EventRecEmailSendWithoutVideo(code + 100);
        break;
    case 5:
        // The pictures are mailed by EVTMAN_PictureDelivered when they arrive; the code is
        // recorded only when the queue took the request. Values 1 and above 5 send nothing from
        // here.
        if (RequestPictures(EVT_PICTURE_MAIL, code, gInitVal.EVT_EMAILJPEGFRAME, gInitVal.EVT_EMAILJPEGINTERVAL))
            gEvt.snapshot_mail_code = code;
        break;
    default:
        break;
    }
}

// The evaluation after every event change; setup: the re-evaluation after the
// event page changed (no change flags, running countdowns re-timed).
int ActionChange(bool setup)
{
    // mask collects the action bits of every event present now; upload becomes the code of the
    // first starting event whose byte has bit 0x40.
    int mask = 0;
    int upload = 0;
    // Change flags: 0x10 video loss, 0x20 motion, 0x40 audio detection began since the last normal
    // pass.
    int flags = goEventChangeStateForEVTman;
    // A present event holds its actions, but mail and the upload code follow only when starts is
    // true, so a lasting event mails once.
    auto event = [&](int byte, int code, bool starts) {
        mask |= byte;
        if (!starts)
            return;
        Email(byte, code);
        if (!upload && (byte & 0x40))
            upload = code;
    };
    if (gEvt.video_loss == 1)
        event(gInitVal.EVT_LOCALLOSS, 10, setup || (flags & 0x10));
    if (gEvt.motion == 1)
        event(gInitVal.EVT_LOCALMOTION, 11, setup || (flags & 0x20));
    // Disconnect and the one-shots below are cleared as they are read: they hold their actions for
    // this pass only, and the next pass sees them gone and starts their countdowns.
    if (gEvt.disconnect == 1)
    {
        gEvt.disconnect = 0;
        event(gInitVal.EVT_DISCONNECT, 12, true);
    }
    if (gEvt.audio_detection == 1)
        event(gInitVal.EVT_LOCALAUDIODETECTION, 13, setup || (flags & 0x40));
    struct OneShot
    {
        int *value;
        uint8_t actions;
        int code;
    } oneshots[] = {{&gEvt.line_crossing, gInitVal.EVT_LINECROSSING, 14},
                    {&gEvt.intrusion, gInitVal.EVT_INTRUSION, 15},
                    {&gEvt.tampering, gInitVal.EVT_TAMPERING, 16}};
    for (auto &o : oneshots)
        if (*o.value == 1)
        {
            *o.value = 0;
            event(o.actions, o.code, true);
        }
    // Only slots up to last_connection of kinds 1 and 2 contribute; freed slots have kind -1.
    for (int c = 0; c <= gEvt.last_connection && c < EVT_MAX_CONNECTION; c++)
    {
        EVENT_CONNECTION &con = gEvt.connection[c];
        if (con.kind != 1 && con.kind != 2)
            continue;
        // Sensor i (0-7) of a peer reports code 21 + i, the code whose mail
        // text names "RemoteSensor<i + 1>".
        for (int i = 0; i < EVT_SENSORS; i++)
            if (con.sensor[i] == 1)
                event(RemoteSensorActions(i), 21 + i, true);
        if (con.video_loss == 1)
            event(gInitVal.EVT_REMOTELOSS, 30, true);
        if (con.motion == 1)
            event(gInitVal.EVT_REMOTEMOTION, 31, true);
        if (con.audio_detection == 1)
            event(gInitVal.EVT_REMOTEAUDIODETECTION, 33, true);
        // A peer's output request holds action b directly, with no mail or upload.
        for (int b = 0; b < EVT_ACTIONS; b++)
            if (con.output_request[b] == 1)
                mask |= 1 << b;
    }
    // A normal pass consumes the flags; a setup pass leaves them for the next one.
    if (!setup)
        goEventChangeStateForEVTman = 0;

    for (int b = 0; b < EVT_ACTIONS; b++)
    {
        int &timer = gEvt.action_timer[b];
        bool held = mask & (1 << b);
        // Held and idle: the action starts. Actions 4 and 5 are never started here, so their timer
        // stays 0.
        if (held && timer == 0)
        {
            if (b == 4 || b == 5)
                continue;
            timer = -1;
            switch (b)
            {
            case 0:
                gEvt.action_state[0] = 1;
                break;
            case 1:
            case 2:
                RelayOn(b);
                break;
            case 3:
                // In a setup pass action 3 starts only when EVT_EMAILVATTACH is 1, or 2-4 with the
                // selected stream on.
                if (!setup)
                    gEvt.action_state[3] = 1;
                else
                {
                    int v = gInitVal.EVT_EMAILVATTACH;
                    if (v == 1 || ((v == 2 || v == 3 || v == 4) && StreamOn(v)))
                        gEvt.action_state[3] = 1;
                }
                break;
            case 6:
                // With EVT_GDUPLOADVIDEO 4 pictures are queued under the upload code; when no
                // starting event had bit 0x40 they go under code 0 and the previous upload_code
                // stays. Action 6 runs either way.
                if (gInitVal.EVT_GDUPLOADVIDEO == 4 &&
                    RequestPictures(EVT_PICTURE_UPLOAD, upload, gInitVal.EVT_GDJPEGFRAME, gInitVal.EVT_GDJPEGINTERVAL))
                {
                    if (upload)
                        gEvt.upload_code = upload;
                    else
                        LOG_INFO("nEventGDA %d pre %d", 0, gEvt.upload_code);
                }
                gEvt.action_state[6] = 1;
                break;
            }
        }
        else if (held && timer > 0)
            timer = -1;
        else if (!held && (timer == -1 || (setup && timer > 0)))
        {
            int seconds = 0;
            switch (Duration(b, &seconds))
            {
            case After::End:
                EndAction(b);
                break;
            case After::Seconds:
                timer = seconds;
                break;
            case After::Hold:
                // Hold keeps a held timer at -1; in setup it also turns a running countdown into a
                // hold.
                if (setup)
                    timer = -1;
                break;
            case After::NoChange:
                break;
            }
        }
    }
    return 1;
}

// First live slot up to last_connection with that id wins. Slot 0 starts with system_id -1, so
// asking for -1 finds it.
int FindConnection(int system_id)
{
    for (int c = 0; c <= gEvt.last_connection && c < EVT_MAX_CONNECTION; c++)
        if (gEvt.connection[c].kind != -1 && gEvt.connection[c].system_id == system_id)
            return c;
    return -1;
}

// Index range of a per-index event kind; 0 for kinds without an index.
int IndexCount(int kind)
{
    switch (kind)
    {
    case 0:
        return EVT_SENSORS;
    case 4:
    case 5:
        return EVT_ACTIONS;
    default:
        return 0;
    }
}

// True for kinds without an index; otherwise the index must lie within IndexCount.
bool IndexOk(int kind, int index)
{
    int n = IndexCount(kind);
    if (n == 0 || InRange(index, n))
        return true;
    LOG_ERR("event index %d out of range for kind %d", index, kind);
    return false;
}

void ThermalHook(int state)
{
    VIOSendThermalEvent(state);
}
} // namespace

// Resets all event state and registers 2 × EVT_PICTURE_CODES picture indices, so pictures of both
// purposes reach EVTMAN_PictureDelivered.
int EVTMAN_InitEvent(void)
{
    Guard g(gEvtLock);
    if (goSystemMode == 0)
        QX_ERM_Initialization(4000000);
    QX_VIO_RegistSnapShotRange(EVT_PICTURE_INDEX, 2 * EVT_PICTURE_CODES, EVTMAN_PictureDelivered);
    std::memset(&gEvt, 0, sizeof gEvt);
    // In system mode 1 video loss and motion start at -1, which EVTMAN_SendAllRTSP treats as
    // unknown and does not report until an event sets them.
    int start = goSystemMode == 1 ? -1 : 0;
    gEvt.video_loss = start;
    gEvt.motion = start;
    for (int &r : gEvt.local_output_request)
        r = -1;
    // Every slot is marked free, then slot 0 is taken as kind 1 with no system id, so
    // last_connection begins at 0.
    for (auto &c : gEvt.connection)
    {
        c.kind = -1;
        c.system_id = -1;
    }
    gEvt.connection[0].kind = 1;
    gEvt.connection[0].system_id = -1;
    gEvt.last_connection = 0;
    return 1;
}

int EVTMAN_LocalEvent(int kind, int number, int value)
{
    Guard g(gEvtLock);
    // Only kinds 0 and 4 carry a number; it is checked before anything is reported.
    if ((kind == 0 && !InRange(number, EVT_SENSORS)) || (kind == 4 && !InRange(number, EVT_ACTIONS)))
    {
        LOG_ERR("local event %d: number %d out of range", kind, number);
        return -1;
    }
    // Reported before any state changes, for every kind, including kinds not stored below.
    RTSPMAN_SendEvent(kind, (unsigned)number, (unsigned)value);
    switch (kind)
    {
    case 0:
        gEvt.local_sensor[number] = value;
        break;
    case 1:
        gEvt.video_loss = value;
        break;
    case 2:
        gEvt.motion = value;
        break;
    case 3:
        gEvt.disconnect = value;
        break;
    case 4:
        LOG_INFO("num %d", number);
        gEvt.local_output_request[number] = value;
        break;
    case 6:
        gEvt.audio_detection = value;
        break;
    case 7:
        gEvt.line_crossing = value;
        break;
    case 8:
        gEvt.intrusion = value;
        break;
    case 9:
        gEvt.tampering = value;
        break;
    default:
        break;
    }
    ActionChange(false);
    // One-shot kinds get a second pass: the first consumes the event and starts its actions, the
    // second sees it gone and starts their countdowns, where otherwise they would stay held until
    // the next evaluation.
    if (kind == 7 || kind == 8 || kind == 9)
        ActionChange(false);
    return 1;
}

int EVTMAN_RemoteEvent(int system_id, int kind, int index, int value)
{
    Guard g(gEvtLock);
    int c = FindConnection(system_id);
    if (c < 0)
    {
        LOG_ERR("%d > %d", gEvt.last_connection + 1, gEvt.last_connection);
        return -1;
    }
    if (!IndexOk(kind, index))
        return -1;
    EVENT_CONNECTION &con = gEvt.connection[c];
    switch (kind)
    {
    case 0:
        con.sensor[index] = value;
        break;
    case 1:
        con.video_loss = value;
        // Bit 0x20 of dwCurrentRuntimeError follows the last video-loss value reported by any
        // peer.
        if (value != 0)
            dwCurrentRuntimeError |= 0x20;
        else
            dwCurrentRuntimeError &= ~0x20u;
        break;
    case 2:
        con.motion = value;
        break;
    case 3:
        con.value3 = value;
        break;
    case 4:
        con.output_request[index] = value;
        break;
    case 5:
        con.value5[index] = value;
        break;
    case 6:
        con.audio_detection = value;
        break;
    default:
        break;
    }
    // Switching off action index cancels that request from every peer, so no other peer keeps
    // holding it; the beep and relays stop at once.
    bool switch_off = kind == 4 && value == 0;
    if (switch_off)
    {
        for (int i = 0; i <= gEvt.last_connection && i < EVT_MAX_CONNECTION; i++)
            if (gEvt.connection[i].output_request[index] == 1)
                gEvt.connection[i].output_request[index] = 0;
        if (index == 0)
        {
            gEvt.action_state[0] = 0;
            gEvt.action_timer[0] = 0;
        }
        else if (index == 1 || index == 2)
            RelayOff(index);
    }
    // Peers of other kinds only store values, without an evaluation.
    if (con.kind == 1 || con.kind == 2)
    {
        ActionChange(false);
        // A released action that the pass put on a countdown is ended instead, so a remote
        // switch-off never lingers. Example: action 3 released with EVT_POSTTIME 2 gets timer 5,
        // then ends here.
        if (switch_off && gEvt.action_timer[index] > 0)
            EndAction(index);
    }
    return 1;
}

int EVTMAN_Tick(void)
{
    Guard g(gEvtLock);
    // Lowers each countdown by one; the action ends on the call that reaches 0, so timer 2 ends on
    // the second call. Held and idle timers are left.
    for (int b = 0; b < EVT_ACTIONS; b++)
    {
        int &timer = gEvt.action_timer[b];
        if (timer <= 0)
            continue;
        if (--timer > 0)
            continue;
        switch (b)
        {
        case 0:
        case 3:
        case 6:
            gEvt.action_state[b] = 0;
            break;
        case 1:
        case 2:
            RelayOff(b);
            break;
        // For actions 4 and 5 only the timer reaches 0.
        default:
            break;
        }
    }
    return 1;
}

int EVTMAN_UpdateEventSetup(void)
{
    Guard g(gEvtLock);
    // In system mode 0 the timers of actions 3, 4 and 6 are zeroed first, so the setup pass
    // decides them afresh from the present events.
    if (goSystemMode == 0)
        gEvt.action_timer[3] = gEvt.action_timer[4] = gEvt.action_timer[6] = 0;
    return ActionChange(true);
}

int EVTMAN_UpdateVideoSetup(void)
{
    Guard g(gEvtLock);
    // Only acts when one of those timers is nonzero; the normal pass then decides those actions
    // afresh.
    if (goSystemMode == 0 && (gEvt.action_timer[3] || gEvt.action_timer[4] || gEvt.action_timer[6]))
    {
        gEvt.action_timer[3] = gEvt.action_timer[4] = gEvt.action_timer[6] = 0;
        LOG_INFO("");
        ActionChange(false);
    }
    return 0;
}

// These return 1 and touch no state.
int EVTMAN_UpdateDisplaySetup(void)
{
    return 1;
}

int EVTMAN_StateUpdate(void)
{
    return 1;
}

int EVTMAN_PutData(void)
{
    return 1;
}

int EVTMAN_SendAll(void)
{
    return 1;
}

int EVTMAN_SendAllRTSP(void)
{
    Guard g(gEvtLock);
    // Values of -1 are unknown and not reported.
    if (gEvt.video_loss != -1)
        RTSPMAN_SendEvent(1, 0, (unsigned)gEvt.video_loss);
    if (gEvt.motion != -1)
        RTSPMAN_SendEvent(2, 0, (unsigned)gEvt.motion);
    return 0;
}

int EVTMAN_NewConnect(int kind, int system_id)
{
    Guard g(gEvtLock);
    // Takes the lowest free slot without looking up system_id, so a repeated id takes a second
    // slot and FindConnection returns the lower one; -1 once all EVT_MAX_CONNECTION slots are
    // taken.
    for (int c = 0; c < EVT_MAX_CONNECTION; c++)
    {
        EVENT_CONNECTION &con = gEvt.connection[c];
        if (con.kind != -1)
            continue;
        con.kind = kind;
        con.system_id = system_id;
        // A new peer's sensors, motion, value3 and requests start unknown (-1), its video loss and
        // audio detection 0.
        for (int &v : con.sensor)
            v = -1;
        con.motion = -1;
        con.value3 = -1;
        for (int &v : con.output_request)
            v = -1;
        for (int &v : con.value5)
            v = -1;
        con.video_loss = 0;
        con.audio_detection = 0;
        if (c > gEvt.last_connection)
            gEvt.last_connection = c;
        if ((goSystemMode == 1 || goSystemMode == 2) && kind == 1 &&
            gInitVal.DIS_DISCONNECTSCREEN == 1)
        {
            QX_VIO_OutputStop(0);
            QX_VIO_OutputStart(0);
        }
        return 1;
    }
    std::printf("EVTMAN_NewConnect :: Max connect limit\n");
    return -1;
}

int EVTMAN_NewSystemID(int system_id)
{
    Guard g(gEvtLock);
    // Accepts any id unless DIS_SITEVIEW is 1; then only ids already connected.
    if (gInitVal.DIS_SITEVIEW != 1 || FindConnection(system_id) >= 0)
        return 1;
    return -1;
}

int EVTMAN_Disconnect(int system_id)
{
    Guard g(gEvtLock);
    std::printf("EVTMAN_Disconnect start\n");
    int c = FindConnection(system_id);
    if (c < 0)
        return -1;
    EVENT_CONNECTION &con = gEvt.connection[c];
    // Only losing a kind-1 connection raises the disconnect event (code 12) and clears the peer
    // video-loss bit.
    if (con.kind == 1)
    {
        dwCurrentRuntimeError &= ~0x20u;
        gEvt.disconnect = 1;
    }
    con.kind = -1;
    con.system_id = -1;
    // last_connection drops only when the freed slot was the highest; free slots below it stay in
    // range and are skipped by kind.
    if (c == gEvt.last_connection && gEvt.last_connection > 0)
        gEvt.last_connection--;
    LOG_INFO("EVTMAN_Disconnect %d slot %d", system_id, c);
    // Two passes as in EVTMAN_LocalEvent: the first consumes the disconnect and drops the freed
    // slot's requests from the mask, the second starts countdowns of the actions this released.
    ActionChange(false);
    ActionChange(false);
    std::printf("EVTMAN_Disconnect done\n");
    return 1;
}

namespace
{
// Indexed kinds out of range and unknown kinds give -1.
int LocalValue(int kind, int index)
{
    switch (kind)
    {
    case 0:
        return InRange(index, EVT_SENSORS) ? gEvt.local_sensor[index] : -1;
    case 1:
        return gEvt.video_loss;
    case 2:
        return gEvt.motion;
    case 3:
        return gEvt.disconnect;
    case 4:
        return InRange(index, EVT_ACTIONS) ? gEvt.local_output_request[index] : -1;
    case 5:
        return InRange(index, EVT_ACTIONS) ? gEvt.action_state[index] : -1;
    case 6:
        return gEvt.audio_detection;
    case 7:
        return gEvt.line_crossing;
    case 8:
        return gEvt.intrusion;
    case 9:
        return gEvt.tampering;
    default:
        return -1;
    }
}

// A connection's value by remote kind; fallback for kinds it does not hold.
int ConnectionValue(const EVENT_CONNECTION &con, int kind, int index, int fallback)
{
    switch (kind)
    {
    case 0:
        return InRange(index, EVT_SENSORS) ? con.sensor[index] : -1;
    case 1:
        return con.video_loss;
    case 2:
        return con.motion;
    case 4:
        return InRange(index, EVT_ACTIONS) ? con.output_request[index] : -1;
    case 5:
        return InRange(index, EVT_ACTIONS) ? con.value5[index] : -1;
    case 6:
        return con.audio_detection;
    default:
        return fallback;
    }
}
} // namespace

int EVTMAN_GetRemoteEvent(int system_id, int kind, int index)
{
    Guard g(gEvtLock);
    int c = FindConnection(system_id);
    if (c < 0)
        return -1;
    // A peer reports sensors, video loss, motion and audio detection; its
    // output requests are not remote events.
    if (kind == 4 || kind == 5)
        return -1;
    // Kind 3 falls to the fallback -1.
    return ConnectionValue(gEvt.connection[c], kind, index, -1);
}

// Only whether connection is null is used: null gives local values, otherwise the first kind-1
// slot's values, with 0 for kinds a connection does not hold; -1 when no such slot exists.
int EVTMAN_GetEventFromLocal(const void *connection, int kind, int index)
{
    Guard g(gEvtLock);
    if (!connection)
        return LocalValue(kind, index);
    for (int c = 0; c <= gEvt.last_connection && c < EVT_MAX_CONNECTION; c++)
        if (gEvt.connection[c].kind == 1)
            return ConnectionValue(gEvt.connection[c], kind, index, 0);
    return -1;
}

int EVTMAN_GetEventFromRemote(int system_id, int kind, int index)
{
    Guard g(gEvtLock);
    int c = FindConnection(system_id);
    if (c < 0)
        return -1;
    switch (gEvt.connection[c].kind)
    {
    // Kind-1 peer: 1 when the local value is 1 for kinds 0-2 or 5-9, or any kind-3 peer reports 1;
    // otherwise 0.
    case 1: {
        int v = -1;
        if (kind == 0 || kind == 1 || kind == 2 || kind == 5 || kind == 6 || kind == 7 || kind == 8 || kind == 9)
            v = LocalValue(kind, index);
        if (v == 1)
            return 1;
        for (int i = 0; i <= gEvt.last_connection && i < EVT_MAX_CONNECTION; i++)
            if (gEvt.connection[i].kind == 3 && ConnectionValue(gEvt.connection[i], kind, index, 0) == 1)
                return 1;
        return 0;
    }
    case 2: {
        // Kind-2 peer: the local value for kinds 0-9, 0 for others.
        int v = LocalValue(kind, index);
        return (kind >= 0 && kind <= 9) ? v : 0;
    }
    case 3:
        // Kind-3 peer: values of the first kind-1 peer with a system id, which skips slot 0 as
        // EVTMAN_InitEvent sets it; -1 when none.
        for (int i = 0; i <= gEvt.last_connection && i < EVT_MAX_CONNECTION; i++)
            if (gEvt.connection[i].kind == 1 && gEvt.connection[i].system_id != -1)
                return ConnectionValue(gEvt.connection[i], kind, index, 0);
        return -1;
    default:
        return -1;
    }
}

int EVT_GetAlarm(int action)
{
    Guard g(gEvtLock);
    if (!InRange(action, EVT_ACTIONS))
        return 0;
    // 1 while the action is held or counting down.
    return gEvt.action_timer[action] != 0 ? 1 : 0;
}

int EVT_PictureIndex(int purpose, int code)
{
    // purpose picks a block of EVT_PICTURE_CODES indices and code the place in it: purpose 1, code
    // 14 gives EVT_PICTURE_INDEX + EVT_PICTURE_CODES + 14.
    return EVT_PICTURE_INDEX + purpose * EVT_PICTURE_CODES + code;
}

int EVTMAN_PictureDelivered(int index, const char *jpeg, int size)
{
    // Reverses EVT_PictureIndex: n / EVT_PICTURE_CODES is the purpose, n % EVT_PICTURE_CODES the
    // code. Mail pictures are mailed under their code; any other purpose becomes the newest frame
    // of channel 0. Runs without gEvtLock and returns 0 on every path.
    int n = index - EVT_PICTURE_INDEX;
    if (n < 0 || n >= 2 * EVT_PICTURE_CODES || !jpeg || size <= 0)
        return 0;
    int code = n % EVT_PICTURE_CODES;
    if (n / EVT_PICTURE_CODES == EVT_PICTURE_MAIL)
        EventRecEmailSendWithJPEG(code, reinterpret_cast<const unsigned char *>(jpeg), size);
    else
        EVTMAN_LastFrameUpdate(0, reinterpret_cast<const unsigned char *>(jpeg), size);
    return 0;
}

int EVTMAN_LastFrameInit(void)
{
    return 0;
}

int EVTMAN_LastFrameUpdate(int channel, const unsigned char *data, int length)
{
    if (!InRange(channel, EVT_LASTFRAME_CHANNELS) || !data || length < 0)
        return 0;
    std::lock_guard<std::mutex> g(semaLastFrame);
    // The buffer is reused while large enough and grows with 1024 spare bytes: a 50,000-byte frame
    // allocates 51,024, a later 51,000-byte frame reuses it, 52,000 reallocates to 53,024. On
    // malloc failure the old buffer is already freed and the channel is left empty.
    if (!paoLastFrame[channel] || anLastFrameAlloc[channel] < length)
    {
        std::free(paoLastFrame[channel]);
        paoLastFrame[channel] = static_cast<unsigned char *>(std::malloc((size_t)length + 1024));
        if (!paoLastFrame[channel])
        {
            std::printf("EVTMAN_LastFrameUpdate :: malloc failed\n");
            anLastFrameAlloc[channel] = 0;
            anLastFrameSize[channel] = 0;
            return 0;
        }
        anLastFrameAlloc[channel] = length + 1024;
    }
    std::memcpy(paoLastFrame[channel], data, (size_t)length);
    anLastFrameSize[channel] = length;
    // Wraps from 9999 to 0.
    anLastFrameSequence[channel] = (anLastFrameSequence[channel] + 1) % 10000;
    return 0;
}

int EVTMAN_LastFrameGet(int channel, unsigned char **out, int *sequence)
{
    if (!InRange(channel, EVT_LASTFRAME_CHANNELS))
        return -1;
    std::lock_guard<std::mutex> g(semaLastFrame);
    // sequence holds the caller's last seen value and must point to an int; no frame, a
    // zero-length frame or an unchanged sequence gives -1. Otherwise the caller owns a malloc'd
    // copy to free, gets the new sequence, and the size is returned.
    if (!paoLastFrame[channel] || anLastFrameSize[channel] <= 0 || anLastFrameSequence[channel] == *sequence)
        return -1;
    auto *copy = static_cast<unsigned char *>(std::malloc((size_t)anLastFrameSize[channel]));
    if (!copy)
        return -1;
    std::memcpy(copy, paoLastFrame[channel], (size_t)anLastFrameSize[channel]);
    *out = copy;
    *sequence = anLastFrameSequence[channel];
    return anLastFrameSize[channel];
}

int VIOSendThermalEvent(int state)
{
    LOG_INFO("VIOSendThermalEvent %d", state);
    // Posts the state as a MSGTYPE_MOT message on the ItM queue, value 1 for any nonzero state; a
    // send result of 0 or less is only logged.
    ITM_MSG msg{};
    msg.mtype = 1;
    msg.type = MSGTYPE_MOT;
    msg.value = state != 0 ? 1 : 0;
    if (MsgQ_send(MsgQ_id_ItM, &msg) <= 0)
        LOG_ERR("VIOSendThermalEvent : MsgQ_send error");
    return 0;
}

int init_event_callback(void)
{
    // Registers ThermalHook, so thermal events reach VIOSendThermalEvent.
    return QX_THERMAL_RegisterEventCallback(ThermalHook);
}
