// The journal that makes a save of the settings file all or nothing.
//
// A save first writes the bytes it is going to change (file offset, length,
// data) into a small journal file beside the settings file and flushes it; then
// it writes them into the settings file in place and flushes that; then it
// removes the journal. At the next load a complete journal (its length and its
// checksum match) is written into the settings file again before anything
// reads it; an incomplete or damaged one is removed unapplied, so the file
// holds the last complete save.
//
// Journal file (little-endian):
//   "QXSJRNL1"                 8 bytes
//   uint32 entry count         at most JNL_MAX_ENTRIES
//   uint32 data bytes          sum of the entry lengths
//   per entry: uint32 file offset, uint32 length, the bytes
//   uint32 CRC-32 of everything before it
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t JNL_MAX_ENTRIES = 4096;

struct JNL_ENTRY
{
    uint32_t offset = 0;
    std::vector<uint8_t> data;
};

// The journal image of the entries.
std::vector<uint8_t> JNL_Encode(const std::vector<JNL_ENTRY> &entries);
// Decodes a journal image. True (and the entries) only when it is complete, its
// checksum matches and every entry lies within the first limit bytes of the file.
bool JNL_Decode(const uint8_t *data, size_t len, uint32_t limit, std::vector<JNL_ENTRY> *entries);

// Writes a small file (a device path) whole and flushes it and its folder; 0,
// or -1 (the file is then removed).
int JNL_WriteDurable(const char *path, const uint8_t *data, size_t len);
// Writes the journal file (a device path) and flushes it and its folder; 0 or -1.
int JNL_WriteFile(const char *journal, const std::vector<JNL_ENTRY> &entries);
// Removes the journal file and flushes its folder; 0, or -1 when it stays.
int JNL_RemoveFile(const char *journal);
// At load, before the settings file (a device path of limit bytes) is read:
// 1 after a complete journal was written into it, flushed and removed; 0 when
// there is no journal; -1 when a journal was incomplete or damaged (removed
// unapplied) or could not be applied (then it stays for the next start).
int JNL_Recover(const char *journal, const char *settings, uint32_t limit);
