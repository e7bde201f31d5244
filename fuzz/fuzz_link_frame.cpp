// A received link frame after the initial exchange: the receiving side of a
// connection with its keys and IVs set reads what the input puts on the
// socket. The first byte chooses how the input becomes frames:
//   even: sealed frames built from the input (type, the four length bytes
//         and header bytes 5 to 7 as given, then that many payload bytes or
//         what is left), so the reader gets past the tags;
//   odd:  the rest as raw bytes on the wire.
// The writing side is then shut down, so every read ends.
#include "connection.h"
#include "socket.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

using namespace veska;

namespace {

const aes_key_t frame_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t frame_iv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                              0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Seals plain under iv; returns ciphertext and tag, and moves iv to the tag.
std::vector<uint8_t> seal(const uint8_t *plain, size_t size, uint8_t iv[16]) {
    CryptoPP::GCM<CryptoPP::AES>::Encryption cipher;
    cipher.SetKeyWithIV(frame_key.data(), frame_key.size(), iv, 16);
    std::vector<uint8_t> out(size + 16);
    cipher.EncryptAndAuthenticate(out.data(), out.data() + size, 16, iv, 16, nullptr, 0, plain, size);
    memcpy(iv, out.data() + size, 16);
    return out;
}

std::vector<uint8_t> sealed_frames(const uint8_t *data, size_t size) {
    std::vector<uint8_t> wire;
    uint8_t iv[16];
    memcpy(iv, frame_iv, sizeof iv);
    while (size >= 8) {
        uint8_t header[8];
        memcpy(header, data, 8);
        data += 8;
        size -= 8;
        uint32_t announced = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
        size_t payload = std::min<size_t>(announced, size);
        std::vector<uint8_t> h = seal(header, 8, iv);
        std::vector<uint8_t> p = seal(data, payload, iv);
        wire.insert(wire.end(), h.begin(), h.end());
        wire.insert(wire.end(), p.begin(), p.end());
        data += payload;
        size -= payload;
    }
    return wire;
}

// Two connected sockets on loopback.
void socket_pair(Socket &a, Socket &b) {
    static Socket *listener = [] {
        Socket *s = new Socket;
        s->create(SOCK_STREAM);
        s->bind(0, "127.0.0.1");
        s->listen(16);
        return s;
    }();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener->fd(), reinterpret_cast<sockaddr *>(&address), &length);
    a.create(SOCK_STREAM);
    a.connect("127.0.0.1", ntohs(address.sin_port));
    listener->accept(b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::vector<uint8_t> wire =
        data[0] % 2 == 0 ? sealed_frames(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
    // Written whole before it is read: keep it within the socket buffers.
    if (wire.size() > (1u << 16)) return 0;
    std::unique_ptr<Socket> writer(new Socket);
    Socket *reader = new Socket;
    socket_pair(*writer, *reader);
    if (!wire.empty()) writer->send_all(wire.data(), wire.size());
    writer->shut_down(SHUT_WR);

    Connection connection(nullptr, reader, 0xFFFF0000u, false);
    memcpy(connection.link->recv_key.data(), frame_key.data(), frame_key.size());
    memcpy(connection.link->recv_iv.data(), frame_iv, sizeof frame_iv);
    try {
        for (;;)
            connection.recv_packet();
    } catch (const std::exception &) {
    }
    return 0;
}
