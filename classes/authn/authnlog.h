// The diagnostic lines of the key commands.
//
// A failing function writes one line "module#line : message" to standard error; progress
// lines with the same prefix go to standard output. Every .cpp that logs defines
//   static constexpr char kLogModule[] = "classes/authn/<module>";
// so the prefix names the module the line comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace authn {

// Where a line is logged from, for helpers that log on behalf of their caller: the caller's
// module and source line, so that the line reads as the caller's own.
struct Caller {
  const char* module;
  int line;
};

// Writes "module#line : " + the formatted message + "\n" to the stream in one write, so lines
// of several threads never interleave.
void logLine(std::FILE* stream, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes the formatted text as it stands, in one write.
void logRaw(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Diagnostic hex dumps to standard output; an absent string or length 0 writes nothing.
// Plain form: "%02X " per byte, a line break before every 16th byte, one at the end.
void dumpHexPlain(const std::uint8_t* bytes, std::size_t length);
// Table form: a header with the column offsets, then one row per 16 bytes.
void dumpHexTable(const std::uint8_t* bytes, std::size_t length);

}  // namespace authn

#define AUTHN_FAIL(...) ::authn::logLine(stderr, kLogModule, __LINE__, __VA_ARGS__)
#define AUTHN_INFO(...) ::authn::logLine(stdout, kLogModule, __LINE__, __VA_ARGS__)
// The call site, for the helpers that log as their caller; needs the file's kLogModule.
#define AUTHN_CALLER (::authn::Caller{kLogModule, __LINE__})
// A failure line logged as the given caller's.
#define AUTHN_FAIL_AS(caller, ...) ::authn::logLine(stderr, (caller).module, (caller).line, __VA_ARGS__)
