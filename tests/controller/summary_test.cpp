// The controller's diagnostic lines from the block: retransmission samples, the mode-4 audit,
// the health line and its summary, the failure summary and the worker diagnostics.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "common/timebase.h"
#include "controller/pair_summary.h"
#include "discovery/ptp_observer.h"
#include "discovery/ptp_snapshot.h"
#include "fake_world.h"
#include "support/log_capture.h"
#include "platform/atomic.h"

namespace {

// An AppState "running" over a block of its own, on the driven clock of a fake world.
struct Stage {
    // Declared before the block and so destroyed after it. For a moment the app outlives the block
    // it points to, which the destructor has to allow for.
    FakeWorld w;
    // make_unique value-initializes the block, and block_initialize then sets it up. It is on the
    // heap and owned here; the app just borrows the pointer.
    std::unique_ptr<PairSharedBlock> b = std::make_unique<PairSharedBlock>();
    // The default mode 2 suits the tests of the other lines. The audit tests pass 4, the mode in
    // which the audit prints.
    Stage(bool stereo, int mode = 2) {
        block_initialize(b.get());
        AppState* a = w.app();
        a->config = FakeWorld::config(stereo);
        a->config.alac_mode = mode;
        // No controller thread or worker is started. The flag alone makes the logging functions
        // treat the pair as running, so the tests can call them one tick at a time.
        atomic_exchange32(&a->running, 1);
        a->block = b.get();
    }
    // Takes the borrowed pointer back before the members are destroyed, so the world never ends
    // with an app that points to a freed block.
    ~Stage() { w.app()->block = nullptr; }
    // Appends samples after those already counted: with a count of 3 and upto 5 it writes samples
    // 4 and 5. With upto equal to the count it writes nothing. Beyond 64 samples the ring
    // overwrites its oldest entries, which the loss case relies on.
    void samples(int role, int64_t upto) {
        for (int64_t k = atomic_load64(&b->pt85_event_count[role]) + 1; k <= upto; ++k) {
            Pt85Event e{};
            // This is the value printed as req, not the sample's number. The number printed as
            // sampleId is the k handed to block_write_pt85_event.
            e.count = k;
            // Ties the sequence number to the sample, so sample 1 prints first=101 and a mixed-up
            // entry would show.
            e.first_seq = 100 + k;
            std::strcpy(e.peer, "127.0.0.1:6001");
            block_write_pt85_event(b.get(), role, k, e);
        }
        // The count is raised after the entries are written, so a reader that goes by the count
        // finds them filled.
        atomic_exchange64(&b->pt85_event_count[role], upto);
    }
    // Time in these tests moves just by this call, so due times of 30 seconds or 5 minutes are hit
    // exactly and without waiting.
    void advance_us(uint64_t us) { w.clock_us += us; }
};

// Each field of the block a line prints, with a value no other field of that line has: a
// line that prints one field in another's place differs from the expected one.
struct FieldValue {
    // Points into the test's block and does not own it.
    int64_t* field;
    int64_t value;
};
void put(std::initializer_list<FieldValue> fields) {
    for (const FieldValue& f : fields) atomic_exchange64(f.field, f.value);
}

// Fills the whole clock group, with the lock state and the grandmaster left to the caller, as
// those two decide whether a health line is due. The negative offset also checks that the sign is
// printed.
BlockPtpGroup distinct_ptp(bool locked, uint64_t gm) {
    BlockPtpGroup g{};
    g.ptp_gm = gm;
    g.ptp_time_valid = locked ? 1 : 0;
    g.ptp_observer_active = 1;
    g.ptp_publish_count = 136;
    g.ptp_offset_ns = -132;
    // Differs from the grandmaster values used by the callers, so gm and src cannot be swapped
    // unnoticed. It prints as sixteen hex digits, 00000000000000a2.
    g.ptp_source = 0xA2;
    g.ptp_sync_count = 133;
    g.ptp_follow_up_count = 134;
    g.ptp_announce_count = 135;
    g.ptp_age_ms = 131;
    return g;
}

// The whole health line over the block fields of Health.WholeLinesAndWhenTheyAreDue.
std::string health_line(const char* timing, const char* age_ms, const char* lock, const char* gm, const char* src) {
    // The parameters are the parts that change between calls; the fixed numbers belong to
    // put_health_fields and distinct_ptp. A value changed there has to be changed here too. Some
    // are translated and not copied: capture_state 3 prints as SUSPECT and epoch_witness 1 as
    // WASAPI_QPC.
    return std::string("F17_MASTER_HEALTH authority=QPC_44K epochWitness=WASAPI_QPC timing=") + timing +
           " pairStart=101 wasapiQ=102 devpos=103 cap=104 tsErr=105 disc=106 lead=107 asrc=108ppm "
           "captureState=SUSPECT captureEpoch=111 capturePeakPpm=112 meter=113 captureRecoveries=114 "
           "attempts=117 successes=118 failures=119 suppressed=120 escalations=121 lastRecoveryMs=122 captureAgeMs=" +
           age_ms + " ringOverruns=116 nqptp=observer_only lock=" + lock + " gm=" + gm + " src=" + src +
           " age=131ms off=-132ns sy=133 fu=134 an=135 gen=136";
}

// The last data time is set 115000 us before now, so a line logged at the same clock prints
// captureAgeMs=115. The two roles' failure counts are chosen so that their sums in the summary
// reveal both parts: 124 + 1000 = 1124 and 125 + 2000 = 2125. The fatal code is set for the right
// role alone, and the summary must still find it.
void put_health_fields(PairSharedBlock* b, int64_t now) {
    put({{&b->epoch_witness, 1},          {&b->pair_start_qpc, 101},       {&b->wasapi_qpc100ns, 102},
         {&b->devpos, 103},               {&b->cap, 104},                  {&b->ts_err, 105},
         {&b->disc, 106},                 {&b->lead, 107},                 {&b->asrc_ppm, 108},
         {&b->capture_state, 3},          {&b->capture_epoch, 111},        {&b->capture_peak_ppm, 112},
         {&b->capture_meter, 113},        {&b->capture_recoveries, 114},   {&b->capture_last_data_us, now - 115000},
         {&b->capture_ring_overruns, 116}, {&b->capture_attempts, 117},    {&b->capture_successes, 118},
         {&b->capture_failures, 119},     {&b->capture_suppressed, 120},   {&b->capture_escalations, 121},
         {&b->capture_last_recovery_ms, 122}, {&b->generation, 123},       {&b->pt96_fail[0], 124},
         {&b->pt96_fail[1], 1000},        {&b->pt86_fail[0], 125},         {&b->pt86_fail[1], 2000},
         {&b->fatal_code[0], 0},          {&b->fatal_code[1], 3002}});
}

// Both roles' copies of a field: left `l`, right `l + 100`.
void put_pair(int64_t (&field)[kRoles], int64_t l) {
    // The distance of 100 makes both the field and the role readable in a printed number: 206 is
    // the left copy of one field, 306 its right copy. The base values must stay less than 100
    // apart, or a left value could equal a right one.
    atomic_exchange64(&field[0], l);
    atomic_exchange64(&field[1], l + 100);
}

TEST(Pt85Samples, NewSamplesPerTick) {
    // The counts before and after one tick, and the texts the tick must log. An empty list means
    // that the tick has to stay silent.
    struct TickCase {
        int64_t before, after;
        std::vector<std::string> lines;
    };
    // One new sample gives a single line. Five give a first and a last line, with batchedSamples=3
    // for samples 2 to 4 between them. A hundred overrun the ring of 64, so 100 - 64 = 36 are
    // reported lost and the first one still readable is 37.
    const TickCase cases[] = {
        {0, 1, {"PT85_SAMPLE gen=1 leg=L sampleId=1 peer=127.0.0.1:6001 bytes=0 req=1 first=101", "batchedSamples=0"}},
        {0, 5, {"PT85_SAMPLE_FIRST gen=1 leg=L sampleId=1 ", "PT85_SAMPLE_LAST gen=1 leg=L sampleId=5 ", "batchedSamples=3"}},
        {0, 100, {"PT85_EVENT_LOSS gen=1 leg=L overwritten=36 ring=64", "PT85_SAMPLE_FIRST gen=1 leg=L sampleId=37 ",
                  "PT85_SAMPLE_LAST gen=1 leg=L sampleId=100 "}},
        {3, 3, {}},
    };
    for (const TickCase& c : cases) {
        Stage s(false);
        s.samples(0, c.before);
        // Brings the app's own sample position up to `before`. It runs ahead of the capture, so
        // its lines are not counted.
        log_pt85_samples(s.w.app());
        LogCapture log;
        s.samples(0, c.after);
        log_pt85_samples(s.w.app());
        for (const std::string& l : c.lines) EXPECT_GE(log.count(l), 1u) << c.after << " " << l;
        if (c.lines.empty()) {
            EXPECT_EQ(log.count("PT85_"), 0u);
        }
        // The position must reach the newest sample even when some were lost, or the next tick
        // would report them again.
        EXPECT_EQ(s.w.app()->pt85_last_sample[0], c.after);
    }
}

// Follows the summary timer through three ticks: the first one starts it, the one 30 seconds later
// prints, and a change of generation starts it anew. Both legs are present, and left must come
// before right.
TEST(Pt85Samples, SummaryAfterThirtySecondsAndRestartWithANewGeneration) {
    Stage s(true);
    s.samples(0, 2);
    s.samples(1, 1);
    {
        // Each tick has a capture in a scope of its own, so the counts below refer to that tick
        // alone.
        LogCapture log;
        log_pt85_samples(s.w.app());
        EXPECT_LT(log.index_of("leg=L"), log.index_of("leg=R"));
        EXPECT_EQ(log.count("PT85_SUMMARY"), 0u);
    }
    s.advance_us(30000000);
    {
        LogCapture log;
        // The sum and count give the average gap: 3000 us / 2 = 1500 us, printed as 1.500 between
        // a minimum and a maximum that are still 0. The right leg has no gaps, so this text may
        // occur just once.
        atomic_exchange64(&s.b->pt85_gap_sum_us[0], 3000);
        atomic_exchange64(&s.b->pt85_gap_count[0], 2);
        log_pt85_samples(s.w.app());
        EXPECT_EQ(log.count("PT85_SUMMARY gen=1 leg=L"), 1u);
        EXPECT_EQ(log.count("ia=0.000/1.500/0.000ms"), 1u);
        EXPECT_EQ(log.count("PT85_SUMMARY gen=1 leg=R"), 1u);
        EXPECT_LT(log.index_of("leg=L"), log.index_of("leg=R"));
    }
    // A new generation: numbering starts at 1 again, no loss line, the summary timer restarts.
    atomic_exchange64(&s.b->generation, 2);
    // The count falls from 2 back to 0 and then rises to 1. Compared with the old position of 2
    // that would look like nothing new, so the change of generation has to reset the position for
    // sample 1 to be logged.
    atomic_exchange64(&s.b->pt85_event_count[0], 0);
    s.samples(0, 1);
    {
        LogCapture log;
        log_pt85_samples(s.w.app());
        EXPECT_EQ(log.count("PT85_SAMPLE gen=2 leg=L sampleId=1 "), 1u);
        EXPECT_EQ(log.count("PT85_EVENT_LOSS"), 0u);
        EXPECT_EQ(log.count("PT85_SUMMARY"), 0u);
    }
}

// Each number of the line is checked at its place. Two are calculated: the average gap is 30000 /
// 12 = 2500 us, printed as 2.500, and the PT96 average is 36 / 8 = 4.50 us.
TEST(Pt85Samples, SummaryWholeWithADistinctValueInEveryField) {
    Stage s(false);
    PairSharedBlock* b = s.b.get();
    put({{&b->pt85_datagrams[0], 501},   {&b->rtx_requested[0], 502},    {&b->pt85_unique[0], 503},
         {&b->pt85_dup[0], 504},         {&b->rtx_served[0], 505},       {&b->pt85_hit[0], 506},
         {&b->pt85_miss[0], 507},        {&b->pt86_fail[0], 508},        {&b->pt85_last_wsa[0], 509},
         {&b->pt85_gap_sum_us[0], 30000}, {&b->pt85_gap_count[0], 12},   {&b->pt85_gap_min_us[0], 1250},
         {&b->pt85_gap_max_us[0], 7750}, {&b->pt85_max_request[0], 511}, {&b->pt96_sent[0], 512},
         {&b->pt96_timed_count[0], 8},   {&b->pt96_timed_sum_us[0], 36}, {&b->pt96_fail[0], 514},
         {&b->pt96_last_wsa[0], 515},    {&b->pt96_timed_max_us[0], 516}, {&b->pt96_over_1ms[0], 517},
         {&b->pt96_over_5ms[0], 518},    {&b->late_count[0], 519},       {&b->max_late_packets[0], 520},
         {&b->max_late_us[0], 521},      {&b->resync_count[0], 522},     {&b->quiet_reset_count[0], 523},
         {&b->post_resync[0], 1},        {&b->wasapi_qpc100ns, 102},     {&b->cap, 104},
         {&b->ts_err, 105},              {&b->disc, 106}});
    LogCapture log;
    // Starts the summary timer and prints nothing, which the final count of one line in total
    // confirms.
    log_pt85_samples(s.w.app());
    s.advance_us(30000000);
    log_pt85_samples(s.w.app());
    const std::string want =
        "PT85_SUMMARY gen=1 leg=L dg=501 req=502 unique=503 dup=504 pt86=505 hit=506 miss=507 pt86fail=508 wsa=509 "
        "maxReq=511 ia=1.250/2.500/7.750ms postResync=1 rtxCtl=522/523 PT96=514/512 samples=8 wsa=515 avg=4.50us "
        "max=516us over1ms=517 over5ms=518 late=519 maxLatePkt=520 maxLateUs=521 wasapiQ=102 cap=104 tsErr=105 "
        "disc=106";
    EXPECT_EQ(log.count_whole(want), 1u) << log.text();
    EXPECT_EQ(log.all().size(), 1u);
}

TEST(Pt85Samples, ASingleReceiverHasOnlyLegL) {
    Stage s(false);
    s.samples(1, 3);
    LogCapture log;
    // The timer starts at the first call and not at clock zero, so the 30 seconds that pass here
    // do not make a summary due. The single summary expected below comes from the second advance.
    s.advance_us(30000000);
    log_pt85_samples(s.w.app());
    s.advance_us(30000000);
    log_pt85_samples(s.w.app());
    EXPECT_EQ(log.count("leg=R"), 0u);
    EXPECT_EQ(log.count("PT85_SUMMARY gen=1 leg=L"), 1u);
}

// Writes a consistent set of codec counters: packets that are not compressed count as escapes, and
// the total of 700 bytes per packet makes the average 700.0 for any tx above 0. Last origin 1 is
// what prints as pkt=cmp. The two failure counts default to 0, so callers after a good verdict can
// leave them out.
void codec(PairSharedBlock* b, int role, int64_t tx, int64_t compressed, int64_t oracle_ok, int64_t apple,
           int64_t escape_oracle_fail = 0, int64_t oracle_failures = 0) {
    int64_t v[kCodecStatsCount] = {};
    v[kCodecTxCount] = tx;
    v[kCodecTxCompressed] = compressed;
    v[kCodecTxEscape] = tx - compressed;
    v[kCodecTxOracleOk] = oracle_ok;
    v[kCodecAppleEncodeCalls] = apple;
    v[kCodecEscapeOracleFail] = escape_oracle_fail;
    v[kCodecOracleFailures] = oracle_failures;
    v[kCodecAuBytesTotal] = tx * 700;
    v[kCodecLastOrigin] = 1;
    block_write_codec_stats(b, role, v);
}

TEST(SnkAudit, FirstPacketLineOnceAndVerdicts) {
    struct AuditCase {
        int64_t tx, compressed, oracle_ok, apple, escape_oracle_fail, oracle_failures;
        const char* verdict;
        const char* ora_ok;
    };
    // The good verdict needs four things at once: some compressed packets, an oracle pass for each
    // packet, no Apple encoder calls and no oracle failures. Each later row breaks one of them.
    // oraOK is narrower than the verdict: rows 2 and 4 warn for reasons outside the oracle and
    // still print oraOK=1.
    const AuditCase cases[] = {
        {100, 40, 100, 0, 0, 0, "SNKgold_txOK leg=L hp=\"Left HomePod\"", "oraOK=1"},
        {100, 0, 100, 0, 0, 0, "SNKgold_txWARN", "oraOK=1"},
        {100, 40, 99, 0, 0, 0, "SNKgold_txWARN", "oraOK=0"},
        {100, 40, 100, 1, 0, 0, "SNKgold_txWARN", "oraOK=1"},
        {100, 40, 100, 0, 1, 0, "SNKgold_txWARN", "oraOK=0"},  // an escape frame the oracle refused
        {100, 40, 100, 0, 0, 1, "SNKgold_txWARN", "oraOK=0"},
    };
    for (const AuditCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "escape oracle failures " << c.escape_oracle_fail << ", oracle failures "
                                        << c.oracle_failures << ", tx oracle ok " << c.oracle_ok);
        Stage s(false, 4);
        LogCapture log;
        log_snk_tx_audit(s.w.app());  // nothing sent yet: no line, no timer
        // A timer started by an empty tick would make the first summary come too early after the
        // first packet.
        EXPECT_EQ(s.w.app()->snk_last_summary_us, 0u);
        codec(s.b.get(), 0, c.tx, c.compressed, c.oracle_ok, c.apple, c.escape_oracle_fail, c.oracle_failures);
        log_snk_tx_audit(s.w.app());
        // The second call at the same clock must add nothing, as the first packet line is logged
        // once per leg.
        log_snk_tx_audit(s.w.app());
        EXPECT_EQ(log.count("SNKgold_firstTX leg=L hp=\"Left HomePod\" enc=qvOWN pkt=cmp tx=100"), 1u);
        s.advance_us(30000000);
        log_snk_tx_audit(s.w.app());
        EXPECT_EQ(log.count(c.verdict), 1u) << c.verdict;
        EXPECT_EQ(log.count(c.ora_ok), 1u) << log.text();
        // Matches both verdicts but not the first packet line, so it proves that exactly one
        // verdict was printed.
        EXPECT_EQ(log.count("SNKgold_tx"), 1u);
        EXPECT_EQ(log.count("auAvg=700.0"), 1u);
    }
}

// Checks each number of both audit lines at its place. The calculated ones are cmp% = 600 / 1000 =
// 60.0 and auAvg = 700000 / 1000 = 700.0. One packet short of a full oracle count, 999 of 1000, is
// enough for txWARN and oraOK=0.
TEST(SnkAudit, WholeLinesWithADistinctValueInEveryField) {
    Stage s(false, 4);
    PairSharedBlock* b = s.b.get();
    int64_t v[kCodecStatsCount] = {};
    v[kCodecAppleEncoderInits] = 11;
    v[kCodecAppleCookieCalls] = 12;
    v[kCodecAppleEncodeCalls] = 13;
    v[kCodecOracleRuns] = 14;
    v[kCodecOraclePasses] = 15;
    v[kCodecOracleFailures] = 16;
    v[kCodecCompressedRejected] = 17;
    v[kCodecInternalOracleOk] = 18;
    v[kCodecLastAuBytes] = 19;
    v[kCodecLastWireBytes] = 21;
    v[kCodecTxOracleOk] = 999;
    v[kCodecTxCount] = 1000;
    v[kCodecTxCompressed] = 600;
    v[kCodecTxEscape] = 400;
    v[kCodecAuBytesTotal] = 700000;
    v[kCodecLastOrigin] = 1;
    block_write_codec_stats(b, 0, v);
    // The last send time stays 0, meaning that nothing was sent yet, so the line ends with a fixed
    // hb=0ms and can be compared as a whole. The heartbeat itself has its own test.
    put({{&b->last_sent_serial[0], 31}, {&b->event_alive[0], 32}, {&b->feedback_ok[0], 33},
         {&b->feedback_tries[0], 34}, {&b->feedback_fail[0], 35}, {&b->feedback_streak[0], 36},
         {&b->rtx_requested[0], 37}, {&b->rtx_served[0], 38}, {&b->resync_count[0], 39},
         {&b->quiet_reset_count[0], 40}, {&b->rtp_seq_wraps[0], 41}, {&b->fatal_code[0], 42},
         {&b->session_timeout_s[0], 43}, {&b->last_send_qpc[0], 0}});
    LogCapture log;
    log_snk_tx_audit(s.w.app());
    s.advance_us(30000000);
    log_snk_tx_audit(s.w.app());
    const char* want[] = {
        "SNKgold_firstTX leg=L hp=\"Left HomePod\" enc=qvOWN pkt=cmp tx=1000 txOra=999/1000 aEnc=11/12/13 "
        "ora=14/15/16 cmp=600 esc=400",
        "SNKgold_txWARN leg=L hp=\"Left HomePod\" enc=qvOWN aEnc=11/12/13 ora=14/15/16 txOra=999/1000 oraOK=0 "
        "cmp=600 esc=400 cmp%=60.0 rej=17 intOK=18 auAvg=700.0 last=cmp au=19 wire=21 ser=31 live=32 fb=33/34/35 "
        "streak=36 rtx=37/38 rtxCtl=39/40 wrap=41 fatal=42 hb=0ms sessTO=43",
    };
    for (const char* line : want) EXPECT_EQ(log.count_whole(line), 1u) << line << "\n" << log.text();
    // Together with the loop above this rules out extra lines: two are wanted and two may exist.
    EXPECT_EQ(log.all().size(), std::size(want));
}

// hb: the milliseconds since the role's last send, read on the counter clock; 0 before the first
// send and for a send time the counter has not reached.
TEST(SnkAudit, HeartbeatIsTheTimeSinceTheLastSend) {
    // Ticks per second of the counter, needed to turn the milliseconds of a row into counter
    // ticks.
    const int64_t f = static_cast<int64_t>(qpc_frequency());
    ASSERT_GT(f, 0);
    struct HbCase {
        const char* name;
        int64_t back_ms;  // the last send this long before now; 0: none yet; negative: ahead of now
        uint64_t low_ms, high_ms;
    };
    // The counter may run on between the setup and the log call, so the row "ago" accepts up to
    // 120 seconds more than its 2500 ms. The other two rows must give exactly 0.
    for (const HbCase& c : {HbCase{"none_yet", 0, 0, 0}, HbCase{"ago", 2500, 2500, 2500 + 120000},
                            HbCase{"ahead", -60000, 0, 0}}) {
        SCOPED_TRACE(c.name);
        Stage s(false, 4);
        PairSharedBlock* b = s.b.get();
        codec(b, 0, 100, 40, 100, 0);
        // Zero is stored as it is, because it stands for no send at all. Otherwise the offset is
        // in ticks: at 10000000 ticks per second, 2500 ms are 25000000 ticks back. The negative
        // row subtracts a negative offset and so lands 60 seconds ahead of the counter.
        int64_t last = c.back_ms == 0 ? 0 : static_cast<int64_t>(qpc_now()) - c.back_ms * f / 1000;
        atomic_exchange64(&b->last_send_qpc[0], last);
        LogCapture log;
        log_snk_tx_audit(s.w.app());
        s.advance_us(30000000);
        log_snk_tx_audit(s.w.app());
        auto lines = log.matching("SNKgold_txOK");
        ASSERT_EQ(lines.size(), 1u) << log.text();
        size_t at = lines[0].find(" hb=");
        ASSERT_NE(at, std::string::npos);
        // Skips the four characters of " hb=" and reads up to the first non-digit. A negative
        // number in the line would be read as a huge unsigned one and fail the upper limit.
        uint64_t hb = std::strtoull(lines[0].c_str() + at + 4, nullptr, 10);
        EXPECT_NE(lines[0].find("ms sessTO=", at), std::string::npos) << lines[0];
        EXPECT_GE(hb, c.low_ms) << lines[0];
        EXPECT_LE(hb, c.high_ms) << lines[0];
    }
}

// There is codec data and plenty of time has passed, so the mode is the one thing left that keeps
// the audit silent.
TEST(SnkAudit, OtherModesPrintNothing) {
    Stage s(true, 2);
    codec(s.b.get(), 0, 10, 5, 10, 0);
    LogCapture log;
    s.advance_us(60000000);
    log_snk_tx_audit(s.w.app());
    EXPECT_EQ(log.count("SNKgold"), 0u);
}

// A health line is due on the first call, when the grandmaster changes, and after 30 seconds. The
// summary has its own 5 minute timer, and a health line that comes early must not bring it along.
TEST(Health, DueRulesAndTheSummary) {
    Stage s(false);
    PtpObserver o;
    ptp_observer_init(&o);
    auto publish = [&](uint64_t gm) {
        // The snapshot belongs to the observer's lock, so it is changed under it here as well.
        std::lock_guard<std::mutex> hold(o.lock);
        o.snapshot.gm_id = gm;
        o.snapshot.source_id = gm;
    };
    publish(0x11);
    ptp_snapshot_publish_from(&o, s.b.get(), 5000);
    LogCapture log;
    log_master_health(s.w.app());
    EXPECT_EQ(log.count("F17_MASTER_HEALTH authority=QPC_44K epochWitness=QPC"), 1u);
    EXPECT_EQ(log.count("gm=0000000000000011"), 1u);
    EXPECT_EQ(log.count("F17_HEALTH_SUMMARY pairGeneration=1"), 1u);
    s.advance_us(200000);
    log_master_health(s.w.app());
    EXPECT_EQ(log.count("F17_MASTER_HEALTH"), 1u) << "not due yet";
    publish(0x22);
    // The change reaches the logger through the block, not from the observer directly. Without
    // this call the new grandmaster would stay unseen.
    ptp_snapshot_publish_from(&o, s.b.get(), 6000);
    log_master_health(s.w.app());
    EXPECT_EQ(log.count("F17_MASTER_HEALTH"), 2u) << "a grandmaster change is due at once";
    EXPECT_EQ(log.count("F17_HEALTH_SUMMARY"), 1u);
    s.advance_us(30000000);
    log_master_health(s.w.app());
    EXPECT_EQ(log.count("F17_MASTER_HEALTH"), 3u);
    // Makes 300 seconds and more since the first summary, so the second one falls due. The 30
    // seconds before were not enough for it.
    s.advance_us(300000000);
    log_master_health(s.w.app());
    EXPECT_EQ(log.count("F17_HEALTH_SUMMARY"), 2u);
    // Not running: the bookkeeping but the summary time is cleared.
    atomic_exchange32(&s.w.app()->running, 0);
    // Clearing the health time makes the next pair log at once. The summary time is kept, so a
    // quick restart does not repeat the summary before its 5 minutes are over.
    log_master_health(s.w.app());
    EXPECT_EQ(s.w.app()->health_last_us, 0u);
    EXPECT_NE(s.w.app()->health_summary_last_us, 0u);
}

TEST(Health, WholeLinesAndWhenTheyAreDue) {
    Stage s(false);
    PairSharedBlock* b = s.b.get();
    // Fixes the last data time relative to the clock at this moment. The advances below then add
    // up in captureAgeMs: 115, then 315, 515 and finally 30515.
    put_health_fields(b, static_cast<int64_t>(s.w.clock_us));
    block_write_ptp_group(b, distinct_ptp(true, 0xA1));
    // The timing and the source are the same throughout this test, so just the parts that change
    // are passed.
    auto health = [](const char* age_ms, const char* lock, const char* gm) {
        return health_line("NTP_PT84", age_ms, lock, gm, "00000000000000a2");
    };
    const std::string summary =
        "F17_HEALTH_SUMMARY pairGeneration=123 captureEpoch=111 captureRecoveries=114 attempts=117 successes=118 "
        "failures=119 suppressed=120 escalations=121 pt96Failures=1124 pt86Failures=2125 ringOverruns=116 fatal=3002";

    LogCapture log;
    log_master_health(s.w.app());
    EXPECT_EQ(log.count_whole(health("115", "1", "00000000000000a1")), 1u) << log.text();
    EXPECT_EQ(log.count_whole(summary), 1u) << log.text();
    // Not due: 200 ms later with nothing changed.
    s.advance_us(200000);
    log_master_health(s.w.app());
    EXPECT_EQ(log.count("F17_MASTER_HEALTH"), 1u);
    // Due at once: the lock is lost, then the grandmaster changes; the summary waits its 5 min.
    block_write_ptp_group(b, distinct_ptp(false, 0xA1));
    log_master_health(s.w.app());
    EXPECT_EQ(log.count_whole(health("315", "0", "00000000000000a1")), 1u) << log.text();
    s.advance_us(200000);
    block_write_ptp_group(b, distinct_ptp(false, 0xB1));
    log_master_health(s.w.app());
    EXPECT_EQ(log.count_whole(health("515", "0", "00000000000000b1")), 1u) << log.text();
    s.advance_us(200000);
    log_master_health(s.w.app());
    // Three lines so far, at ages 115, 315 and 515. The call just before, at 715 with nothing
    // changed, added none.
    EXPECT_EQ(log.count("F17_MASTER_HEALTH"), 3u);
    EXPECT_EQ(log.count("F17_HEALTH_SUMMARY"), 1u);
    // Due by time: 30 s after the last line.
    s.advance_us(29800000);
    log_master_health(s.w.app());
    EXPECT_EQ(log.count_whole(health("30515", "0", "00000000000000b1")), 1u) << log.text();
    EXPECT_EQ(log.count("F17_HEALTH_SUMMARY"), 1u);
}

// Under PTP the line names PTP and the grandmaster the receivers follow: a receiver's own clock
// that we follow (the workers' clock board says so), else a receiver's own one while the
// observer holds it locked, else ours; under NTP the observer's view as it is.
TEST(Health, NamesTheTimingAndTheGrandmasterFollowed) {
    // The two clock ids differ from one another and from the small values used for other
    // grandmasters, so the printed gm shows which source was chosen. They print in lower case with
    // leading zeros.
    const uint64_t ours = 0x0011223344556677ull;
    const uint64_t receivers = 0x00C0FFEEFFFE0001ull;
    struct Case {
        const char* name;
        bool ptp;
        bool locked;
        uint64_t seen_gm;
        int board;  // 0: no board; 1: a board where we serve; 2: one where we follow `receivers`
        const char* timing;
        const char* gm;
        const char* src;
    };
    // The rows go through the order of choice. With nothing heard, or with the lock lost, our own
    // id is printed for gm and src. In ptp_followed_on_the_board the observer reports our id as
    // locked, yet the board wins and the receiver's id appears. Under NTP the same board changes
    // nothing.
    for (const Case& c :
         {Case{"ntp", false, true, 0xA1, 0, "NTP_PT84", "00000000000000a1", "00000000000000a2"},
          Case{"ntp_nothing_heard", false, false, 0, 0, "NTP_PT84", "0000000000000000", "00000000000000a2"},
          Case{"ptp_nothing_heard", true, false, 0, 0, "PTP", "0011223344556677", "0011223344556677"},
          Case{"ptp_lost_receiver_clock", true, false, 0xB1, 0, "PTP", "0011223344556677", "0011223344556677"},
          Case{"ptp_heard_ours", true, true, ours, 0, "PTP", "0011223344556677", "0011223344556677"},
          Case{"ptp_receiver_clock", true, true, 0xB1, 0, "PTP", "00000000000000b1", "00000000000000a2"},
          Case{"ptp_served_on_the_board", true, true, ours, 1, "PTP", "0011223344556677", "0011223344556677"},
          Case{"ptp_followed_on_the_board", true, true, ours, 2, "PTP", "00c0ffeefffe0001", "00c0ffeefffe0001"},
          Case{"ntp_whatever_the_board_says", false, true, 0xA1, 2, "NTP_PT84", "00000000000000a1",
               "00000000000000a2"}}) {
        SCOPED_TRACE(c.name);
        Stage s(true);
        put_health_fields(s.b.get(), static_cast<int64_t>(s.w.clock_us));
        block_write_ptp_group(s.b.get(), distinct_ptp(c.locked, c.seen_gm));
        s.w.app()->timing.ptp[1] = c.ptp ? 1 : 0;  // one PTP role is enough
        s.w.app()->timing.clock_id = c.ptp ? ours : 0;
        ClockBoard board{};
        if (c.board) {
            ClockRoleView role{};
            role.follow = c.board == 2;
            role.clock_id = c.board == 2 ? receivers : ours;
            role.locked = true;
            // Fills role 1 alone and leaves role 0 zeroed, so the logger has to look beyond the
            // first role to find the clock that is followed.
            clock_board_write(&board, 1, role);
            s.w.app()->clock_board = &board;
        }
        LogCapture log;
        log_master_health(s.w.app());
        // The board is a local of this round and is destroyed before the stage, so the app must
        // let go of the pointer first.
        s.w.app()->clock_board = nullptr;
        EXPECT_EQ(log.count_whole(health_line(c.timing, "115", c.locked ? "1" : "0", c.gm, c.src)), 1u) << log.text();
    }
}

TEST(Health, NoLineWithoutAConsistentViewOrBlock) {
    Stage s(false);
    // An odd sequence number means that a write is in progress, and here it never finishes. The
    // logger has to give up and print nothing instead of waiting or printing a half-written group.
    atomic_exchange64(&s.b->ptp_seq, 1);  // a writer stuck inside its window
    LogCapture log;
    log_master_health(s.w.app());
    // The stage still owns the block; this hides it from the app, as in the time between two
    // pairs.
    s.w.app()->block = nullptr;
    log_master_health(s.w.app());
    EXPECT_EQ(log.count("F17_MASTER_HEALTH"), 0u);
}

// Checks each number of the failure lines at its place. Left values run from 201 to 233 and right
// ones from 301 to 333, so a swapped role or field shows in the text. The setup stages and event
// end reasons are set apart, because the lines print names for them too: 6 becomes setup1(6), 5
// becomes event_aead_decrypt_or_frame(5).
TEST(FailureLines, WholeLinesWithADistinctValueInEveryField) {
    Stage s(true);
    PairSharedBlock* b = s.b.get();
    put_pair(b->fatal_code, 201);
    put_pair(b->event_alive, 202);
    put_pair(b->feedback_streak, 203);
    put_pair(b->feedback_ok, 204);
    put_pair(b->feedback_tries, 205);
    put_pair(b->rtx_requested, 206);
    put_pair(b->rtx_served, 207);
    put_pair(b->rtp_seq_wraps, 208);
    put_pair(b->last_sent_serial, 209);
    put_pair(b->resync_count, 210);
    put_pair(b->quiet_reset_count, 211);
    put_pair(b->pt85_datagrams, 212);
    put_pair(b->pt85_unique, 213);
    put_pair(b->pt85_dup, 214);
    put_pair(b->pt85_hit, 215);
    put_pair(b->pt85_miss, 216);
    put_pair(b->pt86_fail, 217);
    put_pair(b->pt85_last_wsa, 218);
    put_pair(b->pt96_fail, 219);
    put_pair(b->pt96_sent, 220);
    put_pair(b->pt96_timed_count, 221);
    put_pair(b->pt96_last_wsa, 222);
    put_pair(b->pt96_timed_max_us, 223);
    put_pair(b->pt96_over_1ms, 224);
    put_pair(b->pt96_over_5ms, 225);
    put_pair(b->late_count, 226);
    put_pair(b->max_late_packets, 227);
    put_pair(b->max_late_us, 228);
    put_pair(b->cleanup_stage, 229);
    put_pair(b->setup_ms, 230);
    put_pair(b->event_wsa, 231);
    put_pair(b->events_rx, 232);
    put_pair(b->events_tx, 233);
    put({{&b->epoch_witness, 1}, {&b->wasapi_qpc100ns, 102}, {&b->cap, 104}, {&b->ts_err, 105},
         {&b->generation, 7}, {&b->setup_stage[0], 6}, {&b->setup_stage[1], 8},
         {&b->event_end_reason[0], 5}, {&b->event_end_reason[1], 9}});
    std::strcpy(b->failure_detail[0], "SETUP1 status 500");
    std::strcpy(b->failure_detail[1], "SETUP2 receiver ports missing");
    block_write_ptp_group(b, distinct_ptp(true, 0xA1));
    // A single retransmission sample, for the right leg alone, so the left leg must have no sample
    // line. The gap of 1250 us prints as ia=1.250ms. The sample's number is the 1 passed to the
    // write below, while count 3 prints as req=3.
    Pt85Event e{};
    e.time_us = 5;
    e.gap_us = 1250;
    e.datagram_bytes = 8;
    e.count = 3;
    e.first_seq = 401;
    e.last_seq = 403;
    e.current_seq = 410;
    e.age_first = 9;
    e.age_last = 7;
    e.hits = 2;
    e.misses = 13;
    e.pt86_sent = 4;
    e.pt86_fail = 6;
    e.wsa = 111;
    e.post_resync = 1;
    e.resync_count = 12;
    std::strcpy(e.peer, "127.0.0.2:6001");
    block_write_pt85_event(b, 1, 1, e);
    atomic_exchange64(&b->pt85_event_count[1], 1);

    LogCapture log;
    // The null third argument still gives a line, with child=0/0.
    log_pair_fail(s.w.app(), b, nullptr, "fatal_code");
    log_worker_diag(b, 7, "stream_failed");
    const char* want[] = {
        "PAIR_FAIL cause=fatal_code child=0/0 fatal=201/301 evt=202/302 fbStreak=203/303 fb=204/205:304/305 "
        "rtx=206/207:306/307 wrap=208/308 ser=209/309 graph=1 wasapiQ=102 cap=104 tsErr=105 rtxCtl=210/211:310/311 "
        "nqObs=1 gm=00000000000000a1 age=131ms off=-132ns",
        "PAIR_FAIL_NET gen=7 pt85dg=212/312 uniqueDup=213/214:313/314 hitMiss=215/216:315/316 pt86fail=217/317 "
        "wsa=218/318 pt96=219/220:319/320 pt96samples=221/321 pt96wsa=222/322 pt96max=223/323us over1ms=224/324 "
        "over5ms=225/325 late=226/326 maxLatePkt=227/327 maxLateUs=228/328 cleanup=229/329",
        "PT85_FAIL_SAMPLE gen=7 leg=R sampleId=1 peer=127.0.0.2:6001 bytes=8 req=3 first=401 last=403 cur=410 "
        "age=9/7 hit=2 miss=13 pt86=4/6 wsa=111 ia=1.250ms postResync=1 resyncs=12 batchedSamples=0",
        "F17_WORKER_DIAG generation=7 cause=stream_failed role=L stage=setup1(6) setup_ms=230 fatal=201 "
        "event=event_aead_decrypt_or_frame(5) wsa=231 events_rx=232 events_tx=233 detail=\"SETUP1 status 500\"",
        "F17_WORKER_DIAG generation=7 cause=stream_failed role=R stage=setup2(8) setup_ms=330 fatal=301 "
        "event=partial_event_frame(9) wsa=331 events_rx=332 events_tx=333 detail=\"SETUP2 receiver ports missing\"",
    };
    for (const char* line : want) EXPECT_EQ(log.count_whole(line), 1u) << line << "\n" << log.text();
    // Five lines in total: two for the pair, one sample and one diagnostic for each role. Anything
    // beyond them is an error.
    EXPECT_EQ(log.all().size(), std::size(want));
}

TEST(FailureLines, PairFailSamplesAndWorkerDiag) {
    Stage s(false);
    s.samples(0, 2);
    // Seventy samples are more than the failure lines show, so just the last four, 67 to 70, may
    // appear, oldest first. They are expected although the stage has a single receiver: unlike the
    // regular sample lines, the failure lines cover both roles.
    s.samples(1, 70);
    LogCapture log;
    log_pair_fail(s.w.app(), s.b.get(), nullptr, nullptr);
    EXPECT_EQ(log.count("PAIR_FAIL cause=unknown child=0/0 fatal=0/0"), 1u);
    EXPECT_EQ(log.count("PAIR_FAIL_NET gen=1"), 1u);
    EXPECT_EQ(log.count("PT85_FAIL_SAMPLE gen=1 leg=L"), 2u);
    EXPECT_EQ(log.count("PT85_FAIL_SAMPLE gen=1 leg=R"), 4u);
    EXPECT_LT(log.index_of("leg=R sampleId=67 "), log.index_of("leg=R sampleId=70 "));
    // A sample overwritten meanwhile (its entry holds another number) is skipped.
    Pt85Event e{};
    // The ring has 64 entries, so sample 66 falls on the place of sample 2 (66 - 64). The entry
    // now holds number 66 while the count still says 2, so the logger must drop it and print
    // sample 1 alone.
    block_write_pt85_event(s.b.get(), 0, 66, e);  // entry of sample 2
    LogCapture log2;
    log_pair_fail(s.w.app(), s.b.get(), nullptr, "fatal_code");
    EXPECT_EQ(log2.count("PT85_FAIL_SAMPLE gen=1 leg=L"), 1u);

    std::strcpy(s.b->failure_detail[0], "SETUP failed: 500");
    atomic_exchange64(&s.b->setup_stage[0], 6);
    atomic_exchange64(&s.b->fatal_code[0], 1001);
    LogCapture log3;
    // The generation comes from the argument, here 3, although the block itself says 1.
    log_worker_diag(s.b.get(), 3, "launch_failed");
    // A null block must add no line, which the count of exactly one line per role below confirms.
    log_worker_diag(nullptr, 3, "launch_failed");
    EXPECT_EQ(log3.count("F17_WORKER_DIAG generation=3 cause=launch_failed role=L stage=setup1(6) setup_ms=0 "
                         "fatal=1001 event=not_observed(0) wsa=0 events_rx=0 events_tx=0 "
                         "detail=\"SETUP failed: 500\""),
              1u);
    EXPECT_EQ(log3.count("role=R stage=not_started(0)"), 1u);
}

// Runs fn in a child process; false when it has not ended within `ms` (the child is killed).
bool ends_within(const std::function<void()>& fn, int ms) {
    // The child works on a copy of the memory, so whatever fn changes or logs there does not reach
    // the parent.
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        // Leaves at once, without exit handlers or static destructors, so the child does not run
        // the test program's own shutdown a second time.
        _exit(0);
    }
    for (int waited = 0; waited < ms; waited += 10) {
        int status = 0;
        // A child that crashed or returned another status also gives false, not just one that ran
        // too long.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // Collects the killed child, so it does not stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    return false;
}

// Sample counts at the ends of their range, as a block another process wrote may hold: the
// lines take the samples there are and end.
TEST(FailureLines, SampleCountsAtTheEndsOfTheirRange) {
    // The count stored in the block and the number of sample lines expected: at most four, fewer
    // when there are fewer samples, and none for zero or a negative count.
    struct Case {
        int64_t count;
        size_t fail_samples;
    } cases[] = {{INT64_MAX, 4}, {INT64_MAX - 1, 4}, {INT64_MIN, 0}, {-1, 0}, {0, 0}, {2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Stage s(false);
        // Writes the newest entries, at most four. For a count of 2 it writes samples 2 and 1 and
        // stops before 0. Counts of zero or less skip the loop, so INT64_MIN is never reduced
        // further, which would overflow.
        for (int64_t back = 0; back < 4 && c.count > 0; ++back) {
            if (c.count - back < 1) break;
            Pt85Event e{};
            e.first_seq = 7;
            block_write_pt85_event(s.b.get(), 0, c.count - back, e);
        }
        atomic_exchange64(&s.b->pt85_event_count[0], c.count);
        // Both functions walk over sample numbers up to the count, and at INT64_MAX a step past
        // the last number would overflow.
        auto both = [&] {
            log_pair_fail(s.w.app(), s.b.get(), nullptr, "fatal_code");
            log_pt85_samples(s.w.app());
        };
        // Runs the pair of calls in a child first, so a loop that does not end becomes a failed
        // check after about 20 seconds and does not hang the whole test program.
        ASSERT_TRUE(ends_within(both, 20000));
        LogCapture log;
        // Repeats the failure lines in this process, because the output of the child was lost with
        // it. It is reached only after the child has shown that the calls end.
        log_pair_fail(s.w.app(), s.b.get(), nullptr, "fatal_code");
        EXPECT_EQ(log.count("PT85_FAIL_SAMPLE gen=1 leg=L"), c.fail_samples);
        if (c.count == INT64_MAX) {
            // The very last number must be printed as well, so a loop may not leave it out to
            // avoid the overflow.
            EXPECT_EQ(log.count("leg=L sampleId=9223372036854775807 "), 1u);
        }
    }
}

}  // namespace
