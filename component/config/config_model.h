// The model-information file /config/configModel.bin: start code 0xAADDCCBB,
// then items of uint32 id, uint16 length and data (little-endian). Written by the
// discovery protocol's production command, read at start to adjust the model row.
#pragma once
#include <cstdint>

constexpr uint32_t CONFIG_MODEL_START_CODE = 0xAADDCCBB;
constexpr uint32_t CONFIG_MODEL_ITEM_NAME = 0x80808001;        // text, 32 bytes written
constexpr uint32_t CONFIG_MODEL_ITEM_COMPANY = 0x80808002;     // text, 32
constexpr uint32_t CONFIG_MODEL_ITEM_THERMAL_LENS = 0x80808003; // int32
constexpr uint32_t CONFIG_MODEL_ITEM_VIDEO_TYPE = 0x80808004;   // int32
constexpr uint32_t CONFIG_MODEL_ITEM_OVERLAY = 0x80808005;      // OVERLAY_INFO, ten int16
constexpr int CONFIG_MODEL_MAX_ITEM = 100;
constexpr int MODEL_INFO_PACKET_SIZE = 164;

// The discovery protocol's 164-byte model-information record (defined there);
// the fields read are at 72 (name, 32), 104 (company, 32), 136 (thermal lens),
// 140 (video type) and 144 (overlay, 20).
struct MODEL_INFO_PACKET;

// Applies the file to the current model row; 0, or -1 when neither the file nor
// its temporary twin exists. A damaged file applies the items before the damage.
int configModel_read();
// Writes the file from a packet (through a temporary file and a rename); 0 or -1.
int configModel_write(const MODEL_INFO_PACKET *info);
// The overlay record: ten int16; the first is -1 when no overlay values were read.
const int16_t *configModel_get_overlay_info();
