// The settings file: loading, repair, resets, block-wise saving, the regions of
// other modules, serial number and MAC, and the model-information file.
#include "cmdrun.h"
#include "config_model.h"
#include "devroot.h"
#include "ini_file.h"
#include "initval.h"
#include "initval_fields.h"
#include "model_property.h"
#include "settings_journal.h"
#include "test_support.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace
{
// Tests for the settings file at start-up and during saves: creating and repairing it, factory
// resets, block-wise saving, crash journals, transactions, the other modules' regions, the serial
// number and MAC in the boot environment, and the model-information file. The fixture installs
// recording_writer as the block writer, so each write attempt on the file is appended to g_writes
// as an offset and length pair. Start() reproduces the start-up order: model detection, the model
// file, INI_Init, then INI_ValidCheck. Tests needing an existing file begin with FirstStart(),
// which leaves the shadow copy equal to the file and g_writes empty.
std::vector<std::pair<long, size_t>> g_writes;
int g_fail_first = 0; // fail this many write attempts, then succeed
// When nonzero, every write attempt fails; g_fail_first fails only a fixed number of attempts and
// counts down.
int g_fail_always = 0;

// Block writer with the pwrite signature; a failed attempt returns -1 without touching the file,
// so the stored bytes keep their old values.
ssize_t recording_writer(int fd, const void *buf, size_t len, off_t off)
{
    if (g_fail_always || g_fail_first > 0)
    {
        if (g_fail_first > 0)
            --g_fail_first;
        // Failed attempts are still recorded, with the offset negated, so a test can count retries
        // as well as successful writes.
        g_writes.push_back({-static_cast<long>(off), len});
        return -1;
    }
    g_writes.push_back({static_cast<long>(off), len});
    return ::pwrite(fd, buf, len, off);
}

// Fixture that sets the model through the boot environment and keeps the settings file under the
// test's device root; each test starts with no recorded writes and no injected failures.
class SettingsFileTest : public DeviceRootTest
{
  protected:
    // Full path of the settings file, used for direct reads, pokes and truncation.
    std::string cfg;
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        cfg = DEV_Path("/config/config.cfg");
        // A pause of 0 keeps the retry loops from slowing the tests.
        INI_SetWritePause(0);
        INI_SetBlockWriter(recording_writer);
        g_writes.clear();
        g_fail_first = g_fail_always = 0;
        // The fourth MAC octet selects the model, which decides the default record built at
        // start-up.
        UseModel(0xF5); // KT5503-VL
    }
    void TearDown() override
    {
        INI_SetBlockWriter(nullptr);
        INI_ResetState();
        MODEL_ResetTable();
        DeviceRootTest::TearDown();
    }
    // Builds a MAC that differs only in its fourth octet; 0xF5 gives "00:1c:23:f5:10:20".
    static void UseModel(int mac3)
    {
        char mac[32];
        std::snprintf(mac, sizeof mac, "00:1c:23:%02x:10:20", mac3);
        ASSERT_EQ(BENV_Set("ethaddr", mac), 0);
    }
    // What start-up does with the settings; returns INI_Init's result (or ends the process).
    static int Start()
    {
        // Resetting the settings state and the model table first lets several Start() calls run in
        // one test as separate boots.
        INI_ResetState();
        MODEL_ResetTable();
        // The model is detected and its information file read before INI_Init, since the defaults
        // that INI_Init may apply depend on the model, as DefaultPatchesByModel shows.
        detect_model_by_mac();
        configModel_read();
        int rc = INI_Init();
        // The validity check runs on every start, so each test's expectations are those after
        // repair of single and combined fields.
        INI_ValidCheck();
        return rc;
    }
    // A first start (ends in a child process) followed by a normal start.
    void FirstStart()
    {
        // With the "fast" death-test style the child is forked, creates and resets the file, then
        // exits 0; its memory changes are lost, so the parent must start again.
        EXPECT_EXIT(Start(), ::testing::ExitedWithCode(0), "");
        // A start on the freshly created file returns 1 and loads it without ending the process.
        ASSERT_EQ(Start(), 1);
        // Saving once brings the shadow copy in line with whatever the validity check changed, so
        // later tests see only their own writes.
        ASSERT_EQ(INI_WriteBlock(), 1);
        g_writes.clear();
    }
    std::string FileBytes() { return ReadFile(cfg); }
    // The record lies at INI_RECORD_OFFSET in the file; this slice is compared byte for byte with
    // gInitVal.
    std::string StoredRecord() { return FileBytes().substr(INI_RECORD_OFFSET, INIT_VAL_SIZE); }
    void PokeFile(long off, const void *data, size_t len)
    {
        // Opened for both input and output so the file is neither truncated nor recreated; only
        // the given bytes change.
        std::fstream f(cfg, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(off);
        f.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
    }
};
} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The fast style forks without re-running the program, so the child inherits the fixture's
    // paths and state.
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's device root
    return RUN_ALL_TESTS();
}

TEST_F(SettingsFileTest, FirstStartCreatesFileResetsAndExits)
{
    // No file exists yet, so the start creates it and ends the process.
    EXPECT_EXIT(Start(), ::testing::ExitedWithCode(0), "");
    std::string data = FileBytes();
    // The file is always brought to its full 131072 bytes, whatever the record size.
    ASSERT_EQ(data.size(), 131072u);
    // Record bytes 2 and 3 hold the layout key; GarbageRecordIsResetWhole treats bytes 0-1 as
    // magic and 2-3 as this key.
    EXPECT_EQ(static_cast<uint8_t>(data[INI_RECORD_OFFSET + 2]), 0x20);
    EXPECT_EQ(static_cast<uint8_t>(data[INI_RECORD_OFFSET + 3]), 0x01);
    ASSERT_EQ(Start(), 1);
    // The second start sees the model's defaults: resolution 8 and the model's image sensor id.
    EXPECT_EQ(gInitVal.VID_RESOLUTION, 8);
    EXPECT_EQ(gInitVal.cam_image_sensor_id, static_cast<uint32_t>(get_model_image_sensor()));
}

TEST_F(SettingsFileTest, ValidFileLoadsWithoutWriting)
{
    FirstStart();
    std::string before = FileBytes();
    ASSERT_EQ(Start(), 1);
    // A record that passes every check is loaded without any write, so starting does not wear the
    // storage.
    EXPECT_TRUE(g_writes.empty());
    EXPECT_EQ(FileBytes(), before);
    // The loaded record is the stored bytes unchanged.
    EXPECT_EQ(std::memcmp(&gInitVal, before.data() + INI_RECORD_OFFSET, INIT_VAL_SIZE), 0);
}

TEST_F(SettingsFileTest, OneChangedByteWritesOneBlock)
{
    FirstStart();
    EXPECT_EQ(INI_WriteBlock(), 1);
    // Saving compares gInitVal with the shadow copy of the file and writes only the blocks that
    // differ.
    EXPECT_TRUE(g_writes.empty()) << "a save without a change writes nothing";
    struct Case
    {
        const char *field, *value;
        long block;
    } cases[] = {{"SYS_MODE", "1", 0}, {"VID_QUALITY", "3", 256}, {"NET_RTSPPORT", "8554", 832},
                 {"NET_THERMAL_OVERLAY_TEST_MODE", "1", 37184}, {"ptz_preset255_iris", "7", 26304}};
    // Each change falls into one 64-byte block whose offset is the field's record offset rounded
    // down to 64; VID_QUALITY at record byte 315 gives 315 & ~63 = 256.
    for (const Case &c : cases)
    {
        g_writes.clear();
        ASSERT_EQ(INI_ParseField(&gInitVal, *INI_FindField(c.field), c.value), 0);
        ASSERT_EQ(INI_WriteBlock(), 1);
        // The block at 37184 is expected with 24 bytes, every other block with 64.
        size_t len = c.block == 37184 ? 24 : 64;
        ASSERT_EQ(g_writes.size(), 1u) << c.field;
        EXPECT_EQ(g_writes[0], std::make_pair(INI_RECORD_OFFSET + c.block, len)) << c.field;
        // After each save the stored record and gInitVal match exactly.
        EXPECT_EQ(StoredRecord(), std::string(reinterpret_cast<const char *>(&gInitVal), INIT_VAL_SIZE));
    }
}

TEST_F(SettingsFileTest, FailedBlockWriteIsRetriedReportedAndKeptUnsaved)
{
    FirstStart();
    gInitVal.VID_QUALITY = 2;
    g_fail_always = 1;
    EXPECT_EQ(INI_WriteBlock(), 0);
    // One save tries a failing block five times before giving up and returning 0.
    EXPECT_EQ(g_writes.size(), 5u) << "five attempts";
    // Record byte 315 is VID_QUALITY; it still holds the default 5 since no attempt reached the
    // file.
    EXPECT_EQ(static_cast<uint8_t>(StoredRecord()[315]), 5);
    g_fail_always = 0;
    g_writes.clear();
    // The shadow copy was not advanced by the failed save, so the same block is still seen as
    // changed.
    EXPECT_EQ(INI_WriteBlock(), 1) << "the next save tries the block again";
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(StoredRecord()[315]), 2);

    gInitVal.VID_QUALITY = 4;
    g_writes.clear();
    // Two failures then a success: three attempts in all, and the save reports 1.
    g_fail_first = 2;
    EXPECT_EQ(INI_WriteBlock(), 1);
    EXPECT_EQ(g_writes.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(StoredRecord()[315]), 4);
}

TEST_F(SettingsFileTest, ConcurrentSavesKeepFileAndShadowInStep)
{
    FirstStart();
    // The real writer is used here; g_writes is not thread-aware.
    INI_SetBlockWriter(nullptr);
    std::atomic<bool> go{false};
    auto worker = [&](int id) {
        // Both threads wait on the flag so that their saves overlap as much as possible.
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 40; ++i)
        {
            // Thread 0 touches presets 0-39 and thread 1 presets 100-139, so no field is written
            // by both.
            gInitVal.ptz_preset[id * 100 + i].zoom = i + 1; // each thread its own blocks
            INI_WriteBlock();
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    go = true;
    a.join();
    b.join();
    // A final save writes anything a racing save left behind; the file must then match gInitVal
    // exactly.
    EXPECT_EQ(INI_WriteBlock(), 1);
    EXPECT_EQ(StoredRecord(), std::string(reinterpret_cast<const char *>(&gInitVal), INIT_VAL_SIZE));
}

TEST_F(SettingsFileTest, DamagedFilesAreRepairedOrReset)
{
    struct Case
    {
        const char *what;
        long size;
    } cases[] = {{"empty", 0}, {"short", 1000}, {"cut in the record", 0x4000 + 500}, {"one byte short", 131070}};
    for (const Case &c : cases)
    {
        // Recreates the folder so each case can write its damaged file from scratch.
        DEV_MakeDirs("/config");
        {
            std::ofstream f(cfg, std::ios::binary | std::ios::trunc);
            f << std::string(static_cast<size_t>(c.size), '\0');
        }
        // Any of these sizes makes the start reset, regrow the file and exit; the next start then
        // loads it normally.
        EXPECT_EXIT(Start(), ::testing::ExitedWithCode(0), "") << c.what;
        EXPECT_EQ(FileBytes().size(), 131072u) << c.what;
        EXPECT_EQ(Start(), 1) << c.what;
    }
}

TEST_F(SettingsFileTest, UnreadableFileLeavesTheDefaults)
{
    // A folder at the file's path cannot be read as the file, so INI_Init returns 0 without ending
    // the process.
    DEV_MakeDirs("/config/config.cfg"); // a folder where the file should be
    gInitVal.SYS_MODE = 1;
    EXPECT_EQ(Start(), 0);
    // Copied after the start, since the defaults can be patched by the model during it.
    INIT_VAL expect = gDefaultVal;
    // The earlier SYS_MODE of 1 is gone: a failed load leaves the record at the defaults.
    EXPECT_EQ(gInitVal.SYS_MODE, 0);
    EXPECT_EQ(gInitVal.VID_BANDWIDTH, expect.VID_BANDWIDTH);
}

TEST_F(SettingsFileTest, ForeignKeyResetsKeepingNetworkAndUsers)
{
    FirstStart();
    gInitVal.NET_LOCALIP = 0x0A000002;
    // The gateway is in the same /24 as the address, so the record checks keep the pair.
    gInitVal.NET_LOCALGATEWAY = 0x0A000001;
    gInitVal.NET_TTL = 5;
    gInitVal.VID_QUALITY = 1;
    ASSERT_EQ(INI_WriteBlock(), 1);
    // Writes the user signature and table so the reset can be shown to keep them.
    ASSERT_EQ(INI_UserSignatureWrite(INI_USER_SIGNATURE), 1);
    uint8_t users[INI_USER_TABLE_SIZE] = {'a', 'd', 'm', 'i', 'n'};
    ASSERT_EQ(INI_UserTableWrite(users, sizeof users), 1);
    const uint8_t foreign[2] = {0x12, 0x34};
    // Overwrites the layout key with a value the code does not accept, which forces a reset with
    // exit at the next start.
    PokeFile(INI_RECORD_OFFSET + 2, foreign, 2);
    EXPECT_EXIT(Start(), ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(gInitVal.NET_LOCALIP, 0x0A000002u);
    // The address survives the reset but NET_TTL returns to 64 and VID_QUALITY to 5.
    EXPECT_EQ(gInitVal.NET_TTL, 64);
    EXPECT_EQ(gInitVal.VID_QUALITY, 5);
    uint32_t sig = 0;
    EXPECT_EQ(INI_UserSignatureRead(&sig), 1);
    EXPECT_EQ(sig, INI_USER_SIGNATURE);
}

TEST_F(SettingsFileTest, FactoryResetModes)
{
    struct Case
    {
        int mode;
        bool keeps_network, keeps_users;
    } cases[] = {{0, false, false}, {1, true, true}, {2, true, true}};
    for (const Case &c : cases)
    {
        // Each case builds a new file; the previous one is removed at the end of the loop.
        FirstStart();
        ASSERT_EQ(INI_UserSignatureWrite(INI_USER_SIGNATURE), 1);
        gInitVal.NET_LOCALIP = 0x0A000002;
        gInitVal.NET_RTSPPORT = 8554;
        gInitVal.NET_TTL = 5;
        gInitVal.SYS_STANDARD = 0;
        gInitVal.VID_OUTPUTFORMAT = 7;
        std::strcpy(gInitVal.SYS_MODELNAME2, "mine");
        gInitVal.cam_image_sensor_id = 0x1234;
        gInitVal.cam_image.CAM_MANUAL_EXP_ENABLE = 1;
        gInitVal.SYS_TIMEZONE = 3;
        EXPECT_EQ(INI_FactoryReset(c.mode), 0);
        EXPECT_EQ(gInitVal.NET_LOCALIP == 0x0A000002u, c.keeps_network) << c.mode;
        EXPECT_EQ(gInitVal.NET_RTSPPORT == 8554, c.keeps_network) << c.mode;
        // Some fields are reset by every mode, such as NET_TTL, the manual exposure and the time
        // zone (69).
        EXPECT_EQ(gInitVal.NET_TTL, 64) << c.mode;
        // Others survive every mode: video standard, output format, second model name and sensor
        // id.
        EXPECT_EQ(gInitVal.SYS_STANDARD, 0);
        EXPECT_EQ(gInitVal.VID_OUTPUTFORMAT, 7);
        EXPECT_STREQ(gInitVal.SYS_MODELNAME2, "mine");
        EXPECT_EQ(gInitVal.cam_image_sensor_id, 0x1234u);
        EXPECT_EQ(gInitVal.cam_image.CAM_MANUAL_EXP_ENABLE, 0);
        EXPECT_EQ(gInitVal.cam_image.CAM_MANUAL_EXP_VAL, 30000u);
        EXPECT_EQ(gInitVal.SYS_TIMEZONE, 69);
        // The reset record is saved before INI_FactoryReset returns.
        EXPECT_EQ(StoredRecord(), std::string(reinterpret_cast<const char *>(&gInitVal), INIT_VAL_SIZE));
        uint32_t sig = 0;
        ASSERT_EQ(INI_UserSignatureRead(&sig), 1);
        EXPECT_EQ(sig == INI_USER_SIGNATURE, c.keeps_users) << c.mode;
        // Removing the file lets the next FirstStart create a new one.
        std::remove(cfg.c_str());
    }
}

TEST_F(SettingsFileTest, NeedInitResetsOnceAndRemovesTheMarker)
{
    FirstStart();
    gInitVal.NET_LOCALIP = 0x0A000002;
    gInitVal.NET_LOCALGATEWAY = 0x0A000001;
    gInitVal.VID_QUALITY = 1;
    ASSERT_EQ(INI_WriteBlock(), 1);
    // The marker's presence asks for a reset at the next start.
    std::ofstream(DEV_Path("/config/needInit")).put('1');
    EXPECT_EXIT(Start(), ::testing::ExitedWithCode(0), "");
    // The marker is removed by the start that acted on it, so the reset happens only once.
    EXPECT_NE(access(DEV_Path("/config/needInit").c_str(), F_OK), 0);
    ASSERT_EQ(Start(), 1);
    // The network address survives the reset; VID_QUALITY returns to its default 5.
    EXPECT_EQ(gInitVal.NET_LOCALIP, 0x0A000002u);
    EXPECT_EQ(gInitVal.VID_QUALITY, 5);
}

TEST_F(SettingsFileTest, RecordChecksNeedingMoreThanOneField)
{
    FirstStart();
    gInitVal.NET_LOCALGATEWAY = 0x0A000001; // 10.0.0.1 outside 192.168.0.0/24
    gInitVal.NET_LOCALIP = 0xC0A80064;
    // A damaged end marker makes the check restore both markers and clear the preset's in-use
    // flag.
    gInitVal.ptz_end_marker = 0;
    gInitVal.ptz_preset[3].used = 1;
    // A first fan temperature of 0 is replaced with 75 while the second, 70, is kept.
    gInitVal.ser_fan_temp[0] = 0;
    gInitVal.ser_fan_temp[1] = 70;
    gInitVal.cam_image.cam_exposure[1][2] = 0;
    gInitVal.NET_THERMAL_DISPLAY_MODE_PRIMARY = 0;
    gInitVal.NET_DDNSREGISTER = 1;
    gInitVal.sys_model_id = 0;
    std::memset(gInitVal.NET_DOMAINNAME, 'd', sizeof gInitVal.NET_DOMAINNAME);
    // Region rectangles x0, y0, x1, y1: an x1 or y1 of 0 opens that extent fully.
    const uint8_t rects[3][4] = {{10, 20, 0, 40}, {10, 20, 30, 0}, {10, 20, 30, 40}};
    // Case 1 {10,20,0,40}: x1 of 0 gives x0 0 and x1 255, so {0,20,255,40}; a rectangle without
    // zeros is unchanged.
    const uint8_t checked[3][4] = {{0, 20, 255, 40}, {10, 0, 30, 255}, {10, 20, 30, 40}};
    std::memcpy(gInitVal.vid_region_rect, rects, sizeof rects);
    INI_ValidCheck();
    EXPECT_EQ(std::memcmp(gInitVal.vid_region_rect, checked, sizeof checked), 0);
    // A domain filling the whole array is cut to 60 characters, so it gets a terminator.
    EXPECT_EQ(std::string(gInitVal.NET_DOMAINNAME), std::string(60, 'd')); // ends at record byte 636
    EXPECT_EQ(gInitVal.NET_LOCALIP, 0xC0A80064u);
    EXPECT_EQ(gInitVal.NET_LOCALGATEWAY, 0xC0A80001u);
    EXPECT_EQ(gInitVal.NET_LOCALSUBNET, 0xFFFFFF00u);
    EXPECT_EQ(gInitVal.ptz_preset[3].used, 0);
    EXPECT_EQ(gInitVal.ptz_start_marker, INI_PTZ_START_MARKER);
    EXPECT_EQ(gInitVal.ptz_end_marker, INI_PTZ_END_MARKER);
    EXPECT_EQ(gInitVal.ser_fan_temp[0], 75);
    EXPECT_EQ(gInitVal.ser_fan_temp[1], 70);
    EXPECT_EQ(gInitVal.cam_image.cam_exposure[1][2], 128);
    EXPECT_EQ(gInitVal.NET_THERMAL_DISPLAY_MODE_PRIMARY, get_model_default_video_mode(0));
    // With DDNS registration set, the current domain gets this text with its terminator: 17 bytes.
    EXPECT_EQ(std::memcmp(gInitVal.NET_CURRENTDOMAIN, " No Domain NameC", 17), 0);
    // A model id of 0 is replaced with the low byte of the detected model id.
    EXPECT_EQ(gInitVal.sys_model_id, get_model_id() & 0xFF);
}

// ---- crash safety: the journal of a save and the reset marker
TEST_F(SettingsFileTest, JournalImagesAreAcceptedOnlyWhole)
{
    std::vector<JNL_ENTRY> in{{0x4000 + 64, std::vector<uint8_t>(64, 7)}, {0x1000, std::vector<uint8_t>(4, 9)}};
    // Entries are encoded with their file offsets and data; decoding takes a file-size limit for
    // the offsets.
    std::vector<uint8_t> image = JNL_Encode(in);
    std::vector<JNL_ENTRY> out;
    ASSERT_TRUE(JNL_Decode(image.data(), image.size(), INI_FILE_SIZE, &out));
    ASSERT_EQ(out.size(), 2u);
    // 0x4000 + 64 comes back as 0x4040, entries in their original order.
    EXPECT_EQ(out[0].offset, 0x4040u);
    EXPECT_EQ(out[1].data, in[1].data);
    struct Case
    {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t limit;
    } cases[] = {
        {"empty", {}, INI_FILE_SIZE},
        {"header only", std::vector<uint8_t>(image.begin(), image.begin() + 16), INI_FILE_SIZE},
        {"cut in the first entry", std::vector<uint8_t>(image.begin(), image.begin() + 40), INI_FILE_SIZE},
        {"one byte short", std::vector<uint8_t>(image.begin(), image.end() - 1), INI_FILE_SIZE},
        {"one byte long", [&] { auto v = image; v.push_back(0); return v; }(), INI_FILE_SIZE},
        {"flipped data byte", [&] { auto v = image; v[30] ^= 1; return v; }(), INI_FILE_SIZE},
        {"entry beyond the file", image, 0x4000 + 100},
    };
    // Each case must be rejected: cut anywhere, one byte extra, a flipped data byte, or an entry
    // whose end passes the limit (0x4040 + 64 = 0x4080 > 0x4064).
    for (const Case &c : cases)
        EXPECT_FALSE(JNL_Decode(c.bytes.data(), c.bytes.size(), c.limit, &out)) << c.what;
}

TEST_F(SettingsFileTest, CompleteJournalIsAppliedAtLoadAndAnIncompleteOneDiscarded)
{
    FirstStart();
    const std::string journal = DEV_Path("/config/config.journal");
    // A save that was cut short after its journal: two blocks of the record and the user signature.
    INIT_VAL next = gInitVal;
    next.VID_QUALITY = 3;
    next.NET_RTSPPORT = 8554;
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(&next);
    auto block = [&](size_t off) {
        // Rounds the field's offset down to its 64-byte block and copies that block of next, as a
        // save would journal it.
        off &= ~size_t{63};
        return JNL_ENTRY{static_cast<uint32_t>(INI_RECORD_OFFSET + off), std::vector<uint8_t>(rec + off, rec + off + 64)};
    };
    std::vector<JNL_ENTRY> save{block(offsetof(INIT_VAL, VID_QUALITY)), block(offsetof(INIT_VAL, NET_RTSPPORT)),
                                {static_cast<uint32_t>(INI_USER_SIG_OFFSET), {0x29, 0x07, 0x10, 0x20}}};
    std::vector<uint8_t> image = JNL_Encode(save);
    // Each cut length leaves a journal that fails to decode, so the start ignores it and keeps
    // defaults 5 and 554.
    for (size_t cut : {size_t{0}, size_t{10}, size_t{100}, image.size() - 4, image.size() - 1})
    {
        std::ofstream(journal, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                                       static_cast<std::streamsize>(cut));
        ASSERT_EQ(Start(), 1);
        EXPECT_EQ(gInitVal.VID_QUALITY, 5) << "cut at " << cut;
        EXPECT_EQ(gInitVal.NET_RTSPPORT, 554) << "cut at " << cut;
        // The rejected journal is removed at load rather than left for the next start.
        EXPECT_NE(access(journal.c_str(), F_OK), 0) << "an incomplete journal is removed";
    }
    // JNL_WriteFile takes the path below the device root, unlike the access checks that use
    // DEV_Path.
    ASSERT_EQ(JNL_WriteFile("/config/config.journal", save), 0);
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(gInitVal.VID_QUALITY, 3);
    // A whole journal is applied at load and removed once applied.
    EXPECT_EQ(gInitVal.NET_RTSPPORT, 8554);
    uint32_t sig = 0;
    ASSERT_EQ(INI_UserSignatureRead(&sig), 1);
    EXPECT_EQ(sig, INI_USER_SIGNATURE);
    EXPECT_NE(access(journal.c_str(), F_OK), 0);
}

TEST_F(SettingsFileTest, SaveWritesTheJournalFirstAndRemovesItAfter)
{
    FirstStart();
    // Static, because the writer must be a lambda without captures to convert to the writer's
    // function type.
    static bool journal_seen;
    journal_seen = false;
    INI_SetBlockWriter([](int fd, const void *buf, size_t len, off_t off) -> ssize_t {
        // Checked at the moment of the first file write, i.e. after the journal has been written.
        journal_seen = access(DEV_Path("/config/config.journal").c_str(), F_OK) == 0;
        return ::pwrite(fd, buf, len, off);
    });
    gInitVal.VID_QUALITY = 2;
    ASSERT_EQ(INI_WriteBlock(), 1);
    EXPECT_TRUE(journal_seen) << "the journal is in place before the file is written";
    // A successful save removes the journal.
    EXPECT_NE(access(DEV_Path("/config/config.journal").c_str(), F_OK), 0);

    // A save whose block cannot be written keeps its journal; the next start completes it.
    INI_SetBlockWriter([](int, const void *, size_t, off_t) -> ssize_t { return -1; });
    gInitVal.VID_QUALITY = 6;
    EXPECT_EQ(INI_WriteBlock(), 0);
    // Byte 315 still holds 2; the failed save changed nothing in the file.
    EXPECT_EQ(static_cast<uint8_t>(StoredRecord()[315]), 2);
    INI_SetBlockWriter(recording_writer);
    // The kept journal holds the block with 6; the start applies it, so the interrupted save is
    // finished.
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(gInitVal.VID_QUALITY, 6);
}

TEST_F(SettingsFileTest, TransactionGathersSavesIntoOneJournalWrittenAtCommit)
{
    FirstStart();
    const std::string before = FileBytes();
    // Static for the same reason as journal_seen: the writer lambda must have no captures.
    static std::vector<JNL_ENTRY> journal;
    journal.clear();
    INI_SetBlockWriter([](int fd, const void *buf, size_t len, off_t off) -> ssize_t {
        // Decoded only on the first block write, so it captures the journal as written by the
        // commit.
        if (journal.empty())
        {
            std::string j = ReadFile(DEV_Path("/config/config.journal"));
            JNL_Decode(reinterpret_cast<const uint8_t *>(j.data()), j.size(), INI_FILE_SIZE, &journal);
        }
        return recording_writer(fd, buf, len, off);
    });
    uint8_t table[INI_USER_TABLE_SIZE] = {};
    std::memcpy(table, "admin", 5);

    ASSERT_EQ(INI_TxnBegin(), 0);
    EXPECT_TRUE(INI_TxnOwned());
    gInitVal.NET_THERMAL_TMAX = 77; // thermal page
    EXPECT_EQ(INI_WriteBlock(), 1);
    gInitVal.NET_TTL = 9; // network page
    EXPECT_EQ(INI_WriteBlock(), 1);
    EXPECT_EQ(INI_UserTableWrite(table, sizeof table), 1);
    table[16] = 'x'; // a second write of the region replaces the first
    EXPECT_EQ(INI_UserTableWrite(table, sizeof table), 1);
    // Within a transaction saves only gather changes; the file is untouched until commit.
    EXPECT_TRUE(g_writes.empty()) << "nothing is written before the commit";
    EXPECT_EQ(FileBytes(), before);

    EXPECT_EQ(INI_TxnCommit(), 1);
    EXPECT_FALSE(INI_TxnOwned());
    // Two changed record blocks plus the user table: three entries, with the second table write
    // replacing the first rather than adding a fourth.
    ASSERT_EQ(journal.size(), 3u) << "both blocks and the user table in one journal";
    EXPECT_EQ(journal[2].offset, static_cast<uint32_t>(INI_USER_TABLE_OFFSET));
    EXPECT_EQ(journal[2].data[16], 'x');
    EXPECT_EQ(g_writes.size(), 3u);
    EXPECT_EQ(StoredRecord(), std::string(reinterpret_cast<const char *>(&gInitVal), INIT_VAL_SIZE));
    // The 17 bytes cover "admin", the zero bytes after it and the 'x' at index 16.
    EXPECT_EQ(FileBytes().substr(INI_USER_TABLE_OFFSET, 17), std::string(reinterpret_cast<char *>(table), 17));
    EXPECT_NE(access(DEV_Path("/config/config.journal").c_str(), F_OK), 0);
}

TEST_F(SettingsFileTest, AbortedTransactionWritesNothingAndMisuseIsRefused)
{
    FirstStart();
    const std::string before = FileBytes();
    // Commit or abort without a transaction, and a nested begin, are refused.
    EXPECT_EQ(INI_TxnCommit(), -1);
    EXPECT_EQ(INI_TxnAbort(), -1);
    ASSERT_EQ(INI_TxnBegin(), 0);
    // A second begin in the same thread is refused and does not end the open transaction.
    EXPECT_EQ(INI_TxnBegin(), -1) << "nested";
    EXPECT_TRUE(INI_TxnOwned()) << "the open one stays";
    const uint8_t quality = gInitVal.VID_QUALITY;
    gInitVal.VID_QUALITY = static_cast<uint8_t>(quality + 1);
    EXPECT_EQ(INI_WriteBlock(), 1);
    EXPECT_EQ(INI_UserTableClear(), 1);
    // Aborting drops the gathered saves; a second abort finds no transaction.
    EXPECT_EQ(INI_TxnAbort(), 0);
    EXPECT_EQ(INI_TxnAbort(), -1) << "already ended";
    EXPECT_TRUE(g_writes.empty());
    EXPECT_EQ(FileBytes(), before);
    gInitVal.VID_QUALITY = quality; // the caller puts its change back
    EXPECT_EQ(INI_WriteBlock(), 1);
    // Aborting does not advance the shadow copy, so once VID_QUALITY is restored it matches the
    // file and nothing is written.
    EXPECT_TRUE(g_writes.empty()) << "the shadow copy still matches the file";

    // The scope guard aborts what it did not commit.
    {
        // Begins a transaction; leaving the scope without a commit aborts it.
        INI_TRANSACTION txn;
        ASSERT_TRUE(txn.ok());
        gInitVal.VID_QUALITY = static_cast<uint8_t>(quality + 2);
        EXPECT_EQ(INI_WriteBlock(), 1);
    }
    EXPECT_FALSE(INI_TxnOwned());
    EXPECT_EQ(FileBytes(), before);
    gInitVal.VID_QUALITY = quality;
}

TEST_F(SettingsFileTest, OtherThreadsSaveWaitsForTheCommit)
{
    FirstStart();
    // This thread owns the transaction; saves from other threads block until it ends.
    ASSERT_EQ(INI_TxnBegin(), 0);
    gInitVal.NET_TTL = 33; // half of the request, not to be written by another thread
    std::atomic<int> other_result{-1};
    std::atomic<bool> other_began{false};
    std::thread other([&] {
        other_result = INI_WriteBlock();
        other_began = INI_TxnBegin() == 0; // a second transaction waits as well
        if (other_began)
            INI_TxnCommit();
    });
    // Wait for the other thread to wait (generous deadline).
    for (int i = 0; i < 3000 && INI_TxnWaiting() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After polling up to 3000 times 10 ms, exactly one thread waits.
    EXPECT_EQ(INI_TxnWaiting(), 1);
    // Still -1: the other thread's INI_WriteBlock has not returned.
    EXPECT_EQ(other_result, -1);
    EXPECT_TRUE(g_writes.empty()) << "the other save did not write half of the request";
    gInitVal.NET_THERMAL_TMAX = 66; // the other half
    EXPECT_EQ(INI_WriteBlock(), 1);
    // The commit writes both halves together and releases the waiting thread.
    EXPECT_EQ(INI_TxnCommit(), 1);
    other.join();
    // The waiting save then returns 1 and its own begin succeeds.
    EXPECT_EQ(other_result, 1);
    EXPECT_TRUE(other_began);
    EXPECT_EQ(StoredRecord(), std::string(reinterpret_cast<const char *>(&gInitVal), INIT_VAL_SIZE));
}

TEST_F(SettingsFileTest, FactoryResetCutShortIsFinishedAtTheNextStart)
{
    FirstStart();
    gInitVal.VID_QUALITY = 1;
    gInitVal.NET_RTSPPORT = 8554;
    ASSERT_EQ(INI_WriteBlock(), 1);
    ASSERT_EQ(INI_UserSignatureWrite(INI_USER_SIGNATURE), 1);
    // The reset began (its marker is written first) but nothing of its save reached the file.
    std::ofstream(DEV_Path("/config/factory_reset.pending")) << "0\n";
    // A marker naming mode 0 makes the start finish the reset without exiting: returns 1 with the
    // reset record.
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(gInitVal.VID_QUALITY, 5);
    EXPECT_EQ(gInitVal.NET_RTSPPORT, 554) << "mode 0 resets the network page";
    EXPECT_EQ(static_cast<uint8_t>(StoredRecord()[offsetof(INIT_VAL, VID_QUALITY)]), 5) << "and it is saved";
    uint32_t sig = 1;
    ASSERT_EQ(INI_UserSignatureRead(&sig), 1);
    // The signature reads back as 0 after a mode 0 reset.
    EXPECT_EQ(sig, 0u) << "mode 0 clears the stored users";
    EXPECT_NE(access(DEV_Path("/config/factory_reset.pending").c_str(), F_OK), 0);
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(gInitVal.VID_QUALITY, 5);

    // A marker cut while it was written (empty): the reset never began, the
    // settings stay and the marker goes.
    gInitVal.VID_QUALITY = 2;
    ASSERT_EQ(INI_WriteBlock(), 1);
    // An empty marker names no mode; it is discarded and the settings are kept.
    std::ofstream(DEV_Path("/config/factory_reset.pending")).close();
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(gInitVal.VID_QUALITY, 2);
    EXPECT_NE(access(DEV_Path("/config/factory_reset.pending").c_str(), F_OK), 0);
}

// ---- the load check of the fields that keep the camera reachable
TEST_F(SettingsFileTest, ServiceFieldsOutsideTheirRulesTakeTheirDefaults)
{
    FirstStart();
    struct Case
    {
        const char *field;
        int64_t stored, loaded;
    } cases[] = {
        {"NET_LOCALIPMODE", 0, 0},   {"NET_LOCALIPMODE", 1, 1},   {"NET_LOCALIPMODE", 2, 1},
        {"NET_LOCALIPMODE", 177, 1}, {"NET_MTUSIZE", 576, 576},   {"NET_MTUSIZE", 9000, 9000},
        {"NET_MTUSIZE", 575, 1500},  {"NET_MTUSIZE", 57194, 1500}, {"NET_SSH_ENABLE", 0, 0},
        {"NET_SSH_ENABLE", 2, 1},    {"NET_SSH_PORT", 0, 8022},   {"NET_SSH_PORT", 22, 22},
        {"NET_HTTPPORT", 65534, 65534}, {"NET_HTTPPORT", 65535, 80}, {"NET_HTTPPORT", 27201, 27201},
        {"NET_RTSPPORT", 17152, 17152}, {"NET_HTTPSPORT", 28585, 28585},
    };
    // Each case stores one value directly, runs the check and reads it back; gInitVal is restored
    // afterwards so cases stay independent.
    for (const Case &c : cases)
    {
        const INI_FIELD &f = *INI_FindField(c.field);
        INIT_VAL saved = gInitVal;
        // Rules shown: IP mode only 0 or 1, otherwise 1; MTU 576 to 9000, otherwise 1500; SSH
        // enable 2 becomes 1; SSH port 0 becomes 8022; HTTP port 65535 becomes 80.
        INI_SetInt(&gInitVal, f, c.stored);
        INI_ValidCheck();
        EXPECT_EQ(INI_GetInt(&gInitVal, f), c.loaded) << c.field << " " << c.stored;
        gInitVal = saved;
    }
}

TEST_F(SettingsFileTest, ServicePortsThatCollideTakeTheirDefaults)
{
    FirstStart();
    struct Case
    {
        const char *what;
        uint16_t http, https, rtsp, ssh, base;
        uint16_t e_http, e_https, e_rtsp, e_ssh, e_base;
    } cases[] = {
        {"distinct", 8080, 8443, 8554, 2022, 3000, 8080, 8443, 8554, 2022, 3000},
        {"RTSP on the RTSP-over-HTTP port", 8080, 8443, 8081, 8022, 2222, 8080, 8443, 554, 8022, 2222},
        {"HTTPS on the RTSP port", 8080, 8554, 8554, 8022, 2222, 8080, 443, 8554, 8022, 2222},
        {"SSH on the HTTP port", 8080, 443, 554, 8080, 2222, 8080, 443, 554, 8022, 2222},
        {"all the same", 4369, 4369, 4369, 4369, 4369, 4369, 443, 554, 8022, 2222},
        {"reserved port", 8080, 64988, 554, 8022, 2222, 8080, 443, 554, 8022, 2222},
        {"a default that collides too", 8021, 443, 554, 8022, 2222, 80, 443, 554, 8022, 2222},
    };
    // When two ports collide, HTTP keeps its value and the other ports take their defaults: HTTPS
    // 443, RTSP 554, SSH 8022, base 2222.
    for (const Case &c : cases)
    {
        INIT_VAL saved = gInitVal;
        // Case "a default that collides too": HTTP 8021 puts the port after it on 8022, SSH's
        // value and default, so HTTP itself falls back to 80.
        gInitVal.NET_HTTPPORT = c.http, gInitVal.NET_HTTPSPORT = c.https, gInitVal.NET_RTSPPORT = c.rtsp;
        gInitVal.NET_SSH_PORT = c.ssh, gInitVal.NET_BASEPORT = c.base;
        INI_ValidCheck();
        EXPECT_EQ(gInitVal.NET_HTTPPORT, c.e_http) << c.what;
        EXPECT_EQ(gInitVal.NET_HTTPSPORT, c.e_https) << c.what;
        EXPECT_EQ(gInitVal.NET_RTSPPORT, c.e_rtsp) << c.what;
        EXPECT_EQ(gInitVal.NET_SSH_PORT, c.e_ssh) << c.what;
        EXPECT_EQ(gInitVal.NET_BASEPORT, c.e_base) << c.what;
        gInitVal = saved;
    }
}

TEST_F(SettingsFileTest, GarbageRecordIsResetWholeAndAShortRecordTakesDefaults)
{
    FirstStart();
    // A fixed seed keeps the junk record the same on every run.
    std::mt19937 rng(18);
    std::string junk(INIT_VAL_SIZE, '\0');
    for (char &ch : junk)
        ch = static_cast<char>(rng());
    junk[0] = '\x5a', junk[1] = '\xa5', junk[2] = '\x20', junk[3] = '\x01'; // valid magic and layout key
    // The junk replaces the whole record while the file keeps its size.
    PokeFile(INI_RECORD_OFFSET, junk.data(), junk.size());
    ASSERT_EQ(Start(), 1);
    INIT_VAL expect = gDefaultVal;
    // The expected values are the defaults after the same field checks the load applies.
    INI_ApplyFieldChecks(&expect, &gDefaultVal);
    for (const char *name : {"NET_HTTPPORT", "NET_HTTPSPORT", "NET_RTSPPORT", "NET_LOCALIPMODE", "NET_MTUSIZE",
                             "NET_SSH_ENABLE", "NET_LOCALIP", "NET_DNSIP", "VID_BANDWIDTH", "SYS_TIMEZONE"})
    {
        const INI_FIELD &f = *INI_FindField(name);
        EXPECT_EQ(INI_GetInt(&gInitVal, f), INI_GetInt(&expect, f)) << name;
    }
    EXPECT_EQ(StoredRecord(), std::string(reinterpret_cast<const char *>(&gInitVal), INIT_VAL_SIZE))
        << "the reset record is saved";

    // A file cut inside the network page: the fields before the cut are kept, those after take defaults.
    gInitVal.SYS_TIMEZONE = 3;
    gInitVal.NET_LOCALIPMODE = 0;
    gInitVal.NET_HTTPPORT = 8080;
    gInitVal.NET_THERMAL_TMAX = 99;
    ASSERT_EQ(INI_WriteBlock(), 1);
    // Cutting the file at NET_LOCALIP leaves the record short inside the network page.
    ASSERT_EQ(truncate(cfg.c_str(), INI_RECORD_OFFSET + offsetof(INIT_VAL, NET_LOCALIP)), 0);
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(gInitVal.SYS_TIMEZONE, 3);
    EXPECT_EQ(gInitVal.NET_LOCALIPMODE, 0);
    // HTTPPORT lies after the cut, so 8080 gives way to the default 80.
    EXPECT_EQ(gInitVal.NET_HTTPPORT, 80);
    EXPECT_EQ(gInitVal.NET_LOCALIP, 0xC0A80064u);
    EXPECT_EQ(gInitVal.NET_THERMAL_TMAX, gDefaultVal.NET_THERMAL_TMAX);
    // A field past the cut takes its default, not zero.
    EXPECT_EQ(gInitVal.VID_BANDWIDTH, 6144) << "not zero";
    // The start regrows the cut file to its full size.
    EXPECT_EQ(FileBytes().size(), 131072u);
}

TEST_F(SettingsFileTest, ParameterSetRegion)
{
    FirstStart();
    std::string sets(INI_PARAMSET_SIZE, 'p');
    // The parameter-set region lies at file offset 0x2800, outside the record.
    ASSERT_EQ(INI_ParamSetsWrite(sets.data(), sets.size()), 0);
    std::string back(INI_PARAMSET_SIZE, '\0');
    ASSERT_EQ(INI_ParamSetsRead(back.data(), back.size()), 0);
    EXPECT_EQ(back, sets);
    EXPECT_EQ(FileBytes().substr(0x2800, INI_PARAMSET_SIZE), sets);
    // Writing more than INI_PARAMSET_SIZE is refused.
    EXPECT_EQ(INI_ParamSetsWrite(sets.data(), INI_PARAMSET_SIZE + 1), -1);
    EXPECT_EQ(StoredRecord(), std::string(reinterpret_cast<const char *>(&gInitVal), INIT_VAL_SIZE));
}

TEST_F(SettingsFileTest, SerialNumberAndMacThroughTheBootEnvironment)
{
    ASSERT_EQ(BENV_Set("serial", "ABCDEFGHIJKLMNOPQRST"), 0);
    // A 20-character serial fills SYS_SERIALNUMBER with its first 16 characters.
    EXPECT_EQ(ReadSerialNumber(), 0);
    EXPECT_STREQ(gInitVal.SYS_SERIALNUMBER, "ABCDEFGHIJKLMNOP");
    ASSERT_EQ(BENV_Set("serial", "SN-42"), 0);
    EXPECT_EQ(ReadSerialNumber(), 0);
    EXPECT_STREQ(gInitVal.SYS_SERIALNUMBER, "SN-42") << "no line end in the serial";

    EXPECT_EQ(WriteSerialNumber("XY123456789012345678"), 0);
    std::string v;
    ASSERT_TRUE(BENV_Get("serial", v));
    EXPECT_EQ(v, "XY123456789012345678");
    // The boot environment keeps all 20 characters while the record gets the first 16.
    EXPECT_STREQ(gInitVal.SYS_SERIALNUMBER, "XY12345678901234");
    for (const char *bad : {"", "a\nb", "tab\there", "123456789012345678901234567890123"})
    {
        // Empty, control characters and 33 characters are refused, and the stored serial stays.
        EXPECT_EQ(WriteSerialNumber(bad), -1) << bad;
        ASSERT_TRUE(BENV_Get("serial", v));
        EXPECT_EQ(v, "XY123456789012345678");
    }
    EXPECT_EQ(WriteSerialNumber(nullptr), -1);

    // Six colon-separated hex pairs are accepted in either case.
    EXPECT_EQ(INI_WriteMacAddress("00:1c:23:d6:aa:BB"), 0);
    ASSERT_TRUE(BENV_Get("ethaddr", v));
    EXPECT_EQ(v, "00:1c:23:d6:aa:BB");
    for (const char *bad : {"00:1c:23:d6:aa", "00:1c:23:d6:aa:bb:cc", "00-1c-23-d6-aa-bb", "00:1c:23:d6:aa:bg",
                            "00:1c:23:d6:aa:b\n", ""})
    {
        // Wrong count, dashes, a non-hex digit, a line end and the empty string are refused; the
        // stored MAC stays.
        EXPECT_EQ(INI_WriteMacAddress(bad), -1) << bad;
        ASSERT_TRUE(BENV_Get("ethaddr", v));
        EXPECT_EQ(v, "00:1c:23:d6:aa:BB");
    }
}

// ---- default patches by model
TEST_F(SettingsFileTest, DefaultPatchesByModel)
{
    struct Case
    {
        int mac3;
        uint8_t key1, mode0, mode1;
        uint16_t mv, mh, bandwidth, rawfps;
        double tatm;
        uint16_t x4, y9;
    } cases[] = {
        {0xF5, 0x01, 4, 3, 60, 442, 6144, 9, 298.15, 140, 80},   // lepton 3.0: points unchanged
        {0xF4, 0x01, 4, 3, 157, 543, 6144, 9, 298.15, 60, 40},   // lepton 2.0
        {0x1A, 0x11, 4, 3, 124, 381, 6144, 9, 300.0, 220, 128},  // tiny1-c
        {0x4A, 0x01, 3, 3, 67, 256, 6144, 9, 298.15, 320, 200},  // kmodule-t3
        {0xD6, 0x01, 4, 1, 60, 442, 2048, 2, 298.15, 140, 80},   // MAC id 214
        {0x00, 0x01, 0, 0, 0, 0, 6144, 9, 298.15, 140, 80},      // no thermal core
    };
    for (const Case &c : cases)
    {
        // Each case selects a model through the MAC, rebuilds the table and patches the default
        // record.
        UseModel(c.mac3);
        MODEL_ResetTable();
        detect_model_by_mac();
        configModel_read();
        INI_PatchDefaults();
        const INIT_VAL &d = gDefaultVal;
        SCOPED_TRACE(c.mac3);
        // The second byte of hdr_key differs between models: 0x11 for MAC octet 0x1A, 0x01 for the
        // others.
        EXPECT_EQ(d.hdr_key[1], c.key1);
        EXPECT_EQ(d.NET_THERMAL_DISPLAY_MODE_PRIMARY, c.mode0);
        EXPECT_EQ(d.NET_THERMAL_DISPLAY_MODE_SECONDARY, c.mode1);
        EXPECT_EQ(d.NET_THERMAL_MV, c.mv);
        EXPECT_EQ(d.NET_THERMAL_MH, c.mh);
        EXPECT_EQ(d.VID_BANDWIDTH, c.bandwidth);
        EXPECT_EQ(d.NET_THERMAL_RAWDATA_FRAMERATE, c.rawfps);
        EXPECT_DOUBLE_EQ(d.NET_THERMAL_TATM, c.tatm);
        EXPECT_EQ(d.NET_THERMAL_TEMP[4].X, c.x4);
        EXPECT_EQ(d.NET_THERMAL_TEMP[9].Y, c.y9);
        EXPECT_EQ(d.VID_RESOLUTION, get_model_primary_default_resolution());
        EXPECT_EQ(d.cam_image_sensor_id, static_cast<uint32_t>(get_model_image_sensor()));
    }
}

// ---- model-information file
namespace
{
// A zeroed byte buffer of the packet's size, read as a MODEL_INFO_PACKET so tests can set fields
// by byte offset.
struct Packet
{
    uint8_t b[MODEL_INFO_PACKET_SIZE] = {};
    const MODEL_INFO_PACKET *p() const { return reinterpret_cast<const MODEL_INFO_PACKET *>(b); }
};

// Builds a file item: a 4-byte little-endian id, a 2-byte little-endian length, then the data; a
// len of 0 or more claims a length other than the data's size.
std::string item(uint32_t id, const std::string &data, int len = -1)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(id >> (8 * i)));
    // A 2-byte length field; item(id, "ab") gives header length bytes 0x02 0x00.
    uint16_t n = static_cast<uint16_t>(len < 0 ? data.size() : static_cast<size_t>(len));
    s.push_back(static_cast<char>(n & 255));
    s.push_back(static_cast<char>(n >> 8));
    return s + data;
}
// Encodes a 32-bit value little-endian; le32s(33) gives 0x21 0 0 0.
std::string le32s(int32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
    return s;
}
// The start code that begins a valid model-information file.
const std::string kStart = "\xbb\xcc\xdd\xaa";
} // namespace

TEST_F(SettingsFileTest, ModelInformationWriteThenRead)
{
    Packet pk;
    // Packet offsets used: 72 name, 104 company, 136 lens, 140 video type, 144 ten 16-bit overlay
    // values.
    std::memcpy(pk.b + 72, "QX-TEST-MODEL-NAME-LONGER", 25);
    std::memcpy(pk.b + 104, "Maker Ltd.", 10);
    int32_t lens = 25, vtype = 3;
    std::memcpy(pk.b + 136, &lens, 4);
    std::memcpy(pk.b + 140, &vtype, 4);
    int16_t ov[10] = {11, 12, 13, 14, 15, -16, 17, 18, 19, 20};
    std::memcpy(pk.b + 144, ov, 20);
    ASSERT_EQ(configModel_write(pk.p()), 0);
    std::string f = ReadFile(DEV_Path("/config/configModel.bin"));
    // Start code, five item headers of 6 bytes and their data: 32 + 32 + 4 + 4 + 20.
    ASSERT_EQ(f.size(), 4u + 5 * 6 + 32 + 32 + 4 + 4 + 20);
    EXPECT_EQ(f.substr(0, 4), kStart);
    // The file is written through a temporary file, which is gone once the write completes.
    EXPECT_NE(access(DEV_Path("/config/configModelTemp.bin").c_str(), F_OK), 0);

    MODEL_ResetTable();
    detect_model_by_mac();
    ASSERT_EQ(configModel_read(), 0);
    // The name read back keeps only its first 15 characters.
    EXPECT_STREQ(get_model_name(), "QX-TEST-MODEL-N");
    EXPECT_STREQ(get_model_company_long(), "Maker Ltd.");
    EXPECT_EQ(get_model_thermal_lens(), 25);
    EXPECT_EQ(get_model_video_type(), 2);
    EXPECT_EQ(get_model_default_video_mode(0), 1);
    EXPECT_EQ(configModel_get_overlay_info()[5], -16);
    INI_PatchDefaults();
    // Patching maps overlay values 0, 3, 5 and 9 into the defaults; -16 is stored as its 32-bit
    // unsigned form.
    EXPECT_EQ(gDefaultVal.NET_THERMAL_MH, 11);
    EXPECT_EQ(gDefaultVal.NET_THERMAL_CMOS_MV, 14);
    EXPECT_EQ(gDefaultVal.NET_THERMAL_LDC_RATIO_CMOS, static_cast<uint32_t>(-16));
    EXPECT_EQ(gDefaultVal.NET_THERMAL_CMOS_SCALEY, 20);
}

TEST_F(SettingsFileTest, ModelInformationDamagedFiles)
{
    // The name data has a zero byte after "FileName", so the name read stops there.
    const std::string name = item(CONFIG_MODEL_ITEM_NAME, std::string("FileName\0junk", 13));
    const std::string lens = item(CONFIG_MODEL_ITEM_THERMAL_LENS, le32s(33));
    struct Case
    {
        const char *what;
        std::string file;
        int rc;
        const char *model_name; // nullptr: the table's name
        int lens;                // -1: the table's lens
    } cases[] = {
        {"complete", kStart + name + lens, 0, "FileName", 33},
        // Damage ends the reading; the complete items before it apply.
        {"foreign start code", "\x01\x02\x03\x04" + name + lens, 0, nullptr, -1},
        {"no start code", "\xbb\xcc", 0, nullptr, -1},
        {"cut in an item header", kStart + name + lens.substr(0, 3), 0, "FileName", -1},
        {"cut in item data", kStart + name + lens.substr(0, 8), 0, "FileName", -1},
        {"unknown id ends the reading", kStart + name + item(0x80808077, "zz") + lens, 0, "FileName", -1},
        {"unknown id first", kStart + item(0x80808000, "zz") + name + lens, 0, nullptr, -1},
        {"wrong lens length skipped", kStart + name + item(CONFIG_MODEL_ITEM_THERMAL_LENS, std::string("\x21\0", 2)), 0,
         "FileName", -1},
        {"over-long name skipped", kStart + item(CONFIG_MODEL_ITEM_NAME, std::string(40, 'N')) + lens, 0, nullptr,
         33},
        {"length 101 ends the reading", kStart + name + item(0x80808002, std::string(101, 'c')) + lens, 0,
         "FileName", -1},
    };
    for (const Case &c : cases)
    {
        MODEL_ResetTable();
        detect_model_by_mac();
        std::string table_name = get_model_name();
        int table_lens = get_model_thermal_lens();
        {
            std::ofstream f(DEV_Path("/config/configModel.bin"), std::ios::binary | std::ios::trunc);
            f << c.file;
        }
        // Every damaged file still returns 0; the reading stops at the damage and only the whole
        // items before it apply.
        EXPECT_EQ(configModel_read(), c.rc) << c.what;
        EXPECT_EQ(std::string(get_model_name()), c.model_name ? c.model_name : table_name) << c.what;
        EXPECT_EQ(get_model_thermal_lens(), c.lens < 0 ? table_lens : c.lens) << c.what;
        // No case has an overlay item, so the first overlay value stays negative.
        EXPECT_LT(configModel_get_overlay_info()[0], 0) << c.what;
    }
}

TEST_F(SettingsFileTest, ModelInformationInterruptedWriteIsCompleted)
{
    // With neither file present the read returns -1.
    EXPECT_EQ(configModel_read(), -1) << "neither file";
    {
        std::ofstream f(DEV_Path("/config/configModelTemp.bin"), std::ios::binary);
        f << kStart << item(CONFIG_MODEL_ITEM_NAME, "TempName");
    }
    MODEL_ResetTable();
    detect_model_by_mac();
    // Only the temporary file exists; it is read and then renamed to the main file.
    EXPECT_EQ(configModel_read(), 0);
    EXPECT_STREQ(get_model_name(), "TempName");
    EXPECT_EQ(access(DEV_Path("/config/configModelTemp.bin").c_str(), F_OK), -1);
    EXPECT_EQ(access(DEV_Path("/config/configModel.bin").c_str(), F_OK), 0);
}

TEST_F(SettingsFileTest, ThermalOnlyModelGetsTheSingleListWhenAFileWasRead)
{
    UseModel(0xDC); // RNV4420-PD-72, video type 4
    MODEL_ResetTable();
    detect_model_by_mac();
    // Without a file the model's table entry gives the limit 96.
    ASSERT_EQ(configModel_read(), -1);
    EXPECT_EQ(get_model_resolution_limit(0, 0), 96);
    {
        std::ofstream f(DEV_Path("/config/configModel.bin"), std::ios::binary);
        f << kStart;
    }
    MODEL_ResetTable();
    detect_model_by_mac();
    ASSERT_EQ(configModel_read(), 0);
    // Reading a file, even one holding just the start code, gives this model the single list: 17
    // for both streams.
    EXPECT_EQ(get_model_resolution_limit(0, 0), 17);
    EXPECT_EQ(get_model_resolution_limit(0, 1), 17);
    EXPECT_EQ(get_thermal_colorbar_code_by_index(0), 0);
    EXPECT_EQ(get_model_default_video_mode(1), 3);
    // A damaged file still counts as read: the items before the damage apply and
    // the thermal-only lists are set.
    {
        std::ofstream f(DEV_Path("/config/configModel.bin"), std::ios::binary | std::ios::trunc);
        // The lens item is cut within its 6-byte header, so the reading stops after the name.
        f << kStart << item(CONFIG_MODEL_ITEM_NAME, "CutFile") << item(CONFIG_MODEL_ITEM_THERMAL_LENS, "").substr(0, 5);
    }
    MODEL_ResetTable();
    detect_model_by_mac();
    ASSERT_EQ(configModel_read(), 0);
    EXPECT_STREQ(get_model_name(), "CutFile");
    EXPECT_EQ(get_model_resolution_limit(0, 0), 17);
    EXPECT_EQ(get_model_resolution_limit(0, 1), 17);
    EXPECT_EQ(get_model_default_video_mode(1), 3);
}
