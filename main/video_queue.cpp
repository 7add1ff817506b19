/*
 * Four fixed ring queues of 512 slots, each guarded by a binary semaphore that
 * VideoDecodeQueueInit creates; every other call returns -1 for a channel that was never
 * initialised. Put stores the caller's pointer in a slot and Get hands it back and empties the
 * slot. Clear, and a Get that finds a null slot, free every buffer still held. The counters run
 * modulo 512, so at most 511 entries are held at once.
 */
#include "video_queue.h"

#include <cstdio>
#include <cstdlib>
#include <semaphore.h>

namespace
{
constexpr int kChannels = 4;
constexpr int kSlots = 512;

struct VideoQueue
{
    unsigned char *buffer[kSlots];
    int length[kSlots];
    int video[kSlots];
    int read;
    int write;
    // wcount and rcount wrap at kSlots just like write and read, so only their difference means
    // anything.
    int wcount;
    int rcount;
    int state;
    int videoNum;
    sem_t sem;
    bool semReady;
};

VideoQueue g_queue[kChannels];

bool valid(int ch) { return ch >= 0 && ch < kChannels; }

// For example, wcount 3 and rcount 510 give (3 - 510 + 512) % 512 = 5 entries.
int queued(const VideoQueue &q) { return (q.wcount - q.rcount + kSlots) % kSlots; }

struct Guard
{
    VideoQueue &q;
    explicit Guard(VideoQueue &qq) : q(qq)
    {
        // The wait is retried until it succeeds, for example after a signal interrupts it. The
        // destructor releases the semaphore, so every return after a Guard releases it.
        while (sem_wait(&q.sem) != 0)
        {
        }
    }
    ~Guard() { sem_post(&q.sem); }
};

void reset_locked(VideoQueue &q)
{
    for (int i = 0; i < kSlots; ++i)
    {
        std::free(q.buffer[i]);
        q.buffer[i] = nullptr;
        q.video[i] = 0;
        q.length[i] = 0;
    }
    q.read = q.write = q.wcount = q.rcount = q.state = q.videoNum = 0;
}
} // namespace

int VideoDecodeQueueInit(int ch)
{
    if (!valid(ch))
        return -1;
    VideoQueue &q = g_queue[ch];
    if (!q.semReady)
    {
        // The semaphore is created once. A later Init keeps it and empties the slots and counters.
        sem_init(&q.sem, 0, 1);
        q.semReady = true;
    }
    Guard g(q);
    for (int i = 0; i < kSlots; ++i)
    {
        q.buffer[i] = nullptr;
        q.video[i] = 0;
        q.length[i] = 0;
    }
    q.read = q.write = q.wcount = q.rcount = q.state = q.videoNum = 0;
    return 1;
}

int VideoDecodeQueuePut(int ch, int length, unsigned char *buffer, int video)
{
    if (!valid(ch) || !g_queue[ch].semReady)
        return -1;
    VideoQueue &q = g_queue[ch];
    Guard g(q);
    // The queue counts as full at 511 entries, because at 512 the difference would wrap to 0 and
    // look empty. On success Put returns the new count.
    if (queued(q) >= kSlots - 1)
        return -1;
    q.buffer[q.write] = buffer;
    q.length[q.write] = length;
    q.video[q.write] = video;
    q.write = (q.write + 1) % kSlots;
    q.wcount = (q.wcount + 1) % kSlots;
    if (video)
        ++q.videoNum;
    return queued(q);
}

int VideoDecodeQueueGet(int ch, int *length, unsigned char **buffer)
{
    if (!valid(ch) || !g_queue[ch].semReady || !length || !buffer)
        return -1;
    VideoQueue &q = g_queue[ch];
    Guard g(q);
    if (queued(q) == 0)
        return -1;
    // An occupied slot with a null pointer is treated as a broken queue: every buffer is freed,
    // the queue is reset and -1 is returned.
    if (!q.buffer[q.read])
    {
        std::printf("VideoDecodeQueueGet %d :: Queue error occurs - clear this queue\n", ch);
        reset_locked(q);
        return -1;
    }
    *buffer = q.buffer[q.read];
    *length = q.length[q.read];
    // Counts only the entries Put marked as video, and never goes below zero.
    if (q.video[q.read] && q.videoNum > 0)
        --q.videoNum;
    q.buffer[q.read] = nullptr;
    q.video[q.read] = 0;
    q.read = (q.read + 1) % kSlots;
    q.rcount = (q.rcount + 1) % kSlots;
    return queued(q);
}

int VideoDecodeQueueClear(int ch)
{
    if (!valid(ch) || !g_queue[ch].semReady)
        return -1;
    Guard g(g_queue[ch]);
    reset_locked(g_queue[ch]);
    return 1;
}

int VideoDecodeQueueGetNum(int ch)
{
    if (!valid(ch) || !g_queue[ch].semReady)
        return -1;
    Guard g(g_queue[ch]);
    return queued(g_queue[ch]);
}

int VideoDecodeQueueGetVideoNum(int ch)
{
    if (!valid(ch) || !g_queue[ch].semReady)
        return -1;
    Guard g(g_queue[ch]);
    return g_queue[ch].videoNum;
}

int VideoDecodeQueueGetState(int ch)
{
    if (!valid(ch) || !g_queue[ch].semReady)
        return -1;
    Guard g(g_queue[ch]);
    return g_queue[ch].state;
}

int VideoDecodeQueueSetState(int ch, int state)
{
    if (!valid(ch) || !g_queue[ch].semReady)
        return -1;
    Guard g(g_queue[ch]);
    g_queue[ch].state = state;
    return 1;
}
