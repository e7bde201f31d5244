// The ten device commands through the exports: codes, payload sizes and
// record layouts, against a scripted device on a pseudo-terminal.
#include "pty_peer.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>

namespace {

// Each test gets a fresh handle on the scripted peer in SetUp and must close it cleanly, since a
// failed close in TearDown fails the test.
class DeviceCommands : public testing::Test {
  protected:
    void SetUp() override {
        // ASSERT in SetUp stops the test before its body when the open fails, so no body runs with
        // handle -1.
        handle = tovix_open_device(peer.uri().c_str());
        ASSERT_GE(handle, 0);
    }
    void TearDown() override { EXPECT_EQ(tovix_close_device(&handle), result_ok); }
    // Runs call on another thread; the device takes the request (expected
    // bytes on the line) and answers.
    int exchange(const std::function<int()> &call, const std::string &on_line, const std::string &answer) {
        // The library call must run on its own thread with std::launch::async: it blocks until the
        // answer arrives, and this thread is the one that reads the request and sends that answer.
        auto result = std::async(std::launch::async, call);
        // Reads exactly as many bytes as the expected request; on a mismatch the answer is still
        // sent, so the blocked call can return.
        EXPECT_EQ(peer.read(on_line.size()), on_line);
        peer.send(answer);
        // Waits for the library call to finish once it has the answer.
        int r = result.get();
        // Nothing may follow the request on the line, so each command writes one request and no
        // more.
        EXPECT_EQ(peer.drain(20), "");
        return r;
    }

    PtyPeer peer;
    int handle = -1;
};

TEST_F(DeviceCommands, PlainCommandsAndSettersSendTheirFrame) {
    channel_for_line_t channel;
    channel.ModuleNumber = 0x42;
    channel.ChannelNumber = 0x99;
    // Reserved gets the distinct bytes 0xa0 to 0xad so that any reordered or dropped byte in the
    // 16-byte record shows up in the payload.
    for (int i = 0; i < 14; ++i)
        channel.Reserved[i] = static_cast<uint8_t>(0xa0 + i);
    // Module, channel, then the 14 reserved bytes in order: 16 bytes in all.
    const std::string line_payload = bytes(
        {0x42, 0x99, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad});
    const struct {
        const char *code;
        std::function<int()> call;
        std::string payload;
    } cases[] = {
        {"save", [&] { return tovix_save_settings(handle); }, ""},
        {"read", [&] { return tovix_read_settings(handle); }, ""},
        {"rest", [&] { return tovix_reset(handle); }, ""},
        {"aoff", [&] { return tovix_all_channels_off(handle); }, ""},
        {"scha", [&] { return tovix_set_channel_for_line_a(handle, &channel); }, line_payload},
        {"schb", [&] { return tovix_set_channel_for_line_b(handle, &channel); }, line_payload},
    };
    // The scripted answer is the four-letter code alone; the request expected on the line is the
    // code framed with its payload, empty for the four plain commands.
    for (const auto &c : cases)
        EXPECT_EQ(exchange(c.call, frame(c.code, c.payload), c.code), result_ok) << c.code;
}

TEST_F(DeviceCommands, IdentityFieldsAreLittleEndianAndTextsUnterminated) {
    std::string payload = "ABCDEFGHIJKLMNOP";                       // Text1: all 16 bytes used
    payload += std::string("short\0\xff", 7) + std::string(9, 'x'); // Text2: bytes kept as sent
    payload += std::string(16, '\0');                               // Text3
    // In each group, A and B are single bytes and C is 16 bits little-endian, so 0x34, 0x12 must
    // read as 0x1234.
    payload += bytes({0x11, 0x22, 0x34, 0x12, 0x33, 0x44, 0x78, 0x56, 0x55, 0x66, 0xcd, 0xab});
    payload += bytes({0x78, 0x56, 0x34, 0x12});    // Value32
    payload += bytes({1, 2, 3, 4, 5, 6, 7, 0xff}); // Tail
    // 3 texts of 16, 12 group bytes, 4 for Value32 and 8 for Tail give 48 + 12 + 4 + 8 = 72.
    ASSERT_EQ(payload.size(), 72u);
    identity_information_t info;
    // Filling with 0xee makes any field the library leaves unwritten show up as a mismatch.
    memset(&info, 0xee, sizeof info);
    // The getter's request on the line is the bare code, while the answer carries the 72-byte
    // payload in a frame.
    EXPECT_EQ(exchange([&] { return tovix_get_identity_information(handle, &info); }, "ginf",
                       frame("ginf", payload)),
              result_ok);
    EXPECT_EQ(std::string(info.Text1, 16), "ABCDEFGHIJKLMNOP");
    // Text2 must come back byte for byte, so the copy may not stop at the NUL or drop the 0xff.
    EXPECT_EQ(std::string(info.Text2, 16), payload.substr(16, 16));
    EXPECT_EQ(std::string(info.Text3, 16), std::string(16, '\0'));
    EXPECT_EQ(info.Group1A, 0x11);
    EXPECT_EQ(info.Group1B, 0x22);
    EXPECT_EQ(info.Group1C, 0x1234);
    EXPECT_EQ(info.Group2A, 0x33);
    EXPECT_EQ(info.Group2B, 0x44);
    EXPECT_EQ(info.Group2C, 0x5678);
    EXPECT_EQ(info.Group3A, 0x55);
    EXPECT_EQ(info.Group3B, 0x66);
    EXPECT_EQ(info.Group3C, 0xabcd);
    EXPECT_EQ(info.Value32, 0x12345678u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.Tail), 8), bytes({1, 2, 3, 4, 5, 6, 7, 0xff}));
}

TEST_F(DeviceCommands, ChainAndChannelRecords) {
    // One head byte of 3, then the 32 bytes 1 to 32: 33 bytes, the first 16 after the head for
    // BlockA and the next 16 for BlockB.
    std::string chain_payload(1, 3);
    for (int i = 0; i < 32; ++i)
        chain_payload.push_back(static_cast<char>(i + 1));
    chain_structure_t chain;
    EXPECT_EQ(exchange([&] { return tovix_get_chain_structure(handle, &chain); }, "gchs",
                       frame("gchs", chain_payload)),
              result_ok);
    EXPECT_EQ(chain.Head, 3);
    for (int i = 0; i < 16; ++i) {
        // BlockA[i] is i + 1 and BlockB[i] is i + 17; BlockB[0] is 17, the seventeenth byte after
        // the head.
        EXPECT_EQ(chain.BlockA[i], i + 1);
        EXPECT_EQ(chain.BlockB[i], i + 17);
    }

    const std::string line = bytes({3, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Every byte differs from the 0xee fill and the last is 0xfe, so the raw comparison of b below
    // checks the whole record.
    const std::string other = bytes({9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xfe});
    channel_for_line_t a, b;
    memset(&a, 0xee, sizeof a);
    memset(&b, 0xee, sizeof b);
    EXPECT_EQ(exchange([&] { return tovix_get_channel_for_line_a(handle, &a); }, "gcha", frame("gcha", line)),
              result_ok);
    EXPECT_EQ(
        exchange([&] { return tovix_get_channel_for_line_b(handle, &b); }, "gchb", frame("gchb", other)),
        result_ok);
    EXPECT_EQ(a.ModuleNumber, 3);
    EXPECT_EQ(a.ChannelNumber, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a.Reserved), 14), std::string(14, '\0'));
    // Comparing b's raw memory holds only while channel_for_line_t is exactly these 16 bytes with
    // no padding.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b), 16), other);
}

TEST_F(DeviceCommands, FailedGettersLeaveTheirRecordUntouched) {
    identity_information_t info;
    chain_structure_t chain;
    channel_for_line_t a, b;
    const struct {
        const char *code;
        void *record;
        size_t size;
        std::function<int()> call;
    } cases[] = {
        {"ginf", &info, sizeof info, [&] { return tovix_get_identity_information(handle, &info); }},
        {"gchs", &chain, sizeof chain, [&] { return tovix_get_chain_structure(handle, &chain); }},
        {"gcha", &a, sizeof a, [&] { return tovix_get_channel_for_line_a(handle, &a); }},
        {"gchb", &b, sizeof b, [&] { return tovix_get_channel_for_line_b(handle, &b); }},
    };
    for (const auto &c : cases) {
        // Refilled with 0xab before each case; the comparison after the call shows that a getter
        // answered with errv wrote nothing.
        memset(c.record, 0xab, c.size);
        // The device answers errv instead of a framed record, which must come back as
        // result_value_error.
        EXPECT_EQ(exchange(c.call, c.code, "errv"), result_value_error) << c.code;
        EXPECT_EQ(std::string(static_cast<char *>(c.record), c.size), std::string(c.size, '\xab')) << c.code;
    }
}

TEST_F(DeviceCommands, NullRecordsAreRefusedBeforeAnythingIsSent) {
    const struct {
        const char *code;
        std::function<int()> call;
    } cases[] = {
        {"ginf", [&] { return tovix_get_identity_information(handle, nullptr); }},
        {"gchs", [&] { return tovix_get_chain_structure(handle, nullptr); }},
        {"gcha", [&] { return tovix_get_channel_for_line_a(handle, nullptr); }},
        {"gchb", [&] { return tovix_get_channel_for_line_b(handle, nullptr); }},
        {"scha", [&] { return tovix_set_channel_for_line_a(handle, nullptr); }},
        {"schb", [&] { return tovix_set_channel_for_line_b(handle, nullptr); }},
    };
    for (const auto &c : cases) {
        // A fresh capture for each case, so contains sees only this case's log lines.
        LogCapture capture;
        // Called directly rather than through exchange, which would block reading a request that
        // must never come.
        EXPECT_EQ(c.call(), result_error) << c.code;
        EXPECT_TRUE(capture.contains(std::string(c.code) + ": no record given")) << c.code;
        // An empty drain shows that no byte reached the line for a refused call.
        EXPECT_EQ(peer.drain(20), "") << c.code;
    }
}

} // namespace
