// corvandel-local-hub: the run command's stand-in hub on 127.0.0.1.
//
//   corvandel-local-hub --key FILE [--update-key FILE] [--state FILE] [--port N] [--model-hub-port N] [--model FILE.gguf]...
//   corvandel-local-hub --key FILE --print-key-hex
//   corvandel-local-hub --key FILE --update-key FILE --print-update-key
//
// The key file holds the hub's Ed25519 seed, the update key file the seed
// of the key that signs its update answers; each is made on first use. The
// state file (by default hub-state.json beside the key file) keeps the
// enrolled devices, their sessions and registrations across restarts. With
// --print-key-hex the program prints the hub's public key, with
// --print-update-key the update key as the program is built with it
// (CVN_UPDATE_PUBKEY), and ends. Otherwise it serves the hub on --port (with
// the update check when it has an update key) and the model files on
// --model-hub-port until it receives SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cvn/types/digest.hpp"
#include "local_hub.hpp"

namespace {

using namespace cvn::local_hub;

constexpr std::uint16_t default_port = 47180;

int usage() {
  std::fputs(
      "usage: corvandel-local-hub --key FILE [--update-key FILE] [--state FILE] [--port N] [--model-hub-port N]\n"
      "                           [--model FILE.gguf]...\n"
      "       corvandel-local-hub --key FILE --print-key-hex\n"
      "       corvandel-local-hub --key FILE --update-key FILE --print-update-key\n",
      stderr);
  return 2;
}

std::optional<std::uint16_t> parse_port(const std::string& s) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> key_file;
  std::optional<fs::path> update_key_file;
  std::optional<fs::path> state_file;
  std::uint16_t port = default_port;
  std::optional<std::uint16_t> files_port;
  std::vector<fs::path> model_files;
  bool print_key = false;
  bool print_update_key = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--print-key-hex") {
      print_key = true;
    } else if (arg == "--print-update-key") {
      print_update_key = true;
    } else if (arg == "--key" || arg == "--update-key" || arg == "--state" || arg == "--port" ||
               arg == "--model-hub-port" ||
               arg == "--model") {
      auto v = value();
      if (!v) return usage();
      if (arg == "--key") key_file = *v;
      if (arg == "--update-key") update_key_file = *v;
      if (arg == "--state") state_file = *v;
      if (arg == "--model") model_files.emplace_back(*v);
      if (arg == "--port" || arg == "--model-hub-port") {
        auto p = parse_port(*v);
        if (!p) return usage();
        (arg == "--port" ? port : files_port.emplace()) = *p;
      }
    } else {
      return usage();
    }
  }
  if (!key_file || (print_update_key && !update_key_file)) return usage();

  auto key = load_or_create_hub_key(*key_file);
  if (!key) {
    std::fprintf(stderr, "corvandel-local-hub: %s\n", key.error().c_str());
    return 1;
  }
  if (print_key) {
    std::printf("%s\n", cvn::to_hex(key->public_key()).c_str());
    return 0;
  }
  std::optional<cvn::identity::key_pair> update_key;
  if (update_key_file) {
    auto loaded = load_or_create_hub_key(*update_key_file);
    if (!loaded) {
      std::fprintf(stderr, "corvandel-local-hub: %s\n", loaded.error().c_str());
      return 1;
    }
    update_key = std::move(*loaded);
  }
  if (print_update_key) {
    std::printf("%s\n", update_public_key_base64(*update_key).c_str());
    return 0;
  }

  auto engine = pinned_engine_build();
  if (!engine) {
    std::fprintf(stderr, "corvandel-local-hub: %s\n", engine.error().c_str());
    return 1;
  }
  std::vector<served_model> models;
  for (const auto& f : model_files) {
    auto m = describe_model(f, *engine);
    if (!m) {
      std::fprintf(stderr, "corvandel-local-hub: %s\n", m.error().c_str());
      return 1;
    }
    models.push_back(std::move(*m));
  }

  // The signals are taken by sigwait below, not by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    cvn::testkit::fake_hub hub(std::nullopt, cvn::testkit::fake_hub_options{{}, std::move(*key), port});
    install_catalog_route(hub, models);
    auto members = install_membership_routes(hub, state_file.value_or(key_file->parent_path() / "hub-state.json"));
    install_stats_route(hub, members);
    if (update_key) install_update_route(hub, *update_key);
    cvn::testkit::fake_model_hub files(files_port.value_or(static_cast<std::uint16_t>(port + 1)));
    for (const auto& m : models) files.serve(hub_file(m));
    std::printf("corvandel-local-hub: hub on %s, model hub on %s\n", hub.base_url().c_str(), files.base_url().c_str());
    for (const auto& m : models) {
      std::printf("corvandel-local-hub: %s %s (%s)\n", m.profile_id.c_str(), m.display_name.c_str(),
                  cvn::testkit::fake_model_hub::file_address(hub_file(m)).c_str());
    }
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvandel-local-hub: %s\n", e.what());
    return 1;
  }
  return 0;
}
