// Emergency disarm programs: one per device, owned by the processes that
// installed it, run when the last owner ends without withdrawing it or when
// the device is removed.
#include "pciDeviceK.h"

// Records the calling process as an owner of the device's program. The owner node is allocated
// before the lock is taken. The text is parsed into a new program only when the list is empty, and
// a parse or allocation failure frees both nodes and returns its status.
int32_t tPciEmergencyHandler::install(tPciEmergencyHandler*& list, tPciAddressSpaces* spaces, uint64_t process,
                                      const char* text) {
    int32_t st = 0;
    auto* owner = new (&st) tPciEmergencyOwner;
    if (!owner) return st;
    owner->process = process;
    owner->next = nullptr;
    gPciLocks.emergency->enter();
    if (list) {
        // Only the first program is installed into; this text is not read.
        owner->next = list->owners;
        list->owners = owner;
        gPciLocks.emergency->leave();
        return 0;
    }
    auto* entry = new (&st) tPciEmergencyHandler;
    // When the entry allocation fails, st already holds that failure, so the one check below
    // covers both allocation and parse errors.
    if (entry) st = tPciIntrSequence::parse(*spaces, text, &entry->program);
    if (st < 0) {
        gPciLocks.emergency->leave();
        delete entry;
        delete owner;
        return st;
    }
    entry->spaces = spaces;
    entry->owners = owner;
    entry->next = list;
    list = entry;
    gPciLocks.emergency->leave();
    return 0;
}

// Drops one ownership of process, from the first program only, and returns 0 whether or not one
// was found. When that was the last owner, the program is unlinked under the lock and freed after
// the lock is left.
int32_t tPciEmergencyHandler::remove(tPciEmergencyHandler*& list, uint64_t process) {
    tPciEmergencyOwner* taken = nullptr;
    tPciEmergencyHandler* unlinked = nullptr;
    gPciLocks.emergency->enter();
    if (tPciEmergencyHandler* first = list) {
        for (tPciEmergencyOwner** link = &first->owners; *link; link = &(*link)->next) {
            if ((*link)->process == process) {
                taken = *link;
                *link = taken->next;
                break;
            }
        }
        if (taken && !first->owners) {
            list = first->next;
            first->next = nullptr;
            unlinked = first;
        }
    }
    gPciLocks.emergency->leave();
    delete taken;
    destroyList(unlinked);
    return 0;
}

// Runs every program in the list in order without taking the emergency lock, ignoring each result.
void tPciEmergencyHandler::runAll(tPciEmergencyHandler* list) {
    for (tPciEmergencyHandler* e = list; e; e = e->next)
        if (e->program) tPciIntrSequence::execute(e->program, *e->spaces);
}

// Under one hold of the lock, moves every owner of process onto owners and every program left with
// no owner onto programs. Nothing is freed here; the caller decides afterwards what to run and
// free.
void tPciEmergencyHandler::cleanupProcess(tPciEmergencyHandler*& list, uint64_t process, tPciEmergencyOwner*& owners,
                                          tPciEmergencyHandler*& programs) {
    gPciLocks.emergency->enter();
    for (tPciEmergencyHandler** link = &list; *link;) {
        tPciEmergencyHandler* e = *link;
        for (tPciEmergencyOwner** o = &e->owners; *o;) {
            tPciEmergencyOwner* r = *o;
            if (r->process != process) {
                o = &r->next;
                continue;
            }
            *o = r->next;
            r->next = owners;
            owners = r;
        }
        if (e->owners) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        e->next = programs;
        programs = e;
    }
    gPciLocks.emergency->leave();
}

// Frees each entry's owners, program and node in turn; a null list does nothing.
void tPciEmergencyHandler::destroyList(tPciEmergencyHandler* list) {
    while (list) {
        tPciEmergencyHandler* next = list->next;
        freeOwners(list->owners);
        delete list->program;
        delete list;
        list = next;
    }
}

void tPciEmergencyHandler::freeOwners(tPciEmergencyOwner* owners) {
    while (owners) {
        tPciEmergencyOwner* next = owners->next;
        delete owners;
        owners = next;
    }
}
