/*
 * Turns printf-style messages into one std::string and hands the finished text to the stream in a
 * single fwrite, followed by a flush. The line and raw writers format the caller's arguments
 * through appendFormatted; the hex dumps collect their pieces the same way and write once at the
 * end. Nothing is kept between calls.
 */
#include "authnlog.h"

#include <cstdarg>
#include <string>

namespace authn {
namespace {

void appendFormatted(std::string& text, const char* format, std::va_list args) {
  // Measuring uses up the argument list it is given, so it works on a copy and args stays fresh
  // for the second vsnprintf.
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return;
  const std::size_t start = text.size();
  // One byte more than the text, for the terminator vsnprintf writes; the last resize drops it.
  text.resize(start + static_cast<std::size_t>(length) + 1);
  std::vsnprintf(text.data() + start, static_cast<std::size_t>(length) + 1, format, args);
  text.resize(start + static_cast<std::size_t>(length));
}

void writeWhole(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  std::string text;
  std::va_list args;
  va_start(args, format);
  appendFormatted(text, format, args);
  va_end(args);
  return text;
}

}  // namespace

void logLine(std::FILE* stream, const char* module, int line, const char* format, ...) {
  std::string text = formatted("%s#%d : ", module, line);
  std::va_list args;
  va_start(args, format);
  appendFormatted(text, format, args);
  va_end(args);
  text += '\n';
  writeWhole(stream, text);
}

void logRaw(std::FILE* stream, const char* format, ...) {
  std::string text;
  std::va_list args;
  va_start(args, format);
  appendFormatted(text, format, args);
  va_end(args);
  writeWhole(stream, text);
}

void dumpHexPlain(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return;
  std::string text;
  // Three characters per byte plus the line breaks: 32 bytes reserve 96 + 2 + 1 = 99 and use 98.
  text.reserve(length * 3 + length / 16 + 1);
  for (std::size_t index = 0; index < length; ++index) {
    if (index != 0 && index % 16 == 0) text += '\n';
    text += formatted("%02X ", bytes[index]);
  }
  text += '\n';
  writeWhole(stdout, text);
}

void dumpHexTable(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return;
  std::string text =
      "    [  Offset  ] : 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0A 0x0B 0x0C 0x0D "
      "0x0E 0x0F\n    ";
  // As wide as the header after its indent: 15 characters before the columns, then 79 for sixteen
  // of them.
  text.append(94, '-');
  for (std::size_t index = 0; index < length; ++index) {
    if (index % 16 == 0) text += formatted("\n    [0x%08X] : ", static_cast<unsigned>(index));
    text += formatted("0x%02X ", bytes[index]);
  }
  text += '\n';
  writeWhole(stdout, text);
}

}  // namespace authn
