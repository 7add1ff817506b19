// Chip memory for the thermal frame store (see thermal_glue.h).
#include "thermal_glue.h"

#include "platform/mpp/hi_mpp.h"
#include "qx_log.h"

#include <mutex>

namespace
{
// Guards g_fail_after, so tests on one thread can arm the injected failure while another thread
// allocates.
std::mutex g_alloc_lock;
// Injected-failure countdown: -1 means off. Each allocation attempt lowers a positive value, and
// the attempt that finds 0 fails and resets it to -1. With n = 2, two attempts pass and the third
// fails.
int g_fail_after = -1;
} // namespace

int thermal_glue_mmz_alloc(uint64_t *phys, void **virt, uint32_t size)
{
    if (!phys || !virt || size == 0)
        return -1;
    {
        std::lock_guard<std::mutex> lk(g_alloc_lock);
        if (g_fail_after == 0)
        {
            g_fail_after = -1;
            LOG_ERR("HI_MPI_SYS_MmzAlloc failed (%u bytes)", size);
            return -1;
        }
        if (g_fail_after > 0)
            --g_fail_after;
    }
    HI_U64 p = 0;
    HI_VOID *v = nullptr;
    HI_S32 rc = HI_MPI_SYS_MmzAlloc(&p, &v, nullptr, nullptr, size);
    if (rc != HI_SUCCESS || !v)
    {
        LOG_ERR("HI_MPI_SYS_MmzAlloc failed (0x%x)", unsigned(rc));
        return -1;
    }
    *phys = p;
    *virt = v;
    return 0;
}

void thermal_glue_mmz_free(uint64_t phys, void *virt)
{
    // A null virtual address is skipped, so a Block that was never allocated can be passed.
    if (virt)
        HI_MPI_SYS_MmzFree(phys, virt);
}

void thermal_glue_fail_alloc_after(int n)
{
    std::lock_guard<std::mutex> lk(g_alloc_lock);
    g_fail_after = n;
}
