// model_info: prints the model that a MAC address selects, with its inputs,
// resolution lists and palettes.
//
//   model_info 00:11:22:D6:00:01
//
// The address is put into the boot environment of a scratch device root and
// the model is detected from there, as the camera does at start-up.
#include "cmdrun.h"
#include "devroot.h"
#include "model_property.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
// Accepts exactly 17 characters: the characters at positions 2, 5, 8, 11 and 14 (where i % 3 == 2)
// must be ':' and all others hex digits. So "00:11:22:D6:00:01" passes, while "0:11:22:D6:00:01"
// fails on length alone.
bool valid_mac(const char *s)
{
    if (std::strlen(s) != 17)
        return false;
    for (int i = 0; i < 17; ++i)
    {
        bool sep = i % 3 == 2;
        // The cast to unsigned char keeps isxdigit defined for bytes above 127.
        if (sep ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

// The secondary flag picks list 1 and the secondary default and maximum, and 0 picks the primary
// ones. The header line is printed even when the list is null.
void print_list(const char *label, int secondary)
{
    const int32_t *list = get_resolution_list(0, secondary);
    std::printf("%s resolutions (list %d, default %d, max %d):\n", label,
                get_model_resolution_limit(0, secondary),
                secondary ? get_model_secondary_default_resolution() : get_model_primary_default_resolution(),
                secondary ? get_model_secondary_ch_max_resolution() : get_model_primary_ch_max_resolution());
    // The list ends at its first negative code or after RESOLUTION_LIST_SLOTS entries, whichever
    // comes first.
    for (int i = 0; list && i < RESOLUTION_LIST_SLOTS && list[i] >= 0; ++i)
    {
        int32_t w = 0, h = 0;
        // The returned crop is taken off the height for the displayed size only. For example, w
        // 1920, h 1088 and crop 8 print "1920x1080 (encoder 1920x1088, crop 8)".
        int crop = util_get_width_height_from_resolution(&w, &h, list[i]);
        const char *name = get_resolution_name(list[i]);
        std::printf("  code %2d  %-10s  %dx%d (encoder %dx%d, crop %d)\n", list[i], name ? name : "-", w,
                    h - crop, w, h, crop);
    }
}

// Reads the model found by detect_model_by_mac and uses m without a null check, so it must run
// only after detection.
void print_model()
{
    const MODEL_PROPERTY *m = get_model_property();
    std::printf("Model: %s (id 0x%X, MAC id 0x%02X)\n", m->name, m->model_id, get_model_mac_id());
    std::printf("Board type: 0x%08X, video type %d, default video modes %d/%d, max fps %d\n", m->board_type,
                m->video_type, m->default_video_mode[0], m->default_video_mode[1], m->max_fps);
    if (const THERMAL_SENSOR_PROPERTY *t = get_thermal_sensor_property())
        std::printf("Thermal sensor: %s (0x%08X) %dx%d, lens %d degrees\n", t->name, t->code, t->width,
                    t->height, get_model_thermal_lens());
    else
        std::printf("Thermal sensor: none\n");
    std::printf("Video inputs: %d\n", m->video_input_num);
    // Only inputs 0 and 1 are examined, whatever video_input_num says. An input of another type,
    // or one lacking its sensor or module record, prints nothing.
    for (int i = 0; i < 2; ++i)
    {
        const VIDEO_INPUT *in = get_model_video_input(i);
        if (!in || !in->present)
            continue;
        if (in->type == VIDEO_INPUT_IMAGE_SENSOR && in->sensor)
            std::printf("  input %d: image sensor %s (0x%08X) %dx%d\n", i, in->sensor->name, in->sensor->id,
                        in->sensor->width, in->sensor->height);
        else if (in->type == VIDEO_INPUT_CAM_MODULE && in->module)
            std::printf("  input %d: module %s on %s, source %d, protocol %d, %d baud, zoom %d, focus %d\n",
                        i, in->module->name, in->device, in->source, in->module->protocol, in->module->baud,
                        get_model_video_input_zoom_support(i), get_model_video_input_focus_support(i));
    }
    print_list("Primary", 0);
    print_list("Secondary", 1);
    if (!m->colorbar)
    {
        std::printf("Palettes: none\n");
    }
    else
    {
        std::printf("Palettes:\n");
        // The palette table ends at the first code of -1 or after COLORBAR_LIST_SIZE entries.
        for (int i = 0; i < COLORBAR_LIST_SIZE && m->colorbar[i].code != -1; ++i)
            std::printf("  code %2d  %s\n", m->colorbar[i].code, m->colorbar[i].name);
    }
    std::printf("ONVIF scope: %s\n", get_model_onvif_scope());
    std::printf("Settings file: %s\n", get_model_eeprom());
}
} // namespace

int main(int argc, char **argv)
{
    // Exit status 2 means a usage error and 1 a runtime failure; a valid address leads to 0 unless
    // the boot environment cannot be written.
    if (argc != 2 || !valid_mac(argv[1]))
    {
        std::fprintf(stderr,
                     "usage: %s MAC (six hexadecimal bytes joined by colons, e.g. 00:11:22:D6:00:01)\n",
                     argv[0]);
        return 2;
    }
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/model-info-XXXXXX";
    if (!mkdtemp(tmpl))
    {
        std::perror("mkdtemp");
        return 1;
    }
    // The root is set before BENV_Set and detection, so both the write and the read of ethaddr
    // happen under the scratch directory.
    DEV_SetRoot(tmpl);
    int rc = 0;
    if (BENV_Set("ethaddr", argv[1]) != 0)
    {
        std::fprintf(stderr, "cannot write the boot environment under %s\n", tmpl);
        rc = 1;
    }
    else
    {
        detect_model_by_mac();
        print_model();
    }
    // The error_code overload keeps a failed cleanup from throwing or changing the exit status.
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
