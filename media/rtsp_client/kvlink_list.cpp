// Lists of the kvlink client library: a singly linked list with its own
// lock. Adding, counting, finding and taking the first item lock the list;
// walking (kvlink_list_get_next) and removing do not: callers that walk or
// change the list hold it with kvlink_list_lock / kvlink_list_unlock.
#include "kvlink.h"

#include <cstdlib>

// The chain starts empty through calloc; the lock is initialised only when the allocation
// succeeded.
extern "C" LIST *kvlink_list_create(void)
{
    LIST *l = static_cast<LIST *>(calloc(1, sizeof(LIST)));
    if (l)
        InitializeCriticalSection(&l->crit_sec);
    return l;
}

// Frees every item but not the values they point to, which stay owned by whoever added them. The
// list must no longer be in use, since its lock is destroyed here.
extern "C" void kvlink_list_delete(LIST *list)
{
    if (!list)
        return;
    ITEM *it = list->pFirst;
    while (it) {
        ITEM *next = it->pNext;
        free(it);
        it = next;
    }
    DeleteCriticalSection(&list->crit_sec);
    free(list);
}

extern "C" void kvlink_list_lock(LIST *list)
{
    if (list)
        EnterCriticalSection(&list->crit_sec);
}

extern "C" void kvlink_list_unlock(LIST *list)
{
    if (list)
        LeaveCriticalSection(&list->crit_sec);
}

extern "C" int kvlink_list_count(LIST *list)
{
    if (!list)
        return 0;
    kvlink_list_lock(list);
    int n = 0;
    for (ITEM *it = list->pFirst; it; it = it->pNext)
        n++;
    kvlink_list_unlock(list);
    return n;
}

// Appends at the tail, walking the whole chain under the lock, so insertion order is kept. The
// same value may be added more than once.
extern "C" int kvlink_list_add(LIST *list, void *value)
{
    if (!list)
        return -1;
    ITEM *item = static_cast<ITEM *>(calloc(1, sizeof(ITEM)));
    if (!item)
        return -1;
    item->pItem = value;
    kvlink_list_lock(list);
    ITEM **pp = &list->pFirst;
    while (*pp)
        pp = &(*pp)->pNext;
    *pp = item;
    kvlink_list_unlock(list);
    return 0;
}

// Unlinks only the first item holding value, comparing pointers; later duplicates stay. Returns -1
// when no item matches.
extern "C" int kvlink_list_remove(LIST *list, void *value)
{
    if (!list)
        return -1;
    for (ITEM **pp = &list->pFirst; *pp; pp = &(*pp)->pNext) {
        if ((*pp)->pItem == value) {
            ITEM *gone = *pp;
            *pp = gone->pNext;
            free(gone);
            return 0;
        }
    }
    return -1;
}

// Compares pointers, so the result is value itself when present. A null value gives nullptr
// whether it is found or not.
extern "C" void *kvlink_list_find(LIST *list, void *value)
{
    if (!list)
        return nullptr;
    void *found = nullptr;
    kvlink_list_lock(list);
    for (ITEM *it = list->pFirst; it; it = it->pNext)
        if (it->pItem == value) {
            found = it->pItem;
            break;
        }
    kvlink_list_unlock(list);
    return found;
}

// The lock covers only reading the head. Another thread can unlink and free the returned item
// unless the caller holds the list lock across the whole walk.
extern "C" ITEM *kvlink_list_get_first(LIST *list)
{
    if (!list)
        return nullptr;
    kvlink_list_lock(list);
    ITEM *first = list->pFirst;
    kvlink_list_unlock(list);
    return first;
}

extern "C" ITEM *kvlink_list_get_next(ITEM *item)
{
    return item ? item->pNext : nullptr;
}
