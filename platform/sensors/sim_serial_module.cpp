/*
 * Emulates camera modules behind pseudo-terminals. SIMSER_Start opens a pty, links its slave at
 * the device path under the device root and runs one thread per module, which polls the master and
 * a wake pipe. Bytes read are framed by protocol: VISCA up to an FF terminator, HVR ICD by start
 * byte and fixed length. Each complete packet is logged as hex and answered according to the mode
 * word read from the module's mode file just before. A module's VISCA state is shared by its
 * thread and SIMSER_GetVisca / SetVisca under the module's lock; the module list is guarded by
 * g_lock, which is taken before any module's lock.
 */
#include "sim_serial_module.h"

#ifdef IPCAM_DEVICE_BUILD

// In a device build, starting succeeds and does nothing, so callers run unchanged; the mode and
// state calls answer -1 and the paths come back empty.
int SIMSER_Start(int, const char *)
{
    return 0;
}
int SIMSER_StartModules()
{
    return 0;
}
void SIMSER_StopAll() {}
int SIMSER_SetMode(const char *, const char *)
{
    return -1;
}
std::string SIMSER_LogPath(const char *)
{
    return {};
}
std::string SIMSER_ModePath(const char *)
{
    return {};
}
int SIMSER_GetVisca(const char *, SIMSER_VISCA_STATE *)
{
    return -1;
}
int SIMSER_SetVisca(const char *, const SIMSER_VISCA_STATE &)
{
    return -1;
}

#else

#include "ctrl_reply.h"
#include "devroot.h"
#include "model_property.h"
#include "qx_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Last path component, which names the log and mode files: "/dev/ttyPXU2" gives "ttyPXU2"; a path
// without a slash is returned whole.
std::string base_name(const char *device_path)
{
    const char *s = std::strrchr(device_path, '/');
    return s ? s + 1 : device_path;
}

// A position that moves at a speed until stopped or at its end.
struct Axis
{
    // pos is the position at `since`; while dir is non-zero the current position is derived from
    // elapsed time, so no thread has to tick the axis.
    int pos = 0, lo = 0, hi = 0;
    int dir = 0;           // -1, 0, +1
    double per_second = 0; // units per second
    Clock::time_point since{};

    // Current position is pos plus elapsed seconds times speed in the direction of dir, clamped to
    // lo..hi. Example: pos 0, dir +1, 8000 per second gives 4000 after 0.5 s; after 3 s it rests
    // at hi.
    int now()
    {
        if (dir != 0)
        {
            double moved = std::chrono::duration<double>(Clock::now() - since).count() * per_second;
            long p = pos + static_cast<long>(dir * moved);
            return static_cast<int>(std::clamp<long>(p, lo, hi));
        }
        return pos;
    }
    // Jumps to v, clamped into range, and stops any motion.
    void set(int v)
    {
        pos = std::clamp(v, lo, hi);
        dir = 0;
    }
    // Freezes the current position into pos before changing direction and speed, so the motion so
    // far is kept and the new motion starts now; d 0 stops.
    void move(int d, double speed)
    {
        pos = now();
        dir = d;
        per_second = speed;
        since = Clock::now();
    }
};

// One simulated module: its pty ends, the wake pipe that ends its thread, and the camera state
// that the thread and the public calls share under `lock`.
struct Module
{
    int kind = 0;
    std::string device_path;
    std::string link; // host path of the link
    int master = -1;
    int slave = -1; // held open so the master never sees a hang-up
    int wake[2] = {-1, -1};
    std::thread thread;
    std::mutex lock; // the state below
    // Aggregate initialisation fills pos, lo, hi: zoom starts at 0 in 0..0x4000, focus at 0x1000
    // in 0x1000..0xC000, iris at 0x08 in 0x00..0x11.
    Axis zoom{0, 0, 0x4000}, focus{0x1000, 0x1000, 0xC000}, iris{0x08, 0x00, 0x11};
    int focus_mode = 2, exp_mode = 0;
    std::vector<uint8_t> pending; // bytes of an incomplete command
};

std::mutex g_lock;
// Allocated on the heap and never deleted, so the list outlives static destruction. It holds
// unique_ptr, so growing it never moves a Module whose address a thread holds.
std::vector<std::unique_ptr<Module>> *g_modules = new std::vector<std::unique_ptr<Module>>;

// The caller holds g_lock.
Module *find(const char *device_path)
{
    for (auto &m : *g_modules)
        if (m->device_path == device_path)
            return m.get();
    return nullptr;
}

// Returns the first word of the mode file: "normal" when the file cannot be opened, an empty
// string when it is empty. The file is read again for every packet, so a change applies to the
// next command.
std::string mode_of(const Module &m)
{
    char buf[32] = "";
    FILE *f = std::fopen(SIMSER_ModePath(m.device_path.c_str()).c_str(), "r");
    if (!f)
        return "normal";
    if (!std::fgets(buf, sizeof buf, f))
        buf[0] = 0;
    std::fclose(f);
    buf[std::strcspn(buf, " \r\n")] = 0;
    return buf;
}

// Appends one line of upper-case hex bytes separated by spaces. The file is opened and closed each
// time, so a test can read or delete it between commands; a log that cannot be opened is skipped.
void log_command(const Module &m, const uint8_t *p, size_t n)
{
    std::string line;
    char hex[4];
    for (size_t i = 0; i < n; ++i)
    {
        std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", p[i]);
        line += hex;
    }
    line += '\n';
    FILE *f = std::fopen(SIMSER_LogPath(m.device_path.c_str()).c_str(), "a");
    if (!f)
        return;
    std::fputs(line.c_str(), f);
    std::fclose(f);
}

// Writes to the master, so the bytes appear on the slave that the serial code opened; a failed
// write is only logged.
void reply(Module &m, std::initializer_list<uint8_t> bytes)
{
    std::vector<uint8_t> v(bytes);
    if (::write(m.master, v.data(), v.size()) < 0)
        LOG_WARN("simulated module %s: write failed", m.device_path.c_str());
}
void reply(Module &m, const std::vector<uint8_t> &v)
{
    if (::write(m.master, v.data(), v.size()) < 0)
        LOG_WARN("simulated module %s: write failed", m.device_path.c_str());
}

// ---- VISCA block camera ----

int nib(const uint8_t *p)
{
    return VISCA_nibbles_to_u16(p);
}

// Packs a 16-bit value into four low nibbles, most significant first: 0x1234 gives 90 50 01 02 03
// 04 FF.
std::vector<uint8_t> value_reply(int v)
{
    return {0x90,
            0x50,
            static_cast<uint8_t>((v >> 12) & 15),
            static_cast<uint8_t>((v >> 8) & 15),
            static_cast<uint8_t>((v >> 4) & 15),
            static_cast<uint8_t>(v & 15),
            0xFF};
}

// Executes a camera command (bytes after the header, without the terminator); false when unknown.
bool visca_command(Module &m, const uint8_t *c, size_t n)
{
    // Speed in units per second comes from the low three bits of the speed nibble, 2000 x (p + 1):
    // 0 gives 2000 and 7 gives 16000. The plain forms 02 / 03 use speed 3, which is 8000.
    auto speed = [](int p) { return 2000.0 * ((p & 7) + 1); };
    // 01 00 01 is accepted and changes nothing.
    if (n == 3 && c[0] == 0x01 && c[1] == 0x00 && c[2] == 0x01)
        return true; // clear
    if (n < 4 || c[0] != 0x01 || c[1] != 0x04)
        return false;
    const uint8_t op = c[2], a = c[3];
    // Zoom drive: 00 stops, 02 or 2p moves towards hi, 03 or 3p towards lo.
    if (n == 4 && op == 0x07)
    {
        if (a == 0x00)
            m.zoom.move(0, 0);
        else if (a == 0x02 || (a & 0xF0) == 0x20)
            m.zoom.move(+1, speed(a == 0x02 ? 3 : a));
        else if (a == 0x03 || (a & 0xF0) == 0x30)
            m.zoom.move(-1, speed(a == 0x03 ? 3 : a));
        else
            return false;
        return true;
    }
    // Focus drive works like zoom, at twice the zoom speed.
    if (n == 4 && op == 0x08)
    {
        if (a == 0x00)
            m.focus.move(0, 0);
        else if (a == 0x02 || (a & 0xF0) == 0x20)
            m.focus.move(+1, speed(a == 0x02 ? 3 : a) * 2);
        else if (a == 0x03 || (a & 0xF0) == 0x30)
            m.focus.move(-1, speed(a == 0x03 ? 3 : a) * 2);
        else
            return false;
        return true;
    }
    // Only 2 and 3 are stored as the focus mode; any other value falls through and ends as
    // unknown.
    if (n == 4 && op == 0x38 && (a == 2 || a == 3))
        return m.focus_mode = a, true;
    if (n == 4 && op == 0x39 && (a == 0 || a == 0x03 || a == 0x0A || a == 0x0B || a == 0x0D))
        return m.exp_mode = a, true;
    // Iris goes back to 0x08, or one step up or down from the stored position, clamped by set.
    if (n == 4 && op == 0x0B && (a == 0 || a == 2 || a == 3))
    {
        m.iris.set(a == 0 ? 0x08 : m.iris.pos + (a == 2 ? 1 : -1));
        return true;
    }
    // Direct positions carry four nibbles after op, so only a seven-byte body (01 04 op p q r s)
    // is decoded.
    int v = n == 7 ? nib(c + 3) : -1;
    if (v >= 0 && op == 0x47)
        return m.zoom.set(v), true;
    if (v >= 0 && op == 0x48)
        return m.focus.set(v), true;
    if (v >= 0 && op == 0x4B)
        return m.iris.set(v), true;
    return false;
}

// Answers an inquiry (bytes after the header); empty when unknown.
std::vector<uint8_t> visca_inquiry(Module &m, const uint8_t *c, size_t n)
{
    // Fixed ten-byte answer, independent of the module state.
    if (n == 3 && c[1] == 0x00 && c[2] == 0x02)
        return {0x90, 0x50, 0x00, 0x01, 0x04, 0x50, 0x01, 0x00, 0x02, 0xFF};
    // Other inquiries have the form 09 04 xx. Positions are taken at this moment, so a moving axis
    // reports where it is.
    if (n != 3 || c[1] != 0x04)
        return {};
    switch (c[2])
    {
    case 0x47:
        return value_reply(m.zoom.now());
    case 0x48:
        return value_reply(m.focus.now());
    case 0x4B:
        return value_reply(m.iris.now());
    case 0x38:
        return {0x90, 0x50, static_cast<uint8_t>(m.focus_mode), 0xFF};
    case 0x39:
        return {0x90, 0x50, static_cast<uint8_t>(m.exp_mode), 0xFF};
    default:
        return {};
    }
}

// Answers one complete packet, terminator included. `socket` is the thread's alternating command
// socket, which is numbered in the acknowledge and completion replies.
void visca_packet(Module &m, const std::vector<uint8_t> &p, const std::string &mode, int &socket)
{
    if (mode == "silent")
        return;
    // An address packet 88 30 n FF is answered with n + 1 (88 30 01 FF gives 88 30 02 FF), also in
    // the "malformed" and "error" modes.
    if (p.size() == 4 && p[0] == 0x88 && p[1] == 0x30)
    {
        reply(m, {0x88, 0x30, static_cast<uint8_t>(p[2] + 1), 0xFF});
        return;
    }
    // A packet shorter than four bytes or not addressed 81 gets no answer.
    if (p.size() < 4 || p[0] != 0x81)
        return; // not for camera 1
    // c and n skip the address byte and the terminator: 81 01 04 07 02 FF gives c = 01 04 07 02
    // and n = 4.
    const uint8_t *c = p.data() + 1;
    const size_t n = p.size() - 2;
    if (mode == "malformed")
    {
        // Two writes with no terminator after the first, so the reader sees 90 5F 90 FF as one
        // broken reply.
        reply(m, {0x90, 0x5F}); // no terminator
        reply(m, {0x90, 0xFF});
        return;
    }
    // Held while the axes are read or changed, against SIMSER_GetVisca / SetVisca on other
    // threads.
    std::lock_guard lk(m.lock);
    if (c[0] == 0x09)
    {
        // In "error" mode every inquiry gets a syntax error, and so does an unknown one.
        std::vector<uint8_t> r = mode == "error" ? std::vector<uint8_t>{} : visca_inquiry(m, c, n);
        if (r.empty())
            reply(m, {0x90, 0x60, VISCA_ERR_SYNTAX, 0xFF});
        else
            reply(m, r);
        return;
    }
    // A packet that is neither a command (01) nor an inquiry (09) gets a syntax error without
    // using a socket.
    if (c[0] != 0x01)
    {
        reply(m, {0x90, 0x60, VISCA_ERR_SYNTAX, 0xFF});
        return;
    }
    // Sockets alternate 1, 2, 1, starting at 1 because the thread starts at 0. The socket advances
    // even when the command is then refused.
    socket = socket == 1 ? 2 : 1;
    const uint8_t s = static_cast<uint8_t>(socket);
    if (mode == "error")
    {
        // Sends an acknowledge, then a not-executable error on the same socket; the state stays
        // unchanged.
        reply(m, {0x90, static_cast<uint8_t>(0x40 | s), 0xFF, 0x90, static_cast<uint8_t>(0x60 | s),
                  VISCA_ERR_NOT_EXECUTABLE, 0xFF});
        return;
    }
    // An unknown command is refused as a syntax error with no socket, although the socket has
    // already advanced.
    if (!visca_command(m, c, n))
    {
        reply(m, {0x90, 0x60, VISCA_ERR_SYNTAX, 0xFF});
        return;
    }
    // Acknowledge 90 4s FF and completion 90 5s FF go out together, because every command takes
    // effect at once.
    reply(m, {0x90, static_cast<uint8_t>(0x40 | s), 0xFF, 0x90, static_cast<uint8_t>(0x50 | s), 0xFF});
}

// Splits the byte stream into packets at each FF. Bytes may arrive in any pieces, since pending
// keeps the partial packet across reads.
void visca_input(Module &m, const uint8_t *buf, size_t n, int &socket)
{
    for (size_t i = 0; i < n; ++i)
    {
        m.pending.push_back(buf[i]);
        if (buf[i] == 0xFF)
        {
            std::vector<uint8_t> p;
            p.swap(m.pending);
            std::string mode = mode_of(m); // decided before the command shows in the log
            log_command(m, p.data(), p.size());
            visca_packet(m, p, mode, socket);
        }
        else if (m.pending.size() > 64)
            m.pending.clear(); // no terminator: noise
    }
}

// ---- HVR ICD thermal core ----

std::vector<uint8_t> hvr_frame(uint8_t code, const uint8_t *data)
{
    // Frame layout: start byte, 01 06, code, eight data bytes (zeros when data is null), a
    // checksum over what precedes it, then the end byte. The checksum therefore sits at index 12.
    std::vector<uint8_t> f = {HVR_ICD_STX, 0x01, 0x06, code};
    for (int i = 0; i < 8; ++i)
        f.push_back(data ? data[i] : 0);
    f.push_back(HVR_ICD_checksum(f.data()));
    f.push_back(HVR_ICD_ETX);
    return f;
}

// Collects fixed-length frames. Bytes before a start byte are dropped; after it, HVR_ICD_FRAME_LEN
// bytes are taken as one frame, whatever they contain.
void hvr_input(Module &m, const uint8_t *buf, size_t n)
{
    for (size_t i = 0; i < n; ++i)
    {
        if (m.pending.empty() && buf[i] != HVR_ICD_STX)
            continue; // resynchronise on the start byte
        m.pending.push_back(buf[i]);
        if (m.pending.size() < HVR_ICD_FRAME_LEN)
            continue;
        std::vector<uint8_t> f;
        f.swap(m.pending);
        std::string mode = mode_of(m); // decided before the command shows in the log
        log_command(m, f.data(), f.size());
        HVR_ICD_REPLY r;
        bool ok = HVR_ICD_parse_reply(f.data(), f.size(), &r) == 0;
        if (mode == "silent")
            continue;
        // A frame that does not parse, or any frame in "error" mode, gets a refusal with code 0x15
        // that carries the received code byte f[3]. Other frames are echoed with their code and
        // data.
        if (!ok || mode == "error")
        {
            uint8_t d[8] = {f[3]};
            reply(m, hvr_frame(0x15, d)); // refusal, naming the command
            continue;
        }
        std::vector<uint8_t> ack = hvr_frame(r.code, r.data);
        // Flips the checksum byte, so the frame keeps its length and framing but fails its check.
        if (mode == "malformed")
            ack[12] ^= 0x5A;
        reply(m, ack);
    }
}

// Thread body. It blocks in poll on the master and the wake pipe with no time-out; any event on
// the wake pipe, or a poll error other than EINTR, ends it.
void run(Module *m)
{
    int socket = 0;
    uint8_t buf[256];
    for (;;)
    {
        struct pollfd p[2] = {{m->master, POLLIN, 0}, {m->wake[0], POLLIN, 0}};
        int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || p[1].revents)
            return;
        // POLLERR or POLLNVAL without data ends the thread; other events without data are ignored.
        if (!(p[0].revents & POLLIN))
        {
            if (p[0].revents & (POLLERR | POLLNVAL))
                return;
            continue;
        }
        ssize_t n = ::read(m->master, buf, sizeof buf);
        if (n <= 0)
            continue;
        if (m->kind == SIMSER_VISCA)
            visca_input(*m, buf, static_cast<size_t>(n), socket);
        else
            hvr_input(*m, buf, static_cast<size_t>(n));
    }
}

// Creates the pty pair and links the slave name at the host path. The slave is kept open so the
// master does not report a hang-up while no client holds it, and it is set raw so bytes pass
// unchanged, without echo or line editing. Returns 0 on success; on failure, close_module releases
// what was opened.
int open_pty(Module &m)
{
    m.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.master < 0 || grantpt(m.master) != 0 || unlockpt(m.master) != 0)
        return -1;
    char name[128];
    if (ptsname_r(m.master, name, sizeof name) != 0)
        return -1;
    m.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.slave < 0)
        return -1;
    struct termios t;
    if (tcgetattr(m.slave, &t) == 0)
    {
        cfmakeraw(&t);
        tcsetattr(m.slave, TCSANOW, &t);
    }
    if (DEV_MakeDirs("/dev") != 0 || DEV_MakeDirs("/var/log/simserial") != 0)
        return -1;
    ::unlink(m.link.c_str());
    return ::symlink(name, m.link.c_str());
}

// Closes every open descriptor and marks it -1, so a second call or a partly opened module is
// handled.
void close_module(Module &m)
{
    for (int *fd : {&m.master, &m.slave, &m.wake[0], &m.wake[1]})
        if (*fd >= 0)
        {
            ::close(*fd);
            *fd = -1;
        }
}
} // namespace

std::string SIMSER_LogPath(const char *device_path)
{
    return DEV_Path("/var/log/simserial/" + base_name(device_path) + ".log");
}

std::string SIMSER_ModePath(const char *device_path)
{
    return DEV_Path("/tmp/simserial_" + base_name(device_path));
}

// Starting the same path twice keeps the first module. The module is fully set up before its
// thread starts and is pushed to the list afterwards, all under g_lock.
int SIMSER_Start(int kind, const char *device_path)
{
    if (!device_path || !*device_path || (kind != SIMSER_VISCA && kind != SIMSER_HVR_ICD))
        return -1;
    std::lock_guard lk(g_lock);
    if (find(device_path))
        return 0;
    auto m = std::make_unique<Module>();
    m->kind = kind;
    m->device_path = device_path;
    m->link = DEV_Path(device_path);
    if (open_pty(*m) != 0 || pipe2(m->wake, O_CLOEXEC) != 0)
    {
        LOG_ERR("simulated module at %s: %s", device_path, std::strerror(errno));
        close_module(*m);
        return -1;
    }
    m->thread = std::thread(run, m.get());
    LOG_INFO("simulated %s module at %s", kind == SIMSER_VISCA ? "VISCA" : "HVR ICD", m->link.c_str());
    g_modules->push_back(std::move(m));
    return 0;
}

// Looks only at the first two video inputs of the model and skips those without a device or with
// another protocol. Every start is tried, even after a failure.
int SIMSER_StartModules()
{
    int rc = 0;
    for (int j = 0; j < get_model_video_input_num() && j < 2; ++j)
    {
        const VIDEO_INPUT *in = get_model_video_input(j);
        int protocol = get_model_video_input_ctrl_if_protocol(j);
        if (!in || !in->device[0] || (protocol != SIMSER_VISCA && protocol != SIMSER_HVR_ICD))
            continue;
        if (SIMSER_Start(protocol, in->device) != 0)
            rc = -1;
    }
    return rc;
}

// For each module: signal the wake pipe, join the thread so it no longer uses the descriptors,
// then close them and remove the link. g_lock is held throughout.
void SIMSER_StopAll()
{
    std::lock_guard lk(g_lock);
    for (auto &m : *g_modules)
    {
        if (::write(m->wake[1], "x", 1) < 0)
            LOG_WARN("cannot wake the module thread");
        if (m->thread.joinable())
            m->thread.join();
        close_module(*m);
        ::unlink(m->link.c_str());
    }
    g_modules->clear();
}

// The word is written to a .new file and renamed over the mode file, so mode_of sees the old word
// or the new one, never a partial one.
int SIMSER_SetMode(const char *device_path, const char *mode)
{
    if (!device_path || !mode)
        return -1;
    if (DEV_MakeDirs("/tmp") != 0)
        return -1;
    std::string path = SIMSER_ModePath(device_path);
    std::string tmp = path + ".new";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    std::fprintf(f, "%s\n", mode);
    std::fclose(f);
    return std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : -1;
}

// Takes g_lock before the module lock, the same order as SIMSER_SetVisca; the reader thread takes
// only the module lock.
int SIMSER_GetVisca(const char *device_path, SIMSER_VISCA_STATE *out)
{
    std::lock_guard lk(g_lock);
    Module *m = device_path ? find(device_path) : nullptr;
    if (!m || m->kind != SIMSER_VISCA || !out)
        return -1;
    std::lock_guard ml(m->lock);
    *out = {m->zoom.now(), m->focus.now(), m->iris.now(), m->focus_mode, m->exp_mode};
    return 0;
}

// Positions are clamped to each axis's range and any motion stops. Modes are stored as given,
// without the checks that visca_command applies.
int SIMSER_SetVisca(const char *device_path, const SIMSER_VISCA_STATE &s)
{
    std::lock_guard lk(g_lock);
    Module *m = device_path ? find(device_path) : nullptr;
    if (!m || m->kind != SIMSER_VISCA)
        return -1;
    std::lock_guard ml(m->lock);
    m->zoom.set(s.zoom);
    m->focus.set(s.focus);
    m->iris.set(s.iris);
    m->focus_mode = s.focus_mode;
    m->exp_mode = s.exp_mode;
    return 0;
}

#endif
