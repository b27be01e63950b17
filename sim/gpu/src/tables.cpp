// The simulated GPU's adapter, the filling of the runtime's device and DXGI tables, and the
// DXGI entries.
#include "device.h"
#include "tiled_entries.h"
#include "ddi/d3d10umddi_wddm2.h"
#include "ddi/d3d10umddi_states.h"

#include <algorithm>
#include <cmath>

namespace simgpu::detail {
namespace {

// The device-table slots by interface version, in table order.
#define SIMGPU_SLOTS_10_0(X) \
    X(pfnDefaultConstantBufferUpdateSubresourceUP) \
    X(pfnVsSetConstantBuffers) \
    X(pfnPsSetShaderResources) \
    X(pfnPsSetShader) \
    X(pfnPsSetSamplers) \
    X(pfnVsSetShader) \
    X(pfnDrawIndexed) \
    X(pfnDraw) \
    X(pfnDynamicIABufferMapNoOverwrite) \
    X(pfnDynamicIABufferUnmap) \
    X(pfnDynamicConstantBufferMapDiscard) \
    X(pfnDynamicIABufferMapDiscard) \
    X(pfnDynamicConstantBufferUnmap) \
    X(pfnPsSetConstantBuffers) \
    X(pfnIaSetInputLayout) \
    X(pfnIaSetVertexBuffers) \
    X(pfnIaSetIndexBuffer) \
    X(pfnDrawIndexedInstanced) \
    X(pfnDrawInstanced) \
    X(pfnDynamicResourceMapDiscard) \
    X(pfnDynamicResourceUnmap) \
    X(pfnGsSetConstantBuffers) \
    X(pfnGsSetShader) \
    X(pfnIaSetTopology) \
    X(pfnStagingResourceMap) \
    X(pfnStagingResourceUnmap) \
    X(pfnVsSetShaderResources) \
    X(pfnVsSetSamplers) \
    X(pfnGsSetShaderResources) \
    X(pfnGsSetSamplers) \
    X(pfnSetRenderTargets) \
    X(pfnShaderResourceViewReadAfterWriteHazard) \
    X(pfnResourceReadAfterWriteHazard) \
    X(pfnSetBlendState) \
    X(pfnSetDepthStencilState) \
    X(pfnSetRasterizerState) \
    X(pfnQueryEnd) \
    X(pfnQueryBegin) \
    X(pfnResourceCopyRegion) \
    X(pfnResourceUpdateSubresourceUP) \
    X(pfnSoSetTargets) \
    X(pfnDrawAuto) \
    X(pfnSetViewports) \
    X(pfnSetScissorRects) \
    X(pfnClearRenderTargetView) \
    X(pfnClearDepthStencilView) \
    X(pfnSetPredication) \
    X(pfnQueryGetData) \
    X(pfnFlush) \
    X(pfnGenMips) \
    X(pfnResourceCopy) \
    X(pfnResourceResolveSubresource) \
    X(pfnResourceMap) \
    X(pfnResourceUnmap) \
    X(pfnResourceIsStagingBusy) \
    X(pfnRelocateDeviceFuncs) \
    X(pfnCalcPrivateResourceSize) \
    X(pfnCalcPrivateOpenedResourceSize) \
    X(pfnCreateResource) \
    X(pfnOpenResource) \
    X(pfnDestroyResource) \
    X(pfnCalcPrivateShaderResourceViewSize) \
    X(pfnCreateShaderResourceView) \
    X(pfnDestroyShaderResourceView) \
    X(pfnCalcPrivateRenderTargetViewSize) \
    X(pfnCreateRenderTargetView) \
    X(pfnDestroyRenderTargetView) \
    X(pfnCalcPrivateDepthStencilViewSize) \
    X(pfnCreateDepthStencilView) \
    X(pfnDestroyDepthStencilView) \
    X(pfnCalcPrivateElementLayoutSize) \
    X(pfnCreateElementLayout) \
    X(pfnDestroyElementLayout) \
    X(pfnCalcPrivateBlendStateSize) \
    X(pfnCreateBlendState) \
    X(pfnDestroyBlendState) \
    X(pfnCalcPrivateDepthStencilStateSize) \
    X(pfnCreateDepthStencilState) \
    X(pfnDestroyDepthStencilState) \
    X(pfnCalcPrivateRasterizerStateSize) \
    X(pfnCreateRasterizerState) \
    X(pfnDestroyRasterizerState) \
    X(pfnCalcPrivateShaderSize) \
    X(pfnCreateVertexShader) \
    X(pfnCreateGeometryShader) \
    X(pfnCreatePixelShader) \
    X(pfnCalcPrivateGeometryShaderWithStreamOutput) \
    X(pfnCreateGeometryShaderWithStreamOutput) \
    X(pfnDestroyShader) \
    X(pfnCalcPrivateSamplerSize) \
    X(pfnCreateSampler) \
    X(pfnDestroySampler) \
    X(pfnCalcPrivateQuerySize) \
    X(pfnCreateQuery) \
    X(pfnDestroyQuery) \
    X(pfnCheckFormatSupport) \
    X(pfnCheckMultisampleQualityLevels) \
    X(pfnCheckCounterInfo) \
    X(pfnCheckCounter) \
    X(pfnDestroyDevice) \
    X(pfnSetTextFilterSize)

// Slots that 10.1 appends to the 101 of 10.0, giving 103. Each later list is likewise only the
// step from the table before it, so a table is covered by expanding the lists in sequence up to
// its version.
#define SIMGPU_SLOTS_10_1(X) \
    X(pfnResourceConvert) \
    X(pfnResourceConvertRegion)

// The 47 slots added by 11.0, which bring the table from 103 to 150 entries. The filling code
// tests for exactly that size before it expands this list, because smaller tables have no such
// members.
#define SIMGPU_SLOTS_11_0(X) \
    X(pfnDrawIndexedInstancedIndirect) \
    X(pfnDrawInstancedIndirect) \
    X(pfnCommandListExecute) \
    X(pfnHsSetShaderResources) \
    X(pfnHsSetShader) \
    X(pfnHsSetSamplers) \
    X(pfnHsSetConstantBuffers) \
    X(pfnDsSetShaderResources) \
    X(pfnDsSetShader) \
    X(pfnDsSetSamplers) \
    X(pfnDsSetConstantBuffers) \
    X(pfnCreateHullShader) \
    X(pfnCreateDomainShader) \
    X(pfnCheckDeferredContextHandleSizes) \
    X(pfnCalcDeferredContextHandleSize) \
    X(pfnCalcPrivateDeferredContextSize) \
    X(pfnCreateDeferredContext) \
    X(pfnAbandonCommandList) \
    X(pfnCalcPrivateCommandListSize) \
    X(pfnCreateCommandList) \
    X(pfnDestroyCommandList) \
    X(pfnCalcPrivateTessellationShaderSize) \
    X(pfnPsSetShaderWithIfaces) \
    X(pfnVsSetShaderWithIfaces) \
    X(pfnGsSetShaderWithIfaces) \
    X(pfnHsSetShaderWithIfaces) \
    X(pfnDsSetShaderWithIfaces) \
    X(pfnCsSetShaderWithIfaces) \
    X(pfnCreateComputeShader) \
    X(pfnCsSetShader) \
    X(pfnCsSetShaderResources) \
    X(pfnCsSetSamplers) \
    X(pfnCsSetConstantBuffers) \
    X(pfnCalcPrivateUnorderedAccessViewSize) \
    X(pfnCreateUnorderedAccessView) \
    X(pfnDestroyUnorderedAccessView) \
    X(pfnClearUnorderedAccessViewUint) \
    X(pfnClearUnorderedAccessViewFloat) \
    X(pfnCsSetUnorderedAccessViews) \
    X(pfnDispatch) \
    X(pfnDispatchIndirect) \
    X(pfnSetResourceMinLOD) \
    X(pfnCopyStructureCount) \
    X(pfnRecycleCommandList) \
    X(pfnRecycleCreateCommandList) \
    X(pfnRecycleCreateDeferredContext) \
    X(pfnRecycleDestroyCommandList)

// Five more slots, 150 to 155. The smallest table that FillLater fills ends here, so that function
// expands this list without a size test.
#define SIMGPU_SLOTS_11_1(X) \
    X(pfnDiscard) \
    X(pfnAssignDebugBinary) \
    X(pfnDynamicConstantBufferMapNoOverwrite) \
    X(pfnCheckDirectFlipSupport) \
    X(pfnClearView)

// Nine more slots, 155 to 164. The tile entries get real bodies in FillLater, while pfnSetMarker
// and pfnSetMarkerMode keep the accepting one.
#define SIMGPU_SLOTS_WDDM1_3(X) \
    X(pfnUpdateTileMappings) \
    X(pfnCopyTileMappings) \
    X(pfnCopyTiles) \
    X(pfnUpdateTiles) \
    X(pfnTiledResourceBarrier) \
    X(pfnGetMipPacking) \
    X(pfnResizeTilePool) \
    X(pfnSetMarker) \
    X(pfnSetMarkerMode)

// These members are named by their zero-based position: the table before them has 164 entries, so
// the first new one is number 164 and the last is 167, for a total of 168.
#define SIMGPU_SLOTS_WDDM2_0(X) \
    X(pfnDeviceFunc164) \
    X(pfnDeviceFunc165) \
    X(pfnDeviceFunc166) \
    X(pfnDeviceFunc167)

// Positions 168 and 169, for a total of 170.
#define SIMGPU_SLOTS_WDDM2_2(X) \
    X(pfnDeviceFunc168) \
    X(pfnDeviceFunc169)

// Positions 170 to 173, for a total of 174. The first of them is a size entry and is therefore set
// through SIMGPU_SIZE after the list has been expanded.
#define SIMGPU_SLOTS_WDDM2_3(X) \
    X(pfnCalcPrivateShaderCacheSessionSize) \
    X(pfnCreateShaderCacheSession) \
    X(pfnDestroyShaderCacheSession) \
    X(pfnSetShaderCacheSession)

// Positions 174 and 175, for a total of 176, the largest device table filled here.
#define SIMGPU_SLOTS_WDDM2_6(X) \
    X(pfnDeviceFunc174) \
    X(pfnDeviceFunc175)

// ---------------------------------------------------------------------------------------
// Entries that share one body; the slot's name (without "pfn") is what is logged.
// ---------------------------------------------------------------------------------------
constexpr const char* Logged(const char* member) { return member + 3; }

// The scalar arguments of an entry, logged as "a1", "a2", ... by position after the device.
constexpr const char* kArgNames[] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11", "a12"};
// Logs one argument if it is an integer or an enumeration. Pointers, handles and floating-point
// values compile to an empty body, so the caller can pass its whole argument pack without sorting
// it first.
template <typename T>
void AddScalar(Entry& e, size_t index, T value) {
    // The test has to be made at compile time, since a handle structure has no conversion to
    // uint64_t and the cast below would not compile for it.
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        // There are twelve names; an argument past the twelfth is dropped rather than read beyond
        // the array.
        if (index < std::size(kArgNames)) e.Add(kArgNames[index], uint64_t(value));
    }
}

// Accepted and logged with its scalar arguments, nothing else; honours the failure rules.
template <Name N, typename R, typename... A>
R APIENTRY Ignored(D3D10DDI_HDEVICE hDevice, A... args) {
    // The signature is deduced from the slot this function is assigned to, so one template fits
    // slots of different argument lists and return types. DeviceOf may give no device, and the log
    // entry then carries GPU 0 and device 0.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, Logged(N.text), {{"device", dev ? dev->id : 0}});
    // The index advances for each argument, also for those that log nothing, so a name tells the
    // true position. A call with a handle and then two UINTs logs "a2" and "a3", not "a1" and
    // "a2".
    size_t index = 0;
    (AddScalar(e, index++, args), ...);
    if (!dev) {
        e.Result(E_INVALIDARG);
    } else if (e.Injected()) {
        // An injected failure leaves by the path the slot's form offers: a slot returning HRESULT
        // hands it back directly, while the other slots have no room for one and report it through
        // the device's Error.
        if constexpr (std::is_same_v<R, HRESULT>) {
            return e.InjectedResult();
        } else {
            dev->Error(e.InjectedResult());
        }
    }
    // With a device and no injected failure, an HRESULT slot answers E_NOTIMPL, whereas a void
    // slot simply returns and looks accepted to the runtime.
    if constexpr (std::is_same_v<R, HRESULT>) {
        return e.Result(E_NOTIMPL);
    } else if constexpr (!std::is_void_v<R>) {
        // Any other return type gives its zero value, for example FALSE for a BOOL slot.
        return R{};
    }
}

// Device function 174: the resource it names (its id, 0 for none) and its four values.
void APIENTRY DeviceFunc174(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE h, UINT a, UINT output, UINT b, UINT64 c) {
    // The scalar values go into the log entry when it is built, before Begin can stop the call, so
    // a stopped call still shows what it was given.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "DeviceFunc174",
            {{"device", dev ? dev->id : 0}, {"a", a}, {"output", output}, {"b", b}, {"c", c}});
    if (!Begin(e, dev)) return;
    // An empty handle is never looked up. A handle that yields no resource is logged as 0 as well
    // and does not refuse the call.
    std::shared_ptr<Resource> r = h.pDrvPrivate ? ResourceOf(dev, h.pDrvPrivate) : nullptr;
    e.Add("resource", r ? r->id : 0);
}

// Answers how much private memory the runtime must set aside for an object before it calls the
// matching create entry. The description arguments are unnamed because the answer does not depend
// on them: each slot using this gets kObjectSize, which must therefore be enough for whatever any
// of those create entries puts there.
template <Name N, typename... A>
SIZE_T APIENTRY CalcSize(D3D10DDI_HDEVICE hDevice, A...) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, Logged(N.text), {{"device", dev ? dev->id : 0}});
    // The return type is a size and cannot carry an error, so a missing device is recorded in the
    // log entry and the caller receives 0.
    if (!dev) {
        e.Result(E_INVALIDARG);
        return 0;
    }
    // An injected failure also shows up as size 0, and no "size" value is logged for it.
    if (e.Injected()) return 0;
    e.Add("size", kObjectSize);
    return kObjectSize;
}

// The description's bytes are kept with the call in the slot's form (its record size).
template <Name N, Kind K, typename Desc, typename H, typename HRT>
void APIENTRY CreateObject(D3D10DDI_HDEVICE hDevice, Desc desc, H h, HRT) {
    using Record = std::remove_cv_t<std::remove_pointer_t<Desc>>;
    // Only a pointer to a complete structure has a size that can be taken. For any other form of
    // the argument the object is created without description bytes instead of failing to compile.
    if constexpr (std::is_class_v<Record> && requires { sizeof(Record); }) {
        // A null description is passed on with size 0, so that pointer and size agree.
        CreatePlain(hDevice, h.pDrvPrivate, K, Logged(N.text), 0, nullptr, desc, desc ? sizeof(Record) : 0);
    } else {
        CreatePlain(hDevice, h.pDrvPrivate, K, Logged(N.text), 0, nullptr);
    }
}

// The name and the kind are written out where the slot is filled; the handle type is deduced from
// the slot. One body can thus serve handle structures that are distinct types but all carry
// pDrvPrivate.
template <Name N, Kind K, typename H>
void APIENTRY DestroyObject(D3D10DDI_HDEVICE hDevice, H h) {
    DestroyPlain(hDevice, h.pDrvPrivate, K, Logged(N.text));
}

// The same scheme as DestroyObject, but views go through DestroyViewImpl, so a view slot must not
// be given DestroyObject.
template <Name N, Kind K, typename H>
void APIENTRY DestroyView(D3D10DDI_HDEVICE hDevice, H h) {
    DestroyViewImpl(hDevice, h.pDrvPrivate, K, Logged(N.text));
}

// What a shader is made from, as bytes a test can compare between GPUs (no addresses): the token
// stream, then the stream-output declaration's counts, stride or rasterized stream, entries
// and strides, then each signature's count and entries.
void AppendBytes(std::vector<uint8_t>& out, const void* from, size_t size) {
    // A null array adds nothing even when its count is not zero. The callers append the count
    // separately, so the count still shows that entries were announced.
    if (!from || !size) return;
    const auto* p = static_cast<const uint8_t*>(from);
    out.insert(out.end(), p, p + size);
}
// Appends the value's own bytes in memory order. Meant for plain numbers: a structure holding
// pointers would bring addresses into data that has to compare equal between GPUs.
template <typename T>
void AppendValue(std::vector<uint8_t>& out, const T& value) {
    AppendBytes(out, &value, sizeof value);
}

// Writes each count before its array, so that two signatures of different lengths cannot yield the
// same bytes merely by shifting entries from one array to the next. A null record adds nothing at
// all, not even zero counts.
template <typename Signatures>
void AppendSignatures(std::vector<uint8_t>& out, const Signatures* s) {
    if (!s) return;
    using Entry = std::remove_pointer_t<decltype(s->pInputSignature)>;
    // The element type is taken from the record itself, as the entry structure can differ between
    // record versions. Inside this function the alias Entry hides the log's Entry class.
    AppendValue(out, s->NumInputSignatureEntries);
    AppendBytes(out, s->pInputSignature, sizeof(Entry) * s->NumInputSignatureEntries);
    AppendValue(out, s->NumOutputSignatureEntries);
    AppendBytes(out, s->pOutputSignature, sizeof(Entry) * s->NumOutputSignatureEntries);
    // Only the record form used with tessellation shaders has the patch-constant member. The
    // requires test picks it out at compile time, so the other form needs no function of its own.
    if constexpr (requires { s->pPatchConstantSignature; }) {
        AppendValue(out, s->NumPatchConstantSignatureEntries);
        AppendBytes(out, s->pPatchConstantSignature, sizeof(Entry) * s->NumPatchConstantSignatureEntries);
    }
}

// 1 << 20 is 1,048,576 tokens, or 4 MiB at four bytes a token. The length comes out of the stream
// itself, so this also bounds how much memory a single create call makes the log copy.
constexpr UINT kMaxLoggedShaderTokens = 1u << 20;

// The token stream's second token is its length in tokens.
UINT CodeTokens(const UINT* code) { return code ? code[1] : 0; }

// Create entries receive their code in one of two ways: directly as a token pointer, or inside a
// stream-output record that has pShaderCode. This hides the difference from CreateShader; a null
// record gives null code, which CodeTokens then counts as 0.
template <typename First>
const UINT* CodeOf(First first) {
    if constexpr (std::is_same_v<First, const UINT*>) {
        return first;
    } else {
        return first ? first->pShaderCode : nullptr;
    }
}

// For the slots that pass a bare token pointer the whole body is discarded, so CreateShader can
// call this for any slot.
template <typename First>
void AppendStreamOutput(std::vector<uint8_t>& out, First first) {
    if constexpr (!std::is_same_v<First, const UINT*>) {
        // A null record adds nothing, just as it gave no code in CodeOf.
        if (!first) return;
        AppendValue(out, first->NumEntries);
        AppendBytes(out, first->pOutputStreamDecl, sizeof *first->pOutputStreamDecl * first->NumEntries);
        // The two stream-output records are told apart by their members. The one with NumStrides
        // has an array of strides and a rasterized stream; the other has a single stride, which is
        // written without a count.
        if constexpr (requires { first->NumStrides; }) {
            AppendValue(out, first->NumStrides);
            AppendValue(out, first->RasterizedStream);
            AppendBytes(out, first->BufferStridesInBytes, sizeof(UINT) * first->NumStrides);
        } else {
            AppendValue(out, first->StreamOutputStrideInBytes);
        }
    }
}

// One body for the shader-creating slots. First is the code pointer or the stream-output record,
// and Rest is whatever follows the runtime handle: signature records for most stages and nothing
// at all for compute, where the fold over it is empty.
template <Name N, typename First, typename... Rest>
void APIENTRY CreateShader(D3D10DDI_HDEVICE hDevice, First first, D3D10DDI_HSHADER h, D3D10DDI_HRTSHADER,
                           Rest... rest) {
    // The length is read before anything is copied because it decides whether the copy is made. A
    // stream of 100 tokens adds 400 bytes; null code counts as 0 tokens and adds none.
    const UINT* code = CodeOf(first);
    const UINT tokens = CodeTokens(code);
    std::vector<uint8_t> bytes;
    // A stream longer than any shader this driver takes is logged by its length alone.
    if (tokens <= kMaxLoggedShaderTokens) AppendBytes(bytes, code, size_t(tokens) * sizeof(UINT));
    // The order is fixed as code, stream output, signatures. Comparing two logs byte by byte
    // depends on it, so a new part belongs at the end.
    AppendStreamOutput(bytes, first);
    (AppendSignatures(bytes, rest), ...);
    // The token count is passed beside the bytes, so a stream too long to keep still shows its
    // length. The buffer is local and lives only until this call returns.
    CreatePlain(hDevice, h.pDrvPrivate, Kind::Shader, Logged(N.text), tokens, nullptr, bytes.data(), bytes.size());
}

// A shader bound with class instances: the shader, the count ("a2") and, as data, the count's
// interfaces followed by their pointer data.
template <Name N>
void APIENTRY SetShaderWithIfaces(D3D10DDI_HDEVICE hDevice, D3D10DDI_HSHADER h, UINT count, const UINT* interfaces,
                                  const D3D11DDIARG_POINTERDATA* pointerData) {
    // The count is named "a2" because it is the second argument after the device, the name it
    // would also have if Ignored were serving the slot.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, Logged(N.text), {{"device", dev ? dev->id : 0}, {"a2", count}});
    std::vector<uint8_t> bytes;
    // A null array adds no bytes, so the logged count can be greater than the data that follows
    // it.
    AppendBytes(bytes, interfaces, sizeof(UINT) * count);
    AppendBytes(bytes, pointerData, sizeof(D3D11DDIARG_POINTERDATA) * count);
    // The data is attached before Begin, so a call that is stopped there keeps the interfaces it
    // was given.
    e.AddData(bytes.data(), bytes.size());
    if (!Begin(e, dev)) return;
    // An empty handle binds no shader: it is accepted and logged without an "object" value.
    if (h.pDrvPrivate) {
        Object* o = ObjectOf(dev, h.pDrvPrivate, Kind::Shader);
        // A handle that names no shader object of this device is refused; the lookup asks for
        // Kind::Shader, so an object of another kind does not pass.
        if (!o) return Refuse(e, dev, E_INVALIDARG);
        e.Add("object", o->id);
    }
}

// Arg stands for the create record of the table's version. Assigning this template to the slot
// deduces it, and CreateResourceImpl then receives that record type unchanged.
template <typename Arg>
void APIENTRY CreateResourceEntry(D3D10DDI_HDEVICE hDevice, const Arg* a, D3D10DDI_HRESOURCE h,
                                  D3D10DDI_HRTRESOURCE rt) {
    CreateResourceImpl(hDevice, a, h, rt);
}

// Drops the runtime's handle for the view, which CreateShaderResourceViewImpl does not take. Used
// for the older record forms; tables with the newer form use CreateViewEntry.
template <typename Arg>
void APIENTRY CreateShaderResourceViewEntry(D3D10DDI_HDEVICE hDevice, const Arg* a, D3D10DDI_HSHADERRESOURCEVIEW h,
                                            D3D10DDI_HRTSHADERRESOURCEVIEW) {
    CreateShaderResourceViewImpl(hDevice, a, h);
}

// A view entry of any form: the slot's form gives the record.
template <Name N, Kind K, typename Arg, typename H, typename HRT>
void APIENTRY CreateViewEntry(D3D10DDI_HDEVICE hDevice, const Arg* a, H h, HRT) {
    CreateViewImpl(hDevice, a, h.pDrvPrivate, K, Logged(N.text));
}

// Stage tells the shared body which shader stage is meant. The tables pass 0 for pixel, 1 for
// vertex and -1 for the geometry, hull, domain and compute stages.
template <Name N, int Stage>
void APIENTRY SetConstantBuffers(D3D10DDI_HDEVICE hDevice, UINT start, UINT count, const D3D10DDI_HRESOURCE* b) {
    SetConstantBuffersImpl(hDevice, Logged(N.text), Stage, start, count, b);
}

// The numbering is that of the constant buffers with one difference: only the pixel stage has a
// number here, and the vertex stage is passed as -1 like the rest.
template <Name N, int Stage>
void APIENTRY SetShaderResources(D3D10DDI_HDEVICE hDevice, UINT start, UINT count,
                                 const D3D10DDI_HSHADERRESOURCEVIEW* v) {
    SetShaderResourcesImpl(hDevice, Logged(N.text), Stage, start, count, v);
}

// No stage argument is passed on; the logged name alone tells SetShaderImpl's caller which stage
// was bound.
template <Name N>
void APIENTRY SetShader(D3D10DDI_HDEVICE hDevice, D3D10DDI_HSHADER h) {
    SetShaderImpl(hDevice, Logged(N.text), h);
}

// The form up to 11.0, without copy flags. It serves both the default constant-buffer update and
// the general update, which differ here only in name.
template <Name N>
void APIENTRY UpdateSubresourceUP(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE hDst, UINT sub,
                                  const D3D10_DDI_BOX* box, const VOID* data, UINT rowPitch, UINT depthPitch) {
    UpdateSubresourceImpl(hDevice, Logged(N.text), hDst, sub, box, data, rowPitch, depthPitch);
}

// Serves the region copy and the converting region copy in the tables up to 11.0; from 11.1 on the
// slots have an extra flags argument and take CopyRegion11_1.
template <Name N>
void APIENTRY CopyRegion(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE hDst, UINT dstSub, UINT x, UINT y, UINT z,
                         D3D10DDI_HRESOURCE hSrc, UINT srcSub, const D3D10_DDI_BOX* box) {
    CopyRegionImpl(hDevice, Logged(N.text), hDst, dstSub, x, y, z, hSrc, srcSub, box);
}

// Serves both pfnResourceCopy and pfnResourceConvert, whose arguments are the same; the name keeps
// them apart in the log.
template <Name N>
void APIENTRY Copy(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE hDst, D3D10DDI_HRESOURCE hSrc) {
    CopyImpl(hDevice, Logged(N.text), hDst, hSrc);
}

// The dynamic, staging and general map slots share one signature and come here. What kind of map
// is wanted is read from the type argument, not from the slot's name.
template <Name N>
void APIENTRY Map(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE h, UINT sub, D3D10_DDI_MAP type, UINT flags,
                  D3D10DDI_MAPPED_SUBRESOURCE* out) {
    MapImpl(hDevice, Logged(N.text), h, sub, type, flags, out);
}

template <Name N>
void APIENTRY Unmap(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE h, UINT sub) {
    UnmapImpl(hDevice, Logged(N.text), h, sub);
}

// The 10.0 form takes nothing but the device; the later forms below pass their version, context
// type and flags as further arguments.
void APIENTRY Flush(D3D10DDI_HDEVICE hDevice) { FlushImpl(hDevice); }

// ---------------------------------------------------------------------------------------
// The device tables: 10.0 (101 entries), 10.1 (103) and 11.0 (150)
// ---------------------------------------------------------------------------------------
#define SIMGPU_IGNORE(member) f.member = &Ignored<#member>;
// Both macros write to a variable called f, so they work only where the table has that name.
// Stringizing the member makes the logged name and the assigned slot the same by construction.
#define SIMGPU_SIZE(member) f.member = &CalcSize<#member>;

// The entries whose bodies serve every table form: those whose slot never changed its form,
// and the creation, destruction and size entries, which take any form of their slot.
template <typename T>
void FillCommon(T& f) {
    // The explicit arguments give only the name and the stage, kind or nothing more; the types
    // still open are deduced from the slot's pointer type. If a header changes a slot's form,
    // these lines stop compiling instead of casting silently.
    f.pfnPsSetShaderResources = &SetShaderResources<"pfnPsSetShaderResources", 0>;
    f.pfnVsSetShaderResources = &SetShaderResources<"pfnVsSetShaderResources", -1>;
    f.pfnGsSetShaderResources = &SetShaderResources<"pfnGsSetShaderResources", -1>;
    f.pfnPsSetShader = &SetShader<"pfnPsSetShader">;
    f.pfnVsSetShader = &SetShader<"pfnVsSetShader">;
    f.pfnGsSetShader = &SetShader<"pfnGsSetShader">;
    // Entries without template arguments have bodies that know their own log name, and they must
    // match the slot's signature exactly.
    f.pfnDrawIndexed = &DrawIndexed;
    f.pfnDraw = &Draw;
    f.pfnDrawIndexedInstanced = &DrawIndexedInstanced;
    f.pfnDrawInstanced = &DrawInstanced;
    f.pfnDynamicIABufferMapNoOverwrite = &Map<"pfnDynamicIABufferMapNoOverwrite">;
    f.pfnDynamicIABufferUnmap = &Unmap<"pfnDynamicIABufferUnmap">;
    f.pfnDynamicConstantBufferMapDiscard = &Map<"pfnDynamicConstantBufferMapDiscard">;
    f.pfnDynamicIABufferMapDiscard = &Map<"pfnDynamicIABufferMapDiscard">;
    f.pfnDynamicConstantBufferUnmap = &Unmap<"pfnDynamicConstantBufferUnmap">;
    f.pfnDynamicResourceMapDiscard = &Map<"pfnDynamicResourceMapDiscard">;
    f.pfnDynamicResourceUnmap = &Unmap<"pfnDynamicResourceUnmap">;
    f.pfnStagingResourceMap = &Map<"pfnStagingResourceMap">;
    f.pfnStagingResourceUnmap = &Unmap<"pfnStagingResourceUnmap">;
    f.pfnResourceMap = &Map<"pfnResourceMap">;
    f.pfnResourceUnmap = &Unmap<"pfnResourceUnmap">;
    f.pfnIaSetInputLayout = &IaSetInputLayout;
    f.pfnIaSetVertexBuffers = &IaSetVertexBuffers;
    f.pfnIaSetIndexBuffer = &IaSetIndexBuffer;
    f.pfnIaSetTopology = &IaSetTopology;
    f.pfnQueryBegin = &QueryBegin;
    f.pfnQueryEnd = &QueryEnd;
    f.pfnQueryGetData = &QueryGetData;
    f.pfnResourceCopy = &Copy<"pfnResourceCopy">;
    f.pfnSetViewports = &SetViewports;
    f.pfnClearRenderTargetView = &ClearRenderTargetView;
    f.pfnResourceResolveSubresource = &ResourceResolveSubresource;
    f.pfnResourceIsStagingBusy = &ResourceIsStagingBusy;
    f.pfnOpenResource = &OpenResource;
    f.pfnDestroyResource = &DestroyResource;
    // The create record differs between the table versions, and the assignment picks the matching
    // instance of the template. This is what allows the slot to be filled here rather than once
    // per version.
    f.pfnCreateResource = &CreateResourceEntry;
    f.pfnDestroyShaderResourceView = &DestroyView<"pfnDestroyShaderResourceView", Kind::ShaderResourceView>;
    f.pfnDestroyRenderTargetView = &DestroyView<"pfnDestroyRenderTargetView", Kind::RenderTargetView>;
    // CreateViewEntry accepts any record, so the depth-stencil slot can be common to the tables.
    // The shader-resource and render-target slots are left to the callers, which choose a body by
    // the form of the slot.
    f.pfnCreateDepthStencilView = &CreateViewEntry<"pfnCreateDepthStencilView", Kind::DepthStencilView>;
    f.pfnDestroyDepthStencilView = &DestroyView<"pfnDestroyDepthStencilView", Kind::DepthStencilView>;
    // The state objects, layouts and samplers need no behaviour beyond being created, found and
    // destroyed, so CreateObject serves them all and only the kind and the kept description
    // differ.
    f.pfnCreateElementLayout = &CreateObject<"pfnCreateElementLayout", Kind::ElementLayout>;
    f.pfnDestroyElementLayout = &DestroyObject<"pfnDestroyElementLayout", Kind::ElementLayout>;
    f.pfnCreateBlendState = &CreateObject<"pfnCreateBlendState", Kind::BlendState>;
    f.pfnDestroyBlendState = &DestroyObject<"pfnDestroyBlendState", Kind::BlendState>;
    f.pfnCreateDepthStencilState = &CreateObject<"pfnCreateDepthStencilState", Kind::DepthStencilState>;
    f.pfnDestroyDepthStencilState = &DestroyObject<"pfnDestroyDepthStencilState", Kind::DepthStencilState>;
    f.pfnCreateRasterizerState = &CreateObject<"pfnCreateRasterizerState", Kind::RasterizerState>;
    f.pfnDestroyRasterizerState = &DestroyObject<"pfnDestroyRasterizerState", Kind::RasterizerState>;
    f.pfnCreateSampler = &CreateObject<"pfnCreateSampler", Kind::Sampler>;
    f.pfnDestroySampler = &DestroyObject<"pfnDestroySampler", Kind::Sampler>;
    f.pfnCreateVertexShader = &CreateShader<"pfnCreateVertexShader">;
    f.pfnCreateGeometryShader = &CreateShader<"pfnCreateGeometryShader">;
    f.pfnCreatePixelShader = &CreateShader<"pfnCreatePixelShader">;
    // Takes the same template as the plain shaders: the first argument is deduced as the
    // stream-output record, which turns on the other branches of CodeOf and AppendStreamOutput.
    f.pfnCreateGeometryShaderWithStreamOutput = &CreateShader<"pfnCreateGeometryShaderWithStreamOutput">;
    f.pfnDestroyShader = &DestroyObject<"pfnDestroyShader", Kind::Shader>;
    f.pfnDestroyQuery = &DestroyObject<"pfnDestroyQuery", Kind::Query>;
    f.pfnCheckFormatSupport = &CheckFormatSupport;
    f.pfnDestroyDevice = &DestroyDevice;
    // These lines replace the accepting entries, which would answer 0. The runtime needs the real
    // size before it creates an object.
    SIMGPU_SIZE(pfnCalcPrivateResourceSize)
    SIMGPU_SIZE(pfnCalcPrivateOpenedResourceSize)
    SIMGPU_SIZE(pfnCalcPrivateShaderResourceViewSize)
    SIMGPU_SIZE(pfnCalcPrivateRenderTargetViewSize)
    SIMGPU_SIZE(pfnCalcPrivateDepthStencilViewSize)
    SIMGPU_SIZE(pfnCalcPrivateElementLayoutSize)
    SIMGPU_SIZE(pfnCalcPrivateBlendStateSize)
    SIMGPU_SIZE(pfnCalcPrivateDepthStencilStateSize)
    SIMGPU_SIZE(pfnCalcPrivateRasterizerStateSize)
    SIMGPU_SIZE(pfnCalcPrivateShaderSize)
    SIMGPU_SIZE(pfnCalcPrivateGeometryShaderWithStreamOutput)
    SIMGPU_SIZE(pfnCalcPrivateSamplerSize)
    SIMGPU_SIZE(pfnCalcPrivateQuerySize)
}

// The hull, domain and compute stages and the other 11.0 entries that keep their form later.
template <typename T>
void FillElevenStages(T& f) {
    // Called for tables of 150 entries and more. The constant-buffer slots of these stages are
    // absent on purpose: their form changes with 11.1, so Fill and FillLater each set their own.
    f.pfnHsSetShaderResources = &SetShaderResources<"pfnHsSetShaderResources", -1>;
    f.pfnDsSetShaderResources = &SetShaderResources<"pfnDsSetShaderResources", -1>;
    f.pfnCsSetShaderResources = &SetShaderResources<"pfnCsSetShaderResources", -1>;
    f.pfnHsSetShader = &SetShader<"pfnHsSetShader">;
    f.pfnDsSetShader = &SetShader<"pfnDsSetShader">;
    f.pfnCsSetShader = &SetShader<"pfnCsSetShader">;
    // The hull and domain slots pass a signature record that also has patch constants, and the
    // compute slot passes no signatures; CreateShader adapts to both through its deduced Rest.
    f.pfnCreateHullShader = &CreateShader<"pfnCreateHullShader">;
    f.pfnCreateDomainShader = &CreateShader<"pfnCreateDomainShader">;
    f.pfnCreateComputeShader = &CreateShader<"pfnCreateComputeShader">;
    f.pfnPsSetShaderWithIfaces = &SetShaderWithIfaces<"pfnPsSetShaderWithIfaces">;
    f.pfnVsSetShaderWithIfaces = &SetShaderWithIfaces<"pfnVsSetShaderWithIfaces">;
    f.pfnGsSetShaderWithIfaces = &SetShaderWithIfaces<"pfnGsSetShaderWithIfaces">;
    f.pfnHsSetShaderWithIfaces = &SetShaderWithIfaces<"pfnHsSetShaderWithIfaces">;
    f.pfnDsSetShaderWithIfaces = &SetShaderWithIfaces<"pfnDsSetShaderWithIfaces">;
    f.pfnCsSetShaderWithIfaces = &SetShaderWithIfaces<"pfnCsSetShaderWithIfaces">;
    f.pfnCreateUnorderedAccessView = &CreateViewEntry<"pfnCreateUnorderedAccessView", Kind::UnorderedAccessView>;
    f.pfnDestroyUnorderedAccessView = &DestroyView<"pfnDestroyUnorderedAccessView", Kind::UnorderedAccessView>;
    // The size slots that came with 11.0. Command lists and deferred contexts get a size here,
    // while their create slots keep the accepting entry.
    SIMGPU_SIZE(pfnCalcPrivateTessellationShaderSize)
    SIMGPU_SIZE(pfnCalcPrivateUnorderedAccessViewSize)
    SIMGPU_SIZE(pfnCalcPrivateCommandListSize)
    SIMGPU_SIZE(pfnCalcPrivateDeferredContextSize)
    SIMGPU_SIZE(pfnCalcDeferredContextHandleSize)
}

// Fills the 10.0, 10.1 and 11.0 tables, which share the old argument forms. It works by
// overwriting: every slot first gets an accepting entry, then those with a real body are replaced.
// A slot such as pfnGenMips that is not mentioned again therefore stays callable and logged.
template <typename T>
void Fill(T& f, bool eleven) {
    SIMGPU_SLOTS_10_0(SIMGPU_IGNORE)
    if constexpr (sizeof(T) >= 103 * sizeof(void*)) {
        SIMGPU_SLOTS_10_1(SIMGPU_IGNORE)
    }
    // The size in pointers identifies the version: 150 entries are 1200 bytes in a 64-bit build
    // against 824 for 103. The branch must be constexpr, because the smaller structures lack the
    // members named inside it.
    if constexpr (sizeof(T) >= 150 * sizeof(void*)) {
        SIMGPU_SLOTS_11_0(SIMGPU_IGNORE)
    }

    // From here to the call of FillCommon stand the slots whose form changed in a later version.
    // They cannot move into FillCommon, as the assignment would not compile for the newer tables.
    f.pfnDefaultConstantBufferUpdateSubresourceUP = &UpdateSubresourceUP<"pfnDefaultConstantBufferUpdateSubresourceUP">;
    f.pfnResourceUpdateSubresourceUP = &UpdateSubresourceUP<"pfnResourceUpdateSubresourceUP">;
    f.pfnVsSetConstantBuffers = &SetConstantBuffers<"pfnVsSetConstantBuffers", 1>;
    f.pfnPsSetConstantBuffers = &SetConstantBuffers<"pfnPsSetConstantBuffers", 0>;
    f.pfnGsSetConstantBuffers = &SetConstantBuffers<"pfnGsSetConstantBuffers", -1>;
    f.pfnResourceCopyRegion = &CopyRegion<"pfnResourceCopyRegion">;
    f.pfnFlush = &Flush;
    f.pfnCreateShaderResourceView = &CreateShaderResourceViewEntry;
    f.pfnCreateRenderTargetView = &CreateRenderTargetView;
    f.pfnCreateQuery = &CreateQuery;
    f.pfnCheckMultisampleQualityLevels = &CheckMultisampleQualityLevels;
    // Must come after the accepting entries have been laid down; in the reverse order they would
    // cover the real ones again.
    FillCommon(f);

    if constexpr (sizeof(T) >= 103 * sizeof(void*)) {
        f.pfnResourceConvert = &Copy<"pfnResourceConvert">;
        f.pfnResourceConvertRegion = &CopyRegion<"pfnResourceConvertRegion">;
    }
    if constexpr (sizeof(T) >= 150 * sizeof(void*)) {
        // The slot's arguments grew in 11.0, so the two table families need different functions.
        // The else branch below covers the 101 and 103 entry tables.
        f.pfnSetRenderTargets = &SetRenderTargets11;
        f.pfnHsSetConstantBuffers = &SetConstantBuffers<"pfnHsSetConstantBuffers", -1>;
        f.pfnDsSetConstantBuffers = &SetConstantBuffers<"pfnDsSetConstantBuffers", -1>;
        f.pfnCsSetConstantBuffers = &SetConstantBuffers<"pfnCsSetConstantBuffers", -1>;
        FillElevenStages(f);
    } else {
        f.pfnSetRenderTargets = &SetRenderTargets10;
    }
    (void)eleven;
}

// ---------------------------------------------------------------------------------------
// The tables from 11.1 on: 155, 164, 168, 170, 174 and 176 entries
// ---------------------------------------------------------------------------------------
template <Name N>
void APIENTRY UpdateSubresourceUP11_1(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE hDst, UINT sub,
                                      const D3D10_DDI_BOX* box, const VOID* data, UINT rowPitch, UINT depthPitch,
                                      UINT copyFlags) {
    // The 11.1 form adds the copy flags, which go to the same body as the old form; there the
    // argument is left at its default.
    UpdateSubresourceImpl(hDevice, Logged(N.text), hDst, sub, box, data, rowPitch, depthPitch, copyFlags);
}

template <Name N>
void APIENTRY CopyRegion11_1(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE hDst, UINT dstSub, UINT x, UINT y, UINT z,
                             D3D10DDI_HRESOURCE hSrc, UINT srcSub, const D3D10_DDI_BOX* box, UINT copyFlags) {
    // As in the update entry, only the copy flags are new compared with CopyRegion.
    CopyRegionImpl(hDevice, Logged(N.text), hDst, dstSub, x, y, z, hSrc, srcSub, box, copyFlags);
}

template <Name N, int Stage>
void APIENTRY SetConstantBuffers11_1(D3D10DDI_HDEVICE hDevice, UINT start, UINT count, const D3D10DDI_HRESOURCE* b,
                                     const UINT* firsts, const UINT* counts) {
    // The two arrays describe a range inside each buffer. Only whether both were given is handed
    // on, not the ranges themselves; if either is null the call counts as one without ranges.
    SetConstantBuffersImpl(hDevice, Logged(N.text), Stage, start, count, b, 1, firsts && counts);
}

// This form has no context type, so 0 is passed in its place, after the 1 that marks this form for
// FlushImpl. The slot must return a BOOL and always reports TRUE, whatever happened in the flush.
BOOL APIENTRY Flush11_1(D3D10DDI_HDEVICE hDevice, UINT flags) {
    FlushImpl(hDevice, 1, 0, flags);
    return TRUE;
}

// The later form adds a context type and is marked with 2. SetSame chooses between this and
// Flush11_1 by the slot's type, so a table never receives both.
BOOL APIENTRY FlushWDDM2_0(D3D10DDI_HDEVICE hDevice, UINT contextType, UINT flags) {
    FlushImpl(hDevice, 2, contextType, flags);
    return TRUE;
}

// The unnamed UINT is the argument this form adds. It is neither used nor logged here, and the
// answer is that of the older entry.
void APIENTRY CheckMultisampleQualityLevelsWDDM1_3(D3D10DDI_HDEVICE hDevice, DXGI_FORMAT format, UINT samples, UINT,
                                                  UINT* levels) {
    CheckMultisampleQualityLevels(hDevice, format, samples, levels);
}

// Translates the newer record into the older one that CreateQueryImpl takes. The context type has
// no place in the older record and so travels as an argument of its own.
void APIENTRY CreateQueryWDDM2_0(D3D10DDI_HDEVICE hDevice, const D3DWDDM2_0DDIARG_CREATEQUERY* a, D3D10DDI_HQUERY h,
                                 D3D10DDI_HRTQUERY rt) {
    D3D10DDIARG_CREATEQUERY q{};
    if (a) q = D3D10DDIARG_CREATEQUERY{a->Query, a->MiscFlags};
    (void)rt;
    // A null record stays null instead of turning into a zeroed query, so the shared body can
    // still tell that none was given. The translated copy lives on this stack frame, valid only
    // during the call.
    CreateQueryImpl(hDevice, a ? &q : nullptr, h, 2, a ? a->ContextType : 0);
}

// Sets an entry when the body has the slot's form; a slot whose form changed keeps the
// accepting entry it already has.
template <typename Slot, typename Body>
void SetSame(Slot& slot, Body body) {
    // The comparison is on the exact function-pointer type. Where it fails nothing is emitted,
    // which allows several candidates to be offered for one slot, of which at most one fits.
    if constexpr (std::is_same_v<Slot, Body>) slot = body;
}

// Fills the tables of 155 entries and more in the same layered way as Fill: accepting entries
// first, real ones after. The four lists up to 11.1 need no size test since every table passed
// here contains them.
template <typename T>
void FillLater(T& f) {
    SIMGPU_SLOTS_10_0(SIMGPU_IGNORE)
    SIMGPU_SLOTS_10_1(SIMGPU_IGNORE)
    SIMGPU_SLOTS_11_0(SIMGPU_IGNORE)
    SIMGPU_SLOTS_11_1(SIMGPU_IGNORE)
    f.pfnCheckDirectFlipSupport = &CheckDirectFlipSupport;
    // Each test is "at least", so a large table runs through all the blocks below its size. A
    // 170-entry table takes the blocks for 164, 168 and 170 and skips those for 174 and 176.
    if constexpr (sizeof(T) >= 164 * sizeof(void*)) {
        SIMGPU_SLOTS_WDDM1_3(SIMGPU_IGNORE)
        f.pfnUpdateTileMappings = &UpdateTileMappings;
        f.pfnCopyTileMappings = &CopyTileMappings;
        f.pfnCopyTiles = &CopyTiles;
        f.pfnUpdateTiles = &UpdateTiles;
        f.pfnTiledResourceBarrier = &TiledResourceBarrier;
        f.pfnGetMipPacking = &GetMipPacking;
        f.pfnResizeTilePool = &ResizeTilePool;
    }
    if constexpr (sizeof(T) >= 168 * sizeof(void*)) {
        // Positions 165 and 167 are not replaced below and keep the accepting entry.
        SIMGPU_SLOTS_WDDM2_0(SIMGPU_IGNORE)
        f.pfnDeviceFunc164 = &DeviceFunc164;
        f.pfnDeviceFunc166 = &DeviceFunc166;
    }
    if constexpr (sizeof(T) >= 170 * sizeof(void*)) {
        SIMGPU_SLOTS_WDDM2_2(SIMGPU_IGNORE)
        f.pfnDeviceFunc168 = &DeviceFunc168;
        f.pfnDeviceFunc169 = &DeviceFunc169;
    }
    if constexpr (sizeof(T) >= 174 * sizeof(void*)) {
        // Expanding the list gives the size slot an accepting entry too, so SIMGPU_SIZE has to
        // follow it.
        SIMGPU_SLOTS_WDDM2_3(SIMGPU_IGNORE)
        SIMGPU_SIZE(pfnCalcPrivateShaderCacheSessionSize)
        f.pfnCreateShaderCacheSession = &CreateShaderCacheSession;
        f.pfnDestroyShaderCacheSession = &DestroyShaderCacheSession;
        f.pfnSetShaderCacheSession = &SetShaderCacheSession;
    }
    if constexpr (sizeof(T) >= 176 * sizeof(void*)) {
        SIMGPU_SLOTS_WDDM2_6(SIMGPU_IGNORE)
        f.pfnDeviceFunc174 = &DeviceFunc174;
        f.pfnDeviceFunc175 = &DeviceFunc175;
    }
    // Called once all lists have been expanded, for the same reason as in Fill.
    FillCommon(f);

    // The 11.1 forms.
    f.pfnDefaultConstantBufferUpdateSubresourceUP = &UpdateSubresourceUP11_1<"pfnDefaultConstantBufferUpdateSubresourceUP">;
    // The slots that take the copy flags from 11.1 on. Every table filled here has the new form,
    // so plain assignment is right and a mismatch is a compile error.
    f.pfnResourceUpdateSubresourceUP = &UpdateSubresourceUP11_1<"pfnResourceUpdateSubresourceUP">;
    f.pfnResourceCopyRegion = &CopyRegion11_1<"pfnResourceCopyRegion">;
    f.pfnResourceConvertRegion = &CopyRegion11_1<"pfnResourceConvertRegion">;
    // Offered with SetSame, so a table whose convert slot has another form keeps the accepting
    // entry rather than failing to compile.
    SetSame(f.pfnResourceConvert, &Copy<"pfnResourceConvert">);
    f.pfnDiscard = &Discard;
    f.pfnVsSetConstantBuffers = &SetConstantBuffers11_1<"pfnVsSetConstantBuffers", 1>;
    f.pfnPsSetConstantBuffers = &SetConstantBuffers11_1<"pfnPsSetConstantBuffers", 0>;
    f.pfnGsSetConstantBuffers = &SetConstantBuffers11_1<"pfnGsSetConstantBuffers", -1>;
    f.pfnHsSetConstantBuffers = &SetConstantBuffers11_1<"pfnHsSetConstantBuffers", -1>;
    f.pfnDsSetConstantBuffers = &SetConstantBuffers11_1<"pfnDsSetConstantBuffers", -1>;
    f.pfnCsSetConstantBuffers = &SetConstantBuffers11_1<"pfnCsSetConstantBuffers", -1>;
    // A slot that is new in 11.1 but has the usual map signature, so the shared template fits it.
    f.pfnDynamicConstantBufferMapNoOverwrite = &Map<"pfnDynamicConstantBufferMapNoOverwrite">;
    FillElevenStages(f);
    // The two flush forms are offered one after the other and the slot's type decides. The same
    // pattern follows for the multisample query and the query creation, and the order within a
    // pair does not matter.
    SetSame(f.pfnFlush, &Flush11_1);
    SetSame(f.pfnFlush, &FlushWDDM2_0);
    SetSame(f.pfnCheckMultisampleQualityLevels, &CheckMultisampleQualityLevels);
    SetSame(f.pfnCheckMultisampleQualityLevels, &CheckMultisampleQualityLevelsWDDM1_3);
    SetSame(f.pfnCreateQuery, &CreateQuery);
    SetSame(f.pfnCreateQuery, &CreateQueryWDDM2_0);
    // Takes effect only for the tables with the older render-target record; the newer form is set
    // in the else branch below.
    SetSame(f.pfnCreateRenderTargetView, &CreateRenderTargetView);
    // The type of the shader-resource slot stands for the form of both view slots. If it is still
    // the 11.0 one, the render-target slot has already been set by SetSame above; otherwise both
    // take the generic view entry.
    if constexpr (std::is_same_v<decltype(f.pfnCreateShaderResourceView), PFND3D11DDI_CREATESHADERRESOURCEVIEW>) {
        f.pfnCreateShaderResourceView = &CreateShaderResourceViewEntry;
    } else {
        f.pfnCreateShaderResourceView = &CreateViewEntry<"pfnCreateShaderResourceView", Kind::ShaderResourceView>;
        f.pfnCreateRenderTargetView = &CreateViewEntry<"pfnCreateRenderTargetView", Kind::RenderTargetView>;
    }

    f.pfnSetRenderTargets = &SetRenderTargets11;
}

#undef SIMGPU_IGNORE
#undef SIMGPU_SIZE

// ---------------------------------------------------------------------------------------
// DXGI
// ---------------------------------------------------------------------------------------
Device* DxgiDevice(DXGI_DDI_HDEVICE h) { return DeviceOf(reinterpret_cast<void*>(h)); }

// DXGI handles are plain integers holding the address of the driver's private memory, so after a
// cast the lookup is the one the device table uses.
std::shared_ptr<Resource> DxgiResource(Device* dev, DXGI_DDI_HRESOURCE h) {
    return ResourceOf(dev, reinterpret_cast<void*>(h));
}

// Common start of a DXGI entry: the device, the log entry; false with *hr set to stop.
bool DxgiBegin(Entry& e, Device* dev, HRESULT* hr) {
    // The callers pass no device when their argument block is null, so this one test covers both
    // cases. Once the function has returned true, the caller may dereference its block without a
    // further check.
    if (!dev) {
        *hr = e.Result(E_INVALIDARG);
        return false;
    }
    // An injected failure is returned before the entry does any work, so it leaves no effect
    // beyond its log entry.
    if (e.Injected()) {
        *hr = e.InjectedResult();
        return false;
    }
    return true;
}

// A present whose flags carry bit 31 is recorded by the GPU and shows nothing.
constexpr UINT kPresentShowsNothing = 0x80000000u;

// A present of a subresource: its bytes go on the GPU's scanout as the GPU's timeline reaches
// the present (costed there as "Present"), then the runtime's present callback hears of it with
// the context the present was given. With presents waiting for their scanout the call returns
// once the GPU has shown it.
HRESULT ShowPresented(Device* dev, const std::shared_ptr<Resource>& src, UINT sub, const std::shared_ptr<Resource>& dst,
                      void* context) {
    // Copied out so that the queued work holds a number and not the device pointer. The resource
    // is captured as a shared pointer and stays alive until the work has run.
    unsigned gpu = dev->gpu;
    Submit(dev, "Present", [src, sub, gpu] {
        // The storage is looked up when the timeline gets here, not when the call was made, so a
        // rotation that has run before this point decides which bytes are shown. The index was
        // checked by the caller.
        const Subresource& s = src->storage->subs[sub];
        Registry& reg = Reg();
        // The registry's lock is held while its scanout is written. It is taken inside the queued
        // work, not by the thread that called present.
        std::lock_guard<std::mutex> g(reg.lock);
        ShowOnScanout(reg, gpu, s.width, s.height, src->format, s.rowPitch, s.bytes, src->id);
    });
    // Waits until the GPU's executor has nothing left to do, which includes earlier work and not
    // just this present. It comes before the callback, so the runtime is told only after the
    // picture is on the scanout.
    if (PresentsWaitForScanout()) ExecutorOf(gpu)->WaitIdle();
    // Both the callback table and the callback may be absent; the present then succeeds without
    // telling anyone.
    if (dev->dxgi && dev->dxgi->pfnPresentCb) {
        DXGIDDICB_PRESENT cb{};
        cb.hSrcAllocation = src->allocation;
        cb.hDstAllocation = dst ? dst->allocation : 0;
        cb.pDXGIContext = context;
        // The callback block points into this vector, so it must live until the callback has
        // returned. Without private data the block carries a null pointer and size 0.
        std::vector<uint8_t> data = PresentPrivateDataOf(gpu);
        cb.pPrivateDriverData = data.empty() ? nullptr : data.data();
        cb.PrivateDriverDataSize = UINT(data.size());
        HRESULT hr = dev->dxgi->pfnPresentCb(dev->rtDevice.handle, &cb);
        // Checks whether the block came back with the pointer and size it was sent with. A
        // difference is noted for later inspection and does not change the result of the present.
        if (cb.pPrivateDriverData != (data.empty() ? nullptr : data.data()) || cb.PrivateDriverDataSize != data.size())
            NotePresentDataNotRestored();
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT APIENTRY Present(DXGI_DDI_ARG_PRESENT* a) {
    // The block may be null, and the log entry is built before that is judged, so both the device
    // and its id are read conditionally.
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, "Present", {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    std::shared_ptr<Resource> src = DxgiResource(dev, a->hSurfaceToPresent);
    // The subresource is checked here because ShowPresented indexes with it later, on the GPU's
    // timeline, where no error could be returned to the caller.
    if (!src || a->SrcSubResourceIndex >= SubresourceCount(*src)) return e.Result(E_INVALIDARG);
    std::shared_ptr<Resource> dst;
    // A destination is optional, but one that is named has to resolve; an unknown handle is
    // refused rather than treated as none.
    if (a->hDstResource) {
        dst = DxgiResource(dev, a->hDstResource);
        if (!dst) return e.Result(E_INVALIDARG);
    }
    e.Add("resource", src->id);
    e.Add("subresource", a->SrcSubResourceIndex);
    e.Add("flags", a->Flags.Value);
    e.Add("dst", dst ? dst->id : 0);
    e.Add("context", uint64_t(reinterpret_cast<uintptr_t>(a->pDXGIContext)));
    // Tested after validation and logging, so such a present is still checked and recorded in
    // full. It queues no work and makes no callback.
    if (a->Flags.Value & kPresentShowsNothing) return S_OK;
    return e.Result(ShowPresented(dev, src, a->SrcSubResourceIndex, dst, a->pDXGIContext));
}

HRESULT APIENTRY Present1(DXGI_DDI_ARG_PRESENT1* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, "Present1", {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    // A count without its array is refused before either array is read. A zero count with a null
    // array is fine.
    if ((a->SurfacesToPresent && !a->phSurfacesToPresent) || (a->DirtyRects && !a->pDirtyRects)) {
        return e.Result(E_INVALIDARG);
    }
    // The call's data: each surface's resource id (u64) and subresource (u64), then the dirty
    // rectangles as the call gave them.
    std::vector<uint8_t> data;
    // Only the first surface reaches the scanout; the others are validated and logged.
    std::shared_ptr<Resource> first;
    UINT firstSub = 0;
    for (UINT i = 0; i < a->SurfacesToPresent; ++i) {
        const DXGI_DDI_PRESENT_SURFACE& surface = a->phSurfacesToPresent[i];
        std::shared_ptr<Resource> r = DxgiResource(dev, surface.hSurface);
        // One bad surface refuses the whole call. Nothing has been shown and no data attached by
        // then, so the log holds no partial list.
        if (!r || surface.SubResourceIndex >= SubresourceCount(*r)) return e.Result(E_INVALIDARG);
        // Sixteen bytes per surface. Two surfaces and three dirty rectangles of 16 bytes each give
        // 32 + 48 = 80 bytes, and the logged counts tell where the surfaces end.
        const uint64_t words[2] = {r->id, surface.SubResourceIndex};
        data.insert(data.end(), reinterpret_cast<const uint8_t*>(words), reinterpret_cast<const uint8_t*>(words + 2));
        if (i == 0) first = r, firstSub = surface.SubResourceIndex;
    }
    if (a->DirtyRects) {
        const auto* rects = reinterpret_cast<const uint8_t*>(a->pDirtyRects);
        data.insert(data.end(), rects, rects + size_t(a->DirtyRects) * sizeof(RECT));
    }
    std::shared_ptr<Resource> dst;
    if (a->hDstResource) {
        dst = DxgiResource(dev, a->hDstResource);
        if (!dst) return e.Result(E_INVALIDARG);
    }
    e.Add("resource", first ? first->id : 0);
    e.Add("surfaces", a->SurfacesToPresent);
    e.Add("rects", a->DirtyRects);
    e.Add("flags", a->Flags.Value);
    e.Add("dst", dst ? dst->id : 0);
    e.Add("context", uint64_t(reinterpret_cast<uintptr_t>(a->pDXGIContext)));
    e.AddData(data.data(), data.size());
    // A present with no surfaces is accepted: it is logged with resource 0 and returns before any
    // work or callback.
    if (!first || (a->Flags.Value & kPresentShowsNothing)) return S_OK;
    return e.Result(ShowPresented(dev, first, firstSub, dst, a->pDXGIContext));
}

// A multiplane-overlay present (entries 14 and 20, whose records share their first 40 bytes):
// logged with the planes it was given. The call's data, per plane: the resource's id (u64), the
// 128-byte plane record with its resource handle and dirty-rectangle pointer zeroed, then its
// dirty rectangles. A plane list, plane, resource or rectangle list the record names but does
// not give is refused. The runtime's DXGI context is read as the driver reads it: "contextSum"
// is the sum of its first 280 bytes, "entries" the count of its per-plane entries (the u32 at
// `CountAt`, with the entry pointer at 288), "entryRects" how many of the first entries name
// the dirty rectangles their plane names.
template <Name N, UINT CountAt>
HRESULT APIENTRY PresentMultiplaneOverlayEntry(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, N.text, {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    // These values are logged before the planes are examined, so a refused call still shows how
    // many planes it claimed and with which flags.
    e.Add("planes", a->PresentPlaneCount);
    e.Add("flags", a->Flags.Value);
    e.Add("source", a->VidPnSourceId);
    e.Add("interval", UINT(a->FlipInterval));
    e.Add("context", uint64_t(reinterpret_cast<uintptr_t>(a->pDXGIContext)));
    if (a->PresentPlaneCount && !a->pPresentPlanes) return e.Result(E_INVALIDARG);
    std::vector<uint8_t> data;
    uint64_t rects = 0;
    for (UINT i = 0; i < a->PresentPlaneCount; ++i) {
        const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY* plane = a->pPresentPlanes[i];
        if (!plane) return e.Result(E_INVALIDARG);
        uint64_t id = 0;
        // A plane may come without a resource and is then recorded with id 0; its subresource
        // index is not checked in that case.
        if (plane->hResource) {
            std::shared_ptr<Resource> r = DxgiResource(dev, plane->hResource);
            if (!r || plane->SubResourceIndex >= SubresourceCount(*r)) return e.Result(E_INVALIDARG);
            id = r->id;
        }
        const DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES& at = plane->PlaneAttributes;
        if (at.DirtyRectCount && !at.pDirtyRects) return e.Result(E_INVALIDARG);
        // The handle and the pointer are cleared in a copy, leaving the runtime's record as it
        // was. Both are addresses that vary between runs and would spoil a byte comparison; the id
        // written ahead of the record identifies the resource instead.
        DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY kept = *plane;
        kept.hResource = 0;
        kept.PlaneAttributes.pDirtyRects = nullptr;
        const auto* idBytes = reinterpret_cast<const uint8_t*>(&id);
        data.insert(data.end(), idBytes, idBytes + sizeof id);
        const auto* keptBytes = reinterpret_cast<const uint8_t*>(&kept);
        data.insert(data.end(), keptBytes, keptBytes + sizeof kept);
        const auto* rectBytes = reinterpret_cast<const uint8_t*>(at.pDirtyRects);
        // The rectangles are read from the original plane, since the copy's pointer has just been
        // cleared. The count is tested first so that a null pointer is never used in arithmetic.
        if (at.DirtyRectCount) data.insert(data.end(), rectBytes, rectBytes + size_t(at.DirtyRectCount) * sizeof(RECT));
        rects += at.DirtyRectCount;
    }
    e.Add("rects", rects);
    // The context is optional. Without one the three values about it are missing from the log,
    // which differs from their being logged as 0.
    if (const auto* context = static_cast<const uint8_t*>(a->pDXGIContext)) {
        uint64_t sum = 0;
        for (UINT k = 0; k < 280; ++k) sum += context[k];
        UINT count = 0;
        const uint8_t* entries = nullptr;
        // Copied byte by byte because the context is known here only by offsets and not by a type.
        // CountAt is 280 for the first entry and 284 for the second.
        std::memcpy(&count, context + CountAt, sizeof count);
        std::memcpy(&entries, context + 288, sizeof entries);
        // Without an entry array the count is treated as 0, so the loop does not run and "entries"
        // is logged as 0.
        if (!entries) count = 0;
        uint64_t matching = 0;
        for (UINT i = 0; i < count; ++i) {
            const void* named = nullptr;
            // Entries are 120 bytes apart and hold the rectangle pointer at byte 80, so the one
            // for entry 2 is read at 2 * 120 + 80 = 320.
            std::memcpy(&named, entries + size_t(120) * i + 80, sizeof named);
            // There can be more entries than planes, hence the index test before the plane is
            // touched. The loop above has already refused null planes, and a null pointer never
            // counts as a match.
            if (i < a->PresentPlaneCount && named && named == a->pPresentPlanes[i]->PlaneAttributes.pDirtyRects) ++matching;
        }
        e.Add("contextSum", sum);
        e.Add("entries", count);
        e.Add("entryRects", matching);
    }
    e.AddData(data.data(), data.size());
    // Overlay presents are recorded only: they queue nothing for the scanout and do not call the
    // present callback.
    return S_OK;
}

HRESULT APIENTRY GetGammaCaps(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, "GetGammaCaps", {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    if (!a->pGammaCapabilities) return e.Result(E_INVALIDARG);
    *a->pGammaCapabilities = DXGI_GAMMA_CONTROL_CAPABILITIES{};
    // The structure was cleared just before, so everything other than this maximum is zero,
    // including the number of gamma control points.
    a->pGammaCapabilities->MaxConvertedValue = 1.0f;
    return S_OK;
}

HRESULT APIENTRY SetDisplayMode(DXGI_DDI_ARG_SETDISPLAYMODE* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, "SetDisplayMode", {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    // The surface has to exist and contain the subresource, but nothing is switched: the entry
    // only records which resource was named.
    std::shared_ptr<Resource> r = DxgiResource(dev, a->hResource);
    if (!r || a->SubResourceIndex >= SubresourceCount(*r)) return e.Result(E_INVALIDARG);
    e.Add("resource", r->id);
    return S_OK;
}

HRESULT APIENTRY SetResourcePriority(DXGI_DDI_ARG_SETRESOURCEPRIORITY* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, "SetResourcePriority", {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    // The priority is recorded with the resource and has no influence on anything in this entry.
    std::shared_ptr<Resource> r = DxgiResource(dev, a->hResource);
    if (!r) return e.Result(E_INVALIDARG);
    e.Add("resource", r->id);
    e.Add("priority", a->Priority);
    return S_OK;
}

HRESULT APIENTRY QueryResourceResidency(DXGI_DDI_ARG_QUERYRESOURCERESIDENCY* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, "QueryResourceResidency", {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    e.Add("count", a->Resources);
    if (a->Resources && (!a->pResources || !a->pStatus)) return e.Result(E_INVALIDARG);
    // All handles are checked in a pass of their own, so a refused call leaves the caller's status
    // array untouched. The second pass reports every resource as fully resident.
    for (SIZE_T i = 0; i < a->Resources; ++i) {
        if (!DxgiResource(dev, a->pResources[i])) return e.Result(E_INVALIDARG);
    }
    for (SIZE_T i = 0; i < a->Resources; ++i) a->pStatus[i] = DXGI_DDI_RESIDENCY_FULLY_RESIDENT;
    return S_OK;
}

HRESULT APIENTRY RotateResourceIdentities(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, "RotateResourceIdentities", {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    e.Add("count", a->Resources);
    if (a->Resources && !a->pResources) return e.Result(E_INVALIDARG);
    // Holds shared pointers, and the queued work copies the list, so the resources outlive the
    // call even if the runtime destroys them before the timeline gets there.
    std::vector<std::shared_ptr<Resource>> list;
    for (UINT i = 0; i < a->Resources; ++i) {
        std::shared_ptr<Resource> r = DxgiResource(dev, a->pResources[i]);
        if (!r) return e.Result(E_INVALIDARG);
        list.push_back(r);
    }
    // Rotating none or one resource changes nothing, so no work is queued. The test also
    // guarantees that list[0] exists for the comparison below.
    if (list.size() < 2) return S_OK;
    // Only storage and allocation move while each resource keeps its own format, so the contents
    // must fit their new owner: the same number of subresources and the same texel size as the
    // first. This is checked now, as the queued work cannot refuse.
    for (size_t i = 1; i < list.size(); ++i) {
        if (list[i]->storage->subs.size() != list[0]->storage->subs.size() ||
            FormatSize(list[i]->format) != FormatSize(list[0]->format)) {
            return e.Result(E_INVALIDARG);
        }
    }
    // Resource i takes the contents and allocation of resource i + 1; the last takes the first's.
    Submit(dev, "RotateResourceIdentities", [list] {
        // The first resource's pair is saved because the first step of the loop overwrites it.
        // With contents a, b, c in resources 0, 1, 2 the result is b, c, a.
        std::shared_ptr<Storage> first = list[0]->storage;
        D3DKMT_HANDLE firstAllocation = list[0]->allocation;
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            list[i]->storage = list[i + 1]->storage;
            list[i]->allocation = list[i + 1]->allocation;
        }
        list.back()->storage = first;
        list.back()->allocation = firstAllocation;
    });
    return S_OK;
}

// A blit of a source rectangle (empty: the whole source) into a destination rectangle (empty:
// the whole destination), scaled, converting where the formats differ.
struct BltRegion {
    // Edges in texels, in the order left, top, right, bottom, with right and bottom exclusive. All
    // zeros is an empty rectangle and so means the whole subresource.
    UINT dstSub, l, t, r, b;
    UINT srcSub, sl, st, sr, sb;
};

// The part shared by both blit entries: it checks and logs on the calling thread, then queues the
// texel work. The region is captured by value and both resources by shared pointer, so nothing
// refers to the caller's block afterwards.
HRESULT BltOnGpu(Entry& e, Device* dev, DXGI_DDI_HRESOURCE hDst, DXGI_DDI_HRESOURCE hSrc, UINT flags,
                 const BltRegion& g) {
    std::shared_ptr<Resource> dst = DxgiResource(dev, hDst), src = DxgiResource(dev, hSrc);
    if (!dst || !src || g.dstSub >= SubresourceCount(*dst) || g.srcSub >= SubresourceCount(*src)) {
        return e.Result(E_INVALIDARG);
    }
    e.Add("dst", dst->id);
    e.Add("src", src->id);
    e.Add("flags", flags);
    // Conversion needs a format that can be read and one that can be written. Failing that, raw
    // bytes are copied, which is sensible only if a texel has the same size on both sides; other
    // pairs are refused here.
    bool convert = CanRead(src->format) && CanWrite(dst->format);
    if (!convert && FormatSize(src->format) != FormatSize(dst->format)) return e.Result(E_INVALIDARG);
    Submit(dev, "Blt", [dst, src, g, convert] {
        const Subresource& s = src->storage->subs[g.srcSub];
        Subresource& d = dst->storage->subs[g.dstSub];
        UINT x0 = g.l, y0 = g.t, x1 = g.r, y1 = g.b;
        // The empty test comes before the clamping, so only a rectangle given as empty widens to
        // the whole destination. One lying completely outside becomes empty by the clamp and ends
        // at the return below.
        if (x1 <= x0 || y1 <= y0) x0 = 0, y0 = 0, x1 = d.width, y1 = d.height;
        x1 = std::min(x1, d.width);
        y1 = std::min(y1, d.height);
        UINT sx0 = g.sl, sy0 = g.st, sx1 = std::min(g.sr, s.width), sy1 = std::min(g.sb, s.height);
        // After this the source rectangle is not empty and ends within the subresource, which the
        // address arithmetic in the loops relies on.
        if (sx1 <= sx0 || sy1 <= sy0) sx0 = 0, sy0 = 0, sx1 = s.width, sy1 = s.height;
        if (x0 >= x1 || y0 >= y1) return;
        std::vector<uint8_t> from = s.bytes;  // source and destination may be one storage
        UINT ss = FormatSize(src->format), ds = FormatSize(dst->format);
        for (UINT y = y0; y < y1; ++y) {
            // Picks the nearest source row by integer scaling. Blitting 4 rows onto 8, destination
            // row 5 reads 5 * 4 / 8 = row 2. The product is formed in 64 bits so it cannot
            // overflow, and the quotient stays below the source height of the rectangle.
            UINT sy = sy0 + UINT(uint64_t(y - y0) * (sy1 - sy0) / (y1 - y0));
            for (UINT x = x0; x < x1; ++x) {
                UINT sx = sx0 + UINT(uint64_t(x - x0) * (sx1 - sx0) / (x1 - x0));
                // Rows are found by the pitch, which may exceed width times texel size; columns
                // are found by the texel size of the respective format.
                const uint8_t* sp = from.data() + size_t(sy) * s.rowPitch + size_t(sx) * ss;
                uint8_t* dp = d.bytes.data() + size_t(y) * d.rowPitch + size_t(x) * ds;
                if (convert) {
                    WriteTexel(dst->format, ReadTexel(src->format, sp), dp);
                } else {
                    // Reached only when the two texel sizes are equal, so copying the
                    // destination's size reads exactly one source texel.
                    std::memcpy(dp, sp, ds);
                }
            }
        }
    });
    return S_OK;
}

// Blt and Blt1: the same blit, Blt1 with a source rectangle.
template <Name N, typename Arg>
HRESULT APIENTRY BltEntry(Arg* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, N.text, {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    // The source rectangle starts as zeros, which BltOnGpu takes as the whole source. That is the
    // meaning of a plain Blt, whose record has no source rectangle.
    BltRegion g = {a->DstSubresource, a->DstLeft, a->DstTop, a->DstRight, a->DstBottom, a->SrcSubresource, 0, 0, 0, 0};
    // Decided at compile time, since the record of plain Blt lacks these members.
    if constexpr (std::is_same_v<Arg, DXGI_DDI_ARG_BLT1>) g.sl = a->SrcLeft, g.st = a->SrcTop, g.sr = a->SrcRight, g.sb = a->SrcBottom;
    return BltOnGpu(e, dev, a->hDstResource, a->hSrcResource, a->Flags.Value, g);
}

HRESULT APIENTRY ResolveSharedResource(DXGI_DDI_ARG_RESOLVESHAREDRESOURCE* a) {
    Device* dev = a ? DxgiDevice(a->hDevice) : nullptr;
    Entry e(dev ? dev->gpu : 0, "ResolveSharedResource", {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    // Checks that the resource exists and records it; there is nothing to resolve in this entry,
    // so no work is queued.
    std::shared_ptr<Resource> r = DxgiResource(dev, a->hResource);
    if (!r) return e.Result(E_INVALIDARG);
    e.Add("resource", r->id);
    return S_OK;
}

// The DXGI table the runtime handed: the DXGI 1.1 form (with ResolveSharedResource) for a
// Direct3D 10 runtime of build 0x1779 on, a Direct3D 11 runtime of build 9 on, and later
// interfaces; the 1.0 form otherwise.
bool DxgiHasResolve(UINT interfaceVersion, UINT version) {
    // The interface's major number is in the upper 16 bits and the build in the lower 16 bits of
    // the version. A Direct3D 11 runtime with build 8 gets the short table, one with build 9 the
    // long one.
    UINT major = interfaceVersion >> 16, build = version & 0xFFFF;
    return (major == 10 && build >= 0x1779) || (major == 11 && build >= 9) || major > 11;
}

// Writes straight into the runtime's table, in contrast to the device tables, which are built
// locally first.
void FillDxgi(DXGI_DDI_BASE_FUNCTIONS* f, bool resolve) {
    f->pfnPresent = &Present;
    f->pfnGetGammaCaps = &GetGammaCaps;
    f->pfnSetDisplayMode = &SetDisplayMode;
    f->pfnSetResourcePriority = &SetResourcePriority;
    f->pfnQueryResourceResidency = &QueryResourceResidency;
    f->pfnRotateResourceIdentities = &RotateResourceIdentities;
    f->pfnBlt = &BltEntry<"Blt", DXGI_DDI_ARG_BLT>;
    // The eighth slot exists only in the longer structure. Writing it into a short table would
    // overwrite memory behind it, so the caller's entry count has to be right.
    if (resolve) reinterpret_cast<DXGI1_1_DDI_BASE_FUNCTIONS*>(f)->pfnResolveSharedResource = &ResolveSharedResource;
}

// The DXGI entries after the first eight: accepted and logged (every DXGI argument block
// starts with the device).
template <Name N, typename Arg>
HRESULT APIENTRY DxgiAccepted(Arg* a) {
    // The block's type is not needed to find the device: the handle is copied from its first
    // bytes. This holds only for blocks that begin with the device handle.
    DXGI_DDI_HDEVICE h = 0;
    if (a) std::memcpy(&h, static_cast<const void*>(a), sizeof h);
    Device* dev = a ? DxgiDevice(h) : nullptr;
    Entry e(dev ? dev->gpu : 0, N.text, {{"device", dev ? dev->id : 0}});
    HRESULT hr = S_OK;
    if (!DxgiBegin(e, dev, &hr)) return hr;
    return S_OK;
}

// Fills the DXGI table's entries 8 onwards, as many as `entries`.
void FillDxgiLater(void* table, UINT entries) {
    // The counts are totals, so the blocks add up: a table of 21 entries takes the blocks for 11,
    // 18 and 21. Each cast names the structure whose members reach that far.
    if (entries >= 11) {
        auto* f = static_cast<DXGI1_2_DDI_BASE_FUNCTIONS*>(table);
        f->pfnBlt1 = &BltEntry<"Blt1", DXGI_DDI_ARG_BLT1>;
        f->pfnOfferResources = &OfferResources;
        f->pfnReclaimResources = &ReclaimResources;
    }
    if (entries >= 18) {
        auto* f = static_cast<DXGI1_3_DDI_BASE_FUNCTIONS*>(table);
        f->pfnGetMultiplaneOverlayCaps = &DxgiAccepted<"GetMultiplaneOverlayCaps">;
        f->pfnGetMultiplaneOverlayGroupCaps = &DxgiAccepted<"GetMultiplaneOverlayGroupCaps">;
        // 280 is the offset of the entry count in the DXGI context for this call; the newer call
        // below keeps it at 284.
        f->pfnPresentMultiplaneOverlay = &PresentMultiplaneOverlayEntry<"PresentMultiplaneOverlay", 280>;
        f->pfnPresent1 = &Present1;
        f->pfnCheckPresentDurationSupport = &CheckPresentDurationSupport;
    }
    if (entries >= 21) {
        auto* f = static_cast<DXGI1_4_DDI_BASE_FUNCTIONS*>(table);
        f->pfnTrimResidencySet = &TrimResidencySet;
        f->pfnCheckMultiplaneOverlayColorSpaceSupport = &DxgiAccepted<"CheckMultiplaneOverlayColorSpaceSupport">;
        // The newer entry has an argument record of its own type, hence the cast. It is valid only
        // because the shared body reads nothing from the record beyond the leading part common to
        // both.
        f->pfnPresentMultiplaneOverlay1 =
            reinterpret_cast<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1>(&PresentMultiplaneOverlayEntry<"PresentMultiplaneOverlay1", 284>);
    }
    if (entries >= 22) {
        auto* f = static_cast<DXGI1_5_DDI_BASE_FUNCTIONS*>(table);
        f->pfnOfferResources1 = &OfferResources1;
        f->pfnReclaimResources1 = &DxgiAccepted<"ReclaimResources1">;
    }
}

// Builds the table in a zeroed local and copies it over in one step. T must be the structure the
// runtime allocated for this interface, since sizeof T bytes are written through an untyped
// pointer.
template <typename T>
void FillLaterInto(void* table) {
    T f{};
    FillLater(f);
    std::memcpy(table, &f, sizeof f);
}

}  // namespace

// The number of device-table entries of an interface this driver implements; 0 otherwise.
UINT DeviceTableEntries(UINT interfaceVersion) {
    // Splits the version into major and minor. For example 0x000B0010 gives 11 and 0x10, which is
    // a table of 164 entries.
    UINT major = interfaceVersion >> 16, minor = interfaceVersion & 0xFFFF;
    if (major == 10 && minor == 1) return 101;
    if (major == 10 && minor == 2) return 103;
    // Minors 1 to 0xE share the 150-entry table. Minor 0 matches none of the tests and ends as 0,
    // not implemented.
    if (major == 11 && minor >= 1 && minor < 0xF) return 150;
    if (major == 11 && minor == 0xF) return 155;
    if (major == 11 && minor >= 0x10 && minor < 0x20) return 164;
    if (major == 11 && minor >= 0x20 && minor < 0x22) return 168;
    if (major == 11 && minor == 0x22) return 170;
    // The gaps in the sequence of minors belong to the table before them: 0x23 to 0x26 all use the
    // 174 entries, and 0x28 or higher is not implemented.
    if (major == 11 && minor >= 0x23 && minor < 0x27) return 174;
    if (major == 11 && minor == 0x27) return 176;
    return 0;
}

// Tested from the newest interface down, so the first match is the largest table the runtime has.
// The steps do not coincide with those of the device table: minor 0xE still has 150 device entries
// but already 11 DXGI entries.
UINT DxgiTableEntries(UINT interfaceVersion, UINT version) {
    UINT major = interfaceVersion >> 16, minor = interfaceVersion & 0xFFFF;
    if (major > 11 || (major == 11 && minor >= 0x22)) return 22;
    if (major == 11 && minor >= 0x20) return 21;
    if (major == 11 && minor >= 0x10) return 18;
    if (major == 11 && minor >= 0xE) return 11;
    // Only here does the runtime's build number matter; the newer interfaces are settled by the
    // interface version alone.
    return DxgiHasResolve(interfaceVersion, version) ? 8 : 7;
}

void FillDeviceFuncs(const Device& dev, D3D10DDIARG_CREATEDEVICE* args) {
    // The entry count selects the structure. The caller must have made sure that the interface is
    // one DeviceTableEntries knows, because the default case fills the 11.0 table for any count
    // not listed.
    const UINT entries = DeviceTableEntries(dev.interfaceVersion);
    switch (entries) {
        // The argument block keeps the table pointer for all versions in one place, so
        // pDeviceFuncs can be passed on for the later structures, too.
        case 155: FillLaterInto<D3D11_1DDI_DEVICEFUNCS>(args->pDeviceFuncs); break;
        case 164: FillLaterInto<D3DWDDM1_3DDI_DEVICEFUNCS>(args->pDeviceFuncs); break;
        case 168: FillLaterInto<D3DWDDM2_0DDI_DEVICEFUNCS>(args->pDeviceFuncs); break;
        case 170: FillLaterInto<D3DWDDM2_2DDI_DEVICEFUNCS>(args->pDeviceFuncs); break;
        case 174: FillLaterInto<D3DWDDM2_3DDI_DEVICEFUNCS>(args->pDeviceFuncs); break;
        case 176: FillLaterInto<D3DWDDM2_6DDI_DEVICEFUNCS>(args->pDeviceFuncs); break;
        // The three older tables go through Fill and are assigned through the pointer of their own
        // type.
        case 101: {
            D3D10DDI_DEVICEFUNCS f{};
            Fill(f, false);
            *args->pDeviceFuncs = f;
            break;
        }
        case 103: {
            D3D10_1DDI_DEVICEFUNCS f{};
            Fill(f, false);
            *args->p10_1DeviceFuncs = f;
            break;
        }
        default: {
            D3D11DDI_DEVICEFUNCS f{};
            Fill(f, true);
            *args->p11DeviceFuncs = f;
            break;
        }
    }
    const UINT dxgiEntries = DxgiTableEntries(dev.interfaceVersion, dev.version);
    // The DXGI table is optional. FillDxgi writes the first entries and FillDxgiLater the rest,
    // both limited by the same count, so no slot beyond the runtime's table is written.
    if (args->DXGIBaseDDI.pDXGIDDIBaseFunctions) {
        FillDxgi(args->DXGIBaseDDI.pDXGIDDIBaseFunctions, dxgiEntries >= 8);
        FillDxgiLater(args->DXGIBaseDDI.pDXGIDDIBaseFunctions, dxgiEntries);
    }
    // Runs last because it works on the finished tables. It receives the entry counts, as the
    // pointers alone do not tell how long the tables are.
    ClearNullEntries(dev.gpu, args->pDeviceFuncs, entries, args->DXGIBaseDDI.pDXGIDDIBaseFunctions, dxgiEntries);
}

}  // namespace simgpu::detail
