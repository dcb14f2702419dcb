// Binary BCH code that corrects up to 6 bit errors in one 512-byte sector,
// the code the flash I/O controller's 6-bit ECC engine applies.
//
// The code: GF(2^13) with the primitive polynomial x^13 + x^4 + x^3 + x + 1,
// generator the product of the minimal polynomials of alpha^1, alpha^3, ...,
// alpha^11 (degree 78), shortened to the protected bytes. Each sector protects
// its 512 main bytes followed by the first 6 bytes of its 16-byte spare entry
// (the bytes the software owns), message bits fed most significant bit of
// each byte first. The 78 parity bits go into bytes 6-15 of the entry:
// byte 6 holds the top 6 parity bits in its low 6 bits and its top two bits
// are always 0 (so byte 6 of a programmed entry is never 0xFF, while an
// erased page reads 0xFF there); bytes 7-15 hold the other 72 bits, most
// significant first. Those two spare bits of byte 6 are outside the code.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sim {

class Bch6 {
public:
    static constexpr unsigned kCorrectable = 6;
    static constexpr unsigned kDataBytes = 512 + 6;
    static constexpr unsigned kParityBytes = 10;
    using Parity = std::array<uint8_t, kParityBytes>;

    enum class Outcome { Clean, Corrected, Failed };
    struct Result {
        Outcome outcome;
        unsigned bitsCorrected;  // 0 unless Corrected
    };

    static const Bch6 &instance();

    Parity encode(std::span<const uint8_t, kDataBytes> data) const;
    // Checks a received sector and corrects it in place when it has at most
    // 6 bit errors (in the data or the parity); leaves it as read otherwise.
    Result decode(std::span<uint8_t, kDataBytes> data, std::span<uint8_t, kParityBytes> parity) const;

private:
    using Word = unsigned __int128;
    static constexpr unsigned kM = 13;
    static constexpr unsigned kN = (1u << kM) - 1;  // 8191
    static constexpr unsigned kParityBits = 78;

    Bch6();
    Word remainder(std::span<const uint8_t, kDataBytes> data) const;
    static Parity pack(Word r);
    static Word unpack(std::span<const uint8_t, kParityBytes> p);
    uint16_t mul(uint16_t a, uint16_t b) const;

    std::array<uint16_t, kN + 1> exp_{};
    std::array<uint16_t, kN + 1> log_{};
    Word generator_ = 0;  // without its x^78 term
    std::array<Word, 256> table_{};
};

}  // namespace sim
