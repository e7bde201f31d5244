// JSON profiles: the document text, the reading rules and the requests a
// profile causes, against the simulated device and a scripted one.
#include "pty_peer.h"
#include "sim_servers.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Sizes requested through counting_allocate, in order; get_profile clears it first, so afterwards
// it holds only the requests of one call.
std::vector<size_t> allocations;

// Records each requested size, then takes the memory from malloc, so whatever tovix_get_profile
// hands back through it must be released with free.
void *counting_allocate(size_t size) {
    allocations.push_back(size);
    return malloc(size);
}

// Runs tovix_get_profile; the text, and allocate's sizes in allocations.
std::string get_profile(int handle, int *result) {
    // Cleared here so the count checked below covers this call alone.
    allocations.clear();
    char *text = nullptr;
    *result = tovix_get_profile(handle, &text, counting_allocate);
    std::string out = text;
    // Exactly one allocation is expected even when the result is an error, since an unknown handle
    // still gets a document.
    EXPECT_EQ(allocations.size(), 1u);
    if (!allocations.empty()) {
        // One byte beyond the text for its terminating NUL: kExample is 251 characters, so 252
        // bytes are requested.
        EXPECT_EQ(allocations[0], out.size() + 1);
    }
    free(text);
    return out;
}

// The exact text tovix_get_profile produces with line A at module 1, channel 3 and line B at
// module 2, channel 5: keys in the order ChannelNumber, ModuleNumber, Reserved, two-space indents,
// 12 newlines.
const char kExample[] = "{\n"
                        "  \"channel_for_line_a\": {\n"
                        "    \"ChannelNumber\": 3,\n"
                        "    \"ModuleNumber\": 1,\n"
                        "    \"Reserved\": [0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n"
                        "  },\n"
                        "  \"channel_for_line_b\": {\n"
                        "    \"ChannelNumber\": 5,\n"
                        "    \"ModuleNumber\": 2,\n"
                        "    \"Reserved\": [0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n"
                        "  }\n"
                        "}\n";

// The same layout with every value zero; handed out for a handle that was never opened.
const char kZeros[] = "{\n"
                      "  \"channel_for_line_a\": {\n"
                      "    \"ChannelNumber\": 0,\n"
                      "    \"ModuleNumber\": 0,\n"
                      "    \"Reserved\": [0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n"
                      "  },\n"
                      "  \"channel_for_line_b\": {\n"
                      "    \"ChannelNumber\": 0,\n"
                      "    \"ModuleNumber\": 0,\n"
                      "    \"Reserved\": [0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n"
                      "  }\n"
                      "}\n";

class SimulatedProfile : public testing::Test {
  protected:
    void SetUp() override {
        handle = tovix_open_device(sim.uri().c_str());
        ASSERT_GE(handle, 0);
    }
    void TearDown() override { EXPECT_EQ(tovix_close_device(&handle), result_ok); }
    // Returns the four-character request codes the simulated device received since the last call
    // and empties its list, so a bare call discards earlier traffic.
    std::vector<std::string> codes() {
        return sim.with_device([](tovix_sim::Device &d) {
            auto c = d.codes;
            d.codes.clear();
            return c;
        });
    }

    tovix_sim::PtyServer sim;
    int handle = -1;
};

TEST_F(SimulatedProfile, DocumentIsExactAndAppliesBackInOrder) {
    // Fields are module, channel, reserved: this is module 1, channel 3, matching line A in
    // kExample.
    channel_for_line_t a = {1, 3, {}};
    channel_for_line_t b = {2, 5, {}};
    ASSERT_EQ(tovix_set_channel_for_line_a(handle, &a), result_ok);
    ASSERT_EQ(tovix_set_channel_for_line_b(handle, &b), result_ok);
    // Drops the two set requests so the later check sees only what the profile causes.
    codes();
    int result;
    std::string text = get_profile(handle, &result);
    EXPECT_EQ(result, result_ok);
    EXPECT_EQ(text, kExample);
    EXPECT_EQ(text.size(), 251u);
    EXPECT_EQ(allocations[0], 252u);

    // Everything is switched off first, so the reread proves set_profile restored the values
    // rather than finding them unchanged.
    ASSERT_EQ(tovix_all_channels_off(handle), result_ok);
    codes();
    EXPECT_EQ(tovix_set_profile(handle, text.c_str()), result_ok);
    // Each line is read before it is set, line A before line B; the read supplies whatever the
    // document leaves out.
    EXPECT_EQ(codes(), (std::vector<std::string>{"gcha", "scha", "gchb", "schb"}));
    EXPECT_EQ(get_profile(handle, &result), kExample);
}

TEST_F(SimulatedProfile, RefusedTextsSendNothingAndLogWhy) {
    // Both texts nest far past the 100-level limit, one with arrays and one with objects.
    const std::string deep_arrays(1 << 20, '[');
    std::string deep_objects;
    for (int i = 0; i < 200000; ++i)
        deep_objects += "{\"a\":";
    const std::string valid = kExample;
    const struct {
        std::string text;
        const char *logged;
    } cases[] = {
        {"", "profile: syntax error at line 1, offset 0"},
        {"   ", "profile: syntax error at line 1, offset 3"},
        {"[1, 2]", "profile: the document is not a JSON object"},
        {"\"text\"", "profile: the document is not a JSON object"},
        {"42", "profile: the document is not a JSON object"},
        {"nonsense", "profile: syntax error at line 1, offset 1"},
        // breaks off after a complete member
        {"{\"channel_for_line_a\": {\"ModuleNumber\": 1, \"ChannelNumber\": 1, \"Reserved\": "
         "[0,0,0,0,0,0,0,0,0,0,0,0,0,0]}, \"channel_for_line_b\": {\"ModuleNumber\": ",
         "profile: syntax error at line 1"},
        {"{\"channel_for_line_a\": {\"ModuleNumber\": 1}, oops}",
         "profile: syntax error at line 1, offset 44"},
        {"{\"channel_for_line_a\": {\"ModuleNumber\": 1}, \"other\": 1e999}", "profile: number out of range"},
        {"{\"x\": -1e400}", "profile: number out of range"},
        {"{\"x\": 1+2}", "profile: syntax error at line 1"},
        {deep_arrays, "profile: nested deeper than 100 levels"},
        {deep_objects, "profile: nested deeper than 100 levels"},
        // anything but white space after the document
        {valid + "x", "profile: text after the document at line 13, offset 251"},
        {valid + "\n \t{}", "profile: text after the document at line 14, offset 254"},
        {"{} {}", "profile: text after the document at line 1, offset 3"},
        {"{}]", "profile: text after the document at line 1, offset 2"},
        {"{}\n\n,", "profile: text after the document at line 3, offset 4"},
    };
    codes();
    for (const auto &c : cases) {
        // The deep cases are megabytes long, so failure messages show only their first 80
        // characters.
        const std::string shown = c.text.substr(0, 80);
        LogCapture capture;
        EXPECT_EQ(tovix_set_profile(handle, c.text.c_str()), result_error) << shown;
        EXPECT_TRUE(capture.contains(c.logged)) << shown;
        // The whole text is checked before any request goes out: even the document broken off
        // after a complete line A member sends nothing.
        EXPECT_TRUE(codes().empty()) << shown;
    }
    // White space after the document is fine.
    EXPECT_EQ(tovix_set_profile(handle, (valid + " \n\t\r\n").c_str()), result_ok);
}

TEST_F(SimulatedProfile, NullPointersAreRefusedBeforeAnythingIsSent) {
    codes();
    LogCapture capture;
    EXPECT_EQ(tovix_set_profile(handle, nullptr), result_error);
    EXPECT_TRUE(capture.contains_ending(L"tovix_set_profile: no profile given"));
    allocations.clear();
    EXPECT_EQ(tovix_get_profile(handle, nullptr, counting_allocate), result_error);
    EXPECT_TRUE(capture.contains_ending(L"tovix_get_profile: no place for the profile given"));
    // A non-null marker, so the test can see the pointer is left alone when no allocate function
    // is given.
    char *profile = reinterpret_cast<char *>(1);
    EXPECT_EQ(tovix_get_profile(handle, &profile, nullptr), result_error);
    EXPECT_TRUE(capture.contains_ending(L"tovix_get_profile: no allocate given"));
    EXPECT_EQ(profile, reinterpret_cast<char *>(1));
    // None of the three refusals reaches the allocator.
    EXPECT_TRUE(allocations.empty());
    EXPECT_TRUE(codes().empty());
}

// A member is applied only when its value is an object; a number or an array in its place is
// skipped, and the call still succeeds.
TEST_F(SimulatedProfile, ObjectWithoutLineObjectsSendsNothing) {
    codes();
    for (const char *text :
         {"{}", "{\"channel_for_line_a\": 5}", "{\"channel_for_line_b\": [1], \"x\": {}}"}) {
        EXPECT_EQ(tovix_set_profile(handle, text), result_ok) << text;
        EXPECT_TRUE(codes().empty()) << text;
    }
}

TEST(Profile, UnknownHandleStillHandsOutADocument) {
    // Neither -1 nor a large handle that was never opened refers to a device.
    for (int handle : {-1, 0x7ffffff0}) {
        int result;
        EXPECT_EQ(get_profile(handle, &result), kZeros);
        EXPECT_EQ(result, result_error);
        EXPECT_EQ(tovix_set_profile(handle, kExample), result_error);
    }
}

// When allocate returns null the call fails and the caller's pointer is set to nullptr, unlike the
// refusals above that leave it untouched.
TEST(Profile, FailingAllocatorGetsNoDocument) {
    char *profile = reinterpret_cast<char *>(1);
    EXPECT_EQ(tovix_get_profile(-1, &profile, [](size_t) -> void * { return nullptr; }), result_error);
    EXPECT_EQ(profile, nullptr);
}

// A scripted device shows the exact bytes of each set.
class ScriptedProfile : public testing::Test {
  protected:
    void SetUp() override {
        handle = tovix_open_device(peer.uri().c_str());
        ASSERT_GE(handle, 0);
    }
    void TearDown() override { EXPECT_EQ(tovix_close_device(&handle), result_ok); }
    // The device answers a read of line code with record (or "errv" when it
    // is empty); returns the payload of the set that follows.
    std::string serve_line(char line, const std::string &record) {
        // For line 'a' these are "gcha" and "scha".
        const std::string get = std::string("gch") + line;
        const std::string set = std::string("sch") + line;
        EXPECT_EQ(peer.read(4), get);
        // "errv" makes the library's read of the line fail; otherwise the record is wrapped as a
        // reply to the read.
        peer.send(record.empty() ? "errv" : frame(get, record));
        // A set request is 22 bytes; bytes 4 to 19 are the 16-byte payload returned below, and a
        // short read returns "" so the comparison fails.
        std::string request = peer.read(22);
        EXPECT_EQ(request.substr(0, 4), set);
        peer.send(set);
        return request.size() == 22 ? request.substr(4, 16) : "";
    }

    PtyPeer peer;
    int handle = -1;
};

// The device's current record: module 1, channel 2, reserved bytes 11 to 24, matching line B in
// FailedReadShowsZeros.
const std::string kCurrent = bytes({1, 2, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
const std::string kCurrentReserved = kCurrent.substr(2);

// Each field falls back on its own to the value read from the device: a bad Reserved keeps
// kCurrentReserved, a string module and boolean channel keep 1 and 2 but take the document's zero
// reserved bytes, and any fallback makes the result an error.
TEST_F(ScriptedProfile, ReadingRules) {
    const struct {
        const char *name;
        std::string line_a; // the line A member's value
        std::string sent;   // payload of the set
        int result;
    } cases[] = {
        {"low 8 bits",
         R"({"ModuleNumber": 300, "ChannelNumber": -1, "Reserved": [0,1,2,3,4,5,6,7,8,9,10,11,12,13]})",
         bytes({44, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), result_ok},
        {"integers and doubles",
         R"({"ModuleNumber": 2.9, "ChannelNumber": -1.5, "Reserved": [9223372036854775807, 18446744073709551615,
             18446744073709551616, -9223372036854775808, -9223372036854775809, 1e2, 1e300, 256.7, 257, -257,
             1E1, 0.5e1, -0, 1e-300]})",
         bytes({2, 255, 255, 255, 0, 0, 0, 100, 0, 0, 1, 255, 10, 5, 0, 0}), result_ok},
        {"no Reserved", R"({"ModuleNumber": 4, "ChannelNumber": 5})", bytes({4, 5}) + kCurrentReserved,
         result_error},
        {"13 reserved", R"({"ModuleNumber": 4, "ChannelNumber": 5, "Reserved": [0,0,0,0,0,0,0,0,0,0,0,0,0]})",
         bytes({4, 5}) + kCurrentReserved, result_error},
        {"15 reserved",
         R"({"ModuleNumber": 4, "ChannelNumber": 5, "Reserved": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
         bytes({4, 5}) + kCurrentReserved, result_error},
        {"reserved string",
         R"({"ModuleNumber": 4, "ChannelNumber": 5, "Reserved": [0,0,0,0,0,0,"0",0,0,0,0,0,0,0]})",
         bytes({4, 5}) + kCurrentReserved, result_error},
        {"string module",
         R"({"ModuleNumber": "4", "ChannelNumber": true, "Reserved": [0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
         bytes({1, 2}) + std::string(14, '\0'), result_error},
        {"extra members",
         R"({"x": {"y": [null]}, "ChannelNumber": 6, "ModuleNumber": 7, "Reserved": [1,1,1,1,1,1,1,1,1,1,1,1,1,1]})",
         bytes({7, 6}) + std::string(14, '\1'), result_ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No line B member, so only line A is read and set.
        const std::string text = "{\"channel_for_line_a\": " + c.line_a + ", \"unrelated\": [1, {\"a\": 2}]}";
        LogCapture capture;
        // tovix_set_profile waits for the device's replies, so it runs on another thread while
        // serve_line plays the device here.
        auto result = std::async(std::launch::async, [&] { return tovix_set_profile(handle, text.c_str()); });
        EXPECT_EQ(serve_line('a', kCurrent), c.sent);
        EXPECT_EQ(result.get(), c.result);
        // Every member that was not taken is named.
        EXPECT_EQ(capture.contains("profile: channel_for_line_a."), c.result != result_ok);
        // Nothing more is sent after line A's set.
        EXPECT_EQ(peer.drain(20), "");
    }
}

// A failed line A does not stop line B: line A still gets a set, and the overall result is an
// error.
TEST_F(ScriptedProfile, LineBIsAppliedAfterAFailedLineA) {
    const std::string text =
        R"({"channel_for_line_b": {"ModuleNumber": 9, "ChannelNumber": 8, "Reserved": [1,2,3,4,5,6,7,8,9,10,11,12,13,14]},
                                 "channel_for_line_a": {"ModuleNumber": 3}})";
    auto result = std::async(std::launch::async, [&] { return tovix_set_profile(handle, text.c_str()); });
    // Line A's read fails: what the document lacks goes out as zeros.
    EXPECT_EQ(serve_line('a', ""), bytes({3}) + std::string(15, '\0'));
    EXPECT_EQ(serve_line('b', kCurrent), bytes({9, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(result.get(), result_error);
}

TEST_F(ScriptedProfile, FailedReadShowsZeros) {
    int result = result_ok;
    // get_profile runs on another thread because the scripted peer must answer each read below.
    auto text = std::async(std::launch::async, [&] { return get_profile(handle, &result); });
    EXPECT_EQ(peer.read(4), "gcha");
    peer.send("errv");
    EXPECT_EQ(peer.read(4), "gchb");
    peer.send(frame("gchb", kCurrent));
    std::string document = text.get();
    EXPECT_EQ(result, result_error);
    // Line A's failed read shows as zeros while line B shows the record the device sent.
    EXPECT_EQ(document, "{\n"
                        "  \"channel_for_line_a\": {\n"
                        "    \"ChannelNumber\": 0,\n"
                        "    \"ModuleNumber\": 0,\n"
                        "    \"Reserved\": [0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n"
                        "  },\n"
                        "  \"channel_for_line_b\": {\n"
                        "    \"ChannelNumber\": 2,\n"
                        "    \"ModuleNumber\": 1,\n"
                        "    \"Reserved\": [11,12,13,14,15,16,17,18,19,20,21,22,23,24]\n"
                        "  }\n"
                        "}\n");
}

} // namespace
