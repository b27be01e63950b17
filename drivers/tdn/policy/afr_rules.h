// The application's resource rules and the registry overrides of the same bits: how the AFR
// policy turns a new resource's description into the words of its policy record.
#pragma once

#include "core/mgpu_resource.h"

namespace tdn {

class AfrPolicy;

// The words of a policy record the rules write.
enum : UINT {
    kRecordPolicyFlags = 0,
    kRecordSyncFlags = 1,
    kRecordFenceOps = 2,
};

// PolicyFlags, SyncFlags and FenceOps bits that classification itself sets or tests.
enum : UINT {
    kAfrPolicyTransferPath = 1u << 0,
    kAfrPolicyNeverTransferred = 1u << 4,
    kAfrPolicyPresentFrames = 1u << 10,
    kAfrPolicyTransferAll = 1u << 12,
    kAfrPolicyNeverTransferredCopy = 1u << 13,
    kAfrPolicyPresentPair = 1u << 17,
    kAfrPolicySystemStaging = 1u << 28,
    kAfrPolicyBroadcastCopies = 1u << 30,
    kAfrSyncPresentClear = 1u << 0,
    kAfrSyncPartialViewport = 1u << 1,
    kAfrSyncFences = 1u << 25,
    kAfrFenceOpsAll = 0x3Fu,           // draw, dispatch, clear, update, copy, resolve
    kAfrFenceOpsDistance = 0x7u << 7,  // the frame distance
};

// Each rule class of the application's profile that matches the description, in order, then
// the policy's AfterResourceRules.
void ApplyResourceRules(AfrPolicy* policy, const MgpuResourceDesc* desc, ResourcePolicyRecord* record);

// The registry overrides of the rules' bits; every default leaves the record as it is.
void ApplyResourceSettings(AfrPolicy* policy, const MgpuResourceDesc* desc, ResourcePolicyRecord* record);

}  // namespace tdn
