// relay/task.h - G_TASK: one connection slot with its reader and writer threads, and the
// process-wide state the slots share.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "websocket/ws.h"

struct G_THREAD {
    uint64_t stack_size = 0; // bytes reserved, not committed
    uint32_t creation_flags = 0;
    void *security = nullptr; // always none
    thread_handle handle = nullptr;
    uint32_t thread_id = 0;
    uint8_t valid = 0; // created and handle open
};

class G_TASK
{
  public:
    event_handle start_r = nullptr; // releases the reader into its work
    uint8_t start_r_valid = 0;
    event_handle start_w = nullptr; // releases the writer into work_w()
    uint8_t start_w_valid = 0;
    event_handle send_ready = nullptr; // a payload waits in p_send/size_send
    uint8_t send_ready_valid = 0;
    event_handle send_done = nullptr; // the writer is done, the write buffers may be filled
    uint8_t send_done_valid = 0;
    int64_t send_result = 0; // the writer's last send: bytes, or -1
    int32_t send_error = 0;  // platform error of a failed send
    uint8_t write_half = 0;  // p_write is the first (0) or second (1) write buffer
    uint8_t *p_write_base = nullptr;
    uint8_t *p_write = nullptr;
    uint8_t *p_send = nullptr;
    uint64_t size_write = 0; // bytes of one write buffer
    uint64_t size_send = 0;
    G_WS ws;                          // WebSocket state; ws.tls is the connection's transport
    std::atomic<uint8_t> working{0};  // a connection is assigned and has not ended
    std::atomic<uint8_t> relaying{0}; // in the relay loop, takes relayed data
    std::atomic<uint8_t> running{0};  // the threads keep looping
    G_THREAD thread_r;
    G_THREAD thread_w;
    uint32_t index = 0;
    uint8_t quiet = 0;
    uint8_t write = 0;
    uint8_t *pRAM = nullptr; // the read buffer
    uint8_t torn_down = 0;   // teardown() has run

    // task.cpp: construction takes the next task_counter as index and makes send_ready
    // (not signalled) and send_done (signalled); destruction ends the connection, waits for
    // both threads and releases everything.
    G_TASK();
    ~G_TASK();
    // Ends the slot's connection, releases its events, waits for its reader and writer to
    // end and closes their handles; task 0 also ends bootstrap_p. Runs once: the engine
    // calls it for 31 down to 0 before it gives the arena back, the destructor then finds
    // nothing left to do.
    void teardown();
    G_TASK(const G_TASK &) = delete;
    G_TASK &operator=(const G_TASK &) = delete;
    // Gives the task its buffers (read buffer at base, write area slice bytes later, two
    // write buffers of write_size bytes), its flags, and starts its reader and (with write)
    // writer threads parked on start_r / start_w. 0, or the platform error code of a thread
    // that could not be started (reported).
    uint32_t wire(uint8_t *base, uint64_t slice, uint64_t packet_length, uint64_t write_size,
                  bool quiet_copy, bool write_copy);
    // The client role's parked work loop (start_r); the writer's loop, entered on its first
    // start signal (start_w in listen mode) and kept across connections.
    int work_client();
    int work_w();

    // relay.cpp: the data path.
    int relay();
    bool send_packet(const uint8_t *data, uint64_t size);
    void work_w_body();

    // server.cpp: the accept loop of listen mode.
    int work_server();

    // client.cpp: the body of one outbound connection.
    void work_client_body();
};

// Thread entries; the parameter is the task (task 0 for bootstrap_p).
uint32_t bootstrap_r(void *task);
uint32_t bootstrap_w(void *task);
uint32_t bootstrap_p(void *task);

// Socket options of every socket the engine creates, and keep-alive of every connection.
void set_socket_options(socket_t s);
void set_keepalive(socket_t s);

// Process-wide state shared by the slots.
extern uint32_t task_counter;
extern std::atomic<int32_t> active_count;
extern std::atomic<uint8_t> stop_all;
extern std::atomic<socket_t> so_listen;
extern std::atomic<uint8_t> line_open;

// The idle thread bootstrap_p and the event it waits on; released by task 0's teardown.
extern event_handle wake_p;
extern uint8_t wake_p_valid;
extern G_THREAD thread_p;

// Published once by G_SOCKET's construction before the first thread starts.
extern bool g_listen;
extern uint64_t g_stack_size;
extern G_TASK *g_tasks;
extern uint16_t g_connections;
extern uint64_t g_packet_length;
extern uint64_t g_write_length;
