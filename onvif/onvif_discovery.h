// WS-Discovery (UDP 3702, multicast 239.255.255.250) and the device's ONVIF
// scope list of 16 slots: 0-7 fixed, 8-9 configurable and kept in the
// settings record, 10-15 configurable in memory only.
#pragma once
#include "services/neighbour_services.h" // the entry points the core calls
#include <string>
#include <vector>

constexpr int ONVIF_SCOPE_SLOTS = 16;
constexpr int ONVIF_SCOPE_FIXED = 8;

// ONVIF DiscoveryMode: 0 Discoverable, 1 NonDiscoverable.
int onvif_discovery_get();
int onvif_discovery_set(int mode);
int get_main_dicovery_mode();
int set_main_dicovery_mode(int mode);
int get_main_WSDiscovery_enabled();
// Sets the WS-Discovery switch through the applier (only when it changes): 0, -1 refused.
int set_main_WSDiscovery_enabled(int enabled);

int init_main_scope();
int get_main_scope_number();
// Every non-empty slot in order (slot index, text).
std::vector<std::pair<int, std::string>> get_main_scopes();
// Scopes joined by single spaces (each followed by one), as long as the total
// length of the texts stays below limit.
std::string get_main_scope(size_t limit);
// 0 done; -1 refused (a fixed scope named, no memory); -2 not every text placed/found.
// Appends the scope of slot index to text (size bytes in all): 1 for a fixed
// slot, 0 for a configurable one; -1 bad index, -2 empty slot, -3 no room.
int get_main_scope_by_index(char *text, size_t size, int index);
// 1 when a scope of the list matches text under rule (PROBE_RULE_*, the
// WS-Discovery rfc3986 rule by default), else 0.
int match_main_scope(const char *text, int rule = 0);
// Slot 5 takes the model's current name scope again.
int change_main_scope();
int set_main_scope(const std::vector<std::string> &texts);
int add_main_scope(const std::vector<std::string> &texts);
int del_main_scope(const std::vector<std::string> &texts);
int save_main_scope();

// The device UUID text (endpoint identity of WS-Discovery): QX_UPNP_Get_UUID.
#include "general_discovery.h"
