// The send queue between the data threads and the "RTSPWrite" thread: 16 queues
// of 128 slots (only queue 0 is used), each holding at most 127 frames and
// 2,097,151 bytes of frame data. A put copies the frame; a get hands the copy
// to the caller. The sender sleeps on the queue's condition while it is empty.
#include "qx_log.h"
#include "rtspman.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
struct READQ_SLOT
{
    int32_t stream;
    int32_t media; // 1 video, 0 audio
    char *data;    // heap copy of the frame
    int32_t size;
    uint32_t ts;
    int32_t bitrate;
    int32_t key;
};

struct READQ
{
    std::mutex lock;
    std::condition_variable ready;
    READQ_SLOT slot[RTSPMAN_QUEUE_SLOTS] = {};
    int32_t bytes = 0;
    int32_t read = 0;
    int32_t write = 0;
    int32_t count = 0;
};

READQ sReadQ[RTSPMAN_QUEUE_COUNT];

// Frees what a queue still holds; called with its lock held.
void empty_locked(READQ &q)
{
    while (q.count > 0)
    {
        std::free(q.slot[q.read].data);
        q.slot[q.read] = {};
        q.read = (q.read + 1) % RTSPMAN_QUEUE_SLOTS;
        q.count--;
    }
    q.bytes = 0;
    q.read = q.write = 0;
}
} // namespace

int VideoReadQueueInit(unsigned q)
{
    if (q >= RTSPMAN_QUEUE_COUNT)
    {
        LOG_ERR("id is invalid %u", q);
        return -1;
    }
    std::lock_guard lk(sReadQ[q].lock);
    empty_locked(sReadQ[q]);
    return 1;
}

int VideoReadQueuePut(unsigned q, int stream, int media, const void *data, int size, int ts, int bitrate, int key)
{
    if (q >= RTSPMAN_QUEUE_COUNT)
    {
        LOG_ERR("id is invalid %u", q);
        return -1;
    }
    if (!data || size <= 0)
    {
        LOG_ERR("empty frame %d", size);
        return -1;
    }
    READQ &Q = sReadQ[q];
    {
        std::lock_guard lk(Q.lock);
        if (static_cast<long>(Q.bytes) + size > RTSPMAN_QUEUE_MAX_BYTES)
        {
            LOG_ERR("que is full 1 :: %d, %d, %d", Q.bytes, size, key);
            return -1;
        }
        if (Q.count >= RTSPMAN_QUEUE_SLOTS - 1)
        {
            LOG_ERR("que is full 2");
            return -1;
        }
        char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
        if (!copy)
        {
            LOG_ERR("memory error");
            return -1;
        }
        std::memcpy(copy, data, static_cast<size_t>(size));
        Q.slot[Q.write] = {stream, media, copy, size, static_cast<uint32_t>(ts), bitrate, key};
        Q.bytes += size;
        Q.write = (Q.write + 1) % RTSPMAN_QUEUE_SLOTS;
        Q.count++;
    }
    Q.ready.notify_one();
    return 1;
}

int VideoReadQueueGet(unsigned q, int *stream, int *media, void **data, int *size, int *ts, int *bitrate, int *key)
{
    if (q >= RTSPMAN_QUEUE_COUNT)
    {
        LOG_ERR("id is invalid %u", q);
        return -1;
    }
    READQ &Q = sReadQ[q];
    std::lock_guard lk(Q.lock);
    if (Q.count == 0)
        return 0;
    READQ_SLOT s = Q.slot[Q.read];
    Q.slot[Q.read] = {};
    Q.read = (Q.read + 1) % RTSPMAN_QUEUE_SLOTS;
    Q.count--;
    Q.bytes -= s.size;
    if (stream)
        *stream = s.stream;
    if (media)
        *media = s.media;
    if (size)
        *size = s.size;
    if (ts)
        *ts = static_cast<int>(s.ts);
    if (bitrate)
        *bitrate = s.bitrate;
    if (key)
        *key = s.key;
    if (data)
        *data = s.data;
    else
        std::free(s.data);
    return s.size;
}

int VideoReadQueueWait(unsigned q, int timeout_ms)
{
    if (q >= RTSPMAN_QUEUE_COUNT)
        return -1;
    READQ &Q = sReadQ[q];
    std::unique_lock lk(Q.lock);
    return Q.ready.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return Q.count > 0; }) ? 1 : 0;
}

int VideoReadQueueCount(unsigned q, int *bytes)
{
    if (q >= RTSPMAN_QUEUE_COUNT)
        return -1;
    std::lock_guard lk(sReadQ[q].lock);
    if (bytes)
        *bytes = sReadQ[q].bytes;
    return sReadQ[q].count;
}
