// /PSIA/PTZ: the PSIA PTZ resource layout. Pan, tilt, zoom and presets are
// served by the ONVIF PTZ service and the parameter API; here every read
// answers an empty document and every write answers that it is not carried out.
#include "psia.h"

#include <cstdio>
#include <initializer_list>

namespace
{
constexpr int kPresets = 32;

int empty_read(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_OK;
}

int not_carried_out(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

const PSIA_METHODS kReadWrite{empty_read, not_carried_out};
const PSIA_METHODS kWriteOnly{nullptr, not_carried_out};
const PSIA_METHODS kReadOnly{empty_read};

int read_write(PSIA_REQUEST *r, PSIA_NODE *n)
{
    return psia_dispatch(r, n, kReadWrite);
}
int write_only(PSIA_REQUEST *r, PSIA_NODE *n)
{
    return psia_dispatch(r, n, kWriteOnly);
}
int read_only(PSIA_REQUEST *r, PSIA_NODE *n)
{
    return psia_dispatch(r, n, kReadOnly);
}

int PTZ_build_tree(PSIA_NODE *node)
{
    PSIA_NODE *channels = add_node(node, "/channels", PSIA_RESOURCE, read_write);
    add_std_ird(channels);
    PSIA_NODE *ch = add_node(channels, "/0", PSIA_RESOURCE, read_write);
    add_std_ird(ch);
    for (const char *w : {"/homePosition", "/continuous", "/momentary", "/relative", "/absolute"})
        add_std_id(add_node(ch, w, PSIA_RESOURCE, write_only));
    add_std_id(add_node(ch, "/status", PSIA_RESOURCE, read_only));
    PSIA_NODE *presets = add_node(ch, "/presets", PSIA_RESOURCE, read_write);
    add_std_ird(presets);
    for (int i = 0; i < kPresets; ++i)
    {
        char seg[8];
        std::snprintf(seg, sizeof seg, "/%d", i);
        PSIA_NODE *p = add_node(presets, seg, PSIA_RESOURCE, read_write);
        add_std_ird(p);
        add_std_id(add_node(p, "/goto", PSIA_RESOURCE, write_only));
    }
    return psia_tree_failed() ? 503 : 200;
}
} // namespace

int process_PTZ(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    if (PTZ_build_tree(node) != 200)
        return 503;
    return process_branch(rq, node);
}
