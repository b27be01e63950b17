// The registry: an in-memory tree of keys under the predefined roots. Names of keys and
// values compare ignoring case; values keep the order in which they were first set.
#include "internal.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace tdnwin32 {
namespace {

struct Value {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

// Subkeys and values are found through indexes by folded name, so that a key of many values
// or subkeys is filled in time proportional to their number.
struct Key {
    std::u16string name;
    std::vector<std::shared_ptr<Key>> subkeys;
    std::unordered_map<std::u16string, std::shared_ptr<Key>> subkeyIndex;
    std::vector<Value> values;
    std::unordered_map<std::u16string, size_t> valueIndex;  // into values

    void Clear() {
        subkeys.clear();
        subkeyIndex.clear();
        values.clear();
        valueIndex.clear();
    }
};

struct Registry {
    std::mutex lock;
    std::map<HKEY, std::shared_ptr<Key>> roots;
    std::map<HKEY, std::shared_ptr<Key>> open;  // handles from RegOpenKeyEx
    uintptr_t nextHandle = 0x20000;
    Registry() {
        for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
            roots[root] = std::make_shared<Key>();
        }
    }
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

std::vector<std::u16string> SplitPath(const std::u16string& path) {
    std::vector<std::u16string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find(u'\\', i);
        if (j == std::u16string::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

std::shared_ptr<Key> Child(const std::shared_ptr<Key>& key, const std::u16string& name, bool create) {
    std::u16string folded = Lower(name);
    auto it = key->subkeyIndex.find(folded);
    if (it != key->subkeyIndex.end()) return it->second;
    if (!create) return nullptr;
    auto k = std::make_shared<Key>();
    k->name = name;
    key->subkeys.push_back(k);
    key->subkeyIndex.emplace(std::move(folded), k);
    return k;
}

std::shared_ptr<Key> Walk(std::shared_ptr<Key> key, const std::u16string& path, bool create) {
    for (const std::u16string& part : SplitPath(path)) {
        if (!key) break;
        key = Child(key, part, create);
    }
    return key;
}

// The key behind a root or an open handle; the registry lock is held.
std::shared_ptr<Key> KeyOf(Registry& r, HKEY h) {
    auto it = r.roots.find(h);
    if (it != r.roots.end()) return it->second;
    it = r.open.find(h);
    return it == r.open.end() ? nullptr : it->second;
}

Value* FindValue(Key& key, const std::u16string& name) {
    auto it = key.valueIndex.find(Lower(name));
    return it == key.valueIndex.end() ? nullptr : &key.values[it->second];
}

void AddValue(Key& key, Value value) {
    key.valueIndex.emplace(Lower(value.name), key.values.size());
    key.values.push_back(std::move(value));
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Hands data out with the registry's size rules: no buffer asks the size, a short buffer gets
// ERROR_MORE_DATA and the size.
LONG ReturnData(const std::vector<BYTE>& bytes, DWORD type, LPDWORD typeOut, LPBYTE data, LPDWORD cbData) {
    if (data && !cbData) return ERROR_INVALID_PARAMETER;
    if (typeOut) *typeOut = type;
    if (!cbData) return ERROR_SUCCESS;
    DWORD size = DWORD(bytes.size());
    if (!data) {
        *cbData = size;
        return ERROR_SUCCESS;
    }
    if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, bytes.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

// Text values in their narrow (UTF-8) form.
std::vector<BYTE> Narrowed(const Value& v) {
    if (!IsText(v.type)) return v.data;
    std::u16string text(v.data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), v.data.data(), text.size() * 2);
    std::string narrow = Utf8(text);
    if (v.data.size() % 2) narrow.push_back('\0');
    return std::vector<BYTE>(narrow.begin(), narrow.end());
}

std::u16string Widened(LPCSTR s) { return s ? FromUtf8(s, std::strlen(s)) : std::u16string(); }

std::vector<BYTE> StringBytes(const std::u16string& s) {
    std::vector<BYTE> bytes((s.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), s.data(), s.size() * 2);
    return bytes;
}

std::vector<BYTE> MultiStringBytes(const std::vector<std::u16string>& values) {
    std::u16string all;
    for (const std::u16string& v : values) {
        all += v;
        all.push_back(u'\0');
    }
    if (values.empty()) all.push_back(u'\0');
    all.push_back(u'\0');
    std::vector<BYTE> bytes(all.size() * 2);
    std::memcpy(bytes.data(), all.data(), bytes.size());
    return bytes;
}

void Store(HKEY root, const std::u16string& keyPath, const std::u16string& valueName, DWORD type,
           std::vector<BYTE> bytes) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.roots.find(root);
    if (it == r.roots.end()) return;
    std::shared_ptr<Key> key = Walk(it->second, keyPath, true);
    if (Value* v = FindValue(*key, valueName)) {
        v->type = type;
        v->data = std::move(bytes);
    } else {
        AddValue(*key, Value{valueName, type, std::move(bytes)});
    }
}

}  // namespace

void ResetRegistry() { ClearRegistry(); }

void ClearRegistry() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto& root : r.roots) root.second->Clear();
}

void SetRegistryValue(HKEY root, const std::u16string& keyPath, const std::u16string& valueName, DWORD type,
                      const void* data, DWORD size) {
    const BYTE* b = static_cast<const BYTE*>(data);
    Store(root, keyPath, valueName, type, b ? std::vector<BYTE>(b, b + size) : std::vector<BYTE>());
}

void SetRegistryDword(HKEY root, const std::u16string& keyPath, const std::u16string& valueName, DWORD value) {
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    Store(root, keyPath, valueName, REG_DWORD, bytes);
}

void SetRegistryString(HKEY root, const std::u16string& keyPath, const std::u16string& valueName,
                       const std::u16string& value) {
    Store(root, keyPath, valueName, REG_SZ, StringBytes(value));
}

void SetRegistryMultiString(HKEY root, const std::u16string& keyPath, const std::u16string& valueName,
                            const std::vector<std::u16string>& values) {
    Store(root, keyPath, valueName, REG_MULTI_SZ, MultiStringBytes(values));
}

void CreateRegistryKey(HKEY root, const std::u16string& keyPath) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.roots.find(root);
    if (it != r.roots.end()) Walk(it->second, keyPath, true);
}

void DeleteRegistryValue(HKEY root, const std::u16string& keyPath, const std::u16string& valueName) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.roots.find(root);
    if (it == r.roots.end()) return;
    std::shared_ptr<Key> key = Walk(it->second, keyPath, false);
    if (!key) return;
    auto found = key->valueIndex.find(Lower(valueName));
    if (found == key->valueIndex.end()) return;
    key->values.erase(key->values.begin() + std::ptrdiff_t(found->second));
    key->valueIndex.clear();
    for (size_t i = 0; i < key->values.size(); ++i) key->valueIndex.emplace(Lower(key->values[i].name), i);
}

namespace {

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::string StripComment(const std::string& s) {
    size_t hash = s.find('#');
    return Trim(hash == std::string::npos ? s : s.substr(0, hash));
}

bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* out) { return ParseFileNumber(text, limit, out); }

bool ParseHex(const std::string& text, std::vector<BYTE>* out) {
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == ',') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return false;
        uint64_t v;
        if (!ParseNumber("0x" + text.substr(i, 2), 0xFF, &v)) return false;
        out->push_back(BYTE(v));
        i += 2;
        if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') return false;
    }
    return true;
}

bool ParseRoot(const std::string& name, HKEY* root) {
    std::string n = Lower(name);
    if (n == "hklm" || n == "hkey_local_machine") *root = HKEY_LOCAL_MACHINE;
    else if (n == "hkcu" || n == "hkey_current_user") *root = HKEY_CURRENT_USER;
    else if (n == "hkcr" || n == "hkey_classes_root") *root = HKEY_CLASSES_ROOT;
    else if (n == "hku" || n == "hkey_users") *root = HKEY_USERS;
    else return false;
    return true;
}

struct PendingValue {
    HKEY root;
    std::u16string key;
    bool isValue;
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

}  // namespace

bool LoadRegistryFile(const std::string& posixPath, std::string* error) {
    std::string content;
    if (!ReadBoundedFile(posixPath, kMaxRegistryFileBytes, &content, error)) return false;
    std::istringstream in(content);
    // The whole file is read before anything is stored, so a bad file changes nothing.
    std::vector<PendingValue> pending;
    bool haveKey = false;
    HKEY root = nullptr;
    std::u16string keyPath;
    std::string raw;
    unsigned lineNo = 0;
    auto fail = [&](const std::string& why) {
        if (error) *error = posixPath + ":" + std::to_string(lineNo) + ": " + why + ": " + Trim(raw);
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            line = StripComment(line);
            if (line.size() < 3 || line.back() != ']') return fail("malformed key line");
            std::string inner = line.substr(1, line.size() - 2);
            size_t slash = inner.find('\\');
            if (!ParseRoot(inner.substr(0, slash), &root)) return fail("unknown root key");
            keyPath = slash == std::string::npos ? std::u16string() : Utf16(inner.substr(slash + 1));
            haveKey = true;
            pending.push_back({root, keyPath, false, {}, 0, {}});
            continue;
        }
        if (!haveKey) return fail("value before any [key] line");
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected Name=type:value");
        std::string name = Trim(line.substr(0, eq));
        if (name == "@") name.clear();
        std::string rest = Trim(line.substr(eq + 1));
        size_t colon = rest.find(':');
        if (colon == std::string::npos) return fail("expected type:value");
        std::string type = Lower(Trim(rest.substr(0, colon)));
        std::string text = rest.substr(colon + 1);
        PendingValue v{root, keyPath, true, Utf16(name), 0, {}};
        uint64_t number;
        if (type == "dword") {
            if (!ParseNumber(StripComment(text), 0xFFFFFFFFull, &number)) return fail("bad dword");
            DWORD d = DWORD(number);
            v.type = REG_DWORD;
            v.data.resize(4);
            std::memcpy(v.data.data(), &d, 4);
        } else if (type == "qword") {
            if (!ParseNumber(StripComment(text), ~0ull, &number)) return fail("bad qword");
            v.type = REG_QWORD;
            v.data.resize(8);
            std::memcpy(v.data.data(), &number, 8);
        } else if (type == "sz") {
            v.type = REG_SZ;
            v.data = StringBytes(Utf16(text));
        } else if (type == "multi") {
            std::vector<std::u16string> items;
            size_t i = 0;
            while (!text.empty() && i <= text.size()) {
                size_t j = text.find('|', i);
                if (j == std::string::npos) j = text.size();
                items.push_back(Utf16(text.substr(i, j - i)));
                i = j + 1;
            }
            v.type = REG_MULTI_SZ;
            v.data = MultiStringBytes(items);
        } else if (type == "hex") {
            if (!ParseHex(StripComment(text), &v.data)) return fail("bad hex bytes");
            v.type = REG_BINARY;
        } else {
            return fail("unknown value type");
        }
        pending.push_back(std::move(v));
    }
    for (PendingValue& p : pending) {
        if (p.isValue) {
            Store(p.root, p.key, p.name, p.type, std::move(p.data));
        } else {
            CreateRegistryKey(p.root, p.key);
        }
    }
    return true;
}

}  // namespace tdnwin32

using namespace tdnwin32;

LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    std::shared_ptr<Key> key = KeyOf(r, hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (subKey) key = Walk(key, subKey, false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    HKEY h = reinterpret_cast<HKEY>(r.nextHandle);
    r.nextHandle += 4;
    r.open.emplace(h, key);
    *result = h;
    return ERROR_SUCCESS;
}

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD options, REGSAM samDesired, PHKEY result) {
    std::u16string path = Widened(subKey);
    return RegOpenKeyExW(hKey, subKey ? path.c_str() : nullptr, options, samDesired, result);
}

// Both forms of RegQueryValueEx; the narrow form answers text values in UTF-8.
static LONG QueryValue(HKEY hKey, const std::u16string& valueName, bool narrow, LPDWORD type, LPBYTE data,
                       LPDWORD cbData) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    std::shared_ptr<Key> key = KeyOf(r, hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    Value* v = FindValue(*key, valueName);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (narrow) return ReturnData(Narrowed(*v), v->type, type, data, cbData);
    return ReturnData(v->data, v->type, type, data, cbData);
}

LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD cbData) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    return QueryValue(hKey, valueName ? std::u16string(valueName) : std::u16string(), false, type, data, cbData);
}

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD cbData) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    return QueryValue(hKey, Widened(valueName), true, type, data, cbData);
}

LONG WINAPI RegEnumValueW(HKEY hKey, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD reserved,
                          LPDWORD type, LPBYTE data, LPDWORD cbData) {
    if (reserved || !valueName || !cchValueName) return ERROR_INVALID_PARAMETER;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    std::shared_ptr<Key> key = KeyOf(r, hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (index >= key->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = key->values[index];
    // The name and its terminator must fit; a short name buffer returns nothing.
    if (v.name.size() >= *cchValueName) return ERROR_MORE_DATA;
    std::memcpy(valueName, v.name.c_str(), (v.name.size() + 1) * sizeof(WCHAR));
    *cchValueName = DWORD(v.name.size());
    return ReturnData(v.data, v.type, type, data, cbData);
}

LONG WINAPI RegCloseKey(HKEY hKey) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.roots.count(hKey)) return ERROR_SUCCESS;
    return r.open.erase(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
