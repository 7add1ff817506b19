// ONVIF media service: configuration options, stream and snapshot URIs,
// synchronisation points.
#include "onvif/onvif_media.h"
#include "onvif_bridge.h"
#include "onvif_device.h"
#include "onvif_media_service.h"

#include "soapH.h"

#include "QX_VIO_Export.h"
#include "initval.h"
#include "qx_log.h"

#include <cstdio>
#include <string>

namespace
{
const char kNoProfileOpt[] = "The requested profile token ProfileToken does not exist.";
const char kNoConfigOpt[] = "The requested configuration does not exist.";
const char kNoMediaProfile[] = "The media profile does not exist.";

// Video encoder option rows: row 0 serves the primary stream (H.264), row 1
// the secondary one (H.264 or JPEG).
struct VencoderOption
{
    int encoding; // 0 JPEG, 2 H264
    int stream;
    int gov_max;
    int fps_max;
    int bitrate_max;
};
const VencoderOption kVencoderOptions[] = {{2, 0, 30, 30, 10240}, {0, 1, 255, 60, 4096}};

tt__IntRange *range(struct soap *soap, int lo, int hi)
{
    auto *r = soap_new_tt__IntRange(soap);
    r->Min = lo;
    r->Max = hi;
    return r;
}

void resolutions(struct soap *soap, int stream, std::vector<tt__VideoResolution *> &out)
{
    const int32_t *codes = get_main_vencoder_resolution_list(stream);
    for (int i = 0; i < 128 && i < 65 && codes[i] >= 0; ++i)
    {
        auto *r = soap_new_tt__VideoResolution(soap);
        get_main_resoultion_by_resolution_id(&r->Width, &r->Height, codes[i]);
        out.push_back(r);
    }
}

// rows: option rows of the chosen configuration; -1 for every row.
tt__VideoEncoderConfigurationOptions *vencoder_options(struct soap *soap, int only_row)
{
    auto *o = soap_new_tt__VideoEncoderConfigurationOptions(soap);
    o->QualityRange = range(soap, 0, 7);
    int first = only_row >= 0 ? only_row : 0;
    const VencoderOption &h = kVencoderOptions[first];
    auto *h264 = soap_new_tt__H264Options2(soap);
    resolutions(soap, h.stream, h264->ResolutionsAvailable);
    h264->GovLengthRange = range(soap, 1, h.gov_max);
    h264->FrameRateRange = range(soap, 1, h.fps_max);
    h264->EncodingIntervalRange = range(soap, 0, 0);
    h264->H264ProfilesSupported = {tt__H264Profile__High, tt__H264Profile__Baseline};
    h264->BitrateRange = range(soap, 32, h.bitrate_max);
    // The 1.0 element is the base type (a derived type there needs xsi:type,
    // which clients of the 1.0 schema do not expect); the extension carries the bit rates.
    auto *h264_10 = soap_new_tt__H264Options(soap);
    h264_10->ResolutionsAvailable = h264->ResolutionsAvailable;
    h264_10->GovLengthRange = h264->GovLengthRange;
    h264_10->FrameRateRange = h264->FrameRateRange;
    h264_10->EncodingIntervalRange = h264->EncodingIntervalRange;
    h264_10->H264ProfilesSupported = h264->H264ProfilesSupported;
    o->H264 = h264_10;
    o->Extension = soap_new_tt__VideoEncoderOptionsExtension(soap);
    o->Extension->H264 = h264;
    for (int row = first; row < 2; ++row)
    {
        if (only_row >= 0 && row != only_row)
            continue;
        const VencoderOption &j = kVencoderOptions[row];
        if (j.encoding != 0)
            continue;
        auto *jpeg = soap_new_tt__JpegOptions2(soap);
        resolutions(soap, j.stream, jpeg->ResolutionsAvailable);
        jpeg->FrameRateRange = range(soap, 1, j.fps_max);
        jpeg->EncodingIntervalRange = range(soap, 0, 0);
        jpeg->BitrateRange = range(soap, 32, j.bitrate_max);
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
        if (onvif_media_profile_copy(profile_token->c_str(), &p) != 0 ||
            reinterpret_cast<const int8_t *>(&p)[kind + 1] < 0)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoProfile", kNoProfileOpt);
        from_profile = reinterpret_cast<const int8_t *>(&p)[kind + 1];
    }
    if (config_token)
    {
        if (get_main_config_by_token(kind, index, config_token->c_str()))
            return SOAP_OK;
        if (!profile_token)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigOpt);
    }
    *index = from_profile;
    return SOAP_OK;
}

tt__MediaUri *media_uri(struct soap *soap, const std::string &uri, const char *timeout)
{
    auto *m = soap_new_tt__MediaUri(soap);
    m->Uri = uri.substr(0, 127);
    m->InvalidAfterConnect = false;
    m->InvalidAfterReboot = false;
    m->Timeout = timeout;
    return m;
}

const char *host_of(struct soap *soap)
{
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    return ctx && ctx->host ? ctx->host : "";
}
} // namespace

const char *get_main_multicast_ip(char *out32)
{
    uint32_t v = gInitVal.NET_MULTICASTIP_0;
    std::snprintf(out32, 32, "%u.%u.%u.%u", v >> 24 & 255, v >> 16 & 255, v >> 8 & 255, v & 255);
    return out32;
}

int set_main_multicast_ip(const char *text)
{
    LOG_INFO("multicast address %s from a client is not stored", text ? text : "");
    return 0;
}

const char *get_main_rtsp_port(char *out8)
{
    int port = gInitVal.NET_RTSPPORT;
    if (port == 554)
        out8[0] = 0;
    else
        std::snprintf(out8, 8, ":%d", port);
    return out8;
}

const char *get_main_rtsp_http_port(char *out8)
{
    std::snprintf(out8, 8, ":%d", gInitVal.NET_HTTPPORT + 1);
    return out8;
}

int __trt__GetVideoSourceConfigurationOptions(struct soap *soap, _trt__GetVideoSourceConfigurationOptions *req,
                                              _trt__GetVideoSourceConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_VSOURCE, &index))
        return rc;
    const ONVIF_VIDEO_SOURCE *src = get_main_vsource_by_index(0);
    auto *o = soap_new_tt__VideoSourceConfigurationOptions(soap);
    o->BoundsRange = soap_new_tt__IntRectangleRange(soap);
    o->BoundsRange->XRange = range(soap, 0, 0);
    o->BoundsRange->YRange = range(soap, 0, 0);
    o->BoundsRange->WidthRange = range(soap, src->width, src->width);
    o->BoundsRange->HeightRange = range(soap, src->height, src->height);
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
    r.Options = vencoder_options(soap, index);
    return SOAP_OK;
}

int __trt__GetAudioSourceConfigurationOptions(struct soap *soap, _trt__GetAudioSourceConfigurationOptions *req,
                                              _trt__GetAudioSourceConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_ASOURCE, &index))
        return rc;
    r.Options = soap_new_tt__AudioSourceConfigurationOptions(soap);
    r.Options->InputTokensAvailable.push_back("0_AUDIO_SOURCE");
    return SOAP_OK;
}

int __trt__GetAudioOutputConfigurationOptions(struct soap *soap, _trt__GetAudioOutputConfigurationOptions *req,
                                              _trt__GetAudioOutputConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_AOUTPUT, &index))
        return rc;
    r.Options = soap_new_tt__AudioOutputConfigurationOptions(soap);
    r.Options->OutputTokensAvailable.push_back("0_AUDIO_OUTPUT");
    r.Options->OutputLevelRange = range(soap, 0, 31);
    return SOAP_OK;
}

namespace
{
int aac_first_sample_rate()
{
    int rate = QX_VIO_Get_Audio_Sample_Rate(0) / 1000;
    return rate == 8 || rate <= 0 ? 32 : rate;
}
} // namespace

int __trt__GetAudioEncoderConfigurationOptions(struct soap *soap, _trt__GetAudioEncoderConfigurationOptions *req,
                                               _trt__GetAudioEncoderConfigurationOptionsResponse &r)
{
    if (req->ConfigurationToken && !get_main_aencoder_config_by_token(nullptr, req->ConfigurationToken->c_str()))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigOpt);
    r.Options = soap_new_tt__AudioEncoderConfigurationOptions(soap);
    auto *g711 = soap_new_tt__AudioEncoderConfigurationOption(soap);
    g711->Encoding = tt__AudioEncoding__G711;
    g711->BitrateList = soap_new_tt__IntList(soap);
    g711->BitrateList->Items = {64};
    g711->SampleRateList = soap_new_tt__IntList(soap);
    g711->SampleRateList->Items = {8};
    auto *aac = soap_new_tt__AudioEncoderConfigurationOption(soap);
    aac->Encoding = tt__AudioEncoding__AAC;
    aac->BitrateList = soap_new_tt__IntList(soap);
    aac->BitrateList->Items = {64, 128};
    aac->SampleRateList = soap_new_tt__IntList(soap);
    aac->SampleRateList->Items = {aac_first_sample_rate(), 44, 48};
    r.Options->Options = {g711, aac};
    return SOAP_OK;
}

int __trt__GetAudioDecoderConfigurationOptions(struct soap *soap, _trt__GetAudioDecoderConfigurationOptions *req,
                                               _trt__GetAudioDecoderConfigurationOptionsResponse &r)
{
    int index;
    if (int rc = chosen_config(soap, req->ConfigurationToken, req->ProfileToken, ONVIF_KIND_ADECODER, &index))
        return rc;
    auto lists = [soap](std::vector<int> rates, std::vector<int> samples) {
        auto *o = soap_new_tt__G711DecOptions(soap);
        o->Bitrate = soap_new_tt__IntList(soap);
        o->Bitrate->Items = std::move(rates);
        o->SampleRateRange = soap_new_tt__IntList(soap);
        o->SampleRateRange->Items = std::move(samples);
        return o;
    };
    // One options element holds both decoders (the response has room for one).
    auto *o = soap_new_tt__AudioDecoderConfigurationOptions(soap);
    o->G711DecOptions = lists({64}, {8});
    auto *aac = lists({64, 128}, {32});
    o->AACDecOptions = soap_new_tt__AACDecOptions(soap);
    o->AACDecOptions->Bitrate = aac->Bitrate;
    o->AACDecOptions->SampleRateRange = aac->SampleRateRange;
    r.Options = o;
    return SOAP_OK;
}

const char *const ONVIF_METADATA_FILTER[2] = {
    "<wsnt:TopicExpression Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\"/>",
    "<wsnt:MessageContent Dialect=\"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter\"/>"};

int __trt__GetMetadataConfigurationOptions(struct soap *soap, _trt__GetMetadataConfigurationOptions *req,
                                           _trt__GetMetadataConfigurationOptionsResponse &r)
{
    if (req->ProfileToken)
    {
        ONVIF_PROFILE p;
        if (onvif_media_profile_copy(req->ProfileToken->c_str(), &p) != 0)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig",
                                            "The requested profile token does not exist.");
        if (p.metadata_config_index < 0)
            return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig", kNoConfigOpt);
    }
    r.Options = soap_new_tt__MetadataConfigurationOptions(soap);
    r.Options->PTZStatusFilterOptions = soap_new_tt__PTZStatusFilterOptions(soap);
    r.Options->PTZStatusFilterOptions->PanTiltStatusSupported = false;
    r.Options->PTZStatusFilterOptions->ZoomStatusSupported = false;
    r.Options->__any = soap_strdup(soap, (std::string(ONVIF_METADATA_FILTER[0]) + ONVIF_METADATA_FILTER[1]).c_str());
    return SOAP_OK;
}

int __trt__GetGuaranteedNumberOfVideoEncoderInstances(struct soap *soap,
                                                      _trt__GetGuaranteedNumberOfVideoEncoderInstances *req,
                                                      _trt__GetGuaranteedNumberOfVideoEncoderInstancesResponse &r)
{
    if (!get_main_vsource_config_by_token(nullptr, req->ConfigurationToken.c_str()))
        return onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:NoConfig",
                                        "The requested configuration indicated with ConfigurationToken does not exist.");
    const int g = 1;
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
        c = get_main_vencoder_config_by_index(0);
    }
    bool http = false;
    if (req->StreamSetup)
    {
        static const char *const protocols[] = {"UDP ", "TCP", "RTSP", "HTTP"};
        int proto = req->StreamSetup->Transport ? req->StreamSetup->Transport->Protocol : 0;
        LOG_INFO("%s %s", req->StreamSetup->Stream == tt__StreamType__RTP_Unicast ? "RTP Unicast" : "RTP Multicast",
                 proto >= 0 && proto < 4 ? protocols[proto] : "?");
        http = proto == tt__TransportProtocol__HTTP;
    }
    char port[8];
    std::string uri = std::string(http ? "http://" : "rtsp://") + host_of(soap) +
                      (http ? get_main_rtsp_http_port(port) : get_main_rtsp_port(port)) +
                      (c->stream == 0 ? "/Primary" : "/Secondary");
    // The stream's own channel with audio.
    int mode = get_main_audio_mode();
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
    if (!c)
        return onvif_fault_receiver_error(soap, "ter:Action", "ter:IncompleteConfiguration",
                                          "The media profile does not have a video encoder configuration.");
    char port[8];
    char uri[160];
    std::snprintf(uri, sizeof uri, "http://%s%s/capture/ch%d.jpg", host_of(soap), get_main_http_port(port),
                  c->channel + 1);
    r.MediaUri = media_uri(soap, uri, "PT0.01S");
    LOG_INFO("snapshot uri %s", uri);
    return SOAP_OK;
}
