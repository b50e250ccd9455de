/*
 * Tests a lock its holder can enter twice, a linked list whose items link and unlink themselves,
 * and a converter between UTF-16 and UTF-8 strings. The lock tests watch a flag that a second
 * thread sets only once it is inside. The list tests keep just a head pointer, which creating and
 * deleting items updates. The converter tests compare addresses as well as text, to show when a
 * string is reused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/auto_convert_string.h"
#include "core/voip_crit_sec.h"
#include "core/voip_list_item.h"

namespace {

TEST(CritSec, IsReentrantAndExcludesOtherThreads) {
    CVoIPCritSec lock;
    lock.Lock();
    lock.Lock();  // the holder enters again without blocking
    std::atomic<bool> entered{false};
    std::thread other([&] {
        CVoIPAutoLock hold(&lock);
        entered = true;
    });
    // Gives back one of two entries, so the other thread must stay out until the second Unlock.
    lock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);  // still held once
    lock.Unlock();
    // Joining first guarantees the flag has been set before it is read.
    other.join();
    EXPECT_TRUE(entered);
}

TEST(CritSec, AutoLockLeavesWhenAnExceptionPasses) {
    CVoIPCritSec lock;
    try {
        CVoIPAutoLock hold(&lock);
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    // The attempt needs another thread: this one could enter again even if the exception had left
    // the lock held.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        CVoIPAutoLock hold(&lock);
        entered = true;
    });
    other.join();
    EXPECT_TRUE(entered);
}

struct Item : CVoIPListItem {
    Item(CVoIPListItem** head, int id) : CVoIPListItem(head), id(id) {}
    int id;
};

// Returns the ids from head to tail and checks that each successor points back. The cast requires
// every linked item to be an Item.
std::vector<int> Walk(CVoIPListItem* head) {
    std::vector<int> ids;
    for (CVoIPListItem* i = head; i; i = i->Next()) {
        if (i->Next()) {
            EXPECT_EQ(i->Next()->Prev(), i);
        }
        ids.push_back(static_cast<Item*>(i)->id);
    }
    return ids;
}

TEST(ListItem, InsertsAtTheHeadAndUnlinksWhenDestroyed) {
    CVoIPListItem* head = nullptr;
    auto* first = new Item(&head, 1);
    auto* second = new Item(&head, 2);
    auto* third = new Item(&head, 3);
    EXPECT_EQ(head, third);
    EXPECT_EQ(head->Prev(), nullptr);
    EXPECT_EQ(Walk(head), (std::vector<int>{3, 2, 1}));
    // Removes the middle item, so 3 and 1 must be joined; deleting 3 next moves the head itself.
    delete second;
    EXPECT_EQ(Walk(head), (std::vector<int>{3, 1}));
    delete third;
    EXPECT_EQ(head, first);
    EXPECT_EQ(first->Prev(), nullptr);
    EXPECT_EQ(Walk(head), (std::vector<int>{1}));
    delete first;
    EXPECT_EQ(head, nullptr);
}

TEST(ListItem, LastItemOfTheListCanGoFirst) {
    CVoIPListItem* head = nullptr;
    auto* oldest = new Item(&head, 1);
    auto* newest = new Item(&head, 2);
    // Inserts go to the head, so the oldest item is the tail, and its removal must clear the
    // newest item's Next.
    delete oldest;
    EXPECT_EQ(Walk(head), (std::vector<int>{2}));
    EXPECT_EQ(newest->Next(), nullptr);
    delete newest;
    EXPECT_EQ(head, nullptr);
}

TEST(AutoConvertString, RoundTripsBetweenUtf16AndUtf8) {
    struct Case {
        std::u16string wide;
        std::string narrow;
    } cases[] = {
        {u"abc", "abc"},
        {u"", ""},
        {u"C:\\Aufnahmen\\B\u00fcro \u6f14\u793a.mp4", "C:\\Aufnahmen\\B\xc3\xbcro \xe6\xbc\x94\xe7\xa4\xba.mp4"},
        {u"\U0001F3A5 cam", "\xf0\x9f\x8e\xa5 cam"},  // a surrogate pair
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        CAutoConvertString fromWide(c.wide.c_str());
        const char* narrow = fromWide.ToMultiByte();
        ASSERT_NE(narrow, nullptr);  // also for the empty string: one byte, the terminator
        EXPECT_EQ(std::string(narrow), c.narrow);
        EXPECT_EQ(fromWide.ToMultiByte(), narrow);  // converted once, then cached
        // Compares pointers, not text: the case's own buffer comes back, so it must outlive the
        // converter.
        EXPECT_EQ(fromWide.ToWideChar(), c.wide.c_str());  // the given string itself

        CAutoConvertString fromNarrow(c.narrow.c_str());
        const WCHAR* wide = fromNarrow.ToWideChar();
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(std::u16string(wide), c.wide);
        EXPECT_EQ(fromNarrow.ToWideChar(), wide);
        EXPECT_EQ(fromNarrow.ToMultiByte(), c.narrow.c_str());
    }
}

// Null stays null in both directions, unlike the empty string, which converts to a valid pointer.
TEST(AutoConvertString, NullStringGivesNull) {
    CAutoConvertString wide(static_cast<const WCHAR*>(nullptr));
    EXPECT_EQ(wide.ToMultiByte(), nullptr);
    EXPECT_EQ(wide.ToWideChar(), nullptr);
    CAutoConvertString narrow(static_cast<const char*>(nullptr));
    EXPECT_EQ(narrow.ToWideChar(), nullptr);
}

}  // namespace
