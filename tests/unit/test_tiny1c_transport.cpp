// Tiny1-C command transport against the simulated module, over I2C and over
// the USB bridge: standard and short transfers, the completion poll's status
// byte, errors and time-outs, the demonstration codes' request bytes, and the
// helpers nothing in the camera calls.
#include "initval.h"
#include "ini_file.h"
#include "platform/sensors/sim_tiny1c.h"
#include "platform/sensors/tiny1c_bus.h"
#include "platform/sensors/tiny1c_usb.h"
#include "thermal/tiny_cmd.h"
#include "test_support.h"
#include "thermal_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <unistd.h>

namespace
{
// Value-initialises the struct before SIMTINY_GetState fills it and returns a copy, so each call
// is a snapshot. Tests subtract counters taken from two snapshots, such as status_reads before and
// after one command, to count what that command alone did.
SIMTINY_STATE module_state()
{
    SIMTINY_STATE s{};
    SIMTINY_GetState(&s);
    return s;
}

// Renders every captured write as its register in four hex digits and a colon, then each data byte
// as " %02X", with "|" between writes. A write of {0x14, 0xC5} to 0x9D00 followed by an empty
// write to 0x1D08 reads "9D00: 14 C5|1D08:". The tests' expected strings must match this form byte
// for byte.
std::string writes_text(const std::vector<SIMTINY_WRITE> &w)
{
    std::ostringstream o;
    for (size_t i = 0; i < w.size(); ++i)
    {
        char b[8];
        std::snprintf(b, sizeof b, "%04X:", w[i].reg);
        o << (i ? "|" : "") << b;
        for (uint8_t x : w[i].data)
        {
            std::snprintf(b, sizeof b, " %02X", x);
            o << b;
        }
    }
    return o.str();
}

// Register and length of each write, "9D00/4 9D04/16".
std::string write_shape(const std::vector<SIMTINY_WRITE> &w)
{
    // Unlike writes_text, this keeps only each write's register and byte count, so a test can
    // check how a transfer was split without spelling out every data byte. The 16-byte buffer
    // holds the separator, four hex digits, the slash and the length.
    std::ostringstream o;
    for (size_t i = 0; i < w.size(); ++i)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%s%04X/%zu", i ? " " : "", w[i].reg, w[i].data.size());
        o << b;
    }
    return o.str();
}

// Fills n bytes with i * 13 + seed cut to eight bits, so neighbouring bytes differ. With seed 5,
// byte 0 is 5, byte 1 is 18 and byte 20 is 265 mod 256 = 9. A different seed keeps one case's data
// from matching another's.
std::vector<uint8_t> pattern(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 13 + seed);
    return v;
}

// Each TEST_P runs once per transport kind in GetParam(): 2 binds through vdcmd_init_by_type,
// while 1 binds through command_init, the path the instantiation names "Usb". The simulated module
// and its USB attachment are made fresh for every test.
class TinyTransportTest : public DeviceRootTest, public ::testing::WithParamInterface<int>
{
  protected:
    // Defaults are patched before gInitVal is copied from them. The simulator is reset, registered
    // and attached to USB before Bind, because Bind's init and device registration run against
    // whatever module is present at that moment.
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        select_model_by_mac(MAC_TINY1_C);
        INI_PatchDefaults();
        gInitVal = gDefaultVal;
        SIMTINY_Reset();
        SIMTINY_Register();
        SIMTINY_AttachUsb();
        Bind(GetParam());
    }
    // Undoes SetUp in reverse: the USB attachment goes before the simulator stops, and the device
    // root is torn down last.
    void TearDown() override
    {
        SIMTINY_DetachUsb();
        SIMTINY_Stop();
        DeviceRootTest::TearDown();
    }
    // Kind 1 binds with command_init and any other kind with vdcmd_init_by_type(kind). polls is
    // the completion poll's count, 10000 by default so ordinary tests never run out. Writes made
    // while binding are drained so each test's expected wire starts empty. An ASSERT in a void
    // function only returns from Bind, so callers that rebind wrap it in ASSERT_NO_FATAL_FAILURE.
    static void Bind(int kind, int polls = 10000)
    {
        ASSERT_EQ(kind == 1 ? command_init() : vdcmd_init_by_type(kind), 0);
        ASSERT_EQ(vdcmd_set_polling_wait_time(polls), 0);
        ASSERT_EQ(register_i2c_device_node(TINY_I2C_DEVICE), 0);
        SIMTINY_TakeWrites();
    }
};

// Runs every TinyTransportTest case with kind 2 and then kind 1, naming them I2c and Usb in the
// test output.
INSTANTIATE_TEST_SUITE_P(Transports, TinyTransportTest, ::testing::Values(2, 1),
                         [](const auto &info) { return info.param == 1 ? std::string("Usb") : std::string("I2c"); });

// The transport kind bound works end to end: parameters written and read back.
TEST_P(TinyTransportTest, ParametersTravelOverTheBoundTransport)
{
    // Emissivity 97 shows up in the module's table and as 0x61, the last byte of the first write
    // in the wire checked below.
    ASSERT_EQ(set_prop_tpd_params(TINY_TPD_EMISSIVITY, 97), 0);
    EXPECT_EQ(module_state().tpd[TINY_TPD_EMISSIVITY], 97);
    // Queues the two answer bytes the module returns to the next read; 0x01 then 0x2C make 0x012C
    // = 300, the value get_prop_tpd_params must report.
    SIMTINY_SetNextAnswer(0x01, 0x2C);
    uint16_t v = 0;
    ASSERT_EQ(get_prop_tpd_params(TINY_TPD_AMBIENT, &v), 0);
    EXPECT_EQ(v, 300);
    // Each parameter access is a pair of writes: one to 0x9D00 carrying the request and one to
    // 0x1D08. The set's request ends in the value, while the get's request ends in zero and its
    // second write ends in 02.
    EXPECT_EQ(writes_text(SIMTINY_TakeWrites()),
              "9D00: 14 C5 00 03 00 00 00 61|1D08: 00 00 00 00 00 00 00 00|"
              "9D00: 14 85 00 02 00 00 00 00|1D08: 00 00 00 00 00 00 00 02");
}

TEST_P(TinyTransportTest, StandardReadFetchesPiecesOfAtMost256Bytes)
{
    // 300 bytes need more than one piece, since a standard read fetches at most 256 bytes at a
    // time.
    const std::vector<uint8_t> stored = pattern(300, 5);
    SIMTINY_SetMemory(0x1000, stored);
    // Bytes 2 to 5 hold the start address 0x00001000, high byte first, and bytes 6 and 7 hold the
    // length, left zero here. The transport fills address and length for each piece, so the wire
    // shows 0x1000 with 0x0100 = 256 bytes, then 0x1100 with 0x002C = 44 bytes (256 + 44 = 300).
    uint8_t block[8] = {SIMTINY_CLASS_MEMORY, SIMTINY_SUB_MEMORY_READ, 0x00, 0x00, 0x10, 0x00, 0, 0};
    std::vector<uint8_t> got(300);
    ASSERT_EQ(standard_cmd_read(block, 300, got.data()), 0);
    EXPECT_EQ(got, stored);
    // Each piece: its block (address, length) polled at the command register.
    EXPECT_EQ(writes_text(SIMTINY_TakeWrites()), "1D00: 1A 81 00 00 10 00 01 00|1D00: 1A 81 00 00 11 00 00 2C");

    // A standard write of the same class stores what a read gets back.
    const std::vector<uint8_t> data = pattern(70, 9);
    // Address bytes 00 02 00 00 give 0x20000, the address GetMemory checks on the next line.
    uint8_t wblock[8] = {SIMTINY_CLASS_MEMORY, SIMTINY_SUB_MEMORY_WRITE, 0x00, 0x02, 0x00, 0x00, 0, 0};
    ASSERT_EQ(standard_cmd_write(wblock, 70, data.data()), 0);
    EXPECT_EQ(SIMTINY_GetMemory(0x20000, 70), data);
    uint8_t rblock[8] = {SIMTINY_CLASS_MEMORY, SIMTINY_SUB_MEMORY_READ, 0x00, 0x02, 0x00, 0x00, 0, 0};
    std::vector<uint8_t> back(70);
    ASSERT_EQ(standard_cmd_read(rblock, 70, back.data()), 0);
    EXPECT_EQ(back, data);

    // A zero length and a null buffer are both refused with -1.
    EXPECT_EQ(standard_cmd_read(block, 0, got.data()), -1);
    EXPECT_EQ(standard_cmd_read(block, 4, nullptr), -1);
}

TEST_P(TinyTransportTest, ShortCommandsCarryTheirDataAndAnswers)
{
    // Lengths up to 4 ride inside one command write of 4 + length bytes at 0x1D00. From 5 on, the
    // word goes alone to 0x9D00, the remaining length − 4 bytes follow from 0x9D04 in writes of at
    // most 64, and a 4-byte write ends at 0x1D00 + length. For 100 that is 64 + 32 = 96 bytes and
    // a last write at 0x1D64; for TINY_SHORT_DATA_MAX the pieces sum to 248 and the last write
    // lands at 0x1DFC.
    struct Case
    {
        unsigned length;
        const char *shape;
    } cases[] = {
        {0, "1D00/4"},
        {3, "1D00/7"},
        {4, "1D00/8"},
        {5, "9D00/4 9D04/1 1D05/4"},
        {20, "9D00/4 9D04/16 1D14/4"},
        {100, "9D00/4 9D04/64 9D44/32 1D64/4"},
        {TINY_SHORT_DATA_MAX, "9D00/4 9D04/64 9D44/64 9D84/64 9DC4/56 1DFC/4"},
    };
    // Each case writes from its own start, 0x100 above the last, so a read-back cannot pick up an
    // earlier case's bytes.
    uint16_t address = 0x0100;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> data = pattern(c.length, int(c.length));
        const uint8_t word[4] = {SIMTINY_CLASS_MEMORY_SHORT, SIMTINY_SUB_MEMORY_WRITE, uint8_t(address >> 8),
                                 uint8_t(address)};
        ASSERT_EQ(short_cmd_write(word, c.length, data.data()), 0);
        auto w = SIMTINY_TakeWrites();
        EXPECT_EQ(write_shape(w), c.shape);
        ASSERT_FALSE(w.empty());
        // However the data is split, the first write begins with the four command bytes exactly as
        // given.
        EXPECT_EQ(std::vector<uint8_t>(w[0].data.begin(), w[0].data.begin() + 4),
                  std::vector<uint8_t>(word, word + 4));
        EXPECT_EQ(SIMTINY_GetMemory(address, c.length), data);

        // Read back in pieces of at most 63 bytes.
        if (c.length)
        {
            const uint8_t rword[4] = {SIMTINY_CLASS_MEMORY_SHORT, SIMTINY_SUB_MEMORY_READ, uint8_t(address >> 8),
                                      uint8_t(address)};
            std::vector<uint8_t> back(c.length);
            // Whatever the length, only the 4-byte command word is written, to 0x1D00.
            ASSERT_EQ(short_cmd_read(rword, c.length, back.data()), 0);
            EXPECT_EQ(back, data);
            EXPECT_EQ(write_shape(SIMTINY_TakeWrites()), "1D00/4");
        }
        address = uint16_t(address + 0x100);
    }
    // One byte over TINY_SHORT_DATA_MAX is refused in both directions, and so is a zero-length
    // read, though a zero-length write is accepted above.
    const uint8_t word[4] = {SIMTINY_CLASS_MEMORY_SHORT, SIMTINY_SUB_MEMORY_READ, 0, 0};
    std::vector<uint8_t> big(TINY_SHORT_DATA_MAX + 1);
    EXPECT_EQ(short_cmd_write(word, TINY_SHORT_DATA_MAX + 1, big.data()), -1);
    EXPECT_EQ(short_cmd_read(word, TINY_SHORT_DATA_MAX + 1, big.data()), -1);
    EXPECT_EQ(short_cmd_read(word, 0, big.data()), -1);
    EXPECT_TRUE(SIMTINY_TakeWrites().empty()); // refused before anything is sent
}

// The completion poll reads the status byte through the bound transport.
TEST_P(TinyTransportTest, StatusByteEndsOrFailsTheCommand)
{
    // Rebinds with 30 polls so the statuses that never end the command run out quickly; the module
    // answers busy three times before each final status.
    const int polls = 30;
    ASSERT_NO_FATAL_FAILURE(Bind(GetParam(), polls));
    SIMTINY_SetBusyPolls(3);
    // Statuses 0x00 and 0x04 end the command with 0, and every other one listed gives -16. 0x01
    // and 0x02 are read until all 30 polls are spent; the rest end after 3 busy reads plus the
    // final one, 4 reads in all.
    struct Case
    {
        int status, result;
    } cases[] = {{0x00, 0}, {0x04, 0}, {0x01, -16}, {0x02, -16}, {0x06, -16}, {0x0A, -16}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.status);
        SIMTINY_SetDoneStatus(c.status);
        // status_reads is taken before and after, so only this command's reads are counted.
        const unsigned before = module_state().status_reads;
        // spi_config_save(12) serves here as a command that waits on the completion poll.
        EXPECT_EQ(spi_config_save(12), c.result);
        const unsigned reads = module_state().status_reads - before;
        if (c.status == 0x01 || c.status == 0x02)
            EXPECT_EQ(reads, unsigned(polls)); // waits to the end of its poll count
        else
            EXPECT_EQ(reads, 4u); // three busy answers, then the final one
    }
}

TEST_P(TinyTransportTest, RefusedLengthsSendNothing)
{
    // One 300-byte buffer covers every length tried, the largest being 257.
    uint8_t buf[300] = {};
    if (GetParam() == 1)
    {
        // Writes over 64 bytes and reads over 256 bytes are refused with -1 before anything goes
        // out, as is a zero-length standard read; a 256-byte standard read succeeds.
        EXPECT_EQ(i2c_usb_data_write(TINY_USB_WRITE_CODE, TINYUSB_SLAVE, TINY_REG_CMD, 65, buf), -1);
        EXPECT_EQ(i2c_usb_data_read(TINY_USB_READ_CODE, TINYUSB_SLAVE, TINY_REG_DATA, 257, buf), -1);
        EXPECT_EQ(std_usb_data_read(TINY_USB_READ_CODE, TINYUSB_SLAVE, TINY_REG_DATA, 0, buf), -1);
        EXPECT_EQ(std_usb_data_write(TINY_USB_WRITE_CODE, TINYUSB_SLAVE, TINY_REG_CMD, 65, buf), -1);
        // 256 bytes is the largest read.
        EXPECT_EQ(std_usb_data_read(TINY_USB_READ_CODE, TINYUSB_SLAVE, TINY_REG_DATA, 256, buf), 0);
    }
    else
    {
        // The I2C calls keep the same limits: 65 bytes written or 257 read give -1.
        EXPECT_EQ(i2c_data_write(0, TINY_I2C_ADDRESS, TINY_REG_CMD, 65, buf), -1);
        EXPECT_EQ(i2c_data_read(0, TINY_I2C_ADDRESS, TINY_REG_DATA, 257, buf), -1);
    }
    EXPECT_TRUE(SIMTINY_TakeWrites().empty());
}

// ---- USB only -------------------------------------------------------------------------

class TinyUsbTest : public TinyTransportTest
{
};
// Runs the TinyTransportTest fixture only with kind 1, the USB binding.
INSTANTIATE_TEST_SUITE_P(Usb, TinyUsbTest, ::testing::Values(1));

TEST_P(TinyUsbTest, TransferErrorsAndTimeOutsFailTheCommand)
{
    // The bridge never answers: each transfer ends in its time-out (-21), at
    // once for the command, which does not poll after a failed write.
    SIMTINY_SetFault(SIMTINY_FAULT_USB_TIMEOUT, true);
    uint16_t v = 55;
    // The write fails with the time-out code and the read leaves v untouched. The emissivity stays
    // 128, the reset module's value as asserted here.
    EXPECT_EQ(set_prop_tpd_params(TINY_TPD_EMISSIVITY, 64), -21);
    EXPECT_EQ(get_prop_tpd_params(TINY_TPD_EMISSIVITY, &v), -21);
    EXPECT_EQ(v, 55);
    EXPECT_EQ(module_state().tpd[TINY_TPD_EMISSIVITY], 128);
    SIMTINY_SetFault(SIMTINY_FAULT_USB_TIMEOUT, false);

    // Another slave number is stalled by the bridge.
    uint8_t b[8] = {};
    EXPECT_EQ(i2c_usb_data_read(TINY_USB_READ_CODE, 0x3C, TINY_REG_DATA, 8, b), -21);
    // Without the module on USB the libusb path finds no device.
    SIMTINY_DetachUsb();
    EXPECT_EQ(spi_config_save(12), -21);
}

// ---- demonstration codes and helpers (I2C) ---------------------------------------

class TinyDemoTest : public TinyTransportTest
{
};
// TinyDemoTest runs only with kind 2, the I2C binding.
INSTANTIATE_TEST_SUITE_P(I2c, TinyDemoTest, ::testing::Values(2));

// Builds the expected wire of one parameter write: kind in the fourth byte, value high byte first
// in the last four, then an all-zero write to 0x1D08. long_write(1, 280) gives "9D00: 14 C5 00 01
// 00 00 01 18|1D08: 00 00 00 00 00 00 00 00", since 280 = 0x118.
std::string long_write(int kind, unsigned value)
{
    char b[96];
    std::snprintf(b, sizeof b, "9D00: 14 C5 00 %02X %02X %02X %02X %02X|1D08: 00 00 00 00 00 00 00 00", kind,
                  value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
    return b;
}

// The matching parameter read: kind in the fourth byte, no value, and a second write ending in 02.
std::string long_read(int kind)
{
    char b[96];
    std::snprintf(b, sizeof b, "9D00: 14 85 00 %02X 00 00 00 00|1D08: 00 00 00 00 00 00 00 02", kind);
    return b;
}

TEST_P(TinyDemoTest, DemonstrationCodesSendTheirRequests)
{
    // The save write to 0x1D00 that ends the TPD write code's requests.
    const std::string save = "1D00: 01 0B 0C 00 00 00 00 00";
    // Codes with an empty wire send nothing and return 0. The gain codes write kind 5 with 0 or 1.
    // The TPD read reads kinds 5, 1, 2, 3 and 4 in that order, and the TPD write writes the same
    // kinds and then saves.
    struct Case
    {
        int code, result;
        std::string wire;
    } cases[] = {
        {TINY_DEMO_NOTHING, 0, ""},
        {TINY_DEMO_SHOW_POINT_TEMP, 0, ""},
        {TINY_DEMO_SHOW_RECT_TEMP, 0, ""},
        {TINY_DEMO_GAIN_LOW, 0, long_write(5, 0)},
        {TINY_DEMO_GAIN_HIGH, 0, long_write(5, 1)},
        {TINY_DEMO_RESTORE_DEFAULT5, 0, "1D00: 01 0E 05 00 00 00 00 00"},
        {TINY_DEMO_READ_TPD, 0,
         long_read(5) + "|" + long_read(1) + "|" + long_read(2) + "|" + long_read(3) + "|" + long_read(4)},
        {TINY_DEMO_WRITE_TPD, 0,
         long_write(5, 0) + "|" + long_write(1, 280) + "|" + long_write(2, 280) + "|" + long_write(3, 100) + "|" +
             long_write(4, 100) + "|" + save},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.code);
        uint16_t v = 0;
        EXPECT_EQ(tiny_cmd_send(c.code, &v), c.result);
        EXPECT_EQ(writes_text(SIMTINY_TakeWrites()), c.wire);
    }
    // The module keeps what the TPD write sent: gain 0, 280 for reflected and ambient, and 100 for
    // emissivity and transmittance.
    SIMTINY_STATE s = module_state();
    EXPECT_EQ(s.tpd[TINY_TPD_GAIN], 0);
    EXPECT_EQ(s.tpd[TINY_TPD_REFLECTED], 280);
    EXPECT_EQ(s.tpd[TINY_TPD_AMBIENT], 280);
    EXPECT_EQ(s.tpd[TINY_TPD_EMISSIVITY], 100);
    EXPECT_EQ(s.tpd[TINY_TPD_TRANSMITTANCE], 100);

    // A module that fails its commands: 25 and 26 answer -1 and nothing is saved.
    const unsigned saves = module_state().saves;
    // With the fault on, module commands fail, and both TPD codes return -1 without reaching the
    // save, as the unchanged saves counter shows.
    SIMTINY_SetFault(SIMTINY_FAULT_CMD_FAIL, true);
    uint16_t v = 0;
    EXPECT_EQ(tiny_cmd_send(TINY_DEMO_READ_TPD, &v), -1);
    EXPECT_EQ(tiny_cmd_send(TINY_DEMO_WRITE_TPD, &v), -1);
    SIMTINY_SetFault(SIMTINY_FAULT_CMD_FAIL, false);
    EXPECT_EQ(module_state().saves, saves);
    // A code the camera does not build sends nothing.
    SIMTINY_TakeWrites();
    // Code 12 returns 0 without a transfer.
    EXPECT_EQ(tiny_cmd_send(12, &v), 0);
    EXPECT_TRUE(SIMTINY_TakeWrites().empty());
}

// Code 16 prints the correction table's first word and the environment of the
// module's calibration; code 24 restores the default configuration (argument 5).
TEST_P(TinyDemoTest, CorrectionTableAndRestoreDemonstrations)
{
    // The table is filled with 0x11 so that only its first word is set by hand.
    std::vector<uint8_t> flash(TINY_NUC_TABLE_BYTES, 0x11);
    flash[0] = 0x34; // the first word, 0x1234, low byte first
    flash[1] = 0x12;
    SIMTINY_SetMemory(TINY_NUC_FLASH_ADDRESS, flash);
    // These four values are what the code prints as EMS, TAU, TA and Tu, in that order; the word
    // 0x1234 prints as 4660.
    ASSERT_EQ(set_prop_tpd_params(TINY_TPD_EMISSIVITY, 120), 0);
    ASSERT_EQ(set_prop_tpd_params(TINY_TPD_TRANSMITTANCE, 125), 0);
    ASSERT_EQ(set_prop_tpd_params(TINY_TPD_AMBIENT, 295), 0);
    ASSERT_EQ(set_prop_tpd_params(TINY_TPD_REFLECTED, 305), 0);
    const SIMTINY_STATE before = module_state();

    testing::internal::CaptureStdout();
    // Passes a null argument; the code prints but changes nothing in the module, as the saves,
    // restores and emissivity checks below show.
    EXPECT_EQ(tiny_cmd_send(TINY_DEMO_READ_NUC, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "read_nuc_parameter\nnuc_table[0]=4660\nEMS=120\nTAU=125\nTA=295\nTu=305\n");
    SIMTINY_STATE after = module_state();
    EXPECT_EQ(after.saves, before.saves) << "reading changes nothing";
    EXPECT_EQ(after.restores, before.restores);
    EXPECT_EQ(after.tpd[TINY_TPD_EMISSIVITY], 120);

    SIMTINY_SetFault(SIMTINY_FAULT_CMD_FAIL, true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tiny_cmd_send(TINY_DEMO_READ_NUC, nullptr), -1);
    const std::string failed = testing::internal::GetCapturedStdout(); // the transport's own error lines between
    EXPECT_EQ(failed.rfind("read_nuc_parameter\n", 0), 0u) << failed;
    // The size check keeps compare inside the string. The output must end in "error\n" and hold no
    // nuc_table line, so a failed read stops before the table is printed.
    EXPECT_TRUE(failed.size() >= 6 && failed.compare(failed.size() - 6, 6, "error\n") == 0) << failed;
    EXPECT_EQ(failed.find("nuc_table"), std::string::npos) << failed;
    SIMTINY_SetFault(SIMTINY_FAULT_CMD_FAIL, false);

    SIMTINY_TakeWrites();
    testing::internal::CaptureStdout();
    // The restore sends one write to 0x1D00, prints its completion line and bumps the restores
    // counter by one, after which emissivity no longer reads 120.
    EXPECT_EQ(tiny_cmd_send(TINY_DEMO_RESTORE_DEFAULT5, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dpc_auto_detect completed\n");
    EXPECT_EQ(writes_text(SIMTINY_TakeWrites()), "1D00: 01 0E 05 00 00 00 00 00");
    after = module_state();
    EXPECT_EQ(after.restores, before.restores + 1);
    EXPECT_NE(after.tpd[TINY_TPD_EMISSIVITY], 120) << "the module's defaults are back";
}

TEST_P(TinyDemoTest, HelpersAndTheUsbSelection)
{
    // Each of these helpers returns 0 without any module work in this test.
    EXPECT_EQ(tiny_main(), 0);
    EXPECT_EQ(tiny_camera_ReleaseFrame(), 0);
    EXPECT_EQ(usr_test_func(3, 4), 0);
    EXPECT_EQ(init_pthread_sem(), 0);
    // init can be repeated, destroy cannot: the second destroy returns -1.
    EXPECT_EQ(init_pthread_sem(), 0); // made once
    EXPECT_EQ(destroy_pthread_sem(), 0);
    EXPECT_EQ(destroy_pthread_sem(), -1);
    // create and destroy pair up while nothing streams, and create can run again afterwards; the
    // console test below shows destroy refused while the module streams.
    EXPECT_EQ(create_data_demo(), 0);
    EXPECT_EQ(destroy_data_demo(), 0); // nothing streams in this process
    EXPECT_EQ(create_data_demo(), 0);

    // command_init selects USB: with the bridge gone the commands fail, with
    // it they reach the module.
    ASSERT_EQ(command_init(), 0);
    // command_init has rebound to USB although the fixture bound I2C. The next commands travel
    // over the bridge: -21 while it is detached, then 0 and a stored ambient of 290 once it is
    // back.
    SIMTINY_DetachUsb();
    EXPECT_EQ(set_prop_tpd_params(TINY_TPD_AMBIENT, 290), -21);
    SIMTINY_AttachUsb();
    EXPECT_EQ(set_prop_tpd_params(TINY_TPD_AMBIENT, 290), 0);
    EXPECT_EQ(module_state().tpd[TINY_TPD_AMBIENT], 290);
}

TEST_P(TinyDemoTest, CalibrationHelpers)
{
    // Raw values are kelvin times 64: 300 * 64 = 19200 converts to 300 − 273.15 = 26.85, and 0
    // converts to −273.15.
    EXPECT_NEAR(temp_value_converter(uint16_t(300 * 64)), 26.85f, 1e-4);
    EXPECT_NEAR(temp_value_converter(0), -273.15f, 1e-4);

    // The correction table, stored low byte first in the flash.
    std::vector<uint8_t> flash(TINY_NUC_TABLE_BYTES);
    // Word i is i * 7 + 0x1234 stored low byte first, so bytes 0 and 1 hold 0x34, 0x12 and bytes 2
    // and 3 hold 0x3B, 0x12.
    for (unsigned i = 0; i < TINY_NUC_TABLE_BYTES / 2; ++i)
    {
        const uint16_t w = uint16_t(i * 7 + 0x1234);
        flash[2 * i] = uint8_t(w);
        flash[2 * i + 1] = uint8_t(w >> 8);
    }
    SIMTINY_SetMemory(TINY_NUC_FLASH_ADDRESS, flash);
    std::vector<uint16_t> table(TINY_NUC_TABLE_BYTES / 2);
    ASSERT_EQ(read_nuc_parameter(table.data()), 0);
    for (unsigned i = 0; i < table.size(); ++i)
        ASSERT_EQ(table[i], uint16_t(i * 7 + 0x1234)) << i;

    ASSERT_EQ(set_prop_tpd_params(TINY_TPD_EMISSIVITY, 120), 0);
    ASSERT_EQ(set_prop_tpd_params(TINY_TPD_TRANSMITTANCE, 125), 0);
    TINY_ENV_PARAM env{};
    // ta and tu read back as 300, which nothing in this test sets.
    ASSERT_EQ(get_temp_cal_info(&env), 0);
    EXPECT_EQ(std::tuple(env.ems, env.tau, env.ta, env.tu),
              std::tuple(uint16_t(120), uint16_t(125), uint16_t(300), uint16_t(300)));

    TINY_CALI_PARAM org{}, same{}, lower{};
    ASSERT_EQ(calculate_org_env_cali_parameter(&env, &org), 0);
    print_cali_info(&org);
    // Independent check of the factors.
    const double e = 120 / 128.0, tau = 125 / 128.0;
    EXPECT_NEAR(org.gain, 1.0 / (e * tau), 1e-12);
    EXPECT_NEAR(org.offset, (1 - e) * tau * std::pow(300.0, 4) + (1 - tau) * std::pow(300.0, 4), 1e-3);

    // The same environment gives back the module's temperatures; a lower
    // emissivity raises those above the surroundings.
    const std::vector<uint16_t> temps = {uint16_t(310 * 64), uint16_t(350 * 64), uint16_t(400 * 64)};
    std::vector<double> signal(temps.size());
    ASSERT_EQ(reverse_temp_frame_to_nuc(temps.data(), int(temps.size()), &org, signal.data()), 0);
    ASSERT_EQ(calculate_new_env_cali_parameter(&env, &same), 0);
    std::vector<uint16_t> back(temps.size()), hotter(temps.size());
    ASSERT_EQ(temp_calc_with_new_env_calibration(signal.data(), int(signal.size()), &same, back.data()), 0);
    EXPECT_EQ(back, temps);
    TINY_ENV_PARAM low = env;
    // Emissivity 64 is 64/128 = 0.5, well under the 0.9375 above, and every temperature comes out
    // above its original.
    low.ems = 64;
    ASSERT_EQ(calculate_new_env_cali_parameter(&low, &lower), 0);
    ASSERT_EQ(temp_calc_with_new_env_calibration(signal.data(), int(signal.size()), &lower, hotter.data()), 0);
    for (size_t i = 0; i < temps.size(); ++i)
        EXPECT_GT(hotter[i], temps[i]) << i;

    // Zero emissivity is refused with -1 instead of giving factors.
    TINY_ENV_PARAM zero = env;
    zero.ems = 0;
    EXPECT_EQ(calculate_new_env_cali_parameter(&zero, &lower), -1);
}
// The console loop runs the codes it reads while the module streams; the
// stream buffers stay while it streams.
TEST_P(TinyDemoTest, ConsoleLoopRunsCodesFromStandardInput)
{
    // Streaming is on from here, so destroy_data_demo is refused with -1.
    ASSERT_EQ(tiny_open(), 0);
    EXPECT_EQ(destroy_data_demo(), -1);
    // Standard input is swapped for the read end of a pipe, with fd 0 saved by dup and put back
    // afterwards. The write end is closed once the input is written, so the loop reaches end of
    // input and returns.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(p[0], 0), 0);
    ::close(p[0]);
    const char input[] = "19 abc 20\n258\n";
    ASSERT_EQ(::write(p[1], input, sizeof input - 1), ssize_t(sizeof input - 1));
    ::close(p[1]);
    // clearerr drops any end-of-file flag stdin holds, before the loop reads and again after fd 0
    // is restored.
    std::clearerr(stdin);
    SIMTINY_TakeWrites();
    EXPECT_EQ(cmd_function(nullptr), nullptr); // returns at the end of the input
    ::dup2(saved, 0);
    ::close(saved);
    std::clearerr(stdin);
    // 258 needs a value: refused without a transfer.
    EXPECT_EQ(writes_text(SIMTINY_TakeWrites()), long_write(5, 0) + "|" + long_write(5, 1));
    EXPECT_EQ(module_state().tpd[TINY_TPD_GAIN], 1);
}
} // namespace
