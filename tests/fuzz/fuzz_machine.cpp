/*
 * Builds a simulated machine for the fuzz targets and drives the module's readers over it. Run
 * resets the machine and the simulated kernel driver, calls a target's body, then aborts if
 * private-heap blocks or kernel handles are left over. Inside the body, ScriptEscapes and
 * ScriptRegistryAnswers point the shared g_script at the target's Input, and from then on
 * ScriptedEscape and RuntimeQueryRegistry take replies from those bytes until they run out. The
 * Run... helpers then call the module's probes, adapter, settings and display query, and check
 * that what comes out stays within bounds.
 */
#include "fuzz_machine.h"

#include "../common/pair_facts.h"

#include "adapter/mgpu_adapter.h"
#include "adapter/ombrel_query.h"
#include "adapter/qop_service_table.h"
#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tdnfuzz {

// The same key as kDriverKey in the kernel's spelling, which CreateRegistrySettings takes;
// kDriverKey is relative to HKEY_LOCAL_MACHINE.
const char kDriverKeyKernelPath[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
const std::u16string kDriverKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
// Built from kDriverKey, so it must stay below it: globals of one source file are initialised in
// the order they are defined.
const std::u16string kTdnKey = kDriverKey + u"\\TDN";

// ---------------------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------------------
uint8_t Input::U8() { return pos_ < size_ ? data_[pos_++] : 0; }

// Low byte first: 34 12 gives 0x1234. Past the end U8 yields 0, so a lone 34 gives 0x0034. The low
// byte is read in its own statement because the operands of | have no fixed order of evaluation.
uint16_t Input::U16() {
    uint16_t lo = U8();
    return uint16_t(lo | (uint16_t(U8()) << 8));
}

uint32_t Input::U32() {
    uint32_t lo = U16();
    return lo | (uint32_t(U16()) << 16);
}

// Gives fewer than n bytes when the input is nearly spent, so callers must use the size of the
// result or pad it with Sized.
std::vector<uint8_t> Input::Bytes(size_t n) {
    n = std::min(n, Left());
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
}

// Cuts or zero-pads to exactly size bytes, so that a caller may read fixed offsets whatever the
// input held.
std::vector<uint8_t> Sized(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

// The count is the u32 at offset 8, so a block under 12 bytes cannot hold it and counts as 0.
uint32_t BlockGpuCount(const std::vector<uint8_t>& bytes) {
    uint32_t count = 0;
    if (bytes.size() >= 12) std::memcpy(&count, bytes.data() + 8, 4);
    return count;
}

// 0x2600 is the lowest interface version for which InitAdapter picks the runtime's registry
// callback over a direct registry store.
simkmd::Topology RuntimeRoadPair() {
    simkmd::Topology t = simkmd::LinkedTopology(2);
    t.flags |= 1u << 9;
    t.kmdInterfaceVersion = 0x2600;
    return t;
}

// GPU 1 is named the high-performance one, so n must be at least 2 for that index to exist.
simkmd::Topology GroupTopology(INT kind, unsigned n) {
    simkmd::Topology t = simkmd::LinkedTopology(n);
    t.kind = kind;
    t.highPerfGpu = 1;
    t.lowPowerGpu = 0;
    return t;
}

// Aborting is what makes the fuzzer keep the input as a failure; the message on stderr says which
// check caught it.
[[noreturn]] void Fault(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

// ---------------------------------------------------------------------------------------
// The machine
// ---------------------------------------------------------------------------------------
namespace {

// What the current run scripts.
struct Script {
    // Both inputs are borrowed: they belong to the target, and Run clears them before and after
    // each body.
    Input* registry = nullptr;
    Input* escapes = nullptr;
    std::vector<UINT> escapeCodes;
    // Run leaves this one alone; ScriptEscapes sets it before the hook that calls it goes in.
    PFND3DKMT_ESCAPE servedEscape = nullptr;  // the simulated driver's own thunk
    UINT lastTargetCount = 0;                 // the display-target count the last reply gave
};
Script g_script;

// Only the address matters: it serves as the runtime's adapter handle, and the callbacks compare
// against it.
int g_runtimeTag = 0;

// Copies instead of casting, since packet fields may lie at unaligned addresses.
UINT Get32(const BYTE* p) {
    UINT v;
    std::memcpy(&v, p, 4);
    return v;
}

void Put32(BYTE* p, UINT v) { std::memcpy(p, &v, 4); }

// The caller's buffer a request names, and its size: the profile read's record buffer, the
// display targets' entry block.
bool CallerBuffer(UINT code, const BYTE* in, UINT inSize, const BYTE* out, UINT outSize, BYTE** buffer, UINT* room) {
    // The request holds the buffer's size at offset 4 and its 64-bit address at 16, hence the
    // minimum of 24 bytes.
    if (code == tdn::kEscapeProfileRead && inSize >= 24) {
        UINT64 address;
        std::memcpy(&address, in + 16, 8);
        *buffer = reinterpret_cast<BYTE*>(static_cast<UINT_PTR>(address));
        *room = Get32(in + 4);
        return *buffer != nullptr;
    }
    // The block's address is at offset 56 of the output area, hence 64 bytes at least. No size
    // comes with it, so the room is taken from the count in the previous reply: 3 targets at 64
    // bytes each give 192. Before a first reply the count is 0 and nothing can be written.
    if (code == tdn::kEscapeDisplayTargets && outSize >= 64) {
        UINT64 address;
        std::memcpy(&address, out + 56, 8);
        *buffer = reinterpret_cast<BYTE*>(static_cast<UINT_PTR>(address));
        *room = g_script.lastTargetCount * 64;
        return *buffer != nullptr;
    }
    return false;
}

// Stands in for the kernel's escape thunk. It lets the simulated driver answer first, then lays
// the fuzz input over that answer, so whatever the input leaves alone is still a plausible reply.
NTSTATUS APIENTRY ScriptedEscape(const D3DKMT_ESCAPE* args) {
    Script& s = g_script;
    BYTE* packet = args ? static_cast<BYTE*>(args->pPrivateDriverData) : nullptr;
    const UINT size = args ? args->PrivateDriverDataSize : 0;
    // A call without a full packet header has no code or sizes to read, so it goes to the
    // simulated driver untouched.
    if (!packet || size < tdn::DriverEscapePacket::kFixedBytes) return s.servedEscape(args);
    const UINT code = Get32(packet + offsetof(tdn::DriverEscapePacket, EscapeCode));
    const UINT inSize = Get32(packet + offsetof(tdn::DriverEscapePacket, InputSize));
    // Summed in 64 bits: an input size of 0xFFFFFFFF would wrap in 32 bits and pass. This check
    // must come before the next read, because the output size is stored behind the input area.
    if (UINT64(inSize) + tdn::DriverEscapePacket::kFixedBytes > size) return s.servedEscape(args);
    const UINT outSize = Get32(packet + tdn::DriverEscapePacket::OutputSizeOffset(inSize));
    // With this the whole output area lies within the packet, so the reply copied below cannot run
    // past it.
    if (UINT64(inSize) + outSize + tdn::DriverEscapePacket::kFixedBytes > size) return s.servedEscape(args);
    BYTE* in = packet + tdn::DriverEscapePacket::kInputOffset;
    BYTE* out = packet + tdn::DriverEscapePacket::OutputOffset(inSize);

    // The buffer is named in the request as sent; the reply may overwrite where it was said.
    BYTE* buffer = nullptr;
    // Stays 0 when the request names no buffer, which also brings the copy length below to 0.
    UINT room = 0;
    const bool hasBuffer = CallerBuffer(code, in, inSize, out, outSize, &buffer, &room);

    NTSTATUS result = s.servedEscape(args);
    // Codes that are not scripted, and calls made after the input is spent, keep the simulated
    // driver's answer.
    if (!s.escapes || s.escapes->Empty() ||
        std::find(s.escapeCodes.begin(), s.escapeCodes.end(), code) == s.escapeCodes.end()) {
        // The count is noted for unscripted replies too, since the next request's block is
        // measured by it.
        if (code == tdn::kEscapeDisplayTargets && outSize >= 4) s.lastTargetCount = Get32(out);
        return result;
    }
    Input& input = *s.escapes;
    // One bit for each part of the reply, consumed in this order: 1 fails the call itself, 2
    // replaces the packet's status word, 4 overwrites the output area, 8 writes into the caller's
    // buffer. A control byte of 5 thus gives a failed call that still carries reply data.
    const uint8_t control = input.U8();
    if (control & 1) result = STATUS_UNSUCCESSFUL;
    if (control & 2) Put32(packet + offsetof(tdn::DriverEscapePacket, Status), input.U32());
    if (control & 4) {
        // When the input holds less than outSize, the tail of the output keeps the simulated
        // driver's bytes.
        std::vector<uint8_t> reply = input.Bytes(outSize);
        if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
    }
    if (control & 8) {
        // The bytes are consumed from the input even if there is no buffer; those beyond the room
        // are dropped.
        std::vector<uint8_t> bytes = input.Bytes(input.U16());
        const size_t n = std::min<size_t>(bytes.size(), room);
        if (hasBuffer && n) std::memcpy(buffer, bytes.data(), n);
    }
    // Read after the overlay, so that it is the count the caller sees and will size its block by.
    if (code == tdn::kEscapeDisplayTargets && outSize >= 4) s.lastTargetCount = Get32(out);
    return result;
}

// Passes the query to the simulated driver's adapter 0 and turns its NTSTATUS into the HRESULT a
// runtime callback returns.
HRESULT APIENTRY RuntimeQueryAdapterInfo(HANDLE adapter, const D3DDDICB_QUERYADAPTERINFO* query) {
    if (adapter != RuntimeAdapter() || !query) return E_INVALIDARG;
    NTSTATUS s = simkmd::ServeAdapterInfo(0, query->pPrivateDriverData, query->PrivateDriverDataSize);
    return NT_SUCCESS(s) ? S_OK : E_FAIL;
}

HRESULT APIENTRY RuntimeMultisampleList(HANDLE, D3DDDICB_GETMULTISAMPLEMETHODLIST*) { return S_OK; }

// The registry's answer to one registry query.
void AnswerFromRegistry(D3DDDI_QUERYREGISTRY_INFO* info, size_t room) {
    // Stops at MAX_PATH units, so a name without a terminator is not read beyond that.
    std::u16string name;
    for (size_t i = 0; i < MAX_PATH && info->ValueName[i]; ++i) name.push_back(info->ValueName[i]);
    std::u16string key = kDriverKey;
    std::u16string value = name;
    // The part before the last backslash is a subkey: TDN\X looks up value X in the TDN key below
    // the driver key. A bare name is looked up in the driver key itself.
    size_t slash = name.find_last_of(u'\\');
    if (slash != std::u16string::npos) {
        key += u"\\" + name.substr(0, slash);
        value = name.substr(slash + 1);
    }
    // The runtime's "UMD" folder is the driver key itself.
    if (key.size() >= kDriverKey.size() + 4 && tdnwin32::Utf8(key.substr(kDriverKey.size() + 1, 3)) == "UMD") {
        // Drops the four units of \UMD, so UMD\TDN\X ends up in the driver key's TDN subkey.
        key = kDriverKey + key.substr(kDriverKey.size() + 4);
    }
    // Set ahead of the lookups: a missing key, a missing value and a value of another type all
    // leave it in place.
    info->Status = D3DDDI_QUERYREGISTRY_STATUS_FAIL;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
        info->OutputValueSize = 0;
        return;
    }
    DWORD type = 0;
    DWORD size = 0;
    BYTE* output = reinterpret_cast<BYTE*>(info) + offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword);
    // The first query passes no buffer and only learns the type and size, so nothing is written
    // before both are checked.
    if (RegQueryValueExW(handle, value.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == info->ValueType) {
        // The caller's stated size may exceed the memory it passed, so both limits count. On
        // overflow the caller gets the size it needs and no data.
        if (size > info->OutputValueSize || size > room) {
            info->Status = D3DDDI_QUERYREGISTRY_STATUS_BUFFER_OVERFLOW;
            info->OutputValueSize = size;
        } else if (RegQueryValueExW(handle, value.c_str(), nullptr, &type, output, &size) == ERROR_SUCCESS) {
            info->Status = D3DDDI_QUERYREGISTRY_STATUS_SUCCESS;
            info->OutputValueSize = size;
        }
    } else {
        info->OutputValueSize = 0;
    }
    RegCloseKey(handle);
}

// A two-GPU adapter of the Direct3D 10/11 kind that opens no vendor drivers.
class FuzzAdapter : public tdn::MgpuAdapter {
public:
    UINT CreateGpuDevice(UINT, void*, void**) override { return 1; }
    UINT OpenGpuAdapters(void*, UINT, void**, void**) override { return 0; }
    UINT CloseGpuAdapter(UINT) override { return 0; }
    BOOL SupportsAppMigration() override { return TRUE; }
    UINT GetApiKind() override { return tdn::kAdapterApi10; }
    // Leaves an empty string if there is room for one unit, and writes nothing when chars is 0.
    UINT GetDriverKeyPath(WCHAR* out, UINT chars) override {
        if (chars) out[0] = 0;
        return 1;
    }
};

}  // namespace

HANDLE RuntimeAdapter() { return &g_runtimeTag; }

// The table is returned by value; the caller must keep its copy alive as long as the open
// arguments point to it.
D3DDDI_ADAPTERCALLBACKS RuntimeCallbacks() {
    D3DDDI_ADAPTERCALLBACKS callbacks = {};
    callbacks.pfnQueryAdapterInfoCb = &RuntimeQueryAdapterInfo;
    callbacks.pfnGetMultisampleMethodListCb = &RuntimeMultisampleList;
    callbacks.pfnQueryAdapterInfoCb2 = &RuntimeQueryRegistry;
    return callbacks;
}

// The runtime's registry callback. With scripted input it writes raw bytes, a status and a size
// that need not agree; without, or once the input is spent, it answers from the simulated
// registry.
HRESULT APIENTRY RuntimeQueryRegistry(HANDLE adapter, const D3DDDICB_QUERYADAPTERINFO2* query) {
    // The size check also keeps the subtraction below from wrapping, as the output's offset is
    // less than the structure's size.
    if (adapter != RuntimeAdapter() || !query || query->QueryType != D3DDDI_QUERYADAPTERTYPE_QUERYREGISTRY ||
        !query->pPrivateDriverData || query->PrivateDriverDataSize < sizeof(D3DDDI_QUERYREGISTRY_INFO))
        return E_INVALIDARG;
    auto* info = static_cast<D3DDDI_QUERYREGISTRY_INFO*>(query->pPrivateDriverData);
    // Counts from the output field to the end of the caller's block, so extra memory allocated
    // behind the structure is included.
    const size_t room = query->PrivateDriverDataSize - offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword);
    Input* input = g_script.registry;
    if (!input || input->Empty()) {
        AnswerFromRegistry(info, room);
        return S_OK;
    }
    // Bit 1 fails the call, bit 2 takes the status from the input, bit 4 takes the stated size
    // from it. With 4 set, the reply may claim 0xFFFFFFFF bytes when only a few were written.
    const uint8_t control = input->U8();
    std::vector<uint8_t> bytes = input->Bytes(input->U16());
    const size_t written = std::min(bytes.size(), room);
    if (written) {
        std::memcpy(reinterpret_cast<BYTE*>(info) + offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword), bytes.data(),
                    written);
    }
    // The status as the runtime writes it: any 32-bit word.
    const UINT status = (control & 2) ? input->U32() : UINT(D3DDDI_QUERYREGISTRY_STATUS_SUCCESS);
    // Copied as bytes because the word may be a value the enumeration does not have.
    std::memcpy(reinterpret_cast<BYTE*>(info) + offsetof(D3DDDI_QUERYREGISTRY_INFO, Status), &status, 4);
    info->OutputValueSize = (control & 4) ? input->U32() : ULONG(written);
    // A failing call has already changed the block, so readers meet failure together with data.
    return (control & 1) ? E_FAIL : S_OK;
}

// Call it inside a Run body, since Run clears the pointer before the body starts; the input must
// outlive the queries.
void ScriptRegistryAnswers(Input* input) { g_script.registry = input; }

// Routes the listed escape codes through the input by replacing gdi32's D3DKMTEscape export. Call
// it inside a Run body, before the code under test looks the thunk up.
void ScriptEscapes(Input* input, const std::vector<UINT>& codes) {
    g_script.escapes = input;
    g_script.escapeCodes = codes;
    HMODULE gdi32 = GetModuleHandleA("gdi32.dll");
    if (!gdi32) gdi32 = LoadLibraryA("gdi32.dll");
    FARPROC served = gdi32 ? GetProcAddress(gdi32, "D3DKMTEscape") : nullptr;
    if (!served) Fault("machine", "the simulated kernel driver has no escape thunk");
    // A second call in one run finds the hook already installed. Saving that as the served thunk
    // would make ScriptedEscape call itself without end.
    if (reinterpret_cast<void*>(served) != reinterpret_cast<void*>(&ScriptedEscape)) {
        g_script.servedEscape = reinterpret_cast<PFND3DKMT_ESCAPE>(reinterpret_cast<void (*)()>(served));
    }
    tdnwin32::RegisterBuiltinExport("gdi32.dll", "D3DKMTEscape", reinterpret_cast<void*>(&ScriptedEscape));
}

void Run(const char* target, const std::function<void()>& body) {
    tdnwin32::ResetMachine();
    simkmd::Install();  // puts the simulated driver's own thunks back
    simkmd::Reset();
    g_script.registry = nullptr;
    g_script.escapes = nullptr;
    g_script.escapeCodes.clear();
    g_script.lastTargetCount = 0;
    // Counted after the resets, so blocks that live longer than one run, such as a device a target
    // keeps, do not count as leaks.
    const SIZE_T before = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    body();
    const SIZE_T after = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    // An Input declared in the body is gone by now, so these pointers must not be left for a later
    // call to follow.
    g_script.registry = nullptr;
    g_script.escapes = nullptr;
    // Compares for inequality because a lower count is a fault too: the body then freed blocks it
    // did not allocate.
    if (after != before) {
        Fault(target, "the private heap holds " + std::to_string(after) + " blocks after the run, " +
                          std::to_string(before) + " before");
    }
    // Unlike the heap, handles have no baseline: simkmd::Reset has run, and none may be open at
    // the end.
    if (simkmd::OpenAdapterHandles() != 0 || simkmd::OpenDeviceHandles() != 0) {
        Fault(target, "kernel adapter or device handles left open");
    }
}

// ---------------------------------------------------------------------------------------
// The module's readers
// ---------------------------------------------------------------------------------------
namespace {

void InitAdapter(tdn::AdapterOpenInfo* info, D3D10DDIARG_OPENADAPTER* openArgs, ProbeRun* run) {
    // One GPU makes no group, and a count above kMgpuMaxGpus would not fit the per-GPU arrays.
    if (info->GpuCount < 2 || info->GpuCount > tdn::kMgpuMaxGpus) return;
    tdn::FixupQopAdapterLinks(&info->Info, &info->Topology);
    // Either the detail flag or a reported interface version of at least 0x2600 selects the
    // callback store. The version counts only if its own flag says it is present.
    const bool runtimeRegistry =
        (info->Flags & tdn::kOpenInfoDetailFlag) ||
        ((info->Info.Flags & tdn::kInfoFlagInterfaceVersion) && info->Info.KmdInterfaceVersion >= 0x2600);
    tdn::SettingsStore* store = nullptr;
    if (runtimeRegistry) {
        tdn::SettingsQueryContext context = {&RuntimeQueryRegistry, RuntimeAdapter()};
        store = tdn::CreateCallbackSettings(&context);
    } else {
        store = tdn::CreateRegistrySettings(info->DriverName);
    }
    if (!store) return;
    auto* adapter = new FuzzAdapter();
    if (adapter) {
        adapter->Init(info->GpuCount, info->QopServices, nullptr, store, &info->Info, &info->Topology, openArgs);
        run->mode = adapter->Mode;
        if (adapter->PrimaryGpu >= adapter->GpuCount && adapter->Mode == tdn::kModePassthrough)
            Fault("adapter", "the pass-through GPU lies beyond the group");
        // The shift leaves just the bits for GPU numbers from kMgpuMaxGpus up, which must all be
        // clear.
        if (adapter->GpuMask >> tdn::kMgpuMaxGpus) Fault("adapter", "the GPU mask names GPUs beyond the per-GPU arrays");
        if (adapter->Settings) CheckSettings(adapter->Settings, adapter->GpuCount);
        tdn::MgpuAdapter::Release(adapter);
    }
    // The adapter was given the store in Init, so it is released first and the store goes last.
    tdn::DestroySettings(store);
}

}  // namespace

// Runs the Direct3D 10 probe, builds an adapter from its result if it succeeded, then runs the
// Direct3D 9 probe whatever the first returned. The registry and escape replies are those the
// target scripted beforehand.
ProbeRun RunProbesAndAdapter() {
    ProbeRun run;
    D3DDDI_ADAPTERCALLBACKS callbacks = RuntimeCallbacks();

    D3D10_2DDI_ADAPTERFUNCS funcs = {};
    D3D10DDIARG_OPENADAPTER args = {};
    args.hRTAdapter.handle = RuntimeAdapter();
    args.Interface = D3D11_0_DDI_INTERFACE_VERSION;
    args.Version = 9;
    args.pAdapterCallbacks = &callbacks;
    args.pAdapterFuncs_2 = &funcs;
    auto info = std::make_unique<tdn::AdapterOpenInfo>();
    tdn::QopServiceTable qop = {};
    tdn::AdapterServiceTable services = {};
    BYTE vendorBlock[tdn::kVendorQueryBlockSize] = {};
    char vendorDir[MAX_PATH] = {};
    info->Version = tdn::kAdapterOpenInfoVersion;
    info->OpenArgs = &args;
    info->QopServices = &qop;
    info->AdapterServices = &services;
    info->VendorQueryBlock = vendorBlock;
    run.hr10 = tdn::ProbeAdapter10(info.get(), vendorDir);
    if (run.hr10 == S_OK) {
        if (!std::memchr(vendorDir, 0, sizeof vendorDir) || !std::memchr(info->DriverName, 0, sizeof info->DriverName))
            Fault("probe", "a text of the probe is not terminated");
        // A count above kKmdMaxGpus is a fault only with a topology mode set; otherwise
        // InitAdapter applies its own limit.
        if (info->GpuCount > tdn::kKmdMaxGpus && info->Topology.TopologyMode != 0)
            Fault("probe", "the probe counts more GPUs than its arrays hold");
        char text[4096];
        // The text is thrown away: the call is made to run the formatter over whatever the probe
        // read.
        tdn::FormatProbeSummary(info.get(), vendorDir, text, sizeof text);
        run.gpuCount = info->GpuCount;
        InitAdapter(info.get(), &args, &run);
    }

    D3DDDIARG_OPENADAPTER args9 = {};
    args9.hAdapter = RuntimeAdapter();
    args9.Interface = 0x9;
    args9.Version = 0x9001;
    args9.pAdapterCallbacks = &callbacks;
    auto info9 = std::make_unique<tdn::AdapterOpenInfo9>();
    tdn::QopServiceTable qop9 = {};
    tdn::AdapterServiceTable services9 = {};
    char vendorDir9[MAX_PATH] = {};
    info9->Version = tdn::kAdapterOpenInfoVersion;
    info9->OpenArgs = &args9;
    info9->QopServices = &qop9;
    info9->AdapterServices = &services9;
    run.hr9 = tdn::ProbeAdapter9(info9.get(), vendorDir9);
    return run;
}

HRESULT RunOmbrelQuery(UINT flags) {
    BYTE record[sizeof(tdn::OmbrelDeviceInfo)] = {};
    HRESULT hr = tdn::QueryOmbrelDeviceInfo(tdnwin32::MonitorHandle(0), 0, flags, record);
    tdn::QueryOmbrelDeviceInfo(tdnwin32::MonitorHandle(0), 1, flags, record);
    const UINT chosen = tdn::GetObExtGpuOverride();
    // The override is read after both queries but judged only if the first succeeded. The pair has
    // GPUs 0 and 1, so 2 and up is out of range.
    if (hr == S_OK && chosen >= 2) Fault("ombrel", "the query chose a GPU beyond the pair");
    // These globals outlive the run and Run does not reset them; left set, they would let one
    // input affect the next.
    tdn::ResetObExtGlobals();
    return hr;
}

// With kernel set, the facts hold a kernel adapter that the caller must give back through
// ReleaseFacts, or Run reports the open handle.
tdn::MgpuSettingsFacts PairFacts(bool kernel) {
    tdn::MgpuSettingsFacts facts = tdntest::PairSettingsFacts();
    facts.Kmt = kernel ? tdn::CreateKmtAdapter(0) : nullptr;
    return facts;
}

void SetWordOverride(UINT word, const std::string& text) {
    const tdn::SettingsWordInfo* row = tdn::FindSettingsWordInfo(word);
    // A word without a named row cannot be overridden, and going on would quietly test the default
    // instead.
    if (!row || !row->ValueName) Fault("machine", "no override for word " + std::to_string(word));
    tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, kTdnKey, tdnwin32::Utf16(row->ValueName), tdnwin32::Utf16(text));
}

// Fills the simulated registry from the input, up to limit values, before the module reads it.
// Names come from the lists the module knows or are raw units, and types and data need not match.
void WriteRegistryValues(Input* input, unsigned limit) {
    // The names the module reads beside the settings words.
    static const char* const kOtherNames[] = {"FennoryxAI",
                                              "AntiStuttering",
                                              "Swiftlatch",
                                              "AfrTransferCheck",
                                              "D3DVendorName",
                                              "MiracastDriverName",
                                              "01507001da112e57d32df9794e550b775034e349",
                                              "b62bc308385c390e872f835780c52151b19e25b0"};
    static const DWORD kTypes[] = {REG_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_EXPAND_SZ, REG_QWORD, REG_NONE};
    constexpr unsigned kTableRows = sizeof tdn::kSettingsWordTable / sizeof tdn::kSettingsWordTable[0];
    for (unsigned n = 0; n < limit && !input->Empty(); ++n) {
        // One byte steers the value: bits 1 to 3 give the type, 0x10 a known name, 1 and 0x20 the
        // key. For 0x14, (0x14 >> 1) & 7 is 2, so REG_DWORD, with a known name, in the driver key.
        const uint8_t selector = input->U8();
        const unsigned typeIndex = (selector >> 1) & 7;
        // Index 7 lies past the list and takes the type from a further byte, which allows types
        // the registry does not define.
        const DWORD type = typeIndex < 7 ? kTypes[typeIndex] : DWORD(input->U8());
        std::u16string name;
        if (selector & 0x10) {
            // Indices past the settings table go on into the other names and wrap: kTableRows + 9
            // picks the second of the eight.
            const unsigned index = input->U8();
            const char* text = index < kTableRows ? tdn::kSettingsWordTable[index].ValueName
                                                  : kOtherNames[(index - kTableRows) % (sizeof kOtherNames / sizeof kOtherNames[0])];
            // Skips before the data is read, so the next byte of input is taken as a new selector.
            if (!text) continue;
            name = tdnwin32::Utf16(text);
        } else {
            // Up to 255 raw UTF-16 units, so the name may be empty or contain zeros and unpaired
            // surrogates.
            const unsigned units = input->U8();
            for (unsigned i = 0; i < units; ++i) name.push_back(char16_t(input->U16()));
        }
        std::vector<uint8_t> data = input->Bytes(input->U16());
        const std::u16string key = (selector & 1) ? kTdnKey : (selector & 0x20) ? kDriverKey + u"\\UMD\\TDN" : kDriverKey;
        tdnwin32::SetRegistryValue(HKEY_LOCAL_MACHINE, key, name, type, data.data(), DWORD(data.size()));
    }
}

// Clearing the pointer makes a second call harmless, and facts made without a kernel adapter may
// be passed too.
void ReleaseFacts(tdn::MgpuSettingsFacts* facts) {
    if (facts->Kmt) facts->Kmt->Release();
    facts->Kmt = nullptr;
}

void RunStoreSettings(bool runtime) {
    tdn::SettingsStore* store = nullptr;
    if (runtime) {
        tdn::SettingsQueryContext context = {&RuntimeQueryRegistry, RuntimeAdapter()};
        store = tdn::CreateCallbackSettings(&context);
    } else {
        store = tdn::CreateRegistrySettings(kDriverKeyKernelPath);
    }
    // Made without a kernel adapter, so there is nothing to hand to ReleaseFacts.
    tdn::MgpuSettingsFacts facts = PairFacts(false);
    RunSettings(store, &facts);
    // RunSettings has deleted the settings by now, so nothing made from the store outlives it.
    tdn::DestroySettings(store);
}

void CheckSettings(const tdn::MgpuSettings* settings, UINT gpuCount) {
    using S = tdn::MgpuSettings;
    // Words read as GPU indices stay within the per-GPU arrays; ring and batch sizes within
    // what their readers allocate.
    for (UINT word : {UINT(S::TdnPanelGpu), UINT(S::HighPerfGpu), UINT(S::LowPowerGpu)}) {
        if (settings->Word(word) > 3) Fault("settings", "a GPU index word beyond the per-GPU arrays");
    }
    if (settings->Word(S::XferTiledRingSize) > 8 || settings->Word(S::XferDirectRingSize) > 4 ||
        settings->Word(S::XferStagingBudget) < 4096)
        Fault("settings", "a transfer word outside its clamp");
    for (UINT word : {UINT(S::EpMtBatchSize), UINT(S::GpuMtBatchSize), UINT(S::XlatMtBatchSize)}) {
        UINT v = settings->Word(word);
        // Both bounds are allowed values: 64 and 0x100000 pass, 63 does not.
        if (v < 64 || v > 0x100000) Fault("settings", "a batch size outside its bounds");
    }
    if (settings->Word(S::MaxGpuCount) > gpuCount) Fault("settings", "more GPUs than the adapter has");
}

void RunSettings(tdn::SettingsStore* store, const tdn::MgpuSettingsFacts* facts) {
    tdn::MgpuSettings* settings = nullptr;
    // Create returns 0 on success; a refusal is an acceptable outcome for odd input and is no
    // fault.
    if (tdn::MgpuSettings::Create(nullptr, facts, store, &settings) != 0 || !settings) return;
    // Without facts there is no GPU count to compare with, and the largest UINT lets that one
    // check pass.
    CheckSettings(settings, facts ? facts->GpuCount : 0xFFFFFFFFu);
    delete settings;
}

}  // namespace tdnfuzz
