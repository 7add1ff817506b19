// Lepton back-end (see lepton_device.h).
#include "lepton_device.h"

#include "cmdrun.h"
#include "devroot.h"
#include "etc/qx_etc.h"
#include "lepton_sdk.h"
#include "lepton_temperature.h"
#include "platform/sensors/lepton_cci.h"
#include "platform/sensors/sim_device.h"
#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_image.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{
constexpr const char *kRestartLog = "/config/lepton.log";
// Once the restart log holds this many bytes (1 MiB), the next restart truncates it instead of
// appending to it.
constexpr long kRestartLogLimit = 1048576;

// Serialises every LEP_* command between the capture thread and the open, reset and settings
// paths, so two commands never interleave on the command port.
std::mutex g_sdk; // every LEP_* call
LEP_CAMERA_PORT_DESC_T gLeptonCamDesc{};
// Init sets 0 only for the 80x60 core; frame_bytes treats any other value as the 160x120 core.
std::atomic<int> g_device_id{0};
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_opened{false};
int g_spi_fd = -1; // a descriptor of 0 is a valid one
// follow_settings compares against these so a command is sent only on a change; g_gain is kept at
// 0 whenever TLinear is off.
int g_tlinear = 0, g_gain = 0; // what the core was last set to (capture thread, open)
// capture_start moves 2 to 0, capture_stop moves 0 to 1, and the capture thread stores 2 as it
// ends; a restart waiting for the core also gives up when this leaves 0.
std::atomic<int> g_stop{2};    // 0 run, 1 stop requested, 2 stopped
std::atomic<uint32_t> g_time_stamp{0};
std::atomic<unsigned> g_frames{0};
pthread_t g_thread;
// Set only after pthread_create succeeds and cleared after the join, so capture_stop joins a
// thread at most once.
bool g_thread_joinable = false;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int frame_bytes()
{
    // Bytes of one frame of 16-bit pixels: 80 x 60 x 2 = 9600 for id 0, 160 x 120 x 2 = 38400
    // otherwise.
    return g_device_id.load() == 0 ? 80 * 60 * 2 : 160 * 120 * 2;
}

bool write_text(const char *device_path, const char *text)
{
    // False when the file does not open or fclose reports an error, which for buffered output is
    // also where a failed write shows.
    FILE *f = DEV_fopen(device_path, "w");
    if (!f)
        return false;
    std::fputs(text, f);
    return std::fclose(f) == 0;
}

// Gain and TLinear as open and a reset apply them: the gain setting while
// TLinear is on, else high gain.
void apply_gain_and_tlinear()
{
    int tlinear = thermal_get_initial_param_integer(THERMAL_PARAM_TLINEAR_ENABLE) ? 1 : 0;
    int gain = thermal_get_initial_param_integer(THERMAL_PARAM_SYS_GAIN_MODE) ? 1 : 0;
    // The gain is written before TLinear, and with TLinear off it is stored as 0 so the cache
    // matches what was sent.
    g_gain = tlinear ? gain : 0;
    SetSysGainMode(g_gain);
    SetTLinearEnableState(tlinear);
    g_tlinear = tlinear;
    LOG_INFO("Enter %s tlinear = %d  sys_gain=%d ", __func__, tlinear, g_gain);
}

void append_restart_log()
{
    std::string path = DEV_Path(kRestartLog);
    struct stat st;
    // An existing log of 1 MiB or more is reopened with "w", which empties it; a missing or
    // smaller file is appended to.
    const char *mode = (::stat(path.c_str(), &st) == 0 && st.st_size >= kRestartLogLimit) ? "w" : "a";
    FILE *f = std::fopen(path.c_str(), mode);
    if (!f)
        return;
    RTC_TIME t{};
    QX_ETC_RTC_GetTime(&t);
    // Century and year are printed as two two-digit fields that together form a four-digit year.
    std::fprintf(f, "\n\nData&Time ==> %02d%02d-%02d-%02d %02d:%02d:%02d\n", t.century, t.year, t.month, t.day, t.hour,
                 t.minute, t.second);
    std::fputs("Reset Lepton !!!!! \n", f);
    std::fclose(f);
}

void lepton_device_restart()
{
    LOG_WARN("about to  reset lepton !!!!! ");
    // The driver is told that synchronisation was lost before the core is pulsed through its reset
    // line.
    DRV_Write(g_spi_fd, nullptr, LEPSPI_SYNC_LOST);
    sleep_ms(10);
    lepton_device_reset_pulse();
    append_restart_log();
    // The core gets a second after the pulse before its command port is tried.
    sleep_ms(1000);
    int failures = 0;
    // Enabling radiometry doubles as the readiness probe: it returns 0 only when its get, set and
    // read-back all succeed.
    while (SetLeptonRadioEnable() != 0)
    {
        if (g_stop.load() != 0)
            return; // a stop request ends the wait for the core
        sleep_ms(1000);
        LOG_WARN("Need More Time...  wait!!!!!! ");
        // From the fifth failed attempt on, each further failure runs reboot, while the loop keeps
        // retrying every second.
        if (++failures >= 5)
            CMD_Run({"reboot"});
    }
    LOG_INFO("Begin to  Lepton Restart....  ");
    // Settings lost in the reset are applied in the same order as in lepton_device_open, then the
    // driver is told the reset is done.
    apply_gain_and_tlinear();
    SetFFCMode();
    SetGPIOVsyncPhaseDelay();
    SetLeptonGPIOMode();
    DRV_Write(g_spi_fd, nullptr, LEPSPI_RESET_DONE);
}

// The settings as they are now, applied when they differ from the core's.
void follow_settings()
{
    int tlinear = thermal_get_initial_param_integer(THERMAL_PARAM_TLINEAR_ENABLE) ? 1 : 0;
    // Turning TLinear off first sets high gain (0); the gain setting itself is followed only while
    // TLinear is on.
    if (tlinear != g_tlinear)
    {
        if (!tlinear)
        {
            g_gain = 0;
            SetSysGainMode(0);
        }
        SetTLinearEnableState(tlinear);
        g_tlinear = tlinear;
    }
    if (g_tlinear)
    {
        int gain = thermal_get_initial_param_integer(THERMAL_PARAM_SYS_GAIN_MODE) ? 1 : 0;
        if (gain != g_gain)
        {
            SetSysGainMode(gain);
            g_gain = gain;
        }
    }
}

void *lepton_capture_threadFunc(void *)
{
    pthread_setname_np(pthread_self(), "leptonCapture");
    // Computed once, so a device id changed while the thread runs does not change the expected
    // size.
    const int size = frame_bytes();
    while (g_stop.load() == 0)
    {
        uint8_t *raw = thermal_image_get_raw_buffer();
        // The frame store may have no raw buffer to give; the thread polls every 10 ms until it
        // does.
        if (!raw)
        {
            sleep_ms(10);
            continue;
        }
        // The result is either a byte count or one of the LEPSPI_* status codes handled below.
        long n = DRV_Read(g_spi_fd, raw, 0);
        if (n == LEPSPI_NOT_READY)
        {
            sleep_ms(1);
            continue;
        }
        if (n == LEPSPI_SYNC_LOST)
        {
            LOG_ERR(" Sync Failed !!!  Need to reset Lepton device. ( 0x%x )", unsigned(n));
            LOG_ERR("LeptonCap_GetFrame failed (%d) Need to Reset Lepton ", 255);
            // The published frame is withdrawn, and the core is reset only while the device counts
            // as open.
            thermal_image_set_frame_buf_id(-1);
            if (g_opened.load())
                lepton_device_restart();
            sleep_ms(1);
            continue;
        }
        // A read of any other length is dropped without conversion.
        if (n != size)
        {
            if (n < 0)
                sleep_ms(1); // a failing driver must not spin the processor
            continue;
        }
        uint64_t us = 0;
        // The 8 bytes right after the pixels are taken as the frame's stamp in microseconds.
        std::memcpy(&us, raw + size, sizeof us);
        lepton_device_set_time_stamp(us);

        LEP_SYS_FPA_TEMPERATURE_KELVIN_T fpa = 0;
        LEP_RESULT rc;
        {
            std::lock_guard lk(g_sdk);
            rc = LEP_GetSysFpaTemperatureKelvin(&gLeptonCamDesc, &fpa);
        }
        if (rc != LEP_OK)
        {
            LOG_ERR("LEP_GetSysFpaTemperatureKelvin read ERROR = (%d)", rc);
            // calc_P1P2 receives the core's FPA reading, or 0.0 when that read failed.
            calc_P1P2(0.0);
        }
        else
            calc_P1P2(double(fpa));
        // Setting changes are picked up once per frame, before this frame's unit is chosen from
        // g_gain.
        follow_settings();
        // The wide range (low gain) reaches beyond 655 K: its temperatures
        // are kept in kelvin x 10 so that they never wrap. Frames of the old
        // unit are withdrawn before the unit changes, so that no reader takes
        // a frame in a unit it was not converted in.
        const int unit = g_gain ? 10 : 100;
        if (unit != thermal_image_get_thermal_multiply_unit())
        {
            thermal_image_set_frame_buf_id(-1);
            thermal_image_set_thermal_multiply_unit(unit);
        }

        // Double buffering: the slot not published is written (1 when 0 is published, 0 when 1 or
        // none is), and it is published only if conversion returns 0.
        int slot = thermal_image_get_frame_buf_id() == 0 ? 1 : 0;
        if (thermal_image_convert_raw2temperature2yuv(reinterpret_cast<const int16_t *>(raw),
                                                      thermal_image_get_frame(slot), thermal_image_get_image(slot, 1),
                                                      thermal_image_get_image(slot, 0)) == 0)
        {
            thermal_image_set_frame_buf_id(slot);
            g_frames.fetch_add(1);
        }
        // A 1 ms pause after each frame keeps the loop from holding the processor between driver
        // reads.
        sleep_ms(1);
    }
    g_stop.store(2);
    return nullptr;
}
} // namespace

LEP_CAMERA_PORT_DESC_T *lepton_device_port_desc()
{
    return &gLeptonCamDesc;
}

int lepton_device_init(int width, int height)
{
    // Only 80 x 60 selects id 0; every other size selects id 2.
    g_device_id.store(width == 80 && height == 60 ? 0 : 2);
    // The module is removed first, its result ignored, so the insmod below loads it afresh.
    CMD_Run({"/sbin/rmmod", "lepton_spi"});
    if (CMD_Run({"/sbin/insmod", "/home/zvr/ko/lepton_spi.ko"}) != 0)
    {
        LOG_ERR("insmod lepton_spi.ko failed");
        return -1;
    }
    lepton_device_reset_pulse();
    sleep_ms(2000);
    // lepton_device_open returns -1 until this is set.
    g_initialised.store(true);
    return 0;
}

int lepton_device_open()
{
    LOG_INFO("Enter %s  lepton_init(%d), lepton_open(%d)", __func__, g_initialised.load() ? 1 : 0,
             g_opened.load() ? 1 : 0);
    if (!g_initialised.load())
        return -1;
    // An open device returns 1 without sending anything to the core.
    if (g_opened.load())
        return 1;
    LEP_RESULT rc;
    {
        std::lock_guard lk(g_sdk);
        rc = LEP_OpenPort(0, LEP_CCI_TWI, 100, &gLeptonCamDesc);
    }
    if (rc != LEP_OK)
    {
        LOG_ERR("LEPTON I2C OPEN ERROR = (%d)", rc);
        return -1;
    }
    // The radiometry table is built under the command mutex; if it fails, no settings are sent and
    // the open fails.
    int table;
    {
        std::lock_guard lk(g_sdk);
        table = lepton_temp_memory_init(1);
    }
    if (table != 0)
    {
        LOG_ERR("Lepton temperature table not built: no open");
        return -1;
    }
    // The result is not checked here; the settings follow in the same order as after a reset.
    SetLeptonRadioEnable();
    apply_gain_and_tlinear();
    SetFFCMode();
    SetGPIOVsyncPhaseDelay();
    SetLeptonGPIOMode();

    int id = g_device_id.load();
    int core_type;
    // The device id maps to the core type written to the driver: 0 for id 0, 1 for id 2; any other
    // id set through lepton_set_device_id fails the open.
    if (id == 0)
        core_type = 0;
    else if (id == 2)
        core_type = 1;
    else
    {
        LOG_ERR("Invalid Device ID(%d)", id);
        return -1;
    }
    // An SPI descriptor kept from an earlier open is reused.
    if (g_spi_fd < 0)
        g_spi_fd = DRV_Open(LEPSPI_DEVICE, O_RDWR);
    if (g_spi_fd < 0)
    {
        LOG_ERR("########  fd = 0x%x Lepton Device Open Error !!!!! ########", unsigned(g_spi_fd));
        // Returns 0, not -1: the command port is open but the picture driver is not.
        return 0;
    }
    // The core type travels in the size argument, with no buffer.
    DRV_Write(g_spi_fd, nullptr, size_t(core_type));
    // Up to 502 sync queries 10 ms apart, about five seconds, before giving up with 0.
    for (int i = 0; i < 502; ++i)
    {
        uint8_t query[8] = {};
        if (DRV_Write(g_spi_fd, query, LEPSPI_SYNC_QUERY) > 0)
        {
            LOG_INFO("Lepton frame synchronization................................... ");
            g_opened.store(true);
            // Affinity mask 2 places interrupt 35 on the second processor.
            write_text("/proc/irq/35/smp_affinity", "2");
            return 1;
        }
        sleep_ms(10);
    }
    LOG_ERR("Lepton frame sync fail");
    return 0;
}

int lepton_device_capture_start()
{
    LOG_INFO("Enter %s", __func__);
    if (!g_opened.load())
        return -1;
    int expected = 2;
    // Only a stopped thread (2) is started; a running one (0) returns 0 and a pending stop (1)
    // returns -1.
    if (!g_stop.compare_exchange_strong(expected, 0))
        return expected == 0 ? 0 : -1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        std::perror("Attribute creation failed");
        // Each failure puts the state back to 2 so a later start can retry.
        g_stop.store(2);
        return -1;
    }
    int rc = pthread_create(&g_thread, &attr, lepton_capture_threadFunc, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        LOG_ERR("could not create thread");
        g_stop.store(2);
        return -1;
    }
    g_thread_joinable = true;
    return 0;
}

int lepton_device_capture_stop()
{
    if (!g_opened.load())
        return 0;
    int expected = 0;
    // Only a running thread is asked to stop; when the state is already 2 the wait below ends at
    // once.
    g_stop.compare_exchange_strong(expected, 1);
    for (int i = 0; i < 1000 && g_stop.load() != 2; ++i)
        sleep_ms(10);
    if (g_stop.load() != 2)
        return -1;
    if (g_thread_joinable)
    {
        // Joined only after the thread has stored 2, just before it returns.
        pthread_join(g_thread, nullptr);
        g_thread_joinable = false;
    }
    LOG_INFO("Enter %s", __func__);
    return 0;
}

void lepton_device_close()
{
    if (g_spi_fd >= 0)
        DRV_Close(g_spi_fd);
    // The descriptor is reset to -1 and only a non-negative one is closed, so a second call does
    // not close it again.
    g_spi_fd = -1;
    g_opened.store(false);
}

void lepton_capture_close()
{
    std::lock_guard lk(g_sdk);
    // Closing the command port closes the shared I2C bus descriptor.
    LEP_ClosePort(&gLeptonCamDesc);
}

int lepton_device_raw2absolute100(int raw, int unit)
{
    // Only the low 16 bits of raw are looked up; in the wide-range unit the kelvin x 100 value is
    // divided by 10, e.g. 30015 becomes 3001.
    long v = lepton_temp_get_kelvin100(unsigned(raw) & 0xFFFF);
    if (unit == 10)
        v /= 10;
    return int(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

int lepton_device_reset_pulse()
{
    if (!write_text("/sys/class/gpio/export", "49") || !write_text("/sys/class/gpio/gpio49/direction", "out") ||
        !write_text("/sys/class/gpio/gpio49/value", "0"))
        return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (!write_text("/sys/class/gpio/gpio49/value", "1") || !write_text("/sys/class/gpio/unexport", "49"))
        return -1;
    return 0;
}

void lepton_set_device_id(int id)
{
    g_device_id.store(id);
}

int lepton_get_device_id()
{
    return g_device_id.load();
}

void lepton_device_set_time_stamp(uint64_t us)
{
    // Microseconds times 9/100 are ticks of a 90 kHz clock, e.g. 1,000,000 us gives 90,000; the
    // product is formed in 64 bits and then cut to 32, so the stamp wraps after about 13 hours.
    g_time_stamp.store(uint32_t(us * 9 / 100));
}

uint32_t lepton_device_get_time_stamp()
{
    return g_time_stamp.load();
}

unsigned lepton_device_frame_count()
{
    return g_frames.load();
}

// ---- settings of the core -----------------------------------------------------------

void SetSysGainMode(int mode)
{
    std::lock_guard lk(g_sdk);
    LEP_SYS_GAIN_MODE_E m = LEP_SYS_GAIN_MODE_HIGH;
    // The mode is read before and after the set only to log it; those reads are not checked.
    LEP_GetSysGainMode(&gLeptonCamDesc, &m);
    LOG_WARN("CURRENT LEP_SetSysGainMode = %d", int(m));
    // A nonzero mode selects low gain, zero selects high gain.
    LEP_RESULT rc = LEP_SetSysGainMode(&gLeptonCamDesc, mode ? LEP_SYS_GAIN_MODE_LOW : LEP_SYS_GAIN_MODE_HIGH);
    if (rc != LEP_OK)
        LOG_ERR("LEP_SetSysGainMode ERROR = (%d)", rc);
    LEP_GetSysGainMode(&gLeptonCamDesc, &m);
    LOG_WARN("CURRENT LEP_SetSysGainMode = %d", int(m));
}

void SetTLinearEnableState(int state)
{
    std::lock_guard lk(g_sdk);
    LEP_RAD_ENABLE_E s = LEP_RAD_DISABLE;
    LEP_GetRadTLinearEnableState(&gLeptonCamDesc, &s);
    LOG_WARN("CURRENT TLinear Enable State = %d", int(s));
    LEP_RESULT rc = LEP_SetRadTLinearEnableState(&gLeptonCamDesc, state ? LEP_RAD_ENABLE : LEP_RAD_DISABLE);
    if (rc != LEP_OK)
        LOG_ERR("LEP_SetRadTLinearEnableState ERROR = (%d)", rc);
    LEP_GetRadTLinearEnableState(&gLeptonCamDesc, &s);
    LOG_WARN("CURRENT TLinear Enable State = %d", int(s));
}

int SetLeptonRadioEnable()
{
    std::lock_guard lk(g_sdk);
    LEP_RAD_ENABLE_E s = LEP_RAD_DISABLE;
    LEP_RESULT a = LEP_GetRadEnableState(&gLeptonCamDesc, &s);
    LOG_WARN("CURRENT RAD STATUS = %d", int(s));
    LEP_RESULT b = LEP_SetRadEnableState(&gLeptonCamDesc, LEP_RAD_ENABLE);
    LEP_RESULT c = LEP_GetRadEnableState(&gLeptonCamDesc, &s);
    LOG_WARN("CURRENT RAD STATUS = %d", int(s));
    // 0 only when the read, the enable and the read-back all succeed, 255 otherwise;
    // lepton_device_restart polls on this.
    return (a == LEP_OK && b == LEP_OK && c == LEP_OK) ? 0 : 255;
}

void SetFFCMode()
{
    std::lock_guard lk(g_sdk);
    LEP_SYS_FFC_SHUTTER_MODE_OBJ_T obj{};
    LEP_RESULT rc = LEP_GetSysFfcShutterModeObj(&gLeptonCamDesc, &obj);
    LOG_INFO("LEP_GetSysFfcShutterModeObj = (%d %u %d) (%d %d %d)", int(obj.shutterMode), obj.desiredFfcPeriod,
             int(obj.tempLockoutState), int(obj.videoFreezeDuringFFC), int(obj.ffcDesired),
             int(obj.desiredFfcTempDelta));
    if (rc != LEP_OK)
    {
        // Without the object as the core holds it nothing is written back.
        LOG_ERR("LEP_GetSysFfcShutterModeObj ERROR = (%d)", rc);
        return;
    }
    // Read-modify-write: only the period changes, and every other field goes back as the core
    // reported it.
    obj.desiredFfcPeriod = 180000;
    rc = LEP_SetSysFfcShutterModeObj(&gLeptonCamDesc, obj);
    if (rc != LEP_OK)
        LOG_ERR("LEP_SetSysFfcShutterModeObj ERROR = (%d)", rc);
}

void SetGPIOVsyncPhaseDelay()
{
    std::lock_guard lk(g_sdk);
    LEP_RESULT rc = LEP_SetOemGpioVsyncPhaseDelay(&gLeptonCamDesc, LEP_OEM_VSYNC_DELAY_NONE);
    if (rc != LEP_OK)
        LOG_ERR("LEP_SetOemGpioVsyncPhaseDelay ERROR = (%d)", rc);
    LEP_OEM_VSYNC_DELAY_E d = LEP_OEM_VSYNC_DELAY_NONE;
    // The read-back only feeds the log; its result is not checked.
    LEP_GetOemGpioVsyncPhaseDelay(&gLeptonCamDesc, &d);
    LOG_WARN("CURRENT vsync_delay = %d", int(d));
}

int SetLeptonGPIOMode()
{
    std::lock_guard lk(g_sdk);
    LEP_OEM_GPIO_MODE_E m = LEP_OEM_GPIO_MODE_GPIO;
    LEP_GetOemGpioMode(&gLeptonCamDesc, &m);
    LOG_WARN("CURRENT GPIO Mode = %d", int(m));
    // Switches the pin to VSYNC mode; 1 on success, -1 when the set fails.
    LEP_RESULT rc = LEP_SetOemGpioMode(&gLeptonCamDesc, LEP_OEM_GPIO_MODE_VSYNC);
    if (rc != LEP_OK)
    {
        LOG_ERR("GPIO mode change failed = (%d)", rc);
        return -1;
    }
    LEP_GetOemGpioMode(&gLeptonCamDesc, &m);
    LOG_WARN("CURRENT GPIO Mode = %d", int(m));
    return 1;
}
