# Windows x86-64 (mingw-w64) specifics: one static .exe that imports only
# Windows' own DLLs. Included by the top-level CMakeLists after the packages
# are found; the libraries come from scripts/build-win-deps.sh's prefix.

# Windows 10 APIs, no min/max macros from windows.h.
target_compile_definitions(qv_options INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX)
# GCC 12 at -O3 reports a memcpy overlap inside libstdc++'s string
# concatenation that cannot happen (GCC bug 105329); the Linux build does not
# inline that deep.
target_compile_options(qv_options INTERFACE -Wno-restrict)
# The C and C++ runtimes and winpthreads linked in: no mingw DLLs to ship.
target_link_options(qv_options INTERFACE -static -static-libgcc -static-libstdc++)
# Sockets (Asio), secure random bytes, the certificate store and the
# command line (support/platform_*).
target_link_libraries(qv_options INTERFACE ws2_32 mswsock bcrypt crypt32 shell32 iphlpapi)

# Static libraries leave their own Windows dependencies to the user; the
# find modules do not know them.
set(QV_WIN_SYSTEM_LIBS ws2_32 mswsock crypt32 bcrypt secur32 iphlpapi gdi32 user32 advapi32)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${QV_WIN_SYSTEM_LIBS})
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
find_library(QV_WIN_ZLIB NAMES libz.a z REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             OpenSSL::SSL OpenSSL::Crypto ${QV_WIN_ZLIB} ${QV_WIN_SYSTEM_LIBS})
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

# ngtcp2 installs its static libraries as *_static.a, which its .pc files do
# not name, and static GnuTLS needs nettle, gmp and Windows' crypto DLLs after
# it. Spell out the whole chain in link order.
set(QV_WIN_QUIC_LIBS)
foreach(lib ngtcp2_crypto_gnutls_static ngtcp2_static gnutls hogweed nettle gmp)
  find_library(QV_WIN_LIB_${lib} NAMES lib${lib}.a REQUIRED)
  list(APPEND QV_WIN_QUIC_LIBS ${QV_WIN_LIB_${lib}})
endforeach()
set_target_properties(PkgConfig::NGTCP2 PROPERTIES
  INTERFACE_LINK_LIBRARIES "${QV_WIN_QUIC_LIBS};ws2_32;advapi32;crypt32;ncrypt;bcrypt"
  INTERFACE_LINK_DIRECTORIES ""
  INTERFACE_LINK_OPTIONS "")
# GnuTLS's header marks its allocator variables (gnutls_free) dllimport on
# Windows unless it is building itself; linked static they are plain variables.
set_property(TARGET PkgConfig::NGTCP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
             NGTCP2_STATICLIB GNUTLS_INTERNAL_BUILD)

# brotli installs import libraries under the plain names and its static
# libraries as lib*-static.a; link the static ones (decoder, then common).
find_library(QV_WIN_BROTLIDEC NAMES libbrotlidec-static.a REQUIRED)
find_library(QV_WIN_BROTLICOMMON NAMES libbrotlicommon-static.a REQUIRED)
set_target_properties(PkgConfig::BROTLIDEC PROPERTIES
  INTERFACE_LINK_LIBRARIES "${QV_WIN_BROTLIDEC};${QV_WIN_BROTLICOMMON}"
  INTERFACE_LINK_DIRECTORIES ""
  INTERFACE_LINK_OPTIONS "")
