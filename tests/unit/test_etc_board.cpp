// Board support on the simulated board: initialisation, watchdog, resets,
// firmware validation and installation, GPIO, LED, MAC and serial number,
// physical-memory mappings and kernel modules.
#include "board_reset.h"
#include "board_sim.h"
#include "cmdrun.h"
#include "qx_etc.h"
#include "test_support.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// Counts resets seen by the emulated "reboot" command. It is atomic because the delayed-reset and
// upgrade tests poll it while the reset fires later, outside the call that scheduled it.
std::atomic<int> g_reboots{0};

// Counts recorded commands whose program is prog, either by bare name or as the last path
// component. For prog "mount", "/bin/mount" matches because the compare starts at index 10-5-1=4
// and finds "/mount". "remount" does not match, because from index 1 it finds "emount". Empty
// argument lists are skipped.
size_t count_program(const std::vector<CmdArgs> &cmds, const std::string &prog)
{
    size_t n = 0;
    for (auto &c : cmds)
        if (!c.empty() && (c[0] == prog || (c[0].size() > prog.size() &&
                                            c[0].compare(c[0].size() - prog.size() - 1, std::string::npos,
                                                         "/" + prog) == 0)))
            ++n;
    return n;
}

// Reads the 32-bit word at byte offset addr of the simulated /dev/mem under the test root, in host
// byte order. It returns 0xFFFFFFFF when the file cannot be opened or the read is short, so a
// missing device reads as all ones instead of failing the test.
uint32_t mem_word(const std::string &root, uint32_t addr)
{
    int fd = open((root + "/dev/mem").c_str(), O_RDONLY);
    uint32_t v = 0xFFFFFFFF;
    if (fd >= 0)
    {
        if (pread(fd, &v, 4, addr) != 4)
            v = 0xFFFFFFFF;
        close(fd);
    }
    return v;
}

// The ASSERT macros here end only this helper on failure; the calling test body goes on running.
void set_mem_word(const std::string &root, uint32_t addr, uint32_t v)
{
    int fd = open((root + "/dev/mem").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &v, 4, addr), 4);
    close(fd);
}

// Polls every 20 ms until the limit. It checks once more after the deadline, so a condition that
// became true during the last sleep still counts.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if (cond())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// Runs cmd through the shell and returns the raw std::system status, which is 0 only when the
// command exits with status 0.
int sh(const std::string &cmd) { return std::system(cmd.c_str()); }
} // namespace

// Each test gets a fresh device root from DeviceRootTest, a prepared board and a reboot command
// that is counted instead of executed.
class BoardTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        ASSERT_EQ(BRD_PrepareBoard(), 0);
        // A reset must not end the test program: count it instead.
        CMD_SetEmulation("reboot", [](const CmdArgs &, std::string *) {
            ++g_reboots;
            return 0;
        });
        // g_reboots is global across tests, so it is zeroed after the emulation is registered;
        // every test therefore starts at zero resets.
        g_reboots = 0;
    }
    void TearDown() override
    {
        // Tests register upgrader and sh emulations with lambdas that capture their locals by
        // reference. Clearing them here keeps a later test from calling into a finished test's
        // stack frame.
        CMD_ClearEmulation("upgrader");
        CMD_ClearEmulation("sh");
        DeviceRootTest::TearDown();
    }
    // Reads a file by its device path relative to the simulated root.
    std::string Slurp(const std::string &device_path) { return ReadFile(root + device_path); }
};

// ---- initialisation and watchdog -----------------------------------------------------------

TEST_F(BoardTest, InitialisationBringsUpTheBoardAndTheWatchdogIsClearedEverySecond)
{
    // Initialisation state is global: a second call without Termination is refused with
    // QX_ETC_ERR_ALREADY_INIT.
    ASSERT_EQ(QX_ETC_Initialization(nullptr), 0);
    EXPECT_EQ(QX_ETC_Initialization(nullptr), QX_ETC_ERR_ALREADY_INIT);
    // Initialisation writes these watchdog values; with NoWDT set, the NoWdtOnDisablesTheClearing
    // test expects both registers to stay 0.
    EXPECT_EQ(mem_word(root, QX_ETC_WDT_LOAD), 0x800000u);
    EXPECT_EQ(mem_word(root, QX_ETC_WDT_CONTROL), 3u);
    // Pin multiplexing of the board and of the I2C pins reached the registers.
    EXPECT_EQ(mem_word(root, 0x10FF0044), 0x601u);
    EXPECT_EQ(mem_word(root, 0x112F0064), 0x1u);
    EXPECT_EQ(mem_word(root, 0x111F0018), 0x411u);
    EXPECT_EQ(Slurp("/dev/pwm4wLED"), "5\n");
    // In each of the three rounds the test dirties the interrupt-clear register and expects the
    // library to zero it again within 1.5 s. This shows the clearing recurs and is not a single
    // write at start-up.
    for (int round = 0; round < 3; ++round)
    {
        set_mem_word(root, QX_ETC_WDT_INTCLR, 0xDEADBEEF);
        EXPECT_TRUE(wait_for([&] { return mem_word(root, QX_ETC_WDT_INTCLR) == 0; }, 1500ms)) << round;
    }
    EXPECT_EQ(QX_ETC_Termination(), 0);
    // Termination is also tracked: a second call reports QX_ETC_ERR_NOT_INIT.
    EXPECT_EQ(QX_ETC_Termination(), QX_ETC_ERR_NOT_INIT);
    // Once terminated, nobody clears the register any more.
    set_mem_word(root, QX_ETC_WDT_INTCLR, 0xDEADBEEF);
    // 1300 ms is longer than the one-second clearing period, so a clearer still running would have
    // zeroed the word.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(mem_word(root, QX_ETC_WDT_INTCLR), 0xDEADBEEFu);
}

TEST_F(BoardTest, NoWdtSkipsTheWatchdogEvenWithoutTheMemoryDevice)
{
    ASSERT_EQ(BENV_Set("NoWDT", "1"), 0);
    ASSERT_EQ(unlink((root + "/dev/mem").c_str()), 0);
    // With /dev/mem replaced by a directory, opening it as a device fails. Any attempt to set up
    // the watchdog would therefore show up as the QX_ETC_ERR_WDT bit.
    ASSERT_EQ(mkdir((root + "/dev/mem").c_str(), 0755), 0); // cannot be opened as a device
    // Initialisation returns a bitmask of error flags. Only the watchdog bit is checked, since
    // other setup may also fail without the memory device.
    int bits = QX_ETC_Initialization(nullptr);
    EXPECT_EQ(bits & QX_ETC_ERR_WDT, 0);
    EXPECT_EQ(QX_ETC_Termination(), 0);

    // An empty NoWDT value counts as not bypassed, so this time the watchdog setup is attempted
    // and the error bit appears.
    ASSERT_EQ(BENV_Set("NoWDT", ""), 0);
    bits = QX_ETC_Initialization(nullptr);
    EXPECT_EQ(bits & QX_ETC_ERR_WDT, QX_ETC_ERR_WDT);
    EXPECT_EQ(QX_ETC_Termination(), 0);
}

TEST_F(BoardTest, NoWdtOnDisablesTheClearing)
{
    ASSERT_EQ(BENV_Set("NoWDT", "1"), 0);
    ASSERT_EQ(QX_ETC_Initialization(nullptr), 0);
    // With the bypass on, the watchdog registers are never written, and the register written next
    // is left alone for longer than a clearing period.
    EXPECT_EQ(mem_word(root, QX_ETC_WDT_LOAD), 0u);
    EXPECT_EQ(mem_word(root, QX_ETC_WDT_CONTROL), 0u);
    set_mem_word(root, QX_ETC_WDT_INTCLR, 0xDEADBEEF);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(mem_word(root, QX_ETC_WDT_INTCLR), 0xDEADBEEFu);
    EXPECT_EQ(QX_ETC_Termination(), 0);
}

TEST_F(BoardTest, WatchdogBypassLooksAtTheFirstCharacterOnly)
{
    struct Case
    {
        const char *value; // nullptr: not set
        int bypass;
    } cases[] = {{nullptr, 0}, {"1", 1}, {"10", 1}, {"1abc", 1}, {"0", 0}, {"01", 0}, {"yes", 0}};
    for (const Case &c : cases)
    {
        ASSERT_EQ(BENV_Set("NoWDT", c.value ? c.value : ""), 0);
        EXPECT_EQ(QX_ETC_WDT_CheckBypass(), c.bypass) << (c.value ? c.value : "(unset)");
    }
}

// ---- resets ----------------------------------------------------------------------------------

TEST_F(BoardTest, DelayedResetResetsExactlyOnceAfterTheDelay)
{
    // Time is measured from before the call. The 950 ms bound leaves 50 ms of slack for the
    // one-second delay.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(QX_ETC_DelayedReset(1), 0);
    // Halfway through the delay no reset may have happened yet.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(g_reboots, 0);
    EXPECT_TRUE(wait_for([] { return g_reboots > 0; }, 2000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 950ms);
    // Waiting a further 1200 ms after the first reset shows that no second reset is scheduled.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(g_reboots, 1);
    EXPECT_EQ(count_program(RecordedCommands(root), "reboot"), 1u);
}

// EXPECT_EXIT runs the block in a child process, so the real exit from PLAT_BoardReset ends only
// that child. The child must exit with code 42.
TEST_F(BoardTest, RebootEndsTheProgramWithTheBoardResetCode)
{
    // The board's own emulation of the reboot command.
    EXPECT_EXIT(
        {
            CMD_ClearEmulation("reboot");
            // A fresh registration, as at start-up.
            CMD_SetEmulation("reboot", [](const CmdArgs &, std::string *) -> int { PLAT_BoardReset("reboot"); });
            QX_ETC_INFO_Reset();
        },
        ::testing::ExitedWithCode(42), "");
}

// ---- firmware ---------------------------------------------------------------------------------

class FirmwareTest : public BoardTest
{
  protected:
    // Directory under the root holding two P-256 keys: key.pem, whose public half is installed,
    // and other.pem, which the board does not know.
    std::string keys;
    void SetUp() override
    {
        BoardTest::SetUp();
        keys = root + "/keys";
        ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
        ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + keys +
                     "/key.pem 2>/dev/null"),
                  0);
        ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + keys +
                     "/other.pem 2>/dev/null"),
                  0);
        // The public key goes under the test root at the path the library reports. mkdir -p
        // creates its parent directory first.
        std::string pub = root + QX_ETC_FW_PublicKeyPath();
        ASSERT_EQ(sh("mkdir -p \"$(dirname " + pub + ")\" && openssl pkey -in " + keys + "/key.pem -pubout -out " +
                     pub),
                  0);
    }
    // Writes the upload: payload, then (unless key is empty) signature and trailer.
    void WriteImage(const std::string &payload, const std::string &key, bool tamper = false)
    {
        // The payload is written to its own file because openssl signs a file. The signature
        // covers the payload bytes only.
        std::string pfile = keys + "/payload.bin";
        {
            std::ofstream o(pfile, std::ios::binary);
            o << payload;
        }
        std::string image = payload;
        if (!key.empty())
        {
            ASSERT_EQ(sh("openssl dgst -sha256 -sign " + keys + "/" + key + " -out " + keys + "/sig.bin " + pfile), 0);
            std::string sig = ReadFile(keys + "/sig.bin");
            ASSERT_FALSE(sig.empty());
            // Image layout: payload, signature, "QXFWSIG1", the signature length as 4 big-endian
            // bytes, then 4 zero bytes. For example, a 71-byte signature adds the bytes 00 00 00
            // 47 after the magic.
            image += sig;
            image += "QXFWSIG1";
            uint32_t n = static_cast<uint32_t>(sig.size());
            image += static_cast<char>(n >> 24);
            image += static_cast<char>(n >> 16);
            image += static_cast<char>(n >> 8);
            image += static_cast<char>(n);
            image += std::string(4, '\0');
        }
        // Tampering flips the low bit of the middle payload byte after signing. With 20000 'x'
        // bytes, byte 10000 becomes 'y', so the signature no longer matches.
        if (tamper)
            image[payload.size() / 2] ^= 0x01;
        // Truncating ensures a shorter image fully replaces an earlier, longer one.
        std::ofstream o(root + "/data/upload/upgrade.img", std::ios::binary | std::ios::trunc);
        o << image;
    }
    void PutUpgrader()
    {
        // Creates the installer script in the directory where the validator mounts the image and
        // looks for "upgrader".
        ASSERT_EQ(DEV_MakeDirs("/tmp/.mntTest"), 0);
        std::ofstream(root + "/tmp/.mntTest/upgrader") << "#!/bin/sh\n";
    }
};

TEST_F(FirmwareTest, ImagesWithoutAValidSignatureAreRefusedBeforeAnythingRuns)
{
    PutUpgrader();
    int upgrader_runs = 0;
    // Counts installer runs, which must stay zero for every refused image.
    CMD_SetEmulation("upgrader", [&](const CmdArgs &, std::string *) {
        ++upgrader_runs;
        return 0;
    });
    const std::string payload(20000, 'x');
    struct Case
    {
        const char *what;
        std::function<void()> prepare;
    } cases[] = {
        {"unsigned", [&] { WriteImage(payload, ""); }},
        {"signed with another key", [&] { WriteImage(payload, "other.pem"); }},
        {"changed after signing", [&] { WriteImage(payload, "key.pem", true); }},
        {"empty file", [&] { std::ofstream(root + "/data/upload/upgrade.img", std::ios::trunc); }},
        {"trailer naming an oversized signature",
         [&] {
             // The trailer names a 0x7fffffff-byte signature, far larger than the 20000-byte file
             // that holds it.
             std::string img = payload + "QXFWSIG1" + std::string("\x7f\xff\xff\xff", 4) + std::string(4, '\0');
             std::ofstream(root + "/data/upload/upgrade.img", std::ios::binary | std::ios::trunc) << img;
         }},
        {"no image", [&] { unlink((root + "/data/upload/upgrade.img").c_str()); }},
        {"no public key",
         [&] {
             WriteImage(payload, "key.pem");
             // The image is properly signed, but without the public key it cannot be verified and
             // is refused.
             unlink((root + QX_ETC_FW_PublicKeyPath()).c_str());
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        c.prepare();
        EXPECT_EQ(QX_ETC_FW_UPGRADE_ValidateImage(), QX_ETC_ERR_FW_INVALID);
    }
    EXPECT_EQ(upgrader_runs, 0);
    auto cmds = RecordedCommands(root);
    // No mount or installer appears in the command log, so every refusal happens before the image
    // is mounted.
    EXPECT_EQ(count_program(cmds, "mount"), 0u);
    EXPECT_EQ(count_program(cmds, "upgrader"), 0u);
    // Start returns -1 because no image has passed validation.
    EXPECT_EQ(QX_ETC_FW_UPGRADE_Start(), -1); // nothing validated
}

TEST_F(FirmwareTest, SignedImageIsValidatedByItsInstallerAndUnmounted)
{
    // The 70000-byte payload is expected again in the mount's sizelimit, which shows that only the
    // signed bytes are mounted and the signature and trailer are not.
    const std::string payload(70000, 'f');
    WriteImage(payload, "key.pem");
    // Without an installer in the image.
    EXPECT_EQ(QX_ETC_FW_UPGRADE_ValidateImage(), QX_ETC_ERR_FW_INVALID);

    PutUpgrader();
    // The installer's exit status is its verdict: 1 rejects the image and 0 accepts it.
    int verdict = 1;
    std::vector<CmdArgs> seen;
    CMD_SetEmulation("upgrader", [&](const CmdArgs &a, std::string *) {
        seen.push_back(a);
        return verdict;
    });
    EXPECT_EQ(QX_ETC_FW_UPGRADE_ValidateImage(), QX_ETC_ERR_FW_INVALID); // the installer says no
    verdict = 0;
    EXPECT_EQ(QX_ETC_FW_UPGRADE_ValidateImage(), 0);
    ASSERT_EQ(seen.size(), 2u);
    std::string mnt = root + "/tmp/.mntTest";
    // The installer is run in check mode with "-v" and pointed at the mount directory with "-f".
    EXPECT_EQ(seen[1], (CmdArgs{mnt + "/upgrader", "-v", "-f", mnt}));

    // The last validation: mkdir, mount of exactly the signed bytes, installer, unmount.
    auto cmds = RecordedCommands(root);
    // The last four recorded commands make up the whole accepted validation.
    std::vector<CmdArgs> tail(cmds.end() - 4, cmds.end());
    EXPECT_EQ(tail[0], (CmdArgs{"/bin/mkdir", "-p", mnt}));
    EXPECT_EQ(tail[1], (CmdArgs{"/bin/mount", "-o", "loop,ro,sizelimit=70000",
                                root + "/data/upload/upgrade.img", mnt}));
    EXPECT_EQ(tail[2], (CmdArgs{mnt + "/upgrader", "-v", "-f", mnt}));
    EXPECT_EQ(tail[3], (CmdArgs{"/bin/umount", mnt}));
}

TEST_F(FirmwareTest, MountFailureIsRetriedOnceThenRefused)
{
    WriteImage(std::string(5000, 'm'), "key.pem");
    PutUpgrader();
    CMD_SetEmulation("upgrader", [](const CmdArgs &, std::string *) { return 0; });
    int mounts = 0;
    // The first mount returns 32 and later ones return 0, so one retry succeeds and two mounts are
    // counted.
    CMD_SetEmulation("mount", [&](const CmdArgs &, std::string *) { return ++mounts == 1 ? 32 : 0; });
    EXPECT_EQ(QX_ETC_FW_UPGRADE_ValidateImage(), 0);
    EXPECT_EQ(mounts, 2);
    // The counter restarts from -100 so the result shows the number of attempts. Ending at -98
    // means exactly two mounts: one attempt plus one retry.
    mounts = -100; // fails from now on
    // The comma operator counts the attempt, then returns 32, so every mount fails.
    CMD_SetEmulation("mount", [&](const CmdArgs &, std::string *) { return ++mounts, 32; });
    EXPECT_EQ(QX_ETC_FW_UPGRADE_ValidateImage(), QX_ETC_ERR_FW_INVALID);
    EXPECT_EQ(mounts, -98);
    CMD_ClearEmulation("mount");
}

TEST_F(FirmwareTest, OneUpgradeAtATime)
{
    WriteImage(std::string(5000, 'u'), "key.pem");
    PutUpgrader();
    std::atomic<int> installs{0};
    CMD_SetEmulation("upgrader", [&](const CmdArgs &a, std::string *) {
        // Check runs sleep 400 ms, which keeps the first validation busy while the second one
        // starts 100 ms later. Any other installer call counts as an install.
        if (a.size() > 1 && a[1] == "-v")
            std::this_thread::sleep_for(400ms);
        else
            ++installs;
        return 0;
    });
    int r1 = -1, r2 = -1;
    std::thread t1([&] { r1 = QX_ETC_FW_UPGRADE_ValidateImage(); });
    std::this_thread::sleep_for(100ms);
    std::thread t2([&] { r2 = QX_ETC_FW_UPGRADE_ValidateImage(); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, QX_ETC_ERR_FW_INVALID); // refused while the first one ran

    // After a successful validation Start is accepted once. A second Start and any new validation
    // are refused while the upgrade is pending.
    ASSERT_EQ(QX_ETC_FW_UPGRADE_Start(), 0);
    EXPECT_EQ(QX_ETC_FW_UPGRADE_Start(), -1);
    EXPECT_EQ(QX_ETC_FW_UPGRADE_ValidateImage(), QX_ETC_ERR_FW_INVALID);
    // One second later the installer runs, then the board resets.
    EXPECT_TRUE(wait_for([&] { return g_reboots > 0; }, 4000ms));
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(g_reboots, 1);
    std::string mnt = root + "/tmp/.mntTest";
    bool install_seen = false;
    // The install run uses "-f" and the mount directory without "-v".
    for (auto &c : RecordedCommands(root))
        if (c == CmdArgs{mnt + "/upgrader", "-f", mnt})
            install_seen = true;
    EXPECT_TRUE(install_seen);
}

TEST_F(FirmwareTest, ImageReplacedAfterValidationIsNotInstalled)
{
    WriteImage(std::string(5000, 'a'), "key.pem");
    PutUpgrader();
    std::atomic<int> installs{0};
    CMD_SetEmulation("upgrader", [&](const CmdArgs &a, std::string *) {
        if (a.size() > 1 && a[1] == "-f")
            ++installs;
        return 0;
    });
    ASSERT_EQ(QX_ETC_FW_UPGRADE_ValidateImage(), 0);
    // The validated image is replaced by one signed with the unknown key. Start still succeeds and
    // the board still resets, but the installer must never be run with "-f".
    WriteImage(std::string(5000, 'b'), "other.pem");
    ASSERT_EQ(QX_ETC_FW_UPGRADE_Start(), 0);
    EXPECT_TRUE(wait_for([&] { return g_reboots > 0; }, 4000ms));
    EXPECT_EQ(installs, 0);
}

// ---- GPIO, LED, MAC, serial ----------------------------------------------------------------

TEST_F(BoardTest, AlarmOutputDrivesGpio72)
{
    struct Case
    {
        int first, on;
        const char *value;
    } cases[] = {{0, 5, "1"}, {3, 0, "0"}, {9, 1, "1"}, {-1, -1, "1"}, {0, 0, "0"}};
    for (const Case &c : cases)
    {
        EXPECT_EQ(QX_ETC_INFO_Set_Alarm(c.first, c.on), 0);
        // Only the first character is compared, so a trailing line end does not matter.
        EXPECT_EQ(Slurp("/sys/class/gpio/gpio72/value").substr(0, 1), c.value) << c.on;
        EXPECT_EQ(Slurp("/sys/class/gpio/gpio72/direction").substr(0, 3), "out");
        EXPECT_EQ(Slurp("/sys/class/gpio/export"), "72");
        EXPECT_EQ(Slurp("/sys/class/gpio/unexport"), "72");
    }
    // Calls from several threads each complete their whole sequence.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Eight threads make 50 calls each with alternating values. None may fail, and the final value
    // must still be a single 0 or 1.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                if (QX_ETC_INFO_Set_Alarm(0, (t + i) & 1) != 0)
                    ++failures;
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
    std::string v = Slurp("/sys/class/gpio/gpio72/value").substr(0, 1);
    EXPECT_TRUE(v == "0" || v == "1");
    // Without the value file, setting the alarm fails with QX_ETC_ERR_GPIO.
    ASSERT_EQ(unlink((root + "/sys/class/gpio/gpio72/value").c_str()), 0);
    EXPECT_EQ(QX_ETC_INFO_Set_Alarm(0, 1), QX_ETC_ERR_GPIO);
}

TEST_F(BoardTest, FactoryResetSwitchReadsGpio48)
{
    EXPECT_EQ(QX_ETC_INFO_Get_FactoryReset_Switch(), 1); // released
    std::ofstream(root + "/sys/class/gpio/gpio48/value") << "0\n";
    EXPECT_EQ(QX_ETC_INFO_Get_FactoryReset_Switch(), 0); // pressed
    // While the value file exists, the pin is read directly and nothing is exported.
    EXPECT_EQ(Slurp("/sys/class/gpio/export"), ""); // read without exporting
    // An empty value file reads as -1.
    std::ofstream(root + "/sys/class/gpio/gpio48/value", std::ios::trunc);
    EXPECT_EQ(QX_ETC_INFO_Get_FactoryReset_Switch(), -1);
    sh("rm -rf " + root + "/sys/class/gpio/gpio48");
    // With the pin directory gone the result is still -1, but an export of pin 48 is attempted.
    EXPECT_EQ(QX_ETC_INFO_Get_FactoryReset_Switch(), -1);
    EXPECT_EQ(Slurp("/sys/class/gpio/export"), "48");
}

TEST_F(BoardTest, FrontLedPassesTheModeToTheDriver)
{
    // LED initialisation writes mode 5 to the driver and loads one kernel module, as the single
    // insmod below shows.
    ASSERT_EQ(QX_ETC_INFO_Initialization(), 0);
    EXPECT_EQ(Slurp("/dev/pwm4wLED"), "5\n");
    // Only the second argument reaches the driver; the first does not appear in what it receives.
    EXPECT_EQ(QX_ETC_INFO_Front_LED(7, 3), 0);
    EXPECT_EQ(Slurp("/dev/pwm4wLED"), "3\n");
    EXPECT_EQ(count_program(RecordedCommands(root), "insmod"), 1u);
    EXPECT_EQ(QX_ETC_INFO_Termination(), 0);
    ASSERT_EQ(unlink((root + "/dev/pwm4wLED").c_str()), 0);
    // Without the LED device, initialisation fails with QX_ETC_ERR_LED_OPEN, yet Front_LED still
    // returns 0.
    EXPECT_EQ(QX_ETC_INFO_Initialization(), QX_ETC_ERR_LED_OPEN);
    EXPECT_EQ(QX_ETC_INFO_Front_LED(0, 2), 0); // no device: no effect
    QX_ETC_INFO_Termination();
}

TEST_F(BoardTest, SerialNumberReadsBackWithoutLineEnd)
{
    char buf[32];
    // A 16-byte buffer and a null buffer are both refused before the boot environment is read, so
    // fw_printenv never runs.
    EXPECT_EQ(QX_ETC_INFO_Get_SerialNumber(buf, 16), -1);
    EXPECT_EQ(QX_ETC_INFO_Get_SerialNumber(nullptr, 32), -1);
    EXPECT_EQ(count_program(RecordedCommands(root), "fw_printenv"), 0u);

    ASSERT_EQ(QX_ETC_INFO_Set_SerialNumber("SN0042"), 0);
    std::string v;
    ASSERT_TRUE(BENV_Get("serial", v));
    EXPECT_EQ(v, "SN0042");
    ASSERT_EQ(QX_ETC_INFO_Get_SerialNumber(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "SN0042");

    // The whole 20-character serial is stored. On reading back, a 32-byte buffer receives 16
    // characters, while a 17-byte buffer receives size-2, that is 15.
    ASSERT_EQ(QX_ETC_INFO_Set_SerialNumber("ABCDEFGHIJKLMNOPQRST"), 0);
    ASSERT_EQ(QX_ETC_INFO_Get_SerialNumber(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ABCDEFGHIJKLMNOP"); // 16 characters
    char small[17];
    ASSERT_EQ(QX_ETC_INFO_Get_SerialNumber(small, sizeof small), 0);
    EXPECT_STREQ(small, "ABCDEFGHIJKLMNO"); // size - 2

    // A value with a line end is refused, since it would add a second "serial=1" entry. The
    // earlier serial stays in place.
    EXPECT_EQ(QX_ETC_INFO_Set_SerialNumber("BAD\nserial=1"), -1);
    ASSERT_TRUE(BENV_Get("serial", v));
    EXPECT_EQ(v, "ABCDEFGHIJKLMNOPQRST"); // kept
}

TEST_F(BoardTest, MacAddressGoesIntoTheBootEnvironment)
{
    // A null address is accepted and returns 0.
    EXPECT_EQ(QX_ETC_INFO_Set_MacAddress(nullptr), 0);
    // Only the 17-character address is stored; the text after it is dropped.
    ASSERT_EQ(QX_ETC_INFO_Set_MacAddress("00:11:22:D6:00:01 trailing"), 0);
    std::string v;
    ASSERT_TRUE(BENV_Get("ethaddr", v));
    EXPECT_EQ(v, "00:11:22:D6:00:01");
    // A short address, non-hex digits, dash separators and an empty string are each refused, and
    // the stored address stays unchanged.
    for (const char *bad : {"00:11:22:D6:00", "zz:11:22:33:44:55", "00-11-22-33-44-55", ""})
    {
        EXPECT_EQ(QX_ETC_INFO_Set_MacAddress(bad), -1) << bad;
        ASSERT_TRUE(BENV_Get("ethaddr", v));
        EXPECT_EQ(v, "00:11:22:D6:00:01");
    }
}

// ---- physical memory and modules ------------------------------------------------------------

TEST_F(BoardTest, MappingsAreSharedAndCounted)
{
    // A zero-length mapping is refused with nullptr.
    EXPECT_EQ(memmap(0x12050000, 0), nullptr);
    auto *a = static_cast<volatile uint32_t *>(memmap(0x12050000, 32));
    // An address inside an existing window reuses that mapping at the same offset: 0x12050008
    // gives a plus 8 bytes. Mapping the same range again returns the same pointer.
    auto *a2 = static_cast<volatile uint32_t *>(memmap(0x12050008, 4)); // same window
    auto *b = static_cast<volatile uint32_t *>(memmap(0x100C0000, 16));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a2), reinterpret_cast<uintptr_t>(a) + 8);
    EXPECT_EQ(memmap(0x12050000, 32), a);
    *b = 0x12345678;
    EXPECT_EQ(mem_word(root, 0x100C0000), 0x12345678u);
    // The first node goes after three unmaps; the later one stays reachable.
    EXPECT_EQ(memunmap(const_cast<uint32_t *>(a)), 0);
    EXPECT_EQ(memunmap(const_cast<uint32_t *>(a2)), 0);
    EXPECT_EQ(memunmap(const_cast<uint32_t *>(a)), 0);
    EXPECT_EQ(memunmap(const_cast<uint32_t *>(a)), -1);
    EXPECT_EQ(memmap(0x100C0004, 4), reinterpret_cast<void *>(const_cast<uint32_t *>(b) + 1));
    EXPECT_EQ(memunmap(const_cast<uint32_t *>(b)), 0);
    EXPECT_EQ(memunmap(const_cast<uint32_t *>(b)), 0);
    EXPECT_EQ(memunmap(const_cast<uint32_t *>(b)), -1);
}

TEST_F(BoardTest, KernelModulesLoadOnlyForTheirSensors)
{
    struct Case
    {
        uint32_t sensor;
        int loader_status, result;
        size_t runs;
    } cases[] = {
        {0x10001002, 0, 0, 1}, // imx307
        {0x10000000, 0, 0, 1}, // none
        {0x10001003, 0, 0, 0}, // another sensor: nothing to load
        {0x10001002, 1, -1, 1},
    };
    for (const Case &c : cases)
    {
        size_t runs = 0;
        // Each case registers a fresh emulation that replaces the previous one. Every call,
        // including the none case, must be a three-argument shell command whose script loads with
        // the imx307 arguments.
        CMD_SetEmulation("sh", [&](const CmdArgs &a, std::string *) {
            ++runs;
            EXPECT_EQ(a.size(), 3u);
            EXPECT_NE(a.back().find("load3516av300 -a -sensor0 imx307 -osmem 128 -total 1024 -offline"),
                      std::string::npos);
            return c.loader_status;
        });
        EXPECT_EQ(QX_ETC_MODULE_LoadForSensor(c.sensor), c.result) << std::hex << c.sensor;
        EXPECT_EQ(runs, c.runs);
    }
}
