/*
 * Tests loading the pinned llama C-API library and its ggml companion from a bundle directory,
 * using fake shared objects that lack chosen exports. Each refusal must also leave the llama
 * library unmapped. capi_bundle_has_gpu is checked against directory layouts. It answers nullopt
 * when no llama library file is found inside the bundle, and otherwise whether the GPU backend is
 * present as a regular file.
 */
#include "cvn/runtime/capi_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cvn/testkit/temp_dir.hpp"

namespace cvn::runtime {
namespace {

namespace fs = std::filesystem;

// The version tag that the load errors quote.
constexpr std::string_view tag = "v0.4.0";

// Whether the dynamic linker still has `p` mapped.
bool is_loaded(const fs::path& p) {
  // RTLD_NOLOAD only finds an already mapped library and never loads one; the dlclose drops the
  // reference this check added.
  void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

class Bundle : public ::testing::Test {
 protected:
  // Places a copy of a fake library in the bundle under `name`.
  void put(const char* fake, std::string_view name) {
    fs::copy_file(fake, dir_ / name, fs::copy_options::overwrite_existing);
  }
  fs::path bundle() const { return dir_.path(); }
  testkit::temp_dir dir_;
};

TEST_F(Bundle, RefusesAMissingExportAndUnloadsAgain) {
  struct c {
    const char* name;
    const char* llama;
    std::string want;
  };
  // Each case expects the error to name a missing export; for the second fake the name is
  // llama_decode.
  const c cases[] = {
      {"unused_export_missing", CVN_FAKE_LLAMA_NO_STATE,
       "pinned v0.4.0 C-API export llama_state_get_size: dlsym failed"},
      {"earlier_export_named_first", CVN_FAKE_LLAMA_NO_TWO, "pinned v0.4.0 C-API export llama_decode: dlsym failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // overwrite_existing lets each case replace the previous case's files in the same bundle.
    put(k.llama, capi_llama_file);
    put(CVN_FAKE_GGML, capi_ggml_file);
    auto got = load_capi_library(bundle(), tag);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), k.want);
    EXPECT_FALSE(is_loaded(fs::canonical(bundle() / capi_llama_file)));
  }
}

TEST_F(Bundle, RefusesALibraryPathThatIsNoFile) {
  // A directory in place of the library file counts as not found, and the probe gives nullopt for
  // it too.
  fs::create_directory(dir_ / capi_llama_file);
  auto got = load_capi_library(bundle(), tag);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "pinned C-API library not found: " + (bundle() / capi_llama_file).string());
  EXPECT_EQ(capi_bundle_has_gpu(bundle()), std::nullopt);
}

TEST_F(Bundle, RefusesAMissingOrIncompleteGgml) {
  put(CVN_FAKE_LLAMA_FULL, capi_llama_file);
  auto none = load_capi_library(bundle(), tag);
  ASSERT_FALSE(none);
  // Only the prefix is fixed, since the rest comes from the dynamic linker's message.
  EXPECT_EQ(none.error().rfind("ggml library load: dlopen failed: ", 0), 0U) << none.error();
  EXPECT_FALSE(is_loaded(fs::canonical(bundle() / capi_llama_file)));

  // A ggml library that is present but lacks ggml_backend_load_all_from_path is refused by export
  // name.
  put(CVN_FAKE_GGML_NO_FILL, capi_ggml_file);
  auto no_fill = load_capi_library(bundle(), tag);
  ASSERT_FALSE(no_fill);
  EXPECT_EQ(no_fill.error(), "pinned v0.4.0 ggml export ggml_backend_load_all_from_path: dlsym failed");
}

TEST_F(Bundle, LoadsACompleteBundleAndFillsTheRegistry) {
  put(CVN_FAKE_LLAMA_FULL, capi_llama_file);
  put(CVN_FAKE_GGML, capi_ggml_file);
  auto lib = load_capi_library(bundle(), tag);
  ASSERT_TRUE(lib) << lib.error();
  // Filling the backend registry succeeds once both libraries are loaded.
  EXPECT_TRUE(init_capi_backends(**lib));
}

TEST(BundleDir, ThatIsNotUtf8LoadsButCannotFillTheRegistry) {
  testkit::temp_dir root;
  // The 0xff byte makes the directory name invalid UTF-8; loading still works, and only the
  // registry fill refuses it.
  const fs::path dir = root / "bundle-\xff";
  fs::create_directory(dir);
  fs::copy_file(CVN_FAKE_LLAMA_FULL, dir / capi_llama_file);
  fs::copy_file(CVN_FAKE_GGML, dir / capi_ggml_file);
  auto lib = load_capi_library(dir, tag);
  ASSERT_TRUE(lib) << lib.error();
  auto init = init_capi_backends(**lib);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error(), "bundle dir is not UTF-8");
}

TEST_F(Bundle, ProbeAnswersWhetherTheGpuBackendIsThere) {
  testkit::temp_dir outside;
  // A file outside every bundle, used as the target of the link that leaves the bundle.
  std::ofstream(outside / "elsewhere.so") << "x";
  struct c {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<bool> want;
  };
  const c cases[] = {
      {"empty", [](const fs::path&) {}, std::nullopt},
      {"gpu_without_library",
       [](const fs::path& d) { std::ofstream(d / capi_gpu_backend_file) << "x"; }, std::nullopt},
      {"library_only", [](const fs::path& d) { std::ofstream(d / capi_llama_file) << "x"; }, false},
      {"library_and_gpu",
       [](const fs::path& d) {
         std::ofstream(d / capi_llama_file) << "x";
         std::ofstream(d / capi_gpu_backend_file) << "x";
       },
       true},
      {"gpu_module_is_a_directory",
       [](const fs::path& d) {
         std::ofstream(d / capi_llama_file) << "x";
         fs::create_directory(d / capi_gpu_backend_file);
       },
       false},
      {"version_link_inside_the_bundle",
       [](const fs::path& d) {
         std::ofstream(d / "libllama.so.0.4.0") << "x";
         // A relative symlink to a versioned file inside the bundle counts as the library.
         fs::create_symlink("libllama.so.0.4.0", d / capi_llama_file);
       },
       false},
      {"link_leaving_the_bundle",
       [&outside](const fs::path& d) { fs::create_symlink(outside / "elsewhere.so", d / capi_llama_file); },
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testkit::temp_dir d;
    k.make(d.path());
    EXPECT_EQ(capi_bundle_has_gpu(d.path()), k.want);
  }
}

}  // namespace
}  // namespace cvn::runtime
