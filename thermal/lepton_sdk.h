// Lepton command-interface layer: the LEP_* calls the Lepton back-end makes,
// over the camera's I2C port (DEV_I2C_*, /dev/i2c-7). Each call runs one
// command of the core and answers a LEP_RESULT (LEP_OK = 0 on success).
#pragma once
#include <cstdint>

// LEP_RESULT is a plain int: LEP_OK is zero and every failure code listed here is negative.
// Callers in this program test for LEP_OK, not for the sign.
typedef int LEP_RESULT;
enum : int
{
    LEP_OK = 0,
    LEP_ERROR = -1,
    LEP_NOT_READY = -2,
    LEP_RANGE_ERROR = -3,
    LEP_BAD_ARG_POINTER_ERROR = -5,
    LEP_DATA_SIZE_ERROR = -6,
    LEP_UNDEFINED_FUNCTION_ERROR = -7,
    LEP_ERROR_I2C_FAIL = -22,
    LEP_COMM_PORT_NOT_OPEN = -101,
    LEP_TIMEOUT_ERROR = -103,
};

enum LEP_CAMERA_PORT_E
{
    LEP_CCI_TWI = 0,
    LEP_CCI_SPI = 1,
};

// This is the descriptor LEP_OpenPort takes as its last argument. Every later Get/Set call takes
// it by pointer, and deviceAddress is the kind of address the DEV_I2C_* calls expect.
struct LEP_CAMERA_PORT_DESC_T
{
    uint16_t portID;
    LEP_CAMERA_PORT_E portType;
    uint16_t portBaudRate; // kHz
    uint8_t deviceAddress;
};

enum LEP_SYS_GAIN_MODE_E
{
    LEP_SYS_GAIN_MODE_HIGH = 0,
    LEP_SYS_GAIN_MODE_LOW = 1,
    LEP_SYS_GAIN_MODE_AUTO = 2,
};

enum LEP_RAD_ENABLE_E
{
    LEP_RAD_DISABLE = 0,
    LEP_RAD_ENABLE = 1,
};

enum LEP_OEM_GPIO_MODE_E
{
    LEP_OEM_GPIO_MODE_GPIO = 0,
    LEP_OEM_GPIO_MODE_VSYNC = 5,
};

enum LEP_OEM_VSYNC_DELAY_E
{
    LEP_OEM_VSYNC_DELAY_NONE = 0,
};

// LEP_SetSysFfcShutterModeObj takes this object by value. To change one field, first read the
// whole object with the Get call, then alter it and pass it back.
struct LEP_SYS_FFC_SHUTTER_MODE_OBJ_T
{
    int32_t shutterMode;
    int32_t tempLockoutState;
    int32_t videoFreezeDuringFFC;
    int32_t ffcDesired;
    uint32_t elapsedTimeSinceLastFfc; // ms
    uint32_t desiredFfcPeriod;        // ms
    uint32_t explicitCmdToOpen;
    uint16_t desiredFfcTempDelta;
    uint16_t imminentDelay;
};

struct LEP_RAD_RBFO_T
{
    uint32_t RBFO_R;
    uint32_t RBFO_B; // thousandths
    uint32_t RBFO_F; // thousandths
    int32_t RBFO_O;  // thousandths
};

// The unit is kelvin x 100, so a reading of 30000 is 300.00 K. calc_P1P2 takes the focal-plane
// temperature in this unit.
typedef uint16_t LEP_SYS_FPA_TEMPERATURE_KELVIN_T; // kelvin x 100

LEP_RESULT LEP_OpenPort(uint16_t portID, LEP_CAMERA_PORT_E portType, uint16_t portBaudRate,
                        LEP_CAMERA_PORT_DESC_T *portDesc);
LEP_RESULT LEP_ClosePort(LEP_CAMERA_PORT_DESC_T *portDesc);
LEP_RESULT LEP_GetSysGainMode(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_SYS_GAIN_MODE_E *mode);
LEP_RESULT LEP_SetSysGainMode(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_SYS_GAIN_MODE_E mode);
LEP_RESULT LEP_GetRadTLinearEnableState(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_RAD_ENABLE_E *state);
LEP_RESULT LEP_SetRadTLinearEnableState(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_RAD_ENABLE_E state);
LEP_RESULT LEP_GetRadEnableState(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_RAD_ENABLE_E *state);
LEP_RESULT LEP_SetRadEnableState(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_RAD_ENABLE_E state);
LEP_RESULT LEP_GetSysFfcShutterModeObj(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_SYS_FFC_SHUTTER_MODE_OBJ_T *obj);
LEP_RESULT LEP_SetSysFfcShutterModeObj(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_SYS_FFC_SHUTTER_MODE_OBJ_T obj);
LEP_RESULT LEP_GetOemGpioMode(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_OEM_GPIO_MODE_E *mode);
LEP_RESULT LEP_SetOemGpioMode(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_OEM_GPIO_MODE_E mode);
LEP_RESULT LEP_GetOemGpioVsyncPhaseDelay(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_OEM_VSYNC_DELAY_E *delay);
LEP_RESULT LEP_SetOemGpioVsyncPhaseDelay(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_OEM_VSYNC_DELAY_E delay);
LEP_RESULT LEP_GetSysFpaTemperatureKelvin(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_SYS_FPA_TEMPERATURE_KELVIN_T *k);
// This is read when the temperature table is built; a failure here leaves no table contents.
LEP_RESULT LEP_GetRadRBFOExternal0(LEP_CAMERA_PORT_DESC_T *portDesc, LEP_RAD_RBFO_T *rbfo);

// The camera's I2C port (/dev/i2c-7): 16-bit register addresses and 16-bit
// words, big-endian on the wire; 0 or -1.
int DEV_I2C_OpenBus();
int DEV_I2C_MasterInit(uint16_t portID, uint16_t portBaudRate);
int DEV_I2C_MasterClose();
int DEV_I2C_MasterReset();
int DEV_I2C_MasterStatus();
// wordsToRead counts 16-bit words, not bytes, and numWordsRead reports how many words arrived.
int DEV_I2C_MasterReadData(uint16_t portID, uint8_t deviceAddress, uint16_t regAddress, uint16_t *readDataPtr,
                           uint16_t wordsToRead, uint16_t *numWordsRead);
// wordsToWrite counts 16-bit words; numWordsWritten reports how many went out.
int DEV_I2C_MasterWriteData(uint16_t portID, uint8_t deviceAddress, uint16_t regAddress,
                            const uint16_t *writeDataPtr, uint16_t wordsToWrite, uint16_t *numWordsWritten);
// This is the single-word form of the data calls, for one register.
int DEV_I2C_MasterReadRegister(uint16_t portID, uint8_t deviceAddress, uint16_t regAddress, uint16_t *regValue);
int DEV_I2C_MasterWriteRegister(uint16_t portID, uint8_t deviceAddress, uint16_t regAddress, uint16_t regValue);
