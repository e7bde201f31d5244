// The request protocol on the line, against a scripted device on a pseudo-terminal.
#include "lirp/lirp.h"
#include "lirp/protocol.h"
#include "pty_peer.h"
#include "support/log_capture.h"
#include "tovix.h"

#include <chrono>
#include <cwchar>
#include <future>
#include <gtest/gtest.h>

namespace {

// Each test gets a device on a fresh pseudo-terminal. TearDown destroys it only if it was created,
// and the destroy itself must succeed.
class SerialProtocol : public testing::Test {
  protected:
    void SetUp() override {
        device = lirp_device_create(peer.uri().c_str());
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        if (device != nullptr) {
            EXPECT_EQ(lirp_device_destroy(&device), result_ok);
        }
    }
    // Runs one request on another thread while the test plays the device.
    std::future<int> request(const char *code, const std::string &payload, uint8_t *response,
                             uint8_t response_len) {
        // [=] copies the code pointer, the payload string and the response pointer, and captures
        // this for device. The caller's response buffer must outlive the future; every test calls
        // get() before its buffer goes out of scope. The request blocks until answered, so it runs
        // on its own thread while the test thread plays the device.
        return std::async(std::launch::async, [=] {
            return lirp_device_send_request(device, code, reinterpret_cast<const uint8_t *>(payload.data()),
                                            static_cast<uint8_t>(payload.size()), response, response_len);
        });
    }

    PtyPeer peer;
    lirp_device_t *device = nullptr;
};

TEST(Crc16Modbus, CheckValues) {
    const std::string digits = "123456789";
    // 0x4B37 is the published Modbus check value for "123456789". Empty input returns the initial
    // value 0xFFFF.
    EXPECT_EQ(lirp_crc16_modbus(reinterpret_cast<const uint8_t *>(digits.data()), digits.size()), 0x4B37);
    const uint8_t two[] = {0x01, 0x02};
    EXPECT_EQ(lirp_crc16_modbus(two, 2), 0xE181);
    EXPECT_EQ(lirp_crc16_modbus(nullptr, 0), 0xFFFF);
}

TEST_F(SerialProtocol, LineCarriesExactlyTheRequestFrame) {
    std::string line16;
    // The payload is the 16 bytes 0xf0 to 0xff.
    for (int i = 0; i < 16; ++i)
        line16.push_back(static_cast<char>(0xf0 + i));
    const struct {
        const char *code;
        std::string payload;
        std::string on_line;
    } cases[] = {
        {"gcha", "", "gcha"},
        {"test", bytes({0x01, 0x02}), "test" + bytes({0x01, 0x02, 0x81, 0xE1})},
        {"scha", line16, frame("scha", line16)},
    };
    // The line must carry the code, then the payload and its CRC low byte first, when there is a
    // payload. The "test" case shows 0xE181, from the check above, sent as 81 E1; "gcha" has no
    // payload and sends no CRC.
    for (const auto &c : cases) {
        auto result = request(c.code, c.payload, nullptr, 0);
        EXPECT_EQ(peer.read(c.on_line.size()), c.on_line) << c.code;
        peer.send(c.code); // an answer without payload ends the exchange at its code
        EXPECT_EQ(result.get(), result_ok) << c.code;
        // An empty drain shows the library sent nothing after the exchange, such as
        // resynchronisation zeros.
        EXPECT_EQ(peer.drain(), "") << c.code;
    }
}

TEST_F(SerialProtocol, AnswersAreDispatchedByTheirCode) {
    // The payload is 16 bytes, the same as the response buffer.
    const std::string payload = bytes({3, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    const std::string good = frame("gcha", payload);
    wchar_t mismatch[80];
    // The frame is 4 code bytes, 16 payload bytes and then the CRC at offsets 20 (low byte) and 21
    // (high byte). The expected CRC is printed high byte first; the received bytes 12 34, read low
    // byte first, give 3412.
    swprintf(mismatch, 80, L"response CRC mismatch: expected %02x%02x, received 3412", good[21] & 0xff,
             good[20] & 0xff);
    const struct {
        const char *name;
        std::string answer;
        bool bytewise;
        int result;
        bool resyncs;
        const wchar_t *logged; // a line ending so, or null
    } cases[] = {
        {"plain", frame("gcha", payload), false, result_ok, false, nullptr},
        {"zero lead-in", std::string(5, '\0') + frame("gcha", payload), false, result_ok, false, nullptr},
        {"split into single bytes", std::string(3, '\0') + frame("gcha", payload), true, result_ok, false,
         nullptr},
        {"wrong CRC", "gcha" + payload + bytes({0x12, 0x34}), false, result_error, false, mismatch},
        {"errv", "errv" + payload, false, result_value_error, false, L"Response 'errv' received"},
        {"errd", "errd", false, result_error, true, L"Response 'errd' received"},
        {"unknown code", "what", false, result_error, true, nullptr},
        {"another command's code", frame("gchb", payload), false, result_error, true, nullptr},
    };
    // The cases differ as follows. Zero bytes before the code are skipped. errv gives a value
    // error without resynchronising. errd, an unknown code, or a valid frame for another command
    // each end in a resynchronisation, which the peer answers.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        // Zeroed so that a buffer the library did not touch can be recognised.
        uint8_t response[16] = {};
        auto result = request("gcha", "", response, sizeof response);
        ASSERT_EQ(peer.read(4), "gcha");
        c.bytewise ? peer.send_bytewise(c.answer) : peer.send(c.answer);
        // In resyncing cases the library sends 64 zeros and waits for one zero back.
        if (c.resyncs) {
            EXPECT_TRUE(peer.answer_zerosync());
        }
        EXPECT_EQ(result.get(), c.result);
        // The caller's buffer changes only with a good answer.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(response), 16),
                  c.result == result_ok ? payload : std::string(16, '\0'));
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.contains_ending(c.logged));
        }
        if (c.resyncs) {
            EXPECT_TRUE(capture.contains_ending(L"zerosync: got a zero, done"));
        }
        // An empty drain shows that one answered resynchronisation was enough and nothing else
        // followed.
        EXPECT_EQ(peer.drain(), "") << "nothing more on the line, no resynchronisation";
    }
}

TEST_F(SerialProtocol, ErrvIsNotFollowedByAPayloadRead) {
    // The bytes after "errv" are flushed, not taken as the next answer.
    uint8_t response[16];
    auto first = request("gcha", "", response, sizeof response);
    ASSERT_EQ(peer.read(4), "gcha");
    // The 18 bytes match a 16-byte payload plus 2 CRC bytes. If they stayed queued, the next
    // request would read them instead of its own answer.
    peer.send("errv" + std::string(18, 'x'));
    EXPECT_EQ(first.get(), result_value_error);
    auto second = request("save", "", nullptr, 0);
    ASSERT_EQ(peer.read(4), "save");
    peer.send("save");
    // The save succeeds only if the leftover bytes were discarded.
    EXPECT_EQ(second.get(), result_ok);
}

TEST_F(SerialProtocol, ZerosyncAgainstASilentDeviceGivesUpAfterFourAttempts) {
    LogCapture capture;
    auto result = request("gcha", "", nullptr, 0);
    ASSERT_EQ(peer.read(4), "gcha");
    // After errd the peer stays silent, so every resynchronisation attempt goes unanswered.
    peer.send("errd");
    EXPECT_EQ(result.get(), result_error);
    const std::wstring failed_read = L"zerosync: command_port_receive can't get uint8_ts";
    int failed_reads = 0;
    // Counts lines that end in the failed-read message and are strictly longer than it, so a line
    // holding only that message is not counted.
    for (const auto &line : capture.lines())
        if (line.text.size() > failed_read.size() &&
            line.text.compare(line.text.size() - failed_read.size(), failed_read.size(), failed_read) == 0)
            ++failed_reads;
    EXPECT_EQ(failed_reads, 4);
    EXPECT_TRUE(capture.contains_ending(L"zerosync: synchronization attempts failed, device is lost"));
    // 4 attempts × 64 zeros = 256 zero bytes on the line, one batch per attempt.
    EXPECT_EQ(peer.drain(), std::string(4 * 64, '\0'));
}

TEST_F(SerialProtocol, HangUpIsNoDevice) {
    peer.hang_up();
    uint8_t response[16];
    EXPECT_EQ(lirp_device_send_request(device, "gcha", nullptr, 0, response, sizeof response),
              result_nodevice);
}

TEST_F(SerialProtocol, HangUpWhileWaitingForTheAnswerIsNoDevice) {
    uint8_t response[16];
    auto result = request("gcha", "", response, sizeof response);
    ASSERT_EQ(peer.read(4), "gcha");
    peer.hang_up();
    // The test fails if the hang-up is not noticed within 3 s.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(result.get(), result_nodevice);
}

TEST_F(SerialProtocol, SecondOpenOfTheSamePortFails) {
    LogCapture capture;
    // The port is locked by the fixture's device, so a second create fails, and the rest exchange
    // shows the first device still works.
    EXPECT_EQ(lirp_device_create(peer.uri().c_str()), nullptr);
    EXPECT_TRUE(capture.contains_ending(L"failed to create serial device"));
    auto result = request("rest", "", nullptr, 0);
    ASSERT_EQ(peer.read(4), "rest");
    peer.send("rest");
    EXPECT_EQ(result.get(), result_ok);
}

} // namespace
