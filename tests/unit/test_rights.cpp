// The rights rule: which priority each kind of key needs.
#include "rights.h"

#include <gtest/gtest.h>

TEST(Rights, KeyWritePriorities)
{
    struct Case
    {
        const char *key;
        int need;
    } cases[] = {
        // Who may do what, the device's identity, services and ports: the administrator.
        {"USR_ADD", RIGHTS_ADMIN},
        {"USR_DEL", RIGHTS_ADMIN},
        {"USR_MODPASS", RIGHTS_ADMIN},
        {"USR_MODPRI", RIGHTS_ADMIN},
        {"USR_LIST", RIGHTS_ADMIN},
        {"SYS_LOGINSKIPENABLE", RIGHTS_ADMIN},
        {"SYS_LOGINSKIPPRIORITY", RIGHTS_ADMIN},
        {"SYS_LOGINAUTHTYPE", RIGHTS_ADMIN},
        {"NET_USEHTTPAPIAUTH", RIGHTS_ADMIN},
        {"NET_USERTSPAUTH", RIGHTS_ADMIN},
        {"NET_MAC", RIGHTS_ADMIN},
        {"SYS_SERIALNUMBER", RIGHTS_ADMIN},
        {"SYS_RESET", RIGHTS_ADMIN},
        {"NET_HTTPPORT", RIGHTS_ADMIN},
        {"NET_HTTPSPORT", RIGHTS_ADMIN},
        {"NET_RTSPPORT", RIGHTS_ADMIN},
        {"NET_SSH_ENABLE", RIGHTS_ADMIN},
        {"NET_SSH_PORT", RIGHTS_ADMIN},
        {"NET_IP_FILTER_RULES", RIGHTS_ADMIN},
        {"NET_IP_FILTER_ENABLE", RIGHTS_ADMIN},
        {"NET_IP_FILTER_TYPE", RIGHTS_ADMIN},
        {"NET_UPNPENABLE", RIGHTS_ADMIN},
        {"NET_ZEROCONFENABLE", RIGHTS_ADMIN},
        {"NET_WSDISCOVERYENABLE", RIGHTS_ADMIN},
        // Network settings and restarts: a manager.
        {"NET_LOCALIP", RIGHTS_MANAGER},
        {"NET_MTUSIZE", RIGHTS_MANAGER},
        {"NET_DYNDNSPASSWD", RIGHTS_MANAGER},
        {"SYS_REBOOT", RIGHTS_MANAGER},
        {"SYS_RESETSOFT", RIGHTS_MANAGER},
        // The clock, its sources and the names the device shows: a manager.
        {"SYS_CURRENTTIME", RIGHTS_MANAGER},
        {"SYS_TIMEZONE", RIGHTS_MANAGER},
        {"SYS_DLSENABLE", RIGHTS_MANAGER},
        {"SYS_NTPENABLE", RIGHTS_MANAGER},
        {"SYS_NTPDOMAIN", RIGHTS_MANAGER},
        {"SYS_GPSCLOCKSYNC", RIGHTS_MANAGER},
        {"SYS_MODELNAME2", RIGHTS_MANAGER},
        {"SYS_SYSTEMID", RIGHTS_MANAGER},
        // Picture, events, thermal and the user's own account: a user.
        {"VID_BRIGHTNESS", RIGHTS_USER},
        {"EVT_EMAILSERVER", RIGHTS_USER},
        {"NET_THERMAL_E", RIGHTS_USER},
        {"SYS_TIMEFORMAT", RIGHTS_USER},
        {"SYS_BURNINID", RIGHTS_USER},
        {"USR_UPDATEPASS", RIGHTS_USER},
        {"USR_CHECKUSER", RIGHTS_USER},
        // Near misses of the listed names are judged by their family.
        {"SYS_LOGINSKIPENABLEX", RIGHTS_USER},
        {"NET_HTTPPORTX", RIGHTS_MANAGER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RIGHTS_KeyWritePriority(c.key), c.need) << c.key;
    EXPECT_EQ(RIGHTS_KeyReadPriority("USR_LIST"), RIGHTS_ADMIN);
    EXPECT_EQ(RIGHTS_KeyReadPriority("SYS_LOGINSKIPENABLE"), RIGHTS_ANYONE);
}

TEST(Rights, AllowsByPriority)
{
    EXPECT_TRUE(RIGHTS_Allows(0, RIGHTS_ADMIN));
    EXPECT_FALSE(RIGHTS_Allows(1, RIGHTS_ADMIN));
    EXPECT_TRUE(RIGHTS_Allows(1, RIGHTS_MANAGER));
    EXPECT_FALSE(RIGHTS_Allows(2, RIGHTS_MANAGER));
    EXPECT_TRUE(RIGHTS_Allows(3, RIGHTS_VIEW));
    EXPECT_FALSE(RIGHTS_Allows(4, RIGHTS_VIEW));
    EXPECT_FALSE(RIGHTS_Allows(-1, RIGHTS_USER)); // an error is no priority
}
