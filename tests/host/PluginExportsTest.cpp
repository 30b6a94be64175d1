// Every plug-in the build makes exports exactly getPluginBuildTime and one factory: two plug-ins
// loaded into one process must never clash over anything else. The list of plug-ins is generated
// by the build from every add_plugin call.
#include <gtest/gtest.h>

#include <elf.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Defined, globally visible symbols of a 64-bit ELF shared object's dynamic symbol table.
std::set<std::string> exportedSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> file(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(file.data(), std::streamsize(file.size()));
    std::set<std::string> out;
    if (file.size() < sizeof(Elf64_Ehdr))
        return out;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    if (eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > file.size())
        return out;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum)
            continue;
        const Elf64_Shdr& strtab = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > file.size() || strtab.sh_offset + strtab.sh_size > file.size())
            continue;
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sh[i].sh_offset);
        const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 0; k < n; ++k) {
            const int bind = ELF64_ST_BIND(syms[k].st_info);
            if (syms[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
                ELF64_ST_VISIBILITY(syms[k].st_other) != STV_DEFAULT || syms[k].st_name >= strtab.sh_size)
                continue;
            out.insert(file.data() + strtab.sh_offset + syms[k].st_name);
        }
    }
    return out;
}

// "" when the exports are right, else what is wrong.
std::string checkExports(const std::string& path) {
    const std::set<std::string> symbols = exportedSymbols(path);
    if (symbols.empty())
        return path + ": no dynamic symbols read";
    const std::set<std::string> serial = {"getPluginBuildTime", "createInstanceHardwareSerial"};
    const std::set<std::string> usb = {"getPluginBuildTime", "createInstanceHardwareUsb"};
    if (symbols == serial || symbols == usb)
        return std::string();
    std::string extra;
    size_t shown = 0;
    for (const auto& s : symbols)
        if (s != "getPluginBuildTime" && s.rfind("createInstanceHardware", 0) != 0 && shown++ < 5)
            extra += " " + s;
    return path + " exports " + std::to_string(symbols.size()) + " symbols, not getPluginBuildTime and one factory;" +
           (extra.empty() ? std::string(" a factory is missing or doubled") : " for example" + extra);
}

std::vector<std::string> pluginFiles() {
    std::ifstream in(PLUGIN_LIST_FILE);
    std::vector<std::string> files;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            files.push_back(line);
    return files;
}

TEST(PluginExports, EveryPluginOfTheBuildExportsBuildTimeAndOneFactory) {
    const auto files = pluginFiles();
    ASSERT_FALSE(files.empty()) << "no plug-ins listed in " << PLUGIN_LIST_FILE;
    bool sawTestPlugin = false;
    for (const auto& f : files) {
        sawTestPlugin |= f.find("libTestSerial.so") != std::string::npos;
        EXPECT_EQ(checkExports(f), "");
    }
    EXPECT_TRUE(sawTestPlugin) << "the list misses plug-ins made by add_plugin";
}

TEST(PluginExports, TheCheckSeesAThirdSymbol) {
    // A library made without add_plugin: the visibility rule and the exports map are missing.
    const std::string why = checkExports(LEAKY_PLUGIN);
    EXPECT_NE(why.find("symbols, not getPluginBuildTime and one factory; for example"), std::string::npos) << why;
}

} // namespace
