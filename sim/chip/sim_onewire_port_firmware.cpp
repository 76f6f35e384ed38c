// The firmware's own 1-Wire pin and microsecond port (object module
// pintiming), compiled unchanged for the host build with its microsecond
// wait under another name: the host twin (sim_onewire_port.cpp) takes the
// name the firmware calls and hands waits to this one when fast-forward is
// off. The rename lives here, in this one translation unit, so every other
// build of the port keeps its own name.
#define OneWire_Delay_us vn_firmware_OneWire_Delay_us
#include "../../Core/Src/onewire_port.cpp"
