// The value parsers of SetParam: each turns the text of one request value into
// the bytes of its field in the working copy, or refuses it. A refused value
// leaves the copy as it was. They use no other part of the application than
// the settings record's field table, so they can be tested and fuzzed alone.
#pragma once
#include "initval.h"
#include "initval_fields.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One plain field: integers in decimal (WEBAPI_DecimalText) within the field's
// width and kept by its load check (defaults from def), reals as a whole
// number text, dotted IPv4 addresses, texts copied whole (shorter than the
// field), hexadecimal grids and digit schedules of exactly the field's length.
// add is added to a real before it is stored (Celsius fields keep kelvin).
// Returns 0, or -1 with the reason in *why.
int WEBAPI_ParseFieldValue(INIT_VAL *copy, const INI_FIELD &f, const char *value, const INIT_VAL *def,
                           const char **why, double add = 0.0);

// The decimal integer a value stands for, as "[-]digits" in *out: white space
// around it and a leading '+' are dropped, and an empty value (a form field
// left empty) is "0". False for anything else after the digits ("40abc",
// "0x20"): such a value would be stored as another number than was sent.
bool WEBAPI_DecimalText(const char *value, std::string *out);
// A decimal integer from lo to hi, read as WEBAPI_DecimalText reads it.
bool WEBAPI_ParseInt(const char *value, int64_t lo, int64_t hi, int64_t *out);
// A decimal real: one finite number, white space around it and a leading '+'
// allowed; an empty value is 0.
bool WEBAPI_ParseReal(const char *value, double *out);

// The IP filter table (50 entries of in-use, address with the first number in
// the lowest byte, prefix length): pieces "a.b.c.d/len" joined by '|' (empty
// pieces are skipped). Fills all 600 bytes of out; false for a piece that is
// no address with a prefix length of 0-32, or more than 50 pieces.
constexpr size_t WEBAPI_FILTER_RULES = 50;
constexpr size_t WEBAPI_FILTER_SIZE = 12 * WEBAPI_FILTER_RULES;
bool WEBAPI_ParseFilterRules(const char *value, uint8_t out[WEBAPI_FILTER_SIZE]);

// A date and time in the order of the time format (1 day/month/year, 2
// month/day/year, else year/month/day): three numbers each followed by one
// separator, any further blanks, then hour, minute and second joined by single
// separators. The packed clock words of the RTC (time: second | minute << 8 |
// hour << 16; date: day | month 0-11 << 8 | year % 100 << 16 | century << 24).
// False when a number is missing or something follows the seconds.
bool WEBAPI_ParseClock(const char *value, int format, uint32_t *time, uint32_t *date);

// Splits a user-account command value into count fields at ':' (the last field
// ends at the end of the value, or at a further ':' with lastStops). Every
// field must fit 15 characters. False otherwise.
constexpr size_t WEBAPI_USER_FIELD = 16;
bool WEBAPI_SplitUserFields(const char *value, int count, char (*fields)[WEBAPI_USER_FIELD], bool lastStops = false);
// A user name the accounts accept (USERMAN_ValidName).
bool WEBAPI_UserNameAllowed(const char *name);

// A MAC address for the device: exactly six two-digit hexadecimal groups
// joined by ':', neither multicast (low bit of the first byte) nor all zero.
bool WEBAPI_MacAllowed(const char *value);

// Byte index of a manual IR strength key's digits (level 0-2, then a two-digit
// step 0-31) in the 7 x 32 table; -1 for anything else.
int WEBAPI_CtecirWriteIndex(std::string_view digits);
