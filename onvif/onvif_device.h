// Device-model adapter of the ONVIF device service: identity, addresses and
// ports of the settings record, as the handlers and WS-Discovery need them.
#pragma once
#include "services/neighbour_services.h" // the entry points the core calls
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
int get_main_dns_from_dhcp();
// 0 when text is a dotted IPv4 text (digits and exactly three dots), -1 for
// another character, -2 for another number of dots.
int is_valid_ipv4(const char *text);
// Relays: the state of relay index (0-based); with pulse the relay goes off
// again after seconds ticks of main_to_onvif_tick.
int set_main_relay_state(int index, int state, int pulse, int seconds);
// A host name of RFC 1123: labels of 1-63 letters, digits and hyphens, not
// beginning or ending with a hyphen, joined by single dots; 253 characters at most.
bool onvif_valid_hostname(const char *name);
// A user name that ONVIF may create: 1-15 characters, no ':' and no control character.
bool onvif_valid_user_name(const char *name);
// Whole seconds of an xsd:duration such as "PT5S", "PT1M30S" or "PT0.5S" (at most a
// year); -1 when malformed.
long duration_seconds(const char *s);
