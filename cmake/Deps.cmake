find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Boost (header-only parts: Asio, Beast).
find_package(Boost 1.81 REQUIRED)
add_library(vx_boost INTERFACE)
target_link_libraries(vx_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vx_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_BEAST_USE_STD_STRING_VIEW)

# BoringSSL, as Debian builds it for Android tools. Its headers must come before
# the system's OpenSSL headers, and OpenSSL must never be linked: both define the
# same symbols.
set(VX_BORINGSSL_INCLUDE /usr/include/android)
set(VX_BORINGSSL_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_library(VX_BORINGSSL_SSL NAMES libssl.so.0 ssl PATHS ${VX_BORINGSSL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
find_library(VX_BORINGSSL_CRYPTO NAMES libcrypto.so.0 crypto PATHS ${VX_BORINGSSL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
add_library(vx_boringssl INTERFACE)
target_include_directories(vx_boringssl SYSTEM BEFORE INTERFACE ${VX_BORINGSSL_INCLUDE})
target_link_libraries(vx_boringssl INTERFACE ${VX_BORINGSSL_SSL} ${VX_BORINGSSL_CRYPTO})
target_link_options(vx_boringssl INTERFACE "LINKER:-rpath,${VX_BORINGSSL_LIBDIR}")

# nlohmann/json
find_package(nlohmann_json 3.11 REQUIRED)

# libbacktrace from GCC, for symbolised crash reports.
find_library(VX_LIBBACKTRACE libbacktrace.a
  PATHS /usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/${CMAKE_CXX_COMPILER_VERSION_MAJOR}
        /usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/12)
find_path(VX_LIBBACKTRACE_INCLUDE backtrace.h
  PATHS /usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/12/include NO_DEFAULT_PATH)

pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
