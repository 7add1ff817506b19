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

const ONVIF_MEDIA_CONFIG kVsourceConfigs[] = {{0, "0_VIDEO_SOURCE_CONFIG", 0, 0, 0}};
const ONVIF_MEDIA_CONFIG kVencoderConfigs[] = {
    {0, "0_PRIMARY_VIDEO_ENCODER_CONFIG_WITH_AUDIO", 0, 0, 64702},
    {0, "1_SECONDARY1_VIDEO_ENCODER_CONFIG_WITH_AUDIO", 0, 1, 64718},
};
const ONVIF_MEDIA_CONFIG kAsourceConfigs[] = {{0, "0_AUDIO_SOURCE_CONFIG", 0, 0, 0}};
const ONVIF_MEDIA_CONFIG kAencoderConfigs[] = {
    {0, "0_AUDIO_ENCODER_CONFIG_PRIMARY", 0, 0, 64802},
    {0, "1_AUDIO_ENCODER_CONFIG_SECONDARY1", 0, 0, 64818},
    {0, "2_AUDIO_ENCODER_CONFIG_SECONDARY2", 0, 0, 64828},
    {0, "3_AUDIO_ENCODER_CONFIG_SECONDARY3", 0, 0, 64830},
};
const ONVIF_MEDIA_CONFIG kAoutputConfigs[] = {{0, "0_AUDIO_OUTPUT_CONFIG", 0, 0, 0}};
const ONVIF_MEDIA_CONFIG kAdecoderConfigs[] = {{0, "0_AUDIO_DECODER_CONFIG", 0, 0, 0}};
const ONVIF_MEDIA_CONFIG kMetadataConfigs[] = {
    {0, "0_METADATA_CONFIG_PRIMARY_WITH_AUDIO", 0, 0, 64902},
    {0, "1_METADATA_CONFIG_SECONDARY1_WITH_AUDIO", 0, 0, 64918},
    {0, "2_METADATA_CONFIG_PRIMARY", 0, 0, 64904},
    {0, "3_METADATA_CONFIG_SECONDARY1", 0, 0, 64906},
};

struct ConfigTable
{
    const ONVIF_MEDIA_CONFIG *rows;
    int count;
};
template <size_t N> constexpr ConfigTable table(const ONVIF_MEDIA_CONFIG (&rows)[N])
{
    return {rows, static_cast<int>(N)};
}

ConfigTable config_table(int kind)
{
    switch (kind)
    {
    case ONVIF_KIND_VSOURCE: return table(kVsourceConfigs);
    case ONVIF_KIND_VENCODER: return table(kVencoderConfigs);
    case ONVIF_KIND_ASOURCE: return table(kAsourceConfigs);
    case ONVIF_KIND_AENCODER: return table(kAencoderConfigs);
    case ONVIF_KIND_AOUTPUT: return table(kAoutputConfigs);
    case ONVIF_KIND_ADECODER: return table(kAdecoderConfigs);
    case ONVIF_KIND_METADATA: return table(kMetadataConfigs);
    default: return {nullptr, 0};
    }
}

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
    // The stored profile goes into slot 2 when its token is set and every
    // configuration it names exists; otherwise the slot stays free.
    ONVIF_PROFILE stored;
    static_assert(sizeof stored == sizeof gInitVal.onvif_profile);
    std::memcpy(&stored, gInitVal.onvif_profile, sizeof stored);
    stored.fixed = 0;
    LOG_INFO("stored profile %.63s: %d %d %d %d %d %d %d %d", stored.token, stored.vsource_config_index,
             stored.vencoder_config_index, stored.asource_config_index, stored.aencoder_config_index,
             stored.aoutput_config_index, stored.adecoder_config_index, stored.ptz_config_index,
             stored.metadata_config_index);
    bool ok = std::memchr(stored.token, 0, sizeof stored.token) && stored.token[0] &&
              std::memchr(stored.name, 0, sizeof stored.name);
    const int8_t *idx = reinterpret_cast<const int8_t *>(&stored) + 1;
    for (int kind = ONVIF_KIND_VSOURCE; ok && kind <= ONVIF_KIND_METADATA; ++kind)
    {
        int limit = kind == ONVIF_KIND_PTZ ? ONVIF_PTZ_CONFIGS : config_table(kind).count;
        ok = idx[kind] == -1 || (idx[kind] >= 0 && idx[kind] < limit);
    }
    if (!ok)
    {
        LOG_INFO("force -1 to profile");
        return;
    }
    stored.in_use = 0;
    g_profiles[2] = stored;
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

int get_main_config_number(int kind)
{
    return config_table(kind).count;
}

const ONVIF_MEDIA_CONFIG *get_main_config_by_index(int kind, int index)
{
    ConfigTable t = config_table(kind);
    return index >= 0 && index < t.count ? &t.rows[index] : nullptr;
}

const ONVIF_MEDIA_CONFIG *get_main_config_by_token(int kind, int *index, const char *token)
{
    ConfigTable t = config_table(kind);
    if (!token)
        return nullptr;
    for (int i = 0; i < t.count; ++i)
        if (!std::strcmp(t.rows[i].token, token))
        {
            if (index)
                *index = i;
            return &t.rows[i];
        }
    return nullptr;
}

int get_resolution_index_by_width_height(int w, int h)
{
    if (w % 2 || h % 2)
    {
        LOG_WARN("not support width %d, height %d", w, h);
        return -1;
    }
    struct Row
    {
        int width;
        int heights[4]; // height bounds, 0 ends
        int codes[5];   // one more than bounds: the last is for larger heights
    };
    static const Row rows[] = {
        {176, {128}, {18, 19}},           {320, {}, {22}},
        {352, {240, 288, 480}, {3, 7, 2, 6}}, {640, {360}, {27, 8}},
        {704, {}, {49}},                  {720, {240, 288, 480}, {1, 5, 0, 4}},
        {800, {}, {9}},                   {1024, {}, {10}},
        {1152, {}, {54}},                 {1280, {720, 768, 960}, {16, 53, 11, 12}},
        {1360, {}, {55}},                 {1400, {}, {56}},
        {1440, {544, 900}, {28, 13, 30}}, {1600, {900}, {14, 47}},
        {1680, {}, {15}},                 {1792, {}, {29}},
        {1920, {1056}, {26, 17}},         {2048, {}, {23}},
        {2560, {}, {24}},                 {2592, {1936}, {25, 62}},
        {3840, {}, {50}},                 {4000, {}, {52}},
        {4096, {}, {51}},
    };
    for (const Row &r : rows)
    {
        if (w > r.width)
            continue;
        int i = 0;
        while (i < 4 && r.heights[i] && h > r.heights[i])
            ++i;
        return r.codes[i];
    }
    LOG_WARN("w %d h %d not found so force D1", w, h);
    return 0;
}

int get_fps_index_by_fps(double f)
{
    if (f > 50)
        return 160;
    if (f > 40)
        return 150;
    static const int rates[] = {30, 25, 20, 15, 10, 8, 6, 5, 4, 3, 2, 1};
    for (int i = 0; i < 12; ++i)
        if (rates[i] <= f)
            return i;
    return 11;
}
