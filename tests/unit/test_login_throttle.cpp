// The per-address slow-down of failed logins.
#include "login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
void FailTimes(LOGIN_Throttle &t, const char *peer, int n)
{
    for (int i = 0; i < n; ++i)
        t.Failed(peer);
}
} // namespace

TEST(LoginThrottle, HoldAfterThreeFailuresClearedBySuccess)
{
    LOGIN_Throttle t;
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
    t.Failed("::ffff:192.0.2.7");
    t.Failed("192.0.2.7");
    t.Failed("::ffff:192.0.2.7");
    EXPECT_TRUE(t.HeldOff("192.0.2.7"));
    // Addresses of one /64 network count together.
    t.Failed("2001:db8:1:2::1");
    t.Failed("2001:db8:1:2::2");
    t.Failed("2001:db8:1:2:aaaa:bbbb:cccc:dddd");
    EXPECT_TRUE(t.HeldOff("2001:db8:1:2::99"));
    EXPECT_FALSE(t.HeldOff("2001:db8:1:3::1"));
}

TEST(LoginThrottle, ManyOtherAddressesDoNotWashAHoldOut)
{
    LOGIN_Throttle t;
    FailTimes(t, "198.51.100.1", 6); // held off for several seconds
    for (int i = 0; i < 4 * LOGIN_Throttle::kAddresses; ++i)
        t.Failed(("203.0.113." + std::to_string(i % 250) + "/" + std::to_string(i)).c_str());
    EXPECT_TRUE(t.HeldOff("198.51.100.1"));
}
