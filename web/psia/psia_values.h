// Settings values as the parameter API reads them, for the PSIA documents.
#pragma once
#include <string>

// The value GetParam answers for the key ("" for an unknown key).
std::string psia_param(const char *key);
