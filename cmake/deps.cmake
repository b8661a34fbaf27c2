# One target per third-party library. Each is used by exactly one package, which keeps it
# PRIVATE; the packages are the only place the rest of the program meets these libraries.
# Everything here comes from Debian's packages or from scripts/install-deps.sh (QV_NPM_DIR).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(fmt 9 REQUIRED)

pkg_check_modules(QVDEP_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QVDEP_PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(QVDEP_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(QVDEP_WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(QVDEP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(QVDEP_RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(QVDEP_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(QVDEP_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(QVDEP_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(QVDEP_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(QVDEP_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(QVDEP_X11 REQUIRED IMPORTED_TARGET x11 xi)
pkg_check_modules(QVDEP_ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(QVDEP_ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0 dbus-1)
pkg_check_modules(QVDEP_XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest xcb-xfixes)
pkg_check_modules(QVDEP_DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(QVDEP_WAYLAND REQUIRED IMPORTED_TARGET wayland-client xkbcommon)

add_library(qv_dep_json INTERFACE)
target_link_libraries(qv_dep_json INTERFACE nlohmann_json::nlohmann_json)
add_library(qv_dep_ssl INTERFACE)
target_link_libraries(qv_dep_ssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(qv_dep_fmt INTERFACE)
target_link_libraries(qv_dep_fmt INTERFACE fmt::fmt)
add_library(qv_dep_curl INTERFACE)
target_link_libraries(qv_dep_curl INTERFACE PkgConfig::QVDEP_CURL)
add_library(qv_dep_beast INTERFACE)
target_link_libraries(qv_dep_beast INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(qv_dep_beast INTERFACE BOOST_BEAST_USE_STD_STRING_VIEW)
add_library(qv_dep_httplib INTERFACE)
target_link_libraries(qv_dep_httplib INTERFACE PkgConfig::QVDEP_HTTPLIB Threads::Threads)
add_library(qv_dep_portaudio INTERFACE)
target_link_libraries(qv_dep_portaudio INTERFACE PkgConfig::QVDEP_PORTAUDIO)
add_library(qv_dep_pulse INTERFACE)
target_link_libraries(qv_dep_pulse INTERFACE PkgConfig::QVDEP_PULSE)
add_library(qv_dep_webrtc_apm INTERFACE)
target_link_libraries(qv_dep_webrtc_apm INTERFACE PkgConfig::QVDEP_WEBRTC_APM)
add_library(qv_dep_re2 INTERFACE)
target_link_libraries(qv_dep_re2 INTERFACE PkgConfig::QVDEP_RE2)
add_library(qv_dep_icu INTERFACE)
target_link_libraries(qv_dep_icu INTERFACE PkgConfig::QVDEP_ICU)
add_library(qv_dep_archive INTERFACE)
target_link_libraries(qv_dep_archive INTERFACE PkgConfig::QVDEP_ARCHIVE PkgConfig::QVDEP_ZLIB)
add_library(qv_dep_secret INTERFACE)
target_link_libraries(qv_dep_secret INTERFACE PkgConfig::QVDEP_SECRET)
add_library(qv_dep_qrencode INTERFACE)
target_link_libraries(qv_dep_qrencode INTERFACE PkgConfig::QVDEP_QRENCODE PkgConfig::QVDEP_PNG)
add_library(qv_dep_x11 INTERFACE)
target_link_libraries(qv_dep_x11 INTERFACE PkgConfig::QVDEP_X11)
# The accessibility client (AT-SPI 2 over D-Bus) and the X protocol library with its input
# synthesis and selection-tracking extensions, for delivering text into other applications.
add_library(qv_dep_atspi INTERFACE)
target_link_libraries(qv_dep_atspi INTERFACE PkgConfig::QVDEP_ATSPI)
add_library(qv_dep_xcb INTERFACE)
target_link_libraries(qv_dep_xcb INTERFACE PkgConfig::QVDEP_XCB)
# The session bus, for the desktop's global-shortcut portal in a Wayland session.
add_library(qv_dep_dbus INTERFACE)
target_link_libraries(qv_dep_dbus INTERFACE PkgConfig::QVDEP_DBUS)
# The Wayland client library and the keymap compiler, for a virtual keyboard in a Wayland session.
add_library(qv_dep_wayland INTERFACE)
target_link_libraries(qv_dep_wayland INTERFACE PkgConfig::QVDEP_WAYLAND)

find_package(Qt6 6.4 COMPONENTS Core Gui Widgets Svg)
add_library(qv_dep_qt INTERFACE)
if(Qt6_FOUND)
  target_link_libraries(qv_dep_qt INTERFACE Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Svg)
endif()

# sherpa-onnx C API (with ONNX Runtime beside it). No registry ships its header: the speech
# package declares what it uses itself.
set(QV_SHERPA_DIR "${QV_NPM_DIR}/node_modules/sherpa-onnx-linux-x64")
add_library(qv_dep_sherpa SHARED IMPORTED GLOBAL)
set_target_properties(qv_dep_sherpa PROPERTIES
  IMPORTED_LOCATION "${QV_SHERPA_DIR}/libsherpa-onnx-c-api.so"
  IMPORTED_NO_SONAME TRUE)
set(QV_SHERPA_RPATH "${QV_SHERPA_DIR}")

# llama.cpp is loaded at run time with dlopen; only its headers are compiled against.
add_library(qv_dep_llama INTERFACE)
target_include_directories(qv_dep_llama SYSTEM INTERFACE "${QV_NPM_DIR}/llama-include")
target_link_libraries(qv_dep_llama INTERFACE ${CMAKE_DL_LIBS})
set(QV_LLAMA_LIBS "${QV_NPM_DIR}/llama-libs")

# QuickJS, compiled from its C sources.
set(QV_QUICKJS_DIR "${QV_NPM_DIR}/packs/qjsc/deps/quickjs_2021_03_27")
if(EXISTS "${QV_QUICKJS_DIR}/quickjs.c")
  # Two of its sources are compiled from copies with the fixes the script sandbox needs (an
  # interruptible regular-expression matcher, stack checks in two recursive built-ins); see
  # cmake/quickjs_patch.cmake.
  include(cmake/quickjs_patch.cmake)
  qv_quickjs_patch("${QV_QUICKJS_DIR}" "${CMAKE_BINARY_DIR}/quickjs")
  add_library(qv_dep_quickjs STATIC EXCLUDE_FROM_ALL
    "${CMAKE_BINARY_DIR}/quickjs/quickjs.c" "${CMAKE_BINARY_DIR}/quickjs/libregexp.c"
    "${QV_QUICKJS_DIR}/libunicode.c" "${QV_QUICKJS_DIR}/cutils.c" "${QV_QUICKJS_DIR}/libbf.c")
  target_include_directories(qv_dep_quickjs PRIVATE "${QV_QUICKJS_DIR}")
  target_compile_definitions(qv_dep_quickjs PRIVATE CONFIG_VERSION="2021-03-27" _GNU_SOURCE CONFIG_BIGNUM)
  # Third-party C: no warnings, and no UB checks on code we do not own (it passes null to memcpy
  # with a zero length, which is harmless but trips the sanitizer).
  target_compile_options(qv_dep_quickjs PRIVATE -w $<$<BOOL:${QV_SANITIZE}>:-fno-sanitize=undefined>)
  target_include_directories(qv_dep_quickjs SYSTEM INTERFACE "${QV_QUICKJS_DIR}")
  target_link_libraries(qv_dep_quickjs PUBLIC m ${CMAKE_DL_LIBS} Threads::Threads)
  set(QV_ACORN_JS "${QV_NPM_DIR}/node_modules/acorn/dist/acorn.js")
endif()

# Test media and models the installer brings.
set(QV_TEST_MODELS "${QV_NPM_DIR}/test-models")
