/*
 * Checks how error messages are built, moved and rethrown, how a worker thread starts and joins,
 * and how a path's volume is recognised as FAT. Faults and fake volumes are set through vuv::sim
 * and stay in force until cleared, so the tests that use them clear them before going on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "avi_test_util.h"
#include "record/my_error.h"
#include "record/source/thread.h"
#include "sim/control.h"
#include "sim/file_control.h"

namespace {

TEST(MyWin32Error, PutsTheSystemTextInPlaceOfTheLastPlaceholder) {
    // Formatting fills %s with the path and reduces %%s to %s, which marks where the system text
    // goes; the %b from the path must survive that second step.
    MyWin32Error e("Write error occurred on file \"%s\": %%s", ERROR_DISK_FULL, "D:\\a%b.avi");
    EXPECT_STREQ(e.Message(), "Write error occurred on file \"D:\\a%b.avi\": There is not enough space on the disk.");
}

TEST(MyWin32Error, NeverReadsTheArgumentsAsAFormat) {
    // Conversions inside the file name stay as they are; an unknown code gives an empty text.
    MyWin32Error e("Unable to open file \"%s\" for write: %%s", 0x7FFF0001u, "/tmp/%n%x%%.avi");
    EXPECT_STREQ(e.Message(), "Unable to open file \"/tmp/%n%x%%.avi\" for write: ");
}

TEST(MyError, GrowsItsBufferUpTo32768BytesAndOtherwiseHasNoMessage) {
    std::string longText(1500, 'x');
    MyError fits("%s", longText.c_str());
    EXPECT_EQ(std::string(fits.Message()), longText);
    // Past the 32768-byte limit the message is dropped whole, not cut short, so Message() is null.
    std::string tooLong(40000, 'y');
    MyError dropped("%s", tooLong.c_str());
    EXPECT_EQ(dropped.Message(), nullptr);
    EXPECT_STREQ(MyMemoryError().Message(), "Out of memory");
}

TEST(MyError, TransferAndCopiesKeepTheMessageAndTheKind) {
    MyError target("old");
    MyError source("new %d", 7);
    target.TransferFrom(&source);
    EXPECT_STREQ(target.Message(), "new 7");
    EXPECT_EQ(source.Message(), nullptr);

    MyWin32Error win32("I/O error on file \"%s\": %%s", ERROR_ACCESS_DENIED, "f");
    std::unique_ptr<MyError> copy(win32.Clone());
    try {
        // Raise is called through the base pointer but must throw the derived type, or the handler
        // below would not match.
        copy->Raise();
        FAIL();
    } catch (const MyWin32Error& e) {
        EXPECT_STREQ(e.Message(), "I/O error on file \"f\": Access is denied.");
    }
}

struct CountingThread : CWorkerThread {
    std::atomic<int> runs{0};
    void ThreadRun() override { ++runs; }
    // Joining here, not in a base destructor, keeps runs and the ThreadRun override alive until
    // the thread has ended.
    ~CountingThread() override { Join(); }
};

TEST(CWorkerThread, StartsOnceJoinsIdempotentlyAndReportsAFailedStart) {
    CountingThread t;
    EXPECT_TRUE(t.Start());
    EXPECT_TRUE(t.Start());  // a thread exists: nothing new
    // The count is read only after Join, since the new thread may not have run yet.
    t.Join();
    t.Join();
    EXPECT_EQ(t.runs, 1);
    EXPECT_TRUE(t.Start());
    t.Join();
    EXPECT_EQ(t.runs, 2);

    vuv::sim::ArmFault("CreateThread");
    EXPECT_FALSE(t.Start());
    EXPECT_FALSE(t.IsThreadStarted());
    vuv::sim::ClearFaults();
    EXPECT_EQ(t.runs, 2);
}

TEST(IsFATVolume, FollowsTheFileSystemNameOfThePathsVolume) {
    avitest::TempDir dir;
    const std::u16string file = avitest::Wide(dir.File("sub/x.avi"));
    EXPECT_FALSE(IsFATVolume(file.c_str()));  // ext4 or tmpfs here

    // The whole name counts, in either case: "fat" matches, while "exFAT" does not although it
    // contains FAT.
    struct Case {
        const char* fileSystem;
        bool fat;
    } cases[] = {{"FAT32", true}, {"fat", true}, {"FAT", true}, {"exFAT", false}, {"NTFS", false}};
    for (const Case& c : cases) {
        vuv::sim::MountFakeVolume(dir.path(), c.fileSystem);
        EXPECT_EQ(IsFATVolume(file.c_str()), c.fat) << c.fileSystem;
        // A relative path is taken in its full form.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        EXPECT_EQ(IsFATVolume(u"rel.avi"), c.fat) << c.fileSystem;
        ASSERT_EQ(chdir("/"), 0);
        vuv::sim::ClearFakeVolumes();
    }
    vuv::sim::MountFakeVolume(dir.path(), "FAT32");
    // The volume is FAT32, so a false result can only come from the failed query.
    vuv::sim::ArmFault("GetVolumeInformation");
    EXPECT_FALSE(IsFATVolume(file.c_str()));  // a volume that cannot be queried
    vuv::sim::ClearFaults();
    vuv::sim::ClearFakeVolumes();
    EXPECT_FALSE(IsFATVolume(u""));
}

}  // namespace
