// Stand-ins for functions of subsystems that have not landed in this tree yet.
// Each is weak: the subsystem's own definition replaces it at link time. They
// log the call and give the result their callers rely on.
#include "evt_external.h"

#include "cmdrun.h"
#include "devroot.h"
#include "qx_log.h"
#include "sysclock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/msg.h>

#define WEAK __attribute__((weak))


// Records each metadata send in <root>/var/log/calls.log, one JSON array a line
// (["RTSPMAN_SendEvent","10","0","1"]), so that the event side can be checked
// from what it reports.
WEAK int RTSPMAN_SendEvent(int kind, unsigned index, unsigned state)
{
    LOG_INFO("RTSPMAN_SendEvent(%d, %u, %u) (no stream control in this build)", kind, index, state);
    DEV_MakeDirs("/var/log");
    if (FILE *f = DEV_fopen("/var/log/calls.log", "a"))
    {
        std::string line = CMD_Format({"RTSPMAN_SendEvent", std::to_string(kind), std::to_string(index),
                                       std::to_string(state)});
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
    return 0;
}

WEAK int encode64(const void *in, unsigned len, char *out, unsigned out_size, int *needed)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned need = 4 * ((len + 2) / 3);
    if (needed)
        *needed = (int)need;
    if (out_size < need)
        return -2;
    const unsigned char *p = static_cast<const unsigned char *>(in);
    unsigned o = 0;
    for (unsigned i = 0; i < len; i += 3)
    {
        unsigned v = p[i] << 16;
        if (i + 1 < len)
            v |= p[i + 1] << 8;
        if (i + 2 < len)
            v |= p[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? alphabet[v & 63] : '=';
    }
    if (need < out_size)
        out[need] = '\0';
    return 0;
}

WEAK int QX_VIO_OutputStart(void)
{
    return 0;
}

WEAK int QX_VIO_OutputStop(void)
{
    return 0;
}

