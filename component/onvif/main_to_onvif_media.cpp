// ONVIF media model: the video source table and the media-profile table.
#include "onvif/onvif_media.h"

#include "avman/AVman.h"
#include "config/ini_file.h"
#include "initval.h"
#include "model_property.h"
#include "modifysetup.h"
#include "qx_log.h"
#include "resolution.h"
#include "QX_VIO_Export.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <memory>
#include <mutex>

namespace
{
// One video source; init_onvif_media overwrites its width and height with the model's largest
// resolution.
ONVIF_VIDEO_SOURCE g_vsource[] = {
    {0, "0_VIDEO_SOURCE", 30.0f, 0, 0},
};
// Empty until init_onvif_media runs, so the video source getters find nothing before then.
ONVIF_MEDIA_TABLE g_vsource_table{0, nullptr};

const ONVIF_VIDEO_SOURCE_CONFIG kVsourceConfigs[] = {{{0, "0_VIDEO_SOURCE_CONFIG", 0, 0, 0, {0, -1}}, 1}};
// Row 0 and row 1 are the two encoder streams; fixed profile 0 uses row 0 and profile 1 uses row
// 1.
const ONVIF_VIDEO_ENCODER_CONFIG kVencoderConfigs[] = {
    {{0, "0_PRIMARY_VIDEO_ENCODER_CONFIG_WITH_AUDIO", 0, 0, 64702, {0, -1}}},
    {{0, "1_SECONDARY1_VIDEO_ENCODER_CONFIG_WITH_AUDIO", 0, 1, 64718, {1, -1}}},
};
const ONVIF_AUDIO_SOURCE_CONFIG kAsourceConfigs[] = {{{0, "0_AUDIO_SOURCE_CONFIG", 0, 0, 0, {0, -1}}}};
const ONVIF_AUDIO_ENCODER_CONFIG kAencoderConfigs[] = {
    {{0, "0_AUDIO_ENCODER_CONFIG_PRIMARY", 0, 0, 64802, {0, 1, -1}}},
    {{0, "1_AUDIO_ENCODER_CONFIG_SECONDARY1", 0, 0, 64818, {0, 1, -1}}},
    {{0, "2_AUDIO_ENCODER_CONFIG_SECONDARY2", 0, 0, 64828, {0, 1, -1}}},
    {{0, "3_AUDIO_ENCODER_CONFIG_SECONDARY3", 0, 0, 64830, {0, 1, -1}}},
};
const ONVIF_AUDIO_OUTPUT_CONFIG kAoutputConfigs[] = {{{0, "0_AUDIO_OUTPUT_CONFIG", 0, 0, 0, {0, -1}}}};
const ONVIF_AUDIO_DECODER_CONFIG kAdecoderConfigs[] = {{{0, "0_AUDIO_DECODER_CONFIG", 0, 0, 0, {0, 1, -1}}}};
const ONVIF_METADATA_CONFIG kMetadataConfigs[] = {
    {{0, "0_METADATA_CONFIG_PRIMARY_WITH_AUDIO", 0, 0, 64902, {-1}}},
    {{0, "1_METADATA_CONFIG_SECONDARY1_WITH_AUDIO", 0, 0, 64918, {-1}}},
    {{0, "2_METADATA_CONFIG_PRIMARY", 0, 0, 64904, {-1}}},
    {{0, "3_METADATA_CONFIG_SECONDARY1", 0, 0, 64906, {-1}}},
};
const ONVIF_AUDIO_SOURCE kAsources[] = {{0, 2, "0_AUDIO_SOURCE"}};
const ONVIF_AUDIO_OUTPUT kAoutputs[] = {{0, "0_AUDIO_OUTPUT"}};

// Option rows. The video source's ranges and the encoder rows' resolution
// lists are filled in from the model; the first AAC sample rate follows the
// audio input. Those fields change under g_option_lock only, and only when the
// value differs (the model and the audio input do not change while running).
ONVIF_VIDEO_SOURCE_OPTION g_vsource_options[] = {{{0, -1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};
// The resolution list pointers start null and are set per stream by init_vencoder_config_option.
ONVIF_VIDEO_ENCODER_OPTION g_vencoder_options[] = {
    {2, 0, nullptr, {3, 0, -1}, {0, 7}, {1, 30}, {1, 30}, {0, 0}, {32, 10240}},
    {0, 1, nullptr, {3, 0, -1}, {0, 7}, {1, 255}, {1, 60}, {0, 0}, {32, 4096}},
};
const ONVIF_AUDIO_SOURCE_OPTION kAsourceOptions[] = {{0, {0, -1}}};
const ONVIF_AUDIO_OUTPUT_OPTION kAoutputOptions[] = {{0, {0, -1}, {0, 31}}};
ONVIF_AUDIO_CODEC_OPTION g_aencoder_options[] = {
    {0, {64, -1}, {8, -1}},
    {2, {64, 128, -1}, {32, 44, 48, -1}},
};
const ONVIF_AUDIO_CODEC_OPTION kAdecoderOptions[] = {
    {0, {64, -1}, {8, -1}},
    {2, {64, 128, -1}, {32, -1}},
};
// Index into g_aencoder_options of the row whose first sample rate follows the audio input.
constexpr int kAacEncoderOptionRow = 1;
std::mutex g_option_lock;

// The comparison and the store both happen under g_option_lock, so a value that is already equal
// is never rewritten.
template <class T> void refresh(T &field, T value)
{
    std::lock_guard lk(g_option_lock);
    if (field != value)
        field = value;
}

// A table of one kind: its rows are reached one by one (each kind has its own row type).
struct ConfigTable
{
    // Returns the row as its base type: row_of indexes the typed array, so rows are stepped by the
    // row type's own size even though the caller only sees ONVIF_MEDIA_CONFIG.
    const ONVIF_MEDIA_CONFIG *(*at)(int index);
    int count;
};
template <auto &Rows> const ONVIF_MEDIA_CONFIG *row_of(int index)
{
    // The implicit conversion to a base pointer requires each row type to derive from
    // ONVIF_MEDIA_CONFIG.
    return &Rows[index];
}
template <auto &Rows> constexpr ConfigTable table()
{
    // Binds the array at compile time; count is its length, for example 4 for kAencoderConfigs.
    return {row_of<Rows>, static_cast<int>(std::size(Rows))};
}

ConfigTable config_table(int kind)
{
    switch (kind)
    {
    case ONVIF_KIND_VSOURCE: return table<kVsourceConfigs>();
    case ONVIF_KIND_VENCODER: return table<kVencoderConfigs>();
    case ONVIF_KIND_ASOURCE: return table<kAsourceConfigs>();
    case ONVIF_KIND_AENCODER: return table<kAencoderConfigs>();
    case ONVIF_KIND_AOUTPUT: return table<kAoutputConfigs>();
    case ONVIF_KIND_ADECODER: return table<kAdecoderConfigs>();
    case ONVIF_KIND_METADATA: return table<kMetadataConfigs>();
    // Kinds not listed, PTZ among them, get a count of 0, so the lookups below return null without
    // calling at.
    default: return {nullptr, 0};
    }
}

// Row index by token in a typed table, or none.
template <class T, size_t N> const T *typed_by_token(const T (&rows)[N], int *index, const char *token)
{
    if (!token)
        return nullptr;
    for (size_t i = 0; i < N; ++i)
        if (!std::strcmp(rows[i].token, token))
        {
            if (index)
                *index = static_cast<int>(i);
            return &rows[i];
        }
    return nullptr;
}
template <class T, size_t N> const T *typed_by_index(const T (&rows)[N], int index)
{
    // A negative or out-of-range index gives null.
    return index >= 0 && index < static_cast<int>(N) ? &rows[index] : nullptr;
}

// A slot is free when in_use is negative and holds a profile when in_use is 0; slots marked fixed
// refuse deletion.
ONVIF_PROFILE g_profiles[ONVIF_MAX_PROFILES];
// The option rows use g_option_lock instead.
std::mutex g_media_lock; // profile table: request threads create, change and delete

void free_slot(ONVIF_PROFILE &p)
{
    std::memset(&p, 0, sizeof p);
    // The first nine bytes become -1. These are in_use, which marks the slot free, and the eight
    // per-kind index bytes that get_main_usecount and init_profile read at offset kind + 1.
    std::memset(&p, -1, 9);
    p.fixed = 0;
}

void fixed_profile(ONVIF_PROFILE &p, const char *token, int8_t vencoder, int8_t aencoder, int8_t metadata)
{
    std::memset(&p, 0, sizeof p);
    // 0 marks the slot as holding a profile.
    p.in_use = 0;
    p.vsource_config_index = 0;
    p.vencoder_config_index = vencoder;
    p.asource_config_index = 0;
    p.aencoder_config_index = aencoder;
    p.aoutput_config_index = 0;
    p.adecoder_config_index = 0;
    // The video source, audio source, audio output, audio decoder and PTZ all use entry 0; the two
    // fixed profiles differ only in their video encoder, audio encoder and metadata entries.
    p.ptz_config_index = 0;
    p.metadata_config_index = metadata;
    p.fixed = 1;
    // The token and the name are the same text, cut to the field size.
    std::snprintf(p.token, sizeof p.token, "%s", token);
    std::snprintf(p.name, sizeof p.name, "%s", token);
}

void init_profile()
{
    // Every slot starts free; apart from slots 0 and 1, only slot 2 can be filled, and only when
    // the saved profile passes the checks below.
    for (auto &p : g_profiles)
        free_slot(p);
    fixed_profile(g_profiles[0], "0_PROFILE_WITH_THERMAL", 0, 0, 0);
    fixed_profile(g_profiles[1], "1_PROFILE_WITH_THERMAL", 1, 1, 1);
    // The stored profile goes into slot 2 when its token is set and every
    // configuration it names exists; otherwise the slot stays free.
    ONVIF_PROFILE stored;
    static_assert(sizeof stored == sizeof gInitVal.onvif_profile);
    // Raw copy of the saved bytes; none of it is used until the checks below pass.
    std::memcpy(&stored, gInitVal.onvif_profile, sizeof stored);
    // A saved profile always comes back as deletable.
    stored.fixed = 0;
    LOG_INFO("stored profile %.63s: %d %d %d %d %d %d %d %d", stored.token, stored.vsource_config_index,
             stored.vencoder_config_index, stored.asource_config_index, stored.aencoder_config_index,
             stored.aoutput_config_index, stored.adecoder_config_index, stored.ptz_config_index,
             stored.metadata_config_index);
    // Both strings must end inside their arrays and the token must not be empty, so the later
    // string compares and the logging stay inside the fields.
    bool ok = std::memchr(stored.token, 0, sizeof stored.token) && stored.token[0] &&
              std::memchr(stored.name, 0, sizeof stored.name);
    const int8_t *idx = reinterpret_cast<const int8_t *>(&stored) + 1;
    for (int kind = ONVIF_KIND_VSOURCE; ok && kind <= ONVIF_KIND_METADATA; ++kind)
    {
        // PTZ has no table in config_table, so the ONVIF_PTZ_CONFIGS count is used instead.
        int limit = kind == ONVIF_KIND_PTZ ? ONVIF_PTZ_CONFIGS : config_table(kind).count;
        // Each index must be -1 (none) or a row of its table; for example, a metadata index of 4
        // fails because there are four metadata rows.
        ok = idx[kind] == -1 || (idx[kind] >= 0 && idx[kind] < limit);
    }
    if (!ok)
    {
        LOG_INFO("force -1 to profile");
        return;
    }
    // Marked as holding a profile, whatever in_use byte was saved.
    stored.in_use = 0;
    g_profiles[2] = stored;
}
} // namespace

int init_onvif_media()
{
    // The low byte of the model value is the resolution code passed to GetResWidth and
    // GetResHeight.
    int code = get_model_max_resolution() & 0xFF;
    g_vsource[0].width = GetResWidth(code);
    g_vsource[0].height = GetResHeight(code);
    g_vsource_table = {static_cast<int32_t>(sizeof g_vsource / sizeof g_vsource[0]), g_vsource};
    for (auto &o : g_vsource_options)
    {
        // Minimum and maximum are both the single source size, so only that size is offered.
        refresh(o.width_range[0], g_vsource[0].width);
        refresh(o.width_range[1], g_vsource[0].width);
        refresh(o.height_range[0], g_vsource[0].height);
        refresh(o.height_range[1], g_vsource[0].height);
    }
    init_vencoder_config_option();
    check_media_audio_cur_sampling_rate();
    // Taken only for init_profile; the option refreshes above take g_option_lock themselves.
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
    // 0 until init_onvif_media has run.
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
    // Free slots are returned too; the caller must check in_use.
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
    // Works on a copy, so the caller's profile keeps its fixed flag and its text.
    ONVIF_PROFILE copy = *profile;
    copy.fixed = 0;
    // Forces both strings to end inside their fields, which init_profile checks on the next start.
    copy.token[ONVIF_TOKEN_LEN - 1] = 0;
    copy.name[ONVIF_TOKEN_LEN - 1] = 0;
    std::memcpy(gInitVal.onvif_profile, &copy, sizeof copy);
    // Only the saved record changes; the live profile table is left as it is.
    INI_WriteBlock();
    return 0;
}

int get_main_usecount(int kind, int index)
{
    // Kinds 0..7 are the eight index bytes after in_use; any other kind, or a negative index,
    // counts nothing.
    if (index < 0 || kind < 0 || kind > 7)
        return 0;
    std::lock_guard lk(g_media_lock);
    int n = 0;
    for (const auto &p : g_profiles)
    {
        const int8_t *bytes = reinterpret_cast<const int8_t *>(&p);
        // Free slots hold -1 in every index byte, so only held slots with exactly that index add
        // 1.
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
    // Bounds are checked here, so at never sees an index outside its table.
    return index >= 0 && index < t.count ? t.at(index) : nullptr;
}

const ONVIF_MEDIA_CONFIG *get_main_config_by_token(int kind, int *index, const char *token)
{
    ConfigTable t = config_table(kind);
    if (!token)
        return nullptr;
    for (int i = 0; i < t.count; ++i)
        if (!std::strcmp(t.at(i)->token, token))
        {
            if (index)
                *index = i;
            return t.at(i);
        }
    return nullptr;
}

int get_main_vsource_config_number() { return get_main_config_number(ONVIF_KIND_VSOURCE); }
const ONVIF_VIDEO_SOURCE_CONFIG *get_main_vsource_config_by_index(int index)
{
    return typed_by_index(kVsourceConfigs, index);
}
const ONVIF_VIDEO_SOURCE_CONFIG *get_main_vsource_config_by_token(int *index, const char *token)
{
    return typed_by_token(kVsourceConfigs, index, token);
}
int get_main_vencoder_config_number() { return get_main_config_number(ONVIF_KIND_VENCODER); }
const ONVIF_VIDEO_ENCODER_CONFIG *get_main_vencoder_config_by_index(int index)
{
    return typed_by_index(kVencoderConfigs, index);
}
const ONVIF_VIDEO_ENCODER_CONFIG *get_main_vencoder_config_by_token(int *index, const char *token)
{
    return typed_by_token(kVencoderConfigs, index, token);
}
int get_main_asource_config_number() { return get_main_config_number(ONVIF_KIND_ASOURCE); }
const ONVIF_AUDIO_SOURCE_CONFIG *get_main_asource_config_by_index(int index)
{
    return typed_by_index(kAsourceConfigs, index);
}
const ONVIF_AUDIO_SOURCE_CONFIG *get_main_asource_config_by_token(int *index, const char *token)
{
    return typed_by_token(kAsourceConfigs, index, token);
}
int get_main_aencoder_config_number() { return get_main_config_number(ONVIF_KIND_AENCODER); }
const ONVIF_AUDIO_ENCODER_CONFIG *get_main_aencoder_config_by_index(int index)
{
    return typed_by_index(kAencoderConfigs, index);
}
const ONVIF_AUDIO_ENCODER_CONFIG *get_main_aencoder_config_by_token(int *index, const char *token)
{
    return typed_by_token(kAencoderConfigs, index, token);
}
int get_main_aoutput_config_number() { return get_main_config_number(ONVIF_KIND_AOUTPUT); }
const ONVIF_AUDIO_OUTPUT_CONFIG *get_main_aoutput_config_by_index(int index)
{
    return typed_by_index(kAoutputConfigs, index);
}
const ONVIF_AUDIO_OUTPUT_CONFIG *get_main_aoutput_config_by_token(int *index, const char *token)
{
    return typed_by_token(kAoutputConfigs, index, token);
}
int get_main_adecoder_config_number() { return get_main_config_number(ONVIF_KIND_ADECODER); }
const ONVIF_AUDIO_DECODER_CONFIG *get_main_adecoder_config_by_index(int index)
{
    return typed_by_index(kAdecoderConfigs, index);
}
const ONVIF_AUDIO_DECODER_CONFIG *get_main_adecoder_config_by_token(int *index, const char *token)
{
    return typed_by_token(kAdecoderConfigs, index, token);
}
int get_main_metadata_config_number() { return get_main_config_number(ONVIF_KIND_METADATA); }
const ONVIF_METADATA_CONFIG *get_main_metadata_config_by_index(int index)
{
    return typed_by_index(kMetadataConfigs, index);
}
const ONVIF_METADATA_CONFIG *get_main_metadata_config_by_token(int *index, const char *token)
{
    return typed_by_token(kMetadataConfigs, index, token);
}
int get_main_vsource_config_option_number() { return static_cast<int>(std::size(g_vsource_options)); }
const ONVIF_VIDEO_SOURCE_OPTION *get_main_vsource_config_option_by_index(int index)
{
    return typed_by_index(g_vsource_options, index);
}
int get_main_vencoder_config_option_number()
{
    // Refreshed on every call so the resolution lists follow the model; the stored pointer changes
    // only when it differs.
    init_vencoder_config_option();
    return static_cast<int>(std::size(g_vencoder_options));
}
const ONVIF_VIDEO_ENCODER_OPTION *get_main_vencoder_config_option_by_index(int index)
{
    init_vencoder_config_option();
    return typed_by_index(g_vencoder_options, index);
}
int get_main_asource_config_option_number() { return static_cast<int>(std::size(kAsourceOptions)); }
const ONVIF_AUDIO_SOURCE_OPTION *get_main_asource_config_option_by_index(int index)
{
    return typed_by_index(kAsourceOptions, index);
}
int get_main_aencoder_config_option_number() { return static_cast<int>(std::size(g_aencoder_options)); }
const ONVIF_AUDIO_CODEC_OPTION *get_main_aencoder_config_option_by_index(int index)
{
    return typed_by_index(g_aencoder_options, index);
}
int get_main_aoutput_config_option_number() { return static_cast<int>(std::size(kAoutputOptions)); }
const ONVIF_AUDIO_OUTPUT_OPTION *get_main_aoutput_config_option_by_index(int index)
{
    return typed_by_index(kAoutputOptions, index);
}
int get_main_adecoder_config_option_number() { return static_cast<int>(std::size(kAdecoderOptions)); }
const ONVIF_AUDIO_CODEC_OPTION *get_main_adecoder_config_option_by_index(int index)
{
    return typed_by_index(kAdecoderOptions, index);
}

void init_vencoder_config_option()
{
    for (auto &o : g_vencoder_options)
        refresh(o.resolutions, static_cast<const int32_t *>(resolution_list[get_max_resoultion_index(o.stream)]));
}

void check_media_audio_cur_sampling_rate()
{
    // Integer kHz, so 44100 gives 44 and 48000 gives 48.
    int rate = QX_VIO_Get_Audio_Sample_Rate(0) / 1000;
    // The stand-in input reports no rate (0): the AAC encoder's own 32 kHz then.
    refresh(g_aencoder_options[kAacEncoderOptionRow].samplerates[0], rate == 8 || rate <= 0 ? 32 : rate);
}

int get_main_asource_number() { return static_cast<int>(std::size(kAsources)); }
const ONVIF_AUDIO_SOURCE *get_main_asource_by_index(int index) { return typed_by_index(kAsources, index); }
int get_main_aoutput_number() { return static_cast<int>(std::size(kAoutputs)); }
const ONVIF_AUDIO_OUTPUT *get_main_aoutput_by_index(int index) { return typed_by_index(kAoutputs, index); }
const ONVIF_AUDIO_OUTPUT *get_main_aoutput_by_token(int *index, const char *token)
{
    return typed_by_token(kAoutputs, index, token);
}

int get_main_ch_by_aoutput_index(int index)
{
    const ONVIF_AUDIO_OUTPUT *o = get_main_aoutput_by_index(index);
    // -1 when no output has that index.
    return o ? o->id : -1;
}

int get_resolution_index_by_width_height(int w, int h)
{
    // Any odd width or height is refused.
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
    // Rows go in increasing width, and each row's codes have one entry more than its height
    // bounds.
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
    // The first row at least as wide as w is chosen, then the first height bound not below h. For
    // example, 1280x720 gives 16, 1280x800 gives 11 (800 > 768), and 1440x1080 passes 544 and 900
    // and gives 30.
    for (const Row &r : rows)
    {
        if (w > r.width)
            continue;
        int i = 0;
        while (i < 4 && r.heights[i] && h > r.heights[i])
            ++i;
        return r.codes[i];
    }
    // Widths above 4096 end here with code 0.
    LOG_WARN("w %d h %d not found so force D1", w, h);
    return 0;
}

int get_fps_index_by_fps(double f)
{
    // Rates above 50, and above 40, have their own codes outside the 0..11 table.
    if (f > 50)
        return 160;
    if (f > 40)
        return 150;
    static const int rates[] = {30, 25, 20, 15, 10, 8, 6, 5, 4, 3, 2, 1};
    // Takes the first table rate not above f: 12 gives index 4 (10 fps), anything from 30 up to 40
    // gives 0, and values below 1, including 0, end at 11.
    for (int i = 0; i < 12; ++i)
        if (rates[i] <= f)
            return i;
    return 11;
}

// ---- current encoder and audio values -----------------------------------------------------------

namespace
{
int frame_rate_of_code(int code)
{
    static const int rates[] = {30, 25, 20, 15, 10, 8, 6, 5, 4, 3, 2, 1};
    // Codes 0..11 index the same table as get_fps_index_by_fps. Codes above 100 carry the rate
    // plus 100, so 150 gives 50; any other code reads as 30.
    if (code >= 0 && code < 12)
        return rates[code];
    if (code > 100)
        return code - 100;
    return 30;
}

// Writes one page of a copy of the live record through the applier.
template <class F> int submit_page(int page, F fill)
{
    INI_PAGE_AREA a = INI_PageArea(page);
    // The live record is copied to the heap, fill changes the copy, and only the page's area of it
    // (at a.offset) goes to ModifySetup; gInitVal is not written here.
    auto copy = std::make_unique<INIT_VAL>(gInitVal);
    fill(*copy);
    return ModifySetup(static_cast<unsigned>(page), reinterpret_cast<uint8_t *>(copy.get()) + a.offset);
}
} // namespace

int get_main_cur_vencoder_codec_type_by_ch_id(int channel, int stream)
{
    // Only the second stream of channel 0 can report 0, when its algorithm byte is set;
    // set_main_vencoder sets that byte for encoding 0.
    if (channel == 0 && stream == 1 && gInitVal.VID_DUALALGORITHM != 0)
        return 0;
    return 2;
}

int get_main_cur_i_interval_by_ch_id(int channel, int stream)
{
    // Other channels get a fixed 100.
    if (channel != 0)
        return 100;
    return stream == 0 ? gInitVal.VID_IINTERVAL : gInitVal.VID_DUALIINTERVAL;
}

int get_main_cur_profile_by_ch_id(int channel, int stream)
{
    if (channel != 0)
        return 3;
    int b = stream == 0 ? gInitVal.VID_H264PROFILE : gInitVal.VID_DUALH264PROFILE;
    // Byte 0 reads as profile 3 and any other byte as 0, the reverse of the mapping in
    // get_main_vencoder_change.
    return b == 0 ? 3 : 0;
}

int get_main_resoultion_by_resolution_id(int *width, int *height, int code)
{
    int32_t w = 0, h = 0;
    // The helper returns a number of lines to take off the height.
    int crop = util_get_width_height_from_resolution(&w, &h, code);
    if (width)
        *width = w;
    if (height)
        *height = h - crop;
    return 0;
}

int get_main_cur_resolution_by_ch_id(int channel, int stream, int *width, int *height)
{
    int code = 0;
    if (channel == 0)
        code = stream == 0 ? gInitVal.VID_RESOLUTION : gInitVal.VID_DUALRESOLUTION;
    return get_main_resoultion_by_resolution_id(width, height, code);
}

int get_main_qualiy_by_ch_id(int channel, int stream, float *quality)
{
    if (channel != 0 || !quality)
        return -1;
    // The stored 0..7 is reversed, so a stored 2 reads as 5.
    int q = 7 - (stream == 0 ? gInitVal.VID_QUALITY : gInitVal.VID_DUALQUALITY);
    *quality = static_cast<float>(std::clamp(q, 0, 100));
    return 0;
}

int get_main_cur_rate_control_by_ch_id(int channel, int stream, int *frame_rate, int *interval, int *bitrate)
{
    // The interval is always reported as 0; for other channels the bitrate is left as the caller
    // had it.
    if (interval)
        *interval = 0;
    if (channel != 0)
    {
        if (frame_rate)
            *frame_rate = 30;
        return 0;
    }
    if (frame_rate)
        *frame_rate = frame_rate_of_code(stream == 0 ? gInitVal.VID_FRAMERATE : gInitVal.VID_DUALFRAMERATE);
    if (bitrate)
        *bitrate = stream == 0 ? gInitVal.VID_BANDWIDTH : gInitVal.VID_DUALBANDWIDTH;
    return 0;
}

int get_main_cur_aencoder_codec_type_by_ch()
{
    return gInitVal.AUD_ALGORITHM != 0 ? 2 : 0;
}

int get_main_cur_aencoder_bitrate_by_ch()
{
    if (gInitVal.AUD_ALGORITHM == 0)
        return 64;
    // Codes 1..3 map to 128, 192 and 32; any other code reads as 64.
    switch (gInitVal.AUD_BITRATE)
    {
    case 1: return 128;
    case 2: return 192;
    case 3: return 32;
    default: return 64;
    }
}

int get_main_cur_aencoder_samplerate_by_ch()
{
    // Algorithm 0 is reported at a fixed 8; otherwise the input's rate in integer kHz is returned.
    if (gInitVal.AUD_ALGORITHM == 0)
        return 8;
    return QX_VIO_Get_Audio_Sample_Rate(0) / 1000;
}

int get_main_cur_aoutut_level_by_ch()
{
    return gInitVal.AUD_GAIN;
}

int get_main_audio_mode()
{
    return gInitVal.AUD_AUDIOMODE;
}

int get_max_resoultion_index(int stream)
{
    int index = get_model_resolution_limit(0, stream);
    if (index < 0 || index >= RESOLUTION_LIST_COUNT)
    {
        LOG_WARN("index %d is over force 2M(%d)", index, RESOLUTION_LIST_COUNT);
        // A model limit outside the list falls back to resolution_list entry 14.
        index = 14;
    }
    return index;
}

int get_main_cur_vinput_resolution_by_index(ONVIF_INT_RECTANGLE *out)
{
    if (!out)
        return -1;
    const ONVIF_VIDEO_SOURCE *src = get_main_vsource_by_index(0);
    *out = {0, 0, src ? src->width : 0, src ? src->height : 0};
    return 0;
}

int get_main_cur_vinput_resolution_by_ch(ONVIF_INT_RECTANGLE *out, int input)
{
    if (!out)
        return -1;
    // Other inputs return 0 and leave *out as it was.
    return input == 0 ? get_main_cur_vinput_resolution_by_index(out) : 0;
}

int set_main_vsource(const ONVIF_VIDEO_SOURCE_CONFIG *config, int id, float frame_rate)
{
    (void)id;
    (void)frame_rate;
    // Only checks that config is given; nothing is applied.
    return config ? 0 : -1;
}

int set_main_force_i_frame(int channel, int stream)
{
    QX_VIO_ForceI(channel, stream);
    return 0;
}

int get_main_vencoder_change(ONVIF_VENCODER_CHANGE *c, int channel, int stream, int encoding, int width,
                             int height, int frame_rate, int interval, int bitrate, int h264_given, int profile,
                             int gov, float quality)
{
    *c = ONVIF_VENCODER_CHANGE{};
    c->channel = channel;
    c->stream = stream;
    if (frame_rate >= 0)
    {
        // The frame rate is divided by the interval when the interval is positive: 30 with
        // interval 2 gives 15, which is code 3.
        int f = interval > 0 ? frame_rate / interval : frame_rate;
        c->fps_code = get_fps_index_by_fps(f);
        // A bitrate under 32 is not taken, and one above 65535 is capped.
        if (bitrate >= 32)
            c->bitrate = std::min(bitrate, 65535);
        LOG_INFO("fps %d index %d bitrate %d", f, c->fps_code, bitrate);
    }
    if (width >= 0 && height >= 0)
    {
        c->resolution_code = get_resolution_index_by_width_height(width, height);
        if (c->resolution_code < 0)
        {
            LOG_WARN("width %d height %d", width, height);
            return -1;
        }
    }
    if (h264_given && encoding == 2)
    {
        // ONVIF profile 0 stores byte 1 and profile 3 stores byte 0; any other profile is logged
        // and stored as 1.
        if (profile == 0)
            c->profile_byte = 1;
        else if (profile == 3)
            c->profile_byte = 0;
        else
        {
            LOG_WARN("profile %d", profile);
            c->profile_byte = 1;
        }
        // The GOV must be 0..255 to fit the stored byte; 0 leaves the stored GOV unchanged.
        if (gov > 255 || gov < 0)
        {
            LOG_WARN("gov %d", gov);
            return -1;
        }
        if (gov > 0)
            c->gov = gov;
    }
    // Quality 0..7 maps onto quality codes 7..0; NaN or a huge value gives code 0.
    float q = quality;
    c->quality_code = q >= 0.0f && q <= 7.0f ? static_cast<int>(7.0f - q) : (q < 0.0f ? 7 : 0);
    // Encoding 0 marks the change as JPEG, which set_main_vencoder applies only to the second
    // stream.
    c->jpeg = encoding == 0;
    return 0;
}

int set_main_vencoder(const ONVIF_VENCODER_CHANGE &c)
{
    // Streams above 1 have no page fields, so 0 is returned without writing anything.
    if (c.stream > 1)
        return 0;
    return submit_page(INI_PAGE_VIDEO, [&](INIT_VAL &v) {
        // For another channel the page goes to ModifySetup unchanged.
        if (c.channel != 0)
            return;
        if (c.stream == 0)
        {
            if (c.resolution_code >= 0)
                v.VID_RESOLUTION = static_cast<uint8_t>(c.resolution_code);
            if (c.profile_byte >= 0)
                v.VID_H264PROFILE = static_cast<uint8_t>(c.profile_byte);
            if (c.gov > 0)
                v.VID_IINTERVAL = static_cast<uint8_t>(c.gov);
            if (c.bitrate >= 32)
                v.VID_BANDWIDTH = static_cast<uint16_t>(c.bitrate);
            if (c.fps_code >= 0)
                v.VID_FRAMERATE = static_cast<uint8_t>(c.fps_code);
            // Quality is written on every call, unlike the guarded fields above.
            v.VID_QUALITY = static_cast<uint8_t>(c.quality_code);
            return;
        }
        if (c.resolution_code >= 0)
            v.VID_DUALRESOLUTION = static_cast<uint8_t>(c.resolution_code);
        // Any change to stream 1 also turns the second stream on.
        v.VID_USEDUAL = 1;
        if (c.fps_code >= 0)
            v.VID_DUALFRAMERATE = static_cast<uint8_t>(c.fps_code);
        v.VID_DUALQUALITY = static_cast<uint8_t>(c.quality_code);
        if (c.jpeg)
        {
            // A JPEG stream keeps its stored H.264 profile, GOV and bitrate bytes.
            v.VID_DUALALGORITHM = 1;
            return;
        }
        v.VID_DUALALGORITHM = 0;
        if (c.profile_byte >= 0)
            v.VID_DUALH264PROFILE = static_cast<uint8_t>(c.profile_byte);
        if (c.gov > 0)
            v.VID_DUALIINTERVAL = static_cast<uint8_t>(c.gov);
        if (c.bitrate >= 32)
            v.VID_DUALBANDWIDTH = static_cast<uint16_t>(c.bitrate);
    });
}

int set_main_aencoder(int encoding, int samplerate, int bitrate)
{
    return submit_page(INI_PAGE_AUDIO, [&](INIT_VAL &v) {
        // Every encoder change sets bit 0 of the mode; bit 1 belongs to set_main_adecoder.
        v.AUD_AUDIOMODE |= 1;
        if (encoding == 0)
        {
            v.AUD_ALGORITHM = 0;
            v.AUD_SAMPLERATE = 0;
        }
        else
        {
            v.AUD_ALGORITHM = 1;
            // Example: 48 gives 3, 44 gives 2, and anything up to 43 gives 1.
            v.AUD_SAMPLERATE = samplerate >= 48 ? 3 : samplerate > 43 ? 2 : 1;
        }
        // 64 or less gives 0, up to 128 gives 1, up to 192 gives 2, and anything above 192 falls
        // back to 0.
        v.AUD_BITRATE = bitrate <= 64 ? 0 : bitrate <= 128 ? 1 : bitrate <= 192 ? 2 : 0;
    });
}

int set_main_cur_aoutut_level_by_ch(int, int level)
{
    // Only levels 0..31 are accepted.
    if (level > 31 || level < 0)
        return -1;
    submit_page(INI_PAGE_AUDIO, [&](INIT_VAL &v) { v.AUD_GAIN = static_cast<uint8_t>(level); });
    return 0;
}

int set_main_adecoder(int output_on)
{
    return submit_page(INI_PAGE_AUDIO, [&](INIT_VAL &v) {
        // Only bit 1 changes; bit 0 stays as set_main_aencoder left it.
        v.AUD_AUDIOMODE = static_cast<uint8_t>(output_on ? v.AUD_AUDIOMODE | 2 : v.AUD_AUDIOMODE & ~2);
    });
}

// ---- profile table changes ----------------------------------------------------------------------

std::vector<ONVIF_PROFILE> onvif_media_profiles_in_use()
{
    std::lock_guard lk(g_media_lock);
    // Copies are returned, so callers can read them after the lock is released.
    std::vector<ONVIF_PROFILE> out;
    for (const auto &p : g_profiles)
        if (p.in_use == 0)
            out.push_back(p);
    return out;
}

int onvif_media_profile_copy(const char *token, ONVIF_PROFILE *out)
{
    int slot = -1;
    if (!get_main_profile_by_token(&slot, token))
        return -1;
    // The slot was found under a lock that has since been released, so it is checked again under a
    // new one; another thread may have freed it in between.
    std::lock_guard lk(g_media_lock);
    if (g_profiles[slot].in_use != 0)
        return -1;
    *out = g_profiles[slot];
    return 0;
}

int onvif_media_update_profile(int slot, const std::function<void(ONVIF_PROFILE &)> &change)
{
    if (slot < 0 || slot >= ONVIF_MAX_PROFILES)
        return -1;
    std::lock_guard lk(g_media_lock);
    if (g_profiles[slot].in_use != 0)
        return -1;
    // change runs with g_media_lock held, so it must not call anything here that takes that lock;
    // std::mutex is not recursive.
    change(g_profiles[slot]);
    return 0;
}

namespace
{
// Reads the table without locking; its callers hold g_media_lock.
bool token_in_use(const char *token)
{
    for (const auto &p : g_profiles)
        if (p.in_use == 0 && !std::strncmp(p.token, token, ONVIF_TOKEN_LEN))
            return true;
    return false;
}
} // namespace

int onvif_media_create_profile(const char *name, const char *token, ONVIF_PROFILE *out)
{
    std::lock_guard lk(g_media_lock);
    int slot = -1;
    // Takes the first free slot; a full table gives ONVIF_CREATE_FULL before the token is looked
    // at.
    for (int i = 0; i < ONVIF_MAX_PROFILES && slot < 0; ++i)
        if (g_profiles[i].in_use < 0)
            slot = i;
    if (slot < 0)
        return ONVIF_CREATE_FULL;
    char made[ONVIF_TOKEN_LEN];
    if (token)
    {
        // A given token must differ, within its first ONVIF_TOKEN_LEN characters, from the token
        // of every held profile.
        if (token_in_use(token))
            return ONVIF_CREATE_EXISTS;
        std::snprintf(made, sizeof made, "%s", token);
    }
    else
    {
        // Without a token the name is the token, made unique by a number
        // when another profile has it already.
        std::snprintf(made, sizeof made, "%s", name && *name ? name : "PROFILE");
        for (int n = 1; token_in_use(made); ++n)
        {
            char suffix[16];
            int len = std::snprintf(suffix, sizeof suffix, "_%d", n);
            // The name is cut so the suffix always fits; with "cam" already taken, the tries are
            // "cam_1", "cam_2" and so on until one is free.
            std::snprintf(made, sizeof made, "%.*s%s", ONVIF_TOKEN_LEN - 1 - len, name && *name ? name : "PROFILE",
                          suffix);
        }
    }
    ONVIF_PROFILE &p = g_profiles[slot];
    // Resets the slot to all -1 indexes, so the new profile names no configuration yet.
    free_slot(p);
    p.in_use = 0;
    p.fixed = 0;
    std::snprintf(p.token, sizeof p.token, "%s", made);
    std::snprintf(p.name, sizeof p.name, "%s", name ? name : "");
    *out = p;
    // On success returns the slot index, and *out gets a copy of the new profile.
    return slot;
}

int onvif_media_delete_profile(const char *token)
{
    int slot = -1;
    if (!get_main_profile_by_token(&slot, token))
        return ONVIF_DELETE_NONE;
    bool stored = false;
    {
        std::lock_guard lk(g_media_lock);
        ONVIF_PROFILE &p = g_profiles[slot];
        if (p.in_use != 0)
            return ONVIF_DELETE_NONE;
        // Profiles made by fixed_profile refuse deletion.
        if (p.fixed == 1)
            return ONVIF_DELETE_FIXED;
        ONVIF_PROFILE saved;
        std::memcpy(&saved, gInitVal.onvif_profile, sizeof saved);
        // Compared before the slot is freed, while p still holds its token.
        stored = !std::strncmp(saved.token, p.token, ONVIF_TOKEN_LEN);
        free_slot(p);
    }
    // The stored profile is cleared only when it is the one deleted; deleting
    // another profile keeps it.
    if (stored)
    {
        ONVIF_PROFILE cleared;
        // The saved record gets the same pattern as a free slot.
        free_slot(cleared);
        std::memcpy(gInitVal.onvif_profile, &cleared, sizeof cleared);
        INI_WriteBlock();
    }
    return 0;
}

int get_main_cur_encoding_interval(int *out, int channel, int stream)
{
    if (channel != 0)
    {
        LOG_WARN("not support ch %d", channel);
        return -1;
    }
    if (!out || stream < 0 || stream > 1)
        return -1;
    int code = stream == 0 ? gInitVal.VID_FRAMERATE : gInitVal.VID_DUALFRAMERATE;
    *out = code > 100 ? code - 100 : 30 / frame_rate_of_code(code);
    return 0;
}
