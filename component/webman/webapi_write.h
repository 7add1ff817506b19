// The writers of the parameter API's key table (used by the table only).
#pragma once
#include "webapi.h"

#include "initval_fields.h"

#include <cstddef>
#include <string_view>

// The writer of a key of the table: its own for keys that convert or act, the
// plain one of its kind for settings fields, nullptr for keys that only read.
WEBAPI_WRITE WEBAPI_WriterOf(const WEBAPI_KEY &k);
// Names with a writer of their own (some have no field to read: commands).
size_t WEBAPI_CommandCount();
const char *WEBAPI_CommandName(size_t i);
// The writer of the manual IR strength family.
WEBAPI_WRITE WEBAPI_CtecirWriter();
// Whether a setting that names a server (INI_F_HOST) may take value: empty
// (none), a host name or an address, or the text the device already holds (a
// page written back whole keeps what was stored before this check).
bool WEBAPI_HostValueAllowed(const INI_FIELD &f, std::string_view value);
