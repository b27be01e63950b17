#include "core/mgpu_policy.h"

#include <atomic>

namespace tdn {

namespace {

std::atomic<MgpuPolicyFactory> g_factory{nullptr};

}  // namespace

MgpuPolicyFactory SetMgpuPolicyFactory(MgpuPolicyFactory factory) {
    return g_factory.exchange(factory, std::memory_order_acq_rel);
}

MgpuPolicy* MgpuPolicy::Create(MgpuDevice* device, UINT kind) {
    MgpuPolicyFactory factory = g_factory.load(std::memory_order_acquire);
    return factory ? factory(device, kind) : nullptr;
}

void MgpuPolicy::Destroy(MgpuPolicy* policy) { delete policy; }

}  // namespace tdn
