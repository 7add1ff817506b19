// The settings file (the model's path, /config/config.cfg): loading with the
// factory-default completion, block-wise saving, the user-table and H.264
// parameter-set regions, the factory reset of the settings, and the serial number
// and MAC address in the boot environment.
#pragma once
#include "initval.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Layout of the 0x20000-byte settings file.
constexpr long INI_FILE_SIZE = 0x20000;
constexpr long INI_USER_SIG_OFFSET = 0x1000;   // uint32 signature in a 64-byte block
constexpr uint32_t INI_USER_SIGNATURE = 0x20100729;
constexpr long INI_USER_TABLE_OFFSET = 0x1040; // 16 USER_INFO records of 64 bytes
constexpr size_t INI_USER_TABLE_SIZE = 1024;
constexpr long INI_PARAMSET_OFFSET = 0x2800;   // 4 H.264 parameter-set records of 268 bytes
constexpr size_t INI_PARAMSET_SIZE = 4 * 268;
constexpr long INI_RECORD_OFFSET = 0x4000;     // INIT_VAL, 37,208 bytes
constexpr int INI_BLOCK_SIZE = 64;
constexpr int INI_BLOCK_COUNT = (INIT_VAL_SIZE + INI_BLOCK_SIZE - 1) / INI_BLOCK_SIZE; // 582

// Loads the record (see the settings-file notes in ini_file.cpp): completes the
// journal of an interrupted save first and finishes a factory reset that was cut
// short. Returns 1 after a successful load; -1 when the shadow copy cannot be
// allocated or the file cannot be created; 0 when the file cannot be reopened or
// read (gInitVal then holds the defaults). After a layout-key mismatch it resets
// the settings and ends the process with exit status 0.
int INI_Init();
// INI_Init without ending the process: after a layout-key mismatch gInitVal
// holds the stored record and *reset_mode the factory-reset mode that the key
// calls for (else -1); the caller resets. Also what the settings fuzz target runs.
int INI_Load(int *reset_mode);
// Applies the load checks to gInitVal and logs every field it resets; a record
// whose pages fail their rules wholesale is reset to the defaults (and saved).
// Returns 0.
int INI_ValidCheck();
// Saves every 64-byte block of gInitVal that differs from the last saved copy,
// all or nothing through the journal (settings_journal.h). The arguments are
// ignored. Returns 1, or 0 when the file cannot be opened, the journal cannot be
// written or a block could not be written (that block stays unsaved and is tried
// again by the next save; the journal stays and the next start completes it).
int INI_WriteBlock(int offset = 0, int size = 0, void *ptr = nullptr);

// ---- Transactions: several saves that go into the file together
// Between INI_TxnBegin and INI_TxnCommit the saves of the calling thread
// (INI_WriteBlock, the user-table writes) are gathered instead of written;
// the commit writes them as one journal and then into the file, so that after
// a crash the file holds all of them or none. INI_TxnAbort drops them (the
// caller puts back what it changed in gInitVal). While a transaction is open,
// the saves of other threads wait for its end (at most INI_TXN_WAIT_MS; a save
// that gives up returns its failure and its blocks stay unsaved); writes of the
// H.264 parameter sets, which no request touches, do not wait. One transaction
// at a time: INI_TxnBegin waits for another thread's to end.
constexpr int INI_TXN_WAIT_MS = 60000;
// 0; -1 when this thread has one open already (nesting is refused, the open
// one stays as it was); -2 when another thread's did not end in time.
int INI_TxnBegin();
// 1 when everything gathered was written (or nothing was gathered); 0 when
// the save failed (what reached the journal is completed by the next start);
// -1 when this thread has no transaction open.
int INI_TxnCommit();
// 0; -1 when this thread has no transaction open.
int INI_TxnAbort();
// Whether the calling thread has a transaction open.
bool INI_TxnOwned();

// A transaction for a scope: begun by the constructor (ok() tells whether it
// was), aborted by the destructor unless committed.
struct INI_TRANSACTION
{
    INI_TRANSACTION() : status(INI_TxnBegin()) {}
    ~INI_TRANSACTION()
    {
        if (status == 0 && !ended)
            INI_TxnAbort();
    }
    INI_TRANSACTION(const INI_TRANSACTION &) = delete;
    INI_TRANSACTION &operator=(const INI_TRANSACTION &) = delete;
    bool ok() const { return status == 0; }
    int Commit()
    {
        if (status != 0 || ended)
            return -1;
        ended = true;
        return INI_TxnCommit();
    }
    void Abort()
    {
        if (status == 0 && !ended)
            INI_TxnAbort();
        ended = true;
    }
    int status;
    bool ended = false;
};

// The current layout key for the model: 0x20 0x01, or 0x21 0x11 on the Tiny1-C sensor.
void INI_CurrentLayoutKey(uint8_t key[2]);
// Completes gDefaultVal for the current model (static defaults, then the model patches).
void INI_PatchDefaults();

// The settings side of the factory reset: replaces gInitVal with the defaults,
// keeping SYS_MODELNAME2, the image-sensor id, VID_OUTPUTFORMAT and SYS_STANDARD,
// and for a non-zero mode also network-page bytes 520-1699; manual exposure off
// (value 30000); saves. Mode 0 also clears the stored user table (signature and
// records) in the file in the same save; the user module clears its table in
// memory. A marker file is kept while the reset runs, so that a reset cut short
// is finished by the next INI_Init. Returns 0.
int INI_FactoryReset(int mode);


// ---- User-table region (for the user accounts)
// Reads the signature word at 0x1000; 1 and *signature on success, -1 on a file error.
int INI_UserSignatureRead(uint32_t *signature);
// Writes the 64-byte signature block (the word, then zeros); 1 or -1.
int INI_UserSignatureWrite(uint32_t signature);
// Reads or writes the 16 records (len must be INI_USER_TABLE_SIZE); 1 or -1.
int INI_UserTableRead(void *records, size_t len);
int INI_UserTableWrite(const void *records, size_t len);
// Zeroes the signature block and the records in the file; 1 or -1.
int INI_UserTableClear();

// ---- H.264 parameter-set region (for stream control); len at most INI_PARAMSET_SIZE; 0 or -1.
int INI_ParamSetsRead(void *buf, size_t len);
int INI_ParamSetsWrite(const void *buf, size_t len);

// ---- Serial number and MAC address in the boot environment
// Copies the boot variable serial into SYS_SERIALNUMBER (16 characters at most); 0 or -1.
int ReadSerialNumber();
// Validates the text (1-32 printable characters), stores it in the boot
// environment and its first 16 characters in SYS_SERIALNUMBER; the tool's status,
// or -1 for an invalid text.
int WriteSerialNumber(const char *serial);
// Validates the text (six two-digit hexadecimal groups joined by ':') and stores
// it as ethaddr; 0, or -1 for an invalid text or a failed write.
int INI_WriteMacAddress(const char *mac);
bool INI_ValidSerialText(const char *serial);
bool INI_ValidMacText(const char *mac);

// ---- Seams for tests
// The function that writes one block (pwrite by default); nullptr restores it.
using INI_BlockWriter = ssize_t (*)(int fd, const void *buf, size_t len, off_t file_offset);
void INI_SetBlockWriter(INI_BlockWriter writer);
// The pause before each block write attempt (10 ms by default); tests shorten it.
void INI_SetWritePause(int milliseconds);
// How many saves (and transaction begins) wait for another thread's transaction.
int INI_TxnWaiting();
// Drops the shadow copy so that the next INI_Init starts afresh.
void INI_ResetState();
