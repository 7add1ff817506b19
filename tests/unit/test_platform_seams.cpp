/*
 * Tests for the seams the program runs through under test: device paths rebased under a per-test
 * root directory, a command runner that logs each command and by default does not execute it,
 * emulated boot-environment tools, a device clock kept as an offset over the host clock, the
 * coloured log prefix, and the board-reset exit. SeamTest takes the root and its setup from
 * DeviceRootTest. Any test that turns on execute mode or installs an emulation must undo it before
 * it ends, because those settings outlast the test that made them.
 */
#include "board_reset.h"
#include "cmdrun.h"
#include "devroot.h"
#include "qx_log.h"
#include "sysclock.h"
#include "test_support.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <vector>

// Adds nothing to DeviceRootTest; the tests use its root member, the directory every device path
// lands under.
class SeamTest : public DeviceRootTest
{
};

TEST_F(SeamTest, DevicePathsLandUnderTheRoot)
{
    // Only absolute device paths are rebased onto root; a relative path comes back unchanged.
    EXPECT_EQ(DEV_Path("/config/config.cfg"), root + "/config/config.cfg");
    EXPECT_EQ(DEV_Path("relative/file"), "relative/file");
    char small[8];
    // root plus "/config/config.cfg" cannot fit in 8 bytes, so the call fails with -1 and leaves
    // an empty string rather than a cut path.
    EXPECT_EQ(DEV_PathBuf(small, sizeof small, "/config/config.cfg"), -1);
    EXPECT_EQ(small[0], '\0');
    // The stat below proves the file was created under root, not at the host's /tmp/x.
    FILE *f = DEV_fopen("/tmp/x", "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct stat st;
    EXPECT_EQ(stat((root + "/tmp/x").c_str(), &st), 0);
}

TEST_F(SeamTest, CommandsAreRecordedWithTheirExactArguments)
{
    // The second command's quotes, backslash, tab and newline check that one logged line
    // round-trips any argument; a raw newline would split the entry across two lines.
    std::vector<CmdArgs> cases = {
        {"ifconfig", "eth0", "192.168.0.5", "netmask", "255.255.255.0"},
        {"echo", "two words", "a \"quoted\" arg", "back\\slash", "tab\there", "new\nline"},
        {"route"},
    };
    for (auto &c : cases)
        EXPECT_EQ(CMD_Run(c), 0);
    // CMD_LogPath names a device path, so it goes through DEV_Path before the host opens it.
    std::ifstream log(DEV_Path(CMD_LogPath()));
    std::string line;
    size_t i = 0;
    while (std::getline(log, line))
    {
        // Stops at the first extra line instead of indexing past the end of cases.
        ASSERT_LT(i, cases.size());
        CmdArgs parsed;
        // Each log line is parsed back into arguments and must equal the command run in that
        // position.
        ASSERT_TRUE(CMD_Parse(line, parsed)) << line;
        EXPECT_EQ(parsed, cases[i]) << line;
        ++i;
    }
    // Fewer lines than commands fails here.
    EXPECT_EQ(i, cases.size());
    CmdArgs junk;
    // CMD_Parse must refuse an empty line, an unclosed list, a trailing comma, an unquoted item
    // and text after the list.
    for (const char *bad : {"", "[", "[\"a\"", "[\"a\",]", "[a]", "[\"a\"]x"})
        EXPECT_FALSE(CMD_Parse(bad, junk)) << bad;
}

TEST_F(SeamTest, BootEnvironmentIsEmulated)
{
    std::string out;
    // Before anything is set, printing an unknown name fails with a nonzero status.
    EXPECT_NE(CMD_Run({"/bin/fw_printenv", "ethaddr"}, &out), 0);
    EXPECT_EQ(CMD_Run({"/bin/fw_setenv", "ethaddr", "00:11:22:D6:00:01"}), 0);
    // Several values after the name are stored joined by one space, as the "AB 12" read below
    // shows.
    EXPECT_EQ(CMD_Run({"/bin/fw_setenv", "serial", "AB", "12"}), 0);
    EXPECT_EQ(CMD_Run({"/bin/fw_printenv", "ethaddr"}, &out), 0);
    EXPECT_EQ(out, "ethaddr=00:11:22:D6:00:01\n");
    // Found by name without its path; with -n only the value is printed, without the "name="
    // prefix.
    EXPECT_EQ(CMD_Run({"fw_printenv", "-n", "serial"}, &out), 0);
    EXPECT_EQ(out, "AB 12\n");
    std::string v;
    // BENV_Get reads the same store the emulated fw_setenv writes.
    ASSERT_TRUE(BENV_Get("serial", v));
    EXPECT_EQ(v, "AB 12");
    // Deleting, and names that cannot be stored.
    EXPECT_EQ(CMD_Run({"fw_setenv", "serial"}), 0);
    EXPECT_FALSE(BENV_Get("serial", v));
    // A name holding '=' is refused, and at 78 a value holding a line break is refused too.
    EXPECT_NE(CMD_Run({"fw_setenv", "a=b", "1"}), 0);
    EXPECT_NE(BENV_Set("x", "line\nbreak"), 0);
}

TEST_F(SeamTest, EmulationsAndRealExecution)
{
    // The command's path is /tmp/.mntTest/upgrader, yet this emulation registered as "upgrader"
    // answers it. Its return value becomes CMD_Run's result and it fills out.
    CMD_SetEmulation("upgrader", [](const CmdArgs &a, std::string *out) {
        if (out)
            *out = "checked " + a.back();
        return 3;
    });
    std::string out;
    EXPECT_EQ(CMD_Run({"/tmp/.mntTest/upgrader", "-v", "-f", "img"}, &out), 3);
    EXPECT_EQ(out, "checked img");
    // Cleared so later tests do not reach this emulation.
    CMD_ClearEmulation("upgrader");
    // Not executed by default: nothing is created on the host.
    std::string marker = root + "/made-by-touch";
    // In the default mode the command is logged and reports 0, but the stat below shows that no
    // file was made.
    EXPECT_EQ(CMD_Run({"touch", marker}), 0);
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
    CMD_SetExecute(true);
    EXPECT_EQ(CMD_Run({"touch", marker}), 0);
    EXPECT_EQ(stat(marker.c_str(), &st), 0);
    // With execution on, the child's exit status is returned and its standard output is captured
    // whole.
    EXPECT_EQ(CMD_Run({"sh", "-c", "printf 'a b'; exit 4"}, &out), 4);
    EXPECT_EQ(out, "a b");
    // A program that cannot be started gives -1, which no exit status can be confused with.
    EXPECT_EQ(CMD_Run({"/nonexistent/program"}), -1);
    // Back to log-only mode for the tests that follow.
    CMD_SetExecute(false);
}

// Execute mode: killall reaches the processes the runner started, also one that a
// command left in the background under an id of its own (as udhcpc -b and
// dropbear do), and never a process of the same name that anything else started.
TEST_F(SeamTest, ExecuteModeStopsOnlyWhatTheRunnerStarted)
{
    // A program of a name no other process of the machine has: a copy of sleep.
    const std::string prog = root + "/qxrunbg";
    // A copy of sleep under a name of its own, so killall by name can only match processes of this
    // test.
    ASSERT_EQ(std::system(("cp /bin/sleep '" + prog + "'").c_str()), 0);
    // The decoy runs the same program but is started outside the runner, so killall must spare it.
    pid_t decoy = fork(); // the same program, started by the test, not by the runner
    ASSERT_GE(decoy, 0);
    if (decoy == 0)
    {
        // _exit(127) is reached only if execl fails.
        execl(prog.c_str(), "qxrunbg", "600", static_cast<char *>(nullptr));
        _exit(127);
    }
    CMD_SetExecute(true);
    std::string out;
    // The shell starts the program in the background, prints its pid and exits. The program
    // outlives the command that started it.
    ASSERT_EQ(CMD_Run({"sh", "-c", "'" + prog + "' 600 >/dev/null 2>&1 & echo $!"}, &out), 0);
    const pid_t started = static_cast<pid_t>(std::atoi(out.c_str()));
    ASSERT_GT(started, 0) << out;
    // The started process is the shell's child, not ours, so waitpid cannot be used; a pidfd
    // becomes readable when that process ends.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, started, 0));
    ASSERT_GE(fd, 0);

    // Run in execute mode, the killall must reach the runner's background process.
    EXPECT_EQ(CMD_Run({"/usr/bin/killall", "qxrunbg"}), 0);
    pollfd p{fd, POLLIN, 0};
    // The process gets 60 seconds to end; poll returns 1 once the pidfd is readable.
    EXPECT_EQ(poll(&p, 1, 60000), 1) << "the process the runner started still runs";
    close(fd);
    // WNOHANG returns 0 while the decoy is still running.
    EXPECT_EQ(waitpid(decoy, nullptr, WNOHANG), 0) << "a process the runner did not start was stopped";
    // Nothing of the runner's is left: killall reports that, and the decoy runs on.
    EXPECT_EQ(CMD_Run({"killall", "qxrunbg"}), 1);
    EXPECT_EQ(waitpid(decoy, nullptr, WNOHANG), 0);
    CMD_SetExecute(false);
    // The decoy is killed and reaped here so no process outlives the test.
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
}

TEST(ClockTest, DeviceClockIsAnOffsetOverTheHostClock)
{
    struct timeval host_before, dev;
    gettimeofday(&host_before, nullptr);
    // One year earlier than the host, 86400 * 365 seconds back.
    struct timeval want = {host_before.tv_sec - 86400 * 365, 0};
    // Only the device clock moves; the host clock is left as it was, as the check after it shows.
    ASSERT_EQ(CLK_SetTimeOfDay(&want), 0);
    CLK_GetTimeOfDay(&dev);
    EXPECT_NEAR(static_cast<double>(dev.tv_sec), static_cast<double>(want.tv_sec), 2.0);
    struct timeval host_after;
    gettimeofday(&host_after, nullptr);
    EXPECT_GE(host_after.tv_sec, host_before.tv_sec); // the host clock did not move back
    // CLK_Time follows the same offset as CLK_GetTimeOfDay.
    EXPECT_NEAR(static_cast<double>(CLK_Time()), static_cast<double>(want.tv_sec), 2.0);
    // Setting the device clock back to host time must bring the offset back within 2 seconds,
    // 2000000 microseconds.
    struct timeval zero = host_after;
    CLK_SetTimeOfDay(&zero);
    EXPECT_LT(std::llabs(CLK_OffsetUs()), 2000000LL);
}

TEST(LogTest, PrefixAndColours)
{
    // gtest's capture of stderr, where the log macros write.
    testing::internal::CaptureStderr();
    LOG_INFO("value %d", 7);
    LOG_WARN("plain");
    LOG_ERR("bad %s", "thing");
    std::string err = testing::internal::GetCapturedStderr();
    // Info is green and prefixed with "[file:function:". TestBody is the method gtest generates
    // for a test body.
    EXPECT_NE(err.find("\033[0;32m[test_platform_seams.cpp:TestBody:"), std::string::npos) << err;
    EXPECT_NE(err.find("]value 7\033[0m\n"), std::string::npos);
    // Warnings use yellow and errors reverse-video red; each text ends in a reset sequence and a
    // newline.
    EXPECT_NE(err.find("\033[0;33m[test_platform_seams.cpp:TestBody:"), std::string::npos);
    EXPECT_NE(err.find("\033[7;31m[test_platform_seams.cpp:TestBody:"), std::string::npos);
    EXPECT_NE(err.find("]bad thing"), std::string::npos);
}

TEST(BoardResetTest, EndsTheProcessWithTheResetCode)
{
    // EXPECT_EXIT runs the call in a child process and requires both the reset exit code and
    // "board reset" on stderr.
    EXPECT_EXIT(PLAT_BoardReset("test"), testing::ExitedWithCode(IPCAM_EXIT_BOARD_RESET), "board reset");
}
