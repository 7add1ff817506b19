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

// A configuration row: its token (the ONVIF Name too) and what the media
// service needs of it.
struct ONVIF_MEDIA_CONFIG
{
    int32_t id;
    char token[ONVIF_TOKEN_LEN];
    int32_t channel;        // video encoders: camera channel
    int32_t stream;         // video encoders: 0 primary, 1 secondary
    int32_t multicast_port; // encoders and metadata; 0 when none
};

// Kinds of configurations (get_main_usecount): kind k is counted against profile byte k + 1.
enum ONVIF_CONFIG_KIND
{
    ONVIF_KIND_VSOURCE = 0,
    ONVIF_KIND_VENCODER,
    ONVIF_KIND_ASOURCE,
    ONVIF_KIND_AENCODER,
    ONVIF_KIND_AOUTPUT,
    ONVIF_KIND_ADECODER,
    ONVIF_KIND_PTZ,
    ONVIF_KIND_METADATA,
};
constexpr int ONVIF_PTZ_CONFIGS = 4;

// Configuration tables by kind (not PTZ): number of rows, row by index, row by
// token (its index through index when given); none for unknown ones.
int get_main_config_number(int kind);
const ONVIF_MEDIA_CONFIG *get_main_config_by_index(int kind, int index);
const ONVIF_MEDIA_CONFIG *get_main_config_by_token(int kind, int *index, const char *token);

// Resolution code of an ONVIF width and height; -1 for an odd size.
int get_resolution_index_by_width_height(int width, int height);
// Frame-rate code of the video page for a frame rate.
int get_fps_index_by_fps(double fps);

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
