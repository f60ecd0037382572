// A small CTAPHID client for the key's own tests: talks to the key's file the way a program
// talks to a hidraw node (open, 65-byte writes, poll, 64-byte reads).
#pragma once

#include "cbor.h"

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testclient {

using Bytes = std::vector<std::uint8_t>;
using Report = std::array<std::uint8_t, 64>;

// Turns CTAPHID messages into 64-byte reports and back, and builds CTAP2 requests and PIN protocol
// one on top of that. HidClient splits and reassembles messages for a channel, and its ctap call
// wraps a command byte and CBOR parameters into such a message. A channel comes from init and is
// passed to the later calls. PinClient borrows a HidClient, agrees a new secret before each PIN
// operation, and uses it to encrypt and authenticate what it sends. The token it obtains then keys
// the MAC in the two request builders at the end, whose output is meant as parameters for ctap.
inline constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
// The values include the top bit, which marks the first packet of a message. Continuation packets
// carry a sequence number below 0x80 in the same place, and receive tells them apart by that bit.
inline constexpr std::uint8_t kPing = 0x81, kMsg = 0x83, kInit = 0x86, kWink = 0x88, kCbor = 0x90, kCancel = 0x91,
                              kKeepalive = 0xBB, kError = 0xBF;

// A reassembled message: command keeps its top bit, so it compares directly with the constants
// above, and payload is cut to the announced length without the zero fill of the last report.
struct Message {
  std::uint32_t cid = 0;
  std::uint8_t command = 0;
  Bytes payload;
};

// Owns one file descriptor. A failed open leaves it at -1 and is reported by isOpen only; after
// that, write returns an error and read runs into its time limit, because poll ignores negative
// descriptors.
class HidClient {
 public:
  explicit HidClient(const std::string& path, int flags = O_RDWR | O_CLOEXEC) : fd_(::open(path.c_str(), flags)) {}
  ~HidClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor. Deleting the copies also leaves the class without
  // move operations, so it is passed by reference.
  HidClient(const HidClient&) = delete;
  HidClient& operator=(const HidClient&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes one report (with report ID 0 in front); returns errno, 0 on success.
  int write(const Report& report) {
    std::uint8_t buffer[65] = {0};
    std::memcpy(buffer + 1, report.data(), report.size());
    return ::write(fd_, buffer, sizeof buffer) == 65 ? 0 : errno;
  }

  // Waits up to timeoutMs for one report.
  std::optional<Report> read(int timeoutMs) {
    pollfd pfd{fd_, POLLIN, 0};
    // Polling first makes the time limit hold on blocking handles too. Timeout, interruption and a
    // dead device all come back as an empty result, so a caller who needs the cause has to use fd
    // directly.
    if (::poll(&pfd, 1, timeoutMs) != 1 || !(pfd.revents & POLLIN)) return std::nullopt;
    Report report{};
    if (::read(fd_, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return std::nullopt;
    return report;
  }

  // Builds the first packet: four channel bytes, high byte first, then command, two length bytes
  // and up to 57 data bytes. The length is separate from data because it covers the whole message:
  // 300 bytes give 1 and 44 in the length bytes, with 57 bytes of data in this packet.
  static Report packet(std::uint32_t cid, std::uint8_t command, std::size_t length, const Bytes& data = {}) {
    Report r{};
    for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
    r[4] = command;
    r[5] = static_cast<std::uint8_t>(length >> 8);
    r[6] = static_cast<std::uint8_t>(length);
    std::copy(data.begin(), data.begin() + static_cast<long>(std::min<std::size_t>(data.size(), 57)), r.begin() + 7);
    return r;
  }

  // The first packet has 7 header bytes and room for 57, later ones 5 header bytes and room for
  // 59. A payload of 100 bytes goes out as 57 and then 43 with sequence 0, the rest staying zero.
  // Sequence numbers remain below 0x80 up to 57 + 128 * 59 = 7609 bytes, which is the limit for
  // payload. Write errors are not returned; they show up as a missing answer.
  void send(std::uint32_t cid, std::uint8_t command, const Bytes& payload) {
    write(packet(cid, command, payload.size(), payload));
    std::size_t offset = std::min<std::size_t>(payload.size(), 57);
    for (std::uint8_t sequence = 0; offset < payload.size(); ++sequence) {
      Report r{};
      for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
      r[4] = sequence;
      const std::size_t take = std::min<std::size_t>(59, payload.size() - offset);
      std::copy(payload.begin() + static_cast<long>(offset), payload.begin() + static_cast<long>(offset + take),
                r.begin() + 5);
      offset += take;
      write(r);
    }
  }

  // The next message for cid, skipping keep-alives (their status bytes go to keepalives) and
  // reports of other channels.
  std::optional<Message> receive(std::uint32_t cid, int timeoutMs = 5000, Bytes* keepalives = nullptr) {
    for (;;) {
      // The time limit applies to each report, not to the whole call, so keep-alives and traffic
      // of other channels start the wait anew.
      auto first = read(timeoutMs);
      if (!first) return std::nullopt;
      const std::uint32_t from = cidOf(*first);
      // Handles also receive reports meant for others. Skipping packets without the top bit keeps
      // the tail of an earlier message from being taken for a new one.
      if (from != cid || !((*first)[4] & 0x80)) continue;
      if ((*first)[4] == kKeepalive) {
        if (keepalives) keepalives->push_back((*first)[7]);
        continue;
      }
      Message message{from, (*first)[4], {}};
      const std::size_t length = (std::size_t{(*first)[5]} << 8) | (*first)[6];
      message.payload.assign(first->begin() + 7,
                             first->begin() + 7 + static_cast<long>(std::min<std::size_t>(length, 57)));
      // A length of 100 takes 57 bytes from the first packet and 43 of the 59 in the next.
      // Sequence numbers are not compared, so this relies on the channel's reports arriving in
      // order.
      while (message.payload.size() < length) {
        auto next = read(timeoutMs);
        if (!next) return std::nullopt;
        if (cidOf(*next) != cid) continue;
        const std::size_t take = std::min<std::size_t>(59, length - message.payload.size());
        message.payload.insert(message.payload.end(), next->begin() + 5, next->begin() + 5 + static_cast<long>(take));
      }
      return message;
    }
  }

  static std::uint32_t cidOf(const Report& r) {
    // The bytes are widened before shifting: as a plain int, a first byte of 0x80 or more shifted
    // by 24 would not fit.
    return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
  }

  // CTAPHID_INIT on the broadcast channel; the new channel, or 0.
  std::uint32_t init() {
    const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
    send(kBroadcast, kInit, nonce);
    // Answers to other clients also arrive on the broadcast channel, so messages that do not match
    // are passed over. The limit of 16 ends the search when unrelated messages keep coming.
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto answer = receive(kBroadcast);
      if (!answer) return 0;
      // The 17 bytes start with the eight nonce bytes echoed back, followed by the four bytes of
      // the new channel; the last five are not used here.
      if (answer->command == kInit && answer->payload.size() == 17 &&
          std::equal(nonce.begin(), nonce.end(), answer->payload.begin())) {
        return (std::uint32_t{answer->payload[8]} << 24) | (std::uint32_t{answer->payload[9]} << 16) |
               (std::uint32_t{answer->payload[10]} << 8) | answer->payload[11];
      }
    }
    return 0;
  }

  // One CTAP2 command: the status byte and the decoded answer (if any).
  struct CtapResult {
    // Holds the key's own status byte when it answered with a CBOR message; values outside 0 to
    // 255 come from this client.
    int status = -1;  // -1: no answer
    std::optional<virtualkey::cbor::Value> body;
    Bytes raw;
  };
  CtapResult ctap(std::uint32_t cid, std::uint8_t command, const Bytes& params, int timeoutMs = 5000,
                  Bytes* keepalives = nullptr) {
    Bytes message{command};
    message.insert(message.end(), params.begin(), params.end());
    send(cid, kCbor, message);
    CtapResult result;
    auto answer = receive(cid, timeoutMs, keepalives);
    if (!answer) return result;
    if (answer->command != kCbor || answer->payload.empty()) {
      // A CTAPHID error is moved above the range of CTAP2 status bytes, so error code 6 becomes
      // 0x106 and cannot be mistaken for status 6. Other unexpected answers, including an empty
      // one, give -2.
      result.status = answer->command == kError && !answer->payload.empty() ? 0x100 | answer->payload[0] : -2;
      return result;
    }
    result.status = answer->payload[0];
    result.raw.assign(answer->payload.begin() + 1, answer->payload.end());
    // Many answers consist of a status byte alone; body then stays empty.
    if (result.raw.size()) result.body = virtualkey::cbor::decode(result.raw.data(), result.raw.size());
    return result;
  }

 private:
  int fd_;
};

// PIN protocol one, platform side, on Crypto++.
class PinClient {
 public:
  // Keeps a reference, so the HidClient must outlive this object, and cid must be a channel
  // obtained from init.
  PinClient(HidClient& hid, std::uint32_t cid) : hid_(hid), cid_(cid) {}

  // Agrees a shared secret with the key; false when the key does not answer as expected.
  bool agree() {
    // Subcommand 2 of the PIN command asks for the key's public key for protocol 1.
    auto answer = hid_.ctap(cid_, 0x06, virtualkey::cbor::Value::map().put(1, u(1)).put(2, u(2)).encode());
    if (answer.status != 0 || !answer.body) return false;
    const auto* cose = answer.body->find(1);
    if (!cose || !cose->find(-2) || !cose->find(-3)) return false;
    CryptoPP::ECDH<CryptoPP::ECP>::Domain domain(CryptoPP::ASN1::secp256r1());
    CryptoPP::SecByteBlock priv(domain.PrivateKeyLength()), pub(domain.PublicKeyLength());
    // A new key pair is made on each call, so secret and public key change together. They are
    // stored after the last check, which means a failed call leaves the earlier values in place.
    domain.GenerateKeyPair(rng_, priv, pub);
    // An uncompressed point: the byte 4, then x and y. The copies below rely on both coordinates
    // being 32 bytes long, filling positions 1 to 32 and 33 to 64.
    CryptoPP::SecByteBlock peer(65);
    peer[0] = 4;
    const auto& x = cose->find(-2)->byteString();
    const auto& y = cose->find(-3)->byteString();
    std::copy(x.begin(), x.end(), peer.begin() + 1);
    std::copy(y.begin(), y.end(), peer.begin() + 33);
    CryptoPP::SecByteBlock z(domain.AgreedValueLength());
    if (!domain.Agree(z, priv, peer)) return false;
    // Protocol one uses the SHA-256 of the agreed x coordinate, not the coordinate itself, as the
    // key for both AES and HMAC.
    CryptoPP::SHA256().CalculateDigest(secret_.data(), z.data(), z.size());
    platformX_.assign(pub.begin() + 1, pub.begin() + 33);
    platformY_.assign(pub.begin() + 33, pub.begin() + 65);
    return true;
  }

  // The public half in COSE form, key type 2 (EC2) on curve 1 (P-256). It has to be built after
  // agree, since the coordinates are empty before that.
  virtualkey::cbor::Value platformKey() const {
    return virtualkey::cbor::Value::map()
        .put(1, u(2))
        .put(3, virtualkey::cbor::Value::integer(-7))
        .put(-1, u(1))
        .put(-2, virtualkey::cbor::Value::bytes(platformX_))
        .put(-3, virtualkey::cbor::Value::bytes(platformY_));
  }

  int setPin(const std::string& pin) {
    if (!agree()) return -1;
    Bytes padded(pin.begin(), pin.end());
    // The length sent is fixed at 64, so the ciphertext does not reveal the PIN's length: "1234"
    // becomes 4 bytes and 60 zeros. A longer string would be cut here.
    padded.resize(64, 0);
    const Bytes newPinEnc = encrypt(padded);
    auto request = virtualkey::cbor::Value::map()
                       .put(1, u(1))
                       .put(2, u(3))
                       .put(3, platformKey())
                       .put(4, virtualkey::cbor::Value::bytes(mac(secret_, newPinEnc)))
                       .put(5, virtualkey::cbor::Value::bytes(newPinEnc));
    return hid_.ctap(cid_, 0x06, request.encode()).status;
  }

  // changePIN from current to next; the key's status byte, -1 when no key agreement.
  int changePin(const std::string& current, const std::string& next) {
    if (!agree()) return -1;
    Bytes padded(next.begin(), next.end());
    padded.resize(64, 0);
    const Bytes newPinEnc = encrypt(padded);
    const Bytes pinHashEnc = encrypt(pinHash(current));
    // The MAC covers both ciphertexts in this order, 64 bytes and then 16. Swapping them would
    // produce a different value from the one the protocol defines.
    Bytes signedPart = newPinEnc;
    signedPart.insert(signedPart.end(), pinHashEnc.begin(), pinHashEnc.end());
    auto request = virtualkey::cbor::Value::map()
                       .put(1, u(1))
                       .put(2, u(4))
                       .put(3, platformKey())
                       .put(4, virtualkey::cbor::Value::bytes(mac(secret_, signedPart)))
                       .put(5, virtualkey::cbor::Value::bytes(newPinEnc))
                       .put(6, virtualkey::cbor::Value::bytes(pinHashEnc));
    return hid_.ctap(cid_, 0x06, request.encode()).status;
  }

  // The PIN token, or nothing; status gets the key's status byte.
  std::optional<Bytes> token(const std::string& pin, int* status = nullptr) {
    return requestToken(pin, std::nullopt, "", status);
  }
  // A token with permissions (getPinUvAuthTokenUsingPinWithPermissions), bound to rpId unless
  // it is empty.
  std::optional<Bytes> tokenWithPermissions(const std::string& pin, std::uint8_t permissions,
                                            const std::string& rpId = "", int* status = nullptr) {
    return requestToken(pin, permissions, rpId, status);
  }

 private:
  std::optional<Bytes> requestToken(const std::string& pin, std::optional<std::uint8_t> permissions,
                                    const std::string& rpId, int* status) {
    // Returning here leaves *status untouched, so callers should initialise it.
    if (!agree()) return std::nullopt;
    auto request = virtualkey::cbor::Value::map()
                       .put(1, u(1))
                       .put(2, u(permissions ? 9 : 5))
                       .put(3, platformKey())
                       .put(6, virtualkey::cbor::Value::bytes(encrypt(pinHash(pin))));
    if (permissions) request.put(9, u(*permissions));
    if (!rpId.empty()) request.put(0x0A, virtualkey::cbor::Value::text(rpId));
    auto answer = hid_.ctap(cid_, 0x06, request.encode());
    // Set before the answer is judged, so that a caller can see why no token was returned.
    if (status) *status = answer.status;
    if (answer.status != 0 || !answer.body || !answer.body->find(2)) return std::nullopt;
    // The token arrives encrypted under the secret agreed at the start of this call, so it must be
    // decrypted before another agree replaces that secret.
    return decrypt(answer.body->find(2)->byteString());
  }

 public:
  static Bytes mac(const std::array<std::uint8_t, 32>& key, const Bytes& message) {
    return mac(Bytes(key.begin(), key.end()), message);
  }
  // HMAC-SHA-256 cut to its first 16 bytes, as protocol one requires. Public because the request
  // builders below call it with a token as the key.
  static Bytes mac(const Bytes& key, const Bytes& message) {
    std::array<std::uint8_t, 32> out{};
    CryptoPP::HMAC<CryptoPP::SHA256>(key.data(), key.size())
        .CalculateDigest(out.data(), message.data(), message.size());
    return Bytes(out.begin(), out.begin() + 16);
  }

 private:
  static virtualkey::cbor::Value u(std::uint64_t v) { return virtualkey::cbor::Value::uint(v); }
  // The first 16 bytes of the PIN's SHA-256, as the key compares it.
  static Bytes pinHash(const std::string& pin) {
    std::array<std::uint8_t, 32> hash{};
    CryptoPP::SHA256().CalculateDigest(hash.data(), reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
    return Bytes(hash.begin(), hash.begin() + 16);
  }
  // AES-256 in CBC mode with a zero IV, as protocol one prescribes. A cipher object per call
  // restarts the chain, so separate fields do not depend on each other. No padding is added: the
  // input must be a multiple of 16 bytes, which the 64-byte PIN and 16-byte hash satisfy.
  Bytes encrypt(const Bytes& in) const {
    const std::uint8_t iv[16] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption aes(secret_.data(), secret_.size(), iv);
    Bytes out(in.size());
    aes.ProcessData(out.data(), in.data(), in.size());
    return out;
  }
  // Mirrors encrypt, including the fresh zero IV, and likewise expects whole 16-byte blocks.
  Bytes decrypt(const Bytes& in) const {
    const std::uint8_t iv[16] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption aes(secret_.data(), secret_.size(), iv);
    Bytes out(in.size());
    aes.ProcessData(out.data(), in.data(), in.size());
    return out;
  }

  HidClient& hid_;
  std::uint32_t cid_;
  CryptoPP::AutoSeededRandomPool rng_;
  // All zeros until the first successful agree; the PIN operations call agree themselves before
  // using it.
  std::array<std::uint8_t, 32> secret_{};
  Bytes platformX_, platformY_;
};

// A request of the fingerprint command with pinAuth over modality, subCommand and the params.
inline Bytes fingerprintRequest(std::uint8_t subCommand, const std::optional<virtualkey::cbor::Value>& params,
                                const Bytes& token) {
  using virtualkey::cbor::Value;
  Value request = Value::map().put(1, Value::uint(1)).put(2, Value::uint(subCommand));
  // The signed bytes start with the modality 1, matching key 1 of the request. With subcommand 2
  // and no params, the MAC covers just the bytes 1 and 2.
  Bytes message = {1, subCommand};
  if (params) {
    // The MAC covers the encoded params, so the same value must encode to the same bytes when it
    // is embedded in the request.
    const Bytes encoded = params->encode();
    message.insert(message.end(), encoded.begin(), encoded.end());
    request.put(3, *params);
  }
  // An empty token leaves out both the protocol number and the MAC, giving an unsigned request.
  if (!token.empty()) request.put(4, Value::uint(1)).put(5, Value::bytes(PinClient::mac(token, message)));
  return request.encode();
}

// A request of passkey management with pinUvAuthParam (protocol one) over subCommand and the
// params; no token: unsigned.
inline Bytes credentialRequest(std::uint8_t subCommand, const std::optional<virtualkey::cbor::Value>& params,
                               const Bytes& token) {
  using virtualkey::cbor::Value;
  Value request = Value::map().put(1, Value::uint(subCommand));
  // Unlike the fingerprint request there is no modality byte in front, and the params, protocol
  // and MAC sit one key lower, at 2, 3 and 4. Mixing up the two layouts would make the MAC or the
  // fields mismatch.
  Bytes message = {subCommand};
  if (params) {
    const Bytes encoded = params->encode();
    message.insert(message.end(), encoded.begin(), encoded.end());
    request.put(2, *params);
  }
  if (!token.empty()) request.put(3, Value::uint(1)).put(4, Value::bytes(PinClient::mac(token, message)));
  return request.encode();
}

}  // namespace testclient
