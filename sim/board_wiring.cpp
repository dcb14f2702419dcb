/*
 * Words the message for a signal that is not routed, from the function the multiplexer applies at
 * that moment.
 */
#include "board_wiring.h"

namespace sim {

std::string BoardWiring::notRouted(const PinSignal &signal) const
{
    return "pin " + std::to_string(signal.pin) + " is on function " + std::to_string(iomux_.function(signal.pin)) +
           ", not on function " + std::to_string(signal.function) + " (" + std::string(signal.name) + ")";
}

}  // namespace sim
