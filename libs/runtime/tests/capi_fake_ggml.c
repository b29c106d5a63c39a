/* A stand-in for libggml.so; with OMIT_FILL it lacks the registry fill. */
#define EXPORT __attribute__((visibility("default")))
#ifndef OMIT_FILL
EXPORT void ggml_backend_load_all_from_path(const char* dir) { (void)dir; }
#endif
EXPORT int ggml_fake_marker(void) { return 1; }
