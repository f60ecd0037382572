/*
 * Turns a recorded sequence of written HID reports into one line of text per CTAPHID message, in a
 * form that can be compared between runs. Reports are first joined into messages by channel, then
 * the messages are ordered so that the interleaving of worker threads matters less, and finally
 * each one is printed with its CBOR body in diagnostic notation. Values that differ per run are
 * masked, and channel and thread numbers give way to small counters. The ordering step hands out
 * pointers into the message list, so that list must stay alive and unchanged until the lines are
 * built.
 */
#include "requestlines.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace traces {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
// An initial packet spends 7 bytes on its header: four of channel, one of command and two of
// length. A continuation packet has a single sequence byte after the channel, hence 5. With
// 64-byte reports that leaves 57 and 59 bytes of data.
constexpr std::size_t kInitPayload = platform::kReportSize - 7;
constexpr std::size_t kContinuationPayload = platform::kReportSize - 5;

std::string hexOf(const std::uint8_t* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t index = 0; index < length; ++index) {
    text += digits[data[index] >> 4];
    text += digits[data[index] & 15];
  }
  return text;
}

std::string byteText(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// ---- CBOR: a small decoder that keeps how each head was encoded ----

struct Item {
  enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float } kind = Kind::Unsigned;
  // The number in the head, whose meaning depends on the kind: the value itself, n for the
  // negative number -1-n, a string's length, the count of elements or pairs, a tag number or a
  // simple value.
  std::uint64_t argument = 0;
  int indicator = -1;  // the encoding indicator (0 to 3) of a head that is not the shortest; -1 if it is
  Bytes bytes;         // byte and text strings, the float's bits
  std::vector<Item> items;
  std::vector<std::pair<Item, Item>> entries;
  std::string mask;  // set: shown as <mask, N bytes> instead of the bytes
};

// Reads items from the front of a byte vector that it only refers to, so the vector must outlive
// it. After a failed read the position is somewhere inside the broken item, and decoding can't be
// resumed from there.
class Decoder {
 public:
  Decoder(const Bytes& data) : data_(data) {}

  std::optional<Item> item(int depth = 0) {
    // The depth limit bounds the recursion, since a few bytes of nested arrays or tags could
    // otherwise use up the stack.
    if (depth > 32 || position_ >= data_.size()) return std::nullopt;
    const std::uint8_t initial = data_[position_++];
    const unsigned major = initial >> 5;
    const unsigned info = initial & 31;
    Item item;
    if (info < 24) {
      item.argument = info;
    } else if (info <= 27) {
      const std::size_t size = std::size_t{1} << (info - 24);
      // The position never passes the end of the data, so this subtraction can't wrap around.
      if (data_.size() - position_ < size) return std::nullopt;
      for (std::size_t index = 0; index < size; ++index) item.argument = (item.argument << 8) | data_[position_++];
      // The smallest additional information value that could hold the argument, with 23 standing
      // for all arguments that fit in the initial byte. The bytes 18 05 have info 24 but the value
      // 5 needs only 23, so the indicator becomes 0 and the number is printed as 5_0. Major type 7
      // is left out because its argument is a simple value or the bits of a float, where a small
      // number doesn't mean a wasteful encoding.
      const unsigned shortest = item.argument < 24            ? 23
                                : item.argument <= 0xFF       ? 24
                                : item.argument <= 0xFFFF     ? 25
                                : item.argument <= 0xFFFFFFFF ? 26
                                                              : 27;
      if (info != shortest && major != 7) item.indicator = static_cast<int>(info - 24);
    } else {
      return std::nullopt;  // indefinite lengths and reserved values: shown as hex
    }
    switch (major) {
      case 0: item.kind = Item::Kind::Unsigned; break;
      case 1: item.kind = Item::Kind::Negative; break;
      case 2:
      case 3:
        item.kind = major == 2 ? Item::Kind::Bytes : Item::Kind::Text;
        // Compared with what remains rather than added to the position, because a 64-bit length
        // from the data could overflow the sum.
        if (item.argument > data_.size() - position_) return std::nullopt;
        item.bytes.assign(data_.begin() + static_cast<long>(position_),
                          data_.begin() + static_cast<long>(position_ + item.argument));
        position_ += item.argument;
        break;
      case 4:
        item.kind = Item::Kind::Array;
        // No space is reserved from the declared count. A huge count in a short input simply fails
        // at the first element that isn't there.
        for (std::uint64_t index = 0; index < item.argument; ++index) {
          auto element = this->item(depth + 1);
          if (!element) return std::nullopt;
          item.items.push_back(std::move(*element));
        }
        break;
      case 5:
        item.kind = Item::Kind::Map;
        for (std::uint64_t index = 0; index < item.argument; ++index) {
          auto key = this->item(depth + 1);
          if (!key) return std::nullopt;
          auto value = this->item(depth + 1);
          if (!value) return std::nullopt;
          item.entries.emplace_back(std::move(*key), std::move(*value));
        }
        break;
      case 6: {
        item.kind = Item::Kind::Tag;
        // The tagged item becomes the only element of items, which is where diagnostic looks for
        // it.
        auto tagged = this->item(depth + 1);
        if (!tagged) return std::nullopt;
        item.items.push_back(std::move(*tagged));
        break;
      }
      default:
        // The head has already consumed the float's bytes as its argument, so they are copied from
        // just behind the position: 2, 4 or 8 of them for info 25, 26 or 27.
        if (info >= 25 && info <= 27) {
          item.kind = Item::Kind::Float;
          const std::size_t size = std::size_t{1} << (info - 24);
          item.bytes.assign(data_.begin() + static_cast<long>(position_ - size),
                            data_.begin() + static_cast<long>(position_));
        } else {
          item.kind = Item::Kind::Simple;
          if (info == 24) item.indicator = 0;
        }
        break;
    }
    return item;
  }

  bool atEnd() const { return position_ == data_.size(); }

 private:
  const Bytes& data_;
  std::size_t position_ = 0;
};

// Nothing for a shortest head, otherwise an underscore and the indicator, so that a change of
// encoding shows up even when the value is the same.
std::string suffix(const Item& item) { return item.indicator < 0 ? "" : "_" + std::to_string(item.indicator); }

std::string diagnostic(const Item& item) {
  switch (item.kind) {
    case Item::Kind::Unsigned: return std::to_string(item.argument) + suffix(item);
    case Item::Kind::Negative:
      // The result -1-n fits a signed 64-bit integer as long as n is below 2^63; n = 2^63-1 gives
      // the lowest one. Beyond that the subtraction is written out as text instead of computed.
      return (item.argument < (std::uint64_t{1} << 63) ? std::to_string(-1 - static_cast<std::int64_t>(item.argument))
                                                       : "-1-" + std::to_string(item.argument)) +
             suffix(item);
    case Item::Kind::Bytes:
      // The length stays visible under a mask, so a field that changes size still changes the
      // line.
      if (!item.mask.empty())
        return "<" + item.mask + ", " + std::to_string(item.bytes.size()) + " bytes>" + suffix(item);
      return "h'" + hexOf(item.bytes.data(), item.bytes.size()) + "'" + suffix(item);
    case Item::Kind::Text: {
      std::string text = "\"";
      // Works byte by byte without interpreting UTF-8, which keeps the output printable ASCII: a
      // two-byte character such as C3 A9 comes out as \xc3\xa9.
      for (std::uint8_t ch : item.bytes) {
        if (ch == '"' || ch == '\\') {
          text += '\\';
          text += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7F) {
          text += "\\x" + hexOf(&ch, 1);
        } else {
          text += static_cast<char>(ch);
        }
      }
      return text + "\"" + suffix(item);
    }
    case Item::Kind::Array: {
      std::string text = "[";
      for (std::size_t index = 0; index < item.items.size(); ++index) {
        text += (index == 0 ? "" : ", ") + diagnostic(item.items[index]);
      }
      return text + "]" + suffix(item);
    }
    case Item::Kind::Map: {
      std::string text = "{";
      // Pairs are printed in the order they were encoded, not sorted, so a different key order
      // gives a different line.
      for (std::size_t index = 0; index < item.entries.size(); ++index) {
        text += (index == 0 ? "" : ", ") + diagnostic(item.entries[index].first) + ": " +
                diagnostic(item.entries[index].second);
      }
      return text + "}" + suffix(item);
    }
    case Item::Kind::Tag: return std::to_string(item.argument) + suffix(item) + "(" + diagnostic(item.items[0]) + ")";
    // The raw bits are shown instead of a decimal number, which avoids rounding and keeps the
    // width of the encoding visible.
    case Item::Kind::Float: return "float(h'" + hexOf(item.bytes.data(), item.bytes.size()) + "')";
    case Item::Kind::Simple:
      switch (item.argument) {
        case 20: return "false";
        case 21: return "true";
        case 22: return "null";
        case 23: return "undefined";
        default: return "simple(" + std::to_string(item.argument) + ")" + suffix(item);
      }
  }
  return "?";
}

// The value under an integer key of a map; null if there is none.
Item* entry(Item& map, std::int64_t key) {
  if (map.kind != Item::Kind::Map) return nullptr;
  // With duplicate keys the first one wins. CBOR stores a negative key k as -1-k, so looking for
  // -2 means looking for a Negative item with argument 1.
  for (auto& [itemKey, value] : map.entries) {
    const bool positive =
        itemKey.kind == Item::Kind::Unsigned && key >= 0 && itemKey.argument == static_cast<std::uint64_t>(key);
    const bool negative =
        itemKey.kind == Item::Kind::Negative && key < 0 && itemKey.argument == static_cast<std::uint64_t>(-1 - key);
    if (positive || negative) return &value;
  }
  return nullptr;
}

// Masks a byte string (only: any other type there is shown, since it is not what varies).
void mask(Item* item, const char* name) {
  // Null is accepted so that the result of entry can be passed straight in when the key is absent.
  if (item != nullptr && item->kind == Item::Kind::Bytes) item->mask = name;
}

constexpr std::uint8_t kGetInfo = 0x04;
constexpr std::uint8_t kClientPin = 0x06;
constexpr std::uint8_t kReset = 0x07;
constexpr std::uint8_t kFingerprint = 0x40;

// What varies from run to run in a request map.
void maskVarying(std::uint8_t command, Item& request) {
  // The same key number has different meanings under different commands, so the masks are chosen
  // by command first. Key 5 is newPinEnc here but pinAuth for the fingerprint command.
  if (command == kClientPin) {
    if (Item* keyAgreement = entry(request, 3)) {  // the platform's new point at each agreement
      mask(entry(*keyAgreement, -2), "x");
      mask(entry(*keyAgreement, -3), "y");
    }
    mask(entry(request, 4), "pinAuth");     // a MAC under the session's shared secret or PIN token
    mask(entry(request, 5), "newPinEnc");   // encrypted under the session's shared secret
    mask(entry(request, 6), "pinHashEnc");  // likewise
  } else if (command == kFingerprint) {
    mask(entry(request, 5), "pinAuth");  // a MAC under the PIN token, new at each verification
    const Item* subCommand = entry(request, 2);
    if (subCommand != nullptr && subCommand->kind == Item::Kind::Unsigned && subCommand->argument == 2) {
      // The samples after the first name the template the key drew for this enrolment.
      if (Item* parameters = entry(request, 3)) mask(entry(*parameters, 1), "templateId from enrollBegin");
    }
  }
}

// Names the command and, where key 2 of the request holds an unsigned number, its subcommand. A
// null request or a missing subcommand gives the base name alone, and a number that isn't in the
// table is appended as it is, as in clientPIN.9.
std::string commandName(std::uint8_t command, Item* request) {
  const Item* sub = request != nullptr ? entry(*request, 2) : nullptr;
  const std::optional<std::uint64_t> subCommand =
      sub != nullptr && sub->kind == Item::Kind::Unsigned ? std::optional(sub->argument) : std::nullopt;
  const auto named = [&subCommand](const std::string& base, const std::map<std::uint64_t, const char*>& names) {
    if (!subCommand) return base;
    const auto found = names.find(*subCommand);
    return base + "." + (found != names.end() ? std::string(found->second) : std::to_string(*subCommand));
  };
  switch (command) {
    case kGetInfo: return "getInfo";
    case kReset: return "reset";
    case kClientPin:
      return named("clientPIN", {{1, "getRetries"},
                                 {2, "getKeyAgreement"},
                                 {3, "setPIN"},
                                 {4, "changePIN"},
                                 {5, "getPINToken"},
                                 {7, "getUVRetries"}});
    case kFingerprint:
      // This request is recognised by having key 6 and no subcommand, so it must be tested before
      // the table is consulted.
      if (request != nullptr && entry(*request, 6) != nullptr && subCommand == std::nullopt) {
        return "fingerprint.getModality";
      }
      return named("fingerprint", {{1, "enrollBegin"},
                                   {2, "enrollCaptureNextSample"},
                                   {3, "cancelCurrentEnrollment"},
                                   {4, "enumerateEnrollments"},
                                   {5, "setFriendlyName"},
                                   {6, "removeEnrollment"},
                                   {7, "getFingerprintSensorInfo"},
                                   {0xF0, "vendorListTemplates"},
                                   {0xF2, "vendorFingerRetries"}});
    default: return "command";
  }
}

// The first byte is the command and the rest must be exactly one CBOR item. The payload 06 A2 01
// 01 02 01 becomes "0x06 clientPIN.getRetries {1: 1, 2: 1}".
std::string cborLine(const Bytes& payload) {
  if (payload.empty()) return "(empty)";
  const std::uint8_t command = payload[0];
  std::string line = byteText(command) + " ";
  if (payload.size() == 1) return line + commandName(command, nullptr);
  const Bytes body(payload.begin() + 1, payload.end());
  Decoder decoder(body);
  std::optional<Item> request = decoder.item();
  // Bytes left over after a good item count as a failure too. The body is then shown whole in hex,
  // with no masking, because no fields can be located reliably.
  if (!request || !decoder.atEnd()) {
    return line + commandName(command, nullptr) + " not one CBOR item: h'" + hexOf(body.data(), body.size()) + "'";
  }
  // Masking has to come before diagnostic, which checks the masks while printing.
  maskVarying(command, *request);
  return line + commandName(command, &*request) + " " + diagnostic(*request);
}

// ---- CTAPHID: messages out of reports ----

std::string hidName(std::uint8_t command) {
  // Expects the command with its top bit removed, as Messages::add stores it. Unknown commands get
  // the bit back and so appear as they were on the wire.
  switch (command) {
    case 0x01: return "PING";
    case 0x03: return "MSG";
    case 0x04: return "LOCK";
    case 0x06: return "INIT";
    case 0x08: return "WINK";
    case 0x10: return "CBOR";
    case 0x11: return "CANCEL";
    default: return byteText(command | 0x80);
  }
}

struct Message {
  std::uint32_t cid = 0;
  std::uint8_t command = 0;
  // The total announced by the initial packet. The message is complete when the payload has grown
  // to this size.
  std::size_t length = 0;
  Bytes payload;
  std::uint8_t nextSequence = 0;
  int thread = 0;                  // 0: the window thread
  std::vector<std::string> notes;  // what is out of the ordinary in its reports
};

// The request a message carries, after its channel.
std::string requestText(const Message& message) {
  std::string line = hidName(message.command);
  // Only an INIT of the normal 8 bytes is taken to be a nonce and hidden; with another length its
  // data is printed in hex.
  if (message.command == 0x06 && message.payload.size() == 8) {
    line += " <nonce, 8 bytes>";
  } else if (message.command == 0x10) {
    line += " " + cborLine(message.payload);
  } else if (!message.payload.empty()) {
    line += " h'" + hexOf(message.payload.data(), message.payload.size()) + "'";
  }
  for (const std::string& note : message.notes) line += " (" + note + ")";
  return line;
}

// The messages of the reports, in the order their last report was written.
class Messages {
 public:
  // Feeds one report into the message open on its channel, or starts a new one. Must be called in
  // the order the reports were written, since sequence numbers are checked against what came
  // before.
  void add(const Written& written) {
    const Report& report = written.report;
    // Index 0 of a report is the report ID, so the packet starts at index 1. The channel is its
    // first four bytes, highest first.
    const std::uint32_t cid = (std::uint32_t{report[1]} << 24) | (std::uint32_t{report[2]} << 16) |
                              (std::uint32_t{report[3]} << 8) | report[4];
    const std::uint8_t* packet = report.data() + 1;
    std::vector<std::string> notes;
    if (report[0] != 0) notes.push_back("report ID " + std::to_string(report[0]));
    // The top bit tells an initial packet's command from a continuation's sequence number, which
    // stays below 0x80.
    if ((packet[4] & 0x80) != 0) {
      // A new initial packet ends whatever was still unfinished on the same channel. The old
      // message is kept with a note so that its data isn't lost from the output.
      if (auto open = pending_.find(cid); open != pending_.end()) {
        open->second.notes.push_back("left incomplete");
        done_.push_back(std::move(open->second));
        pending_.erase(open);
      }
      Message message;
      message.cid = cid;
      message.command = static_cast<std::uint8_t>(packet[4] & 0x7F);
      message.length = (std::size_t{packet[5]} << 8) | packet[6];
      message.thread = written.thread;
      message.notes = notes;
      take(message, packet + 7, kInitPayload);
      // True at once for a message that fits in one packet, including one of length zero.
      if (message.payload.size() == message.length) {
        done_.push_back(std::move(message));
      } else {
        // Keyed by channel, so that messages on different channels can have their packets mixed
        // without disturbing each other.
        pending_[cid] = std::move(message);
      }
      return;
    }
    auto open = pending_.find(cid);
    if (open == pending_.end() || packet[4] != open->second.nextSequence) {
      // A continuation with no open message, or with the wrong sequence number, becomes an entry
      // of its own. Its payload starts at the sequence byte so that the number can be seen, and
      // the command 0x7F is printed as 0xff. An open message on the channel is left as it was,
      // still waiting for the number it expected.
      Message stray;
      stray.cid = cid;
      stray.command = 0x7F;
      stray.thread = written.thread;
      stray.payload.assign(packet + 4, packet + platform::kReportSize);
      stray.notes.push_back("continuation out of place");
      done_.push_back(std::move(stray));
      return;
    }
    Message& message = open->second;
    message.notes.insert(message.notes.end(), notes.begin(), notes.end());
    ++message.nextSequence;
    take(message, packet + 5, kContinuationPayload);
    if (message.payload.size() == message.length) {
      // The reference points into the map's element, so the message has to be moved out before
      // that element is erased.
      done_.push_back(std::move(message));
      pending_.erase(open);
    }
  }

  // Hands over the list and leaves the object without it, so this is to be called once, after the
  // last add. Messages still open are appended at the end in order of channel number, as the map
  // iterates.
  std::vector<Message> done() {
    for (auto& [cid, message] : pending_) {
      message.notes.push_back("left incomplete");
      done_.push_back(std::move(message));
    }
    pending_.clear();
    return std::move(done_);
  }

 private:
  // Takes the message's bytes from a packet's data; the rest of the packet is padding, zero.
  static void take(Message& message, const std::uint8_t* data, std::size_t size) {
    // The payload never exceeds the length, because no call takes more than what is missing, so
    // the subtraction can't wrap. With 64-byte reports and a length of 100, the first packet gives
    // 57 bytes and the second 43 of its 59, leaving 16 to be checked as padding.
    const std::size_t used = std::min(size, message.length - message.payload.size());
    message.payload.insert(message.payload.end(), data, data + used);
    for (std::size_t index = used; index < size; ++index) {
      if (data[index] != 0) {
        message.notes.push_back("padding not zero");
        // One note per packet is enough, however many bytes are set.
        break;
      }
    }
  }

  std::map<std::uint32_t, Message> pending_;
  std::vector<Message> done_;
};

// The requests of one thread within a stretch where only workers send.
struct Block {
  int thread = 0;
  std::vector<const Message*> messages;
  std::string order;  // what the block sends, channels left out: blocks of one stretch sort by it
};

// The window thread's requests keep their order and their place among the workers'. Between two
// of them, the workers' requests go by worker, each worker's in its order: workers that run at
// the same time (the program starts a cancel and a template refresh at once) interleave as the
// system schedules them, so their blocks are put in the order of what they send.
std::vector<const Message*> canonicalOrder(const std::vector<Message>& messages) {
  std::vector<const Message*> ordered;
  std::vector<Block> stretch;
  // Closes the current stretch: sorts its blocks, appends their messages and starts afresh. The
  // sort is stable, so workers that sent the same text stay in the order they first appeared.
  const auto flush = [&] {
    std::stable_sort(stretch.begin(), stretch.end(), [](const Block& a, const Block& b) { return a.order < b.order; });
    for (const Block& block : stretch) ordered.insert(ordered.end(), block.messages.begin(), block.messages.end());
    stretch.clear();
  };
  for (const Message& message : messages) {
    if (message.thread == 0) {
      flush();
      ordered.push_back(&message);
      continue;
    }
    auto block = std::find_if(stretch.begin(), stretch.end(),
                              [&message](const Block& each) { return each.thread == message.thread; });
    if (block == stretch.end()) block = stretch.insert(stretch.end(), Block{message.thread, {}, ""});
    block->messages.push_back(&message);
    // The sort key is the printed request, which contains neither channel nor thread number and
    // has its varying fields masked. Sorting by raw bytes would let random values decide the
    // order.
    block->order += requestText(message) + "\n";
  }
  // Workers' requests after the last one from the window thread are still waiting in the stretch.
  flush();
  return ordered;
}

}  // namespace

std::vector<std::string> requestLines(const std::vector<Written>& written) {
  Messages messages;
  for (const Written& each : written) messages.add(each);
  const std::vector<Message> all = messages.done();
  // Channels and workers are named in the order they first appear: the key hands out the
  // channel numbers, and worker threads are the system's.
  std::map<std::uint32_t, int> channels;
  std::map<int, int> workers;
  std::vector<std::string> lines;
  // Numbers are given out while walking the canonical order, not the recorded one; otherwise the
  // interleaving of workers would leak back in through their names.
  for (const Message* message : canonicalOrder(all)) {
    std::string line;
    if (message->thread == 0) {
      line = "window   ";
    } else {
      // The size is read before the insertion, and emplace leaves an existing entry alone. Threads
      // 7, 3 and 7 are therefore named 1, 2 and 1. Channels are numbered below in the same way.
      const auto worker = workers.emplace(message->thread, static_cast<int>(workers.size()) + 1).first;
      line = "worker " + std::to_string(worker->second) + " ";
    }
    // The broadcast channel is the same in each run, so it gets a fixed word and doesn't use up a
    // channel number.
    if (message->cid == kBroadcast) {
      line += "broadcast ";
    } else {
      const auto channel = channels.emplace(message->cid, static_cast<int>(channels.size()) + 1).first;
      line += "channel" + std::to_string(channel->second) + " ";
    }
    lines.push_back(line + requestText(*message));
  }
  return lines;
}

}  // namespace traces
