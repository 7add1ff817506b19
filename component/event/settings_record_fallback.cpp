// Stand-in for the settings record until the settings module is in this tree:
// a record of the right size holding the factory defaults of the fields the
// event side reads. Weak: the settings module's bridge replaces it.
#include "evt_settings.h"

namespace
{
struct FallbackRecord
{
    unsigned char bytes[evtcfg::RECORD_SIZE] = {};
    FallbackRecord()
    {
        bytes[0] = 0x5A;
        bytes[1] = 0xA5;
        bytes[evtcfg::SER_RELAYTYPE] = 1;
        bytes[evtcfg::EVT_RELAYDURATION_1] = 1;
        bytes[evtcfg::EVT_RELAYDURATION_2] = 1;
        bytes[evtcfg::EVT_POSTTIME] = 2;
        bytes[evtcfg::EVT_EMAILPORT] = 25;
        bytes[evtcfg::EVT_EMAILJPEGFRAME] = 1;
    }
};
} // namespace

__attribute__((weak)) unsigned char *EVT_SettingsRecord(void)
{
    static FallbackRecord record;
    return record.bytes;
}
