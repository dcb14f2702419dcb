// A block whose registers are plain latches: each word reads back exactly
// what was last written; every word resets to 0 unless a preset says
// otherwise. Used for blocks (or parts of blocks) whose registers have no
// behaviour beyond holding their value.
#pragma once

#include <map>
#include <string>

#include "../mmio_model.h"

namespace sim {

class RegisterFileModel : public MmioModel {
public:
    RegisterFileModel(std::string name, uint32_t size) : name_(std::move(name)), size_(size) {}

    std::string_view name() const override { return name_; }
    uint32_t size() const override { return size_; }
    uint32_t read(uint32_t offset) override { return word(offset); }
    void write(uint32_t offset, uint32_t value) override { words_[offset & ~3u] = value; }
    void reset() override { words_ = presets_; }

    uint32_t word(uint32_t offset) const
    {
        auto it = words_.find(offset & ~3u);
        return it == words_.end() ? 0 : it->second;
    }
    // Sets a word now and as its reset value (a test's starting state).
    void preset(uint32_t offset, uint32_t value)
    {
        presets_[offset & ~3u] = value;
        words_[offset & ~3u] = value;
    }
    void poke(uint32_t offset, uint32_t value) { words_[offset & ~3u] = value; }

private:
    std::string name_;
    uint32_t size_;
    std::map<uint32_t, uint32_t> words_;
    std::map<uint32_t, uint32_t> presets_;
};

}  // namespace sim
