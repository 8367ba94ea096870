# The official BLAKE3 C implementation, compiled from the sources Debian ships with its Rust crate
# (librust-blake3-dev). On x86-64 the SIMD back ends are the upstream Unix assembly files; the
# dispatcher picks one at run time from the CPU's features.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _blake3_dirs 0 BLAKE3_SOURCE_DIR)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BLAKE3 REQUIRED_VARS BLAKE3_SOURCE_DIR)

if(BLAKE3_FOUND AND NOT TARGET BLAKE3::blake3)
  set(_src ${BLAKE3_SOURCE_DIR}/blake3.c ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
           ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND _src ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
                     ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
                     ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
                     ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
    set(_defs)
  else()
    set(_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  add_library(varn_blake3 STATIC ${_src})
  target_include_directories(varn_blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
  target_compile_definitions(varn_blake3 PRIVATE ${_defs})
  set_target_properties(varn_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # Vendor code is not ours to keep warning-free, and the assembly takes no C flags.
  target_compile_options(varn_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
  add_library(BLAKE3::blake3 ALIAS varn_blake3)
endif()
