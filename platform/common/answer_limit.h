// Limit on the answers the camera sends to requests anyone may send without a
// login (WS-Discovery Probes, the UDP discovery search): a forged source
// address must not turn the camera into an amplifier aimed at a victim, nor
// flood the link.
//
// Token buckets: each source address may have kPerSourceBurst answers at once
// and kPerSourcePerSecond a second after that; all sources together
// kTotalBurst at once and kTotalPerSecond a second. A search tool or ONVIF
// client asks once and repeats a few times, so it never meets the limit. The
// table keeps the kSources addresses seen last; a source pushed out of it
// starts again with a full bucket (the total limit still holds).
#pragma once

#include <cstdint>
#include <mutex>

class ANSWER_Limit
{
  public:
    static constexpr int kPerSourcePerSecond = 2;
    static constexpr int kPerSourceBurst = 5;
    static constexpr int kTotalPerSecond = 20;
    static constexpr int kTotalBurst = 40;
    static constexpr int kSources = 64;

    // True when an answer to the IPv4 address (host byte order) may go out
    // now; it is then counted. Refusals are logged with the service's name, at
    // most once a minute per source and once a second in all.
    bool Allow(uint32_t source, const char *service);
    // The same at a given time (milliseconds of a steady clock), for tests.
    bool AllowAt(uint32_t source, int64_t now_ms);

  private:
    struct Bucket
    {
        int64_t milli = 0; // thousandths of an answer
        int64_t at = 0;    // when last filled
    };
    struct Entry
    {
        uint32_t source = 0;
        bool used = false;
        int64_t seen = 0, logged = 0;
        Bucket bucket;
    };
    std::mutex lock_;
    Entry table_[kSources];
    Bucket total_;
    bool total_started_ = false;
    int64_t logged_ = 0;
    bool AllowLocked(uint32_t source, int64_t now_ms, bool &log_refusal);
};
