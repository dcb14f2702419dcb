// Loading an ELF program image: a well-formed file gives its segments and
// symbols; a file whose headers or tables claim more than it holds, or that
// is not a 32-bit ARM one, is refused by the runner at once with one line.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "firmware_fixture.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

// A small 32-bit little-endian ARM executable: one loadable segment at the
// load address (mov pc, #0), a symbol table naming main, its string table
// and the section name table. The offsets let a case damage one field.
struct ElfFixture {
    static constexpr uint32_t kCodeAt = 0x100, kStrtabAt = 0x104, kShstrtabAt = 0x10C, kSymtabAt = 0x130,
                              kSectionsAt = 0x150, kSections = 5, kSize = kSectionsAt + kSections * 40;
    static constexpr uint32_t kSymtab = 2, kStrtab = 3;  // section numbers
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize, 0);

    void put16(size_t at, uint16_t v) { bytes[at] = uint8_t(v), bytes[at + 1] = uint8_t(v >> 8); }
    void put32(size_t at, uint32_t v) { put16(at, uint16_t(v)), put16(at + 2, uint16_t(v >> 16)); }
    // Field `offset` of section header `section`.
    void section(uint32_t number, size_t offset, uint32_t v) { put32(kSectionsAt + number * 40 + offset, v); }

    ElfFixture()
    {
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
        std::copy(std::begin(ident), std::end(ident), bytes.begin());
        put16(16, 2);            // executable
        put16(18, 40);           // ARM
        put32(20, 1);
        put32(24, 0x100000);     // entry
        put32(28, 52);           // program header table
        put32(32, kSectionsAt);  // section header table
        put16(40, 52);
        put16(42, 32);
        put16(44, 1);
        put16(46, 40);
        put16(48, kSections);
        put16(50, 4);            // the section name table
        // The segment.
        put32(52, 1);
        put32(56, kCodeAt);
        put32(60, 0x100000);
        put32(64, 0x100000);
        put32(68, 4);
        put32(72, 4);
        put32(76, 5);
        put32(80, 4);
        put32(kCodeAt, 0xE3A0F000);  // mov pc, #0
        std::memcpy(&bytes[kStrtabAt], "\0main", 6);
        const char names[] = "\0.text\0.symtab\0.strtab\0.shstrtab";
        std::memcpy(&bytes[kShstrtabAt], names, sizeof names);
        // Symbol 1: main, a global function at the load address.
        put32(kSymtabAt + 16, 1);
        put32(kSymtabAt + 20, 0x100000);
        put32(kSymtabAt + 24, 4);
        bytes[kSymtabAt + 28] = 0x12;
        put16(kSymtabAt + 30, 1);
        // Sections: name, type, flags, address, offset, size, link, info, alignment, entry size.
        const uint32_t headers[kSections][10] = {
            {},
            {1, 1, 6, 0x100000, kCodeAt, 4, 0, 0, 4, 0},
            {7, 2, 0, 0, kSymtabAt, 32, kStrtab, 1, 4, 16},
            {15, 3, 0, 0, kStrtabAt, 6, 0, 0, 1, 0},
            {23, 3, 0, 0, kShstrtabAt, sizeof names, 0, 0, 1, 0},
        };
        for (uint32_t s = 0; s < kSections; ++s)
            for (uint32_t f = 0; f < 10; ++f) section(s, 4 * f, headers[s][f]);
    }

    void write(const fs::path &path) const
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

class ElfLoadingTest : public ScratchDirectoryTest {
protected:
    ElfLoadingTest() : ScratchDirectoryTest("elf-loading") {}
};

TEST_F(ElfLoadingTest, AWellFormedFileGivesItsSegmentAndItsSymbols)
{
    ElfFixture().write(dir / "good.elf");
    const sim::ProgramImage image = sim::ProgramImage::load(dir / "good.elf");
    ASSERT_EQ(image.segments().size(), 1u);
    EXPECT_EQ(image.segments()[0].address, 0x100000u);
    EXPECT_EQ(image.segments()[0].bytes, (std::vector<uint8_t>{0x00, 0xF0, 0xA0, 0xE3}));
    EXPECT_EQ(image.symbol("main"), 0x100000u);
    EXPECT_EQ(image.nameAt(0x100002), "main");
    EXPECT_EQ(image.sectionSize(".text"), 4u);
}

struct HostileElf {
    std::string name;
    std::function<void(ElfFixture &)> damage;
    std::string says;  // key words of the one-line refusal
};
void PrintTo(const HostileElf &c, std::ostream *os) { *os << c.name; }

class HostileElfTest : public ElfLoadingTest, public ::testing::WithParamInterface<HostileElf> {};

// Each damaged file is refused before any emulation: status 64, one line
// naming the file and the fault, no summary and no part created, within a
// few seconds (a reader that trusted a count would loop far longer).
TEST_P(HostileElfTest, IsRefusedAtOnceWithOneLine)
{
    ElfFixture elf;
    GetParam().damage(elf);
    const fs::path image = dir / "damaged.elf";
    elf.write(image);
    const CommandRun run = runCommand("timeout 10 " + std::string(FWPROG_SIM) + " --nand " +
                                      (dir / "new.img").string() + " " + image.string());
    EXPECT_EQ(run.status, 64) << run.output;
    EXPECT_NE(run.output.find(image.string() + ": "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(GetParam().says), std::string::npos) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_EQ(run.output.find("summary"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir / "new.img")) << "a refused run created the part";
}

using E = ElfFixture;
const HostileElf kHostileElfs[] = {
    // The symbol table.
    {"symbol table of 4 GiB in entries of one byte",
     [](E &e) { e.section(E::kSymtab, 20, 0xFFFFFFFF), e.section(E::kSymtab, 36, 1); },
     "section 2 (4294967295 bytes at offset 304) lies past the end of the file (536 bytes)"},
    {"symbol table entries of one byte", [](E &e) { e.section(E::kSymtab, 36, 1); },
     "the symbol table (section 2) has entries of 1 bytes, not 16"},
    {"symbol table entries of no bytes", [](E &e) { e.section(E::kSymtab, 36, 0); }, "has entries of 0 bytes"},
    {"symbol table not a whole number of entries", [](E &e) { e.section(E::kSymtab, 20, 20); },
     "holds 20 bytes, not whole entries"},
    {"symbol table past the end of the file", [](E &e) { e.section(E::kSymtab, 16, E::kSize); },
     "section 2 (32 bytes at offset 536) lies past the end of the file"},
    {"symbol table string table beyond the sections", [](E &e) { e.section(E::kSymtab, 24, 99); },
     "names section 99 as its string table, which is none"},
    {"symbol table string table that is the code", [](E &e) { e.section(E::kSymtab, 24, 1); },
     "names section 1 as its string table, which is none"},
    {"symbol name past its string table", [](E &e) { e.put32(E::kSymtabAt + 16, 0x1000); },
     "the name of symbol 1 lies past the end of its string table"},
    {"symbol name without its end in the string table", [](E &e) { e.section(E::kStrtab, 20, 3); },
     "the name of symbol 1 runs past the end of its string table"},
    {"string table past the end of the file", [](E &e) { e.section(E::kStrtab, 20, 0x7FFFFFFF); },
     "section 3 (2147483647 bytes at offset 260) lies past the end of the file"},
    // Section names and the section header table.
    {"section name table beyond the sections", [](E &e) { e.put16(50, 99); },
     "names its section name table as section 99 of 5"},
    {"section name past the name table", [](E &e) { e.section(1, 0, 0x5000); },
     "the name of section 1 lies past the end of its string table"},
    {"section header table past the end of the file", [](E &e) { e.put32(32, E::kSize - 40); },
     "the section header table (200 bytes at offset 496) lies past the end of the file"},
    {"section header table at a huge offset", [](E &e) { e.put32(32, 0xFFFFFFF0); },
     "the section header table (200 bytes at offset 4294967280) lies past"},
    {"section headers of another size", [](E &e) { e.put16(46, 64); }, "has section headers of 64 bytes, not 40"},
    {"file cut within the section headers", [](E &e) { e.bytes.resize(E::kSize - 20); },
     "the section header table (200 bytes at offset 336) lies past the end of the file (516 bytes)"},
    // Program headers and the segment.
    {"program header table past the end of the file", [](E &e) { e.put32(28, 0xFFFFFFF0); },
     "the program header table (32 bytes at offset 4294967280) lies past"},
    {"program headers of another size", [](E &e) { e.put16(42, 56); }, "has program headers of 56 bytes, not 32"},
    {"segment past the end of the file", [](E &e) { e.put32(68, 0x10000); },
     "truncated segment: segment 0 (65536 bytes at offset 256) lies past the end of the file"},
    {"segment at a huge offset", [](E &e) { e.put32(56, 0xFFFFFFF0); }, "truncated segment"},
    // Not a 32-bit little-endian ARM file.
    {"a 64-bit file", [](E &e) { e.bytes[4] = 2; }, "is a 64-bit ELF file; the programmer image is a 32-bit ARM one"},
    {"a 64-bit file with a huge symbol table",
     [](E &e) {
         e.bytes[4] = 2;
         e.section(E::kSymtab, 20, 0xFFFFFFFF), e.section(E::kSymtab, 36, 1);
     },
     "is a 64-bit ELF file"},
    {"an x86 file", [](E &e) { e.put16(18, 3); }, "is not an ARM ELF file (machine 3)"},
    {"a big-endian file", [](E &e) { e.bytes[5] = 2; }, "is a big-endian or unknown-order ELF file"},
    {"an unknown class", [](E &e) { e.bytes[4] = 0; }, "is not a valid ELF file (class 0)"},
    {"header cut short", [](E &e) { e.bytes.resize(30); }, "is too short for an ELF header (30 bytes)"},
    {"only the magic", [](E &e) { e.bytes.resize(4); }, "is too short for an ELF header (4 bytes)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileElfTest, ::testing::ValuesIn(kHostileElfs), CaseName());

}  // namespace
}  // namespace fwtest
