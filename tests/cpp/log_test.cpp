// The stage log's exact lines, rate texts, throttling, finish-once and silence switch.
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using std::chrono::milliseconds;

// Captures what the log writes to file descriptor 2.
class LogTest : public ::testing::Test {
protected:
    // Each fixture test captures stderr from its start; TearDown lifts silence so that a test
    // failing while silenced cannot mute the tests after it.
    void SetUp() override { testing::internal::CaptureStderr(); }
    std::string captured() { return testing::internal::GetCapturedStderr(); }
    void TearDown() override { set_silenced(false); }
};

// Below 1000 the rate is printed whole, so 999.6 rounds to 1000/s without switching to k; from
// 1000 it is thousands with one decimal, up to 999999 as 1000.0k/s, and from one million it is
// millions.
TEST(RateText, Ranges) {
    struct Case {
        double rate;
        const char* text;
    };
    for (const Case& c : {Case{1500, "1.5k/s"}, Case{2500000, "2.5M/s"}, Case{999.6, "1000/s"}, Case{0, "0/s"},
                          Case{1000, "1.0k/s"}, Case{999999, "1000.0k/s"}, Case{1000000, "1.0M/s"}}) {
        EXPECT_EQ(rate_text(c.rate), c.text) << c.rate;
    }
}

TEST_F(LogTest, UncountedStageOpensAndClosesOnce) {
    {
        ProgressStage stage("sdf band", 0);
        stage.finish_at(stage.started());
        stage.finish();  // second finish writes nothing
    }  // nor does the destructor
    // The closing line starts with a carriage return to overwrite the progress line, and ends with
    // spaces that blank any longer text left on it.
    EXPECT_EQ(captured(), "  sdf band: starting (0 items)\n\r  sdf band: done in 0.00s        \n");
}

TEST_F(LogTest, CountedReportAndClosingLines) {
    ProgressStage stage("Taubin smooth", 5);
    // Two of five items after 0.5 s gives 40.0% and 2 / 0.5 = 4/s; the progress line has no
    // newline, so the next line's carriage return overwrites it.
    stage.report_at(2, stage.started() + milliseconds(500));
    stage.finish_at(stage.started() + milliseconds(2000));
    EXPECT_EQ(captured(),
              "  Taubin smooth: starting (5 items)\n"
              "\r  Taubin smooth:  40.0%  2 / 5  (4/s)        "
              "\r  Taubin smooth: done 5 items in 2.00s (2/s)        \n");
}

TEST_F(LogTest, UncountedReportShowsItemsAndRate) {
    ProgressStage stage("sdf sign", 0);
    // An uncounted stage reports the raw count and 3000 items / 1 s = 3.0k/s, but its closing line
    // gives only the elapsed time.
    stage.report_at(3000, stage.started() + milliseconds(1000));
    stage.finish_at(stage.started() + milliseconds(1500));
    EXPECT_EQ(captured(),
              "  sdf sign: starting (0 items)\n"
              "\r  sdf sign: 3000 items  (3.0k/s)        "
              "\r  sdf sign: done in 1.50s        \n");
}

// The 200 ms gap is measured from the last report written, not from the last one offered.
TEST_F(LogTest, ReportsAreThrottledToFiveASecond) {
    ProgressStage stage("s", 0);
    auto t0 = stage.started();
    stage.report_at(1, t0);                      // first report is always written
    stage.report_at(2, t0 + milliseconds(50));   // too soon
    stage.report_at(3, t0 + milliseconds(250));  // 250 ms after the first: written
    stage.report_at(4, t0 + milliseconds(449));  // 199 ms after the last written one
    stage.finish_at(t0 + milliseconds(500));
    std::string out = captured();
    EXPECT_NE(out.find("s: 1 items"), std::string::npos);
    EXPECT_EQ(out.find("s: 2 items"), std::string::npos);
    EXPECT_NE(out.find("s: 3 items"), std::string::npos);
    EXPECT_EQ(out.find("s: 4 items"), std::string::npos);
}

TEST_F(LogTest, DestructorFinishesAStageItsOwnerLeftEarly) {
    try {
        ProgressStage stage("marching cubes", 0);
        throw std::runtime_error("early exit");
    } catch (const std::runtime_error&) {
    }
    std::string out = captured();
    // The elapsed time varies, so only the prefix is checked; rfind from position 0 matches only
    // at the start.
    EXPECT_EQ(out.rfind("  marching cubes: starting (0 items)\n\r  marching cubes: done in ", 0), 0u);
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(LogTest, SilencedLogWritesNothingButStillFinishes) {
    set_silenced(true);
    ProgressStage stage("quiet", 3);
    stage.report(1);
    log_line("  proxy: 1 vertices, 1 faces\n");
    stage.finish();
    // finish marks the stage finished even while silenced, and that flag is what keeps the later
    // finish quiet.
    EXPECT_TRUE(stage.finished());
    set_silenced(false);
    stage.finish();  // already finished while silenced: no late closing line
    EXPECT_EQ(captured(), "");
}

}  // namespace
}  // namespace corvane
