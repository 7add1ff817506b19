// ONVIF media service: profiles and their configurations, configuration
// options, stream and snapshot URIs, built from the media model and the live
// settings.
#include "onvif/onvif_media.h"
#include "onvif_bridge.h"
#include "onvif_device.h"
#include "onvif_media_service.h"
#include "onvif_ptz.h"

#include "soapH.h"

#include "qx_log.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace
{
const char kNoProfile[] = "The requested profile token ProfileToken does not exist.";
const char kNoConfigSet[] = "The configuration does not exist.";
const char kNotPossible[] = "The configuration parameters are not possible to set.";

// Guards g_aoutput_name, which aoutput_config reads and __trt__SetAudioOutputConfiguration writes.
// Request threads can do both at the same time.
std::mutex g_aoutput_lock;
// The audio output name is held only in memory. Every audio output configuration reports it in
// place of its row token. The setter refuses names longer than 127 characters, so snprintf always
// fits the name and its terminator in these 128 bytes. The setter overwrites this only with a
// non-empty name; otherwise it keeps the initial text.
char g_aoutput_name[128] = "audio_output";

// ---- encoder changes: answered first, applied by one worker -------------------------------------
// The applier restarts the encoders, which takes seconds: the request thread
// answers at once and the change is applied here, in order, to the settings as
// they are when its turn comes (so earlier queued changes are kept).
constexpr size_t kMaxPendingChanges = 8;
// Guards g_changes and g_change_worker. The condition variable is signalled after each push and
// after each pop.
std::mutex g_change_lock;
std::condition_variable g_change_cv;
// Changes that are accepted but not yet finished. The front entry stays here while
// set_main_vencoder applies it. So both the size limit and onvif_media_pending_changes count the
// change in progress. Example: one change running and two waiting gives a size of 3.
std::deque<ONVIF_VENCODER_CHANGE> g_changes;
// Set when the worker thread is started and never cleared. This keeps the process to a single
// worker, which is what applies the changes one at a time in queue order.
bool g_change_worker = false;

// Returns false without queuing when kMaxPendingChanges (8) entries are already held, counting the
// one being applied. The caller turns that into a fault. Otherwise it appends the change and, on
// the first call only, starts the detached worker. Both steps happen under g_change_lock, so two
// requests cannot both start a worker.
bool queue_vencoder_change(const ONVIF_VENCODER_CHANGE &c)
{
    std::lock_guard lk(g_change_lock);
    if (g_changes.size() >= kMaxPendingChanges)
        return false;
    g_changes.push_back(c);
    if (!g_change_worker)
    {
        g_change_worker = true;
        // The worker loops forever and is never joined. It takes a copy of the front entry under
        // the lock, then releases the lock for the slow set_main_vencoder call. While that runs,
        // request threads can still queue changes and read the pending count.
        std::thread([] {
            for (;;)
            {
                ONVIF_VENCODER_CHANGE c;
                {
                    std::unique_lock lk(g_change_lock);
                    // The predicate form makes spurious wakeups harmless. It also catches a change
                    // pushed before the worker first reaches the wait, because the queue is
                    // already non-empty then.
                    g_change_cv.wait(lk, [] { return !g_changes.empty(); });
                    // The entry is copied rather than referenced, so later push_back calls cannot
                    // affect the value being applied.
                    c = g_changes.front();
                }
                // Runs without the lock. The change takes effect on the settings as they are now,
                // after all earlier queued changes were applied in turn.
                set_main_vencoder(c);
                std::lock_guard lk(g_change_lock);
                // The entry is popped only after it has been applied. Otherwise the pending count
                // and the size limit would miss the change still in progress.
                g_changes.pop_front();
                g_change_cv.notify_all();
            }
        }).detach();
    }
    // Wakes the worker, which may be waiting for a non-empty queue. The lock is still held, so the
    // worker sees the push as soon as it reacquires it.
    g_change_cv.notify_all();
    return true;
}

// Copies v into memory owned by the soap context, which frees it with the rest of the response. If
// soap_malloc fails, the copy is skipped and null is returned, which leaves the optional field
// absent.
template <class T> T *dup(struct soap *soap, T v)
{
    T *p = static_cast<T *>(soap_malloc(soap, sizeof(T)));
    if (p)
        *p = v;
    return p;
}

// A null result means no profile has that token. When slot is given, it receives the profile's
// position for the later update call.
const ONVIF_PROFILE *profile_of(const std::string &token, int *slot = nullptr)
{
    return get_main_profile_by_token(slot, token.c_str());
}

// Treats the profile record as raw bytes. The index for a configuration kind is the signed byte at
// offset kind + 1, so kind 0 reads byte 1. A negative value means the profile has no configuration
// of that kind, which is how profile() and compatible() test it.
int8_t profile_index(const ONVIF_PROFILE &p, int kind)
{
    return reinterpret_cast<const int8_t *>(&p)[kind + 1];
}

// Writes the same byte that profile_index reads. remove_config stores -1 here to detach a kind.
void set_profile_index(ONVIF_PROFILE &p, int kind, int8_t v)
{
    reinterpret_cast<int8_t *>(&p)[kind + 1] = v;
}

// The multicast part of an encoder or metadata configuration: the multicast
// base address of the settings and the configuration's port, TTL 1, no autostart.
tt__MulticastConfiguration *get_multicast_conf(struct soap *soap, int port)
{
    // All encoder, audio encoder and metadata configurations share the one multicast address from
    // the settings. Any of the three setters can change it. Only the port differs per
    // configuration row.
    auto *m = soap_new_tt__MulticastConfiguration(soap);
    m->Address = soap_new_tt__IPAddress(soap);
    m->Address->Type = tt__IPType__IPv4;
    m->Address->IPv4Address = soap_new_std__string(soap);
    // Scratch buffer for get_main_multicast_ip. The result is copied into the soap-owned string on
    // the next line, before the buffer goes out of scope.
    char ip[32];
    *m->Address->IPv4Address = get_main_multicast_ip(ip);
    m->Port = port;
    m->TTL = 1;
    m->AutoStart = false;
    return m;
}

// Shared identity fields for every configuration builder. Both Name and token come from the row
// token, and UseCount is looked up by kind and index. Builders may overwrite Name afterwards, as
// aoutput_config does.
template <class T> void entity(T *e, const ONVIF_MEDIA_CONFIG &row, int kind, int index)
{
    e->Name = row.token;
    e->token = row.token;
    e->UseCount = get_main_usecount(kind, index);
}

// Builds one video source configuration. The source token always comes from the first video source
// and is empty if there is none. The bounds are the current input resolution, not a stored per-row
// rectangle.
tt__VideoSourceConfiguration *vsource_config(struct soap *soap, int index)
{
    const ONVIF_MEDIA_CONFIG *row = get_main_vsource_config_by_index(index);
    auto *c = soap_new_tt__VideoSourceConfiguration(soap);
    entity(c, *row, ONVIF_KIND_VSOURCE, index);
    const ONVIF_VIDEO_SOURCE *src = get_main_vsource_by_index(0);
    c->SourceToken = src ? src->token : "";
    ONVIF_INT_RECTANGLE area;
    get_main_cur_vinput_resolution_by_index(&area);
    c->Bounds = soap_new_tt__IntRectangle(soap);
    c->Bounds->x = area.x;
    c->Bounds->y = area.y;
    c->Bounds->width = area.width;
    c->Bounds->height = area.height;
    return c;
}

// Reads the live encoder settings for the row's channel and stream. The result therefore shows
// values already applied by the change worker, not changes still waiting in the queue.
tt__VideoEncoderConfiguration *vencoder_config(struct soap *soap, int index)
{
    const ONVIF_MEDIA_CONFIG *row = get_main_vencoder_config_by_index(index);
    auto *c = soap_new_tt__VideoEncoderConfiguration(soap);
    entity(c, *row, ONVIF_KIND_VENCODER, index);
    int ch = row->channel, st = row->stream;
    // The settings' codec number is cast straight to tt__VideoEncoding, so both use the same
    // numbering.
    c->Encoding = static_cast<tt__VideoEncoding>(get_main_cur_vencoder_codec_type_by_ch_id(ch, st));
    // The H264 block is added only for H264 encoding, and its profile number is cast the same way
    // as the codec.
    if (c->Encoding == tt__VideoEncoding__H264)
    {
        c->H264 = soap_new_tt__H264Configuration(soap);
        c->H264->GovLength = get_main_cur_i_interval_by_ch_id(ch, st);
        c->H264->H264Profile = static_cast<tt__H264Profile>(get_main_cur_profile_by_ch_id(ch, st));
    }
    c->Resolution = soap_new_tt__VideoResolution(soap);
    get_main_cur_resolution_by_ch_id(ch, st, &c->Resolution->Width, &c->Resolution->Height);
    float q = 0;
    // q starts at 0, so Quality is 0 if the call leaves it untouched.
    get_main_qualiy_by_ch_id(ch, st, &q);
    c->Quality = q;
    c->RateControl = soap_new_tt__VideoRateControl(soap);
    get_main_cur_rate_control_by_ch_id(ch, st, &c->RateControl->FrameRateLimit, &c->RateControl->EncodingInterval,
                                       &c->RateControl->BitrateLimit);
    c->Multicast = get_multicast_conf(soap, row->multicast_port);
    // "PT60S" is an xs:duration of 60 seconds. The same value is used for the audio encoder and
    // metadata configurations.
    c->SessionTimeout = "PT60S";
    return c;
}

tt__AudioSourceConfiguration *asource_config(struct soap *soap, int index)
{
    const ONVIF_MEDIA_CONFIG *row = get_main_asource_config_by_index(index);
    auto *c = soap_new_tt__AudioSourceConfiguration(soap);
    entity(c, *row, ONVIF_KIND_ASOURCE, index);
    // The same fixed token that __trt__GetAudioSources reports. __trt__SetAudioSourceConfiguration
    // also accepts only this token or an empty one.
    c->SourceToken = "0_AUDIO_SOURCE";
    return c;
}

tt__AudioEncoderConfiguration *aencoder_config(struct soap *soap, int index)
{
    const ONVIF_MEDIA_CONFIG *row = get_main_aencoder_config_by_index(index);
    auto *c = soap_new_tt__AudioEncoderConfiguration(soap);
    entity(c, *row, ONVIF_KIND_AENCODER, index);
    // The audio codec number from the settings is cast directly to tt__AudioEncoding.
    c->Encoding = static_cast<tt__AudioEncoding>(get_main_cur_aencoder_codec_type_by_ch());
    c->Bitrate = get_main_cur_aencoder_bitrate_by_ch();
    c->SampleRate = get_main_cur_aencoder_samplerate_by_ch();
    c->Multicast = get_multicast_conf(soap, row->multicast_port);
    c->SessionTimeout = "PT60S";
    return c;
}

// Name is first set from the row token by entity, then replaced by the shared in-memory name, read
// under its lock. Every audio output configuration therefore reports the same name.
tt__AudioOutputConfiguration *aoutput_config(struct soap *soap, int index)
{
    const ONVIF_MEDIA_CONFIG *row = get_main_aoutput_config_by_index(index);
    auto *c = soap_new_tt__AudioOutputConfiguration(soap);
    entity(c, *row, ONVIF_KIND_AOUTPUT, index);
    {
        std::lock_guard lk(g_aoutput_lock);
        c->Name = g_aoutput_name;
    }
    // Matches the single output from __trt__GetAudioOutputs. __trt__SetAudioOutputConfiguration
    // refuses any other output token.
    c->OutputToken = "0_AUDIO_OUTPUT";
    c->OutputLevel = get_main_cur_aoutut_level_by_ch();
    return c;
}

// Only the identity fields are filled. The decoder has no further settings here.
tt__AudioDecoderConfiguration *adecoder_config(struct soap *soap, int index)
{
    const ONVIF_MEDIA_CONFIG *row = get_main_adecoder_config_by_index(index);
    auto *c = soap_new_tt__AudioDecoderConfiguration(soap);
    entity(c, *row, ONVIF_KIND_ADECODER, index);
    return c;
}

tt__MetadataConfiguration *metadata_config(struct soap *soap, int index)
{
    const ONVIF_MEDIA_CONFIG *row = get_main_metadata_config_by_index(index);
    auto *c = soap_new_tt__MetadataConfiguration(soap);
    entity(c, *row, ONVIF_KIND_METADATA, index);
    c->Events = soap_new_tt__EventSubscription(soap);
    c->Events->Filter = soap_new_wsnt__FilterType(soap);
    // Each filter string is copied into soap-owned memory with soap_strdup, so the response does
    // not point at the static list.
    for (const char *f : ONVIF_METADATA_FILTER)
        c->Events->Filter->__any.push_back(soap_strdup(soap, f));
    c->Multicast = get_multicast_conf(soap, row->multicast_port);
    c->SessionTimeout = "PT60S";
    return c;
}

// Builds the full response profile from a stored profile record. Each configuration is built from
// live settings only when that kind's index is non-negative. Audio output and decoder go into
// Extension, which is created only when at least one of them is present.
tt__Profile *profile(struct soap *soap, const ONVIF_PROFILE &p)
{
    auto *r = soap_new_tt__Profile(soap);
    // strnlen is bounded by the array size, so a name or token that fills its array without a
    // terminator still stops at the array end.
    r->Name = std::string(p.name, strnlen(p.name, sizeof p.name));
    r->token = std::string(p.token, strnlen(p.token, sizeof p.token));
    // fixed is reported true only when the stored byte is exactly 1.
    r->fixed = dup(soap, p.fixed == 1);
    if (p.vsource_config_index >= 0)
        r->VideoSourceConfiguration = vsource_config(soap, p.vsource_config_index);
    if (p.vencoder_config_index >= 0)
        r->VideoEncoderConfiguration = vencoder_config(soap, p.vencoder_config_index);
    if (p.asource_config_index >= 0)
        r->AudioSourceConfiguration = asource_config(soap, p.asource_config_index);
    if (p.aencoder_config_index >= 0)
        r->AudioEncoderConfiguration = aencoder_config(soap, p.aencoder_config_index);
    if (p.ptz_config_index >= 0)
        r->PTZConfiguration = _Get_PTZConfiguration(soap, p.ptz_config_index);
    if (p.metadata_config_index >= 0)
        r->MetadataConfiguration = metadata_config(soap, p.metadata_config_index);
    if (p.aoutput_config_index >= 0 || p.adecoder_config_index >= 0)
    {
        r->Extension = soap_new_tt__ProfileExtension(soap);
        if (p.aoutput_config_index >= 0)
            r->Extension->AudioOutputConfiguration = aoutput_config(soap, p.aoutput_config_index);
        if (p.adecoder_config_index >= 0)
            r->Extension->AudioDecoderConfiguration = adecoder_config(soap, p.adecoder_config_index);
    }
    return r;
}

// Adds configuration token of kind to a profile and stores the profile.
int add_config(struct soap *soap, const std::string &profile_token, const std::string &token, int kind,
               const char *reason)
{
    // This first lookup only finds the slot and proves the profile exists.
    // onvif_media_update_profile checks the slot again and can still fail, for example if the
    // profile was deleted in between.
    int slot = -1;
    if (!profile_of(profile_token, &slot))
        return onvif_fault_sender_error(soap, "ter:InvalidArgs", "ter:NoProfile", kNoProfile);
    int index = -1;
    // PTZ tokens are resolved through the PTZ index lookup; all other kinds go through
    // get_main_config_by_token. A failed lookup forces index to -1 even if the call wrote to it.
    if (kind == ONVIF_KIND_PTZ)
        index = get_main_ptz_config_index(token.c_str());
    else if (kind == ONVIF_KIND_METADATA)
    {
        // A token that names no metadata configuration is refused like the others.
        if (!get_main_config_by_token(kind, &index, token.c_str()))
            index = -1;
    }
    else if (!get_main_config_by_token(kind, &index, token.c_str()))
        index = -1;
    // An unknown configuration token gives InvalidArgs/NoConfig with the per-kind text the macro
    // passes in.
    if (index < 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgs", "ter:NoConfig", reason);
    // Filled inside the update callback, so the record is saved after onvif_media_update_profile
    // returns, exactly as it was right after the change.
    ONVIF_PROFILE copy;
    if (onvif_media_update_profile(slot, [&](ONVIF_PROFILE &p) {
            // Adding a kind the profile already has replaces it rather than faulting. Example: a
            // profile holding encoder index 0 that gets a token at index 1 logs "0 replaced by 1"
            // and then stores 1.
            if (profile_index(p, kind) >= 0)
                LOG_INFO("profile %.63s: configuration kind %d %d replaced by %d", p.token, kind,
                         profile_index(p, kind), index);
            set_profile_index(p, kind, static_cast<int8_t>(index));
            copy = p;
        }) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgs", "ter:NoProfile", kNoProfile);
    // Persisted only after the update succeeded.
    save_main_profile(&copy);
    return SOAP_OK;
}

int remove_config(struct soap *soap, const std::string &profile_token, int kind, const char *reason)
{
    int slot = -1;
    // An unknown profile faults before anything changes.
    if (!profile_of(profile_token, &slot))
        return onvif_fault_sender_error(soap, "ter:InvalidArgs", "ter:NoProfile", kNoProfile);
    bool had = false;
    ONVIF_PROFILE copy;
    if (onvif_media_update_profile(slot, [&](ONVIF_PROFILE &p) {
            // The byte is set to -1 whether or not a configuration was present. In the empty case
            // this changes nothing, and the profile is not saved.
            had = profile_index(p, kind) >= 0;
            set_profile_index(p, kind, -1);
            copy = p;
        }) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgs", "ter:NoProfile", kNoProfile);
    // Removing a kind the profile does not hold gives InvalidArgVal/NoConfig with the per-kind
    // text.
    if (!had)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", reason);
    save_main_profile(&copy);
    return SOAP_OK;
}

// One configuration by token, or a NoConfig fault.
template <class T, class B>
int get_config(struct soap *soap, const std::string &token, int kind, const char *reason, T *&out, B build)
{
    int index = -1;
    // The token is resolved to a row index of that kind, and the builder turns the index into the
    // response object.
    if (!get_main_config_by_token(kind, &index, token.c_str()))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", reason);
    out = build(soap, index);
    return SOAP_OK;
}

// Builds one configuration per row index, from 0 to the current count minus 1. With no rows, out
// stays empty.
template <class T, class B> void all_configs(struct soap *soap, int kind, std::vector<T *> &out, B build)
{
    for (int i = 0; i < get_main_config_number(kind); ++i)
        out.push_back(build(soap, i));
}

template <class T, class B>
int compatible(struct soap *soap, const std::string &token, int kind, std::vector<T *> &out, B build)
{
    // Looked up by token without a slot; only the stored indexes are read.
    const ONVIF_PROFILE *p = profile_of(token);
    if (!p)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoProfile);
    // If the profile already holds a configuration of this kind, only that one is returned.
    // Otherwise every configuration of the kind is returned. Example: a profile with encoder index
    // 1 gets just configuration 1 back.
    int index = profile_index(*p, kind);
    if (index >= 0)
        out.push_back(build(soap, index));
    else
        all_configs(soap, kind, out, build);
    return SOAP_OK;
}

// True only when the multicast block, its address and its IPv4 text are all present and the type
// is IPv4. Callers then hand the text to set_main_multicast_ip.
bool ipv4_text(const tt__MulticastConfiguration *m)
{
    return m && m->Address && m->Address->Type == tt__IPType__IPv4 && m->Address->IPv4Address;
}
} // namespace

// Includes the change currently being applied, because the worker pops an entry only after
// applying it.
int onvif_media_pending_changes()
{
    std::lock_guard lk(g_change_lock);
    return static_cast<int>(g_changes.size());
}

// ---- sources ------------------------------------------------------------------------------------

int __trt__GetVideoSources(struct soap *soap, _trt__GetVideoSources *, _trt__GetVideoSourcesResponse &r)
{
    // One entry per configured video source, with its frame rate and size taken directly from the
    // source record.
    for (int i = 0; i < get_main_vsource_number(); ++i)
    {
        const ONVIF_VIDEO_SOURCE *s = get_main_vsource_by_index(i);
        auto *v = soap_new_tt__VideoSource(soap);
        v->token = s->token;
        v->Framerate = s->frame_rate;
        v->Resolution = soap_new_tt__VideoResolution(soap);
        v->Resolution->Width = s->width;
        v->Resolution->Height = s->height;
        r.VideoSources.push_back(v);
    }
    return SOAP_OK;
}

int __trt__GetAudioSources(struct soap *soap, _trt__GetAudioSources *, _trt__GetAudioSourcesResponse &r)
{
    // A single fixed two-channel source, not read from the settings.
    auto *a = soap_new_tt__AudioSource(soap);
    a->token = "0_AUDIO_SOURCE";
    a->Channels = 2;
    r.AudioSources.push_back(a);
    return SOAP_OK;
}

int __trt__GetAudioOutputs(struct soap *soap, _trt__GetAudioOutputs *, _trt__GetAudioOutputsResponse &r)
{
    // A single fixed output, not read from the settings.
    auto *a = soap_new_tt__AudioOutput(soap);
    a->token = "0_AUDIO_OUTPUT";
    r.AudioOutputs.push_back(a);
    return SOAP_OK;
}

// ---- profiles -----------------------------------------------------------------------------------

int __trt__GetProfiles(struct soap *soap, _trt__GetProfiles *, _trt__GetProfilesResponse &r)
{
    // Only the profiles that onvif_media_profiles_in_use returns are listed, each built with the
    // current live settings.
    for (const ONVIF_PROFILE &p : onvif_media_profiles_in_use())
        r.Profiles.push_back(profile(soap, p));
    return SOAP_OK;
}

int __trt__GetProfile(struct soap *soap, _trt__GetProfile *req, _trt__GetProfileResponse &r)
{
    ONVIF_PROFILE p;
    // The profile is built from a copy, so the record cannot change while the response is
    // assembled. A nonzero result means the token is unknown.
    if (onvif_media_profile_copy(req->ProfileToken.c_str(), &p) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoProfile);
    r.Profile = profile(soap, p);
    return SOAP_OK;
}

int __trt__CreateProfile(struct soap *soap, _trt__CreateProfile *req, _trt__CreateProfileResponse &r)
{
    const std::string &name = req->Name;
    const std::string *token = req->Token;
    // The name, and a token if one is given, must be shorter than ONVIF_TOKEN_LEN. A token that is
    // present but empty is refused with the same fault.
    if (name.size() >= ONVIF_TOKEN_LEN || (token && token->size() >= ONVIF_TOKEN_LEN) || (token && token->empty()))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigModify",
                                        "The profile name or token is longer than 63 characters.");
    ONVIF_PROFILE created;
    // When no token is given, nullptr is passed on.
    int rc = onvif_media_create_profile(name.c_str(), token ? token->c_str() : nullptr, &created);
    // A full profile table is a receiver fault (MaxNVTProfiles). A duplicate token is a sender
    // fault (ProfileExists).
    if (rc == ONVIF_CREATE_FULL)
    {
        LOG_WARN("index is over %d", ONVIF_MAX_PROFILES);
        return onvif_fault_receiver_error(soap, "ter:Action", "ter:MaxNVTProfiles",
                                          "The maximum number of supported profiles has been reached.");
    }
    if (rc == ONVIF_CREATE_EXISTS)
    {
        LOG_WARN("%s is with the token ProfileToken already exists.", token ? token->c_str() : name.c_str());
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ProfileExists",
                                        "A profile with the token ProfileToken already exists.");
    }
    // The response is built from the record the create call filled in.
    r.Profile = profile(soap, created);
    return SOAP_OK;
}

int __trt__DeleteProfile(struct soap *soap, _trt__DeleteProfile *req, _trt__DeleteProfileResponse &)
{
    // ONVIF_DELETE_NONE maps to NoProfile and ONVIF_DELETE_FIXED to DeletionOfFixedProfile. Every
    // other return code is answered as success.
    int rc = onvif_media_delete_profile(req->ProfileToken.c_str());
    if (rc == ONVIF_DELETE_NONE)
        return onvif_fault_sender_error(soap, "ter:InvalidArgs", "ter:NoProfile", kNoProfile);
    if (rc == ONVIF_DELETE_FIXED)
        return onvif_fault_sender_error(soap, "ter:Action", "ter:DeletionOfFixedProfile",
                                        "The fixed Profile cannot be deleted.");
    return SOAP_OK;
}

// Generates one __trt__Add handler per configuration kind. Each forwards the profile token, the
// configuration token, its kind and its fault text to add_config.
#define ADD_CONFIG(Op, kind, reason)                                                                            \
    int __trt__Add##Op(struct soap *soap, _trt__Add##Op *req, _trt__Add##Op##Response &)                        \
    {                                                                                                           \
        return add_config(soap, req->ProfileToken, req->ConfigurationToken, kind, reason);                     \
    }
ADD_CONFIG(VideoSourceConfiguration, ONVIF_KIND_VSOURCE,
           "The VideoSourceConfiguration indicated by the ConfigurationToken does not exist.")
ADD_CONFIG(VideoEncoderConfiguration, ONVIF_KIND_VENCODER,
           "The VideoEncoderConfiguration indicated by the ConfigurationToken does not exist.")
ADD_CONFIG(AudioSourceConfiguration, ONVIF_KIND_ASOURCE,
           "The AudioSourceConfiguration indicated by the ConfigurationToken does not exist.")
ADD_CONFIG(AudioEncoderConfiguration, ONVIF_KIND_AENCODER,
           "The AudioEncoderConfiguration indicated by the ConfigurationToken does not exist.")
ADD_CONFIG(AudioOutputConfiguration, ONVIF_KIND_AOUTPUT,
           "The AudioOutputConfiguration indicated by the ConfigurationToken does not exist.")
ADD_CONFIG(AudioDecoderConfiguration, ONVIF_KIND_ADECODER,
           "The AudioDecoderConfiguration indicated by the ConfigurationToken does not exist.")
ADD_CONFIG(PTZConfiguration, ONVIF_KIND_PTZ,
           "The PTZConfiguration indicated by the ConfigurationToken does not exist.")
ADD_CONFIG(MetadataConfiguration, ONVIF_KIND_METADATA,
           "The MetadataConfiguration indicated by the ConfigurationToken does not exist.")
#undef ADD_CONFIG

#define REMOVE_CONFIG(Op, kind, reason)                                                                         \
    int __trt__Remove##Op(struct soap *soap, _trt__Remove##Op *req, _trt__Remove##Op##Response &)               \
    {                                                                                                           \
        return remove_config(soap, req->ProfileToken, kind, reason);                                           \
    }
REMOVE_CONFIG(VideoEncoderConfiguration, ONVIF_KIND_VENCODER,
              "There exists no video encoder configuration in the media profile.")
REMOVE_CONFIG(VideoSourceConfiguration, ONVIF_KIND_VSOURCE,
              "There exists no video source configuration in the media profile.")
REMOVE_CONFIG(AudioEncoderConfiguration, ONVIF_KIND_AENCODER,
              "There exists no audio encoder configuration in the media profile.")
REMOVE_CONFIG(AudioSourceConfiguration, ONVIF_KIND_ASOURCE,
              "There exists no audio soource configuration in the media profile.")
REMOVE_CONFIG(PTZConfiguration, ONVIF_KIND_PTZ, "There exists no ptz configuration in the media profile.")
REMOVE_CONFIG(MetadataConfiguration, ONVIF_KIND_METADATA, "There exists no meta configuration in the media profile.")
REMOVE_CONFIG(AudioOutputConfiguration, ONVIF_KIND_AOUTPUT,
              "There exists no audio output configuration in the media profile.")
REMOVE_CONFIG(AudioDecoderConfiguration, ONVIF_KIND_ADECODER,
              "There exists no audio decoder configuration in the media profile.")
#undef REMOVE_CONFIG

// ---- listing configurations ---------------------------------------------------------------------

#define LIST_CONFIGS(Op, field, kind, build)                                                                   \
    int __trt__Get##Op##s(struct soap *soap, _trt__Get##Op##s *, _trt__Get##Op##sResponse &r)                   \
    {                                                                                                           \
        all_configs(soap, kind, r.field, build);                                                                \
        return SOAP_OK;                                                                                         \
    }
LIST_CONFIGS(VideoSourceConfiguration, Configurations, ONVIF_KIND_VSOURCE, vsource_config)
LIST_CONFIGS(VideoEncoderConfiguration, Configurations, ONVIF_KIND_VENCODER, vencoder_config)
LIST_CONFIGS(AudioSourceConfiguration, Configurations, ONVIF_KIND_ASOURCE, asource_config)
LIST_CONFIGS(AudioEncoderConfiguration, Configurations, ONVIF_KIND_AENCODER, aencoder_config)
LIST_CONFIGS(MetadataConfiguration, Configurations, ONVIF_KIND_METADATA, metadata_config)
LIST_CONFIGS(AudioOutputConfiguration, Configurations, ONVIF_KIND_AOUTPUT, aoutput_config)
LIST_CONFIGS(AudioDecoderConfiguration, Configurations, ONVIF_KIND_ADECODER, adecoder_config)
#undef LIST_CONFIGS

#define GET_CONFIG(Op, kind, build, reason)                                                                     \
    int __trt__Get##Op(struct soap *soap, _trt__Get##Op *req, _trt__Get##Op##Response &r)                       \
    {                                                                                                           \
        return get_config(soap, req->ConfigurationToken, kind, reason, r.Configuration, build);                \
    }
GET_CONFIG(VideoSourceConfiguration, ONVIF_KIND_VSOURCE, vsource_config, "VideoSourceToken does not exist.")
GET_CONFIG(VideoEncoderConfiguration, ONVIF_KIND_VENCODER, vencoder_config,
           "The requested configuration indicated with ConfigurationToken does not exist.")
GET_CONFIG(AudioSourceConfiguration, ONVIF_KIND_ASOURCE, asource_config,
           "The requested audiosource indicated with AudioSourceToken does not exist.")
GET_CONFIG(AudioEncoderConfiguration, ONVIF_KIND_AENCODER, aencoder_config, "The configuration does not exist.")
GET_CONFIG(MetadataConfiguration, ONVIF_KIND_METADATA, metadata_config,
           "The requested configuration indicated with ConfigurationToken does not exist.")
GET_CONFIG(AudioOutputConfiguration, ONVIF_KIND_AOUTPUT, aoutput_config, "The configuration does not exist.")
GET_CONFIG(AudioDecoderConfiguration, ONVIF_KIND_ADECODER, adecoder_config, "The configuration does not exist.")
#undef GET_CONFIG

#define COMPATIBLE(Op, kind, build)                                                                             \
    int __trt__GetCompatible##Op##s(struct soap *soap, _trt__GetCompatible##Op##s *req,                         \
                                    _trt__GetCompatible##Op##sResponse &r)                                      \
    {                                                                                                           \
        return compatible(soap, req->ProfileToken, kind, r.Configurations, build);                             \
    }
COMPATIBLE(VideoEncoderConfiguration, ONVIF_KIND_VENCODER, vencoder_config)
COMPATIBLE(VideoSourceConfiguration, ONVIF_KIND_VSOURCE, vsource_config)
COMPATIBLE(AudioEncoderConfiguration, ONVIF_KIND_AENCODER, aencoder_config)
COMPATIBLE(AudioSourceConfiguration, ONVIF_KIND_ASOURCE, asource_config)
COMPATIBLE(AudioOutputConfiguration, ONVIF_KIND_AOUTPUT, aoutput_config)
COMPATIBLE(AudioDecoderConfiguration, ONVIF_KIND_ADECODER, adecoder_config)
#undef COMPATIBLE

int __trt__GetCompatibleMetadataConfigurations(struct soap *soap, _trt__GetCompatibleMetadataConfigurations *,
                                               _trt__GetCompatibleMetadataConfigurationsResponse &r)
{
    // Unlike the macro-generated handlers, this ignores the profile token and always returns every
    // metadata configuration, even for an unknown profile.
    all_configs(soap, ONVIF_KIND_METADATA, r.Configurations, metadata_config);
    return SOAP_OK;
}

// ---- video analytics: not offered -----------------------------------------------------------------

int __trt__AddVideoAnalyticsConfiguration(struct soap *soap, _trt__AddVideoAnalyticsConfiguration *,
                                          _trt__AddVideoAnalyticsConfigurationResponse &)
{
    // Add and Remove return a receiver fault, while the Get and Set analytics handlers below
    // return a sender fault.
    return onvif_fault_receiver_error(soap, "ter:ActionNotSupported", "ter:VideoAnalyticsNotSupported",
                                      "VideoAnalytics is not supported.");
}
int __trt__RemoveVideoAnalyticsConfiguration(struct soap *soap, _trt__RemoveVideoAnalyticsConfiguration *,
                                             _trt__RemoveVideoAnalyticsConfigurationResponse &)
{
    return onvif_fault_receiver_error(soap, "ter:ActionNotSupported", "ter:VideoAnalyticsNotSupported",
                                      "VideoAnalytics is not supported.");
}
int __trt__GetVideoAnalyticsConfigurations(struct soap *soap, _trt__GetVideoAnalyticsConfigurations *,
                                           _trt__GetVideoAnalyticsConfigurationsResponse &)
{
    return onvif_fault_sender_error(soap, "ter:ActionNotSupported", "ter:VideoAnalyticsNotSupported",
                                    "Device does not support video analytics.");
}
namespace
{
// The shared sender fault for the analytics calls that follow it.
int analytics_not_supported(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:ActionNotSupported", "ter:VideoAnalyticsNotSupported",
                                    "The device does not support video analytics.");
}
} // namespace
int __trt__SetVideoAnalyticsConfiguration(struct soap *soap, _trt__SetVideoAnalyticsConfiguration *,
                                          _trt__SetVideoAnalyticsConfigurationResponse &)
{
    return analytics_not_supported(soap);
}
int __trt__GetVideoAnalyticsConfiguration(struct soap *soap, _trt__GetVideoAnalyticsConfiguration *,
                                          _trt__GetVideoAnalyticsConfigurationResponse &)
{
    return analytics_not_supported(soap);
}
int __trt__GetCompatibleVideoAnalyticsConfigurations(struct soap *soap,
                                                     _trt__GetCompatibleVideoAnalyticsConfigurations *,
                                                     _trt__GetCompatibleVideoAnalyticsConfigurationsResponse &)
{
    return analytics_not_supported(soap);
}

// ---- changing configurations --------------------------------------------------------------------

int __trt__SetVideoSourceConfiguration(struct soap *soap, _trt__SetVideoSourceConfiguration *req,
                                       _trt__SetVideoSourceConfigurationResponse &)
{
    const tt__VideoSourceConfiguration *c = req->Configuration;
    // Odd bounds are refused. Example: x = 1 or width = 641 gives ConfigModify, while 0, 0, 640,
    // 480 passes. With no Bounds, this check is skipped.
    if (c && c->Bounds &&
        (c->Bounds->x % 2 || c->Bounds->y % 2 || c->Bounds->width % 2 || c->Bounds->height % 2))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigModify", kNotPossible);
    // A missing configuration, an unknown token or the absence of any video source all end in
    // NoConfig.
    const ONVIF_VIDEO_SOURCE_CONFIG *row = c ? get_main_vsource_config_by_token(nullptr, c->token.c_str()) : nullptr;
    const ONVIF_VIDEO_SOURCE *src = get_main_vsource_by_index(0);
    if (!row || !src)
    {
        LOG_WARN("%s is not found vsorce profiles", c ? c->token.c_str() : "");
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigSet);
    }
    // Only the stored row and the first source's id and frame rate are passed on. The requested
    // bounds are checked above but not applied.
    set_main_vsource(row, src->id, src->frame_rate);
    return SOAP_OK;
}

int __trt__SetVideoEncoderConfiguration(struct soap *soap, _trt__SetVideoEncoderConfiguration *req,
                                        _trt__SetVideoEncoderConfigurationResponse &)
{
    const tt__VideoEncoderConfiguration *c = req->Configuration;
    // A request without a configuration faults before anything is logged.
    if (!c)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigSet);
    if (c->Resolution)
        LOG_INFO("SetVideoEncoderConfiguration %s %dx%d", c->token.c_str(), c->Resolution->Width,
                 c->Resolution->Height);
    else
        LOG_INFO("SetVideoEncoderConfiguration %s", c->token.c_str());
    const ONVIF_MEDIA_CONFIG *row = get_main_vencoder_config_by_token(nullptr, c->token.c_str());
    if (!row)
    {
        LOG_WARN("%s is not found vencoder profiles", c->token.c_str());
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigSet);
    }
    // The multicast address is stored at once, before get_main_vencoder_change runs and outside
    // the change queue.
    if (ipv4_text(c->Multicast))
        set_main_multicast_ip(c->Multicast->Address->IPv4Address->c_str());
    ONVIF_VENCODER_CHANGE change;
    const tt__VideoRateControl *rc = c->RateControl;
    // Missing resolution or rate control fields are passed as -1. A missing H264 block passes
    // false with profile 0 and GOV length 0. A nonzero return from the conversion gives
    // ConfigModify, and nothing is queued.
    if (get_main_vencoder_change(&change, row->channel, row->stream, c->Encoding,
                                 c->Resolution ? c->Resolution->Width : -1, c->Resolution ? c->Resolution->Height : -1,
                                 rc ? rc->FrameRateLimit : -1, rc ? rc->EncodingInterval : -1,
                                 rc ? rc->BitrateLimit : -1, c->H264 != nullptr,
                                 c->H264 ? c->H264->H264Profile : 0, c->H264 ? c->H264->GovLength : 0,
                                 c->Quality) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigModify", kNotPossible);
    // A full queue gives a receiver fault, so the client can retry once the worker drains it.
    if (!queue_vencoder_change(change))
        return onvif_fault_receiver_error(soap, "ter:Action", "ter:ConfigModify",
                                          "Too many encoder changes are waiting; try again later.");
    // Success means the change was accepted and queued, not applied. vencoder_config reads the
    // live settings, so it shows the old values until the worker reaches this change.
    return SOAP_OK;
}

int __trt__SetAudioSourceConfiguration(struct soap *soap, _trt__SetAudioSourceConfiguration *req,
                                       _trt__SetAudioSourceConfigurationResponse &)
{
    const tt__AudioSourceConfiguration *c = req->Configuration;
    // The configuration and its source token are only validated, and nothing is stored. An empty
    // SourceToken is accepted like "0_AUDIO_SOURCE".
    if (!c || !get_main_asource_config_by_token(nullptr, c->token.c_str()) ||
        (!c->SourceToken.empty() && c->SourceToken != "0_AUDIO_SOURCE"))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigSet);
    return SOAP_OK;
}

int __trt__SetAudioEncoderConfiguration(struct soap *soap, _trt__SetAudioEncoderConfiguration *req,
                                        _trt__SetAudioEncoderConfigurationResponse &)
{
    const tt__AudioEncoderConfiguration *c = req->Configuration;
    if (!c || !get_main_aencoder_config_by_token(nullptr, c->token.c_str()))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigSet);
    // Only these bitrates are allowed.
    bool rate_ok = c->Bitrate == 0 || c->Bitrate == 64 || c->Bitrate == 128 || c->Bitrate == 192;
    // The codec must match its sample rate. G711 needs 8 and AAC needs 32; any other pairing, such
    // as AAC at 8, gives ConfigModify.
    bool codec_ok = (c->Encoding == tt__AudioEncoding__G711 && c->SampleRate == 8) ||
                    (c->Encoding == tt__AudioEncoding__AAC && c->SampleRate == 32);
    if (!rate_ok || !codec_ok)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigModify", kNotPossible);
    // The encoder is updated before the multicast address. Both happen only after every check
    // above has passed.
    set_main_aencoder(c->Encoding, c->SampleRate, c->Bitrate);
    if (ipv4_text(c->Multicast))
        set_main_multicast_ip(c->Multicast->Address->IPv4Address->c_str());
    return SOAP_OK;
}

int __trt__SetMetadataConfiguration(struct soap *soap, _trt__SetMetadataConfiguration *req,
                                    _trt__SetMetadataConfigurationResponse &)
{
    const tt__MetadataConfiguration *c = req->Configuration;
    // A session timeout containing "nvalid" is refused. Example: "PTInvalid" faults. No other
    // field is checked.
    if (c && c->SessionTimeout.find("nvalid") != std::string::npos)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigModify", kNotPossible);
    // Only the multicast address is stored. A null configuration is answered as success.
    if (c && ipv4_text(c->Multicast))
        set_main_multicast_ip(c->Multicast->Address->IPv4Address->c_str());
    return SOAP_OK;
}

int __trt__SetAudioOutputConfiguration(struct soap *soap, _trt__SetAudioOutputConfiguration *req,
                                       _trt__SetAudioOutputConfigurationResponse &)
{
    const tt__AudioOutputConfiguration *c = req->Configuration;
    // The token must name an audio output configuration, and the output token must be the fixed
    // "0_AUDIO_OUTPUT".
    if (!c || !get_main_aoutput_config_by_token(nullptr, c->token.c_str()) ||
        c->OutputToken != "0_AUDIO_OUTPUT")
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigSet);
    // A name of up to 127 characters fits the 128-byte name buffer with its terminator.
    if (c->Name.size() > 127)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigModify", kNotPossible);
    // The level is set on channel 0 first. If it fails, the stored name is left unchanged.
    if (set_main_cur_aoutut_level_by_ch(0, c->OutputLevel) < 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:ConfigModify", kNotPossible);
    // An empty name keeps the previously stored one.
    if (!c->Name.empty())
    {
        std::lock_guard lk(g_aoutput_lock);
        std::snprintf(g_aoutput_name, sizeof g_aoutput_name, "%s", c->Name.c_str());
    }
    return SOAP_OK;
}

int __trt__SetAudioDecoderConfiguration(struct soap *soap, _trt__SetAudioDecoderConfiguration *req,
                                        _trt__SetAudioDecoderConfigurationResponse &)
{
    const tt__AudioDecoderConfiguration *c = req->Configuration;
    // The token must name a known audio decoder configuration.
    if (!c || !get_main_adecoder_config_by_token(nullptr, c->token.c_str()))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigSet);
    // A decoder configuration in a profile means the audio output is wanted.
    set_main_adecoder(1);
    return SOAP_OK;
}
