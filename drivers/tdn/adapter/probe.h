// The GPU probe: what the kernel-mode driver says stands behind an adapter, read through the
// runtime's adapter callbacks before the adapter is opened.
//
// The kernel driver answers a private adapter-information query in three forms, chosen by the
// requested size: the 2400-byte block alone, the block followed by one 608-byte record per
// GPU, and the block followed by one 14848-byte record per GPU. The probe parses the block into
// a topology, fills the adapter information that every adapter kind answers from, finds the
// vendor drivers' directory and decides whether the new-generation vendor driver is installed.
//
// Everything read here comes from outside the module and is checked before use: counts against
// the per-GPU arrays, records against the bytes actually returned, strings against their fields.
#pragma once

#include "ddi/d3d10umddi.h"
#include "ddi/d3dumddi.h"
#include "win32/win32.h"

#include <cstddef>

namespace tdn {

struct QopServiceTable;

// ---------------------------------------------------------------------------------------
// The kernel driver's adapter-information block
// ---------------------------------------------------------------------------------------
constexpr UINT kKmdAdapterInfoSize = 2400;
// GPUs the per-GPU arrays of the block (and of every per-GPU array of the module) hold.
constexpr UINT kKmdMaxGpus = 4;
constexpr UINT kDriverKeyPathChars = 1040;

// Topology kinds at byte 4.
enum : INT {
    kTopologySingle0 = 0,
    kTopologySingle = 1,
    kTopologyLinked = 2,
    kTopologyDynamicOb = 3,
    kTopologyDynamicObTd = 4,
    kTopologyWorkstationMgpuMvs = 5,
};

// KMD Flags bits.
enum : UINT {
    kKmdFlagHighPerfValid = 1u << 1,
    kKmdFlagLowPowerValid = 1u << 2,
    kKmdFlagInterfaceVersionValid = 1u << 9,
};

struct KmdAdapterInfo {
    UINT Reserved0;
    INT TopologyKind;                          // 4
    UINT GpuCount;                             // 8
    BYTE Reserved12[8];
    USHORT DeviceId[kKmdMaxGpus];              // 20: PCI device id per GPU
    BYTE Reserved28[16];
    UINT GpuType[kKmdMaxGpus];                 // 44: below 3
    WCHAR DriverKeyPath[kDriverKeyPathChars];  // 60: "\Registry\Machine\..."
    UINT Flags;                                // 2140
    UINT ChipFamily[kKmdMaxGpus];              // 2144: 0 for a GPU of another maker
    BYTE GpuByte[kKmdMaxGpus];                 // 2160
    UINT ChipRevision[kKmdMaxGpus];            // 2164
    UINT DefaultGpu;                           // 2180
    UINT GpuWord[kKmdMaxGpus];                 // 2184
    UINT LinkKind;                             // 2200: 0-4
    UINT HighPerfGpu;                          // 2204
    UINT LowPowerGpu;                          // 2208
    UINT FlagWord;                             // 2212
    UINT SwitchMode;                           // 2216: 0-4
    UINT Reserved2220;
    UINT KmdInterfaceVersion;                  // 2224: valid with Flags bit 9
    BYTE Reserved2228[kKmdAdapterInfoSize - 2228];
};
static_assert(sizeof(KmdAdapterInfo) == kKmdAdapterInfoSize, "the block is 2400 bytes");
static_assert(offsetof(KmdAdapterInfo, TopologyKind) == 4, "layout");
static_assert(offsetof(KmdAdapterInfo, GpuCount) == 8, "layout");
static_assert(offsetof(KmdAdapterInfo, DeviceId) == 20, "layout");
static_assert(offsetof(KmdAdapterInfo, GpuType) == 44, "layout");
static_assert(offsetof(KmdAdapterInfo, DriverKeyPath) == 60, "layout");
static_assert(offsetof(KmdAdapterInfo, Flags) == 2140, "layout");
static_assert(offsetof(KmdAdapterInfo, ChipFamily) == 2144, "layout");
static_assert(offsetof(KmdAdapterInfo, GpuByte) == 2160, "layout");
static_assert(offsetof(KmdAdapterInfo, ChipRevision) == 2164, "layout");
static_assert(offsetof(KmdAdapterInfo, DefaultGpu) == 2180, "layout");
static_assert(offsetof(KmdAdapterInfo, GpuWord) == 2184, "layout");
static_assert(offsetof(KmdAdapterInfo, LinkKind) == 2200, "layout");
static_assert(offsetof(KmdAdapterInfo, HighPerfGpu) == 2204, "layout");
static_assert(offsetof(KmdAdapterInfo, LowPowerGpu) == 2208, "layout");
static_assert(offsetof(KmdAdapterInfo, FlagWord) == 2212, "layout");
static_assert(offsetof(KmdAdapterInfo, SwitchMode) == 2216, "layout");
static_assert(offsetof(KmdAdapterInfo, KmdInterfaceVersion) == 2224, "layout");

// The per-GPU records of the larger forms, behind the 2400-byte block (record g at
// 2400 + g x size). Offsets inside one record.
constexpr UINT kKmdRecordSize608 = 608;
constexpr UINT kKmdRecordSize14848 = 14848;
namespace kmd608 {
constexpr UINT kLength = 0;          // bytes covered by the check word
constexpr UINT kCheckWord = 12;      // sum of (dword[i] XOR i) over the covered dwords, itself as 0
constexpr UINT kWord64 = 64;
constexpr UINT kMemoryBytes = 76;    // shifted right by 20: megabytes
constexpr UINT kWord84 = 84;
constexpr UINT kWord88 = 88;
constexpr UINT kDriverName = 232;    // char[256]
constexpr UINT kDriverNameChars = 256;
constexpr UINT kFlags500 = 500;
}  // namespace kmd608
namespace kmd14848 {
constexpr UINT kDetailFlags = 520;   // bit 1: the detail flag
constexpr UINT kMemoryA = 2580;      // u64
constexpr UINT kMemoryB = 2588;      // u64
constexpr UINT kWord2624 = 2624;
constexpr UINT kFlags11776 = 11776;  // bit 7 -> GpuInfo Flags bit 1; bit 9 -> AdapterInfo Flags bit 6
constexpr UINT kFlags11788 = 11788;  // bit 0: dword 11792 is valid
constexpr UINT kDetailValue = 11792;
constexpr UINT kWord11812 = 11812;
constexpr UINT kVendorDir = 12584;   // char[260]
}  // namespace kmd14848

// Asks one larger form (gpuCount records of recordSize bytes behind the block) in an aligned
// block of exactly that size; null when the size does not fit 32 bits, memory runs out or the
// query fails. *size receives the block's size; the caller frees it with FreeAligned. *result,
// when given, receives the query's own result once the query has been made.
BYTE* QueryAdapterInfoForm(HANDLE runtimeAdapter, PFND3DDDI_QUERYADAPTERINFOCB query, UINT gpuCount,
                           UINT recordSize, UINT* size, HRESULT* result = nullptr);
// The block alone, the same way: null when memory runs out or the query fails; *result, when
// given, receives the query's own result once the query has been made.
KmdAdapterInfo* QueryKmdAdapterInfo(HANDLE runtimeAdapter, PFND3DDDI_QUERYADAPTERINFOCB query, HRESULT* result);
// Record g of a form, or null when it does not lie whole inside the size bytes returned.
const BYTE* AdapterInfoFormRecord(const BYTE* block, UINT size, UINT recordSize, UINT g);

// The check word of a 608-byte record, over the dwords its length covers (the check word
// taken as 0). False when the length runs past the record.
bool Record608CheckWord(const BYTE* record, UINT* checkWord);

// ---------------------------------------------------------------------------------------
// What the probe makes of it
// ---------------------------------------------------------------------------------------
struct KmdTopology {
    UINT TopologyMode;  // 0 linked GPUs, 1 DynamicOb, 2 DynamicObTd, 3 WorkstationMgpuMvs
    UINT DefaultGpu;
    UINT FlagBits;      // KMD Flags bits 3, 4, 5, 6, 8, 10 as bits 0-5
    UINT SwitchMode;
};
static_assert(sizeof(KmdTopology) == 16, "four words");

// GPUs an AdapterInfo has records for.
constexpr UINT kAdapterInfoGpus = 8;

struct GpuInfo {
    UINT ChipFamily;        // 0
    UINT ChipRevision;      // 4
    UINT GpuWord;           // 8
    UINT Flags;             // 12: bit 1 from the detail record
    UINT DeviceId;          // 16
    UINT Kmd608Word84;      // 20
    UINT Kmd608Word88;      // 24
    UINT Kmd608Word64;      // 28
    UINT MemoryMb;          // 32
    UINT Kmd14848Word2624;  // 36
    UINT Kmd14848Word11812; // 40
    BYTE Reserved44[128 - 44];
};
static_assert(sizeof(GpuInfo) == 128, "a GPU record is 128 bytes");

// AdapterInfo Flags bits.
enum : UINT {
    kInfoFlagHighPerfValid = 1u << 1,
    kInfoFlagLowPowerValid = 1u << 2,
    kInfoFlagWord2212 = 1u << 3,
    kInfoFlagKmd7 = 1u << 4,
    kInfoFlagInterfaceVersion = 1u << 5,
    kInfoFlagDetail = 1u << 6,
};

struct AdapterInfo {
    UINT Flags;                        // 0
    BYTE GpuByte[kAdapterInfoGpus];    // 4
    GpuInfo Gpus[kAdapterInfoGpus];    // 12
    UINT LinkKind;                     // 1036
    UINT HighPerfGpu;                  // 1040
    UINT LowPowerGpu;                  // 1044
    UINT KmdInterfaceVersion;          // 1048
    UINT DetailValue;                  // 1052
    UINT DriverVersionYear;            // 1056
    UINT DriverVersionMinor;           // 1060
    BYTE Reserved1064[56];
    UINT RefreshRate;                  // 1120
    BYTE Reserved1124[28];
};
static_assert(sizeof(AdapterInfo) == 1152, "layout");
static_assert(offsetof(AdapterInfo, Gpus) == 12, "layout");
static_assert(offsetof(AdapterInfo, LinkKind) == 1036, "layout");
static_assert(offsetof(AdapterInfo, KmdInterfaceVersion) == 1048, "layout");
static_assert(offsetof(AdapterInfo, DetailValue) == 1052, "layout");
static_assert(offsetof(AdapterInfo, DriverVersionYear) == 1056, "layout");
static_assert(offsetof(AdapterInfo, RefreshRate) == 1120, "layout");

// The adapter service table: 52 entries, each called with the adapter-service context and a
// record. Entry 0 asks a GPU's capability record, entry 1 sends a GPU its configuration.
typedef HRESULT(APIENTRY* PFN_ADAPTER_SERVICE)(void* context, void* record);
constexpr UINT kAdapterServiceEntries = 52;
struct AdapterServiceTable {
    PFN_ADAPTER_SERVICE Entries[kAdapterServiceEntries];
};
static_assert(sizeof(AdapterServiceTable) == 416, "52 entries");

constexpr UINT kAdapterOpenInfoVersion = 0x10003;
constexpr UINT kVendorQueryBlockSize = 464;
constexpr UINT kDriverNameChars = 256;
constexpr UINT kVendorDirChars = MAX_PATH;

// AdapterOpenInfo Flags bits.
enum : UINT {
    kOpenInfoNewGenDriver = 1u << 0,
    kOpenInfoDetailFlag = 1u << 1,
};

// What a Direct3D 10/11 adapter open collects from the probe.
struct AdapterOpenInfo {
    UINT Version;                          // 0: 0x10003
    UINT Reserved4;
    D3D10DDIARG_OPENADAPTER* OpenArgs;     // 8
    UINT GpuCount;                         // 16
    AdapterInfo Info;                      // 20
    UINT Reserved1172;
    QopServiceTable* QopServices;          // 1176: 512 bytes
    AdapterServiceTable* AdapterServices;  // 1184
    char DriverName[kDriverNameChars];     // 1192
    KmdTopology Topology;                  // 1448
    void* VendorQueryBlock;                // 1464: 464 zeroed bytes for the vendor's adapter query
    UINT Flags;                            // 1472
    BYTE Reserved1476[1656 - 1476];
};
static_assert(sizeof(AdapterOpenInfo) == 1656, "layout");
static_assert(offsetof(AdapterOpenInfo, OpenArgs) == 8, "layout");
static_assert(offsetof(AdapterOpenInfo, GpuCount) == 16, "layout");
static_assert(offsetof(AdapterOpenInfo, Info) == 20, "layout");
static_assert(offsetof(AdapterOpenInfo, QopServices) == 1176, "layout");
static_assert(offsetof(AdapterOpenInfo, AdapterServices) == 1184, "layout");
static_assert(offsetof(AdapterOpenInfo, DriverName) == 1192, "layout");
static_assert(offsetof(AdapterOpenInfo, Topology) == 1448, "layout");
static_assert(offsetof(AdapterOpenInfo, VendorQueryBlock) == 1464, "layout");
static_assert(offsetof(AdapterOpenInfo, Flags) == 1472, "layout");

// The Direct3D 9 form.
struct AdapterOpenInfo9 {
    UINT Version;                          // 0
    UINT Reserved4;
    D3DDDIARG_OPENADAPTER* OpenArgs;       // 8
    UINT GpuCount;                         // 16
    AdapterInfo Info;                      // 20
    UINT Reserved1172;
    QopServiceTable* QopServices;          // 1176
    char DriverName[kDriverNameChars];     // 1184
    KmdTopology Topology;                  // 1440
    void* VendorBlock;                     // 1456: 464 zeroed bytes for the vendor
    UINT Flags;                            // 1464
    BYTE Reserved1468[1632 - 1468];
    AdapterServiceTable* AdapterServices;  // 1632
    void* SingleAdapterServices;           // 1640: 256 zeroed bytes the vendor fills
};
static_assert(sizeof(AdapterOpenInfo9) == 1648, "layout");
static_assert(offsetof(AdapterOpenInfo9, VendorBlock) == 1456, "layout");
static_assert(offsetof(AdapterOpenInfo9, SingleAdapterServices) == 1640, "layout");
constexpr UINT kSingleAdapterServicesBytes = 256;
static_assert(offsetof(AdapterOpenInfo9, OpenArgs) == 8, "layout");
static_assert(offsetof(AdapterOpenInfo9, GpuCount) == 16, "layout");
static_assert(offsetof(AdapterOpenInfo9, Info) == 20, "layout");
static_assert(offsetof(AdapterOpenInfo9, QopServices) == 1176, "layout");
static_assert(offsetof(AdapterOpenInfo9, DriverName) == 1184, "layout");
static_assert(offsetof(AdapterOpenInfo9, Topology) == 1440, "layout");
static_assert(offsetof(AdapterOpenInfo9, Flags) == 1464, "layout");
static_assert(offsetof(AdapterOpenInfo9, AdapterServices) == 1632, "layout");

// ---------------------------------------------------------------------------------------
// The probe
// ---------------------------------------------------------------------------------------

// Parses the block: 0 or E_FAIL. Kinds 0 and 1 are one GPU (skip 0, topology untouched);
// kinds 2-5 need a count the per-GPU arrays hold and GPU types below 3 for every counted GPU.
// *skipGpu0 is 1 when GPU 0 is not one of the maker's (its chip family is 0).
HRESULT ParseKmdAdapterInfo(const KmdAdapterInfo* block, KmdTopology* topology, UINT* skipGpu0, UINT* gpuCount);

// Copies the block's adapter-wide fields and the fields of GPUs 0 to gpuCount - 1 into info;
// fields written by FillGpuDetails stay.
void FillAdapterInfoFromKmd(const KmdAdapterInfo* block, AdapterInfo* info, UINT gpuCount);

// Asks the two larger forms and copies what they say about GPUs skip..gpuCount-1: the driver
// name of the first vendor GPU, the vendor directory, the detail flag and value, the figures
// into info (may be null). A form that cannot be asked or read leaves its fields as they are.
// 0, or E_FAIL when a 608-byte record that is read fails its check word.
HRESULT FillGpuDetails(HANDLE runtimeAdapter, UINT gpuCount, UINT skipGpu0, PFND3DDDI_QUERYADAPTERINFOCB query,
                       char* driverName, AdapterInfo* info, char* vendorDir, UINT* detailFlag);

// The probes of both APIs: 0, or the failure that sends the open to the pass-through road.
// vendorDir (260 characters) receives the vendor drivers' directory.
HRESULT ProbeAdapter10(AdapterOpenInfo* info, char* vendorDir);
HRESULT ProbeAdapter9(AdapterOpenInfo9* info, char* vendorDir);

// What the probe found, as text of one line per fact (GPU count and topology, each GPU's kind,
// chip family, revision, device and memory, link kind, high-performance and low-power GPU,
// kernel interface, driver name, vendor directory, new-generation driver, detail flag). Cut to
// fit size bytes and always terminated; returns the characters written.
UINT FormatProbeSummary(const AdapterOpenInfo* info, const char* vendorDir, char* text, UINT size);

// The host programs for which the new-generation driver is never chosen: true when the path
// contains one of their names (compared with case).
bool IsNewGenExcludedHost(const WCHAR* hostPath);

// The driver key path of a block as a terminated string in out (1040 characters); false (out
// empty) when the block's path has no terminator within its field.
bool CopyDriverKeyPath(const KmdAdapterInfo* block, WCHAR* out);

// Opens HKLM at a kernel registry path, the leading characters that match
// "\Registry\Machine\" skipped (compared without case). ERROR_SUCCESS or the failure.
LONG OpenKernelRegistryPath(const WCHAR* kernelPath, const WCHAR* suffix, HKEY* key);

// Reads a REG_MULTI_SZ value of at most 1040 bytes directly from a key and copies string
// `index` (counted from 0) into out (size characters) when it exists and is not empty. Only
// the bytes the registry returned are walked. True when a string was copied.
bool ReadMultiStringValue(HKEY key, const WCHAR* valueName, UINT index, char* out, UINT size);

// ---------------------------------------------------------------------------------------
// Registry values through the runtime
// ---------------------------------------------------------------------------------------
enum : UINT {
    kRegistryQueryOk = 0,
    kRegistryQueryFailed = 1,  // the runtime's call failed, or its answer says the value was not read
    kRegistryQueryNoMemory = 2,
    kRegistryQueryBadArgs = 5,
};

// Reads keyPath + valueName under the adapter's driver key through pfnQueryAdapterInfoCb2.
// One string: REG_SZ is narrowed into output (size characters, cut to fit), another type is
// copied raw (at most size bytes). Several strings: string i of a multi-string goes to
// output + i x size, narrowed the same way, up to the first empty string.
UINT QueryRegistryValue(PFND3DDDI_QUERYADAPTERINFOCB2 query, HANDLE runtimeAdapter, const char* keyPath,
                        UINT valueType, const char* valueName, UINT stringCount, char* output, UINT size);

struct RegistryQueryContext {
    PFND3DDDI_QUERYADAPTERINFOCB2 Query;
    HANDLE RuntimeAdapter;
};
static_assert(sizeof(RegistryQueryContext) == 16, "16-byte context");

UINT QueryRegistryValueCtx(const RegistryQueryContext* context, const char* keyPath, UINT valueType,
                           const char* valueName, UINT stringCount, char* output, UINT size);

// Text helpers shared by the probe and the vendor driver loading.
// Narrows at most srcChars UTF-16 units (stopping at a zero) into dst (dstSize bytes with the
// zero), cut to fit at a character boundary. False (dst empty) on a conversion error.
bool NarrowTruncated(const WCHAR* src, size_t srcChars, char* dst, size_t dstSize);
// Copies a narrow string field of fieldSize bytes into dst (dstSize bytes); false (dst empty)
// when the field holds no terminator.
bool CopyTerminatedField(const char* field, size_t fieldSize, char* dst, size_t dstSize);

}  // namespace tdn
