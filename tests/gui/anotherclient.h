// Another FIDO client on the same key, as a browser or a password manager would be: on a
// thread of its own it allocates a channel and asks for the key's information again and again,
// on its own handle, so that its reports reach every other open handle too. A busy key is asked
// again a moment later; a key pulled out is opened again once it is back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// One 64-byte HID report to or from the key's file: written behind report ID 0, read whole
// within the time given.
namespace hidreport {

using Report = std::array<std::uint8_t, 64>;

inline bool send(int fd, const Report& report) {
  // Byte 0 stays zero and the report fills bytes 1 to 64, so a write that takes fewer than all 65
  // bytes counts as a failure.
  std::uint8_t buffer[65] = {0};
  std::memcpy(buffer + 1, report.data(), report.size());
  return ::write(fd, buffer, sizeof buffer) == 65;
}

// A timeout, a poll error, a hang-up without data and a short read all give false, so callers
// can't tell a silent key from a lost one.
inline bool receive(int fd, Report& report, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, timeoutMs) <= 0 || (entry.revents & POLLIN) == 0) return false;
  return ::read(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
}

}  // namespace hidreport

// The worker thread alone uses fd_ and random_ once it runs; what the test's thread reads or sets
// meanwhile (stopping_, channel_, answered_) is atomic.
class AnotherClient {
 public:
  explicit AnotherClient(std::string devicePath) : path_(std::move(devicePath)) {
    // Started in the constructor's body rather than its initialiser list, so every member,
    // including those declared after path_, is initialised before run() reads it.
    thread_ = std::thread([this] { run(); });
  }
  ~AnotherClient() { stop(); }
  AnotherClient(const AnotherClient&) = delete;
  AnotherClient& operator=(const AnotherClient&) = delete;

  // May be called repeatedly: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing more. The join can wait for a receive already under way, up to
  // 2000 ms in exchangeGetInfo().
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Its channel as the key's trace writes it ("" before it has one).
  std::string channelText() const {
    // Loaded once, so that the test for zero and the text printed use the same value even if the
    // worker changes the channel in between.
    const std::uint32_t cid = channel_.load();
    if (cid == 0) return "";
    char text[16];
    // Eight lower-case hex digits with leading zeros: 0x1A2B becomes "00001a2b".
    std::snprintf(text, sizeof text, "%08x", cid);
    return text;
  }
  int answeredExchanges() const { return answered_.load(); }

 private:
  using Report = hidreport::Report;
  static constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
  // The command bytes carry the top bit 0x80, which marks a message's first report; a continuation
  // report has a sequence number below 0x80 in the same place.
  static constexpr std::uint8_t kInit = 0x86, kCbor = 0x90, kKeepAlive = 0xBB, kError = 0xBF;
  static constexpr std::uint8_t kErrorBusy = 0x06;
  static constexpr std::uint8_t kGetInfo = 0x04;

  void run() {
    // Each turn opens the file afresh and takes a new channel, because a false from either step
    // means the handle can't be relied on any more. The pauses keep an absent key from turning
    // this into a busy loop.
    while (!stopping_) {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd_ < 0) {
        pause(50);
        continue;
      }
      if (allocateChannel()) {
        while (!stopping_ && exchangeGetInfo()) pause(5);
      }
      ::close(fd_);
      fd_ = -1;
      pause(20);
    }
  }

  // Answers to every client's INIT arrive on the broadcast channel, so the random nonce, which the
  // key echoes, is what tells this client's answer from another's.
  bool allocateChannel() {
    std::array<std::uint8_t, 8> nonce{};
    for (auto& byte : nonce) byte = static_cast<std::uint8_t>(random_());
    Report request = header(kBroadcast, kInit, nonce.size());
    std::memcpy(request.data() + 7, nonce.data(), nonce.size());
    if (!send(request)) return false;
    Report answer{};
    // The 1000 ms apply to each report, not to the whole wait: a report meant for someone else
    // starts the time again.
    while (receive(answer, 1000)) {
      if (cidOf(answer) == kBroadcast && answer[4] == kInit && std::memcmp(answer.data() + 7, nonce.data(), 8) == 0) {
        // The payload starts at byte 7 with the 8 nonce bytes, so the new channel is in bytes 15
        // to 18, highest byte first: 12 34 56 78 gives 0x12345678.
        channel_ = (std::uint32_t{answer[15]} << 24) | (std::uint32_t{answer[16]} << 16) |
                   (std::uint32_t{answer[17]} << 8) | answer[18];
        return true;
      }
    }
    return false;
  }

  // One getInfo: true when the key answered (or refused), false when the handle has failed.
  bool exchangeGetInfo() {
    Report request = header(channel_, kCbor, 1);
    request[7] = kGetInfo;
    if (!send(request)) return false;
    std::size_t expected = 0;
    std::size_t received = 0;
    Report report{};
    while (!stopping_) {
      if (!receive(report, 2000)) return false;
      // Reports for other clients reach this handle too; counting one of them would corrupt the
      // length reached so far.
      if (cidOf(report) != channel_.load()) continue;
      // Nothing received yet means that this is the answer's first report, the one with a command
      // and a length.
      if (received == 0) {
        if (report[4] == kKeepAlive) continue;
        // A refusal keeps the handle and channel: returning true lets run() ask again after its
        // own 5 ms, so about 25 ms after a busy key. It isn't counted in answered_.
        if (report[4] == kError) {
          if (report[7] == kErrorBusy) pause(20);  // the key serves someone else for a moment
          return true;
        }
        if (report[4] != kCbor) return true;
        expected = (std::size_t{report[5]} << 8) | report[6];
        // The first report has room for 64 - 7 = 57 payload bytes, a continuation for 64 - 5 = 59.
        // An answer of 150 bytes therefore counts up as 57, 116, 150, the last step being cut to
        // the 34 still due.
        received = std::min<std::size_t>(expected, 57);
      } else if ((report[4] & 0x80) == 0) {
        received += std::min<std::size_t>(expected - received, 59);
      }
      if (received >= expected) {
        // Reached when the whole announced length has come in; the content itself is neither kept
        // nor checked.
        ++answered_;
        return true;
      }
    }
    return false;
  }

  // Lays out a message's first report: channel in bytes 0 to 3, command in 4, length in 5 and 6,
  // highest byte first, payload from 7. The length is that of the whole message, even where it
  // continues in further reports.
  static Report header(std::uint32_t cid, std::uint8_t command, std::size_t length) {
    Report report{};
    report[0] = static_cast<std::uint8_t>(cid >> 24);
    report[1] = static_cast<std::uint8_t>(cid >> 16);
    report[2] = static_cast<std::uint8_t>(cid >> 8);
    report[3] = static_cast<std::uint8_t>(cid);
    report[4] = command;
    report[5] = static_cast<std::uint8_t>(length >> 8);
    report[6] = static_cast<std::uint8_t>(length);
    return report;
  }

  static std::uint32_t cidOf(const Report& report) {
    return (std::uint32_t{report[0]} << 24) | (std::uint32_t{report[1]} << 16) | (std::uint32_t{report[2]} << 8) |
           report[3];
  }

  bool send(const Report& report) { return hidreport::send(fd_, report); }
  bool receive(Report& report, int timeoutMs) { return hidreport::receive(fd_, report, timeoutMs); }

  void pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

  std::string path_;
  int fd_ = -1;
  std::mt19937 random_{std::random_device{}()};
  std::atomic<bool> stopping_{false};
  // Zero stands for no channel yet. After a reopening the old number stays until a new one is
  // allocated.
  std::atomic<std::uint32_t> channel_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Another client that manages passkeys, as a browser's settings page does, on a handle and a
// channel of its own: it takes a PIN token with the credential management permission (PIN
// protocol one), which replaces the token any other client holds, and deletes a passkey with
// it. It runs each exchange to its end on the calling thread, so the test knows what the key
// holds once a call returns.
class PasskeyManagingClient {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit PasskeyManagingClient(std::string devicePath) : path_(std::move(devicePath)) {}

  // A channel of its own; false when the key gave none.
  bool start() {
    // Must succeed before takeToken() or deletePasskey(), since cbor() gives -1 while channel_ is
    // 0. The handle closes on return, but the channel number is used again on the later handles.
    std::array<std::uint8_t, 8> nonce{};
    CryptoPP::AutoSeededRandomPool random;
    random.GenerateBlock(nonce.data(), nonce.size());
    Handle handle(path_);
    if (!handle.ok()) return false;
    Report request = header(kBroadcast, kInit, nonce.size());
    std::memcpy(request.data() + 7, nonce.data(), nonce.size());
    if (!handle.send(request)) return false;
    Report answer{};
    while (handle.receive(answer, 2000)) {
      if (cidOf(answer) == kBroadcast && answer[4] == kInit && std::memcmp(answer.data() + 7, nonce.data(), 8) == 0) {
        channel_ = cidOf(answer.data() + 15);
        return true;
      }
    }
    return false;
  }

  // Its channel as the key's trace writes it ("" before it has one).
  std::string channelText() const {
    if (channel_ == 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%08x", channel_);
    return text;
  }

  // A token for passkey management with this PIN: true when the key granted one.
  bool takeToken(const std::string& pin) {
    // Runs PIN protocol one in two exchanges: the key's public key is fetched, a shared secret is
    // agreed from it, and the PIN's hash goes out encrypted under that secret, with the token
    // coming back the same way.
    Bytes answer;
    // Asks for the key agreement key: protocol 1 under key 1, sub-command 2 under key 2, encoded
    // as a2 01 01 02 02. A refusal and a missing answer are both non-zero here.
    if (cbor(kClientPin, Writer().map(2).number(1).number(1).number(2).number(2).bytes(), answer) != 0) return false;
    const std::optional<Item> agreement = Item::parse(answer);
    // These pointers lead into agreement, which must outlive them. Key 1 holds a COSE key whose -2
    // and -3 are the point's coordinates.
    const Item* key = agreement ? agreement->find(1) : nullptr;
    const Item* keyX = key ? key->find(-2) : nullptr;
    const Item* keyY = key ? key->find(-3) : nullptr;
    // Both coordinates must be exactly 32 bytes, because they're copied to fixed places in the
    // 65-byte point below.
    if (keyX == nullptr || keyY == nullptr || keyX->bytes.size() != 32 || keyY->bytes.size() != 32) return false;

    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::ECDH<CryptoPP::ECP>::Domain domain(CryptoPP::ASN1::secp256r1());
    CryptoPP::SecByteBlock ownPrivate(domain.PrivateKeyLength());
    CryptoPP::SecByteBlock ownPublic(domain.PublicKeyLength());
    domain.GenerateKeyPair(random, ownPrivate, ownPublic);
    CryptoPP::SecByteBlock peer(65);
    // An uncompressed point is 0x04, then X at 1 to 32 and Y at 33 to 64.
    peer[0] = 0x04;
    std::copy(keyX->bytes.begin(), keyX->bytes.end(), peer.begin() + 1);
    std::copy(keyY->bytes.begin(), keyY->bytes.end(), peer.begin() + 33);
    CryptoPP::SecByteBlock point(domain.AgreedValueLength());
    // The size check also covers the slices of ownPublic taken for ownX and ownY. Agree() fails
    // for a peer value that isn't a valid point.
    if (ownPublic.size() != 65 || !domain.Agree(point, ownPrivate, peer)) return false;
    // The hash of the agreed value is the AES key for both directions: aes() encrypts the PIN hash
    // with it and later decrypts the token.
    CryptoPP::SHA256().CalculateDigest(secret_.data(), point.data(), point.size());

    std::array<std::uint8_t, 32> pinHash{};
    CryptoPP::SHA256().CalculateDigest(pinHash.data(), reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
    // Protocol one sends the first 16 bytes of the PIN's SHA-256, which is exactly one AES block
    // and so needs no padding.
    const Bytes pinHashEnc = aes(true, Bytes(pinHash.begin(), pinHash.begin() + 16));
    const Bytes ownX(ownPublic.begin() + 1, ownPublic.begin() + 33);
    const Bytes ownY(ownPublic.begin() + 33, ownPublic.end());
    Writer request;
    // Sub-command 9 asks for a token with permissions: key 3 is this client's public key, 6 the
    // encrypted PIN hash, 9 the permission bits. Each map() count must match the pairs written
    // after it.
    request.map(5).number(1).number(1).number(2).number(9).number(3);
    request.map(5).number(1).number(2).number(3).negative(-25).negative(-1).number(1).negative(-2).bytes(ownX);
    request.negative(-3).bytes(ownY).number(6).bytes(pinHashEnc).number(9).number(kCredentialManagementPermission);
    if (cbor(kClientPin, request.bytes(), answer) != 0) return false;
    const std::optional<Item> granted = Item::parse(answer);
    const Item* tokenEnc = granted ? granted->find(2) : nullptr;
    // Decryption works on whole blocks without padding, so an empty or uneven token is refused
    // first. A failure up to here leaves token_ as it was, though secret_ may already be new.
    if (tokenEnc == nullptr || tokenEnc->bytes.empty() || tokenEnc->bytes.size() % 16 != 0) return false;
    token_ = aes(false, tokenEnc->bytes);
    return true;
  }

  // deleteCredential of this credential id with the token: the key's status (0: deleted), or
  // -1 without an answer.
  int deletePasskey(const Bytes& credentialId) {
    // Needs a token from takeToken(), which is the MAC's key. The parameters are encoded once, so
    // the bytes signed and the bytes sent are identical.
    Writer params;
    params.map(1).number(2).map(2).text("id").bytes(credentialId).text("type").text("public-key");
    // The MAC covers the sub-command byte followed by the encoded parameters, as credential
    // management requires; the command byte that cbor() adds isn't part of it.
    Bytes signedPart{kDeleteCredential};
    signedPart.insert(signedPart.end(), params.bytes().begin(), params.bytes().end());
    std::array<std::uint8_t, 32> mac{};
    CryptoPP::HMAC<CryptoPP::SHA256> hmac(token_.data(), token_.size());
    hmac.CalculateDigest(mac.data(), signedPart.data(), signedPart.size());
    Writer request;
    request.map(4).number(1).number(kDeleteCredential).number(2).raw(params.bytes()).number(3).number(1).number(4);
    // Protocol one takes the first 16 of the HMAC's 32 bytes.
    request.bytes(Bytes(mac.begin(), mac.begin() + 16));
    Bytes answer;
    return cbor(kCredentialManagement, request.bytes(), answer);
  }

 private:
  using Report = hidreport::Report;
  static constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
  static constexpr std::uint8_t kInit = 0x86, kCbor = 0x90, kKeepAlive = 0xBB, kError = 0xBF;
  static constexpr std::uint8_t kClientPin = 0x06, kCredentialManagement = 0x0A;
  static constexpr std::uint8_t kDeleteCredential = 0x06;
  static constexpr std::uint8_t kCredentialManagementPermission = 0x04;

  // The few CBOR forms these requests take.
  class Writer {
   public:
    Writer& number(std::uint64_t value) { return head(0, value); }
    // CBOR stores a negative number n as -1 - n: -25 becomes 24, which no longer fits the first
    // byte and is written as 38 18.
    Writer& negative(std::int64_t value) { return head(1, static_cast<std::uint64_t>(-1 - value)); }
    Writer& bytes(const Bytes& value) {
      head(2, value.size());
      return raw(value);
    }
    Writer& text(const std::string& value) {
      head(3, value.size());
      out_.insert(out_.end(), value.begin(), value.end());
      return *this;
    }
    // Writes the head alone; the caller must follow it with that many keys, each with its value.
    Writer& map(std::size_t entries) { return head(5, entries); }
    Writer& raw(const Bytes& encoded) {
      out_.insert(out_.end(), encoded.begin(), encoded.end());
      return *this;
    }
    // Refers to the writer's own buffer, so it's valid as long as the writer lives; for a
    // temporary one, to the end of the full expression.
    const Bytes& bytes() const { return out_; }

   private:
    // The top three bits hold the major type, the low five the value, or 24 or 25 when one or two
    // bytes follow. A 32-byte string starts 58 20, the number 300 is 19 01 2c. Values must not
    // exceed 65535.
    Writer& head(std::uint8_t major, std::uint64_t value) {
      const std::uint8_t type = static_cast<std::uint8_t>(major << 5);
      if (value < 24) {
        out_.push_back(type | static_cast<std::uint8_t>(value));
      } else if (value <= 0xFF) {
        out_.insert(out_.end(), {static_cast<std::uint8_t>(type | 24), static_cast<std::uint8_t>(value)});
      } else {
        out_.insert(out_.end(), {static_cast<std::uint8_t>(type | 25), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value)});
      }
      return *this;
    }
    Bytes out_;
  };

  // An answer's CBOR: integers, byte and text strings, arrays, maps and simple values.
  struct Item {
    std::uint8_t major = 0;
    std::int64_t value = 0;  // an integer, or a length
    Bytes bytes;
    std::vector<std::pair<Item, Item>> entries;

    // Compares integer keys, positive or negative, and passes over text keys; the first match
    // wins. An item without entries gives null.
    const Item* find(std::int64_t key) const {
      for (const auto& [entryKey, entryValue] : entries) {
        if (entryKey.major <= 1 && entryKey.value == key) return &entryValue;
      }
      return nullptr;
    }
    static std::optional<Item> parse(const Bytes& data) {
      std::size_t at = 0;
      std::optional<Item> item = read(data, at, 0);
      // Bytes left over after the one item make the whole answer invalid.
      if (!item || at != data.size()) return std::nullopt;
      return item;
    }
    static std::optional<Item> read(const Bytes& data, std::size_t& at, int depth) {
      // The depth limit bounds the recursion for deeply nested input; the outermost item is at
      // depth 0.
      if (at >= data.size() || depth > 8) return std::nullopt;
      Item item;
      item.major = data[at] >> 5;
      const std::uint8_t extra = data[at++] & 0x1F;
      std::uint64_t argument = extra;
      if (extra >= 24 && extra <= 27) {
        // 24, 25, 26 and 27 mean that 1, 2, 4 or 8 bytes follow. Higher codes are refused below,
        // which rules out indefinite lengths.
        const std::size_t length = std::size_t{1} << (extra - 24);
        if (at + length > data.size()) return std::nullopt;
        argument = 0;
        for (std::size_t index = 0; index < length; ++index) argument = (argument << 8) | data[at++];
      } else if (extra > 27) {
        return std::nullopt;
      }
      item.value = item.major == 1 ? -1 - static_cast<std::int64_t>(argument) : static_cast<std::int64_t>(argument);
      if (item.major == 2 || item.major == 3) {
        // Compared with the bytes that remain rather than by adding to at, which a huge 64-bit
        // length could overflow.
        if (argument > data.size() - at) return std::nullopt;
        item.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + argument));
        at += argument;
      } else if (item.major == 4 || item.major == 5) {
        for (std::uint64_t index = 0; index < argument; ++index) {
          // An array's elements are stored as values under a default key, so arrays and maps share
          // entries. A count larger than the data ends in a failed read, as each item takes at
          // least one byte.
          std::optional<Item> key = item.major == 5 ? read(data, at, depth + 1) : Item{};
          std::optional<Item> value = read(data, at, depth + 1);
          if (!key || !value) return std::nullopt;
          item.entries.emplace_back(std::move(*key), std::move(*value));
        }
      }
      return item;
    }
  };

  // A handle of its own for one exchange.
  class Handle {
   public:
    explicit Handle(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~Handle() {
      if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return fd_ >= 0; }
    bool send(const Report& report) { return hidreport::send(fd_, report); }
    bool receive(Report& report, int timeoutMs) { return hidreport::receive(fd_, report, timeoutMs); }

   private:
    int fd_;
  };

  // One CTAP2 command on the client's channel: the answer's status (its body in answer), or -1.
  int cbor(std::uint8_t command, const Bytes& request, Bytes& answer) {
    // Cleared first, so a failed exchange leaves no body from an earlier one.
    answer.clear();
    Handle handle(path_);
    if (!handle.ok() || channel_ == 0) return -1;
    Bytes message{command};
    message.insert(message.end(), request.begin(), request.end());
    Report report = header(channel_, kCbor, message.size());
    std::size_t sent = std::min<std::size_t>(message.size(), 57);
    std::memcpy(report.data() + 7, message.data(), sent);
    if (!handle.send(report)) return -1;
    // Continuations number from 0 and carry 59 bytes each: a message of 120 bytes goes out as 57,
    // 59 and 4. The number must stay below 0x80, so a message can have at most 57 + 128 * 59 =
    // 7609 bytes.
    for (std::uint8_t sequence = 0; sent < message.size(); ++sequence) {
      // Emptied each time, so a short last chunk is followed by zeros and not by the previous
      // report's bytes.
      report = Report{};
      writeChannel(report.data(), channel_);
      report[4] = sequence;
      const std::size_t chunk = std::min<std::size_t>(message.size() - sent, 59);
      std::memcpy(report.data() + 5, message.data() + sent, chunk);
      sent += chunk;
      if (!handle.send(report)) return -1;
    }
    Bytes received;
    std::size_t expected = 0;
    while (handle.receive(report, 5000)) {
      if (cidOf(report) != channel_) continue;
      if (received.empty() && expected == 0) {
        if (report[4] == kKeepAlive) continue;
        if (report[4] != kCbor) return -1;  // an ERROR, or something else
        expected = (std::size_t{report[5]} << 8) | report[6];
        received.assign(report.begin() + 7, report.begin() + 7 + std::min<std::size_t>(expected, 57));
      } else if ((report[4] & 0x80) == 0) {
        const std::size_t chunk = std::min<std::size_t>(expected - received.size(), 59);
        received.insert(received.end(), report.begin() + 5, report.begin() + 5 + static_cast<std::ptrdiff_t>(chunk));
      }
      // The first byte received is the status, so at least one is needed; an answer of the status
      // alone leaves the body empty. A status is 0 to 255 and can't be mistaken for -1.
      if (expected > 0 && received.size() >= expected) {
        answer.assign(received.begin() + 1, received.end());
        return received[0];
      }
    }
    return -1;
  }

  // Uses secret_, so takeToken() must have derived it first. No padding is added or removed: the
  // input must be whole 16-byte blocks, and the output has the same size.
  Bytes aes(bool encrypt, const Bytes& input) const {
    const std::array<std::uint8_t, 16> iv{};
    Bytes output(input.size());
    if (encrypt) {
      CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(secret_.data(), secret_.size(), iv.data());
      cipher.ProcessData(output.data(), input.data(), input.size());
    } else {
      CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(secret_.data(), secret_.size(), iv.data());
      cipher.ProcessData(output.data(), input.data(), input.size());
    }
    return output;
  }

  static Report header(std::uint32_t cid, std::uint8_t command, std::size_t length) {
    Report report{};
    writeChannel(report.data(), cid);
    report[4] = command;
    report[5] = static_cast<std::uint8_t>(length >> 8);
    report[6] = static_cast<std::uint8_t>(length);
    return report;
  }
  static void writeChannel(std::uint8_t* at, std::uint32_t cid) {
    // The shifts run 24, 16, 8, 0, putting the highest byte first, as cidOf() reads it back.
    for (int index = 0; index < 4; ++index) at[index] = static_cast<std::uint8_t>(cid >> (24 - 8 * index));
  }
  // Taking a pointer lets start() read the new channel from the middle of a report, at byte 15, as
  // well as from its beginning.
  static std::uint32_t cidOf(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
  }
  static std::uint32_t cidOf(const Report& report) { return cidOf(report.data()); }

  std::string path_;
  std::uint32_t channel_ = 0;
  std::array<std::uint8_t, 32> secret_{};
  // Empty until takeToken() succeeds; each later success replaces it.
  Bytes token_;
};
