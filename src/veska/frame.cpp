// Frames on the wire.
//
// First version: a frame is the 8-byte header (payload length,
// little-endian, and type) encrypted with its GCM tag, then the payload
// encrypted with its tag. The header is encrypted under the direction's IV,
// the payload under the header's tag, and the payload's tag becomes the next
// IV. Second version: see link_v2.h.
#include "connection.h"
#include "log_helper.h"
#include "node_state.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace veska {

namespace {

using Gcm = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;

constexpr size_t header_size = 8;
constexpr size_t tag_size = 16;
constexpr size_t iv_size = 16;
constexpr size_t sealed_header_size = header_size + tag_size;
static_assert(sealed_header_size == partial_frame::sealed_header_size, "one header size");
// The most parts one gathered write of the socket takes.
constexpr size_t max_send_parts = 8;
// A payload's buffer grows by at most this much ahead of the bytes that
// have arrived, so an announced length costs no memory before its bytes come.
constexpr size_t receive_piece = 64 * 1024;

[[noreturn]] void rethrow_reported(const char *what, const CryptoPP::Exception &e) {
    log_error(what + std::string(e.what()));
    throw CryptoPP::Exception(e.GetErrorType(), e.GetWhat());
}

// One direction's cipher object. Keying builds the AES schedule and the
// GHASH table, which costs more than sealing a small frame, so it is done
// once per key; each frame part then only sets its IV.
template <typename Cipher> class keyed_cipher {
  public:
    Cipher &with_key(const CryptoPP::SecByteBlock &key, const uint8_t *iv) {
        if (!keyed || !CryptoPP::VerifyBufsEqual(current_key.data(), key.data(), key_size)) {
            cipher.SetKeyWithIV(key.data(), key_size, iv, iv_size);
            memcpy(current_key.data(), key.data(), key_size);
            keyed = true;
        }
        return cipher;
    }

  private:
    static constexpr size_t key_size = 16;
    Cipher cipher;
    CryptoPP::FixedSizeSecBlock<uint8_t, key_size> current_key; // wiped when freed
    bool keyed = false;
};

} // namespace

// A packet sealed for the wire as the frames of the link's version, its
// payload sealed in place in the caller's data: the parts to write, in order.
struct sealed_packet {
    uint8_t sealed_header[sealed_header_size];
    uint8_t payload_tag[tag_size];
    std::vector<link_v2_sealed_frame> v2_frames;
    std::vector<send_part> parts;
    size_t size = 0;
};

struct frame_ciphers {
    keyed_cipher<Gcm::Encryption> send; // guarded by send_mutex
    keyed_cipher<Gcm::Decryption> recv; // guarded by recv_mutex
};

frame_ciphers *new_frame_ciphers() { return new frame_ciphers; }

void delete_frame_ciphers(frame_ciphers *ciphers) { delete ciphers; }

void Connection::seal_frame(link_pkt type, std::vector<uint8_t> &data, uint8_t *sealed_header,
                            uint8_t *payload_tag) {
    // The receiver refuses longer payloads; refuse them before the IV moves.
    if (data.size() > max_payload) throw std::runtime_error("packet too large");
    const size_t length = data.size();
    uint8_t header[header_size] = {}; // bytes 5 to 7 stay zero
    for (size_t i = 0; i < 4; ++i)
        header[i] = static_cast<uint8_t>(length >> (8 * i));
    header[4] = static_cast<uint8_t>(type);
    try {
        Gcm::Encryption &cipher = link->ciphers->send.with_key(link->send_key, link->send_iv.data());
        cipher.EncryptAndAuthenticate(sealed_header, sealed_header + header_size, tag_size,
                                      link->send_iv.data(), iv_size, nullptr, 0, header, header_size);
        memcpy(link->send_iv.data(), sealed_header + header_size, iv_size);
        // In place: data is the caller's own copy.
        cipher.EncryptAndAuthenticate(data.data(), payload_tag, tag_size, link->send_iv.data(), iv_size,
                                      nullptr, 0, data.data(), length);
        memcpy(link->send_iv.data(), payload_tag, iv_size);
    } catch (const CryptoPP::Exception &e) {
        rethrow_reported("Caught exception (encryption): ", e);
    }
}

void Connection::seal_packet(link_pkt type, std::vector<uint8_t> &data, sealed_packet &sealed) {
    if (link->v2 == nullptr) {
        seal_frame(type, data, sealed.sealed_header, sealed.payload_tag);
        sealed.parts = {{sealed.sealed_header, sealed_header_size},
                        {data.data(), data.size()},
                        {sealed.payload_tag, tag_size}};
    } else {
        sealed.v2_frames = seal_link_v2_in_place(link->v2->send, type, data.data(), data.size());
        for (const link_v2_sealed_frame &f : sealed.v2_frames) {
            sealed.parts.push_back({f.head, sizeof f.head});
            sealed.parts.push_back({f.piece, f.piece_size});
            sealed.parts.push_back({f.tag, sizeof f.tag});
        }
    }
    for (const send_part &part : sealed.parts)
        sealed.size += part.size;
}

void Connection::shut_down_after_send_failure(const CryptoPP::Exception &e) {
    std::ostringstream line;
    line << "Caught exception (net): " << e.what() << " Thread Id: " << std::this_thread::get_id();
    log_error(line.str());
    // Part of a frame may be on the wire and send_iv has moved on: the link
    // can carry nothing more. Shutting it down ends its receiver, which
    // reports the end.
    try {
        link->sock->shut_down(SHUT_RDWR);
    } catch (const CryptoPP::Exception &) {
    }
    throw CryptoPP::Exception(e.GetErrorType(), e.GetWhat());
}

void Connection::send_packet(link_pkt type, std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> lock(link->send_mutex);
    sealed_packet sealed;
    seal_packet(type, data, sealed);
    std::vector<send_part> parts{{link->queued.bytes.data() + link->queued.sent, link->queued.size()}};
    parts.insert(parts.end(), sealed.parts.begin(), sealed.parts.end());
    try {
        // What waits in the queue and the packet's frames, gathered without
        // copying the payload: one write for a packet of one frame.
        for (size_t at = 0; at < parts.size(); at += max_send_parts)
            link->sock->send_all(parts.data() + at, std::min(max_send_parts, parts.size() - at),
                                 send_timeout_ms);
        link->queued.bytes.clear();
        link->queued.sent = 0;
    } catch (const CryptoPP::Exception &e) {
        shut_down_after_send_failure(e);
    }
    log_debug("to send (w/headers): ", sealed.size, "; sent = ", sealed.size);
}

bool Connection::queue_packet(link_pkt type, std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> lock(link->send_mutex);
    const size_t waiting = link->queued.size();
    sealed_packet sealed;
    seal_packet(type, data, sealed);
    std::vector<uint8_t> &bytes = link->queued.bytes;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(link->queued.sent));
    link->queued.sent = 0;
    for (const send_part &part : sealed.parts) {
        const uint8_t *from = static_cast<const uint8_t *>(part.data);
        bytes.insert(bytes.end(), from, from + part.size);
    }
    if (waiting > 0 && link->queued.size() > send_queue_limit) {
        try {
            link->sock->shut_down(SHUT_RDWR);
        } catch (const CryptoPP::Exception &) {
        }
        throw std::runtime_error("peer reads too slowly: " + std::to_string(link->queued.size()) +
                                 " bytes wait to be sent");
    }
    return write_queue_now(false);
}

bool Connection::flush_queue() {
    std::lock_guard<std::mutex> lock(link->send_mutex);
    return write_queue_now(true);
}

bool Connection::write_queue_now(bool tell_always) {
    send_queue &queue = link->queued;
    try {
        size_t n;
        while (queue.size() > 0 &&
               link->sock->send_available(queue.bytes.data() + queue.sent, queue.size(), n))
            queue.sent += n;
    } catch (const CryptoPP::Exception &e) {
        shut_down_after_send_failure(e);
    }
    const bool left = queue.size() > 0;
    if (!left) {
        queue.bytes.clear();
        queue.sent = 0;
    }
    if (link->node != nullptr && (tell_always || left != queue.room_wanted))
        link->node->state->loop.wait_for_room(link->sock->fd(), left);
    queue.room_wanted = left;
    return left;
}

size_t Connection::receive_some(uint8_t *data, size_t size) {
    if (exchange_deadline == exchange_clock::time_point()) return link->sock->receive(data, size, 0);
    link->sock->set_receive_timeout(exchange_time_left());
    try {
        return link->sock->receive(data, size, 0);
    } catch (const CryptoPP::Exception &) {
        exchange_time_left(); // says why when the deadline has passed
        throw;
    }
}

bool Connection::fill(uint8_t *data, size_t &got, size_t need, size_t *budget) {
    receive_buffer &ahead = link->received;
    while (got < need) {
        if (ahead.start < ahead.end) {
            const size_t n = std::min(need - got, ahead.end - ahead.start);
            memcpy(data + got, ahead.data + ahead.start, n);
            ahead.start += n;
            got += n;
            continue;
        }
        // Large pieces go straight to their place, small ones through the buffer.
        const bool direct = need - got >= sizeof ahead.data;
        uint8_t *into = direct ? data + got : ahead.data;
        size_t room = direct ? need - got : sizeof ahead.data;
        size_t n;
        if (budget == nullptr) {
            n = receive_some(into, room);
        } else {
            room = std::min(room, *budget);
            if (room == 0 || !link->sock->receive_available(into, room, n)) return false;
            *budget -= n;
        }
        if (n == 0) throw std::runtime_error("Error receiving packet.");
        if (direct) {
            got += n;
        } else {
            ahead.start = 0;
            ahead.end = n;
        }
    }
    return true;
}

void Connection::receive_exactly(uint8_t *data, size_t size) {
    size_t got = 0;
    fill(data, got, size, nullptr);
}

void Connection::open_header(const uint8_t *sealed_header, link_pkt &type, uint64_t &length) {
    uint8_t header[header_size];
    try {
        Gcm::Decryption &cipher = link->ciphers->recv.with_key(link->recv_key, link->recv_iv.data());
        if (!cipher.DecryptAndVerify(header, sealed_header + header_size, tag_size, link->recv_iv.data(),
                                     iv_size, nullptr, 0, sealed_header, header_size))
            throw CryptoPP::HashVerificationFilter::HashVerificationFailed();
    } catch (const CryptoPP::Exception &e) {
        report_failed_tag(e);
    }
    // Only an authenticated length is used, and in 64 bits.
    length = static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8 |
             static_cast<uint64_t>(header[2]) << 16 | static_cast<uint64_t>(header[3]) << 24;
    type = static_cast<link_pkt>(header[4]);
    // Refused before a byte of it is kept.
    const uint64_t limit = link->node != nullptr ? link->node->frame_limit() : max_payload;
    if (length > limit)
        throw std::runtime_error("frame of " + std::to_string(length) + " bytes refused: the limit is " +
                                 std::to_string(limit));
}

void Connection::open_body(const uint8_t *sealed_header, std::vector<uint8_t> &body, uint64_t length) {
    memcpy(link->recv_iv.data(), sealed_header + header_size, iv_size);
    try {
        Gcm::Decryption &cipher = link->ciphers->recv.with_key(link->recv_key, link->recv_iv.data());
        // In place: GCM authenticates each piece before decrypting it.
        if (!cipher.DecryptAndVerify(body.data(), body.data() + length, tag_size, link->recv_iv.data(),
                                     iv_size, nullptr, 0, body.data(), length))
            throw CryptoPP::HashVerificationFilter::HashVerificationFailed();
    } catch (const CryptoPP::Exception &e) {
        report_failed_tag(e);
    }
    memcpy(link->recv_iv.data(), body.data() + length, iv_size);
    body.resize(length);
}

void Connection::report_failed_tag(const std::exception &e) {
    // Anyone may send bytes that fail: counted, never one line each. A
    // failing initial exchange is reported by whoever started it.
    if (link->node == nullptr)
        log_error("Caught exception (decryption): " + std::string(e.what()));
    else if (exchange_deadline == exchange_clock::time_point())
        link->node->state->reports.count("ended", "link", link->sock->peer_address(),
                                         "a frame failed authentication");
    throw;
}

bool Connection::take_frame(partial_frame &frame, message_t &packet, size_t *budget) {
    if (link->v2 != nullptr) return take_frame_v2(frame, packet, budget);
    if (!frame.header_open) {
        const bool fresh = !frame.begun();
        const bool whole = fill(frame.sealed_header, frame.header_got, sealed_header_size, budget);
        if (fresh && frame.begun()) frame.started = exchange_clock::now();
        if (!whole) return false;
        open_header(frame.sealed_header, frame.type, frame.length);
        frame.header_open = true;
    }
    // Grows with the bytes that arrive instead of trusting the announcement.
    const size_t total = static_cast<size_t>(frame.length) + tag_size;
    while (frame.body_got < total) {
        if (frame.body.size() == frame.body_got)
            frame.body.resize(frame.body_got + std::min(receive_piece, total - frame.body_got));
        if (!fill(frame.body.data(), frame.body_got, frame.body.size(), budget)) return false;
    }
    open_body(frame.sealed_header, frame.body, frame.length);
    packet = message_t{frame.type, std::move(frame.body)};
    frame = partial_frame();
    return true;
}

// A second-version frame: its 2-byte length (kept in sealed_header), then
// the Noise transport message. Opened frames join into a packet until one
// ends without the continuation flag; the packet counts as one frame begun
// until then.
bool Connection::take_frame_v2(partial_frame &frame, message_t &packet, size_t *budget) {
    for (;;) {
        if (!frame.header_open) {
            const bool fresh = !frame.begun();
            const bool whole = fill(frame.sealed_header, frame.header_got, link_v2_length_size, budget);
            if (fresh && frame.begun()) frame.started = exchange_clock::now();
            if (!whole) return false;
            frame.length = static_cast<uint64_t>(frame.sealed_header[0]) << 8 | frame.sealed_header[1];
            if (frame.length < link_v2_piece_header_size + noise::tag_size)
                throw std::runtime_error("link frame too short");
            frame.body.resize(frame.length);
            frame.header_open = true;
        }
        if (!fill(frame.body.data(), frame.body_got, frame.body.size(), budget)) return false;
        try {
            link->v2->receive.decrypt_with_ad(nullptr, 0, frame.body.data(), frame.body.size(),
                                              frame.body.data());
        } catch (const std::runtime_error &e) {
            // A changed, replayed, reordered or missing frame: the counter nonce no longer matches.
            report_failed_tag(e);
        }
        const size_t plain_size = frame.body.size() - noise::tag_size;
        // The next frame reuses the body's storage unless the packet took it.
        frame.header_got = frame.body_got = 0;
        frame.header_open = false;
        const uint32_t limit = link->node != nullptr ? link->node->frame_limit() : max_payload;
        frame.joining = !link->v2->assembler.add(frame.body, plain_size, limit, packet);
        if (!frame.joining) return true;
    }
}

message_t Connection::recv_packet() {
    std::lock_guard<std::mutex> lock(link->recv_mutex);
    partial_frame frame;
    message_t packet;
    take_frame(frame, packet, nullptr);
    return packet;
}

bool Connection::poll_packet(partial_frame &frame, message_t &packet, size_t &budget) {
    std::lock_guard<std::mutex> lock(link->recv_mutex);
    return take_frame(frame, packet, &budget);
}

bool Connection::has_bytes_ahead() const {
    std::lock_guard<std::mutex> lock(link->recv_mutex);
    return link->received.start < link->received.end;
}

} // namespace veska
