// Stream flow control: the module state, the clients with their sender
// threads and the bandwidth controllers (QX_FLO_Export.h).
#include "QX_FLO_Export.h"
#include "flo_internal.h"

#include "qx_log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace
{
// Printing defaults, installed until initialisation supplies real callbacks and installed again at
// termination, so each callback pointer is called without a null check.
void DummyBandwidthCallback(int channel, int kbps)
{
    std::printf("DummyBandwidthCallback :: nChannel = %d, nBandwidth = %d\n", channel, kbps);
}
void DummyIIntervalCallback(int channel, int interval)
{
    std::printf("DummyIIntervalCallback :: nChannel = %d, nIInterval = %d\n", channel, interval);
}
void DummySendFrameCallback(int net_id, const char *, int size, int av_type, int channel, int, int, int, int)
{
    std::printf("DummySendFrameCallback :: nNetID = %d, nSize = %d, nAVType = %d, nChannel = %d\n", net_id,
                size, av_type, channel);
}

// One client's subscription to one channel. reader is its reader index in that channel's buffer.
// mode is the BUF_FreeData mode used after each sent frame. band measures the bytes sent to this
// client. cap is a rate in kbit/s that the controllers read and adjust.
struct Sub
{
    bool on = false;
    int reader = -1;
    int mode = -1;
    BAND_RECORD band;
    int cap = 0;
    int cap_mode = 0;
};

// state goes from 0 to 1 by CLI_Create, 1 to 2 by CLI_Start, 2 to 1 by CLI_Stop and 1 to 0 by
// CLI_Delete; each step checks the state it expects and answers -1 otherwise. running is raised by
// the sender thread while it runs; stop asks that thread to leave its loop.
struct Client
{
    std::mutex mu; // client before buffer
    int state = 0; // 0 free, 1 created or stopped, 2 running
    int net_id = -1;
    Sub video[FLO_MAX_VIDEO];
    Sub audio;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
};

// The user band is what QX_FLO_SetVideoCurrent set; the current band is what the controllers
// choose and report through the bandwidth callback. anClientList marks slots handed out by
// QX_FLO_AddClient with 1. con_minmax and con_adj are per-channel tick counters of the
// controllers. The callbacks are atomic because sender threads load them while initialisation or
// termination may replace them.
struct Module
{
    std::mutex life; // initialisation, termination and the client table
    std::atomic<bool> initialised{false};
    int video_full_mode = 1;
    int video_count = 0, audio_count = 0;
    int anClientList[FLO_MAX_CLIENTS] = {};
    int nMaxClientUse = 0;
    int nUserSetBand[FLO_MAX_VIDEO] = {}, nCurrSetBand[FLO_MAX_VIDEO] = {};
    int nUserSetIint[FLO_MAX_VIDEO] = {}, nCurrSetIint[FLO_MAX_VIDEO] = {};
    int con_minmax[FLO_MAX_VIDEO] = {}, con_adj[FLO_MAX_VIDEO] = {};
    int gnTransferMode = 0;
    std::atomic<FLO_BANDWIDTH_CALLBACK> gpfnBandwidthCallback{DummyBandwidthCallback};
    std::atomic<FLO_IINTERVAL_CALLBACK> gpfnIIntervalCallback{DummyIIntervalCallback};
    std::atomic<FLO_SENDFRAME_CALLBACK> gpfnSendFrameCallback{DummySendFrameCallback};
} g;

Client g_clients[FLO_MAX_CLIENTS];

// Wakes the sender threads when a frame arrives (they never spin).
std::mutex g_wake_mu;
// g_frames counts stored frames. A sender reads it before looking for work and waits only while it
// is unchanged, so a frame put between the look and the wait still ends the wait.
std::condition_variable g_wake;
uint64_t g_frames = 0;

void wake_senders()
{
    {
        std::lock_guard lk(g_wake_mu);
        g_frames++;
    }
    g_wake.notify_all();
}

bool slot_ok(int client)
{
    return client >= 0 && client < FLO_MAX_CLIENTS;
}

Sub *sub_of(Client &c, int av_type, int channel)
{
    if (av_type == FLO_VIDEO && channel >= 0 && channel < FLO_MAX_VIDEO)
        return &c.video[channel];
    if (av_type == FLO_AUDIO && channel == 0)
        return &c.audio;
    return nullptr;
}

// Reads four bytes at offset 8 of the frame, in host byte order, as its time stamp; no frame, or
// one shorter than 12 bytes, gives 0.
uint32_t stamp_of(const FLO_FRAME_REF &f)
{
    uint32_t ts = 0;
    if (f && f->size >= 12)
        std::memcpy(&ts, f->data + 8, 4);
    return ts;
}

struct Held
{
    FLO_FRAME_REF frame;
    int channel = 0, key = 0, info1 = 0, info2 = 0;
};

// Reads the frame at a subscription's position (under the client's lock).
bool take(Sub &s, int av_type, int channel, Held &h)
{
    if (!s.on)
        return false;
    // The reader is not moved here; only the BUF_FreeData after sending moves it.
    if (BUF_GetData(av_type, channel, s.reader, &h.frame, &h.key, &h.info1, &h.info2) < 0)
        return false;
    h.channel = channel;
    return true;
}

// Each sender holds at most one audio and one video frame and sends one of them per pass through
// the send callback; only then does it move that reader on. Video channels are tried in order, so
// the lowest channel with a frame ready is taken. c.mu is held while frames are looked up and
// released, but not during the callback, so the callback may call back into this module.
void sender_thread(int slot)
{
    Client &c = g_clients[slot];
    c.running.store(true);
    Held audio, video;
    bool have_audio = false, have_video = false;
    int alternate = 0;
    for (;;)
    {
        // seen must be read before the buffers are checked; read afterwards, it would miss a frame
        // put in between, and the thread would sleep until the timeout.
        uint64_t seen;
        {
            std::lock_guard lk(g_wake_mu);
            seen = g_frames;
        }
        if (c.stop.load())
            break;
        {
            std::lock_guard lk(c.mu);
            if (!have_audio)
                have_audio = take(c.audio, FLO_AUDIO, 0, audio);
            for (int ch = 0; !have_video && ch < FLO_MAX_VIDEO; ch++)
                have_video = take(c.video[ch], FLO_VIDEO, ch, video);
        }
        // Nothing to send: sleep until a frame is stored, stop is set, or 50 ms pass.
        if (!have_audio && !have_video)
        {
            std::unique_lock lk(g_wake_mu);
            g_wake.wait_for(lk, std::chrono::milliseconds(50),
                            [&] { return g_frames != seen || c.stop.load(); });
            continue;
        }
        bool send_video;
        if (have_audio && have_video)
        {
            uint32_t a = stamp_of(audio.frame), v = stamp_of(video.frame);
            uint32_t apart = a > v ? a - v : v - a;
            // With both kinds held and stamps no more than 900000 apart, the earlier frame goes
            // first and video wins a tie; for example, a = 1000 and v = 4000 sends audio. Farther
            // apart, the kinds take turns.
            send_video = apart <= 900000 ? v <= a : alternate == 1;
            // alternate names the kind the next out-of-range pair sends (1 video, 0 audio), which
            // is always the kind not sent last.
            alternate = send_video ? 0 : 1;
        }
        else
        {
            send_video = have_video;
            alternate = have_video ? 1 : 0;
        }
        Held &h = send_video ? video : audio;
        const int type = send_video ? FLO_VIDEO : FLO_AUDIO;
        // Called without c.mu, so the callback may stop or change this client; the last argument
        // is the client slot.
        g.gpfnSendFrameCallback.load()(c.net_id, h.frame->data, h.frame->size, type, send_video ? h.channel : 0, h.key,
                      h.info1, h.info2, slot);
        {
            std::lock_guard lk(c.mu);
            Sub *s = sub_of(c, type, h.channel);
            // A subscription that ended or a reader that was moved on meanwhile
            // keeps its new position.
            FLO_FRAME_REF at;
            // The reader is moved only while it still points at the frame just sent. If it was
            // reset or moved meanwhile, freeing would skip a frame it has not sent.
            if (s && s->on && BUF_GetData(type, h.channel, s->reader, &at, nullptr, nullptr, nullptr) >= 0 &&
                at == h.frame)
                BUF_FreeData(type, h.channel, s->reader, s->mode);
            // Sent bytes feed the client's rate, which CON_TickForMax compares with the produced
            // rate.
            if (s && s->on)
                BAND_Add(&s->band, h.frame->size);
        }
        // Dropping the held reference lets the frame memory go once the buffer has released it.
        // The other kind's held frame is kept for the next pass.
        h = Held{};
        (send_video ? have_video : have_audio) = false;
    }
    std::printf("FINISH CLIENT THREAD !!!!!!!!!!!!!!!!!!!!\n");
    c.running.store(false);
}

// Removing the buffer reader can free frames it was holding back. The band, cap and cap mode are
// cleared so that a later subscription starts fresh.
void unsubscribe(Sub &s, int av_type, int channel)
{
    if (!s.on)
        return;
    BUF_DelClient(av_type, channel, s.reader);
    s.on = false;
    s.reader = -1;
    BAND_Reset(&s.band);
    s.cap = 0;
    s.cap_mode = 0;
}

// Claims a free slot for the network id, with every subscription off; no thread is started here.
// Returns 1, or -1 when the slot is not free.
int CLI_Create(int slot, int net_id)
{
    Client &c = g_clients[slot];
    std::lock_guard lk(c.mu);
    if (c.state != 0)
        return -1;
    c.net_id = net_id;
    for (Sub &s : c.video)
        s = Sub{};
    c.audio = Sub{};
    for (Sub &s : c.video)
        BAND_Init(&s.band);
    BAND_Init(&c.audio.band);
    c.running.store(false);
    c.stop.store(false);
    c.state = 1;
    return 1;
}

// The thread starts only from state 1. If it cannot be created, the client stays in state 1 and -1
// is returned.
int CLI_Start(int slot)
{
    Client &c = g_clients[slot];
    std::lock_guard lk(c.mu);
    if (c.state != 1)
        return -1;
    try
    {
        c.thread = std::thread(sender_thread, slot);
    }
    catch (const std::system_error &)
    {
        std::printf("CLIThread creation failed\n");
        return -1;
    }
    c.state = 2;
    return 1;
}

// Subscriptions end and stop is raised under c.mu, but the join waits until the lock is dropped:
// the sender takes c.mu on every pass and could not finish while this thread holds it. When the
// stopping thread is the sender itself, it is detached instead and leaves its loop at its next
// check. Returns 1, or -1 when the client is not running.
int CLI_Stop(int slot)
{
    Client &c = g_clients[slot];
    std::thread t;
    {
        std::lock_guard lk(c.mu);
        if (c.state != 2)
            return -1;
        // Unsubscribing first removes the readers, so the buffers stop keeping frames for this
        // client even before its thread ends.
        for (int ch = 0; ch < FLO_MAX_VIDEO; ch++)
            unsubscribe(c.video[ch], FLO_VIDEO, ch);
        unsubscribe(c.audio, FLO_AUDIO, 0);
        c.stop.store(true);
        t = std::move(c.thread);
    }
    g_wake.notify_all();
    if (t.joinable())
    {
        if (t.get_id() == std::this_thread::get_id())
            t.detach(); // stopped from its own send callback
        else
            t.join();
    }
    std::lock_guard lk(c.mu);
    c.state = 1;
    return 1;
}

// Subscribes a client to a channel (mode 1, the channel's current rate as
// its cap) or unsubscribes it; 1 done, -1 no such client or channel.
int CLI_SetChannel(int client, int av_type, int channel, int subscribe)
{
    if (!slot_ok(client))
        return -1;
    Client &c = g_clients[client];
    std::lock_guard lk(c.mu);
    Sub *s = sub_of(c, av_type, channel);
    if (c.state == 0 || !s)
        return -1;
    if (!subscribe)
    {
        unsubscribe(*s, av_type, channel);
        return 1;
    }
    // Subscribing twice keeps the existing reader and its position.
    if (s->on)
        return 1;
    // The new reader waits for a key frame, so the first video frame this client receives is a key
    // frame.
    int reader = BUF_AddClient(av_type, channel);
    if (reader < 0)
        return -1;
    BAND_Reset(&s->band);
    s->reader = reader;
    s->mode = 1;
    // The cap starts at the channel's current rate; audio gets 0, which every controller skips.
    s->cap = av_type == FLO_VIDEO ? g.nCurrSetBand[channel] : 0;
    s->cap_mode = 1;
    s->on = true;
    return 1;
}

// Every client slot free: state 0, no network id, flags down.
void CLI_Init()
{
    for (Client &c : g_clients)
    {
        std::lock_guard lk(c.mu);
        c.state = 0;
        c.net_id = -1;
        c.running.store(false);
        c.stop.store(false);
    }
}

// Only a stopped client (state 1) can be freed. Returns 1 or -1.
int CLI_Delete(int slot)
{
    Client &c = g_clients[slot];
    std::lock_guard lk(c.mu);
    if (c.state != 1)
        return -1;
    c.state = 0;
    c.net_id = -1;
    return 1;
}

// Runs fn on an active subscription under the client's lock. Every getter built on it answers -1
// for a slot out of range, a free client, or a channel that is unknown or not subscribed.
template <typename Fn> int with_sub(int client, int av_type, int channel, Fn fn)
{
    if (!slot_ok(client))
        return -1;
    Client &c = g_clients[client];
    std::lock_guard lk(c.mu);
    Sub *s = sub_of(c, av_type, channel);
    if (c.state == 0 || !s || !s->on)
        return -1;
    return fn(*s);
}

bool client_in_use(int client)
{
    return g.anClientList[client] == 1;
}

// After a rate change both the produced rate and each client's sent rate start new windows, so the
// controllers judge the new rate on fresh samples only.
void reset_channel_stats(int channel)
{
    BUF_ClearInfo(FLO_VIDEO, channel);
    for (int c = 0; c < FLO_MAX_CLIENTS; c++)
        if (client_in_use(c))
            CLI_ClearBandwidth(c, FLO_VIDEO, channel);
}

// Each change of the current rate made through here also reaches the bandwidth callback.
void set_current(int channel, int kbps)
{
    g.nCurrSetBand[channel] = kbps;
    g.gpfnBandwidthCallback.load()(channel, kbps);
}

// A client whose cap is below the channel's current rate gets mode 2, which jumps to the next
// buffered key frame after each sent frame; the others get mode 1. For example, current 2000 and
// cap 1500 give mode 2. Clients not subscribed answer -1 and are skipped.
void remode_clients(int channel)
{
    for (int c = 0; c < FLO_MAX_CLIENTS; c++)
    {
        if (!client_in_use(c))
            continue;
        int cap = CLI_GetCapBand(c, FLO_VIDEO, channel);
        if (cap < 0)
            continue;
        int mode = cap < g.nCurrSetBand[channel] ? 2 : 1;
        if (CLI_GetClientMode(c, FLO_VIDEO, channel) != mode)
            CLI_SetClientMode(c, FLO_VIDEO, channel, mode);
        CLI_ClearBandwidth(c, FLO_VIDEO, channel);
    }
}

// Without participants the channel goes back to the user's rate.
bool back_to_user(int channel)
{
    // The callback is called only when the rate actually differs.
    if (g.nCurrSetBand[channel] != g.nUserSetBand[channel])
        set_current(channel, g.nUserSetBand[channel]);
    return true;
}

// Scores estimate v against estimate e by their ratio in percent, r = v * 100 / e. The top score
// of 100 goes to r from 91 to 100 (and to e of 0). Above 100 the score falls: r = 110 gives 90,
// and r = 120 gives 80.
int adjust_score(int64_t v, int64_t e)
{
    if (e == 0)
        return 100;
    int64_t r = v * 100 / e;
    if (r <= 30)
        return 50;
    if (r <= 50)
        return 40;
    if (r <= 60)
        return 50;
    if (r <= 70)
        return 60;
    if (r <= 80)
        return 80;
    if (r <= 90)
        return 90;
    if (r <= 100)
        return 100;
    if (r <= 120)
        return int(200 - r);
    if (r <= 150)
        return 70;
    if (r <= 200)
        return 50;
    if (r <= 300)
        return 30;
    return 75;
}
} // namespace

// ------------------------------------------------------------------ clients

int CLI_GetState(int client)
{
    // Raw state 0-2 of a slot, or -1 outside the table.
    if (!slot_ok(client))
        return -1;
    std::lock_guard lk(g_clients[client].mu);
    return g_clients[client].state;
}

int CLI_GetClientMode(int client, int av_type, int channel)
{
    return with_sub(client, av_type, channel, [](Sub &s) { return s.mode; });
}

int CLI_SetClientMode(int client, int av_type, int channel, int mode)
{
    return with_sub(client, av_type, channel,
                    [&](Sub &s)
                    {
                        s.mode = mode;
                        return 0;
                    });
}

// Sets the mode of every video subscription of each non-free client, subscribed or not; a later
// subscription still sets mode 1 itself.
int CLI_SetAllClientModeVideo(int mode)
{
    for (int c = 0; c < FLO_MAX_CLIENTS; c++)
    {
        std::lock_guard lk(g_clients[c].mu);
        if (g_clients[c].state == 0)
            continue;
        for (Sub &s : g_clients[c].video)
            s.mode = mode;
    }
    return 0;
}

// The recent average of the bytes sent to this client, in kbit/s, which is the client measure
// CON_TickForMax compares.
int CLI_GetBandwidth(int client, int av_type, int channel)
{
    return with_sub(client, av_type, channel, [](Sub &s) { return BAND_GetRecent(&s.band); });
}

int CLI_ClearBandwidth(int client, int av_type, int channel)
{
    return with_sub(client, av_type, channel,
                    [](Sub &s)
                    {
                        BAND_Reset(&s.band);
                        return 0;
                    });
}

int CLI_GetCapBand(int client, int av_type, int channel)
{
    return with_sub(client, av_type, channel, [](Sub &s) { return s.cap; });
}

int CLI_SetCapBand(int client, int av_type, int channel, int kbps)
{
    return with_sub(client, av_type, channel,
                    [&](Sub &s)
                    {
                        s.cap = kbps;
                        return 0;
                    });
}

int CLI_GetCapMode(int client, int av_type, int channel)
{
    return with_sub(client, av_type, channel, [](Sub &s) { return s.cap_mode; });
}

int CLI_GetLastBand(int client, int av_type, int channel)
{
    return with_sub(client, av_type, channel, [](Sub &s) { return BAND_GetLast(&s.band); });
}

// Returned without the client's lock, also for a free client or a channel not subscribed.
BAND_RECORD *CLI_Stats(int client, int av_type, int channel)
{
    if (!slot_ok(client))
        return nullptr;
    return sub_of(g_clients[client], av_type, channel) ? &sub_of(g_clients[client], av_type, channel)->band
                                                       : nullptr;
}

// -1 for a channel outside 0..FLO_MAX_VIDEO-1.
int FLO_GetUserBand(int channel)
{
    return channel >= 0 && channel < FLO_MAX_VIDEO ? g.nUserSetBand[channel] : -1;
}
int FLO_GetCurrBand(int channel)
{
    return channel >= 0 && channel < FLO_MAX_VIDEO ? g.nCurrSetBand[channel] : -1;
}

// ---------------------------------------------------------------- interface

int QX_FLO_Initialization(FLO_BANDWIDTH_CALLBACK bandwidth, FLO_IINTERVAL_CALLBACK iinterval,
                          FLO_SENDFRAME_CALLBACK send, int trans_mode, int video_channels, int audio_channels,
                          int video_capacity, int audio_capacity)
{
    // The life lock keeps initialisation, termination and client addition or deletion from
    // overlapping. Answers FLO_ALREADY when already initialised.
    std::lock_guard lk(g.life);
    if (g.initialised.load())
        return FLO_ALREADY;
    g.video_count = std::clamp(video_channels, 0, FLO_MAX_VIDEO);
    g.audio_count = std::clamp(audio_channels, 0, FLO_MAX_AUDIO);
    // A null callback keeps the one currently installed.
    if (bandwidth)
        g.gpfnBandwidthCallback = bandwidth;
    if (iinterval)
        g.gpfnIIntervalCallback = iinterval;
    if (send)
        g.gpfnSendFrameCallback = send;
    g.gnTransferMode = trans_mode;
    // Transfer mode 0 makes full video buffers drop frames (full mode 1); any other mode makes
    // them refuse (0), and QX_FLO_PutData then returns FLO_REFUSED. Audio buffers always drop.
    g.video_full_mode = trans_mode == 0 ? 1 : 0;
    for (int ch = 0; ch < g.video_count; ch++)
        BUF_Create(FLO_VIDEO, ch, video_capacity, g.video_full_mode);
    for (int ch = 0; ch < g.audio_count; ch++)
        BUF_Create(FLO_AUDIO, ch, audio_capacity, 1);
    std::fill(std::begin(g.anClientList), std::end(g.anClientList), 0);
    g.nMaxClientUse = 0;
    CLI_Init();
    for (int ch = 0; ch < FLO_MAX_VIDEO; ch++)
        g.con_minmax[ch] = g.con_adj[ch] = 0;
    // Set last, so the entry points that check it without the lock see initialised only after the
    // buffers and clients are ready.
    g.initialised.store(true);
    return FLO_OK;
}

int QX_FLO_Termination()
{
    std::lock_guard lk(g.life);
    // Cleared first, so the unlocked entry points start refusing while the clients are being
    // stopped.
    if (!g.initialised.exchange(false))
        return FLO_NOT_INIT;
    for (int c = 0; c < FLO_MAX_CLIENTS; c++)
    {
        if (!client_in_use(c))
            continue;
        // Each client is stopped and deleted before any buffer is destroyed.
        CLI_Stop(c);
        CLI_Delete(c);
        g.anClientList[c] = 0;
    }
    g.nMaxClientUse = 0;
    // All buffers are destroyed, not only the counted channels.
    for (int ch = 0; ch < FLO_MAX_VIDEO; ch++)
        BUF_Destory(FLO_VIDEO, ch);
    BUF_Destory(FLO_AUDIO, 0);
    g.gpfnBandwidthCallback = DummyBandwidthCallback;
    g.gpfnIIntervalCallback = DummyIIntervalCallback;
    g.gpfnSendFrameCallback = DummySendFrameCallback;
    return FLO_OK;
}

// Switches the full behaviour of the counted video buffers without dropping frames, restarts their
// rate windows and puts every video subscription back to mode 1. Runs without the life lock.
int QX_FLO_ResetTransMode(int trans_mode)
{
    if (!g.initialised.load())
        return FLO_NOT_INIT;
    if (trans_mode == g.gnTransferMode)
        return FLO_OK;
    g.video_full_mode = trans_mode == 0 ? 1 : 0;
    for (int ch = 0; ch < g.video_count; ch++)
    {
        BUF_SetMode(FLO_VIDEO, ch, g.video_full_mode);
        BUF_ClearInfo(FLO_VIDEO, ch);
    }
    g.gnTransferMode = trans_mode;
    CLI_SetAllClientModeVideo(1);
    return FLO_OK;
}

int QX_FLO_SetVideoCurrent(int channel, int kbps, int iinterval)
{
    if (!g.initialised.load())
        return FLO_NOT_INIT;
    if (channel < 0 || channel >= FLO_MAX_VIDEO)
        return FLO_BAD_CHANNEL;
    // The user and current rates become equal, and the controller counters and rates start over;
    // the bandwidth callback is not called here.
    g.nUserSetBand[channel] = g.nCurrSetBand[channel] = kbps;
    g.nUserSetIint[channel] = g.nCurrSetIint[channel] = iinterval;
    CON_Clear(channel);
    reset_channel_stats(channel);
    return FLO_OK;
}

int QX_FLO_PutData(int av_type, int channel, char *data, int size, int key, int info1, int info2)
{
    if (!g.initialised.load())
        return FLO_NOT_INIT;
    // Only channels below the counts given at initialisation are accepted.
    if (!(av_type == FLO_VIDEO && channel >= 0 && channel < g.video_count) &&
        !(av_type == FLO_AUDIO && channel >= 0 && channel < g.audio_count))
        return FLO_BAD_CHANNEL;
    // A dropped frame (-2, data freed) still returns FLO_OK, so FLO_OK does not mean the frame was
    // stored. On FLO_REFUSED the caller still owns data. Only a stored frame wakes the senders.
    int r = BUF_PutData(av_type, channel, data, size, key, info1, info2);
    if (r == -1)
        return FLO_REFUSED;
    if (r == 1)
        wake_senders();
    return FLO_OK;
}

// Takes the lowest slot not handed out, creates the client with the network id (later passed to
// the send callback) and starts its sender thread; a client whose thread cannot start is freed
// again. Returns the slot, or -1 when not initialised, when no slot is free, or when a step fails.
int QX_FLO_AddClient(int network_id)
{
    std::lock_guard lk(g.life);
    if (!g.initialised.load())
        return -1;
    for (int c = 0; c < FLO_MAX_CLIENTS; c++)
    {
        if (g.anClientList[c] != 0)
            continue;
        if (CLI_Create(c, network_id) < 0)
            return -1;
        if (CLI_Start(c) < 0)
        {
            CLI_Delete(c);
            return -1;
        }
        g.anClientList[c] = 1;
        g.nMaxClientUse = std::max(g.nMaxClientUse, c);
        return c;
    }
    return -1;
}

// Stops the sender thread, frees the slot and lowers nMaxClientUse when the highest slot went. A
// free or out-of-range slot still answers FLO_OK.
int QX_FLO_DelClient(int client)
{
    std::lock_guard lk(g.life);
    if (!g.initialised.load())
        return FLO_NOT_INIT;
    if (!slot_ok(client) || !client_in_use(client))
        return FLO_OK;
    CLI_Stop(client);
    CLI_Delete(client);
    g.anClientList[client] = 0;
    if (client == g.nMaxClientUse)
        for (int c = client - 1; c >= 0; c--)
            if (client_in_use(c))
            {
                g.nMaxClientUse = c;
                break;
            }
    return FLO_OK;
}

int QX_FLO_SetClient(int client, int av_type, int channel, int subscribe)
{
    if (!g.initialised.load())
        return FLO_NOT_INIT;
    // The result is not passed on: an unknown client or channel also gets FLO_OK.
    CLI_SetChannel(client, av_type, channel, subscribe);
    return FLO_OK;
}

// -1 when not initialised, out of range or free; -2 for a slot not handed out; -3 once a stop has
// been requested; 1 otherwise.
int QX_FLO_GetClientState(int client)
{
    if (!g.initialised.load() || !slot_ok(client))
        return -1;
    if (g.anClientList[client] != 1)
        return -2;
    Client &c = g_clients[client];
    std::lock_guard lk(c.mu);
    if (c.state == 0)
        return -1;
    return c.stop.load() ? -3 : 1;
}

int QX_FLO_GetClientBandwidth(int client, int av_type, int channel)
{
    if (!g.initialised.load())
        return -1;
    // The last one-second sample of the bytes sent to this client, in kbit/s, or -1 when it is not
    // subscribed.
    return CLI_GetLastBand(client, av_type, channel);
}

int QX_FLO_GetEncodeBandwidth(int av_type, int channel)
{
    if (!g.initialised.load())
        return -1;
    // The last one-second sample of the bytes the producer put, whether stored or dropped.
    return BUF_GetLastBand(av_type, channel);
}

int QX_FLO_TickFunction()
{
    // Does no work and returns 0.
    return 0;
}

// ------------------------------------------------------------- controllers

void CON_Clear(int channel)
{
    // Out-of-range channels are ignored.
    if (channel < 0 || channel >= FLO_MAX_VIDEO)
        return;
    g.con_minmax[channel] = 0;
    g.con_adj[channel] = 0;
}

// Leaves every rate as it is.
int CON_TickForNone()
{
    return 1;
}

// Lowers each channel's rate toward the slowest cap and raises it back toward the user rate, with
// hysteresis. A cap is slow when it lies below 90% of the recent produced rate; with enc 2000,
// that means below 1800. Each tick moves the counter down when a cap is slow and up otherwise.
// Below -20, the rate drops to the lowest slow cap, but by at most 20% at once; above 15, it rises
// by 10%, up to the user rate. For example, cur 2000 and target 1200 give max(1200, 1600) = 1600,
// and raising from 1600 gives 1760.
int CON_TickForMin()
{
    for (int ch = 0; ch < FLO_MAX_VIDEO; ch++)
    {
        const int enc = BUF_GetRecentBand(FLO_VIDEO, ch);
        const int user = g.nUserSetBand[ch];
        int target = user;
        bool any = false, slow = false;
        for (int c = 0; c < FLO_MAX_CLIENTS; c++)
        {
            if (!client_in_use(c))
                continue;
            int cap = CLI_GetCapBand(c, FLO_VIDEO, ch);
            // Zero or negative caps (audio, or not subscribed) do not count as participants.
            if (cap <= 0)
                continue;
            any = true;
            if (cap < enc - enc / 10)
            {
                slow = true;
                target = std::min(target, cap);
            }
        }
        // Without a participant the counter is left as it is, and the rate returns to the user
        // rate.
        if (!any)
        {
            back_to_user(ch);
            continue;
        }
        g.con_minmax[ch] += slow ? -1 : 1;
        const int cur = g.nCurrSetBand[ch];
        if (g.con_minmax[ch] < -20)
        {
            if (target < user && target < cur)
            {
                set_current(ch, std::max(target, int(int64_t(cur) * 80 / 100)));
                reset_channel_stats(ch);
            }
            // The counter restarts after each decision, so another change needs another run of
            // more than 15 or 20 net ticks.
            g.con_minmax[ch] = 0;
        }
        else if (g.con_minmax[ch] > 15)
        {
            if (cur < user)
            {
                set_current(ch, std::min(user, cur + cur / 10));
                reset_channel_stats(ch);
            }
            g.con_minmax[ch] = 0;
        }
    }
    return 1;
}

// Like CON_TickForMin, but judged on the highest rate actually sent to any subscribed client. When
// that rate stays below 99% of the produced rate, the counter falls, and the channel rate is
// lowered toward it. A change also re-modes the clients against the new rate and restarts the
// produced-rate window.
int CON_TickForMax()
{
    for (int ch = 0; ch < FLO_MAX_VIDEO; ch++)
    {
        const int enc = BUF_GetRecentBand(FLO_VIDEO, ch);
        const int user = g.nUserSetBand[ch];
        int top = -1;
        for (int c = 0; c < FLO_MAX_CLIENTS; c++)
            if (client_in_use(c))
                top = std::max(top, CLI_GetBandwidth(c, FLO_VIDEO, ch));
        // -1 from every client means none is subscribed to this channel.
        if (top < 0)
        {
            back_to_user(ch);
            continue;
        }
        g.con_minmax[ch] += top < enc - enc / 100 ? -1 : 1;
        const int cur = g.nCurrSetBand[ch];
        bool changed = false;
        if (g.con_minmax[ch] < -20)
        {
            if (top < user && top < cur)
            {
                set_current(ch, std::max(top, int(int64_t(cur) * 80 / 100)));
                changed = true;
            }
            g.con_minmax[ch] = 0;
        }
        else if (g.con_minmax[ch] > 15)
        {
            if (cur < user)
            {
                set_current(ch, std::min(user, cur + cur / 10));
                changed = true;
            }
            g.con_minmax[ch] = 0;
        }
        if (changed)
        {
            remode_clients(ch);
            BUF_ClearInfo(FLO_VIDEO, ch);
        }
    }
    return 1;
}

// Every 30 ticks that pass the check below, estimates each client's rate from its cap, scaled by
// how far the produced rate falls short of the current rate. It then sets the channel rate to the
// estimate that fits the others best. For example, cur 2000 and enc 1600 give scale 125, so a cap
// of 1000 becomes 1250; in cap mode 1 another 125 is added, giving 1375.
int CON_TickForAdj()
{
    for (int ch = 0; ch < FLO_MAX_VIDEO; ch++)
    {
        const int64_t enc = BUF_GetRecentBand(FLO_VIDEO, ch);
        const int user = g.nUserSetBand[ch];
        const int64_t cur = g.nCurrSetBand[ch];
        // A channel without a measured rate, or one far below what was asked,
        // is left alone this tick; the other channels still adjust.
        if (enc <= 0 || (enc < cur && cur * 100 / enc > 200))
            continue;
        const int64_t scale = enc < cur ? cur * 100 / enc : 100;
        // The counter advances only on ticks that are not skipped.
        if (++g.con_adj[ch] < 30)
            continue;
        g.con_adj[ch] = 0;
        int64_t est[FLO_MAX_CLIENTS];
        int n = 0;
        for (int c = 0; c < FLO_MAX_CLIENTS; c++)
        {
            if (!client_in_use(c))
                continue;
            int cap = CLI_GetCapBand(c, FLO_VIDEO, ch);
            if (cap <= 0)
                continue;
            int64_t v = int64_t(cap) * scale / 100;
            // In cap mode 1 the cap is replaced by the grown estimate, at most the user rate, so
            // it can climb over repeated rounds.
            if (CLI_GetCapMode(c, FLO_VIDEO, ch) == 1)
            {
                v = std::min<int64_t>(v + int64_t(cap) * scale / 1000, user);
                CLI_SetCapBand(c, FLO_VIDEO, ch, int(v));
            }
            est[n++] = v;
        }
        if (n == 0)
        {
            back_to_user(ch);
            continue;
        }
        int64_t best = est[0];
        long best_score = -1;
        // Each estimate is scored against all estimates, itself included (where it scores 100).
        // The highest total wins, and ties go to the larger estimate.
        for (int i = 0; i < n; i++)
        {
            long score = 0;
            for (int j = 0; j < n; j++)
                score += adjust_score(est[i], est[j]);
            if (score > best_score || (score == best_score && est[i] > best))
            {
                best_score = score;
                best = est[i];
            }
        }
        std::printf("GetAdjustValue return %d\n", int(best));
        best = std::min<int64_t>(best, user);
        if (best != cur)
        {
            // A drop is limited to 20% of the current rate per round.
            set_current(ch, int(std::max<int64_t>(best, cur * 80 / 100)));
            remode_clients(ch);
            BUF_ClearInfo(FLO_VIDEO, ch);
        }
    }
    return 1;
}

// Prints a hex dump: the offset, up to 16 bytes in hex, then the same bytes as text with
// non-printable bytes shown as dots. A null pointer prints nothing.
void dump_memory(const void *data, int length)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (int off = 0; p && off < length; off += 16)
    {
        char hex[16 * 3 + 1] = {}, text[17] = {};
        int n = std::min(16, length - off);
        for (int i = 0; i < n; i++)
        {
            std::snprintf(hex + i * 3, 4, "%02x ", p[off + i]);
            text[i] = std::isprint(p[off + i]) ? char(p[off + i]) : '.';
        }
        std::printf("%08x  %-48s %s\n", off, hex, text);
    }
}

// Does nothing.
void PutButtonFLO() {}
