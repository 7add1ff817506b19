// Lepton command-interface layer and the camera's I2C port (see lepton_sdk.h).
#include "lepton_sdk.h"

#include "platform/sensors/lepton_cci.h"
#include "platform/sensors/sim_device.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

// ---- I2C port -------------------------------------------------------------------------

namespace
{
// Guards the bus descriptor and keeps each slave-address selection together with the transfer that
// follows it.
std::mutex g_bus_lock;
int g_bus_fd = -1; // a descriptor of 0 is a valid one

// I2C_SLAVE takes the address by value in the pointer argument.
int set_slave(int fd, uint8_t address)
{
    if (DRV_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t(address))) < 0)
    {
        std::printf("Fail to set slave address to %x %x\n", address, fd);
        return -1;
    }
    return 0;
}
} // namespace

int DEV_I2C_OpenBus()
{
    std::lock_guard lk(g_bus_lock);
    // An open bus returns 0 without reopening, so repeated opens share one descriptor.
    if (g_bus_fd >= 0)
        return 0;
    g_bus_fd = DRV_Open(LEPCCI_I2C_DEVICE, O_RDWR);
    if (g_bus_fd < 0)
    {
        std::perror("open error");
        return -1;
    }
    return 0;
}

// Port and baud rate are ignored; the bus device is fixed.
int DEV_I2C_MasterInit(uint16_t, uint16_t)
{
    return DEV_I2C_OpenBus();
}

int DEV_I2C_MasterClose()
{
    std::lock_guard lk(g_bus_lock);
    if (g_bus_fd >= 0)
        DRV_Close(g_bus_fd);
    g_bus_fd = -1;
    return 0;
}

// Reset and status do nothing and always report success.
int DEV_I2C_MasterReset()
{
    return 0;
}

int DEV_I2C_MasterStatus()
{
    return 0;
}

int DEV_I2C_MasterReadData(uint16_t, uint8_t deviceAddress, uint16_t regAddress, uint16_t *readDataPtr,
                           uint16_t wordsToRead, uint16_t *numWordsRead)
{
    // The 1024-word limit fills the 2048-byte buffer below exactly; zero words or a null
    // destination give -1.
    if (!readDataPtr || wordsToRead == 0 || wordsToRead > 1024)
        return -1;
    std::lock_guard lk(g_bus_lock);
    if (g_bus_fd < 0 || set_slave(g_bus_fd, deviceAddress) != 0)
        return -1;
    // The register address goes out high byte first.
    uint8_t reg[2] = {uint8_t(regAddress >> 8), uint8_t(regAddress)};
    uint8_t data[2048];
    // Both messages go in one I2C_RDWR call as a combined transfer, so no other access on the bus
    // falls between the address write and the read.
    i2c_msg msgs[2] = {{deviceAddress, 0, 2, reg}, {deviceAddress, I2C_M_RD, uint16_t(wordsToRead * 2), data}};
    i2c_rdwr_ioctl_data x{msgs, 2};
    int rc = DRV_Ioctl(g_bus_fd, I2C_RDWR, &x);
    if (rc < 0)
    {
        std::printf("ioctl error(I2C_RDWR) (%d)\n", rc);
        return -1;
    }
    for (unsigned i = 0; i < wordsToRead; ++i)
        readDataPtr[i] = uint16_t(data[2 * i] << 8 | data[2 * i + 1]);
    if (numWordsRead)
        *numWordsRead = wordsToRead & 0x7FFF;
    return 0;
}

int DEV_I2C_MasterWriteData(uint16_t, uint8_t deviceAddress, uint16_t regAddress, const uint16_t *writeDataPtr,
                            uint16_t wordsToWrite, uint16_t *numWordsWritten)
{
    // At most 1023 words, since the two address bytes plus 2 x 1023 data bytes fill the 2048-byte
    // buffer; a null source is allowed only with zero words.
    if ((!writeDataPtr && wordsToWrite) || wordsToWrite > 1023)
        return -1;
    std::lock_guard lk(g_bus_lock);
    if (g_bus_fd < 0 || set_slave(g_bus_fd, deviceAddress) != 0)
        return -1;
    uint8_t data[2048];
    data[0] = uint8_t(regAddress >> 8);
    data[1] = uint8_t(regAddress);
    for (unsigned i = 0; i < wordsToWrite; ++i)
    {
        data[2 + 2 * i] = uint8_t(writeDataPtr[i] >> 8);
        data[3 + 2 * i] = uint8_t(writeDataPtr[i]);
    }
    // The register address and the data go out as a single write message.
    i2c_msg msg{deviceAddress, 0, uint16_t(2 + wordsToWrite * 2), data};
    i2c_rdwr_ioctl_data x{&msg, 1};
    int rc = DRV_Ioctl(g_bus_fd, I2C_RDWR, &x);
    if (rc < 0)
    {
        std::printf("ioctl error(I2C_RDWR) (%d)\n", rc);
        return -1;
    }
    if (numWordsWritten)
        *numWordsWritten = uint16_t(wordsToWrite + 1) & 0x7FFF;
    return 0;
}

int DEV_I2C_MasterReadRegister(uint16_t portID, uint8_t deviceAddress, uint16_t regAddress, uint16_t *regValue)
{
    uint16_t n = 0;
    // A one-word read through the general read path.
    return DEV_I2C_MasterReadData(portID, deviceAddress, regAddress, regValue, 1, &n);
}

int DEV_I2C_MasterWriteRegister(uint16_t portID, uint8_t deviceAddress, uint16_t regAddress, uint16_t regValue)
{
    uint16_t n = 0;
    return DEV_I2C_MasterWriteData(portID, deviceAddress, regAddress, &regValue, 1, &n);
}

// ---- commands ---------------------------------------------------------------------

namespace
{
// Waits until the core is not busy; the status word or a negative result.
LEP_RESULT wait_ready(const LEP_CAMERA_PORT_DESC_T *d, uint16_t *status)
{
    // Polls the status register up to 1000 times with 1 ms sleeps, about a second at least before
    // LEP_TIMEOUT_ERROR; an I2C failure ends it at once.
    for (int i = 0; i < 1000; ++i)
    {
        uint16_t s = 0;
        if (DEV_I2C_MasterReadRegister(d->portID, d->deviceAddress, LEPCCI_REG_STATUS, &s) != 0)
            return LEP_ERROR_I2C_FAIL;
        if (!(s & LEPCCI_STATUS_BUSY))
        {
            *status = s;
            return LEP_OK;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return LEP_TIMEOUT_ERROR;
}

// One command: `out` words sent before it (set), `in` words read after it (get).
LEP_RESULT command(LEP_CAMERA_PORT_DESC_T *d, uint16_t id, uint16_t type, const uint16_t *out, uint16_t nout,
                   uint16_t *in, uint16_t nin)
{
    if (!d)
        return LEP_BAD_ARG_POINTER_ERROR;
    if (d->portType != LEP_CCI_TWI)
        return LEP_COMM_PORT_NOT_OPEN;
    uint16_t status = 0, n = 0;
    LEP_RESULT rc = wait_ready(d, &status);
    if (rc != LEP_OK)
        return rc;
    // For a set, the data words are written to the data registers before the command word is
    // issued.
    if (nout && DEV_I2C_MasterWriteData(d->portID, d->deviceAddress, LEPCCI_REG_DATA0, out, nout, &n) != 0)
        return LEP_ERROR_I2C_FAIL;
    // The length register gets the words sent for a set or the words expected for a get; a command
    // with neither writes 0.
    uint16_t len = nout ? nout : nin;
    if (DEV_I2C_MasterWriteRegister(d->portID, d->deviceAddress, LEPCCI_REG_DATA_LENGTH, len) != 0 ||
        DEV_I2C_MasterWriteRegister(d->portID, d->deviceAddress, LEPCCI_REG_COMMAND, uint16_t(id | type)) != 0)
        return LEP_ERROR_I2C_FAIL;
    // The second wait covers the command's run: its result is read only once busy clears.
    if ((rc = wait_ready(d, &status)) != LEP_OK)
        return rc;
    // The status high byte, taken as a signed 8-bit value, is the core's result code; status
    // 0xFE00 gives -2.
    LEP_RESULT result = int8_t(status >> 8);
    if (result != LEP_OK)
        return result;
    // Data of a get is read only after a successful result.
    if (nin && DEV_I2C_MasterReadData(d->portID, d->deviceAddress, LEPCCI_REG_DATA0, in, nin, &n) != 0)
        return LEP_ERROR_I2C_FAIL;
    return LEP_OK;
}

template <typename E> LEP_RESULT get_enum(LEP_CAMERA_PORT_DESC_T *d, uint16_t id, E *v)
{
    if (!v)
        return LEP_BAD_ARG_POINTER_ERROR;
    uint16_t w[2] = {};
    LEP_RESULT rc = command(d, id, LEPCCI_TYPE_GET, nullptr, 0, w, 2);
    if (rc == LEP_OK)
        *v = E(int32_t(uint32_t(w[0]) | uint32_t(w[1]) << 16));
    return rc;
}

LEP_RESULT set_enum(LEP_CAMERA_PORT_DESC_T *d, uint16_t id, int32_t v)
{
    // Split low word first; -1 becomes 0xFFFF, 0xFFFF.
    uint16_t w[2] = {uint16_t(uint32_t(v) & 0xFFFF), uint16_t(uint32_t(v) >> 16)};
    return command(d, id, LEPCCI_TYPE_SET, w, 2, nullptr, 0);
}

void put32(uint16_t *w, uint32_t v)
{
    w[0] = uint16_t(v & 0xFFFF);
    w[1] = uint16_t(v >> 16);
}

uint32_t get32(const uint16_t *w)
{
    return uint32_t(w[0]) | uint32_t(w[1]) << 16;
}
} // namespace

LEP_RESULT LEP_OpenPort(uint16_t portID, LEP_CAMERA_PORT_E portType, uint16_t portBaudRate,
                        LEP_CAMERA_PORT_DESC_T *portDesc)
{
    if (!portDesc)
        return LEP_BAD_ARG_POINTER_ERROR;
    if (portType != LEP_CCI_TWI)
        return LEP_COMM_PORT_NOT_OPEN;
    if (DEV_I2C_MasterInit(portID, portBaudRate) != 0)
        return LEP_ERROR_I2C_FAIL;
    *portDesc = LEP_CAMERA_PORT_DESC_T{portID, portType, portBaudRate, uint8_t(LEPCCI_I2C_ADDRESS)};
    uint16_t status = 0;
    return wait_ready(portDesc, &status);
}

LEP_RESULT LEP_ClosePort(LEP_CAMERA_PORT_DESC_T *portDesc)
{
    if (!portDesc)
        return LEP_BAD_ARG_POINTER_ERROR;
    // The bus is shared, so closing through any descriptor closes it for every user.
    DEV_I2C_MasterClose();
    return LEP_OK;
}

LEP_RESULT LEP_GetSysGainMode(LEP_CAMERA_PORT_DESC_T *d, LEP_SYS_GAIN_MODE_E *mode)
{
    return get_enum(d, LEPCCI_SYS_GAIN_MODE, mode);
}

LEP_RESULT LEP_SetSysGainMode(LEP_CAMERA_PORT_DESC_T *d, LEP_SYS_GAIN_MODE_E mode)
{
    return set_enum(d, LEPCCI_SYS_GAIN_MODE, mode);
}

LEP_RESULT LEP_GetRadTLinearEnableState(LEP_CAMERA_PORT_DESC_T *d, LEP_RAD_ENABLE_E *state)
{
    return get_enum(d, LEPCCI_RAD_TLINEAR_ENABLE, state);
}

LEP_RESULT LEP_SetRadTLinearEnableState(LEP_CAMERA_PORT_DESC_T *d, LEP_RAD_ENABLE_E state)
{
    return set_enum(d, LEPCCI_RAD_TLINEAR_ENABLE, state);
}

LEP_RESULT LEP_GetRadEnableState(LEP_CAMERA_PORT_DESC_T *d, LEP_RAD_ENABLE_E *state)
{
    return get_enum(d, LEPCCI_RAD_ENABLE, state);
}

LEP_RESULT LEP_SetRadEnableState(LEP_CAMERA_PORT_DESC_T *d, LEP_RAD_ENABLE_E state)
{
    return set_enum(d, LEPCCI_RAD_ENABLE, state);
}

LEP_RESULT LEP_GetOemGpioMode(LEP_CAMERA_PORT_DESC_T *d, LEP_OEM_GPIO_MODE_E *mode)
{
    return get_enum(d, LEPCCI_OEM_GPIO_MODE, mode);
}

LEP_RESULT LEP_SetOemGpioMode(LEP_CAMERA_PORT_DESC_T *d, LEP_OEM_GPIO_MODE_E mode)
{
    return set_enum(d, LEPCCI_OEM_GPIO_MODE, mode);
}

LEP_RESULT LEP_GetOemGpioVsyncPhaseDelay(LEP_CAMERA_PORT_DESC_T *d, LEP_OEM_VSYNC_DELAY_E *delay)
{
    return get_enum(d, LEPCCI_OEM_GPIO_VSYNC_PHASE_DELAY, delay);
}

LEP_RESULT LEP_SetOemGpioVsyncPhaseDelay(LEP_CAMERA_PORT_DESC_T *d, LEP_OEM_VSYNC_DELAY_E delay)
{
    return set_enum(d, LEPCCI_OEM_GPIO_VSYNC_PHASE_DELAY, delay);
}

LEP_RESULT LEP_GetSysFpaTemperatureKelvin(LEP_CAMERA_PORT_DESC_T *d, LEP_SYS_FPA_TEMPERATURE_KELVIN_T *k)
{
    if (!k)
        return LEP_BAD_ARG_POINTER_ERROR;
    // The FPA temperature is a single word.
    return command(d, LEPCCI_SYS_FPA_TEMPERATURE_KELVIN, LEPCCI_TYPE_GET, nullptr, 0, k, 1);
}

LEP_RESULT LEP_GetRadRBFOExternal0(LEP_CAMERA_PORT_DESC_T *d, LEP_RAD_RBFO_T *rbfo)
{
    if (!rbfo)
        return LEP_BAD_ARG_POINTER_ERROR;
    uint16_t w[8] = {};
    LEP_RESULT rc = command(d, LEPCCI_RAD_RBFO_EXTERNAL0, LEPCCI_TYPE_GET, nullptr, 0, w, 8);
    if (rc == LEP_OK)
        *rbfo = LEP_RAD_RBFO_T{get32(w), get32(w + 2), get32(w + 4), int32_t(get32(w + 6))};
    return rc;
}

LEP_RESULT LEP_GetSysFfcShutterModeObj(LEP_CAMERA_PORT_DESC_T *d, LEP_SYS_FFC_SHUTTER_MODE_OBJ_T *obj)
{
    if (!obj)
        return LEP_BAD_ARG_POINTER_ERROR;
    // The object spans 16 words: seven 32-bit fields, low word first, then two 16-bit ones.
    uint16_t w[16] = {};
    LEP_RESULT rc = command(d, LEPCCI_SYS_FFC_SHUTTER_MODE, LEPCCI_TYPE_GET, nullptr, 0, w, 16);
    if (rc != LEP_OK)
        return rc;
    obj->shutterMode = int32_t(get32(w));
    obj->tempLockoutState = int32_t(get32(w + 2));
    obj->videoFreezeDuringFFC = int32_t(get32(w + 4));
    obj->ffcDesired = int32_t(get32(w + 6));
    obj->elapsedTimeSinceLastFfc = get32(w + 8);
    obj->desiredFfcPeriod = get32(w + 10);
    obj->explicitCmdToOpen = get32(w + 12);
    obj->desiredFfcTempDelta = w[14];
    obj->imminentDelay = w[15];
    return LEP_OK;
}

LEP_RESULT LEP_SetSysFfcShutterModeObj(LEP_CAMERA_PORT_DESC_T *d, LEP_SYS_FFC_SHUTTER_MODE_OBJ_T obj)
{
    // Same layout as the get, so an object read and written back unchanged reproduces the same
    // words.
    uint16_t w[16];
    put32(w, uint32_t(obj.shutterMode));
    put32(w + 2, uint32_t(obj.tempLockoutState));
    put32(w + 4, uint32_t(obj.videoFreezeDuringFFC));
    put32(w + 6, uint32_t(obj.ffcDesired));
    put32(w + 8, obj.elapsedTimeSinceLastFfc);
    put32(w + 10, obj.desiredFfcPeriod);
    put32(w + 12, obj.explicitCmdToOpen);
    w[14] = obj.desiredFfcTempDelta;
    w[15] = obj.imminentDelay;
    return command(d, LEPCCI_SYS_FFC_SHUTTER_MODE, LEPCCI_TYPE_SET, w, 16, nullptr, 0);
}
