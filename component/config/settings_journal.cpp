// The journal of the settings file (see settings_journal.h).
#include "settings_journal.h"

#include "crc32.h"
#include "devroot.h"
#include "fd_io.h"
#include "qx_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr char kMagic[8] = {'Q', 'X', 'S', 'J', 'R', 'N', 'L', '1'};
// The 8-byte magic plus the entry count and the data byte total. Each entry adds 8 bytes of offset
// and length, and a 4-byte CRC ends the image.
constexpr size_t kHeader = 16;
constexpr size_t kMaxJournal = 4u << 20; // larger than any save of the settings file

// Little-endian, lowest byte first, as get32 reads it back.
void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Flushes the folder that holds path, so that a created or removed name lasts.
void sync_folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    // "/data/set.bin" gives "/data", "/set.bin" gives "/", and a bare name gives the current
    // folder.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Reads the whole file (at most kMaxJournal bytes); false when it is missing.
bool read_file(const std::string &path, std::vector<uint8_t> *out, bool *too_large)
{
    *too_large = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // A file that is not regular, or is larger than kMaxJournal, sets too_large yet returns true,
    // so JNL_Recover discards it instead of treating it as absent.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxJournal)
    {
        *too_large = true;
        ::close(fd);
        return true;
    }
    out->resize(static_cast<size_t>(st.st_size));
    // A short read leaves out empty, which JNL_Decode rejects as shorter than a header.
    if (!FD_PreadAll(fd, out->data(), out->size(), 0))
        out->clear(); // shorter than it said: incomplete
    ::close(fd);
    return true;
}
} // namespace

std::vector<uint8_t> JNL_Encode(const std::vector<JNL_ENTRY> &entries)
{
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    uint32_t bytes = 0;
    for (const JNL_ENTRY &e : entries)
        bytes += static_cast<uint32_t>(e.data.size());
    put32(out, static_cast<uint32_t>(entries.size()));
    put32(out, bytes);
    for (const JNL_ENTRY &e : entries)
    {
        put32(out, e.offset);
        put32(out, static_cast<uint32_t>(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    // The CRC covers the magic, the header and every entry. One 3-byte entry makes 16 + 8 + 3 + 4
    // = 31 bytes.
    put32(out, CRC32_Update(out.data(), out.size()));
    return out;
}

bool JNL_Decode(const uint8_t *data, size_t len, uint32_t limit, std::vector<JNL_ENTRY> *entries)
{
    entries->clear();
    if (len < kHeader + 4 || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return false;
    uint32_t count = get32(data + 8), bytes = get32(data + 12);
    // The length must equal exactly what count and bytes imply, so a truncated or padded image
    // fails before its checksum is computed.
    if (count > JNL_MAX_ENTRIES || bytes > limit ||
        len != kHeader + 8 * static_cast<size_t>(count) + static_cast<size_t>(bytes) + 4)
        return false;
    if (CRC32_Update(data, len - 4) != get32(data + len - 4))
        return false;
    size_t pos = kHeader;
    // Summed in 64 bits so that many large lengths cannot wrap around past bytes; off + n is
    // likewise widened before it is compared with limit.
    uint64_t seen = 0;
    std::vector<JNL_ENTRY> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t off = get32(data + pos), n = get32(data + pos + 4);
        pos += 8;
        seen += n;
        if (seen > bytes || static_cast<uint64_t>(off) + n > limit)
            return false;
        // Entries collect in out, so on any failure *entries stays empty.
        out.push_back(JNL_ENTRY{off, std::vector<uint8_t>(data + pos, data + pos + n)});
        pos += n;
    }
    if (seen != bytes)
        return false;
    *entries = std::move(out);
    return true;
}

int JNL_WriteDurable(const char *device_path, const uint8_t *data, size_t len)
{
    std::string path = DEV_Path(device_path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = FD_PwriteAll(fd, data, len, 0) && ::fsync(fd) == 0;
    // close is checked too, since a write error may show only there; any failure removes the
    // partial file.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
    {
        ::unlink(path.c_str());
        return -1;
    }
    // Flushing the folder makes the new name itself survive a power loss.
    sync_folder(path);
    return 0;
}

int JNL_WriteFile(const char *journal, const std::vector<JNL_ENTRY> &entries)
{
    std::vector<uint8_t> image = JNL_Encode(entries);
    return JNL_WriteDurable(journal, image.data(), image.size());
}

int JNL_RemoveFile(const char *journal)
{
    std::string path = DEV_Path(journal);
    // A journal that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    sync_folder(path);
    return 0;
}

int JNL_Recover(const char *journal, const char *settings, uint32_t limit)
{
    std::string jpath = DEV_Path(journal);
    std::vector<uint8_t> image;
    bool too_large = false;
    if (!read_file(jpath, &image, &too_large))
        return 0;
    std::vector<JNL_ENTRY> entries;
    if (too_large || !JNL_Decode(image.data(), image.size(), limit, &entries))
    {
        LOG_WARN("settings journal %s is incomplete or damaged: the interrupted save is discarded", journal);
        JNL_RemoveFile(journal);
        return -1;
    }
    int fd = DEV_open(settings, O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        // Without the file the journal has nothing to complete.
        LOG_WARN("settings journal %s: %s cannot be opened, the journal is discarded", journal, settings);
        JNL_RemoveFile(journal);
        return -1;
    }
    bool ok = true;
    for (const JNL_ENTRY &e : entries)
        ok = FD_PwriteAll(fd, e.data.data(), e.data.size(), static_cast<off_t>(e.offset)) && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The journal stays. Writing the same bytes at the same offsets again at the next start gives
    // the same result, so repeating it does no harm.
    if (!ok)
    {
        LOG_ERR("settings journal %s could not be written into %s; it is kept for the next start", journal, settings);
        return -1;
    }
    // Removed only after the settings file is flushed, so a stop before this point replays the
    // journal at the next start.
    JNL_RemoveFile(journal);
    LOG_INFO("settings journal applied: an interrupted save of %zu blocks was completed", entries.size());
    return 1;
}
