// relay/event_loop.h - event_loop: one thread with its poller, its wake-up and the
// clients it owns. Every loop polls the listening socket; whichever accepts a connection
// owns it until it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/poller.h"
#include "relay/client.h"

class relay_engine;

class event_loop final : public room_reader
{
  public:
    event_loop(relay_engine &owner, uint32_t number);
    ~event_loop();
    event_loop(const event_loop &) = delete;
    event_loop &operator=(const event_loop &) = delete;

    // The poller and the wake-up; 0, or -1 (reported).
    int open();
    // Runs the loop on a thread of its own until the engine stops and every client is gone.
    int start();
    void join();
    // Any thread: the loop looks at the log, its paced sources and the stop flag soon.
    // Wakes coalesce.
    void wake() override;

  private:
    void run();
    void accept_all();
    void handle(client_connection &c, uint32_t events);
    void serve_all();
    void timers(int64_t now);
    void begin_stop();
    void reap();
    void end_all(); // every client ended and freed

    // Input.
    void on_readable(client_connection &c);
    int read_plain(client_connection &c);
    int read_wide(client_connection &c);
    void settle_leftover(client_connection &c);
    int read_tls(client_connection &c);
    void dispatch(client_connection &c);
    void detect(client_connection &c);
    void become_raw(client_connection &c);
    void start_tls(client_connection &c);
    void take_request(client_connection &c);
    void serve_request(client_connection &c, uint64_t end);
    void relay_raw(client_connection &c, bool flush_carry);
    void relay_frames(client_connection &c);
    bool deliver(client_connection &c, const uint8_t *data, uint64_t size, uint8_t opcode,
                 bool from_message);
    bool collect(client_connection &c, const uint8_t *data, uint64_t size, uint8_t opcode,
                 bool first, bool final);
    bool flush_message(client_connection &c, bool final);
    void retry_pending(client_connection &c);

    // Output.
    void flush(client_connection &c);
    int send_records(client_connection &c);
    int send_answer(client_connection &c);
    int send_cipher(client_connection &c);
    int64_t send_plain(client_connection &c, const sock_buf *bufs, uint32_t count);
    void queue_control(client_connection &c, const uint8_t *data, uint64_t size);
    void set_interest(client_connection &c);

    // Life.
    void join_room(client_connection &c);
    void leave_room(client_connection &c);
    void announce(client_connection &c);
    void refuse(client_connection &c, const char *kind, const char *why);
    void answer_http(client_connection &c, const char *head, uint64_t head_size,
                     const uint8_t *body, uint64_t body_size);
    void end(client_connection &c);
    void check_overrun(client_connection &c);

    relay_engine &engine;
    uint32_t id;
    poller poll;
    poll_waker waker;
    std::atomic<uint8_t> woken{0};
    std::vector<client_connection *> clients;
    std::vector<uint8_t> staging; // TLS plaintext assembled before encryption
    std::vector<uint8_t> gather;  // frame headers and small payloads of one gathered send
    std::vector<uint8_t> wide;    // a relaying client's block is read and handled here
    std::thread thread;
    bool thread_started = false;
    bool listening = false;       // the listener is in this loop's poller
    int64_t listen_resume_ms = 0; // accept back-off: the listener returns at this time
    bool stopping = false;
    int64_t stop_deadline_ms = 0;
    bool log_grew = false;
    room_log::batch *writing = nullptr; // relay_frames()'s hold on the log, while it runs
    bool busy = false;                  // a receiver has more to send than one round sends
    int64_t next_timers_ms = 0;
};
