// Compiled into every program that links the platform. The system's libraries
// define the same debug and distribution globals on purpose (one copy per process
// by interposition), which AddressSanitizer would report as an ODR violation.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0:detect_leaks=1"; }
