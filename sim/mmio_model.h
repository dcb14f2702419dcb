// Base of every peripheral model: a block of registers at a fixed address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Something the guest did that the hardware would not accept: an access to an
// offset the block does not define, a sequence the block would punish.
struct GuestError {
    std::string block;
    uint32_t offset;
    uint32_t value;
    std::string what;
};

// The guest errors of one block, bounded however long a guest runs: each
// kind of error (the same offset and description) keeps its first
// kKeptPerKind occurrences in full, kKept errors at most in all, and a count
// of every occurrence; once kKept errors are kept, an error of a new kind is
// only counted.
class GuestErrorLog {
public:
    static constexpr size_t kKeptPerKind = 16;
    static constexpr size_t kKept = 512;

    struct Kind {
        size_t first;    // its first error in kept()
        uint64_t count;  // its errors, kept or not
    };

    void add(GuestError e)
    {
        ++count_;
        for (Kind &k : kinds_) {
            const GuestError &f = kept_[k.first];
            if (f.offset != e.offset || f.what != e.what || f.block != e.block) continue;
            if (++k.count <= kKeptPerKind && kept_.size() < kKept) kept_.push_back(std::move(e));
            return;
        }
        if (kept_.size() >= kKept) {
            ++droppedWhenFull_;
            return;
        }
        kinds_.push_back({kept_.size(), 1});
        kept_.push_back(std::move(e));
    }
    const std::vector<GuestError> &kept() const { return kept_; }
    const std::vector<Kind> &kinds() const { return kinds_; }
    // Every error recorded, kept or not.
    uint64_t count() const { return count_; }
    // Errors of a new kind that came when the log was full: counted only.
    uint64_t droppedWhenFull() const { return droppedWhenFull_; }
    void clear()
    {
        kept_.clear();
        kinds_.clear();
        count_ = 0;
        droppedWhenFull_ = 0;
    }

private:
    std::vector<GuestError> kept_;
    std::vector<Kind> kinds_;
    uint64_t count_ = 0;
    uint64_t droppedWhenFull_ = 0;
};

class MmioModel {
public:
    virtual ~MmioModel() = default;
    MmioModel() = default;
    MmioModel(const MmioModel &) = delete;
    MmioModel &operator=(const MmioModel &) = delete;

    virtual std::string_view name() const = 0;
    // Size of the register window in bytes.
    virtual uint32_t size() const = 0;
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
    // Whether the block takes byte and halfword accesses (most take words only).
    virtual bool narrowAccessAllowed() const { return false; }
    // Back to the documented reset values.
    virtual void reset() = 0;

    // The errors kept (see GuestErrorLog) and the log with their count.
    const std::vector<GuestError> &guestErrors() const { return errors_.kept(); }
    const GuestErrorLog &guestErrorLog() const { return errors_; }

protected:
    void guestError(uint32_t offset, uint32_t value, std::string what)
    {
        errors_.add({std::string(name()), offset, value, std::move(what)});
    }

private:
    GuestErrorLog errors_;
};

}  // namespace sim
