// Temperature-frame server on TCP 4000: push-only, one thread per client.
// Clients send nothing; each gets the published temperature frames in the
// form of the sensor's transfer class (1: bare 80 x 60 frames, 2: 160 x 120
// frames in four marked chunks, 3: each frame behind a 40-byte header), at
// most 25 frames a second.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int THERMAL_VMS_PORT = 4000;
// Clients served at the same time. When all are taken, a new client takes the
// slot of one that is behind (its queue has not drained to one frame for
// THERMAL_VMS_BEHIND_MS); when every client keeps up, it is closed at once.
constexpr int THERMAL_VMS_MAX_CLIENTS = 8;
// The protocol has no login: one address holds at most this many of the slots (a further
// connection of it is closed at once), so that one host cannot keep the others out.
constexpr int THERMAL_VMS_PER_ADDRESS = THERMAL_VMS_MAX_CLIENTS / 4;
constexpr int THERMAL_VMS_BEHIND_MS = 1000;
// A client whose sending has not moved for this long is dropped.
constexpr int THERMAL_VMS_STALL_MS = 2000;
// Frames a client's socket may queue.
constexpr int THERMAL_VMS_QUEUE_FRAMES = 4;
constexpr size_t THERMAL_VMS_HEADER_SIZE = 40;

// The listening thread (started once with the first capture start).
void *thermal_vms_server_threadFunc(void *arg);
// One client; arg is the connection's descriptor (intptr_t), closed at the end.
void *thermal_vms_client_thread_function(void *arg);

// Pause between two frames in microseconds for a raw-data frame rate:
// 1,000,000 / rate, never below 40,000; a rate below 1 counts as 1.
long thermal_vms_frame_pause_us(int rate);

// Header fields of one class-3 frame.
struct THERMAL_VMS_FRAME_HEADER
{
    uint16_t width, height;
    uint16_t counter;
    uint32_t hottest;
    uint16_t hottest_x, hottest_y;
    uint32_t coldest;
    uint16_t coldest_x, coldest_y;
    uint32_t unit_flag; // 0 at multiply unit 100, 1 otherwise
};
// The 40 little-endian bytes of a header.
void thermal_vms_pack_header(const THERMAL_VMS_FRAME_HEADER &h, uint8_t out[THERMAL_VMS_HEADER_SIZE]);
