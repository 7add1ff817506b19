#include "rights.h"

#include "userman.h"

#include <algorithm>
#include <iterator>

namespace
{
// Keys whose change decides who may do what.
constexpr std::string_view kAdministratorKeys[] = {
    "SYS_LOGINSKIPENABLE", "SYS_LOGINSKIPPRIORITY", "SYS_LOGINAUTHTYPE", "NET_USEHTTPAPIAUTH",
    "NET_USERTSPAUTH",     "NET_MAC",               "SYS_SERIALNUMBER",  "SYS_RESET",
    "NET_HTTPPORT",        "NET_HTTPSPORT",         "NET_RTSPPORT",      "NET_SSH_ENABLE",
    "NET_SSH_PORT",        "NET_IP_FILTER_RULES",   "NET_IP_FILTER_ENABLE", "NET_IP_FILTER_TYPE",   "NET_UPNPENABLE",    "NET_HTTP_PORT_FORWARD",
    "NET_RTSP_PORT_FORWARD", "NET_ZEROCONFENABLE",  "NET_WSDISCOVERYENABLE",
};
// Account commands any logged-in user may send about himself.
constexpr std::string_view kOwnAccountKeys[] = {"USR_UPDATEPASS", "USR_CHECKUSER"};
constexpr std::string_view kManagerCommands[] = {"SYS_REBOOT", "SYS_RESETSOFT"};
// The clock and its sources, and the names the device shows of itself, are
// system settings (ONVIF's date, time, NTP, host name and scopes alike).
constexpr std::string_view kManagerSystemKeys[] = {
    "SYS_CURRENTTIME", "SYS_TIMEZONE",  "SYS_DLSENABLE",  "SYS_NTPENABLE",
    "SYS_NTPDOMAIN",   "SYS_GPSCLOCKSYNC", "SYS_MODELNAME2", "SYS_SYSTEMID",
};

template <size_t N> bool Listed(std::string_view key, const std::string_view (&list)[N])
{
    return std::find(std::begin(list), std::end(list), key) != std::end(list);
}
} // namespace

int RIGHTS_KeyWritePriority(std::string_view key)
{
    if (Listed(key, kOwnAccountKeys))
        return RIGHTS_USER;
    if (key.substr(0, 4) == "USR_" || Listed(key, kAdministratorKeys))
        return RIGHTS_ADMIN;
    if (Listed(key, kManagerCommands) || Listed(key, kManagerSystemKeys))
        return RIGHTS_MANAGER;
    if (key.substr(0, 4) == "NET_" && key.substr(0, 12) != "NET_THERMAL_")
        return RIGHTS_MANAGER;
    return RIGHTS_USER;
}

int RIGHTS_KeyReadPriority(std::string_view key)
{
    return key == "USR_LIST" ? RIGHTS_ADMIN : RIGHTS_ANYONE;
}

int RIGHTS_RequesterPriority(const char *user)
{
    int slot = user && *user ? USERMAN_GetIndex(user) : -1;
    if (user && *user && slot < 0)
        return RIGHTS_ANYONE; // authenticated by the server but no longer in the table
    return USERMAN_GetUserPriority(slot);
}

int RIGHTS_RequestPriority(const char *user, bool device)
{
    if (device && !(user && *user))
        return RIGHTS_ADMIN;
    return RIGHTS_RequesterPriority(user);
}
