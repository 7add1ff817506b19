// ModifySetup pages 1-4: system, video, audio and network.
#include "apply_internal.h"

#include "model_property.h"
#include "neighbour_services.h"
#include "qx_log.h"

#include <cstdio>
#include <string>

namespace apply
{
namespace
{
// Indexes 0-82 are accepted.
constexpr uint32_t kTimezoneCount = 83;

// The time-zone table has 83 rows; a larger index would be read past its end by
// the clock code.
Check timezone_index()
{
    return [](const Val &v) { return v.u < kTimezoneCount; };
}

void video_config_change(int which, int id, int param)
{
    // Sends an encoder parameter change straight to the video interface. The callers pass which 2
    // for frame rate, 3 for I-interval and 5 for scaling, and id for the stream.
    call("QX_VIO_Config_Change", {which, 0, id, param},
         [=] { return QX_VIO_Config_Change(which, 0, id, param); });
}

bool composite_input(uint16_t format)
{
    return format == 256 || format == 257;
}

void composite_bcs(int index, int value)
{
    call("QX_VIO_CompositeSetBCS", {0, index, value},
         [=] { return QX_VIO_CompositeSetBCS(0, index, value); });
}

// Accepted by check_model_resolution for the given kind (0 primary, 1 others).
Check model_resolution(int kind)
{
    // The check works on its own copy of the byte, so any change check_model_resolution makes to
    // it is dropped; only a 0 result accepts. It uses the live input format, which is already
    // updated for the primary and dual resolutions but not yet for the triple ones.
    return [kind](const Val &v)
    {
        uint8_t code = static_cast<uint8_t>(v.u);
        return check_model_resolution(live().VID_INPUTFORMAT, &code, kind) == 0;
    };
}

Check bandwidth_secondary()
{
    // At most 4096, and as a signed value at least the model's minimum bitrate.
    return [](const Val &v) { return v.u <= 4096 && v.s >= get_model_bitrate_min(); };
}
} // namespace

// ---------------------------------------------------------------- page 1
int apply_system(Page &p)
{
    constexpr bool kNoCrLf = true;
    // Bit 1 redraws the burn-in texts, bit 2 changes the clock's time zone, bit 4 restarts or
    // stops NTP, and bit 8 restarts the web server.
    p.take_text("SYS_SYSTEMID", 1, kNoCrLf); // shown in the e-mail text
    p.take_text("SYS_BURNINID", 1);
    // Forced to 0 in whichever record live() names, during a check too, whatever the copy holds.
    live().SYS_MODE = 0;
    p.take("SYS_PROTOCOL", le(4));
    p.take("SYS_TIMEZONE", timezone_index(), 2 | 4);
    p.take("SYS_DLSENABLE", le(1), 2 | 4);
    p.take("SYS_NTPENABLE", le(1), 4);
    p.take_text("SYS_NTPDOMAIN", 4, kNoCrLf);
    p.take("SYS_LOGINSKIPENABLE", le(1), 8);
    p.take("SYS_LOGINSKIPPRIORITY", le(3), 8);
    p.take(
        "SYS_LOGINAUTHTYPE", [](const Val &v) { return v.u == 0; }, 8);
    p.take("SYS_LANGUAGE", le(17));
    // A changed model name reloads the model, except during a check.
    if (p.take_text("SYS_MODELNAME2") && !dry_run())
        KeltoModel();
    p.take("SYS_TIMEFORMAT", le(2));
    p.take("SYS_GPSCLOCKSYNC", le(1));
    p.take("SYS_LIVESTREAMMODE", le(1));
    p.take("SYS_ONVIFEVENTINDEX", le(2));
    // The text block is copied whole when any byte differs, with no check.
    p.take_bytes(offsetof(INIT_VAL, sys_text_block), sizeof live().sys_text_block);
    p.take("SYS_SIDEPANELPOSITION", le(1));

    set_save_flag();
    if ((p.bits & 1) && camera_mode())
        call("AVMAN_EncBurnInMenuUpdate", {}, [] { return AVMAN_EncBurnInMenuUpdate(); });
    if (p.bits & 2)
    {
        // Time zone and daylight saving also set bit 4, so a zone change also restarts NTP.
        int zone = live().SYS_TIMEZONE, dls = live().SYS_DLSENABLE;
        call("QX_ETC_RTC_ChangeTimeZone", {zone, dls}, [=] { return QX_ETC_RTC_ChangeTimeZone(zone, dls); });
    }
    if (p.bits & 4)
    {
        if (live().SYS_NTPENABLE == 1)
        {
            // The domain may fill the field with no terminator, so its length is capped at the
            // field's size. The text is also handed to the test hook.
            std::string server(live().SYS_NTPDOMAIN,
                               strnlen(live().SYS_NTPDOMAIN, sizeof live().SYS_NTPDOMAIN));
            call(
                "NTPman_Init", {},
                [&]
                {
                    NTPman_Init(server.c_str());
                    return 0;
                },
                server);
        }
        else
            call("NTPman_Term", {0},
                 []
                 {
                     NTPman_Term(0);
                     return 0;
                 });
    }
    // A web restart ends the page with MODIFYSETUP_WEB_RESTART after every other action has run.
    if (p.bits & 8)
    {
        call("appwebRestart", {}, [] { return appwebRestart(); });
        log_done(p.number());
        return MODIFYSETUP_WEB_RESTART;
    }
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 2
int apply_video(Page &p)
{
    {
        // Prints the proposed values from the copy before any field is taken.
        auto u8 = [&](uint32_t off) { return static_cast<int>(*p.copy_at(off)); };
        auto u16 = [&](uint32_t off) { return static_cast<int>(Page::read(p.copy_at(off), INI_K_U16).u); };
        std::printf("INI_VIDEO(primary) : Quality(%d) BW(%d) FPS(%d) IFRM(%d) Res(%d)\n",
                    u8(offsetof(INIT_VAL, VID_QUALITY)), u16(offsetof(INIT_VAL, VID_BANDWIDTH)),
                    u8(offsetof(INIT_VAL, VID_FRAMERATE)), u8(offsetof(INIT_VAL, VID_IINTERVAL)),
                    u8(offsetof(INIT_VAL, VID_RESOLUTION)));
        std::printf("INI_VIDEO(secodary) : Quality(%d) BW(%d) FPS(%d) IFRM(%d) Res(%d)\n",
                    u8(offsetof(INIT_VAL, VID_DUALQUALITY)), u16(offsetof(INIT_VAL, VID_DUALBANDWIDTH)),
                    u8(offsetof(INIT_VAL, VID_DUALFRAMERATE)), u8(offsetof(INIT_VAL, VID_DUALIINTERVAL)),
                    u8(offsetof(INIT_VAL, VID_DUALRESOLUTION)));
    }
    // kRestart rebuilds the encoders, and kMotion only reconfigures motion detection when no
    // restart happens. kBurnIn redraws the texts, kResolution updates the event video setup, and
    // kInput adds a one-second wait before the restart.
    constexpr uint32_t kRestart = 0x1000, kMotion = 4, kBurnIn = 0x200, kResolution = 0x4000, kInput = 1;

    p.take("VID_PREFERENCE", le(2), kRestart);
    p.take("VID_ADAPTIVEMINBAND", le(8000));
    p.take("VID_QUALITY", any(), kRestart);
    p.take("VID_BANDWIDTH", any(), kRestart);
    // Frame rate forces a restart only in camera mode. In every mode a taken frame rate reruns
    // check_fast_mode.
    if (p.take("VID_FRAMERATE", any(), camera_mode() ? kRestart : 0))
        call("check_fast_mode", {}, [] { return check_fast_mode(); });
    p.take("VID_IINTERVAL", any(), kRestart);
    p.take("VID_MDTHRESHOLD", le(10), kMotion);
    p.take("VID_FORCE_MOTION_DURATION", any(), kMotion);
    // Each motion-area byte is taken separately and unchecked.
    for (uint32_t i = 0; i < sizeof live().VID_MOTIONAREA; ++i)
        p.take_bytes(offsetof(INIT_VAL, VID_MOTIONAREA) + i, 1, kMotion);
    p.take_bytes(offsetof(INIT_VAL, VID_MOTIONREGION), sizeof live().VID_MOTIONREGION, kMotion);
    p.take("VID_ENCODEDELAY", le(1000));
    p.take("VID_DEINTERLACE", le(1));
    p.take("VID_DECODEDELAY", between(1, 240));
    p.take("VID_BURNINID", le(1), kBurnIn);
    p.take("VID_BURNINTIME", le(1), kBurnIn);
    p.take("VID_BURNINPOSITION", le(1), kBurnIn);
    p.take("VID_BURNINSIZE", le(4), kBurnIn);
    p.take("VID_NODELAYFLAG", le(1));
    p.take("VID_MOTIONENABLE", le(2), kRestart);
    p.take("VID_INFODISPID", le(1));
    p.take("VID_INFODISPTIME", le(1));
    p.take("VID_INFODISPPOSITION", le(1));
    {
        // When auto detection goes from off to on, the input format in effect is saved to
        // vid_saved_input_format.
        uint8_t before = live().VID_AUTODETECTION;
        if (p.take("VID_AUTODETECTION", any()))
        {
            if (before == 0 && live().VID_AUTODETECTION != 0)
                live().vid_saved_input_format = static_cast<int16_t>(live().VID_INPUTFORMAT);
            std::printf("Auto Detection Change %d\n", live().VID_AUTODETECTION);
        }
    }
    for (int k = 0; k < 2; ++k)
    {
        const std::string n = std::to_string(k + 1);
        // Triple stream n uses id 2 or 3. Its frame rate, I-interval and scaling are applied at
        // once without a restart.
        const int id = 2 + k;
        p.take("VID_USETRIPLE" + n, le(1), kRestart);
        p.take("VID_TRIPLEALGORITHM" + n, le(1), kRestart);
        p.take("VID_TRIPLEPREFERENCE" + n, le(2), kRestart);
        p.take("VID_TRIPLERESOLUTION" + n, model_resolution(1), kRestart);
        const INI_FIELD &fr = p.field("VID_TRIPLEFRAMERATE" + n);
        if (p.take(fr, framerate_code()))
            video_config_change(2, id, static_cast<int>(p.live_val(fr).u));
        p.take("VID_TRIPLEQUALITY" + n, le(7), kRestart);
        p.take("VID_TRIPLEBANDWIDTH" + n, bandwidth_secondary(), kRestart);
        const INI_FIELD &ii = p.field("VID_TRIPLEIINTERVAL" + n);
        if (p.take(ii, any()))
            video_config_change(3, id, static_cast<int>(p.live_val(ii).u));
        const INI_FIELD &se = p.field("VID_TRIPLESCALEENABLE" + n);
        if (p.take(se, le(1)))
            video_config_change(5, id, static_cast<int>(p.live_val(se).u));
        p.take("VID_TRIPLEH264PROFILE" + n, le(2), kRestart);
        p.take("VID_TRIPLEROIDISABLE" + n, le(1), kRestart);
    }
    p.take("VID_USEDUAL", le(1), kRestart);
    p.take("VID_DUALALGORITHM", le(1), kRestart);
    p.take("VID_DUALPREFERENCE", le(2), kRestart);
    p.take("VID_DUALQUALITY", le(7), kRestart);
    p.take("VID_DUALBANDWIDTH", bandwidth_secondary(), kRestart);
    // The dual frame rate is applied live only in camera mode; otherwise it is only stored.
    if (p.take("VID_DUALFRAMERATE", framerate_code()) && camera_mode())
        video_config_change(2, 1, live().VID_DUALFRAMERATE);
    if (p.take("VID_DUALIINTERVAL", any()))
        video_config_change(3, 1, live().VID_DUALIINTERVAL);
    // A changed composite input format also pushes brightness, contrast, hue and saturation as
    // indexes 0-3. These come from the live record before those four fields are taken below.
    if (p.take("VID_INPUTFORMAT", any(), kRestart | kInput) && composite_input(live().VID_INPUTFORMAT))
    {
        const uint8_t bcs[4] = {live().VID_BRIGHTNESS, live().VID_CONTRAST, live().VID_HUE,
                                live().VID_SATURATION};
        for (int i = 0; i < 4; ++i)
            composite_bcs(i, bcs[i]);
    }
    p.take("VID_OUTPUTFORMAT", le(15), kRestart);
    for (int j = 0; j < 3; ++j)
    {
        uint32_t base = offsetof(INIT_VAL, vid_region_rect) + 4 * j;
        p.take_bytes(base, 1, kRestart);        // x0
        p.take_bytes(base + 1, 1, kRestart);    // y0
        // A zero end corner in the copy is skipped and the live one kept. Start corners are taken
        // even when zero.
        for (uint32_t o : {base + 2, base + 3}) // x1, y1 only when non-zero
            if (*p.copy_at(o) != 0)
                p.take_bytes(o, 1, kRestart);
    }
    {
        static const char *const names[4] = {"VID_BRIGHTNESS", "VID_CONTRAST", "VID_HUE", "VID_SATURATION"};
        for (int i = 0; i < 4; ++i)
        {
            const INI_FIELD &f = p.field(names[i]);
            // Each BCS value is sent at once only for a composite input; otherwise it is only
            // stored.
            if (p.take(f, le(100)) && composite_input(live().VID_INPUTFORMAT))
                composite_bcs(i, static_cast<int>(p.live_val(f).u));
        }
    }
    if (p.take("VID_SCALEENABLE", le(1)))
        video_config_change(5, 0, live().VID_SCALEENABLE);
    if (p.take("VID_DUALSCALEENABLE", le(1)))
        video_config_change(5, 1, live().VID_DUALSCALEENABLE);
    p.take("VID_INPUTCOLORFORMAT", le(1), kRestart);
    p.take("VID_INPUTDEINTERLACE", le(1), kRestart);
    p.take("VID_H264PROFILE", le(2), kRestart);
    p.take("VID_DUALH264PROFILE", le(2), kRestart);
    p.take("VID_MDDISABLEONPTZ", le(1));
    {
        const INI_FIELD &f = p.field("VID_RESOLUTION");
        // An unsupported primary resolution is logged and the live value kept; the page still
        // returns OK.
        if (p.differs(f.offset, f.size) && !p.take(f, model_resolution(0), kRestart | kResolution))
            LOG_ERR("%d is not support", static_cast<int>(p.copy_val(f).u));
    }
    p.take("VID_DUALRESOLUTION", model_resolution(1), kRestart | kResolution);

    save_now();
    std::printf("wModified = 0x%x \n", p.bits);
    if (p.bits & kRestart)
    {
        std::printf("%s %d : 1. vio restart \n", qxlog::base_name(__FILE__), __LINE__);
        if (p.bits & kInput)
            sleep_ms(1000);
        // Stop, clear RTSP, set, start, with 1 ms sleeps between the steps. Unlike the camera and
        // audio pages, this path has no burn-in erase and no interface reset.
        call("AVMAN_Stop", {}, [] { return AVMAN_Stop(); });
        sleep_ms(1);
        std::printf("%s %d : 2. vio restart \n", qxlog::base_name(__FILE__), __LINE__);
        call("RTSPMAN_Clear", {}, [] { return RTSPMAN_Clear(); });
        sleep_ms(1);
        call("AVMAN_Set", {}, [] { return AVMAN_Set(); });
        sleep_ms(1);
        call("AVMAN_Start", {}, [] { return AVMAN_Start(); });
        std::printf("%s %d : 3. vio restart \n", qxlog::base_name(__FILE__), __LINE__);
    }
    else if (p.bits & kMotion)
    {
        const INIT_VAL &g = live();
        // Only without a restart. The JPEG frame rate is fetched and motion detection reconfigured
        // from the live settings; the hook is given every argument except the area and region
        // tables.
        uint8_t fps = static_cast<uint8_t>(call("get_md_jpeg_fps", {}, [] { return get_md_jpeg_fps(); }));
        call("QX_VIO_SetMotionDetection",
             {0, g.VID_RESOLUTION, g.VID_MDTHRESHOLD, g.VID_MOTIONENABLE, g.VID_PREFERENCE, g.VID_BANDWIDTH,
              g.VID_ADAPTIVEMINBAND, fps, g.EVT_FTPJPEGFRAME, g.VID_FORCE_MOTION_DURATION},
             [&]
             {
                 return QX_VIO_SetMotionDetection(0, g.VID_RESOLUTION, g.VID_MDTHRESHOLD, g.VID_MOTIONAREA,
                                                  g.VID_MOTIONENABLE, g.VID_PREFERENCE, g.VID_BANDWIDTH,
                                                  g.VID_ADAPTIVEMINBAND, g.VID_MOTIONREGION, fps,
                                                  g.EVT_FTPJPEGFRAME, g.VID_FORCE_MOTION_DURATION);
             });
    }
    if ((p.bits & kBurnIn) && camera_mode())
        call("AVMAN_EncBurnInMenuUpdate", {}, [] { return AVMAN_EncBurnInMenuUpdate(); });
    if (p.bits & kResolution)
        call("EVTMAN_UpdateVideoSetup", {}, [] { return EVTMAN_UpdateVideoSetup(); });
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 3
int apply_audio(Page &p)
{
    constexpr uint32_t kRestart = 1;
    p.take("AUD_SAMPLERATE", le(4), kRestart);
    p.take("AUD_RECVPORT", any());
    // Loopback is switched at once without a restart.
    if (p.take("AUD_LOOPBACK", le(1)))
    {
        int on = live().AUD_LOOPBACK;
        call("QX_VIO_Set_Audio_Loopback", {on}, [on] { return QX_VIO_Set_Audio_Loopback(on); });
    }
    p.take("AUD_SDENABLE", le(2));
    p.take("AUD_SDLEVEL", le(10));
    p.take("AUD_SDDURATION", le(120));
    p.take("AUD_NOT_EMBEDDED", any(), kRestart);

    save_now();
    // Sample-rate or embedding changes rebuild the video path in the same order as an exposure
    // change on the camera page.
    if (p.bits & kRestart)
    {
        erase_burn_in();
        call("AVMAN_Stop", {}, [] { return AVMAN_Stop(); });
        call("QX_VIO_Reset", {}, [] { return QX_VIO_Reset(); });
        call("RTSPMAN_Clear", {}, [] { return RTSPMAN_Clear(); });
        call("AVMAN_Set", {}, [] { return AVMAN_Set(); });
        call("AVMAN_Start", {}, [] { return AVMAN_Start(); });
        if (camera_mode())
            call("AVMAN_EncBurnInMenuUpdate", {}, [] { return AVMAN_EncBurnInMenuUpdate(); });
    }
    std::printf("Audio wModified= 0x%x \n", p.bits);
    log_done(p.number());
    return MODIFYSETUP_OK;
}

// ---------------------------------------------------------------- page 4
namespace
{
// A service port may not be the reserved port nor collide with any other
// service port as it stands when it is compared (the HTTP port with its
// RTSP-over-HTTP neighbour, the SSH port included).
Check service_port(INI_SERVICE svc)
{
    // Asks the INI layer whether the port is free for svc among the live record's service ports.
    return [svc](const Val &v) { return INI_ServicePortFree(&live(), svc, static_cast<uint32_t>(v.u)); };
}

Check multicast_address()
{
    // Only the multicast (class D) range, compared on the raw 32-bit word.
    return [](const Val &v) { return v.u >= 0xE0000000u && v.u <= 0xEFFFFFFFu; };
}

void write_current_domain(const char (&text)[17])
{
    // Copies exactly 17 bytes, the text and its terminator.
    std::memcpy(live().NET_CURRENTDOMAIN, text, 17);
}
} // namespace

int apply_network(Page &p)
{
    constexpr uint32_t kAddress = 0x20, kMulticast = 0x8000, kWeb = 0x40, kRtsp = 0x100, kDdns = 0x80,
                       kDiscovery = 0x2000, kSshSwitch = 0x10000, kSshPort = 0x20000, kReceiver = 0x10,
                       kQos = 4, kFilter = 0x40000, kPorts = 0x80000;
    constexpr bool kNoCrLf = true;
    INIT_VAL &g = live();

    // 1. The gateway must lie in the address's subnet. A page that breaks this is
    // dropped as a whole but answered as success: conformance tools send such
    // settings and expect the call to succeed.
    {
        auto word = [&](uint32_t off)
        { return static_cast<uint32_t>(Page::read(p.copy_at(off), INI_K_U32).u); };
        // Read from the copy, before any field is taken. For example, ip 0x0105 and gw 0x0101 with
        // mask 0xFF00 differ only in 0x0004, which the mask clears, so the page passes; gw 0x0201
        // would leave 0x0300 and drop it.
        uint32_t ip = word(offsetof(INIT_VAL, NET_LOCALIP));
        uint32_t gw = word(offsetof(INIT_VAL, NET_LOCALGATEWAY));
        uint32_t mask = word(offsetof(INIT_VAL, NET_LOCALSUBNET));
        if ((ip ^ gw) & mask)
        {
            std::printf("IP address setup is not valid :: proceed anyway because of ONVIF test tool\n");
            std::printf("IP=0x%x GW=0x%x Mask=0x%x\n", ip, gw, mask);
            return MODIFYSETUP_OK;
        }
    }

    // 2. Fields.
    p.take("NET_LOCALIPMODE", le(2), kAddress);
    // Address fields force a reboot only in mode 0, judged by the mode just taken.
    const uint32_t static_address = g.NET_LOCALIPMODE == 0 ? kAddress : 0;
    p.take("NET_LOCALIP", any(), static_address);
    p.take("NET_LOCALGATEWAY", any(), static_address);
    p.take("NET_LOCALSUBNET", any(), static_address);
    p.take("NET_REMOTECONNECT", le(1));
    // This text is terminated at offset 636 rather than at its last byte.
    p.take_text("NET_DOMAINNAME", 0, kNoCrLf, 636);
    const uint32_t receiver = goSystemMode == 1 ? kReceiver : 0;
    p.take("NET_REMOTEPORT", any(), receiver);
    p.take("NET_REMOTECHANNEL", any(), receiver);
    p.take("NET_PROTOCOL", le(2), receiver);
    p.take("NET_USESS", le(1), receiver);
    p.take("NET_SSIP", any(), receiver);
    p.take("NET_SSPORT", any(), receiver);
    p.take_text("NET_SSUSER", receiver);
    p.take_text("NET_SSPASS", receiver);
    p.take("NET_MULTICASTIP_0", multicast_address(), kMulticast);
    p.take("NET_MULTICASTIP_1", multicast_address(), kMulticast);
    p.take("NET_BASEPORT", service_port(INI_SVC_BASE), kMulticast);
    p.take("NET_HTTPPORT", service_port(INI_SVC_HTTP),
           kWeb | kDdns | kRtsp | kPorts);
    p.take("NET_EXTERNAL_IP", any());
    p.take("NET_HTTP_PORT_FORWARD", any());
    p.take("NET_RTSP_PORT_FORWARD", any());
    p.take_text("NET_RTPSESSIONIP");
    p.take("NET_TTL", any());
    p.take("NET_HTTPSPORT", service_port(INI_SVC_HTTPS), kWeb | kPorts);
    p.take("NET_RTSPPORT", service_port(INI_SVC_RTSP),
           kDdns | kRtsp | kPorts);
    p.take("NET_DDNSREGISTER", le(3), kDdns);
    p.take_text("NET_DYNDNSDOMAIN", kDdns, kNoCrLf);
    p.take_text("NET_DYNDNSID", kDdns, kNoCrLf);
    p.take_text("NET_DYNDNSPASSWD", kDdns, kNoCrLf);
    p.take("NET_KEEPALIVETIME", between(5, 30));
    p.take("NET_KEEPALIVEINTERVAL", between(5, 30));
    p.take("NET_FLOWCONTROLMODE", le(1));
    p.take("NET_DNSAUTO", le(1), kAddress);
    {
        // The DNS servers force a reboot unless the mode is 1 with NET_DNSAUTO set.
        const uint32_t dns = (g.NET_LOCALIPMODE == 1 && g.NET_DNSAUTO) ? 0 : kAddress;
        p.take("NET_DNSIP", any(), dns);
        p.take("NET_DNSIP2", any(), dns);
    }
    // Four 4-byte words, each copied whole and unchecked.
    for (uint32_t i = 0; i < 4; ++i)
        p.take_bytes(offsetof(INIT_VAL, net_words_844) + 4 * i, 4);
    p.take("NET_SNMPTRAPIP", any());
    p.take("NET_SNMPTRAPPORT", any());
    p.take("NET_SNMPPORT", any());
    p.take("NET_USERTSPAUTH", any(), kRtsp);
    p.take("NET_USEHTTPAPIAUTH", any(), kWeb);
    if (p.take("NET_DISABLECHECKIP", any()))
    {
        int v = g.NET_DISABLECHECKIP;
        call("ddns_checkipdisable", {v}, [v] { return ddns_checkipdisable(static_cast<uint8_t>(v)); });
    }
    {
        const INI_FIELD &f = p.field("NET_USERTPSESSION");
        if (p.differs(f.offset, f.size))
            std::printf("pSetup->oUseRTPSession :: %d %d\n", g.NET_USERTPSESSION, *p.copy_at(f.offset));
        // The printout, shown only on a difference, gives the live value and then the copy's first
        // byte.
        p.take(f, any(), kRtsp);
    }
    p.take("NET_RTPSESSIONPORT", any(), kRtsp);
    p.take_text("NET_RTPSESSIONUSER", kRtsp);
    p.take_text("NET_RTPSESSIONFILE", kRtsp);
    p.take("NET_RTPSESSIONVIDEO", le(3), kRtsp);
    p.take("NET_REMOTETYPE", le(3));
    p.take("NET_RTPRECVRES", le(17));
    p.take("NET_UPNPENABLE", le(1), kDiscovery);
    p.take("NET_ZEROCONFENABLE", le(1), kDiscovery);
    p.take("NET_WSDISCOVERYENABLE", le(1));
    p.take("NET_QOSENABLE", le(1), kQos);
    p.take("NET_DSCP", le(63), kQos);
    p.take("NET_IP_FILTER_ENABLE", any(), kFilter);
    p.take("NET_IP_FILTER_TYPE", any(), kFilter);
    p.take_bytes(offsetof(INIT_VAL, NET_IP_FILTER_RULES), sizeof g.NET_IP_FILTER_RULES, kFilter);
    p.take("NET_MTUSIZE", any(), kAddress);
    p.take("NET_SSH_ENABLE", any(), kSshSwitch);
    p.take("NET_SSH_PORT", service_port(INI_SVC_SSH), kSshPort);

    // 3. Save.
    save_now();
    set_save_flag();

    // 4. Address changes take effect after a reboot.
    if (p.bits & (kAddress | kMulticast))
    {
        call("QX_ETC_DelayedReset", {1}, [] { return QX_ETC_DelayedReset(1); });
        return MODIFYSETUP_OK;
    }

    // 5. Restarts, in this order.
    int result = MODIFYSETUP_OK;
    if (p.bits & kWeb)
    {
        call("appwebRestart", {}, [] { return appwebRestart(); });
        result = MODIFYSETUP_WEB_RESTART;
    }
    if (p.bits & kRtsp)
        call("RTSPMAN_Clear", {}, [] { return RTSPMAN_Clear(); });
    if (p.bits & kDdns)
    {
        // A failed DDNS start writes one fixed text and sets bit 0 of the runtime error word. A
        // good start with registration 0 writes another.
        if (call("DDNSMAN_Init", {}, [] { return DDNSMAN_Init(); }) < 0)
        {
            write_current_domain(" No Domain Name1");
            dwCurrentRuntimeError |= 0x01;
        }
        else if (g.NET_DDNSREGISTER == 0)
            write_current_domain(" Not Registered1");
    }
    if (p.bits & (kWeb | kRtsp | kDiscovery))
        call("GeneralDiscovery_Run", {},
             []
             {
                 GeneralDiscovery_Run();
                 return 0;
             });
    if (p.bits & kSshSwitch)
    {
        // Switching SSH on or off uses the live port. A port change alone restarts SSH only while
        // SSH is enabled.
        int port = g.NET_SSH_PORT;
        if (g.NET_SSH_ENABLE)
            call("QX_NET_Start_SSH", {port}, [port] { return QX_NET_Start_SSH(port); });
        else
            call("QX_NET_Stop_SSH", {}, [] { return QX_NET_Stop_SSH(); });
    }
    else if ((p.bits & kSshPort) && g.NET_SSH_ENABLE)
    {
        int port = g.NET_SSH_PORT;
        call("QX_NET_Start_SSH", {port}, [port] { return QX_NET_Start_SSH(port); });
    }
    // The firewall is rebuilt after any SSH, filter, port or QoS change.
    if (p.bits & (kSshSwitch | kSshPort | kFilter | kPorts | kQos))
        call("init_firewall", {}, [] { return init_firewall(); });
    log_done(p.number());
    return result;
}
} // namespace apply
