// The master pauses of master_pause_test.cc at their full length, against
// the client's default time-outs: longer than the master connection's 10 s
// without data, six and three times in a row, and one of 45 s in the middle
// of a 64 MiB write.

#include "mount/master_pause.h"

namespace master_pause {
namespace {

using namespace std::chrono_literals;

TEST_P(MasterPause, EveryFileEndsUpWhole) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    DefaultTimeouts, MasterPause,
    testing::Values(PauseRow{"PlainClose11s", Writes::kSmallFilesClosed, 6, 11s, {}},
                    PauseRow{"Fsync12s", Writes::kSmallFilesSynced, 3, 12s, {}},
                    PauseRow{"LargeFile45s", Writes::kOneLargeFile, 1, 45s, {}, 64}),
    [](const testing::TestParamInfo<PauseRow>& info) { return std::string(info.param.name); });

TEST_P(NamespacePause, EveryCallAnswersWhatItDid) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Stops, NamespacePause, testing::Values(NamespaceRow{"SixteenThreads", 16, 8, 12s}),
    [](const testing::TestParamInfo<NamespaceRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace master_pause
