/*
 * Names the entries that are not served and builds the direct and locked entry sets. A missing
 * entry's name is put together from the tables below in a buffer of the calling thread, reported,
 * and kept there for LastMissingEntry10. RegisterDdi10EntrySets builds both sets through their Set
 * functions and hands over their addresses.
 */
#include "ddi10/direct_ddi10.h"

#include "base/system_services.h"
#include "core/mgpu_device_init.h"

namespace tdn {
namespace {

#define TDN_NAME(name) #name,
#define TDN_TYPED_NAME(name, type) #name,
constexpr const char* kDeviceMemberNames[] = {TDN_DEVICE_MEMBERS(TDN_NAME)};
constexpr const char* kDxgiMemberNames[] = {TDN_DXGI_MEMBERS(TDN_TYPED_NAME)};
constexpr const char* kVideoMemberNames[] = {TDN_VIDEO_MEMBERS(TDN_TYPED_NAME)};
#undef TDN_NAME
#undef TDN_TYPED_NAME
// Indexed by the enumerators' values; the asserts below check only the counts, so a reordered
// enumeration needs the same reordering here.
const char* const kOtherNames[] = {"RetrieveSubObject", "DestroyView", "DestroyVideoView"};
const char* const kFamilyNames[] = {"DirectDdi10", "LockedDdi10", "EpMtDdi10", "EpMtLockedDdi10"};
static_assert(sizeof kOtherNames / sizeof kOtherNames[0] == UINT(OtherEntry10::Count), "one name each");
static_assert(sizeof kFamilyNames / sizeof kFamilyNames[0] == UINT(Family10::Count), "one name each");

template <size_t N>
constexpr size_t LongestName(const char* const (&names)[N]) {
    size_t longest = 0;
    for (const char* name : names) {
        size_t n = 0;
        while (name[n]) ++n;
        longest = n > longest ? n : longest;
    }
    return longest;
}

// "Family::Member" of the last entry that was not served on this thread.
thread_local char tMissingEntry[96];
// The sizeof counts the terminating null: 15 letters, two colons and the null make 18, which
// leaves 78 characters for a member's name.
static_assert(sizeof "EpMtLockedDdi10::" + LongestName(kDeviceMemberNames) <= sizeof tMissingEntry &&
                  sizeof "EpMtLockedDdi10::" + LongestName(kVideoMemberNames) <= sizeof tMissingEntry,
              "every name fits whole");

// Advances the caller's pointer so that calls chain, cuts the text at end and writes no
// terminator; the caller adds it.
void Append(char*& out, const char* end, const char* text) {
    while (*text && out < end) *out++ = *text++;
}


}  // namespace

// Null until this thread has noted an entry. The text is the thread's own buffer, overwritten by
// its next note.
const char* LastMissingEntry10() { return tMissingEntry[0] ? tMissingEntry : nullptr; }

void NoteMissingEntry10(UINT family, EntryTable10 table, UINT member) {
    char* out = tMissingEntry;
    // The last byte stays free for the null.
    const char* end = tMissingEntry + sizeof tMissingEntry - 1;
    Append(out, end, family < UINT(Family10::Count) ? kFamilyNames[family] : "?");
    Append(out, end, "::");
    switch (table) {
    case EntryTable10::Device: Append(out, end, member < kDeviceMemberCount ? kDeviceMemberNames[member] : "?"); break;
    case EntryTable10::Dxgi: Append(out, end, member < kDxgiMemberCount ? kDxgiMemberNames[member] : "?"); break;
    case EntryTable10::Video: Append(out, end, member < kVideoMemberCount ? kVideoMemberNames[member] : "?"); break;
    case EntryTable10::Other: Append(out, end, member < UINT(OtherEntry10::Count) ? kOtherNames[member] : "?"); break;
    case EntryTable10::Extension: {
        char digits[4] = {};
        UINT n = 0;
        // Digits come out lowest first and are written back reversed: 48 is stored as 8, 4 and
        // appended as "48". It stops after three digits, so 1234 would read "234".
        for (UINT v = member;; v /= 10) {
            digits[n++] = char('0' + v % 10);
            if (v < 10 || n == 3) break;
        }
        Append(out, end, "Extension");
        while (n && out < end) *out++ = digits[--n];
        break;
    }
    }
    *out = 0;
    ReportNotServed(nullptr, tMissingEntry);
}

void NoteMissingFunction10(const char* name) {
    char* out = tMissingEntry;
    Append(out, tMissingEntry + sizeof tMissingEntry - 1, name);
    *out = 0;
    ReportNotServed(nullptr, tMissingEntry);
}

// The locked family's counterpart to the bare MigrateApp of the direct one.
UINT LockedDdi10::SwitchGpuMode(MgpuDevice10* device, UINT toGpu0) {
    EnterCriticalSection(&device->DeviceLock);
    const UINT result = MigrateApp(device, toGpu0);
    LeaveCriticalSection(&device->DeviceLock);
    return result;
}

void APIENTRY DirectDdi10::DestroyDevice(D3D10DDI_HDEVICE handle) {
    MgpuDevice10* device = MgpuDevice10::FromHandle(handle);
    // No block is current on any GPU any more; then every block goes, the current one included.
    if (device->CurrentStateBlock) device->SetCurrentStateBlock(nullptr);
    // Must come before the teardown, which runs the device's destructor.
    FreeStateBlocks(device);
    TeardownMgpuDevice(device);
}

const EntrySet10& DirectDdi10::Set() {
    // Built once, on the first call; being static, its address stays valid after registration.
    static const EntrySet10 set = BuildEntrySet10<DirectFamily10>("DirectDdi10");
    return set;
}

const EntrySet10& LockedDdi10::Set() {
    static const EntrySet10 set = BuildEntrySet10<LockedFamily10>("LockedDdi10");
    return set;
}

void RegisterDdi10EntrySets() {
    RegisterEntrySet10(EntrySetKind::Direct, &DirectDdi10::Set());
    RegisterEntrySet10(EntrySetKind::Locked, &LockedDdi10::Set());
}

}  // namespace tdn
