/*
 * Stores values under fixed-size byte keys in a power-of-two number of buckets, each a PtrList of
 * entries that hold their own copy of the key. The masked hash of a key picks the bucket, and
 * lookups compare the whole key there. List order doubles as age: new entries go in at one end, a
 * find may move its hit, and eviction takes from the other end. DropEntry removes an entry and
 * leaves its value to the caller, while DestroyEntry also passes the value to DestroyValueFn. Even
 * a find can relink nodes and nothing here locks, so callers must serialise lookups too.
 */
#include "base/hash_table.h"

#include "base/heap.h"

#include <cstring>

namespace tdn {
namespace {

// The 256 distinct bytes of the DHCP load-balancing hash, in its pseudo-random order; the key's
// first byte picks the initial value of lookup2 from it.
constexpr BYTE kMixTable[256] = {
    251, 175, 119, 215, 81,  14,  79,  191, 103, 49,  181, 143, 186, 157, 0,   232, 31,  32,  55,  60,  152, 58,
    17,  237, 174, 70,  160, 144, 220, 90,  57,  223, 59,  3,   18,  140, 111, 166, 203, 196, 134, 243, 124, 95,
    222, 179, 197, 65,  180, 48,  36,  15,  107, 46,  233, 130, 165, 30,  123, 161, 209, 23,  97,  16,  40,  91,
    219, 61,  100, 10,  210, 109, 250, 127, 22,  138, 29,  108, 244, 67,  207, 9,   178, 204, 74,  98,  126, 249,
    167, 116, 34,  77,  193, 200, 121, 5,   20,  113, 71,  35,  128, 13,  182, 94,  25,  226, 227, 199, 75,  27,
    41,  245, 230, 224, 43,  225, 177, 26,  155, 150, 212, 142, 218, 115, 241, 73,  88,  105, 39,  114, 62,  255,
    192, 201, 145, 214, 168, 158, 221, 148, 154, 122, 12,  84,  82,  163, 44,  139, 228, 236, 205, 242, 217, 11,
    187, 146, 159, 64,  86,  239, 195, 42,  106, 198, 118, 112, 184, 172, 87,  2,   173, 117, 176, 229, 247, 253,
    137, 185, 99,  164, 102, 147, 45,  66,  231, 52,  141, 211, 194, 206, 246, 238, 56,  110, 78,  248, 63,  240,
    189, 93,  92,  51,  53,  183, 19,  171, 72,  50,  33,  104, 101, 69,  8,   252, 83,  120, 76,  135, 85,  54,
    202, 125, 188, 213, 96,  235, 136, 208, 162, 129, 190, 132, 156, 38,  47,  1,   7,   254, 24,  4,   216, 131,
    89,  21,  28,  133, 37,  153, 149, 80,  170, 68,  6,   169, 234, 151,
};

constexpr UINT kGoldenRatio = 0x9e3779b9u;

// Each step subtracts the other two words from one and xors in a shifted neighbour, which can be
// undone, so no input bits are lost. The order and the shift counts determine the hash value.
inline void Mix(UINT& a, UINT& b, UINT& c) {
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

// Built byte by byte, so the key needs no alignment and the result does not depend on the host's
// byte order: 01 02 03 04 gives 0x04030201.
inline UINT LoadLe32(const BYTE* p) {
    return UINT(p[0]) | (UINT(p[1]) << 8) | (UINT(p[2]) << 16) | (UINT(p[3]) << 24);
}

HashEntry* EntryOf(PtrListNode* node) { return static_cast<HashEntry*>(node->Payload); }

// Unlinks an entry from its bucket and frees it with its key copy; the value is the caller's.
void DropEntry(HashTable* table, PtrList* bucket, HashEntry* entry) {
    // The node goes first because its address is held in the entry, which the next line frees.
    PtrList::Remove(bucket, entry->Node);
    HashTableEntryFree(entry);
    --table->Count;
}

void DestroyEntry(HashTable* table, PtrList* bucket, HashEntry* entry) {
    // Saved before DropEntry frees the entry. The callback then runs with the entry already
    // unlinked and Count already lowered.
    void* value = entry->Value;
    DropEntry(table, bucket, entry);
    if (table->DestroyValueFn) table->DestroyValueFn(value);
}

// Frees up to EvictBatch entries, from bucket `start` onwards: the oldest of each bucket first,
// emptying one bucket before the next is looked at.
void Evict(HashTable* table, UINT start) {
    // BucketCount is a power of two, so the mask wraps the walk: with 8 buckets and start 6 it
    // visits 6, 7, 0, 1 and so on.
    UINT mask = table->BucketCount - 1;
    UINT bucket = start;
    UINT evicted = 0;
    UINT scanned = 0;
    while (evicted < table->EvictBatch && scanned < table->BucketCount) {
        PtrList* list = &table->Buckets[bucket];
        // The victim comes from the end opposite to insertion. When finds move their hits to the
        // insertion end, this is the least recently used entry of the bucket.
        PtrListNode* victim = (table->Flags & kHashInsertAtBack) ? list->Head : list->Tail;
        if (victim) {
            DestroyEntry(table, list, EntryOf(victim));
            ++evicted;
            // Stays on the same bucket; `scanned` counts only buckets found empty, so the loop
            // ends after one full round at the latest.
            continue;
        }
        if (table->Count == 0) break;
        bucket = (bucket + 1) & mask;
        ++scanned;
    }
}

PtrListNode* Link(HashTable* table, PtrList* bucket, HashEntry* entry) {
    // An empty bucket has a null Tail, which Insert takes as the front, so the first entry needs
    // no case of its own.
    PtrListNode* after = (table->Flags & kHashInsertAtBack) ? bucket->Tail : nullptr;
    return PtrList::Insert(bucket, entry, after);
}

}  // namespace

UINT HashLookup2(const void* key, UINT length) {
    const BYTE* k = static_cast<const BYTE*>(key);
    UINT a = kGoldenRatio;
    UINT b = kGoldenRatio;
    UINT c = (length != 0 && k) ? kMixTable[k[0]] : kMixTable[0];
    // A null key is hashed as if it had no bytes, though its stated length is still added to c
    // below.
    UINT left = k ? length : 0;
    while (left >= 12) {
        a += LoadLe32(k);
        b += LoadLe32(k + 4);
        c += LoadLe32(k + 8);
        Mix(a, b, c);
        k += 12;
        left -= 12;
    }
    // Added after the 12-byte blocks. A 17-byte key runs one block and leaves 5 bytes: four go
    // into a, the fifth into the low byte of b, and c gains 17.
    c += length;
    // The tail: bytes 0-3 into a, 4-7 into b, 8-10 into the upper three bytes of c (its low byte
    // carries the length).
    for (UINT i = 0; i < left; ++i) {
        UINT v = k[i];
        if (i < 4) {
            a += v << (8 * i);
        } else if (i < 8) {
            b += v << (8 * (i - 4));
        } else {
            c += v << (8 * (i - 7));
        }
    }
    Mix(a, b, c);
    return c;
}

// Only the first four bytes count, so longer keys that agree there share a bucket and are told
// apart by the key compare. A shorter key is zero-extended: 34 12 gives 0x1234.
UINT HashMixIdentity(const void* key, UINT length) {
    const BYTE* k = static_cast<const BYTE*>(key);
    if (length >= 4) return LoadLe32(k);
    UINT v = 0;
    for (UINT i = 0; i < length; ++i) v |= UINT(k[i]) << (8 * i);
    return v;
}

// Drops the low six bits, so keys 64 apart get neighbouring hashes: 0x1240 gives 0x49 and 0x1280
// gives 0x4A. Keys that differ only in those bits share a bucket.
UINT HashMixShift6(const void* key, UINT length) { return HashMixIdentity(key, length) >> 6; }

HashTable* HashTableCreate(const HashTableDesc* desc) {
    if (!desc) return nullptr;
    auto* table = static_cast<HashTable*>(PrivateHeapAlloc(sizeof(HashTable)));
    if (!table) return nullptr;
    table->Flags = desc->Flags;
    table->HashKind = desc->HashKind;
    table->KeySize = desc->KeySize;
    table->EvictBatch = desc->EvictBatch;
    table->MaxEntries = desc->MaxEntries;
    table->DestroyValueFn = desc->DestroyValueFn;
    // The mask keeps the shift below 32, where it is defined; a Log2Buckets of 33 gives 2 buckets.
    // BucketCount is thus a power of two, which the hash masking relies on.
    table->BucketCount = 1u << (desc->Log2Buckets & 31);
    table->Count = 0;
    // A batch of 0 would let Evict free nothing, and a bounded table would grow past its limit.
    if (table->EvictBatch == 0 && (table->Flags & kHashBounded)) table->EvictBatch = kHashDefaultEvictBatch;
    switch (table->HashKind) {
        case kHashKindIdentity: table->HashFn = &HashMixIdentity; break;
        case kHashKindSingle: table->HashFn = nullptr; break;
        case kHashKindShift6: table->HashFn = &HashMixShift6; break;
        default: table->HashFn = &HashLookup2; break;
    }
    table->Buckets = NewPtrListArray(table->BucketCount);
    if (!table->Buckets) {
        PrivateHeapFree(table);
        return nullptr;
    }
    return table;
}

void HashTableDestroy(HashTable* table) {
    if (!table) return;
    // Must come before the bucket array goes: deleting the lists frees their nodes but neither the
    // entries they point to nor the values.
    HashTableClear(table);
    DeletePtrListArray(table->Buckets);
    PrivateHeapFree(table);
}

UINT HashTableBucketOf(const HashTable* table, const void* key) {
    // Without a hash function the single kind keeps to bucket 0, so removal by key works for it as
    // well.
    if (!table->HashFn) return 0;
    // With 8 buckets, hash 0x49 lands in bucket 0x49 & 7 = 1.
    return table->HashFn(key, table->KeySize) & (table->BucketCount - 1);
}

// Node is left for the caller to set once the entry is linked. A key size of 0 is refused, so a
// table created with KeySize 0 takes no entries.
HashEntry* HashTableEntryCreate(void* value, const void* key, UINT keySize) {
    if (keySize == 0 || !key) return nullptr;
    auto* entry = static_cast<HashEntry*>(PrivateHeapAlloc(sizeof(HashEntry)));
    if (!entry) return nullptr;
    entry->Value = value;
    entry->KeyCopy = AllocAligned(keySize);
    if (!entry->KeyCopy) {
        PrivateHeapFree(entry);
        return nullptr;
    }
    std::memcpy(entry->KeyCopy, key, keySize);
    return entry;
}

void HashTableEntryFree(HashEntry* entry) {
    if (!entry) return;
    FreeAligned(entry->KeyCopy);
    PrivateHeapFree(entry);
}

// Returns 0 on success and 1 on failure, when the value still belongs to the caller. Apart from
// the single kind, an equal key is not looked for: a second insert adds a second entry, and
// lookups return the one nearer the head.
UINT HashTableInsert(HashTable* table, void* value, const void* key) {
    if (!table || !key) return 1;

    if (table->HashKind == kHashKindSingle) {
        // The new entry is linked before the old one goes, so that a failure keeps the old one.
        PtrList* bucket = &table->Buckets[0];
        HashEntry* entry = HashTableEntryCreate(value, key, table->KeySize);
        if (!entry) return 1;
        entry->Node = PtrList::Insert(bucket, entry, nullptr);
        if (!entry->Node) {
            HashTableEntryFree(entry);
            return 1;
        }
        while (bucket->Tail != entry->Node) DestroyEntry(table, bucket, EntryOf(bucket->Tail));
        // Each destroyed entry has lowered Count, so replacing one entry takes it from 1 to 0 and
        // back to 1.
        ++table->Count;
        return 0;
    }

    UINT b = HashTableBucketOf(table, key);
    // A MaxEntries of 0 means no limit. With MaxEntries 100 and EvictBatch 10, an insert at Count
    // 100 evicts down to 90 and ends at 91. Room is made before the new entry is allocated, so an
    // insert that then fails has still evicted.
    if ((table->Flags & kHashBounded) && table->MaxEntries != 0 && table->Count >= table->MaxEntries) {
        if ((table->Flags & kHashEvictClearsAll) || table->EvictBatch >= table->MaxEntries) {
            HashTableClear(table);
        } else {
            Evict(table, b);
        }
    }

    HashEntry* entry = HashTableEntryCreate(value, key, table->KeySize);
    if (!entry) return 1;
    entry->Node = Link(table, &table->Buckets[b], entry);
    if (!entry->Node) {
        HashTableEntryFree(entry);
        return 1;
    }
    ++table->Count;
    return 0;
}

HashEntry* HashTableFindInBucket(HashTable* table, const void* key, UINT bucket) {
    if (!table || !key || bucket >= table->BucketCount) return nullptr;
    for (PtrListNode* node = table->Buckets[bucket].Head; node; node = node->Next) {
        HashEntry* entry = EntryOf(node);
        // Compares raw bytes, so a struct used as a key needs its padding set to the same values
        // at insert and lookup.
        if (std::memcmp(entry->KeyCopy, key, table->KeySize) == 0) return entry;
    }
    return nullptr;
}

void* HashTableFind(HashTable* table, const void* key) {
    // The single kind is not served here; its entry can be reached through HashTableFindInBucket
    // with bucket 0.
    if (!table || !key || table->HashKind == kHashKindSingle) return nullptr;
    UINT b = HashTableBucketOf(table, key);
    HashEntry* entry = HashTableFindInBucket(table, key, b);
    if (!entry) return nullptr;
    if (table->Flags & kHashFindToFront) {
        // The back flag matters only together with the front flag. Moving relinks the same node,
        // so entry->Node stays valid.
        if (table->Flags & kHashFindToBack) {
            PtrList::MoveToBack(&table->Buckets[b], entry->Node);
        } else {
            PtrList::MoveToFront(&table->Buckets[b], entry->Node);
        }
    }
    return entry->Value;
}

// Mode 1 hands the value back to the caller; other modes destroy it and return null, so null does
// not tell a missing key from a destroyed one. One matching entry goes per call.
void* HashTableRemove(HashTable* table, const void* key, UINT mode) {
    if (!table || !key) return nullptr;
    UINT b = HashTableBucketOf(table, key);
    HashEntry* entry = HashTableFindInBucket(table, key, b);
    if (!entry) return nullptr;
    if (mode == 1) {
        void* value = entry->Value;
        DropEntry(table, &table->Buckets[b], entry);
        return value;
    }
    DestroyEntry(table, &table->Buckets[b], entry);
    return nullptr;
}

void HashTableClear(HashTable* table) {
    if (!table) return;
    // DestroyEntry lowers Count, so the walk stops once the last entry is gone. The bucket array
    // stays, and the table can be filled again.
    for (UINT b = 0; b < table->BucketCount && table->Count > 0; ++b) {
        PtrList* bucket = &table->Buckets[b];
        while (bucket->Head) DestroyEntry(table, bucket, EntryOf(bucket->Head));
    }
}

void HashTableForEach(HashTable* table, HashForEachFn fn, void* context) {
    if (!table || !fn) return;
    UINT total = table->Count;
    UINT visited = 0;
    for (UINT b = 0; b < table->BucketCount && visited < total; ++b) {
        // node->Next is read after the callback returns, so `fn` must not remove the entry it is
        // visiting.
        for (PtrListNode* node = table->Buckets[b].Head; node; node = node->Next) {
            fn(EntryOf(node)->Value, context);
            ++visited;
        }
    }
}

}  // namespace tdn
