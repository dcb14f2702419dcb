// The board's wiring between the SoC's pins and the parts behind them.
//
// A peripheral's signal leaves the SoC only through a pin, and only while the
// pin multiplexer has that pin on the signal's alternate function. The board
// routes three signals through pins, and these three are the ones its
// documents name (the board pin table gives every pin a function number, but
// names no other signal, and the machine has no other part on the board):
//
//   pin 39, function 1  UART0RX  the console's receive line into the UART
//   pin 40, function 1  UART0TX  the console's transmit line out of the UART
//   pin 54, function 2  NAND_WP  the NAND controller's write-protect output
//                                 to the NAND part's write-protect input
//
// The peripherals ask the wiring whether their signal is routed:
// - The UART's transmit line: a byte sent while pin 40 is not on UART0TX
//   leaves the transmitter as usual but reaches no console.
// - The NAND write-protect line: while pin 54 is not on NAND_WP nothing
//   drives the part's input (the part's model says how it takes that).
// - The receive line: the UART model has no receiver, so nothing enters the
//   SoC through pin 39 whatever its function, and nothing asks.
//
// Stated choices where the documents are silent:
// - A pin's function is the one the multiplexer applies (the planes it took
//   at the last control pulse, see IomuxModel), never the planes as written.
// - PinMask, PinDirection, PinLevel, the pulls and the drive strengths play
//   no part in routing: the documents give the multiplexer the routing and
//   leave the electrical meaning of those registers to the chip, so the
//   model does not guess one (the program clears a pin's PinMask bit when it
//   switches the pin, but routing does not depend on it).
#pragma once

#include <string>
#include <string_view>

#include "models/iomux.h"

namespace sim {

// A board signal carried by one pin on one alternate function.
struct PinSignal {
    int pin;
    int function;
    std::string_view name;
};

class BoardWiring {
public:
    static constexpr PinSignal kUart0Rx{39, 1, "UART0RX"};
    static constexpr PinSignal kUart0Tx{40, 1, "UART0TX"};
    static constexpr PinSignal kNandWp{54, 2, "NAND_WP"};

    explicit BoardWiring(const IomuxModel &iomux) : iomux_(iomux) {}

    // Whether the signal's pin is on the signal's function as the
    // multiplexer applies it.
    bool routed(const PinSignal &signal) const { return iomux_.function(signal.pin) == signal.function; }
    // Names the pin, the function it needs and the one it is on, as in
    // "pin 40 is on function 0, not on function 1 (UART0TX)".
    std::string notRouted(const PinSignal &signal) const;

private:
    const IomuxModel &iomux_;
};

}  // namespace sim
