// The clock board: a small mapping beside the shared block (its name is the block's with
// "-clk" after it) through which the controller tells each worker whose clock its receiver's
// anchors are in, and each worker tells the controller what its session learned. The shared
// block's layout is fixed and has no room for one clock per role; a stereo pair may follow two.
//
// Per role, written by the controller under the role's sequence counter:
//   follow      1: the anchors go in the receiver's own timeline (we follow its clock)
//   clock_id    the clock the anchors name: the receiver's grandmaster, or ours
//   locked      1 once the offset below is settled (always 1 while we serve)
//   timeline    grows at every change of role or clock: the next anchor starts a new timeline
//   ref_ns      our time (the common counter in nanoseconds) of the offset below
//   offset_ns   the receiver's clock minus ours at ref_ns
//   rate_ppt    how fast that offset grows, in parts per 10^12 of our time
// and by the worker, one plain store each:
//   setpeers_ns our time when its receiver answered SETPEERS
//   named_clock the grandmaster the receiver named as its own in its first SETUP reply
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/shared_block.h"
#include "platform/shm.h"

constexpr uint32_t kClockBoardSignature = 0x51434C4Bu;  // "QCLK"
constexpr uint32_t kClockBoardVersion = 1;
// What follows the block's name in the board's.
constexpr const char* kClockBoardSuffix = "-clk";

struct ClockBoardRole {
    int64_t seq;
    int64_t follow;
    uint64_t clock_id;
    int64_t locked;
    int64_t timeline;
    int64_t ref_ns;
    int64_t offset_ns;
    int64_t rate_ppt;
    int64_t setpeers_ns;
    uint64_t named_clock;
};

struct ClockBoard {
    uint32_t signature;
    uint32_t version;
    ClockBoardRole role[kRoles];
};

// What a worker reads for its role.
struct ClockRoleView {
    bool follow;
    uint64_t clock_id;
    bool locked;
    int64_t timeline;
    int64_t ref_ns;
    int64_t offset_ns;
    int64_t rate_ppt;
};

// The board's name for a block name; false when it does not fit.
bool clock_board_name(const char* block_name, char* out, size_t cap);
// The controller makes it (zeroed, signed); false with the reason.
bool clock_board_create(const char* block_name, ShmMapping* out, char* err, size_t err_cap);
// A worker maps it; false with the reason (no board, a wrong one).
bool clock_board_attach(const char* block_name, ShmMapping* out, char* err, size_t err_cap);
inline ClockBoard* clock_board_view(const ShmMapping& m) { return static_cast<ClockBoard*>(m.view); }

void clock_board_write(ClockBoard* b, int role, const ClockRoleView& v);
// False (and a zeroed view) without a stable copy.
bool clock_board_read(ClockBoard* b, int role, ClockRoleView* out);

// The receiver's time of our time `ours_ns` from a view: ours plus the offset carried along
// the rate; saturates at 0 and at the top of the range.
uint64_t clock_role_receiver_time(const ClockRoleView& v, uint64_t ours_ns);
