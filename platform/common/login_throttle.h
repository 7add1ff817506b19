// Slow-down of repeated failed logins, per requester address.
//
// After three failures in a row from one address, the address is held off for
// 1 s, doubling with every further failure up to 64 s. While an address is held
// off, its login attempts are answered as failed without looking at the
// credentials (nothing is computed for it). A success clears the address. Each
// table keeps 64 addresses (a new one replaces the one seen last longest ago
// that is not held off); an IPv4 address written as an IPv4-mapped IPv6
// address ("::ffff:a.b.c.d") counts as the IPv4 address, and an IPv6 address
// counts by its /64 network.
// Every service that checks logins (web server, ONVIF, the parameter API's
// password check) keeps its own table.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

class LOGIN_Throttle
{
  public:
    // True while the address is held off.
    bool HeldOff(const char *peer);
    void Failed(const char *peer);
    void Passed(const char *peer);
    // Milliseconds the address is still held off (0 when it is not).
    int64_t RemainingMs(const char *peer);
    // Forgets every address.
    void Clear();

    static constexpr int kFreeFailures = 3;
    static constexpr int64_t kFirstHoldMs = 1000;
    static constexpr int64_t kLongestHoldMs = 64000;
    static constexpr int kAddresses = 64;

  private:
    struct Entry
    {
        char peer[64] = {};
        int failures = 0;
        int64_t until = 0, seen = 0;
    };
    Entry *Find(const char *peer, bool make);
    static std::pair<bool, int64_t> Rank(const Entry &e, int64_t now);
    std::mutex lock_;
    Entry table_[kAddresses];
};
