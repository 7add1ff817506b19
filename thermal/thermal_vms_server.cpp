// Temperature-frame server on TCP 4000 (see thermal_vms_server.h).
#include "thermal_vms_server.h"

#include "model_table.h"
#include "qx_log.h"
#include "thermal_api.h"
#include "thermal_image.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace
{
std::atomic<int> g_clients{0};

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
// A send that times out (the 2-second send time-out) or fails ends it.
bool send_all(int fd, const uint8_t *p, size_t len)
{
    while (len)
    {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// Copies a slot's temperatures little-endian into out.
void put_pixels(uint8_t *out, const uint16_t *t, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        put16(out + 2 * i, t[i]);
}

void serve(int fd)
{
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

    THERMAL_VMS_FRAME_HEADER h{};
    h.width = uint16_t(p->width);
    h.height = uint16_t(p->height);
    if (cls == 3)
    {
        thermal_vms_pack_header(h, buf.data());
        LOG_INFO("transfer_size=%zu (%x %x %x %x)", buf.size(), buf[0], buf[1], buf[2], buf[3]);
        if (!send_all(fd, buf.data(), THERMAL_VMS_HEADER_SIZE))
        {
            LOG_ERR("@@@@ TRANSMIT ERROR ret = %d @@@@", -1);
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    for (;;)
    {
        // One read of the published id: header and pixels come from that slot.
        int id = thermal_image_get_frame_buf_id();
        const THERMAL_FRAME *f = id >= 0 ? thermal_image_get_frame(id) : nullptr;
        if (!f || !f->temperature || size_t(f->width) * size_t(f->height) != pixels)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        put_pixels(buf.data() + head, f->temperature, pixels);
        bool ok;
        if (cls == 3)
        {
            ++h.counter;
            h.hottest = f->hottest;
            h.hottest_x = uint16_t(f->hottest_x);
            h.hottest_y = uint16_t(f->hottest_y);
            h.coldest = f->coldest;
            h.coldest_x = uint16_t(f->coldest_x);
            h.coldest_y = uint16_t(f->coldest_y);
            h.unit_flag = thermal_image_get_thermal_multiply_unit() == 100 ? 0 : 1;
            thermal_vms_pack_header(h, buf.data());
            ok = send_all(fd, buf.data(), buf.size());
        }
        else if (cls == 2)
        {
            // Four chunks; the low two bits of each chunk's first byte carry
            // the chunk number (in the private copy only).
            const size_t chunk = frame_bytes / 4;
            ok = true;
            for (size_t c = 0; c < 4 && ok; ++c)
            {
                uint8_t *start = buf.data() + c * chunk;
                start[0] = uint8_t((start[0] & ~3u) | c);
                ok = send_all(fd, start, chunk);
            }
        }
        else
            ok = send_all(fd, buf.data(), frame_bytes);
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
    int fd = int(reinterpret_cast<intptr_t>(arg));
    serve(fd);
    ::close(fd);
    g_clients.fetch_sub(1);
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
        if (g_clients.fetch_add(1) >= THERMAL_VMS_MAX_CLIENTS)
        {
            g_clients.fetch_sub(1);
            LOG_WARN("temperature-frame server: %d clients already, connection closed", THERMAL_VMS_MAX_CLIENTS);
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
            g_clients.fetch_sub(1);
            ::close(c);
            continue;
        }
        LOG_INFO("Handler assigned");
    }
    return nullptr;
}
