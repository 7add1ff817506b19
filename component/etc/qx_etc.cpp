// Board support: initialisation, watchdog, physical-memory mappings, pin
// multiplexing, kernel modules, front LED, alarm output, factory-reset switch,
// MAC and serial number, board reset and media memory.
#include "qx_etc.h"

#include "board_sim.h"
#include "cmdrun.h"
#include "devroot.h"
#include "qx_etc_internal.h"
#include "qx_log.h"
#include "system_state.h" // SysLeaveNetwork

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model_property.h"

// The SoC system library's media-memory calls; referenced weakly so that board
// support also links into programs without the media platform.
int32_t HI_MPI_SYS_MmzAlloc(uint64_t *phys, void **virt, const char *mmb, const char *zone, uint32_t len)
    __attribute__((weak));
int32_t HI_MPI_SYS_MmzFree(uint64_t phys, void *virt) __attribute__((weak));

namespace
{
// Never null once stored: the setters replace a null callback with the dummy, so events always
// have a target.
std::atomic<ETC_CALLBACK> g_callback{DummyETCMainCallback};
std::mutex g_init_lock;
// Set under g_init_lock; guards against a second initialisation and a termination without one.
int16_t g_initialised = 0;

// ---- POSIX timers whose expiry runs a function on a new thread ----------------------

struct OneShot
{
    timer_t id;
    void (*fn)();
};

// The timer and its node are freed before fn runs, so fn may reboot or never return without
// leaking them.
void one_shot_expired(union sigval sv)
{
    auto *shot = static_cast<OneShot *>(sv.sival_ptr);
    void (*fn)() = shot->fn;
    timer_delete(shot->id);
    delete shot;
    fn();
}

// Arms a one-shot CLOCK_MONOTONIC timer that runs fn once after the delay.
int arm_one_shot(long seconds, void (*fn)())
{
    // The node belongs to the timer from here until the expiry handler deletes it, or is deleted
    // here on failure.
    auto *shot = new OneShot{};
    shot->fn = fn;
    struct sigevent sev = {};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = one_shot_expired;
    sev.sigev_value.sival_ptr = shot;
    if (timer_create(CLOCK_MONOTONIC, &sev, &shot->id) != 0)
    {
        delete shot;
        return -1;
    }
    struct itimerspec its = {};
    // Negative delays are treated like zero and fire at once.
    its.it_value.tv_sec = seconds > 0 ? seconds : 0;
    its.it_value.tv_nsec = seconds > 0 ? 0 : 1; // zero would disarm: fire at once instead
    int rc = timer_settime(shot->id, 0, &its, nullptr);
    if (rc != 0)
    {
        timer_delete(shot->id);
        delete shot;
    }
    return rc;
}

// ---- physical memory ---------------------------------------------------------------------

struct TMMAPNode
{
    // Page-aligned physical start of the mapping.
    uint32_t base;
    // The virtual address of base, as returned by mmap.
    void *mapped;
    // Whole pages mapped, a multiple of 4096.
    uint32_t length;
    // memmap calls still using this mapping; it is unmapped when this reaches zero.
    int32_t refs;
    TMMAPNode *next;
};
// Singly linked list of live mappings, new ones added at the tail; guarded by g_map_lock.
TMMAPNode *pTMMAPNode = nullptr;
// /dev/mem stays open while any mapping exists and is closed with the last one.
int g_mem_fd = -1;
std::mutex g_map_lock;

// ---- watchdog ------------------------------------------------------------------------------

std::mutex g_wdt_lock;
// The three register pointers are set together by QX_ETC_WDT_Initialization and nulled by its
// termination; every access holds g_wdt_lock.
volatile uint32_t *g_wdt_load = nullptr;
volatile uint32_t *g_wdt_control = nullptr;
volatile uint32_t *g_wdt_intclr = nullptr;
timer_t g_wdt_timer;
bool g_wdt_timer_armed = false;

// Runs on a timer thread once a second and reloads the watchdog counter.
void wdt_tick(union sigval) { QX_ETC_WDT_ClearInterrupt(); }

int start_wdt_timer()
{
    struct sigevent sev = {};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = wdt_tick;
    if (timer_create(CLOCK_MONOTONIC, &sev, &g_wdt_timer) != 0)
        return -1;
    struct itimerspec its = {};
    // A zero it_value would disarm the timer, so one nanosecond makes the first clear immediate.
    its.it_value.tv_nsec = 1; // first clear at once
    its.it_interval.tv_sec = 1;
    if (timer_settime(g_wdt_timer, 0, &its, nullptr) != 0)
    {
        timer_delete(g_wdt_timer);
        return -1;
    }
    g_wdt_timer_armed = true;
    return 0;
}

// ---- LED and GPIO ----------------------------------------------------------------------------

std::mutex g_led_lock;
int g_led_fd = -1;
std::mutex g_alarm_lock; // alarm-output writes come from several threads

// First line of a command's output, without its line end.
std::string first_line(const std::string &out)
{
    // Without a line end the whole text is returned.
    return out.substr(0, out.find_first_of("\r\n"));
}

int write_text(const char *device_path, const char *mode, const char *text)
{
    // Opens the file once, writes the text and closes it; sysfs GPIO files take the value on that
    // write.
    FILE *f = DEV_fopen(device_path, mode);
    if (!f)
    {
        std::printf("Cannot open %s.\n", device_path);
        return -1;
    }
    std::fputs(text, f);
    std::fclose(f);
    return 0;
}

bool valid_mac_text(const char *mac)
{
    // Only the first 17 characters are checked; "aa:bb:cc:dd:ee:ff" passes, and anything after it
    // is not looked at.
    if (std::strlen(mac) < 17)
        return false;
    for (int i = 0; i < 17; ++i)
    {
        char c = mac[i];
        // Positions 2, 5, 8, 11 and 14 must be ':'; all others hex digits in either case.
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}
} // namespace

void DummyETCMainCallback(int32_t, int32_t, int32_t) {}

void ETC_RaiseEvent(int32_t event)
{
    // Loaded once, so a callback swapped by another thread meanwhile is not half-read.
    ETC_CALLBACK cb = g_callback.load();
    if (cb)
        cb(event, 0, 0);
}

// ---- initialisation -----------------------------------------------------------------------

int QX_ETC_Initialization(ETC_CALLBACK callback)
{
    std::lock_guard lk(g_init_lock);
    // A second call changes nothing and returns an error code instead of a bit set.
    if (g_initialised)
    {
        LOG_ERR("QX_ETC_Initialization :: already Init");
        return QX_ETC_ERR_ALREADY_INIT;
    }
    BRD_PrepareBoard();
    g_callback.store(callback ? callback : DummyETCMainCallback);
    // Collects one error bit per failed part; the other parts are still set up, and 0 means all
    // succeeded.
    int bits = 0;
    // When the boot environment sets NoWDT to 1, the watchdog is neither mapped nor enabled.
    if (QX_ETC_WDT_CheckBypass() != 1)
    {
        if (QX_ETC_WDT_Initialization() < 0)
        {
            LOG_ERR("QX_ETC_Initialization :: Watchdog Init Error");
            bits |= QX_ETC_ERR_WDT;
        }
        else
        {
            // The clearing timer starts only after the watchdog is enabled and its registers are
            // mapped.
            QX_ETC_WDT_Enable();
            if (start_wdt_timer() != 0)
                LOG_ERR("QX_ETC_Initialization :: watchdog timer error (%s)", std::strerror(errno));
        }
    }
    if (QX_ETC_MODULE_Initialization() < 0)
    {
        LOG_ERR("QX_ETC_Initialization :: Module Init Error");
        bits |= QX_ETC_ERR_MODULE;
    }
    if (QX_ETC_GPIO_Initialization() < 0)
    {
        LOG_ERR("QX_ETC_Initialization :: Gpio Init Error");
        bits |= QX_ETC_ERR_GPIO;
    }
    if (QX_ETC_I2C_Initialization() != 0)
    {
        LOG_ERR("QX_ETC_Initialization :: I2C Init Error");
        bits |= QX_ETC_ERR_I2C;
    }
    if (QX_ETC_RTC_Initialization(0, 0) != 0)
    {
        LOG_ERR("QX_ETC_Initialization :: RTC Init Error");
        bits |= QX_ETC_ERR_RTC;
    }
    if (QX_ETC_INFO_Initialization() != 0)
    {
        LOG_ERR("QX_ETC_Initialization :: PLD Init Error");
        // A front-LED setup failure is reported with the LED bit.
        bits |= QX_ETC_ERR_LED;
    }
    // Set even when parts failed, so Termination can still undo the parts that did start.
    g_initialised = 1;
    return bits;
}

int QX_ETC_Termination()
{
    std::lock_guard lk(g_init_lock);
    if (!g_initialised)
    {
        LOG_ERR("QX_ETC_Termination :: No Init");
        return QX_ETC_ERR_NOT_INIT;
    }
    // The callback goes back to the dummy first, so no event reaches the caller while parts shut
    // down.
    g_callback.store(DummyETCMainCallback);
    if (QX_ETC_RTC_Termination() != 0)
        LOG_ERR("QX_ETC_Termination :: RTC Term Error");
    if (QX_ETC_INFO_Termination() != 0)
        LOG_ERR("QX_ETC_Termination :: PLD Term Error");
    if (QX_ETC_GPIO_Termination() != 0)
        LOG_ERR("QX_ETC_Termination :: Gpio Term Error");
    // The clearing timer is deleted before the registers are unmapped; a tick still running then
    // finds intclr null and returns -1.
    if (g_wdt_timer_armed)
    {
        timer_delete(g_wdt_timer);
        g_wdt_timer_armed = false;
    }
    QX_ETC_WDT_Termination();
    g_initialised = 0;
    return 0;
}

int QX_ETC_SetCallback(ETC_CALLBACK callback)
{
    g_callback.store(callback ? callback : DummyETCMainCallback);
    return 0;
}

int QX_ETC_ResetCallback()
{
    g_callback.store(DummyETCMainCallback);
    return 0;
}

// ---- reset -----------------------------------------------------------------------------------

int QX_ETC_INFO_Reset()
{
    // Every planned reset (a reboot, the reset after a change of the network
    // settings, a production write, a firmware update) first tells the
    // network that the device goes.
    SysLeaveNetwork();
    LOG_INFO("Reset the board");
    // Returns the exit status of the reboot command.
    return CMD_Run({"/sbin/reboot"});
}

int QX_ETC_DelayedReset(int32_t seconds)
{
    // Returns timer_create's or timer_settime's failure, or 0 once armed; the reset then runs on
    // the timer's own thread.
    return arm_one_shot(seconds, [] { QX_ETC_INFO_Reset(); });
}

// ---- physical memory -----------------------------------------------------------------------

void *memmap(uint32_t phy_addr, uint32_t size)
{
    if (size == 0)
    {
        LOG_ERR("memmap():size can't be zero!");
        return nullptr;
    }
    std::lock_guard lk(g_map_lock);
    // Computed in 64 bits so a range near the top of the 32-bit space cannot wrap.
    uint64_t end = static_cast<uint64_t>(phy_addr) + size;
    // A request wholly inside an existing mapping reuses it and adds a reference instead of
    // mapping again.
    for (TMMAPNode *n = pTMMAPNode; n; n = n->next)
        if (phy_addr >= n->base && end <= static_cast<uint64_t>(n->base) + n->length)
        {
            ++n->refs;
            return static_cast<char *>(n->mapped) + (phy_addr - n->base);
        }
    if (g_mem_fd < 0)
    {
        g_mem_fd = DEV_open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
        if (g_mem_fd < 0)
        {
            LOG_ERR("memmap():open %s error!", "/dev/mem");
            return nullptr;
        }
    }
    // Length covers from the page start through the last byte, rounded up to whole pages: phy_addr
    // 0x12080FF0 with size 32 gives (32 + 0xFF0 - 1) & ~0xFFF = 0x1000, plus 0x1000, two pages
    // from 0x12080000.
    uint32_t base = phy_addr & ~0xFFFu;
    uint64_t length = ((static_cast<uint64_t>(size) + (phy_addr & 0xFFFu) - 1) & ~0xFFFull) + 0x1000;
    if (length > 0xFFFFFFFFull)
        return nullptr;
    void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, g_mem_fd, static_cast<off_t>(base));
    if (p == MAP_FAILED)
    {
        LOG_ERR("memmap():mmap @ 0x%x error!", base);
        return nullptr;
    }
    auto *node = new (std::nothrow) TMMAPNode{base, p, static_cast<uint32_t>(length), 1, nullptr};
    if (!node)
    {
        LOG_ERR("memmap():malloc new node failed!");
        ::munmap(p, length);
        return nullptr;
    }
    TMMAPNode **tail = &pTMMAPNode;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    // The caller gets the exact address asked for, offset into the first page, and must pass an
    // address inside this mapping to memunmap.
    return static_cast<char *>(p) + (phy_addr & 0xFFFu);
}

int memunmap(void *addr)
{
    std::lock_guard lk(g_map_lock);
    auto a = reinterpret_cast<uintptr_t>(addr);
    // Any address inside a mapping finds it, so a pointer from a reused mapping releases the
    // shared node.
    for (TMMAPNode **link = &pTMMAPNode; *link; link = &(*link)->next)
    {
        TMMAPNode *n = *link;
        auto start = reinterpret_cast<uintptr_t>(n->mapped);
        if (a < start || a >= start + n->length)
            continue;
        if (--n->refs <= 0)
        {
            LOG_INFO("memunmap(): map node will be remove!");
            *link = n->next;
            if (::munmap(n->mapped, n->length) != 0)
                LOG_ERR("memunmap(): munmap failed!");
            delete n;
            if (!pTMMAPNode && g_mem_fd >= 0)
            {
                ::close(g_mem_fd); // opened again with the next mapping
                g_mem_fd = -1;
            }
        }
        // Returns 0 for a found address whether or not the mapping was removed.
        return 0;
    }
    LOG_ERR("memunmap(): address have not been mmaped!");
    return -1;
}

// ---- watchdog ---------------------------------------------------------------------------------

int QX_ETC_WDT_CheckBypass()
{
    std::string out;
    // If the tool fails the variable counts as unset, and the watchdog is used.
    if (CMD_Run({"fw_printenv", "-n", "NoWDT"}, &out) != 0)
        return 0;
    std::string line = first_line(out).substr(0, 255);
    return !line.empty() && line[0] == '1' ? 1 : 0;
}

int QX_ETC_WDT_Initialization()
{
    std::lock_guard lk(g_wdt_lock);
    auto *load = static_cast<volatile uint32_t *>(memmap(QX_ETC_WDT_LOAD, 32));
    auto *control = static_cast<volatile uint32_t *>(memmap(QX_ETC_WDT_CONTROL, 32));
    auto *intclr = static_cast<volatile uint32_t *>(memmap(QX_ETC_WDT_INTCLR, 32));
    if (!load || !control || !intclr)
    {
        // On a partial failure the mappings already made are released, so no reference is left
        // behind.
        for (auto *p : {load, control, intclr})
            if (p)
                memunmap(const_cast<uint32_t *>(p));
        return -1;
    }
    // The globals are only set when all three registers mapped, so each is null or valid together.
    g_wdt_load = load;
    g_wdt_control = control;
    g_wdt_intclr = intclr;
    *g_wdt_load = 0x800000;
    return 0;
}

int QX_ETC_WDT_Termination()
{
    std::lock_guard lk(g_wdt_lock);
    for (volatile uint32_t **p : {&g_wdt_load, &g_wdt_control, &g_wdt_intclr})
        if (*p)
        {
            memunmap(const_cast<uint32_t *>(*p));
            *p = nullptr;
        }
    return 0;
}

int QX_ETC_WDT_Enable()
{
    std::lock_guard lk(g_wdt_lock);
    if (!g_wdt_control)
        return -1;
    *g_wdt_control = 3; // interrupt and reset enabled
    return 0;
}

int QX_ETC_WDT_Disable()
{
    std::lock_guard lk(g_wdt_lock);
    if (!g_wdt_control)
        return -1;
    *g_wdt_control = 0;
    return 0;
}

int QX_ETC_WDT_ClearInterrupt()
{
    std::lock_guard lk(g_wdt_lock);
    if (!g_wdt_intclr)
        return -1;
    *g_wdt_intclr = 0; // reloads the counter
    return 0;
}

// ---- pin multiplexing, GPIO, modules -------------------------------------------------------

int QX_ETC_GPIO_Initialization()
{
    // Results of these three register writes are not checked; the two-second sleep follows them
    // unconditionally.
    CMD_Run({"/bin/himm", "0x112F0008", "0x0"});
    CMD_Run({"/bin/himm", "0x112F0064", "0x1"});
    CMD_Run({"/bin/himm", "0x10FF0044", "0x601"});
    ::sleep(2);
    return 0;
}

int QX_ETC_GPIO_Termination() { return 0; }
int QX_ETC_GPIO_write() { return 0; }
int QX_ETC_GPIO_read() { return 0; }

int QX_ETC_MODULE_LoadForSensor(uint32_t sensor)
{
    // Other sensor values load nothing and return 0.
    if (sensor != 0x10001002u && sensor != 0x10000000u)
        return 0;
    // A fixed command line: the loader expects to run in its own folder.
    int rc = CMD_Run({"/bin/sh", "-c",
                      "cd /home/hisilicon/ko && /home/hisilicon/ko/load3516av300 -a -sensor0 imx307 -osmem 128 "
                      "-total 1024 -offline"});
    if (rc != 0)
    {
        LOG_ERR("module init fail");
        return -1;
    }
    return 0;
}

int QX_ETC_MODULE_Initialization()
{
    // The sensor type comes from the model properties.
    return QX_ETC_MODULE_LoadForSensor(static_cast<uint32_t>(get_model_image_sensor()));
}

// ---- front LED -------------------------------------------------------------------------------

int QX_ETC_INFO_Initialization()
{
    // The insmod result is not checked; success depends only on opening the device afterwards.
    CMD_Run({"/sbin/insmod", "/home/zvr/ko/pwm4wLED.ko"});
    {
        std::lock_guard lk(g_led_lock);
        // A device opened earlier is kept rather than opened twice.
        if (g_led_fd < 0)
            g_led_fd = DEV_open("/dev/pwm4wLED", O_RDWR | O_CLOEXEC);
        if (g_led_fd < 0)
        {
            LOG_ERR("pwm4wLED open error");
            return QX_ETC_ERR_LED_OPEN;
        }
    }
    // The LED is set to mode 5 once the device is open.
    QX_ETC_INFO_Front_LED(0, 5);
    return 0;
}

int QX_ETC_INFO_Termination()
{
    std::lock_guard lk(g_led_lock);
    if (g_led_fd >= 0)
        ::close(g_led_fd);
    // Later LED calls get -1 as the device handle after this.
    g_led_fd = -1;
    return 0;
}

int QX_ETC_INFO_Front_LED(int32_t, int32_t mode)
{
    std::lock_guard lk(g_led_lock);
    // The driver is written only when the read call returns nonzero for this mode; the first
    // argument is ignored.
    if (BRD_LED_DriverRead(g_led_fd, mode) != 0)
        BRD_LED_DriverWrite(g_led_fd, mode);
    return 0;
}

// ---- alarm output and factory-reset switch ---------------------------------------------------

int QX_ETC_INFO_Set_Alarm(int32_t, int32_t on)
{
    // The pin is exported for each write and unexported afterwards, so it is held only for the
    // duration of the call.
    constexpr int kPin = 72;
    char path[64];
    std::lock_guard lk(g_alarm_lock);
    if (write_text("/sys/class/gpio/export", "w", "72") != 0)
        return QX_ETC_ERR_GPIO;
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", kPin);
    // "rb+" opens the existing sysfs file for writing without truncating it.
    if (write_text(path, "rb+", "out") != 0)
        return QX_ETC_ERR_GPIO;
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", kPin);
    if (write_text(path, "rb+", on ? "1" : "0") != 0)
        return QX_ETC_ERR_GPIO;
    if (write_text("/sys/class/gpio/unexport", "w", "72") != 0)
        return QX_ETC_ERR_GPIO;
    return 0;
}

int QX_ETC_INFO_Get_FactoryReset_Switch()
{
    constexpr int kPin = 48;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", kPin);
    struct stat st;
    // The value file exists only for an exported pin; when missing, the pin is exported and set as
    // input first.
    if (::stat(DEV_Path(path).c_str(), &st) != 0)
    {
        char dir[64];
        std::snprintf(dir, sizeof dir, "/sys/class/gpio/gpio%d/direction", kPin);
        if (write_text("/sys/class/gpio/export", "w", "48") != 0 || write_text(dir, "rb+", "in") != 0)
            return -1;
    }
    FILE *f = DEV_fopen(path, "r");
    if (!f)
    {
        std::perror("fopen error");
        std::printf("Cannot open %s.\n", path);
        return -1;
    }
    char buf[10] = {};
    size_t n = std::fread(buf, 1, 9, f);
    std::fclose(f);
    if (n == 0)
        return -1;
    // The first character as a digit: "1\n" gives 1, "0\n" gives 0.
    return buf[0] - '0';
}

// ---- MAC address and serial number --------------------------------------------------------

int QX_ETC_INFO_Set_MacAddress(const char *mac)
{
    // A null MAC, or a failed read of the current value, returns 0 without changing anything.
    if (!mac)
        return 0;
    std::string old;
    if (CMD_Run({"/bin/fw_printenv", "-n", "ethaddr"}, &old) < 0)
        return 0;
    if (!valid_mac_text(mac))
    {
        LOG_ERR("Mac update refused: not a MAC address");
        return -1;
    }
    // Only the 17 checked characters are stored; a longer text is cut there.
    std::string value(mac, 17);
    // The variable is first set with no value, which clears it, before the new value is written.
    CMD_Run({"/bin/fw_setenv", "ethaddr"});
    LOG_INFO("Mac update %s -> %s", first_line(old).substr(0, 255).c_str(), value.c_str());
    return CMD_Run({"/bin/fw_setenv", "ethaddr", value});
}

int QX_ETC_INFO_Get_SerialNumber(char *buffer, int32_t size)
{
    // The buffer must hold more than 16 bytes.
    if (!buffer || size <= 16)
        return -1;
    std::string out;
    if (CMD_Run({"/bin/fw_printenv", "-n", "serial"}, &out) < 0)
        return -1;
    std::string line = first_line(out); // without the tool's line end
    // At most 16 characters, and at most size - 2: size 17 keeps 15 characters, size 32 keeps 16,
    // each followed by a terminator.
    line = line.substr(0, std::min<size_t>(static_cast<size_t>(size) - 2, 16));
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    return 0;
}

int QX_ETC_INFO_Set_SerialNumber(const char *serial)
{
    if (!serial)
        return -1;
    // Control characters are refused; all other bytes, UTF-8 included, are stored as given.
    for (const char *p = serial; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
        {
            LOG_ERR("Serial update refused: control character");
            return -1;
        }
    LOG_INFO("Serial update %s ", serial);
    // Cleared first, then written, as with the MAC address.
    CMD_Run({"/bin/fw_setenv", "serial"});
    return CMD_Run({"/bin/fw_setenv", "serial", serial});
}

int QX_ETC_INFO_Get_Keypad() { return 255; }
int QX_ETC_INFO_Get_Sensor() { return 0; }
int QX_ETC_INFO_Get_Alarm() { return 0; }

// ---- media memory -----------------------------------------------------------------------------

int QX_ETC_MEM_MmzAlloc(uint64_t *phy_addr, void **vir_addr, uint32_t size)
{
    // The allocation functions are weak references, so a program linked without the media platform
    // gets -1 here instead of a call through null.
    if (!phy_addr || !vir_addr || !HI_MPI_SYS_MmzAlloc)
        return -1;
    // Null MMB and zone names leave the choice of area to the library.
    return HI_MPI_SYS_MmzAlloc(phy_addr, vir_addr, nullptr, nullptr, size) == 0 ? 0 : -1;
}

int QX_ETC_MEM_MmzFree(uint64_t phy_addr, void *vir_addr)
{
    if (!HI_MPI_SYS_MmzFree)
        return -1;
    return HI_MPI_SYS_MmzFree(phy_addr, vir_addr);
}
