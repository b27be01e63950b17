// The per-GPU loop of the policy's handlers: each GPU below the policy's slot count whose bit is
// set in the mask, in ascending order.
#pragma once

#include "core/mgpu_policy.h"

namespace tdn {

template <typename Body>
void ForEachGpuOf(MgpuPolicy* policy, UINT mask, Body body) {
    const UINT slots = policy->GpuSlots();
    for (UINT g = 0; g < slots; ++g) {
        if (mask & (1u << g)) body(g);
    }
}

// Like ForEachGpuOf, stopping when the body answers true; the answer is whether it stopped.
template <typename Body>
bool ForEachGpuUntil(MgpuPolicy* policy, UINT mask, Body body) {
    const UINT slots = policy->GpuSlots();
    for (UINT g = 0; g < slots; ++g) {
        if ((mask & (1u << g)) && body(g)) return true;
    }
    return false;
}

// The first non-zero answer of the GPUs of the mask in ascending order, else 0.
template <typename Ask>
UINT FirstNonZeroOf(MgpuPolicy* policy, UINT mask, Ask ask) {
    UINT answer = 0;
    ForEachGpuUntil(policy, mask, [&](UINT g) {
        answer = UINT(ask(g));
        return answer != 0;
    });
    return answer;
}

}  // namespace tdn
