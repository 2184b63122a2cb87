// Target URLs (the local machine, a remote system, a saved result file) and
// the string tokenizer the validators use.
#pragma once

#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"

namespace qv::dsc {

template <class S>
class Tokenizer {
 public:
  Tokenizer(const S& text, const S& separators, bool keepEmpty)
      : text_(text), seps_(separators), len_(text.length()), keepEmpty_(keepEmpty) {
    if (!keepEmpty_)
      while (pos_ < len_ && isSep(text_[pos_])) ++pos_;
  }
  virtual ~Tokenizer() = default;

  bool hasMoreTokens() const { return keepEmpty_ ? pos_ <= len_ : pos_ < len_; }
  S getNextToken() {
    std::uint32_t start = pos_;
    while (pos_ < len_ && !isSep(text_[pos_])) ++pos_;
    S token = text_.substr(start, pos_ - start);
    if (keepEmpty_)
      ++pos_;  // past exactly one separator (or past the end)
    else
      while (pos_ < len_ && isSep(text_[pos_])) ++pos_;
    return token;
  }
  Vector<S> getAllTokens() {
    Vector<S> all;
    while (hasMoreTokens()) all.push_back(getNextToken());
    return all;
  }

 private:
  bool isSep(typename S::value_type c) const { return seps_.find(c) != S::npos; }

  S text_;
  S seps_;
  std::uint32_t pos_ = 0;
  std::uint32_t len_;
  bool keepEmpty_;
};

}  // namespace qv::dsc

namespace Lumwick {

enum SystemType { kSystemLocal = 0, kSystemRemote = 1, kSystemFile = 2, kSystemInvalid = 3 };

class CqvSystemUrl {
 public:
  enum ProtocolType { kProtocolSystem = 0, kProtocolFile = 1, kProtocolHttp = 2, kProtocolHttps = 3 };

  static const wchar_t kSystemPrefix[];
  static const wchar_t kProtocolPrefixHttp[];
  static const wchar_t kProtocolPrefixHttps[];
  static const wchar_t kProtocolPrefixQvsysfile[];

  CqvSystemUrl() = default;
  // Never fails: text outside the grammar gives an invalid value.
  explicit CqvSystemUrl(const qv::dsc::WideString& text);

  const qv::dsc::WideString& GetHost() const { return host_; }
  SystemType GetSystemType() const { return systemType_; }
  ProtocolType GetProtocolType() const { return protocol_; }
  std::uint16_t GetPort() const { return port_; }

  qv::dsc::WideString GetNormalized(ProtocolType protocol, std::uint16_t port) const;
  qv::dsc::WideString GetNormalized() const { return GetNormalized(protocol_, port_); }
  qv::dsc::WideString StripSystemPrefix(bool emptyForLocal) const;
  qv::dsc::WideString PrependSystemPrefix(bool emptyForLocal) const;

  // Host without regard to case, protocol and port; the system type is not
  // compared.
  bool operator==(const CqvSystemUrl& o) const;
  bool operator!=(const CqvSystemUrl& o) const { return !(*this == o); }
  bool operator<(const CqvSystemUrl& o) const;

  static bool IsValidHostnameOrIP(const qv::dsc::WideString& text);
  static bool IsValidMacAddress(const qv::dsc::WideString& text);

 private:
  void makeInvalid(const qv::dsc::WideString& text);

  qv::dsc::WideString host_{L"localhost"};
  SystemType systemType_ = kSystemLocal;
  ProtocolType protocol_ = kProtocolSystem;
  std::uint16_t port_ = 0;
};

}  // namespace Lumwick
