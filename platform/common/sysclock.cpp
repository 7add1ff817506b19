/*
 * Keeps the device clock as the host's CLOCK_REALTIME plus an atomic microsecond offset: setting
 * the clock stores only the difference from the host, and reading adds it back. The host clock
 * itself is never changed, and every reader loads one shared offset value.
 */
#include "sysclock.h"

#include <atomic>

namespace
{
std::atomic<long long> g_offset_us{0};

long long host_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}
} // namespace

int CLK_GetTimeOfDay(struct timeval *tv)
{
    if (!tv)
        return -1;
    long long us = host_us() + g_offset_us.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000LL);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000LL);
    return 0;
}

time_t CLK_Time(time_t *t)
{
    struct timeval tv;
    CLK_GetTimeOfDay(&tv);
    if (t)
        *t = tv.tv_sec;
    return tv.tv_sec;
}

int CLK_SetTimeOfDay(const struct timeval *tv)
{
    if (!tv)
        return -1;
    long long want = static_cast<long long>(tv->tv_sec) * 1000000LL + tv->tv_usec;
    g_offset_us.store(want - host_us());
    return 0;
}

long long CLK_OffsetUs() { return g_offset_us.load(); }
