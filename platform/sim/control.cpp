// Debug-output sink, the in-process module table and fault points.
#include "sim/control.h"

#include <cwctype>
#include <memory>

namespace {

// A module's address serves as its HMODULE, so the table holds unique_ptrs: growing the vector
// moves the pointers but not the modules.
struct Module {
    std::u16string name;
    std::map<std::string, FARPROC> exports;
    int loads = 0;
};

// Never destroyed: threads still running at process exit may print or ask a fault point.
struct ControlState {
    // Each mutex guards the member declared after it. LoadLibraryW takes faultMutex while holding
    // moduleMutex, so code that needs both must keep that order.
    std::mutex sinkMutex;
    vuv::sim::DebugSink sink;
    std::mutex faultMutex;
    std::map<std::string, int> faults;
    std::mutex moduleMutex;
    std::vector<std::unique_ptr<Module>> modules;
};
ControlState& State() {
    static ControlState* state = new ControlState;
    return *state;
}

// Stops at the end of the shorter name and then requires both to have ended: "abc" against "abcd"
// stops at index 3, where b still has a character, and is unequal.
bool SameName(const std::u16string& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(wint_t(a[i])) != std::towlower(wint_t(b[i]))) return false;
    return i == a.size() && !b[i];
}

// The caller must hold moduleMutex. The result stays valid after unlocking because entries are not
// removed from the table.
Module* FindLocked(const char16_t* name) {
    for (auto& m : State().modules)
        if (SameName(m->name, name)) return m.get();
    return nullptr;
}

}  // namespace

namespace vuv::sim {

// Waits for a sink call in progress, since OutputDebugStringA calls the sink under the same mutex.
// Once this returns, the previous sink no longer runs.
void SetDebugSink(DebugSink sink) {
    std::lock_guard<std::mutex> lock(State().sinkMutex);
    State().sink = std::move(sink);
}

// The sink holds a pointer to this object, so the destructor must remove it before the members go.
// The separate mutex_ lets Text and Clear run while other threads print.
DebugCapture::DebugCapture() {
    SetDebugSink([this](const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += s;
    });
}
DebugCapture::~DebugCapture() { SetDebugSink(nullptr); }
std::string DebugCapture::Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}
void DebugCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
}

void RegisterModule(const std::u16string& name, const std::map<std::string, FARPROC>& exports) {
    std::lock_guard<std::mutex> lock(State().moduleMutex);
    // A known name keeps its entry and load count, so handles already given out resolve against
    // the new exports.
    if (Module* m = FindLocked(name.c_str())) {
        m->exports = exports;
        return;
    }
    State().modules.push_back(std::make_unique<Module>(Module{name, exports, 0}));
}

void UnregisterModule(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(State().moduleMutex);
    // Entries stay allocated so that handles given out stay valid; only their exports go.
    if (Module* m = FindLocked(name.c_str())) m->exports.clear();
}

int ModuleLoadCount(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(State().moduleMutex);
    Module* m = FindLocked(name.c_str());
    return m ? m->loads : 0;
}

void ArmFault(const std::string& name, int times) {
    std::lock_guard<std::mutex> lock(State().faultMutex);
    State().faults[name] = times;
}

void ClearFault(const std::string& name) {
    std::lock_guard<std::mutex> lock(State().faultMutex);
    State().faults.erase(name);
}

void ClearFaults() {
    std::lock_guard<std::mutex> lock(State().faultMutex);
    State().faults.clear();
}

bool Fault(const std::string& name) {
    std::lock_guard<std::mutex> lock(State().faultMutex);
    if (State().faults.empty()) return false;
    auto it = State().faults.find(name);
    if (it == State().faults.end()) return false;
    // Only positive counts run down: armed with 2, the first call leaves 1, the second reaches 0
    // and erases the entry, and the third returns false. A count of -1 stays until cleared.
    if (it->second > 0 && --it->second == 0) State().faults.erase(it);
    return true;
}

// Registered modules and their load counts are left as they are.
void ResetKernel() {
    UseRealClock();
    SetDebugSink(nullptr);
    ClearFaults();
}

}  // namespace vuv::sim

extern "C" {

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    // The sink runs with sinkMutex held, so it must not print or replace the sink itself: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(State().sinkMutex);
    if (State().sink) State().sink(text);
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    // Length -1 makes the count include the terminator: "abc" gives n = 4, and the resize below
    // cuts the string back to 3. Text that cannot be converted is dropped.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
    s.resize(size_t(n - 1));
    OutputDebugStringA(s.c_str());
}

HMODULE WINAPI LoadLibraryW(LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(State().moduleMutex);
    Module* m = FindLocked(name);
    // The fault is asked last, so a load that fails anyway does not use up an armed count. A
    // module without exports, as UnregisterModule leaves it, counts as not found.
    if (!m || m->exports.empty() || vuv::sim::Fault("LoadLibrary")) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    ++m->loads;
    return reinterpret_cast<HMODULE>(m);
}

HMODULE WINAPI LoadLibraryA(LPCSTR name) {
    // Passing null on lets LoadLibraryW set the error code.
    if (!name) return LoadLibraryW(nullptr);
    std::u16string wide(size_t(MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0)), u'\0');
    if (wide.empty()) return nullptr;
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), int(wide.size()));
    return LoadLibraryW(wide.c_str());
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    std::lock_guard<std::mutex> lock(State().moduleMutex);
    for (auto& m : State().modules)
        if (reinterpret_cast<HMODULE>(m.get()) == module && name) {
            auto it = m->exports.find(name);
            if (it != m->exports.end()) return it->second;
        }
    SetLastError(127 /* ERROR_PROC_NOT_FOUND */);
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    std::lock_guard<std::mutex> lock(State().moduleMutex);
    for (auto& m : State().modules)
        if (reinterpret_cast<HMODULE>(m.get()) == module && m->loads > 0) {
            --m->loads;
            return TRUE;
        }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

}  // extern "C"
