/*
 * Exercises a file writer that passes data through a ring of blocks to a worker, and compares the
 * file left on disk with the bytes queued. The usual order is Open, QueueWrite, Flush, Truncate,
 * Close: after the flush a file can be longer than its data, and Truncate cuts it to the real
 * length. Pattern and QueuePieces supply the known bytes, while faults and held writes from the
 * simulator force the other paths. Those switches are process-wide, so the fixture clears them
 * after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avi_test_util.h"
#include "record/async_file_writer.h"
#include "record/my_error.h"
#include "sim/control.h"
#include "sim/file_control.h"

namespace {

constexpr uint32_t kBlock = 64 * 1024;
constexpr uint32_t kBlocks = 2;
// 2 * 65536 = 131072 bytes, the most that can be queued before a write has to finish.
constexpr uint32_t kRing = kBlock * kBlocks;

struct AsyncFileWriterTest : ::testing::Test {
    void TearDown() override {
        vuv::sim::ClearFaults();
        vuv::sim::HoldOverlappedWrites(false);
        vuv::sim::LimitFileSize(0);
    }
    std::unique_ptr<IAsyncFileWriter> Open(const std::string& path) {
        std::unique_ptr<IAsyncFileWriter> w(CreateAsyncFileWriter());
        // Set before Open, so that growing the file ahead of the data is in force from the first
        // write.
        w->SetPreExtend(true);
        w->Open(avitest::Wide(path).c_str(), kBlocks, kBlock);
        return w;
    }
    avitest::TempDir dir;
};

// Bytes of a recognisable pattern, different for every offset.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // The + 1 keeps seed 0 from starting at zero.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the lowest bits of such a generator repeat after a few steps
        // and would hide misplaced blocks.
        b = uint8_t(x >> 16);
    }
    return v;
}

// Queues pieces of varied sizes (some zeros through null data, some that
// cross the ring's end); returns what the file must hold.
std::vector<uint8_t> QueuePieces(IAsyncFileWriter& w, int pieces) {
    std::vector<uint8_t> expected;
    // The sizes sit around the limits: 4095 is one short of a sector, 65536 is a whole block, and
    // 131075 and 200000 exceed the ring, so one call must wrap it.
    const uint32_t sizes[] = {1, 4095, 70000, 12, 65536, 131072 + 3, 999, 200000};
    for (int i = 0; i < pieces; ++i) {
        uint32_t n = sizes[i % 8];
        // Pieces 3, 8, 13, 18 and 23 are zeros. Over 24 pieces their sizes are 12, 1, 131075,
        // 70000 and 200000, so zero runs longer than the ring occur too.
        if (i % 5 == 3) {
            w.QueueWrite(nullptr, n);
            expected.insert(expected.end(), n, 0);
        } else {
            auto p = Pattern(n, uint32_t(i));
            w.QueueWrite(p.data(), n);
            expected.insert(expected.end(), p.begin(), p.end());
        }
    }
    return expected;
}

TEST_F(AsyncFileWriterTest, FlushWritesWholeSectorsAndTruncateCutsAtTheRealEnd) {
    const std::string path = dir.File("a.bin");
    auto w = Open(path);
    auto data = Pattern(1000, 1);
    w->QueueWrite(data.data(), 1000);
    w->Flush();
    // 1000 bytes cannot be written alone in whole sectors, so the size on disk is a multiple of
    // 4096 until Truncate.
    EXPECT_EQ(avitest::FileSize(path) % 4096, 0u);
    w->Truncate(1000);
    w->Close();
    EXPECT_EQ(avitest::ReadAll(path), data);
}

TEST_F(AsyncFileWriterTest, EveryWritePathGivesTheSameFile) {
    struct Case {
        const char* name;
        // Faults that make Open fall back from its first choice to the path under test.
        std::vector<const char*> faults;
        bool overlapped;
    } cases[] = {
        {"unbuffered", {}, true},
        {"write-through", {"CreateFile.NoBuffering"}, true},
        {"synchronous", {"CreateFile.NoBuffering", "CreateFile.WriteThrough"}, false},
        {"no worker", {"CreateThread"}, false},
    };
    for (const Case& c : cases) {
        for (const char* f : c.faults) vuv::sim::ArmFault(f);
        const std::string path = dir.File(std::string(c.name) + ".bin");
        // The counter covers the whole process, so only its growth during this case tells whether
        // overlapped writes were used.
        const uint64_t writesBefore = vuv::sim::OverlappedWriteCount();
        auto w = Open(path);
        // The path is chosen by now; a fault left armed could spill into the writes or the next
        // case.
        vuv::sim::ClearFaults();
        auto expected = QueuePieces(*w, 24);
        w->Flush();
        w->Truncate(expected.size());
        w->WriteAt(3, "HDR", 3);  // positioned writes after the flush
        std::memcpy(expected.data() + 3, "HDR", 3);
        w->Close();
        // Compared as a bool so that a mismatch does not print hundreds of kilobytes.
        EXPECT_EQ(avitest::ReadAll(path) == expected, true) << c.name;
        EXPECT_EQ(vuv::sim::OverlappedWriteCount() > writesBefore, c.overlapped) << c.name;
    }
}

TEST_F(AsyncFileWriterTest, AWorkerErrorComesBackAtTheNextCallAndLeavesNoHole) {
    const std::string path = dir.File("err.bin");
    auto w = Open(path);
    std::vector<uint8_t> expected;
    auto first = Pattern(kBlock + 100, 5);  // the first block goes to disk
    w->QueueWrite(first.data(), uint32_t(first.size()));
    expected = first;
    vuv::sim::ArmFault("WriteFile.Overlapped");
    std::string message;
    // The worker fails on its own thread, so it is open which call reports it. 200 pieces of 3000
    // bytes are 600000, over four rings, so the error must surface within the loop.
    for (int i = 0; i < 200 && message.empty(); ++i) {
        auto piece = Pattern(3000, uint32_t(100 + i));
        try {
            w->QueueWrite(piece.data(), uint32_t(piece.size()));
            // Reached only if QueueWrite did not throw: the piece whose call failed is not part of
            // the file.
            expected.insert(expected.end(), piece.begin(), piece.end());
        } catch (const MyWin32Error& e) {
            message = e.Message();
        }
    }
    EXPECT_EQ(message, "Write error occurred on file \"" + path + "\": There is not enough space on the disk.");
    // The output goes on synchronously, after what the ring held.
    auto tail = Pattern(5000, 999);
    w->QueueWrite(tail.data(), uint32_t(tail.size()));
    expected.insert(expected.end(), tail.begin(), tail.end());
    w->Flush();
    w->Truncate(expected.size());
    w->Close();
    EXPECT_TRUE(avitest::ReadAll(path) == expected);
}

TEST_F(AsyncFileWriterTest, ShortWritesAreCompleted) {
    const std::string path = dir.File("short.bin");
    auto w = Open(path);
    vuv::sim::ArmFault("WriteFile.Short", 3);
    auto expected = QueuePieces(*w, 12);
    w->Flush();
    w->Truncate(expected.size());
    w->Close();
    EXPECT_TRUE(avitest::ReadAll(path) == expected);
}

TEST_F(AsyncFileWriterTest, QueueWriteWaitsWhileTheRingIsFull) {
    const std::string path = dir.File("full.bin");
    auto w = Open(path);
    vuv::sim::HoldOverlappedWrites(true);
    // Three rings of data cannot fit while no write completes, so the producer has to block.
    auto data = Pattern(3 * kRing, 7);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        w->QueueWrite(data.data(), uint32_t(data.size()));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    // Must come before the join, or the producer would never finish.
    vuv::sim::HoldOverlappedWrites(false);
    producer.join();
    w->Flush();
    w->Truncate(data.size());
    w->Close();
    EXPECT_TRUE(avitest::ReadAll(path) == data);
}

TEST_F(AsyncFileWriterTest, CloseStopsAWorkerWithWritesInFlight) {
    const std::string path = dir.File("stop.bin");
    auto w = Open(path);
    // Held until TearDown, so Close cannot count on the writes completing by themselves.
    vuv::sim::HoldOverlappedWrites(true);
    auto data = Pattern(kRing, 3);
    w->QueueWrite(data.data(), kRing);  // both blocks become pending requests
    w->Close();                          // cancels them and waits: nothing still reads the ring
    w.reset();
}

TEST_F(AsyncFileWriterTest, OpenKeepsAFileUntilTruncateAndCloseLeavesItAsFound) {
    const std::string path = dir.File("old.bin");
    auto old = Pattern(100000, 11);
    avitest::WriteAll(path, old);
    // Opening must not empty an existing file; with nothing queued, its 100000 bytes stay.
    Open(path)->Close();
    EXPECT_TRUE(avitest::ReadAll(path) == old);

    auto w = Open(path);
    auto fresh = Pattern(5000, 12);
    w->QueueWrite(fresh.data(), 5000);
    w->Flush();
    // The new data covers only the first 5000 of the old bytes, and this call removes the rest.
    w->Truncate(5000);
    w->Close();
    EXPECT_TRUE(avitest::ReadAll(path) == fresh);

    const std::string created = dir.File("new.bin");
    Open(created)->Close();
    EXPECT_EQ(access(created.c_str(), F_OK), 0);
    EXPECT_EQ(avitest::FileSize(created), 0u);
}

TEST_F(AsyncFileWriterTest, TheFileGrowsARingAheadAndStopsGrowingWhenThatFails) {
    const std::string path = dir.File("grow.bin");
    auto w = Open(path);
    auto data = Pattern(10 * kBlock, 2);
    w->QueueWrite(data.data(), uint32_t(data.size()));
    w->Flush();
    // Ten blocks are 655360 bytes; with one ring ahead the file has at least 786432.
    EXPECT_GE(avitest::FileSize(path), data.size() + kRing);
    EXPECT_TRUE(w->IsPreExtendEnabled());
    w->Close();

    vuv::sim::ArmFault("SetEndOfFile", -1);
    w = Open(dir.File("nogrow.bin"));
    w->QueueWrite(data.data(), uint32_t(data.size()));
    w->Flush();
    // A failed extension only turns the option off; the queued data is still written in full.
    EXPECT_FALSE(w->IsPreExtendEnabled());
    // Truncate sets the end of the file as well, so it would raise the same fault.
    vuv::sim::ClearFaults();
    w->Truncate(data.size());
    w->Close();
    EXPECT_TRUE(avitest::ReadAll(dir.File("nogrow.bin")) == data);
}

TEST_F(AsyncFileWriterTest, FailuresOfTheSynchronousCallsAreRaisedAtOnce) {
    std::unique_ptr<IAsyncFileWriter> w(CreateAsyncFileWriter());
    const std::string bad = dir.File("missing/x.avi");
    try {
        w->Open(avitest::Wide(bad).c_str(), kBlocks, kBlock);
        // Reached only when the expected exception is missing.
        FAIL();
    } catch (const MyWin32Error& e) {
        EXPECT_EQ(std::string(e.Message()),
                  "Unable to open file \"" + bad + "\" for write: The system cannot find the path specified.");
    }

    const std::string path = dir.File("sync.bin");
    w = Open(path);
    // Nothing is left in the ring, so the faults below strike the direct calls and not a queued
    // write.
    w->Flush();
    vuv::sim::ArmFault("WriteFile");
    try {
        w->WriteAt(0, "x", 1);
        FAIL();
    } catch (const MyWin32Error& e) {
        EXPECT_EQ(std::string(e.Message()),
                  "Write error occurred on file \"" + path + "\": There is not enough space on the disk.");
    }
    vuv::sim::ArmFault("SetEndOfFile");
    try {
        w->Truncate(10);
        FAIL();
    } catch (const MyWin32Error& e) {
        EXPECT_EQ(std::string(e.Message()), "I/O error on file \"" + path + "\": There is not enough space on the disk.");
    }
    vuv::sim::ArmFault("SetEndOfFile");
    // SetSize reports the same failure by returning false, where Truncate throws.
    EXPECT_FALSE(w->SetSize(10));
    w->Close();
}

}  // namespace
