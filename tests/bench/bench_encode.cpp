// Encode cost per frame for every resolution that a model offers in its
// stream lists, H.264 (constant bit rate, the encoder settings of the camera)
// and MJPEG, on the moving test pattern at the encoder's own size.
//   bench_encode [frames per resolution, default 60]
#include "hi3516a300_comm.h"
#include "hi_api.h"
#include "model_property.h"
#include "resolution.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <set>
#include <vector>

namespace
{
// Sends n pictures of w x h to the channel and waits for each frame; the
// mean time from handing a picture over to its frame being ready, in
// milliseconds, and the mean frame size.
void Run(VENC_CHN chn, HI_U32 w, HI_U32 h, int n, double *ms, double *bytes)
{
    // Eight pictures of a moving ramp with a moving bar, drawn before timing.
    const int kPics = 8;
    std::vector<std::vector<uint8_t>> mem(kPics, std::vector<uint8_t>((size_t)w * h * 3 / 2, 128));
    for (int i = 0; i < kPics; i++) {
        for (HI_U32 y = 0; y < h; y++)
            for (HI_U32 x = 0; x < w; x++)
                mem[i][(size_t)y * w + x] = (uint8_t)(x + y + (HI_U32)i * 8);
        for (HI_U32 y = 0; y < h / 2; y++)
            mem[i][(size_t)w * h + (size_t)y * w + ((HI_U32)i * 16 + y) % w] = 200;
    }
    VIDEO_FRAME_INFO_S f{};
    VIDEO_FRAME_S &v = f.stVFrame;
    v.u32Width = w;
    v.u32Height = h;
    v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    v.u32Stride[0] = v.u32Stride[1] = w;
    int fd = HI_MPI_VENC_GetFd(chn);
    size_t total = 0;
    double busy = 0;
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> &m = mem[i % kPics];
        v.u64VirAddr[0] = v.u64PhyAddr[0] = (HI_U64)(uintptr_t)m.data();
        v.u64VirAddr[1] = v.u64PhyAddr[1] = (HI_U64)(uintptr_t)(m.data() + (size_t)w * h);
        v.u64PTS = (HI_U64)i * 33334;
        auto t0 = std::chrono::steady_clock::now();
        if (HI_MPI_VENC_SendFrame(chn, &f, -1) != 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            break;
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        VENC_CHN_STATUS_S st;
        HI_MPI_VENC_QueryStatus(chn, &st);
        std::vector<VENC_PACK_S> packs(st.u32CurPacks);
        VENC_STREAM_S s{};
        s.pstPack = packs.data();
        s.u32PackCount = st.u32CurPacks;
        if (HI_MPI_VENC_GetStream(chn, &s, 1) != 0)
            break;
        for (HI_U32 k = 0; k < s.u32PackCount; k++)
            total += packs[k].u32Len - packs[k].u32Offset;
        HI_MPI_VENC_ReleaseStream(chn, &s);
    }
    *ms = busy * 1000 / n;
    *bytes = (double)total / n;
}
} // namespace

int main(int argc, char **argv)
{
    int frames = argc > 1 ? std::atoi(argv[1]) : 60;
    if (frames < 1)
        frames = 1;
    if (hi_sys_init() != 0) {
        std::fprintf(stderr, "media system did not start\n");
        return 1;
    }
    std::set<int> codes;
    for (int m = 0; model_table[m]->model_id != 0; m++)
        for (int secondary = 0; secondary < 2; secondary++) {
            int idx = secondary ? model_table[m]->secondary_resolution_limit : model_table[m]->primary_resolution_limit;
            for (int k = 0; k < RESOLUTION_LIST_SLOTS && resolution_list[idx][k] >= 0; k++)
                codes.insert(resolution_list[idx][k]);
        }
    VENC_GOP_ATTR_S gop;
    HI3516A300_COMM_VENC_GetGopAttr(0, &gop);
    std::printf("%-6s %-11s %-7s %12s %12s\n", "code", "size", "codec", "ms/frame", "bytes/frame");
    for (int code : codes) {
        int32_t w = 0, h = 0;
        int crop = util_get_width_height_from_resolution(&w, &h, code);
        h -= crop > 0 ? crop : 0;
        int size = hi_pic_size_code(w, h);
        for (PAYLOAD_TYPE_E pt : {PT_H264, PT_MJPEG}) {
            const char *name = pt == PT_H264 ? "h264" : "mjpeg";
            char dims[16];
            std::snprintf(dims, sizeof dims, "%dx%d", w, h);
            if (size < 0) {
                std::printf("%-6d %-11s %-7s %12s\n", code, dims, name, "no encoder size");
                continue;
            }
            if (HI3516A300_COMM_VENC_Start(0, pt, size, VENC_RC_CBR, 30, 30, 6144, 2, 1, HI_FALSE, &gop) != 0) {
                std::printf("%-6d %-11s %-7s %12s\n", code, dims, name, "start failed");
                continue;
            }
            double ms = 0, bytes = 0;
            Run(0, (HI_U32)w, (HI_U32)h, frames, &ms, &bytes);
            HI3516A300_COMM_VENC_Stop(0);
            std::printf("%-6d %-11s %-7s %12.2f %12.0f\n", code, dims, name, ms, bytes);
        }
    }
    hi_sys_exit();
    return 0;
}
