/* Controls of the software GPU for tests in the same process: the same as
   its environment variables, plus counters of the objects it holds. */
#ifndef SIMCUDA_SIMCUDA_H
#define SIMCUDA_SIMCUDA_H

#if defined(SIMCUDA_BUILDING)
#if defined(_WIN32)
#define SIMCUDA_API __declspec(dllexport)
#else
#define SIMCUDA_API __attribute__((visibility("default")))
#endif
#else
#define SIMCUDA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of object the driver counts. */
enum simcuda_kind {
    SIMCUDA_CONTEXT = 0,
    SIMCUDA_STREAM = 1,
    SIMCUDA_EVENT = 2,
    SIMCUDA_MODULE = 3,
    SIMCUDA_HOST_BUFFER = 4,  /* cuMemHostAlloc */
    SIMCUDA_DEVICE_BUFFER = 5 /* cuMemAlloc_v2 */
};

/* Settings in place of the environment variables. */
struct simcuda_settings {
    int devices;                  /* SIMCUDA_DEVICES, 0 to 64 */
    unsigned long long total_mem; /* SIMCUDA_TOTAL_MEM, bytes per device */
    unsigned threads;             /* SIMCUDA_THREADS, up to 256; 0: one per core */
    const char* fail;             /* SIMCUDA_FAIL, or null */
    const char* trace;            /* SIMCUDA_TRACE, or null */
    /* Added later; left out of an initialiser they are 0, which keeps the
       defaults. */
    unsigned long long host_mem;         /* SIMCUDA_HOST_MEM; 0: default */
    unsigned long long max_module_bytes; /* SIMCUDA_MAX_MODULE_BYTES; 0: default */
    unsigned launch_timeout_ms;          /* SIMCUDA_LAUNCH_TIMEOUT_MS; 0: default */
    unsigned long long launch_steps;     /* SIMCUDA_LAUNCH_STEPS; 0: default (the wall clock) */
    unsigned compute_capability;         /* SIMCUDA_COMPUTE_CAPABILITY, 75 or 80; 0: default (75) */
};

/* Back to the state before cuInit: every object is destroyed, counters,
   call counts, failure rules and the trace are dropped. The next call of an
   entry point (normally cuInit) reads the environment again. */
SIMCUDA_API void simcuda_reset(void);

/* As simcuda_reset, but these settings replace the environment until the
   next reset. Returns 0, or -1 (and resets nothing) when `fail` is
   malformed, `devices` is out of range or the trace cannot be opened. */
SIMCUDA_API int simcuda_reset_with(const struct simcuda_settings* settings);

/* Replaces the failure rules (syntax of SIMCUDA_FAIL; null or "" clears
   them); call counts for the n-th call start again from here. Returns 0, or
   -1 on a malformed rule, leaving the rules as they were. */
SIMCUDA_API int simcuda_set_fail(const char* rules);

/* Appends the trace to `path` from now on (null or "": no trace). Returns 0,
   or -1 when the file cannot be opened. */
SIMCUDA_API int simcuda_set_trace(const char* path);

/* Objects of a kind alive now, and created and destroyed since the last
   reset; -1 for an unknown kind. */
SIMCUDA_API long long simcuda_live(int kind);
SIMCUDA_API long long simcuda_created(int kind);
SIMCUDA_API long long simcuda_destroyed(int kind);

/* Calls of an entry point since the last reset, failed ones included (the
   name as published, "_v2" optional); -1 for an unknown name. */
SIMCUDA_API long long simcuda_calls(const char* entry);

/* The worker threads a launch runs its blocks on under the settings in
   force (read from the environment by the first call after a reset). */
SIMCUDA_API unsigned simcuda_launch_threads(void);

/* Kernel launches that passed every check since the last reset. */
SIMCUDA_API long long simcuda_launches(void);

#ifdef __cplusplus
}
#endif

#endif
