#include "elf_image.h"

#include "host_file.h"

#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

struct ElfCloser {
    void operator()(Elf *e) const { elf_end(e); }
};

std::vector<uint8_t> readFile(const std::filesystem::path &path)
{
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec) throw FileError(path, "cannot read: " + ec.message());
    if (std::filesystem::is_directory(st)) throw FileError(path, "is a directory, not an image");
    if (!std::filesystem::is_regular_file(st)) throw FileError(path, "is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError(path, "cannot read: " + systemReason());
    std::vector<uint8_t> bytes(std::filesystem::file_size(path));
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw FileError(path, "cannot read: " + systemReason());
    return bytes;
}

}  // namespace

ProgramImage ProgramImage::load(const std::filesystem::path &path)
{
    std::vector<uint8_t> bytes = readFile(path);
    ProgramImage image;
    const bool isElf = bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0;
    if (!isElf) {
        if (bytes.empty()) throw FileError(path, "is empty");
        if (bytes.size() > kAddressSpace - kLoadAddress)
            throw FileError(path, "runs past the 32-bit address space");
        image.segments_.push_back({kLoadAddress, std::move(bytes), 0});
        image.segments_.back().memSize = static_cast<uint32_t>(image.segments_.back().bytes.size());
        return image;
    }

    if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf unusable");
    std::unique_ptr<Elf, ElfCloser> elf(
        elf_memory(reinterpret_cast<char *>(bytes.data()), bytes.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
        throw FileError(path, "not a valid ELF file");
    GElf_Ehdr ehdr;
    if (gelf_getehdr(elf.get(), &ehdr) == nullptr || ehdr.e_machine != EM_ARM)
        throw FileError(path, "not an ARM ELF file");

    size_t phnum = 0;
    elf_getphdrnum(elf.get(), &phnum);
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) continue;
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset)
            throw FileError(path, "truncated segment");
        if (ph.p_paddr > kAddressSpace || ph.p_filesz > kAddressSpace - ph.p_paddr)
            throw FileError(path, "a segment lies beyond the 32-bit address space");
        Segment seg;
        seg.address = static_cast<uint32_t>(ph.p_paddr);
        seg.memSize = static_cast<uint32_t>(ph.p_filesz);
        seg.bytes.assign(bytes.begin() + static_cast<long>(ph.p_offset),
                         bytes.begin() + static_cast<long>(ph.p_offset + ph.p_filesz));
        image.segments_.push_back(std::move(seg));
    }

    size_t shstrndx = 0;
    elf_getshdrstrndx(elf.get(), &shstrndx);
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr) continue;
        if (const char *name = elf_strptr(elf.get(), shstrndx, sh.sh_name))
            image.sections_[name] = static_cast<uint32_t>(sh.sh_size);
        if (sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
            const char *name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (name == nullptr || *name == '\0' || name[0] == '$') continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type == STT_SECTION || type == STT_FILE) continue;
            image.symbols_.emplace(name, static_cast<uint32_t>(sym.st_value));
            if (type == STT_FUNC || type == STT_NOTYPE)
                image.byAddress_.emplace(static_cast<uint32_t>(sym.st_value), name);
        }
    }
    if (image.segments_.empty()) throw FileError(path, "nothing to load");
    return image;
}

std::optional<uint32_t> ProgramImage::symbol(const std::string &name) const
{
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

std::string ProgramImage::nameAt(uint32_t address) const
{
    auto it = byAddress_.upper_bound(address);
    if (it == byAddress_.begin()) return {};
    --it;
    return it->second;
}

uint32_t ProgramImage::sectionSize(const std::string &name) const
{
    auto it = sections_.find(name);
    return it == sections_.end() ? 0 : it->second;
}

void ProgramImage::patchWord(uint32_t address, uint32_t value)
{
    for (auto &s : segments_) {
        if (address < s.address || address - s.address + 4 > s.bytes.size()) continue;
        std::memcpy(s.bytes.data() + (address - s.address), &value, 4);
        return;
    }
    throw std::runtime_error("no loaded word at the address to patch");
}

uint32_t ProgramImage::loadedEnd() const
{
    uint32_t end = 0;
    for (const auto &s : segments_) end = std::max(end, s.address + s.memSize);
    return end;
}

}  // namespace sim
