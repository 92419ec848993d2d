// libFuzzer target: any bytes as the body of a SETUP reply, through libplist into the ports
// the sender takes from it. Inputs stay within -max_len (4,096 bytes in run-fuzz.sh), which
// keeps a plist's nesting far below the depth at which libplist's own recursion overflows the
// stack; that depth is refused before the body reaches libplist.
#include "fuzz_support.h"
#include "session/setup_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteBuffer body{};
    check(bytebuf_assign(&body, data, size));
    uint16_t event_port = 0;
    if (setup1_reply_event_port(&body, &event_port)) check(event_port >= 1);
    else check(event_port == 0);
    Setup2Ports p{};
    if (setup2_reply_ports(&body, &p)) {
        check(p.data_port >= 1 && p.control_port >= 1);
    } else {
        check(p.data_port == 0 && p.control_port == 0 && p.timing_port == 0 && p.stream_id == 0 && p.connection_id == 0);
    }
    bytebuf_free(&body);
    return 0;
}
