// What the EpMt recorders share: reserving a command in a sink and writing its fields.
#pragma once

#include "base/heap.h"
#include "mt10/epmt_commands10.h"

#include <cstring>

namespace tdn {
namespace EpMtWrite {

using Sink = MtCommandSink;

template <typename Cmd>
Cmd* FromPayload(void* payload) {
    return payload ? reinterpret_cast<Cmd*>(static_cast<BYTE*>(payload) - kMtCommandHeaderSize) : nullptr;
}

// A fixed command in place: flushes first when the open batch is short.
template <typename Cmd>
Cmd* Place(Sink* s, MtCommandHandler handler) {
    return FromPayload<Cmd>(AllocCommandPacket(s, handler, sizeof(Cmd) - kMtCommandHeaderSize));
}

// A command of `total` bytes sized by the runtime's counts: refused (a worker drains first) when
// its payload is above the sink's largest command.
inline BYTE* PlaceCounted(Sink* s, MtCommandHandler handler, UINT64 total) {
    void* payload = s->AllocCommand(handler, total - kMtCommandHeaderSize);
    return payload ? static_cast<BYTE*>(payload) - kMtCommandHeaderSize : nullptr;
}

// Refuses a call the recorder will not write: a payload above the largest command makes a
// worker drain itself first, so the caller's direct call keeps the order; a recorder refuses.
inline UINT Refuse(Sink* s, MtCommandHandler handler) {
    void* payload = s->AllocCommand(handler, UINT64(s->GetMaxCommandSize()) + 16);
    (void)payload;  // never granted
    return 1;
}

inline UINT64 CommandSize(UINT64 fields) { return kMtCommandHeaderSize + MtRound16(fields); }

template <typename T>
void Put(BYTE* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
}
template <typename T>
T Get(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// An out-of-line block of `bytes` owned by a command: 16-aligned inside a block of bytes + 24,
// the heap block's address in the 8 bytes before it. Null without memory.
inline void* AllocOutOfLine(UINT64 bytes) {
    if (bytes > UINT64(SIZE_T(-1)) - 24) return nullptr;
    BYTE* raw = static_cast<BYTE*>(PrivateHeapAllocUninit(SIZE_T(bytes + 24)));
    if (!raw) return nullptr;
    BYTE* aligned = reinterpret_cast<BYTE*>((reinterpret_cast<UINT_PTR>(raw) + 8 + 15) & ~UINT_PTR(15));
    Put(aligned - 8, raw);
    return aligned;
}

}  // namespace EpMtWrite
}  // namespace tdn
