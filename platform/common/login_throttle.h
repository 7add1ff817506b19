// Slow-down of repeated failed logins, per requester address and per service.
//
// After three failures in a row from one address, the address is held off for
// 1 s, doubling with every further failure up to 64 s. While an address is held
// off, its login attempts are answered as failed without looking at the
// credentials (nothing is computed for it). A success clears the address.
//
// Each service also has one budget of failed checks per second across all
// addresses (kFailuresPerSecond). Past it, failures are no longer free: every
// failed check holds its address off at once, 1 s doubling from the first
// failure. The budget only slows failures down: a correct password from an
// address that is not held off is always judged and let in.
//
// A table keeps kAddresses addresses, enough for every host of a link; a new
// one replaces the one seen last longest ago that is not held off, and never a
// held-off one (while every entry is held off, a new address is held off too,
// so that many addresses cannot wash a hold out). An IPv4 address written as an
// IPv4-mapped IPv6 address ("::ffff:a.b.c.d") counts as the IPv4 address, and an
// IPv6 address counts by its /64 network.
// Every service that checks logins (web server, ONVIF, the parameter API's
// password check) keeps its own table.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class LOGIN_Throttle
{
  public:
    using Clock = int64_t (*)(); // milliseconds of a monotonic clock
    LOGIN_Throttle();
    explicit LOGIN_Throttle(Clock clock);

    // True while the address is held off.
    bool HeldOff(const char *peer);
    void Failed(const char *peer);
    void Passed(const char *peer);
    // Milliseconds the address is still held off (0 when it is not).
    int64_t RemainingMs(const char *peer);
    // Forgets every address and the spent budget.
    void Clear();

    static constexpr int kFreeFailures = 3;
    static constexpr int64_t kFirstHoldMs = 1000;
    static constexpr int64_t kLongestHoldMs = 64000;
    static constexpr int kAddresses = 4096;
    static constexpr int kFailuresPerSecond = 10;

  private:
    struct Entry
    {
        std::string key;
        int failures = 0;
        int64_t until = 0;
    };
    using Lru = std::list<Entry>; // most recently seen first
    Entry *Find(const std::string &key, int64_t now, bool make);
    int64_t RemainingLocked(const char *peer, int64_t now);
    bool TakeBudget(int64_t now);
    Clock clock_;
    std::mutex lock_;
    Lru lru_;
    std::unordered_map<std::string, Lru::iterator> index_;
    // The global budget: a bucket of kFailuresPerSecond failures, refilled continuously.
    double budget_ = kFailuresPerSecond;
    int64_t budgetAt_ = 0;
};
