// The pieces the fhxfer commands share: the parsed command line, the exit status of each
// failure class, failing and printing JSON, the arguments that may carry a password, and
// following a transfer task to its end. Each command group has a file of its own; main.cpp
// holds the command table and the help.
#ifndef FHXFER_FHXFER_H
#define FHXFER_FHXFER_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "frontend/filehandle_ulanddl.h"

namespace fhxfer {

using Json = nlohmann::ordered_json;

// Exit status, one per failure class (also in `fhxfer help`).
enum Exit {
    kExitOk = 0,
    kExitUsage = 1,    // the command line is wrong
    kExitRefused = 2,  // the library rejected the request (URI, parameters, protocol)
    kExitFailed = 3,   // the transfer failed at the remote end or on the way
    kExitLookup = 4,   // no such task, or its record cannot be read
    kExitLocal = 5,    // the local file is missing, unreadable or cannot be written
    kExitBusy = 6,     // no task could start: every slot in use, no task database
};

// The failure class of a library result code. `started`: the code is a finished task's
// (the request was taken), not the entry's answer.
int ExitFor(uint32_t result, bool started);

// "0x" and eight hex digits.
std::string Hex(uint32_t v);

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string UtcText(uint32_t seconds);

// Any URL's password inside a text (a log line, a task name) becomes "***".
std::string MaskCredentials(const std::string& text);

struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> values;  // --name VALUE
    std::set<std::string> flags;                // --name
    bool json = false;

    bool Has(const char* f) const { return flags.count(f) != 0; }
    const char* Value(const char* name, const char* fallback = nullptr) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second.c_str();
    }
};

// One JSON document on a line of standard output.
void EmitJson(const Json& j);

// Reports a failure (on standard error, or as the JSON document with --json) and returns
// `exitCode`; `result` is the library's code, when there is one.
int Fail(const Args& a, int exitCode, const std::string& message, uint32_t result = 0);

// Copies `value` into a fixed-size field; a usage failure when it does not fit.
template <size_t N>
bool Fill(char (&field)[N], const std::string& value, const char* what, const Args& a) {
    if (value.size() >= N) {
        Fail(a, kExitUsage,
             std::string(what) + " is longer than " + std::to_string(N - 1) + " characters");
        return false;
    }
    memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

// The decimal number `text`, at most `max`; false for anything else.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out);

// A task identifier; false after a usage failure.
bool ParseId(const Args& a, const std::string& text, uint32_t* id);

// A text that may hold a password, zeroed when it goes.
struct SecretText {
    std::string text;
    ~SecretText() { std::fill(text.begin(), text.end(), '\0'); }
};

// A password kept off the command line, which every process can read in /proc: the first
// line of --password-file FILE, or else the environment variable FHXFER_PASSWORD. False
// (after a usage failure) when the file cannot be read; `*given` tells whether one is set.
bool OutsidePassword(const Args& a, SecretText* password, bool* given);

// The URI argument `pos[index]`, with an outside password put into its user part:
// "scheme://user@host/..." becomes "scheme://user:PASSWORD@host/...". A URI that names no
// user is left as it is; one that holds a password of its own as well is refused, since
// two passwords would leave it unclear which one is sent.
bool UriArgument(const Args& a, size_t index, SecretText* uri);

// What a followed transfer measures.
struct Meter {
    bool download = true;
    std::string local;          // the file that grows (download) or the source (upload)
    long long sourceSize = -1;  // uploads: known from the start
};

struct Outcome {
    bool ended = false;
    ComponentProcess rec{};
    double seconds = 0;
    long long bytes = 0;
};

// The size of a file, -1 when it cannot be seen.
long long FileSize(const char* path);

// Polls the task every 50 ms until it ends, drawing the bar; deletes it afterwards.
Outcome Follow(uint32_t id, const Meter& m, bool bar);

// Reports the end of a followed task; returns the exit status.
int Report(const Args& a, uint32_t id, const Meter& m, const Outcome& o);

// Whether a followed transfer draws its bar: not with --json or --quiet, nor when
// standard error is not a terminal.
bool ShowBar(const Args& a);

// The commands.
int Get(const Args& a);
int Put(const Args& a);
int Download(const Args& a);
int Upload(const Args& a);
int Parse(const Args& a);
int Size(const Args& a);
int Status(const Args& a);
int Tasks(const Args& a);
int Watch(const Args& a);
int Delete(const Args& a);
int Logo(const Args& a);
int TaskService(const Args& a);
int Events(const Args& a);
int Log(const Args& a);
int OperationLog(const Args& a);

}  // namespace fhxfer

#endif  // FHXFER_FHXFER_H
