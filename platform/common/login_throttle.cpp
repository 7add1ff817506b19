#include "login_throttle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <utility>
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

// The address as the table keys it: "::ffff:a.b.c.d" is a.b.c.d; an IPv6
// address counts by its /64 network, since one host may use any address of it.
void KeyOf(const char *peer, char (&key)[64])
{
    const char *p = peer ? peer : "";
    if (std::strncmp(p, "::ffff:", 7) == 0 && std::strchr(p + 7, '.'))
        p += 7;
    in6_addr a6{};
    if (std::strchr(p, ':') && inet_pton(AF_INET6, p, &a6) == 1)
    {
        std::memset(a6.s6_addr + 8, 0, 8);
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, &a6, text, sizeof text))
        {
            std::snprintf(key, sizeof key, "%s/64", text);
            return;
        }
    }
    std::snprintf(key, sizeof key, "%s", p);
}
} // namespace

// The order in which entries give way to a new address: free ones, then
// those not held off by last use, then held-off ones by the end of their hold.
std::pair<bool, int64_t> LOGIN_Throttle::Rank(const Entry &e, int64_t now)
{
    bool held = e.seen != 0 && e.until > now;
    return {held, held ? e.until : e.seen};
}

LOGIN_Throttle::Entry *LOGIN_Throttle::Find(const char *peer, bool make)
{
    char key[64] = {};
    KeyOf(peer, key);
    int64_t now = NowMs();
    // A new address takes a free entry, else the one seen last longest ago
    // among those not held off (so that many addresses cannot wash a held-off
    // one out of the table), else the one whose hold ends first.
    Entry *oldest = nullptr;
    for (Entry &e : table_)
    {
        if (e.seen && std::strcmp(e.peer, key) == 0)
        {
            e.seen = now;
            return &e;
        }
        if (!oldest || Rank(e, now) < Rank(*oldest, now))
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
