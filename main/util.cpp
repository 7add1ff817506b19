/*
 * Thin wrappers over pthread mutexes, sigaction, the wall clock and nanosleep, plus small string
 * and number helpers. UTIL_init creates the module's printf lock and UTIL_exit destroys it. The
 * mutex helpers return the pthread result code unchanged.
 */
#include "util.h"

#include "sysclock.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace
{
// In this file, only UTIL_init and UTIL_exit use this lock.
pthread_mutex_t gUTIL_printfLock;
}

int UTIL_mutexCreate(pthread_mutex_t *m)
{
    int rc = pthread_mutex_init(m, nullptr);
    if (rc != 0)
    {
        std::printf(" ERROR  (%s|%s|%d): ", "util_mutex", "UTIL_mutexCreate", 14);
        std::printf("UTIL_mutexCreate() = %d \r\n", rc);
    }
    return rc;
}

int UTIL_mutexDelete(pthread_mutex_t *m)
{
    pthread_mutex_destroy(m);
    return 0;
}

int UTIL_mutexLock(pthread_mutex_t *m) { return pthread_mutex_lock(m); }
int UTIL_mutexUnlock(pthread_mutex_t *m) { return pthread_mutex_unlock(m); }

int UTIL_init()
{
    int rc = UTIL_mutexCreate(&gUTIL_printfLock);
    if (rc != 0)
    {
        std::printf(" ERROR  (%s|%s|%d): ", "util", "UTIL_init", 17);
        std::printf("UTIL_mutexCreate()\n");
    }
    return rc;
}

void UTIL_exit() { UTIL_mutexDelete(&gUTIL_printfLock); }

int UTIL_attachSignalHandler(int sig, void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // The sigaction result is not checked, so the function returns 0 whatever happens. With flags
    // 0, an interrupted system call is not restarted.
    sigaction(sig, &sa, nullptr);
    return 0;
}

int UTIL_getCurTimeInMsec()
{
    struct timeval tv;
    // A failed clock read gives 0.
    if (CLK_GetTimeOfDay(&tv) != 0)
        return 0;
    // Wraps in 32 bits, as callers expect.
    unsigned long long ms = static_cast<unsigned long long>(tv.tv_sec) * 1000ULL + tv.tv_usec / 1000;
    // Keeps the low 32 bits of milliseconds since the epoch.
    return static_cast<int>(static_cast<unsigned int>(ms));
}

void UTIL_waitMsecs(unsigned int ms)
{
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Reads the text as hexadecimal with no prefix. Every character shifts the value by four bits, and
// a non-hex character adds digit 0, so "1g" gives 0x10 = 16. High bits beyond 32 are lost.
int xstrtoi(const char *text)
{
    unsigned int v = 0;
    if (!text)
        return 0;
    for (const char *p = text; *p; ++p)
    {
        int d = 0;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        v = (v << 4) + static_cast<unsigned int>(d);
    }
    return static_cast<int>(v);
}

int UTIL_getHostName(char *buf, size_t size)
{
    if (!buf || size == 0)
        return -1;
    std::memset(buf, 0, size);
    // Passing size - 1 keeps the last byte zero from the memset, so a truncated name is still
    // terminated.
    if (gethostname(buf, size - 1) != 0)
        return -1;
    return 0;
}

char *UTIL_findLastChar(const char *text, char c)
{
    if (!text)
        return nullptr;
    const char *p = std::strrchr(text, c);
    // Returns the text just after the last c, so "a/b/c" with '/' gives "c"; the result is null
    // when c does not occur.
    return p ? const_cast<char *>(p + 1) : nullptr;
}

int get_audio_sample_rate(int index, int algorithm)
{
    std::printf("index %d, algorightm %d\n", index, algorithm);
    // Algorithm 0 always gives 8000 Hz. Otherwise indexes 2, 3 and 4 are mapped and any other
    // index gives 32000.
    if (algorithm == 0)
        return 8000;
    switch (index)
    {
    case 2: return 44100;
    case 3: return 48000;
    case 4: return 16000;
    default: return 32000;
    }
}
