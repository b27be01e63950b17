// The limiter's shared words and timestamp slot, and the two frame tables: memory the driver owns
// and may revoke.
#include "limiter_escape.h"

#include "win32/machine.h"

#include <cstring>
#include <map>
#include <mutex>

namespace simkmd {
namespace {

constexpr UINT kStatusServedWord = 0;
constexpr UINT kStatusUnknown = 1;
constexpr UINT kStatusBad = 2;
// The first frame table's answer carries the frame key 16 bytes after the address.
constexpr UINT kFrameKeyReplyOffset = 16;
constexpr UINT64 kDefaultFrameKey = 0x5444'4E46'524D'0001ull;

struct LimiterMemory {
    std::mutex lock;
    UINT* words = nullptr;   // [Sequence, StateBits]
    UINT64* slot = nullptr;
    UINT sequence = 0, stateBits = 0;
    BYTE* frameTables[2] = {};
    UINT64 frameKey = kDefaultFrameKey;
    std::map<UINT, NTSTATUS> failures;
    std::map<UINT, unsigned> served;
};

LimiterMemory& L() {
    static LimiterMemory* memory = new LimiterMemory;
    return *memory;
}

// The blocks are made on first use; the words are written through the guarded path, so that a
// revoked block costs the driver nothing either.
UINT* Words(LimiterMemory& l) {
    if (!l.words) {
        l.words = static_cast<UINT*>(tdnwin32::AllocateSharedBlock(2 * sizeof(UINT)));
        if (l.words) {
            l.words[0] = l.sequence;
            l.words[1] = l.stateBits;
        }
    }
    return l.words;
}

UINT64* Slot(LimiterMemory& l) {
    if (!l.slot) l.slot = static_cast<UINT64*>(tdnwin32::AllocateSharedBlock(sizeof(UINT64)));
    return l.slot;
}

// A frame table: the header (the entry count in its second word), then the entries, all zero.
BYTE* FrameTable(LimiterMemory& l, UINT index) {
    BYTE*& table = l.frameTables[index];
    if (!table) {
        table = static_cast<BYTE*>(tdnwin32::AllocateSharedBlock(kFrameTableHeaderBytes + kFrameTableEntries * kFrameTableEntryBytes));
        if (table) {
            const UINT count = kFrameTableEntries;
            std::memcpy(table + 4, &count, 4);
        }
    }
    return table;
}

}  // namespace

UINT ServeLimiterEscape(const uint8_t* in, UINT n, uint8_t* out, UINT m, NTSTATUS* result) {
    if (n < 4 || m < 8) return kStatusBad;
    UINT sub;
    std::memcpy(&sub, in, 4);
    LimiterMemory& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    auto f = l.failures.find(sub);
    if (f != l.failures.end()) {
        *result = f->second;
        return kStatusBad;
    }
    UINT64 address = 0;
    if (sub == kLimiterSharedWords) {
        address = UINT64(reinterpret_cast<uintptr_t>(Words(l)));
    } else if (sub == kLimiterTimestampSlot) {
        address = UINT64(reinterpret_cast<uintptr_t>(Slot(l)));
    } else if (sub == kFrameTableFirst) {
        if (m < kFrameKeyReplyOffset + 8) return kStatusBad;
        address = UINT64(reinterpret_cast<uintptr_t>(FrameTable(l, 0)));
        std::memcpy(out + kFrameKeyReplyOffset, &l.frameKey, 8);
    } else if (sub == kFrameTableSecond) {
        address = UINT64(reinterpret_cast<uintptr_t>(FrameTable(l, 1)));
    } else {
        return kStatusUnknown;
    }
    ++l.served[sub];
    std::memcpy(out, &address, 8);
    return kStatusServedWord;
}

void ResetLimiterEscape() {
    LimiterMemory& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    // Blocks handed out before stay valid for whoever still holds them; the next escape gets new ones.
    l.words = nullptr;
    l.slot = nullptr;
    l.frameTables[0] = l.frameTables[1] = nullptr;
    l.frameKey = kDefaultFrameKey;
    l.sequence = l.stateBits = 0;
    l.failures.clear();
    l.served.clear();
}

void SetLimiterWords(UINT sequence, UINT stateBits) {
    LimiterMemory& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    l.sequence = sequence;
    l.stateBits = stateBits;
    UINT values[2] = {sequence, stateBits};
    if (l.words) WriteProcessMemory(GetCurrentProcess(), l.words, values, sizeof values, nullptr);
}

std::array<UINT, 2> LimiterWords() {
    LimiterMemory& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    return {l.sequence, l.stateBits};
}

UINT64 LimiterTimestamp() {
    LimiterMemory& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    UINT64 v = 0;
    if (l.slot && !ReadProcessMemory(GetCurrentProcess(), l.slot, &v, sizeof v, nullptr)) v = 0;
    return v;
}

void FailLimiterEscape(UINT subCode, NTSTATUS status) {
    std::lock_guard<std::mutex> g(L().lock);
    L().failures[subCode] = status;
}

void RevokeLimiterMemory(UINT subCode) {
    LimiterMemory& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (subCode == kLimiterSharedWords && l.words) {
        tdnwin32::RevokeSharedBlock(l.words);
        l.words = nullptr;
    } else if (subCode == kLimiterTimestampSlot && l.slot) {
        tdnwin32::RevokeSharedBlock(l.slot);
        l.slot = nullptr;
    }
}

void* FrameTableBlock(UINT subCode) {
    if (subCode != kFrameTableFirst && subCode != kFrameTableSecond) return nullptr;
    std::lock_guard<std::mutex> g(L().lock);
    return L().frameTables[subCode == kFrameTableFirst ? 0 : 1];
}

UINT64 FrameKey() {
    std::lock_guard<std::mutex> g(L().lock);
    return L().frameKey;
}

unsigned LimiterEscapes(UINT subCode) {
    std::lock_guard<std::mutex> g(L().lock);
    auto it = L().served.find(subCode);
    return it == L().served.end() ? 0 : it->second;
}

}  // namespace simkmd
