// Stand-ins of the camera application for the ONVIF bridge fuzz target: a
// settings record, a user table of one administrator, the clock and the web
// server's writer. The device service's handlers are not linked: every
// operation answers with the generated default.
#include "initval.h"
#include "platform/httpd/httpd.h"

#include <cstring>
#include <ctime>

INIT_VAL gInitVal;

int USERMAN_GetIndex(const char *name)
{
    return name && std::strcmp(name, "admin") == 0 ? 0 : -1;
}
int USERMAN_GetUserPass(int slot, char *out16)
{
    if (slot != 0)
        return -1;
    std::strcpy(out16, "secret");
    return 0;
}
int USERMAN_GetUserPriority(int slot)
{
    return slot == 0 ? 0 : -1;
}
time_t CLK_Time(time_t *t)
{
    time_t now = time(nullptr);
    if (t)
        *t = now;
    return now;
}
int QX_ETC_RTC_TimezoneDiff()
{
    return 0;
}
time_t QX_ETC_RTC_UtcNow()
{
    return CLK_Time(nullptr) - QX_ETC_RTC_TimezoneDiff();
}
int init_media_service()
{
    return 0;
}
int maWrite(MaRequest *, const char *, int size)
{
    return size;
}
int maSetFlags(MaRequest *, int, int)
{
    return 0;
}
const char *maGetHeader(MaRequest *, const char *)
{
    return nullptr;
}
const char *maGetPeerAddress(MaRequest *)
{
    return nullptr;
}
