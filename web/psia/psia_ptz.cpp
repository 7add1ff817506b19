// /PSIA/PTZ: the PSIA PTZ resource layout. Pan, tilt, zoom and presets are
// served by the ONVIF PTZ service and the parameter API; here every read
// answers an empty document and every write answers that it is not carried out.
#include "psia.h"

#include <cstdio>

namespace
{
// The number of preset nodes built under /presets, with segments /0 to /31.
constexpr int kPresets = 32;

// Answers OK without writing anything, so a GET reply carries no document.
int retrieve_PTZ_channels(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_OK;
}
int retrieve_PTZ_channels_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_OK;
}
int retrieve_PTZ_channels_id_status(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_OK;
}
int retrieve_PTZ_channels_id_presets(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_OK;
}
int retrieve_PTZ_channels_id_presets_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_OK;
}

// INVALID_OPERATION makes psia_dispatch append a ResponseStatus and answer 403.
int update_PTZ_channels(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id_homeposition(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id_continuous(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id_momentary(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id_relative(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id_absolute(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id_presets(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id_presets_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_PTZ_channels_id_presets_id_goto(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

// One node callback per resource: its handlers under the PTZ right (a user's).
template <PSIA_HANDLER Get, PSIA_HANDLER Put> int ptz_node(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // Each template instantiation has its own static method table, so every resource pairs its own
    // handlers. A null Get or Put makes that method answer 405 through psia_dispatch, and the
    // rights fields keep their default values.
    static const PSIA_METHODS kMethods{Get, Put};
    return psia_dispatch(rq, node, kMethods);
}

int PTZ_build_tree(PSIA_NODE *node)
{
    PSIA_NODE *channels =
        add_node(node, "/channels", PSIA_RESOURCE, ptz_node<retrieve_PTZ_channels, update_PTZ_channels>);
    add_std_ird(channels);
    // Only channel /0 is built, so a request for /channels/1 finds no child and gets 404.
    PSIA_NODE *ch = add_node(channels, "/0", PSIA_RESOURCE, ptz_node<retrieve_PTZ_channels_id, update_PTZ_channels_id>);
    add_std_ird(ch);
    struct Move
    {
        const char *pattern;
        PSIA_NODE_CALLBACK cb;
    };
    // The move controls take only writes and status takes only reads, as the null template
    // arguments show.
    for (const Move &m : {Move{"/homePosition", ptz_node<nullptr, update_PTZ_channels_id_homeposition>},
                          Move{"/continuous", ptz_node<nullptr, update_PTZ_channels_id_continuous>},
                          Move{"/momentary", ptz_node<nullptr, update_PTZ_channels_id_momentary>},
                          Move{"/relative", ptz_node<nullptr, update_PTZ_channels_id_relative>},
                          Move{"/absolute", ptz_node<nullptr, update_PTZ_channels_id_absolute>},
                          Move{"/status", ptz_node<retrieve_PTZ_channels_id_status, nullptr>}})
        add_std_id(add_node(ch, m.pattern, PSIA_RESOURCE, m.cb));
    PSIA_NODE *presets = add_node(ch, "/presets", PSIA_RESOURCE,
                                  ptz_node<retrieve_PTZ_channels_id_presets, update_PTZ_channels_id_presets>);
    add_std_ird(presets);
    // Each preset gets its own node, its standard resources and a /goto child. This happens 32
    // times on every request that reaches /PTZ.
    for (int i = 0; i < kPresets; ++i)
    {
        char seg[16];
        get_channel_url(seg, sizeof seg, i);
        PSIA_NODE *p = add_node(presets, seg, PSIA_RESOURCE,
                                ptz_node<retrieve_PTZ_channels_id_presets_id, update_PTZ_channels_id_presets_id>);
        add_std_ird(p);
        add_std_id(add_node(p, "/goto", PSIA_RESOURCE, ptz_node<nullptr, update_PTZ_channels_id_presets_id_goto>));
    }
    // The failure mark covers the whole request's tree, so a failure outside PTZ also makes this
    // return 503.
    return psia_tree_failed() ? 503 : 200;
}
} // namespace

// Digital zoom has no node of its own.
int update_PTZ_channels_id_digital(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int process_PTZ(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // The subtree is built only once the walk has reached /PTZ. The walk then resumes from this
    // node's match_end.
    if (PTZ_build_tree(node) != 200)
        return 503;
    return process_branch(rq, node);
}
