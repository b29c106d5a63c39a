# The third-party libraries the project's libraries link, found once for
# every area, and for a build on another folder's libraries
# (cmake/prebuilt.cmake), whose imported targets name them.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
# ICU answers Unicode properties and case mapping (types' unicode.hpp); its
# headers stay in that library's sources.
find_package(ICU 60 REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
# Through pkg-config: Debian's CMake package of libzip also wants its tools.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
# The window layer's GTK 3 and WebKitGTK 4.1; without them the program's
# window is not built.
pkg_check_modules(CVN_WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
