// The field table of INIT_VAL and the generic helpers built on it.
#include "initval_fields.h"
#include "hexdigit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <unordered_map>

namespace
{
// Maps a member's C++ type to its field kind for the F macro; a member whose type has no
// specialization here fails to compile, and every char array is text while every uint8_t array is
// raw bytes.
template <typename T> struct kind_of;
template <> struct kind_of<uint8_t> { static constexpr INI_KIND k = INI_K_U8; };
template <> struct kind_of<uint16_t> { static constexpr INI_KIND k = INI_K_U16; };
template <> struct kind_of<uint32_t> { static constexpr INI_KIND k = INI_K_U32; };
template <> struct kind_of<int16_t> { static constexpr INI_KIND k = INI_K_I16; };
template <> struct kind_of<int32_t> { static constexpr INI_KIND k = INI_K_I32; };
template <> struct kind_of<double> { static constexpr INI_KIND k = INI_K_DOUBLE; };
template <size_t N> struct kind_of<char[N]> { static constexpr INI_KIND k = INI_K_TEXT; };
template <size_t N> struct kind_of<uint8_t[N]> { static constexpr INI_KIND k = INI_K_BYTES; };

// Row names for the seven-row weekly tables below, Sunday first, so row d of a table gets the
// suffix kDays[d].
const char *const kDays[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Returns the number of the first page whose area contains the byte offset, or 0 when none does.
// For example, an offset inside the header falls in no page area and gets page 0.
uint8_t page_of(uint32_t off)
{
    // Areas are tested in this order and the first match wins, so page 10 is tested before page 8.
    static const int pages[] = {1, 2, 3, 4, 5, 6, 7, 10, 8, 11, 12, 13};
    for (int p : pages)
    {
        INI_PAGE_AREA a = INI_PageArea(p);
        if (off >= a.offset && off < a.offset + a.size)
            return static_cast<uint8_t>(p);
    }
    return 0;
}

// Fluent builder for one field.
struct FieldRef
{
    // Points into Builder::v, so it stays valid only until the next add(), whose push_back may
    // reallocate the vector; each chain of calls must end before the next add.
    INI_FIELD &f;
    FieldRef &d(int64_t v) { f.def_int = v; return *this; }
    FieldRef &df(double v) { f.def_dbl = v; return *this; }
    FieldRef &dt(std::string v) { f.def_bytes = std::move(v); return *this; }
    FieldRef &ipv4(uint32_t v) { f.kind = INI_K_IPV4; f.def_int = v; return *this; }
    FieldRef &kind(INI_KIND k) { f.kind = k; return *this; }
    FieldRef &internal() { f.flags |= INI_F_INTERNAL; return *this; }
    FieldRef &secret() { f.flags |= INI_F_SECRET; return *this; }
    FieldRef &area() { f.flags |= INI_F_AREA; return *this; }
    FieldRef &host() { f.flags |= INI_F_HOST; return *this; }
    // Picks the first free rule slot, or the second when the first is taken. A third rule on one
    // field therefore replaces the second.
    INI_CHECK &next()
    {
        return f.check[0].op == INI_CK_NONE ? f.check[0] : f.check[1];
    }
    // Adds a rule whose hit resets the field to the value held in the default record.
    FieldRef &ck(INI_CHECK_OP op, int64_t a = 0, int64_t b = 0, int64_t c = 0)
    {
        INI_CHECK &k = next();
        k.op = op, k.a = a, k.b = b, k.c = c, k.to_default = true;
        return *this;
    }
    // Adds a rule whose hit stores the fixed value instead; only a and b are set here, so a rule
    // that needs bound c must use ck.
    FieldRef &ckv(INI_CHECK_OP op, int64_t value, int64_t a = 0, int64_t b = 0)
    {
        INI_CHECK &k = next();
        k.op = op, k.a = a, k.b = b, k.to_default = false, k.value = value;
        return *this;
    }
    // Shorthands for the common rules.
    FieldRef &max(int64_t a) { return ck(INI_CK_MAX, a); }          // above a -> default
    // The argument order is swapped for ckv, so maxv(15, 0) means any value above 15 becomes 0.
    FieldRef &maxv(int64_t a, int64_t v) { return ckv(INI_CK_MAX, v, a); } // above a -> v
    FieldRef &zero() { return ck(INI_CK_ZERO); }
    FieldRef &zerov(int64_t v) { return ckv(INI_CK_ZERO, v); }
    // An INI_CK_SET rule always hits, so the field is forced to v each time the rules run.
    FieldRef &set(int64_t v) { return ckv(INI_CK_SET, v); }
};

// Collects the fields in the order they are declared; build_fields sorts them by offset
// afterwards.
struct Builder
{
    std::vector<INI_FIELD> v;
    FieldRef add(std::string name, uint32_t off, uint32_t size, INI_KIND k)
    {
        INI_FIELD f;
        f.name = std::move(name);
        f.offset = off;
        f.size = size;
        f.kind = k;
        // The page is derived from the offset, so it is always consistent with INI_PageArea.
        f.page = page_of(off);
        v.push_back(std::move(f));
        return FieldRef{v.back()};
    }
    // Takes the size and kind from the C++ type, e.g. add<uint16_t> gives a 2-byte INI_K_U16
    // field.
    template <typename T> FieldRef add(std::string name, uint32_t off)
    {
        return add(std::move(name), off, sizeof(T), kind_of<T>::k);
    }
};

// Registers member m under its own spelling, at its offsetof position, with its declared type
// stripped of const and reference.
#define F(m) b.add<std::remove_cvref_t<decltype(INIT_VAL::m)>>(#m, offsetof(INIT_VAL, m))
// The same as F, but the field is also flagged internal.
#define FI(m) F(m).internal()
// Gives offsetof as uint32_t, which is used for the array-like areas that are split into fields by
// hand.
#define OFF(m) static_cast<uint32_t>(offsetof(INIT_VAL, m))

// Builds a default byte string from int literals, keeping only the low 8 bits of each value.
std::string bytes(std::initializer_list<int> l)
{
    std::string s;
    for (int c : l)
        s.push_back(static_cast<char>(c));
    return s;
}

// Copies size bytes of the image-settings default table, which is indexed from record offset 4808.
// The offset must therefore be at least 4808, and the range must lie inside the table.
std::string image_default(uint32_t off, uint32_t size)
{
    return std::string(reinterpret_cast<const char *>(INI_ImageSettingsDefaults()) + (off - 4808), size);
}

// Each rule chain below is applied in order by INI_ApplyFieldChecks and INI_CheckedValue. Each
// rule sees the value left by the one before it.
std::vector<INI_FIELD> build_fields()
{
    Builder b;
    // ---- header
    FI(hdr_magic).dt(bytes({0x5A, 0xA5}));
    // The text default is given as a string. The header fields carry no rules.
    FI(hdr_key).dt("11");

    // ---- page 1, system
    F(SYS_MODE).d(0).maxv(1, 0);
    F(SYS_STANDARD).d(1);
    F(SYS_PROTOCOL).d(0).max(4);
    FI(sys_model_id).d(0);
    F(SYS_SYSTEMID);
    F(SYS_VERSION);
    F(SYS_STARTTIME).internal();
    // The SET rule rewrites this field to 1 on every check pass, whatever was stored.
    F(SYS_ISIPCAM).d(0).set(1);
    F(SYS_TIMEZONE).d(69).max(82); // 83 time zones
    F(SYS_DLSENABLE).d(0).max(1);
    F(SYS_NTPENABLE).d(1).max(1);
    F(SYS_NTPDOMAIN).dt("pool.ntp.org").host();
    F(SYS_LOGINSKIPENABLE).d(0).max(1);
    F(SYS_LOGINSKIPPRIORITY).d(0).max(3);
    // The order of the rules matters. A stored 16 passes the first rule but hits the second and
    // becomes 0. A stored 20 is first reset to the default record's value, and the second rule
    // then tests that value.
    F(SYS_LANGUAGE).d(0).max(17).maxv(15, 0);
    // The same two-rule pattern: a value above 2 is reset to the default, and a default still
    // above 2 becomes 0.
    F(SYS_TIMEFORMAT).d(0).max(2).maxv(2, 0);
    F(SYS_SERIALNUMBER);
    F(SYS_MODELNAME);
    F(SYS_MODELNAME2);
    // NONZERO with the default 0: any stored value other than 0 is reset to the default record's
    // value.
    F(SYS_LOGINAUTHTYPE).d(0).ck(INI_CK_NONZERO);
    F(SYS_LIVESTREAMMODE);
    F(SYS_GPSCLOCKSYNC);
    F(SYS_ONVIFEVENTINDEX);
    F(SYS_BURNINID);
    FI(sys_text_block);
    F(SYS_SIDEPANELPOSITION);
    F(SYS_NETWORKLINKLOG);

    // ---- page 2, video
    F(VID_SHIFTTOTOP);
    F(VID_SHIFTTOLEFT);
    F(VID_AUTODETECTION);
    FI(vid_saved_input_format);
    F(VID_TRIPLEROIDISABLE1);
    F(VID_TRIPLEROIDISABLE2);
    // The field is 12 bytes long, but its default string gives only four bytes.
    b.add("vid_region_rect", OFF(vid_region_rect), 12, INI_K_BYTES).internal().dt(bytes({0, 0, 255, 255}));
    F(VID_PREFERENCE).d(1).max(2);
    F(VID_RESOLUTION).d(8).max(63);
    // GAP hits inside 12..100 or above 185. So 50 and 200 are reset to the default, while 5 and
    // 150 are kept.
    F(VID_FRAMERATE).d(0).ck(INI_CK_GAP, 12, 100, 185);
    F(VID_QUALITY).d(5).max(7);
    F(VID_BANDWIDTH).d(6144).zero();
    F(VID_IINTERVAL).d(30);
    // A value above 10 is reset to the default record's value. If that value is still above 10, it
    // becomes 5.
    F(VID_MDTHRESHOLD).d(5).max(10).maxv(10, 5);
    F(VID_MOTIONAREA).dt(std::string(1, '\xff'));
    F(VID_MDSENSITIVITY).d(8000);
    F(VID_BRIGHTNESS).d(50).max(100);
    F(VID_CONTRAST).d(50).max(100);
    F(VID_HUE).d(50).max(100);
    F(VID_SATURATION).d(50).max(100);
    F(VID_BURNINID).d(0).max(1);
    F(VID_BURNINTIME).d(0).max(1);
    F(VID_BURNINPOSITION).d(0).max(1);
    F(VID_DEINTERLACE).d(0).max(1);
    F(VID_ENCODEDELAY).d(5).max(1000);
    F(VID_DECODEDELAY).d(1).max(240);
    F(VID_NODELAYFLAG).d(0).max(1);
    F(VID_MOTIONENABLE).d(2).max(2);
    F(VID_INFODISPID).d(0).max(1);
    F(VID_INFODISPTIME).d(0).max(1);
    F(VID_INFODISPPOSITION).d(0).max(1);
    F(VID_USEDUAL).d(1).max(1);
    F(VID_DUALALGORITHM).d(0).max(1);
    F(VID_DUALPREFERENCE).d(1).max(2);
    F(VID_DUALRESOLUTION).d(8).max(63); // resolution codes index tables of 64 codes
    // Here GAP hits inside 12..99 or above 160, e.g. 99 is reset and 100 is kept.
    F(VID_DUALFRAMERATE).d(0).ck(INI_CK_GAP, 12, 99, 160);
    F(VID_DUALQUALITY).d(5).max(7);
    // Two rules: 0 is reset to the default, and then anything above 4096 is reset too.
    F(VID_DUALBANDWIDTH).d(1024).zero().max(4096);
    F(VID_DUALIINTERVAL).d(30);
    F(VID_OUTPUTFORMAT).d(0).max(15);
    F(VID_INPUTFORMAT).d(608).zero();
    F(VID_BURNINSIZE).d(0).max(5);
    F(VID_PREVIEWENABLE).d(0).max(1);
    F(VID_SCALEENABLE).d(1).max(1);
    F(VID_DUALSCALEENABLE).d(1).max(1);
    F(VID_INPUTCOLORFORMAT).d(0).max(1);
    F(VID_INPUTDEINTERLACE).d(0).max(1);
    F(VID_ADAPTIVEMINBAND).d(32).max(8000);
    F(VID_H264PROFILE).d(2).set(1);
    F(VID_DUALH264PROFILE).d(1).set(1);
    F(VID_MDDISABLEONPTZ);
    F(VID_DM3DCOMBOFILTER);
    F(VID_DM3DNOISEREDUCTION);
    F(VID_DM3DDEINTERLACE).d(1);
    F(VID_DMWDRMODE);
    F(VID_DMDEMISTMODE);
    F(VID_FORCE_MOTION_DURATION);
    F(VID_MOTIONREGION);
    F(VID_USETRIPLE1);
    F(VID_USETRIPLE2);
    F(VID_TRIPLEALGORITHM1);
    F(VID_TRIPLEALGORITHM2);
    F(VID_TRIPLEPREFERENCE1).d(1);
    F(VID_TRIPLEPREFERENCE2).d(1);
    F(VID_TRIPLERESOLUTION1).d(0).max(63);
    F(VID_TRIPLERESOLUTION2).d(0).max(63);
    F(VID_TRIPLEFRAMERATE1).d(0).ck(INI_CK_GAP, 12, 99, 160);
    F(VID_TRIPLEFRAMERATE2).d(0).ck(INI_CK_GAP, 12, 99, 160);
    F(VID_TRIPLEQUALITY1).d(5);
    F(VID_TRIPLEQUALITY2).d(5);
    F(VID_TRIPLEBANDWIDTH1).d(512).zero().max(4096);
    F(VID_TRIPLEBANDWIDTH2).d(512).zero().max(4096);
    F(VID_TRIPLEIINTERVAL1).d(30);
    F(VID_TRIPLEIINTERVAL2).d(30);
    F(VID_TRIPLESCALEENABLE1).d(1);
    F(VID_TRIPLESCALEENABLE2).d(1);
    F(VID_TRIPLEH264PROFILE1);
    F(VID_TRIPLEH264PROFILE2);

    // ---- page 3, audio
    F(AUD_AUDIOMODE).d(0).max(3);
    F(AUD_SAMPLERATE);
    // If the default record holds 0, a stored 7 ends as 0. A default above 3 would be replaced by
    // 1.
    F(AUD_BITRATE).d(0).max(3).maxv(3, 1);
    F(AUD_GAIN).d(25).max(32);
    F(AUD_DELAY).d(1);
    // zerov stores the fixed 2280 rather than the default record's value when the port is 0.
    F(AUD_RECVPORT).d(2280).zerov(2280);
    F(AUD_ALGORITHM).d(0).max(1);
    F(AUD_LOOPBACK);
    F(NET_USER_PING_IP).ipv4(0);
    F(AUD_SDENABLE);
    F(AUD_SDLEVEL).d(3);
    F(AUD_SDDURATION).d(30);
    F(AUD_NOT_EMBEDDED);

    // ---- page 4, network
    F(NET_LOCALIPMODE).d(1).max(1); // 0 static, 1 DHCP: the only modes the interface set-up has
    F(NET_REMOTECONNECT).d(0).max(1);
    F(NET_REMOTEIPMODE).d(1);
    F(NET_REMOTECHANNEL).d(0).max(4);
    F(NET_LOCALIP).ipv4(0xC0A80064);
    F(NET_LOCALGATEWAY).ipv4(0xC0A80001);
    F(NET_LOCALSUBNET).ipv4(0xFFFFFF00);
    F(NET_RTPSESSIONVIDEO).d(0).max(3);
    FI(reserved_537).dt(std::string(1, '\xff'));
    F(NET_MTUSIZE).d(1500).ck(INI_CK_OUTSIDE, 576, 9000); // IPv4 minimum to Ethernet jumbo frames
    F(NET_QOSENABLE);
    F(NET_DSCP);
    F(NET_SSH_ENABLE).d(1).max(1);
    F(NET_SSH_PORT).d(8022).zero();
    F(NET_REMOTEIP).ipv4(0xC0A80A30);
    F(NET_DOMAINNAME).host();
    F(NET_MULTICASTIP_0).ipv4(0xE00A0000);
    F(NET_MULTICASTIP_1).ipv4(0xE00A0001);
    F(NET_DNSIP).ipv4(0);
    F(NET_DDNSSERVERIP).ipv4(0);
    F(NET_DDNSREGISTER).d(0).max(4);
    F(NET_KEEPALIVETIME).d(6);
    F(NET_KEEPALIVEINTERVAL).d(100);
    F(NET_BASEPORT).d(2222).zerov(2222);
    // If the default record holds this table's default of 3, a stored 5 becomes 3 and then 0. So
    // the maxv rule, not the default, decides the final value.
    F(NET_FLOWCONTROLMODE).d(3).max(1).maxv(1, 0);
    F(NET_CURRENTIP).ipv4(0);
    F(NET_CURRENTDOMAIN);
    F(NET_MAC).kind(INI_K_MAC);
    // The PORT rule keeps 80 and any port above 1024, so 1024 and 0 become 80 while 8080 is kept.
    // Then the max rule resets 65535 to the default record's value.
    F(NET_HTTPPORT).d(80).ckv(INI_CK_PORT, 80, 80).max(65534); // RTSP over HTTP listens on the port + 1
    F(NET_DYNDNSDOMAIN).host();
    F(NET_DYNDNSID);
    F(NET_DYNDNSPASSWD).secret();
    F(NET_PROTOCOL).d(0).max(2);
    F(NET_DNSAUTO).d(0).max(1);
    // The same PORT rule: 554 and ports above 1024 are kept, and any other port at or below 1024
    // becomes 554.
    F(NET_RTSPPORT).d(554).ckv(INI_CK_PORT, 554, 554);
    F(NET_DNSIP2).ipv4(0);
    b.add("net_words_844", OFF(net_words_844), 16, INI_K_BYTES).internal();
    F(NET_USERTPSESSION).d(2).max(2);
    F(NET_USESS).d(0).max(1);
    F(NET_RTPSESSIONPORT);
    F(NET_RTPSESSIONUSER);
    F(NET_RTPSESSIONFILE).dt("ch0.sdp");
    F(NET_SNMPTRAPIP).ipv4(0);
    F(NET_SNMPTRAPPORT).d(162);
    F(NET_SNMPPORT).d(161);
    F(NET_REMOTEUSER);
    F(NET_REMOTEPASS).secret();
    F(NET_SSUSER);
    F(NET_SSPASS).secret();
    F(NET_SSIP).ipv4(0);
    F(NET_SSPORT).d(2222);
    F(NET_REMOTEPORT).d(2222);
    F(NET_USERTSPAUTH).d(1).max(1);
    F(NET_DISABLECHECKIP).d(0).max(1);
    F(NET_SSLENABLE).d(0).max(1);
    F(NET_SSLCRYPTO).d(0).max(1);
    F(NET_SSLUSER);
    F(NET_SSLPASS).secret();
    F(NET_SSLADDRESS);
    F(NET_SSLPORT);
    F(NET_REMOTETYPE).d(0).max(2);
    FI(net_mode_1083).d(0).max(2);
    F(NET_RTPRECVRES).d(0).max(17).maxv(17, 0);
    F(NET_USEHTTPAPIAUTH).d(0).max(1);
    F(NET_UPNPENABLE).d(1);
    F(NET_ZEROCONFENABLE).d(1);
    F(NET_WSDISCOVERYENABLE).d(1);
    FI(net_byte_1089);
    F(NET_HTTPSPORT).d(443).ckv(INI_CK_PORT, 443, 443);
    F(NET_IP_FILTER_ENABLE);
    F(NET_IP_FILTER_TYPE);
    F(NET_IP_FILTER_RULES);
    F(NET_EXTERNAL_IP).ipv4(0);
    F(NET_HTTP_PORT_FORWARD).d(1025);
    F(NET_RTSP_PORT_FORWARD).d(1026);
    F(NET_TTL).d(64).zero();
    F(NET_RTPSESSIONIP);

    // ---- page 5, serial
    F(SER_PROTOCOL_1);
    F(SER_PROTOCOL_2);
    F(SER_BITRATE_1).d(7);
    F(SER_BITRATE_2).d(6);
    F(SER_DATABIT_1).d(3);
    F(SER_DATABIT_2).d(3);
    F(SER_PARITY_1);
    F(SER_PARITY_2);
    F(SER_STOPBIT_1);
    F(SER_STOPBIT_2);
    FI(reserved_1790).dt(bytes({88, 1}));
    F(SER_PTZTYPE).d(3);
    F(SER_PTZID).d(1);
    F(SER_PTZPORT).d(1);
    F(SER_PTZID_HIGH).d(0);
    FI(reserved_1796).dt(bytes({1, 1}));
    F(SER_DIRECTKEYBOARD).d(0).set(0);
    F(SER_POSSESSIONTIME).d(5);
    // A stored 0 is reset to the default record's value.
    FI(ser_word_1800).d(0xF619).zero();
    F(SER_485TERMINATION);
    F(SER_RELAYTYPE).d(1);
    // Splits the SER_SENSORTYPE array into eight 1-byte fields at consecutive offsets, numbered
    // from 1.
    for (int i = 0; i < 8; ++i)
        b.add<uint8_t>("SER_SENSORTYPE_" + std::to_string(i + 1), OFF(SER_SENSORTYPE) + i).d(1);
    b.add<uint8_t>("ser_fan_temp_1", OFF(ser_fan_temp)).internal().d(75);
    b.add<uint8_t>("ser_fan_temp_2", OFF(ser_fan_temp) + 1).internal().d(70);
    F(SER_ALARMONOFF);
    F(SER_TCPLISTENPORT_1);
    F(SER_TCPLISTENPORT_2);
    // Each of the four sensors owns 256 bytes. These hold seven 32-byte day rows, each with 24
    // digit bytes and 8 spare bytes, and then 32 bytes at 224..255. For example, sensor 2 Tuesday
    // starts at SER_SENSCHE + 256 + 64.
    for (int s = 0; s < 4; ++s)
    {
        for (int d = 0; d < 7; ++d)
        {
            // An INI_K_DIGITS field stores one value per byte, read and written as the characters
            // 0-9.
            b.add("SER_SEN" + std::to_string(s + 1) + "SCHE" + kDays[d], OFF(SER_SENSCHE) + 256 * s + 32 * d, 24,
                  INI_K_DIGITS)
                .dt(std::string(1, '\x01'));
            b.add("ser_sen" + std::to_string(s + 1) + "_" + kDays[d] + "_spare", OFF(SER_SENSCHE) + 256 * s + 32 * d + 24,
                  8, INI_K_BYTES)
                .internal()
                .dt(std::string(1, '\x01'));
        }
        // bytes 24-31 of each row and row 7 are not used; they hold 1 like the rest
        b.add("ser_sen" + std::to_string(s + 1) + "_unused", OFF(SER_SENSCHE) + 256 * s + 224, 32, INI_K_BYTES)
            .internal()
            .dt(std::string(1, '\x01'));
    }

    // ---- page 6, event
    F(EVT_PRESETDISCONNECT);
    F(EVT_PRESETLINECROSSING);
    F(EVT_LOCALLOSS);
    F(EVT_REMOTELOSS);
    F(EVT_LOCALMOTION);
    F(EVT_REMOTEMOTION);
    F(EVT_DISCONNECT);
    F(EVT_BEEPDURATION);
    F(EVT_RELAYDURATION_1).d(1);
    F(EVT_RELAYDURATION_2).d(1);
    F(EVT_RECORDMODE);
    F(EVT_PRETIME).d(0).set(0);
    F(EVT_POSTTIME).d(0).set(2);
    F(EVT_PRESETLOCALAUDIODETECTION);
    F(EVT_PRESETREMOTEAUDIODETECTION);
    F(EVT_PRESETLOCALLOSS);
    F(EVT_PRESETREMOTELOSS);
    F(EVT_PRESETLOCALMOTION);
    F(EVT_PRESETREMOTEMOTION);
    F(EVT_PRESETINTRUSION);
    F(EVT_PRESETTAMPERING);
    FI(reserved_2884).dt(bytes({1, 0, 0, 0, 1, 0, 0, 0}));
    F(EVT_LOCALAUDIODETECTION);
    F(EVT_REMOTEAUDIODETECTION);
    F(EVT_LINECROSSING);
    F(EVT_INTRUSION);
    F(EVT_TAMPERING);
    F(EVT_EMAILSERVER).host();
    F(EVT_EMAILID);
    F(EVT_EMAILPASS).secret();
    F(EVT_EMAILDEST);
    F(EVT_EMAILVATTACH);
    F(EVT_EMAILAUTHENT);
    F(EVT_EMAILPORT).d(25);
    F(EVT_FTPSERVER).host();
    F(EVT_FTPID);
    F(EVT_FTPPASS).secret();
    F(EVT_FTPPORT).d(21);
    F(EVT_FTPCONTUPLOAD);
    F(EVT_FTPUPLOADVIDEO);
    F(EVT_FTPCONTDURATION).d(10);
    F(EVT_FTPCONTINTERVAL).d(300);
    // The local sensor array has eight 1-byte fields and the remote array has four. The two preset
    // arrays that follow have four 2-byte fields each, hence the stride of 2.
    for (int i = 0; i < 8; ++i)
        b.add<uint8_t>("EVT_LOCALSENSOR_" + std::to_string(i + 1), OFF(EVT_LOCALSENSOR) + i);
    for (int i = 0; i < 4; ++i)
        b.add<uint8_t>("EVT_REMOTESENSOR_" + std::to_string(i + 1), OFF(EVT_REMOTESENSOR) + i);
    for (int i = 0; i < 4; ++i)
        b.add<uint16_t>("EVT_PRESETLOCALSENSOR_" + std::to_string(i + 1), OFF(EVT_PRESETLOCALSENSOR) + 2 * i);
    for (int i = 0; i < 4; ++i)
        b.add<uint16_t>("EVT_PRESETREMOTESENSOR_" + std::to_string(i + 1), OFF(EVT_PRESETREMOTESENSOR) + 2 * i);
    F(EVT_EMAILSENDER);
    F(EVT_FTPTOURBASEDIRECTORY);
    F(EVT_FTPTOURON);
    F(EVT_FTPTOURIMAGEUPLOAD);
    F(EVT_FTPTOURINTERVAL).d(60);
    F(EVT_FTPTOURNUMOFPRESET).d(4);
    // A value outside 1..6 becomes the fixed value 1.
    F(EVT_EMAILJPEGFRAME).d(1).ckv(INI_CK_OUTSIDE, 1, 1, 6).ckv(INI_CK_OUTSIDE, 1, 1, 10);
    F(EVT_FTPJPEGFRAME).d(1).ckv(INI_CK_OUTSIDE, 1, 1, 6);
    F(EVT_EMAILSSL);
    F(EVT_RQVMSSERVER).dt("0.0.0.0").host();
    F(EVT_RQVMSID).dt("admin");
    F(EVT_RQVMSPASS).dt("wvk70396").secret();
    F(EVT_RQVMSPORT).d(7001);
    F(EVT_RQVMSSOURCE).dt("ThermalEvent");
    F(EVT_RQVMSCAPTION).dt("area1");
    F(EVT_FTPFILENAME);
    // A value above 6 becomes 1.
    F(EVT_FTPJPEGINTERVAL).d(1).maxv(6, 1);
    F(EVT_FTPPOSTINTERVAL);
    F(EVT_FTPPOSTTIME);
    F(EVT_EMAILJPEGINTERVAL).d(1).maxv(6, 1);
    F(EVT_GDUPLOADVIDEO);
    F(EVT_GDJPEGFRAME).d(1);
    F(EVT_GDJPEGINTERVAL);

    // ---- page 7, display
    F(DIS_LOCALSENSOR);
    F(DIS_REMOTESENSOR);
    F(DIS_MOTION);
    F(DIS_SITEVIEW);
    F(DIS_SITEPOSITION).d(1);
    F(DIS_DISCONNECTSCREEN).d(1);
    F(DIS_LEDVIEW);

    // ---- page 10, record
    {
        // The default is the whole 335-byte area, zeroed except for the two bytes set next. Each
        // index is the member's record offset minus the area start, 3968.
        std::string a(335, '\0');
        // Index 2 corresponds to offset 3970.
        a[3970 - 3968] = 1;
        a[4234 - 3968] = 3;
        FI(rec_area_3968).dt(a);
        FI(rec_mode_4303).d(2).max(5);
        // This 23-byte area starts at 4304, so indexes 8 and 16 are offsets 4312 and 4320.
        std::string c(23, '\0');
        c[4312 - 4304] = 1;
        c[4320 - 4304] = 1;
        FI(rec_area_4304).dt(c);
        FI(rec_mode_4327).d(2).set(2);
        // Splits the scope storage into INI_ONVIF_SCOPES_STORED text fields of INI_ONVIF_SCOPE_LEN
        // bytes each, placed back to back.
        for (int i = 0; i < INI_ONVIF_SCOPES_STORED; ++i)
            b.add("onvif_scope_" + std::to_string(i + 1), OFF(onvif_scopes) + INI_ONVIF_SCOPE_LEN * i,
                  INI_ONVIF_SCOPE_LEN, INI_K_TEXT)
                .internal();
        FI(onvif_profile);
    }

    // ---- page 8, camera
    FI(cam_image_sensor_id);
    // The SET rule zeroes this field on every check pass.
    FI(cam_cleared_4804).set(0);
    // The whole image-settings block is registered as one area with its full default bytes. The
    // single-byte fields added after it overlap that block.
    b.add("cam_image_settings", OFF(cam_image), INI_IMAGE_SETTINGS_SIZE, INI_K_BYTES)
        .internal()
        .area()
        .dt(image_default(OFF(cam_image), INI_IMAGE_SETTINGS_SIZE));
    // Registers one internal byte inside the image block. Its default is taken from the same
    // default table at off - 4808, so the byte field and the block default agree.
    auto img8 = [&](const char *name, uint32_t off) -> FieldRef {
        FieldRef r = b.add<uint8_t>(name, off).internal();
        // The chain can use r here because no add() runs between creating r and returning it.
        r.d(INI_ImageSettingsDefaults()[off - 4808]);
        return r;
    };
    img8("cam_4820", 4820).zero();
    img8("cam_saturation", 4824);
    img8("cam_sharpness", 4825);
    img8("cam_brightness", 4826);
    img8("cam_contrast", 4827);
    // A value below 20 is reset to the default record's value.
    img8("cam_4925", 4925).ck(INI_CK_BELOW, 20);
    img8("cam_4928", 4928).zero();
    img8("cam_4929", 4929).zero();
    img8("cam_daynight_switch", 4945);
    // These two members are registered by their paths inside cam_image, not through F.
    b.add<uint8_t>("CAM_MANUAL_EXP_ENABLE", OFF(cam_image.CAM_MANUAL_EXP_ENABLE)).d(0);
    b.add<uint32_t>("CAM_MANUAL_EXP_VAL", OFF(cam_image.CAM_MANUAL_EXP_VAL)).d(0);
    // Seven day rows of 32 bytes, of which 24 digit bytes form each field.
    for (int d = 0; d < 7; ++d)
        b.add(std::string("cam_daynight_") + kDays[d], OFF(cam_image.cam_daynight_table) + 32 * d, 24, INI_K_DIGITS)
            .internal();

    // ---- page 11, PTZ
    FI(ptz_start_marker).d(INI_PTZ_START_MARKER);
    // Each preset takes 80 bytes. These hold a 4-byte used flag, a 64-byte name at +4, and zoom,
    // focus and iris at +68, +72 and +76.
    for (int n = 0; n < INI_PTZ_PRESETS; ++n)
    {
        uint32_t base = OFF(ptz_preset) + 80 * n;
        std::string p = "ptz_preset" + std::to_string(n) + "_";
        b.add<int32_t>(p + "used", base).internal();
        b.add(p + "name", base + 4, 64, INI_K_TEXT).internal();
        b.add<int32_t>(p + "zoom", base + 68).internal();
        b.add<int32_t>(p + "focus", base + 72).internal();
        b.add<int32_t>(p + "iris", base + 76).internal();
    }
    FI(ptz_home_zoom).d(0);
    FI(ptz_home_focus).d(-1);
    FI(ptz_home_iris).d(-1);
    FI(ptz_end_marker).d(INI_PTZ_END_MARKER);

    // ---- page 12, ETC
    for (int d = 0; d < 7; ++d)
        b.add(std::string("ETC_AUTOPARKINGSCHE") + kDays[d], OFF(ETC_AUTOPARKINGSCHE) + 32 * d, 24, INI_K_DIGITS);
    // The schedule rows above use the same 32-byte day stride with 24 digit bytes each.
    F(ETC_PANASG_GAMMA).d(10);
    F(ETC_PANASG_IRISMODE).d(1);
    F(ETC_PANASG_IRISLEVEL).d(512);
    F(ETC_PANASG_LOWGAIN).d(6);
    F(ETC_PANASG_MIDGAIN).d(6);
    F(ETC_PANASG_HIGHGAIN).d(6);
    F(ETC_PANASG_GAINSELECT).d(0);
    F(ETC_PANASG_NoiseDensityFilter).d(0);
    F(ETC_CTECIR_Mode).d(0);
    F(ETC_CTECIR_CameraMode).d(0);
    F(ETC_CTECIR_CDSLevel).d(1);
    F(ETC_CTECIR_CDSInterval).d(0);
    // 224 bytes, which is seven rows of 32, kept as one raw block.
    b.add("ETC_CTECIR_ManualStrength", OFF(ETC_CTECIR_ManualStrength), 7 * 32, INI_K_BYTES).internal();
    // Each of the four OSD blocks is 176 bytes. LEFT and RIGHT default to adjacent 9000-wide
    // spans, so block 3 gets 18000..27000.
    for (int n = 0; n < 4; ++n)
    {
        uint32_t base = OFF(ETC_PVOSD) + 176 * n;
        std::string p = "ETC_PVOSD" + std::to_string(n + 1);
        b.add<int32_t>(p + "LEFT", base).d(9000 * n);
        b.add<int32_t>(p + "RIGHT", base + 4).d(9000 * (n + 1));
        for (int io = 0; io < 2; ++io)
        {
            // The IN and OUT parts are 84 bytes each, made of ENABLE, a 64-byte STRING at +4, and
            // X, Y, FONTSIZE and COLOR at +68..+80.
            uint32_t t = base + 8 + 84 * io;
            std::string q = p + (io ? "OUT" : "IN");
            b.add<int32_t>(q + "ENABLE", t);
            b.add(q + "STRING", t + 4, 64, INI_K_TEXT);
            b.add<int32_t>(q + "X", t + 68);
            b.add<int32_t>(q + "Y", t + 72);
            b.add<int32_t>(q + "FONTSIZE", t + 76).d(30);
            b.add<int32_t>(q + "COLOR", t + 80);
        }
    }
    // The motion schedule uses the same 32-byte day rows, with a default of 1.
    for (int d = 0; d < 7; ++d)
        b.add(std::string("ETC_MOTIONSCHE") + kDays[d], OFF(ETC_MOTIONSCHE) + 32 * d, 24, INI_K_DIGITS)
            .dt(std::string(1, '\x01'));
    {
        // Ten consecutive bytes, named by position. ap[i] and apd[i] must stay aligned.
        static const char *const ap[10] = {"Sensitivity", "Height",        "Zoom",    "Size",   "ResetTime",
                                           "Mode",        "ResetPosition", "Display", "Enable", "Zoomlimit"};
        static const int apd[10] = {1, 0, 1, 0, 0, 2, 1, 0, 0, 0};
        for (int i = 0; i < 10; ++i)
            b.add<uint8_t>(std::string("ETC_AutoPursuit_") + ap[i], OFF(ETC_AutoPursuit_Sensitivity) + i).d(apd[i]);
    }
    // Each of the eight channels is 68 bytes: a 64-byte text at +0, a 2-byte port at +64 and a
    // 1-byte enable at +66. Byte +67 is not registered.
    for (int c = 0; c < 8; ++c)
    {
        uint32_t base = OFF(ETC_MPEGTS) + 68 * c;
        std::string ch = std::to_string(c);
        b.add("ETC_MPEGTS_DestinationIP_Ch" + ch, base, 64, INI_K_TEXT);
        b.add<uint16_t>("ETC_MPEGTS_DestinationPORT_Ch" + ch, base + 64);
        b.add<uint8_t>("ETC_MPEGTS_ENABLE_Ch" + ch, base + 66);
    }
    // The names carry record offsets 31756..31763. Each byte is reset to the default when it is
    // above 10.
    for (int i = 0; i < 8; ++i)
        b.add<uint8_t>("etc_value_" + std::to_string(31756 + i), OFF(etc_values_31756) + i).internal().d(5).max(10);

    // ---- page 13, thermal
    F(NET_THERMAL_R).df(1923.62279);
    F(NET_THERMAL_B).df(89.74771);
    F(NET_THERMAL_F).df(306.25);
    F(NET_THERMAL_O).df(6271.62721);
    F(NET_THERMAL_E).df(1.0);
    F(NET_THERMAL_TWIN).df(298.15);
    F(NET_THERMAL_TATM).df(298.15);
    F(NET_THERMAL_P1).df(0.0);
    F(NET_THERMAL_P2).df(0.0);
    F(NET_THERMAL_RAD_ENABLE).d(1);
    F(NET_THERMAL_TLINEAR_ENABLE).d(0);
    F(NET_THERMAL_TAUWIN).df(1.0);
    F(NET_THERMAL_TAUATM).df(1.0);
    F(NET_THERMAL_TBKG).df(298.15);
    F(NET_THERMAL_TREFL).df(298.15);
    F(NET_THERMAL_GAMMAWIN).df(0.0);
    {
        // Four consecutive int32 fields whose defaults come from tp by index.
        static const int tp[4] = {180, 150, 3, 3};
        for (int i = 0; i < 4; ++i)
            b.add<int32_t>("thermal_param_" + std::to_string(i + 1), OFF(thermal_params) + 4 * i).internal().d(tp[i]);
    }
    F(NET_THERMAL_TEMP_MAX).d(100);
    F(NET_THERMAL_TEMP_MIN).d(20);
    // Ten 6-byte entries: X as u16 at +0, Y as u16 at +2 and a colour byte at +5. Byte +4 is not
    // registered.
    for (int k = 0; k < 10; ++k)
    {
        uint32_t base = OFF(NET_THERMAL_TEMP) + 6 * k;
        char kk[3];
        // Formats k as two digits; kk holds the two digits and the terminator.
        std::snprintf(kk, sizeof kk, "%02d", k);
        // X cycles through 20, 50, 80, 110 and 140, so k = 7 gives 80. Y is 30 for the first five
        // entries and 80 for the rest.
        b.add<uint16_t>(std::string("NET_THERMAL_TEMP_X") + kk, base).d(20 + 30 * (k % 5));
        b.add<uint16_t>(std::string("NET_THERMAL_TEMP_Y") + kk, base + 2).d(k < 5 ? 30 : 80);
        b.add<uint8_t>(std::string("NET_THERMAL_TEMP_COL") + kk, base + 5).d(0);
    }
    F(NET_THERMAL_CMOS_MV);
    F(NET_THERMAL_MV);
    F(NET_THERMAL_CMOS_MH);
    F(NET_THERMAL_MH);
    F(NET_THERMAL_DRU);
    F(NET_THERMAL_DRL);
    F(NET_THERMAL_TMAX).d(34);
    F(NET_THERMAL_TMIN).d(17);
    F(NET_THERMAL_OFFSET).df(0.0);
    F(NET_THERMAL_EVENT_ON);
    F(NET_THERMAL_DUAL_MAX_KELVIN).df(50.0);
    F(NET_THERMAL_DUAL_MIN_KELVIN).df(0.0);
    F(NET_THERMAL_ALARM_LOWER_RANGE).df(-10.0);
    F(NET_THERMAL_ALARM_UPPER_RANGE).df(140.0);
    F(NET_THERMAL_ALARM_TIMEA);
    F(NET_THERMAL_ALARM_TIMEB);
    F(NET_THERMAL_MODET).d(1);
    F(NET_THERMAL_COLORBAR).d(2).max(11); // palette codes 0-11
    F(NET_THERMAL_SINGLE_MODE);
    F(NET_THERMAL_SYS_GAIN_MODE);
    F(NET_THERMAL_EVENT_RELAY);
    F(NET_THERMAL_FLICKERLESS);
    F(NET_THERMAL_OSD_ON).d(1);
    F(NET_THERMAL_DISPLAY_MODE_PRIMARY);
    F(NET_THERMAL_DISPLAY_MODE_SECONDARY);
    F(NET_THERMAL_WHITE_LED_BRIGHTNESS);
    F(NET_THERMAL_ALARM_LED_ONOFF).d(1);
    F(NET_THERMAL_REFERENCE_POINT).d(50);
    F(NET_THERMAL_ALPHA_BLENDING).d(50);
    F(NET_THERMAL_LDC_RATIO_THERMAL).d(0);
    F(NET_THERMAL_LDC_RATIO_CMOS).d(120);
    F(NET_THERMAL_CAM_FLIP);
    F(NET_THERMAL_CAM_MIRROR);
    F(NET_THERMAL_SPOT_HOT).d(1);
    F(NET_THERMAL_SPOT_COLD);
    F(NET_THERMAL_SPOT_CENTER);
    F(NET_THERMAL_CMOS_SCALEX).d(480);
    F(NET_THERMAL_CMOS_SCALEY).d(360);
    F(NET_THERMAL_THERMAL_SCALEX).d(320);
    F(NET_THERMAL_THERMAL_SCALEY).d(240);
    F(NET_THERMAL_RAWDATA_FRAMERATE).d(9);
    F(NET_THERMAL_IRAY_YUV_MODE);
    F(NET_THERMAL_OVERLAY_TEST_MODE);

    // Sorts by offset so that every walk over the table follows record order. The sort is stable,
    // so fields that share an offset, such as a block and its first byte, keep their declaration
    // order.
    std::stable_sort(b.v.begin(), b.v.end(), [](const INI_FIELD &x, const INI_FIELD &y) { return x.offset < y.offset; });
    return std::move(b.v);
}
#undef F
#undef FI
#undef OFF

// Returns the address of the field's first byte inside the record. Nothing here checks offset plus
// size against the record.
uint8_t *at(INIT_VAL *rec, const INI_FIELD &f) { return reinterpret_cast<uint8_t *>(rec) + f.offset; }
const uint8_t *at(const INIT_VAL *rec, const INI_FIELD &f) { return reinterpret_cast<const uint8_t *>(rec) + f.offset; }

// memcpy reads the value from a possibly unaligned address without breaking aliasing rules.
template <typename T> T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void store(uint8_t *p, T v) { std::memcpy(p, &v, sizeof v); }

// These are the kinds handled by INI_GetInt and INI_SetInt, and the only kinds the rules apply to.
bool is_int_kind(INI_KIND k)
{
    return k == INI_K_U8 || k == INI_K_U16 || k == INI_K_U32 || k == INI_K_I16 || k == INI_K_I32 || k == INI_K_IPV4;
}

// Returns whether rule c fires for value v. SET always fires, while NONE and any unlisted op never
// fire.
bool check_hits(const INI_CHECK &c, int64_t v)
{
    switch (c.op)
    {
    case INI_CK_NONE: return false;
    case INI_CK_MAX: return v > c.a;
    case INI_CK_ZERO: return v == 0;
    case INI_CK_NONZERO: return v != 0;
    case INI_CK_SET: return true;
    case INI_CK_OUTSIDE: return v < c.a || v > c.b;
    // GAP fires inside the band a..b or above c.
    case INI_CK_GAP: return (c.a <= v && v <= c.b) || v > c.c;
    // PORT allows exactly a, or any port above 1024.
    case INI_CK_PORT: return v != c.a && v <= 1024;
    case INI_CK_BELOW: return v < c.a;
    }
    return false;
}
} // namespace

// The table is built once, on the first call, through a function-local static, and it is never
// changed after that.
const std::vector<INI_FIELD> &INI_Fields()
{
    static const std::vector<INI_FIELD> fields = build_fields();
    return fields;
}

// Finds a field by its exact name, returning null when no field has that name.
const INI_FIELD *INI_FindField(std::string_view name)
{
    // The keys view the names stored in the static table, so they stay valid for the life of the
    // program.
    static const std::unordered_map<std::string_view, const INI_FIELD *> index = [] {
        std::unordered_map<std::string_view, const INI_FIELD *> m;
        // If two fields share a name, emplace keeps the first one in offset order.
        for (const INI_FIELD &f : INI_Fields())
            m.emplace(f.name, &f);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Reads an integer-kind field, sign-extending I16 and I32 and zero-extending the unsigned kinds.
// Any other kind reads as 0.
int64_t INI_GetInt(const INIT_VAL *rec, const INI_FIELD &f)
{
    const uint8_t *p = at(rec, f);
    switch (f.kind)
    {
    case INI_K_U8: return p[0];
    case INI_K_U16: return load<uint16_t>(p);
    case INI_K_U32:
    case INI_K_IPV4: return load<uint32_t>(p);
    case INI_K_I16: return load<int16_t>(p);
    case INI_K_I32: return load<int32_t>(p);
    default: return 0;
    }
}

// Truncates v to the field's width, so 300 written to a U8 field stores 44. Kinds other than the
// integer kinds are left untouched.
void INI_SetInt(INIT_VAL *rec, const INI_FIELD &f, int64_t v)
{
    uint8_t *p = at(rec, f);
    switch (f.kind)
    {
    case INI_K_U8: p[0] = static_cast<uint8_t>(v); break;
    case INI_K_U16: store<uint16_t>(p, static_cast<uint16_t>(v)); break;
    case INI_K_U32:
    case INI_K_IPV4: store<uint32_t>(p, static_cast<uint32_t>(v)); break;
    case INI_K_I16: store<int16_t>(p, static_cast<int16_t>(v)); break;
    case INI_K_I32: store<int32_t>(p, static_cast<int32_t>(v)); break;
    default: break;
    }
}

// A non-double field is read as an integer and converted, so a text field yields 0.0.
double INI_GetDouble(const INIT_VAL *rec, const INI_FIELD &f)
{
    return f.kind == INI_K_DOUBLE ? load<double>(at(rec, f)) : static_cast<double>(INI_GetInt(rec, f));
}

// Renders a field as the text that INI_ParseField accepts back for the same kind.
std::string INI_FormatField(const INIT_VAL *rec, const INI_FIELD &f, bool show_secret)
{
    const uint8_t *p = at(rec, f);
    char buf[64];
    switch (f.kind)
    {
    // The value's high byte is printed first, so 0x0A000001 prints as 10.0.0.1.
    case INI_K_IPV4: {
        uint32_t v = load<uint32_t>(p);
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
        return buf;
    }
    case INI_K_DOUBLE: {
        double v = load<double>(p);
        // to_chars with no format gives the shortest text that reads back as the same double.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return std::string(buf, r.ptr);
    }
    case INI_K_TEXT: {
        // A masked secret shows only whether it is set: "***" when set, or empty when the first
        // byte is 0.
        if ((f.flags & INI_F_SECRET) && !show_secret)
            return p[0] ? "***" : "";
        std::string s;
        // Stops at the first NUL or at the field's end, whichever comes first.
        for (uint32_t i = 0; i < f.size && p[i]; ++i)
        {
            unsigned char c = p[i];
            if (c == '\\')
                s += "\\\\";
            else if (c == '\n')
                s += "\\n";
            else if (c < 0x20 || c >= 0x7f)
            {
                // Control bytes and bytes from 0x7f up are printed as \xHH, e.g. a tab prints as
                // \x09.
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                s += buf;
            }
            else
                s.push_back(static_cast<char>(c));
        }
        return s;
    }
    // Prints two lowercase hex digits per byte, so a 12-byte field gives 24 characters.
    case INI_K_BYTES: {
        std::string s;
        for (uint32_t i = 0; i < f.size; ++i)
        {
            std::snprintf(buf, sizeof buf, "%02x", p[i]);
            s += buf;
        }
        return s;
    }
    // Each byte is printed in decimal, so bytes 0..9 give one character each.
    case INI_K_DIGITS: {
        std::string s;
        for (uint32_t i = 0; i < f.size; ++i)
            s += std::to_string(p[i]);
        return s;
    }
    case INI_K_MAC:
        std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
        return buf;
    // All integer kinds other than IPv4 are printed in decimal.
    default: return std::to_string(INI_GetInt(rec, f));
    }
}

// Returns 0 on success and -1 on failure. Each case validates all of the text before writing, so a
// failed parse leaves the record unchanged.
int INI_ParseField(INIT_VAL *rec, const INI_FIELD &f, std::string_view text)
{
    uint8_t *p = at(rec, f);
    switch (f.kind)
    {
    case INI_K_IPV4: {
        uint32_t v = 0;
        int parts = 0;
        size_t i = 0;
        while (parts < 4)
        {
            unsigned octet = 0;
            // from_chars takes only digits here, so signs, spaces and empty octets all fail.
            auto r = std::from_chars(text.data() + i, text.data() + text.size(), octet);
            if (r.ec != std::errc() || octet > 255 || r.ptr == text.data() + i)
                return -1;
            v = (v << 8) | octet;
            ++parts;
            i = static_cast<size_t>(r.ptr - text.data());
            if (parts < 4)
            {
                // Each of the first three octets must be followed by a dot, so "1.2.3" fails.
                if (i >= text.size() || text[i] != '.')
                    return -1;
                ++i;
            }
        }
        if (i != text.size())
            return -1;
        store<uint32_t>(p, v);
        return 0;
    }
    case INI_K_DOUBLE: {
        double v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole text must parse, and infinities and NaN are refused.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v))
            return -1;
        store<double>(p, v);
        return 0;
    }
    // Undoes INI_FormatField's escapes: \\, \n and \xHH with two hex digits. Any other escape, or
    // a trailing backslash, fails.
    case INI_K_TEXT: {
        std::string s;
        for (size_t i = 0; i < text.size(); ++i)
        {
            char c = text[i];
            if (c != '\\')
            {
                s.push_back(c);
                continue;
            }
            if (++i >= text.size())
                return -1;
            if (text[i] == '\\')
                s.push_back('\\');
            else if (text[i] == 'n')
                s.push_back('\n');
            else if (text[i] == 'x' && i + 2 < text.size() && HEX_Value(text[i + 1]) >= 0 && HEX_Value(text[i + 2]) >= 0)
            {
                // Combines the two hex digits into one byte, e.g. \x41 becomes 0x41.
                s.push_back(static_cast<char>(HEX_Value(text[i + 1]) * 16 + HEX_Value(text[i + 2])));
                i += 2;
            }
            else
                return -1;
        }
        // The text needs room for a terminator, so a 64-byte field takes at most 63 characters. An
        // embedded NUL would cut the text short and is refused.
        if (s.size() >= f.size || s.find('\0') != std::string::npos)
            return -1;
        // Zero-fills the whole field first, so no old bytes remain after the new text.
        std::memset(p, 0, f.size);
        std::memcpy(p, s.data(), s.size());
        return 0;
    }
    case INI_K_BYTES: {
        // Exactly two hex digits per byte are required, e.g. 24 characters for a 12-byte field.
        if (text.size() != 2 * static_cast<size_t>(f.size))
            return -1;
        for (char c : text)
            if (HEX_Value(c) < 0)
                return -1;
        for (uint32_t i = 0; i < f.size; ++i)
            p[i] = static_cast<uint8_t>(HEX_Value(text[2 * i]) * 16 + HEX_Value(text[2 * i + 1]));
        return 0;
    }
    case INI_K_DIGITS: {
        if (text.size() != f.size)
            return -1;
        for (char c : text)
            if (c < '0' || c > '9')
                return -1;
        // Stores each digit's value, not its character, so "1" becomes byte 1.
        for (uint32_t i = 0; i < f.size; ++i)
            p[i] = static_cast<uint8_t>(text[i] - '0');
        return 0;
    }
    case INI_K_MAC: {
        // Accepts only the form xx:xx:xx:xx:xx:xx, with two hex digits per byte.
        if (text.size() != 17)
            return -1;
        uint8_t m[6];
        for (int i = 0; i < 6; ++i)
        {
            int hi = HEX_Value(text[3 * i]), lo = HEX_Value(text[3 * i + 1]);
            if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':'))
                return -1;
            m[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        std::memcpy(p, m, 6);
        return 0;
    }
    // Covers the integer kinds. The text has an optional leading minus, then an optional 0x or 0X
    // prefix, then the digits.
    default: {
        int64_t v = 0;
        std::string_view t = text;
        int base = 10;
        bool neg = false;
        if (!t.empty() && t[0] == '-')
            neg = true, t.remove_prefix(1);
        // A prefix is taken only when digits follow it, so "0x" alone is parsed in decimal and
        // fails at the x.
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
            base = 16, t.remove_prefix(2);
        if (t.empty())
            return -1;
        // The whole remaining text must be consumed. A value that overflows int64 fails here.
        auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size())
            return -1;
        // The sign is applied after parsing, so "-0x10" gives -16.
        if (neg)
            v = -v;
        int64_t lo = 0, hi = 0;
        switch (f.kind)
        {
        case INI_K_U8: lo = 0, hi = 0xFF; break;
        case INI_K_U16: lo = 0, hi = 0xFFFF; break;
        case INI_K_U32: lo = 0, hi = 0xFFFFFFFFll; break;
        case INI_K_I16: lo = -32768, hi = 32767; break;
        case INI_K_I32: lo = INT32_MIN, hi = INT32_MAX; break;
        default: return -1;
        }
        // The range follows the field's width, so "256" fails for U8 and "-1" fails for every
        // unsigned kind.
        if (v < lo || v > hi)
            return -1;
        INI_SetInt(rec, f, v);
        return 0;
    }
    }
}

// Runs every field's rules over rec and restores values from def. When report is given, it also
// counts ruled fields and failures per page.
void INI_ApplyFieldChecks(INIT_VAL *rec, const INIT_VAL *def, INI_CHECK_REPORT *report)
{
    for (const INI_FIELD &f : INI_Fields())
    {
        // Text fields carry no rules; only their last byte is forced to 0.
        if (f.kind == INI_K_TEXT)
        {
            at(rec, f)[f.size - 1] = 0; // a text read from the file is always terminated
            continue;
        }
        if (!is_int_kind(f.kind))
            continue;
        // The original value is kept for the report, because the rules may rewrite the field.
        const int64_t stored = INI_GetInt(rec, f);
        bool ruled = false, hit = false;
        for (const INI_CHECK &c : f.check)
        {
            if (c.op == INI_CK_NONE)
                continue;
            // Each rule tests the current value, so a rule sees the result of the rule before it.
            bool fires = check_hits(c, INI_GetInt(rec, f));
            // A SET rule rewrites the field but is not a validity test, so it neither counts the
            // field as checked nor marks a failure.
            if (c.op != INI_CK_SET)
            {
                ruled = true;
                hit = hit || fires;
            }
            // Fixed-value rules write c.value. Default rules copy the same field from the default
            // record, not the table's def_int.
            if (fires)
                INI_SetInt(rec, f, c.to_default ? INI_GetInt(def, f) : c.value);
        }
        // Only fields with a real rule are counted, and only on pages 0..15.
        if (!report || !ruled || f.page >= 16)
            continue;
        ++report->checked[f.page];
        if (hit)
        {
            ++report->failed[f.page];
            // Records the field with its stored and final values, e.g. SYS_LANGUAGE with 16 and 0.
            report->hits.push_back({&f, stored, INI_GetInt(rec, f)});
        }
    }
}

// Judges a record unreadable from a check report. Only pages with at least four checked fields are
// counted.
bool INI_RecordIsGarbage(const INI_CHECK_REPORT &report)
{
    int pages = 0, failing = 0;
    for (int p = 0; p < 16; ++p)
    {
        if (report.checked[p] < 4)
            continue;
        ++pages;
        // A page fails when at least half of its checked fields failed.
        if (2 * report.failed[p] >= report.checked[p])
            ++failing;
    }
    // With checked counts {10, 5, 3} and failed counts {5, 1, 3}, the third page is skipped and
    // the first fails. One failing page out of two then makes the record garbage.
    return pages > 0 && 2 * failing >= pages;
}

// Returns the port field for each service. The position in this list is the INI_SERVICE value that
// selects it.
const INI_FIELD &INI_ServicePortField(INI_SERVICE svc)
{
    // The lookups run once, on the first call.
    static const INI_FIELD *const fields[INI_SVC_COUNT] = {
        INI_FindField("NET_HTTPPORT"), INI_FindField("NET_RTSPPORT"), INI_FindField("NET_HTTPSPORT"),
        INI_FindField("NET_SSH_PORT"), INI_FindField("NET_BASEPORT")};
    return *fields[svc];
}

bool INI_ServicePortFree(const INIT_VAL *rec, INI_SERVICE svc, uint32_t port)
{
    const uint32_t last = svc == INI_SVC_HTTP ? port + 1 : port; // HTTP takes two ports
    // For HTTP, 65535 is refused because its second port would be 65536. Port 0, and any range
    // that touches INI_RESERVED_PORT, is also refused.
    if (port == 0 || last > 65535 || port == INI_RESERVED_PORT || last == INI_RESERVED_PORT)
        return false;
    for (int o = 0; o < INI_SVC_COUNT; ++o)
    {
        if (o == svc)
            continue;
        // Reads each other service's current port from rec. An HTTP service there occupies its
        // port and the next one.
        uint32_t lo = static_cast<uint32_t>(INI_GetInt(rec, INI_ServicePortField(static_cast<INI_SERVICE>(o))));
        uint32_t hi = o == INI_SVC_HTTP ? lo + 1 : lo;
        // Two inclusive ranges overlap. For example, HTTP on 553 also takes 554, which clashes
        // with RTSP on 554.
        if (port <= hi && lo <= last)
            return false;
    }
    return true;
}

// Applies a field's rules to a candidate value without touching any record, and returns the
// result. SET rules are included, and non-integer kinds pass through unchanged.
int64_t INI_CheckedValue(const INI_FIELD &f, int64_t v, const INIT_VAL *def)
{
    if (!is_int_kind(f.kind))
        return v;
    // The rules run in the same order as in INI_ApplyFieldChecks, so each rule tests the value
    // left by the one before.
    for (const INI_CHECK &c : f.check)
        if (c.op != INI_CK_NONE && check_hits(c, v))
            v = c.to_default ? INI_GetInt(def, f) : c.value;
    return v;
}
