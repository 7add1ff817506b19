// Firewall and DSCP marking over the kernel's packet filter: a complete rule
// set for IPv4 and for IPv6, built from the settings record, loaded at once
// with iptables-restore / ip6tables-restore through the command runner.
#pragma once
#include "initval.h"

#include <string>

// Writes /tmp/firewall.rules and /tmp/firewall6.rules and loads them; 0 on
// success, -1 when a file cannot be written or a loader reports failure.
int init_firewall();
// Rewrites only the DSCP marking chains with the given value; 0 or -1.
int update_qos_dscp(int dscp);

// The rules file text for the record (IPv4, or IPv6 when v6 is set). Filter
// entries that are not valid (prefix outside 0-32) are left out and logged.
std::string FW_BuildRules(const INIT_VAL &rec, bool v6);
