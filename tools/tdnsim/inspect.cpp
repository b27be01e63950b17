// What the module makes of the simulated machine, read with the module's own code: the
// settings words and the detected application profile.
#include "machine.h"

#include "base/kmt_adapter.h"
#include "adapter/mgpu_adapter10.h"
#include "adapter/probe.h"
#include "adapter/qop_service_table.h"
#include "settings/app_profile_apply.h"
#include "settings/mgpu_settings.h"
#include "settings/settings_store.h"
#include "simgpu/qop.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tdnsim {

// The same driver key in two spellings: the kernel path is what the registry settings are read
// from, the other is relative to HKEY_LOCAL_MACHINE and is where --set writes. Change both
// together, or the words set would land where the settings do not look.
const char kDriverKeyKernelPath[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
const char16_t kDriverKeyPath[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";

namespace {

std::string Narrow(const WCHAR* text) {
    if (!text) return "";
    return tdnwin32::Utf8(std::u16string(text));
}

bool ParseVersion(const std::string& text, WORD parts[4]) {
    unsigned a, b, c, d;
    // All four numbers must convert, so "1.2.3" is refused.
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
    parts[0] = WORD(a), parts[1] = WORD(b), parts[2] = WORD(c), parts[3] = WORD(d);
    return true;
}

struct ListContext {
    bool all;
};

void PrintWord(void* context, const tdn::SettingsListEntry& e) {
    auto* list = static_cast<ListContext*>(context);
    // The profile listing shows just the words whose value came from the profile; the full listing
    // sets `all` and skips this test.
    if (!list->all && e.Source != tdn::SettingSource::Profile) return;
    std::printf("  %3u %-34s 0x%08x %10u  %s\n", e.Word, e.Name ? e.Name : "", e.Value, e.Value,
                tdn::SettingSourceName(e.Source));
}

// The runtime's adapter-information query, answered by the kernel driver of adapter 0.
HRESULT APIENTRY QueryAdapterInfo(HANDLE, const D3DDDICB_QUERYADAPTERINFO* query) {
    if (!query) return E_INVALIDARG;
    return simkmd::ServeAdapterInfo(0, query->pPrivateDriverData, query->PrivateDriverDataSize) == 0 ? S_OK : E_FAIL;
}

}  // namespace

// The linked topology of the GPU count stands when no file is named. A file that fails to load
// returns before SetTopology, so the simulated driver keeps what it had.
bool SetUpTopology(const Options& o, std::string* error) {
    simkmd::Topology topology = simkmd::LinkedTopology(o.gpus);
    if (!o.topologyFile.empty() && !simkmd::LoadTopologyFile(o.topologyFile, &topology, error)) return false;
    simkmd::SetTopology(topology);
    // The display query's and the usage query's answers of the GPUs' driver.
    simgpu::DisplayQueryAnswer display;
    display.capabilities = topology.displayCaps;
    for (unsigned g = 0; g < 4; ++g) {
        // Slots past the last GPU answer 0: with two GPUs, slots 0 and 1 carry the topology's
        // figure and argument, slots 2 and 3 carry zeros.
        display.figures[g] = g < topology.gpus.size() ? topology.engineFigure : 0;
        display.arguments[g] = g < topology.gpus.size() ? topology.engineArgument : 0;
    }
    simgpu::SetDisplayQueryAnswer(display);
    // Unlike the display figures, the usage figure goes to every possible slot, whether or not the
    // topology has a GPU there.
    for (unsigned g = 0; g < simgpu::kMaxGpus; ++g) simgpu::SetUsageFigure(g, topology.usageFigure);
    return true;
}

// Asks the module's own open code for its decision, with just the open arguments filled that are
// set here. A failed result is not an error of the run: it is how the pass-through case is told
// from the multi-GPU one.
void PrintModeDecision(bool secondForm) {
    D3DDDI_ADAPTERCALLBACKS callbacks{};
    callbacks.pfnQueryAdapterInfoCb = QueryAdapterInfo;
    D3D10DDIARG_OPENADAPTER args{};
    // `secondForm` picks the interface value here and is handed to DescribeMgpuOpen as well, so
    // both describe the same kind of open.
    args.Interface = secondForm ? 0xB0009 : D3D10_1_DDI_INTERFACE_VERSION;
    args.Version = 9;
    args.pAdapterCallbacks = &callbacks;
    D3D10_2DDI_ADAPTERFUNCS funcs{};
    args.pAdapterFuncs_2 = &funcs;
    WCHAR text[512] = {};
    HRESULT hr = tdn::DescribeMgpuOpen(&args, secondForm, text, 512);
    std::printf("mode: %s%s\n", Narrow(text).c_str(), SUCCEEDED(hr) ? " (multi-GPU adapter)" : " (pass-through adapter)");
}

void PrintProbe() {
    D3DDDI_ADAPTERCALLBACKS callbacks{};
    callbacks.pfnQueryAdapterInfoCb = QueryAdapterInfo;
    D3D10DDIARG_OPENADAPTER args{};
    args.Interface = 0xB0009;
    args.pAdapterCallbacks = &callbacks;
    static tdn::AdapterOpenInfo info;
    static BYTE services[512], adapterServices[416], vendorBlock[464];
    // `info` is static and would keep the results of an earlier call, so it is reset before the
    // fields are filled in.
    info = tdn::AdapterOpenInfo();
    info.Version = tdn::kAdapterOpenInfoVersion;
    info.OpenArgs = &args;
    info.QopServices = reinterpret_cast<tdn::QopServiceTable*>(services);
    info.AdapterServices = reinterpret_cast<tdn::AdapterServiceTable*>(adapterServices);
    info.VendorQueryBlock = vendorBlock;
    char vendorDir[MAX_PATH] = {};
    HRESULT hr = tdn::ProbeAdapter10(&info, vendorDir);
    std::printf("probe: %s\n", SUCCEEDED(hr) ? "ok" : "failed (the adapter is passed through)");
    static char text[8192];
    tdn::FormatProbeSummary(&info, vendorDir, text, sizeof text);
    std::printf("%s", text);
    // Ends the summary with exactly one line break if it lacks one. The test of text[0] comes
    // first because the length of an empty text less one would index outside the buffer.
    if (text[0] && text[std::strlen(text) - 1] != '\n') std::printf("\n");
}

namespace {

// --set: the word's registry value, where the module's registry and runtime back ends read it.
bool SetSettingsWord(const std::string& name, const std::string& value, std::string* error) {
    // `row` is the exact match and the one that counts. `near` ignores case and serves only the
    // hint, so a name in the wrong case is refused, but the message gives the right spelling.
    const tdn::SettingsWordInfo* row = nullptr;
    const tdn::SettingsWordInfo* near = nullptr;
    for (const tdn::SettingsWordInfo& r : tdn::kSettingsWordTable) {
        if (!r.Name) continue;
        if (name == r.Name) row = &r;
        std::string a = name, b = r.Name;
        // tolower is undefined for negative values, which a plain char can hold, hence the cast.
        for (char& c : a) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : b) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (a == b) near = &r;
    }
    if (!row) {
        *error = "--set: no settings word " + name +
                 (near ? " (did you mean " + std::string(near->Name) + "?)" : " (--settings lists them)");
        return false;
    }
    // A word can be in the table and still have no registry value behind it; writing one would
    // have no effect, so the request is refused.
    if (row->Kind == tdn::SettingKind::None || !row->ValueName) {
        *error = "--set: " + name + " is not read from the registry";
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would make
    // a good number look bad.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
    unsigned long long number = std::strtoull(value.c_str(), &end, 0);
    // The minus sign needs its own test because strtoull accepts it and wraps:
    // "-18446744073709551615" would come back as 1 and pass the range check.
    if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || number > 0xFFFFFFFFull) {
        *error = "--set " + name + " takes a number from 0 to 4294967295, not " + value;
        return false;
    }
    const std::u16string key = kDriverKeyPath;
    const std::u16string valueName = tdnwin32::Utf16(row->ValueName);
    // The parsed number is written back as decimal text, so "0x10" is stored as "16".
    const std::u16string text = tdnwin32::Utf16(std::to_string(number));
    // The value goes under both subkeys, so it is found whichever of the two a back end reads.
    tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, key + u"\\TDN", valueName, text);
    tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, key + u"\\UMD\\TDN", valueName, text);
    return true;
}

}  // namespace

bool SetUpMachineFacts(const Options& o, std::string* error) {
    WORD v[4];
    if (!ParseVersion(o.version, v)) {
        *error = "bad --version";
        return false;
    }
    tdnwin32::SetHostExecutable(tdnwin32::Utf16(o.exe), v[0], v[1], v[2], v[3]);
    for (const auto& kv : o.env) tdnwin32::SetEnvironmentValue(tdnwin32::Utf16(kv.first), tdnwin32::Utf16(kv.second));
    if (!o.registryFile.empty() && !tdnwin32::LoadRegistryFile(o.registryFile, error)) return false;
    // The --set words are written after the registry file is loaded, so they win over the file's
    // value for the same word. The first bad one ends the setup.
    for (const auto& [name, value] : o.sets) {
        if (!SetSettingsWord(name, value, error)) return false;
    }
    // The simulated drivers offer the later interface the runtime is to ask for.
    if (o.deviceInterface > 0x000B000B) {
        std::vector<UINT64> versions = simgpu::SupportedVersions();
        // The interface number sits in the upper 32 bits of a version entry: 0x000B000C becomes
        // 0x000B000C00000000. The versions already offered are kept and this one is added.
        versions.push_back(UINT64(o.deviceInterface) << 32);
        simgpu::SetSupportedVersions(versions);
    }
    return true;
}

int PrintInspection(const Options& o) {
    simkmd::Install();
    tdn::KmtAdapter* kmt = tdn::CreateKmtAdapter(0);

    tdn::MgpuSettingsFacts facts{};
    tdn::ReadMachineFacts(&facts);
    // These come after ReadMachineFacts so that the GPU count of the command line replaces
    // whatever it filled in.
    facts.GpuCount = o.gpus;
    facts.GpuSlotCount = o.gpus;
    facts.ApiKind = 2;
    facts.Kmt = kmt;

    tdn::SettingsStore* store = tdn::CreateRegistrySettings(kDriverKeyKernelPath);
    tdn::MgpuSettings* settings = nullptr;
    int rc = tdn::MgpuSettings::Create(nullptr, &facts, store, &settings);
    // The store is needed just while Create reads from it; the listings below work on the settings
    // object alone. It is destroyed before the result is checked, so the failure path need not do
    // it.
    tdn::DestroySettings(store);
    if (rc != 0 || !settings) {
        std::fprintf(stderr, "tdnsim: the settings could not be built\n");
        if (kmt) kmt->Release();
        return 1;
    }

    if (o.profile) {
        tdn::AppProfileSummary s{};
        std::printf("application profile for %s (version %s):\n", o.exe.c_str(), o.version.c_str());
        if (tdn::SummarizeAppProfile(settings, &s)) {
            std::printf("  id %u \"%s\", matched \"%s\" by %s%s\n", s.AppId, Narrow(s.DisplayName).c_str(),
                        Narrow(s.MatchedPattern).c_str(), s.Source, s.ForcedByTdm ? " (forced by the driver's database)" : "");
            if (s.LauncherId && s.LauncherId[0]) std::printf("  launcher id %s\n", Narrow(s.LauncherId).c_str());
        } else {
            std::printf("  none\n");
        }
        std::printf("settings words the profile changed:\n");
        // The context reaches PrintWord through the callback's void pointer; false limits the list
        // to words the profile set.
        ListContext onlyProfile{false};
        tdn::ListSettings(settings, PrintWord, &onlyProfile);
    }
    if (o.settings) {
        std::printf("settings words (word, name, value, source):\n");
        ListContext all{true};
        tdn::ListSettings(settings, PrintWord, &all);
    }
    // The settings were built from facts that carry the kmt pointer, so they go before the adapter
    // is released.
    delete settings;
    if (kmt) kmt->Release();
    return 0;
}

}  // namespace tdnsim
