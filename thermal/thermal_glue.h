// Where the thermal subsystem meets the platform: the sensor codes of the
// model table and the chip memory of the frame store.
#pragma once
#include <cstddef>
#include <cstdint>

// Thermal sensor codes (the first field of the model's THERMAL_SENSOR_PROPERTY).
constexpr int THERMAL_SENSOR_NONE = 0x20000000;
constexpr int THERMAL_SENSOR_LEPTON_20_25 = 0x21000001;
constexpr int THERMAL_SENSOR_LEPTON_30_35 = 0x21000002;
constexpr int THERMAL_SENSOR_KMODULE_S0 = 0x22000001;
constexpr int THERMAL_SENSOR_KMODULE_T3 = 0x22000002;
constexpr int THERMAL_SENSOR_KMODULE_T6 = 0x22000003;
constexpr int THERMAL_SENSOR_TINY1_C = 0x24000001;

// Chip memory (the media platform's memory zone): size bytes, physical and
// virtual address. 0 or -1.
int thermal_glue_mmz_alloc(uint64_t *phys, void **virt, uint32_t size);
void thermal_glue_mmz_free(uint64_t phys, void *virt);
// Makes the allocation after `n` further successful ones fail (tests of the
// store's failure handling); a negative n switches the failure off.
void thermal_glue_fail_alloc_after(int n);
