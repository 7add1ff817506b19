// I2C port of board support: eight bus slots over /dev/i2c-N, one combined
// I2C_RDWR transfer per access.
#include "qx_etc.h"

#include "board_sim.h"
#include "cmdrun.h"
#include "devroot.h"
#include "qx_log.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <unistd.h>

namespace
{
constexpr int kBuses = 8;
std::mutex g_slots_lock; // guards the descriptors against open/close races
// -1 marks a closed slot. Index = bus number.
std::array<int, kBuses> g_fd = {-1, -1, -1, -1, -1, -1, -1, -1};

bool bus_ok(int32_t bus)
{
    if (bus < 0 || bus >= kBuses)
    {
        LOG_ERR("Invaild i2c dev (%d)", bus);
        return false;
    }
    return true;
}

// Holds the slot lock through the ioctl, so QX_ETC_I2C_Close cannot close the descriptor
// mid-transfer. Returns n on success, -1 if the bus is not open or the transfer fails.
int transfer(int32_t bus, struct i2c_msg *msgs, unsigned n)
{
    std::lock_guard lk(g_slots_lock);
    int fd = g_fd[static_cast<size_t>(bus)];
    if (fd < 0)
        return -1;
    struct i2c_rdwr_ioctl_data data;
    data.msgs = msgs;
    data.nmsgs = n;
    return BRD_I2C_Rdwr(bus, fd, &data) < 0 ? -1 : static_cast<int>(n);
}
} // namespace

int QX_ETC_I2C_Initialization()
{
    CMD_Run({"/bin/himm", "0x111F0018", "0x411"});
    CMD_Run({"/bin/himm", "0x111F001C", "0x411"});
    std::lock_guard lk(g_slots_lock);
    // Only resets the table: every slot is marked closed.
    g_fd.fill(-1);
    return 0;
}

int QX_ETC_I2C_Termination()
{
    std::lock_guard lk(g_slots_lock);
    for (int &fd : g_fd)
        if (fd >= 0)
        {
            ::close(fd);
            fd = -1;
        }
    return 0;
}

int QX_ETC_I2C_Open(int32_t bus)
{
    if (!bus_ok(bus))
        return -1;
    std::lock_guard lk(g_slots_lock);
    // Opening a bus that is already open fails instead of replacing its descriptor; callers must
    // close first.
    if (g_fd[static_cast<size_t>(bus)] >= 0)
    {
        LOG_ERR("i2c dev already open (%d)", bus);
        return -1;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/dev/i2c-%d", bus);
    int fd = DEV_open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        LOG_ERR("i2c dev open fail (%s)", path);
        return -1;
    }
    g_fd[static_cast<size_t>(bus)] = fd;
    return 0;
}

int QX_ETC_I2C_Close(int32_t bus)
{
    if (!bus_ok(bus))
        return -1;
    std::lock_guard lk(g_slots_lock);
    int fd = g_fd[static_cast<size_t>(bus)];
    if (fd < 0)
        return -1;
    g_fd[static_cast<size_t>(bus)] = -1;
    // The slot is cleared before close, so a failing close still leaves the bus marked closed.
    return ::close(fd);
}

int QX_ETC_I2C_WriteByte(int32_t bus, uint8_t addr, uint8_t reg, uint8_t value)
{
    if (!bus_ok(bus))
        return -1;
    // A single write message whose first byte selects the register and whose second byte is the
    // value.
    uint8_t buf[2] = {reg, value};
    struct i2c_msg msg = {addr, 0, 2, buf};
    if (transfer(bus, &msg, 1) < 0)
    {
        LOG_ERR("i2c write fail (%d)", bus);
        return -1;
    }
    return 1;
}

int QX_ETC_I2C_ReadByte(int32_t bus, uint8_t addr, uint8_t reg, uint8_t *value)
{
    // Returns 2 on success, the message count of ReadBlock.
    return QX_ETC_I2C_ReadBlock(bus, addr, reg, value, 1);
}

int QX_ETC_I2C_ReadBlock(int32_t bus, uint8_t addr, uint8_t reg, uint8_t *buf, uint16_t len)
{
    if (!bus_ok(bus))
        return -1;
    if (!buf || len == 0)
        return -1;
    uint8_t r = reg;
    // The register-pointer write and the read go in one I2C_RDWR call, so no other transfer can
    // come between them.
    struct i2c_msg msgs[2] = {{addr, 0, 1, &r}, {addr, I2C_M_RD, len, buf}};
    if (transfer(bus, msgs, 2) < 0)
    {
        LOG_ERR("i2c read fail (%d)", bus);
        return -1;
    }
    return 2;
}

int QX_ETC_I2C_WriteBlock(int32_t bus, uint8_t addr, uint8_t reg, const uint8_t *buf, uint16_t len)
{
    if (!bus_ok(bus))
        return -1;
    // At most 63 data bytes, because the 64-byte buffer also carries the register byte. Example:
    // len 7 sends an 8-byte message.
    if (!buf || len == 0 || len > 63)
        return -1;
    uint8_t data[64];
    data[0] = reg;
    std::memcpy(data + 1, buf, len);
    struct i2c_msg msg = {addr, 0, static_cast<uint16_t>(len + 1), data};
    if (transfer(bus, &msg, 1) < 0)
    {
        LOG_ERR("i2c write fail (%d)", bus);
        return -1;
    }
    return 1;
}
