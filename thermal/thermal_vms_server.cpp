// Temperature-frame server on TCP 4000 (see thermal_vms_server.h).
#include "thermal_vms_server.h"

#include "model_property.h"
#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_image.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace
{
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The clients being served. The lock guards the table only: no socket is
// written while it is held (the shutdown of an evicted client does not block).
struct VMS_SLOT
{
    int fd = -1;         // the connection, while its thread serves it
    uint64_t id = 0;     // tells a reused slot from the one a thread was given
    in_addr_t addr = 0;  // the client's address
    char peer[32] = {};
    int64_t drained = 0; // when its queue last held at most one frame message
    size_t message = 0;  // bytes of one frame message (0 until known)
};
std::mutex g_slots_lock;
VMS_SLOT g_slots[THERMAL_VMS_MAX_CLIENTS];
uint64_t g_next_id = 1;

// Bytes the connection has queued that the peer has not taken yet.
int queued(int fd)
{
    int q = 0;
    return ::ioctl(fd, SIOCOUTQ, &q) == 0 ? q : 0;
}

// One client as its thread sees it.
struct VMS_CLIENT
{
    int fd;
    uint64_t id = 0; // 0: not in the table (a thread started on its own)
    char peer[32] = "?";
    size_t message = 0;
    bool behind_logged = false;

    // Notes whether the queue has drained to one frame message; logs once
    // when it has not for THERMAL_VMS_BEHIND_MS.
    void Watch()
    {
        if (!id)
            return;
        int q = queued(fd);
        int64_t now = now_ms(), since = 0;
        {
            std::lock_guard lk(g_slots_lock);
            for (VMS_SLOT &s : g_slots)
                if (s.id == id)
                {
                    s.message = message;
                    if (message && size_t(q) <= message)
                        s.drained = now;
                    since = now - s.drained;
                }
        }
        if (since < THERMAL_VMS_BEHIND_MS)
            behind_logged = false;
        else if (!behind_logged)
        {
            behind_logged = true;
            LOG_WARN("temperature-frame client %s falls behind: %d bytes unsent for %lld ms", peer, q,
                     static_cast<long long>(since));
        }
    }
};

void put16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Writes the whole buffer or fails: a frame is never cut short on the wire.
// Fails when the sending has not moved for THERMAL_VMS_STALL_MS, or the
// connection failed or was ended to make room for another client.
bool send_all(VMS_CLIENT &c, const uint8_t *p, size_t len)
{
    int64_t moved = now_ms();
    while (len)
    {
        ssize_t n = ::send(c.fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            p += n;
            len -= size_t(n);
            moved = now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (now_ms() - moved >= THERMAL_VMS_STALL_MS)
            return false;
        c.Watch();
        pollfd pf{c.fd, POLLOUT, 0};
        ::poll(&pf, 1, 200);
    }
    return true;
}

constexpr int VMS_ADDRESS_SHARE_TAKEN = -2;

// A slot for a new connection: a free one, else the one of the client that
// has been behind the longest (its connection is shut down; its thread ends
// at its next write). -1 when every client keeps up; VMS_ADDRESS_SHARE_TAKEN
// when the client's address holds its share of the slots.
int take_slot(int fd, in_addr_t addr, const char *peer, uint64_t &id)
{
    std::lock_guard lk(g_slots_lock);
    int64_t now = now_ms();
    int same = 0;
    for (const VMS_SLOT &s : g_slots)
        if (s.fd >= 0 && s.addr == addr)
            ++same;
    if (same >= THERMAL_VMS_PER_ADDRESS)
        return VMS_ADDRESS_SHARE_TAKEN;
    int pick = -1;
    for (int i = 0; i < THERMAL_VMS_MAX_CLIENTS && pick < 0; ++i)
        if (g_slots[i].fd < 0)
            pick = i;
    if (pick < 0)
    {
        int q_pick = 0;
        for (int i = 0; i < THERMAL_VMS_MAX_CLIENTS; ++i)
        {
            const VMS_SLOT &s = g_slots[i];
            int q = queued(s.fd);
            bool behind = s.message && now - s.drained >= THERMAL_VMS_BEHIND_MS && size_t(q) > s.message;
            if (behind && (pick < 0 || s.drained < g_slots[pick].drained))
                pick = i, q_pick = q;
        }
        if (pick < 0)
            return -1;
        const VMS_SLOT &v = g_slots[pick];
        LOG_WARN("temperature-frame server: all %d slots taken, client %s dropped for %s (behind: %d bytes unsent "
                 "for %lld ms)",
                 THERMAL_VMS_MAX_CLIENTS, v.peer, peer, q_pick, static_cast<long long>(now - v.drained));
        ::shutdown(v.fd, SHUT_RDWR);
    }
    VMS_SLOT &s = g_slots[pick];
    s = VMS_SLOT{};
    s.fd = fd;
    s.id = id = g_next_id++;
    s.addr = addr;
    std::snprintf(s.peer, sizeof s.peer, "%s", peer);
    s.drained = now;
    return pick;
}

// Gives the slot back, unless another client has taken it already.
void release_slot(uint64_t id)
{
    std::lock_guard lk(g_slots_lock);
    for (VMS_SLOT &s : g_slots)
        if (id && s.id == id)
            s = VMS_SLOT{};
}

// Copies a slot's temperatures little-endian into out.
void put_pixels(uint8_t *out, const uint16_t *t, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        put16(out + 2 * i, t[i]);
}

// Classes 1 and 2 carry no unit: their clients take kelvin x 100. A slot
// kept in another unit (the wide range) is sent converted; false when a value
// does not fit 16 bits in kelvin x 100 (above 655.35 K).
bool put_pixels_kelvin100(uint8_t *out, const uint16_t *t, size_t count, int unit)
{
    if (unit == 100)
    {
        put_pixels(out, t, count);
        return true;
    }
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t v = uint32_t(t[i]) * 100u / uint32_t(unit);
        if (v > 0xFFFF)
            return false;
        put16(out + 2 * i, uint16_t(v));
    }
    return true;
}

void serve(VMS_CLIENT &c)
{
    const int fd = c.fd;
    // Low gain (the wide range) is not served.
    if (thermal_get_initial_param_integer(THERMAL_PARAM_SYS_GAIN_MODE) != 0)
        return;
    const THERMAL_SENSOR_PROPERTY *p = get_thermal_sensor_property();
    if (!p || p->width <= 0 || p->height <= 0)
    {
        LOG_ERR("thermal sensor not found");
        return;
    }
    const int cls = int(p->transfer_factor);
    const size_t pixels = size_t(p->width) * size_t(p->height);
    const size_t frame_bytes = pixels * 2;
    const size_t head = cls == 3 ? THERMAL_VMS_HEADER_SIZE : 0;
    if (cls < 1 || cls > 3 || (cls == 2 && frame_bytes % 4 != 0))
    {
        LOG_ERR("transfer class %d of \"%s\" is not served", cls, p->name);
        return;
    }
    std::vector<uint8_t> buf;
    try
    {
        buf.assign(head + frame_bytes, 0);
    }
    catch (const std::bad_alloc &)
    {
        LOG_ERR("malloc failed..  ");
        return;
    }

    c.message = buf.size();
    // The socket queues a few frames; a client that takes less is behind.
    int sndbuf = int(std::min<size_t>(buf.size() * THERMAL_VMS_QUEUE_FRAMES, 64u << 20));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    THERMAL_VMS_FRAME_HEADER h{};
    h.width = uint16_t(p->width);
    h.height = uint16_t(p->height);
    if (cls == 3)
    {
        thermal_vms_pack_header(h, buf.data());
        LOG_INFO("transfer_size=%zu (%x %x %x %x)", buf.size(), buf[0], buf[1], buf[2], buf[3]);
        if (!send_all(c, buf.data(), THERMAL_VMS_HEADER_SIZE))
        {
            LOG_ERR("@@@@ TRANSMIT ERROR ret = %d @@@@", -1);
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    for (;;)
    {
        // One read of the published id: header and pixels come from that
        // slot. A back-end withdraws its frames before it changes the unit,
        // so the unit read before the id is the slot's when neither the unit
        // nor the id changed while the frame was copied.
        const int unit = thermal_image_get_thermal_multiply_unit();
        int id = thermal_image_get_frame_buf_id();
        const THERMAL_FRAME *f = id >= 0 ? thermal_image_get_frame(id) : nullptr;
        c.Watch();
        if (!f || !f->temperature || size_t(f->width) * size_t(f->height) != pixels)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        bool fits = true;
        if (cls == 3)
        {
            put_pixels(buf.data() + head, f->temperature, pixels);
            h.hottest = f->hottest;
            h.hottest_x = uint16_t(f->hottest_x);
            h.hottest_y = uint16_t(f->hottest_y);
            h.coldest = f->coldest;
            h.coldest_x = uint16_t(f->coldest_x);
            h.coldest_y = uint16_t(f->coldest_y);
            h.unit_flag = unit == 100 ? 0 : 1;
        }
        else
            fits = put_pixels_kelvin100(buf.data(), f->temperature, pixels, unit);
        if (thermal_image_get_thermal_multiply_unit() != unit || thermal_image_get_frame_buf_id() != id)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // changed under us: take the next one
            continue;
        }
        if (!fits)
        {
            LOG_WARN("temperatures above 655.35 K cannot be sent in kelvin x 100: connection closed");
            return;
        }
        bool ok;
        if (cls == 3)
        {
            ++h.counter;
            thermal_vms_pack_header(h, buf.data());
            ok = send_all(c, buf.data(), buf.size());
        }
        else if (cls == 2)
        {
            // Four chunks; the low two bits of each chunk's first byte carry
            // the chunk number (in the private copy only).
            const size_t chunk = frame_bytes / 4;
            ok = true;
            for (size_t k = 0; k < 4 && ok; ++k)
            {
                uint8_t *start = buf.data() + k * chunk;
                start[0] = uint8_t((start[0] & ~3u) | k);
                ok = send_all(c, start, chunk);
            }
        }
        else
            ok = send_all(c, buf.data(), frame_bytes);
        if (!ok)
        {
            LOG_ERR("@@@@ TRANSMIT ERROR ret = %d @@@@", -1);
            return;
        }
        int rate = thermal_get_initial_param_integer(THERMAL_PARAM_RAWDATA_FRAMERATE);
        std::this_thread::sleep_for(std::chrono::microseconds(thermal_vms_frame_pause_us(rate)));
    }
}
} // namespace

long thermal_vms_frame_pause_us(int rate)
{
    if (rate < 1)
        rate = 1; // a rate of 0 (or a negative one) would divide by zero
    long pause = 1000000L / rate;
    return pause < 40000 ? 40000 : pause;
}

void thermal_vms_pack_header(const THERMAL_VMS_FRAME_HEADER &h, uint8_t out[THERMAL_VMS_HEADER_SIZE])
{
    std::memset(out, 0, THERMAL_VMS_HEADER_SIZE);
    out[0] = 0xAA;
    out[1] = 0xBB;
    out[2] = 0xCC;
    out[3] = 0xDD;
    put16(out + 4, THERMAL_VMS_HEADER_SIZE - 4);
    out[6] = 3;
    put16(out + 8, h.width);
    put16(out + 10, h.height);
    out[13] = 2;
    put16(out + 14, h.counter);
    put32(out + 16, h.hottest);
    put16(out + 20, h.hottest_x);
    put16(out + 22, h.hottest_y);
    put32(out + 24, h.coldest);
    put16(out + 28, h.coldest_x);
    put16(out + 30, h.coldest_y);
    put32(out + 32, h.unit_flag);
}

void *thermal_vms_client_thread_function(void *arg)
{
    pthread_setname_np(pthread_self(), "thermalVmsCli");
    VMS_CLIENT c{int(reinterpret_cast<intptr_t>(arg))};
    {
        std::lock_guard lk(g_slots_lock);
        for (const VMS_SLOT &s : g_slots)
            if (s.fd == c.fd && s.id)
            {
                c.id = s.id;
                std::snprintf(c.peer, sizeof c.peer, "%s", s.peer);
            }
    }
    serve(c);
    LOG_INFO("temperature-frame client %s ends", c.peer);
    // The slot goes before the descriptor: nobody shuts down a reused number.
    release_slot(c.id);
    ::close(c.fd);
    return nullptr;
}

void *thermal_vms_server_threadFunc(void *)
{
    pthread_setname_np(pthread_self(), "thermalVmsSrv");
    // A failure to listen ends only this server: the camera goes on without
    // the temperature-frame service.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        LOG_ERR("Server : Can't open stream socket");
        return nullptr;
    }
    LOG_INFO("%s:%d : stream socket %d open success", __func__, __LINE__, s);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(THERMAL_VMS_PORT);
    if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    {
        LOG_ERR("Server : Can't bind local address.");
        ::close(s);
        return nullptr;
    }
    LOG_INFO("%s:%d : bind local address success", __func__, __LINE__);
    if (::listen(s, 5) != 0)
    {
        LOG_ERR("Server : Can't listening connect.");
        ::close(s);
        return nullptr;
    }
    LOG_INFO("Server : wating connection request.");

    for (;;)
    {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept4(s, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0)
        {
            std::perror("accept failed");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        char name[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, name, sizeof name);
        LOG_INFO("Client name = %s port = %d", name, ntohs(peer.sin_port));
        char who[32];
        std::snprintf(who, sizeof who, "%s:%d", name, ntohs(peer.sin_port));
        uint64_t id = 0;
        int slot = take_slot(c, peer.sin_addr.s_addr, who, id);
        if (slot == VMS_ADDRESS_SHARE_TAKEN)
        {
            LOG_WARN("temperature-frame server: %s holds %d slots already, connection of %s closed", name,
                     THERMAL_VMS_PER_ADDRESS, who);
            ::close(c);
            continue;
        }
        if (slot < 0)
        {
            LOG_WARN("temperature-frame server: %d clients keep up, connection of %s closed",
                     THERMAL_VMS_MAX_CLIENTS, who);
            ::close(c);
            continue;
        }
        LOG_INFO("Connection accepted");
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        pthread_attr_t attr;
        pthread_t th;
        bool started = pthread_attr_init(&attr) == 0;
        if (started)
        {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            started = pthread_create(&th, &attr, thermal_vms_client_thread_function,
                                     reinterpret_cast<void *>(intptr_t(c))) == 0;
            pthread_attr_destroy(&attr);
        }
        if (!started)
        {
            std::perror("could not create thread");
            release_slot(id);
            ::close(c);
            continue;
        }
        LOG_INFO("Handler assigned");
    }
    return nullptr;
}
