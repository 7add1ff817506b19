// Device-model adapter of the ONVIF device service: identity, addresses and
// ports of the settings record, as the handlers and WS-Discovery need them.
#pragma once
#include "services/neighbour_services.h" // the entry points the core calls
#include <cstddef>
#include <cstdint>

const char *get_main_model();
const char *get_main_manufacturer();
const char *get_main_firmware_version();
const char *get_main_hardware_id();
const char *get_main_mac_address();
const char *get_main_serial_number();
// Dotted texts of the address and the gateway (written into out, 32 bytes).
const char *get_main_ip(char *out32);
const char *get_main_gateway(char *out32);
uint32_t get_main_cur_ip_hex();
// ":%d" of the HTTP port, empty for 80 (out, 8 bytes).
const char *get_main_http_port(char *out8);
int get_main_httpport();
int get_main_rtspport();
int get_main_prefix_lenth();
int get_main_use_dhcp();
// The link-local fall-back address of the camera (out, 32 bytes).
const char *get_main_linklocal(char *out32);
int get_main_dns_from_dhcp();
// 0 when text is a dotted IPv4 text (digits and exactly three dots), -1 for
// another character, -2 for another number of dots.
int is_valid_ipv4(const char *text);
// Relays: the state of relay index (0-based); with pulse the relay goes off
// again after seconds ticks of main_to_onvif_tick.
int set_main_relay_state(int index, int state, int pulse, int seconds);
// A host name of RFC 1123: labels of 1-63 letters, digits and hyphens, not
// beginning or ending with a hyphen, joined by single dots; 253 characters at most
// (QX_NET_ValidHostName).
bool onvif_valid_hostname(const char *name);
// A user name that ONVIF may create: the accounts' rule (USERMAN_ValidName).
bool onvif_valid_user_name(const char *name);
// Whole seconds of an xsd:duration such as "PT5S", "PT1M30S" or "PT0.5S" (at most a
// year); -1 when malformed.
long duration_seconds(const char *s);

// ---- device-service setters: 0 when the settings took the change ----
int set_main_reboot();
// 0 hard (users too), 1 soft: the reset's result; another mode is returned unchanged.
int set_main_factory_default(int mode);
// -1 for a name that is not an RFC 1123 host name.
int set_main_hostname(const char *name);
// Netmask value with prefix_length leading ones (0 for 0 or less).
uint32_t set_main_prefix_length(int prefix_length);
// dhcp: -1 not given, 0 or 1; address null: no manual address. -1 for an
// invalid address or prefix, -2 when the applier took none of it (then nothing
// changed); 0 when it took the change or a part of it (an address change
// resets the device one second later).
int set_main_ipaddr(int dhcp, const char *address, int prefix_length);
int set_main_gateway(const char *text);        // -1 invalid or refused
int set_main_httpport(int port);               // -1 refused
int set_main_rtspport(int port);               // -1 refused
int set_main_zeroconf();
// Servers (count of them; only the first two are kept) and search domain (may be null).
int set_main_dns(int from_dhcp, const uint32_t *servers, int count, const char *domain);
int set_main_ntp(const char *server);          // -1 too long or no host, -2 refused
// The NTP server text into server (size bytes); 1 when NTP comes from DHCP.
int get_main_ntp(char *server, size_t size);
int get_main_relay_number();
int get_main_sensor_number();

// ---- clock ----
struct RTC_TIME;
// The clock as GetSystemDateAndTime reports it: 1 when NTP sets it, else 0;
// daylight saving, the TZ text (tz, size bytes), local and UTC time (each may be null).
int get_main_date_time(int *dst, char *tz, size_t size, RTC_TIME *local, RTC_TIME *utc);
// NTP or manual, daylight saving, the zone of a TZ text (null: unchanged) and,
// when utc6 is given, the UTC second, minute, hour, day, month (1-12), year.
// 0; -1 invalid date or time; -2 unknown zone; -3 refused by the applier.
int set_main_date_time(int ntp, int dst, const char *tz, const int *utc6);

// ---- user accounts, on a copy of the table (USERMAN_GetTable) ----
struct USER_INFO;
// Copy of the table without passwords; the number of accounts in use.
int get_main_user_list(USER_INFO *out16);
int get_main_user_num();
// Slot of the account name in table, or -1.
int get_main_user_exist(const USER_INFO *table, const char *name);
// Slot taken, -1 bad name or password, -2 table full.
int set_main_user_add(USER_INFO *table, const char *name, const char *password, int priority);
// 0, -1 no such account, -2 the built-in account.
int set_main_user_delete(USER_INFO *table, const char *name);
// 0, -1 no such account or a bad password.
int set_main_user_set(USER_INFO *table, const char *name, const char *password, int priority);
