// The live management backend: a raw HCI socket bound to the control
// channel. Read commands are allowed to unprivileged sockets; a kernel
// without Bluetooth refuses the socket (EAFNOSUPPORT), and then every
// command answers nothing.
#include <RGSupport/Bluetooth.h>
#include <RGSupport/Log.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace rg::bluetooth {

namespace {

// From the kernel's Bluetooth socket interface.
constexpr int kProtocolHci = 1;      // BTPROTO_HCI
// The channel that carries management commands and events rather than the traffic of one
// controller.
constexpr unsigned short kChannelControl = 3;  // HCI_CHANNEL_CONTROL

// Passed to bind() as raw memory, so the order and types of the fields must match the kernel's
// structure.
struct SocketAddress {  // struct sockaddr_hci
    sa_family_t family;
    unsigned short device;
    unsigned short channel;
};

// Both events start their parameters with the opcode they answer and a status byte, three bytes in
// all.
constexpr std::uint16_t kEventCommandComplete = 0x0001;
constexpr std::uint16_t kEventCommandStatus = 0x0002;
constexpr std::size_t kHeader = 6;  // opcode, index, parameter length (little-endian)
// The limit for one command as a whole, not for each wait.
constexpr int kReplyTimeoutMs = 1000;

std::uint16_t le16(const unsigned char* b) { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }

// Owns one socket for its lifetime. Commands run one at a time: each sends its request and then
// waits on the same socket for the matching reply.
class LiveBackend : public ManagementBackend {
public:
    LiveBackend() {
        // Non-blocking, so that a recv() that finds nothing after poll() returns EAGAIN instead of
        // hanging past the deadline.
        fd_ = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, kProtocolHci);
        if (fd_ < 0) return;  // no Bluetooth in this kernel, or not allowed: fewer facts
        SocketAddress address{};
        address.family = AF_BLUETOOTH;
        // The control channel is not tied to a controller; each request names its own in the
        // header.
        address.device = kNoIndex;
        address.channel = kChannelControl;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            // Marks the backend as unusable, so command() answers nothing and the destructor does
            // not close the descriptor again.
            fd_ = -1;
        }
    }
    ~LiveBackend() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    LiveBackend(const LiveBackend&) = delete;
    LiveBackend& operator=(const LiveBackend&) = delete;

    std::optional<std::string> command(std::uint16_t opcode, std::uint16_t index) override {
        if (fd_ < 0) return std::nullopt;
        // Opcode and index go out low byte first; the last two bytes are the parameter length, 0
        // because read commands carry none.
        const unsigned char request[kHeader] = {static_cast<unsigned char>(opcode), static_cast<unsigned char>(opcode >> 8),
                                                static_cast<unsigned char>(index), static_cast<unsigned char>(index >> 8),
                                                0, 0};
        if (::send(fd_, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
            logFormat("Bluetooth: management command %@ could not be sent: %@",
                      {std::to_string(opcode), std::strerror(errno)});
            return std::nullopt;
        }
        // Other events (a controller added, a setting changed) may come first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
        unsigned char buffer[4096];
        for (;;) {
            // Recomputed on each round, so unrelated events cannot extend the wait. Less than a
            // millisecond rounds down to 0 and counts as a timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                logFormat("Bluetooth: no answer to management command %@", {std::to_string(opcode)});
                return std::nullopt;
            }
            pollfd waiting{fd_, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A usable reply has at least 9 bytes: the header, the opcode and the status.
            if (got < static_cast<ssize_t>(kHeader + 3)) continue;
            const std::uint16_t event = le16(buffer);
            const std::uint16_t eventIndex = le16(buffer + 2);
            const std::size_t length = le16(buffer + 4);
            // The stated length must fit in what was received and cover the three bytes that are
            // read or skipped below.
            if (kHeader + length > static_cast<std::size_t>(got) || length < 3) continue;
            // Skips events for other controllers and late answers to other commands.
            if (eventIndex != index || le16(buffer + kHeader) != opcode) continue;
            if (event == kEventCommandStatus) return std::nullopt;
            if (event != kEventCommandComplete) continue;
            if (buffer[kHeader + 2] != 0) return std::nullopt;  // the command failed
            // Drops opcode and status, leaving the bytes that the decoders expect: a length of 7
            // gives a 4-byte reply.
            return std::string(reinterpret_cast<const char*>(buffer + kHeader + 3), length - 3);
        }
    }

private:
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<ManagementBackend> makeLiveManagementBackend() { return std::make_unique<LiveBackend>(); }

}  // namespace rg::bluetooth
