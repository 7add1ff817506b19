// USB transfers of the Tiny1-C module (see tiny1c_usb.h).
#include "tiny1c_usb.h"

#include <libusb.h>

#include <atomic>
#include <mutex>

namespace
{
std::mutex g_usb_lock; // the context, the handle and the device id
libusb_context *g_ctx = nullptr;
libusb_device_handle *g_handle = nullptr;
uint16_t g_vid = 0, g_pid = 0;
bool g_id_set = false;
std::atomic<TINYUSB_TRANSFER_FN> g_transfer{nullptr};

// The open handle (lock held); null when the device is not there.
libusb_device_handle *handle_locked()
{
    if (g_handle)
        return g_handle;
    if (!g_id_set)
        return nullptr;
    if (!g_ctx && libusb_init(&g_ctx) != 0)
    {
        g_ctx = nullptr;
        return nullptr;
    }
    g_handle = libusb_open_device_with_vid_pid(g_ctx, g_vid, g_pid);
    return g_handle;
}
} // namespace

void TINYUSB_SetDeviceId(uint16_t vendor_id, uint16_t product_id)
{
    TINYUSB_Close();
    std::lock_guard lk(g_usb_lock);
    g_vid = vendor_id;
    g_pid = product_id;
    g_id_set = true;
}

void TINYUSB_SetTransfer(TINYUSB_TRANSFER_FN fn)
{
    g_transfer.store(fn);
}

int TINYUSB_ControlTransfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                            uint16_t length, unsigned timeout_ms)
{
    if (TINYUSB_TRANSFER_FN fn = g_transfer.load())
        return fn(request_type, request, value, index, data, length, timeout_ms);
    libusb_device_handle *h;
    {
        std::lock_guard lk(g_usb_lock);
        h = handle_locked();
    }
    if (!h)
        return LIBUSB_ERROR_NO_DEVICE;
    // The handle stays open until TINYUSB_Close; the command transport's own
    // mutex keeps one transfer at a time.
    return libusb_control_transfer(h, request_type, request, value, index, data, length, timeout_ms);
}

void TINYUSB_Close()
{
    std::lock_guard lk(g_usb_lock);
    if (g_handle)
        libusb_close(g_handle);
    g_handle = nullptr;
    if (g_ctx)
        libusb_exit(g_ctx);
    g_ctx = nullptr;
}
