// Helpers for the command-class tests: a small CBOR writer of its own (so the expected request
// bytes do not come from the codec under test), the output capture, and a key-side P-256 key
// pair that lets a test derive the shared secret the way the key would.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "fakehid.h"

namespace authntest {

using fakehid::Bytes;
using fakehid::hex;

// ---- CBOR writer (definite lengths, canonical heads)

inline Bytes head(std::uint8_t major, std::uint64_t argument) {
  const std::uint8_t type = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) return {static_cast<std::uint8_t>(type | argument)};
  Bytes out;
  int width = argument <= 0xFF ? 1 : argument <= 0xFFFF ? 2 : argument <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(type | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27)));
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(argument >> shift));
  }
  return out;
}

inline Bytes integer(std::int64_t value) {
  return value >= 0 ? head(0, static_cast<std::uint64_t>(value)) : head(1, static_cast<std::uint64_t>(-1 - value));
}

inline Bytes bytes(const Bytes& value) {
  Bytes out = head(2, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes text(const std::string& value) {
  Bytes out = head(3, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes array(const std::vector<Bytes>& items) {
  Bytes out = head(4, items.size());
  for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

using Entries = std::vector<std::pair<Bytes, Bytes>>;

inline Bytes map(const Entries& entries) {
  Bytes out = head(5, entries.size());
  for (const auto& [key, value] : entries) {
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

inline const Bytes kTrue = {0xF5};
inline const Bytes kFalse = {0xF4};

// A key answer: the status byte, then the body.
inline Bytes answer(std::uint8_t status, const Bytes& body = {}) {
  Bytes out{status};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ---- Output capture

using testsupport::capture;
using testsupport::Output;

// The log lines of text with their "module#line : " prefix removed, so tests do not depend on
// source line numbers.
inline std::string withoutLinePrefixes(const std::string& text, const std::string& module) {
  std::string result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    std::string line = text.substr(start, end + 1 - start);
    if (line.rfind(module + "#", 0) == 0) {
      const std::size_t separator = line.find(" : ");
      if (separator != std::string::npos) line = line.substr(separator + 3);
    }
    result += line;
    start = end + 1;
  }
  return result;
}

// ---- Crypto as the key does it

inline Bytes sha256(const Bytes& data) {
  Bytes digest(CryptoPP::SHA256::DIGESTSIZE);
  CryptoPP::SHA256().CalculateDigest(digest.data(), data.data(), data.size());
  return digest;
}

inline Bytes hmacFirst16(const Bytes& key, const Bytes& message) {
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(key.data(), key.size());
  Bytes mac(CryptoPP::HMAC<CryptoPP::SHA256>::DIGESTSIZE);
  hmac.CalculateDigest(mac.data(), message.data(), message.size());
  mac.resize(16);
  return mac;
}

inline Bytes aesCbc(const Bytes& key, const Bytes& data, bool encrypt) {
  const std::uint8_t iv[16] = {};
  Bytes out(data.size());
  if (encrypt) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), iv);
    cipher.ProcessData(out.data(), data.data(), data.size());
  } else {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key.data(), key.size(), iv);
    cipher.ProcessData(out.data(), data.data(), data.size());
  }
  return out;
}

inline Bytes slice(const Bytes& data, std::size_t offset, std::size_t length) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// The key's side of the key agreement: its own P-256 key pair.
class KeySideKeyPair {
 public:
  KeySideKeyPair() : domain_(CryptoPP::ASN1::secp256r1()) {
    privateKey_.resize(domain_.PrivateKeyLength());
    publicKey_.resize(domain_.PublicKeyLength());
    domain_.GenerateKeyPair(random_, privateKey_.data(), publicKey_.data());
  }

  Bytes x() const { return slice(publicKey_, 1, 32); }
  Bytes y() const { return slice(publicKey_, 33, 32); }

  // The key's getKeyAgreement answer: {1: COSE key of the key}.
  Bytes keyAgreementAnswer() const {
    return answer(0, map({{integer(1), map({{integer(1), integer(2)},
                                            {integer(3), integer(-25)},
                                            {integer(-1), integer(1)},
                                            {integer(-2), bytes(x())},
                                            {integer(-3), bytes(y())}})}}));
  }

  // SHA-256 of the ECDH x-coordinate with the platform's point.
  Bytes sharedSecretWith(const Bytes& platformX, const Bytes& platformY) const {
    Bytes point = concat({{0x04}, platformX, platformY});
    Bytes agreed(domain_.AgreedValueLength());
    if (!domain_.Agree(agreed.data(), privateKey_.data(), point.data(), true)) return {};
    return sha256(agreed);
  }

 private:
  CryptoPP::AutoSeededRandomPool random_;
  CryptoPP::ECDH<CryptoPP::ECP>::Domain domain_;
  Bytes privateKey_;
  Bytes publicKey_;
};

// The platform key map our requests must carry, given its coordinates.
inline Bytes platformKeyMap(const Bytes& x, const Bytes& y) {
  return map({{integer(1), integer(2)},
              {integer(3), integer(-7)},
              {integer(-1), integer(1)},
              {integer(-2), bytes(x)},
              {integer(-3), bytes(y)}});
}

}  // namespace authntest
