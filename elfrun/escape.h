// Bytes from a program or its image made fit to print on a terminal or in a
// line-oriented log: nothing in them can start a line or a terminal's escape
// sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace elfrun {

// The bytes as they would stand inside a C string literal (or, with quote
// '\'', a character constant): printable ASCII as itself, \n \t \r \\ and
// the quote escaped, \xNN for every other byte.
std::string escaped(std::string_view bytes, char quote = '"');

// The first `max` of the bytes, escaped, between double quotes; "..." after
// the closing quote when there were `total` and more than were shown.
std::string quoted(std::string_view bytes, size_t max, size_t total);

}  // namespace elfrun
