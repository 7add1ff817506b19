// Character devices of the thermal cores' drivers (SPI frame drivers, the
// I2C command bus, later V4L2 and USB devices), as the back-ends use them.
//
// The back-ends call DRV_Open / DRV_Read / DRV_Write / DRV_Ioctl / DRV_Close
// instead of the system calls. In a device build these are the system calls on
// the real device files. On a development machine a simulated device may be
// attached at a device path (SIMDEV_Attach): opening that path under the
// device root gives a real descriptor of a placeholder file, and reads, writes
// and requests on it go to the simulation; every other path is the plain file
// under the device root.
//
// Simulated kernel modules: SIMDEV_SetModule names what loading and unloading
// a driver module does here; the command runner's "insmod" and "rmmod" are
// emulated by that table (a module not in it loads and unloads as a no-op).
#pragma once
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

int DRV_Open(const char *device_path, int flags);
long DRV_Read(int fd, void *buf, size_t len);
long DRV_Write(int fd, const void *buf, size_t len);
int DRV_Ioctl(int fd, unsigned long request, void *arg);
int DRV_Close(int fd);
// Maps driver memory of the descriptor (a V4L2 capture buffer), as mmap with a
// null address; MAP_FAILED with errno on failure. A mapping of a simulated
// device stays valid until DRV_Munmap, even when the device is detached.
void *DRV_Mmap(size_t len, int prot, int flags, int fd, long offset);
int DRV_Munmap(void *addr, size_t len);

// A simulated device: each call answers as the driver would (errno set on -1).
class SimDevice
{
  public:
    virtual ~SimDevice() = default;
    virtual long Read(void *buf, size_t len) = 0;
    virtual long Write(const void *buf, size_t len) = 0;
    virtual int Ioctl(unsigned long request, void *arg) = 0;
    // Memory of the driver at `offset` (the offset its buffer query gave),
    // owned by the device; nullptr with errno when there is none.
    virtual void *Mmap(size_t, long) { return errno = ENODEV, nullptr; }
    // Told when a descriptor of the device is closed.
    virtual void Closed() {}
};

// Attaches a device at a device path (creates the placeholder file); replaces
// one attached before. 0 or -1.
int SIMDEV_Attach(const char *device_path, std::shared_ptr<SimDevice> dev);
// Detaches it: descriptors still open read as a removed device (ENODEV).
void SIMDEV_Detach(const char *device_path);

// Simulated kernel module by name ("lepton_spi"): load / unload actions, each
// answering an exit status.
void SIMDEV_SetModule(const std::string &name, std::function<int()> load, std::function<int()> unload);
// Installs the "insmod" / "rmmod" emulations of the command runner (once).
void SIMDEV_InstallModuleCommands();
