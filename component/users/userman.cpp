// User manager (USERMAN_*).
#include "userman.h"

#include "devroot.h"
#include "model_property.h"
#include "ini_file.h"
#include "initval.h"
#include "qx_log.h"
#include "userman_build.h"

#include <array>
#include <atomic>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>
#include <string_view>


namespace
{
// SetAdmin gives this name to slot 0, and the add and check paths refuse it for any other slot.
const char adminsting[] = "admin";
const char passdefaultsting[] = IPCAM_ADMIN_DEFAULT_PASSWORD;
static_assert(sizeof(passdefaultsting) <= 16, "the default password must fit its 16-byte field");

// One lock for the table, the cookies and the file writes: the web server's
// request threads, ONVIF, the RTSP connection threads and the main control
// thread all call in.
std::recursive_mutex gUserLock;
// The account table. Init, Restore and SetAdmin keep slot 0 for the administrator, and
// ReplaceTable refuses anything else there.
USER_INFO asUser[USERMAN_MAX_USER];
// Login cookies. A free entry has used 0, and every field is zeroed when one expires or is
// dropped.
COOKIE_INFO asCookie[USERMAN_MAX_COOKIE];
// Slot 0: USERMAN_SetChangeHook's; the others: USERMAN_AddChangeHook's.
std::array<std::atomic<USERMAN_CHANGE_HOOK>, 4> gChangeHooks{};

// Depth of gUserLock held by this thread, and whether the table changed under it.
thread_local int tLockDepth = 0;
thread_local bool tChanged = false;

// Holds the table lock; the outermost guard of a call that changed the table runs
// the change hook after releasing the lock, so the hook may take locks of its own
// that are held while the table is read (the web server's users files).
class Guard
{
  public:
    explicit Guard(std::recursive_mutex &mu) : mu_(mu)
    {
        // The depth counts this thread's holds, so that only the release bringing it back to zero
        // runs the hooks. USERMAN_Lock raises it the same way.
        mu_.lock();
        ++tLockDepth;
    }
    ~Guard()
    {
        Release(mu_);
    }
    static void Release(std::recursive_mutex &mu)
    {
        // For example, a Guard inside a USERMAN_Lock hold leaves depth 1 on release, so a change
        // made by the inner call waits for USERMAN_Unlock to run the hooks.
        bool notify = --tLockDepth == 0 && tChanged;
        if (notify)
            tChanged = false;
        // The lock is released before the hooks are called, so a hook that takes this or another
        // lock does not run inside it. The hooks in the four slots run in slot order, and empty
        // slots are skipped.
        mu.unlock();
        if (notify)
            for (auto &slot : gChangeHooks)
                if (USERMAN_CHANGE_HOOK hook = slot.load())
                    hook();
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    std::recursive_mutex &mu_;
};

// The table changed (memory or stored copy): the hook runs when the call ends.
void Changed()
{
    tChanged = true;
}

// A login cookie names no account: when an account goes away or its password or
// priority changes, no cookie handed out before may stay valid.
void DropCookies()
{
    // All 128 entries are cleared, not only those of the affected account.
    std::memset(asCookie, 0, sizeof asCookie);
}

struct FileCloser
{
    void operator()(FILE *f) const
    {
        std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenSettings(const char *mode)
{
    // Opens this model's settings file through DEV_fopen. A null result is passed on as an empty
    // File.
    return File(DEV_fopen(get_model_eeprom(), mode));
}

bool Empty(const char *s)
{
    return !s || !*s;
}

// Names go into the passwd, users and groups files: no ':' and no control
// characters. What a stored name must pass (the table as loaded may hold
// names older than USERMAN_ValidName).
bool NameAllowed(const char *name)
{
    // Each byte is tested alone. Every byte up to 0x20, and 0x7f, is refused, so a space is
    // refused too, while bytes above 0x7f pass.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        if (*p == ':' || *p <= 0x20 || *p == 0x7f)
            return false;
    return true;
}

// Whether before holds an account of u's name (*samePassword: with u's password).
bool Kept(const USER_INFO *before, const USER_INFO &u, bool *samePassword)
{
    // Slots are matched by name only, and an unused slot of before never matches, whatever it
    // holds.
    for (int j = 0; j < USERMAN_MAX_USER; j++)
        if (before[j].used == 1 && std::strcmp(before[j].name, u.name) == 0)
        {
            *samePassword = std::strcmp(before[j].password, u.password) == 0;
            return true;
        }
    *samePassword = false;
    return false;
}

void SetAdmin(USER_INFO &u)
{
    // The whole record is zeroed first, so name and password keep their terminators and reserved
    // stays 0.
    std::memset(&u, 0, sizeof u);
    std::snprintf(u.name, sizeof u.name, "%s", adminsting);
    std::snprintf(u.password, sizeof u.password, "%s", passdefaultsting);
    u.used = 1;
    u.priority = 0;
}

int FindUsed(const char *name)
{
    if (Empty(name))
        return -1;
    // A name of 16 or more bytes cannot fit a 16-byte field, so it is refused before any compare.
    // Free slots never match.
    for (int i = 0; i < USERMAN_MAX_USER; i++)
        if (asUser[i].used == 1 && std::strlen(name) < sizeof asUser[i].name &&
            std::strcmp(asUser[i].name, name) == 0)
            return i;
    return -1;
}

// Rewrites the 16 stored records (one save of the settings file, all or nothing).
int WriteTable()
{
    static_assert(sizeof asUser == INI_USER_TABLE_SIZE);
    Changed(); // the memory table changed, whether or not the file takes it
    // The 1024 bytes go to the settings file in one write. Any result but 1 gives -3, while the
    // table in memory keeps the change.
    if (INI_UserTableWrite(asUser, sizeof asUser) != 1)
    {
        std::printf("USERMAN_Init :: fwrite error\n");
        return -3;
    }
    return 1;
}

// /tmp/passwd: the root line and the administrator's line.
int WritePasswd()
{
    const USER_INFO &admin = asUser[0];
    // crypt_data is kept off the stack and zeroed, as crypt_r needs before its first use with a
    // buffer.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    // The salt "$1$" asks for an MD5-based crypt hash. A null result or one starting with '*'
    // counts as failure, and nothing is written then.
    const char *hash = crypt_r(admin.password, "$1$", data.get());
    if (!hash || hash[0] == '*')
    {
        LOG_ERR("crypt of the admin password failed");
        return -1;
    }
    File f(DEV_fopen("/tmp/passwd", "w"));
    if (!f)
    {
        std::fprintf(stderr, QX_LOG_RED_REVERSE "Failed to make /tmp/passwd file" QX_LOG_RESET);
        return -1;
    }
    // The file is written whole each time: a fixed root line with its build-time hash, then the
    // administrator's line with uid and gid 1000 and /home as the home directory.
    std::fprintf(f.get(), "root:%s:0:0::/home:/bin/sh\n", IPCAM_ROOT_PASSWORD_HASH);
    std::fprintf(f.get(), "%s:%s:1000:1000::%s:/bin/sh\n", admin.name, hash, "/home");
    return 1;
}

int ChangePassword(const char *name, const char *password)
{
    Guard g(gUserLock);
    int i = FindUsed(name);
    if (i < 0)
        return -3;
    // A null password is stored as an empty one.
    if (!password)
        password = "";
    // The checks run in this order: unknown name gives -3, 16 bytes or more gives -7, and a
    // control character gives -3. In each case the table is left as it was.
    if (std::strlen(password) >= sizeof asUser[i].password)
        return -7;
    if (!USERMAN_ValidPassword(password))
        return -3;
    std::memset(asUser[i].password, 0, sizeof asUser[i].password);
    std::memcpy(asUser[i].password, password, std::strlen(password));
    // Cookies are dropped before the write, so none outlives the old password, even when the write
    // then fails.
    DropCookies();
    if (WriteTable() < 0)
        return -3;
    // Only the administrator has a line in /tmp/passwd, so only a change to his password rewrites
    // it. The result is not checked.
    if (i == 0)
        WritePasswd();
    return 1;
}
} // namespace

void USERMAN_Lock()
{
    gUserLock.lock();
    ++tLockDepth;
}

bool USERMAN_TryLock()
{
    if (!gUserLock.try_lock())
        return false;
    ++tLockDepth;
    return true;
}

void USERMAN_Unlock()
{
    Guard::Release(gUserLock);
}

int USERMAN_Init(void)
{
    Guard g(gUserLock);
    Changed(); // the memory table is loaded anew
    std::memset(asUser, 0, sizeof asUser);
    std::memset(asCookie, 0, sizeof asCookie);
    File f = OpenSettings("rb");
    if (!f)
    {
        // Without the settings file, only the administrator with the default password is in
        // memory. Nothing is written, and /tmp/passwd is not made.
        SetAdmin(asUser[0]);
        std::printf("USERMAN_Init :: fopen error\n");
        return -3;
    }
    unsigned char sign[4] = {};
    uint32_t signature = 0;
    // The four bytes at USERMAN_SIGN_OFFSET are read little-endian, so bytes 01 02 03 04 give
    // 0x04030201. A failed seek or read leaves 0, which is handled like a wrong signature.
    if (std::fseek(f.get(), USERMAN_SIGN_OFFSET, SEEK_SET) == 0 && std::fread(sign, 1, 4, f.get()) == 4)
        signature = sign[0] | sign[1] << 8 | sign[2] << 16 | (uint32_t)sign[3] << 24;
    LOG_INFO("USER SIGN %x", signature);
    if (signature == USERMAN_SIGNATURE)
    {
        // The 1024-byte table is read as one record. A short read gives -3, with only the
        // administrator in memory and nothing written.
        if (std::fseek(f.get(), USERMAN_TABLE_OFFSET, SEEK_SET) != 0 ||
            std::fread(asUser, sizeof asUser, 1, f.get()) != 1)
        {
            std::memset(asUser, 0, sizeof asUser);
            SetAdmin(asUser[0]);
            std::printf("USERMAN_Init :: fread error\n");
            return -3;
        }
        // The file is closed here, before WriteTable or WritePasswd can run.
        f.reset();
        // Stored texts are forced to their terminators.
        for (auto &u : asUser)
        {
            u.name[sizeof u.name - 1] = '\0';
            u.password[sizeof u.password - 1] = '\0';
        }
        // If slot 0's name is not "admin", it is replaced by the factory administrator with the
        // default password, and only then is the table stored again.
        if (std::strcmp(asUser[0].name, adminsting) != 0)
        {
            SetAdmin(asUser[0]);
            if (WriteTable() < 0)
                return -3;
        }
        // Used and priority of slot 0 are forced in memory only; the stored copy keeps whatever it
        // held.
        asUser[0].used = 1;
        asUser[0].priority = 0;
        std::srand((unsigned)std::time(nullptr));
        WritePasswd();
        return 1;
    }
    // With no signature, or a different one, the stored table is ignored. A new one holding only
    // the administrator is written, signature first.
    f.reset();
    SetAdmin(asUser[0]);
    if (INI_UserSignatureWrite(INI_USER_SIGNATURE) != 1)
    {
        std::printf("USERMAN_Init :: fwrite error\n");
        return -3;
    }
    return WriteTable() < 0 ? -3 : 1;
}

int USERMAN_Term(void)
{
    return 1;
}

int USERMAN_Tick(int any)
{
    Guard g(gUserLock);
    // Each tick takes one from the life of every used cookie, and a cookie reaching 0 is zeroed.
    // Since CreateCookie and CheckCookie set life to 300, a cookie left unused for 300 ticks is
    // gone.
    for (auto &c : asCookie)
        if (c.used == 1 && --c.life <= 0)
            std::memset(&c, 0, sizeof c);
    return any;
}

int USERMAN_Tick(void)
{
    return USERMAN_Tick(0);
}

int USERMAN_GetUserID(int slot, char *out16)
{
    Guard g(gUserLock);
    // The buffer is emptied first, so a free or out-of-range slot yields "". The copy stops at 15
    // characters plus the terminator.
    out16[0] = '\0';
    if (slot >= 0 && slot < USERMAN_MAX_USER && asUser[slot].used == 1)
        std::snprintf(out16, 16, "%s", asUser[slot].name);
    return 1;
}

int USERMAN_GetUserPass(int slot, char *out16)
{
    Guard g(gUserLock);
    out16[0] = '\0';
    if (slot >= 0 && slot < USERMAN_MAX_USER && asUser[slot].used == 1)
        std::snprintf(out16, 16, "%s", asUser[slot].password);
    return 1;
}

int USERMAN_GetUserPriority(int slot)
{
    Guard g(gUserLock);
    if (slot >= 0 && slot < USERMAN_MAX_USER && asUser[slot].used == 1)
        return asUser[slot].priority;
    // A free or out-of-range slot, such as the -1 of a failed lookup, gets the login-skip priority
    // while skipping is on, and 4 otherwise.
    if (gInitVal.SYS_LOGINSKIPENABLE)
        return gInitVal.SYS_LOGINSKIPPRIORITY;
    return 4;
}

int USERMAN_GetUserList(char *out)
{
    Guard g(gUserLock);
    std::string list;
    int n = 0;
    for (auto &u : asUser)
    {
        if (u.used != 1)
            continue;
        // Entries are name:priority joined by ':'. For example, admin and an account op of
        // priority 2 give "admin:0:op:2". n counts the accounts listed.
        if (n++)
            list += ':';
        list += u.name;
        list += ':';
        list += std::to_string(u.priority);
    }
    // Sixteen full entries take 16 × 17 + 15 = 287 characters, which stays under USERMAN_LIST_MAX
    // - 1.
    std::snprintf(out, USERMAN_LIST_MAX, "%s", list.c_str());
    return n;
}

int USERMAN_AddUser(const char *name, const char *password, int priority)
{
    Guard g(gUserLock);
    // Return codes, in the order of the checks: priority outside 0-3 gives -3, priority 0 gives
    // -4, an empty name -3, a password over 15 bytes -7, a name over 15 bytes -8, a broken rule or
    // the name "admin" -3, a taken name -5, no free slot -6, and a failed write -3.
    if (priority > 3 || priority < 0)
        return -3;
    if (priority == 0)
        return -4;
    if (Empty(name))
        return -3;
    if (!password)
        password = "";
    if (std::strlen(password) > 15)
        return -7;
    if (std::strlen(name) > 15)
        return -8;
    if (!USERMAN_ValidName(name) || !USERMAN_ValidPassword(password))
        return -3;
    if (std::strcmp(name, adminsting) == 0)
        return -3;
    if (FindUsed(name) >= 0)
        return -5;
    // The first free slot takes the account. No cookie is dropped, since no earlier login concerns
    // a new name.
    for (auto &u : asUser)
    {
        if (u.used == 1)
            continue;
        std::memset(&u, 0, sizeof u);
        std::memcpy(u.name, name, std::strlen(name));
        std::memcpy(u.password, password, std::strlen(password));
        u.used = 1;
        u.priority = (unsigned char)priority;
        return WriteTable() < 0 ? -3 : 1;
    }
    return -6;
}

int USERMAN_DelUser(const char *name)
{
    Guard g(gUserLock);
    // An unknown name gives -1 and the administrator gives -4. Otherwise the whole slot is zeroed,
    // which also frees it.
    int i = FindUsed(name);
    if (i < 0)
        return -1;
    if (i == 0)
        return -4;
    std::memset(&asUser[i], 0, sizeof asUser[i]);
    DropCookies();
    return WriteTable() < 0 ? -3 : 1;
}

int USERMAN_ChangePass(const char *name, const char *ignored1, const char *password, const char *ignored2)
{
    return ChangePassword(name, password);
}

int USERMAN_UpdatePassword(const char *name, const char *password)
{
    return ChangePassword(name, password);
}

int USERMAN_ChangePriority(const char *name, int priority)
{
    Guard g(gUserLock);
    int i = FindUsed(name);
    if (i < 0)
        return -1;
    // The administrator's priority never changes (-3). No account is raised to 0 (-4), and values
    // outside 1-3 give -3.
    if (i == 0)
        return -3;
    if (priority == 0)
        return -4;
    if (priority < 0 || priority > 3)
        return -3;
    asUser[i].priority = (unsigned char)priority;
    DropCookies();
    return WriteTable() < 0 ? -3 : 1;
}

int USERMAN_GetPriority(const char *name, const char *password)
{
    Guard g(gUserLock);
    int i = FindUsed(name);
    if (i < 0)
        return -1;
    // The password is compared as stored text. A null or different one gives -2; otherwise a known
    // name returns its priority.
    if (!password || std::strcmp(asUser[i].password, password) != 0)
        return -2;
    return asUser[i].priority;
}

int USERMAN_GetIndex(const char *name)
{
    Guard g(gUserLock);
    return FindUsed(name);
}

int USERMAN_CheckTable(const unsigned char *table1024, const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    USER_INFO t[USERMAN_MAX_USER];
    // The records are checked on a copy, without the lock, and the table in memory is not touched.
    std::memcpy(t, table1024, sizeof t);
    for (int slot = 0; slot < USERMAN_MAX_USER; ++slot)
    {
        const USER_INFO &u = t[slot];
        // used must be 0 or 1. A free slot 0 is refused, and other free slots are skipped whatever
        // they hold.
        if (u.used > 1)
            return *why = "a slot is neither used nor free", -1;
        if (u.used != 1)
        {
            if (slot == 0)
                return *why = "slot 0 does not hold the administrator", -1;
            continue;
        }
        // Each used text must end inside its 16 bytes before any string function reads it.
        if (!std::memchr(u.name, 0, sizeof u.name) || !std::memchr(u.password, 0, sizeof u.password))
            return *why = "a name or password does not end within its field", -1;
        if (slot == 0)
        {
            if (std::strcmp(u.name, adminsting) != 0 || u.priority != 0)
                return *why = "slot 0 does not hold the administrator", -1;
            continue;
        }
        // Unlike ReplaceTable, this check holds every stored name to today's name rule.
        if (!u.name[0] || !USERMAN_ValidName(u.name))
            return *why = "a user name is empty or holds characters names may not have", -1;
        if (!USERMAN_ValidPassword(u.password))
            return *why = "a password holds a control character", -1;
        if (std::strcmp(u.name, adminsting) == 0)
            return *why = "the administrator's name is used by another slot", -1;
        if (u.priority < 1 || u.priority > 3)
            return *why = "a user other than the administrator has a priority outside 1-3", -1;
        // Only slots from 1 up to this one are compared; slot 0 is covered by the "admin" check
        // above.
        for (int other = 1; other < slot; ++other)
            if (t[other].used == 1 && std::strcmp(t[other].name, u.name) == 0)
                return *why = "two slots hold the same name", -1;
    }
    return 1;
}

int USERMAN_Restore(const unsigned char *table1024)
{
    Guard g(gUserLock);
    // The signature too, so that the next start loads the table.
    if (INI_UserSignatureWrite(INI_USER_SIGNATURE) != 1 || INI_UserTableWrite(table1024, sizeof asUser) != 1)
    {
        std::printf("USERMAN_Restore :: fwrite error\n");
        return -3;
    }
    // Logins follow the restored table at once, not only after the restart the
    // restore asks for: an old password must not keep working meanwhile.
    std::memcpy(asUser, table1024, sizeof asUser);
    for (auto &u : asUser)
    {
        u.name[sizeof u.name - 1] = '\0';
        u.password[sizeof u.password - 1] = '\0';
    }
    // Only slot 0 is repaired here; the other slots are taken as given, and USERMAN_CheckTable is
    // the check for them.
    if (std::strcmp(asUser[0].name, adminsting) != 0)
        SetAdmin(asUser[0]);
    asUser[0].used = 1;
    asUser[0].priority = 0;
    WritePasswd();
    Changed();
    // The change hooks run when the guard ends, after every cookie is gone.
    DropCookies();
    return 1;
}

int USERMAN_GetTable(USER_INFO *out16)
{
    Guard g(gUserLock);
    std::memcpy(out16, asUser, sizeof asUser);
    return 1;
}

int USERMAN_ReplaceTable(const USER_INFO *before16, const USER_INFO *table16)
{
    // Checked before the lock: the records are the caller's.
    for (int i = 0; i < USERMAN_MAX_USER; i++)
    {
        // Each record is checked in turn: terminators first, then slot 0 must be exactly the used
        // administrator with priority 0. Every other used slot needs a non-empty allowed name and
        // priority 1-3.
        const USER_INFO &u = table16[i];
        if (!std::memchr(u.name, 0, sizeof u.name) || !std::memchr(u.password, 0, sizeof u.password))
            return -3;
        if (i == 0 && (u.used != 1 || u.priority != 0 || std::strcmp(u.name, adminsting) != 0))
            return -3;
        if (i > 0 && u.used == 1 && (Empty(u.name) || !NameAllowed(u.name) || u.priority == 0 || u.priority > 3))
            return -3;
        // New names and new passwords follow today's rules; the accounts kept as they were stay.
        bool samePassword;
        // For example, a kept name that today's rule refuses still passes when before16 holds it,
        // but a changed password for it must pass USERMAN_ValidPassword.
        bool kept = Kept(before16, u, &samePassword);
        if (u.used == 1 && ((!kept && !USERMAN_ValidName(u.name)) || (!samePassword && !USERMAN_ValidPassword(u.password))))
            return -3;
        // Each used name is compared with the used ones before it, so a duplicate is found at its
        // second slot.
        for (int j = 0; j < i && u.used == 1; j++)
            if (table16[j].used == 1 && std::strcmp(table16[j].name, u.name) == 0)
                return -3; // one name, one account
    }
    Guard g(gUserLock);
    // The swap happens only when the table still equals before16 byte for byte, reserved bytes
    // included; otherwise nothing changes.
    if (std::memcmp(asUser, before16, sizeof asUser) != 0)
        return -2;
    // This is compared before the copy, since the old password is gone afterwards. Only this
    // change rewrites /tmp/passwd.
    bool admin_changed = std::strcmp(asUser[0].password, table16[0].password) != 0;
    USER_INFO old[USERMAN_MAX_USER];
    std::memcpy(old, asUser, sizeof asUser);
    std::memcpy(asUser, table16, sizeof asUser);
    if (WriteTable() < 0)
    {
        // A failed write puts the old records back in memory. WriteTable has already marked a
        // change, so the hooks still run.
        std::memcpy(asUser, old, sizeof asUser);
        return -3;
    }
    if (admin_changed)
        WritePasswd();
    return 1;
}

int USERMAN_DeleteAll(void)
{
    Guard g(gUserLock);
    // Every slot goes, the administrator's too, along with every cookie, so afterwards no name
    // finds an account.
    std::memset(asUser, 0, sizeof asUser);
    DropCookies();
    Changed();
    LOG_INFO("delete alll user");
    INI_UserTableClear(); // no settings file: nothing stored to clear
    return 1;
}

const char *USERMAN_GetDefaultPassword(void)
{
    return passdefaultsting;
}

int USERMAN_CreateCookie(char *out32, int level, int value)
{
    Guard g(gUserLock);
    for (auto &c : asCookie)
    {
        if (c.used == 1)
            continue;
        // Each new cookie takes the first free entry and 16 bytes from the OpenSSL generator. A
        // generator failure or a full table of 128 gives -3.
        unsigned char rnd[16];
        if (RAND_bytes(rnd, sizeof rnd) != 1)
            return -3;
        // hex has room for the 32 digits plus snprintf's last terminator. Only the 32 digits are
        // kept and handed out, and out32 gets no terminator.
        char hex[33];
        for (int i = 0; i < 16; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
        std::memcpy(c.cookie, hex, 32);
        c.life = 300;
        c.used = 1;
        c.level = (unsigned char)level;
        c.value = value;
        std::memcpy(out32, c.cookie, 32);
        return 1;
    }
    return -3;
}

int USERMAN_CheckCookie(const char *cookie32, int *value)
{
    Guard g(gUserLock);
    for (auto &c : asCookie)
    {
        // The first 32 bytes of cookie32 are compared, so the caller must pass at least that many.
        // A hit renews the life to 300 ticks.
        if (c.used == 1 && std::memcmp(c.cookie, cookie32, 32) == 0)
        {
            c.life = 300;
            *value = c.value;
            return c.level;
        }
    }
    *value = -1;
    return -3;
}

char *maMD5(const char *text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest must be exactly 16 bytes. The 33-byte result holds 32 digits and a terminator,
    // and the caller frees it.
    if (EVP_Digest(text, std::strlen(text), digest, &len, EVP_md5(), nullptr) != 1 || len != 16)
        return nullptr;
    char *out = static_cast<char *>(std::malloc(33));
    if (!out)
        return nullptr;
    for (unsigned i = 0; i < 16; i++)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return out;
}

void USERMAN_SetChangeHook(USERMAN_CHANGE_HOOK hook)
{
    // Slot 0 is replaced outright, and null empties it.
    gChangeHooks[0].store(hook);
}

bool USERMAN_AddChangeHook(USERMAN_CHANGE_HOOK hook)
{
    for (size_t i = 1; i < gChangeHooks.size(); ++i)
    {
        USERMAN_CHANGE_HOOK none = nullptr;
        // A hook already in a slot counts as added. Otherwise compare_exchange claims the first
        // empty slot, so two threads adding at once never take the same one.
        if (gChangeHooks[i].load() == hook || gChangeHooks[i].compare_exchange_strong(none, hook))
            return true;
    }
    return false;
}
