// An element of an intrusive doubly linked list: it inserts itself at the head
// when made and unlinks itself when destroyed. The list has no lock of its
// own: the owner of the head pointer serialises every construction and
// destruction of its items.
#pragma once

class CVoIPListItem {
public:
    // Inserts the item at the head of the list whose head pointer is *head.
    explicit CVoIPListItem(CVoIPListItem** head) : m_next(*head), m_head(head) {
        if (m_next) m_next->m_prev = this;
        *m_head = this;
    }
    virtual ~CVoIPListItem() {
        if (m_next) m_next->m_prev = m_prev;
        if (m_prev) m_prev->m_next = m_next;
        if (*m_head == this) *m_head = m_next;
    }
    CVoIPListItem(const CVoIPListItem&) = delete;
    CVoIPListItem& operator=(const CVoIPListItem&) = delete;

    // Nearer the head (inserted later); NULL for the head item.
    CVoIPListItem* Prev() const { return m_prev; }
    // Farther from the head (inserted earlier); NULL for the last item.
    CVoIPListItem* Next() const { return m_next; }

private:
    CVoIPListItem* m_prev = nullptr;
    CVoIPListItem* m_next;
    CVoIPListItem** m_head;
};
