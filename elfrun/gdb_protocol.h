// The gdb remote protocol's byte level: packets cut out of the stream from
// the client (framing, checksums, escapes, run-length), packets framed for
// the client, and the hexadecimal fields of packets. Nothing here knows the
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace elfrun::gdb {

// The longest packet body accepted, after run-length expansion; the stub
// tells the client so (PacketSize). Anything longer is dropped unread.
inline constexpr size_t max_packet = 0x4000;

// One thing the client sent.
struct Event {
    enum Kind {
        packet,        // a packet with a good checksum; body holds it, run-length expanded
        bad_checksum,  // a packet whose checksum did not match (or was not hex)
        too_long,      // a packet longer than max_packet, dropped
        malformed,     // a run-length count with nothing to repeat, or cut off
        interrupt,     // the 0x03 byte between packets
        ack,           // '+'
        nak,           // '-': send the last packet again
    };
    Kind kind;
    std::string body;

    bool operator==(const Event&) const = default;
};

// Cuts packets out of the byte stream as it arrives, in pieces of any size.
// Memory stays bounded whatever the client sends.
class PacketReader {
public:
    void feed(std::string_view bytes, std::vector<Event>& out);
    // Whether a packet has begun and not yet ended.
    bool in_packet() const { return state_ != State::idle; }

private:
    enum class State { idle, body, check1, check2 };
    State state_ = State::idle;
    std::string body_;          // raw, as framed
    bool overflow_ = false;
    uint8_t sum_ = 0;
    char check_[2] = {};
};

uint8_t checksum(std::string_view bytes);
// "$body#xx", with '$', '#', '}' and '*' escaped and runs of a character
// encoded with '*'.
std::string frame(std::string_view body);
// Undoes run-length encoding ("0* " is "0000"); escapes ('}' x) are kept as
// they are. nullopt if a count has no character before it or the result
// would be longer than max_packet.
std::optional<std::string> expand_runs(std::string_view raw);
// Undoes '}' escapes of binary data (the X packet). nullopt if an escape
// is cut off.
std::optional<std::string> unescape(std::string_view data);

// Hexadecimal fields.
std::string hex_bytes(std::span<const uint8_t> bytes);
std::string hex_byte(uint8_t b);
std::string hex_number(uint32_t v);  // no leading zeros
// A 32-bit number of 1 to 8 hex digits, nothing else.
std::optional<uint32_t> parse_number(std::string_view text);
// An even number of hex digits as bytes.
std::optional<std::vector<uint8_t>> parse_bytes(std::string_view text);
// A little-endian 32-bit register value as the client sends it (8 digits).
std::optional<uint32_t> parse_le32(std::string_view text);
std::string le32_hex(uint32_t v);

}  // namespace elfrun::gdb
