// The simulated kernel-mode display driver: state, thunks and the private escapes.
#include "simkmd/simkmd.h"

#include "limiter_escape.h"
#include "policy_escape.h"
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace simkmd {
namespace {

// ---------------------------------------------------------------------------------------
// Wire format of the private-escape packet, as this driver reads it
// ---------------------------------------------------------------------------------------
constexpr UINT kPacketWord0 = 2;
// The number in these names is the byte offset of the word in the packet, not its index.
constexpr UINT kPacketWord4 = 0x10002;
constexpr UINT kPacketWord76 = 128;
constexpr UINT kPacketWord80 = 0x10000;
constexpr UINT kOffSizeWord = 72;
constexpr UINT kOffCode = 84;
constexpr UINT kOffKind = 88;
constexpr UINT kOffStatus = 148;
constexpr UINT kOffInSize = 204;
constexpr UINT kOffInput = 208;
// The input starts at byte 208 and the output size word follows it directly, at 208 + n, so the
// output starts at 212 + n. The fixed part is therefore the 208 leading bytes plus that one size
// word.
constexpr UINT kFixedBytes = 212;
// With this bias a packet of 348 bytes carries 272 in its size word.
constexpr UINT kDeviceSizeWordBias = 76;
// The request kind of a device's packets (the adapter's are kind 2).
constexpr UINT kDeviceRequestKind = 1;
// The GPU-availability query gives the byte count of its input record as its size word.
constexpr UINT kAvailabilitySizeWord = 16;
constexpr UINT kPresentCheckReplyEnd = 73 * 4;  // reply words 71 and 72 of the present check  // device-level senders write the size less 76

// Profile query request / reply
constexpr UINT kQueryOffName = 4;
// The name field is 256 UTF-16 units from byte 4, so it ends exactly where the path begins: 4 +
// 512 = 516.
constexpr UINT kQueryOffPath = 516;
constexpr UINT kQueryOffSubCode = 1076;
// Ends just behind the sub-code word (1076 + 4). An input of this length also covers the full name
// and path fields, which is what lets them be read without further bounds checks.
constexpr UINT kQueryMinInput = 1080;
constexpr UINT kNameChars = 256;
// Profile read request
constexpr UINT kReadOffCount = 4;
constexpr UINT kReadOffHandle = 8;
constexpr UINT kReadOffBuffer = 16;
constexpr UINT kReadMinInput = 24;
// Application-state registration with the monitor's move events (offsets in the input record)
constexpr UINT kAppStateOffMarker = 16;
constexpr UINT kAppStateEventsMarker = 320;
constexpr UINT kAppStateOffMoveToGpu0 = 24;
constexpr UINT kAppStateOffMoveToGpu1 = 32;
// The two event values are 8 bytes each, at 24 and 32, so the application's record begins at 40.
constexpr UINT kAppStateEventsEnd = 40;
constexpr UINT kAppStateOffGpuMask = 184;  // in the application's record that follows
// Display targets
constexpr UINT kTargetsOffBlock = 56;
constexpr UINT kTargetBytes = 64;

constexpr size_t kDefaultInfoBytes = 2400;
constexpr UINT kDefaultGpuAvailability = 4;
// Record handles count up from here in steps of 0x10. They are non-zero, which leaves zero free to
// mean that no record matched.
constexpr UINT64 kFirstRecordHandle = 0x5EC0000000001000ull;

// The four accessors copy bytes instead of casting the pointer, because a field's address in the
// packet need not be aligned for its type: an odd input length puts the output size word at an odd
// offset.
UINT Get32(const uint8_t* p) {
    UINT v;
    std::memcpy(&v, p, 4);
    return v;
}
UINT64 Get64(const uint8_t* p) {
    UINT64 v;
    std::memcpy(&v, p, 8);
    return v;
}
void Put32(uint8_t* p, UINT v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, UINT64 v) { std::memcpy(p, &v, 8); }

// Folds the ASCII letters alone; other characters must match exactly.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }
bool SameText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}
// Stops at the first zero unit or after maxChars, so a field filled to its end needs no
// terminator. The caller must have checked that 2 * maxChars bytes are readable.
std::u16string ReadWide(const uint8_t* p, size_t maxChars) {
    std::u16string s;
    for (size_t i = 0; i < maxChars; ++i) {
        char16_t c;
        std::memcpy(&c, p + 2 * i, 2);
        if (!c) break;
        s.push_back(c);
    }
    return s;
}

// ---------------------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------------------
struct Adapter {
    AdapterDesc desc;
    std::vector<uint8_t> block;
    // Replies keyed by their own byte count. A query whose buffer has exactly that size gets the
    // form instead of the block.
    std::map<size_t, std::vector<uint8_t>> forms;
};

// One entry per adapter or device handle given out. Closing clears the open flag and leaves the
// entry in its list, so that the close count can still be reported and a second close is answered
// as a bad handle.
struct HandleState {
    D3DKMT_HANDLE handle = 0;
    unsigned adapterIndex = 0;
    D3DKMT_HANDLE owner = 0;  // devices: their adapter handle
    bool open = true;
    unsigned closeCalls = 0;
    std::optional<D3DKMT_SETQUEUEDLIMIT> limit;
};

// The object itself, apart from the handles that name it. Several handles may share one object,
// and it lives until the last handle or waiting thread lets go of it.
struct SyncObject {
    D3DDDI_SYNCHRONIZATIONOBJECT_TYPE type = D3DDDI_FENCE;
    bool owned = false;  // mutex
    UINT count = 0;      // semaphore
    UINT maxCount = 0;
    UINT64 fence = 0;
    // Monitored fence: the CPU-visible copy of the value, at a fixed address for the object's life.
    std::unique_ptr<UINT64> cpuValue;  // written with atomic stores: the CPU reads it at any time
    HANDLE cpuEvent = nullptr;
    D3DKMT_HANDLE shared = 0;
};

struct SyncHandle {
    std::shared_ptr<SyncObject> object;
    // Zero for a handle opened through a shared handle: destroying a device does not remove such a
    // handle.
    D3DKMT_HANDLE device = 0;
};

struct StoredRecord {
    ProfileRecord record;
    UINT64 handle;
};

struct Targets {
    std::vector<DisplayTarget> entries;
    UINT secondValue = 0;
    std::optional<std::vector<DisplayTarget>> next;  // taken after the next count-only reply
    size_t lastCount = SIZE_MAX;                      // the count of the last count-only reply
};

struct State {
    std::vector<Adapter> adapters;
    UINT gpuAvailability = kDefaultGpuAvailability;
    std::vector<UINT> availabilityScript;  // answered first, in order
    // The wake events of the latest kind-1 registration: [0] MoveToGpu0Event, [1] MoveToGpu1Event.
    std::array<UINT64, 2> moveEvents{};
    unsigned availabilityQueries = 0;
    unsigned appStates = 0;        // application-state registrations served
    UINT appStateGpuMask = 0;      // the GPU mask the latest one gave
    std::vector<StoredRecord> records;
    std::map<UINT, Targets> targets;
    std::map<UINT, ResourceDescription> descriptions;
    std::vector<EscapeTamper> tampers;
    std::map<std::pair<UINT, UINT>, VideoMemoryInfo> videoMemory;
    std::optional<std::array<UINT, 2>> presentCheckReply;
    std::vector<QueuedLimitRequest> queuedLimits;

    std::vector<CallRecord> calls;
    std::vector<EscapeRecord> escapes;
    std::vector<AdapterInfoQuery> infoQueries;

    std::vector<HandleState> adapterHandles;
    std::vector<HandleState> deviceHandles;
    std::map<D3DKMT_HANDLE, SyncHandle> syncHandles;
    std::map<D3DKMT_HANDLE, std::weak_ptr<SyncObject>> sharedObjects;
    unsigned badHandleCalls = 0;
    // A reset leaves this count alone, because each blocked thread takes itself off again when it
    // wakes.
    unsigned blockedWaiters = 0;
    // Raised by each reset. A waiter compares it with the value it started with to learn that its
    // handles belong to the state before the reset.
    unsigned epoch = 0;
    // Carries on across resets, so that a handle kept from before a reset does not come to name a
    // new object.
    UINT nextHandle = 0;
};

// Guards the whole of State. The limiter and policy locks are taken while this one is held; their
// code does not take this one, and that order must stay so to avoid a deadlock.
std::mutex g_lock;

// An escape held before it is served (HoldNextEscape): its own lock, so that other calls go on.
struct EscapeHold {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    UINT code = 0, subCode = 0;
    unsigned held = 0;     // escapes waiting now
    unsigned epoch = 0;    // ReleaseHeldEscapes raises it
};
EscapeHold& Hold() {
    static EscapeHold* hold = new EscapeHold();
    return *hold;
}

// Holds the escape when it is the one asked for, until the next release.
void HoldIfAsked(const EscapeRecord& rec) {
    // Must run without g_lock: the thread sleeps here until the release, and every other thunk
    // would stall behind it.
    EscapeHold& h = Hold();
    std::unique_lock<std::mutex> guard(h.lock);
    if (!h.armed || rec.code != h.code || rec.subCode != h.subCode) return;
    // Disarming at the first match means one request holds one escape; a second identical escape
    // passes straight through.
    h.armed = false;
    ++h.held;
    // The epoch is read under the lock, so an earlier release does not count and the next one
    // does. Waiting for a changed epoch also copes with spurious wake-ups.
    const unsigned epoch = h.epoch;
    // Wakes a thread in WaitForHeldEscape, which shares this condition variable with the held
    // escapes.
    h.changed.notify_all();
    h.changed.wait(guard, [&] { return h.epoch != epoch; });
    --h.held;
}
std::condition_variable g_syncChanged;

State& S() {
    static State* state = new State;  // lives past static destruction: waiters may outlive main
    return *state;
}

// The counter is raised before use, so the first handle is 0x40000040 and the second 0x40000080.
// Zero stays free to mean no handle. Adapters, devices, synchronisation objects and shared handles
// draw from the same counter, so their values do not collide.
D3DKMT_HANDLE NewHandle(State& s) { return 0x40000000u + (++s.nextHandle) * 0x40u; }

std::vector<Adapter> DefaultAdapters() {
    Adapter a;
    a.block.assign(kDefaultInfoBytes, 0);
    return {a};
}

// Publishes the adapter list as the machine's display devices, so it has to be called again after
// each change to the list. Caller holds g_lock.
void ApplyDisplayDevices(const State& s) {
    std::vector<tdnwin32::DisplayDevice> devices;
    for (size_t i = 0; i < s.adapters.size(); ++i) {
        const AdapterDesc& desc = s.adapters[i].desc;
        tdnwin32::DisplayDevice d;
        d.deviceName = desc.displayName;
        d.deviceString = u"Simulated display adapter " + tdnwin32::Utf16(std::to_string(i));
        d.stateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (desc.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0u);
        d.deviceId = u"PCI\\VEN_1D0F&DEV_0001";
        devices.push_back(d);
    }
    tdnwin32::SetDisplayDevices(devices);
}

// The rule of a list that this call meets: the first matching rule with calls left, once its
// skips are spent (a skipped call meets none). Caller holds g_lock.
template <typename Rule, typename Matches>
const Rule* TakeRule(std::vector<Rule>& rules, Matches matches) {
    // The order of the list matters. With skip 2 and count 1, the first two matching calls return
    // null, the third takes the rule, and later calls fall through to the next matching rule.
    for (Rule& r : rules) {
        if (!matches(r) || r.count == 0) continue;
        if (r.skip > 0) {
            --r.skip;
            // The search ends here, so a call that uses up a skip is not offered to the rules
            // further down.
            return nullptr;
        }
        --r.count;
        // The pointer leads into the vector and holds only until the list changes; TakeTamper
        // copies the rule for that reason.
        return &r;
    }
    return nullptr;
}

// A failure injected for this call of the thunk, if any (the machine's failure switch, "kmt:"
// points). Caller holds g_lock.
std::optional<NTSTATUS> TakeFailure(State&, const char* name) {
    long long status = STATUS_UNSUCCESSFUL;
    if (!tdnwin32::PointFails("kmt", name, tdnwin32::kAnyScope, &status)) return std::nullopt;
    return NTSTATUS(status);
}

// Appends to the call log and hands the result back, so that a thunk can log and return in one
// statement. Caller holds g_lock.
NTSTATUS Logged(State& s, const char* name, D3DKMT_HANDLE handle, NTSTATUS result) {
    s.calls.push_back(CallRecord{name, handle, result});
    return result;
}

// The answer of a call stopped before its work: an injected failure, then missing arguments.
// Caller holds g_lock.
std::optional<NTSTATUS> Stopped(State& s, const char* name, D3DKMT_HANDLE h, const void* args) {
    // An injected failure wins even when the arguments are missing, and it uses up the failure in
    // that case too.
    if (auto f = TakeFailure(s, name)) return Logged(s, name, h, *f);
    if (!args) return Logged(s, name, 0, STATUS_INVALID_PARAMETER);
    return std::nullopt;
}

// Returns null for zero, an unknown handle and a closed one. The pointer leads into the vector, so
// it must not be used after another handle is added to the same list.
HandleState* FindOpen(std::vector<HandleState>& list, D3DKMT_HANDLE h) {
    if (!h) return nullptr;
    for (HandleState& e : list) {
        if (e.handle == h) return e.open ? &e : nullptr;
    }
    return nullptr;
}

// Counts the call as well as giving the status, so every path that refuses a handle has to come
// through here for BadHandleCalls to be right.
NTSTATUS BadHandle(State& s) {
    ++s.badHandleCalls;
    return STATUS_INVALID_HANDLE;
}

// The objects behind a call's synchronisation handles, in order, or the status that ends the
// call: a bad handle for one that names no object, STATUS_INVALID_PARAMETER for a CPU
// notification object when those are refused. Caller holds g_lock.
std::optional<NTSTATUS> SyncObjectsOf(State& s, const D3DKMT_HANDLE* handles, UINT count, bool refuseCpuNotification,
                                      std::vector<std::shared_ptr<SyncObject>>* objects) {
    // Stops at the first handle that fails, so the output may then hold the objects of the earlier
    // ones. A handle listed twice yields its object twice.
    for (UINT i = 0; i < count; ++i) {
        auto it = s.syncHandles.find(handles[i]);
        if (it == s.syncHandles.end()) return BadHandle(s);
        if (refuseCpuNotification && it->second.object->type == D3DDDI_CPU_NOTIFICATION) {
            return STATUS_INVALID_PARAMETER;
        }
        objects->push_back(it->second.object);
    }
    return std::nullopt;
}

void DestroySyncHandlesOfDevice(State& s, D3DKMT_HANDLE device) {
    for (auto it = s.syncHandles.begin(); it != s.syncHandles.end();) {
        if (it->second.device == device) {
            // Erasing invalidates the iterator, so the loop goes on from the one that erase
            // returns.
            it = s.syncHandles.erase(it);
        } else {
            ++it;
        }
    }
    // Waiters look their handles up again on waking, so those that waited on a removed handle end
    // with a bad-handle status instead of sleeping on.
    g_syncChanged.notify_all();
}

// ---------------------------------------------------------------------------------------
// Adapter information
// ---------------------------------------------------------------------------------------
NTSTATUS ServeInfoLocked(State& s, unsigned index, void* data, UINT size) {
    if (!data || index >= s.adapters.size()) return STATUS_INVALID_PARAMETER;
    const Adapter& a = s.adapters[index];
    // A form of exactly this size is tried first, so it can answer even a size below that of the
    // block.
    auto form = a.forms.find(size);
    if (form != a.forms.end()) {
        std::memcpy(data, form->second.data(), size);
        return STATUS_SUCCESS;
    }
    // With the default block of 2400 bytes, a buffer of 2399 is refused, while one of 3000 gets
    // the block followed by 600 zero bytes.
    if (size < a.block.size()) return STATUS_BUFFER_TOO_SMALL;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!a.block.empty()) std::memcpy(data, a.block.data(), a.block.size());
    std::memset(static_cast<uint8_t*>(data) + a.block.size(), 0, size - a.block.size());
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Private escapes
// ---------------------------------------------------------------------------------------
UINT ServeProfileQuery(State& s, const uint8_t* in, UINT n, uint8_t* out, UINT m) {
    // The reply fills bytes 4 to 15, the record's size and then its handle, hence the 16 bytes of
    // output asked for.
    if (n < kQueryMinInput || m < 16) return kStatusBadRequest;
    UINT sub = Get32(in + kQueryOffSubCode);
    if (sub != 3 && sub != 5 && sub != 6 && sub != 7 && sub != 12) return kStatusUnknownCode;
    std::u16string name = ReadWide(in + kQueryOffName, kNameChars);
    std::u16string path = ReadWide(in + kQueryOffPath, kNameChars);
    UINT count = 0;
    UINT64 handle = 0;
    // A query without a name matches no record. It is still served, with size and handle both
    // zero.
    if (!name.empty()) {
        for (const StoredRecord& r : s.records) {
            // A record with sub-code 0 answers any accepted sub-code, and one with an empty path
            // answers any path.
            if (r.record.subCode != 0 && r.record.subCode != sub) continue;
            if (!SameText(r.record.name, name)) continue;
            if (!r.record.path.empty() && !SameText(r.record.path, path)) continue;
            count = UINT(r.record.bytes.size());
            handle = r.handle;
            // The first match in the order of AddProfileRecord wins, so a record with an empty
            // path hides a later one for the same name that gives a path.
            break;
        }
    }
    Put32(out + 4, count);
    Put64(out + 8, handle);
    return kStatusServed;
}

// Copies the record into the buffer the request points to, not into the reply. The output limit of
// a tamper rule is therefore passed in and applied here as well as to the reply.
UINT ServeProfileRead(State& s, const uint8_t* in, UINT n, uint8_t* out, UINT m, std::optional<UINT> limit) {
    if (n < kReadMinInput || m < 8) return kStatusBadRequest;
    UINT want = Get32(in + kReadOffCount);
    UINT64 handle = Get64(in + kReadOffHandle);
    UINT64 buffer = Get64(in + kReadOffBuffer);
    const StoredRecord* found = nullptr;
    for (const StoredRecord& r : s.records) {
        if (handle && r.handle == handle) found = &r;
    }
    if (!found) return kStatusNoSuchRecord;
    if (!buffer) return kStatusBadRequest;
    // The copy is the smallest of three sizes. For a request of 100 bytes, a record of 80 and a
    // limit of 50, it copies 50.
    size_t bytes = std::min<size_t>(want, found->record.bytes.size());
    if (limit) bytes = std::min<size_t>(bytes, *limit);
    if (bytes) std::memcpy(reinterpret_cast<void*>(uintptr_t(buffer)), found->record.bytes.data(), bytes);
    // Reports the full size of the record, not the bytes copied, so a caller can tell that its
    // read was short.
    Put32(out + 4, UINT(found->record.bytes.size()));
    return kStatusServed;
}

// Serves two requests told apart by the second input word. The registration comes first because it
// writes no reply and so asks for no output room.
UINT ServeGpuState(State& s, const uint8_t* in, UINT n, uint8_t* out, UINT m) {
    if (n >= 8 && Get32(in + 4) == kSubCodeAppState) {
        // The registration that hands over the two move events names them after its marker.
        UINT body = kAppStateOffMarker;
        // The marker moves the start of the application's record from 16 to 40. The GPU mask is
        // then read at 40 + 184 = 224, and without the marker at 16 + 184 = 200.
        if (n >= kAppStateEventsEnd && Get32(in + kAppStateOffMarker) == kAppStateEventsMarker) {
            s.moveEvents[0] = Get64(in + kAppStateOffMoveToGpu0);
            s.moveEvents[1] = Get64(in + kAppStateOffMoveToGpu1);
            body = kAppStateEventsEnd;
        }
        ++s.appStates;
        // An input that ends before the mask still counts as a registration, and the mask of the
        // previous one is kept.
        if (uint64_t(body) + kAppStateOffGpuMask + 4 <= n) s.appStateGpuMask = Get32(in + body + kAppStateOffGpuMask);
        return kStatusServed;
    }
    if (n < 8 || m < 8) return kStatusBadRequest;
    if (Get32(in + 4) != kSubCodeGpuAvailability) return kStatusUnknownCode;
    UINT answer = s.gpuAvailability;
    // Scripted answers are used up one per query, adapter and device queries alike. Once they run
    // out, the standing value answers again.
    if (!s.availabilityScript.empty()) {
        answer = s.availabilityScript.front();
        s.availabilityScript.erase(s.availabilityScript.begin());
    }
    Put32(out + 4, answer);
    return kStatusServed;
}

// Works in two steps: a call with a null block address gets the count, and a call with a block
// gets the entries too. Both forms write the count and the second value.
UINT ServeDisplayTargets(State& s, const uint8_t* in, UINT n, uint8_t* out, UINT m) {
    if (n < 4 || m < kTargetsOffBlock + 8) return kStatusBadRequest;
    UINT source = Get32(in);
    auto it = s.targets.find(source);
    Targets empty;
    Targets& t = it != s.targets.end() ? it->second : empty;
    Put32(out, UINT(t.entries.size()));
    Put32(out + 4, t.secondValue);
    // The address comes from the output record: the reply buffer starts as a copy of what the
    // caller put there.
    UINT64 block = Get64(out + kTargetsOffBlock);
    if (block) {
        uint8_t* dst = reinterpret_cast<uint8_t*>(uintptr_t(block));
        // The caller sized its block by the last count it got. If that count was 2 and the list
        // has since grown to 3, the reply says 3 but 2 entries are written, so the block is not
        // overrun. Before any count-only call the cap is SIZE_MAX and the whole list is written.
        const size_t n = std::min(t.entries.size(), t.lastCount);
        for (size_t i = 0; i < n; ++i) std::memcpy(dst + i * kTargetBytes, t.entries[i].data(), kTargetBytes);
    } else {
        // The count has to be kept before the pending list moves in, since it must match the one
        // just put in the reply.
        t.lastCount = t.entries.size();
        if (t.next) {
            t.entries = *t.next;
            t.next.reset();
        }
    }
    return kStatusServed;
}

UINT ServeDescribeResource(State& s, const uint8_t* in, UINT n, uint8_t* out, UINT m) {
    if (n < 4 || m < sizeof(ResourceDescription)) return kStatusBadRequest;
    auto it = s.descriptions.find(Get32(in));
    if (it == s.descriptions.end()) return kStatusUnknownCode;
    std::memcpy(out, it->second.data(), sizeof(ResourceDescription));
    return kStatusServed;
}

// Gives 0 for codes without a sub-code and for inputs too short to hold one. The word's place
// depends on the code: first for the limiter, second for the GPU state, at byte 1076 for the
// profile query.
UINT SubCodeOf(UINT code, const uint8_t* in, UINT n) {
    if (code == kEscapeLimiter && n >= 4) return Get32(in);
    if (code == kEscapeProfileQuery && n >= kQueryMinInput) return Get32(in + kQueryOffSubCode);
    if (code == kEscapeGpuState && n >= 8) return Get32(in + 4);
    return 0;
}

std::optional<EscapeTamper> TakeTamper(State& s, UINT code) {
    // Returns a copy, so the rule stays usable whatever happens to the list later.
    const EscapeTamper* t = TakeRule(s.tampers, [&](const EscapeTamper& r) { return r.code == code; });
    return t ? std::optional<EscapeTamper>(*t) : std::nullopt;
}

// Fills the log record from the packet as received, as far as its bytes reach.
void DescribePacket(EscapeRecord& rec, const void* data, UINT size) {
    // Works in stages, each behind its own size check, so a cut-off packet still leaves its size,
    // its bytes and perhaps its code in the log.
    rec.packetSize = size;
    if (!data) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    rec.packet.assign(p, p + size);
    if (size >= kOffKind + 4) {
        rec.code = Get32(p + kOffCode);
        rec.requestKind = Get32(p + kOffKind);
    }
    if (size < kFixedBytes) return;
    UINT n = Get32(p + kOffInSize);
    // The sum is made in 64 bits. In 32 bits an input size of 0xFFFFFFFF would wrap to 211 and
    // pass the check.
    if (uint64_t(kFixedBytes) + n > size) return;
    rec.inSize = n;
    // This word lies behind the input, at 208 + n, and the check above has shown that 212 + n
    // bytes exist.
    rec.outSize = Get32(p + kOffInput + n);
    rec.subCode = SubCodeOf(rec.code, p + kOffInput, n);
}

// Validates and serves one packet. Caller holds g_lock and has described the packet.
NTSTATUS ServeEscapeLocked(State& s, void* data, UINT size, EscapeRecord& rec) {
    if (!data || size < kFixedBytes) return STATUS_INVALID_PARAMETER;
    uint8_t* p = static_cast<uint8_t*>(data);
    UINT sizeWord = Get32(p + kOffSizeWord);
    if (Get32(p) != kPacketWord0 || Get32(p + 4) != kPacketWord4 || Get32(p + 76) != kPacketWord76 ||
        Get32(p + 80) != kPacketWord80) {
        return STATUS_INVALID_PARAMETER;
    }
    // This one query puts 16 in the size word in place of a packet size, so it is let through by
    // its code, sub-code and input size together.
    const bool availabilityForm = rec.code == kEscapeGpuState && rec.subCode == kSubCodeGpuAvailability &&
                                  sizeWord == kAvailabilitySizeWord && rec.inSize == kAvailabilitySizeWord;
    // A packet of 348 bytes may give 348 or, in the device form, 272. Other values are refused
    // unless the packet is the availability query.
    if (sizeWord != size && uint64_t(sizeWord) + kDeviceSizeWordBias != size && !availabilityForm)
        return STATUS_INVALID_PARAMETER;
    UINT n = Get32(p + kOffInSize);
    if (uint64_t(kFixedBytes) + n > size) return STATUS_INVALID_PARAMETER;
    UINT m = Get32(p + kOffInput + n);
    // From here on the input and output ranges are known to lie within the packet, and the
    // handlers check just n and m.
    if (uint64_t(kFixedBytes) + n + m > size) return STATUS_INVALID_PARAMETER;
    const uint8_t* in = p + kOffInput;
    uint8_t* out = p + kFixedBytes + n;

    // Taken after the checks, so a malformed packet does not use up a skip or a count of the rule.
    std::optional<EscapeTamper> tamper = TakeTamper(s, rec.code);
    std::optional<UINT> limit = tamper ? tamper->outputBytes : std::nullopt;
    // Handlers work on a copy of the output. It starts with the caller's bytes, which lets them
    // read addresses passed there and leaves bytes they do not write unchanged when it is copied
    // back.
    std::vector<uint8_t> reply(out, out + m);
    UINT status;
    NTSTATUS served = STATUS_SUCCESS;
    switch (rec.code) {
        case kEscapeLimiter: status = ServeLimiterEscape(in, n, reply.data(), m, &served); break;
        case kEscapeProfileQuery: status = ServeProfileQuery(s, in, n, reply.data(), m); break;
        case kEscapeProfileRead: status = ServeProfileRead(s, in, n, reply.data(), m, limit); break;
        case kEscapeGpuState:
            status = ServeGpuState(s, in, n, reply.data(), m);
            // Counts the device-level queries alone; the adapter's own queries get the same
            // answers without raising the count.
            if (rec.subCode == kSubCodeGpuAvailability && rec.requestKind == kDeviceRequestKind) ++s.availabilityQueries;
            break;
        case kEscapeDisplayTargets: status = ServeDisplayTargets(s, in, n, reply.data(), m); break;
        case kEscapeDescribeResource: status = ServeDescribeResource(s, in, n, reply.data(), m); break;
        // These codes are acknowledged without touching the output, so the caller gets its own
        // output bytes back.
        case kEscapeThreadingOpen:
        case kEscapeThreadingClose:
        case kEscapePresentCheck:
        case kEscapePresentSync:
        case kEscapeAllocationMirror:
        case kEscapeGammaCaps: status = kStatusServed; break;
        // This handler compares the whole packet, headers included, so it gets the packet and not
        // the input record.
        case kEscapePolicyInit: status = ServePolicyInitEscape(p, size, &served); break;
        default: status = kStatusUnknownCode; break;
    }
    NTSTATUS result = served;
    if (tamper) {
        // The rule is applied after the handler has run, so a tampered escape still has its full
        // effect on the state, such as a counted registration or a used scripted answer.
        if (tamper->statusWord) status = *tamper->statusWord;
        if (tamper->replyWord1 && m >= 8) Put32(reply.data() + 4, *tamper->replyWord1);
        if (tamper->result) result = *tamper->result;
    }
    // Under a limit, the output bytes past it keep what the caller had there.
    size_t back = limit ? std::min<size_t>(*limit, m) : m;
    if (back) std::memcpy(out, reply.data(), back);
    // The status word goes into the packet header even when the escape's own result is a failure.
    // The packets refused by the checks above are left unwritten.
    Put32(p + kOffStatus, status);
    rec.statusWord = status;
    // The two words go to fixed packet offsets, 284 and 288, whatever the input size is. They are
    // written after the copy back, which could otherwise overwrite them.
    if (rec.code == kEscapePresentCheck && s.presentCheckReply && size >= kPresentCheckReplyEnd) {
        Put32(p + kPresentCheckReplyEnd - 8, (*s.presentCheckReply)[0]);
        Put32(p + kPresentCheckReplyEnd - 4, (*s.presentCheckReply)[1]);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Thunks
// ---------------------------------------------------------------------------------------
NTSTATUS APIENTRY OpenAdapterFromGdiDisplayName(D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME* args) {
    const char* name = "D3DKMTOpenAdapterFromGdiDisplayName";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    if (auto r = Stopped(s, name, 0, args)) return *r;
    std::u16string wanted;
    // Reads at most 32 characters, so a name that fills the array needs no terminator.
    for (size_t i = 0; i < 32 && args->DeviceName[i]; ++i) wanted.push_back(args->DeviceName[i]);
    for (size_t i = 0; i < s.adapters.size(); ++i) {
        const AdapterDesc& desc = s.adapters[i].desc;
        if (!SameText(desc.displayName, wanted)) continue;
        // The configured failure answers before a handle is made, so the list of adapter handles
        // does not grow.
        if (desc.failOpen) return Logged(s, name, 0, desc.openFailure);
        HandleState h;
        h.handle = NewHandle(s);
        h.adapterIndex = unsigned(i);
        s.adapterHandles.push_back(h);
        args->hAdapter = h.handle;
        args->AdapterLuid = desc.luid;
        // An adapter set up without a LUID gets one from its index, so that two such adapters can
        // be told apart: index 0 gives 0x1000 and index 1 gives 0x1001.
        if (!desc.luid.LowPart && !desc.luid.HighPart) args->AdapterLuid.LowPart = 0x1000u + unsigned(i);
        args->VidPnSourceId = desc.vidPnSourceId;
        return Logged(s, name, h.handle, STATUS_SUCCESS);
    }
    return Logged(s, name, 0, STATUS_INVALID_PARAMETER);
}

NTSTATUS APIENTRY CloseAdapter(const D3DKMT_CLOSEADAPTER* args) {
    const char* name = "D3DKMTCloseAdapter";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    // The handle is picked out before the checks so that a stopped call can be logged with it;
    // missing arguments give zero.
    D3DKMT_HANDLE h = args ? args->hAdapter : 0;
    if (auto r = Stopped(s, name, h, args)) return *r;
    HandleState* a = FindOpen(s.adapterHandles, h);
    if (!a) return Logged(s, name, h, BadHandle(s));
    // Devices made from this handle stay open; closing an adapter does not reach into the device
    // list.
    a->open = false;
    ++a->closeCalls;
    return Logged(s, name, h, STATUS_SUCCESS);
}

NTSTATUS APIENTRY QueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* args) {
    const char* name = "D3DKMTQueryAdapterInfo";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE h = args ? args->hAdapter : 0;
    // Does not use Stopped, since every outcome with arguments, injected failures included, also
    // has to reach the query log below.
    NTSTATUS r;
    if (auto f = TakeFailure(s, name)) {
        r = *f;
    } else if (!args) {
        r = STATUS_INVALID_PARAMETER;
    } else if (HandleState* a = FindOpen(s.adapterHandles, h); !a) {
        r = BadHandle(s);
    } else if (args->Type != KMTQAITYPE_UMDRIVERPRIVATE) {
        r = STATUS_NOT_SUPPORTED;
    } else {
        // The handle found in the condition above is still in scope in this branch, and it is not
        // null here.
        r = ServeInfoLocked(s, a->adapterIndex, args->pPrivateDriverData, args->PrivateDriverDataSize);
    }
    if (args) s.infoQueries.push_back(AdapterInfoQuery{h, UINT(args->Type), args->PrivateDriverDataSize, r});
    return Logged(s, name, h, r);
}

NTSTATUS APIENTRY CreateDevice(D3DKMT_CREATEDEVICE* args) {
    const char* name = "D3DKMTCreateDevice";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE h = args ? args->hAdapter : 0;
    if (auto r = Stopped(s, name, h, args)) return *r;
    HandleState* a = FindOpen(s.adapterHandles, h);
    if (!a) return Logged(s, name, h, BadHandle(s));
    HandleState d;
    d.handle = NewHandle(s);
    d.adapterIndex = a->adapterIndex;
    // Kept so that Escape can refuse a device used with another adapter handle, even another one
    // for the same adapter.
    d.owner = h;
    s.deviceHandles.push_back(d);
    args->hDevice = d.handle;
    return Logged(s, name, h, STATUS_SUCCESS);
}

NTSTATUS APIENTRY DestroyDevice(const D3DKMT_DESTROYDEVICE* args) {
    const char* name = "D3DKMTDestroyDevice";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE h = args ? args->hDevice : 0;
    if (auto r = Stopped(s, name, h, args)) return *r;
    HandleState* d = FindOpen(s.deviceHandles, h);
    if (!d) return Logged(s, name, h, BadHandle(s));
    d->open = false;
    ++d->closeCalls;
    // The device's synchronisation handles go with it. This also wakes threads waiting on them,
    // which then fail with a bad handle.
    DestroySyncHandlesOfDevice(s, h);
    return Logged(s, name, h, STATUS_SUCCESS);
}

NTSTATUS APIENTRY Escape(const D3DKMT_ESCAPE* args) {
    const char* name = "D3DKMTEscape";
    // The hold comes before g_lock is taken, so other calls go on meanwhile. The packet is
    // described again under the lock, because its bytes may have changed while the escape was
    // held.
    if (args) {
        EscapeRecord asked;
        DescribePacket(asked, args->pPrivateDriverData, args->PrivateDriverDataSize);
        HoldIfAsked(asked);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    EscapeRecord rec;
    if (args) {
        rec.hAdapter = args->hAdapter;
        rec.hDevice = args->hDevice;
        rec.hContext = args->hContext;
        rec.type = UINT(args->Type);
        rec.flags = args->Flags.Value;
        DescribePacket(rec, args->pPrivateDriverData, args->PrivateDriverDataSize);
    }
    NTSTATUS r;
    HandleState* a = args ? FindOpen(s.adapterHandles, args->hAdapter) : nullptr;
    if (auto f = TakeFailure(s, name)) {
        r = *f;
    } else if (!args || args->Type != D3DKMT_ESCAPE_DRIVERPRIVATE) {
        r = STATUS_INVALID_PARAMETER;
    } else if (!a) {
        r = BadHandle(s);
    } else if (args->Flags.ChangeFrameLatency) {
        // The frame-latency change: the latency as the only data.
        r = args->pPrivateDriverData && args->PrivateDriverDataSize == 4 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    } else if (args->hDevice && (!FindOpen(s.deviceHandles, args->hDevice) ||
                                 FindOpen(s.deviceHandles, args->hDevice)->owner != args->hAdapter)) {
        // A device handle may be zero for an adapter-level escape. Otherwise it has to be open and
        // made from the very adapter handle given.
        r = BadHandle(s);
    } else {
        r = ServeEscapeLocked(s, args->pPrivateDriverData, args->PrivateDriverDataSize, rec);
    }
    // Each escape is recorded, also when it failed or was refused, with as much of the packet as
    // could be described.
    rec.result = r;
    s.escapes.push_back(std::move(rec));
    return Logged(s, name, args ? args->hAdapter : 0, r);
}

NTSTATUS APIENTRY SetQueuedLimit(const D3DKMT_SETQUEUEDLIMIT* args) {
    const char* name = "D3DKMTSetQueuedLimit";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE h = args ? args->hDevice : 0;
    if (auto r = Stopped(s, name, h, args)) return *r;
    // Recorded before the handle and type checks, so refused requests show up in
    // QueuedLimitRequests. Calls ended by Stopped do not.
    s.queuedLimits.push_back({*args});
    HandleState* d = FindOpen(s.deviceHandles, h);
    if (!d) return Logged(s, name, h, BadHandle(s));
    if (args->Type != D3DKMT_SET_QUEUEDLIMIT_PRESENT && args->Type != D3DKMT_GET_QUEUEDLIMIT_PRESENT) {
        return Logged(s, name, h, STATUS_INVALID_PARAMETER);
    }
    d->limit = *args;
    return Logged(s, name, h, STATUS_SUCCESS);
}

NTSTATUS APIENTRY CreateSynchronizationObject2(D3DKMT_CREATESYNCHRONIZATIONOBJECT2* args) {
    const char* name = "D3DKMTCreateSynchronizationObject2";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE h = args ? args->hDevice : 0;
    if (auto r = Stopped(s, name, h, args)) return *r;
    if (!FindOpen(s.deviceHandles, h)) return Logged(s, name, h, BadHandle(s));
    // The object is built in full before any handle is made, so the early returns below leave
    // nothing behind in the tables.
    auto object = std::make_shared<SyncObject>();
    object->type = args->Info.Type;
    switch (args->Info.Type) {
        case D3DDDI_SYNCHRONIZATION_MUTEX: object->owned = args->Info.SynchronizationMutex.InitialState != 0; break;
        case D3DDDI_SEMAPHORE:
            object->maxCount = args->Info.Semaphore.MaxCount;
            object->count = args->Info.Semaphore.InitialCount;
            // A semaphore needs a maximum above zero and a starting count no higher than it.
            if (!object->maxCount || object->count > object->maxCount) {
                return Logged(s, name, h, STATUS_INVALID_PARAMETER);
            }
            break;
        case D3DDDI_FENCE: object->fence = args->Info.Fence.FenceValue; break;
        case D3DDDI_MONITORED_FENCE:
            object->fence = args->Info.MonitoredFence.InitialFenceValue;
            // The value gets its own allocation, owned by the object, so the address given to the
            // caller stays fixed until the object dies.
            object->cpuValue = std::make_unique<UINT64>(object->fence);
            args->Info.MonitoredFence.FenceValueCPUVirtualAddress = object->cpuValue.get();
            break;
        case D3DDDI_CPU_NOTIFICATION:
            object->cpuEvent = args->Info.CPUNotification.Event;
            if (!object->cpuEvent) return Logged(s, name, h, STATUS_INVALID_PARAMETER);
            break;
        default: return Logged(s, name, h, STATUS_NOT_SUPPORTED);
    }
    D3DKMT_HANDLE sync = NewHandle(s);
    if (args->Info.Flags.Shared) {
        object->shared = NewHandle(s);
        // The table holds a weak reference, so a shared handle by itself does not keep the object
        // alive.
        s.sharedObjects[object->shared] = object;
        args->Info.SharedHandle = object->shared;
    }
    s.syncHandles[sync] = SyncHandle{object, h};
    args->hSyncObject = sync;
    return Logged(s, name, sync, STATUS_SUCCESS);
}

NTSTATUS APIENTRY DestroySynchronizationObject(const D3DKMT_DESTROYSYNCHRONIZATIONOBJECT* args) {
    const char* name = "D3DKMTDestroySynchronizationObject";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE h = args ? args->hSyncObject : 0;
    if (auto r = Stopped(s, name, h, args)) return *r;
    // Removes this one handle. The object lives on while another handle or a waiting thread refers
    // to it, and the wake-up lets waiters on the removed handle fail.
    if (!s.syncHandles.erase(h)) return Logged(s, name, h, BadHandle(s));
    g_syncChanged.notify_all();
    return Logged(s, name, h, STATUS_SUCCESS);
}

NTSTATUS APIENTRY OpenSynchronizationObject(D3DKMT_OPENSYNCHRONIZATIONOBJECT* args) {
    const char* name = "D3DKMTOpenSynchronizationObject";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE h = args ? args->hSharedHandle : 0;
    if (auto r = Stopped(s, name, h, args)) return *r;
    auto it = s.sharedObjects.find(h);
    // The weak reference gives null once the object is gone, so opening a stale shared handle is
    // refused just like an unknown one.
    std::shared_ptr<SyncObject> object = it != s.sharedObjects.end() ? it->second.lock() : nullptr;
    if (!object) return Logged(s, name, h, STATUS_INVALID_PARAMETER);
    D3DKMT_HANDLE sync = NewHandle(s);
    s.syncHandles[sync] = SyncHandle{object, 0};
    args->hSyncObject = sync;
    return Logged(s, name, sync, STATUS_SUCCESS);
}

NTSTATUS APIENTRY SignalSynchronizationObject2(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2* args) {
    const char* name = "D3DKMTSignalSynchronizationObject2";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    // The log has room for one handle, so the first of the array stands for the call. The count is
    // tested first because an empty array has no first element.
    D3DKMT_HANDLE first = (args && args->ObjectCount) ? args->ObjectHandleArray[0] : 0;
    if (auto f = TakeFailure(s, name)) return Logged(s, name, first, *f);
    if (!args || args->ObjectCount == 0 || args->ObjectCount > D3DDDI_MAX_OBJECT_SIGNALED) {
        return Logged(s, name, first, STATUS_INVALID_PARAMETER);
    }
    std::vector<std::shared_ptr<SyncObject>> objects;
    // Every handle is resolved before any object changes, so one bad handle leaves the others
    // unsignalled.
    if (auto r = SyncObjectsOf(s, args->ObjectHandleArray, args->ObjectCount, false, &objects)) {
        return Logged(s, name, first, *r);
    }
    // Full semaphores are looked for in a pass of their own, so the call is refused before the
    // loop below has changed an object.
    for (const auto& o : objects) {
        if (o->type == D3DDDI_SEMAPHORE && o->count >= o->maxCount) return Logged(s, name, first, STATUS_INVALID_PARAMETER);
    }
    for (const auto& o : objects) {
        switch (o->type) {
            case D3DDDI_SYNCHRONIZATION_MUTEX: o->owned = false; break;
            case D3DDDI_SEMAPHORE: ++o->count; break;
            case D3DDDI_FENCE:
            case D3DDDI_MONITORED_FENCE:
                // A fence normally moves forward only: at 5, a signal of 3 leaves it at 5 unless
                // AllowFenceRewind is set. With EnqueueCpuEvent the value stays as it is and the
                // event is set further down.
                if (!args->Flags.EnqueueCpuEvent &&
                    (args->Fence.FenceValue > o->fence || args->Flags.AllowFenceRewind)) {
                    o->fence = args->Fence.FenceValue;
                    // The reader polls this address without g_lock, so the store is atomic. With
                    // release order, a reader that loads the value with acquire also sees the
                    // writes made before the signal.
                    if (o->cpuValue) std::atomic_ref<UINT64>(*o->cpuValue).store(o->fence, std::memory_order_release);
                }
                break;
            case D3DDDI_CPU_NOTIFICATION: SetEvent(o->cpuEvent); break;
            default: break;
        }
    }
    if (args->Flags.EnqueueCpuEvent && args->CpuEventHandle) SetEvent(args->CpuEventHandle);
    // One condition variable serves all objects, so every waiter has to wake and test its own set.
    g_syncChanged.notify_all();
    return Logged(s, name, first, STATUS_SUCCESS);
}

NTSTATUS APIENTRY WaitForSynchronizationObject2(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2* args) {
    const char* name = "D3DKMTWaitForSynchronizationObject2";
    // A unique_lock is needed because the wait below releases g_lock while the thread sleeps.
    std::unique_lock<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE first = (args && args->ObjectCount) ? args->ObjectHandleArray[0] : 0;
    if (auto f = TakeFailure(s, name)) return Logged(s, name, first, *f);
    if (!args || args->ObjectCount == 0 || args->ObjectCount > D3DDDI_MAX_OBJECT_WAITED_ON) {
        return Logged(s, name, first, STATUS_INVALID_PARAMETER);
    }
    const unsigned epoch = s.epoch;
    for (;;) {
        // Tested before the handles are looked up: the reset has cleared them, and the call would
        // otherwise count as a bad handle and be written to the new log.
        if (s.epoch != epoch) return STATUS_DEVICE_REMOVED;  // the log went with the reset
        // Handles are looked up afresh in each round because they may be destroyed during the
        // sleep. The references last through the wait, so the objects outlive their handles until
        // this thread wakes.
        std::vector<std::shared_ptr<SyncObject>> objects;
        if (auto r = SyncObjectsOf(s, args->ObjectHandleArray, args->ObjectCount, true, &objects)) {
            return Logged(s, name, first, *r);
        }
        // The wait is for all objects together. If one of them is not ready, nothing is taken from
        // the others.
        bool ready = true;
        for (const auto& o : objects) {
            switch (o->type) {
                case D3DDDI_SYNCHRONIZATION_MUTEX: ready = ready && !o->owned; break;
                case D3DDDI_SEMAPHORE: ready = ready && o->count > 0; break;
                case D3DDDI_FENCE:
                case D3DDDI_MONITORED_FENCE: ready = ready && o->fence >= args->Fence.FenceValue; break;
                default: break;
            }
        }
        if (ready) {
            // Mutexes and semaphores are taken under the same lock as the test, so no other waiter
            // can get in between. Fences are left as they are and may satisfy many waiters.
            for (const auto& o : objects) {
                if (o->type == D3DDDI_SYNCHRONIZATION_MUTEX) o->owned = true;
                if (o->type == D3DDDI_SEMAPHORE) --o->count;
            }
            return Logged(s, name, first, STATUS_SUCCESS);
        }
        // Raised and lowered under g_lock around the sleep, so a test that reads a count of 1
        // knows that the thread has reached the wait.
        ++s.blockedWaiters;
        g_syncChanged.wait(guard);
        --s.blockedWaiters;
    }
}

NTSTATUS APIENTRY QueryVideoMemoryInfo(D3DKMT_QUERYVIDEOMEMORYINFO* args) {
    const char* name = "D3DKMTQueryVideoMemoryInfo";
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    D3DKMT_HANDLE h = args ? args->hAdapter : 0;
    if (auto r = Stopped(s, name, h, args)) return *r;
    if (!FindOpen(s.adapterHandles, h)) return Logged(s, name, h, BadHandle(s));
    // Memory figures are kept by physical adapter index and segment group, without regard to which
    // adapter the handle names. A pair that was not set up is refused.
    auto it = s.videoMemory.find({args->PhysicalAdapterIndex, UINT(args->MemorySegmentGroup)});
    if (it == s.videoMemory.end()) return Logged(s, name, h, STATUS_INVALID_PARAMETER);
    args->Budget = it->second.budget;
    args->CurrentUsage = it->second.currentUsage;
    args->CurrentReservation = it->second.currentReservation;
    args->AvailableForReservation = it->second.availableForReservation;
    return Logged(s, name, h, STATUS_SUCCESS);
}

struct Export {
    const char* name;
    void* address;
};
const Export kExports[] = {
    {"D3DKMTOpenAdapterFromGdiDisplayName", reinterpret_cast<void*>(&OpenAdapterFromGdiDisplayName)},
    {"D3DKMTEscape", reinterpret_cast<void*>(&Escape)},
    {"D3DKMTCloseAdapter", reinterpret_cast<void*>(&CloseAdapter)},
    {"D3DKMTQueryAdapterInfo", reinterpret_cast<void*>(&QueryAdapterInfo)},
    {"D3DKMTCreateDevice", reinterpret_cast<void*>(&CreateDevice)},
    {"D3DKMTDestroyDevice", reinterpret_cast<void*>(&DestroyDevice)},
    {"D3DKMTSetQueuedLimit", reinterpret_cast<void*>(&SetQueuedLimit)},
    {"D3DKMTCreateSynchronizationObject2", reinterpret_cast<void*>(&CreateSynchronizationObject2)},
    {"D3DKMTDestroySynchronizationObject", reinterpret_cast<void*>(&DestroySynchronizationObject)},
    {"D3DKMTSignalSynchronizationObject2", reinterpret_cast<void*>(&SignalSynchronizationObject2)},
    {"D3DKMTOpenSynchronizationObject", reinterpret_cast<void*>(&OpenSynchronizationObject)},
    {"D3DKMTWaitForSynchronizationObject2", reinterpret_cast<void*>(&WaitForSynchronizationObject2)},
    {"D3DKMTQueryVideoMemoryInfo", reinterpret_cast<void*>(&QueryVideoMemoryInfo)},
};

// Caller holds g_lock. The handle counter, the count of blocked waiters and a held escape are left
// alone, and the caller has to publish the display devices afterwards.
void ResetLocked(State& s) {
    s.adapters = DefaultAdapters();
    s.gpuAvailability = kDefaultGpuAvailability;
    s.availabilityScript.clear();
    s.moveEvents = {};
    s.availabilityQueries = 0;
    s.appStates = 0;
    s.appStateGpuMask = 0;
    s.records.clear();
    s.targets.clear();
    s.descriptions.clear();
    s.tampers.clear();
    s.presentCheckReply.reset();
    s.queuedLimits.clear();
    s.videoMemory.clear();
    // Both groups of physical adapter 0 get an entry, so a query for them succeeds after a reset,
    // with default figures.
    s.videoMemory[{0u, UINT(D3DKMT_MEMORY_SEGMENT_GROUP_LOCAL)}] = VideoMemoryInfo{};
    s.videoMemory[{0u, UINT(D3DKMT_MEMORY_SEGMENT_GROUP_NON_LOCAL)}] = VideoMemoryInfo{};
    tdnwin32::ClearFailPoints("kmt");
    s.calls.clear();
    s.escapes.clear();
    s.infoQueries.clear();
    s.adapterHandles.clear();
    s.deviceHandles.clear();
    s.syncHandles.clear();
    s.sharedObjects.clear();
    s.badHandleCalls = 0;
    ResetLimiterEscape();
    ResetPolicyInitEscape();
    // The epoch changes under g_lock before the waiters wake, so each of them sees the reset and
    // returns STATUS_DEVICE_REMOVED.
    ++s.epoch;
    g_syncChanged.notify_all();
}

// Closed handles are included, which lets a caller find a handle from its close count.
std::vector<HandleRecord> Records(const std::vector<HandleState>& list) {
    std::vector<HandleRecord> out;
    for (const HandleState& h : list) out.push_back(HandleRecord{h.handle, h.adapterIndex, h.closeCalls});
    return out;
}

unsigned CountOpen(const std::vector<HandleState>& list) {
    return unsigned(std::count_if(list.begin(), list.end(), [](const HandleState& h) { return h.open; }));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Control
// ---------------------------------------------------------------------------------------
void Install() {
    for (const Export& e : kExports) tdnwin32::RegisterBuiltinExport("gdi32.dll", e.name, e.address);
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    // The state is filled when there are no adapters yet, so calling Install again keeps the
    // current setup while the exports are registered anew.
    if (s.adapters.empty()) ResetLocked(s);
    ApplyDisplayDevices(s);
}

void Reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    ResetLocked(s);
    ApplyDisplayDevices(s);
}

void HoldNextEscape(UINT code, UINT subCode) {
    EscapeHold& h = Hold();
    std::lock_guard<std::mutex> guard(h.lock);
    // Replaces a request that has not met its escape yet. An escape already held stays held.
    h.armed = true;
    h.code = code;
    h.subCode = subCode;
}

bool WaitForHeldEscape(unsigned milliseconds) {
    EscapeHold& h = Hold();
    std::unique_lock<std::mutex> guard(h.lock);
    // Returns true at once if an escape is already held, so the call may come after the escape
    // arrived. False means that the time ran out.
    return h.changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return h.held != 0; });
}

void ReleaseHeldEscapes() {
    EscapeHold& h = Hold();
    std::lock_guard<std::mutex> guard(h.lock);
    // Also withdraws a request that no escape has met, so that a later matching escape is not held
    // with nobody left to release it.
    h.armed = false;
    ++h.epoch;
    h.changed.notify_all();
}

void SetAdapters(const std::vector<AdapterDesc>& adapters) {
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    // Open handles are not closed. They keep their adapter index and from then on refer to
    // whatever adapter has that index; an index past the end is refused when information is asked
    // for.
    s.adapters.clear();
    for (const AdapterDesc& desc : adapters) {
        Adapter a;
        a.desc = desc;
        a.block.assign(kDefaultInfoBytes, 0);
        s.adapters.push_back(a);
    }
    ApplyDisplayDevices(s);
}

unsigned AdapterCount() {
    std::lock_guard<std::mutex> guard(g_lock);
    return unsigned(S().adapters.size());
}

void SetAdapterInfoBlock(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Replaces the block of each adapter and leaves the forms, which still win for their exact
    // sizes.
    for (Adapter& a : S().adapters) a.block = bytes;
}

void SetAdapterInfoBlock(unsigned adapterIndex, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    if (adapterIndex < s.adapters.size()) s.adapters[adapterIndex].block = bytes;
}

void SetAdapterInfoForm(unsigned adapterIndex, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    // The size of the bytes is the key, so a second form of the same size replaces the first. An
    // index out of range or an empty form is ignored.
    if (adapterIndex < s.adapters.size() && !bytes.empty()) s.adapters[adapterIndex].forms[bytes.size()] = bytes;
}

void SetGpuAvailability(UINT state) {
    std::lock_guard<std::mutex> guard(g_lock);
    S().gpuAvailability = state;
}

void ScriptGpuAvailability(const std::vector<UINT>& answers) {
    std::lock_guard<std::mutex> guard(g_lock);
    S().availabilityScript = answers;
}

unsigned GpuAvailabilityQueries() {
    std::lock_guard<std::mutex> guard(g_lock);
    return S().availabilityQueries;
}

unsigned AppStateRegistrations(UINT* gpuMask) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (gpuMask) *gpuMask = S().appStateGpuMask;
    return S().appStates;
}

UINT64 MoveEvent(unsigned gpu) {
    std::lock_guard<std::mutex> guard(g_lock);
    return gpu < 2 ? S().moveEvents[gpu] : 0;
}

bool SignalMoveEvent(unsigned gpu) {
    // MoveEvent takes and releases g_lock itself. This function must not hold it here, since the
    // mutex is not recursive.
    const UINT64 event = MoveEvent(gpu);
    return event != 0 && SetEvent(reinterpret_cast<HANDLE>(uintptr_t(event))) != FALSE;
}

void AddProfileRecord(const ProfileRecord& record) {
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    // The handle follows from the position: the third record gets 0x5EC0000000001020. After
    // ClearProfileRecords the numbering starts again, so old handles can name new records.
    s.records.push_back(StoredRecord{record, kFirstRecordHandle + s.records.size() * 0x10});
}

void ClearProfileRecords() {
    std::lock_guard<std::mutex> guard(g_lock);
    S().records.clear();
}

UINT64 ProfileRecordHandle(unsigned index) {
    std::lock_guard<std::mutex> guard(g_lock);
    const State& s = S();
    return index < s.records.size() ? s.records[index].handle : 0;
}

void SetDisplayTargets(UINT displaySource, const std::vector<DisplayTarget>& targets, UINT secondValue) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Also drops a pending change and the remembered count, so the next call with a block is not
    // capped by an earlier answer.
    S().targets[displaySource] = Targets{targets, secondValue, std::nullopt, SIZE_MAX};
}

void ChangeDisplayTargetsAfterCount(UINT displaySource, const std::vector<DisplayTarget>& targets) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Creates an empty source if there is none. The new list then appears after one count-only
    // call that answers zero.
    S().targets[displaySource].next = targets;
}

void SetResourceDescription(UINT kernelHandle, const ResourceDescription& reply) {
    std::lock_guard<std::mutex> guard(g_lock);
    S().descriptions[kernelHandle] = reply;
}

void TamperEscape(const EscapeTamper& tamper) {
    std::lock_guard<std::mutex> guard(g_lock);
    S().tampers.push_back(tamper);
}

void SetPresentCheckReply(UINT word71, UINT word72) {
    std::lock_guard<std::mutex> guard(g_lock);
    S().presentCheckReply = std::array<UINT, 2>{word71, word72};
}

std::vector<QueuedLimitRequest> QueuedLimitRequests() {
    std::lock_guard<std::mutex> guard(g_lock);
    return S().queuedLimits;
}

std::vector<EscapeRecord> Escapes() {
    std::lock_guard<std::mutex> guard(g_lock);
    return S().escapes;
}

// Serves a packet without going through the thunk: there is no handle to check, no hold, no
// injected failure and no entry in the call log. The escape log does get its record.
NTSTATUS ServeEscape(unsigned adapterIndex, void* packet, UINT size) {
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    EscapeRecord rec;
    DescribePacket(rec, packet, size);
    NTSTATUS r = adapterIndex < s.adapters.size() ? ServeEscapeLocked(s, packet, size, rec) : STATUS_INVALID_PARAMETER;
    rec.result = r;
    s.escapes.push_back(std::move(rec));
    return r;
}

NTSTATUS ServeAdapterInfo(unsigned adapterIndex, void* data, UINT size) {
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    NTSTATUS r = ServeInfoLocked(s, adapterIndex, data, size);
    // Logged with handle zero, since this path names the adapter by its index.
    s.infoQueries.push_back(AdapterInfoQuery{0, UINT(KMTQAITYPE_UMDRIVERPRIVATE), size, r});
    return r;
}

void SetVideoMemory(UINT physicalAdapterIndex, D3DKMT_MEMORY_SEGMENT_GROUP group, const VideoMemoryInfo& info) {
    std::lock_guard<std::mutex> guard(g_lock);
    S().videoMemory[{physicalAdapterIndex, UINT(group)}] = info;
}

void ClearVideoMemory() {
    std::lock_guard<std::mutex> guard(g_lock);
    S().videoMemory.clear();
}

void FailThunk(const char* thunkName, unsigned skip, unsigned count, NTSTATUS status) {
    // The point's name is built from the same group and thunk name that TakeFailure asks for, so
    // the thunk name must match the one the thunk logs.
    if (thunkName) tdnwin32::FailPoint(std::string("kmt:") + thunkName, skip, count, tdnwin32::kAnyScope, status);
}

std::vector<CallRecord> Calls() {
    std::lock_guard<std::mutex> guard(g_lock);
    return S().calls;
}

unsigned CallCount(const char* thunkName) {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto& calls = S().calls;
    return unsigned(std::count_if(calls.begin(), calls.end(), [&](const CallRecord& c) { return c.thunk == thunkName; }));
}

// Empties the logs and nothing else: handles, the bad-handle count and the other counters go on
// from their present values.
void ClearLog() {
    std::lock_guard<std::mutex> guard(g_lock);
    State& s = S();
    s.calls.clear();
    s.escapes.clear();
    s.infoQueries.clear();
    s.queuedLimits.clear();
}

std::vector<HandleRecord> AdapterHandles() {
    std::lock_guard<std::mutex> guard(g_lock);
    return Records(S().adapterHandles);
}

std::vector<HandleRecord> DeviceHandles() {
    std::lock_guard<std::mutex> guard(g_lock);
    return Records(S().deviceHandles);
}

unsigned OpenAdapterHandles() {
    std::lock_guard<std::mutex> guard(g_lock);
    return CountOpen(S().adapterHandles);
}

unsigned OpenDeviceHandles() {
    std::lock_guard<std::mutex> guard(g_lock);
    return CountOpen(S().deviceHandles);
}

unsigned BadHandleCalls() {
    std::lock_guard<std::mutex> guard(g_lock);
    return S().badHandleCalls;
}

std::vector<AdapterInfoQuery> AdapterInfoQueries() {
    std::lock_guard<std::mutex> guard(g_lock);
    return S().infoQueries;
}

std::optional<D3DKMT_SETQUEUEDLIMIT> QueuedLimit(D3DKMT_HANDLE hDevice) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Closed devices are searched too, so the limit can still be read after the device is
    // destroyed. A device without a limit and an unknown handle both give an empty result.
    for (const HandleState& d : S().deviceHandles) {
        if (d.handle == hDevice) return d.limit;
    }
    return std::nullopt;
}

unsigned LiveSyncObjects() {
    std::lock_guard<std::mutex> guard(g_lock);
    const State& s = S();
    std::vector<const SyncObject*> seen;
    // Several handles may name one object, so objects are told apart by address: a shared object
    // with its two handles counts once.
    for (const auto& [handle, h] : s.syncHandles) {
        if (std::find(seen.begin(), seen.end(), h.object.get()) == seen.end()) seen.push_back(h.object.get());
    }
    return unsigned(seen.size());
}

unsigned BlockedWaiters() {
    std::lock_guard<std::mutex> guard(g_lock);
    return S().blockedWaiters;
}

std::optional<UINT64> FenceValue(D3DKMT_HANDLE hSyncObject) {
    std::lock_guard<std::mutex> guard(g_lock);
    const State& s = S();
    auto it = s.syncHandles.find(hSyncObject);
    if (it == s.syncHandles.end()) return std::nullopt;
    D3DDDI_SYNCHRONIZATIONOBJECT_TYPE type = it->second.object->type;
    // Other types have no fence value to report, so they get the same empty answer as an unknown
    // handle.
    if (type != D3DDDI_FENCE && type != D3DDDI_MONITORED_FENCE) return std::nullopt;
    return it->second.object->fence;
}

}  // namespace simkmd
