// The current user's registry file at sizes far beyond what the plug-ins write: loading it and
// looking values up must stay n log n, so a large or hand-made file costs seconds at most.
#include "platform/Registry.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

// Software\Zelq\Many with n text values, and Software\Zelq\Keys with n/100 sub-keys, in the
// layout the file back end writes.
std::string fileText(int64_t n) {
    auto key = [](const std::string& name, const std::string& values, const std::string& keys) {
        return "{\"name\": \"" + name + "\", \"values\": [" + values + "], \"keys\": [" + keys + "]}";
    };
    std::string values, keys;
    for (int64_t i = 0; i < n; ++i)
        values += std::string(i ? ",\n" : "") + "{\"name\": \"value" + std::to_string(i) + "\", \"type\": 1, \"text\": \"x\"}";
    for (int64_t i = 0; i < n / 100; ++i)
        keys += std::string(i ? ",\n" : "") + key("k" + std::to_string(i), "", "");
    const std::string zelq = key("Zelq", "", key("Keys", "", keys) + "," + key("Many", values, ""));
    return "{\"values\": [], \"keys\": [" + key("Software", "", zelq) + "]}";
}

// The files of one run, removed when it ends.
struct Files {
    std::map<int64_t, std::string> paths;
    ~Files() {
        for (const auto& p : paths)
            std::filesystem::remove_all(std::filesystem::path(p.second).parent_path());
    }
};

const std::string& registryFile(int64_t n) {
    static Files files;
    auto& path = files.paths[n];
    if (!path.empty())
        return path;
    char pattern[] = "/tmp/bench-registry-XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    path = std::string(pattern) + "/registry.json";
    std::ofstream(path, std::ios::binary) << fileText(n);
    return path;
}

} // namespace

// A fresh hive over a file of n values: parse, build the tree with its indexes.
static void BM_RegistryLoad(benchmark::State& state) {
    const std::string& path = registryFile(state.range(0));
    for (auto _ : state) {
        auto hive = platform::makeFileHive(path);
        benchmark::DoNotOptimize(hive->openKey("Software\\Zelq\\Many"));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["file_MB"] = double(std::ifstream(path, std::ios::ate | std::ios::binary).tellg()) / 1e6;
}
BENCHMARK(BM_RegistryLoad)->Arg(1000)->Arg(100000)->Arg(700000)->Unit(benchmark::kMillisecond);

// Every value of a loaded key looked up once by name, in a letter case other than it was written in.
static void BM_RegistryLookup(benchmark::State& state) {
    auto hive = platform::makeFileHive(registryFile(state.range(0)));
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hive->value("software\\zelq\\many", "VALUE" + std::to_string(i)));
        i = (i + 7919) % state.range(0);
    }
}
BENCHMARK(BM_RegistryLookup)->Arg(1000)->Arg(100000)->Arg(700000);
