// The fields of the settings record that the event manager and the e-mail
// notifier read, by their offset in the record (the record's layout is fixed
// and checked where the record is defined).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The live settings record (gInitVal) as bytes.
unsigned char *EVT_SettingsRecord(void);

namespace evtcfg
{
constexpr size_t SYS_SYSTEMID = 8;  // char[16]
constexpr size_t SYS_LOGINSKIPENABLE = 124;
constexpr size_t SYS_LOGINSKIPPRIORITY = 125;
constexpr size_t SYS_LANGUAGE = 126;
constexpr size_t VID_USEDUAL = 394;
constexpr size_t VID_USETRIPLE1 = 455;
constexpr size_t VID_USETRIPLE2 = 456;
constexpr size_t NET_DDNSREGISTER = 656;
constexpr size_t NET_CURRENTIP = 664;     // u32, first octet in the top byte
constexpr size_t NET_CURRENTDOMAIN = 668; // char[64]
constexpr size_t SER_RELAYTYPE = 1803;
constexpr size_t EVT_LOCALLOSS = 2856;
constexpr size_t EVT_REMOTELOSS = 2857;
constexpr size_t EVT_LOCALMOTION = 2858;
constexpr size_t EVT_REMOTEMOTION = 2859;
constexpr size_t EVT_DISCONNECT = 2860;
constexpr size_t EVT_BEEPDURATION = 2861;
constexpr size_t EVT_RELAYDURATION_1 = 2862;
constexpr size_t EVT_RELAYDURATION_2 = 2863;
constexpr size_t EVT_POSTTIME = 2866;
constexpr size_t EVT_LOCALAUDIODETECTION = 2892;
constexpr size_t EVT_REMOTEAUDIODETECTION = 2893;
constexpr size_t EVT_LINECROSSING = 2896;
constexpr size_t EVT_INTRUSION = 2897;
constexpr size_t EVT_TAMPERING = 2898;
constexpr size_t EVT_EMAILSERVER = 2900; // char[64]
constexpr size_t EVT_EMAILID = 2964;     // char[64]
constexpr size_t EVT_EMAILPASS = 3028;   // char[64]
constexpr size_t EVT_EMAILDEST = 3092;   // char[64]
constexpr size_t EVT_EMAILVATTACH = 3156;
constexpr size_t EVT_EMAILAUTHENT = 3157;
constexpr size_t EVT_EMAILPORT = 3158; // u16
constexpr size_t EVT_REMOTESENSOR_1 = 3368; // 8 bytes, 3368 + i
constexpr size_t EVT_EMAILSENDER = 3412; // char[64]
constexpr size_t EVT_EMAILJPEGFRAME = 3545;
constexpr size_t EVT_EMAILSSL = 3547;
constexpr size_t EVT_EMAILJPEGINTERVAL = 3870;
constexpr size_t EVT_GDUPLOADVIDEO = 3874;
constexpr size_t EVT_GDJPEGFRAME = 3875;
constexpr size_t EVT_GDJPEGINTERVAL = 3876;
constexpr size_t DIS_SITEVIEW = 3931;
constexpr size_t DIS_DISCONNECTSCREEN = 3933;
constexpr size_t RECORD_SIZE = 37208;

inline uint8_t U8(size_t off)
{
    return EVT_SettingsRecord()[off];
}
inline uint16_t U16(size_t off)
{
    const unsigned char *p = EVT_SettingsRecord() + off;
    return (uint16_t)(p[0] | p[1] << 8);
}
inline uint32_t U32(size_t off)
{
    const unsigned char *p = EVT_SettingsRecord() + off;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
// A text field of n bytes; the copy stops at the terminator or at n bytes.
inline std::string Text(size_t off, size_t n)
{
    const char *p = reinterpret_cast<const char *>(EVT_SettingsRecord() + off);
    return std::string(p, strnlen(p, n));
}
} // namespace evtcfg
