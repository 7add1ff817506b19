// Firmware upgrade: signature check, validation by the image's own installer,
// and installation one second later, followed by a board reset.
#include "qx_etc.h"

#include "cmdrun.h"
#include "devroot.h"
#include "fd_io.h"
#include "qx_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef IPCAM_FW_PUBLIC_KEY
// Build-time default for the public key path; a build can set IPCAM_FW_PUBLIC_KEY to another
// device path, and QX_ETC_FW_PublicKeyPath returns whichever one is compiled in.
#define IPCAM_FW_PUBLIC_KEY "/home/zvr/misc/upgrade_pub.pem"
#endif

namespace
{
// Device paths like this one and kMount go through DEV_Path before every use, both when they are
// opened and when they are handed to mount.
constexpr const char *kImage = "/data/upload/upgrade.img";
constexpr const char *kMount = "/tmp/.mntTest";
// First 8 bytes of the 16-byte trailer. Bytes 8-11 hold the signature length as a big-endian u32,
// and bytes 12-15 must be zero.
constexpr char kMagic[8] = {'Q', 'X', 'F', 'W', 'S', 'I', 'G', '1'};
constexpr size_t kTrailer = 16;
// Upper bound on the signature length. A larger value is rejected as malformed before the
// signature buffer is allocated.
constexpr uint32_t kMaxSignature = 1024;

// Idle -> Validated after a successful QX_ETC_FW_UPGRADE_ValidateImage, Validated -> Installing
// once QX_ETC_FW_UPGRADE_Start arms the timer, and back to Idle when install finishes.
enum class FwState
{
    Idle,
    Validated,
    Installing
};
std::mutex g_fw_lock; // held for a whole validation; one upgrade at a time
FwState g_state = FwState::Idle;

// Big-endian decode: bytes 00 00 01 00 give 256.
uint32_t be32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool read_all(int fd, void *buf, size_t len, off_t at) { return FD_PreadAll(fd, buf, len, at); }

// Closes the descriptor on every return path of QX_ETC_FW_VerifySignature. A negative fd, from a
// failed open, is left alone.
struct Fd
{
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string mount_point() { return DEV_Path(kMount); }

int do_mount(uint64_t payload)
{
    // sizelimit keeps the loop device to the signed payload, so the signature and trailer are
    // never part of the mounted file system.
    std::string opts = "loop,ro,sizelimit=" + std::to_string(payload);
    return CMD_Run({"/bin/mount", "-o", opts, DEV_Path(kImage), mount_point()});
}

void do_umount() { CMD_Run({"/bin/umount", mount_point()}); }

// Verifies the signature and mounts the signed part of the image read-only.
// Returns the failure message, or nullptr when the image is mounted.
const char *verify_and_mount()
{
    uint64_t payload = 0;
    if (QX_ETC_FW_VerifySignature(DEV_Path(kImage).c_str(), DEV_Path(QX_ETC_FW_PublicKeyPath()).c_str(),
                                  &payload) != 0)
        return "Firmware image validation fail. Signature check failed.";
    if (CMD_Run({"/bin/mkdir", "-p", mount_point()}) != 0)
    {
        std::perror("error");
        return "Firmware image validation fail. Failed to make a directory.";
    }
    // If the first mount fails, whatever is mounted at the mount point is unmounted and the mount
    // is tried exactly once more.
    if (do_mount(payload) != 0)
    {
        LOG_ERR("Firmware image validation fail. Failed to mount an image. Retrying...");
        do_umount();
        if (do_mount(payload) != 0)
            return "Firmware image validation fail. Failed to mount an image.";
    }
    return nullptr;
}

// Runs on the timer's thread. It waits for the lock, because a validation may still hold it. It
// then installs with the upgrader's -f form (no -v) and unmounts. The board is reset whether or
// not the upgrade succeeded.
void install()
{
    bool ok = false;
    {
        std::lock_guard lk(g_fw_lock);
        // The image is checked again: it is what runs now, not what was validated.
        if (const char *err = verify_and_mount())
            LOG_ERR("%s", err);
        else
        {
            std::string upgrader = mount_point() + "/upgrader";
            ok = CMD_Run({upgrader, "-f", mount_point()}) == 0;
            do_umount();
        }
        g_state = FwState::Idle; // the board resets now; nothing is left pending
    }
    if (ok)
        LOG_INFO("Firmware upgrade success.");
    else
        LOG_ERR("Firmware upgrade fail.");
    ::sleep(1);
    // Called after the lock is released; the one-second sleep comes before it.
    QX_ETC_INFO_Reset();
}

// Heap-allocated so the timer thread can delete both the timer and this holder itself;
// QX_ETC_FW_UPGRADE_Start keeps no pointer to it.
struct OneShot
{
    timer_t id;
};

// Invoked on a new thread (SIGEV_THREAD). The one-shot timer is deleted before install runs, which
// may take a long time.
void install_expired(union sigval sv)
{
    auto *shot = static_cast<OneShot *>(sv.sival_ptr);
    timer_delete(shot->id);
    delete shot;
    install();
}
} // namespace

const char *QX_ETC_FW_PublicKeyPath() { return IPCAM_FW_PUBLIC_KEY; }

int QX_ETC_FW_VerifySignature(const char *image_path, const char *pubkey_path, uint64_t *payload_len)
{
    if (!image_path || !pubkey_path)
        return -1;
    Fd img{::open(image_path, O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (img.fd < 0 || ::fstat(img.fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        LOG_ERR("firmware image cannot be read");
        return -1;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    unsigned char trailer[kTrailer];
    // A file of 16 bytes or less is rejected before the trailer read, so the read offset size - 16
    // is never negative.
    if (size <= kTrailer || !read_all(img.fd, trailer, kTrailer, static_cast<off_t>(size - kTrailer)) ||
        std::memcmp(trailer, kMagic, sizeof kMagic) != 0)
    {
        LOG_ERR("firmware image carries no signature");
        return -1;
    }
    uint32_t siglen = be32(trailer + 8);
    // The size test leaves at least one payload byte. Example: size 1000 and siglen 256 give a
    // payload of 728, and the signature is read from offset 728.
    if (siglen == 0 || siglen > kMaxSignature || be32(trailer + 12) != 0 || size <= kTrailer + siglen)
    {
        LOG_ERR("firmware image signature block malformed");
        return -1;
    }
    uint64_t payload = size - kTrailer - siglen;
    std::vector<unsigned char> sig(siglen);
    if (!read_all(img.fd, sig.data(), siglen, static_cast<off_t>(payload)))
        return -1;

    FILE *kf = std::fopen(pubkey_path, "r");
    if (!kf)
    {
        LOG_ERR("firmware public key %s cannot be read", pubkey_path);
        return -1;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PUBKEY(kf, nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::fclose(kf);
    if (!key)
    {
        LOG_ERR("firmware public key %s is not a PEM public key", pubkey_path);
        return -1;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest is SHA-256, set up with the library-context form of DigestVerifyInit.
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
        return -1;
    // The payload is hashed in 64 KiB chunks with positioned reads. Each read gives its own
    // offset, so the file position does not matter.
    std::vector<unsigned char> buf(1 << 16);
    uint64_t done = 0;
    while (done < payload)
    {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(buf.size(), payload - done));
        if (!read_all(img.fd, buf.data(), chunk, static_cast<off_t>(done)) ||
            EVP_DigestVerifyUpdate(ctx.get(), buf.data(), chunk) != 1)
            return -1;
        done += chunk;
    }
    // The DER signature is checked against the digest of exactly payload bytes; the trailer itself
    // is not covered.
    if (EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size()) != 1)
    {
        LOG_ERR("firmware image signature does not verify");
        return -1;
    }
    if (payload_len)
        *payload_len = payload;
    return 0;
}

int QX_ETC_FW_UPGRADE_ValidateImage()
{
    // try_to_lock makes a second caller fail at once, during a running validation or install,
    // instead of waiting for it.
    std::unique_lock lk(g_fw_lock, std::try_to_lock);
    if (!lk.owns_lock() || g_state == FwState::Installing)
    {
        LOG_ERR("Firmware image validation fail. An upgrade is already in progress.");
        return QX_ETC_ERR_FW_INVALID;
    }
    // Any earlier validation is forgotten, so Start is refused unless this run succeeds.
    g_state = FwState::Idle;
    if (const char *err = verify_and_mount())
    {
        LOG_ERR("%s", err);
        return QX_ETC_ERR_FW_INVALID;
    }
    std::string upgrader = mount_point() + "/upgrader";
    struct stat st;
    int rc = QX_ETC_ERR_FW_INVALID;
    // The upgrader must be a regular file inside the mounted, signed image. It is then run in its
    // -v (verify) form.
    if (::stat(upgrader.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        LOG_ERR("Firmware image validation fail. Upgrader file not found.");
    else if (CMD_Run({upgrader, "-v", "-f", mount_point()}) != 0)
        LOG_ERR("Invalid firmwarae image.");
    else
        rc = 0;
    // Unmounted on both the success and the failure path, once the mount has succeeded.
    do_umount();
    if (rc == 0)
        g_state = FwState::Validated;
    return rc;
}

int QX_ETC_FW_UPGRADE_Start()
{
    std::unique_lock lk(g_fw_lock, std::try_to_lock);
    // Start needs the lock to be free and a prior successful validation, so two Starts cannot both
    // arm timers.
    if (!lk.owns_lock() || g_state != FwState::Validated)
    {
        LOG_ERR("Firmware upgrade refused: no validated image, or an upgrade is in progress.");
        return -1;
    }
    auto *shot = new OneShot{};
    struct sigevent sev = {};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = install_expired;
    sev.sigev_value.sival_ptr = shot;
    // A monotonic clock, so changes to the wall clock do not move the one-second delay.
    if (timer_create(CLOCK_MONOTONIC, &sev, &shot->id) != 0)
    {
        delete shot;
        return -1;
    }
    struct itimerspec its = {};
    // it_interval stays zero, so the timer fires once.
    its.it_value.tv_sec = 1;
    int rc = timer_settime(shot->id, 0, &its, nullptr);
    if (rc != 0)
    {
        timer_delete(shot->id);
        delete shot;
        return rc;
    }
    // Set only after the timer is armed. install cannot reach the lock until this function returns
    // and releases it.
    g_state = FwState::Installing;
    return 0;
}
