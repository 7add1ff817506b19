// The KEY=value engine: GetParam, SetParam, GetState, SetState, ctrl_if and
// httpparam over the key table, with the readable pages.
#include "webapi.h"

#include "cmdrun.h"
#include "devroot.h"
#include "evtman.h"
#include "ini_file.h"
#include "initval_fields.h"
#include "modifysetup.h"
#include "qvp_rtsp.h"
#include "qx_log.h"
#include "QX_VIO_Export.h"
#include "userman.h"
#include "webman.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <semaphore.h>
#include <string>
#include <string_view>
#include <vector>


namespace
{
// ---- readable pages ----------------------------------------------------------------
struct Page
{
    // Page name as GetParam's "page" value compares it with strcmp; the ENTRY macro below makes it
    // the spelling of the table's identifier.
    const char *name;
    // Points at the k_<name> array made by PAGE; the names are string literals, so the table needs
    // no storage of its own.
    const char *const *keys;
    // Element count of keys, worked out by ENTRY from the array size, so adding a key to a PAGE
    // list needs no other change.
    int count;
};

// Each use defines one array k_<n> of key names in reply order; only kPages and GeneratedPage
// refer to these arrays.
#define PAGE(n, ...)                                                                                                 \
    const char *const k_##n[] = {__VA_ARGS__};
PAGE(system, "SYS_SYSTEMID", "SYS_VERSION", "SYS_TIMEFORMAT", "SYS_STARTTIME", "SYS_CURRENTTIME", "SYS_TIMEZONE",
     "SYS_DLSENABLE", "SYS_NTPENABLE", "SYS_NTPDOMAIN", "SYS_LOGINAUTHTYPE", "SYS_LOGINSKIPENABLE",
     "SYS_LOGINSKIPPRIORITY", "SYS_LANGUAGE", "SYS_MODELNAME", "SYS_BOARDID", "SYS_NUMOFVIDEO", "SYS_NUMOFAUDIO",
     "SYS_NUMOFSENSOR", "SYS_NUMOFALARM", "SYS_LIVESTREAMMODE")
PAGE(video, "VID_PREFERENCE", "VID_ADAPTIVEMINBAND", "VID_RESOLUTION", "VID_FRAMERATE", "VID_QUALITY",
     "VID_BANDWIDTH", "VID_IINTERVAL", "VID_MDTHRESHOLD", "VID_MDSENSITIVITY", "VID_BRIGHTNESS", "VID_CONTRAST",
     "VID_HUE", "VID_SATURATION", "VID_BURNINID", "VID_BURNINTIME", "VID_BURNINPOSITION", "VID_BURNINSIZE",
     "VID_DECODEDELAY", "VID_MOTIONENABLE", "VID_INFODISPID", "VID_INFODISPTIME", "VID_INFODISPPOSITION",
     "VID_USEDUAL", "VID_INPUTCOLORFORMAT", "VID_DUALALGORITHM", "VID_DUALPREFERENCE", "VID_DUALRESOLUTION",
     "VID_DUALFRAMERATE", "VID_DUALQUALITY", "VID_DUALBANDWIDTH", "VID_DUALIINTERVAL", "VID_INPUTFORMAT",
     "VID_INPUTDEINTERLACE", "VID_OUTPUTFORMAT", "VID_PREVIEWENABLE", "VID_CURENCBITRATE", "VID_CURDECBITRATE",
     "VID_CURENCFPS", "VID_CURDECFPS", "VID_DUALCURENCBITRATE", "VID_DUALCURDECBITRATE", "VID_DUALCURENCFPS",
     "VID_DUALCURDECFPS", "VID_SCALEENABLE", "VID_DUALSCALEENABLE", "VID_H264PROFILE", "VID_DUALH264PROFILE",
     "VID_MDDISABLEONPTZ", "VID_FORCE_MOTION_DURATION", "VID_USETRIPLE1", "VID_TRIPLEALGORITHM1",
     "VID_TRIPLEPREFERENCE1", "VID_TRIPLERESOLUTION1", "VID_TRIPLEFRAMERATE1", "VID_TRIPLEQUALITY1",
     "VID_TRIPLEBANDWIDTH1", "VID_TRIPLEIINTERVAL1", "VID_TRIPLESCALEENABLE1", "VID_TRIPLEH264PROFILE1",
     "VID_USETRIPLE2", "VID_TRIPLEALGORITHM2", "VID_TRIPLEPREFERENCE2", "VID_TRIPLERESOLUTION2",
     "VID_TRIPLEFRAMERATE2", "VID_TRIPLEQUALITY2", "VID_TRIPLEBANDWIDTH2", "VID_TRIPLEIINTERVAL2",
     "VID_TRIPLESCALEENABLE2", "VID_TRIPLEH264PROFILE2", "VID_AUTODETECTION", "VID_AUTODETECTION_RESULT",
     "VID_DUALROIDISABLE", "VID_TRIPLEROIDISABLE1", "VID_TRIPLEROIDISABLE2", "VID_ROIPos1X", "VID_ROIPos1Y",
     "VID_ROIPos1W", "VID_ROIPos1H", "VID_ROIPos2X", "VID_ROIPos2Y", "VID_ROIPos2W", "VID_ROIPos2H", "VID_ROIPos3X",
     "VID_ROIPos3Y", "VID_ROIPos3W", "VID_ROIPos3H", "VID_PRIMARY_RES_LIST", "VID_SECONDARY_RES_LIST",
     "VID_IS_OVERLAY_RESOLUTION", "VID_PRIMARY_RESOLUTION_WIDTH", "VID_SECONDARY_RESOLUTION_WIDTH",
     "VID_PRIMARY_RESOLUTION_HEIGHT", "VID_SECONDARY_RESOLUTION_HEIGHT")
PAGE(audio, "AUD_AUDIOMODE", "AUD_GAIN", "AUD_ALGORITHM", "AUD_SAMPLERATE", "AUD_BITRATE", "AUD_RECVPORT",
     "AUD_CURENCBITRATE", "AUD_CURDECBITRATE", "AUD_LOOPBACK", "AUD_SDENABLE", "AUD_SDLEVEL", "AUD_SDDURATION")
PAGE(network, "NET_MULTICASTIP_0", "NET_MULTICASTIP_1", "NET_LOCALIPMODE", "NET_REMOTECONNECT", "NET_REMOTEIPMODE",
     "NET_REMOTECHANNEL", "NET_LOCALIP", "NET_LOCALGATEWAY", "NET_LOCALSUBNET", "NET_DOMAINNAME", "NET_MULTICASTIP",
     "NET_TTL", "NET_DNSIP", "NET_IPV6ADDRESS", "NET_IPV6SUBNETPREFIXLENGTH", "NET_IPV6DEFAULTGATEWAY",
     "NET_IPV6LINKLOCALADDRESS", "NET_DDNSREGISTER", "NET_BASEPORT", "NET_HTTPPORT", "NET_HTTPSPORT", "NET_MTUSIZE",
     "NET_FLOWCONTROLMODE", "NET_CURRENTIP", "NET_CURRENTDOMAIN", "NET_MAC", "NET_DYNDNSDOMAIN", "NET_DYNDNSID",
     "NET_DYNDNSPASSWD", "NET_VDYNEMAILADDR", "NET_EXTERNAL_IP", "NET_HTTP_PORT_FORWARD", "NET_RTSP_PORT_FORWARD",
     "NET_FFC_PERIOD", "NET_FFC_DELTA", "NET_THERMAL_R", "NET_THERMAL_B", "NET_THERMAL_F", "NET_THERMAL_O",
     "NET_THERMAL_E", "NET_THERMAL_TWIN", "NET_THERMAL_TATM", "NET_THERMAL_TEMP_MAX", "NET_THERMAL_TEMP_MIN",
     "NET_THERMAL_WHIGH", "NET_THERMAL_WLOW", "NET_THERMAL_MV", "NET_THERMAL_MH", "NET_THERMAL_CMOS_MV",
     "NET_THERMAL_CMOS_MH", "NET_THERMAL_P1", "NET_THERMAL_P2", "NET_THERMAL_TMAX", "NET_THERMAL_TMIN",
     "NET_THERMAL_YMAX", "NET_THERMAL_YMIN", "NET_THERMAL_TBKG", "NET_THERMAL_TREFL", "NET_THERMAL_TAUWIN",
     "NET_THERMAL_TAUATM", "NET_THERMAL_GAMMAWIN", "NET_THERMAL_RAD_ENABLE", "NET_THERMAL_TLINEAR_ENABLE",
     "NET_THERMAL_MODET", "NET_THERMAL_COLORBAR", "NET_THERMAL_SINGLE_MODE", "NET_THERMAL_RAD_R",
     "NET_THERMAL_RAD_B", "NET_THERMAL_RAD_F", "NET_THERMAL_RAD_O", "NET_THERMAL_TEMP_X00", "NET_THERMAL_TEMP_Y00",
     "NET_THERMAL_TEMP_COL00", "NET_THERMAL_TEMP_X01", "NET_THERMAL_TEMP_Y01", "NET_THERMAL_TEMP_COL01",
     "NET_THERMAL_TEMP_X02", "NET_THERMAL_TEMP_Y02", "NET_THERMAL_TEMP_COL02", "NET_THERMAL_TEMP_X03",
     "NET_THERMAL_TEMP_Y03", "NET_THERMAL_TEMP_COL03", "NET_THERMAL_TEMP_X04", "NET_THERMAL_TEMP_Y04",
     "NET_THERMAL_TEMP_COL04", "NET_THERMAL_TEMP_X05", "NET_THERMAL_TEMP_Y05", "NET_THERMAL_TEMP_COL05",
     "NET_THERMAL_TEMP_X06", "NET_THERMAL_TEMP_Y06", "NET_THERMAL_TEMP_COL06", "NET_THERMAL_TEMP_X07",
     "NET_THERMAL_TEMP_Y07", "NET_THERMAL_TEMP_COL07", "NET_THERMAL_TEMP_X08", "NET_THERMAL_TEMP_Y08",
     "NET_THERMAL_TEMP_COL08", "NET_THERMAL_TEMP_X09", "NET_THERMAL_TEMP_Y09", "NET_THERMAL_TEMP_COL09",
     "NET_THERMAL_DUAL_MAX_KELVIN", "NET_THERMAL_DUAL_MIN_KELVIN", "NET_THERMAL_SYS_GAIN_MODE", "NET_THERMAL_OFFSET",
     "NET_THERMAL_DRU", "NET_THERMAL_DRL", "NET_THERMAL_EVENT_ON", "NET_THERMAL_EVENT_RELAY",
     "NET_THERMAL_FLICKERLESS", "NET_THERMAL_OSD_ON", "NET_THERMAL_CAM_FLIP", "NET_THERMAL_CAM_MIRROR",
     "NET_THERMAL_HUMAN_BODY_MEASUREMENT", "NET_THERMAL_HUMAN_BODY_DISTANCE", "NET_THERMAL_HUMAN_BODY_OFFSET",
     "NET_THERMAL_ALARM_LOWER_RANGE", "NET_THERMAL_ALARM_UPPER_RANGE", "NET_THERMAL_ALARM_TIMEA",
     "NET_THERMAL_ALARM_TIMEB", "NET_THERMAL_DISPLAY_MODE_PRIMARY", "NET_THERMAL_DISPLAY_MODE_SECONDARY",
     "NET_THERMAL_WHITE_LED_BRIGHTNESS", "NET_THERMAL_ALARM_LED_ONOFF", "NET_THERMAL_REFERENCE_POINT",
     "NET_THERMAL_ALPHA_BLENDING", "NET_THERMAL_LDC_RATIO_THERMAL", "NET_THERMAL_LDC_RATIO_CMOS",
     "NET_THERMAL_FFC_PERIOD", "NET_THERMAL_FFC_DELTA", "NET_THERMAL_FFC_TEMPERATURE", "NET_THERMAL_FPA_TEMPERATURE",
     "NET_THERMAL_SPOT_HOT", "NET_THERMAL_SPOT_COLD", "NET_THERMAL_SPOT_CENTER", "NET_THERMAL_COLORBAR_LIST",
     "NET_THERMAL_RAWDATA_FRAMERATE", "NET_THERMAL_IRAY_YUV_MODE", "NET_THERMAL_OVERLAY_TEST_MODE",
     "NET_THERMAL_RES_WIDTH", "NET_THERMAL_RES_HEIGHT", "NET_THERMAL_IF_VERSION", "NET_THERMAL_CMOS_SCALEX",
     "NET_THERMAL_CMOS_SCALEY", "NET_THERMAL_THERMAL_SCALEX", "NET_THERMAL_THERMAL_SCALEY",
     "NET_CAMERA_MANUFACTURER", "NET_PROTOCOL", "NET_DNSAUTO", "NET_DNSIP2", "NET_RTSPPORT", "NET_USERTPSESSION",
     "NET_RTPSESSIONVIDEO", "NET_RTPSESSIONPORT", "NET_RTPSESSIONUSER", "NET_RTPSESSIONFILE", "NET_RTPSESSIONIP",
     "NET_SNMPTRAPIP", "NET_SNMPTRAPPORT", "NET_SNMPPORT", "NET_REMOTEUSER", "NET_REMOTEPASS", "NET_USESS",
     "NET_SSIP", "NET_SSPORT", "NET_SSUSER", "NET_SSPASS", "NET_REMOTEPORT", "NET_USERTSPAUTH",
     "NET_USEHTTPAPIAUTH", "NET_DISABLECHECKIP", "NET_SSLENABLE", "NET_SSLCRYPTO", "NET_SSLUSER", "NET_SSLPASS",
     "NET_SSLADDRESS", "NET_SSLPORT", "NET_REMOTETYPE", "NET_RTPRECVRES", "NET_UPNPENABLE", "NET_ZEROCONFENABLE",
     "NET_WSDISCOVERYENABLE", "NET_QOSENABLE", "NET_DSCP", "ETC_MPEGTS_DestinationIP_Ch0",
     "ETC_MPEGTS_DestinationIP_Ch1", "ETC_MPEGTS_DestinationIP_Ch2", "ETC_MPEGTS_DestinationIP_Ch3",
     "ETC_MPEGTS_DestinationPORT_Ch0", "ETC_MPEGTS_DestinationPORT_Ch1", "ETC_MPEGTS_DestinationPORT_Ch2",
     "ETC_MPEGTS_DestinationPORT_Ch3", "ETC_MPEGTS_ENABLE_Ch0", "ETC_MPEGTS_ENABLE_Ch1", "ETC_MPEGTS_ENABLE_Ch2",
     "ETC_MPEGTS_ENABLE_Ch3", "NET_SSH_ENABLE", "NET_SSH_PORT")
PAGE(serial, "SER_RELAYTYPE")
PAGE(event, "EVT_LOCALSENSOR_1", "EVT_LOCALSENSOR_2", "EVT_REMOTESENSOR_1", "EVT_REMOTESENSOR_2",
     "EVT_REMOTESENSOR_3", "EVT_REMOTESENSOR_4", "EVT_LOCALLOSS", "EVT_REMOTELOSS", "EVT_LOCALMOTION",
     "EVT_REMOTEMOTION", "EVT_DISCONNECT", "EVT_BEEPDURATION", "EVT_RELAYDURATION_1", "EVT_RELAYDURATION_2",
     "EVT_RECORDMODE", "EVT_PRETIME", "EVT_POSTTIME", "EVT_EMAILSERVER", "EVT_EMAILID", "EVT_EMAILPASS",
     "EVT_EMAILDEST", "EVT_EMAILVATTACH", "EVT_EMAILAUTHENT", "EVT_FTPSERVER", "EVT_FTPPORT", "EVT_FTPID",
     "EVT_FTPPASS", "EVT_EMAILPORT", "EVT_EMAILSENDER", "EVT_RQVMSSERVER", "EVT_RQVMSPORT", "EVT_RQVMSID",
     "EVT_RQVMSPASS", "EVT_RQVMSSOURCE", "EVT_RQVMSCAPTION", "EVT_PRESETLOCALSENSOR_1", "EVT_PRESETLOCALSENSOR_2",
     "EVT_PRESETREMOTESENSOR_1", "EVT_PRESETREMOTESENSOR_2", "EVT_PRESETLOCALLOSS", "EVT_PRESETREMOTELOSS",
     "EVT_PRESETLOCALMOTION", "EVT_PRESETREMOTEMOTION", "EVT_PRESETDISCONNECT", "EVT_FTPCONTUPLOAD",
     "EVT_FTPCONTDURATION", "EVT_FTPCONTINTERVAL", "EVT_FTPUPLOADVIDEO", "EVT_EMAILJPEGFRAME", "EVT_FTPJPEGFRAME",
     "EVT_FTPJPEGFPS", "EVT_FTPPOSTTIME", "EVT_FTPPOSTINTERVAL", "EVT_EMAILSSL", "EVT_FTPJPEGINTERVAL",
     "EVT_EMAILJPEGINTERVAL", "EVT_LOCALAUDIODETECTION", "EVT_REMOTEAUDIODETECTION", "EVT_PRESETLOCALAUDIODETECTION",
     "EVT_PRESETREMOTEAUDIODETECTION", "EVT_FTPTOURBASEDIRECTORY", "EVT_FTPFILENAME", "EVT_INTRUSION",
     "EVT_LINECROSSING", "EVT_TAMPERING", "EVT_PRESETINTRUSION", "EVT_PRESETTAMPERING")
PAGE(display, "DIS_LOCALSENSOR", "DIS_REMOTESENSOR", "DIS_MOTION", "DIS_SITEVIEW", "DIS_SITEPOSITION",
     "DIS_DISCONNECTSCREEN", "DIS_LEDVIEW")
PAGE(user, "USR_LIST")
PAGE(camera, "CAM_MANUAL_EXP_VAL", "CAM_MANUAL_EXP_ENABLE")
PAGE(sysinfo, "SYS_VERSION", "SYS_MODELNAME_ID", "SYS_SERIALNUMBER", "NET_CURRENTIP", "NET_CURRENTDOMAIN", "NET_MAC")
PAGE(general, "CAM_SONY_PALFLAG", "SYS_BOARDID", "SYS_ISIPCAM", "SYS_MODULE_DETAIL", "SYS_PTZ_TYPE",
     "SYS_MODULE_TYPE", "SYS_MODE")
PAGE(camadv, "CAM_P10_FRZONMOVE", "CAM_P10_ZOOMPROPORT", "CAM_P10_MAXJOGSPEED", "CAM_P10_MAXZOOMSPEED",
     "CAM_P10_MAXPOSITIONMOVESPEED", "CAM_P10_AUTOFLIP", "CAM_P10_DISPLAYPTZACTION", "CAM_POWERUPACTION",
     "CAM_AFAFTERZOOM", "CAM_OneShotAFafterPTZ", "CAM_AFSensitivity", "CAM_AFArea", "CAM_AFAutoInitMode",
     "CAM_AFAutoInitHour", "CAM_EXTPTZDISABLE", "PTZ_AUTOPARKINGTIME", "PTZ_AUTOPARKINGACTION",
     "PTZ_AUTOPARKINGACTION1", "PTZ_AUTOPARKINGACTION2", "PTZ_AUTOPARKINGACTION3", "PTZ_AUTOPARKINGACTION4",
     "ETC_AUTOPARKINGSCHESUN", "ETC_AUTOPARKINGSCHEMON", "ETC_AUTOPARKINGSCHETUE", "ETC_AUTOPARKINGSCHEWED",
     "ETC_AUTOPARKINGSCHETHU", "ETC_AUTOPARKINGSCHEFRI", "ETC_AUTOPARKINGSCHESAT", "CAM_DISPLAYZOOMMAG")
PAGE(cam_ir, "CAM_SET_IRLED_MODE", "CAM_SET_NEARLED", "CAM_SET_FARLED", "CAM_SET_FARVIEWANGLE")
PAGE(motionschedule, "ETC_MOTIONSCHESUN", "ETC_MOTIONSCHEMON", "ETC_MOTIONSCHETUE", "ETC_MOTIONSCHEWED",
     "ETC_MOTIONSCHETHU", "ETC_MOTIONSCHEFRI", "ETC_MOTIONSCHESAT")
PAGE(panasg, "ETC_PANASG_GAMMA", "ETC_PANASG_IRISMODE", "ETC_PANASG_IRISLEVEL", "ETC_PANASG_LOWGAIN",
     "ETC_PANASG_MIDGAIN", "ETC_PANASG_HIGHGAIN", "ETC_PANASG_GAINSELECT", "ETC_PANASG_NoiseDensityFilter")
PAGE(video_iad, "VID_IAD_COMPOSITE", "VID_IAD_HDMI", "VID_IAD_SDI")
PAGE(autopursuit, "ETC_AutoPursuit_Sensitivity", "ETC_AutoPursuit_Height", "ETC_AutoPursuit_Zoom",
     "ETC_AutoPursuit_Size", "ETC_AutoPursuit_ResetTime", "ETC_AutoPursuit_Mode", "ETC_AutoPursuit_ResetPosition",
     "ETC_AutoPursuit_Display", "ETC_AutoPursuit_Enable", "ETC_AutoPursuit_Zoomlimit")
#undef PAGE

#define ENTRY(n) {#n, k_##n, static_cast<int>(sizeof k_##n / sizeof k_##n[0])}
const Page kPages[] = {ENTRY(system),         ENTRY(video),  ENTRY(audio),     ENTRY(network),    ENTRY(serial),
                       ENTRY(event),          ENTRY(display), ENTRY(user),     ENTRY(camera),     ENTRY(sysinfo),
                       ENTRY(general),        ENTRY(camadv), ENTRY(cam_ir),    ENTRY(motionschedule), ENTRY(panasg),
                       ENTRY(video_iad),      ENTRY(autopursuit)};
#undef ENTRY

// Pages whose keys are generated; key texts are built into buf.
bool GeneratedPage(const char *page, void (*fn)(const char *, void *), void *ctx, bool *defaults)
{
    // 64 bytes is enough for the longest generated name, such as "ETC_PVOSD4OUTFONTSIZE" or
    // "ETC_CTECIR_ManualStrength231"; snprintf would cut anything longer rather than overflow.
    char key[64];
    // Formats one key into the shared buffer and hands it to fn at once, so fn must copy the text
    // before the next emit overwrites it (GetParam's collector stores a std::string).
    auto emit = [&](const char *fmt, auto... args) {
        std::snprintf(key, sizeof key, fmt, args...);
        fn(key, ctx);
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The page name is compared as a string_view so that the equality tests below are content
    // comparisons, not pointer comparisons.
    std::string_view p(page);
    // Uses the same key list as the static "camera" page, but *defaults tells the caller to read
    // the values from the defaults record instead of the live one.
    if (p == "cameradefault")
    {
        *defaults = true;
        for (const char *k : k_camera)
            fn(k, ctx);
        return true;
    }
    if (p == "etcpositionosd")
    {
        static const char *const f[] = {"LEFT",      "RIGHT",      "INENABLE",    "INSTRING",  "INX",
                                        "INY",       "INFONTSIZE", "INCOLOR",     "OUTENABLE", "OUTSTRING",
                                        "OUTX",      "OUTY",       "OUTFONTSIZE", "OUTCOLOR"};
        // Yields 4 x 14 = 56 keys in the order ETC_PVOSD1LEFT, ETC_PVOSD1RIGHT, ...
        // ETC_PVOSD4OUTCOLOR: every field of one OSD number before the next number.
        for (int n = 1; n <= 4; ++n)
            for (const char *x : f)
                emit("ETC_PVOSD%d%s", n, x);
        return true;
    }
    if (p == "ctecir")
    {
        // The four plain ctecir keys come first, then the strength table.
        for (const char *k : {"ETC_CTECIR_Mode", "ETC_CTECIR_CameraMode", "ETC_CTECIR_CDSLevel", "ETC_CTECIR_CDSInterval"})
            fn(k, ctx);
        // Only strengths 00..17 of levels 0..2 are listed here (54 keys); the two digits after the
        // level become t and u in WEBAPI_CtecirIndex, e.g. "117" gives 32*1 + 10*1 + 7 = 49.
        for (int l = 0; l < 3; ++l)
            for (int s = 0; s < 18; ++s)
                emit("ETC_CTECIR_ManualStrength%d%02d", l, s);
        return true;
    }
    // One key list for two pages; only the "_default" spelling reads the defaults record.
    if (p == "cam_ir4" || p == "cam_ir4_default")
    {
        *defaults = p == "cam_ir4_default";
        fn("CAM_SET_IRLED_MODE", ctx);
        fn("ETC_CTECIR_Mode", ctx);
        // Here all 32 strengths of levels 0..2 are listed (96 keys), e.g. "231" gives 32*2 + 10*3
        // + 1 = 95, the last byte of the third row.
        for (int l = 0; l < 3; ++l)
            for (int s = 0; s < 32; ++s)
                emit("ETC_CTECIR_ManualStrength%d%02d", l, s);
        return true;
    }
    // Pages made only of keys that read nothing (PTZ, record and IP-filter keys).
    static const char *const silent[] = {"record", "presettour", "extptz", "preset", "presetfocus", "presetpark",
                                         "netfilter", "group", "swing", "etc"};
    // These pages are known, so the function returns true, but fn is never called: GetParam
    // answers them with an empty reply.
    for (const char *s : silent)
        if (p == s)
            return true;
    // Any name of exactly seven characters that starts with "group-", e.g. "group-3", counts as
    // one more silent page.
    if (p.size() == 7 && p.substr(0, 6) == "group-")
        return true;
#pragma GCC diagnostic pop
    // An unknown page name; GetParam ignores this result and then finds no keys to read.
    return false;
}

// strcmp equality of two C strings; both must be non-null.
bool Is(const char *a, const char *b)
{
    return std::strcmp(a, b) == 0;
}

// ---- GetParam ----------------------------------------------------------------------
// A key the requester may not read fails the whole request.
bool MayRead(const char *key, int priority)
{
    // RIGHTS_KeyReadPriority gives the key's own read right, so one name can be open to anyone
    // while another on the same page needs a higher right.
    if (RIGHTS_Allows(priority, RIGHTS_KeyReadPriority(key)))
        return true;
    // %.64s limits how much of a name taken from the request reaches the log.
    LOG_WARN("GetParam %.64s refused: priority %d", key, priority);
    return false;
}

// Pairs must come as action=readpage followed by page=..., or action=readparam followed by key
// names; the reply is built in place and -1 means the request failed.
int GetParam(WEB_API_PARAMS *p, WEBAPI_Reply &reply, int priority)
{
    // At least the action pair and one more pair are needed; a lone action is refused.
    if (p->count < 2)
        return -1;
    enum { Unset, ReadPage, ReadParam } mode = Unset;
    for (int i = 0; i < p->count; ++i)
    {
        const char *name = p->pairs[i].name, *value = p->pairs[i].value;
        if (Is(name, "action"))
        {
            // A second action pair fails the request, so a request cannot switch modes halfway.
            if (mode != Unset)
                return -1;
            if (Is(value, "readpage"))
                mode = ReadPage;
            else if (Is(value, "readparam"))
                mode = ReadParam;
            else
                return -1;
        }
        else if (Is(name, "page"))
        {
            // A page pair is only valid after action=readpage, and it ends the request: any pairs
            // after it are not looked at.
            if (mode != ReadPage)
                return -1;
            bool defaults = false;
            // Captureless lambda, so it converts to the plain function pointer that
            // WEBAPI_ForEachPageKey takes; each name is copied because generated names share one
            // buffer.
            auto collect = [](const char *k, void *c) { static_cast<std::vector<std::string> *>(c)->emplace_back(k); };
            std::vector<std::string> names;
            WEBAPI_ForEachPageKey(value, collect, &names, &defaults);
            // The record is chosen after the walk, since only the walk sets defaults (the
            // cameradefault and cam_ir4_default pages).
            const INIT_VAL *rec = defaults ? &gDefaultVal : &gInitVal;
            // Every key of the page is checked before any line is added: one refused key leaves
            // the reply empty and fails the whole page.
            for (const std::string &k : names)
                if (!MayRead(k.c_str(), priority))
                    return -1;
            for (const std::string &k : names)
                addstring_r(reply, k.c_str(), rec);
            return 0;
        }
        else
        {
            // In readparam mode each pair's name is a key; lines for keys before a refused one are
            // already in the reply when -1 is returned.
            if (mode != ReadParam || !MayRead(name, priority))
                return -1;
            // Single keys always read the live record; an unknown name adds no line.
            addstring_r(reply, name, &gInitVal);
        }
    }
    // Also reached by action=readpage without a page pair, which gives an empty reply.
    return 0;
}

// ---- SetParam ----------------------------------------------------------------------
struct SetPage
{
    // A null page, as for ETC, means the page can only be chosen by the prefix of a key, never by
    // page=.
    const char *page;   // value of "page", nullptr when only a prefix selects it
    // Compared with strncmp over the prefix length, so "CA" catches every name that starts with
    // those two letters.
    const char *prefix; // key prefix
    // Up to two ModifySetup page numbers applied in array order; network applies 13 and then 4,
    // and the user page has none.
    int apply[2];       // ModifySetup pages, 0 none
    // Printed just before the apply; a null line (user page) means ApplyPages is skipped
    // altogether.
    const char *line;
};
const SetPage kSetPages[] = {
    {"system", "SYS", {1, 0}, "Modify system page"},   {"video", "VID", {2, 0}, "Modify video page"},
    {"audio", "AUD", {3, 0}, "Modify audio page"},     {"network", "NET", {13, 4}, "Modify network page"},
    {"serial", "SER", {5, 0}, "Modify serial page"},   {"event", "EVT", {6, 0}, "Modify event page"},
    {"display", "DIS", {7, 0}, "Modify display page"}, {"user", "USR", {0, 0}, nullptr},
    {"record", "REC", {10, 0}, "Modify record page"},  {"ptz", "PTZ", {11, 0}, "Modify ptz page"},
    {"camera", "CA", {8, 0}, "Modify camera page"},    {nullptr, "ETC", {12, 0}, "Modify ETC page"},
};

// The first entry in table order whose prefix starts the name, or nullptr when no prefix matches
// (such names store nothing).
const SetPage *PageOfName(const char *name)
{
    for (const SetPage &s : kSetPages)
        if (std::strncmp(name, s.prefix, std::strlen(s.prefix)) == 0)
            return &s;
    return nullptr;
}

// Decimal integer as the output switches read it: leading blanks and a sign,
// digits up to the first non-digit, none gives 0.
int64_t ReadDecimal(const char *v)
{
    // strtoll stops at the first non-digit, so " -3x" gives -3 and "abc" gives 0.
    errno = 0;
    long long x = std::strtoll(v, nullptr, 10);
    return static_cast<int64_t>(x);
}

// Handles one key of the selected page through its writer (the rights of
// every key of the request were checked before: RightsCoverRequest).
int SetKey(const char *name, const char *value, WEBAPI_WRITE_CTX &ctx)
{
    // WEBAPI_FindKey also matches family names, so numbered keys reach their family's writer.
    const WEBAPI_KEY *k = WEBAPI_FindKey(name);
    if (!k || !k->write)
        return WEBAPI_W_NEXT; // read-only or unknown keys of the page are skipped
    // The writer puts the value into ctx.copy and marks the changed areas with ctx.Mark; its
    // result goes to WalkPageKeys, where NEXT goes on and END or FAIL stops the walk.
    return k->write(*k, name, value, ctx);
}

// The areas of the request that record does not hold as copy holds them:
// the values the applier refused. Each is added to the reply as an Error line.
bool AllTaken(const WEBAPI_WRITE_CTX &ctx, const INIT_VAL &copy, const INIT_VAL &record, WEBAPI_Reply &reply)
{
    // Both records are compared byte by byte at the same offsets, so they must be the same
    // INIT_VAL layout.
    const uint8_t *c = reinterpret_cast<const uint8_t *>(&copy);
    const uint8_t *r = reinterpret_cast<const uint8_t *>(&record);
    bool all = true;
    // Only the areas the writers marked are compared, so a change elsewhere in the record does not
    // refuse the request.
    for (int i = 0; i < ctx.areas; ++i)
        if (std::memcmp(c + ctx.area_offset[i], r + ctx.area_offset[i], ctx.area_size[i]) != 0)
        {
            const char *key = nullptr;
            // No break: with several fields at one offset, the last one in INI_Fields order names
            // the line.
            for (const INI_FIELD &f : INI_Fields())
                if (f.offset == ctx.area_offset[i])
                    key = f.name.c_str();
            char line[128];
            // Without a field at that offset the line gives the offset, e.g. "Error=the value at
            // record offset 1200 not accepted".
            if (key)
                std::snprintf(line, sizeof line, "Error=%s not accepted\n", key);
            else
                std::snprintf(line, sizeof line, "Error=the value at record offset %u not accepted\n",
                              ctx.area_offset[i]);
            reply.Add(line);
            // line + 6 skips "Error=" (six characters), so the log shows only the message.
            LOG_WARN("SetParam: %s", line + 6);
            all = false;
        }
    // True only when every marked area matched; every mismatch got its own line, not just the
    // first.
    return all;
}

// Applies the selected page(s) of the request, all or nothing. First the
// applier's own rules run on scratch copies: a request with a value they
// refuse changes nothing. Then the real apply; should the live record still
// miss a value afterwards (another writer came between), the pages are put
// back as they were and the transaction drops the saves.
int ApplyPages(const SetPage &page, WEBAPI_WRITE_CTX &ctx, WEBAPI_Reply &reply, INI_TRANSACTION &txn)
{
    // Static because an INIT_VAL is large; kept off the stack and shared between calls, which is
    // only sound while semaWebManPost is held.
    static INIT_VAL scratch, trial, before; // under semaWebManPost
    static char errors_text[4096];
    // Errors are gathered apart from the reply, so a refusal can replace whatever the writers had
    // put into the reply.
    WEBAPI_Reply errors(errors_text, sizeof errors_text);
    // scratch stands in for the live record: ModifySetupCheck applies into it, so the check never
    // touches gInitVal.
    scratch = gInitVal;
    // trial is the request's copy as the writers left it; each page area of it is handed to the
    // check at that page's offset.
    trial = gSetupVal;
    for (int a : page.apply)
        if (a)
            ModifySetupCheck(static_cast<unsigned>(a), reinterpret_cast<uint8_t *>(&trial) + INI_PageArea(a).offset,
                             &scratch);
    // The areas test goes first: with an overflow, areas were dropped by Mark, so the comparison
    // alone could miss refused values.
    if (ctx.areas_overflow || !AllTaken(ctx, trial, scratch, errors))
    {
        if (ctx.areas_overflow)
            errors.Add("Error=too many keys in one request\n");
        errors.Add("Error=request refused, nothing was changed\n");
        // Clear drops whatever the writers added, so the refusal reply holds only the Error lines.
        reply.Clear();
        reply.Add(errors.Text());
        return WEBAPI_REFUSED;
    }
    // Saved just before the real apply: the rollback restores the page areas from this copy.
    before = gInitVal;
    std::printf("%s\n", page.line);
    // Same page order as the check above; ModifySetup takes the page's area inside gSetupVal, so
    // the writers' values are what gets applied.
    for (int a : page.apply)
        if (a)
            ModifySetup(static_cast<unsigned>(a), reinterpret_cast<uint8_t *>(&gSetupVal) + INI_PageArea(a).offset);
    // The check passed, so a value missing now means the live record changed between the check and
    // the apply.
    if (AllTaken(ctx, gSetupVal, gInitVal, errors))
        return 0;
    // Only the applied pages' areas are restored; the rest of gInitVal stays as it is now.
    for (int a : page.apply)
        if (a)
        {
            INI_PAGE_AREA area = INI_PageArea(a);
            std::memcpy(reinterpret_cast<uint8_t *>(&gInitVal) + area.offset,
                        reinterpret_cast<const uint8_t *>(&before) + area.offset, area.size);
        }
    // The saves of this request are dropped along with the restored record, so the file and the
    // live record agree again.
    txn.Abort();
    LOG_WARN("SetParam: a value was not taken after the apply: the settings are rolled back");
    errors.Add("Error=request refused, the settings were rolled back\n");
    reply.Clear();
    reply.Add(errors.Text());
    return WEBAPI_REFUSED;
}

// The request's own result once its transaction is committed: a save that
// failed turns it into a refusal.
int Committed(int rc, INI_TRANSACTION &txn, WEBAPI_Reply &reply)
{
    // A transaction already ended (rolled back in ApplyPages) is not committed again; rc, normally
    // WEBAPI_REFUSED, passes through.
    if (txn.ended)
        return rc;
    // A Commit result of 0 is taken as a failed save: the request's own result is replaced by a
    // refusal.
    if (txn.Commit() == 0)
    {
        reply.Clear();
        reply.Add("Error=the settings file could not be written\n");
        return WEBAPI_REFUSED;
    }
    // Also returns rc unchanged when rc is negative and the commit succeeded, so a failed request
    // still commits what it saved.
    return rc;
}

// Walks the keys of a SetParam request that belong to its page (named by
// "page", else by the prefix of its first key), calling fn(name, value) for
// each until it returns something else than WEBAPI_W_NEXT. Returns
// WEBAPI_W_FAIL for a malformed request, what fn returned when it stopped the
// walk, else WEBAPI_W_NEXT; *selected is then the page (nullptr for none).
template <typename Fn> int WalkPageKeys(const WEB_API_PARAMS *p, const SetPage **selected, Fn fn)
{
    // Only a key or the first page pair sets this; a page value that names no table entry leaves
    // it unset, and the first key's prefix decides.
    const SetPage *page = nullptr;
    *selected = nullptr;
    for (int i = 0; i < p->count; ++i)
    {
        const char *name = p->pairs[i].name, *value = p->pairs[i].value;
        // The first pair must be exactly action=writeparam; anything else makes the whole request
        // malformed.
        if (i == 0)
        {
            if (!Is(name, "action") || !Is(value, "writeparam"))
                return WEBAPI_W_FAIL;
            continue;
        }
        // A second action anywhere later is malformed as well.
        if (Is(name, "action"))
            return WEBAPI_W_FAIL;
        if (Is(name, "page"))
        {
            // Also fails when a key came before the page pair, since that key has already chosen
            // the page.
            if (page)
                return WEBAPI_W_FAIL;
            for (const SetPage &s : kSetPages)
                if (s.page && Is(value, s.page))
                    page = &s;
            continue;
        }
        const SetPage *own = PageOfName(name);
        // Names with no known prefix are skipped without a call to fn.
        if (!own)
            continue;
        if (!page)
            page = own;
        // Keys of other pages are skipped here; KeyOutsidePage is what turns writable ones into a
        // refusal.
        if (own != page)
            continue;
        int rc = fn(name, value);
        // Stopping early still reports the page, so callers can tell which page the stopping key
        // belonged to.
        if (rc != WEBAPI_W_NEXT)
        {
            *selected = page;
            return rc;
        }
    }
    *selected = page;
    // *selected stays nullptr when no page was named and no key had a known prefix.
    return WEBAPI_W_NEXT;
}

// Every key the request would change is checked against the rights before
// the first change: a request with one key beyond its requester (or a
// malformed one) changes nothing.
bool RightsCoverRequest(const WEB_API_PARAMS *p, int priority)
{
    const SetPage *page;
    return WalkPageKeys(p, &page,
                        [priority](const char *name, const char *)
                        {
                            // A lower number is a higher right: the name passes when the
                            // requester's number is not above the key's write priority.
                            if (priority <= RIGHTS_KeyWritePriority(name))
                                return WEBAPI_W_NEXT;
                            LOG_WARN("SetParam %.64s refused: priority %d", name, priority);
                            // Comparing with FAIL only: a malformed request also returns FAIL, so
                            // it is refused here too.
                            return WEBAPI_W_FAIL;
                        }) != WEBAPI_W_FAIL;
}

// The first key of a request that would be stored outside the request's page
// (nullptr when there is none, or when the request is malformed). One request
// changes one page: such a key refuses the request instead of being dropped.
// Keys that store nothing (read-only keys, names no writer knows) are not looked at.
const char *KeyOutsidePage(const WEB_API_PARAMS *p, const SetPage **page)
{
    // The walk calls nothing; it is used only to validate the request and find its page.
    if (WalkPageKeys(p, page, [](const char *, const char *) { return WEBAPI_W_NEXT; }) != WEBAPI_W_NEXT || !*page)
        return nullptr;
    // Starts at 1 because the pair at 0 was checked to be action=writeparam.
    for (int i = 1; i < p->count; ++i)
    {
        const char *name = p->pairs[i].name;
        const SetPage *own = PageOfName(name);
        // The key is only looked up when the name's prefix chooses another page; names of the
        // request's own page and names with no prefix are never returned.
        const WEBAPI_KEY *k = own && own != *page ? WEBAPI_FindKey(name) : nullptr;
        if (k && k->write)
            return name;
    }
    return nullptr;
}

// Whether the request may reach the user table (its page is the user page).
bool TouchesUsers(const WEB_API_PARAMS *p)
{
    // USR_ keys or page=user are enough; a request that matches takes the user table lock even if
    // it changes nothing there.
    for (int i = 0; i < p->count; ++i)
        if (std::strncmp(p->pairs[i].name, "USR_", 4) == 0 || (Is(p->pairs[i].name, "page") && Is(p->pairs[i].value, "user")))
            return true;
    return false;
}

// Order matters: the rights need the right only, the lock serializes all SetParam requests, the
// stray and rights checks run before any write, and the transaction covers every save.
int SetParam(WEB_API_PARAMS *p, WEBAPI_Reply &reply, int priority, const char *user)
{
    // At least action=writeparam plus one more pair.
    if (p->count < 2)
        return -1;
    // Only requesters with RIGHTS_USER or a higher right (lower number) go further; per-key rights
    // come later.
    if (priority > RIGHTS_USER)
    {
        LOG_WARN("SetParam refused: no user with the right to change settings");
        return -1;
    }
    // Held until return; the static ctx and the static records of ApplyPages depend on one request
    // at a time.
    WEBAPI_SemLock g(&semaWebManPost);
    // Every save the request causes (its pages, the user table) is one
    // transaction of the settings file. The applier, and the user table for a
    // request about users, are taken before it: a thread that saves while
    // holding one of them never waits for this transaction.
    MODIFYSETUP_HOLD applier;
    std::optional<USERMAN_HOLD> users;
    // The user table lock is taken before the transaction starts, in the order the comment above
    // requires.
    if (TouchesUsers(p))
        users.emplace();
    const SetPage *selected = nullptr;
    // Runs before the rights check, so a key outside the page is refused even when the requester
    // could write it.
    if (const char *stray = KeyOutsidePage(p, &selected))
    {
        char line[192];
        // selected is not null here, since KeyOutsidePage only returns a name when it found a
        // page; an ETC request shows its prefix, as ETC has no page name.
        std::snprintf(line, sizeof line, "Error=%.64s is not a key of the %s page\n", stray,
                      selected->page ? selected->page : selected->prefix);
        LOG_WARN("SetParam: %s", line + 6);
        reply.Add(line);
        reply.Add("Error=request refused, nothing was changed\n");
        return WEBAPI_REFUSED;
    }
    // Returns a plain -1, without Error lines, when any key of the page is beyond the requester's
    // right or the request is malformed.
    if (!RightsCoverRequest(p, priority))
        return -1;
    INI_TRANSACTION txn;
    // A transaction that could not start means another holder of the settings file; nothing has
    // been written yet.
    if (!txn.ok())
    {
        reply.Add("Error=the settings are busy, nothing was changed\n");
        return WEBAPI_REFUSED;
    }
    // A refused request about users takes back the account commands before the
    // refusal: their saves are dropped and the table is read back from the file.
    auto refused = [&txn, &users, &reply]() -> int
    {
        // Without user commands, what the writers saved is still committed and the request fails
        // with -1.
        if (!users)
            return Committed(-1, txn, reply);
        txn.Abort();
        // The user table is read back from the file so the in-memory table drops the account
        // changes that were just aborted.
        USERMAN_Init();
        return -1;
    };
    // gSetupVal becomes the working copy: writers change it, and ApplyPages compares it with what
    // the applier keeps.
    std::memcpy(&gSetupVal, &gInitVal, sizeof gSetupVal);
    static WEBAPI_WRITE_CTX ctx; // large; the semaphore makes it one request's at a time
    // Reset for each request, since the static object still holds the previous request's areas.
    ctx = WEBAPI_WRITE_CTX{};
    ctx.copy = &gSetupVal;
    ctx.reply = &reply;
    ctx.user = user;
    ctx.peer = p->peer;
    ctx.priority = priority;
    const SetPage *page = nullptr;
    // Writers see only the keys of the selected page; keys of other pages were refused or have no
    // writer.
    int walk = WalkPageKeys(p, &page, [&ctx](const char *name, const char *value) { return SetKey(name, value, ctx); });
    if (walk == WEBAPI_W_FAIL)
        return refused();
    // A writer that ended the request skips the apply, but its saves are still committed.
    if (walk == WEBAPI_W_END)
        return Committed(0, txn, reply);
    // The user page has no line, so a request about users is done once its writers ran.
    int rc = page && page->line ? ApplyPages(*page, ctx, reply, txn) : 0;
    return Committed(rc, txn, reply);
}

// ---- GetState ----------------------------------------------------------------------
struct RateKey
{
    // GetState's key name; only an exact match produces a line.
    const char *name;
    // Reader of one live counter, called with the channel below on every request.
    int (*fn)(int);
    // Zero-based channel, one less than the digit in the name, e.g. GRS_VENCBITRATE3 reads channel
    // 2.
    int channel;
};
const RateKey kRates[] = {
    {"GRS_VENCFRAME1", QX_VIO_GetEncVideoFrameCount, 0}, {"GRS_VENCFRAME2", QX_VIO_GetEncVideoFrameCount, 1},
    {"GRS_VENCFRAME3", QX_VIO_GetEncVideoFrameCount, 2}, {"GRS_VENCFRAME4", QX_VIO_GetEncVideoFrameCount, 3},
    {"GRS_VENCBITRATE1", QX_VIO_GetEncVideoBitRate, 0},  {"GRS_VENCBITRATE2", QX_VIO_GetEncVideoBitRate, 1},
    {"GRS_VENCBITRATE3", QX_VIO_GetEncVideoBitRate, 2},  {"GRS_VENCBITRATE4", QX_VIO_GetEncVideoBitRate, 3},
    {"GRS_VDECFRAME1", QX_VIO_GetDecVideoFrameCount, 0}, {"GRS_VDECBITRATE1", QX_VIO_GetDecVideoBitRate, 0},
    {"GRS_AENCBITRATE1", QX_VIO_GetEncAudioBitRate, 0},  {"GRS_ADECBITRATE1", QX_VIO_GetDecAudioBitRate, 0},
    {"GRS_ADECALGORITHM1", QX_VIO_GetDecAudioAlgorithm, 0},
    {"GRS_ADECSAMPLERATE1", QX_VIO_GetDecAudioSamplerate, 0},
};

int GetState(WEB_API_PARAMS *p, WEBAPI_Reply &reply, int priority)
{
    // The action must be the first pair and another pair must follow it.
    if (p->count < 2 || !Is(p->pairs[0].name, "action"))
        return -1;
    const char *action = p->pairs[0].value;
    static const char *const known[] = {"getinput", "getrate", "getdisk", "getupgrade", "getlog", "getinfo", "command"};
    bool ok = false;
    // Seven actions are accepted here, but only getrate and getinfo handle keys below; any key
    // under another accepted action returns -1.
    for (const char *k : known)
        ok = ok || Is(action, k);
    if (!ok)
        return -1;
    for (int i = 1; i < p->count; ++i)
    {
        const char *name = p->pairs[i].name;
        if (Is(name, "action"))
            return -1;
        if (Is(action, "getrate"))
        {
            // Names outside the GRS_ family fail the request; a GRS_ name not in kRates just adds
            // no line.
            if (std::strncmp(name, "GRS_", 4) != 0)
                return -1;
            for (const RateKey &r : kRates)
                if (Is(name, r.name))
                {
                    char line[128];
                    // The reader's int is widened to long to match %ld.
                    std::snprintf(line, sizeof line, "%s=%ld\n", name, static_cast<long>(r.fn(r.channel)));
                    reply.Add(line);
                }
        }
        else if (Is(action, "getinfo"))
        {
            // Prefix match, so any name starting with GIN_READ runs the diagnostics.
            if (std::strncmp(name, "GIN_READ", 8) == 0)
            {
                // The diagnostics run commands on the device: a manager's.
                if (!RIGHTS_Allows(priority, RIGHTS_MANAGER))
                {
                    LOG_WARN("GetState GIN_READ refused: priority %d", priority);
                    return -1;
                }
                // Fixed diagnostics commands; no request text reaches them.
                const std::string out = DEV_Path("/tmp/tmpnetstat.txt");
                // The first command truncates the file with '>' and the rest append with '>>'; the
                // path is single-quoted for the shell, and the reply gets no lines.
                for (const char *cmd : {"dmesg > ", "netstat -an >> ", "vmstat >> ", "df >> ", "ps >> "})
                    CMD_Run({"/bin/sh", "-c", std::string(cmd) + "'" + out + "'"});
            }
            else if (std::strncmp(name, "GIN_CONN", 8) == 0)
            {
                // each request its own buffer, sized for the most the
                // library writes
                std::vector<char> list(RTSP_CLIENT_LIST_SIZE, '\0');
                // The list is filled into the zeroed buffer; an empty list leaves its first byte
                // 0.
                rtsp_get_client_addr_list(list.data());
                if (list[0])
                    reply.Add(list.data());
                // Empty covers the whole reply, so "No Connection" is only added when no earlier
                // key wrote anything either.
                if (reply.Empty())
                    reply.Add("No Connection\n");
            }
            else
                return -1;
        }
        else
            return -1;
    }
    // Also returned for a GIN_READ run, whose output is only in the file.
    return 0;
}

// ---- SetState ----------------------------------------------------------------------
int SetState(WEB_API_PARAMS *p, int priority)
{
    // The first pair must be action=setoutput, with at least one pair after it.
    if (p->count < 2 || !Is(p->pairs[0].name, "action") || !Is(p->pairs[0].value, "setoutput"))
        return -1;
    // As in SetParam, only RIGHTS_USER or a higher right may switch outputs.
    if (priority > RIGHTS_USER)
        return -1;
    for (int i = 1; i < p->count; ++i)
    {
        const char *name = p->pairs[i].name, *value = p->pairs[i].value;
        if (Is(name, "action"))
            return -1;
        if (std::strncmp(name, "OUT_", 4) == 0)
        {
            int out = -1;
            // OUT_BUZZER is output 0; OUT_ALARM1 to OUT_ALARM4 are outputs 1 to 4, and the name
            // must end right after the digit.
            if (Is(name, "OUT_BUZZER"))
                out = 0;
            else if (std::strncmp(name, "OUT_ALARM", 9) == 0 && name[9] >= '1' && name[9] <= '4' && !name[10])
                out = name[9] - '0';
            // Other OUT_ names are ignored without failing; any non-zero value, such as "2" or
            // "-1", switches the output to 1.
            if (out >= 0)
                EVTMAN_RemoteEvent(-1, 4, out, ReadDecimal(value) != 0 ? 1 : 0);
        }
        else if (std::strncmp(name, "FAST", 4) == 0)
        {
            int ch = 0, stream = -1;
            char which[4] = {};
            // "%1d" takes one digit and "%3[A-Z]" at most three capitals, which fit which[4];
            // "FASTUPDATE_CH2_SEC" gives ch 2 and stream 1, so QX_VIO_ForceI(1, 1).
            if (std::sscanf(name, "FASTUPDATE_CH%1d_%3[A-Z]", &ch, which) == 2 && ch >= 1 && ch <= 4)
                stream = Is(which, "PRI") ? 0 : Is(which, "SEC") ? 1 : -1;
            // Unmatched FAST names are ignored, not failed.
            if (stream >= 0)
                QX_VIO_ForceI(ch - 1, stream);
        }
        else
            return -1;
    }
    // Reached only when every pair after the action had a handled prefix.
    return 0;
}

// ---- ctrl_if -----------------------------------------------------------------------
int CtrlIf(WEB_API_PARAMS *p, int priority)
{
    const char *dev = nullptr, *type = nullptr, *cmd = nullptr, *value = nullptr;
    // Pairs may come in any order; when a name repeats, its last value wins, and unknown names are
    // ignored.
    for (int i = 0; i < p->count; ++i)
    {
        const char *n = p->pairs[i].name;
        if (Is(n, "dev"))
            dev = p->pairs[i].value;
        else if (Is(n, "type"))
            type = p->pairs[i].value;
        else if (Is(n, "cmd"))
            cmd = p->pairs[i].value;
        else if (Is(n, "value"))
            value = p->pairs[i].value;
    }
    // value is optional and may stay nullptr; it is passed on as it is.
    if (!dev || !type || !cmd)
    {
        LOG_WARN("Not enough parameter");
        return -1;
    }
    // Checked after the parameters, so a request missing one logs the parameter message even
    // without rights.
    if (priority > RIGHTS_USER)
        return -1;
    // The lens queue's message holds dev and type in 16 bytes, cmd in 32 and value in 128.
    if (std::strlen(dev) > 15 || std::strlen(type) > 15 || std::strlen(cmd) > 31 || (value && std::strlen(value) > 127))
    {
        LOG_WARN("ctrl_if: a text is longer than the lens command allows");
        return -1;
    }
    // Any negative result of the send becomes -1, anything else 0.
    return ctrl_if_send_msg(dev, type, cmd, value) < 0 ? -1 : 0;
}

// ---- httpparam ---------------------------------------------------------------------
int HttpParam(WEB_API_PARAMS *p, WEBAPI_Reply &reply)
{
    // The first name is logged only when there is one, so an empty request logs an empty text.
    LOG_INFO("HTTPPARAM(%d:%s)", p->count, p->count > 0 ? p->pairs[0].name : "");
    // Unset until a panorama or video pair is handled; any second such pair then fails the
    // request.
    enum { Unset, Answered, Set } state = Unset;
    char line[256];
    for (int i = 0; i < p->count; ++i)
    {
        const char *name = p->pairs[i].name, *value = p->pairs[i].value;
        if (Is(name, "panorama&action"))
        {
            // Only get and set are valid; set answers nothing and only marks the state.
            if (state != Unset || (!Is(value, "get") && !Is(value, "set")))
                return -1;
            // The comma keeps the reply line and the state change in one statement.
            if (Is(value, "get"))
                reply.Add("mode=1\n"), state = Answered;
            else
                state = Set;
        }
        else if (Is(name, "video&action"))
        {
            if (state != Unset || (!Is(value, "get") && !Is(value, "set")))
                return -1;
            // set takes no values here; it only blocks a later panorama or video pair.
            if (Is(value, "set"))
            {
                state = Set;
                continue;
            }
            LOG_INFO("==>GET:%s", name);
            // Frame-rate code to frames per second: code 3 gives fps=15, code 11 gives 1.
            static const int fps[12] = {30, 25, 20, 15, 10, 8, 6, 5, 4, 3, 2, 1};
            int code = gInitVal.VID_FRAMERATE;
            // Codec and resolution lines are constant; only fps, iframeinterval and bitrate come
            // from the live record.
            reply.Add("videocodec=h264\n");
            reply.Add("resolution=2592x1936\n");
            // A code outside the table reads as the full rate.
            std::snprintf(line, sizeof line, "fps=%d\n", code < 12 ? fps[code] : fps[0]);
            reply.Add(line);
            std::snprintf(line, sizeof line, "iframeinterval=%d\n", gInitVal.VID_IINTERVAL);
            reply.Add(line);
            std::snprintf(line, sizeof line, "bitrate=%d\n", gInitVal.VID_BANDWIDTH);
            reply.Add(line);
            state = Answered;
        }
        else if (Is(name, "system&action"))
        {
            // One byte longer than each field and zero-filled, so a field that fills its whole
            // size still gets a terminating NUL.
            char model[sizeof gInitVal.SYS_MODELNAME + 1] = {}, version[sizeof gInitVal.SYS_VERSION + 1] = {};
            std::memcpy(model, gInitVal.SYS_MODELNAME, sizeof gInitVal.SYS_MODELNAME);
            std::memcpy(version, gInitVal.SYS_VERSION, sizeof gInitVal.SYS_VERSION);
            // Control bytes, line ends among them, become '?', so a stored name cannot add lines
            // of its own to the reply.
            for (char *s : {model, version})
                for (char *c = s; *c; ++c)
                    if (static_cast<unsigned char>(*c) < 0x20)
                        *c = '?';
            std::snprintf(line, sizeof line, "modelname=%s\n", model);
            reply.Add(line);
            std::snprintf(line, sizeof line, "firmwareversion=%s\n", version);
            reply.Add(line);
            const uint8_t *m = gInitVal.NET_MAC;
            // The first six bytes of NET_MAC as uppercase hex pairs joined by colons.
            std::snprintf(line, sizeof line, "macaddress=%02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3],
                          m[4], m[5]);
            reply.Add(line);
        }
    }
    // Returns 0 even when no pair matched, with an empty reply; this form has no right check at
    // all.
    return 0;
}
} // namespace

// *defaults is cleared first, so only the generated default pages can set it.
bool WEBAPI_ForEachPageKey(const char *page, void (*fn)(const char *key, void *ctx), void *ctx, bool *defaults)
{
    *defaults = false;
    // Static pages are looked up first, so a name found here never reaches GeneratedPage.
    for (const Page &pg : kPages)
        if (Is(page, pg.name))
        {
            for (int i = 0; i < pg.count; ++i)
                fn(pg.keys[i], ctx);
            return true;
        }
    // Its result tells the caller whether the page name is known at all.
    return GeneratedPage(page, fn, ctx, defaults);
}

int WEBMAN_ApiCallback(WEB_API_PARAMS *params, char *replyBuffer, const char *user)
{
    // The reply writes into the caller's buffer, assumed to hold WEB_API_REPLY_SIZE bytes.
    WEBAPI_Reply reply(replyBuffer);
    const char *path = params->path ? params->path : "";
    // httpparam is chosen by prefix before any priority is worked out.
    if (std::strncmp(path, "httpparam", 9) == 0)
        return HttpParam(params, reply);
    // Paths shorter than the eight-byte "httpapi/" prefix cannot name an operation.
    if (std::strlen(path) < 8)
        return -1;
    // Skips the first eight characters, e.g. "httpapi/SetParam" leaves "SetParam"; the prefix text
    // itself is not checked.
    const char *op = path + 8;
    // Worked out once and passed to every handler except httpparam, which needs none.
    const int priority = RIGHTS_RequestPriority(user, params->device);
    // The four Get/Set names are matched on their first eight characters, so trailing text after
    // them is allowed.
    if (std::strncmp(op, "GetParam", 8) == 0)
        return GetParam(params, reply, priority);
    if (std::strncmp(op, "SetParam", 8) == 0)
        return SetParam(params, reply, priority, user);
    if (std::strncmp(op, "GetState", 8) == 0)
        return GetState(params, reply, priority);
    if (std::strncmp(op, "SetState", 8) == 0)
        return SetState(params, priority);
    // ctrl_if must match exactly, with nothing after it.
    if (Is(op, "ctrl_if"))
        return CtrlIf(params, priority);
    return -1;
}
