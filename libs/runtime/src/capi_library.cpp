#include "cvn/runtime/capi_library.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "capi_library_table.hpp"
#include "cvn/types/text.hpp"

namespace cvn::runtime {
namespace {

namespace fs = std::filesystem;

constexpr int dlopen_flags = RTLD_NOW | RTLD_LOCAL;

// Once a load has succeeded its modules are pinned in memory: ggml keeps
// process-wide state (the backend registry, CPU worker threads) that must
// outlive the last dlclose, and unmapping it under a live worker thread would
// crash. A failed load unloads what it loaded.
void pin_module(const fs::path& p) {
  if (void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) ::dlclose(h);
}

std::string dl_detail(std::string_view call) {
  const char* e = ::dlerror();
  if (e == nullptr) return std::string(call) + " failed, but system did not report the error";
  return std::string(call) + " failed: " + e;
}

struct module {
  void* h = nullptr;
  ~module() {
    if (h != nullptr) ::dlclose(h);
  }
  void* release() { return std::exchange(h, nullptr); }
};

// The libggml that libllama was linked against, as the dynamic linker
// loaded it (its RUNPATH finds it in the bundle directory). Loading
// "libggml.so" by path instead could map a second copy when the bundle holds
// copies rather than version links, and the registry filled in that copy
// would not be the one llama.cpp reads. The link map lists every object of
// the namespace, so only one inside the bundle directory counts.
std::optional<fs::path> linked_ggml(void* llama_module, const fs::path& bundle_dir) {
  link_map* map = nullptr;
  if (::dlinfo(llama_module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return std::nullopt;
  std::error_code ec;
  const fs::path home = fs::canonical(bundle_dir, ec);
  if (ec) return std::nullopt;
  for (link_map* m = map; m != nullptr; m = m->l_next) {
    if (m->l_name == nullptr) continue;
    const fs::path p(m->l_name);
    const std::string name = p.filename().string();
    if (name != capi_ggml_file && name.rfind(std::string(capi_ggml_file) + ".", 0) != 0) continue;
    if (fs::canonical(p, ec).parent_path() == home && !ec) return p;
  }
  return std::nullopt;
}

struct file_close {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The library's one log destination. Lines come from whichever thread the
// library logs on.
struct log_destination {
  std::mutex mu;
  std::optional<fs::path> path;       // the choice of set_capi_log_file
  std::optional<fs::path> opened_as;  // the path `file` was opened for
  std::unique_ptr<std::FILE, file_close> file;
};

log_destination& capi_log() {
  static log_destination destination;
  return destination;
}

void append_log_line(ggml_log_level, const char* text, void* user) noexcept {
  if (text == nullptr || user == nullptr) return;
  auto& d = *static_cast<log_destination*>(user);
  std::lock_guard lock(d.mu);
  if (d.file) std::fputs(text, d.file.get());
}

}  // namespace

void set_capi_log_file(std::optional<fs::path> file) {
  auto& d = capi_log();
  std::lock_guard lock(d.mu);
  d.path = std::move(file);
}

void route_capi_log(const capi_library& lib) {
  if (lib.llama_log_set == nullptr) return;
  auto& d = capi_log();
  std::optional<fs::path> wanted;
  {
    std::lock_guard lock(d.mu);
    if (!d.path || d.path == d.opened_as) return;
    wanted = d.path;
  }
  std::error_code ec;
  fs::create_directories(wanted->parent_path(), ec);
  std::unique_ptr<std::FILE, file_close> opened(std::fopen(wanted->c_str(), "ae"));
  // Whole lines reach the file as they are written, so it reads well while
  // the engine runs and nothing waits in a buffer at exit.
  if (opened) std::setvbuf(opened.get(), nullptr, _IOLBF, 0);
  {
    std::lock_guard lock(d.mu);
    d.file = std::move(opened);
    d.opened_as = std::move(wanted);
  }
  lib.llama_log_set(append_log_line, &d);
}

capi_library::~capi_library() {
  if (llama_module != nullptr) ::dlclose(llama_module);
  if (ggml_module != nullptr) ::dlclose(ggml_module);
}

bool is_bundle_file(const fs::path& dir, std::string_view name) {
  const fs::path p = dir / name;
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return false;
  if (fs::is_regular_file(st)) return true;
  if (!fs::is_symlink(st)) return false;
  const fs::path target = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(fs::status(target, ec)) || ec) return false;
  const fs::path home = fs::canonical(dir, ec);
  return !ec && target.parent_path() == home;
}

cvn::result<std::shared_ptr<capi_library>, std::string> load_capi_library(const fs::path& bundle_dir,
                                                                            std::string_view tag) {
  const fs::path llama_path = bundle_dir / capi_llama_file;
  if (!is_bundle_file(bundle_dir, capi_llama_file)) {
    return cvn::unexpected("pinned C-API library not found: " + llama_path.string());
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(llama_path, ec);
  if (ec) return cvn::unexpected("canonicalize: " + ec.message());

  auto lib = std::make_shared<capi_library>();
  lib->bundle_dir = bundle_dir;
  lib->tag = std::string(tag);

  ::dlerror();
  module llama{::dlopen(canonical.c_str(), dlopen_flags)};
  if (llama.h == nullptr) {
    return cvn::unexpected("failed to load pinned " + std::string(capi_llama_file) + ": " + dl_detail("dlopen") +
                           " (dependencies must sit in the same bundle directory)");
  }

  std::string missing;
#define CVN_CAPI_RESOLVE(name)                                                     \
  if (missing.empty()) {                                                           \
    ::dlerror();                                                                   \
    void* addr = ::dlsym(llama.h, #name);                                          \
    if (addr == nullptr) {                                                         \
      missing = #name;                                                             \
    } else {                                                                       \
      lib->name = reinterpret_cast<decltype(&::name)>(addr);                       \
    }                                                                              \
  }
  CVN_CAPI_ENTRY_POINTS(CVN_CAPI_RESOLVE)
#undef CVN_CAPI_RESOLVE
  if (!missing.empty()) {
    return cvn::unexpected("pinned " + lib->tag + " C-API export " + missing + ": dlsym failed");
  }

  ::dlerror();
  lib->llama_log_set = reinterpret_cast<decltype(&::llama_log_set)>(::dlsym(llama.h, "llama_log_set"));

  const fs::path ggml_path = linked_ggml(llama.h, bundle_dir).value_or(bundle_dir / capi_ggml_file);
  ::dlerror();
  module ggml{::dlopen(ggml_path.c_str(), dlopen_flags)};
  if (ggml.h == nullptr) return cvn::unexpected("ggml library load: " + dl_detail("dlopen"));
  void* fill = ::dlsym(ggml.h, "ggml_backend_load_all_from_path");
  if (fill == nullptr) {
    return cvn::unexpected("pinned " + lib->tag + " ggml export ggml_backend_load_all_from_path: dlsym failed");
  }
  lib->ggml_backend_load_all_from_path = reinterpret_cast<ggml_load_all_from_path_fn>(fill);
  pin_module(canonical);
  pin_module(ggml_path);
  lib->llama_module = llama.release();
  lib->ggml_module = ggml.release();
  return lib;
}

cvn::result<void, std::string> init_capi_backends(const capi_library& lib) {
  lib.llama_backend_init();
  if (lib.ggml_backend_load_all_from_path == nullptr) return cvn::unexpected(std::string("ggml backend registry unavailable"));
  const std::string dir = lib.bundle_dir.native();
  if (!cvn::is_valid_utf8(dir)) return cvn::unexpected(std::string("bundle dir is not UTF-8"));
  if (dir.find('\0') != std::string::npos) return cvn::unexpected(std::string("bundle dir: path holds a NUL byte"));
  lib.ggml_backend_load_all_from_path(dir.c_str());
  return {};
}

std::optional<bool> capi_bundle_has_gpu(const fs::path& dir) {
  if (!is_bundle_file(dir, capi_llama_file)) return std::nullopt;
  return is_bundle_file(dir, capi_gpu_backend_file);
}

}  // namespace cvn::runtime
