// ThreadSanitizer's defaults for the test programs of a VARN_SANITIZE_THREAD build. The system's
// shared libraries (cpp-httplib, libsodium, zstd) are not instrumented: the sanitizer sees what
// they do only through the C library calls it intercepts, and not the synchronisation their own
// code does (the guard of a function-local static, read inline), so it reports races inside them
// that are none. What they touch through instrumented code, ours included, stays checked.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}
