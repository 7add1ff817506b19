// ONVIF media model: the video source table and the media-profile table.
#include "onvif/onvif_media.h"

#include "avman/AVman.h"
#include "config/ini_file.h"
#include "initval.h"
#include "model_table.h"
#include "qx_log.h"

#include <cstring>
#include <mutex>

namespace
{
ONVIF_VIDEO_SOURCE g_vsource[] = {
    {0, "0_VIDEO_SOURCE", 30.0f, 0, 0},
};
ONVIF_MEDIA_TABLE g_vsource_table{0, nullptr};

ONVIF_PROFILE g_profiles[ONVIF_MAX_PROFILES];
std::mutex g_media_lock; // profile table: request threads create, change and delete

void free_slot(ONVIF_PROFILE &p)
{
    std::memset(&p, 0, sizeof p);
    std::memset(&p, -1, 9);
    p.fixed = 0;
}

void fixed_profile(ONVIF_PROFILE &p, const char *token, int8_t vencoder, int8_t aencoder, int8_t metadata)
{
    std::memset(&p, 0, sizeof p);
    p.in_use = 0;
    p.vsource_config_index = 0;
    p.vencoder_config_index = vencoder;
    p.asource_config_index = 0;
    p.aencoder_config_index = aencoder;
    p.aoutput_config_index = 0;
    p.adecoder_config_index = 0;
    p.ptz_config_index = 0;
    p.metadata_config_index = metadata;
    p.fixed = 1;
    std::snprintf(p.token, sizeof p.token, "%s", token);
    std::snprintf(p.name, sizeof p.name, "%s", token);
}

void init_profile()
{
    for (auto &p : g_profiles)
        free_slot(p);
    fixed_profile(g_profiles[0], "0_PROFILE_WITH_THERMAL", 0, 0, 0);
    fixed_profile(g_profiles[1], "1_PROFILE_WITH_THERMAL", 1, 1, 1);
    // The stored profile, when the record holds one in use with a terminated token.
    ONVIF_PROFILE stored;
    static_assert(sizeof stored == sizeof gInitVal.onvif_profile);
    std::memcpy(&stored, gInitVal.onvif_profile, sizeof stored);
    if (stored.in_use == 0 && std::memchr(stored.token, 0, sizeof stored.token) && stored.token[0] &&
        std::memchr(stored.name, 0, sizeof stored.name))
    {
        stored.fixed = 0;
        g_profiles[2] = stored;
    }
}
} // namespace

int init_onvif_media()
{
    int code = get_model_max_resolution() & 0xFF;
    g_vsource[0].width = GetResWidth(code);
    g_vsource[0].height = GetResHeight(code);
    g_vsource_table = {static_cast<int32_t>(sizeof g_vsource / sizeof g_vsource[0]), g_vsource};
    std::lock_guard lk(g_media_lock);
    init_profile();
    return 0;
}

int init_media_service()
{
    (void)get_model_id();
    init_onvif_media();
    return 0;
}

int get_main_vsource_number()
{
    return g_vsource_table.count;
}

ONVIF_VIDEO_SOURCE *get_main_vsource_by_index(int index)
{
    if (index < 0 || index >= g_vsource_table.count)
        return nullptr;
    return &g_vsource[index];
}

ONVIF_VIDEO_SOURCE *get_main_vsource_by_token(int *index, const char *token)
{
    if (!token)
        return nullptr;
    for (int i = 0; i < g_vsource_table.count; ++i)
        if (!std::strcmp(g_vsource[i].token, token))
        {
            if (index)
                *index = i;
            return &g_vsource[i];
        }
    return nullptr;
}

int get_main_profile_empty_index()
{
    std::lock_guard lk(g_media_lock);
    for (int i = 0; i < ONVIF_MAX_PROFILES; ++i)
        if (g_profiles[i].in_use < 0)
            return i;
    return -1;
}

int get_main_profile_number()
{
    std::lock_guard lk(g_media_lock);
    int n = 0;
    for (const auto &p : g_profiles)
        n += p.in_use == 0;
    return n;
}

ONVIF_PROFILE *get_main_profile_by_index(int index)
{
    if (index < 0 || index >= ONVIF_MAX_PROFILES)
    {
        LOG_WARN("invalid index %d", index);
        return nullptr;
    }
    return &g_profiles[index];
}

ONVIF_PROFILE *get_main_profile_by_token(int *slot, const char *token)
{
    if (!token)
        return nullptr;
    std::lock_guard lk(g_media_lock);
    for (int i = 0; i < ONVIF_MAX_PROFILES; ++i)
        if (g_profiles[i].in_use == 0 && !std::strncmp(g_profiles[i].token, token, ONVIF_TOKEN_LEN))
        {
            if (slot)
                *slot = i;
            return &g_profiles[i];
        }
    return nullptr;
}

int save_main_profile(const ONVIF_PROFILE *profile)
{
    if (!profile)
        return -1;
    ONVIF_PROFILE copy = *profile;
    copy.fixed = 0;
    copy.token[ONVIF_TOKEN_LEN - 1] = 0;
    copy.name[ONVIF_TOKEN_LEN - 1] = 0;
    std::memcpy(gInitVal.onvif_profile, &copy, sizeof copy);
    INI_WriteBlock();
    return 0;
}

int get_main_usecount(int kind, int index)
{
    if (index < 0 || kind < 0 || kind > 7)
        return 0;
    std::lock_guard lk(g_media_lock);
    int n = 0;
    for (const auto &p : g_profiles)
    {
        const int8_t *bytes = reinterpret_cast<const int8_t *>(&p);
        n += p.in_use == 0 && bytes[kind + 1] == index;
    }
    return n;
}
