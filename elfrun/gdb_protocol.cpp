/*
 * Turns the client's raw bytes into events and reply bodies into framed packets, and converts the
 * hexadecimal fields inside them. PacketReader::feed is a state machine that keeps its place
 * between calls; once both checksum digits are in, it compares the sum and only then expands the
 * runs. Escapes survive expansion, because a body is split into fields first and unescape is
 * applied to the binary part alone. The parsers answer bad text with nullopt, not with a partial
 * value.
 */
#include "gdb_protocol.h"

#include "helpers.h"

namespace elfrun::gdb {

namespace {

// Takes both cases, though digits holds only lower case for output. Callers must test for -1
// before shifting the result.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char digits[] = "0123456789abcdef";

// Left bare, '#' would end the body, '$' would start a new packet, '}' would open an escape and
// '*' a repeat count.
bool needs_escape(char c)
{
    return c == '$' || c == '#' || c == '}' || c == '*';
}

// The length of a body once expanded, counting a bad count as one byte.
size_t expanded_size(std::string_view raw)
{
    size_t n = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        // The star and its count add count - 29 bytes: "0* " gives 1 + (32 - 29) = 4.
        if (raw[i] == '*' && i + 1 < raw.size() && static_cast<uint8_t>(raw[i + 1]) > 29)
            n += static_cast<uint8_t>(raw[++i]) - 29;
        else
            ++n;
    }
    return n;
}

}  // namespace

uint8_t checksum(std::string_view bytes)
{
    uint8_t sum = 0;
    for (char c : bytes)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

// Appends to out without clearing it. A packet may be split anywhere between calls, even between
// its two checksum digits.
void PacketReader::feed(std::string_view bytes, std::vector<Event>& out)
{
    for (char c : bytes) {
        switch (state_) {
        case State::idle:
            if (c == '$') {
                state_ = State::body;
                body_.clear();
                overflow_ = false;
                sum_ = 0;
            } else if (c == '+') {
                out.push_back({Event::ack, {}});
            } else if (c == '-') {
                out.push_back({Event::nak, {}});
            } else if (c == '\x03') {
                // Counts as an interrupt only here; inside a body the same byte is data and goes
                // into the sum.
                out.push_back({Event::interrupt, {}});
            }
            // Anything else between packets is noise.
            break;
        case State::body:
            if (c == '$') {
                // A new packet begins: the one cut short is lost.
                body_.clear();
                overflow_ = false;
                sum_ = 0;
            } else if (c == '#') {
                state_ = State::check1;
            } else {
                // Bytes past the limit are still summed, so an overlong packet with a good
                // checksum is reported as too_long and not as bad_checksum.
                sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                if (body_.size() < max_packet)
                    body_ += c;
                else
                    overflow_ = true;
            }
            break;
        case State::check1:
            check_[0] = c;
            state_ = State::check2;
            break;
        case State::check2: {
            check_[1] = c;
            state_ = State::idle;
            int hi = hex_value(check_[0]), lo = hex_value(check_[1]);
            // The checksum comes first, since a damaged body says nothing reliable about length or
            // runs. The digits "9a" give 9 << 4 | 10 = 154.
            if (hi < 0 || lo < 0 || (hi << 4 | lo) != sum_) {
                out.push_back({Event::bad_checksum, {}});
            } else if (overflow_) {
                out.push_back({Event::too_long, {}});
            } else if (auto body = expand_runs(body_)) {
                out.push_back({Event::packet, std::move(*body)});
            } else {
                // expand_runs gives the same nullopt for both failures, so the size is worked out
                // again to tell them apart.
                out.push_back({expanded_size(body_) > max_packet ? Event::too_long : Event::malformed, {}});
            }
            body_.clear();
            body_.shrink_to_fit();
            break;
        }
        }
    }
}

std::string frame(std::string_view body)
{
    std::string out = "$";
    for (size_t i = 0; i < body.size();) {
        char c = body[i];
        // Escaped characters stay out of the run coding, because a count repeats one byte and not
        // the pair. '#' (0x23) goes out as '}' and 0x03.
        if (needs_escape(c)) {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < body.size() && body[i + n] == c)
            ++n;
        i += n;
        // Eight zeros: one '0' leaves n = 7, k drops from 7 to 5, so '*' and '"' (34) follow and n
        // = 2; two plain zeros finish it, giving 0*"00.
        while (n > 0) {
            out += c;
            --n;
            // A count is the character 29 + repeats; '#' and '$' (6 and 7
            // repeats) may not appear, nor anything past '~'.
            size_t k = n < 97 ? n : 97;
            if (k == 6 || k == 7)
                k = 5;
            // Star and count take two bytes, so fewer than three repeats would save nothing.
            if (k >= 3) {
                out += '*';
                out += static_cast<char>(29 + k);
                n -= k;
            }
        }
    }
    // Taken over the escaped and run-coded text without the '$', the same bytes feed sums on the
    // way in.
    uint8_t sum = checksum(std::string_view(out).substr(1));
    out += '#';
    out += digits[sum >> 4];
    out += digits[sum & 15];
    return out;
}

std::optional<std::string> expand_runs(std::string_view raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // The byte after '}' is copied unread, so a '*' there is not taken for a count. A '}' at
        // the very end passes through, for unescape to refuse.
        if (c == '}') {
            out += c;
            if (i + 1 < raw.size())
                out += raw[++i];
        } else if (c == '*') {
            if (out.empty() || i + 1 >= raw.size())
                return std::nullopt;
            int n = static_cast<uint8_t>(raw[++i]) - 29;
            if (n <= 0)
                return std::nullopt;
            // Tested before appending, so a run cannot push the result past the limit even
            // briefly.
            if (out.size() + static_cast<size_t>(n) > max_packet)
                return std::nullopt;
            out.append(static_cast<size_t>(n), out.back());
        } else {
            out += c;
        }
        if (out.size() > max_packet)
            return std::nullopt;
    }
    return out;
}

std::optional<std::string> unescape(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            out += data[i];
            continue;
        }
        if (++i >= data.size())
            return std::nullopt;
        out += static_cast<char>(data[i] ^ 0x20);
    }
    return out;
}

std::string hex_byte(uint8_t b)
{
    return {digits[b >> 4], digits[b & 15]};
}

std::string hex_number(uint32_t v)
{
    std::string out;
    // Runs at least once, so 0 gives "0" and not an empty field.
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return out;
}

std::string hex_bytes(std::span<const uint8_t> bytes)
{
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes)
        out += hex_byte(b);
    return out;
}

std::optional<uint32_t> parse_number(std::string_view text)
{
    // With at most eight digits the shifts below cannot lose bits from 32.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        int d = hex_value(c);
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

std::optional<std::vector<uint8_t>> parse_bytes(std::string_view text)
{
    // Empty text passes and gives an empty vector, which a memory write of length 0 needs.
    if (text.size() % 2)
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::optional<uint32_t> parse_le32(std::string_view text)
{
    if (text.size() != 8)
        return std::nullopt;
    auto b = parse_bytes(text);
    if (!b)
        return std::nullopt;
    return le32(*b);
}

std::string le32_hex(uint32_t v)
{
    uint8_t b[4];
    put_le32(b, v);
    return hex_bytes(b);
}

}  // namespace elfrun::gdb
