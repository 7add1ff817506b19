// The callbacks the RTSP server library calls (channel choice, the PSIA query
// check, authentication through the user table, session counts, bit rate and
// audio sample rate) and the ONVIF metadata events on the channels' metadata
// tracks. The callbacks run on the library's threads, several at a time.
#include "evtman.h"
#include "hexdigit.h"
#include "initval.h"
#include "qvp_rtsp.h"
#include "qx_etc.h"
#include "qx_log.h"
#include "rtspman_external.h"
#include "rtspman_internal.h"
#include "services/neighbour_services.h"
#include "sysclock.h"
#include "userman.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <openssl/crypto.h>
#include <string>
#include <utility>
#include <vector>
#include <cstring>
#include <ctime>

namespace
{
// Indexed by an event's state, 0 or 1, to give the text of the State or motion value in a metadata
// document.
const char *const aoValue[] = {"false", "true"};
const char *const aoInputNumber[] = {"0", "1", "2", "3"};

// Atomic so a tap set on one thread is seen whole by RTSPMAN_SendEvent on another thread.
std::atomic<RTSPMAN_EventTap> gEventTap{nullptr};

constexpr const char *NS_TT = "http://www.onvif.org/ver10/schema";
constexpr const char *NS_WSNT = "http://docs.oasis-open.org/wsn/b-2";
constexpr const char *NS_TNS1 = "http://www.onvif.org/ver10/topics";
constexpr const char *DIALECT = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";

// Decodes a query value in place: "%XY" gives one byte, "+" a space; a "%"
// followed by fewer than two characters ends the value; a "%" not followed by
// two hexadecimal digits stays as it is.
void url_decode(char *s)
{
    // Writes over the same buffer it reads: each input sequence gives at most one output byte, so
    // the write position never passes the read position.
    char *o = s;
    for (char *p = s; *p; p++)
    {
        if (*p == '+')
            *o++ = ' ';
        else if (*p == '%')
        {
            // Example: the value "ab%4" decodes to "ab", because the loop ends at the "%" that
            // lacks two characters.
            if (!p[1] || !p[2])
                break;
            int hi = HEX_Value(p[1]), lo = HEX_Value(p[2]);
            // Example: "%G1" stays "%G1", because the "%" is copied and then "G" and "1" are
            // copied by the next iterations.
            if (hi < 0 || lo < 0)
            {
                *o++ = *p;
                continue;
            }
            *o++ = static_cast<char>(hi * 16 + lo);
            // Skips the two hexadecimal digits, so "a%2Fb+c" becomes "a/b c".
            p += 2;
        }
        else
            *o++ = *p;
    }
    *o = '\0';
}

bool ignored_psia_key(const char *key)
{
    // PSIA keys that RTSPMAN_CheckPsiaQuery accepts with any value; any other key except
    // videoCodecType makes the query fail with 451.
    static const char *const keys[] = {
        "videoScanType",       "videoResolutionWidth", "videoResolutionHeight", "videoPositionX",
        "videoPositionY",      "videoQualityControlType", "constantBitrate",    "fixedQuality",
        "vbrUpperCap",         "vbrLowerCap",          "maxFrameRate",          "keyFrameInterval",
        "rotationDegree",      "mirrorEnabled",        "snapShotImageType",
    };
    for (const char *k : keys)
        if (std::strcmp(k, key) == 0)
            return true;
    return false;
}

// Sends a document on every channel with a metadata track that has clients (or
// runs the multicast session) and has been initialised by a key frame.
int send_document(char *doc, int len)
{
    // Uses a try-lock so that an event sent while the library is being restarted is dropped, not
    // held until the restart ends.
    if (!RtspLibraryLock::TryLockShared())
        return 0; // the library is being started or stopped
    int result = 0;
    if (nRTSPInit)
    {
        for (int ch = 0; ch < RTSPMAN_CHANNELS; ch++)
        {
            if (!sRTSPInfo[ch].event_format)
                continue;
            // A channel is used when it has sessions or when it runs the multicast session.
            if (anCurrentRTSPConnection[ch] <= 0 && nRTPSessionStarted != ch)
                continue;
            // Skips a channel that has not yet been described on a key frame of its stream.
            if (RTSPchInitFlag[ch] != 1)
                continue;
            // result keeps only the last send, so a failure on an earlier channel does not show in
            // the return value.
            result = qvp_rtsp_rtp_send(ch, QVP_MEDIA_EVENT, doc, len, 0, 1, 1);
        }
    }
    RtspLibraryLock::UnlockShared();
    return result;
}
} // namespace

// ------------------------------------------------------------------ callbacks
int RTSPMAN_CheckPsiaQuery(char *query)
{
    if (!query)
        return 0;
    // Cuts the query at the first space, so trailing text such as " RTSP/1.0" is never read as
    // part of the last value.
    if (char *sp = std::strchr(query, ' '))
        *sp = '\0';
    char *p = query;
    for (;;)
    {
        // A part with no "=" ends the check with 0. Example: "maxFrameRate=30&x" passes, because
        // "x" is never looked at.
        char *eq = std::strchr(p, '=');
        if (!eq)
            break;
        *eq = '\0';
        const char *key = p;
        char *value = eq + 1;
        char *amp = std::strchr(value, '&');
        if (amp)
            *amp = '\0';
        // Only the value is decoded; the key is compared as written.
        url_decode(value);
        // Example: "videoCodecType=MJPEG" returns 501, "videoCodecType=H.264&keyFrameInterval=30"
        // returns 0, and "videoCodecType=MPEG4" returns 451.
        if (std::strcmp(key, "videoCodecType") == 0)
        {
            if (std::strcmp(value, "MJPEG") == 0)
                return 501;
            if (std::strcmp(value, "H.264") != 0)
                return 451;
        }
        else if (!ignored_psia_key(key))
            return 451;
        if (!amp)
            break;
        p = amp + 1;
    }
    return 0;
}

// Remaps the channel the library chose before it is used. A non-zero result comes only from the
// PSIA check on channels 5 and 6. Channels with no case keep their number.
int RTSPMAN_Callback_url_params(int *ch, const char *query)
{
    if (!ch)
        return 0;
    std::printf("RTSPMAN_Callback_url_params :: ch = %d\n", *ch);
    // Only bit 0 of the audio mode counts. Example: with mode 3, a request on channel 8 goes to
    // channel 4; with mode 2 it goes to channel 1.
    bool audio = gInitVal.AUD_AUDIOMODE & 1;
    switch (*ch)
    {
    case 2:
    case 7:
        *ch = audio ? 2 : 0;
        break;
    case 4:
    case 8:
    case 12:
    case 15:
        *ch = audio ? 4 : 1;
        break;
    case 9:
        *ch = 1;
        break;
    case 13:
    case 16:
        *ch = audio ? 13 : 10;
        break;
    case 14:
    case 17:
        *ch = audio ? 14 : 11;
        break;
    case 5:
    case 6: {
        if (query)
        {
            // The library's text is read-only: the check works on a copy.
            char copy[1024];
            // A query longer than 1,023 bytes is checked only as far as its first 1,023 bytes.
            size_t n = strnlen(query, sizeof copy - 1);
            std::memcpy(copy, query, n);
            copy[n] = '\0';
            int r = RTSPMAN_CheckPsiaQuery(copy);
            if (r != 0)
                return r;
        }
        *ch = *ch == 5 ? 0 : 1;
        break;
    }
    default:
        break;
    }
    return 0;
}

// When RTSP authentication is switched off, every request is accepted, even one without a user or
// password. Otherwise any account known to USERMAN_GetPriority is accepted, whatever its priority.
int RTSPMAN_Callback_authenticate(int, const char *user, const char *pass)
{
    if (gInitVal.NET_USERTSPAUTH == 0)
        return 0;
    if (!user || !pass)
        return 401;
    return USERMAN_GetPriority(user, pass) >= 0 ? 0 : 401;
}

namespace
{
// The accounts as the open RTSP sessions logged in with them: per slot the
// name and a digest of name and password ("" for a free slot).
using Logins = std::array<std::pair<std::string, std::string>, USERMAN_MAX_USER>;
std::mutex gLoginsMu;
// Holds the slots at the same indexes as the user table. It is written only with gLoginsMu held.
Logins gLogins;
// Set only when the hook was added, so a later RTSPMAN_WatchUsers tries again after a failure.
bool gWatching = false;

Logins ReadLogins()
{
    USER_INFO table[USERMAN_MAX_USER];
    USERMAN_GetTable(table);
    Logins out;
    for (int i = 0; i < USERMAN_MAX_USER; ++i)
    {
        const USER_INFO &u = table[i];
        if (!u.used || !u.name[0])
            continue;
        // The digest covers "name:password", so a change of the password alone changes the digest.
        std::string text = std::string(u.name, strnlen(u.name, sizeof u.name)) + ":" +
                           std::string(u.password, strnlen(u.password, sizeof u.password));
        // The digest is freed with free(). A null digest is stored as "?".
        char *digest = maMD5(text.c_str());
        out[i] = {std::string(u.name, strnlen(u.name, sizeof u.name)), digest ? digest : "?"};
        std::free(digest);
        // Clears the plain password text and the copied table before they go out of scope.
        std::fill(text.begin(), text.end(), '\0');
    }
    OPENSSL_cleanse(table, sizeof table);
    return out;
}

// A change of the user table: the sessions of every account that is gone or
// whose password changed end before the change is answered.
void UsersChanged()
{
    std::vector<std::string> gone;
    {
        std::lock_guard lk(gLoginsMu);
        Logins now = ReadLogins();
        for (const auto &[name, digest] : gLogins)
        {
            if (name.empty())
                continue;
            // Searches by name across all slots, so an account that moved to another slot with the
            // same password is not ended.
            auto same = std::find_if(now.begin(), now.end(), [&](const auto &n) { return n.first == name; });
            if (same == now.end() || same->second != digest)
                gone.push_back(name);
        }
        // Replaces the snapshot while the mutex is still held, so two changes arriving together
        // each compare against the state the other left.
        gLogins = now;
    }
    if (gone.empty())
        return;
    // Sessions are ended only after gLoginsMu is released, so the logins mutex is never held while
    // waiting for the library lock.
    RtspSharedGuard lk;
    if (!nRTSPInit)
        return;
    for (const std::string &name : gone)
        if (int n = qvp_rtsp_end_user_sessions(name.c_str()); n > 0)
            LOG_INFO("RTSP: %d session(s) of user \"%s\" ended: the account was deleted or its password changed", n,
                     name.c_str());
}
} // namespace

void RTSPMAN_WatchUsers()
{
    std::lock_guard lk(gLoginsMu);
    // Repeated calls do nothing once the hook is in place.
    if (gWatching)
        return;
    gWatching = USERMAN_AddChangeHook(UsersChanged);
    if (!gWatching)
        LOG_ERR("RTSP sessions cannot follow changes of the user table: no room for the hook");
    // The snapshot is taken even when the hook could not be added.
    gLogins = ReadLogins();
}

// Accepts any request that names a user; the password argument is not read.
int RTSPMAN_Callback_digest_authenticate(int, const char *user, char *)
{
    return user ? 0 : 401;
}

void RTSPMAN_Callback_session_list_changed(const int ch, int n_session, void *)
{
    std::printf("RTSPMAN_Callback_session_list_changed :: ch = %d, n_session = %d\n", ch, n_session);
    // Any value other than -1 is stored as the channel's session count, which send_document reads.
    // A channel number outside 0-17 is ignored.
    if (n_session != -1)
    {
        if (ch >= 0 && ch < RTSPMAN_CHANNELS)
            anCurrentRTSPConnection[ch] = n_session;
        return;
    }
    // For -1, a key frame is forced on the channel's stream, except in system mode 1 or on channel
    // 3. EVTMAN_SendAllRTSP is then called for any channel number.
    if (goSystemMode != 1 && ch >= 0 && ch < RTSPMAN_CHANNELS && ch != 3)
        QX_VIO_ForceI(0, sRTSPInfo[ch].stream);
    EVTMAN_SendAllRTSP();
}

int RTSPMAN_Callback_get_bitrate(const int)
{
    // Returns bits per second whatever the channel. Example: with preference 1 and a bandwidth of
    // 2000, the result is 2,000,000; otherwise the rate of encoder 0 is multiplied by 1,000.
    int bitrate = gInitVal.VID_PREFERENCE == 1 ? gInitVal.VID_BANDWIDTH * 1000 : QX_VIO_GetEncVideoBitRate(0) * 1000;
    std::printf("RTSPMAN_Callback_get_bitrate return %d\n", bitrate);
    return bitrate;
}

// Only logs the request and reports success; no rate is changed.
int RTSPMAN_Callback_set_bitrate(const int, int bitrate)
{
    std::printf("RTSPMAN_Callback_set_bitrate :: new_bitrate = %d\n", bitrate);
    return 0;
}

int rtsp_get_aac_sample_rate(void)
{
    return QX_VIO_Get_Audio_Sample_Rate(0);
}

// The get and set parameter callbacks leave the response alone and report success.
int RTSPMAN_Callback_get_parameter(int, const char *, char *, std::size_t *)
{
    return 0;
}

int RTSPMAN_Callback_set_parameter(int, const char *)
{
    return 0;
}

// ------------------------------------------------------------ metadata events
void RTSPMAN_FormatUtc(long long utc_seconds, char *out, int len)
{
    // Example: 0 gives "1970-01-01T00:00:00.0". The text is cut to fit len bytes.
    time_t t = static_cast<time_t>(utc_seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    std::snprintf(out, static_cast<size_t>(len), "%04d-%02d-%02dT%02d:%02d:%02d.0", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int RTSPMAN_BuildEventDocument(int kind, unsigned index, unsigned state, int onvif_event_index, const char *utc,
                               char *out, int len)
{
    // An index above 3 or a state above 1 gives no document, which keeps the aoInputNumber and
    // aoValue lookups in range.
    if (!out || len <= 0 || index > 3 || state > 1)
        return 0;
    const char *topic = nullptr;
    const char *name = "Source";
    const char *value = "0_VIDEO_SOURCE";
    char form = 'A';
    switch (kind)
    {
    case 0:
        topic = "tns1:Device/Trigger/DigitalInput";
        name = "InputToken";
        value = aoInputNumber[index];
        break;
    case 1:
        topic = "tns1:VideoSource/SignalLoss";
        break;
    case 2:
        // For motion, the ONVIF event index picks the layout: 0 gives the common form, 1 gives
        // form B with VideoSourceToken and every namespace on the root, and any other value gives
        // form C, whose source is fixed and ignores index.
        if (onvif_event_index == 0)
            topic = "tns1:VideoSource/MotionAlarm";
        else if (onvif_event_index == 1)
        {
            topic = "tns1:VideoSource/MotionAlarm";
            name = "VideoSourceToken";
            form = 'B';
        }
        else
        {
            topic = "tns1:VideoAnalytics/tnsaxis:MotionDetection";
            form = 'C';
        }
        break;
    case 3:
        topic = "tns1:VideoSource/RadiometryAlarm";
        break;
    default:
        return 0;
    }
    const char *st = aoValue[state];
    int n;
    if (form == 'B')
        n = std::snprintf(out, static_cast<size_t>(len),
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                          "<tt:MetadataStream xmlns:tt=\"%s\" xmlns:wsnt=\"%s\" xmlns:tns1=\"%s\" >"
                          "<tt:Event><tt:NotificationMessage>"
                          "<wsnt:Topic Dialect=\"%s\">%s</wsnt:Topic>"
                          "<wsnt:Message><tt:Message UtcTime=\"%s\" PropertyOperation=\"Changed\">"
                          "<tt:Source><tt:SimpleItem Name=\"%s\" Value=\"%s\"/></tt:Source>"
                          "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"%s\"/></tt:Data>"
                          "</tt:Message></wsnt:Message>"
                          "</tt:NotificationMessage></tt:Event></tt:MetadataStream>",
                          NS_TT, NS_WSNT, NS_TNS1, DIALECT, topic, utc, name, value, st);
    else if (form == 'C')
        n = std::snprintf(out, static_cast<size_t>(len),
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                          "<tt:MetadataStream xmlns:tt=\"%s\">"
                          "<tt:Event><wsnt:NotificationMessage xmlns:wsnt=\"%s\">"
                          "<wsnt:Topic xmlns:tns1=\"%s\" Dialect=\"%s\">%s</wsnt:Topic>"
                          "<wsnt:Message><tt:Message UtcTime=\"%s\">"
                          "<tt:Source><tt:SimpleItem Name=\"window\" Value=\"0\"/>"
                          "<tt:SimpleItem Name=\"app\" Value=\"motiondetection\"/></tt:Source>"
                          "<tt:Data><tt:SimpleItem Name=\"motion\" Value=\"%s\" /></tt:Data>"
                          "</tt:Message></wsnt:Message>"
                          "</wsnt:NotificationMessage></tt:Event></tt:MetadataStream>",
                          NS_TT, NS_WSNT, NS_TNS1, DIALECT, topic, utc, st);
    else
        n = std::snprintf(out, static_cast<size_t>(len),
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                          "<tt:MetadataStream xmlns:tt=\"%s\">"
                          "<tt:Event><wsnt:NotificationMessage xmlns:wsnt=\"%s\">"
                          "<wsnt:Topic xmlns:tns1=\"%s\" Dialect=\"%s\">%s</wsnt:Topic>"
                          "<wsnt:Message><tt:Message UtcTime=\"%s\" PropertyOperation=\"Changed\">"
                          "<tt:Source><tt:SimpleItem Name=\"%s\" Value=\"%s\"/></tt:Source>"
                          "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"%s\"/></tt:Data>"
                          "</tt:Message></wsnt:Message>"
                          "</wsnt:NotificationMessage></tt:Event></tt:MetadataStream>",
                          NS_TT, NS_WSNT, NS_TNS1, DIALECT, topic, utc, name, value, st);
    // n >= len means the document plus its terminating NUL did not fit, so a cut document is never
    // sent.
    if (n < 0 || n >= len)
        return 0;
    return n;
}

void RTSPMAN_SetEventTap(RTSPMAN_EventTap tap)
{
    gEventTap = tap;
}

int RTSPMAN_SendEvent(int kind, unsigned index, unsigned state)
{
    // The tap sees the kind as the caller passed it, before 10 becomes 3, and sees even calls that
    // send nothing.
    if (RTSPMAN_EventTap tap = gEventTap.load())
        tap(kind, index, state);
    if (kind == 10)
        kind = 3;
    // The event service is told before any check, so it gets the event even when the library is
    // stopped, the RTSP port is 0 or the index is out of range.
    Put_Onvif_EventService(static_cast<unsigned>(kind), static_cast<int>(index), static_cast<int>(state));
    if (!nRTSPInit)
        return 0;
    char utc[40];
    // Turns the clock's time into UTC by subtracting the time-zone difference.
    RTSPMAN_FormatUtc(static_cast<long long>(CLK_Time()) - QX_ETC_RTC_TimezoneDiff(), utc, sizeof utc);
    if (gInitVal.NET_RTSPPORT == 0 || index > 3 || state > 1)
        return 0;
    char doc[4096];
    int len = RTSPMAN_BuildEventDocument(kind, index, state, gInitVal.SYS_ONVIFEVENTINDEX, utc, doc, sizeof doc);
    if (len <= 0)
        return 0;
    return send_document(doc, len);
}

int RTSPMAN_SendObject(const void *text, int len)
{
    // len must leave room for the NUL that is added; at most 4,095 bytes are accepted.
    if (!text || len < 0 || len >= 4096)
        return -1;
    char doc[4096];
    // Copies the text so that send_document gets a writable, NUL-terminated buffer while the
    // caller's text stays unchanged.
    std::memcpy(doc, text, static_cast<size_t>(len));
    doc[len] = '\0';
    return send_document(doc, len);
}
