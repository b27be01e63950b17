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

}  // namespace tdn
