// Test fixtures for the remote access: the fake remote system's web server
// (fake_remote.py) and the service locator (locator.py), each started as a
// python process inside the test's sandbox, waited for until its port
// answers, and stopped by its pid. Failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::remotesys {

// A python script of testing/fakes/remote-system serving on a loopback TCP
// port.
class ScriptServer {
 public:
  // Waits until address:port accepts a connection.
  ScriptServer(const std::string& script, std::vector<std::string> args, std::uint16_t port,
               const std::string& address = "127.0.0.1");
  virtual ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // Ends the process (SIGKILL) and reaps it; the port stops answering.
  void Stop();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
  std::string address_;
};

struct FakeRemoteOptions {
  std::uint16_t port = 80;
  // Loopback address to listen on. A loopback target is this machine unless
  // its URL names a scheme ("http://127.0.0.1" is remote, "//127.0.0.1" not).
  // Serve https with this certificate and key (see MakeCertificate); the
  // control interface then stays plain HTTP on port + 1.
  std::string certificate, key;
  std::string fixtures;  // empty: testing/fakes/remote-system/fixtures
  std::string address = "127.0.0.1";
  // Login users: name and password.
  std::vector<std::pair<std::string, std::string>> users{};
};

class FakeRemote : public ScriptServer {
 public:
  explicit FakeRemote(const FakeRemoteOptions& options = {});

  // GET /_control/<what> (what holds the query); the answer's body.
  std::string Control(const std::string& what) const;
  // Queue an answer rule, such as "function=EnumSystemExperts&status=403".
  void Inject(const std::string& query) const { Control("inject?" + query); }
  void Release() const { Control("release"); }
  void Reset() const { Control("reset"); }
  // "connections", "held", "requests:/syscfgcore/server", "function:<name>".
  long Count(const std::string& key) const;
  // Polls Count until it reaches at least n; false after timeoutMs.
  bool WaitCount(const std::string& key, long n, int timeoutMs = 20000) const;
  // The latest service request (k = 0) or an earlier one: its path, raw
  // body, "@cookie=<Cookie header>", then the fields as "name=value" lines.
  std::string Last(int k = 0) const { return Control("last?n=" + std::to_string(k)); }

  // A self-signed certificate (openssl CLI) for the subjectAltName given,
  // written as dir/cert.pem and dir/key.pem.
  static void MakeCertificate(const std::string& dir,
                              const std::string& subjectAltName = "IP:127.0.0.1,DNS:localhost");
  // Appends the certificate to the system trust store (the sandbox's /etc).
  static void TrustCertificate(const std::string& certificate);

 private:
  std::uint16_t controlPort_;
};

// The service locator on 3580 (locator.py; its options as given).
class Locator : public ScriptServer {
 public:
  explicit Locator(std::vector<std::string> args = {}, std::uint16_t port = 3580,
                   const std::string& address = "127.0.0.1")
      : ScriptServer("locator.py", withPort(std::move(args), port), port, address) {}

 private:
  static std::vector<std::string> withPort(std::vector<std::string> args, std::uint16_t port);
};

// A plain HTTP/1.0 GET to address:port; the body, or throws.
std::string HttpGet(const std::string& address, std::uint16_t port, const std::string& path);


}  // namespace qv::remotesys
