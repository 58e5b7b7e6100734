// Small JSON events per second from the fake through the live channel to its callback,
// beside a bare Beast read loop receiving the same frames on one connection (the
// difference is the JSON parse, the slicing of reads and the callback), and the time a
// stop takes while the channel is open.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/fake_service/fake_service.hpp"
#include "vendrix_client/client.hpp"

namespace {

using namespace vendrix_client;
using namespace std::chrono_literals;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// Frames per iteration. A large batch spreads the cost of the final wait over many events.
constexpr int kBatch = 2000;
const std::string kEvent = R"({"type":"case_updated","caseId":"c-123","orgId":null,"version":42})";

// The fake is declared first, so it is still there when the client is destroyed.
struct World {
  World() {
    fake.add_user({"u-1", "a@example.test", "pw", "A", true, {}});
    if (!client.sign_in(fake.origin(), "a@example.test", "pw")) std::abort();
  }
  test_support::FakeService fake;
  Client client{Program{"dumvel", "Dumvel", "bench"}, std::make_shared<MemoryStore>()};
};

World& world() {
  static World w;
  return w;
}

// Counts the callback's events; waits for a number of them.
struct Counter {
  // Guards events and connected, which the callback writes while the benchmark's thread waits on
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  long events = 0;
  bool connected = false;

  // The callback holds this, so a Counter must outlive its channel; the benchmarks declare it
  // first for that reason.
  live::Callback callback() {
    return [this](LiveEvent e) {
      std::lock_guard lock(mutex);
      if (std::holds_alternative<live::Connected>(e)) connected = true;
      if (std::holds_alternative<live::Event>(e)) ++events;
      changed.notify_all();
    };
  }
  void wait_connected() {
    std::unique_lock lock(mutex);
    // The condition is tested under the lock before sleeping, so a connection reported earlier is
    // not missed.
    changed.wait(lock, [&] { return connected; });
  }
  void wait_events(long n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return events >= n; });
  }
};

void ChannelEvents(benchmark::State& state) {
  World& w = world();
  Counter counter;
  Live channel = w.client.listen("bench", "bench", counter.callback());
  // Sending starts only once the channel is up, because wait_events blocks until all the frames
  // are counted.
  counter.wait_connected();
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) w.fake.live().send_text(kEvent);
    // The counter is never reset, so the target grows with it: 2000 after the first iteration,
    // 4000 after the second.
    expected += kBatch;
    counter.wait_events(expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  channel.stop();
}

void BareBeastReads(benchmark::State& state) {
  World& w = world();
  boost::asio::io_context ctx;
  beast::websocket::stream<tcp::socket> ws(ctx);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), w.fake.port()));
  const std::string token = w.client.access().value().token;
  // The decorator adds the token to the upgrade request. It refers to the local token, which must
  // live until the handshake is done.
  ws.set_option(beast::websocket::stream_base::decorator(
      [&](beast::websocket::request_type& r) { r.set("Authorization", "Bearer " + token); }));
  ws.handshake("127.0.0.1", "/v1/live?program=bench&device=bench&name=bench");
  beast::flat_buffer buffer;
  for (auto _ : state) {
    // One thread sends the whole batch and then reads it, so the two loops must have equal counts:
    // one more read would block.
    for (int i = 0; i < kBatch; ++i) w.fake.live().send_text(kEvent);
    for (int i = 0; i < kBatch; ++i) {
      ws.read(buffer);
      benchmark::DoNotOptimize(buffer.size());
      // read appends each message to the buffer, so it is emptied here to keep it from growing.
      buffer.consume(buffer.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  beast::error_code ignored;
  // The overload with an error code does not throw, and a failed close no longer affects the
  // result.
  ws.close({}, ignored);
}

void StopWhileOpen(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Counter counter;
    Live channel = w.client.listen("bench", "bench", counter.callback());
    counter.wait_connected();
    // The clock covers stop alone; opening the channel and waiting for it are left out.
    const auto start = std::chrono::steady_clock::now();
    channel.stop();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

BENCHMARK(ChannelEvents)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareBeastReads)->Unit(benchmark::kMillisecond)->UseRealTime();
// The count is fixed because the library would otherwise choose it from the short manual time, and
// each iteration also opens a connection.
BENCHMARK(StopWhileOpen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
