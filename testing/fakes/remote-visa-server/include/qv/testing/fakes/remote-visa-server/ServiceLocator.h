// A test service locator: answers the plain HTTP/1.0 port lookup on TCP 3580
// of 127.0.0.1 with a "Mapping=<port>" line for the services it knows, and
// records the request lines it received.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::rpcsrv {

class ServiceLocator {
public:
    static constexpr uint16_t kPort = 3580;
    ServiceLocator();
    ~ServiceLocator();
    ServiceLocator(const ServiceLocator&) = delete;
    ServiceLocator& operator=(const ServiceLocator&) = delete;

    bool listening() const { return m_listen >= 0; }
    // The reply to a request for `service` (as sent, percent-encoded):
    // "Mapping=<port>", or `line` itself when given.
    void map(const std::string& encodedService, uint16_t port);
    void mapRaw(const std::string& encodedService, std::string line);
    std::vector<std::string> requests() const;

private:
    void run();

    int m_listen = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::map<std::string, std::string> m_replies;
    std::vector<std::string> m_requests;
};

}  // namespace qv::rpcsrv
