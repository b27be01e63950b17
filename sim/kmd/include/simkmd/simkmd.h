// The simulated kernel-mode display driver behind gdi32's D3DKMT thunks.
//
// Install() registers the thunks as the exports of the builtin module "gdi32.dll"; the module
// reaches them only through LoadLibraryExA / GetProcAddress. Every fact the module branches on
// is settable here, every thunk can be made to fail by name and count, replies can be made
// malformed, and everything the driver receives is logged for the tests.
//
// Choices of this driver:
// - Adapter information (KMTQAITYPE_UMDRIVERPRIVATE): a request whose size equals a form set
//   with SetAdapterInfoForm gets that form; otherwise the adapter's block is copied and the
//   rest of a larger buffer zeroed. A buffer shorter than the block fails with
//   STATUS_BUFFER_TOO_SMALL and nothing is copied.
// - Private escapes: a packet whose header words (0, 4, 76, 80), size word (the whole byte
//   count, or the byte count less 76) or input / output sizes do not fit is refused with
//   STATUS_INVALID_PARAMETER and left untouched. A well-formed packet is served: D3DKMTEscape
//   returns STATUS_SUCCESS and the status word at byte 148 tells the outcome (kStatus*).
#pragma once

#include "ddi/d3dkmthk.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simkmd {

// Registers the D3DKMT thunks with the machine's builtin gdi32.dll and applies the display
// devices of the current adapters. Idempotent.
void Install();
// Back to the defaults: one adapter on "\\.\DISPLAY1", primary, 2400 zero bytes of adapter
// information, GPU availability answer 4, no profile records, no display targets, physical
// adapter 0 with zero video-memory figures, no failures, no tampering, empty logs, no open
// handles (waiters on synchronisation objects are released with STATUS_DEVICE_REMOVED).
void Reset();

// ---------------------------------------------------------------------------------------
// Adapters and display devices
// ---------------------------------------------------------------------------------------
struct AdapterDesc {
    std::u16string displayName = u"\\\\.\\DISPLAY1";
    bool primary = true;
    bool failOpen = false;  // D3DKMTOpenAdapterFromGdiDisplayName on it fails
    NTSTATUS openFailure = STATUS_INVALID_PARAMETER;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID vidPnSourceId = 0;
    LUID luid{};  // zero: 0x1000 + adapter index is used
};
// Replaces the adapters; each is a display device (in order) for EnumDisplayDevicesW.
// Adapter information blocks start as 2400 zero bytes.
void SetAdapters(const std::vector<AdapterDesc>& adapters);
unsigned AdapterCount();

// The adapter-information block of every adapter, or of one adapter.
void SetAdapterInfoBlock(const std::vector<uint8_t>& bytes);
void SetAdapterInfoBlock(unsigned adapterIndex, const std::vector<uint8_t>& bytes);
// A form returned for requests of exactly bytes.size() bytes (one adapter).
void SetAdapterInfoForm(unsigned adapterIndex, const std::vector<uint8_t>& bytes);

// ---------------------------------------------------------------------------------------
// Private escapes
// ---------------------------------------------------------------------------------------
constexpr UINT kEscapeProfileQuery = 0x03002903u;
constexpr UINT kEscapeProfileRead = 0x03002A03u;
constexpr UINT kEscapeGpuState = 0x03000000u;
constexpr UINT kSubCodeGpuAvailability = 0x0022000Fu;
constexpr UINT kEscapeDisplayTargets = 0x01001103u;
// Served with nothing to answer (status 0): the application-state registration (a GPU-state
// sub-code) and a device's worker notifications.
constexpr UINT kSubCodeAppState = 0x0022000Du;
constexpr UINT kEscapeThreadingOpen = 0x01000903u;
constexpr UINT kEscapeThreadingClose = 0x01000A03u;
// Served with nothing to answer: the gamma-caps escape and the periodic present check and
// its follow-up. The check's reply words 71 and 72 are written when set (SetPresentCheckReply).
constexpr UINT kEscapeGammaCaps = 0x03006803u;
constexpr UINT kEscapePresentCheck = 0x01000C03u;
constexpr UINT kEscapePresentSync = 0x01000B03u;
// Served with nothing to answer: a GPU's allocation mirrored for a kernel interface without
// per-allocation headers (logged with its bytes).
constexpr UINT kEscapeAllocationMirror = 0x01001F03u;
void SetPresentCheckReply(UINT word71, UINT word72);
// An escape with the frame-latency flag carries the latency as its 4 bytes of data: served
// (logged with its flags and bytes); any other size is refused.

// Status words written at byte 148 of a served packet.
constexpr UINT kStatusServed = 0;
constexpr UINT kStatusUnknownCode = 1;   // code or sub-code not served by this driver
constexpr UINT kStatusBadRequest = 2;    // input or output record too short, bad arguments
constexpr UINT kStatusNoSuchRecord = 3;  // profile read of an unknown record handle

// The answer word of the GPU-availability escape (output word 1): 4, 12 or 20. The query is
// also accepted with the size word 16 (its input record's byte count).
void SetGpuAvailability(UINT state);
// Answers given first, one per query in order; then the SetGpuAvailability answer again.
void ScriptGpuAvailability(const std::vector<UINT>& answers);
// Availability queries of request kind 1 (a device's, not the adapter's) served since Reset.
unsigned GpuAvailabilityQueries();
// The wake events handed over by the latest application-state registration of kind 1
// (gpu 0: MoveToGpu0Event, 1: MoveToGpu1Event), 0 when none. Kept until Reset.
UINT64 MoveEvent(unsigned gpu);
// Application-state registrations served since Reset (one at each move of the application),
// and the GPU mask the latest gave (0 when none).
unsigned AppStateRegistrations(UINT* gpuMask = nullptr);
// Signals one of them, as the driver does when the application should move; false when there
// is none or it cannot be signalled (closed by its owner).
bool SignalMoveEvent(unsigned gpu);
// The next private escape of this code and sub-code waits, before it is served, until
// ReleaseHeldEscapes (other calls go on meanwhile). WaitForHeldEscape: true once one is held,
// false when none is within the time given. ReleaseHeldEscapes also drops a hold not yet met.
void HoldNextEscape(UINT code, UINT subCode);
bool WaitForHeldEscape(unsigned milliseconds);
void ReleaseHeldEscapes();

// Profile database: records found by file name and path. The query (sub-code) must match
// unless subCode is 0; a non-empty path must equal the request's second string (both compared
// ignoring case). The query answers the record's handle (assigned, non-zero) and byte count;
// no match answers handle 0 and count 0 with status 0.
struct ProfileRecord {
    UINT subCode = 0;
    std::u16string name;
    std::u16string path;
    std::vector<uint8_t> bytes;
};
void AddProfileRecord(const ProfileRecord& record);
void ClearProfileRecords();
// The handle the query answers for the index-th record added (0 when out of range).
UINT64 ProfileRecordHandle(unsigned index);

// Display targets of a display source: entries of 64 bytes (16 words). The first reply word
// is the entry count, the second `secondValue`; with a block address in the reply's u64 at
// byte 56 the entries are written there.
using DisplayTarget = std::array<UINT, 16>;
void SetDisplayTargets(UINT displaySource, const std::vector<DisplayTarget>& targets, UINT secondValue = 0);
// The targets change right after the next reply that gives only the count (no block): the
// next reply then gives the new count, but writes no more entries than the count it answered
// before (the block the caller made for them).
void ChangeDisplayTargetsAfterCount(UINT displaySource, const std::vector<DisplayTarget>& targets);

// Escape 0x3002F03: the description of a kernel resource handle (the first input u32) as a
// 64-byte reply (16 words: width, height, format, ..., display source at word 5, flags at word
// 6, refresh at words 7 and 8). An unknown handle is not served (status 1).
constexpr UINT kEscapeDescribeResource = 0x03002F03u;
using ResourceDescription = std::array<UINT, 16>;
void SetResourceDescription(UINT kernelHandle, const ResourceDescription& reply);

// Malformed replies: the next `count` escapes with `code`, after `skip` of them, are served
// and then changed as given.
struct EscapeTamper {
    UINT code = 0;
    std::optional<UINT> statusWord;    // written at byte 148 instead of the served status
    std::optional<UINT> replyWord1;    // output u32 at +4 after serving (byte count, state)
    std::optional<UINT> outputBytes;   // at most this many output bytes written back; the
                                       // profile read also writes at most this many record bytes
    std::optional<NTSTATUS> result;    // returned by D3DKMTEscape
    unsigned skip = 0;
    unsigned count = 1;
};
void TamperEscape(const EscapeTamper& tamper);

struct EscapeRecord {
    D3DKMT_HANDLE hAdapter = 0;
    D3DKMT_HANDLE hDevice = 0;
    D3DKMT_HANDLE hContext = 0;
    UINT type = 0;
    UINT flags = 0;
    UINT packetSize = 0;  // PrivateDriverDataSize
    UINT code = 0;        // 0 when the packet was too short to hold one
    UINT subCode = 0;     // the code's sub-code when it has one, else 0
    UINT requestKind = 0;
    UINT inSize = 0;
    UINT outSize = 0;
    NTSTATUS result = 0;
    UINT statusWord = 0;           // as written back (0 when refused)
    std::vector<uint8_t> packet;   // the bytes as the driver received them
};
std::vector<EscapeRecord> Escapes();

// The escape path without the thunk, for callers that hold no D3DKMT handles (the simulated
// runtime's escape callback): serves one packet for an adapter index and logs it.
NTSTATUS ServeEscape(unsigned adapterIndex, void* packet, UINT size);
// The adapter-information path likewise.
NTSTATUS ServeAdapterInfo(unsigned adapterIndex, void* data, UINT size);

// The frame-rate limiter's escape: sub-code 5 answers the address of two words the driver owns
// (Sequence, StateBits), sub-code 7 the address of a u64 slot the user-mode side writes; both
// live in blocks of their own that the driver can revoke (the memory then faults). Until set,
// both words are 0. A failing sub-code makes D3DKMTEscape return `status` and answers nothing.
constexpr UINT kEscapeLimiter = 0x03007703u;
constexpr UINT kLimiterSharedWords = 5;
constexpr UINT kLimiterTimestampSlot = 7;
void SetLimiterWords(UINT sequence, UINT stateBits);
std::array<UINT, 2> LimiterWords();
UINT64 LimiterTimestamp();  // 0 when never written or revoked
void FailLimiterEscape(UINT subCode, NTSTATUS status = STATUS_UNSUCCESSFUL);  // until Reset
// Revokes the shared words (sub-code 5) or the slot (7); later escapes answer fresh memory.
void RevokeLimiterMemory(UINT subCode);
unsigned LimiterEscapes(UINT subCode);  // served escapes of the sub-code (the frame tables' too)
// The same code's sub-codes 3 and 4 answer the address of the first and the second frame table
// (a 64-byte header whose second word is the entry count, then that many 64-byte entries, all
// zero); sub-code 3 also answers the frame key as the u64 16 bytes after the address. Each
// table is made at its first escape and kept until Reset (a block handed out stays valid).
constexpr UINT kFrameTableFirst = 3;
constexpr UINT kFrameTableSecond = 4;
constexpr UINT kFrameTableHeaderBytes = 64;
constexpr UINT kFrameTableEntryBytes = 64;
constexpr UINT kFrameTableEntries = 16;
// The table a sub-code answered (null before its first escape), and the frame key.
void* FrameTableBlock(UINT subCode);
UINT64 FrameKey();

// The multi-GPU policy's once-per-process escape: a 348-byte packet served (D3DKMTEscape
// returns STATUS_SUCCESS, status 0) when every word is as its sender must write it (request
// kind 3, input {3, 1, 1} in 64 bytes, 72 output bytes, zeros elsewhere); any other packet of
// the code is refused with STATUS_INVALID_PARAMETER and status 2.
constexpr UINT kEscapePolicyInit = 0x01002703u;
constexpr UINT kPolicyInitEscapeBytes = 348;
// While `refuse` is set every packet of the code makes the escape return `status`; until Reset.
void RefusePolicyInitEscape(bool refuse, NTSTATUS status = STATUS_UNSUCCESSFUL);
// Packets of the code served or refused since Reset (ClearLog keeps the count).
unsigned PolicyInitEscapes();

// ---------------------------------------------------------------------------------------
// Video memory, per physical adapter index and segment group
// ---------------------------------------------------------------------------------------
struct VideoMemoryInfo {
    UINT64 budget = 0;
    UINT64 currentUsage = 0;
    UINT64 currentReservation = 0;
    UINT64 availableForReservation = 0;
};
void SetVideoMemory(UINT physicalAdapterIndex, D3DKMT_MEMORY_SEGMENT_GROUP group, const VideoMemoryInfo& info);
void ClearVideoMemory();  // every query then fails

// ---------------------------------------------------------------------------------------
// Failures and observation
// ---------------------------------------------------------------------------------------
// The next `count` calls of the thunk (its export name, "D3DKMTEscape"), after `skip` calls
// that run normally, return `status` without doing anything: a rule of the machine's failure
// switch for the point "kmt:<thunk>" (win32/failpoints.h).
void FailThunk(const char* thunkName, unsigned skip = 0, unsigned count = 1, NTSTATUS status = STATUS_UNSUCCESSFUL);

struct CallRecord {
    std::string thunk;     // export name
    D3DKMT_HANDLE handle;  // the main handle argument (adapter, device or object), or 0
    NTSTATUS result;
};
std::vector<CallRecord> Calls();
unsigned CallCount(const char* thunkName);
void ClearLog();  // calls, escapes, adapter-information queries and queued-limit requests

struct HandleRecord {
    D3DKMT_HANDLE handle;
    unsigned adapterIndex;
    unsigned closeCalls;  // successful closes / destroys of this handle (0 or 1)
};
std::vector<HandleRecord> AdapterHandles();  // every adapter handle opened since Reset
std::vector<HandleRecord> DeviceHandles();   // every device handle created since Reset
unsigned OpenAdapterHandles();               // adapter handles not closed yet
unsigned OpenDeviceHandles();
unsigned BadHandleCalls();  // calls refused for an unknown or already closed handle

struct AdapterInfoQuery {
    D3DKMT_HANDLE hAdapter;
    UINT type;
    UINT size;
    NTSTATUS result;
};
std::vector<AdapterInfoQuery> AdapterInfoQueries();

// The last queued limit set on a device (type and value), if any.
std::optional<D3DKMT_SETQUEUEDLIMIT> QueuedLimit(D3DKMT_HANDLE hDevice);
// Every D3DKMTSetQueuedLimit request received since Reset or ClearLog, whatever its handle.
struct QueuedLimitRequest {
    D3DKMT_SETQUEUEDLIMIT args;
};
std::vector<QueuedLimitRequest> QueuedLimitRequests();

// Synchronisation objects: live objects, threads blocked in a wait, a fence's value (fences
// and monitored fences; a monitored fence also shows its value at the CPU-visible address that
// its creation answered).
unsigned LiveSyncObjects();
unsigned BlockedWaiters();
std::optional<UINT64> FenceValue(D3DKMT_HANDLE hSyncObject);

}  // namespace simkmd
