// The settings record INIT_VAL: one plain structure of 37,208 bytes, stored byte
// for byte at 0x4000 of the settings file. Every offset below is checked at
// compile time; other modules read and write the fields of gInitVal directly.
//
// Encoding: little-endian integers, IPv4 addresses as uint32 with the first octet
// in the most significant byte, texts NUL-terminated in fixed arrays, doubles in
// IEEE 754 double precision. Field names are the parameter keys of the web API;
// fields without a key carry a lower-case descriptive name.
#pragma once
#include <cstddef>
#include <cstdint>

// Page numbers used by the applier and the web parameter API.
enum INI_PAGE : uint8_t
{
    INI_PAGE_HEADER = 0,
    INI_PAGE_SYSTEM = 1,
    INI_PAGE_VIDEO = 2,
    INI_PAGE_AUDIO = 3,
    INI_PAGE_NETWORK = 4,
    INI_PAGE_SERIAL = 5,
    INI_EVENT = 6,
    INI_PAGE_DISPLAY = 7,
    INI_PAGE_CAMERA = 8,
    INI_PAGE_RECORD = 10,
    INI_PTZ = 11,     // the event, PTZ and thermal pages go by their own names
    INI_PAGE_ETC = 12,
    INI_THERMAL = 13,
};

constexpr uint32_t INIT_VAL_SIZE = 37208;

constexpr uint32_t INI_PTZ_START_MARKER = 0x10203040;
constexpr uint32_t INI_PTZ_END_MARKER = 0x50607080;
constexpr int INI_PTZ_PRESETS = 256;

// The record page keeps the stored ONVIF media profile at 4544. Only two
// 64-byte scope texts fit in front of it (4416-4543); the ONVIF service keeps
// any further configurable scopes in memory.
constexpr int INI_ONVIF_SCOPES_STORED = 2;
constexpr int INI_ONVIF_SCOPE_LEN = 64;
constexpr int INI_ONVIF_PROFILE_SIZE = 144;

constexpr int INI_IMAGE_SETTINGS_SIZE = 580;

// One lens preset of the PTZ page (80 bytes).
struct INI_PTZ_PRESET
{
    int32_t used; // 1 in use, 0 free
    char name[64];
    int32_t zoom;
    int32_t focus; // -1 none stored
    int32_t iris;  // -1 none stored
};
static_assert(sizeof(INI_PTZ_PRESET) == 80);

// One text block of a picture-overlay entry (84 bytes).
struct INI_PVOSD_TEXT
{
    int32_t ENABLE;
    char STRING[64];
    int32_t X;
    int32_t Y;
    int32_t FONTSIZE;
    int32_t COLOR;
};
// Picture-overlay entry of the ETC page (176 bytes).
struct INI_PVOSD
{
    int32_t LEFT;
    int32_t RIGHT;
    INI_PVOSD_TEXT IN;
    INI_PVOSD_TEXT OUT;
};
static_assert(sizeof(INI_PVOSD) == 176);

// Transport-stream channel of the ETC page (68 bytes).
struct INI_MPEGTS
{
    char DestinationIP[64];
    uint16_t DestinationPORT;
    uint8_t ENABLE;
    uint8_t spare;
};
static_assert(sizeof(INI_MPEGTS) == 68);

// Thermal reference point (6 bytes).
struct INI_TEMP_POINT
{
    uint16_t X;
    uint16_t Y;
    uint8_t spare;
    uint8_t COL;
};
static_assert(sizeof(INI_TEMP_POINT) == 6);

// Image-settings block of the camera page (580 bytes at record offset 4808),
// replaced whole by the sensor's defaults when the image sensor changes.
struct INI_IMAGE_SETTINGS
{
    uint8_t area_4808[12];
    uint8_t cam_4820;        // 4820
    uint8_t area_4821[3];
    uint8_t cam_saturation;  // 4824 (ONVIF colour saturation)
    uint8_t cam_sharpness;   // 4825
    uint8_t cam_brightness;  // 4826
    uint8_t cam_contrast;    // 4827
    uint8_t area_4828[97];
    uint8_t cam_4925;        // 4925
    uint8_t area_4926[2];
    uint8_t cam_4928;        // 4928
    uint8_t cam_4929;        // 4929
    uint8_t area_4930[15];
    uint8_t cam_daynight_switch; // 4945, 0-1
    uint8_t area_4946[109];
    uint8_t CAM_MANUAL_EXP_ENABLE; // 5055
    uint32_t CAM_MANUAL_EXP_VAL;   // 5056
    uint8_t area_5060[40];
    uint8_t cam_exposure[4][8];    // 5100 + 8j
    uint8_t cam_daynight_table[7][32]; // 5132: weekday x hour -> camera mode 0-3
    uint8_t area_5356[32];
};
static_assert(sizeof(INI_IMAGE_SETTINGS) == INI_IMAGE_SETTINGS_SIZE);

struct INIT_VAL
{
    // ---- header (0-3)
    uint8_t hdr_magic[2]; // 0x5A 0xA5
    uint8_t hdr_key[2];   // layout key

    // ---- page 1, system (4-279)
    uint8_t SYS_MODE;
    uint8_t SYS_STANDARD;
    uint8_t SYS_PROTOCOL;
    uint8_t sys_model_id; // low byte of the model id, set at every load
    char SYS_SYSTEMID[16];
    char SYS_VERSION[16];
    uint8_t SYS_STARTTIME[8]; // RTC_TIME layout
    uint8_t reserved_48[8];
    uint8_t SYS_ISIPCAM;
    uint8_t SYS_TIMEZONE;
    uint8_t SYS_DLSENABLE;
    uint8_t SYS_NTPENABLE;
    char SYS_NTPDOMAIN[64];
    uint8_t SYS_LOGINSKIPENABLE;
    uint8_t SYS_LOGINSKIPPRIORITY;
    uint8_t SYS_LANGUAGE;
    uint8_t SYS_TIMEFORMAT;
    char SYS_SERIALNUMBER[17];
    uint8_t reserved_145[47];
    char SYS_MODELNAME[16];
    char SYS_MODELNAME2[16];
    uint8_t SYS_LOGINAUTHTYPE;
    uint8_t SYS_LIVESTREAMMODE;
    uint8_t SYS_GPSCLOCKSYNC;
    uint8_t SYS_ONVIFEVENTINDEX;
    char SYS_BURNINID[16];
    uint8_t sys_text_block[32];
    uint8_t SYS_SIDEPANELPOSITION;
    uint8_t SYS_NETWORKLINKLOG;
    uint8_t reserved_278[2];

    // ---- page 2, video (280-479)
    uint8_t VID_SHIFTTOTOP;
    uint8_t VID_SHIFTTOLEFT;
    uint8_t VID_AUTODETECTION;
    uint8_t reserved_283[1];
    int16_t vid_saved_input_format;
    uint8_t VID_TRIPLEROIDISABLE1;
    uint8_t VID_TRIPLEROIDISABLE2;
    uint8_t vid_region_rect[3][4]; // x0, y0, x1, y1
    uint8_t reserved_300[12];
    uint8_t VID_PREFERENCE;
    uint8_t VID_RESOLUTION;
    uint8_t VID_FRAMERATE;
    uint8_t VID_QUALITY;
    uint16_t VID_BANDWIDTH;
    uint8_t VID_IINTERVAL;
    uint8_t VID_MDTHRESHOLD;
    uint8_t VID_MOTIONAREA[54];
    uint16_t VID_MDSENSITIVITY;
    uint8_t VID_BRIGHTNESS;
    uint8_t VID_CONTRAST;
    uint8_t VID_HUE;
    uint8_t VID_SATURATION;
    uint8_t VID_BURNINID;
    uint8_t VID_BURNINTIME;
    uint8_t VID_BURNINPOSITION;
    uint8_t VID_DEINTERLACE;
    uint16_t VID_ENCODEDELAY;
    uint16_t VID_DECODEDELAY;
    uint8_t VID_NODELAYFLAG;
    uint8_t VID_MOTIONENABLE;
    uint8_t VID_INFODISPID;
    uint8_t VID_INFODISPTIME;
    uint8_t VID_INFODISPPOSITION;
    uint8_t reserved_393[1];
    uint8_t VID_USEDUAL;
    uint8_t VID_DUALALGORITHM;
    uint8_t VID_DUALPREFERENCE;
    uint8_t VID_DUALRESOLUTION;
    uint8_t VID_DUALFRAMERATE;
    uint8_t VID_DUALQUALITY;
    uint16_t VID_DUALBANDWIDTH;
    uint8_t VID_DUALIINTERVAL;
    uint8_t VID_OUTPUTFORMAT;
    uint16_t VID_INPUTFORMAT;
    uint8_t VID_BURNINSIZE;
    uint8_t VID_PREVIEWENABLE;
    uint8_t VID_SCALEENABLE;
    uint8_t VID_DUALSCALEENABLE;
    uint8_t VID_INPUTCOLORFORMAT;
    uint8_t VID_INPUTDEINTERLACE;
    uint16_t VID_ADAPTIVEMINBAND;
    uint8_t VID_H264PROFILE;
    uint8_t VID_DUALH264PROFILE;
    uint8_t VID_MDDISABLEONPTZ;
    uint8_t VID_DM3DCOMBOFILTER;
    uint8_t VID_DM3DNOISEREDUCTION;
    uint8_t VID_DM3DDEINTERLACE;
    uint8_t VID_DMWDRMODE;
    uint8_t VID_DMDEMISTMODE;
    uint8_t VID_FORCE_MOTION_DURATION;
    uint8_t VID_MOTIONREGION[32];
    uint8_t VID_USETRIPLE1;
    uint8_t VID_USETRIPLE2;
    uint8_t VID_TRIPLEALGORITHM1;
    uint8_t VID_TRIPLEALGORITHM2;
    uint8_t VID_TRIPLEPREFERENCE1;
    uint8_t VID_TRIPLEPREFERENCE2;
    uint8_t VID_TRIPLERESOLUTION1;
    uint8_t VID_TRIPLERESOLUTION2;
    uint8_t VID_TRIPLEFRAMERATE1;
    uint8_t VID_TRIPLEFRAMERATE2;
    uint8_t VID_TRIPLEQUALITY1;
    uint8_t VID_TRIPLEQUALITY2;
    uint8_t reserved_467[1];
    uint16_t VID_TRIPLEBANDWIDTH1;
    uint16_t VID_TRIPLEBANDWIDTH2;
    uint8_t VID_TRIPLEIINTERVAL1;
    uint8_t VID_TRIPLEIINTERVAL2;
    uint8_t VID_TRIPLESCALEENABLE1;
    uint8_t VID_TRIPLESCALEENABLE2;
    uint8_t VID_TRIPLEH264PROFILE1;
    uint8_t VID_TRIPLEH264PROFILE2;
    uint8_t reserved_478[2];

    // ---- page 3, audio (480-519)
    uint8_t AUD_AUDIOMODE;
    uint8_t AUD_SAMPLERATE;
    uint8_t AUD_BITRATE;
    uint8_t AUD_GAIN;
    uint16_t AUD_DELAY;
    uint16_t AUD_RECVPORT;
    uint8_t AUD_ALGORITHM;
    uint8_t AUD_LOOPBACK;
    uint8_t reserved_490[2];
    uint32_t NET_USER_PING_IP;
    uint8_t AUD_SDENABLE;
    uint8_t AUD_SDLEVEL;
    uint16_t AUD_SDDURATION;
    uint8_t AUD_NOT_EMBEDDED;
    uint8_t reserved_501[19];

    // ---- page 4, network (520-1779)
    uint8_t NET_LOCALIPMODE;
    uint8_t NET_REMOTECONNECT;
    uint8_t NET_REMOTEIPMODE;
    uint8_t NET_REMOTECHANNEL;
    uint32_t NET_LOCALIP;
    uint32_t NET_LOCALGATEWAY;
    uint32_t NET_LOCALSUBNET;
    uint8_t NET_RTPSESSIONVIDEO;
    uint8_t reserved_537[1];
    uint16_t NET_MTUSIZE;
    uint8_t NET_QOSENABLE;
    uint8_t NET_DSCP;
    uint8_t NET_SSH_ENABLE;
    uint8_t reserved_543[1];
    uint16_t NET_SSH_PORT;
    uint8_t reserved_546[26];
    uint32_t NET_REMOTEIP;
    char NET_DOMAINNAME[64];
    uint32_t NET_MULTICASTIP_0;
    uint32_t NET_MULTICASTIP_1;
    uint32_t NET_DNSIP;
    uint32_t NET_DDNSSERVERIP;
    uint8_t NET_DDNSREGISTER;
    uint8_t NET_KEEPALIVETIME;
    uint16_t NET_KEEPALIVEINTERVAL;
    uint16_t NET_BASEPORT;
    uint8_t NET_FLOWCONTROLMODE;
    uint8_t reserved_663[1];
    uint32_t NET_CURRENTIP;
    char NET_CURRENTDOMAIN[64];
    uint8_t NET_MAC[6];
    uint16_t NET_HTTPPORT;
    char NET_DYNDNSDOMAIN[64];
    char NET_DYNDNSID[16];
    char NET_DYNDNSPASSWD[16];
    uint8_t NET_PROTOCOL;
    uint8_t NET_DNSAUTO;
    uint16_t NET_RTSPPORT;
    uint32_t NET_DNSIP2;
    uint32_t net_words_844[4];
    uint8_t NET_USERTPSESSION;
    uint8_t NET_USESS;
    uint16_t NET_RTPSESSIONPORT;
    char NET_RTPSESSIONUSER[32];
    char NET_RTPSESSIONFILE[32];
    uint8_t reserved_928[4];
    uint32_t NET_SNMPTRAPIP;
    uint16_t NET_SNMPTRAPPORT;
    uint16_t NET_SNMPPORT;
    char NET_REMOTEUSER[16];
    char NET_REMOTEPASS[16];
    char NET_SSUSER[16];
    char NET_SSPASS[16];
    uint32_t NET_SSIP;
    uint16_t NET_SSPORT;
    uint16_t NET_REMOTEPORT;
    uint8_t NET_USERTSPAUTH;
    uint8_t NET_DISABLECHECKIP;
    uint8_t NET_SSLENABLE;
    uint8_t NET_SSLCRYPTO;
    char NET_SSLUSER[16];
    char NET_SSLPASS[16];
    char NET_SSLADDRESS[32];
    uint16_t NET_SSLPORT;
    uint8_t NET_REMOTETYPE;
    uint8_t net_mode_1083;
    uint8_t NET_RTPRECVRES;
    uint8_t NET_USEHTTPAPIAUTH;
    uint8_t NET_UPNPENABLE;
    uint8_t NET_ZEROCONFENABLE;
    uint8_t NET_WSDISCOVERYENABLE;
    uint8_t net_byte_1089; // written by the ONVIF and discovery address setters
    uint16_t NET_HTTPSPORT;
    uint32_t NET_IP_FILTER_ENABLE;
    uint32_t NET_IP_FILTER_TYPE;
    uint8_t NET_IP_FILTER_RULES[600]; // 50 entries of 12 bytes
    uint32_t NET_EXTERNAL_IP;
    uint32_t NET_HTTP_PORT_FORWARD;
    uint32_t NET_RTSP_PORT_FORWARD;
    uint8_t NET_TTL;
    char NET_RTPSESSIONIP[64];
    uint8_t reserved_1777[3];

    // ---- page 5, serial (1780-2851)
    uint8_t SER_PROTOCOL_1;
    uint8_t SER_PROTOCOL_2;
    uint8_t SER_BITRATE_1;
    uint8_t SER_BITRATE_2;
    uint8_t SER_DATABIT_1;
    uint8_t SER_DATABIT_2;
    uint8_t SER_PARITY_1;
    uint8_t SER_PARITY_2;
    uint8_t SER_STOPBIT_1;
    uint8_t SER_STOPBIT_2;
    uint8_t reserved_1790[2];
    uint8_t SER_PTZTYPE;
    uint8_t SER_PTZID;
    uint8_t SER_PTZPORT;
    uint8_t SER_PTZID_HIGH;
    uint8_t reserved_1796[2];
    uint8_t SER_DIRECTKEYBOARD;
    uint8_t SER_POSSESSIONTIME;
    uint16_t ser_word_1800;
    uint8_t SER_485TERMINATION;
    uint8_t SER_RELAYTYPE;
    uint8_t SER_SENSORTYPE[8]; // SER_SENSORTYPE_1 .. _8
    uint8_t ser_fan_temp[2];
    uint8_t SER_ALARMONOFF;
    uint8_t reserved_1815[1];
    uint16_t SER_TCPLISTENPORT_1;
    uint16_t SER_TCPLISTENPORT_2;
    uint8_t reserved_1820[8];
    uint8_t SER_SENSCHE[4][8][32]; // sensor, weekday row (0 Sunday; row 7 unused), hour

    // ---- page 6, event (2852-3927)
    uint16_t EVT_PRESETDISCONNECT;
    uint16_t EVT_PRESETLINECROSSING;
    uint8_t EVT_LOCALLOSS;
    uint8_t EVT_REMOTELOSS;
    uint8_t EVT_LOCALMOTION;
    uint8_t EVT_REMOTEMOTION;
    uint8_t EVT_DISCONNECT;
    uint8_t EVT_BEEPDURATION;
    uint8_t EVT_RELAYDURATION_1;
    uint8_t EVT_RELAYDURATION_2;
    uint8_t EVT_RECORDMODE;
    uint8_t EVT_PRETIME;
    uint8_t EVT_POSTTIME;
    uint8_t reserved_2867[1];
    uint16_t EVT_PRESETLOCALAUDIODETECTION;
    uint16_t EVT_PRESETREMOTEAUDIODETECTION;
    uint16_t EVT_PRESETLOCALLOSS;
    uint16_t EVT_PRESETREMOTELOSS;
    uint16_t EVT_PRESETLOCALMOTION;
    uint16_t EVT_PRESETREMOTEMOTION;
    uint16_t EVT_PRESETINTRUSION;
    uint16_t EVT_PRESETTAMPERING;
    uint8_t reserved_2884[8];
    uint8_t EVT_LOCALAUDIODETECTION;
    uint8_t EVT_REMOTEAUDIODETECTION;
    uint8_t reserved_2894[2];
    uint8_t EVT_LINECROSSING;
    uint8_t EVT_INTRUSION;
    uint8_t EVT_TAMPERING;
    uint8_t reserved_2899[1];
    char EVT_EMAILSERVER[64];
    char EVT_EMAILID[64];
    char EVT_EMAILPASS[64];
    char EVT_EMAILDEST[64];
    uint8_t EVT_EMAILVATTACH;
    uint8_t EVT_EMAILAUTHENT;
    uint16_t EVT_EMAILPORT;
    char EVT_FTPSERVER[64];
    char EVT_FTPID[64];
    char EVT_FTPPASS[64];
    uint16_t EVT_FTPPORT;
    uint8_t EVT_FTPCONTUPLOAD;
    uint8_t EVT_FTPUPLOADVIDEO;
    uint16_t EVT_FTPCONTDURATION;
    uint16_t EVT_FTPCONTINTERVAL;
    uint8_t EVT_LOCALSENSOR[8];  // EVT_LOCALSENSOR_1 .. _8
    uint8_t EVT_REMOTESENSOR[4]; // EVT_REMOTESENSOR_1 .. _4
    uint8_t reserved_3372[4];
    uint16_t EVT_PRESETLOCALSENSOR[4];
    uint8_t reserved_3384[8];
    uint16_t EVT_PRESETREMOTESENSOR[4];
    uint8_t reserved_3400[12];
    char EVT_EMAILSENDER[64];
    char EVT_FTPTOURBASEDIRECTORY[64];
    uint8_t EVT_FTPTOURON;
    uint8_t EVT_FTPTOURIMAGEUPLOAD;
    uint16_t EVT_FTPTOURINTERVAL;
    uint8_t EVT_FTPTOURNUMOFPRESET;
    uint8_t EVT_EMAILJPEGFRAME;
    uint8_t EVT_FTPJPEGFRAME;
    uint8_t EVT_EMAILSSL;
    char EVT_RQVMSSERVER[64];
    char EVT_RQVMSID[64];
    char EVT_RQVMSPASS[64];
    uint16_t EVT_RQVMSPORT;
    char EVT_RQVMSSOURCE[32];
    char EVT_RQVMSCAPTION[28];
    char EVT_FTPFILENAME[64];
    uint8_t EVT_FTPJPEGINTERVAL;
    uint8_t EVT_FTPPOSTINTERVAL;
    uint16_t EVT_FTPPOSTTIME;
    uint8_t EVT_EMAILJPEGINTERVAL;
    uint8_t reserved_3871[3];
    uint8_t EVT_GDUPLOADVIDEO;
    uint8_t EVT_GDJPEGFRAME;
    uint8_t EVT_GDJPEGINTERVAL;
    uint8_t reserved_3877[51];

    // ---- page 7, display (3928-3967)
    uint8_t DIS_LOCALSENSOR;
    uint8_t DIS_REMOTESENSOR;
    uint8_t DIS_MOTION;
    uint8_t DIS_SITEVIEW;
    uint8_t DIS_SITEPOSITION;
    uint8_t DIS_DISCONNECTSCREEN;
    uint8_t DIS_LEDVIEW;
    uint8_t reserved_3935[33];

    // ---- page 10, record (3968-4799)
    uint8_t rec_area_3968[335];
    uint8_t rec_mode_4303;
    uint8_t rec_area_4304[23];
    uint8_t rec_mode_4327;
    uint8_t reserved_4328[88];
    char onvif_scopes[INI_ONVIF_SCOPES_STORED][INI_ONVIF_SCOPE_LEN]; // 4416
    uint8_t onvif_profile[INI_ONVIF_PROFILE_SIZE];                  // 4544, ONVIF_PROFILE
    uint8_t reserved_4688[112];

    // ---- page 8, camera (4800-5823)
    uint32_t cam_image_sensor_id;
    uint32_t cam_cleared_4804;
    INI_IMAGE_SETTINGS cam_image; // 4808-5387
    uint8_t reserved_5388[436];

    // ---- page 11, PTZ (5824-26323)
    uint32_t ptz_start_marker;
    INI_PTZ_PRESET ptz_preset[INI_PTZ_PRESETS];
    int32_t ptz_home_zoom;
    int32_t ptz_home_focus;
    int32_t ptz_home_iris;
    uint32_t ptz_end_marker;

    // ---- page 12, ETC (26324-36887)
    uint8_t etc_area_26324[336];
    uint8_t ETC_AUTOPARKINGSCHE[7][32]; // 24 hourly values per weekday row
    uint8_t etc_area_26884[32];
    uint8_t ETC_PANASG_GAMMA;
    uint8_t ETC_PANASG_IRISMODE;
    uint16_t ETC_PANASG_IRISLEVEL;
    uint8_t ETC_PANASG_LOWGAIN;
    uint8_t ETC_PANASG_MIDGAIN;
    uint8_t ETC_PANASG_HIGHGAIN;
    uint8_t ETC_PANASG_GAINSELECT;
    uint8_t ETC_PANASG_NoiseDensityFilter;
    uint8_t etc_area_26925[19];
    uint8_t ETC_CTECIR_Mode;
    uint8_t ETC_CTECIR_CameraMode;
    uint8_t ETC_CTECIR_CDSLevel;
    uint8_t ETC_CTECIR_CDSInterval;
    uint8_t ETC_CTECIR_ManualStrength[7][32];
    uint8_t etc_area_27172[232];
    INI_PVOSD ETC_PVOSD[4]; // ETC_PVOSD1 .. ETC_PVOSD4
    uint8_t ETC_MOTIONSCHE[7][32];
    uint8_t etc_area_28332[1040];
    uint8_t ETC_AutoPursuit_Sensitivity;
    uint8_t ETC_AutoPursuit_Height;
    uint8_t ETC_AutoPursuit_Zoom;
    uint8_t ETC_AutoPursuit_Size;
    uint8_t ETC_AutoPursuit_ResetTime;
    uint8_t ETC_AutoPursuit_Mode;
    uint8_t ETC_AutoPursuit_ResetPosition;
    uint8_t ETC_AutoPursuit_Display;
    uint8_t ETC_AutoPursuit_Enable;
    uint8_t ETC_AutoPursuit_Zoomlimit;
    uint8_t etc_area_29382[14];
    INI_MPEGTS ETC_MPEGTS[8]; // channel 0 .. 7
    uint8_t etc_area_29940[1816];
    uint8_t etc_values_31756[8];
    uint8_t etc_area_31764[5124];

    // ---- page 13, thermal (36888-37207)
    double NET_THERMAL_R;
    double NET_THERMAL_B;
    double NET_THERMAL_F;
    double NET_THERMAL_O;
    double NET_THERMAL_E;
    double NET_THERMAL_TWIN;
    double NET_THERMAL_TATM;
    double NET_THERMAL_P1;
    double NET_THERMAL_P2;
    uint8_t NET_THERMAL_RAD_ENABLE;
    uint8_t NET_THERMAL_TLINEAR_ENABLE;
    uint8_t reserved_36962[6];
    double NET_THERMAL_TAUWIN;
    double NET_THERMAL_TAUATM;
    double NET_THERMAL_TBKG;
    double NET_THERMAL_TREFL;
    double NET_THERMAL_GAMMAWIN;
    int32_t thermal_params[4];
    int32_t NET_THERMAL_TEMP_MAX; // written by the parameter API; its reading is the live hottest spot
    int32_t NET_THERMAL_TEMP_MIN; // likewise the coldest
    INI_TEMP_POINT NET_THERMAL_TEMP[10];
    uint16_t NET_THERMAL_CMOS_MV;
    uint16_t NET_THERMAL_MV;
    uint16_t NET_THERMAL_CMOS_MH;
    uint16_t NET_THERMAL_MH;
    uint8_t NET_THERMAL_DRU;
    uint8_t NET_THERMAL_DRL;
    uint8_t reserved_37102[2];
    int32_t NET_THERMAL_TMAX;
    int32_t NET_THERMAL_TMIN;
    double NET_THERMAL_OFFSET;
    uint8_t NET_THERMAL_EVENT_ON;
    uint8_t reserved_37121[7];
    double NET_THERMAL_DUAL_MAX_KELVIN;
    double NET_THERMAL_DUAL_MIN_KELVIN;
    double NET_THERMAL_ALARM_LOWER_RANGE;
    double NET_THERMAL_ALARM_UPPER_RANGE;
    uint8_t NET_THERMAL_ALARM_TIMEA;
    uint8_t NET_THERMAL_ALARM_TIMEB;
    uint8_t NET_THERMAL_MODET;
    uint8_t NET_THERMAL_COLORBAR;
    uint8_t NET_THERMAL_SINGLE_MODE;
    uint8_t NET_THERMAL_SYS_GAIN_MODE;
    uint8_t NET_THERMAL_EVENT_RELAY;
    uint8_t NET_THERMAL_FLICKERLESS;
    uint8_t NET_THERMAL_OSD_ON;
    uint8_t NET_THERMAL_DISPLAY_MODE_PRIMARY;
    uint8_t NET_THERMAL_DISPLAY_MODE_SECONDARY;
    uint8_t NET_THERMAL_WHITE_LED_BRIGHTNESS;
    uint8_t NET_THERMAL_ALARM_LED_ONOFF;
    uint8_t NET_THERMAL_REFERENCE_POINT;
    uint8_t NET_THERMAL_ALPHA_BLENDING;
    uint8_t reserved_37175[1];
    uint32_t NET_THERMAL_LDC_RATIO_THERMAL;
    uint32_t NET_THERMAL_LDC_RATIO_CMOS;
    uint8_t NET_THERMAL_CAM_FLIP;
    uint8_t NET_THERMAL_CAM_MIRROR;
    uint8_t NET_THERMAL_SPOT_HOT;
    uint8_t NET_THERMAL_SPOT_COLD;
    uint8_t NET_THERMAL_SPOT_CENTER;
    uint8_t reserved_37189[1];
    int16_t NET_THERMAL_CMOS_SCALEX;
    int16_t NET_THERMAL_CMOS_SCALEY;
    int16_t NET_THERMAL_THERMAL_SCALEX;
    int16_t NET_THERMAL_THERMAL_SCALEY;
    uint16_t NET_THERMAL_RAWDATA_FRAMERATE;
    uint16_t NET_THERMAL_IRAY_YUV_MODE;
    uint8_t NET_THERMAL_OVERLAY_TEST_MODE;
    uint8_t reserved_37203[5];
};

extern INIT_VAL gInitVal;    // the live record
extern INIT_VAL gDefaultVal; // factory defaults, completed for the model at start
extern INIT_VAL gSetupVal;   // working copy filled by the web parameter API

// Page boundaries (record offsets) by page number; size 0 for page 9 and unknown pages.
struct INI_PAGE_AREA
{
    uint32_t offset;
    uint32_t size;
};
INI_PAGE_AREA INI_PageArea(int page);

// Fills rec with the static factory defaults (before any model patch).
void INI_BuildStaticDefaults(INIT_VAL *rec);
// The 580-byte image-settings defaults of the visible sensor.
const uint8_t *INI_ImageSettingsDefaults();

// Clears the word at camera page + 4; when the page's image-sensor id differs from
// the model's (or force is 1) stores the model's id and copies the image-settings
// defaults into the page. camera_page points at record offset 4800.
void check_camera_id(uint8_t *camera_page, int force);

#define INI_CHECK_OFFSET(field, off) static_assert(offsetof(INIT_VAL, field) == (off), #field)
#include "initval_offsets.h"
static_assert(sizeof(INIT_VAL) == INIT_VAL_SIZE);
static_assert(alignof(INIT_VAL) == 8);
