// The device entries of the EpMt set: one per slot, each of the runtime's signature, running on
// the application thread that calls it. A member either records its command into the EpMt
// worker's open batch and returns (the worker replays it through the direct entry of the same
// slot), or meets the worker first (stall, drain, or a wait for one batch) and does the direct
// work on this thread. A recorder that refuses the command has drained the worker, so the
// direct work then runs here in the application's order.
#pragma once

#include "ddi10/direct_ddi10.h"
#include "mt10/epmt_record10.h"
#include "mt10/epmt_sync10.h"

namespace tdn {

// The members the EpMt set serves with an entry of its own; the others keep their placeholder.
template <EntryTable10 Table, UINT Member>
struct EpMtMember10 {
    static constexpr bool Served = false;
};

#define TDN_EPMT_DEVICE10(member, ...)                                         \
    template <>                                                                \
    struct EpMtMember10<EntryTable10::Device, UINT(DeviceMember::member)> {    \
        static constexpr bool Served = true;                                   \
        template <typename T>                                                  \
        static void* Entry() {                                                 \
            constexpr UINT kMember = UINT(DeviceMember::member);               \
            (void)kMember;                                                     \
            return reinterpret_cast<void*>(__VA_ARGS__);                       \
        }                                                                      \
    };

// The direct work of member M as entry type T: the direct set's entry, or its placeholder (which
// names the direct member that is missing).
template <UINT M, typename T>
constexpr T DirectEntryOf() {
    if constexpr (IsDirectMember10<EntryTable10::Device, M>()) {
        return DirectMember10<EntryTable10::Device, M>::template Entry<T>();
    } else {
        return &Placeholder10<T, UINT(Family10::Direct), EntryTable10::Device, M, LockRule::None>::Entry;
    }
}

enum class EpMtSync : UINT { Stall, Drain };

// The direct work inside a stall of the worker, or after a drain.
template <typename T, auto Direct, EpMtSync Sync>
struct EpMtSynced10;
template <typename R, typename... A, auto Direct, EpMtSync Sync>
struct EpMtSynced10<R(APIENTRY*)(D3D10DDI_HDEVICE, A...), Direct, Sync> {
    static R APIENTRY Entry(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        if constexpr (Sync == EpMtSync::Drain) {
            EpMtDrain(d);
            return Direct(handle, args...);
        } else if constexpr (std::is_void_v<R>) {
            EpMtStall(d);
            Direct(handle, args...);
            EpMtResume(d);
        } else {
            EpMtStall(d);
            const R result = Direct(handle, args...);
            EpMtResume(d);
            return result;
        }
    }
};

// What a recorded member counts: nothing, a dispatch (FrameDrawCount), a draw (also paced).
enum class EpMtCount : UINT { None, Dispatch, Draw };

// A draw was recorded: the pacing checkpoint when one is due, and the frame's draw count.
void EpMtCountDraw(MgpuDevice10* device, EpMtCount count);
// The pacing checkpoint between recorded draws.
void DdiPacingSync(MgpuDevice10* device);

// Records the call; when the recorder refuses it (the worker has drained) or there is no worker,
// the direct work runs here.
template <typename T, auto Record, auto Direct, EpMtCount Count>
struct EpMtRecorded10;
template <typename... A, auto Record, auto Direct, EpMtCount Count>
struct EpMtRecorded10<void(APIENTRY*)(D3D10DDI_HDEVICE, A...), Record, Direct, Count> {
    static void APIENTRY Entry(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        if (!d->EpMtQueue || Record(d, d->EpMtQueue, args...) != 0) Direct(handle, args...);
        if constexpr (Count != EpMtCount::None) EpMtCountDraw(d, Count);
    }
};
// The same for an entry that answers an HRESULT: S_OK once recorded, as the direct work answers
// for the calls it queues.
template <typename... A, auto Record, auto Direct, EpMtCount Count>
struct EpMtRecorded10<HRESULT(APIENTRY*)(D3D10DDI_HDEVICE, A...), Record, Direct, Count> {
    static HRESULT APIENTRY Entry(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        if (!d->EpMtQueue || Record(d, d->EpMtQueue, args...) != 0) return Direct(handle, args...);
        return S_OK;
    }
};

// The per-stage recorders in the shape of their entries.
namespace EpMtStage10 {
using Sink = MtCommandSink;
template <UINT Stage>
UINT SetShader(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADER shader) {
    return EpMtRecord10::SetShader(d, s, shader, Stage);
}
template <UINT Stage>
UINT SetShaderResources(MgpuDevice10* d, Sink* s, UINT start, UINT count, const D3D10DDI_HSHADERRESOURCEVIEW* views) {
    return EpMtRecord10::SetShaderResources(d, s, start, count, views, Stage);
}
template <UINT Stage>
UINT SetSamplers(MgpuDevice10* d, Sink* s, UINT start, UINT count, const D3D10DDI_HSAMPLER* samplers) {
    return EpMtRecord10::SetSamplers(d, s, start, count, samplers, Stage);
}
// The older form carries no first-constant and count arrays.
template <UINT Stage>
UINT SetConstantBuffers(MgpuDevice10* d, Sink* s, UINT start, UINT count, const D3D10DDI_HRESOURCE* buffers) {
    return EpMtRecord10::SetConstantBuffers(d, s, start, count, buffers, nullptr, nullptr, Stage);
}
template <UINT Stage>
UINT SetConstantBuffers11_1(MgpuDevice10* d, Sink* s, UINT start, UINT count, const D3D10DDI_HRESOURCE* buffers,
                            const UINT* firstConstants, const UINT* numConstants) {
    return EpMtRecord10::SetConstantBuffers(d, s, start, count, buffers, firstConstants, numConstants, Stage);
}
template <DdiObject10 Kind, typename H>
UINT DestroyObject(MgpuDevice10* d, Sink* s, H h) {
    return EpMtRecord10::DestroyObject(d, s, Kind, h.pDrvPrivate);
}
inline UINT SetMarkerMode(MgpuDevice10* d, Sink* s, D3DWDDM1_3DDI_MARKER_TYPE type, UINT flags) {
    return EpMtRecord10::SetMarkerMode(d, s, UINT(type), flags);
}
inline UINT DeviceFunc164(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT value) {
    return EpMtRecord10::DeviceFunc164(d, s, resource, value);
}
}  // namespace EpMtStage10

// The members with paths of their own.
namespace EpMtDdi10 {
void APIENTRY CreateResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATERESOURCE* args, D3D10DDI_HRESOURCE h,
                             D3D10DDI_HRTRESOURCE rt);
void APIENTRY CreateResource11(D3D10DDI_HDEVICE device, const D3D11DDIARG_CREATERESOURCE* args, D3D10DDI_HRESOURCE h,
                               D3D10DDI_HRTRESOURCE rt);
void APIENTRY OpenResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_OPENRESOURCE* args, D3D10DDI_HRESOURCE h,
                           D3D10DDI_HRTRESOURCE rt);
void APIENTRY DestroyResource(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h);
void APIENTRY CreateQuery(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATEQUERY* args, D3D10DDI_HQUERY h,
                          D3D10DDI_HRTQUERY rt);
void APIENTRY CreateQueryWDDM2_0(D3D10DDI_HDEVICE device, const D3DWDDM2_0DDIARG_CREATEQUERY* args, D3D10DDI_HQUERY h,
                                 D3D10DDI_HRTQUERY rt);
void APIENTRY Flush(D3D10DDI_HDEVICE device);
BOOL APIENTRY Flush11_1(D3D10DDI_HDEVICE device, UINT flushFlags);
BOOL APIENTRY FlushWDDM2_0(D3D10DDI_HDEVICE device, UINT contextType, UINT flushFlags);
}  // namespace EpMtDdi10

}  // namespace tdn
