// The words of a fault report, made where a run's end is shown (the command
// line, the gdb stub, the tests): the one-line summary with the routine the
// fault is in, then the registers and the instruction.
#pragma once

#include <string>

#include "fault.h"
#include "image.h"
#include "source_lines.h"

namespace elfrun {

// "write to unmapped memory at 0x00000000, eip 0x0804800a (main+0xa)", then
// the lines of register_dump() and "  code: " with the instruction. With the
// image's line information, the source line goes beside the routine:
// "(main+0xa, prog.c:12)", its file relative to the current directory when
// it lies beneath it.
std::string report(const Fault& fault, const Image& image, const SourceLines* lines = nullptr);

// A source file's name as a report shows it: relative to the directory the
// command runs in when beneath it, else as the compiler recorded it.
std::string shown_path(const std::string& file);

// EAX of a call whose caller counts on its return (a test, the benchmark):
// for such a caller a fault or a kill is a failure, thrown as
// std::runtime_error with the report.
uint32_t returned_value(const CallResult& result, const Image& image);

// The lines after a fault's summary: registers and segments.
std::string register_dump(const Registers& regs);

}  // namespace elfrun
