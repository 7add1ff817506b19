// Log lines of the camera application: stderr, "[file:function:line]" prefix,
// ANSI colours by level (green information, yellow warning, red on reverse
// video for errors). Never pass a password, key or Authorization header.
#pragma once
#include <cstdio>

namespace qxlog
{
// Source file name without its folders, for the prefix.
constexpr const char *base_name(const char *path)
{
    const char *b = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/')
            b = p + 1;
    return b;
}
} // namespace qxlog

#define QX_LOG_GREEN "\033[0;32m"
#define QX_LOG_YELLOW "\033[0;33m"
#define QX_LOG_RED_REVERSE "\033[7;31m"
#define QX_LOG_RESET "\033[0m"

#define QX_LOG_AT(colour, fmt, ...)                                                                       \
    std::fprintf(stderr, colour "[%s:%s:%d]" fmt QX_LOG_RESET "\n", qxlog::base_name(__FILE__), __func__,  \
                 __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define LOG_INFO(fmt, ...) QX_LOG_AT(QX_LOG_GREEN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(fmt, ...) QX_LOG_AT(QX_LOG_YELLOW, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERR(fmt, ...) QX_LOG_AT(QX_LOG_RED_REVERSE, fmt __VA_OPT__(, ) __VA_ARGS__)
