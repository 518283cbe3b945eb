// Fontconfig keeps its configuration for the life of the process (Qt's font database never
// releases it), which LeakSanitizer would count against every test of this binary.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
