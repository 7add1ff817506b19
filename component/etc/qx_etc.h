// Board support: watchdog, kernel modules, pin multiplexing, front LED, alarm
// output, factory-reset switch, MAC and serial number in the boot environment,
// firmware upgrade, board reset, physical-memory mappings, the real-time clock
// with the time-zone table, and the I2C port the clock chip sits on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- main callback -------------------------------------------------------------------

// (event, index, level). Board support raises event 11 (time changed) after every
// change of the system clock.
typedef void (*ETC_CALLBACK)(int32_t event, int32_t index, int32_t level);
constexpr int32_t ETC_EVENT_TIME_CHANGED = 11;

extern ETC_CALLBACK gpfnETCMainCallback;
void DummyETCMainCallback(int32_t event, int32_t index, int32_t level);

// ---- result codes ----------------------------------------------------------------------

constexpr int QX_ETC_ERR_I2C = 1;
constexpr int QX_ETC_ERR_GPIO = 2;
constexpr int QX_ETC_ERR_LED = 4;
constexpr int QX_ETC_ERR_RTC = 8;       // also "not initialised" of the clock functions
constexpr int QX_ETC_ERR_LED_OPEN = 32; // QX_ETC_INFO_Initialization without the LED device
constexpr int QX_ETC_ERR_NOT_INIT = 512;
constexpr int QX_ETC_ERR_ALREADY_INIT = 1024;
constexpr int QX_ETC_ERR_INVALID_TIME = 2048;
constexpr int QX_ETC_ERR_MODULE = 0x4000;
constexpr int QX_ETC_ERR_WDT = 0x8000;
constexpr int QX_ETC_ERR_FW_INVALID = 8192;

// ---- board support -----------------------------------------------------------------------

int QX_ETC_Initialization(ETC_CALLBACK callback);
int QX_ETC_Termination();
int QX_ETC_SetCallback(ETC_CALLBACK callback);
int QX_ETC_ResetCallback();
// Resets the board (QX_ETC_INFO_Reset) after the delay, on a thread of its own.
int QX_ETC_DelayedReset(int32_t seconds);

int QX_ETC_INFO_Initialization();
int QX_ETC_INFO_Termination();
// Tells the network that the device leaves (SysLeaveNetwork), then runs the
// reboot command.
int QX_ETC_INFO_Reset();
int QX_ETC_INFO_Front_LED(int32_t unused, int32_t mode);
int QX_ETC_INFO_Set_Alarm(int32_t unused, int32_t on);
int QX_ETC_INFO_Get_FactoryReset_Switch();
int QX_ETC_INFO_Set_MacAddress(const char *mac);
int QX_ETC_INFO_Get_SerialNumber(char *buffer, int32_t size);
int QX_ETC_INFO_Set_SerialNumber(const char *serial);
int QX_ETC_INFO_Get_Keypad();
int QX_ETC_INFO_Get_Sensor();
int QX_ETC_INFO_Get_Alarm();

int QX_ETC_GPIO_Initialization();
int QX_ETC_GPIO_Termination();
int QX_ETC_GPIO_write();
int QX_ETC_GPIO_read();

int QX_ETC_MODULE_Initialization();
// The loader decision for a given image-sensor id (QX_ETC_MODULE_Initialization
// passes the model's): imx307 (0x10001002) and none (0x10000000) load the SoC
// modules, any other sensor loads nothing.
int QX_ETC_MODULE_LoadForSensor(uint32_t sensor);

int QX_ETC_WDT_CheckBypass();
int QX_ETC_WDT_Initialization();
int QX_ETC_WDT_Termination();
int QX_ETC_WDT_Enable();
int QX_ETC_WDT_Disable();
int QX_ETC_WDT_ClearInterrupt();
constexpr uint32_t QX_ETC_WDT_LOAD = 0x12050000;
constexpr uint32_t QX_ETC_WDT_CONTROL = 0x12050008;
constexpr uint32_t QX_ETC_WDT_INTCLR = 0x1205000C;

void *memmap(uint32_t phy_addr, uint32_t size);
int memunmap(void *addr);

// Firmware upgrade. The uploaded image (/data/upload/upgrade.img) is the
// file-system image followed by its signature and a 16-byte trailer:
//   image bytes | signature (DER, n bytes) | "QXFWSIG1" | n (u32 big-endian) | 0 (u32)
// The signature is SHA-256 with the key pair whose public key (PEM) the build
// names (IPCAM_FW_PUBLIC_KEY, a device path). Nothing from an image runs before
// its signature is verified; one upgrade runs at a time.
int QX_ETC_FW_UPGRADE_ValidateImage();
int QX_ETC_FW_UPGRADE_Start();
// 0 when the file carries a valid signature by the given public key (PEM file,
// host path); payload_len receives the length of the signed image. -1 otherwise.
int QX_ETC_FW_VerifySignature(const char *image_path, const char *pubkey_path, uint64_t *payload_len);
const char *QX_ETC_FW_PublicKeyPath(); // device path

int QX_ETC_MEM_MmzAlloc(uint64_t *phy_addr, void **vir_addr, uint32_t size);
int QX_ETC_MEM_MmzFree(uint64_t phy_addr, void *vir_addr);

// ---- real-time clock and time zones ------------------------------------------------------

struct RTC_TIME
{
    uint8_t second;
    uint8_t minute;
    uint8_t hour;
    uint8_t weekday; // 0 = Sunday
    uint8_t day;     // 1-31
    uint8_t month;   // 0-11
    uint8_t year;    // year modulo 100
    uint8_t century;
};
static_assert(sizeof(RTC_TIME) == 8);

struct TIMEZONE_ENTRY
{
    char name[64];
    int32_t offset;    // seconds east of UTC
    int32_t supported; // daylight saving supported (0 or 1)
    int32_t rule;      // daylight-saving rule 1-15; 0 and -1 none
    char tz[64];       // POSIX time-zone text without rules
};
static_assert(sizeof(TIMEZONE_ENTRY) == 140);

constexpr int QX_ETC_TIMEZONE_COUNT = 83;
extern const TIMEZONE_ENTRY sTimeZone[QX_ETC_TIMEZONE_COUNT];

// Packed words: time = second | minute << 8 | hour << 16 (| weekday << 24, UTC form);
// date = day | month (0-11) << 8 | year % 100 << 16 | century << 24.
int QX_ETC_RTC_Initialization(int32_t zone, int32_t dst_enabled);
int QX_ETC_RTC_Termination();
int QX_ETC_RTC_Reset();
int QX_ETC_RTC_SetRTCTime();
int QX_ETC_RTC_SetTime(uint32_t time, uint32_t date, int32_t zone, int32_t dst_enabled);
int QX_ETC_RTC_SetTimeUTC(uint32_t time, uint32_t date);
int QX_ETC_RTC_SetNTPTime(uint32_t utc_seconds);
int QX_ETC_RTC_ChangeTimeZone(int32_t zone, int32_t dst_enabled);
int QX_ETC_RTC_CheckDST();
int QX_ETC_RTC_TimezoneDiff();
// The device's UTC time: the system clock (local time) less the zone's offset.
time_t QX_ETC_RTC_UtcNow();
int QX_ETC_RTC_GetTime(RTC_TIME *out);
int QX_ETC_RTC_GetTimeReal(RTC_TIME *out);
int QX_ETC_RTC_DSTInForce(); // 1 while the system clock carries the daylight-saving hour

// The daylight-saving rule engine. t is a time value broken down without a zone
// shift: local standard time (daylight_form 0) or local time already shifted by
// the daylight-saving hour (daylight_form 1). Answers 1 when daylight saving applies.
int QX_ETC_RTC_RuleSays(time_t t, int32_t rule, int daylight_form);

// ---- I2C port -------------------------------------------------------------------------------

int QX_ETC_I2C_Initialization();
int QX_ETC_I2C_Termination();
int QX_ETC_I2C_Open(int32_t bus);
int QX_ETC_I2C_Close(int32_t bus);
int QX_ETC_I2C_WriteByte(int32_t bus, uint8_t addr, uint8_t reg, uint8_t value);
int QX_ETC_I2C_ReadByte(int32_t bus, uint8_t addr, uint8_t reg, uint8_t *value);
// Reads len consecutive registers in one combined transfer (register write, then
// one read of len bytes), so that a chip latches them together. 2 or -1.
int QX_ETC_I2C_ReadBlock(int32_t bus, uint8_t addr, uint8_t reg, uint8_t *buf, uint16_t len);
// Writes len consecutive registers in one transfer. 1 or -1.
int QX_ETC_I2C_WriteBlock(int32_t bus, uint8_t addr, uint8_t reg, const uint8_t *buf, uint16_t len);
