// Host instructions of one slave request: parse, dispatch, the handler on
// the data image and the reply built over the request, ending in the
// transmission start. The request runs COUNT times inside
// vn_handler_cost_run, which callgrind counts alone:
//
//   valgrind --tool=callgrind --collect-atstart=no
//       --toggle-collect=vn_handler_cost_run vn_handler_cost REQUEST COUNT
//
// Without valgrind it runs the requests and checks that each is answered
// (names: bench/handler_requests.h; `--list` prints them).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_rig.h"
#include "handler_requests.h"
#include "modbus.h"
#include "modbus_data.h"
#include "modbus_devid.h"
#include "modbus_slave.h"
#include "rs_message.h"

namespace {

UART_HandleTypeDef huart;
RS_HandleTypeDef port;
RS_MsgTypeDef msg;
std::uint8_t buf[RS_MSG_SIZE_MAX];

} // namespace

// Not inlined, C linkage: the name callgrind toggles on.
extern "C" __attribute__((noinline)) int vn_handler_cost_run(const std::uint8_t *frame, std::size_t size,
                                                              unsigned count)
{
    int answered = 0;
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(buf, frame, size);
        port.RS_Message_Size = static_cast<std::int32_t>(size);
        port.RS_Piece_Start = 0;
        port.pMessagePtr = &msg;
        huart.gState = HAL_UART_STATE_READY;
        port.f.TX_Busy = 0;
        if (MB_Slave_Parse_Message(&port, &msg, buf) != RS_OK) continue;
        MB_Slave_Response(&port, &msg);
        if (port.RS_Message_Size >= 5 && (buf[1] & 0x80u) == 0u) ++answered;
    }
    return answered;
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto &r : vn::bench::handler_requests()) std::printf("%s %u\n", r.name, r.units);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s REQUEST COUNT | --list\n", argv[0]);
        return 2;
    }
    const vn::bench::HandlerRequest *r = vn::bench::find_handler_request(argv[1]);
    const long count = std::atol(argv[2]);
    if (r == nullptr || count <= 0) {
        std::fprintf(stderr, "%s: unknown request '%s' or bad count '%s' (see --list)\n", argv[0], argv[1], argv[2]);
        return 2;
    }
    vn::test::BoardRig rig;
    MB_DeviceInentificationInit();
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    huart.Instance = USART1;
    port.ID = 3;
    port.pBufferPtr = buf;
    port.huart = &huart;
    port.sRS_Mode = RS_SLAVE_ALWAYS_WAIT;

    const int answered = vn_handler_cost_run(r->frame.data(), r->frame.size(), static_cast<unsigned>(count));
    if (answered != count) {
        std::fprintf(stderr, "%s: %s answered %d of %ld times\n", argv[0], r->name, answered, count);
        return 1;
    }
    std::printf("{\"request\": \"%s\", \"count\": %ld, \"units\": %u}\n", r->name, count, r->units);
    return 0;
}
