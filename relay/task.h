// relay/task.h - G_TASK: one connection slot with its reader and writer threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "tls/tls.h"
#include "websocket/ws.h"

class G_SOCKET;

struct G_THREAD {
    uint64_t stack_size = 0; // bytes reserved, not committed
    thread_handle handle = nullptr;
    uint32_t thread_id = 0;
    uint8_t valid = 0; // created and handle open
};

// A slot's life, one state at a time. It moves only through G_TASK's transitions, each of
// which refuses a move from a state it does not start from, so a thread that lost a race
// (a connection ending while teardown runs) cannot undo what another thread decided.
//
//   idle ──wire()──> parked ──connect_begin()──> connected ──relay_begin()──> relaying
//                      ^                           │   ^                        │
//                      └──────connect_end()────────┘   └─────relay_end()────────┘
//                                                    (connect_end() also from relaying)
//   parked, connected, relaying ──stop()──> stopping;  any ──teardown()──> torn_down
enum class slot_state : uint8_t {
    idle,      // no threads: not wired yet, or beyond the configured count
    parked,    // the threads wait for a connection
    connected, // a connection is assigned: detection, handshakes, or its end
    relaying,  // in the relay loop: takes relayed data
    stopping,  // the threads leave; no new connection is taken
    torn_down, // teardown() has run
};

class G_TASK
{
  public:
    platform_event start_r;    // releases the reader into its work
    platform_event start_w;    // releases the writer into work_w()
    platform_event send_ready; // the writer thread takes over the sending
    // The output queue: a ring of q_size bytes in the arena holding the byte stream still
    // to be sent to this slot's client, framed for it. Sources (and the slot's own reader,
    // for pongs and close replies) append whole frames under q_lock; one thread at a time
    // sends from it (the sender role, see relay.cpp), so no frame is ever cut into by
    // another. q_head and q_tail count bytes since the session began.
    uint8_t *q_base = nullptr;
    uint64_t q_size = 0;
    uint64_t q_head = 0;           // bytes sent (taken out), under q_lock
    uint64_t q_tail = 0;           // bytes put in, under q_lock
    std::mutex q_lock;      // guards the ring and its counters; lives as long as the slot
    platform_event q_space; // a source waits here for room
    std::atomic<int64_t> q_half_since{0}; // steady ms since the queue is over half full; 0: not
    std::atomic<uint64_t> q_need{0};      // room a waiting source needs, 0: none waits
    std::atomic<int32_t> q_users{0};      // sources inside the queue calls
    std::atomic<uint8_t> sending{0};      // a thread holds the sender role (under q_lock)
    std::atomic<uint8_t> q_closed{0};     // the session is ending or was dropped: nothing more
    std::atomic<uint8_t> q_sealed{0};     // a close frame is queued: sources add nothing more
    std::atomic<uint8_t> q_goodbye{0};    // once the queue is sent: close_notify and FIN
    std::atomic<uint8_t> goodbye_done{0}; // the goodbye went out (or cannot any more)
    std::atomic<uint8_t> dropped{0};      // the slow-receiver policy ended this session
    std::atomic<uint8_t> handed{0};       // the sender role was handed to the writer thread
    uint8_t goodbye_notified = 0;         // the goodbye's close_notify is made (sender only)
    g_tls_t tls; // the connection's transport, plain or TLS
    G_WS ws;     // WebSocket state, used only while ws.enabled
    G_THREAD thread_r;
    G_THREAD thread_w;
    G_SOCKET *engine = nullptr; // the engine that owns this slot, set before wire()
    uint32_t index = 0;         // the slot's place in engine->tasks
    uint8_t quiet = 0;
    uint8_t write = 0;
    uint8_t *pRAM = nullptr; // the read buffer

    slot_state state() const
    {
        return state_.load();
    }
    // The threads keep looping: parked, connected or relaying.
    bool is_running() const;
    // A connection is assigned and has not ended: connected or relaying.
    bool has_connection() const;
    // In the relay loop, taking relayed data.
    bool is_relaying() const
    {
        return state_.load() == slot_state::relaying;
    }
    // The transitions; each returns true when it made its move, false (and changes
    // nothing) from any state it does not start from.
    bool connect_begin(); // parked -> connected
    bool relay_begin();   // connected -> relaying; run open_queue() first
    bool relay_end();     // relaying -> connected
    bool connect_end();   // connected or relaying -> parked
    bool stop();          // parked, connected or relaying -> stopping

    // task.cpp: construction makes send_ready and q_space (not signalled); the engine then
    // sets engine and index. Destruction ends the connection, waits for both threads and
    // releases everything.
    G_TASK();
    ~G_TASK();
    // Ends the slot's connection, releases its events, waits for its reader and writer to
    // end and closes their handles. Runs once: the engine
    // calls it for 31 down to 0 before it gives the arena back, the destructor then finds
    // nothing left to do.
    void teardown();
    G_TASK(const G_TASK &) = delete;
    G_TASK &operator=(const G_TASK &) = delete;
    // Gives the task its buffers (read buffer at base, the output queue of queue_size bytes
    // slice bytes later), its flags, and starts its reader and (with write) writer threads
    // parked on start_r / start_w. 0, or the platform error code of a thread that could
    // not be started (reported).
    uint32_t wire(uint8_t *base, uint64_t slice, uint64_t packet_length, uint64_t queue_size,
                  bool quiet_copy, bool write_copy);
    // The client role's parked work loop (start_r); the writer's loop, entered on its first
    // start signal (start_w in listen mode) and kept across connections.
    int work_client();
    int work_w();

    // relay.cpp: the data path.
    int relay();
    // Hands one payload to this slot as a source with no slot of its own would; true when
    // it was queued.
    bool send_packet(const uint8_t *data, uint64_t size);
    void work_w_body();
    // An empty queue for a new session; run before relay_begin().
    void open_queue();
    // Ends the session's queue: nothing more is taken, a sender still at work stops, and
    // no source is left inside when it returns. With flush_ms, what is queued (a close
    // reply) first gets that long to go out.
    void close_queue(uint32_t flush_ms);

    // server.cpp: the accept loop of listen mode.
    int work_server();

    // client.cpp: the body of one outbound connection.
    void work_client_body();

  private:
    std::atomic<slot_state> state_{slot_state::idle};
};

// Thread entries; the parameter is the task.
uint32_t bootstrap_r(void *task);
uint32_t bootstrap_w(void *task);

// Keep-alive of every connection.
void set_keepalive(socket_t s);

