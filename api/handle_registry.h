// The live handles of the exported functions. Every object an exported
// creator hands out is recorded here with its family before the handle is
// returned; every exported function that takes a handle looks it up through
// a HandleRef of its family, which keeps the object alive while the call
// uses it. A handle that is not recorded, already closed, or of another
// family gives an empty HandleRef, and the function does nothing.
//
// Closing (CHandleRegistry::Close) on one of the object's own callback
// threads is refused: the handle stays live. Elsewhere it makes the handle
// dead at once, waits for
// the calls still using it on other threads, lets every object that holds it
// (a recorder, a muxer, a mixer) drop it, detaches what the object itself
// holds (a muxer's producers), then closes and deletes the object. Closed on
// a thread that is itself inside a call on that handle (from a callback the
// call made), it returns at once and the last call to finish closes it.
//
// A family is one line in api/handle_families.h: its object class, a name,
// and the functions that close an object and, where it holds handles of
// others, drop them. The registry's lock is never held while an object is
// called.
#pragma once

#include "win/windows.h"

struct HandleEntry;

struct HandleFamily {
    const char* name;  // for the debugger output
    // Closes and deletes the object; runs once no call uses it any more.
    void (*close)(void* object);
    // True on the object's own callback threads, where closing it would wait
    // for the very thread: a close there is refused (and said so on the
    // debugger output), and a close left to the last use of the handle is
    // carried out on a thread of its own. May be NULL.
    bool (*onOwnThread)(void* object) = nullptr;
    // Drops the handles this object holds (a muxer's producers): the stop
    // that a close makes first. May be NULL.
    void (*detach)(void* object) = nullptr;
    // Drops every link of holder to dying, of dyingFamily, which is being
    // closed. May be NULL for families whose objects hold no handles.
    void (*forget)(void* holder, void* dying, const HandleFamily& dyingFamily) = nullptr;
};

// The family of the objects of class T; one specialisation per family.
template <class T>
extern const HandleFamily kHandleFamily;

// A handle in use on this thread: while it lives, the object is not closed.
class CHandleUse {
public:
    ~CHandleUse();
    CHandleUse(const CHandleUse&) = delete;
    CHandleUse& operator=(const CHandleUse&) = delete;
    explicit operator bool() const { return object_ != nullptr; }

protected:
    CHandleUse() = default;
    // A call's use of a live handle of the family; empty for anything else
    // (and said on the debugger output, except for NULL).
    CHandleUse(const void* handle, const HandleFamily& family);
    // A link's use of a recorded object, live or being closed; empty when it
    // is no longer recorded.
    struct Linked {};
    CHandleUse(const void* object, const HandleFamily& family, Linked);

    void* object_ = nullptr;

private:
    friend class CHandleRegistry;
    // Takes over a use the registry counted already.
    struct Adopt {};
    CHandleUse(HandleEntry* entry, Adopt);
    void Join(HandleEntry* entry);

    HandleEntry* entry_ = nullptr;
    CHandleUse* outer_ = nullptr;  // the use this thread made before this one
};

template <class T>
class HandleRef : public CHandleUse {
public:
    HandleRef() = default;
    explicit HandleRef(const void* handle) : CHandleUse(handle, kHandleFamily<T>) {}
    HandleRef(T* object, Linked) : CHandleUse(object, kHandleFamily<T>, Linked{}) {}

    T* get() const { return static_cast<T*>(object_); }
    T* operator->() const { return get(); }

    using CHandleUse::Linked;
};

class CHandleRegistry {
public:
    // Records a new object of T's family; false (nothing recorded) when
    // memory runs out.
    template <class T>
    static bool Add(T* object) {
        return Add(object, kHandleFamily<T>);
    }
    // Closes the handle as the header comment says: true, or false (nothing
    // done) for a handle that is not a live one of T's family and for a close
    // refused on the object's own thread. call names the exported function on
    // the debugger output.
    template <class T>
    static bool Close(const void* handle, const char* call) {
        return Close(handle, kHandleFamily<T>, call);
    }

    // A link of one object to another (a muxer's producer) is a pointer field
    // that the creators set before the holder is recorded, and that is read
    // and cleared only through these, under the registry's lock, so that the
    // object it names stays alive while the returned use lives.
    template <class T>
    static HandleRef<T> UseLink(T* const& link) {
        CLockHolder hold;
        return link ? HandleRef<T>(link, typename HandleRef<T>::Linked{}) : HandleRef<T>();
    }
    // Clears the link (only when it names `only`, if given) and returns the
    // object it named.
    template <class T>
    static HandleRef<T> TakeLink(T*& link, const void* only = nullptr) {
        CLockHolder hold;
        T* object = link;
        if (!object || (only && object != only)) return HandleRef<T>();
        link = nullptr;
        return HandleRef<T>(object, typename HandleRef<T>::Linked{});
    }

private:
    friend class CHandleUse;
    class CLockHolder {
    public:
        CLockHolder();
        ~CLockHolder();
        CLockHolder(const CLockHolder&) = delete;
        CLockHolder& operator=(const CLockHolder&) = delete;
    };

    static bool Add(void* object, const HandleFamily& family);
    static bool Close(const void* handle, const HandleFamily& family, const char* call);
    static void Release(HandleEntry* entry);
    static void Finish(HandleEntry* entry);
    static DWORD WINAPI FinishOnOwnThread(void* entry);
};
