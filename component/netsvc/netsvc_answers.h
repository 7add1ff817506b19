// Readers of what network peers answer to the SNTP and dynamic-DNS clients.
// They take untrusted bytes and never read past what they are given.
#pragma once
#include <cstddef>
#include <cstdint>

// Checks one SNTP answer datagram against the request it should answer: at
// least 48 bytes, server mode, leap indicator not "unsynchronised", stratum
// 1-15, the origin time stamp equal to the request's transmit time stamp
// (origin: the 64-bit value as sent, big-endian order read) and non-zero
// transmit seconds. On success stores the transmit seconds (from 1900) in
// *seconds and returns true.
bool SNTP_CheckAnswer(const uint8_t *data, size_t length, uint64_t origin, uint32_t *seconds);

// The first valid dotted quad (first octet 1-255) of a check-IP answer as
// text; false when there is none.
bool dyndns_find_ip(const char *answer, char out[16]);

// Copies the text between key and the next LF (a CR before it included) into
// out, at most size bytes, no terminator added; the count, 0 when the key or
// the LF is missing.
int http_get(const char *answer, const char *key, char *out, int size);

// A domain name a DDNS service may put into the status text: 1-63 letters,
// digits, '-', '_' and '.'.
bool DDNS_ValidDomain(const char *name);
