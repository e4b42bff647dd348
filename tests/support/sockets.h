#pragma once
// The few socket calls of the TLS test server, on POSIX and on Windows.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

using pollfd = WSAPOLLFD;
inline constexpr int SHUT_WR = SD_SEND;

inline int TestSocket()
{
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    return int(::socket(AF_INET, SOCK_STREAM, 0));
}
inline int TestAccept(int fd) { return int(::accept(SOCKET(fd), nullptr, nullptr)); }
inline void TestClose(int fd) { ::closesocket(SOCKET(fd)); }
inline int TestPoll(pollfd *p, int n, int timeoutMs) { return ::WSAPoll(p, ULONG(n), timeoutMs); }
inline pollfd TestPollIn(int fd) { return pollfd{SOCKET(fd), POLLIN, 0}; }
inline void TestTimeouts(int fd, int seconds)
{
    const DWORD ms = DWORD(seconds) * 1000;
    setsockopt(SOCKET(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
    setsockopt(SOCKET(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
}
inline void TestIgnoreBrokenPipes() {}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

inline int TestSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline int TestAccept(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline void TestClose(int fd) { ::close(fd); }
inline int TestPoll(pollfd *p, int n, int timeoutMs) { return ::poll(p, nfds_t(n), timeoutMs); }
inline pollfd TestPollIn(int fd) { return pollfd{fd, POLLIN, 0}; }
inline void TestTimeouts(int fd, int seconds)
{
    const timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
inline void TestIgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }
#endif
