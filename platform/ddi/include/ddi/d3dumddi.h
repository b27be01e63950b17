// Direct3D 9 user-mode driver interface: the adapter-open record, the adapter functions, the
// capability queries and the device creation with its 143-entry device function table.
// Fixed-width fields; sizes pinned below.
#pragma once

#include "ddi/d3d10umddi.h"

// Defines the binary contract between the Direct3D 9 runtime and a user-mode driver. Control
// starts at the open function, whose record gives the driver the runtime's callbacks and a place
// for its adapter functions. Through these the runtime queries capabilities and creates devices,
// and each creation fills the large device function table. The CB records travel the other way,
// when a driver calls back into the runtime for memory, contexts, submission and synchronisation.
// Handles in several creation records are overwritten during the call, so the incoming value has
// to be saved first. Both sides are built separately, so field order, width and padding must not
// change.
struct D3DDDI_ADAPTERFUNCS;

// The handshake record. The runtime supplies the interface, the version and the callbacks; the
// driver answers through the same record and through the table behind pAdapterFuncs, which is why
// the open function takes it without const.
typedef struct D3DDDIARG_OPENADAPTER {
    // Carries the runtime's adapter handle in and the driver's own handle out. The adapter
    // functions then receive the driver's handle as their first argument.
    HANDLE hAdapter;
    UINT Interface;
    UINT Version;
    const D3DDDI_ADAPTERCALLBACKS* pAdapterCallbacks;
    // Points at storage of the caller that the driver fills with three function pointers. The type
    // is only declared at this point, which is enough for a pointer; its definition has to wait
    // for the device creation record.
    struct D3DDDI_ADAPTERFUNCS* pAdapterFuncs;
    // Written by the driver, while Interface and Version above are what the runtime asks for.
    UINT DriverVersion;
} D3DDDIARG_OPENADAPTER;
// Three 8-byte fields and three UINTs make 36 bytes, and the 8-byte alignment rounds that up to
// 40. With 4-byte pointers the size would be 24, so this assertion also restricts the header to
// 64-bit builds.
static_assert(sizeof(D3DDDIARG_OPENADAPTER) == 40, "layout");
static_assert(offsetof(D3DDDIARG_OPENADAPTER, pAdapterCallbacks) == 16, "layout");
static_assert(offsetof(D3DDDIARG_OPENADAPTER, DriverVersion) == 32, "layout");

// The first call into a driver, made before it has any function table to offer. A failure result
// here leaves the runtime without adapter functions to call.
typedef HRESULT(APIENTRY* PFND3DDDI_OPENADAPTER)(D3DDDIARG_OPENADAPTER*);

// ---------------------------------------------------------------------------------------
// Capabilities
// ---------------------------------------------------------------------------------------
enum : UINT {
    // The format list takes two queries: this one yields the number of entries, and the caller
    // then provides a buffer for GETFORMATDATA. With 50 formats that buffer is 50 * 20 = 1000
    // bytes. Both answers have to agree, or the list is cut short or padded with unset entries.
    D3DDDICAPS_GETFORMATCOUNT = 3,
    D3DDDICAPS_GETFORMATDATA = 4,
    D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS = 5,
    // A bit set that every GPU of a group must report for the group to report it.
    D3DDDICAPS_TYPE51 = 51,
};

// One record serves all queries: Type decides how pInfo and pData are read. The driver gets the
// record as const, but that protects only the four fields; the answer is still written through
// pData.
typedef struct D3DDDIARG_GETCAPS {
    UINT Type;
    VOID* pInfo;
    VOID* pData;
    // The size of the buffer at pData in bytes, not in entries. It bounds what may be written
    // there.
    UINT DataSize;
} D3DDDIARG_GETCAPS;
static_assert(sizeof(D3DDDIARG_GETCAPS) == 32, "layout");
static_assert(offsetof(D3DDDIARG_GETCAPS, pData) == 16, "layout");
static_assert(offsetof(D3DDDIARG_GETCAPS, DataSize) == 24, "layout");

// One entry of the format list (D3DDDICAPS_GETFORMATDATA).
typedef struct FORMATOP {
    // All fields are 4 bytes wide, so entries follow each other without padding and entry n starts
    // at byte 20 * n.
    UINT Format;
    UINT Operations;
    UINT FlipMsTypes;
    UINT BltMsTypes;
    UINT PrivateFormatBitCount;
} FORMATOP;
static_assert(sizeof(FORMATOP) == 20, "20 bytes");

// The record of D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS: in Format, Flip and MsType, out
// QualityLevels.
typedef struct DDIMULTISAMPLEQUALITYLEVELSDATA {
    // Question and answer share this record, so the same 16 bytes are read and then written. The
    // three inputs must be set before the query.
    UINT Format;
    // Mask with 1 before testing; the other bits carry no meaning here.
    UINT Flip;  // bit 0
    UINT MsType;
    // A count, not a highest index: with 4 levels the usable MultisampleQuality values are 0 to 3.
    UINT QualityLevels;
} DDIMULTISAMPLEQUALITYLEVELSDATA;
static_assert(sizeof(DDIMULTISAMPLEQUALITYLEVELSDATA) == 16, "16 bytes");

// ---------------------------------------------------------------------------------------
// Device callbacks that the Direct3D 9 drivers use beside the shared table
// ---------------------------------------------------------------------------------------
typedef struct D3DDDI_RECT {
    // Signed coordinates, so a rectangle may begin left of or above the origin. It needs only
    // 4-byte alignment, which lets it follow a single UINT or kernel handle without a gap.
    LONG left, top, right, bottom;
} D3DDDI_RECT;

// The part shared by creating and updating an overlay. Handle and rectangles end at byte 36, so 4
// bytes of padding precede the private data pointer at 40.
typedef struct D3DDDI_KERNELOVERLAYINFO {
    D3DKMT_HANDLE hAllocation;
    D3DDDI_RECT DstRect;
    D3DDDI_RECT SrcRect;
    // Opaque to the runtime: the driver's own data for its kernel half, PrivateDriverDataSize
    // bytes long.
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
} D3DDDI_KERNELOVERLAYINFO;
static_assert(offsetof(D3DDDI_KERNELOVERLAYINFO, pPrivateDriverData) == 40, "layout");
static_assert(sizeof(D3DDDI_KERNELOVERLAYINFO) == 56, "layout");

// Starts the life of a kernel overlay. The handle that comes back in hKernelOverlay is what the
// update, flip and destroy records below must carry.
typedef struct D3DDDICB_CREATEOVERLAY {
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    D3DDDI_KERNELOVERLAYINFO OverlayInfo;
    // Follows the nested record at 8 + 56 = 64, and tail padding brings the whole to 72 bytes.
    D3DKMT_HANDLE hKernelOverlay;  // out
} D3DDDICB_CREATEOVERLAY;
static_assert(offsetof(D3DDDICB_CREATEOVERLAY, OverlayInfo) == 8, "layout");
static_assert(offsetof(D3DDDICB_CREATEOVERLAY, hKernelOverlay) == 64, "layout");
static_assert(sizeof(D3DDDICB_CREATEOVERLAY) == 72, "layout");

// Passes the complete overlay description again rather than a difference, so fields that stay the
// same still have to be filled in.
typedef struct D3DDDICB_UPDATEOVERLAY {
    D3DKMT_HANDLE hKernelOverlay;
    D3DDDI_KERNELOVERLAYINFO OverlayInfo;
} D3DDDICB_UPDATEOVERLAY;
static_assert(offsetof(D3DDDICB_UPDATEOVERLAY, OverlayInfo) == 8, "layout");
static_assert(sizeof(D3DDDICB_UPDATEOVERLAY) == 64, "layout");

// Changes only the allocation on display; position and size stay as the last create or update set
// them.
typedef struct D3DDDICB_FLIPOVERLAY {
    D3DKMT_HANDLE hKernelOverlay;
    D3DKMT_HANDLE hSource;  // the allocation shown
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
} D3DDDICB_FLIPOVERLAY;
static_assert(offsetof(D3DDDICB_FLIPOVERLAY, pPrivateDriverData) == 8, "layout");
static_assert(offsetof(D3DDDICB_FLIPOVERLAY, PrivateDriverDataSize) == 16, "layout");
static_assert(sizeof(D3DDDICB_FLIPOVERLAY) == 24, "layout");

typedef struct D3DDDICB_DESTROYOVERLAY {
    D3DKMT_HANDLE hKernelOverlay;
} D3DDDICB_DESTROYOVERLAY;
static_assert(sizeof(D3DDDICB_DESTROYOVERLAY) == 4, "layout");

// The display mode of a primary: the kernel driver answers the private format attribute.
typedef struct D3DDDICB_SETDISPLAYMODE {
    D3DKMT_HANDLE hPrimaryAllocation;
    UINT PrivateDriverFormatAttribute;  // out
} D3DDDICB_SETDISPLAYMODE;
static_assert(offsetof(D3DDDICB_SETDISPLAYMODE, PrivateDriverFormatAttribute) == 4, "layout");
static_assert(sizeof(D3DDDICB_SETDISPLAYMODE) == 8, "layout");

// The second offer form (with flags) and the reclaim forms on a paging queue: the second answers
// a discarded flag per allocation, the third a result (D3DDDI_RECLAIM_RESULT_*).
typedef struct D3DDDICB_OFFERALLOCATIONS2 {
    // pResources and HandleList are alternatives, and NumAllocations counts the entries of the one
    // in use. Their element sizes differ: three resource handles take 24 bytes, three kernel
    // handles only 12, so the arrays cannot be walked by the same code.
    const HANDLE* pResources;  // or
    const D3DKMT_HANDLE* HandleList;
    UINT NumAllocations;
    UINT Priority;
    // The field that the first offer form lacks. It starts at byte 24, exactly where the shorter
    // record ends, so the two forms agree on everything before it.
    UINT Flags;
} D3DDDICB_OFFERALLOCATIONS2;
static_assert(offsetof(D3DDDICB_OFFERALLOCATIONS2, NumAllocations) == 16, "layout");
static_assert(offsetof(D3DDDICB_OFFERALLOCATIONS2, Flags) == 24, "layout");
static_assert(sizeof(D3DDDICB_OFFERALLOCATIONS2) == 32, "layout");

enum {
    // The contents survived, so the memory can be used again as it was.
    D3DDDI_RECLAIM_RESULT_OK = 0,
    // The contents are lost and must be written anew. The value equals TRUE, matching the flag of
    // the second reclaim form.
    D3DDDI_RECLAIM_RESULT_DISCARDED = 1,
    // Also non-zero, so code that tests a result like a BOOL would mistake it for a plain discard.
    // Compare against the named values.
    D3DDDI_RECLAIM_RESULT_NOT_COMMITTED = 2,
};

// The field order differs from the first reclaim form: queue and count come first here, while
// there the count comes last. One record cannot be passed in place of the other.
typedef struct D3DDDICB_RECLAIMALLOCATIONS2 {
    D3DKMT_HANDLE PagingQueue;
    UINT NumAllocations;
    const HANDLE* pResources;  // or
    const D3DKMT_HANDLE* HandleList;
    // A caller that leaves this null gives up learning which contents were lost, so anything that
    // reads the flags after the call has to check the pointer first.
    BOOL* pDiscarded;         // out, optional
    // The reclaim completes on the paging queue, not at return: the memory may be used once the
    // queue's fence has reached this value.
    UINT64 PagingFenceValue;  // out
} D3DDDICB_RECLAIMALLOCATIONS2;
static_assert(offsetof(D3DDDICB_RECLAIMALLOCATIONS2, pResources) == 8, "layout");
static_assert(offsetof(D3DDDICB_RECLAIMALLOCATIONS2, pDiscarded) == 24, "layout");
static_assert(offsetof(D3DDDICB_RECLAIMALLOCATIONS2, PagingFenceValue) == 32, "layout");
static_assert(sizeof(D3DDDICB_RECLAIMALLOCATIONS2) == 40, "layout");

// Has the same offsets as the second form. Only the meaning of the array at byte 24 changes, from
// flags to result codes, so the compiler's pointer type is the sole guard against mixing them up.
typedef struct D3DDDICB_RECLAIMALLOCATIONS3 {
    D3DKMT_HANDLE PagingQueue;
    UINT NumAllocations;
    const HANDLE* pResources;  // or
    const D3DKMT_HANDLE* HandleList;
    UINT* pResults;           // out
    UINT64 PagingFenceValue;  // out
} D3DDDICB_RECLAIMALLOCATIONS3;
static_assert(offsetof(D3DDDICB_RECLAIMALLOCATIONS3, pResults) == 24, "layout");
static_assert(offsetof(D3DDDICB_RECLAIMALLOCATIONS3, PagingFenceValue) == 32, "layout");
static_assert(sizeof(D3DDDICB_RECLAIMALLOCATIONS3) == 40, "layout");

// The records of the device callbacks that the pass-through device's callback tracker reads
// and rewrites. Context handles are pointer-sized: the tracker hands the vendor its own
// context objects.

typedef struct D3DDDICB_RENDER {
    // The first four fields describe the work being submitted, in bytes for the command length and
    // offset and in entries for the two list counts.
    UINT CommandLength;
    UINT CommandOffset;
    UINT NumAllocations;
    UINT NumPatchLocations;
    // Rendering hands over the current buffer and returns the one to fill next. The driver must
    // switch to the returned buffer and lists and stop writing to the old ones.
    VOID* pNewCommandBuffer;  // out
    UINT NewCommandBufferSize;  // in: the size asked for; out: the size given
    VOID* pNewAllocationList;  // out, 8-byte entries
    // Counts entries, not bytes: 100 entries take 800 bytes in the allocation list, and the same
    // count takes 2400 bytes in the patch list below.
    UINT NewAllocationListSize;
    VOID* pNewPatchLocationList;  // out, 24-byte entries
    UINT NewPatchLocationListSize;
    // The three requests are the bits under mask 0x7; they tell the runtime which of the new sizes
    // above are to be honoured.
    UINT Flags;  // bits 0-2 resize requests
    HANDLE hContext;
    // Only this many leading entries of BroadcastContext are meaningful, although the array always
    // takes its full space. A layer that translates contexts must treat hContext and these entries
    // alike, and leave the rest alone.
    UINT BroadcastContextCount;
    HANDLE BroadcastContext[D3DDDI_MAX_BROADCAST_CONTEXT];
    UINT QueuedBufferCount;  // out
    UINT64 NewCommandBuffer;  // out
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
    UINT MarkerLogType;
    // Six words fill bytes 624 to 647, so the 64-bit marker values after them start aligned at 648
    // without padding.
    UINT MarkerWords[6];    // the sequence numbers of the marker
    UINT64 MarkerValues[4];
} D3DDDICB_RENDER;
static_assert(offsetof(D3DDDICB_RENDER, pNewCommandBuffer) == 16, "layout");
static_assert(offsetof(D3DDDICB_RENDER, NewPatchLocationListSize) == 56, "layout");
static_assert(offsetof(D3DDDICB_RENDER, Flags) == 60, "layout");
static_assert(offsetof(D3DDDICB_RENDER, hContext) == 64, "layout");
static_assert(offsetof(D3DDDICB_RENDER, BroadcastContext) == 80, "layout");
// Pins the length of the broadcast array as well: (592 - 80) / 8 gives 64 contexts. A different
// D3DDDI_MAX_BROADCAST_CONTEXT would move everything behind the array.
static_assert(offsetof(D3DDDICB_RENDER, QueuedBufferCount) == 592, "layout");
static_assert(offsetof(D3DDDICB_RENDER, pPrivateDriverData) == 608, "layout");
static_assert(offsetof(D3DDDICB_RENDER, MarkerLogType) == 620, "layout");
static_assert(offsetof(D3DDDICB_RENDER, MarkerWords) == 624, "layout");
static_assert(offsetof(D3DDDICB_RENDER, MarkerValues) == 648, "layout");
static_assert(sizeof(D3DDDICB_RENDER) == 680, "layout");

// A present names its contexts as a render does: one in hContext, plus a counted broadcast array.
// Translating only hContext would leave foreign handles in the array.
typedef struct D3DDDICB_PRESENT {
    D3DKMT_HANDLE hSrcAllocation;
    D3DKMT_HANDLE hDstAllocation;
    HANDLE hContext;
    UINT BroadcastContextCount;
    HANDLE BroadcastContext[D3DDDI_MAX_BROADCAST_CONTEXT];
    // The broadcast allocations are kept as pointers to caller arrays, whereas the contexts are
    // stored inline, so a copied record still shares these two arrays with the original.
    const D3DKMT_HANDLE* BroadcastSrcAllocation;
    const D3DKMT_HANDLE* BroadcastDstAllocation;
    // Read the low 32 bits only. The upper half is padding in the plain layout, so its content
    // should not be relied on.
    UINT64 PrivateDriverDataSize;  // in, a u32 in an 8-byte field
    VOID* pPrivateDriverData;      // in
    UINT64 OptimizeForComposition;  // out
} D3DDDICB_PRESENT;
static_assert(offsetof(D3DDDICB_PRESENT, hContext) == 8, "layout");
static_assert(offsetof(D3DDDICB_PRESENT, BroadcastContextCount) == 16, "layout");
static_assert(offsetof(D3DDDICB_PRESENT, BroadcastContext) == 24, "layout");
static_assert(offsetof(D3DDDICB_PRESENT, PrivateDriverDataSize) == 552, "layout");
static_assert(offsetof(D3DDDICB_PRESENT, pPrivateDriverData) == 560, "layout");
static_assert(offsetof(D3DDDICB_PRESENT, OptimizeForComposition) == 568, "layout");
static_assert(sizeof(D3DDDICB_PRESENT) == 576, "layout");

// The older lock. It can be narrowed to a list of pages and can return a GPU address besides the
// CPU pointer.
typedef struct D3DDDICB_LOCK {
    D3DKMT_HANDLE hAllocation;
    UINT PrivateDriverData;
    UINT NumPages;
    const UINT* pPages;
    VOID* pData;  // out: the CPU address
    // The masks of the two bits are 0x80 and 0x100.
    UINT Flags;   // bit 7 and bit 8 are read by the tracker
    D3DGPU_VIRTUAL_ADDRESS GpuVirtualAddress;
} D3DDDICB_LOCK;
static_assert(offsetof(D3DDDICB_LOCK, pData) == 24, "layout");
static_assert(offsetof(D3DDDICB_LOCK, Flags) == 32, "layout");
static_assert(sizeof(D3DDDICB_LOCK) == 48, "layout");

// The newer lock covers the whole allocation, with no page list, and its flags have a set of their
// own, so bits tested in the older record must not be tested here.
typedef struct D3DDDICB_LOCK2 {
    D3DKMT_HANDLE hAllocation;
    UINT Flags;
    VOID* pData;  // out
} D3DDDICB_LOCK2;
static_assert(sizeof(D3DDDICB_LOCK2) == 16, "layout");

// Unlocks a batch, unlike the second form, which carries exactly one handle by value. Code that
// follows locks has to walk the array here.
typedef struct D3DDDICB_UNLOCK {
    UINT NumAllocations;
    const D3DKMT_HANDLE* phAllocations;
} D3DDDICB_UNLOCK;
static_assert(sizeof(D3DDDICB_UNLOCK) == 16, "layout");

typedef struct D3DDDICB_UNLOCK2 {
    D3DKMT_HANDLE hAllocation;
} D3DDDICB_UNLOCK2;

// Works on a whole resource or on a list of allocations. With a list, entry i of pPriorities
// belongs to entry i of HandleList.
typedef struct D3DDDICB_SETPRIORITY {
    HANDLE hResource;
    UINT NumAllocations;
    const D3DKMT_HANDLE* HandleList;
    const UINT* pPriorities;
} D3DDDICB_SETPRIORITY;
static_assert(sizeof(D3DDDICB_SETPRIORITY) == 32, "layout");

// Asks for allocations to be brought into GPU memory. The call may return before that is done, so
// the GPU must not use them until the paging fence reaches the returned value.
typedef struct D3DDDI_MAKERESIDENT {
    D3DKMT_HANDLE hPagingQueue;
    // The answer overwrites the request, so save the number first. If 10 were asked for and 7 come
    // back, three are still not resident, and the caller can only tell by its own copy.
    UINT NumAllocations;  // in; out: how many were made resident
    const D3DKMT_HANDLE* AllocationList;
    const UINT* PriorityList;
    UINT Flags;
    UINT64 PagingFenceValue;  // out
    // Says how many bytes to free before trying again when the request goes over the memory
    // budget.
    UINT64 NumBytesToTrim;    // out
} D3DDDI_MAKERESIDENT;
static_assert(offsetof(D3DDDI_MAKERESIDENT, PagingFenceValue) == 32, "layout");
static_assert(sizeof(D3DDDI_MAKERESIDENT) == 48, "layout");

// The counterpart of making resident. It has neither paging queue nor fence value, so there is
// nothing to wait for through this record.
typedef struct D3DDDICB_EVICT {
    UINT Flags;
    UINT NumAllocations;
    const D3DKMT_HANDLE* AllocationList;
    UINT64 NumBytesToTrim;  // out
} D3DDDICB_EVICT;
static_assert(sizeof(D3DDDICB_EVICT) == 24, "layout");

// Creates the queue whose handle the residency, address and reclaim records above and below take.
// Queue, sync object and mapped fence come back together.
typedef struct D3DDDI_CREATEPAGINGQUEUE {
    UINT Priority;
    D3DKMT_HANDLE hPagingQueue;  // out
    D3DKMT_HANDLE hSyncObject;   // out
    // The address where the CPU can read the progress of the queue's fence. An operation that
    // returned value 12 is still pending while 11 is read here and is finished from 12 on.
    VOID* FenceValueCPUVirtualAddress;  // out
    UINT PhysicalAdapterIndex;
} D3DDDI_CREATEPAGINGQUEUE;
static_assert(offsetof(D3DDDI_CREATEPAGINGQUEUE, PhysicalAdapterIndex) == 24, "layout");
static_assert(sizeof(D3DDDI_CREATEPAGINGQUEUE) == 32, "layout");

// Carries the queue handle alone; operations that still name the queue must be done with it first.
typedef struct D3DDDI_DESTROYPAGINGQUEUE {
    D3DKMT_HANDLE hPagingQueue;
} D3DDDI_DESTROYPAGINGQUEUE;

// Sets aside an address range that later mappings can fill. An address of 0 in BaseAddress leaves
// the choice to the system, within the minimum and maximum.
typedef struct D3DDDI_RESERVEGPUVIRTUALADDRESS {
    D3DKMT_HANDLE hPagingQueue;
    D3DGPU_VIRTUAL_ADDRESS BaseAddress;
    D3DGPU_VIRTUAL_ADDRESS MinimumAddress;
    D3DGPU_VIRTUAL_ADDRESS MaximumAddress;
    // In bytes, while the mapping record below counts 4 KB pages: a 64 KB range is 0x10000 here
    // and 16 pages there.
    UINT64 Size;
    UINT ReservationType;
    UINT64 DriverProtection;
    D3DGPU_VIRTUAL_ADDRESS VirtualAddress;  // out
    UINT64 PagingFenceValue;                // out
} D3DDDI_RESERVEGPUVIRTUALADDRESS;
static_assert(offsetof(D3DDDI_RESERVEGPUVIRTUALADDRESS, VirtualAddress) == 56, "layout");
static_assert(sizeof(D3DDDI_RESERVEGPUVIRTUALADDRESS) == 72, "layout");

// Binds part of an allocation to a GPU address range. The address is known at return, but accesses
// have to wait for the paging fence value.
typedef struct D3DDDI_MAPGPUVIRTUALADDRESS {
    D3DKMT_HANDLE hPagingQueue;
    D3DGPU_VIRTUAL_ADDRESS BaseAddress;
    D3DGPU_VIRTUAL_ADDRESS MinimumAddress;
    D3DGPU_VIRTUAL_ADDRESS MaximumAddress;
    D3DKMT_HANDLE hAllocation;
    // Offset into the allocation in 4 KB pages, so 3 means byte 12288.
    UINT64 OffsetInPages;
    UINT64 SizeInPages;
    UINT64 Protection;
    UINT64 DriverProtection;
    // The two reserved fields take bytes 72 to 87, padding included. They must stay to keep the
    // outputs at 88 and 96.
    UINT Reserved0;
    UINT64 Reserved1;
    D3DGPU_VIRTUAL_ADDRESS VirtualAddress;  // out
    UINT64 PagingFenceValue;                // out
} D3DDDI_MAPGPUVIRTUALADDRESS;
static_assert(offsetof(D3DDDI_MAPGPUVIRTUALADDRESS, hAllocation) == 32, "layout");
static_assert(offsetof(D3DDDI_MAPGPUVIRTUALADDRESS, VirtualAddress) == 88, "layout");
static_assert(sizeof(D3DDDI_MAPGPUVIRTUALADDRESS) == 104, "layout");

// Inputs and output are mixed: the fence value is written in the middle, and SetBits after it is
// an input again.
typedef struct D3DDDI_UPDATEALLOCPROPERTY {
    D3DKMT_HANDLE hPagingQueue;
    D3DKMT_HANDLE hAllocation;
    UINT SupportedSegmentSet;
    UINT PreferredSegment;
    UINT Flags;
    UINT64 PagingFenceValue;  // out
    // Selects which of the properties above are applied, so a property whose bit is clear keeps
    // its value whatever its field holds.
    UINT SetBits;
} D3DDDI_UPDATEALLOCPROPERTY;
static_assert(offsetof(D3DDDI_UPDATEALLOCPROPERTY, PagingFenceValue) == 24, "layout");
static_assert(sizeof(D3DDDI_UPDATEALLOCPROPERTY) == 40, "layout");

// A context whose command buffers come from the runtime. The first buffer and the two lists are
// returned here, and each render call then returns the next set.
typedef struct D3DDDICB_CREATECONTEXT {
    UINT NodeOrdinal;
    UINT EngineAffinity;  // the lowest set bit names the node
    UINT Flags;
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
    // The callback writes the new context here. A layer that hands out its own context object
    // replaces this value after the call and must map it back in each record that carries a
    // context.
    HANDLE hContext;  // out
    VOID* pCommandBuffer;  // out
    // The size of the command buffer is in bytes, while the two list sizes further down count
    // entries.
    UINT CommandBufferSize;
    VOID* pAllocationList;
    UINT AllocationListSize;
    VOID* pPatchLocationList;
    UINT PatchLocationListSize;
    UINT64 CommandBuffer;
} D3DDDICB_CREATECONTEXT;
static_assert(offsetof(D3DDDICB_CREATECONTEXT, hContext) == 32, "layout");
static_assert(offsetof(D3DDDICB_CREATECONTEXT, PatchLocationListSize) == 80, "layout");
static_assert(sizeof(D3DDDICB_CREATECONTEXT) == 96, "layout");

// The context of the second callback forms: no command buffers of the runtime's.
typedef struct D3DDDICB_CREATECONTEXTVIRTUAL {
    // These first fields have the same offsets as in the older context record, and so does
    // hContext at 32, because ClientHint occupies what is padding there. The records differ from
    // byte 40 on, so the buffer fields must not be read from this one.
    UINT NodeOrdinal;
    UINT EngineAffinity;
    UINT Flags;
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
    UINT ClientHint;
    HANDLE hContext;  // out
} D3DDDICB_CREATECONTEXTVIRTUAL;
static_assert(offsetof(D3DDDICB_CREATECONTEXTVIRTUAL, hContext) == 32, "layout");

// Ends a context. A layer with its own context objects needs the real handle from its object
// before releasing that object.
typedef struct D3DDDICB_DESTROYCONTEXT {
    HANDLE hContext;
} D3DDDICB_DESTROYCONTEXT;

// An operation of UpdateGpuVirtualAddressCb: 64 bytes, its type in the first word and an
// allocation handle in the seventh.
typedef struct D3DDDI_UPDATEGPUVIRTUALADDRESS_OPERATION {
    // Has to be checked before the allocation word is read: for other operation types that word
    // does not hold an allocation handle.
    UINT OperationType;  // 0 map, 3 copy-map: carry an allocation
    UINT Words[15];
} D3DDDI_UPDATEGPUVIRTUALADDRESS_OPERATION;
static_assert(sizeof(D3DDDI_UPDATEGPUVIRTUALADDRESS_OPERATION) == 64, "layout");
// Counted from OperationType as word 0, so the handle lies at byte 24, which is Words[5] and not
// Words[6].
constexpr UINT D3DDDI_UPDATEGPUVA_ALLOCATION_WORD = 6;

// Queues a batch of page table changes. The operations sit in an array of the caller,
// NumOperations entries of 64 bytes each, so rewriting a handle in place changes the caller's
// data.
typedef struct D3DDDI_UPDATEGPUVIRTUALADDRESS {
    HANDLE hContext;
    D3DKMT_HANDLE hFenceObject;
    UINT NumOperations;
    D3DDDI_UPDATEGPUVIRTUALADDRESS_OPERATION* Operations;
    UINT Reserved0;
    UINT64 Reserved1;
    // Belongs to hFenceObject, placing the batch in order with other work that uses the same
    // fence.
    UINT64 FenceValue;
    UINT Flags;
} D3DDDI_UPDATEGPUVIRTUALADDRESS;
static_assert(offsetof(D3DDDI_UPDATEGPUVIRTUALADDRESS, Operations) == 16, "layout");

// Fixes the size of the inline array in the submission record: 16 handles of 4 bytes run from 544
// to 608. Changing it breaks the size pinned there.
constexpr UINT D3DDDI_MAX_WRITTEN_PRIMARIES = 16;
// Submits commands by GPU address, so nothing is handed back and no new buffer is returned, unlike
// a render. The driver keeps managing its own command memory.
typedef struct D3DDDICB_SUBMITCOMMAND {
    D3DGPU_VIRTUAL_ADDRESS Commands;
    UINT CommandLength;
    // There is no separate hContext in this record, so the submitting context is found only in the
    // array, and the count includes it.
    UINT BroadcastContextCount;
    HANDLE BroadcastContext[D3DDDI_MAX_BROADCAST_CONTEXT];
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
    // At most 16, the length of the inline array. Entries beyond this number are not valid
    // handles.
    UINT NumPrimaries;
    D3DKMT_HANDLE WrittenPrimaries[D3DDDI_MAX_WRITTEN_PRIMARIES];
    UINT NumHistoryBuffers;
    const D3DKMT_HANDLE* HistoryBufferArray;
} D3DDDICB_SUBMITCOMMAND;
static_assert(offsetof(D3DDDICB_SUBMITCOMMAND, BroadcastContext) == 16, "layout");
static_assert(offsetof(D3DDDICB_SUBMITCOMMAND, pPrivateDriverData) == 528, "layout");
static_assert(offsetof(D3DDDICB_SUBMITCOMMAND, WrittenPrimaries) == 544, "layout");
static_assert(sizeof(D3DDDICB_SUBMITCOMMAND) == 624, "layout");

// Frees a whole resource or a list of allocations. Anything that keeps records per allocation has
// to handle both cases, since a resource can stand for several allocations.
typedef struct D3DDDICB_DEALLOCATE2 {
    HANDLE hResource;
    UINT NumAllocations;
    const D3DKMT_HANDLE* HandleList;
    UINT Flags;
} D3DDDICB_DEALLOCATE2;
static_assert(sizeof(D3DDDICB_DEALLOCATE2) == 32, "layout");

// The first offer form, without flags. Offered memory may lose its contents until it is reclaimed.
typedef struct D3DDDICB_OFFERALLOCATIONS {
    const HANDLE* pResources;  // or
    const D3DKMT_HANDLE* HandleList;
    UINT NumAllocations;
    UINT Priority;
} D3DDDICB_OFFERALLOCATIONS;
static_assert(sizeof(D3DDDICB_OFFERALLOCATIONS) == 24, "layout");

// The oldest reclaim form: no paging queue and no fence value, so there is nothing to wait for
// through the record.
typedef struct D3DDDICB_RECLAIMALLOCATIONS {
    const HANDLE* pResources;  // or
    const D3DKMT_HANDLE* HandleList;
    BOOL* pDiscarded;  // out, per entry
    UINT NumAllocations;
} D3DDDICB_RECLAIMALLOCATIONS;
static_assert(sizeof(D3DDDICB_RECLAIMALLOCATIONS) == 32, "layout");

typedef struct D3DDDICB_QUERYRESIDENCY {
    HANDLE hResource;
    UINT NumAllocations;
    const D3DKMT_HANDLE* HandleList;
    // Entry i answers for entry i of HandleList, so the caller's array needs room for
    // NumAllocations values.
    UINT* pResidencyStatus;  // out, per allocation
} D3DDDICB_QUERYRESIDENCY;
static_assert(sizeof(D3DDDICB_QUERYRESIDENCY) == 32, "layout");

// The synchronisation objects a context signals and waits for.
typedef struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT {
    // The context whose further work is held back; the CPU does not block on this call.
    HANDLE hContext;
    UINT ObjectCount;
    const D3DKMT_HANDLE* ObjectHandleArray;
} D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT;
static_assert(sizeof(D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT) == 24, "layout");

// The handles are stored inline, unlike the wait record above, which points at them. A copy of
// this record is therefore complete in itself.
typedef struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT {
    HANDLE hContext;
    UINT ObjectCount;
    D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_SIGNALED];
} D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT;
static_assert(sizeof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT) == 144, "layout");

// Adds a fence value to the wait, so that a waiter can name the point it needs instead of only the
// object.
typedef struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2 {
    HANDLE hContext;
    UINT ObjectCount;
    D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_WAITED_ON];
    // One 64-byte space seen in two ways. Copy it through Reserved when passing the record on, so
    // that all of it is preserved.
    union {
        UINT64 FenceValue;
        UINT64 Reserved[8];
    };
} D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2;
static_assert(offsetof(D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2, FenceValue) == 144, "layout");
static_assert(sizeof(D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2) == 208, "layout");

// Signals from one context or several at once. The contexts to translate are hContext and the
// first BroadcastContextCount entries of the array.
typedef struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2 {
    HANDLE hContext;
    UINT ObjectCount;
    D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_SIGNALED];
    D3DDDICB_SIGNALFLAGS Flags;
    UINT BroadcastContextCount;
    HANDLE BroadcastContext[D3DDDI_MAX_BROADCAST_CONTEXT];
    // Flags decides whether the space holds a fence value or an event handle. Reading the wrong
    // member yields a meaningless number, so look at Flags first.
    union {
        UINT64 FenceValue;
        HANDLE CpuEventHandle;
        UINT64 Reserved[8];
    };
} D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2;
// Places the flags right behind the handle array, which fixes its length: (140 - 12) / 4 gives 32
// objects.
static_assert(offsetof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2, Flags) == 140, "layout");
static_assert(offsetof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2, BroadcastContext) == 152, "layout");
static_assert(sizeof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2) == 728, "layout");

// Entries 33, 34 and 47 of the callbacks name contexts: a single one, or a counted array.
typedef struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMGPU {
    HANDLE hContext;
    UINT ObjectCount;
    const D3DKMT_HANDLE* ObjectHandleArray;
    // Runs parallel to ObjectHandleArray: entry i is the value awaited on object i.
    const UINT64* MonitoredFenceValueArray;
} D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMGPU;
// Has the fields of the wait record above under another type name, so the two cannot be exchanged
// by accident. Here the values are those the objects will be set to.
typedef struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU {
    HANDLE hContext;
    UINT ObjectCount;
    const D3DKMT_HANDLE* ObjectHandleArray;
    const UINT64* MonitoredFenceValueArray;
} D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU;
// Has no hContext at all; the contexts are found only behind the array pointer.
typedef struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2 {
    UINT ObjectCount;
    const D3DKMT_HANDLE* ObjectHandleArray;
    UINT BroadcastContextCount;
    // Points at const handles of the caller, so a layer that has to replace contexts must build an
    // array of its own, pass that instead and keep it alive for the call. The records with inline
    // arrays can be changed in a copy.
    const HANDLE* BroadcastContextArray;
    UINT64 FenceValue;
} D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2;
static_assert(offsetof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2, BroadcastContextArray) == 24, "layout");

// ---------------------------------------------------------------------------------------
// Device functions
// ---------------------------------------------------------------------------------------
// A surface of a resource.
typedef struct D3DDDI_SURFACEINFO {
    // Each surface has its own extent, since the levels of a mip chain differ in size.
    UINT Width;
    UINT Height;
    UINT Depth;
    // Initial or system memory contents. Rows are SysMemPitch bytes apart and slices
    // SysMemSlicePitch: with a pitch of 1024, row 3 starts at byte 3072.
    const VOID* pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
} D3DDDI_SURFACEINFO;
static_assert(sizeof(D3DDDI_SURFACEINFO) == 32, "layout");

// Describes a resource as a list of surfaces. The record stays with the caller, while the driver's
// result is the handle it writes back.
typedef struct D3DDDIARG_CREATERESOURCE {
    UINT Format;
    UINT Pool;
    UINT MultisampleType;
    UINT MultisampleQuality;
    // An array of SurfCount entries. Its extents are per surface, so no width or height appears in
    // this record itself.
    const D3DDDI_SURFACEINFO* pSurfList;
    UINT SurfCount;
    UINT MipLevels;
    UINT Fvf;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    UINT RefreshRateNumerator;
    UINT RefreshRateDenominator;
    // The driver has to save the runtime's handle before writing its own, because it needs the
    // former in callbacks about this resource. A layer in between faces the same overwrite.
    HANDLE hResource;  // in: the runtime's handle; out: the driver's
    UINT Flags;
    UINT Rotation;
} D3DDDIARG_CREATERESOURCE;
static_assert(offsetof(D3DDDIARG_CREATERESOURCE, pSurfList) == 16, "layout");
static_assert(offsetof(D3DDDIARG_CREATERESOURCE, hResource) == 48, "layout");
static_assert(sizeof(D3DDDIARG_CREATERESOURCE) == 64, "layout");

// CreateResource2: the CreateResource record with a second flag word.
typedef struct D3DDDIARG_CREATERESOURCE2 {
    // The fields up to Rotation repeat the first record at the same offsets, so code that reads
    // only those can treat both alike. Nothing enforces this beyond the pinned offsets, so a
    // change in one has to be made in the other.
    UINT Format;
    UINT Pool;
    UINT MultisampleType;
    UINT MultisampleQuality;
    const D3DDDI_SURFACEINFO* pSurfList;
    UINT SurfCount;
    UINT MipLevels;
    UINT Fvf;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    UINT RefreshRateNumerator;
    UINT RefreshRateDenominator;
    HANDLE hResource;  // in: the runtime's handle; out: the driver's
    // As masks these are 0x800 for a shared resource and 0x8000 for a primary.
    UINT Flags;        // bit 11 SharedResource, bit 15 Primary
    UINT Rotation;
    // The mask is 0x8. This field starts at byte 64, just past the end of the first record, so it
    // must never be read through a pointer to that one.
    UINT Flags2;       // bit 3 IsDisplayable
} D3DDDIARG_CREATERESOURCE2;
static_assert(offsetof(D3DDDIARG_CREATERESOURCE2, hResource) == 48, "layout");
static_assert(offsetof(D3DDDIARG_CREATERESOURCE2, Flags2) == 64, "layout");

// Describes one allocation of a resource that exists already: its kernel handle and the private
// data stored with it, from which the driver rebuilds its own view.
typedef struct D3DDDI_OPENALLOCATIONINFO {
    D3DKMT_HANDLE hKMAllocation;
    const VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
} D3DDDI_OPENALLOCATIONINFO;

// Opens a shared resource instead of creating one. No surface list is given, so format and extents
// have to come from the private data of the resource and its allocations.
typedef struct D3DDDIARG_OPENRESOURCE {
    UINT NumAllocations;
    D3DDDI_OPENALLOCATIONINFO* pOpenAllocationInfo;
    D3DKMT_HANDLE hKMResource;
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
    HANDLE hResource;  // in: the runtime's handle; out: the driver's
    UINT Rotation;
    UINT Flags;
} D3DDDIARG_OPENRESOURCE;
static_assert(offsetof(D3DDDIARG_OPENRESOURCE, hKMResource) == 16, "layout");
static_assert(offsetof(D3DDDIARG_OPENRESOURCE, hResource) == 40, "layout");

// The runtime's request to the driver. The driver turns it into the kernel callback record, whose
// handle differs from the one returned here.
typedef struct D3DDDIARG_CREATEOVERLAY {
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    HANDLE hResource;
    UINT SubResourceIndex;
    D3DDDI_RECT DstRect;
    D3DDDI_RECT SrcRect;
    UINT Flags;
    // The driver's own overlay handle, pointer-sized, as opposed to the 4-byte kernel overlay
    // handle of the callbacks.
    HANDLE hOverlay;  // out
} D3DDDIARG_CREATEOVERLAY;

// The argument records of the device functions, laid out where they are used.
struct D3DDDIARG_RENDERSTATE;
// Declarations suffice for the prototypes that follow, since these take pointers only. Records
// that are defined further down use the same tag, so they complete these types instead of adding
// new ones; a misspelt tag would silently create a separate type.
struct D3DDDIARG_WINFO;
struct D3DDDIARG_VALIDATETEXTURESTAGESTATE;
struct D3DDDIARG_TEXTURESTAGESTATE;
struct D3DDDIARG_SETPIXELSHADERCONST;
struct D3DDDIARG_SETSTREAMSOURCEUM;
struct D3DDDIARG_SETINDICES;
struct D3DDDIARG_DRAWPRIMITIVE;
struct D3DDDIARG_DRAWINDEXEDPRIMITIVE;
struct D3DDDIARG_DRAWRECTPATCH;
struct D3DDDIRECTPATCH_INFO;
struct D3DDDIARG_DRAWTRIPATCH;
struct D3DDDITRIPATCH_INFO;
struct D3DDDIARG_DRAWPRIMITIVE2;
struct D3DDDIARG_DRAWINDEXEDPRIMITIVE2;
struct D3DDDIARG_VOLUMEBLT;
struct D3DDDIARG_BUFFERBLT;
struct D3DDDIARG_TEXBLT;
struct D3DDDIARG_STATESET;
struct D3DDDIARG_SETPRIORITY;
struct D3DDDIARG_CLEAR;
struct D3DDDIARG_UPDATEPALETTE;
struct D3DDDI_PALETTEENTRY;
struct D3DDDIARG_SETPALETTE;
struct D3DDDIARG_SETVERTEXSHADERCONST;
struct D3DDDIARG_MULTIPLYTRANSFORM;
struct D3DDDIARG_SETTRANSFORM;
struct D3DDDIARG_VIEWPORTINFO;
struct D3DDDIARG_ZRANGE;
struct D3DDDIARG_SETMATERIAL;
struct D3DDDIARG_SETLIGHT;
struct D3DDDI_LIGHT;
struct D3DDDIARG_CREATELIGHT;
struct D3DDDIARG_DESTROYLIGHT;
struct D3DDDIARG_SETCLIPPLANE;
struct D3DDDIARG_LOCK;
struct D3DDDIARG_UNLOCK;
struct D3DDDIARG_SETDISPLAYMODE;
struct D3DDDIARG_PRESENT;
struct D3DDDIARG_CREATEVERTEXSHADERFUNC;
struct D3DDDIARG_CREATEVERTEXSHADERDECL;
struct D3DDDIVERTEXELEMENT;
struct D3DDDIARG_SETVERTEXSHADERCONSTI;
struct D3DDDIARG_SETVERTEXSHADERCONSTB;
struct D3DDDIARG_SETSTREAMSOURCE;
struct D3DDDIARG_SETSTREAMSOURCEFREQ;
struct D3DDDIARG_SETCONVOLUTIONKERNELMONO;
struct D3DDDIARG_COMPOSERECTS;
struct D3DDDIARG_BLT;
struct D3DDDIARG_COLORFILL;
struct D3DDDIARG_DEPTHFILL;
struct D3DDDIARG_CREATEQUERY;
struct D3DDDIARG_ISSUEQUERY;
struct D3DDDIARG_GETQUERYDATA;
struct D3DDDIARG_SETRENDERTARGET;
struct D3DDDIARG_SETDEPTHSTENCIL;
struct D3DDDIARG_GENERATEMIPSUBLEVELS;
struct D3DDDIARG_SETPIXELSHADERCONSTI;
struct D3DDDIARG_SETPIXELSHADERCONSTB;
struct D3DDDIARG_CREATEPIXELSHADER;
struct D3DDDIARG_CREATEDECODEDEVICE;
struct D3DDDIARG_SETDECODERENDERTARGET;
struct D3DDDIARG_DECODEBEGINFRAME;
struct D3DDDIARG_DECODEENDFRAME;
struct D3DDDIARG_DECODEEXECUTE;
struct D3DDDIARG_DECODEEXTENSIONEXECUTE;
struct D3DDDIARG_CREATEVIDEOPROCESSDEVICE;
struct D3DDDIARG_VIDEOPROCESSENDFRAME;
struct D3DDDIARG_SETVIDEOPROCESSRENDERTARGET;
struct D3DDDIARG_VIDEOPROCESSBLT;
struct D3DDDIARG_CREATEEXTENSIONDEVICE;
struct D3DDDIARG_EXTENSIONEXECUTE;
struct D3DDDIARG_UPDATEOVERLAY;
struct D3DDDIARG_FLIPOVERLAY;
struct D3DDDIARG_GETOVERLAYCOLORCONTROLS;
struct D3DDDIARG_SETOVERLAYCOLORCONTROLS;
struct D3DDDIARG_DESTROYOVERLAY;
struct D3DDDIARG_QUERYRESOURCERESIDENCY;
struct D3DDDIARG_GETCAPTUREALLOCATIONHANDLE;
struct D3DDDIARG_CAPTURETOSYSMEM;
struct D3DDDIARG_LOCKASYNC;
struct D3DDDIARG_UNLOCKASYNC;
struct D3DDDIARG_RENAME;
struct D3DDDIARG_DXVAHD_CREATEVIDEOPROCESSOR;
struct D3DDDIARG_DXVAHD_SETVIDEOPROCESSBLTSTATE;
struct D3DDDIARG_DXVAHD_GETVIDEOPROCESSBLTSTATEPRIVATE;
struct D3DDDIARG_DXVAHD_SETVIDEOPROCESSSTREAMSTATE;
struct D3DDDIARG_DXVAHD_GETVIDEOPROCESSSTREAMSTATEPRIVATE;
struct D3DDDIARG_DXVAHD_VIDEOPROCESSBLTHD;
struct D3DDDIARG_CREATEAUTHENTICATEDCHANNEL;
struct D3DDDIARG_AUTHENTICATEDCHANNELKEYEXCHANGE;
struct D3DDDIARG_QUERYAUTHENTICATEDCHANNEL;
struct D3DDDIARG_CONFIGUREAUTHENTICATEDCHANNEL;
struct D3DDDIARG_DESTROYAUTHENTICATEDCHANNEL;
struct D3DDDIARG_CREATECRYPTOSESSION;
struct D3DDDIARG_CRYPTOSESSIONKEYEXCHANGE;
struct D3DDDIARG_DESTROYCRYPTOSESSION;
struct D3DDDIARG_ENCRYPTIONBLT;
struct D3DDDIARG_GETPITCH;
struct D3DDDIARG_STARTSESSIONKEYREFRESH;
struct D3DDDIARG_FINISHSESSIONKEYREFRESH;
struct D3DDDIARG_GETENCRYPTIONBLTKEY;
struct D3DDDIARG_DECRYPTIONBLT;
struct D3DDDIARG_RESOLVESHAREDRESOURCE;
struct D3DDDIARG_VOLUMEBLT1;
struct D3DDDIARG_BUFFERBLT1;
struct D3DDDIARG_TEXBLT1;
struct D3DDDIARG_DISCARD;
struct D3DDDIARG_OFFERRESOURCES;
struct D3DDDIARG_RECLAIMRESOURCES;
struct D3DDDIARG_CHECKDIRECTFLIPSUPPORT;
struct D3DDDIARG_CHECKMULTIPLANEOVERLAYSUPPORT;
struct D3DDDIARG_PRESENTMULTIPLANEOVERLAY;
struct D3DDDIARG_COUNTER_INFO;
struct D3DDDIARG_UPDATESUBRESOURCEUP;
struct D3DDDIARG_PRESENT1;
struct D3DDDIARG_CHECKPRESENTDURATIONSUPPORT;
struct D3DDDIARG_TRIMRESIDENCYSET;
struct D3DDDIARG_SYNCTOKEN;

// An entry of the table without a prototype (the reserved entry 131).
typedef HRESULT(APIENTRY* PFND3DDDI_DEVICEFUNC)(HANDLE hDevice, const void* pArgs);
// The device functions: the first argument is the driver's device handle.
typedef HRESULT(APIENTRY* PFND3DDDI_SETRENDERSTATE)(HANDLE hDevice, const D3DDDIARG_RENDERSTATE*);
typedef HRESULT(APIENTRY* PFND3DDDI_UPDATEWINFO)(HANDLE hDevice, const D3DDDIARG_WINFO*);
typedef HRESULT(APIENTRY* PFND3DDDI_VALIDATEDEVICE)(HANDLE hDevice, D3DDDIARG_VALIDATETEXTURESTAGESTATE*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETTEXTURESTAGESTATE)(HANDLE hDevice, const D3DDDIARG_TEXTURESTAGESTATE*);
// The UINT is the texture stage and the HANDLE the driver's resource handle, so no record is
// needed.
typedef HRESULT(APIENTRY* PFND3DDDI_SETTEXTURE)(HANDLE hDevice, UINT, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_SETPIXELSHADER)(HANDLE hDevice, HANDLE);
// The record gives the register range and the floats come separately. Register 4 with Count 2
// means 8 floats, for c4 and c5.
typedef HRESULT(APIENTRY* PFND3DDDI_SETPIXELSHADERCONST)(HANDLE hDevice, const D3DDDIARG_SETPIXELSHADERCONST*, const FLOAT*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETSTREAMSOURCEUM)(HANDLE hDevice, const D3DDDIARG_SETSTREAMSOURCEUM*, const VOID*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETINDICES)(HANDLE hDevice, const D3DDDIARG_SETINDICES*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETINDICESUM)(HANDLE hDevice, UINT, const VOID*);
typedef HRESULT(APIENTRY* PFND3DDDI_DRAWPRIMITIVE)(HANDLE hDevice, const D3DDDIARG_DRAWPRIMITIVE*, const UINT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DRAWINDEXEDPRIMITIVE)(HANDLE hDevice, const D3DDDIARG_DRAWINDEXEDPRIMITIVE*);
typedef HRESULT(APIENTRY* PFND3DDDI_DRAWRECTPATCH)(HANDLE hDevice, const D3DDDIARG_DRAWRECTPATCH*, const D3DDDIRECTPATCH_INFO*, const FLOAT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DRAWTRIPATCH)(HANDLE hDevice, const D3DDDIARG_DRAWTRIPATCH*, const D3DDDITRIPATCH_INFO*, const FLOAT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DRAWPRIMITIVE2)(HANDLE hDevice, const D3DDDIARG_DRAWPRIMITIVE2*);
typedef HRESULT(APIENTRY* PFND3DDDI_DRAWINDEXEDPRIMITIVE2)(HANDLE hDevice, const D3DDDIARG_DRAWINDEXEDPRIMITIVE2*, UINT, const VOID*, const UINT*);
typedef HRESULT(APIENTRY* PFND3DDDI_VOLBLT)(HANDLE hDevice, const D3DDDIARG_VOLUMEBLT*);
typedef HRESULT(APIENTRY* PFND3DDDI_BUFBLT)(HANDLE hDevice, const D3DDDIARG_BUFFERBLT*);
typedef HRESULT(APIENTRY* PFND3DDDI_TEXBLT)(HANDLE hDevice, const D3DDDIARG_TEXBLT*);
typedef HRESULT(APIENTRY* PFND3DDDI_STATESET)(HANDLE hDevice, D3DDDIARG_STATESET*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETPRIORITY)(HANDLE hDevice, const D3DDDIARG_SETPRIORITY*);
typedef HRESULT(APIENTRY* PFND3DDDI_CLEAR)(HANDLE hDevice, const D3DDDIARG_CLEAR*, UINT, const D3DDDI_RECT*);
typedef HRESULT(APIENTRY* PFND3DDDI_UPDATEPALETTE)(HANDLE hDevice, const D3DDDIARG_UPDATEPALETTE*, const D3DDDI_PALETTEENTRY*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETPALETTE)(HANDLE hDevice, const D3DDDIARG_SETPALETTE*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVERTEXSHADERCONST)(HANDLE hDevice, const D3DDDIARG_SETVERTEXSHADERCONST*, const VOID*);
typedef HRESULT(APIENTRY* PFND3DDDI_MULTIPLYTRANSFORM)(HANDLE hDevice, const D3DDDIARG_MULTIPLYTRANSFORM*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETTRANSFORM)(HANDLE hDevice, const D3DDDIARG_SETTRANSFORM*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVIEWPORT)(HANDLE hDevice, const D3DDDIARG_VIEWPORTINFO*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETZRANGE)(HANDLE hDevice, const D3DDDIARG_ZRANGE*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETMATERIAL)(HANDLE hDevice, const D3DDDIARG_SETMATERIAL*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETLIGHT)(HANDLE hDevice, const D3DDDIARG_SETLIGHT*, const D3DDDI_LIGHT*);
// Takes a const record, unlike the other create functions here, so the driver returns no handle
// through it. A light is known by a number the runtime chooses.
typedef HRESULT(APIENTRY* PFND3DDDI_CREATELIGHT)(HANDLE hDevice, const D3DDDIARG_CREATELIGHT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYLIGHT)(HANDLE hDevice, const D3DDDIARG_DESTROYLIGHT*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETCLIPPLANE)(HANDLE hDevice, const D3DDDIARG_SETCLIPPLANE*);
typedef HRESULT(APIENTRY* PFND3DDDI_GETINFO)(HANDLE hDevice, UINT, VOID*, UINT);
typedef HRESULT(APIENTRY* PFND3DDDI_LOCK)(HANDLE hDevice, D3DDDIARG_LOCK*);
typedef HRESULT(APIENTRY* PFND3DDDI_UNLOCK)(HANDLE hDevice, const D3DDDIARG_UNLOCK*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATERESOURCE)(HANDLE hDevice, D3DDDIARG_CREATERESOURCE*);
// Takes the driver's handle, the one written back at creation. Many entries share this plain
// two-handle signature, so the compiler does not notice when two of them are swapped.
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYRESOURCE)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_SETDISPLAYMODE)(HANDLE hDevice, const D3DDDIARG_SETDISPLAYMODE*);
typedef HRESULT(APIENTRY* PFND3DDDI_PRESENT)(HANDLE hDevice, const D3DDDIARG_PRESENT*);
typedef HRESULT(APIENTRY* PFND3DDDI_FLUSH)(HANDLE hDevice);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEVERTEXSHADERFUNC)(HANDLE hDevice, D3DDDIARG_CREATEVERTEXSHADERFUNC*, const UINT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DELETEVERTEXSHADERFUNC)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVERTEXSHADERFUNC)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEVERTEXSHADERDECL)(HANDLE hDevice, D3DDDIARG_CREATEVERTEXSHADERDECL*, const D3DDDIVERTEXELEMENT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DELETEVERTEXSHADERDECL)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVERTEXSHADERDECL)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVERTEXSHADERCONSTI)(HANDLE hDevice, const D3DDDIARG_SETVERTEXSHADERCONSTI*, const INT*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVERTEXSHADERCONSTB)(HANDLE hDevice, const D3DDDIARG_SETVERTEXSHADERCONSTB*, const BOOL*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETSCISSORRECT)(HANDLE hDevice, const D3DDDI_RECT*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETSTREAMSOURCE)(HANDLE hDevice, const D3DDDIARG_SETSTREAMSOURCE*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETSTREAMSOURCEFREQ)(HANDLE hDevice, const D3DDDIARG_SETSTREAMSOURCEFREQ*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETCONVOLUTIONKERNELMONO)(HANDLE hDevice, const D3DDDIARG_SETCONVOLUTIONKERNELMONO*);
typedef HRESULT(APIENTRY* PFND3DDDI_COMPOSERECTS)(HANDLE hDevice, const D3DDDIARG_COMPOSERECTS*);
typedef HRESULT(APIENTRY* PFND3DDDI_BLT)(HANDLE hDevice, const D3DDDIARG_BLT*);
typedef HRESULT(APIENTRY* PFND3DDDI_COLORFILL)(HANDLE hDevice, const D3DDDIARG_COLORFILL*);
typedef HRESULT(APIENTRY* PFND3DDDI_DEPTHFILL)(HANDLE hDevice, const D3DDDIARG_DEPTHFILL*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEQUERY)(HANDLE hDevice, D3DDDIARG_CREATEQUERY*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYQUERY)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_ISSUEQUERY)(HANDLE hDevice, const D3DDDIARG_ISSUEQUERY*);
// The const record means that a result can only travel through memory it points to or through the
// HRESULT.
typedef HRESULT(APIENTRY* PFND3DDDI_GETQUERYDATA)(HANDLE hDevice, const D3DDDIARG_GETQUERYDATA*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETRENDERTARGET)(HANDLE hDevice, const D3DDDIARG_SETRENDERTARGET*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETDEPTHSTENCIL)(HANDLE hDevice, const D3DDDIARG_SETDEPTHSTENCIL*);
typedef HRESULT(APIENTRY* PFND3DDDI_GENERATEMIPSUBLEVELS)(HANDLE hDevice, const D3DDDIARG_GENERATEMIPSUBLEVELS*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETPIXELSHADERCONSTI)(HANDLE hDevice, const D3DDDIARG_SETPIXELSHADERCONSTI*, const INT*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETPIXELSHADERCONSTB)(HANDLE hDevice, const D3DDDIARG_SETPIXELSHADERCONSTB*, const BOOL*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEPIXELSHADER)(HANDLE hDevice, D3DDDIARG_CREATEPIXELSHADER*, const UINT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DELETEPIXELSHADER)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEDECODEDEVICE)(HANDLE hDevice, D3DDDIARG_CREATEDECODEDEVICE*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYDECODEDEVICE)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_SETDECODERENDERTARGET)(HANDLE hDevice, const D3DDDIARG_SETDECODERENDERTARGET*);
typedef HRESULT(APIENTRY* PFND3DDDI_DECODEBEGINFRAME)(HANDLE hDevice, D3DDDIARG_DECODEBEGINFRAME*);
typedef HRESULT(APIENTRY* PFND3DDDI_DECODEENDFRAME)(HANDLE hDevice, D3DDDIARG_DECODEENDFRAME*);
typedef HRESULT(APIENTRY* PFND3DDDI_DECODEEXECUTE)(HANDLE hDevice, const D3DDDIARG_DECODEEXECUTE*);
typedef HRESULT(APIENTRY* PFND3DDDI_DECODEEXTENSIONEXECUTE)(HANDLE hDevice, const D3DDDIARG_DECODEEXTENSIONEXECUTE*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEVIDEOPROCESSDEVICE)(HANDLE hDevice, D3DDDIARG_CREATEVIDEOPROCESSDEVICE*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYVIDEOPROCESSDEVICE)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_VIDEOPROCESSBEGINFRAME)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_VIDEOPROCESSENDFRAME)(HANDLE hDevice, D3DDDIARG_VIDEOPROCESSENDFRAME*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVIDEOPROCESSRENDERTARGET)(HANDLE hDevice, const D3DDDIARG_SETVIDEOPROCESSRENDERTARGET*);
typedef HRESULT(APIENTRY* PFND3DDDI_VIDEOPROCESSBLT)(HANDLE hDevice, const D3DDDIARG_VIDEOPROCESSBLT*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEEXTENSIONDEVICE)(HANDLE hDevice, D3DDDIARG_CREATEEXTENSIONDEVICE*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYEXTENSIONDEVICE)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_EXTENSIONEXECUTE)(HANDLE hDevice, const D3DDDIARG_EXTENSIONEXECUTE*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEOVERLAY)(HANDLE hDevice, D3DDDIARG_CREATEOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_UPDATEOVERLAY)(HANDLE hDevice, const D3DDDIARG_UPDATEOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_FLIPOVERLAY)(HANDLE hDevice, const D3DDDIARG_FLIPOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_GETOVERLAYCOLORCONTROLS)(HANDLE hDevice, D3DDDIARG_GETOVERLAYCOLORCONTROLS*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETOVERLAYCOLORCONTROLS)(HANDLE hDevice, const D3DDDIARG_SETOVERLAYCOLORCONTROLS*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYOVERLAY)(HANDLE hDevice, const D3DDDIARG_DESTROYOVERLAY*);
// The last call for a device. Its handle is invalid afterwards, while the adapter stays open.
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYDEVICE)(HANDLE hDevice);
typedef HRESULT(APIENTRY* PFND3DDDI_QUERYRESOURCERESIDENCY)(HANDLE hDevice, const D3DDDIARG_QUERYRESOURCERESIDENCY*);
typedef HRESULT(APIENTRY* PFND3DDDI_OPENRESOURCE)(HANDLE hDevice, D3DDDIARG_OPENRESOURCE*);
typedef HRESULT(APIENTRY* PFND3DDDI_GETCAPTUREALLOCATIONHANDLE)(HANDLE hDevice, D3DDDIARG_GETCAPTUREALLOCATIONHANDLE*);
typedef HRESULT(APIENTRY* PFND3DDDI_CAPTURETOSYSMEM)(HANDLE hDevice, const D3DDDIARG_CAPTURETOSYSMEM*);
typedef HRESULT(APIENTRY* PFND3DDDI_LOCKASYNC)(HANDLE hDevice, D3DDDIARG_LOCKASYNC*);
typedef HRESULT(APIENTRY* PFND3DDDI_UNLOCKASYNC)(HANDLE hDevice, const D3DDDIARG_UNLOCKASYNC*);
typedef HRESULT(APIENTRY* PFND3DDDI_RENAME)(HANDLE hDevice, const D3DDDIARG_RENAME*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEVIDEOPROCESSOR)(HANDLE hDevice, D3DDDIARG_DXVAHD_CREATEVIDEOPROCESSOR*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVIDEOPROCESSBLTSTATE)(HANDLE hDevice, const D3DDDIARG_DXVAHD_SETVIDEOPROCESSBLTSTATE*);
typedef HRESULT(APIENTRY* PFND3DDDI_GETVIDEOPROCESSBLTSTATEPRIVATE)(HANDLE hDevice, D3DDDIARG_DXVAHD_GETVIDEOPROCESSBLTSTATEPRIVATE*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETVIDEOPROCESSSTREAMSTATE)(HANDLE hDevice, const D3DDDIARG_DXVAHD_SETVIDEOPROCESSSTREAMSTATE*);
typedef HRESULT(APIENTRY* PFND3DDDI_GETVIDEOPROCESSSTREAMSTATEPRIVATE)(HANDLE hDevice, D3DDDIARG_DXVAHD_GETVIDEOPROCESSSTREAMSTATEPRIVATE*);
typedef HRESULT(APIENTRY* PFND3DDDI_VIDEOPROCESSBLTHD)(HANDLE hDevice, const D3DDDIARG_DXVAHD_VIDEOPROCESSBLTHD*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYVIDEOPROCESSOR)(HANDLE hDevice, HANDLE);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEAUTHENTICATEDCHANNEL)(HANDLE hDevice, D3DDDIARG_CREATEAUTHENTICATEDCHANNEL*);
typedef HRESULT(APIENTRY* PFND3DDDI_AUTHENTICATEDCHANNELKEYEXCHANGE)(HANDLE hDevice, D3DDDIARG_AUTHENTICATEDCHANNELKEYEXCHANGE*);
typedef HRESULT(APIENTRY* PFND3DDDI_QUERYAUTHENTICATEDCHANNEL)(HANDLE hDevice, const D3DDDIARG_QUERYAUTHENTICATEDCHANNEL*);
typedef HRESULT(APIENTRY* PFND3DDDI_CONFIGUREAUTHENTICATEDCHANNEL)(HANDLE hDevice, const D3DDDIARG_CONFIGUREAUTHENTICATEDCHANNEL*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYAUTHENTICATEDCHANNEL)(HANDLE hDevice, const D3DDDIARG_DESTROYAUTHENTICATEDCHANNEL*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATECRYPTOSESSION)(HANDLE hDevice, D3DDDIARG_CREATECRYPTOSESSION*);
typedef HRESULT(APIENTRY* PFND3DDDI_CRYPTOSESSIONKEYEXCHANGE)(HANDLE hDevice, D3DDDIARG_CRYPTOSESSIONKEYEXCHANGE*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYCRYPTOSESSION)(HANDLE hDevice, const D3DDDIARG_DESTROYCRYPTOSESSION*);
typedef HRESULT(APIENTRY* PFND3DDDI_ENCRYPTIONBLT)(HANDLE hDevice, const D3DDDIARG_ENCRYPTIONBLT*);
typedef HRESULT(APIENTRY* PFND3DDDI_GETPITCH)(HANDLE hDevice, D3DDDIARG_GETPITCH*);
typedef HRESULT(APIENTRY* PFND3DDDI_STARTSESSIONKEYREFRESH)(HANDLE hDevice, const D3DDDIARG_STARTSESSIONKEYREFRESH*);
typedef HRESULT(APIENTRY* PFND3DDDI_FINISHSESSIONKEYREFRESH)(HANDLE hDevice, const D3DDDIARG_FINISHSESSIONKEYREFRESH*);
typedef HRESULT(APIENTRY* PFND3DDDI_GETENCRYPTIONBLTKEY)(HANDLE hDevice, const D3DDDIARG_GETENCRYPTIONBLTKEY*);
typedef HRESULT(APIENTRY* PFND3DDDI_DECRYPTIONBLT)(HANDLE hDevice, const D3DDDIARG_DECRYPTIONBLT*);
typedef HRESULT(APIENTRY* PFND3DDDI_RESOLVESHAREDRESOURCE)(HANDLE hDevice, const D3DDDIARG_RESOLVESHAREDRESOURCE*);
typedef HRESULT(APIENTRY* PFND3DDDI_VOLBLT1)(HANDLE hDevice, const D3DDDIARG_VOLUMEBLT1*);
typedef HRESULT(APIENTRY* PFND3DDDI_BUFBLT1)(HANDLE hDevice, const D3DDDIARG_BUFFERBLT1*);
typedef HRESULT(APIENTRY* PFND3DDDI_TEXBLT1)(HANDLE hDevice, const D3DDDIARG_TEXBLT1*);
typedef HRESULT(APIENTRY* PFND3DDDI_DISCARD)(HANDLE hDevice, const D3DDDIARG_DISCARD*);
typedef HRESULT(APIENTRY* PFND3DDDI_OFFERRESOURCES)(HANDLE hDevice, const D3DDDIARG_OFFERRESOURCES*);
typedef HRESULT(APIENTRY* PFND3DDDI_RECLAIMRESOURCES)(HANDLE hDevice, const D3DDDIARG_RECLAIMRESOURCES*);
typedef HRESULT(APIENTRY* PFND3DDDI_CHECKDIRECTFLIPSUPPORT)(HANDLE hDevice, D3DDDIARG_CHECKDIRECTFLIPSUPPORT*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATERESOURCE2)(HANDLE hDevice, D3DDDIARG_CREATERESOURCE2*);
typedef HRESULT(APIENTRY* PFND3DDDI_CHECKMULTIPLANEOVERLAYSUPPORT)(HANDLE hDevice, D3DDDIARG_CHECKMULTIPLANEOVERLAYSUPPORT*);
typedef HRESULT(APIENTRY* PFND3DDDI_PRESENTMULTIPLANEOVERLAY)(HANDLE hDevice, const D3DDDIARG_PRESENTMULTIPLANEOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_FLUSH1)(HANDLE hDevice, UINT);
typedef HRESULT(APIENTRY* PFND3DDDI_CHECKCOUNTERINFO)(HANDLE hDevice, D3DDDIARG_COUNTER_INFO*);
// Each of the three text buffers is followed by a pointer to its length, in the manner of
// CheckCounter in Direct3D 11.
typedef HRESULT(APIENTRY* PFND3DDDI_CHECKCOUNTER)(HANDLE hDevice, UINT, UINT*, UINT*, CHAR*, UINT*, CHAR*, UINT*, CHAR*, UINT*);
typedef HRESULT(APIENTRY* PFND3DDDI_UPDATESUBRESOURCEUP)(HANDLE hDevice, const D3DDDIARG_UPDATESUBRESOURCEUP*);
typedef HRESULT(APIENTRY* PFND3DDDI_PRESENT1)(HANDLE hDevice, D3DDDIARG_PRESENT1*);
typedef HRESULT(APIENTRY* PFND3DDDI_CHECKPRESENTDURATIONSUPPORT)(HANDLE hDevice, D3DDDIARG_CHECKPRESENTDURATIONSUPPORT*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETMARKER)(HANDLE hDevice);
typedef HRESULT(APIENTRY* PFND3DDDI_SETMARKERMODE)(HANDLE hDevice, UINT, UINT);
typedef HRESULT(APIENTRY* PFND3DDDI_TRIMRESIDENCYSET)(HANDLE hDevice, const D3DDDIARG_TRIMRESIDENCYSET*);
typedef HRESULT(APIENTRY* PFND3DDDI_ACQUIRERESOURCE)(HANDLE hDevice, const D3DDDIARG_SYNCTOKEN*);
typedef HRESULT(APIENTRY* PFND3DDDI_RELEASERESOURCE)(HANDLE hDevice, const D3DDDIARG_SYNCTOKEN*);

// The 143 entries in the order of the runtime's table; later interface versions fill more of
// them, entry 131 is reserved.
typedef struct D3DDDI_DEVICEFUNCS {
    // Position is the whole contract: the runtime calls by offset, entry n lying at byte 8 * n, so
    // entry 37 is at 296. Inserting or removing a line would send every later call to the wrong
    // function.
    PFND3DDDI_SETRENDERSTATE pfnSetRenderState;  // 0
    PFND3DDDI_UPDATEWINFO pfnUpdateWInfo;
    PFND3DDDI_VALIDATEDEVICE pfnValidateDevice;
    PFND3DDDI_SETTEXTURESTAGESTATE pfnSetTextureStageState;
    PFND3DDDI_SETTEXTURE pfnSetTexture;
    PFND3DDDI_SETPIXELSHADER pfnSetPixelShader;
    PFND3DDDI_SETPIXELSHADERCONST pfnSetPixelShaderConst;
    PFND3DDDI_SETSTREAMSOURCEUM pfnSetStreamSourceUm;
    PFND3DDDI_SETINDICES pfnSetIndices;
    PFND3DDDI_SETINDICESUM pfnSetIndicesUm;
    PFND3DDDI_DRAWPRIMITIVE pfnDrawPrimitive;  // 10
    PFND3DDDI_DRAWINDEXEDPRIMITIVE pfnDrawIndexedPrimitive;
    PFND3DDDI_DRAWRECTPATCH pfnDrawRectPatch;
    PFND3DDDI_DRAWTRIPATCH pfnDrawTriPatch;
    PFND3DDDI_DRAWPRIMITIVE2 pfnDrawPrimitive2;
    PFND3DDDI_DRAWINDEXEDPRIMITIVE2 pfnDrawIndexedPrimitive2;
    PFND3DDDI_VOLBLT pfnVolBlt;
    PFND3DDDI_BUFBLT pfnBufBlt;
    PFND3DDDI_TEXBLT pfnTexBlt;
    PFND3DDDI_STATESET pfnStateSet;
    PFND3DDDI_SETPRIORITY pfnSetPriority;  // 20
    PFND3DDDI_CLEAR pfnClear;
    PFND3DDDI_UPDATEPALETTE pfnUpdatePalette;
    PFND3DDDI_SETPALETTE pfnSetPalette;
    PFND3DDDI_SETVERTEXSHADERCONST pfnSetVertexShaderConst;
    PFND3DDDI_MULTIPLYTRANSFORM pfnMultiplyTransform;
    PFND3DDDI_SETTRANSFORM pfnSetTransform;
    PFND3DDDI_SETVIEWPORT pfnSetViewport;
    PFND3DDDI_SETZRANGE pfnSetZRange;
    PFND3DDDI_SETMATERIAL pfnSetMaterial;
    PFND3DDDI_SETLIGHT pfnSetLight;  // 30
    PFND3DDDI_CREATELIGHT pfnCreateLight;
    PFND3DDDI_DESTROYLIGHT pfnDestroyLight;
    PFND3DDDI_SETCLIPPLANE pfnSetClipPlane;
    PFND3DDDI_GETINFO pfnGetInfo;
    PFND3DDDI_LOCK pfnLock;
    PFND3DDDI_UNLOCK pfnUnlock;
    // One of three entries that produce a driver resource, beside pfnOpenResource and
    // pfnCreateResource2. A layer that follows resources has to cover all three, or
    // pfnDestroyResource will meet handles it never saw.
    PFND3DDDI_CREATERESOURCE pfnCreateResource;
    PFND3DDDI_DESTROYRESOURCE pfnDestroyResource;
    PFND3DDDI_SETDISPLAYMODE pfnSetDisplayMode;
    // Presents can also arrive through pfnPresentMultiPlaneOverlay and pfnPresent1, so work that
    // must happen per present belongs in all of them.
    PFND3DDDI_PRESENT pfnPresent;  // 40
    PFND3DDDI_FLUSH pfnFlush;
    PFND3DDDI_CREATEVERTEXSHADERFUNC pfnCreateVertexShaderFunc;
    PFND3DDDI_DELETEVERTEXSHADERFUNC pfnDeleteVertexShaderFunc;
    PFND3DDDI_SETVERTEXSHADERFUNC pfnSetVertexShaderFunc;
    PFND3DDDI_CREATEVERTEXSHADERDECL pfnCreateVertexShaderDecl;
    PFND3DDDI_DELETEVERTEXSHADERDECL pfnDeleteVertexShaderDecl;
    PFND3DDDI_SETVERTEXSHADERDECL pfnSetVertexShaderDecl;
    PFND3DDDI_SETVERTEXSHADERCONSTI pfnSetVertexShaderConstI;
    PFND3DDDI_SETVERTEXSHADERCONSTB pfnSetVertexShaderConstB;
    PFND3DDDI_SETSCISSORRECT pfnSetScissorRect;  // 50
    PFND3DDDI_SETSTREAMSOURCE pfnSetStreamSource;
    PFND3DDDI_SETSTREAMSOURCEFREQ pfnSetStreamSourceFreq;
    PFND3DDDI_SETCONVOLUTIONKERNELMONO pfnSetConvolutionKernelMono;
    PFND3DDDI_COMPOSERECTS pfnComposeRects;
    PFND3DDDI_BLT pfnBlt;
    PFND3DDDI_COLORFILL pfnColorFill;
    PFND3DDDI_DEPTHFILL pfnDepthFill;
    PFND3DDDI_CREATEQUERY pfnCreateQuery;
    PFND3DDDI_DESTROYQUERY pfnDestroyQuery;
    PFND3DDDI_ISSUEQUERY pfnIssueQuery;  // 60
    PFND3DDDI_GETQUERYDATA pfnGetQueryData;
    PFND3DDDI_SETRENDERTARGET pfnSetRenderTarget;
    PFND3DDDI_SETDEPTHSTENCIL pfnSetDepthStencil;
    PFND3DDDI_GENERATEMIPSUBLEVELS pfnGenerateMipSubLevels;
    PFND3DDDI_SETPIXELSHADERCONSTI pfnSetPixelShaderConstI;
    PFND3DDDI_SETPIXELSHADERCONSTB pfnSetPixelShaderConstB;
    PFND3DDDI_CREATEPIXELSHADER pfnCreatePixelShader;
    PFND3DDDI_DELETEPIXELSHADER pfnDeletePixelShader;
    PFND3DDDI_CREATEDECODEDEVICE pfnCreateDecodeDevice;
    PFND3DDDI_DESTROYDECODEDEVICE pfnDestroyDecodeDevice;  // 70
    PFND3DDDI_SETDECODERENDERTARGET pfnSetDecodeRenderTarget;
    PFND3DDDI_DECODEBEGINFRAME pfnDecodeBeginFrame;
    PFND3DDDI_DECODEENDFRAME pfnDecodeEndFrame;
    PFND3DDDI_DECODEEXECUTE pfnDecodeExecute;
    PFND3DDDI_DECODEEXTENSIONEXECUTE pfnDecodeExtensionExecute;
    PFND3DDDI_CREATEVIDEOPROCESSDEVICE pfnCreateVideoProcessDevice;
    PFND3DDDI_DESTROYVIDEOPROCESSDEVICE pfnDestroyVideoProcessDevice;
    PFND3DDDI_VIDEOPROCESSBEGINFRAME pfnVideoProcessBeginFrame;
    PFND3DDDI_VIDEOPROCESSENDFRAME pfnVideoProcessEndFrame;
    PFND3DDDI_SETVIDEOPROCESSRENDERTARGET pfnSetVideoProcessRenderTarget;  // 80
    PFND3DDDI_VIDEOPROCESSBLT pfnVideoProcessBlt;
    PFND3DDDI_CREATEEXTENSIONDEVICE pfnCreateExtensionDevice;
    PFND3DDDI_DESTROYEXTENSIONDEVICE pfnDestroyExtensionDevice;
    PFND3DDDI_EXTENSIONEXECUTE pfnExtensionExecute;
    PFND3DDDI_CREATEOVERLAY pfnCreateOverlay;
    PFND3DDDI_UPDATEOVERLAY pfnUpdateOverlay;
    PFND3DDDI_FLIPOVERLAY pfnFlipOverlay;
    PFND3DDDI_GETOVERLAYCOLORCONTROLS pfnGetOverlayColorControls;
    PFND3DDDI_SETOVERLAYCOLORCONTROLS pfnSetOverlayColorControls;
    PFND3DDDI_DESTROYOVERLAY pfnDestroyOverlay;  // 90
    PFND3DDDI_DESTROYDEVICE pfnDestroyDevice;
    PFND3DDDI_QUERYRESOURCERESIDENCY pfnQueryResourceResidency;
    PFND3DDDI_OPENRESOURCE pfnOpenResource;
    PFND3DDDI_GETCAPTUREALLOCATIONHANDLE pfnGetCaptureAllocationHandle;
    PFND3DDDI_CAPTURETOSYSMEM pfnCaptureToSysMem;
    PFND3DDDI_LOCKASYNC pfnLockAsync;
    PFND3DDDI_UNLOCKASYNC pfnUnlockAsync;
    PFND3DDDI_RENAME pfnRename;
    PFND3DDDI_CREATEVIDEOPROCESSOR pfnCreateVideoProcessor;
    PFND3DDDI_SETVIDEOPROCESSBLTSTATE pfnSetVideoProcessBltState;  // 100
    PFND3DDDI_GETVIDEOPROCESSBLTSTATEPRIVATE pfnGetVideoProcessBltStatePrivate;
    PFND3DDDI_SETVIDEOPROCESSSTREAMSTATE pfnSetVideoProcessStreamState;
    PFND3DDDI_GETVIDEOPROCESSSTREAMSTATEPRIVATE pfnGetVideoProcessStreamStatePrivate;
    PFND3DDDI_VIDEOPROCESSBLTHD pfnVideoProcessBltHD;
    PFND3DDDI_DESTROYVIDEOPROCESSOR pfnDestroyVideoProcessor;
    PFND3DDDI_CREATEAUTHENTICATEDCHANNEL pfnCreateAuthenticatedChannel;
    PFND3DDDI_AUTHENTICATEDCHANNELKEYEXCHANGE pfnAuthenticatedChannelKeyExchange;
    PFND3DDDI_QUERYAUTHENTICATEDCHANNEL pfnQueryAuthenticatedChannel;
    PFND3DDDI_CONFIGUREAUTHENTICATEDCHANNEL pfnConfigureAuthenticatedChannel;
    PFND3DDDI_DESTROYAUTHENTICATEDCHANNEL pfnDestroyAuthenticatedChannel;  // 110
    PFND3DDDI_CREATECRYPTOSESSION pfnCreateCryptoSession;
    PFND3DDDI_CRYPTOSESSIONKEYEXCHANGE pfnCryptoSessionKeyExchange;
    PFND3DDDI_DESTROYCRYPTOSESSION pfnDestroyCryptoSession;
    PFND3DDDI_ENCRYPTIONBLT pfnEncryptionBlt;
    PFND3DDDI_GETPITCH pfnGetPitch;
    PFND3DDDI_STARTSESSIONKEYREFRESH pfnStartSessionKeyRefresh;
    PFND3DDDI_FINISHSESSIONKEYREFRESH pfnFinishSessionKeyRefresh;
    PFND3DDDI_GETENCRYPTIONBLTKEY pfnGetEncryptionBltKey;
    PFND3DDDI_DECRYPTIONBLT pfnDecryptionBlt;
    PFND3DDDI_RESOLVESHAREDRESOURCE pfnResolveSharedResource;  // 120
    PFND3DDDI_VOLBLT1 pfnVolBlt1;
    PFND3DDDI_BUFBLT1 pfnBufBlt1;
    PFND3DDDI_TEXBLT1 pfnTexBlt1;
    PFND3DDDI_DISCARD pfnDiscard;
    PFND3DDDI_OFFERRESOURCES pfnOfferResources;
    PFND3DDDI_RECLAIMRESOURCES pfnReclaimResources;
    PFND3DDDI_CHECKDIRECTFLIPSUPPORT pfnCheckDirectFlipSupport;
    PFND3DDDI_CREATERESOURCE2 pfnCreateResource2;
    PFND3DDDI_CHECKMULTIPLANEOVERLAYSUPPORT pfnCheckMultiPlaneOverlaySupport;
    PFND3DDDI_PRESENTMULTIPLANEOVERLAY pfnPresentMultiPlaneOverlay;  // 130
    // Keeps its slot so that the entries from 132 on stay in place. Its generic prototype
    // describes no real argument list.
    PFND3DDDI_DEVICEFUNC pfnReserved1;  // 131: reserved
    PFND3DDDI_FLUSH1 pfnFlush1;
    PFND3DDDI_CHECKCOUNTERINFO pfnCheckCounterInfo;
    PFND3DDDI_CHECKCOUNTER pfnCheckCounter;
    PFND3DDDI_UPDATESUBRESOURCEUP pfnUpdateSubresourceUP;
    PFND3DDDI_PRESENT1 pfnPresent1;
    PFND3DDDI_CHECKPRESENTDURATIONSUPPORT pfnCheckPresentDurationSupport;
    PFND3DDDI_SETMARKER pfnSetMarker;
    PFND3DDDI_SETMARKERMODE pfnSetMarkerMode;
    PFND3DDDI_TRIMRESIDENCYSET pfnTrimResidencySet;  // 140
    PFND3DDDI_ACQUIRERESOURCE pfnAcquireResource;
    // Entry 142, the last one. It has the same signature as pfnAcquireResource, so an exchange of
    // the two would compile.
    PFND3DDDI_RELEASERESOURCE pfnReleaseResource;
} D3DDDI_DEVICEFUNCS;
// Catches an added or lost entry, as the table must be 1144 bytes long. It cannot catch two
// entries that changed places; the offset checks below do so only for the entries they name.
static_assert(sizeof(D3DDDI_DEVICEFUNCS) == 143 * sizeof(void*), "143 entries");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnDrawRectPatch) == 12 * sizeof(void*), "entry 12");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnCreateResource) == 37 * sizeof(void*), "entry 37");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnCreateOverlay) == 85 * sizeof(void*), "entry 85");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnDestroyDevice) == 91 * sizeof(void*), "entry 91");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnRename) == 98 * sizeof(void*), "entry 98");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnResolveSharedResource) == 120 * sizeof(void*), "entry 120");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnCreateResource2) == 128 * sizeof(void*), "entry 128");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnReserved1) == 131 * sizeof(void*), "entry 131");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnTrimResidencySet) == 140 * sizeof(void*), "entry 140");

// Argument records of the device functions a rendering device serves (the others stay
// declared only).
typedef struct D3DDDIARG_SETRENDERTARGET {
    // Selects the target slot; one call binds one slot and leaves the others as they are.
    UINT RenderTargetIndex;
    HANDLE hRenderTarget;
    UINT SubResourceIndex;
} D3DDDIARG_SETRENDERTARGET;
static_assert(sizeof(D3DDDIARG_SETRENDERTARGET) == 24, "layout");

typedef struct D3DDDIARG_SETSTREAMSOURCE {
    UINT Stream;
    HANDLE hVertexBuffer;
    // In bytes, like Stride. Vertex n starts at Offset + n * Stride, so with 64 and 32 vertex 2 is
    // at byte 128.
    UINT Offset;
    UINT Stride;
} D3DDDIARG_SETSTREAMSOURCE;
static_assert(sizeof(D3DDDIARG_SETSTREAMSOURCE) == 24, "layout");

typedef struct D3DDDIARG_VIEWPORTINFO {
    // Whole pixels and unsigned. The depth range is not part of this record but is set through
    // pfnSetZRange, so a full viewport takes both calls.
    UINT X;
    UINT Y;
    UINT Width;
    UINT Height;
} D3DDDIARG_VIEWPORTINFO;

typedef struct D3DDDIARG_SETPIXELSHADERCONST {
    UINT Register;
    // The float array passed beside this record must hold 4 * Count values.
    UINT Count;  // float4 registers
} D3DDDIARG_SETPIXELSHADERCONST;

enum : UINT {
    // The type fixes how many vertices n primitives use: n for points, 2n for a line list, n + 1
    // for a line strip, 3n for a triangle list, n + 2 for a strip or fan. Values start at 1, so 0
    // is no valid type.
    D3DPT_POINTLIST = 1,
    D3DPT_LINELIST = 2,
    D3DPT_LINESTRIP = 3,
    D3DPT_TRIANGLELIST = 4,
    D3DPT_TRIANGLESTRIP = 5,
    D3DPT_TRIANGLEFAN = 6,
};

typedef struct D3DDDIARG_DRAWPRIMITIVE {
    UINT PrimitiveType;
    UINT VStart;
    // Counts primitives, not vertices. A triangle list with VStart 6 and PrimitiveCount 2 reads
    // vertices 6 to 11.
    UINT PrimitiveCount;
} D3DDDIARG_DRAWPRIMITIVE;

enum : UINT {
    // Bits that can be combined: 0x3 clears colour and depth and leaves the stencil untouched.
    D3DCLEAR_TARGET = 0x1,
    D3DCLEAR_ZBUFFER = 0x2,
    D3DCLEAR_STENCIL = 0x4,
};

typedef struct D3DDDIARG_CLEAR {
    UINT Flags;
    // For 0x80FF0000 alpha is 0x80 and red 0xFF, with green and blue 0. The driver has to convert
    // it to the format of the target.
    UINT FillColor;  // D3DCOLOR: 0xAARRGGBB
    // Used only when the depth bit is set in Flags, as FillStencil is only with the stencil bit.
    FLOAT FillDepth;
    UINT FillStencil;
} D3DDDIARG_CLEAR;

// A box of a volume; also the largest member of the lock's region.
typedef struct D3DDDIBOX {
    // Six unsigned values, 24 bytes. Left, top, right and bottom come first, so a plain area fits
    // the leading 16 bytes.
    UINT Left, Top, Right, Bottom, Front, Back;
} D3DDDIBOX;

typedef struct D3DDDIARG_LOCK {
    HANDLE hResource;
    UINT SubResourceIndex;
    // Check Flags before reading this as a box, as the trailing values mean nothing for a smaller
    // region. It always takes 24 bytes, which keeps pSurfData at 40.
    D3DDDIBOX Box;  // the range, area or box, by the flags
    VOID* pSurfData;  // out
    // Bytes between rows, which may exceed the row's own size. Row y of slice z starts at
    // pSurfData + z * SlicePitch + y * Pitch, so never assume tightly packed rows.
    UINT Pitch;       // out
    UINT SlicePitch;  // out
    UINT Flags;
} D3DDDIARG_LOCK;
static_assert(offsetof(D3DDDIARG_LOCK, pSurfData) == 40, "layout");
static_assert(sizeof(D3DDDIARG_LOCK) == 64, "layout");

// Names the same resource and subresource as the lock it ends. The pointer that the lock returned
// must not be used after it.
typedef struct D3DDDIARG_UNLOCK {
    HANDLE hResource;
    UINT SubResourceIndex;
    UINT Flags;
} D3DDDIARG_UNLOCK;
static_assert(sizeof(D3DDDIARG_UNLOCK) == 16, "layout");

// Copies one rectangle between two subresources. The rectangles are given separately, so their
// sizes may differ, and the copy then has to scale.
typedef struct D3DDDIARG_BLT {
    HANDLE hSrcResource;
    UINT SrcSubResourceIndex;
    D3DDDI_RECT SrcRect;
    HANDLE hDstResource;
    UINT DstSubResourceIndex;
    D3DDDI_RECT DstRect;
    UINT ColorKey;
    UINT Flags;
} D3DDDIARG_BLT;
static_assert(offsetof(D3DDDIARG_BLT, hDstResource) == 32, "layout");
static_assert(sizeof(D3DDDIARG_BLT) == 72, "layout");

// Names the image by resource and subresource, as the driver's handles. The driver translates them
// to kernel allocation handles for its present callback.
typedef struct D3DDDIARG_PRESENT {
    HANDLE hSrcResource;
    UINT SrcSubResourceIndex;
    HANDLE hDstResource;
    UINT DstSubResourceIndex;
    UINT Flags;
    UINT FlipInterval;
} D3DDDIARG_PRESENT;
static_assert(sizeof(D3DDDIARG_PRESENT) == 40, "layout");

typedef struct D3DDDI_CREATEDEVICEFLAGS {
    // Test single bits, not the whole value: 0x5 has multithreading allowed although it is not
    // equal to 1.
    UINT Value;  // bit 0 AllowMultithreading; the runtime's other flag bits above it
} D3DDDI_CREATEDEVICEFLAGS;

// Ties both directions together: the runtime passes its callbacks and buffers, the driver fills
// the table at pDeviceFuncs and replaces the handle.
typedef struct D3DDDIARG_CREATEDEVICE {
    // The incoming handle is what the driver passes to the callbacks, the outgoing one is what it
    // receives in the device functions, so both have to be kept.
    HANDLE hDevice;  // in: the runtime's device; out: the driver's
    UINT Interface;
    UINT Version;
    const struct D3DDDI_DEVICECALLBACKS* pCallbacks;
    VOID* pCommandBuffer;
    UINT CommandBufferSize;
    VOID* pAllocationList;
    UINT AllocationListSize;
    VOID* pPatchLocationList;
    UINT PatchLocationListSize;
    // Storage of the caller for the table of 143 entries. Interface and Version say how much of it
    // the runtime knows, so a driver must not write beyond the entries of that version.
    D3DDDI_DEVICEFUNCS* pDeviceFuncs;
    D3DDDI_CREATEDEVICEFLAGS Flags;
} D3DDDIARG_CREATEDEVICE;
static_assert(offsetof(D3DDDIARG_CREATEDEVICE, pCallbacks) == 16, "layout");
static_assert(offsetof(D3DDDIARG_CREATEDEVICE, pDeviceFuncs) == 72, "layout");
static_assert(sizeof(D3DDDIARG_CREATEDEVICE) == 88, "layout");

// ---------------------------------------------------------------------------------------
// Adapter functions
// ---------------------------------------------------------------------------------------
typedef HRESULT(APIENTRY* PFND3DDDI_GETCAPS)(HANDLE hAdapter, const D3DDDIARG_GETCAPS*);
// The record is not const because the driver's device handle returns in it. On failure no usable
// device exists, and pfnDestroyDevice is not to be expected.
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEDEVICE)(HANDLE hAdapter, D3DDDIARG_CREATEDEVICE*);
typedef HRESULT(APIENTRY* PFND3DDDI_CLOSEADAPTER)(HANDLE hAdapter);

// What the driver fills in while the adapter is opened. The functions take the driver's adapter
// handle, and closing comes last, after the adapter's devices have been destroyed.
typedef struct D3DDDI_ADAPTERFUNCS {
    PFND3DDDI_GETCAPS pfnGetCaps;
    PFND3DDDI_CREATEDEVICE pfnCreateDevice;
    PFND3DDDI_CLOSEADAPTER pfnCloseAdapter;
} D3DDDI_ADAPTERFUNCS;
static_assert(sizeof(D3DDDI_ADAPTERFUNCS) == 24, "three entries");
