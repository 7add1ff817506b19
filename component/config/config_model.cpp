// The model-information file: read at start to adjust the model row, written by
// the discovery protocol through a temporary file and a rename.
//
// A damaged file is read up to the damage and the complete items before it
// apply: a wrong start code, an item cut short, a length above 100 or an unknown
// item id each end the reading. An item whose length does not fit its field is
// skipped.
#include "config_model.h"

#include "devroot.h"
#include "model_property.h"
#include "qx_log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The file is written under the temporary name first and then renamed over this one, so a reader
// finds either the old file or the complete new one.
const char *const kModelFile = "/config/configModel.bin";
const char *const kModelTemp = "/config/configModelTemp.bin";

// Only the first element starts at -1, the other nine at zero; a first element of -1 tells callers
// that no overlay item was applied.
int16_t g_overlay[10] = {-1};

// One parsed item; data holds exactly the length from its header, at most 100 bytes.
struct Item
{
    uint32_t id;
    std::vector<uint8_t> data;
};

// True only when all len bytes arrive; a short read at end of file or on an error gives false.
bool read_exact(FILE *f, void *buf, size_t len) { return std::fread(buf, 1, len, f) == len; }

// p[3] is widened before the shift so that a high byte of 0x80 or more does not shift into the
// sign bit of int; the bytes BB CC DD AA give 0xAADDCCBB.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads the items up to the end of the file or up to the first damage.
void parse_file(FILE *f, std::vector<Item> &items)
{
    uint8_t start[4];
    if (!read_exact(f, start, sizeof start))
    {
        LOG_ERR("Failed to read Start code !!!!");
        return;
    }
    if (le32(start) != CONFIG_MODEL_START_CODE)
    {
        LOG_ERR("Mismatch Start code  0x%x  <-->  0x%x ", le32(start), CONFIG_MODEL_START_CODE);
        return;
    }
    for (;;)
    {
        uint8_t hdr[6];
        // Zero bytes at end of file means the last item ended exactly at the file's end; one to
        // five bytes means a cut header.
        size_t n = std::fread(hdr, 1, sizeof hdr, f);
        if (n == 0 && std::feof(f))
            return; // clean end
        if (n != sizeof hdr)
        {
            LOG_ERR("model information file truncated in an item header");
            return;
        }
        uint32_t id = le32(hdr);
        uint16_t len = le16(hdr + 4);
        // The five ids are consecutive in config_model.h, so one range test accepts exactly them.
        if (id < CONFIG_MODEL_ITEM_NAME || id > CONFIG_MODEL_ITEM_OVERLAY)
        {
            LOG_ERR("Unsupported ID (0x%x)", id);
            LOG_ERR("Something Wrong !!!  itemID = 0x%x", id);
            return;
        }
        // The length field can hold up to 65535, so this bound also limits the allocation below.
        if (len > CONFIG_MODEL_MAX_ITEM)
        {
            LOG_ERR("Something Wrong !!!  itemID = 0x%x", id);
            return;
        }
        Item it{id, std::vector<uint8_t>(len)};
        // A zero-length item reads nothing and is kept with empty data, which apply_items then
        // rejects as a misfit.
        if (len && !read_exact(f, it.data.data(), len))
        {
            LOG_ERR("model information file truncated in item 0x%x", id);
            return;
        }
        items.push_back(std::move(it));
    }
}

std::string item_text(const Item &it)
{
    // Terminated after its length (and at the first NUL inside it).
    std::string s(reinterpret_cast<const char *>(it.data.data()), it.data.size());
    // A name field written as 32 bytes holding "CAM1" and zero padding yields "CAM1".
    size_t z = s.find('\0');
    if (z != std::string::npos)
        s.resize(z);
    return s;
}

// Items apply in file order, so when an id appears twice, the later item wins.
void apply_items(const std::vector<Item> &items)
{
    for (const Item &it : items)
    {
        size_t len = it.data.size();
        switch (it.id)
        {
        case CONFIG_MODEL_ITEM_NAME:
        case CONFIG_MODEL_ITEM_COMPANY: {
            // Text fields accept 1 to 32 bytes, the size the writer uses.
            if (len == 0 || len > 32)
            {
                LOG_ERR("item 0x%x: length %zu does not fit its field", it.id, len);
                break;
            }
            std::string s = item_text(it);
            if (it.id == CONFIG_MODEL_ITEM_NAME)
            {
                set_model_name(s.c_str());
                set_model_onvif_scope(s.c_str());
                LOG_INFO("MODEL_NAME = %s", s.c_str());
            }
            else
            {
                set_model_company_long(s.c_str());
                LOG_INFO("COMPANY_NAME = %s", s.c_str());
            }
            break;
        }
        case CONFIG_MODEL_ITEM_THERMAL_LENS:
        case CONFIG_MODEL_ITEM_VIDEO_TYPE: {
            if (len != 4)
            {
                LOG_ERR("item 0x%x: length %zu does not fit its field", it.id, len);
                break;
            }
            int32_t v = static_cast<int32_t>(le32(it.data.data()));
            if (it.id == CONFIG_MODEL_ITEM_THERMAL_LENS)
            {
                set_model_thermal_lens(v);
                LOG_INFO("THERMAL_LENS = %d", v);
            }
            else
            {
                // Only 1 is kept as it is; every other value, 0 included, selects type 2 with
                // default video modes 1 and 3.
                if (v == 1)
                    set_model_video_type(1);
                else
                {
                    set_model_video_type(2);
                    set_model_default_video_mode(0, 1);
                    set_model_default_video_mode(1, 3);
                }
                LOG_INFO("VIDEO_TYPE = %d", v);
            }
            break;
        }
        case CONFIG_MODEL_ITEM_OVERLAY:
            // The overlay must be exactly 20 bytes, ten little-endian int16 values; bytes FF FF
            // decode to -1.
            if (len != sizeof g_overlay)
            {
                LOG_ERR("item 0x%x: length %zu does not fit its field", it.id, len);
                break;
            }
            for (int i = 0; i < 10; ++i)
                g_overlay[i] = static_cast<int16_t>(le16(it.data.data() + 2 * i));
            LOG_INFO("OVERLAY_INFO : Offset Thermal (%d,  %d)", g_overlay[0], g_overlay[1]);
            break;
        default: break; // the reader keeps only the ids above
        }
    }
}
} // namespace

// Points at the static record, which stays valid for the whole program; the next configModel_read
// overwrites it.
const int16_t *configModel_get_overlay_info() { return g_overlay; }

int configModel_read()
{
    LOG_INFO("%s entered!!!!", __func__);
    // This resets only the first element, so a file without an overlay item reports none.
    g_overlay[0] = -1;
    // The defaults come first so that the file's items override them.
    set_default_model_name();
    const char *path = kModelFile;
    FILE *f = DEV_fopen(kModelFile, "rb");
    if (!f)
    {
        LOG_WARN("Failed to Open %s !!!! ", kModelFile);
        // The temporary file is read only when the main file cannot be opened, which happens when
        // a write stopped between removing nothing and its rename.
        path = kModelTemp;
        f = DEV_fopen(kModelTemp, "rb");
        if (!f)
        {
            LOG_WARN("Failed to Open %s !!!! ", kModelTemp);
            return -1;
        }
    }
    std::vector<Item> items;
    // The file is closed before anything is applied; the items read before any damage still apply.
    parse_file(f, items);
    std::fclose(f);
    apply_items(items);
    // Comparing pointers tells which of the two files was opened.
    if (path == kModelTemp)
    {
        // A write that was interrupted before its rename: finish it.
        if (std::rename(DEV_Path(kModelTemp).c_str(), DEV_Path(kModelFile).c_str()) != 0)
            LOG_ERR("mv -f %s %s failed", kModelTemp, kModelFile);
    }
    if (get_model_video_type() == 4)
    {
        set_model_resolution_limit(0, 17);
        set_model_resolution_limit(1, 17);
        set_model_default_resolution(0, 8);
        set_model_default_resolution(1, 8);
        set_model_default_video_mode(0, 3);
        set_model_default_video_mode(1, 3);
        set_model_colorbar(colorbar_zvr_10colors_single);
    }
    return 0;
}

int configModel_write(const MODEL_INFO_PACKET *info)
{
    if (!info)
        return -1;
    // The record is read as raw bytes at the fixed offsets in kItems, and the last field ends at
    // byte 164.
    const uint8_t *pkt = reinterpret_cast<const uint8_t *>(info);
    // The directory may not exist yet on a new device.
    DEV_MakeDirs("/config");
    FILE *f = DEV_fopen(kModelTemp, "wb");
    if (!f)
    {
        LOG_ERR("Failed to Open %s !!!! ", kModelTemp);
        return -1;
    }
    auto put32 = [](uint8_t *p, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    uint8_t start[4];
    put32(start, CONFIG_MODEL_START_CODE);
    if (std::fwrite(start, 1, 4, f) != 4)
    {
        LOG_ERR("Write fail !!!");
        std::fclose(f);
        // A temporary file holding no valid start code is removed so that a later read cannot fall
        // back to it.
        std::remove(DEV_Path(kModelTemp).c_str());
        return -1;
    }
    // Every item is written on each call, in id order, each with a fixed size taken from the
    // packet.
    static const struct
    {
        uint32_t id;
        int offset, size;
    } kItems[] = {
        {CONFIG_MODEL_ITEM_NAME, 72, 32},        {CONFIG_MODEL_ITEM_COMPANY, 104, 32},
        {CONFIG_MODEL_ITEM_THERMAL_LENS, 136, 4}, {CONFIG_MODEL_ITEM_VIDEO_TYPE, 140, 4},
        {CONFIG_MODEL_ITEM_OVERLAY, 144, 20},
    };
    bool ok = true;
    for (const auto &k : kItems)
    {
        uint8_t hdr[6];
        put32(hdr, k.id);
        // The length is stored as a little-endian uint16, and every size here is below 256, so the
        // high byte is zero.
        hdr[4] = static_cast<uint8_t>(k.size);
        hdr[5] = 0;
        // After the first failed write, the && skips all later writes, while the log line below
        // still runs for each item.
        ok = ok && std::fwrite(hdr, 1, 6, f) == 6 && std::fwrite(pkt + k.offset, 1, k.size, f) == size_t(k.size);
        LOG_INFO("item_id = 0x%x, dataSize = %d", k.id, k.size);
    }
    // Each call stands left of ok, so the flush, the fsync and the close all run even after a
    // failure, and the data reaches storage before the rename.
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
    {
        // Never leave a half-written file where the next start would read it.
        LOG_ERR("Write fail !!!");
        std::remove(DEV_Path(kModelTemp).c_str());
        return -1;
    }
    // The rename replaces the main file in one step; if it fails, the complete temporary file
    // stays behind.
    if (std::rename(DEV_Path(kModelTemp).c_str(), DEV_Path(kModelFile).c_str()) != 0)
    {
        LOG_ERR("mv -f %s %s failed", kModelTemp, kModelFile);
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
}
