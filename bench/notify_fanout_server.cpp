// Drives the notification hub for bench/notify_bench.sh: listens on 127.0.0.1
// (prints the port), hands every upgrade to a Hub whose tokens "c<n>" belong
// to customer n, and on standard input takes
//   burst ROUNDS              one frame per customer per round, as fast as publish goes
//   paced ROUNDS MILLISECONDS the same, one round every MILLISECONDS
// Each frame carries its emit time (microseconds of the system clock) so the
// clients can tell the delay. Prints "done FRAMES SECONDS" once a command's
// frames are published, then, at the next line read (sent once the clients
// have them all), "cpu SECONDS": what the whole process spent meanwhile.
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "service/notify/hub.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using kelvo::service::CustomerId;

std::optional<CustomerId> customerOfToken(const std::string& token) {
  if (token.size() < 2 || token[0] != 'c') return std::nullopt;
  CustomerId id = 0;
  const auto [end, error] = std::from_chars(token.data() + 1, token.data() + token.size(), id);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return id;
}

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void acceptNext(asio::ip::tcp::acceptor& acceptor, kelvo::service::notify::Hub& hub, asio::io_context& context) {
  acceptor.async_accept(asio::make_strand(context), [&](beast::error_code error, asio::ip::tcp::socket socket) {
    if (error) return;
    struct Pending {
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
    };
    auto pending = std::make_shared<Pending>(Pending{beast::tcp_stream(std::move(socket)), {}, {}});
    http::async_read(pending->stream, pending->buffer, pending->request, [&hub, pending](beast::error_code e, std::size_t) {
      if (!e) hub.accept(std::move(pending->stream), std::move(pending->request));
    });
    acceptNext(acceptor, hub, context);
  });
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int customers = argc > 1 ? std::stoi(argv[1]) : 100;
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(asio::socket_base::max_listen_connections);
  kelvo::service::notify::HubOptions options;
  options.queueLimit = 4096;  // a burst queues many frames per client; measure, do not cut off
  kelvo::service::notify::Hub hub(context, customerOfToken, options);
  acceptNext(acceptor, hub, context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&context] { context.run(); });
  std::cout << acceptor.local_endpoint().port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    int rounds = 0;
    int pauseMs = 0;
    words >> command >> rounds >> pauseMs;
    if (command != "burst" && command != "paced") continue;
    std::size_t delivered = 0;
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
      for (int customer = 1; customer <= customers; ++customer) {
        delivered += hub.publish(customer, "{\"method\":\"PREPARE_DOWNLOAD_PROGRESS\",\"jobId\":\"" +
                                               std::to_string(customer) + "\",\"key\":\"720p\",\"result\":" +
                                               std::to_string(round) + ",\"t\":" + std::to_string(nowMicros()) + "}");
      }
      // On a fixed beat, so the time publishing takes does not lower the rate offered.
      if (command == "paced") std::this_thread::sleep_until(start + (round + 1) * std::chrono::milliseconds(pauseMs));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "done " << delivered << " " << seconds << std::endl;
    // The clients' receipt of the last frame is what ends the run; the hub's
    // own cost (CPU of this whole process while its frames go out) is read then.
    std::getline(std::cin, line);
    const double cpu = cpuSeconds() - cpuBefore;
    std::cout << "cpu " << cpu << std::endl;
  }
  hub.stop();
  work.reset();
  acceptor.close();
  context.stop();
  for (auto& thread : threads) thread.join();
  return 0;
}
