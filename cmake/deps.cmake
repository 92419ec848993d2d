# Libraries from Debian's packages, found with pkg-config.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)

# Headers (and compile flags) of every dependency, without choosing how they link.
add_library(qv_dep_headers INTERFACE)
foreach(m GTK3 GLIB CAIRO PLIST AVCODEC PULSE CRYPTO)
  target_include_directories(qv_dep_headers INTERFACE ${${m}_INCLUDE_DIRS})
  target_compile_options(qv_dep_headers INTERFACE ${${m}_CFLAGS_OTHER})
endforeach()

set(QV_SHARED_NON_CRYPTO PkgConfig::GTK3 PkgConfig::GLIB PkgConfig::CAIRO PkgConfig::PLIST
    PkgConfig::AVCODEC PkgConfig::PULSE Threads::Threads rt)

add_library(qv_deps_shared INTERFACE)
target_link_libraries(qv_deps_shared INTERFACE ${QV_SHARED_NON_CRYPTO} PkgConfig::CRYPTO)

find_library(QV_CRYPTO_STATIC NAMES libcrypto.a REQUIRED)
add_library(qv_deps_static_crypto INTERFACE)
target_link_libraries(qv_deps_static_crypto INTERFACE ${QV_SHARED_NON_CRYPTO} ${QV_CRYPTO_STATIC} dl)
