// The settings applier: every page's fields at their boundaries, and the side
// effects as the applier reports them to its call hook.
#include "ini_file.h"
#include "initval.h"
#include "initval_fields.h"
#include "model_property.h"
#include "modifysetup.h"
#include "apply_deps.h"
#include "sysclock.h"
#include "settings_test_support.h"
#include "test_support.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
// Counts the blocks the INI layer writes through counting_writer. Tests zero it and then expect 0
// when a save should find nothing new to write. It is atomic because the concurrency test applies
// pages from two threads.
std::atomic<int> g_blocks_written{0};

// Block writer installed in SetUp. It bumps the counter before forwarding to pwrite, so the
// settings file still changes, and it returns pwrite's result unchanged.
ssize_t counting_writer(int fd, const void *buf, size_t len, off_t off)
{
    ++g_blocks_written;
    return ::pwrite(fd, buf, len, off);
}

// Resolves a field descriptor by name and throws std::runtime_error when INI_FindField returns
// null. A misspelt name in kRows or in a test therefore fails that test at once instead of
// dereferencing a null pointer.
const INI_FIELD &Field(const char *name)
{
    const INI_FIELD *f = INI_FindField(name);
    if (!f)
        throw std::runtime_error(std::string("no field ") + name);
    return *f;
}

// Each test starts from the patched defaults after the load check has run over them, with a
// settings file that holds exactly that record. A hook records every side effect the applier
// reports, in order.
class ModifySetupTest : public DeviceRootTest
{
  protected:
    // Guards calls against the hook running on the worker threads of the concurrency test; Names,
    // Count and ClearCalls take it too.
    std::mutex lock;
    // Every call the applier reported, in order, including sleep_ms and INI_WriteBlock entries.
    // Names, Count and Find all read this list.
    std::vector<APPLY_CALL> calls;
    // Result the hook hands back for DDNSMAN_Init. The DDNS test sets -1 to see how a failed
    // registration is recorded in the settings.
    int ddns_result = 0;
    // When false, the hook answers INI_WriteBlock with 1 instead of returning nullopt. In that
    // case nothing reaches the block writer.
    bool real_saves = true; // let INI_WriteBlock write this test's settings file

    // Order matters here: the model table and patched defaults come before gInitVal is copied from
    // gDefaultVal. The settings file is written before the counter is zeroed and counting_writer
    // is installed, so that first write is never counted.
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        MODEL_ResetTable();
        INI_PatchDefaults();
        // Every test begins from the same patched defaults, whatever an earlier test left in
        // gInitVal.
        gInitVal = gDefaultVal;
        INI_ValidCheck(); // as loaded at start
        // These globals steer the applier, and several tests change them. Camera_ModeChange does
        // nothing while oBootProgress is nonzero, and system mode 1 skips the burn-in update on
        // page 1. Each test therefore gets them back at zero.
        oBootProgress = 0;
        goSystemMode = 0;
        goApplyInitvalFlag = 0;
        dwCurrentRuntimeError = 0;
        WriteSettingsFile();
        g_blocks_written = 0;
        INI_SetBlockWriter(counting_writer);
        // The hook stores each call under the lock, then picks its answer. INI_WriteBlock goes on
        // to the real write only while real_saves is true, DDNSMAN_Init gets ddns_result, and
        // every other call gets 0.
        APPLY_SetCallHook(
            [this](const APPLY_CALL &c) -> std::optional<int>
            {
                std::lock_guard lk(lock);
                calls.push_back(c);
                if (c.name == "INI_WriteBlock")
                    return real_saves ? std::nullopt : std::optional<int>(1);
                if (c.name == "DDNSMAN_Init")
                    return ddns_result;
                return 0;
            });
    }
    // The hook captures this fixture, so it is removed before anything else is reset. The block
    // writer goes back to the default before the INI state is cleared.
    void TearDown() override
    {
        APPLY_SetCallHook({});
        INI_SetBlockWriter(nullptr);
        INI_ResetState();
        DeviceRootTest::TearDown();
    }

    // The settings file holds exactly gInitVal, so a save writes only what changed.
    void WriteSettingsFile() { WriteSettingsFileOfRecord(); }
    // Reads the record back from the settings file. Tests use it to prove that a save really
    // reached the file and not just gInitVal.
    INIT_VAL StoredRecord() { return StoredSettingsRecord(); }

    // Applies the page of rec that holds the field, as a caller does with its copy.
    int Apply(int page, INIT_VAL &rec)
    {
        // INI_PageArea gives the page's byte offset inside INIT_VAL. ModifySetup receives a
        // pointer to that page inside rec, not to rec itself. Corrections the applier makes, such
        // as the thermal clamps, land in the caller's copy.
        INI_PAGE_AREA a = INI_PageArea(page);
        // The result is compared by the tests with MODIFYSETUP_OK, MODIFYSETUP_WEB_RESTART and
        // MODIFYSETUP_REFUSED.
        return ModifySetup(static_cast<unsigned>(page), reinterpret_cast<uint8_t *>(&rec) + a.offset);
    }

    // Returns call names in order, always without sleep_ms, and without INI_WriteBlock when
    // with_saves is false. Expected side-effect lists then do not depend on delays or on whether a
    // page reports a save.
    std::vector<std::string> Names(bool with_saves = true)
    {
        std::lock_guard lk(lock);
        std::vector<std::string> n;
        for (const APPLY_CALL &c : calls)
            if (c.name != "sleep_ms" && (with_saves || c.name != "INI_WriteBlock"))
                n.push_back(c.name);
        return n;
    }
    // Unlike Names, this counts sleep_ms and INI_WriteBlock entries too, so it can check the
    // number of delays and saves.
    int Count(const std::string &name)
    {
        std::lock_guard lk(lock);
        int n = 0;
        for (const APPLY_CALL &c : calls)
            n += c.name == name;
        return n;
    }
    // Returns the first recorded call with this name, or nullptr. The pointer refers into calls
    // and is valid only until the next push or clear. Callers dereference it directly where the
    // call is expected.
    const APPLY_CALL *Find(const std::string &name)
    {
        for (const APPLY_CALL &c : calls)
            if (c.name == name)
                return &c;
        return nullptr;
    }
    // Besides the call list, resets the block counter and the save flag. The next step of a test
    // then sees only its own writes and only its own flag.
    void ClearCalls()
    {
        std::lock_guard lk(lock);
        calls.clear();
        g_blocks_written = 0;
        goApplyInitvalFlag = 0;
    }
};

// ---------------------------------------------------------------- boundaries
struct Row
{
    // Field name as INI_FindField knows it.
    const char *field;
    // Values the applier must take over that must still be there after INI_ValidCheck, i.e. after
    // the next start's load check.
    std::vector<int64_t> taken;
    // Values the applier must refuse, leaving the live value as it was. An empty list means the
    // test refuses nothing in that field.
    std::vector<int64_t> refused;
};

// Every integer field the applier checks, at the edges of its range. The ranges
// are the applier's, narrowed where the load check would otherwise undo a value
// at the next start.
const Row kRows[] = {
    // page 1
    {"SYS_PROTOCOL", {0, 4}, {5, 255}},
    {"SYS_TIMEZONE", {0, 82}, {83, 255}},
    {"SYS_DLSENABLE", {0, 1}, {2}},
    {"SYS_NTPENABLE", {0, 1}, {2}},
    {"SYS_LOGINSKIPENABLE", {0, 1}, {2}},
    {"SYS_LOGINSKIPPRIORITY", {0, 3}, {4}},
    {"SYS_LOGINAUTHTYPE", {0}, {1, 2}},
    {"SYS_LANGUAGE", {0, 15}, {16, 17, 18}},
    {"SYS_TIMEFORMAT", {0, 2}, {3}},
    {"SYS_GPSCLOCKSYNC", {0, 1}, {2}},
    {"SYS_LIVESTREAMMODE", {0, 1}, {2}},
    {"SYS_ONVIFEVENTINDEX", {0, 2}, {3}},
    {"SYS_SIDEPANELPOSITION", {0, 1}, {2}},
    // page 2
    {"VID_PREFERENCE", {0, 2}, {3}},
    {"VID_ADAPTIVEMINBAND", {0, 8000}, {8001, 65535}},
    {"VID_QUALITY", {0, 7}, {8, 255}},
    {"VID_BANDWIDTH", {1, 65535}, {0}},
    {"VID_FRAMERATE", {0, 11, 101, 185}, {12, 100, 186, 255}},
    {"VID_IINTERVAL", {0, 255}, {}},
    {"VID_MDTHRESHOLD", {0, 10}, {11}},
    {"VID_FORCE_MOTION_DURATION", {0, 255}, {}},
    {"VID_ENCODEDELAY", {0, 1000}, {1001}},
    {"VID_DEINTERLACE", {0, 1}, {2}},
    {"VID_DECODEDELAY", {1, 240}, {0, 241}},
    {"VID_BURNINID", {0, 1}, {2}},
    {"VID_BURNINTIME", {0, 1}, {2}},
    {"VID_BURNINPOSITION", {0, 1}, {2}},
    {"VID_BURNINSIZE", {0, 4}, {5}},
    {"VID_NODELAYFLAG", {0, 1}, {2}},
    {"VID_MOTIONENABLE", {0, 2}, {3}},
    {"VID_INFODISPID", {0, 1}, {2}},
    {"VID_INFODISPTIME", {0, 1}, {2}},
    {"VID_INFODISPPOSITION", {0, 1}, {2}},
    {"VID_AUTODETECTION", {0, 255}, {}},
    {"VID_USETRIPLE1", {0, 1}, {2}},
    {"VID_TRIPLEALGORITHM2", {0, 1}, {2}},
    {"VID_TRIPLEPREFERENCE1", {0, 2}, {3}},
    {"VID_TRIPLEFRAMERATE1", {0, 11, 101, 160}, {12, 100, 161}},
    {"VID_TRIPLEFRAMERATE2", {0, 11, 101, 160}, {12, 100, 161}},
    {"VID_TRIPLEQUALITY2", {0, 7}, {8}},
    {"VID_TRIPLEBANDWIDTH1", {32, 4096}, {0, 31, 4097}},
    {"VID_TRIPLEBANDWIDTH2", {32, 4096}, {31, 4097}},
    {"VID_TRIPLEIINTERVAL1", {0, 255}, {}},
    {"VID_TRIPLESCALEENABLE2", {0, 1}, {2}},
    {"VID_TRIPLEH264PROFILE1", {0, 2}, {3}},
    {"VID_TRIPLEROIDISABLE1", {0, 1}, {2}},
    {"VID_TRIPLEROIDISABLE2", {0, 1}, {2}},
    {"VID_USEDUAL", {0, 1}, {2}},
    {"VID_DUALALGORITHM", {0, 1}, {2}},
    {"VID_DUALPREFERENCE", {0, 2}, {3}},
    {"VID_DUALQUALITY", {0, 7}, {8}},
    {"VID_DUALBANDWIDTH", {32, 4096}, {0, 31, 4097}},
    {"VID_DUALFRAMERATE", {0, 11, 101, 160}, {12, 100, 161}},
    {"VID_DUALIINTERVAL", {0, 255}, {}},
    {"VID_INPUTFORMAT", {1, 256, 65535}, {0}},
    {"VID_OUTPUTFORMAT", {0, 15}, {16}},
    {"VID_BRIGHTNESS", {0, 100}, {101}},
    {"VID_CONTRAST", {0, 100}, {101}},
    {"VID_HUE", {0, 100}, {101}},
    {"VID_SATURATION", {0, 100}, {101}},
    {"VID_SCALEENABLE", {0, 1}, {2}},
    {"VID_DUALSCALEENABLE", {0, 1}, {2}},
    {"VID_INPUTCOLORFORMAT", {0, 1}, {2}},
    {"VID_INPUTDEINTERLACE", {0, 1}, {2}},
    {"VID_H264PROFILE", {1}, {0, 2, 3}}, // the load check sets both profiles to 1
    {"VID_DUALH264PROFILE", {1}, {0, 2, 3}},
    {"VID_MDDISABLEONPTZ", {0, 1}, {2}},
    // page 3
    {"AUD_SAMPLERATE", {0, 4}, {5}},
    {"AUD_RECVPORT", {1, 65535}, {0}},
    {"AUD_LOOPBACK", {0, 1}, {2}},
    {"AUD_SDENABLE", {0, 2}, {3}},
    {"AUD_SDLEVEL", {0, 10}, {11}},
    {"AUD_SDDURATION", {0, 120}, {121}},
    {"AUD_NOT_EMBEDDED", {0, 255}, {}},
    // page 4 (addresses in the default subnet 192.168.0.0/24)
    {"NET_LOCALIPMODE", {0, 1}, {2, 3}},
    {"NET_LOCALIP", {0xC0A80007, 0xC0A800FE}, {}},
    {"NET_LOCALGATEWAY", {0xC0A800FE}, {}},
    {"NET_LOCALSUBNET", {0xFFFF0000, 0xFFFFFF80}, {}},
    {"NET_REMOTECONNECT", {0, 1}, {2}},
    {"NET_REMOTEPORT", {0, 65535}, {}},
    {"NET_REMOTECHANNEL", {0, 4}, {5}},
    {"NET_PROTOCOL", {0, 2}, {3}},
    {"NET_USESS", {0, 1}, {2}},
    {"NET_SSIP", {0, 0xFFFFFFFF}, {}},
    {"NET_SSPORT", {0, 65535}, {}},
    {"NET_MULTICASTIP_0", {0xE0000000, 0xEFFFFFFF}, {0, 0xDFFFFFFF, 0xF0000000}},
    {"NET_MULTICASTIP_1", {0xE0000000, 0xEFFFFFFF}, {0xDFFFFFFF, 0xF0000000}},
    {"NET_BASEPORT", {1, 65535}, {0, 64988, 80, 81, 554, 443, 8022}},
    {"NET_HTTPPORT", {80, 1025, 65534}, {0, 81, 1024, 64988, 64987, 65535, 554, 443, 2222, 8021, 8022}},
    {"NET_HTTPSPORT", {443, 1025, 65535}, {0, 444, 1024, 64988, 80, 554, 2222, 8022}},
    {"NET_RTSPPORT", {554, 1025, 65535}, {0, 555, 1024, 64988, 80, 443, 2222, 8022}},
    {"NET_EXTERNAL_IP", {0, 0xFFFFFFFF}, {}},
    {"NET_HTTP_PORT_FORWARD", {0, 0xFFFFFFFF}, {}},
    {"NET_RTSP_PORT_FORWARD", {0, 0xFFFFFFFF}, {}},
    {"NET_TTL", {1, 255}, {0}},
    {"NET_DDNSREGISTER", {0, 3}, {4}},
    {"NET_KEEPALIVETIME", {5, 30}, {4, 31}},
    {"NET_KEEPALIVEINTERVAL", {5, 30}, {4, 31}},
    {"NET_FLOWCONTROLMODE", {0, 1}, {2}},
    {"NET_DNSAUTO", {0, 1}, {2}},
    {"NET_DNSIP", {0, 0x08080808}, {}},
    {"NET_DNSIP2", {0, 0x08080404}, {}},
    {"NET_SNMPTRAPIP", {0, 0xFFFFFFFF}, {}},
    {"NET_SNMPTRAPPORT", {0, 65535}, {}},
    {"NET_SNMPPORT", {0, 65535}, {}},
    {"NET_USERTSPAUTH", {0, 1}, {2}},
    {"NET_USEHTTPAPIAUTH", {0, 1}, {2}},
    {"NET_DISABLECHECKIP", {0, 1}, {2}},
    {"NET_USERTPSESSION", {0, 2}, {3}},
    {"NET_RTPSESSIONPORT", {0, 65535}, {}},
    {"NET_RTPSESSIONVIDEO", {0, 3}, {4}},
    {"NET_REMOTETYPE", {0, 2}, {3}},
    {"NET_RTPRECVRES", {0, 17}, {18}},
    {"NET_UPNPENABLE", {0, 1}, {2}},
    {"NET_ZEROCONFENABLE", {0, 1}, {2}},
    {"NET_WSDISCOVERYENABLE", {0, 1}, {2}},
    {"NET_QOSENABLE", {0, 1}, {2}},
    {"NET_DSCP", {0, 63}, {64}},
    {"NET_IP_FILTER_ENABLE", {0, 0xFFFFFFFF}, {}},
    {"NET_IP_FILTER_TYPE", {0, 0xFFFFFFFF}, {}},
    {"NET_MTUSIZE", {576, 9000}, {0, 575, 9001}},
    {"NET_SSH_ENABLE", {0, 1}, {2, 255}},
    {"NET_SSH_PORT", {22, 65535}, {0, 80, 81, 443, 554, 2222, 64988}},
    // page 5
    {"SER_BITRATE_2", {0, 7}, {8}},
    {"SER_DATABIT_2", {0, 3}, {4}},
    {"SER_PARITY_2", {0, 2}, {3}},
    {"SER_STOPBIT_2", {0, 1}, {2}},
    {"SER_PTZID", {0, 255}, {}},
    {"SER_PTZID_HIGH", {0, 255}, {}},
    {"SER_PTZPORT", {0, 1}, {2}},
    {"SER_DIRECTKEYBOARD", {0}, {1, 2}}, // the load check sets it to 0
    {"SER_RELAYTYPE", {0, 1}, {2}},
    {"SER_ALARMONOFF", {0, 1}, {2}},
    {"ser_fan_temp_1", {1, 255}, {0}},
    {"ser_fan_temp_2", {1, 255}, {0}},
    {"SER_BITRATE_1", {}, {3}},
    {"SER_PROTOCOL_2", {}, {1}},
    {"SER_SENSORTYPE_1", {}, {0}},
    // page 6
    {"EVT_LOCALSENSOR_1", {0, 127}, {128, 255}},
    {"EVT_LOCALSENSOR_8", {0, 127}, {128}},
    {"EVT_REMOTESENSOR_1", {0, 127}, {128}},
    {"EVT_REMOTESENSOR_4", {0, 127}, {128}},
    {"EVT_LOCALLOSS", {0, 127}, {128}},
    {"EVT_REMOTELOSS", {0, 127}, {128}},
    {"EVT_LOCALMOTION", {0, 127}, {128}},
    {"EVT_REMOTEMOTION", {0, 127}, {128}},
    {"EVT_DISCONNECT", {0, 127}, {128}},
    {"EVT_LOCALAUDIODETECTION", {0, 127}, {128}},
    {"EVT_REMOTEAUDIODETECTION", {0, 127}, {128}},
    {"EVT_LINECROSSING", {0, 127}, {128}},
    {"EVT_INTRUSION", {0, 127}, {128}},
    {"EVT_TAMPERING", {0, 127}, {128}},
    {"EVT_BEEPDURATION", {0, 6}, {7}},
    {"EVT_RELAYDURATION_1", {0, 6}, {7}},
    {"EVT_RELAYDURATION_2", {0, 6}, {7}},
    {"EVT_RECORDMODE", {0, 5}, {6}},
    {"EVT_PRETIME", {0}, {1, 5, 6}},  // the load check sets it to 0
    {"EVT_POSTTIME", {2}, {0, 5, 6}}, // the load check sets it to 2
    {"EVT_PRESETLOCALSENSOR_1", {0, 511}, {512}},
    {"EVT_PRESETLOCALSENSOR_4", {0, 511}, {512}},
    {"EVT_PRESETREMOTESENSOR_1", {0, 511}, {512}},
    {"EVT_PRESETREMOTESENSOR_4", {0, 511}, {512, 65535}},
    {"EVT_PRESETLOCALLOSS", {0, 511}, {512}},
    {"EVT_PRESETREMOTELOSS", {0, 511}, {512}},
    {"EVT_PRESETLOCALMOTION", {0, 511}, {512}},
    {"EVT_PRESETREMOTEMOTION", {0, 511}, {512}},
    {"EVT_PRESETDISCONNECT", {0, 511}, {512}},
    {"EVT_PRESETLOCALAUDIODETECTION", {0, 511}, {512}},
    {"EVT_PRESETREMOTEAUDIODETECTION", {0, 511}, {512}},
    {"EVT_PRESETLINECROSSING", {0, 511}, {512}},
    {"EVT_PRESETINTRUSION", {0, 511}, {512}},
    {"EVT_PRESETTAMPERING", {0, 511}, {512}},
    {"EVT_EMAILVATTACH", {0, 5}, {6}},
    {"EVT_EMAILAUTHENT", {0, 1}, {2}},
    {"EVT_FTPPORT", {0, 65535}, {}},
    {"EVT_EMAILPORT", {0, 65535}, {}},
    {"EVT_FTPCONTUPLOAD", {0, 1}, {2}},
    {"EVT_FTPCONTDURATION", {0, 300}, {301}},
    {"EVT_FTPCONTINTERVAL", {0, 3600}, {3601}},
    {"EVT_FTPUPLOADVIDEO", {0, 4}, {5}},
    {"EVT_FTPTOURON", {0, 1}, {2}},
    {"EVT_FTPTOURIMAGEUPLOAD", {0, 1}, {2}},
    {"EVT_FTPTOURINTERVAL", {5, 3600}, {4, 3601}},
    {"EVT_FTPTOURNUMOFPRESET", {1, 128}, {0, 129}},
    {"EVT_EMAILJPEGFRAME", {1, 6}, {0, 7, 10, 11}}, // the load check keeps 1-6
    {"EVT_FTPJPEGFRAME", {1, 6}, {0, 7, 10, 11}},
    {"EVT_EMAILSSL", {0, 1}, {2}},
    {"EVT_FTPJPEGINTERVAL", {0, 6}, {7}},
    {"EVT_EMAILJPEGINTERVAL", {0, 6}, {7}},
    {"EVT_GDJPEGFRAME", {0, 255}, {}},
    {"EVT_GDJPEGINTERVAL", {0, 255}, {}},
    {"EVT_GDUPLOADVIDEO", {0, 4}, {5}},
    {"EVT_RQVMSPORT", {0, 65535}, {}},
    {"EVT_FTPPOSTTIME", {}, {7}},
    // page 7
    {"DIS_LOCALSENSOR", {0, 2}, {3}},
    {"DIS_REMOTESENSOR", {0, 2}, {3}},
    {"DIS_MOTION", {0, 1}, {2}},
    {"DIS_SITEVIEW", {0, 2}, {3}},
    {"DIS_SITEPOSITION", {0, 1}, {2}},
    {"DIS_DISCONNECTSCREEN", {0, 1}, {2}},
    {"DIS_LEDVIEW", {0, 2}, {3}},
    // page 8
    {"CAM_MANUAL_EXP_ENABLE", {0, 255}, {}},
    {"CAM_MANUAL_EXP_VAL", {0, 0xFFFFFFFF}, {}},
    {"cam_daynight_switch", {0, 1}, {2}},
    {"cam_saturation", {}, {7}},
    // page 11
    {"ptz_home_zoom", {-1, 0x7FFFFFFF}, {}},
    {"ptz_home_focus", {}, {5}},
    // page 12
    {"ETC_PANASG_GAMMA", {0, 1}, {2}},
    {"ETC_PANASG_IRISMODE", {0, 1}, {2}},
    {"ETC_PANASG_IRISLEVEL", {0, 1023}, {1024}},
    {"ETC_PANASG_LOWGAIN", {0, 12}, {13}},
    {"ETC_PANASG_MIDGAIN", {0, 12}, {13}},
    {"ETC_PANASG_HIGHGAIN", {0, 12}, {13}},
    {"ETC_PANASG_GAINSELECT", {0, 5}, {6}},
    {"ETC_PANASG_NoiseDensityFilter", {0, 3}, {4}},
    {"ETC_MPEGTS_DestinationPORT_Ch0", {0, 65535}, {}},
    {"ETC_MPEGTS_ENABLE_Ch7", {0, 255}, {}},
    {"ETC_PVOSD1LEFT", {0, 36000}, {36001, -1}},
    {"ETC_PVOSD4RIGHT", {0, 36000}, {36001, -1}},
    {"ETC_PVOSD1INENABLE", {1, -5}, {2}}, // a signed comparison
    {"ETC_PVOSD3OUTENABLE", {0, 1}, {2}},
    {"ETC_PVOSD2INX", {0, 1000}, {1001, -1}},
    {"ETC_PVOSD2OUTY", {0, 1000}, {1001, -1}},
    {"ETC_PVOSD4INFONTSIZE", {12, 84}, {11, 85, -1}},
    {"ETC_PVOSD1OUTCOLOR", {0, 9}, {10, -1}},
    {"ETC_AutoPursuit_Sensitivity", {0, 2}, {3}},
    {"ETC_AutoPursuit_Height", {0, 30}, {31}},
    {"ETC_AutoPursuit_Zoom", {0, 1}, {2}},
    {"ETC_AutoPursuit_Size", {0, 2}, {3}},
    {"ETC_AutoPursuit_ResetTime", {0, 14}, {15}},
    {"ETC_AutoPursuit_Mode", {0, 2}, {3}},
    {"ETC_AutoPursuit_ResetPosition", {0, 255}, {}},
    {"ETC_AutoPursuit_Display", {0, 1}, {2}},
    {"ETC_AutoPursuit_Enable", {0, 1}, {2}},
    {"ETC_AutoPursuit_Zoomlimit", {0, 22}, {23}},
    {"ETC_CTECIR_Mode", {}, {1}},
    // page 13
    {"NET_THERMAL_TEMP_MAX", {-1, 100}, {}},
    {"NET_THERMAL_TEMP_MIN", {-1, 100}, {}},
    {"thermal_param_1", {}, {7}},
    {"NET_THERMAL_CMOS_MV", {0, 65535}, {}},
    {"NET_THERMAL_MH", {0, 65535}, {}},
    {"NET_THERMAL_TMAX", {-20, 120}, {}},
    {"NET_THERMAL_TMIN", {-20, 120}, {}},
    {"NET_THERMAL_RAD_ENABLE", {0, 255}, {}},
    {"NET_THERMAL_MODET", {0, 255}, {}},
    {"NET_THERMAL_LDC_RATIO_CMOS", {0, 0xFFFFFFFF}, {}},
    {"NET_THERMAL_WHITE_LED_BRIGHTNESS", {0, 255}, {}},
    {"NET_THERMAL_COLORBAR", {2, 11}, {0, 1, 12}}, // the model's ten-colour list
    {"NET_THERMAL_DISPLAY_MODE_PRIMARY", {1, 255}, {0}},
    {"NET_THERMAL_DISPLAY_MODE_SECONDARY", {1, 255}, {0}},
    {"NET_THERMAL_RAWDATA_FRAMERATE", {1, 65535}, {0}},
    {"NET_THERMAL_OVERLAY_TEST_MODE", {0, 255}, {}},
    {"NET_THERMAL_TEMP_X00", {0, 159}, {}},
    {"NET_THERMAL_TEMP_Y09", {0, 119}, {}},
    {"NET_THERMAL_TEMP_COL05", {0, 255}, {}},
    {"NET_THERMAL_EVENT_ON", {0, 1}, {}},
    {"NET_THERMAL_EVENT_RELAY", {0, 2}, {}},
    {"NET_THERMAL_CMOS_SCALEX", {-32768, 32767}, {}},
    {"NET_THERMAL_IRAY_YUV_MODE", {}, {3}},
};

// Walks every row of kRows. Each value is put into a copy of the record and applied through the
// field's page. The test then checks that the live record took it and kept it through the load
// check, or refused it.
TEST_F(ModifySetupTest, EveryPageTakesItsFieldsAtTheBoundariesAndRefusesBeyond)
{
    real_saves = false; // saves are checked elsewhere; this keeps the run short
    // Every value starts from this baseline, so one row's changes never leak into the next row or
    // value.
    const INIT_VAL baseline = gInitVal;
    for (const Row &row : kRows)
    {
        // Field throws for an unknown name, which fails the whole test instead of silently
        // skipping a row.
        const INI_FIELD &f = Field(row.field);
        // run applies one value v. expect_taken says whether the live field must end up holding it
        // or keep its previous value.
        auto run = [&](int64_t v, bool expect_taken)
        {
            SCOPED_TRACE(std::string(row.field) + " = " + std::to_string(v));
            gInitVal = baseline;
            INIT_VAL copy = gInitVal;
            // The value is read back from the copy. Later comparisons use what the field actually
            // holds after INI_SetInt rather than v itself.
            INI_SetInt(&copy, f, v);
            const int64_t want = INI_GetInt(&copy, f);
            // When the copy equals the live value there is nothing to apply. For a refused value
            // that would make the check empty, so it asserts. For a taken value the live field is
            // flipped in its lowest bit to force a change: want 0 makes the live value 1, want 82
            // makes it 83.
            if (want == INI_GetInt(&gInitVal, f))
            {
                ASSERT_TRUE(expect_taken) << "a refused value must differ from the live one";
                INI_SetInt(&gInitVal, f, want ^ 1); // make the change visible
            }
            // The live value just before the apply; a refused value must leave exactly this.
            const int64_t before = INI_GetInt(&gInitVal, f);
            int rc = Apply(f.page, copy);
            // Refusing a field is not an error of the call, so every return, taken or refused,
            // must be non-negative.
            EXPECT_GE(rc, 0);
            if (expect_taken)
            {
                EXPECT_EQ(INI_GetInt(&gInitVal, f), want);
                // What the applier takes is still there after the next start's load check.
                INIT_VAL saved = gInitVal;
                INI_ValidCheck();
                EXPECT_EQ(INI_GetInt(&gInitVal, f), want) << "taken, but the load check undoes it";
                gInitVal = saved;
            }
            else
                EXPECT_EQ(INI_GetInt(&gInitVal, f), before);
        };
        // Taken values are tried first, then refused ones, each from the same baseline.
        for (int64_t v : row.taken)
            run(v, true);
        for (int64_t v : row.refused)
            run(v, false);
    }
}

// Resolution fields are checked against the model's lists of codes instead of a fixed range.
// VID_RESOLUTION uses the primary list, the dual and triple resolutions the secondary list.
TEST_F(ModifySetupTest, ResolutionsFollowTheModelsLists)
{
    // good is the first code of the primary list; the secondary fields use the first secondary
    // code instead.
    const int32_t good = get_model_primary_resolution_code_by_index(0);
    // bad becomes the smallest code below 64 that neither list holds. The loop stops as soon as
    // one is found, and the assert below fails if all 64 codes are in a list.
    int32_t bad = -1;
    for (int c = 0; c < 64 && bad < 0; ++c)
        if (get_model_primary_resolution_index_by_code(c) < 0 &&
            get_model_secondary_resolution_index_by_code(c) < 0)
            bad = c;
    ASSERT_GE(good, 0);
    ASSERT_GE(bad, 0);
    const INIT_VAL baseline = gInitVal;
    for (const char *name : {"VID_RESOLUTION", "VID_DUALRESOLUTION", "VID_TRIPLERESOLUTION1"})
    {
        SCOPED_TRACE(name);
        const INI_FIELD &f = Field(name);
        const int32_t ok =
            std::string(name) == "VID_RESOLUTION" ? good : get_model_secondary_resolution_code_by_index(0);
        gInitVal = baseline;
        // The live field starts at ok^1, so applying ok is a visible change.
        INI_SetInt(&gInitVal, f, ok ^ 1);
        INIT_VAL copy = gInitVal;
        INI_SetInt(&copy, f, ok);
        Apply(2, copy);
        EXPECT_EQ(INI_GetInt(&gInitVal, f), ok);
        // The copy now carries a code in neither list, so the live field must stay at ok.
        INI_SetInt(&copy, f, bad);
        Apply(2, copy);
        EXPECT_EQ(INI_GetInt(&gInitVal, f), ok);
    }
}

// Text fields are compared up to their terminator. When they differ, the whole field is copied and
// the last byte is forced to the terminator.
TEST_F(ModifySetupTest, TextsAreComparedToTheTerminatorCopiedWholeAndTerminated)
{
    INIT_VAL copy = gInitVal;
    // No terminator anywhere in the copy. The test expects 15 'A's in the live field: the field
    // copied whole, with its last byte replaced by the terminator.
    std::memset(copy.SYS_BURNINID, 'A', sizeof copy.SYS_BURNINID); // no terminator in the copy
    Apply(1, copy);
    EXPECT_EQ(std::string(gInitVal.SYS_BURNINID), std::string(15, 'A'));

    // Bytes behind the terminator do not make a text differ.
    copy = gInitVal;
    // Live becomes "AB", a terminator, then the 'A's left over from the step above. Changing byte
    // 5 of the copy afterwards touches only bytes behind the terminator. The test expects no
    // burn-in update, and live byte 5 stays 'A', so nothing was copied at all.
    std::snprintf(copy.SYS_BURNINID, sizeof copy.SYS_BURNINID, "AB");
    Apply(1, copy);
    ClearCalls();
    copy = gInitVal;
    copy.SYS_BURNINID[5] = 'Z';
    Apply(1, copy);
    EXPECT_EQ(Count("AVMAN_EncBurnInMenuUpdate"), 0);
    EXPECT_EQ(gInitVal.SYS_BURNINID[5], 'A');

    // A full-width EVT_RQVMSCAPTION is terminated inside its own field and
    // leaves EVT_FTPID alone.
    std::snprintf(gInitVal.EVT_FTPID, sizeof gInitVal.EVT_FTPID, "keep");
    copy = gInitVal;
    std::memset(copy.EVT_RQVMSCAPTION, 'c', sizeof copy.EVT_RQVMSCAPTION);
    Apply(6, copy);
    // A full-width caption comes back as 27 characters, terminated inside EVT_RQVMSCAPTION.
    EXPECT_EQ(std::string(gInitVal.EVT_RQVMSCAPTION), std::string(27, 'c'));
    EXPECT_STREQ(gInitVal.EVT_FTPID, "keep");

    // The domain name ends at 636 at the latest.
    copy = gInitVal;
    std::memset(copy.NET_DOMAINNAME, 'd', sizeof copy.NET_DOMAINNAME);
    Apply(4, copy);
    // A domain name filling the whole field is cut to 60 characters, 636 minus 576.
    EXPECT_EQ(std::strlen(gInitVal.NET_DOMAINNAME), 636u - 576u);
}

// For each text field, three texts holding CR, LF or both are applied. Fields marked checked must
// refuse them and keep their old text; unchecked fields must take them.
TEST_F(ModifySetupTest, TextsForMailDnsNtpAndDdnsRefuseLineBreaks)
{
    struct TextCase
    {
        const char *field;
        // Whether the applier refuses line breaks in this field.
        bool checked;
    };
    const TextCase cases[] = {
        {"SYS_NTPDOMAIN", true},     {"SYS_SYSTEMID", true},        {"NET_DOMAINNAME", true},
        {"NET_DYNDNSDOMAIN", true},  {"NET_DYNDNSID", true},        {"NET_DYNDNSPASSWD", true},
        {"EVT_EMAILSERVER", true},   {"EVT_EMAILID", true},         {"EVT_EMAILPASS", true},
        {"EVT_EMAILDEST", true},     {"EVT_EMAILSENDER", true},     {"SYS_BURNINID", false},
        {"EVT_RQVMSCAPTION", false}, {"ETC_PVOSD1INSTRING", false},
    };
    const INIT_VAL baseline = gInitVal;
    for (const TextCase &c : cases)
    {
        const INI_FIELD &f = Field(c.field);
        for (const char *text : {"host\r\nRCPT TO:<x@y>", "a\nb", "a\rb"})
        {
            SCOPED_TRACE(std::string(c.field) + " <- " + text);
            gInitVal = baseline;
            INIT_VAL copy = gInitVal;
            // The field is first parsed from an empty value in the copy; the test text is then
            // written over it.
            ASSERT_EQ(INI_ParseField(&copy, f, ""), 0);
            char *dst = reinterpret_cast<char *>(&copy) + f.offset;
            // snprintf truncates to f.size - 1 characters, and the expectation below compares with
            // the same truncated prefix.
            std::snprintf(dst, f.size, "%s", text);
            Apply(f.page, copy);
            const char *live = reinterpret_cast<const char *>(&gInitVal) + f.offset;
            // A checked field must end up differing from the text, because the old value was kept.
            // An unchecked field must equal the truncated text.
            EXPECT_EQ(std::string(live) == std::string(text).substr(0, f.size - 1), !c.checked);
        }
        // The same field takes a plain text without line breaks. This shows the refusal above is
        // caused by the line break, not by the field.
        gInitVal = baseline;
        INIT_VAL copy = gInitVal;
        char *dst = reinterpret_cast<char *>(&copy) + f.offset;
        std::snprintf(dst, f.size, "%s", "mail.example");
        Apply(f.page, copy);
        EXPECT_STREQ(reinterpret_cast<const char *>(&gInitVal) + f.offset, "mail.example") << c.field;
    }
}

TEST_F(ModifySetupTest, FieldsOutsideThePageTablesNeverChange)
{
    // System mode is always set to camera mode; the serial number, the model name,
    // the first serial port, the sensor schedules, the audio mode and the image
    // settings are not applied whatever the copy holds.
    gInitVal.SYS_MODE = 1;
    INIT_VAL copy = gInitVal;
    copy.SYS_MODE = 1;
    std::snprintf(copy.SYS_SERIALNUMBER, sizeof copy.SYS_SERIALNUMBER, "XYZ");
    std::snprintf(copy.SYS_MODELNAME, sizeof copy.SYS_MODELNAME, "Other");
    Apply(1, copy);
    // SYS_MODE is forced back to 0 although both live and copy held 1 before the apply.
    EXPECT_EQ(gInitVal.SYS_MODE, 0);
    EXPECT_STRNE(gInitVal.SYS_SERIALNUMBER, "XYZ");

    // Each listed page gets a copy changed only in fields no page table takes over. The whole live
    // record must stay byte-identical afterwards.
    for (int page : {3, 5, 8, 12, 13})
    {
        SCOPED_TRACE(page);
        INIT_VAL before = gInitVal;
        copy = gInitVal;
        copy.AUD_AUDIOMODE ^= 3;
        copy.AUD_GAIN ^= 1;
        copy.SER_SENSCHE[0][0][0] ^= 1;
        copy.cam_image.cam_brightness ^= 1;
        copy.etc_values_31756[0] ^= 1;
        // Adding 1.0 changes the double whatever its starting value.
        copy.NET_THERMAL_R += 1.0;
        copy.NET_THERMAL_IRAY_YUV_MODE ^= 1;
        Apply(page, copy);
        EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0);
    }
    // Pages 9, 10 and unknown numbers change nothing.
    for (unsigned page : {0u, 9u, 10u, 14u, 0xFFFFFFFFu})
    {
        INIT_VAL before = gInitVal;
        copy = gInitVal;
        copy.rec_mode_4303 ^= 1;
        EXPECT_EQ(ModifySetup(page, reinterpret_cast<uint8_t *>(&copy) + 4), MODIFYSETUP_OK);
        EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0);
    }
    // A null page pointer is refused rather than treated as an empty page.
    EXPECT_EQ(ModifySetup(1, nullptr), MODIFYSETUP_REFUSED);
}

// ---------------------------------------------------------------- identical copies
TEST_F(ModifySetupTest, AnIdenticalCopyChangesAndWritesNothing)
{
    // An unchanged copy is applied page by page. The test expects no change to live or copy and no
    // side effect other than the save report. It also checks whether the save flag gets set.
    const INIT_VAL before = gInitVal;
    // flag: whether goApplyInitvalFlag is set even though nothing changed. save: whether one
    // INI_WriteBlock is still reported.
    struct PageCase
    {
        int page;
        bool flag;
        bool save;
    };
    for (PageCase c : {PageCase{1, true, false},
                       {2, false, true},
                       {3, false, true},
                       {4, true, true},
                       {5, true, true},
                       {6, true, false},
                       {7, true, false},
                       {8, true, false},
                       {11, true, false},
                       {12, true, false},
                       {13, false, true}})
    {
        SCOPED_TRACE(c.page);
        ClearCalls();
        INIT_VAL copy = gInitVal;
        EXPECT_EQ(Apply(c.page, copy), MODIFYSETUP_OK);
        EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0);
        EXPECT_EQ(std::memcmp(&copy, &gInitVal, sizeof before), 0) << "the copy is not corrected either";
        EXPECT_EQ(Names(false), std::vector<std::string>{}) << "no side effect";
        // Pages 2, 3, 4, 5 and 13 report a save even for an identical copy. g_blocks_written must
        // still stay 0, because the file already holds gInitVal.
        EXPECT_EQ(Count("INI_WriteBlock"), c.save ? 1 : 0);
        EXPECT_EQ(goApplyInitvalFlag.load(), c.flag ? 1 : 0);
        EXPECT_EQ(g_blocks_written.load(), 0) << "nothing written to the file";
    }
}

// ---------------------------------------------------------------- page 1
TEST_F(ModifySetupTest, SystemPageRestartsTheWebServerForLoginSkip)
{
    INIT_VAL copy = gInitVal;
    copy.SYS_LOGINSKIPENABLE = 1;
    // A login-skip change answers MODIFYSETUP_WEB_RESTART, with appwebRestart as its only side
    // effect, and sets the save flag.
    EXPECT_EQ(Apply(1, copy), MODIFYSETUP_WEB_RESTART);
    EXPECT_EQ(Names(), std::vector<std::string>{"appwebRestart"});
    EXPECT_EQ(goApplyInitvalFlag.load(), 1);

    ClearCalls();
    copy = gInitVal;
    copy.SYS_TIMEZONE = 12;
    std::snprintf(copy.SYS_SYSTEMID, sizeof copy.SYS_SYSTEMID, "gate");
    EXPECT_EQ(Apply(1, copy), MODIFYSETUP_OK);
    // Expected order: burn-in update for the new system ID, then the timezone change, then
    // NTPman_Init.
    EXPECT_EQ(Names(), (std::vector<std::string>{"AVMAN_EncBurnInMenuUpdate", "QX_ETC_RTC_ChangeTimeZone",
                                                 "NTPman_Init"}));
    // The timezone call gets the new zone and the live daylight-saving setting. NTPman_Init gets
    // the live NTP domain text.
    EXPECT_EQ(Find("QX_ETC_RTC_ChangeTimeZone")->args, (std::vector<int64_t>{12, gInitVal.SYS_DLSENABLE}));
    EXPECT_EQ(Find("NTPman_Init")->text, "pool.ntp.org");

    // In receiver mode the burn-in is left alone; switching SNTP off stops it.
    ClearCalls();
    // In system mode 1 the system ID change triggers no burn-in update. Turning SNTP off reports
    // only NTPman_Term.
    goSystemMode = 1;
    copy = gInitVal;
    copy.SYS_NTPENABLE = 0;
    std::snprintf(copy.SYS_SYSTEMID, sizeof copy.SYS_SYSTEMID, "gate2");
    Apply(1, copy);
    EXPECT_EQ(Names(), std::vector<std::string>{"NTPman_Term"});
}

TEST_F(ModifySetupTest, SystemPageModelNameUpdatesTheDisplayedName)
{
    INIT_VAL copy = gInitVal;
    std::snprintf(copy.SYS_MODELNAME2, sizeof copy.SYS_MODELNAME2, "Gatekeeper");
    Apply(1, copy);
    // A custom model name goes both to the displayed name gaoModelName and to SYS_MODELNAME.
    EXPECT_STREQ(gaoModelName, "Gatekeeper");
    EXPECT_STREQ(gInitVal.SYS_MODELNAME, "Gatekeeper");
}

// ---------------------------------------------------------------- page 2
TEST_F(ModifySetupTest, VideoEncoderChangeRestartsTheStreamsInOrder)
{
    INIT_VAL copy = gInitVal;
    copy.VID_QUALITY = 3;
    copy.VID_MDTHRESHOLD = 2; // motion change is covered by the restart
    EXPECT_EQ(Apply(2, copy), MODIFYSETUP_OK);
    // The save comes first, so the file holds the new quality before the encoders stop. Then stop,
    // RTSP clear, set and start follow, with no separate motion call.
    EXPECT_EQ(Names(), (std::vector<std::string>{"INI_WriteBlock", "AVMAN_Stop", "RTSPMAN_Clear", "AVMAN_Set",
                                                 "AVMAN_Start"}));
    EXPECT_EQ(StoredRecord().VID_QUALITY, 3) << "saved at once";
    // Three delays are reported, the first of 1. An input-format change instead makes the first
    // delay 1000.
    EXPECT_EQ(Count("sleep_ms"), 3);
    EXPECT_EQ(Find("sleep_ms")->args, std::vector<int64_t>{1});

    // An input-format change waits a second before stopping the encoders.
    ClearCalls();
    copy = gInitVal;
    copy.VID_INPUTFORMAT = 700;
    Apply(2, copy);
    EXPECT_EQ(Find("sleep_ms")->args, std::vector<int64_t>{1000});
}

// The motion area is taken and passed on, but the refused threshold is not. The motion call
// carries the live threshold, which is 5 in the defaults.
TEST_F(ModifySetupTest, VideoMotionChangeUpdatesMotionDetectionWithTheLiveValues)
{
    INIT_VAL copy = gInitVal;
    copy.VID_MDTHRESHOLD = 11; // refused
    copy.VID_MOTIONAREA[3] = 0x0F;
    Apply(2, copy);
    EXPECT_EQ(Names(),
              (std::vector<std::string>{"INI_WriteBlock", "get_md_jpeg_fps", "QX_VIO_SetMotionDetection"}));
    const APPLY_CALL *c = Find("QX_VIO_SetMotionDetection");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->args[0], 0);
    EXPECT_EQ(c->args[1], gInitVal.VID_RESOLUTION);
    EXPECT_EQ(c->args[2], 5) << "the refused threshold is not passed on";
    EXPECT_EQ(gInitVal.VID_MOTIONAREA[3], 0x0F);
}

// These secondary-stream changes are passed on through QX_VIO_Config_Change without stopping the
// encoders.
TEST_F(ModifySetupTest, VideoSecondaryStreamChangesAreForwarded)
{
    INIT_VAL copy = gInitVal;
    copy.VID_DUALFRAMERATE = 105;
    copy.VID_DUALIINTERVAL = 60;
    copy.VID_TRIPLEFRAMERATE2 = 3;
    copy.VID_BURNINSIZE = 3;
    Apply(2, copy);
    std::vector<std::vector<int64_t>> changes;
    for (const APPLY_CALL &c : calls)
        if (c.name == "QX_VIO_Config_Change")
            changes.push_back(c.args);
    // Expected order: triple frame rate 2 first, then the dual frame rate, then the dual
    // I-interval, each with the argument lists shown.
    EXPECT_EQ(changes, (std::vector<std::vector<int64_t>>{{2, 0, 3, 3}, {2, 0, 1, 105}, {3, 0, 1, 60}}));
    // The burn-in size change costs one burn-in update.
    EXPECT_EQ(Count("AVMAN_EncBurnInMenuUpdate"), 1);
    EXPECT_EQ(Count("AVMAN_Stop"), 0);
}

// ---------------------------------------------------------------- page 3
TEST_F(ModifySetupTest, AudioRestartErasesBurnInAndRestartsTheStreams)
{
    // A sample-rate change saves, erases the burn-in four times, and stops, resets and restarts
    // the streams. The burn-in is updated last. AUD_AUDIOMODE is ignored and stays 0.
    INIT_VAL copy = gInitVal;
    copy.AUD_SAMPLERATE = 2;
    copy.AUD_AUDIOMODE = 1; // ignored
    Apply(3, copy);
    EXPECT_EQ(Names(), (std::vector<std::string>{
                           "INI_WriteBlock", "QX_VIO_BurnInOSDErase", "QX_VIO_BurnInOSDErase",
                           "QX_VIO_BurnInOSDErase", "QX_VIO_BurnInOSDErase", "AVMAN_Stop", "QX_VIO_Reset",
                           "RTSPMAN_Clear", "AVMAN_Set", "AVMAN_Start", "AVMAN_EncBurnInMenuUpdate"}));
    EXPECT_EQ(gInitVal.AUD_AUDIOMODE, 0);

    ClearCalls();
    copy = gInitVal;
    copy.AUD_LOOPBACK = 1;
    Apply(3, copy);
    // Loopback is set before the save here, while the sample-rate restart above saves first.
    EXPECT_EQ(Names(), (std::vector<std::string>{"QX_VIO_Set_Audio_Loopback", "INI_WriteBlock"}));
}

// ---------------------------------------------------------------- page 4
TEST_F(ModifySetupTest, HttpPortChangeRestartsWebRtspDdnsPublishingAndFirewallInOrder)
{
    INIT_VAL copy = gInitVal;
    copy.NET_HTTPPORT = 8080;
    // An HTTP port change answers MODIFYSETUP_WEB_RESTART. It saves first, then restarts the web
    // server, RTSP, DDNS and publishing, and rebuilds the firewall last.
    EXPECT_EQ(Apply(4, copy), MODIFYSETUP_WEB_RESTART);
    EXPECT_EQ(Names(), (std::vector<std::string>{"INI_WriteBlock", "appwebRestart", "RTSPMAN_Clear",
                                                 "DDNSMAN_Init", "GeneralDiscovery_Run", "init_firewall"}));
    EXPECT_EQ(gInitVal.NET_HTTPPORT, 8080);
    EXPECT_EQ(StoredRecord().NET_HTTPPORT, 8080);
    EXPECT_EQ(goApplyInitvalFlag.load(), 1);
    // With DDNSMAN_Init answering 0, the current-domain text becomes the one shown here. Compare
    // the DDNS test, where -1 gives a different text.
    EXPECT_EQ(std::string(gInitVal.NET_CURRENTDOMAIN), " Not Registered1");

    // Onto the RTSP port, the base port or 64988: unchanged and nothing restarted.
    for (uint16_t port : {gInitVal.NET_RTSPPORT, gInitVal.NET_BASEPORT, static_cast<uint16_t>(64988)})
    {
        ClearCalls();
        copy = gInitVal;
        copy.NET_HTTPPORT = port;
        EXPECT_EQ(Apply(4, copy), MODIFYSETUP_OK);
        EXPECT_EQ(gInitVal.NET_HTTPPORT, 8080);
        EXPECT_EQ(Names(false), std::vector<std::string>{});
    }
}

// Within one page each port is checked against the others as they stand at that moment in the
// apply.
TEST_F(ModifySetupTest, PortsAreComparedWithTheOthersAsTheyStandAtThatMoment)
{
    // HTTP moves off 8080 first, so RTSP may take 8080 later in the same page.
    gInitVal.NET_HTTPPORT = 8080;
    INIT_VAL copy = gInitVal;
    copy.NET_HTTPPORT = 9090;
    copy.NET_RTSPPORT = 8080;
    Apply(4, copy);
    EXPECT_EQ(gInitVal.NET_HTTPPORT, 9090);
    EXPECT_EQ(gInitVal.NET_RTSPPORT, 8080);
    // The base port is compared before HTTP moves: the old HTTP port is not free yet.
    copy = gInitVal;
    copy.NET_BASEPORT = 9090;
    copy.NET_HTTPPORT = 9191;
    Apply(4, copy);
    // The base port is checked first and meets HTTP still on 9090, so it is refused and keeps
    // 2222. HTTP then moves to 9191.
    EXPECT_EQ(gInitVal.NET_BASEPORT, 2222);
    EXPECT_EQ(gInitVal.NET_HTTPPORT, 9191);
}

// Each network change is applied from the same baseline. The whole page must be saved at once and
// the flag set. A reboot, when due, is asked for one second later.
TEST_F(ModifySetupTest, AddressChangesSaveThePageAndRebootOnceASecondLater)
{
    struct Change
    {
        const char *what;
        std::function<void(INIT_VAL &)> edit;
        // Whether the change must end in QX_ETC_DelayedReset.
        bool reboot;
    };
    const INIT_VAL baseline = gInitVal; // DHCP (mode 1), DNS not automatic
    const Change changes[] = {
        {"MTU", [](INIT_VAL &r) { r.NET_MTUSIZE = 1400; }, true},
        {"mode", [](INIT_VAL &r) { r.NET_LOCALIPMODE = 0; }, true},
        {"multicast", [](INIT_VAL &r) { r.NET_MULTICASTIP_1 = 0xE00A0002; }, true},
        {"base port", [](INIT_VAL &r) { r.NET_BASEPORT = 3000; }, true},
        {"DNS auto", [](INIT_VAL &r) { r.NET_DNSAUTO = 1; }, true},
        {"DNS, DHCP, manual DNS", [](INIT_VAL &r) { r.NET_DNSIP = 0x08080808; }, true},
        {"address in DHCP mode", [](INIT_VAL &r) { r.NET_LOCALIP = 0xC0A80007; }, false},
        {"address in static mode",
         [](INIT_VAL &r)
         {
             r.NET_LOCALIPMODE = 0;
             r.NET_LOCALIP = 0xC0A80007;
         },
         true},
        {"gateway in static mode",
         [](INIT_VAL &r)
         {
             r.NET_LOCALIPMODE = 0;
             r.NET_LOCALGATEWAY = 0xC0A800FE;
         },
         true},
        {"DNS, DHCP, automatic DNS",
         [](INIT_VAL &r)
         {
             r.NET_DNSAUTO = 1;
             r.NET_DNSIP2 = 0x08080404;
         },
         true}, // the DNS-auto change itself reboots
    };
    for (const Change &c : changes)
    {
        SCOPED_TRACE(c.what);
        // The file is rewritten from the baseline for each case, so the comparison below sees only
        // this case's save.
        gInitVal = baseline;
        WriteSettingsFile();
        ClearCalls();
        INIT_VAL copy = gInitVal;
        c.edit(copy);
        EXPECT_EQ(Apply(4, copy), MODIFYSETUP_OK);
        INIT_VAL stored = StoredRecord();
        EXPECT_EQ(std::memcmp(&stored, &gInitVal, sizeof gInitVal), 0) << "page saved at once";
        EXPECT_EQ(goApplyInitvalFlag.load(), 1);
        if (c.reboot)
        {
            // The reboot path is the save followed by QX_ETC_DelayedReset(1), and nothing else.
            EXPECT_EQ(Names(), (std::vector<std::string>{"INI_WriteBlock", "QX_ETC_DelayedReset"}));
            EXPECT_EQ(Find("QX_ETC_DelayedReset")->args, std::vector<int64_t>{1}) << "one second later";
        }
        else
            EXPECT_EQ(Count("QX_ETC_DelayedReset"), 0);
    }

    // DHCP with automatic DNS: the DNS servers alone do not reboot.
    gInitVal = baseline;
    // With DHCP and automatic DNS, a DNS server change is taken without a reboot.
    gInitVal.NET_DNSAUTO = 1;
    ClearCalls();
    INIT_VAL copy = gInitVal;
    copy.NET_DNSIP = 0x01010101;
    Apply(4, copy);
    EXPECT_EQ(gInitVal.NET_DNSIP, 0x01010101u);
    EXPECT_EQ(Count("QX_ETC_DelayedReset"), 0);

    // A reboot skips the restarts, even when a port changed as well.
    gInitVal = baseline;
    // MTU and HTTP change together: the reboot replaces the web and RTSP restarts. The answer is
    // MODIFYSETUP_OK, not MODIFYSETUP_WEB_RESTART.
    ClearCalls();
    copy = gInitVal;
    copy.NET_MTUSIZE = 1280;
    copy.NET_HTTPPORT = 8080;
    EXPECT_EQ(Apply(4, copy), MODIFYSETUP_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"INI_WriteBlock", "QX_ETC_DelayedReset"}));
}

TEST_F(ModifySetupTest, GatewayOutsideTheSubnetDropsTheWholePageAndAnswersSuccess)
{
    const INIT_VAL before = gInitVal;
    INIT_VAL copy = gInitVal;
    copy.NET_LOCALGATEWAY = 0x0A000001;
    copy.NET_HTTPPORT = 8080;
    copy.NET_MTUSIZE = 1400;
    // A gateway outside the subnet drops the HTTP and MTU changes too. The answer is still
    // MODIFYSETUP_OK, with no save, no call and no flag.
    EXPECT_EQ(Apply(4, copy), MODIFYSETUP_OK);
    EXPECT_EQ(std::memcmp(&before, &gInitVal, sizeof before), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{});
    EXPECT_EQ(goApplyInitvalFlag.load(), 0);
}

TEST_F(ModifySetupTest, DdnsResultIsReflectedInTheSettings)
{
    INIT_VAL copy = gInitVal;
    copy.NET_DDNSREGISTER = 2;
    std::snprintf(copy.NET_DYNDNSDOMAIN, sizeof copy.NET_DYNDNSDOMAIN, "cam.example.org");
    // DDNSMAN_Init will answer -1 for this apply.
    ddns_result = -1;
    Apply(4, copy);
    // The 17 bytes compared include the terminator, so the whole text must match. Bit 0 of
    // dwCurrentRuntimeError is set as well.
    EXPECT_EQ(std::memcmp(gInitVal.NET_CURRENTDOMAIN, " No Domain Name1", 17), 0);
    EXPECT_EQ(dwCurrentRuntimeError.load() & 1u, 1u);
    EXPECT_EQ(Names(false), (std::vector<std::string>{"DDNSMAN_Init"}));
}

TEST_F(ModifySetupTest, SshAndFirewallFollowTheirSettings)
{
    // Per case: the edit, the side effects expected without saves, and the port QX_NET_Start_SSH
    // must receive, or -1 when it is not started.
    struct SshCase
    {
        const char *what;
        std::function<void(INIT_VAL &)> edit;
        std::vector<std::string> calls;
        int64_t port;
    };
    const INIT_VAL baseline = gInitVal; // SSH on, port 8022
    const SshCase cases[] = {
        {"off", [](INIT_VAL &r) { r.NET_SSH_ENABLE = 0; }, {"QX_NET_Stop_SSH", "init_firewall"}, -1},
        {"port", [](INIT_VAL &r) { r.NET_SSH_PORT = 2200; }, {"QX_NET_Start_SSH", "init_firewall"}, 2200},
        {"QoS", [](INIT_VAL &r) { r.NET_DSCP = 46; }, {"init_firewall"}, -1},
        {"filter", [](INIT_VAL &r) { r.NET_IP_FILTER_RULES[5] = 1; }, {"init_firewall"}, -1},
        {"publishing", [](INIT_VAL &r) { r.NET_UPNPENABLE = 0; }, {"GeneralDiscovery_Run"}, -1},
        {"RTSP auth",
         [](INIT_VAL &r) { r.NET_USERTSPAUTH = 0; },
         {"RTSPMAN_Clear", "GeneralDiscovery_Run"},
         -1},
        {"API auth",
         [](INIT_VAL &r) { r.NET_USEHTTPAPIAUTH = 1; },
         {"appwebRestart", "GeneralDiscovery_Run"},
         -1},
        {"check-IP", [](INIT_VAL &r) { r.NET_DISABLECHECKIP = 1; }, {"ddns_checkipdisable"}, -1},
        {"WS-Discovery", [](INIT_VAL &r) { r.NET_WSDISCOVERYENABLE = 0; }, {}, -1},
    };
    for (const SshCase &c : cases)
    {
        SCOPED_TRACE(c.what);
        gInitVal = baseline;
        ClearCalls();
        INIT_VAL copy = gInitVal;
        c.edit(copy);
        Apply(4, copy);
        EXPECT_EQ(Names(false), c.calls);
        if (c.port >= 0)
        {
            EXPECT_EQ(Find("QX_NET_Start_SSH")->args, std::vector<int64_t>{c.port});
        }
    }
    // Port change with SSH off: no start, but the firewall follows.
    gInitVal = baseline;
    // SSH is off in the live record. A port change then only rebuilds the firewall.
    gInitVal.NET_SSH_ENABLE = 0;
    ClearCalls();
    INIT_VAL copy = gInitVal;
    copy.NET_SSH_PORT = 2201;
    Apply(4, copy);
    EXPECT_EQ(Names(false), std::vector<std::string>{"init_firewall"});
    // Switched on: started on the configured port.
    ClearCalls();
    copy = gInitVal;
    // gInitVal already holds port 2201 from the step above. Switching SSH on starts it there and
    // rebuilds the firewall.
    copy.NET_SSH_ENABLE = 1;
    Apply(4, copy);
    EXPECT_EQ(Names(false), (std::vector<std::string>{"QX_NET_Start_SSH", "init_firewall"}));
    EXPECT_EQ(Find("QX_NET_Start_SSH")->args, std::vector<int64_t>{2201});
}

TEST_F(ModifySetupTest, ReceiverFieldsAreStoredInBothModes)
{
    // NET_REMOTEPORT is taken in system mode 0 and 1 alike, with no side effect in either.
    for (uint8_t mode : {0, 1})
    {
        gInitVal.NET_REMOTEPORT = 1;
        goSystemMode = mode;
        ClearCalls();
        INIT_VAL copy = gInitVal;
        copy.NET_REMOTEPORT = 5000;
        Apply(4, copy);
        EXPECT_EQ(gInitVal.NET_REMOTEPORT, 5000);
        EXPECT_EQ(Names(false), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------- page 5
TEST_F(ModifySetupTest, RelayTypeChangeDrivesTheAlarmOutputToItsIdleLevel)
{
    // The default relay type is 1, so 0 is a change.
    ASSERT_EQ(gInitVal.SER_RELAYTYPE, 1);
    INIT_VAL copy = gInitVal;
    copy.SER_RELAYTYPE = 0;
    Apply(5, copy);
    // The alarm output is driven before the save: level 1 for relay type 0, level 0 for type 1.
    EXPECT_EQ(Names(), (std::vector<std::string>{"QX_ETC_INFO_Set_Alarm", "INI_WriteBlock"}));
    EXPECT_EQ(Find("QX_ETC_INFO_Set_Alarm")->args, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(goApplyInitvalFlag.load(), 1);

    ClearCalls();
    copy = gInitVal;
    copy.SER_RELAYTYPE = 1;
    Apply(5, copy);
    EXPECT_EQ(Find("QX_ETC_INFO_Set_Alarm")->args, (std::vector<int64_t>{0, 0}));
}

// ---------------------------------------------------------------- page 6
TEST_F(ModifySetupTest, EventChangesUpdateTheEventManagerOnlyForTheirFields)
{
    // edit changes one page-6 field. update says whether EVTMAN_UpdateEventSetup must follow.
    struct EvCase
    {
        std::function<void(INIT_VAL &)> edit;
        bool update;
    };
    // Sensor actions, sensor presets and the mail port update the event manager. Record mode, FTP
    // tour interval and mail SSL do not. Every case sets the save flag.
    const EvCase cases[] = {
        {[](INIT_VAL &r) { r.EVT_LOCALSENSOR[2] = 5; }, true},
        {[](INIT_VAL &r) { r.EVT_PRESETLOCALSENSOR[1] = 7; }, true},
        {[](INIT_VAL &r) { r.EVT_EMAILPORT = 587; }, true},
        {[](INIT_VAL &r) { r.EVT_RECORDMODE = 3; }, false},
        {[](INIT_VAL &r) { r.EVT_FTPTOURINTERVAL = 100; }, false},
        {[](INIT_VAL &r) { r.EVT_EMAILSSL = 1; }, false},
    };
    int i = 0;
    for (const EvCase &c : cases)
    {
        SCOPED_TRACE(i++);
        ClearCalls();
        INIT_VAL copy = gInitVal;
        c.edit(copy);
        Apply(6, copy);
        EXPECT_EQ(Names(), c.update ? std::vector<std::string>{"EVTMAN_UpdateEventSetup"}
                                    : std::vector<std::string>{});
        EXPECT_EQ(goApplyInitvalFlag.load(), 1);
    }
    // gInitVal is not reset between cases, so the earlier changes are still live here.
    EXPECT_EQ(gInitVal.EVT_LOCALSENSOR[2], 5);
    EXPECT_EQ(gInitVal.EVT_PRESETLOCALSENSOR[1], 7);
}

// ---------------------------------------------------------------- page 7
TEST_F(ModifySetupTest, DisplayChangesOfTheFirstFiveFieldsUpdateTheEventManager)
{
    for (const char *name : {"DIS_LOCALSENSOR", "DIS_SITEPOSITION", "DIS_DISCONNECTSCREEN", "DIS_LEDVIEW"})
    {
        SCOPED_TRACE(name);
        ClearCalls();
        const INI_FIELD &f = Field(name);
        INIT_VAL copy = gInitVal;
        // Each listed field takes 0 and 1, so flipping between them is always a taken change.
        INI_SetInt(&copy, f, INI_GetInt(&gInitVal, f) == 0 ? 1 : 0);
        Apply(7, copy);
        // Only fields at or before DIS_SITEPOSITION's offset update the event manager. The rule
        // depends on the fields' order in INIT_VAL.
        bool first_five = f.offset <= offsetof(INIT_VAL, DIS_SITEPOSITION);
        EXPECT_EQ(Count("EVTMAN_UpdateDisplaySetup"), first_five ? 1 : 0);
    }
}

// ---------------------------------------------------------------- page 8
TEST_F(ModifySetupTest, ExposureChangeRestartsTheEncoders)
{
    INIT_VAL copy = gInitVal;
    copy.cam_image.CAM_MANUAL_EXP_ENABLE = 1;
    copy.cam_image.CAM_MANUAL_EXP_VAL = 12000;
    Apply(8, copy);
    // Manual exposure is set before the save. Then four burn-in erases, CheckVideo, a stop, reset
    // and restart of the streams, and a final burn-in update.
    EXPECT_EQ(Names(), (std::vector<std::string>{"QX_VIO_SetManualExposure", "INI_WriteBlock",
                                                 "QX_VIO_BurnInOSDErase", "QX_VIO_BurnInOSDErase",
                                                 "QX_VIO_BurnInOSDErase", "QX_VIO_BurnInOSDErase",
                                                 "CheckVideo", "AVMAN_Stop", "QX_VIO_Reset", "RTSPMAN_Clear",
                                                 "AVMAN_Set", "AVMAN_Start", "AVMAN_EncBurnInMenuUpdate"}));
    EXPECT_EQ(Find("QX_VIO_SetManualExposure")->args, (std::vector<int64_t>{1, 12000}));
    EXPECT_EQ(StoredRecord().cam_image.CAM_MANUAL_EXP_VAL, 12000u);
    EXPECT_EQ(goApplyInitvalFlag.load(), 1);
}

TEST_F(ModifySetupTest, DayNightTableTakesModesUpToThreeAndRechecksTheMode)
{
    INIT_VAL copy = gInitVal;
    // Only modes 0 to 3 and hours 0 to 23 are taken. Entry [2][6] keeps 0 and entry [2][30] is not
    // applied.
    copy.cam_image.cam_daynight_table[2][5] = 3;
    copy.cam_image.cam_daynight_table[2][6] = 4;  // refused
    copy.cam_image.cam_daynight_table[2][30] = 1; // beyond hour 23: not applied
    Apply(8, copy);
    EXPECT_EQ(gInitVal.cam_image.cam_daynight_table[2][5], 3);
    EXPECT_EQ(gInitVal.cam_image.cam_daynight_table[2][6], 0);
    EXPECT_EQ(gInitVal.cam_image.cam_daynight_table[2][30], 0);
    // The table change reports only QX_VIO_SetManualExposure and no save, so it reaches the file
    // through the save flag.
    EXPECT_EQ(Names(), std::vector<std::string>{"QX_VIO_SetManualExposure"});
    EXPECT_EQ(Count("INI_WriteBlock"), 0) << "saved through the flag";

    // The mode of the current hour is checked again at once.
    for (uint8_t mode : {1, 3})
    {
        // The table is indexed by the gmtime_r weekday and hour of CLK_Time. After setting the
        // current hour to 1 and then 3, the mode must be 3.
        time_t now = CLK_Time();
        struct tm t;
        gmtime_r(&now, &t);
        copy = gInitVal;
        copy.cam_image.cam_daynight_table[t.tm_wday][t.tm_hour] = mode;
        Apply(8, copy);
    }
    EXPECT_EQ(Camera_CurrentMode(), 3);
}

TEST_F(ModifySetupTest, CameraModeFollowsTheTableForTheCurrentHour)
{
    time_t now = CLK_Time();
    struct tm t;
    gmtime_r(&now, &t);
    gInitVal.cam_image.cam_daynight_table[t.tm_wday][t.tm_hour] = 2;
    // Setting the current hour and calling twice keeps the test right if the hour turns between
    // the first read and the call.
    Camera_ModeChange(0);
    // The hour may just have turned; read it again.
    now = CLK_Time();
    gmtime_r(&now, &t);
    gInitVal.cam_image.cam_daynight_table[t.tm_wday][t.tm_hour] = 2;
    Camera_ModeChange(0);
    EXPECT_EQ(Camera_CurrentMode(), 2);

    // With argument 0 an unchanged mode prints nothing. With argument 1 the mode line is printed
    // even though the mode is still 2.
    testing::internal::CaptureStdout();
    Camera_ModeChange(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "unchanged mode, no line";
    testing::internal::CaptureStdout();
    Camera_ModeChange(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Camera_ModeChange :: mode=2\n");

    // A table value of 7 is outside modes 0 to 3, and the mode becomes 0.
    gInitVal.cam_image.cam_daynight_table[t.tm_wday][t.tm_hour] = 7; // counts as 0
    Camera_ModeChange(0);
    EXPECT_EQ(Camera_CurrentMode(), 0);

    // While oBootProgress is nonzero, the mode stays 0 even with argument 1 and a table value of
    // 1.
    oBootProgress = 1;
    gInitVal.cam_image.cam_daynight_table[t.tm_wday][t.tm_hour] = 1;
    Camera_ModeChange(1);
    EXPECT_EQ(Camera_CurrentMode(), 0) << "nothing during start-up";
}

// ---------------------------------------------------------------- pages 11 and 12
TEST_F(ModifySetupTest, PtzPageSavesTheHomeZoomAtOnce)
{
    INIT_VAL copy = gInitVal;
    copy.ptz_home_zoom = 1234;
    // Preset 3's zoom is left at 0. The home zoom is taken and found in the stored file straight
    // away.
    copy.ptz_preset[3].zoom = 99; // presets are not applied here
    Apply(11, copy);
    EXPECT_EQ(gInitVal.ptz_home_zoom, 1234);
    EXPECT_EQ(gInitVal.ptz_preset[3].zoom, 0);
    EXPECT_EQ(StoredRecord().ptz_home_zoom, 1234);
    EXPECT_EQ(goApplyInitvalFlag.load(), 1);
}

TEST_F(ModifySetupTest, EtcTransportStreamChangeRestartsTheRtspBinding)
{
    INIT_VAL copy = gInitVal;
    // A transport-stream destination change reports only RTSPMAN_Clear. Auto-parking schedule
    // value 3 is taken; 4 is refused and stays 0.
    std::snprintf(copy.ETC_MPEGTS[3].DestinationIP, sizeof copy.ETC_MPEGTS[3].DestinationIP, "239.1.1.1");
    copy.ETC_AUTOPARKINGSCHE[1][4] = 3;
    copy.ETC_AUTOPARKINGSCHE[1][5] = 4; // refused
    Apply(12, copy);
    EXPECT_EQ(Names(), std::vector<std::string>{"RTSPMAN_Clear"});
    EXPECT_STREQ(gInitVal.ETC_MPEGTS[3].DestinationIP, "239.1.1.1");
    EXPECT_EQ(gInitVal.ETC_AUTOPARKINGSCHE[1][4], 3);
    EXPECT_EQ(gInitVal.ETC_AUTOPARKINGSCHE[1][5], 0);

    ClearCalls();
    copy = gInitVal;
    // Font size 40 lies in 12 to 84. It is taken with no side effect, only the save flag.
    copy.ETC_PVOSD[0].IN.FONTSIZE = 40;
    Apply(12, copy);
    EXPECT_EQ(Names(), std::vector<std::string>{});
    EXPECT_EQ(goApplyInitvalFlag.load(), 1);
}

// ---------------------------------------------------------------- page 13
TEST_F(ModifySetupTest, ThermalRealsRefuseZeroNegativesAndNonFiniteValues)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const INIT_VAL baseline = gInitVal;
    for (const char *name : {"NET_THERMAL_E", "NET_THERMAL_TATM", "NET_THERMAL_TREFL"})
    {
        const INI_FIELD &f = Field(name);
        // Zero, negative zero, -1, NaN and both infinities are each refused, with no
        // QX_THERMAL_Apply_Changes. Negative zero is listed separately because it compares equal
        // to 0.0 but carries the sign bit.
        for (double v : {0.0, -0.0, -1.0, nan, inf, -inf})
        {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(v));
            gInitVal = baseline;
            ClearCalls();
            INIT_VAL copy = gInitVal;
            // The double's 8 bytes are written at the field's offset in the copy.
            std::memcpy(reinterpret_cast<uint8_t *>(&copy) + f.offset, &v, 8);
            Apply(13, copy);
            EXPECT_EQ(INI_GetDouble(&gInitVal, f), INI_GetDouble(&baseline, f));
            EXPECT_EQ(Count("QX_THERMAL_Apply_Changes"), 0);
        }
        gInitVal = baseline;
        ClearCalls();
        INIT_VAL copy = gInitVal;
        // A positive finite value is taken: 0.95 for the emissivity field, 290.5 for the others.
        // The thermal change is applied before the save.
        double v = std::string(name) == "NET_THERMAL_E" ? 0.95 : 290.5;
        std::memcpy(reinterpret_cast<uint8_t *>(&copy) + f.offset, &v, 8);
        Apply(13, copy);
        EXPECT_EQ(INI_GetDouble(&gInitVal, f), v);
        EXPECT_EQ(Names(), (std::vector<std::string>{"QX_THERMAL_Apply_Changes", "INI_WriteBlock"}));
    }
    gInitVal = baseline;
    INIT_VAL copy = gInitVal;
    // NaN and infinity are also refused for the offset and the alarm upper range.
    copy.NET_THERMAL_OFFSET = nan;
    copy.NET_THERMAL_ALARM_UPPER_RANGE = inf;
    Apply(13, copy);
    EXPECT_EQ(gInitVal.NET_THERMAL_OFFSET, baseline.NET_THERMAL_OFFSET);
    EXPECT_EQ(gInitVal.NET_THERMAL_ALARM_UPPER_RANGE, baseline.NET_THERMAL_ALARM_UPPER_RANGE);
}

TEST_F(ModifySetupTest, ThermalLimitsAreClampedInTheRecordAndTheCopy)
{
    const THERMAL_SENSOR_PROPERTY *s = get_thermal_sensor_property();
    ASSERT_NE(s, nullptr);
    INIT_VAL copy = gInitVal;
    // Out-of-range limits are clamped rather than refused. The test expects TMAX 150 to become
    // 120, TMIN -40 to become -20, X width to become width - 1, Y 60000 to become height - 1, and
    // the dual Kelvin limits 500 and -30 to become 140 and -10.
    copy.NET_THERMAL_TMAX = 150;
    copy.NET_THERMAL_TMIN = -40;
    copy.NET_THERMAL_TEMP[4].X = static_cast<uint16_t>(s->width);
    copy.NET_THERMAL_TEMP[4].Y = 60000;
    copy.NET_THERMAL_DUAL_MAX_KELVIN = 500.0;
    copy.NET_THERMAL_DUAL_MIN_KELVIN = -30.0;
    Apply(13, copy);
    EXPECT_EQ(gInitVal.NET_THERMAL_TMAX, 120);
    // The clamps are also written back into the caller's copy, through the page pointer Apply
    // passes.
    EXPECT_EQ(copy.NET_THERMAL_TMAX, 120);
    EXPECT_EQ(gInitVal.NET_THERMAL_TMIN, -20);
    EXPECT_EQ(copy.NET_THERMAL_TMIN, -20);
    EXPECT_EQ(gInitVal.NET_THERMAL_TEMP[4].X, s->width - 1);
    EXPECT_EQ(copy.NET_THERMAL_TEMP[4].X, s->width - 1);
    EXPECT_EQ(gInitVal.NET_THERMAL_TEMP[4].Y, s->height - 1);
    EXPECT_EQ(gInitVal.NET_THERMAL_DUAL_MAX_KELVIN, 140.0);
    EXPECT_EQ(copy.NET_THERMAL_DUAL_MAX_KELVIN, 140.0);
    EXPECT_EQ(gInitVal.NET_THERMAL_DUAL_MIN_KELVIN, -10.0);
    EXPECT_EQ(StoredRecord().NET_THERMAL_TMAX, 120);
}

TEST_F(ModifySetupTest, ThermalRelayChangeWithTheEventOffLeavesTheOutputIdle)
{
    struct RelayCase
    {
        uint8_t relay_type;
        uint8_t event_on;
        uint8_t new_relay;
        int64_t level; // -1: the output is not driven
    };
    // Idle level: 1 for relay type 0, else 0; whatever the new relay value.
    for (RelayCase c : {RelayCase{0, 0, 1, 1}, {1, 0, 1, 0}, {0, 0, 2, 1}, {1, 0, 2, 0}, {1, 1, 1, -1}})
    {
        SCOPED_TRACE(std::to_string(c.relay_type) + "/" + std::to_string(c.event_on) + "/" +
                     std::to_string(c.new_relay));
        // The live relay starts at 0 in every case, so new relay values 1 and 2 are both changes.
        gInitVal.SER_RELAYTYPE = c.relay_type;
        gInitVal.NET_THERMAL_EVENT_ON = c.event_on;
        gInitVal.NET_THERMAL_EVENT_RELAY = 0;
        ClearCalls();
        INIT_VAL copy = gInitVal;
        copy.NET_THERMAL_EVENT_RELAY = c.new_relay;
        Apply(13, copy);
        // With the thermal event on, the relay change does not drive the alarm output at all.
        if (c.level < 0)
            EXPECT_EQ(Count("QX_ETC_INFO_Set_Alarm"), 0);
        else
            EXPECT_EQ(Find("QX_ETC_INFO_Set_Alarm")->args, (std::vector<int64_t>{0, c.level}));
    }
}

TEST_F(ModifySetupTest, ThermalLedBrightnessGoesToTheFrontLed)
{
    INIT_VAL copy = gInitVal;
    copy.NET_THERMAL_WHITE_LED_BRIGHTNESS = 3;
    Apply(13, copy);
    // The front LED is driven before the save, with arguments 0 and the new brightness.
    EXPECT_EQ(Names(), (std::vector<std::string>{"QX_ETC_INFO_Front_LED", "INI_WriteBlock"}));
    EXPECT_EQ(Find("QX_ETC_INFO_Front_LED")->args, (std::vector<int64_t>{0, 3}));
}

// ---------------------------------------------------------------- model name
TEST_F(ModifySetupTest, ModelNameComesFromTheFileTheCustomNameOrTheModel)
{
    // With no custom name, ReadModelName returns 0. Both gaoModelName and SYS_MODELNAME come from
    // get_model_name.
    gInitVal.SYS_MODELNAME2[0] = 0;
    EXPECT_EQ(ReadModelName(), 0);
    EXPECT_STREQ(gaoModelName, get_model_name());
    EXPECT_STREQ(gInitVal.SYS_MODELNAME, get_model_name());

    {
        FILE *f = DEV_fopen("/tmp/model", "wb");
        ASSERT_NE(f, nullptr);
        // The file name has 17 characters; gaoModelName keeps the first 15, "FileModelNameXY".
        std::fputs("FileModelNameXYZW", f); // longer than 15 characters
        std::fclose(f);
    }
    std::memset(gInitVal.SYS_MODELNAME, 0, sizeof gInitVal.SYS_MODELNAME);
    ReadModelName();
    EXPECT_STREQ(gaoModelName, "FileModelNameXY");
    EXPECT_STREQ(gInitVal.SYS_MODELNAME, "") << "a name read from the file leaves the record alone";

    // A custom name through page 1 still updates both.
    INIT_VAL copy = gInitVal;
    std::snprintf(copy.SYS_MODELNAME2, sizeof copy.SYS_MODELNAME2, "Custom");
    // A custom name applied through page 1 overrides the name from the file in both places.
    Apply(1, copy);
    EXPECT_STREQ(gaoModelName, "Custom");
    EXPECT_STREQ(gInitVal.SYS_MODELNAME, "Custom");
}

// ---------------------------------------------------------------- one lock
TEST_F(ModifySetupTest, ConcurrentCallersNeverInterleaveEncoderRestarts)
{
    // The hook yields inside each step so that an unserialised applier would mix
    // the two restart sequences.
    APPLY_SetCallHook(
        [this](const APPLY_CALL &c) -> std::optional<int>
        {
            {
                // The call is recorded under the lock. The sleep happens outside it, so the other
                // thread can run between two steps of a sequence.
                std::lock_guard lk(lock);
                calls.push_back(c);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Every call is answered 0, including INI_WriteBlock, so these applies write nothing
            // to the file.
            return 0;
        });
    // Both workers copy from this snapshot, read-only. Each changes only the field of its own
    // page.
    const INIT_VAL snapshot = gInitVal; // each caller changes only its own page
    auto worker = [this, &snapshot](int page, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            INIT_VAL copy = snapshot;
            // The value alternates between iterations, so each apply differs from what the
            // previous one left live.
            if (page == 2)
                copy.VID_QUALITY = static_cast<uint8_t>(3 + i % 2);
            else
                copy.AUD_NOT_EMBEDDED = static_cast<uint8_t>(1 - i % 2);
            Apply(page, copy);
        }
    };
    // Page 2 and page 3 run four applies each, at the same time.
    std::thread a(worker, 2, 4), b(worker, 3, 4);
    a.join();
    b.join();
    // Every AVMAN_Stop is followed by its own RTSPMAN_Clear, AVMAN_Set and AVMAN_Start
    // before the next AVMAN_Stop.
    std::vector<std::string> seq;
    for (const std::string &n : Names())
        if (n == "AVMAN_Stop" || n == "RTSPMAN_Clear" || n == "AVMAN_Set" || n == "AVMAN_Start")
            seq.push_back(n);
    ASSERT_FALSE(seq.empty());
    // Every restart must be a complete group of four names; a leftover means two sequences were
    // mixed.
    ASSERT_EQ(seq.size() % 4, 0u);
    // Each group must hold exactly stop, RTSP clear, set and start, in that order.
    for (size_t i = 0; i < seq.size(); i += 4)
        EXPECT_EQ(std::vector<std::string>(seq.begin() + i, seq.begin() + i + 4),
                  (std::vector<std::string>{"AVMAN_Stop", "RTSPMAN_Clear", "AVMAN_Set", "AVMAN_Start"}))
            << "at " << i;
}
} // namespace

// The check runs every page's take-over rules on a scratch record: it leaves
// the live record, the save flag and the file alone, makes no side effect, and
// the scratch ends as the live record ends after the real apply.
TEST_F(ModifySetupTest, CheckTakesWhatTheApplyTakesWithoutAnyEffect)
{
    struct Case
    {
        // Page to check, and the field values parsed into the copy. Several values are out of
        // range, and the second network case has a gateway outside the subnet.
        int page;
        std::vector<std::pair<const char *, const char *>> sets;
    } cases[] = {
        {INI_PAGE_SYSTEM, {{"SYS_TIMEZONE", "9"}, {"SYS_LANGUAGE", "30"}, {"SYS_LOGINSKIPENABLE", "1"}}},
        {INI_PAGE_VIDEO, {{"VID_BRIGHTNESS", "40"}, {"VID_BURNINSIZE", "5"}, {"VID_DECODEDELAY", "0"}}},
        {INI_PAGE_NETWORK, {{"NET_TTL", "9"}, {"NET_DSCP", "99"}, {"NET_MULTICASTIP_0", "10.0.0.1"},
                            {"NET_KEEPALIVETIME", "7"}, {"NET_RTSPPORT", "8554"}}},
        {INI_PAGE_NETWORK, {{"NET_TTL", "9"}, {"NET_LOCALGATEWAY", "10.9.9.9"}}}, // dropped whole
        {INI_THERMAL, {{"NET_THERMAL_TMAX", "500"}, {"NET_THERMAL_E", "0.5"}, {"NET_THERMAL_COLORBAR", "99"}}},
        {INI_EVENT, {{"EVT_BEEPDURATION", "7"}}},
    };
    for (const Case &c : cases)
    {
        INIT_VAL copy = gInitVal;
        for (const auto &[name, value] : c.sets)
            ASSERT_EQ(INI_ParseField(&copy, Field(name), value), 0) << name;
        const INIT_VAL live_before = gInitVal;
        const INIT_VAL copy_before = copy;
        static INIT_VAL scratch;
        // Scratch starts each case from the live record; the check makes its changes there instead
        // of in gInitVal.
        scratch = gInitVal;
        INIT_VAL check_copy = copy;
        calls.clear();
        g_blocks_written = 0;
        goApplyInitvalFlag = 0;
        INI_PAGE_AREA a = INI_PageArea(c.page);
        // The check gets the page pointer inside check_copy and the scratch record. It must leave
        // the live record, the call list, the block counter and the save flag as they were.
        int checked = ModifySetupCheck(static_cast<unsigned>(c.page), reinterpret_cast<uint8_t *>(&check_copy) + a.offset,
                                       &scratch);
        EXPECT_EQ(std::memcmp(&live_before, &gInitVal, sizeof gInitVal), 0) << c.page;
        EXPECT_TRUE(calls.empty()) << c.page << ": " << (calls.empty() ? "" : calls[0].name);
        EXPECT_EQ(g_blocks_written, 0) << c.page;
        EXPECT_EQ(goApplyInitvalFlag, 0) << c.page;
        EXPECT_EQ(std::memcmp(&copy_before, &copy, sizeof copy), 0);

        // The real apply must answer what the check answered for the same page and values.
        EXPECT_EQ(Apply(c.page, copy), checked) << c.page;
        // The scratch record after the check must equal the live record after the real apply.
        EXPECT_EQ(std::memcmp(&scratch, &gInitVal, sizeof gInitVal), 0) << "page " << c.page;
        // check_copy must carry the same corrections the real apply makes to copy.
        EXPECT_EQ(std::memcmp(&check_copy, &copy, sizeof copy), 0) << "the corrections of the copy, page " << c.page;
    }
}
