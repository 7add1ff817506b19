// The slow-down of failed logins: per address, and past a service's budget of
// failures across all addresses.
#include "login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Fake clock for throttles built with FakeNow; tests move it forward by hand in the unit of the
// hold lengths, and since it is shared and only grows, each test starts wherever the previous one
// left it.
int64_t gNow = 1000000;
int64_t FakeNow()
{
    return gNow;
}

std::string Nth(int i)
{
    return "10." + std::to_string(8 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

void FailTimes(LOGIN_Throttle &t, const char *peer, int n)
{
    for (int i = 0; i < n; ++i)
        t.Failed(peer);
}
} // namespace

TEST(LoginThrottle, HoldAfterThreeFailuresClearedBySuccess)
{
    LOGIN_Throttle t;
    // Two failures are free; the third starts a hold of at most kFirstHoldMs, and only for that
    // address.
    FailTimes(t, "192.0.2.1", 2);
    EXPECT_FALSE(t.HeldOff("192.0.2.1"));
    t.Failed("192.0.2.1");
    EXPECT_TRUE(t.HeldOff("192.0.2.1"));
    EXPECT_GT(t.RemainingMs("192.0.2.1"), 0);
    EXPECT_LE(t.RemainingMs("192.0.2.1"), LOGIN_Throttle::kFirstHoldMs);
    EXPECT_FALSE(t.HeldOff("192.0.2.2"));
    t.Failed("192.0.2.1"); // the fourth doubles the hold
    EXPECT_GT(t.RemainingMs("192.0.2.1"), LOGIN_Throttle::kFirstHoldMs);
    t.Passed("192.0.2.1");
    EXPECT_FALSE(t.HeldOff("192.0.2.1"));
}

TEST(LoginThrottle, OneHostIsOneEntryWhateverItsAddressForm)
{
    LOGIN_Throttle t;
    // The IPv4-mapped IPv6 form and the plain dotted form must land on one entry, so three
    // failures split across the two forms hold the host.
    t.Failed("::ffff:192.0.2.7");
    t.Failed("192.0.2.7");
    t.Failed("::ffff:192.0.2.7");
    EXPECT_TRUE(t.HeldOff("192.0.2.7"));
    // Addresses of one /64 network count together.
    t.Failed("2001:db8:1:2::1");
    t.Failed("2001:db8:1:2::2");
    t.Failed("2001:db8:1:2:aaaa:bbbb:cccc:dddd");
    // Three failures from different hosts of 2001:db8:1:2::/64 hold a fourth host of that network,
    // while the next /64 stays free.
    EXPECT_TRUE(t.HeldOff("2001:db8:1:2::99"));
    EXPECT_FALSE(t.HeldOff("2001:db8:1:3::1"));
}

TEST(LoginThrottle, ManyOtherAddressesDoNotWashAHoldOut)
{
    LOGIN_Throttle t;
    FailTimes(t, "198.51.100.1", 6); // held off for several seconds
    // Four times kAddresses peer strings, all different from each other, fail once each; the held
    // entry must survive this churn.
    for (int i = 0; i < 4 * LOGIN_Throttle::kAddresses; ++i)
        t.Failed(("203.0.113." + std::to_string(i % 250) + "/" + std::to_string(i)).c_str());
    EXPECT_TRUE(t.HeldOff("198.51.100.1"));
}

TEST(LoginThrottle, TableHoldsEveryAddressOfALink)
{
    // Failures spread out so that the budget across addresses is never spent:
    // only the per-address rule acts.
    for (int n : {80, LOGIN_Throttle::kAddresses})
    {
        SCOPED_TRACE(n);
        LOGIN_Throttle t(FakeNow);
        // The clock steps 100 per failure so failures never bunch up; kFreeFailures - 1 rounds
        // leave every address one failure short of a hold, and the last round must hold each one,
        // for 80 addresses and for kAddresses.
        for (int round = 0; round < LOGIN_Throttle::kFreeFailures - 1; ++round)
            for (int i = 0; i < n; ++i, gNow += 100)
                t.Failed(Nth(i).c_str());
        int held = 0;
        for (int i = 0; i < n; ++i, gNow += 100)
        {
            t.Failed(Nth(i).c_str());
            held += t.HeldOff(Nth(i).c_str());
        }
        EXPECT_EQ(held, n) << "every address kept its count until its own third failure";
    }
}

TEST(LoginThrottle, AHeldOffAddressIsNeverGivenAway)
{
    LOGIN_Throttle t(FakeNow);
    for (int i = 0; i < LOGIN_Throttle::kAddresses; ++i)
        FailTimes(t, Nth(i).c_str(), LOGIN_Throttle::kFreeFailures);
    const std::string newcomer = "192.0.2.200";
    EXPECT_TRUE(t.HeldOff(newcomer.c_str())) << "every entry is held off: a new address waits";
    t.Failed(newcomer.c_str());
    for (int i = 0; i < LOGIN_Throttle::kAddresses; i += 97)
        EXPECT_TRUE(t.HeldOff(Nth(i).c_str())) << Nth(i);
    gNow += LOGIN_Throttle::kLongestHoldMs;
    EXPECT_FALSE(t.HeldOff(newcomer.c_str())) << "the holds ended: room again";
}

TEST(LoginThrottle, PastTheBudgetEveryFailureHoldsItsAddressOff)
{
    LOGIN_Throttle t(FakeNow);
    // kFailuresPerSecond failures from distinct addresses in one instant spend the budget across
    // addresses without holding any of them.
    for (int i = 0; i < LOGIN_Throttle::kFailuresPerSecond; ++i)
    {
        t.Failed(Nth(i).c_str());
        EXPECT_FALSE(t.HeldOff(Nth(i).c_str())) << "within the budget the first failures are free";
    }
    t.Failed("192.0.2.50");
    EXPECT_EQ(t.RemainingMs("192.0.2.50"), LOGIN_Throttle::kFirstHoldMs);
    t.Failed("192.0.2.50");
    EXPECT_EQ(t.RemainingMs("192.0.2.50"), 2 * LOGIN_Throttle::kFirstHoldMs) << "doubling from the first failure";
    // The administrator's address has no failures: its login is judged, and
    // a correct password clears nothing else.
    EXPECT_FALSE(t.HeldOff("192.0.2.1"));
    t.Passed("192.0.2.1");
    EXPECT_TRUE(t.HeldOff("192.0.2.50"));
    // After a second of fake time the budget is whole again, so a single failure is free once
    // more.
    gNow += 1000; // the budget refills
    t.Failed("192.0.2.60");
    EXPECT_FALSE(t.HeldOff("192.0.2.60"));
}
