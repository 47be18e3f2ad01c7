// bench/peers/epoll_fanout.cpp - the "write it yourself" baseline: a single-threaded
// epoll raw-TCP fan-out server. Every byte read from one client is written to every other
// client, in order.
//
//   epoll_fanout -p PORT
//
// Non-blocking sockets, edge-triggered events, 64 KiB reads. A target that cannot take
// bytes now gets them queued; while any queue holds more than 4 MiB, or all of them
// together more than 256 MiB, no client is read, so a slow receiver slows the senders
// instead of growing memory without bound. With thousands of clients one read is cut to
// what the total allows per client, so a single read cannot overshoot it by much.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t READ_SIZE = 64 * 1024;
constexpr size_t HIGH_WATER = 4u << 20;   // bytes queued for one client before reads pause
constexpr size_t LOW_WATER = 1u << 20;    // reads resume once every queue is below this
constexpr size_t TOTAL_HIGH = 256u << 20; // bytes queued for all clients before reads pause
constexpr size_t TOTAL_LOW = 64u << 20;   // reads resume once the total is below this

struct conn {
    int fd = -1;
    std::vector<uint8_t> out; // bytes not yet written, from out_head on
    size_t out_head = 0;
    bool read_paused = false; // readable data left unread while queues were full
    bool over_high = false;
};

std::vector<conn *> conns;
int over_high_count = 0;
size_t total_queued = 0; // bytes in every queue together
bool total_over = false; // total_queued passed TOTAL_HIGH and has not yet fallen to TOTAL_LOW

bool reads_paused()
{
    if (total_over && total_queued < TOTAL_LOW)
        total_over = false;
    if (!total_over && total_queued > TOTAL_HIGH)
        total_over = true;
    return over_high_count || total_over;
}

// Bytes one read may take: 64 KiB, or less when copying them to every client could pass
// the total at once.
size_t read_size()
{
    size_t n = conns.size() > 1 ? TOTAL_HIGH / (conns.size() - 1) : READ_SIZE;
    return n < 4096 ? 4096 : n > READ_SIZE ? READ_SIZE : n;
}

size_t queued(const conn *c)
{
    return c->out.size() - c->out_head;
}

void update_water(conn *c)
{
    size_t q = queued(c);
    if (!c->over_high && q > HIGH_WATER) {
        c->over_high = true;
        over_high_count++;
    } else if (c->over_high && q < LOW_WATER) {
        c->over_high = false;
        over_high_count--;
    }
}

void drop(conn *c)
{
    if (c->over_high)
        over_high_count--;
    total_queued -= queued(c);
    ::close(c->fd);
    for (size_t i = 0; i < conns.size(); i++) {
        if (conns[i] == c) {
            conns.erase(conns.begin() + long(i));
            break;
        }
    }
    delete c;
}

// Writes what is queued. false when the connection failed.
bool flush(conn *c)
{
    while (queued(c)) {
        long w = send(c->fd, c->out.data() + c->out_head, queued(c), MSG_NOSIGNAL);
        if (w < 0)
            return errno == EAGAIN || errno == EINTR;
        c->out_head += size_t(w);
        total_queued -= size_t(w);
    }
    c->out.clear();
    c->out_head = 0;
    return true;
}

void broadcast(conn *src, const uint8_t *data, size_t n, std::vector<conn *> &dead)
{
    for (conn *d : conns) {
        if (d == src)
            continue;
        size_t done = 0;
        if (!queued(d)) {
            long w = send(d->fd, data, n, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                dead.push_back(d);
                continue;
            }
            done = w > 0 ? size_t(w) : 0;
        }
        if (done < n) {
            if (d->out_head > (1u << 20)) {
                d->out.erase(d->out.begin(), d->out.begin() + long(d->out_head));
                d->out_head = 0;
            }
            d->out.insert(d->out.end(), data + done, data + n);
            total_queued += n - done;
            update_water(d);
        }
    }
}

// Reads until the socket is empty or the queues are full. false when the client left.
bool read_from(conn *c, std::vector<uint8_t> &buf, std::vector<conn *> &dead)
{
    for (;;) {
        if (reads_paused()) {
            c->read_paused = true;
            return true;
        }
        long r = recv(c->fd, buf.data(), read_size(), 0);
        if (r > 0) {
            broadcast(c, buf.data(), size_t(r), dead);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            c->read_paused = false;
            return true;
        }
        return false;
    }
}

} // namespace

int main(int argc, char **argv)
{
    int port = 8080;
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "-p") == 0)
            port = std::atoi(argv[++i]);
    signal(SIGPIPE, SIG_IGN);
    // One descriptor per client: a room of thousands needs the hard limit.
    rlimit fds;
    if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
        fds.rlim_cur = fds.rlim_max;
        setrlimit(RLIMIT_NOFILE, &fds);
    }

    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, SOMAXCONN) != 0) {
        std::perror("epoll_fanout: bind/listen");
        return 1;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    std::printf("epoll_fanout listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);

    std::vector<uint8_t> buf(READ_SIZE);
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(ep, events, 64, -1);
        std::vector<conn *> dead;
        for (int i = 0; i < n; i++) {
            conn *c = static_cast<conn *>(events[i].data.ptr);
            if (!c) {
                int s;
                while ((s = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    conn *nc = new conn;
                    nc->fd = s;
                    conns.push_back(nc);
                    epoll_event cev = {};
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    cev.data.ptr = nc;
                    epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
                }
                continue;
            }
            bool alive = true;
            if (events[i].events & (EPOLLOUT | EPOLLERR))
                alive = flush(c);
            if (alive && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)))
                alive = read_from(c, buf, dead);
            if (!alive)
                dead.push_back(c);
            bool was_paused = over_high_count || total_over;
            if (alive && c->over_high)
                update_water(c);
            if (was_paused) {
                // Queues drained below the low marks: read what waited meanwhile.
                if (!reads_paused())
                    for (size_t k = 0; k < conns.size(); k++)
                        if (conns[k]->read_paused && !read_from(conns[k], buf, dead))
                            dead.push_back(conns[k]);
            }
        }
        for (size_t i = 0; i < dead.size(); i++) {
            bool seen = false;
            for (size_t j = 0; j < i; j++)
                seen = seen || dead[j] == dead[i];
            if (!seen)
                drop(dead[i]);
        }
    }
}
