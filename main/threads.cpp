/*
 * The input thread reads the keypad once and then polls the clock every 100 ms, and the board
 * callback turns sensor, key, video-loss and link events into (type, value) messages on the ItM
 * queue. The main control thread receives each message and MCT_Dispatch applies it to the shared
 * system state. Each change of second yields an RTC message, which drives the module ticks, the
 * hourly DST check and the five-step reset-button countdown. The callback drops every event until
 * the input thread has set bICTRunning. Each data thread fetches encoded frames of one channel
 * while either encoder runs and passes them to RTSP sending unless goSystemMode is 1.
 */
#include "threads.h"

#include "core_calls.h"
#include "msgq.h"
#include "system_state.h"
#include "video_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>


namespace
{
// -1 means no countdown. A key value of 1 sets 5, and each RTC message counts down, so the reset
// runs on the fifth RTC message after the press unless a key message with any other value sets it
// back to -1 first.
int g_reset_countdown = -1; // main control thread only
// Starts at 0, so the first RTC message in any hour other than 0 runs the DST check and the mode
// change at once.
int g_last_hour = 0;

void post(uint16_t type, uint16_t value)
{
    // A failed post is only logged, and the message is lost.
    if (MsgQ_post_itm(type, value) < 0)
        std::printf("IOTmainThreadFunction : MsgQ_send error\n");
}

void sleep_ms(long ms)
{
    // For example, 1250 ms becomes {1 s, 250000000 ns}. A signal ends the sleep early, because no
    // remaining time is asked for.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// True while either of the first two running flags equals 1.
bool encoders_running() { return gsSystemStatus.running[0] == 1 || gsSystemStatus.running[1] == 1; }
} // namespace

void *ICTmainThreadFunction(void *)
{
    RTC_TIME t;
    // Set before anything is posted, so ETCMainCallback starts passing events from here on.
    bICTRunning = 1;
    QX_ETC_RTC_GetTime(&t);
    int keypad = QX_ETC_INFO_Get_Keypad();
    // Inverts the keypad level (0 gives 1, 1 gives 0), the same way the callback turns a key index
    // into 1 - index.
    uint8_t key = static_cast<uint8_t>((1 - keypad) & 0xFF);
    oCurrentButton = key;
    post(MSGTYPE_KEY, key);

    int loss_count = 0;
    int last_second = 60; // no clock has it: the first pass always posts
    for (;;)
    {
        // In mode 0, a video loss that still reads set on three passes in a row is cleared and a
        // loss-ended message is posted. Passes 1 and 2 only count; pass 3 makes the count greater
        // than 2. Any pass that finds oCurrentLoss at 0 restarts the count.
        if (goSystemMode == 0)
        {
            ++loss_count;
            if (oCurrentLoss == 0)
                loss_count = 0;
            else if (loss_count > 2)
            {
                oCurrentLoss = 0;
                post(MSGTYPE_LOS, 0);
                loss_count = 0;
            }
        }
        std::memset(&t, 0, sizeof t);
        QX_ETC_RTC_GetTime(&t);
        // With 100 ms polling this posts about once a second, and the value is the new second.
        if (t.second != last_second)
            post(MSGTYPE_RTC, t.second);
        sleep_ms(100);
        last_second = t.second;
    }
    return nullptr;
}

void ETCMainCallback(int event, int index, int level)
{
    if (!bICTRunning)
        return;
    switch (event)
    {
    case 2: // sensor input
    {
        // Only inputs 0 to 7 have a slot in aoCurrentSensor.
        if (index < 0 || index >= 8)
            return;
        if (index <= 3)
        {
            RTC_TIME t;
            std::memset(&t, 0, sizeof t);
            QX_ETC_RTC_GetTime(&t);
            // The offset is 1828 + 256*index + 32*(weekday%7) + hour%24. For example, input 1 on
            // weekday 2 at hour 5 reads byte 1828+256+64+5 = 2153. A zero byte drops the event
            // before the stored sensor state changes.
            size_t off = 1828 + 256 * static_cast<size_t>(index) + 32 * static_cast<size_t>(t.weekday % 7) +
                         static_cast<size_t>(t.hour % 24);
            if (reinterpret_cast<const uint8_t *>(&gInitVal)[off] == 0)
                return;
        }
        uint8_t v = static_cast<uint8_t>(1 - level);
        if (v == aoCurrentSensor[index])
            return;
        // The state is stored before the type check, so a sensor of type 0 still tracks its state
        // but posts nothing.
        aoCurrentSensor[index] = v;
        uint8_t type = reinterpret_cast<const uint8_t *>(&gInitVal)[1804 + static_cast<size_t>(index)];
        if (type == 0)
            return;
        // Type 1 posts the inverted level and any other nonzero type posts the level itself. The
        // input number goes in the high byte, so input 3 of type 1 at level 0 gives 1 | 3<<8 =
        // 0x0301.
        uint16_t low = type == 1 ? static_cast<uint16_t>((1 - level) & 0xFF) : static_cast<uint16_t>(level & 0xFF);
        post(MSGTYPE_SENSOR, static_cast<uint16_t>(low | (index << 8)));
        break;
    }
    case 3: // key
        // With a nonzero level, 1 - index is posted only when it differs from oCurrentButton. With
        // level 0, index is posted every time and oCurrentButton is left as it was.
        if (level != 0)
        {
            uint8_t v = static_cast<uint8_t>(1 - index);
            if (v == oCurrentButton)
                return;
            oCurrentButton = v;
            post(MSGTYPE_KEY, v);
        }
        else
            post(MSGTYPE_KEY, static_cast<uint16_t>(index));
        break;
    case 10: // video loss
        // Only the low byte of level counts, and only a change is posted.
        if (static_cast<uint8_t>(level & 0xFF) != oCurrentLoss)
        {
            oCurrentLoss = static_cast<uint8_t>(level & 0xFF);
            post(MSGTYPE_LOS, oCurrentLoss);
        }
        break;
    case 11: post(MSGTYPE_TIMECHANGED, 0); break;
    case 12: post(MSGTYPE_LNK, static_cast<uint16_t>(index)); break;
    case 13:
        if (index == 1)
            LOG_ERR("FAN Error !!! ");
        else
            LOG_INFO("FAN OK !!! ");
        break;
    case 14:
        if (index == 1)
            LOG_ERR("Over Heat %d!!!", level);
        else
            LOG_INFO("Degree is OK %d", level);
        break;
    default: break;
    }
}

// IPv4 set-up with the stored network settings, as start-up does it.
int SYS_SetIPAddressFromSettings()
{
    return QX_NET_SetIPAddress(gInitVal.NET_LOCALIPMODE, gInitVal.NET_LOCALIP, gInitVal.NET_LOCALGATEWAY,
                               gInitVal.NET_LOCALSUBNET, 0, 0, 1, gInitVal.NET_DNSAUTO, gInitVal.NET_DNSIP,
                               gInitVal.NET_DNSIP2, gInitVal.NET_MTUSIZE);
}

void MCT_Dispatch(uint16_t type, uint16_t value)
{
    switch (type)
    {
    case MSGTYPE_KEY:
        LOG_INFO("MSGTYPE_KEY %d", value);
        // Any key value other than 1 cancels a pending countdown.
        g_reset_countdown = value == 1 ? 5 : -1;
        break;
    case MSGTYPE_RTC:
    {
        if (g_reset_countdown > 0 && --g_reset_countdown == 0)
        {
            std::printf("Reset Button Activated\n");
            // The reset restores six network settings from gDefaultVal, deletes every user and
            // writes the settings block before rebooting.
            gInitVal.NET_BASEPORT = gDefaultVal.NET_BASEPORT;
            gInitVal.NET_HTTPPORT = gDefaultVal.NET_HTTPPORT;
            gInitVal.NET_LOCALIPMODE = gDefaultVal.NET_LOCALIPMODE;
            gInitVal.NET_LOCALIP = gDefaultVal.NET_LOCALIP;
            gInitVal.NET_LOCALGATEWAY = gDefaultVal.NET_LOCALGATEWAY;
            gInitVal.NET_LOCALSUBNET = gDefaultVal.NET_LOCALSUBNET;
            USERMAN_DeleteAll();
            INI_WriteBlock();
            std::printf("SysReboot in MSGTYPE_RTC\n");
            SysReboot();
        }
        // These ticks run on every RTC message, so about once per second.
        EVTMAN_Tick();
        AVMAN_EncBurnInTimeStampUpdate();
        QX_VIO_Tick();
        USERMAN_Tick();
        main_to_onvif_tick(0);
        RTC_TIME t;
        std::memset(&t, 0, sizeof t);
        QX_ETC_RTC_GetTime(&t);
        if (t.hour != g_last_hour)
        {
            g_last_hour = t.hour;
            QX_ETC_RTC_CheckDST();
            Camera_ModeChange(0);
        }
        break;
    }
    case MSGTYPE_MOT:
    {
        LOG_INFO("MSGTYPE_MOT %d", value);
        // The low four bits are the motion state and the bits above them go to EVTMAN_LocalEvent;
        // for example, 0x31 gives state 1 and 3.
        uint8_t state = value & 0x0F;
        goMotionState = state;
        if (state == 1)
        {
            goEventChangeState |= 0x04;
            goEventChangeStateForEVTman |= 0x20;
        }
        LOG_INFO("MSGTYPE_MOT %d goMotionState %d (%d %d)", value, state, goEventChangeState.load(),
                 goEventChangeStateForEVTman.load());
        EVTMAN_LocalEvent(2, value >> 4, state);
        break;
    }
    case MSGTYPE_LOS:
    {
        LOG_INFO("MSGTYPE_LOS %d", value);
        uint8_t state = value & 0xFF;
        goLossState = state;
        // State 1 sets the change flags and runtime error bit 0x10. Any other state only clears
        // 0x10 and leaves the change flags as they are.
        if (state == 1)
        {
            goEventChangeState |= 0x08;
            goEventChangeStateForEVTman |= 0x10;
            dwCurrentRuntimeError |= 0x10;
        }
        else
            dwCurrentRuntimeError &= ~0x10u;
        EVTMAN_LocalEvent(1, 0, state);
        break;
    }
    case MSGTYPE_LNK:
        // Acts only when oBootProgress is 0, IP mode is 1 and the link value is 0; every other
        // case is ignored.
        if (oBootProgress != 0 || gInitVal.NET_LOCALIPMODE != 1 || value != 0)
            break;
        if (SYS_SetIPAddressFromSettings() == -1)
        {
            dwErrorState |= 0x100;
            LOG_ERR("MSGTYPE_LNK :: QX_NET_SetIPAddress return error");
            break;
        }
        gInitVal.NET_CURRENTIP = GetMyIPAddress(gInitVal.NET_LOCALIPMODE);
        // An address of 0 read back counts as failure: it sets runtime error bit 0x80 and clears
        // nEtherNetInit instead of running discovery.
        if (gInitVal.NET_CURRENTIP != 0)
        {
            GeneralDiscovery_Run();
            dwCurrentRuntimeError &= ~0x80u;
        }
        else
        {
            nEtherNetInit = 0;
            LOG_ERR("MSGTYPE_LNK :: QX_NET_SetIPAddress fail");
            dwCurrentRuntimeError |= 0x80;
        }
        break;
    default: break; // sensor, time changed and others are received and ignored
    }
}

void *MCTmainThreadFunction(void *)
{
    MSGQ_BUF buf;
    for (;;)
    {
        std::memset(&buf, 0, sizeof buf);
        int n = MsgQ_recv(MsgQ_id_ItM, &buf, ITM_MSG_MTYPE);
        // A message shorter than 4 bytes is skipped. The type is taken from bytes 0-1 and the
        // value from bytes 2-3, in native byte order.
        if (n < 4)
        {
            // A failed receive (no queue, interrupted): wait a little instead of spinning.
            sleep_ms(n < 0 ? 100 : 0);
            continue;
        }
        uint16_t type, value;
        std::memcpy(&type, buf.data, 2);
        std::memcpy(&value, buf.data + 2, 2);
        MCT_Dispatch(type, value);
    }
    return nullptr;
}

void *DCTmainThreadFunction(void *arg)
{
    // A null argument selects channel 0.
    int channel = arg ? *static_cast<int *>(arg) : 0;
    std::printf("START - DCT MAIN THREAD(CH%d)\n", channel);
    VideoDecodeQueueInit(channel);
    for (;;)
    {
        // The encoders are stopped: sleep until they are started again.
        while (!encoders_running())
            SYS_WaitEncoderState(250);
        char *buffer = nullptr;
        int notkey = 0;
        uint32_t timestamp = 0;
        int length = QX_VIO_EncGetData(channel, &buffer, &notkey, &timestamp);
        if (length <= 0)
        {
            // The buffer is freed even when nothing was read; it is still null in that case unless
            // the fetch set it.
            std::free(buffer);
            // An error waits 10 ms. A result of 0 retries at once, because the fetch has already
            // waited in its own poll.
            sleep_ms(length < 0 ? 10 : 0);
            continue;
        }
        if (goSystemMode != 1)
        {
            // Channel 0 uses VID_BANDWIDTH and any other channel VID_DUALBANDWIDTH, converted from
            // kbps to bps. A frame with notkey 0 is sent as a key frame.
            int kbps = channel == 0 ? gInitVal.VID_BANDWIDTH : gInitVal.VID_DUALBANDWIDTH;
            RTSPMAN_Send(channel, 1, buffer, length, timestamp, kbps * 1000, notkey == 0 ? 1 : 0);
        }
        std::free(buffer);
    }
    return nullptr;
}
