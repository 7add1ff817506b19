// User table, /tmp/passwd, login cookies and maMD5.
#include "initval.h"
#include "test_support.h"
#include "userman.h"
#include "userman_build.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{
// Each test starts from static defaults in gInitVal and a blank settings file under the device
// root. Settings and Passwd return the stored files whole, so tests can look at byte offsets.
class UsermanTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        INI_BuildStaticDefaults(&gInitVal);
        ASSERT_NO_FATAL_FAILURE(WriteBlankSettings());
    }
    std::string Settings()
    {
        return ReadFile(root + "/config/config.cfg");
    }
    std::string Passwd()
    {
        return ReadFile(root + "/tmp/passwd");
    }
    // Runs a shell command and returns all its output, or an empty string if popen fails; tests
    // use it to have openssl compute the expected MD5-crypt hash.
    static std::string Run(const std::string &cmd)
    {
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p))
            out += buf;
        if (p)
            pclose(p);
        return out;
    }
    // The list holds name and priority pairs joined by ':', such as "admin:0:guest:3", in slot
    // order with free slots skipped.
    static std::string List()
    {
        char list[USERMAN_LIST_MAX];
        USERMAN_GetUserList(list);
        return list;
    }
};
} // namespace

TEST_F(UsermanTest, FirstStartCreatesTheAdministrator)
{
    // A first start returns 1 and leaves one account: admin at priority 0 with the default
    // password.
    EXPECT_EQ(USERMAN_Init(), 1);
    EXPECT_EQ(List(), "admin:0");
    char pass[16];
    USERMAN_GetUserPass(0, pass);
    EXPECT_STREQ(pass, IPCAM_ADMIN_DEFAULT_PASSWORD);
    EXPECT_STREQ(USERMAN_GetDefaultPassword(), IPCAM_ADMIN_DEFAULT_PASSWORD);
    std::string s = Settings();
    // The stored file carries four fixed bytes at 0x1000 and the table from 0x1040, whose first
    // slot starts with the name "admin" and its terminator.
    EXPECT_EQ(s.substr(0x1000, 4), std::string("\x29\x07\x10\x20", 4));
    EXPECT_EQ(s.substr(0x1040, 6), std::string("admin\0", 6));
    struct stat st;
    EXPECT_NE(stat((root + "/tmp/passwd").c_str(), &st), 0) << "written only on the next start";
}

TEST_F(UsermanTest, MissingSettingsFileGivesTheDefaultAdministrator)
{
    std::remove((root + "/config/config.cfg").c_str());
    // Without the file Init returns -3, yet the default administrator can still log in.
    EXPECT_EQ(USERMAN_Init(), -3);
    EXPECT_EQ(USERMAN_GetPriority("admin", IPCAM_ADMIN_DEFAULT_PASSWORD), 0);
}

TEST_F(UsermanTest, TableSurvivesARestart)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    ASSERT_EQ(USERMAN_AddUser("guest", "guestpw", 3), 1);
    ASSERT_EQ(USERMAN_AddUser("oper", "operpw", 1), 1);
    ASSERT_EQ(USERMAN_ChangePriority("oper", 2), 1);
    ASSERT_EQ(USERMAN_DelUser("guest"), 1);
    // Because slot 1 is reused, viewer lists before oper although it was added after it.
    ASSERT_EQ(USERMAN_AddUser("viewer", "v", 3), 1); // takes guest's freed slot
    ASSERT_EQ(USERMAN_ChangePass("admin", nullptr, "NewAdm1n", nullptr), 1);
    // Restart: the table comes back from the settings file.
    EXPECT_EQ(USERMAN_Init(), 1);
    // The restart brings back from the file the slot order, the changed priority 2 and the new
    // admin password.
    EXPECT_EQ(List(), "admin:0:viewer:3:oper:2");
    EXPECT_EQ(USERMAN_GetPriority("admin", "NewAdm1n"), 0);
    EXPECT_EQ(USERMAN_GetPriority("oper", "operpw"), 2);
    EXPECT_EQ(USERMAN_GetIndex("viewer"), 1);
    EXPECT_EQ(USERMAN_GetIndex("guest"), -1);
}

TEST_F(UsermanTest, StoredTableWithoutAdministratorIsRepaired)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    ASSERT_EQ(USERMAN_AddUser("oper", "operpw", 2), 1);
    // Overwrites slot 0's name in the stored file with "guest", eight bytes that also cover its
    // terminator.
    FILE *f = DEV_fopen("/config/config.cfg", "rb+");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0x1040, SEEK_SET);
    std::fwrite("guest\0\0\0", 1, 8, f);
    std::fclose(f);
    // Init puts admin back in slot 0, keeps oper and writes the repaired name back to the file.
    EXPECT_EQ(USERMAN_Init(), 1);
    EXPECT_EQ(List(), "admin:0:oper:2");
    EXPECT_EQ(Settings().substr(0x1040, 6), std::string("admin\0", 6));
}

TEST_F(UsermanTest, AddUserRefusals)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    ASSERT_EQ(USERMAN_AddUser("guest", "pw", 3), 1);
    // -4 is a new priority 0, -7 a 16-character password, -8 a 16-character name and -5 an
    // existing name. -3 covers bad priorities, "admin" again, and names or passwords with
    // forbidden characters. Refused names include those starting with '-', invisible or
    // direction-changing characters, C1 controls, no-break spaces and malformed UTF-8; refused
    // passwords include those with control characters.
    struct Case
    {
        const char *name, *pass;
        int priority, want;
    } cases[] = {
        {"admin", "pw", 2, -3},
        {"newone", "pw", 0, -4},
        {"newone", "pw", 4, -3},
        {"newone", "pw", -1, -3},
        {"", "pw", 2, -3},
        {"newone", "0123456789abcdef", 2, -7},
        {"0123456789abcdef", "pw", 2, -8},
        {"guest", "pw", 2, -5},
        {"bad:name", "pw", 2, -3},
        {"bad\nname", "pw", 2, -3},
        {"tab\tname", "pw", 2, -3},
        // Names that read as options, that show other than they are, or that are no UTF-8.
        {"-x", "pw", 2, -3},
        {"--help", "pw", 2, -3},
        {"\xE2\x80\xAEnimda", "pw", 2, -3}, // right-to-left override
        {"a\xE2\x80\x8B" "b", "pw", 2, -3}, // zero-width space
        {"\xC2\x85x", "pw", 2, -3},           // a C1 control
        {"bad\xFFname", "pw", 2, -3},
        {"\xC0\xAFx", "pw", 2, -3},           // overlong '/'
        {"\xE2\x82", "pw", 2, -3},            // cut sequence
        {"a\xC2\xA0" "b", "pw", 2, -3},      // no-break space
        // Passwords without control characters.
        {"newone", "pw\nx", 2, -3},
        {"newone", "pw\x7f", 2, -3},
        {"newone", "\x1b[2J", 2, -3},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(USERMAN_AddUser(c.name, c.pass, c.priority), c.want);
    }
    // None of the refusals changed the table.
    EXPECT_EQ(List(), "admin:0:guest:3");
    // The password may hold a space, '!' and UTF-8 letters; the account is deleted again so the
    // slot count below starts from admin and guest.
    EXPECT_EQ(USERMAN_AddUser("Jos\xC3\xA9-2", "p w\xC3\xA9!", 2), 1) << "letters of any script, a '-' inside";
    EXPECT_EQ(USERMAN_DelUser("Jos\xC3\xA9-2"), 1);
    EXPECT_EQ(USERMAN_AddUser("0123456789abcde", "0123456789abcde", 2), 1) << "15 characters fit";
    // admin, guest and the 15-character account hold three slots, so the loop from 3 fills every
    // remaining one and the next add gets -6.
    for (int i = 3; i < USERMAN_MAX_USER; i++)
        ASSERT_EQ(USERMAN_AddUser(("u" + std::to_string(i)).c_str(), "pw", 3), 1);
    EXPECT_EQ(USERMAN_AddUser("onetoomany", "pw", 3), -6);
}

TEST_F(UsermanTest, ChangesAndQueries)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    ASSERT_EQ(USERMAN_AddUser("guest", "guestpw", 3), 1);
    // Deleting the administrator gives -4; an unknown or empty name gives -1.
    EXPECT_EQ(USERMAN_DelUser("admin"), -4);
    EXPECT_EQ(USERMAN_DelUser("nobody"), -1);
    EXPECT_EQ(USERMAN_DelUser(""), -1);
    // admin's priority cannot change (-3), no one else may become priority 0 (-4), 9 is out of
    // range (-3), and an unknown name gives -1.
    EXPECT_EQ(USERMAN_ChangePriority("admin", 2), -3);
    EXPECT_EQ(USERMAN_ChangePriority("guest", 0), -4);
    EXPECT_EQ(USERMAN_ChangePriority("guest", 9), -3);
    EXPECT_EQ(USERMAN_ChangePriority("nobody", 2), -1);
    // A wrong password gives -2, an unknown or empty name -1, and a right one the account's
    // priority.
    EXPECT_EQ(USERMAN_GetPriority("admin", "wrong"), -2);
    EXPECT_EQ(USERMAN_GetPriority("nobody", "x"), -1);
    EXPECT_EQ(USERMAN_GetPriority("", "x"), -1);
    EXPECT_EQ(USERMAN_GetPriority("guest", "guestpw"), 3);
    EXPECT_EQ(USERMAN_ChangePass("nobody", nullptr, "x", nullptr), -3);
    // The refused password leaves the old one in force, as the next line checks.
    EXPECT_EQ(USERMAN_UpdatePassword("guest", "0123456789abcdef"), -7) << "longer than the field";
    EXPECT_EQ(USERMAN_GetPriority("guest", "guestpw"), 3);
    EXPECT_EQ(USERMAN_UpdatePassword("guest", "newguest"), 1);
    EXPECT_EQ(USERMAN_GetPriority("guest", "newguest"), 3);

    char out[16];
    USERMAN_GetUserID(1, out);
    EXPECT_STREQ(out, "guest");
    // An out-of-range index or a free slot gives an empty string.
    USERMAN_GetUserID(20, out);
    EXPECT_STREQ(out, "");
    USERMAN_GetUserPass(5, out);
    EXPECT_STREQ(out, "");

    // With login skipping off, out-of-range index 20 gives 4 and a used slot gives its priority.
    // With it on, index 20 and free slot 7 both give SYS_LOGINSKIPPRIORITY.
    gInitVal.SYS_LOGINSKIPENABLE = 0;
    EXPECT_EQ(USERMAN_GetUserPriority(20), 4);
    EXPECT_EQ(USERMAN_GetUserPriority(1), 3);
    gInitVal.SYS_LOGINSKIPENABLE = 1;
    gInitVal.SYS_LOGINSKIPPRIORITY = 2;
    EXPECT_EQ(USERMAN_GetUserPriority(20), 2);
    EXPECT_EQ(USERMAN_GetUserPriority(7), 2);
    EXPECT_EQ(List(), "admin:0:guest:3");
    char list[USERMAN_LIST_MAX];
    // The return value is the number of listed accounts.
    EXPECT_EQ(USERMAN_GetUserList(list), 2);
}

TEST_F(UsermanTest, PasswdFileMatchesOpensslMd5Crypt)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    // passwd is written on the second start, not the first.
    ASSERT_EQ(USERMAN_Init(), 1); // second start writes /tmp/passwd
    // openssl passwd -1 with an empty salt gives the hash admin's line must hold, and the substr
    // drops openssl's trailing newline. The root line carries IPCAM_ROOT_PASSWORD_HASH and uid 0;
    // admin has uid 1000.
    std::string expected_default = Run("openssl passwd -1 -salt '' '" IPCAM_ADMIN_DEFAULT_PASSWORD "'");
    std::string p = Passwd();
    EXPECT_EQ(p, std::string("root:") + IPCAM_ROOT_PASSWORD_HASH + ":0:0::/home:/bin/sh\n" + "admin:" +
                     expected_default.substr(0, expected_default.find('\n')) + ":1000:1000::/home:/bin/sh\n");

    ASSERT_EQ(USERMAN_AddUser("guest", "guestpw", 3), 1);
    ASSERT_EQ(USERMAN_ChangePass("guest", nullptr, "other", nullptr), 1);
    // Only the administrator's password reaches the file; guest's change leaves it byte for byte.
    EXPECT_EQ(Passwd(), p) << "another account's password leaves the file alone";

    ASSERT_EQ(USERMAN_ChangePass("admin", nullptr, "Sec0nd!pw", nullptr), 1);
    std::string expected = Run("openssl passwd -1 -salt '' 'Sec0nd!pw'");
    // The admin line is the second, after root, and the plain password must appear nowhere in the
    // file.
    std::string second = Passwd().substr(Passwd().find('\n') + 1);
    EXPECT_EQ(second, "admin:" + expected.substr(0, expected.find('\n')) + ":1000:1000::/home:/bin/sh\n");
    EXPECT_EQ(Passwd().find("Sec0nd!pw"), std::string::npos);
}

TEST_F(UsermanTest, DeleteAllAndRestore)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    ASSERT_EQ(USERMAN_AddUser("guest", "pw", 3), 1);
    // Copies the 1024-byte table at 0x1040 so it can be restored after the wipe.
    unsigned char table[1024];
    std::memcpy(table, Settings().data() + 0x1040, sizeof table);

    EXPECT_EQ(USERMAN_DeleteAll(), 1);
    EXPECT_EQ(List(), "");
    // DeleteAll zeroes 0x440 bytes from 0x1000: the 0x40 bytes before the table plus its 0x400 =
    // 1024 bytes. Init afterwards starts over with only admin.
    EXPECT_EQ(Settings().substr(0x1000, 0x440), std::string(0x440, '\0'));
    EXPECT_EQ(USERMAN_Init(), 1);
    EXPECT_EQ(List(), "admin:0");

    // Restore takes effect in memory at once and is stored as well, as the Init below shows.
    EXPECT_EQ(USERMAN_Restore(table), 1);
    EXPECT_EQ(List(), "admin:0:guest:3") << "logins follow the restored table at once";
    EXPECT_EQ(USERMAN_GetPriority("guest", "pw"), 3);
    EXPECT_EQ(USERMAN_Init(), 1);
    EXPECT_EQ(List(), "admin:0:guest:3");
}

TEST_F(UsermanTest, ReplaceTableIsOneCheckedSave)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    ASSERT_EQ(USERMAN_AddUser("guest", "pw", 3), 1);
    // ReplaceTable takes the table as the caller read it and the whole table it wants in its
    // place.
    USER_INFO before[USERMAN_MAX_USER], after[USERMAN_MAX_USER];
    ASSERT_EQ(USERMAN_GetTable(before), 1);
    auto fill = [](USER_INFO &u, const char *name, const char *pw, int priority) {
        std::memset(&u, 0, sizeof u);
        std::snprintf(u.name, sizeof u.name, "%s", name);
        std::snprintf(u.password, sizeof u.password, "%s", pw);
        u.used = 1;
        u.priority = static_cast<unsigned char>(priority);
    };
    // Refused tables change nothing.
    struct Case
    {
        // Each change breaks one rule on a copy of the current table; ReplaceTable must answer -3
        // and leave the list as it was.
        const char *what;
        void (*change)(USER_INFO *);
    } cases[] = {
        {"slot 0 not the administrator", [](USER_INFO *t) { std::strcpy(t[0].name, "root"); }},
        {"administrator demoted", [](USER_INFO *t) { t[0].priority = 1; }},
        {"second administrator", [](USER_INFO *t) { t[1].priority = 0; }},
        {"priority 4", [](USER_INFO *t) { t[1].priority = 4; }},
        {"name with ':'", [](USER_INFO *t) { std::strcpy(t[1].name, "a:b"); }},
        {"name without terminator", [](USER_INFO *t) { std::memset(t[1].name, 'x', sizeof t[1].name); }},
        {"two accounts of one name",
         [](USER_INFO *t) {
             // Copying slot 1 into slot 2 makes two guest accounts.
             t[2] = t[1];
         }},
    };
    for (const auto &c : cases)
    {
        std::memcpy(after, before, sizeof after);
        c.change(after);
        EXPECT_EQ(USERMAN_ReplaceTable(before, after), -3) << c.what;
        EXPECT_EQ(List(), "admin:0:guest:3") << c.what;
    }
    // A whole new table in one call: memory, the stored table and the
    // administrator's passwd line change together.
    std::memcpy(after, before, sizeof after);
    // The new table changes admin's password, frees slot 1 and fills slots 2 and 3.
    std::snprintf(after[0].password, sizeof after[0].password, "%s", "n3w-admin");
    std::memset(&after[1], 0, sizeof after[1]);
    fill(after[2], "op", "oppw", 1);
    fill(after[3], "viewer", "vpw", 2);
    std::string passwd = Passwd();
    // before stays the caller's old copy, so after this success it no longer matches the table and
    // the repeat call below gives -2.
    EXPECT_EQ(USERMAN_ReplaceTable(before, after), 1);
    EXPECT_EQ(List(), "admin:0:op:1:viewer:2");
    EXPECT_EQ(USERMAN_GetPriority("admin", "n3w-admin"), 0);
    // The passwd file changes because admin's password did.
    EXPECT_NE(Passwd(), passwd);
    // A caller that read the table before that change is told to read it again.
    EXPECT_EQ(USERMAN_ReplaceTable(before, after), -2);
    ASSERT_EQ(USERMAN_Init(), 1);
    EXPECT_EQ(List(), "admin:0:op:1:viewer:2") << "stored as well";
}

// Accounts stored before today's rules keep working; new names and new
// passwords follow them on every path into the table.
TEST_F(UsermanTest, OldOddNamesStayNewOnesFollowTheRules)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    USER_INFO t[USERMAN_MAX_USER];
    ASSERT_EQ(USERMAN_GetTable(t), 1);
    std::memset(&t[1], 0, sizeof t[1]);
    std::strcpy(t[1].name, "-old");
    std::strcpy(t[1].password, "old-pw");
    t[1].used = 1;
    t[1].priority = 2;
    const char *why = nullptr;
    // A table holding the option-like name "-old" fails CheckTable, yet Restore stores it as it
    // is.
    EXPECT_LT(USERMAN_CheckTable(reinterpret_cast<const unsigned char *>(t), &why), 0) << "a restore image is new input";
    ASSERT_EQ(USERMAN_Restore(reinterpret_cast<const unsigned char *>(t)), 1); // as an older release stored it
    ASSERT_EQ(USERMAN_Init(), 1);
    // The stored odd name loads and logs in, and its password can change; a new password with a
    // line feed is refused with -3 and the old one stays.
    EXPECT_EQ(List(), "admin:0:-old:2") << "the stored account loads";
    EXPECT_EQ(USERMAN_GetPriority("-old", "old-pw"), 2);
    EXPECT_EQ(USERMAN_ChangePass("-old", nullptr, "new-pw", nullptr), 1);
    EXPECT_EQ(USERMAN_UpdatePassword("-old", "line\nfeed"), -3);
    EXPECT_EQ(USERMAN_GetPriority("-old", "new-pw"), 2);

    USER_INFO before[USERMAN_MAX_USER], after[USERMAN_MAX_USER];
    ASSERT_EQ(USERMAN_GetTable(before), 1);
    std::memcpy(after, before, sizeof after);
    std::strcpy(after[2].name, "viewer");
    std::strcpy(after[2].password, "vpw");
    after[2].used = 1;
    after[2].priority = 3;
    // Slot 1 keeps "-old" unchanged in after, so the replacement passes; only new or changed
    // entries are checked against the rules.
    EXPECT_EQ(USERMAN_ReplaceTable(before, after), 1) << "the old account is kept as it is";
    ASSERT_EQ(USERMAN_GetTable(before), 1);
    struct Case
    {
        // Each change adds or edits an entry so that it breaks the rules; renaming viewer to
        // "-viewer" counts as a new name and is refused too.
        const char *what;
        void (*change)(USER_INFO *);
    } cases[] = {
        {"a new name read as an option", [](USER_INFO *t) { std::strcpy(t[3].name, "--help"), t[3].used = 1, t[3].priority = 3; }},
        {"a new name of invalid UTF-8", [](USER_INFO *t) { std::strcpy(t[3].name, "x\xFF"), t[3].used = 1, t[3].priority = 3; }},
        {"a changed password with a line feed", [](USER_INFO *t) { std::strcpy(t[2].password, "a\nb"); }},
        {"a renamed account", [](USER_INFO *t) { std::strcpy(t[2].name, "-viewer"); }},
    };
    for (const auto &c : cases)
    {
        std::memcpy(after, before, sizeof after);
        c.change(after);
        EXPECT_EQ(USERMAN_ReplaceTable(before, after), -3) << c.what;
        EXPECT_EQ(List(), "admin:0:-old:2:viewer:3") << c.what;
    }
}

TEST_F(UsermanTest, CookiesLiveFiveMinutesUnlessChecked)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    char a[32], b[32];
    // The second argument is what a later check returns and the third what it writes to value, as
    // the checks below show.
    ASSERT_EQ(USERMAN_CreateCookie(a, 2, 77), 1);
    ASSERT_EQ(USERMAN_CreateCookie(b, 3, 88), 1);
    // Cookies are 32 lowercase hex characters, read without a terminator, and two made in a row
    // differ.
    for (char ch : std::string(a, 32))
        EXPECT_TRUE(std::isxdigit((unsigned char)ch) && !std::isupper((unsigned char)ch));
    EXPECT_NE(std::string(a, 32), std::string(b, 32));
    int value = 0;
    // Each USERMAN_Tick ages every cookie by one, and one left unchecked for 300 ticks is gone;
    // after 299 ticks a still passes and its age starts over.
    for (int i = 0; i < 299; i++)
        USERMAN_Tick(0);
    EXPECT_EQ(USERMAN_CheckCookie(a, &value), 2);
    EXPECT_EQ(value, 77);
    USERMAN_Tick(0); // b reaches 300 ticks
    // b, never checked, reaches 300 and fails with -3, setting value to -1.
    EXPECT_EQ(USERMAN_CheckCookie(b, &value), -3);
    EXPECT_EQ(value, -1);
    for (int i = 0; i < 298; i++) // 299 ticks since a was checked
        USERMAN_Tick(0);
    EXPECT_EQ(USERMAN_CheckCookie(a, &value), 2);
    // With a still live, USERMAN_MAX_COOKIE − 1 more cookies fill the table, so the next one is
    // refused with -3 and b no longer holds a slot.
    for (int i = 1; i < USERMAN_MAX_COOKIE; i++)
        ASSERT_EQ(USERMAN_CreateCookie(b, 1, i), 1);
    EXPECT_EQ(USERMAN_CreateCookie(b, 1, 0), -3);
}

TEST(UsermanMd5, Rfc1321Vectors)
{
    struct
    {
        const char *in, *out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases)
    {
        // maMD5 returns a lowercase hex digest in memory the caller releases with free; the inputs
        // run from empty to 80 characters.
        char *h = maMD5(c.in);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h, c.out);
        std::free(h);
    }
}

namespace
{
// Filled by RecordingHook and cleared by each test that installs it.
std::vector<std::string> gHookLists; // the table as the change hook read it, one entry per call
void RecordingHook()
{
    // The table lock is free: another thread reads the table while the hook runs.
    std::string seen;
    // The read runs on another thread that is joined before the hook returns, so a hook called
    // while the table is held against other threads would block the test here.
    std::thread([&seen] {
        char list[USERMAN_LIST_MAX];
        USERMAN_GetUserList(list);
        seen = list;
    }).join();
    gHookLists.push_back(seen);
}
} // namespace

TEST_F(UsermanTest, EveryChangeRunsTheHookBeforeReturning)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    gHookLists.clear();
    USERMAN_SetChangeHook(RecordingHook);
    unsigned char table[1024];
    std::memcpy(table, Settings().data() + 0x1040, sizeof table);
    struct Step
    {
        const char *name;
        std::function<int()> call;
        int result;
        const char *listSeen; // null: no hook call
    };
    // Each successful change calls the hook once, after the table has changed, so it sees the new
    // list; refused calls never run it. Restoring the copy taken at the start gives back
    // "admin:0".
    const Step steps[] = {
        {"add", [] { return USERMAN_AddUser("guest", "pw", 3); }, 1, "admin:0:guest:3"},
        {"add refused", [] { return USERMAN_AddUser("guest", "pw", 3); }, -5, nullptr},
        {"password", [] { return USERMAN_ChangePass("guest", nullptr, "pw2", nullptr); }, 1, "admin:0:guest:3"},
        {"update password", [] { return USERMAN_UpdatePassword("guest", "pw3"); }, 1, "admin:0:guest:3"},
        {"priority", [] { return USERMAN_ChangePriority("guest", 2); }, 1, "admin:0:guest:2"},
        {"priority refused", [] { return USERMAN_ChangePriority("admin", 2); }, -3, nullptr},
        {"delete", [] { return USERMAN_DelUser("guest"); }, 1, "admin:0"},
        {"delete unknown", [] { return USERMAN_DelUser("guest"); }, -1, nullptr},
        {"restore", [&table] { return USERMAN_Restore(table); }, 1, "admin:0"},
        {"delete all", [] { return USERMAN_DeleteAll(); }, 1, ""},
    };
    for (const Step &s : steps)
    {
        SCOPED_TRACE(s.name);
        size_t calls = gHookLists.size();
        EXPECT_EQ(s.call(), s.result);
        if (!s.listSeen)
            EXPECT_EQ(gHookLists.size(), calls);
        else
        {
            ASSERT_EQ(gHookLists.size(), calls + 1);
            EXPECT_EQ(gHookLists.back(), s.listSeen);
        }
    }
    USERMAN_SetChangeHook(nullptr);
    EXPECT_EQ(USERMAN_Init(), 1);
    // Seven steps succeed, each calling the hook once; the Init after the hook is removed adds
    // none.
    EXPECT_EQ(gHookLists.size(), 7u) << "no hook once it is removed";
}

namespace
{
int gAddedHookCalls = 0;
void CountingHook()
{
    ++gAddedHookCalls;
}
} // namespace

// A service that keeps logins open (RTSP) follows the table beside the web server.
TEST_F(UsermanTest, AnAddedHookRunsBesideTheSetOne)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    gHookLists.clear();
    gAddedHookCalls = 0;
    // The set hook and added hooks are kept apart: setting null later removes only the set one.
    USERMAN_SetChangeHook(RecordingHook);
    EXPECT_TRUE(USERMAN_AddChangeHook(CountingHook));
    // Adding the same function a second time still returns true, but the function runs once per
    // change.
    EXPECT_TRUE(USERMAN_AddChangeHook(CountingHook));
    EXPECT_EQ(USERMAN_AddUser("guest", "pw", 3), 1);
    EXPECT_EQ(gHookLists.size(), 1u);
    EXPECT_EQ(gAddedHookCalls, 1) << "added twice, called once";
    USERMAN_SetChangeHook(nullptr);
    EXPECT_EQ(USERMAN_DelUser("guest"), 1);
    EXPECT_EQ(gAddedHookCalls, 2) << "removing the set hook leaves the added one";
}

// Each step makes a fresh cookie. Adding an account leaves it working; a password or priority
// change, deleting any account (even one other than guest) or deleting all ends it with -3.
TEST_F(UsermanTest, CookiesEndWithTheAccountsTheyWereGivenFor)
{
    ASSERT_EQ(USERMAN_Init(), 1);
    ASSERT_EQ(USERMAN_AddUser("guest", "pw", 3), 1);
    struct Step
    {
        const char *name;
        std::function<int()> change;
        bool cookieLives;
    };
    const Step steps[] = {
        {"another account added", [] { return USERMAN_AddUser("other", "pw", 2); }, true},
        {"password changed", [] { return USERMAN_ChangePass("guest", nullptr, "new", nullptr); }, false},
        {"priority changed", [] { return USERMAN_ChangePriority("guest", 1); }, false},
        {"account deleted", [] { return USERMAN_DelUser("other"); }, false},
        {"all deleted", [] { return USERMAN_DeleteAll(); }, false},
    };
    for (const Step &s : steps)
    {
        SCOPED_TRACE(s.name);
        char cookie[32];
        // Made to return 3 with value 1, so a live cookie checks as 3.
        ASSERT_EQ(USERMAN_CreateCookie(cookie, 3, 1), 1);
        ASSERT_EQ(s.change(), 1);
        int value = 0;
        EXPECT_EQ(USERMAN_CheckCookie(cookie, &value), s.cookieLives ? 3 : -3);
    }
}
