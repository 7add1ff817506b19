// Driver calls and simulated character devices (see sim_device.h).
#include "sim_device.h"

#include "cmdrun.h"
#include "devroot.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#ifdef IPCAM_DEVICE_BUILD

// In a device build each call is the plain system call on the real device file; opening adds
// O_CLOEXEC so descriptors do not pass into programs the process runs.
int DRV_Open(const char *device_path, int flags) { return ::open(device_path, flags | O_CLOEXEC); }
long DRV_Read(int fd, void *buf, size_t len) { return ::read(fd, buf, len); }
long DRV_Write(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
int DRV_Ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int DRV_Close(int fd) { return ::close(fd); }
void *DRV_Mmap(size_t len, int prot, int flags, int fd, long offset) { return ::mmap(nullptr, len, prot, flags, fd, offset); }
int DRV_Munmap(void *addr, size_t len) { return ::munmap(addr, len); }
// No simulated device can be attached in a device build, so attaching always fails; the module
// table and the command emulations do nothing here.
int SIMDEV_Attach(const char *, std::shared_ptr<SimDevice>) { return -1; }
void SIMDEV_Detach(const char *) {}
void SIMDEV_SetModule(const std::string &, std::function<int()>, std::function<int()>) {}
void SIMDEV_InstallModuleCommands() {}

#else

namespace
{
struct Module
{
    std::function<int()> load, unload;
};

std::mutex g_lock; // the tables below; never held while a device runs
std::map<std::string, std::shared_ptr<SimDevice>> g_attached; // by device path
// A descriptor with an entry here belongs to a simulated device; a null value means its device has
// been detached, which reads, writes and requests answer with ENODEV.
std::map<int, std::shared_ptr<SimDevice>> g_open;             // by descriptor
std::map<std::string, Module> g_modules;
// Each entry holds its device alive until DRV_Munmap, even after SIMDEV_Detach drops it from
// g_attached.
std::map<void *, std::shared_ptr<SimDevice>> g_maps; // mappings keep their device alive

// The device behind a descriptor; *sim tells whether the descriptor belongs
// to a simulated device at all (a detached one answers nullptr).
std::shared_ptr<SimDevice> device_of(int fd, bool *sim)
{
    std::lock_guard lk(g_lock);
    auto it = g_open.find(fd);
    *sim = it != g_open.end();
    return *sim ? it->second : nullptr;
}

// "/lib/x/lepton_spi.ko" or "lepton_spi" -> "lepton_spi".
std::string module_name(const std::string &arg)
{
    // A name without a slash is kept whole; a name of three characters or fewer keeps any ".ko"
    // ending.
    std::string n = arg.substr(arg.find_last_of('/') == std::string::npos ? 0 : arg.find_last_of('/') + 1);
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ko") == 0)
        n.resize(n.size() - 3);
    return n;
}

// The module is the first argument after the command name that is not an option, so "insmod -f
// /lib/x/lepton_spi.ko" runs the "lepton_spi" entry. With no such argument, or a name not in the
// table, nothing runs and the exit status is 0. The action is copied out and run after the lock is
// released, so it may call SIMDEV_Attach or SIMDEV_SetModule, which take the same non-recursive
// lock.
int run_module(const CmdArgs &argv, bool load)
{
    std::string name;
    for (size_t i = 1; i < argv.size(); ++i)
        if (!argv[i].empty() && argv[i][0] != '-')
        {
            name = module_name(argv[i]);
            break;
        }
    std::function<int()> fn;
    {
        std::lock_guard lk(g_lock);
        auto it = g_modules.find(name);
        if (it != g_modules.end())
            fn = load ? it->second.load : it->second.unload;
    }
    return fn ? fn() : 0;
}
} // namespace

int DRV_Open(const char *device_path, int flags)
{
    std::shared_ptr<SimDevice> dev;
    {
        std::lock_guard lk(g_lock);
        auto it = g_attached.find(device_path ? device_path : "");
        if (it != g_attached.end())
            dev = it->second;
    }
    // O_CREAT and O_TRUNC are stripped, so an open through the driver never creates or empties a
    // file; the placeholder gives a real descriptor number, which later calls look up in g_open.
    int fd = DEV_open(device_path, (flags & ~(O_CREAT | O_TRUNC)) | O_CLOEXEC);
    if (fd >= 0 && dev)
    {
        std::lock_guard lk(g_lock);
        g_open[fd] = dev;
    }
    return fd;
}

// The same three cases as the other calls: a live simulated device answers, a detached one fails
// with ENODEV, and any other descriptor goes to the system call.
long DRV_Read(int fd, void *buf, size_t len)
{
    bool sim;
    if (auto dev = device_of(fd, &sim))
        return dev->Read(buf, len);
    if (sim)
        return errno = ENODEV, -1;
    return ::read(fd, buf, len);
}

long DRV_Write(int fd, const void *buf, size_t len)
{
    bool sim;
    if (auto dev = device_of(fd, &sim))
        return dev->Write(buf, len);
    if (sim)
        return errno = ENODEV, -1;
    return ::write(fd, buf, len);
}

int DRV_Ioctl(int fd, unsigned long request, void *arg)
{
    bool sim;
    if (auto dev = device_of(fd, &sim))
        return dev->Ioctl(request, arg);
    if (sim)
        return errno = ENODEV, -1;
    return ::ioctl(fd, request, arg);
}

int DRV_Close(int fd)
{
    std::shared_ptr<SimDevice> dev;
    {
        std::lock_guard lk(g_lock);
        auto it = g_open.find(fd);
        if (it != g_open.end())
        {
            dev = it->second;
            g_open.erase(it);
        }
    }
    // Closed runs outside the lock, and the placeholder's real descriptor is closed in every case.
    if (dev)
        dev->Closed();
    return ::close(fd);
}

void *DRV_Mmap(size_t len, int prot, int flags, int fd, long offset)
{
    bool sim;
    if (auto dev = device_of(fd, &sim))
    {
        // A zero length is refused with EINVAL before the device is asked; prot and flags are not
        // passed on to a simulated device.
        void *p = len ? dev->Mmap(len, offset) : (errno = EINVAL, nullptr);
        if (!p)
            return MAP_FAILED;
        std::lock_guard lk(g_lock);
        g_maps[p] = std::move(dev);
        return p;
    }
    if (sim)
        return errno = ENODEV, MAP_FAILED;
    return ::mmap(nullptr, len, prot, flags, fd, offset);
}

int DRV_Munmap(void *addr, size_t len)
{
    std::shared_ptr<SimDevice> dev;
    {
        std::lock_guard lk(g_lock);
        auto it = g_maps.find(addr);
        if (it != g_maps.end())
        {
            dev = std::move(it->second);
            g_maps.erase(it);
        }
    }
    // Dropping the reference frees the device, and the memory it owns, only when nothing else
    // still holds it.
    if (dev)
        return 0; // the device's memory goes with the device
    return ::munmap(addr, len);
}

int SIMDEV_Attach(const char *device_path, std::shared_ptr<SimDevice> dev)
{
    if (!device_path || !dev)
        return -1;
    std::string path = device_path;
    size_t slash = path.find_last_of('/');
    // Parent directories are made under the device root first, e.g. "/dev/video0" needs "/dev"; a
    // path directly below the root, such as "/x", needs none.
    if (slash != std::string::npos && slash > 0 && DEV_MakeDirs(path.substr(0, slash)) != 0)
        return -1;
    int fd = DEV_open(device_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    ::close(fd);
    std::lock_guard lk(g_lock);
    // Replacing a device binds only later opens to the new one; descriptors already open stay with
    // the device they were opened on.
    g_attached[path] = std::move(dev);
    return 0;
}

void SIMDEV_Detach(const char *device_path)
{
    std::lock_guard lk(g_lock);
    auto it = g_attached.find(device_path ? device_path : "");
    if (it == g_attached.end())
        return;
    // Descriptors of the detached device stay bound, to nothing.
    for (auto &[fd, dev] : g_open)
        if (dev == it->second)
            dev = nullptr;
    g_attached.erase(it);
}

void SIMDEV_SetModule(const std::string &name, std::function<int()> load, std::function<int()> unload)
{
    std::lock_guard lk(g_lock);
    g_modules[name] = Module{std::move(load), std::move(unload)};
}

void SIMDEV_InstallModuleCommands()
{
    static std::once_flag once;
    // The emulations read g_modules at each run, so modules set after installation still take
    // effect.
    std::call_once(once, [] {
        CMD_SetEmulation("insmod", [](const CmdArgs &argv, std::string *) { return run_module(argv, true); });
        CMD_SetEmulation("rmmod", [](const CmdArgs &argv, std::string *) { return run_module(argv, false); });
    });
}

#endif
