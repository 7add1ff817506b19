#include "login_throttle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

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
std::string KeyOf(const char *peer)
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
            return std::string(text) + "/64";
    }
    return std::string(p, strnlen(p, 63));
}

int64_t HoldMs(int doublings)
{
    return std::min<int64_t>(LOGIN_Throttle::kFirstHoldMs << std::clamp(doublings, 0, 6),
                             LOGIN_Throttle::kLongestHoldMs);
}
} // namespace

LOGIN_Throttle::LOGIN_Throttle() : LOGIN_Throttle(NowMs)
{
}

LOGIN_Throttle::LOGIN_Throttle(Clock clock) : clock_(clock), budgetAt_(clock())
{
}

// The entry of key (moved to the front), or a new one when make is set: a free
// place, else the entry seen last longest ago that is not held off. Null when
// there is none (every entry held off) or make is not set.
LOGIN_Throttle::Entry *LOGIN_Throttle::Find(const std::string &key, int64_t now, bool make)
{
    if (auto it = index_.find(key); it != index_.end())
    {
        lru_.splice(lru_.begin(), lru_, it->second);
        return &*it->second;
    }
    if (!make)
        return nullptr;
    if (lru_.size() < static_cast<size_t>(kAddresses))
    {
        lru_.push_front(Entry{key});
        index_[key] = lru_.begin();
        return &lru_.front();
    }
    for (auto it = lru_.end(); it != lru_.begin();)
    {
        --it;
        if (it->until > now)
            continue;
        index_.erase(it->key);
        *it = Entry{key};
        lru_.splice(lru_.begin(), lru_, it);
        index_[key] = lru_.begin();
        return &lru_.front();
    }
    return nullptr;
}

int64_t LOGIN_Throttle::RemainingLocked(const char *peer, int64_t now)
{
    std::string key = KeyOf(peer);
    if (auto it = index_.find(key); it != index_.end())
        return std::max<int64_t>(0, it->second->until - now);
    if (lru_.size() < static_cast<size_t>(kAddresses))
        return 0;
    // A new address needs an entry that is not held off; it waits for the first hold to end.
    int64_t first = INT64_MAX;
    for (const Entry &e : lru_)
    {
        if (e.until <= now)
            return 0;
        first = std::min(first, e.until - now);
    }
    return first;
}

bool LOGIN_Throttle::TakeBudget(int64_t now)
{
    budget_ = std::min<double>(kFailuresPerSecond,
                               budget_ + static_cast<double>(now - budgetAt_) * kFailuresPerSecond / 1000.0);
    budgetAt_ = now;
    if (budget_ < 1.0)
        return false;
    budget_ -= 1.0;
    return true;
}

bool LOGIN_Throttle::HeldOff(const char *peer)
{
    return RemainingMs(peer) > 0;
}

int64_t LOGIN_Throttle::RemainingMs(const char *peer)
{
    std::lock_guard lk(lock_);
    return RemainingLocked(peer, clock_());
}

void LOGIN_Throttle::Failed(const char *peer)
{
    std::lock_guard lk(lock_);
    int64_t now = clock_();
    bool withinBudget = TakeBudget(now);
    Entry *e = Find(KeyOf(peer), now, true);
    if (!e)
        return; // every entry is held off, and so is this address until one ends
    ++e->failures;
    if (!withinBudget)
        e->until = std::max(e->until, now + HoldMs(e->failures - 1));
    else if (e->failures >= kFreeFailures)
        e->until = std::max(e->until, now + HoldMs(e->failures - kFreeFailures));
}

void LOGIN_Throttle::Passed(const char *peer)
{
    std::lock_guard lk(lock_);
    if (auto it = index_.find(KeyOf(peer)); it != index_.end())
    {
        lru_.erase(it->second);
        index_.erase(it);
    }
}

void LOGIN_Throttle::Clear()
{
    std::lock_guard lk(lock_);
    lru_.clear();
    index_.clear();
    budget_ = kFailuresPerSecond;
    budgetAt_ = clock_();
}
