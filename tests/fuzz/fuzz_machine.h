// The simulated machine the fuzz targets drive the module's readers on: the stand-in Windows
// machine and the simulated kernel driver, reset before every input, a runtime whose adapter
// callbacks answer from that driver (or from the input), escapes whose replies the input can
// rewrite, and the module's own steps that read each outside input (the GPU probe, the
// adapter's initialisation, the switchable-graphics query, the settings and the profile).
//
// Every run must leave the module's private heap as it found it: a block left behind is a
// fault, reported as a crash.
#pragma once

#include "adapter/probe.h"
#include "ddi/d3d10umddi.h"
#include "settings/mgpu_settings.h"
#include "settings/settings_store.h"
#include "simkmd/adapter_info.h"
#include "win32/win32.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tdnfuzz {

// The input, read front to back; past its end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    size_t Left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // n bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t n);
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The driver key as the simulated kernel driver names it, and below HKEY_LOCAL_MACHINE.
extern const char kDriverKeyKernelPath[];
extern const std::u16string kDriverKey;
extern const std::u16string kTdnKey;

// One run of a target: the machine and the simulated kernel driver put back to their defaults
// (one adapter, 2400 zero bytes), `body` run, then the private heap checked. Aborts, naming
// the target, when the run left blocks of the private heap alive.
void Run(const char* target, const std::function<void()>& body);

// The bytes padded with zeros (or cut) to `size`.
std::vector<uint8_t> Sized(std::vector<uint8_t> bytes, size_t size);
// The GPU count at byte 8 of a block (zero for a shorter one).
uint32_t BlockGpuCount(const std::vector<uint8_t>& bytes);

// Two linked GPUs whose kernel interface sends the probe and the settings through the runtime's
// registry query.
simkmd::Topology RuntimeRoadPair();
// A topology the module takes as a multi-GPU group: `kind` (2 linked, 3 switchable) over n GPUs.
simkmd::Topology GroupTopology(INT kind, unsigned n);

// ---------------------------------------------------------------------------------------
// The runtime
// ---------------------------------------------------------------------------------------
// The runtime's registry query (pfnQueryAdapterInfoCb2). Without a scripted answer it reads the
// machine's registry under the driver key, as the runtime does: "UMD\TDN\name" from the "TDN"
// subkey, "UMD\name" and "name" from the key itself.
HRESULT APIENTRY RuntimeQueryRegistry(HANDLE adapter, const D3DDDICB_QUERYADAPTERINFO2* query);
// From now on every registry answer comes from the input, one answer per query: a control byte
// (bit 0 the call fails, bit 1 the status from the next u32 instead of success, bit 2 the
// output size from the next u32 instead of the bytes written), a u16 count and that many bytes
// written into the record's room (at most the room). An input that has run out answers as the
// registry would. Until the end of the run.
void ScriptRegistryAnswers(Input* input);

// The adapter callbacks of the runtime: adapter information from the simulated kernel driver's
// adapter 0, the registry query above.
D3DDDI_ADAPTERCALLBACKS RuntimeCallbacks();
HANDLE RuntimeAdapter();

// ---------------------------------------------------------------------------------------
// Escapes
// ---------------------------------------------------------------------------------------
// From now on every private escape with one of the codes is first served by the simulated
// kernel driver and then rewritten from the input, one reply per escape: a control byte
// (bit 0 D3DKMTEscape fails; bit 1 the status word from the next u32; bit 2 the output
// record replaced by the next bytes, as many as it has; bit 3 a u16 count and that many bytes
// written into the caller's buffer the request names, at most its size). An input that has
// run out leaves the replies as served. Until the end of the run.
void ScriptEscapes(Input* input, const std::vector<UINT>& codes);

// ---------------------------------------------------------------------------------------
// The module's readers
// ---------------------------------------------------------------------------------------
// Both GPU probes over the runtime, the summary text of the first, and for a probe that found a
// multi-GPU group the adapter's initialisation on what it found (settings over the store the
// open would choose, checked as RunSettings checks them; the mode decision; no vendor drivers). The results are returned for the caller's
// own checks.
struct ProbeRun {
    HRESULT hr10 = E_FAIL;
    HRESULT hr9 = E_FAIL;
    UINT gpuCount = 0;
    UINT mode = 0;
};
ProbeRun RunProbesAndAdapter();

// The switchable-graphics query on monitor 0 with `flags`, GPU index 0 and 1: the results.
HRESULT RunOmbrelQuery(UINT flags);

// Facts of a two-GPU Direct3D 10/11 adapter, with kernel access when `kernel` (opened here,
// released by ReleaseFacts).
tdn::MgpuSettingsFacts PairFacts(bool kernel);
void ReleaseFacts(tdn::MgpuSettingsFacts* facts);

// A settings word's registry override below the "TDN" subkey.
void SetWordOverride(UINT word, const std::string& text);

// Registry values under the driver key and its "TDN" subkey, from the input, up to `limit`
// values. Each: a selector byte (bit 0 the "TDN" subkey, else bit 5 the "UMD\TDN" subkey, where
// the GPU probe reads its overrides directly; bits 1-3 the type: REG_SZ,
// REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_EXPAND_SZ, REG_QWORD, REG_NONE, or a type byte that
// follows; bit 4 the name of a settings word, by the index byte that follows, else a length
// byte and that many UTF-16 units), a u16 byte count and the data.
void WriteRegistryValues(Input* input, unsigned limit);

// Settings over the store as an adapter open makes them (with the profile's detection); the
// settings are checked and deleted. The store stays the caller's.
void RunSettings(tdn::SettingsStore* store, const tdn::MgpuSettingsFacts* facts);
// The checks on settings of an adapter of gpuCount GPUs: GPU-index words within the per-GPU
// arrays, transfer words within their clamps, batch sizes within their bounds, no more GPUs
// than the adapter has.
void CheckSettings(const tdn::MgpuSettings* settings, UINT gpuCount);

// RunSettings over a store of the driver key: through the runtime's registry query, or the
// registry back end.
void RunStoreSettings(bool runtime);

// Fails the run with a message (a fault the module must not show).
[[noreturn]] void Fault(const char* target, const std::string& what);

}  // namespace tdnfuzz
