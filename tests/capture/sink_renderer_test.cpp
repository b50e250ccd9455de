// The sink renderer's allocator protocol and the sample queues.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture/dshow_capture_sample_buffer.h"
#include "capture/dshow_sink_renderer.h"

namespace {

// An owner that accepts every type and counts samples.
class Owner : public CDShowSinkRenderer::ICallback {
public:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE*, int) override { return S_OK; }
    HRESULT SetMediaType(const AM_MEDIA_TYPE*, int) override { return S_OK; }
    HRESULT OnSample(IMediaSample*) override {
        ++samples;
        return S_OK;
    }
    BOOL UsesExternalBuffers() override { return FALSE; }
    BOOL AllocSurfaces(int) override { return FALSE; }
    void FreeSurfaces() override {}
    IDirect3DSurface9* GetSurface(int) override { return nullptr; }
    BYTE* LockSurface(IDirect3DSurface9*) override { return nullptr; }
    void UnlockSurface(IDirect3DSurface9*) override {}
    std::atomic<int> samples{0};
};

// Holds one reference each on the renderer, its input pin and the pin's allocator. The destructor
// body gives them back before the members are destroyed, so the owner, which the renderer points
// to, is still alive while they are released.
struct Sink {
    Owner owner;
    CDShowSinkRenderer* renderer;
    IMemInputPin* input = nullptr;
    IMemAllocator* allocator = nullptr;
    Sink() {
        HRESULT hr;
        renderer = new CDShowSinkRenderer(&owner, 1, &hr);
        renderer->AddRef();
        renderer->GetPin(0)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
        input->GetAllocator(&allocator);
    }
    ~Sink() {
        allocator->Release();
        input->Release();
        renderer->Release();
    }
    HRESULT Ask(LONG count, LONG size, LONG align, LONG prefix, ALLOCATOR_PROPERTIES* actual) {
        ALLOCATOR_PROPERTIES request{count, size, align, prefix};
        return allocator->SetProperties(&request, actual);
    }
};

TEST(SinkAllocator, TakesOnlyUnalignedUnprefixedBuffersAndAlwaysMakesEight) {
    struct Case {
        LONG count, size, align, prefix;
        HRESULT result;
    } cases[] = {
        {2, 1000, 1, 0, S_OK},
        {20, 1000, 1, 0, S_OK},
        {4, 1000, 4, 0, VFW_E_BADALIGN},
        {4, 1000, 1, 16, HRESULT(0x80040265)},
    };
    for (const Case& c : cases) {
        // A new sink for each case keeps one request from affecting the next. The properties start
        // at -1, so the 0 expected after a refusal shows that SetProperties writes the result even
        // when it fails. Requests for 2 and for 20 buffers both come back as 8.
        Sink sink;
        ALLOCATOR_PROPERTIES actual{-1, -1, -1, -1};
        EXPECT_EQ(sink.Ask(c.count, c.size, c.align, c.prefix, &actual), c.result) << c.count << " " << c.align;
        if (c.result == S_OK) {
            EXPECT_EQ(actual.cBuffers, 8);
            EXPECT_EQ(actual.cbBuffer, c.size);
            EXPECT_EQ(actual.cbAlign, 1);
            EXPECT_EQ(actual.cbPrefix, 0);
        } else {
            EXPECT_EQ(actual.cBuffers, 0);
        }
    }
}

TEST(SinkAllocator, RefusesAForeignAllocator) {
    Sink a, b;
    EXPECT_EQ(a.input->NotifyAllocator(b.allocator, FALSE), E_FAIL);
    EXPECT_EQ(a.input->NotifyAllocator(a.allocator, FALSE), S_OK);
}

TEST(SinkAllocator, ABufferBlockThatDoesNotFitIsRefusedAtCommit) {
    Sink sink;
    ALLOCATOR_PROPERTIES actual;
    // 8 x 0x20000000 is 0x100000000, one more than the largest 32-bit value. SetProperties still
    // succeeds; the product matters when Commit has to reserve the block, where a wrapped result
    // of 0 would look like a tiny request.
    ASSERT_EQ(sink.Ask(1, 0x20000000, 1, 0, &actual), S_OK);  // 8 x 512 MiB does not fit 32 bits
    EXPECT_EQ(sink.allocator->Commit(), VFW_E_BUFFERS_OUTSTANDING);
}

// With all eight samples out, GetBuffer waits without the allocator's lock:
// a sample coming home (on another thread) wakes it, and Decommit ends it.
TEST(SinkAllocator, AWaitingGetBufferHoldsNoLock) {
    Sink sink;
    ALLOCATOR_PROPERTIES actual;
    ASSERT_EQ(sink.Ask(2, 64, 1, 0, &actual), S_OK);
    ASSERT_EQ(sink.allocator->Commit(), S_OK);
    std::vector<IMediaSample*> out(8);
    std::vector<BYTE*> data;
    for (auto& s : out) {
        ASSERT_EQ(sink.allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        BYTE* p = nullptr;
        s->GetPointer(&p);
        EXPECT_EQ(s->GetSize(), 64);
        data.push_back(p);
    }
    for (size_t i = 1; i < data.size(); ++i) EXPECT_NE(data[i], data[i - 1]);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        IMediaSample* s = nullptr;
        if (sink.allocator->GetBuffer(&s, nullptr, nullptr, 0) == S_OK) {
            got = true;
            s->Release();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    // If the waiting GetBuffer kept the lock, this Release could not finish and the join below
    // would hang. The waiter then takes the freed sample and releases it itself, which leaves
    // exactly one free for the next GetBuffer.
    std::thread releaser([&] { out[0]->Release(); });  // ReleaseBuffer takes the allocator's lock
    releaser.join();
    waiter.join();
    EXPECT_TRUE(got);

    std::atomic<HRESULT> result{S_OK};
    IMediaSample* last = nullptr;
    ASSERT_EQ(sink.allocator->GetBuffer(&last, nullptr, nullptr, 0), S_OK);  // all eight out again
    std::thread blocked([&] {
        IMediaSample* s = nullptr;
        result = sink.allocator->GetBuffer(&s, nullptr, nullptr, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No sample comes home here, so only Decommit can end the wait; without that wake-up the join
    // would hang.
    sink.allocator->Decommit();
    blocked.join();
    EXPECT_EQ(result.load(), VFW_E_NOT_COMMITTED);
    last->Release();
    // Starts at 1 because out[0] was already released above; its place among the eight was held by
    // last.
    for (size_t i = 1; i < out.size(); ++i) out[i]->Release();
}

TEST(SinkRenderer, RefusesEverythingWithoutOwnerAndNeverReportsAnIntermediateState) {
    HRESULT hr;
    auto* renderer = new CDShowSinkRenderer(nullptr, 1, &hr);
    renderer->AddRef();
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(renderer->CheckMediaType(&mt), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(renderer->SetMediaType(&mt), VFW_E_TYPE_NOT_ACCEPTED);
    // No sample has arrived, yet Pause returns S_OK and GetState with INFINITE comes back with
    // S_OK, where a renderer that waits for its first sample would still be in transition.
    EXPECT_EQ(renderer->Pause(), S_OK);
    FILTER_STATE state;
    EXPECT_EQ(renderer->GetState(INFINITE, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    EXPECT_EQ(renderer->GetState(0, nullptr), E_POINTER);
    EXPECT_EQ(renderer->GetPin(1), nullptr);
    EXPECT_EQ(renderer->GetPin(0), renderer->GetPin(0));
    renderer->Stop();
    renderer->Release();
}

// --- Sample queues ------------------------------------------------------------------

// A sample that only counts its references and carries a number.
class NumberedSample : public CMediaSample {
public:
    // The count starts at 1 for the test's own reference, so a value above 1 means that the queue
    // or a popped pointer holds another. Release below neither deletes the sample nor returns it
    // to an allocator, because none was given; the test owns the memory.
    explicit NumberedSample(int n) : CMediaSample(u"test", nullptr, nullptr), number(n) { m_cRef = 1; }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(InterlockedDecrement(&m_cRef)); }
    LONG Refs() const { return m_cRef; }
    const int number;
};

int NumberOf(IMediaSample* s) {
    // 0 stands for NULL, which is why the samples are numbered from 1. The reference that Pop
    // handed over is released here.
    if (!s) return 0;
    int n = static_cast<NumberedSample*>(s)->number;
    s->Release();
    return n;
}

struct QueueCase {
    const char* name;
    BOOL buffering;
    // Steps: n > 0 pushes sample n, 0 pops and expects the next entry of `pops`.
    std::vector<int> steps;
    std::vector<int> pops;  // numbers expected from the pops (0: NULL)
};

TEST(SampleQueue, DropsWhenFullRepeatsWhenDryAndRearmsAfterTwo) {
    // First case: with four places, samples 5 and 6 push out 1 and 2, so the pops give 3, 4, 5, 6
    // and then repeat 6. Second: the first pop gives NULL since only one is queued; after 1 and 2
    // the dry queue repeats 2, even with 3 queued, until 4 arrives. Third: without buffering a
    // single sample is enough and a dry queue gives NULL.
    const QueueCase cases[] = {
        {"six before any pop", 1, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0}, {3, 4, 5, 6, 6}},
        {"one push then pops", 1, {1, 0, 2, 0, 0, 0, 0, 3, 0, 4, 0, 0}, {0, 1, 2, 2, 2, 2, 3, 4}},
        {"no buffering", 0, {1, 2, 0, 0, 0, 3, 0}, {1, 2, 0, 3}},
    };
    for (const QueueCase& c : cases) {
        std::vector<NumberedSample*> samples;
        for (int i = 1; i <= 6; ++i) samples.push_back(new NumberedSample(i));
        {
            // The inner block destroys the queue, and with it its references, before the counts
            // are checked below.
            CDShowCaptureSampleBuffer queue;
            queue.SetBuffering(c.buffering);
            size_t pop = 0;
            for (int step : c.steps) {
                if (step > 0) {
                    queue.Push(samples[size_t(step - 1)]);
                } else {
                    ASSERT_LT(pop, c.pops.size()) << c.name;
                    EXPECT_EQ(NumberOf(queue.Pop()), c.pops[pop]) << c.name << " pop " << pop;
                    ++pop;
                }
            }
            EXPECT_EQ(pop, c.pops.size()) << c.name;
            if (std::string(c.name) == "six before any pop") {
                // Sample 1 went when sample 2 was pushed out into the kept slot.
                EXPECT_EQ(samples[0]->Refs(), 1);
            }
        }
        for (auto* s : samples) {
            EXPECT_EQ(s->Refs(), 1) << c.name << ": the queue kept a reference to " << s->number;
            delete s;
        }
    }
}

TEST(SampleQueue, FlushEmptiesTheQueueAndForgetsReadiness) {
    NumberedSample a(1), b(2), c(3);
    CDShowCaptureSampleBuffer queue;
    queue.Push(&a);
    queue.Push(&b);
    EXPECT_EQ(NumberOf(queue.Pop()), 1);
    queue.Flush();
    EXPECT_EQ(a.Refs(), 1);
    EXPECT_EQ(b.Refs(), 1);
    // NULL, not sample 1 again: Flush drops the last popped sample kept for repeats as well as the
    // queued ones.
    EXPECT_EQ(queue.Pop(), nullptr);
    queue.Push(&c);
    EXPECT_EQ(queue.Pop(), nullptr);  // not ready until two are queued again
    queue.Flush();
}

}  // namespace
