// The calls an owner makes into one of its encoders, inside which the owner's
// callbacks run and may close or replace that encoder, or call it again. An
// encoder retired while such a call is under way is deleted when the
// outermost call has returned, not under its own feet. Used under the owner's
// lock, like the encoder itself. T keeps the list of retired encoders in its
// field `T* retiredNext`; Delete closes and deletes one.
#pragma once

template <class T, void (*Delete)(T*)>
class CCallFeed {
public:
    CCallFeed() = default;
    ~CCallFeed() { DeleteRetired(); }
    CCallFeed(const CCallFeed&) = delete;
    CCallFeed& operator=(const CCallFeed&) = delete;

    // step(encoder), as a call into the encoder.
    template <class Step>
    void Call(T* encoder, Step&& step) {
        T* outer = m_calling;
        m_calling = encoder;
        ++m_depth;
        step(encoder);
        m_calling = outer;
        if (--m_depth == 0) DeleteRetired();
    }
    // An encoder its owner has let go of. Returns it for the owner to delete
    // (after leaving its lock), or NULL when a call under way will.
    T* Retire(T* encoder) {
        if (!encoder || m_depth == 0) return encoder;
        encoder->retiredNext = m_retired;
        m_retired = encoder;
        return nullptr;
    }
    // Whether what is now being delivered comes from `current`, the owner's
    // encoder: not when that was closed or replaced meanwhile.
    bool FromCurrent(const T* current) const { return !m_calling || m_calling == current; }
    // The encoder of the innermost call under way; NULL when none is.
    T* Calling() const { return m_calling; }

private:
    void DeleteRetired() {
        while (T* e = m_retired) {
            m_retired = e->retiredNext;
            Delete(e);
        }
    }

    T* m_calling = nullptr;  // the encoder of the innermost call
    int m_depth = 0;
    T* m_retired = nullptr;
};
