// Who may do what: one rule for every interface that changes the device (the
// parameter API, PSIA, ONVIF, the configuration restore and the uploads).
//
// A requester has the priority of his account (0 administrator, 1 manager,
// 2 and 3 users), or, without a login, the login-skip priority while login
// skipping is on (4, nobody, while it is off).
//
// - What changes who may do what needs the administrator: user accounts,
//   login skipping and its priority, the authentication type, the switches that
//   turn authentication off (parameter API, RTSP), the device's identity (MAC
//   address, serial number), the factory reset that restores the factory
//   accounts, and the settings that open or close services and ports (HTTP,
//   HTTPS and RTSP ports, SSH, the IP filter, UPnP and its port forwards,
//   zero-conf and WS-Discovery), the restore of a configuration image and
//   firmware uploads.
// - Network and service settings, the clock (date and time, time zone,
//   daylight saving, NTP and its server, the GPS clock), the names the device
//   shows of itself (model name, device name), restarts and the settings reset
//   that keeps the accounts need a manager.
// - Picture, OSD, PTZ, event and the other settings need a user.
// - Live video and pictures need a user on every path (RTSP, snapshots, PSIA
//   and MJPEG streams).
// - A user changes his own password, giving his current one.
#pragma once

#include <string_view>

constexpr int RIGHTS_ADMIN = 0;
constexpr int RIGHTS_MANAGER = 1;
constexpr int RIGHTS_USER = 3;
constexpr int RIGHTS_ANYONE = 4;

// Live video and pictures.
constexpr int RIGHTS_VIEW = RIGHTS_USER;

// True when a requester of priority have may do what needs priority need.
constexpr bool RIGHTS_Allows(int have, int need)
{
    return have >= 0 && have <= need;
}

// The priority needed to change the setting or run the command of a parameter
// key (e.g. "SYS_LOGINSKIPENABLE", "USR_ADD", "VID_BRIGHTNESS").
int RIGHTS_KeyWritePriority(std::string_view key);

// The priority needed to read a parameter key: the user list is the
// administrator's; every other key anyone's (passwords always read back empty).
int RIGHTS_KeyReadPriority(std::string_view key);

// Priority of a requester: the slot of the authenticated user, or the
// login-skip priority (4 with login skipping off) without one. A name that is
// no longer in the user table has no rights.
int RIGHTS_RequesterPriority(const char *user);

// Priority of a request: that of its user (RIGHTS_RequesterPriority) when it
// names one; without one, the administrator's for a request of the device
// itself (device: one the web server lets in without a login because it comes
// from the loopback address), else the login-skip priority.
int RIGHTS_RequestPriority(const char *user, bool device);
