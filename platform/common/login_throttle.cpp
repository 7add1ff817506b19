#include "login_throttle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The address as the table keys it: "::ffff:a.b.c.d" is a.b.c.d.
void KeyOf(const char *peer, char (&key)[64])
{
    const char *p = peer ? peer : "";
    if (std::strncmp(p, "::ffff:", 7) == 0 && std::strchr(p + 7, '.'))
        p += 7;
    std::snprintf(key, sizeof key, "%s", p);
}
} // namespace

LOGIN_Throttle::Entry *LOGIN_Throttle::Find(const char *peer, bool make)
{
    char key[64] = {};
    KeyOf(peer, key);
    int64_t now = NowMs();
    Entry *oldest = &table_[0];
    for (Entry &e : table_)
    {
        if (e.seen && std::strcmp(e.peer, key) == 0)
        {
            e.seen = now;
            return &e;
        }
        if (e.seen < oldest->seen)
            oldest = &e;
    }
    if (!make)
        return nullptr;
    *oldest = Entry{};
    std::memcpy(oldest->peer, key, sizeof key);
    oldest->seen = now;
    return oldest;
}

bool LOGIN_Throttle::HeldOff(const char *peer)
{
    return RemainingMs(peer) > 0;
}

int64_t LOGIN_Throttle::RemainingMs(const char *peer)
{
    std::lock_guard lk(lock_);
    Entry *e = Find(peer, false);
    return e ? std::max<int64_t>(0, e->until - NowMs()) : 0;
}

void LOGIN_Throttle::Failed(const char *peer)
{
    std::lock_guard lk(lock_);
    Entry *e = Find(peer, true);
    if (++e->failures >= kFreeFailures)
        e->until = NowMs() + std::min<int64_t>(kFirstHoldMs << std::min(e->failures - kFreeFailures, 6), kLongestHoldMs);
}

void LOGIN_Throttle::Passed(const char *peer)
{
    std::lock_guard lk(lock_);
    if (Entry *e = Find(peer, false))
        *e = Entry{};
}

void LOGIN_Throttle::Clear()
{
    std::lock_guard lk(lock_);
    for (Entry &e : table_)
        e = Entry{};
}
