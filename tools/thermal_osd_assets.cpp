// Writes the on-screen display's glyph, logo and icon BMP files, which a
// device carries under /home/zvr/assets, for a development device root.
//
//   thermal_osd_assets [--top-down] [--if-missing] FOLDER
//
// FOLDER is the assets folder itself, e.g. "$IPCAM_ROOT/home/zvr/assets".
// --if-missing leaves a folder that already has a font alone; --top-down
// writes top-down BMPs (negative height) instead of the usual bottom-up ones.
#include "tools/osd_font_assets.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    bool top_down = false, if_missing = false;
    std::string dir;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--top-down") == 0)
            top_down = true;
        else if (std::strcmp(argv[i], "--if-missing") == 0)
            if_missing = true;
        else if (argv[i][0] == '-' || !dir.empty())
        {
            std::fprintf(stderr, "usage: %s [--top-down] [--if-missing] FOLDER\n", argv[0]);
            return 2;
        }
        else
            dir = argv[i];
    }
    if (dir.empty())
    {
        std::fprintf(stderr, "usage: %s [--top-down] [--if-missing] FOLDER\n", argv[0]);
        return 2;
    }
    struct stat st;
    if (if_missing && ::stat((dir + "/bmp_font/dual/o_0.bmp").c_str(), &st) == 0)
        return 0;
    int n = osd_assets::write_all(dir, top_down);
    if (n < 0)
    {
        std::fprintf(stderr, "%s: cannot write the assets into %s\n", argv[0], dir.c_str());
        return 1;
    }
    std::printf("%d files written into %s\n", n, dir.c_str());
    return 0;
}
