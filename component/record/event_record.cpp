// Event recorder (QX_ERM_*).
#include "event_record.h"

#include "avi_writer.h"
#include "qx_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace
{
// Slot 0 is never handed out: ValidId and every loop use 1 to kSlots − 1.
constexpr int kSlots = 5; // ids 1-4 are used
// Clip room (as AVI_bytes_remain reports it) that an H.264 key frame needs in order to stay in the
// running clip; with less, PutData closes the clip before that frame.
constexpr long kKeyFrameReserve = 400000;

struct sERMEntity
{
    // State 1 also covers a slot after StopRec, so the slot can record again.
    int state = 0; // 0 free, 1 created, 2 recording
    ERM_DONE_CALLBACK done_callback = nullptr;
    AVI_OUTPUT *writer = nullptr;
    int width = 0, height = 0;
    int timing_a = 0, timing_b = 0;
    int audio_channels = 0;
    int mjpeg = 0;
    int event_code = 0;
    int event_time[2] = {0, 0};
};

// Every QX_ERM_* function holds this lock for its whole run, so done callbacks run under it too.
// std::mutex does not recurse, so a callback that calls a QX_ERM_* function blocks.
std::mutex semaERM;
sERMEntity gERM[kSlots];
bool gERMInit = false;

// Used when Create got no callback. It frees the clip because whichever callback runs owns the
// buffer.
int DummyRecDoneCallback(int rec_id, unsigned char *clip, int size, int, int, int)
{
    std::printf("DummyRecDoneCallback :: nRecID = %d, nSize = %d\n", rec_id, size);
    std::free(clip);
    return 0;
}

bool ValidId(int id)
{
    return id >= 1 && id < kSlots;
}

// Builds one clip's writer from the slot's stored settings and runs again for every clip that
// follows. aac selects 2 channels, 32,000 Hz, 16 bits and format 255. Otherwise a channel count
// above 0 selects 8,000 Hz, 8 bits and format 7, and with neither the clip has no audio.
AVI_OUTPUT *OpenWriter(const sERMEntity &e, int aac, int aac_rate_flag)
{
    AVI_OUTPUT *w = AVI_open_output_file();
    if (!w)
    {
        LOG_ERR("event recorder: no memory for a clip");
        return nullptr;
    }
    AVI_set_video(w, e.width, e.height, 0, e.timing_a, e.timing_b, e.mjpeg ? "MJPG" : "H264");
    if (aac)
        AVI_set_audio(w, 2, 32000, 16, 255, aac_rate_flag);
    else if (e.audio_channels > 0)
        AVI_set_audio(w, e.audio_channels, 8000, 8, 7, 0);
    return w;
}

// Finalises the running clip; a clip with video goes to the callback (which
// then owns the buffer), an empty one is freed. With callback false the clip
// is always freed.
void FinishClip(int id, sERMEntity &e, bool callback)
{
    if (!e.writer)
        return;
    AVI_OUTPUT *w = e.writer;
    // The slot drops its writer before closing, so it never holds a closed clip; PutData opens a
    // new one when needed.
    e.writer = nullptr;
    // Close returns 1 when no frame was written, and such clips are freed instead of passed on.
    if (AVI_close_output_file(w) == 0 && callback)
    {
        unsigned char *clip = w->buffer;
        int len = (int)w->pos;
        // Frees the index and the struct but leaves the buffer for the callback.
        AVI_close_withoutfree(w);
        (e.done_callback ? e.done_callback : DummyRecDoneCallback)(id, clip, len, e.event_code, e.event_time[0],
                                                                   e.event_time[1]);
    }
    else
        AVI_close(w);
}

// Kinds 1 and 2 are video, and any other kind is audio. The result is 0, -1 or -2 from the writer.
int Write(AVI_OUTPUT *w, int kind, const unsigned char *data, int len, int keyframe, uint32_t ts)
{
    if (kind == 1 || kind == 2)
        return AVI_write_frame(w, data, len, keyframe, ts);
    return AVI_write_audio(w, data, len);
}
} // namespace

// If already initialised, returns 1 and leaves the slots as they are.
int QX_ERM_Initialization(int ignored)
{
    std::lock_guard<std::mutex> g(semaERM);
    if (gERMInit)
    {
        std::printf("QX_ERM_Initialization :: already Init\n");
        return 1;
    }
    std::printf("QX_ERM_Initialization\n");
    for (int i = 1; i < kSlots; i++)
        gERM[i] = sERMEntity{};
    gERMInit = true;
    return 0;
}

int QX_ERM_Termination(void)
{
    std::lock_guard<std::mutex> g(semaERM);
    if (!gERMInit)
        return QX_ERM_Return_NotInit;
    std::printf("QX_ERM_Termination\n");
    for (int i = 1; i < kSlots; i++)
    {
        // Running clips are discarded here, not delivered.
        FinishClip(i, gERM[i], false);
        gERM[i] = sERMEntity{};
    }
    gERMInit = false;
    return QX_ERM_Return_OK;
}

int QX_ERM_Create(ERM_DONE_CALLBACK done)
{
    std::lock_guard<std::mutex> g(semaERM);
    if (!gERMInit)
        return -1;
    // Takes the lowest free slot. Returns -1 when all four slots are in use or before
    // initialisation.
    for (int i = 1; i < kSlots; i++)
    {
        if (gERM[i].state != 0)
            continue;
        gERM[i] = sERMEntity{};
        gERM[i].state = 1;
        gERM[i].done_callback = done ? done : DummyRecDoneCallback;
        std::printf("QX_ERM_Create return %d %d\n", i, gERM[i].state);
        return i;
    }
    return -1;
}

int QX_ERM_Destroy(int id)
{
    std::lock_guard<std::mutex> g(semaERM);
    if (!gERMInit)
        return QX_ERM_Return_NotInit;
    if (!ValidId(id))
        return QX_ERM_Return_BadState;
    // An id never created answers NotInit, while an id out of range answers BadState.
    if (gERM[id].state == 0)
        return QX_ERM_Return_NotInit;
    FinishClip(id, gERM[id], false);
    gERM[id] = sERMEntity{};
    return QX_ERM_Return_OK;
}

int QX_ERM_StartRec(int id, int ignored, int width, int height, int timing_a, int timing_b, int audio_channels,
                    int event_code, int time0, int time1, int mjpeg, int aac, int aac_rate_flag)
{
    std::lock_guard<std::mutex> g(semaERM);
    if (!gERMInit)
        return QX_ERM_Return_NotInit;
    if (!ValidId(id))
        return QX_ERM_Return_BadState;
    sERMEntity &e = gERM[id];
    std::printf("QX_ERM_StartRec %d :: check1 %d\n", id, e.state);
    // Only a slot that is created and not recording may start, so a second StartRec during a
    // recording gets BadState.
    if (e.state != 1)
        return QX_ERM_Return_BadState;
    std::printf("QX_ERM_StartRec %d :: check2\n", id);
    e.width = width;
    e.height = height;
    e.timing_a = timing_a;
    e.timing_b = timing_b;
    e.audio_channels = audio_channels;
    e.mjpeg = mjpeg;
    e.event_code = event_code;
    e.event_time[0] = time0;
    e.event_time[1] = time1;
    e.writer = OpenWriter(e, aac, aac_rate_flag);
    if (!e.writer)
        return QX_ERM_Return_BadState; // stays created; the caller may try again
    std::printf("QX_ERM_StartRec %d :: check3\n", id);
    e.state = 2;
    return QX_ERM_Return_OK;
}

int QX_ERM_PutData(int id, int kind, const unsigned char *data, int len, int keyframe, int aac, int aac_rate_flag,
                   uint32_t timestamp)
{
    std::lock_guard<std::mutex> g(semaERM);
    if (!gERMInit)
        return QX_ERM_Return_NotInit;
    if (!ValidId(id) || gERM[id].state == 0)
        return QX_ERM_Return_BadState;
    sERMEntity &e = gERM[id];
    // Data for a slot that is not recording, and null or empty data, are dropped with OK.
    if (e.state != 2 || !data || len <= 0)
        return QX_ERM_Return_OK;
    // The writer can be missing after a failed open; data is dropped until an open succeeds.
    if (!e.writer && !(e.writer = OpenWriter(e, aac, aac_rate_flag)))
        return QX_ERM_Return_OK;
    // An H.264 clip ends at a key frame when the rest of the clip may not hold
    // another group of pictures.
    if (kind == 1 && keyframe && AVI_bytes_remain(e.writer) < kKeyFrameReserve)
    {
        // Example: 350,000 bytes remain, which is below 400,000, so the clip ends here and this
        // key frame opens the next clip.
        FinishClip(id, e, true);
        if (!(e.writer = OpenWriter(e, aac, aac_rate_flag)))
            return QX_ERM_Return_OK;
    }
    int r = Write(e.writer, kind, data, len, keyframe, timestamp);
    if (r == -2)
    {
        // The clip is full: hand it over and put the data into the next clip.
        FinishClip(id, e, true);
        if (!(e.writer = OpenWriter(e, aac, aac_rate_flag)))
            return QX_ERM_Return_OK;
        // The retry goes into a fresh clip that has not started, so a video frame that is not a
        // key frame, or audio, is dropped with 0 until the next key frame.
        r = Write(e.writer, kind, data, len, keyframe, timestamp);
        // A second -2 means the piece alone does not fit an empty clip, and it is lost.
        if (r == -2)
            LOG_WARN("event recorder: a piece of %d bytes does not fit into a clip", len);
    }
    if (r == -1)
        LOG_ERR("event recorder: clip index cannot grow");
    return QX_ERM_Return_OK;
}

int QX_ERM_StopRec(int id)
{
    std::lock_guard<std::mutex> g(semaERM);
    if (!gERMInit)
        return QX_ERM_Return_NotInit;
    if (!ValidId(id) || gERM[id].state != 2)
        return QX_ERM_Return_BadState;
    // The slot goes back to created, so StartRec may begin a new recording.
    FinishClip(id, gERM[id], true);
    gERM[id].state = 1;
    return QX_ERM_Return_OK;
}
