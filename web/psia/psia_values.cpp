/*
 * Formats one setting into a 1 KiB reply as the parameter API would, and returns the text after
 * its first '=' with trailing line breaks removed.
 */
#include "psia_values.h"

#include "initval.h"
#include "webapi.h"

#include <cstring>
#include <vector>

std::string psia_param(const char *key)
{
    std::vector<char> buffer(1024);
    WEBAPI_Reply reply(buffer.data(), buffer.size());
    addstring_r(reply, key, &gInitVal);
    std::string line(reply.Text(), reply.Length());
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return "";
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}
