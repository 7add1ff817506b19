// ONVIF media model: fixed tables of the camera's media entities and
// configurations, and the table of 32 media profiles that reference them by
// index. The media service answers from these tables and the live settings.
#pragma once
#include <cstdint>

constexpr int ONVIF_MAX_PROFILES = 32;
constexpr int ONVIF_TOKEN_LEN = 64;

// One media profile; the layout is a storage format (one profile is kept in
// the settings record).
struct ONVIF_PROFILE
{
    int8_t in_use; // 0 in use, -1 free
    int8_t vsource_config_index;
    int8_t vencoder_config_index;
    int8_t asource_config_index;
    int8_t aencoder_config_index;
    int8_t aoutput_config_index;
    int8_t adecoder_config_index;
    int8_t ptz_config_index;
    int8_t metadata_config_index;
    int8_t fixed;
    uint8_t reserved[6];
    char token[ONVIF_TOKEN_LEN];
    char name[ONVIF_TOKEN_LEN];
};
static_assert(sizeof(ONVIF_PROFILE) == 144);

struct ONVIF_MEDIA_TABLE
{
    int32_t count;
    void *rows;
};

struct ONVIF_VIDEO_SOURCE
{
    int32_t id;
    char token[ONVIF_TOKEN_LEN];
    float frame_rate;
    int32_t width;
    int32_t height;
};

// Builds the model (tables and profiles). Returns 0.
int init_media_service();
int init_onvif_media();

int get_main_vsource_number();
ONVIF_VIDEO_SOURCE *get_main_vsource_by_index(int index);
ONVIF_VIDEO_SOURCE *get_main_vsource_by_token(int *index, const char *token);

int get_main_profile_empty_index();
int get_main_profile_number();
ONVIF_PROFILE *get_main_profile_by_index(int index);
ONVIF_PROFILE *get_main_profile_by_token(int *slot, const char *token);
int save_main_profile(const ONVIF_PROFILE *profile);
int get_main_usecount(int kind, int index);
