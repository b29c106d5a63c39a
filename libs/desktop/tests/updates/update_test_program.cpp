// A stand-in for the desktop program in the updater's end-to-end test: it
// reports its version, runs one update cycle against the hub it is given,
// and reports how the cycle ended. A successful install ends it inside the
// cycle with status 0, after the new version has been started.
//
//   update_test_program --hub URL --key BASE64
// Reports go to the file named by CVN_TEST_REPORT, one line each.

#include <cstdlib>
#include <fstream>
#include <string>

#include "cvn/desktop/updates/updater_loop.hpp"

namespace {

void report(const std::string& line) {
  if (const char* path = std::getenv("CVN_TEST_REPORT")) std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cvn;
  std::string hub;
  std::string key;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--hub") hub = argv[i + 1];
    if (name == "--key") key = argv[i + 1];
  }
  report(std::string("started ") + CVN_TEST_PROGRAM_VERSION);

  asio::io_context ioc;
  asio::thread_pool pool(2);
  async_mutex mutex;
  desktop::updater_status status;
  auto ctx = std::make_shared<desktop::updater_context>();
  ctx->state_mutex = &mutex;
  ctx->status = &status;
  ctx->telemetry = telemetry::new_memory_telemetry().first;
  ctx->blocking_pool = &pool;
  desktop::linux_updater_settings settings;
  settings.hub_base = hub;
  settings.public_key_base64 = key;
  settings.current_version = CVN_TEST_PROGRAM_VERSION;
  ctx->make_updater = desktop::linux_updater_factory(settings);
  ctx->close_engine_jobs = [] { return std::uint64_t{0}; };
  asio::co_spawn(ioc, desktop::updater_check_and_install(ctx), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  pool.join();
  const auto view = desktop::present_updater_status(status);
  report(std::string(CVN_TEST_PROGRAM_VERSION) + " " + view.phase + " " + view.reason.value_or(""));
  return status.phase == desktop::update_phase::up_to_date ? 0 : 3;
}
