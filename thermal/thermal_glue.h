// Where the thermal subsystem meets the rest of the camera application: the
// settings record, the model table, chip memory and the resolution table.
// Every thermal module goes through these few functions, so that each one
// switches to the system core's real service in one place.
#pragma once
#include <cstddef>
#include <cstdint>

// The model's thermal core (code, name, size, transfer class).
struct THERMAL_SENSOR_INFO
{
    int32_t code;
    char name[32];
    int32_t width;
    int32_t height;
    double transfer_class;
};

constexpr int THERMAL_SENSOR_NONE = 0x20000000;
constexpr int THERMAL_SENSOR_LEPTON_20_25 = 0x21000001;
constexpr int THERMAL_SENSOR_LEPTON_30_35 = 0x21000002;
constexpr int THERMAL_SENSOR_KMODULE_S0 = 0x22000001;
constexpr int THERMAL_SENSOR_KMODULE_T3 = 0x22000002;
constexpr int THERMAL_SENSOR_KMODULE_T6 = 0x22000003;
constexpr int THERMAL_SENSOR_TINY1_C = 0x24000001;

// Size of the settings record and offset of its thermal page.
constexpr size_t THERMAL_SETTINGS_RECORD_SIZE = 37208;
constexpr size_t THERMAL_SETTINGS_PAGE_OFFSET = 36888;

// The live settings record as bytes (THERMAL_SETTINGS_RECORD_SIZE of them).
const uint8_t *thermal_glue_settings();
// Writes bytes into the live settings record (tools and tests set thermal
// fields this way); -1 when the range lies outside the record.
int thermal_glue_settings_write(size_t offset, const void *data, size_t len);

// The current model's thermal sensor code, THERMAL_SENSOR_NONE without one.
int thermal_glue_sensor_code();
// The current model's thermal sensor record, nullptr without one.
const THERMAL_SENSOR_INFO *thermal_glue_sensor_property();
// Selects the thermal core that the current model reports (tests and tools).
void thermal_glue_select_sensor(int code);

// Width, coded height and the lines by which the coded height exceeds the
// picture, for a resolution code.
int thermal_glue_resolution_size(int code, int *width, int *coded_height);

// Chip memory: size bytes, physical and virtual address. 0 or -1.
int thermal_glue_mmz_alloc(uint32_t *phys, void **virt, uint32_t size);
void thermal_glue_mmz_free(uint32_t phys, void *virt);
// Makes the allocation after `n` further successful ones fail (tests of the
// store's failure handling); a negative n switches the failure off.
void thermal_glue_fail_alloc_after(int n);
