// Device handles over real serial devices: several at once, double close,
// closing while requests run, and the handle sequence of a fresh process.
#include "sim_servers.h"
#include "tovix.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SerialHandles, TwoDevicesAndDoubleClose) {
    tovix_sim::PtyServer first, second;
    int one = tovix_open_device(first.uri().c_str());
    int two = tovix_open_device(second.uri().c_str());
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    EXPECT_NE(one, two);
    // Module and channel are set and Reserved is zero-filled; the two devices get different lines
    // so replies cannot be mistaken for each other.
    channel_for_line_t set_one = {1, 2, {}}, set_two = {3, 4, {}}, got = {};
    EXPECT_EQ(tovix_set_channel_for_line_a(one, &set_one), result_ok);
    EXPECT_EQ(tovix_set_channel_for_line_a(two, &set_two), result_ok);
    EXPECT_EQ(tovix_get_channel_for_line_a(one, &got), result_ok);
    EXPECT_EQ(got.ChannelNumber, 2);

    // Close reads the caller's variable and leaves it as it was, so a second close on the same
    // value must fail instead of being a no-op.
    const int kept = one;
    EXPECT_EQ(tovix_close_device(&one), result_ok);
    EXPECT_EQ(one, kept) << "the caller's variable is read, never written";
    EXPECT_EQ(tovix_close_device(&one), result_error);
    EXPECT_EQ(one, kept);
    // A closed handle is refused for requests as well.
    EXPECT_EQ(tovix_get_channel_for_line_a(one, &got), result_error);

    EXPECT_EQ(tovix_get_channel_for_line_a(two, &got), result_ok);
    EXPECT_EQ(got.ChannelNumber, 4);
    EXPECT_EQ(tovix_close_device(&two), result_ok);
    // The port is free again once closed.
    one = tovix_open_device(first.uri().c_str());
    EXPECT_GE(one, 0);
    EXPECT_EQ(tovix_close_device(&one), result_ok);
}

// Many threads run requests on one handle while another thread closes it:
// every request either completes on a live device or finds the handle gone.
// Run under -DTOVIX_SANITIZE=address and thread as well.
TEST(SerialHandles, CloseWhileRequestsRun) {
    tovix_sim::PtyServer sim;
    // Each round lets a different amount of traffic pass before the close: 4 * (round % 5 + 1)
    // completed requests, from 4 up to 20.
    for (int round = 0; round < 20; ++round) {
        int handle = tovix_open_device(sim.uri().c_str());
        ASSERT_GE(handle, 0);
        std::atomic<int> completed{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        // Even threads read line A and odd threads the chain, each looping until its handle is
        // refused.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (;;) {
                    int result;
                    if (t % 2 == 0) {
                        channel_for_line_t line;
                        result = tovix_get_channel_for_line_a(handle, &line);
                    } else {
                        chain_structure_t chain;
                        result = tovix_get_chain_structure(handle, &chain);
                        // A head other than 3 would mean this thread got another request's reply.
                        if (result == result_ok && chain.Head != 3) ++failures;
                    }
                    // result_error is the one result that ends a thread; any other non-ok result
                    // counts as a failure.
                    if (result == result_error) return; // the handle is gone
                    if (result != result_ok) ++failures;
                    ++completed;
                }
            });
        // Closing only after this many completions puts the close in among running requests.
        while (completed < 4 * (round % 5 + 1))
            std::this_thread::yield();
        EXPECT_EQ(tovix_close_device(&handle), result_ok);
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(failures, 0);
    }
    // The device saw only whole exchanges.
    sim.with_device([](tovix_sim::Device &d) {
        for (const auto &code : d.codes)
            EXPECT_TRUE(code == "gcha" || code == "gchs") << code;
        return 0;
    });
}

TEST(SerialHandles, ConcurrentRequestsStayWholeExchanges) {
    tovix_sim::PtyServer sim;
    int handle = tovix_open_device(sim.uri().c_str());
    ASSERT_GE(handle, 0);
    constexpr int kThreads = 6, kRounds = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                identity_information_t info;
                chain_structure_t chain;
                // Module 1, 2 or 3 by thread, channel 1.
                channel_for_line_t line = {static_cast<uint8_t>(t % 3 + 1), 1, {}};
                // The Text1 and BlockA[1] checks tie each reply to its own request.
                if (tovix_get_identity_information(handle, &info) != result_ok ||
                    std::string(info.Text1, 9) != "tovix-sim")
                    ++failures;
                if (tovix_get_chain_structure(handle, &chain) != result_ok || chain.BlockA[1] != 16)
                    ++failures;
                if (tovix_set_channel_for_line_b(handle, &line) != result_ok) ++failures;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    // Three requests per round: 3 * 6 * 100 = 1800 codes, so none was lost or sent twice.
    EXPECT_EQ(sim.with_device([](tovix_sim::Device &d) { return d.codes.size(); }), 3u * kThreads * kRounds);
    EXPECT_EQ(tovix_close_device(&handle), result_ok);
}

// Runs the program named by HANDLE_SEQUENCE_PROGRAM and returns all it prints; pclose must give 0,
// a normal exit with status 0.
std::string run_sequence_program() {
    std::string out;
    FILE *child = popen(HANDLE_SEQUENCE_PROGRAM, "r");
    // A failed popen returns an empty string, which then fails the count of four handles.
    if (child == nullptr) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, child) != nullptr)
        out += buffer;
    EXPECT_EQ(pclose(child), 0);
    return out;
}

TEST(SerialHandles, FreshProcessRepeatsItsHandleSequence) {
    const std::string first = run_sequence_program();
    const std::string second = run_sequence_program();
    // Two fresh processes must print the same handles, so the handles drawn depend only on the
    // process being new.
    EXPECT_EQ(first, second);
    std::set<long> handles;
    size_t start = 0;
    // One handle per line: three opens, then the reopen of the first URI.
    for (size_t end; (end = first.find('\n', start)) != std::string::npos; start = end + 1) {
        long handle = std::stol(first.substr(start, end - start));
        EXPECT_GE(handle, 0);
        handles.insert(handle);
    }
    // Four distinct values: the reopened device gets a handle different from the one it had
    // before.
    EXPECT_EQ(handles.size(), 4u) << first;
}

} // namespace
