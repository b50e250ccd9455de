// The filter graph (IGraphBuilder with IMediaControl) and the capture graph
// builder (ICaptureGraphBuilder2), created through CoCreateInstance.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/baseclasses.h"
#include "dshow/pin_category.h"
#include "sim/control.h"

namespace {

// Walks over a snapshot of the graph's filters. Filters added or removed later don't change the
// list, and the references taken here keep removed ones valid.
class FilterEnumerator : public ComObject<IEnumFilters> {
public:
    FilterEnumerator(const std::vector<IBaseFilter*>& filters, size_t pos) : filters_(filters), pos_(pos) {
        // One reference per list entry, balanced in the destructor.
        for (IBaseFilter* f : filters_) f->AddRef();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumFilters) {
            *out = static_cast<IEnumFilters*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IBaseFilter** filters, ULONG* fetched) override {
        if (!filters) return E_POINTER;
        ULONG n = 0;
        while (n < count && pos_ < filters_.size()) {
            // The caller gets a reference of its own, apart from the one that the snapshot holds.
            filters[n] = filters_[pos_++];
            filters[n]->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        // With two filters left and a count of 3, two are delivered and the result is S_FALSE. A
        // count of 0 gives S_OK.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        // Clamped to the end of the list: at position 1 of 3, Skip(5) gives min(3, 6) = 3.
        pos_ = std::min(filters_.size(), pos_ + count);
        return pos_ < filters_.size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        pos_ = 0;
        return S_OK;
    }
    // The copy goes on from the same position, and its constructor takes a second set of
    // references, so either enumerator can be released first.
    HRESULT STDMETHODCALLTYPE Clone(IEnumFilters** out) override {
        if (!out) return E_POINTER;
        *out = new FilterEnumerator(filters_, pos_);
        return S_OK;
    }

private:
    ~FilterEnumerator() override {
        for (IBaseFilter* f : filters_) f->Release();
    }
    std::vector<IBaseFilter*> filters_;
    size_t pos_;
};

// Does the filter have an input pin that is connected? Sources have none.
bool IsDownstream(IBaseFilter* filter) {
    CComPtr<IEnumPins> pins;
    // A filter whose pins can't be listed counts as a source and so lands in the later group of
    // Ordered.
    if (FAILED(filter->EnumPins(&pins)) || !pins) return false;
    CComPtr<IPin> pin;
    ULONG fetched = 0;
    while (pins->Next(1, &pin, &fetched) == S_OK) {
        PIN_DIRECTION dir;
        CComPtr<IPin> peer;
        // The direction is tested first, so dir is read after a successful query alone and output
        // pins are not asked for a peer.
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_INPUT && pin->ConnectedTo(&peer) == S_OK)
            return true;
        // Drops the pin before its address goes to Next again; otherwise the old reference could
        // be overwritten and lost.
        pin.Release();
    }
    return false;
}

// Holds the named filters and one state for the whole graph. Callers build it with AddFilter and
// ConnectDirect while stopped, then drive it with Run, Pause and Stop, which work on the list from
// Ordered.
class FilterGraph : public ComObject<IGraphBuilder, IMediaControl> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        // IUnknown resolves to the IGraphBuilder base every time, because COM compares IUnknown
        // pointers to decide whether two interfaces belong to one object. IFilterGraph is part of
        // the same base.
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
            *out = static_cast<IGraphBuilder*>(this);
        else if (riid == IID_IMediaControl)
            *out = static_cast<IMediaControl*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    // IFilterGraph
    HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        if (!filter) return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The same filter can't be added twice, since RemoveFilter drops one entry and one
        // reference.
        for (auto& e : entries_)
            if (e.filter == filter) return E_INVALIDARG;
        std::u16string chosen = name ? name : u"";
        HRESULT result = S_OK;
        // Tries numbers until a name is free: with "Cam" and "Cam 0001" in the graph, a third
        // "Cam" becomes "Cam 0002". The suffix is put on the original name each time, so suffixes
        // don't pile up.
        for (int suffix = 1; NameTaken(chosen); ++suffix) {
            chosen = std::u16string(name ? name : u"") + u" " + Number(suffix);
            result = VFW_S_DUPLICATE_NAME;
        }
        // Joining comes before the entry is stored, so a refusal leaves no entry and no reference
        // behind.
        HRESULT hr = filter->JoinFilterGraph(this, chosen.c_str());
        if (FAILED(hr)) return hr;
        filter->AddRef();
        entries_.push_back({filter, chosen});
        return result;
    }
    HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].filter == filter) {
                // The pins are disconnected while the filter is still in the graph, so no other
                // filter stays connected to it.
                DisconnectPins(filter);
                filter->JoinFilterGraph(nullptr, nullptr);
                entries_.erase(entries_.begin() + long(i));
                // Gives up the reference from AddFilter. It comes last because this may destroy
                // the filter.
                filter->Release();
                return S_OK;
            }
        return VFW_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** out) override {
        if (!out) return E_POINTER;
        // The lock is held until the enumerator has taken its references, so no filter can be
        // removed and destroyed in between.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        std::vector<IBaseFilter*> filters;
        for (auto& e : entries_) filters.push_back(e.filter);
        *out = new FilterEnumerator(filters, 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR name, IBaseFilter** out) override {
        if (!name || !out) return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto& e : entries_)
            if (e.name == name) {
                *out = e.filter;
                e.filter->AddRef();
                return S_OK;
            }
        *out = nullptr;
        return VFW_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override {
        if (!out || !in) return E_POINTER;
        // Connections change in the stopped state only; the choice of a media type is left to the
        // output pin.
        if (State() != State_Stopped) return VFW_E_NOT_STOPPED;
        return out->Connect(in, mt);
    }
    HRESULT STDMETHODCALLTYPE Reconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) override {
        if (!pin) return E_POINTER;
        return pin->Disconnect();
    }
    HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override { return S_OK; }

    // IGraphBuilder
    HRESULT STDMETHODCALLTYPE Connect(IPin* out, IPin* in) override { return ConnectDirect(out, in, nullptr); }
    HRESULT STDMETHODCALLTYPE Render(IPin*) override { return E_NOTIMPL; }

    // IMediaControl. State changes go downstream first: renderers, then
    // sources. Run returns at once; it never waits for a first sample. The
    // filters are called without the graph's lock, so a streaming thread that
    // calls into the graph while a state change waits for it cannot block it.
    HRESULT STDMETHODCALLTYPE Run() override {
        if (State() == State_Running) return S_OK;
        // From the stopped state the filters are paused first. A failed Pause has already stopped
        // them, so its error is simply passed on.
        if (State() == State_Stopped) {
            HRESULT hr = Pause();
            if (FAILED(hr)) return hr;
        }
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        auto filters = Ordered();
        // The counter was read once before the loop, so all filters receive the same start value.
        for (IBaseFilter* f : *filters) {
            HRESULT hr = f->Run(now.QuadPart);
            if (FAILED(hr)) {
                // Filters earlier in the list are already running, so all of them are stopped and
                // the graph ends up stopped, not half started.
                Stop();
                return hr;
            }
        }
        SetState(State_Running);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Pause() override {
        auto filters = Ordered();
        for (IBaseFilter* f : *filters) {
            HRESULT hr = f->Pause();
            if (FAILED(hr)) {
                // Stops those filters too that were paused before the failure.
                Stop();
                return hr;
            }
        }
        // Set after the loop, so State keeps the old value while the filters are still changing.
        SetState(State_Paused);
        return S_OK;
    }
    // Returns once every filter has stopped: a source's streaming thread has
    // ended, so no further sample arrives.
    HRESULT STDMETHODCALLTYPE Stop() override {
        HRESULT result = S_OK;
        auto filters = Ordered();
        for (IBaseFilter* f : *filters) {
            HRESULT hr = f->Stop();
            // Keeps the first error and goes on: if the second of three filters fails, the third
            // is still stopped.
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        // The state becomes stopped even when a filter reported an error.
        SetState(State_Stopped);
        return result;
    }
    // The timeout is unused: the call reports the stored state at once and does not ask the
    // filters.
    HRESULT STDMETHODCALLTYPE GetState(LONG, OAFilterState* state) override {
        if (!state) return E_POINTER;
        *state = State();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StopWhenReady() override { return Stop(); }

private:
    struct Entry {
        // Owns one reference, taken in AddFilter and given up in RemoveFilter or the destructor.
        IBaseFilter* filter;
        std::u16string name;
    };

    ~FilterGraph() override {
        // Streaming has to end before the pins are disconnected and the filters released.
        Stop();
        // A loop of its own: disconnecting reaches into peers in other filters, so all of them
        // must still be held.
        for (auto& e : entries_) DisconnectPins(e.filter);
        for (auto& e : entries_) {
            // Makes the filter leave the graph before the graph's memory goes away.
            e.filter->JoinFilterGraph(nullptr, nullptr);
            e.filter->Release();
        }
    }

    // Pads with zeros to at least four digits: 7 gives "0007", 12345 stays as it is.
    static std::u16string Number(int n) {
        std::string s = std::to_string(n);
        while (s.size() < 4) s = "0" + s;
        return std::u16string(s.begin(), s.end());
    }
    // Takes no lock; the caller must hold mutex_, as AddFilter does.
    bool NameTaken(const std::u16string& name) const {
        for (auto& e : entries_)
            if (e.name == name) return true;
        return false;
    }
    static void DisconnectPins(IBaseFilter* filter) {
        CComPtr<IEnumPins> pins;
        if (FAILED(filter->EnumPins(&pins)) || !pins) return;
        CComPtr<IPin> pin;
        ULONG fetched = 0;
        while (pins->Next(1, &pin, &fetched) == S_OK) {
            CComPtr<IPin> peer;
            if (pin->ConnectedTo(&peer) == S_OK) {
                // Both ends are disconnected, since each pin clears its own side. The peer pointer
                // holds a reference, so the peer stays valid throughout.
                peer->Disconnect();
                pin->Disconnect();
            }
            pin.Release();
        }
    }
    // Renderers (filters fed through a connected input pin) before sources.
    // Each filter is held with a reference until the list goes.
    struct FilterList {
        std::vector<IBaseFilter*> filters;
        FilterList() = default;
        // A copy would release the same references a second time.
        FilterList(const FilterList&) = delete;
        FilterList& operator=(const FilterList&) = delete;
        ~FilterList() {
            for (IBaseFilter* f : filters) f->Release();
        }
        std::vector<IBaseFilter*>::const_iterator begin() const { return filters.begin(); }
        std::vector<IBaseFilter*>::const_iterator end() const { return filters.end(); }
    };
    std::unique_ptr<FilterList> Ordered() {
        std::vector<IBaseFilter*> down, up;
        // The references are taken under the lock, so a filter removed by another thread meanwhile
        // stays alive until the list is destroyed.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto& e : entries_) {
            e.filter->AddRef();
            (IsDownstream(e.filter) ? down : up).push_back(e.filter);
        }
        auto list = std::make_unique<FilterList>();
        // Within each group the order of adding is kept: source S, then renderers A and B, give A,
        // B, S.
        list->filters = down;
        list->filters.insert(list->filters.end(), up.begin(), up.end());
        return list;
    }
    FILTER_STATE State() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return state_;
    }
    void SetState(FILTER_STATE s) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        state_ = s;
    }

    // Recursive, so a filter called under the lock, as in JoinFilterGraph, can call back into the
    // graph on the same thread.
    std::recursive_mutex mutex_;
    std::vector<Entry> entries_;
    FILTER_STATE state_ = State_Stopped;
};

// Searches filters for interfaces and pins. The graph is stored for GetFiltergraph; the two Find
// methods work on the filter they are given and don't need it.
class CaptureGraphBuilder : public ComObject<ICaptureGraphBuilder2> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ICaptureGraphBuilder2) {
            *out = static_cast<ICaptureGraphBuilder2*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE SetFiltergraph(IGraphBuilder* graph) override {
        if (!graph) return E_POINTER;
        // The graph can be set once; a second call fails, even with the same graph.
        if (graph_) return E_UNEXPECTED;
        graph_ = graph;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFiltergraph(IGraphBuilder** graph) override {
        if (!graph) return E_POINTER;
        *graph = graph_;
        // The caller's pointer has already been set to null at this point when no graph was given.
        if (!graph_) return E_UNEXPECTED;
        graph_->AddRef();
        return S_OK;
    }
    // Category and type are ignored. The filter itself comes first, then its pins in their order,
    // and the first that supports the interface wins.
    HRESULT STDMETHODCALLTYPE FindInterface(const GUID*, const GUID*, IBaseFilter* filter, REFIID riid,
                                            void** out) override {
        if (!filter || !out) return E_POINTER;
        *out = nullptr;
        if (SUCCEEDED(filter->QueryInterface(riid, out))) return S_OK;
        CComPtr<IEnumPins> pins;
        if (FAILED(filter->EnumPins(&pins)) || !pins) return E_NOINTERFACE;
        CComPtr<IPin> pin;
        ULONG fetched = 0;
        while (pins->Next(1, &pin, &fetched) == S_OK) {
            if (SUCCEEDED(pin->QueryInterface(riid, out))) return S_OK;
            pin.Release();
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                                      BOOL unconnected, int index, IPin** out) override {
        if (!source || !out) return E_POINTER;
        *out = nullptr;
        CComPtr<IBaseFilter> filter;
        // The source has to answer for IBaseFilter; any other object is refused.
        if (FAILED(source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)))) return E_NOINTERFACE;
        CComPtr<IEnumPins> pins;
        if (FAILED(filter->EnumPins(&pins)) || !pins) return E_FAIL;
        CComPtr<IPin> pin;
        ULONG fetched = 0;
        int found = 0;
        while (pins->Next(1, &pin, &fetched) == S_OK) {
            // The counter advances for matching pins alone, as && skips it otherwise. With index 1
            // the first match compares 0 and the second compares 1 and is returned. A negative
            // index finds nothing.
            if (Matches(pin, dir, category, type, unconnected) && found++ == index) {
                *out = pin.Detach();
                return S_OK;
            }
            pin.Release();
        }
        return E_FAIL;
    }

private:
    ~CaptureGraphBuilder() override = default;

    // Every condition that was given must hold; a null category or type and a false unconnected
    // leave that test out.
    static bool Matches(IPin* pin, PIN_DIRECTION dir, const GUID* category, const GUID* type, BOOL unconnected) {
        PIN_DIRECTION d;
        if (FAILED(pin->QueryDirection(&d)) || d != dir) return false;
        if (unconnected) {
            CComPtr<IPin> peer;
            if (pin->ConnectedTo(&peer) == S_OK) return false;
        }
        if (category) {
            CComPtr<vuv::dshow::IPinCategory> query;
            GUID c{};
            // A pin that does not offer IPinCategory can't match a requested category.
            if (FAILED(pin->QueryInterface(vuv::dshow::IID_IPinCategory, reinterpret_cast<void**>(&query))) ||
                FAILED(query->GetCategory(&c)) || c != *category)
                return false;
        }
        if (type) {
            CComPtr<IEnumMediaTypes> types;
            if (FAILED(pin->EnumMediaTypes(&types)) || !types) return false;
            AM_MEDIA_TYPE* mt = nullptr;
            ULONG fetched = 0;
            bool any = false;
            while (!any && types->Next(1, &mt, &fetched) == S_OK) {
                // Compares the major type alone, so one offered type of that kind is enough,
                // whatever its subtype.
                any = mt->majortype == *type;
                // Each type from Next is the caller's to free, the matching one included.
                DeleteMediaType(mt);
            }
            if (!any) return false;
        }
        return true;
    }

    CComPtr<IGraphBuilder> graph_;
};

HRESULT CreateFilterGraph(REFIID riid, void** out) {
    // A simulated failure returns before anything is allocated.
    if (vuv::sim::Fault("FilterGraph.Create")) return E_OUTOFMEMORY;
    auto* graph = new FilterGraph;
    HRESULT hr = graph->QueryInterface(riid, out);
    // Drops the creation reference. After a successful query the caller holds the remaining one;
    // after a failed query this destroys the graph.
    graph->Release();
    return hr;
}

HRESULT CreateCaptureGraphBuilder(REFIID riid, void** out) {
    if (vuv::sim::Fault("CaptureGraphBuilder2.Create")) return E_OUTOFMEMORY;
    auto* builder = new CaptureGraphBuilder;
    HRESULT hr = builder->QueryInterface(riid, out);
    // As in CreateFilterGraph, this leaves the caller as the sole owner, or destroys the builder
    // if the interface was refused.
    builder->Release();
    return hr;
}

// Registered when the platform library loads (after the COM class table,
// which comes earlier in the library).
[[maybe_unused]] const bool g_registered = (vuv::com::RegisterClass(CLSID_FilterGraph, CreateFilterGraph),
                                            vuv::com::RegisterClass(CLSID_CaptureGraphBuilder2,
                                                                    CreateCaptureGraphBuilder),
                                            true);

}  // namespace
