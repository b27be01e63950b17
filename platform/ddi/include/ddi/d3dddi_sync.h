// The runtime's synchronisation-object callback records (device callback entries 16-19 and
// 24-26), in the first and the second-generation forms: creation and destruction here, waits
// and signals with the other callback records.
#pragma once

#include "ddi/d3d10umddi.h"
#include "ddi/d3dumddi.h"
#include "ddi/d3dkmthk.h"

#include <cstddef>

typedef struct D3DDDI_SYNCHRONIZATIONOBJECTINFO {
    D3DDDI_SYNCHRONIZATIONOBJECT_TYPE Type;
    union {
        struct {
            BOOL InitialState;
        } SynchronizationMutex;
        struct {
            UINT MaxCount;
            UINT InitialCount;
        } Semaphore;
        struct {
            UINT Reserved[16];
        } Reserved;
    };
} D3DDDI_SYNCHRONIZATIONOBJECTINFO;
static_assert(sizeof(D3DDDI_SYNCHRONIZATIONOBJECTINFO) == 68, "layout");

typedef struct D3DDDICB_CREATESYNCHRONIZATIONOBJECT {
    D3DKMT_HANDLE hContext;
    D3DDDI_SYNCHRONIZATIONOBJECTINFO Info;
    D3DKMT_HANDLE hSyncObject;  // out
} D3DDDICB_CREATESYNCHRONIZATIONOBJECT;
static_assert(sizeof(D3DDDICB_CREATESYNCHRONIZATIONOBJECT) == 76, "layout");

typedef struct D3DDDICB_CREATESYNCHRONIZATIONOBJECT2 {
    D3DKMT_HANDLE hContext;
    D3DDDI_SYNCHRONIZATIONOBJECTINFO2 Info;
    D3DKMT_HANDLE hSyncObject;  // out
} D3DDDICB_CREATESYNCHRONIZATIONOBJECT2;
static_assert(offsetof(D3DDDICB_CREATESYNCHRONIZATIONOBJECT2, Info) == 8, "layout");
static_assert(offsetof(D3DDDICB_CREATESYNCHRONIZATIONOBJECT2, hSyncObject) == 88, "layout");

typedef struct D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT {
    D3DKMT_HANDLE hSyncObject;
} D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT;
static_assert(sizeof(D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT) == 4, "layout");

// The wait and signal records of both forms are those of ddi/d3dumddi.h.

