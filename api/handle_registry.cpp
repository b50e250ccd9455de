#include "api/handle_registry.h"

#include <cstdio>
#include <new>
#include <unordered_map>

#include "core/own_thread_call.h"
#include "core/voip_crit_sec.h"

struct HandleEntry {
    void* object;
    const HandleFamily* family;
    int uses = 0;              // calls and links using the object now
    bool closing = false;      // dead for calls: its close has begun
    bool deferred = false;     // closed inside a use on the closing thread: the last use carries it out
    HANDLE unused = nullptr;   // set while a closer waits for the uses to end
    HandleEntry* prev = nullptr;
    HandleEntry* next = nullptr;
};

namespace {

// Never destroyed: a caller's static objects may still close handles at exit.
CVoIPCritSec& RegistryLock() {
    static CVoIPCritSec* lock = new CVoIPCritSec;
    return *lock;
}

// Guarded by the registry's lock: the entries by handle, and in a list for
// walking them while the lock is let go between steps.
std::unordered_map<const void*, HandleEntry*>& Entries() {
    static auto* entries = new std::unordered_map<const void*, HandleEntry*>;
    return *entries;
}
HandleEntry* g_first = nullptr;

// The uses this thread holds, innermost first.
thread_local CHandleUse* t_innermost = nullptr;

void SayNotLive(const void* handle, const HandleFamily& family) {
    char line[160];
    std::snprintf(line, sizeof line, "VuvIVIderar2: %p is not a live %s handle\n", handle, family.name);
    OutputDebugStringA(line);
}

HandleEntry* Find(const void* handle) {
    auto it = Entries().find(handle);
    return it == Entries().end() ? nullptr : it->second;
}

// With the lock held: waits until nothing uses the entry. The lock is let go
// while waiting; the closer holds it once.
void WaitUnused(HandleEntry* e) {
    while (e->uses > 0) {
        if (!e->unused) e->unused = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE unused = e->unused;
        RegistryLock().Unlock();
        if (unused)
            WaitForSingleObject(unused, INFINITE);
        else
            Sleep(1);  // no event to be had: look again shortly
        RegistryLock().Lock();
    }
    if (e->unused) CloseHandle(e->unused);
    e->unused = nullptr;
}

// With the lock held: the next entry after `after` (from the first when NULL)
// whose objects may hold handles, other than `skip`, counted as used.
HandleEntry* UseNextHolder(HandleEntry* after, HandleEntry* skip) {
    for (HandleEntry* h = after ? after->next : g_first; h; h = h->next) {
        if (h != skip && h->family->forget) {
            ++h->uses;
            return h;
        }
    }
    return nullptr;
}

}  // namespace

// ---- Uses ---------------------------------------------------------------------------

CHandleUse::CHandleUse(const void* handle, const HandleFamily& family) {
    if (!handle) return;
    {
        CVoIPAutoLock hold(&RegistryLock());
        HandleEntry* e = Find(handle);
        if (e && e->family == &family && !e->closing) {
            ++e->uses;
            Join(e);
            return;
        }
    }
    SayNotLive(handle, family);
}

CHandleUse::CHandleUse(const void* object, const HandleFamily& family, Linked) {
    if (!object) return;
    CVoIPAutoLock hold(&RegistryLock());
    HandleEntry* e = Find(object);
    if (!e || e->family != &family) return;
    ++e->uses;
    Join(e);
}

CHandleUse::CHandleUse(HandleEntry* entry, Adopt) { Join(entry); }

void CHandleUse::Join(HandleEntry* entry) {
    entry_ = entry;
    object_ = entry->object;
    outer_ = t_innermost;
    t_innermost = this;
}

CHandleUse::~CHandleUse() {
    if (!entry_) return;
    for (CHandleUse** at = &t_innermost; *at; at = &(*at)->outer_) {
        if (*at == this) {
            *at = outer_;
            break;
        }
    }
    CHandleRegistry::Release(entry_);
}

// ---- Registry ---------------------------------------------------------------------------

CHandleRegistry::CLockHolder::CLockHolder() { RegistryLock().Lock(); }
CHandleRegistry::CLockHolder::~CLockHolder() { RegistryLock().Unlock(); }

bool CHandleRegistry::Add(void* object, const HandleFamily& family) {
    if (!object) return false;
    auto* e = new (std::nothrow) HandleEntry{object, &family};
    if (!e) return false;
    CVoIPAutoLock hold(&RegistryLock());
    try {
        if (!Entries().emplace(object, e).second) {
            delete e;
            return false;
        }
    } catch (const std::bad_alloc&) {
        delete e;
        return false;
    }
    e->next = g_first;
    if (g_first) g_first->prev = e;
    g_first = e;
    return true;
}

bool CHandleRegistry::Close(const void* handle, const HandleFamily& family, const char* call) {
    if (!handle) return false;
    if (family.onOwnThread) {
        CHandleUse use(handle, family);
        if (!use) return false;
        if (family.onOwnThread(use.object_)) {
            ReportRefusedOnOwnThread(call);
            return false;
        }
    }
    HandleEntry* e;
    {
        CVoIPAutoLock hold(&RegistryLock());
        e = Find(handle);
        if (!e || e->family != &family || e->closing) {
            e = nullptr;
        } else {
            e->closing = true;
            for (CHandleUse* u = t_innermost; u; u = u->outer_) {
                if (u->entry_ == e) {
                    // This thread is inside a call on the handle: the call goes
                    // on with the object, and the last use to end closes it.
                    e->deferred = true;
                    return true;
                }
            }
            WaitUnused(e);
        }
    }
    if (!e) {
        SayNotLive(handle, family);
        return false;
    }
    Finish(e);
    return true;
}

void CHandleRegistry::Release(HandleEntry* e) {
    bool finish = false;
    {
        CVoIPAutoLock hold(&RegistryLock());
        if (--e->uses > 0 || !e->closing) return;
        if (e->unused)
            SetEvent(e->unused);
        else if (e->deferred) {
            e->deferred = false;
            finish = true;
        }
    }
    if (!finish) return;
    // The last use ended on one of the object's own threads, which its close
    // would wait for: the close goes to a thread of its own.
    if (e->family->onOwnThread && e->family->onOwnThread(e->object)) {
        if (HANDLE thread = CreateThread(nullptr, 0, FinishOnOwnThread, e, 0, nullptr)) {
            CloseHandle(thread);
            return;
        }
    }
    Finish(e);
}

DWORD WINAPI CHandleRegistry::FinishOnOwnThread(void* entry) {
    Finish(static_cast<HandleEntry*>(entry));
    return 0;
}

// Runs once per closed entry, on one thread, without the lock.
void CHandleRegistry::Finish(HandleEntry* e) {
    // The objects that hold this one drop it, one at a time, each kept alive
    // (and known to this thread) while it does.
    HandleEntry* holder;
    {
        CVoIPAutoLock hold(&RegistryLock());
        holder = UseNextHolder(nullptr, e);
    }
    while (holder) {
        CHandleUse use(holder, CHandleUse::Adopt{});
        holder->family->forget(holder->object, e->object, *e->family);
        CVoIPAutoLock hold(&RegistryLock());
        holder = UseNextHolder(holder, e);
    }
    // Then it drops what it holds itself.
    if (e->family->detach) e->family->detach(e->object);
    {
        // Links taken apart meanwhile by other threads still use it.
        CVoIPAutoLock hold(&RegistryLock());
        WaitUnused(e);
        Entries().erase(e->object);
        if (e->prev) e->prev->next = e->next;
        if (e->next) e->next->prev = e->prev;
        if (g_first == e) g_first = e->next;
    }
    e->family->close(e->object);
    delete e;
}
