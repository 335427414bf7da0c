// Servers for the benchmarks, built from the program's own parts.
//   bench_server echo          a minimal httplib echo (the reference for round trips)
//   bench_server events ROOT   the loopback server serving the files under ROOT; each line
//                              "emit N [RATE]" on standard input emits N events, as fast as
//                              it can or RATE per second
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/app.h"
#include "app/method_table.h"
#include "assets/asset_set.h"
#include "events/event_hub.h"
#include "server/loopback_server.h"

namespace {

int runEcho() {
  httplib::Server server;
  server.set_keep_alive_max_count(100000);
  server.set_tcp_nodelay(true);
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::cout << "http://127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}

int runEvents(const std::string& root) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    contents["frontend/dist/" + std::filesystem::relative(entry.path(), root).generic_string()] = text.str();
  }
  std::map<std::string, std::string_view> files;
  for (const auto& [path, text] : contents) files.emplace(path, text);
  const kelvo::assets::AssetSet assets(files);
  const kelvo::app::App app;
  kelvo::server::LoopbackServer server(kelvo::app::methodTable(app), assets, "");
  if (!server.start(0)) return 1;
  std::cout << server.sessionAddress() << std::endl;

  // "emit N" emits N events as fast as it can; "emit N RATE" paces them at RATE
  // per second, the way jobs that move data report progress.
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    long count = 0;
    double rate = 0;
    words >> command >> count >> rate;
    if (command != "emit" || count <= 0) continue;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      if (rate > 0 && i % 100 == 0) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(i) / rate)));
      }
      kelvo::events::emitText("BENCH_EVENT", "{\"jobId\":\"123456789012345678\",\"method\":\"progress\",\"key\":\"1080p\",\"data\":" +
                                                 std::to_string(100.0 * static_cast<double>(i) / static_cast<double>(count)) + "}");
    }
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::cout << "emitted " << count << " in " << ms << " ms" << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") return runEcho();
  if (mode == "events" && argc > 2) return runEvents(argv[2]);
  std::cerr << "usage: bench_server echo | events ROOT\n";
  return 2;
}
