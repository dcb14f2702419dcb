/*
 * Encodes and repairs sectors with tables that the constructor builds once and the single shared
 * instance then only reads. The field's powers and logarithms come first because the generator
 * product needs mul(), and the byte table in turn needs the generator. encode() packs the
 * remainder of the data; decode() compares a fresh remainder with the stored parity and derives
 * the error positions from their difference alone. Data and parity are written only after the last
 * check has passed, so a failed decode leaves both as they were.
 */
#include "bch.h"

#include <algorithm>
#include <vector>

namespace sim {

namespace {
constexpr uint32_t kPrimitive = 0x201B;  // x^13 + x^4 + x^3 + x + 1
}

const Bch6 &Bch6::instance()
{
    static const Bch6 codec;
    return codec;
}

uint16_t Bch6::mul(uint16_t a, uint16_t b) const
{
    // Zero has no logarithm and log_[0] just keeps its initial 0, so without this test a zero
    // factor would act like 1.
    if (a == 0 || b == 0) return 0;
    return exp_[(log_[a] + log_[b]) % kN];
}

Bch6::Bch6()
{
    uint32_t x = 1;
    for (unsigned i = 0; i < kN; ++i) {
        exp_[i] = static_cast<uint16_t>(x);
        log_[x] = static_cast<uint16_t>(i);
        x <<= 1;
        // Folds an overflow into bit 13 back below it, which keeps x a valid index into log_: 4096
        // doubles to 0x2000 and becomes 0x1B.
        if (x & (1u << kM)) x ^= kPrimitive;
    }
    exp_[kN] = exp_[0];

    // Generator: product of the minimal polynomials of alpha^1, 3, ..., 11.
    // 8191 is prime, so each cyclotomic class has 13 members.
    std::vector<uint8_t> g = {1};  // GF(2) coefficients, index = degree
    for (unsigned i = 1; i <= 2 * kCorrectable - 1; i += 2) {
        std::vector<uint16_t> m = {1};  // GF(2^13) coefficients
        unsigned c = i;
        do {
            // m(x) *= (x + alpha^c)
            std::vector<uint16_t> next(m.size() + 1, 0);
            for (size_t k = 0; k < m.size(); ++k) {
                next[k + 1] ^= m[k];
                next[k] ^= mul(m[k], exp_[c]);
            }
            m = std::move(next);
            // Squaring a root doubles its exponent. For i = 1 the walk is 1, 2, 4, ..., 4096, and
            // then 8192 % 8191 = 1 ends the loop.
            c = (c * 2) % kN;
        } while (c != i);
        std::vector<uint8_t> product(g.size() + m.size() - 1, 0);
        for (size_t a = 0; a < g.size(); ++a)
            for (size_t b = 0; b < m.size(); ++b)
                if (g[a] && m[b]) product[a + b] ^= 1;  // m[b] is 0 or 1
        g = std::move(product);
    }
    for (unsigned k = 0; k < kParityBits; ++k)
        if (g[k]) generator_ |= Word{1} << k;

    const Word mask = (Word{1} << kParityBits) - 1;
    for (unsigned v = 0; v < 256; ++v) {
        Word r = 0;
        for (int bit = 7; bit >= 0; --bit) {
            // Feedback is the bit about to leave the register XOR the next message bit, so each
            // entry ends as v times x^78 modulo the generator.
            const bool fb = (((r >> (kParityBits - 1)) & 1) != 0) != (((v >> bit) & 1) != 0);
            r = (r << 1) & mask;
            if (fb) r ^= generator_;
        }
        table_[v] = r;
    }
}

Bch6::Word Bch6::remainder(std::span<const uint8_t, kDataBytes> data) const
{
    const Word mask = (Word{1} << kParityBits) - 1;
    Word r = 0;
    // r >> 70 is exactly the top byte of the 78-bit remainder, the part the shift pushes out; the
    // table folds it back in together with the new byte.
    for (uint8_t byte : data)
        r = ((r << 8) & mask) ^ table_[static_cast<uint8_t>((r >> (kParityBits - 8)) ^ byte)];
    return r;
}

Bch6::Parity Bch6::pack(Word r)
{
    Parity p{};
    p[0] = static_cast<uint8_t>((r >> 72) & 0x3F);
    for (unsigned j = 0; j < 9; ++j) p[1 + j] = static_cast<uint8_t>(r >> (64 - 8 * j));
    return p;
}

Bch6::Word Bch6::unpack(std::span<const uint8_t, kParityBytes> p)
{
    Word r = Word{p[0] & 0x3Fu} << 72;
    for (unsigned j = 0; j < 9; ++j) r |= Word{p[1 + j]} << (64 - 8 * j);
    return r;
}

Bch6::Parity Bch6::encode(std::span<const uint8_t, kDataBytes> data) const
{
    return pack(remainder(data));
}

Bch6::Result Bch6::decode(std::span<uint8_t, kDataBytes> data,
                          std::span<uint8_t, kParityBytes> parity) const
{
    const Word diff = remainder(data) ^ unpack(parity);
    if (diff == 0) return {Outcome::Clean, 0};

    // Syndromes S1..S12 of the received word: its remainder modulo the
    // generator vanishes at every root the generator has.
    constexpr unsigned k2t = 2 * kCorrectable;
    std::array<uint16_t, k2t + 1> s{};
    for (unsigned i = 1; i <= k2t; ++i) {
        uint16_t acc = 0;
        for (unsigned k = 0; k < kParityBits; ++k)
            if ((diff >> k) & 1) acc ^= exp_[(i * k) % kN];
        s[i] = acc;
    }

    // Berlekamp-Massey: the error locator polynomial.
    std::array<uint16_t, k2t + 2> c{}, b{}, t{};
    c[0] = b[0] = 1;
    unsigned l = 0, m = 1;
    uint16_t bd = 1;
    for (unsigned n = 0; n < k2t; ++n) {
        uint16_t d = s[n + 1];
        for (unsigned i = 1; i <= l; ++i) d ^= mul(c[i], s[n + 1 - i]);
        if (d == 0) {
            ++m;
            continue;
        }
        // Divides d by bd through their logarithms; adding kN keeps the difference from going
        // below zero.
        const uint16_t coef = exp_[(log_[d] + kN - log_[bd]) % kN];
        t = c;
        for (unsigned i = 0; i + m < c.size(); ++i) c[i + m] ^= mul(coef, b[i]);
        if (2 * l <= n) {
            l = n + 1 - l;
            b = t;
            bd = d;
            m = 1;
        } else {
            ++m;
        }
    }
    if (l > kCorrectable) return {Outcome::Failed, 0};

    // Chien search over the positions of the shortened code: degree p < 78
    // is parity bit p, degree 78 + j is message bit (K - 1 - j).
    constexpr unsigned kMessageBits = kDataBytes * 8;
    std::vector<unsigned> positions;
    for (unsigned p = 0; p < kMessageBits + kParityBits; ++p) {
        uint16_t v = c[0];
        // An error at degree p makes alpha^-p a root of the locator, so p = 1 is tested with
        // exponent 8190.
        const unsigned inv = (kN - p % kN) % kN;
        for (unsigned i = 1; i <= l; ++i)
            if (c[i]) v ^= exp_[(log_[c[i]] + i * inv) % kN];
        if (v == 0) positions.push_back(p);
    }
    // A locator of degree l must have l distinct roots inside the shortened length; otherwise the
    // errors cannot be located.
    if (positions.size() != l) return {Outcome::Failed, 0};

    Word r = unpack(parity);
    for (unsigned p : positions) {
        if (p < kParityBits) {
            r ^= Word{1} << p;
        } else {
            // p = 78 gives bit 4143, which is mask 0x01 of data[517].
            const unsigned bit = kMessageBits - 1 - (p - kParityBits);
            data[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
        }
    }
    // pack() clears these two bits, so they are kept aside and put back as read.
    const uint8_t spareBits = parity[0] & 0xC0;
    const Parity fixed = pack(r);
    std::copy(fixed.begin(), fixed.end(), parity.begin());
    parity[0] |= spareBits;
    return {Outcome::Corrected, static_cast<unsigned>(l)};
}

}  // namespace sim
