/* Message throughput and request/reply round trips through gwipcsrv and,
 * for comparison, through a mosquitto broker (QoS 0), both on loopback.
 *
 *   router_bench ipc <port> [messages]
 *   router_bench mqtt <port> [messages]
 *
 * The router or broker must already listen on 127.0.0.1:<port>; the script
 * run_router_bench.sh starts both and runs every measurement. */
#include "runtime/gwmsg.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const std::string payload40(40, 'x');
// The number of request/reply round trips per transport. The stream part uses the count from the
// command line.
constexpr int ROUND_TRIPS = 20000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int benchIpc(int port, int count)
{
    // Set before both connections are made.
    setenv("TESSALD_IPC_PORT", std::to_string(port).c_str(), 1);
    gwMsgConnection *sink = gwMsgInit("sink");
    gwMsgConnection *source = gwMsgInit("source");

    /* one-way stream */
    std::atomic<int> received{0};
    Clock::time_point last;
    // Counts messages until the target or a failed poll, then stamps `last`. The stream rate runs
    // from t0 to that stamp, so it covers delivery and not only sending.
    std::thread receiver([&] {
        char r[GW_MSG_NAME_SIZE], s[GW_MSG_NAME_SIZE];
        int type, p = stringAlloc(64);
        while (received < count) {
            if (gwMsgPoll(sink, r, s, &type, p, 10000000) != 0)
                break;
            received++;
        }
        last = Clock::now();
        stringFree(p);
    });
    int p = stringDup(payload40.c_str());
    auto t0 = Clock::now();
    // Sends without waiting for delivery. The `sent` stamp gives the send-side rate.
    for (int i = 0; i < count; i++)
        gwMsgSend(source, "sink", nullptr, 1000, p);
    auto sent = Clock::now();
    receiver.join();
    printf("gwipcsrv  stream: %d of %d messages (40-byte payload) in %.3f s: %.0f msg/s (send side %.0f msg/s)\n",
           received.load(), count, seconds(t0, last), received / seconds(t0, last), count / seconds(t0, sent));

    /* request/reply */
    std::atomic<bool> stop{false};
    // Reuses the sink connection and answers each request to its sender s with the payload it got.
    std::thread echo([&] {
        char r[GW_MSG_NAME_SIZE], s[GW_MSG_NAME_SIZE];
        int type, q = stringAlloc(64);
        // The short poll timeout makes the loop see `stop` soon after the requester finishes.
        while (!stop) {
            if (gwMsgPoll(sink, r, s, &type, q, 200000) != 0)
                continue;
            gwMsgReply(sink, s, nullptr, 0, q);
        }
        stringFree(q);
    });
    t0 = Clock::now();
    int ok = 0;
    for (int i = 0; i < ROUND_TRIPS; i++) {
        stringCopy(p, payload40.c_str());
        // A request counts only when gwMsgRequest returns 0.
        ok += gwMsgRequest(source, "sink", nullptr, 1000, p) == 0;
    }
    auto t1 = Clock::now();
    stop = true;
    echo.join();
    printf("gwipcsrv  request/reply: %d of %d round trips in %.3f s: %.0f round trips/s\n", ok, ROUND_TRIPS,
           seconds(t0, t1), ok / seconds(t0, t1));
    stringFree(p);
    gwMsgClose(source);
    gwMsgClose(sink);
    // The exit code depends only on the stream part. Failed round trips show in the printed count.
    return received == count ? 0 : 1;
}

// State shared between the benchmark thread and the subscriber's network thread, which passes it
// to the callbacks as user data.
struct MqttSink {
    std::atomic<int> received{0};
    int target = 0;
    Clock::time_point last;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> subscribed{false};
};

void onSinkMessage(struct mosquitto *, void *obj, const struct mosquitto_message *)
{
    MqttSink *s = static_cast<MqttSink *>(obj);
    // Only the message that brings `received` up to the target takes the lock, stamps `last` and
    // wakes the waiter, so the other messages avoid the mutex.
    if (++s->received == s->target) {
        std::lock_guard<std::mutex> l(s->m);
        s->last = Clock::now();
        s->cv.notify_all();
    }
}

void onSubscribe(struct mosquitto *, void *obj, int, int, const int *)
{
    static_cast<MqttSink *>(obj)->subscribed = true;
}

/* Echo side of the round trips: publishes every request back on "rep". */
void onEcho(struct mosquitto *m, void *, const struct mosquitto_message *msg)
{
    // Echoes on the reply topic at QoS 0 without retain.
    mosquitto_publish(m, nullptr, "bench/rep", msg->payloadlen, msg->payload, 0, false);
}

struct Requester {
    std::mutex m;
    std::condition_variable cv;
    int replies = 0;
    std::atomic<bool> subscribed{false};
};

// The count is raised under the same mutex the requester waits on, so the wake-up cannot be
// missed.
void onReply(struct mosquitto *, void *obj, const struct mosquitto_message *)
{
    Requester *r = static_cast<Requester *>(obj);
    std::lock_guard<std::mutex> l(r->m);
    r->replies++;
    r->cv.notify_all();
}

void onReqSubscribe(struct mosquitto *, void *obj, int, int, const int *)
{
    static_cast<Requester *>(obj)->subscribed = true;
}

// Checks every 1 ms for up to 10 seconds and returns the flag's last state.
bool waitFlag(std::atomic<bool> &flag)
{
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!flag && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag;
}

int benchMqtt(int port, int count)
{
    mosquitto_lib_init();
    MqttSink sink;
    sink.target = count;
    // The sink struct is the subscriber's user data, which the message and subscribe callbacks
    // receive.
    struct mosquitto *sub = mosquitto_new("bench-sink", true, &sink);
    struct mosquitto *pub = mosquitto_new("bench-source", true, nullptr);
    /* no Nagle delays on either side, as the IPC sockets */
    mosquitto_int_option(sub, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(pub, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(sub, onSinkMessage);
    mosquitto_subscribe_callback_set(sub, onSubscribe);
    if (mosquitto_connect(sub, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect(pub, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "can't connect to the broker on port %d\n", port);
        return 1;
    }
    // Each client gets its own network thread, so the callbacks run off the benchmark thread.
    mosquitto_loop_start(sub);
    mosquitto_loop_start(pub);
    mosquitto_subscribe(sub, nullptr, "bench/stream", 0);
    // Publishing starts only after the broker has confirmed the subscription. At QoS 0, messages
    // sent before that would not reach the sink.
    if (!waitFlag(sink.subscribed))
        return 1;

    auto t0 = Clock::now();
    for (int i = 0; i < count; i++)
        mosquitto_publish(pub, nullptr, "bench/stream", (int)payload40.size(), payload40.data(), 0, false);
    auto sent = Clock::now();
    {
        std::unique_lock<std::mutex> l(sink.m);
        // Waits up to 60 seconds for every message.
        sink.cv.wait_for(l, std::chrono::seconds(60), [&] { return sink.received >= count; });
    }
    // If messages are missing, the end time is the moment the wait gave up.
    Clock::time_point last = sink.received >= count ? sink.last : Clock::now();
    /* lost messages (if any) make the run end at the time-out: count them */
    printf("mosquitto stream: %d of %d messages (40-byte payload, QoS 0) in %.3f s: %.0f msg/s (send side %.0f "
           "msg/s)\n",
           sink.received.load(), count, seconds(t0, last), sink.received / seconds(t0, last),
           count / seconds(t0, sent));

    /* request/reply: publish on "req", the echo client answers on "rep" */
    mosquitto_message_callback_set(sub, onEcho);
    mosquitto_subscribe(sub, nullptr, "bench/req", 0);
    Requester req;
    // The publisher's user data becomes the Requester, so onReply and onReqSubscribe get it as
    // obj.
    mosquitto_user_data_set(pub, &req);
    mosquitto_message_callback_set(pub, onReply);
    mosquitto_subscribe_callback_set(pub, onReqSubscribe);
    mosquitto_subscribe(pub, nullptr, "bench/rep", 0);
    if (!waitFlag(req.subscribed))
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); /* the echo subscription too */
    t0 = Clock::now();
    int ok = 0;
    for (int i = 0; i < ROUND_TRIPS; i++) {
        mosquitto_publish(pub, nullptr, "bench/req", (int)payload40.size(), payload40.data(), 0, false);
        std::unique_lock<std::mutex> l(req.m);
        // Waits for reply i+1. A 2-second timeout ends the loop, and `ok` keeps the number of
        // completed round trips.
        if (req.cv.wait_for(l, std::chrono::seconds(2), [&] { return req.replies > i; }))
            ok++;
        else
            break;
    }
    auto t1 = Clock::now();
    printf("mosquitto request/reply: %d of %d round trips in %.3f s: %.0f round trips/s\n", ok, ROUND_TRIPS,
           seconds(t0, t1), ok / seconds(t0, t1));
    mosquitto_disconnect(pub);
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(pub, true);
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(pub);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s ipc|mqtt port [messages]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[2]);
    // Without a third argument, the stream sends 200,000 messages.
    int count = argc > 3 ? atoi(argv[3]) : 200000;
    if (strcmp(argv[1], "ipc") == 0)
        return benchIpc(port, count);
    if (strcmp(argv[1], "mqtt") == 0)
        return benchMqtt(port, count);
    fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
