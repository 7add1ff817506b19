// User manager: the table of at most 16 login accounts (slot 0 is always
// "admin" with priority 0), stored in the settings file, the operating
// system's /tmp/passwd, login cookies and the MD5 text function.
#pragma once

constexpr int USERMAN_MAX_USER = 16;
constexpr int USERMAN_MAX_COOKIE = 128;
constexpr unsigned USERMAN_SIGNATURE = 0x20100729;
constexpr long USERMAN_SIGN_OFFSET = 0x1000;
constexpr long USERMAN_TABLE_OFFSET = 0x1040;
// Size a caller's buffer for USERMAN_GetUserList: 16 entries "name:p" joined by ':'.
constexpr int USERMAN_LIST_MAX = USERMAN_MAX_USER * 19 + 1;

struct USER_INFO
{
    char name[16];     // NUL-terminated, at most 15 characters
    char password[16]; // NUL-terminated, at most 15 characters
    unsigned char used; // 1 = slot holds an account
    unsigned char priority; // 0 administrator, 1-3
    unsigned char reserved[30];
};
static_assert(sizeof(USER_INFO) == 64);

struct COOKIE_INFO
{
    char cookie[32]; // 32 lower-case hexadecimal digits, no terminator
    int life;
    unsigned char used;
    unsigned char level;
    int value;
};

// The rule for a new user name, on every interface: 1-15 bytes of
// well-formed UTF-8, every character printable (UTF8_Printable) and no blank,
// no ':' (the separator of the users, groups and passwd files), and no '-' at
// the start (no name reads as an option). Names stored before keep working:
// only new names are held to it.
bool USERMAN_ValidName(const char *name);
// The rule for a new password: at most 15 bytes, no control character.
bool USERMAN_ValidPassword(const char *password);

int USERMAN_Init(void);
int USERMAN_Term(void);
int USERMAN_Tick(int any);
int USERMAN_Tick(void); // the same, for callers that pass nothing
int USERMAN_GetUserID(int slot, char *out16);
int USERMAN_GetUserPass(int slot, char *out16);
int USERMAN_GetUserPriority(int slot);
int USERMAN_GetUserList(char *out); // out holds USERMAN_LIST_MAX bytes
int USERMAN_AddUser(const char *name, const char *password, int priority);
int USERMAN_DelUser(const char *name);
int USERMAN_ChangePass(const char *name, const char *ignored1, const char *password, const char *ignored2);
int USERMAN_UpdatePassword(const char *name, const char *password);
int USERMAN_ChangePriority(const char *name, int priority);
int USERMAN_GetPriority(const char *name, const char *password);
int USERMAN_GetIndex(const char *name);
// Checks a stored table (a configuration backup's) as the account operations
// would have left it: slot 0 the administrator with priority 0, names allowed
// and unique, priorities 1-3 elsewhere, names and passwords ending within their
// fields. 1, or -1 with *why telling what is wrong.
int USERMAN_CheckTable(const unsigned char *table1024, const char **why);
// Writes the table (and its signature) for the next start; memory is not
// changed. 1, or -3.
int USERMAN_Restore(const unsigned char *table1024);
// A copy of the 16 records (out16: USERMAN_MAX_USER entries); 1.
int USERMAN_GetTable(USER_INFO *out16);
// Replaces the whole table with table16 in one save of the settings file (all
// or nothing, after a crash too), when it still holds before16 (what the
// caller read with USERMAN_GetTable): 1 done; -2 the table changed meanwhile
// (nothing done; read it again); -3 refused (slot 0 not the administrator, a
// name or password without its terminator, a name with ':' or a control
// character, a name not in before16 that USERMAN_ValidName refuses, a changed
// password that USERMAN_ValidPassword refuses, a priority over 3, a second
// administrator or two accounts of one name) or the save failed
// (nothing changed).
int USERMAN_ReplaceTable(const USER_INFO *before16, const USER_INFO *table16);
int USERMAN_DeleteAll(void);
const char *USERMAN_GetDefaultPassword(void);
int USERMAN_CreateCookie(char *out32, int level, int value);
int USERMAN_CheckCookie(const char *cookie32, int *value);
// MD5 of the text as 32 lower-case hexadecimal digits, malloc'd; null on failure.
char *maMD5(const char *text);

// Called after every change of the table (add, delete, password, priority,
// restore, delete-all), once the table lock is released and before the changing
// call returns to its caller; the hook may read the table. One hook; null
// removes it.
typedef void (*USERMAN_CHANGE_HOOK)(void);
void USERMAN_SetChangeHook(USERMAN_CHANGE_HOOK hook);
// One more hook called after every change, beside the one above (the services
// that keep logins open); adding one twice adds it once. False when all three
// places are taken.
bool USERMAN_AddChangeHook(USERMAN_CHANGE_HOOK hook);

// Holds the table for a sequence of calls of this thread (one request); the
// change hook then runs when the outermost hold ends. A request that opens a
// settings transaction and changes users takes the table first, so that no
// other thread can wait with the table for that transaction.
void USERMAN_Lock();
void USERMAN_Unlock();
// USERMAN_Lock without waiting: false, and nothing held, while another thread holds the table.
bool USERMAN_TryLock();
struct USERMAN_HOLD
{
    USERMAN_HOLD() { USERMAN_Lock(); }
    ~USERMAN_HOLD() { USERMAN_Unlock(); }
    USERMAN_HOLD(const USERMAN_HOLD &) = delete;
    USERMAN_HOLD &operator=(const USERMAN_HOLD &) = delete;
};
