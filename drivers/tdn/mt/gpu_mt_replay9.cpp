#include "mt/gpu_mt_replay9.h"

namespace tdn {

void GpuMtReplay9::Call(void* payload, MtCommand*) {
    auto* call = static_cast<GpuMtCallPayload*>(payload);
    if (call->Function) call->Function(call->Handle, call->Arguments());
}

}  // namespace tdn
