// Stand-ins for the entry points the settings applier needs from modules that
// are not part of this build yet (those start-up needs too are in
// main/pending_core.cpp). Each logs its call and returns what its callers
// expect; they are weak, so a module's own definition replaces them.
#include "pending_applier.h"

#include "initval.h"
#include "qx_log.h"

#define PENDING __attribute__((weak))

PENDING int AVMAN_Stop()
{
    LOG_WARN("AVMAN_Stop: encoder configuration not built");
    return 1;
}

PENDING int RTSPMAN_Clear()
{
    LOG_WARN("RTSPMAN_Clear: stream control not built");
    return 0;
}

PENDING int QX_VIO_Config_Change(int which, int ch, int id, int param)
{
    LOG_ERR("QX_VIO_Config_Change(which=%d, ch=%d, id=%d, param=%d", which, ch, id, param);
    return 0;
}
PENDING int QX_VIO_CompositeSetBCS(int, int, int)
{
    return 0;
}
PENDING int QX_VIO_SetMotionDetection(int, int, int, const uint8_t *, int, int, int, int, const uint8_t *,
                                      uint8_t, int, int)
{
    return 0;
}
PENDING int QX_VIO_BurnInOSDErase(int, int)
{
    return 0;
}
PENDING int QX_VIO_Reset()
{
    return 0;
}
PENDING int QX_VIO_SetManualExposure(int enable, int value)
{
    LOG_WARN("QX_VIO_SetManualExposure(%d, %d): video interface not built", enable, value);
    return 0;
}
