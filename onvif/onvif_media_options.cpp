// ONVIF media service: configuration options, stream and snapshot URIs,
// synchronisation points.
#include "onvif/onvif_media.h"
#include "onvif_bridge.h"
#include "onvif_device.h"
#include "onvif_media_service.h"

#include "soapH.h"

#include "initval.h"
#include "qx_log.h"
#include "resolution.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace
{
// These fault texts are shared by several handlers below.
const char kNoProfileOpt[] = "The requested profile token ProfileToken does not exist.";
const char kNoConfigOpt[] = "The requested configuration does not exist.";
const char kNoMediaProfile[] = "The media profile does not exist.";

tt__IntRange *range(struct soap *soap, const int32_t (&r)[2])
{
    // The array holds the minimum first and the maximum second.
    auto *out = soap_new_tt__IntRange(soap);
    out->Min = r[0];
    out->Max = r[1];
    return out;
}

// The number of entries of a list of the media model: up to the first
// negative one and at most max of them.
int count_entries(const int32_t *list, int max)
{
    // A null list gives 0. For example, {3, 5, -1, ...} gives 2, and a list with no negative entry
    // gives max.
    int n = 0;
    while (list && n < max && list[n] >= 0)
        ++n;
    return n;
}

std::vector<int> entries(const int32_t *list, int max)
{
    // The count is taken first so the copy never reads past the end marker or past max.
    return list ? std::vector<int>(list, list + count_entries(list, max)) : std::vector<int>();
}

// The option rows a configuration lists (those its table has), or every row
// when no configuration is chosen.
std::vector<int> option_rows_of(int kind, int config_index, int row_count)
{
    std::vector<int> rows;
    // An index of -1, or any index with no configuration, selects every row from 0 to row_count-1.
    const ONVIF_MEDIA_CONFIG *c = get_main_config_by_index(kind, config_index);
    if (!c)
    {
        for (int i = 0; i < row_count; ++i)
            rows.push_back(i);
        return rows;
    }
    // Listed rows at or beyond row_count are dropped. For example, {2, 5, -1} with a row_count of
    // 4 gives {2}.
    for (int row : entries(c->option_rows, ONVIF_OPTION_ROWS))
        if (row < row_count)
            rows.push_back(row);
    return rows;
}

tt__IntList *int_list(struct soap *soap, const int32_t *values, int max)
{
    auto *l = soap_new_tt__IntList(soap);
    l->Items = entries(values, max);
    return l;
}

void resolutions(struct soap *soap, const int32_t *codes, std::vector<tt__VideoResolution *> &out)
{
    // The list is bounded by the smaller of the two slot counts. Each code is turned into a width
    // and height.
    for (int code : entries(codes, std::min(ONVIF_MEDIA_LIST_MAX, RESOLUTION_LIST_SLOTS)))
    {
        auto *r = soap_new_tt__VideoResolution(soap);
        get_main_resoultion_by_resolution_id(&r->Width, &r->Height, code);
        out.push_back(r);
    }
}

// One answer for the listed video encoder option rows: quality and H.264 from
// the first row, JPEG from the first JPEG row.
tt__VideoEncoderConfigurationOptions *vencoder_options(struct soap *soap, const std::vector<int> &rows)
{
    auto *o = soap_new_tt__VideoEncoderConfigurationOptions(soap);
    const ONVIF_VIDEO_ENCODER_OPTION *h =
        get_main_vencoder_config_option_by_index(rows.empty() ? 0 : rows.front());
    o->QualityRange = range(soap, h->quality_range);
    auto *h264 = soap_new_tt__H264Options2(soap);
    resolutions(soap, h->resolutions, h264->ResolutionsAvailable);
    h264->GovLengthRange = range(soap, h->gov_length_range);
    h264->FrameRateRange = range(soap, h->frame_rate_range);
    h264->EncodingIntervalRange = range(soap, h->encoding_interval_range);
    for (int profile : entries(h->h264_profiles, 4))
        h264->H264ProfilesSupported.push_back(static_cast<tt__H264Profile>(profile));
    h264->BitrateRange = range(soap, h->bitrate_range);
    // The 1.0 element is the base type (a derived type there needs xsi:type,
    // which clients of the 1.0 schema do not expect); the extension carries the bit rates.
    auto *h264_10 = soap_new_tt__H264Options(soap);
    // The 1.0 element points at the same range objects and resolution entries as the extension's
    // element, so both serialise identical values.
    h264_10->ResolutionsAvailable = h264->ResolutionsAvailable;
    h264_10->GovLengthRange = h264->GovLengthRange;
    h264_10->FrameRateRange = h264->FrameRateRange;
    h264_10->EncodingIntervalRange = h264->EncodingIntervalRange;
    h264_10->H264ProfilesSupported = h264->H264ProfilesSupported;
    o->H264 = h264_10;
    o->Extension = soap_new_tt__VideoEncoderOptionsExtension(soap);
    o->Extension->H264 = h264;
    // Only the first JPEG row is used. Without one, both JPEG fields stay absent.
    for (int row : rows)
    {
        const ONVIF_VIDEO_ENCODER_OPTION *j = get_main_vencoder_config_option_by_index(row);
        if (j->encoding != tt__VideoEncoding__JPEG)
            continue;
        auto *jpeg = soap_new_tt__JpegOptions2(soap);
        resolutions(soap, j->resolutions, jpeg->ResolutionsAvailable);
        jpeg->FrameRateRange = range(soap, j->frame_rate_range);
        jpeg->EncodingIntervalRange = range(soap, j->encoding_interval_range);
        jpeg->BitrateRange = range(soap, j->bitrate_range);
        auto *jpeg_10 = soap_new_tt__JpegOptions(soap);
        jpeg_10->ResolutionsAvailable = jpeg->ResolutionsAvailable;
        jpeg_10->FrameRateRange = jpeg->FrameRateRange;
        jpeg_10->EncodingIntervalRange = jpeg->EncodingIntervalRange;
        o->JPEG = jpeg_10;
        o->Extension->JPEG = jpeg;
        break;
    }
    return o;
}

// The configuration an options request names: by ConfigurationToken, else the
// profile's configuration of kind, else every row (-1). Returns 0 or a fault.
int chosen_config(struct soap *soap, const std::string *config_token, const std::string *profile_token, int kind,
                  int *index)
{
    *index = -1;
    int from_profile = -1;
    if (profile_token)
    {
        ONVIF_PROFILE p;
        // The profile's signed byte at offset kind+1 is read as its configuration index for that
        // kind. A missing profile, or a negative index, gives NoProfile.
        if (onvif_media_profile_copy(profile_token->c_str(), &p) != 0 ||
            reinterpret_cast<const int8_t *>(&p)[kind + 1] < 0)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoProfileOpt);
        from_profile = reinterpret_cast<const int8_t *>(&p)[kind + 1];
    }
    if (config_token)
    {
        // A token that is found sets the index through the lookup and wins over the profile.
        if (get_main_config_by_token(kind, index, config_token->c_str()))
            return SOAP_OK;
        // An unknown token with no profile is a fault. With a profile, the profile's index is used
        // instead.
        if (!profile_token)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigOpt);
    }
    *index = from_profile;
    // With neither token, this stays -1, which option_rows_of treats as every row.
    return SOAP_OK;
}

tt__MediaUri *media_uri(struct soap *soap, const std::string &uri, const char *timeout)
{
    auto *m = soap_new_tt__MediaUri(soap);
    // Longer URIs are cut to 127 characters.
    m->Uri = uri.substr(0, 127);
    m->InvalidAfterConnect = false;
    m->InvalidAfterReboot = false;
    m->Timeout = timeout;
    return m;
}

const char *host_of(struct soap *soap)
{
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    // With no request context or host, the URI is built with an empty host.
    return ctx && ctx->host ? ctx->host : "";
}
} // namespace

int get_media_count(const int32_t *list)
{
    // Counts entries of a media list up to its first negative one, capped at ONVIF_MEDIA_LIST_MAX.
    return count_entries(list, ONVIF_MEDIA_LIST_MAX);
}

const char *get_main_multicast_ip(char *out32)
{
    uint32_t v = gInitVal.NET_MULTICASTIP_0;
    std::snprintf(out32, 32, "%u.%u.%u.%u", v >> 24 & 255, v >> 16 & 255, v >> 8 & 255, v & 255);
    return out32;
}

int set_main_multicast_ip(const char *text)
{
    // Only logs. The 0 return is given whatever the text.
    LOG_INFO("multicast address %s from a client is not stored", text ? text : "");
    return 0;
}

const char *get_main_rtsp_port(char *out8)
{
    int port = gInitVal.NET_RTSPPORT;
    // The default port 554 is left out of the URI, so an empty string is returned. For example,
    // port 8554 gives ":8554".
    if (port == 554)
        out8[0] = 0;
    else
        std::snprintf(out8, 8, ":%d", port);
    return out8;
}

const char *get_main_rtsp_http_port(char *out8)
{
    // The RTSP-over-HTTP port is one above the web port. For example, 80 gives ":81".
    std::snprintf(out8, 8, ":%d", gInitVal.NET_HTTPPORT + 1);
    return out8;
}

int __trt__GetVideoSourceConfigurationOptions(struct soap *soap, _trt__GetVideoSourceConfigurationOptions *req,
                                              _trt__GetVideoSourceConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_VSOURCE, &index))
        return rc;
    std::vector<int> rows = option_rows_of(ONVIF_KIND_VSOURCE, index, get_main_vsource_config_option_number());
    // The answer holds one options element: the first listed row's.
    const ONVIF_VIDEO_SOURCE_OPTION *row = get_main_vsource_config_option_by_index(rows.empty() ? 0 : rows.front());
    auto *o = soap_new_tt__VideoSourceConfigurationOptions(soap);
    o->BoundsRange = soap_new_tt__IntRectangleRange(soap);
    o->BoundsRange->XRange = range(soap, row->x_range);
    o->BoundsRange->YRange = range(soap, row->y_range);
    o->BoundsRange->WidthRange = range(soap, row->width_range);
    o->BoundsRange->HeightRange = range(soap, row->height_range);
    // Up to 8 source indices are read. Indices with no source are skipped.
    for (int source : entries(row->source_list, 8))
        if (const ONVIF_VIDEO_SOURCE *src = get_main_vsource_by_index(source))
            o->VideoSourceTokensAvailable.push_back(src->token);
    r.Options = o;
    return SOAP_OK;
}

int __trt__GetVideoEncoderConfigurationOptions(struct soap *soap, _trt__GetVideoEncoderConfigurationOptions *req,
                                               _trt__GetVideoEncoderConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_VENCODER, &index))
        return rc;
    // Rows come from the chosen configuration, or every row, and are folded into one answer.
    r.Options = vencoder_options(
        soap, option_rows_of(ONVIF_KIND_VENCODER, index, get_main_vencoder_config_option_number()));
    return SOAP_OK;
}

int __trt__GetAudioSourceConfigurationOptions(struct soap *soap, _trt__GetAudioSourceConfigurationOptions *req,
                                              _trt__GetAudioSourceConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_ASOURCE, &index))
        return rc;
    r.Options = soap_new_tt__AudioSourceConfigurationOptions(soap);
    // Tokens from every row are collected, up to 5 per row. A source listed in two rows appears
    // twice.
    for (int row : option_rows_of(ONVIF_KIND_ASOURCE, index, get_main_asource_config_option_number()))
        for (int source : entries(get_main_asource_config_option_by_index(row)->source_list, 5))
            if (const ONVIF_AUDIO_SOURCE *src = get_main_asource_by_index(source))
                r.Options->InputTokensAvailable.push_back(src->token);
    return SOAP_OK;
}

int __trt__GetAudioOutputConfigurationOptions(struct soap *soap, _trt__GetAudioOutputConfigurationOptions *req,
                                              _trt__GetAudioOutputConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_AOUTPUT, &index))
        return rc;
    std::vector<int> rows = option_rows_of(ONVIF_KIND_AOUTPUT, index, get_main_aoutput_config_option_number());
    // Only the first listed row is used, or row 0 when no row is listed.
    const ONVIF_AUDIO_OUTPUT_OPTION *row = get_main_aoutput_config_option_by_index(rows.empty() ? 0 : rows.front());
    r.Options = soap_new_tt__AudioOutputConfigurationOptions(soap);
    for (int output : entries(row->output_list, 5))
        if (const ONVIF_AUDIO_OUTPUT *out = get_main_aoutput_by_index(output))
            r.Options->OutputTokensAvailable.push_back(out->token);
    r.Options->OutputLevelRange = range(soap, row->output_level_range);
    return SOAP_OK;
}

int __trt__GetAudioEncoderConfigurationOptions(struct soap *soap, _trt__GetAudioEncoderConfigurationOptions *req,
                                               _trt__GetAudioEncoderConfigurationOptionsResponse &r)
{
    int index = -1;
    // Only ConfigurationToken is checked here. The profile is not consulted, and without a token
    // every row is listed.
    if (req->ConfigurationToken && !get_main_aencoder_config_by_token(&index, req->ConfigurationToken->c_str()))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigOpt);
    r.Options = soap_new_tt__AudioEncoderConfigurationOptions(soap);
    for (int row : option_rows_of(ONVIF_KIND_AENCODER, index, get_main_aencoder_config_option_number()))
    {
        // This runs before each row is read.
        check_media_audio_cur_sampling_rate();
        const ONVIF_AUDIO_CODEC_OPTION *codec = get_main_aencoder_config_option_by_index(row);
        auto *o = soap_new_tt__AudioEncoderConfigurationOption(soap);
        // The stored encoding number is cast straight to the ONVIF enum.
        o->Encoding = static_cast<tt__AudioEncoding>(codec->encoding);
        o->BitrateList = int_list(soap, codec->bitrates, 4);
        o->SampleRateList = int_list(soap, codec->samplerates, 5);
        r.Options->Options.push_back(o);
    }
    return SOAP_OK;
}

int __trt__GetAudioDecoderConfigurationOptions(struct soap *soap, _trt__GetAudioDecoderConfigurationOptions *req,
                                               _trt__GetAudioDecoderConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_ADECODER, &index))
        return rc;
    // One options element holds every listed decoder (the response has room
    // for one): the G711 row as G711DecOptions, the AAC row as AACDecOptions.
    auto *o = soap_new_tt__AudioDecoderConfigurationOptions(soap);
    for (int row : option_rows_of(ONVIF_KIND_ADECODER, index, get_main_adecoder_config_option_number()))
    {
        const ONVIF_AUDIO_CODEC_OPTION *codec = get_main_adecoder_config_option_by_index(row);
        // Only the first AAC row and the first G711 row are kept. Later rows of either kind, and
        // rows of other encodings, are ignored.
        if (codec->encoding == tt__AudioEncoding__AAC && !o->AACDecOptions)
        {
            o->AACDecOptions = soap_new_tt__AACDecOptions(soap);
            o->AACDecOptions->Bitrate = int_list(soap, codec->bitrates, 4);
            o->AACDecOptions->SampleRateRange = int_list(soap, codec->samplerates, 5);
        }
        else if (codec->encoding == tt__AudioEncoding__G711 && !o->G711DecOptions)
        {
            o->G711DecOptions = soap_new_tt__G711DecOptions(soap);
            o->G711DecOptions->Bitrate = int_list(soap, codec->bitrates, 4);
            o->G711DecOptions->SampleRateRange = int_list(soap, codec->samplerates, 5);
        }
    }
    r.Options = o;
    return SOAP_OK;
}

// Both filter elements are concatenated into the options' raw XML.
const char *const ONVIF_METADATA_FILTER[2] = {
    "<wsnt:TopicExpression Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\"/>",
    "<wsnt:MessageContent Dialect=\"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter\"/>"};

int __trt__GetMetadataConfigurationOptions(struct soap *soap, _trt__GetMetadataConfigurationOptions *req,
                                           _trt__GetMetadataConfigurationOptionsResponse &r)
{
    if (req->ProfileToken)
    {
        ONVIF_PROFILE p;
        // A missing profile is answered with NoConfig, not NoProfile.
        if (onvif_media_profile_copy(req->ProfileToken->c_str(), &p) != 0)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig",
                                            "The requested profile token does not exist.");
        // A profile without a metadata configuration is refused. Without a profile token, the
        // options are always returned.
        if (p.metadata_config_index < 0)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigOpt);
    }
    r.Options = soap_new_tt__MetadataConfigurationOptions(soap);
    r.Options->PTZStatusFilterOptions = soap_new_tt__PTZStatusFilterOptions(soap);
    // The PTZ status filters are reported as unsupported.
    r.Options->PTZStatusFilterOptions->PanTiltStatusSupported = false;
    r.Options->PTZStatusFilterOptions->ZoomStatusSupported = false;
    r.Options->__any = soap_strdup(soap, (std::string(ONVIF_METADATA_FILTER[0]) + ONVIF_METADATA_FILTER[1]).c_str());
    return SOAP_OK;
}

int __trt__GetGuaranteedNumberOfVideoEncoderInstances(struct soap *soap,
                                                      _trt__GetGuaranteedNumberOfVideoEncoderInstances *req,
                                                      _trt__GetGuaranteedNumberOfVideoEncoderInstancesResponse &r)
{
    const ONVIF_VIDEO_SOURCE_CONFIG *c = get_main_vsource_config_by_token(nullptr, req->ConfigurationToken.c_str());
    if (!c)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig",
                                        "The requested configuration indicated with ConfigurationToken does not exist.");
    // H.264 gets twice the guaranteed count and JPEG gets the count itself. The total equals the
    // H.264 figure. For example, g=2 gives a total of 4, JPEG 2 and H.264 4.
    const int g = c->guaranteed_instances;
    r.TotalNumber = 2 * g;
    r.JPEG = soap_new_int(soap);
    *r.JPEG = g;
    r.H264 = soap_new_int(soap);
    *r.H264 = 2 * g;
    return SOAP_OK;
}

int __trt__SetSynchronizationPoint(struct soap *soap, _trt__SetSynchronizationPoint *req,
                                   _trt__SetSynchronizationPointResponse &)
{
    ONVIF_PROFILE p;
    if (onvif_media_profile_copy(req->ProfileToken.c_str(), &p) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoMediaProfile);
    // A profile without a video encoder configuration succeeds without forcing a frame.
    if (const ONVIF_MEDIA_CONFIG *c = get_main_vencoder_config_by_index(p.vencoder_config_index))
        set_main_force_i_frame(c->channel, c->stream);
    return SOAP_OK;
}

int __trt__GetStreamUri(struct soap *soap, _trt__GetStreamUri *req, _trt__GetStreamUriResponse &r)
{
    LOG_INFO("GetStreamUri %s", req->ProfileToken.c_str());
    ONVIF_PROFILE p;
    if (onvif_media_profile_copy(req->ProfileToken.c_str(), &p) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoMediaProfile);
    const ONVIF_MEDIA_CONFIG *c = get_main_vencoder_config_by_index(p.vencoder_config_index);
    if (!c)
    {
        LOG_INFO("vencoder config index %d", p.vencoder_config_index);
        // An encoder index that matches nothing falls back to configuration 0.
        c = get_main_vencoder_config_by_index(0);
    }
    bool http = false;
    if (req->StreamSetup)
    {
        // Names are looked up by the enum value. Values outside 0..3 log "?", and an absent
        // transport counts as 0.
        static const char *const protocols[] = {"UDP ", "TCP", "RTSP", "HTTP"};
        int proto = req->StreamSetup->Transport ? req->StreamSetup->Transport->Protocol : 0;
        LOG_INFO("%s %s", req->StreamSetup->Stream == tt__StreamType__RTP_Unicast ? "RTP Unicast" : "RTP Multicast",
                 proto >= 0 && proto < 4 ? protocols[proto] : "?");
        // Only HTTP changes the scheme and the port. Every other protocol gets an RTSP URI.
        http = proto == tt__TransportProtocol__HTTP;
    }
    char port[8];
    std::string uri = std::string(http ? "http://" : "rtsp://") + host_of(soap) +
                      (http ? get_main_rtsp_http_port(port) : get_main_rtsp_port(port)) +
                      (c->stream == 0 ? "/Primary" : "/Secondary");
    // The stream's own channel with audio.
    int mode = get_main_audio_mode();
    // "+audio" is appended only when the profile has an audio encoder and the audio mode is 1 or
    // 3.
    if (p.aencoder_config_index >= 0 && (mode == 1 || mode == 3))
        uri += "+audio";
    r.MediaUri = media_uri(soap, uri, "PT15S");
    LOG_INFO("stream uri %s", r.MediaUri->Uri.c_str());
    return SOAP_OK;
}

int __trt__GetSnapshotUri(struct soap *soap, _trt__GetSnapshotUri *req, _trt__GetSnapshotUriResponse &r)
{
    ONVIF_PROFILE p;
    if (onvif_media_profile_copy(req->ProfileToken.c_str(), &p) != 0)
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoMediaProfile);
    const ONVIF_MEDIA_CONFIG *c = get_main_vencoder_config_by_index(p.vencoder_config_index);
    // Unlike GetStreamUri, there is no fallback to configuration 0: the request is refused.
    if (!c)
        return onvif_fault_receiver_error(soap, "ter:Action", "ter:IncompleteConfiguration",
                                          "The media profile does not have a video encoder configuration.");
    char port[8];
    char uri[160];
    // Channels are numbered from 1 in the path, so channel 0 gives ch1.jpg. The 160-byte buffer
    // cuts longer text, and media_uri then keeps at most 127 characters.
    std::snprintf(uri, sizeof uri, "http://%s%s/capture/ch%d.jpg", host_of(soap), get_main_http_port(port),
                  c->channel + 1);
    r.MediaUri = media_uri(soap, uri, "PT0.01S");
    LOG_INFO("snapshot uri %s", uri);
    return SOAP_OK;
}
