// SNTP client: a small state machine stepped every 10 ms by its own thread
// sets the device clock and the RTC from an NTP server (a host name or a
// dotted quad), asking every 5 s until answered and again every 30 minutes.
#pragma once
#include <cstddef>
#include <cstdint>

// (Re)starts the client with the server text (at most 127 characters used).
void NTPman_Init(const char *server);
// Stops the client thread and waits until it has ended.
void NTPman_Term(int unused);
