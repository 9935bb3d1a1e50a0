// A master that stops answering for longer than the client's request
// time-out, three times in a row, while small files are written with plain
// closes and with fsync: every file whose writer heard of no failure is
// whole on a fresh mount. The time-outs are scaled down (request-timeout
// 1 s) so that a row takes seconds; the lengths the time-outs have by
// default are the rows of master_pause_long_test.cc.

#include "mount/master_pause.h"

namespace master_pause {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kShortTimeouts{"--request-timeout=1s",
                                              "--write-retry-timeout=20s"};

TEST_P(MasterPause, EveryFileEndsUpWhole) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    ShortTimeouts, MasterPause,
    testing::Values(PauseRow{"PlainClose", Writes::kSmallFilesClosed, 3, 2500ms, kShortTimeouts},
                    PauseRow{"Fsync", Writes::kSmallFilesSynced, 3, 2500ms, kShortTimeouts}),
    [](const testing::TestParamInfo<PauseRow>& info) { return std::string(info.param.name); });

// Longer than the master connection's 10 s without data, so that requests
// are lost with it and sent again.
TEST_P(NamespacePause, EveryCallAnswersWhatItDid) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Stops, NamespacePause, testing::Values(NamespaceRow{"SixteenThreads", 16, 2, 11s}),
    [](const testing::TestParamInfo<NamespaceRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace master_pause
