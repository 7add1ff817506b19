// Admission of a new RTSP connection into the connection list: the limit, an
// address's share, and the connections that have not authenticated, which
// hold at most half of the slots and make room for a newcomer (the oldest of
// the address holding the most of them; a tunnel half without thread is
// closed at once, a running connection is asked to leave); a small table
// keeps the plain limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "rtsp_int.h"
}

namespace {

struct Held {
    const char *addr;
    int count;
    bool authenticated;
    bool threaded; // false: a tunnel half waiting for its partner
    bool leaving;
};

rtsp_session_list_item_t *record(const char *addr, bool authenticated, bool threaded, bool leaving)
{
    auto *it = static_cast<rtsp_session_list_item_t *>(calloc(1, sizeof(rtsp_session_list_item_t)));
    rtsp_sockaddr_t &c = it->s.client;
    c.sa6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, (std::string("::ffff:") + addr).c_str(), &c.sa6.sin6_addr);
    it->s.interface_socket = it->s.data_socket = -1;
    it->s.authenticated = authenticated;
    it->s.evicted = leaving;
    rtsp_outq_init(&it->s.outq, 0);
    // a running connection is marked by its thread handle, never used here
    it->thread = threaded ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(1)) : nullptr;
    return it;
}

void clear_list()
{
    while (rtsp_sessions) {
        rtsp_session_list_item_t *it = rtsp_sessions;
        rtsp_sessions = it->next;
        rtsp_outq_destroy(&it->s.outq);
        free(it);
    }
}

struct Admission : ::testing::Test {
    void SetUp() override
    {
        rtsp_lists_init();
        clear_list();
    }
    void TearDown() override { clear_list(); }
};

TEST_F(Admission, LimitSharesAndRoomMaking)
{
    struct Case {
        const char *name;
        int max;
        std::vector<Held> held; // in the order of arrival
        const char *newcomer;
        int result;
        // the record asked to leave or closed: address and index among that
        // address's records in the order of arrival; nullptr for none
        const char *victim_addr;
        int victim_index;
        bool victim_closed; // closed at once (no thread) rather than asked to leave
    } cases[] = {
        {"free slots, few waiting for their login", 64, {{"10.0.0.1", 10, false, true, false}}, "10.0.0.9", 0,
         nullptr, 0, false},
        {"every slot authenticated: refused", 64,
         {{"10.0.0.1", 16, true, true, false}, {"10.0.0.2", 16, true, true, false},
          {"10.0.0.3", 16, true, true, false}, {"10.0.0.4", 16, true, true, false}},
         "10.0.0.9", 1, nullptr, 0, false},
        {"the address holds its quarter", 64, {{"10.0.0.1", 16, true, true, false}}, "10.0.0.1", 2, nullptr, 0,
         false},
        {"half waiting for their login: the oldest of the address holding most leaves", 64,
         {{"10.0.0.1", 6, false, true, false}, {"10.0.0.2", 16, false, true, false},
          {"10.0.0.3", 10, false, true, false}},
         "10.0.0.9", 0, "10.0.0.2", 0, false},
        {"every slot taken, some waiting for their login", 64,
         {{"10.0.0.1", 16, true, true, false}, {"10.0.0.2", 16, true, true, false},
          {"10.0.0.3", 16, true, true, false}, {"10.0.0.4", 10, true, true, false},
          {"10.0.0.5", 2, false, true, false}, {"10.0.0.6", 4, false, true, false}},
         "10.0.0.9", 0, "10.0.0.6", 0, false},
        {"a waiting tunnel half makes room by closing", 64,
         {{"10.0.0.1", 12, false, false, false}, {"10.0.0.2", 12, false, true, false},
          {"10.0.0.3", 8, false, true, false}},
         "10.0.0.9", 0, "10.0.0.1", 0, true},
        {"a connection still leaving holds no slot", 64,
         {{"10.0.0.1", 16, true, true, false}, {"10.0.0.2", 16, true, true, false},
          {"10.0.0.3", 16, true, true, false}, {"10.0.0.4", 15, true, true, false},
          {"10.0.0.5", 1, false, true, true}},
         "10.0.0.9", 0, nullptr, 0, false},
        {"too many still leaving: refused", 64,
         {{"10.0.0.1", 16, false, true, true}, {"10.0.0.2", 16, false, true, true},
          {"10.0.0.3", 16, false, true, false}, {"10.0.0.4", 16, false, true, false}},
         "10.0.0.9", 3, nullptr, 0, false},
        {"a small table keeps the plain limit", 8, {{"10.0.0.1", 8, false, true, false}}, "10.0.0.1", 1, nullptr, 0,
         false},
        {"a small table has no share", 8, {{"10.0.0.1", 7, false, true, false}}, "10.0.0.1", 0, nullptr, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_list();
        std::vector<rtsp_session_list_item_t *> order;
        std::vector<std::string> addrs;    // of each record in order
        std::vector<bool> was_leaving;     // asked to leave before the newcomer came
        for (const Held &h : c.held)
            for (int i = 0; i < h.count; i++) {
                rtsp_session_list_item_t *it = record(h.addr, h.authenticated, h.threaded, h.leaving);
                ASSERT_EQ(rtsp_sessions_list_insert(it, 0), 0);
                order.push_back(it);
                addrs.push_back(h.addr);
                was_leaving.push_back(h.leaving);
            }
        rtsp_session_list_item_t *n = record(c.newcomer, false, true, false);
        const int r = rtsp_sessions_list_insert(n, c.max);
        EXPECT_EQ(r, c.result);

        std::vector<rtsp_session_list_item_t *> listed;
        for (rtsp_session_list_item_t *p = rtsp_sessions; p; p = p->next)
            listed.push_back(p);
        auto in_list = [&](const rtsp_session_list_item_t *it) {
            for (rtsp_session_list_item_t *p : listed)
                if (p == it)
                    return true;
            return false;
        };
        // the records that were asked to leave now, or closed (gone from the list)
        std::vector<size_t> asked, gone;
        for (size_t i = 0; i < order.size(); i++) {
            if (!in_list(order[i]))
                gone.push_back(i);
            else if (order[i]->s.evicted && !was_leaving[i])
                asked.push_back(i);
        }
        EXPECT_EQ(in_list(n), r == 0);
        if (r == 0)
            EXPECT_EQ(listed.back(), n) << "a newcomer goes to the tail";
        else {
            rtsp_outq_destroy(&n->s.outq);
            free(n);
        }
        if (!c.victim_addr) {
            EXPECT_TRUE(asked.empty() && gone.empty());
        } else {
            const std::vector<size_t> &v = c.victim_closed ? gone : asked;
            EXPECT_TRUE((c.victim_closed ? asked : gone).empty());
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(addrs[v[0]], c.victim_addr);
            int idx = 0;
            for (size_t i = 0; i < v[0]; i++)
                idx += addrs[i] == c.victim_addr;
            EXPECT_EQ(idx, c.victim_index);
        }
    }
}

} // namespace
