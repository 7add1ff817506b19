// Settings file helpers for unit tests that save through INI_WriteBlock.
#pragma once
#include "devroot.h"
#include "ini_file.h"
#include "initval.h"
#include "model_property.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

// Writes a settings file that holds exactly gInitVal, so that a save writes only
// what changed, and lets the settings module read it afresh.
inline void WriteSettingsFileOfRecord()
{
    std::vector<uint8_t> file(INI_FILE_SIZE, 0);
    std::memcpy(file.data() + INI_RECORD_OFFSET, &gInitVal, sizeof gInitVal);
    FILE *f = DEV_fopen(get_model_eeprom(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    INI_ResetState();
}

// The record as the settings file holds it now.
inline INIT_VAL StoredSettingsRecord()
{
    INIT_VAL r{};
    int fd = DEV_open(get_model_eeprom(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, &r, sizeof r, INI_RECORD_OFFSET), static_cast<ssize_t>(sizeof r));
    ::close(fd);
    return r;
}
