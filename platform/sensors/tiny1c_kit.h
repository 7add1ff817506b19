// The Tiny1-C module kit as the camera uses it: the version texts of its four
// libraries (picture processing, frame parser, thermometry, USB and command
// transport), their log levels, and the error printer of its command
// transport. The kit's other functions are not called by the camera.
#pragma once

enum TINYKIT_LIBRARY
{
    TINYKIT_PROCESS = 0,
    TINYKIT_PARSE = 1,
    TINYKIT_TEMPERATURE = 2,
    TINYKIT_COMMAND = 3,
    TINYKIT_LIBRARY_COUNT = 4,
};

// "<name> <version>" of one library; "" for an unknown one.
const char *TINYKIT_Version(int library);
// Registers a log level with a library: 0 debug, 1 error; any other level is
// registered as 2 (none).
void TINYKIT_RegisterLogLevel(int library, int level);
int TINYKIT_LogLevel(int library);

// The transport's error lines: "libiruvc error [file:line/function] " and the
// message, on standard output, unless the command library's level is 2.
void TINYKIT_PrintError(const char *file, int line, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define TINYKIT_ERR(fmt, ...) TINYKIT_PrintError(__FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
