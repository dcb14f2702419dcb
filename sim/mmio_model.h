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

    const std::vector<GuestError> &guestErrors() const { return errors_; }

protected:
    void guestError(uint32_t offset, uint32_t value, std::string what)
    {
        errors_.push_back({std::string(name()), offset, value, std::move(what)});
    }

private:
    std::vector<GuestError> errors_;
};

}  // namespace sim
