/*
 * Decides whether an answer to an IPv4 source may go out now, using token buckets counted in
 * thousandths of an answer: one bucket per source, held in a fixed table that reuses its least
 * recently seen entry, and one bucket for all sources together. Allow and AllowAt take the lock
 * and call AllowLocked. Allow also logs refusals after releasing the lock, so the slow text
 * formatting does not run while it is held.
 */
#include "answer_limit.h"

#include "qx_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>

namespace
{
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds what the time since the last fill earns, up to the burst; true (and one
// answer taken) when a whole answer is there.
bool Take(int64_t &milli, int64_t &at, int64_t now, int per_second, int burst)
{
    // A clock reading at or before the last fill adds nothing, so time running backwards never
    // takes tokens away.
    if (now > at)
    {
        // With 2 a second and a burst of 5, 300 ms adds 600 thousandths. The bucket is capped at
        // 5000, so idle time never earns more than the burst.
        milli = std::min<int64_t>(milli + (now - at) * per_second, int64_t(burst) * 1000);
        at = now;
    }
    if (milli < 1000)
        return false;
    milli -= 1000;
    return true;
}
} // namespace

bool ANSWER_Limit::AllowLocked(uint32_t source, int64_t now, bool &log_refusal)
{
    log_refusal = false;
    Entry *e = nullptr, *oldest = &table_[0];
    for (Entry &t : table_)
    {
        if (t.used && t.source == source)
        {
            e = &t;
            break;
        }
        // Free slots win, and once a free slot is picked no used slot replaces it; otherwise the
        // entry with the smallest seen time is kept.
        if (!t.used || (oldest->used && t.seen < oldest->seen))
            oldest = &t;
    }
    if (!e)
    {
        e = oldest;
        *e = Entry{};
        e->used = true;
        e->source = source;
        // A new or evicted source starts with a full burst.
        e->bucket.milli = int64_t(kPerSourceBurst) * 1000;
        e->bucket.at = now;
        // Backdated a minute so the first refusal of a new source can be logged at once.
        e->logged = now - 60000;
    }
    e->seen = now;
    if (!total_started_)
    {
        total_started_ = true;
        total_.milli = int64_t(kTotalBurst) * 1000;
        total_.at = now;
    }
    // The source's own bucket first: a flooding source does not use up the total.
    bool ok = Take(e->bucket.milli, e->bucket.at, now, kPerSourcePerSecond, kPerSourceBurst);
    if (ok && !Take(total_.milli, total_.at, now, kTotalPerSecond, kTotalBurst))
    {
        // The token goes back because the total bucket refused the answer.
        e->bucket.milli += 1000; // not answered: the source keeps its token
        ok = false;
    }
    // logged_ == 0 means no refusal has been logged yet.
    if (!ok && now - e->logged >= 60000 && (logged_ == 0 || now - logged_ >= 1000))
    {
        log_refusal = true;
        e->logged = logged_ = now;
    }
    return ok;
}

bool ANSWER_Limit::AllowAt(uint32_t source, int64_t now_ms)
{
    std::lock_guard lk(lock_);
    bool log = false;
    return AllowLocked(source, now_ms, log);
}

bool ANSWER_Limit::Allow(uint32_t source, const char *service)
{
    bool log = false, ok;
    {
        std::lock_guard lk(lock_);
        ok = AllowLocked(source, NowMs(), log);
    }
    if (log)
    {
        // The source is in host byte order, but in_addr needs network order.
        in_addr a{htonl(source)};
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &a, text, sizeof text);
        LOG_WARN("%s: requests from %s come faster than %d a second: answers held back", service, text,
                 kPerSourcePerSecond);
    }
    return ok;
}
