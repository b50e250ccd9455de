/*
 * Exercises the two connectors that copy data blocks to a list of sinks. A sink connector is
 * itself written to and passes each block on in list order; a source connector is read from, pulls
 * the block from its source and shows it to the sinks before the reader gets control back. Small
 * recording sinks write to a shared log, so the tests can compare the order of delivery across
 * sinks. Others change the list or block during a delivery, to pin down what the connector
 * guarantees then.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VuvCore.h"
#include "win/windows.h"

namespace {

// Records the blocks it is given, tagged with its name, into a shared log.
class RecordingSink : public IVoIPSink {
public:
    // The log is borrowed and must outlive the sink.
    RecordingSink(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
    // Builds "name:data" and appends "/info" only when an info pointer is given. Lengths come from
    // the byte counts, as blocks carry no terminator.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        std::string entry = m_name + ":" + std::string(static_cast<const char*>(data), bytes);
        if (info) entry += "/" + std::string(static_cast<const char*>(info), infoBytes);
        m_log->push_back(entry);
        ++calls;
        lastBytes = bytes;
    }
    int calls = 0;
    // Starts at a value no block here has, so a later 0 proves that an empty block arrived.
    UINT lastBytes = ~0u;

private:
    std::string m_name;
    std::vector<std::string>* m_log;
};

struct SinkConnector {
    // gtest's fatal ASSERT macros cannot be used in a constructor, hence EXPECT.
    SinkConnector() { EXPECT_EQ(ISinkConnectorModule::Create(module), 1); }
    ~SinkConnector() { module->Destroy(); }
    // Delivery happens on the calling thread before OnData returns, so tests can read the log
    // right after a push.
    void Push(const char* text) { module->GetSink()->OnData(text, UINT(std::strlen(text)), nullptr, 0); }
    ISinkConnectorModule* module = nullptr;
};

TEST(SinkConnector, KeepsOrderAllowsDuplicatesAndRemovesOneCopy) {
    std::vector<std::string> log;
    RecordingSink a("a", &log), b("b", &log), c("c", &log);
    SinkConnector connector;
    connector.Push("nobody");  // no sinks: accepted, nothing happens
    EXPECT_TRUE(log.empty());

    connector.module->AddSink(&a);
    connector.module->AddSink(&b);
    connector.module->AddSink(&a);
    connector.module->AddSink(&c);
    connector.Push("1");
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "a:1", "c:1"}));

    log.clear();
    // Which copy goes is visible in the order. From a, b, a, c, dropping the first leaves b, a, c;
    // dropping the second would leave a, b, c.
    EXPECT_EQ(connector.module->RemoveSink(&a), 1);  // the first copy
    connector.Push("2");
    EXPECT_EQ(log, (std::vector<std::string>{"b:2", "a:2", "c:2"}));

    log.clear();
    EXPECT_EQ(connector.module->RemoveSink(&b), 1);
    EXPECT_EQ(connector.module->RemoveSink(&b), 0);  // not listed: nothing changes
    connector.Push("3");
    EXPECT_EQ(log, (std::vector<std::string>{"a:3", "c:3"}));
}

TEST(SinkConnector, InfoRecordTravelsWithTheBlock) {
    std::vector<std::string> log;
    RecordingSink a("a", &log);
    SinkConnector connector;
    connector.module->AddSink(&a);
    connector.module->GetSink()->OnData("pix", 3, "info", 4);
    EXPECT_EQ(log, (std::vector<std::string>{"a:pix/info"}));
}

// Changes the connector that calls it, from inside the fan-out.
class MeddlingSink : public IVoIPSink {
public:
    ISinkConnectorModule* connector = nullptr;
    std::vector<IVoIPSink*> toRemove;
    IVoIPSink* toAdd = nullptr;
    int calls = 0;
    // Runs on the pushing thread while the fan-out is under way, so AddSink and RemoveSink must
    // accept a nested call from that thread even though they hold other threads back. Each order
    // is cleared once carried out, so later blocks change nothing.
    void OnData(const void*, UINT, const void*, UINT) override {
        ++calls;
        for (IVoIPSink* s : toRemove) connector->RemoveSink(s);
        toRemove.clear();
        if (toAdd) connector->AddSink(toAdd);
        toAdd = nullptr;
    }
};

TEST(SinkConnector, SinksMayChangeTheListDuringTheFanOut) {
    std::vector<std::string> log;
    RecordingSink b("b", &log), c("c", &log), d("d", &log);
    SinkConnector connector;
    MeddlingSink meddler;
    meddler.connector = connector.module;
    connector.module->AddSink(&b);
    connector.module->AddSink(&meddler);
    connector.module->AddSink(&c);
    // The meddler removes itself and the sinks around it: the fan-out must
    // stop at the end of the shrunken list instead of reading past it.
    meddler.toRemove = {&meddler, &b, &c};
    // The list is b, meddler, c. b gets the block, then the meddler empties the list, so c must
    // not be called although it was listed when the push began.
    connector.Push("1");
    EXPECT_EQ(log, (std::vector<std::string>{"b:1"}));
    EXPECT_EQ(meddler.calls, 1);
    connector.Push("2");
    EXPECT_EQ(log.size(), 1u);

    // A sink added during a fan-out gets the next block.
    log.clear();
    connector.module->AddSink(&meddler);
    // d lands behind the meddler while block 3 is still going out. A fan-out that simply ran to
    // the current end of the list would log "d:3".
    meddler.toAdd = &d;
    connector.Push("3");
    EXPECT_TRUE(log.empty());
    connector.Push("4");
    EXPECT_EQ(log, (std::vector<std::string>{"d:4"}));

    // A sink that takes itself and an earlier one off the list: the sinks
    // after it still get the block.
    log.clear();
    // Both are taken off so that the list can be rebuilt with the meddler in second place.
    connector.module->RemoveSink(&meddler);
    connector.module->RemoveSink(&d);
    for (IVoIPSink* s : {static_cast<IVoIPSink*>(&b), static_cast<IVoIPSink*>(&meddler), static_cast<IVoIPSink*>(&c),
                         static_cast<IVoIPSink*>(&d)})
        connector.module->AddSink(s);
    // The meddler runs at index 1 of b, meddler, c, d. Removing itself and b moves c to index 0
    // and d to index 1, so merely stepping on to index 2 would miss both. The position has to move
    // back with the removals.
    meddler.toRemove = {&meddler, &b};
    connector.Push("5");
    EXPECT_EQ(log, (std::vector<std::string>{"b:5", "c:5", "d:5"}));
}

// Holds the fan-out until released.
class GateSink : public IVoIPSink {
public:
    // Both events are manual-reset and start unsignalled. Once set they stay set, so it does not
    // matter whether the waiter or the setter gets there first.
    GateSink() : entered(CreateEventW(nullptr, TRUE, FALSE, nullptr)), release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~GateSink() {
        CloseHandle(entered);
        CloseHandle(release);
    }
    void OnData(const void*, UINT, const void*, UINT) override {
        SetEvent(entered);
        WaitForSingleObject(release, INFINITE);
    }
    HANDLE entered, release;
};

TEST(SinkConnector, AddSinkFromAnotherThreadWaitsForTheFanOut) {
    std::vector<std::string> log;
    RecordingSink late("late", &log);
    GateSink gate;
    SinkConnector connector;
    connector.module->AddSink(&gate);
    // The push needs its own thread, since it does not return until the gate is released.
    std::thread producer([&] { connector.Push("x"); });
    // Makes sure the fan-out is in progress before the adder starts; otherwise AddSink could slip
    // in ahead of the block.
    ASSERT_EQ(WaitForSingleObject(gate.entered, INFINITE), WAIT_OBJECT_0);
    std::atomic<bool> added{false};
    std::thread adder([&] {
        connector.module->AddSink(&late);
        added = true;
    });
    // Gives the adder time to reach AddSink. A slow adder cannot make the check fail, because the
    // flag is still false then.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(added);
    // Must come before the joins: the producer waits for this event and the adder for the
    // producer's fan-out.
    SetEvent(gate.release);
    producer.join();
    adder.join();
    EXPECT_TRUE(added);
    EXPECT_TRUE(log.empty());  // it joined after the block had gone out
}

// Yields a fixed block, or nothing.
class FixedSource : public IVoIPSource {
public:
    std::string block, info;
    // Read is told no capacity, so the caller's buffers must be large enough for the block and the
    // info. The info is written only when both of its pointers are given.
    void Read(void* buffer, UINT* bytesOut, void* infoOut, UINT* infoBytesOut) override {
        std::memcpy(buffer, block.data(), block.size());
        *bytesOut = UINT(block.size());
        if (infoOut && infoBytesOut) {
            std::memcpy(infoOut, info.data(), info.size());
            *infoBytesOut = UINT(info.size());
        }
    }
};

struct SourceConnector {
    SourceConnector() { EXPECT_EQ(ISourceConnectorModule::Create(module), 1); }
    ~SourceConnector() { module->Destroy(); }
    ISourceConnectorModule* module = nullptr;
};

TEST(SourceConnector, EveryReadBlockIsShownToTheSinksFirst) {
    std::vector<std::string> log;
    RecordingSink a("a", &log), b("b", &log);
    FixedSource source;
    source.block = "pcm";
    source.info = "seq1";
    SourceConnector connector;
    connector.module->SetSource(&source);
    connector.module->AddSink(&a);
    connector.module->AddSink(&b);
    connector.module->AddSink(&a);
    // Removes the first copy, leaving b, a, which is the order expected in the log.
    EXPECT_EQ(connector.module->RemoveSink(&a), 1);

    char buffer[16] = {}, info[16] = {};
    UINT bytes = 0, infoBytes = 0;
    // The reader uses the connector's own source, not the FixedSource directly; that detour is
    // what brings the sinks in.
    connector.module->GetSource()->Read(buffer, &bytes, info, &infoBytes);
    EXPECT_EQ(std::string(buffer, bytes), "pcm");
    EXPECT_EQ(std::string(info, infoBytes), "seq1");
    EXPECT_EQ(log, (std::vector<std::string>{"b:pcm/seq1", "a:pcm/seq1"}));

    // Without info pointers the sinks get no info record.
    log.clear();
    connector.module->GetSource()->Read(buffer, &bytes, nullptr, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"b:pcm", "a:pcm"}));
}

TEST(SourceConnector, EmptyBlocksAreFannedOutToo) {
    std::vector<std::string> log;
    RecordingSink a("a", &log);
    FixedSource source;  // yields 0 bytes
    SourceConnector connector;
    connector.module->AddSink(&a);
    char buffer[4];
    // The counts start at 99 so that a 0 must have been written by the connector.
    UINT bytes = 99, infoBytes = 99;

    // Without a source the connector itself sets both counts to 0 and still calls the sinks. No
    // bytes are produced, so one buffer can serve for data and info.
    connector.module->GetSource()->Read(buffer, &bytes, buffer, &infoBytes);  // no source yet
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(infoBytes, 0u);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.lastBytes, 0u);

    connector.module->SetSource(&source);
    bytes = 99;
    connector.module->GetSource()->Read(buffer, &bytes, nullptr, nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(a.lastBytes, 0u);

    // Clearing the source returns to the state before SetSource: the read still works and reaches
    // the sink a third time.
    connector.module->SetSource(nullptr);
    connector.module->GetSource()->Read(buffer, &bytes, nullptr, nullptr);
    EXPECT_EQ(a.calls, 3);
}

}  // namespace
