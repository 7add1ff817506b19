// Helpers shared by the media tests: H.264 NAL parsing and ffprobe.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace mediatest
{
struct Nal
{
    int type;
    int startCodeLen;
};

// The NAL units of an Annex-B buffer with the length of each start code.
inline std::vector<Nal> ParseNals(const uint8_t *p, size_t n)
{
    std::vector<Nal> out;
    size_t i = 0;
    while (i + 3 < n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            int sc = (i > 0 && p[i - 1] == 0) ? 4 : 3;
            out.push_back({p[i + 3] & 0x1f, sc});
            i += 3;
        } else
            i++;
    }
    return out;
}

inline std::string Run(const std::string &cmd)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p)
        return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0)
        out.append(buf.data(), n);
    return out;
}

// "codec_name=h264\nprofile=Main\nwidth=640\nheight=480\n" for the first video stream.
inline std::string ProbeStream(const std::string &file, const char *format = nullptr)
{
    std::string f = format ? std::string(" -f ") + format : "";
    return Run("ffprobe -v error" + f + " -select_streams v:0 -show_entries stream=codec_name,profile,width,height "
               "-of default=nw=1 '" + file + "' 2>&1");
}

// One line per frame: "1" for a key frame, "0" otherwise.
inline std::vector<int> ProbeKeyFrames(const std::string &file, const char *format = nullptr)
{
    std::string f = format ? std::string(" -f ") + format : "";
    std::string out = Run("ffprobe -v error" + f + " -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" +
                          file + "' 2>/dev/null");
    std::vector<int> keys;
    for (char c : out)
        if (c == '0' || c == '1')
            keys.push_back(c - '0');
    return keys;
}
} // namespace mediatest
