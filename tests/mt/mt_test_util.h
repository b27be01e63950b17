// Helpers shared by the worker-engine tests: commands that record, gate or end the consumer.
#pragma once

#include "base/heap.h"
#include "mt/mt_worker_thread.h"
#include "../common/test_platform.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace mttest {

using tdn::MtCommand;
using tdn::MtWorkerThread;

// What the consumer ran, in order. Written by the consumer thread only and read by the test
// after a wait on the worker, so the engine's own hand-over is what orders the two.
struct RunLog {
    std::vector<UINT> seqs;
    std::vector<DWORD> threads;
};

struct RecordPayload {
    RunLog* log;
    UINT seq;
    UINT size;  // payload bytes written, pattern from byte 16 on
};

inline BYTE PatternByte(UINT seq, UINT i) { return BYTE(seq * 131u + i * 7u + 1u); }

// Checks its pattern, then records its sequence number and thread. A torn or overwritten
// command shows as a wrong sequence in the log.
inline void RecordHandler(void* payload, MtCommand*) {
    auto* p = static_cast<RecordPayload*>(payload);
    const BYTE* bytes = static_cast<const BYTE*>(payload);
    UINT seq = p->seq;
    for (UINT i = sizeof(RecordPayload); i < p->size; ++i) {
        if (bytes[i] != PatternByte(p->seq, i)) {
            seq = 0xBAD0BAD0u;
            break;
        }
    }
    p->log->seqs.push_back(seq);
    p->log->threads.push_back(GetCurrentThreadId());
}

inline void FillRecord(void* payload, RunLog* log, UINT seq, UINT size) {
    auto* p = static_cast<RecordPayload*>(payload);
    p->log = log;
    p->seq = seq;
    p->size = size;
    BYTE* bytes = static_cast<BYTE*>(payload);
    for (UINT i = sizeof(RecordPayload); i < size; ++i) bytes[i] = PatternByte(seq, i);
}

// Writes one recording command of `size` payload bytes (at least sizeof(RecordPayload)).
inline bool WriteRecord(tdn::MtCommandSink* sink, RunLog* log, UINT seq, UINT size = sizeof(RecordPayload)) {
    if (size < sizeof(RecordPayload)) size = sizeof(RecordPayload);
    void* p = sink->AllocCommand(&RecordHandler, size);
    if (!p) return false;
    FillRecord(p, log, seq, size);
    return true;
}

// A manual-reset event the consumer waits on inside a command.
struct Gate {
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Gate() {
        CloseHandle(started);
        CloseHandle(open);
    }
    void Open() { SetEvent(open); }
    void WaitStarted() { WaitForSingleObject(started, INFINITE); }
};

struct GatePayload {
    Gate* gate;
};

inline void GateHandler(void* payload, MtCommand*) {
    Gate* g = static_cast<GatePayload*>(payload)->gate;
    SetEvent(g->started);
    WaitForSingleObject(g->open, INFINITE);
}

inline bool WriteGate(tdn::MtCommandSink* sink, Gate* gate) {
    void* p = sink->AllocCommand(&GateHandler, sizeof(GatePayload));
    if (!p) return false;
    static_cast<GatePayload*>(p)->gate = gate;
    return true;
}

// Ends the consumer thread between two commands without the quit protocol, as a thread ended
// from outside would: the batch it was running and everything queued stay behind.
inline void EndConsumerHandler(void* payload, MtCommand*) {
    MtWorkerThread* w = *static_cast<MtWorkerThread**>(payload);
    w->ConsumerExit = 1;
    LeaveCriticalSection(&w->ConsumerLock);
}

inline bool WriteEndConsumer(MtWorkerThread* w) {
    void* p = w->AllocCommand(&EndConsumerHandler, sizeof(void*));
    if (!p) return false;
    *static_cast<MtWorkerThread**>(p) = w;
    return true;
}

inline SIZE_T LiveBlocks() { return tdntest::LiveHeapBlocks(tdn::PrivateHeap); }

inline bool ProducerWaiting(MtWorkerThread* w) {
    EnterCriticalSection(&w->QueueLock);
    bool waiting = w->ProducerWaiting != 0;
    LeaveCriticalSection(&w->QueueLock);
    return waiting;
}

}  // namespace mttest
