# What the program is built for: the hub (its base address: the default of
# the `tracker` setting, the host of the update endpoint and of the approval
# page; and its Ed25519 public key), the key its releases are signed with,
# and the page, which names the hub's host. Two small libraries of their own,
# so that a build for another hub compiles these files again and nothing
# else, and a build that links the libraries of another build folder
# (CVN_PREBUILT_LIBRARIES) makes its own. Included by the desktop area, or
# at the top when the libraries come from another build.
set(CVN_HUB_URL "https://hub.corvandel.net" CACHE STRING "The built-in hub base address (HTTPS)")
set(CVN_HUB_KEY_HEX "" CACHE STRING "The hub's Ed25519 public key as 64 hex digits")
# A minisign public-key file (comment line and key line) in base64. Without
# one the updater cannot be built and every update check says so.
set(CVN_UPDATE_PUBKEY "" CACHE STRING "The update-signing minisign public key file, base64")

set(desktop_dir ${CMAKE_CURRENT_LIST_DIR})
string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*@)?(\\[[^]]*\\]|[^/?#:]*).*$" "\\2" CVN_HUB_HOST "${CVN_HUB_URL}")

# The values `target`'s copy of core/built_in.cpp is compiled with: this
# build's hub address, and the given hub and update keys.
function(cvn_built_in_values target hub_key_hex update_pubkey)
  target_compile_definitions(${target} PRIVATE
    "CVN_HUB_URL=\"${CVN_HUB_URL}\"" "CVN_HUB_HOST=\"${CVN_HUB_HOST}\""
    "CVN_HUB_KEY_HEX=\"${hub_key_hex}\"" "CVN_UPDATE_PUBKEY=\"${update_pubkey}\"")
endfunction()

add_library(corvandel-desktop-built-in STATIC ${desktop_dir}/src/core/built_in.cpp)
target_include_directories(corvandel-desktop-built-in PUBLIC ${desktop_dir}/include)
target_link_libraries(corvandel-desktop-built-in PRIVATE cvn_options)
cvn_built_in_values(corvandel-desktop-built-in "${CVN_HUB_KEY_HEX}" "${CVN_UPDATE_PUBKEY}")
add_library(cvn::desktop_built_in ALIAS corvandel-desktop-built-in)

# The page, embedded at build time with its inline script's hash and the
# host of the built-in hub.
add_executable(desktop_embed_page ${desktop_dir}/tools/embed_page.cpp)
target_link_libraries(desktop_embed_page PRIVATE cvn_options cvn::types)
set(page_source ${PROJECT_SOURCE_DIR}/desktop/ui/index.html)
set(page_cpp ${CMAKE_CURRENT_BINARY_DIR}/page_embedded.cpp)
add_custom_command(OUTPUT ${page_cpp}
  COMMAND desktop_embed_page ${page_source} ${page_cpp} ${CVN_HUB_HOST}
  DEPENDS desktop_embed_page ${page_source}
  COMMENT "Embedding the page")
add_library(corvandel-desktop-page STATIC ${page_cpp})
target_link_libraries(corvandel-desktop-page PRIVATE cvn_options)
add_library(cvn::desktop_page ALIAS corvandel-desktop-page)
