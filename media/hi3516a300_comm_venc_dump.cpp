// SoC support layer: diagnostic worker threads that nothing in the running
// camera starts: the encoded-stream dump (plain and split by SVC-T layer) and
// the QP-map feeder that sends VPSS pictures to encoders with a fixed QP map.
#include "hi3516a300_comm.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/select.h>
#include <vector>

namespace
{
constexpr int kMaxList = 16;

// Shared by both dump workers, which also share gDumpPid, so only one dump worker at a time is
// tracked for StopGetStream.
struct DumpPara
{
    // Raised by StartWorker and lowered by StopWorker, while the worker reads it before each wait.
    std::atomic<int> bThreadStart{0};
    // Only the plain dump thread reads this list; the SVC-T thread uses the indices 0 to s32Cnt-1
    // as channel numbers.
    VENC_CHN VeChn[kMaxList];
    HI_S32 s32Cnt = 0;
};

// Filled by HI3516A300_COMM_VENC_QpmapSendFrame before its thread starts; u32Width and u32Height
// set the size of each map the thread builds.
struct QpmapPara
{
    std::atomic<int> bThreadStart{0};
    VPSS_GRP VpssGrp = 0;
    VPSS_CHN VpssChn = 0;
    VENC_CHN VeChn[kMaxList];
    HI_S32 s32Cnt = 0;
    HI_U32 u32Width = 0, u32Height = 0;
};

DumpPara gDump;
QpmapPara gQpmap;
pthread_t gDumpPid, gQpmapPid;

// A channel count kept within the lists (0 to kMaxList).
HI_S32 ListCount(HI_S32 count) { return count < 0 ? 0 : count > kMaxList ? kMaxList : count; }

// Starts a worker thread under its name with its run flag raised; the flag
// drops again when the thread cannot be made.
HI_S32 StartWorker(std::atomic<int> &run, pthread_t *pid, void *(*fn)(void *), const char *name)
{
    // The flag is raised before the thread exists, so the worker's first check of it already reads
    // 1; if pthread_create fails (it returns an error code, not -1), the flag is put back to 0 and
    // that code is returned.
    run = 1;
    HI_S32 ret = pthread_create(pid, nullptr, fn, nullptr);
    if (ret == 0)
        pthread_setname_np(*pid, name);
    else
        run = 0;
    return ret;
}

// Lowers a worker's run flag and waits for the thread when it was running.
HI_S32 StopWorker(std::atomic<int> &run, pthread_t pid)
{
    // exchange makes only the caller that sees the flag at 1 join, so a second stop, or a stop
    // with no worker started, returns at once; the result is HI_SUCCESS either way.
    if (run.exchange(0) == 1)
        pthread_join(pid, nullptr);
    return HI_SUCCESS;
}

// One pass over a channel that the descriptor says is readable: fetch, hand to
// the writer, release. Returns false when the pass over the channels should end.
template <typename W> bool FetchOne(VENC_CHN chn, bool svct, W &&write)
{
    VENC_CHN_STATUS_S st;
    HI_S32 ret = HI_MPI_VENC_QueryStatus(chn, &st);
    if (ret != HI_SUCCESS) {
        // svct only picks the log text; both dump threads otherwise take the same path.
        if (svct)
            COMM_PRT("HI_MPI_VENC_Query chn[%d] failed with %#x!\n", chn, (unsigned)ret);
        else
            COMM_PRT("HI_MPI_VENC_QueryStatus chn[%d] failed with %#x!\n", chn, (unsigned)ret);
        return false;
    }
    // A readable descriptor with no packs counts as done: the pass goes on to the next ready
    // channel.
    if (st.u32CurPacks == 0) {
        COMM_PRT("NOTE: Current  frame is NULL!\n");
        return true;
    }
    VENC_STREAM_S stream;
    std::memset(&stream, 0, sizeof stream);
    // One pack array per fetch, sized from the status just queried, freed on every path below.
    stream.pstPack = static_cast<VENC_PACK_S *>(std::malloc(sizeof(VENC_PACK_S) * st.u32CurPacks));
    if (!stream.pstPack) {
        COMM_PRT("malloc stream pack failed!\n");
        return false;
    }
    stream.u32PackCount = st.u32CurPacks;
    ret = HI_MPI_VENC_GetStream(chn, &stream, 1);
    if (ret != HI_SUCCESS) {
        std::free(stream.pstPack);
        COMM_PRT("HI_MPI_VENC_GetStream failed with %#x!\n", (unsigned)ret);
        return false;
    }
    // The stream is released whatever the writer returned, so the encoder gets its buffer back;
    // the writer's answer only counts when the release succeeds.
    bool goOn = write(stream);
    ret = HI_MPI_VENC_ReleaseStream(chn, &stream);
    std::free(stream.pstPack);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VENC_ReleaseStream failed!\n");
        return false;
    }
    return goOn;
}

// An encoder channel's payload type and file suffix (suffix holds 10 bytes);
// false, logged, when either cannot be had.
bool ChnSuffix(VENC_CHN chn, PAYLOAD_TYPE_E *type, char *suffix)
{
    VENC_CHN_ATTR_S attr;
    HI_S32 ret = HI_MPI_VENC_GetChnAttr(chn, &attr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VENC_GetChnAttr chn[%d] failed with %#x!\n", chn, (unsigned)ret);
        return false;
    }
    *type = attr.stVencAttr.enType;
    // suffix must hold the longest postfix, ".h265" and its NUL (6 bytes), so the 10-byte buffers
    // of the callers fit.
    ret = HI3516A300_COMM_VENC_GetFilePostfix(*type, suffix);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI3516A300_COMM_VENC_GetFilePostfix [%d] failed with %#x!\n", *type, (unsigned)ret);
        return false;
    }
    return true;
}

// The channel's descriptor once its stream buffer answers; -1, logged, otherwise.
int ChnFd(VENC_CHN chn)
{
    int fd = HI_MPI_VENC_GetFd(chn);
    if (fd < 0) {
        COMM_PRT("HI_MPI_VENC_GetFd failed with %#x!\n", (unsigned)fd);
        return -1;
    }
    VENC_STREAM_BUF_INFO_S info;
    // The stream buffer query serves as a check that the channel can be read; a failure here
    // rejects the channel even with a valid descriptor.
    HI_S32 ret = HI_MPI_VENC_GetStreamBufInfo(chn, &info);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VENC_GetStreamBufInfo failed with %#x!\n", (unsigned)ret);
        return -1;
    }
    return fd;
}

// What a dump thread does after a channel's stream was handled.
enum class Next
{
    Channel, // on to the next ready channel
    Wait,    // end this pass and wait again
    Quit,    // end the thread
};

// Waits (2 s at most a time) for streams on fds until the dump is stopped and
// hands each ready channel's index to onReady.
template <typename F> void DumpLoop(const std::vector<int> &fds, F &&onReady)
{
    // The flag is checked once per wait, so a stop takes effect within about one 2 s timeout plus
    // the time to handle the ready channels.
    while (gDump.bThreadStart.load()) {
        fd_set set;
        // select overwrites the set, so it is rebuilt from fds on every pass.
        FD_ZERO(&set);
        int maxfd = -1;
        for (int fd : fds) {
            FD_SET(fd, &set);
            maxfd = std::max(maxfd, fd);
        }
        timeval tv{2, 0};
        // With no descriptors maxfd stays -1, select watches nothing and this just waits out the 2
        // s.
        int r = select(maxfd + 1, &set, nullptr, nullptr, &tv);
        if (r < 0) {
            COMM_PRT("select failed!\n");
            break;
        }
        // A timeout only logs; the loop goes back to the flag check rather than ending the thread.
        if (r == 0) {
            COMM_PRT("get venc stream time out, exit thread\n");
            continue;
        }
        // Ready channels are handled in list order; Wait skips the rest of them until the next
        // select, Quit leaves the loop at once.
        for (size_t i = 0; i < fds.size(); i++) {
            if (!FD_ISSET(fds[i], &set))
                continue;
            Next n = onReady((HI_S32)i);
            if (n == Next::Quit)
                return;
            if (n == Next::Wait)
                break;
        }
    }
}

void *HI3516A300_COMM_VENC_GetVencStreamProc(void *)
{
    pthread_setname_np(pthread_self(), "GetVencStream");
    // The count is read once at start; a later StartGetStream does not change this thread's list.
    HI_S32 count = gDump.s32Cnt;
    if (count > 15) {
        COMM_PRT("input count invaild\n");
        return nullptr;
    }
    // Index i of files, fds, types and pictures is the list position, not the channel number, so
    // file names carry the position.
    std::vector<FILE *> files(count, nullptr);
    std::vector<int> fds(count, -1);
    std::vector<PAYLOAD_TYPE_E> types(count);
    std::vector<HI_U32> pictures(count, 0);
    char suffix[10];
    auto closeAll = [&] {
        for (auto f : files)
            if (f)
                std::fclose(f);
    };
    // Any failure while setting up a channel closes the files opened so far and ends the thread
    // before any stream is read.
    for (HI_S32 i = 0; i < count; i++) {
        VENC_CHN chn = gDump.VeChn[i];
        if (!ChnSuffix(chn, &types[i], suffix)) {
            closeAll();
            return nullptr;
        }
        // JPEG channels get no file here; each of their pictures gets its own file in the loop
        // below.
        if (types[i] != PT_JPEG) {
            std::string name = "stream_chn" + std::to_string(i) + suffix;
            files[i] = std::fopen(name.c_str(), "wb");
            if (!files[i]) {
                COMM_PRT("open file[%s] failed!\n", name.c_str());
                closeAll();
                return nullptr;
            }
        }
        fds[i] = ChnFd(chn);
        if (fds[i] < 0) {
            closeAll();
            return nullptr;
        }
    }
    DumpLoop(fds, [&](HI_S32 i) {
        bool ended = false;
        // An open failure sets ended and ends the thread (Quit); a failed save or fetch only ends
        // the current pass (Wait).
        bool ok = FetchOne(gDump.VeChn[i], false, [&](const VENC_STREAM_S &s) {
            FILE *f = files[i];
            if (types[i] == PT_JPEG) {
                // The second JPEG picture of list position 1 goes to "stream_chn1_1" plus the
                // suffix, since pictures[1] is 1 by then.
                std::string name = "stream_chn" + std::to_string(i) + "_" + std::to_string(pictures[i]) + suffix;
                f = std::fopen(name.c_str(), "wb");
                if (!f) {
                    COMM_PRT("open file err!\n");
                    ended = true;
                    return false;
                }
            }
            HI_S32 w = HI3516A300_COMM_VENC_SaveStream(f, &s);
            if (types[i] == PT_JPEG)
                std::fclose(f);
            // The count also grows for non-JPEG channels and on a failed save, though only JPEG
            // file names use it.
            pictures[i]++;
            if (w != HI_SUCCESS) {
                COMM_PRT("save stream failed!\n");
                return false;
            }
            return true;
        });
        return ended ? Next::Quit : ok ? Next::Channel : Next::Wait;
    });
    closeAll();
    return nullptr;
}

void *HI3516A300_COMM_VENC_GetVencStreamProc_Svc_t(void *)
{
    pthread_setname_np(pthread_self(), "GetVencStream");
    HI_S32 count = gDump.s32Cnt;
    if (count > 15) {
        COMM_PRT("input count invaild\n");
        return nullptr;
    }
    // Three files per channel, at 3*i, 3*i+1 and 3*i+2.
    std::vector<FILE *> files(3 * (size_t)count, nullptr);
    std::vector<int> fds(count, -1);
    char suffix[10];
    auto closeAll = [&] {
        for (auto f : files)
            if (f)
                std::fclose(f);
    };
    for (HI_S32 i = 0; i < count; i++) {
        PAYLOAD_TYPE_E type;
        if (!ChnSuffix(i, &type, suffix)) {
            closeAll();
            return nullptr;
        }
        for (int t = 0; t < 3; t++) {
            // For channel 0 this opens Tid0, Tid1 and Tid2, each with the channel's suffix.
            std::string name = "Tid" + std::to_string(i + t) + suffix;
            files[3 * (size_t)i + t] = std::fopen(name.c_str(), "wb");
            if (!files[3 * (size_t)i + t]) {
                COMM_PRT("open file[%s] failed!\n", name.c_str());
                closeAll();
                return nullptr;
            }
        }
        fds[i] = ChnFd(i);
        if (fds[i] < 0) {
            closeAll();
            return nullptr;
        }
    }
    DumpLoop(fds, [&](HI_S32 i) {
        bool ok = FetchOne(i, true, [&](const VENC_STREAM_S &s) {
            H264E_REF_TYPE_E ref = s.stH264Info.enRefType;
            // File 3*i+2 gets every stream, 3*i only IDR slices and base P slices referenced by
            // the base, and 3*i+1 those plus base P slices referenced by the enhancement layer, so
            // each file holds a subset of the next.
            bool fail = HI3516A300_COMM_VENC_SaveStream(files[3 * (size_t)i + 2], &s) != HI_SUCCESS;
            if (ref == BASE_IDRSLICE || ref == BASE_PSLICE_REFBYBASE)
                fail |= HI3516A300_COMM_VENC_SaveStream(files[3 * (size_t)i], &s) != HI_SUCCESS;
            if (ref == BASE_IDRSLICE || ref == BASE_PSLICE_REFBYBASE || ref == BASE_PSLICE_REFBYENHANCE)
                fail |= HI3516A300_COMM_VENC_SaveStream(files[3 * (size_t)i + 1], &s) != HI_SUCCESS;
            // Save failures are only logged; the writer still answers true, so the pass goes on.
            if (fail)
                COMM_PRT("save stream failed!\n");
            return true;
        });
        return ok ? Next::Channel : Next::Wait;
    });
    closeAll();
    return nullptr;
}

void *HI3516A300_COMM_QpmapSendFrameProc(void *)
{
    const HI_U32 w = gQpmap.u32Width, h = gQpmap.u32Height;
    // A and C count map blocks. For 1920 x 1080, A = 68 * 4 = 272 and C = 17 * 1 = 17, so qpSlot =
    // 8704, skipSlot = 4352 and skip265Slot = 272 bytes.
    const HI_U32 A = ((h + 15) / 16) * ((w + 511) / 512);
    const HI_U32 C = ((h + 63) / 64) * ((w + 2047) / 2048);
    const HI_U32 qpSlot = 32 * A, skipSlot = 16 * A, skip265Slot = 16 * C;
    HI_U64 phys[3] = {};
    HI_VOID *virt[3] = {};
    // Each zone holds eight slots, used in turn, so a map given to the encoders is not rewritten
    // by the next seven pictures; for 1920 x 1080 the zones are 69632, 34816 and 2176 bytes.
    const HI_U32 sizes[3] = {8 * qpSlot, 8 * skipSlot, 8 * skip265Slot};
    auto freeZones = [&] {
        // Only zones that were allocated (non-null virt) are freed, so this serves both a failed
        // allocation partway and the normal exit.
        for (int z = 0; z < 3; z++)
            if (virt[z]) {
                HI_S32 r = HI_MPI_SYS_MmzFree(phys[z], virt[z]);
                if (r != HI_SUCCESS)
                    COMM_PRT("HI_MPI_SYS_MmzFree err:0x%x\n", (unsigned)r);
                virt[z] = nullptr;
            }
    };
    for (int z = 0; z < 3; z++) {
        HI_S32 r = HI_MPI_SYS_MmzAlloc(&phys[z], &virt[z], nullptr, nullptr, sizes[z]);
        if (r != HI_SUCCESS) {
            COMM_PRT("HI_MPI_SYS_MmzAlloc err:0x%x\n", (unsigned)r);
            freeZones();
            return nullptr;
        }
    }
    VPSS_CHN_ATTR_S cattr;
    HI_S32 ret = HI_MPI_VPSS_GetChnAttr(gQpmap.VpssGrp, gQpmap.VpssChn, &cattr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VPSS_GetChnAttr err:0x%x\n", (unsigned)ret);
        freeZones();
        return nullptr;
    }
    // A nonzero depth lets the channel keep pictures for HI_MPI_VPSS_GetChnFrame; 3 is set here
    // and written back before the loop.
    cattr.u32Depth = 3;
    ret = HI_MPI_VPSS_SetChnAttr(gQpmap.VpssGrp, gQpmap.VpssChn, &cattr);
    if (ret != HI_SUCCESS) {
        COMM_PRT("HI_MPI_VPSS_SetChnAttr err:0x%x\n", (unsigned)ret);
        freeZones();
        return nullptr;
    }
    HI_U32 slot = 0;
    while (gQpmap.bThreadStart.load()) {
        VIDEO_FRAME_INFO_S pic;
        // The 1000 ms timeout keeps the run flag checked at least about once a second when no
        // picture comes; a failed get only logs and retries.
        ret = HI_MPI_VPSS_GetChnFrame(gQpmap.VpssGrp, gQpmap.VpssChn, &pic, 1000);
        if (ret != HI_SUCCESS) {
            COMM_PRT("HI_MPI_VPSS_GetChnFrame err:0x%x\n", (unsigned)ret);
            continue;
        }
        // The current slot of all three zones is refilled for every picture, whether or not an
        // encoder reads it.
        std::memset((HI_U8 *)virt[0] + (size_t)slot * qpSlot, 0x5E, qpSlot);
        std::memset((HI_U8 *)virt[1] + (size_t)slot * skipSlot, 0x88, skipSlot);
        std::memset((HI_U8 *)virt[2] + (size_t)slot * skip265Slot, 0x88, skip265Slot);
        bool sent = true;
        // Every H.264 or H.265 channel in the list gets the same picture with the same QP map;
        // channels whose attributes cannot be read, or of other types, are skipped.
        for (HI_S32 i = 0; i < gQpmap.s32Cnt; i++) {
            VENC_CHN_ATTR_S attr;
            if (HI_MPI_VENC_GetChnAttr(gQpmap.VeChn[i], &attr) != HI_SUCCESS)
                continue;
            PAYLOAD_TYPE_E t = attr.stVencAttr.enType;
            if (t != PT_H264 && t != PT_H265)
                continue;
            USER_FRAME_INFO_S uf;
            std::memset(&uf, 0, sizeof uf);
            uf.stUserFrame = pic;
            uf.stUserRcInfo.bQpMapValid = HI_TRUE;
            uf.stUserRcInfo.bSkipWeightValid = HI_TRUE;
            uf.stUserRcInfo.u32BlkStartQp = 30;
            uf.stUserRcInfo.u64QpMapPhyAddr = phys[0] + (HI_U64)slot * qpSlot;
            uf.stUserRcInfo.u64SkipWeightPhyAddr =
                t == PT_H264 ? phys[1] + (HI_U64)slot * skipSlot : phys[2] + (HI_U64)slot * skip265Slot;
            uf.stUserRcInfo.enFrameType = 1;
            ret = HI_MPI_VENC_SendFrameEx(gQpmap.VeChn[i], &uf, -1);
            if (ret != HI_SUCCESS) {
                COMM_PRT("HI_MPI_VENC_SendFrame err:0x%x\n", (unsigned)ret);
                sent = false;
                break;
            }
        }
        // The slot advances only when every send succeeded; after a failed send the next picture
        // reuses it.
        if (sent)
            slot = (slot + 1) % 8;
        // Each picture taken is released, also after a failed send; a failed release ends the
        // thread.
        ret = HI_MPI_VPSS_ReleaseChnFrame(gQpmap.VpssGrp, gQpmap.VpssChn, &pic);
        if (ret != HI_SUCCESS) {
            COMM_PRT("HI_MPI_VPSS_ReleaseChnFrame err:0x%x\n", (unsigned)ret);
            break;
        }
    }
    freeZones();
    return nullptr;
}
} // namespace

HI_S32 HI3516A300_COMM_VENC_GetFilePostfix(PAYLOAD_TYPE_E payload, char *suffix)
{
    const char *s;
    switch (payload) {
    case PT_JPEG: s = ".jpg"; break;
    case PT_H264: s = ".h264"; break;
    case PT_H265: s = ".h265"; break;
    // Payload types other than these four are refused and leave suffix untouched.
    case PT_MJPEG: s = ".mjp"; break;
    default:
        COMM_PRT("payload type err!\n");
        return HI_FAILURE;
    }
    std::strcpy(suffix, s);
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VENC_SaveStream(FILE *fd, const VENC_STREAM_S *stream)
{
    for (HI_U32 i = 0; i < stream->u32PackCount; i++) {
        const VENC_PACK_S &p = stream->pstPack[i];
        // A pack whose offset lies past its length is skipped; otherwise the bytes from the offset
        // to the length are written.
        if (p.u32Offset <= p.u32Len)
            std::fwrite(p.pu8Addr + p.u32Offset, p.u32Len - p.u32Offset, 1, fd);
        std::fflush(fd);
    }
    // HI_SUCCESS is returned on every path, whatever fwrite reports.
    return HI_SUCCESS;
}

HI_S32 HI3516A300_COMM_VENC_StartGetStream(const VENC_CHN chn_list[], HI_S32 count)
{
    // Up to 16 entries are kept; the thread itself refuses more than 15.
    HI_S32 keep = ListCount(count);
    // The caller's list must hold at least keep entries; a negative count gives an empty list.
    for (HI_S32 i = 0; i < keep; i++)
        gDump.VeChn[i] = chn_list[i];
    gDump.s32Cnt = keep;
    return StartWorker(gDump.bThreadStart, &gDumpPid, HI3516A300_COMM_VENC_GetVencStreamProc, "vencPid");
}

HI_S32 HI3516A300_COMM_VENC_StartGetStream_Svc_t(HI_S32 count)
{
    // No channel list is kept for this thread: it dumps channels 0 to count-1.
    gDump.s32Cnt = ListCount(count);
    return StartWorker(gDump.bThreadStart, &gDumpPid, HI3516A300_COMM_VENC_GetVencStreamProc_Svc_t, "vencPidsvct");
}

HI_S32 HI3516A300_COMM_VENC_StopGetStream() { return StopWorker(gDump.bThreadStart, gDumpPid); }

HI_S32 HI3516A300_COMM_VENC_QpmapSendFrame(VPSS_GRP grp, VPSS_CHN chn, const VENC_CHN chn_list[], HI_S32 count,
                                           HI_U32 width, HI_U32 height)
{
    // All parameters are stored before StartWorker, so the new thread reads them complete.
    gQpmap.VpssGrp = grp;
    gQpmap.VpssChn = chn;
    HI_S32 keep = ListCount(count);
    for (HI_S32 i = 0; i < keep; i++)
        gQpmap.VeChn[i] = chn_list[i];
    gQpmap.s32Cnt = keep;
    gQpmap.u32Width = width;
    gQpmap.u32Height = height;
    return StartWorker(gQpmap.bThreadStart, &gQpmapPid, HI3516A300_COMM_QpmapSendFrameProc, "vencQpmapPid");
}

HI_S32 HI3516A300_COMM_VENC_StopSendQpmapFrame() { return StopWorker(gQpmap.bThreadStart, gQpmapPid); }
