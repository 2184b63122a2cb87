/*
 * Serves a minimal HTTP/1.0 lookup on loopback at kPort. Tests store a reply line per path with
 * map or mapRaw, and a background thread answers each connection with 200 and that line, or with
 * 404. Every request line is logged for requests(). If binding fails, no thread starts and the
 * object stays inert. m_mutex guards the reply table, the log and the stop flag the thread polls.
 */
#include <qv/testing/fakes/remote-visa-server/ServiceLocator.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::rpcsrv {

ServiceLocator::ServiceLocator() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 8) != 0) {
        ::close(m_listen);
        // m_listen = -1 marks the inert state, so the destructor has nothing to close.
        m_listen = -1;
        return;
    }
    m_thread = std::thread([this] { run(); });
}

ServiceLocator::~ServiceLocator() {
    {
        std::lock_guard lk(m_mutex);
        m_stopping = true;
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
}

void ServiceLocator::map(const std::string& encodedService, uint16_t port) {
    mapRaw(encodedService, "Mapping=" + std::to_string(port));
}

void ServiceLocator::mapRaw(const std::string& encodedService, std::string line) {
    std::lock_guard lk(m_mutex);
    // A later mapping for the same service replaces the earlier one.
    m_replies[encodedService] = std::move(line);
}

std::vector<std::string> ServiceLocator::requests() const {
    std::lock_guard lk(m_mutex);
    return m_requests;
}

// One connection at a time: read the request up to its empty line, answer,
// close.
void ServiceLocator::run() {
    for (;;) {
        {
            std::lock_guard lk(m_mutex);
            if (m_stopping) return;
        }
        pollfd p{m_listen, POLLIN, 0};
        // The 50 ms poll lets the loop notice m_stopping, because the destructor only sets the
        // flag and joins.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        char buf[512];
        // Reads until the blank line that ends the headers, 8 KiB, 2 s of silence, or the peer
        // closing.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, size_t(n));
        }
        const std::string line = request.substr(0, request.find("\r\n"));
        std::string reply = "HTTP/1.0 404 Not Found\r\n\r\n";
        {
            std::lock_guard lk(m_mutex);
            m_requests.push_back(line);
            const size_t sp = line.find(' '), sp2 = line.rfind(' ');
            if (sp != std::string::npos && sp2 > sp) {
                // The key is the text between the first and last spaces, so "GET /x HTTP/1.0"
                // looks up "/x".
                auto it = m_replies.find(line.substr(sp + 1, sp2 - sp - 1));
                if (it != m_replies.end()) reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + it->second + "\r\n";
            }
        }
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace qv::rpcsrv
