// The simulated runtime's adapter callbacks: registry queries with their status rules, and
// the driver-private query and escape forwarded to gdi32's thunks.
#include "sim_fixture.h"

#include "ddi/d3dkmthk.h"
#include "simgpu/simgpu.h"
#include "win32/machine.h"

#include <cstring>

namespace {

using simtest::DriverFixture;

class RegistryQuery : public DriverFixture {
  protected:
    void SetUp() override {
        std::u16string key = simrt::Machine::DriverKey();
        tdnwin32::SetRegistryDword(HKEY_LOCAL_MACHINE, key + u"\\UMD\\TDN", u"Answer", 42);
        tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, key, u"Greeting", u"hello");
        DriverFixture::SetUp();
    }

    struct Answer {
        HRESULT hr;
        std::vector<uint8_t> record;
        const D3DDDI_QUERYREGISTRY_INFO& Info() const {
            return *reinterpret_cast<const D3DDDI_QUERYREGISTRY_INFO*>(record.data());
        }
    };

    // A query whose output area holds `room` bytes.
    Answer Query(D3DDDI_QUERYREGISTRY_TYPE type, const std::u16string& name, ULONG valueType, size_t room) {
        Answer a;
        a.record.assign(offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword) + room, 0xEE);
        auto* info = reinterpret_cast<D3DDDI_QUERYREGISTRY_INFO*>(a.record.data());
        std::memset(info, 0, offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputValueSize));
        info->QueryType = type;
        std::copy(name.begin(), name.end(), info->ValueName);
        info->ValueType = valueType;
        info->OutputValueSize = 0xFFFF;
        info->Status = D3DDDI_QUERYREGISTRY_STATUS(0xFF);
        D3DDDICB_QUERYADAPTERINFO2 q{D3DDDI_QUERYADAPTERTYPE_QUERYREGISTRY, info, UINT(a.record.size())};
        a.hr = Rt().AdapterCallbacks().pfnQueryAdapterInfoCb2(Rt().RuntimeAdapterHandle(), &q);
        return a;
    }
};

TEST_F(RegistryQuery, FollowsTheStatusRules) {
    struct Case {
        const char* name;
        D3DDDI_QUERYREGISTRY_TYPE type;
        std::u16string value;
        ULONG valueType;
        size_t room;
        HRESULT hr;
        D3DDDI_QUERYREGISTRY_STATUS status;
        ULONG outputSize;  // 0xFFFF: left as it was
    };
    const Case cases[] = {
        {"dword in a subkey", D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"UMD\\TDN\\Answer", REG_DWORD, 8, S_OK,
         D3DDDI_QUERYREGISTRY_STATUS_SUCCESS, 4},
        {"string that fits", D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"Greeting", REG_SZ, 64, S_OK,
         D3DDDI_QUERYREGISTRY_STATUS_SUCCESS, 12},
        {"string that does not fit", D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"Greeting", REG_SZ, 8, S_OK,
         D3DDDI_QUERYREGISTRY_STATUS_BUFFER_OVERFLOW, 12},
        {"missing value", D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"Nothing", REG_DWORD, 8, E_FAIL,
         D3DDDI_QUERYREGISTRY_STATUS_FAIL, 0xFFFF},
        {"missing key", D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"NoKey\\Answer", REG_DWORD, 8, E_FAIL,
         D3DDDI_QUERYREGISTRY_STATUS_FAIL, 0xFFFF},
        {"value of another type", D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"Greeting", REG_DWORD, 8, E_FAIL,
         D3DDDI_QUERYREGISTRY_STATUS_FAIL, 0xFFFF},
        {"service key without the value", D3DDDI_QUERYREGISTRY_SERVICEKEY, u"Answer", REG_DWORD, 8, E_FAIL,
         D3DDDI_QUERYREGISTRY_STATUS_FAIL, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = Query(c.type, c.value, c.valueType, c.room);
        EXPECT_EQ(a.hr, c.hr);
        EXPECT_EQ(a.Info().Status, c.status);
        EXPECT_EQ(a.Info().OutputValueSize, c.outputSize);
        if (c.status != D3DDDI_QUERYREGISTRY_STATUS_SUCCESS) {
            EXPECT_EQ(a.record[offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword)], 0xEE);  // output untouched
        }
    }
    EXPECT_EQ(Query(D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"UMD\\TDN\\Answer", REG_DWORD, 8).Info().OutputDword, 42u);
    Answer s = Query(D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"Greeting", REG_SZ, 64);
    EXPECT_EQ(std::u16string(s.Info().OutputString), u"hello");
    // The machine's default vendor driver list.
    Answer v = Query(D3DDDI_QUERYREGISTRY_ADAPTERKEY, u"D3DVendorName", REG_MULTI_SZ, 1024);
    ASSERT_EQ(v.Info().Status, D3DDDI_QUERYREGISTRY_STATUS_SUCCESS);
    const char16_t* third = v.Info().OutputString;
    for (int i = 0; i < 2; ++i) third += std::char_traits<char16_t>::length(third) + 1;
    EXPECT_EQ(std::u16string(third), u"zuvuxp64.dll");
}

TEST_F(RegistryQuery, RefusesARecordShorterThanItsHeader) {
    std::vector<uint8_t> record(100, 0);
    D3DDDICB_QUERYADAPTERINFO2 q{D3DDDI_QUERYADAPTERTYPE_QUERYREGISTRY, record.data(), UINT(record.size())};
    EXPECT_EQ(Rt().AdapterCallbacks().pfnQueryAdapterInfoCb2(Rt().RuntimeAdapterHandle(), &q), E_INVALIDARG);
    EXPECT_EQ(Rt().AdapterCallbacks().pfnQueryAdapterInfoCb2(nullptr, &q), E_INVALIDARG);
}

// Stand-ins for gdi32's thunks, registered for one test.
struct FakeKmt {
    static inline unsigned closes = 0;
    static inline UINT escapeSize = 0;
    static NTSTATUS APIENTRY Open(D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME* o) {
        o->hAdapter = 0x77;
        return STATUS_SUCCESS;
    }
    static NTSTATUS APIENTRY Query(const D3DKMT_QUERYADAPTERINFO* q) {
        if (q->hAdapter != 0x77 || q->Type != KMTQAITYPE_UMDRIVERPRIVATE) return STATUS_INVALID_PARAMETER;
        std::memset(q->pPrivateDriverData, 0xAB, q->PrivateDriverDataSize);
        return STATUS_SUCCESS;
    }
    static NTSTATUS APIENTRY Escape(const D3DKMT_ESCAPE* e) {
        escapeSize = e->PrivateDriverDataSize;
        return e->hAdapter == 0x77 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    }
    static NTSTATUS APIENTRY Close(const D3DKMT_CLOSEADAPTER* c) {
        closes += c->hAdapter == 0x77;
        return STATUS_SUCCESS;
    }
    static void Register(bool on) {
        tdnwin32::RegisterBuiltinExport("gdi32.dll", "D3DKMTOpenAdapterFromGdiDisplayName",
                                        on ? reinterpret_cast<void*>(&Open) : nullptr);
        tdnwin32::RegisterBuiltinExport("gdi32.dll", "D3DKMTQueryAdapterInfo", on ? reinterpret_cast<void*>(&Query) : nullptr);
        tdnwin32::RegisterBuiltinExport("gdi32.dll", "D3DKMTEscape", on ? reinterpret_cast<void*>(&Escape) : nullptr);
        tdnwin32::RegisterBuiltinExport("gdi32.dll", "D3DKMTCloseAdapter", on ? reinterpret_cast<void*>(&Close) : nullptr);
    }
};

TEST(RuntimeKernelCallbacks, ForwardToGdi32WhenItHasTheThunks) {
    for (bool thunks : {false, true}) {
        SCOPED_TRACE(thunks);
        simrt::Machine machine;
        FakeKmt::Register(thunks);
        FakeKmt::closes = 0;
        {
            simrt::Runtime rt(simtest::DriverOptions());
            ASSERT_EQ(rt.Start(), S_OK);
            std::vector<uint8_t> block(2400, 0);
            D3DDDICB_QUERYADAPTERINFO q{block.data(), UINT(block.size())};
            EXPECT_EQ(rt.AdapterCallbacks().pfnQueryAdapterInfoCb(rt.RuntimeAdapterHandle(), &q), thunks ? S_OK : E_FAIL);
            EXPECT_EQ(block[2399], thunks ? 0xAB : 0);
            uint8_t packet[152] = {};
            D3DDDICB_ESCAPE e{};
            e.pPrivateDriverData = packet;
            e.PrivateDriverDataSize = sizeof packet;
            FakeKmt::escapeSize = 0;
            EXPECT_EQ(rt.DeviceCallbacks().pfnEscapeCb(rt.RuntimeAdapterHandle(), &e), thunks ? S_OK : E_FAIL);
            EXPECT_EQ(FakeKmt::escapeSize, thunks ? sizeof packet : 0u);
        }
        EXPECT_EQ(FakeKmt::closes, thunks ? 1u : 0u);
        FakeKmt::Register(false);
    }
}


// A runtime of an interface whose table reaches entry 49, with a texture whose allocation
// holds five bytes of present data.
class PresentData : public DriverFixture {
  protected:
    void Start(bool tooSmallStatus) {
        simrt::RuntimeOptions options = simtest::DriverOptions();
        options.deviceInterface = 0xB0022;
        options.deviceVersion = 0;
        options.presentDataTooSmallStatus = tooSmallStatus;
        rt_.reset();
        simgpu::SetSupportedVersions({UINT64(0xB0022) << 32});
        rt_ = std::make_unique<simrt::Runtime>(options);
        ASSERT_EQ(Rt().Start(), S_OK);
        r = Rt().CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
        ASSERT_TRUE(SUCCEEDED(r.hr));
        for (const simrt::CallbackRecord& c : Rt().Callbacks()) {
            if (c.name == "AllocateCb" && c.result == S_OK) allocation = D3DKMT_HANDLE(c.value);
        }
        ASSERT_NE(allocation, 0u);
        ASSERT_TRUE(Rt().SetPresentPrivateData(allocation, data, sizeof data));
    }
    simrt::Resource r;
    D3DKMT_HANDLE allocation = 0;
    const uint8_t data[5] = {9, 8, 7, 6, 5};
};

// Entry 49 serves the present data set for a live allocation: a size that cannot hold it gets
// the size alone, enough room gets the bytes, an unknown allocation is refused.
TEST_F(PresentData, IsServedPerAllocation) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_FALSE(Rt().SetPresentPrivateData(allocation + 0x1000, data, sizeof data));

    const auto get = Rt().DeviceCallbacks().pfnGetResourcePresentPrivateDriverDataCb;
    ASSERT_NE(get, nullptr);
    for (const UINT asked : {0u, 4u, 5u, 8u}) {
        uint8_t out[8] = {};
        D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA q = {allocation, asked, out};
        EXPECT_EQ(get(Rt().RuntimeDeviceHandle(), &q), S_OK) << asked;
        EXPECT_EQ(q.PrivateDriverDataSize, 5u) << asked;
        const bool filled = asked >= 5;
        EXPECT_EQ(std::memcmp(out, data, sizeof data) == 0, filled) << asked;
        EXPECT_EQ(out[5], 0u) << asked;
    }
    uint8_t out[8] = {};
    D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA unknown = {allocation + 0x1000, 8, out};
    EXPECT_EQ(get(Rt().RuntimeDeviceHandle(), &unknown), E_INVALIDARG);
    Rt().DestroyResource(r);
}

// With the kernel's status switched on, a non-empty buffer too small for the data is answered
// 0xC0000206 with the size needed and left untouched; a size query and room enough are served
// as before.
TEST_F(PresentData, TooSmallIsAnsweredWithTheKernelsStatusWhenAsked) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    const auto get = Rt().DeviceCallbacks().pfnGetResourcePresentPrivateDriverDataCb;
    ASSERT_NE(get, nullptr);
    struct Case {
        UINT asked;
        HRESULT hr;
        bool filled;
    };
    for (const Case& c : {Case{0, S_OK, false}, Case{1, HRESULT(0xC0000206u), false},
                          Case{4, HRESULT(0xC0000206u), false}, Case{5, S_OK, true}, Case{8, S_OK, true}}) {
        uint8_t out[8] = {};
        D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA q = {allocation, c.asked, out};
        EXPECT_EQ(get(Rt().RuntimeDeviceHandle(), &q), c.hr) << c.asked;
        EXPECT_EQ(q.PrivateDriverDataSize, 5u) << c.asked;
        EXPECT_EQ(std::memcmp(out, data, sizeof data) == 0, c.filled) << c.asked;
    }
    Rt().DestroyResource(r);
}

}  // namespace
