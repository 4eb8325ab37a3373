// The account of a run that --report writes: how it ended, with what, and
// what it cost, as one JSON object for scripts and test drivers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace elfrun {

struct RunReport {
    // How the run ended; each has its word in the report.
    enum class Ending {
        returned,       // "returned": the entry routine returned `result`
        fault,          // "fault": the processor or the calling convention stopped it
        budget,         // "budget": instructions or the bytes of kernel calls used up
        unknown_call,   // "unknown call"
        output_failed,  // "output failed": console or trace output could not be written
        interrupted,    // "interrupted": by `signal`
        killed,         // "killed": from gdb, or gdb went away
        failed,         // "internal failure": elfrun's own
    };
    Ending ending = Ending::failed;
    int status = 0;                  // elfrun's exit status
    bool started = false;            // the program had begun to run
    uint32_t result = 0;             // returned: all of EAX
    std::string message;             // all but returned: elfrun's line, without "elfrun: "
    std::string kind;                // fault: "unmapped", "divide", ...
    std::optional<uint32_t> address; // fault: the data address, or the instruction's
    std::optional<uint32_t> eip;     // where the program stopped, once started
    std::string signal;              // interrupted: "SIGINT", ...
    uint64_t instructions = 0;
    std::map<uint32_t, uint64_t> calls;  // kernel calls by number
};

// The word the report gives an ending.
const char* ending_name(RunReport::Ending ending);

// The report as a JSON object on one line, then a newline. Its keys:
// "ending", "status", "started", "result" (returned only), "message",
// "fault" ({"kind", "address", "eip"}, a fault only), "eip", "signal"
// (interrupted only), "instructions" and "calls" (an object from call
// number to count).
std::string to_json(const RunReport& report);

// A JSON string literal of the bytes: quotes, backslashes and control
// characters escaped; other bytes as they are (UTF-8 passes through),
// except bytes that are not valid UTF-8, which become U+FFFD.
std::string json_string(std::string_view bytes);

}  // namespace elfrun
