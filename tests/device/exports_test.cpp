// The exported interface of libnorba.so and libgauge.so: the names in each
// library's dynamic symbol table against exported_names.txt, both ways, and
// the one table slot that must hold an exported function itself.
#include <elf.h>

#include <gtest/gtest.h>

#include <norba/norba.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Names = std::set<std::string>;

// The names each [library] section of the list gives.
std::map<std::string, Names> expected_names()
{
    std::map<std::string, Names> lists;
    std::ifstream in(NB_EXPORTED_NAMES);
    EXPECT_TRUE(in.good()) << NB_EXPORTED_NAMES;
    std::string line;
    Names *current = nullptr;
    while (std::getline(in, line)) {
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            current = &lists[line.substr(1, line.size() - 2)];
            continue;
        }
        EXPECT_NE(current, nullptr) << "name before any [library]: " << line;
        if (current) {
            EXPECT_TRUE(current->insert(line).second) << "listed twice: " << line;
        }
    }
    return lists;
}

template <typename T>
bool read_at(const std::vector<char> &file, uint64_t offset, T *out)
{
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// Every symbol a shared library defines for other objects: the defined,
// global or weak, default- or protected-visibility entries of .dynsym (what
// `nm -D --defined-only` lists). AddressSanitizer's own markers for
// exported variables (__odr_asan.NAME) are the toolchain's, not ours.
Names dynamic_exports(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Names names;
    Elf64_Ehdr eh;
    if (!read_at(file, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return names;
    }
    auto section = [&](unsigned i, Elf64_Shdr *sh) {
        return i < eh.e_shnum && read_at(file, eh.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), sh);
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr dynsym;
        Elf64_Shdr strtab;
        if (!section(i, &dynsym) || dynsym.sh_type != SHT_DYNSYM)
            continue;
        if (!section(dynsym.sh_link, &strtab) || dynsym.sh_entsize != sizeof(Elf64_Sym)) {
            ADD_FAILURE() << path << ": malformed .dynsym";
            return names;
        }
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= dynsym.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            if (!read_at(file, dynsym.sh_offset + off, &sym))
                break;
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            const unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
                (vis != STV_DEFAULT && vis != STV_PROTECTED) || sym.st_name >= strtab.sh_size)
                continue;
            const char *start = file.data() + strtab.sh_offset + sym.st_name;
            const std::string name(start, strnlen(start, strtab.sh_size - sym.st_name));
            if (!name.empty() && name.rfind("__odr_asan.", 0) != 0)
                names.insert(name);
        }
    }
    return names;
}

void expect_exports(const char *library, const Names &expected)
{
    const Names actual = dynamic_exports(library);
    ASSERT_FALSE(actual.empty()) << library << " exports nothing";
    for (const std::string &name : expected)
        EXPECT_TRUE(actual.count(name)) << library << " does not export " << name;
    for (const std::string &name : actual)
        EXPECT_TRUE(expected.count(name)) << library << " exports " << name << ", which is not in the list";
}

TEST(Exports, LibnorbaExportsExactlyItsApi)
{
    const auto lists = expected_names();
    ASSERT_TRUE(lists.count("libnorba"));
    expect_exports(NB_LIBNORBA, lists.at("libnorba"));
}

TEST(Exports, LibgaugeExportsOnlyTheProgressBar)
{
    const auto lists = expected_names();
    ASSERT_TRUE(lists.count("libgauge"));
    expect_exports(NB_LIBGAUGE, lists.at("libgauge"));
}

// Bootloader 3.0's upload slot is the exported function, not a private copy
// of it: a program that supplies its own nb_upload_fw changes the table.
TEST(Exports, Bootloader30TableUploadsThroughExportedFunction)
{
    nb_iface_t *t = nb_bl_ver3_init();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nb_upload_fw, &nb_upload_fw);
    std::free(t);
}

}  // namespace
