// Shared helpers for unit tests: a fresh device root per test.
#pragma once
#include "cmdrun.h"
#include "devroot.h"
#include "initval.h"
#include "users/userman.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

class DeviceRootTest : public ::testing::Test
{
  protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/ipcam-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        DEV_SetRoot(root);
        ASSERT_EQ(DEV_PrepareRoot(), 0);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << root;
    }
    // A fresh settings file as the settings module creates it: 128 KiB of zeros.
    static void WriteBlankSettings()
    {
        std::string zeros(0x20000, '\0');
        FILE *f = DEV_fopen("/config/config.cfg", "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(zeros.data(), 1, zeros.size(), f);
        std::fclose(f);
    }
    static std::string ReadFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// A device root with the built-in default settings, a blank settings file and
// a fresh user table (the administrator alone).
class UserTableTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        INI_BuildStaticDefaults(&gInitVal);
        ASSERT_NO_FATAL_FAILURE(WriteBlankSettings());
        ASSERT_EQ(USERMAN_Init(), 1);
    }
};

// The commands recorded under a device root (var/log/commands.log), one
// argument vector each, oldest first.
inline std::vector<CmdArgs> RecordedCommands(const std::string &root)
{
    std::vector<CmdArgs> out;
    std::ifstream in(root + "/var/log/commands.log");
    std::string line;
    while (std::getline(in, line))
    {
        CmdArgs a;
        if (CMD_Parse(line, a))
            out.push_back(a);
    }
    return out;
}
