// Light clients for bench/notify_fanout.mjs: many notification sockets in one
// process, speaking just enough of the socket.io protocol the page's client
// speaks (Engine.IO 3 over a WebSocket) to receive frames, so that the hub,
// not the clients' parsing, is what the benchmark loads.
// Usage: kelvo_notify_fanout_clients PORT FIRST_CUSTOMER LAST_CUSTOMER PER_CUSTOMER
// Prints "ready" once every socket is connected; for each line "expect N" on
// standard input, waits for N frames and prints
//   "got N LAST_RECEIPT_MICROS D1 D2 ..." (each frame's emit-to-receipt delay in microseconds).
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What every socket adds to; read and reset by the main thread.
struct Tally {
  std::mutex mutex;
  std::vector<std::int64_t> delays;
  std::int64_t lastReceipt = 0;
  int connected = 0;
};

// The emit time the frame carries: `"t":123` inside the event's text, whose
// quotes arrive escaped (42["/inform","{...\"t\":123}"]).
std::int64_t emitTimeOf(std::string_view message) {
  constexpr std::string_view key = "\\\"t\\\":";
  const auto at = message.rfind(key);
  if (at == std::string_view::npos) return -1;
  std::int64_t value = -1;
  const char* begin = message.data() + at + key.size();
  std::from_chars(begin, message.data() + message.size(), value);
  return value;
}

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& context, Tally& tally) : socket_(asio::make_strand(context)), tally_(tally) {}

  void start(const asio::ip::tcp::endpoint& server, const std::string& token) {
    beast::get_lowest_layer(socket_).connect(server);
    socket_.handshake("127.0.0.1", "/socket.go/?EIO=3&transport=websocket&token=" + token);
    read();
  }

 private:
  void read() {
    socket_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      self->handle(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void handle(const std::string& message) {
    if (message == "40") {
      const std::lock_guard lock(tally_.mutex);
      ++tally_.connected;
    } else if (message.starts_with("42")) {
      const std::int64_t emitted = emitTimeOf(message);
      const std::int64_t now = nowMicros();
      const std::lock_guard lock(tally_.mutex);
      tally_.delays.push_back(now - emitted);
      tally_.lastReceipt = now;
    }
  }

  websocket::stream<beast::tcp_stream> socket_;
  beast::flat_buffer buffer_;
  Tally& tally_;
};

int numberOf(const char* text) {
  int value = 0;
  std::from_chars(text, text + std::char_traits<char>::length(text), value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: kelvo_notify_fanout_clients PORT FIRST_CUSTOMER LAST_CUSTOMER PER_CUSTOMER\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(numberOf(argv[1]));
  const int first = numberOf(argv[2]);
  const int last = numberOf(argv[3]);
  const int perCustomer = numberOf(argv[4]);
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);

  asio::io_context context;
  Tally tally;
  std::vector<std::shared_ptr<Client>> clients;
  for (int customer = first; customer <= last; ++customer) {
    for (int i = 0; i < perCustomer; ++i) {
      clients.push_back(std::make_shared<Client>(context, tally));
      clients.back()->start(server, "c" + std::to_string(customer));
    }
  }
  std::thread reader([&context] { context.run(); });

  const int all = static_cast<int>(clients.size());
  while (true) {
    {
      const std::lock_guard lock(tally.mutex);
      if (tally.connected == all) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.starts_with("expect ")) continue;
    const std::size_t expected = static_cast<std::size_t>(numberOf(line.c_str() + 7));
    std::vector<std::int64_t> delays;
    std::int64_t lastReceipt = 0;
    while (true) {
      {
        const std::lock_guard lock(tally.mutex);
        if (tally.delays.size() >= expected) {
          delays.swap(tally.delays);
          lastReceipt = tally.lastReceipt;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string answer = "got " + std::to_string(delays.size()) + " " + std::to_string(lastReceipt);
    for (const std::int64_t delay : delays) answer += " " + std::to_string(delay);
    std::cout << answer << std::endl;
  }
  context.stop();
  reader.join();
  return 0;
}
