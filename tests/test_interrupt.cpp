// The stop handlers for SIGINT, SIGTERM and SIGHUP: the first signal only records itself (exit
// status 128 + its number) and gives all three back their default action; the second ends the
// process. The whole run stopped by a signal is checked end to end in test_wav_readers.cpp.
#include <signal.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "frontend/interrupt.hpp"

namespace {

using velmor::interrupt_exit_status;
using velmor::interrupt_install;
using velmor::interrupt_requested;

struct sigaction action_of(int sig) {
    struct sigaction a {};
    sigaction(sig, nullptr, &a);
    return a;
}

struct StopCase {
    int sig;
    int status;
};
constexpr StopCase stop_cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

TEST(Interrupt, FirstSignalIsRecordedAndDefaultsComeBack) {
    for (const StopCase& c : stop_cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig));
        interrupt_install();
        EXPECT_FALSE(interrupt_requested());
        EXPECT_EQ(interrupt_exit_status(), 0);
        for (int s : stop_signals) {
            const struct sigaction a = action_of(s);
            EXPECT_NE(a.sa_handler, SIG_DFL);
            // Without restarting, a write into a pipe that the signal interrupts would fail
            // with EINTR and be taken for lost audio.
            EXPECT_NE(a.sa_flags & SA_RESTART, 0);
        }
        EXPECT_EQ(action_of(SIGPIPE).sa_handler, SIG_IGN);
        // A file-size limit must fail the write, not kill the process.
        EXPECT_EQ(action_of(SIGXFSZ).sa_handler, SIG_IGN);

        ASSERT_EQ(std::raise(c.sig), 0);  // the process lives on: only the flag is set
        EXPECT_TRUE(interrupt_requested());
        EXPECT_EQ(interrupt_exit_status(), c.status);
        for (int s : stop_signals) EXPECT_EQ(action_of(s).sa_handler, SIG_DFL);
    }
}

TEST(Interrupt, InstallingAgainClearsAnEarlierStop) {
    interrupt_install();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_TRUE(interrupt_requested());
    interrupt_install();
    EXPECT_FALSE(interrupt_requested());
    EXPECT_EQ(interrupt_exit_status(), 0);
    for (int s : stop_signals) signal(s, SIG_DFL);
}

struct SecondCase {
    int first;
    int second;
};
constexpr SecondCase second_cases[] = {{SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGTERM, SIGTERM},
                                       {SIGHUP, SIGINT}, {SIGINT, SIGHUP}};

TEST(InterruptDeathTest, SecondSignalEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const SecondCase& c : second_cases) {
        SCOPED_TRACE("signals " + std::to_string(c.first) + " then " + std::to_string(c.second));
        EXPECT_EXIT(
            {
                interrupt_install();
                std::raise(c.first);
                std::raise(c.second);
                std::_Exit(0);
            },
            testing::KilledBySignal(c.second), "");
    }
}

// While the file is being finished every stop signal, a second and a third one included, is
// ignored: the process lives on and the first stop stays recorded.
TEST(Interrupt, HoldIgnoresEveryFurtherStop) {
    interrupt_install();
    ASSERT_EQ(std::raise(SIGINT), 0);
    velmor::interrupt_hold();
    for (int s : stop_signals) {
        EXPECT_EQ(action_of(s).sa_handler, SIG_IGN);
        ASSERT_EQ(std::raise(s), 0);
        ASSERT_EQ(std::raise(s), 0);
    }
    EXPECT_EQ(interrupt_exit_status(), 130);
    interrupt_install();
    EXPECT_FALSE(interrupt_requested());
}

}  // namespace
