// /PSIA/Security: the user list of the user table, and new users.
#include "psia.h"

#include "userman.h"

#include <cstdio>
#include <cstring>

namespace
{
// The user table is probed at slots 0 to 15, both for the list and for the per-user nodes.
constexpr int kSlots = 16;
constexpr size_t kMaxField = 15; // name and password of a user record

void write_user(PSIA_REQUEST *rq, int slot)
{
    // Sixteen bytes with the last one forced to a terminator, so the name is written as a string
    // even if the table fills the buffer.
    char name[16] = {};
    USERMAN_GetUserID(slot, name);
    name[sizeof name - 1] = '\0';
    xadd_stag_attr(rq, "User", RootAttrStr);
    xadd_elem_int(rq, "id", slot);
    xadd_elem(rq, "userName", name);
    xadd_etag(rq, "User");
}

bool used(int slot)
{
    char name[16] = {};
    USERMAN_GetUserID(slot, name);
    // A slot counts as used when its stored name is not empty.
    return name[0] != '\0';
}

int retieve_security_aaa_users_id(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // The slot comes from the node's own segment, e.g. "/4" gives 4.
    int slot = psia_node_number(node);
    if (slot < 0 || slot >= kSlots)
        return PSIA_INVALID_OPERATION;
    write_user(rq, slot);
    return PSIA_OK;
}

int retieve_security_aaa_users(PSIA_REQUEST *rq, PSIA_NODE *)
{
    xadd_stag_attr(rq, "UserList", RootAttrStr);
    for (int slot = 0; slot < kSlots; ++slot)
        if (used(slot))
        {
            // list_index is set to the slot before each User is written.
            rq->list_index = slot;
            write_user(rq, slot);
        }
    xadd_etag(rq, "UserList");
    return PSIA_OK;
}

int create_security_aaa_users(PSIA_REQUEST *rq, PSIA_NODE *)
{
    std::printf("create_security_aaa_users check1\n");
    int st = xml_check_root(rq, "User");
    if (st != PSIA_OK)
        return st;
    std::printf("create_security_aaa_users check2\n");
    // A missing userName or password becomes an empty string rather than a null pointer.
    const char *name = xml_child_text(rq->root, "userName");
    const char *password = xml_child_text(rq->root, "password");
    name = name ? name : "";
    password = password ? password : "";
    std::printf("create_security_aaa_users check3\n");
    // A name or password longer than kMaxField characters is refused before the table is touched.
    if (std::strlen(name) > kMaxField || std::strlen(password) > kMaxField)
        return PSIA_INVALID_OPERATION;
    std::printf("create_security_aaa_users check4\n");
    // Any result other than 1 counts as a failure.
    if (USERMAN_AddUser(name, password, 1) != 1)
        return PSIA_INVALID_OPERATION;
    std::printf("create_security_aaa_users check6\n");
    return PSIA_OK;
}

// Changes and deletions are not carried out by this service.
int update_security_aaa_users(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_security_aaa_users(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int update_security_aaa_users_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}
int delete_security_aaa_users_id(PSIA_REQUEST *, PSIA_NODE *)
{
    return PSIA_INVALID_OPERATION;
}

int process_security_aaa(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // The user names are the administrator's to see, as they are his to change.
    static const PSIA_METHODS kUsers{retieve_security_aaa_users, update_security_aaa_users,
                                     create_security_aaa_users, delete_security_aaa_users, RIGHTS_ADMIN,
                                     RIGHTS_ADMIN};
    // There is no POST on a single user: the null post answers 405.
    static const PSIA_METHODS kUser{retieve_security_aaa_users_id, update_security_aaa_users_id, nullptr,
                                    delete_security_aaa_users_id, RIGHTS_ADMIN, RIGHTS_ADMIN};
    PSIA_NODE *users = add_node(node, "/users", PSIA_RESOURCE,
                                [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kUsers); });
    add_std_ird(users);
    // Only used slots get a node, so a request for a free slot's id answers 404 from the walk.
    for (int slot = 0; slot < kSlots; ++slot)
        if (used(slot))
        {
            char seg[16];
            get_channel_url(seg, sizeof seg, slot);
            add_std_id(add_node(users, seg, PSIA_RESOURCE,
                                [](PSIA_REQUEST *r, PSIA_NODE *n) { return psia_dispatch(r, n, kUser); }));
        }
    // Continues the walk from the /AAA node now that /users is attached below it.
    return psia_tree_failed() ? 503 : process_branch(rq, node);
}
} // namespace

int process_security(PSIA_REQUEST *rq, PSIA_NODE *node)
{
    // /AAA is a service, so the walk passes the rest of the path to process_security_aaa, which
    // builds its subtree at that point.
    add_std_ird(add_node(node, "/AAA", PSIA_SERVICE, process_security_aaa));
    return psia_tree_failed() ? 503 : process_branch(rq, node);
}
