/* The sanitized build compiles everything with the coverage callbacks, so the fuzz targets
   and the suite share one set of objects. Only the fuzz driver counts the callbacks; every
   other program and library links this empty one, which the driver's own overrides. */
__attribute__((weak, visibility("hidden"))) void __sanitizer_cov_trace_pc(void) {}
