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

constexpr int ONVIF_OPTION_ROWS = 5;

// A configuration row: its token (the ONVIF Name too) and what the media
// service needs of it.
struct ONVIF_MEDIA_CONFIG
{
    int32_t id;
    char token[ONVIF_TOKEN_LEN];
    int32_t channel;        // video encoders: camera channel
    int32_t stream;         // video encoders: 0 primary, 1 secondary
    int32_t multicast_port; // encoders and metadata; 0 when none
    // Indexes of the option rows of its kind that apply to it, ended by -1
    // (none for metadata configurations).
    int32_t option_rows[ONVIF_OPTION_ROWS];
};

// The configuration records of the model: one layout (ONVIF_MEDIA_CONFIG) for
// every kind, each kind its own type, so that a row of one table is never taken
// for a row of another.
struct ONVIF_VIDEO_SOURCE_CONFIG : ONVIF_MEDIA_CONFIG
{
    int32_t guaranteed_instances; // encoder instances the source guarantees per codec
};
struct ONVIF_VIDEO_ENCODER_CONFIG : ONVIF_MEDIA_CONFIG
{
};
struct ONVIF_AUDIO_SOURCE_CONFIG : ONVIF_MEDIA_CONFIG
{
};
struct ONVIF_AUDIO_ENCODER_CONFIG : ONVIF_MEDIA_CONFIG
{
};
struct ONVIF_AUDIO_OUTPUT_CONFIG : ONVIF_MEDIA_CONFIG
{
};
struct ONVIF_AUDIO_DECODER_CONFIG : ONVIF_MEDIA_CONFIG
{
};
struct ONVIF_METADATA_CONFIG : ONVIF_MEDIA_CONFIG
{
};

struct ONVIF_AUDIO_SOURCE
{
    int32_t id;
    int32_t channels;
    char token[ONVIF_TOKEN_LEN];
};

struct ONVIF_AUDIO_OUTPUT
{
    int32_t id;
    char token[ONVIF_TOKEN_LEN];
};

// Option rows behind the *ConfigurationOptions answers. Lists hold
// non-negative entries ended by a negative one; ranges are {min, max}.
struct ONVIF_VIDEO_SOURCE_OPTION
{
    int32_t source_list[8]; // video source indexes
    int32_t x_range[2];
    int32_t y_range[2];
    int32_t width_range[2];  // the video source's width, set at start-up
    int32_t height_range[2]; // the video source's height, set at start-up
};

struct ONVIF_VIDEO_ENCODER_OPTION
{
    int32_t encoding;              // ONVIF numbering: 0 JPEG, 2 H264
    int32_t stream;                // encoder stream whose resolutions the row offers
    const int32_t *resolutions;    // resolution codes ended by -1 (init_vencoder_config_option)
    int32_t h264_profiles[4];      // ONVIF numbering: 3 High, 0 Baseline
    int32_t quality_range[2];
    int32_t gov_length_range[2];
    int32_t frame_rate_range[2];
    int32_t encoding_interval_range[2];
    int32_t bitrate_range[2]; // kbit/s
};

struct ONVIF_AUDIO_SOURCE_OPTION
{
    int32_t id;
    int32_t source_list[5]; // audio source indexes
};

struct ONVIF_AUDIO_OUTPUT_OPTION
{
    int32_t id;
    int32_t output_list[5]; // audio output indexes
    int32_t output_level_range[2];
};

// An audio encoder or decoder option row.
struct ONVIF_AUDIO_CODEC_OPTION
{
    int32_t encoding;       // ONVIF numbering: 0 G711, 2 AAC
    int32_t bitrates[4];    // kbit/s
    int32_t samplerates[5]; // kHz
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

// The same by table: number of rows, row by index (none for one out of range),
// row by token (its index through index when given; none when missing).
int get_main_vsource_config_number();
const ONVIF_VIDEO_SOURCE_CONFIG *get_main_vsource_config_by_index(int index);
const ONVIF_VIDEO_SOURCE_CONFIG *get_main_vsource_config_by_token(int *index, const char *token);
int get_main_vencoder_config_number();
const ONVIF_VIDEO_ENCODER_CONFIG *get_main_vencoder_config_by_index(int index);
const ONVIF_VIDEO_ENCODER_CONFIG *get_main_vencoder_config_by_token(int *index, const char *token);
int get_main_asource_config_number();
const ONVIF_AUDIO_SOURCE_CONFIG *get_main_asource_config_by_index(int index);
const ONVIF_AUDIO_SOURCE_CONFIG *get_main_asource_config_by_token(int *index, const char *token);
int get_main_aencoder_config_number();
const ONVIF_AUDIO_ENCODER_CONFIG *get_main_aencoder_config_by_index(int index);
const ONVIF_AUDIO_ENCODER_CONFIG *get_main_aencoder_config_by_token(int *index, const char *token);
int get_main_aoutput_config_number();
const ONVIF_AUDIO_OUTPUT_CONFIG *get_main_aoutput_config_by_index(int index);
const ONVIF_AUDIO_OUTPUT_CONFIG *get_main_aoutput_config_by_token(int *index, const char *token);
int get_main_adecoder_config_number();
const ONVIF_AUDIO_DECODER_CONFIG *get_main_adecoder_config_by_index(int index);
const ONVIF_AUDIO_DECODER_CONFIG *get_main_adecoder_config_by_token(int *index, const char *token);
int get_main_metadata_config_number();
const ONVIF_METADATA_CONFIG *get_main_metadata_config_by_index(int index);
const ONVIF_METADATA_CONFIG *get_main_metadata_config_by_token(int *index, const char *token);
// Option rows by table: number of rows, row by index (none for one out of
// range). The video encoder ones first point the rows at the resolution lists
// of the model (init_vencoder_config_option).
int get_main_vsource_config_option_number();
const ONVIF_VIDEO_SOURCE_OPTION *get_main_vsource_config_option_by_index(int index);
int get_main_vencoder_config_option_number();
const ONVIF_VIDEO_ENCODER_OPTION *get_main_vencoder_config_option_by_index(int index);
int get_main_asource_config_option_number();
const ONVIF_AUDIO_SOURCE_OPTION *get_main_asource_config_option_by_index(int index);
int get_main_aencoder_config_option_number();
const ONVIF_AUDIO_CODEC_OPTION *get_main_aencoder_config_option_by_index(int index);
int get_main_aoutput_config_option_number();
const ONVIF_AUDIO_OUTPUT_OPTION *get_main_aoutput_config_option_by_index(int index);
int get_main_adecoder_config_option_number();
const ONVIF_AUDIO_CODEC_OPTION *get_main_adecoder_config_option_by_index(int index);
// Points the video encoder option rows at the resolution lists of their streams.
void init_vencoder_config_option();
// Index of the model's resolution list for a stream (14, the 2M list, for one
// the model does not have).
int get_max_resoultion_index(int stream);
// Refreshes the first sample rate of the AAC encoder option row from the audio
// input's rate (32 kHz when the input gives 8 kHz or nothing).
void check_media_audio_cur_sampling_rate();

int get_main_asource_number();
const ONVIF_AUDIO_SOURCE *get_main_asource_by_index(int index);
int get_main_aoutput_number();
const ONVIF_AUDIO_OUTPUT *get_main_aoutput_by_index(int index);
const ONVIF_AUDIO_OUTPUT *get_main_aoutput_by_token(int *index, const char *token);
// The id of audio output row index; -1 for an index outside the table.
int get_main_ch_by_aoutput_index(int index);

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

struct ONVIF_INT_RECTANGLE
{
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};
// The video input's area: {0, 0} and the model's maximum resolution; -1 without out.
int get_main_cur_vinput_resolution_by_index(ONVIF_INT_RECTANGLE *out);
// The same for video input `input`: input 0 fills out, others leave it as it
// is (the camera has one input); -1 without out, else 0.
int get_main_cur_vinput_resolution_by_ch(ONVIF_INT_RECTANGLE *out, int input);
// A video source configuration change: accepted, nothing to change (the
// source has one fixed area and frame rate). Returns 0.
int set_main_vsource(const ONVIF_VIDEO_SOURCE_CONFIG *config, int id, float frame_rate);

int get_main_profile_empty_index();
int get_main_profile_number();
ONVIF_PROFILE *get_main_profile_by_index(int index);
ONVIF_PROFILE *get_main_profile_by_token(int *slot, const char *token);
int save_main_profile(const ONVIF_PROFILE *profile);
int get_main_usecount(int kind, int index);

// ---- current encoder and audio values (stream 0 primary, 1 secondary) ----
// ONVIF numbering: video encoding 0 JPEG, 2 H264; H.264 profile 0 Baseline, 3 High;
// audio encoding 0 G711, 2 AAC.
int get_main_cur_vencoder_codec_type_by_ch_id(int channel, int stream);
int get_main_cur_i_interval_by_ch_id(int channel, int stream);
int get_main_cur_profile_by_ch_id(int channel, int stream);
int get_main_cur_resolution_by_ch_id(int channel, int stream, int *width, int *height);
int get_main_qualiy_by_ch_id(int channel, int stream, float *quality);
int get_main_cur_rate_control_by_ch_id(int channel, int stream, int *frame_rate, int *interval, int *bitrate);
int get_main_resoultion_by_resolution_id(int *width, int *height, int code);
int get_main_cur_aencoder_codec_type_by_ch();
int get_main_cur_aencoder_bitrate_by_ch();
int get_main_cur_aencoder_samplerate_by_ch();
int get_main_cur_aoutut_level_by_ch();
int get_main_audio_mode();
int set_main_force_i_frame(int channel, int stream);
// Encoding interval of a stream's frame-rate code: 30 divided by its rate
// (a code above 100 gives code - 100). -1 for a channel other than 0.
int get_main_cur_encoding_interval(int *out, int channel, int stream);

// A change of one video encoder configuration, checked before it is applied:
// fields at -1 are not given and stay as they are.
struct ONVIF_VENCODER_CHANGE
{
    int channel = 0;
    int stream = 0;
    int resolution_code = -1;
    int fps_code = -1;
    int bitrate = -1;     // kbit/s, at least 32
    int profile_byte = -1; // 0 High, 1 Baseline
    int gov = -1;          // 1-255
    int quality_code = 0;  // 7 - Quality, never below 0
    int jpeg = 0;          // secondary stream: 1 MJPEG, 0 H.264
};
// Fills change from ONVIF values; a negative width/height pair, frame rate or
// interval means not given. -1 for a size the settings cannot express or a
// GovLength above 255 (nothing changes).
int get_main_vencoder_change(ONVIF_VENCODER_CHANGE *change, int channel, int stream, int encoding, int width,
                             int height, int frame_rate, int interval, int bitrate, int h264_given, int profile,
                             int gov, float quality);
// Writes the change into a copy of the video page of the live settings and
// submits it (the encoders restart). Returns ModifySetup's result.
int set_main_vencoder(const ONVIF_VENCODER_CHANGE &change);
// Audio encoder: encoding 0 G711 or 2 AAC, sample rate in kHz, bit rate in kbit/s.
int set_main_aencoder(int encoding, int samplerate, int bitrate);
// Audio output level 0-31; -1 above.
int set_main_cur_aoutut_level_by_ch(int channel, int level);
// Audio decoder: switches the audio output on or off (the only field of the
// audio page that belongs to the decoder side).
int set_main_adecoder(int output_on);

// ---- profile table changes (under the table's lock) ----
#include <functional>
#include <vector>
// Copies of the profiles in use, in slot order.
std::vector<ONVIF_PROFILE> onvif_media_profiles_in_use();
// Copy of the profile with token; 0, or -1 when none is in use.
int onvif_media_profile_copy(const char *token, ONVIF_PROFILE *out);
// Runs change on the profile in slot while it is in use; 0, or -1 when the
// slot is free.
int onvif_media_update_profile(int slot, const std::function<void(ONVIF_PROFILE &)> &change);
constexpr int ONVIF_CREATE_FULL = -1;
constexpr int ONVIF_CREATE_EXISTS = -2;
// Creates a profile without configurations in the first free slot: its token
// is token, or without one a token made from name that no profile has yet.
// Returns the slot (the profile through out), ONVIF_CREATE_FULL or ONVIF_CREATE_EXISTS.
int onvif_media_create_profile(const char *name, const char *token, ONVIF_PROFILE *out);
constexpr int ONVIF_DELETE_NONE = -1;
constexpr int ONVIF_DELETE_FIXED = -2;
// Frees a created profile; when it is the stored one, the stored profile is
// cleared. 0, ONVIF_DELETE_NONE or ONVIF_DELETE_FIXED.
int onvif_media_delete_profile(const char *token);
